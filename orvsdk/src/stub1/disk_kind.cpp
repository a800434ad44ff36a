// Turning an MBR partition from logical into primary and back in place:
// its data stays, only the tables change (a primary that needs room for an
// extended boot record in front of it first moves through the disk's move).
//
// The table is written once, at the end, with the partition at its new
// kind: the entry never leaves the table on disk, so that a power cut
// cannot leave a partition that no table describes.
#include <algorithm>

#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "orv/acts.h"
#include "part.h"
#include "runtime/log_api.h"

namespace {

constexpr uint8_t kFlagsPrimary = uint8_t(kEntryPrimary | kNoSlot << 5);  // 0xE2
// Logical: bits 0, 2, 3 and 4 kept, not primary, no retained slot.
constexpr uint8_t kKeptForLogical = 0x1D;
constexpr uint8_t kFlagsLogical = uint8_t(kNoSlot << 5);  // 0xE0

// The entry's flags byte with `set` on top of the bits kept.
void SetEntryFlags(CPartition* part, uint8_t keep, uint8_t set) {
    tag_Partition e{};
    part->GetParams(&e);
    e.flags = uint8_t((e.flags & keep) | set);
    part->SetParams(&e);
}

// The used or free neighbour of a primary-list entry, one free block
// stepped over.
CPartition* Neighbour(CDisk* disk, CPartition* part, bool next) {
    CPartition* n = next ? disk->GetNextPartition(part) : disk->GetPrevPartition(part);
    if (n != nullptr && n->IsFreeSpace()) {
        n = next ? disk->GetNextPartition(n) : disk->GetPrevPartition(n);
    }
    return n;
}

// The lock that keeps every user off the volume while its table entry
// changes; nothing is held in virtual mode.
class WriteLock {
public:
    explicit WriteLock(CPartition* part) : m_part(part) {}
    uint32_t Take() {
        const uint32_t r = m_part->LockToWriteEx(0, 1);
        m_held = r == 0;
        return r != 0 ? ORV_ERROR(r) : 0;
    }
    ~WriteLock() {
        if (m_held) {
            m_part->UnLock();
        }
    }

private:
    CPartition* m_part;
    bool m_held = false;
};

}  // namespace

uint32_t CDisk::MakePartitionPrimary(CPartition* part) {
    if (part == nullptr || !CPartition::Valid(part) || part->GetDisk() != this) {
        return api::kEngPartNotValid;
    }
    CExtendedPartition* ext = GetExtended();
    if (DiskType != kDiskMbr || ext == nullptr || part->IsPrimary() || part->IsFreeSpace() ||
        part->GetExtendedPartition() != ext) {
        return api::kEngPartNotValid;
    }
    // Only the first or the last logical partition can leave the chain.
    const bool first = ext->GetFirstNotFreePartition() == part;
    const bool last = ext->GetLastNotFreePartition() == part;
    if (!first && !last) {
        return api::kEngPartNotValid;
    }
    if (GetUsedPrimarySlots() >= 4 && ext->GetNotFreePartitionsNumber() > 1) {
        // The partition needs a slot of its own besides the extended one.
        return api::kEngNoPrimarySlot;
    }
    if (!part->IsActionEnable(CPartition::pafMakePrimary)) {
        return api::kEngBadOpCode;
    }
    WriteLock lock(part);
    if (uint32_t r = lock.Take(); r != 0) {
        return r;
    }
    const uint16_t letter = part->GetLetter();
    part->SetStoredLetter(letter);
    const uint64_t start = part->GetStart();
    const uint64_t end = part->GetEnd();
    const uint64_t oldStart = start;
    const uint64_t oldSize = part->GetSize();
    CPartition* following = ext->GetNextNotFreePartition(part);

    uint32_t r = ext->RemoveEntry(part);
    if (r == 0) {
        r = ext->CorrectPartitionsList();
    }
    const bool alone = ext->IsEmpty() != 0;
    if (r == 0) {
        if (alone) {
            r = DeleteExtended();
        } else if (first) {
            const uint64_t epr =
                SetEPRPosition(end + 1, following != nullptr ? following->GetStart() : end + 1, 2);
            r = epr != 0 ? ext->SetStartEnd(epr, ext->GetEnd(), 0) : api::kEngNoFreeSpace;
        } else {
            r = ext->SetStartEnd(ext->GetStart(), start - 1, 0);
        }
    }
    if (r == 0) {
        part->SetExtendedPartition(nullptr);
        SetEntryFlags(part, 0xFF, kFlagsPrimary);
        r = AddPartition(part);
        if (r == 0) {
            r = CorrectPartitionsList();
        }
    } else if (ext != nullptr && CExtendedPartition::Valid(ext) && GetExtended() == ext) {
        // The chain takes the partition back: the table is never written
        // without it.
        ext->AddPartition(part);
    }
    const uint32_t committed = Commit(0, 1);
    if (r == 0) {
        r = committed;
    }
    // The boot sector names the partition's new table entry once that
    // entry is on the disk.
    if (r == 0) {
        part->CorrectBootRecord();
    }
    part->SetStoredLetter(0);
    if (r == 0 && m_writeEnable) {
        part->CorrectWindowsAfterMoveResize(oldStart, oldSize, 1);
    }
    if (m_writeEnable) {
        BootIni_SetCorrect(1);
        LinuxBoot_SetCorrect(1);
    }
    return r;
}

uint32_t CDisk::MakePartitionLogical(CPartition* part, int inModel) {
    if (part == nullptr || !CPartition::Valid(part) || part->GetDisk() != this ||
        DiskType != kDiskMbr || !part->IsPrimary() || part->IsExtended() || part->IsFreeSpace()) {
        return api::kEngPartNotValid;
    }
    if (inModel == 0 && !part->IsActionEnable(CPartition::pafMakeLogical)) {
        return api::kEngBadOpCode;
    }
    part->SetStoredLetter(part->GetLetter());
    CPartition* prev = Neighbour(this, part, false);
    CPartition* next = Neighbour(this, part, true);
    const uint64_t start = part->GetStart();
    const uint64_t end = part->GetEnd();
    const uint64_t ownCylinder = GetCylinderStart(start);
    uint64_t newStart = prev != nullptr ? GetNextCylinderStart(prev->GetEnd()) : ownCylinder;
    newStart = CorrectLogicalStart(std::max(newStart, ownCylinder));
    uint64_t newEnd = next != nullptr ? GetPrevCylinderEnd(next->GetStart()) : GetCylinderEnd(end);
    newEnd = CorrectPartitionEnd(std::min(newEnd, GetCylinderEnd(end)));
    const bool moving =
        newStart != start && part->IsMoveEnable() && (inModel != 0 || newStart > start);
    if (!moving) {
        newStart = start;
    }
    if (newEnd <= newStart) {
        return api::kEngNoFreeSpace;
    }
    uint64_t newSize = newEnd - newStart + 1;
    if (inModel != 0) {
        newSize = std::min(newSize, part->GetSize());
    }
    // The extended boot record needs the sector before the partition.
    const uint64_t low = prev != nullptr ? prev->GetEnd() + 1 : GetFirstUsableSector();
    if (newStart <= low && !(prev != nullptr && prev->IsExtended())) {
        return api::kEngNoFreeSpace;
    }
    if (newSize != part->GetSize() && part->GetMinSize(nullptr, 1) > newSize) {
        return api::kEngNoFreeSpace;
    }
    uint32_t r = 0;
    if (moving || newSize != part->GetSize()) {
        // The data moves under the disk's own protection; the table keeps
        // the partition primary until it lies where a logical one can.
        _MOVE_PARTITION_INFO move{};
        move.moveFlags = kMoveAutoresize;
        move.NewStart = newStart;
        move.NewSize = newSize;
        move.partition.handle = part->GetHandle();
        move.exactStart = 1;
        const int correction = IsBoundariesCorrectionEnabled() ? 1 : 0;
        SetBoundariesCorrectionEnabled(0);
        r = MovePartition(&move, 1, inModel == 0 ? 1 : 0, 0, 0);
        SetBoundariesCorrectionEnabled(correction);
        if (r != 0) {
            part->SetStoredLetter(0);
            return r;
        }
    }
    WriteLock lock(part);
    if (inModel == 0) {
        if (uint32_t l = lock.Take(); l != 0) {
            part->SetStoredLetter(0);
            return l;
        }
    }
    const uint64_t partStart = part->GetStart();
    const uint64_t partEnd = part->GetEnd();
    CExtendedPartition* ext = GetExtended();
    const bool extBefore = ext != nullptr && prev == ext;
    const bool extAfter = ext != nullptr && next == ext;
    if (ext != nullptr && !extBefore && !extAfter) {
        // One extended partition a disk: it must border the partition.
        part->SetStoredLetter(0);
        return api::kEngNoFreeSpace;
    }
    if (DeletePrimarySlotByPart(part) != 0) {
        DeletePrimarySlotByNum(part->GetSlotNumber());
    }
    r = RemoveEntry(part);
    if (r == 0) {
        r = CorrectPartitionsList();
    }
    // The extended partition starts on the partition's cylinder (its boot
    // record in front of the partition), never over the entry before it;
    // it ends on a cylinder end short of the entry after it.
    uint64_t extFirst = GetCylinderStart(partStart);
    if (extFirst >= partStart) {
        extFirst = GetCylinderStart(partStart - 1);
    }
    extFirst = std::max(extFirst, std::min(GetLogicalCylinderSize(), partStart - 1));
    if (prev != nullptr && !extBefore && extFirst <= prev->GetEnd()) {
        extFirst = prev->GetEnd() + 1;
    }
    uint64_t extLast = std::max(CorrectPartitionEnd(partEnd), partEnd);
    if (next != nullptr && !extAfter && extLast >= next->GetStart()) {
        extLast = next->GetStart() - 1;
    }
    if (r == 0 && ext == nullptr) {
        r = CreateExtended(extFirst, extLast - extFirst + 1);
        ext = GetExtended();
        if (r == 0 && ext == nullptr) {
            r = api::kEngNoFreeSpace;
        }
    }
    if (r == 0) {
        if (extBefore) {
            r = ext->SetStartEnd(ext->GetStart(), extLast, 0);
        } else {
            r = ext->SetStartEnd(extFirst, extAfter ? ext->GetEnd() : extLast, 0);
        }
    }
    if (r == 0) {
        SetEntryFlags(part, kKeptForLogical, kFlagsLogical);
        r = ext->AddPartition(part);
        if (r == 0) {
            r = CorrectPartitionsList();
        }
        if (r == 0 && part->IsBootable()) {
            r = part->MakeNotBootable(0);
        }
        // The new chain goes on the disk before sector 0 drops the primary
        // entry: in between the partition shows in both tables, never in
        // none. Then the table, then the boot sector that names its place.
        if (r == 0 && m_writeEnable) {
            r = ext->CommitNew(nullptr);
            if (r == 0) {
                r = Commit(0, 1);
            }
            if (r == 0) {
                part->CorrectBootRecord();
            }
        }
    } else {
        // The partition goes back where it was, still primary: a table
        // without it is never written.
        AddPartition(part);
    }
    part->SetStoredLetter(0);
    if (m_writeEnable) {
        BootIni_SetCorrect(1);
        LinuxBoot_SetCorrect(1);
    }
    return r;
}
