// The classic writer: the MBR and the EBRs of its extended chain.
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/mbr/mbr_ondisk.h"
#include "fdisk/scheme_io.h"

namespace fdisk {
namespace {

// Bounds the fixed arrays of the plan and of the writer: 128 tables of four slots take at most 512
// layout entries.
constexpr uint32_t kMaxTables = 128;

// Builds the geometry that PackChs gets for the start and end of a slot. The cylinder count is
// compared before it is narrowed, so a disk with 121601 cylinders yields 1024 and not a truncated
// number.
ChsGeometry GeometryOf(const api::DISK_INFORMATION& disk) {
    ChsGeometry g{};
    g.cylinderLimit =
        disk.cylinders == 0 || disk.cylinders > 1024 ? 1024 : uint32_t(disk.cylinders);
    g.heads = disk.tracksPerCylinder;
    g.sectors = disk.sectorsPerTrack;
    // A description without geometry gets the usual translated one.
    if (g.heads == 0 || g.sectors == 0 || g.heads > 256 || g.sectors > 63) {
        // Heads and sectors are replaced as a pair: 16 heads with 0 sectors becomes 255 and 63,
        // never a mix of both sources.
        g.heads = 255;
        g.sectors = 63;
    }
    return g;
}

// Looks at all four slots, since the protective entry need not be the first one.
bool HasProtectiveSlot(const uint8_t* sector) {
    for (int k = 0; k < 4; ++k) {
        if (LoadMbrSlot(sector, k).type == kMbrTypeProtective) {
            return true;
        }
    }
    return false;
}

// The table offset of each group: the MBR, then the link of the group before.
struct TablePlan {
    // Entry 0 stays 0 even when the first table is stored in sector 1, because its entries still
    // count from the start of the disk.
    uint64_t offset[kMaxTables];  // where the group's table lies (its base)
    uint32_t groups;
};

}  // namespace

// Offers the whole layout to the device first and edits the sectors itself only when the device
// lacks that control. The edit runs in passes: plan and check, read and patch in memory, then
// write. A layout that cannot be stored is therefore refused before any sector has changed.
api::Result SetDriveLayoutInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              api::IBaseLog* log, const api::DISK_INFORMATION* info,
                              const api::DRIVE_LAYOUT_INFORMATION* layout) {
    if (device == nullptr || mm == nullptr || layout == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    // A broken link the reader found would be written as read: the chain
    // stays as it is until the entry is repaired or deleted.
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        if (layout->PartitionEntry[i].Erroneous != 0) {
            Trace(log, "Mbr: PartitionEntry[%u] is erroneous", i);
            return LogError(log, api::kErrInvalid);
        }
    }
    size_t returned = 0;
    api::Result rc =
        device->IoControl(kIoctlSetDriveLayout, layout,
                          api::DriveLayoutSize(layout->PartitionCount), nullptr, 0, &returned);
    // Any other code is final, a failure included: the sectors are not edited behind a device that
    // knows the control and refused the layout.
    if (rc != api::kErrNotSupported) {
        return rc;
    }
    if (layout->PartitionCount == 1) {
        const auto& e = layout->PartitionEntry[0];
        // A lone entry at offset 0 without hidden sectors is refused, unless it has type 4, no
        // boot flag and a nonzero partition number.
        if (e.StartingOffset == 0 && e.HiddenSectors == 0 &&
            !(e.PartitionType == 4 && e.BootIndicator == 0 && e.PartitionNumber != 0)) {
            // The superfloppy reading of a removable medium has no table to
            // write back.
            return LogError(log, api::kErrInvalid);
        }
    }

    api::DISK_INFORMATION disk{};
    if ((rc = DiskOf(device, log, info, &disk)) != api::kOk) {
        return rc;
    }
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    // Derived from the shift, so that the modulo checks and the shifts below agree on one power of
    // two: a shift of 9 gives 512.
    const uint64_t sectorSize = uint64_t{1} << shift;
    const ChsGeometry geometry = GeometryOf(disk);

    // Plan every table and check every slot before anything is written.
    TablePlan plan{};
    // Entries come in groups of four, one group per table, and the last may be partial: 5 entries
    // make (5 + 3) / 4 = 2 groups, the second with one entry. An empty layout makes no group and
    // ends in success with nothing written.
    plan.groups = (layout->PartitionCount + 3) / 4;
    if (plan.groups > kMaxTables) {
        Trace(log, "Mbr: too many partition tables (%u)", plan.groups);
        return LogError(log, api::kErrInvalid);
    }
    // Start of the first extended partition. Links in later tables count from here, while ordinary
    // entries count from their own table. With this base at sector 2048, a link in table 1 to
    // sector 206848 is stored as 204800.
    uint64_t extendedBase = 0;
    for (uint32_t g = 0; g < plan.groups; ++g) {
        // The last group needs no link, and an extended entry found there is not followed. In the
        // other groups the last extended entry decides.
        if (g + 1 < plan.groups) {
            int64_t link = -1;
            for (uint32_t k = 0; k < 4; ++k) {
                const auto& e = layout->PartitionEntry[g * 4 + k];
                if (IsExtendedType(e.PartitionType)) {
                    link = e.StartingOffset;
                }
            }
            // Covers both a missing extended entry, which leaves -1, and a link to offset 0, where
            // the MBR itself lies.
            if (link <= 0 || uint64_t(link) % sectorSize != 0) {
                // Without a link the next group has no table to go to.
                Trace(log, "Mbr: table %u has no extended partition to chain to", g);
                return LogError(log, api::kErrInvalid);
            }
            // Two groups with the same offset would be patched in separate buffers and written to
            // one sector, the later write erasing the earlier.
            for (uint32_t v = 0; v <= g; ++v) {
                if (plan.offset[v] == uint64_t(link)) {
                    Trace(log, "Mbr: table %u links back to an earlier table", g);
                    return LogError(log, api::kErrInvalid);
                }
            }
            plan.offset[g + 1] = uint64_t(link);
            if (g == 0) {
                extendedBase = uint64_t(link);
            }
        }
        for (uint32_t k = 0; k < 4 && g * 4 + k < layout->PartitionCount; ++k) {
            const auto& e = layout->PartitionEntry[g * 4 + k];
            // Entries not marked for rewriting keep the bytes already in their sector, and type 0
            // clears its slot, so neither has a range to check.
            if (!e.RewritePartition || e.PartitionType == 0) {
                continue;
            }
            const uint64_t base =
                g > 0 && IsExtendedType(e.PartitionType) ? extendedBase : plan.offset[g];
            // The signs are tested before the casts and the base before the subtraction, as either
            // could otherwise wrap to a huge number. The limit applies to the distance from the
            // base: with 512-byte sectors, a start 2 TiB past it gives 0x100000000 and is refused.
            const bool fits = e.StartingOffset >= 0 && e.PartitionLength >= 0 &&
                              uint64_t(e.StartingOffset) >= base &&
                              uint64_t(e.StartingOffset) % sectorSize == 0 &&
                              uint64_t(e.PartitionLength) % sectorSize == 0 &&
                              ((uint64_t(e.StartingOffset) - base) >> shift) <= 0xFFFFFFFFu &&
                              (uint64_t(e.PartitionLength) >> shift) <= 0xFFFFFFFFu;
            if (!fits) {
                // A slot holds 32-bit sector numbers: never store a
                // truncated start or size.
                Trace(log, "Mbr: partition entry %u [0x%llx, 0x%llx) cannot be stored in its table",
                      g * 4 + k, (long long)e.StartingOffset, (long long)e.PartitionLength);
                return LogError(log, api::kErrInvalid);
            }
        }
    }

    MemBuf sectors(mm, plan.groups * sectorSize);
    if (plan.groups != 0 && !sectors) {
        return LogError(log, api::kErrNoMemory);
    }
    bool changed[kMaxTables] = {};
    uint64_t location[kMaxTables] = {};

    // The first table lives in sector 1 behind a disk-manager overlay.
    MemBuf probe(mm, sectorSize);
    if (!probe) {
        return LogError(log, api::kErrNoMemory);
    }
    // A failed probe is not reported here: the location stays 0 and the loop below reads that
    // sector again.
    if (device->ReadBytes(0, probe.get(), sectorSize, 0) == api::kOk &&
        LoadMbrSlot(probe.get(), 0).type == kMbrTypeOverlay) {
        location[0] = sectorSize;
    }

    for (uint32_t g = 0; g < plan.groups; ++g) {
        uint8_t* sector = sectors.get() + g * sectorSize;
        if (g > 0) {
            location[g] = plan.offset[g];
        }
        // The present sector is the starting point, so slots that are not rewritten and the bytes
        // around the table survive the update.
        rc = device->ReadBytes(location[g], sector, sectorSize, 0);
        if (rc != api::kOk) {
            Trace(log, "Read bytes offset 0x%llx error 0x%x", (unsigned long long)location[g], rc);
            return LogError(log, rc);
        }
        SetMbrMark(sector);
        // Only the first table carries the disk signature, and a differing one is reason enough to
        // write that sector.
        if (g == 0 && LoadLe32(sector + kMbrSignatureOffset) != layout->Signature) {
            StoreLe32(sector + kMbrSignatureOffset, layout->Signature);
            changed[g] = true;
        }
        for (uint32_t k = 0; k < 4 && g * 4 + k < layout->PartitionCount; ++k) {
            const auto& e = layout->PartitionEntry[g * 4 + k];
            if (!e.RewritePartition) {
                continue;
            }
            // Set even if the new slot equals the old one. Tables left unmarked are not written at
            // all.
            changed[g] = true;
            MbrSlot slot{};
            if (e.PartitionType != 0) {
                const uint64_t base =
                    g > 0 && IsExtendedType(e.PartitionType) ? extendedBase : plan.offset[g];
                // CHS values are packed from the absolute sector, unlike startLba, which is
                // relative to the base.
                const uint64_t first = uint64_t(e.StartingOffset) >> shift;
                const uint64_t count = uint64_t(e.PartitionLength) >> shift;
                slot.status = e.BootIndicator ? 0x80 : 0;
                slot.type = e.PartitionType;
                slot.startLba = uint32_t((uint64_t(e.StartingOffset) - base) >> shift);
                slot.sectorCount = uint32_t(count);
                // The end is inclusive: 2048 sectors from 2048 end at 4095. An empty partition
                // ends where it starts, since subtracting one would put its end before its start.
                const uint64_t last = count != 0 ? first + count - 1 : first;
                // Capped before narrowing, else sector 0x100000800 would be packed as 0x800.
                PackChs(uint32_t(first > 0xFFFFFFFFu ? 0xFFFFFFFFu : first), geometry,
                        slot.startChs);
                PackChs(uint32_t(last > 0xFFFFFFFFu ? 0xFFFFFFFFu : last), geometry, slot.endChs);
            }
            StoreMbrSlot(sector, int(k), slot);
        }
    }

    // Deepest table first: a link is only written once its target is.
    for (uint32_t g = plan.groups; g-- > 0;) {
        if (!changed[g]) {
            continue;
        }
        // Looks at the patched buffer, not at the disk, so a new table that keeps a protective
        // entry leaves the GPT alone. A table behind an overlay skips this too, as sector 0 is not
        // rewritten then.
        if (g == 0 && location[0] == 0 && !HasProtectiveSlot(sectors.get())) {
            // A GPT that waits for the MBR now in sector 0 would be taken
            // once that MBR changes: it goes first.
            rc = DropHeldGpt(device, mm, log, disk);
            if (rc != api::kOk) {
                return LogError(log, rc);
            }
        }
        // A failure stops here with the deeper tables already written, while the tables nearer the
        // MBR still hold their old content.
        rc = device->WriteBytes(location[g], sectors.get() + g * sectorSize, sectorSize, 0);
        if (rc != api::kOk) {
            Trace(log, "Write offset 0x%llx error 0x%x", (unsigned long long)location[g], rc);
            return LogError(log, rc);
        }
        NotifyTableWritten(device, log, disk);
    }
    Trace(log, "Mbr: partition table is updated successfully");
    return api::kOk;
}

}  // namespace fdisk

// Entry point for callers without a disk description: it queries one and hands it on, so the
// layout is always judged against the device's current answer.
api::Result SetDriveLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                           api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION* layout) {
    if (device == nullptr || mm == nullptr || layout == nullptr) {
        return fdisk::LogError(log, api::kErrInvalid);
    }
    api::DISK_INFORMATION disk{};
    api::Result rc = fdisk::QueryDiskInfo(device, &disk);
    if (rc != api::kOk) {
        return fdisk::LogError(log, rc);
    }
    return fdisk::SetDriveLayoutInt(device, mm, log, &disk, layout);
}
