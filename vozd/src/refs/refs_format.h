// What the formatters of both volume kinds do alike at their end: the boot
// sectors written last, and the summary of the new volume.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace VOZD::refs_format {

// Makes everything the boot sector names durable, then writes the
// alternative copy (the device's last 512 bytes) and the primary one, each
// flushed: a format cut at any write leaves no primary boot sector naming
// an unfinished volume. The first failure is answered.
api::Result WriteBootSectors(api::IDeviceRWBlock* device, uint64_t deviceBytes,
                             const uint8_t* sector, uint32_t sectorBytes);

// "REFS(<version>) format complete.", the GUID, the sector and cluster
// sizes and the total and free space, to the sink when there is one.
void PutSummary(api::IMessage* sink, char version, const uint8_t guid[16], uint32_t bytesPerSector,
                uint32_t clusterSize, uint64_t totalBytes, uint64_t freeBytes);

}  // namespace VOZD::refs_format
