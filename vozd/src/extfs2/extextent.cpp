/*
 * Maps file blocks (VCNs) to disk blocks through an ext4 extent tree, converting nodes between
 * their disk form and arrays of entries, and looks up, inserts and truncates runs. A node object
 * caches at most one child, so the m_child links from the root down to a cursor form the single
 * current path. A cursor stands for one extent and has no block of its own; its data lives in the
 * parent's entry. Changes are made in memory and marked dirty, and Flush writes them from the
 * bottom up. Work starts with OpenRoot, and moving the path reuses or destroys the objects on it,
 * so an earlier cursor is then no longer valid.
 */
#include "vozd/src/extfs2/extextent.h"

#include <cstring>

#include "vozd/src/checksum.h"

namespace VOZD::ExtFS2 {

namespace {

constexpr const char* kSource = "voz/vozd/src/extfs2/extextent";
constexpr uint32_t kTraceMask = api::kLogTrace;
constexpr int32_t kIndent = 6;

// The disk format is little-endian. Reading byte by byte gives the same result on each host and
// needs no alignment of the pointer.
uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// The first VCN and, for a leaf, the end of entry i of a raw node.
uint64_t RawStart(const uint8_t* node, uint32_t i) {
    return Get32(node + kExtentHeaderBytes + kExtentEntryBytes * i);
}
uint32_t RawLeafLength(const uint8_t* node, uint32_t i) {
    const uint16_t len = Get16(node + kExtentHeaderBytes + kExtentEntryBytes * i + 4);
    // The length field also carries the state: up to kExtentInitMax the run is initialised, above
    // it the excess is the length of an uninitialised run. A raw value of kExtentInitMax + 5
    // therefore means 5 uninitialised blocks, and exactly kExtentInitMax is still an initialised
    // run.
    return len <= kExtentInitMax ? len : uint32_t(len - kExtentInitMax);
}
uint64_t RawPhysical(const uint8_t* node, uint32_t i, bool leaf) {
    const uint8_t* e = node + kExtentHeaderBytes + kExtentEntryBytes * i;
    // Both forms store a 48-bit block number, but in different places: a leaf has the high 16 bits
    // at offset 6 and the low 32 at 8, an index entry the low 32 at 4 and the high 16 at 8.
    return leaf ? uint64_t(Get32(e + 8)) | uint64_t(Get16(e + 6)) << 32
                : uint64_t(Get32(e + 4)) | uint64_t(Get16(e + 8)) << 32;
}

}  // namespace

// The sum covers the header and all slots up to the capacity, not just those in use, so a change
// in an unused slot also changes it.
uint32_t ExtentTailChecksum(uint32_t seed, const uint8_t* node, uint16_t capacity) {
    return crc32c(seed, node, kExtentHeaderBytes + size_t(kExtentEntryBytes) * capacity);
}

// Checks a raw node before its contents are used: first the header, then the checksum, then each
// entry against its neighbour and the volume. A node without entries passes here; LoadChildren
// refuses it for a child. With blocks = 0 the tests against the volume size are left out.
Result CheckExtentNode(const uint8_t* node, size_t bytes, bool root, uint16_t depth, bool checksum,
                       uint32_t seed, uint64_t blocks) {
    if (node == nullptr || bytes < kExtentHeaderBytes) {
        return api::kErrInconsistent;
    }
    const uint16_t magic = Get16(node);
    const uint16_t entries = Get16(node + 2);
    const uint16_t max = Get16(node + 4);
    const uint16_t nodeDepth = Get16(node + 6);
    // The 16 bytes are the 12-byte header and the 4-byte checksum tail, so a 4096-byte block has
    // room for (4096 - 16) / 12 = 340 entries. The root has no tail and a fixed capacity.
    const uint32_t room = root ? kExtentRootCapacity : uint32_t((bytes - 16) / kExtentEntryBytes);
    if (magic != kExtentMagic || max == 0 || max > room || entries > max) {
        return api::kErrInconsistent;
    }
    // A depth of kNoPosition means that the caller expects no particular depth, as for the root.
    if (nodeDepth > kExtentMaxDepth || (depth != kNoPosition && nodeDepth != depth)) {
        return api::kErrInconsistent;
    }
    if (!root && checksum) {
        // The tail follows the last possible slot, not the last used one. Its end is tested
        // against the buffer before the stored sum is read.
        const size_t tail = kExtentHeaderBytes + size_t(kExtentEntryBytes) * max;
        if (tail + kExtentTailBytes > bytes ||
            Get32(node + tail) != ExtentTailChecksum(seed, node, max)) {
            return api::kErrInconsistent;
        }
    }
    const bool leaf = nodeDepth == 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t start = RawStart(node, i);
        const uint64_t physical = RawPhysical(node, i, leaf);
        if (leaf) {
            const uint32_t len = RawLeafLength(node, i);
            // A zero length, a run past 2^32 file blocks or past the volume.
            if (len == 0 || start + len > (uint64_t{1} << 32)) {
                return api::kErrInconsistent;
            }
            // Written as a subtraction so that a large block number cannot overflow the sum;
            // physical < blocks has already been established at that point.
            if (physical == 0 || (blocks != 0 && (physical >= blocks || len > blocks - physical))) {
                return api::kErrInconsistent;
            }
            // Runs may touch but not overlap: after a run at 10 of length 5 the next may start at
            // 15, but not at 14. This order is what the binary search in FindPrevIndex relies on.
            if (i + 1 < entries && start + len > RawStart(node, i + 1)) {
                return api::kErrInconsistent;
            }
        } else {
            if (physical == 0 || (blocks != 0 && physical >= blocks)) {
                return api::kErrInconsistent;
            }
            // Index keys must rise strictly, as two equal keys would leave no single child for a
            // VCN.
            if (i + 1 < entries && start >= RawStart(node, i + 1)) {
                return api::kErrInconsistent;
            }
        }
    }
    return api::kOk;
}

void SimpleExtentTreeNode::Init(Kind kind, const uint8_t* raw) {
    if (kind == kLeaf) {
        InitLeaf(uint64_t(Get32(raw + 8)) | uint64_t(Get16(raw + 6)) << 32, Get32(raw),
                 Get16(raw + 4));
        return;
    }
    vcn = Get32(raw);
    physical = uint64_t(Get32(raw + 4)) | uint64_t(Get16(raw + 8)) << 32;
    length = 0;
    leaf = 0;
    initialised = 1;
}

// Takes the length in its disk encoding and splits it into a block count and the initialised flag;
// Encode joins them again.
void SimpleExtentTreeNode::InitLeaf(uint64_t start, uint64_t first, uint32_t rawLength) {
    physical = start;
    vcn = first;
    leaf = 1;
    initialised = rawLength <= kExtentInitMax ? 1 : 0;
    length = uint16_t(initialised ? rawLength : rawLength - kExtentInitMax);
}

// The entry is cleared first because the index form leaves its last two bytes unset.
void SimpleExtentTreeNode::Encode(uint8_t* raw) const {
    std::memset(raw, 0, kExtentEntryBytes);
    Put32(raw, uint32_t(vcn));
    if (leaf != 0) {
        Put16(raw + 4, uint16_t(initialised ? length : length + kExtentInitMax));
        Put16(raw + 6, uint16_t(physical >> 32));
        Put32(raw + 8, uint32_t(physical));
    } else {
        Put32(raw + 4, uint32_t(physical));
        Put16(raw + 8, uint16_t(physical >> 32));
    }
}

CExtentTreeNode::CExtentTreeNode(api::IBaseMemoryManager* mm, IExtentHost* host)
    : UMemBased(mm), m_host(host) {}

CExtentTreeNode::~CExtentTreeNode() {
    // Flushing has to come before the child and the block reference are let go, since writing
    // needs both. A destructor can return no error, so a failure is only logged here; code that
    // needs the result calls Flush itself first. Code that abandons a half-built node clears
    // m_dirty so that nothing is written.
    const Result rc = Flush();
    if (rc != api::kOk) {
        LogError(rc, __LINE__);
    }
    DropChild();
    m_blockRef.Close();
    if (m_entries != nullptr) {
        m_pMM->Free(m_entries);
    }
    if (m_ownsHost) {
        m_host->ExtentHostRelease();
    }
}

CExtentTreeNode* CExtentTreeNode::Create(api::IBaseMemoryManager* mm, IExtentHost* host) {
    return new (mm) CExtentTreeNode(mm, host);
}

void CExtentTreeNode::Destroy() {
    delete this;
}

api::IBaseLog* CExtentTreeNode::GetLog() const {
    CUnixSuperBlock* super = m_host != nullptr ? m_host->ExtentSuper() : nullptr;
    return super != nullptr ? super->GetLog() : nullptr;
}

// Hands the code back unchanged, so that a caller can log and return in one statement. Without a
// host, superblock or log it just returns the code.
Result CExtentTreeNode::LogError(Result code, int line) const {
    if (api::IBaseLog* log = GetLog()) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

void CExtentTreeNode::InitAsRoot() {
    m_root = true;
    m_index = kNoPosition;
    m_leaf = 0;
    // A null parent marks the top of the tree, and the upward walks in this class stop on it.
    m_parent = nullptr;
}

// Makes room for m_capacity entries and keeps the first m_count. The array only grows, so a node
// object moved to another block can use it again. m_capacity must be set before the call.
Result CExtentTreeNode::AllocEntries() {
    if (m_entries != nullptr && m_entriesSize >= m_capacity) {
        return api::kOk;
    }
    auto* entries = static_cast<SimpleExtentTreeNode*>(
        m_pMM->Malloc(sizeof(SimpleExtentTreeNode) * (m_capacity != 0 ? m_capacity : 1)));
    if (entries == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    std::memset(entries, 0, sizeof(SimpleExtentTreeNode) * (m_capacity != 0 ? m_capacity : 1));
    if (m_entries != nullptr) {
        std::memcpy(entries, m_entries, sizeof(SimpleExtentTreeNode) * m_count);
        m_pMM->Free(m_entries);
    }
    m_entries = entries;
    m_entriesSize = m_capacity;
    return api::kOk;
}

// Reads and checks the node once; later calls return at once until ReInit clears m_loaded. With
// raw = null the bytes come from the host's root area or from the node's block, whose reference
// stays open for WriteNode. A cursor is refused, as it has no node behind it.
Result CExtentTreeNode::LoadChildren(const uint8_t* raw) {
    if (m_leaf != 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (m_loaded) {
        return api::kOk;
    }
    size_t bytes = kExtentRootBytes;
    if (raw == nullptr) {
        if (m_root) {
            raw = m_host->ExtentRoot();
        } else {
            const Result rc = m_blockRef.Init(Super(), m_block);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
            raw = m_blockRef.Data();
            bytes = m_blockRef->Size();
        }
    } else if (!m_root) {
        bytes = Super()->GetBlockSize();
    }
    // A child's depth is fixed by its parent; the root's by nothing.
    const uint16_t depth = m_parent != nullptr ? uint16_t(m_parent->m_depth - 1) : kNoPosition;
    Result rc = CheckExtentNode(raw, bytes, m_root, depth, m_host->ExtentChecksums(),
                                m_host->ExtentChecksumSeed(), Super()->GetBlocksCount());
    if (rc == api::kOk && m_parent != nullptr && Get16(raw + 2) != 0 && RawStart(raw, 0) != m_vcn) {
        // The parent's key must be the child's first key.
        rc = api::kErrInconsistent;
    }
    if (rc == api::kOk && m_parent != nullptr && Get16(raw + 2) == 0) {
        rc = api::kErrInconsistent;  // only the root may be empty
    }
    if (rc != api::kOk) {
        if (api::IBaseLog* log = GetLog()) {
            log->Error(int32_t(rc), kSource, uint64_t(__LINE__),
                       "bad extent node at block %llu (root %d)", (unsigned long long)m_block,
                       int(m_root));
        }
        m_blockRef.Close();
        return rc;
    }
    m_depth = Get16(raw + 6);
    m_capacity = Get16(raw + 4);
    m_generation = Get32(raw + 8);
    rc = AllocEntries();
    if (rc != api::kOk) {
        return rc;
    }
    // Set only after AllocEntries, which copies m_count old entries when it enlarges the array;
    // the new count could reach past the old array.
    m_count = Get16(raw + 2);
    const auto kind = m_depth == 0 ? SimpleExtentTreeNode::kLeaf : SimpleExtentTreeNode::kIndex;
    for (uint16_t i = 0; i < m_count; ++i) {
        m_entries[i].Init(kind, raw + kExtentHeaderBytes + kExtentEntryBytes * i);
    }
    m_loaded = true;
    return api::kOk;
}

// Sets the node up as empty with depth 0. A caller that needs another depth sets it afterwards, as
// CreateIndexNode does. Marking the node loaded keeps LoadChildren from reading the block's old
// contents over it, and the header reaches the block only when the dirty node is flushed.
Result CExtentTreeNode::CreateHeader() {
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(kTraceMask, kIndent, "Create header for extent block");
    }
    if (m_root) {
        m_capacity = kExtentRootCapacity;
        std::memset(m_host->ExtentRoot(), 0, kExtentRootBytes);
    } else {
        m_capacity = ExtentBlockCapacity(Super()->GetBlockSize());
        const Result rc = m_blockRef.Init(Super(), m_block, true);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    const Result rc = AllocEntries();
    if (rc != api::kOk) {
        return rc;
    }
    m_count = 0;
    m_depth = 0;
    m_generation = 0;
    m_loaded = true;
    m_dirty = true;
    return api::kOk;
}

// Finds the last entry whose key is not above vcn, or kNoPosition if there is none. With keys 0,
// 10, 20 and vcn 15, mid = 1 moves lo to 1, mid = 2 moves hi to 2, and the answer is 1. The entry
// need not cover vcn: in a hole it is the extent before the hole.
uint16_t CExtentTreeNode::FindPrevIndex(uint64_t vcn) const {
    if (m_count == 0 || vcn < m_entries[0].vcn) {
        return kNoPosition;
    }
    uint32_t lo = 0;
    uint32_t hi = m_count;  // the answer lies in [lo, hi)
    while (hi - lo > 1) {
        const uint32_t mid = (lo + hi) / 2;
        if (m_entries[mid].vcn <= vcn) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return uint16_t(lo);
}

bool CExtentTreeNode::IsLessThanFirstExtent(uint64_t vcn) const {
    return m_count == 0 || vcn < m_entries[0].vcn;
}

// Takes the position and a copy of the parent's entry. As a cursor the node stands for an extent
// and counts as a leaf object, so it is neither loaded nor written; otherwise it stands for the
// block the entry points to, which LoadChildren still has to read.
Result CExtentTreeNode::Init(CExtentTreeNode* parent, uint16_t index, bool cursor) {
    if (parent == nullptr || index >= parent->m_count) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const SimpleExtentTreeNode& e = parent->m_entries[index];
    m_parent = parent;
    m_index = index;
    m_root = false;
    m_block = e.physical;
    m_vcn = e.vcn;
    m_len = e.length;
    m_leaf = cursor ? 1 : 0;
    m_init = e.initialised;
    m_depth = cursor ? 0 : uint16_t(parent->m_depth - 1);
    m_count = 0;
    m_loaded = false;
    m_dirty = false;
    return api::kOk;
}

Result CExtentTreeNode::ReInit(CExtentTreeNode* parent, uint16_t index, bool cursor) {
    if (parent == nullptr || index >= parent->m_count) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // The old contents go out while m_block still names the old block; after Init they would be
    // written to the wrong one. If this fails, the node keeps its old position.
    Result rc = Flush();
    if (rc != api::kOk) {
        return rc;
    }
    DropChild();
    rc = m_blockRef.Close();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    return Init(parent, index, cursor);
}

void CExtentTreeNode::DropChild() {
    if (m_child != nullptr) {
        CExtentTreeNode* child = m_child;
        m_child = nullptr;
        child->Destroy();
    }
}

// Returns the one cached child, moved to the given index, or a new one if none is cached. The
// parent keeps ownership, so callers must not destroy the result, and pointers to the same object
// from an earlier call now stand for the new position. A moved index node has to be loaded again.
Result CExtentTreeNode::ChildFor(uint16_t index, bool cursor, CExtentTreeNode** child) {
    if (m_child != nullptr) {
        const Result rc = m_child->ReInit(this, index, cursor);
        if (rc != api::kOk) {
            return rc;
        }
    } else {
        CExtentTreeNode* node = Create(m_pMM, m_host);
        if (node == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        const Result rc = node->Init(this, index, cursor);
        if (rc != api::kOk) {
            node->Destroy();
            return rc;
        }
        m_child = node;
    }
    *child = m_child;
    return api::kOk;
}

// Goes one level down towards vcn. At depth 0 the child is a cursor on an extent, above that an
// index or leaf block not yet loaded.
Result CExtentTreeNode::GetTreeNode(uint64_t vcn, CExtentTreeNode** node) {
    if (m_leaf != 0 || !m_loaded || m_count == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    uint16_t pos = FindPrevIndex(vcn);
    if (pos == kNoPosition) {
        // Below this node's first key: only right for a VCN before the file's
        // first extent, which is below every first key up to the root.
        for (const CExtentTreeNode* up = m_parent; up != nullptr; up = up->m_parent) {
            if (!up->IsLessThanFirstExtent(vcn)) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
        }
        pos = 0;
    }
    return ChildFor(pos, m_depth == 0, node);
}

// Builds the root object from the host's root area. If the first four bytes there are zero, no
// tree exists yet and an empty one is set up; otherwise the existing one is read and checked. On
// success the caller owns the root and ends it with Destroy.
Result CExtentTreeNode::OpenRoot(api::IBaseMemoryManager* mm, IExtentHost* host,
                                 CExtentTreeNode** root) {
    CExtentTreeNode* node = Create(mm, host);
    if (node == nullptr) {
        return api::kErrNoMemory;
    }
    node->InitAsRoot();
    const Result rc =
        Get32(host->ExtentRoot()) != 0 ? node->LoadChildren(nullptr) : node->CreateHeader();
    if (rc != api::kOk) {
        // Without this the destructor would write the failed root back over the host's area.
        node->m_dirty = false;
        node->Destroy();
        return rc;
    }
    *root = node;
    return api::kOk;
}

// Walks down to the extent at or before vcn, or to the first extent if vcn lies before it. Success
// does not mean that vcn is mapped: the caller must compare it with the cursor's start and length.
// Only an empty tree gives kErrNotFound. The cursor belongs to the path and lasts until the path
// moves.
Result CExtentTreeNode::Lookup(uint64_t vcn, CExtentTreeNode** cursor) {
    Result rc = LoadChildren(nullptr);
    if (rc != api::kOk) {
        return rc;
    }
    if (m_count == 0) {
        return api::kErrNotFound;
    }
    CExtentTreeNode* node = this;
    for (;;) {
        CExtentTreeNode* next = nullptr;
        rc = node->GetTreeNode(vcn, &next);
        if (rc != api::kOk) {
            return rc;
        }
        if (next->IsCursor()) {
            *cursor = next;
            return api::kOk;
        }
        rc = next->LoadChildren(nullptr);
        if (rc != api::kOk) {
            return rc;
        }
        node = next;
    }
}

// Steps from a cursor to the neighbouring entry without starting at the root. With keys 0, 10, 20
// and the cursor on 0, VCNs 10 and 15 pick entry 1, while 25 returns false. A false result is not
// a failure of the tree, only a sign that Lookup is needed. The cursor is left as it was if no
// neighbour was picked, and is null if the step down failed.
bool CExtentTreeNode::CheckNextNode(uint64_t vcn, CExtentTreeNode** cursor) {
    CExtentTreeNode* node = cursor != nullptr ? *cursor : nullptr;
    if (node == nullptr) {
        return false;
    }
    uint16_t pick = kNoPosition;
    CExtentTreeNode* parent = nullptr;
    for (; node->m_parent != nullptr; node = node->m_parent) {
        parent = node->m_parent;
        const uint32_t i = node->m_index;
        const uint32_t n = parent->m_count;
        if (i + 1 < n && parent->m_entries[i + 1].vcn == vcn) {
            pick = uint16_t(i + 1);
        } else if (i + 2 < n) {
            if (vcn > parent->m_entries[i + 1].vcn && vcn < parent->m_entries[i + 2].vcn) {
                pick = uint16_t(i + 1);
            } else {
                return false;
            }
        } else {
            // Too few entries to the right to decide at this level, so the parent's neighbours are
            // tried.
            continue;
        }
        break;
    }
    if (pick == kNoPosition || parent == nullptr) {
        return false;
    }
    // From here the old cursor is gone whatever the outcome.
    *cursor = nullptr;
    // The new object replaces the parent's cached child (and all below it).
    CExtentTreeNode* next = nullptr;
    if (parent->ChildFor(pick, parent->m_depth == 0, &next) != api::kOk) {
        return false;
    }
    while (!next->IsCursor()) {
        if (next->LoadChildren(nullptr) != api::kOk || next->IsLessThanFirstExtent(vcn)) {
            return false;
        }
        CExtentTreeNode* below = nullptr;
        if (next->GetTreeNode(vcn, &below) != api::kOk) {
            return false;
        }
        next = below;
    }
    *cursor = next;
    return true;
}

// The first right neighbour met on the way up gives the start of the next extent, because an index
// key equals the first key below it. The result 0 means that there is none; it cannot be a real
// answer, since an extent with one before it starts above 0.
uint64_t CExtentTreeNode::GetNextVcn() const {
    for (const CExtentTreeNode* node = this; node->m_parent != nullptr; node = node->m_parent) {
        const CExtentTreeNode* parent = node->m_parent;
        if (uint32_t(node->m_index) + 1 < parent->m_count) {
            return parent->m_entries[node->m_index + 1].vcn;
        }
    }
    return 0;
}

// Tells whether a run belongs in this node's part of the file. The upper bound is the next key to
// the right at the nearest level that has one. The lower bound is the node's own key, except on
// the leftmost path, which also takes VCNs before the first extent. With key 100, next key 200 and
// a leftmost node, VCN 50 is accepted, while 60 blocks at 150 end at 210 and are refused.
bool CExtentTreeNode::InRange(uint64_t vcn, uint64_t blocks) const {
    bool leftmost = true;
    uint64_t upper = uint64_t{1} << 32;
    for (const CExtentTreeNode* node = this; node->m_parent != nullptr; node = node->m_parent) {
        const CExtentTreeNode* parent = node->m_parent;
        if (node->m_index != 0) {
            leftmost = false;
        }
        if (uint32_t(node->m_index) + 1 < parent->m_count) {
            upper = parent->m_entries[node->m_index + 1].vcn;
            // The upper bound is settled, but the node is leftmost only if its ancestors up to the
            // root are first children too, so the climb goes on for that test alone.
            for (node = parent; node->m_parent != nullptr && leftmost; node = node->m_parent) {
                leftmost = node->m_index == 0;
            }
            break;
        }
    }
    return (vcn >= m_vcn || leftmost) && vcn + blocks <= upper;
}

// Opens a gap for vcn and returns its index; with keys 0, 10, 20 and vcn 15 the entry 20 moves to
// slot 3 and the result is 2. The caller must have made sure of a free slot, and m_count is raised
// only when the gap is filled by InsertLeaf.
uint16_t CExtentTreeNode::PrepareInsertPlace(uint64_t vcn) {
    uint16_t pos = 0;
    if (m_count != 0 && !IsLessThanFirstExtent(vcn)) {
        pos = uint16_t(FindPrevIndex(vcn) + 1);
    }
    if (pos < m_count) {
        std::memmove(&m_entries[pos + 1], &m_entries[pos],
                     sizeof(SimpleExtentTreeNode) * (m_count - pos));
    }
    return pos;
}

// Carries a new first key upwards, because LoadChildren rejects a child whose first key differs
// from the parent's. The climb ends at the first node that is not its parent's first entry, since
// keys above that do not depend on it.
void CExtentTreeNode::PropagateKey(uint64_t vcn) {
    m_vcn = vcn;
    for (CExtentTreeNode* node = this; node->m_parent != nullptr; node = node->m_parent) {
        CExtentTreeNode* parent = node->m_parent;
        parent->m_entries[node->m_index].vcn = vcn;
        parent->m_dirty = true;
        node->m_vcn = vcn;
        if (node->m_index != 0) {
            break;
        }
        parent->m_vcn = vcn;
    }
}

Result CExtentTreeNode::InsertLeaf(uint16_t pos, uint64_t physical, uint64_t vcn, uint32_t length) {
    m_entries[pos].InitLeaf(physical, vcn, length);
    ++m_count;
    m_dirty = true;
    if (pos == 0) {
        PropagateKey(vcn);
    }
    return api::kOk;
}

// Allocates a block for a new child and enters it at pos. The slot must already be free, and the
// child's contents are set up separately by CreateIndexNode. On failure neither the entries nor
// m_count have changed, so the caller only has to close the gap it opened.
Result CExtentTreeNode::InsertIndexNode(uint16_t pos, uint64_t vcn) {
    if (pos > m_count || m_count >= m_capacity) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(kTraceMask, kIndent, "InsertIndexNode: index = 0x%x, m_Count = 0x%x",
                   unsigned(pos), unsigned(m_count));
    }
    uint64_t block = 0;
    uint64_t count = 0;
    const Result rc = Super()->AllocDiskSpace(1, &block, &count, 0);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (count == 0 || block == 0) {
        return LogError(api::kErrFormatLimit, __LINE__);
    }
    m_host->ExtentBlocksChanged(1);
    SimpleExtentTreeNode& e = m_entries[pos];
    e.physical = block;
    e.vcn = vcn;
    e.length = 0;
    e.leaf = 0;
    e.initialised = 1;
    ++m_count;
    m_dirty = true;
    return api::kOk;
}

// Takes back what InsertIndexNode did: the entry, the cached block and the disk block. The block
// count is lowered only if the release succeeded.
void CExtentTreeNode::DropIndexEntry(uint16_t pos) {
    const uint64_t block = m_entries[pos].physical;
    if (pos + 1 < m_count) {
        std::memmove(&m_entries[pos], &m_entries[pos + 1],
                     sizeof(SimpleExtentTreeNode) * (m_count - pos - 1));
    }
    --m_count;
    Super()->DeleteBlockFromCache(block);
    if (Super()->ReleaseDiskSpace(block, 1, true) == api::kOk) {
        m_host->ExtentBlocksChanged(-1);
    }
}

// Builds the node object for an entry made by InsertIndexNode. It is not yet the cached child: the
// caller either stores it in m_child or destroys it.
Result CExtentTreeNode::CreateIndexNode(uint16_t pos, CExtentTreeNode** node) {
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(kTraceMask, kIndent, "Create index node, Pos = 0x%x", unsigned(pos));
    }
    if (pos >= m_count) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    CExtentTreeNode* child = Create(m_pMM, m_host);
    if (child == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    Result rc = child->Init(this, pos, false);
    if (rc == api::kOk) {
        rc = child->CreateHeader();
    }
    if (rc != api::kOk) {
        child->m_dirty = false;
        child->Destroy();
        return rc;
    }
    // Set here because CreateHeader has just put the depth back to 0.
    child->m_depth = uint16_t(m_depth - 1);
    *node = child;
    return api::kOk;
}

// Adds a level under the root. The root itself cannot move, since it lives in the host's area, so
// its entries go to a new block and one index entry for that block remains. A full root of depth 0
// with 4 entries becomes a root of depth 1 with one entry, over a leaf with those 4 and room for
// more.
Result CExtentTreeNode::GrowInDepth() {
    if (!m_root || m_depth >= kExtentMaxDepth) {
        return LogError(m_root ? api::kErrFormatLimit : api::kErrInvalid, __LINE__);
    }
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(kTraceMask, kIndent, "Extent tree grows in depth. New depth = %d",
                   int(m_depth + 1));
    }
    // The path below refers to the entries about to move.
    Result rc = Flush();
    if (rc != api::kOk) {
        return rc;
    }
    DropChild();
    SimpleExtentTreeNode saved[kExtentRootCapacity];
    const uint16_t count = m_count;
    std::memcpy(saved, m_entries, sizeof(SimpleExtentTreeNode) * count);
    const uint64_t first = count != 0 ? saved[0].vcn : m_vcn;
    const uint16_t oldDepth = m_depth;

    // Emptied first, because InsertIndexNode refuses a full node. The entries are held in saved
    // until the child takes them or the rollback puts them back.
    m_count = 0;
    ++m_depth;
    rc = InsertIndexNode(0, first);
    CExtentTreeNode* child = nullptr;
    if (rc == api::kOk) {
        rc = CreateIndexNode(0, &child);
    }
    if (rc != api::kOk) {
        // Back to the old root.
        if (m_count != 0) {
            DropIndexEntry(0);
        }
        m_depth = oldDepth;
        m_count = count;
        std::memcpy(m_entries, saved, sizeof(SimpleExtentTreeNode) * count);
        return rc;
    }
    std::memcpy(child->m_entries, saved, sizeof(SimpleExtentTreeNode) * count);
    child->m_count = count;
    child->m_depth = oldDepth;
    child->m_dirty = true;
    m_child = child;
    m_dirty = true;
    return api::kOk;
}

// Gives this node a right sibling and returns in target the one of the two that takes vcn. The
// parent must have a free slot and this node must be its cached child. When the sibling is the
// target, this object has been destroyed on return, so the caller may go on only with target.
Result CExtentTreeNode::GrowInWidth(uint64_t vcn, CExtentTreeNode** target) {
    CExtentTreeNode* parent = m_parent;
    if (parent == nullptr || parent->m_count >= parent->m_capacity || parent->m_child != this ||
        m_count == 0) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(kTraceMask, kIndent, "Extent tree grows in width");
    }
    const uint16_t n = m_count;
    const bool append = vcn >= m_entries[n - 1].vcn;
    // A VCN at or past the last key moves nothing, so files written in order get full nodes;
    // others are halved. With keys 0, 10, 20, 30, vcn 40 starts an empty sibling with key 40,
    // while vcn 15 gives keep = 2 and key 20, and the sibling takes 20 and 30.
    const uint16_t keep = append ? n : uint16_t(n >> 1);
    const uint64_t key = append ? vcn : m_entries[keep].vcn;

    // The sibling goes right after this node in the parent.
    const uint16_t pos = uint16_t(m_index + 1);
    if (pos < parent->m_count) {
        std::memmove(&parent->m_entries[pos + 1], &parent->m_entries[pos],
                     sizeof(SimpleExtentTreeNode) * (parent->m_count - pos));
    }
    Result rc = parent->InsertIndexNode(pos, key);
    if (rc != api::kOk) {
        if (pos < parent->m_count) {
            // InsertIndexNode failed before counting the new entry, so m_count is still the old
            // one and moving the tail back restores the array.
            std::memmove(&parent->m_entries[pos], &parent->m_entries[pos + 1],
                         sizeof(SimpleExtentTreeNode) * (parent->m_count - pos));
        }
        return rc;
    }
    CExtentTreeNode* sibling = nullptr;
    rc = parent->CreateIndexNode(pos, &sibling);
    if (rc != api::kOk) {
        parent->DropIndexEntry(pos);
        return rc;
    }
    sibling->m_depth = m_depth;
    if (!append) {
        // The moved entries' path objects hang off this node.
        rc = Flush();
        if (rc != api::kOk) {
            // Nothing moved yet: the sibling and its entry go again.
            sibling->m_dirty = false;
            sibling->Destroy();
            parent->DropIndexEntry(pos);
            return rc;
        }
        DropChild();
        std::memcpy(sibling->m_entries, &m_entries[keep],
                    sizeof(SimpleExtentTreeNode) * (n - keep));
        sibling->m_count = uint16_t(n - keep);
        m_count = keep;
        m_dirty = true;
    }
    sibling->m_dirty = true;
    if (!append && vcn < key) {
        // v stays here; the sibling is complete and written to its block.
        rc = sibling->Flush();
        sibling->Destroy();
        if (rc != api::kOk) {
            return rc;
        }
        *target = this;
        return api::kOk;
    }
    // The sibling takes this node's place as the parent's cached child.
    parent->m_child = sibling;
    rc = Flush();
    Destroy();
    if (rc != api::kOk) {
        return rc;
    }
    *target = sibling;
    return api::kOk;
}

// Inserts a run from whichever node is at hand; if vcn lies outside that node's range, the
// insertion starts over from the root. The length is in the disk encoding, so a value above
// kExtentInitMax makes an uninitialised extent.
Result CExtentTreeNode::CreateLeaf(uint64_t physical, uint64_t vcn, uint32_t length,
                                   CExtentTreeNode** cursor) {
    return InsertExtent(physical, vcn, length, cursor, true);
}

// Goes down to the leaf that takes vcn, making room on the way where needed, and returns a cursor
// on the new extent. After a split the insertion starts again in the node that now covers vcn.
// redirect allows one restart from the root; the inner calls pass false, so a range mismatch there
// ends in an error rather than a loop.
Result CExtentTreeNode::InsertExtent(uint64_t physical, uint64_t vcn, uint32_t length,
                                     CExtentTreeNode** cursor, bool redirect) {
    if (m_leaf != 0 || length == 0 || length > kExtentInitMax + kExtentUninitMax ||
        vcn + (length > kExtentInitMax ? length - kExtentInitMax : length) > (uint64_t{1} << 32)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = LoadChildren(nullptr);
    if (rc != api::kOk) {
        return rc;
    }
    if (!m_root && m_parent != nullptr && m_parent->m_depth != 0 &&
        m_depth != m_parent->m_depth - 1) {
        m_depth = uint16_t(m_parent->m_depth - 1);
        m_dirty = true;
    }
    const uint64_t blocks = length > kExtentInitMax ? length - kExtentInitMax : length;
    if (m_parent != nullptr && !InRange(vcn, 1)) {
        if (!redirect) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        // Outside this node's part of the file: in from the root.
        CExtentTreeNode* top = this;
        while (top->m_parent != nullptr) {
            top = top->m_parent;
        }
        return top->InsertExtent(physical, vcn, length, cursor, false);
    }
    // Only a full leaf needs room made; an index node passes the run down
    // to the child that takes it, which asks its ancestors for room.
    if (m_depth == 0 && m_count >= m_capacity) {
        CExtentTreeNode* node = this;
        // Finds the lowest ancestor with a free slot and splits the node just below it. If a leaf
        // and its index node are full but the root is not, the index node is split first; the next
        // pass finds a free slot above the leaf and splits the leaf.
        while (node->m_parent != nullptr && node->m_parent->m_count >= node->m_parent->m_capacity) {
            node = node->m_parent;
        }
        if (node->m_parent == nullptr) {
            // Every level is full: a new level under the root. `this` may be
            // gone after this point.
            CExtentTreeNode* root = node;
            rc = root->GrowInDepth();
            if (rc != api::kOk) {
                return rc;
            }
            return root->m_child->InsertExtent(physical, vcn, length, cursor, false);
        }
        CExtentTreeNode* target = nullptr;
        rc = node->GrowInWidth(vcn, &target);
        if (rc != api::kOk) {
            return rc;
        }
        return target->InsertExtent(physical, vcn, length, cursor, false);
    }
    if (m_depth == 0) {
        rc = AllocEntries();
        if (rc != api::kOk) {
            return rc;
        }
        // A run over blocks already mapped would map them twice.
        const uint16_t prev = FindPrevIndex(vcn);
        const uint16_t next = prev == kNoPosition ? 0 : uint16_t(prev + 1);
        // With a run at 10 of length 5 and the next at 20, a new run at 12 is refused, one at 15
        // of length 5 fits exactly, and one of length 6 is refused. The last test keeps the run
        // from reaching into the next node's range.
        if ((prev != kNoPosition && m_entries[prev].vcn + m_entries[prev].length > vcn) ||
            (next < m_count && vcn + blocks > m_entries[next].vcn) ||
            (m_parent == nullptr ? vcn + blocks > (uint64_t{1} << 32) : !InRange(vcn, blocks))) {
            return LogError(api::kErrInvalid, __LINE__);
        }
        const uint16_t pos = PrepareInsertPlace(vcn);
        InsertLeaf(pos, physical, vcn, length);
        return ChildFor(pos, true, cursor);
    }
    CExtentTreeNode* child = nullptr;
    // An index node is empty here when it is the new sibling of an appending split. It gets a
    // first child block, and its key is set to vcn up the tree before the run goes down.
    if (m_count == 0) {
        rc = InsertIndexNode(0, vcn);
        if (rc != api::kOk) {
            return rc;
        }
        PropagateKey(vcn);
        DropChild();
        rc = CreateIndexNode(0, &child);
        if (rc != api::kOk) {
            return rc;
        }
        m_child = child;
        return child->InsertExtent(physical, vcn, length, cursor, false);
    }
    uint16_t pos = FindPrevIndex(vcn);
    if (pos == kNoPosition) {
        // Before the file's first extent: it goes to the first child.
        pos = 0;
    }
    // If the run becomes the leaf's new first entry, PropagateKey lowers the keys on this path
    // afterwards.
    rc = ChildFor(pos, false, &child);
    if (rc == api::kOk) {
        rc = child->LoadChildren(nullptr);
    }
    if (rc != api::kOk) {
        return rc;
    }
    return child->InsertExtent(physical, vcn, length, cursor, false);
}

// Changes the length of the extent under a cursor, both in the cursor and in the parent's entry,
// which is what gets written. No disk blocks are allocated or released, and only the format's
// limits are tested, so the caller has to account for the blocks and keep clear of the next
// extent.
Result CExtentTreeNode::SetLen(uint32_t length) {
    if (m_leaf == 0 || m_parent == nullptr || length == 0 ||
        length > (m_init ? kExtentInitMax : kExtentUninitMax) ||
        m_vcn + length > (uint64_t{1} << 32)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    m_len = uint16_t(length);
    m_parent->m_entries[m_index].length = uint16_t(length);
    m_parent->m_dirty = true;
    return api::kOk;
}

Result CExtentTreeNode::TruncateBranch(uint64_t vcn, uint16_t childIndex) {
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(kTraceMask, kIndent,
                   "TruncateBranch: Vcn = 0x%llx, m_Count = 0x%x, ChildIndex = 0x%x",
                   (unsigned long long)vcn, unsigned(m_count), unsigned(childIndex));
    }
    if (childIndex >= m_count) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    CExtentTreeNode* child = nullptr;
    Result rc = ChildFor(childIndex, false, &child);
    if (rc == api::kOk) {
        rc = child->LoadChildren(nullptr);
    }
    if (rc == api::kOk) {
        rc = child->Truncate(vcn);
    }
    if (rc != api::kOk) {
        return rc;
    }
    // Detached before it is destroyed, so that this node keeps no pointer to it. The flush comes
    // first to get the result, and the child's block reference is closed before the caller may
    // release that block.
    m_child = nullptr;
    rc = child->Flush();
    child->Destroy();
    return rc;
}

// Removes the mapping from vcn to the end of the file and releases the blocks. With runs at 0, 10
// and 20 of length 10 each and vcn = 15, m is 1: the run at 20 goes whole, and the run at 10 loses
// its last 5 blocks and keeps length 5.
Result CExtentTreeNode::Truncate(uint64_t vcn) {
    if (api::IBaseLog* log = GetLog()) {
        log->Trace(kTraceMask, kIndent, "Truncate: Vcn = 0x%llx, m_Count = 0x%x",
                   (unsigned long long)vcn, unsigned(m_count));
    }
    if (m_leaf != 0) {
        return api::kOk;
    }
    Result rc = LoadChildren(nullptr);
    if (rc != api::kOk || m_count == 0) {
        return rc;
    }
    // Raised to the first key so that FindPrevIndex always finds an entry. In a branch wholly past
    // the cut this makes f the branch's own first key, and everything in it goes.
    const uint64_t f = vcn > m_entries[0].vcn ? vcn : m_entries[0].vcn;
    const uint16_t m = FindPrevIndex(f);
    const bool drop = m_host->ExtentDropCached();
    // The path through this node changes under it.
    rc = Flush();
    if (rc != api::kOk) {
        return rc;
    }
    DropChild();
    // From the end, so that a failure leaves the entries still counted.
    while (m_count > uint16_t(m + 1)) {
        const uint16_t last = uint16_t(m_count - 1);
        const SimpleExtentTreeNode e = m_entries[last];
        if (m_depth != 0) {
            // The blocks below go before the block that lists them, and the entry is dropped only
            // when both have succeeded.
            rc = TruncateBranch(f, last);
            if (rc == api::kOk) {
                Super()->DeleteBlockFromCache(e.physical);
                rc = Super()->ReleaseDiskSpace(e.physical, 1, true);
            }
            if (rc == api::kOk) {
                m_host->ExtentBlocksChanged(-1);
            }
        } else {
            rc = Super()->ReleaseDiskSpace(e.physical, e.length, drop);
            if (rc == api::kOk) {
                m_host->ExtentBlocksChanged(-int64_t(e.length));
            }
        }
        if (rc != api::kOk) {
            m_dirty = true;
            return LogError(rc, __LINE__);
        }
        m_count = last;
        m_dirty = true;
    }
    SimpleExtentTreeNode& e = m_entries[m];
    if (m_depth != 0) {
        rc = TruncateBranch(f, m);
        // A cut at the child's first key has left it empty, and only the root may be empty, so its
        // block goes too. With a later cut the child keeps at least its first entry.
        if (rc == api::kOk && f == e.vcn) {
            Super()->DeleteBlockFromCache(e.physical);
            rc = Super()->ReleaseDiskSpace(e.physical, 1, true);
            if (rc == api::kOk) {
                m_host->ExtentBlocksChanged(-1);
                m_count = m;
            }
        }
    } else if (f == e.vcn) {
        rc = Super()->ReleaseDiskSpace(e.physical, e.length, drop);
        if (rc == api::kOk) {
            m_host->ExtentBlocksChanged(-int64_t(e.length));
            m_count = m;
        }
    } else if (f < e.vcn + e.length) {
        const uint64_t d = f - e.vcn;
        rc = Super()->ReleaseDiskSpace(e.physical + d, e.length - d, drop);
        if (rc == api::kOk) {
            m_host->ExtentBlocksChanged(-int64_t(e.length - d));
            e.length = uint16_t(d);
        }
    }
    if (m_root && m_count == 0) {
        // An empty tree is a bare root, as the checker expects it.
        m_depth = 0;
    }
    m_dirty = true;
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Needs the finished node, as the sum covers the header and all slots; WriteNode therefore calls
// it last.
void CExtentTreeNode::SetChecksum(uint8_t* node) const {
    const size_t tail = kExtentHeaderBytes + size_t(kExtentEntryBytes) * m_capacity;
    Put32(node + tail, ExtentTailChecksum(m_host->ExtentChecksumSeed(), node, m_capacity));
}

Result CExtentTreeNode::WriteNode() {
    uint8_t* raw = nullptr;
    size_t bytes = kExtentRootBytes;
    if (m_root) {
        raw = m_host->ExtentRoot();
    } else {
        // The reference is still open if the node was loaded or created through its block;
        // otherwise it is opened now.
        if (!m_blockRef) {
            const Result rc = m_blockRef.Init(Super(), m_block);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
        raw = m_blockRef.Data();
        bytes = m_blockRef->Size();
    }
    Put16(raw, kExtentMagic);
    Put16(raw + 2, m_count);
    Put16(raw + 4, m_capacity);
    Put16(raw + 6, m_depth);
    Put32(raw + 8, m_generation);
    for (uint16_t i = 0; i < m_count; ++i) {
        m_entries[i].Encode(raw + kExtentHeaderBytes + kExtentEntryBytes * i);
    }
    const size_t used = kExtentHeaderBytes + size_t(kExtentEntryBytes) * m_count;
    const size_t end = kExtentHeaderBytes + size_t(kExtentEntryBytes) * m_capacity;
    if (end > used && end <= bytes) {
        // Clears the unused slots, so that entries dropped by a split or a truncation do not stay
        // in the block and the checksum covers known bytes.
        std::memset(raw + used, 0, end - used);
    }
    if (m_root) {
        // The root has no checksum tail of its own; the host is told of the change instead.
        m_host->ExtentRootChanged();
    } else {
        if (m_host->ExtentChecksums() && end + kExtentTailBytes <= bytes) {
            SetChecksum(raw);
        }
        m_blockRef.SetDirty(true);
    }
    m_dirty = false;
    return api::kOk;
}

// Writes the cached path from the bottom up and stops at the first error, so a parent is not
// written when a node below it failed. A cursor has nothing to write, as its changes are made in
// the parent's entry.
Result CExtentTreeNode::Flush() {
    if (m_child != nullptr) {
        const Result rc = m_child->Flush();
        if (rc != api::kOk) {
            return rc;
        }
    }
    if (!m_dirty || m_leaf != 0) {
        m_dirty = false;
        return api::kOk;
    }
    return WriteNode();
}

}  // namespace VOZD::ExtFS2
