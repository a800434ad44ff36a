// Collecting the disk ranges that hold partitioning metadata.
#pragma once

#include <cstdint>

#include "fdisk/fdisk_tree.h"

namespace fdisk {

// Appends a range: one that starts where the last stored range ends joins
// it; otherwise the count grows and the range is stored only while the
// count stays within the capacity (the count tells the caller how many
// there were).
void AddFdiskExtent(FDISK_EXTENTS* extents, uint32_t capacity, uint64_t offset, uint64_t length);

// The ranges of a disk's partition tables, by the layout given: EBRs and
// the area in front of the first partition for MBR, that area for an Apple
// map, the headers and entry arrays of both copies for GPT.
api::Result DlGetFdiskExtents(const api::DRIVE_LAYOUT_INFORMATION* classic,
                              const api::DRIVE_LAYOUT_INFORMATION_EX* layout, uint32_t shift,
                              api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              api::IBaseLog* log, FDISK_EXTENTS* extents, uint32_t capacity);

}  // namespace fdisk
