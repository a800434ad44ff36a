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

// Gives every used GPT entry without a unique GUID, and a disk without a
// disk GUID, a new one.
void AssignMissingGuids(api::IDeviceRWBlock* device, api::IBaseLog* log,
                        api::DRIVE_LAYOUT_INFORMATION_EX* layout);

}  // namespace fdisk
