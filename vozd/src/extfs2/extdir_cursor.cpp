// The cursor over one ext directory's blocks.
#include "vozd/src/extfs2/extdir_cursor.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/extfs2/extdir_format.h"
#include "vozd/src/extfs2/exthtree.h"

namespace VOZD::ExtFS2 {

namespace {

constexpr const char kSource[] = "voz/vozd/src/extfs2/extenum";
// Marks "no such place" in a Slot's offset and prev and in a Probe's nodeBlock. Zero can't serve
// for this, as offset 0 is the first record of a block and block 0 is the first block of the
// directory.
constexpr uint32_t kNone = ~0u;
// Index restructurings one insertion may need before its leaf has room.
constexpr int kMaxAddRounds = 8;

using base::LoadLe16;
using base::LoadLe32;
using base::StoreLe16;
using base::StoreLe32;

// Takes a raw record: the name length is at byte 6 and the name starts at byte 8. The length is
// tested along with the letters, so a name such as "..a" is not taken for "..".
bool IsDots(const uint8_t* e) {
    const uint8_t n = e[6];
    return (n == 1 && e[8] == '.') || (n == 2 && e[8] == '.' && e[9] == '.');
}

}  // namespace

// Without an allocator Attach fails before Buffers runs, so a cursor that has no m_pMM has nothing
// to give back.
CExtDirCursor::~CExtDirCursor() {
    if (m_pMM != nullptr) {
        m_pMM->Free(m_pBlock);
        m_pMM->Free(m_pRoot);
        m_pMM->Free(m_pNode);
        m_pMM->Free(m_pSpare);
        m_pMM->Free(m_pCopies);
        m_pMM->Free(m_pSet);
    }
}

// Hands the code back so that callers can log and return in one statement. The store may still be
// null here, since the cursor exists before Attach gives it one; then the code is passed on
// without a log line.
Result CExtDirCursor::LogError(Result code, int line, const char* text) const {
    api::IBaseLog* log = m_pStore != nullptr ? m_pStore->DirLog() : nullptr;
    if (log != nullptr) {
        if (text != nullptr) {
            log->Error(int32_t(code), kSource, uint64_t(line), "%s", text);
        } else {
            log->Error(int32_t(code), kSource, uint64_t(line));
        }
    }
    return code;
}

// Allocates what is still missing, so a repeated Attach reuses the buffers it has and one after a
// failed allocation completes the set. The five block buffers have separate roles: m_pBlock the
// leaf being scanned, m_pRoot and m_pNode the two index levels, m_pSpare a block being built,
// m_pCopies the entries saved during a split.
Result CExtDirCursor::Buffers() {
    uint8_t** buffers[] = {&m_pBlock, &m_pRoot, &m_pNode, &m_pSpare, &m_pCopies};
    for (uint8_t** b : buffers) {
        if (*b == nullptr) {
            *b = static_cast<uint8_t*>(m_pMM->Malloc(m_bs, api::kMallocZero));
            if (*b == nullptr) {
                return api::kErrNoMemory;
            }
        }
    }
    if (m_pSet == nullptr) {
        // No record is shorter than kDirMinRecord, so a block can't hold more than m_bs /
        // kDirMinRecord entries; CollectHashSet checks against this capacity.
        m_setCapacity = m_bs / kDirMinRecord + 1;
        m_pSet = static_cast<Collected*>(m_pMM->Malloc(sizeof(Collected) * m_setCapacity, 0));
        if (m_pSet == nullptr) {
            return api::kErrNoMemory;
        }
    }
    return api::kOk;
}

// Binds the cursor to one directory and rewinds it. The other methods that take a name or a
// position refuse to work while m_pStore is null, so this call comes first.
Result CExtDirCursor::Attach(const ExtDirVolume& volume, IExtDirStore* store) {
    const uint32_t bs = volume.blockSize;
    // The size must be a power of two from 1024 to 65536. For 4096, 4096 & 4095 is 0 and passes;
    // for 3072, 3072 & 3071 leaves 2048 and is refused.
    if (store == nullptr || m_pMM == nullptr || bs < 1024 || bs > 65536 || (bs & (bs - 1)) != 0) {
        return api::kErrInvalid;
    }
    // The buffers were sized for the first volume's blocks, so a cursor can be attached again, but
    // not with another block size.
    if (m_bs != 0 && m_bs != bs) {
        return api::kErrInvalid;
    }
    m_vol = volume;
    m_pStore = store;
    m_bs = bs;
    m_position = 0;
    // All bits set stands for "no block loaded". A block number left from an earlier store would
    // make PlaceEntry or DeleteAt change the wrong directory's data.
    m_loaded = ~uint64_t{0};
    m_index = 0;
    const Result rc = Buffers();
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Bytes of a leaf that records may fill. With checksums on, the tail at the end of the block is
// kept out, so the last record must end here and not at m_bs.
uint32_t CExtDirCursor::Usable() const {
    return m_bs - (m_vol.metadataCsum ? kDirTailSize : 0);
}

// Fills the buffer with one directory block; an index past the end gives zeros and no error. Reads
// into m_pBlock also maintain m_loaded, which tells the methods that change a leaf whether they
// can use the buffer as it is.
Result CExtDirCursor::Read(uint64_t index, uint8_t* buffer) {
    if (buffer == m_pBlock) {
        // Cleared before the read, so that a read that fails halfway doesn't leave m_loaded naming
        // a block whose content is no longer in the buffer.
        m_loaded = ~uint64_t{0};
    }
    if (index >= m_pStore->DirBlockCount()) {
        std::memset(buffer, 0, m_bs);
    } else {
        const Result rc = m_pStore->ReadDirBlock(index, buffer);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    if (buffer == m_pBlock) {
        m_loaded = index;
    }
    return api::kOk;
}

// Stamps the checksum into the buffer and writes it, so callers finish their changes to the
// records first. An index equal to DirBlockCount() is how the callers add a block to the
// directory.
Result CExtDirCursor::WriteLeaf(uint64_t index, uint8_t* buffer) {
    if (m_vol.metadataCsum) {
        SetLeafChecksum(m_pStore->DirChecksumSeed(), buffer, m_bs);
    }
    // The block went out from another buffer, so the copy in m_pBlock is now stale. Forgetting it
    // makes the next user read the block again.
    if (buffer != m_pBlock && index == m_loaded) {
        m_loaded = ~uint64_t{0};
    }
    const Result rc = m_pStore->WriteDirBlock(index, buffer);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// The counterpart of WriteLeaf for the root and the nodes, whose checksum lies behind the last
// possible index entry and not at the block's end. countOffset tells the two layouts apart: the
// root has "." and ".." in front of its table, a node one empty record.
Result CExtDirCursor::WriteIndex(uint64_t index, uint8_t* buffer, uint32_t countOffset) {
    if (m_vol.metadataCsum) {
        const uint32_t limit = LoadLe16(buffer + countOffset);
        const uint32_t count = LoadLe16(buffer + countOffset + 2);
        // The tail's place is worked out from the limit stored in the block, so the limit must be
        // shown to fit before anything is written there.
        if (countOffset + 8 * limit + kDxTailSize <= m_bs && count <= limit) {
            uint8_t* tail = buffer + countOffset + 8 * limit;
            StoreLe32(tail, 0);
            StoreLe32(tail + 4, GetDxChecksum(m_pStore->DirChecksumSeed(), buffer, countOffset,
                                              count, limit));
        }
    }
    if (buffer != m_pBlock && index == m_loaded) {
        m_loaded = ~uint64_t{0};
    }
    const Result rc = m_pStore->WriteDirBlock(index, buffer);
    return rc != api::kOk ? LogError(rc, __LINE__) : api::kOk;
}

// Walks the record chain from *offset. It returns kErrExists with *offset at the match, or kOk
// with *offset at m_bs when the block has none; a null name matches the next used record. On the
// way it notes the first record with room for `need` bytes in *freeAt and the last record passed
// in *prev. A match in the first record scanned leaves *prev untouched, so callers preset it to
// kNone.
Result CExtDirCursor::ScanBlock(uint64_t block, uint32_t* offset, const char* name, uint32_t length,
                                uint32_t need, uint32_t* freeAt, uint32_t* prev) {
    const uint8_t* b = m_pBlock;
    // The checksum tail is laid out as an empty record. If the walk ran into it, it could be
    // offered as free space and a new name would overwrite the checksum.
    const uint32_t end = m_vol.metadataCsum && HasLeafTail(b, m_bs) ? m_bs - kDirTailSize : m_bs;
    uint32_t off = *offset;
    while (off < end) {
        const uint8_t* e = b + off;
        const uint32_t rec = GetRecLen(e, m_bs);
        const uint32_t ino = DirEntryInode(e);
        const uint32_t nl = DirEntryNameLen(e);
        // Each length is checked before it is used to step on. A zero length would loop forever,
        // one past the end would leave the buffer, and a name longer than its record would run
        // into the next one.
        if (rec < kDirMinRecord || rec % 4 != 0 || rec > end - off ||
            (ino != 0 && (nl == 0 || DirRecNeed(nl) > rec))) {
            if (api::IBaseLog* log = m_pStore->DirLog()) {
                log->Error(int32_t(api::kErrInconsistent), kSource, uint64_t(__LINE__),
                           "nentry: name_len=%x, rec_len=%zx; offset=%zx, BlockSize=%x", nl,
                           size_t(rec), size_t(block * m_bs + off + rec), m_bs);
            }
            return api::kErrInconsistent;
        }
        // An empty record must hold the new entry whole; a used one must hold it behind its own
        // name. For example, a 40-byte record with a 5-letter name needs 16 bytes (8 + 5, rounded
        // up to 4), which leaves 24, enough for a name of up to 16 letters.
        if (freeAt != nullptr && *freeAt == kNone && need != 0 &&
            (ino == 0 ? rec >= need : rec >= DirRecNeed(nl) + need)) {
            *freeAt = off;
        }
        if (ino != 0 && (name == nullptr || (nl == length && std::memcmp(e + 8, name, nl) == 0))) {
            *offset = off;
            return api::kErrExists;
        }
        if (prev != nullptr) {
            *prev = off;
        }
        off += rec;
    }
    *offset = m_bs;
    return api::kOk;
}

// Reads the directory block by block and goes on after finding room, since the name may still turn
// up in a later block and Add must not create it twice. The first block with room wins. On a match
// the block stays in m_pBlock, which Lookup and Remove use without another read.
Result CExtDirCursor::FindLinear(const char* name, uint32_t length, uint32_t need, Slot* found,
                                 Slot* free) {
    const uint64_t count = m_pStore->DirBlockCount();
    for (uint64_t b = 0; b < count; ++b) {
        Result rc = Read(b, m_pBlock);
        if (rc != api::kOk) {
            return rc;
        }
        uint32_t off = 0;
        uint32_t prev = kNone;
        uint32_t freeAt = kNone;
        const bool wantFree = free != nullptr && free->offset == kNone;
        rc = ScanBlock(b, &off, name, length, need, wantFree ? &freeAt : nullptr, &prev);
        if (wantFree && freeAt != kNone) {
            *free = Slot{b, freeAt, kNone};
        }
        if (rc == api::kErrExists) {
            *found = Slot{b, off, prev};
            return rc;
        }
        if (rc != api::kOk) {
            return rc;
        }
    }
    return api::kErrNotFound;
}

// --- Index ------------------------------------------------------------------------

Result CExtDirCursor::HashName(const char* name, uint32_t length, uint32_t* hash,
                               uint32_t* minor) const {
    // With a usable index the version comes from its root, as the stored hashes were made with it;
    // otherwise from the volume's default. m_index must therefore be right before names are
    // hashed: a leaf sorted under another version would not match the index above it.
    const uint32_t version =
        m_index == 1 ? m_hashVersion
                     : CExtDirHash::EffectiveVersion(m_vol.defHashVersion, m_vol.unsignedHash);
    return CExtDirHash::ext2fs_dirhash(version, name, length, m_vol.hashSeed, hash, minor);
}

// Checks a second-level index block before its entries are followed. It must look like one empty
// record spanning the block, which is how a reader that ignores the index passes over it.
bool CExtDirCursor::NodeValid(const uint8_t* node) const {
    const uint64_t blocks = m_pStore->DirBlockCount();
    if (LoadLe32(node) != 0 || GetRecLen(node, m_bs) != m_bs || node[6] != 0) {
        return false;
    }
    const uint32_t limit = LoadLe16(node + kDxNodeCountOffset);
    const uint32_t count = LoadLe16(node + kDxNodeCountOffset + 2);
    // The limit must be the one that follows from block size and checksum setting, because the
    // place of the checksum is worked out from it. A count of zero is refused, as the search needs
    // a first entry.
    if (limit != DxLimit(m_bs, kDxNodeCountOffset, m_vol.metadataCsum) || count == 0 ||
        count > limit) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t block = LoadLe32(node + kDxNodeCountOffset + 8 * i + 4);
        // Block 0 is the index root, so no entry may lead back to it.
        if (block == 0 || block >= blocks) {
            return false;
        }
        // Entry 0 has no hash: its first four bytes hold limit and count. The order check thus
        // starts by comparing entry 2 with entry 1. Equal hashes are allowed, since one hash may
        // run over several leaves.
        if (i >= 2 && LoadLe32(node + kDxNodeCountOffset + 8 * i) <
                          LoadLe32(node + kDxNodeCountOffset + 8 * (i - 1))) {
            return false;
        }
    }
    if (m_vol.metadataCsum &&
        LoadLe32(node + kDxNodeCountOffset + 8 * limit + 4) !=
            GetDxChecksum(m_pStore->DirChecksumSeed(), node, kDxNodeCountOffset, count, limit)) {
        return false;
    }
    return true;
}

// Reads and checks the root anew for each operation and sets m_index: 0 for a directory without an
// index, 1 for a usable one, -1 for one that is marked as indexed but can't be used. The last is
// no error here: Find then reads linearly, so lookups and removals go on, while Add refuses.
Result CExtDirCursor::LoadRoot() {
    m_index = 0;
    if (!m_pStore->DirIndexed()) {
        return api::kOk;
    }
    m_index = -1;
    const uint64_t blocks = m_pStore->DirBlockCount();
    if (!m_vol.dirIndex || blocks < 2) {
        return api::kOk;
    }
    const Result rc = Read(0, m_pRoot);
    if (rc != api::kOk) {
        return rc;
    }
    const uint8_t* r = m_pRoot;
    // In an indexed directory ".." takes all of block 0 after ".", m_bs - 12 bytes, so the index
    // lies inside its record and a linear reader steps over it.
    bool ok = LoadLe32(r) == m_pStore->DirInodeNumber() && GetRecLen(r, m_bs) == 12 && r[6] == 1 &&
              r[8] == '.' && GetRecLen(r + 12, m_bs) == m_bs - 12 && r[18] == 2 && r[20] == '.' &&
              r[21] == '.';
    // The root's info bytes: a known hash version, an info length of 8, at most one level of nodes
    // below the root, and no set low flag bit. ProbeHash relies on the level count being 0 or 1.
    ok = ok && r[28] <= kHashTea && r[29] == 8 && r[30] <= 1 && (r[31] & 1) == 0;
    const uint32_t limit = LoadLe16(r + kDxRootCountOffset);
    const uint32_t count = LoadLe16(r + kDxRootCountOffset + 2);
    ok = ok && limit == DxLimit(m_bs, kDxRootCountOffset, m_vol.metadataCsum) && count != 0 &&
         count <= limit;
    for (uint32_t i = 0; ok && i < count; ++i) {
        const uint32_t block = LoadLe32(r + kDxRootCountOffset + 8 * i + 4);
        ok = block != 0 && block < blocks;
        if (ok && i >= 2) {
            ok = LoadLe32(r + kDxRootCountOffset + 8 * i) >=
                 LoadLe32(r + kDxRootCountOffset + 8 * (i - 1));
        }
    }
    if (ok && m_vol.metadataCsum) {
        ok = LoadLe32(r + kDxRootCountOffset + 8 * limit + 4) ==
             GetDxChecksum(m_pStore->DirChecksumSeed(), r, kDxRootCountOffset, count, limit);
    }
    if (!ok) {
        if (api::IBaseLog* log = m_pStore->DirLog()) {
            log->Trace(2, 6, "HTree index of directory %u is not usable",
                       m_pStore->DirInodeNumber());
        }
        return api::kOk;
    }
    m_hashVersion = CExtDirHash::EffectiveVersion(r[28], m_vol.unsignedHash);
    m_index = 1;
    return api::kOk;
}

// Runs the whole root check, so it replaces m_pRoot and m_index. A read error gives false, just
// like a missing or unusable index.
bool CExtDirCursor::IsHTree() {
    return m_pStore != nullptr && LoadRoot() == api::kOk && m_index == 1;
}

// Goes from the root in m_pRoot down to the leaf for a hash and records the path in *p, so
// LoadRoot must have set m_index to 1 before. With two levels the node stays in m_pNode. The
// positions are kept because a split adds its new index entry right after them.
Result CExtDirCursor::ProbeHash(uint32_t hash, Probe* p) {
    const uint8_t* r = m_pRoot;
    p->levels = r[30];
    p->rootCount = LoadLe16(r + kDxRootCountOffset + 2);
    p->rootAt = SeekDxEntryByHash(r + kDxRootCountOffset, p->rootCount, hash);
    const uint32_t child = LoadLe32(r + kDxRootCountOffset + 8 * p->rootAt + 4);
    p->nodeBlock = kNone;
    p->nodeAt = 0;
    p->nodeCount = 0;
    if (p->levels == 0) {
        p->leaf = child;
        return api::kOk;
    }
    const Result rc = Read(child, m_pNode);
    if (rc != api::kOk) {
        return rc;
    }
    if (!NodeValid(m_pNode)) {
        return LogError(api::kErrInconsistent, __LINE__, "Bad HTree index node");
    }
    p->nodeBlock = child;
    p->nodeCount = LoadLe16(m_pNode + kDxNodeCountOffset + 2);
    p->nodeAt = SeekDxEntryByHash(m_pNode + kDxNodeCountOffset, p->nodeCount, hash);
    p->leaf = LoadLe32(m_pNode + kDxNodeCountOffset + 8 * p->nodeAt + 4);
    return api::kOk;
}

// Moves to the next leaf if it may hold more names of the same hash. The next index entry decides:
// its hash without kDxCollision must equal the one searched. With the collision mark as the lowest
// bit, a search for 0x5000 goes on at 0x5001 and stops at 0x5002.
Result CExtDirCursor::NextLeaf(uint32_t hash, Probe* p, bool* more) {
    *more = false;
    const uint8_t* r = m_pRoot;
    if (p->levels == 1 && p->nodeAt + 1 < p->nodeCount) {
        const uint32_t bh = LoadLe32(m_pNode + kDxNodeCountOffset + 8 * (p->nodeAt + 1));
        if ((bh & ~kDxCollision) != hash) {
            return api::kOk;
        }
        ++p->nodeAt;
        p->leaf = LoadLe32(m_pNode + kDxNodeCountOffset + 8 * p->nodeAt + 4);
        *more = true;
        return api::kOk;
    }
    // The node is used up, or there is none, so the root's next entry decides. A chain of equal
    // hashes can run across two nodes; stopping at the node's end would miss names in the next
    // one.
    if (p->rootAt + 1 >= p->rootCount) {
        return api::kOk;
    }
    const uint32_t bh = LoadLe32(r + kDxRootCountOffset + 8 * (p->rootAt + 1));
    if ((bh & ~kDxCollision) != hash) {
        return api::kOk;
    }
    ++p->rootAt;
    const uint32_t child = LoadLe32(r + kDxRootCountOffset + 8 * p->rootAt + 4);
    if (p->levels == 0) {
        p->leaf = child;
        *more = true;
        return api::kOk;
    }
    // This replaces the node in m_pNode, which then no longer belongs to the probe that FindHashed
    // hands back; SplitDirBlock reads that one again.
    const Result rc = Read(child, m_pNode);
    if (rc != api::kOk) {
        return rc;
    }
    if (!NodeValid(m_pNode)) {
        return LogError(api::kErrInconsistent, __LINE__, "Bad HTree index node");
    }
    p->nodeBlock = child;
    p->nodeCount = LoadLe16(m_pNode + kDxNodeCountOffset + 2);
    p->nodeAt = 0;
    p->leaf = LoadLe32(m_pNode + kDxNodeCountOffset + 4);
    *more = true;
    return api::kOk;
}

// Searches the leaf the index names and then the leaves that continue the same hash. The result
// codes and the block left in m_pBlock are as in FindLinear.
Result CExtDirCursor::FindHashed(const char* name, uint32_t length, uint32_t need, Slot* found,
                                 Slot* free, Probe* probe) {
    uint32_t hash = 0;
    HashName(name, length, &hash, nullptr);
    Result rc = ProbeHash(hash, probe);
    if (rc != api::kOk) {
        return rc;
    }
    // The walk uses a copy, so *probe keeps pointing at the first leaf, the one Add splits when
    // there is no room.
    Probe walk = *probe;
    // Every leaf is visited at most once along a collision chain.
    const uint64_t bound = m_pStore->DirBlockCount();
    for (uint64_t round = 0; round < bound; ++round) {
        rc = Read(walk.leaf, m_pBlock);
        if (rc != api::kOk) {
            return rc;
        }
        uint32_t off = 0;
        uint32_t prev = kNone;
        uint32_t freeAt = kNone;
        // Room is looked for in the first leaf alone. It is the leaf the index gives for this
        // hash, and the one that gets split if it is full.
        const bool first = round == 0 && free != nullptr;
        rc = ScanBlock(walk.leaf, &off, name, length, need, first ? &freeAt : nullptr, &prev);
        if (first && freeAt != kNone) {
            *free = Slot{walk.leaf, freeAt, kNone};
        }
        if (rc == api::kErrExists) {
            *found = Slot{walk.leaf, off, prev};
            return rc;
        }
        if (rc != api::kOk) {
            return rc;
        }
        bool more = false;
        rc = NextLeaf(hash, &walk, &more);
        if (rc != api::kOk) {
            return rc;
        }
        if (!more) {
            break;
        }
    }
    return api::kErrNotFound;
}

// The common search behind Lookup, Add and Remove. It returns kErrExists or kErrNotFound as its
// normal results and anything else as a failure. *hashed tells Add how to make room: split a leaf
// of the index, or append a block.
Result CExtDirCursor::Find(const char* name, uint32_t length, uint32_t need, Slot* found,
                           Slot* free, Probe* probe, bool* hashed) {
    if (free != nullptr) {
        // Callers pass a zeroed Slot, and offset 0 would read as room at the start of block 0.
        // kNone has to be set before any search.
        free->offset = kNone;
    }
    *hashed = false;
    Result rc = LoadRoot();
    if (rc != api::kOk) {
        return rc;
    }
    if (m_index == 1) {
        *hashed = true;
        return FindHashed(name, length, need, found, free, probe);
    }
    return FindLinear(name, length, need, found, free);
}

// --- Operations -------------------------------------------------------------------

Result CExtDirCursor::Next(ExtDirEntry* entry) {
    if (m_pStore == nullptr || entry == nullptr) {
        return api::kErrInvalid;
    }
    const uint64_t count = m_pStore->DirBlockCount();
    bool fresh = true;
    for (;;) {
        const uint64_t b = m_position / m_bs;
        const uint32_t want = uint32_t(m_position % m_bs);
        if (b >= count) {
            return api::kErrNotFound;
        }
        if (fresh || m_loaded != b) {
            const Result rc = Read(b, m_pBlock);
            if (rc != api::kOk) {
                return rc;
            }
            fresh = false;
        }
        // The chain is walked from the block's start: a position taken
        // before a removal may now lie inside the record that took the
        // removed one over, and only a record boundary is trusted.
        uint32_t off = 0;
        Result rc = ScanBlock(b, &off, nullptr, 0, 0, nullptr, nullptr);
        // Steps over used records that start before the wanted offset. The first one at or after
        // it is the next entry, so a position inside a merged record leads to the record that
        // follows.
        while (rc == api::kErrExists && off < want) {
            off += GetRecLen(m_pBlock + off, m_bs);
            rc = ScanBlock(b, &off, nullptr, 0, 0, nullptr, nullptr);
        }
        if (rc == api::kErrExists) {
            const uint8_t* e = m_pBlock + off;
            entry->inode = DirEntryInode(e);
            entry->fileType = DirEntryType(e);
            entry->nameLength = DirEntryNameLen(e);
            std::memcpy(entry->name, e + 8, entry->nameLength);
            entry->name[entry->nameLength] = 0;
            entry->position = b * m_bs + off;
            m_position = b * m_bs + off + GetRecLen(e, m_bs);
            return rc;
        }
        if (rc != api::kOk) {
            return rc;
        }
        // Nothing is left in this block, so the walk goes on at the start of the next. This also
        // steps over a checksum tail, before which the last record's end position stops.
        m_position = (b + 1) * m_bs;
    }
}

// A null entry asks whether the name exists. An empty name gets the same error as one that is too
// long.
Result CExtDirCursor::Lookup(const char* name, uint32_t length, ExtDirEntry* entry) {
    if (m_pStore == nullptr || name == nullptr) {
        return api::kErrInvalid;
    }
    if (length == 0 || length > kMaxDirName) {
        return api::kErrNameTooLong;
    }
    Slot found{};
    Probe probe{};
    bool hashed = false;
    const Result rc = Find(name, length, 0, &found, nullptr, &probe, &hashed);
    if (rc == api::kErrExists && entry != nullptr) {
        const uint8_t* e = m_pBlock + found.offset;
        entry->inode = DirEntryInode(e);
        entry->fileType = DirEntryType(e);
        entry->nameLength = DirEntryNameLen(e);
        std::memcpy(entry->name, e + 8, entry->nameLength);
        entry->name[entry->nameLength] = 0;
        entry->position = found.block * m_bs + found.offset;
    }
    return rc;
}

// Writes the entry into the room a search found. The shortened old record and the new one lie in
// the same block and go out in one write.
Result CExtDirCursor::PlaceEntry(const Slot& free, const char* name, uint32_t length,
                                 uint32_t inode, uint8_t fileType) {
    // A linear search reads on after finding room, so m_pBlock may hold a later block by now.
    if (m_loaded != free.block) {
        const Result rc = Read(free.block, m_pBlock);
        if (rc != api::kOk) {
            return rc;
        }
    }
    // WriteLeaf makes a new checksum for whatever the buffer holds, so damage must be caught
    // before the change or it would be sealed as valid. A block that AppendLinear is about to add
    // lies past the end and has no checksum yet.
    if (m_vol.metadataCsum && free.block < m_pStore->DirBlockCount() &&
        !LeafChecksumOk(m_pStore->DirChecksumSeed(), m_pBlock, m_bs)) {
        return LogError(api::kErrInconsistent, __LINE__, "Directory block checksum is wrong");
    }
    uint8_t* e = m_pBlock + free.offset;
    uint32_t rec = GetRecLen(e, m_bs);
    // A used record is cut down to what its own name needs and the new entry gets the rest. A
    // 40-byte record with a 5-letter name keeps 16 bytes and the new one starts 16 further on with
    // 24. An empty record is taken over whole.
    if (DirEntryInode(e) != 0) {
        const uint32_t keep = DirRecNeed(DirEntryNameLen(e));
        SetRecLen(e, keep, m_bs);
        e += keep;
        rec -= keep;
    }
    const uint32_t need = DirRecNeed(length);
    std::memset(e + kDirEntryHead, 0, need - kDirEntryHead);
    StoreLe32(e, inode);
    // The new record gets all the room that is left, not just what it needs, because the lengths
    // in a block must add up to its end without a gap.
    SetRecLen(e, rec, m_bs);
    e[6] = uint8_t(length);
    // Without the volume's file type feature this byte must stay 0.
    e[7] = m_vol.fileType ? fileType : 0;
    std::memcpy(e + kDirEntryHead, name, length);
    return WriteLeaf(free.block, m_pBlock);
}

// Adds a block at the end, made as one empty record over the usable bytes, and lets PlaceEntry
// fill it.
Result CExtDirCursor::AppendLinear(const char* name, uint32_t length, uint32_t inode,
                                   uint8_t fileType) {
    const uint64_t index = m_pStore->DirBlockCount();
    std::memset(m_pBlock, 0, m_bs);
    if (m_vol.metadataCsum) {
        InitLeafTail(m_pBlock, m_bs);
    }
    SetRecLen(m_pBlock, Usable(), m_bs);
    // The block exists in the buffer alone. Marking it as loaded keeps PlaceEntry from reading it,
    // which would give zeros past the end and wipe the prepared record.
    m_loaded = index;
    return PlaceEntry(Slot{index, 0, kNone}, name, length, inode, fileType);
}

// Each round searches from the start, then either places the name or changes the structure once
// and tries again. The new search is needed because a conversion or split may have moved the place
// where the name belongs. An existing name ends it with kErrExists.
Result CExtDirCursor::Add(const char* name, uint32_t length, uint32_t inode, uint8_t fileType) {
    if (m_pStore == nullptr || name == nullptr || inode == 0) {
        return api::kErrInvalid;
    }
    if (length == 0 || length > kMaxDirName) {
        return api::kErrNameTooLong;
    }
    const uint32_t need = DirRecNeed(length);
    for (int round = 0; round < kMaxAddRounds; ++round) {
        Slot found{};
        Slot free{};
        Probe probe{};
        bool hashed = false;
        Result rc = Find(name, length, need, &found, &free, &probe, &hashed);
        if (rc == api::kErrExists) {
            return rc;
        }
        if (rc != api::kErrNotFound) {
            return rc;
        }
        // This must come before the free slot is used. To the linear search an index node is one
        // large empty record and ".." in the root has plenty of spare room, so a name placed there
        // would overwrite the index.
        if (m_index < 0) {
            return LogError(api::kErrInconsistent, __LINE__,
                            "The directory's hash index is damaged");
        }
        if (free.offset != kNone) {
            return PlaceEntry(free, name, length, inode, fileType);
        }
        if (hashed) {
            rc = SplitDirBlock(probe);
            if (rc != api::kOk) {
                return rc;
            }
            continue;
        }
        // A full one-block directory gets an index where the volume has them.
        if (m_vol.dirIndex && m_vol.defHashVersion <= kHashTea && m_pStore->DirBlockCount() == 1) {
            rc = ConvertToHTree();
            if (rc == api::kOk) {
                continue;
            }
            // kErrNotSupported means the block can't be turned into an index and was left as it
            // is, so a plain block is appended instead.
            if (rc != api::kErrNotSupported) {
                return rc;
            }
        }
        return AppendLinear(name, length, inode, fileType);
    }
    return LogError(api::kErrFormatLimit, __LINE__,
                    "This directory can't contain any more entries");
}

// Takes a slot from a search that matched, with prev naming the record before it in the same
// block, or kNone for a block's first record.
Result CExtDirCursor::DeleteAt(const Slot& slot) {
    if (m_loaded != slot.block) {
        const Result rc = Read(slot.block, m_pBlock);
        if (rc != api::kOk) {
            return rc;
        }
    }
    if (m_vol.metadataCsum && !LeafChecksumOk(m_pStore->DirChecksumSeed(), m_pBlock, m_bs)) {
        return LogError(api::kErrInconsistent, __LINE__, "Directory block checksum is wrong");
    }
    uint8_t* e = m_pBlock + slot.offset;
    const uint32_t rec = GetRecLen(e, m_bs);
    // Growing the previous record makes the walk skip the removed one. With lengths 16 and 24 the
    // previous record becomes 40 bytes long, and the 24 are found again as room behind its name.
    if (slot.prev != kNone) {
        // The entry before takes the room over, as the other writers do.
        uint8_t* p = m_pBlock + slot.prev;
        SetRecLen(p, GetRecLen(p, m_bs) + rec, m_bs);
    } else {
        // An empty record, no longer showing the name it had.
        StoreLe32(e, 0);
        e[6] = 0;
        e[7] = 0;
        const uint32_t next = slot.offset + rec;
        const uint32_t end =
            m_vol.metadataCsum && HasLeafTail(m_pBlock, m_bs) ? m_bs - kDirTailSize : m_bs;
        // An empty neighbour is joined, so that a longer name can fit later. Its length is checked
        // against the end first, as the search may have stopped before reaching this record.
        if (next < end && DirEntryInode(m_pBlock + next) == 0) {
            const uint32_t nrec = GetRecLen(m_pBlock + next, m_bs);
            if (nrec >= kDirMinRecord && nrec <= end - next) {
                SetRecLen(e, rec + nrec, m_bs);
            }
        }
    }
    return WriteLeaf(slot.block, m_pBlock);
}

Result CExtDirCursor::Remove(const char* name, uint32_t length, ExtDirEntry* removed) {
    if (m_pStore == nullptr || name == nullptr) {
        return api::kErrInvalid;
    }
    if (length == 0 || length > kMaxDirName) {
        return api::kErrNameTooLong;
    }
    Slot found{};
    Probe probe{};
    bool hashed = false;
    Result rc = Find(name, length, 0, &found, nullptr, &probe, &hashed);
    if (rc != api::kErrExists) {
        return rc;
    }
    // "." and ".." stand in the first 24 bytes of block 0, 12 bytes each at least. They are
    // reported as not found, so that removing them by name is not possible.
    if (found.block == 0 && found.offset < 24 && IsDots(m_pBlock + found.offset)) {
        return api::kErrNotFound;
    }
    const uint8_t* e = m_pBlock + found.offset;
    if (removed != nullptr) {
        removed->inode = DirEntryInode(e);
        removed->fileType = DirEntryType(e);
        removed->nameLength = DirEntryNameLen(e);
        std::memcpy(removed->name, e + 8, removed->nameLength);
        removed->name[removed->nameLength] = 0;
        removed->position = found.block * m_bs + found.offset;
    }
    return DeleteAt(found);
}

// Points ".." to another directory. It works in m_pSpare, so the leaf in m_pBlock isn't
// overwritten; if that leaf is block 0, the write marks it as stale.
Result CExtDirCursor::SetParent(uint32_t parent) {
    if (m_pStore == nullptr || parent == 0) {
        return api::kErrInvalid;
    }
    // Loaded just to learn m_index: block 0 keeps its checksum in a different place when it is an
    // index root, so the right writer must be chosen below.
    Result rc = LoadRoot();
    if (rc != api::kOk) {
        return rc;
    }
    rc = Read(0, m_pSpare);
    if (rc != api::kOk) {
        return rc;
    }
    uint8_t* dd = m_pSpare + 12;
    if (GetRecLen(m_pSpare, m_bs) != 12 || dd[6] != 2 || dd[8] != '.' || dd[9] != '.') {
        return LogError(api::kErrInconsistent, __LINE__, "No '..' entry in the directory");
    }
    StoreLe32(dd, parent);
    return m_index == 1 ? WriteIndex(0, m_pSpare, kDxRootCountOffset) : WriteLeaf(0, m_pSpare);
}

// Reads ".." straight from block 0, where it follows the 12-byte "." at byte 12 in both the plain
// and the indexed layout.
Result CExtDirCursor::GetParent(uint32_t* parent) {
    if (m_pStore == nullptr || parent == nullptr) {
        return api::kErrInvalid;
    }
    const Result rc = Read(0, m_pSpare);
    if (rc != api::kOk) {
        return rc;
    }
    const uint8_t* dd = m_pSpare + 12;
    if (GetRecLen(m_pSpare, m_bs) != 12 || dd[6] != 2 || dd[8] != '.' || dd[9] != '.') {
        return LogError(api::kErrInconsistent, __LINE__, "No '..' entry in the directory");
    }
    *parent = DirEntryInode(dd);
    return api::kOk;
}

// Writes block 0 of a new directory. "." takes 12 bytes and ".." the rest, so that later entries
// find their room behind "..". With 4096-byte blocks its length is 4084, or 4072 when a 12-byte
// checksum tail is kept free.
Result CExtDirCursor::InitNewDir(uint32_t self, uint32_t parent) {
    if (m_pStore == nullptr || self == 0 || parent == 0) {
        return api::kErrInvalid;
    }
    uint8_t* b = m_pSpare;
    std::memset(b, 0, m_bs);
    if (m_vol.metadataCsum) {
        InitLeafTail(b, m_bs);
    }
    StoreLe32(b, self);
    SetRecLen(b, 12, m_bs);
    b[6] = 1;
    b[7] = m_vol.fileType ? kFtDir : 0;
    b[8] = '.';
    StoreLe32(b + 12, parent);
    SetRecLen(b + 12, Usable() - 12, m_bs);
    b[18] = 2;
    b[19] = m_vol.fileType ? kFtDir : 0;
    b[20] = '.';
    b[21] = '.';
    return WriteLeaf(0, b);
}

// --- Index changes ----------------------------------------------------------------

Result CExtDirCursor::CollectHashSet(const uint8_t* block, uint32_t* count) {
    uint32_t n = 0;
    uint32_t copied = 0;
    const uint32_t end =
        m_vol.metadataCsum && HasLeafTail(block, m_bs) ? m_bs - kDirTailSize : m_bs;
    for (uint32_t off = 0; off < end;) {
        const uint8_t* e = block + off;
        const uint32_t rec = GetRecLen(e, m_bs);
        const uint32_t nl = DirEntryNameLen(e);
        if (rec < kDirMinRecord || rec % 4 != 0 || rec > end - off ||
            (DirEntryInode(e) != 0 && (nl == 0 || DirRecNeed(nl) > rec))) {
            return LogError(api::kErrInconsistent, __LINE__, "Bad directory entry");
        }
        // Empty records are dropped, which gives their room back. "." and ".." are left out, as
        // they stay in block 0 and don't belong in a leaf.
        if (DirEntryInode(e) != 0 && !IsDots(e)) {
            if (n == m_setCapacity || copied + kDirEntryHead + nl > m_bs) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            Collected& c = m_pSet[n++];
            HashName(reinterpret_cast<const char*>(e + 8), nl, &c.hash, &c.minor);
            c.offset = copied;
            std::memcpy(m_pCopies + copied, e, kDirEntryHead + nl);
            copied += kDirEntryHead + nl;
        }
        off += rec;
    }
    // Sorted by hash, any cut between two different hashes leaves one range of hashes on each
    // side, which is what the index describes.
    std::sort(m_pSet, m_pSet + n, [](const Collected& a, const Collected& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.minor < b.minor;
    });
    *count = n;
    return api::kOk;
}

// Builds a leaf from the sorted entries from `from` up to but not including `to`. Each takes just
// the room its name needs, and the last is stretched to the end of the usable part. Since each
// record was at least that long in the block it came from, the result fits.
void CExtDirCursor::WriteEntries(uint8_t* out, uint32_t from, uint32_t to) const {
    std::memset(out, 0, m_bs);
    const uint32_t usable = Usable();
    if (m_vol.metadataCsum) {
        InitLeafTail(out, m_bs);
    }
    uint32_t off = 0;
    for (uint32_t i = from; i < to; ++i) {
        const uint8_t* src = m_pCopies + m_pSet[i].offset;
        const uint32_t nl = DirEntryNameLen(src);
        std::memcpy(out + off, src, kDirEntryHead + nl);
        const uint32_t need = DirRecNeed(nl);
        SetRecLen(out + off, i + 1 == to ? usable - off : need, m_bs);
        off += need;
    }
    // An empty range still needs one empty record, because a record length of 0 is refused by
    // ScanBlock.
    if (from == to) {
        SetRecLen(out, usable, m_bs);
    }
}

// Looks outwards from the middle for the nearest place where the hash changes, so that equal
// hashes stay together. For hashes 10, 10, 20, 20, 20, 20 it starts at 3 and returns 2. Callers
// pass at least two entries, so both halves get some.
uint32_t CExtDirCursor::SplitPoint(uint32_t count, bool* continued) const {
    const uint32_t mid = count / 2;
    *continued = false;
    for (uint32_t d = 0; d < count; ++d) {
        const uint32_t up = mid + d;
        if (up >= 1 && up < count && m_pSet[up - 1].hash != m_pSet[up].hash) {
            return up;
        }
        if (d <= mid) {
            const uint32_t down = mid - d;
            if (down >= 1 && down < count && m_pSet[down - 1].hash != m_pSet[down].hash) {
                return down;
            }
        }
    }
    // One hash fills the block: the upper half continues it.
    *continued = true;
    return mid;
}

// Puts an entry right after position `at`. With 5 entries and `at` 2, entries 3 and 4 move to 4
// and 5, the new one becomes 3 and the count 6. The caller must have checked that count is below
// the limit. Entry 0 is not moved, as limit and count lie in it.
void CExtDirCursor::InsertDxEntry(uint8_t* index, uint32_t countOffset, uint32_t at, uint32_t hash,
                                  uint32_t block) {
    uint8_t* entries = index + countOffset;
    const uint32_t count = LoadLe16(entries + 2);
    std::memmove(entries + 8 * (at + 2), entries + 8 * (at + 1), 8 * (count - at - 1));
    StoreLe32(entries + 8 * (at + 1), hash);
    StoreLe32(entries + 8 * (at + 1) + 4, block);
    StoreLe16(entries + 2, uint16_t(count + 1));
}

// Turns a one-block directory into a root with two leaves. The names move to the leaves, while "."
// and ".." stay in block 0, whose remaining bytes become the index.
Result CExtDirCursor::ConvertToHTree() {
    Result rc = Read(0, m_pRoot);
    if (rc != api::kOk) {
        return rc;
    }
    uint8_t* r = m_pRoot;
    if (LoadLe32(r) != m_pStore->DirInodeNumber() || GetRecLen(r, m_bs) != 12 || r[6] != 1 ||
        r[8] != '.' || r[18] != 2 || r[20] != '.' || r[21] != '.') {
        return api::kErrNotSupported;
    }
    if (m_vol.metadataCsum && !LeafChecksumOk(m_pStore->DirChecksumSeed(), r, m_bs)) {
        return LogError(api::kErrInconsistent, __LINE__, "Directory block checksum is wrong");
    }
    m_index = 0;  // hash with the volume's default version
    uint32_t n = 0;
    rc = CollectHashSet(r, &n);
    if (rc != api::kOk) {
        return rc;
    }
    // Two leaves need at least two names. Add answers this code by appending a plain block.
    if (n < 2) {
        return api::kErrNotSupported;
    }
    bool continued = false;
    const uint32_t split = SplitPoint(n, &continued);
    const uint64_t first = m_pStore->DirBlockCount();
    // The leaves first: until the root is written the old block still
    // holds every name.
    WriteEntries(m_pSpare, 0, split);
    rc = WriteLeaf(first, m_pSpare);
    if (rc != api::kOk) {
        return rc;
    }
    WriteEntries(m_pSpare, split, n);
    rc = WriteLeaf(first + 1, m_pSpare);
    if (rc == api::kOk) {
        // The leaves must be written before the root replaces the old block, as the root no longer
        // contains the names.
        rc = m_pStore->Barrier();
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // ".." now spans the rest of the block and hides the index. Everything from byte 24 on is
    // cleared, so none of the old names remain between the index fields.
    SetRecLen(r + 12, m_bs - 12, m_bs);
    r[22] = 0;
    r[23] = 0;
    std::memset(r + 24, 0, m_bs - 24);
    r[28] = m_vol.defHashVersion;
    r[29] = 8;
    StoreLe16(r + kDxRootCountOffset,
              uint16_t(DxLimit(m_bs, kDxRootCountOffset, m_vol.metadataCsum)));
    StoreLe16(r + kDxRootCountOffset + 2, 2);
    StoreLe32(r + kDxRootCountOffset + 4, uint32_t(first));
    // The first leaf has no hash of its own, since limit and count fill that place. The second
    // starts at the first hash of the upper half, marked when that hash began in the lower one so
    // that NextLeaf goes on into it.
    StoreLe32(r + kDxRootCountOffset + 8, m_pSet[split].hash | (continued ? kDxCollision : 0));
    StoreLe32(r + kDxRootCountOffset + 12, uint32_t(first + 1));
    rc = WriteIndex(0, r, kDxRootCountOffset);
    if (rc != api::kOk) {
        return rc;
    }
    // Set after the root is written. LoadRoot takes block 0 for an index root as soon as this flag
    // is set.
    m_pStore->SetDirIndexed();
    if (api::IBaseLog* log = m_pStore->DirLog()) {
        log->Trace(16, 6, "Directory converted to HTree format");
    }
    return api::kOk;
}

// Makes room in the index for one more leaf, by splitting the probed leaf or, if the table above
// it is full, by growing the index. The name itself isn't placed here: Add searches again, and
// that search picks the half it belongs to.
Result CExtDirCursor::SplitDirBlock(const Probe& probe) {
    uint8_t* level = m_pRoot;
    uint32_t countOffset = kDxRootCountOffset;
    uint32_t at = probe.rootAt;
    uint64_t levelBlock = 0;
    if (probe.levels == 1) {
        // A collision walk may have left a later node in the buffer.
        const Result rc = Read(probe.nodeBlock, m_pNode);
        if (rc != api::kOk) {
            return rc;
        }
        if (!NodeValid(m_pNode)) {
            return LogError(api::kErrInconsistent, __LINE__, "Bad HTree index node");
        }
        level = m_pNode;
        countOffset = kDxNodeCountOffset;
        at = probe.nodeAt;
        levelBlock = probe.nodeBlock;
    }
    const uint32_t limit = LoadLe16(level + countOffset);
    const uint32_t count = LoadLe16(level + countOffset + 2);
    // No place for another leaf entry. The index alone is changed in this round and the leaf is
    // left for the next, when the probe will describe the new shape.
    if (count >= limit) {
        return probe.levels == 0 ? ConvertToHTree2() : SplitHashTable(probe);
    }
    Result rc = Read(probe.leaf, m_pBlock);
    if (rc != api::kOk) {
        return rc;
    }
    if (m_vol.metadataCsum && !LeafChecksumOk(m_pStore->DirChecksumSeed(), m_pBlock, m_bs)) {
        return LogError(api::kErrInconsistent, __LINE__, "Directory block checksum is wrong");
    }
    uint32_t n = 0;
    rc = CollectHashSet(m_pBlock, &n);
    if (rc != api::kOk) {
        return rc;
    }
    // With a single entry there is nothing to share between two leaves.
    if (n < 2) {
        return LogError(api::kErrFormatLimit, __LINE__,
                        "This directory can't contain any more entries");
    }
    bool continued = false;
    const uint32_t split = SplitPoint(n, &continued);
    const uint64_t fresh = m_pStore->DirBlockCount();
    // Index entries hold block numbers in 32 bits, so a leaf past that range could not be reached.
    if (fresh >= 0xFFFFFFFFu) {
        return LogError(api::kErrFormatLimit, __LINE__);
    }
    // New leaf, then the old one, then the index that reaches the new one.
    WriteEntries(m_pSpare, split, n);
    rc = WriteLeaf(fresh, m_pSpare);
    if (rc == api::kOk) {
        rc = m_pStore->Barrier();
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The barrier may have reused the buffers' blocks: read the leaf again.
    rc = Read(probe.leaf, m_pBlock);
    if (rc != api::kOk) {
        return rc;
    }
    WriteEntries(m_pBlock, 0, split);
    rc = WriteLeaf(probe.leaf, m_pBlock);
    if (rc != api::kOk) {
        return rc;
    }
    // The new leaf follows the old one in the index, with the first hash of the upper half. m_pSet
    // still holds the sorted entries, as nothing since CollectHashSet has changed it.
    InsertDxEntry(level, countOffset, at, m_pSet[split].hash | (continued ? kDxCollision : 0),
                  uint32_t(fresh));
    return WriteIndex(levelBlock, level, countOffset);
}

// Adds a level when the root is full. The root's entries move to a new node and the root keeps one
// entry leading to it. No leaf changes and the order of hashes stays the same.
Result CExtDirCursor::ConvertToHTree2() {
    uint8_t* r = m_pRoot;
    const uint32_t rootLimit = LoadLe16(r + kDxRootCountOffset);
    const uint32_t rootCount = LoadLe16(r + kDxRootCountOffset + 2);
    const uint32_t nodeLimit = DxLimit(m_bs, kDxNodeCountOffset, m_vol.metadataCsum);
    if (rootCount > nodeLimit) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    const uint64_t fresh = m_pStore->DirBlockCount();
    uint8_t* node = m_pSpare;
    std::memset(node, 0, m_bs);
    SetRecLen(node, m_bs, m_bs);
    StoreLe16(node + kDxNodeCountOffset, uint16_t(nodeLimit));
    StoreLe16(node + kDxNodeCountOffset + 2, uint16_t(rootCount));
    // Entry 0 is copied as a bare block number, because its first four bytes hold each table's own
    // limit and count. The other rootCount - 1 entries are copied whole.
    StoreLe32(node + kDxNodeCountOffset + 4, LoadLe32(r + kDxRootCountOffset + 4));
    std::memcpy(node + kDxNodeCountOffset + 8, r + kDxRootCountOffset + 8, 8 * (rootCount - 1));
    Result rc = WriteIndex(fresh, node, kDxNodeCountOffset);
    if (rc == api::kOk) {
        rc = m_pStore->Barrier();
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The level count, the single entry and the cleared rest go out in one write of block 0, after
    // the barrier, so the root leads to the node only once that was written.
    r[30] = 1;
    StoreLe16(r + kDxRootCountOffset + 2, 1);
    StoreLe32(r + kDxRootCountOffset + 4, uint32_t(fresh));
    std::memset(r + kDxRootCountOffset + 8, 0, 8 * (rootLimit - 1));
    rc = WriteIndex(0, r, kDxRootCountOffset);
    if (rc != api::kOk) {
        return rc;
    }
    if (api::IBaseLog* log = m_pStore->DirLog()) {
        log->Trace(16, 6, "HTree in Directory has 2 level now");
    }
    return api::kOk;
}

// Splits a full node in two and enters the new one in the root. If the root is full as well, the
// directory has reached its limit, since LoadRoot accepts no deeper index.
Result CExtDirCursor::SplitHashTable(const Probe& probe) {
    uint8_t* r = m_pRoot;
    const uint32_t rootLimit = LoadLe16(r + kDxRootCountOffset);
    const uint32_t rootCount = LoadLe16(r + kDxRootCountOffset + 2);
    if (rootCount >= rootLimit) {
        return LogError(api::kErrFormatLimit, __LINE__,
                        "This directory can't contain any more entries");
    }
    uint8_t* node = m_pNode;  // SplitDirBlock read the probe's node
    const uint32_t limit = LoadLe16(node + kDxNodeCountOffset);
    const uint32_t count = LoadLe16(node + kDxNodeCountOffset + 2);
    const uint32_t keep = count / 2;
    uint8_t* upper = m_pSpare;
    std::memset(upper, 0, m_bs);
    SetRecLen(upper, m_bs, m_bs);
    StoreLe16(upper + kDxNodeCountOffset, uint16_t(limit));
    StoreLe16(upper + kDxNodeCountOffset + 2, uint16_t(count - keep));
    // The upper node starts with entry `keep`, of which only the block number fits there. With 5
    // entries keep is 2: entries 0 and 1 stay, entry 2 gives its block number and entries 3 and 4
    // are copied whole, which makes a count of 3.
    StoreLe32(upper + kDxNodeCountOffset + 4, LoadLe32(node + kDxNodeCountOffset + 8 * keep + 4));
    std::memcpy(upper + kDxNodeCountOffset + 8, node + kDxNodeCountOffset + 8 * (keep + 1),
                8 * (count - keep - 1));
    // The hash that entry `keep` loses in the new node becomes the node's key in the root. It is
    // taken with its collision mark, so NextLeaf can still follow a chain from one node to the
    // next. It must be read before the memset below clears it.
    const uint32_t startHash = LoadLe32(node + kDxNodeCountOffset + 8 * keep);
    const uint64_t fresh = m_pStore->DirBlockCount();
    Result rc = WriteIndex(fresh, upper, kDxNodeCountOffset);
    if (rc == api::kOk) {
        rc = m_pStore->Barrier();
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    StoreLe16(node + kDxNodeCountOffset + 2, uint16_t(keep));
    std::memset(node + kDxNodeCountOffset + 8 * keep, 0, 8 * (count - keep));
    rc = WriteIndex(probe.nodeBlock, node, kDxNodeCountOffset);
    if (rc != api::kOk) {
        return rc;
    }
    // The room for this entry was checked at the top. The new node holds the higher hashes, so it
    // goes right after the one that was split.
    InsertDxEntry(r, kDxRootCountOffset, probe.rootAt, startHash, uint32_t(fresh));
    return WriteIndex(0, r, kDxRootCountOffset);
}

}  // namespace VOZD::ExtFS2
