// Node-level steps of the B+ table's changes: making room for an entry,
// marking one deleted, compaction, the split point, and rebuilding nodes
// from the entries of others. They work on a node's bytes (header at
// offset 0) and check every offset they follow, so a damaged node answers
// kNtCorruptTable instead of a write past it.
#pragma once

#include <cstdint>
#include <cstring>

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

inline constexpr uint32_t kRefs1NodeHeaderSize = 32;
inline constexpr uint32_t kRefs1EntryHeaderSize = 16;
// Node header offset inside a child page, and the node's bytes there.
inline constexpr uint32_t kRefs1ChildNodeOffset = 56;
inline constexpr uint32_t kRefs1ChildNodeEnd = kRefs1BlockSize - kRefs1ChildNodeOffset;

inline constexpr uint8_t kRefs1NodeIndex = 0x1;
inline constexpr uint8_t kRefs1NodeRoot = 0x2;
inline constexpr uint16_t kRefs1EntryEnd = 0x2;
inline constexpr uint16_t kRefs1EntryDeleted = 0x4;

inline uint32_t Refs1Round8(uint32_t value) {
    return (value + 7u) & ~7u;
}

// Bytes an entry takes for a key of keyLength and a value of valueLength;
// a key lying inside the value is not stored twice.
inline uint32_t Refs1EntrySize(uint32_t keyLength, bool keyInsideValue, uint32_t valueLength) {
    uint32_t keyArea = keyInsideValue ? kRefs1EntryHeaderSize : kRefs1EntryHeaderSize + Refs1Round8(keyLength);
    return keyArea + Refs1Round8(valueLength);
}

// A node's header fields by name over its bytes.
class CRefs1Node {
public:
    explicit CRefs1Node(uint8_t* bytes) : m_p(bytes) {}
    uint8_t* Bytes() const { return m_p; }

    uint32_t EntryStart() const { return Get32(0); }
    uint32_t EntryEnd() const { return Get32(4); }
    uint32_t FreeBytes() const { return Get32(8); }
    uint8_t Level() const { return m_p[12]; }
    uint8_t Flags() const { return m_p[13]; }
    uint32_t SlotArray() const { return Get32(16); }
    uint32_t SlotCount() const { return Get32(20); }
    uint32_t NodeEnd() const { return Get32(24); }
    void SetEntryStart(uint32_t v) { Set32(0, v); }
    void SetEntryEnd(uint32_t v) { Set32(4, v); }
    void SetFreeBytes(uint32_t v) { Set32(8, v); }
    void SetLevel(uint8_t v) { m_p[12] = v; }
    void SetFlags(uint8_t v) { m_p[13] = v; }
    void SetSlotArray(uint32_t v) { Set32(16, v); }
    void SetSlotCount(uint32_t v) { Set32(20, v); }
    void SetNodeEnd(uint32_t v) { Set32(24, v); }

    // Entry offset named by slot i (the caller checked i and the header).
    uint32_t Slot(uint32_t i) const { return Get16(SlotArray() + 4 * i); }
    void SetSlot(uint32_t i, uint32_t entryOffset) {
        Set16(SlotArray() + 4 * i, uint16_t(entryOffset));
        Set16(SlotArray() + 4 * i + 2, 0);
    }
    uint8_t* Entry(uint32_t i) const { return m_p + Slot(i); }

    uint32_t Get32(uint32_t off) const {
        uint32_t v;
        std::memcpy(&v, m_p + off, 4);
        return v;
    }
    uint16_t Get16(uint32_t off) const {
        uint16_t v;
        std::memcpy(&v, m_p + off, 2);
        return v;
    }
    void Set32(uint32_t off, uint32_t v) { std::memcpy(m_p + off, &v, 4); }
    void Set16(uint32_t off, uint16_t v) { std::memcpy(m_p + off, &v, 2); }

private:
    uint8_t* m_p;
};

// Entry fields over its bytes.
inline uint32_t Refs1EntryLength(const uint8_t* e) {
    uint32_t v;
    std::memcpy(&v, e, 4);
    return v;
}
inline uint16_t Refs1EntryField16(const uint8_t* e, uint32_t off) {
    uint16_t v;
    std::memcpy(&v, e + off, 2);
    return v;
}
inline uint16_t Refs1EntryKeyOffset(const uint8_t* e) { return Refs1EntryField16(e, 4); }
inline uint16_t Refs1EntryKeyLength(const uint8_t* e) { return Refs1EntryField16(e, 6); }
inline uint16_t Refs1EntryFlags(const uint8_t* e) { return Refs1EntryField16(e, 8); }
inline uint16_t Refs1EntryValueOffset(const uint8_t* e) { return Refs1EntryField16(e, 10); }
inline uint32_t Refs1EntryValueLength(const uint8_t* e) {
    uint32_t v;
    std::memcpy(&v, e + 12, 4);
    return v;
}
inline void Refs1SetEntryFlags(uint8_t* e, uint16_t flags) { std::memcpy(e + 8, &flags, 2); }

// The header and every slot's entry lie inside the node; the node inside
// `available` bytes. kNtCorruptTable otherwise.
Result Refs1CheckNode(const uint8_t* node, uint32_t available);
// One entry at `offset`: its length, key and value inside [offset, limit).
bool Refs1EntryInBounds(const uint8_t* node, uint32_t offset, uint32_t limit);

// A fresh node: no entries, no slots.
void Refs1InitNode(uint8_t* node, uint32_t nodeEnd, uint8_t level, uint8_t flags);

// Moves the live entries down to the entry area start, closing holes.
void Refs1CompactNode(uint8_t* node);

// Takes `length` bytes for a new entry at slot `position` (compacting when
// the contiguous gap is short); answers where the entry goes, or null when
// the free bytes cannot take length + 4. Accounting and slots are updated;
// the caller writes the entry.
uint8_t* Refs1NodeMakeRoom(uint8_t* node, uint32_t position, uint32_t length, bool* compacted);

// Removes slot `position` whose entry is `entry`; the entry's bytes stay,
// marked deleted.
void Refs1NodeMarkDeleted(uint8_t* node, uint8_t* entry, uint32_t position);

// Appends slots [first, first + count) of `from`, in slot order, to `to`
// (entries copied one after another; slots added at the end). The caller
// checked that they fit.
void Refs1NodeAppend(uint8_t* to, const uint8_t* from, uint32_t first, uint32_t count);

// The last item of the lower half when a node of `slotCount` entries (plus a
// new entry of `newLength` at `position`) splits keeping `percent` of its
// entry space below. Items are the node's entries in slot order with the new
// one at `position`.
uint32_t Refs1SplitPoint(const uint8_t* node, uint32_t position, uint32_t newLength, uint32_t percent);

// Used bytes of a node (entries and slots).
inline uint32_t Refs1NodeUsed(const uint8_t* node) {
    CRefs1Node n(const_cast<uint8_t*>(node));
    return n.NodeEnd() - n.EntryStart() - n.FreeBytes();
}

// Whether two siblings may merge into one node (left and right by key
// order; extra is the key length an index node's end entry gains).
bool Refs1MergeQualifies(const uint8_t* left, const uint8_t* right, uint32_t extra, bool secondPass);

// Builds `to` afresh (nodeEnd bytes) from left's entries then right's. In
// index nodes left's last (end) entry takes `key` and loses its end flag.
// Answers false when the result would not fit.
bool Refs1BuildMerged(uint8_t* to, uint32_t nodeEnd, const uint8_t* left, const uint8_t* right,
                      const uint8_t* key, uint32_t keyLength);

}  // namespace VOZD
