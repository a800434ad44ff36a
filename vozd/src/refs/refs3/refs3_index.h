// Records of the B+ tables: the index root kept at the start of a root
// bucket, the index header and key index of every bucket, the child
// reference held by director entries, the lookup stack of one descent and
// the quick index a caller keeps to return to an entry. Everything read from
// a page is checked against its bucket end before it is trusted: a matching
// checksum says nothing about the offsets inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_table.h"

namespace VOZD {

// Root flags.
inline constexpr uint16_t kRefs3RootLast = 0x1;
inline constexpr uint16_t kRefs3RootIntegrity = 0x2;
inline constexpr uint16_t kRefs3RootWordBFlag = 0x4;  // copied into bit 15 of schema word B

// Bucket flags.
inline constexpr uint8_t kRefs3BucketInner = 0x01;
inline constexpr uint8_t kRefs3BucketRootMade = 0x02;
inline constexpr uint8_t kRefs3BucketRangeTable = 0x04;
inline constexpr uint8_t kRefs3BucketKeyHints = 0x08;

// Offset of the index header in a bucket that is not a root bucket.
inline constexpr uint32_t kRefs3ChildHeaderOffset = 8;
// The key hint of a slot without one.
inline constexpr uint16_t kRefs3NoKeyHint = 0xFFFF;

// The header of every bucket; offsets are from the header start.
struct SmsIndexHeader {
    uint32_t EntryStart;  // 40
    uint32_t EntryEnd;    // where the next entry is placed
    uint32_t FreeBytes;   // length - 40 - live entries - 4 per slot
    uint8_t Level;        // 0 for leaves
    uint8_t BucketFlags;
    uint16_t Reserved1;
    uint32_t KeyIndexOffset;  // start of the slots, growing down from the end
    uint32_t KeyCount;
    uint32_t KeyHintBase;
    uint32_t Reserved2;
    uint32_t BucketLength;  // from the header start to the bucket end
    uint32_t Reserved3;

    static constexpr uint32_t kSize = 40;

    uint8_t* Base() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* Base() const { return reinterpret_cast<const uint8_t*>(this); }
    bool IsInner() const { return (BucketFlags & kRefs3BucketInner) != 0; }

    // Slot i (low 16 bits: entry offset from the header; high: key hint).
    // Unchecked: valid once CheckBucket has passed.
    uint32_t Slot(uint32_t i) const {
        uint32_t v;
        std::memcpy(&v, Base() + KeyIndexOffset + 4u * i, 4);
        return v;
    }
    void SetSlot(uint32_t i, uint16_t offset, uint16_t hint) {
        uint32_t v = uint32_t{offset} | (uint32_t{hint} << 16);
        std::memcpy(Base() + KeyIndexOffset + 4u * i, &v, 4);
    }
    SmsIndexEntry* EntryAt(uint32_t i) {
        return reinterpret_cast<SmsIndexEntry*>(Base() + (Slot(i) & 0xFFFFu));
    }
    const SmsIndexEntry* EntryAt(uint32_t i) const {
        return reinterpret_cast<const SmsIndexEntry*>(Base() + (Slot(i) & 0xFFFFu));
    }

    // An empty bucket of `length` bytes from the header.
    void InitEmpty(uint32_t length, uint8_t level, uint8_t bucketFlags);

    // Checks a bucket read from disk before anything trusts it: the header
    // within `available` bytes, the bucket length within `available`, the
    // entry area and the key index inside the bucket, every slot's entry
    // (fixed part, key, data, compact length) inside the entry area and, in
    // an inner bucket, every live entry's data long enough for a child
    // reference with its blob. api::kNtCorruptTable when anything is out.
    Result CheckBucket(uint32_t available) const;
};
static_assert(sizeof(SmsIndexHeader) == 40);
static_assert(offsetof(SmsIndexHeader, EntryEnd) == 0x04);
static_assert(offsetof(SmsIndexHeader, FreeBytes) == 0x08);
static_assert(offsetof(SmsIndexHeader, Level) == 0x0C);
static_assert(offsetof(SmsIndexHeader, BucketFlags) == 0x0D);
static_assert(offsetof(SmsIndexHeader, KeyIndexOffset) == 0x10);
static_assert(offsetof(SmsIndexHeader, KeyCount) == 0x14);
static_assert(offsetof(SmsIndexHeader, KeyHintBase) == 0x18);
static_assert(offsetof(SmsIndexHeader, BucketLength) == 0x20);

// A table's root at the start of its root bucket, followed by its root data
// and then (at the root length) by its root bucket's index header.
struct SmsIndexRoot {
    uint32_t RootLength;      // 40 + root data size
    uint16_t RootDataOffset;  // 40
    uint16_t RootId;          // 0 (with length 0 and word A 0) marks a free slot
    uint16_t RootFlags;
    uint16_t Reserved;
    uint32_t SchemaWordA;
    uint32_t SchemaWordB;
    uint16_t PageChecksumType;
    uint16_t StreamChecksumType;
    uint64_t RootCounter1;
    uint64_t RootCounter2;

    static constexpr uint32_t kSize = 40;
    // Root plus index header: what must lie inside the bucket to look at it.
    static constexpr uint32_t kMinimum = 72;

    uint8_t* Base() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* Base() const { return reinterpret_cast<const uint8_t*>(this); }
    bool IsFree() const { return RootId == 0 && RootLength == 0 && SchemaWordA == 0; }
    SmsIndexHeader* Header() { return reinterpret_cast<SmsIndexHeader*>(Base() + RootLength); }
    const SmsIndexHeader* Header() const {
        return reinterpret_cast<const SmsIndexHeader*>(Base() + RootLength);
    }
    uint8_t* RootData() { return Base() + RootDataOffset; }
};
static_assert(sizeof(SmsIndexRoot) == 40);
static_assert(offsetof(SmsIndexRoot, RootDataOffset) == 0x04);
static_assert(offsetof(SmsIndexRoot, RootId) == 0x06);
static_assert(offsetof(SmsIndexRoot, RootFlags) == 0x08);
static_assert(offsetof(SmsIndexRoot, SchemaWordA) == 0x0C);
static_assert(offsetof(SmsIndexRoot, SchemaWordB) == 0x10);
static_assert(offsetof(SmsIndexRoot, PageChecksumType) == 0x14);
static_assert(offsetof(SmsIndexRoot, StreamChecksumType) == 0x16);
static_assert(offsetof(SmsIndexRoot, RootCounter1) == 0x18);
static_assert(offsetof(SmsIndexRoot, RootCounter2) == 0x20);

// Finds the root with the id among the roots laid one after another from
// `first` up to `end` (the root bucket's end, exclusive): null when the
// walk ends, a root would leave the bucket or its header would. Nothing is
// read outside [first, end).
SmsIndexRoot* FindIndexRootInBucket(uint8_t* first, const uint8_t* end, uint16_t rootId);

// A child reference: the child page's cluster tuple followed by its checksum
// blob (8-byte header, then ChecksumLength bytes). 40 + n bytes in all.
struct LcnWithChecksum {
    LcnTuple Tuple;
    SmsChecksumBlob Blob;

    static constexpr uint32_t kHeadSize = 40;

    uint32_t TotalLength() const { return kHeadSize + Blob.ChecksumLength; }
};
static_assert(sizeof(LcnWithChecksum) == 40);
static_assert(offsetof(LcnWithChecksum, Blob) == 0x20);

// The pages and slots of one descent. All zero when cleared.
struct SmsLookupStack {
    SmsPage* Page;     // the current bucket's page (the writable copy when writing)
    SmsPage* OldPage;  // the page before copy on write, or the page a short cut used
    LcnTuple Tuple;    // the next bucket to pin
    SmsIndexHeader* Header;
    SmsIndexHeader* OldHeader;  // the writable copy's header when writing
    SmsIndexEntry* Entry;       // found or positioned; null past the last slot
    uint32_t SlotIndex;
    uint32_t Reserved;
    uint64_t KeyHintValue;  // first 64 key bits of the last range director; all ones unknown

    void Clear() { std::memset(this, 0, sizeof(*this)); }
    // Whether the page reached may be optimised: it is held writable in
    // place (no other page stands beside it).
    bool CanPageBeOptimized() const;
};

// A remembered position. B+ tables: the entry, the identity word (flags) of
// its bucket's cached pin (0 when none), its slot index and the page's change
// generation. AVL tables: the entry, its node and the state of the search
// that ended there (1 found, 2 the node lies after the key, 3 before it).
struct SmsQuickIndex {
    SmsIndexEntry* Entry;
    void* Node;
    uint32_t PinIdentity;
    uint32_t SlotIndex;
    uint32_t PageGeneration;
    uint32_t MatchState;

    void Clear() { std::memset(this, 0, sizeof(*this)); }
};
static_assert(sizeof(SmsQuickIndex) == 32);

// Checks one live entry of a bucket (size L from its form) against its header:
// it ends at or before the key index, its key and data lie within L (normal
// form, offsets at least 16), a compact entry is at least 24 bytes with its
// unit array, an end marker only in inner buckets, and a leaf of a table whose
// schema keeps only compact leaves holds a compact entry. `entryOffset` is
// from the header. 0 or api::kNtChecksumError.
Result MsCheckIndexEntry(const SmsIndexHeader* header, uint32_t entryOffset,
                         bool compactLeavesOnly);

// The page-level checks of a B+ table page, on the raw page: its header's
// cluster tuple equals `readFrom`, version byte 2 and "MSB+", the volume
// signature, and a bucket whose header offset is below 8 (a root bucket)
// only on the table's root tuple (`rootTuple`, null when unknown).
// 0 or api::kNtChecksumError.
Result CheckPageBytes(const uint8_t* page, uint32_t pageSize, const LcnTuple& readFrom,
                      uint32_t volumeSignature, const LcnTuple* rootTuple);

}  // namespace VOZD
