// What the item tree asks of the dynamic-disk (LDM) model: open it over the
// disks that look dynamic, walk its disk groups, list its metadata ranges,
// and make the branch of one group.
#pragma once

#include <cstdint>

#include "fdisk/fdisk_tree.h"

namespace fdisk {
class CDynGroups;    // every disk group found
class CLdmDataBase;  // one disk group
class CItem;
}  // namespace fdisk

// Opens the model over `count` devices (null where a device is not a
// candidate) with their layouts and descriptions. *out stays null when no
// group was found.
api::Result InitLdmEx(api::IDeviceRWBlock** devices, api::DRIVE_LAYOUT_INFORMATION_EX** layouts,
                      const api::DISK_INFORMATION* infos, uint32_t count,
                      api::IBaseMemoryManager* mm, api::IBaseLog* log, fdisk::CDynGroups** out);
void CloseLdm(fdisk::CDynGroups* groups);

// *group is null at the end of the list.
api::Result GetFirstLdmGroup(api::IBaseLog* log, fdisk::CDynGroups* groups,
                             fdisk::CLdmDataBase** group);
api::Result GetNextLdmGroup(api::IBaseLog* log, fdisk::CDynGroups* groups,
                            fdisk::CLdmDataBase** group);

// Adds the LDM metadata ranges of one disk; 0 when no group holds it.
api::Result GetLdmFdiskExtents(api::IBaseLog* log, fdisk::CDynGroups* groups, uint32_t diskIndex,
                               fdisk::FDISK_EXTENTS* extents, uint32_t capacity);

namespace fdisk {

// Makes the group's item (initialised and with its own tree built) as the
// last child of `parent`.
api::Result AddDynGroupItem(CItem* parent, CLdmDataBase* group);

}  // namespace fdisk
