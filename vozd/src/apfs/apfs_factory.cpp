/*
 * Builds an APFS file system object from the caller's memory manager and returns it unmounted, to
 * be ended with Destroy.
 */
#include "vozd/src/apfs/apfs.h"

#include "vozd/src/apfs/apfs_fs.h"

namespace VOZD {

CFileSystem* CreateFsApfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time, api::IBaseLog* log) {
    return new (mm) apfs::CApfsFileSystem(mm, sm, time, log);
}

}  // namespace VOZD
