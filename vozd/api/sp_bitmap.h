// Sparse block bitmap: the bits are cut into blocks and only a block that
// holds both free and used bits owns a buffer; a uniform block is its free
// count alone.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "vozd/api/bitmap.h"

namespace api {

class CSpBitmap : public IBitmap, public CMemBased<CSpBitmap>, public BitmapFuncs {
public:
    // Block operations for ProcessBlock: (block, offset in it, count, out).
    using BlockOp = bool (CSpBitmap::*)(uint64_t, uint32_t, uint32_t, uint64_t*);
    using ConstBlockOp = bool (CSpBitmap::*)(uint64_t, uint32_t, uint32_t, uint64_t*) const;

    CSpBitmap(IMemoryManager* mm, ILog* log);

    int32_t Init(uint64_t bits, uint32_t blockSize, const bitmap_operations* ops,
                 void* context) override;
    void Destroy() override;
    bool IsDirty() const override { return m_dirty; }
    uint64_t GetOnes() const override { return m_nBits - m_freeBits; }
    uint64_t GetZeros() const override { return m_freeBits; }
    uint64_t GetZoneBit() const override { return m_zoneFirst; }
    uint64_t GetZoneLen() const override { return m_zoneEnd - m_zoneFirst; }
    int32_t GetBitmap(void* dst, uint64_t offset, uint64_t count) const override;
    bool IsFree(uint64_t first, uint64_t count) override;
    bool IsUsed(uint64_t first, uint64_t count) override;
    uint64_t GetFirstFree() override;
    using IBitmap::FindFree;
    // The alignment is ignored: runs are answered where they start.
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit,
                      const uint64_t* alignment, uint64_t flags, uint64_t* first) override;
    // Out-of-range parts are no error; kErrNoMemory when a block buffer
    // cannot be had, kErrInvalid for a block in an impossible state.
    int32_t MarkAsFree(uint64_t first, uint64_t count) override;
    int32_t MarkAsUsed(uint64_t first, uint64_t count) override;
    int32_t Write(const bitmap_operations* ops, void* context) override;
    int32_t Resize(uint64_t bits) override;
    void SetZone(uint64_t first, uint64_t length) override;
    int32_t GetBitmapStat(BitmapStat* stat) override;
    int32_t GetNumberOfTailBits(uint64_t first, uint64_t* count) override;

    // Drops the content; the bitmap needs Init before further use.
    void Clear(bool keepTables);
    // Calls op once per block the range touches; a range past the last
    // block is cut there.
    bool ProcessBlock(uint64_t first, uint64_t count, BlockOp op, uint64_t* out);
    bool ProcessBlock(uint64_t first, uint64_t count, ConstBlockOp op, uint64_t* out) const;
    bool IsFree2(uint64_t block, uint32_t offset, uint32_t count, uint64_t* out) const;
    bool IsUsed2(uint64_t block, uint32_t offset, uint32_t count, uint64_t* out) const;
    bool MarkAsFree2(uint64_t block, uint32_t offset, uint32_t count, uint64_t* out);
    bool MarkAsUsed2(uint64_t block, uint32_t offset, uint32_t count, uint64_t* out);
    // Adds the used bits of the piece to *out.
    bool GetNumberOfTailBits2(uint64_t block, uint32_t offset, uint32_t count, uint64_t* out) const;
    // Length of the free (used) run that begins at first, at most count.
    uint64_t GetUsedBit(uint64_t first, uint64_t count) const;
    uint64_t GetFreeBit(uint64_t first, uint64_t count) const;
    // Both need the same number of bits and block size; Swap also the same
    // bit order.
    bool Clone(const CSpBitmap* src);
    void Swap(CSpBitmap* other);
    // Keeps the first loaded blocks that fit in budget bytes (at least one)
    // and makes every further loaded block all used. Answers the first bit
    // of the lowest block so dropped, 0 when none was.
    uint64_t TrimRight(uint64_t budget);

    // Set before Init: padding bits presented as 1, and the bit order.
    void SetTail(bool ones) { m_tail = ones; }
    bool GetTail() const { return m_tail; }
    void SetBigEndian(bool be) { m_bigEndian = be; }
    bool IsBigEndian() const { return m_bigEndian; }
    uint32_t GetBlockBits() const { return m_blockBits; }
    uint64_t GetBlockCount() const { return m_nBlocks; }
    // Blocks that hold a buffer (mixed blocks), counted over the table.
    uint64_t GetBufferCount() const;
    // The same, kept as blocks load and unload, and its highest value since
    // Init.
    uint64_t GetLoadedCount() const { return m_loaded; }
    uint64_t GetPeakLoaded() const { return m_peakLoaded; }

protected:
    ~CSpBitmap();

private:
    static constexpr uint64_t kChanged = 1;

    uint8_t* Buffer(uint64_t b) const {
        return reinterpret_cast<uint8_t*>(m_pBlocks[b] & ~kChanged);
    }
    uint32_t BlockBits(uint64_t b) const { return b + 1 == m_nBlocks ? m_lastBits : m_blockBits; }
    uint32_t BlockBytes() const { return m_blockBits / 8; }
    uint8_t* NewBuffer();
    void FreeBuffer(uint8_t* buf);
    void ReleaseBuffers();
    void ReleaseTables();
    bool AllocTables(uint64_t blocks, uint64_t** entries, uint16_t** counts);
    void SumFree();
    void Loaded() {
        if (++m_loaded > m_peakLoaded)
            m_peakLoaded = m_loaded;
    }
    void Unloaded() { --m_loaded; }
    // Bit range of the last block that the byte size still covers.
    void FixPadding(uint8_t* bytes, uint64_t bitOffset, uint64_t bitCount) const;

    struct Scan;
    friend struct Scan;

    ILog* m_pLog;
    uint64_t* m_pBlocks = nullptr;  // buffer address | kChanged
    uint16_t* m_pFree = nullptr;
    uint32_t m_blockBits = 0;
    uint8_t m_blockShift = 0;
    uint64_t m_freeBits = 0;
    uint32_t m_lastBits = 0;
    uint64_t m_nBlocks = 0;
    bool m_tail = false;
    bool m_bigEndian = false;
    uint64_t m_zoneFirst = 0;
    uint64_t m_zoneEnd = 0;
    bool m_dirty = false;
    uint64_t m_tableBlocks = 0;  // entries both tables have room for
    uint64_t m_loaded = 0;
    uint64_t m_peakLoaded = 0;
    int32_t m_markError = 0;  // why the last block operation refused
};

// In-memory relative: the same block scheme without storage, change
// tracking, free total or zone; little-endian order.
class CSpBitmapMem {
public:
    explicit CSpBitmapMem(IBaseMemoryManager* mm) : m_pMemMgr(mm) {}
    ~CSpBitmapMem() { Dtor(); }
    CSpBitmapMem(const CSpBitmapMem&) = delete;
    CSpBitmapMem& operator=(const CSpBitmapMem&) = delete;

    // ops and context are accepted and not used.
    int32_t Init(uint64_t bits, uint32_t blockSize, const bitmap_operations* ops, void* context);
    void Dtor();
    // Bits beyond the end count as used.
    bool IsFree(uint64_t first, uint64_t count) const;
    bool IsUsed(uint64_t first, uint64_t count) const;
    // kErrInvalid for a first bit at or past the end or a block in an
    // impossible state, kErrNoMemory when a block buffer cannot be had.
    int32_t MarkAsFree(uint64_t first, uint64_t count);
    int32_t MarkAsUsed(uint64_t first, uint64_t count);
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, uint64_t flags,
                      uint64_t* first);
    // The alignment is ignored, as in CSpBitmap.
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit,
                      const uint64_t* alignment, uint64_t flags, uint64_t* first) {
        (void)alignment;
        return FindFree(wanted, hint, limit, flags, first);
    }
    int32_t Resize(uint64_t bits);

    uint64_t GetBits() const { return m_nBits; }
    // Free bits, summed over the blocks.
    uint64_t CountFree() const;

private:
    uint8_t* Buffer(uint64_t b) const { return m_pBlocks[b]; }
    uint32_t BlockBits(uint64_t b) const { return b + 1 == m_nBlocks ? m_lastBits : m_blockBits; }
    int32_t Mark(uint64_t first, uint64_t count, bool used);
    int32_t MarkBlock(uint64_t b, uint32_t offset, uint32_t count, bool used);

    struct Scan;
    friend struct Scan;

    IBaseMemoryManager* m_pMemMgr;
    uint8_t** m_pBlocks = nullptr;
    uint16_t* m_pFree = nullptr;
    uint64_t m_nBits = 0;
    uint64_t m_nBlocks = 0;
    uint16_t m_blockBits = 0;
    uint16_t m_lastBits = 0;
    uint8_t m_blockShift = 0;
};

}  // namespace api
