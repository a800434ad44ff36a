/*
 * Walks an APFS B-tree from its root to a leaf, moves cursors over the leaves, and inserts,
 * replaces and removes records with copy-on-write. A path is a chain of nodes hanging from m_root,
 * with at most one loaded child per node, and m_current with m_position names a record on it. The
 * tree and its enumerators share the path code, but each holds a path of its own. A change checks
 * that the tree can be written, has the enumerators note their place and drop their nodes, works
 * upward from the leaf through the separators, and then drops the path below the root. A virtual
 * tree finds its nodes through a second tree, the object map, which the same code changes.
 */
#include "vozd/src/apfs/apfs_tree.h"

#include <cstring>

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfs_tree";

// Hands the code back unchanged so that a caller can log and return in one statement. A null log
// skips the message but not the return.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

template <class... Args>
Result LogErr(api::IBaseLog* log, Result code, int line, const char* format, Args... args) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line), format, args...);
    }
    return code;
}

using ull = unsigned long long;

// First words compared as ids, then record types.
int CompareWords(uint64_t a, uint64_t b) {
    // The id decides before the type: id 5 with type 9 sorts before id 6 with type 1. APFS keeps
    // the type in the top bits of the word, so comparing the two words as plain integers would put
    // the type first and break this order.
    if (KeyWordId(a) != KeyWordId(b)) {
        return KeyWordId(a) < KeyWordId(b) ? -1 : 1;
    }
    if (KeyWordType(a) != KeyWordType(b)) {
        return KeyWordType(a) < KeyWordType(b) ? -1 : 1;
    }
    return 0;
}

// A copy of a caller's value: it may lie in a node the change moves.
class ValueCopy {
public:
    // Keeps three cases apart. A null value leaves Data() null, which AddItem takes as a record
    // without a value. A non-null value of length 0 gives the address of m_empty, so it still
    // counts as a value. Anything longer is copied, and Failed() tells that the memory ran out, a
    // case Data() alone could not tell from a null value.
    ValueCopy(api::IBaseMemoryManager* mm, const void* value, uint16_t length) : m_mm(mm) {
        if (value != nullptr && length != 0) {
            m_data = static_cast<uint8_t*>(mm->Malloc(length, 0));
            if (m_data != nullptr) {
                std::memcpy(m_data, value, length);
            }
            m_failed = m_data == nullptr;
        } else if (value != nullptr) {
            m_data = m_empty;
        }
    }
    ~ValueCopy() {
        // m_empty is part of the object and did not come from Malloc, so it must not be freed.
        if (m_data != nullptr && m_data != m_empty) {
            m_mm->Free(m_data);
        }
    }
    ValueCopy(const ValueCopy&) = delete;
    ValueCopy& operator=(const ValueCopy&) = delete;

    bool Failed() const { return m_failed; }
    const uint8_t* Data() const { return m_data; }

private:
    api::IBaseMemoryManager* m_mm;
    uint8_t* m_data = nullptr;
    uint8_t m_empty[1] = {};
    bool m_failed = false;
};

}  // namespace

// --- CApfsTreeNode -------------------------------------------------------------

CApfsTreeNode::CApfsTreeNode(IApfsNodeStore* store, CApfsTreeNode* parent, int32_t index)
    : UMemBased(store->Memory()), m_table(store), m_parent(parent), m_index(index) {}

// Deleting a node deletes its child, which deletes its own, so the whole path below goes with it.
// Pointers to deeper nodes are dead after that.
CApfsTreeNode::~CApfsTreeNode() {
    DropChild();
}

void CApfsTreeNode::DropChild() {
    delete m_child;
    m_child = nullptr;
}

// --- CApfsTreeInternal ---------------------------------------------------------

CApfsTreeInternal::CApfsTreeInternal(IApfsNodeStore* store)
    : UMemBased(store->Memory()), m_store(store) {}

CApfsTreeInternal::~CApfsTreeInternal() {
    DropPath();
}

// The cursor points into the path, so it is cleared along with the nodes. Deleting the root is
// enough, since each node deletes the one below.
void CApfsTreeInternal::DropPath() {
    delete m_root;
    m_root = nullptr;
    m_current = nullptr;
    m_position = kPosNone;
}

// Builds a new path from the root block recorded in the owning tree. An enumerator gets the root's
// current place this way even after a change has moved it, because MakeWritable updates
// m_rootBlock in the tree.
Result CApfsTreeInternal::LoadRoot() {
    DropPath();
    CApfsTree* tree = Owner();
    if (tree == nullptr || tree->m_rootBlock == 0) {
        return LogErr(m_store->Log(), api::kErrInvalid, __LINE__);
    }
    auto* node = new (m_pMM) CApfsTreeNode(m_store, nullptr, -1);
    if (node == nullptr) {
        return LogErr(m_store->Log(), api::kErrNoMemory, __LINE__);
    }
    Result rc = node->m_table.Init(tree->m_rootBlock, tree->m_volume, tree->m_fsTree);
    if (rc == api::kOk) {
        const CApfsTable& t = node->m_table;
        // The node must still be the root that OpenRoot accepted: the same subtype and the same
        // storage kind. The object id is compared for virtual and ephemeral trees, whose root
        // keeps its id when it gets a new block.
        if (!t.IsRoot() || t.Subtype() != tree->m_subtype ||
            (t.TypeFlags() & kFlagStorageMask) != tree->m_typeFlags ||
            (tree->m_typeFlags != kFlagPhysical && t.Oid() != tree->m_rootOid)) {
            rc = LogErr(m_store->Log(), api::kErrInconsistent, __LINE__);
        }
    }
    if (rc != api::kOk) {
        delete node;
        return rc;
    }
    node->m_childId = node->m_table.Oid();
    m_root = node;
    return api::kOk;
}

// Gives the child at `index`, from the path when it is already there, else from disk. Loading
// another child replaces the one held, so a pointer to the old child or to anything below it is
// dead after the call. The tables of `node` and of the nodes above it stay loaded.
Result CApfsTreeInternal::LoadChild(CApfsTreeNode* node, uint32_t index, CApfsTreeNode** out) {
    api::IBaseLog* log = m_store->Log();
    CApfsTable& t = node->m_table;
    if (t.IsLeaf() || index >= t.Count()) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    const uint64_t id = t.ChildId(index);
    CApfsTreeNode* child = node->m_child;
    // The index alone is not enough for reuse: after a record is put in or taken out, the same
    // index can name another child, so the id must match as well.
    if (child != nullptr && child->m_index == int32_t(index) && child->m_childId == id &&
        child->m_table.Loaded()) {
        *out = child;
        return api::kOk;
    }
    node->DropChild();
    if (m_current != nullptr) {
        // The current node may have been below.
        bool below = true;
        // Whatever hung below `node` is gone by now, so m_current may point at a deleted node. The
        // loop compares pointers without following m_current, and a cursor that is no longer on
        // the chain is cleared.
        for (CApfsTreeNode* n = m_root; n != nullptr; n = n->m_child) {
            if (n == m_current) {
                below = false;
                break;
            }
        }
        if (below) {
            m_current = nullptr;
            m_position = kPosNone;
        }
    }
    CApfsTree* tree = Owner();
    uint64_t block = 0;
    Result rc = tree->ResolveChild(id, &block);
    // An error from here on leaves `node` without a child, and a later call starts the load again.
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    child = new (m_pMM) CApfsTreeNode(m_store, node, int32_t(index));
    if (child == nullptr) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    child->m_childId = id;
    rc = child->m_table.Init(block, tree->m_volume, tree->m_fsTree);
    if (rc == api::kOk) {
        const CApfsTable& c = child->m_table;
        // One level down each step: no loop, and never deeper than the root.
        if (c.IsRoot() || c.Level() + 1 != t.Level() || c.Subtype() != tree->m_subtype ||
            (c.TypeFlags() & kFlagStorageMask) != tree->m_typeFlags ||
            (tree->m_typeFlags != kFlagPhysical && c.Oid() != id) ||
            (c.Level() > 0 && c.Count() == 0)) {
            rc = LogErr(log, api::kErrInconsistent, __LINE__,
                        "Wrong child node: BlockNum=0x%llx, Id=0x%llx, Level=0x%x, "
                        "ParentLevel=0x%x",
                        ull(block), ull(c.Oid()), unsigned(c.Level()), unsigned(t.Level()));
        }
    }
    if (rc != api::kOk) {
        delete child;
        return rc;
    }
    node->m_child = child;
    *out = child;
    return api::kOk;
}

// Follows the floor record from the root down to the node at `level`, where 0 is a leaf. Changes
// use higher levels to reach the parent of a node without loading the node itself. The root is
// loaded when there is no path yet; a level above the root's is refused.
Result CApfsTreeInternal::Descend(const CApfsKey& key, uint16_t level, CApfsTreeNode** out,
                                  bool* atStart) {
    if (m_root == nullptr) {
        const Result rc = LoadRoot();
        if (rc != api::kOk) {
            return rc;
        }
    }
    CApfsTreeNode* node = m_root;
    if (node->m_table.Level() < level) {
        return LogErr(m_store->Log(), api::kErrInvalid, __LINE__);
    }
    while (node->m_table.Level() > level) {
        int32_t index = node->m_table.FindDataIndex(key, kSearchFloor);
        if (index == kPosBeforeFirst) {
            // A key below the first separator still belongs to the first child. With separators
            // 10, 40 and 70, key 5 goes to child 0, key 55 to child 1, and key 90 to child 2.
            index = 0;
            if (atStart != nullptr) {
                *atStart = true;
            }
        } else if (index < 0) {
            // Only an empty root index node has nothing to follow.
            return api::kErrNothing;
        }
        CApfsTreeNode* child = nullptr;
        const Result rc = LoadChild(node, uint32_t(index), &child);
        if (rc != api::kOk) {
            return rc;
        }
        node = child;
    }
    *out = node;
    return api::kOk;
}

// Leaves the cursor on the answer and returns kOk even when no record qualifies; the caller must
// look at m_position, where a value below 0 is one of the kPos answers. An error or an empty root
// index node clears the cursor instead. kSearchAbove is refused because it belongs to the
// enumerators.
Result CApfsTreeInternal::FindPosition(const CApfsKey& key, uint32_t flags) {
    if ((flags & kSearchAbove) != 0) {
        return LogErr(m_store->Log(), api::kErrNotSupported, __LINE__);
    }
    if (!key.Valid()) {
        return LogErr(m_store->Log(), api::kErrInvalid, __LINE__);
    }
    CApfsTreeNode* leaf = nullptr;
    Result rc = Descend(key, 0, &leaf, nullptr);
    if (rc != api::kOk) {
        m_current = nullptr;
        m_position = kPosNone;
        return rc;
    }
    m_current = leaf;
    m_position = leaf->m_table.FindDataIndex(key, flags);
    // A separator below a leaf's first key: the floor lies in the leaf before.
    if (m_position == kPosBeforeFirst && (flags & kSearchFloor) != 0 &&
        (flags & kSearchBelow) == 0 && leaf != m_root) {
        // With leaves {3, 9} and {14, 20} and a separator of 10 for the second, key 12 descends
        // into the second leaf and sorts before its first record. Its floor is 9, the last record
        // of the leaf before.
        rc = FindPrevLeaf();
        if (rc == api::kErrNothing) {
            // Without a leaf before this one FindPrevLeaf has loaded nothing, so `leaf` is still
            // on the path and the key sorts before the whole tree.
            m_current = leaf;
            m_position = kPosBeforeFirst;
            return api::kOk;
        }
        if (rc != api::kOk) {
            return rc;
        }
        // FindPrevLeaf dropped `leaf`; the floor is the previous leaf's last.
        const CApfsTable& t = m_current->m_table;
        m_position = int32_t(t.Count()) - 1;
        // The leaf before may end in a record of another type, which is no answer unless
        // kSearchAnyType asks for it. Location keys skip this test; GetActualLocation compares the
        // object id of what it gets instead.
        if (m_position >= 0 && (flags & kSearchAnyType) == 0 &&
            SearchKeyKind(t.Subtype(), key.Word(), (flags & kSearchSimple) != 0, nullptr) !=
                KeyKind::kLocation) {
            const uint8_t* k = nullptr;
            t.GetItem(uint32_t(m_position), &k, nullptr, nullptr, nullptr);
            if (KeyWordType(Le64(k)) != key.Type()) {
                m_position = kPosNone;
            }
        }
    }
    return api::kOk;
}

// The pointers handed out lie inside the node, so they hold until the path moves or the node
// changes. A null `out` turns the call into a plain check that the cursor stands on a record.
Result CApfsTreeInternal::GetCurrent(ApfsRecord* out) const {
    if (m_current == nullptr || m_position < 0 ||
        uint32_t(m_position) >= m_current->m_table.Count()) {
        return api::kErrNothing;
    }
    ApfsRecord r;
    m_current->m_table.GetItem(uint32_t(m_position), &r.key, &r.keyLength, &r.value,
                               &r.valueLength);
    if (out != nullptr) {
        *out = r;
    }
    return api::kOk;
}

Result CApfsTreeInternal::GetData(const CApfsKey& key, uint32_t flags, ApfsRecord* out) {
    const Result rc = FindPosition(key, flags);
    if (rc != api::kOk) {
        return rc;
    }
    return GetCurrent(out);
}

// LoadChild refuses index nodes without records, so child 0 exists at every step below the first
// node. The leaf itself may be empty, and then position 0 names no record.
Result CApfsTreeInternal::FirstLeafBelow(CApfsTreeNode* node) {
    while (!node->m_table.IsLeaf()) {
        CApfsTreeNode* child = nullptr;
        const Result rc = LoadChild(node, 0, &child);
        if (rc != api::kOk) {
            return rc;
        }
        node = child;
    }
    m_current = node;
    m_position = 0;
    return api::kOk;
}

Result CApfsTreeInternal::LastLeafBelow(CApfsTreeNode* node) {
    while (!node->m_table.IsLeaf()) {
        CApfsTreeNode* child = nullptr;
        // Count() - 1 cannot wrap here: FindPrevLeaf passes a node that came through LoadChild,
        // and LoadChild refuses an index node without records.
        const Result rc = LoadChild(node, node->m_table.Count() - 1, &child);
        if (rc != api::kOk) {
            return rc;
        }
        node = child;
    }
    m_current = node;
    // An empty leaf gives -1, the same number as kPosNone, so GetCurrent finds no record there.
    m_position = int32_t(node->m_table.Count()) - 1;
    return api::kOk;
}

Result CApfsTreeInternal::FindFirstLeaf() {
    if (m_root == nullptr) {
        const Result rc = LoadRoot();
        if (rc != api::kOk) {
            return rc;
        }
    }
    // LoadChild checks the nodes below the root for emptiness, but the root does not pass through
    // it, so an empty root index node is caught here.
    if (!m_root->m_table.IsLeaf() && m_root->m_table.Count() == 0) {
        return LogErr(m_store->Log(), api::kErrInconsistent, __LINE__);
    }
    return FirstLeafBelow(m_root);
}

// Climbs until an ancestor has a record to its right, steps to that child and goes down its left
// edge. From the last child of the first subtree under the root, for example, it climbs one level
// and takes the root's child 1. At the end of the tree it returns kErrNothing with the cursor
// untouched; another failure clears the cursor.
Result CApfsTreeInternal::FindNextLeaf(CApfsTreeNode** out) {
    CApfsTreeNode* node = m_current;
    if (node == nullptr) {
        return LogErr(m_store->Log(), api::kErrInvalid, __LINE__);
    }
    while (node->m_parent != nullptr &&
           uint32_t(node->m_index) + 1 >= node->m_parent->m_table.Count()) {
        node = node->m_parent;
    }
    if (node->m_parent == nullptr) {
        return api::kErrNothing;
    }
    CApfsTreeNode* parent = node->m_parent;
    CApfsTreeNode* next = nullptr;
    // This deletes `node` and all below it, because the parent holds one child at a time. Neither
    // `node` nor the old m_current may be read afterwards.
    Result rc = LoadChild(parent, uint32_t(node->m_index) + 1, &next);
    if (rc == api::kOk) {
        rc = FirstLeafBelow(next);
    }
    if (rc != api::kOk) {
        m_current = nullptr;
        m_position = kPosNone;
        return rc;
    }
    if (out != nullptr) {
        *out = m_current;
    }
    return api::kOk;
}

// The mirror of FindNextLeaf: climbs while the node is its parent's first child, then goes down
// the right edge of the child before. The old leaf is deleted once that child loads, while
// kErrNothing means nothing was touched.
Result CApfsTreeInternal::FindPrevLeaf() {
    CApfsTreeNode* node = m_current;
    if (node == nullptr) {
        return LogErr(m_store->Log(), api::kErrInvalid, __LINE__);
    }
    while (node->m_parent != nullptr && node->m_index == 0) {
        node = node->m_parent;
    }
    if (node->m_parent == nullptr) {
        return api::kErrNothing;
    }
    CApfsTreeNode* parent = node->m_parent;
    CApfsTreeNode* prev = nullptr;
    Result rc = LoadChild(parent, uint32_t(node->m_index) - 1, &prev);
    if (rc == api::kOk) {
        rc = LastLeafBelow(prev);
    }
    if (rc != api::kOk) {
        m_current = nullptr;
        m_position = kPosNone;
    }
    return rc;
}

// --- CApfsTreeEnum -------------------------------------------------------------

CApfsTreeEnum::CApfsTreeEnum(IApfsNodeStore* store, CApfsTree* tree)
    : CApfsTreeInternal(store), m_tree(tree) {}

// Takes the cursor out of the tree's doubly linked list, where a null m_prev marks the head. A
// null m_tree means that the tree went first and has already cut the links.
CApfsTreeEnum::~CApfsTreeEnum() {
    if (m_tree != nullptr) {
        if (m_prev != nullptr) {
            m_prev->m_next = m_next;
        } else {
            m_tree->m_enums = m_next;
        }
        if (m_next != nullptr) {
            m_next->m_prev = m_prev;
        }
        // Clears the tree's pointer to its built-in enumerator, so that ~CApfsTree does not delete
        // it a second time.
        if (m_tree->m_enum == this) {
            m_tree->m_enum = nullptr;
        }
    }
}

Result CApfsTreeEnum::Revalidate() {
    if (m_tree == nullptr) {
        return LogErr(m_store->Log(), api::kErrInvalid, __LINE__);
    }
    return LoadRoot();
}

// Goes to the first record of the tree. The root is read again when the cursor was invalidated,
// has not been started or has no path; otherwise the nodes at hand serve again.
Result CApfsTreeEnum::StartEnum() {
    if (!m_valid || !m_started || m_root == nullptr) {
        const Result rc = Revalidate();
        if (rc != api::kOk) {
            return rc;
        }
    }
    m_valid = true;
    m_started = true;
    m_atEnd = false;
    m_restartFromFirst = false;
    // An empty tree is a leaf root without records. The cursor still gets a node to stand on, so a
    // following EnumNextPtr ends in kErrNothing through its normal path.
    if (m_root->m_table.IsLeaf() && m_root->m_table.Count() == 0) {
        m_current = m_root;
        m_position = 0;
        return api::kErrNothing;
    }
    return FindFirstLeaf();
}

// Readies the cursor just as StartEnum does but sets no position, which is left to the search that
// follows.
Result CApfsTreeEnum::InitEnumerator() {
    if (!m_valid || !m_started || m_root == nullptr) {
        const Result rc = Revalidate();
        if (rc != api::kOk) {
            return rc;
        }
    }
    m_valid = true;
    m_started = true;
    m_atEnd = false;
    m_restartFromFirst = false;
    return api::kOk;
}

// Puts the cursor on the last record below `word`, one short of the first that may match, and
// keeps the word and flags for EnumNextPtrByKey to filter with. With ids 5, 8 and 12 and a start
// at 8, the cursor stands on 5; an exact enumeration then reads 5, skips it and returns 8.
Result CApfsTreeEnum::StartEnumByKey(uint64_t word, uint32_t flags) {
    m_keyWord = word;
    m_flags = flags;
    Result rc = InitEnumerator();
    if (rc != api::kOk) {
        return rc;
    }
    // kSearchAnyType lets the cursor rest on a neighbour of another type. Without it such a
    // neighbour could make the search answer kPosNone although matching records follow.
    rc = FindPosition(CSimpleSearchKey(word),
                      (flags & kSearchSimple) | kSearchBelow | kSearchAnyType);
    if (rc == api::kErrNothing) {
        return rc;
    }
    if (rc != api::kOk) {
        return LogErr(m_store->Log(), rc, __LINE__);
    }
    if (m_position >= 0) {
        return GetCurrent(nullptr);
    }
    if (m_position == kPosFirstEqual || m_position == kPosBeforeFirst) {
        // Before every record of this leaf: its first record comes next.
        if (m_current->m_table.Count() == 0) {
            return api::kErrNothing;
        }
        m_position = 0;
        return api::kOk;
    }
    if ((flags & kSearchAbove) != 0) {
        return FindFirstLeaf();
    }
    return api::kErrNothing;
}

// Hands out the record at m_position and moves one past it, so m_position names the record due
// next. A cursor invalidated by a change is restored first. The pointers in `out` hold until the
// next call that moves the path.
Result CApfsTreeEnum::EnumNextPtr(ApfsRecord* out) {
    if (m_tree == nullptr) {
        return LogErr(m_store->Log(), api::kErrInvalid, __LINE__);
    }
    if (!m_valid) {
        const Result rc = Restore();
        if (rc != api::kOk) {
            return rc;
        }
    }
    if (!m_started || m_current == nullptr) {
        return api::kErrNothing;
    }
    // A search can leave a kPos answer below 0, which counts here as the first record of the leaf.
    uint32_t position = m_position < 0 ? 0 : uint32_t(m_position);
    // A loop rather than one step, since a leaf without records is passed over too. In a leaf of 3
    // records with m_position 3, the cursor goes to the next leaf and starts at 0.
    while (position >= m_current->m_table.Count()) {
        CApfsTreeNode* leaf = m_current;
        const Result rc = FindNextLeaf(nullptr);
        if (rc != api::kOk) {
            if (rc == api::kErrNothing) {
                // Stay at the end: the next call ends too.
                m_current = leaf;
                m_position = int32_t(leaf->m_table.Count());
            }
            return rc;
        }
        position = 0;
    }
    ApfsRecord r;
    m_current->m_table.GetItem(position, &r.key, &r.keyLength, &r.value, &r.valueLength);
    m_position = int32_t(position + 1);
    if (out != nullptr) {
        *out = r;
    }
    return api::kOk;
}

// Reads on until a record passes the type test and the order test asked for by the flags given to
// StartEnumByKey. It reads by way of EnumNextPtr, so a record it passes over is consumed.
Result CApfsTreeEnum::EnumNextPtrByKey(ApfsRecord* out) {
    for (;;) {
        ApfsRecord r;
        const Result rc = EnumNextPtr(&r);
        if (rc != api::kOk) {
            return rc;
        }
        const uint64_t word = Le64(r.key);
        const int order = CompareWords(word, m_keyWord);
        if (KeyWordType(word) == KeyWordType(m_keyWord) || (m_flags & kSearchAnyType) != 0) {
            if (((m_flags & kSearchExact) != 0 && word == m_keyWord) ||
                ((m_flags & kSearchFloor) != 0 && order <= 0) ||
                ((m_flags & kSearchAbove) != 0 && order >= 0)) {
                if (out != nullptr) {
                    *out = r;
                }
                return api::kOk;
            }
        }
        // The records come in rising order, so once one lies above the key, an exact or floor
        // enumeration has nothing left. An above enumeration must go on over other types: starting
        // at id 5 of type 3, it passes id 6 of type 4 and can still return id 7 of type 3.
        if (order > 0 && (m_flags & kSearchAbove) == 0) {
            return api::kErrNothing;
        }
    }
}

// Must run before the tree changes, while the nodes on the path can still be read. The key at the
// cursor is put into m_saved and the path is dropped; the next EnumNextPtr looks for the place
// again in the changed tree.
Result CApfsTreeEnum::SetInvalid() {
    Result rc = api::kOk;
    // A cursor that is already invalid keeps the key saved the first time, so several changes in a
    // row cost one save.
    if (m_valid && m_started) {
        m_valid = false;
        m_atEnd = false;
        // Stands until a key has been saved: a cursor without a readable record, or with a key
        // that cannot be held, starts over from the first leaf.
        m_restartFromFirst = true;
        if (m_current != nullptr && m_current->m_table.Loaded() && m_current->m_table.Count() > 0) {
            const CApfsTable& t = m_current->m_table;
            uint32_t position = m_position < 0 ? 0 : uint32_t(m_position);
            if (position >= t.Count()) {
                // Past the last record there is no key to save, so the last record's key serves
                // and m_atEnd remembers the difference. In a leaf of 3 records with m_position 3,
                // the key of record 2 is saved.
                position = t.Count() - 1;
                m_atEnd = true;
            }
            const uint8_t* key = nullptr;
            uint16_t length = 0;
            t.GetItem(position, &key, &length, nullptr, nullptr);
            if (m_saved.Assign(key, length)) {
                m_restartFromFirst = false;
            } else {
                m_atEnd = false;
                // The error goes back through InvalidateEnumerators, whose callers then leave the
                // tree's records as they are.
                rc = LogErr(m_store->Log(), api::kErrNotSupported, __LINE__,
                            "KeyLen=0x%x is more than MaxKeyLen=0x%zx", unsigned(length),
                            size_t(kMaxKeyLength));
            }
        }
    }
    // The nodes may move: nothing of the old path is kept.
    DropPath();
    return rc;
}

Result CApfsTreeEnum::Restore() {
    // SetInvalid dropped the path, and the root may lie in another block by now, so the root is
    // read first. If that fails, m_valid stays false and the next call tries again.
    Result rc = Revalidate();
    if (rc != api::kOk) {
        return rc;
    }
    m_valid = true;
    if (!m_restartFromFirst) {
        rc = FindPosition(m_saved, (m_flags & kSearchSimple) | kSearchBelow);
        if (rc != api::kOk && rc != api::kErrNothing) {
            return LogErr(m_store->Log(), rc, __LINE__);
        }
        if (rc == api::kOk && m_position >= 0) {
            rc = GetCurrent(nullptr);
            if (rc != api::kOk) {
                return LogErr(m_store->Log(), rc, __LINE__);
            }
            if (m_atEnd) {
                ++m_position;
                m_atEnd = false;
            }
            return api::kOk;
        }
        if (rc == api::kOk && m_current != nullptr &&
            (m_position == kPosFirstEqual || m_position == kPosBeforeFirst)) {
            m_position = 0;
            m_atEnd = false;
            return api::kOk;
        }
    }
    m_restartFromFirst = false;
    m_atEnd = false;
    if (m_root->m_table.IsLeaf()) {
        m_current = m_root;
        m_position = 0;
        return api::kOk;
    }
    return FindFirstLeaf();
}

// --- CApfsTree -------------------------------------------------------------------

CApfsTree::CApfsTree(IApfsNodeStore* store) : CApfsTreeInternal(store) {}

// The trace reads the counts from the root node, so it comes before the path goes; the base
// destructor frees the path after this body has run.
CApfsTree::~CApfsTree() {
    api::IBaseLog* log = m_store->Log();
    if (m_root != nullptr && log != nullptr) {
        const CApfsTable& t = m_root->m_table;
        log->Trace(api::kLogDebug1, 8,
                   "CApfsTree::Destroy: Level=0x%x, ItemsCount=0x%llx, MetaDataBlocksCount=%llx",
                   unsigned(t.Level()), ull(Count()), ull(NodeCount()));
    }
    // The built-in enumerator takes itself off the list as it goes, so the loop below meets the
    // others alone. Those are not deleted here: they belong to whoever called CreateEnumerator,
    // and with m_tree null their later calls return kErrInvalid.
    delete m_enum;
    // Enumerators of other owners outlive the tree only as dead cursors.
    for (CApfsTreeEnum* e = m_enums; e != nullptr;) {
        CApfsTreeEnum* next = e->m_next;
        e->DropPath();
        e->m_tree = nullptr;
        e->m_next = nullptr;
        e->m_prev = nullptr;
        e = next;
    }
    m_enums = nullptr;
    if (m_written != nullptr) {
        m_pMM->Free(m_written);
    }
}

Result CApfsTree::Init(uint64_t block, uint8_t volume, bool omapHeader, CApfsTree* omap,
                       bool fsTree) {
    api::IBaseLog* log = m_store->Log();
    // A nonzero m_rootBlock marks a tree that is open, so a second Init is refused. A tree that is
    // its own object map would search itself for its own nodes without end.
    if (m_rootBlock != 0 || block == 0 || omap == this) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    m_volume = volume;
    // The pointer is kept but not deleted by the destructor. The object map must outlive this
    // tree, because loading a child or moving a node goes through it.
    m_omap = omap;
    m_fsTree = fsTree;
    uint64_t root = block;
    // The block given may be an object map's header rather than a tree node. The header is then
    // checked and copied, and the block number of the tree root is read from it. A header written
    // by a transaction newer than the visible one is refused.
    if (omapHeader) {
        CUnixSmartBlockPtr ptr;
        Result rc = m_store->GetNodeBlock(block, volume, false, &ptr);
        if (rc != api::kOk) {
            return LogErr(log, rc, __LINE__);
        }
        if (ObjectType(ptr.Data()) != kTypeOmap || ObjectXid(ptr.Data()) > m_store->VisibleXid()) {
            return LogErr(log, api::kErrInconsistent, __LINE__,
                          "Wrong tree block header (incorrect type)");
        }
        std::memcpy(m_header, ptr.Data(), sizeof(m_header));
        m_hasHeader = true;
        root = Le64(m_header + 48);
        if (root == 0) {
            return LogErr(log, api::kErrInconsistent, __LINE__);
        }
    }
    return OpenRoot(root, 0);
}

// Opens a tree whose root is known by object id and not by block. The object map gives the block,
// and OpenRoot then checks that the node found there bears that id. A missing mapping is reported
// as damage, since something refers to this root.
Result CApfsTree::InitVirtual(uint64_t rootOid, uint8_t volume, CApfsTree* omap, bool fsTree) {
    api::IBaseLog* log = m_store->Log();
    if (m_rootBlock != 0 || omap == nullptr || omap == this || rootOid == 0) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    OmapValue value;
    Result rc = omap->GetActualLocation(rootOid, nullptr, &value);
    if (rc == api::kErrNothing) {
        return LogErr(log, api::kErrInconsistent, __LINE__,
                      "Tree root 0x%llx is not in the object map", ull(rootOid));
    }
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    m_volume = volume;
    m_omap = omap;
    m_fsTree = fsTree;
    return OpenRoot(value.block, rootOid);
}

// The fields later loads are compared with, such as subtype, storage kind, root block and root id,
// are set from the root node itself, and not before it has passed its checks. A `rootOid` of 0
// means that the caller knows no id to compare.
Result CApfsTree::OpenRoot(uint64_t block, uint64_t rootOid) {
    api::IBaseLog* log = m_store->Log();
    auto* node = new (m_pMM) CApfsTreeNode(m_store, nullptr, -1);
    if (node == nullptr) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    Result rc = node->m_table.Init(block, m_volume, m_fsTree);
    if (rc != api::kOk) {
        delete node;
        return LogErr(log, rc, __LINE__);
    }
    const CApfsTable& t = node->m_table;
    const uint16_t storage = t.TypeFlags() & kFlagStorageMask;
    // A virtual tree needs its object map; a physical one must not be read
    // through one; ephemeral nodes are the free queue's.
    const bool kindOk =
        storage == kFlagPhysical
            ? m_omap == nullptr
            : (storage == kFlagVirtual ? m_omap != nullptr : t.Subtype() == kSubtypeFreeQueue);
    if (!t.IsRoot() || !kindOk || (rootOid != 0 && t.Oid() != rootOid) ||
        Le32(t.Footer() + kFooterNodeSize) != t.Size()) {
        LogErr(log, api::kErrInconsistent, __LINE__,
               "Wrong tree root: BlockNum=0x%llx, Id=0x%llx, Flags=0x%x", ull(block), ull(t.Oid()),
               unsigned(t.TypeFlags()));
        delete node;
        return api::kErrInconsistent;
    }
    m_subtype = t.Subtype();
    m_typeFlags = storage;
    m_rootBlock = block;
    m_rootOid = t.Oid();
    node->m_childId = m_rootOid;
    DropPath();
    m_root = node;
    m_enum = new (m_pMM) CApfsTreeEnum(m_store, this);
    if (m_enum == nullptr) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    m_enum->m_next = m_enums;
    if (m_enums != nullptr) {
        m_enums->m_prev = m_enum;
    }
    m_enums = m_enum;
    if (log != nullptr) {
        log->Trace(api::kLogDebug1, 8,
                   "CApfsTree::Init: Level=0x%x, ItemsCount=0x%llx, MetaDataBlocksCount=%llx",
                   unsigned(t.Level()), ull(Count()), ull(NodeCount()));
    }
    return api::kOk;
}

// The new cursor goes to the head of the tree's list, through which changes invalidate it. The
// caller owns it and deletes it, before or after the tree. It must be started before it yields
// records.
Result CApfsTree::CreateEnumerator(CApfsTreeEnum** out) {
    if (out == nullptr || m_root == nullptr) {
        return LogErr(m_store->Log(), api::kErrInvalid, __LINE__);
    }
    auto* e = new (m_pMM) CApfsTreeEnum(m_store, this);
    if (e == nullptr) {
        return LogErr(m_store->Log(), api::kErrNoMemory, __LINE__);
    }
    e->m_next = m_enums;
    if (m_enums != nullptr) {
        m_enums->m_prev = e;
    }
    m_enums = e;
    *out = e;
    return api::kOk;
}

// A leaf root holds every record itself, so its own count is the answer. A higher root counts just
// its children, and the total comes from the footer that FooterAdd keeps up to date.
uint64_t CApfsTree::Count() const {
    if (m_root == nullptr) {
        return 0;
    }
    const CApfsTable& t = m_root->m_table;
    if (t.IsLeaf()) {
        return t.Count();
    }
    return t.IsRoot() ? Le64(t.Footer() + kFooterRecords) : 0;
}

uint64_t CApfsTree::NodeCount() const {
    return m_root != nullptr ? Le64(m_root->m_table.Footer() + kFooterNodes) : 0;
}

uint16_t CApfsTree::RootLevel() const {
    return m_root != nullptr ? m_root->m_table.Level() : 0;
}

// The index counts within the first leaf alone. An index past that leaf's records gives
// kErrNotSupported even when the tree has more leaves.
Result CApfsTree::GetItem(uint32_t index, ApfsRecord* out) {
    Result rc = FindFirstLeaf();
    if (rc != api::kOk) {
        return LogErr(m_store->Log(), rc, __LINE__);
    }
    if (index >= m_current->m_table.Count()) {
        return LogErr(m_store->Log(), api::kErrNotSupported, __LINE__);
    }
    m_position = int32_t(index);
    return GetCurrent(out);
}

Result CApfsTree::IsKeyExists(uint64_t id, uint8_t type, bool* exists) {
    if (exists == nullptr) {
        return LogErr(m_store->Log(), api::kErrInvalid, __LINE__);
    }
    *exists = false;
    // A search that finds nothing is a normal answer here: kErrNothing, or a position below 0,
    // gives kOk with *exists false. The tree's own cursor moves, so a GetCurrent after this call
    // refers to this search.
    const Result rc = FindPosition(CSimpleSearchKey(id, type), kSearchExact | kSearchSimple);
    if (rc == api::kErrNothing) {
        return api::kOk;
    }
    if (rc != api::kOk) {
        return LogErr(m_store->Log(), rc, __LINE__);
    }
    *exists = m_position >= 0;
    return api::kOk;
}

// Turns the child id of an index record into a block, by storage kind. A virtual id goes through
// the object map, an ephemeral one through the checkpoint map, and a physical id is the block
// number itself. An id without a mapping is damage, because a parent refers to it.
Result CApfsTree::ResolveChild(uint64_t id, uint64_t* block) {
    api::IBaseLog* log = m_store->Log();
    Result rc = api::kOk;
    if (m_typeFlags == kFlagVirtual) {
        OmapValue value;
        rc = m_omap->GetActualLocation(id, nullptr, &value);
        if (rc == api::kErrNothing) {
            return LogErr(log, api::kErrInconsistent, __LINE__,
                          "Tree node 0x%llx is not in the object map", ull(id));
        }
        *block = value.block;
    } else if (m_typeFlags == kFlagEphemeral) {
        rc = m_store->EphemeralBlock(id, kTypeBtreeNode, block);
        if (rc == api::kErrNothing) {
            return LogErr(log, api::kErrInconsistent, __LINE__,
                          "Tree node 0x%llx is not in the checkpoint map", ull(id));
        }
    } else {
        *block = id;
    }
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    if (*block == 0) {
        return LogErr(log, api::kErrInconsistent, __LINE__);
    }
    return api::kOk;
}

// --- Object maps -------------------------------------------------------------------

Result CApfsTree::GetActualLocation(uint64_t oid, OmapKey* key, OmapValue* value) {
    if (m_typeFlags != kFlagPhysical || m_subtype != kSubtypeOmap) {
        return LogErr(m_store->Log(), api::kErrNotSupported, __LINE__);
    }
    // The floor of (oid, visible transaction) is the newest mapping that this mount may see. With
    // mappings (7, 10), (7, 20) and (9, 5) and visible transaction 15, object 7 gives (7, 10).
    Result rc = FindPosition(CLocationSearchKey(oid, m_store->VisibleXid()), kSearchFloor);
    if (rc != api::kOk) {
        return rc == api::kErrNothing ? rc : LogErr(m_store->Log(), rc, __LINE__);
    }
    ApfsRecord r;
    rc = GetCurrent(&r);
    // The floor can belong to a smaller object id. In a map of (7, 10) and (9, 5), object 8 lands
    // on (7, 10), which does not describe it, so the answer is kErrNothing.
    if (rc != api::kOk || Le64(r.key + kOmapKeyOid) != oid) {
        return api::kErrNothing;
    }
    if (r.value == nullptr || r.valueLength < kOmapValueLength) {
        return LogErr(m_store->Log(), api::kErrInconsistent, __LINE__);
    }
    if (key != nullptr) {
        key->oid = oid;
        key->xid = Le64(r.key + kOmapKeyXid);
    }
    if (value != nullptr) {
        value->flags = Le32(r.value + kOmapValueFlags);
        value->size = Le32(r.value + kOmapValueSize);
        value->block = Le64(r.value + kOmapValueBlock);
    }
    return api::kOk;
}

// Leaves one mapping for the object, stamped with the write transaction. The map is a physical
// tree, so moving its own nodes asks for no further mapping and the calls do not go round in
// circles.
Result CApfsTree::SetObjectLocation(uint64_t oid, uint64_t block, uint32_t flags) {
    if (m_typeFlags != kFlagPhysical || m_subtype != kSubtypeOmap) {
        return LogErr(m_store->Log(), api::kErrNotSupported, __LINE__);
    }
    uint8_t value[kOmapValueLength];
    Put32(value + kOmapValueFlags, flags);
    Put32(value + kOmapValueSize, m_store->NodeSize());
    Put64(value + kOmapValueBlock, block);
    const uint64_t xid = m_store->WriteXid();
    OmapKey old;
    Result rc = GetActualLocation(oid, &old, nullptr);
    if (rc == api::kOk) {
        // An object moved twice in one transaction already has its key, and the value is replaced.
        // Otherwise the key itself must change: with an old mapping of transaction 40 and a write
        // in 41, (oid, 40) goes and (oid, 41) comes in.
        if (old.xid == xid) {
            rc = UpdateLeafItemData(CLocationSearchKey(oid, xid), value, sizeof(value));
        } else {
            // No snapshot keeps the older mapping: it is replaced.
            rc = RemoveLeafItem(CLocationSearchKey(oid, old.xid));
            if (rc == api::kOk) {
                rc = AddLeafItem(CLocationSearchKey(oid, xid), value, sizeof(value));
            }
        }
    } else if (rc == api::kErrNothing) {
        rc = AddLeafItem(CLocationSearchKey(oid, xid), value, sizeof(value));
    }
    if (rc != api::kOk) {
        return LogErr(m_store->Log(), rc, __LINE__);
    }
    return api::kOk;
}

// Here a missing mapping is an error and is logged, unlike in SetObjectLocation, because FreeNode
// calls this for a node that must have one.
Result CApfsTree::RemoveObjectLocation(uint64_t oid) {
    OmapKey old;
    Result rc = GetActualLocation(oid, &old, nullptr);
    if (rc == api::kOk) {
        rc = RemoveLeafItem(CLocationSearchKey(oid, old.xid));
    }
    if (rc != api::kOk) {
        return LogErr(m_store->Log(), rc, __LINE__);
    }
    return api::kOk;
}

// --- Copy-on-write -------------------------------------------------------------------

Result CApfsTree::CheckWritable() const {
    // Each public change passes through this check before it touches a node. The helpers below,
    // such as InsertAt and MakeWritable, rely on it for a loaded root, a write transaction and a
    // storage kind that can be changed.
    if (m_root == nullptr) {
        return LogErr(m_store->Log(), api::kErrInvalid, __LINE__);
    }
    // The free queue's ephemeral nodes belong to the checkpoint: read only.
    if (m_subtype == kSubtypeFreeQueue || m_typeFlags == kFlagEphemeral) {
        return LogErr(m_store->Log(), api::kErrNotSupported, __LINE__);
    }
    if (m_store->WriteXid() == 0) {
        return LogErr(m_store->Log(), api::kErrReadOnly, __LINE__);
    }
    // Records are packed without padding: a tree of variable-size records
    // that wants them aligned is left as it is.
    const CApfsTable& r = m_root->m_table;
    if (!r.IsFixed() && (Le32(r.Footer() + kFooterFlags) & kTreeKvNonAligned) == 0) {
        return LogErr(m_store->Log(), api::kErrNotSupported, __LINE__);
    }
    return api::kOk;
}

bool CApfsTree::WrittenHere(uint64_t block) const {
    // The list belongs to one transaction. Once the write transaction differs from m_writtenXid,
    // the old entries no longer count, although they stay in memory until NoteWritten resets the
    // count.
    if (m_writtenXid != m_store->WriteXid()) {
        return false;
    }
    size_t lo = 0;
    size_t hi = m_writtenCount;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (m_written[mid] < block) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < m_writtenCount && m_written[lo] == block;
}

// Keeps m_written sorted and free of duplicates, which the binary search in WrittenHere needs. The
// buffer is kept from one transaction to the next; only the count goes back to 0.
Result CApfsTree::NoteWritten(uint64_t block) {
    if (m_writtenXid != m_store->WriteXid()) {
        m_writtenXid = m_store->WriteXid();
        m_writtenCount = 0;
    }
    size_t lo = 0;
    size_t hi = m_writtenCount;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (m_written[mid] < block) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < m_writtenCount && m_written[lo] == block) {
        return api::kOk;
    }
    // Room is made before anything shifts, and m_written is replaced after the copy, so a failed
    // allocation leaves the list as it was. The capacity starts at 64 and doubles.
    if (m_writtenCount == m_writtenCapacity) {
        const size_t capacity = m_writtenCapacity == 0 ? 64 : m_writtenCapacity * 2;
        auto* grown = static_cast<uint64_t*>(m_pMM->Malloc(capacity * sizeof(uint64_t), 0));
        if (grown == nullptr) {
            return LogErr(m_store->Log(), api::kErrNoMemory, __LINE__);
        }
        if (m_written != nullptr) {
            std::memcpy(grown, m_written, m_writtenCount * sizeof(uint64_t));
            m_pMM->Free(m_written);
        }
        m_written = grown;
        m_writtenCapacity = capacity;
    }
    // Opens a gap at the place found. Adding 20 to {10, 30} gives lo = 1: 30 moves to slot 2 and
    // 20 goes into slot 1.
    std::memmove(m_written + lo + 1, m_written + lo, (m_writtenCount - lo) * sizeof(uint64_t));
    m_written[lo] = block;
    ++m_writtenCount;
    return api::kOk;
}

// Must come before any change to a node's bytes. The first call in a transaction moves the node to
// a new block, redirects whatever refers to it and frees the old block; later calls return at
// once. The node object stays where it is, so pointers to it hold, but pointers into its data do
// not.
Result CApfsTree::MakeWritable(CApfsTreeNode* node) {
    api::IBaseLog* log = m_store->Log();
    CApfsTable& t = node->m_table;
    // The transaction stamp alone does not count as written here: the block must also be in this
    // tree's own list.
    if (t.Xid() == m_store->WriteXid() && WrittenHere(t.Block())) {
        return api::kOk;
    }
    // Refused before anything above it moves.
    Result rc = t.CheckLayout();
    if (rc != api::kOk) {
        return rc;
    }
    CApfsTreeNode* parent = node->m_parent;
    // A physical child is named in its parent by block number, so the parent has to be writable
    // before the child moves. For a path root, index, leaf, the layout checks run from the leaf up
    // and the copies from the root down. A virtual child keeps its id, so its parent stays as it
    // is.
    if (m_typeFlags == kFlagPhysical && parent != nullptr) {
        rc = MakeWritable(parent);
        if (rc != api::kOk) {
            return rc;
        }
        if (parent->m_table.ChildId(uint32_t(node->m_index)) != t.Block()) {
            return LogErr(log, api::kErrInconsistent, __LINE__);
        }
    }
    uint64_t oldBlock = 0;
    rc = t.CopyOnWrite(&oldBlock);
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    m_changed = true;
    rc = NoteWritten(t.Block());
    if (rc != api::kOk) {
        return rc;
    }
    uint8_t id[8];
    Put64(id, t.Block());
    if (m_typeFlags == kFlagPhysical) {
        if (parent != nullptr) {
            // Replaces one 8-byte id with another of the same length. If a leaf moves from block
            // 100 to block 250, the parent's record now reads 250, and m_childId follows so that
            // LoadChild still recognises the node.
            parent->m_table.UpdateItemData(uint32_t(node->m_index), id, sizeof(id));
            node->m_childId = t.Block();
        } else {
            m_rootBlock = t.Block();
            m_rootOid = t.Block();
            node->m_childId = t.Block();
        }
    } else {
        if (parent == nullptr) {
            // The id of a virtual root does not change, so m_rootOid stands and just the block is
            // noted, for LoadRoot.
            m_rootBlock = t.Block();
        }
        rc = m_omap->SetObjectLocation(t.Oid(), t.Block());
        if (rc != api::kOk) {
            return LogErr(log, rc, __LINE__);
        }
    }
    // The old block goes last, when the parent record, the tree's root fields or the object map
    // already name the new one.
    rc = m_store->FreeNodeBlock(m_volume, oldBlock);
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    return api::kOk;
}

// Makes an empty node that knows its parent but is not yet in it: m_index is -1, and no record
// there names the node. The caller owns the object and must link it in or give its id to the level
// above.
Result CApfsTree::NewNode(uint16_t level, CApfsTreeNode* parent, CApfsTreeNode** out) {
    api::IBaseLog* log = m_store->Log();
    auto* node = new (m_pMM) CApfsTreeNode(m_store, parent, -1);
    if (node == nullptr) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    Result rc =
        node->m_table.Create(m_typeFlags, m_subtype, level, m_root->m_table.IsFixed(), m_volume);
    if (rc == api::kOk) {
        m_changed = true;
        node->m_childId = node->m_table.Oid();
        rc = NoteWritten(node->m_table.Block());
    }
    if (rc == api::kOk && m_typeFlags == kFlagVirtual) {
        rc = m_omap->SetObjectLocation(node->m_table.Oid(), node->m_table.Block());
    }
    if (rc == api::kOk) {
        // Counting the node makes the root writable, so the root may be in a new block when this
        // returns. Pointers into the root's data taken earlier no longer hold.
        rc = FooterAdd(0, 1, 0, 0);
    }
    if (rc != api::kOk) {
        delete node;
        return LogErr(log, rc, __LINE__);
    }
    *out = node;
    return api::kOk;
}

Result CApfsTree::FreeNode(CApfsTreeNode* node) {
    api::IBaseLog* log = m_store->Log();
    CApfsTable& t = node->m_table;
    // Block and id are read before Close, which drops the data they come from. The caller still
    // has to take the node's record out of the parent.
    const uint64_t block = t.Block();
    const uint64_t oid = t.Oid();
    t.Close();
    Result rc = api::kOk;
    if (m_typeFlags == kFlagVirtual) {
        rc = m_omap->RemoveObjectLocation(oid);
    }
    if (rc == api::kOk) {
        rc = m_store->FreeNodeBlock(m_volume, block);
    }
    if (rc == api::kOk) {
        rc = FooterAdd(0, -1, 0, 0);
    }
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    return api::kOk;
}

Result CApfsTree::FooterAdd(int64_t records, int64_t nodes, uint16_t keyLength,
                            uint16_t valueLength) {
    // The footer lies in the root node, so the root is made writable first and the footer's
    // address is taken after that, since the block may have changed.
    Result rc = MakeWritable(m_root);
    if (rc != api::kOk) {
        return rc;
    }
    uint8_t* f = m_root->m_table.Footer();
    // The signed sum lets one call count up or down: 5 records with -1 give 4. The longest key and
    // value, by contrast, just grow; removing the longest record does not lower them.
    Put64(f + kFooterRecords, uint64_t(int64_t(Le64(f + kFooterRecords)) + records));
    Put64(f + kFooterNodes, uint64_t(int64_t(Le64(f + kFooterNodes)) + nodes));
    if (keyLength > Le32(f + kFooterLongestKey)) {
        Put32(f + kFooterLongestKey, keyLength);
    }
    if (valueLength > Le32(f + kFooterLongestValue)) {
        Put32(f + kFooterLongestValue, valueLength);
    }
    m_root->m_table.SetRoot(true);
    return api::kOk;
}

// Goes on after a failure, so that no cursor keeps nodes that are about to change, and returns the
// first error.
Result CApfsTree::InvalidateEnumerators() {
    Result first = api::kOk;
    for (CApfsTreeEnum* e = m_enums; e != nullptr; e = e->m_next) {
        const Result rc = e->SetInvalid();
        if (rc != api::kOk && first == api::kOk) {
            first = LogErr(m_store->Log(), rc, __LINE__);
        }
    }
    return first;
}

// Runs after a failed change as well. Splits and removals leave indexes and child pointers on the
// path that may no longer match, so all below the root is dropped and the next search loads it
// afresh. The root node stays.
void CApfsTree::AfterChange() {
    if (m_root != nullptr) {
        m_root->DropChild();
    }
    m_current = nullptr;
    m_position = kPosNone;
}

// --- Inserts -------------------------------------------------------------------------

Result CApfsTree::InsertAt(uint16_t level, const CApfsKey& key, const void* value,
                           uint16_t valueLength, bool countRecord) {
    // Serves leaves and index nodes alike; for an index node the value is the 8-byte id of a
    // child. Records are counted when `countRecord` is set, which separators do not ask for.
    CApfsTreeNode* node = nullptr;
    Result rc = Descend(key, level, &node, nullptr);
    if (rc == api::kErrNothing) {
        return LogErr(m_store->Log(), api::kErrInconsistent, __LINE__);
    }
    if (rc != api::kOk) {
        return rc;
    }
    CApfsTable& t = node->m_table;
    const int32_t below = t.FindDataIndex(key, kSearchFloor | kSearchAnyType);
    // The new record goes right after its floor. Among 10, 20 and 30, key 25 has its floor at 1
    // and goes to 2; key 5 has none and goes to 0.
    uint32_t index = below < 0 ? 0 : uint32_t(below) + 1;
    if (below >= 0) {
        // A record of the same place in the order and the same bytes is this
        // key already; the simple order lets different keys share a place.
        const uint8_t* k = nullptr;
        uint16_t kl = 0;
        t.GetItem(uint32_t(below), &k, &kl, nullptr, nullptr);
        const KeyKind kind = SearchKeyKind(m_subtype, key.Word(), false, nullptr);
        if (CompareKeys(kind, k, kl, key.Data(), key.Length()) == 0) {
            // A key that is already there is an ordinary answer in a leaf, kErrFailed without a
            // log entry. In an index node it would mean two children under one separator, which is
            // damage.
            if (kl == key.Length() && std::memcmp(k, key.Data(), kl) == 0) {
                return level == 0 ? api::kErrFailed
                                  : LogErr(m_store->Log(), api::kErrInconsistent, __LINE__);
            }
            if (kind != KeyKind::kSimple) {
                return level == 0 ? api::kErrFailed
                                  : LogErr(m_store->Log(), api::kErrInconsistent, __LINE__);
            }
        }
    }
    return InsertIntoNode(node, index, key, value, valueLength, countRecord);
}

// Makes the tree one level deeper while the root keeps its object id. A leaf root with 50 records
// becomes a level 1 root with one record, and its new child at level 0 holds the 50. The caller
// then inserts into the child, which can be split because it has a parent.
Result CApfsTree::GrowRoot(CApfsTreeNode** child) {
    api::IBaseLog* log = m_store->Log();
    CApfsTable& r = m_root->m_table;
    const uint16_t level = r.Level();
    if (level >= kMaxTreeLevel) {
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    CApfsTreeNode* c = nullptr;
    Result rc = NewNode(level, m_root, &c);
    if (rc != api::kOk) {
        return rc;
    }
    // The records are copied out before Reset empties the root. The new node has to exist by then,
    // so a failed NewNode leaves the root's records in place.
    r.CopyRecords(0, r.Count(), &c->m_table);
    r.Reset(uint16_t(level + 1));
    const uint8_t* k = nullptr;
    uint16_t kl = 0;
    c->m_table.GetItem(0, &k, &kl, nullptr, nullptr);
    uint8_t id[8];
    Put64(id, c->m_table.Oid());
    r.AddItem(0, k, kl, id, sizeof(id));
    // What the root held as its child is now two levels down, so it is dropped. The new node is
    // hung in by hand at index 0, the place of the root's single record.
    m_root->DropChild();
    c->m_index = 0;
    m_root->m_child = c;
    if (log != nullptr) {
        log->Trace(api::kLogTrace, 6,
                   "Increase tree depth: Id=0x%llx, ContentType=0x%x, NewLevel=0x%x, child with "
                   "Id=0x%llx created",
                   ull(r.Oid()), unsigned(m_subtype), unsigned(level + 1), ull(c->m_table.Oid()));
    }
    *child = c;
    return api::kOk;
}

Result CApfsTree::InsertIntoNode(CApfsTreeNode* node, uint32_t index, const CApfsKey& key,
                                 const void* value, uint16_t valueLength, bool countRecord) {
    api::IBaseLog* log = m_store->Log();
    // Tries the cheap ways first: the free space as it is, then the node compacted, then a deeper
    // tree if the node is the root, and last a split. `index` is the place among the node's
    // present records and must fit the key order.
    Result rc = MakeWritable(node);
    if (rc != api::kOk) {
        return rc;
    }
    CApfsTable* t = &node->m_table;
    const uint16_t level = t->Level();
    const uint16_t kl = key.Length();
    if (!t->CanAdd(kl, valueLength) && t->CanAddCompacted(kl, valueLength)) {
        rc = t->Defragment();
        if (rc != api::kOk) {
            return LogErr(log, rc, __LINE__);
        }
    }
    if (t->CanAdd(kl, valueLength)) {
        t->AddItem(index, key.Data(), kl, value, valueLength);
        if (level == 0 && countRecord) {
            rc = FooterAdd(1, 0, kl, valueLength);
            if (rc != api::kOk) {
                return rc;
            }
        }
        // A new first record lowers the smallest key of the node, so the parent's separator has to
        // follow. The new key also serves to find that record, since the descent takes it to this
        // same child.
        if (index == 0 && node->m_parent != nullptr) {
            return SetSeparator(uint16_t(level + 1), key, node->m_childId, key);
        }
        return api::kOk;
    }
    if (node == m_root) {
        CApfsTreeNode* child = nullptr;
        rc = GrowRoot(&child);
        if (rc != api::kOk) {
            return rc;
        }
        return InsertIntoNode(child, index, key, value, valueLength, countRecord);
    }

    // Split: the records with the new one, cut where both halves fit and
    // weigh the most alike.
    const uint32_t count = t->Count();
    const uint32_t pending = uint32_t(kl) + valueLength;
    // Numbers the records as if the new one were already in place. With index 2, size(1) is old
    // record 1, size(2) the new one and size(3) old record 2.
    auto size = [&](uint32_t i) {
        return i == index ? pending : t->RecordBytes(i < index ? i : i - 1);
    };
    uint64_t total = 0;
    for (uint32_t i = 0; i <= count; ++i) {
        total += size(i);
    }
    uint32_t cut = 0;
    uint64_t best = UINT64_MAX;
    uint64_t left = 0;
    // `c` is the number of records on the left, the new one included. Running from 1 to `count`
    // out of count + 1 leaves at least one record on each side. Equal differences keep the earlier
    // cut.
    for (uint32_t c = 1; c <= count; ++c) {
        left += size(c - 1);
        const uint64_t right = total - left;
        // The limit depends on the number of records as well as their bytes, because each record
        // also takes an entry in the table of contents.
        if (left > t->Capacity(c) || right > t->Capacity(count + 1 - c)) {
            continue;
        }
        const uint64_t diff = left > right ? left - right : right - left;
        if (diff < best) {
            best = diff;
            cut = c;
        }
    }
    // Neither way fits around a big record in the middle: it gets a node of
    // its own between the two halves.
    const bool alone = cut == 0;
    // With the new record first or last, the cuts tried above already include one that sets it
    // apart from all the others. A third node would gain nothing there.
    if (alone && (index == 0 || index >= count)) {
        return LogErr(log, api::kErrNotSupported, __LINE__,
                      "Not enought space in splitted tree node: Id=0x%llx, KeyLen=0x%x, "
                      "DataLen=0x%x",
                      ull(t->Oid()), unsigned(kl), unsigned(valueLength));
    }
    // Turns the cut back into an index of the old records. With 4 old records, a new one at 1 and
    // a cut of 2, the left half is old 0 and the new one, so old 1 and up move: cut - 1. With the
    // new one at 3 and a cut of 2, old 2 and up move.
    const uint32_t moveFrom = alone ? index : (index < cut ? cut - 1 : cut);
    CApfsTreeNode* sibling = nullptr;
    rc = NewNode(level, node->m_parent, &sibling);
    if (rc != api::kOk) {
        return rc;
    }
    // Only the new node's id and first key are needed once the parent
    // changes: the path below may be reloaded.
    struct Owned {
        CApfsTreeNode* p;
        ~Owned() { delete p; }
    } own{sibling};
    CApfsTreeNode* extra = nullptr;
    // Holds the address of the pointer because `extra` is still null here and is filled in later,
    // if a third node is needed. Deleting null does nothing, so the usual split passes through
    // this unharmed.
    struct OwnedExtra {
        CApfsTreeNode** p;
        ~OwnedExtra() { delete *p; }
    } ownExtra{&extra};
    rc = t->MoveRecords(moveFrom, &sibling->m_table);
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    CApfsTable* target = nullptr;
    uint32_t at = 0;
    if (alone) {
        rc = NewNode(level, node->m_parent, &extra);
        if (rc != api::kOk) {
            return rc;
        }
        target = &extra->m_table;
    } else if (index < cut) {
        target = t;
        at = index;
    } else {
        target = &sibling->m_table;
        // The first `cut` places stay on the left. A new record at 3 with a cut of 2 goes to place
        // 1 of the sibling, between old records 2 and 3.
        at = index - cut;
    }
    if (!target->CanAdd(kl, valueLength)) {
        return LogErr(log, api::kErrNotSupported, __LINE__,
                      "Not enought space in splitted tree node: Id=0x%llx, KeyLen=0x%x, "
                      "DataLen=0x%x",
                      ull(target->Oid()), unsigned(kl), unsigned(valueLength));
    }
    target->AddItem(at, key.Data(), kl, value, valueLength);
    if (log != nullptr) {
        log->Trace(api::kLogDebug1, 8,
                   "Split table Id=0x%llx(0x%x) -> Id=0x%llx(0x%x), Id=0x%llx(0x%x); Level=0x%x",
                   ull(t->Oid()), unsigned(count), ull(t->Oid()), unsigned(t->Count()),
                   ull(sibling->m_table.Oid()), unsigned(sibling->m_table.Count()),
                   unsigned(level));
    }
    if (level == 0 && countRecord) {
        rc = FooterAdd(1, 0, kl, valueLength);
        if (rc != api::kOk) {
            return rc;
        }
    }
    // The separators: this node's own first, so that the new ones never meet
    // an old copy of a key in the parent.
    const uint16_t up = uint16_t(level + 1);
    // Applies when the new record became the first of the old node. If it went into another node,
    // the first key here is unchanged and so is its separator.
    if (target == t && at == 0) {
        rc = SetSeparator(up, key, node->m_childId, key);
        if (rc != api::kOk) {
            return rc;
        }
    }
    auto insertSeparator = [&](CApfsTreeNode* n) {
        const uint8_t* k = nullptr;
        uint16_t length = 0;
        n->m_table.GetItem(0, &k, &length, nullptr, nullptr);
        const CApfsKey first(k, length);
        uint8_t id[8];
        Put64(id, n->m_childId);
        // The node's block is let go before the level above changes. InsertAt may split the parent
        // and replace the path, so `node` and `t` must not be used once the first separator is in.
        n->m_table.Close();
        return InsertAt(up, first, id, sizeof(id), false);
    };
    if (extra != nullptr) {
        rc = insertSeparator(extra);
        if (rc != api::kOk) {
            return rc;
        }
    }
    return insertSeparator(sibling);
}

// Gives the record of child `childId` in the node at `level` the key `newKey`. `locate` must be a
// key that still leads to that record under the old separators; in a removal it is the key just
// taken out.
Result CApfsTree::SetSeparator(uint16_t level, const CApfsKey& locate, uint64_t childId,
                               const CApfsKey& newKey) {
    api::IBaseLog* log = m_store->Log();
    CApfsTreeNode* node = nullptr;
    Result rc = Descend(locate, level, &node, nullptr);
    if (rc == api::kErrNothing) {
        return LogErr(log, api::kErrInconsistent, __LINE__);
    }
    if (rc != api::kOk) {
        return rc;
    }
    CApfsTable* t = &node->m_table;
    int32_t index = t->FindDataIndex(locate, kSearchFloor);
    if (index == kPosBeforeFirst) {
        index = 0;
    }
    // The id shows whether the search arrived at the right record. Without this test a wrong
    // separator could put the new key on another child.
    if (index < 0 || t->ChildId(uint32_t(index)) != childId) {
        return LogErr(log, api::kErrInconsistent, __LINE__);
    }
    const uint8_t* k = nullptr;
    uint16_t kl = 0;
    t->GetItem(uint32_t(index), &k, &kl, nullptr, nullptr);
    // Nothing to change, and the test comes before MakeWritable so that an unchanged node is not
    // moved.
    if (kl == newKey.Length() && std::memcmp(k, newKey.Data(), kl) == 0) {
        return api::kOk;
    }
    rc = MakeWritable(node);
    if (rc != api::kOk) {
        return rc;
    }
    t = &node->m_table;
    if (!t->UpdateItemKey(uint32_t(index), newKey.Data(), newKey.Length())) {
        // Taken out and put back with the new key: that may split the node,
        // and it looks after the separators above.
        uint8_t id[8];
        Put64(id, childId);
        t->RemoveItem(uint32_t(index));
        return InsertIntoNode(node, uint32_t(index), newKey, id, sizeof(id), false);
    }
    // The first key of this node changed too, so its own separator one level up has to follow. The
    // climb ends at the root or at the first node where the record is not at index 0.
    if (index == 0 && node->m_parent != nullptr) {
        return SetSeparator(uint16_t(level + 1), locate, node->m_childId, newKey);
    }
    return api::kOk;
}

// The arguments are checked before the cursors are invalidated, so a bad call disturbs nobody. A
// null value with length 0 makes a record without a value, which a tree of fixed-size records
// refuses.
Result CApfsTree::AddLeafItem(const CApfsKey& key, const void* value, uint16_t valueLength) {
    api::IBaseLog* log = m_store->Log();
    Result rc = CheckWritable();
    if (rc != api::kOk) {
        return rc;
    }
    if (!key.Valid() || (value == nullptr && valueLength != 0)) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    const CApfsTable& r = m_root->m_table;
    if (r.IsFixed()) {
        uint16_t ks = 0;
        uint16_t vs = 0;
        FixedRecordSize(m_subtype, 0, &ks, &vs);
        if (key.Length() != ks || valueLength != vs || value == nullptr) {
            return LogErr(log, api::kErrInvalid, __LINE__);
        }
    }
    // A record must fit in a node of its own.
    if (!r.IsFixed() && uint32_t(key.Length()) + valueLength > r.Capacity(1)) {
        return LogErr(log, api::kErrNotSupported, __LINE__,
                      "Not enought space in splitted tree node: Id=0x%llx, KeyLen=0x%x, "
                      "DataLen=0x%x",
                      ull(r.Oid()), unsigned(key.Length()), unsigned(valueLength));
    }
    ValueCopy copy(m_pMM, value, valueLength);
    if (copy.Failed()) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    rc = InvalidateEnumerators();
    if (rc == api::kOk) {
        rc = InsertAt(0, key, copy.Data(), valueLength, true);
    }
    AfterChange();
    if (rc != api::kOk) {
        // kErrFailed means that the key exists; it is left to the caller and not logged.
        if (rc == api::kErrFailed) {
            return rc;
        }
        return LogErr(log, rc, __LINE__, "PosInCurNode=0x%x, Unable to add key: 0x%llx",
                      unsigned(m_position), ull(key.Word()));
    }
    return api::kOk;
}

// --- Removals ------------------------------------------------------------------------

Result CApfsTree::RemoveAt(CApfsTreeNode* node, uint32_t index, const CApfsKey& locate) {
    api::IBaseLog* log = m_store->Log();
    Result rc = MakeWritable(node);
    if (rc != api::kOk) {
        return rc;
    }
    CApfsTable* t = &node->m_table;
    const uint16_t level = t->Level();
    t->RemoveItem(index);
    if (level == 0) {
        rc = FooterAdd(-1, 0, 0, 0);
        if (rc != api::kOk) {
            return rc;
        }
        t = &node->m_table;
    }
    if (node == m_root) {
        // An index root without children cannot be descended, so the tree starts over as an empty
        // leaf of level 0.
        if (level > 0 && t->Count() == 0) {
            t->BecomeLeaf();
            if (log != nullptr) {
                log->Trace(api::kLogDebug1, 8, "Tree depth becomes 0");
            }
        }
        return api::kOk;
    }
    if (t->Count() == 0) {
        // An emptied node goes, with its block, its mapping and its record
        // in the parent.
        const uint64_t id = node->m_childId;
        // Id and parent are taken out first, because DropChild deletes `node` together with its
        // table.
        CApfsTreeNode* parent = node->m_parent;
        rc = FreeNode(node);
        parent->DropChild();
        m_current = nullptr;
        if (rc != api::kOk) {
            return rc;
        }
        // May repeat level by level. If the emptied leaf was its parent's one child, the parent
        // empties and goes too, up to the root, which becomes a leaf.
        return RemoveFromLevel(uint16_t(level + 1), locate, id);
    }
    // With 10, 20 and 30 in the leaf, removing 10 makes 20 the first key. Searching with 10 finds
    // the separator in the parent, which then becomes 20.
    if (index == 0) {
        const uint8_t* k = nullptr;
        uint16_t kl = 0;
        t->GetItem(0, &k, &kl, nullptr, nullptr);
        const CApfsKey first(k, kl);
        return SetSeparator(uint16_t(level + 1), locate, node->m_childId, first);
    }
    return api::kOk;
}

// Descends just to the level of the parent, so the child that was freed is not loaded again. The
// id must match, or the record of a living child would go.
Result CApfsTree::RemoveFromLevel(uint16_t level, const CApfsKey& locate, uint64_t childId) {
    api::IBaseLog* log = m_store->Log();
    CApfsTreeNode* node = nullptr;
    Result rc = Descend(locate, level, &node, nullptr);
    if (rc == api::kErrNothing) {
        return LogErr(log, api::kErrInconsistent, __LINE__);
    }
    if (rc != api::kOk) {
        return rc;
    }
    int32_t index = node->m_table.FindDataIndex(locate, kSearchFloor);
    if (index == kPosBeforeFirst) {
        index = 0;
    }
    if (index < 0 || node->m_table.ChildId(uint32_t(index)) != childId) {
        return LogErr(log, api::kErrInconsistent, __LINE__);
    }
    return RemoveAt(node, uint32_t(index), locate);
}

// A key that is not there gives kErrNothing without a log entry and without moving a node, though
// the enumerators have been invalidated by then.
Result CApfsTree::RemoveLeafItem(const CApfsKey& key) {
    api::IBaseLog* log = m_store->Log();
    Result rc = CheckWritable();
    if (rc != api::kOk) {
        return rc;
    }
    rc = InvalidateEnumerators();
    if (rc == api::kOk) {
        rc = FindPosition(key, kSearchExact);
        if (rc == api::kOk && m_position < 0) {
            rc = api::kErrNothing;
        }
    }
    if (rc == api::kOk) {
        rc = RemoveAt(m_current, uint32_t(m_position), key);
    }
    AfterChange();
    if (rc != api::kOk && rc != api::kErrNothing) {
        return LogErr(log, rc, __LINE__);
    }
    return rc;
}

Result CApfsTree::UpdateLeafItemData(const CApfsKey& key, const void* value, uint16_t length) {
    api::IBaseLog* log = m_store->Log();
    Result rc = CheckWritable();
    if (rc != api::kOk) {
        return rc;
    }
    if (!key.Valid() || (value == nullptr && length != 0)) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    const CApfsTable& r = m_root->m_table;
    if (r.IsFixed()) {
        uint16_t ks = 0;
        uint16_t vs = 0;
        FixedRecordSize(m_subtype, 0, &ks, &vs);
        if (length != vs || value == nullptr) {
            return LogErr(log, api::kErrInvalid, __LINE__);
        }
    } else if (uint32_t(key.Length()) + length > r.Capacity(1)) {
        return LogErr(log, api::kErrNotSupported, __LINE__,
                      "Not enought space in splitted tree node: Id=0x%llx, KeyLen=0x%x, "
                      "DataLen=0x%x",
                      ull(r.Oid()), unsigned(key.Length()), unsigned(length));
    }
    ValueCopy copy(m_pMM, value, length);
    if (copy.Failed()) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    rc = InvalidateEnumerators();
    if (rc == api::kOk) {
        rc = FindPosition(key, kSearchExact);
        if (rc == api::kOk && m_position < 0) {
            rc = api::kErrNothing;
        }
    }
    // Both are taken from the tree's cursor and mean something just when rc is kOk. MakeWritable
    // keeps the node object and the record's index, so they still hold after it.
    CApfsTreeNode* leaf = m_current;
    const uint32_t index = uint32_t(m_position);
    if (rc == api::kOk) {
        rc = MakeWritable(leaf);
    }
    if (rc == api::kOk) {
        CApfsTable& t = leaf->m_table;
        // The stored key, which may differ from the one searched with.
        const uint8_t* k = nullptr;
        uint16_t kl = 0;
        t.GetItem(index, &k, &kl, nullptr, nullptr);
        const CApfsKey stored(k, kl);
        // The stored key is needed again if the value does not fit in place, so a key too long to
        // hold is refused before the record is removed.
        if (!stored.Valid()) {
            rc = LogErr(log, api::kErrNotSupported, __LINE__,
                        "KeyLen=0x%x is more than MaxKeyLen=0x%zx", unsigned(kl),
                        size_t(kMaxKeyLength));
        } else if (t.UpdateItemData(index, copy.Data(), length)) {
            rc = FooterAdd(0, 0, 0, length);
        } else {
            // UpdateItemData changed nothing, so the record is taken out and put in again at the
            // same index, which may compact or split the node. The number of records stays the
            // same, hence no counting here; FooterAdd then notes the new value length alone.
            t.RemoveItem(index);
            rc = InsertIntoNode(leaf, index, stored, copy.Data(), length, false);
            if (rc == api::kOk) {
                rc = FooterAdd(0, 0, 0, length);
            }
        }
    }
    AfterChange();
    if (rc != api::kOk && rc != api::kErrNothing) {
        return LogErr(log, rc, __LINE__);
    }
    return rc;
}

// A key change can move the record to another leaf, so it is a removal followed by an insert, with
// the value kept in between.
Result CApfsTree::UpdateLeafItemKey(const CApfsKey& oldKey, const CApfsKey& newKey) {
    api::IBaseLog* log = m_store->Log();
    Result rc = CheckWritable();
    if (rc != api::kOk) {
        return rc;
    }
    if (!oldKey.Valid() || !newKey.Valid()) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    ApfsRecord r;
    rc = GetData(oldKey, kSearchExact, &r);
    if (rc != api::kOk) {
        return rc == api::kErrNothing ? rc : LogErr(log, rc, __LINE__);
    }
    // The value lies in a node of the tree's path, which the search for the new key and the
    // removal may both drop, so it is copied first.
    ValueCopy copy(m_pMM, r.value, r.valueLength);
    const uint16_t length = r.valueLength;
    if (copy.Failed()) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    // The new key must be free before the old record goes.
    ApfsRecord clash;
    rc = GetData(newKey, kSearchExact, &clash);
    if (rc == api::kOk) {
        // Under the simple order different keys can share a place, so a record found there blocks
        // the change when its bytes are the same. For other kinds, any record found blocks it.
        // Passing the same key as old and new therefore gives kErrFailed.
        const bool same = clash.keyLength == newKey.Length() &&
                          std::memcmp(clash.key, newKey.Data(), newKey.Length()) == 0;
        if (same || SearchKeyKind(m_subtype, newKey.Word(), false, nullptr) != KeyKind::kSimple) {
            return api::kErrFailed;
        }
    } else if (rc != api::kErrNothing) {
        return LogErr(log, rc, __LINE__);
    }
    rc = RemoveLeafItem(oldKey);
    if (rc == api::kOk) {
        rc = AddLeafItem(newKey, copy.Data(), length);
    }
    if (rc != api::kOk) {
        return LogErr(log, rc, __LINE__);
    }
    return api::kOk;
}

}  // namespace VOZD::apfs
