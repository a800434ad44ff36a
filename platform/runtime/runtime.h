// Run-time look-ups of the simulated Mac: dlopen/dlsym over the libraries
// and frameworks whose functions the engine finds at run time, and whether a
// framework class exists and answers a selector (NSClassFromString,
// instancesRespondToSelector:).
//
//   /usr/lib/libSystem.dylib          csr_get_active_config, fs_snapshot_list
//   .../DiskManagement.framework/DiskManagement   DMUnlocalizedTechnicalErrorString
//   /usr/lib/libCoreStorage.dylib     CoreStorageCalcMinResizeDeltaForPhysicalVolume
//   .../APFS.framework/APFS           APFSExtendedSpaceInfo (only once dlopen'ed)
// Classes: DMManager, DMAPFS, DMCoreStorage, DMPartitionDisk, DMFilesystem,
// with the selectors diskmgmt.h implements.
//
// A machine can lack any of them, as older systems do; run/dl.json says so:
// { "missing_symbols": ["fs_snapshot_list"], "missing_libraries": [path],
//   "missing_classes": ["DMCoreStorage"],
//   "missing_selectors": ["DMAPFS capacityFreeForContainer:free:"] }
#pragma once

namespace plat {

inline constexpr int RTLD_LAZY = 0x1;
inline constexpr int RTLD_NOW = 0x2;
inline constexpr int RTLD_LOCAL = 0x4;
inline constexpr int RTLD_GLOBAL = 0x8;
inline constexpr int RTLD_NOLOAD = 0x10;
inline constexpr int RTLD_NODELETE = 0x80;
inline constexpr int RTLD_FIRST = 0x100;
// Searches the libraries the process has loaded (linked or opened).
inline void* const RTLD_DEFAULT = reinterpret_cast<void*>(-2);

void* dlopen(const char* path, int mode);
void* dlsym(void* handle, const char* symbol);
int dlclose(void* handle);
// The last failure's text on this thread, then null.
const char* dlerror();

namespace objc {
bool ClassExists(const char* name);
bool InstancesRespondToSelector(const char* class_name, const char* selector);
}  // namespace objc

}  // namespace plat
