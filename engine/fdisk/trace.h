// Trace dumps of disk descriptions and layouts for the partitioning log.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "fdisk/drive_layout.h"

namespace fdisk {

void TraceDiskInfo(api::IBaseLog* log, const api::DISK_INFORMATION* info, int diskIndex);
void TraceLayout(const api::DRIVE_LAYOUT_INFORMATION* layout, api::IBaseLog* log, int diskNumber,
                 uint32_t sectorSize);
void TraceLayoutEx(const api::DRIVE_LAYOUT_INFORMATION_EX* layout, api::IBaseLog* log,
                   int diskNumber, uint32_t sectorSize);
// The column heads and one line per entry of a classic layout, as in
// TraceLayout without its title.
void TraceMbrEntries(const api::DRIVE_LAYOUT_INFORMATION* layout, api::IBaseLog* log,
                     uint32_t sectorSize);

}  // namespace fdisk
