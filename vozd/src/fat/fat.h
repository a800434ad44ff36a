// The FAT12, FAT16 and FAT32 driver's entry points.
#pragma once

#include "core/api/message.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

// A new unmounted volume object, null when memory runs out.
CFileSystem* CreateFsFat12(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);
CFileSystem* CreateFsFat16(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);
CFileSystem* CreateFsFat32(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);

// The metadata bitmap of a FAT12, FAT16 or FAT32 volume (boot area, FATs,
// fixed root, directories), one bit per cluster-sized block from sector 0;
// the bitmap comes from `mm`. The `type`, `sink` and `flags` are not used.
Result FatGetVolumeMetaBitmap(uint64_t type, api::IBaseMemoryManager* mm,
                              api::IDeviceRWBlock* device, api::IMessage* sink, uint32_t flags,
                              uint8_t** bitmap, uint64_t* bits, uint32_t* clusterPower,
                              uint64_t* count);

}  // namespace VOZD
