// IOKit's object handles and the registry calls over them.
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "iokit/io_objects.h"
#include "iokit/iokit.h"

namespace plat::iokit {

namespace {

// One row of the table. Retain and Release change the count; copying the object out through Lookup
// does not.
struct Slot {
    Object object;
    int refs = 1;
};

// Guards the table and g_next. It is not recursive, so code that runs under it, such as a
// WithIterator callback, must not call NewHandle, Lookup, Retain or Release.
std::mutex g_mutex;
std::unordered_map<io_object_t, Slot>& Table() {
    // Allocated once and not freed, so handles still work while other statics are destroyed at
    // exit. Callers hold g_mutex.
    static auto* table = new std::unordered_map<io_object_t, Slot>;
    return *table;
}
// Handles are never reused, so a stale one is refused rather than aliased.
io_object_t g_next = 0x1003;

}  // namespace

// Gives the object a new handle with one reference, which Release ends. Two calls for the same
// registry entry give two different handles, so handle numbers do not tell whether two entries are
// the same.
io_object_t NewHandle(Object object) {
    std::lock_guard lock(g_mutex);
    io_object_t h = g_next++;
    Table().emplace(h, Slot{std::move(object), 1});
    return h;
}

// Copies the object out under the lock. The copy holds its own shared pointers, so it stays usable
// if another thread releases the handle right after. For an unknown handle, out is left as it was.
bool Lookup(io_object_t handle, Object* out) {
    std::lock_guard lock(g_mutex);
    auto it = Table().find(handle);
    if (it == Table().end()) {
        return false;
    }
    *out = it->second.object;
    return true;
}

const EntryRef* AsEntry(const Object& o) {
    return std::get_if<EntryRef>(&o);
}

size_t LiveObjectCount() {
    std::lock_guard lock(g_mutex);
    return Table().size();
}

kern_return_t Release(io_object_t handle) {
    Object dropped;  // destroyed outside the lock
    // Locked after the declaration above on purpose: locals are destroyed in reverse order, so the
    // mutex is free again before the object goes. A destructor that used the table would otherwise
    // block on it.
    std::lock_guard lock(g_mutex);
    auto it = Table().find(handle);
    if (it == Table().end()) {
        return kIOReturnBadArgument;
    }
    if (--it->second.refs == 0) {
        dropped = std::move(it->second.object);
        Table().erase(it);
    }
    return kIOReturnSuccess;
}

kern_return_t Retain(io_object_t handle) {
    std::lock_guard lock(g_mutex);
    auto it = Table().find(handle);
    if (it == Table().end()) {
        return kIOReturnBadArgument;
    }
    ++it->second.refs;
    return kIOReturnSuccess;
}

bool WithIterator(io_object_t handle, const std::function<void(Iterator&)>& f) {
    std::lock_guard lock(g_mutex);
    auto it = Table().find(handle);
    if (it == Table().end()) {
        return false;
    }
    auto* iter = std::get_if<std::shared_ptr<Iterator>>(&it->second.object);
    if (!iter) {
        return false;
    }
    // Works on the shared iterator itself, not on a copy, so a position moved here is seen by the
    // next call. The lock makes reading and advancing one step for threads that share a handle.
    f(**iter);
    return true;
}

}  // namespace plat::iokit

namespace plat {

using iokit::AsEntry;
using iokit::Entry;
using iokit::EntryRef;
using iokit::Iterator;
using iokit::Object;

namespace {

// The entry of a handle, or nothing.
bool GetEntry(io_object_t handle, EntryRef* out) {
    // The copied EntryRef carries the snapshot that owns the entry, so the entry pointer stays
    // valid for as long as the caller keeps it.
    Object o;
    if (!iokit::Lookup(handle, &o)) {
        return false;
    }
    const EntryRef* e = AsEntry(o);
    if (!e) {
        return false;
    }
    *out = *e;
    return true;
}

std::string Text(CFTypeRef v) {
    // Null, a value of another type and a string without a direct UTF-8 pointer all give an empty
    // string, so callers can compare text without checking types first.
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) {
        return {};
    }
    const char* p = CFStringGetCStringPtr(static_cast<CFStringRef>(v), kCFStringEncodingUTF8);
    return p ? p : "";
}

// All pairs of the table must equal the entry's properties, so an empty table matches whatever
// entry it is tried on.
bool PropertiesMatch(const Entry* e, CFTypeRef table) {
    if (CFGetTypeID(table) != CFDictionaryGetTypeID()) {
        return false;
    }
    auto dict = static_cast<CFDictionaryRef>(table);
    CFIndex n = CFDictionaryGetCount(dict);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
    for (CFIndex i = 0; i < n; ++i) {
        if (!CFEqual(CFDictionaryGetValue(e->properties, keys[size_t(i)]), values[size_t(i)])) {
            return false;
        }
    }
    return true;
}

// The keys are joined by AND: the first one that fails ends the test, and an empty dictionary
// matches any entry. Three keys have a rule of their own; the others are compared with the entry's
// property of the same name.
bool Matches(const Entry* e, CFDictionaryRef matching) {
    CFIndex n = CFDictionaryGetCount(matching);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(matching, keys.data(), values.data());
    for (CFIndex i = 0; i < n; ++i) {
        std::string key = Text(keys[size_t(i)]);
        CFTypeRef value = values[size_t(i)];
        if (key == kIOProviderClassKey) {
            if (!e->ConformsTo(Text(value))) {
                return false;
            }
        } else if (key == kIONameMatchKey) {
            // One matching name is enough: for the names a and b, an entry called b turns this
            // from false to true at the second step. An empty list matches nothing.
            bool any = false;
            if (CFGetTypeID(value) == CFArrayGetTypeID()) {
                auto names = static_cast<CFArrayRef>(value);
                for (CFIndex k = 0; k < CFArrayGetCount(names); ++k) {
                    any |= Text(CFArrayGetValueAtIndex(names, k)) == e->name;
                }
            } else {
                any = Text(value) == e->name;
            }
            if (!any) {
                return false;
            }
        } else if (key == kIOPropertyMatchKey) {
            if (CFGetTypeID(value) == CFArrayGetTypeID()) {
                auto tables = static_cast<CFArrayRef>(value);
                // Tables in a list are joined by OR, while the pairs inside one table are joined
                // by AND.
                bool any = false;
                for (CFIndex k = 0; k < CFArrayGetCount(tables); ++k) {
                    any |= PropertiesMatch(e, CFArrayGetValueAtIndex(tables, k));
                }
                if (!any) {
                    return false;
                }
            } else if (!PropertiesMatch(e, value)) {
                return false;
            }
        } else if (!CFEqual(CFDictionaryGetValue(e->properties, keys[size_t(i)]), value)) {
            return false;
        }
    }
    return true;
}

std::vector<Entry*> MatchAll(const iokit::Snapshot& snap, CFDictionaryRef matching) {
    // The root is put in by hand because Descendants leaves out the entry it starts from. Matches
    // come in depth-first order, a parent before its children, which decides the entry
    // IOServiceGetMatchingService picks.
    std::vector<Entry*> all{snap.root}, out;
    snap.Descendants(snap.root, &all);
    for (Entry* e : all) {
        if (Matches(e, matching)) {
            out.push_back(e);
        }
    }
    return out;
}

CFMutableDictionaryRef NewMatching() {
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

void SetText(CFMutableDictionaryRef d, const char* key, const char* value) {
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    CFStringRef v = CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingUTF8);
    if (k && v) {
        CFDictionarySetValue(d, k, v);
    }
    CFRelease(k);
    CFRelease(v);
}

io_iterator_t NewIterator(std::shared_ptr<iokit::Snapshot> snap, std::vector<Entry*> items) {
    auto it = std::make_shared<Iterator>();
    it->snapshot = std::move(snap);
    it->items = std::move(items);
    return iokit::NewHandle(it);
}

bool ServicePlane(const char* plane) {
    return plane && std::strcmp(plane, kIOServicePlane) == 0;
}

void CopyName(const std::string& s, io_name_t out) {
    // strncpy writes no terminator when the name fills the space, hence the explicit zero in the
    // last place; a longer name is cut. The size is taken from the type because an array parameter
    // is a mere pointer here.
    std::strncpy(out, s.c_str(), sizeof(io_name_t) - 1);
    out[sizeof(io_name_t) - 1] = 0;
}

}  // namespace

CFMutableDictionaryRef IOServiceMatching(const char* class_name) {
    if (!class_name) {
        return nullptr;
    }
    CFMutableDictionaryRef d = NewMatching();
    SetText(d, kIOProviderClassKey, class_name);
    return d;
}

CFMutableDictionaryRef IOServiceNameMatching(const char* name) {
    if (!name) {
        return nullptr;
    }
    CFMutableDictionaryRef d = NewMatching();
    SetText(d, kIONameMatchKey, name);
    return d;
}

CFMutableDictionaryRef IOBSDNameMatching(mach_port_t, uint32_t, const char* bsd_name) {
    if (!bsd_name) {
        return nullptr;
    }
    CFMutableDictionaryRef d = NewMatching();
    SetText(d, kIOProviderClassKey, kIOMediaClass);
    SetText(d, kIOBSDNameKey, bsd_name);
    return d;
}

io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
    if (!matching) {
        return 0;
    }
    auto snap = iokit::BuildSnapshot();
    auto found = MatchAll(*snap, matching);
    // The call uses up the caller's reference to matching, whether or not an entry was found, so
    // the caller must not release it again.
    CFRelease(matching);
    if (found.empty()) {
        return 0;
    }
    return iokit::NewHandle(EntryRef{snap, found.front()});
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t* existing) {
    if (!matching || !existing) {
        if (matching) {
            CFRelease(matching);
        }
        return kIOReturnBadArgument;
    }
    auto snap = iokit::BuildSnapshot();
    auto found = MatchAll(*snap, matching);
    CFRelease(matching);
    *existing = NewIterator(snap, std::move(found));
    return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object) {
    return iokit::Release(object);
}

kern_return_t IOObjectRetain(io_object_t object) {
    return iokit::Retain(object);
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t class_name) {
    Object o;
    if (!class_name || !iokit::Lookup(object, &o)) {
        return kIOReturnBadArgument;
    }
    if (const EntryRef* e = AsEntry(o)) {
        CopyName(e->entry->class_name, class_name);
    } else if (std::holds_alternative<std::shared_ptr<Iterator>>(o)) {
        CopyName("IOUserIterator", class_name);
    } else {
        CopyName("IOUserClient", class_name);
    }
    return kIOReturnSuccess;
}

Boolean IOObjectConformsTo(io_object_t object, const char* class_name) {
    EntryRef e;
    return class_name && GetEntry(object, &e) && e.entry->ConformsTo(class_name);
}

Boolean IOObjectIsEqualTo(io_object_t a, io_object_t b) {
    EntryRef x, y;
    // The two handles may come from different snapshots, where one device has two Entry addresses,
    // so paths are compared. Objects that are not entries are equal when they have the same
    // nonzero handle.
    if (GetEntry(a, &x) && GetEntry(b, &y)) {
        return x.entry->path == y.entry->path;
    }
    return a == b && a != 0;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
    EntryRef next;
    bool have = false;
    // The callback takes just the item. Its handle is made after WithIterator has returned,
    // because NewHandle locks g_mutex again and would deadlock inside. An unknown handle and a
    // finished iterator both give 0.
    iokit::WithIterator(iterator, [&](Iterator& it) {
        if (it.position < it.items.size()) {
            next = EntryRef{it.snapshot, it.items[it.position++]};
            have = true;
        }
    });
    return have ? iokit::NewHandle(next) : 0;
}

void IOIteratorReset(io_iterator_t iterator) {
    iokit::WithIterator(iterator, [](Iterator& it) { it.position = 0; });
}

Boolean IOIteratorIsValid(io_iterator_t iterator) {
    // The empty callback leaves only the test that the handle is a live iterator. An iterator
    // holds its own snapshot, so a change in the registry does not make it invalid.
    return iokit::WithIterator(iterator, [](Iterator&) {});
}

io_registry_entry_t IORegistryGetRootEntry(mach_port_t) {
    auto snap = iokit::BuildSnapshot();
    // Read before snap is moved: braces are evaluated left to right, so reading snap->root inside
    // them would go through an emptied pointer.
    Entry* root = snap->root;
    return iokit::NewHandle(EntryRef{std::move(snap), root});
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name) {
    EntryRef e;
    if (!name || !GetEntry(entry, &e)) {
        return kIOReturnBadArgument;
    }
    CopyName(e.entry->name, name);
    return kIOReturnSuccess;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef, IOOptionBits) {
    EntryRef e;
    if (!key || !GetEntry(entry, &e)) {
        return nullptr;
    }
    const void* v = CFDictionaryGetValue(e.entry->properties, key);
    return v ? CFRetain(v) : nullptr;
}

CFTypeRef IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char* plane,
                                          CFStringRef key, CFAllocatorRef, IOOptionBits options) {
    EntryRef e;
    if (!key || !GetEntry(entry, &e) || !ServicePlane(plane)) {
        return nullptr;
    }
    // The entry's own property wins, then the first one found along the search order. Without the
    // recursive flag just the entry is looked at, even when the parents flag is set.
    std::vector<Entry*> order{e.entry};
    if (options & kIORegistryIterateRecursively) {
        if (options & kIORegistryIterateParents) {
            iokit::Snapshot::Ancestors(e.entry, &order);
        } else {
            e.snapshot->Descendants(e.entry, &order);
        }
    }
    for (Entry* x : order) {
        if (const void* v = CFDictionaryGetValue(x->properties, key)) {
            return CFRetain(v);
        }
    }
    return nullptr;
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry,
                                                CFMutableDictionaryRef* properties, CFAllocatorRef,
                                                IOOptionBits) {
    EntryRef e;
    // The caller gets a dictionary of its own to change and release. The entry's dictionary
    // belongs to a snapshot that other handles and later queries may share.
    if (!properties || !GetEntry(entry, &e)) {
        return kIOReturnBadArgument;
    }
    *properties = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, e.entry->properties);
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent) {
    EntryRef e;
    if (!parent || !GetEntry(entry, &e) || !ServicePlane(plane)) {
        return kIOReturnBadArgument;
    }
    *parent = 0;
    // This gives the first parent; any other_parents are reached through the parent iterator. For
    // the root the output stays 0.
    if (!e.entry->parent) {
        return kIOReturnNoDevice;
    }
    *parent = iokit::NewHandle(EntryRef{e.snapshot, e.entry->parent});
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntryCreateIterator(io_registry_entry_t entry, const char* plane,
                                            IOOptionBits options, io_iterator_t* iterator) {
    EntryRef e;
    if (!iterator || !GetEntry(entry, &e) || !ServicePlane(plane)) {
        return kIOReturnBadArgument;
    }
    // The starting entry is not among the items. With the parents flag alone they are the direct
    // parents, the first one leading; with the recursive flag alone, all descendants; with both,
    // all ancestors; with neither, the direct children.
    std::vector<Entry*> items;
    bool recursive = options & kIORegistryIterateRecursively;
    if (options & kIORegistryIterateParents) {
        if (recursive) {
            iokit::Snapshot::Ancestors(e.entry, &items);
        } else if (e.entry->parent) {
            items.push_back(e.entry->parent);
            items.insert(items.end(), e.entry->other_parents.begin(), e.entry->other_parents.end());
        }
    } else if (recursive) {
        e.snapshot->Descendants(e.entry, &items);
    } else {
        items = e.entry->children;
    }
    *iterator = NewIterator(e.snapshot, std::move(items));
    return kIOReturnSuccess;
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane,
                                              io_iterator_t* iterator) {
    return IORegistryEntryCreateIterator(entry, plane, 0, iterator);
}

kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const char* plane,
                                               io_iterator_t* iterator) {
    return IORegistryEntryCreateIterator(entry, plane, kIORegistryIterateParents, iterator);
}

}  // namespace plat
