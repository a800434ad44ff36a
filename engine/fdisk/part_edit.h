// What the partition items of the GPT and the MBR disk do alike over their
// own record types: the bounds and the answer of a resize, the free blocks
// beside an edit, the grow request, the commit of a create, the merge of a
// delete, and the control codes that need only the partition's extent.
#pragma once

#include <cstdint>
#include <cstring>

#include "fdisk/disk_item.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"

namespace fdisk {

inline constexpr int64_t kEditMiB = 0x100000;

inline int64_t RoundUp(int64_t value, int64_t unit) {
    const int64_t rest = value % unit;
    return rest == 0 ? value : value + (unit - rest);
}

inline int64_t RoundDown(int64_t value, int64_t unit) {
    return value - value % unit;
}

// What the partition device takes to grow a partition.
struct GrowRequest {
    uint32_t PartitionNumber;
    uint32_t Reserved;
    uint64_t Bytes;
};
static_assert(sizeof(GrowRequest) == 16);

// Where a move by `delta` puts a partition that starts at `oldStart`
// between `lower` and `upper`: far moves are clamped to the bounds rather
// than wrapped, the rest rounded up to whole sectors. Sets *clamped where
// the bounds cut the move.
inline int64_t MovedStart(int64_t oldStart, int64_t delta, int64_t lower, int64_t upper,
                          int64_t sector, bool* clamped) {
    int64_t newStart = 0;
    if (delta < lower - oldStart) {
        newStart = lower;
        *clamped = true;
    } else if (delta > upper - oldStart) {
        newStart = upper;
        *clamped = true;
    } else {
        newStart = RoundUp(oldStart + delta, sector);
    }
    if (newStart < lower) {
        newStart = lower;
        *clamped = true;
    }
    return newStart;
}

// The new extent of a resize or move, and what the caller asked for.
struct ResizePlan {
    int64_t oldStart;
    int64_t oldLength;
    int64_t delta;
    int64_t length;
    int64_t newStart;
    int64_t newEnd;
    int64_t upper;
    bool clamped;  // the bounds cut the request
};

// Answers a resize or move once its bounds are applied. Sets *proceed when
// the change is to be written: a test stops here, and so does a request
// the bounds cut (the caller moves the data by the delta it asked for: a
// partition placed elsewhere or cut short would lose what lies past its end).
inline api::Result SettleResize(api::IBaseLog* log, const char* src, const char* scheme,
                                int64_t sector, const ResizePlan& p, bool test,
                                FDISK_RESIZE_MOVE* answer, bool* proceed) {
    *proceed = false;
    if (p.newEnd <= p.newStart || p.newStart >= p.upper) {
        Trace(log, "ResizeAndMove %s partition: nothing left of 0x%llx 0x%llx", scheme,
              (unsigned long long)(p.oldStart / sector),
              (unsigned long long)(p.oldLength / sector));
        return LogError(log, api::kErrInvalid, src, __LINE__);
    }
    if (answer != nullptr) {
        *answer = FDISK_RESIZE_MOVE{p.newStart - p.oldStart, uint64_t(p.newEnd - p.newStart)};
    }
    if (test) {
        return api::kOk;
    }
    if (p.clamped) {
        Trace(log,
              "ResizeAndMove %s partition: 0x%llx 0x%llx moved by %lld to 0x%llx sectors "
              "does not fit; at most 0x%llx 0x%llx",
              scheme, (unsigned long long)(p.oldStart / sector),
              (unsigned long long)(p.oldLength / sector), (long long)(p.delta / sector),
              (unsigned long long)(uint64_t(p.length) / sector),
              (unsigned long long)(p.newStart / sector),
              (unsigned long long)((p.newEnd - p.newStart) / sector));
        return LogError(log, api::kErrInvalid, src, __LINE__);
    }
    *proceed = true;
    return api::kOk;
}

inline void TraceResize(api::IBaseLog* log, const char* scheme, int64_t sector,
                        const ResizePlan& p) {
    Trace(log, "ResizeAndMove %s partition: 0x%llx 0x%llx => 0x%llx 0x%llx", scheme,
          (unsigned long long)(p.oldStart / sector), (unsigned long long)(p.oldLength / sector),
          (unsigned long long)(p.newStart / sector),
          (unsigned long long)((p.newEnd - p.newStart) / sector));
}

// Puts the new block `gap` in front of `before`, or last in `level`
// without one; a null gap (no memory) stays null.
template <class Part>
Part* PlaceFree(Part* gap, CItem* before, CItem* level) {
    if (gap == nullptr) {
        return nullptr;
    }
    if (before != nullptr) {
        gap->InsertBefore(before);
    } else {
        gap->AppendTo(level);
    }
    return gap;
}

// The free block beside a resized partition now spans [start, +length);
// under a cylinder it leaves the tree.
template <class Part>
void RefitFree(Part* block, int64_t start, int64_t length, int64_t cylinder) {
    if (length < cylinder) {
        block->ReleaseAll(true, false);
        return;
    }
    block->Record().StartingOffset = start;
    block->Record().PartitionLength = length;
    block->NotifyAll(FDISK_NOTIFY_CHANGED, block);
}

// Asks the partition device to grow `item` to `size` bytes cut to whole
// sectors: kErrInvalid, with nothing asked, where that would shrink it,
// else the device's code. *answer is set where the device wrote the table.
template <class Part>
api::Result AskGrow(api::IDeviceRWBlock* device, api::IBaseLog* log, const Part* item,
                    uint64_t sectorSize, uint64_t size, uint32_t* answer) {
    Trace(log, "Try to grow partition %u to %llu bytes", item->Record().PartitionNumber,
          (unsigned long long)size);
    *answer = 0;
    const uint64_t length = uint64_t(item->Length());
    const uint64_t rounded = size - size % sectorSize;
    if (rounded < length) {
        return api::kErrInvalid;
    }
    GrowRequest request{item->Record().PartitionNumber, 0, rounded - length};
    size_t returned = 0;
    return device->IoControl(api::RWIOCTL_GROW_PARTITION, &request, sizeof request, answer,
                             sizeof *answer, &returned);
}

// After `item` grew by `grown` bytes the free block after it gives them up
// (and leaves the tree when nothing is left of it). False when the item
// after it is no free block.
template <class Part>
bool ShrinkFreeAfter(Part* item, int64_t grown) {
    auto* next = static_cast<Part*>(item->Next());
    if (next == nullptr) {
        return true;
    }
    if (!next->IsFree()) {
        return false;
    }
    if (grown >= next->Length()) {
        next->ReleaseAll(true, false);
    } else {
        next->Record().StartingOffset += grown;
        next->Record().PartitionLength -= grown;
        next->NotifyAll(FDISK_NOTIFY_CHANGED, next);
    }
    return true;
}

// Where a create starts in the free block `block`: at the offset asked
// for, cut to whole sectors; false when the offset lies past the block.
template <class Part>
bool RequestedStart(const Part* block, const FDISK_CREATE_VOLUME_BASIC& request, int64_t sector,
                    int64_t* start) {
    *start = block->Start();
    if (request.Offset != 0) {
        if (request.Offset > uint64_t(block->Length())) {
            return false;
        }
        *start = RoundDown(block->Start() + int64_t(request.Offset), sector);
    }
    return true;
}

// Turns the free block `freeItem` into the partition `record`, between the
// free blocks `before` and `after` (each may be null), and writes the layout
// with `write`. The tree lists the new partition after a refresh; when the
// write fails the level is put back as it was and the code handed back.
template <class Part, class Record, class Write>
api::Result CommitCreate(Part* freeItem, const Record& record, Part* before, Part* after,
                         Record* created, Write write) {
    const Record old = freeItem->Record();
    freeItem->Record() = record;
    if (before != nullptr) {
        before->InsertBefore(freeItem);
    }
    if (after != nullptr) {
        after->InsertAfter(freeItem);
    }
    api::Result rc = write();
    if (rc != api::kOk) {
        if (before != nullptr) {
            before->ReleaseAll(false, false);
        }
        if (after != nullptr) {
            after->ReleaseAll(false, false);
        }
        freeItem->Record() = old;
        return rc;
    }
    freeItem->Record().RewritePartition = 0;
    if (created != nullptr) {
        *created = freeItem->Record();
    }
    CItem* parent = freeItem->Parent();
    freeItem->ReleaseAll(true, false);
    parent->SetModified(true);
    return api::kOk;
}

// Deletes `item` from its level: a free neighbour takes its room (both
// become one block), else it turns into the free block `freeRecord`. The
// layout is written with `write`; when that fails the level is put back as
// it was and the code handed back.
template <class Part, class Record, class Write>
api::Result DeleteJoiningFree(Part* item, const Record& freeRecord, Write write) {
    CItem* parent = item->Parent();
    auto* prev = static_cast<Part*>(item->Prev());
    auto* next = static_cast<Part*>(item->Next());
    const bool prevFree = prev != nullptr && prev->IsFree();
    const bool nextFree = next != nullptr && next->IsFree();
    const Record itemOld = item->Record();
    const Record prevOld = prev != nullptr ? prev->Record() : itemOld;
    const Record nextOld = next != nullptr ? next->Record() : itemOld;

    Part* grown = nullptr;
    if (prevFree && nextFree) {
        prev->Record().PartitionLength = next->End() - prev->Start();
        item->Unlink();
        next->Unlink();
        grown = prev;
    } else if (nextFree) {
        next->Record().PartitionLength = next->End() - item->Start();
        next->Record().StartingOffset = item->Start();
        item->Unlink();
        grown = next;
    } else if (prevFree) {
        prev->Record().PartitionLength = item->End() - prev->Start();
        item->Unlink();
        grown = prev;
    } else {
        item->Record() = freeRecord;
    }

    api::Result rc = write();
    if (rc != api::kOk) {
        item->Record() = itemOld;
        if (prev != nullptr) {
            prev->Record() = prevOld;
        }
        if (next != nullptr) {
            next->Record() = nextOld;
        }
        if (prevFree && nextFree) {
            item->InsertAfter(prev);
            next->InsertAfter(item);
        } else if (nextFree) {
            item->InsertBefore(next);
        } else if (prevFree) {
            item->InsertAfter(prev);
        }
        return rc;
    }
    if (grown == nullptr) {
        parent->SetModified(true);
    }
    item->ReleaseAll(true, false);
    if (grown != nullptr) {
        grown->NotifyAll(FDISK_NOTIFY_CHANGED, grown);
    }
    if (prevFree && nextFree) {
        next->ReleaseAll(true, false);
    }
    return api::kOk;
}

// --- control codes of a partition item that need only its extent ---

template <class Part, class Disk>
api::Result AnswerPartPosition(const Part* part, const Disk* disk, void* out, size_t outSize,
                               size_t* returned) {
    if (!OutputFits(out, outSize, sizeof(FDISK_POSITION))) {
        return api::kErrBufferTooSmall;
    }
    FDISK_POSITION position{};
    position.StartSector = uint64_t(part->Start()) >> disk->Shift();
    position.DiskNumber = disk->DiskInfo().diskNumber;
    std::memcpy(out, &position, sizeof position);
    return AnsweredSize(returned, sizeof position);
}

// The query, the test and the change of a resize or move.
template <class Part, class Disk>
api::Result AnswerResizeMove(Part* part, Disk* disk, const char* src, uint32_t code, const void* in,
                             size_t inSize, void* out, size_t outSize, size_t* returned) {
    FDISK_RESIZE_MOVE request{};
    if (code != FDISK_IOCTL_QUERY_RESIZE_MOVE) {
        if (in == nullptr || inSize < sizeof request) {
            return api::kErrBufferTooSmall;
        }
        std::memcpy(&request, in, sizeof request);
    }
    const bool wantAnswer = OutputFits(out, outSize, sizeof(FDISK_RESIZE_MOVE));
    if (code != FDISK_IOCTL_RESIZE_MOVE && !wantAnswer) {
        return api::kErrBufferTooSmall;
    }
    FDISK_RESIZE_MOVE answer{};
    api::Result rc = disk->ResizeAndMovePartition(
        part, code == FDISK_IOCTL_QUERY_RESIZE_MOVE ? nullptr : &request,
        code != FDISK_IOCTL_RESIZE_MOVE, &answer);
    if (rc != api::kOk) {
        return LogError(part->Log(), rc, src, __LINE__);
    }
    if (wantAnswer) {
        std::memcpy(out, &answer, sizeof answer);
        return AnsweredSize(returned, sizeof answer);
    }
    return api::kOk;
}

template <class Part, class Disk>
api::Result AnswerPartExtent(const Part* part, const Disk* disk, void* out, size_t outSize,
                             size_t* returned) {
    if (!OutputFits(out, outSize, sizeof(FDISK_ITEM_EXTENT))) {
        return api::kErrBufferTooSmall;
    }
    FDISK_ITEM_EXTENT extent{};
    extent.Count = 1;
    extent.Offset = uint64_t(part->Start());
    extent.Length = uint64_t(part->Length());
    extent.DiskNumber = disk->DiskInfo().diskNumber;
    std::memcpy(out, &extent, sizeof extent);
    return AnsweredSize(returned, sizeof extent);
}

// A range of the partition's sectors as disk sectors; `in` is checked by
// the caller.
template <class Part, class Disk>
api::Result AnswerTranslate(const Part* part, const Disk* disk, const char* src, const void* in,
                            void* out, size_t outSize, size_t* returned) {
    if (!OutputFits(out, outSize, sizeof(FDISK_TRANSLATE_OUT))) {
        return api::kErrBufferTooSmall;
    }
    FDISK_TRANSLATE_IN range{};
    std::memcpy(&range, in, sizeof range);
    // A range beyond the partition would name a neighbour's sectors.
    const uint64_t sectors = uint64_t(part->Length()) >> disk->Shift();
    if (range.Sector > sectors || range.Count > sectors - range.Sector) {
        return LogError(part->Log(), api::kErrInvalid, src, __LINE__);
    }
    FDISK_TRANSLATE_OUT answer{};
    answer.Count = 1;
    answer.DiskNumber = disk->DiskInfo().diskNumber;
    answer.Sector = (uint64_t(part->Start()) >> disk->Shift()) + range.Sector;
    answer.SectorCount = range.Count;
    std::memcpy(out, &answer, sizeof answer);
    return AnsweredSize(returned, sizeof answer);
}

}  // namespace fdisk
