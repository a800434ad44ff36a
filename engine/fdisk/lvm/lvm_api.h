// What the item tree asks of the LVM2 model: whether a device carries a
// physical-volume label, the model of the volume groups found, their
// metadata ranges, and the group items.
#pragma once

#include <cstdint>

#include "fdisk/fdisk_tree.h"

namespace fdisk {

class CLvmVgs;  // every volume group found
class CItem;

// Whether any place of the device (the whole disk or one of its
// partitions) carries an LVM2 label.
bool IsLvm(const api::DRIVE_LAYOUT_INFORMATION_EX* layout, api::IDeviceRWBlock* device,
           api::IBaseMemoryManager* mm);

// Destroys the model and returns its memory.
void DeleteLvmVgs(CLvmVgs* vgs);

// The metadata ranges of the physical volumes on one disk.
api::Result GetLvmFdiskExtents(CLvmVgs* vgs, uint32_t diskIndex, FDISK_EXTENTS* extents,
                               uint32_t capacity);

// One group item per volume group, in the model's order, as the last
// children of `parent`.
api::Result AddLvmGroupItems(CItem* parent, CLvmVgs* vgs);

}  // namespace fdisk

// Builds the model over the devices that carry labels (null elsewhere).
// *out stays null when no volume group was found.
api::Result InitLvm(api::IDeviceRWBlock** devices, api::DRIVE_LAYOUT_INFORMATION_EX** layouts,
                    const api::DISK_INFORMATION* infos, uint32_t count, api::IBaseMemoryManager* mm,
                    api::IBaseLog* log, fdisk::CLvmVgs** out);
