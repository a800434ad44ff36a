// Conversion of a basic MBR disk into a basic GPT disk that keeps every
// partition, and its dry run. The new tables are written once, in one
// commit: the GPT writer puts both GPT copies down before it replaces
// sector 0, so that a cut leaves either the old MBR disk or the new GPT
// disk, never an empty table in between.
#include <algorithm>
#include <vector>

#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "orv/acts.h"
#include "part.h"
#include "part_guids.h"
#include "runtime/log_api.h"
#include "windows_fixups.h"

namespace {

constexpr uint32_t kNotForThisObject = kBioErrNotForThisObject;
constexpr uint64_t kEfiBytes = 0xC800000;  // 200 MiB
constexpr uint64_t kEfiStartOnEmpty = 40;
constexpr uint8_t kFlagsGptEntry = uint8_t(kEntryPrimary | kNoSlot << 5);

uint64_t Ceil(uint64_t bytes, uint64_t unit) {
    return (bytes + unit - 1) / unit;
}

bool IsEfiType(uint8_t type) {
    return type == 0xEE || type == 0xEF || type == 0xFE;
}

// What the conversion does to one used partition.
struct PlanItem {
    CPartition* part;
    int64_t shift = 0;   // added to the first sector
    int64_t change = 0;  // added to the size
    uint64_t reserve = 0;
};

enum class EfiPlace { kNone, kStart, kAfterLast };

}  // namespace

int CDisk::CanConvertToBasicGPT(CDisk* disk) {
    return disk != nullptr && disk->ConvertToBasicGpt(0, 0, 1) == 0 ? 1 : 0;
}

uint32_t CDisk::ConvertToBasicGpt(int updateOsReferences, int createEfiPartition, int checkOnly) {
    IWindowsFixups* fixups = WindowsFixups();
    if (fixups == nullptr || checkOnly || !updateOsReferences || !m_writeEnable || IsUefiBoot()) {
        return ConvertToBasicGptOnly(updateOsReferences, createEfiPartition, checkOnly);
    }
    // The registries name the volumes by their MBR places until told.
    const std::vector<ConversionRef> before = CollectConversionRefs(this);
    const uint32_t r = ConvertToBasicGptOnly(updateOsReferences, createEfiPartition, checkOnly);
    if (r == 0 && IsUefiBoot()) {
        fixups->CorrectAfterConversion(this, before, true);
    }
    return r;
}

uint32_t CDisk::ConvertToBasicGptOnly(int updateOsReferences, int createEfiPartition,
                                      int checkOnly) {
    if (IsLvm()) {
        return kNotForThisObject;
    }
    if (IsLdm()) {
        if (DiskType != kDiskGpt) {
            return api::kEngNotImplemented;
        }
        if (createEfiPartition) {
            logprintf("Disk %u: no EFI system partition is made on a dynamic disk.\n",
                      GetDiskNumber());
            return api::kEngBadParam;
        }
        return Convert_LdmGpt_Into_GptOnly(updateOsReferences, checkOnly);
    }
    // Other volume-manager disks and disks without a table are refused.
    if (IsDynamic() || IsVmfs() || IsCoreStorageVolume()) {
        return api::kEngNotImplemented;
    }
    if (DiskType == kDiskMbr) {
        if (IsMBRAbsent()) {
            return api::kEngNotImplemented;
        }
        return Convert_MbrOnly_Into_GptOnly(updateOsReferences, createEfiPartition, checkOnly);
    }
    if (DiskType == kDiskGpt) {
        if (DiskRetained != 0) {
            return Convert_MbrGpt_Into_GptOnly(updateOsReferences, checkOnly);
        }
        // Already basic GPT: nothing to do, unless an empty disk should get
        // its EFI system partition, or a conversion was cut between the two
        // copies of its GPT (the damaged one is rebuilt from the other).
        if (!createEfiPartition || IsEmpty() == 0 || checkOnly) {
            return checkOnly ? 0 : RepairGptCopies();
        }
        return CreateEfiOnEmptyGpt();
    }
    return kBioErrInternal;
}

uint32_t CDisk::CreateEfiOnEmptyGpt() {
    const uint32_t bps = GetSectorSize();
    if (bps < 512) {
        return ORV_ERROR(kBioErrInternal);
    }
    if (uint32_t r = CorrectPartitionsList(); r != 0) {
        logprintf("EFI system partition: the partition list cannot be corrected (0x%08X).\n", r);
        return r;
    }
    CPartition* made = nullptr;
    if (uint32_t r = CreatePartition1(0xEE, kEfiStartOnEmpty, kEfiBytes / bps, &made, 0); r != 0) {
        logprintf("EFI system partition cannot be created (0x%08X).\n", r);
        return r;
    }
    if (made != nullptr) {
        made->SetVolumeGptTypeGUID(gpt_type::kEfi);
    }
    if (uint32_t r = Commit(0, 1); r != 0) {
        logprintf("EFI system partition: the table cannot be written (0x%08X).\n", r);
        return r;
    }
    return 0;
}

uint32_t CDisk::Convert_MbrOnly_Into_GptOnly(int, int createEfiPartition, int checkOnly) {
    const uint32_t bps = GetSectorSize();
    if (bps < 512 || GetSize() == 0) {
        return ORV_ERROR(kBioErrInternal);
    }
    const std::vector<CPartition*> used = GetUsedPartitions();
    bool hasEfi = false;
    for (CPartition* p : used) {
        hasEfi = hasEfi || IsEfiType(p->GetType());
    }
    const bool wantEfi = createEfiPartition != 0 && !hasEfi;
    const uint64_t area = Ceil(16384, bps) + Ceil(512, bps);
    const uint64_t efiSize = kEfiBytes / bps;
    const uint64_t cylinder = std::max<uint64_t>(GetLogicalCylinderSize(), 1);
    const uint64_t diskLast = GetSize() - 1;

    // --- the plan ---
    std::vector<PlanItem> plan;
    for (CPartition* p : used) {
        PlanItem item{p};
        const uint64_t least = p->GetMinSize(nullptr, 1);
        item.reserve = p->GetSize() > least ? p->GetSize() - least : 0;
        plan.push_back(item);
    }
    EfiPlace efi = EfiPlace::kNone;
    if (!plan.empty()) {
        PlanItem& first = plan.front();
        const uint64_t start = first.part->GetStart();
        if (start <= area) {
            const uint64_t target = area + 1 + (wantEfi ? efiSize : 0);
            uint64_t moved = CorrectPrimaryStart(target);
            if (moved < target) {
                moved = CorrectPrimaryStart(target + cylinder);
            }
            const uint64_t shift = moved - start;
            // Its last sector stays: it gives up the room at its start.
            if (moved < target || !first.part->IsMoveEnable() || first.reserve < shift) {
                return kBioErrUnsuitable;
            }
            first.shift = int64_t(shift);
            first.change = -int64_t(shift);
            first.reserve -= shift;
            if (wantEfi) {
                efi = EfiPlace::kStart;
            }
        }
        PlanItem& last = plan.back();
        const uint64_t room = area + (wantEfi && efi == EfiPlace::kNone ? efiSize : 0);
        const uint64_t lastEnd = uint64_t(int64_t(last.part->GetEnd()) + last.shift + last.change);
        if (room > diskLast) {
            return ORV_ERROR(kBioErrUnsuitable);
        }
        if (lastEnd + room > diskLast) {
            const uint64_t limit = diskLast - room;
            uint64_t end = CorrectPartitionEnd(limit);
            if (end > limit) {
                end = CorrectPartitionEnd(limit > cylinder ? limit - cylinder : 0);
            }
            const uint64_t lastStart = uint64_t(int64_t(last.part->GetStart()) + last.shift);
            const uint64_t reduction = end < lastEnd ? lastEnd - end : 0;
            if (end > limit || end < lastStart || reduction > last.reserve ||
                !last.part->IsResizeEnable()) {
                return ORV_ERROR(kBioErrUnsuitable);
            }
            last.change -= int64_t(reduction);
            last.reserve -= reduction;
        }
        if (wantEfi && efi == EfiPlace::kNone) {
            efi = EfiPlace::kAfterLast;
        }
    } else if (wantEfi) {
        efi = EfiPlace::kStart;
    }
    // The EFI system partition at the start must end before the GPT's room
    // at the end (one after the last partition was fitted above).
    if (efi == EfiPlace::kStart && area + efiSize + area > diskLast) {
        return ORV_ERROR(kBioErrUnsuitable);
    }
    uint64_t efiStart = area + 1;
    if (efi == EfiPlace::kAfterLast) {
        const PlanItem& last = plan.back();
        efiStart = uint64_t(int64_t(last.part->GetStart()) + last.shift +
                            int64_t(last.part->GetSize()) + last.change);
    }
    if (checkOnly) {
        return 0;
    }

    // --- nothing may hold a volume of the disk open ---
    if (uint32_t r = LockParts(2, used); r != 0) {
        return ORV_ERROR(r);
    }
    if (uint32_t r = UnLockParts(used); r != 0) {
        return ORV_ERROR(r);
    }

    // --- the moves. Each writes the MBR entry it changes, so that a
    // failure later leaves an MBR disk that describes the moved data ---
    {
        const int correction = IsBoundariesCorrectionEnabled() ? 1 : 0;
        uint32_t failed = 0;
        for (const PlanItem& item : plan) {
            if (item.shift == 0 && item.change == 0) {
                continue;
            }
            _MOVE_PARTITION_INFO move{};
            move.moveFlags = item.change != 0 ? kMoveAutoresize : 0;
            move.NewStart = uint64_t(int64_t(item.part->GetStart()) + item.shift);
            move.NewSize = uint64_t(int64_t(item.part->GetSize()) + item.change);
            move.partition.handle = item.part->GetHandle();
            move.exactStart = 1;
            SetBoundariesCorrectionEnabled(0);
            item.part->EmulateLock();
            failed = MovePartition(&move, 1, 0, 0, 0);
            item.part->UnLock();
            SetBoundariesCorrectionEnabled(correction);
            if (failed != 0) {
                break;
            }
        }
        if (failed != 0) {
            return ORV_ERROR(failed);
        }
    }

    // --- the tables as they are now, put back should the conversion fail
    // from here on ---
    TableCopy saved;
    if (uint32_t r = SaveTables(&saved); r != 0) {
        return ORV_ERROR(r);
    }
    auto fail = [&](uint32_t code) { return RestoreTables(saved, code); };

    // --- the partitions leave the MBR lists ---
    std::vector<CPartition*> held = GetUsedPartitions();
    for (CPartition* p : held) {
        if (m_writeEnable) {
            p->SetFDiskItem(nullptr, nullptr);
        }
    }
    DeleteFreeBlocksList();
    for (CPartition* p : held) {
        if (CExtendedPartition* ext = p->GetExtendedPartition();
            ext != nullptr && !p->IsPrimary()) {
            ext->RemoveEntry(p);
            p->SetExtendedPartition(nullptr);
        } else {
            RemoveEntry(p);
        }
    }
    if (CExtendedPartition* ext = m_pExtended; ext != nullptr) {
        while (CBaseObj* o = ext->GetHead()) {
            ext->DeleteEntry(o);
        }
        RemoveEntry(ext);
        m_pExtended = nullptr;
        delete ext;
    }
    DeleteAllEntries();
    delete m_pOver2TbRemainder;
    m_pOver2TbRemainder = nullptr;
    for (auto& slot : m_primarySlots) {
        slot = nullptr;
    }
    m_usedPrimarySlots = 0;

    // --- the disk becomes a GPT disk of the model ---
    if (m_pFDiskItem != nullptr) {
        m_pFDiskItem->Release();
        m_pFDiskItem = nullptr;
    }
    m_newGpt = true;
    DiskType = kDiskGpt;
    DiskRetained = 0;
    m_dynamic = 0;
    m_dynamicNative = 0;
    m_firstUsable = 1 + Ceil(512, bps) + Ceil(16384, bps);
    m_lastUsable = GetSize() - m_firstUsable;
    uint32_t result = 0;
    for (CPartition* p : held) {
        tag_Partition entry{};
        p->GetParams(&entry);
        entry.flags = kFlagsGptEntry;
        p->SetParams(&entry);
        const uint8_t type = p->GetType();
        const uint8_t none[16] = {};
        p->SetVolumeGptGUID(none);
        p->SetVolumeGptTypeGUID(IsEfiType(type)               ? gpt_type::kEfi
                                : p->IsAPFS() || type == 0xFF ? gpt_type::kApfs
                                : p->IsHFS() || type == 0xAF  ? gpt_type::kHfsPlus
                                                              : none);
        if (uint32_t r = AddPartition(p); r != 0 && result == 0) {
            result = r;
        }
    }
    if (result != 0) {
        return fail(ORV_ERROR(result));
    }
    if (efi != EfiPlace::kNone) {
        if (uint32_t r = CorrectPartitionsList(); r != 0) {
            return fail(ORV_ERROR(r));
        }
        CPartition* made = nullptr;
        if (uint32_t r = CreatePartition1(0xEE, efiStart, efiSize, &made, 0); r != 0) {
            return fail(ORV_ERROR(r));
        }
        if (made != nullptr) {
            made->SetVolumeGptTypeGUID(gpt_type::kEfi);
        }
    }
    if (uint32_t r = Commit(0, 1); r != 0) {
        return fail(ORV_ERROR(r));
    }
    if (m_conversionFault != nullptr) {
        if (uint32_t r = m_conversionFault(); r != 0) {
            return fail(r);
        }
    }
    return 0;
}
