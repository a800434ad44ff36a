// The partitioning library's readers and writers of partition tables. All
// disk access goes through the block device; layout buffers come from and
// return to the caller's memory manager; traces go to the log at mask 8.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "fdisk/drive_layout.h"

// Classic layout of a disk (MBR and EBR chain), four entries per table. A
// buffer given in *layout may be replaced; *size follows it.
api::Result GetDriveLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION** layout,
                           uint64_t* size);
// Same, always parsed from the disk rather than taken from the device.
api::Result GetDriveInternalLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                   api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION** layout,
                                   uint64_t* size);
// Extended layout: GPT behind a protective or hybrid MBR, Apple map, or MBR.
api::Result GetDriveLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                             uint64_t* size);
// Same from the disk, repairing a damaged GPT copy from the other one; the
// layout pointer may be null to repair only.
api::Result GetDriveInternalLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                     api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                                     uint64_t* size);

api::Result SetDriveLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION* layout);
// Writes a GPT (both copies, keeping a hybrid MBR in step or replacing it by
// a protective one), an Apple map or an MBR.
api::Result SetDriveLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX* layout);

// The CRC-32 of GPT headers and entry arrays (reflected 0xEDB88320).
uint32_t CalculateCrc32(const void* data, size_t length);

// Puts the library's boot program into sector 0, keeping its partition
// slots. Without force a sector that already ends in 0x55 0xAA is left alone.
api::Result CreateMbrBootCode(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm, bool force);

// Zeroes the first three sectors (at least 512 bytes each) of a partition
// at `offset`, so that a new partition shows no stale boot sector. An
// offset off the sector grid is refused (0x80040407) and nothing written.
api::Result ClearBoot(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm, uint64_t offset);

namespace fdisk {

// The 440-byte real-mode boot program (see gpt/mbr_boot.S).
extern const uint8_t s_MbrBootCode[440];

// --- readers ---

api::Result GetDriveLayoutInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              api::IBaseLog* log, const api::DISK_INFORMATION* info, bool internal,
                              api::DRIVE_LAYOUT_INFORMATION** layout, uint64_t* size);

// With internal set and no layout pointer it only reads and repairs.
api::Result GetDriveLayoutExInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                bool internal, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                                uint64_t* size);

// Checks the GPT copy whose header lies at `lba`: header (one sector,
// `header` must hold that many bytes) and entry array. On success *entries
// is the array, rounded up to whole sectors, owned by the caller (mm).
api::Result CheckGptTable(uint64_t lba, uint8_t* header, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, api::IDeviceRWBlock* device, uint32_t shift,
                          uint8_t** entries);

// Writes the other copy of a valid GPT (header and entries as CheckGptTable
// returned them). Refused when that copy would not sit at its standard place
// or would overlap a partition.
api::Result RestoreGptTable(const uint8_t* header, const uint8_t* entries,
                            api::IBaseMemoryManager* mm, api::IBaseLog* log,
                            api::IDeviceRWBlock* device, uint32_t shift);

// The LDM data and metadata partitions of a dynamic GPT disk, as copies
// owned by the caller (mm), or null for a layout that is not GPT.
api::Result LookupLdmPartitions(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                api::PARTITION_INFORMATION_EX** data,
                                api::PARTITION_INFORMATION_EX** metadata);

// --- writers ---

api::Result SetDriveLayoutInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              api::IBaseLog* log, const api::DISK_INFORMATION* info,
                              const api::DRIVE_LAYOUT_INFORMATION* layout);

// Partitions of a GPT layout that carry no unique GUID get a new one here,
// written back into the layout.
api::Result SetDriveLayoutExInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                api::DRIVE_LAYOUT_INFORMATION_EX* layout);

api::Result WritePartitionTableEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                  api::DRIVE_LAYOUT_INFORMATION_EX* layout);

// Fresh schemes: only partition tables are written, never file systems.
api::Result FormatBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                               api::IBaseLog* log, const api::DISK_INFORMATION* info);
api::Result FormatMbrBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info);
api::Result FormatGptBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info);
api::Result FormatAptBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info);
api::Result FormatLdmDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, const api::DISK_INFORMATION* info);

// A new MBR disk signature, never 0.
uint32_t GetNewSignature(api::IDeviceRWBlock* device);

}  // namespace fdisk
