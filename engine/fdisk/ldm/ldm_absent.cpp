// No dynamic-disk reader is built in yet: no disk group is ever found.
#include "fdisk/item.h"
#include "fdisk/ldm/ldm_api.h"

api::Result InitLdmEx(api::IDeviceRWBlock**, api::DRIVE_LAYOUT_INFORMATION_EX**,
                      const api::DISK_INFORMATION*, uint32_t, api::IBaseMemoryManager*,
                      api::IBaseLog*, fdisk::CDynGroups** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kOk;
}

void CloseLdm(fdisk::CDynGroups*) {}

api::Result GetFirstLdmGroup(api::IBaseLog*, fdisk::CDynGroups*, fdisk::CLdmDataBase** group) {
    if (group != nullptr) {
        *group = nullptr;
    }
    return api::kOk;
}

api::Result GetNextLdmGroup(api::IBaseLog*, fdisk::CDynGroups*, fdisk::CLdmDataBase** group) {
    if (group != nullptr) {
        *group = nullptr;
    }
    return api::kOk;
}

api::Result GetLdmFdiskExtents(api::IBaseLog*, fdisk::CDynGroups*, uint32_t, fdisk::FDISK_EXTENTS*,
                               uint32_t) {
    return api::kOk;
}

namespace fdisk {

api::Result AddDynGroupItem(CItem*, CLdmDataBase*) {
    return api::kErrNotSupported;
}

}  // namespace fdisk
