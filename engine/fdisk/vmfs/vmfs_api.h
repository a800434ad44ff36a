// What the item tree asks of the VMFS model: whether a device holds a VMFS
// extent, the model of the datastores found, their metadata ranges, and
// the volume items.
#pragma once

#include <cstdint>

#include "fdisk/fdisk_tree.h"

namespace fdisk {

class CVmfsVols;  // every datastore found
class CItem;

// Whether a partition of the device begins a VMFS extent.
bool IsVmfs(api::IBaseLog* log, const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
            api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm);

// Destroys the model and returns its memory.
void DeleteVmfsVols(CVmfsVols* vols);

// The VMFS header ranges of the extents on one disk.
api::Result GetVmfsFdiskExtents(CVmfsVols* vols, uint32_t diskIndex, FDISK_EXTENTS* extents,
                                uint32_t capacity);

// One volume item per datastore as the last children of `parent`.
api::Result AddVmfsVolumeItems(CItem* parent, CVmfsVols* vols);

}  // namespace fdisk

// Builds the model over the devices that hold extents (null elsewhere).
// *out stays null when no extent was found.
api::Result InitVmfs(api::IDeviceRWBlock** devices, api::DRIVE_LAYOUT_INFORMATION_EX** layouts,
                     const api::DISK_INFORMATION* infos, uint32_t count,
                     api::IBaseMemoryManager* mm, api::IBaseLog* log, fdisk::CVmfsVols** out);
