// Windowed bitmap: the bits stay where the caller stores them. Only a free
// count per window is kept, plus one window's bytes in memory; uniform
// windows are never read, their bytes follow from the count.
//
// Three modes, chosen before Init:
// - extent tree (the default): Init scans the storage into the counts and a
//   tree of free extents that answers most searches without reading;
// - counts only (SetExtentTree(false)): the same scan, searches walk the
//   windows;
// - lazy (SetLazy(true)): no tree, and a window's count is established the
//   first time the window is needed.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "vozd/api/bitmap.h"
#include "vozd/api/rb_tree.h"

namespace api {

class CWndBitmap : public IBitmap, public CMemBased<CWndBitmap>, public BitmapFuncs {
public:
    // Tree status.
    static constexpr int32_t kTreeBuilding = 0;
    static constexpr int32_t kTreeComplete = 1;  // every free run outside the zone is in it
    static constexpr int32_t kTreeIncomplete = -1;
    static constexpr uint64_t kMaxExtents = 0x8000;

    CWndBitmap(IMemoryManager* mm, ILog* log);

    // The callbacks must stay valid while the bitmap lives. Without them
    // every window counts as used.
    int32_t Init(uint64_t bits, uint32_t windowSize, const bitmap_operations* ops,
                 void* context) override;
    void Destroy() override;
    bool IsDirty() const override { return m_windowDirty; }
    uint64_t GetOnes() const override { return m_nBits - GetZeros(); }
    // In lazy mode every window not yet counted is read first.
    uint64_t GetZeros() const override;
    int32_t GetBitmap(void* dst, uint64_t offset, uint64_t count) const override;
    bool IsFree(uint64_t first, uint64_t count) override;
    bool IsUsed(uint64_t first, uint64_t count) override;
    uint64_t GetFirstFree() override;
    using IBitmap::FindFree;
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit,
                      const uint64_t* alignment, uint64_t flags, uint64_t* first) override;
    // 0, or the failing read or write (the part before stays marked).
    int32_t MarkAsFree(uint64_t first, uint64_t count) override;
    int32_t MarkAsUsed(uint64_t first, uint64_t count) override;
    int32_t Write(const bitmap_operations* ops, void* context) override;
    int32_t Resize(uint64_t bits) override;
    uint64_t GetZoneBit() const override { return m_zoneFirst; }
    uint64_t GetZoneLen() const override { return m_zoneEnd - m_zoneFirst; }
    void SetZone(uint64_t first, uint64_t length) override;
    int32_t GetBitmapStat(BitmapStat* stat) override;
    int32_t GetNumberOfTailBits(uint64_t first, uint64_t* count) override;

    // Recounts every window from the storage (and rebuilds the tree); 0 or
    // the failing read, after which the windows not read count as used.
    int32_t ReScan();
    // Writes the window when it holds changes.
    int32_t SyncWindow();
    // Brings a window into memory.
    int32_t ReadWindow(uint64_t window);
    // Free extents of the tree. Adding merges with the neighbours; removing
    // cuts whatever the range overlaps.
    void AddFreeExtent(uint64_t first, uint64_t length, bool fromScan);
    void RemoveFreeExtent(uint64_t first, uint64_t length);
    void DestroyTree();
    void Dtor();

    void SetTail(bool ones) { m_tail = ones; }
    bool GetTail() const { return m_tail; }
    void SetBigEndian(bool be) { m_bigEndian = be; }
    bool IsBigEndian() const { return m_bigEndian; }
    void SetLazy(bool lazy) { m_lazy = lazy; }
    bool IsLazy() const { return m_lazy; }
    void SetExtentTree(bool on) { m_useTree = on; }
    bool HasExtentTree() const { return m_useTree && !m_lazy; }
    uint64_t GetFrameCount() const { return m_nFrames; }
    uint32_t GetFrameBits() const { return m_frameBits; }
    // No free run outside the zone is longer than this; kNoBit when not
    // known.
    uint64_t GetRunBound() const { return m_runBound; }
    uint64_t GetWindowFrame() const { return m_windowFrame; }
    // Windows whose count is established (all of them outside lazy mode).
    uint64_t GetCountedWindows() const;

    int32_t GetTreeStatus() const { return m_treeStatus; }
    uint64_t GetExtentCount() const { return m_nExtents; }
    // Longest length of an extent left out of the tree; 0 when none was.
    uint64_t GetDroppedLength() const { return m_droppedMax; }
    // The extents in start order: f(first, length).
    template <class F>
    void ForEachExtent(F f) const {
        for (const rb_node* n = rb_node::first(m_startRoot); n != nullptr; n = n->next()) {
            const Extent* e = FromStart(n);
            f(e->start, e->length);
        }
    }
    // The longest extent (the lowest of equally long ones); 0 when none.
    uint64_t GetLongestExtent(uint64_t* first) const;

protected:
    ~CWndBitmap();

private:
    static constexpr uint32_t kLargeReadFrames = 128;
    static constexpr uint32_t kInlineCounts = 6;

    struct Extent {
        rb_node byStart;
        uint64_t start;
        rb_node byLength;
        uint64_t length;
    };
    static Extent* FromStart(rb_node* n);
    static const Extent* FromStart(const rb_node* n);
    static Extent* FromLength(rb_node* n);
    void LinkStart(Extent* e);
    void LinkLength(Extent* e);
    void SetExtent(Extent* e, uint64_t start, uint64_t length);
    void DropExtent(Extent* e);
    bool InsertExtent(uint64_t start, uint64_t length);
    Extent* Floor(uint64_t bit) const;
    Extent* Ceil(uint64_t bit) const;
    void NoteDropped(uint64_t length);
    // Adds the part of a newly free range that lies outside the zone.
    void AddFreeOutsideZone(uint64_t first, uint64_t length);
    void CutTree(uint64_t first, uint64_t length);
    // Rebuilds the tree from the counts and the windows.
    void RebuildTree();
    // Adds every free run of [a, e) to the tree; false when a window could
    // not be read.
    bool AddFreeRuns(uint64_t a, uint64_t e);

    uint32_t FrameBits(uint64_t f) const { return f + 1 == m_nFrames ? m_lastBits : m_frameBits; }
    uint32_t FrameBytes() const { return m_frameBits / 8; }
    // Bytes of window f as stored: whole 64-bit words for the last one.
    uint32_t StoredBytes(uint64_t f) const {
        const uint32_t own = (FrameBits(f) + 7) / 8;
        return f + 1 == m_nFrames ? (own + 7) / 8 * 8 : own;
    }
    bool IsCounted(uint64_t f) const {
        return m_pCounted == nullptr || ((m_pCounted[f / 8] >> (f % 8)) & 1) != 0;
    }
    void SetCounted(uint64_t f);
    void ReleaseCounted();
    // Establishes the count of window f in lazy mode; 0 or the failing read.
    int32_t Count(uint64_t f);
    int32_t CountAll();
    bool TreeUsable() const;
    bool TreeFind(uint64_t want, uint64_t least, uint64_t hint, bool exact, uint64_t* start,
                  uint64_t* freeLen);
    uint16_t* AllocCounts(uint64_t frames);
    void FreeCounts(uint16_t* counts);
    void FixPadding(uint8_t* frameBytes, uint32_t frameBits, uint32_t storedBytes) const;
    int32_t Mark(uint64_t first, uint64_t count, bool used);
    // Free bits from first on, at most max, read from the windows.
    uint64_t FreeRunAt(uint64_t first, uint64_t max);
    bool WindowsFree(uint64_t first, uint64_t count);
    bool WindowsUsed(uint64_t first, uint64_t count);
    void Error(int32_t code, int line) const;

    struct Scan;
    friend struct Scan;

    ILog* m_pLog;
    uint32_t m_frameBits = 0;
    uint16_t m_inlineCounts[kInlineCounts] = {};
    uint8_t m_frameShift = 0;
    uint8_t* m_pWindow = nullptr;
    uint32_t m_windowBytes = 0;
    const bitmap_operations* m_pOps = nullptr;
    void* m_pOpsCtx = nullptr;
    uint64_t m_freeBits = 0;
    uint16_t* m_pFree = nullptr;
    uint64_t m_nFrames = 0;
    uint32_t m_lastBits = 0;
    uint8_t* m_pCounted = nullptr;  // lazy mode: one bit per counted window
    uint64_t m_counted = 0;
    rb_node* m_startRoot = nullptr;
    rb_node* m_lengthRoot = nullptr;
    uint64_t m_nExtents = 0;
    int32_t m_treeStatus = kTreeBuilding;
    uint64_t m_droppedMax = 0;
    uint64_t m_runBound = kNoBit;
    uint64_t m_windowFrame = kNoBit;
    bool m_windowDirty = false;
    bool m_tail = false;
    bool m_initialised = false;  // counts describe the storage
    bool m_bigEndian = false;
    bool m_lazy = false;
    bool m_useTree = true;
    bool m_rebuilding = false;
    uint64_t m_zoneFirst = 0;
    uint64_t m_zoneEnd = 0;
};

// The read-only view of an XFS volume's free space: marking is refused.
class CXfsBitmap : public CWndBitmap {
public:
    using CWndBitmap::CWndBitmap;
    void Destroy() override;
    int32_t MarkAsFree(uint64_t first, uint64_t count) override;
    int32_t MarkAsUsed(uint64_t first, uint64_t count) override;

protected:
    ~CXfsBitmap() = default;
};

}  // namespace api
