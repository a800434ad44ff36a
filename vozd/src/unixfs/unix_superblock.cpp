// The superblock base of the Unix-like drivers: device access and the cache
// of metadata blocks.
#include "vozd/src/unixfs/unix_superblock.h"

#include <algorithm>
#include <cstring>

#include "core/api/result.h"

namespace VOZD {

namespace {

// Names this source in every log entry made here; LogError adds the code and the line.
constexpr const char kSource[] = "voz/vozd/src/unixfs/unixsuperblock";

}  // namespace

// Hands the code back unchanged, so a failing path can log and return in one statement. An error
// passed up through several methods is logged once at each level, which gives its path.
Result CUnixSuperBlock::LogError(Result code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

CUnixSuperBlock::CUnixSuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : UMemBased(mm), m_pLog(log) {
    // The list is circular and this node is its sentinel: next to it on one side is the newest
    // released block, and prev is the oldest. Its null owner marks it as no real block.
    m_released.InitSelf();
    m_released.owner = nullptr;
}

// Virtual calls made from here resolve to this class, because the driver's part of the object is
// already gone. Overrides of FlushInodes or WriteBlocks therefore do not take part in this last
// flush.
CUnixSuperBlock::~CUnixSuperBlock() {
    const Result rc = CUnixSuperBlock::Flush();
    if (rc != api::kOk && m_pLog != nullptr) {
        m_pLog->Error(int32_t(rc), kSource, uint64_t(__LINE__),
                      "Flushing of superblock returned error 0x%08x", unsigned(rc));
    }
    DestroyCachedInodes();
    // Freed only after the flush above, which may still gather runs in this buffer.
    if (m_pRunBuffer != nullptr) {
        m_pMM->Free(m_pRunBuffer);
    }
    // The lowest block is fetched afresh on each pass, since removal rebalances the tree and
    // destroys the node just visited. Blocks still referenced are destroyed too; they are not on
    // the released list, so only those with a zero count are unlinked from it.
    while (m_pBlockCache != nullptr) {
        CUnixBlock* block = CUnixBlock::FromCacheNode(rb_node::first(m_pBlockCache));
        if (block->m_refCount == 0) {
            block->m_releasedNode.Unlink();
            --m_releasedCount;
        }
        RemoveCached(block);
        block->Destroy();
    }
}

// Sets the size and its shift together, as all offset arithmetic relies on their agreement: 4096
// gives shift 12. A refused size leaves both as they were.
bool CUnixSuperBlock::SetBlockSize(uint32_t size) {
    // A power of two has a single bit set, so clearing the lowest one leaves zero: 4096 & 4095 is
    // 0, while 1536 & 1535 is 1024 and is refused.
    if (size < 512 || (size & (size - 1)) != 0) {
        return false;
    }
    m_blockSize = size;
    m_blockShift = 0;
    while ((uint32_t{1} << m_blockShift) < size) {
        ++m_blockShift;
    }
    return true;
}

// --- Cache tree ----------------------------------------------------------------

CUnixBlock* CUnixSuperBlock::FindCachedBlock(uint64_t number) const {
    const rb_node* node = m_pBlockCache;
    while (node != nullptr) {
        const uint64_t key = static_cast<const UnixCacheNode*>(node)->key;
        if (number == key) {
            return static_cast<const UnixCacheNode*>(node)->owner;
        }
        node = number < key ? node->rb_left : node->rb_right;
    }
    return nullptr;
}

// Does not look for duplicates: an equal key would go to the right as a second entry. GetBlock
// searches first and inserts only on a miss.
void CUnixSuperBlock::InsertCached(CUnixBlock* block) {
    const uint64_t number = block->Id();
    rb_node* parent = nullptr;
    rb_node** slot = &m_pBlockCache;
    while (*slot != nullptr) {
        parent = *slot;
        slot = number < static_cast<UnixCacheNode*>(parent)->key ? &parent->rb_left
                                                                 : &parent->rb_right;
    }
    // The node is first hung in the empty slot found above, then the tree is rebalanced, which may
    // replace the root; hence the root's address.
    block->m_cacheNode.link(parent, slot);
    block->m_cacheNode.insert_color(&m_pBlockCache);
    ++m_cachedCount;
}

void CUnixSuperBlock::RemoveCached(CUnixBlock* block) {
    // A block outside the tree is left alone, so removing it twice neither harms the tree nor
    // miscounts.
    if (block->m_cacheNode.is_detached()) {
        return;
    }
    block->m_cacheNode.remove(&m_pBlockCache);
    // FlushRun reads this mark too, to know whether a block has neighbours in the tree.
    block->m_cacheNode.set_detached();
    --m_cachedCount;
}

// --- Blocks ----------------------------------------------------------------------

Result CUnixSuperBlock::CreateCacheBlock(uint64_t number, CUnixBlock** block, bool isNew,
                                         uint32_t size, uint8_t selector, bool checksum) {
    *block = nullptr;
    CUnixBlock* made = new (m_pMM) CUnixBlock(m_pMM);
    if (made == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    const Result rc = made->Init(this, number, isNew, size, selector, checksum);
    if (rc != api::kOk) {
        made->m_dirty = false;  // nothing of it reached the cache
        made->Destroy();
        return LogError(rc, __LINE__);
    }
    *block = made;
    return api::kOk;
}

// On a hit the selector and checksum arguments have no effect, and the size only limits the
// zero-fill; the block keeps the properties it was made with.
Result CUnixSuperBlock::GetBlock(uint64_t number, CUnixBlock** block, bool isNew, uint32_t size,
                                 uint8_t selector, bool checksum) {
    if (block == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    *block = nullptr;
    CUnixBlock* cached = FindCachedBlock(number);
    if (cached != nullptr) {
        // One more would wrap the 16-bit count to 0, and a block still in use would look released.
        // The test comes before the zero-fill, so a refused call leaves the contents alone.
        if (cached->m_refCount == UINT16_MAX) {
            return LogError(api::kErrFormatLimit, __LINE__);
        }
        if (isNew) {
            // The fill is clamped to the cached size, so a larger request cannot run past the
            // block's data. Other holders of the block see the zeroes as well.
            const uint32_t n = size == 0 ? cached->m_size : std::min(size, cached->m_size);
            m_pMM->Memset(cached->m_pData, 0, n);
            cached->SetDirty(true);
        }
        // A count of 0 means the block sits on the released list. It must leave it before it is
        // handed out, or eviction could destroy it while in use.
        if (cached->m_refCount == 0) {
            cached->m_releasedNode.Unlink();
            --m_releasedCount;
        }
        ++cached->m_refCount;
        *block = cached;
        return api::kOk;
    }
    CUnixBlock* made = nullptr;
    const Result rc = CreateCacheBlock(number, &made, isNew, size, selector, checksum);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    InsertCached(made);
    *block = made;
    return api::kOk;
}

Result CUnixSuperBlock::ReleaseBlock(CUnixBlock* block) {
    // Goes in at the head, so the tail stays the least recently released. The release itself
    // stands even when the eviction below reports an error.
    block->m_releasedNode.InsertHead(&m_released);
    ++m_releasedCount;
    if (m_releasedCount < m_cacheLimit) {
        return api::kOk;
    }
    return EvictOldest();
}

Result CUnixSuperBlock::EvictOldest() {
    // The caller has just inserted a block, so the list is not empty and prev is a real block, not
    // the sentinel.
    CUnixBlock* victim = m_released.prev->owner;
    const Result rc = SmartFlushBlock(victim);
    if (rc != api::kOk) {
        LogError(rc, __LINE__);
        // The dirty block stays for the next Flush; a clean one makes room.
        victim = nullptr;
        // Walks from the oldest towards the newest, so the clean block given up is the one unused
        // for longest.
        for (UnixListNode* n = m_released.prev; n != &m_released; n = n->prev) {
            if (!n->owner->IsDirty()) {
                victim = n->owner;
                break;
            }
        }
        // Every released block is dirty, so nothing is dropped and the cache stays over its limit.
        // The next release finds the count still too high and tries again.
        if (victim == nullptr) {
            return rc;
        }
    }
    // Both the list node and the tree node live inside the block, so it must leave both before it
    // is destroyed.
    victim->m_releasedNode.Unlink();
    --m_releasedCount;
    RemoveCached(victim);
    victim->Destroy();
    return rc;
}

Result CUnixSuperBlock::SmartFlushBlock(CUnixBlock* block) {
    if (block == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    CUnixBlock* last = nullptr;
    return FlushRun(block, &last);
}

// Grows a run upwards from the block, then downwards with what is left of kMaxRun. With 8 to 12
// dirty and a call for 10, it reaches 12 with count 3, then 8 with count 5, and writes five blocks
// starting at 8.
Result CUnixSuperBlock::FlushRun(CUnixBlock* block, CUnixBlock** runLast) {
    *runLast = block;
    if (!block->IsDirty()) {
        return api::kOk;
    }
    // Only blocks of exactly the device block size can join, because the run is laid out in steps
    // of that size.
    const auto joins = [this](const CUnixBlock* b, uint64_t number) {
        return b != nullptr && b->IsDirty() && b->Id() == number && b->m_size == m_blockSize;
    };
    CUnixBlock* first = block;
    CUnixBlock* last = block;
    uint32_t count = 1;
    if (block->m_size == m_blockSize && !block->m_cacheNode.is_detached()) {
        // The test against UINT64_MAX keeps the successor's number from wrapping to 0; the loop
        // below guards block 0 in the same way.
        for (CUnixBlock* b = CUnixBlock::FromCacheNode(block->m_cacheNode.next());
             count < kMaxRun && last->Id() != UINT64_MAX && joins(b, last->Id() + 1);
             b = CUnixBlock::FromCacheNode(b->m_cacheNode.next())) {
            last = b;
            ++count;
        }
        for (CUnixBlock* b = CUnixBlock::FromCacheNode(block->m_cacheNode.prev());
             count < kMaxRun && first->Id() != 0 && joins(b, first->Id() - 1);
             b = CUnixBlock::FromCacheNode(b->m_cacheNode.prev())) {
            first = b;
            ++count;
        }
    }
    *runLast = last;
    // A lone block, which includes any of an unusual size, is written by its own Flush and needs
    // no gathering.
    if (count == 1) {
        return block->Flush();
    }
    // One run buffer serves every flush: a run is at most kMaxRun blocks.
    const size_t need = size_t{count} << m_blockShift;
    // Allocated at once for the longest run, 1 MiB with 4096-byte blocks, so it is replaced only
    // after the block size has grown.
    if (m_runBufferSize < need) {
        if (m_pRunBuffer != nullptr) {
            m_pMM->Free(m_pRunBuffer);
        }
        // Cleared before the allocation, so a failure leaves a null buffer with size 0 and the
        // next run tries again. No block has been marked clean yet, so all stay dirty.
        m_runBufferSize = 0;
        m_pRunBuffer = static_cast<uint8_t*>(m_pMM->Malloc(size_t{kMaxRun} << m_blockShift, 0));
        if (m_pRunBuffer == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
        m_runBufferSize = size_t{kMaxRun} << m_blockShift;
    }
    uint8_t* buffer = m_pRunBuffer;
    // Marked clean before the copy (a driver's SetDirty may renew a checksum
    // in the data), and dirty again when the write fails.
    CUnixBlock* b = first;
    // Counting tree successors is enough here: the numbers are consecutive, so no other block can
    // lie between them.
    for (uint32_t i = 0; i < count; ++i, b = CUnixBlock::FromCacheNode(b->m_cacheNode.next())) {
        b->SetDirty(false);
        m_pMM->Memcpy(buffer + (size_t{i} << m_blockShift), b->m_pData, m_blockSize);
    }
    const Result rc = WriteBlocks(first->Id(), buffer, count);
    if (rc != api::kOk) {
        b = first;
        for (uint32_t i = 0; i < count; ++i, b = CUnixBlock::FromCacheNode(b->m_cacheNode.next())) {
            b->SetDirty(true);
        }
        return LogError(rc, __LINE__);
    }
    return api::kOk;
}

// Clearing the flag keeps old metadata from being written over a freed block that may get a new
// use. A block still referenced stays cached, now clean, until its holders release it.
Result CUnixSuperBlock::DeleteBlockFromCache(uint64_t number) {
    CUnixBlock* block = FindCachedBlock(number);
    if (block == nullptr) {
        return api::kOk;
    }
    block->SetDirty(false);
    if (block->m_refCount == 0) {
        block->m_releasedNode.Unlink();
        --m_releasedCount;
        RemoveCached(block);
        block->Destroy();
    }
    return api::kOk;
}

Result CUnixSuperBlock::Flush() {
    // Inodes go first, so that blocks dirtied by writing them are still met by the walk below. A
    // failure ends the flush here.
    Result first = FlushInodes();
    if (first != api::kOk) {
        return LogError(first, __LINE__);
    }
    // Every run is tried once, so that one failing run does not hold back
    // the others; the first failure is the answer.
    for (rb_node* n = rb_node::first(m_pBlockCache); n != nullptr; n = n->next()) {
        CUnixBlock* block = CUnixBlock::FromCacheNode(n);
        if (!block->IsDirty()) {
            continue;
        }
        CUnixBlock* last = block;
        const Result rc = FlushRun(block, &last);
        if (rc != api::kOk && first == api::kOk) {
            first = rc;
        }
        // Resumes after the run's highest block. If a run of 5 to 7 fails, its blocks are dirty
        // again, and going on from 5 would try 6 and 7 a second time.
        n = &last->m_cacheNode;
    }
    if (first != api::kOk) {
        return LogError(first, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CUnixSuperBlock::Flush, dirty = %d", int(m_dirty));
    }
    return api::kOk;
}

// --- Device access -------------------------------------------------------------

Result CUnixSuperBlock::ReadBlocks(uint64_t first, void* buffer, uint64_t count) const {
    if (m_pDevice == nullptr || buffer == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    // Both shifts must keep all their bits. With shift 12 the highest block number accepted is
    // 2^52 - 1.
    if (first > (UINT64_MAX >> m_blockShift) || count > (SIZE_MAX >> m_blockShift)) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const Result rc =
        m_pDevice->ReadBytes(first << m_blockShift, buffer, size_t(count) << m_blockShift, 0);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    return api::kOk;
}

Result CUnixSuperBlock::WriteBlocks(uint64_t first, const void* buffer, uint64_t count) {
    if (m_pDevice == nullptr || buffer == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    if (first > (UINT64_MAX >> m_blockShift) || count > (SIZE_MAX >> m_blockShift) ||
        count > UINT64_MAX - first) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const Result rc =
        m_pDevice->WriteBytes(first << m_blockShift, buffer, size_t(count) << m_blockShift, 0);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // Cached copies follow only what reached the device, so that a clean
    // block never differs from it. A flushed run is a copy of them already.
    if (buffer == m_pRunBuffer) {
        return api::kOk;
    }
    const uint8_t* src = static_cast<const uint8_t*>(buffer);
    // Finds the lower bound in one descent: each node at or above the range is remembered, and the
    // search goes left for a smaller one.
    rb_node* n = m_pBlockCache;
    rb_node* lower = nullptr;  // the first cached block numbered first or above
    while (n != nullptr) {
        if (static_cast<UnixCacheNode*>(n)->key >= first) {
            lower = n;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    // The keys are at or above first from here on, so the subtraction cannot wrap. For first 100
    // and count 4 it takes the cached blocks among 100 to 103.
    for (n = lower; n != nullptr && static_cast<UnixCacheNode*>(n)->key - first < count;
         n = n->next()) {
        CUnixBlock* block = CUnixBlock::FromCacheNode(n);
        const uint64_t i = block->Id() - first;
        // Block 102 of that range takes its bytes from offset 2 << shift. The smaller of both
        // sizes bounds the copy, since a cached block may be shorter or longer than a device
        // block.
        m_pMM->Memcpy(block->m_pData, src + (size_t(i) << m_blockShift),
                      std::min(block->m_size, m_blockSize));
    }
    return api::kOk;
}

Result CUnixSuperBlock::GetAvailableExpandBlocks(bool, uint64_t*) const {
    return api::kErrNotSupported;
}

// The base knows one state for the whole volume and ignores the object; a driver may override this
// to decide per object.
bool CUnixSuperBlock::IsReadOnly(uint64_t) const {
    return m_readOnly;
}

// Takes a byte offset and bypasses the block cache, so changes still pending in cached blocks are
// not seen.
Result CUnixSuperBlock::ReadBytes(uint64_t offset, void* buffer, size_t length) const {
    if (m_pDevice == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    return m_pDevice->ReadBytes(offset, buffer, length, 0);
}

// The base has one device and verifies nothing, so selector and checksum are ignored.
Result CUnixSuperBlock::ReadBytes(uint64_t offset, void* buffer, size_t length, uint8_t,
                                  bool) const {
    return ReadBytes(offset, buffer, length);
}

// Unlike WriteBlocks, this does not refresh cached copies of the range.
Result CUnixSuperBlock::WriteBytes(uint64_t offset, const void* buffer, size_t length) const {
    if (m_pDevice == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    return m_pDevice->WriteBytes(offset, buffer, length, 0);
}

}  // namespace VOZD
