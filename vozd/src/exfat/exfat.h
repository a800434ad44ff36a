// The exFAT driver's entry points.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"

namespace VOZD {

// A new unmounted volume object, null when memory runs out.
CFileSystem* CreateFsExFat(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);

// The metadata bitmap of an exFAT volume (boot region, FAT, bitmap, up-case
// table, directories), one bit per cluster-sized unit from sector 0; the
// bitmap comes from `mm`, null when the result is not 0.
Result ExFatGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                                api::IMessage* sink, uint8_t** bitmap, uint64_t* bits,
                                uint32_t* clusterShift, uint64_t* errors);

// Formatter (mkexfat.cpp).
// The smallest, largest and default cluster sizes a volume of that many
// sectors may have; false (all three 0) when none gives a usable layout.
bool GetExFatFormatParameters(uint64_t sectors, uint16_t sectorSize, const OptFormat* options,
                              api::IMessage* sink, t_FormatParams* params);
// The cluster count of a layout, 0 when this cluster size cannot be used.
uint32_t GetExFatClusters(uint64_t sectors, uint64_t partitionStart, uint32_t alignment,
                          uint32_t clusterShift, uint32_t fats, uint32_t sectorShift,
                          uint32_t* fatOffset, uint32_t* fatLength, uint32_t* heapOffset);
// Refuses, before any write, what FormatExFat would refuse (label, options,
// sizes).
Result CheckExFatFormatRequest(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               uint64_t bytes, uint16_t sectorSize, uint32_t clusterSize,
                               uint8_t labelKind, const void* label, uint32_t labelLength,
                               const OptFormat* options);
Result FormatExFat(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                   api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                   api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                   const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                   const OptFormat* options);
// Always kErrNotSupported; the size is not written.
Result GetExFatMinSize(uint16_t sectorSize, uint32_t clusterSize, uint64_t clusters, uint64_t files,
                       uint64_t directories, uint64_t* size);

// Checker (chkexfat.cpp): findings go to the sink, the summary to `info`;
// with options->fix the volume is repaired.
Result CheckExFat(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                  api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                  api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info);

}  // namespace VOZD
