// Records and bucket-level steps of the B+ table's row changes: the
// director data a split hands up, the payloads of the undo records the
// changes make, the dirty-range region row, and the moves of entries
// between buckets that splits, root pushes, merges and collapses share.
// Callers hand these buckets that passed their bounds check (or that this
// code formatted itself).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_table.h"

namespace VOZD {

// Table flags the row changes read or set.
inline constexpr uint32_t kRefs3BtDeleted = 0x40;
inline constexpr uint32_t kRefs3BtHasParentId = 0x400;
inline constexpr uint32_t kRefs3BtParentIdChanged = 0x800;
inline constexpr uint32_t kRefs3BtParentIdMode = 0x1000;
inline constexpr uint32_t kRefs3BtPayloadChanged = 0x2000;
inline constexpr uint32_t kRefs3BtLogReserved = 0x4000;
inline constexpr uint32_t kRefs3BtDeleteCounted = 0x8000;
inline constexpr uint32_t kRefs3BtSplitToNewPages = 0x20000;  // also: collapse at once
inline constexpr uint32_t kRefs3BtDelayCollapse = 0x400000;
inline constexpr uint32_t kRefs3BtCorrupt = 0x200000;
inline constexpr uint32_t kRefs3BtRunTable = 0x2000000;

// Table state flags.
inline constexpr uint32_t kRefs3BtStatePagesChanged = 0x1;
inline constexpr uint32_t kRefs3BtStateDelayedPages = 0x4;

// Page state flags the B+ table owns.
inline constexpr uint32_t kRefs3PageParentNotUpdated = 0x400;
inline constexpr uint32_t kRefs3PageDelayedProcess = 0x200000;

// Composite flag: the root is held by the parent's row.
inline constexpr uint32_t kRefs3CompositeRootInParent = 0x2;

// Schema property flags: kRefs3PropertyRangeKeys (pin cache),
// kRefs3PropertyCompactLeaves (table).

// A bucket at least this many percent free is a candidate for collapse.
inline constexpr uint32_t kRefs3CollapseFreePercent = 60;
// The split percentage of the re-inserts the row changes make themselves.
inline constexpr uint32_t kRefs3DefaultSplitPercent = 50;
// Levels a tree may have (the inserts' loops are bounded by it).
inline constexpr uint32_t kRefs3MaxTreeLevel = 32;
// A key slot.
inline constexpr uint32_t kRefs3SlotSize = 4;
// Key hints cover this far above the base.
inline constexpr uint64_t kRefs3KeyHintSpan = 0xFFFD;

// The new location of the upper page of a split, written over the start of
// the parent's existing director entry's data.
struct SmsDirectorData {
    uint64_t Lcn[4];
    uint64_t Zero;
};
static_assert(sizeof(SmsDirectorData) == 40);

// Payload of undo 25 (a split made in place).
struct SmsSplitInPlaceUndo {
    uint32_t EntriesKept;
    uint32_t EntriesMoved;
    uint64_t OldKeyHintBase;
    uint64_t NewKeyHintBase;
};
static_assert(sizeof(SmsSplitInPlaceUndo) == 24);
static_assert(offsetof(SmsSplitInPlaceUndo, EntriesMoved) == 4);
static_assert(offsetof(SmsSplitInPlaceUndo, OldKeyHintBase) == 8);
static_assert(offsetof(SmsSplitInPlaceUndo, NewKeyHintBase) == 16);

// Payload of undo 17 (a range put on the processed delete queue).
struct SmsProcessedDeleteUndo {
    uint64_t RangeStart;
    uint64_t RangeLength;
    CmsContainerRangeMap* Queue;
    uint8_t Counted;
    uint8_t Reserved[7];
};
static_assert(sizeof(void*) != 8 || sizeof(SmsProcessedDeleteUndo) == 32);

// Payload of undo 21 (integrity settings).
struct SmsIntegrityUndo {
    uint8_t StreamChecksumType;
    uint8_t Enforced;
};
static_assert(sizeof(SmsIntegrityUndo) == 2);

// Payload of undo 24 (parent object id): 33 bytes.
inline constexpr uint8_t kRefs3ParentUndoChanged = 0x1;
inline constexpr uint8_t kRefs3ParentUndoHadId = 0x2;
inline constexpr uint8_t kRefs3ParentUndoMode = 0x4;
inline constexpr uint8_t kRefs3ParentUndoNoPrior = 0x8;
struct SmsParentIdUndo {
    uint8_t OldId[16];
    uint8_t PriorId[16];
    uint8_t Flags;
};
static_assert(sizeof(SmsParentIdUndo) == 33);

// Payload head of undo 29 (object record payload): {8, old length}, then
// the old payload.
struct SmsPayloadUndo {
    uint32_t HeadLength;  // 8
    uint32_t OldLength;
};
static_assert(sizeof(SmsPayloadUndo) == 8);

// The dirty-range table's rows: a region of 512 units starting at a
// multiple of 512, key {start, 512}, 160 data bytes that begin with the key
// and hold one dirty bit a unit (all clean when made).
inline constexpr uint64_t kRefs3DirtyRegionUnits = 512;
inline constexpr uint32_t kRefs3DirtyRegionSchema = 0xE070;
struct SmsDirtyRegion {
    uint64_t Start;
    uint64_t Units;  // 512
    uint8_t Bits[kRefs3DirtyRegionUnits / 8];
    uint8_t Reserved[80];
};
static_assert(sizeof(SmsDirtyRegion) == 160);
static_assert(offsetof(SmsDirtyRegion, Bits) == 16);
// Bytes of a new region row written as zeros (all but the key).
inline constexpr uint32_t kRefs3DirtyRegionZeroTail = 144;

// ---- bucket-level steps ----

// Bytes a row's entry takes in the bucket (compact on leaves of schemas
// that keep compact leaves) and what it needs of the free bytes.
uint32_t Refs3EntrySize(const CmsRow* row, bool compact);
inline uint32_t Refs3BucketNeed(uint32_t entrySize) {
    return entrySize + kRefs3SlotSize;
}
// Bucket area (first entry to key index) and capacity.
inline uint32_t Refs3BucketArea(const SmsIndexHeader* h) {
    return h->KeyIndexOffset - h->EntryStart;
}
inline uint32_t Refs3BucketCapacity(const SmsIndexHeader* h) {
    return h->BucketLength - h->EntryStart;
}
// Whether the bucket is at least kRefs3CollapseFreePercent free.
inline bool Refs3BucketMostlyFree(const SmsIndexHeader* h) {
    return uint64_t{h->FreeBytes} * 100 >=
           uint64_t{kRefs3CollapseFreePercent} * Refs3BucketCapacity(h);
}

// Formats a bucket that is not a root: the word 8, then an empty header of
// bucketSize - 88 bytes (free bytes bucketSize - 128).
SmsIndexHeader* Refs3InitChildBucket(uint8_t* bucket, uint32_t bucketSize, uint8_t level,
                                     uint8_t bucketFlags, uint32_t keyHintBase);

// Moves the live entries down to the entry area start, closing the holes
// deleted entries leave; the slots follow their entries.
void Refs3CompactBucket(SmsIndexHeader* header);

// The key hint of a key in a bucket (0xFFFF when none is kept or for an end
// marker).
uint16_t Refs3KeyHint(const SmsIndexHeader* header, const uint8_t* key, uint32_t keyLength,
                      bool endMarker);
// The first 64 bits of a key (zero-extended).
uint64_t Refs3KeyFirst64(const uint8_t* key, uint32_t keyLength);

// Copies `count` entries from source slot `first` on, in slot order, to the
// target's entry area end; their slots go in front of the target's
// existing ones. Key hints are recomputed when asked and the target keeps
// them. The caller made sure they fit.
void MoveIndexEntries(SmsIndexHeader* target, SmsIndexHeader* source, uint32_t first,
                      uint32_t count, bool keepKeyHints, api::IBaseMemoryManager* mm);
// The same with the slots placed behind the target's existing ones.
void Refs3AppendEntries(SmsIndexHeader* target, SmsIndexHeader* source, uint32_t first,
                        uint32_t count);
// Marks `count` entries from slot `first` deleted, returns their bytes and
// slots.
void MmsMarkIndexEntriesDeleted(SmsIndexHeader* header, uint32_t first, uint32_t count,
                                api::IBaseMemoryManager* mm);
// Removes one slot: the entry is marked deleted, its bytes + 4 return to
// the free bytes (the entry area end drops when it was the last entry).
void Refs3RemoveSlot(SmsIndexHeader* header, uint32_t slot);
// Opens slot `slot` for an entry at `entryOffset` (from the header).
void Refs3InsertSlot(SmsIndexHeader* header, uint32_t slot, uint32_t entryOffset, uint16_t hint);

// The split slot g of a full bucket of n entries that takes a new row of
// newSize bytes at slot e (the last slot kept in the lower half, counting
// the new row at e).
uint32_t Refs3SplitSlot(const SmsIndexHeader* header, uint32_t e, uint32_t newSize,
                        uint32_t splitPercent);

// Sets the roll-back (and commit) functions of the B+ table's undo
// records in the transaction's dispatch.
void Refs3InstallBPlusUndoHandlers();

}  // namespace VOZD
