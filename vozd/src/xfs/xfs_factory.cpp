/*
 * Allocates the XFS volume object from the caller's memory manager; InitFS must still mount it.
 */
#include "vozd/src/xfs/xfs.h"

#include "vozd/src/xfs/xfs_fs.h"

namespace VOZD {

CFileSystem* CreateXfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                       api::IBaseLog* log) {
    return new (mm) Xfs::CXfsFileSystem(mm, sm, time, log);
}

}  // namespace VOZD
