// The records of the ReFS 1.x index: the packed entry every row is held in
// (on B+ pages and in AVL nodes alike), the node header and its slot array,
// the root record of a root bucket, the lookup stack of one search and the
// remembered position of a quick index. On-disk records are little-endian
// and read only through the checked helpers below: a matching CRC is no
// proof that the offsets inside a node are sane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

inline constexpr uint32_t Refs1Align8(uint32_t x) {
    return (x + 7u) & ~7u;
}
inline constexpr uint64_t Refs1Align8(uint64_t x) {
    return (x + 7u) & ~uint64_t{7};
}

// Entry flags.
inline constexpr uint16_t kRefs1EntryEnd = 0x2;          // last entry of an index node
inline constexpr uint16_t kRefs1EntryDeleted = 0x4;      // left in place, counted as free
inline constexpr uint16_t kRefs1EntryInMemory = 0x4000;  // made by an AVL table

// The packed row: fixed fields, then the key and the data, each padded to a
// multiple of 8. A key lying inside the data is stored once (its offset then
// points into the data).
struct SmsIndexEntry1 {
    uint32_t Length;
    uint16_t KeyOffset;
    uint16_t KeyLength;
    uint16_t Flags;
    uint16_t DataOffset;
    uint32_t DataLength;

    static constexpr uint32_t kFixedSize = 16;

    uint8_t* Base() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* Base() const { return reinterpret_cast<const uint8_t*>(this); }
    uint8_t* KeyBytes() { return Base() + KeyOffset; }
    const uint8_t* KeyBytes() const { return Base() + KeyOffset; }
    uint8_t* DataBytes() { return Base() + DataOffset; }
    const uint8_t* DataBytes() const { return Base() + DataOffset; }
    bool IsEnd() const { return (Flags & kRefs1EntryEnd) != 0; }
    bool IsDeleted() const { return (Flags & kRefs1EntryDeleted) != 0; }

    // Bytes MmsInitializeIndexEntry writes for a row of this shape.
    static uint32_t SizeFor(const void* key, uint32_t keyLength, const void* data,
                            uint32_t dataLength);
    // Builds the entry for {key, data} here; the last zeroTail data bytes are
    // written as zeros. The caller gives SizeFor bytes.
    void Initialize(const void* key, uint32_t keyLength, const void* data, uint32_t dataLength,
                    uint16_t flags, uint32_t zeroTail);
    // The same from a row (CmsRow of refs_rows.h).
    void MmsInitializeIndexEntry(const CmsRow& row, uint16_t flags, uint32_t zeroTail);

    // True when the fixed fields, the key and the data all lie within the
    // first `available` bytes from the entry start.
    bool FitsIn(uint32_t available) const;
};
static_assert(sizeof(SmsIndexEntry1) == 16);
static_assert(offsetof(SmsIndexEntry1, KeyOffset) == 4);
static_assert(offsetof(SmsIndexEntry1, KeyLength) == 6);
static_assert(offsetof(SmsIndexEntry1, Flags) == 8);
static_assert(offsetof(SmsIndexEntry1, DataOffset) == 10);
static_assert(offsetof(SmsIndexEntry1, DataLength) == 12);

// Node flags.
inline constexpr uint8_t kRefs1NodeIndex = 0x1;  // entries point to child nodes
inline constexpr uint8_t kRefs1NodeRoot = 0x2;

// Header at the start of every node. Slots are 4 bytes (u16 entry offset
// from the header, u16 zero), in key order, ending at the node end.
struct SmsIndexHeader1 {
    uint32_t EntryStart;  // from the header (32)
    uint32_t EntryEnd;    // first byte after the last entry written
    uint32_t FreeBytes;   // node end - 32 - live entry bytes - 4 * slots
    uint8_t Level;        // 0 for a leaf
    uint8_t NodeFlags;
    uint8_t Reserved1;
    uint8_t Reserved2;
    uint32_t SlotOffset;  // from the header
    uint32_t SlotCount;
    uint32_t NodeEnd;  // from the header: the node length
    uint32_t Reserved3;

    static constexpr uint32_t kSize = 32;

    uint8_t* Base() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* Base() const { return reinterpret_cast<const uint8_t*>(this); }
    bool IsIndex() const { return (NodeFlags & kRefs1NodeIndex) != 0; }
    // Unchecked: valid once Validate has passed for this node.
    uint16_t SlotValue(uint32_t i) const {
        uint16_t v;
        std::memcpy(&v, Base() + SlotOffset + 4u * i, 2);
        return v;
    }
    void SetSlotValue(uint32_t i, uint16_t offset) {
        std::memcpy(Base() + SlotOffset + 4u * i, &offset, 2);
        std::memset(Base() + SlotOffset + 4u * i + 2, 0, 2);
    }
    SmsIndexEntry1* EntryAt(uint32_t i) {
        return reinterpret_cast<SmsIndexEntry1*>(Base() + SlotValue(i));
    }
    const SmsIndexEntry1* EntryAt(uint32_t i) const {
        return reinterpret_cast<const SmsIndexEntry1*>(Base() + SlotValue(i));
    }

    // A fresh empty node of `length` bytes (length - 32 free, no slots).
    void InitEmpty(uint32_t length, uint8_t level, uint8_t nodeFlags);

    // Checks a node read from disk before anything trusts it: the header
    // within `available` bytes, the slot array within the node end, every
    // slot's entry (fixed fields, key and data) within the entry area, and,
    // in an index node, every value long enough for a child reference.
    // api::kNtCorruptTable when anything is out of bounds.
    Result Validate(uint32_t available) const;
};
static_assert(sizeof(SmsIndexHeader1) == 32);
static_assert(offsetof(SmsIndexHeader1, EntryEnd) == 4);
static_assert(offsetof(SmsIndexHeader1, FreeBytes) == 8);
static_assert(offsetof(SmsIndexHeader1, Level) == 12);
static_assert(offsetof(SmsIndexHeader1, NodeFlags) == 13);
static_assert(offsetof(SmsIndexHeader1, SlotOffset) == 16);
static_assert(offsetof(SmsIndexHeader1, SlotCount) == 20);
static_assert(offsetof(SmsIndexHeader1, NodeEnd) == 24);

// Root flags.
inline constexpr uint16_t kRefs1RootLast = 0x1;         // last record of the bucket
inline constexpr uint16_t kRefs1RootNotEnforced = 0x2;  // data integrity not enforced

// A table's root record in its root bucket, followed by its root data and
// then directly by its root node (at offset Length).
struct SmsIndexRoot1 {
    uint32_t Length;      // 40 + RootDataSize; the root node starts here
    uint16_t DataOffset;  // 40
    uint16_t RootId;      // 0 marks a free record
    uint16_t Flags;
    uint16_t Reserved;
    uint32_t SchemaId;     // must equal the definition's SchemaId
    uint32_t RootCheckId;  // must equal the definition's RootCheckId
    uint16_t ChildChecksumKind;
    uint16_t IntegrityKind;
    uint64_t PageCount;
    uint64_t RowCount;

    static constexpr uint32_t kSize = 40;
    // Head plus node header: what must lie inside the bucket to look at it.
    static constexpr uint32_t kMinimum = 72;

    uint8_t* Base() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* Base() const { return reinterpret_cast<const uint8_t*>(this); }
    SmsIndexHeader1* Node() { return reinterpret_cast<SmsIndexHeader1*>(Base() + Length); }
    const SmsIndexHeader1* Node() const {
        return reinterpret_cast<const SmsIndexHeader1*>(Base() + Length);
    }
    uint8_t* RootData() { return Base() + kSize; }
    uint32_t RootDataLength() const { return Length - kSize; }
};
static_assert(sizeof(SmsIndexRoot1) == 40);
static_assert(offsetof(SmsIndexRoot1, DataOffset) == 4);
static_assert(offsetof(SmsIndexRoot1, RootId) == 6);
static_assert(offsetof(SmsIndexRoot1, Flags) == 8);
static_assert(offsetof(SmsIndexRoot1, SchemaId) == 12);
static_assert(offsetof(SmsIndexRoot1, RootCheckId) == 16);
static_assert(offsetof(SmsIndexRoot1, ChildChecksumKind) == 20);
static_assert(offsetof(SmsIndexRoot1, IntegrityKind) == 22);
static_assert(offsetof(SmsIndexRoot1, PageCount) == 24);
static_assert(offsetof(SmsIndexRoot1, RowCount) == 32);

// Walks a chain of root records laid one after another from `first`, whose
// area ends at `end` (exclusive) and starts at `lower`: the record with the
// root id, or null when the chain ends, a record would leave the area or
// does not lie above the one before. Nothing is read outside [lower, end).
SmsIndexRoot1* FindIndexRootInBucket(uint8_t* first, const uint8_t* lower, const uint8_t* end,
                                     uint16_t rootId);

// The child reference in the value of an index entry: u64 page address, an
// 8-byte checksum blob header whose u32 at offset 4 is the number of
// checksum bytes that follow. Copied as 16 + that length.
inline constexpr uint32_t kRefs1ChildRefHead = 16;
inline uint64_t Refs1ChildPageAddress(const uint8_t* value) {
    uint64_t v;
    std::memcpy(&v, value, 8);
    return v;
}
inline uint32_t Refs1ChildBlobLength(const uint8_t* value) {
    uint32_t v;
    std::memcpy(&v, value + 12, 4);
    return v;
}

// Child page layout: the 48-byte page header, a u32 offset of the node
// header from byte 48 (8), then the node, which fills the page.
inline constexpr uint32_t kRefs1ChildNodeDescriptor = 48;
inline constexpr uint32_t kRefs1ChildNodeOffset = 56;

// The position of one search, one level only (parents are released while
// descending). All zero when initialised.
struct SmsLookupStack1 {
    SmsPage1* Page;     // holds the current node (the writable copy when writing)
    SmsPage1* OldPage;  // the page before copy on write (the same when already writable)
    uint64_t PageAddress;
    SmsIndexHeader1* Node;
    SmsIndexHeader1* OldNode;  // set only when writing
    SmsIndexEntry1* Entry;     // found or positioned; null past the last slot
    uint32_t Position;         // slot index
    uint32_t Reserved;
    uint64_t KeyPrefix;  // first 8 key bytes of the last director followed; all ones unknown

    void Clear() { std::memset(this, 0, sizeof(*this)); }
};

// A remembered position. AVL tables: entry, node (avl_link) and the result
// of the search (avl_result). B+ tables: entry, the identifier of the cached
// pin of its page (0 when none), a third word cleared by PinNextInIndex.
struct SmsQuickIndex1 {
    SmsIndexEntry1* Entry;
    void* Node;
    uint64_t Result;

    void Clear() {
        Entry = nullptr;
        Node = nullptr;
        Result = 0;
    }
};
static_assert(sizeof(SmsQuickIndex1) == 3 * 8);

}  // namespace VOZD
