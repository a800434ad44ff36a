// Windowed bitmap: the bits stay where the caller stores them. Only a free
// count per frame is kept, plus one frame's bytes in a window; uniform
// frames are never read, their bytes follow from the count.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "vozd/api/bitmap.h"

namespace api {

class CWndBitmap : public IBitmap, public CMemBased<CWndBitmap>, public BitmapFuncs {
public:
    CWndBitmap(IMemoryManager* mm, ILog* log);

    // The callbacks must stay valid while the bitmap lives. Without them
    // every frame counts as used.
    int32_t Init(uint64_t bits, uint32_t frameSize, const bitmap_operations* ops,
                 void* context) override;
    void Destroy() override;
    bool IsDirty() const override { return m_windowDirty; }
    uint64_t GetOnes() const override { return m_nBits - m_freeBits; }
    uint64_t GetZeros() const override { return m_freeBits; }
    uint64_t GetZoneBit() const override { return m_zoneFirst; }
    uint64_t GetZoneLen() const override { return m_zoneEnd - m_zoneFirst; }
    int32_t GetBitmap(void* dst, uint64_t offset, uint64_t count) const override;
    bool IsFree(uint64_t first, uint64_t count) override;
    bool IsUsed(uint64_t first, uint64_t count) override;
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, uint64_t flags,
                      uint64_t* first) override;
    void MarkAsFree(uint64_t first, uint64_t count) override;
    void MarkAsUsed(uint64_t first, uint64_t count) override;
    int32_t Write(const bitmap_operations* ops, void* context) override;
    int32_t Resize(uint64_t bits) override;
    void SetZone(uint64_t first, uint64_t length) override;

    // Recounts every frame from the storage.
    int32_t ReScan();
    // Writes the window when it holds changes.
    int32_t SyncWindow();
    // Brings a frame into the window.
    int32_t ReadWindow(uint64_t frame);
    void Dtor();

    void SetTail(bool ones) { m_tail = ones; }
    bool GetTail() const { return m_tail; }
    void SetBigEndian(bool be) { m_bigEndian = be; }
    bool IsBigEndian() const { return m_bigEndian; }
    uint64_t GetFrameCount() const { return m_nFrames; }
    uint32_t GetFrameBits() const { return m_frameBits; }
    // No free run longer than this exists; kNoBit when not known.
    uint64_t GetRunBound() const { return m_runBound; }
    uint64_t GetWindowFrame() const { return m_windowFrame; }

protected:
    ~CWndBitmap();

private:
    static constexpr uint32_t kLargeReadFrames = 128;

    uint32_t FrameBits(uint64_t f) const { return f + 1 == m_nFrames ? m_lastBits : m_frameBits; }
    uint32_t FrameBytes() const { return m_frameBits / 8; }
    // Bytes of frame f as stored: whole 64-bit words for the last frame.
    uint32_t StoredBytes(uint64_t f) const {
        const uint32_t own = (FrameBits(f) + 7) / 8;
        return f + 1 == m_nFrames ? (own + 7) / 8 * 8 : own;
    }
    void FixPadding(uint8_t* frameBytes, uint32_t frameBits, uint32_t storedBytes) const;
    bool Mark(uint64_t first, uint64_t count, bool used);
    void Error(int32_t code, int line) const;

    struct Scan;
    friend struct Scan;

    ILog* m_pLog;
    uint32_t m_frameBits = 0;
    uint8_t m_frameShift = 0;
    uint8_t* m_pWindow = nullptr;
    uint32_t m_windowBytes = 0;
    const bitmap_operations* m_pOps = nullptr;
    void* m_pOpsCtx = nullptr;
    uint64_t m_freeBits = 0;
    uint16_t* m_pFree = nullptr;
    uint64_t m_nFrames = 0;
    uint32_t m_lastBits = 0;
    uint64_t m_runBound = kNoBit;
    uint64_t m_windowFrame = kNoBit;
    bool m_windowDirty = false;
    bool m_tail = false;
    bool m_initialised = false;
    bool m_bigEndian = false;
    uint64_t m_zoneFirst = 0;
    uint64_t m_zoneEnd = 0;
};

}  // namespace api
