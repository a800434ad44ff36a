// The saved-block list of a copy-on-write overlay: runs of blocks kept in
// memory up to a limit and spilled to an optional swap device beyond it.
// Runs that are all 0x00 or all 0xFF bytes are kept as a mark, without data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "vozd/api/rb_tree.h"

namespace ite {

using api::Result;

class SaveBList {
public:
    using EnumCallback = Result (*)(uint64_t firstBlock, uint32_t count, void* context);

    // Forgets every run.
    virtual Result Reinit() = 0;
    // Bytes held in runs.
    virtual uint64_t GetUsedSize(bool trace) = 0;
    // Calls back for every run in block order; stops at the first non-zero
    // answer and returns it.
    virtual Result EnumBuffers(EnumCallback callback, void* context) = 0;
    // Writes every run to `target` at its place, gathering adjacent runs in
    // a staging buffer of `stagingSize` bytes, and marks the runs saved.
    virtual Result SaveBuffers(api::IDeviceRWBlock* target, size_t stagingSize, bool trace) = 0;
    // Whether runs cover every block of [first, first + count).
    virtual bool IsBlocksSaved(uint64_t first, uint64_t count) = 0;
    // Lays the saved blocks of [first, first + count) over `buffer`, which
    // starts `head` bytes into block `first`; with `tail` != 0 the last block
    // gives only its first `tail` bytes. Unsaved blocks keep the buffer's.
    virtual Result ReadBuffers(uint64_t first, void* buffer, uint64_t count, uint32_t head,
                               uint32_t tail) = 0;
    // Saves `count` whole blocks; null data saves zeros.
    virtual Result WriteBuffers(uint64_t first, const void* data, uint64_t count, bool dirty) = 0;

protected:
    ~SaveBList() = default;
};

class SaveBListNew final : public SaveBList, public api::CMemBased<SaveBListNew> {
public:
    // `memLimit` 0 means 16 GiB; with a swap device at most 32 MiB of block
    // data stay in memory. The swap device stays the caller's.
    SaveBListNew(api::IMemoryManager* mm, api::ILog* log, uint32_t blockSize,
                 api::IDeviceRWBlock* swap, uint64_t memLimit);
    ~SaveBListNew();
    SaveBListNew(const SaveBListNew&) = delete;
    SaveBListNew& operator=(const SaveBListNew&) = delete;

    Result Reinit() override;
    uint64_t GetUsedSize(bool trace) override;
    Result EnumBuffers(EnumCallback callback, void* context) override;
    Result SaveBuffers(api::IDeviceRWBlock* target, size_t stagingSize, bool trace) override;
    bool IsBlocksSaved(uint64_t first, uint64_t count) override;
    Result ReadBuffers(uint64_t first, void* buffer, uint64_t count, uint32_t head,
                       uint32_t tail) override;
    Result WriteBuffers(uint64_t first, const void* data, uint64_t count, bool dirty) override;

    // Whether the patterns could be allocated.
    bool IsValid() const { return m_pZero != nullptr && m_pOnes != nullptr; }
    uint64_t GetMemUsed() const { return m_memUsed; }
    uint64_t GetRunCount() const { return m_runCount; }
    uint64_t GetSwapWrites() const { return m_swapWrites; }
    uint64_t GetSwapReads() const { return m_swapReads; }
    // Bytes of the swap device the spilled blocks take, from its start.
    uint64_t GetSpillBytes() const { return m_swapNext * m_blockSize; }

private:
    static constexpr int64_t kInMemory = -1;
    static constexpr int64_t kZeroMark = -2;
    static constexpr int64_t kOnesMark = -3;
    static constexpr uint32_t kPoolRecords = 1024;

    struct Run {
        api::rb_node node;  // first: a node is its run
        uint64_t firstBlock;
        uint32_t count;
        Run* lruNext;
        Run* lruPrev;
        int64_t location;  // kInMemory, a mark, or first block on the swap device
        bool dirty;        // not yet written to a target
        bool swapStale;    // memory data newer than its swap copy (or none there)
        uint8_t* data;
    };
    struct Pool {
        Pool* next;
        uint32_t used;
        Run records[kPoolRecords];
    };

    static Run* RunOf(api::rb_node* n) { return reinterpret_cast<Run*>(n); }
    static bool IsMark(const Run* r) {
        return r->location == kZeroMark || r->location == kOnesMark;
    }
    uint64_t Bytes(uint64_t blocks) const { return blocks * m_blockSize; }

    void FreeAll();
    // The run with the largest first block at or below `block`, or null.
    Run* FloorRun(uint64_t block) const;
    // The first run overlapping [first, first + count), without loading it.
    Run* Overlapping(uint64_t first, uint64_t count) const;
    // The run that covers `first`, or with `create` a new run for the
    // blocks before the next one; without `create` the first overlapping
    // run. Its data is in memory (or it is a mark). *out null: none.
    Result FindBlock(uint64_t first, uint64_t count, bool create, Run** out);
    Result MakeRoom();
    Result FreeSpace();
    Result Load(Run* r);
    Result Materialise(Run* r);
    void LruTouch(Run* r);
    void LruRemove(Run* r);
    Run* NewRecord();
    // -2 zero, -3 ones, -1 mixed.
    int64_t PatternOf(const uint8_t* data, uint64_t blocks) const;
    // Copies `blocks` blocks of a run from `from` (a block of the run) into
    // `dst`, from memory, its mark or the swap device.
    Result CopyOut(Run* r, uint64_t from, uint64_t blocks, uint8_t* dst);

    api::ILog* m_pLog;
    uint32_t m_blockSize;
    uint64_t m_memLimit;
    uint64_t m_memUsed = 0;
    uint64_t m_savedBlocks = 0;
    uint64_t m_runCount = 0;
    uint64_t m_swapWrites = 0;
    uint64_t m_swapReads = 0;
    uint64_t m_zeroBlocks = 0;
    uint64_t m_onesBlocks = 0;
    uint64_t m_swapNext = 0;
    api::IDeviceRWBlock* m_pSwap;
    uint8_t* m_pZero = nullptr;
    uint8_t* m_pOnes = nullptr;
    Run* m_lruHead = nullptr;  // least recently used
    Run* m_lruTail = nullptr;
    api::rb_node* m_root = nullptr;
    Pool* m_pools = nullptr;
};

}  // namespace ite
