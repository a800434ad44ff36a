/*
 * Keeps overwritten blocks as non-overlapping runs in a red-black tree ordered by first block. A
 * run's bytes sit in memory, on the swap device, or are only implied by a zero or ones mark. Reads
 * and writes go through FindBlock, which finds, loads or creates a run and moves it to the
 * recently used end of an LRU list. MakeRoom spills from the other end once memory use reaches the
 * limit. Runs are never split or merged, so SaveBuffers gathers neighbours only while writing them
 * out.
 */
#include "save_blist.h"

#include <cstring>

namespace ite {
namespace {

// Bounds one run's memory data, so that a single huge write cannot take the
// memory far past the limit before anything can be spilled.
constexpr uint64_t kMaxRunBytes = 8u << 20;

uint64_t Min(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}
uint64_t Max(uint64_t a, uint64_t b) {
    return a > b ? a : b;
}

}  // namespace

// A swap device fixes the limit at 32 MiB and `memLimit` is then ignored. The limit is tested
// before an allocation, not after, so memory use can pass it by the size of one run.
SaveBListNew::SaveBListNew(api::IMemoryManager* mm, api::ILog* log, uint32_t blockSize,
                           api::IDeviceRWBlock* swap, uint64_t memLimit)
    : api::CMemBased<SaveBListNew>(mm),
      m_pLog(log),
      m_blockSize(blockSize),
      m_memLimit(swap != nullptr ? 0x2000000 : (memLimit != 0 ? memLimit : 0x400000000)),
      m_pSwap(swap) {
    // With a block size of 0 the patterns stay null and IsValid() is false. WriteBuffers then
    // refuses early, which also keeps FindBlock from dividing by zero when it bounds a new run.
    if (m_blockSize != 0) {
        m_pZero = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_blockSize, uint32_t{0}));
        m_pOnes = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_blockSize, uint32_t{0}));
        if (m_pZero != nullptr) {
            std::memset(m_pZero, 0, m_blockSize);
        }
        if (m_pOnes != nullptr) {
            std::memset(m_pOnes, 0xFF, m_blockSize);
        }
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6, "SaveBListNew bs=0x%x rw=%p maxsize=0x%llx", m_blockSize,
                      static_cast<void*>(m_pSwap), static_cast<unsigned long long>(m_memLimit));
    }
}

SaveBListNew::~SaveBListNew() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogInfo, 4,
                      "~SaveBListNew bs=0x%x n=%d asize=0x%lx tb=%ld ts=%ld tr=%ld ftmpb=0x%lx "
                      "t_0=%ld t_ff=%ld t_=%ld",
                      m_blockSize, static_cast<int>(m_runCount),
                      static_cast<unsigned long>(m_memUsed), static_cast<long>(m_savedBlocks),
                      static_cast<long>(m_swapWrites), static_cast<long>(m_swapReads),
                      static_cast<unsigned long>(m_swapNext), static_cast<long>(m_zeroBlocks),
                      static_cast<long>(m_onesBlocks),
                      static_cast<long>(m_savedBlocks - m_zeroBlocks - m_onesBlocks));
    }
    FreeAll();
    m_pMemMgr->Free(m_pZero);
    m_pMemMgr->Free(m_pOnes);
}

// Frees data and records but leaves the counters alone; Reinit clears those itself. The zero and
// ones patterns survive, so the list can be used again after a Reinit.
void SaveBListNew::FreeAll() {
    // The tree nodes live inside the pools, so the walk over the run data has to finish before any
    // pool is freed. Marks and spilled runs have null data.
    for (api::rb_node* n = api::rb_node::first(m_root); n != nullptr; n = n->next()) {
        if (RunOf(n)->data != nullptr) {
            m_pMemMgr->Free(RunOf(n)->data);
        }
    }
    while (m_pools != nullptr) {
        Pool* next = m_pools->next;
        m_pMemMgr->Free(m_pools);
        m_pools = next;
    }
    m_root = nullptr;
    m_lruHead = m_lruTail = nullptr;
}

Result SaveBListNew::Reinit() {
    FreeAll();
    m_memUsed = m_savedBlocks = m_runCount = 0;
    m_swapWrites = m_swapReads = m_zeroBlocks = m_onesBlocks = m_swapNext = 0;
    return api::kOk;
}

uint64_t SaveBListNew::GetUsedSize(bool trace) {
    if (trace && m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6, "GetUsedSize tmpbl=0x%llx bl=0x%x alloc=0x%lx",
                      static_cast<unsigned long long>(m_swapNext), m_blockSize,
                      static_cast<unsigned long>(m_memUsed));
    }
    // Counts every saved block, including marks and spilled runs, so it can be far larger than the
    // memory in use.
    return Bytes(m_savedBlocks);
}

Result SaveBListNew::EnumBuffers(EnumCallback callback, void* context) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6, "SaveBList::EnumBuffers");
    }
    if (callback == nullptr) {
        return api::kErrInvalid;
    }
    // The walk steps on from the node after the callback returns, so the callback must not call
    // Reinit, which frees the nodes.
    for (api::rb_node* n = api::rb_node::first(m_root); n != nullptr; n = n->next()) {
        Result r = callback(RunOf(n)->firstBlock, RunOf(n)->count, context);
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Runs do not overlap, so only the run found here can cover `block`. The caller still has to check
// that the run reaches that far.
SaveBListNew::Run* SaveBListNew::FloorRun(uint64_t block) const {
    Run* best = nullptr;
    for (api::rb_node* n = m_root; n != nullptr;) {
        if (RunOf(n)->firstBlock <= block) {
            best = RunOf(n);
            n = n->rb_right;
        } else {
            n = n->rb_left;
        }
    }
    return best;
}

SaveBListNew::Run* SaveBListNew::Overlapping(uint64_t first, uint64_t count) const {
    Run* r = FloorRun(first);
    if (r != nullptr && first - r->firstBlock < r->count) {
        return r;
    }
    api::rb_node* next = r != nullptr ? r->node.next() : api::rb_node::first(m_root);
    if (next != nullptr && RunOf(next)->firstBlock - first < count) {
        return RunOf(next);
    }
    return nullptr;
}

void SaveBListNew::LruRemove(Run* r) {
    // A run that is linked to itself is outside the list. Null cannot serve for this, because the
    // tail's lruNext is null while it is listed.
    if (r->lruNext == r) {
        return;  // not in the list
    }
    (r->lruPrev != nullptr ? r->lruPrev->lruNext : m_lruHead) = r->lruNext;
    (r->lruNext != nullptr ? r->lruNext->lruPrev : m_lruTail) = r->lruPrev;
    r->lruNext = r->lruPrev = r;
}

void SaveBListNew::LruTouch(Run* r) {
    // Marks hold no data and stay out of the list, so a run FreeSpace takes from the head has
    // memory to give back.
    if (IsMark(r)) {
        return;
    }
    LruRemove(r);
    r->lruPrev = m_lruTail;
    r->lruNext = nullptr;
    (m_lruTail != nullptr ? m_lruTail->lruNext : m_lruHead) = r;
    m_lruTail = r;
}

// Records come from pools that never move, because the tree and the LRU list point straight at
// them. Only the newest pool has free records, and single records are not returned later.
SaveBListNew::Run* SaveBListNew::NewRecord() {
    if (m_pools == nullptr || m_pools->used == kPoolRecords) {
        auto* pool = static_cast<Pool*>(m_pMemMgr->Malloc(sizeof(Pool), uint32_t{0}));
        if (pool == nullptr) {
            return nullptr;
        }
        pool->next = m_pools;
        pool->used = 0;
        m_pools = pool;
    }
    return &m_pools->records[m_pools->used++];
}

// Spills the least recently used run and drops its memory. Without a swap device nothing can be
// given up, and the error makes the caller's operation fail.
Result SaveBListNew::FreeSpace() {
    if (m_pSwap == nullptr) {
        return api::kErrNoMemory;
    }
    Run* v = m_lruHead;
    if (v == nullptr) {
        return api::kOk;
    }
    // The first spill reserves a place on the swap device, which the run keeps for later spills.
    // With m_swapNext at 100, a run of 16 blocks gets location 100 and the next new one gets 116.
    // Places given up are not reused before Reinit.
    if (v->location == kInMemory) {
        v->location = static_cast<int64_t>(m_swapNext);
        m_swapNext += v->count;
        v->swapStale = true;
    }
    // A run that was loaded back and not changed since still matches its swap copy, so its memory
    // is dropped without a write. If the write fails, the data, the stale flag and the list
    // position stay, and a later attempt writes to the same place.
    if (v->swapStale) {
        Result r = m_pSwap->WriteBytes(Bytes(static_cast<uint64_t>(v->location)), v->data,
                                       Bytes(v->count), 0);
        if (r != api::kOk) {
            return r;
        }
        m_swapWrites += v->count;
        v->swapStale = false;
    }
    m_pMemMgr->Free(v->data);
    v->data = nullptr;
    LruRemove(v);
    m_memUsed -= Bytes(v->count);
    return api::kOk;
}

Result SaveBListNew::MakeRoom() {
    while (m_memUsed >= m_memLimit) {
        // With nothing left to spill, FreeSpace would report success without lowering m_memUsed
        // and this loop would not end. Going over the limit is accepted instead.
        if (m_pSwap != nullptr && m_lruHead == nullptr) {
            return api::kOk;
        }
        Result r = FreeSpace();
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

Result SaveBListNew::Load(Run* r) {
    // Room is made while `r` is still outside the LRU list, so `r` cannot be picked for spilling.
    // The caller puts it in the list after the load.
    Result e = MakeRoom();
    if (e != api::kOk) {
        return e;
    }
    auto* data = static_cast<uint8_t*>(m_pMemMgr->Malloc(Bytes(r->count), uint32_t{0}));
    if (data == nullptr) {
        return api::kErrNoMemory;
    }
    e = m_pSwap->ReadBytes(Bytes(static_cast<uint64_t>(r->location)), data, Bytes(r->count), 0);
    if (e != api::kOk) {
        m_pMemMgr->Free(data);
        return e;
    }
    // The location stays set, so the run is now both in memory and on the swap device; swapStale
    // tells whether the two still agree.
    r->data = data;
    r->swapStale = false;
    m_swapReads += r->count;
    m_memUsed += Bytes(r->count);
    return api::kOk;
}

// Turns a mark into real bytes so that part of it can be overwritten. The mark in `location` is
// replaced by kInMemory, so the first spill afterwards reserves a place on the swap device.
Result SaveBListNew::Materialise(Run* r) {
    Result e = MakeRoom();
    if (e != api::kOk) {
        return e;
    }
    auto* data = static_cast<uint8_t*>(m_pMemMgr->Malloc(Bytes(r->count), uint32_t{0}));
    if (data == nullptr) {
        return api::kErrNoMemory;
    }
    std::memset(data, r->location == kOnesMark ? 0xFF : 0, Bytes(r->count));
    r->data = data;
    r->location = kInMemory;
    r->swapStale = true;
    m_memUsed += Bytes(r->count);
    LruTouch(r);
    return api::kOk;
}

// The returned data pointer holds only until the next call, since making room for another run may
// spill this one.
Result SaveBListNew::FindBlock(uint64_t first, uint64_t count, bool create, Run** out) {
    *out = nullptr;
    Run* r = FloorRun(first);
    if (r == nullptr || first - r->firstBlock >= r->count) {
        api::rb_node* next = r != nullptr ? r->node.next() : api::rb_node::first(m_root);
        r = nullptr;
        // The next run starts after `first`, so the subtraction cannot wrap.
        if (next != nullptr && RunOf(next)->firstBlock - first < count) {
            if (create) {
                // The new run stops where the next one begins, which keeps runs from overlapping.
                // Saving 20 blocks from 90 with a run at 100 creates 90 to 99 here; the caller's
                // next round starts at 100 and finds the existing run.
                count = RunOf(next)->firstBlock - first;
            } else {
                r = RunOf(next);
            }
        }
        if (r == nullptr && !create) {
            return api::kOk;
        }
    }
    if (r != nullptr) {
        if (!IsMark(r) && r->data == nullptr) {
            Result e = Load(r);
            if (e != api::kOk) {
                return e;
            }
        }
        LruTouch(r);
        *out = r;
        return api::kOk;
    }

    Result e = MakeRoom();
    if (e != api::kOk) {
        return e;
    }
    // At 4096 bytes a block this gives at most 2048 blocks a run. The lower bound of 1 lets blocks
    // larger than 8 MiB still be saved, one to a run.
    count = Min(count, Max(1, kMaxRunBytes / m_blockSize));
    Run* run = NewRecord();
    if (run == nullptr) {
        return api::kErrNoMemory;
    }
    run->data = static_cast<uint8_t*>(m_pMemMgr->Malloc(Bytes(count), uint32_t{0}));
    if (run->data == nullptr) {
        // This works because NewRecord took the record from the pool that is still at the head.
        --m_pools->used;  // the record just taken goes back
        return api::kErrNoMemory;
    }
    run->firstBlock = first;
    run->count = static_cast<uint32_t>(count);
    run->location = kInMemory;
    run->dirty = false;
    // The data is uninitialised at this point. The run starts at `first` and is no longer than the
    // request, so WriteBuffers always fills or marks the whole of it.
    run->swapStale = true;
    run->lruNext = run->lruPrev = run;

    api::rb_node* parent = nullptr;
    api::rb_node** slot = &m_root;
    while (*slot != nullptr) {
        parent = *slot;
        // Equal keys cannot occur: a run starting at `first` would have been returned above.
        slot = RunOf(parent)->firstBlock > first ? &parent->rb_left : &parent->rb_right;
    }
    run->node.link(parent, slot);
    run->node.insert_color(&m_root);

    m_savedBlocks += count;
    ++m_runCount;
    m_memUsed += Bytes(count);
    LruTouch(run);
    *out = run;
    return api::kOk;
}

// Classifies by the first block and then compares the others with the same pattern, so zeros
// followed by ones count as mixed.
int64_t SaveBListNew::PatternOf(const uint8_t* data, uint64_t blocks) const {
    if (data == nullptr) {
        return kZeroMark;
    }
    const uint8_t* pattern = std::memcmp(data, m_pZero, m_blockSize) == 0   ? m_pZero
                             : std::memcmp(data, m_pOnes, m_blockSize) == 0 ? m_pOnes
                                                                            : nullptr;
    if (pattern == nullptr) {
        return kInMemory;
    }
    for (uint64_t i = 1; i < blocks; ++i) {
        if (std::memcmp(data + Bytes(i), pattern, m_blockSize) != 0) {
            return kInMemory;
        }
    }
    return pattern == m_pZero ? kZeroMark : kOnesMark;
}

// Works through the range one run at a time. If a later piece fails, the pieces before it stay
// saved.
Result SaveBListNew::WriteBuffers(uint64_t first, const void* data, uint64_t count, bool dirty) {
    if (!IsValid()) {
        return api::kErrNoMemory;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    while (count > 0) {
        Run* r = nullptr;
        Result e = FindBlock(first, count, true, &r);
        if (e != api::kOk || r == nullptr) {
            return e != api::kOk ? e : api::kErrNoMemory;
        }
        // For a run of 16 blocks at 100, writing 20 blocks from 110 gives off 10 and k 6; the next
        // round continues at block 116.
        uint64_t off = first - r->firstBlock;
        uint64_t k = Min(count, r->count - off);
        bool whole = off == 0 && k == r->count;
        // The scan is skipped for part of a run with data, because a mark can only describe a
        // whole run.
        int64_t pattern = whole || IsMark(r) ? PatternOf(p, k) : kInMemory;
        // Also covers part of a mark: zeros written into the middle of a zero run need no memory.
        if (IsMark(r) && pattern == r->location) {
            // Already holds these bytes.
        } else if (whole && pattern != kInMemory) {
            if (r->data != nullptr) {
                m_pMemMgr->Free(r->data);
                r->data = nullptr;
                m_memUsed -= Bytes(r->count);
                LruRemove(r);
            }
            // Overwrites any swap location, so that place is given up.
            r->location = pattern;
            r->dirty = dirty;
            r->swapStale = false;
            (pattern == kZeroMark ? m_zeroBlocks : m_onesBlocks) += k;
        } else {
            if (IsMark(r)) {
                e = Materialise(r);
                if (e != api::kOk) {
                    return e;
                }
            }
            if (p != nullptr) {
                std::memcpy(r->data + Bytes(off), p, Bytes(k));
            } else {
                std::memset(r->data + Bytes(off), 0, Bytes(k));
            }
            r->dirty = dirty;
            // The swap copy, if there is one, is now out of date; without this flag a spill would
            // drop the new bytes.
            r->swapStale = true;
        }
        first += k;
        count -= k;
        if (p != nullptr) {
            p += Bytes(k);
        }
    }
    return api::kOk;
}

Result SaveBListNew::ReadBuffers(uint64_t first, void* buffer, uint64_t count, uint32_t head,
                                 uint32_t tail) {
    if (count == 0) {
        return api::kOk;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    // The caller's bytes, counted from the start of block `first`.
    const uint64_t begin = head;
    // With 512-byte blocks, count 3, head 100 and tail 50, the range is 100 to 1074, so the buffer
    // takes 974 bytes.
    const uint64_t end = Bytes(count) - (tail != 0 ? m_blockSize - tail : 0);
    const uint64_t last = first + count;
    for (uint64_t block = first; block < last;) {
        Run* r = nullptr;
        // Without `create` this skips gaps and returns the next overlapping run, so unsaved blocks
        // leave the buffer untouched.
        Result e = FindBlock(block, last - block, false, &r);
        if (e != api::kOk) {
            return e;
        }
        if (r == nullptr) {
            break;
        }
        uint64_t s = Max(block, r->firstBlock);
        uint64_t t = Min(last, r->firstBlock + r->count);
        uint64_t from = Max(Bytes(s - first), begin);
        uint64_t to = Min(Bytes(t - first), end);
        if (from < to) {
            uint8_t* dst = out + (from - begin);
            if (IsMark(r)) {
                std::memset(dst, r->location == kOnesMark ? 0xFF : 0, to - from);
            } else {
                // Blocks skipped inside the run plus the bytes skipped in the first block. With
                // 512-byte blocks, a run at 8, first 10 and head 100, this is 1024 + 100 = 1124.
                uint64_t inRun = Bytes(s - r->firstBlock) + (from - Bytes(s - first));
                std::memcpy(dst, r->data + inRun, to - from);
            }
        }
        block = r->firstBlock + r->count;
    }
    return api::kOk;
}

// Only the tree is consulted, so nothing is loaded and the LRU order stays. An empty range counts
// as saved.
bool SaveBListNew::IsBlocksSaved(uint64_t first, uint64_t count) {
    for (uint64_t block = first, last = first + count; block < last;) {
        Run* r = FloorRun(block);
        if (r == nullptr || block - r->firstBlock >= r->count) {
            return false;
        }
        block = r->firstBlock + r->count;
    }
    return true;
}

Result SaveBListNew::CopyOut(Run* r, uint64_t from, uint64_t blocks, uint8_t* dst) {
    uint64_t at = Bytes(from - r->firstBlock);
    // Memory is tried first because it may be newer than the swap copy.
    if (r->data != nullptr) {
        std::memcpy(dst, r->data + at, Bytes(blocks));
        return api::kOk;
    }
    if (IsMark(r)) {
        std::memset(dst, r->location == kOnesMark ? 0xFF : 0, Bytes(blocks));
        return api::kOk;
    }
    // Reads straight into the caller's buffer without making the run resident, so saving the whole
    // list does not push other runs out.
    return m_pSwap->ReadBytes(Bytes(static_cast<uint64_t>(r->location)) + at, dst, Bytes(blocks),
                              0);
}

Result SaveBListNew::SaveBuffers(api::IDeviceRWBlock* target, size_t stagingSize, bool trace) {
    if (target == nullptr) {
        return api::kErrInvalid;
    }
    if (trace && m_pLog != nullptr) {
        m_pLog->Trace(api::kLogTrace, 6, "SaveBList::SaveBuffers tmpbl=0x%llx bl=0x%x alloc=0x%lx",
                      static_cast<unsigned long long>(m_swapNext), m_blockSize,
                      static_cast<unsigned long>(m_memUsed));
    }
    // With a size of 0, or when the allocation fails, each run is written on its own.
    auto* stage = stagingSize != 0
                      ? static_cast<uint8_t*>(m_pMemMgr->Malloc(stagingSize, uint32_t{0}))
                      : nullptr;
    uint64_t stagedAt = 0;  // bytes on the target
    uint64_t staged = 0;
    auto flush = [&]() -> Result {
        Result r = staged != 0 ? target->WriteBytes(stagedAt, stage, staged, 0) : api::kOk;
        staged = 0;
        return r;
    };
    Result e = api::kOk;
    for (api::rb_node* n = api::rb_node::first(m_root); n != nullptr && e == api::kOk;
         n = n->next()) {
        Run* r = RunOf(n);
        uint64_t bytes = Bytes(r->count);
        uint64_t at = Bytes(r->firstBlock);
        if (stage == nullptr || bytes > stagingSize) {
            // Staged bytes belong to lower blocks, so flushing them first keeps the target's
            // writes in ascending order.
            e = flush();
            if (e != api::kOk) {
                break;
            }
            if (r->data != nullptr) {
                e = target->WriteBytes(at, r->data, bytes, 0);
                continue;
            }
            auto* tmp = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, uint32_t{0}));
            if (tmp == nullptr) {
                e = api::kErrNoMemory;
                break;
            }
            e = CopyOut(r, r->firstBlock, r->count, tmp);
            if (e == api::kOk) {
                e = target->WriteBytes(at, tmp, bytes, 0);
            }
            m_pMemMgr->Free(tmp);
            continue;
        }
        // With 64 KiB of staging and 4096-byte blocks, runs of 8 blocks at 0 and 8 go out as one
        // write; a run at 16 flushes them first, as does any gap.
        if (staged != 0 && (stagedAt + staged != at || staged + bytes > stagingSize)) {
            e = flush();
            if (e != api::kOk) {
                break;
            }
        }
        if (staged == 0) {
            stagedAt = at;
        }
        e = CopyOut(r, r->firstBlock, r->count, stage + staged);
        // A failed copy is counted too, but the error ends the loop and the final flush is
        // skipped, so those bytes are not written.
        staged += bytes;
    }
    if (e == api::kOk) {
        e = flush();
    }
    m_pMemMgr->Free(stage);
    // The flags are cleared only after every write succeeded. The runs themselves stay in the list
    // and keep answering reads.
    if (e == api::kOk) {
        for (api::rb_node* n = api::rb_node::first(m_root); n != nullptr; n = n->next()) {
            RunOf(n)->dirty = false;
        }
    }
    return e;
}

}  // namespace ite
