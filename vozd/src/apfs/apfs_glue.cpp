// Entry points of the inode layer, which is not part of this build yet.
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace VOZD::apfs {

Result ApfsGetInode(CApfsSuperBlock*, uint64_t, CUnixInode** inode, bool) {
    *inode = nullptr;
    return api::kErrNotSupported;
}

Result ApfsUnlinkInode(CApfsSuperBlock*, CUnixInode*) {
    return api::kErrNotSupported;
}

}  // namespace VOZD::apfs
