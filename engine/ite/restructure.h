// A volume's file system converted, two adjacent volumes merged and a volume
// split in two, in place, and the sizes such operations need.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace VOZD {
struct OptFormat;
}

namespace ite {

api::Result ITE_ConvertFs(api::IInterface* services, api::IDeviceRWBlock* volume,
                          unsigned long newType, uint32_t clusterSize, uint8_t labelKind,
                          const void* label, const VOZD::OptFormat* options, unsigned long flags,
                          api::IDeviceRWBlock* tmp, uint8_t excludeKind, const void* excludes);

api::Result ITE_MergeFs(api::IInterface* services, api::IDeviceRWBlock* target,
                        api::IDeviceRWBlock* source, uint64_t offset, uint64_t size,
                        unsigned long flags, api::IDeviceRWBlock* tmp, uint8_t kind,
                        const void* folder, const void* excludes);

api::Result ITE_SplitFs(api::IInterface* services, api::IDeviceRWBlock* volume, uint64_t size1,
                        uint64_t offset2, uint64_t size2, unsigned long flags,
                        api::IDeviceRWBlock* tmp, uint8_t kind, const void* paths,
                        const void* excludes);

api::Result ITE_EstimateSplitSize(api::IInterface* services, api::IDeviceRWBlock* volume,
                                  api::IDeviceRWBlock* tmp, uint8_t kind, const void* paths,
                                  const void* excludes, uint64_t* size1, uint64_t* size2);

api::Result ITE_EstimateMinSize(api::IInterface* services, api::IDeviceRWBlock* volume,
                                uint64_t newType, uint32_t sectorSize, uint32_t clusterSize,
                                uint8_t kind, const void* excludes, api::IDeviceRWBlock* tmp,
                                uint64_t* sectors);

// The format options of a split's second volume of `type`; an HFS+ one is
// case-sensitive when the first volume is.
VOZD::OptFormat SplitFormatOptions(uint64_t type, bool caseSensitive);

}  // namespace ite
