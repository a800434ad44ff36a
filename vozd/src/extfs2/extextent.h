// The extent tree of an ext4 inode: the map from file blocks (VCNs) to runs
// of device blocks. The root lives in the 60 bytes of i_block, the other
// nodes in whole blocks read and written through the volume's block cache.
// One node object serves three roles: the root, a node loaded from a block,
// and the cursor of one extent (it stands for a leaf entry of its parent).
// Each node keeps at most one cached child: the path last walked.
//
// Every node read from disk is checked before it is used (magic, entry count
// within the node's capacity, depth within the tree, ascending keys, the
// tail checksum on metadata_csum volumes); a node that fails gives
// kErrInconsistent and nothing of it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/unixfs/unix_block.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace VOZD::ExtFS2 {

inline constexpr uint32_t kExtentsFl = 0x80000;  // i_flags: i_block holds an extent tree
inline constexpr uint16_t kExtentMagic = 0xF30A;
inline constexpr uint16_t kExtentMaxDepth = 5;
inline constexpr uint32_t kExtentRootBytes = 60;
inline constexpr uint16_t kExtentRootCapacity = 4;
inline constexpr uint32_t kExtentHeaderBytes = 12;
inline constexpr uint32_t kExtentEntryBytes = 12;
inline constexpr uint32_t kExtentTailBytes = 4;
// ee_len above this marks an uninitialised extent of ee_len - 32768 blocks.
inline constexpr uint32_t kExtentInitMax = 32768;
inline constexpr uint32_t kExtentUninitMax = 32767;
inline constexpr uint16_t kNoPosition = 0xFFFF;

// The on-disk records, little-endian.
struct ExtentHeaderRecord {
    uint16_t eh_magic;
    uint16_t eh_entries;
    uint16_t eh_max;
    uint16_t eh_depth;
    uint32_t eh_generation;
};
struct ExtentLeafRecord {
    uint32_t ee_block;
    uint16_t ee_len;
    uint16_t ee_start_hi;
    uint32_t ee_start_lo;
};
struct ExtentIndexRecord {
    uint32_t ei_block;
    uint32_t ei_leaf_lo;
    uint16_t ei_leaf_hi;
    uint16_t ei_unused;
};
struct ExtentTailRecord {
    uint32_t et_checksum;
};
static_assert(sizeof(ExtentHeaderRecord) == kExtentHeaderBytes);
static_assert(sizeof(ExtentLeafRecord) == kExtentEntryBytes);
static_assert(sizeof(ExtentIndexRecord) == kExtentEntryBytes);
static_assert(offsetof(ExtentLeafRecord, ee_start_lo) == 8);
static_assert(offsetof(ExtentIndexRecord, ei_leaf_hi) == 8);

// Entries a node block of that size holds.
inline constexpr uint16_t ExtentBlockCapacity(uint32_t blockSize) {
    return uint16_t((blockSize - kExtentHeaderBytes - kExtentTailBytes) / kExtentEntryBytes);
}

// The tail checksum of a block node of that capacity.
uint32_t ExtentTailChecksum(uint32_t seed, const uint8_t* node, uint16_t capacity);

// What a node read from disk must satisfy before it is used. `depth` is the
// depth its place in the tree requires (kNoPosition: any up to the maximum);
// `seed` is used only when `checksum` is set (block nodes of metadata_csum
// volumes). `blocks`, when non-zero, bounds every block number. kOk or
// kErrInconsistent.
Result CheckExtentNode(const uint8_t* node, size_t bytes, bool root, uint16_t depth, bool checksum,
                       uint32_t seed, uint64_t blocks);

// One entry of a node in memory.
struct SimpleExtentTreeNode {
    uint64_t physical;  // child block of an index entry
    uint64_t vcn;       // first file block
    uint16_t length;    // without the uninitialised bit; 0 for an index entry
    uint8_t leaf;
    uint8_t initialised;

    enum Kind : uint8_t { kLeaf = 1, kIndex = 2 };
    // Decodes a raw 12-byte entry.
    void Init(Kind kind, const uint8_t* raw);
    // `rawLength` as ee_len holds it (above 32768: uninitialised).
    void InitLeaf(uint64_t start, uint64_t first, uint32_t rawLength);
    void Encode(uint8_t* raw) const;
};

// What the tree asks of the inode that owns it.
class IExtentHost {
public:
    virtual CUnixSuperBlock* ExtentSuper() const = 0;
    // The 60 bytes of i_block.
    virtual uint8_t* ExtentRoot() = 0;
    // i_block was rewritten: the inode must be written.
    virtual void ExtentRootChanged() = 0;
    virtual bool ExtentChecksums() const = 0;
    // The per-inode checksum seed.
    virtual uint32_t ExtentChecksumSeed() const = 0;
    // Freed blocks also leave the block cache (directories).
    virtual bool ExtentDropCached() const = 0;
    // Blocks the tree took (positive) or gave back (negative): its own node
    // blocks, and the data blocks a truncation released.
    virtual void ExtentBlocksChanged(int64_t blocks) = 0;
    // Called by a root that owns its host, when it is destroyed.
    virtual void ExtentHostRelease() {}

protected:
    ~IExtentHost() = default;
};

class CExtFsInode;

class CExtentTreeNode : public UMemBased {
public:
    CExtentTreeNode(api::IBaseMemoryManager* mm, IExtentHost* host);
    // Flushes (a failure is only logged), then destroys the cached child.
    ~CExtentTreeNode();
    CExtentTreeNode(const CExtentTreeNode&) = delete;
    CExtentTreeNode& operator=(const CExtentTreeNode&) = delete;

    static CExtentTreeNode* Create(api::IBaseMemoryManager* mm, IExtentHost* host);
    void Destroy();

    // The root of the host's tree: decoded from i_block, or a fresh empty
    // root when i_block's first word is 0.
    static Result OpenRoot(api::IBaseMemoryManager* mm, IExtentHost* host, CExtentTreeNode** root);

    // The same for an inode of the driver: the root owns the small object
    // that binds it to the inode's record.
    static Result OpenInodeTree(CExtFsInode* inode, CExtentTreeNode** root);

    void InitAsRoot();
    // Decodes the node from `raw` (null: the root from i_block, another node
    // from its block). Nothing when already loaded.
    Result LoadChildren(const uint8_t* raw);
    // A fresh empty node (the root in i_block, another node in a new block).
    Result CreateHeader();
    // The child object for the entry of this node that covers `vcn`.
    Result GetTreeNode(uint64_t vcn, CExtentTreeNode** node);
    // From the root: the cursor of the extent at or before `vcn` (the first
    // extent when `vcn` lies before it). kErrNotFound for an empty tree.
    Result Lookup(uint64_t vcn, CExtentTreeNode** cursor);
    // Reaches the extent for `vcn` from the last cursor without a walk from
    // the root. True: `cursor` is the new cursor. False: `cursor` is left as
    // it was or set to null when the path had already moved (look up from
    // the root then). Insertions and truncations also replace the objects of
    // the path: only the cursor they hand out stays valid.
    bool CheckNextNode(uint64_t vcn, CExtentTreeNode** cursor);
    // The first VCN of the entry after this cursor, 0 when none.
    uint64_t GetNextVcn() const;
    // Inserts an extent (`length` above 32768: uninitialised).
    Result CreateLeaf(uint64_t physical, uint64_t vcn, uint32_t length, CExtentTreeNode** cursor);
    // New length of the cursor's extent.
    Result SetLen(uint32_t length);
    // Frees every mapping at or beyond `vcn`.
    Result Truncate(uint64_t vcn);
    // Writes the dirty nodes of the cached path.
    Result Flush();

    // The root destroys its host with itself.
    void OwnHost() { m_ownsHost = true; }
    bool IsRoot() const { return m_root; }
    bool IsCursor() const { return m_leaf != 0; }
    uint64_t GetPhysical() const { return m_block; }
    uint64_t GetVcn() const { return m_vcn; }
    uint16_t GetLength() const { return m_len; }
    bool IsInitialised() const { return m_init != 0; }
    uint16_t GetDepth() const { return m_depth; }
    uint16_t GetCount() const { return m_count; }
    uint16_t GetCapacity() const { return m_capacity; }
    uint16_t GetIndex() const { return m_index; }
    CExtentTreeNode* GetParent() const { return m_parent; }
    CExtentTreeNode* GetCachedChild() const { return m_child; }
    const SimpleExtentTreeNode* GetEntry(uint16_t i) const {
        return i < m_count ? &m_entries[i] : nullptr;
    }

private:
    // CreateLeaf; `redirect` sends a run outside this node's range to the
    // root (the caller's node), else it is an inconsistency.
    Result InsertExtent(uint64_t physical, uint64_t vcn, uint32_t length, CExtentTreeNode** cursor,
                        bool redirect);
    Result GrowInDepth();
    Result GrowInWidth(uint64_t vcn, CExtentTreeNode** target);
    Result InsertIndexNode(uint16_t pos, uint64_t vcn);
    Result CreateIndexNode(uint16_t pos, CExtentTreeNode** node);
    // Undoes InsertIndexNode: the entry goes and its block is freed.
    void DropIndexEntry(uint16_t pos);
    uint16_t PrepareInsertPlace(uint64_t vcn);
    // The run lies in the part of the file this node maps: from its key (or
    // from 0 for the first node of every level) to the next key above it.
    bool InRange(uint64_t vcn, uint64_t blocks) const;
    Result TruncateBranch(uint64_t vcn, uint16_t childIndex);
    Result ReInit(CExtentTreeNode* parent, uint16_t index, bool cursor);
    Result Init(CExtentTreeNode* parent, uint16_t index, bool cursor);
    Result InsertLeaf(uint16_t pos, uint64_t physical, uint64_t vcn, uint32_t length);
    uint16_t FindPrevIndex(uint64_t vcn) const;
    bool IsLessThanFirstExtent(uint64_t vcn) const;
    void SetChecksum(uint8_t* node) const;
    api::IBaseLog* GetLog() const;
    Result LogError(Result code, int line) const;

    Result AllocEntries();
    // The cached child made to stand for entry `index` (a new object or the
    // old one re-initialised).
    Result ChildFor(uint16_t index, bool cursor, CExtentTreeNode** child);
    void DropChild();
    // Carries a new first key up the tree.
    void PropagateKey(uint64_t vcn);
    Result WriteNode();
    CUnixSuperBlock* Super() const { return m_host->ExtentSuper(); }

    uint64_t m_block = 0;
    uint64_t m_vcn = 0;
    uint16_t m_len = 0;
    uint8_t m_leaf = 0;
    uint8_t m_init = 1;
    uint16_t m_depth = 0;
    uint16_t m_capacity = 0;
    IExtentHost* m_host;
    bool m_dirty = false;
    bool m_loaded = false;
    uint16_t m_count = 0;
    uint16_t m_index = kNoPosition;
    SimpleExtentTreeNode* m_entries = nullptr;
    uint16_t m_entriesSize = 0;
    CExtentTreeNode* m_parent = nullptr;
    CExtentTreeNode* m_child = nullptr;
    bool m_root = false;
    bool m_ownsHost = false;
    uint32_t m_generation = 0;
    CUnixSmartBlockPtr m_blockRef;
};

}  // namespace VOZD::ExtFS2
