// The HFS+ B-tree. Nodes stay in disk order in the cache; the one key and
// record handed to a caller are converted, always through a bounded copy,
// so that no length read from a node reaches past it.
#include "vozd/src/hfs/treehfs.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/hfs/hfsnames.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "treehfs";
// Size of the stack buffers that keys pass through during conversion. The longest key Create sets
// up is the catalog's: 516 bytes plus the 2-byte length field make 518, which fits in 528.
constexpr uint32_t kTempKey = 528;
constexpr uint32_t kTempRec = 528;
// Room for a whole index record: the key with its length field and the 4-byte child number. For
// the longest catalog key that is 518 + 4 = 522; FirstKeyOf refuses a key that would not leave
// room for the child.
constexpr uint32_t kMaxIndexRec = 528;
// Searches keep what they read cached; past this many nodes the clean,
// unreferenced ones are dropped, so that lookups over a large catalog do
// not hold all of it.
constexpr size_t kCacheSoftLimit = 2048;

inline uint16_t Be16(const uint8_t* p) {
    return base::LoadBe16(p);
}
inline uint32_t Be32(const uint8_t* p) {
    return base::LoadBe32(p);
}

// A bounded big-endian load: missing bytes read as zero.
uint32_t SafeBe32(const uint8_t* p, uint32_t off, uint32_t avail) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        // The offset is tested before the byte is read, so a truncated key compares as if padded
        // with zeros. With avail 6 and off 4, bytes 12 34 load as 0x12340000.
        v = v << 8 | (off + i < avail ? p[off + i] : 0);
    }
    return v;
}
uint16_t SafeBe16(const uint8_t* p, uint32_t off, uint32_t avail) {
    return uint16_t((off < avail ? p[off] : 0) << 8 | (off + 1 < avail ? p[off + 1] : 0));
}

template <class T>
int Cmp(T a, T b) {
    // Compares instead of subtracting: identifiers use the full 32 bits, and the difference of
    // 0xFFFFFFFF and 1 taken as an int would have the wrong sign.
    return a < b ? -1 : a > b ? 1 : 0;
}

// Height and kind of a node from its descriptor.
inline int8_t Kind(const HfsNode* n) {
    // The byte is read as signed because the leaf kind is negative in HFS+ (0xFF on disk is -1).
    // An unsigned read would never match kBTLeafNode.
    return int8_t(n->buffer[8]);
}
inline uint8_t Height(const HfsNode* n) {
    return n->buffer[9];
}
// Number of the right sibling, or of the next map node in the map chain. Zero means there is none,
// which works because node 0 is the header and is nobody's sibling.
inline uint32_t FLink(const HfsNode* n) {
    return Be32(n->buffer);
}
inline uint32_t BLink(const HfsNode* n) {
    return Be32(n->buffer + 4);
}

}  // namespace

// --- comparators -----------------------------------------------------------

int CompareExtentKeysPlus(const void* key, uint32_t id, const uint8_t* nk, uint32_t avail) {
    // The order is file, fork, then start block, so the extents of one fork lie next to each other
    // in ascending order. The searched key is a host-order structure on the left; nk is the raw
    // disk key of avail bytes. The file number comes from id, not from the key structure.
    const auto* k = static_cast<const HfsExtentKey*>(key);
    int r = Cmp(id, SafeBe32(nk, 4, avail));
    if (r == 0) {
        r = Cmp<uint32_t>(k->forkType, avail > 2 ? nk[2] : 0);
    }
    if (r == 0) {
        r = Cmp(k->startBlock, SafeBe32(nk, 8, avail));
    }
    return r;
}

namespace {

// The name of a node catalog key, its length bounded by the bytes present.
uint32_t NodeCatName(const uint8_t* nk, uint32_t avail, const uint8_t** name) {
    *name = nk + 8;
    // The name length sits at offset 6 and its characters start at 8. The result is the smallest
    // of the stored length, what the present bytes hold, and 255: a stored length of 300 in a
    // 20-byte key gives (20 - 8) / 2 = 6 characters.
    const uint32_t n = SafeBe16(nk, 6, avail);
    const uint32_t room = avail > 8 ? (avail - 8) / 2 : 0;
    return std::min({n, room, 255u});
}

// The parent folder decides first, so the entries of one folder are contiguous; the name decides
// within it. Both public catalog comparators come here and differ just in how names are compared.
int CatCompare(const void* key, uint32_t id, const uint8_t* nk, uint32_t avail, bool binary) {
    const auto* k = static_cast<const HfsCatalogKey*>(key);
    int r = Cmp(id, SafeBe32(nk, 2, avail));
    if (r != 0) {
        return r;
    }
    const uint8_t* name = nullptr;
    const uint32_t n = NodeCatName(nk, avail, &name);
    const uint32_t m = std::min<uint32_t>(k->nodeName.length, 255);
    if (binary) {
        return CompareHfsNamesBin(k->nodeName.unicode, m, name, n);
    }
    // An empty name sorts before a non-empty one, and two empty names are equal. This puts a
    // folder's thread record, whose name is empty, ahead of the folder's entries, which
    // CountFolderRecords depends on.
    if (m == 0 || n == 0) {
        return Cmp(m, n);
    }
    return CompareHfsNamesIns(k->nodeName.unicode, m, name, n);
}

}  // namespace

int CompareCatKeysCaseIns(const void* key, uint32_t id, const uint8_t* nk, uint32_t avail) {
    return CatCompare(key, id, nk, avail, false);
}

// Init chooses this order for a catalog on an HFSX volume whose header asks for binary comparison.
// Searching a tree with the other order would send the binary search the wrong way and miss
// existing records.
int CompareCatKeysCaseBin(const void* key, uint32_t id, const uint8_t* nk, uint32_t avail) {
    return CatCompare(key, id, nk, avail, true);
}

// Attributes sort by file, then name, then start block. On disk the file number is at 4, the start
// block at 8, the name length at 12 and the name at 14, so the fields are not compared in the
// order they are stored.
int CompareAttrKeys(const void* key, uint32_t id, const uint8_t* nk, uint32_t avail) {
    const auto* k = static_cast<const HfsAttrKey*>(key);
    int r = Cmp(id, SafeBe32(nk, 4, avail));
    if (r != 0) {
        return r;
    }
    const uint32_t n =
        std::min({uint32_t(SafeBe16(nk, 12, avail)), avail > 14 ? (avail - 14) / 2 : 0u, 127u});
    const uint32_t m = std::min<uint32_t>(k->nameLength, 127);
    for (uint32_t i = 0; i < std::min(m, n); ++i) {
        // Characters compare as plain 16-bit numbers, without case folding. The loop stops at the
        // shorter name; if the common part is equal, the shorter name sorts first.
        r = Cmp<uint16_t>(k->name[i], Be16(nk + 14 + 2 * i));
        if (r != 0) {
            return r;
        }
    }
    r = Cmp(m, n);
    if (r == 0) {
        r = Cmp(k->startBlock, SafeBe32(nk, 8, avail));
    }
    return r;
}

// --- object and cache --------------------------------------------------------

CBTreeHfs::CBTreeHfs(IHfsTreeHost* host, api::IBaseMemoryManager* mm, uint32_t treeId)
    : UMemBased(mm), m_pHost(host), m_id(treeId), m_runs(mm, api::CRunMapperT<uint32_t>::kNoLimit) {
    // The own path starts as valid but holds no node. Code that needs a position therefore has to
    // test entry[1].node as well as the flag, as DeleteRecord and UpdateKeyAndRecord do.
    m_path.valid = true;
    m_conv.Init(treeId);
}

CBTreeHfs::~CBTreeHfs() {
    Dtor();
}

const char* CBTreeHfs::ShortName() const {
    switch (m_id) {
        case kHfsExtentsFileID:
            return "ExtTree";
        case kHfsCatalogFileID:
            return "CatTree";
        case kHfsAttributesFileID:
            return "AttTree";
        default:
            return "Unknown";
    }
}

const char* CBTreeHfs::LongName() const {
    switch (m_id) {
        case kHfsExtentsFileID:
            return "extents tree";
        case kHfsCatalogFileID:
            return "catalog tree";
        case kHfsAttributesFileID:
            return "extended attribute tree";
        default:
            return "Unknown";
    }
}

// Logs the code with the caller's source line and hands the same code back, so that a failure can
// be reported and returned in one statement. The host may have no log; the code is returned all
// the same.
Result CBTreeHfs::Fail(Result code, int line) const {
    api::IBaseLog* log = m_pHost->TreeLog();
    if (log != nullptr) {
        log->Error(code, kSource, uint64_t(line));
    }
    return code;
}

// Releases the memory alone. The map entry and the reference count are not looked at, so the
// caller has to take the node out of m_cache itself, or clear the map afterwards as Dtor does.
void CBTreeHfs::FreeNodeMemory(HfsNode* node) {
    m_pMM->Free(node->buffer);
    m_pMM->Free(node);
}

// Frees the cached nodes whatever their reference counts and without writing dirty ones. Changes
// that must survive have to be flushed before, and a path owned by a caller must not hold nodes
// across this call. The own path is cleared first because that touches the nodes' counts.
void CBTreeHfs::Dtor() {
    ClearPath(&m_path);
    for (auto& [number, node] : m_cache) {
        FreeNodeMemory(node);
    }
    if (!m_cache.empty()) {
        api::IBaseLog* log = m_pHost->TreeLog();
        if (log != nullptr) {
            log->Trace(16, 6, "~%s: Max %u, Hit %u, Read %u, Write %u", ShortName(), m_maxCached,
                       m_hits, m_reads, m_writes);
        }
    }
    m_cache.clear();
}

// Gives back the path's references but keeps the nodes cached even at zero, unlike PutINode. A
// search that follows soon can then reuse them; DropClean and Clear are what remove them.
void CBTreeHfs::ClearPath(HfsFindData* path) {
    for (auto& e : path->entry) {
        if (e.node != nullptr) {
            --e.node->refs;
        }
        e.node = nullptr;
        e.index = 0;
    }
}

Result CBTreeHfs::ReadINode(HfsNode* node) {
    ++m_reads;
    // A total of zero means the header is not known yet. Init and RestoreModifiedNodes set it to
    // zero on purpose, so that node 0 can be read before there is a limit to check against.
    if (m_hdr.totalNodes != 0 && node->number >= m_hdr.totalNodes) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    // The number is widened before the shift, as a large tree passes 4 GiB. Node 5 of a tree with
    // 4096-byte nodes (shift 12) starts at byte 20480.
    return m_pHost->TreeReadWrite(this, uint64_t(node->number) << m_shift, node->buffer,
                                  m_hdr.nodeSize, false);
}

// The dirty flag falls only when the write succeeded. After a failure the node stays dirty,
// therefore stays cached, and the next Clear tries it again.
Result CBTreeHfs::WriteINode(HfsNode* node) {
    ++m_writes;
    Result r = m_pHost->TreeReadWrite(this, uint64_t(node->number) << m_shift, node->buffer,
                                      m_hdr.nodeSize, true);
    if (r == api::kOk) {
        node->dirty = false;
    }
    return r;
}

// Returns the node with one reference added, which the caller gives back through PutINode or by
// leaving it in a path for ClearPath. With fresh the disk is not read: the node comes back zeroed
// and dirty, as a newly allocated one must.
Result CBTreeHfs::GetINode(uint32_t number, HfsNode** out, bool fresh) {
    *out = nullptr;
    HfsNode* node = nullptr;
    auto it = m_cache.find(number);
    if (it != m_cache.end()) {
        ++m_hits;
        node = it->second;
    } else {
        // The zeroed structure starts with no references and not dirty, so the code below has to
        // set the number and the buffer alone.
        node = static_cast<HfsNode*>(m_pMM->Malloc(sizeof(HfsNode), api::kMallocZero));
        uint8_t* buffer =
            node != nullptr ? static_cast<uint8_t*>(m_pMM->Malloc(m_hdr.nodeSize, 0)) : nullptr;
        if (buffer == nullptr) {
            m_pMM->Free(node);
            return api::kErrNoMemory;
        }
        node->number = number;
        node->buffer = buffer;
        if (!fresh) {
            Result r = ReadINode(node);
            if (r != api::kOk) {
                // The node enters the cache only after a successful read, so a failed read leaves
                // no half-filled node for a later lookup to find.
                FreeNodeMemory(node);
                return r;
            }
        }
        m_cache.emplace(number, node);
        m_maxCached = std::max<uint32_t>(m_maxCached, uint32_t(m_cache.size()));
    }
    // This also covers a node that was already cached: a number that was freed and is allocated
    // again must not show its old contents.
    if (fresh) {
        std::memset(node->buffer, 0, m_hdr.nodeSize);
        // The last slot of a node gives the start of its free space, 14 for an empty node, right
        // after the descriptor. Without it CheckNode would refuse the fresh node and FreeSpace
        // would be wrong.
        base::StoreBe16(node->buffer + m_hdr.nodeSize - 2, 14);
        node->dirty = true;
    }
    // A count that stands at zero or below restarts at 1, so the new holder's reference counts in
    // full.
    node->refs = node->refs <= 0 ? 1 : node->refs + 1;
    *out = node;
    return api::kOk;
}

void CBTreeHfs::PutINode(HfsNode* node) {
    if (node == nullptr) {
        return;
    }
    // A clean node without holders is freed at once, and the pointer must not be used after this
    // call. A dirty one stays cached, since its buffer is the sole copy of the change until it is
    // written.
    if (--node->refs <= 0 && !node->dirty) {
        m_cache.erase(node->number);
        FreeNodeMemory(node);
    }
}

// Writes the dirty nodes, including those a path still refers to, and frees the ones nobody refers
// to. One failed write does not stop the others; the first error is what the caller gets, and the
// failed node remains cached and dirty.
Result CBTreeHfs::Clear() {
    Result first = api::kOk;
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        HfsNode* node = it->second;
        if (node->dirty) {
            Result r = WriteINode(node);
            if (r != api::kOk && first == api::kOk) {
                first = r;
            }
        }
        if (node->refs <= 0 && !node->dirty) {
            it = m_cache.erase(it);
            FreeNodeMemory(node);
        } else {
            ++it;
        }
    }
    return first;
}

// Shrinks the cache without disk writes. Referenced nodes stay because a path points at them,
// dirty nodes because their changes are not on disk yet.
void CBTreeHfs::DropClean() {
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        HfsNode* node = it->second;
        if (node->refs <= 0 && !node->dirty) {
            it = m_cache.erase(it);
            FreeNodeMemory(node);
        } else {
            ++it;
        }
    }
}

// Copies m_hdr into the buffer of node 0, not to disk; Clear writes it later. The header record
// starts at 14, behind the node descriptor. Bytes 30 and 31 of the record are left as they were.
Result CBTreeHfs::WriteHeader(HfsNode* node0) {
    uint8_t* h = node0->buffer + 14;
    base::StoreBe16(h + 0, m_hdr.treeDepth);
    base::StoreBe32(h + 2, m_hdr.rootNode);
    base::StoreBe32(h + 6, m_hdr.leafRecords);
    base::StoreBe32(h + 10, m_hdr.firstLeafNode);
    base::StoreBe32(h + 14, m_hdr.lastLeafNode);
    base::StoreBe16(h + 18, uint16_t(m_hdr.nodeSize));
    base::StoreBe16(h + 20, m_hdr.maxKeyLength);
    base::StoreBe32(h + 22, m_hdr.totalNodes);
    base::StoreBe32(h + 26, m_hdr.freeNodes);
    base::StoreBe32(h + 32, m_hdr.clumpSize);
    h[36] = m_hdr.btreeType;
    h[37] = m_hdr.keyCompareType;
    base::StoreBe32(h + 38, m_hdr.attributes);
    node0->dirty = true;
    // The flag means that m_hdr is newer than node 0. Both agree now, and the node's own dirty
    // flag carries the change from here on.
    m_headerDirty = false;
    return api::kOk;
}

// Reads the same offsets WriteHeader fills. It replaces the fields of m_hdr, node size and
// attributes among them, so callers that must keep the values settled at the open save them first
// and put them back.
void CBTreeHfs::ReadHeader(const HfsNode* node0) {
    const uint8_t* h = node0->buffer + 14;
    m_hdr.treeDepth = Be16(h);
    m_hdr.rootNode = Be32(h + 2);
    m_hdr.leafRecords = Be32(h + 6);
    m_hdr.firstLeafNode = Be32(h + 10);
    m_hdr.lastLeafNode = Be32(h + 14);
    m_hdr.nodeSize = Be16(h + 18);
    m_hdr.maxKeyLength = Be16(h + 20);
    m_hdr.totalNodes = Be32(h + 22);
    m_hdr.freeNodes = Be32(h + 26);
    m_hdr.clumpSize = Be32(h + 32);
    m_hdr.btreeType = h[36];
    m_hdr.keyCompareType = h[37];
    m_hdr.attributes = Be32(h + 38);
}

// Throws away unsaved changes by emptying the whole cache and reading the header from disk again.
// It frees referenced nodes too; DiscardChanges is the variant for when paths elsewhere still hold
// nodes.
Result CBTreeHfs::RestoreModifiedNodes() {
    Dtor();
    const uint32_t nodeSize = m_hdr.nodeSize;
    const uint32_t attributes = m_hdr.attributes;
    // The total may include growth that is being dropped. Zero switches off the range check in
    // ReadINode until the stored header is back.
    m_hdr.totalNodes = 0;
    HfsNode* node0 = nullptr;
    Result r = GetINode(0, &node0, false);
    if (r != api::kOk) {
        return r;
    }
    ReadHeader(node0);
    // The header's node size was checked at the open; the copy keeps the
    // key bits the open settled.
    m_hdr.nodeSize = nodeSize;
    m_hdr.attributes |= attributes & (kBTBigKeys | kBTVariableIndexKeys);
    PutINode(node0);
    m_headerDirty = false;
    return api::kOk;
}

// Returns the tree to its state on disk while keeping the memory of nodes that other paths refer
// to. Unreferenced nodes are freed, dirty or not; the rest are read again into their existing
// buffers, so pointers to them stay usable.
Result CBTreeHfs::DiscardChanges() {
    ClearPath(&m_path);
    m_path.valid = false;
    ++m_path.counter;
    ++m_changes;
    m_runs.Truncate(0);
    const uint32_t nodeSize = m_hdr.nodeSize;
    const uint32_t attributes = m_hdr.attributes;
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        HfsNode* node = it->second;
        if (node->refs <= 0) {
            it = m_cache.erase(it);
            FreeNodeMemory(node);
        } else {
            ++it;
        }
    }
    // The header record lies in the first 512 bytes of node 0.
    uint8_t first[512];
    // Read past the cache, because a cached node 0 may itself hold changes that are to be dropped.
    Result r = m_pHost->TreeReadWrite(this, 0, first, sizeof(first), false);
    if (r != api::kOk) {
        return r;
    }
    // A node on the stack, wrapped around the raw bytes so that ReadHeader can parse them. It
    // never enters the cache and owns no memory.
    HfsNode head{0, 0, first, false};
    ReadHeader(&head);
    m_hdr.nodeSize = nodeSize;
    m_hdr.attributes |= attributes & (kBTBigKeys | kBTVariableIndexKeys);
    m_headerDirty = false;
    Result result = api::kOk;
    for (auto& [number, node] : m_cache) {
        // The limit is the node count just read from disk. Nodes added by growth that was dropped
        // lie past it; they have no contents to go back to and are zeroed instead of read.
        if (number < m_hdr.totalNodes) {
            r = ReadINode(node);
            // The loop goes on after a failed read so that the remaining nodes are still restored;
            // the first error is reported.
            if (r != api::kOk && result == api::kOk) {
                result = r;
            }
        } else {
            std::memset(node->buffer, 0, nodeSize);
        }
        node->dirty = false;
    }
    return result;
}

// The order matters: the path gives up its nodes so that Clear may free them, then a changed
// header goes into node 0, and only then are the dirty nodes written. Written the other way round,
// the new header would miss the disk.
Result CBTreeHfs::Flush() {
    ClearPath(&m_path);
    m_path.valid = false;
    if (m_headerDirty) {
        HfsNode* node0 = nullptr;
        Result r = GetINode(0, &node0, false);
        if (r != api::kOk) {
            return r;
        }
        WriteHeader(node0);
        // Only the count falls here. Node 0 is dirty now, and the Clear below writes it and then
        // frees it if nobody else holds it.
        --node0->refs;
    }
    return Clear();
}

// --- opening -----------------------------------------------------------------

Result CBTreeHfs::Init() {
    api::IBaseLog* log = m_pHost->TreeLog();
    // The header record lies in the first 512 bytes whatever the node size.
    m_shift = 9;
    // Until the real node size is known the tree is treated as having 512-byte nodes, with m_shift
    // 9 to match. These values last just for the one read of node 0.
    m_hdr.nodeSize = 512;
    m_hdr.totalNodes = 0;
    HfsNode* node0 = nullptr;
    Result r = GetINode(0, &node0, false);
    if (r != api::kOk) {
        // Lack of memory keeps its own code; other read errors are reported as an inconsistent
        // tree.
        return Fail(r == api::kErrNoMemory ? r : api::kErrInconsistent, __LINE__);
    }
    ReadHeader(node0);
    const int8_t kind = int8_t(node0->buffer[8]);
    --node0->refs;
    // This copy of node 0 has a 512-byte buffer. It must leave the cache before the real node size
    // takes effect, or later code would read node 0 past its end.
    m_cache.erase(0);
    FreeNodeMemory(node0);

    auto trace = [&](const char* format, auto... args) {
        if (log != nullptr) {
            log->Trace(2, 0, format, args...);
        }
    };
    const uint32_t ns = m_hdr.nodeSize;
    // A power of two has no bit in common with itself minus one: 4096 & 4095 is 0, while 6144 &
    // 6143 is 4096 and is refused. The upper bound also keeps record offsets within the 16 bits of
    // a slot.
    if (ns < 512 || ns > 32768 || (ns & (ns - 1)) != 0) {
        trace("Unsupported node size %u", ns);
        return Fail(api::kErrInconsistent, __LINE__);
    }
    m_shift = 0;
    // Finds the shift that matches the size, 12 for 4096. Node numbers become byte positions by
    // this shift everywhere else.
    while ((1u << m_shift) < ns) {
        ++m_shift;
    }
    if (kind != kBTHeaderNode) {
        trace("Incorrect node type (%d): expected header", int(kind));
        return Fail(api::kErrInconsistent, __LINE__);
    }
    // Big keys carry a 16-bit length, and that is the form GetKey reads. A tree with 8-bit lengths
    // would be parsed wrongly.
    if ((m_hdr.attributes & kBTBigKeys) == 0) {
        trace("HFS+ tree must use big keys");
        return Fail(api::kErrInconsistent, __LINE__);
    }
    // Node 0 is in use in any tree, so the free count must be below the total. An empty tree
    // passes with root and leaf numbers of zero; a total of zero fails, since zero is not below
    // zero.
    if (m_hdr.freeNodes >= m_hdr.totalNodes || m_hdr.rootNode >= m_hdr.totalNodes ||
        m_hdr.firstLeafNode >= m_hdr.totalNodes || m_hdr.lastLeafNode >= m_hdr.totalNodes) {
        trace("HFS+ tree header: (f=%x, r=%x, fL=%x, lL=%x) >= total %x", m_hdr.freeNodes,
              m_hdr.rootNode, m_hdr.firstLeafNode, m_hdr.lastLeafNode, m_hdr.totalNodes);
        return Fail(api::kErrInconsistent, __LINE__);
    }
    // The path holds heights 1 to 15.
    if (m_hdr.treeDepth > kBTMaxDepth) {
        trace("HFS+ tree depth %x is too big (max=%x)", m_hdr.treeDepth, kBTMaxDepth);
        return Fail(api::kErrInconsistent, __LINE__);
    }
    if (m_hdr.btreeType != 0 && m_hdr.btreeType != 0x80 && m_hdr.btreeType != 0xFF) {
        trace("Unknown HFS+ tree type %x", m_hdr.btreeType);
        return Fail(api::kErrInconsistent, __LINE__);
    }
    switch (m_id) {
        case kHfsExtentsFileID:
            m_compare = CompareExtentKeysPlus;
            break;
        case kHfsAttributesFileID:
            m_compare = CompareAttrKeys;
            break;
        case kHfsCatalogFileID:
            // The order has to be the one the tree was built with. Binary order needs both the
            // HFSX version and the header's compare type; otherwise names compare without regard
            // to case. If Init fails before this switch, m_compare keeps its value, which is why
            // FindEntry tests it for null.
            m_compare = m_pHost->TreeVolumeVersion() == kHfsXVersion &&
                                m_hdr.keyCompareType == kHfsBinaryCompare
                            ? CompareCatKeysCaseBin
                            : CompareCatKeysCaseIns;
            break;
        default:
            return Fail(api::kErrInvalid, __LINE__);
    }
    // Index keys of the catalog and attribute trees are treated as variable in length whatever the
    // header says. An extents tree keeps its own flag, and GetKeyLength uses the fixed maximum
    // length where the flag is clear.
    if (m_id != kHfsExtentsFileID) {
        m_hdr.attributes |= kBTBigKeys | kBTVariableIndexKeys;
    }
    const HfsFork* fork = m_pHost->TreeFork(m_id);
    // Counts the nodes the allocated blocks can hold: 100 blocks of 4096 bytes with 8192-byte
    // nodes give (100 << 12) >> 13 = 50. The total must fit both this and the logical size, or
    // node numbers accepted later could point past the file.
    const uint64_t nodes =
        fork == nullptr ? 0 : (uint64_t(fork->totalBlocks) << m_pHost->TreeBlockShift()) >> m_shift;
    const uint64_t logical = fork == nullptr ? 0 : fork->logicalSize >> m_shift;
    if (nodes < m_hdr.totalNodes || logical < m_hdr.totalNodes) {
        trace("HFS+ tree total nodes %x is out of logical size %x nodes", m_hdr.totalNodes,
              uint32_t(std::min(nodes, logical)));
        return Fail(api::kErrInconsistent, __LINE__);
    }
    if (log != nullptr) {
        log->Trace(8, 4, "%s nodes: total %x, free %x, size %x", ShortName(), m_hdr.totalNodes,
                   m_hdr.freeNodes, m_hdr.nodeSize);
    }
    return api::kOk;
}

// --- records -----------------------------------------------------------------

uint16_t CBTreeHfs::NumRecords(const HfsNode* node) const {
    return Be16(node->buffer + 10);
}

// Slots run backwards from the end of the node. With 4096-byte nodes slot 0 is at 4094 and slot 3
// at 4088. There is one slot more than records: slot NumRecords holds the start of the free space,
// so a record ends where the next slot points.
uint16_t CBTreeHfs::Offset(const HfsNode* node, uint32_t index) const {
    return Be16(node->buffer + m_hdr.nodeSize - 2 * (index + 1));
}

// The free space is the gap between the last record and the slot table of 2n + 2 bytes. If the two
// overlap the result is 0 instead of a wrapped huge number. A new empty 4096-byte node has 4096 -
// 2 - 14 = 4080 bytes.
uint32_t CBTreeHfs::FreeSpace(const HfsNode* node) const {
    const uint32_t n = NumRecords(node);
    const uint32_t table = 2 * n + 2;
    const uint32_t used = Offset(node, n);
    return m_hdr.nodeSize >= table + used ? m_hdr.nodeSize - table - used : 0;
}

// Passing this check means the slots ascend, start no lower than 14 and end before the slot table,
// so the size between two neighbouring slots is positive. The insert, delete and rotation code
// subtracts offsets on that promise. It reports by return value and logs nothing.
Result CBTreeHfs::CheckNode(const HfsNode* node) const {
    const uint32_t n = NumRecords(node);
    const int8_t kind = Kind(node);
    if (kind < kBTLeafNode || kind > kBTMapNode || 14 + 2 * (n + 1) > m_hdr.nodeSize) {
        return api::kErrInconsistent;
    }
    const uint32_t limit = m_hdr.nodeSize - 2 * (n + 1);
    uint32_t previous = 14;
    for (uint32_t i = 0; i <= n; ++i) {
        const uint32_t off = Offset(node, i);
        // Slot 0 may equal 14, its lowest value; from slot 1 on an equal offset would mean an
        // empty record and is refused.
        if (off < previous || off > limit || (i > 0 && off == previous)) {
            return api::kErrInconsistent;
        }
        previous = off;
    }
    return api::kOk;
}

// Splits one record into key and data. It checks the two slots it uses itself, so it also copes
// with a node that did not go through CheckNode. The pointers lead into the node's buffer and hold
// as long as the node is cached and unchanged.
Result CBTreeHfs::GetKey(const HfsNode* node, uint32_t index, NodeKey* v) const {
    const uint32_t n = NumRecords(node);
    // Record i needs slots i and i + 1, which take the last 2i + 4 bytes. They must not reach into
    // the 14-byte descriptor, however large the stored record count is.
    if (index >= n || 2 * index + 4 > m_hdr.nodeSize - 14) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const uint32_t start = Offset(node, index);
    const uint32_t end = Offset(node, index + 1);
    const uint32_t limit = m_hdr.nodeSize - 2 * (index + 2);
    if (start < 14 || end > limit || start >= end) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    v->offset = start;
    v->size = end - start;
    v->record = node->buffer + start;
    // Map nodes and the third header record consist of bits alone: no key, no data part, just
    // record and size. The first two header records have no key either but count as data.
    const bool whole = Kind(node) == kBTMapNode || (Kind(node) == kBTHeaderNode && index == 2);
    if (whole || Kind(node) == kBTHeaderNode) {
        v->keySize = 0;
        v->dataSize = whole ? 0 : v->size;
        v->data = whole ? nullptr : v->record;
        return api::kOk;
    }
    if (v->size < 2) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    // The key area is the 2-byte length field plus the key, rounded up to an even size: length 10
    // takes 12 bytes, length 7 takes (7 + 3) & ~1 = 10.
    const uint32_t keyArea = (uint32_t(Be16(v->record)) + 3) & ~1u;
    // Equality is refused too, so a record that passes has at least one byte of data.
    if (keyArea >= v->size) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    v->keySize = keyArea;
    v->dataSize = v->size - keyArea;
    v->data = v->record + keyArea;
    return api::kOk;
}

// An index record's data must be exactly the 4-byte child number. The number's range is not
// checked here; ReadLevel and CheckDescend do that before they use it.
Result CBTreeHfs::GetChildNodeNum(const HfsNode* node, uint32_t index, uint32_t* child) const {
    NodeKey v;
    if (Kind(node) != kBTIndexNode) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    Result r = GetKey(node, index, &v);
    if (r != api::kOk) {
        return r;
    }
    if (v.dataSize != 4) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    *child = Be32(v.data);
    return api::kOk;
}

// --- search ------------------------------------------------------------------

Result CBTreeHfs::ReadLevel(uint32_t height, uint32_t number, HfsFindData* path) {
    // Replaces the path's node at one height by the given node and checks that it belongs there.
    // After an error that follows the read, the path still holds the node, and ClearPath gives it
    // back.
    if (height == 0 || height > kBTMaxDepth) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    auto& e = path->entry[height];
    // The old node may be freed here. A caller that needs it afterwards, as IncPos does to compare
    // keys, has to take a reference of its own first.
    PutINode(e.node);
    e.node = nullptr;
    e.index = 0;
    // Node 0 is the header and cannot be part of the tree, so a zero link is damage.
    if (number == 0 || number >= m_hdr.totalNodes) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    Result r = GetINode(number, &e.node, false);
    if (r != api::kOk) {
        return r;
    }
    api::IBaseLog* log = m_pHost->TreeLog();
    // The height must be the expected one. As a descent asks for one less at each step, index
    // links that form a circle end in this error.
    if (Height(e.node) != height) {
        if (log != nullptr) {
            log->Trace(2, 0, "Incorrect node height: %u != %u", Height(e.node), height);
        }
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const int8_t want = height == 1 ? kBTLeafNode : kBTIndexNode;
    if (Kind(e.node) != want) {
        if (log != nullptr) {
            log->Trace(2, 0,
                       height == 1 ? "Incorrect node type (%d): expected leaf"
                                   : "Incorrect node type (%d): expected index",
                       int(Kind(e.node)));
        }
        return Fail(api::kErrInconsistent, __LINE__);
    }
    // A tree node without records is refused: the searches take record 0 of an index node for
    // granted.
    if (CheckNode(e.node) != api::kOk || NumRecords(e.node) == 0) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    return api::kOk;
}

namespace {

// The first component of a disk-order key, the comparators' identifier.
uint32_t KeyId(uint32_t tree, const uint8_t* diskKey, uint32_t avail) {
    // The catalog key has its parent number right behind the 2-byte length. The other two key
    // types have two more bytes before the file number.
    return tree == kHfsCatalogFileID ? SafeBe32(diskKey, 2, avail) : SafeBe32(diskKey, 4, avail);
}

}  // namespace

// Walks from the root to a leaf with a binary search in each node, and records the node and index
// of each height in the path. A missing key is no error: the result is kOk with found false, and
// the leaf index is where the key would be inserted. dataLength and keyLength carry the capacity
// in and the size out. A null path means the tree's own.
Result CBTreeHfs::FindEntry(const void* key, uint32_t id, HfsFindData* path, bool* found,
                            void* data, uint32_t* dataLength, void* keyOut, uint32_t* keyLength) {
    bool hit = false;
    if (found != nullptr) {
        *found = false;
    }
    if (m_hdr.treeDepth == 0) {
        return api::kOk;
    }
    // A tree whose opening failed has no order to search by.
    if (m_compare == nullptr) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    if (path == nullptr) {
        path = &m_path;
    }
    // Cleared before the cache is trimmed, so that the nodes of the previous position may go as
    // well.
    ClearPath(path);
    // If many nodes survive the drop because they are dirty or referenced, the next drop waits for
    // twice that number. With 3000 survivors it comes after 6000; a fixed limit would scan the
    // cache on each search.
    if (m_cache.size() > m_dropAt) {
        DropClean();
        m_dropAt = std::max(kCacheSoftLimit, 2 * m_cache.size());
    }
    ++path->counter;
    path->valid = true;
    uint32_t number = m_hdr.rootNode;
    for (uint32_t height = m_hdr.treeDepth; height >= 1; --height) {
        if (number == 0) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        Result r = ReadLevel(height, number, path);
        if (r != api::kOk) {
            path->valid = false;
            return r;
        }
        HfsNode* node = path->entry[height].node;
        int32_t low = 0;
        int32_t high = int32_t(NumRecords(node)) - 1;
        int32_t exact = -1;
        // When the loop ends without a match, low is the index of the first key greater than the
        // searched one, or the record count if there is none.
        while (low <= high) {
            const int32_t probe = (low + high) / 2;
            NodeKey v;
            r = GetKey(node, uint32_t(probe), &v);
            if (r != api::kOk) {
                path->valid = false;
                return r;
            }
            // The searched key is on the left, so a negative result means that it sorts before the
            // probed record.
            const int c = m_compare(key, id, v.record, v.keySize);
            if (c < 0) {
                high = probe - 1;
            } else if (c > 0) {
                low = probe + 1;
            } else {
                exact = probe;
                break;
            }
        }
        if (height == 1) {
            path->level = 1;
            if (exact < 0) {
                // The insertion point may lie one past the last record. IncPos with a count of 0
                // turns such a position into the first record of the next leaf.
                path->entry[1].index = low;
                return api::kOk;
            }
            path->entry[1].index = exact;
            hit = true;
            break;
        }
        // Takes the child whose first key is the last one not above the searched key. With keys
        // 10, 20, 30 and a search for 25, low ends at 2 and index 1 is taken. A key below the
        // first one goes to child 0, so a new smallest key has a leaf to land in.
        int32_t index = exact >= 0 ? exact : (low > 0 ? low - 1 : 0);
        path->entry[height].index = index;
        r = GetChildNodeNum(node, uint32_t(index), &number);
        if (r != api::kOk) {
            path->valid = false;
            return r;
        }
    }
    if (!hit) {
        return api::kOk;
    }
    if (found != nullptr) {
        *found = true;
    }
    NodeKey v;
    Result r = GetKey(path->entry[1].node, uint32_t(path->entry[1].index), &v);
    if (r != api::kOk) {
        return r;
    }
    uint8_t temp[kTempKey > kTempRec ? kTempKey : kTempRec];
    // The key goes out as a full converted key of m_conv.maxKeySize bytes, so keyOut must have
    // that much room whatever keyLength says.
    if (keyOut != nullptr) {
        std::memset(temp, 0, sizeof(temp));
        std::memcpy(temp, v.record, std::min<uint32_t>(v.keySize, m_conv.maxKeySize));
        std::memset(keyOut, 0, m_conv.maxKeySize);
        m_conv.keyToHost(keyOut, temp);
        if (keyLength != nullptr) {
            *keyLength = std::min(*keyLength, v.keySize);
        }
    }
    if (data != nullptr && dataLength != nullptr) {
        // A short buffer or a short record limits the copy. Both scratch buffers are zeroed first,
        // so the conversion sees zeros behind a truncated record and not old stack contents.
        const uint32_t n = std::min(*dataLength, v.dataSize);
        uint8_t out[kTempRec];
        std::memset(temp, 0, sizeof(temp));
        std::memset(out, 0, sizeof(out));
        std::memcpy(temp, v.data, std::min<uint32_t>(n, m_conv.maxRecSize));
        m_conv.recToHost(out, temp, n);
        std::memcpy(data, out, std::min<uint32_t>(n, sizeof(out)));
        *dataLength = n;
    }
    return api::kOk;
}

// Turns FindEntry's found flag into kErrNotFound. The capacity is taken from dataSize; what
// *dataLength held before the call is overwritten.
Result CBTreeHfs::FindRecord(const void* key, uint32_t id, void* data, uint32_t dataSize,
                             uint32_t* dataLength, HfsFindData* path) {
    uint32_t local = 0;
    uint32_t* length = dataLength != nullptr ? dataLength : &local;
    *length = dataSize;
    bool found = false;
    Result r = FindEntry(key, id, path, &found, data, length, nullptr, nullptr);
    if (r != api::kOk) {
        return r;
    }
    return found ? api::kOk : api::kErrNotFound;
}

// Packs leaf number and record index into one number that SetPos can take back later. With
// 4096-byte nodes, node 7 and index 5 give 7 * 4096 + 5 = 28677. The index fits below the shift,
// as a node has far fewer records than bytes. All ones means no position.
uint64_t CBTreeHfs::GetPos(const HfsFindData* path) const {
    if (path == nullptr) {
        path = &m_path;
    }
    const int32_t level = path->level > 0 && path->level < 16 ? path->level : 1;
    const auto& e = path->entry[level];
    if (e.node == nullptr) {
        return ~uint64_t{0};
    }
    return (uint64_t(e.node->number) << m_shift) + uint32_t(e.index);
}

// Tells whether the last key of one leaf sorts before the first key of the next. IncPos asks this
// at each hop, so sibling links that lead back or out of order are caught by their keys. An empty
// or unreadable node counts as not ascending.
bool CBTreeHfs::KeysAscend(const HfsNode* left, const HfsNode* right) {
    const uint32_t n = NumRecords(left);
    NodeKey a;
    NodeKey b;
    if (n == 0 || NumRecords(right) == 0 || GetKey(left, n - 1, &a) != api::kOk ||
        GetKey(right, 0, &b) != api::kOk) {
        return false;
    }
    uint8_t temp[kTempKey] = {};
    uint8_t host[kTempKey] = {};
    std::memcpy(temp, a.record, std::min<uint32_t>(a.keySize, m_conv.maxKeySize));
    // The comparators take a host-order key on the left and a disk-order key on the right, so one
    // of the two has to be converted.
    m_conv.keyToHost(host, temp);
    return m_compare(host, KeyId(m_id, a.record, a.keySize), b.record, b.keySize) < 0;
}

// Moves count records forward or back from the current leaf position, following sibling links, and
// returns the record it lands on. A count of 0 reads the current record. Running off either end of
// the tree gives kErrNotFound.
Result CBTreeHfs::IncPos(int32_t count, void* data, uint32_t dataSize, uint32_t* dataLength,
                         void* keyOut, uint32_t keySize, uint32_t* keyLength, HfsFindData* path) {
    if (m_hdr.leafRecords == 0) {
        return api::kErrNotFound;
    }
    if (path == nullptr) {
        path = &m_path;
    }
    ++path->counter;
    auto& e = path->entry[1];
    if (e.node == nullptr) {
        return api::kErrNotFound;
    }
    uint32_t hops = 0;
    if (count >= 0) {
        uint32_t left = uint32_t(count);
        // With 10 records, index 8 and count 5, two steps use up this leaf, including the step
        // into the next one, where index 0 is reached with 3 steps left. ReadLevel has set that
        // index to 0.
        while (left >= uint32_t(NumRecords(e.node)) - uint32_t(e.index)) {
            left -= uint32_t(NumRecords(e.node)) - uint32_t(e.index);
            const uint32_t next = FLink(e.node);
            if (next == 0) {
                return api::kErrNotFound;
            }
            // A second guard beside the key order: a walk cannot pass through more leaves than the
            // file has nodes.
            if (++hops > m_hdr.totalNodes) {
                return Fail(api::kErrInconsistent, __LINE__);
            }
            HfsNode* old = e.node;
            // ReadLevel drops the path's reference and could free the old leaf, but its keys are
            // still needed for the comparison. The path is marked invalid until the new leaf has
            // passed.
            ++old->refs;
            path->valid = false;
            Result r = ReadLevel(1, next, path);
            if (r == api::kOk && !KeysAscend(old, e.node)) {
                r = Fail(api::kErrInconsistent, __LINE__);
            }
            PutINode(old);
            if (r != api::kOk) {
                return r;
            }
            path->valid = true;
        }
        e.index += int32_t(left);
    } else {
        // Negated in 64 bits, because the lowest int32_t has no positive counterpart in 32 bits.
        uint32_t left = uint32_t(-int64_t(count));
        // With index 2 and count -5, three steps lead to the last record of the previous leaf, and
        // the remaining two are taken there.
        while (left > uint32_t(e.index)) {
            left -= uint32_t(e.index) + 1;
            const uint32_t prev = BLink(e.node);
            if (prev == 0) {
                return api::kErrNotFound;
            }
            if (++hops > m_hdr.totalNodes) {
                return Fail(api::kErrInconsistent, __LINE__);
            }
            HfsNode* old = e.node;
            ++old->refs;
            path->valid = false;
            Result r = ReadLevel(1, prev, path);
            if (r == api::kOk && !KeysAscend(e.node, old)) {
                r = Fail(api::kErrInconsistent, __LINE__);
            }
            PutINode(old);
            if (r != api::kOk) {
                return r;
            }
            path->valid = true;
            e.index = int32_t(NumRecords(e.node)) - 1;
        }
        e.index -= int32_t(left);
    }
    path->level = 1;
    NodeKey v;
    Result r = GetKey(e.node, uint32_t(e.index), &v);
    if (r != api::kOk) {
        return r;
    }
    uint8_t temp[kTempKey];
    if (keyOut != nullptr) {
        uint8_t host[kTempKey] = {};
        std::memset(temp, 0, sizeof(temp));
        std::memcpy(temp, v.record, std::min<uint32_t>(v.keySize, m_conv.maxKeySize));
        m_conv.keyToHost(host, temp);
        // Other than in FindEntry, the copy of the key is limited by the caller's keySize, so a
        // smaller buffer gets a truncated key.
        std::memcpy(keyOut, host, std::min<uint32_t>(keySize, m_conv.maxKeySize));
        if (keyLength != nullptr) {
            *keyLength = std::min(keySize, v.keySize);
        }
    }
    if (data != nullptr) {
        const uint32_t n = std::min(dataSize, v.dataSize);
        uint8_t out[kTempRec] = {};
        std::memset(temp, 0, sizeof(temp));
        std::memcpy(temp, v.data, std::min<uint32_t>(n, m_conv.maxRecSize));
        m_conv.recToHost(out, temp, n);
        std::memcpy(data, out, std::min<uint32_t>(n, sizeof(out)));
        if (dataLength != nullptr) {
            *dataLength = n;
        }
    }
    return api::kOk;
}

// Returns to a position made by GetPos. Only a leaf is accepted, and the index is applied by
// IncPos from record 0, so an index past the leaf's end moves on into the leaves behind it. The
// all-ones value gives a node number past the total and so kErrNotFound.
Result CBTreeHfs::SetPos(uint64_t position, void* data, uint32_t dataSize, uint32_t* dataLength,
                         void* keyOut, uint32_t keySize, uint32_t* keyLength, HfsFindData* path) {
    const uint64_t number = position >> m_shift;
    if (m_hdr.leafRecords == 0 || number == 0 || number >= m_hdr.totalNodes) {
        return api::kErrNotFound;
    }
    if (path == nullptr) {
        path = &m_path;
    }
    path->valid = false;
    ++path->counter;
    path->level = 1;
    Result r = ReadLevel(1, uint32_t(number), path);
    if (r != api::kOk) {
        return r;
    }
    path->valid = true;
    const uint32_t index = uint32_t(position & ((uint64_t{1} << m_shift) - 1));
    return IncPos(int32_t(index), data, dataSize, dataLength, keyOut, keySize, keyLength, path);
}

// Collects the extents filed under the bad block file into runs. It works with a path of its own,
// so the tree's current position is not disturbed, and it clears that path at each exit. A tree
// without such records is a success and leaves runs untouched.
Result CBTreeHfs::LoadBadBlocks(api::CRunMapperT<uint32_t>* runs) {
    HfsExtentKey key{10, 0, 0, kHfsBadBlockFileID, 0};
    HfsExtent extents[8];
    uint32_t length = sizeof(extents);
    HfsFindData path;
    // The key asks for start block 0 of the data fork, the lowest key this file can have. The
    // records that follow are reached with IncPos.
    Result r = FindRecord(&key, kHfsBadBlockFileID, extents, sizeof(extents), &length, &path);
    uint32_t number = 0;
    bool first = true;
    api::IBaseLog* log = m_pHost->TreeLog();
    if (r == api::kErrNotFound) {
        ClearPath(&path);
        return api::kOk;
    }
    while (r == api::kOk) {
        if (length != sizeof(extents)) {
            r = api::kErrNotRecognised;
            break;
        }
        for (const HfsExtent& x : extents) {
            // An extent record has eight places; the first one with a zero count ends the used
            // part.
            if (x.blockCount == 0) {
                break;
            }
            if (log != nullptr) {
                log->Trace(8, 4, "Bad block %u: [0x%x 0x%x)", number++, x.startBlock,
                           x.startBlock + x.blockCount);
            }
            // Before the first run goes in, the map is covered by one hole over the whole volume,
            // and the bad blocks are then entered into it. It is done late so that a volume
            // without bad blocks gets no entry at all.
            if (first) {
                first = false;
                if (!runs->AddEntry(0, api::CRunMapperT<uint32_t>::kHole,
                                    m_pHost->TreeTotalBlocks())) {
                    ClearPath(&path);
                    return api::kErrNoMemory;
                }
            }
            if (!runs->AddEntry(x.startBlock, x.startBlock, x.blockCount)) {
                ClearPath(&path);
                return api::kErrNoMemory;
            }
        }
        HfsExtentKey next{};
        uint32_t keyLength = 0;
        length = 0;
        r = IncPos(1, extents, sizeof(extents), &length, &next, sizeof(next), &keyLength, &path);
        // The next record belongs to another file, or the tree ends: both are the normal end of
        // the list. Other errors are passed on.
        if (r != api::kOk || keyLength != sizeof(next) || next.fileID != kHfsBadBlockFileID) {
            r = r == api::kErrNotFound || r == api::kOk ? api::kOk : r;
            break;
        }
    }
    ClearPath(&path);
    return r;
}

// --- node map ----------------------------------------------------------------

uint32_t CBTreeHfs::CalcMapBits() const {
    // Tells how many nodes a map could describe that is just long enough for m_hdr.totalNodes. The
    // header node gives up 256 bytes (2048 bits) to other uses, a map node 20 (160 bits). With
    // 4096-byte nodes: 30720 bits from the header, 32608 from each map node. Callers set
    // totalNodes to a planned value for the call and then restore it.
    uint64_t bits = uint64_t(m_hdr.nodeSize) * 8 - 2048;
    while (bits < m_hdr.totalNodes) {
        bits += uint64_t(m_hdr.nodeSize) * 8 - 160;
    }
    return uint32_t(std::min<uint64_t>(bits, 0xFFFFFFFFu));
}

// Finds the bit area of a chain node: the third record in the header node, the first in a map
// node. bits points into the node's buffer, so the node has to stay referenced while the bits are
// used, and marked dirty if they change.
Result CBTreeHfs::MapRecord(HfsNode* node, uint8_t** bits, uint32_t* count) {
    NodeKey v;
    const int8_t kind = Kind(node);
    Result r = CheckNode(node);
    if (r == api::kOk) {
        r = (kind == kBTHeaderNode && NumRecords(node) >= 3)
                ? GetKey(node, 2, &v)
                : (kind == kBTMapNode && NumRecords(node) >= 1 ? GetKey(node, 0, &v)
                                                               : api::kErrInconsistent);
    }
    if (r != api::kOk) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    *bits = v.record;
    *count = v.size * 8;
    return api::kOk;
}

// Takes the lowest free node and returns it zeroed and referenced. The file is not grown here; a
// full tree gives kErrFormatLimit, which is why the insert and delete code calls EnsureFreeNodes
// beforehand.
Result CBTreeHfs::AllocateNode(HfsNode** out) {
    *out = nullptr;
    HfsNode* map = nullptr;
    Result r = GetINode(0, &map, false);
    if (r != api::kOk) {
        return r;
    }
    // Node number of bit 0 in the current map record: the number of bits in the records before it.
    uint64_t base = 0;
    for (uint32_t hops = 0;; ++hops) {
        uint8_t* bits = nullptr;
        uint32_t count = 0;
        r = MapRecord(map, &bits, &count);
        if (r != api::kOk) {
            PutINode(map);
            return r;
        }
        for (uint32_t i = 0; i < count; ++i) {
            // The highest bit of a byte stands for the lowest node. Node 10 is in byte 1 under the
            // mask 0x80 >> 2 = 0x20.
            if ((bits[i / 8] & (0x80 >> (i % 8))) != 0) {
                continue;
            }
            // The map usually has more bits than the file has nodes. A clear bit past the total is
            // padding, and it means that the nodes before it are all taken.
            if (base + i >= m_hdr.totalNodes) {
                PutINode(map);
                return api::kErrFormatLimit;
            }
            bits[i / 8] |= uint8_t(0x80 >> (i % 8));
            map->dirty = true;
            --m_hdr.freeNodes;
            // If the bit was in node 0, that node is at hand and takes the new free count at once.
            // Otherwise the flag makes Flush write the header.
            if (map->number == 0) {
                WriteHeader(map);
            } else {
                m_headerDirty = true;
            }
            PutINode(map);
            return GetINode(uint32_t(base + i), out, true);
        }
        base += count;
        const uint32_t next = FLink(map);
        PutINode(map);
        if (base >= m_hdr.totalNodes) {
            return api::kErrFormatLimit;
        }
        // The chain ended, or went round, before it had covered the node count, so the map itself
        // is damaged and not just full.
        if (next == 0 || hops > m_hdr.totalNodes) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        r = GetINode(next, &map, false);
        if (r != api::kOk) {
            return r;
        }
        if (Kind(map) != kBTMapNode) {
            PutINode(map);
            return Fail(api::kErrInconsistent, __LINE__);
        }
    }
}

// Clears the node's bit and raises the free count. The bit is taken to be set, so the number must
// be that of a node in use. The contents are the caller's concern: the callers here zero the
// buffer first.
Result CBTreeHfs::FreeNode(uint32_t number) {
    HfsNode* map = nullptr;
    Result r = GetINode(0, &map, false);
    if (r != api::kOk) {
        return r;
    }
    uint64_t base = 0;
    for (uint32_t hops = 0;; ++hops) {
        uint8_t* bits = nullptr;
        uint32_t count = 0;
        r = MapRecord(map, &bits, &count);
        if (r != api::kOk) {
            PutINode(map);
            return r;
        }
        // The first record whose range reaches past the number holds its bit. With 30720 bits in
        // the header, node 31000 is bit 280 of the first map node.
        if (number < base + count) {
            const uint64_t i = number - base;
            bits[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
            map->dirty = true;
            ++m_hdr.freeNodes;
            if (map->number == 0) {
                WriteHeader(map);
            } else {
                m_headerDirty = true;
            }
            PutINode(map);
            return api::kOk;
        }
        base += count;
        const uint32_t next = FLink(map);
        PutINode(map);
        if (next == 0 || hops > m_hdr.totalNodes) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        r = GetINode(next, &map, false);
        if (r != api::kOk) {
            return r;
        }
        if (Kind(map) != kBTMapNode) {
            PutINode(map);
            return Fail(api::kErrInconsistent, __LINE__);
        }
    }
}

namespace {

// MiB by volume size class: attributes, catalog, extents.
const uint16_t s_ClumpAttrTable[15] = {4,   6,   8,   11,  64,  84,  111, 147,
                                       194, 256, 294, 338, 388, 446, 512};
const uint16_t s_ClumpCatTable[15] = {4,   6,   8,   11,  32,  49,  74, 111,
                                      169, 256, 294, 338, 388, 446, 512};
const uint16_t s_ClumpExtTable[15] = {4, 4, 4, 5, 5, 6, 7, 8, 9, 11, 14, 16, 20, 25, 32};

}  // namespace

// Gives the amount by which a tree file should grow. From 1 GiB up it comes from the tables; below
// that it is 1/128 of the volume but at least eight nodes, so 64 MiB with 8192-byte nodes gives
// 512 KiB.
uint32_t GetHfsClumpSize(uint32_t blockSize, uint32_t nodeSize, uint64_t volumeSize,
                         uint32_t treeId) {
    uint64_t clump;
    if (volumeSize >= (uint64_t{1} << 30)) {
        uint32_t size = 0;
        if (volumeSize >= (uint64_t{2} << 30)) {
            // The class is 0 from 1 GiB and rises by one with each doubling. For 5 GiB the
            // quotient is 2, which takes two shifts to reach zero: class 2, or 8 MiB for the
            // catalog. Class 14 holds for everything from 16 TiB up.
            for (uint64_t v = volumeSize / (uint64_t{2} << 30); v != 0; v >>= 1) {
                ++size;
            }
        }
        size = std::min(size, 14u);
        const uint16_t* table = treeId == kHfsAttributesFileID ? s_ClumpAttrTable
                                : treeId == kHfsCatalogFileID  ? s_ClumpCatTable
                                                               : s_ClumpExtTable;
        clump = uint64_t(table[size]) << 20;
    } else {
        clump = std::max<uint64_t>(volumeSize / 128, uint64_t(nodeSize) * 8);
    }
    const uint64_t unit = std::max(blockSize, nodeSize);
    // Rounded down to a multiple of the larger of block and node. A result of zero becomes one
    // such unit, and the upper limit keeps the 32-bit result a multiple too.
    clump = clump / unit * unit;
    return uint32_t(clump == 0 ? unit : std::min<uint64_t>(clump, 0xFFFFFFFFu / unit * unit));
}

// Makes sure that enough nodes are free for a batch of changes and can hold them for an owner. The
// request packs two counts: the low 16 bits unsigned, the high 16 bits signed.
Result CBTreeHfs::ReserveSpace(uint32_t request, BTReserve* reserve) {
    const uint32_t low = request & 0xFFFF;
    const int32_t high = int16_t(request >> 16);
    const int64_t d = std::max<uint32_t>(m_hdr.treeDepth, 2);
    // For request 0x00010002 and depth 3 this is 1 * 1 + 2 * 2 + 1 = 6 nodes. A depth below 2
    // counts as 2. A negative high part can bring the sum below one; the next line then asks for
    // 1.
    const int64_t want = int64_t(high) * (d - 2) + int64_t(low) * (d - 1) + 1;
    const uint32_t need = uint32_t(std::max<int64_t>(want, 1));
    const bool insertsOnly = high == 0 && low != 0;
    // Nodes that are already reserved are not counted as available, so a nested request grows the
    // file by what is missing for both.
    if (uint64_t(m_hdr.freeNodes) < uint64_t(m_reserved) + need) {
        const uint32_t shift = m_pHost->TreeBlockShift();
        const uint64_t total = m_pHost->TreeTotalBlocks();
        // Keeps some of the volume out of the tree's reach: 250 MiB in blocks, or a sixteenth of
        // the volume if that is less.
        const uint64_t margin = std::min<uint64_t>(uint64_t{0xFA00000} >> shift, total / 16);
        const uint64_t free = m_pHost->TreeFreeBlocks();
        const uint64_t room = free > margin ? free - margin : 0;
        const uint32_t missing = uint32_t(uint64_t(m_reserved) + need - m_hdr.freeNodes);
        const HfsFork* fork = m_pHost->TreeFork(m_id);
        uint64_t step = fork != nullptr ? fork->clumpSize : 0;
        // With nothing left above the margin, a request that consists of low counts alone is
        // refused. Other requests go on with the nodes there are.
        if (room == 0) {
            if (insertsOnly) {
                return api::kErrFormatLimit;
            }
        } else {
            // If the usual clump is larger than the room, the step is cut to the room. A low-only
            // request is refused when even the missing nodes, rounded up to whole blocks, do not
            // fit.
            if ((step >> shift) > room) {
                const uint64_t missingBlocks =
                    ((uint64_t(missing) << m_shift) + (uint64_t{1} << shift) - 1) >> shift;
                if (insertsOnly && missingBlocks > room) {
                    return api::kErrFormatLimit;
                }
                step = room << shift;
            }
            // The larger total may itself need one more map node. CalcMapBits reads
            // m_hdr.totalNodes, so the field is raised for the question and put back before
            // ExtendBTree, which has to see the real total.
            uint32_t total2 = m_hdr.totalNodes + missing;
            const uint32_t saved = m_hdr.totalNodes;
            m_hdr.totalNodes = total2;
            if (CalcMapBits() < total2) {
                ++total2;
            }
            m_hdr.totalNodes = saved;
            Result r = ExtendBTree(total2, 0, step);
            if (r != api::kOk) {
                return r;
            }
        }
    }
    // The first reservation becomes the owner; one made while it is active only adds to the sum.
    // EndReserve on the owner drops the whole sum, and on a nested one does nothing.
    if (reserve != nullptr) {
        if (m_reserveActive) {
            m_reserved += need;
            reserve->owner = false;
        } else {
            reserve->owner = true;
            reserve->reserved = int32_t(need);
            reserve->used = 0;
            m_reserved = need;
            m_reserveUsed = 0;
            m_reserveActive = true;
        }
    }
    return api::kOk;
}

void CBTreeHfs::EndReserve(BTReserve* reserve) {
    if (reserve != nullptr && reserve->owner) {
        m_reserved = 0;
        m_reserveUsed = 0;
        m_reserveActive = false;
        reserve->owner = false;
    }
}

// Grows the file to at least the given number of nodes. The map chain is walked to its end, the
// host resizes the fork, new map nodes are linked in if the bits run short, the remaining new
// nodes are filled, and the new map nodes are marked as used.
Result CBTreeHfs::ExtendBTree(uint32_t nodes, uint64_t givenSize, uint64_t givenStep) {
    if (m_hdr.totalNodes >= nodes) {
        return api::kOk;
    }
    // The last map node and the bits the chain holds.
    HfsNode* last = nullptr;
    Result r = GetINode(0, &last, false);
    if (r != api::kOk) {
        return r;
    }
    // Counts the bits the chain really has, in contrast to CalcMapBits, which computes what a
    // total would need. last stays referenced after the loop, as the new map nodes are linked
    // behind it.
    uint64_t bits = 0;
    for (uint32_t hops = 0;; ++hops) {
        uint8_t* record = nullptr;
        uint32_t count = 0;
        r = MapRecord(last, &record, &count);
        if (r != api::kOk) {
            PutINode(last);
            return r;
        }
        bits += count;
        const uint32_t next = FLink(last);
        if (next == 0) {
            break;
        }
        PutINode(last);
        if (hops > m_hdr.totalNodes) {
            return Fail(api::kErrInconsistent, __LINE__);
        }
        r = GetINode(next, &last, false);
        if (r != api::kOk) {
            return r;
        }
        if (Kind(last) != kBTMapNode) {
            PutINode(last);
            return Fail(api::kErrInconsistent, __LINE__);
        }
    }
    const HfsFork* fork = m_pHost->TreeFork(m_id);
    const uint32_t blockShift = m_pHost->TreeBlockShift();
    uint64_t step = givenStep != 0                            ? givenStep
                    : fork != nullptr && fork->clumpSize != 0 ? fork->clumpSize
                                                              : 65536;
    step =
        std::max<uint64_t>(((step + (uint64_t{1} << blockShift) - 1) >> blockShift) << blockShift,
                           uint64_t{1} << blockShift);
    // The size is rounded up to the growth step: 300 nodes of 4096 bytes with a step of 1 MiB
    // become 2 MiB, or 512 nodes. The caller's count is a minimum.
    uint64_t size = std::max(givenSize, uint64_t(nodes) << m_shift);
    size = (size + step - 1) / step * step;
    const uint32_t old = m_hdr.totalNodes;
    api::IBaseLog* log = m_pHost->TreeLog();
    if (log != nullptr) {
        log->Trace(4, 2, "Extend %s: %x => %x", ShortName(), old != 0 ? old : 1,
                   uint32_t(size >> m_shift));
    }
    // The resize comes before any change to header or map, so a volume without room leaves the
    // tree as it was.
    r = m_pHost->TreeResize(this, size);
    if (r != api::kOk) {
        PutINode(last);
        return r;
    }
    // The fork is asked for again, because its size has changed. The node count is taken from the
    // logical size it reports, not from the size that was requested.
    fork = m_pHost->TreeFork(m_id);
    const uint64_t w64 = std::min<uint64_t>(fork->logicalSize >> m_shift, 0xFFFFFFFFu);
    const uint32_t w = uint32_t(w64);
    if (w < nodes) {
        PutINode(last);
        return Fail(api::kErrInconsistent, __LINE__);
    }
    m_hdr.totalNodes = w;
    m_headerDirty = true;
    // First of the new nodes. A tree under construction has a total of 0, but its node 0 is
    // already the header, so the new ones start at 1.
    const uint32_t first = old != 0 ? old : 1;
    uint32_t maps = 0;
    // Turns the missing bits into map nodes, at least one. With 4096-byte nodes and 40000 bits
    // missing: 5000 bytes, (5000 + 4075) / 4076 = 2 map nodes. They take the first numbers of the
    // new area.
    if (bits < w) {
        maps = uint32_t(
            std::max<uint64_t>(1, ((w - bits) / 8 + m_hdr.nodeSize - 21) / (m_hdr.nodeSize - 20)));
        base::StoreBe32(last->buffer, first);
        last->dirty = true;
        // last may be node 0. The header is then brought up to date in the same buffer, now that
        // the total has changed.
        if (last->number == 0) {
            WriteHeader(last);
        }
        for (uint32_t i = 0; i < maps; ++i) {
            HfsNode* map = nullptr;
            r = GetINode(first + i, &map, true);
            if (r != api::kOk) {
                PutINode(last);
                return r;
            }
            uint8_t* b = map->buffer;
            base::StoreBe32(b, i + 1 < maps ? first + i + 1 : 0);
            b[8] = uint8_t(kBTMapNode);
            base::StoreBe16(b + 10, 1);
            base::StoreBe16(b + m_hdr.nodeSize - 2, 14);
            // The one record of a map node runs from 14 to nodeSize - 6, which gives nodeSize - 20
            // bytes of bits, the 160 bits CalcMapBits subtracts.
            base::StoreBe16(b + m_hdr.nodeSize - 4, uint16_t(m_hdr.nodeSize - 6));
            PutINode(map);
        }
    }
    PutINode(last);
    // The nodes behind the map nodes are handed to the host as one range, without passing through
    // the cache.
    if (w > first + maps) {
        r = m_pHost->TreeFill(this, uint64_t(first + maps) << m_shift,
                              uint64_t(w - first - maps) << m_shift);
        if (r != api::kOk) {
            return r;
        }
    }
    // Mark the new map nodes in the map.
    for (uint32_t i = 0; i < maps; ++i) {
        const uint32_t n = first + i;
        HfsNode* map = nullptr;
        r = GetINode(0, &map, false);
        uint64_t base = 0;
        for (uint32_t hops = 0; r == api::kOk; ++hops) {
            uint8_t* record = nullptr;
            uint32_t count = 0;
            r = MapRecord(map, &record, &count);
            if (r != api::kOk) {
                break;
            }
            // The walk starts at node 0 for each map node, since its bit may lie in the old chain
            // or in a map node that was just added.
            if (n < base + count) {
                record[(n - base) / 8] |= uint8_t(0x80 >> ((n - base) % 8));
                map->dirty = true;
                break;
            }
            base += count;
            const uint32_t next = FLink(map);
            PutINode(map);
            // Cleared so that the PutINode behind the loop does not give the same reference back
            // twice when the walk stops here.
            map = nullptr;
            if (next == 0 || hops > w) {
                r = Fail(api::kErrInconsistent, __LINE__);
                break;
            }
            r = GetINode(next, &map, false);
        }
        PutINode(map);
        if (r != api::kOk) {
            return r;
        }
    }
    // The new nodes are free except for those that became map nodes. For a new tree node 0 is left
    // out as well, since first is 1.
    m_hdr.freeNodes += w - first - maps;
    return api::kOk;
}

// Builds an empty tree: the tree's parameters first, then node 0 with its three records, then the
// file's first extension. The depth and the root are not set here; InsertRecord makes the first
// leaf.
Result CBTreeHfs::Create(uint32_t nodeShift, uint8_t compareType, uint64_t initialSize) {
    switch (m_id) {
        case kHfsAttributesFileID:
            m_compare = CompareAttrKeys;
            m_hdr.maxKeyLength = 266;
            m_hdr.keyCompareType = 0;
            m_hdr.attributes = kBTBigKeys | kBTVariableIndexKeys;
            break;
        case kHfsCatalogFileID: {
            const bool hfsx = m_pHost->TreeVolumeVersion() == kHfsXVersion;
            // An HFSX catalog needs one of the two known compare types; another value leaves no
            // comparator and ends in kErrInvalid below. On plain HFS+ the names compare without
            // case whatever type is given.
            m_compare = hfsx && compareType == kHfsBinaryCompare    ? CompareCatKeysCaseBin
                        : (!hfsx || compareType == kHfsCaseFolding) ? CompareCatKeysCaseIns
                                                                    : nullptr;
            m_hdr.maxKeyLength = 516;
            m_hdr.keyCompareType = compareType;
            m_hdr.attributes = kBTBigKeys | kBTVariableIndexKeys;
            break;
        }
        case kHfsExtentsFileID:
            m_compare = CompareExtentKeysPlus;
            m_hdr.maxKeyLength = 10;
            m_hdr.keyCompareType = 0;
            m_hdr.attributes = kBTBigKeys;
            break;
        default:
            break;
    }
    if (nodeShift < 9 || nodeShift > 15 || m_compare == nullptr) {
        return api::kErrInvalid;
    }
    m_shift = nodeShift;
    m_hdr.nodeSize = 1u << nodeShift;
    m_hdr.btreeType = 0;
    m_hdr.clumpSize =
        GetHfsClumpSize(uint32_t(1) << m_pHost->TreeBlockShift(), m_hdr.nodeSize,
                        uint64_t(m_pHost->TreeTotalBlocks()) << m_pHost->TreeBlockShift(), m_id);
    HfsNode* node0 = nullptr;
    // Needs m_hdr.nodeSize and m_shift, which give the buffer its size and the node its place, so
    // both are set above.
    Result r = GetINode(0, &node0, true);
    if (r != api::kOk) {
        return r;
    }
    uint8_t* b = node0->buffer;
    b[8] = uint8_t(kBTHeaderNode);
    // The records of node 0 are the header from 14 to 120, 128 bytes from 120 to 248, and the map
    // from 248 to nodeSize - 8, where the four slots begin. With 4096-byte nodes the map has 3840
    // bytes, the 30720 bits CalcMapBits counts.
    base::StoreBe16(b + 10, 3);
    base::StoreBe16(b + m_hdr.nodeSize - 2, 14);
    base::StoreBe16(b + m_hdr.nodeSize - 4, 120);
    base::StoreBe16(b + m_hdr.nodeSize - 6, 248);
    base::StoreBe16(b + m_hdr.nodeSize - 8, uint16_t(m_hdr.nodeSize - 8));
    // Bit 0 of the map: the header node is in use and must not be handed out by AllocateNode.
    b[248] |= 0x80;
    WriteHeader(node0);
    PutINode(node0);
    const uint32_t want = uint32_t(std::max<uint64_t>(initialSize >> m_shift, 1));
    // Two nodes at least, so that there is one beside the header to hold a first leaf.
    r = ExtendBTree(std::max(want, 2u), initialSize, m_hdr.clumpSize);
    if (r == api::kOk) {
        // ExtendBTree may have stored the header in node 0 before it raised the free count. The
        // flag makes Flush store it again with the final numbers.
        m_headerDirty = true;
    }
    return r;
}

// --- changes -----------------------------------------------------------------

namespace {

// Copied byte by byte, since a key handed in as a plain pointer need not be aligned.
inline uint16_t Host16(const void* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The counterpart of Offset, with the same backward slot order.
inline void SetSlot(uint8_t* b, uint32_t nodeSize, uint32_t index, uint32_t offset) {
    base::StoreBe16(b + nodeSize - 2 * (index + 1), uint16_t(offset));
}

}  // namespace

// A leaf key, and an index key in a tree with variable index keys, has the length it states.
// Otherwise index keys take the tree's maximum length, whatever the key says. GetKeyLengthLe is
// the same rule for a key in host order.
uint32_t CBTreeHfs::GetKeyLength(const BTHeaderMem& hdr, const void* diskKey, bool leaf) {
    if (leaf || (hdr.attributes & kBTVariableIndexKeys) != 0) {
        return Be16(static_cast<const uint8_t*>(diskKey));
    }
    return hdr.maxKeyLength;
}

uint32_t CBTreeHfs::GetKeyLengthLe(const BTHeaderMem& hdr, const void* hostKey, bool leaf) {
    if (leaf || (hdr.attributes & kBTVariableIndexKeys) != 0) {
        return Host16(hostKey);
    }
    return hdr.maxKeyLength;
}

// Bytes a record takes in a node, without its slot.
uint32_t CBTreeHfs::RecordBytes(const InsertKey& rec) {
    // Key and data are each rounded up to an even size, so records stay on even offsets: key
    // length 13 and 5 bytes of data take 16 + 6 = 22. Callers add 2 for the slot.
    return ((uint32_t(rec.keyLength) + 3) & ~1u) + ((rec.dataLength + 1) & ~1u);
}

// Counts the descriptor and the slot table too, so the value can be compared with the node size
// directly. An empty node already uses 16 bytes.
uint32_t CBTreeHfs::UsedBytes(const HfsNode* node) const {
    return m_hdr.nodeSize - FreeSpace(node);
}

// Opens a gap of length bytes at index and fills it from bytes, or with zeros if bytes is null. A
// negative index appends. If fits is given, lack of room is an answer (kOk with *fits false);
// without it, it is an error. bytes must not point into this node, whose tail moves first.
Result CBTreeHfs::_InsertRecord(HfsNode* node, int32_t index, const void* bytes, uint32_t length,
                                NodeKey* out, bool* fits) {
    if (fits != nullptr) {
        *fits = false;
    }
    const uint32_t ns = m_hdr.nodeSize;
    const uint32_t n = NumRecords(node);
    if (CheckNode(node) != api::kOk) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const uint32_t at = index < 0 ? n : uint32_t(index);
    if (at > n) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint32_t end = Offset(node, n);
    // The record needs a slot as well, hence the 2.
    if (uint64_t(length) + 2 > FreeSpace(node)) {
        return fits != nullptr ? api::kOk : Fail(api::kErrInvalid, __LINE__);
    }
    uint8_t* b = node->buffer;
    const uint32_t start = Offset(node, at);
    std::memmove(b + start + length, b + start, end - start);
    // From the last slot down, because each slot takes the value of the one below it; upwards, a
    // slot would be overwritten before it was read. The first step moves the free-space offset,
    // and the new record's own slot is set after the loop.
    for (uint32_t i = n + 1; i > at; --i) {
        SetSlot(b, ns, i, Offset(node, i - 1) + length);
    }
    SetSlot(b, ns, at, start);
    if (bytes != nullptr) {
        std::memcpy(b + start, bytes, length);
    } else {
        std::memset(b + start, 0, length);
    }
    base::StoreBe16(b + 10, uint16_t(n + 1));
    node->dirty = true;
    if (out != nullptr) {
        *out = NodeKey{start, length, b + start, 0, 0, nullptr};
    }
    if (fits != nullptr) {
        *fits = true;
    }
    return api::kOk;
}

// Inserts a record made of key and data. With conv both are in host order and are converted;
// without it they are in disk order already, as index records built from node contents are.
// keyLength is the length to store, with 0 for the key's own.
Result CBTreeHfs::_InsertKeyRecord(HfsNode* node, int32_t index, const void* key,
                                   uint32_t keyLength, const void* data, uint32_t dataLength,
                                   const HfsConvert* conv, bool* fits) {
    const uint32_t own = conv != nullptr ? Host16(key) : Be16(static_cast<const uint8_t*>(key));
    // The stored length can exceed the key's own when index keys have a fixed size. The rest of
    // the area then stays zero and the length field is rewritten below.
    const uint32_t store = keyLength != 0 ? keyLength : own;
    const uint32_t area = (store + 3) & ~1u;
    if (own + 2 > kTempKey || area > kTempKey || dataLength > kTempRec) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    NodeKey v;
    Result r = _InsertRecord(node, index, nullptr, area + ((dataLength + 1) & ~1u), &v, fits);
    if (r != api::kOk || (fits != nullptr && !*fits)) {
        return r;
    }
    // The record came zero-filled: the pad and the rest of a longer stored
    // key stay zero.
    uint8_t temp[kTempKey > kTempRec ? kTempKey : kTempRec] = {};
    if (conv != nullptr) {
        conv->keyToDisk(temp, key);
        std::memcpy(v.record, temp, std::min(own + 2, area));
    } else {
        std::memcpy(v.record, key, std::min(own + 2, area));
    }
    if (store != own) {
        base::StoreBe16(v.record, uint16_t(store));
    }
    if (conv != nullptr) {
        std::memset(temp, 0, sizeof(temp));
        conv->recToDisk(temp, data, dataLength);
        std::memcpy(v.record + area, temp, dataLength);
    } else {
        std::memcpy(v.record + area, data, dataLength);
    }
    return api::kOk;
}

// Closes the gap that a record leaves; a negative index means the last record. An empty node is
// refused. What the change means for the parent's key is left to the caller.
Result CBTreeHfs::_DeleteRecord(HfsNode* node, int32_t index) {
    const uint32_t ns = m_hdr.nodeSize;
    const uint32_t n = NumRecords(node);
    if (CheckNode(node) != api::kOk) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const uint32_t at = index < 0 ? n - 1 : uint32_t(index);
    if (n == 0 || at >= n) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    uint8_t* b = node->buffer;
    const uint32_t start = Offset(node, at);
    const uint32_t size = Offset(node, at + 1) - start;
    const uint32_t end = Offset(node, n);
    std::memmove(b + start, b + start + size, end - start - size);
    // The vacated bytes are zeroed, so no remains of the deleted record stay in the free space and
    // reach the disk.
    std::memset(b + end - size, 0, size);
    // Upwards this time, since each slot takes the value of the one above it. The old last slot
    // then belongs to the free space and is cleared.
    for (uint32_t i = at + 1; i <= n; ++i) {
        SetSlot(b, ns, i - 1, Offset(node, i) - size);
    }
    SetSlot(b, ns, n, 0);
    base::StoreBe16(b + 10, uint16_t(n - 1));
    node->dirty = true;
    return api::kOk;
}

// Moves the first record of node to the end of its left neighbour. The insert comes first: if it
// fails, the record is still in node.
Result CBTreeHfs::_RotateRecordLeft(HfsNode* left, HfsNode* node) {
    NodeKey v;
    Result r = GetKey(node, 0, &v);
    if (r == api::kOk) {
        r = _InsertRecord(left, -1, v.record, v.size, nullptr, nullptr);
    }
    if (r == api::kOk) {
        r = _DeleteRecord(node, 0);
    }
    return r;
}

// The mirror of _RotateRecordLeft: the last record of node becomes the first of the right
// neighbour, again inserted before it is deleted.
Result CBTreeHfs::_RotateRecordRight(HfsNode* right, HfsNode* node) {
    const uint32_t n = NumRecords(node);
    if (n == 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    NodeKey v;
    Result r = GetKey(node, n - 1, &v);
    if (r == api::kOk) {
        r = _InsertRecord(right, 0, v.record, v.size, nullptr, nullptr);
    }
    if (r == api::kOk) {
        r = _DeleteRecord(node, int32_t(n - 1));
    }
    return r;
}

// The node's records with the new ones standing at `index`: the slot-
// inclusive size of item `item`.
uint32_t CBTreeHfs::ItemBytes(const HfsNode* node, uint32_t index, const InsertKey* recs,
                              uint32_t count, uint32_t item) const {
    // Items number the records as they would stand after the insert. With index 2 and one new
    // record, items 0 and 1 are the node's own, item 2 is the new one and item 3 is the node's
    // record 2.
    if (item >= index && item < index + count) {
        return RecordBytes(recs[item - index]) + 2;
    }
    const uint32_t i = item < index ? item : item - count;
    return Offset(node, i + 1) - Offset(node, i) + 2;
}

// Tries to make room by moving leading items into the left sibling. The split is planned in sizes
// alone first; if it does not work out, done stays false, neither node has changed, and InsertNode
// goes on to a split.
Result CBTreeHfs::_RotateLeft(HfsNode* left, HfsNode* node, uint32_t index, const InsertKey* recs,
                              uint32_t count, InsertOutcome* out, bool* done) {
    *done = false;
    const uint32_t ns = m_hdr.nodeSize;
    if (CheckNode(left) != api::kOk || CheckNode(node) != api::kOk) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const uint32_t total = NumRecords(node) + count;
    // The size the node would need if it took the new records in, which may be more than a node
    // holds. Items are moved until the left node is at least as full as what remains.
    uint32_t load = UsedBytes(node);
    for (uint32_t j = 0; j < count; ++j) {
        load += RecordBytes(recs[j]) + 2;
    }
    uint32_t leftUsed = UsedBytes(left);
    uint32_t moved = 0;
    uint32_t last = 0;
    // The node keeps one item at least.
    while (leftUsed < load && moved + 1 < total) {
        last = ItemBytes(node, index, recs, count, moved);
        leftUsed += last;
        load -= last;
        ++moved;
    }
    // The last item of the plan may overfill the left node; it goes back to the node.
    if (moved > 0 && leftUsed > ns) {
        --moved;
        leftUsed -= last;
        load += last;
    }
    // Without a move nothing is gained, and if the rest is still too large for the node the
    // rotation cannot help.
    if (moved == 0 || load > ns) {
        return api::kOk;
    }
    uint32_t existingMoved = 0;
    for (uint32_t k = 0; k < moved; ++k) {
        Result r;
        if (k >= index && k < index + count) {
            const InsertKey& rec = recs[k - index];
            // The place is noted before the insert: the present record count is the index the
            // appended record will get.
            out->place[k - index] = {left, NumRecords(left)};
            r = _InsertKeyRecord(left, -1, rec.key, rec.keyLength, rec.data, rec.dataLength,
                                 rec.conv, nullptr);
        } else {
            // Takes the node's record 0 each time, which is the right one because the items before
            // it have already left.
            r = _RotateRecordLeft(left, node);
            ++existingMoved;
        }
        if (r != api::kOk) {
            return r;
        }
    }
    for (uint32_t j = 0; j < count; ++j) {
        if (index + j < moved) {
            continue;
        }
        const InsertKey& rec = recs[j];
        // Shifted by the items that have left: a new record planned as item 5 with 3 items moved
        // goes to index 2.
        const uint32_t at = index + j - moved;
        out->place[j] = {node, at};
        Result r = _InsertKeyRecord(node, int32_t(at), rec.key, rec.keyLength, rec.data,
                                    rec.dataLength, rec.conv, nullptr);
        if (r != api::kOk) {
            return r;
        }
    }
    *done = true;
    // The parent's key for the node is out of date if its own first record went left or a new
    // record became its first. A replaced record counts as well, because its predecessor was
    // deleted from the node before this call.
    out->update = existingMoved > 0 || recs[0].replace || NewFirst(node, count, out);
    return api::kOk;
}

// Splits the node's items with the right node, which InsertNode passes in newly allocated and
// empty. Items are taken from the end until the right node is at least as full as the rest.
Result CBTreeHfs::_RotateRight(HfsNode* node, HfsNode* right, uint32_t index, const InsertKey* recs,
                               uint32_t count, InsertOutcome* out) {
    const uint32_t ns = m_hdr.nodeSize;
    if (CheckNode(node) != api::kOk || CheckNode(right) != api::kOk) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    const uint32_t total = NumRecords(node) + count;
    uint32_t load = UsedBytes(node);
    for (uint32_t j = 0; j < count; ++j) {
        load += RecordBytes(recs[j]) + 2;
    }
    uint32_t rightUsed = UsedBytes(right);
    uint32_t moved = 0;
    uint32_t last = 0;
    while (rightUsed < load && moved + 1 < total) {
        last = ItemBytes(node, index, recs, count, total - 1 - moved);
        rightUsed += last;
        load -= last;
        ++moved;
    }
    if (moved > 0 && rightUsed > ns) {
        --moved;
        rightUsed -= last;
        load += last;
    }
    // Checked before the first move, so a plan that cannot work leaves both nodes untouched.
    // InsertNode recognises that case by the right node having no records.
    if (load > ns || rightUsed > ns) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // Items from this number on are in the right node. With 9 items, 4 of them moved, keep is 5
    // and item 6 ends up at index 1 on the right.
    const uint32_t keep = total - moved;
    for (uint32_t k = 0; k < moved; ++k) {
        const uint32_t item = total - 1 - k;
        Result r;
        if (item >= index && item < index + count) {
            const InsertKey& rec = recs[item - index];
            r = _InsertKeyRecord(right, 0, rec.key, rec.keyLength, rec.data, rec.dataLength,
                                 rec.conv, nullptr);
        } else {
            r = _RotateRecordRight(right, node);
        }
        if (r != api::kOk) {
            return r;
        }
    }
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t item = index + j;
        if (item >= keep) {
            out->place[j] = {right, item - keep};
            continue;
        }
        const InsertKey& rec = recs[j];
        out->place[j] = {node, item};
        Result r = _InsertKeyRecord(node, int32_t(item), rec.key, rec.keyLength, rec.data,
                                    rec.dataLength, rec.conv, nullptr);
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Copies the child's first key with its length field and padding in disk order, ready to be used
// as the key of an index record. key must have kMaxIndexRec bytes; what the key does not fill is
// zeroed.
Result CBTreeHfs::FirstKeyOf(HfsNode* child, uint8_t* key) {
    NodeKey v;
    Result r = GetKey(child, 0, &v);
    if (r != api::kOk) {
        return r;
    }
    if (v.keySize == 0 || v.keySize + 4 > kMaxIndexRec) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    std::memset(key, 0, kMaxIndexRec);
    std::memcpy(key, v.record, v.keySize);
    return api::kOk;
}

// Whether a new record became the first of `node`.
bool CBTreeHfs::NewFirst(const HfsNode* node, uint32_t count, const InsertOutcome* out) {
    for (uint32_t j = 0; j < count; ++j) {
        if (out->place[j].node == node && out->place[j].index == 0) {
            return true;
        }
    }
    return false;
}

// Puts one or two neighbouring records into a node by the cheapest way that works: in place, by
// moving items to the left sibling, or by a split. out tells InsertLevel what the parent needs.
// out->other and out->newRoot are handed over with a reference that InsertLevel gives back.
Result CBTreeHfs::InsertNode(uint32_t height, HfsNode* node, uint32_t index, const InsertKey* recs,
                             uint32_t count, InsertOutcome* out) {
    const bool isRoot = height == m_hdr.treeDepth;
    const uint32_t n = NumRecords(node);
    if (index > n || CheckNode(node) != api::kOk) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    uint32_t need = 0;
    for (uint32_t j = 0; j < count; ++j) {
        need += RecordBytes(recs[j]) + 2;
    }
    // 1. In place.
    if (need <= FreeSpace(node)) {
        for (uint32_t j = 0; j < count; ++j) {
            const InsertKey& rec = recs[j];
            Result r = _InsertKeyRecord(node, int32_t(index + j), rec.key, rec.keyLength, rec.data,
                                        rec.dataLength, rec.conv, nullptr);
            if (r != api::kOk) {
                return r;
            }
            out->place[j] = {node, index + j};
        }
        // A record at index 0 changes the node's first key, which the parent holds a copy of. The
        // root has no parent to update.
        out->update = index == 0 && !isRoot;
        return api::kOk;
    }
    // 2. Into the left sibling.
    const uint32_t leftNumber = BLink(node);
    if (leftNumber != 0) {
        HfsNode* left = nullptr;
        Result r = GetINode(leftNumber, &left, false);
        if (r != api::kOk) {
            return r;
        }
        // Both siblings must agree on the link, the kind and the height before records are moved
        // between them.
        if (FLink(left) != node->number || Kind(left) != Kind(node) ||
            Height(left) != Height(node)) {
            PutINode(left);
            return Fail(api::kErrInvalid, __LINE__);
        }
        bool done = false;
        // InsertLevel sets the flag on the replaced record when a second record for a split comes
        // with it. Such a pair stays in this node or goes into a new right one.
        if (!recs[0].noLeftRotation) {
            r = _RotateLeft(left, node, index, recs, count, out, &done);
        }
        if (r != api::kOk || !done) {
            PutINode(left);
            if (r != api::kOk) {
                return r;
            }
        } else {
            // The reference to the left node goes to the caller. split stays false, since no node
            // was added.
            out->other = left;
            return api::kOk;
        }
    }
    // 3. Split into a new right node.
    if ((height == 1) != (Kind(node) == kBTLeafNode)) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // Splitting the root adds a level, and a path has places for heights up to kBTMaxDepth. The
    // test comes before anything is changed.
    if (isRoot && uint32_t(m_hdr.treeDepth) + 1 > kBTMaxDepth) {
        return Fail(api::kErrFormatLimit, __LINE__);
    }
    // The right neighbour is fetched and checked before a node is allocated, so that a bad link is
    // found while the tree is still unchanged.
    const uint32_t rightNumber = FLink(node);
    HfsNode* right = nullptr;
    if (rightNumber != 0) {
        Result r = GetINode(rightNumber, &right, false);
        if (r != api::kOk) {
            return r;
        }
        if (BLink(right) != node->number || Height(right) != Height(node) ||
            Kind(right) != Kind(node)) {
            PutINode(right);
            return Fail(api::kErrInvalid, __LINE__);
        }
    }
    HfsNode* m = nullptr;
    Result r = AllocateNode(&m);
    if (r == api::kOk) {
        // The new node is of the same kind and height as the one it is split from.
        m->buffer[8] = node->buffer[8];
        m->buffer[9] = node->buffer[9];
        r = _RotateRight(node, m, index, recs, count, out);
        if (r != api::kOk) {
            // A plan that cannot hold the records fails before the first move.
            if (NumRecords(m) == 0) {
                std::memset(m->buffer, 0, m_hdr.nodeSize);
                FreeNode(m->number);
            }
            PutINode(m);
            m = nullptr;
        }
    }
    if (r != api::kOk) {
        PutINode(right);
        return r;
    }
    // Links the new node between the old one and its right neighbour; the neighbour's back link
    // follows below. IncPos and the tree check rely on both directions.
    base::StoreBe32(m->buffer, rightNumber);
    base::StoreBe32(m->buffer + 4, node->number);
    base::StoreBe32(node->buffer, m->number);
    node->dirty = true;
    if (right != nullptr) {
        base::StoreBe32(right->buffer + 4, m->number);
        right->dirty = true;
        PutINode(right);
    } else if (Kind(node) == kBTLeafNode) {
        // A split of the rightmost leaf makes the new node the last leaf. firstLeafNode does not
        // change, as new nodes go in on the right.
        m_hdr.lastLeafNode = m->number;
        m_headerDirty = true;
    }
    out->other = m;
    if (!isRoot) {
        out->split = true;
        // After a split the old node keeps its place in the parent, but its first key may be new.
        out->update = recs[0].replace || NewFirst(node, count, out);
        return api::kOk;
    }
    // 4. The root split: a new root above the two halves.
    HfsNode* root = nullptr;
    r = AllocateNode(&root);
    if (r != api::kOk) {
        return r;
    }
    root->buffer[8] = uint8_t(kBTIndexNode);
    root->buffer[9] = uint8_t(m_hdr.treeDepth + 1);
    // The old root's number stays with the left half, so only the new right half and the new root
    // take fresh nodes.
    HfsNode* halves[2] = {node, m};
    for (uint32_t i = 0; i < 2 && r == api::kOk; ++i) {
        uint8_t key[kMaxIndexRec];
        r = FirstKeyOf(halves[i], key);
        uint8_t child[4];
        base::StoreBe32(child, halves[i]->number);
        if (r == api::kOk) {
            r = _InsertKeyRecord(root, int32_t(i), key, GetKeyLength(m_hdr, key, false), child, 4,
                                 nullptr, nullptr);
        }
    }
    if (r != api::kOk) {
        PutINode(root);
        return r;
    }
    // Depth and root number change only once the new root holds both children, so an error before
    // this point leaves the header pointing at the old root.
    ++m_hdr.treeDepth;
    m_hdr.rootNode = root->number;
    m_headerDirty = true;
    out->newRoot = root;
    return api::kOk;
}

// Inserts at one height and carries the consequences upwards: a changed first key, a new sibling,
// or both become one insert at the next height, until a level needs nothing more. path must hold
// the ancestors of node, with the index of the record that leads to it.
Result CBTreeHfs::InsertLevel(HfsFindData* path, const InsertKey* first, const InsertKey* second,
                              HfsNode* node, uint32_t index, uint32_t height) {
    if (height == 0 || height > m_hdr.treeDepth || height > kBTMaxDepth || node == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    InsertKey recs[2] = {*first, {}};
    uint32_t count = 1;
    if (second != nullptr) {
        recs[1] = *second;
        count = 2;
    }
    InsertOutcome out;
    Result r = InsertNode(height, node, index, recs, count, &out);
    // The new root becomes the path's entry above this level, taking over the reference, with
    // index 1 if the first record went to the right half and 0 if it stayed. A root split sets
    // neither update nor split, so the recursion ends here.
    if (r == api::kOk && out.newRoot != nullptr) {
        auto& e = path->entry[height + 1];
        PutINode(e.node);
        e.node = out.newRoot;
        e.index = out.place[0].node == out.other ? 1 : 0;
        out.newRoot = nullptr;
    }
    if (r == api::kOk && (out.update || out.split)) {
        HfsNode* parent = path->entry[height + 1].node;
        const uint32_t pi = uint32_t(path->entry[height + 1].index);
        // The records built below point at these arrays. They live in this frame, which outlasts
        // the recursive call that uses them.
        uint8_t key1[kMaxIndexRec];
        uint8_t key2[kMaxIndexRec];
        uint8_t child1[4];
        uint8_t child2[4];
        InsertKey update;
        InsertKey split;
        if (parent == nullptr) {
            r = Fail(api::kErrInvalid, __LINE__);
        }
        // The parent's record is deleted and inserted anew instead of being overwritten, because
        // the new key may differ in length and the record may then no longer fit in its place.
        if (r == api::kOk && out.update) {
            r = FirstKeyOf(node, key1);
            if (r == api::kOk) {
                r = _DeleteRecord(parent, int32_t(pi));
            }
            base::StoreBe32(child1, node->number);
            update = {nullptr, key1,     uint16_t(GetKeyLength(m_hdr, key1, false)), child1, 4,
                      true,    out.split};
        }
        if (r == api::kOk && out.split) {
            r = FirstKeyOf(out.other, key2);
            base::StoreBe32(child2, out.other->number);
            split = {nullptr, key2, uint16_t(GetKeyLength(m_hdr, key2, false)), child2, 4,
                     false,   false};
        }
        if (r != api::kOk) {
            // nothing more
        } else if (out.update && out.split) {
            // Both at once: the renewed record for node goes to pi, the one for its new sibling
            // directly behind it. They go up as a pair, so that the parent is split at most once
            // for them.
            r = InsertLevel(path, &update, &split, parent, pi, height + 1);
        } else if (out.split) {
            // The old node's own record is still right, so the new sibling's record goes behind
            // it, at pi + 1.
            r = InsertLevel(path, &split, nullptr, parent, pi + 1, height + 1);
        } else {
            r = InsertLevel(path, &update, nullptr, parent, pi, height + 1);
        }
    }
    PutINode(out.other);
    PutINode(out.newRoot);
    return r;
}

// Wraps one record for InsertLevel. conv decides the byte order the key's length is read in: given
// for a caller's host-order key, null for an index key taken from a node.
Result CBTreeHfs::InsertTree(const void* key, const void* data, uint32_t length, HfsNode* node,
                             uint32_t index, uint32_t height, bool replace, HfsFindData* path,
                             const HfsConvert* conv) {
    const bool leaf = height == 1;
    const uint32_t keyLength =
        conv != nullptr ? GetKeyLengthLe(m_hdr, key, leaf) : GetKeyLength(m_hdr, key, leaf);
    const InsertKey rec{conv, key, uint16_t(keyLength), data, length, replace, false};
    return InsertLevel(path, &rec, nullptr, node, index, height);
}

Result CBTreeHfs::EnsureFreeNodes() {
    // A split at every level and a new root.
    const uint32_t need = uint32_t(m_hdr.treeDepth) + 1;
    if (m_hdr.freeNodes >= need) {
        return api::kOk;
    }
    uint32_t total = m_hdr.totalNodes + (need - m_hdr.freeNodes);
    const uint32_t saved = m_hdr.totalNodes;
    // Raised for the call only, as CalcMapBits works from this field; ExtendBTree compares it with
    // the wanted count and must see the true one.
    m_hdr.totalNodes = total;
    const bool moreMap = CalcMapBits() < total;
    m_hdr.totalNodes = saved;
    return ExtendBTree(total + (moreMap ? 1 : 0));
}

// Adds one leaf record with key and data in host order. A key that exists gives kErrExists. The
// simple case is settled inside the leaf; otherwise the change goes through InsertTree, and
// leafRecords rises after success in each case.
Result CBTreeHfs::InsertRecord(const void* key, uint32_t id, const void* data, uint32_t length) {
    const uint32_t keyLength = Host16(key);
    const uint32_t keyArea = (keyLength + 3) & ~1u;
    const uint32_t dataArea = (length + 1) & ~1u;
    // The key goes up as an index key: two of them must fit one node, or a
    // split of the root could not be finished.
    const uint32_t indexArea = (GetKeyLengthLe(m_hdr, key, false) + 3) & ~1u;
    // The 16 bytes are the descriptor and the free-space slot. For a catalog key of length 516 two
    // index records take 2 * (518 + 4 + 2) = 1048 bytes: too many for a 1024-byte node, which
    // offers 1008, but no problem at 2048.
    if (keyLength + 2 > m_conv.maxKeySize || length > m_conv.maxRecSize ||
        keyArea + dataArea + 2 > m_hdr.nodeSize - 16 ||
        2 * (indexArea + 4 + 2) > m_hdr.nodeSize - 16) {
        return api::kErrNameTooLong;
    }
    ++m_changes;
    Result r;
    // An empty tree has no root. The first record makes a single leaf that is root, first leaf and
    // last leaf at once, at height 1.
    if (m_hdr.treeDepth == 0) {
        r = EnsureFreeNodes();
        HfsNode* leaf = nullptr;
        if (r == api::kOk) {
            r = AllocateNode(&leaf);
        }
        if (r != api::kOk) {
            return r;
        }
        leaf->buffer[8] = uint8_t(kBTLeafNode);
        leaf->buffer[9] = 1;
        r = _InsertKeyRecord(leaf, 0, key, keyLength, data, length, &m_conv, nullptr);
        if (r == api::kOk) {
            m_hdr.treeDepth = 1;
            m_hdr.rootNode = m_hdr.firstLeafNode = m_hdr.lastLeafNode = leaf->number;
            m_hdr.leafRecords = 1;
            m_headerDirty = true;
        }
        PutINode(leaf);
        return r;
    }
    bool found = false;
    r = FindEntry(key, id, &m_path, &found, nullptr, nullptr, nullptr, nullptr);
    if (r != api::kOk) {
        return r;
    }
    if (found) {
        return api::kErrExists;
    }
    // In place when the leaf has room and its first key stays.
    if (m_path.entry[1].index > 0) {
        // Away from index 0 the leaf's first key stays, so no index record above has to change.
        // m_path stays valid here and points at the new record.
        bool fits = false;
        r = _InsertKeyRecord(m_path.entry[1].node, m_path.entry[1].index, key, keyLength, data,
                             length, &m_conv, &fits);
        if (r != api::kOk) {
            return r;
        }
        if (fits) {
            ++m_hdr.leafRecords;
            m_headerDirty = true;
            return api::kOk;
        }
    }
    // The levels above may change: the nodes they need come first, so that
    // a file that cannot grow leaves the tree as it was.
    if (m_hdr.freeNodes < uint32_t(m_hdr.treeDepth) + 1) {
        r = EnsureFreeNodes();
        if (r == api::kOk) {
            r = FindEntry(key, id, &m_path, &found, nullptr, nullptr, nullptr, nullptr);
        }
    }
    if (r == api::kOk) {
        r = InsertTree(key, data, length, m_path.entry[1].node, uint32_t(m_path.entry[1].index), 1,
                       false, &m_path, &m_conv);
    }
    // Splits and rotations may have moved the record, so the path no longer tells where it is.
    ClearPath(&m_path);
    m_path.valid = false;
    if (r != api::kOk) {
        return r;
    }
    ++m_hdr.leafRecords;
    m_headerDirty = true;
    return api::kOk;
}

// Deletes the record the path names at one height and repairs what follows from it: an emptied
// node is unlinked and its parent record deleted in turn, a root with a single child gives way to
// it, and a changed first key is renewed in the parent.
Result CBTreeHfs::DeleteTree(uint32_t height, HfsFindData* path) {
    if (height == 0 || height > m_hdr.treeDepth || height > kBTMaxDepth) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    HfsNode* node = path->entry[height].node;
    if (node == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint32_t index = uint32_t(path->entry[height].index);
    Result r = _DeleteRecord(node, int32_t(index));
    if (r != api::kOk) {
        return r;
    }
    const bool isRoot = height == m_hdr.treeDepth;
    if (NumRecords(node) == 0) {
        if (isRoot) {
            api::IBaseLog* log = m_pHost->TreeLog();
            if (log != nullptr) {
                log->Trace(4, 2, "Tree %x is empty", m_id);
            }
            // The last record of the tree is gone. The node is zeroed and freed and the depth
            // becomes 0, the state from which InsertRecord starts a new leaf.
            std::memset(node->buffer, 0, m_hdr.nodeSize);
            node->dirty = true;
            r = FreeNode(node->number);
            m_hdr.rootNode = 0;
            m_hdr.treeDepth = 0;
            m_hdr.firstLeafNode = 0;
            m_hdr.lastLeafNode = 0;
            m_headerDirty = true;
            return r;
        }
        // Unlink the empty node; its parent's record goes next.
        const bool leaf = Kind(node) == kBTLeafNode;
        const uint32_t left = BLink(node);
        const uint32_t right = FLink(node);
        HfsNode* s = nullptr;
        if (left != 0) {
            r = GetINode(left, &s, false);
            if (r != api::kOk) {
                return r;
            }
            // The neighbours are joined around the emptied node. Removing 6 from 5, 6, 7 sets 5's
            // right link to 7 and 7's left link to 5. A missing neighbour at leaf level means that
            // the header's first or last leaf moves instead.
            base::StoreBe32(s->buffer, right);
            s->dirty = true;
            PutINode(s);
        } else if (leaf) {
            m_hdr.firstLeafNode = right;
        }
        if (right != 0) {
            r = GetINode(right, &s, false);
            if (r != api::kOk) {
                return r;
            }
            base::StoreBe32(s->buffer + 4, left);
            s->dirty = true;
            PutINode(s);
        } else if (leaf) {
            m_hdr.lastLeafNode = left;
        }
        m_headerDirty = true;
        // Zeroed before it is freed: CheckFreeNodes reports free nodes that still hold data.
        std::memset(node->buffer, 0, m_hdr.nodeSize);
        node->dirty = true;
        r = FreeNode(node->number);
        if (r != api::kOk) {
            return r;
        }
        // The path's index one level up is the record that led to this node; it is the one to go.
        return DeleteTree(height + 1, path);
    }
    if (isRoot) {
        // A root index node with one child gives way to it, level after
        // level. The path may have come through another child, so the
        // roots are read by number.
        while (m_hdr.treeDepth > 1) {
            HfsNode* root = nullptr;
            r = GetINode(m_hdr.rootNode, &root, false);
            if (r != api::kOk) {
                return r;
            }
            // An index root with one child does no work. The child becomes the root and the depth
            // falls by one, and the loop looks again, as the child may have a single child itself.
            if (Kind(root) != kBTIndexNode || NumRecords(root) != 1) {
                PutINode(root);
                break;
            }
            uint32_t child = 0;
            r = GetChildNodeNum(root, 0, &child);
            if (r == api::kOk) {
                std::memset(root->buffer, 0, m_hdr.nodeSize);
                root->dirty = true;
                r = FreeNode(root->number);
            }
            PutINode(root);
            if (r != api::kOk) {
                return r;
            }
            m_hdr.rootNode = child;
            --m_hdr.treeDepth;
            m_headerDirty = true;
        }
        return api::kOk;
    }
    // The parent holds a copy of the node's first key, so deleting a later record changes nothing
    // above.
    if (index != 0) {
        return api::kOk;
    }
    // The first key changed: the parent's record follows it.
    HfsNode* parent = path->entry[height + 1].node;
    if (parent == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    const uint32_t pi = uint32_t(path->entry[height + 1].index);
    uint8_t key[kMaxIndexRec];
    r = FirstKeyOf(node, key);
    if (r == api::kOk) {
        // Deleted and inserted again because the new first key can be longer than the old one.
        // That insert may split the parent, which is why DeleteRecord reserves nodes first.
        r = _DeleteRecord(parent, int32_t(pi));
    }
    if (r != api::kOk) {
        return r;
    }
    uint8_t child[4];
    base::StoreBe32(child, node->number);
    return InsertTree(key, child, 4, parent, pi, height + 1, true, path, nullptr);
}

// Deletes by key, or at the current position. The search is skipped when usePosition is set and
// the path is valid, or when key is null; in the latter case a position must exist. Afterwards the
// path is invalid in any case, because nodes may have been freed or merged away.
Result CBTreeHfs::DeleteRecord(const void* key, uint32_t id, bool usePosition) {
    Result r;
    if (key != nullptr && (!usePosition || !m_path.valid)) {
        bool found = false;
        r = FindEntry(key, id, &m_path, &found, nullptr, nullptr, nullptr, nullptr);
        if (r != api::kOk) {
            return r;
        }
        if (!found) {
            return api::kErrNotFound;
        }
    }
    if (!m_path.valid || m_path.entry[1].node == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    ++m_path.counter;
    ++m_changes;
    // A replaced parent key may split nodes above: the nodes come first.
    // Growing the file keeps the path's nodes.
    r = EnsureFreeNodes();
    if (r == api::kOk) {
        r = DeleteTree(1, &m_path);
    }
    ClearPath(&m_path);
    m_path.valid = false;
    if (r != api::kOk) {
        return r;
    }
    --m_hdr.leafRecords;
    m_headerDirty = true;
    return api::kOk;
}

// Overwrites key, data or both of the record at the path's position, without moving it. The order
// is not checked, so a new key must sort at the same place as the old one.
Result CBTreeHfs::UpdateKeyAndRecord(const void* key, const void* data, HfsFindData* path) {
    if (path == nullptr) {
        path = &m_path;
    }
    HfsNode* node = path->entry[1].node;
    if (!path->valid || node == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    NodeKey v;
    Result r = GetKey(node, uint32_t(path->entry[1].index), &v);
    if (r != api::kOk) {
        return r;
    }
    uint8_t temp[kTempKey > kTempRec ? kTempKey : kTempRec];
    if (key != nullptr) {
        std::memset(temp, 0, sizeof(temp));
        m_conv.keyToDisk(temp, key);
        // The padded key size has to stay the same, since the data begins right behind it.
        const uint32_t own = (uint32_t(Be16(temp)) + 3) & ~1u;
        if (own != v.keySize) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        std::memcpy(v.record, temp, std::min<uint32_t>(v.keySize, sizeof(temp)));
    }
    if (data != nullptr) {
        std::memset(temp, 0, sizeof(temp));
        // The stored record size decides how much is converted and written; the caller passes no
        // size of its own.
        m_conv.recToDisk(temp, data, v.dataSize);
        std::memcpy(v.data, temp, std::min<uint32_t>(v.dataSize, sizeof(temp)));
    }
    node->dirty = true;
    ++m_changes;
    return api::kOk;
}

}  // namespace VOZD

// --- check and repairs -------------------------------------------------------

namespace VOZD {

namespace {

// Number of cached nodes past which the check empties the cache between nodes. The nodes on the
// way down from the root are referenced and stay.
constexpr uint32_t kCheckCacheLimit = 100;
// Marks a right neighbour that cannot be told yet, because it hangs under the parent's next
// sibling. CheckNodePlace then skips the comparison.
constexpr uint32_t kUnknownSibling = 0xFFFFFFFFu;

// A number past the bitmap reads as not set, and SetBit ignores one, so callers need no range
// check of their own. The bit order is that of the node map on disk, highest bit first.
bool TestBit(const std::vector<uint8_t>& bits, uint32_t n) {
    return n / 8 < bits.size() && (bits[n / 8] & (0x80u >> (n % 8))) != 0;
}
void SetBit(std::vector<uint8_t>* bits, uint32_t n) {
    if (n / 8 < bits->size()) {
        (*bits)[n / 8] |= uint8_t(0x80u >> (n % 8));
    }
}

}  // namespace

// Calls visit for node 0 and then for each map node, with the map bytes, their count and the
// number of the next node. The node is referenced only during the call. A result other than kOk
// ends the walk and is returned, so visitors use kErrNotFound to stop early without a failure.
template <class Visit>
Result CBTreeHfs::ForEachMapNode(Visit visit) {
    uint32_t number = 0;
    // A chain longer than the file has nodes loops.
    for (uint32_t steps = 0; steps <= m_hdr.totalNodes; ++steps) {
        HfsNode* node = nullptr;
        Result r = GetINode(number, &node, false);
        if (r != api::kOk) {
            return r;
        }
        uint8_t* bits = nullptr;
        uint32_t count = 0;
        r = MapRecord(node, &bits, &count);
        const uint32_t next = FLink(node);
        if (r == api::kOk) {
            r = visit(node, bits, count / 8, next);
        }
        PutINode(node);
        if (r != api::kOk || next == 0) {
            return r;
        }
        number = next;
    }
    return api::kErrInconsistent;
}

// One level of the check's walk: a node, where the walk is in it, and what
// its neighbours and its parent's key must be.
struct CBTreeHfs::CheckLevel {
    // Referenced while the walk is in or below this node, null otherwise.
    HfsNode* node;
    uint32_t number;
    // Number of the left sibling the node has to name, 0 for none.
    uint32_t left;
    // The same for the right sibling, or kUnknownSibling where it cannot be told from above.
    uint32_t right;
    // -1 until the node has been opened and checked; after that the index of the child to visit
    // next.
    int32_t index;
    uint32_t count;
    // Set when key holds the parent's index key for this node. The root has none.
    bool hasKey;
    // Host order: the comparators read it as a key structure.
    alignas(8) uint8_t key[kTempKey];
    // The last key (disk order) of the node visited before at this
    // depth: the next node's keys sort after it.
    bool hasLast;
    uint8_t last[kTempKey];
};

// The state one Check passes through its steps: the caller's sink and
// output, and the walk's levels (on the heap: 17 levels of keys).
struct CBTreeHfs::TreeCheck {
    api::IMessage* sink;
    BTCheckOut* out;
    BTRecordCallback callback;
    void* context;
    bool progress;
    // The private-data folder's key sorts by a name the case rules may not
    // place where it is: its own message, no rebuild.
    alignas(8) HfsCatalogKey privateKey = {};
    CheckLevel* levels = nullptr;
    // The last node finished at each depth, with the root at depth 1. When the walk crosses from
    // one parent to the next, this is the left sibling the next child must name.
    uint32_t lastAtLevel[18] = {};
    // The key before the current one in the node being checked, in disk order and zero-padded.
    uint8_t previous[kTempKey] = {};
    alignas(8) uint8_t temp[kTempKey] = {};
    uint32_t leafTotal = 0;
    uint32_t firstLeaf = 0;
    uint32_t lastLeaf = 0;
    int32_t depth = 0;
    Result result = api::kOk;
    // Ends the walk without an error code of its own; what was found is in out.
    bool stop = false;
    // The node map's bytes: one bit per node of the file.
    uint32_t bytes = 0;

    template <class... A>
    void Say(const char* format, A... args) {
        if (sink != nullptr) {
            sink->PutMessage(api::kMsgInfo, format, args...);
        }
    }
    bool Cancelled() const { return sink != nullptr && sink->IsBreak(false); }
};

// The comparators' identifier of a host-order key.
uint32_t CBTreeHfs::HostKeyId(const uint8_t* host) const {
    // Reads the identifier from a converted key, at the offsets KeyId uses for disk keys. The
    // comparators take it as a separate argument.
    uint32_t id = 0;
    std::memcpy(&id, host + (m_id == kHfsCatalogFileID ? 2 : 4), 4);
    return id;
}

// Converts through a zeroed, bounded buffer, so a short key is followed by zeros. host must have
// kTempKey bytes.
void CBTreeHfs::CheckKeyToHost(TreeCheck& c, const uint8_t* diskKey, uint32_t size, uint8_t* host) {
    std::memset(c.temp, 0, sizeof(c.temp));
    std::memcpy(c.temp, diskKey, std::min<uint32_t>(size, m_conv.maxKeySize));
    std::memset(host, 0, kTempKey);
    m_conv.keyToHost(host, c.temp);
}

// Checks node 0 and the header fields the walk depends on, and prepares the bitmap of nodes in
// use. As in the other steps, kOk with goOn false means that the check ends here with its verdict
// in out, while an error code means that the check itself could not be done.
Result CBTreeHfs::CheckHeaderNode(TreeCheck& c, bool* goOn) {
    BTCheckOut* out = c.out;
    *goOn = false;
    ClearPath(&m_path);
    HfsNode* node0 = nullptr;
    Result r = GetINode(0, &node0, false);
    if (r != api::kOk) {
        return r;
    }
    if (CheckNode(node0) != api::kOk) {
        PutINode(node0);
        out->rebuild = true;
        return api::kOk;
    }
    if (Kind(node0) != kBTHeaderNode || NumRecords(node0) != 3) {
        c.Say("Invalid header node (kind %d, records %u.", int(Kind(node0)), NumRecords(node0));
        PutINode(node0);
        out->status = -1;
        return api::kOk;
    }
    if (Height(node0) != 0) {
        c.Say("Invalid header node height %u.", Height(node0));
        PutINode(node0);
        out->status = 2;
        return api::kOk;
    }
    NodeKey hv;
    r = GetKey(node0, 0, &hv);
    PutINode(node0);
    if (r != api::kOk) {
        c.Say("Invalid node structure.");
        return api::kErrInconsistent;
    }
    // The header record runs from 14 to 120, which is 106 bytes.
    if (hv.size != 106) {
        c.Say("Invalid BTH length.");
        out->status = -1;
        return api::kOk;
    }
    if (m_hdr.treeDepth > 16) {
        c.Say("Invalid BTH length.");
        out->rebuild = true;
        return api::kOk;
    }
    const HfsFork* fork = m_pHost->TreeFork(m_id);
    const uint64_t capacity =
        fork == nullptr ? 0 : (uint64_t(fork->totalBlocks) << m_pHost->TreeBlockShift()) >> m_shift;
    // The node count is taken from the space the fork really has, so the walk's range checks rest
    // on that. A difference to the stored count shows up later in CheckHeaderCopy.
    if (capacity != m_hdr.totalNodes) {
        m_hdr.totalNodes = uint32_t(std::min<uint64_t>(capacity, 0xFFFFFFFFu));
    }
    if (m_hdr.rootNode >= m_hdr.totalNodes || (m_hdr.rootNode == 0 && m_hdr.treeDepth != 0)) {
        c.Say("Invalid root node number.");
        out->rebuild = true;
        return api::kOk;
    }
    // One bit per node, rounded up to whole bytes: 1001 nodes take 126 bytes. Node 0 is marked at
    // once, as the walk never reaches it.
    out->nodeBits.assign((uint64_t(m_hdr.totalNodes) + 7) / 8, 0);
    SetBit(&out->nodeBits, 0);
    if (c.progress && c.sink != nullptr) {
        const uint64_t bytes = fork->logicalSize;
        if (bytes >= (uint64_t{1} << 30)) {
            uint32_t hundredths = 0;
            const uint32_t gb = uint32_t(FormatSizeGb(bytes, &hundredths));
            c.sink->NewProgress(0, uint64_t(m_hdr.leafRecords),
                                "Checking %s (%u records, depth %u, %u.%02u GB)", LongName(),
                                m_hdr.leafRecords, m_hdr.treeDepth, gb, hundredths);
        } else {
            c.sink->NewProgress(
                0, uint64_t(m_hdr.leafRecords), "Checking %s (%u records, depth %u, %u KB)",
                LongName(), m_hdr.leafRecords, m_hdr.treeDepth, uint32_t((bytes + 1023) / 1024));
        }
    }
    if (m_hdr.rootNode != 0 && m_hdr.treeDepth == 0) {
        c.Say("exceeded maximum BTree depth.");
        out->rebuild = true;
        return api::kOk;
    }
    *goOn = true;
    return api::kOk;
}

// A node reached for the first time: read, not claimed twice, not empty.
bool CBTreeHfs::CheckOpenNode(TreeCheck& c, CheckLevel& L) {
    BTCheckOut* out = c.out;
    // Clear instead of DropClean: dirty nodes are written as well, so the cache shrinks to the
    // nodes that are still referenced.
    if (CachedNodes() > kCheckCacheLimit) {
        const Result r = Clear();
        if (r != api::kOk) {
            c.result = r;
            return false;
        }
    }
    const Result r = GetINode(L.number, &L.node, false);
    // Lack of memory says nothing about the tree and ends the check with an error. Other read
    // failures count as damage that calls for a rebuild.
    if (r == api::kErrNoMemory) {
        c.result = r;
        return false;
    }
    if (r != api::kOk || CheckNode(L.node) != api::kOk) {
        out->rebuild = true;
        return false;
    }
    // A node that is already marked was reached through another link. This also bounds the walk:
    // links that form a circle end here.
    if (TestBit(out->nodeBits, L.number)) {
        c.Say("overlapped node allocation.");
        out->rebuild = true;
        return false;
    }
    SetBit(&out->nodeBits, L.number);
    if (NumRecords(L.node) == 0 && FLink(L.node) == 0 && BLink(L.node) == 0) {
        out->rebuild = true;
        out->status = 1;
        return false;
    }
    return true;
}

// The node's keys: each within the tree's key length, each after the one
// before it, the first after the last key of the node before at this height.
bool CBTreeHfs::CheckNodeKeys(TreeCheck& c, CheckLevel& L) {
    BTCheckOut* out = c.out;
    HfsNode* n = L.node;
    const uint32_t records = NumRecords(n);
    for (uint32_t i = 0; i < records && !c.stop; ++i) {
        NodeKey v;
        if (GetKey(n, i, &v) != api::kOk) {
            c.Say("Invalid node structure.");
            c.result = api::kErrInconsistent;
            c.stop = true;
            break;
        }
        if (uint32_t(Be16(v.record)) + 2 > uint32_t(m_hdr.maxKeyLength) + 2) {
            c.Say("Invalid key length.");
            out->status = -1;
            c.stop = true;
            break;
        }
        // The first key against the last one of the node before it
        // at this height: a record on the wrong side of its
        // parent's key is found by no search.
        const uint8_t* before = i > 0 ? c.previous : L.hasLast ? L.last : nullptr;
        if (before != nullptr) {
            alignas(8) uint8_t prevHost[kTempKey];
            CheckKeyToHost(c, before, kTempKey, prevHost);
            // Equal keys count as out of order too: a key may occur once, and a search could
            // return either of two.
            if (m_compare(prevHost, HostKeyId(prevHost), v.record, v.keySize) >= 0) {
                const bool privateFolder =
                    m_id == kHfsCatalogFileID &&
                    CompareCatKeysCaseBin(&c.privateKey, kHfsRootFolderID, before, kTempKey) == 0;
                if (privateFolder) {
                    c.Say(
                        "Problem: b-tree key for \"HFS+ Private Data\" directory is out "
                        "of order.");
                } else {
                    c.Say("Keys out of order.");
                    // A wrong order in an index node, or between two nodes, makes searches go to
                    // the wrong child, so the tree must be rebuilt. Inside a leaf the status -1
                    // set below is the result.
                    if (Kind(n) == kBTIndexNode || i == 0) {
                        out->rebuild = true;
                        out->status = 1;
                    }
                }
                if (out->status == 0) {
                    out->status = -1;
                }
                c.stop = true;
                break;
            }
        }
        std::memset(c.previous, 0, sizeof(c.previous));
        std::memcpy(c.previous, v.record, std::min<uint32_t>(v.keySize, kTempKey));
    }
    if (c.stop) {
        return false;
    }
    if (records != 0) {
        // Kept in the level and not in the node: CheckDescend reuses the level for the next node
        // at this depth and leaves this key in place for the comparison.
        std::memcpy(L.last, c.previous, sizeof(c.previous));
        L.hasLast = true;
    }
    return true;
}

// The node's place: its siblings, its kind, its height and, below the root,
// the index key that leads to it.
bool CBTreeHfs::CheckNodePlace(TreeCheck& c, CheckLevel& L) {
    BTCheckOut* out = c.out;
    HfsNode* n = L.node;
    // What the parent level led the walk to expect is compared with what the node says of itself.
    if (BLink(n) != L.left) {
        c.Say("Invalid left sibling link.");
        out->rebuild = true;
        return false;
    }
    if (L.right != kUnknownSibling && FLink(n) != L.right) {
        c.Say("Invalid right sibling link.");
        out->rebuild = true;
        return false;
    }
    const int8_t kind = Kind(n);
    if (kind != kBTLeafNode && kind != kBTIndexNode) {
        c.Say("Invalid node type.");
        out->status = -1;
        return false;
    }
    // Depth counts down from the root, height up from the leaves. In a tree of depth 3 the root
    // has depth 1 and height 3, a leaf depth 3 and height 1.
    if (Height(n) != m_hdr.treeDepth - c.depth + 1) {
        c.Say("Invalid node height.");
        out->rebuild = true;
        return false;
    }
    // The parent's index key must equal the node's first key, not merely sort before it; the
    // insert and delete code keeps it so.
    if (c.depth > 1 && L.hasKey) {
        NodeKey first;
        if (GetKey(n, 0, &first) != api::kOk ||
            m_compare(L.key, HostKeyId(L.key), first.record, first.keySize) != 0) {
            c.Say("Invalid index key.");
            out->rebuild = true;
            return false;
        }
    }
    return true;
}

// A leaf: its records to the caller's callback, counted; the walk climbs.
bool CBTreeHfs::CheckLeaf(TreeCheck& c, CheckLevel& L) {
    HfsNode* n = L.node;
    const uint32_t records = NumRecords(n);
    // The expected neighbours, already compared with the node's own links, tell whether this is
    // the first or the last leaf. The numbers correct the header at the end of the walk.
    if (L.left == 0) {
        c.firstLeaf = L.number;
    }
    if (L.right == 0) {
        c.lastLeaf = L.number;
    }
    for (uint32_t i = 0; c.callback != nullptr && i < records; ++i) {
        NodeKey v;
        // The result is not tested, as CheckNodeKeys has read these same records before.
        GetKey(n, i, &v);
        int32_t status = 0;
        // The callback sees key and data in disk order, inside the node's buffer. An error code
        // from it fails the check; a non-zero status stops the walk quietly.
        const Result r = c.callback(c.context, v.record, v.data, uint16_t(v.dataSize), &status);
        if (r != api::kOk) {
            c.result = r;
            c.stop = true;
            break;
        }
        if (status != 0) {
            c.stop = true;
            break;
        }
    }
    if (c.stop) {
        return false;
    }
    c.leafTotal += records;
    if (c.progress && c.sink != nullptr) {
        c.sink->StepIt(records);
    }
    if (c.Cancelled()) {
        c.result = api::kErrCancelled;
        return false;
    }
    c.lastAtLevel[c.depth] = L.number;
    PutINode(L.node);
    L.node = nullptr;
    --c.depth;
    return true;
}

// The next child of an index node: its number and the siblings and key it
// must have, one level down.
bool CBTreeHfs::CheckDescend(TreeCheck& c, CheckLevel& L) {
    BTCheckOut* out = c.out;
    // Tested before the next level is used, so the depth cannot run past the end of the levels
    // array.
    if (c.depth >= 16) {
        c.Say("exceeded maximum BTree depth %d.", c.depth + 1);
        out->rebuild = true;
        return false;
    }
    const uint32_t index = uint32_t(L.index);
    uint32_t child = 0;
    uint32_t before = 0;
    uint32_t after = 0;
    NodeKey v;
    if (GetChildNodeNum(L.node, index, &child) != api::kOk ||
        GetKey(L.node, index, &v) != api::kOk ||
        (index > 0 && GetChildNodeNum(L.node, index - 1, &before) != api::kOk) ||
        (index + 1 < L.count && GetChildNodeNum(L.node, index + 1, &after) != api::kOk)) {
        c.Say("Invalid node structure.");
        c.result = api::kErrInconsistent;
        return false;
    }
    if (child == 0 || child >= m_hdr.totalNodes) {
        c.Say("Invalid index link %x.", child);
        out->rebuild = true;
        return false;
    }
    // The fields of the next level are set one by one, with last and hasLast left out on purpose:
    // they belong to the node visited before at that depth.
    CheckLevel& C = c.levels[c.depth + 1];
    C.node = nullptr;
    C.number = child;
    C.index = -1;
    C.count = 0;
    // Inside the node the left neighbour is the child before this one. For the first child it is
    // the last node finished a level below, provided this node has a left sibling; without one the
    // child is the leftmost and must name 0.
    C.left = index > 0 ? before : (L.left != 0 ? c.lastAtLevel[c.depth + 1] : 0);
    // The last child of a node that has a right sibling has a right neighbour too, but which one
    // is known only after the walk has moved on.
    C.right = index + 1 < L.count ? after : (L.right != 0 ? kUnknownSibling : 0);
    CheckKeyToHost(c, v.record, v.keySize, C.key);
    C.hasKey = true;
    // Advanced before going down, so that the walk goes on with the next child when it comes back
    // up.
    ++L.index;
    ++c.depth;
    return true;
}

// The walk from the root, depth first, with the leaf records counted.
Result CBTreeHfs::CheckWalk(TreeCheck& c, bool* goOn) {
    BTCheckOut* out = c.out;
    *goOn = false;
    c.levels = static_cast<CheckLevel*>(m_pMM->Malloc(sizeof(CheckLevel) * 18, api::kMallocZero));
    if (c.levels == nullptr) {
        return api::kErrNoMemory;
    }
    CheckLevel* levels = c.levels;
    if (m_hdr.treeDepth != 0) {
        c.depth = 1;
        levels[1] = {};
        levels[1].number = m_hdr.rootNode;
        levels[1].index = -1;
    }
    while (c.depth > 0 && !c.stop) {
        CheckLevel& L = levels[c.depth];
        // First arrival at the node. The checks run in this order because each uses what the
        // former one has established: readable, then sorted, then in its right place.
        if (L.index < 0) {
            if (!CheckOpenNode(c, L) || !CheckNodeKeys(c, L) || !CheckNodePlace(c, L)) {
                break;
            }
            if (Kind(L.node) == kBTLeafNode) {
                if (!CheckLeaf(c, L)) {
                    break;
                }
                continue;
            }
            if (c.Cancelled()) {
                c.result = api::kErrCancelled;
                break;
            }
            L.index = 0;
            L.count = NumRecords(L.node);
        }
        // The children are done. The node is noted as the last one at its depth and the walk goes
        // back up.
        if (uint32_t(L.index) >= L.count) {
            c.lastAtLevel[c.depth] = L.number;
            PutINode(L.node);
            L.node = nullptr;
            --c.depth;
            continue;
        }
        if (!CheckDescend(c, L)) {
            break;
        }
    }
    // A break can leave nodes open on several levels at once. Their references are returned before
    // the levels are freed.
    for (int32_t i = 1; i <= 17; ++i) {
        if (levels[i].node != nullptr) {
            PutINode(levels[i].node);
            levels[i].node = nullptr;
        }
    }
    m_pMM->Free(levels);
    c.levels = nullptr;
    if (c.result != api::kOk) {
        return c.result;
    }
    // After such findings the counts gathered so far are incomplete, so the header must not be
    // corrected from them.
    if (c.stop || out->rebuild || out->status == -1 || out->status == 2) {
        DropClean();
        return api::kOk;
    }
    if (m_hdr.treeDepth != 0) {
        m_hdr.firstLeafNode = c.firstLeaf;
        m_hdr.lastLeafNode = c.lastLeaf;
    }
    // The counted number replaces the stored one and status 1 records the difference. Check's
    // caller has the header written.
    if (c.leafTotal != m_hdr.leafRecords) {
        m_hdr.leafRecords = c.leafTotal;
        out->status = 1;
    }
    *goOn = true;
    return api::kOk;
}

// The map chain must cover the node bitmap.
Result CBTreeHfs::CheckMapChain(TreeCheck& c, bool* goOn) {
    BTCheckOut* out = c.out;
    *goOn = false;
    const uint32_t bytes = c.bytes;
    uint32_t covered = 0;
    bool chainBad = false;
    Result r =
        ForEachMapNode([&](HfsNode* node, uint8_t*, uint32_t length, uint32_t next) -> Result {
            if (node->number != 0) {
                // The walk has marked the tree's nodes. A map node that is marked already is also
                // used by the tree, or occurs twice in the chain.
                if (TestBit(out->nodeBits, node->number)) {
                    c.Say("overlapped node allocation %x.", node->number);
                    out->status = -1;
                    chainBad = true;
                    return api::kErrInconsistent;
                }
                SetBit(&out->nodeBits, node->number);
                if (Kind(node) != kBTMapNode || NumRecords(node) != 1) {
                    c.Say("Invalid map node %x.", node->number);
                    out->status = -1;
                    chainBad = true;
                    return api::kErrInconsistent;
                }
                if (Height(node) != 0) {
                    c.Say("Invalid node (%x) height %x.", node->number, Height(node));
                }
            }
            covered += length;
            // The chain must end exactly with the record that covers the last byte. If 4000 bytes
            // are needed and the header node has 3840, a next node is required, and with its 4076
            // bytes that one must be the last.
            if ((covered >= bytes) != (next == 0)) {
                // Ends short, or goes on past the record that covers the end.
                if (covered < bytes || next != 0) {
                    c.Say("Invalid map node linkage (%x %x).", next,
                          covered >= bytes ? 0u : bytes - covered);
                    if (covered < bytes) {
                        // The map cannot describe every node: a map repair.
                        out->map = true;
                        return api::kErrNotFound;
                    }
                    out->status = -1;
                    chainBad = true;
                    return api::kErrInconsistent;
                }
            }
            // The link is checked here, before ForEachMapNode follows it.
            if (next != 0 && next >= m_hdr.totalNodes) {
                c.Say("Invalid map node linkage (%x %x).", next, 0u);
                out->status = -1;
                chainBad = true;
                return api::kErrInconsistent;
            }
            return api::kOk;
        });
    // Comes before the look at r, because the visitor stops the walk with an error code although
    // the finding is already in out.
    if (chainBad) {
        DropClean();
        return api::kOk;
    }
    if (r != api::kOk && r != api::kErrNotFound) {
        return r;
    }
    *goOn = true;
    return api::kOk;
}

// Free nodes that still hold data.
Result CBTreeHfs::CheckFreeNodes(TreeCheck& c) {
    BTCheckOut* out = c.out;
    uint8_t* raw = static_cast<uint8_t*>(m_pMM->Malloc(m_hdr.nodeSize, 0));
    if (raw == nullptr) {
        return api::kErrNoMemory;
    }
    // Counts the nodes that neither the tree nor the map chain uses. This becomes the free count,
    // so the step has to run after both have marked their nodes.
    uint32_t clear = 0;
    for (uint32_t n = 1; n < m_hdr.totalNodes; ++n) {
        if (TestBit(out->nodeBits, n)) {
            continue;
        }
        ++clear;
        // Read directly into one reused buffer, so that a scan over a large file does not fill the
        // cache.
        const Result r =
            m_pHost->TreeReadWrite(this, uint64_t(n) << m_shift, raw, m_hdr.nodeSize, false);
        if (r != api::kOk) {
            m_pMM->Free(raw);
            return r;
        }
        bool zero = true;
        for (uint32_t i = 0; i < m_hdr.nodeSize && zero; ++i) {
            zero = raw[i] == 0;
        }
        if (!zero) {
            out->unused.push_back(n);
        }
    }
    m_pMM->Free(raw);
    // Groups neighbouring numbers for the messages: 5, 6, 7 and 9 are reported as [0x5 0x8) and
    // 0x9.
    for (size_t i = 0; i < out->unused.size();) {
        size_t j = i + 1;
        while (j < out->unused.size() && out->unused[j] == out->unused[j - 1] + 1) {
            ++j;
        }
        if (j - i == 1) {
            c.Say("Unused node 0x%x is not erased.", out->unused[i]);
        } else {
            c.Say("Unused nodes [0x%x 0x%x) are not erased.", out->unused[i],
                  out->unused[j - 1] + 1);
        }
        i = j;
    }
    m_hdr.freeNodes = clear;
    return api::kOk;
}

// The header on disk against the header copy; the first difference is
// named, every corrected field is written by the caller's flush.
Result CBTreeHfs::CheckHeaderCopy(TreeCheck& c) {
    // The 14-byte descriptor and the 106-byte header record, read past the cache so that it is the
    // disk's state that is compared.
    uint8_t disk[120];
    const Result r = m_pHost->TreeReadWrite(this, 0, disk, 120, false);
    if (r != api::kOk) {
        return r;
    }
    BTHeaderMem stored = m_hdr;
    {
        HfsNode tmp = {};
        tmp.buffer = disk;
        // ReadHeader fills m_hdr and nothing else, so the corrected values are set aside and put
        // back after the parsed ones have been copied.
        const BTHeaderMem keep = m_hdr;
        ReadHeader(&tmp);
        stored = m_hdr;
        m_hdr = keep;
    }
    const struct {
        const char* name;
        uint32_t want;
        uint32_t have;
    } fields[] = {
        {"Invalid tree depth", m_hdr.treeDepth, stored.treeDepth},
        {"Invalid root node", m_hdr.rootNode, stored.rootNode},
        {"Invalid first leaf node", m_hdr.firstLeafNode, stored.firstLeafNode},
        {"Invalid last leaf node", m_hdr.lastLeafNode, stored.lastLeafNode},
        {"Invalid node size", m_hdr.nodeSize, stored.nodeSize},
        {"Invalid max key length", m_hdr.maxKeyLength, stored.maxKeyLength},
        {"Invalid total nodes", m_hdr.totalNodes, stored.totalNodes},
        {"Invalid free nodes", m_hdr.freeNodes, stored.freeNodes},
        {"Invalid leaf records", m_hdr.leafRecords, stored.leafRecords},
    };
    // One message is enough: the dirty flag has the whole header written, not just the field that
    // is named.
    for (const auto& f : fields) {
        if (f.want != f.have) {
            c.Say("%s. Must be %u instead of %u.", f.name, f.want, f.have);
            m_headerDirty = true;
            c.out->status = 1;
            break;
        }
    }
    return api::kOk;
}

// The map bits against the nodes in use.
Result CBTreeHfs::CheckMapBits(TreeCheck& c) {
    BTCheckOut* out = c.out;
    const uint32_t bytes = c.bytes;
    uint32_t offset = 0;
    const Result r =
        ForEachMapNode([&](HfsNode*, uint8_t* bits, uint32_t length, uint32_t) -> Result {
            // The bitmap is fully compared, so the walk ends early; kErrNotFound is taken as
            // success below.
            if (offset >= bytes) {
                return api::kErrNotFound;
            }
            const uint32_t piece = std::min(length, bytes - offset);
            bool differs = std::memcmp(bits, out->nodeBits.data() + offset, piece) != 0;
            // Bits past the file's nodes must be clear.
            for (uint32_t i = piece; i < length && !differs; ++i) {
                differs = bits[i] != 0;
            }
            if (differs) {
                c.Say("Invalid map node.");
                out->map = true;
            }
            offset += piece;
            return api::kOk;
        });
    if (r != api::kOk && r != api::kErrNotFound) {
        return r;
    }
    // The chain ended before the bitmap did, so some nodes have no bit on disk.
    if (offset < bytes) {
        c.Say("Invalid map node (zero tail).");
        out->map = true;
    }
    return api::kOk;
}

// The steps build on each other: the walk marks the tree's nodes, the chain step adds the map
// nodes, the free nodes follow from the marks, and header and map are compared with the result.
// Nothing is repaired on disk here except that dirty nodes may be written as the cache is emptied;
// the findings go to out.
Result CBTreeHfs::Check(api::IMessage* sink, BTCheckOut* out, BTRecordCallback callback,
                        void* context, bool progress) {
    out->status = 0;
    out->rebuild = false;
    out->map = false;
    out->unused.clear();
    out->nodeBits.clear();
    if (m_compare == nullptr) {
        return Fail(api::kErrInconsistent, __LINE__);
    }
    TreeCheck c{sink, out, callback, context, progress};
    if (m_id == kHfsCatalogFileID) {
        // The folder's name has 21 characters and starts with four zeros. These come from the
        // zeroed structure, so the constant is read from its fifth unit on. The key length is the
        // 4-byte parent, the 2-byte name length and 42 bytes of name: 48.
        const char16_t* const kPrivate = HFSPLUSMETADATAFOLDER + 4;
        c.privateKey.parentID = kHfsRootFolderID;
        c.privateKey.nodeName.length = 21;
        for (uint32_t i = 4; i < 21; ++i) {
            c.privateKey.nodeName.unicode[i] = uint8_t(kPrivate[i - 4]);
        }
        c.privateKey.keyLength = uint16_t(6 + 2 * 21);
    }
    bool goOn = false;
    Result r = CheckHeaderNode(c, &goOn);
    if (r == api::kOk && goOn) {
        r = CheckWalk(c, &goOn);
    }
    if (r != api::kOk || !goOn) {
        return r;
    }
    c.bytes = uint32_t(out->nodeBits.size());
    r = CheckMapChain(c, &goOn);
    if (r != api::kOk || !goOn) {
        return r;
    }
    r = CheckFreeNodes(c);
    if (r == api::kOk) {
        r = CheckHeaderCopy(c);
    }
    if (r == api::kOk) {
        r = CheckMapBits(c);
    }
    if (r != api::kOk) {
        return r;
    }
    DropClean();
    return api::kOk;
}

// Copies the map as one string of bytes in which bit n stands for node n. It can be longer than
// the node count needs, as the last record's spare bits come along.
Result CBTreeHfs::MapBits(std::vector<uint8_t>* bits) {
    bits->clear();
    return ForEachMapNode([&](HfsNode*, uint8_t* map, uint32_t length, uint32_t) -> Result {
        bits->insert(bits->end(), map, map + length);
        return api::kOk;
    });
}

// Makes the map equal to bits, which has one bit per node like the bitmap a check leaves in out.
// The changes are made in cached nodes and reach the disk with the next Flush.
Result CBTreeHfs::RepairMap(const std::vector<uint8_t>& bits, api::IMessage* sink) {
    const uint32_t bytes = uint32_t(bits.size());
    if (sink != nullptr) {
        sink->NewProgress(0, uint64_t(bytes), "Repairing %s (%u bytes)", LongName(), bytes);
    }
    uint32_t offset = 0;
    Result r =
        ForEachMapNode([&](HfsNode* node, uint8_t* map, uint32_t length, uint32_t) -> Result {
            const uint32_t piece = offset < bytes ? std::min(length, bytes - offset) : 0;
            bool changed = false;
            for (uint32_t i = 0; i < length; ++i) {
                // Map bytes behind the end of bits are cleared, as CheckMapBits expects them to
                // be.
                const uint8_t want = i < piece ? bits[offset + i] : 0;
                if (map[i] != want) {
                    map[i] = want;
                    changed = true;
                }
            }
            // Only nodes that differ are marked, so an intact part of the map is not written
            // again.
            if (changed) {
                node->dirty = true;
                ++m_changes;
            }
            offset += piece;
            if (sink != nullptr) {
                sink->StepIt(piece);
                if (sink->IsBreak(false)) {
                    return api::kErrCancelled;
                }
            }
            return api::kOk;
        });
    if (r == api::kOk) {
        // The free count follows the map.
        uint32_t used = 0;
        for (uint8_t b : bits) {
            used += uint32_t(__builtin_popcount(b));
        }
        m_hdr.freeNodes = m_hdr.totalNodes > used ? m_hdr.totalNodes - used : 0;
        m_headerDirty = true;
    }
    return r;
}

// Overwrites the listed nodes with zeros, straight on disk. The list must name free nodes, as
// out->unused from a check does; the map is not consulted here.
Result CBTreeHfs::EraseUnused(const std::vector<uint32_t>& nodes, api::IMessage* sink) {
    uint8_t* zero = static_cast<uint8_t*>(m_pMM->Malloc(m_hdr.nodeSize, api::kMallocZero));
    if (zero == nullptr) {
        return api::kErrNoMemory;
    }
    if (sink != nullptr) {
        sink->NewProgress(0, uint64_t(nodes.size()), "Erasing %u unused nodes of %s",
                          uint32_t(nodes.size()), LongName());
    }
    Result r = api::kOk;
    for (uint32_t n : nodes) {
        // A cached copy nobody refers to is dropped without being written, since it would no
        // longer match the disk and, if dirty, would later undo the erasing.
        auto it = m_cache.find(n);
        if (it != m_cache.end() && it->second->refs <= 0) {
            FreeNodeMemory(it->second);
            m_cache.erase(it);
        }
        r = m_pHost->TreeReadWrite(this, uint64_t(n) << m_shift, zero, m_hdr.nodeSize, true);
        if (r != api::kOk) {
            break;
        }
        if (sink != nullptr) {
            sink->StepIt(1);
        }
    }
    m_pMM->Free(zero);
    return r;
}

// Goes down the first child at each height to the lowest key of the tree, without comparing keys,
// and leaves the path there. IncPos can then walk the leaves in order. An empty tree gives
// kErrNotFound.
Result CBTreeHfs::GetFirstLeaf(void* data, uint32_t dataSize, uint32_t* dataLength, void* key,
                               uint32_t keySize, uint32_t* keyLength, HfsFindData* path) {
    if (m_hdr.treeDepth == 0) {
        return api::kErrNotFound;
    }
    if (path == nullptr) {
        path = &m_path;
    }
    ClearPath(path);
    ++path->counter;
    path->valid = true;
    uint32_t number = m_hdr.rootNode;
    for (uint32_t height = m_hdr.treeDepth; height >= 1; --height) {
        if (number == 0) {
            path->valid = false;
            return Fail(api::kErrInconsistent, __LINE__);
        }
        Result r = ReadLevel(height, number, path);
        if (r != api::kOk) {
            path->valid = false;
            return r;
        }
        path->entry[height].index = 0;
        if (height > 1) {
            r = GetChildNodeNum(path->entry[height].node, 0, &number);
            if (r != api::kOk) {
                path->valid = false;
                return r;
            }
        }
    }
    path->level = 1;
    NodeKey v;
    Result r = GetKey(path->entry[1].node, 0, &v);
    if (r != api::kOk) {
        return r;
    }
    // Without a data buffer the call only sets the position; the key is not returned either.
    if (data == nullptr) {
        return api::kOk;
    }
    uint8_t temp[kTempKey > kTempRec ? kTempKey : kTempRec];
    if (key != nullptr) {
        uint8_t out[kTempKey] = {};
        std::memset(temp, 0, sizeof(temp));
        std::memcpy(temp, v.record, std::min<uint32_t>(v.keySize, m_conv.maxKeySize));
        m_conv.keyToHost(out, temp);
        const uint32_t n = std::min({v.keySize, keySize, uint32_t(sizeof(out))});
        std::memcpy(key, out, n);
        if (keyLength != nullptr) {
            *keyLength = n;
        }
    }
    // The smallest of the record, the caller's buffer and the converter's limit, so the same count
    // serves for both copies.
    const uint32_t n = std::min({v.dataSize, dataSize, uint32_t(m_conv.maxRecSize)});
    uint8_t out[kTempRec] = {};
    std::memset(temp, 0, sizeof(temp));
    std::memcpy(temp, v.data, n);
    m_conv.recToHost(out, temp, n);
    std::memcpy(data, out, n);
    if (dataLength != nullptr) {
        *dataLength = n;
    }
    return api::kOk;
}

// Goes through the nodes by number and not through the index, so file records are also found in
// leaves that no index record leads to. They come in the order of the nodes, not of their keys.
Result CBTreeHfs::EnumerateFiles(api::IMessage* sink, FileRecordCallback callback, void* context) {
    const uint32_t total = m_hdr.totalNodes;
    if (total == 0) {
        return api::kOk;
    }
    if (sink != nullptr) {
        sink->NewProgress(0, total, "Scanning HFS catalog tree");
    }
    Result result = api::kOk;
    for (uint32_t number = 0; result == api::kOk && number < total; ++number) {
        HfsNode* node = nullptr;
        result = GetINode(number, &node, false);
        if (result != api::kOk) {
            break;
        }
        if (sink != nullptr) {
            sink->StepIt(1);
            if (sink->IsBreak(false)) {
                result = api::kErrCancelled;
            }
        }
        // A node that only looks like a leaf may lie about its records:
        // each is taken only where its offsets hold.
        if (result == api::kOk && Kind(node) == kBTLeafNode && CheckNode(node) == api::kOk) {
            for (uint32_t i = 0; result == api::kOk && i < NumRecords(node); ++i) {
                NodeKey v;
                // A record is taken if its key length is plausible, it is long enough for a whole
                // file record and it says it is one. Others are skipped and the scan goes on.
                if (GetKey(node, i, &v) != api::kOk ||
                    v.keySize > uint32_t(m_hdr.maxKeyLength) + 2 ||
                    v.dataSize < sizeof(HfsCatalogFile) ||
                    base::LoadBe16(v.data) != kHfsFileRecord) {
                    continue;
                }
                // The record lies in the node at an offset that is only even. It is copied and
                // converted into an aligned buffer, which the callback may use during the call.
                alignas(8) uint8_t out[sizeof(HfsCatalogFile)];
                uint8_t temp[sizeof(HfsCatalogFile)];
                std::memcpy(temp, v.data, sizeof(temp));
                m_conv.recToHost(out, temp, sizeof(temp));
                result = callback(reinterpret_cast<const HfsCatalogFile*>(out), context);
            }
        }
        PutINode(node);
    }
    DropClean();
    return result;
}

// Counts the folders directly inside a folder, including hard links to folders, by reading the
// records that follow its thread record. It uses its own path and leaves the tree's position
// alone.
Result CBTreeHfs::CountFolderRecords(uint32_t folder, uint32_t dirLinkFolder, uint32_t* count) {
    *count = 0;
    HfsFindData path;
    HfsCatalogKey key = {};
    key.keyLength = 6;
    key.parentID = folder;
    alignas(8) uint8_t data[kTempRec];
    alignas(8) uint8_t keyOut[kTempKey];
    uint32_t dataLength = 0;
    uint32_t keyLength = 0;
    // The name length is 0, so this finds the thread record, which sorts before the folder's
    // entries. If it is not a folder's thread the answer is kErrNotFound.
    Result r = FindRecord(&key, folder, data, sizeof(data), &dataLength, &path);
    if (r == api::kOk &&
        reinterpret_cast<const HfsCatalogThread*>(data)->recordType != kHfsFolderThread) {
        r = api::kErrNotFound;
    }
    while (r == api::kOk) {
        r = IncPos(1, data, sizeof(data), &dataLength, keyOut, sizeof(keyOut), &keyLength, &path);
        if (r == api::kErrNotFound) {
            r = api::kOk;
            break;
        }
        // A different parent means that the folder's entries are over. The end of the tree,
        // handled above, is a normal end as well.
        if (r != api::kOk || reinterpret_cast<const HfsCatalogKey*>(keyOut)->parentID != folder) {
            break;
        }
        const auto* rec = reinterpret_cast<const HfsCatalogRec*>(data);
        if (rec->recordType == kHfsFolderRecord) {
            // Besides real folders, a file record counts if it carries the link flag and the type
            // and creator of a folder link. Inside dirLinkFolder such files are not counted.
            ++*count;
        } else if (rec->recordType == kHfsFileRecord && folder != dirLinkFolder &&
                   (rec->file.flags & kHfsHasLinkChain) != 0 &&
                   rec->file.fileType == kHfsDirLinkType &&
                   rec->file.fileCreator == kHfsDirLinkCreator) {
            ++*count;
        }
    }
    ClearPath(&path);
    return r;
}

}  // namespace VOZD
