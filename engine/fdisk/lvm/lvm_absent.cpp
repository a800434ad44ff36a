// No LVM2 reader is built in yet: no label is ever found.
#include "fdisk/item.h"
#include "fdisk/lvm/lvm_api.h"

namespace fdisk {

bool IsLvm(const api::DRIVE_LAYOUT_INFORMATION_EX*, api::IDeviceRWBlock*,
           api::IBaseMemoryManager*) {
    return false;
}

void DeleteLvmVgs(CLvmVgs*) {}

api::Result GetLvmFdiskExtents(CLvmVgs*, uint32_t, FDISK_EXTENTS*, uint32_t) {
    return api::kOk;
}

api::Result AddLvmGroupItems(CItem*, CLvmVgs*) {
    return api::kOk;
}

}  // namespace fdisk

api::Result InitLvm(api::IDeviceRWBlock**, api::DRIVE_LAYOUT_INFORMATION_EX**,
                    const api::DISK_INFORMATION*, uint32_t, api::IBaseMemoryManager*,
                    api::IBaseLog*, fdisk::CLvmVgs** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kOk;
}
