/*
 * Finds and walks items in Btrfs trees by keeping one root-to-leaf path of checked nodes in
 * memory. A search goes from GetLeafItemPtr down through LoadChild, which loads and verifies each
 * block through the superblock's address map, and leaves the tree's cursor on a leaf item. Steps
 * and enumerations go on from that same cursor, so a search between two enumeration steps moves
 * the enumeration as well. A tree needs a successful Init before it can be searched.
 * CBtrFsTreeManager does that from the tree's root item and shares one tree object, cursor
 * included, among the openers of an id.
 */
#include "vozd/src/btrfs/btrfs_tree.h"

#include <cstring>

#include "vozd/src/btrfs/btrfs_super.h"
#include "vozd/src/checksum.h"

namespace VOZD::Btrfs {

namespace {
// Logged together with __LINE__, so that an error code can be traced to the statement that raised
// it.
constexpr const char kSource[] = "voz/vozd/src/btrfs/btrfs_tree";
}

// Compares field by field instead of subtracting, since a 64-bit difference would not fit the int
// result. Type decides before offset: (256, 84, 900) sorts below (256, 96, 2).
int BtrFsKey::Compare(const BtrFsKey& other) const {
    if (objectid != other.objectid) {
        return objectid < other.objectid ? -1 : 1;
    }
    if (type != other.type) {
        return type < other.type ? -1 : 1;
    }
    if (offset != other.offset) {
        return offset < other.offset ? -1 : 1;
    }
    return 0;
}

// Each flag adds one condition and unflagged parts are ignored, so flags of 0 match any key. With
// objectid, type and kKeyOffsetAtMost set on (256, 108, 8192), a stored offset of 4096 matches and
// 12288 does not.
bool CBtrFsTreeKey::Matches(const BtrFsKey& key) const {
    if ((m_flags & kKeyObjectId) != 0 && key.objectid != m_key.objectid) {
        return false;
    }
    if ((m_flags & kKeyType) != 0 && key.type != m_key.type) {
        return false;
    }
    if ((m_flags & kKeyOffsetAtMost) != 0 && key.offset > m_key.offset) {
        return false;
    }
    if ((m_flags & kKeyOffsetAtLeast) != 0 && key.offset < m_key.offset) {
        return false;
    }
    if ((m_flags & kKeyOffsetEqual) != 0 && key.offset != m_key.offset) {
        return false;
    }
    return true;
}

// --- Node cursor ----------------------------------------------------------------

CSmartNodeItem::CSmartNodeItem(api::IBaseMemoryManager* mm, CBtrFsSuperBlock* super)
    : UMemBased(mm), m_pSuper(super) {}

CSmartNodeItem::~CSmartNodeItem() {
    ReleaseChildren();
}

// Hands the code back unchanged, with or without a log, so that callers can log and return in one
// statement.
Result CSmartNodeItem::LogError(Result code, int line) const {
    api::IBaseLog* log = m_pSuper->GetLog();
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Deleting the child runs its destructor, which releases its own child in turn, so the whole path
// below this node goes. Any pointer to a node or item down there is dead afterwards.
void CSmartNodeItem::ReleaseChildren() {
    if (m_pChild != nullptr) {
        delete m_pChild;
        m_pChild = nullptr;
    }
}

// A null parent and index -1 mark the root; FindNextLeaf stops climbing when it meets the null
// parent.
Result CSmartNodeItem::InitRoot(uint64_t logical, uint8_t level, uint64_t generation) {
    ReleaseChildren();
    m_pParent = nullptr;
    m_index = -1;
    return Load(logical, level, generation);
}

// Leaves m_block open only on success. Failed checks give kErrInconsistent, the one code that
// makes Load go on to another copy.
Result CSmartNodeItem::LoadCopy(uint64_t logical, uint8_t level, uint64_t generation,
                                uint64_t device) {
    const uint32_t size = m_pSuper->NodeSize();
    const uint32_t sector = m_pSuper->SectorSize();
    // Blocks are requested by sector number, so a position inside a sector cannot be expressed.
    // With 4096-byte sectors, device byte 0x12000 becomes block 18.
    if (device % sector != 0) {
        m_pSuper->Trace(2, 0, "Bad tree block %llx", static_cast<unsigned long long>(logical));
        return LogError(api::kErrInconsistent, __LINE__);
    }
    m_block.Close();
    Result rc = m_block.Init(m_pSuper, device / sector, false, size);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    const uint8_t* data = m_block.Data();
    // The first 32 bytes are the checksum field and are left out of the sum. CRC-32C fills only
    // the first four of them, which is what gets compared.
    const uint32_t crc = ~crc32c(0xFFFFFFFF, data + 32, size - 32);
    if (crc != Le32(data)) {
        m_pSuper->Trace(2, 0, "Tree block %llx checksum mismatch",
                        static_cast<unsigned long long>(logical));
        m_block.Close();
        return LogError(api::kErrInconsistent, __LINE__);
    }
    if (std::memcmp(data + 32, m_pSuper->Fsid(), 16) != 0) {
        m_pSuper->Trace(2, 0, "Wrong fs id in tree node header");
        m_block.Close();
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // A matching checksum only proves the block is intact. The address, generation and level in
    // its header show that it is the block the parent meant, not an older one or one from another
    // place.
    const uint64_t gen = Le64(data + 80);
    if (Le64(data + 48) != logical || (generation != 0 && gen != generation) ||
        data[100] != level) {
        m_pSuper->Trace(2, 0, "Bad tree block %llx", static_cast<unsigned long long>(logical));
        m_block.Close();
        return LogError(api::kErrInconsistent, __LINE__);
    }
    return api::kOk;
}

// Count and items are cleared first and set again only after all checks pass, so a failed load
// leaves an empty node and no pointer into a closed block.
Result CSmartNodeItem::Load(uint64_t logical, uint8_t level, uint64_t generation) {
    m_count = 0;
    m_pItems = nullptr;
    m_block.Close();
    if (level >= kMaxLevel) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint32_t size = m_pSuper->NodeSize();
    // A block that fails its checks is read from the chunk's other copy
    // (DUP), where it has one.
    const uint32_t copies = m_pSuper->Copies(logical);
    const uint8_t* data = nullptr;
    Result rc = api::kOk;
    // When no chunk holds the address Copies gives 0, yet one pass still runs so that the error
    // from Lbo2Vbo is what the caller gets.
    for (uint32_t copy = 0; copy < (copies != 0 ? copies : 1); ++copy) {
        uint64_t device = 0;
        rc = m_pSuper->Lbo2Vbo(logical, size, &device, copy);
        if (rc != api::kOk) {
            return rc;
        }
        rc = LoadCopy(logical, level, generation, device);
        if (rc == api::kOk) {
            data = m_block.Data();
            break;
        }
        // Only damage is worth another copy; other failures, such as a failed read, end the load
        // at once.
        if (rc != api::kErrInconsistent) {
            return rc;
        }
        if (copy + 1 < copies) {
            m_pSuper->Trace(2, 0, "Tree block %llx: reading copy %u",
                            static_cast<unsigned long long>(logical), copy + 1);
        }
    }
    if (data == nullptr) {
        return rc;
    }
    // The item count comes from disk, so it is bounded by what fits after the header. A 16384-byte
    // node leaves 16283 bytes: at most 651 leaf items of 25 bytes or 493 key pointers of 33.
    const uint32_t area = size - kHeaderSize;
    const uint32_t count = Le32(data + 96);
    const uint32_t itemSize = level != 0 ? kKeyPtrSize : kLeafItemSize;
    if (count > area / itemSize) {
        m_block.Close();
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint8_t* items = data + kHeaderSize;
    if (level == 0) {
        for (uint32_t i = 0; i < count; ++i) {
            const auto* item = reinterpret_cast<const CLeafItem*>(items + i * kLeafItemSize);
            const uint64_t offset = item->DataOffset();
            // Data must start after the item array and end inside the block; with 3 items it
            // cannot start before byte 75 of the area. The sum is done in 64 bits, so two large
            // 32-bit fields cannot wrap past the test. ItemData relies on this and checks nothing
            // itself.
            if (offset < uint64_t(count) * kLeafItemSize || offset + item->DataSize() > area) {
                m_block.Close();
                return LogError(api::kErrInconsistent, __LINE__);
            }
        }
    }
    // Keys out of order would send searches astray.
    for (uint32_t i = 1; i < count; ++i) {
        const BtrFsKey a = BtrFsKey::From(items + (i - 1) * itemSize);
        const BtrFsKey b = BtrFsKey::From(items + i * itemSize);
        // Equal neighbours are refused too, so keys in a node are strictly ascending and an exact
        // search has at most one answer.
        if (a.Compare(b) >= 0) {
            m_block.Close();
            return LogError(api::kErrInconsistent, __LINE__);
        }
    }
    m_logical = logical;
    m_generation = Le64(data + 80);
    m_level = level;
    m_pItems = items;
    m_count = count;
    return api::kOk;
}

// The child object is reused for siblings, so loading another index overwrites the node that was
// there and frees everything below it. A leaf pointer the tree held under this node is then stale,
// on success as well as on failure, and callers must replace or clear it.
Result CSmartNodeItem::LoadChild(int32_t index) {
    if (m_level == 0 || index < 0 || uint32_t(index) >= m_count) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (m_pChild == nullptr) {
        m_pChild = new (m_pMM) CSmartNodeItem(m_pMM, m_pSuper);
        if (m_pChild == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    // The grandchildren belong to the block the child held before and must not survive it.
    m_pChild->ReleaseChildren();
    m_pChild->m_pParent = this;
    m_pChild->m_index = index;
    const CNodeItem* ptr = NodeItem(uint32_t(index));
    // The level passed down drops by one at each step and the header has to agree, so a descent
    // ends after at most seven loads even if damaged pointers form a loop.
    Result rc = m_pChild->Load(ptr->BlockPtr(), uint8_t(m_level - 1), ptr->Generation());
    // A child starts with the key its parent points to it by; an empty one
    // exists only as a root.
    if (rc == api::kOk &&
        (m_pChild->m_count == 0 || m_pChild->ItemKey(0).Compare(ptr->Key()) != 0)) {
        rc = LogError(api::kErrInconsistent, __LINE__);
    }
    if (rc != api::kOk) {
        delete m_pChild;
        m_pChild = nullptr;
    }
    return rc;
}

// Binary search in which items below low are less than the key and items from high on are not. For
// keys 10, 20, 30 and a search for 25, the middle 20 moves low to 2, the middle 30 moves high to
// 2, and the result is 2. An empty node gives 0.
template <class Item>
int32_t CSmartNodeItem::FindIndexGE(const BtrFsKey& key) const {
    uint32_t low = 0, high = m_count;
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        const auto* item = reinterpret_cast<const Item*>(m_pItems + middle * sizeof(Item));
        if (item->Key().Compare(key) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return int32_t(low);
}

// Steps back one from the first item not below the key, unless that item is equal. With keys 10,
// 20, 30, a search for 25 gives 1, for 35 gives 2, and for 5 gives -1.
template <class Item>
int32_t CSmartNodeItem::FindIndexLE(const BtrFsKey& key) const {
    const int32_t ge = FindIndexGE<Item>(key);
    if (uint32_t(ge) < m_count) {
        const auto* item = reinterpret_cast<const Item*>(m_pItems + uint32_t(ge) * sizeof(Item));
        if (item->Key().Compare(key) == 0) {
            return ge;
        }
    }
    return ge - 1;
}

template <class Item>
int32_t CSmartNodeItem::FindIndexEQ(const BtrFsKey& key) const {
    const int32_t ge = FindIndexGE<Item>(key);
    if (uint32_t(ge) < m_count) {
        const auto* item = reinterpret_cast<const Item*>(m_pItems + uint32_t(ge) * sizeof(Item));
        if (item->Key().Compare(key) == 0) {
            return ge;
        }
    }
    return -1;
}

// The template bodies exist only in this source file, so other sources can link only against the
// instantiations listed here.
template int32_t CSmartNodeItem::FindIndexLE<CLeafItem>(const BtrFsKey&) const;
template int32_t CSmartNodeItem::FindIndexLE<CNodeItem>(const BtrFsKey&) const;
template int32_t CSmartNodeItem::FindIndexEQ<CLeafItem>(const BtrFsKey&) const;
template int32_t CSmartNodeItem::FindIndexEQ<CNodeItem>(const BtrFsKey&) const;
template int32_t CSmartNodeItem::FindIndexGE<CLeafItem>(const BtrFsKey&) const;
template int32_t CSmartNodeItem::FindIndexGE<CNodeItem>(const BtrFsKey&) const;

// --- Tree -----------------------------------------------------------------------

CBtrFsTree::CBtrFsTree(api::IBaseMemoryManager* mm, CBtrFsSuperBlock* super, uint64_t id)
    : UMemBased(mm), m_pSuper(super), m_id(id) {}

// Tracing goes through the superblock, so it must outlive its trees. Deleting the root node frees
// the whole loaded path.
CBtrFsTree::~CBtrFsTree() {
    m_pSuper->Trace(0x20, 8, "Destroy tree Id = 0x%llx", static_cast<unsigned long long>(m_id));
    if (m_pRoot != nullptr) {
        delete m_pRoot;
    }
}

Result CBtrFsTree::LogError(Result code, int line) const {
    api::IBaseLog* log = m_pSuper->GetLog();
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// May be called again on the same tree: the root node object is reused and the old path is
// dropped.
Result CBtrFsTree::Init(uint64_t logical, uint8_t level, uint64_t generation,
                        uint64_t enteredFrom) {
    if (m_pRoot == nullptr) {
        m_pRoot = new (m_pMM) CSmartNodeItem(m_pMM, m_pSuper);
        if (m_pRoot == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    m_pSuper->Trace(0x20, 8, "Init tree Id = 0x%llx,  Addr = 0x%llx",
                    static_cast<unsigned long long>(m_id),
                    static_cast<unsigned long long>(logical));
    // InitRoot frees the old descendants, among them possibly the cursor leaf, so the cursor is
    // cleared beforehand.
    m_pLeaf = nullptr;
    m_cursor = -1;
    const Result rc = m_pRoot->InitRoot(logical, level, generation);
    if (rc != api::kOk) {
        m_pSuper->Trace(2, 0, "Can't load root node");
        m_pSuper->Trace(2, 0, "Can't init tree %llx", static_cast<unsigned long long>(m_id));
        return rc;
    }
    m_enteredFrom = enteredFrom;
    return api::kOk;
}

Result CBtrFsTree::Descend(const BtrFsKey& key) {
    // An empty leaf as root is a valid empty tree, but an internal root without pointers leads
    // nowhere.
    if (m_pRoot == nullptr || (m_pRoot->Count() == 0 && m_pRoot->Level() != 0)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    CSmartNodeItem* node = m_pRoot;
    while (node->Level() != 0) {
        int32_t index = node->FindIndexLE<CNodeItem>(key);
        // A key below the first pointer still goes to the first child, so that an at-least search
        // can find the tree's first item. With pointers 10 and 50, a search for 5 gives -1 and
        // descends into the child at 10.
        if (index < 0) {
            index = 0;
        }
        const Result rc = node->LoadChild(index);
        if (rc != api::kOk) {
            // LoadChild has already freed or overwritten nodes of the old path, so the old leaf
            // pointer may dangle. Cleared, it makes the next search descend from the root.
            m_pLeaf = nullptr;
            return rc;
        }
        node = node->Child();
    }
    m_pLeaf = node;
    return api::kOk;
}

Result CBtrFsTree::CurrentPtr(const uint8_t** data, const CLeafItem** item) const {
    if (m_pLeaf == nullptr || m_cursor < 0 || uint32_t(m_cursor) >= m_pLeaf->Count()) {
        return api::kErrNothing;
    }
    if (item != nullptr) {
        *item = m_pLeaf->LeafItem(uint32_t(m_cursor));
    }
    if (data != nullptr) {
        *data = m_pLeaf->ItemData(uint32_t(m_cursor));
    }
    return api::kOk;
}

// A miss leaves the cursor where the search ended, not at its earlier place; EnumNextPtr makes use
// of that.
Result CBtrFsTree::GetLeafItemPtr(const CBtrFsTreeKey& key, const uint8_t** data,
                                  const CLeafItem** item) {
    const uint8_t flags = key.Flags();
    const bool atMost = (flags & kKeyOffsetAtMost) != 0;
    BtrFsKey probe = key.Key();
    // Without an offset condition the caller's offset is ignored: (256, 84, 77) is searched as
    // (256, 84, 0). Keeping 77 would pass over earlier items that also match.
    if ((flags & (kKeyOffsetAtMost | kKeyOffsetAtLeast | kKeyOffsetEqual)) == 0) {
        probe.offset = 0;  // the first item of that objectid and type
        if ((flags & kKeyType) == 0) {
            probe.type = 0;
        }
    }
    // The leaf of the previous search serves when the key lies inside it.
    const bool inLeaf = m_pLeaf != nullptr && m_pLeaf->Count() != 0 &&
                        m_pLeaf->ItemKey(0).Compare(probe) <= 0 &&
                        m_pLeaf->ItemKey(m_pLeaf->Count() - 1).Compare(probe) >= 0;
    if (!inLeaf) {
        const Result rc = Descend(probe);
        if (rc != api::kOk) {
            return rc;
        }
    }
    if (atMost) {
        // The first key of a child equals its pointer's key, so the chosen leaf starts above the
        // probe only when the whole tree does. A result of -1 therefore means no smaller item
        // exists, and no earlier leaf needs a look.
        m_cursor = m_pLeaf->FindIndexLE<CLeafItem>(probe);
        if (m_cursor < 0) {
            return api::kErrNothing;
        }
    } else {
        m_cursor = m_pLeaf->FindIndexGE<CLeafItem>(probe);
        if (uint32_t(m_cursor) >= m_pLeaf->Count()) {
            if (m_pLeaf->Count() == 0) {
                return api::kErrNothing;
            }
            // The probe falls in the gap after this leaf. With leaves (10, 20) and (30, 40), a
            // probe of 25 lands in the first with index 2; putting the cursor on 20 and stepping
            // once reaches 30.
            m_cursor = int32_t(m_pLeaf->Count() - 1);
            const Result rc = FindNextLeaf(nullptr);
            if (rc != api::kOk) {
                return rc;
            }
        }
    }
    const CLeafItem* found = m_pLeaf->LeafItem(uint32_t(m_cursor));
    // The position found is only the nearest key, so an exact offset, or an objectid and type, may
    // still differ.
    if (!key.Matches(found->Key())) {
        return api::kErrNothing;
    }
    return CurrentPtr(data, item);
}

Result CBtrFsTree::GetLeafItem(const CBtrFsTreeKey& key, void* data, size_t capacity,
                               size_t* copied, CLeafItem* item) {
    const uint8_t* ptr = nullptr;
    const CLeafItem* found = nullptr;
    const Result rc = GetLeafItemPtr(key, &ptr, &found);
    if (rc != api::kOk) {
        return rc;
    }
    // Longer data is cut to the capacity without an error; compare the copied size with the item's
    // DataSize to notice it.
    const size_t n = found->DataSize() < capacity ? found->DataSize() : capacity;
    if (data != nullptr && n != 0) {
        std::memcpy(data, ptr, n);
    }
    if (copied != nullptr) {
        *copied = n;
    }
    if (item != nullptr) {
        *item = *found;
    }
    return api::kOk;
}

// Follows the leftmost pointers down and puts the cursor on index 0 without checking that the leaf
// has an item; callers deal with an empty one.
Result CBtrFsTree::FirstFrom(CSmartNodeItem* node) {
    while (node->Level() != 0) {
        const Result rc = node->LoadChild(0);
        if (rc != api::kOk) {
            m_pLeaf = nullptr;
            return rc;
        }
        node = node->Child();
    }
    m_pLeaf = node;
    m_cursor = 0;
    return api::kOk;
}

Result CBtrFsTree::FindFirstLeaf(const CLeafItem** item) {
    if (m_pRoot == nullptr || m_pRoot->Count() == 0) {
        return api::kErrNothing;
    }
    Result rc = FirstFrom(m_pRoot);
    if (rc != api::kOk) {
        return rc;
    }
    if (m_pLeaf->Count() == 0) {
        // An empty leaf below an internal node is damage; skip on to the next.
        m_cursor = -1;
        return FindNextLeaf(item);
    }
    return CurrentPtr(nullptr, item);
}

// Moves one item forward, changing leaves only when the current one is used up. At the end of the
// tree neither path nor cursor changes, so a repeated call reports kErrNothing again.
Result CBtrFsTree::FindNextLeaf(const CLeafItem** item) {
    if (m_pLeaf == nullptr) {
        return api::kErrNothing;
    }
    for (;;) {
        if (m_cursor + 1 < int32_t(m_pLeaf->Count())) {
            ++m_cursor;
            return CurrentPtr(nullptr, item);
        }
        CSmartNodeItem* node = m_pLeaf;
        // Climbs while the node is its parent's last child. From child 2 of 3 it goes up a level;
        // from child 1 of 3 it stops, and sibling 2 is loaded next.
        while (node->Parent() != nullptr &&
               uint32_t(node->Index()) + 1 >= node->Parent()->Count()) {
            node = node->Parent();
        }
        if (node->Parent() == nullptr) {
            return api::kErrNothing;
        }
        CSmartNodeItem* parent = node->Parent();
        Result rc = parent->LoadChild(node->Index() + 1);
        if (rc != api::kOk) {
            m_pLeaf = nullptr;
            return rc;
        }
        rc = FirstFrom(parent->Child());
        if (rc != api::kOk) {
            return rc;
        }
        // One before the first item, so the next round of the loop steps onto index 0 of the new
        // leaf.
        m_cursor = -1;
    }
}

// Only records the filter; the cursor moves at the first EnumNextPtr. Offset flags are dropped, as
// an enumeration covers all offsets.
void CBtrFsTree::StartEnum(uint8_t flags, uint64_t objectid, uint8_t type) {
    m_enumFlags = flags & (kKeyObjectId | kKeyType);
    m_enumObjectId = objectid;
    m_enumType = type;
    m_enumStarted = false;
}

Result CBtrFsTree::EnumNextPtr(const uint8_t** data, const CLeafItem** item) {
    const CBtrFsTreeKey filter(m_enumObjectId, m_enumType, 0, m_enumFlags);
    Result rc;
    const CLeafItem* found = nullptr;
    if (!m_enumStarted) {
        m_enumStarted = true;
        if ((m_enumFlags & kKeyObjectId) != 0) {
            const CBtrFsTreeKey start(m_enumObjectId,
                                      (m_enumFlags & kKeyType) != 0 ? m_enumType : uint8_t(0), 0,
                                      kKeyObjectId | kKeyType | kKeyOffsetAtLeast);
            // Positions the cursor on the first item at or after the start.
            rc = GetLeafItemPtr(start, nullptr, &found);
            // An inexact hit comes back as kErrNothing although the cursor stands on a usable
            // starting item. If the start lies past the tree's last item, the cursor is on that
            // last item instead; the filter below rejects it and the next step ends the
            // enumeration.
            if (rc == api::kErrNothing && m_pLeaf != nullptr && m_cursor >= 0 &&
                uint32_t(m_cursor) < m_pLeaf->Count()) {
                found = m_pLeaf->LeafItem(uint32_t(m_cursor));
                rc = api::kOk;
            }
        } else {
            rc = FindFirstLeaf(&found);
        }
    } else {
        rc = FindNextLeaf(&found);
    }
    for (;;) {
        if (rc != api::kOk) {
            return rc;
        }
        const BtrFsKey key = found->Key();
        if ((m_enumFlags & kKeyObjectId) != 0) {
            // Keys ascend, so nothing past the wanted objectid, or past the wanted type within it,
            // can match. A filter on type alone has no such limit and walks the whole tree.
            if (key.objectid > m_enumObjectId ||
                ((m_enumFlags & kKeyType) != 0 && key.objectid == m_enumObjectId &&
                 key.type > m_enumType)) {
                return api::kErrNothing;
            }
        }
        if (filter.Matches(key)) {
            return CurrentPtr(data, item);
        }
        rc = FindNextLeaf(&found);
    }
}

// Counts by running an enumeration, which replaces any enumeration in progress on this tree and
// moves its cursor.
Result CBtrFsTree::GetLeafItemsCount(uint8_t flags, uint64_t objectid, uint8_t type,
                                     uint64_t* count) {
    if (count == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *count = 0;
    StartEnum(flags, objectid, type);
    Result rc;
    while ((rc = EnumNextPtr(nullptr, nullptr)) == api::kOk) {
        ++*count;
    }
    return rc == api::kErrNothing ? api::kOk : rc;
}

// --- Tree manager ---------------------------------------------------------------

CBtrFsTreeManager::CBtrFsTreeManager(api::IBaseMemoryManager* mm, CBtrFsSuperBlock* super)
    : UMemBased(mm), m_pSuper(super) {}

// Deletes the trees whatever their open counts, so pointers given out by OpenTree end with the
// manager.
CBtrFsTreeManager::~CBtrFsTreeManager() {
    while (m_pList != nullptr) {
        CBtrFsTree* next = m_pList->m_pNext;
        delete m_pList;
        m_pList = next;
    }
}

// Opening an id again returns the same object with a higher count, and each successful open needs
// its own CloseTree. On failure the list is unchanged and the result is null.
Result CBtrFsTreeManager::OpenTree(uint64_t id, CBtrFsTree** tree) {
    if (tree == nullptr) {
        return m_pSuper->LogErr(api::kErrInvalid, __LINE__);
    }
    *tree = nullptr;
    // Walking the links rather than the trees leaves link at the place where a new id belongs, so
    // inserting at the head needs no special case.
    CBtrFsTree** link = &m_pList;
    while (*link != nullptr && (*link)->Id() < id) {
        link = &(*link)->m_pNext;
    }
    if (*link != nullptr && (*link)->Id() == id) {
        // The count is 8 bits wide; a 256th open would wrap it to 0 and upset the later closes.
        if ((*link)->m_openCount == UINT8_MAX) {
            return m_pSuper->LogErr(api::kErrInvalid, __LINE__);
        }
        ++(*link)->m_openCount;
        *tree = *link;
        return api::kOk;
    }
    const uint8_t* root = nullptr;
    uint32_t size = 0;
    BtrFsKey key;
    Result rc = m_pSuper->GetTreeRoot(id, &root, &size, &key);
    if (rc != api::kOk) {
        // kErrNothing serves elsewhere as the normal end of a search, so an id without a root item
        // is reported as an invalid argument instead.
        return m_pSuper->LogErr(rc == api::kErrNothing ? api::kErrInvalid : rc, __LINE__);
    }
    // The level at byte 238 is the last field read below, hence at least 239 bytes.
    if (size < 239) {
        return m_pSuper->LogErr(api::kErrInconsistent, __LINE__);
    }
    const uint64_t bytenr = Le64(root + 176);
    const uint64_t generation = Le64(root + 160);
    const uint8_t level = root[238];
    auto* made = new (m_pMM) CBtrFsTree(m_pMM, m_pSuper, id);
    if (made == nullptr) {
        return m_pSuper->LogErr(api::kErrNoMemory, __LINE__);
    }
    rc = made->Init(bytenr, level, generation, 0);
    if (rc != api::kOk) {
        delete made;
        return m_pSuper->LogErr(rc, __LINE__);
    }
    made->m_rootKey = key;
    made->m_openCount = 1;
    made->m_pNext = *link;
    *link = made;
    *tree = made;
    return api::kOk;
}

// Looks the tree up by address before touching it, so a pointer that is not in the list is
// ignored.
void CBtrFsTreeManager::CloseTree(CBtrFsTree* tree) {
    if (tree == nullptr) {
        return;
    }
    for (CBtrFsTree** link = &m_pList; *link != nullptr; link = &(*link)->m_pNext) {
        if (*link == tree) {
            if (--tree->m_openCount == 0) {
                *link = tree->m_pNext;
                delete tree;
            }
            // Leaves at once, because after the delete the loop's step would pass over the
            // following tree or read through a null link.
            return;
        }
    }
}

Result CBtrFsTreeManager::GetOpenedTree(uint64_t, CBtrFsTree**) const {
    return api::kErrNotSupported;
}

}  // namespace VOZD::Btrfs
