// Per-scheme reading and writing behind the extended reader and writer.
#pragma once

#include <cstdint>

#include "fdisk/drive_layout.h"
#include "fdisk/fdisk_private.h"

namespace fdisk {

// An Apple map in the first 32 KiB: *out gets a new layout from mm, or stays
// null when the disk carries no valid map. Only memory exhaustion fails.
api::Result ProbeAptLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** out);

// Writes an Apple-map layout (32 KiB at offset 0).
api::Result WriteAptTable(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                          const api::DRIVE_LAYOUT_INFORMATION_EX* layout);

// Writes both GPT copies; with keepMbr the caller takes care of sector 0,
// else a protective MBR is put there unless the present one still fits.
api::Result WriteGptTables(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                           api::DRIVE_LAYOUT_INFORMATION_EX* layout, bool keepMbr);

// The GPT of the disk (gpt/gpt_reader.cpp): both copies checked, the device's
// own layout not asked. With repair a damaged copy is rebuilt from the good
// one and a backup left behind by a grown disk moves to its end. *out stays
// null when neither copy is valid.
api::Result ReadGptLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, const api::DISK_INFORMATION& disk, bool repair,
                          api::DRIVE_LAYOUT_INFORMATION_EX** out);

// The GPT a conversion from MBR wrote before it replaced sector 0
// (gpt/gpt_held.cpp). Sector0Crc: the CRC-32 of the present sector 0.
// HoldGptForSector0 marks a header sector as waiting for the sector 0 of
// that CRC. GptHeldBySector0: whether a header at LBA 1 or on the last
// sector waits for the present sector 0, or yields to it (heldAt, when
// given, says which); such a disk is read by its MBR. DropHeldGpt clears those headers,
// flushed, before a caller writes another MBR over that sector 0.
api::Result Sector0Crc(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                       const api::DISK_INFORMATION& disk, uint32_t* crc);
void HoldGptForSector0(uint8_t* header, uint32_t sector0Crc);
bool GptHeldBySector0(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                      const api::DISK_INFORMATION& disk, bool heldAt[2] = nullptr);
api::Result DropHeldGpt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                        api::IBaseLog* log, const api::DISK_INFORMATION& disk);
// Tags both valid GPT headers as yielding to the MBR a conversion to MBR
// writes next (kGptYieldTag), flushed; GptHeldBySector0 answers true for
// them once sector 0 is an MBR that is not protective.
api::Result MarkGptYielding(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                            api::IBaseLog* log, const api::DISK_INFORMATION& disk);

// Gives every used GPT entry without a unique GUID, and a disk without a
// disk GUID, a new one.
void AssignMissingGuids(api::IDeviceRWBlock* device, api::IBaseLog* log,
                        api::DRIVE_LAYOUT_INFORMATION_EX* layout);

}  // namespace fdisk
