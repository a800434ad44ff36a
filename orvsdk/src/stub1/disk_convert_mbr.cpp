// Conversion of a GPT disk (plain or with a retained MBR) into a basic MBR
// disk that keeps every partition, its feasibility and layout plan, and the
// conversion of an emptied GPT disk.
//
// Every partition stays in some table at every cut: the partitions that
// need room for a boot record move first, on the GPT disk; then the GPT is
// tagged as yielding to the MBR to come (the disk still reads as GPT), the
// extended partition's boot records go down in free space, and the one
// write of sector 0 makes the disk an MBR disk for every reader. The GPT's
// headers are cleared last, and a rerun clears them after a cut.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "break_guard.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "fdisk/gpt/hybrid_mbr.h"
#include "orv/acts.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "teletype.h"
#include "windows_fixups.h"

namespace {

constexpr uint64_t kMbrReach = 0xFFFFFFFFull;
constexpr uint32_t kMsgConvertingToMbr = 911;
// The answers of the conversion, as the result table names them.
constexpr uint32_t kNotFeasible = kBioErrNotForThisObject;
constexpr uint32_t kNotLdmOrNotSimple = api::kEngBadOpCode;
constexpr uint32_t kNoRoomBetween = api::kEngNoFreeSpace;
constexpr uint8_t kTypeEfiOnMbr = 0xEF;
constexpr uint8_t kBootBcdEfi = 4;
constexpr uint8_t kBootMinint = 2;

api::IMemoryManager* Memory() {
    return static_cast<api::IMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
}

// Sectors of the first track that boot managers keep their own data in.
bool KeptSector(uint64_t lba) {
    return lba == 0 || lba == 46 || lba == 56 || lba == 62;
}

// One used partition in the plan: its planned extent and whether it
// becomes logical.
struct PlanItem {
    CPartition* part;
    uint64_t first;
    uint64_t last;
    bool logical;
    uint8_t type = 0;  // its MBR type, set before the disk changes style
};

// The MBR layout of the disk's used partitions for `primaryCount`: the
// first ones stay primary, the rest become logical, each with room before
// it for its boot record; *extendedStart is the extended partition's start
// (0 without logical partitions).
uint32_t CalculatePartitioning(CDisk* disk, unsigned primaryCount, uint64_t* extendedStart,
                               std::vector<PlanItem>* plan, bool trace) {
    if (disk == nullptr || extendedStart == nullptr || plan == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *extendedStart = 0;
    plan->clear();
    const std::vector<CPartition*> used = disk->GetUsedPartitions();
    if (used.empty()) {
        return 0;
    }
    if (primaryCount == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (primaryCount > 4 || (primaryCount > 3 && used.size() > 4)) {
        return api::kEngBadParam;
    }
    for (size_t i = 0; i < used.size(); ++i) {
        plan->push_back({used[i], used[i]->GetStart(), used[i]->GetEnd(), i >= primaryCount});
    }
    const uint64_t cyl = disk->GetLogicalCylinderSize();
    for (size_t i = primaryCount - 1; i + 1 < plan->size(); ++i) {
        PlanItem& a = (*plan)[i];
        PlanItem& b = (*plan)[i + 1];
        const uint64_t c = disk->GetCylinder(a.last);
        const uint64_t d = disk->GetCylinder(b.first);
        uint64_t boundary = 0;
        if (cyl != 0 && (d == c || d == c + 1)) {
            const uint64_t shrunk = a.last > cyl ? disk->CorrectPartitionEnd(a.last - cyl) : 0;
            if (a.part->IsResizeEnable() && shrunk > a.first && shrunk < a.last &&
                a.last - shrunk <= a.part->GetSize() - a.part->GetMinSize(nullptr, 1)) {
                a.last = shrunk;
                boundary = a.last + 1;
            } else if (b.part->IsResizeEnable() && b.part->IsMoveEnable()) {
                const uint64_t start = disk->CorrectLogicalStart(d == c ? b.first + cyl : b.first);
                if (start <= b.first || start >= b.last ||
                    start - b.first > b.part->GetSize() - b.part->GetMinSize(nullptr, 1)) {
                    logprintf("Failed to reserve space between partitions.\n");
                    return kNoRoomBetween;
                }
                b.first = start;
                boundary = disk->CorrectPrimaryStart(b.first);
            } else {
                logprintf("Failed to reserve space between partitions.\n");
                return kNoRoomBetween;
            }
        } else {
            boundary = disk->CorrectPrimaryStart(b.first - 1);
        }
        // The boot record needs a sector of its own between the two.
        if (boundary <= a.last || boundary >= b.first) {
            boundary = b.first - 1;
            if (boundary <= a.last) {
                logprintf("Failed to reserve space between partitions.\n");
                return kNoRoomBetween;
            }
        }
        if (i + 1 == primaryCount) {
            *extendedStart = boundary;
        }
    }
    if (trace) {
        logprintf("Calculated layout for \"Convert disk to basic MBR\" operation.\n");
        logprintf("Extended start: 0x%llX\n", static_cast<unsigned long long>(*extendedStart));
        for (const PlanItem& item : *plan) {
            logprintf("Partition 0x%08llX, 0x%08llX make %s and position to 0x%08llX, 0x%08llX\n",
                      static_cast<unsigned long long>(item.part->GetStart()),
                      static_cast<unsigned long long>(item.part->GetEnd()),
                      item.logical ? "logical" : "primary",
                      static_cast<unsigned long long>(item.first),
                      static_cast<unsigned long long>(item.last));
        }
    }
    return 0;
}

bool CanConvertToBasicMbr(CDisk* disk, unsigned char primaryCount) {
    if (disk == nullptr || (!disk->IsLdm() && disk->DiskType != kDiskGpt)) {
        return false;
    }
    if (disk->IsDynamic() && !disk->IsConvertibleToBasic()) {
        return false;
    }
    if (primaryCount > 4) {
        return false;
    }
    const std::vector<CPartition*> used = disk->GetUsedPartitions();
    if (disk->GetSize() > kMbrReach && !used.empty() && used.back()->GetEnd() > kMbrReach) {
        return false;
    }
    for (CPartition* p = disk->GetFirstPartitionEx(); p != nullptr;
         p = disk->GetNextPartitionEx(p)) {
        if (p->IsApfsPhysicalStore()) {
            return false;
        }
    }
    if (disk->DiskRetained != 0 && !disk->IsDynamic()) {
        return primaryCount >= used.size();
    }
    uint64_t extended = 0;
    std::vector<PlanItem> plan;
    return CalculatePartitioning(disk, primaryCount, &extended, &plan, false) == 0;
}

// The MBR type of a partition that a conversion carries over.
uint8_t MbrTypeOf(CPartition* p, bool fromGpt) {
    if (fromGpt && p->IsGptEfi()) {
        return kTypeEfiOnMbr;
    }
    if (fromGpt && !p->IsFormatted()) {
        // No file system to name it: the type of the GPT entry, as a hybrid
        // MBR mirrors it.
        core::GUID guid{};
        std::memcpy(&guid, p->GetVolumeGptTypeGUID(), sizeof guid);
        return fdisk::MbrTypeForGptType(guid);
    }
    uint8_t type = p->GetTypeByFSType(p->GetFSType());
    if (type == 0x07 && p->GetType() == 0x27) {
        type = 0x27;
    }
    return type != 0 ? type : p->GetType();
}

}  // namespace

uint32_t CDisk::GetConvertGptToMbrMinPrimaries(unsigned char* primaries) {
    if (primaries == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    for (unsigned char n = 1; n <= 4; ++n) {
        if (CanConvertToBasicMbr(this, n)) {
            *primaries = n;
            return 0;
        }
    }
    return kNotFeasible;
}

uint32_t CDisk::ConvertToBasicMbr(unsigned char primaryCount, int updateOsReferences,
                                  int installCode) {
    if (DiskType != kDiskGpt && !IsDynamic()) {
        // A cut left the GPT behind the MBR that replaced it: it goes now.
        if (m_writeEnable && DiskType == kDiskMbr && GetDiskRWBlock() != nullptr &&
            HasGptWaitingForMbr(GetDiskRWBlock(), Memory())) {
            logprintf("Disk %u: the GPT a conversion left behind its MBR is cleared.\n",
                      m_diskNumber);
            return EraseGptLdmSectors(1 + (16384 + 512 + GetSectorSize() - 1) / GetSectorSize());
        }
        return 0;
    }
    if (IsDynamic() && (!IsLdm() || !IsConvertibleToBasic())) {
        return kNotLdmOrNotSimple;
    }
    if (IsEmpty() != 0 && !IsDynamic()) {
        return ConvertEmptyGptToMbr(updateOsReferences, installCode);
    }
    if (!CanConvertToBasicMbr(this, primaryCount)) {
        return kNotFeasible;
    }
    if (IsDynamic()) {
        return Convert_Ldm_Into_MbrOnly(primaryCount, updateOsReferences);
    }
    return ConvertGptKeepingPartitions(primaryCount, updateOsReferences, installCode);
}

uint32_t CDisk::ConvertGptKeepingPartitions(unsigned char primaryCount, int updateOsReferences,
                                            int installCode) {
    const bool retained = DiskRetained != 0;
    if (retained) {
        logprintf("CDisk::Convert_MbrGpt_Into_MbrOnly:entry arg0=%u\n", primaryCount);
    }
    if (uint32_t r = CheckPartitionsLockableAndStoreMountPoint(); r != 0) {
        return r;
    }
    const unsigned used = unsigned(GetUsedPartitions().size());
    const unsigned primaries = primaryCount == 4 && used > 4 ? 3 : primaryCount;
    if (m_writeEnable && used > primaries) {
        // The partitions that turn logical are checked first; one whose
        // checker cannot run here is left as it is (a move checks it again).
        unsigned skip = primaries;
        for (CPartition* p = GetFirstNotFreePartition(); p != nullptr;
             p = GetNextNotFreePartition(p)) {
            if (skip > 0) {
                --skip;
                continue;
            }
            const uint32_t r = p->CheckFS();
            if (r == api::kEngNotImplemented) {
                logprintf("Partition 0x%llX: its file system cannot be checked here.\n",
                          static_cast<unsigned long long>(p->GetStart()));
            } else if (r != 0) {
                return r;
            }
        }
    }
    if (updateOsReferences) {
        CStub1Teletype(1, kMsgConvertingToMbr, m_diskNumber);
    }
    uint64_t extendedStart = 0;
    std::vector<PlanItem> plan;
    if (uint32_t r = CalculatePartitioning(this, primaries, &extendedStart, &plan, true); r != 0) {
        return r;
    }

    // --- the moves, on the GPT disk: each puts down the entry it changes ---
    {
        const int correction = IsBoundariesCorrectionEnabled() ? 1 : 0;
        for (const PlanItem& item : plan) {
            if (item.first == item.part->GetStart() && item.last == item.part->GetEnd()) {
                continue;
            }
            _MOVE_PARTITION_INFO move{};
            move.moveFlags =
                item.last - item.first + 1 != item.part->GetSize() ? kMoveAutoresize : 0;
            move.NewStart = item.first;
            move.NewSize = item.last - item.first + 1;
            move.partition.handle = item.part->GetHandle();
            move.exactStart = 1;
            SetBoundariesCorrectionEnabled(0);
            item.part->EmulateLock();
            const uint32_t r = MovePartition(&move, 1, 0, 0, 0);
            item.part->UnLock();
            SetBoundariesCorrectionEnabled(correction);
            if (r != 0) {
                return ORV_ERROR(r);
            }
        }
    }

    for (PlanItem& item : plan) {
        item.type = MbrTypeOf(item.part, true);
    }
    IWindowsFixups* fixups = WindowsFixups();
    const std::vector<ConversionRef> before = updateOsReferences && fixups != nullptr
                                                  ? CollectConversionRefs(this)
                                                  : std::vector<ConversionRef>();

    // --- the partitions leave the GPT lists ---
    std::vector<CPartition*> held = GetUsedPartitions();
    for (CPartition* p : held) {
        if (m_writeEnable) {
            if (p->GetVolumeRWBlockRefsNumber() != 0) {
                return ORV_ERROR(kBioErrIoInUse);
            }
            p->SetFDiskItem(nullptr, nullptr);
        }
    }
    DeleteFreeBlocksList();
    for (CPartition* p : held) {
        RemoveEntry(p);
    }
    DeleteAllEntries();
    for (auto& slot : m_primarySlots) {
        slot = nullptr;
    }
    m_usedPrimarySlots = 0;

    // --- the library: the GPT yields to the MBR to come ---
    const uint64_t oldFirstUsable = m_firstUsable;
    m_dynamic = 0;
    m_dynamicNative = 0;
    if (uint32_t r = FormatBasicMBRByFDiskLib(true); r != 0) {
        logprintf("Disk %u cannot be made MBR (0x%08X).\n", m_diskNumber, r);
        for (CPartition* p : held) {
            delete p;
        }
        return r;
    }
    UpdateProperties();
    // A GPT disk's protective MBR may carry no signature: Windows names
    // the volumes of an MBR disk by one.
    if (m_writeEnable && GetMbrID() == 0) {
        if (uint32_t r = SetMbrID(0, 0); r != 0) {
            for (CPartition* p : held) {
                delete p;
            }
            return r;
        }
    }

    // --- the partitions come back as MBR entries ---
    uint32_t result = 0;
    uint8_t slot = 0;
    std::vector<CPartition*> logicals;
    for (size_t i = 0; i < plan.size(); ++i) {
        CPartition* p = plan[i].part;
        tag_Partition entry{};
        p->GetParams(&entry);
        entry.type = plan[i].type;
        if (plan[i].logical) {
            entry.flags = uint8_t((entry.flags & 0x1F & ~kEntryPrimary) | kNoSlot << 5);
            p->SetParams(&entry);
            logicals.push_back(p);
            continue;
        }
        entry.flags = uint8_t((entry.flags & 0x1F) | kEntryPrimary | slot << 5);
        p->SetParams(&entry);
        ++slot;
        if (uint32_t r = AddPartition(p); r != 0 && result == 0) {
            result = r;
        }
    }
    if (result == 0 && !logicals.empty()) {
        result = CorrectPartitionsList();
        if (result == 0) {
            const uint64_t size = GetLastUsableSector() - extendedStart + 1;
            CPartition* made = nullptr;
            result = CreatePartition1(GetExtendedType(extendedStart, size), extendedStart, size,
                                      &made, 0);
        }
        if (result == 0 && m_pExtended == nullptr) {
            result = ORV_ERROR(kBioErrInternal);
        }
        for (CPartition* p : logicals) {
            if (result == 0) {
                result = m_pExtended->AddPartition(p);
            } else {
                delete p;
            }
        }
        if (result == 0) {
            result = CorrectPartitionsList();
        }
    }
    if (result != 0) {
        // The on-disk GPT still describes every partition (the MBR that
        // would replace it was not written): the model is built anew.
        logprintf("Disk %u: the MBR layout cannot be built (0x%08X).\n", m_diskNumber, result);
        return result;
    }
    for (CPartition* p : held) {
        _PARTITION_INFO info{};
        if (p->GetInfo(&info, 0, 0, 0) == 0) {
            const uint64_t flags = info.u64(_PARTITION_INFO::kOffPartFlags);
            info.set_u64(_PARTITION_INFO::kOffPartFlags,
                         flags & ~(uint64_t{1} << 10) & ~(uint64_t{1} << 12));
            if (p->GetFileSystem() != nullptr) {
                p->GetFileSystem()->SetInfo(&info);
            }
        }
    }

    // --- the active partition: the one holding the Windows EFI store ---
    for (CPartition* p : held) {
        if (p->IsBootable()) {
            p->MakeNotBootable(0);
        }
    }
    if (m_writeEnable && fixups != nullptr) {
        for (CPartition* p : held) {
            if (fixups->HoldsBootObject(p, kBootBcdEfi) &&
                !fixups->HoldsBootObject(p, kBootMinint)) {
                if (p->IsPrimary()) {
                    p->MakeBootable(0);
                }
                break;
            }
        }
    }

    // --- the boot records, then sector 0; the GPT's headers after ---
    m_chainFirst = true;
    uint32_t r = Commit(installCode, 0);
    m_chainFirst = false;
    if (r == 0) {
        r = EraseGptLdmSectors(oldFirstUsable);
    }
    if (r != 0) {
        logprintf("Disk %u cannot be made MBR (0x%08X).\n", m_diskNumber, r);
        if (retained) {
            logprintf("CDisk::Convert_MbrGpt_Into_MbrOnly:return arg0=0x%08X\n", r);
        }
        return r;
    }
    MountPartitionsToStoredMountPoints();
    if (updateOsReferences) {
        if (m_writeEnable && fixups != nullptr) {
            fixups->CorrectAfterConversion(this, before, false);
        }
        BootIni_SetCorrect(1);
    }
    if (retained) {
        logprintf("CDisk::Convert_MbrGpt_Into_MbrOnly:return arg0=0x%08X\n", 0u);
    }
    return 0;
}

// An emptied GPT disk: the library writes the empty MBR (sector 0 first,
// then it wipes both GPT headers), so that a cut leaves an empty disk of
// one scheme or the other.
uint32_t CDisk::ConvertEmptyGptToMbr(int updateOsReferences, int installCode) {
    if (updateOsReferences) {
        CStub1Teletype(1, kMsgConvertingToMbr, m_diskNumber);
    }
    DeleteFreeBlocksList();
    const uint64_t oldFirstUsable = m_firstUsable;
    uint32_t r = FormatBasicMBRByFDiskLib(false);
    if (r == 0) {
        r = EraseGptLdmSectors(oldFirstUsable);
    }
    if (uint32_t c = CorrectPartitionsList(); r == 0) {
        r = c;
    }
    if (r == 0) {
        r = Commit(installCode, 0);
    }
    if (r != 0) {
        logprintf("Disk %u cannot be made MBR (0x%08X).\n", m_diskNumber, r);
        return r;
    }
    if (updateOsReferences) {
        BootIni_SetCorrect(1);
    }
    return 0;
}

uint32_t CDisk::FormatBasicMBRByFDiskLib(bool keepData) {
    if (m_writeEnable) {
        if (m_pFDiskItem == nullptr) {
            return ORV_ERROR(kBioErrInternal);
        }
        const uint32_t id = GetMbrID();
        api::Result rc = api::kOk;
        {
            BreakGuard guard(Layers().Disks());
            std::unique_ptr<DiskClaimHandle> claim(DiskClaimHandle::claimDisk(this, true));
            if (claim->Refused()) {
                return ORV_ERROR(kBioErrCannotClaimDisk);
            }
            size_t returned = 0;
            const uint32_t flags = keepData ? fdisk::kConvertKeepData : 0;
            rc = m_pFDiskItem->IoCtl(fdisk::FDISK_IOCTL_CONVERT_TO_MBR, &flags, sizeof flags,
                                     nullptr, 0, &returned);
        }
        if (rc != api::kOk) {
            logprintf("Convert-to-MBR request failed (0x%08X).\n", uint32_t(rc));
            return MapVozError(int32_t(rc));
        }
        // The library replaced its item of the disk by one of the MBR kind.
        if (uint32_t r = TakeUpFDiskItem(fdisk::FDISK_ITEM_MBR_DISK); r != 0) {
            return r;
        }
        m_keptMbrEpoch = 0;  // sector 0 is written anew
        DiskType = kDiskMbr;
        if (id != 0 && !keepData) {
            if (uint32_t r = SetMbrID(id, 0); r != 0) {
                return r;
            }
        }
    }
    DiskType = kDiskMbr;
    DiskRetained = 0;
    m_newGpt = false;
    m_firstUsable = 1;
    m_lastUsable = GetSize() == 0 ? 0 : std::min<uint64_t>(GetSize() - 1, kMbrReach);
    return 0;
}

uint32_t CDisk::EraseGptLdmSectors(uint64_t oldFirstUsable) {
    const uint32_t bps = GetSectorSize();
    const uint64_t size = GetSize();
    if (!m_writeEnable || oldFirstUsable == 0 || oldFirstUsable > size || bps < 512) {
        return 0;
    }
    // What a partition or the extended chain holds is never cleared; the
    // GPT's own structures (both headers and arrays, the 33 sectors at
    // either end) never lie in a partition.
    const uint64_t gptSectors = 1 + (16384 + bps - 1) / bps;
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (CPartition* p : GetUsedPartitions()) {
        kept.emplace_back(p->GetStart(), p->GetEnd());
    }
    if (CExtendedPartition* ext = GetExtended(); ext != nullptr) {
        kept.emplace_back(ext->GetStart(), ext->GetEnd());
    }
    auto isKept = [&](uint64_t lba) {
        if (lba >= size - gptSectors || (lba >= 1 && lba <= gptSectors)) {
            return false;
        }
        for (const auto& [first, last] : kept) {
            if (lba >= first && lba <= last) {
                return true;
            }
        }
        return false;
    };
    std::vector<uint8_t> zeros;
    auto wipe = [&](uint64_t from, uint64_t count) -> uint32_t {
        if (count == 0) {
            return 0;
        }
        zeros.assign(size_t(count * bps), 0);
        const uint32_t r = DirectReadWrite(false, from, uint32_t(count), zeros.data(), false);
        if (r != 0) {
            logprintf("Disk %u: sectors 0x%llX+0x%llX cannot be cleared (0x%08X).\n", m_diskNumber,
                      static_cast<unsigned long long>(from), static_cast<unsigned long long>(count),
                      r);
        }
        return r;
    };
    // The runs between the sectors that stay: the backup header first, so
    // that no reader takes the GPT again from then on.
    auto wipeRange = [&](uint64_t from, uint64_t end, bool backwards) -> uint32_t {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        for (uint64_t at = from; at < end;) {
            if (KeptSector(at) || isKept(at)) {
                ++at;
                continue;
            }
            uint64_t stop = at;
            while (stop < end && !KeptSector(stop) && !isKept(stop)) {
                ++stop;
            }
            runs.emplace_back(at, stop - at);
            at = stop;
        }
        if (backwards) {
            std::reverse(runs.begin(), runs.end());
        }
        for (const auto& [at, count] : runs) {
            if (uint32_t r = wipe(at, count); r != 0) {
                return r;
            }
        }
        return 0;
    };
    if (uint32_t r = wipe(size - 1, 1); r != 0) {
        return r;
    }
    if (uint32_t r = wipe(1, 1); r != 0) {
        return r;
    }
    if (uint32_t r = SyncMedium(); r != 0) {
        return r;
    }
    const uint64_t track = m_physical.sectorsPerTrack != 0 ? m_physical.sectorsPerTrack : 63;
    const uint64_t headEnd = std::max(std::min(oldFirstUsable, track), gptSectors + 1);
    if (uint32_t r = wipeRange(2, headEnd, false); r != 0) {
        return r;
    }
    const uint64_t tail = std::min<uint64_t>(size, (1u << 20) / bps);
    if (uint32_t r = wipeRange(size - tail, size - 1, true); r != 0) {
        return r;
    }
    return SyncMedium();
}

// An MBR-style dynamic disk of simple volumes: each volume gets the basic
// entry of its extent, the first `primaryCount` primary and the others
// logical. The one write of sector 0 (its boot records down before) takes
// the dynamic disk's entry away and puts the basic ones in; the database
// is cleared after.
uint32_t CDisk::Convert_Ldm_Into_MbrOnly(unsigned char primaryCount, int updateOsReferences) {
    if (uint32_t r = CheckPartitionsLockableAndStoreMountPoint(); r != 0) {
        return r;
    }
    const unsigned used = unsigned(GetUsedPartitions().size());
    const unsigned primaries = primaryCount == 4 && used > 4 ? 3 : primaryCount;
    uint64_t extendedStart = 0;
    std::vector<PlanItem> plan;
    if (uint32_t r = CalculatePartitioning(this, primaries, &extendedStart, &plan, true); r != 0) {
        return r;
    }
    for (PlanItem& item : plan) {
        // A volume's data does not move here: the boot records need room
        // the dynamic disk's layout left.
        if (item.first != item.part->GetStart() || item.last != item.part->GetEnd()) {
            logprintf("Failed to reserve space between partitions.\n");
            return kNoRoomBetween;
        }
        item.type = MbrTypeOf(item.part, false);
    }
    if (updateOsReferences) {
        CStub1Teletype(1, kMsgConvertingToMbr, m_diskNumber);
    }
    IWindowsFixups* fixups = WindowsFixups();
    const std::vector<ConversionRef> before = updateOsReferences && fixups != nullptr
                                                  ? CollectConversionRefs(this)
                                                  : std::vector<ConversionRef>();
    std::vector<CPartition*> held = GetUsedPartitions();
    if (m_writeEnable) {
        for (CPartition* p : held) {
            if (p->GetVolumeRWBlockRefsNumber() != 0) {
                return ORV_ERROR(kBioErrIoInUse);
            }
            p->SetFDiskItem(nullptr, nullptr);
        }
    }
    DeleteFreeBlocksList();
    for (CPartition* p : held) {
        RemoveEntry(p);
    }
    DeleteAllEntries();
    for (auto& slot : m_primarySlots) {
        slot = nullptr;
    }
    m_usedPrimarySlots = 0;
    // The volume objects are ours until the end, whatever happens.
    struct Held {
        std::vector<CPartition*>& list;
        ~Held() {
            for (CPartition* p : list) {
                delete p;
            }
        }
    } hold{held};
    const uint64_t oldFirstUsable = GetFirstUsableSector() > 1 ? GetFirstUsableSector() : 63;
    if (uint32_t r = CovertLdmToBasicByFDiskLib(1); r != 0) {
        logprintf("Disk %u: the dynamic disk cannot be made basic (0x%08X).\n", m_diskNumber, r);
        return r;
    }
    DiskType = kDiskMbr;
    UpdateProperties();

    uint32_t result = 0;
    uint8_t slot = 0;
    std::vector<std::pair<CPartition*, tag_Partition>> logicals;
    std::vector<std::pair<CPartition*, CPartition*>> made;  // volume, its partition
    for (const PlanItem& item : plan) {
        tag_Partition entry{};
        item.part->GetParams(&entry);
        entry.type = item.type;
        if (item.logical) {
            entry.flags = uint8_t((entry.flags & 0x1F & ~kEntryPrimary) | kNoSlot << 5);
            logicals.emplace_back(item.part, entry);
            continue;
        }
        entry.flags = uint8_t((entry.flags & 0x1F) | kEntryPrimary | slot << 5);
        ++slot;
        CPartition* p = nullptr;
        if (result == 0) {
            result = AddPartition(&entry, &p);
        }
        if (result == 0 && p == nullptr) {
            result = ORV_ERROR(kBioErrInternal);
        }
        if (result == 0) {
            made.emplace_back(item.part, p);
        }
    }
    if (result == 0 && !logicals.empty()) {
        result = CorrectPartitionsList();
        const uint64_t size = GetLastUsableSector() - extendedStart + 1;
        CPartition* ext = nullptr;
        if (result == 0) {
            result = CreatePartition1(GetExtendedType(extendedStart, size), extendedStart, size,
                                      &ext, 0);
        }
        if (result == 0 && m_pExtended == nullptr) {
            result = ORV_ERROR(kBioErrInternal);
        }
        for (auto& [volume, entry] : logicals) {
            CPartition* p = nullptr;
            if (result == 0) {
                result = m_pExtended->AddPartition(&entry, &p);
            }
            if (result == 0 && p != nullptr) {
                made.emplace_back(volume, p);
            }
        }
        if (result == 0) {
            result = CorrectPartitionsList();
        }
    }
    if (result != 0) {
        logprintf("Disk %u: the MBR layout cannot be built (0x%08X).\n", m_diskNumber, result);
        return result;
    }
    for (auto& [volume, p] : made) {
        p->SetStoredLetter(volume->GetStoredLetter());
        _PARTITION_INFO info{};
        volume->GetInfo(&info, 0, 0, 0);
        const uint64_t flags = info.u64(_PARTITION_INFO::kOffPartFlags);
        info.set_u64(_PARTITION_INFO::kOffPartFlags,
                     flags & ~(uint64_t{1} << 10) & ~(uint64_t{1} << 12));
        if (p->GetFileSystem() != nullptr) {
            p->GetFileSystem()->SetInfo(&info);
        }
    }
    m_chainFirst = true;
    uint32_t r = Commit(1, 0);
    m_chainFirst = false;
    if (r == 0) {
        r = EraseGptLdmSectors(oldFirstUsable);
    }
    if (r != 0) {
        logprintf("Disk %u: the basic MBR cannot be written (0x%08X).\n", m_diskNumber, r);
        return r;
    }
    MountPartitionsToStoredMountPoints();
    if (updateOsReferences) {
        if (m_writeEnable && fixups != nullptr) {
            fixups->CorrectAfterConversion(this, before, false);
        }
        BootIni_SetCorrect(1);
    }
    return 0;
}
