// The FAT12, FAT16 and FAT32 driver's entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"

namespace VOZD {

// Counters a FAT volume keeps from its creation (control code 19); the
// defragmenter copies the same record.
struct VOZD_FILESYSTEM_STATISTICS {
    uint64_t fileReadBytes;
    uint64_t fileWriteBytes;
    uint64_t metaReadBytes;   // FAT fragments, partial clusters, sectors, fixed root
    uint64_t metaWriteBytes;  // the same, boot and FSInfo sectors
    uint64_t fileReads;
    uint64_t deviceReads;
    uint64_t fileWrites;
    uint64_t deviceWrites;
    uint64_t metaReads;
    uint64_t metaWrites;
    uint64_t creates;
    uint64_t createsSucceeded;
    uint64_t createsFailed;
    uint8_t reserved[208];
    uint16_t fsType;
    uint16_t version;
    uint8_t pad[4];
};
static_assert(sizeof(VOZD_FILESYSTEM_STATISTICS) == 320);
static_assert(offsetof(VOZD_FILESYSTEM_STATISTICS, fsType) == 312);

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
