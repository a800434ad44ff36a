// The block and inode allocation bitmaps of a mounted ext volume. The bits
// live in a windowed bitmap whose window is one group's bitmap block; every
// allocation and release is kept in step with the group descriptor and
// superblock counters, the uninitialised-group flags and the bitmap
// checksums. Releases wait in one pending range so that a run of frees
// costs one bitmap update.
//
// Block bitmap: callers pass block numbers (index 0 is s_first_data_block).
// Inode bitmap: MarkAsUsed and MarkAsFree take inode numbers (1-based);
// IsFree, IsUsed, FindFree and GetFirstFree work on indices (number - 1).
#pragma once

#include <cstdint>

#include "vozd/src/extfs2/wndbitmap.h"
#include "vozd/src/unixfs/unix_bitmap.h"

namespace VOZD::ExtFS2 {

class CExtSuperBlock;

class CExt2Bitmap : public CUnixBitmap {
public:
    explicit CExt2Bitmap(api::IBaseMemoryManager* mm);
    ~CExt2Bitmap() override;

    // totalBits: the block count (s_first_data_block is taken off here) or
    // the inode count; bitsPerGroup must be a multiple of 8. Counts come
    // from the descriptors and the superblock.
    Result Init(CExtSuperBlock* super, uint64_t totalBits, uint32_t bitsPerGroup, bool inodes);

    Result Flush() override;
    // kOk with *result the first unit of a run (of count units with
    // kFindExact, else the longest found); kErrFormatLimit when none.
    Result FindFree(uint64_t count, uint64_t goal, const uint64_t* bound, uint64_t flags,
                    uint64_t* result) override;
    // The same, answering the length found (0 when none).
    uint64_t FindFreeRun(uint64_t count, uint64_t goal, const uint64_t* bound, uint64_t flags,
                         uint64_t* result);
    uint64_t GetFirstFree() const override;
    uint64_t GetZeros() const override;
    uint64_t GetOnes() const override;
    Result GetBitmap(void* buffer, uint64_t offset, uint64_t count) const override;
    CUnixSuperBlock* GetSuper() override;
    const CUnixSuperBlock* GetSuper() const override;
    uint32_t GetBitsPerWnd() const override { return m_bitsPerGroup; }
    Result ReadBlockInternal(void* buffer, uint32_t offset, uint32_t count,
                             uint64_t window) override;
    Result WriteBlockInternal(const void* buffer, uint32_t offset, uint32_t count,
                              uint64_t window) override;
    Result MarkAsFreeInternal(uint64_t first, uint64_t count) override;
    Result MarkAsUsedInternal(uint64_t first, uint64_t count) override;
    bool IsUsedInternal(uint64_t first, uint64_t count) const override;
    bool IsFreeInternal(uint64_t first, uint64_t count) const override;

    // Folds the pending released range into the bits.
    Result FlushFreeCacheToBitmap();
    // New total (block count or inode count); counts reset from the
    // superblock.
    Result Resize(uint64_t totalBits);
    // Bitmap checksums (metadata_csum): one group, the groups a bit range
    // touches (with their descriptor checksums), every group.
    Result SetChecksum(uint64_t group);
    Result SetChecksumRange(uint64_t first, uint64_t count);
    Result UpdateChecksum();

    CExtSuperBlock* GetExtSuper() const { return m_pSuper; }
    bool IsInodeBitmap() const { return m_inodes; }
    CExtWndBitmap* GetWndBitmap() const { return m_pBits; }
    uint64_t GetPendingFirst() const { return m_pendingFirst; }
    uint64_t GetPendingCount() const { return m_pendingCount; }

private:
    // Index of a caller's unit (block number or inode number / index).
    uint64_t BlockToIndex(uint64_t block) const;
    uint64_t IndexToBlock(uint64_t index) const;
    uint64_t GroupOf(uint64_t index) const { return index / m_bitsPerGroup; }
    uint16_t UninitFlag() const;
    Result Allocate(uint64_t index, uint64_t count);
    Result Release(uint64_t index, uint64_t count);
    // Makes the BLOCK_UNINIT block bitmap of a group a real one.
    Result InitGroupBlockBitmap(uint64_t group);
    bool OverlapsPending(uint64_t first, uint64_t count) const;
    Result LogError(Result code, int line) const;

    CExtSuperBlock* m_pSuper = nullptr;
    CExtWndBitmap* m_pBits = nullptr;
    bool m_inodes = false;
    uint32_t m_blockSize = 0;
    uint32_t m_bitsPerGroup = 0;
    uint32_t m_firstData = 0;  // block bitmap: s_first_data_block
    uint64_t m_pendingFirst = 0;
    uint64_t m_pendingCount = 0;
    bool m_pending = false;
};

}  // namespace VOZD::ExtFS2
