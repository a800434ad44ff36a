// What a disk is (its information record) and what may be done with it (its
// action flags), and whether it has room for a new partition.
#include <cstring>

#include "comp.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "model_root.h"
#include "part.h"
#include "part_guids.h"
#include "vd_arc.h"
#include "vhd/local_image.h"
#include "zodure/layout_ini.h"

namespace {

using D = _DISK_INFO;
using P = _PARTITION_INFO;

// The 64-bit one is needed because action bits go beyond 31; shifting a 32-bit value by 35 would
// be undefined. The bit must stay below 64 here and below 32 in X.
constexpr uint64_t W(unsigned bit) {
    return uint64_t{1} << bit;
}
constexpr uint32_t X(unsigned bit) {
    return uint32_t{1} << bit;
}

bool FlagBit(uint32_t flags, unsigned bit) {
    return (flags >> bit) & 1;
}

// Below this a disk is no migration target unless "Migrate to all disks" is
// on: 2.2 TiB of 512-byte sectors.
constexpr uint64_t kMigrationMinSectors = 0x119999998ull;

}  // namespace

// Walks the partitions and asks each for its action flags: W0 on free space means a partition can
// be created there, W16 on any of them means a resize is possible. A null pointer drops the resize
// question and lets the walk stop at the first usable free space.
int CDisk::CanCreateNewPart(int* resizable) {
    if (resizable != nullptr) {
        *resizable = 0;
    }
    if (IsDynamic() || DiskType > kDiskGpt) {
        return 0;
    }
    const bool slot = FindEmptySlotForNewPartition() != 0;
    bool creatable = false;
    bool resize = false;
    CPartition* p = GetFirstPartition();
    if (p != nullptr && p->IsExtended()) {
        p = ExtendedFirst(false);
    }
    for (; p != nullptr && !(creatable && (resize || resizable == nullptr));
         p = GetNextPartitionEx(p)) {
        // With no empty slot the primary areas are ruled out, but the others are still asked, so a
        // full table alone does not make the answer 0.
        if (!slot && p->IsPrimary()) {
            continue;
        }
        const bool wantFree = !creatable && p->IsFreeSpace();
        const bool wantResize = resizable != nullptr && !resize;
        if (!wantFree && !wantResize) {
            continue;
        }
        ACT_FLAGS f{};
        // A partition that cannot report its flags counts as offering nothing; the walk goes on.
        if (p->GetActionFlags(&f, 0, nullptr) != 0) {
            continue;
        }
        if (wantFree && (f.W & W(0))) {
            creatable = true;
        }
        if (wantResize && (f.W & W(16))) {
            resize = true;
        }
    }
    if (resizable != nullptr) {
        *resizable = resize ? 1 : 0;
    }
    return creatable ? 1 : 0;
}

int CDisk::CanCreateNewPartDueToMacHfsResize(CPartition** out) {
    if (DiskType != kDiskGpt || IsDynamic() || !FindEmptySlotForNewPartition()) {
        return 0;
    }
    CPartition* hfs = nullptr;
    for (CPartition* p = GetFirstNotFreePartitionEx(); p; p = GetNextNotFreePartitionEx(p)) {
        if (p->IsHFS()) {
            hfs = p;
            break;
        }
    }
    // The first HFS partition must also be the last used one, so a disk with two of them gets 0.
    if (hfs == nullptr || GetNextNotFreePartitionEx(hfs) != nullptr) {
        return 0;
    }
    // Brings the partition's record up to date before its sizes are read through GetInfoPtr.
    if (hfs->GetInfo(nullptr, 0, 0, 0) != 0) {
        return 0;
    }
    const _PARTITION_INFO* r = hfs->GetInfoPtr();
    const uint64_t maxSize = r->u64(P::kOffMaxSize);
    const uint64_t minSize = r->u64(P::kOffMinSize);
    // The limit below is one byte under 16 GiB, so exactly 16 GiB passes: 33554432 spare sectors
    // of 512 bytes are 17179869184 bytes. Comparing the sizes first keeps the unsigned subtraction
    // from wrapping.
    const uint64_t sector = r->u32(P::kOffSectorSize);
    // At least 16 GiB could be given up.
    if (maxSize <= minSize || (maxSize - minSize) * sector <= 0x3FFFFFFFFull) {
        return 0;
    }
    if (out != nullptr) {
        *out = hfs;
    }
    return 1;
}

// Rebuilds the disk's own record and, when info is given, copies it there. The caller's record is
// also input: it may name another disk whose size is to be reported, and it carries request flags.
// Both must be read before the copy overwrites them. The correction methods pass null just to
// refresh the stored record.
uint32_t CDisk::GetInfo(_DISK_INFO* info) {
    D& r = m_info;
    const uint32_t flags = m_diskFlags;
    const bool offline = FlagBit(flags, 2);

    r.set_u64(D::kOffSelf, GetHandle());
    ObjID_tag id{};
    GetID(&id);
    std::memcpy(r.raw + D::kOffSelf + 8, &id, sizeof id);
    r.set_u32(D::kOffDiskMark, id.mbrSignature);
    r.set_u32(D::kOffDiskNumber, GetDiskNumber());
    r.set_u32(D::kOffUsedPartitions, offline ? 0 : GetNotFreePartitionsNumber());

    CDisk* target = this;
    if (info != nullptr) {
        ObjID_tag targetId{};
        std::memcpy(&targetId, info->raw + D::kOffSizeDisk + 8, sizeof targetId);
        const uint64_t handle = info->u64(D::kOffSizeDisk);
        uint32_t error = 0;
        // Looks the other disk up by handle, by id or by both; an id of kind 0 counts as absent.
        // With neither, or when nothing valid is found, the disk reports its own size.
        CDisk* found =
            handle != 0 || targetId.kind != 0
                ? GetStubObj<CDisk>(GetStubMan(), handle, targetId.kind != 0 ? &targetId : nullptr,
                                    &error, 0, nullptr)
                : nullptr;
        if (found != nullptr && CDisk::Valid(found)) {
            target = found;
        }
    }
    // The minimum is this disk's and the size is the target's, so a caller can compare what is
    // needed with what the target offers.
    r.set_u64(D::kOffMinSize, GetMinSize());
    r.set_u64(D::kOffSize, target->GetSize());

    if (DiskType == kDiskMbr) {
        r.set_u32(D::kOffPrimaryCount, GetNotFreePrimaryPartitionsNumber());
        r.set_u32(D::kOffLogicalCount, GetNotFreeLogicalPartitionsNumber());
    } else if (DiskType == kDiskGpt) {
        std::memcpy(r.raw + D::kOffLayoutId, m_gptGuid, 16);
        r.set_u32(D::kOffRetained, DiskRetained);
        if (IsDynamic() && IsLdm()) {
            r.set_u32(D::kOffDynRetained, DiskRetained);
        }
    }
    if (IsDynamic()) {
        if (IsLdm()) {
            std::memcpy(r.raw + D::kOffDynamicId, m_dynGuid, 16);
            r.set_u32(D::kOffDynRetained, DiskRetained);
        } else if (IsLvm()) {
            // The same field holds 16 bytes for LDM and 40 for LVM; state bits 32 and 0 tell a
            // reader which one is there.
            std::memcpy(r.raw + D::kOffDynamicId, m_dynUuid, 40);
        }
    }

    // The state bits.
    uint64_t s = 0;
    auto set = [&s](unsigned bit, bool on) {
        if (on) {
            s |= uint64_t{1} << bit;
        }
    };
    set(0, IsDynamic() && IsLvm());
    set(1, IsDynamic());
    set(2, DiskType == kDiskGpt);
    set(3, DiskType == kDiskApt);
    set(4, FlagBit(flags, 8));
    set(5, FlagBit(flags, 0));
    set(6, offline);
    set(8, DoesContainPart(0, nullptr) != 0);
    set(9, GetFirstNotFreePartition() == nullptr);
    set(10, CExtendedPartition::Valid(GetExtended()));
    set(11, DoesContainUnaligned() != 0);
    if (!offline) {
        // An offline disk skips these questions, so bits 12 to 14 stay clear. Bit 13 is the wider
        // answer: it is set when there is room now or when a resize could make some.
        int resizable = 0;
        const int room = CanCreateNewPart(&resizable);
        set(12, room != 0);
        set(13, room != 0 || resizable != 0);
        set(14, CanCreateNewPartDueToMacHfsResize(nullptr) != 0);
    }
    set(15, FlagBit(flags, 3));
    set(16, FlagBit(flags, 4));
    set(17, FlagBit(flags, 5));
    // One identifier that is not empty is enough. The MBR signature is tried first, then the
    // dynamic id, then the GPT disk GUID, which also serves a dynamic GPT disk whose dynamic id is
    // empty.
    bool identity = id.mbrSignature != 0;
    if (!identity && IsDynamic()) {
        identity = IsLdm() ? !gpt_type::IsEmpty(id.dynGuid) : !gpt_type::IsEmpty(id.dynUuid);
    }
    if (!identity && DiskType == kDiskGpt) {
        identity = !gpt_type::IsEmpty(id.diskGuid);
    }
    set(18, identity);
    set(19, IsMBRAbsent());
    set(20, FlagBit(flags, 7) || (!FlagBit(flags, 8) && CModelRoot::m_ReadOnlyWork));
    set(21, FlagBit(flags, 10));
    // Disk flag 12 gates this group. Flag 17 splits it: bits 23 and 24 need it clear and bits 27
    // and 28 need it set, so the two pairs never appear together.
    const bool b12 = FlagBit(flags, 12);
    set(22, b12);
    set(23, b12 && FlagBit(flags, 15) && !FlagBit(flags, 17));
    set(24, b12 && FlagBit(flags, 16) && !FlagBit(flags, 17));
    if (FlagBit(flags, 14)) {
        set(25, m_smartHealth & 1);
        set(26, m_smartHealth & 2);
    }
    const bool b27 = b12 && FlagBit(flags, 17);
    set(27, b27);
    set(28, b27 && FlagBit(flags, 19));
    set(32, IsDynamic() && IsLdm());
    set(33, IsDynamic() && IsVmfs());
    set(34, IsCoreStorageVolume());
    set(36, m_apfsMedia != 0);
    r.set_u32(D::kOffDiskFlags, uint32_t(s));
    // The state does not fit 32 bits, so bits 32 to 39 go into the next byte: bit 33 becomes 0x02
    // there and bit 36 becomes 0x10. A state bit from 40 up would be lost.
    r.set_u8(D::kOffDiskFlags + 4, uint8_t(s >> 32));

    if (FlagBit(flags, 8)) {
        if (ImageRWBlock* image = g_VDList ? g_VDList->GetImage(m_pDiskRWBlock) : nullptr) {
            _VIRTUAL_DRIVE_LOCATOR locator;
            image->GetLocator(&locator, false);
            std::memcpy(r.raw + D::kOffVirtualLocation, locator.raw, sizeof locator.raw);
            _VIRTUAL_DRIVE_BASIC_INFO description;
            image->GetInfo(&description);
            std::memcpy(r.raw + D::kOffVirtualDescription, description.raw, sizeof description.raw);
        }
        r.set_u8(D::kOffVirtualState, FlagBit(flags, 9) ? 1 : 0);
    }

    ACT_FLAGS act{};
    // The only error GetActionFlags returns is for a null pointer, so the result is 0 here and the
    // partitions' records below are refreshed too.
    const uint32_t result = GetActionFlags(&act);
    std::memcpy(r.raw + D::kOffActions, &act, sizeof act);

    if (result == 0) {
        CPartition* p = GetFirstPartition();
        if (p != nullptr && p->IsExtended()) {
            p = ExtendedFirst(false);
        }
        for (; p != nullptr; p = GetNextPartitionEx(p)) {
            p->GetInfo(nullptr, 0, 0, 0);
        }
    }

    if (info != nullptr) {
        // Must be saved first, as the copy on the next line replaces the whole record, request
        // flags included.
        const uint8_t request = info->u8(D::kOffRequestFlags);
        std::memcpy(info->raw, r.raw, sizeof info->raw);
        // With a minimum of 90, an EFI size of 20 and a target of 200 the caller gets 110; with a
        // target of 100 it gets 100. Only the caller's copy is changed, and the stored record
        // keeps the plain minimum.
        if ((request & 4) && DiskType == kDiskMbr) {
            // Room for the EFI system partition a conversion to GPT adds,
            // never more than the target holds.
            const uint64_t withEfi = info->u64(D::kOffMinSize) + GetEFISize();
            const uint64_t cap = info->u64(D::kOffSize);
            info->set_u64(D::kOffMinSize, withEfi < cap ? withEfi : cap);
        }
    }
    return result;
}

// Works in three stages whose order matters: the disk's type and flags grant bits, the partitions
// then confirm or withdraw some, and the restrictions clear what the disk's state forbids. A bit
// granted after its restriction would slip through. An offline disk leaves early with W40 and W62
// alone.
uint32_t CDisk::GetActionFlags(ACT_FLAGS* flags) {
    if (flags == nullptr) {
        return api::kEngBadParam;
    }
    *flags = ACT_FLAGS{};
    uint64_t& w = flags->W;
    uint32_t& x = flags->X;
    const uint32_t df = m_diskFlags;
    w |= W(40);
    if (FlagBit(df, 2)) {
        w |= W(62);
        return 0;
    }
    w |= W(42) | W(49) | W(50);
    if (FlagBit(df, 14)) {
        x |= X(25);
    }
    if (FlagBit(df, 12)) {
        if (FlagBit(df, 13)) {
            w |= W(6);
        }
        if (FlagBit(df, 18)) {
            w |= W(7);
        }
    }
    // Such a disk keeps only the general bits set so far; neither its partitions nor the
    // restrictions below are consulted.
    if (DiskType == kDiskApt) {
        return 0;
    }
    // Of the conversions only the one of an MBR disk to basic GPT is in
    // this model (X0); the bits of the others stay clear.
    const bool mbr = DiskType == kDiskMbr;
    const bool gpt = DiskType == kDiskGpt;
    if (!IsDynamic() && (mbr || gpt)) {
        w |= W(13) | W(14) | W(15) | W(2) | W(3) | W(60) | W(35) | W(0);
        // The disk's free space (its volumes' free clusters and the space
        // between them) can be wiped as well as the whole disk.
        w |= W(4) | W(5);
        if (gpt) {
            if (DiskRetained) {
                w |= W(56) | W(59);
            } else {
                w |= W(63);
                if (IsUefiBoot()) {
                    w |= W(38);
                }
            }
        } else {
            w |= W(56) | W(57) | W(59);
            if (CanConvertToBasicGPT(this)) {
                x |= X(0);
            }
        }
        w |= W(8);
        CComputer* comp = GetComputer();
        if (comp != nullptr && comp->GetEntries() > 1) {
            w |= W(10);
        }
        x |= X(8) | X(9) | X(10);
        const bool migrateAll = (CModelRoot::GetLayout()->u64(layout::kOffOptions64) & W(61)) != 0;
        // X3 builds on W10, so it needs more than one computer entry as well as either the minimum
        // size or the layout option that lifts it.
        if ((w & W(10)) && (GetSize() >= kMigrationMinSectors || migrateAll)) {
            x |= X(3);
        }
    } else if (IsDynamic()) {
        // Dynamic disks start from a much smaller set, and only LDM ones can gain the bits that
        // depend on the table kind and on DiskRetained.
        w |= W(2) | W(3);
        if (mbr || gpt) {
            x |= X(8) | X(9) | X(10);
            if (IsLdm()) {
                w |= W(60) | W(35);
                if (gpt && !DiskRetained) {
                    w |= W(63);
                    if (IsUefiBoot()) {
                        w |= W(38);
                    }
                } else if (mbr && DiskRetained) {
                    w |= W(56) | W(59);
                }
            }
        }
    }

    // What the partitions allow.
    bool any52 = false;
    bool any24 = false;
    bool any35 = false;
    // These start with all their bits set and lose each one that some partition lacks. On a disk
    // without used partitions they stay full and withdraw nothing.
    uint64_t allSpecial = W(13) | W(15) | W(8);
    uint64_t allUsed = W(2) | W(3) | W(7);
    for (CPartition* p = GetFirstNotFreePartitionEx(); p; p = GetNextNotFreePartitionEx(p)) {
        ACT_FLAGS pf{};
        p->GetActionFlags(&pf, 0, nullptr);
        any52 = any52 || (pf.W & W(52));
        any24 = any24 || (pf.X & X(24));
        any35 = any35 || (pf.W & W(35));
        // Backup haven partitions have no say over W13, W15 and W8, but they still count for the
        // W2, W3 and W7 group.
        if (!p->IsBackupHaven() && !p->IsBackupHavenBoot(true, true)) {
            allSpecial &= pf.W;
        }
        allUsed &= pf.W;
    }
    // W52 and X24 are not granted above; they come from the partitions alone, and one partition is
    // enough. W35 is different: it needs the grant above and a partition that has it.
    w = (w & ~W(52)) | (any52 ? W(52) : 0);
    x = (x & ~X(24)) | (any24 ? X(24) : 0);
    if (!any35) {
        w &= ~W(35);
    }
    // Clears only bits of this group: if some partition lacks W15 but all have W13 and W8, just
    // W15 goes and W14 is untouched.
    w &= ~((W(13) | W(15) | W(8)) & ~allSpecial);
    w &= ~((W(2) | W(3) | W(7)) & ~allUsed);

    // Restrictions.
    if (GetFirstNotFreePartition() == nullptr) {
        // An empty disk loses X8 and X9 but not X10, so IsActionEnable can still allow
        // dafRestoreFromVd on it.
        w &= ~(W(35) | W(38) | W(57) | W(59) | W(60) | W(63));
        x &= ~(X(8) | X(9));
    }
    // The same test as state bit 20 in GetInfo; change both together. Flag 8 exempts a disk from
    // the global read-only mode, but flag 7 applies with or without it.
    if (FlagBit(df, 7) || (!FlagBit(df, 8) && CModelRoot::m_ReadOnlyWork)) {
        for (unsigned b :
             {0u, 2u, 3u, 10u, 14u, 35u, 38u, 50u, 56u, 57u, 58u, 59u, 60u, 61u, 63u}) {
            w &= ~W(b);
        }
        x &= ~(X(0) | X(1) | X(3));
    }
    if (!IsSectorSizeSupported()) {
        w &= ~(W(49) | W(50));
    }
    if (!IsCommitEnabled()) {
        for (unsigned b : {0u, 10u, 14u, 35u, 38u, 56u, 57u, 59u, 60u, 61u, 63u}) {
            w &= ~W(b);
        }
        x &= ~(X(0) | X(1));
    }
    if (IsMBRAbsent()) {
        for (unsigned b : {0u, 10u, 13u, 14u, 15u, 56u, 57u, 58u, 61u}) {
            w &= ~W(b);
        }
        // This step comes last and decides W8 and X0 by itself: whatever the grants, partitions
        // and earlier restrictions left in those two bits does not count.
        w = (w & ~W(8)) | (IsCoreStorageVolume() ? W(8) : 0);
        x = (x | X(0)) & ~(X(1) | X(3));
    }
    return 0;
}

// Computes all flags afresh on each call, so the answer follows the current partitions and
// restrictions. An action not listed gives 0.
int CDisk::IsActionEnable(int action) {
    ACT_FLAGS f{};
    GetActionFlags(&f);
    switch (action) {
        case dafFileProcessing:
            return (f.W >> 52) & 1;
        case dafBackupToVd:
            return (f.X >> 8) & 1;
        case dafIncrementToVd:
            return (f.X >> 9) & 1;
        case dafRestoreFromVd:
            return (f.X >> 10) & 1;
        case dafW13:
            return (f.W >> 13) & 1;
        case dafW15:
            return (f.W >> 15) & 1;
        default:
            return 0;
    }
}
