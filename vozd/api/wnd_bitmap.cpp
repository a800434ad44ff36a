/*
 * Manages a bitmap in storage, where a set bit means used, through read and write callbacks,
 * keeping in memory a free count per window and the bytes of one window. Init or ReScan fills the
 * counts, or in lazy mode leaves that to the first access. Wholly free or wholly used windows are
 * then answered from their count, while mixed ones go through ReadWindow, which first writes out a
 * changed window. Mark updates window, counts and the optional tree of free runs together; the
 * storage sees the change at the next SyncWindow. Searches ask the tree first and fall back to the
 * windows.
 */
#include "vozd/api/wnd_bitmap.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "vozd/api/block_search.h"

namespace api {

using detail::Code;

// Adapter through which detail::FindFreeRun walks the windows. A failed count is remembered in
// failed, because FindFree must not derive a run bound from a search that skipped a window.
struct CWndBitmap::Scan {
    static constexpr bool kZoneFromEntry = true;
    CWndBitmap& bm;
    bool failed = false;
    uint8_t Shift() const { return bm.m_frameShift; }
    uint32_t BlockBits(uint64_t f) const { return bm.FrameBits(f); }
    uint32_t FreeCount(uint64_t f) {
        if (bm.Count(f) != 0) {
            failed = true;  // a window that cannot be counted is taken as used
            return 0;
        }
        return bm.m_pFree[f];
    }
    // The pointer returned is the single shared window buffer, so it holds these bits until the
    // next ReadWindow, which may be triggered by a mere FreeCount in lazy mode.
    const uint8_t* Bits(uint64_t f, bool* ok) {
        *ok = bm.ReadWindow(f) == 0;
        return bm.m_pWindow;
    }
    bool ScanRuns(const uint8_t* p, uint32_t a, uint32_t e, uint64_t base,
                  detail::RunSearch& s) const {
        return bm.m_bigEndian ? detail::ScanFreeRunsBe(p, a, e, base, s)
                              : detail::ScanFreeRuns(p, a, e, base, s);
    }
};

CWndBitmap::CWndBitmap(IMemoryManager* mm, ILog* log) : CMemBased<CWndBitmap>(mm), m_pLog(log) {
    InitFuncs(false);
}

CWndBitmap::~CWndBitmap() {
    Dtor();
}

// Destroy stands in for a virtual destructor: this class's own destructor,
// then the block goes back to the manager it came from.
void CWndBitmap::Destroy() {
    this->~CWndBitmap();
    operator delete(this);
}

// Frees the window without writing it, so a pending change is lost unless SyncWindow or Write ran
// before. FreeCounts has to see m_pFree before it is cleared, since it compares the pointer with
// the inline array.
void CWndBitmap::Dtor() {
    if (m_pWindow != nullptr)
        m_pMemMgr->Free(m_pWindow);
    FreeCounts(m_pFree);
    ReleaseCounted();
    DestroyTree();
    m_pWindow = nullptr;
    m_windowBytes = 0;
    m_pFree = nullptr;
    m_nFrames = 0;
    m_nBits = 0;
    m_freeBits = 0;
    m_windowFrame = kNoBit;
    m_windowDirty = false;
}

void CWndBitmap::Error(int32_t code, int line) const {
    if (m_pLog != nullptr)
        m_pLog->Error(code, __FILE__, static_cast<uint64_t>(line));
}

// Small bitmaps use the array inside the object and need no allocation. That array is not cleared
// here, unlike the allocated one, so callers zero the entries they take over.
uint16_t* CWndBitmap::AllocCounts(uint64_t frames) {
    if (frames <= kInlineCounts)
        return m_inlineCounts;
    return static_cast<uint16_t*>(m_pMemMgr->Malloc(frames * 2, kMallocZero));
}

void CWndBitmap::FreeCounts(uint16_t* counts) {
    if (counts != nullptr && counts != m_inlineCounts)
        m_pMemMgr->Free(counts);
}

// ---- lazy counting ----

void CWndBitmap::SetCounted(uint64_t f) {
    // A null m_pCounted means that every window is counted. The IsCounted check lets a window be
    // marked once at most, which keeps m_counted equal to the number of marks; window 10, for
    // example, is bit 2 of byte 1.
    if (m_pCounted == nullptr || IsCounted(f))
        return;
    m_pCounted[f / 8] = static_cast<uint8_t>(m_pCounted[f / 8] | (1u << (f % 8)));
    if (++m_counted == m_nFrames)
        ReleaseCounted();  // every window is counted now
}

void CWndBitmap::ReleaseCounted() {
    if (m_pCounted != nullptr)
        m_pMemMgr->Free(m_pCounted);
    m_pCounted = nullptr;
    m_counted = 0;
}

uint64_t CWndBitmap::GetCountedWindows() const {
    return m_pCounted == nullptr ? m_nFrames : m_counted;
}

// Makes m_pFree[f] valid. In lazy mode this can load window f, which replaces the buffer contents
// and may write out another window, so a caller must not rely on m_pWindow across this call.
int32_t CWndBitmap::Count(uint64_t f) {
    return IsCounted(f) ? 0 : ReadWindow(f);
}

// The loop tests m_pCounted on each pass because counting the last open window releases the map,
// and from then on there is nothing left to count.
int32_t CWndBitmap::CountAll() {
    for (uint64_t f = 0; m_pCounted != nullptr && f < m_nFrames; ++f) {
        if (const int32_t rc = Count(f); rc != 0)
            return rc;
    }
    return 0;
}

// In lazy mode this reads the windows not counted yet, despite being const. If one of them cannot
// be read the result is 0, not a partial total.
uint64_t CWndBitmap::GetZeros() const {
    if (m_pCounted != nullptr && const_cast<CWndBitmap*>(this)->CountAll() != 0)
        return 0;
    return m_freeBits;
}

// ---- the extent tree ----

CWndBitmap::Extent* CWndBitmap::FromStart(rb_node* n) {
    // An extent carries two tree nodes, one per tree. Going from a node back to its extent means
    // subtracting the offset of that very node, so a start node must go to FromStart and a length
    // node to FromLength.
    return reinterpret_cast<Extent*>(reinterpret_cast<char*>(n) - offsetof(Extent, byStart));
}
const CWndBitmap::Extent* CWndBitmap::FromStart(const rb_node* n) {
    return reinterpret_cast<const Extent*>(reinterpret_cast<const char*>(n) -
                                           offsetof(Extent, byStart));
}
CWndBitmap::Extent* CWndBitmap::FromLength(rb_node* n) {
    return reinterpret_cast<Extent*>(reinterpret_cast<char*>(n) - offsetof(Extent, byLength));
}

void CWndBitmap::LinkStart(Extent* e) {
    rb_node** slot = &m_startRoot;
    rb_node* parent = nullptr;
    while (*slot != nullptr) {
        parent = *slot;
        slot = e->start < FromStart(parent)->start ? &parent->rb_left : &parent->rb_right;
    }
    e->byStart.link(parent, slot);
    e->byStart.insert_color(&m_startRoot);
}

// Longest first; equally long extents by first bit.
void CWndBitmap::LinkLength(Extent* e) {
    rb_node** slot = &m_lengthRoot;
    rb_node* parent = nullptr;
    while (*slot != nullptr) {
        parent = *slot;
        const Extent* p = FromLength(parent);
        // Puts the longest extent leftmost and the shortest last, which GetLongestExtent, TreeFind
        // and InsertExtent rely on. Runs of 8 at 80, 8 at 160 and 12 at 20 are ordered 12 at 20, 8
        // at 80, 8 at 160.
        const bool before =
            e->length > p->length || (e->length == p->length && e->start < p->start);
        slot = before ? &parent->rb_left : &parent->rb_right;
    }
    e->byLength.link(parent, slot);
    e->byLength.insert_color(&m_lengthRoot);
}

// The new start never passes a neighbour, so the start tree keeps its order.
void CWndBitmap::SetExtent(Extent* e, uint64_t start, uint64_t length) {
    // The node leaves the length tree while its old key is still in place and is linked again
    // under the new one. Changing the length in place would break the order of that tree.
    e->byLength.remove(&m_lengthRoot);
    e->start = start;
    e->length = length;
    LinkLength(e);
}

// Unlinks the extent from both trees before freeing it. The pointer is dead afterwards, so loops
// that drop extents fetch the next node first.
void CWndBitmap::DropExtent(Extent* e) {
    e->byStart.remove(&m_startRoot);
    e->byLength.remove(&m_lengthRoot);
    m_pMemMgr->Free(e);
    --m_nExtents;
}

// Once a run is left out, a miss in the tree no longer proves that bits are used. The incomplete
// status sends such questions to the windows.
void CWndBitmap::NoteDropped(uint64_t length) {
    m_droppedMax = std::max(m_droppedMax, length);
    m_treeStatus = kTreeIncomplete;
}

bool CWndBitmap::InsertExtent(uint64_t start, uint64_t length) {
    Extent* e = nullptr;
    if (m_nExtents >= kMaxExtents) {
        // Full: the longest extents stay.
        Extent* shortest = FromLength(rb_node::last(m_lengthRoot));
        // A tie favours the extent already stored: against a shortest run of 8, a new run of 8 is
        // left out while one of 9 replaces it. The replaced extent's memory is reused, so a full
        // tree needs no allocation.
        if (shortest->length >= length) {
            NoteDropped(length);
            return false;
        }
        NoteDropped(shortest->length);
        shortest->byStart.remove(&m_startRoot);
        shortest->byLength.remove(&m_lengthRoot);
        --m_nExtents;
        e = shortest;
    } else {
        e = static_cast<Extent*>(m_pMemMgr->Malloc(sizeof(Extent), uint32_t{0}));
        if (e == nullptr) {
            NoteDropped(length);
            return false;
        }
    }
    e->start = start;
    e->length = length;
    LinkStart(e);
    LinkLength(e);
    ++m_nExtents;
    return true;
}

// Finds the extent with the greatest start at or before bit, or null. It may end before bit, so
// callers compare its end themselves.
CWndBitmap::Extent* CWndBitmap::Floor(uint64_t bit) const {
    Extent* best = nullptr;
    for (rb_node* n = m_startRoot; n != nullptr;) {
        Extent* e = FromStart(n);
        if (e->start <= bit) {
            best = e;
            n = n->rb_right;
        } else {
            n = n->rb_left;
        }
    }
    return best;
}

CWndBitmap::Extent* CWndBitmap::Ceil(uint64_t bit) const {
    Extent* best = nullptr;
    for (rb_node* n = m_startRoot; n != nullptr;) {
        Extent* e = FromStart(n);
        if (e->start >= bit) {
            best = e;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    return best;
}

// An empty tree gives 0 and leaves *first untouched.
uint64_t CWndBitmap::GetLongestExtent(uint64_t* first) const {
    rb_node* n = rb_node::first(m_lengthRoot);
    if (n == nullptr)
        return 0;
    const Extent* e = FromLength(n);
    *first = e->start;
    return e->length;
}

// Merging covers every neighbour that touches or overlaps the range, so the
// tree holds maximal runs whatever the caller adds.
void CWndBitmap::AddFreeExtent(uint64_t first, uint64_t length, bool) {
    if (length == 0 || !HasExtentTree() || first >= m_nBits)
        return;
    length = std::min(length, m_nBits - first);  // the tree holds only bits of the bitmap
    uint64_t s = first;
    uint64_t e = first + length < first ? kNoBit : first + length;
    Extent* keep = Floor(first);
    // An extent that ends exactly at first is merged too, hence >= and not >. With 8 free bits at
    // 80, adding 4 at 88 gives s = 80 and e = 92, one extent of 12.
    if (keep != nullptr && keep->start + keep->length >= first) {
        s = keep->start;
        e = std::max(e, keep->start + keep->length);
    } else {
        keep = nullptr;
    }
    rb_node* n = keep != nullptr ? keep->byStart.next() : nullptr;
    // With no extent reaching first from the left, the walk begins at the first extent at or after
    // it. The first one that touches is then reused as keep, with its start moved down to s.
    if (keep == nullptr) {
        Extent* c = Ceil(first);
        n = c != nullptr ? &c->byStart : nullptr;
    }
    while (n != nullptr) {
        Extent* q = FromStart(n);
        // An extent starting exactly at e touches the range and is merged; one beyond it ends the
        // walk. Since e grows with each merge, one added range can join several extents.
        if (q->start > e)
            break;
        n = n->next();
        e = std::max(e, q->start + q->length);
        if (keep == nullptr) {
            keep = q;
        } else {
            DropExtent(q);
        }
    }
    if (keep != nullptr) {
        SetExtent(keep, s, e - s);
    } else {
        InsertExtent(s, e - s);
    }
}

// Takes the range out of the tree by trimming, splitting or dropping the extents it meets. Cutting
// 10 bits at 40 from an extent of 100 at 0 leaves 40 at 0 and 50 at 50.
void CWndBitmap::CutTree(uint64_t first, uint64_t length) {
    if (length == 0 || m_nExtents == 0)
        return;
    const uint64_t end = first + length < first ? kNoBit : first + length;
    if (Extent* p = Floor(first); p != nullptr) {
        const uint64_t pe = p->start + p->length;
        if (pe > first) {
            if (p->start < first) {
                SetExtent(p, p->start, first - p->start);
                if (pe > end) {
                    // A cut in the middle turns one extent into two. If the tree is full or memory
                    // runs out, InsertExtent leaves a run out and marks the tree incomplete.
                    InsertExtent(end, pe - end);
                    return;
                }
            } else if (pe > end) {
                SetExtent(p, end, pe - end);
                return;
            } else {
                DropExtent(p);
            }
        }
    }
    // The extent that began before the range is already trimmed, so the ones left start inside it.
    // Just the last of them can reach past end; it keeps its tail and stops the loop.
    for (Extent* q = Ceil(first); q != nullptr && q->start < end;) {
        const uint64_t qe = q->start + q->length;
        rb_node* next = q->byStart.next();
        if (qe > end) {
            SetExtent(q, end, qe - end);
            break;
        }
        DropExtent(q);
        q = next != nullptr ? FromStart(next) : nullptr;
    }
}

void CWndBitmap::RemoveFreeExtent(uint64_t first, uint64_t length) {
    if (!HasExtentTree() || m_nExtents == 0)
        return;
    CutTree(first, length);
    // The runs left out of a tree that ran empty may still be there.
    if (m_nExtents == 0 && m_treeStatus == kTreeIncomplete && !m_rebuilding)
        RebuildTree();
}

// Each drop may change the root, so the first node is looked up anew every time. The status goes
// back to building, which keeps TreeUsable false until a scan or rebuild sets a final status.
void CWndBitmap::DestroyTree() {
    while (m_startRoot != nullptr)
        DropExtent(FromStart(rb_node::first(m_startRoot)));
    m_lengthRoot = nullptr;
    m_nExtents = 0;
    m_treeStatus = kTreeBuilding;
    m_droppedMax = 0;
}

// Keeps zone bits out of the tree, where a search would otherwise hand them out. With a zone of 12
// bits at 100, freeing 30 bits at 90 adds 10 at 90 and 8 at 112. An empty zone, first not below
// end, changes nothing.
void CWndBitmap::AddFreeOutsideZone(uint64_t first, uint64_t length) {
    const uint64_t end = first + length;
    if (m_zoneFirst >= m_zoneEnd || m_zoneEnd <= first || m_zoneFirst >= end) {
        AddFreeExtent(first, length, false);
        return;
    }
    if (first < m_zoneFirst)
        AddFreeExtent(first, m_zoneFirst - first, false);
    if (m_zoneEnd < end)
        AddFreeExtent(m_zoneEnd, end - m_zoneEnd, false);
}

// Adds the free runs between a and e as the windows show them, zone included. A window that cannot
// be read ends the current run and makes the result false, but the runs around it are still added.
bool CWndBitmap::AddFreeRuns(uint64_t a, uint64_t e) {
    e = std::min(e, m_nBits);
    if (a >= e)
        return true;
    bool ok = true;
    uint64_t runStart = 0;
    uint64_t run = 0;
    auto flush = [&]() {
        if (run != 0)
            AddFreeExtent(runStart, run, true);
        run = 0;
    };
    // A run stays open across windows, so it reaches the tree as a single extent. With 128-bit
    // windows, 28 free bits at the end of window 0 and a free window 1 give one run of 156 at 100,
    // flushed at the next used bit.
    auto grow = [&](uint64_t pos, uint64_t len) {
        if (len == 0)
            return;
        if (run == 0)
            runStart = pos;
        run += len;
    };
    for (uint64_t f = a >> m_frameShift; f < m_nFrames && (f << m_frameShift) < e; ++f) {
        const uint64_t base = f << m_frameShift;
        const uint32_t bits = FrameBits(f);
        const uint32_t lo = static_cast<uint32_t>(std::max(a, base) - base);
        const uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(e - base, bits));
        if (Count(f) != 0) {
            ok = false;
            flush();
            continue;
        }
        const uint32_t free = m_pFree[f];
        if (free == 0) {
            flush();
            continue;
        }
        if (free == bits) {
            grow(base + lo, hi - lo);
            continue;
        }
        if (ReadWindow(f) != 0) {
            ok = false;
            flush();
            continue;
        }
        for (uint32_t pos = lo; pos < hi;) {
            // Both bit searches give a distance from pos, and the full remaining length if nothing
            // is found. The loop thus alternates between a free stretch and a used one until pos
            // reaches hi, and a run reaching hi stays open.
            const uint64_t fr = GetUsedBitPos(m_pWindow, pos, hi - pos);
            grow(base + pos, fr);
            pos += static_cast<uint32_t>(fr);
            if (pos < hi) {
                flush();
                pos += static_cast<uint32_t>(GetFreeBitPos(m_pWindow, pos, hi - pos));
            }
        }
    }
    flush();
    return ok;
}

void CWndBitmap::RebuildTree() {
    m_rebuilding = true;
    DestroyTree();
    const bool ok = AddFreeRuns(0, m_nBits);
    // DestroyTree left the status at building, and NoteDropped changes it when a run is left out.
    // The tree is therefore complete only if every window was read and every run was stored.
    m_treeStatus = ok && m_treeStatus == kTreeBuilding ? kTreeComplete : kTreeIncomplete;
    // The zone is cut after the status is set, so a run lost in this cut still marks the tree
    // incomplete. CutTree is called directly because RemoveFreeExtent could start another rebuild
    // when the tree runs empty.
    if (m_zoneFirst < m_zoneEnd)
        CutTree(m_zoneFirst, m_zoneEnd - m_zoneFirst);
    m_rebuilding = false;
}

bool CWndBitmap::TreeUsable() const {
    return HasExtentTree() && m_treeStatus != kTreeBuilding && !m_rebuilding;
}

// ---- windows ----

void CWndBitmap::FixPadding(uint8_t* bytes, uint32_t frameBits, uint32_t storedBytes) const {
    // Bits past the end of the bitmap are stored as 1 with m_tail and as 0 without it. A last
    // window of 100 bits stored in 16 bytes has 28 of them, bits 100 to 127.
    const uint64_t pad = uint64_t{storedBytes} * 8 - frameBits;
    if (pad == 0)
        return;
    if (m_tail) {
        SetBits(bytes, frameBits, pad);
    } else {
        ClearBits(bytes, frameBits, pad);
    }
}

// Can be called again on the same object, but a change still pending in the window is then
// discarded, and the zone and the tree are reset. Buffers are kept where their size still fits.
int32_t CWndBitmap::Init(uint64_t bits, uint32_t windowSize, const bitmap_operations* ops,
                         void* context) {
    const uint32_t bytes = detail::BlockBytesFor(windowSize);
    if (bits > kBitmapMaxBits || bytes == 0)
        return Code(kErrInvalid);
    InitFuncs(m_bigEndian);
    m_windowFrame = kNoBit;
    m_runBound = kNoBit;
    m_windowDirty = false;
    m_initialised = false;
    m_zoneFirst = m_zoneEnd = 0;
    m_pOps = ops;
    m_pOpsCtx = context;
    DestroyTree();
    ReleaseCounted();
    m_frameBits = bytes * 8;
    m_frameShift = detail::Log2(m_frameBits);
    const uint64_t frames = (BitmapByteSize(bits) + bytes - 1) / bytes;
    // A bitmap that ends on a window boundary has a full last window, not one of 0 bits: with
    // 128-bit windows, 300 bits leave 44 in the third window and 256 leave 128 in the second.
    m_lastBits = bits % m_frameBits != 0 ? static_cast<uint32_t>(bits % m_frameBits) : m_frameBits;
    if (m_pWindow == nullptr || m_windowBytes < bytes) {
        if (m_pWindow != nullptr)
            m_pMemMgr->Free(m_pWindow);
        m_pWindow = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, kMallocZero));
        m_windowBytes = m_pWindow != nullptr ? bytes : 0;
    }
    if (m_pFree == nullptr || frames != m_nFrames) {
        FreeCounts(m_pFree);
        m_pFree = AllocCounts(frames);
    }
    if (m_lazy && frames != 0 && m_pFree != nullptr)
        m_pCounted = static_cast<uint8_t*>(m_pMemMgr->Malloc((frames + 7) / 8, kMallocZero));
    if (m_pWindow == nullptr || m_pFree == nullptr || (m_lazy && frames != 0 && !m_pCounted)) {
        // Running out of memory leaves an empty bitmap, so searches and range checks find no
        // window to touch.
        m_nFrames = 0;
        m_nBits = 0;
        m_freeBits = 0;
        return Code(kErrNoMemory);
    }
    m_nFrames = frames;
    m_nBits = bits;
    if (frames != 0)
        std::memset(m_pFree, 0, frames * 2);
    // Windows count as used until the storage says otherwise, and the free
    // total agrees with them.
    m_freeBits = 0;
    if (!m_lazy) {
        if (ops != nullptr) {
            // The result of the scan is not passed on. Windows that could not be read stay counted
            // as used, and Init still succeeds with the part that was read.
            ReScan();
        } else {
            m_treeStatus = kTreeComplete;  // nothing is free, and the tree says so
        }
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(kLogTrace, 6, "Bitmap: Bits %lx, frames %lx x %x, free %lx", m_nBits,
                      m_nFrames, bytes, m_freeBits);
    }
    // Set after the scan, because ReScan uses its large buffer just while this flag is still
    // false.
    m_initialised = true;
    return 0;
}

int32_t CWndBitmap::ReScan() {
    // A change still in the window would be lost to the recount.
    if (const int32_t rc = SyncWindow(); rc != 0)
        return rc;
    // The scan below may use the window buffer for its reads, and the storage may have changed
    // since the window was loaded. Either way the buffer no longer stands for a frame.
    m_windowFrame = kNoBit;
    m_freeBits = 0;
    m_runBound = kNoBit;
    if (m_nFrames != 0)
        std::memset(m_pFree, 0, m_nFrames * 2);
    // Lazy mode reads nothing here. Clearing the marks makes ReadWindow count each window again
    // when it is next needed, and m_freeBits grows from 0 as that happens.
    if (m_lazy) {
        ReleaseCounted();
        if (m_nFrames != 0) {
            m_pCounted = static_cast<uint8_t*>(m_pMemMgr->Malloc((m_nFrames + 7) / 8, kMallocZero));
            if (m_pCounted == nullptr)
                return Code(kErrNoMemory);
        }
        return 0;
    }
    const bool tree = HasExtentTree();
    if (tree)
        DestroyTree();
    if (m_pOps == nullptr || m_pOps->read == nullptr) {
        m_treeStatus = kTreeIncomplete;
        return Code(kErrInvalid);
    }
    const uint64_t total = BitmapByteSize(m_nBits);
    const uint32_t frameBytes = FrameBytes();
    uint8_t* large = nullptr;
    uint64_t chunkBytes = frameBytes;
    // A first scan of a big bitmap reads many windows per call: 256 windows of 4096 bytes take two
    // reads of 512 KiB. If the larger buffer cannot be allocated, the scan goes window by window
    // through m_pWindow.
    if (!m_initialised && m_nFrames > kLargeReadFrames) {
        large = static_cast<uint8_t*>(
            m_pMemMgr->Malloc(size_t{kLargeReadFrames} * frameBytes, uint32_t{0}));
        if (large != nullptr) {
            chunkBytes = uint64_t{kLargeReadFrames} * frameBytes;
            if (m_pLog != nullptr)
                m_pLog->Trace(kLogTrace, 6, "Optimizing large bitmap reading");
        }
    }
    uint8_t* buf = large != nullptr ? large : m_pWindow;
    int32_t rc = 0;
    uint64_t runStart = 0;
    uint64_t run = 0;
    for (uint64_t off = 0; off < total; off += chunkBytes) {
        const uint64_t n = std::min(chunkBytes, total - off);
        // The callback takes the offset by reference and may change it, so it gets a copy and the
        // loop keeps its own position.
        uint64_t at = off;
        // A failure leaves the windows not read counted as used.
        rc = m_pOps->read(m_pOpsCtx, at, n, buf);
        if (rc != 0)
            break;
        for (uint64_t f = off / frameBytes; f < m_nFrames && f * frameBytes < off + n; ++f) {
            const uint32_t bits = FrameBits(f);
            const uint8_t* p = buf + (f * frameBytes - off);
            // Counts within the bits of the window only, so the padding of the last window is not
            // taken for free bits.
            const uint32_t free = bits - static_cast<uint32_t>(GetNumberOfSetBits(p, 0, bits));
            if (free != 0) {
                m_pFree[f] = static_cast<uint16_t>(free);
                m_freeBits += free;
            }
        }
        if (!tree)
            continue;
        // The runs of the chunk; one that reaches its end goes on in the next.
        const uint64_t base = off * 8;
        // Clips the chunk to the bitmap so that padding cannot enter the tree: for 300 bits in
        // 128-bit windows the third chunk yields 44 bits, whatever is stored behind them.
        const uint64_t bitsHere = std::min<uint64_t>(n * 8, m_nBits - std::min(m_nBits, base));
        for (uint64_t pos = 0; pos < bitsHere;) {
            const uint64_t fr = GetUsedBitPos(buf, pos, bitsHere - pos);
            if (fr != 0) {
                // A run that began in an earlier chunk keeps its start and just grows; run is
                // nonzero exactly while such a run is open.
                if (run == 0)
                    runStart = base + pos;
                run += fr;
                pos += fr;
            }
            if (pos < bitsHere) {
                if (run != 0)
                    AddFreeExtent(runStart, run, true);
                run = 0;
                pos += GetFreeBitPos(buf, pos, bitsHere - pos);
            }
        }
    }
    if (tree) {
        if (run != 0)
            AddFreeExtent(runStart, run, true);
        // A scan cut short leaves runs out of the tree.
        m_treeStatus = rc == 0 && m_treeStatus == kTreeBuilding ? kTreeComplete : kTreeIncomplete;
        if (m_zoneFirst < m_zoneEnd)
            CutTree(m_zoneFirst, m_zoneEnd - m_zoneFirst);
    }
    if (large != nullptr)
        m_pMemMgr->Free(large);
    return rc;
}

// Writes the window out if it has changed. Having no window or an unchanged one counts as success
// and needs no callbacks, so a bitmap without a write callback fails here only once something was
// marked.
int32_t CWndBitmap::SyncWindow() {
    if (m_windowFrame == kNoBit)
        return 0;
    if (m_windowFrame >= m_nFrames)
        return Code(kErrInvalid);
    if (!m_windowDirty)
        return 0;
    if (m_pOps == nullptr || m_pOps->write == nullptr)
        return Code(kErrInvalid);
    const uint32_t n = StoredBytes(m_windowFrame);
    // Marking leaves the padding in the buffer as it happens to be; it gets its stored value here,
    // just before the write.
    if (m_windowFrame + 1 == m_nFrames)
        FixPadding(m_pWindow, m_lastBits, n);
    uint64_t offset = m_windowFrame * FrameBytes();
    const int32_t rc = m_pOps->write(m_pOpsCtx, offset, n, m_pWindow);
    if (rc != 0) {
        // The window stays dirty: the change is not on the storage yet.
        Error(rc, __LINE__);
        return rc;
    }
    m_windowDirty = false;
    return 0;
}

int32_t CWndBitmap::ReadWindow(uint64_t frame) {
    if (frame == m_windowFrame)
        return 0;
    if (frame >= m_nFrames)
        return Code(kErrInvalid);
    // There is one buffer, so a changed window must reach the storage before another replaces it.
    // If that write fails, the old window stays loaded and dirty, and the requested one is not
    // read.
    int32_t rc = SyncWindow();
    if (rc != 0) {
        Error(rc, __LINE__);
        return rc;
    }
    // No window is loaded until the new one is in place. A failed read may leave the buffer half
    // filled, and the next request must not take it for a valid frame.
    m_windowFrame = kNoBit;
    const uint32_t bits = FrameBits(frame);
    const uint32_t own = (bits + 7) / 8;
    // Windows are stored in whole groups of 8 bytes: 100 bits need 13 bytes of their own and 16 on
    // the storage.
    const uint32_t n = (own + 7) / 8 * 8;
    const bool counted = IsCounted(frame);
    const uint32_t free = m_pFree[frame];
    // A uniform window is rebuilt from its count without a read. This requires a counted window,
    // since an uncounted one also shows 0 in m_pFree and would be taken as fully used.
    if (counted && free == 0) {
        std::memset(m_pWindow, 0xFF, n);
    } else if (counted && free == bits) {
        std::memset(m_pWindow, 0, n);
        if (m_tail)
            std::memset(m_pWindow + own, 0xFF, n - own);
    } else {
        if (m_pOps == nullptr || m_pOps->read == nullptr)
            return Code(kErrInvalid);
        uint64_t offset = frame * FrameBytes();
        rc = m_pOps->read(m_pOpsCtx, offset, n, m_pWindow);
        if (rc != 0) {
            Error(rc, __LINE__);
            return rc;
        }
        // The first load in lazy mode also settles the count. The total and the mark change with
        // it, so each window enters m_freeBits once.
        if (!counted) {
            const uint32_t f = bits - static_cast<uint32_t>(GetNumberOfSetBits(m_pWindow, 0, bits));
            m_pFree[frame] = static_cast<uint16_t>(f);
            m_freeBits += f;
            SetCounted(frame);
        }
    }
    m_windowFrame = frame;
    return 0;
}

// A window that cannot be read makes this false, and WindowsUsed answers false as well. A false
// from one therefore does not imply a true from the other.
bool CWndBitmap::WindowsFree(uint64_t first, uint64_t count) {
    uint64_t f = first >> m_frameShift;
    uint32_t off = static_cast<uint32_t>(first & (m_frameBits - 1));
    for (; count != 0 && f < m_nFrames; ++f, off = 0) {
        const uint32_t bits = FrameBits(f);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, bits - off));
        count -= chunk;
        if (Count(f) != 0)
            return false;
        if (m_pFree[f] == bits)
            continue;
        if (m_pFree[f] == 0)
            return false;
        if (ReadWindow(f) != 0 || !AreBitsClear(m_pWindow, off, chunk))
            return false;
    }
    return true;
}

bool CWndBitmap::WindowsUsed(uint64_t first, uint64_t count) {
    uint64_t f = first >> m_frameShift;
    uint32_t off = static_cast<uint32_t>(first & (m_frameBits - 1));
    for (; count != 0 && f < m_nFrames; ++f, off = 0) {
        const uint32_t bits = FrameBits(f);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, bits - off));
        count -= chunk;
        if (Count(f) != 0)
            return false;
        if (m_pFree[f] == 0)
            continue;
        if (m_pFree[f] == bits)
            return false;
        if (ReadWindow(f) != 0 || !AreBitsSet(m_pWindow, off, chunk))
            return false;
    }
    return true;
}

// Measures the free run that begins at first, up to max bits and across windows. It ends at the
// first used bit or at a window that cannot be read, so the result may be short but covers free
// bits only.
uint64_t CWndBitmap::FreeRunAt(uint64_t first, uint64_t max) {
    uint64_t run = 0;
    uint64_t f = first >> m_frameShift;
    uint32_t off = static_cast<uint32_t>(first & (m_frameBits - 1));
    for (; run < max && f < m_nFrames; ++f, off = 0) {
        const uint32_t bits = FrameBits(f);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(max - run, bits - off));
        if (Count(f) != 0 || m_pFree[f] == 0)
            break;
        if (m_pFree[f] == bits) {
            run += chunk;
            continue;
        }
        if (ReadWindow(f) != 0)
            break;
        const uint64_t r = GetUsedBitPos(m_pWindow, off, chunk);
        run += r;
        if (r < chunk)
            break;
    }
    return run;
}

bool CWndBitmap::IsFree(uint64_t first, uint64_t count) {
    // A range starting past the end is neither free nor used, even when it is empty. One that
    // starts inside is clipped, so with 100 bits a question about 50 bits at 90 concerns the last
    // 10.
    if (first >= m_nBits)
        return false;
    count = std::min(count, m_nBits - first);
    if (count == 0)
        return true;
    if (TreeUsable()) {
        const Extent* e = Floor(first);
        // The tree can confirm that bits are free but not deny it: the zone and dropped runs are
        // missing from it. A miss therefore goes on to the windows.
        if (e != nullptr && e->start + e->length >= first + count)
            return true;
    }
    return WindowsFree(first, count);
}

bool CWndBitmap::IsUsed(uint64_t first, uint64_t count) {
    if (first >= m_nBits)
        return false;
    count = std::min(count, m_nBits - first);
    if (count == 0)
        return true;
    if (TreeUsable()) {
        // Looking up the last bit of the range is enough, as extents do not overlap and this one
        // reaches furthest right among those that start in time. For 10 bits at 90, an extent of
        // 12 at 80 ends at 92, above 90, so the range is not all used.
        const Extent* e = Floor(first + count - 1);
        if (e != nullptr && e->start + e->length > first)
            return false;
    }
    return WindowsUsed(first, count);
}

// Counts move by the bits that actually change, and only bits that were used
// join the tree, so marking a range that is partly in the target state
// already cannot skew either.
int32_t CWndBitmap::Mark(uint64_t first, uint64_t count, bool used) {
    if (first >= m_nBits || count == 0)
        return 0;
    count = std::min(count, m_nBits - first);
    const bool tree = TreeUsable();
    uint64_t f = first >> m_frameShift;
    uint32_t off = static_cast<uint32_t>(first & (m_frameBits - 1));
    // Counts the bits handled so far. If a window fails midway, the tree loses just the part that
    // was really marked.
    uint64_t walked = 0;
    int32_t rc = 0;
    for (; count != 0 && f < m_nFrames; ++f, off = 0) {
        const uint32_t bits = FrameBits(f);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, bits - off));
        const uint64_t base = f << m_frameShift;
        rc = Count(f);
        if (rc != 0)
            break;
        const uint32_t free = m_pFree[f];
        // A window wholly in the other state needs no read. With 512-bit windows, marking 10 bits
        // at 600 as used in a free bitmap fills window 1 with zeros, sets bits 88 to 97 and lowers
        // its count to 502.
        const uint32_t opposite = used ? bits : 0;  // the uniform state being left
        const uint32_t target = used ? 0 : bits;
        if (free == target) {
            // Nothing changes here.
        } else if (free == opposite) {
            // Built from the count; nothing needs reading.
            rc = SyncWindow();
            if (rc != 0)
                break;
            // The window held so far has been written out, so the buffer can be overwritten with
            // the uniform state and the piece then changed in it.
            const uint32_t n = (bits + 7) / 8;
            std::memset(m_pWindow, used ? 0 : 0xFF, (n + 7) / 8 * 8);
            if (used) {
                SetBits(m_pWindow, off, chunk);
            } else {
                ClearBits(m_pWindow, off, chunk);
                if (tree)
                    AddFreeOutsideZone(base + off, chunk);
            }
            m_windowFrame = f;
            m_pFree[f] = static_cast<uint16_t>(used ? bits - chunk : chunk);
            if (used) {
                m_freeBits -= chunk;
            } else {
                m_freeBits += chunk;
            }
            m_windowDirty = true;
        } else {
            rc = ReadWindow(f);
            if (rc != 0)
                break;
            // Counts the bits already set, so that only real changes move the totals. If 4 of 10
            // bits were used, marking them used takes 6 off the free count and marking them free
            // adds 4.
            const uint32_t set = static_cast<uint32_t>(GetNumberOfSetBits(m_pWindow, off, chunk));
            if (used) {
                SetBits(m_pWindow, off, chunk);
                m_pFree[f] = static_cast<uint16_t>(free - (chunk - set));
                m_freeBits -= chunk - set;
            } else {
                // Has to run before ClearBits, which wipes out the difference between bits that
                // become free and those that already were.
                if (tree) {
                    // The used runs of the piece are what becomes free.
                    for (uint32_t pos = off; pos < off + chunk;) {
                        pos +=
                            static_cast<uint32_t>(GetUsedBitPos(m_pWindow, pos, off + chunk - pos));
                        if (pos >= off + chunk)
                            break;
                        const uint32_t u =
                            static_cast<uint32_t>(GetFreeBitPos(m_pWindow, pos, off + chunk - pos));
                        AddFreeOutsideZone(base + pos, u);
                        pos += u;
                    }
                }
                ClearBits(m_pWindow, off, chunk);
                m_pFree[f] = static_cast<uint16_t>(free + set);
                m_freeBits += set;
            }
            m_windowDirty = true;
        }
        count -= chunk;
        walked += chunk;
    }
    // Left until the walk is over and the counts are right: cutting the last extent can start
    // RebuildTree, which reads windows through the same buffer.
    if (used && tree)
        RemoveFreeExtent(first, walked);
    return rc;
}

int32_t CWndBitmap::MarkAsFree(uint64_t first, uint64_t count) {
    // The callback gets the range as the caller gave it, before Mark clips it or can fail.
    if (m_pfnChange != nullptr)
        m_pfnChange(first, count, 0, m_pChangeCtx);
    // Freed bits may join a free run beyond any bound known so far.
    m_runBound = kNoBit;
    return Mark(first, count, false);
}

int32_t CWndBitmap::MarkAsUsed(uint64_t first, uint64_t count) {
    if (m_pfnChange != nullptr)
        m_pfnChange(first, count, 1, m_pChangeCtx);
    // Unlike MarkAsFree this keeps m_runBound: using bits can only shorten runs, so an upper bound
    // stays true.
    return Mark(first, count, true);
}

uint64_t CWndBitmap::GetFirstFree() {
    if (TreeUsable() && m_treeStatus == kTreeComplete) {
        // The tree leaves out the zone, which may hold lower free bits.
        const rb_node* n = rb_node::first(m_startRoot);
        const Extent* e = n != nullptr ? FromStart(n) : nullptr;
        // The tree's first extent is the answer if no zone lies before it. Otherwise the windows
        // are searched: with a zone over bits 0 to 15 and an extent at 32, bit 12 may be free in
        // the zone and is then the result.
        if (m_zoneFirst >= m_zoneEnd || m_zoneFirst >= m_nBits)
            return e != nullptr ? e->start : m_nBits;
        if (e != nullptr && m_zoneFirst > e->start)
            return e->start;
    }
    // Windows that cannot be read are passed over, and m_nBits is returned when no free bit turns
    // up.
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        if (Count(f) != 0 || m_pFree[f] == 0)
            continue;
        const uint64_t base = f << m_frameShift;
        const uint32_t bits = FrameBits(f);
        if (m_pFree[f] == bits)
            return base;
        if (ReadWindow(f) != 0)
            continue;
        return base + GetFreeBitPos(m_pWindow, 0, bits);
    }
    return m_nBits;
}

// Counts the used bits from first to the end. Only the first window can start in the middle, so in
// a counted bitmap this reads one window at most; the others give bits minus free. After an error
// *count holds a partial sum.
int32_t CWndBitmap::GetNumberOfTailBits(uint64_t first, uint64_t* count) {
    *count = 0;
    if (first >= m_nBits)
        return 0;
    uint64_t f = first >> m_frameShift;
    uint32_t off = static_cast<uint32_t>(first & (m_frameBits - 1));
    for (; f < m_nFrames; ++f, off = 0) {
        const uint32_t bits = FrameBits(f);
        if (const int32_t rc = Count(f); rc != 0)
            return rc;
        const uint32_t free = m_pFree[f];
        if (free == 0) {
            *count += bits - off;
        } else if (free == bits) {
        } else if (off == 0) {
            *count += bits - free;
        } else {
            if (const int32_t rc = ReadWindow(f); rc != 0)
                return rc;
            *count += GetNumberOfSetBits(m_pWindow, off, bits - off);
        }
    }
    return 0;
}

// Feeds the windows to the builder in ascending order, uniform ones as whole stretches without a
// read. *stat is written after the last window, so an error leaves it unchanged.
int32_t CWndBitmap::GetBitmapStat(BitmapStat* stat) {
    detail::StatBuilder sb;
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        const uint64_t base = f << m_frameShift;
        const uint32_t bits = FrameBits(f);
        if (const int32_t rc = Count(f); rc != 0)
            return rc;
        if (m_pFree[f] == 0) {
            sb.Used(base, bits);
        } else if (m_pFree[f] == bits) {
            sb.Free(base, bits);
        } else {
            if (const int32_t rc = ReadWindow(f); rc != 0)
                return rc;
            sb.Bits(*this, m_pWindow, 0, bits, base);
        }
    }
    *stat = sb.Done();
    return 0;
}

// Offset and count are in bytes. The data comes from the storage, and the pending window is then
// laid over it without being written, so the caller sees changes the storage does not have yet.
int32_t CWndBitmap::GetBitmap(void* dst, uint64_t offset, uint64_t count) const {
    if (m_pOps == nullptr || m_pOps->read == nullptr)
        return Code(kErrInvalid);
    uint64_t at = offset;
    const int32_t rc = m_pOps->read(m_pOpsCtx, at, count, dst);
    if (rc != 0) {
        Error(rc, __LINE__);
        return rc;
    }
    if (m_windowDirty && m_windowFrame < m_nFrames) {
        // Pending changes of the window, padding shown as it will be stored.
        const uint64_t from = m_windowFrame * FrameBytes();
        const uint32_t n = StoredBytes(m_windowFrame);
        const uint64_t lo = std::max(from, offset);
        const uint64_t hi = std::min(from + n, offset + count);
        // Copies just the overlap of window and request. With 64-byte windows and window 1
        // pending, a request for 10 bytes at 70 gives lo = 70 and hi = 80, so bytes 6 to 15 of the
        // window go to the front of dst.
        if (lo < hi) {
            auto* out = static_cast<uint8_t*>(dst);
            std::memcpy(out + (lo - offset), m_pWindow + (lo - from), hi - lo);
            if (m_windowFrame + 1 == m_nFrames) {
                // The padding in the buffer is not set until SyncWindow, so it is set in the copy.
                // For a single window of 100 bits read as 16 bytes, bits 100 to 127 are adjusted.
                const uint64_t padFrom = std::max<uint64_t>(from * 8 + m_lastBits, lo * 8);
                const uint64_t padTo = hi * 8;
                if (padFrom < padTo) {
                    if (m_tail) {
                        SetBits(out, padFrom - offset * 8, padTo - padFrom);
                    } else {
                        ClearBits(out, padFrom - offset * 8, padTo - padFrom);
                    }
                }
            }
        }
    }
    return 0;
}

// Switches to the given callbacks for good, then writes the pending window through them. It does
// not copy the rest of the bitmap, so the new target must already hold it.
int32_t CWndBitmap::Write(const bitmap_operations* ops, void* context) {
    m_pOps = ops;
    m_pOpsCtx = context;
    return SyncWindow();
}

void CWndBitmap::SetZone(uint64_t first, uint64_t length) {
    const uint64_t end = first + length < first ? kNoBit : first + length;
    if (TreeUsable()) {
        // The free bits of the old zone go back to the tree: only those,
        // since a zone may hold used bits too.
        if (m_zoneFirst < m_zoneEnd && !AddFreeRuns(m_zoneFirst, m_zoneEnd))
            m_treeStatus = kTreeIncomplete;
        // The new zone is cut after the old one was given back. Where the two overlap, the bits
        // would otherwise end up in the tree again.
        if (first < end)
            CutTree(first, end - first);
    }
    m_zoneFirst = first;
    m_zoneEnd = end;
    // Bits of the old zone may now join free runs beside them, so the known bound may be too low.
    m_runBound = kNoBit;
}

// The tree's answer: largest extent first, the hint honoured before it.
// False when the tree cannot decide and the windows must be searched.
bool CWndBitmap::TreeFind(uint64_t want, uint64_t least, uint64_t hint, bool exact, uint64_t* start,
                          uint64_t* freeLen) {
    *freeLen = 0;
    // An empty complete tree decides that nothing is free, returning true with a length of 0. An
    // empty incomplete one leaves the question to the windows.
    if (m_nExtents == 0)
        return m_treeStatus == kTreeComplete;
    if (hint != 0) {
        const Extent* e = Floor(hint);
        if (e != nullptr && e->start + e->length > hint) {
            // Only the part of the extent from the hint on counts: with 12 free bits at 80 and a
            // hint of 85, 7 are available. Unless the request is exact, these 7 are taken even if
            // a longer run exists elsewhere.
            const uint64_t avail = e->start + e->length - hint;
            if (!exact || avail >= want) {
                *start = hint;
                *freeLen = avail;
                return true;
            }
        } else if (m_treeStatus != kTreeComplete) {
            // Bits at the hint may be free and missing from the tree.
            uint64_t cap = std::min(want, m_nBits - hint);
            // The windows do not know the zone, so the run measured from the hint must stop where
            // the zone begins. An exact request shortened this way is not tried at the hint.
            if (m_zoneFirst < m_zoneEnd && m_zoneFirst > hint)
                cap = std::min(cap, m_zoneFirst - hint);
            if (!exact) {
                if (const uint64_t n = FreeRunAt(hint, cap); n != 0) {
                    *start = hint;
                    *freeLen = n;
                    return true;
                }
            } else if (cap == want && WindowsFree(hint, want)) {
                *start = hint;
                *freeLen = want;
                return true;
            }
        }
    }
    const Extent* big = FromLength(rb_node::first(m_lengthRoot));
    // A long enough extent settles the search even in an incomplete tree. A shorter one does so
    // only in a complete tree: for 10 bits with alignment 8, want is 17 and least 10, so a longest
    // run of 12 is accepted there.
    if (big->length >= want ||
        (m_treeStatus == kTreeComplete && (!exact || big->length >= least))) {
        *start = big->start;
        *freeLen = big->length;
        return true;
    }
    return m_treeStatus == kTreeComplete;
}

uint64_t CWndBitmap::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit,
                              const uint64_t* alignment, uint64_t flags, uint64_t* first) {
    if (wanted == 0 || m_nFrames == 0)
        return 0;
    const uint64_t align = alignment != nullptr && *alignment > 1 ? *alignment : 1;
    // Room to move the start up to a multiple of the alignment.
    uint64_t want = wanted + (align - 1) < wanted ? kNoBit : wanted + (align - 1);
    const bool exact = (flags & kFindExact) != 0;
    if (exact) {
        // Zone bits may be used, so only the whole free count can refuse.
        if (m_runBound != kNoBit && m_runBound < wanted)
            return 0;
        // In lazy mode m_freeBits covers just the windows counted so far, so it cannot be used to
        // refuse a request.
        if (m_pCounted == nullptr && m_freeBits < wanted)
            return 0;
    } else if (m_runBound != kNoBit && m_runBound < want) {
        // No run is longer than the bound, so the search can stop at the first run of that length.
        // Asking for 10 with a bound of 8 looks for 8 and does not scan on for something that is
        // not there.
        want = m_runBound;
    }
    const uint64_t end = limit != nullptr ? std::min(*limit, m_nBits) : m_nBits;
    // A hint inside the zone moves to its end, and if that lies past the searched range it starts
    // over at 0. The order matters, as the end of the zone may itself be past the limit.
    if (hint >= m_zoneFirst && hint < m_zoneEnd)
        hint = m_zoneEnd;
    if (hint >= end)
        hint = 0;
    uint64_t start = 0;
    uint64_t freeLen = 0;
    // The tree knows nothing of a limit, so it is asked only when the whole bitmap may be
    // searched.
    const bool decided =
        TreeUsable() && end == m_nBits && TreeFind(want, wanted, hint, exact, &start, &freeLen);
    if (!decided) {
        Scan scan{*this};
        // The longest run is followed even for an exact request: it bounds
        // the runs for later searches.
        const detail::FindResult r =
            detail::FindFreeRun(scan, want, hint, end, m_zoneFirst, m_zoneEnd);
        if (r.found) {
            start = r.start;
            freeLen = r.length;
            if (m_runBound != kNoBit && m_runBound < r.length)
                m_runBound = r.length;
        } else {
            if (r.length != 0 && end == m_nBits && r.complete && !scan.failed) {
                // Only a search that saw every window may bound the runs.
                m_runBound = r.length;
            }
            // A request that is not exact accepts the longest run seen. An exact one accepts it if
            // it holds the wanted bits, even without the extra room for alignment.
            if (!exact || r.length >= wanted) {
                start = r.start;
                freeLen = r.length;
            }
        }
    }
    if (freeLen == 0)
        return 0;
    uint64_t at = start;
    if (align > 1) {
        // Alignment is a preference. A run of 17 at 13, for 10 bits aligned to 8, moves up to 16
        // and still has 14 left. With a run of 12 just 9 would remain, so the start stays at 13.
        const uint64_t up = (start + align - 1) / align * align;
        if (up >= start && up - start < freeLen && freeLen - (up - start) >= wanted)
            at = up;
    }
    const uint64_t length = std::min(freeLen - (at - start), wanted);
    if ((flags & kFindMarkUsed) != 0 && MarkAsUsed(at, length) != 0)
        return 0;
    *first = at;
    return length;
}

int32_t CWndBitmap::Resize(uint64_t bits) {
    if (bits == m_nBits)
        return 0;
    if (bits > kBitmapMaxBits || m_frameBits == 0 || m_pWindow == nullptr) {
        return Code(kErrInvalid);
    }
    // The pending window must be written under the old size, since its stored length and padding
    // depend on it.
    int32_t rc = SyncWindow();
    if (rc != 0) {
        Error(rc, __LINE__);
        return rc;
    }
    const uint32_t frameBytes = FrameBytes();
    const uint64_t frames = (BitmapByteSize(bits) + frameBytes - 1) / frameBytes;
    const uint32_t lastBits =
        bits % m_frameBits != 0 ? static_cast<uint32_t>(bits % m_frameBits) : m_frameBits;
    const uint64_t oldFrames = m_nFrames;
    const uint64_t oldBits = m_nBits;
    // The count of the window that holds the old last bit is needed below.
    if (oldBits != 0 && bits > oldBits) {
        // Runs before the new map is allocated, because counting the last open window releases
        // m_pCounted, and then no map is needed.
        rc = Count((oldBits - 1) >> m_frameShift);
        if (rc != 0)
            return rc;
    }
    uint16_t* table = m_pFree;
    if (frames != oldFrames) {
        const uint64_t keep = std::min(frames, oldFrames);
        if (frames <= kInlineCounts) {
            table = m_inlineCounts;
            // If the counts already live in the inline array, table and m_pFree are the same and
            // there is nothing to copy. Otherwise the live table stays untouched until commit.
            if (m_pFree != m_inlineCounts)
                std::memcpy(table, m_pFree, keep * 2);
        } else {
            table = AllocCounts(frames);
            if (table == nullptr)
                return Code(kErrNoMemory);
            std::memcpy(table, m_pFree, keep * 2);
        }
        for (uint64_t f = keep; f < frames; ++f)
            table[f] = 0;
    }
    // Lazy mode: which windows are counted, in the new geometry.
    uint8_t* counted = nullptr;
    if (m_pCounted != nullptr && frames != 0) {
        counted = static_cast<uint8_t*>(m_pMemMgr->Malloc((frames + 7) / 8, kMallocZero));
        if (counted == nullptr) {
            FreeCounts(table != m_pFree ? table : nullptr);
            return Code(kErrNoMemory);
        }
    }
    // Undoes the allocations on a failed resize. The live table is left alone, as table equals
    // m_pFree when the number of windows did not change or both are inline.
    auto dropTable = [&]() {
        if (table != m_pFree)
            FreeCounts(table);
        if (counted != nullptr)
            m_pMemMgr->Free(counted);
    };
    // The size fields change here and not earlier, because ReadWindow and FrameBits need the old
    // ones until the last window has been handled.
    auto commit = [&]() {
        if (table != m_pFree) {
            FreeCounts(m_pFree);
            m_pFree = table;
        }
        if (m_pCounted != nullptr && counted != nullptr) {
            // Windows kept keep their mark; grown ones were counted here.
            uint64_t n = 0;
            for (uint64_t f = 0; f < frames; ++f) {
                const bool was = f < oldFrames && ((m_pCounted[f / 8] >> (f % 8)) & 1) != 0;
                // Growing counted all windows from the one with the old last bit onwards: from 120
                // to 300 bits in 128-bit windows, that is windows 0, 1 and 2.
                const bool grown =
                    bits > oldBits && f >= (oldBits == 0 ? 0 : (oldBits - 1) >> m_frameShift);
                const bool tail = bits < oldBits && bits % m_frameBits != 0 && f + 1 == frames;
                if (was || grown || tail) {
                    counted[f / 8] = static_cast<uint8_t>(counted[f / 8] | (1u << (f % 8)));
                    ++n;
                }
            }
            m_pMemMgr->Free(m_pCounted);
            m_pCounted = counted;
            m_counted = n;
            counted = nullptr;
        } else if (counted != nullptr) {
            m_pMemMgr->Free(counted);  // everything got counted meanwhile
            counted = nullptr;
        }
        m_nFrames = frames;
        m_lastBits = lastBits;
        m_nBits = bits;
        if (m_pCounted != nullptr && m_counted == m_nFrames)
            ReleaseCounted();
        // The total is summed anew from the table. Windows not counted yet hold 0 there and add
        // themselves later, in ReadWindow.
        m_freeBits = 0;
        for (uint64_t f = 0; f < frames; ++f)
            m_freeBits += m_pFree[f];
    };

    if (bits > m_nBits) {
        m_runBound = kNoBit;
        m_windowFrame = kNoBit;
        const uint64_t firstFrame = m_nBits != 0 ? (m_nBits - 1) >> m_frameShift : 0;
        const bool touchesOld = m_nBits != 0;
        // Saved because table may be the live table, in which the loop overwrites this count; a
        // failed write needs the old value back.
        const uint16_t oldCount = touchesOld ? m_pFree[firstFrame] : 0;
        for (uint64_t f = firstFrame; f < frames; ++f) {
            const bool existed = f < oldFrames;
            uint32_t oldEnd = 0;
            if (existed) {
                rc = ReadWindow(f);  // still with the old geometry
                if (rc != 0)
                    break;
                oldEnd = FrameBits(f);
            } else {
                std::memset(m_pWindow, 0, frameBytes);
            }
            // The buffer is about to differ from the storage, so it stands for no frame until the
            // write has succeeded.
            m_windowFrame = kNoBit;
            const bool last = f + 1 == frames;
            const uint32_t newBits = last ? lastBits : m_frameBits;
            // The old padding turns into free bits. Growing from 100 to 120 in a 128-bit window
            // clears bits 100 to 119, and FixPadding then sets the value of 120 to 127.
            ClearBits(m_pWindow, oldEnd, newBits - oldEnd);
            table[f] = static_cast<uint16_t>(
                newBits - static_cast<uint32_t>(GetNumberOfSetBits(m_pWindow, 0, newBits)));
            uint32_t n = (newBits + 7) / 8;
            if (last) {
                n = (n + 7) / 8 * 8;
                FixPadding(m_pWindow, newBits, n);
            }
            if (m_pOps == nullptr || m_pOps->write == nullptr) {
                rc = Code(kErrInvalid);
                break;
            }
            uint64_t offset = f * frameBytes;
            rc = m_pOps->write(m_pOpsCtx, offset, n, m_pWindow);
            if (rc != 0) {
                Error(rc, __LINE__);
                break;
            }
            m_windowFrame = f;
        }
        if (rc != 0) {
            // Back to the old size; the frames past it are not in use.
            if (touchesOld && table == m_pFree)
                m_pFree[firstFrame] = oldCount;
            dropTable();
            m_windowFrame = kNoBit;
            return rc;
        }
        commit();
        // Must follow commit, since AddFreeExtent ignores bits at or past m_nBits and would drop
        // the whole new range under the old size.
        if (TreeUsable())
            AddFreeOutsideZone(oldBits, bits - oldBits);
        return 0;
    }

    // Only a cut inside a window changes a count. Shrinking from 300 to 256 bits with 128-bit
    // windows just drops the third window and writes nothing.
    if (bits % m_frameBits != 0) {
        const uint64_t f = frames - 1;
        rc = ReadWindow(f);
        if (rc != 0) {
            dropTable();
            return rc;
        }
        const uint32_t n = ((lastBits + 7) / 8 + 7) / 8 * 8;
        const uint32_t free =
            lastBits - static_cast<uint32_t>(GetNumberOfSetBits(m_pWindow, 0, lastBits));
        // The bits cut off become padding and are written only if some of them are still 0. From
        // 256 to 250 bits the last window keeps 122, and bits 122 to 127 are set and stored at
        // once.
        if (m_tail && !AreBitsSet(m_pWindow, lastBits, uint64_t{n} * 8 - lastBits)) {
            SetBits(m_pWindow, lastBits, uint64_t{n} * 8 - lastBits);
            if (m_pOps == nullptr || m_pOps->write == nullptr) {
                dropTable();
                return Code(kErrInvalid);
            }
            uint64_t offset = f * frameBytes;
            rc = m_pOps->write(m_pOpsCtx, offset, n, m_pWindow);
            if (rc != 0) {
                Error(rc, __LINE__);
                m_windowFrame = kNoBit;
                dropTable();
                return rc;
            }
        }
        table[f] = static_cast<uint16_t>(free);
    }
    // SyncWindow rejects a window beyond the last frame, so a loaded one that was cut off has to
    // be forgotten.
    if (m_windowFrame != kNoBit && m_windowFrame >= frames)
        m_windowFrame = kNoBit;
    commit();
    // Follows commit because removing the last extent may rebuild the tree, and that walk must
    // already end at the new size.
    RemoveFreeExtent(bits, oldBits - bits);
    return 0;
}

// ---- the read-only view ----

void CXfsBitmap::Destroy() {
    // Repeats the base version because the destructor called has to be the one of this class.
    this->~CXfsBitmap();
    operator delete(this);
}

// Refuses before anything else happens, so no change callback runs and window, counts and tree
// stay as they are. MarkAsUsed below does the same.
int32_t CXfsBitmap::MarkAsFree(uint64_t, uint64_t) {
    return Code(kErrNotSupported);
}

int32_t CXfsBitmap::MarkAsUsed(uint64_t, uint64_t) {
    return Code(kErrNotSupported);
}

}  // namespace api
