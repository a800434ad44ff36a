// Which operations a partition, free block or volume allows, and why a
// redistribution is refused; the resize back-ends' availability on which
// the resize and move bits rest.
#include <cstring>
#include <vector>

#include "comp.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "model_root.h"
#include "part.h"
#include "part_guids.h"
#include "zodure/layout_ini.h"

namespace {

using I = _PARTITION_INFO;

constexpr uint64_t W(unsigned bit) {
    return uint64_t{1} << bit;
}
constexpr uint32_t X(unsigned bit) {
    return uint32_t{1} << bit;
}

bool OptionBit(unsigned bit) {
    return (CModelRoot::GetLayout()->u64(layout::kOffOptions64) & W(bit)) != 0;
}

// The file-system codes the engine's drivers resize: FAT, NTFS, ext2/3/4,
// Linux swap, the hidden backup partition and HFS+.
constexpr uint32_t kDriverResizable = 0x1C001F7;

// The used neighbour of a partition in its own list, passing free blocks.
CPartition* UsedNeighbour(CPartition* p, bool forward) {
    CPartition* n = forward ? p->GetNextPartition() : p->GetPrevPartition();
    while (n != nullptr && n->IsFreeSpace()) {
        n = forward ? n->GetNextPartition() : n->GetPrevPartition();
    }
    return n;
}

uint64_t FreeSizeBeside(CPartition* p, bool forward) {
    CPartition* n = forward ? p->GetNextPartition() : p->GetPrevPartition();
    return n != nullptr && n->IsFreeSpace() ? n->GetSize() : 0;
}

// W and X bits of a formatted file system, by its code.
void TypeBits(uint8_t code, ACT_FLAGS* f) {
    uint64_t w = 0;
    uint32_t x = 0;
    switch (code) {
        case kFsFat16:
        case kFsFat12:
        case kFsFat32:
            w = 0x20003100000ull | (code == kFsFat32 ? 0x10102C8C011030ull : 0x10100C8C011030ull);
            x = X(4) | X(5) | X(6);
            break;
        case kFsApfs:
            w = 0x2200D000030ull;
            x = X(6);
            break;
        case kFsNtfs:
            w = 0x1072BC8F111030ull;
            x = X(4) | X(5) | X(6);
            break;
        case kFsExt2:
        case kFsExt3:
        case kFsExt4:
            w = 0x1002308F111030ull;
            x = X(4) | X(5);
            break;
        case kFsSwap:
        case kFsSwap2:
            w = 0x20000011000ull;
            break;
        case kFsHfs:
            w = 0x1002308F111030ull;
            x = X(4) | X(5) | X(6);
            break;
        case kFsExFat:
        case kFsReFs:
        case kFsReFs3:
            w = 0x1002308F100030ull;
            x = X(4) | X(5) | X(6);
            break;
        case kFsXfs:
        case kFsBtrFs:
            w = 0xC000030ull;
            break;
        default:
            break;
    }
    f->W |= w;
    f->X |= x;
}

bool IsMergeSource(CPartition* p) {
    return p->IsFAT() || p->IsNTFS() || p->IsHFS() || p->IsAPFS();
}

bool IsMergeTarget(CPartition* p) {
    return p->IsFAT() || p->IsNTFS() || p->IsHFS() || p->IsExFAT() || p->IsAPFS();
}

bool IsSpecialOrBackupFree(CPartition* p) {
    return p->IsOEM() || p->IsMsr() || p->IsGptProtective() || p->IsBackupHaven();
}

}  // namespace

const char* CPartition::OperationDeniedReason(int reason) {
    static const char* const kNames[] = {"kNotDefined",
                                         "kErrorneous",
                                         "kFreespace",
                                         "kExtended",
                                         "kNotFormattedOrCSPVOrAPFSPS",
                                         "kIsOEM",
                                         "kDiskOffline",
                                         "kNoSuitableRightPart",
                                         "kNonResiable",
                                         "kSomeIntermediatePartsNotMovable",
                                         "kRightPartNotResizable",
                                         "kRightPartNotMovable",
                                         "kProductRequiresLeftPartHFS",
                                         "kDiskIsNotMbrOrGpt",
                                         "kFreespaceBetweenCSPVandAppleBoot"};
    return reason >= 0 && reason < 15 ? kNames[reason] : "kUndefined";
}

uint32_t CPartition::GetActionFlags(ACT_FLAGS* flags, int check, int* reason) {
    if (flags == nullptr) {
        return api::kEngBadParam;
    }
    *flags = ACT_FLAGS{};
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    uint64_t& w = flags->W;
    uint32_t& x = flags->X;
    const bool dynamic = disk->IsDynamic();
    const bool virt = IsVHD();
    const bool system = IsSystem();
    const bool hidden = IsHidden();
    const bool error = IsError();
    const uint32_t diskFlags = disk->GetFlags();
    const bool special = (diskFlags & 0x1000) && (diskFlags & 0x40000);
    const bool mbr = disk->DiskType == kDiskMbr;
    const bool gpt = disk->DiskType == kDiskGpt;
    const bool free = IsFreeSpace();

    w |= W(40) | W(49) | W(50);
    if (!error) {
        w |= W(42);
    }
    if (error) {
        w |= W(30);
    } else if (free) {
        const bool usable = disk->GetOver2TbRemainderPartition() != this;
        if (usable) {
            w |= W(0) | W(2) | W(3) | W(14) | W(29);
            x |= X(10);
            if (special) {
                w |= W(7);
            }
            if (mbr || gpt) {
                w |= W(10);
                x |= X(5);
            }
        }
        if (IsPrimary()) {
            if (!disk->FindEmptySlotForNewPartition()) {
                w &= ~(W(0) | W(10) | W(14) | W(29) | W(48));
                x &= ~(X(5) | X(10));
            } else if (mbr && usable && disk->GetExtended() == nullptr) {
                w |= W(1);
            }
        }
    } else if (IsExtended()) {
        w |= W(2) | W(3) | W(9) | W(16) | W(30);
        if (special) {
            w |= W(7);
        }
        if (auto* ext = disk->GetExtended()) {
            for (CBaseObj* o = ext->GetHead(); o; o = ext->GetNextObj(o)) {
                ACT_FLAGS inner{};
                static_cast<CPartition*>(o)->GetActionFlags(&inner, 0, nullptr);
                w &= ~(W(2) | W(3)) | (inner.W & (W(2) | W(3)));
            }
        }
    } else if (IsCoreStoragePhysicalVolume() || IsApfsPhysicalStore()) {
        if (IsResizeEnable()) {
            w |= W(16) | W(48);
            if (IsPrimary() && !disk->FindEmptySlotForNewPartition()) {
                w &= ~W(48);
            }
        }
    } else {
        w |= W(2) | W(3) | W(8) | W(10) | W(13) | W(14) | W(15) | W(28) | W(32);
        x |= X(8) | X(9) | X(10);
        if (!dynamic) {
            w |= W(30);
        }
        if (special) {
            w |= W(7);
        }
        if (m_info.u8(I::kOffPartMbrType) != 0) {
            w |= W(9);
        }
        if (IsFormatted() && !virt && !system &&
            IsSystemMountable(Layers().Volumes(), GetFSType())) {
            w |= IsMounted(0) ? W(43) : W(19);
        }
        const uint64_t cylinder = disk->GetPhysicalCylinderSize();
        if (mbr && !IsPrimary()) {
            CPartition* before = UsedNeighbour(this, false);
            CPartition* after = UsedNeighbour(this, true);
            if ((before == nullptr || after == nullptr) &&
                (disk->FindEmptySlotForNewPartition() ||
                 disk->GetNotFreeLogicalPartitionsNumber() == 1)) {
                w |= W(21);
            }
        } else if (mbr && IsResizeEnable() && GetSize() > cylinder) {
            CExtendedPartition* ext = disk->GetExtended();
            CPartition* before = UsedNeighbour(this, false);
            CPartition* after = UsedNeighbour(this, true);
            if (ext == nullptr || (before != nullptr ? before == ext : after == ext)) {
                w |= W(22);
            }
        }
        uint64_t room = FreeSizeBeside(this, false) + FreeSizeBeside(this, true);
        if (IsResizeEnable()) {
            const uint64_t minimum = GetMinSize(nullptr, 1);
            room += GetSize() > minimum ? GetSize() - minimum : 0;
        }
        if (cylinder != 0 && room >= cylinder) {
            w |= W(48);
        }
        if (IsFormatted() && !IsSpecialOrBackupFree(this)) {
            CPartition* partner = UsedNeighbour(this, true);
            if (partner != nullptr && !IsSpecialOrBackupFree(partner) &&
                !partner->IsEncryptedByBitlocker() && IsMergeSource(this) &&
                IsMergeTarget(partner) && partner->GetEnd() >= GetStart() &&
                partner->GetEnd() - GetStart() + 1 <= GetMaxFSSize(false)) {
                w |= W(53);
            }
            if ((IsFAT() || IsNTFS() || IsHFS()) &&
                m_info.u64(I::kOffMinFsSize) + m_info.u64(I::kOffMinSize) <= GetSize()) {
                x |= X(7);
            }
        }
        if (IsFormatted()) {
            TypeBits(GetFSType(), flags);
            if (special && (w & W(5))) {
                w |= W(11);
            }
            if (!IsMounted(0)) {
                w &= ~W(27);
            }
            if (m_info.u32(I::kOffClusterExtra) == 0 ||
                m_info.u32(I::kOffMinCluster) == m_info.u32(I::kOffMaxCluster)) {
                w &= ~W(24);
            }
        }
    }

    // Partitioning style.
    const bool emptySlot = disk->FindEmptySlotForNewPartition() != 0;
    if (gpt && !free) {
        if (!dynamic) {
            x |= X(2);
        }
        if (!disk->DiskRetained) {
            w &= ~W(28);
        } else if (!error && !dynamic) {
            w |= W(18);
            if (!system && IsHideEnable()) {
                w |= W(17);
            }
            if (hidden) {
                w &= ~W(20);
            }
        }
        if (IsGptProtective() || IsOEM()) {
            w &= ~W(28);
        }
        if (gpt_type::Is(m_gptTypeGuid, gpt_type::kBasicData) ||
            gpt_type::Is(m_gptTypeGuid, gpt_type::kHfsPlus)) {
            x |= X(17) | X(19);
            if (!system) {
                x |= X(16);
            }
        }
        x |= X(18);
    }
    if (gpt && free && disk->DiskRetained && !emptySlot && GetStart() < (uint64_t{1} << 32)) {
        w &= ~(W(0) | W(10) | W(14) | W(29));
        x &= ~X(5);
    }
    if ((gpt || (mbr && IsPrimary() && !free)) && !emptySlot) {
        w &= ~W(48);
        x &= ~X(7);
    }
    if (mbr && !free && !error && !dynamic) {
        if (IsPrimary() && !IsExtended()) {
            w |= W(18);
        }
        if (!system && IsHideEnable()) {
            w |= W(17);
        }
        if (hidden) {
            w &= ~W(20);
        }
    }
    if (!IsMoveEnable()) {
        w &= ~W(9);
    }
    if (!IsResizeEnable()) {
        w &= ~W(16);
    }
    if (!IsAutoresizeEnable()) {
        w &= ~W(12);
    }

    uint32_t (CPartition::*const steps[])(ACT_FLAGS*) = {
        &CPartition::ApplyBackupHaven,
        &CPartition::ApplyReadOnly,
        &CPartition::ApplyNoPhysicalPartition,
        &CPartition::ApplyMsrOemEtc,
        &CPartition::ApplyMbrAbsent,
        &CPartition::ApplyCommitDisabled,
        &CPartition::ApplyFsOptChanged,
        &CPartition::ApplyDynamicDisk,
        &CPartition::ApplyBitlockerRestrictions,
        &CPartition::ApplyCoreStorageRestrictions,
        &CPartition::ApplyApfsContainerRestrictions,
        &CPartition::ApplySectorSizeRestrictions};
    uint32_t result = 0;
    for (auto step : steps) {
        result = (this->*step)(flags);
        if (result != 0) {
            break;
        }
    }
    if (!check) {
        return result;
    }

    // Redistribution: this partition is the left side.
    int why = 0;
    std::vector<CPartition*> between;
    CPartition* partner = nullptr;
    if (error) {
        why = 1;
    } else if (free) {
        why = 2;
    } else if (IsExtended()) {
        why = 3;
    } else if (!IsFormatted() && !IsCoreStoragePhysicalVolume() && !IsApfsPhysicalStore()) {
        why = 4;
    } else if (IsOEM()) {
        why = 5;
    } else if (diskFlags & kDiskFlagOffline) {
        why = 6;
    } else if ((partner = GetRedistributePart(&between)) == nullptr) {
        why = 7;
    } else if (IsCoreStoragePhysicalVolume()) {
        CPartition* next = GetNextPartition();
        if (next == nullptr || next->IsFreeSpace()) {
            why = 14;
        }
    }
    if (why == 0 && result != 0) {
        why = 15;
    }
    if (why == 0) {
        bool betweenMove = true;
        for (CPartition* p : between) {
            ACT_FLAGS f{};
            const uint32_t r = p->GetActionFlags(&f, 0, nullptr);
            if (r != 0) {
                result = r;
                why = 15;
                break;
            }
            betweenMove = betweenMove && (f.W & W(9)) != 0;
        }
        ACT_FLAGS pf{};
        if (why == 0) {
            const uint32_t r = partner->GetActionFlags(&pf, 0, nullptr);
            if (r != 0) {
                result = r;
                why = 15;
            }
        }
        if (why == 0) {
            if (!(w & W(16))) {
                why = 8;
            } else if (!betweenMove) {
                why = 9;
            } else if (!(pf.W & W(16))) {
                why = 10;
            } else if (!(pf.W & W(9))) {
                why = 11;
            } else if (!mbr && !gpt) {
                why = 13;
            } else {
                w |= W(51);
            }
        }
    }
    if (reason != nullptr) {
        *reason = why;
    }
    return result;
}

int CPartition::IsActionEnable(int action) {
    ACT_FLAGS f{};
    GetActionFlags(&f, 0, nullptr);
    switch (action) {
        case pafFileProcessing:
            return (f.W >> 52) & 1;
        case pafMakePrimary:
            return (f.W >> 21) & 1;
        case pafMakeLogical:
            return (f.W >> 22) & 1;
        case pafW13:
            return (f.W >> 13) & 1;
        case pafW15:
            return (f.W >> 15) & 1;
        case pafMove:
            return (f.W >> 9) & 1;
        case pafResize:
            return (f.W >> 16) & 1;
        case pafBackupToVd:
            return (f.X >> 8) & 1;
        case pafIncrementToVd:
            return (f.X >> 9) & 1;
        case pafRestoreFromVd:
            return (f.X >> 10) & 1;
        case pafX4:
            return (f.X >> 4) & 1;
        case pafX5:
            return (f.X >> 5) & 1;
        default:
            return 0;
    }
}

// --- restriction steps -------------------------------------------------------

uint32_t CPartition::ApplyBackupHaven(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    const bool haven = IsBackupHaven();
    if (haven) {
        f->W &= ~(W(8) | W(13) | W(14) | W(15));
        f->X &= ~(X(4) | X(5) | X(8) | X(9) | X(10));
    }
    if (haven || IsBackupHavenBoot(true, true)) {
        f->W &= 0xFFDFFFF7EDE5FFFFull;
        f->X &= ~(X(6) | X(7));
        if (IsDynamic()) {
            f->W &= ~(W(9) | W(16) | W(30));
        }
    }
    return 0;
}

uint32_t CPartition::ApplyReadOnly(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    if (IsReadOnly() || (CModelRoot::m_ReadOnlyWork && !IsVHD())) {
        f->W &= 0x40D28F200C88B1C0ull;
        f->X &= 0xFFF0FB10u;
    }
    return 0;
}

uint32_t CPartition::ApplyNoPhysicalPartition(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    if (m_pPhysical == nullptr) {
        f->X &= ~(X(6) | X(7));
    }
    return 0;
}

uint32_t CPartition::ApplyMsrOemEtc(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    if (IsMsr() || IsOEM() || IsGptProtective()) {
        f->W &= ~(W(24) | W(53));
        f->X &= ~(X(6) | X(7));
    }
    return 0;
}

uint32_t CPartition::ApplyMbrAbsent(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    if (disk->IsMBRAbsent()) {
        f->W &= 0xFFD6FF7B9F9E29FCull;
        f->X &= ~(X(5) | X(7));
    }
    return 0;
}

uint32_t CPartition::ApplyCommitDisabled(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr) {
        return kBioErrInternal;
    }
    if (!disk->IsCommitEnabled()) {
        f->W &= 0xD8D6FFFE8E98B9FCull;
        f->X &= ~0xEFu;  // of X0 to X7 only X4 stays
    }
    return 0;
}

uint32_t CPartition::ApplyFsOptChanged(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    CFileSystem* fs = m_pFileSystem;
    CFileSystem* physical = fs != nullptr ? fs->GetPhysicalFS() : nullptr;
    if (CBaseObj::Valid(fs) && CBaseObj::Valid(physical)) {
        const _PARTITION_INFO* a = fs->GetInfoPtr();
        const _PARTITION_INFO* b = physical->GetInfoPtr();
        if (a->u8(I::kOffFSType) != b->u8(I::kOffFSType) ||
            a->u32(I::kOffClusterSize) != b->u32(I::kOffClusterSize)) {
            f->X &= ~X(7);
        }
    }
    return 0;
}

uint32_t CPartition::ApplyDynamicDisk(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr) {
        return kBioErrInternal;
    }
    if (disk->IsDynamic() && !IsDynamic()) {
        f->W &= 0xFFD6FFFF8F98E9FCull;
        f->X &= ~X(7);
    }
    return 0;
}

uint32_t CPartition::ApplyBitlockerRestrictions(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    if (!IsEncryptedByBitlocker()) {
        return 0;
    }
    const bool unlocked = IsUnlockedBitlocker();
    uint64_t keep = 0x3C08940708E04CFull;
    if (unlocked) {
        for (unsigned bit : {4u,  5u,  8u,  12u, 13u, 14u, 15u, 16u, 20u, 26u, 27u, 31u,
                             34u, 35u, 37u, 39u, 41u, 48u, 52u, 59u, 60u, 62u, 63u}) {
            keep |= W(bit);
        }
    }
    f->W &= keep;
    f->X &= ~(X(2) | X(3) | X(6) | X(7));
    if (!unlocked) {
        f->X &= ~(X(4) | X(5) | X(8) | X(9) | X(10));
    }
    f->X = (f->X & ~X(24)) | ((f->X & X(4)) ? X(24) : 0);
    return 0;
}

uint32_t CPartition::ApplyCoreStorageRestrictions(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    if (IsCoreStoragePhysicalVolume()) {
        f->W &= 0xC3814020810043ull;
        f->X &= 0xFAF0F800u;
    }
    return 0;
}

uint32_t CPartition::ApplyApfsContainerRestrictions(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    if (IsApfsPhysicalStore()) {
        f->W &= 0xCB834060810043ull;
        f->X &= 0xFAF0F800u;
    }
    return 0;
}

uint32_t CPartition::ApplySectorSizeRestrictions(ACT_FLAGS* f) {
    if (f == nullptr) {
        return api::kEngBadParam;
    }
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr) {
        return kBioErrInternal;
    }
    if (!disk->IsSectorSizeSupported()) {
        f->W &= ~(W(49) | W(50));
    }
    return 0;
}

// --- the tests the bits rest on -----------------------------------------------

bool CPartition::IsMoveEnable() {
    if (IsFreeSpace() || IsGptProtective()) {
        return false;
    }
    const bool oem = IsOEM();
    const bool msr = IsMsr();
    if (!oem && !msr && !IsSupported() && !OptionBit(56)) {
        return false;  // "Enable move for unsupported partitions" is off
    }
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (msr) {
        // The Windows system partition moves only behind the Mac's own.
        CPartition* prev = disk != nullptr ? disk->GetPrevNotFreePartition(this) : nullptr;
        if (prev == nullptr || !((prev->IsGPT() && prev->IsAppleBoot()) || prev->IsHFS())) {
            return false;
        }
    }
    if (oem && !(IsGPT() && !IsRetained() && !IsDynamic())) {
        return false;
    }
    if (IsHotPatUsing(nullptr, nullptr)) {
        return false;
    }
    return !IsEncryptedByBitlocker();
}

bool CPartition::IsResizeEnable() {
    if (IsFreeSpace()) {
        return true;
    }
    return IsResizeAvailableByIOCTL(0) || IsResizeAvailableByVDS(0, false) ||
           IsResizeAvailableByAppleIOCTL(0) || IsResizeAvailableByAPFS(0) ||
           IsResizeAvailableByAppleDiskManagment(0) || IsResizeAvailableByVOZD(0);
}

bool CPartition::IsAutoresizeEnable() {
    if (IsFormatted() && IsEncryptedByBitlocker() && IsUnlockedBitlocker()) {
        return true;
    }
    if (IsApfsPhysicalStore()) {
        return false;
    }
    return IsResizeEnable();
}

bool CPartition::IsResizeAvailableInGeneral() {
    if (IsFreeSpace()) {
        return true;
    }
    if (IsOEM() || IsGptProtective() || IsMsr()) {
        return false;
    }
    if (IsGPT() && gpt_type::Is(m_gptTypeGuid, gpt_type::kAppleBoot)) {
        return false;
    }
    return IsHotPatUsing(nullptr, nullptr) == 0;
}

bool CPartition::IsResizeAvailableByAppleIOCTL(uint64_t newSize) {
    if (!IsResizeAvailableInGeneral()) {
        return false;
    }
    const uint32_t sector = GetSectorSize();
    return (IsOEM() || IsMsr() || IsSupported()) && IsHFS() && IsMounted(0) &&
           !IsExcludedFromCommit() && (IsFormatted() || IsExtended()) &&
           !IsCoreStorageLogicalVolume() && !IsCoreStoragePhysicalVolume() &&
           (newSize == 0 || (sector != 0 && newSize * sector % 4096 == 0));
}

bool CPartition::IsResizeAvailableByAppleDiskManagment(uint64_t) {
    // DiskManagement resizes a logical volume with its physical volume, so
    // only a group of one logical volume can follow a physical volume.
    if (!IsResizeAvailableInGeneral() || !IsCoreStoragePhysicalVolume() || IsExcludedFromCommit()) {
        return false;
    }
    CComputer* comp = GetComputer();
    return comp != nullptr && comp->CheckCoreStoragePhysicalVolumeHostsSimpleGroup(this, nullptr);
}

bool CPartition::IsResizeAvailableByAPFS(uint64_t) {
    return IsResizeAvailableInGeneral() && IsApfsPhysicalStore() && !IsExcludedFromCommit();
}

bool CPartition::IsResizeAvailableByVOZD(uint64_t) {
    if (!IsResizeAvailableInGeneral()) {
        return false;
    }
    const uint8_t code = GetFSType();
    return (IsFormatted() || IsExtended()) &&
           (IsOEM() || IsMsr() || IsSupported() || OptionBit(57)) && !IsEncryptedByBitlocker() &&
           code <= 24 && ((kDriverResizable >> code) & 1) != 0 && !IsSystem() &&
           !IsCoreStoragePhysicalVolume() && !IsCoreStorageLogicalVolume();
}

// --- the partner of a redistribution --------------------------------------------

CPartition* CPartition::GetRedistributePart(std::vector<CPartition*>* between) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return nullptr;
    }
    CPartition* p = disk->GetNextNotFreePartition(this);
    if (p != nullptr && IsCoreStoragePhysicalVolume() && p->IsGPT() && p->IsAppleBoot()) {
        // The CoreStorage resize moves the Apple boot partition itself.
        p = disk->GetNextNotFreePartition(p);
    }
    for (; p != nullptr; p = disk->GetNextNotFreePartition(p)) {
        const bool passed = (p->IsGPT() && p->IsAppleBoot()) || p->IsMsr() ||
                            gpt_type::Is(p->GetVolumeGptTypeGUID(), gpt_type::kAppleKernelCoreDump);
        if (passed) {
            if (between != nullptr) {
                between->push_back(p);
            }
            continue;
        }
        if (p->IsError() || p->IsExtended() || !p->IsFormatted() || p->IsOEM()) {
            return nullptr;
        }
        return p;
    }
    return nullptr;
}
