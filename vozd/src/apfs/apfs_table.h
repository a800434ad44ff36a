// One node of an APFS B-tree: its validation, its search, and the changes
// inside it with the free lists of its key and value areas.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/apfs/apfs_block.h"
#include "vozd/src/apfs/apfs_keys.h"

namespace VOZD::apfs {

// Node header fields (after the object header).
inline constexpr size_t kNodeFlags = 32;
inline constexpr size_t kNodeLevel = 34;
inline constexpr size_t kNodeCount = 36;
inline constexpr size_t kNodeTocOffset = 40;
inline constexpr size_t kNodeTocLength = 42;
inline constexpr size_t kNodeFreeOffset = 44;
inline constexpr size_t kNodeFreeLength = 46;
inline constexpr size_t kNodeKeyFreeHead = 48;
inline constexpr size_t kNodeKeyFreeTotal = 50;
inline constexpr size_t kNodeValueFreeHead = 52;
inline constexpr size_t kNodeValueFreeTotal = 54;
inline constexpr size_t kNodeHeaderSize = 56;

inline constexpr uint16_t kNodeRoot = 1;
inline constexpr uint16_t kNodeLeaf = 2;
inline constexpr uint16_t kNodeFixed = 4;

// Root footer (the last 40 bytes of a root node).
inline constexpr size_t kFooterSize = 40;
inline constexpr size_t kFooterFlags = 0;
inline constexpr size_t kFooterNodeSize = 4;
inline constexpr size_t kFooterKeySize = 8;
inline constexpr size_t kFooterValueSize = 12;
inline constexpr size_t kFooterLongestKey = 16;
inline constexpr size_t kFooterLongestValue = 20;
inline constexpr size_t kFooterRecords = 24;
inline constexpr size_t kFooterNodes = 32;

// Footer flag: keys and values need not start 8-byte aligned.
inline constexpr uint32_t kTreeKvNonAligned = 0x40;

// No offset: the end of a free list, or a record without a value.
inline constexpr uint16_t kNoOffset = 0xFFFF;
// The table of contents grows by this much.
inline constexpr uint16_t kTocStep = 64;
// Deepest tree read: a root of a higher level is damaged.
inline constexpr uint16_t kMaxTreeLevel = 15;

// Search flags.
inline constexpr uint32_t kSearchFloor = 1;  // the last record <= key
inline constexpr uint32_t kSearchExact = 2;  // the record == key
inline constexpr uint32_t kSearchBelow = 4;  // the last record < key
inline constexpr uint32_t kSearchAbove = 8;  // enumerations: records >= key
inline constexpr uint32_t kSearchAnyType = 0x10;
inline constexpr uint32_t kSearchSimple = 0x20;

// Search answers below 0.
inline constexpr int32_t kPosNone = -1;         // nothing qualifies
inline constexpr int32_t kPosFirstEqual = -2;   // below: the key is the first record's
inline constexpr int32_t kPosBeforeFirst = -3;  // the key sorts before the first record

// The fixed key and value sizes of a tree kind (0 for variable-size).
void FixedRecordSize(uint32_t subtype, uint16_t level, uint16_t* keySize, uint16_t* valueSize);

class CApfsTable : public UMemBased {
public:
    explicit CApfsTable(IApfsNodeStore* store);
    ~CApfsTable();
    CApfsTable(const CApfsTable&) = delete;
    CApfsTable& operator=(const CApfsTable&) = delete;

    // Reads the node through the cache (its checksum verified), then ReInit.
    Result Init(uint64_t block, uint8_t volume, bool fsTree);
    // Checks the header and every record against the node: 0xA000101C for
    // a damaged node, 0xA0001024 for flags this driver does not know.
    Result ReInit();
    // Before the node is changed: no two records and no free pieces share a
    // byte, so that nothing a change hands out lies over a record.
    Result CheckLayout() const;
    // A new empty non-root node in a block free in the mounted checkpoint;
    // a virtual node gets a new object id (mapping it is the tree's job).
    Result Create(uint16_t typeFlags, uint32_t subtype, uint16_t level, bool fixed, uint8_t volume);
    // Moves the node into a new block stamped with the write transaction
    // (a physical node's id becomes the block); `oldBlock` is the block
    // given up, which the caller frees.
    Result CopyOnWrite(uint64_t* oldBlock);
    // Drops the block.
    void Close();
    bool Loaded() const { return Data() != nullptr; }

    // Empties the node at `level`; the root flag stays.
    void Reset(uint16_t level);
    // An empty root index node becomes an empty leaf.
    void BecomeLeaf() { Reset(0); }
    void SetRoot(bool root);

    uint8_t* Data() const {
        return m_external != nullptr ? m_external : m_blocks[m_current].Data();
    }
    uint32_t Size() const { return m_size; }
    uint64_t Block() const { return m_block; }
    uint8_t Volume() const { return m_volume; }
    bool FsTree() const { return m_fsTree; }
    uint64_t Oid() const { return ObjectId(Data()); }
    uint64_t Xid() const { return ObjectXid(Data()); }
    uint16_t TypeFlags() const { return ObjectTypeFlags(Data()); }
    uint32_t Subtype() const { return ObjectSubtype(Data()); }
    uint16_t Flags() const { return Le16(Data() + kNodeFlags); }
    uint16_t Level() const { return Le16(Data() + kNodeLevel); }
    uint32_t Count() const { return Le32(Data() + kNodeCount); }
    bool IsRoot() const { return (Flags() & kNodeRoot) != 0; }
    bool IsLeaf() const { return Level() == 0; }
    bool IsFixed() const { return (Flags() & kNodeFixed) != 0; }
    bool IsCompact() const { return m_compact; }
    uint16_t FreeLength() const { return Le16(Data() + kNodeFreeLength); }

    // Root footer fields (a root node only).
    uint8_t* Footer() const { return Data() + m_size - kFooterSize; }

    // Record `index`: its key and value inside the node; a record without
    // a value gives null and 0. False for an index beyond the records.
    bool GetItem(uint32_t index, const uint8_t** key, uint16_t* keyLength, const uint8_t** value,
                 uint16_t* valueLength) const;
    void GetOffsetsAndSizes(uint32_t index, uint16_t* keyOffset, uint16_t* keyLength,
                            uint16_t* valueOffset, uint16_t* valueLength) const;
    // The address of a value at `valueOffset` from the end of the value area.
    uint8_t* GetDataItem(uint16_t valueOffset) const;
    void GetFixedItemSize(uint16_t* keySize, uint16_t* valueSize) const;
    // The 8-byte child id of an index record.
    uint64_t ChildId(uint32_t index) const;

    // The record for `key` under `flags` (kSearch*), or kPos* below 0.
    int32_t FindDataIndex(const CApfsKey& key, uint32_t flags) const;

    // Whether a record of these lengths fits in the free space.
    bool CanAdd(uint16_t keyLength, uint16_t valueLength) const;
    // Whether the record fits once the node is compacted.
    bool CanAddCompacted(uint16_t keyLength, uint16_t valueLength) const;
    // Inserts at `index`; only after CanAdd. A null value makes a record
    // without one.
    void AddItem(uint32_t index, const void* key, uint16_t keyLength, const void* value,
                 uint16_t valueLength);
    void RemoveItem(uint32_t index);
    // In place; false, with nothing changed, when it does not fit.
    bool UpdateItemData(uint32_t index, const void* value, uint16_t length);
    bool UpdateItemKey(uint32_t index, const void* key, uint16_t length);
    // Packs the records and turns every free piece into the free space.
    Result Defragment();
    // Copies records [first, end) packed into the empty node `dest` of the
    // same kind.
    void CopyRecords(uint32_t first, uint32_t end, CApfsTable* dest) const;
    // Records [first, Count()) move to the empty node `dest`; this node is
    // compacted.
    Result MoveRecords(uint32_t first, CApfsTable* dest);
    // Bytes of free space a node of this kind and level holds when empty
    // and not a root, for `records` records.
    uint32_t Capacity(uint32_t records) const;
    uint32_t RecordBytes(uint32_t index) const;

    // Free lists: takes `length` bytes of a list (kNoOffset when none fits),
    // or gives a piece back.
    uint16_t AllocateEmptyOffset(bool keyArea, uint16_t length);
    void AddEmptyOffset(bool keyArea, uint16_t offset, uint16_t length);
    void Trace() const;

private:
    uint16_t EntrySize() const { return IsFixed() ? 4 : 8; }
    uint16_t TocLength() const { return Le16(Data() + kNodeTocLength); }
    size_t KeyStart() const { return kNodeHeaderSize + TocLength(); }
    size_t ValueEnd() const { return m_size - (IsRoot() ? kFooterSize : 0); }
    uint8_t* Entry(uint32_t index) const {
        return Data() + kNodeHeaderSize + size_t(index) * EntrySize();
    }
    void SetCount(uint32_t count) { Put32(Data() + kNodeCount, count); }
    void SetFree(uint16_t offset, uint16_t length);
    void SetEntry(uint32_t index, uint16_t keyOffset, uint16_t keyLength, uint16_t valueOffset,
                  uint16_t valueLength);
    void MarkDirty();
    Result CheckFreeList(bool keyArea) const;
    uint16_t TakeKeySpace(uint16_t length);
    uint16_t TakeValueSpace(uint16_t length);
    bool TableFull() const;
    void GrowTable();
    api::IBaseLog* Log() const;

    IApfsNodeStore* m_store;
    CUnixSmartBlockPtr m_blocks[2];
    int m_current = 0;
    uint64_t m_block = 0;
    uint32_t m_size = 0;
    uint8_t m_volume = kContainerIndex;
    bool m_fsTree = false;
    bool m_compact = false;
    // A scratch buffer in place of the block (compaction).
    uint8_t* m_external = nullptr;
};

}  // namespace VOZD::apfs
