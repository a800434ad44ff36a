// The MBR in front of a GPT: protective, or hybrid ("retained") so that a
// BIOS-booted system sees some GPT partitions.
//
// A hybrid is one 0xEE slot from LBA 1 up to the sector before the first
// mirrored partition, in any of the four places (sgdisk -h 2:3 puts it
// first, -h 2:3:EE last), and up to three slots mirroring GPT partitions
// with MBR types. Upkeep keeps what the disk has: slot order, types and
// boot flags, the mirrors moved to their partitions' extents. A new hybrid
// (RetainGptDisk) puts the 0xEE slot first over the system partition and
// gives the mirrors their real MBR types. A partition that an MBR slot
// cannot hold (beyond 2^32 sectors) is not mirrored.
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

// The hybrid-MBR test: one 0xEE slot, wherever it sits, and at least one
// other slot that mirrors a partition of `layout` (MirroredBy).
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

// The GPT partition a slot other than the 0xEE one mirrors in `layout`:
// the one of its extent, else the only one it overlaps, else of those it
// overlaps the only one sharing its start or its end (what a tool that
// resizes the GPT alone leaves); null when none or when that is ambiguous.
const api::PARTITION_INFORMATION_EX* MirroredBy(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                                const api::PARTITION_INFORMATION& slot);

// The four slots a hybrid MBR carries over to a new GPT.
struct HybridSlots {
    api::PARTITION_INFORMATION slot[4];
};

// What the hybrid MBR `classic` becomes once `layout` replaces `current`,
// the GPT the disk holds now (may be null). Every slot keeps its place, type
// and boot flag; a mirror follows its partition by unique GUID to the
// partition's extent in `layout`, also when it was out of step with
// `current`. A slot that mirrors nothing, the same partition as an earlier
// slot, a partition gone or one beyond an MBR slot's reach is dropped alone.
// The 0xEE slot covers LBA 1 up to the first mirror. False when no mirror
// is left (the MBR then becomes protective). What changes goes to `log`.
bool MatchHybridSlots(const api::DRIVE_LAYOUT_INFORMATION* classic,
                      const api::DRIVE_LAYOUT_INFORMATION_EX* current,
                      const api::DRIVE_LAYOUT_INFORMATION_EX* layout, uint32_t shift,
                      api::IBaseLog* log, HybridSlots* next);

// Writes the slots of `next` that differ from `classic`, the MBR on disk;
// the others keep their bytes, and nothing is written when none differs.
api::Result WriteHybridSlots(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                             api::DRIVE_LAYOUT_INFORMATION* classic, const HybridSlots& next);

// Drops from `retain` the partitions an MBR slot cannot hold, then tells
// whether a hybrid MBR can be written for what is left: CanGptBeRetained,
// and the system partition of slot 0 lies before every mirrored one.
bool PrepareRetain(const api::DRIVE_LAYOUT_INFORMATION_EX* layout, uint32_t shift,
                   api::IBaseLog* log, RETAIN_DISK* retain);

}  // namespace fdisk
