// The XFS B+ trees the driver reads: the free space of a group by start
// block and the extent map of a file or attribute fork. Every block is
// checked when it is loaded (magic, level, record count against capacity,
// and on v5 its checksum, address and owner), and a descent is at most
// kMaxTreeDepth levels deep, so a damaged tree can neither overrun a buffer
// nor loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"

namespace api {
class IBaseLog;
}

namespace VOZD {
namespace Xfs {

class CXfsSuperBlock;

enum class TreeType : uint8_t {
    kFreeByBlock = 1,
    kFreeByCount = 2,
    kInodes = 3,
    kExtentMap = 4,
};

inline constexpr uint32_t kMaxTreeDepth = 8;

// The key of the extent map: a file block offset.
using XfsExtentTreeKey = uint64_t;

// One packed extent record in host order.
struct XfsExtentTreeLeaf {
    uint64_t offset;  // file block
    uint64_t start;   // XFS block number
    uint32_t count;
    bool unwritten;
};
XfsExtentTreeLeaf DecodeExtentRecord(const uint8_t* record);

// One free extent of a group: start block within the group and length.
struct XfsBitmapLeafLcn {
    uint32_t start;
    uint32_t count;
};

// The facts of one tree: its kind, its group (short pointers) and the
// owner a v5 block must name (long pointers).
class CXfsTreeManager : public UMemBased {
public:
    CXfsTreeManager(api::IBaseMemoryManager* mm, CXfsSuperBlock* super, TreeType type);

    CXfsSuperBlock* GetSuperBlock() const { return m_pSuper; }
    uint32_t GetBlockSize() const;
    uint32_t GetBlocksPerGrp() const;
    api::IBaseLog* GetLog() const;
    TreeType Type() const { return m_type; }
    bool LongPointers() const { return m_longPointers != 0; }
    void SetGroup(uint32_t group) { m_group = group; }
    void SetOwner(uint64_t owner) { m_owner = owner; }

    // True when `magic` is one of the tree's two; *v5 tells which.
    bool CheckMagic(uint32_t magic, bool* v5) const;
    static bool CheckMagicInternal(uint32_t magic, uint32_t v4, uint32_t v5, bool* isV5);
    uint32_t GetHeaderSize(bool v5) const;
    // Records (leaf) or keys (interior) a block holds.
    uint32_t Capacity(bool v5, bool leaf) const;
    // The linear block of a pointer; false when it names no block.
    bool GetBlockNumberOnDisk(uint64_t pointer, uint64_t* linear) const;
    // Checks a loaded block: magic, level, record count, and on v5 its
    // checksum, address and owner.
    Result CheckBlock(const uint8_t* block, uint64_t linear, uint32_t level, bool* v5) const;

private:
    CXfsSuperBlock* m_pSuper;
    TreeType m_type;
    uint8_t m_longPointers;
    uint32_t m_group = 0;
    uint64_t m_owner = 0;
};

// One loaded tree block in host order: keys with child pointers, or
// records.
class CXfsTreeNode : public UMemBased {
public:
    struct Entry {
        uint64_t key;    // first file block or free start
        uint64_t value;  // child pointer, or start block of a record
        uint32_t count;  // blocks of a record
        bool unwritten;  // extent records only
    };

    CXfsTreeNode(api::IBaseMemoryManager* mm, CXfsTreeManager* manager);
    ~CXfsTreeNode();

    // Reads and checks the block `pointer`, which must be at `level`.
    Result Load(uint64_t pointer, uint32_t level);
    bool IsLeaf() const { return m_level == 0; }
    uint16_t Count() const { return m_count; }
    uint16_t Level() const { return m_level; }
    uint64_t Pointer() const { return m_pointer; }
    bool IsLoaded() const { return m_loaded; }
    const Entry& At(uint32_t i) const { return m_pEntries[i]; }
    // The last entry whose key is not above `key`; -1 when every key is.
    int32_t Floor(uint64_t key) const;

private:
    CXfsTreeManager* m_pManager;
    Entry* m_pEntries = nullptr;
    uint64_t m_pointer = 0;
    uint16_t m_count = 0;
    uint16_t m_level = 0;
    uint16_t m_capacity = 0;
    bool m_loaded = false;
    bool m_v5 = false;
};

// One open tree with the path of its last lookup kept, one node a level:
// a run of ascending lookups reads each block once.
class CXfsTree : public UMemBased {
public:
    CXfsTree(api::IBaseMemoryManager* mm);
    ~CXfsTree();

    // Opens the tree whose root block is `root` (a short pointer within
    // `group`, or a long pointer of a fork owned by inode `owner`) at
    // `level` (unknown for free-space trees: their root says).
    Result Init(CXfsSuperBlock* super, TreeType type, uint64_t root, uint32_t group, uint64_t owner,
                uint32_t level);
    uint64_t RootPointer() const { return m_rootPointer; }
    bool IsOpen() const { return m_pManager != nullptr; }

    // The record that holds or precedes `key` (*found false when none
    // does) and where the following record starts (*next, 0 when no record
    // follows in the tree).
    Result GetLeaf(uint64_t key, CXfsTreeNode::Entry* record, bool* found, uint64_t* next);
    // The same for an extent map.
    Result GetLeaf(XfsExtentTreeKey key, XfsExtentTreeLeaf* record, bool* found, uint64_t* next);

private:
    void Close();

    CXfsTreeManager* m_pManager = nullptr;
    CXfsTreeNode* m_ppPath[kMaxTreeDepth + 1] = {};
    uint32_t m_depth = 0;  // levels below the root
    uint64_t m_rootPointer = 0;
};

}  // namespace Xfs
}  // namespace VOZD
