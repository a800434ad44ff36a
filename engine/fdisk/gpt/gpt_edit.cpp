// Editing a GPT disk through its items: resize and move, grow, create and
// delete. Each change is written at once; the tree follows only a write
// that succeeded.
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_item.h"
#include "fdisk/part_edit.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

// Every edit first refuses an item that is not a child of this disk. A resize works out the
// reachable range from the neighbours, lets SettleResize decide, changes the matching entry of a
// freshly read layout, and touches the tree only after Rewrite succeeded. Growing goes through
// AskGrow and learns the new length by reading the layout again. Create and delete first compare
// the disk with the tree, then hand the new free blocks and a WriteDriveLayout callback to
// helpers. Offsets and lengths are in bytes, and m_gpt is searched only after ReadGptLayout has
// succeeded.
api::Result Fail(api::IBaseLog* log, api::Result code, int line = __builtin_LINE()) {
    return LogError(log, code, kSrcGptItem, line);
}

// The cast is unchecked, so it must only be given a CGptPartItem or null. Null stays null, which
// lets Prev() and Next() be passed straight in.
CGptPartItem* AsPart(CItem* item) {
    return static_cast<CGptPartItem*>(item);
}

}  // namespace

api::Result CGptDiskItem::ResizeAndMovePartition(CGptPartItem* item,
                                                 const FDISK_RESIZE_MOVE* request, bool test,
                                                 FDISK_RESIZE_MOVE* answer) {
    if (item == nullptr || item->Parent() != this) {
        return Fail(m_log, api::kErrInvalid);
    }
    if (item->IsFree()) {
        Trace(m_log, "Impossible to resize free block");
        return Fail(m_log, api::kErrInvalid);
    }
    CGptPartItem* prev = AsPart(item->Prev());
    CGptPartItem* next = AsPart(item->Next());
    const int64_t sector = int64_t(SectorSize());
    const int64_t oldStart = item->Start();
    const int64_t oldLength = item->Length();
    const int64_t oldEnd = item->End();
    // The usable area bounds every move: beyond it lie the GPT copies.
    const int64_t lower = prev == nullptr  ? UsableStart()
                          : prev->IsFree() ? prev->Start()
                                           : prev->End();
    // A free neighbour lends its whole extent, a used one stops the move at its near edge. With a
    // free block at 1-11 MiB before the item and a used partition starting at 50 MiB behind it,
    // the range is 1-50 MiB.
    const int64_t upper = next == nullptr  ? UsableEnd()
                          : next->IsFree() ? next->End()
                                           : next->Start();

    int64_t delta = 0;
    int64_t length = oldLength;
    if (request != nullptr) {
        // A larger value would turn negative in the signed arithmetic below.
        if (request->NewLength > uint64_t(INT64_MAX)) {
            return Fail(m_log, api::kErrInvalid);
        }
        delta = request->StartDelta;
        length = int64_t(request->NewLength);
    } else if (next == nullptr || next->IsFree()) {
        // Without a request and with a used partition behind, this branch is skipped, the length
        // stays as it was and the call ends below as a success with no change.
        length = upper - oldStart;
    }
    if (delta == 0 && length == oldLength) {
        if (answer != nullptr) {
            *answer = FDISK_RESIZE_MOVE{0, uint64_t(length)};
        }
        return api::kOk;
    }

    int64_t newStart = oldStart;
    // These flags tell the tree update at the end which side to refit. A pure change of length
    // leaves the room before the partition alone.
    bool beforeUnchanged = true;
    int64_t spaceBefore = 0;
    // Set where the bounds cut the request: a test answers what can be
    // reached, a real change is refused rather than placed elsewhere or
    // made shorter than asked.
    bool clamped = false;
    if (delta != 0) {
        newStart = MovedStart(oldStart, delta, lower, upper, sector, &clamped);
        spaceBefore = newStart - lower;
        beforeUnchanged = false;
    }
    int64_t newEnd = upper;
    // Comparing against the remaining room avoids adding first: a length near INT64_MAX plus
    // newStart would overflow. When the length does not fit, newEnd keeps the value of upper.
    if (length > upper - newStart) {
        clamped = true;
    } else {
        newEnd = newStart + length;
    }
    bool afterUnchanged = false;
    int64_t spaceAfter = 0;
    // The end can stay put although the start moved: from 10 MiB with length 20 to 12 MiB with
    // length 18, both end at 30 MiB, and the room behind needs no refit.
    if (newEnd == oldEnd) {
        afterUnchanged = true;
    } else {
        // The end goes up to a whole sector, so with 512-byte sectors 1049000 becomes 1049088.
        // That can pass an upper bound which is not itself on a sector boundary, hence the second
        // comparison.
        newEnd = RoundUp(newEnd, sector);
        if (newEnd > upper) {
            newEnd = upper;
            clamped = true;
        }
        spaceAfter = upper - newEnd;
    }
    const ResizePlan plan{oldStart, oldLength, delta, length, newStart, newEnd, upper, clamped};
    bool proceed = false;
    // Unless proceed comes back true, nothing is written here and rc is already the outcome for
    // the caller.
    api::Result rc = SettleResize(m_log, kSrcGptItem, "gpt", sector, plan, test, answer, &proceed);
    if (!proceed) {
        return rc;
    }
    TraceResize(m_log, "gpt", sector, plan);

    // The table is read afresh, and the entry is looked up by its old start and length. If the
    // disk no longer has such an entry, the resize is refused before any write.
    rc = ReadGptLayout();
    if (rc != api::kOk) {
        return rc;
    }
    Trace(m_log, "Original drivelayout...");
    TraceLayoutEx(m_gpt, m_log, int(m_disk.diskNumber), uint32_t(sector));
    api::PARTITION_INFORMATION_EX* entry = nullptr;
    for (uint32_t i = 0; i < m_gpt->PartitionCount && entry == nullptr; ++i) {
        auto& e = m_gpt->PartitionEntry[i];
        if (IsUsedEntry(e) && e.StartingOffset == oldStart && e.PartitionLength == oldLength) {
            entry = &e;
        }
    }
    if (entry == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    entry->StartingOffset = newStart;
    entry->PartitionLength = newEnd - newStart;
    entry->RewritePartition = 1;
    // The writer moves the hybrid MBR slot along with the entry.
    rc = Rewrite(m_gpt);
    if (rc != api::kOk) {
        return rc;
    }

    item->Record().StartingOffset = newStart;
    item->Record().PartitionLength = newEnd - newStart;
    item->NotifyAll(FDISK_NOTIFY_CHANGED, item);

    const int64_t cylinder = int64_t(CylinderSize());
    // The room from lower to newStart goes to the free block before, or to a new one if there is
    // none. Moving from 10 to 15 MiB behind a used partition that ends at 10 MiB adds a 5 MiB
    // block at 10 MiB.
    if (!beforeUnchanged) {
        if (prev != nullptr && prev->IsFree()) {
            RefitFree(prev, lower, spaceBefore, cylinder);
        } else if (spaceBefore != 0 && AddFree(lower, spaceBefore, item) == nullptr) {
            return Fail(m_log, api::kErrNoMemory);
        }
    }
    if (!afterUnchanged) {
        if (next != nullptr && next->IsFree()) {
            RefitFree(next, newEnd, spaceAfter, cylinder);
        } else if (spaceAfter != 0 && AddFree(newEnd, spaceAfter, next) == nullptr) {
            return Fail(m_log, api::kErrNoMemory);
        }
    }
    return api::kOk;
}

api::Result CGptDiskItem::GrowPartition(CGptPartItem* item, uint64_t size) {
    if (item == nullptr || item->Parent() != this || item->IsFree()) {
        return Fail(m_log, api::kErrInvalid);
    }
    uint32_t answer = 0;
    api::Result rc = AskGrow(m_device, m_log, item, SectorSize(), size, &answer);
    if (rc != api::kOk) {
        // The item's record still has its old length here, so writing the layout from the tree
        // puts the old entry back. If that write fails, its error is returned instead of the one
        // from growing.
        if (answer != 0) {
            api::Result written = WriteDriveLayout();
            if (written != api::kOk) {
                return Fail(m_log, written);
            }
        }
        return Fail(m_log, rc);
    }
    rc = ReadGptLayout();
    if (rc != api::kOk) {
        return rc;
    }
    for (uint32_t i = 0; i < m_gpt->PartitionCount; ++i) {
        const auto& e = m_gpt->PartitionEntry[i];
        // Length is left out of the match because it is what should have changed; start and
        // partition number identify the entry.
        if (!IsUsedEntry(e) || e.StartingOffset != item->Start() ||
            e.PartitionNumber != item->Record().PartitionNumber) {
            continue;
        }
        if (e.PartitionLength <= item->Length()) {
            break;
        }
        // The length on disk counts, not the requested size. Growing from 100 to 140 MiB takes 40
        // MiB from the free block behind.
        const int64_t grown = e.PartitionLength - item->Length();
        item->Record().PartitionLength = e.PartitionLength;
        NotifyAll(FDISK_NOTIFY_CHANGED, item);
        if (!ShrinkFreeAfter(item, grown)) {
            return Fail(m_log, api::kErrInvalid);
        }
        break;
    }
    return api::kOk;
}

api::Result CGptDiskItem::CreatePartition(CGptPartItem* freeItem,
                                          const FDISK_CREATE_VOLUME_BASIC& request,
                                          api::PARTITION_INFORMATION_EX* created) {
    if (freeItem == nullptr || freeItem->Parent() != this) {
        return Fail(m_log, api::kErrInvalid);
    }
    if (!freeItem->IsFree()) {
        return Fail(m_log, kErrNotFreeSpace);
    }
    // WriteDriveLayout writes the table from the children, so a table that changed on disk since
    // the tree was built must be caught before it is overwritten.
    api::Result rc = CheckDriveLayout();
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    uint32_t used = 0;
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        used += AsPart(c)->IsFree() ? 0 : 1;
    }
    if (used >= kGptMaxItems) {
        return Fail(m_log, kErrTableFull);
    }
    // The count excludes the new partition: with three in use a fourth is accepted, with four the
    // request is refused.
    if (Retained() && used >= kRetainedMaxItems) {
        return Fail(m_log, kErrRetainedFull);
    }

    const api::PARTITION_INFORMATION_EX old = freeItem->Record();
    const int64_t sector = int64_t(SectorSize());
    const int64_t cylinder = int64_t(CylinderSize());
    const int64_t blockEnd = freeItem->End();
    int64_t start = 0;
    if (!RequestedStart(freeItem, request, sector, &start)) {
        return Fail(m_log, api::kErrInvalid);
    }
    // Taken before the start may be raised to the usable area, so the bytes skipped by that raise
    // are not counted as free room.
    const int64_t leading = start - old.StartingOffset;
    if (start < UsableStart()) {
        start = UsableStart();
    }
    const int64_t available = blockEnd - start;
    // A size in bytes takes precedence over one in MiB, which is widened to 64 bits before
    // multiplying. If both are zero the length check below refuses the request.
    uint64_t size =
        request.Size != 0 ? request.Size : uint64_t{request.SizeMiB} * uint64_t(kEditMiB);
    // Unlike a resize, a request that is too large is cut to the free block instead of refused.
    if (size > uint64_t(available)) {
        size = uint64_t(available);
    }
    // Rounding down keeps the end inside the block: 1000000 bytes become 999936 with 512-byte
    // sectors.
    const int64_t length = RoundDown(int64_t(size), sector);
    // available needs its own test: a negative value cast to unsigned is huge and would not have
    // cut the size above.
    if (available <= 0 || length <= 0) {
        return Fail(m_log, api::kErrInvalid);
    }
    const int64_t end = start + length;

    api::PARTITION_INFORMATION_EX record = old;
    record.PartitionStyle = api::PARTITION_STYLE_GPT;
    record.StartingOffset = start;
    record.PartitionLength = length;
    record.PartitionNumber = GetFreePartitionNumber();
    record.RewritePartition = 1;
    record.Gpt.PartitionType = EfiPartTypeBasicDataGuid;
    SetGptName(record.Gpt, EfiBasicDataName);
    // A partition without a unique GUID is one that other systems cannot
    // tell apart, and the hybrid MBR is matched by it.
    NewUniqueId(m_device, &record.Gpt.PartitionId);

    CGptPartItem* next = AsPart(freeItem->Next());
    // Measured to the next item rather than to the end of the free block, so a gap too small to be
    // listed joins the free room behind.
    const int64_t followingStart = next != nullptr ? next->Start() : UsableEnd();
    CGptPartItem* before = nullptr;
    CGptPartItem* after = nullptr;
    if (leading > cylinder) {
        before = NewObject<CGptPartItem>(m_mm, m_mm, m_log, m_manager,
                                         GptFreeRecord(old.StartingOffset, leading));
    }
    if (followingStart - end >= cylinder) {
        after = NewObject<CGptPartItem>(m_mm, m_mm, m_log, m_manager,
                                        GptFreeRecord(end, followingStart - end));
    }
    // A null pointer means either that no block was wanted or that allocation failed, so the size
    // conditions are repeated to tell them apart. Both blocks are made before the write, so
    // running out of memory leaves disk and tree as they were.
    if ((leading > cylinder && before == nullptr) ||
        (followingStart - end >= cylinder && after == nullptr)) {
        delete before;
        delete after;
        return Fail(m_log, api::kErrNoMemory);
    }
    // The write is passed as a callback because WriteDriveLayout reads the children: the new
    // partition has to be in the tree when it runs.
    rc = CommitCreate(freeItem, record, before, after, created,
                      [this] { return WriteDriveLayout(); });
    return rc != api::kOk ? Fail(m_log, rc) : api::kOk;
}

api::Result CGptDiskItem::DeletePartition(CGptPartItem* item) {
    if (item == nullptr || item->Parent() != this) {
        return Fail(m_log, api::kErrInvalid);
    }
    if (item->IsFree()) {
        Trace(m_log, "A free block has nothing to delete");
        return Fail(m_log, api::kErrInvalid);
    }
    api::Result rc = CheckDriveLayout();
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    // The free record covers exactly the extent of the deleted partition. The write is again a
    // callback, since the table is built from the children that remain in use.
    rc = DeleteJoiningFree(item, GptFreeRecord(item->Start(), item->Length()),
                           [this] { return WriteDriveLayout(); });
    return rc != api::kOk ? Fail(m_log, rc) : api::kOk;
}

}  // namespace fdisk
