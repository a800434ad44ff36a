// The MBR in front of a GPT: protective, or hybrid ("retained") so that a
// BIOS-booted system sees some GPT partitions.
//
// The one hybrid form written: slot 0 is the 0xEE protective slot from LBA 1
// up to the sector before the first mirrored partition, so that it covers
// the EFI system partition; the other slots mirror GPT partitions with
// their real MBR types (a slot that keeps mirroring the same partition
// keeps its type and boot flag). A partition that an MBR slot cannot hold
// (beyond 2^32 sectors) is not mirrored.
#pragma once

#include <cstdint>

#include "fdisk/drive_layout.h"

namespace fdisk {

// The unique GUIDs of the GPT partitions that MBR slots 0 to 3 mirror; all
// zero for a slot that mirrors nothing. Slot 0 names the system partition.
struct RETAIN_DISK {
    core::GUID PartitionId[4];
};
static_assert(sizeof(RETAIN_DISK) == 64);

// The hybrid-MBR test: slot 0 stands for a system partition (EFI or
// Microsoft reserved) and some slot ends where a GPT partition ends.
bool IsGptRetained(const api::DRIVE_LAYOUT_INFORMATION* mbr,
                   const api::DRIVE_LAYOUT_INFORMATION_EX* layout);

// Slot 0 names an EFI or Microsoft reserved partition of the layout, every
// other non-zero GUID names a partition of it, at least one does, and no
// partition is named twice.
bool CanGptBeRetained(api::IBaseMemoryManager* mm, const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                      const RETAIN_DISK* retain);

api::Result RetainGptDisk(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, const api::DISK_INFORMATION* info,
                          const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                          const RETAIN_DISK* retain);

// Replaces a hybrid MBR by a protective one.
api::Result UnretainGptDisk(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                            api::IBaseLog* log, const api::DISK_INFORMATION* info,
                            const api::DRIVE_LAYOUT_INFORMATION_EX* layout);

// Makes `layout` (room for four entries) the protective MBR and writes it;
// its signature is kept.
api::Result CreateGptProtectiveMbr(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                   api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                   api::DRIVE_LAYOUT_INFORMATION* layout);

// The MBR type a mirror slot gets for a GPT partition type.
uint8_t MbrTypeForGptType(const core::GUID& type);

// Slot types and boot flags to keep, as the MBR had them before the GPT
// changed; type 0 leaves the choice to RetainGptDiskKeeping.
struct HybridSlotKeep {
    uint8_t type[4];
    uint8_t boot[4];
};

// What the slots of the hybrid MBR `classic` mirror once `layout` replaces
// `current`, the GPT the disk holds now (may be null): a slot follows its
// partition by unique GUID through a move or a resize, else by where it
// ends. `keep` gets the slots' types and boot flags.
void MatchHybridSlots(const api::DRIVE_LAYOUT_INFORMATION* classic,
                      const api::DRIVE_LAYOUT_INFORMATION_EX* current,
                      const api::DRIVE_LAYOUT_INFORMATION_EX* layout, RETAIN_DISK* retain,
                      HybridSlotKeep* keep);

// RetainGptDisk with the slot types of an MBR that was already rewritten
// away or is about to be; `keep` may be null.
api::Result RetainGptDiskKeeping(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                 api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                                 const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                 const RETAIN_DISK& retain, const HybridSlotKeep* keep);

// Drops from `retain` the partitions an MBR slot cannot hold, then tells
// whether a hybrid MBR can be written for what is left: CanGptBeRetained,
// and the system partition of slot 0 lies before every mirrored one.
bool PrepareRetain(const api::DRIVE_LAYOUT_INFORMATION_EX* layout, uint32_t shift,
                   api::IBaseLog* log, RETAIN_DISK* retain);

}  // namespace fdisk
