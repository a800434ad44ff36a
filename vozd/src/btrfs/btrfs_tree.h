// Keys, node cursors and trees of a Btrfs volume. A tree keeps one loaded
// root-to-leaf path (each node owns at most one loaded child) and a cursor
// on one item of its leaf; results point into the cursor leaf and stay
// valid until the next search or enumeration step on the same tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/unixfs/unix_block.h"

namespace VOZD::Btrfs {

class CBtrFsSuperBlock;

inline uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | (uint64_t(Le32(p + 4)) << 32);
}

inline constexpr uint32_t kHeaderSize = 101;
inline constexpr uint32_t kKeyPtrSize = 33;
inline constexpr uint32_t kLeafItemSize = 25;
// Levels 0..7 exist on disk; anything deeper is damage.
inline constexpr uint8_t kMaxLevel = 8;

inline constexpr uint8_t kTypeInodeItem = 1;
inline constexpr uint8_t kTypeInodeRef = 12;
inline constexpr uint8_t kTypeXattrItem = 24;
inline constexpr uint8_t kTypeDirItem = 84;
inline constexpr uint8_t kTypeDirIndex = 96;
inline constexpr uint8_t kTypeExtentData = 108;
inline constexpr uint8_t kTypeRootItem = 132;
inline constexpr uint8_t kTypeRootRef = 156;
inline constexpr uint8_t kTypeExtentItem = 168;
inline constexpr uint8_t kTypeMetadataItem = 169;
inline constexpr uint8_t kTypeChunkItem = 228;

inline constexpr uint64_t kRootTreeId = 1;
inline constexpr uint64_t kExtentTreeId = 2;
inline constexpr uint64_t kChunkTreeId = 3;
inline constexpr uint64_t kFsTreeId = 5;
inline constexpr uint64_t kRootTreeDirId = 6;
inline constexpr uint64_t kFirstChunkTreeObjectId = 256;

// Which parts of a search key must match.
inline constexpr uint8_t kKeyObjectId = 0x01;
inline constexpr uint8_t kKeyType = 0x02;
inline constexpr uint8_t kKeyOffsetAtMost = 0x04;
inline constexpr uint8_t kKeyOffsetAtLeast = 0x08;
inline constexpr uint8_t kKeyOffsetEqual = 0x10;

// A key as stored (17 bytes), in host order.
struct BtrFsKey {
    uint64_t objectid = 0;
    uint8_t type = 0;
    uint64_t offset = 0;

    static BtrFsKey From(const uint8_t* p) { return {Le64(p), p[8], Le64(p + 9)}; }
    // -1, 0, 1: objectid, then type, then offset, all unsigned.
    int Compare(const BtrFsKey& other) const;
};

// A search key and which of its parts take part.
class CBtrFsTreeKey {
public:
    CBtrFsTreeKey() = default;
    CBtrFsTreeKey(uint64_t objectid, uint8_t type, uint64_t offset, uint8_t flags)
        : m_key{objectid, type, offset}, m_flags(flags) {}

    const BtrFsKey& Key() const { return m_key; }
    uint8_t Flags() const { return m_flags; }
    // The stored key satisfies every flagged condition.
    bool Matches(const BtrFsKey& key) const;

private:
    BtrFsKey m_key;
    uint8_t m_flags = 0;
};

// An item of a leaf as stored: key, then the data's offset (from the end of
// the header) and size.
struct CLeafItem {
    uint8_t raw[kLeafItemSize];

    BtrFsKey Key() const { return BtrFsKey::From(raw); }
    uint32_t DataOffset() const { return Le32(raw + 17); }
    uint32_t DataSize() const { return Le32(raw + 21); }
};

// A key pointer of an internal node.
struct CNodeItem {
    uint8_t raw[kKeyPtrSize];

    BtrFsKey Key() const { return BtrFsKey::From(raw); }
    uint64_t BlockPtr() const { return Le64(raw + 17); }
    uint64_t Generation() const { return Le64(raw + 25); }
};

// One loaded node on a tree's path. It holds its cached block, checked
// once at load (checksum, fsid, address, generation, level, item bounds).
class CSmartNodeItem : public UMemBased {
public:
    CSmartNodeItem(api::IBaseMemoryManager* mm, CBtrFsSuperBlock* super);
    ~CSmartNodeItem();

    // Makes this node the root at a logical address (0 generation: not
    // checked) and loads it; `level` is what the header must say.
    Result InitRoot(uint64_t logical, uint8_t level, uint64_t generation);
    // Loads child `index` of this internal node (reusing the child cursor).
    Result LoadChild(int32_t index);
    // Drops the loaded descendants.
    void ReleaseChildren();

    // Last item whose key is at most `key`, -1 when every item is above it.
    template <class Item>
    int32_t FindIndexLE(const BtrFsKey& key) const;
    // The item whose key equals `key`, -1 when none.
    template <class Item>
    int32_t FindIndexEQ(const BtrFsKey& key) const;
    // First item whose key is at least `key`; the item count when none.
    template <class Item>
    int32_t FindIndexGE(const BtrFsKey& key) const;

    uint8_t Level() const { return m_level; }
    uint32_t Count() const { return m_count; }
    int32_t Index() const { return m_index; }
    CSmartNodeItem* Parent() const { return m_pParent; }
    CSmartNodeItem* Child() const { return m_pChild; }
    const CNodeItem* NodeItem(uint32_t i) const {
        return reinterpret_cast<const CNodeItem*>(m_pItems + i * kKeyPtrSize);
    }
    const CLeafItem* LeafItem(uint32_t i) const {
        return reinterpret_cast<const CLeafItem*>(m_pItems + i * kLeafItemSize);
    }
    // Data of leaf item `i` (checked at load to lie inside the block).
    const uint8_t* ItemData(uint32_t i) const { return m_pItems + LeafItem(i)->DataOffset(); }
    BtrFsKey ItemKey(uint32_t i) const {
        return m_level == 0 ? LeafItem(i)->Key() : NodeItem(i)->Key();
    }
    uint64_t Logical() const { return m_logical; }

private:
    Result Load(uint64_t logical, uint8_t level, uint64_t generation);
    // Reads the block from one copy and checks its checksum and header.
    Result LoadCopy(uint64_t logical, uint8_t level, uint64_t generation, uint64_t device);
    Result LogError(Result code, int line) const;

    CBtrFsSuperBlock* m_pSuper;
    CSmartNodeItem* m_pParent = nullptr;
    CSmartNodeItem* m_pChild = nullptr;
    CUnixSmartBlockPtr m_block;
    const uint8_t* m_pItems = nullptr;  // the block after its header
    uint64_t m_logical = 0;
    uint64_t m_generation = 0;
    uint32_t m_count = 0;
    int32_t m_index = -1;
    uint8_t m_level = 0;
};

class CBtrFsTree : public UMemBased {
public:
    CBtrFsTree(api::IBaseMemoryManager* mm, CBtrFsSuperBlock* super, uint64_t id);
    ~CBtrFsTree();

    // The root at a logical address, with the level its owner records.
    Result Init(uint64_t logical, uint8_t level, uint64_t generation, uint64_t enteredFrom);

    // The item the key names (see the flags); 0xA000103A when none.
    Result GetLeafItemPtr(const CBtrFsTreeKey& key, const uint8_t** data, const CLeafItem** item);
    // As above, copying at most `capacity` bytes of the data; `copied`
    // receives how many.
    Result GetLeafItem(const CBtrFsTreeKey& key, void* data, size_t capacity, size_t* copied,
                       CLeafItem* item);

    // Enumerates the items matching objectid and/or type (by flags);
    // 0xA000103A at the end.
    void StartEnum(uint8_t flags, uint64_t objectid, uint8_t type);
    Result EnumNextPtr(const uint8_t** data, const CLeafItem** item);
    Result GetLeafItemsCount(uint8_t flags, uint64_t objectid, uint8_t type, uint64_t* count);

    // The item under the cursor (after a search or step).
    Result CurrentPtr(const uint8_t** data, const CLeafItem** item) const;
    Result FindFirstLeaf(const CLeafItem** item);
    Result FindNextLeaf(const CLeafItem** item);

    uint64_t Id() const { return m_id; }
    // The leaf and item index the cursor is on (null when none).
    const CSmartNodeItem* CursorLeaf() const { return m_pLeaf; }
    int32_t CursorIndex() const { return m_cursor; }
    uint64_t EnteredFrom() const { return m_enteredFrom; }
    uint8_t m_openCount = 0;
    CBtrFsTree* m_pNext = nullptr;
    BtrFsKey m_rootKey;

private:
    // Descends to the leaf that holds `key` (last key at most it).
    Result Descend(const BtrFsKey& key);
    Result FirstFrom(CSmartNodeItem* node);
    Result LogError(Result code, int line) const;

    CBtrFsSuperBlock* m_pSuper;
    uint64_t m_id;
    uint64_t m_enteredFrom = 0;
    CSmartNodeItem* m_pRoot = nullptr;
    CSmartNodeItem* m_pLeaf = nullptr;
    int32_t m_cursor = -1;
    uint8_t m_enumFlags = 0;
    uint64_t m_enumObjectId = 0;
    uint8_t m_enumType = 0;
    bool m_enumStarted = false;
};

// The file trees opened by id, shared by open count.
class CBtrFsTreeManager : public UMemBased {
public:
    CBtrFsTreeManager(api::IBaseMemoryManager* mm, CBtrFsSuperBlock* super);
    ~CBtrFsTreeManager();

    Result OpenTree(uint64_t id, CBtrFsTree** tree);
    void CloseTree(CBtrFsTree* tree);
    Result GetOpenedTree(uint64_t id, CBtrFsTree** tree) const;

private:
    CBtrFsSuperBlock* m_pSuper;
    CBtrFsTree* m_pList = nullptr;  // ascending id
};

}  // namespace VOZD::Btrfs
