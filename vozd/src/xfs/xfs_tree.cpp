/*
 * Loads XFS B+ tree blocks into arrays of host-order entries and finds the record at or before a
 * key. A tree keeps one node for each level, and all of its nodes share one manager, which turns
 * pointers into linear blocks and verifies what was read. A lookup starts at the root node, picks
 * a child with a binary search, loads it into the next node of the path and repeats until level 0.
 * The tree must be opened first, because the root is loaded only then and lookups start from the
 * copy in memory.
 */
#include "vozd/src/xfs/xfs_tree.h"

#include <cstring>

#include "vozd/src/unixfs/unix_block.h"
#include "vozd/src/xfs/xfs_super.h"

namespace VOZD {
namespace Xfs {

namespace {

constexpr char kSource[] = "xfs_tree.cpp";

Result Fail(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

struct Magics {
    uint32_t v5;
    uint32_t v4;
};

// Rows follow the order of TreeType, so a tree's row is its enum value minus one; a new type needs
// its row in the same place.
constexpr Magics kMagics[] = {
    {0x41423342, 0x41425442},  // "AB3B", "ABTB"
    {0x41423343, 0x41425443},  // "AB3C", "ABTC"
    {0x49414233, 0x49414254},  // "IAB3", "IABT"
    {0x424D4133, 0x424D4150},  // "BMA3", "BMAP"
};

uint32_t Le32At(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// The 128 bits hold, from the top, 1 flag bit, 54 bits of file offset, 52 bits of start block and
// 21 bits of count. With l0 = 0x1400 and l1 = 0x0C800008 the offset is 10, the start 100 and the
// count 8.
XfsExtentTreeLeaf DecodeExtentRecord(const uint8_t* record) {
    const uint64_t l0 = Be64(record, 0);
    const uint64_t l1 = Be64(record, 8);
    XfsExtentTreeLeaf e;
    e.unwritten = (l0 >> 63) != 0;
    e.offset = (l0 & ~(uint64_t{1} << 63)) >> 9;
    // The start block straddles both words: its top 9 bits end l0 and its low 43 bits begin l1.
    e.start = ((l0 & 0x1FF) << 43) | (l1 >> 21);
    e.count = uint32_t(l1 & 0x1FFFFF);
    return e;
}

// Only extent maps use 8-byte pointers, which can name a block in any group. The other trees stay
// inside one group and use 4-byte pointers relative to it.
CXfsTreeManager::CXfsTreeManager(api::IBaseMemoryManager* mm, CXfsSuperBlock* super, TreeType type)
    : UMemBased(mm),
      m_pSuper(super),
      m_type(type),
      m_longPointers(type == TreeType::kExtentMap ? 1 : 0) {}

uint32_t CXfsTreeManager::GetBlockSize() const {
    return m_pSuper->GetBlockSize();
}

uint32_t CXfsTreeManager::GetBlocksPerGrp() const {
    return m_pSuper->AgBlocks();
}

api::IBaseLog* CXfsTreeManager::GetLog() const {
    return m_pSuper->GetLog();
}

// *isV5 is written only on a match, so callers must not read it after false.
bool CXfsTreeManager::CheckMagicInternal(uint32_t magic, uint32_t v4, uint32_t v5, bool* isV5) {
    if (magic == v5 || magic == v4) {
        *isV5 = magic == v5;
        return true;
    }
    return false;
}

bool CXfsTreeManager::CheckMagic(uint32_t magic, bool* v5) const {
    // A type of 0 wraps to a huge unsigned index, so the one bound test below rejects it too.
    const uint32_t index = uint32_t(m_type) - 1;
    if (index >= sizeof(kMagics) / sizeof(kMagics[0])) {
        return false;
    }
    return CheckMagicInternal(magic, kMagics[index].v4, kMagics[index].v5, v5);
}

// The short v4 header is 8 bytes of magic, level and count plus two 4-byte sibling pointers. Long
// pointers widen the siblings to 8 bytes each, and v5 appends its address, checksum and owner
// fields.
uint32_t CXfsTreeManager::GetHeaderSize(bool v5) const {
    if (LongPointers()) {
        return v5 ? 72 : 24;
    }
    return v5 ? 56 : 16;
}

uint32_t CXfsTreeManager::Capacity(bool v5, bool leaf) const {
    const uint32_t room = GetBlockSize() - GetHeaderSize(v5);
    // Long trees need 16 bytes an entry at any level: a packed record, or an 8-byte key plus an
    // 8-byte pointer. A 4096-byte v5 block thus holds (4096 - 72) / 16 = 251.
    if (LongPointers()) {
        return room / 16;
    }
    return leaf ? room / 8 : room / 12;
}

bool CXfsTreeManager::GetBlockNumberOnDisk(uint64_t pointer, uint64_t* linear) const {
    if (LongPointers()) {
        if (!m_pSuper->IsValidLogicalBlock(pointer)) {
            return false;
        }
        *linear = m_pSuper->LogicalToPhysicalBlock(pointer);
        return true;
    }
    // Both tests are needed, as the last group may be shorter than the rest. With 1000 blocks a
    // group, pointer 5 in group 2 gives block 2005, which must still lie below the total.
    if (pointer >= GetBlocksPerGrp()) {
        return false;
    }
    *linear = uint64_t(m_group) * GetBlocksPerGrp() + pointer;
    return *linear < m_pSuper->GetBlocksCount();
}

Result CXfsTreeManager::CheckBlock(const uint8_t* b, uint64_t linear, uint32_t level,
                                   bool* v5) const {
    api::IBaseLog* log = GetLog();
    if (!CheckMagic(Be32(b, 0), v5) || *v5 != m_pSuper->HasCrc()) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    const uint32_t blockLevel = Be16(b, 4);
    const uint32_t count = Be16(b, 6);
    // The count limit is what keeps the loops in Load inside both the block and the entry array.
    if (blockLevel != level || count > Capacity(*v5, level == 0)) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    if (*v5) {
        const uint32_t bs = GetBlockSize();
        // Disk addresses are stored in 512-byte sectors: block 100 of 4096 bytes is sector 800.
        const uint64_t daddr = linear * (bs / 512);
        const bool longs = LongPointers();
        const uint32_t crcAt = longs ? 64 : 52;
        const bool owned = longs ? Be64(b, 56) == m_owner : Be32(b, 48) == m_group;
        // The checksum is little-endian, unlike the other header fields. The address test catches
        // an intact block that belongs elsewhere on the disk.
        if (Le32At(b + crcAt) != CXfsSuperBlock::CalculateCrc32c(b, bs, crcAt) ||
            Be64(b, longs ? 24 : 16) != daddr || !owned) {
            return Fail(log, api::kErrInconsistent, __LINE__);
        }
    }
    return api::kOk;
}

CXfsTreeNode::CXfsTreeNode(api::IBaseMemoryManager* mm, CXfsTreeManager* manager)
    : UMemBased(mm), m_pManager(manager) {}

CXfsTreeNode::~CXfsTreeNode() {
    m_pMM->Free(m_pEntries);
}

Result CXfsTreeNode::Load(uint64_t pointer, uint32_t level) {
    // A node already holding this block returns at once, without reading or checking it again.
    if (m_loaded && m_pointer == pointer && m_level == level) {
        return api::kOk;
    }
    // Cleared before anything can fail and set again only at the end, so a failed load leaves an
    // empty node that the next call reads afresh.
    m_loaded = false;
    m_count = 0;
    api::IBaseLog* log = m_pManager->GetLog();
    uint64_t linear = 0;
    if (level > kMaxTreeDepth || !m_pManager->GetBlockNumberOnDisk(pointer, &linear)) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    CUnixSmartBlockPtr ptr;
    Result rc = ptr.Init(m_pManager->GetSuperBlock(), linear);
    if (rc != api::kOk) {
        return Fail(log, rc, __LINE__);
    }
    const uint8_t* b = ptr.Data();
    bool v5 = false;
    rc = m_pManager->CheckBlock(b, linear, level, &v5);
    if (rc != api::kOk) {
        return rc;
    }
    const bool leaf = level == 0;
    const uint32_t capacity = m_pManager->Capacity(v5, leaf);
    // The array only grows. The null test also matters after a failed allocation, when m_capacity
    // still has its old value.
    if (m_pEntries == nullptr || m_capacity < capacity) {
        m_pMM->Free(m_pEntries);
        m_pEntries = static_cast<Entry*>(m_pMM->Malloc(sizeof(Entry) * capacity, 1));
        if (m_pEntries == nullptr) {
            return Fail(log, api::kErrNoMemory, __LINE__);
        }
        m_capacity = uint16_t(capacity);
    }
    const uint32_t count = Be16(b, 6);
    const uint8_t* body = b + m_pManager->GetHeaderSize(v5);
    const bool longs = m_pManager->LongPointers();
    for (uint32_t i = 0; i < count; ++i) {
        Entry& e = m_pEntries[i];
        e = Entry{};
        if (leaf && longs) {
            const XfsExtentTreeLeaf r = DecodeExtentRecord(body + 16 * i);
            e.key = r.offset;
            e.value = r.start;
            e.count = r.count;
            e.unwritten = r.unwritten;
            if (log != nullptr) {
                log->Trace(32, 8, "extent: l0=%llx, l1=%llx -> Vcn=%llx Lcn=0x%llx, Len = 0x%x",
                           static_cast<unsigned long long>(Be64(body + 16 * i, 0)),
                           static_cast<unsigned long long>(Be64(body + 16 * i, 8)),
                           static_cast<unsigned long long>(r.offset),
                           static_cast<unsigned long long>(r.start), unsigned(r.count));
            }
        } else if (leaf) {
            e.key = Be32(body, 8 * i);
            // A free extent has no separate target, so its start block serves as both key and
            // value.
            e.value = e.key;
            e.count = Be32(body, 8 * i + 4);
        } else if (longs) {
            e.key = Be64(body, 8 * i);
            // Pointers begin after room for a full set of keys, not after the keys in use. With a
            // capacity of 251, pointer 3 is at 251 * 8 + 24 = 2032 in the body.
            e.value = Be64(body, size_t(capacity) * 8 + 8 * i);
        } else {
            // Interior keys here are 8 bytes, start block and length; only the start is kept.
            e.key = Be32(body, 8 * i);
            e.value = Be32(body, size_t(capacity) * 8 + 4 * i);
        }
        // Keys must rise, or a lookup could pick the wrong child.
        if (i > 0 && e.key <= m_pEntries[i - 1].key) {
            return Fail(log, api::kErrInconsistent, __LINE__);
        }
    }
    m_pointer = pointer;
    m_level = uint16_t(level);
    m_count = uint16_t(count);
    m_v5 = v5;
    m_loaded = true;
    return api::kOk;
}

int32_t CXfsTreeNode::Floor(uint64_t key) const {
    // The keys rise strictly (checked at load): the last one not above.
    int32_t lo = 0;
    // Signed, so an empty node gives hi = -1, skips the loop and returns -1. For keys 0, 10, 20
    // and a search for 15, the result is index 1.
    int32_t hi = int32_t(m_count) - 1;
    int32_t found = -1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (m_pEntries[mid].key <= key) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return found;
}

CXfsTree::CXfsTree(api::IBaseMemoryManager* mm) : UMemBased(mm) {}

CXfsTree::~CXfsTree() {
    Close();
}

void CXfsTree::Close() {
    // Nodes go before the manager they point to. Unfilled slots are null, so a partly built path
    // can be closed as well.
    for (CXfsTreeNode*& node : m_ppPath) {
        delete node;
        node = nullptr;
    }
    delete m_pManager;
    m_pManager = nullptr;
    m_depth = 0;
}

Result CXfsTree::Init(CXfsSuperBlock* super, TreeType type, uint64_t root, uint32_t group,
                      uint64_t owner, uint32_t level) {
    Close();
    if (super == nullptr) {
        return api::kErrInvalid;
    }
    api::IBaseLog* log = super->GetLog();
    // The path array has kMaxTreeDepth + 1 slots, and the loop below fills level + 1 of them.
    if (level > kMaxTreeDepth) {
        return Fail(log, api::kErrInconsistent, __LINE__);
    }
    m_pManager = new (m_pMM) CXfsTreeManager(m_pMM, super, type);
    if (m_pManager == nullptr) {
        return Fail(log, api::kErrNoMemory, __LINE__);
    }
    // Both must be set before the root is loaded, since pointer translation uses the group and the
    // v5 check compares the group or the owner.
    m_pManager->SetGroup(group);
    m_pManager->SetOwner(owner);
    for (uint32_t i = 0; i <= level; ++i) {
        m_ppPath[i] = new (m_pMM) CXfsTreeNode(m_pMM, m_pManager);
        if (m_ppPath[i] == nullptr) {
            Close();
            return Fail(log, api::kErrNoMemory, __LINE__);
        }
    }
    m_depth = level;
    m_rootPointer = root;
    const Result rc = m_ppPath[0]->Load(root, level);
    if (rc != api::kOk) {
        Close();
        return Fail(log, rc, __LINE__);
    }
    return api::kOk;
}

// *found does not mean that the record covers the key: a record at 0 with 5 blocks is also
// returned for key 10, so callers must compare the count.
Result CXfsTree::GetLeaf(uint64_t key, CXfsTreeNode::Entry* record, bool* found, uint64_t* next) {
    *record = CXfsTreeNode::Entry{};
    *found = false;
    *next = 0;
    if (m_pManager == nullptr) {
        return api::kErrInvalid;
    }
    // The start of the first entry right of the path, from the deepest
    // level that has one.
    uint64_t following = 0;
    CXfsTreeNode* node = m_ppPath[0];
    for (uint32_t depth = 0; depth < m_depth; ++depth) {
        if (node->Count() == 0) {
            return Fail(m_pManager->GetLog(), api::kErrInconsistent, __LINE__);
        }
        int32_t e = node->Floor(key);
        // A key before the whole tree still goes down the first child, so that the leaf can report
        // its first record as *next.
        if (e < 0) {
            e = 0;
        }
        // Deeper levels overwrite this with a nearer key. If the root has keys 0 and 100 and its
        // first child 0 and 40, a search for 10 leaves 40.
        if (uint32_t(e) + 1 < node->Count()) {
            following = node->At(uint32_t(e) + 1).key;
        }
        CXfsTreeNode* child = m_ppPath[depth + 1];
        const Result rc = child->Load(node->At(uint32_t(e)).value, m_depth - depth - 1);
        if (rc != api::kOk) {
            return Fail(m_pManager->GetLog(), rc, __LINE__);
        }
        node = child;
    }
    // An empty leaf is a valid result, unlike an empty interior node, which offers no child to
    // follow.
    if (node->Count() == 0) {
        *next = following;
        return api::kOk;
    }
    const int32_t r = node->Floor(key);
    if (r < 0) {
        *next = node->At(0).key;
        return api::kOk;
    }
    *record = node->At(uint32_t(r));
    *found = true;
    *next = uint32_t(r) + 1 < node->Count() ? node->At(uint32_t(r) + 1).key : following;
    return api::kOk;
}

Result CXfsTree::GetLeaf(XfsExtentTreeKey key, XfsExtentTreeLeaf* record, bool* found,
                         uint64_t* next) {
    CXfsTreeNode::Entry e;
    const Result rc = GetLeaf(uint64_t(key), &e, found, next);
    // The inner call clears e before it can return, so on an error these copies are zeros.
    record->offset = e.key;
    record->start = e.value;
    record->count = e.count;
    record->unwritten = e.unwritten;
    return rc;
}

}  // namespace Xfs
}  // namespace VOZD
