// The container's space manager: which blocks are used, and the internal
// pool that holds the space manager's own bitmap and chunk-info blocks.
//
// Allocation is copy-on-write. Each chunk keeps the bits of the mounted
// checkpoint beside the bits of the transaction being built: a block may be
// taken only when it is free in both, so nothing the mounted checkpoint
// still uses is overwritten, and a block given up becomes free in the new
// checkpoint only. Commit writes the changed bitmap blocks, chunk-info
// blocks and internal-pool bitmap to blocks of the internal pool free in the
// mounted checkpoint, and updates the space-manager object, which the
// container then writes into its checkpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vozd/src/apfs/apfs_block.h"
#include "vozd/src/unixfs/unix_bitmap.h"

namespace VOZD::apfs {

class CApfsSuperBlock;

class CApfsBitmap : public CUnixBitmap {
public:
    explicit CApfsBitmap(api::IBaseMemoryManager* mm) : CUnixBitmap(mm) {}
    ~CApfsBitmap() override;

    // Reads the space manager (already located in the checkpoint map), its
    // chunk-info blocks and the internal-pool bitmap.
    Result Init(CApfsSuperBlock* super, uint64_t block, const uint8_t* object);

    // CUnixBitmap.
    Result Flush() override { return api::kOk; }
    Result FindFree(uint64_t count, uint64_t start, const uint64_t* hint, uint64_t flags,
                    uint64_t* result) override;
    uint64_t GetFirstFree() const override;
    uint64_t GetZeros() const override { return m_freeCount; }
    uint64_t GetOnes() const override { return m_blockCount - m_freeCount; }
    Result GetBitmap(void* buffer, uint64_t offset, uint64_t count) const override;
    CUnixSuperBlock* GetSuper() override;
    const CUnixSuperBlock* GetSuper() const override;
    uint32_t GetBitsPerWnd() const override { return m_blocksPerChunk; }
    Result ReadBlockInternal(void* buffer, uint32_t offset, uint32_t count,
                             uint64_t window) override;
    Result WriteBlockInternal(const void* buffer, uint32_t offset, uint32_t count,
                              uint64_t window) override;
    Result MarkAsFreeInternal(uint64_t first, uint64_t count) override;
    Result MarkAsUsedInternal(uint64_t first, uint64_t count) override;
    bool IsUsedInternal(uint64_t first, uint64_t count) const override;
    bool IsFreeInternal(uint64_t first, uint64_t count) const override;

    // A run of blocks free in the mounted checkpoint and in this
    // transaction: the first run of `count` from the hint, or with
    // `contiguous` false the first free run of any length (at most count).
    // The length found, 0 when none.
    uint64_t FindRun(uint64_t count, uint64_t hint, bool contiguous, uint64_t* start) const;
    // True when the block may be taken: free in the mounted checkpoint and
    // in this transaction.
    bool Allocatable(uint64_t block) const;

    // True when anything changed since the last commit.
    bool Changed() const { return m_changed; }
    // Writes the changed bitmap and chunk-info blocks and the internal-pool
    // bitmap to new blocks of the internal pool, and stamps the space-manager
    // object with `xid`.
    Result Commit(uint64_t xid);
    // The new checkpoint is on disk: its bits become the mounted ones.
    void Committed();
    // The space-manager object as the next checkpoint holds it.
    const uint8_t* Object() const { return m_pObject; }
    uint64_t BlockCount() const { return m_blockCount; }

private:
    struct Chunk {
        uint8_t* mounted = nullptr;  // null: derived from the entry's counts
        uint8_t* current = nullptr;  // null: equal to mounted
        uint32_t free = 0;           // in this transaction
        bool dirty = false;
    };

    Result LogError(Result code, int line) const;
    uint8_t* CibEntry(uint64_t chunk) const;
    uint64_t ChunkFirst(uint64_t chunk) const { return chunk * m_blocksPerChunk; }
    uint32_t ChunkBlocks(uint64_t chunk) const;
    // Loads the chunk's bits of the mounted checkpoint and a copy for this
    // transaction.
    Result LoadChunk(uint64_t chunk);
    bool MountedBit(uint64_t block) const;
    bool CurrentBit(uint64_t block) const;
    Result SetBits(uint64_t first, uint64_t count, bool used);
    // A block of the internal pool free in the mounted checkpoint and in
    // this transaction, taken.
    Result TakePoolBlock(uint64_t* block);
    void GivePoolBlock(uint64_t block);
    Result WritePoolBlock(uint64_t block, const uint8_t* data);
    Result FlushRecordBlock(uint32_t index, uint64_t xid);
    // The internal-pool bitmap, written at commit.
    Result WriteMeta(uint64_t xid);
    void FlushDescBlock(uint64_t xid);

    CApfsSuperBlock* m_pSuper = nullptr;
    uint8_t* m_pObject = nullptr;  // the space-manager block
    uint32_t m_blockSize = 0;
    uint32_t m_blocksPerChunk = 0;
    uint32_t m_chunksPerCib = 0;
    uint64_t m_blockCount = 0;
    uint64_t m_chunkCount = 0;
    uint32_t m_cibCount = 0;
    uint64_t m_freeCount = 0;
    std::vector<uint8_t*> m_cibs;  // chunk-info blocks
    std::vector<bool> m_cibDirty;
    std::vector<Chunk> m_chunks;
    // The internal pool.
    uint64_t m_poolBase = 0;
    uint64_t m_poolBlocks = 0;
    uint32_t m_poolBitmapBlocks = 0;
    std::vector<uint8_t> m_poolMounted;
    std::vector<uint8_t> m_poolCurrent;
    bool m_poolDirty = false;
    bool m_changed = false;
};

}  // namespace VOZD::apfs
