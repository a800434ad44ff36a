/*
 * Creates the Btrfs volume object through the caller's memory manager and hands it back not yet
 * mounted.
 */
#include "vozd/src/btrfs/btrfs.h"

#include "vozd/src/btrfs/btrfs_fs.h"

namespace VOZD {

CFileSystem* CreateFsBtrfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log) {
    return new (mm) Btrfs::CBtrFsFileSystem(mm, sm, time, log);
}

}  // namespace VOZD
