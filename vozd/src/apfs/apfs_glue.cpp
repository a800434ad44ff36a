// Entry points of the layers above the container that are not part of this
// build yet: inodes, and unlocking encrypted volumes.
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

Result UnlockVolumes(CApfsSuperBlock* super, const PreInitParams&, uint64_t* outFlags) {
    for (uint32_t i = 0; i < super->VolumesInUse(); ++i) {
        CApfsVolumeSb* v = super->Volume(i);
        if (v->IsEncrypted()) {
            v->SetReadOnly();
            if (outFlags != nullptr) {
                *outFlags |= kApfsNoPassword;
            }
        }
    }
    return api::kOk;
}

Result DecryptSectors(api::ICipher*, uint64_t, void*, uint64_t, api::IBaseLog*) {
    return api::kErrNotSupported;
}

Result DecryptWithContainerKey(api::ICipherFactory*, const uint8_t*, uint64_t, void*, uint64_t,
                               api::IBaseLog*) {
    return api::kErrNotSupported;
}

}  // namespace VOZD::apfs
