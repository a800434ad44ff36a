// Whole APFS B-trees: descent, leaf walks, inserts that split nodes and
// grow the tree at its root, removals that free emptied nodes, object-map
// lookups, and enumerators that survive changes of their tree.
//
// Changes are copy-on-write: a node not yet written by the transaction
// being built is copied into a new block first, its old block given up,
// and its parent (a physical tree) or its object map (a virtual tree)
// pointed at the copy. The owner of a physical tree finds its root moved
// through RootBlock().
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/apfs/apfs_block.h"
#include "vozd/src/apfs/apfs_keys.h"
#include "vozd/src/apfs/apfs_table.h"

namespace VOZD::apfs {

class CApfsTree;
class CApfsTreeEnum;

// A record found: addresses inside its node, valid until the next call on
// the same tree or enumerator.
struct ApfsRecord {
    const uint8_t* key = nullptr;
    const uint8_t* value = nullptr;
    uint16_t keyLength = 0;
    uint16_t valueLength = 0;
};

struct OmapKey {
    uint64_t oid = 0;
    uint64_t xid = 0;
};

struct OmapValue {
    uint32_t flags = 0;
    uint32_t size = 0;
    uint64_t block = 0;
};

// One loaded node of a path; it owns the loaded child below it.
class CApfsTreeNode : public UMemBased {
public:
    CApfsTreeNode(IApfsNodeStore* store, CApfsTreeNode* parent, int32_t index);
    ~CApfsTreeNode();

    CApfsTable* Table() { return &m_table; }
    const CApfsTable* Table() const { return &m_table; }
    CApfsTreeNode* Parent() const { return m_parent; }
    CApfsTreeNode* Child() const { return m_child; }
    // The node's record in its parent; -1 for the root.
    int32_t Index() const { return m_index; }
    // The id its parent names it by (the root: its own object id).
    uint64_t ChildId() const { return m_childId; }
    // Destroys the loaded subtree below this node.
    void DropChild();

private:
    friend class CApfsTreeInternal;
    friend class CApfsTreeEnum;
    friend class CApfsTree;

    CApfsTable m_table;
    CApfsTreeNode* m_parent;
    CApfsTreeNode* m_child = nullptr;
    int32_t m_index;
    uint64_t m_childId = 0;
};

// What trees and enumerators share: one loaded path from the root, the
// current leaf and the position in it.
class CApfsTreeInternal : public UMemBased {
public:
    virtual ~CApfsTreeInternal();
    virtual bool IsEnumerator() const = 0;

    // Sets the current leaf and position for `key` (kSearch* flags; the
    // position may be a kPos* value). kSearchAbove is refused (0xA0001024).
    // 0xA000103A when no leaf can hold the key.
    Result FindPosition(const CApfsKey& key, uint32_t flags);
    // FindPosition, then the record at the position; 0xA000103A when the
    // position is not a record.
    Result GetData(const CApfsKey& key, uint32_t flags, ApfsRecord* out);
    // The first leaf (the position 0 of it).
    Result FindFirstLeaf();
    // The leaf after the current one; 0xA000103A after the last.
    Result FindNextLeaf(CApfsTreeNode** out);
    // The record at the current position.
    Result GetCurrent(ApfsRecord* out) const;

    CApfsTreeNode* RootNode() const { return m_root; }
    CApfsTreeNode* CurrentNode() const { return m_current; }
    int32_t Position() const { return m_position; }
    IApfsNodeStore* Store() const { return m_store; }

protected:
    explicit CApfsTreeInternal(IApfsNodeStore* store);

    // The tree whose nodes and settings this path follows.
    virtual CApfsTree* Owner() = 0;
    // Loads the root afresh from the owner's current root block.
    Result LoadRoot();
    void DropPath();
    // Child `index` of `node` loaded (reused when it is loaded already).
    Result LoadChild(CApfsTreeNode* node, uint32_t index, CApfsTreeNode** out);
    // Descends to the node at `level` that covers `key`; `atStart` set when
    // the key sorted before a whole index node on the way (the first child
    // was taken).
    Result Descend(const CApfsKey& key, uint16_t level, CApfsTreeNode** out, bool* atStart);
    Result FindPrevLeaf();
    Result LastLeafBelow(CApfsTreeNode* node);
    Result FirstLeafBelow(CApfsTreeNode* node);

    IApfsNodeStore* m_store;
    CApfsTreeNode* m_root = nullptr;
    CApfsTreeNode* m_current = nullptr;
    int32_t m_position = kPosNone;
};

// A cursor over a tree; several may walk one tree. Any change of the tree
// invalidates them, and each restores itself on its next step by its saved
// key: the record it returned last comes again (when that one was removed,
// the one before it), then the records after it. A caller that must not
// see a record twice skips those not above the last one it took.
class CApfsTreeEnum : public CApfsTreeInternal {
public:
    ~CApfsTreeEnum() override;
    bool IsEnumerator() const override { return true; }
    void Destroy() { delete this; }

    // Position 0 of the first leaf; 0xA000103A for an empty tree.
    Result StartEnum();
    // Valid and started without moving (position it with GetData).
    Result InitEnumerator();
    // Before the first record >= `word` (first words, kSearchSimple in
    // `flags` forcing the simple order); with kSearchAbove an enumeration
    // that starts before every record begins at the first one.
    Result StartEnumByKey(uint64_t word, uint32_t flags);
    // The record at the position, then one on; 0xA000103A at the end.
    Result EnumNextPtr(ApfsRecord* out);
    // Records until one whose first word qualifies against the key word
    // under the flags (kSearchExact, kSearchFloor, kSearchAbove,
    // kSearchAnyType); 0xA000103A once the records lie beyond it.
    Result EnumNextPtrByKey(ApfsRecord* out);
    // Saves where the cursor stands and drops its path.
    Result SetInvalid();

    CApfsTree* Tree() const { return m_tree; }
    bool IsValid() const { return m_valid; }
    uint64_t KeyWord() const { return m_keyWord; }
    uint32_t Flags() const { return m_flags; }
    void SetKey(uint64_t word, uint32_t flags) {
        m_keyWord = word;
        m_flags = flags;
    }

protected:
    CApfsTree* Owner() override { return m_tree; }

private:
    friend class CApfsTree;

    CApfsTreeEnum(IApfsNodeStore* store, CApfsTree* tree);
    Result Restore();
    Result Revalidate();

    CApfsTree* m_tree;
    uint64_t m_keyWord = 0;
    uint32_t m_flags = 1;
    bool m_valid = true;
    bool m_started = false;
    bool m_atEnd = false;
    bool m_restartFromFirst = false;
    CApfsKey m_saved;
    CApfsTreeEnum* m_next = nullptr;
    CApfsTreeEnum* m_prev = nullptr;
};

class CApfsTree : public CApfsTreeInternal {
public:
    explicit CApfsTree(IApfsNodeStore* store);
    ~CApfsTree() override;
    bool IsEnumerator() const override { return false; }
    void Destroy() { delete this; }

    // A tree whose root is at `block`: with `omapHeader`, `block` holds an
    // object map whose tree root is read from it. `omap` resolves child ids
    // (null: they are blocks); `fsTree` reads nodes through the volume's
    // key. `volume` is kContainerIndex for the container's trees.
    Result Init(uint64_t block, uint8_t volume, bool omapHeader, CApfsTree* omap, bool fsTree);
    // A tree behind `omap` whose root has the virtual id `rootOid`.
    Result InitVirtual(uint64_t rootOid, uint8_t volume, CApfsTree* omap, bool fsTree);

    // Records in the whole tree.
    uint64_t Count() const;
    uint64_t NodeCount() const;
    uint16_t RootLevel() const;
    // Record `index` of the first leaf; 0xA0001024 past its records.
    Result GetItem(uint32_t index, ApfsRecord* out);
    // Whether a record (id, type) exists, compared by first words.
    Result IsKeyExists(uint64_t id, uint8_t type, bool* exists);

    // Object maps: the mapping of `oid` with the highest transaction id not
    // above the store's visible one; 0xA000103A when there is none. Either
    // output may be null.
    Result GetActualLocation(uint64_t oid, OmapKey* key, OmapValue* value);
    // Object maps: `oid` now lies at `block` from the write transaction on
    // (the visible mapping is replaced, or one is added).
    Result SetObjectLocation(uint64_t oid, uint64_t block, uint32_t flags = 0);
    // Object maps: drops the visible mapping of `oid`.
    Result RemoveObjectLocation(uint64_t oid);

    // 0xA0001034 when the key is there already.
    Result AddLeafItem(const CApfsKey& key, const void* value, uint16_t valueLength);
    // 0xA000103A when it is not there.
    Result RemoveLeafItem(const CApfsKey& key);
    Result UpdateLeafItemData(const CApfsKey& key, const void* value, uint16_t length);
    Result UpdateLeafItemKey(const CApfsKey& oldKey, const CApfsKey& newKey);
    Result InvalidateEnumerators();

    // The tree's own enumerator, and further ones (each destroyed by its
    // user; one left when the tree goes is cut loose and answers
    // 0xA0001001).
    CApfsTreeEnum* Enumerator() const { return m_enum; }
    Result CreateEnumerator(CApfsTreeEnum** out);

    // Where the root is now: its block (moved by copy-on-write in a
    // physical tree) and its object id.
    uint64_t RootBlock() const { return m_rootBlock; }
    uint64_t RootOid() const { return m_rootOid; }
    // Whether the tree changed since it was opened or ClearChanged.
    bool IsChanged() const { return m_changed; }
    void ClearChanged() { m_changed = false; }
    // The object-map object a tree was opened from (72 bytes), or null.
    const uint8_t* OmapHeader() const { return m_hasHeader ? m_header : nullptr; }
    CApfsTree* Omap() const { return m_omap; }
    uint8_t Volume() const { return m_volume; }
    bool IsFsTree() const { return m_fsTree; }
    uint32_t Subtype() const { return m_subtype; }
    uint16_t NodeTypeFlags() const { return m_typeFlags; }

protected:
    CApfsTree* Owner() override { return this; }

private:
    friend class CApfsTreeInternal;
    friend class CApfsTreeEnum;

    Result OpenRoot(uint64_t block, uint64_t rootOid);
    // The physical block of child id `id` of this tree.
    Result ResolveChild(uint64_t id, uint64_t* block);
    Result CheckWritable() const;
    Result MakeWritable(CApfsTreeNode* node);
    bool WrittenHere(uint64_t block) const;
    Result NoteWritten(uint64_t block);
    Result NewNode(uint16_t level, CApfsTreeNode* parent, CApfsTreeNode** out);
    Result FreeNode(CApfsTreeNode* node);
    // Inserts into the node at `level` that covers the key.
    Result InsertAt(uint16_t level, const CApfsKey& key, const void* value, uint16_t valueLength,
                    bool countRecord);
    Result InsertIntoNode(CApfsTreeNode* node, uint32_t index, const CApfsKey& key,
                          const void* value, uint16_t valueLength, bool countRecord);
    Result GrowRoot(CApfsTreeNode** child);
    // The separator of `childId` in the node at `level` that covers `locate`
    // becomes `newKey`.
    Result SetSeparator(uint16_t level, const CApfsKey& locate, uint64_t childId,
                        const CApfsKey& newKey);
    Result RemoveFromLevel(uint16_t level, const CApfsKey& locate, uint64_t childId);
    Result RemoveAt(CApfsTreeNode* node, uint32_t index, const CApfsKey& locate);
    Result FooterAdd(int64_t records, int64_t nodes, uint16_t keyLength, uint16_t valueLength);
    void AfterChange();

    uint8_t m_header[72] = {};
    bool m_hasHeader = false;
    CApfsTree* m_omap = nullptr;
    uint8_t m_volume = kContainerIndex;
    bool m_fsTree = false;
    uint32_t m_subtype = 0;
    uint16_t m_typeFlags = 0;
    uint64_t m_rootBlock = 0;
    uint64_t m_rootOid = 0;
    bool m_changed = false;
    CApfsTreeEnum* m_enum = nullptr;
    CApfsTreeEnum* m_enums = nullptr;  // every live enumerator
    // Blocks this tree took in the write transaction `m_writtenXid`: only
    // these are ever changed in place.
    uint64_t* m_written = nullptr;
    size_t m_writtenCount = 0;
    size_t m_writtenCapacity = 0;
    uint64_t m_writtenXid = 0;
};

}  // namespace VOZD::apfs
