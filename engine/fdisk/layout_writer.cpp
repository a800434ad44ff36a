// The extended writer: GPT (keeping a hybrid MBR in step), Apple map, MBR.
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_ondisk.h"
#include "fdisk/gpt/hybrid_mbr.h"
#include "fdisk/gpt/table_snapshot.h"
#include "fdisk/scheme_io.h"

namespace fdisk {
namespace {

// Rewrites a GPT disk that carries a hybrid MBR: the GPT first, then the
// MBR slots moved along with the partitions they mirror, or a protective
// MBR when no hybrid can be kept. When either write fails both tables are
// put back, so that they never disagree.
api::Result WriteHybrid(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                        api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                        api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                        api::DRIVE_LAYOUT_INFORMATION* classic,
                        const api::DRIVE_LAYOUT_INFORMATION_EX* current) {
    // The slots are planned against the GPT the disk holds before it goes.
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    HybridSlots next{};
    const bool keepHybrid = layout->PartitionCount != 0 &&
                            MatchHybridSlots(classic, current, layout, shift, log, &next);

    // Both tables or neither: what the rewrite may touch is kept first.
    GptTableSnapshot before(mm);
    const uint64_t newArray = uint64_t{layout->Gpt.MaxPartitionCount} * kGptEntrySize;
    api::Result rc = before.Take(device, disk,
                                 newArray <= kGptMaxArrayBytes ? ArraySectors(newArray, shift) : 0);
    if (rc != api::kOk) {
        Trace(log, "The tables to be rewritten cannot be kept. Error 0x%x", rc);
        return LogError(log, rc);
    }
    rc = WriteGptTables(device, mm, log, disk, layout, true);
    if (rc == api::kOk) {
        if (keepHybrid) {
            rc = WriteHybridSlots(device, mm, log, disk, classic, next);
        } else {
            Trace(log, "Remove retained mbr. Create protective mbr...");
            rc = CreateGptProtectiveMbr(device, mm, log, &disk, classic);
        }
    }
    if (rc != api::kOk) {
        Trace(log,
              "Rewrite of the GPT and its hybrid MBR failed (0x%x): the old tables are put back",
              rc);
        const api::Result undo = before.Restore(device, log);
        if (undo != api::kOk) {
            Trace(log, "The old tables could not be put back. Error 0x%x", undo);
        }
        NotifyTableWritten(device, log, disk);
        return LogError(log, rc);
    }
    return api::kOk;
}

}  // namespace

api::Result SetDriveLayoutExInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr || device == nullptr || mm == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    api::DISK_INFORMATION disk{};
    api::Result rc = api::kOk;
    if ((rc = DiskOf(device, log, info, &disk)) != api::kOk) {
        return rc;
    }
    if (layout->PartitionStyle == api::PARTITION_STYLE_GPT) {
        if (layout->PartitionCount > 128 &&
            layout->PartitionCount > layout->Gpt.MaxPartitionCount) {
            Trace(log,
                  "WritePartitionTableEx: PartitionCount (0x%x) is greater than maximum possible "
                  "0x80",
                  layout->PartitionCount);
            return LogError(log, api::kErrInvalid);
        }
        // An entry the reader found erroneous cannot be written as it was
        // read: the table is left as it is.
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            if (layout->PartitionEntry[i].PartitionStyle == api::PARTITION_STYLE_GPT &&
                layout->PartitionEntry[i].Erroneous != 0) {
                Trace(log, "WritePartitionTableEx: PartitionEntry[%u] is erroneous", i);
                return LogError(log, api::kErrInvalid);
            }
        }
        AssignMissingGuids(device, log, layout);
    }
    if (layout->PartitionStyle == api::PARTITION_STYLE_MBR) {
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            if (layout->PartitionEntry[i].Erroneous != 0) {
                Trace(log, "SetDriveLayoutEx: PartitionEntry[%u] is erroneous", i);
                return LogError(log, api::kErrInvalid);
            }
        }
    }

    if (layout->PartitionStyle == api::PARTITION_STYLE_GPT && layout->PartitionCount != 1) {
        api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
        uint64_t classicSize = 0;
        rc = GetDriveLayoutInt(device, mm, log, &disk, false, &classic, &classicSize);
        if (rc == api::kOk && classic->PartitionCount == 4) {
            // Whether the disk is hybrid is told by the GPT it holds now: the
            // new layout may have moved every mirrored partition.
            api::DRIVE_LAYOUT_INFORMATION_EX* current = nullptr;
            if (ReadGptLayout(device, mm, log, disk, false, &current) != api::kOk) {
                current = nullptr;
            }
            bool hybrid = IsGptRetained(classic, layout) ||
                          (current != nullptr && IsGptRetained(classic, current));
            if (hybrid) {
                rc = WriteHybrid(device, mm, log, disk, layout, classic, current);
                mm->Free(current);
                mm->Free(classic);
                return rc;
            }
            mm->Free(current);
        }
        mm->Free(classic);
    }

    size_t returned = 0;
    rc = device->IoControl(api::RWIOCTL_SET_DRIVE_LAYOUT_EX, layout,
                           api::DriveLayoutExSize(layout->PartitionCount), nullptr, 0, &returned);
    if (rc == api::kErrNotSupported || layout->PartitionStyle == api::PARTITION_STYLE_APT) {
        return WritePartitionTableEx(device, mm, log, &disk, layout);
    }
    if (rc == api::kOk && layout->PartitionStyle == api::PARTITION_STYLE_GPT &&
        layout->PartitionCount >= 2 && PartitionNumbersSkip(layout)) {
        // The device lays entries out in order; the numbers say otherwise.
        return WritePartitionTableEx(device, mm, log, &disk, layout);
    }
    return rc;
}

api::Result WritePartitionTableEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                  api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr || device == nullptr || mm == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    api::DISK_INFORMATION disk{};
    api::Result rc = api::kOk;
    if ((rc = DiskOf(device, log, info, &disk)) != api::kOk) {
        return rc;
    }
    switch (layout->PartitionStyle) {
        case api::PARTITION_STYLE_MBR: {
            api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
            rc = TranslateDriveLayout(layout, mm, log, &classic);
            if (rc != api::kOk) {
                return LogError(log, rc);
            }
            rc = SetDriveLayoutInt(device, mm, log, &disk, classic);
            mm->Free(classic);
            return rc != api::kOk ? LogError(log, rc) : api::kOk;
        }
        case api::PARTITION_STYLE_GPT:
            return WriteGptTables(device, mm, log, disk, layout, false);
        case api::PARTITION_STYLE_APT:
            return WriteAptTable(device, mm, log, disk, layout);
        default:
            Trace(log, "Unknown partition style %u", layout->PartitionStyle);
            return LogError(log, api::kErrInvalid);
    }
}

}  // namespace fdisk

api::Result SetDriveLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (device == nullptr || mm == nullptr || layout == nullptr) {
        return fdisk::LogError(log, api::kErrInvalid);
    }
    api::DISK_INFORMATION disk{};
    api::Result rc = fdisk::QueryDiskInfo(device, &disk);
    if (rc != api::kOk) {
        return fdisk::LogError(log, rc);
    }
    return fdisk::SetDriveLayoutExInt(device, mm, log, &disk, layout);
}
