/*
 * Builds the registry tree that the IOKit calls walk, out of the machine's description files,
 * loaded kernel extensions and simulated disks. BuildSnapshot gathers the sources first and hands
 * back the previous tree if they are unchanged; otherwise Build makes a new one. The tree is grown
 * from the root with Snapshot::Add, disks follow in AddDisk, and AddCoreStorage rearranges what is
 * already there. A snapshot owns its entries, and entries point to one another with raw pointers,
 * so whoever keeps an entry must keep its snapshot. Snapshots are shared between callers and must
 * not be changed once built.
 */
#include "iokit/io_registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "iokit/io_apfs.h"
#include "iokit/iokit.h"
#include "simmac/disk_table.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"
#include "simmac/system_info.h"

namespace plat::iokit {

namespace {

const std::vector<std::string> kServiceBase = {"IOService", "IORegistryEntry", "OSObject"};

// ConformsTo is a plain search of this list, so all the ancestors a class should answer to must be
// spelled out. Lineage({"CoreStorageGroup"}) gives CoreStorageGroup, IOService, IORegistryEntry,
// OSObject. A name listed twice does no harm.
std::vector<std::string> Lineage(std::initializer_list<const char*> classes) {
    std::vector<std::string> out(classes.begin(), classes.end());
    out.insert(out.end(), kServiceBase.begin(), kServiceBase.end());
    return out;
}

CFMutableDictionaryRef NewDict() {
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

CFStringRef NewString(const std::string& s) {
    CFStringRef r =
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(s.data()),
                                CFIndex(s.size()), kCFStringEncodingUTF8, false);
    return r ? r : CFSTR("");
}

// Setters that take over the created value.
void SetOwned(CFMutableDictionaryRef d, const char* key, CFTypeRef value) {
    if (value) {
        CFStringRef k = NewString(key);
        CFDictionarySetValue(d, k, value);
        CFRelease(k);
        CFRelease(value);
    }
}

void SetString(CFMutableDictionaryRef d, const char* key, const std::string& value) {
    SetOwned(d, key, NewString(value));
}

void SetNumber(CFMutableDictionaryRef d, const char* key, int64_t value) {
    SetOwned(d, key, CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}

void SetBool(CFMutableDictionaryRef d, const char* key, bool value) {
    SetOwned(d, key, CFRetain(value ? kCFBooleanTrue : kCFBooleanFalse));
}

struct ProtocolClasses {
    const char* controller;
    const char* device;
};

ProtocolClasses ClassesFor(const std::string& protocol) {
    if (protocol == "SATA") {
        return {"IOAHCIDevice", "IOAHCIBlockStorageDevice"};
    }
    if (protocol == "USB") {
        return {"IOUSBHostDevice", "IOSCSIPeripheralDeviceType00"};
    }
    // Tests for a prefix, so "PCI" and "PCI-Express" both count, while the two names above must
    // match exactly. Any other protocol gets the generic classes below.
    if (protocol.rfind("PCI", 0) == 0) {
        return {"IONVMeController", "IONVMeBlockStorageDevice"};
    }
    return {"IOService", "IOBlockStorageDevice"};
}

// One message per distinct fault, so a broken disk is noticed but does not
// flood the output of every query.
void ReportOnce(const std::string& message) {
    static std::mutex mutex;
    static auto* seen = new std::set<std::string>;
    std::lock_guard lock(mutex);
    // insert reports true only for a message not seen before. Texts are compared whole, so the
    // same fault on two disks prints twice if the messages differ.
    if (seen->insert(message).second) {
        std::fprintf(stderr, "simmac: %s; left out of the IORegistry\n", message.c_str());
    }
}

// Adds one disk as a chain: controller, device, driver, whole-disk media and, if the disk has a
// partition table, a scheme entry with one media entry for each partition.
void AddDisk(Snapshot* snap, const simmac::Disk& disk) {
    const simmac::DiskConfig& c = disk.config;
    ProtocolClasses cls = ClassesFor(c.protocol);

    Entry* controller =
        snap->Add(snap->root, cls.controller, Lineage({cls.controller}), cls.controller);
    Entry* device = snap->Add(controller, cls.device, Lineage({cls.device, "IOBlockStorageDevice"}),
                              cls.device);
    // Disks without a configured model or serial get ones derived from their number, so they stay
    // distinct and repeatable: disk 2 becomes "Simulated Disk 2" with serial "SIMMAC1002".
    std::string model = c.model.empty() ? "Simulated Disk " + std::to_string(disk.number) : c.model;
    std::string serial =
        c.serial.empty() ? "SIMMAC" + std::to_string(1000 + disk.number) : c.serial;
    {
        CFMutableDictionaryRef dc = NewDict();
        if (!c.vendor.empty()) {
            SetString(dc, kIOPropertyVendorNameKey, c.vendor);
        }
        SetString(dc, kIOPropertyProductNameKey, model);
        if (!c.revision.empty()) {
            SetString(dc, kIOPropertyProductRevisionLevelKey, c.revision);
        }
        SetString(dc, kIOPropertyProductSerialNumberKey, serial);
        SetString(dc, kIOPropertyMediumTypeKey, c.solid_state ? "Solid State" : "Rotational");
        SetOwned(device->properties, kIOPropertyDeviceCharacteristicsKey, dc);

        CFMutableDictionaryRef pc = NewDict();
        SetString(pc, kIOPropertyPhysicalInterconnectTypeKey, c.protocol);
        SetString(pc, kIOPropertyPhysicalInterconnectLocationKey,
                  c.internal ? kIOPropertyInternalKey : kIOPropertyExternalKey);
        SetOwned(device->properties, kIOPropertyProtocolCharacteristicsKey, pc);
        SetString(device->properties, kIOPropertyProductSerialNumberKey, serial);
        // Overrides come after the computed properties so that the configuration wins; a null
        // there removes a computed property.
        ApplyOverrides(device->properties, c.device);
    }
    Entry* driver =
        snap->Add(device, "IOBlockStorageDriver", Lineage({"IOBlockStorageDriver", "IOStorage"}),
                  "IOBlockStorageDriver");

    const bool has_table = disk.table.scheme != simmac::Scheme::kNone;
    // Sets what whole disks and partitions have in common. The caller adds the size, content and
    // the whole and leaf flags, which differ between the two.
    auto media = [&](Entry* parent, const std::string& name, const std::string& bsd) {
        Entry* m = snap->Add(parent, kIOMediaClass, Lineage({kIOMediaClass, "IOStorage"}), name);
        SetString(m->properties, kIOBSDNameKey, bsd);
        SetNumber(m->properties, kIOBSDUnitKey, disk.number);
        SetBool(m->properties, kIOMediaWritableKey, disk.writable);
        SetBool(m->properties, kIOMediaRemovableKey, c.removable);
        SetBool(m->properties, kIOMediaEjectableKey, c.ejectable);
        SetNumber(m->properties, kIOMediaPreferredBlockSizeKey, disk.block_size);
        return m;
    };

    Entry* whole = media(driver, model + " Media", disk.bsd_name);
    SetBool(whole->properties, kIOMediaWholeKey, true);
    // A disk with a table has the scheme entry below it, so it is not a leaf; the partitions are.
    SetBool(whole->properties, kIOMediaLeafKey, !has_table);
    SetNumber(whole->properties, kIOMediaSizeKey, int64_t(disk.size));
    const char* scheme = disk.table.scheme == simmac::Scheme::kGpt   ? "GUID_partition_scheme"
                         : disk.table.scheme == simmac::Scheme::kMbr ? "FDisk_partition_scheme"
                                                                     : "";
    SetString(whole->properties, kIOMediaContentKey, scheme);
    SetString(whole->properties, kIOMediaContentHintKey, "");
    ApplyOverrides(whole->properties, c.media);
    if (!has_table) {
        return;
    }

    const char* scheme_class = disk.table.scheme == simmac::Scheme::kGpt ? "IOGUIDPartitionScheme"
                                                                         : "IOFDiskPartitionScheme";
    Entry* part_scheme =
        snap->Add(whole, scheme_class, Lineage({scheme_class, "IOPartitionScheme", "IOStorage"}),
                  scheme_class);
    if (!disk.table.disk_guid.empty()) {
        SetString(part_scheme->properties, kIOMediaUUIDKey, disk.table.disk_guid);
    }
    for (const simmac::Partition& p : disk.table.partitions) {
        // Disk name, the letter s and the partition number: disk2 with partition 1 gives disk2s1.
        std::string bsd = disk.bsd_name + "s" + std::to_string(p.number);
        std::string name = p.name.empty() ? "Untitled " + std::to_string(p.number) : p.name;
        Entry* m = media(part_scheme, name, bsd);
        SetBool(m->properties, kIOMediaWholeKey, false);
        SetBool(m->properties, kIOMediaLeafKey, true);
        SetNumber(m->properties, kIOMediaSizeKey, int64_t(p.length));
        SetNumber(m->properties, kIOMediaBaseKey, int64_t(p.offset));
        SetNumber(m->properties, kIOMediaPartitionIDKey, p.number);
        SetString(m->properties, kIOMediaContentKey, p.content);
        SetString(m->properties, kIOMediaContentHintKey, p.content);
        if (!p.unique_guid.empty()) {
            SetString(m->properties, kIOMediaUUIDKey, p.unique_guid);
        }
        // Partition overrides are looked up by the number as text, so partition 1 uses the member
        // "1".
        if (const json::Value* o = c.partitions.Find(std::to_string(p.number))) {
            ApplyOverrides(m->properties, *o);
        }
    }
}

// Missing properties and ones that are not strings both give an empty string, which AddCoreStorage
// takes as not set.
std::string StringOf(CFDictionaryRef properties, const char* key) {
    CFStringRef k = NewString(key);
    const void* v = CFDictionaryGetValue(properties, k);
    CFRelease(k);
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) {
        return {};
    }
    const char* p = CFStringGetCStringPtr(static_cast<CFStringRef>(v), kCFStringEncodingUTF8);
    return p ? p : "";
}

bool TrueIn(CFDictionaryRef properties, const char* key) {
    CFStringRef k = NewString(key);
    const void* v = CFDictionaryGetValue(properties, k);
    CFRelease(k);
    // Compares with the one shared true object, so a number 1 does not count. JsonToCf turns a
    // JSON true into that same object, so flags set through overrides pass.
    return v == kCFBooleanTrue;
}

// Paths below `e` anew, after it moved.
void Repath(Entry* e) {
    Entry* parent = e->parent;
    size_t index = 0;
    if (parent) {
        index = size_t(std::find(parent->children.begin(), parent->children.end(), e) -
                       parent->children.begin());
    }
    // Must give the same form as Snapshot::Add, because entries of different snapshots are
    // compared by path. The parent's path has to be right already, hence parent first and children
    // after.
    e->path = (parent ? parent->path + "/" + std::to_string(index) : "") + "/" + e->class_name +
              ":" + e->name;
    for (Entry* c : e->children) {
        Repath(c);
    }
}

// The logical volumes of CoreStorage groups, moved below their group.
void AddCoreStorage(Snapshot* snap) {
    // A copy of the tree's order taken up front, so adding and moving entries below does not
    // disturb the loops. It leaves out the root, so each entry in it has a parent.
    std::vector<Entry*> all;
    snap->Descendants(snap->root, &all);
    for (Entry* lv : all) {
        // A logical volume shows up first as a whole disk flagged CoreStorage. One that already
        // has children, such as a partition scheme, stays where it is.
        if (lv->class_name != kIOMediaClass || !TrueIn(lv->properties, kIOMediaWholeKey) ||
            !TrueIn(lv->properties, "CoreStorage") || !lv->children.empty()) {
            continue;
        }
        const std::string group = StringOf(lv->properties, "CoreStorage LVG UUID");
        if (group.empty()) {
            continue;
        }
        std::vector<Entry*> physical;
        for (Entry* m : all) {
            // The physical side is made of partitions, not whole disks, that name the same group.
            // If there are none, the volume is left in place.
            if (m != lv && m->class_name == kIOMediaClass &&
                !TrueIn(m->properties, kIOMediaWholeKey) &&
                StringOf(m->properties, "com.apple.corestorage.lvg.uuid") == group) {
                physical.push_back(snap->Add(m, "CoreStoragePhysical",
                                             Lineage({"CoreStoragePhysical"}),
                                             "CoreStoragePhysical"));
            }
        }
        if (physical.empty()) {
            continue;
        }
        Entry* g = snap->Add(physical[0], "CoreStorageGroup", Lineage({"CoreStorageGroup"}), group);
        // The group hangs below the first physical volume and refers to the rest as further
        // parents. Descendants follows children alone and so meets the group once, while Ancestors
        // climbs through all of them.
        g->other_parents.assign(physical.begin() + 1, physical.end());
        // The order matters: the volume leaves its old parent's list while lv->parent still points
        // there, and Repath runs last because it uses the new parent, position and class name.
        auto& siblings = lv->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), lv), siblings.end());
        lv->parent = g;
        g->children.push_back(lv);
        lv->class_name = "CoreStorageLogical";
        lv->conforms = Lineage({"CoreStorageLogical", kIOMediaClass, "IOStorage"});
        Repath(lv);
    }
}

// What a registry is read from: the machine, its description files as
// text (absent ones as nothing), and which reading of each disk.
struct Sources {
    std::string root;
    std::optional<std::string> system;
    std::optional<std::string> kexts;
    std::optional<std::string> apfs;
    std::vector<std::tuple<uint32_t, uint64_t, bool>> disks;  // number, reading, writable
    // The objects of the drivers that publish a service per object.
    std::vector<std::vector<int64_t>> instances;
    // A file there but not read, or a disk not loaded: nothing to compare.
    bool incomplete = false;

    // Compares all fields, incomplete among them, so a stored set of sources that was incomplete
    // does not equal a complete one.
    bool operator==(const Sources&) const = default;
};

std::optional<std::string> TextIfThere(const std::string& path, Sources* sources) {
    bool missing = false;
    auto text = json::ReadFile(path, nullptr, &missing);
    // A missing file is a normal state and compares as nothing. A file that exists but could not
    // be read marks the sources, and once set the mark stays.
    sources->incomplete = sources->incomplete || (!text && !missing);
    return text;
}

// The registry built last, given again while it is read from the same
// sources: every IOKit query asks for one, and building it is most of
// what a query costs.
std::mutex g_last_mutex;
// Both are guarded by g_last_mutex, set together and not freed at exit. They are null until the
// first build.
Sources* g_last_sources = nullptr;
std::shared_ptr<Snapshot>* g_last = nullptr;

// Faults do not stop the build: missing system facts give the model "Mac", and unreadable
// extensions or disks are reported once and left out.
std::shared_ptr<Snapshot> Build(const std::vector<simmac::Disk>& disks,
                                const std::vector<std::string>& errors) {
    auto snap = std::make_shared<Snapshot>();
    std::string error;
    auto info = simmac::LoadSystemInfo(&error);
    if (!info) {
        ReportOnce(error + " (system facts)");
    }
    std::string model = info && !info->model.empty() ? info->model : "Mac";
    snap->root = snap->Add(nullptr, "IOPlatformExpertDevice",
                           Lineage({"IOPlatformExpertDevice", "IOPlatformDevice"}), model);
    {
        std::string bytes = model;
        // The data includes a closing zero byte, so "Mac" is stored as 4 bytes.
        bytes.push_back('\0');
        SetOwned(snap->root->properties, "model",
                 CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(bytes.data()),
                              CFIndex(bytes.size())));
    }
    if (info && info->t2_controller) {
        snap->Add(snap->root, "AppleT2Controller", Lineage({"AppleT2Controller"}),
                  "Apple T2 Controller");
    }
    if (auto loaded = simmac::LoadedKexts(&error)) {
        for (const auto& d : kext::KernelDrivers()) {
            if (std::find(loaded->begin(), loaded->end(), d.bundle_id) == loaded->end()) {
                continue;
            }
            // Such a driver gets one entry for each object, told apart by the instance property,
            // and none when it has no objects. Other loaded drivers get exactly one entry.
            if (d.instances) {
                for (int64_t instance : d.instances()) {
                    Entry* e = snap->Add(snap->root, d.service_class, Lineage({d.service_class}),
                                         d.service_class);
                    SetString(e->properties, "CFBundleIdentifier", d.bundle_id);
                    SetOwned(e->properties, d.instance_property,
                             CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &instance));
                    // Points into the driver list rather than copying, so the list must outlive
                    // the snapshot.
                    e->driver = &d;
                    e->instance = instance;
                }
                continue;
            }
            Entry* e =
                snap->Add(snap->root, d.service_class, Lineage({d.service_class}), d.service_class);
            SetString(e->properties, "CFBundleIdentifier", d.bundle_id);
            e->driver = &d;
        }
    } else {
        ReportOnce(error + " (kernel extensions)");
    }
    for (const simmac::Disk& disk : disks) {
        AddDisk(snap.get(), disk);
    }
    for (const auto& e : errors) {
        ReportOnce(e);
    }
    AddApfsMedia(snap.get());
    // Comes last because it searches the finished tree for media and then moves some of them.
    AddCoreStorage(snap.get());
    return snap;
}

}  // namespace

Entry::~Entry() {
    // Gives up the reference made by NewDict in Snapshot::Add. Values that callers retained live
    // on after the entry.
    if (properties) {
        CFRelease(properties);
    }
}

// Goes up depth-first: the first parent and all above it, then the other parents. Entries already
// in out are skipped, so a disk reached through two of its partitions appears once. Existing
// contents are kept, which lets a caller put the starting entry in front.
void Snapshot::Ancestors(const Entry* from, std::vector<Entry*>* out) {
    std::vector<Entry*> parents;
    if (from->parent) {
        parents.push_back(from->parent);
    }
    parents.insert(parents.end(), from->other_parents.begin(), from->other_parents.end());
    for (Entry* p : parents) {
        if (std::find(out->begin(), out->end(), p) != out->end()) {
            continue;
        }
        out->push_back(p);
        Ancestors(p, out);
    }
}

bool Entry::ConformsTo(const std::string& cls) const {
    return std::find(conforms.begin(), conforms.end(), cls) != conforms.end();
}

Entry* Snapshot::Add(Entry* parent, std::string cls, std::vector<std::string> conforms,
                     std::string name) {
    auto e = std::make_unique<Entry>();
    e->class_name = std::move(cls);
    e->conforms = std::move(conforms);
    e->name = std::move(name);
    e->properties = NewDict();
    e->parent = parent;
    // The position is the number of children before this one is added, so the path must be made
    // before the push below. The first child of a root "/IOPlatformExpertDevice:Mac" could be
    // "/IOPlatformExpertDevice:Mac/0/AppleT2Controller:Apple T2 Controller".
    e->path = (parent ? parent->path + "/" + std::to_string(parent->children.size()) : "") + "/" +
              e->class_name + ":" + e->name;
    Entry* raw = e.get();
    if (parent) {
        parent->children.push_back(raw);
    }
    // The vector owns the entries, but each lives in its own allocation, so raw pointers stay
    // valid when the vector grows.
    entries.push_back(std::move(e));
    return raw;
}

// Appends each child followed directly by everything below it. The starting entry is not added.
void Snapshot::Descendants(Entry* from, std::vector<Entry*>* out) const {
    for (Entry* c : from->children) {
        out->push_back(c);
        Descendants(c, out);
    }
}

std::shared_ptr<Snapshot> BuildSnapshot() {
    Sources sources;
    // The sources are read before the build reads the files again. If a file changes in between,
    // the old text is stored with the newer tree, and the next query sees a difference and
    // rebuilds.
    sources.root = simmac::Root();
    sources.system = TextIfThere(sources.root + "/system.json", &sources);
    sources.kexts = TextIfThere(simmac::RunPath("kexts.json"), &sources);
    sources.apfs = TextIfThere(simmac::DisksPath() + "/apfs.json", &sources);
    for (const auto& d : kext::KernelDrivers()) {
        if (d.instances) {
            sources.instances.push_back(d.instances());
        }
    }
    std::vector<std::string> errors;
    std::vector<simmac::Disk> disks = simmac::LoadDisks(&errors);
    for (const simmac::Disk& d : disks) {
        sources.disks.emplace_back(d.number, d.reading, d.writable);
    }
    sources.incomplete = sources.incomplete || !errors.empty();
    {
        std::lock_guard lock(g_last_mutex);
        if (!sources.incomplete && g_last_sources != nullptr && *g_last_sources == sources) {
            return *g_last;
        }
    }
    // Built without the lock, so a slow build does not block other threads. Two threads may both
    // build; each returns its own tree and the later one to finish is kept for reuse.
    auto snap = Build(disks, errors);
    std::lock_guard lock(g_last_mutex);
    if (g_last_sources == nullptr) {
        g_last_sources = new Sources;
        g_last = new std::shared_ptr<Snapshot>;
    }
    *g_last_sources = std::move(sources);
    *g_last = snap;
    return snap;
}

// The caller owns the result. JSON null becomes a null pointer, which callers read as no value.
CFTypeRef JsonToCf(const json::Value& v) {
    switch (v.type()) {
        case json::Type::kNull:
            return nullptr;
        case json::Type::kBool:
            return CFRetain(v.AsBool() ? kCFBooleanTrue : kCFBooleanFalse);
        case json::Type::kNumber:
            // Whole numbers stay 64-bit integers and others become doubles, so 40 and 1.5 get
            // different number types.
            if (v.IsInteger()) {
                int64_t i = v.AsInteger();
                return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &i);
            } else {
                double d = v.AsDouble();
                return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &d);
            }
        case json::Type::kString:
            return NewString(v.AsString());
        case json::Type::kArray: {
            CFMutableArrayRef a =
                CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
            for (size_t i = 0; i < v.size(); ++i) {
                // Null items are dropped, as the array cannot hold them: [1, null, 2] becomes two
                // items.
                if (CFTypeRef item = JsonToCf(v[i])) {
                    CFArrayAppendValue(a, item);
                    CFRelease(item);
                }
            }
            return a;
        }
        case json::Type::kObject: {
            CFMutableDictionaryRef d = NewDict();
            // Filling an empty dictionary this way leaves out members that are null, since
            // removing an absent key does nothing.
            ApplyOverrides(d, v);
            return d;
        }
    }
    return nullptr;
}

void ApplyOverrides(CFMutableDictionaryRef properties, const json::Value& overrides) {
    for (size_t i = 0; i < overrides.keys().size(); ++i) {
        CFStringRef key = NewString(overrides.keys()[i]);
        if (CFTypeRef value = JsonToCf(overrides.ValueAt(i))) {
            // Replaces the whole value. A nested object is not merged, so an override of one must
            // repeat the members it wants to keep.
            CFDictionarySetValue(properties, key, value);
            CFRelease(value);
        } else {
            CFDictionaryRemoveValue(properties, key);
        }
        CFRelease(key);
    }
}

}  // namespace plat::iokit
