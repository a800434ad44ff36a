// The FAT12, FAT16 and FAT32 driver's entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"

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

// The FAT maintenance entries (formatter, extender, shrinker). Until those
// pieces exist they answer "none" here: no parameters, no cluster count,
// a zero boot-code sector.
bool GetFatFormatParameters(uint64_t type, uint64_t sectors, uint32_t sectorSize,
                            api::IMessage* sink, t_FormatParams* params, uint32_t* reserved);
uint32_t GetFat16Clusters(uint64_t sectors, uint32_t sectorsPerCluster, uint32_t fats,
                          uint32_t rootSectors, uint32_t sectorSize, bool align,
                          uint32_t* rootSectorsOut, uint32_t* fatSize);
uint32_t GetFat32Clusters(uint64_t sectors, uint32_t sectorsPerCluster, uint32_t fats,
                          uint32_t reserved, uint32_t sectorSize, bool align, uint32_t* reservedOut,
                          uint32_t* fatSize);
void GetFat32BootCode2(uint8_t* sector, uint32_t selector);

}  // namespace VOZD
