/*
 * Answers disk management calls from the machine's state: volumes and APFS containers from the
 * volumes code, partitions from the disk tables, CoreStorage from the IOMedia entries of the
 * IORegistry. Named queries first ask QueryError for a scripted error in diskmgmt.json and only
 * then look anything up. Resizing, partitioning and group creation change no disk here: Log
 * records the request, StartAsync takes the next scripted answer and DMManager::Deliver plays it
 * to the delegate on the caller's run loop. Disk references are made through the manager's
 * session, so setDefaultDASession has to come before calls that return a disk.
 */
#include "diskmgmt/diskmgmt.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "iokit/iokit.h"
#include "simmac/disk_table.h"
#include "simmac/run_state.h"
#include "tools/boot_record.h"
#include "volumes/apfs.h"
#include "volumes/volumes.h"

namespace plat {

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// Guards g_requests, which is shared by all managers and read by the functions in dm.
std::mutex g_mutex;
std::vector<dm::Request> g_requests;

// The caller releases the result. When the bytes are not valid UTF-8 it is the constant empty
// string, on which CFRelease does no harm, so callers need not tell the two apart.
CFStringRef NewString(const std::string& s) {
    CFStringRef r = CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
    return r ? r : CFSTR("");
}

// Null, or a string with no direct UTF-8 pointer, reads as "".
std::string Text(CFStringRef s) {
    const char* p = s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

CFNumberRef NewNumber(int64_t v) {
    return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
}

CFMutableDictionaryRef NewDict() {
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

// Takes over the caller's reference to value: the dictionary retains its own, then this one is
// released. A value made by NewString or NewNumber can thus be passed inline, but one that is only
// borrowed must not be.
void SetOwned(CFMutableDictionaryRef d, const char* key, CFTypeRef value) {
    CFStringRef k = NewString(key);
    CFDictionarySetValue(d, k, value);
    CFRelease(k);
    CFRelease(value);
}

std::string BsdOf(DADiskRef disk) {
    const char* n = disk ? DADiskGetBSDName(disk) : nullptr;
    return n ? n : "";
}

// Loaded again for each question, with nothing kept here. Without a document it is an empty
// object, so lookups find no members and the calls go on unscripted.
json::Value Script() {
    auto doc = simmac::LoadRunState("diskmgmt.json", nullptr);
    return doc ? *doc : json::Value::Object();
}

// With {"errors": {"mountPointForDisk": 5}} that query fails with 5. A missing entry and an entry
// of 0 mean the same: no scripted error.
DMErr QueryError(const char* query) {
    json::Value s = Script();
    auto errors = simmac::Member(s, "errors", json::Type::kObject);
    auto e = errors ? simmac::Member(*errors, query, json::Type::kNumber) : nullptr;
    return e ? DMErr(e->AsInteger()) : 0;
}

// The first scripted answer of an operation, taken off its list.
json::Value TakeAnswer(const std::string& op) {
    json::Value answer;
    simmac::UpdateRunState(
        "diskmgmt.json",
        [&](json::Value& doc) {
            auto list = simmac::Member(doc, op.c_str(), json::Type::kArray);
            if (!list || list->size() == 0) {
                return false;
            }
            answer = (*list)[0];
            // For [A, B, C] the answer is A and [B, C] is stored, so repeated calls walk through
            // the script. The rest is built in full before Set replaces the array that list refers
            // to.
            json::Value rest = json::Value::Array();
            for (size_t i = 1; i < list->size(); ++i) {
                rest.Append((*list)[i]);
            }
            doc.Set(op, std::move(rest));
            return true;
        },
        nullptr);
    return answer;
}

// Gives "key=value;" for each pair, in the dictionary's own order, which CF does not define. Keys
// are taken to be CFStrings.
std::string OptionsText(CFDictionaryRef options) {
    std::string out;
    if (!options) {
        return out;
    }
    CFIndex n = CFDictionaryGetCount(options);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(options, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); ++i) {
        // Values can be of any CF type, so their description is recorded; the copy is ours to
        // release.
        CFStringRef d = CFCopyDescription(values[i]);
        out += Text(static_cast<CFStringRef>(keys[i])) + "=" + Text(d) + ";";
        CFRelease(d);
    }
    return out;
}

// Null reads as 0, so a request logged without a size looks like one of size 0.
int64_t NumberValue(CFNumberRef n) {
    int64_t v = 0;
    if (n) {
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
    }
    return v;
}

// Callers log before they check their arguments, so refused requests are in the list as well.
void Log(const std::string& op, const std::string& target, int64_t size, CFDictionaryRef options) {
    std::lock_guard lock(g_mutex);
    g_requests.push_back({op, target, size, OptionsText(options)});
}

// Starts an asynchronous operation as scripted, or refuses it.
DMErr StartAsync(DMManager* manager, const std::string& op, DADiskRef disk) {
    // The answer is used up whatever comes of it, even when "start" refuses the operation. A list
    // that has run out makes the operation unsupported.
    json::Value answer = TakeAnswer(op);
    if (!answer.IsObject()) {
        return kDMErrUnsupported;
    }
    // A non-zero "start" fails the call itself, and the delegate hears nothing. "error", in
    // contrast, lets the call succeed and arrives with the finish message.
    if (auto start = simmac::Member(answer, "start", json::Type::kNumber);
        start && start->AsInteger() != 0) {
        return DMErr(start->AsInteger());
    }
    DMErr error = 0;
    if (auto e = simmac::Member(answer, "error", json::Type::kNumber)) {
        error = DMErr(e->AsInteger());
    }
    // The order is started, progress, messages, finished. For {"progress": [10, 50], "error": 5}
    // the delegate gets started, 10, 50 and then finished with 5.
    std::vector<std::function<void(DMAsyncDelegate*)>> messages;
    // The closures hold a bare disk pointer; the retained reference that Deliver posts along with
    // them keeps it valid.
    messages.push_back([disk](DMAsyncDelegate* d) { d->dmAsyncStartedForDisk(disk); });
    if (auto p = simmac::Member(answer, "progress", json::Type::kArray)) {
        for (size_t i = 0; i < p->size(); ++i) {
            float percent = float((*p)[i].AsDouble());
            messages.push_back([disk, percent](DMAsyncDelegate* d) {
                d->dmAsyncProgressForDisk(disk, false, percent);
            });
        }
    }
    if (auto m = simmac::Member(answer, "messages", json::Type::kArray)) {
        for (size_t i = 0; i < m->size(); ++i) {
            std::string text = (*m)[i].AsString();
            messages.push_back([disk, text](DMAsyncDelegate* d) {
                // The string lives only for the call, so a delegate that wants it longer must
                // retain it.
                CFStringRef s = NewString(text);
                d->dmAsyncMessageForDisk(disk, s, nullptr);
                CFRelease(s);
            });
        }
    }
    // Has to stay the last entry, since Deliver drops the last one to hold the finish back.
    messages.push_back(
        [disk, error](DMAsyncDelegate* d) { d->dmAsyncFinishedForDisk(disk, error, 0, nullptr); });
    // "unanswered": true leaves the delegate waiting: the operation starts and reports, but never
    // finishes.
    auto held = simmac::Member(answer, "unanswered", json::Type::kBool);
    manager->Deliver(disk, std::move(messages), held && held->AsBool());
    return 0;
}

// --- CoreStorage in the IORegistry -------------------------------------------

struct Media {
    std::string bsd_name;
    std::string name;
    // Owned by the MediaList that holds the entry. Copies of Media share the pointer and do not
    // retain it.
    CFDictionaryRef properties = nullptr;
};

// A missing key and a value of another type both give "". The value is borrowed from the
// dictionary and copied into the result.
std::string StringProperty(CFDictionaryRef d, const char* key) {
    CFStringRef k = NewString(key);
    auto v = CFDictionaryGetValue(d, k);
    CFRelease(k);
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? Text(static_cast<CFStringRef>(v)) : "";
}

// Only the shared true object counts; a number 1 does not.
bool BoolProperty(CFDictionaryRef d, const char* key) {
    CFStringRef k = NewString(key);
    auto v = CFDictionaryGetValue(d, k);
    CFRelease(k);
    return v == kCFBooleanTrue;
}

// A snapshot of the IOMedia entries, taken in the constructor. Each property dictionary is
// released once in the destructor, which is why copying is forbidden. Pointers returned by Find
// point into media and are good only while the list lives.
class MediaList {
public:
    MediaList() {
        io_iterator_t it = 0;
        // The matching dictionary is consumed by this call, so it is not released here. On failure
        // the list stays empty and lookups find nothing.
        if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(kIOMediaClass),
                                         &it) != kIOReturnSuccess) {
            return;
        }
        while (io_object_t e = IOIteratorNext(it)) {
            Media m;
            CFMutableDictionaryRef props = nullptr;
            io_name_t name;
            // The properties are fetched first, so when only the name fails there is a dictionary
            // in hand that the branch below has to release.
            if (IORegistryEntryCreateCFProperties(e, &props, nullptr, 0) == kIOReturnSuccess &&
                IORegistryEntryGetName(e, name) == kIOReturnSuccess) {
                m.properties = props;
                m.name = name;
                m.bsd_name = StringProperty(props, kIOBSDNameKey);
                media.push_back(m);
            } else if (props) {
                CFRelease(props);
            }
            IOObjectRelease(e);
        }
        IOObjectRelease(it);
    }
    ~MediaList() {
        for (auto& m : media) {
            CFRelease(m.properties);
        }
    }
    MediaList(const MediaList&) = delete;
    MediaList& operator=(const MediaList&) = delete;

    const Media* Find(const char* key, const std::string& value, bool logical) const {
        for (auto& m : media) {
            // An empty value must match nothing: entries without the key read as "" and would all
            // be equal to it. With logical set, the entry must also be a whole CoreStorage medium.
            if (!value.empty() && StringProperty(m.properties, key) == value &&
                (!logical || (BoolProperty(m.properties, "CoreStorage") &&
                              BoolProperty(m.properties, kIOMediaWholeKey)))) {
                return &m;
            }
        }
        return nullptr;
    }

    std::vector<Media> media;
};

// Looked up in volumes.json by BSD name. A missing entry or a negative number counts as 0, which
// keeps the cast to unsigned from producing a huge size.
uint64_t Used(const std::string& bsd) {
    auto doc = simmac::LoadRunState("volumes.json", nullptr);
    auto f = doc ? simmac::Member(*doc, bsd.c_str(), json::Type::kObject) : nullptr;
    auto u = f ? simmac::Member(*f, "used", json::Type::kNumber) : nullptr;
    return u && u->AsInteger() > 0 ? uint64_t(u->AsInteger()) : 0;
}

}  // namespace

// --- DMManager ---------------------------------------------------------------

DMManager* DMManager::sharedManager() {
    // Made on first use and never deleted, so it outlives static destructors that might still use
    // it.
    static auto* shared = new DMManager;
    return shared;
}

DMManager::DMManager() : m_source(runloop::Source::Create()) {}

DMManager::~DMManager() {
    done();
}

void DMManager::setDefaultDASession(DASessionRef session) {
    // The new session is retained before the old one is released, so setting the same session
    // again cannot free it in between.
    if (session) {
        CFRetain(session);
    }
    if (m_session) {
        CFRelease(m_session);
    }
    m_session = session;
}

void DMManager::setDelegate(DMAsyncDelegate* delegate) {
    m_delegate = delegate;
}

// Drops pending deliveries, the delegate and the session, after which CopyDisk returns null until
// a session is set. The destructor comes through here too.
void DMManager::done() {
    m_source->Cancel();
    m_delegate = nullptr;
    setDefaultDASession(nullptr);
}

// The caller owns the disk. Null means that there is no session or that the name gave no disk.
DADiskRef DMManager::CopyDisk(const std::string& bsd_name) const {
    return m_session ? DADiskCreateFromBSDName(nullptr, m_session, bsd_name.c_str()) : nullptr;
}

void DMManager::Deliver(DADiskRef disk, std::vector<std::function<void(DMAsyncDelegate*)>> messages,
                        bool finish_held_back) {
    // StartAsync puts the finish message last, so removing the last entry holds back just that
    // one.
    if (finish_held_back && !messages.empty()) {
        messages.pop_back();
    }
    // Messages arrive on the calling thread's run loop, and only while it runs in the default
    // mode.
    m_source->Schedule(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    // One reference shared by all posted closures, released when the last of them goes. It is
    // needed because a caller such as the CoreStorage resize releases its disk as soon as
    // StartAsync returns. The deleter tests for null because shared_ptr calls it for a null
    // pointer as well.
    std::shared_ptr<const void> hold(disk ? CFRetain(disk) : nullptr, [](const void* p) {
        if (p) {
            CFRelease(p);
        }
    });
    clock::Nanos at = clock::Now();
    for (auto& m : messages) {
        // Raised before each post, so the messages come due 10, 20, 30 ms from now: in order, and
        // never inside the call that started the operation.
        at += 10 * clock::kMillisecond;
        m_source->Post(at, [this, m, hold] {
            // Looked up when the message fires, so a delegate replaced meanwhile gets the rest,
            // and a cleared one gets none.
            if (m_delegate) {
                m(m_delegate);
            }
        });
    }
}

CFStringRef DMManager::copyMountPointForDisk(DADiskRef disk, DMErr* error) {
    // A scripted error also suppresses the result. An unmounted disk gives null and
    // kDMErrNotFound; otherwise the caller releases the string.
    DMErr e = QueryError("mountPointForDisk");
    auto point = e ? std::nullopt : volumes::MountPoint(BsdOf(disk));
    if (error) {
        *error = e ? e : point ? 0 : kDMErrNotFound;
    }
    return point ? NewString(*point) : nullptr;
}

namespace {

// Whole disks that hold a device: its own, or the stores' of an APFS
// container or volume.
std::vector<std::string> WholeDisksOf(const std::string& bsd) {
    std::vector<std::string> out;
    auto apfs = volumes::LoadApfs(nullptr);
    const volumes::ApfsContainer* c = nullptr;
    if (apfs) {
        // The name may be that of a container or of one of its volumes, so both are tried before
        // it is treated as an ordinary device.
        c = apfs->Container(bsd);
        if (!c) {
            c = apfs->ContainerOfVolume(bsd);
        }
    }
    if (c) {
        // A container disk2 with stores disk0s2 and disk1s2 gives disk0 and disk1, not disk2. A
        // plain disk1s2 gives disk1.
        for (auto& s : c->stores) {
            if (auto d = simmac::ParseBsdName(s.bsd_name)) {
                out.push_back("disk" + std::to_string(d->disk));
            }
        }
    } else if (auto d = simmac::ParseBsdName(bsd)) {
        out.push_back("disk" + std::to_string(d->disk));
    }
    return out;
}

}  // namespace

bool DMManager::isOnSameWholeDiskAsRoot(DADiskRef disk, DMErr* error) {
    DMErr e = QueryError("isOnSameWholeDiskAsRoot");
    if (error) {
        *error = e;
    }
    if (e || !disk) {
        return false;
    }
    // One shared disk is enough, which matters for containers spread over several disks. Comparing
    // BSD names alone would miss an APFS root, whose volumes have another disk number than their
    // store.
    auto mine = WholeDisksOf(BsdOf(disk));
    auto root = WholeDisksOf(volumes::RootVolume());
    return std::any_of(mine.begin(), mine.end(), [&](const std::string& w) {
        return std::find(root.begin(), root.end(), w) != root.end();
    });
}

DADiskRef DMManager::copyDiskForArgumentName(CFStringRef name, double timeout, bool* complete) {
    (void)timeout;
    // The lookup is done at once, so the timeout plays no part and the answer is complete even
    // when it is null.
    if (complete) {
        *complete = true;
    }
    return CopyDisk(Text(name));
}

namespace {

// The first Apple boot partition on the whole disk that holds `disk`.
DADiskRef AppleBootDiskFor(const DMManager& manager, const char* query, DADiskRef disk,
                           DMErr* error) {
    DMErr e = QueryError(query);
    DADiskRef found = nullptr;
    // Without a session CopyDisk could only return null, which would look like a disk that was not
    // found; this tells the two apart.
    if (!e && (!disk || !manager.defaultDASession())) {
        e = kDMErrBadArgument;
    }
    if (!e) {
        auto whole = WholeDisksOf(BsdOf(disk));
        for (auto& v : volumes::AllVolumes()) {
            // Partition types are compared without regard to case. The first match in the order of
            // AllVolumes wins, and the caller owns the disk made for it.
            if (std::find(whole.begin(), whole.end(), v.whole) != whole.end() &&
                strcasecmp(v.content.c_str(), volumes::kContentAppleBoot) == 0) {
                found = manager.CopyDisk(v.bsd_name);
                break;
            }
        }
        e = found ? 0 : kDMErrNotFound;
    }
    if (error) {
        *error = e;
    }
    return found;
}

}  // namespace

DADiskRef DMManager::copyRecoveryDiskForDisk(DADiskRef disk, DMErr* error) {
    return AppleBootDiskFor(*this, "copyRecoveryDiskForDisk", disk, error);
}

DADiskRef DMManager::copyBooterDiskForDisk(DADiskRef disk, DMErr* error) {
    return AppleBootDiskFor(*this, "copyBooterDiskForDisk", disk, error);
}

// The script lists what is absent: each selector not named under "missing" is answered with true,
// and null with false.
bool DMManager::respondsToSelector(const char* selector) const {
    json::Value s = Script();
    auto missing = simmac::Member(s, "missing", json::Type::kArray);
    for (size_t i = 0; selector && missing && i < missing->size(); ++i) {
        if ((*missing)[i].IsString() && (*missing)[i].AsString() == selector) {
            return false;
        }
    }
    return selector != nullptr;
}

DMErr DMManager::setDiskForBootPreference(DADiskRef disk, CFStringRef folder, bool isOS9) {
    const std::string bsd = BsdOf(disk);
    const std::string path = Text(folder);
    {
        // Recorded before any check, so a refused choice can be seen too. The braces end the lock
        // before the lookups below.
        std::lock_guard lock(g_mutex);
        g_requests.push_back(
            {"boot_preference", bsd, 0, "folder=" + path + ";isOS9=" + (isOS9 ? "1" : "0") + ";"});
    }
    if (DMErr e = QueryError("setDiskForBootPreference")) {
        return e;
    }
    auto volume = bsd.empty() ? std::nullopt : volumes::FindVolume(bsd);
    // The disk has to be a known volume and mounted, as the folder is checked against mounted
    // volumes next.
    if (!volume || !volumes::MountPoint(bsd)) {
        return kDMErrNotFound;
    }
    if (isOS9) {
        return kDMErrUnsupported;
    }
    // The folder must lie on the chosen volume: one on disk1s2 is refused when the disk given is
    // disk1s1. An empty path is refused whatever the lookup says.
    auto holder = tools::VolumeOfFolder(path);
    if (path.empty() || !holder || *holder != bsd) {
        return kDMErrBadArgument;
    }
    tools::BootRecord r;
    r.folder = path;
    r.device = bsd;
    r.volume = volume->name;
    r.bootefi = true;
    r.set_boot = true;
    r.by = "DiskManagement";
    return tools::WriteBootRecord(r, nullptr) ? 0 : kDMErrUnsupported;
}

// --- DMAPFS ------------------------------------------------------------------

DMErr DMAPFS::containerForPhysicalStore(DADiskRef store, DADiskRef* container) {
    *container = nullptr;
    // The result was cleared above, so a caller that ignores the error finds null and not an old
    // pointer. The other lookups here keep to the same rule.
    if (DMErr e = QueryError("containerForPhysicalStore")) {
        return e;
    }
    auto apfs = volumes::LoadApfs(nullptr);
    auto c = apfs ? apfs->ContainerOfStore(BsdOf(store)) : nullptr;
    *container = c ? m_manager->CopyDisk(c->bsd_name) : nullptr;
    // Also the outcome when the container is known but no disk could be made for it, for example
    // with no session set.
    return *container ? 0 : kDMErrNotFound;
}

DMErr DMAPFS::containerForVolume(DADiskRef volume, DADiskRef* container) {
    *container = nullptr;
    if (DMErr e = QueryError("containerForVolume")) {
        return e;
    }
    auto apfs = volumes::LoadApfs(nullptr);
    auto c = apfs ? apfs->ContainerOfVolume(BsdOf(volume)) : nullptr;
    *container = c ? m_manager->CopyDisk(c->bsd_name) : nullptr;
    return *container ? 0 : kDMErrNotFound;
}

DMErr DMAPFS::isFusionContainer(DADiskRef container, bool* fusion) {
    *fusion = false;
    if (DMErr e = QueryError("isFusionContainer")) {
        return e;
    }
    auto apfs = volumes::LoadApfs(nullptr);
    auto c = apfs ? apfs->Container(BsdOf(container)) : nullptr;
    // Only containers are looked up, so the name of a volume or store ends here instead of
    // answering false.
    if (!c) {
        return kDMErrNotFound;
    }
    *fusion = c->fusion;
    return 0;
}

namespace {

// The caller releases the array. Names for which no disk can be made are left out, so it may be
// shorter than the list or empty, and still the call succeeds.
DMErr DiskArray(DMManager* manager, const std::vector<std::string>& names, CFArrayRef* out) {
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (auto& n : names) {
        if (DADiskRef d = manager->CopyDisk(n)) {
            CFArrayAppendValue(a, d);
            // The array has retained the disk, so the reference from CopyDisk is given back.
            CFRelease(d);
        }
    }
    *out = a;
    return 0;
}

}  // namespace

DMErr DMAPFS::volumesForContainer(DADiskRef container, CFArrayRef* volumes) {
    *volumes = nullptr;
    if (DMErr e = QueryError("volumesForContainer")) {
        return e;
    }
    auto apfs = volumes::LoadApfs(nullptr);
    auto c = apfs ? apfs->Container(BsdOf(container)) : nullptr;
    if (!c) {
        return kDMErrNotFound;
    }
    std::vector<std::string> names;
    for (auto& v : c->volumes) {
        names.push_back(v.bsd_name);
    }
    return DiskArray(m_manager, names, volumes);
}

DMErr DMAPFS::physicalStoresForContainer(DADiskRef container, CFArrayRef* stores) {
    *stores = nullptr;
    if (DMErr e = QueryError("physicalStoresForContainer")) {
        return e;
    }
    auto apfs = volumes::LoadApfs(nullptr);
    auto c = apfs ? apfs->Container(BsdOf(container)) : nullptr;
    if (!c) {
        return kDMErrNotFound;
    }
    std::vector<std::string> names;
    for (auto& s : c->stores) {
        names.push_back(s.bsd_name);
    }
    return DiskArray(m_manager, names, stores);
}

DMErr DMAPFS::capacityFreeForContainer(DADiskRef container, uint64_t* free) {
    *free = 0;
    // This one asks for no scripted error. The subtraction below is guarded because the sizes are
    // unsigned: used above size gives 0 instead of wrapping.
    auto apfs = volumes::LoadApfs(nullptr);
    auto c = apfs ? apfs->Container(BsdOf(container)) : nullptr;
    if (!c) {
        return kDMErrNotFound;
    }
    *free = c->size > c->used ? c->size - c->used : 0;
    return 0;
}

DMErr DMAPFS::resizeContainer(DADiskRef store, CFNumberRef newSize, CFArrayRef newMapEntries,
                              CFDictionaryRef options) {
    (void)newMapEntries;
    Log("apfs_resize", BsdOf(store), NumberValue(newSize), options);
    // Checked before StartAsync, so a bad call does not use up a scripted answer.
    if (!store || !newSize || !m_manager->defaultDASession()) {
        return kDMErrBadArgument;
    }
    return StartAsync(m_manager, "apfs_resize", store);
}

// --- DMFilesystem, DMCoreStorage, DMPartitionDisk -----------------------------

const DMFilesystem* DMFilesystem::filesystemForPersonality(CFStringRef personality) {
    // The objects are built once and never freed, so returned pointers stay good and equal names
    // give the same object. Case is ignored, so "APFS" finds "apfs"; an unknown or null name gives
    // null.
    static const char* const kKnown[] = {"jhfs+", "hfs+", "apfs", "msdos", "exfat"};
    static std::vector<DMFilesystem*>* all = [] {
        auto* v = new std::vector<DMFilesystem*>;
        for (const char* k : kKnown) {
            v->push_back(new DMFilesystem(k));
        }
        return v;
    }();
    std::string p = Text(personality);
    for (auto* f : *all) {
        if (strcasecmp(f->personality().c_str(), p.c_str()) == 0) {
            return f;
        }
    }
    return nullptr;
}

DMErr DMCoreStorage::copyDiskForLogicalVolume(CFStringRef lvUUID, DADiskRef* disk) {
    *disk = nullptr;
    if (DMErr e = QueryError("copyDiskForLogicalVolume")) {
        return e;
    }
    MediaList list;
    // Asks for a logical volume, so a medium that has the UUID but is not a whole CoreStorage
    // medium is passed over.
    auto m = list.Find(kIOMediaUUIDKey, Text(lvUUID), true);
    *disk = m ? m_manager->CopyDisk(m->bsd_name) : nullptr;
    return *disk ? 0 : kDMErrNotFound;
}

DMErr DMCoreStorage::copyDiskForPhysicalVolume(CFStringRef pvUUID, DADiskRef* disk) {
    *disk = nullptr;
    if (DMErr e = QueryError("copyDiskForPhysicalVolume")) {
        return e;
    }
    MediaList list;
    // Matched by a property of the partition that holds the physical volume, so the test for whole
    // CoreStorage media is left off.
    auto m = list.Find("com.apple.corestorage.pv.uuid", Text(pvUUID), false);
    *disk = m ? m_manager->CopyDisk(m->bsd_name) : nullptr;
    return *disk ? 0 : kDMErrNotFound;
}

DMErr DMCoreStorage::resizeLogicalAndPhysicalStackForLogicalVolume(CFStringRef lvUUID,
                                                                   CFNumberRef size,
                                                                   CFArrayRef newMapEntries,
                                                                   CFDictionaryRef options) {
    (void)newMapEntries;
    Log("cs_resize", Text(lvUUID), NumberValue(size), options);
    DADiskRef disk = nullptr;
    // Any failure of the lookup, a scripted one included, comes back as kDMErrNotFound, and no
    // scripted answer is taken.
    if (!size || copyDiskForLogicalVolume(lvUUID, &disk) != 0) {
        return kDMErrNotFound;
    }
    DMErr r = StartAsync(m_manager, "cs_resize", disk);
    // Pending messages still refer to the disk; the reference taken by Deliver keeps it alive
    // after this release.
    CFRelease(disk);
    return r;
}

DMErr DMCoreStorage::createLogicalVolumeGroup(CFStringRef name, CFArrayRef disks,
                                              CFDictionaryRef options) {
    // The size field of the record holds the number of disks here, not bytes.
    Log("cs_create_group", Text(name), disks ? CFArrayGetCount(disks) : 0, options);
    if (!name || !disks || CFArrayGetCount(disks) == 0) {
        return kDMErrBadArgument;
    }
    // Borrowed from the array, so it is not released. The first disk stands for the group in the
    // delegate's messages.
    auto first = static_cast<DADiskRef>(CFArrayGetValueAtIndex(disks, 0));
    return StartAsync(m_manager, "cs_create_group", first);
}

DMErr DMCoreStorage::createLogicalVolumeOnLogicalVolumeGroup(CFStringRef groupUUID,
                                                             const DMFilesystem* fs,
                                                             CFStringRef name, CFNumberRef size,
                                                             CFDictionaryRef options) {
    Log("cs_create_volume", Text(groupUUID) + "/" + Text(name), NumberValue(size), options);
    if (!groupUUID || !fs || !name) {
        return kDMErrBadArgument;
    }
    // There is no disk for the new volume yet, so the delegate is called with null. The size is
    // only recorded, and leaving it out is no error.
    return StartAsync(m_manager, "cs_create_volume", nullptr);
}

DMErr DMCoreStorage::logicalVolumeGroups(CFArrayRef* groups) {
    *groups = nullptr;
    if (DMErr e = QueryError("logicalVolumeGroups")) {
        return e;
    }
    MediaList list;
    std::vector<std::string> seen;
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (auto& m : list.media) {
        std::string g = StringProperty(m.properties, "com.apple.corestorage.lvg.uuid");
        // Several media can carry the same group UUID, and each group is to be listed once, in
        // order of first sight. With no groups the result is an empty array and success.
        if (!g.empty() && std::find(seen.begin(), seen.end(), g) == seen.end()) {
            seen.push_back(g);
            CFStringRef s = NewString(g);
            CFArrayAppendValue(a, s);
            CFRelease(s);
        }
    }
    *groups = a;
    return 0;
}

DMErr DMCoreStorage::nameForLogicalVolumeGroup(CFStringRef groupUUID, CFStringRef* name) {
    *name = nullptr;
    if (DMErr e = QueryError("nameForLogicalVolumeGroup")) {
        return e;
    }
    MediaList list;
    auto m = list.Find("com.apple.corestorage.lvg.uuid", Text(groupUUID), false);
    // A group found without a name gives an empty string and success; only an unknown UUID is an
    // error.
    std::string n = m ? StringProperty(m->properties, "com.apple.corestorage.lvg.name") : "";
    if (!m) {
        return kDMErrNotFound;
    }
    *name = NewString(n);
    return 0;
}

DMErr DMCoreStorage::logicalVolumesForLogicalVolumeGroup(CFStringRef groupUUID,
                                                         CFDictionaryRef* dictionaries) {
    *dictionaries = nullptr;
    if (DMErr e = QueryError("logicalVolumesForLogicalVolumeGroup")) {
        return e;
    }
    MediaList list;
    CFMutableArrayRef infos = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (auto& m : list.media) {
        // Volumes name their group under a different key from the one used to list groups. The
        // test for empty text keeps media without the key from matching an empty UUID. An unknown
        // group gives an empty list, not an error.
        if (StringProperty(m.properties, "CoreStorage LVG UUID") != Text(groupUUID) ||
            Text(groupUUID).empty()) {
            continue;
        }
        CFMutableDictionaryRef info = NewDict();
        CFMutableArrayRef ids = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        CFStringRef id = NewString(StringProperty(m.properties, kIOMediaUUIDKey));
        CFArrayAppendValue(ids, id);
        CFRelease(id);
        // The UUID is wrapped in an array, so readers of "LVUUID" must take its first element.
        // SetOwned takes over ids, as it does infos below.
        SetOwned(info, "LVUUID", ids);
        SetOwned(info, "LVName", NewString(m.name));
        CFArrayAppendValue(infos, info);
        CFRelease(info);
    }
    CFMutableDictionaryRef out = NewDict();
    SetOwned(out, "LVInfoDictionaries", infos);
    *dictionaries = out;
    return 0;
}

DMErr DMCoreStorage::nameForLogicalVolume(CFStringRef lvUUID, CFStringRef* name) {
    *name = nullptr;
    if (DMErr e = QueryError("nameForLogicalVolume")) {
        return e;
    }
    MediaList list;
    auto m = list.Find(kIOMediaUUIDKey, Text(lvUUID), true);
    if (!m) {
        return kDMErrNotFound;
    }
    *name = NewString(m->name);
    return 0;
}

namespace {

// Bytes free behind a partition on its disk.
uint64_t FreeBehind(const std::string& bsd) {
    auto dev = simmac::ParseBsdName(bsd);
    // Slice 0 is a whole disk, which has nothing behind it to grow into.
    if (!dev || dev->slice == 0) {
        return 0;
    }
    auto disk = simmac::LoadDisk(dev->disk, nullptr);
    const simmac::Partition* p = disk ? disk->FindPartition(dev->slice) : nullptr;
    if (!p) {
        return 0;
    }
    uint64_t end = p->offset + p->length;
    // Starts at the end of the disk and is pulled in by the nearest partition behind. With a 16
    // MiB GPT disk and 512-byte blocks, 16896 bytes are kept for the table, so the limit starts at
    // 16760320.
    uint64_t limit = disk->size;
    if (disk->table.scheme == simmac::Scheme::kGpt) {
        limit -= 33ull * disk->block_size;  // the backup table
    }
    for (auto& q : disk->table.partitions) {
        // The table need not be sorted. For a partition ending at 6 MiB with others at 1 and 10
        // MiB, only the last counts, leaving 4 MiB. A partition starting right at the end leaves
        // 0.
        if (q.offset >= end && q.offset < limit) {
            limit = q.offset;
        }
    }
    // A partition reaching into the reserved tail has end above limit, and the unsigned difference
    // would wrap.
    return limit > end ? limit - end : 0;
}

// With a unit of 1 MiB, 0 stays 0, 1 becomes 1 MiB and an exact multiple is unchanged. The unit
// must not be 0, and v + unit - 1 has to fit in 64 bits.
uint64_t RoundUp(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

}  // namespace

DMErr DMPartitionDisk::getResizeLimits(DADiskRef disk, CFDictionaryRef* info) {
    *info = nullptr;
    if (DMErr e = QueryError("getResizeLimits")) {
        return e;
    }
    std::string bsd = BsdOf(disk);
    auto apfs = volumes::LoadApfs(nullptr);
    CFMutableDictionaryRef out = NewDict();
    // Limits given for this disk replace the calculation altogether, before the device is even
    // looked up. Only the keys present are copied, so the result may lack some of the three.
    if (apfs && apfs->limits.IsObject()) {
        if (auto l = simmac::Member(apfs->limits, bsd.c_str(), json::Type::kObject)) {
            for (const char* key : {"Min", "MinNoFloor", "Max"}) {
                if (auto v = simmac::Member(*l, key, json::Type::kNumber)) {
                    SetOwned(out, key, NewNumber(v->AsInteger()));
                }
            }
            *info = out;
            return 0;
        }
    }
    auto dev = simmac::ParseBsdName(bsd);
    int err = 0;
    // Only partitions have limits: a whole disk has slice 0 and ends as not found.
    auto window = dev && dev->slice ? simmac::ResolveDevice(*dev, &err, nullptr) : std::nullopt;
    if (!window) {
        // Made before the checks, so this failing path has to release it.
        CFRelease(out);
        return kDMErrNotFound;
    }
    uint64_t size = window->length;
    uint64_t used = 0;
    // An APFS store has to keep the container's reserve as well as its used bytes; another volume
    // counts its used bytes alone.
    if (auto c = apfs ? apfs->ContainerOfStore(bsd) : nullptr) {
        used = c->used + c->reserve;
    } else if (auto v = volumes::FindVolume(bsd)) {
        used = v->used;
    }
    // Rounded up to whole MiB and never below one: 10.5 MiB used gives 11 MiB, and an empty volume
    // gives 1 MiB.
    uint64_t no_floor = std::max(RoundUp(used, kMiB), kMiB);
    // Adds a tenth of the present size as headroom. At 100 MiB with 11 MiB needed the minimum is
    // 21 MiB; with 95 MiB needed it would be 105 and is capped at 100, so no shrinking is offered.
    uint64_t min = std::min(size, no_floor + size / 10);
    SetOwned(out, "MinNoFloor", NewNumber(int64_t(no_floor)));
    SetOwned(out, "Min", NewNumber(int64_t(min)));
    SetOwned(out, "Max", NewNumber(int64_t(size + FreeBehind(bsd))));
    *info = out;
    return 0;
}

DMErr DMPartitionDisk::getResizeLimitsForCoreStorageLogicalVolume(DADiskRef lv, DADiskRef pv,
                                                                  CFDictionaryRef* info) {
    *info = nullptr;
    if (DMErr e = QueryError("getResizeLimitsForCoreStorageLogicalVolume")) {
        return e;
    }
    if (!lv || !pv) {
        return kDMErrBadArgument;
    }
    CFMutableDictionaryRef out = NewDict();
    // Used bytes in whole MiB plus 64 MiB: one byte over 10 MiB gives 75 MiB. The physical volume
    // is required but does not enter the sum.
    SetOwned(out, "MinForCSResizeStack",
             NewNumber(int64_t(RoundUp(Used(BsdOf(lv)), kMiB) + 64 * kMiB)));
    *info = out;
    return 0;
}

DMErr DMPartitionDisk::partitionDisk(DADiskRef disk, CFTypeRef map, CFTypeRef formatVolumes,
                                     CFDictionaryRef options) {
    (void)map;
    (void)formatVolumes;
    // The map and the formats are not recorded, only the disk and the options.
    Log("partition", BsdOf(disk), 0, options);
    return StartAsync(m_manager, "partition", disk);
}

// --- Functions ---------------------------------------------------------------

CFStringRef DMUnlocalizedTechnicalErrorString(DMErr code) {
    // Each branch makes a string that the caller releases. Codes without a text of their own, as a
    // script may supply, appear by number.
    switch (code) {
        case kDMErrUnsupported:
            return NewString("The operation is not supported on this system");
        case kDMErrNotFound:
            return NewString("No such disk, container, group or volume");
        case kDMErrBadArgument:
            return NewString("Invalid argument");
        default:
            return NewString("DiskManagement error " + std::to_string(code));
    }
}

int APFSExtendedSpaceInfo(const char* container, CFDictionaryRef* info) {
    // This function returns errno values, not DMErr codes, so its results are not for
    // DMUnlocalizedTechnicalErrorString.
    if (!container || !info) {
        return EINVAL;
    }
    *info = nullptr;
    auto apfs = volumes::LoadApfs(nullptr);
    auto c = apfs ? apfs->Container(container) : nullptr;
    if (!c) {
        return ENOENT;
    }
    // A container can carry its own error, which is returned as it stands, with the info left
    // null.
    if (c->space_info_error) {
        return c->space_info_error;
    }
    CFMutableDictionaryRef entry = NewDict();
    SetOwned(entry, "used", NewNumber(int64_t(c->used)));
    SetOwned(entry, "reserve", NewNumber(int64_t(c->reserve)));
    SetOwned(entry, "reserved", NewNumber(int64_t(c->reserved)));
    SetOwned(entry, "size", NewNumber(int64_t(c->size)));
    CFMutableDictionaryRef out = NewDict();
    // The figures sit one level down, under the name the caller passed in: asking for disk2 gives
    // {"disk2": {"used": ...}}.
    SetOwned(out, container, entry);
    *info = out;
    return 0;
}

DMErr CoreStorageCalcMinResizeDeltaForPhysicalVolume(CFStringRef pvUUID, uint64_t* delta) {
    if (!pvUUID || !delta) {
        return kDMErrBadArgument;
    }
    json::Value s = Script();
    // The same scripted number serves every physical volume; the UUID is only checked for null.
    // Without it the call is unsupported.
    auto d = simmac::Member(s, "cs_delta", json::Type::kNumber);
    if (!d) {
        return kDMErrUnsupported;
    }
    *delta = uint64_t(d->AsInteger());
    return 0;
}

namespace dm {

// Returns a copy made under the lock, so the caller can read it while further requests are being
// logged.
std::vector<Request> Requests() {
    std::lock_guard lock(g_mutex);
    return g_requests;
}

void ClearRequests() {
    std::lock_guard lock(g_mutex);
    g_requests.clear();
}

}  // namespace dm
}  // namespace plat
