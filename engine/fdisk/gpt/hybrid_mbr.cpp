// Hybrid MBR recognition, slot matching and upkeep (the slot rule is in
// hybrid_mbr.h).
#include "fdisk/gpt/hybrid_mbr.h"

#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

constexpr core::GUID kHfsPlusGuid = {
    0x48465300, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}};
constexpr core::GUID kApfsGuid = {
    0x7C3457EF, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}};
constexpr core::GUID kAppleBootGuid = {
    0x426F6F74, 0x0000, 0x11AA, {0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC}};
constexpr core::GUID kLinuxDataGuid = {
    0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
constexpr core::GUID kLinuxSwapGuid = {
    0x0657FD6D, 0xA4AB, 0x43C4, {0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F, 0x4F}};

bool IsSystemType(const core::GUID& type) {
    return GuidEqual(type, EfiMsftReservedGuid) || GuidEqual(type, EfiPartTypeSystemPartGuid);
}

int64_t EndOf(const api::PARTITION_INFORMATION& e) {
    return e.StartingOffset + e.PartitionLength;
}
int64_t EndOf(const api::PARTITION_INFORMATION_EX& e) {
    return e.StartingOffset + e.PartitionLength;
}

const api::PARTITION_INFORMATION_EX* FindById(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                              const core::GUID& id) {
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& e = layout->PartitionEntry[i];
        if (e.PartitionStyle == api::PARTITION_STYLE_GPT && IsUsedEntry(e) &&
            GuidEqual(e.Gpt.PartitionId, id)) {
            return &e;
        }
    }
    return nullptr;
}

// The partition an MBR slot stands for in a GPT layout: by exact extent,
// else by its end; for the protective slot 0 the first system partition.
const api::PARTITION_INFORMATION_EX* MirroredBy(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                                const api::PARTITION_INFORMATION& slot, int k) {
    const api::PARTITION_INFORMATION_EX* byEnd = nullptr;
    const api::PARTITION_INFORMATION_EX* system = nullptr;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& e = layout->PartitionEntry[i];
        if (e.PartitionStyle != api::PARTITION_STYLE_GPT || !IsUsedEntry(e)) {
            continue;
        }
        if (k != 0 && e.StartingOffset == slot.StartingOffset &&
            e.PartitionLength == slot.PartitionLength) {
            return &e;
        }
        if (EndOf(e) == EndOf(slot)) {
            byEnd = &e;
        }
        if (system == nullptr && IsSystemType(e.Gpt.PartitionType)) {
            system = &e;
        }
    }
    if (byEnd == nullptr && k == 0) {
        return system;
    }
    return byEnd;
}

api::Result ReadClassic(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                        api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                        api::DRIVE_LAYOUT_INFORMATION** classic) {
    uint64_t size = 0;
    *classic = nullptr;
    return GetDriveLayoutInt(device, mm, log, &disk, false, classic, &size);
}

bool SameSlot(const api::PARTITION_INFORMATION& a, const api::PARTITION_INFORMATION& b) {
    return a.PartitionType == b.PartitionType && a.BootIndicator == b.BootIndicator &&
           a.StartingOffset == b.StartingOffset && a.PartitionLength == b.PartitionLength;
}

// The disk an entry point works on: the caller's description, else the
// device's; an entry point missing an argument is refused.
api::Result EntryDisk(bool missing, api::IDeviceRWBlock* device, api::IBaseLog* log,
                      const api::DISK_INFORMATION* info, api::DISK_INFORMATION* disk) {
    if (missing) {
        return LogError(log, api::kErrInvalid);
    }
    return DiskOf(device, log, info, disk);
}

}  // namespace

bool IsGptRetained(const api::DRIVE_LAYOUT_INFORMATION* mbr,
                   const api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (mbr == nullptr || layout == nullptr || mbr->PartitionCount != 4 ||
        layout->PartitionCount == 1) {
        return false;
    }
    bool system = false;
    bool mirrors = false;
    for (uint32_t k = 0; k < 4; ++k) {
        const auto& slot = mbr->PartitionEntry[k];
        if (slot.PartitionType == 0) {
            continue;
        }
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            const auto& e = layout->PartitionEntry[i];
            if (!IsUsedEntry(e)) {
                continue;
            }
            if (k == 0 && e.PartitionStyle == api::PARTITION_STYLE_GPT &&
                IsSystemType(e.Gpt.PartitionType)) {
                system = true;
                break;
            }
            if (EndOf(e) == EndOf(slot)) {
                mirrors = true;
                break;
            }
        }
    }
    return system && mirrors;
}

void MatchHybridSlots(const api::DRIVE_LAYOUT_INFORMATION* classic,
                      const api::DRIVE_LAYOUT_INFORMATION_EX* current,
                      const api::DRIVE_LAYOUT_INFORMATION_EX* layout, RETAIN_DISK* retain,
                      HybridSlotKeep* keep) {
    for (int k = 0; k < 4; ++k) {
        const auto& slot = classic->PartitionEntry[k];
        if (slot.PartitionType == 0) {
            continue;
        }
        // A partition keeps its unique GUID when it moves or changes size:
        // follow the slot through the GPT the disk holds now.
        const api::PARTITION_INFORMATION_EX* now =
            current != nullptr ? MirroredBy(current, slot, k) : nullptr;
        if (now != nullptr && FindById(layout, now->Gpt.PartitionId) != nullptr) {
            retain->PartitionId[k] = now->Gpt.PartitionId;
        } else if (now == nullptr) {
            for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
                const auto& e = layout->PartitionEntry[i];
                if (e.PartitionStyle == api::PARTITION_STYLE_GPT && IsUsedEntry(e) &&
                    EndOf(e) == EndOf(slot)) {
                    retain->PartitionId[k] = e.Gpt.PartitionId;
                }
            }
        }
        keep->type[k] = slot.PartitionType;
        keep->boot[k] = slot.BootIndicator;
    }
}

uint8_t MbrTypeForGptType(const core::GUID& type) {
    if (GuidEqual(type, kHfsPlusGuid) || GuidEqual(type, kApfsGuid)) {
        return 0xAF;
    }
    if (GuidEqual(type, kAppleBootGuid)) {
        return 0xAB;
    }
    if (GuidEqual(type, EfiPartTypeSystemPartGuid)) {
        return 0xEF;
    }
    if (GuidEqual(type, kLinuxDataGuid)) {
        return 0x83;
    }
    if (GuidEqual(type, kLinuxSwapGuid)) {
        return 0x82;
    }
    if (GuidEqual(type, LvmPartType)) {
        return 0x8E;
    }
    return 0x07;  // basic data: NTFS, the Boot Camp case
}

bool CanGptBeRetained(api::IBaseMemoryManager*, const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                      const RETAIN_DISK* retain) {
    if (layout == nullptr || retain == nullptr || layout->PartitionCount == 0) {
        return false;
    }
    if (GuidIsZero(retain->PartitionId[0])) {
        return false;
    }
    const auto* system = FindById(layout, retain->PartitionId[0]);
    if (system == nullptr || !IsSystemType(system->Gpt.PartitionType)) {
        return false;
    }
    bool any = false;
    for (int k = 1; k < 4; ++k) {
        const core::GUID& id = retain->PartitionId[k];
        if (GuidIsZero(id)) {
            continue;
        }
        if (FindById(layout, id) == nullptr) {
            return false;
        }
        // Two slots over one partition would overlap.
        for (int j = 0; j < k; ++j) {
            if (GuidEqual(retain->PartitionId[j], id)) {
                return false;
            }
        }
        any = true;
    }
    return any;
}

bool PrepareRetain(const api::DRIVE_LAYOUT_INFORMATION_EX* layout, uint32_t shift,
                   api::IBaseLog* log, RETAIN_DISK* retain) {
    if (layout == nullptr || layout->PartitionStyle != api::PARTITION_STYLE_GPT) {
        return false;
    }
    for (int k = 1; k < 4; ++k) {
        const auto* e = FindById(layout, retain->PartitionId[k]);
        if (e == nullptr || e->StartingOffset < 0 || e->PartitionLength < 0) {
            continue;
        }
        const uint64_t first = uint64_t(e->StartingOffset) >> shift;
        const uint64_t count = uint64_t(e->PartitionLength) >> shift;
        if (first + count > (uint64_t{1} << 32)) {
            Trace(log, "Partition %u lies beyond the reach of an MBR slot: it is not mirrored",
                  e->PartitionNumber);
            retain->PartitionId[k] = core::GUID{};
        }
    }
    if (!CanGptBeRetained(nullptr, layout, retain)) {
        return false;
    }
    const auto* system = FindById(layout, retain->PartitionId[0]);
    for (int k = 1; k < 4; ++k) {
        const auto* e = FindById(layout, retain->PartitionId[k]);
        if (e != nullptr && e->StartingOffset < system->StartingOffset + system->PartitionLength) {
            // The protective slot could not cover the system partition.
            Trace(log, "Partition %u lies before the system partition: no hybrid MBR",
                  e->PartitionNumber);
            return false;
        }
    }
    return true;
}

api::Result RetainGptDiskKeeping(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                 api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                                 const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                 const RETAIN_DISK& given, const HybridSlotKeep* keep) {
    if (layout->PartitionStyle == api::PARTITION_STYLE_MBR) {
        return api::kOk;
    }
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    const int64_t sectorSize = int64_t{1} << shift;
    RETAIN_DISK retain = given;
    if (!PrepareRetain(layout, shift, log, &retain)) {
        Trace(log, "Unable to retain drive %d. Too many partitions or drive is partition style",
              int(disk.diskNumber));
        return LogError(log, api::kErrInvalid);
    }

    api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
    api::Result rc = ReadClassic(device, mm, log, disk, &classic);
    struct FreeClassic {
        api::IBaseMemoryManager* mm;
        api::DRIVE_LAYOUT_INFORMATION** p;
        ~FreeClassic() { mm->Free(*p); }
    } freeClassic{mm, &classic};
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    if (classic->PartitionCount != 4) {
        // An MBR with a chain (or none) gives way to four fresh slots.
        classic->PartitionCount = 4;
        for (int k = 0; k < 4; ++k) {
            std::memset(&classic->PartitionEntry[k], 0, sizeof classic->PartitionEntry[k]);
            classic->PartitionEntry[k].RewritePartition = 1;
        }
    }
    api::PARTITION_INFORMATION before[4];
    std::memcpy(before, classic->PartitionEntry, sizeof before);

    for (int k = 0; k < 4; ++k) {
        auto& slot = classic->PartitionEntry[k];
        if (slot.PartitionType == 0) {
            continue;
        }
        bool matches = false;
        for (uint32_t i = 0; i < layout->PartitionCount && !matches; ++i) {
            const auto& e = layout->PartitionEntry[i];
            matches = IsUsedEntry(e) && e.StartingOffset == slot.StartingOffset &&
                      e.PartitionLength == slot.PartitionLength;
        }
        if (!matches) {
            std::memset(&slot, 0, sizeof slot);
            slot.RewritePartition = 1;
        }
    }

    int64_t firstMirrored = INT64_MAX;
    for (int k = 1; k < 4; ++k) {
        const auto* e = FindById(layout, retain.PartitionId[k]);
        if (e != nullptr && e->StartingOffset < firstMirrored) {
            firstMirrored = e->StartingOffset;
        }
    }
    for (int k = 0; k < 4; ++k) {
        const auto* e = FindById(layout, retain.PartitionId[k]);
        if (e == nullptr) {
            continue;
        }
        auto& slot = classic->PartitionEntry[k];
        api::PARTITION_INFORMATION next{};
        next.PartitionNumber = e->PartitionNumber;
        next.RewritePartition = 1;
        if (k == 0) {
            next.StartingOffset = sectorSize;
            next.PartitionLength = firstMirrored - sectorSize;
            next.HiddenSectors = 1;
            next.PartitionType = kMbrTypeProtective;
        } else {
            next.StartingOffset = e->StartingOffset;
            next.PartitionLength = e->PartitionLength;
            const bool sameAsBefore = before[k].PartitionType != 0 &&
                                      before[k].StartingOffset == e->StartingOffset &&
                                      before[k].PartitionLength == e->PartitionLength;
            if (keep != nullptr && keep->type[k] != 0) {
                next.PartitionType = keep->type[k];
                next.BootIndicator = keep->boot[k];
            } else if (sameAsBefore) {
                next.PartitionType = before[k].PartitionType;
                next.BootIndicator = before[k].BootIndicator;
            } else {
                next.PartitionType = MbrTypeForGptType(e->Gpt.PartitionType);
            }
        }
        slot = next;
    }

    bool changed = false;
    for (int k = 0; k < 4; ++k) {
        changed = changed || !SameSlot(before[k], classic->PartitionEntry[k]);
    }
    if (changed) {
        TraceLayout(classic, log, int(disk.diskNumber), uint32_t(sectorSize));
        rc = SetDriveLayoutInt(device, mm, log, &disk, classic);
        if (rc != api::kOk) {
            Trace(log, "Unable to retain drive %d. SetDriveLayoutIn error 0x%x",
                  int(disk.diskNumber), rc);
            return LogError(log, rc);
        }
    }
    Trace(log, "Disk %d has been retained successfully", int(disk.diskNumber));
    return api::kOk;
}

api::Result RetainGptDisk(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, const api::DISK_INFORMATION* info,
                          const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                          const RETAIN_DISK* retain) {
    api::DISK_INFORMATION disk{};
    api::Result rc =
        EntryDisk(device == nullptr || mm == nullptr || layout == nullptr || retain == nullptr,
                  device, log, info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    return RetainGptDiskKeeping(device, mm, log, disk, layout, *retain, nullptr);
}

api::Result UnretainGptDisk(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                            api::IBaseLog* log, const api::DISK_INFORMATION* info,
                            const api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    api::DISK_INFORMATION disk{};
    api::Result rc = EntryDisk(device == nullptr || mm == nullptr || layout == nullptr, device, log,
                               info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
    rc = ReadClassic(device, mm, log, disk, &classic);
    if (rc != api::kOk) {
        mm->Free(classic);
        return LogError(log, rc);
    }
    if (layout->PartitionStyle == api::PARTITION_STYLE_GPT && layout->PartitionCount != 1 &&
        classic->PartitionCount == 4 && IsGptRetained(classic, layout)) {
        rc = CreateGptProtectiveMbr(device, mm, log, &disk, classic);
        mm->Free(classic);
        if (rc == api::kOk) {
            Trace(log, "Disk %d has been unretained successfully", int(disk.diskNumber));
        }
        return rc;
    }
    mm->Free(classic);
    Trace(log, "Unable to unretain drive %d. Disk is not GPT or retained GPT.",
          int(disk.diskNumber));
    return LogError(log, api::kErrInvalid);
}

api::Result CreateGptProtectiveMbr(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                   api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                   api::DRIVE_LAYOUT_INFORMATION* layout) {
    api::DISK_INFORMATION disk{};
    api::Result rc = EntryDisk(device == nullptr || mm == nullptr || layout == nullptr, device, log,
                               info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    const int64_t sectorSize = int64_t{1} << SectorShift(disk.bytesPerSector);
    // Exactly four: an old chain behind the MBR is no longer reachable.
    layout->PartitionCount = 4;
    std::memset(layout->PartitionEntry, 0, 4 * sizeof(api::PARTITION_INFORMATION));
    auto& p = layout->PartitionEntry[0];
    p.StartingOffset = sectorSize;
    p.PartitionLength = int64_t{0xFFFFFFFF} * sectorSize;
    p.HiddenSectors = 1;
    p.PartitionNumber = 1;
    p.PartitionType = kMbrTypeProtective;
    for (int k = 0; k < 4; ++k) {
        layout->PartitionEntry[k].RewritePartition = 1;
    }
    rc = SetDriveLayoutInt(device, mm, log, &disk, layout);
    if (rc != api::kOk) {
        Trace(log, "Unable to write protective mbr. Error 0x%x", rc);
        return LogError(log, rc);
    }
    Trace(log, "Update/Create protective mbr for disk %u", disk.diskNumber);
    return api::kOk;
}

}  // namespace fdisk
