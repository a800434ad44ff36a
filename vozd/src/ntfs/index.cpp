// NTFS indexes: binding to a file record, the buffer cache, lookup and the
// two walks. Every offset and length read from a node is checked against
// the node before it is followed; a walk that would leave its node, go
// deeper than the path holds or come back to a buffer already on its path
// answers kErrInconsistent.
#include "vozd/src/ntfs/index.h"

#include <cstring>
#include <new>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/bitmap_attr.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/upcase.h"

namespace VOZD {

namespace {

constexpr uint32_t kTypeIndexRoot = 0x90;
constexpr uint32_t kTypeIndexAllocation = 0xA0;
constexpr uint32_t kTypeBitmap = 0xB0;
// InitEx refuses a root that asks for index buffers above this size, 1 MiB. The value also bounds
// what GetNode allocates for one node.
constexpr uint32_t kMaxBuffer = 0x100000;
// An entry can carry the child flag and still hold this value. The walks then treat it as a leaf
// entry and do not descend.
constexpr uint64_t kNoChild = ~uint64_t{0};
// Number of keyless entries one FindNextSorted call may step over. The 1000th ends the call with
// kErrInconsistent, so a tree full of empty nodes cannot keep the walk busy without result.
constexpr uint32_t kMaxLeafSteps = 999;

const NtfsDirEntry* E(const uint8_t* p) {
    return reinterpret_cast<const NtfsDirEntry*>(p);
}

// Answers 9 when size is not a power of two up to 2^25, so the result alone proves nothing. The
// caller has to shift back and compare: 4096 gives 12 and matches, 5000 gives 9, and 512 differs
// from 5000.
uint8_t ExactShift(uint64_t size) {
    for (uint8_t b = 0; b <= 25; ++b)
        if ((uint64_t{1} << b) == size)
            return b;
    return 9;
}

// Rounds down to a power of two: 8 gives 3, 6 gives 2. Zero also gives 0, which is why InitEx
// turns away a zero unit count before it calls here.
uint8_t FloorShift(uint32_t v) {
    uint8_t b = 0;
    while (v > 1) {
        v >>= 1;
        ++b;
    }
    return b;
}

// The tree links sit inside NtfsNode, so stepping back by the member's offset yields the node that
// owns them. A null link must not be passed in, because the subtraction would turn it into a wild
// pointer.
NtfsNode* NodeOf(rb_node* n) {
    return reinterpret_cast<NtfsNode*>(reinterpret_cast<uint8_t*>(n) - offsetof(NtfsNode, node));
}

}  // namespace

// --- collation -------------------------------------------------------------

int CompareUIntFunc(const void* a, uint32_t, const void* b, uint32_t, const void*) {
    // Both lengths are ignored, so the key passed in must hold at least four bytes. Entry keys
    // have passed ValidKey, which holds them to m_minKey.
    const uint32_t x = NtfsLoad32(static_cast<const uint8_t*>(a), 0);
    const uint32_t y = NtfsLoad32(static_cast<const uint8_t*>(b), 0);
    // Compared rather than subtracted: 1 minus 0xFFFFFFFF would wrap to 2 and reverse the order.
    return x < y ? -1 : x > y ? 1 : 0;
}

int CompareUIntsFunc(const void* a, uint32_t al, const void* b, uint32_t bl, const void*) {
    // Only whole 32-bit words that both keys have are compared, so a tail shorter than four bytes
    // has no say in the order.
    const uint32_t words = (al < bl ? al : bl) / 4;
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t x = NtfsLoad32(static_cast<const uint8_t*>(a), 4 * i);
        const uint32_t y = NtfsLoad32(static_cast<const uint8_t*>(b), 4 * i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    // With equal common words the shorter key sorts first: an 8-byte key comes before a 12-byte
    // key that begins with the same 8 bytes.
    return al < bl ? -1 : al > bl ? 1 : 0;
}

int CompareSDHEntryFunc(const void* a, uint32_t, const void* b, uint32_t, const void* context) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    // The hash at offset 0 is the primary key. The second word is looked at only between entries
    // with equal hashes.
    const uint32_t hx = NtfsLoad32(x, 0), hy = NtfsLoad32(y, 0);
    if (hx != hy)
        return hx < hy ? -1 : 1;
    // A null context asks for a match on the hash alone. Where several entries share the hash, the
    // bisection in IndexFindEntry may stop at whichever it probes first, not necessarily the
    // lowest.
    if (context == nullptr)
        return 0;
    const uint32_t ix = NtfsLoad32(x, 4), iy = NtfsLoad32(y, 4);
    return ix < iy ? -1 : ix > iy ? 1 : 0;
}

int CompareSidFunc(const void* a, uint32_t al, const void* b, uint32_t bl, const void*) {
    // Length decides before content. The unsigned difference is read as signed, so lengths 12 and
    // 28 give -16 and the shorter key sorts first. An empty key also leaves here, before a byte is
    // read.
    if (al == 0 || al != bl)
        return int(int32_t(al - bl));
    const auto* x = static_cast<const int8_t*>(a);
    const auto* y = static_cast<const int8_t*>(b);
    for (uint32_t i = 0; i < al; ++i)
        if (x[i] != y[i])
            return int(x[i]) - int(y[i]);
    return 0;
}

int CompareNtfsNamesFunc(const void* key, uint32_t keyLength, const void* entryKey,
                         uint32_t entryKeyLength, const void* context) {
    const auto* p = static_cast<const CompareNameParams*>(context);
    const auto* ek = static_cast<const uint8_t*>(entryKey);
    // The entry key comes from disk, so its fixed part must be present before the name length byte
    // is read.
    if (entryKeyLength < ntfs_fn::kName)
        return -1;
    const uint32_t bl = ek[ntfs_fn::kNameLength];
    // A name running out of its key sorts after every name.
    if (ntfs_fn::kName + 2 * bl > entryKeyLength)
        return -1;
    const auto* b = reinterpret_cast<const uint16_t*>(ek + ntfs_fn::kName);
    const uint16_t* a;
    uint32_t al;
    // The key comes in two forms. With bareName set it is just the characters and keyLength counts
    // 16-bit units; otherwise it is a complete file-name value, keyLength counts bytes, and the
    // name length is taken from inside it. Mixing the two units would misjudge the length by a
    // factor of two.
    if (p != nullptr && p->bareName != 0) {
        a = static_cast<const uint16_t*>(key);
        al = keyLength;
    } else {
        const auto* k = static_cast<const uint8_t*>(key);
        // A key too short for its own name answers 1, which sends the search past every keyed
        // entry instead of reading beyond the key.
        if (keyLength < ntfs_fn::kName)
            return 1;
        al = k[ntfs_fn::kNameLength];
        if (ntfs_fn::kName + 2 * al > keyLength)
            return 1;
        a = reinterpret_cast<const uint16_t*>(k + ntfs_fn::kName);
    }
    const uint16_t* table = p != nullptr ? p->upcase : nullptr;
    int r = CompareNtfsNames(a, al, b, bl, table);
    // The folded comparison decides first, since it is the order the tree is sorted by. Only a tie
    // is settled without the table, so "Readme" and "README" become distinct in case-sensitive
    // use. Entries in the DOS namespace are exempt and keep matching regardless of case.
    if (r == 0 && p != nullptr && p->caseSensitive != 0 &&
        ek[ntfs_fn::kNamespace] != ntfs_fn::kNamespaceDos)
        r = CompareNtfsNames(a, al, b, bl, nullptr);
    return r;
}

// --- the object ------------------------------------------------------------

CIndex::CIndex(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume, uint32_t minKey,
               IndexCompareFn compare)
    : m_memory(mm), m_volume(volume), m_minKey(minKey), m_compare(compare) {}

// The references of m_path2 are dropped before ReleaseAttributes, so that ClearTree can free those
// nodes. ClearTree spares nodes that are still referenced, and the loop at the end frees these
// whatever their count. A path held outside must therefore not be used once the index is gone.
CIndex::~CIndex() {
    m_memory->Free(m_scratch);
    m_scratch = nullptr;
    FreeCheckState();
    ReleasePath(&m_path2);
    ReleaseAttributes();
    // Nodes still held by a caller's path go too: the object is gone.
    while (m_nodes != nullptr) {
        NtfsNode* n = m_nodes;
        // The next head is chosen before the node is unlinked and freed. A node that is its own
        // successor is the last of the ring, and the list becomes empty.
        m_nodes = n->next == n ? nullptr : n->next;
        n->prev->next = n->next;
        n->next->prev = n->prev;
        m_memory->Free(n->buffer);
        m_memory->Free(n);
    }
    m_tree = nullptr;
}

api::IBaseLog* CIndex::GetLog() const {
    return m_volume != nullptr ? m_volume->GetLog() : nullptr;
}

// Unbinds the index from its record; InitEx also uses it to undo a partial setup. ClearTree runs
// before m_root is deleted because m_path.rootEntry points into the root's memory and has to be
// reset while that memory exists.
void CIndex::ReleaseAttributes() {
    DeleteAttributeObject(m_allocation);
    DeleteAttributeObject(m_bitmap);
    ClearTree();
    DeleteAttributeObject(m_root);
    m_record = nullptr;
}

// Gives back one reference taken by GetNode. The node stays cached at zero references, so a later
// GetNode finds it without a read; ClearTree is what frees it.
void CIndex::ReleaseNode(NtfsNode* node) {
    if (node != nullptr && node->refs > 0)
        --node->refs;
}

// Drops the one reference each level holds. The level slots keep their old pointers, but with
// depth 0 nobody reads them, and a second call releases nothing.
void CIndex::ReleasePath(NtfsFindData* path) {
    for (int32_t i = 0; i < path->depth && i < NtfsFindData::kMaxDepth; ++i)
        ReleaseNode(path->level[i].node);
    path->depth = 0;
    path->rootEntry = nullptr;
}

// Empties the cache except for nodes somebody still references. Changes not yet written are
// forgotten, for the kept nodes too, so whoever wants them on disk has to write them first, as
// Flush does.
void CIndex::ClearTree() {
    ReleasePath(&m_path);
    api::IBaseLog* log = GetLog();
    m_tree = nullptr;
    if (m_nodes == nullptr)
        return;
    NtfsNode* keep = nullptr;
    NtfsNode* n = m_nodes;
    do {
        // Read now because the node is either freed or relinked into the list of kept nodes below;
        // its next pointer cannot be followed afterwards.
        NtfsNode* next = n->next;
        if (n->dirty != 0) {
            if (log != nullptr)
                log->Trace(0x20, 8, "Forget dirty node (1) v=%x", n->vcn);
            n->dirty = 0;
        }
        if (n->refs > 0) {
            // Each kept node is first made a ring of one, then spliced in before keep, which puts
            // it at the tail and preserves the old order.
            n->next = n->prev = n;
            if (keep == nullptr) {
                keep = n;
            } else {
                n->prev = keep->prev;
                n->next = keep;
                keep->prev->next = n;
                keep->prev = n;
            }
        } else {
            m_memory->Free(n->buffer);
            m_memory->Free(n);
        }
        n = next;
    } while (n != m_nodes);
    m_nodes = keep;
    // The kept nodes go back into the tree.
    if (keep != nullptr) {
        NtfsNode* k = keep;
        do {
            // m_tree was simply set to null and the freed nodes were not erased one by one, so the
            // survivors are inserted again from scratch, ordered by vcn as GetNode expects.
            rb_node** slot = &m_tree;
            rb_node* parent = nullptr;
            while (*slot != nullptr) {
                parent = *slot;
                slot = k->vcn < NodeOf(parent)->vcn ? &parent->rb_left : &parent->rb_right;
            }
            k->node.link(parent, slot);
            k->node.insert_color(&m_tree);
            k = k->next;
        } while (k != keep);
    }
}

uint32_t CIndex::IndexedType() const {
    return m_root != nullptr ? NtfsLoad32(AttrValue(m_root->Header()), ntfs_ir::kIndexedType) : 0;
}

uint32_t CIndex::Collation() const {
    return m_root != nullptr ? NtfsLoad32(AttrValue(m_root->Header()), ntfs_ir::kCollation) : 0;
}

uint64_t CIndex::AllocationSize() const {
    return m_allocation != nullptr ? m_allocation->GetDataSize() : 0;
}

// Points into the memory of m_root, where the index header follows the fixed part of the value.
// m_root must be set; the public lookups and walks test it before they come here.
uint8_t* CIndex::RootHeader() const {
    return m_root->m_Header + m_root->Header().ValueOffset() + ntfs_ir::kHeader;
}

uint32_t CIndex::RootValueLength() const {
    return m_root->Header().ValueLength();
}

// Binds the index to the named root, allocation and bitmap of a record. Any earlier binding is
// dropped first, and on failure the object ends up unbound again, so no half-built state remains.
// An index without an allocation attribute is complete with the root alone.
Result CIndex::InitEx(CFileMFTRecord* record, const uint16_t* name, uint32_t nameLength) {
    api::IBaseLog* log = GetLog();
    ReleaseAttributes();
    if (record == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const Attribute* root = record->FindAttributeEx(nullptr, nullptr, kTypeIndexRoot, name,
                                                    nameLength, nullptr, nullptr);
    // The root must be resident, and both the value and the attribute around it must be long
    // enough for the fixed part, because the fields below are read without further checks.
    if (root == nullptr || root->NonResident() != 0 || !AttrSound(*root) ||
        root->ValueLength() < ntfs_ir::kSize ||
        root->Length() < uint32_t{root->ValueOffset()} + ntfs_ir::kSize)
        return NTFS_FAIL(log, api::kErrInconsistent);
    m_root = NewAttributeObject(m_memory, m_volume);
    if (m_root == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    Result r = m_root->Init(root, record, 0);
    if (r != api::kOk) {
        DeleteAttributeObject(m_root);
        return r;
    }
    m_record = record;
    // From here on m_record and m_root are set, so each error has to release everything taken so
    // far, not only the object being set up.
    auto fail = [&](Result code) {
        ReleaseAttributes();
        return NTFS_FAIL(log, code);
    };
    const uint8_t* value = AttrValue(m_root->Header());
    const uint32_t bufferSize = NtfsLoad32(value, ntfs_ir::kBufferSize);
    const uint32_t units = value[ntfs_ir::kUnits];
    if (units == 0)
        return fail(api::kErrInconsistent);
    m_unitsBits = FloorShift(units);
    m_bufferBits = ExactShift(bufferSize);
    const uint32_t cluster = m_volume->m_ClusterSize;
    // This comparison makes ExactShift's fallback of 9 harmless: a size that is no power of two
    // does not survive the shift back. It must come before m_bufferBits is relied on.
    if (bufferSize < 512 || bufferSize > kMaxBuffer || (uint32_t{1} << m_bufferBits) != bufferSize)
        return fail(api::kErrInconsistent);
    // A vcn counts clusters, or 512-byte units when a buffer is smaller than a cluster. With 64
    // KiB clusters and 4096-byte buffers the unit count must be 8, as 8 * 512 = 4096, and the
    // shift is 9. With 4096-byte clusters the count is 1 and the shift is m_ClusterBits.
    if (bufferSize < cluster) {
        if (units * 512 != bufferSize || ((cluster / 512) & (units - 1)) != 0)
            return fail(api::kErrInconsistent);
        m_unitShift = 9;
    } else {
        // As bufferSize is already known to be a power of two, equality here forces units to be
        // one as well. FloorShift then lost nothing, and m_unitsBits converts exactly between
        // slots and vcns.
        if ((uint64_t{units} << m_volume->m_ClusterBits) != bufferSize)
            return fail(api::kErrInconsistent);
        m_unitShift = m_volume->m_ClusterBits;
    }
    const uint8_t* h = value + ntfs_ir::kHeader;
    const uint32_t first = NtfsLoad32(h, ntfs_ih::kFirstEntry);
    const uint32_t used = NtfsLoad32(h, ntfs_ih::kUsed);
    const uint32_t allocated = NtfsLoad32(h, ntfs_ih::kAllocated);
    // Computed in 64 bits so that a huge length from disk cannot wrap and pass. The used part must
    // lie inside the value and leave 16 bytes for at least one entry header, since even an empty
    // index has its end entry.
    if (used > allocated || uint64_t{used} + ntfs_ir::kHeader > RootValueLength() ||
        uint64_t{first} + 16 > used)
        return fail(api::kErrInconsistent);

    const Attribute* alloc = record->FindAttributeEx(nullptr, nullptr, kTypeIndexAllocation, name,
                                                     nameLength, nullptr, nullptr);
    if (alloc == nullptr)
        return api::kOk;
    if (alloc->NonResident() == 0)
        return fail(api::kErrInconsistent);
    m_allocation = NewAttributeObject(m_memory, m_volume);
    if (m_allocation == nullptr)
        return fail(api::kErrNoMemory);
    r = m_allocation->Init(alloc, record, 0);
    if (r != api::kOk) {
        ReleaseAttributes();
        return r;
    }
    const uint64_t bytes = (m_allocation->GetDataSize() + m_volume->m_ClusterMask) &
                           ~uint64_t{m_volume->m_ClusterMask};
    // The allocation, rounded up to whole clusters, must hold a whole number of buffers. With four
    // units per buffer m_unitsBits is 2; five units leave 5 & 3 = 1 and are refused.
    if (((bytes >> m_unitShift) & ((uint64_t{1} << m_unitsBits) - 1)) != 0)
        return fail(api::kErrInconsistent);
    const Attribute* bitmap =
        record->FindAttributeEx(nullptr, nullptr, kTypeBitmap, name, nameLength, nullptr, nullptr);
    // An allocation needs its bitmap, as the bitmap tells which buffers are live. The size limit
    // of 0x20000000 bytes equals 2^32 bits, so a non-resident bitmap stays below that many slots.
    if (bitmap == nullptr || (bitmap->NonResident() != 0 && bitmap->DataSize() >= 0x20000000))
        return fail(api::kErrInconsistent);
    m_bitmap = NewAttributeObject(m_memory, m_volume);
    if (m_bitmap == nullptr)
        return fail(api::kErrNoMemory);
    r = m_bitmap->Init(bitmap, record, 0);
    if (r != api::kOk) {
        ReleaseAttributes();
        return r;
    }
    RefreshUnits();
    return api::kOk;
}

// Has to run again after the allocation changes size, as OpenBuffer measures against m_units. A
// partial unit counts as one: 0x2800 bytes in units of 0x1000 give 3.
void CIndex::RefreshUnits() {
    if (m_allocation == nullptr) {
        m_units = 0;
        return;
    }
    const uint64_t unit = uint64_t{1} << m_unitShift;
    m_units = (m_allocation->GetDataSize() + unit - 1) >> m_unitShift;
}

// --- buffers ---------------------------------------------------------------

Result CIndex::ReadIndexBufferRaw(uint32_t vcn, uint8_t* buffer) {
    api::IBaseLog* log = GetLog();
    if (m_allocation == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint32_t size = BufferSize();
    const uint64_t offset = uint64_t{vcn} << m_unitShift;
    // Bytes beyond the valid size were never written, so a buffer reaching past it is refused
    // instead of being read as an index node.
    if (offset + size > m_allocation->GetValidSize())
        return NTFS_FAIL(log, api::kErrInconsistent);
    Result r = m_allocation->ReadWriteRaw(offset, buffer, size, false);
    if (r != api::kOk)
        return r;
    (void)CFileSystemNtfs::CorrectFixups(buffer, size, false);
    const uint32_t usa = NtfsLoad16(buffer, ntfs_msh::kUsaOffset);
    const uint32_t count = NtfsLoad16(buffer, ntfs_msh::kUsaCount);
    const uint8_t* h = buffer + ntfs_ib::kHeader;
    const uint32_t first = NtfsLoad32(h, ntfs_ih::kFirstEntry);
    const uint32_t used = NtfsLoad32(h, ntfs_ih::kUsed);
    const uint32_t allocated = NtfsLoad32(h, ntfs_ih::kAllocated);
    // A buffer is accepted only if it names its own vcn, which exposes a block that belongs
    // elsewhere. The fixup array needs one word plus one per 512 bytes, so 9 for a 4096-byte
    // buffer, and must end before the first entry. The used part must fit the allocated part, and
    // that must fit the buffer; the entry functions rely on this when they check against used
    // alone.
    const bool sound = NtfsLoad32(buffer, 0) == kNtfsSigIndx && usa >= 0x28 && usa % 2 == 0 &&
                       NtfsLoad64(buffer, ntfs_ib::kVcn) == vcn &&
                       uint64_t{usa} + 2ull * count < uint64_t{first} + ntfs_ib::kHeader &&
                       count == size / 512 + 1 && first % 8 == 0 &&
                       uint64_t{allocated} + ntfs_ib::kHeader <= size && used <= allocated &&
                       uint64_t{first} + 16 <= used;
    if (!sound) {
        if (log != nullptr)
            log->Trace(2, 0, "Index buffer v=%x of r=%x is corrupt", vcn,
                       m_record != nullptr ? m_record->m_Number : 0);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    return api::kOk;
}

// Returns the cached node or reads it in, with one reference added for the caller, who gives it
// back through ReleaseNode. With bit 0 of flags set, a node not yet cached is created without
// reading, and the caller has to fill the buffer.
Result CIndex::GetNode(uint32_t vcn, NtfsNode** out, uint32_t flags) {
    *out = nullptr;
    ++m_NodeGets;
    rb_node** slot = &m_tree;
    rb_node* parent = nullptr;
    // When the search fails, slot is the empty link where this vcn belongs and parent is the node
    // above it. Both are used for linking further down, so nothing in between may alter the tree.
    while (*slot != nullptr) {
        NtfsNode* n = NodeOf(*slot);
        if (n->vcn == vcn) {
            ++n->refs;
            *out = n;
            return api::kOk;
        }
        parent = *slot;
        slot = vcn < n->vcn ? &(*slot)->rb_left : &(*slot)->rb_right;
    }
    auto* n = static_cast<NtfsNode*>(m_memory->Malloc(sizeof(NtfsNode), 1));
    uint8_t* buffer = static_cast<uint8_t*>(m_memory->Malloc(BufferSize(), 0));
    if (n == nullptr || buffer == nullptr) {
        m_memory->Free(n);
        m_memory->Free(buffer);
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    }
    // The node is read and checked before it joins the tree and the list, so a failed read leaves
    // the cache as it was and a corrupt buffer cannot be handed out by a later call.
    if ((flags & 1) == 0) {
        ++m_NodeReads;
        const Result r = ReadIndexBufferRaw(vcn, buffer);
        if (r != api::kOk) {
            m_memory->Free(n);
            m_memory->Free(buffer);
            return r;
        }
    }
    n->vcn = vcn;
    n->buffer = buffer;
    n->refs = 1;
    n->node.link(parent, slot);
    n->node.insert_color(&m_tree);
    if (m_nodes == nullptr) {
        n->next = n->prev = n;
        m_nodes = n;
    } else {
        // Inserted before the head, which in a ring is the tail. m_nodes itself stays, and nodes
        // remain in the order they were loaded.
        n->next = m_nodes;
        n->prev = m_nodes->prev;
        m_nodes->prev->next = n;
        m_nodes->prev = n;
    }
    *out = n;
    return api::kOk;
}

// --- entries in one node ---------------------------------------------------

uint8_t* CIndex::FirstEntry(uint8_t* header) const {
    // Null means that the entry header or the stated length does not fit into the used part. A
    // sound empty node still returns an entry, its last one, so null is not the sign for empty.
    const uint32_t used = NtfsLoad32(header, ntfs_ih::kUsed);
    const uint32_t first = NtfsLoad32(header, ntfs_ih::kFirstEntry);
    if (uint64_t{first} + 16 > used)
        return nullptr;
    uint8_t* e = header + first;
    const uint32_t length = E(e)->Length();
    if (length < 16 || uint64_t{first} + length > used)
        return nullptr;
    return e;
}

uint8_t* CIndex::NextEntry(uint8_t* header, uint8_t* entry, bool* bad) const {
    *bad = false;
    // Null has two meanings, told apart by bad: false here for the regular end of the node, true
    // below when the next entry would leave the used part.
    if (E(entry)->IsLast())
        return nullptr;
    const uint32_t used = NtfsLoad32(header, ntfs_ih::kUsed);
    // The current entry must already have passed the length check. Its length is then at least 16,
    // so each step moves forward and a loop over the node ends.
    const uint64_t offset = uint64_t(entry - header) + E(entry)->Length();
    if (offset + 16 > used) {
        *bad = true;
        return nullptr;
    }
    uint8_t* next = header + offset;
    const uint32_t length = E(next)->Length();
    if (length < 16 || offset + length > used) {
        *bad = true;
        return nullptr;
    }
    return next;
}

// Tells whether the entry has a key that a comparator may read. The last entry has none. For
// m_minKey 4 the entry must be at least 20 bytes long, and the key has to fit behind the 16-byte
// header.
bool CIndex::ValidKey(const uint8_t* entry) const {
    const NtfsDirEntry* e = E(entry);
    return !e->IsLast() && e->Length() >= m_minKey + 16 && e->KeyLength() >= m_minKey &&
           uint32_t{e->KeyLength()} + 16 <= e->Length();
}

// Finds the key in one node, or else the first entry that sorts after it, whose child is where the
// search continues. Entries differ in length and cannot be indexed directly, so their addresses
// are first gathered in m_scratch and then bisected. Null means that the node could not be walked
// or memory ran out.
uint8_t* CIndex::IndexFindEntry(uint8_t* header, const void* key, uint32_t keyLength,
                                const void* context, int* cmp) {
    *cmp = -1;
    const uint32_t used = NtfsLoad32(header, ntfs_ih::kUsed);
    const uint32_t allocated = NtfsLoad32(header, ntfs_ih::kAllocated);
    if (m_scratch == nullptr) {
        m_scratch = static_cast<uint8_t**>(m_memory->Malloc(50 * sizeof(uint8_t*), 0));
        if (m_scratch == nullptr)
            return nullptr;
        m_scratchCapacity = 50;
    }
    uint32_t count = 0;
    uint64_t offset = NtfsLoad32(header, ntfs_ih::kFirstEntry);
    while (true) {
        if (offset + 16 > used)
            return nullptr;
        uint8_t* e = header + offset;
        const uint32_t length = E(e)->Length();
        if (length < 16 || offset + length > used)
            return nullptr;
        if (count == m_scratchCapacity) {
            // An entry takes at least 16 bytes, so a node cannot hold more than allocated / 16 of
            // them. A count above that ends the search before the table grows again.
            if (count > allocated / 16 + 2)
                return nullptr;
            // Doubles and then rounds down to a multiple of eight after adding 7: 50 becomes 107 &
            // ~7 = 104. The array is kept for later searches, so growth is rare.
            const uint32_t grown = (2 * m_scratchCapacity + 7) & ~7u;
            auto* bigger = static_cast<uint8_t**>(m_memory->Malloc(grown * sizeof(uint8_t*), 0));
            if (bigger == nullptr)
                return nullptr;
            std::memcpy(bigger, m_scratch, count * sizeof(uint8_t*));
            m_memory->Free(m_scratch);
            m_scratch = bigger;
            m_scratchCapacity = grown;
        }
        m_scratch[count++] = e;
        if (E(e)->IsLast())
            break;
        offset += length;
    }
    uint32_t lo = 0, hi = count;
    // Entries before lo sort below the key, those from hi on above it. With keys 10, 20, 30 and
    // the end entry, a search for 25 probes 30 and sets hi to 2, probes 20 and sets lo to 2, and
    // returns 30 with cmp at -1.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint8_t* e = m_scratch[mid];
        // An entry without a usable key counts as greater than any key. This lets the last entry
        // catch a key larger than all others, so that its child is searched.
        const int c =
            ValidKey(e) ? m_compare(key, keyLength, E(e)->Key(), E(e)->KeyLength(), context) : -1;
        if (c == 0) {
            *cmp = 0;
            return m_scratch[mid];
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return m_scratch[lo < count ? lo : count - 1];
}

uint8_t* CIndex::LevelHeader(const NtfsFindData* path, int32_t level) const {
    // Level -1 stands for the root. Callers pass depth - 1, so an empty path selects the root
    // without a special case.
    return level < 0 ? RootHeader() : path->level[level].node->buffer + ntfs_ib::kHeader;
}

// Loads the child of entry and appends it to the path, which then owns the reference. The level's
// entry is null until the caller sets it. On failure the path is unchanged.
Result CIndex::Descend(NtfsFindData* path, uint8_t* entry, NtfsNode** node) {
    api::IBaseLog* log = GetLog();
    *node = nullptr;
    const uint64_t child = E(entry)->ChildVcn();
    // Depth bounds the fixed level array, and GetNode takes a 32-bit vcn, so a larger child value
    // would be cut to a different buffer if it got through.
    if (path->depth >= NtfsFindData::kMaxDepth || child > 0xFFFFFFFFull ||
        m_allocation == nullptr) {
        if (log != nullptr)
            log->Trace(2, 0, "Index of r=%x: child v=%llx at depth %d is refused",
                       m_record != nullptr ? m_record->m_Number : 0,
                       static_cast<unsigned long long>(child), path->depth);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    // A node that is its own ancestor would make the descent circle. Checking the current path is
    // enough for that, as a circle has to return to one of its nodes.
    for (int32_t i = 0; i < path->depth; ++i) {
        if (path->level[i].node->vcn == child) {
            if (log != nullptr)
                log->Trace(2, 0, "Index of r=%x: child v=%x is already on the path",
                           m_record != nullptr ? m_record->m_Number : 0, uint32_t(child));
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
    }
    NtfsNode* n = nullptr;
    const Result r = GetNode(uint32_t(child), &n, 0);
    if (r != api::kOk)
        return r;
    path->level[path->depth].node = n;
    path->level[path->depth].entry = nullptr;
    ++path->depth;
    *node = n;
    return api::kOk;
}

// --- lookup ----------------------------------------------------------------

Result CIndex::FindEntry(const void* key, uint32_t keyLength, const void* context, int* cmp,
                         uint8_t** entry) {
    // On success m_path stands at the returned entry, and callers use it to learn which node holds
    // that entry. On a miss cmp is -1 and entry is not null: it is the leaf entry before which the
    // key would go.
    api::IBaseLog* log = GetLog();
    *cmp = -1;
    *entry = nullptr;
    if (keyLength == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (m_root == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // The path may still stand at the entry sought.
    uint8_t* current = m_path.depth > 0 ? m_path.level[m_path.depth - 1].entry : m_path.rootEntry;
    if (current != nullptr && ValidKey(current)) {
        const uint8_t* h = LevelHeader(&m_path, m_path.depth - 1);
        // The cached entry must still end within its node's allocated part before its key is
        // compared. A match saves the whole descent and leaves the path as it is.
        const uint64_t end = uint64_t(current - h) + E(current)->Length();
        if (end <= NtfsLoad32(h, ntfs_ih::kAllocated) &&
            m_compare(key, keyLength, E(current)->Key(), E(current)->KeyLength(), context) == 0) {
            *cmp = 0;
            *entry = current;
            return api::kOk;
        }
    }
    ReleasePath(&m_path);
    int c = -1;
    uint8_t* e = IndexFindEntry(RootHeader(), key, keyLength, context, &c);
    if (e == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    m_path.rootEntry = e;
    // Keys also live in inner nodes, so a match can end the descent above the leaves. The path is
    // then shorter, with its last level, or the root, holding the match.
    while (c != 0 && E(e)->HasChild() && E(e)->ChildVcn() != kNoChild) {
        NtfsNode* n = nullptr;
        Result r = Descend(&m_path, e, &n);
        if (r != api::kOk)
            return r;
        e = IndexFindEntry(BufferHeader(n), key, keyLength, context, &c);
        if (e == nullptr)
            return NTFS_FAIL(log, api::kErrInconsistent);
        m_path.level[m_path.depth - 1].entry = e;
    }
    *cmp = c == 0 ? 0 : -1;
    *entry = e;
    return api::kOk;
}

// Compares entry after entry in storage order and so finds a key even where the tree is not sorted
// by m_compare. Unlike FindEntry, a miss returns kOk with a null entry, so there is no insertion
// point to use. It moves m_path, which then has at most one level.
Result CIndex::FindEntrySlow(const void* key, uint32_t keyLength, const void* context, int* cmp,
                             uint8_t** entry) {
    *cmp = -1;
    *entry = nullptr;
    if (keyLength == 0)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    uint8_t* e = nullptr;
    uint64_t position = 0;
    while (true) {
        const Result r = FindNextNonSorted(&e, &position, &m_path);
        if (r != api::kOk)
            return r;
        if (e == nullptr)
            return api::kOk;
        const uint8_t* h = LevelHeader(&m_path, m_path.depth - 1);
        const uint64_t end = uint64_t(e - h) + E(e)->Length();
        if (end <= NtfsLoad32(h, ntfs_ih::kAllocated) &&
            m_compare(key, keyLength, E(e)->Key(), E(e)->KeyLength(), context) == 0) {
            *cmp = 0;
            *entry = e;
            return api::kOk;
        }
    }
}

// --- key order -------------------------------------------------------------

Result CIndex::FindNextSorted(uint8_t** entry) {
    api::IBaseLog* log = GetLog();
    if (m_root == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    NtfsFindData& p = m_path;
    // Gives the entry slot at the end of the path as a reference, so that it can be both read and
    // advanced. It has to be called again after each change of depth, as it then refers to another
    // slot.
    auto current = [&]() -> uint8_t*& {
        return p.depth > 0 ? p.level[p.depth - 1].entry : p.rootEntry;
    };
    uint8_t* e;
    // The caller's pointer serves only as a flag: null starts over, anything else continues from
    // m_path. A FindEntry between two calls therefore moves the walk to the place it found.
    if (*entry == nullptr) {
        ReleasePath(&p);
        e = FirstEntry(RootHeader());
        if (e == nullptr)
            return api::kOk;
        p.rootEntry = e;
    } else {
        e = current();
        // This is also the state after a finished walk, as the end sets rootEntry to null. Asking
        // on without restarting gives kErrInvalid.
        if (e == nullptr)
            return NTFS_FAIL(log, api::kErrInvalid);
        *entry = nullptr;
        if (E(e)->IsLast()) {
            e = nullptr;  // ascend below
        } else {
            bool bad = false;
            e = NextEntry(LevelHeader(&p, p.depth - 1), e, &bad);
            // The current entry is not the last, so a missing successor means a broken node and
            // not its end.
            if (bad || e == nullptr)
                return NTFS_FAIL(log, api::kErrInconsistent);
            current() = e;
        }
    }
    uint32_t steps = 0;
    bool descend = e != nullptr;
    while (true) {
        if (descend) {
            e = current();
            // A child holds the keys that sort before its entry, so it is visited first. If 20 in
            // the root has a child with 10 and 15, the walk returns 10, 15, 20.
            while (E(e)->HasChild() && E(e)->ChildVcn() != kNoChild) {
                NtfsNode* n = nullptr;
                const Result r = Descend(&p, e, &n);
                if (r != api::kOk)
                    return r;
                e = FirstEntry(BufferHeader(n));
                if (e == nullptr) {
                    // Descend has already put this node on the path. Without taking it off, the
                    // path would end in a level with a null entry.
                    ReleaseNode(n);
                    --p.depth;
                    return NTFS_FAIL(log, api::kErrInconsistent);
                }
                p.level[p.depth - 1].entry = e;
            }
            // The deepest entry reached may have no key, as in an empty leaf that holds just its
            // end entry. Such an entry is not returned; the walk goes on to its right or upward.
            if (ValidKey(e)) {
                *entry = e;
                return api::kOk;
            }
            if (++steps > kMaxLeafSteps)
                return NTFS_FAIL(log, api::kErrInconsistent);
            if (!E(e)->IsLast()) {
                bool bad = false;
                uint8_t* next = NextEntry(LevelHeader(&p, p.depth - 1), e, &bad);
                if (bad || next == nullptr)
                    return NTFS_FAIL(log, api::kErrInconsistent);
                current() = next;
                continue;
            }
        }
        // Ascend: the subtree under the current last entry is finished.
        e = current();
        // Leaving a node returns to the parent entry it was reached from. If that is a last entry
        // too, its node is finished as well and the ascent continues.
        while (e != nullptr && E(e)->IsLast()) {
            if (p.depth == 0) {
                p.rootEntry = nullptr;
                return api::kOk;
            }
            ReleaseNode(p.level[p.depth - 1].node);
            --p.depth;
            e = current();
        }
        if (e == nullptr)
            return api::kOk;
        // The subtree below this entry is done, so its own key is next in order. It is returned
        // without descending again, which would repeat the subtree.
        if (ValidKey(e)) {
            *entry = e;
            return api::kOk;
        }
        if (++steps > kMaxLeafSteps)
            return NTFS_FAIL(log, api::kErrInconsistent);
        bool bad = false;
        uint8_t* next = NextEntry(LevelHeader(&p, p.depth - 1), e, &bad);
        if (bad || next == nullptr)
            return NTFS_FAIL(log, api::kErrInconsistent);
        current() = next;
        descend = true;
    }
}

// --- storage order ---------------------------------------------------------

uint64_t CIndex::PositionOf(const NtfsFindData* path, const uint8_t* entry) const {
    // Root entries count from the root's index header, and buffer entries start at m_RecordSize.
    // With a record size of 1024 and 4096-byte units, an entry 0x40 bytes past the header of vcn 2
    // gets 1024 + 8192 + 64 = 9280. FindNextNonSorted turns this back into a slot number.
    if (path->depth == 0)
        return uint64_t(entry - RootHeader());
    const NtfsNode* n = path->level[0].node;
    return uint64_t{m_volume->m_RecordSize} + (uint64_t{n->vcn} << m_unitShift) +
           uint64_t(entry - (n->buffer + ntfs_ib::kHeader));
}

// Moves the path to the first live buffer at or after fromSlot. Running out of buffers is kOk with
// a null entry, the regular end of the walk. Only level 0 is released, so the path must not be
// deeper than one level.
Result CIndex::OpenBuffer(NtfsFindData* path, uint64_t fromSlot, uint8_t** entry) {
    *entry = nullptr;
    if (m_allocation == nullptr || m_bitmap == nullptr)
        return api::kOk;
    const int64_t bit = GetUsedBit(fromSlot, m_bitmap);
    if (bit < 0)
        return api::kOk;
    // A bitmap bit stands for one buffer, while a vcn counts units. With 8 units per buffer slot 3
    // is vcn 24. Bits set beyond the allocation end the walk.
    const uint64_t vcn = uint64_t(bit) << m_unitsBits;
    if (vcn >= m_units || vcn > 0xFFFFFFFFull)
        return api::kOk;
    NtfsNode* n = nullptr;
    const Result r = GetNode(uint32_t(vcn), &n, 0);
    if (r != api::kOk)
        return r;
    // The old node is released only after the new one has been obtained, so a failed read leaves
    // the path where it was.
    if (path->depth > 0)
        ReleaseNode(path->level[0].node);
    path->depth = 1;
    path->level[0].node = n;
    uint8_t* e = FirstEntry(BufferHeader(n));
    path->level[0].entry = e;
    if (e == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    *entry = e;
    return api::kOk;
}

// Walks the root and then each live buffer without following child links, so entries come in no
// key order. With a null entry it starts at position, otherwise it continues from the path, which
// must be the one used before. Without a path it uses m_path and so moves the place FindEntry and
// FindNextSorted work from.
Result CIndex::FindNextNonSorted(uint8_t** entry, uint64_t* position, NtfsFindData* path) {
    api::IBaseLog* log = GetLog();
    NtfsFindData* p = path != nullptr ? path : &m_path;
    if (m_root == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint8_t* e = nullptr;
    auto nextSlot = [&]() -> uint64_t {
        // From the root the walk goes to slot 0. From a buffer it takes the following slot: vcn 24
        // with 8 units per buffer is slot 3, so 4 is next.
        return p->depth == 0 ? 0 : (uint64_t{p->level[0].node->vcn} >> m_unitsBits) + 1;
    };
    auto advance = [&](uint8_t* from) -> Result {
        bool bad = false;
        uint8_t* h = p->depth == 0 ? RootHeader() : BufferHeader(p->level[0].node);
        uint8_t* next = NextEntry(h, from, &bad);
        if (bad)
            return NTFS_FAIL(log, api::kErrInconsistent);
        if (next != nullptr) {
            e = next;
            if (p->depth == 0)
                p->rootEntry = e;
            else
                p->level[0].entry = e;
            return api::kOk;
        }
        // The node is done: the next live buffer.
        const uint64_t slot = nextSlot();
        return OpenBuffer(p, slot, &e);
    };
    if (*entry != nullptr) {
        uint8_t* cur = p->depth == 0 ? p->rootEntry : p->level[0].entry;
        // rootEntry stays set while the walk is in the buffers and marks the path as started. A
        // path that was released or never used is refused.
        if (p->rootEntry == nullptr || cur == nullptr)
            return NTFS_FAIL(log, api::kErrInvalid);
        *entry = nullptr;
        const Result r = advance(cur);
        if (r != api::kOk || e == nullptr)
            return r;
    } else {
        RefreshUnits();
        uint8_t* first = FirstEntry(RootHeader());
        if (first == nullptr)
            return api::kOk;
        ReleasePath(p);
        p->rootEntry = first;
        // Resuming is exact to the node, not to the entry: a position inside the root starts again
        // at its first entry, and one inside a buffer at that buffer's first entry. The caller has
        // to expect entries it has already seen.
        const uint64_t pos = position != nullptr ? *position : 0;
        if (pos < m_volume->m_RecordSize) {
            e = first;
        } else {
            // Undoes PositionOf: 9280 - 1024 = 8256, and shifted by 12 bits for 4096-byte buffers
            // that is slot 2.
            const uint64_t slot = (pos - m_volume->m_RecordSize) >> m_bufferBits;
            const Result r = OpenBuffer(p, slot, &e);
            if (r != api::kOk || e == nullptr)
                return r;
        }
    }
    // Entries without a key are stepped over; slots only grow, so the walk
    // ends.
    while (!ValidKey(e)) {
        const Result r = advance(e);
        if (r != api::kOk || e == nullptr)
            return r;
    }
    *entry = e;
    if (position != nullptr)
        *position = PositionOf(p, e);
    return api::kOk;
}

// --- queries ---------------------------------------------------------------

Result CIndex::GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) {
    *empty = true;
    uint64_t d = 0, f = 0;
    // A private path, so that counting does not disturb m_path. It holds a reference on a node,
    // which is why the loop leaves by break to the release below instead of returning.
    NtfsFindData path{};
    uint8_t* e = nullptr;
    uint64_t position = 0;
    Result r = api::kOk;
    const uint32_t self = m_record->m_Number;
    const uint16_t sequence = m_record->GetSequence();
    while (true) {
        r = FindNextNonSorted(&e, &position, &path);
        if (r != api::kOk || e == nullptr)
            break;
        const NtfsDirEntry* x = E(e);
        // A file with separate long and DOS names has two entries here. Skipping the DOS one keeps
        // it from being counted twice.
        if (x->KeyLength() < 68 || x->Key()[ntfs_fn::kNamespace] == ntfs_fn::kNamespaceDos)
            continue;
        const MFTReference parent = MFTReference::Load(x->Key());
        // An entry whose key names another parent, or this record under a different sequence, does
        // not belong to this directory. It is left out of the counts and of the emptiness test,
        // and the volume is marked dirty.
        if (parent.number != self || parent.high != 0 || parent.sequence != sequence) {
            m_volume->MarkVolumeDirty();
            continue;
        }
        *empty = false;
        // When only emptiness is asked for, the first entry that counts settles it and the rest of
        // the index is not read.
        if (dirs == nullptr && files == nullptr)
            break;
        if ((NtfsLoad32(x->Key(), ntfs_fn::kFileAttributes) & 0x10000000) != 0)
            ++d;
        else
            ++f;
    }
    ReleasePath(&path);
    // The counts are written only after a complete walk. On an error dirs and files keep the
    // caller's values, while empty has already been written.
    if (r != api::kOk)
        return r;
    if (dirs != nullptr)
        *dirs = d;
    if (files != nullptr)
        *files = f;
    return api::kOk;
}

bool CIndex::IsDirty() const {
    if (m_root != nullptr && m_root->IsDirty())
        return true;
    if ((m_allocation != nullptr && m_allocation->IsDirty()) ||
        (m_bitmap != nullptr && m_bitmap->IsDirty()))
        return true;
    if (m_nodes != nullptr) {
        const NtfsNode* n = m_nodes;
        do {
            if (n->dirty != 0)
                return true;
            n = n->next;
        } while (n != m_nodes);
    }
    return false;
}

// Only resets the flags and writes nothing. The same objects and nodes are covered that IsDirty
// looks at, so IsDirty should answer false afterwards.
void CIndex::ClearDirty() {
    if (m_root != nullptr)
        m_root->m_Dirty = 0;
    if (m_allocation != nullptr)
        m_allocation->m_Dirty = 0;
    if (m_bitmap != nullptr)
        m_bitmap->m_Dirty = 0;
    if (m_nodes != nullptr) {
        NtfsNode* n = m_nodes;
        do {
            n->dirty = 0;
            n = n->next;
        } while (n != m_nodes);
    }
}

// Writes in a fixed order: the buffers, then the trimmed root, then the attribute headers into the
// record. An error does not stop the later steps; the first one is remembered and returned.
Result CIndex::Flush() {
    Result first = api::kOk;
    if (m_nodes != nullptr && m_allocation != nullptr) {
        NtfsNode* n = m_nodes;
        do {
            if (n->dirty != 0) {
                const Result r = WriteIndexBufferRaw(n);
                if (r != api::kOk && first == api::kOk)
                    first = r;
            }
            n = n->next;
        } while (n != m_nodes);
    }
    // Unreferenced clean nodes leave the cache.
    const NtfsFindData keep = m_path;
    // ClearTree releases whatever m_path holds. Hiding the path behind an empty one keeps its
    // references counted, so its nodes survive and the restored path still points at live memory.
    m_path = NtfsFindData{};
    ClearTree();
    m_path = keep;
    // A root left with room by removals is written at its used size.
    if (m_root != nullptr && m_root->IsDirty()) {
        const uint32_t used = NtfsLoad32(RootHeader(), ntfs_ih::kUsed);
        // Trimming is skipped when the root is already exact, with used equal to allocated and the
        // value ending right there. It has to precede the header update below so that the record
        // receives the shortened value.
        if (used != NtfsLoad32(RootHeader(), ntfs_ih::kAllocated) ||
            RootValueLength() != ntfs_ir::kHeader + used) {
            const Result r = ResizeRootValue(ntfs_ir::kHeader + used);
            if (r != api::kOk && first == api::kOk)
                first = r;
        }
    }
    // The headers of the index's attributes go into the record.
    for (CAttribute* a : {m_root, m_allocation, m_bitmap}) {
        if (a == nullptr || !a->IsDirty() || m_record == nullptr)
            continue;
        const Result r = a->UpdateInFile(m_record);
        if (r != api::kOk && first == api::kOk)
            first = NTFS_FAIL(GetLog(), r);
    }
    return first;
}

// --- file-name index -----------------------------------------------------------

CIndexName::CIndexName(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume)
    : CIndex(mm, volume, ntfs_fn::kName, CompareNtfsNamesFunc) {}

// Refreshes the copy of a file's details kept in its directory entry. Null arguments leave their
// part alone. With lookupOnly nothing is modified, and kOk just says that the name is present. The
// edits keep the length of the key, so the entry stays in place and the tree needs no rebalancing.
Result CIndexName::UpdateIndexes(const uint8_t* fileName, bool lookupOnly, const uint8_t* dupInfo,
                                 const uint32_t* record, const uint8_t* nameType) {
    api::IBaseLog* log = GetLog();
    // The name as stored: equal folded names are told apart binarily.
    const CompareNameParams params{m_volume->m_Upcase, 1, 1};
    const auto* name = reinterpret_cast<const uint16_t*>(fileName + ntfs_fn::kName);
    const uint32_t length = fileName[ntfs_fn::kNameLength];
    int cmp = -1;
    uint8_t* entry = nullptr;
    // The name is passed bare, with its length in characters, to match the bareName form set in
    // params. A hit leaves m_path at the entry, which the dirty marking below depends on.
    Result r = FindEntry(name, length, &params, &cmp, &entry);
    if (r != api::kOk)
        return r;
    if (cmp != 0 || entry == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    uint8_t* key = entry + ntfs_ie::kKey;
    bool changed = false;
    // Covers the fixed fields from the creation time up to the name length byte, so dupInfo must
    // supply that many bytes. The name itself is not touched.
    constexpr size_t kDupSize = ntfs_fn::kNameLength - ntfs_fn::kCreation;
    // Compared before copying, so that an update with the same values leaves the node clean and
    // causes no write.
    if (dupInfo != nullptr && std::memcmp(key + ntfs_fn::kCreation, dupInfo, kDupSize) != 0) {
        changed = true;
        if (!lookupOnly)
            std::memcpy(key + ntfs_fn::kCreation, dupInfo, kDupSize);
    }
    if (record != nullptr && NtfsLoad32(entry, MFTReference::kNumber) != *record) {
        changed = true;
        if (!lookupOnly) {
            NtfsStore32(entry, MFTReference::kNumber, *record);
            NtfsStore16(entry, MFTReference::kHigh, 0);
        }
    }
    if (nameType != nullptr && key[ntfs_fn::kNamespace] != *nameType) {
        changed = true;
        if (!lookupOnly)
            key[ntfs_fn::kNamespace] = *nameType;
    }
    if (!changed || lookupOnly)
        return api::kOk;
    // The entry lies in the last node of the path or, with an empty path, in the root. Marking
    // anything else would leave the edit out of the next Flush.
    if (m_path.depth > 0)
        m_path.level[m_path.depth - 1].node->dirty = 1;
    else
        m_root->m_Dirty = 1;
    if (m_record != nullptr)
        m_record->QueueFlush();
    return api::kOk;
}

}  // namespace VOZD
