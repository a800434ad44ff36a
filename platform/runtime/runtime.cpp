/*
 * Serves dynamic-loader and Objective-C class look-ups from tables built into the program. dlopen
 * matches a path against the library table and returns the entry's address as the handle; dlsym
 * turns a handle, or a search over linked and opened entries, into the address of a real function.
 * The names in run/dl.json override the tables, so a look-up can fail for an entry that is listed
 * here. Failures leave a text for dlerror in per-thread storage, while the marks of opened
 * libraries are shared by the whole process.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "diskmgmt/diskmgmt.h"
#include "simmac/run_state.h"
#include "simmac/system_facts.h"
#include "volumes/fsys.h"

namespace plat {

namespace {

struct Symbol {
    const char* name;
    void* address;
};

struct Library {
    const char* path;
    bool linked;  // loaded from the start, found through RTLD_DEFAULT
    std::vector<Symbol> symbols;
    // Set by the first dlopen without RTLD_NOLOAD and never cleared, so it holds for the rest of
    // the process. Being atomic, it also makes the struct impossible to copy or move, so Libraries
    // has to store pointers.
    std::atomic<bool> opened{false};
};

template <class F>
void* Address(F* f) {
    return reinterpret_cast<void*>(f);
}

// Builds the table once, on first use, and never frees it: the addresses of its entries are the
// handles callers keep, so entries must not be removed or reallocated. Their order is the search
// order for RTLD_DEFAULT, where the first library that has the symbol wins.
std::vector<Library*>& Libraries() {
    static auto* libs = [] {
        auto* v = new std::vector<Library*>;
        v->push_back(new Library{"/usr/lib/libSystem.dylib",
                                 true,
                                 {{"csr_get_active_config", Address(&csr_get_active_config)},
                                  {"fs_snapshot_list", Address(&fs_snapshot_list)}}});
        v->push_back(new Library{
            "/System/Library/PrivateFrameworks/DiskManagement.framework/DiskManagement",
            true,
            {{"DMUnlocalizedTechnicalErrorString", Address(&DMUnlocalizedTechnicalErrorString)}}});
        v->push_back(new Library{"/usr/lib/libCoreStorage.dylib",
                                 true,
                                 {{"CoreStorageCalcMinResizeDeltaForPhysicalVolume",
                                   Address(&CoreStorageCalcMinResizeDeltaForPhysicalVolume)}}});
        v->push_back(new Library{"/System/Library/PrivateFrameworks/APFS.framework/APFS",
                                 false,
                                 {{"APFSExtendedSpaceInfo", Address(&APFSExtendedSpaceInfo)}}});
        return v;
    }();
    return *libs;
}

thread_local std::string t_error;
thread_local bool t_has_error = false;

void SetError(std::string text) {
    t_error = std::move(text);
    t_has_error = true;
}

// Loads dl.json on each call instead of keeping it, so an edit takes effect at the next look-up.
// With no file, no such list or no equal string in it, nothing counts as missing; entries that
// aren't strings are skipped.
bool Missing(const char* list, const std::string& name) {
    auto doc = simmac::LoadRunState("dl.json", nullptr);
    auto a = doc ? simmac::Member(*doc, list, json::Type::kArray) : nullptr;
    for (size_t i = 0; a && i < a->size(); ++i) {
        if ((*a)[i].IsString() && (*a)[i].AsString() == name) {
            return true;
        }
    }
    return false;
}

// Returns null both for a name outside the table and for one the machine lacks, and sets no error:
// dlsym may still try further libraries and reports the failure itself.
void* Find(Library* lib, const char* symbol) {
    for (auto& s : lib->symbols) {
        if (std::strcmp(s.name, symbol) == 0) {
            return Missing("missing_symbols", symbol) ? nullptr : s.address;
        }
    }
    return nullptr;
}

}  // namespace

void* dlopen(const char* path, int mode) {
    if (!path) {
        return RTLD_DEFAULT;
    }
    for (Library* lib : Libraries()) {
        if (std::strcmp(lib->path, path) == 0) {
            // Leaves the loop, so a library the machine lacks fails with the same text as an
            // unknown path, even if it was opened earlier.
            if (Missing("missing_libraries", path)) {
                break;
            }
            // With RTLD_NOLOAD only a library that is linked or already opened gives a handle. For
            // APFS such a probe fails at first and succeeds after a dlopen with RTLD_NOW. The
            // assignment below keeps an earlier true and doesn't let a mere probe set the mark.
            if (!(mode & RTLD_NOLOAD) || lib->linked || lib->opened) {
                lib->opened = lib->opened || !(mode & RTLD_NOLOAD);
                return lib;
            }
            SetError(std::string(path) + ": not loaded");
            return nullptr;
        }
    }
    SetError(std::string("dlopen(") + path + "): image not found");
    return nullptr;
}

void* dlsym(void* handle, const char* symbol) {
    if (!symbol) {
        SetError("dlsym: no symbol");
        return nullptr;
    }
    if (handle == RTLD_DEFAULT) {
        for (Library* lib : Libraries()) {
            // A library listed as missing is passed over even when linked, so its symbols vanish
            // from the default search too.
            if ((lib->linked || lib->opened) && !Missing("missing_libraries", lib->path)) {
                if (void* p = Find(lib, symbol)) {
                    return p;
                }
            }
        }
    } else {
        auto& libs = Libraries();
        // The handle is compared as an address and not dereferenced until it is found in the
        // table, so a stray or null pointer gives an error text rather than a crash.
        auto it = std::find(libs.begin(), libs.end(), static_cast<Library*>(handle));
        if (it == libs.end()) {
            SetError("dlsym: invalid handle");
            return nullptr;
        }
        if (void* p = Find(*it, symbol)) {
            return p;
        }
    }
    SetError(std::string("dlsym: symbol not found: ") + symbol);
    return nullptr;
}

int dlclose(void* handle) {
    auto& libs = Libraries();
    // RTLD_DEFAULT is accepted because dlopen gives it out as the handle for a null path.
    if (handle == RTLD_DEFAULT ||
        std::find(libs.begin(), libs.end(), static_cast<Library*>(handle)) != libs.end()) {
        return 0;  // images are never unloaded
    }
    SetError("dlclose: invalid handle");
    return -1;
}

// Clears only the flag and leaves the text, so the returned pointer stays usable until the next
// failure on the same thread overwrites t_error. A successful call in between doesn't clear a
// pending error.
const char* dlerror() {
    if (!t_has_error) {
        return nullptr;
    }
    t_has_error = false;
    return t_error.c_str();
}

namespace objc {

namespace {

struct ClassInfo {
    const char* name;
    std::vector<const char*> selectors;
};

const std::vector<ClassInfo>& Classes() {
    static const std::vector<ClassInfo> kClasses = {
        {"DMManager",
         {"setDefaultDASession:", "setDelegate:", "setClientDelegate:", "done",
          "mountPointForDisk:error:", "isOnSameWholeDiskAsRoot:error:",
          "copyDiskForArgumentName:timeout:complete:"}},
        {"DMAPFS",
         {"initWithManager:", "containerForPhysicalStore:container:",
          "containerForVolume:container:", "isFusionContainer:fusion:",
          "volumesForContainer:volumes:", "physicalStoresForContainer:physicalStores:",
          "capacityFreeForContainer:free:", "resizeContainer:newSize:newMapEntries:options:"}},
        {"DMCoreStorage",
         {"initWithManager:", "copyDiskForLogicalVolume:disk:", "copyDiskForPhysicalVolume:disk:",
          "resizeLogicalAndPhysicalStackForLogicalVolume:size:withNewMapEntries:options:",
          "createLogicalVolumeGroup:withDisks:options:",
          "createLogicalVolumeOnLogicalVolumeGroup:fs:name:size:options:", "logicalVolumeGroups:",
          "nameForLogicalVolumeGroup:name:", "logicalVolumesForLogicalVolumeGroup:dictionaries:",
          "nameForLogicalVolume:name:"}},
        {"DMPartitionDisk",
         {"initWithManager:", "getResizeLimits:returningInfo:",
          "getResizeLimitsForCoreStorageLogicalVolume:forPhysicalVolume:returningInfo:",
          "partitionDisk:withMap:formatVolumes:options:"}},
        {"DMFilesystem", {"filesystemForPersonality:"}},
    };
    return kClasses;
}

}  // namespace

bool ClassExists(const char* name) {
    // Null is tested first, as the std::string that Missing takes can't be built from a null
    // pointer.
    if (!name || Missing("missing_classes", name)) {
        return false;
    }
    for (auto& c : Classes()) {
        if (std::strcmp(c.name, name) == 0) {
            return true;
        }
    }
    return false;
}

bool InstancesRespondToSelector(const char* class_name, const char* selector) {
    // ClassExists comes first: it rejects a null class name before the string is built, and a
    // class the machine lacks answers no selector. The missing list pairs class and selector, so
    // the same selector of another class isn't affected.
    if (!ClassExists(class_name) || !selector ||
        Missing("missing_selectors", std::string(class_name) + " " + selector)) {
        return false;
    }
    for (auto& c : Classes()) {
        if (std::strcmp(c.name, class_name) == 0) {
            for (const char* s : c.selectors) {
                if (std::strcmp(s, selector) == 0) {
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace objc
}  // namespace plat
