// The ext driver's two allocation-bitmap engines. Both cut the bits into
// frames of one block group (so a frame need not be a power of two) and keep
// a free count per frame: an all-used or all-free frame is known from its
// count alone and costs neither memory nor I/O.
//
// - CExtSpBitmap keeps every mixed frame in memory and writes the changed
//   ones on Write (the block view of a volume being grown).
// - CExtWndBitmap keeps one frame (the window) in memory and moves frames
//   through the caller's callbacks on demand (the mounted volume's block and
//   inode bitmaps).
//
// Bits past the end of the bitmap count as used: IsFree answers false for
// them and no search answers them.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "vozd/src/containers.h"
#include "vozd/src/fs_object.h"

namespace VOZD::ExtFS2 {

// FindFree flag: no wrap-around to the bitmap's start (windowed engine).
inline constexpr uint64_t kFindNoWrap = 4;

// What both engines share: geometry, counts, zone, bit order and the
// searches that walk frames.
class CExtBitmapBase : public IBitmap {
public:
    bool IsDirty() const override { return m_dirty; }
    uint64_t GetOnes() const override { return m_nBits - m_freeBits; }
    uint64_t GetZeros() const override { return m_freeBits; }
    uint64_t GetZoneBit() const override { return m_zoneFirst; }
    uint64_t GetZoneLen() const override { return m_zoneEnd - m_zoneFirst; }
    void SetZone(uint64_t first, uint64_t length) override;
    bool IsFree(uint64_t first, uint64_t count) override;
    bool IsUsed(uint64_t first, uint64_t count) override;
    uint64_t GetFirstFree() override;
    using IBitmap::FindFree;
    // The alignment is ignored.
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit,
                      const uint64_t* alignment, uint64_t flags, uint64_t* first) override;
    int32_t GetBitmapStat(BitmapStat* stat) override;
    int32_t GetNumberOfTailBits(uint64_t first, uint64_t* count) override;

    // Set before Init: padding bits of the last frame stored as 1, and the
    // bit order.
    void SetTail(bool ones) { m_tail = ones; }
    bool GetTail() const { return m_tail; }
    void SetBigEndian(bool be) { m_bigEndian = be; }
    bool IsBigEndian() const { return m_bigEndian; }
    void SetLog(api::IBaseLog* log) { m_pLog = log; }

    uint32_t GetFrameBits() const { return m_frameBits; }
    uint32_t GetLastFrameBits() const { return m_lastBits; }
    uint64_t GetFrameCount() const { return m_nFrames; }
    // Used bits of [first, first + count) inside the bitmap; kNoBit when a
    // frame cannot be read.
    uint64_t CountUsed(uint64_t first, uint64_t count);
    uint32_t GetFrameFree(uint64_t frame) const { return frame < m_nFrames ? m_pFree[frame] : 0; }

protected:
    CExtBitmapBase(api::IBaseMemoryManager* mm, api::IBaseLog* log) : m_pMm(mm), m_pLog(log) {}
    ~CExtBitmapBase() = default;

    // The bytes of a mixed frame (loading it if need be); null when they
    // cannot be had.
    virtual const uint8_t* FrameData(uint64_t frame) = 0;

    uint32_t FrameBits(uint64_t f) const { return f + 1 == m_nFrames ? m_lastBits : m_frameBits; }
    uint32_t FrameBytes() const { return m_frameBits / 8; }
    uint64_t FrameStart(uint64_t f) const { return f * m_frameBits; }
    bool AllFree(uint64_t f) const { return m_pFree[f] == FrameBits(f); }
    bool AllUsed(uint64_t f) const { return m_pFree[f] == 0; }
    // Geometry for bits in frames of bytesPerFrame; false when unusable.
    bool SetGeometry(uint64_t bits, uint32_t bytesPerFrame);
    // Padding bits of the last frame set or cleared up to storedBits.
    void FixPadding(uint8_t* bytes, uint32_t storedBits) const;
    int32_t LogError(int32_t code, int line) const;
    // Frees and reallocates the count array for frames frames, keeping the
    // first min(old, new) counts; false when memory runs out.
    bool ResizeCounts(uint64_t frames);
    void FreeCounts();
    // Free run length at first (in a mixed frame's bytes or a uniform one),
    // at most max.
    uint64_t FreeRunIn(uint64_t f, const uint8_t* data, uint32_t at, uint32_t max) const;
    uint64_t UsedRunIn(uint64_t f, const uint8_t* data, uint32_t at, uint32_t max) const;

    api::IBaseMemoryManager* m_pMm;
    api::IBaseLog* m_pLog;
    BitmapFuncs m_f{};
    uint32_t m_frameBits = 0;
    uint32_t m_lastBits = 0;
    uint64_t m_nFrames = 0;
    uint64_t m_countFrames = 0;  // entries the count array holds
    uint32_t* m_pFree = nullptr;
    uint64_t m_freeBits = 0;
    uint64_t m_zoneFirst = 0;
    uint64_t m_zoneEnd = 0;
    bool m_dirty = false;
    bool m_tail = false;
    bool m_bigEndian = false;
    bool m_windowed = false;
};

class CExtSpBitmap final : public CExtBitmapBase, public UMemBased {
public:
    CExtSpBitmap(api::IBaseMemoryManager* mm, api::IBaseLog* log);

    // With ops every frame is read now; without, all bits are free.
    int32_t Init(uint64_t bits, uint32_t bytesPerFrame, const bitmap_operations* ops,
                 void* context) override;
    void Destroy() override;
    int32_t GetBitmap(void* dst, uint64_t offset, uint64_t count) const override;
    int32_t MarkAsFree(uint64_t first, uint64_t count) override;
    int32_t MarkAsUsed(uint64_t first, uint64_t count) override;
    // Writes the frames changed since the last Write.
    int32_t Write(const bitmap_operations* ops, void* context) override;
    int32_t Resize(uint64_t bits) override;

    // Gives back every frame buffer; without keepTables the tables too (the
    // bitmap then needs Init).
    void Clear(bool keepTables);
    // Length of the free (used) run that starts at first, at most count.
    uint64_t GetUsedBit(uint64_t first, uint64_t count);
    uint64_t GetFreeBit(uint64_t first, uint64_t count);
    uint64_t GetBufferCount() const { return m_buffers; }
    uint64_t GetPeakBuffers() const { return m_peakBuffers; }
    bool IsFrameChanged(uint64_t f) const { return f < m_nFrames && (m_pTable[f] & kChanged) != 0; }
    bool HasBuffer(uint64_t f) const { return f < m_nFrames && Buffer(f) != nullptr; }

protected:
    ~CExtSpBitmap();
    const uint8_t* FrameData(uint64_t frame) override { return Buffer(frame); }

private:
    static constexpr uint64_t kChanged = 1;

    uint8_t* Buffer(uint64_t f) const {
        return reinterpret_cast<uint8_t*>(m_pTable[f] & ~kChanged);
    }
    void SetBuffer(uint64_t f, uint8_t* buf) {
        m_pTable[f] = reinterpret_cast<uint64_t>(buf) | (m_pTable[f] & kChanged);
    }
    uint8_t* NewBuffer(bool ones);
    void DropBuffer(uint64_t f);
    bool ResizeTable(uint64_t frames);
    int32_t Mark(uint64_t first, uint64_t count, bool used);
    int32_t MarkFrame(uint64_t f, uint32_t at, uint32_t n, bool used);
    void SumFree();

    uint64_t* m_pTable = nullptr;  // buffer address | kChanged
    uint64_t m_tableFrames = 0;
    uint64_t m_buffers = 0;
    uint64_t m_peakBuffers = 0;
    uint8_t* m_pScratch = nullptr;  // uniform frames on Write
};

class CExtWndBitmap final : public CExtBitmapBase, public UMemBased {
public:
    static constexpr uint64_t kNoWindow = ~uint64_t{0};

    CExtWndBitmap(api::IBaseMemoryManager* mm, api::IBaseLog* log);

    // With ops the free counts and the free total start at 0: the owner
    // fills them (SetFrameFree, SetFreeTotal). Without, all bits are free.
    int32_t Init(uint64_t bits, uint32_t bytesPerFrame, const bitmap_operations* ops,
                 void* context) override;
    void Destroy() override;
    bool IsDirty() const override { return m_windowChanged; }
    // Stored bytes with the window's unwritten changes over them.
    int32_t GetBitmap(void* dst, uint64_t offset, uint64_t count) const override;
    int32_t MarkAsFree(uint64_t first, uint64_t count) override;
    int32_t MarkAsUsed(uint64_t first, uint64_t count) override;
    // Replaces the callbacks and writes the window when it holds changes.
    int32_t Write(const bitmap_operations* ops, void* context) override;
    int32_t Resize(uint64_t bits) override;

    int32_t ReadWindow(uint64_t frame);
    int32_t SyncWindow();
    void Dtor();

    void SetFrameFree(uint64_t frame, uint32_t count) {
        if (frame < m_nFrames)
            m_pFree[frame] = count <= FrameBits(frame) ? count : FrameBits(frame);
    }
    void SetFreeTotal(uint64_t count) { m_freeBits = count <= m_nBits ? count : m_nBits; }
    uint64_t GetWindowFrame() const { return m_window; }
    void SetLocked(bool locked) { m_locked = locked; }

protected:
    ~CExtWndBitmap();
    const uint8_t* FrameData(uint64_t frame) override;

private:
    int32_t Mark(uint64_t first, uint64_t count, bool used);
    // Takes frame f into the window as all ones or all zeros, unread.
    int32_t TakeUniform(uint64_t f, bool ones);
    int32_t ReadFrame(uint64_t f, uint8_t* dst) const;
    int32_t WriteFrame(uint64_t f, const uint8_t* src);

    uint8_t* m_pWindow = nullptr;
    uint32_t m_windowBytes = 0;
    uint64_t m_window = kNoWindow;
    bool m_windowChanged = false;
    const bitmap_operations* m_pOps = nullptr;
    void* m_pCtx = nullptr;
    bool m_initialised = false;
    bool m_locked = false;
};

}  // namespace VOZD::ExtFS2
