// The exFAT directory object: its clusters, its block cache, the map of used
// entry slots, the name-hash tree, and the conversion between entry sets and
// object information.
#include <cstddef>
#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/exfat/exfat_dir_internal.h"
#include "vozd/src/exfat/exfat_fs.h"
#include "vozd/src/fat_time.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

namespace {

// GetBias() returns this value when there is no bias to apply. EntryToInfo then converts with 0,
// and UpdateEntryEx stores a zero UTC offset byte instead of 0x80.
constexpr int32_t kNoBias = 0xF00000;

// One node of the name-hash tree: the hash and the offsets of the file
// entries whose names give it.
struct HashNode {
    // Must stay the first member: AsHash turns a tree node pointer straight into a HashNode
    // pointer.
    rb_node node;
    uint64_t hash;
    uint32_t offset;
    uint32_t extra;     // offsets in `more`
    uint32_t capacity;  // room in `more`
    // Null until a second name with the same hash arrives; ExFatHashInsert then grows it by 8
    // offsets at a time. The node owns it, so it has to be freed before the node.
    uint32_t* more;
};

HashNode* AsHash(rb_node* n) {
    return reinterpret_cast<HashNode*>(n);
}

HashNode* FindHash(rb_node* root, uint64_t hash) {
    rb_node* n = root;
    while (n != nullptr) {
        HashNode* h = AsHash(n);
        if (hash < h->hash)
            n = n->rb_left;
        else if (hash > h->hash)
            n = n->rb_right;
        else
            return h;
    }
    return nullptr;
}

// Frees the tree without recursion. The child link is cleared before going down, so on the way
// back up the node looks like a leaf and is freed. Nothing is rebalanced, so the tree can't be
// used once this has started. A null root does nothing.
void FreeHashTree(api::IBaseMemoryManager* mm, rb_node* n) {
    // Iterative: unlink leaves bottom-up.
    while (n != nullptr) {
        if (n->rb_left != nullptr) {
            rb_node* l = n->rb_left;
            n->rb_left = nullptr;
            // Writing the bare pointer drops the colour bits, which no longer matter here, and
            // keeps a way back up after the child is freed.
            l->rb_parent_color = reinterpret_cast<uintptr_t>(n);
            n = l;
            continue;
        }
        if (n->rb_right != nullptr) {
            rb_node* r = n->rb_right;
            n->rb_right = nullptr;
            r->rb_parent_color = reinterpret_cast<uintptr_t>(n);
            n = r;
            continue;
        }
        // The low two bits of the field are not part of the address and are masked off. At the
        // root this gives null, which ends the loop. It has to be read before the node is freed.
        rb_node* up = reinterpret_cast<rb_node*>(n->rb_parent_color & ~uintptr_t{3});
        HashNode* h = AsHash(n);
        mm->Free(h->more);
        mm->Free(h);
        n = up;
    }
}

// The hash of the tree: h = (h + c * 16 + c / 16) * 11 over the folded units.
uint64_t FoldHashStep(uint64_t h, uint16_t c) {
    // For a single 0x41 the result is (0 + 1040 + 4) * 11 = 11484; a following 0x42 gives (11484 +
    // 1056 + 4) * 11 = 137984, so the order of units counts. Lookups and tree entries both go
    // through this step, so a change here affects both alike.
    return (h + uint64_t(c) * 16 + uint64_t(c) / 16) * 11;
}

// Hashes a name held in memory. The result must equal what NameHashFull computes from the stored
// entries, or ExFatFindName looks in the wrong node. Folding first makes names that differ only in
// case share a hash.
uint64_t FoldHash(const uint16_t* name, uint32_t length, const uint16_t* upcase) {
    uint64_t h = 0;
    for (uint32_t i = 0; i < length; ++i)
        h = FoldHashStep(h, ExFatFold(name[i], upcase));
    return h;
}

// State that OnReadDir carries from one slot to the next during the walk in ReadDir. firstFree
// means something only while freeSet is true, and usedEnd only once anyUsed is true.
struct ReadDirContext {
    uint32_t usedEnd = 0;  // slot after the last used one
    bool anyUsed = false;
    bool freeSet = false;
    uint32_t firstFree = 0;
};

}  // namespace

// ---- registry nodes ---------------------------------------------------------

void ExFatPosRemove(CFileSystemExFat* fs, exFatNamePos* name) {
    // Unlinks the name only if the registry finds this very object under its position; another
    // object may be registered there. After removal the node is marked detached, so a second call
    // does nothing.
    if (fs->FindNameByPos(name->pos) != name || name->posNode.is_detached())
        return;
    name->posNode.remove(&fs->m_posTree);
    name->posNode.set_detached();
}

void ExFatIdRemove(CFileSystemExFat* fs, exFatNamePos* name) {
    if (fs->FindNameById(name->id) != name || name->idNode.is_detached())
        return;
    name->idNode.remove(&fs->m_idTree);
    name->idNode.set_detached();
}

// Puts a name into the state of belonging to neither tree and to no dirty list. A list linked to
// itself counts as empty, which is what the tests before RemoveDirty rely on.
void ExFatInitName(exFatNamePos* name, CFSObject* object, uint64_t pos, uint32_t id, bool isDir) {
    name->posNode.set_detached();
    name->idNode.set_detached();
    name->pos = pos;
    name->id = id;
    name->isDir = isDir;
    name->object = object;
    name->list.InitSelf();
    name->list.owner = object;
}

// ---- construction -----------------------------------------------------------

CDirExFat* CDirExFat::New(CFileSystemExFat* fs, CDirExFat* parent, uint64_t pos, uint32_t id) {
    // The object is allocated from the file system's memory manager, and failure shows up as null.
    // Only a constructed object enters the registry; no entry is read here, that is left to Init
    // and ReadDir.
    CDirExFat* dir = new (fs->MemMgr()) CDirExFat(fs, parent, pos, id);
    if (dir == nullptr)
        return nullptr;
    fs->InsertName(&dir->m_name);
    return dir;
}

CDirExFat::CDirExFat(CFileSystemExFat* fs, CDirExFat* parent, uint64_t pos, uint32_t id)
    : CDir(fs->MemMgr()),
      m_fs(fs),
      m_entries(fs->MemMgr()),
      m_runs(fs->MemMgr(), CRunMapperT<uint32_t>::kNoLimit) {
    ExFatInitName(&m_name, this, pos, id, true);
    m_parentDir = parent;
}

// Takes the directory out of both registries and the dirty list, releases its cache and tree, then
// detaches the children that are still attached. Cached changes are not written here, so Flush has
// to run before if they matter.
CDirExFat::~CDirExFat() {
    EXDIR_TRACE(m_fs, 16, "~CDirExFat: r=%x, hc=%x, mh=%x", m_name.id, m_hashShared,
                m_hashNodesMax);
    ExFatIdRemove(m_fs, &m_name);
    EXDIR_TRACE(m_fs, 32, "max=%zu, hit=%zu", m_cache.max, m_cache.hits);
    m_fs->FreeTree(&m_cache, &m_spare);
    // A saved copy of the directory's own entry set, present once it is deleted. The stream entry
    // lies at byte 32 of it, which is where ReadDir and Flush take it from.
    if (m_deleted != nullptr) {
        m_fs->MemMgr()->Free(m_deleted);
        m_deleted = nullptr;
    }
    ExFatPosRemove(m_fs, &m_name);
    FreeHashTree(m_fs->MemMgr(), m_hashTree);
    m_hashTree = nullptr;
    if (!m_name.list.Empty())
        m_fs->RemoveDirty(&m_name);
    // The first child is asked for again after each round, so the loop ends only because Detach
    // takes the child off the list. Children that are still open are traced but detached all the
    // same.
    for (CFSObject* child = FirstOpenFile(); child != nullptr; child = FirstOpenFile()) {
        if (child->GetOpenCount() != 0) {
            EXDIR_TRACE(m_fs, 2, "Nonclosed file r=%x,%p rf=%d",
                        static_cast<CFileExFat*>(child)->m_name.id, static_cast<void*>(child),
                        child->GetOpenCount());
        }
        child->Detach();
    }
    for (CFSObject* child = FirstOpenDir(); child != nullptr; child = FirstOpenDir()) {
        if (child->GetOpenCount() != 0) {
            EXDIR_TRACE(m_fs, 2, "Nonclosed dir r=%x,%p rf=%d",
                        static_cast<CDirExFat*>(child)->m_name.id, static_cast<void*>(child),
                        child->GetOpenCount());
        }
        child->Detach();
    }
}

void CDirExFat::Destroy() {
    delete this;
}

// ---- opening and loading ----------------------------------------------------

Result CDirExFat::Init(const exFatDirEntry* stream, uint32_t left) {
    (void)left;
    uint16_t* name = m_fs->NameBuffer();
    uint32_t nameLength = 0;
    uint64_t size = 0;
    // The root has no stream entry to give its length, so its cluster chain is loaded at once and
    // counted: 3 clusters of 32 KiB make a size of 98304.
    if (stream == nullptr) {
        m_firstCluster = m_fs->m_rootCluster;
        uint32_t loaded = 0;
        const Result r = m_fs->LoadRun(m_firstCluster, 0xFFFFFFFF, &m_runs, &loaded);
        if (r != api::kOk)
            return m_fs->Report(r, __LINE__);
        size = uint64_t(loaded) << m_fs->ClusterShift();
        name[0] = '.';
        name[1] = 0;
        nameLength = 1;
    } else {
        // A subdirectory takes its size, first cluster and flags from the stream entry. Its runs
        // stay empty until ReadDir, so creating the object costs no chain walk.
        size = stream->stream.DataLength;
        m_firstCluster = stream->stream.FirstCluster;
        m_streamFlags = stream->stream.GeneralSecondaryFlags;
        CDirExFat* parent = m_parentDir;
        // QueryName returns 0 when the name can't be read, and the terminator below then makes the
        // name empty.
        if (parent != nullptr) {
            nameLength = parent->QueryName(stream, left, uint32_t(m_name.pos), name);
        }
        name[nameLength] = 0;
    }
    // The upper limit also makes the narrowing to 32 bits lossless, and offsets throughout the
    // directory code are 32-bit. An empty directory still needs a cluster, so zero is an
    // inconsistency too.
    if (size == 0 || size > kExFatMaxDirSize) {
        m_fs->MarkFsError();
        return m_fs->Report(api::kErrInconsistent, __LINE__);
    }
    m_size = uint32_t(size);
    // A directory found on the disk counts as fully initialised. ReadDir lowers this for one that
    // was just created.
    m_initSize = m_size;
    const Result r =
        CFSObject::Init(m_parentDir, kNameUtf16, name, kDirectory, nameLength, 0, nullptr, 0);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    if ((m_fs->State() & CFileSystemExFat::kQuiet) == 0)
        EXDIR_TRACE(m_fs, 16, "CDirExFat: r=%x, %s", m_name.id, m_fs->GetFullNameA(this));
    return api::kOk;
}

// Loads the directory once, on first need: runs, then the map of used slots, then the hash tree by
// walking the entries. Later calls return at once. Passing a stream entry means the directory was
// just created, which skips the walk.
Result CDirExFat::ReadDir(const exFatDirEntry* stream) {
    if (m_loaded)
        return api::kOk;
    if (m_name.pos != 0) {
        exFatDirEntry copy;
        const exFatDirEntry* s = stream;
        // Without an entry from the caller, a deleted directory uses its saved set, since its
        // slots in the parent may no longer hold it; otherwise the parent's stream entry is read,
        // 32 bytes after the file entry.
        if (s == nullptr) {
            if (m_deleted != nullptr) {
                std::memcpy(&copy, m_deleted + 32, 32);
            } else {
                CDirExFat* parent = ExFatParent(this);
                if (parent == nullptr)
                    return m_fs->Report(api::kErrNotConnected, __LINE__);
                exFatDirEntry* e = nullptr;
                uint32_t l = 0;
                const Result r = parent->GetEntryByOff(uint32_t(m_name.pos) + 32, &e, &l, nullptr);
                if (r != api::kOk)
                    return m_fs->Report(r, __LINE__);
                // The fetched pointer leads into the parent's block cache, whose blocks can be
                // replaced, so the entry is copied before it is used further.
                copy = *e;
            }
            s = &copy;
        }
        if (s->EntryType != kExFatEntryStream) {
            m_fs->MarkFsError();
            return m_fs->Report(api::kErrInconsistent, __LINE__);
        }
        m_streamFlags = s->stream.GeneralSecondaryFlags;
        if (m_runs.Count() == 0) {
            const Result r = m_fs->LoadRuns(s, &m_runs);
            if (r != api::kOk)
                return m_fs->Report(r, __LINE__);
        }
        // The runs must cover the whole size, or later offsets would have no cluster. Two clusters
        // of 32 KiB cover 65536 bytes, so a size of 98304 is refused.
        if ((uint64_t(m_runs.GetTotal()) << m_fs->ClusterShift()) < m_size) {
            m_fs->MarkFsError();
            return m_fs->Report(api::kErrInconsistent, __LINE__);
        }
    }
    // Clusters up to 32 KiB give 128, and larger ones a 256th of the cluster size: 64 KiB gives
    // 256. The map itself holds one bit of state per 32-byte slot.
    const uint32_t chunk = m_fs->ClusterSize() > 33023 ? m_fs->ClusterSize() / 256 : 128;
    Result r = m_entries.Init(m_size / 32, chunk, nullptr, nullptr);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    // Set before the walk, and taken back together with the slot map if the walk fails, so a later
    // call tries to load again.
    m_loaded = true;
    m_highWater = 0;
    m_firstFree = 0;
    if (stream != nullptr) {
        // Just created: nothing on the disk to read.
        if ((m_fs->GetMountFlags() & kExFatMountOrdered) == 0)
            m_initSize = 0;
        return api::kOk;
    }
    ReadDirContext ctx;
    r = EnumerateEntries(0, OnReadDir, &ctx);
    if (r != api::kOk) {
        m_entries.Dtor();
        m_loaded = false;
        return m_fs->Report(r, __LINE__);
    }
    return api::kOk;
}

// Builds the slot map, the two search marks and the hash tree, one slot per call. A null entry
// stands for the end of the used area, and offset is then the first slot past it.
Result CDirExFat::OnReadDir(CDirExFat* dir, const exFatDirEntry* entry, uint32_t offset,
                            void* context, bool* stop) {
    auto* ctx = static_cast<ReadDirContext*>(context);
    const uint32_t slot = offset / 32;
    if (entry == nullptr) {
        // Slots from the high-water mark on have not been used. With no reusable gap below it both
        // marks are equal, and LookForFreeEntries then skips its gap search.
        dir->m_highWater = slot;
        dir->m_firstFree = ctx->freeSet ? ctx->firstFree : slot;
        *stop = true;
        return api::kOk;
    }
    if ((entry->EntryType & kExFatEntryInUse) == 0) {
        if (!ctx->freeSet) {
            ctx->freeSet = true;
            ctx->firstFree = slot;
        }
        return api::kOk;
    }
    // With slots 0 to 2 used and the next used one at 5, usedEnd is 3 and the gap is 2, so slots 3
    // and 4 are marked as used. A gap of 3 would stay free.
    if (ctx->anyUsed && slot > ctx->usedEnd && slot - ctx->usedEnd <= 2) {
        // One or two free slots between sets can never hold a set.
        dir->m_entries.MarkAsUsed(ctx->usedEnd, slot - ctx->usedEnd);
        // The first free slot is forgotten only if it lies in the gap just closed; one found
        // further down is still good.
        if (ctx->freeSet && ctx->firstFree >= ctx->usedEnd)
            ctx->freeSet = false;
    }
    dir->m_entries.MarkAsUsed(slot, 1);
    ctx->anyUsed = true;
    ctx->usedEnd = slot + 1;
    // A set enters the tree only if it fits inside the directory. One that can't be hashed doesn't
    // stop the load, but it stays out of the tree and ExFatFindName won't return it.
    if (entry->EntryType == kExFatEntryFile && entry->file.SecondaryCount >= 1 &&
        uint64_t(offset) + 32ull * (entry->file.SecondaryCount + 1u) <= dir->m_size) {
        (void)dir->TreeAddNameHash(entry, 0, offset);
    }
    return api::kOk;
}

// ---- walking and entry access -----------------------------------------------

Result CDirExFat::EnumerateEntries(uint32_t start, ExFatEntryHandler handler, void* context) {
    Result result = api::kOk;
    for (uint32_t offset = start & ~31u;; offset += 32) {
        bool stop = false;
        // The walk must not go past the initialised size: GetEntryByOff would move that size
        // forward and put the directory on the dirty list, just for looking.
        if (offset >= m_initSize || offset >= m_size) {
            result = handler(this, nullptr, offset, context, &stop);
            break;
        }
        exFatDirEntry* entry = nullptr;
        uint32_t left = 0;
        Result r = GetEntryByOff(offset, &entry, &left, nullptr);
        if (r != api::kOk) {
            result = m_fs->Report(r, __LINE__);
            break;
        }
        if (entry->EntryType == kExFatEntryEnd) {
            result = handler(this, nullptr, offset, context, &stop);
            break;
        }
        r = handler(this, entry, offset, context, &stop);
        if (r == api::kErrCancelled) {
            result = api::kOk;
            break;
        }
        if (r != api::kOk) {
            result = m_fs->Report(r, __LINE__);
            break;
        }
        if (stop)
            break;
    }
    if (result == api::kErrCancelled)
        result = api::kOk;
    // This may drop the block cache, so entry pointers obtained before or during the walk must be
    // fetched again afterwards.
    ExFatTrimCache(this);
    return result;
}

// Turns a byte offset into a pointer into a cached block: offset to cluster index, through the
// runs to a disk cluster, then to a device offset. With 4096-byte clusters and 512-byte blocks,
// offset 0x1240 is cluster index 1, byte 0x240 of that cluster, in the block that starts at
// 0x1200. The pointer belongs to the cache; a later fetch may replace the block.
Result CDirExFat::GetEntryByOff(uint32_t offset, exFatDirEntry** entry, uint32_t* left,
                                exFatBuf** header) {
    *entry = nullptr;
    if (offset >= m_size || (offset & 31) != 0)
        return m_fs->Report(api::kErrInvalid, __LINE__);
    const uint32_t vcn = offset >> m_fs->ClusterShift();
    uint32_t lcn = 0;
    uint32_t run = 0;
    // A directory has no holes, so an index without a real cluster means the volume is damaged,
    // and it is marked so.
    if (!m_runs.LookupEntry(vcn, &lcn, &run) || lcn == CRunMapperT<uint32_t>::kHole ||
        !m_fs->IsValidCluster(lcn)) {
        m_fs->MarkFsError();
        return m_fs->Report(api::kErrInconsistent, __LINE__);
    }
    const uint32_t blockSize = m_fs->BlockSize();
    const uint32_t blockStart = offset & ~(blockSize - 1);
    const uint64_t device =
        m_fs->ClusterOffset(lcn) + (uint64_t(offset) & (m_fs->ClusterSize() - 1));
    uint32_t flags = 0;
    // The block lies wholly past the initialised part, so what the disk holds there is not
    // directory data. It is requested as new unless it is already cached, because a cached block
    // may hold entries not yet written.
    if (blockStart >= m_initSize) {
        bool cached = false;
        if (m_cache.root != nullptr)
            cached = splay_splay(&m_cache.root, uint32_t(offset >> m_fs->m_blockShift));
        if (!cached) {
            flags = kExFatBufNew;
            EXDIR_TRACE(m_fs, 16, "GetEntry r=%x, off(%x) >= m_Valid(%x)", m_name.id, offset,
                        m_initSize);
        }
        // The initialised size moves to the end of this block, capped at the directory size. From
        // 0, reaching offset 0x40 with 512-byte blocks makes it 0x200.
        const uint32_t end = blockStart + blockSize;
        m_initSize = end < m_size ? end : m_size;
        m_fs->AddDirty(&m_name);
    }
    uint8_t* byte = nullptr;
    uint32_t bytesLeft = 0;
    exFatBuf* h = nullptr;
    const Result r = m_fs->GetBuffer(device, uint32_t(offset >> m_fs->m_blockShift), flags, &byte,
                                     &bytesLeft, &m_cache, &m_spare, &h);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    *entry = reinterpret_cast<exFatDirEntry*>(byte);
    if (left != nullptr)
        *left = bytesLeft;
    if (header != nullptr)
        *header = h;
    return api::kOk;
}

// Call this before writing through the entry pointer: it marks the block, the file system metadata
// and the directory as changed. It doesn't touch the set checksum, so the caller must run
// CheckSumEntry once its edits are done.
Result ExFatGetEntryChanged(CDirExFat* dir, uint32_t offset, exFatDirEntry** entry) {
    exFatBuf* header = nullptr;
    const Result r = dir->GetEntryByOff(offset, entry, nullptr, &header);
    if (r != api::kOk)
        return r;
    dir->m_fs->eBufSetDirty(header);
    dir->m_fs->m_metaChanged = true;
    dir->m_fs->AddDirty(&dir->m_name);
    return api::kOk;
}

// Called after walks. It looks through the cached blocks with its own stack and drops either the
// whole cache or nothing; 16 blocks or fewer are left alone.
void ExFatTrimCache(CDirExFat* dir) {
    // Blocks the walks read stay cached until no change waits in any of
    // them; then the whole cache is dropped.
    if (dir->m_cache.count <= 16 || dir->m_cache.root == nullptr)
        return;
    exFatBuf* stack[64];
    size_t depth = 0;
    stack[depth++] = dir->m_cache.root;
    while (depth != 0) {
        exFatBuf* b = stack[--depth];
        if (b->IsChanged())
            return;
        for (exFatBuf* child : {b->left, b->right}) {
            if (child == nullptr)
                continue;
            if (depth == 64)
                return;  // too deep to prove clean: keep it
            stack[depth++] = child;
        }
    }
    dir->m_fs->FreeTree(&dir->m_cache, &dir->m_spare);
}

// The same search as in ExFatTrimCache, but changing nothing. If the stack fills up the answer is
// true, since a needless flush costs less than a lost change.
bool ExFatCacheHasChanges(const exFatBuf* root) {
    if (root == nullptr)
        return false;
    const exFatBuf* stack[64];
    size_t depth = 0;
    stack[depth++] = root;
    while (depth != 0) {
        const exFatBuf* b = stack[--depth];
        if (b->IsChanged())
            return true;
        for (const exFatBuf* child : {b->left, b->right}) {
            if (child == nullptr)
                continue;
            if (depth == 64)
                return true;
            stack[depth++] = child;
        }
    }
    return false;
}

// ---- free slots -------------------------------------------------------------

Result CDirExFat::LookForFreeEntries(uint32_t count, uint32_t* offset) {
    const uint64_t mountFlags = m_fs->GetMountFlags();
    const bool ordered = (mountFlags & kExFatMountOrdered) != 0;
    for (;;) {
        const uint32_t slots = m_size / 32;
        // The sum is made in 64 bits so that it can't wrap. With 128 slots, a high-water mark of
        // 125 and a count of 3, the set just fits and the offset is 4000.
        if (uint64_t(m_highWater) + count <= slots) {
            *offset = m_highWater * 32;
            return api::kOk;
        }
        if (m_firstFree < m_highWater && uint64_t(m_firstFree) + count <= slots) {
            uint64_t first = 0;
            const uint64_t found =
                m_entries.FindFree(count, m_firstFree, nullptr, kFindExact, &first);
            // The search can come back with fewer slots than asked for, so its length, start and
            // end are checked before the gap is used.
            if (found >= count && first >= m_firstFree && first + count <= slots) {
                *offset = uint32_t(first * 32);
                return api::kOk;
            }
        }
        // Grow the directory.
        if (m_deleted != nullptr)
            return m_fs->Report(api::kErrNotConnected, __LINE__);
        const uint32_t clusterSize = m_fs->ClusterSize();
        // One cluster is added, or two if the set is larger than a cluster: 19 slots take 608
        // bytes, so 512-byte clusters give 1024. Should that not be enough, the loop grows the
        // directory again.
        uint64_t grow = uint64_t(clusterSize) < uint64_t(count) * 32 ? 2ull * clusterSize
                                                                     : uint64_t(clusterSize);
        uint64_t newSize = uint64_t(m_size) + grow;
        // Small clusters are topped up to a 4096-byte boundary to save repeated growth: a
        // directory of 4096 bytes with 1024 added becomes 8192.
        if (clusterSize < 4096)
            newSize = (newSize + 4095) & ~uint64_t{4095};
        // Tested before clusters are allocated, so a refusal leaves nothing to undo.
        if (newSize > kExFatMaxDirSize) {
            EXDIR_TRACE(m_fs, 2, "Directory r=%x would exceed 256 MiB", m_name.id);
            return m_fs->Report(api::kErrFormatLimit, __LINE__);
        }
        const uint32_t oldClusters = m_size >> m_fs->ClusterShift();
        const uint32_t added = uint32_t((newSize - m_size) >> m_fs->ClusterShift());
        uint32_t hint = 0;
        uint32_t last = 0;
        uint32_t run = 0;
        // Asks for the cluster right after the present last one. If it is free the directory can
        // stay in one run, which spares ExFatRecordGrowth from writing a FAT chain.
        if (oldClusters != 0 && m_runs.LookupEntry(oldClusters - 1, &last, &run) &&
            last != CRunMapperT<uint32_t>::kHole)
            hint = last + 1;
        if (!m_fs->IsValidCluster(hint))
            hint = 0;
        uint32_t first = 0;
        Result r = m_fs->AllocateClusters(oldClusters, hint, added, 0, &m_runs, &first);
        if (r != api::kOk)
            return m_fs->Report(r, __LINE__);
        const uint32_t oldSize = m_size;
        r = ExFatRecordGrowth(this, oldClusters, added, uint32_t(newSize), ordered);
        if (r != api::kOk) {
            // Undo the growth: release the clusters from the old end on and put the sizes and slot
            // map back, since ExFatRecordGrowth may have changed them before it failed.
            m_fs->DeAllocateClusters(&m_runs, oldClusters, false, this);
            m_size = oldSize;
            if (m_initSize > m_size)
                m_initSize = m_size;
            (void)m_entries.Resize(m_size / 32);
            return m_fs->Report(r, __LINE__);
        }
    }
}

// Makes newly allocated clusters part of the directory: slot map and size in memory first, then
// the FAT chain, then the parent's stream entry and its checksum. On an error it returns with the
// steps so far still in place; LookForFreeEntries does the undoing.
Result ExFatRecordGrowth(CDirExFat* dir, uint32_t oldClusters, uint32_t added, uint32_t newSize,
                         bool ordered) {
    CFileSystemExFat* fs = dir->m_fs;
    const uint32_t oldSize = dir->m_size;
    if (ordered) {
        // In ordered mode the new clusters are zeroed on the disk before anything refers to them,
        // so their old contents can't be taken for entries.
        Result r = fs->Zero(&dir->m_runs, oldSize, 0);
        if (r != api::kOk)
            return r;
    }
    Result r = dir->m_entries.Resize(newSize / 32);
    if (r != api::kOk)
        return r;
    dir->m_size = newSize;
    if (ordered || dir->m_initSize == oldSize) {
        // The new clusters were zeroed now, or are produced as zeros below
        // the initialised size as they are reached.
        if (ordered)
            dir->m_initSize = newSize;
    }
    // The root has no entry set in a parent, so its chain in the FAT is the whole record of its
    // length.
    if (dir->m_name.pos == 0) {
        r = fs->StoreRun(oldClusters, oldClusters + added, &dir->m_runs);
        if (r != api::kOk)
            return r;
        if (ordered)
            return dir->FlushOrder(1);
        return api::kOk;
    }
    CDirExFat* parent = ExFatParent(dir);
    if (parent == nullptr)
        return api::kErrNotConnected;
    const uint32_t fileOffset = uint32_t(dir->m_name.pos);
    exFatDirEntry* stream = nullptr;
    r = ExFatGetEntryChanged(parent, fileOffset + 32, &stream);
    if (r != api::kOk)
        return r;
    if (stream->EntryType != kExFatEntryStream) {
        fs->MarkFsError();
        return api::kErrInconsistent;
    }
    // A directory without a FAT chain must be one contiguous run. Once there are two runs, the
    // chain is written from cluster index 0, not just for the new part, and then the flag is
    // cleared. If clusters 100 to 103 are joined by 200, five links are needed.
    if ((stream->stream.GeneralSecondaryFlags & kExFatNoFatChain) != 0 && dir->m_runs.Count() > 1) {
        r = fs->StoreRun(0, oldClusters + added, &dir->m_runs);
        if (r != api::kOk)
            return r;
        stream->stream.GeneralSecondaryFlags &= uint8_t(~kExFatNoFatChain);
    } else if ((stream->stream.GeneralSecondaryFlags & kExFatNoFatChain) == 0) {
        // The chain already exists and only its new end is written. A directory that is still one
        // run under the flag takes neither branch, as its FAT entries are not used.
        r = fs->StoreRun(oldClusters, oldClusters + added, &dir->m_runs);
        if (r != api::kOk)
            return r;
    }
    // The stream entry may live in another block than the last fetch.
    r = ExFatGetEntryChanged(parent, fileOffset + 32, &stream);
    if (r != api::kOk)
        return r;
    stream->stream.DataLength = newSize;
    stream->stream.ValidDataLength = newSize;
    dir->m_streamFlags = stream->stream.GeneralSecondaryFlags;
    // Comes after the flag and both lengths are set, because the checksum covers the whole set.
    r = parent->CheckSumEntry(nullptr, nullptr, 0, fileOffset, false);
    if (r != api::kOk)
        return r;
    if (ordered) {
        // The file system metadata goes out before the parent's blocks, so the longer length
        // doesn't reach the disk ahead of the clusters behind it.
        r = fs->FlushFsMeta();
        if (r != api::kOk)
            return r;
        return parent->FlushOrder(1);
    }
    return api::kOk;
}

// Claims the slots found by LookForFreeEntries; offset is in bytes, count in slots. m_firstFree is
// where the gap search begins, not a promise that the slot is free: it moves only when the claim
// starts right there, from 5 to 8 for three slots at 5.
void CDirExFat::MarkEntriesAsUsed(uint32_t count, uint32_t offset) {
    const uint32_t slot = offset / 32;
    m_entries.MarkAsUsed(slot, count);
    if (slot == m_firstFree)
        m_firstFree = slot + count;
    if (m_highWater < slot + count)
        m_highWater = slot + count;
}

// ---- names ------------------------------------------------------------------

uint32_t CDirExFat::QueryName(const exFatDirEntry* stream, uint32_t left, uint32_t fileOffset,
                              uint16_t* name) {
    (void)left;
    uint32_t nameLength = 0;
    if (stream != nullptr) {
        // The length is taken before other entries are fetched, so it doesn't matter if the block
        // behind stream is replaced later.
        nameLength = stream->stream.NameLength;
    } else {
        exFatDirEntry* s = nullptr;
        if (uint64_t(fileOffset) + 64 > m_size ||
            GetEntryByOff(fileOffset + 32, &s, nullptr, nullptr) != api::kOk ||
            s->EntryType != kExFatEntryStream)
            return 0;
        nameLength = s->stream.NameLength;
    }
    if (nameLength == 0)
        return 0;
    uint32_t done = 0;
    for (uint64_t at = uint64_t(fileOffset) + 64; done < nameLength; at += 32) {
        exFatDirEntry* e = nullptr;
        if (at + 32 > m_size || GetEntryByOff(uint32_t(at), &e, nullptr, nullptr) != api::kOk ||
            e->EntryType != kExFatEntryName)
            return 0;
        // A name of 20 units takes 15 from the first entry and 5 from the second.
        uint32_t n = nameLength - done;
        if (n > kExFatNameUnitsPerEntry)
            n = kExFatNameUnitsPerEntry;
        std::memcpy(name + done, e->name.FileName, n * 2);
        done += n;
    }
    name[nameLength] = 0;
    return nameLength;
}

// Hashes a name straight from its entries, without a buffer, using the same steps as FoldHash. The
// set has to be in place at offset with its in-use entry types. An entry of another type marks the
// volume as inconsistent.
Result CDirExFat::NameHashFull(const exFatDirEntry* file, uint32_t left, uint32_t offset,
                               uint64_t* hash) {
    (void)file;
    (void)left;
    *hash = 0;
    exFatDirEntry* s = nullptr;
    if (uint64_t(offset) + 64 > m_size || GetEntryByOff(offset + 32, &s, nullptr, nullptr) != 0 ||
        s->EntryType != kExFatEntryStream) {
        m_fs->MarkFsError();
        return api::kErrInconsistent;
    }
    const uint32_t nameLength = s->stream.NameLength;
    const uint16_t* upcase = m_fs->UpCase();
    uint64_t h = 0;
    uint32_t done = 0;
    for (uint64_t at = uint64_t(offset) + 64; done < nameLength; at += 32) {
        exFatDirEntry* e = nullptr;
        if (at + 32 > m_size || GetEntryByOff(uint32_t(at), &e, nullptr, nullptr) != 0 ||
            e->EntryType != kExFatEntryName) {
            m_fs->MarkFsError();
            return api::kErrInconsistent;
        }
        for (uint32_t i = 0; i < kExFatNameUnitsPerEntry && done < nameLength; ++i, ++done)
            h = FoldHashStep(h, ExFatFold(e->name.FileName[i], upcase));
    }
    *hash = h;
    return api::kOk;
}

// The hash is read back from the directory, so the stream and name entries must be written before
// this is called.
Result CDirExFat::TreeAddNameHash(const exFatDirEntry* file, uint32_t left, uint32_t offset) {
    uint64_t hash = 0;
    Result r = NameHashFull(file, left, offset, &hash);
    if (r != api::kOk)
        return r;
    return ExFatHashInsert(this, hash, offset);
}

Result ExFatHashInsert(CDirExFat* dir, uint64_t hash, uint32_t offset) {
    api::IBaseMemoryManager* mm = dir->m_fs->MemMgr();
    rb_node** slot = &dir->m_hashTree;
    rb_node* parent = nullptr;
    while (*slot != nullptr) {
        parent = *slot;
        HashNode* h = AsHash(parent);
        if (hash < h->hash) {
            slot = &parent->rb_left;
        } else if (hash > h->hash) {
            slot = &parent->rb_right;
        } else {
            // Adding a pair that is already there succeeds and changes nothing, so a directory
            // that is read again doesn't get double offsets.
            if (h->offset == offset)
                return api::kOk;
            for (uint32_t i = 0; i < h->extra; ++i)
                if (h->more[i] == offset)
                    return api::kOk;
            if (h->extra == h->capacity) {
                // The new array is filled before the old one is freed, so running out of memory
                // leaves the node as it was.
                auto* grown = static_cast<uint32_t*>(mm->Malloc((h->capacity + 8) * 4u, 0u));
                if (grown == nullptr)
                    return api::kErrNoMemory;
                if (h->extra != 0)
                    std::memcpy(grown, h->more, h->extra * 4u);
                mm->Free(h->more);
                h->more = grown;
                h->capacity += 8;
            }
            h->more[h->extra++] = offset;
            // Counts the offsets that joined an existing node. Removal doesn't lower it; it serves
            // the trace in the destructor.
            ++dir->m_hashShared;
            return api::kOk;
        }
    }
    // Zeroed memory is what gives the node no extra offsets, no capacity and a null array.
    auto* node = static_cast<HashNode*>(mm->Malloc(sizeof(HashNode), api::kMallocZero));
    if (node == nullptr)
        return api::kErrNoMemory;
    node->hash = hash;
    node->offset = offset;
    // The node is linked at the empty place found by the search first; only then can the tree be
    // recoloured and balanced around it.
    node->node.link(parent, slot);
    node->node.insert_color(&dir->m_hashTree);
    ++dir->m_hashNodes;
    if (dir->m_hashNodes > dir->m_hashNodesMax)
        dir->m_hashNodesMax = dir->m_hashNodes;
    return api::kOk;
}

// Call this while the set still has its in-use types, since the name is hashed from the entries
// again. Once they are marked as free, NameHashFull refuses them and the offset stays in the tree.
Result CDirExFat::TreeRemoveNameHash(const exFatDirEntry* file, uint32_t left, uint32_t offset) {
    uint64_t hash = 0;
    Result r = NameHashFull(file, left, offset, &hash);
    if (r != api::kOk)
        return r;
    return ExFatHashRemove(this, hash, offset);
}

Result ExFatHashRemove(CDirExFat* dir, uint64_t hash, uint32_t offset) {
    HashNode* h = FindHash(dir->m_hashTree, hash);
    if (h == nullptr) {
        EXDIR_TRACE(dir->m_fs, 2, "Hash %llx of r=%x not found", (unsigned long long)hash,
                    dir->m_name.id);
        return dir->m_fs->Report(api::kErrInvalid, __LINE__);
    }
    if (h->offset == offset) {
        // The last extra offset takes the vacant place. Removing 0x60 from a node with 0x60 and
        // extras 0x120 and 0x200 leaves 0x200 in front and one extra. The order within a node
        // carries no meaning.
        if (h->extra != 0) {
            h->offset = h->more[--h->extra];
            return api::kOk;
        }
        // The node leaves the tree before its memory is released, because removal still reads and
        // rewrites its links.
        h->node.remove(&dir->m_hashTree);
        dir->m_fs->MemMgr()->Free(h->more);
        dir->m_fs->MemMgr()->Free(h);
        --dir->m_hashNodes;
        return api::kOk;
    }
    for (uint32_t i = 0; i < h->extra; ++i) {
        if (h->more[i] == offset) {
            h->more[i] = h->more[--h->extra];
            return api::kOk;
        }
    }
    EXDIR_TRACE(dir->m_fs, 2, "Offset %x of r=%x not in its hash", offset, dir->m_name.id);
    return dir->m_fs->Report(api::kErrInvalid, __LINE__);
}

// Decides whether a hash match is a real match. The length is compared first, as it needs no
// further fetch. With exact set the units must be identical, otherwise they are compared after
// folding. A name that can't be read counts as different.
bool CDirExFat::IsNamesEqual(const exFatDirEntry* stream, uint32_t left, uint32_t offset,
                             const uint16_t* name, uint32_t length, bool exact) {
    if (stream == nullptr || stream->stream.NameLength != length)
        return false;
    uint16_t stored[kExFatMaxName + 1];
    if (QueryName(stream, left, offset, stored) != length)
        return false;
    if (exact)
        return std::memcmp(stored, name, length * 2u) == 0;
    const uint16_t* upcase = m_fs->UpCase();
    for (uint32_t i = 0; i < length; ++i)
        if (ExFatFold(stored[i], upcase) != ExFatFold(name[i], upcase))
            return false;
    return true;
}

// A set at `offset`: file entry, stream entry and enough name entries, all
// inside the directory.
Result ExFatCheckSet(CDirExFat* dir, uint32_t offset, exFatDirEntry** file,
                     exFatDirEntry** stream) {
    exFatDirEntry* f = nullptr;
    Result r = dir->GetEntryByOff(offset, &f, nullptr, nullptr);
    if (r != api::kOk)
        return r;
    // An inconsistent set is returned without marking the volume or reporting; ExFatFindName and
    // EntryToInfo do that themselves.
    if (f->EntryType != kExFatEntryFile || f->file.SecondaryCount < 1)
        return api::kErrInconsistent;
    const uint32_t secondary = f->file.SecondaryCount;
    if (uint64_t(offset) + 32ull * (secondary + 1) > dir->m_size)
        return api::kErrInconsistent;
    exFatDirEntry* s = nullptr;
    r = dir->GetEntryByOff(offset + 32, &s, nullptr, nullptr);
    if (r != api::kOk)
        return r;
    if (s->EntryType != kExFatEntryStream)
        return api::kErrInconsistent;
    // Rounds up to 15 units per entry: 15 units need 1 entry, 16 need 2 and 255 need 17. With the
    // stream entry, a name of 255 units takes at least 18 secondary entries.
    const uint32_t nameEntries = (s->stream.NameLength + 14u) / 15u;
    if (secondary < nameEntries + 1)
        return api::kErrInconsistent;
    // Re-fetch the file entry: the stream fetch may have replaced blocks.
    r = dir->GetEntryByOff(offset, &f, nullptr, nullptr);
    if (r != api::kOk)
        return r;
    if (file != nullptr)
        *file = f;
    if (stream != nullptr)
        *stream = s;
    return api::kOk;
}

// Converts the caller's name to UTF-16 and leaves the search to ExFatFindName. Not finding the
// name is not an error: the result is kOk with *file null, so callers must test both. A name that
// is too long is returned without being reported.
Result CDirExFat::FindDirEntry(uint8_t kind, const void* name, uint32_t length,
                               exFatDirEntry** file, uint32_t* left, uint32_t* offset,
                               uint64_t* pos, int mode) {
    *file = nullptr;
    CUnicodeString text(m_fs->MemMgr());
    Result r = text.Init(kind, name, length, m_fs->GetStringManager(), false);
    if (r != api::kOk)
        return r == api::kErrNameTooLong ? r : m_fs->Report(r, __LINE__);
    if (text.Length() > kExFatMaxName)
        return api::kErrNameTooLong;
    return ExFatFindName(this, text.Buffer(), text.Length(), file, left, offset, pos, mode, ~0u);
}

// Looks a name up through its hash and checks each candidate against the stored name. mode above 0
// asks for an exact match, otherwise case is ignored. skip leaves out the set at that offset; ~0u
// is not a multiple of 32 and so skips nothing.
Result ExFatFindName(CDirExFat* dir, const uint16_t* name, uint32_t length, exFatDirEntry** file,
                     uint32_t* left, uint32_t* offset, uint64_t* pos, int mode, uint32_t skip) {
    *file = nullptr;
    Result r = dir->ReadDir(nullptr);
    if (r != api::kOk)
        return r;
    CFileSystemExFat* fs = dir->m_fs;
    HashNode* h = FindHash(dir->m_hashTree, FoldHash(name, length, fs->UpCase()));
    if (h == nullptr)
        return api::kOk;
    // Copy the offsets: the lookup may not change the node, but be safe
    // against callers that do.
    for (uint32_t i = 0; i <= h->extra; ++i) {
        const uint32_t at = i == 0 ? h->offset : h->more[i - 1];
        if (at == skip)
            continue;
        exFatDirEntry* f = nullptr;
        exFatDirEntry* s = nullptr;
        r = ExFatCheckSet(dir, at, &f, &s);
        if (r == api::kErrInconsistent) {
            fs->MarkFsError();
            return fs->Report(r, __LINE__);
        }
        if (r != api::kOk)
            return fs->Report(r, __LINE__);
        // IsNamesEqual fetches the name entries, which may replace the block this stream entry is
        // in, so it is handed a copy.
        exFatDirEntry streamCopy = *s;
        if (!dir->IsNamesEqual(&streamCopy, 0, at, name, length, mode > 0))
            continue;
        // Fetched again for the same reason, so that the pointer given to the caller belongs to
        // the latest fetch.
        r = dir->GetEntryByOff(at, &f, left, nullptr);
        if (r != api::kOk)
            return fs->Report(r, __LINE__);
        *file = f;
        if (offset != nullptr)
            *offset = at;
        if (pos != nullptr)
            *pos = ExFatPosition(dir, at);
        return api::kOk;
    }
    return api::kOk;
}

// Packs the directory's first cluster and the byte offset into one number: cluster 5 and offset
// 0x60 give 0x500000060. Converting it to 32 bits gets the offset back. Without a first cluster
// the result is all ones.
uint64_t ExFatPosition(const CDirExFat* dir, uint32_t offset) {
    if (dir->m_firstCluster == 0)
        return ~uint64_t{0};
    return (uint64_t(dir->m_firstCluster) << 32) | offset;
}

// ---- set checksum -----------------------------------------------------------

Result CDirExFat::CheckSumEntry(exFatBuf* header, exFatDirEntry* file, uint32_t left,
                                uint32_t offset, bool verify) {
    (void)header;
    (void)file;
    (void)left;
    exFatDirEntry* f = nullptr;
    Result r = GetEntryByOff(offset, &f, nullptr, nullptr);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    const uint32_t secondary = f->file.SecondaryCount;
    if (uint64_t(offset) + 32ull * (secondary + 1) > m_size) {
        m_fs->MarkFsError();
        return m_fs->Report(api::kErrInconsistent, __LINE__);
    }
    // SecondaryCount is one byte, so a set has at most 256 entries and always fits. It is gathered
    // here because its entries may lie in different blocks while the sum needs them in one piece.
    uint8_t set[256 * 32];
    for (uint32_t i = 0; i <= secondary; ++i) {
        exFatDirEntry* e = nullptr;
        r = GetEntryByOff(offset + 32 * i, &e, nullptr, nullptr);
        if (r != api::kOk)
            return m_fs->Report(r, __LINE__);
        std::memcpy(set + 32 * i, e, 32);
    }
    const uint16_t sum = ExFatSetChecksum(set, 32 * (secondary + 1));
    // The loop may have replaced the block with the file entry, so it is fetched again before its
    // checksum field is used.
    r = GetEntryByOff(offset, &f, nullptr, nullptr);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    if (verify)
        return sum == f->file.SetChecksum ? api::kOk : api::kErrNotRecognised;
    r = ExFatGetEntryChanged(this, offset, &f);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    f->file.SetChecksum = sum;
    return api::kOk;
}

// ---- flushing ---------------------------------------------------------------

Result CDirExFat::FlushBlocks() {
    return m_fs->FlushTree(&m_cache, false);
}

// Writes the directory's blocks and, depending on order, the file system metadata: 1 writes the
// metadata before them, -1 after them, another value not at all. The steps continue after a
// failure and the first error is returned. A deleted directory writes nothing and just leaves the
// dirty list.
Result CDirExFat::FlushOrder(int order) {
    Result result = api::kOk;
    if (m_deleted == nullptr) {
        if (order == 1) {
            const Result r = m_fs->FlushFsMeta();
            if (r != api::kOk)
                result = m_fs->Report(r, __LINE__);
        }
        if (ExFatCacheHasChanges(m_cache.root)) {
            EXDIR_TRACE(m_fs, 32, "Write directory r=%x", m_name.id);
            Result r = m_fs->FlushTree(&m_cache, false);
            if (r != api::kOk && result == api::kOk)
                result = m_fs->Report(r, __LINE__);
            if (!m_fs->IsReadOnly() && m_fs->GetDevice() != nullptr) {
                r = m_fs->GetDevice()->Flush(kExFatWriteThrough);
                // A device without a flush command is accepted; other errors count.
                if (r != api::kOk && r != api::kErrNotSupported && result == api::kOk)
                    result = m_fs->Report(r, __LINE__);
            }
        }
        if (order == -1) {
            const Result r = m_fs->FlushFsMeta();
            if (r != api::kOk && result == api::kOk)
                result = m_fs->Report(r, __LINE__);
        }
    }
    if (!m_name.list.Empty())
        m_fs->RemoveDirty(&m_name);
    return result;
}

// Writes the directory out and, with close set, destroys the object, so the caller must not use it
// afterwards. For a deleted directory the clusters are released only at close, since until then it
// may still be in use.
Result CDirExFat::Flush(bool close) {
    Result result = api::kOk;
    if (m_deleted != nullptr) {
        if (close) {
            // If the runs were loaded they say which clusters to release. Otherwise the directory
            // was not read, and the chain is followed from the saved stream entry.
            if (m_runs.Count() != 0) {
                m_fs->DeAllocateClusters(&m_runs, 0, true, this);
            } else {
                exFatDirEntry stream;
                std::memcpy(&stream, m_deleted + 32, 32);
                const Result r = m_fs->DeAllocateChain(&stream);
                if (r != api::kOk)
                    result = m_fs->Report(r, __LINE__);
            }
            m_fs->FreeTree(&m_cache, &m_spare);
        }
    } else {
        // Zeroes the part of the directory not yet reached, so that old disk contents there are
        // not read as entries later. If this fails m_initSize stays, and the next flush tries
        // again.
        if (m_loaded && m_initSize < m_size && m_runs.Count() != 0) {
            const Result r = m_fs->Zero(&m_runs, m_initSize, 0);
            if (r != api::kOk)
                result = m_fs->Report(r, __LINE__);
            else
                m_initSize = m_size;
        }
        const Result r = m_fs->FlushTree(&m_cache, true);
        if (r != api::kOk && result == api::kOk)
            result = m_fs->Report(r, __LINE__);
    }
    if (!m_name.list.Empty())
        m_fs->RemoveDirty(&m_name);
    // Has to be the last use of the object, as Destroy deletes it.
    if (close)
        Destroy();
    return result;
}

// ---- object information -----------------------------------------------------

Result CDirExFat::GetObjectInfo(FileInfo* info) {
    if (m_deleted != nullptr)
        return api::kErrNotConnected;
    if (m_name.pos == 0) {
        std::memset(info, 0, sizeof(*info));
        info->objectId = 1;
        info->dataSize = m_size;
        info->driverValue64[0] = m_size;
        info->allocatedSize = m_size;
        // The same sum that EntryToInfo makes: the attributes in attributes2 plus 0x4000000.
        info->attributes = 0x4000016;
        info->attributes2 = 0x16;
        info->links = 1;
        info->accessTime = m_fs->m_rootAccess;
        info->writeTime = m_fs->m_rootWrite;
        info->changeTime = m_fs->m_rootChange;
        info->creationTime = m_fs->m_rootWrite;
        info->nameLength = 1;
        info->name[0] = '.';
        info->nameKind = kNameUtf16;
        return api::kOk;
    }
    CDirExFat* parent = ExFatParent(this);
    if (parent == nullptr)
        return api::kErrNotConnected;
    const Result r = m_fs->EntryToInfo(parent, nullptr, 0, uint32_t(m_name.pos), true, info);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    return api::kOk;
}

// An empty mask or a deleted directory succeeds without doing anything. For the root, three times
// are kept in the file system object and other bits of the mask are ignored; a subdirectory passes
// the change on to its entry set in the parent.
Result CDirExFat::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (mask == 0 || m_deleted != nullptr)
        return api::kOk;
    if (m_fs->IsReadOnly())
        return api::kErrReadOnly;
    if (m_name.pos == 0) {
        if ((mask & kSetWriteTime) != 0)
            m_fs->m_rootWrite = info->writeTime;
        if ((mask & kSetAccessTime) != 0)
            m_fs->m_rootAccess = info->accessTime;
        if ((mask & 0x20) != 0)
            m_fs->m_rootChange = info->changeTime;
        return api::kOk;
    }
    CDirExFat* parent = ExFatParent(this);
    if (parent == nullptr)
        return api::kErrNotConnected;
    const Result r =
        m_fs->UpdateEntry(parent, nullptr, nullptr, 0, uint32_t(m_name.pos), info, mask);
    if (r != api::kOk)
        return m_fs->Report(r, __LINE__);
    return api::kOk;
}

// A directory has one parent, at index 0. Other indexes and a directory without a parent give all
// ones.
uint64_t CDirExFat::GetParentID(uint32_t index) const {
    const CDir* parent = GetParent();
    if (index != 0 || parent == nullptr)
        return ~uint64_t{0};
    return parent->GetObjectID();
}

// Returns null for an index other than 0, and kind and length are then left as they were. A
// subdirectory's name is put into a buffer owned by the file system, so the caller should copy it
// before that buffer is used again.
const void* CDirExFat::GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const {
    static const uint16_t kDot[2] = {'.', 0};
    if (index != 0 || m_deleted != nullptr)
        return nullptr;
    if (m_name.pos == 0) {
        *kind = kNameUtf16;
        *length = 1;
        return kDot;
    }
    CDirExFat* parent = ExFatParent(this);
    if (parent == nullptr)
        return nullptr;
    auto* buffer = reinterpret_cast<uint16_t*>(m_fs->m_smallBuffer);
    if (buffer == nullptr)
        return nullptr;
    const uint32_t n = parent->QueryName(nullptr, 0, uint32_t(m_name.pos), buffer);
    if (n == 0)
        return nullptr;
    *kind = kNameUtf16;
    *length = n;
    return buffer;
}

// Extended attributes are not kept for directories: this method and the next two refuse and leave
// their outputs untouched.
Result CDirExFat::ListEa(void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CDirExFat::GetEa(const char*, uint32_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CDirExFat::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

Result CDirExFat::ReadSymLink(void*, uint32_t, uint32_t*) {
    return api::kErrInvalid;
}

// ---- entry sets and information ---------------------------------------------

Result CFileSystemExFat::EntryToInfo(CDirExFat* dir, const exFatDirEntry* file, uint32_t left,
                                     uint32_t offset, bool name, FileInfo* info) {
    (void)file;
    (void)left;
    exFatDirEntry* f = nullptr;
    exFatDirEntry* s = nullptr;
    Result r = ExFatCheckSet(dir, offset, &f, &s);
    if (r == api::kErrInconsistent) {
        MarkFsError();
        return Report(r, __LINE__);
    }
    if (r != api::kOk)
        return Report(r, __LINE__);
    // Both entries are copied because QueryName fetches more of the set and may replace the blocks
    // they are in.
    const exFatDirEntry fileCopy = *f;
    const exFatDirEntry streamCopy = *s;
    const auto& fe = fileCopy.file;
    const auto& se = streamCopy.stream;
    int32_t bias = m_pTime != nullptr ? m_pTime->GetBias() : kNoBias;
    if (bias == kNoBias)
        bias = 0;
    std::memset(info, 0, sizeof(*info));
    info->objectId = ExFatPosition(dir, offset);
    info->creationTime =
        FatTs2VOZD(fe.CreateTimestamp, fe.Create10msIncrement, fe.CreateUtcOffset, bias);
    info->accessTime = FatTs2VOZD(fe.LastAccessedTimestamp, 0, fe.LastAccessedUtcOffset, bias);
    info->writeTime = FatTs2VOZD(fe.LastModifiedTimestamp, fe.LastModified10msIncrement,
                                 fe.LastModifiedUtcOffset, bias);
    // The entry set has no change time of its own, so the write time stands in for it.
    info->changeTime = info->writeTime;
    const uint64_t clusterMask = uint64_t(m_clusterSize) - 1;
    // Rounds up to whole clusters: with 32 KiB clusters, 1 byte gives 32768, 32769 bytes give
    // 65536 and an empty file gives 0.
    info->allocatedSize = (se.DataLength + clusterMask) & ~clusterMask;
    info->dataSize = se.DataLength;
    info->driverValue64[0] = se.ValidDataLength;
    info->attributes = uint32_t(fe.FileAttributes) + 0x4000000u;
    info->attributes2 = fe.FileAttributes;
    info->links = 1;
    info->nameLength = se.NameLength;
    info->nameKind = kNameUtf16;
    if (name) {
        auto* units = reinterpret_cast<uint16_t*>(info->name);
        uint16_t buffer[kExFatMaxName + 1];
        const uint32_t n = dir->QueryName(&streamCopy, 0, offset, buffer);
        std::memcpy(units, buffer, size_t(n) * 2);
        units[n] = 0;
        // The length really copied replaces the one from the stream entry. If the name can't be
        // read, the result is an empty name with length 0.
        info->nameLength = uint16_t(n);
    }
    if ((fe.FileAttributes & kExFatAttrDirectory) != 0)
        return api::kOk;
    // The mask drops bits 0x01 and 0x20 and the upper byte, so a special file is still recognised
    // when those bits are set.
    const uint16_t kind = fe.FileAttributes & 0xDE;
    const uint64_t id = info->objectId;
    ExFatSpecial special = ExFatSpecial::None;
    // An empty file with the system attribute needs no look at its data. The other kinds are told
    // apart by size and contents, and the size test below keeps ordinary files from costing a disk
    // read.
    if (kind == kExFatAttrSystem && se.DataLength == 0) {
        special = ExFatSpecial::Fifo;
    } else if ((kind == kExFatAttrSystem &&
                (se.DataLength == 1 || (se.DataLength >= 9 && se.DataLength <= 8199))) ||
               (kind == 0x40 && se.DataLength == 24)) {
        uint8_t head[24] = {};
        // The cluster is checked before the read because ExFatReadHead subtracts 2 from it. If the
        // read fails, the file is described as an ordinary one.
        if (IsValidCluster(se.FirstCluster) && ExFatReadHead(this, se.FirstCluster, head)) {
            special = ExFatSpecialKind(fe.FileAttributes, se.DataLength, head);
            if (special == ExFatSpecial::BlockDevice || special == ExFatSpecial::CharDevice) {
                uint64_t first = 0;
                uint64_t second = 0;
                std::memcpy(&first, head + 8, 8);
                std::memcpy(&second, head + 16, 8);
                // Packs the two 64-bit numbers at bytes 8 and 16 of the data into one device
                // number: 8 and 1 give 0x108.
                info->device = uint32_t(((first << 12) & 0xFF00000) | (first & 0xFF) |
                                        ((second << 8) & 0xFFFF00));
            }
        }
    }
    // The modes are octal Unix modes, file type and permissions together. An ordinary file returns
    // here with mode 0, so only special files get the extra attribute added at the end.
    switch (special) {
        case ExFatSpecial::None:
            return api::kOk;
        case ExFatSpecial::Fifo:
            info->mode = 010644;
            EXDIR_TRACE(this, 16, "r=%llx, fifo\n", (unsigned long long)id);
            break;
        case ExFatSpecial::Socket:
            info->mode = 0140644;
            EXDIR_TRACE(this, 16, "r=%llx, socket\n", (unsigned long long)id);
            break;
        case ExFatSpecial::SymLink:
            info->mode = 0120777;
            info->attributes += kAttrSymLink;
            EXDIR_TRACE(this, 16, "r=%llx, symlink\n", (unsigned long long)id);
            break;
        case ExFatSpecial::BlockDevice:
            info->mode = 060644;
            EXDIR_TRACE(this, 16, "r=%llx, %s %x\n", (unsigned long long)id, "Block device",
                        info->device);
            break;
        case ExFatSpecial::CharDevice:
            info->mode = 020644;
            EXDIR_TRACE(this, 16, "r=%llx, %s %x\n", (unsigned long long)id, "Char device",
                        info->device);
            break;
    }
    info->attributes += 0x8000000u;
    return api::kOk;
}

// Reads the first sector of a cluster and copies 24 bytes of it into head, which must have that
// much room. On failure head is left unchanged.
bool ExFatReadHead(CFileSystemExFat* fs, uint32_t cluster, uint8_t* head) {
    const uint32_t sectorSize = fs->SectorSize();
    auto* sector = static_cast<uint8_t*>(fs->MemMgr()->Malloc(sectorSize, 0u));
    if (sector == nullptr)
        return false;
    // Clusters are numbered from 2. With the heap at sector 4096 and 8 sectors per cluster,
    // cluster 5 starts at sector 4096 + 3 * 8 = 4120.
    const uint64_t first =
        uint64_t(fs->m_clusterHeapOffset) + (uint64_t(cluster - 2) << fs->m_sectorsPerClusterShift);
    const bool ok = fs->ReadWriteSectors(first, 1, sector, RW_READ, 0) == api::kOk;
    if (ok)
        std::memcpy(head, sector, 24);
    fs->MemMgr()->Free(sector);
    return ok;
}

// Translates a FileInfo and its mask into the pointers UpdateEntryEx takes, where null means that
// the field stays as it is.
Result CFileSystemExFat::UpdateEntry(CDirExFat* dir, exFatBuf* header, exFatDirEntry* file,
                                     uint32_t left, uint32_t offset, const FileInfo* info,
                                     uint32_t flags) {
    exFatDirEntry* f = nullptr;
    Result r = dir->GetEntryByOff(offset, &f, nullptr, nullptr);
    if (r != api::kOk)
        return Report(r, __LINE__);
    if (f->EntryType != kExFatEntryFile) {
        MarkFsError();
        return Report(api::kErrInconsistent, __LINE__);
    }
    const uint16_t original = f->file.FileAttributes;
    uint16_t attributes = original;
    bool attributesGiven = false;
    if ((flags & kSetAttributes) != 0) {
        // The directory bit comes from the stored entry and not from the caller, so this can't
        // turn a file into a directory. A stored 0x10 with 0x21 requested gives 0x31.
        attributes = uint16_t((info->attributes & 0xFFFFu & ~uint32_t{0x10 | kAttrSymLink}) |
                              (original & kExFatAttrDirectory));
        attributesGiven = true;
    }
    // Starts again from attributes2, so it replaces the value from the block above when both flags
    // are set.
    if ((flags & kSetAttributes2) != 0) {
        attributes = uint16_t((info->attributes2 & 0xFFFFu & ~uint32_t{0x10}) |
                              (original & kExFatAttrDirectory));
        attributesGiven = true;
    }
    // The mode affects just the read-only bit, on top of the attributes chosen so far: one write
    // permission for owner, group or others is enough to clear it.
    if ((flags & 0x200) != 0) {
        if ((info->mode & 0222) != 0)
            attributes = uint16_t(attributes & ~kExFatAttrReadOnly);
        else
            attributes = uint16_t(attributes | kExFatAttrReadOnly);
        attributesGiven = true;
    }
    const uint64_t* creation = (flags & kSetCreationTime) != 0 ? &info->creationTime : nullptr;
    const uint64_t* write = (flags & kSetWriteTime) != 0 ? &info->writeTime : nullptr;
    const uint64_t* access = (flags & kSetAccessTime) != 0 ? &info->accessTime : nullptr;
    return UpdateEntryEx(dir, header, file, left, offset, attributesGiven ? &attributes : nullptr,
                         creation, write, access);
}

// Makes the changes in a copy of the file entry and puts it back in one piece, then renews the
// checksum. On a read-only volume it refuses before looking at the entry.
Result CFileSystemExFat::UpdateEntryEx(CDirExFat* dir, exFatBuf* header, exFatDirEntry* file,
                                       uint32_t left, uint32_t offset, const uint16_t* attributes,
                                       const uint64_t* creation, const uint64_t* lastWrite,
                                       const uint64_t* lastAccess) {
    (void)file;
    if (IsReadOnly())
        return api::kErrReadOnly;
    exFatDirEntry* f = nullptr;
    Result r = dir->GetEntryByOff(offset, &f, nullptr, nullptr);
    if (r != api::kOk)
        return Report(r, __LINE__);
    if (f->EntryType != kExFatEntryFile) {
        MarkFsError();
        return Report(api::kErrInconsistent, __LINE__);
    }
    exFatDirEntry copy = *f;
    const bool noBias = m_pTime != nullptr && m_pTime->GetBias() == kNoBias;
    // In exFAT the top bit says that the UTC offset is valid, so 0x80 means a time in UTC exactly.
    // The times below are converted with bias 0 to agree with it.
    const uint8_t utc = noBias ? 0 : 0x80;
    if (attributes != nullptr)
        copy.file.FileAttributes =
            uint16_t((*attributes & ~kExFatAttrDirectory) | (f->file.FileAttributes & 0x10));
    if (creation != nullptr) {
        uint8_t ms10 = 0;
        copy.file.CreateTimestamp = VOZD2FatTs(*creation, 0, &ms10);
        copy.file.Create10msIncrement = ms10;
        copy.file.CreateUtcOffset = utc;
    }
    if (lastWrite != nullptr) {
        uint8_t ms10 = 0;
        copy.file.LastModifiedTimestamp = VOZD2FatTs(*lastWrite, 0, &ms10);
        copy.file.LastModified10msIncrement = ms10;
        copy.file.LastModifiedUtcOffset = utc;
    }
    if (lastAccess != nullptr) {
        // The access time has no field for hundredths of a second, so that part is not asked for.
        copy.file.LastAccessedTimestamp = VOZD2FatTs(*lastAccess, 0, nullptr);
        copy.file.LastAccessedUtcOffset = utc;
    }
    // If nothing changed, the block is not marked, and setting the same values again causes no
    // write.
    if (std::memcmp(&copy, f, sizeof(copy)) == 0)
        return api::kOk;
    r = ExFatGetEntryChanged(dir, offset, &f);
    if (r != api::kOk)
        return Report(r, __LINE__);
    *f = copy;
    r = dir->CheckSumEntry(header, nullptr, left, offset, false);
    if (r != api::kOk)
        return Report(r, __LINE__);
    return api::kOk;
}

}  // namespace VOZD
