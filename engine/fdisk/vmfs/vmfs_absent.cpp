// No VMFS reader is built in yet: no extent is ever found.
#include "fdisk/item.h"
#include "fdisk/vmfs/vmfs_api.h"

namespace fdisk {

bool IsVmfs(api::IBaseLog*, const api::DRIVE_LAYOUT_INFORMATION_EX*, api::IDeviceRWBlock*,
            api::IBaseMemoryManager*) {
    return false;
}

void DeleteVmfsVols(CVmfsVols*) {}

api::Result GetVmfsFdiskExtents(CVmfsVols*, uint32_t, FDISK_EXTENTS*, uint32_t) {
    return api::kOk;
}

api::Result AddVmfsVolumeItems(CItem*, CVmfsVols*) {
    return api::kOk;
}

}  // namespace fdisk

api::Result InitVmfs(api::IDeviceRWBlock**, api::DRIVE_LAYOUT_INFORMATION_EX**,
                     const api::DISK_INFORMATION*, uint32_t, api::IBaseMemoryManager*,
                     api::IBaseLog*, fdisk::CVmfsVols** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kOk;
}
