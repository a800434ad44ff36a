/*
 * Keeps the block allocation state of an APFS container: it parses the space-manager object,
 * answers which blocks are used or free, records changes in memory and writes them out
 * copy-on-write at a checkpoint. Each chunk has two bitmaps, the mounted one as of the last
 * checkpoint and the current one with the changes since, both loaded on first need from the
 * address in the chunk's info entry. Init must succeed before any query. Changes pass through
 * SetBits, Commit then writes chunk bitmaps, chunk-info blocks and the pool bitmap in that order
 * and updates the descriptor in memory, and Committed makes the current state the mounted one. The
 * new metadata blocks come from an internal pool with its own bitmap, which is itself stored in a
 * ring of blocks.
 */
#include "vozd/src/apfs/apfs_bitmap.h"

#include <cstring>

#include "vozd/src/apfs/apfs_super.h"

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfsbitmap";

// Hands the code back unchanged, so a failing path can log and return in one statement. A null log
// skips the message but still returns the code.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Space-manager fields.
constexpr size_t kSmBlockSize = 32;
// These are byte offsets from the start of the space-manager block, header included, and the
// fields are read with the Le helpers and written with the Put helpers. The pool's xid, bitmap and
// next offsets are fields that in turn hold the offsets of arrays in the same block.
constexpr size_t kSmBlocksPerChunk = 36;
constexpr size_t kSmChunksPerCib = 40;
constexpr size_t kSmCibsPerCab = 44;
constexpr size_t kSmBlockCount = 48;
constexpr size_t kSmChunkCount = 56;
constexpr size_t kSmCibCount = 64;
constexpr size_t kSmCabCount = 68;
constexpr size_t kSmFreeCount = 72;
constexpr size_t kSmAddrOffset = 80;
constexpr size_t kSmPoolBlocks = 152;
constexpr size_t kSmPoolBitmapBlocks = 160;
constexpr size_t kSmPoolRingBlocks = 164;
constexpr size_t kSmPoolRingBase = 168;
constexpr size_t kSmPoolBase = 176;
constexpr size_t kSmRingFreeHead = 320;
constexpr size_t kSmRingFreeTail = 322;
constexpr size_t kSmPoolXidOffset = 324;
constexpr size_t kSmPoolBitmapOffset = 328;
constexpr size_t kSmRingNextOffset = 332;
// Chunk-info blocks and entries.
constexpr size_t kCibIndex = 32;
// Index and count sit at the same offsets in address blocks, so Init reads those with the same two
// constants.
constexpr size_t kCibCount = 36;
constexpr size_t kCibEntries = 40;
// The kCi offsets below count from the start of one 32-byte entry, not from the start of the
// block. A bitmap address of 0 means that no bitmap block is stored, which is valid just for a
// chunk that is wholly free or wholly used.
constexpr size_t kCiSize = 32;
constexpr size_t kCiXid = 0;
constexpr size_t kCiFirst = 8;
constexpr size_t kCiBlocks = 16;
constexpr size_t kCiFree = 20;
constexpr size_t kCiBitmap = 24;

// Marks the end of the ring's free list, and stands in both head and tail when the list is empty.
constexpr uint16_t kRingEnd = 0xFFFF;

// Bits run from the lowest upwards in each byte and a set bit means used: block 10 of a chunk is
// byte 1, mask 0x04. Only the first count bits are looked at, so padding after the end of a short
// last chunk does not matter.
uint32_t CountZeros(const uint8_t* bits, uint32_t count) {
    uint32_t zeros = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if ((bits[i >> 3] & (1u << (i & 7))) == 0) {
            ++zeros;
        }
    }
    return zeros;
}

}  // namespace

// The chunk bitmaps, chunk-info blocks and the descriptor copy are owned here and go back to the
// memory manager they came from. An Init that fails midway relies on this for its cleanup. The
// superblock is merely referenced and is left alone.
CApfsBitmap::~CApfsBitmap() {
    for (Chunk& c : m_chunks) {
        m_pMM->Free(c.mounted);
        m_pMM->Free(c.current);
    }
    for (uint8_t* cib : m_cibs) {
        m_pMM->Free(cib);
    }
    m_pMM->Free(m_pObject);
}

Result CApfsBitmap::LogError(Result code, int line) const {
    return LogErr(m_pSuper != nullptr ? m_pSuper->GetLog() : nullptr, code, line);
}

CUnixSuperBlock* CApfsBitmap::GetSuper() {
    return m_pSuper;
}

const CUnixSuperBlock* CApfsBitmap::GetSuper() const {
    return m_pSuper;
}

// Validates the descriptor before using its fields as sizes, divisors or offsets, then loads the
// chunk-info blocks and the pool bitmap. Chunk bitmaps are not read here; LoadChunk fetches them
// when needed. The object is copied, because Commit later edits it in place while preparing the
// next checkpoint.
Result CApfsBitmap::Init(CApfsSuperBlock* super, uint64_t block, const uint8_t* object) {
    m_pSuper = super;
    api::IBaseLog* log = super->GetLog();
    m_blockSize = super->GetBlockSize();
    m_pObject = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 1));
    if (m_pObject == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    std::memcpy(m_pObject, object, m_blockSize);
    const uint8_t* sm = m_pObject;
    // An xid above the visible one belongs to a checkpoint later than the one mounted, so the
    // object is refused even if its checksum matches.
    if (!CheckFSum(sm, m_blockSize) || ObjectXid(sm) > super->VisibleXid()) {
        if (log != nullptr) {
            log->Trace(2, 0,
                       "Wrong checksum or checkpoint (0x%llx) for bitmap descriptor (block 0x%llx)",
                       static_cast<unsigned long long>(ObjectXid(sm)),
                       static_cast<unsigned long long>(block));
        }
        return LogError(api::kErrInconsistent, __LINE__);
    }
    m_blockCount = Le64(sm + kSmBlockCount);
    if (m_blockCount != super->GetBlocksCount()) {
        if (log != nullptr) {
            log->Trace(
                2, 0, "Number of block in bitmap (0x%llx) should be same as in superblock (0x%llx)",
                static_cast<unsigned long long>(m_blockCount),
                static_cast<unsigned long long>(super->GetBlocksCount()));
        }
        return LogError(api::kErrInconsistent, __LINE__);
    }
    m_blocksPerChunk = Le32(sm + kSmBlocksPerChunk);
    // One bitmap block must describe exactly one chunk, one bit per block: with 4096-byte blocks
    // that is 32768 blocks. LoadChunk and the bit arithmetic depend on this equality.
    if (Le32(sm + kSmBlockSize) != m_blockSize || m_blocksPerChunk != m_blockSize * 8) {
        if (log != nullptr) {
            log->Trace(
                2, 0,
                "Unsupported blocksize: sb blocksize=0x%x, bmd blocksize=0x%x, blocks per bmb=0x%x",
                m_blockSize, Le32(sm + kSmBlockSize), m_blocksPerChunk);
        }
        return LogError(api::kErrNotRecognised, __LINE__);
    }
    m_chunksPerCib = Le32(sm + kSmChunksPerCib);
    m_chunkCount = Le64(sm + kSmChunkCount);
    m_cibCount = Le32(sm + kSmCibCount);
    m_freeCount = Le64(sm + kSmFreeCount);
    const uint32_t cabCount = Le32(sm + kSmCabCount);
    // Number of 32-byte entries that fit after the 40-byte header: (4096 - 40) / 32 gives 126.
    // Holding m_chunksPerCib to this keeps CibEntry inside its block.
    const uint32_t maxPerCib = (m_blockSize - kCibEntries) / kCiSize;
    // The chunk count must be the block count rounded up to whole chunks: 100000 blocks at 32768
    // per chunk need 4. A zero m_chunksPerCib has to be refused here since CibEntry divides by it.
    if (m_chunkCount != (m_blockCount + m_blocksPerChunk - 1) / m_blocksPerChunk ||
        m_chunksPerCib == 0 || m_chunksPerCib > maxPerCib ||
        uint64_t{m_cibCount} * m_chunksPerCib < m_chunkCount || m_freeCount > m_blockCount) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // Containers large enough for address blocks (beyond some 4 TiB at 4 KiB
    // blocks) are not written by this driver; they are read through them.
    const uint32_t addrOffset = Le32(sm + kSmAddrOffset);
    // The address array lists address blocks when there are any, otherwise the chunk-info blocks
    // directly. Its length therefore depends on which kind is in use.
    const uint32_t addrCount = cabCount != 0 ? cabCount : m_cibCount;
    // Computed in 64 bits so that a large offset or count cannot wrap and pass. The lower bound
    // keeps the array out of the 32-byte object header.
    if (addrOffset < 32 || uint64_t{addrOffset} + uint64_t{addrCount} * 8 > m_blockSize) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    std::vector<uint64_t> cibBlocks;
    if (cabCount == 0) {
        for (uint32_t i = 0; i < m_cibCount; ++i) {
            cibBlocks.push_back(Le64(sm + addrOffset + 8 * i));
        }
    } else {
        const uint32_t perCab = Le32(sm + kSmCibsPerCab);
        std::vector<uint8_t> cab(m_blockSize);
        for (uint32_t i = 0; i < cabCount && cibBlocks.size() < m_cibCount; ++i) {
            const uint64_t at = Le64(sm + addrOffset + 8 * i);
            Result rc = super->ReadBlocks(at, cab.data(), 1);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
            if (!CheckFSum(cab.data(), m_blockSize) ||
                ObjectXid(cab.data()) > super->VisibleXid()) {
                if (log != nullptr) {
                    log->Trace(2, 0,
                               "Wrong checksum or checkpoint (0x%llx) for bitmap index 0x%x (block "
                               "0x%llx)",
                               static_cast<unsigned long long>(ObjectXid(cab.data())), i,
                               static_cast<unsigned long long>(at));
                }
                return LogError(api::kErrInconsistent, __LINE__);
            }
            if (Le32(cab.data() + kCibIndex) != i) {
                if (log != nullptr) {
                    log->Trace(2, 0,
                               "Index block number does not match (block = %u, field index = %u)",
                               i, Le32(cab.data() + kCibIndex));
                }
                return LogError(api::kErrInconsistent, __LINE__);
            }
            const uint32_t n = Le32(cab.data() + kCibCount);
            // The count must respect both the descriptor's limit and the space in the block, which
            // is (4096 - 40) / 8 = 507 addresses at 4096-byte blocks.
            if (n > perCab || n > (m_blockSize - 40) / 8) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            for (uint32_t k = 0; k < n && cibBlocks.size() < m_cibCount; ++k) {
                cibBlocks.push_back(Le64(cab.data() + 40 + 8 * k));
            }
        }
        // The address blocks together must yield one address per chunk-info block, as the loading
        // loop below indexes the list up to m_cibCount.
        if (cibBlocks.size() != m_cibCount) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
    }
    m_cibs.assign(m_cibCount, nullptr);
    m_cibDirty.assign(m_cibCount, false);
    for (uint32_t i = 0; i < m_cibCount; ++i) {
        m_cibs[i] = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 0));
        if (m_cibs[i] == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        Result rc = super->ReadBlocks(cibBlocks[i], m_cibs[i], 1);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
        const uint8_t* cib = m_cibs[i];
        const uint32_t n = Le32(cib + kCibCount);
        // Each chunk-info block is full except possibly the last. With 300 chunks at 126 per block
        // the expected counts are 126, 126 and 48.
        const uint64_t expected =
            std::min<uint64_t>(m_chunksPerCib, m_chunkCount - uint64_t{i} * m_chunksPerCib);
        if (!CheckFSum(cib, m_blockSize) || ObjectXid(cib) > super->VisibleXid() ||
            Le32(cib + kCibIndex) != i || n != expected) {
            if (log != nullptr) {
                log->Trace(2, 0,
                           "Checksum or checkpoint (0x%llx) for record block 0x%x is not correct",
                           static_cast<unsigned long long>(ObjectXid(cib)), i);
            }
            return LogError(api::kErrInconsistent, __LINE__);
        }
    }
    m_chunks.assign(m_chunkCount, Chunk{});
    for (uint64_t c = 0; c < m_chunkCount; ++c) {
        const uint8_t* e = CibEntry(c);
        // Chunks are located by arithmetic everywhere else, so the stored first block and length
        // have to agree with ChunkFirst and ChunkBlocks. A free count above the length would break
        // the wholly-free and wholly-used shortcuts.
        if (Le64(e + kCiFirst) != ChunkFirst(c) || Le32(e + kCiBlocks) != ChunkBlocks(c) ||
            Le32(e + kCiFree) > Le32(e + kCiBlocks)) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        m_chunks[c].free = Le32(e + kCiFree);
    }
    // The internal pool and its bitmap.
    m_poolBase = Le64(sm + kSmPoolBase);
    m_poolBlocks = Le64(sm + kSmPoolBlocks);
    m_poolBitmapBlocks = Le32(sm + kSmPoolBitmapBlocks);
    const uint32_t ringBlocks = Le32(sm + kSmPoolRingBlocks);
    const uint32_t xidOffset = Le32(sm + kSmPoolXidOffset);
    const uint32_t bmOffset = Le32(sm + kSmPoolBitmapOffset);
    const uint32_t nextOffset = Le32(sm + kSmRingNextOffset);
    // The pool bitmap needs a bit for each pool block, and the ring needs at least as many slots
    // as there are bitmap blocks. The three arrays must also end inside the descriptor, because
    // WriteMeta writes into them later.
    if (m_poolBlocks == 0 || m_poolBitmapBlocks == 0 ||
        uint64_t{m_poolBitmapBlocks} * m_blockSize * 8 < m_poolBlocks ||
        m_poolBase + m_poolBlocks > m_blockCount || ringBlocks < m_poolBitmapBlocks ||
        uint64_t{xidOffset} + 8ull * m_poolBitmapBlocks > m_blockSize ||
        uint64_t{bmOffset} + 2ull * m_poolBitmapBlocks > m_blockSize ||
        uint64_t{nextOffset} + 2ull * ringBlocks > m_blockSize) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    // The pool's bitmap blocks are laid end to end in one buffer, so a pool index maps straight to
    // a byte even when the bitmap spans several blocks.
    m_poolMounted.assign(size_t{m_poolBitmapBlocks} * m_blockSize, 0);
    const uint64_t ringBase = Le64(sm + kSmPoolRingBase);
    for (uint32_t i = 0; i < m_poolBitmapBlocks; ++i) {
        const uint16_t slot = Le16(sm + bmOffset + 2 * i);
        if (slot >= ringBlocks) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        Result rc =
            super->ReadBlocks(ringBase + slot, m_poolMounted.data() + size_t{i} * m_blockSize, 1);
        if (rc != api::kOk) {
            return LogError(rc, __LINE__);
        }
    }
    m_poolCurrent = m_poolMounted;
    // The ring of the internal-pool bitmap's blocks: every free slot once,
    // none of them holding a bitmap block, the list ending at its tail.
    std::vector<bool> taken(ringBlocks, false);
    for (uint32_t i = 0; i < m_poolBitmapBlocks; ++i) {
        const uint16_t slot = Le16(sm + bmOffset + 2 * i);
        if (taken[slot]) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        taken[slot] = true;
    }
    const uint16_t head = Le16(sm + kSmRingFreeHead);
    const uint16_t tail = Le16(sm + kSmRingFreeTail);
    uint16_t last = kRingEnd;
    // The taken check also guarantees that the walk ends: a list that loops back reaches a slot
    // already marked and is refused. It likewise catches a free slot that currently holds a bitmap
    // block.
    for (uint16_t slot = head; slot != kRingEnd; slot = Le16(sm + nextOffset + 2 * slot)) {
        if (slot >= ringBlocks || taken[slot]) {
            return LogError(api::kErrInconsistent, __LINE__);
        }
        taken[slot] = true;
        last = slot;
    }
    // Head and tail must be both empty or both set, and the walk must have ended at the tail,
    // since WriteMeta appends after the tail without walking the list.
    if ((head == kRingEnd) != (tail == kRingEnd) || (head != kRingEnd && last != tail)) {
        return LogError(api::kErrInconsistent, __LINE__);
    }
    return api::kOk;
}

// With 126 chunks per block, chunk 130 is entry 4 of block 1, at byte 40 + 4 * 32 = 168. The
// pointer leads into the cached block itself, so what Commit stores through it is what
// FlushRecordBlock writes out.
uint8_t* CApfsBitmap::CibEntry(uint64_t chunk) const {
    return m_cibs[chunk / m_chunksPerCib] + kCibEntries + (chunk % m_chunksPerCib) * kCiSize;
}

// The last chunk may be short: with 100000 blocks, chunk 3 starts at 98304 and holds 1696.
uint32_t CApfsBitmap::ChunkBlocks(uint64_t chunk) const {
    const uint64_t first = ChunkFirst(chunk);
    return uint32_t(std::min<uint64_t>(m_blocksPerChunk, m_blockCount - first));
}

// Makes sure both bitmaps of a chunk are in memory, and does nothing if the current one is already
// there. The mounted copy is filled from disk or from the free count alone, checked against that
// count, and then duplicated as the starting point for changes.
Result CApfsBitmap::LoadChunk(uint64_t chunk) {
    Chunk& c = m_chunks[chunk];
    if (c.current != nullptr) {
        return api::kOk;
    }
    const uint8_t* e = CibEntry(chunk);
    const uint32_t blocks = Le32(e + kCiBlocks);
    const uint32_t mountedFree = Le32(e + kCiFree);
    if (c.mounted == nullptr) {
        c.mounted = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 1));
        if (c.mounted == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        const uint64_t at = Le64(e + kCiBitmap);
        // The free count is tested before the address, so a wholly free chunk is not read from
        // disk even if a bitmap address is recorded.
        if (mountedFree == blocks) {
            // All free: zeros.
        } else if (at == 0) {
            // Without a bitmap block the only other state that can be rebuilt is wholly used. A
            // partly free chunk with address 0 leaves no way to tell which blocks are free.
            if (mountedFree != 0) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            std::memset(c.mounted, 0xFF, m_blockSize);
        } else {
            if (at >= m_blockCount) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
            Result rc = m_pSuper->ReadBlocks(at, c.mounted, 1);
            if (rc != api::kOk) {
                return LogError(rc, __LINE__);
            }
        }
        // The shortcuts taken for unloaded chunks trust the entry's free count, so a bitmap that
        // disagrees with it is refused rather than mixed with them.
        if (CountZeros(c.mounted, blocks) != mountedFree) {
            if (m_pSuper->GetLog() != nullptr) {
                m_pSuper->GetLog()->Trace(
                    2, 0, "Free bits (%hu) is greater than total (%u) in block %#llx",
                    CountZeros(c.mounted, blocks), blocks, static_cast<unsigned long long>(chunk));
            }
            return LogError(api::kErrInconsistent, __LINE__);
        }
    }
    c.current = static_cast<uint8_t*>(m_pMM->Malloc(m_blockSize, 0));
    if (c.current == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    std::memcpy(c.current, c.mounted, m_blockSize);
    return api::kOk;
}

// Reads the state as of the last checkpoint. For an unloaded chunk the answer comes from the free
// count: free if the whole chunk is free, used otherwise, so a partly used chunk must be loaded
// first for an exact answer.
bool CApfsBitmap::MountedBit(uint64_t block) const {
    const uint64_t chunk = block / m_blocksPerChunk;
    const Chunk& c = m_chunks[chunk];
    const uint32_t bit = uint32_t(block % m_blocksPerChunk);
    if (c.mounted != nullptr) {
        return (c.mounted[bit >> 3] & (1u << (bit & 7))) != 0;
    }
    const uint8_t* e = CibEntry(chunk);
    return Le32(e + kCiFree) != Le32(e + kCiBlocks);  // all used, or unknown: treat as used
}

bool CApfsBitmap::CurrentBit(uint64_t block) const {
    const uint64_t chunk = block / m_blocksPerChunk;
    const Chunk& c = m_chunks[chunk];
    const uint32_t bit = uint32_t(block % m_blocksPerChunk);
    if (c.current != nullptr) {
        return (c.current[bit >> 3] & (1u << (bit & 7))) != 0;
    }
    // SetBits loads a chunk before changing it, so without a current bitmap nothing has changed
    // and the mounted state still holds.
    return MountedBit(block);
}

bool CApfsBitmap::IsUsedInternal(uint64_t first, uint64_t count) const {
    // Comparing count with the remaining blocks avoids computing first + count before it is known
    // not to overflow. A range that leaves the container is reported as not used, and
    // IsFreeInternal reports it as not free either.
    if (first >= m_blockCount || count > m_blockCount - first) {
        return false;
    }
    for (uint64_t b = first; b < first + count; ++b) {
        const Chunk& c = m_chunks[b / m_blocksPerChunk];
        if (c.current == nullptr && c.mounted == nullptr) {
            const uint8_t* e = CibEntry(b / m_blocksPerChunk);
            if (Le32(e + kCiFree) == 0) {
                // Jumps to the last block of the chunk so that the loop's increment lands on the
                // next one: from block 40000 in chunk 1, b becomes 65535 and then 65536.
                b = ChunkFirst(b / m_blocksPerChunk + 1) - 1;
                continue;
            }
            if (Le32(e + kCiFree) == Le32(e + kCiBlocks)) {
                return false;
            }
            const_cast<CApfsBitmap*>(this)->LoadChunk(b / m_blocksPerChunk);
        }
        if (!CurrentBit(b)) {
            return false;
        }
    }
    return true;
}

bool CApfsBitmap::IsFreeInternal(uint64_t first, uint64_t count) const {
    if (first >= m_blockCount || count > m_blockCount - first) {
        return false;
    }
    for (uint64_t b = first; b < first + count; ++b) {
        const uint64_t chunk = b / m_blocksPerChunk;
        const Chunk& c = m_chunks[chunk];
        if (c.current == nullptr && c.mounted == nullptr) {
            const uint8_t* e = CibEntry(chunk);
            if (Le32(e + kCiFree) == Le32(e + kCiBlocks)) {
                b = ChunkFirst(chunk + 1) - 1;
                continue;
            }
            if (Le32(e + kCiFree) == 0) {
                return false;
            }
            // The method is const, yet it may load a bitmap into the chunk table, so it is not a
            // pure read of the object. A chunk that cannot be loaded is reported as not free,
            // which keeps its blocks from being handed out.
            if (const_cast<CApfsBitmap*>(this)->LoadChunk(chunk) != api::kOk) {
                return false;
            }
        }
        if (CurrentBit(b)) {
            return false;
        }
    }
    return true;
}

// Common path for marking blocks used or free, chunk by chunk. If a later chunk fails to load, the
// changes already made to earlier chunks stay in memory.
Result CApfsBitmap::SetBits(uint64_t first, uint64_t count, bool used) {
    if (first >= m_blockCount || count > m_blockCount - first) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    uint64_t b = first;
    while (b < first + count) {
        const uint64_t chunk = b / m_blocksPerChunk;
        Result rc = LoadChunk(chunk);
        if (rc != api::kOk) {
            return rc;
        }
        Chunk& c = m_chunks[chunk];
        const uint64_t end = std::min(first + count, ChunkFirst(chunk) + ChunkBlocks(chunk));
        for (; b < end; ++b) {
            const uint32_t bit = uint32_t(b - ChunkFirst(chunk));
            const uint8_t mask = uint8_t(1u << (bit & 7));
            const bool was = (c.current[bit >> 3] & mask) != 0;
            // Blocks already in the wanted state are skipped, so marking a range twice does not
            // count it twice. Without this the chunk and container free counts would drift away
            // from the bitmaps.
            if (was == used) {
                continue;
            }
            if (used) {
                c.current[bit >> 3] |= mask;
                --c.free;
                --m_freeCount;
            } else {
                c.current[bit >> 3] &= uint8_t(~mask);
                ++c.free;
                ++m_freeCount;
            }
            c.dirty = true;
            m_changed = true;
        }
    }
    return api::kOk;
}

Result CApfsBitmap::MarkAsUsedInternal(uint64_t first, uint64_t count) {
    return SetBits(first, count, true);
}

Result CApfsBitmap::MarkAsFreeInternal(uint64_t first, uint64_t count) {
    return SetBits(first, count, false);
}

// Returns the length of the run found and stores its first block, or returns 0 and leaves start
// untouched. With contiguous set, only a run of the full count will do; otherwise a shorter one
// may be returned. A run can cross chunk borders, because its length carries over from one chunk
// to the next.
uint64_t CApfsBitmap::FindRun(uint64_t count, uint64_t hint, bool contiguous,
                              uint64_t* start) const {
    if (count == 0 || m_blockCount == 0) {
        return 0;
    }
    if (hint >= m_blockCount) {
        hint = 0;
    }
    // Two passes: from the hint to the end, then from the start to the hint.
    for (int pass = 0; pass < 2; ++pass) {
        uint64_t b = pass == 0 ? hint : 0;
        const uint64_t stop = pass == 0 ? m_blockCount : hint;
        uint64_t runStart = 0;
        uint64_t runLength = 0;
        while (b < stop) {
            const uint64_t chunk = b / m_blocksPerChunk;
            const Chunk& c = m_chunks[chunk];
            const uint8_t* e = CibEntry(chunk);
            const uint64_t chunkEnd = std::min(stop, ChunkFirst(chunk) + ChunkBlocks(chunk));
            if (c.current == nullptr && c.mounted == nullptr) {
                if (Le32(e + kCiFree) == 0) {
                    runLength = 0;
                    b = chunkEnd;
                    continue;
                }
                if (Le32(e + kCiFree) == Le32(e + kCiBlocks)) {
                    if (runLength == 0) {
                        runStart = b;
                    }
                    // The whole free chunk is added in one step without loading it. For 40000
                    // blocks from block 0, two free chunks bring the length to 65536, and the
                    // result is cut to the 40000 asked for.
                    runLength += chunkEnd - b;
                    b = chunkEnd;
                    if (runLength >= count) {
                        *start = runStart;
                        return count;
                    }
                    continue;
                }
                if (const_cast<CApfsBitmap*>(this)->LoadChunk(chunk) != api::kOk) {
                    runLength = 0;
                    b = chunkEnd;
                    continue;
                }
            }
            for (; b < chunkEnd; ++b) {
                // Both bitmaps must show the block free. One freed since the last checkpoint is
                // still in use by that checkpoint, and overwriting it would damage the state to
                // return to after a crash.
                if (MountedBit(b) || CurrentBit(b)) {
                    if (runLength != 0 && !contiguous) {
                        *start = runStart;
                        return runLength;
                    }
                    runLength = 0;
                    continue;
                }
                if (runLength == 0) {
                    runStart = b;
                }
                if (++runLength >= count) {
                    *start = runStart;
                    return count;
                }
            }
        }
        if (runLength != 0 && !contiguous) {
            *start = runStart;
            return runLength;
        }
    }
    return 0;
}

// Applies the same rule as FindRun to a single block: free in the mounted checkpoint and still
// free now. This is stricter than IsFreeInternal, which looks at the current state alone.
bool CApfsBitmap::Allocatable(uint64_t block) const {
    if (block >= m_blockCount) {
        return false;
    }
    const uint64_t chunk = block / m_blocksPerChunk;
    const Chunk& c = m_chunks[chunk];
    if (c.current == nullptr && c.mounted == nullptr) {
        const uint8_t* e = CibEntry(chunk);
        if (Le32(e + kCiFree) == Le32(e + kCiBlocks)) {
            return true;
        }
        if (Le32(e + kCiFree) == 0 ||
            const_cast<CApfsBitmap*>(this)->LoadChunk(chunk) != api::kOk) {
            return false;
        }
    }
    return !MountedBit(block) && !CurrentBit(block);
}

Result CApfsBitmap::FindFree(uint64_t count, uint64_t start, const uint64_t* hint, uint64_t flags,
                             uint64_t* result) {
    (void)hint;
    // On this path the Result carries a block count rather than an error code, so 0 says that
    // nothing was found. Bit 1 of flags asks for a run of the full length.
    if (start > 0xFFFFFFFEull) {
        return 0;
    }
    return Result(FindRun(count, start, (flags & 2) != 0, result));
}

uint64_t CApfsBitmap::GetFirstFree() const {
    uint64_t start = 0;
    // The block count, one past the last valid block, stands for no free block. Blocks freed since
    // the last checkpoint are not reported, as FindRun passes over them.
    return FindRun(1, 0, true, &start) != 0 ? start : m_blockCount;
}

// Offset and count are in bytes of the container-wide bitmap, and the result shows the current
// state, not the mounted one.
Result CApfsBitmap::GetBitmap(void* buffer, uint64_t offset, uint64_t count) const {
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t bytes = (m_blockCount + 7) / 8;
    if (offset > bytes || count > bytes - offset) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    std::memset(out, 0, count);
    const uint64_t first = offset * 8;
    // Stops at the last real block, so the unused bits of the final byte stay 0 from the memset. A
    // container of 100001 blocks has 12501 bytes, the last with one meaningful bit.
    const uint64_t end = std::min(m_blockCount, (offset + count) * 8);
    for (uint64_t b = first; b < end;) {
        const uint64_t chunk = b / m_blocksPerChunk;
        const uint64_t chunkEnd = std::min(end, ChunkFirst(chunk) + ChunkBlocks(chunk));
        const Chunk& c = m_chunks[chunk];
        if (c.current == nullptr && c.mounted == nullptr) {
            const uint8_t* e = CibEntry(chunk);
            if (Le32(e + kCiFree) == Le32(e + kCiBlocks)) {
                b = chunkEnd;
                continue;
            }
            if (Le32(e + kCiFree) == 0) {
                for (; b < chunkEnd; ++b) {
                    out[(b - first) >> 3] |= uint8_t(1u << ((b - first) & 7));
                }
                continue;
            }
            if (const_cast<CApfsBitmap*>(this)->LoadChunk(chunk) != api::kOk) {
                return LogError(api::kErrInconsistent, __LINE__);
            }
        }
        for (; b < chunkEnd; ++b) {
            if (CurrentBit(b)) {
                out[(b - first) >> 3] |= uint8_t(1u << ((b - first) & 7));
            }
        }
    }
    return api::kOk;
}

// The window is a chunk number, and offset and count are bytes within that chunk's bitmap. It
// copies the current bitmap, so changes not yet committed are included.
Result CApfsBitmap::ReadBlockInternal(void* buffer, uint32_t offset, uint32_t count,
                                      uint64_t window) {
    if (window >= m_chunkCount || uint64_t{offset} + count > m_blockSize) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = LoadChunk(window);
    if (rc != api::kOk) {
        return rc;
    }
    std::memcpy(buffer, m_chunks[window].current + offset, count);
    return api::kOk;
}

Result CApfsBitmap::WriteBlockInternal(const void* buffer, uint32_t offset, uint32_t count,
                                       uint64_t window) {
    if (window >= m_chunkCount || uint64_t{offset} + count > m_blockSize) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    Result rc = LoadChunk(window);
    if (rc != api::kOk) {
        return rc;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    const uint64_t first = ChunkFirst(window);
    // Bits go through SetBits one at a time instead of being copied, which keeps the free counts
    // and dirty flags right. Bits beyond the end of a short last chunk are ignored.
    for (uint32_t i = 0; i < count * 8; ++i) {
        const uint64_t bit = uint64_t{offset} * 8 + i;
        if (bit >= ChunkBlocks(window)) {
            break;
        }
        rc = SetBits(first + bit, 1, (in[i >> 3] & (1u << (i & 7))) != 0);
        if (rc != api::kOk) {
            return rc;
        }
    }
    return api::kOk;
}

Result CApfsBitmap::TakePoolBlock(uint64_t* block) {
    for (uint64_t i = 0; i < m_poolBlocks; ++i) {
        const uint8_t mask = uint8_t(1u << (i & 7));
        // A pool block released since the last checkpoint still holds metadata of that checkpoint,
        // so it must be free in both bitmaps before it is reused. The pool therefore needs room
        // for old and new copies side by side.
        if ((m_poolMounted[i >> 3] & mask) == 0 && (m_poolCurrent[i >> 3] & mask) == 0) {
            m_poolCurrent[i >> 3] |= mask;
            m_poolDirty = true;
            *block = m_poolBase + i;
            return api::kOk;
        }
    }
    if (m_pSuper->GetLog() != nullptr) {
        m_pSuper->GetLog()->Trace(64, 0, "MetaBitmap is full");
    }
    return LogError(api::kErrFormatLimit, __LINE__);
}

// Clears the bit in the current bitmap only, so TakePoolBlock will not offer the block again until
// Committed has run. An address outside the pool is ignored.
void CApfsBitmap::GivePoolBlock(uint64_t block) {
    if (block < m_poolBase || block - m_poolBase >= m_poolBlocks) {
        return;
    }
    const uint64_t i = block - m_poolBase;
    m_poolCurrent[i >> 3] &= uint8_t(~(1u << (i & 7)));
    m_poolDirty = true;
}

Result CApfsBitmap::WritePoolBlock(uint64_t block, const uint8_t* data) {
    // Straight to the device: the block is free in the mounted checkpoint,
    // and the cache may still hold what it was before.
    m_pSuper->DeleteBlockFromCache(block);
    Result rc = m_pSuper->WriteBlocks(block, data, 1);
    return rc == api::kOk ? rc : LogError(rc, __LINE__);
}

// Writes the changes for checkpoint xid without overwriting the mounted chunk bitmaps or
// chunk-info blocks. The order matters: entries need the new bitmap addresses, the descriptor
// needs the new chunk-info addresses, and both steps change the pool bitmap, which must come after
// them. The dirty flags stay set until Committed clears them.
Result CApfsBitmap::Commit(uint64_t xid) {
    if (!m_changed && !m_poolDirty) {
        // Even with nothing changed, the descriptor has to carry the new xid and a matching
        // checksum.
        FlushDescBlock(xid);
        return api::kOk;
    }
    // Bitmap blocks of the changed chunks.
    for (uint64_t chunk = 0; chunk < m_chunkCount; ++chunk) {
        Chunk& c = m_chunks[chunk];
        if (!c.dirty) {
            continue;
        }
        uint8_t* e = CibEntry(chunk);
        const uint64_t old = Le64(e + kCiBitmap);
        uint64_t at = 0;
        // A wholly free chunk gets no bitmap block: its address stays 0, and LoadChunk rebuilds it
        // as zeros from the free count.
        if (c.free != ChunkBlocks(chunk)) {
            Result rc = TakePoolBlock(&at);
            if (rc != api::kOk) {
                return rc;
            }
            rc = WritePoolBlock(at, c.current);
            if (rc != api::kOk) {
                return rc;
            }
        }
        if (old != 0) {
            GivePoolBlock(old);
        }
        Put64(e + kCiXid, xid);
        Put64(e + kCiBitmap, at);
        Put32(e + kCiFree, c.free);
        // The entry was edited in the cached chunk-info block, whose checksum is now stale. The
        // flag makes the loop below write it to a new place with a fresh one.
        m_cibDirty[chunk / m_chunksPerCib] = true;
    }
    // Chunk-info blocks.
    for (uint32_t i = 0; i < m_cibCount; ++i) {
        if (m_cibDirty[i]) {
            Result rc = FlushRecordBlock(i, xid);
            if (rc != api::kOk) {
                return rc;
            }
        }
    }
    Result rc = WriteMeta(xid);
    if (rc != api::kOk) {
        return rc;
    }
    // Comes last because the checksum covers the addresses and ring fields changed by the steps
    // above.
    FlushDescBlock(xid);
    return api::kOk;
}

// A changed chunk-info block goes to a new block of the internal pool.
Result CApfsBitmap::FlushRecordBlock(uint32_t index, uint64_t xid) {
    uint8_t* sm = m_pObject;
    const uint32_t addrOffset = Le32(sm + kSmAddrOffset);
    if (Le32(sm + kSmCabCount) != 0) {
        // Containers with chunk-info address blocks are read, not written.
        return LogError(api::kErrNotSupported, __LINE__);
    }
    uint64_t at = 0;
    Result rc = TakePoolBlock(&at);
    if (rc != api::kOk) {
        return rc;
    }
    GivePoolBlock(Le64(sm + addrOffset + 8 * index));
    uint8_t* cib = m_cibs[index];
    Put64(cib + kObjId, at);
    Put64(cib + kObjXid, xid);
    // The checksum covers the block number and xid just stored in the header, as well as the
    // edited entries, so it is computed after them.
    CreateFSum(cib, m_blockSize);
    rc = WritePoolBlock(at, cib);
    if (rc != api::kOk) {
        return rc;
    }
    // The descriptor is pointed at the new block only once the write has succeeded.
    Put64(sm + addrOffset + 8 * index, at);
    return api::kOk;
}

// The internal-pool bitmap goes to the next free blocks of its ring; the
// blocks it leaves join the ring's end.
Result CApfsBitmap::WriteMeta(uint64_t xid) {
    // Each changed block of the pool bitmap moves to the free slot at the ring's head, and the
    // slot it leaves is added at the tail. Example: the bitmap is in slot 0 and the free list is
    // 1, 2, 3. The bitmap goes to slot 1, the head becomes 2, slot 3 links to 0, and the tail
    // becomes 0.
    if (!m_poolDirty) {
        return api::kOk;
    }
    uint8_t* sm = m_pObject;
    const uint32_t ringBlocks = Le32(sm + kSmPoolRingBlocks);
    const uint64_t ringBase = Le64(sm + kSmPoolRingBase);
    const uint32_t xidOffset = Le32(sm + kSmPoolXidOffset);
    const uint32_t bmOffset = Le32(sm + kSmPoolBitmapOffset);
    const uint32_t nextOffset = Le32(sm + kSmRingNextOffset);
    for (uint32_t i = 0; i < m_poolBitmapBlocks; ++i) {
        const uint8_t* bits = m_poolCurrent.data() + size_t{i} * m_blockSize;
        // Compared by content, so a bitmap block whose bits ended up as they were is not rewritten
        // and uses no slot.
        if (std::memcmp(bits, m_poolMounted.data() + size_t{i} * m_blockSize, m_blockSize) == 0) {
            continue;
        }
        const uint16_t slot = Le16(sm + kSmRingFreeHead);
        if (slot == kRingEnd || slot >= ringBlocks) {
            return LogError(api::kErrFormatLimit, __LINE__);
        }
        const uint16_t nextFree = Le16(sm + nextOffset + 2 * slot);
        Result rc = WritePoolBlock(ringBase + slot, bits);
        if (rc != api::kOk) {
            return rc;
        }
        const uint16_t old = Le16(sm + bmOffset + 2 * i);
        Put16(sm + kSmRingFreeHead, nextFree);
        if (nextFree == kRingEnd) {
            // The slot taken was the last free one, so the slot being left becomes the whole list,
            // head and tail alike. There is no earlier tail to link from in this case.
            Put16(sm + kSmRingFreeHead, old);
        } else {
            const uint16_t tail = Le16(sm + kSmRingFreeTail);
            Put16(sm + nextOffset + 2 * tail, old);
        }
        Put16(sm + nextOffset + 2 * old, kRingEnd);
        Put16(sm + kSmRingFreeTail, old);
        // A slot in use is not part of the free list, so its link is cut. Init refuses a list that
        // runs through a slot holding a bitmap block.
        Put16(sm + nextOffset + 2 * slot, kRingEnd);
        Put16(sm + bmOffset + 2 * i, slot);
        Put64(sm + xidOffset + 8 * i, xid);
    }
    return api::kOk;
}

// The space-manager object as the next checkpoint holds it.
void CApfsBitmap::FlushDescBlock(uint64_t xid) {
    // SetBits keeps m_freeCount in memory only; this is where it reaches the descriptor. The
    // checksum is made last, over the finished block, and nothing is written to the device here.
    Put64(m_pObject + kSmFreeCount, m_freeCount);
    Put64(m_pObject + kObjXid, xid);
    CreateFSum(m_pObject, m_blockSize);
}

// To be called once the checkpoint written by Commit is in force. From then on, blocks freed
// before it, in chunks and in the pool, can be allocated again, because the mounted bitmaps no
// longer show them as used.
void CApfsBitmap::Committed() {
    for (Chunk& c : m_chunks) {
        if (c.dirty) {
            // A dirty chunk has both buffers, since SetBits goes through LoadChunk before it sets
            // the flag.
            std::memcpy(c.mounted, c.current, m_blockSize);
            c.dirty = false;
        }
    }
    m_cibDirty.assign(m_cibCount, false);
    m_poolMounted = m_poolCurrent;
    m_poolDirty = false;
    m_changed = false;
}

}  // namespace VOZD::apfs
