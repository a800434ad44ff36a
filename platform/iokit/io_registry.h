// The IORegistry as a tree of entries, built from the simulated Mac.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "kext/kernel_drivers.h"
#include "simmac/json.h"

namespace plat::iokit {

struct Entry {
    std::string class_name;
    std::vector<std::string> conforms;  // the class and its ancestors
    std::string name;
    // Where the entry sits in the plane; the same entry of two registries
    // read one after the other has the same path.
    std::string path;
    CFMutableDictionaryRef properties = nullptr;  // owned
    Entry* parent = nullptr;
    // Parents beyond the first, in order (a CoreStorage group has one for
    // each physical volume); the entry is a child of its first parent only.
    std::vector<Entry*> other_parents;
    std::vector<Entry*> children;
    const kext::KernelDriver* driver = nullptr;  // services with a user client
    int64_t instance = 0;                        // of a driver with instances

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();
    bool ConformsTo(const std::string& cls) const;
};

// One registry; entries live as long as the snapshot.
struct Snapshot {
    std::vector<std::unique_ptr<Entry>> entries;
    Entry* root = nullptr;

    Entry* Add(Entry* parent, std::string cls, std::vector<std::string> conforms, std::string name);
    // Every entry above `from`, nearest first, each once: a parent, then
    // its ancestors, then the next parent.
    static void Ancestors(const Entry* from, std::vector<Entry*>* out);
    // Every entry below `from` in plane order (pre-order), not `from` itself.
    void Descendants(Entry* from, std::vector<Entry*>* out) const;
};

// Reads the machine: system.json, loaded kernel extensions, the disks.
//
// CoreStorage as on a Mac: a whole disk without a partition map whose
// diskN.json "media" sets "CoreStorage": true and "CoreStorage LVG UUID" G
// is the group's logical volume (class CoreStorageLogical) when partitions
// of the machine carry "com.apple.corestorage.lvg.uuid" G (diskN.json
// "partitions"): each such partition gets a CoreStoragePhysical child, one
// CoreStorageGroup has those as its parents, and the logical volume's media
// hangs below the group instead of a device of its own.
std::shared_ptr<Snapshot> BuildSnapshot();

// A JSON value as a CF value (integers as 64-bit numbers); null for JSON
// null. The caller releases it.
CFTypeRef JsonToCf(const json::Value& v);

// Applies a JSON object of property overrides: null removes a property.
void ApplyOverrides(CFMutableDictionaryRef properties, const json::Value& overrides);

}  // namespace plat::iokit
