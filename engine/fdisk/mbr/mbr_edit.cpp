// Editing an MBR disk through its items: resize and move, grow, create,
// delete and retype. Each change is written at once; the tree follows only
// a write that succeeded.
#include <algorithm>
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/mbr/mbr_item.h"
#include "fdisk/part_edit.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

// Largest start or length, in sectors, that a slot's 32-bit field can hold. With 512-byte sectors
// (shift 9) the limit is one sector short of 2 TiB.
constexpr uint64_t kMaxSectors = 0xFFFFFFFF;

// The default argument is evaluated where Fail is called, so the log names the caller's line. A
// helper wrapped around Fail would log its own line unless it passed one on.
api::Result Fail(api::IBaseLog* log, api::Result code, int line = __builtin_LINE()) {
    return LogError(log, code, kSrcMbrItem, line);
}

// A slot holds 32-bit sector numbers.
bool FitsSlot(int64_t start, int64_t length, uint32_t shift) {
    // Start and length are tested separately, in sectors. With shift 9 a start of 0x20000000000
    // bytes becomes 0x100000000 sectors, one more than fits.
    return start >= 0 && length >= 0 && (uint64_t(start) >> shift) <= kMaxSectors &&
           (uint64_t(length) >> shift) <= kMaxSectors;
}

// The layout entry of an item: slots 0 to 3 for the primary level, the
// partitions (not the links) beyond them for the logical level.
api::PARTITION_INFORMATION* FindEntry(api::DRIVE_LAYOUT_INFORMATION* layout, bool primary,
                                      int64_t start, int64_t length, uint32_t* index) {
    const uint32_t count = layout->PartitionCount;
    // The scan stops at slot 3 for the primary level and starts at entry 4 for the logical one, so
    // an equal offset at the other level is not taken by mistake.
    for (uint32_t i = primary ? 0 : 4; i < count && (!primary || i < 4); ++i) {
        auto& e = layout->PartitionEntry[i];
        // Type 0 marks an empty slot. At the primary level an extended type is not skipped, since
        // the extended partition is itself an item that can be resized or retyped.
        if (e.PartitionType == 0 || (!primary && IsExtendedType(e.PartitionType))) {
            continue;
        }
        // A negative length matches on the start alone. The pointer returned lies inside the given
        // layout, so look the entry up after reading the layout, not before.
        if (e.StartingOffset == start && (length < 0 || e.PartitionLength == length)) {
            if (index != nullptr) {
                *index = i;
            }
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

// Works out the new start and end in bytes, clamps them to the neighbours and to the logical
// partitions inside, and lets SettleResize decide whether to go on. Only then is the disk written,
// then the item's record and last the free blocks around it. A null request means growing into the
// free space behind the item.
api::Result CMbrDiskItem::ResizeAndMovePartition(CMbrPartItem* item,
                                                 const FDISK_RESIZE_MOVE* request, bool test,
                                                 FDISK_RESIZE_MOVE* answer) {
    if (item == nullptr || item->Disk() != this) {
        return Fail(m_log, api::kErrInvalid);
    }
    if (item->IsFree()) {
        Trace(m_log, "Impossible to resize free block");
        return Fail(m_log, api::kErrInvalid);
    }
    CMbrPartItem* prev = AsMbrPart(item->Prev());
    CMbrPartItem* next = AsMbrPart(item->Next());
    const int64_t sector = int64_t(SectorSize());
    const int64_t oldStart = item->Start();
    const int64_t oldLength = item->Length();
    const int64_t oldEnd = item->End();
    int64_t lower = 0;
    int64_t upper = 0;
    Bounds(item, &lower, &upper);
    // The free blocks around the item start and end where they do now.
    const int64_t freeLower = prev != nullptr && prev->IsFree() ? prev->Start() : lower;
    // These outer limits are kept apart from lower and upper, which bound the partition itself,
    // and are taken before anything changes. The free blocks are sized from them after the write.
    const int64_t freeUpper = next != nullptr && next->IsFree() ? next->End() : upper;
    // The extended partition keeps its logical partitions and the EBR in
    // front of the first of them.
    int64_t maxStart = upper;
    int64_t minEnd = 0;
    if (item->IsExtended()) {
        // maxStart equal to upper means that no logical partition has been met yet, so only the
        // first one sets it, while each later one moves minEnd on. This relies on the children
        // being in start order. With 512-byte sectors and a 32256-byte track, a first logical
        // partition at 1048576 behind a free block gives 1048576 - 32256 - 512 = 1015808. Without
        // logical partitions the values stay at upper and 0 and add no limit.
        for (CItem* l = item->FirstChild(); l != nullptr; l = l->Next()) {
            CMbrPartItem* p = AsMbrPart(l);
            if (p->IsFree()) {
                continue;
            }
            if (maxStart == upper) {
                maxStart = p->Start() - (p->Prev() != nullptr ? int64_t(TrackSize()) : 0) - sector;
            }
            minEnd = p->End();
        }
    }

    int64_t delta = 0;
    int64_t length = oldLength;
    bool keepEnd = false;
    if (request != nullptr) {
        // A larger value would turn negative in the signed arithmetic below.
        if (request->NewLength > uint64_t(INT64_MAX)) {
            return Fail(m_log, api::kErrInvalid);
        }
        delta = request->StartDelta;
        // A length of 1 is a marker, not a size: the end stays where it is and only the start
        // moves. Moving a 100 MiB partition's start up by 10 MiB this way leaves 90 MiB.
        if (request->NewLength == 1) {
            keepEnd = true;
            length = oldLength - delta;
        } else {
            length = int64_t(request->NewLength);
        }
    } else if (next == nullptr || next->IsFree()) {
        // Without a request the partition takes all the room up to upper. If another partition
        // follows directly, the length stays as it was and the call ends below as a no-op.
        length = upper - oldStart;
    }
    if (delta == 0 && length == oldLength) {
        if (answer != nullptr) {
            *answer = FDISK_RESIZE_MOVE{0, uint64_t(length)};
        }
        return api::kOk;
    }

    int64_t newStart = oldStart;
    bool clamped = false;
    if (delta != 0) {
        newStart = MovedStart(oldStart, delta, lower, upper, sector, &clamped);
    }
    int64_t newEnd = oldEnd;
    if (!keepEnd) {
        // Comparing with the room left, instead of adding length to newStart first, keeps a huge
        // requested length from overflowing the sum.
        if (length < 0 || length > upper - newStart) {
            newEnd = upper;
            clamped = true;
        } else {
            // The end is rounded up to a whole sector: 1048576 + 1000 gives 1049600 with 512-byte
            // sectors. Rounding can step past upper, hence the second test.
            newEnd = RoundUp(newStart + length, sector);
            if (newEnd > upper) {
                newEnd = upper;
                clamped = true;
            }
        }
    }
    // The limits set by the logical partitions are applied last, so that no earlier clamp or
    // rounding can leave one of them outside the extended partition.
    if (newStart > maxStart) {
        newStart = maxStart;
        clamped = true;
    }
    if (newEnd < minEnd) {
        newEnd = minEnd;
        clamped = true;
    }
    const ResizePlan plan{oldStart, oldLength, delta, length, newStart, newEnd, upper, clamped};
    bool proceed = false;
    // The test flag and the answer are dealt with here, ahead of any write. When proceed stays
    // false, rc is already the final result.
    api::Result rc = SettleResize(m_log, kSrcMbrItem, "mbr", sector, plan, test, answer, &proceed);
    if (!proceed) {
        return rc;
    }
    if (!FitsSlot(newStart, newEnd - newStart, Shift())) {
        Trace(m_log, "Failed to resize MBR partition: [%llx, + %llx) does not fit in 32 bits",
              (unsigned long long)newStart, (unsigned long long)(newEnd - newStart));
        return Fail(m_log, api::kErrInvalid);
    }
    TraceResize(m_log, "mbr", sector, plan);

    // The edit goes into a freshly read layout, and the entry is looked up by the item's old start
    // and length. If the tree and the layout no longer agree, nothing is found and nothing is
    // written.
    rc = ReadMbrLayout();
    if (rc != api::kOk) {
        return rc;
    }
    Trace(m_log, "Original drivelayout...");
    TraceLayout(m_layout, m_log, int(m_disk.diskNumber), uint32_t(sector));
    uint32_t index = 0;
    api::PARTITION_INFORMATION* entry =
        FindEntry(m_layout, item->Primary(), oldStart, oldLength, &index);
    if (entry == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    if (item->IsExtended()) {
        // Every EBR lies relative to the extended partition's start: the
        // whole chain is written again from the items.
        const api::PARTITION_INFORMATION saved = item->Record();
        // WriteDriveLayout works from the items, so here the record has to change before the write
        // and is put back if the write fails. The other branch edits the layout entry first and
        // the record afterwards.
        item->Record().StartingOffset = newStart;
        item->Record().PartitionLength = newEnd - newStart;
        rc = WriteDriveLayout();
        if (rc != api::kOk) {
            item->Record() = saved;
            return rc;
        }
        // The logical items are built anew from the layout entries beyond the four primary slots;
        // with four entries or fewer BuildTree gets an empty list.
        item->ReleaseAll(true, true);
        const uint32_t count = m_layout->PartitionCount;
        rc = item->BuildTree(count > 4 ? m_layout->PartitionEntry + 4 : nullptr,
                             count > 4 ? count - 4 : 0);
        if (rc != api::kOk) {
            return rc;
        }
    } else {
        entry->StartingOffset = newStart;
        entry->PartitionLength = newEnd - newStart;
        entry->RewritePartition = 1;
        // Entries come in tables of four, and 4 to 7 are the first logical table, which has no
        // logical table before it. For index 9 the loop visits entries 4 to 7 and stretches or
        // shortens the link found there to the new end.
        if (index >= 8) {
            // The link in the table before still spans to the partition's end.
            for (uint32_t k = index / 4 * 4 - 4; k < index / 4 * 4; ++k) {
                auto& link = m_layout->PartitionEntry[k];
                if (IsExtendedType(link.PartitionType)) {
                    link.PartitionLength = newEnd - link.StartingOffset;
                    link.RewritePartition = 1;
                }
            }
        }
        rc = Rewrite(m_layout);
        if (rc != api::kOk) {
            // The cache must not keep the edit the disk refused.
            ReadMbrLayout();
            return rc;
        }
        item->Record().StartingOffset = newStart;
        item->Record().PartitionLength = newEnd - newStart;
    }
    item->NotifyAll(FDISK_NOTIFY_CHANGED, item);

    const int64_t cylinder = int64_t(CylinderSize());
    CItem* level = item->Parent();
    auto place = [&](int64_t start, int64_t size, CItem* before) {
        return PlaceFree(NewFree(start, size, item->Primary()), before, level) != nullptr;
    };
    if (newStart != oldStart) {
        // A free block already in front is refitted to the new gap. Otherwise a new one is made
        // only if the gap reaches a cylinder: with 8225280-byte cylinders, a gap of 1048576 bytes
        // gets no item.
        const int64_t spaceBefore = newStart - freeLower;
        if (prev != nullptr && prev->IsFree()) {
            RefitFree(prev, freeLower, spaceBefore, cylinder);
        } else if (spaceBefore >= cylinder && !place(freeLower, spaceBefore, item)) {
            return Fail(m_log, api::kErrNoMemory);
        }
    }
    if (!keepEnd && newEnd != oldEnd) {
        // Measured to freeUpper rather than upper, because the free block behind may reach further
        // than the partition is allowed to.
        const int64_t spaceAfter = freeUpper - newEnd;
        if (next != nullptr && next->IsFree()) {
            RefitFree(next, newEnd, spaceAfter, cylinder);
        } else if (spaceAfter >= cylinder && !place(newEnd, spaceAfter, next)) {
            return Fail(m_log, api::kErrNoMemory);
        }
    }
    return api::kOk;
}

// The device does the growing here, through AskGrow; this method writes no layout itself. It reads
// the layout back and takes the resulting length from there, not from the size asked for.
api::Result CMbrDiskItem::GrowPartition(CMbrPartItem* item, uint64_t size) {
    if (item == nullptr || item->Disk() != this || item->IsFree()) {
        return Fail(m_log, api::kErrInvalid);
    }
    uint32_t answer = 0;
    api::Result rc = AskGrow(m_device, m_log, item, SectorSize(), size, &answer);
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    rc = ReadMbrLayout();
    if (rc != api::kOk) {
        return rc;
    }
    api::PARTITION_INFORMATION* entry = nullptr;
    for (uint32_t i = item->Primary() ? 0 : 4;
         i < m_layout->PartitionCount && (!item->Primary() || i < 4) && entry == nullptr; ++i) {
        auto& e = m_layout->PartitionEntry[i];
        // The match uses start and partition number and leaves the length out, since the length is
        // what has just changed.
        if (e.PartitionType != 0 && e.RecognizedPartition != 0 &&
            e.StartingOffset == item->Start() &&
            e.PartitionNumber == item->Record().PartitionNumber) {
            entry = &e;
        }
    }
    // If the layout read back shows no growth, the tree already fits it and is left alone.
    if (entry == nullptr || entry->PartitionLength <= item->Length()) {
        return api::kOk;
    }
    // Taken before the record is updated, while the item still has its old length. Growing from
    // 100 to 150 MiB takes 50 MiB from the free space behind.
    const int64_t grown = entry->PartitionLength - item->Length();
    item->Record().PartitionLength = entry->PartitionLength;
    item->NotifyAll(FDISK_NOTIFY_CHANGED, item);
    return ShrinkFreeAfter(item, grown) ? api::kOk : Fail(m_log, api::kErrInvalid);
}

// Turns a free block, or part of it, into a partition. The level of the block decides which volume
// types are accepted: primary or extended outside the extended partition, logical inside it.
api::Result CMbrDiskItem::CreatePartition(CMbrPartItem* freeItem,
                                          const FDISK_CREATE_VOLUME_BASIC& request,
                                          api::PARTITION_INFORMATION* created) {
    if (freeItem == nullptr || freeItem->Disk() != this) {
        return Fail(m_log, api::kErrInvalid);
    }
    if (!freeItem->IsFree()) {
        return Fail(m_log, kErrNotFreeSpace);
    }
    api::Result rc = CheckDriveLayout();
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    const MBR_LAYOUT_INFO info = GetBasicLayoutInfo();
    const bool primary = freeItem->Primary();
    if (primary) {
        if (request.VolumeType != BASIC_VOLUME_PRIMARY &&
            request.VolumeType != BASIC_VOLUME_EXTENDED) {
            return Fail(m_log, api::kErrInvalid);
        }
        if (info.Primaries >= 4) {
            // No free primary slot (the code the retain limit shares).
            return Fail(m_log, kErrRetainedFull);
        }
        if (request.VolumeType == BASIC_VOLUME_EXTENDED && info.Extended != 0) {
            return Fail(m_log, kErrExtendedExists);
        }
    } else if (request.VolumeType != BASIC_VOLUME_LOGICAL) {
        return Fail(m_log, api::kErrInvalid);
    }

    const api::PARTITION_INFORMATION old = freeItem->Record();
    const int64_t sector = int64_t(SectorSize());
    const int64_t cylinder = int64_t(CylinderSize());
    const int64_t blockEnd = freeItem->End();
    int64_t start = 0;
    if (!RequestedStart(freeItem, request, sector, &start)) {
        return Fail(m_log, api::kErrInvalid);
    }
    // Measured before start is raised below. For a block at 0 with a requested start of 0, leading
    // stays 0 even when start moves up to the first track, so that skipped track never becomes a
    // free block of its own.
    const int64_t leading = start - old.StartingOffset;
    int64_t lower = 0;
    int64_t upper = 0;
    Bounds(freeItem, &lower, &upper);
    if (primary && start < int64_t(TrackSize())) {
        start = int64_t(TrackSize());
    }
    if (!primary && start < lower) {
        start = lower;
    }
    // The bounds may reach past the block, but the new partition must stay inside it.
    if (upper > blockEnd) {
        upper = blockEnd;
    }

    api::PARTITION_INFORMATION record = old;
    record.PartitionType =
        request.VolumeType == BASIC_VOLUME_EXTENDED ? kMbrTypeExtendedLba : kMbrNewPartitionType;
    record.BootIndicator = 0;
    record.RecognizedPartition = request.VolumeType == BASIC_VOLUME_EXTENDED ? 0 : 1;
    // Only a primary or extended partition needs a free slot of the four; a logical one goes on
    // with 0.
    uint32_t slot = 0;
    if (primary) {
        rc = GetFreePrimarySlot(&slot);
        if (rc != api::kOk) {
            return rc;
        }
    }
    // A byte size takes precedence, and SizeMiB counts only when Size is 0. The byte size is
    // capped at what 32-bit sector numbers can express.
    uint64_t size = request.Size;
    if (size != 0) {
        if ((size >> Shift()) > kMaxSectors) {
            size = kMaxSectors << Shift();
        }
    } else {
        size = uint64_t{request.SizeMiB} * uint64_t(kEditMiB);
    }
    // The size is compared with the room below INT64_MAX before it is added to start, so an
    // oversized request ends at upper instead of overflowing.
    int64_t end =
        size > uint64_t(INT64_MAX - start) ? upper : RoundUp(start + int64_t(size), sector);
    if (end > upper) {
        end = upper;
    }
    // Raising start and lowering the end can leave nothing, for instance when the block ends
    // within the first track.
    if (end <= start) {
        return Fail(m_log, api::kErrInvalid);
    }
    if (!FitsSlot(start, end - start, Shift())) {
        Trace(m_log, "Failed to create MBR partition: [%llx, + %llx) does not fit in 32 bits",
              (unsigned long long)start, (unsigned long long)(end - start));
        return Fail(m_log, api::kErrInvalid);
    }
    record.StartingOffset = start;
    record.PartitionLength = end - start;
    // The cast loses nothing because FitsSlot has passed: a start of 1048576 with 512-byte sectors
    // gives 2048.
    record.HiddenSectors = uint32_t(uint64_t(start) >> Shift());
    record.PartitionNumber =
        request.VolumeType == BASIC_VOLUME_EXTENDED ? 0 : GetNewPartNum(m_layout);
    record.RewritePartition = 1;

    CMbrPartItem* next = AsMbrPart(freeItem->Next());
    // The space behind is measured to the next item, or to the end of the disk or of the extended
    // partition, so a small gap past the old block joins the new free block.
    const int64_t followingStart = next != nullptr ? next->Start()
                                   : primary       ? int64_t(DiskBytes())
                                                   : AsMbrPart(freeItem->Parent())->End();
    CMbrPartItem* before = nullptr;
    CMbrPartItem* after = nullptr;
    const bool wantBefore = start - old.StartingOffset > cylinder && leading > 0;
    const bool wantAfter = followingStart - end >= cylinder;
    if (wantBefore) {
        before = NewFree(old.StartingOffset, start - old.StartingOffset, primary);
    }
    if (wantAfter) {
        after = NewFree(end, followingStart - end, primary);
    }
    // Both free blocks are made before the tree or the disk is touched, so running out of memory
    // here leaves everything as it was. Deleting a null pointer does nothing.
    if ((wantBefore && before == nullptr) || (wantAfter && after == nullptr)) {
        delete before;
        delete after;
        return Fail(m_log, api::kErrNoMemory);
    }
    // The writer puts the new partition in the slot it is given.
    const uint32_t oldSlot = freeItem->Slot();
    freeItem->SetSlot(slot);
    rc = CommitCreate(freeItem, record, before, after, created,
                      [this] { return WriteDriveLayout(); });
    if (rc != api::kOk) {
        freeItem->SetSlot(oldSlot);
        return Fail(m_log, rc);
    }
    SetModified(true);
    return api::kOk;
}

// Removes a partition and puts free space in its place, joined with free neighbours. An extended
// partition can go only when all its children are free blocks.
api::Result CMbrDiskItem::DeletePartition(CMbrPartItem* item) {
    if (item == nullptr || item->Disk() != this) {
        return Fail(m_log, api::kErrInvalid);
    }
    if (item->IsFree()) {
        Trace(m_log, "A free block has nothing to delete");
        return Fail(m_log, api::kErrInvalid);
    }
    if (item->IsExtended()) {
        for (CItem* l = item->FirstChild(); l != nullptr; l = l->Next()) {
            if (!AsMbrPart(l)->IsFree()) {
                // Its logical partitions would be lost with their EBRs.
                Trace(m_log, "The extended partition still holds logical partitions");
                return Fail(m_log, api::kErrInvalid);
            }
        }
    }
    api::Result rc = CheckDriveLayout();
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    const int64_t diskEnd = int64_t(DiskBytes());
    if (item->Start() >= diskEnd) {
        // An erroneous entry past the disk's end frees no space of it: it
        // only leaves the table (it is the last item, in start order).
        CItem* prev = item->Prev();
        // The layout is written from the items, so the item must leave the tree before the write.
        // It is released only after success, because a failed write has to put it back.
        item->Unlink();
        rc = WriteDriveLayout();
        if (rc != api::kOk) {
            if (prev != nullptr) {
                item->InsertAfter(prev);
            } else {
                // This item is the last one, so having no predecessor means the list is now empty
                // and appending restores its place.
                item->AppendTo(this);
            }
            return Fail(m_log, rc);
        }
        SetModified(true);
        item->ReleaseAll(true, false);
        return api::kOk;
    }
    api::PARTITION_INFORMATION free{};
    free.StartingOffset = item->Start();
    // The free block is cut at the end of the disk: a partition from 900 to 1100 on a disk of 1000
    // leaves a block of 100.
    free.PartitionLength = std::min(item->End(), diskEnd) - item->Start();
    rc = DeleteJoiningFree(item, free, [this] { return WriteDriveLayout(); });
    return rc != api::kOk ? Fail(m_log, rc) : api::kOk;
}

// Changes only the type byte, in the layout first and in the item once the write has succeeded.
// Type 0 is refused because it marks an empty slot.
api::Result CMbrDiskItem::SetPartitionType(CMbrPartItem* item, uint8_t type) {
    if (item == nullptr || type == 0 || item->Disk() != this || item->IsFree()) {
        return Fail(m_log, api::kErrInvalid);
    }
    // An extended type decides where the EBR chain goes: it is never
    // given to a partition or taken from the extended one here.
    if (IsExtendedType(type) != item->IsExtended()) {
        Trace(m_log, "Type 0x%02x cannot replace 0x%02x", type, item->Record().PartitionType);
        return Fail(m_log, api::kErrInvalid);
    }
    api::Result rc = ReadMbrLayout();
    if (rc != api::kOk) {
        return rc;
    }
    Trace(m_log, "Original drivelayout...");
    TraceLayout(m_layout, m_log, int(m_disk.diskNumber), uint32_t(SectorSize()));
    api::PARTITION_INFORMATION* entry =
        FindEntry(m_layout, item->Primary(), item->Start(), item->Length(), nullptr);
    if (entry == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    // The comparison uses the entry just read, and an equal type ends the call without a write or
    // a notification.
    if (entry->PartitionType == type) {
        return api::kOk;
    }
    entry->PartitionType = type;
    entry->RewritePartition = 1;
    rc = Rewrite(m_layout);
    if (rc != api::kOk) {
        // Reading the layout again drops the new type from the cached entry, so a later write
        // cannot carry it to the disk.
        ReadMbrLayout();
        return rc;
    }
    item->Record().PartitionType = type;
    item->NotifyAll(FDISK_NOTIFY_CHANGED, item);
    return api::kOk;
}

}  // namespace fdisk
