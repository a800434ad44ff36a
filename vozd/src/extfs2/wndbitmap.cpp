// The ext driver's sparse and windowed bitmap engines.
#include "vozd/src/extfs2/wndbitmap.h"

#include <algorithm>
#include <cstring>

#include "core/api/result.h"

namespace VOZD::ExtFS2 {

namespace {

using api::kNoBit;

constexpr const char kSource[] = "voz/vozd/src/extfs2/wndbitmap";

constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}

// The run bookkeeping of one search: the run being built and the longest
// one closed so far (the first of equal runs stays).
struct RunTrack {
    // Bit positions are absolute, counted from bit 0 of the bitmap and not from a frame's start,
    // so one run can grow across frames.
    uint64_t start = 0;
    uint64_t len = 0;
    // One past the last bit of the open run, or kNoBit while no run is open. With start 100 and
    // len 8 it is 108.
    uint64_t end = kNoBit;
    uint64_t bestStart = 0;
    uint64_t bestLen = 0;

    // Ends the open run and keeps it if it beats the best one. Calling it with no run open does
    // nothing harmful, since a len of 0 is not greater than bestLen, so the searches call it
    // freely at each break.
    void Close() {
        if (len > bestLen) {
            bestLen = len;
            bestStart = start;
        }
        len = 0;
        end = kNoBit;
    }
    // Adds free bits [a, a + n); true when the run reached wanted.
    bool Add(uint64_t a, uint64_t n, uint64_t wanted) {
        // Bits that begin exactly where the open run ends extend it, even over a frame border: a
        // run ending at 32768 continues with Add(32768, ...). Any gap closes the old run first, so
        // its length can still count as the best one.
        if (len == 0 || end != a) {
            Close();
            start = a;
        }
        len += n;
        end = a + n;
        return len >= wanted;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Shared part

int32_t CExtBitmapBase::LogError(int32_t code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(code, kSource, uint64_t(line));
    }
    return code;
}

// Splits the bitmap into frames of bytesPerFrame * 8 bits. With 4096 bytes a frame holds 32768
// bits, so 70000 bits give 3 frames and m_lastBits 4464, while 65536 bits give 2 frames and a full
// last one of 32768. On failure the earlier geometry stays as it was.
bool CExtBitmapBase::SetGeometry(uint64_t bits, uint32_t bytesPerFrame) {
    // Counts are 32-bit and bit positions inside a frame too.
    if (bytesPerFrame == 0 || bytesPerFrame > 0x10000000u) {
        return false;
    }
    m_frameBits = bytesPerFrame * 8;
    m_nFrames = (bits + m_frameBits - 1) / m_frameBits;
    const uint64_t rest = bits % m_frameBits;
    m_lastBits = bits == 0 ? 0 : (rest != 0 ? uint32_t(rest) : m_frameBits);
    m_nBits = bits;
    return true;
}

// Makes room for at least the given number of per-frame free counts. m_countFrames is the
// capacity, not the number of frames in use, so the array is not shrunk here and counts past
// m_nFrames may be stale; whoever adds frames must set their counts.
bool CExtBitmapBase::ResizeCounts(uint64_t frames) {
    if (frames <= m_countFrames && m_pFree != nullptr) {
        return true;
    }
    auto* counts =
        static_cast<uint32_t*>(m_pMm->Malloc(size_t(frames) * sizeof(uint32_t), api::kMallocZero));
    // The old array is still in place here, so a failed allocation leaves the existing counts
    // usable.
    if (counts == nullptr) {
        return false;
    }
    if (m_pFree != nullptr) {
        std::memcpy(counts, m_pFree, size_t(std::min(frames, m_countFrames)) * sizeof(uint32_t));
        m_pMm->Free(m_pFree);
    }
    m_pFree = counts;
    m_countFrames = frames;
    return true;
}

void CExtBitmapBase::FreeCounts() {
    if (m_pFree != nullptr) {
        m_pMm->Free(m_pFree);
    }
    m_pFree = nullptr;
    m_countFrames = 0;
}

// Sets or clears, depending on m_tail, the bits from m_lastBits up to storedBits. The bytes must
// be those of the last frame, because m_lastBits says nothing about the others. With m_lastBits 13
// and storedBits 16 it touches bits 13 to 15.
void CExtBitmapBase::FixPadding(uint8_t* bytes, uint32_t storedBits) const {
    if (m_lastBits < storedBits) {
        if (m_tail) {
            m_f.SetBits(bytes, m_lastBits, storedBits - m_lastBits);
        } else {
            m_f.ClearBits(bytes, m_lastBits, storedBits - m_lastBits);
        }
    }
}

// Bits in [m_zoneFirst, m_zoneEnd) are passed over by FindFree; their state in the bitmap is not
// touched, and IsFree or the counting methods do not look at the zone. Length 0 gives an empty
// zone.
void CExtBitmapBase::SetZone(uint64_t first, uint64_t length) {
    m_zoneFirst = first;
    // Comparing before adding keeps first + length from wrapping, which would put the end before
    // the start. An overlong zone reaches up to kNoBit instead.
    m_zoneEnd = length > kNoBit - first ? kNoBit : first + length;
}

// Length of the free run that starts at bit at of frame f, limited to max; 0 means that the bit at
// that place is used. Uniform frames are answered from their count, so data may be null for them.
// A mixed frame without data has no free bits.
uint64_t CExtBitmapBase::FreeRunIn(uint64_t f, const uint8_t* data, uint32_t at,
                                   uint32_t max) const {
    if (AllFree(f)) {
        return max;
    }
    if (AllUsed(f) || data == nullptr) {
        return 0;
    }
    return m_f.GetUsedBitPos(data, at, max);
}

// Counterpart of FreeRunIn for used bits. For the same arguments with max above 0, exactly one of
// the two gives a length above 0, which lets the scanning loops switch between them and still move
// forward.
uint64_t CExtBitmapBase::UsedRunIn(uint64_t f, const uint8_t* data, uint32_t at,
                                   uint32_t max) const {
    if (AllFree(f)) {
        return 0;
    }
    if (AllUsed(f) || data == nullptr) {
        return max;  // unreadable bits count as used
    }
    return m_f.GetFreeBitPos(data, at, max);
}

bool CExtBitmapBase::IsFree(uint64_t first, uint64_t count) {
    if (count == 0) {
        return true;
    }
    // Written as a subtraction because first + count could overflow. With m_nBits 100, IsFree(90,
    // 20) is false even if bits 90 to 99 are free.
    if (first >= m_nBits || count > m_nBits - first) {
        return false;  // bits past the end are used
    }
    while (count > 0) {
        const uint64_t f = first / m_frameBits;
        const uint32_t at = uint32_t(first - FrameStart(f));
        const uint32_t n = uint32_t(std::min<uint64_t>(count, FrameBits(f) - at));
        if (AllUsed(f)) {
            return false;
        }
        // Only a mixed frame needs its bits. Skipping FrameData for the others matters in the
        // windowed engine, where that call replaces the window and may first have to write the old
        // one out.
        if (!AllFree(f)) {
            const uint8_t* data = FrameData(f);
            if (data == nullptr || !m_f.AreBitsClear(data, at, n)) {
                return false;
            }
        }
        first += n;
        count -= n;
    }
    return true;
}

// Bits past the end count as used, so the range is cut to the bitmap where IsFree would refuse it.
// With m_nBits 100, IsUsed(90, 20) tests just bits 90 to 99.
bool CExtBitmapBase::IsUsed(uint64_t first, uint64_t count) {
    if (count == 0 || first >= m_nBits) {
        return true;
    }
    count = std::min(count, m_nBits - first);
    while (count > 0) {
        const uint64_t f = first / m_frameBits;
        const uint32_t at = uint32_t(first - FrameStart(f));
        const uint32_t n = uint32_t(std::min<uint64_t>(count, FrameBits(f) - at));
        if (AllFree(f)) {
            return false;
        }
        if (!AllUsed(f)) {
            const uint8_t* data = FrameData(f);
            if (data == nullptr || !m_f.AreBitsSet(data, at, n)) {
                return false;
            }
        }
        first += n;
        count -= n;
    }
    return true;
}

// Lowest free bit, or m_nBits when there is none. The zone is not considered, so the result may
// lie inside it. An unreadable mixed frame ends the search with m_nBits as well, unlike FindFree,
// which goes on to the next frame.
uint64_t CExtBitmapBase::GetFirstFree() {
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        if (AllUsed(f)) {
            continue;
        }
        if (AllFree(f)) {
            return FrameStart(f);
        }
        const uint8_t* data = FrameData(f);
        if (data == nullptr) {
            return m_nBits;
        }
        const uint64_t pos = m_f.GetFreeBitPos(data, 0, FrameBits(f));
        if (pos < FrameBits(f)) {
            return FrameStart(f) + pos;
        }
    }
    return m_nBits;
}

// Looks for a run of wanted free bits from hint up to the end, then again from 0 unless
// kFindNoWrap is given. Returns the length found, with its start in first, or 0 with first left
// unwritten. Without kFindExact a shorter run is accepted if no full one exists: for wanted 10 and
// free runs of 4 at 100 and 6 at 300 it returns 6 and start 300.
uint64_t CExtBitmapBase::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit,
                                  const uint64_t* alignment, uint64_t flags, uint64_t* first) {
    (void)alignment;
    if (wanted == 0 || m_nBits == 0) {
        return 0;
    }
    // The total alone can rule out an exact request, which spares a scan over all frames.
    if ((flags & kFindExact) != 0 && m_freeBits < wanted) {
        return 0;
    }
    // A hint inside the zone moves to the zone's end, which may be at or past the search end. The
    // check below must therefore come after this one.
    if (hint >= m_zoneFirst && hint < m_zoneEnd) {
        hint = m_zoneEnd;
    }
    const uint64_t end = limit != nullptr ? std::min(*limit, m_nBits) : m_nBits;
    const bool noWrap = (flags & kFindNoWrap) != 0;
    bool wrap = true;
    if (hint >= end) {
        if (noWrap) {
            return 0;
        }
        hint = 0;
        // Starting over at 0 makes the first pass cover the whole range, so a second one would
        // find nothing new.
        wrap = false;
    }

    RunTrack t;
    uint64_t found = kNoBit;
    // One pass over [from, to); true when a run of wanted bits was found.
    const auto pass = [&](uint64_t from, uint64_t to) {
        // The second pass must not continue a run left open by the first; closing it also enters
        // it as a candidate for the longest run.
        t.Close();
        if (from >= to) {
            return false;
        }
        for (uint64_t f = from / m_frameBits; f <= (to - 1) / m_frameBits; ++f) {
            const uint64_t fs = FrameStart(f);
            const uint64_t fe = std::min(fs + FrameBits(f), to);
            const uint64_t a = std::max(from, fs);
            if (AllUsed(f)) {
                t.Close();
                continue;
            }
            // [a, fe) without the zone: at most two segments.
            uint64_t segs[2][2];
            int nseg = 0;
            if (m_zoneEnd <= a || m_zoneFirst >= fe) {
                segs[nseg][0] = a;
                segs[nseg++][1] = fe;
            } else {
                if (m_zoneFirst > a) {
                    segs[nseg][0] = a;
                    segs[nseg++][1] = m_zoneFirst;
                }
                if (m_zoneEnd < fe) {
                    segs[nseg][0] = m_zoneEnd;
                    segs[nseg++][1] = fe;
                }
            }
            // In the windowed engine this pointer refers to the one shared window, so it holds
            // good just until another frame is fetched. Keep it inside a single turn of the loop.
            const uint8_t* data = nullptr;
            if (!AllFree(f) && nseg > 0) {
                data = FrameData(f);
                if (data == nullptr) {
                    t.Close();  // an unreadable frame has no free bits
                    continue;
                }
            }
            for (int s = 0; s < nseg; ++s) {
                uint64_t p = segs[s][0];
                const uint64_t e = segs[s][1];
                while (p < e) {
                    const uint64_t k = FreeRunIn(f, data, uint32_t(p - fs), uint32_t(e - p));
                    if (k > 0) {
                        if (t.Add(p, k, wanted)) {
                            // The start is taken at once, and the length reported is wanted,
                            // although the free run may go on beyond it.
                            found = t.start;
                            return true;
                        }
                        p += k;
                        // The run stays open when it reaches the end of the segment, so that free
                        // bits at the start of the next frame can extend it.
                        if (p >= e) {
                            break;
                        }
                    }
                    t.Close();
                    // At least one bit is stepped over, so the loop ends whatever UsedRunIn
                    // returns.
                    p += std::max<uint64_t>(1,
                                            UsedRunIn(f, data, uint32_t(p - fs), uint32_t(e - p)));
                }
            }
        }
        return false;
    };

    bool ok = pass(hint, end);
    if (!ok && wrap && hint != 0 && !noWrap) {
        // The second pass goes past hint by up to wanted bits, because a run may begin before hint
        // and end after it. With hint 100 and wanted 8 it scans [0, 108), or less if end comes
        // first. Stopping at 100 would miss a run at 96 to 103.
        const uint64_t to = wanted > end - hint ? end : hint + wanted;
        ok = pass(0, to);
    }
    // The run still open at the end of the last pass has to be closed before bestLen is read, or a
    // short run at the very end would be lost.
    t.Close();
    uint64_t start = found;
    uint64_t len = wanted;
    if (!ok) {
        if ((flags & kFindExact) != 0 || t.bestLen == 0) {
            return 0;
        }
        start = t.bestStart;
        len = t.bestLen;
    }
    // Marking comes before the start is handed out, so a failure here returns 0 and the caller
    // gets no run it does not own.
    if ((flags & kFindMarkUsed) != 0 && MarkAsUsed(start, len) != 0) {
        return 0;
    }
    if (first != nullptr) {
        *first = start;
    }
    return len;
}

// Walks all bits as alternating free and used runs. The result is built in a local copy and stored
// at the end, so an unreadable frame leaves the caller's structure untouched. The search zone has
// no effect here.
int32_t CExtBitmapBase::GetBitmapStat(BitmapStat* stat) {
    if (stat == nullptr) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    BitmapStat st{0, 0, 0, 0, kNoBit};
    RunTrack t;
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        const uint64_t fs = FrameStart(f);
        const uint32_t fb = FrameBits(f);
        const uint8_t* data = nullptr;
        if (!AllFree(f) && !AllUsed(f)) {
            data = FrameData(f);
            if (data == nullptr) {
                return LogError(Code(api::kErrInconsistent), __LINE__);
            }
        }
        uint32_t p = 0;
        while (p < fb) {
            const uint64_t k = FreeRunIn(f, data, p, fb - p);
            if (k > 0) {
                // A run is counted when it begins, not when a frame begins, so free space that
                // spans three frames adds 1 to FreeRuns and not 3.
                if (t.len == 0 || t.end != fs + p) {
                    ++st.FreeRuns;
                }
                // Here kNoBit serves as a length that is out of reach, so Add just tracks the run
                // and its result can be ignored.
                t.Add(fs + p, k, kNoBit);
                p += uint32_t(k);
                continue;
            }
            t.Close();
            const uint64_t u = UsedRunIn(f, data, p, fb - p);
            st.UsedBits += u;
            // Each later used run overwrites this, which leaves the last one. A run of 5 bits at
            // position 10 of the frame starting at 32768 gives 32782.
            st.LastUsedBit = fs + p + u - 1;
            p += uint32_t(u);
        }
    }
    t.Close();
    st.MaxFreeRun = t.bestLen;
    st.MaxFreeRunStart = t.bestStart;
    *stat = st;
    return 0;
}

// Counts the used bits from first to the end of the bitmap. A first at or past the end gives 0
// with success. On a read error count also holds 0, so the return code has to be checked.
int32_t CExtBitmapBase::GetNumberOfTailBits(uint64_t first, uint64_t* count) {
    if (count == nullptr) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    *count = 0;
    uint64_t used = 0;
    for (uint64_t f = first < m_nBits ? first / m_frameBits : m_nFrames; f < m_nFrames; ++f) {
        // Nonzero in the first frame at most, since later frames start beyond first and are
        // counted from their bit 0.
        const uint32_t at = first > FrameStart(f) ? uint32_t(first - FrameStart(f)) : 0;
        const uint32_t n = FrameBits(f) - at;
        if (AllUsed(f)) {
            used += n;
        } else if (!AllFree(f)) {
            const uint8_t* data = FrameData(f);
            if (data == nullptr) {
                return LogError(Code(api::kErrInconsistent), __LINE__);
            }
            used += m_f.GetNumberOfSetBits(data, at, n);
        }
    }
    *count = used;
    return 0;
}

// Used bits in the range, cut to the end of the bitmap. kNoBit reports an unreadable frame, so
// test for it before doing arithmetic with the result.
uint64_t CExtBitmapBase::CountUsed(uint64_t first, uint64_t count) {
    if (first >= m_nBits) {
        return 0;
    }
    count = std::min(count, m_nBits - first);
    uint64_t used = 0;
    while (count > 0) {
        const uint64_t f = first / m_frameBits;
        const uint32_t at = uint32_t(first - FrameStart(f));
        const uint32_t n = uint32_t(std::min<uint64_t>(count, FrameBits(f) - at));
        if (AllUsed(f)) {
            used += n;
        } else if (!AllFree(f)) {
            const uint8_t* data = FrameData(f);
            if (data == nullptr) {
                return kNoBit;
            }
            used += m_f.GetNumberOfSetBits(data, at, n);
        }
        first += n;
        count -= n;
    }
    return used;
}

// ---------------------------------------------------------------------------
// Sparse engine

CExtSpBitmap::CExtSpBitmap(api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : CExtBitmapBase(mm, log), UMemBased(mm) {}

CExtSpBitmap::~CExtSpBitmap() {
    Clear(false);
    // The scratch buffer is not in the frame table, so Clear does not release it.
    if (m_pScratch != nullptr) {
        m_pMm->Free(m_pScratch);
    }
}

void CExtSpBitmap::Destroy() {
    delete this;
}

// Gives a frame buffer with all bits set or all clear and counts it in m_buffers. Whoever frees
// such a buffer directly, and not through DropBuffer, must lower m_buffers as well, as Init does.
uint8_t* CExtSpBitmap::NewBuffer(bool ones) {
    auto* buf = static_cast<uint8_t*>(m_pMm->Malloc(FrameBytes(), uint32_t{0}));
    if (buf == nullptr) {
        return nullptr;
    }
    std::memset(buf, ones ? 0xFF : 0x00, FrameBytes());
    m_peakBuffers = std::max(m_peakBuffers, ++m_buffers);
    return buf;
}

void CExtSpBitmap::DropBuffer(uint64_t f) {
    uint8_t* buf = Buffer(f);
    if (buf != nullptr) {
        m_pMm->Free(buf);
        --m_buffers;
        SetBuffer(f, nullptr);
    }
}

// Releases all frame buffers. With keepTables the table and count arrays stay allocated for reuse
// by Init, and the geometry and counts keep their old values until Init replaces them.
void CExtSpBitmap::Clear(bool keepTables) {
    if (m_pTable != nullptr) {
        // Runs over the table's capacity and not m_nFrames, as the table may have more room than
        // the current bitmap uses.
        for (uint64_t f = 0; f < m_tableFrames; ++f) {
            DropBuffer(f);
            m_pTable[f] = 0;
        }
    }
    m_buffers = 0;
    m_peakBuffers = 0;
    m_freeBits = 0;
    if (!keepTables) {
        if (m_pTable != nullptr) {
            m_pMm->Free(m_pTable);
        }
        m_pTable = nullptr;
        m_tableFrames = 0;
        FreeCounts();
        m_nFrames = 0;
        m_nBits = 0;
    }
}

bool CExtSpBitmap::ResizeTable(uint64_t frames) {
    if (frames > m_tableFrames || m_pTable == nullptr) {
        // Room for one entry at least gives even a bitmap of 0 bits a table, so a null m_pTable
        // means not set up or cleared.
        const uint64_t room = std::max<uint64_t>(frames, 1);
        auto* table = static_cast<uint64_t*>(
            m_pMm->Malloc(size_t(room) * sizeof(uint64_t), api::kMallocZero));
        if (table == nullptr) {
            return false;
        }
        if (m_pTable != nullptr) {
            // Copying the words moves the frame buffers to the new table together with their
            // flags; the old table can then be freed without touching the buffers.
            std::memcpy(table, m_pTable, size_t(m_tableFrames) * sizeof(uint64_t));
            m_pMm->Free(m_pTable);
        }
        m_pTable = table;
        m_tableFrames = room;
    }
    return ResizeCounts(std::max<uint64_t>(frames, 1));
}

void CExtSpBitmap::SumFree() {
    m_freeBits = 0;
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        m_freeBits += m_pFree[f];
    }
}

// Without ops all bits start free and no buffers are needed. With ops each frame is read and
// counted, and just the mixed ones keep a buffer. After a failed read the frames read so far keep
// their counts and the rest stay used, so FindFree cannot hand out bits that were not loaded.
int32_t CExtSpBitmap::Init(uint64_t bits, uint32_t bytesPerFrame, const bitmap_operations* ops,
                           void* context) {
    // The bit routines depend on m_bigEndian, so that must be set before Init, and this call has
    // to precede the counting below.
    m_f.InitFuncs(m_bigEndian);
    Clear(true);
    m_dirty = false;
    m_zoneFirst = m_zoneEnd = 0;
    m_pfnChange = nullptr;
    m_pChangeCtx = nullptr;
    if (!SetGeometry(bits, bytesPerFrame) || (ops != nullptr && ops->read == nullptr)) {
        m_nBits = m_nFrames = 0;
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    if (!ResizeTable(m_nFrames)) {
        m_nBits = m_nFrames = 0;
        return LogError(Code(api::kErrNoMemory), __LINE__);
    }
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        m_pTable[f] = 0;
        m_pFree[f] = FrameBits(f);
    }
    m_freeBits = bits;
    if (ops == nullptr) {
        return 0;
    }
    // Frames not read (after an error) count as used.
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        m_pFree[f] = 0;
    }
    m_freeBits = 0;
    uint8_t* spare = nullptr;
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        // The buffer of a uniform frame is passed on to the next read, so a long stretch of
        // all-free or all-used frames needs one allocation in total.
        uint8_t* buf = spare != nullptr ? spare : NewBuffer(false);
        spare = nullptr;
        if (buf == nullptr) {
            return LogError(Code(api::kErrNoMemory), __LINE__);
        }
        const uint32_t fb = FrameBits(f);
        uint64_t offset = f * FrameBytes();
        const int32_t rc = ops->read(context, offset, (fb + 7) / 8, buf);
        if (rc != 0) {
            // This buffer has not been entered in the table yet, so Clear would not find it.
            m_pMm->Free(buf);
            --m_buffers;
            return LogError(rc, __LINE__);
        }
        const uint32_t used = uint32_t(m_f.GetNumberOfSetBits(buf, 0, fb));
        m_pFree[f] = fb - used;
        m_freeBits += fb - used;
        if (used != 0 && used != fb) {
            SetBuffer(f, buf);
        } else {
            spare = buf;
        }
    }
    if (spare != nullptr) {
        m_pMm->Free(spare);
        --m_buffers;
    }
    return 0;
}

// Marks n bits inside one frame and keeps the rule that a buffer exists just for mixed frames. A
// uniform frame gets its buffer on the first partial change, and a mixed one loses it as soon as
// it becomes uniform.
int32_t CExtSpBitmap::MarkFrame(uint64_t f, uint32_t at, uint32_t n, bool used) {
    const uint32_t fb = FrameBits(f);
    uint8_t* buf = Buffer(f);
    uint32_t changed = 0;
    if (used ? AllUsed(f) : AllFree(f)) {
        // nothing changes
    } else if (used ? AllFree(f) : AllUsed(f)) {
        changed = n;
        if (n != fb) {
            // The new buffer shows the frame as it was, hence !used. Marking bits 5 to 14 used in
            // an all-free frame starts from zeros, sets those 10 bits and lowers the count by 10.
            buf = NewBuffer(!used);
            if (buf == nullptr) {
                return Code(api::kErrNoMemory);
            }
            if (used) {
                m_f.SetBits(buf, at, n);
            } else {
                m_f.ClearBits(buf, at, n);
            }
            SetBuffer(f, buf);
        }
    } else {
        if (buf == nullptr) {
            return Code(api::kErrInconsistent);  // mixed by its count, yet no bits
        }
        // The count must be taken before the bits change. If 3 of 8 bits are set, marking them
        // used changes 5 and marking them free changes 3; adding n each time would make m_pFree
        // drift away from the bits.
        const uint32_t set = uint32_t(m_f.GetNumberOfSetBits(buf, at, n));
        changed = used ? n - set : set;
        if (used) {
            m_f.SetBits(buf, at, n);
        } else {
            m_f.ClearBits(buf, at, n);
        }
    }
    if (used) {
        m_pFree[f] -= changed;
        m_freeBits -= changed;
    } else {
        m_pFree[f] += changed;
        m_freeBits += changed;
    }
    if (AllFree(f) || AllUsed(f)) {
        DropBuffer(f);
    }
    m_pTable[f] |= kChanged;
    m_dirty = true;
    return 0;
}

// Splits the range at frame borders. If a frame fails, the frames before it stay marked, so an
// error does not mean that nothing has changed.
int32_t CExtSpBitmap::Mark(uint64_t first, uint64_t count, bool used) {
    // The callback gets the range as the caller gave it, before any check or cut, and is also
    // called for a count of 0.
    if (m_pfnChange != nullptr) {
        m_pfnChange(first, count, used ? 1 : 0, m_pChangeCtx);
    }
    if (count == 0) {
        return 0;
    }
    if (first >= m_nBits) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    int32_t rc = 0;
    // With m_nBits 100, marking 20 bits at 90 marks 90 to 99 and still returns kErrInvalid.
    if (count > m_nBits - first) {
        count = m_nBits - first;
        rc = Code(api::kErrInvalid);  // the part past the end is not marked
    }
    while (count > 0) {
        const uint64_t f = first / m_frameBits;
        const uint32_t at = uint32_t(first - FrameStart(f));
        const uint32_t n = uint32_t(std::min<uint64_t>(count, FrameBits(f) - at));
        const int32_t frc = MarkFrame(f, at, n, used);
        if (frc != 0) {
            return LogError(frc, __LINE__);
        }
        first += n;
        count -= n;
    }
    return rc != 0 ? LogError(rc, __LINE__) : 0;
}

int32_t CExtSpBitmap::MarkAsFree(uint64_t first, uint64_t count) {
    return Mark(first, count, false);
}

int32_t CExtSpBitmap::MarkAsUsed(uint64_t first, uint64_t count) {
    return Mark(first, count, true);
}

// Copies bytes, not bits: offset and count are byte positions in the stored bitmap, whose size is
// taken as whole frames. Frames without a buffer are filled in from their count.
int32_t CExtSpBitmap::GetBitmap(void* dst, uint64_t offset, uint64_t count) const {
    const uint64_t fbytes = FrameBytes();
    if (dst == nullptr || fbytes == 0 || offset > m_nFrames * fbytes ||
        count > m_nFrames * fbytes - offset) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t at = offset;
    while (at < offset + count) {
        const uint64_t f = at / fbytes;
        const uint64_t in = at - f * fbytes;
        const uint64_t n = std::min(fbytes - in, offset + count - at);
        const uint8_t* buf = Buffer(f);
        if (buf != nullptr) {
            std::memcpy(out + (at - offset), buf + in, n);
        } else {
            std::memset(out + (at - offset), AllUsed(f) ? 0xFF : 0x00, n);
        }
        at += n;
    }
    // Padding past the last bit, where the span reaches it.
    const uint64_t padFirst = m_nBits;
    const uint64_t padEnd = m_nFrames * m_frameBits;
    // Bit positions are absolute here and become relative to out by subtracting offset * 8. With
    // 20 bits in one 4-byte frame, a request for 2 bytes at offset 2 gives a = 20 and e = 32, so
    // bits 4 to 15 of out are padding.
    const uint64_t a = std::max(padFirst, offset * 8);
    const uint64_t e = std::min(padEnd, (offset + count) * 8);
    if (a < e) {
        if (m_tail) {
            m_f.SetBits(out, a - offset * 8, e - a);
        } else {
            m_f.ClearBits(out, a - offset * 8, e - a);
        }
    }
    return 0;
}

// Writes the frames flagged kChanged, in ascending order. A uniform frame has no buffer, so its
// bytes are produced in m_pScratch, which is kept for later calls.
int32_t CExtSpBitmap::Write(const bitmap_operations* ops, void* context) {
    if (ops == nullptr || ops->write == nullptr) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    bool all = true;
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        if ((m_pTable[f] & kChanged) == 0) {
            continue;
        }
        m_pTable[f] &= ~kChanged;
        uint8_t* src = Buffer(f);
        if (src == nullptr) {
            if (m_pScratch == nullptr) {
                m_pScratch = static_cast<uint8_t*>(m_pMm->Malloc(FrameBytes(), uint32_t{0}));
                if (m_pScratch == nullptr) {
                    m_pTable[f] |= kChanged;
                    return LogError(Code(api::kErrNoMemory), __LINE__);
                }
            }
            src = m_pScratch;
            std::memset(src, AllUsed(f) ? 0xFF : 0x00, FrameBytes());
        }
        const bool last = f + 1 == m_nFrames;
        // With set padding the last frame goes out whole, its tail all ones.
        uint32_t bytes = FrameBytes();
        if (last) {
            // Without m_tail just the bytes that hold bits are written: m_lastBits 13 gives 2
            // bytes with bits 13 to 15 cleared. The padding may be changed in the live buffer
            // because the free counts cover FrameBits bits and ignore it.
            FixPadding(src, m_tail ? m_frameBits : (m_lastBits + 7) / 8 * 8);
            if (!m_tail) {
                bytes = (m_lastBits + 7) / 8;
            }
        }
        uint64_t offset = f * FrameBytes();
        const int32_t rc = ops->write(context, offset, bytes, src);
        if (rc != 0) {
            all = false;
            return LogError(rc, __LINE__);
        }
    }
    if (all) {
        m_dirty = false;
    }
    return 0;
}

// Changes the size in memory and flags the touched frames; storing them is left to Write. Added
// bits are free, and bits cut off are forgotten.
int32_t CExtSpBitmap::Resize(uint64_t bits) {
    if (m_frameBits == 0) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    const uint64_t oldFrames = m_nFrames;
    // The old last frame's length must be saved, as SetGeometry overwrites m_lastBits.
    const uint32_t oldLast = m_lastBits;
    const uint64_t frames = (bits + m_frameBits - 1) / m_frameBits;
    if (!ResizeTable(frames)) {
        return LogError(Code(api::kErrNoMemory), __LINE__);
    }
    const uint64_t oldBits = m_nBits;
    SetGeometry(bits, FrameBytes());
    if (bits > oldBits) {
        if (oldFrames > 0) {
            // The old last frame's bits past the old end become free.
            const uint64_t f = oldFrames - 1;
            // With 32768-bit frames, growing from 40000 to 70000 bits gives oldLast 7232 and grow
            // 25536 for frame 1. Frame 2 is new and gets 4464 free bits.
            const uint32_t grow = FrameBits(f) - oldLast;
            if (grow > 0) {
                const uint32_t wasFree = m_pFree[f];
                if (wasFree == oldLast) {
                    // all free before: stays all free
                } else {
                    uint8_t* buf = Buffer(f);
                    if (buf == nullptr) {
                        // No buffer and not all free means that the frame was all used, so it
                        // starts as ones and the added part is cleared next. The clearing also
                        // removes padding that may have been stored as ones.
                        buf = NewBuffer(true);
                        if (buf == nullptr) {
                            return LogError(Code(api::kErrNoMemory), __LINE__);
                        }
                        SetBuffer(f, buf);
                    }
                    m_f.ClearBits(buf, oldLast, grow);
                }
                m_pFree[f] = wasFree + grow;
            }
            m_pTable[f] |= kChanged;
        }
        for (uint64_t f = oldFrames; f < frames; ++f) {
            m_pTable[f] = kChanged;
            m_pFree[f] = FrameBits(f);
        }
    } else if (bits < oldBits) {
        for (uint64_t f = frames; f < oldFrames; ++f) {
            DropBuffer(f);
            m_pTable[f] = 0;
        }
        if (frames > 0) {
            const uint64_t f = frames - 1;
            const uint32_t fb = FrameBits(f);
            uint8_t* buf = Buffer(f);
            // A buffer may hold used bits past the new end, so the rest is counted afresh. Without
            // one the frame was uniform and stays so, but an all-free count has to drop to the
            // new, shorter length.
            if (buf != nullptr) {
                m_pFree[f] = fb - uint32_t(m_f.GetNumberOfSetBits(buf, 0, fb));
            } else {
                m_pFree[f] = m_pFree[f] == 0 ? 0 : fb;
            }
            if (AllFree(f) || AllUsed(f)) {
                DropBuffer(f);
            }
            m_pTable[f] |= kChanged;
        }
    }
    SumFree();
    m_dirty = true;
    return 0;
}

// Returns a distance, not a position: the number of free bits from first up to the first used one,
// limited by count and the end of the bitmap. If bits 10 to 14 are free and 15 is used,
// GetUsedBit(10, 100) gives 5.
uint64_t CExtSpBitmap::GetUsedBit(uint64_t first, uint64_t count) {
    uint64_t len = 0;
    while (len < count && first + len < m_nBits) {
        const uint64_t p = first + len;
        const uint64_t f = p / m_frameBits;
        const uint32_t at = uint32_t(p - FrameStart(f));
        const uint32_t max = uint32_t(std::min<uint64_t>(count - len, FrameBits(f) - at));
        const uint64_t k = FreeRunIn(f, Buffer(f), at, max);
        len += k;
        if (k < max) {
            break;
        }
    }
    return len;
}

// Mirror of GetUsedBit: the result is the number of used bits in front of the first free one.
uint64_t CExtSpBitmap::GetFreeBit(uint64_t first, uint64_t count) {
    uint64_t len = 0;
    while (len < count && first + len < m_nBits) {
        const uint64_t p = first + len;
        const uint64_t f = p / m_frameBits;
        const uint32_t at = uint32_t(p - FrameStart(f));
        const uint32_t max = uint32_t(std::min<uint64_t>(count - len, FrameBits(f) - at));
        const uint64_t k = UsedRunIn(f, Buffer(f), at, max);
        len += k;
        if (k < max) {
            break;
        }
    }
    return len;
}

// ---------------------------------------------------------------------------
// Windowed engine

CExtWndBitmap::CExtWndBitmap(api::IBaseMemoryManager* mm, api::IBaseLog* log)
    : CExtBitmapBase(mm, log), UMemBased(mm) {
    m_windowed = true;
}

CExtWndBitmap::~CExtWndBitmap() {
    Dtor();
}

// Releases the window without writing it, so changes that should be kept need a Write beforehand.
void CExtWndBitmap::Dtor() {
    if (m_pWindow != nullptr) {
        m_pMm->Free(m_pWindow);
    }
    m_pWindow = nullptr;
    m_windowBytes = 0;
    m_window = kNoWindow;
    m_windowChanged = false;
    FreeCounts();
    m_initialised = false;
}

void CExtWndBitmap::Destroy() {
    delete this;
}

// Sets up the counts and one frame-sized window and keeps ops and context for later reads and
// writes, so both must outlive their use here. No frame is read. A locked bitmap refuses to be set
// up again.
int32_t CExtWndBitmap::Init(uint64_t bits, uint32_t bytesPerFrame, const bitmap_operations* ops,
                            void* context) {
    m_f.InitFuncs(m_bigEndian);
    if (m_locked) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    m_initialised = false;
    if (!SetGeometry(bits, bytesPerFrame)) {
        m_nBits = m_nFrames = 0;
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    m_freeBits = bits;
    m_window = kNoWindow;
    m_windowChanged = false;
    m_zoneFirst = m_zoneEnd = 0;
    m_pOps = ops;
    m_pCtx = context;
    // An existing window of the right size is reused; its old contents do not matter because
    // m_window is kNoWindow.
    if (m_pWindow == nullptr || m_windowBytes != bytesPerFrame) {
        if (m_pWindow != nullptr) {
            m_pMm->Free(m_pWindow);
        }
        m_pWindow = static_cast<uint8_t*>(m_pMm->Malloc(bytesPerFrame, api::kMallocZero));
        m_windowBytes = m_pWindow != nullptr ? bytesPerFrame : 0;
        if (m_pWindow == nullptr) {
            m_nBits = m_nFrames = 0;
            return LogError(Code(api::kErrNoMemory), __LINE__);
        }
    }
    if (!ResizeCounts(std::max<uint64_t>(m_nFrames, 1))) {
        m_nBits = m_nFrames = 0;
        return LogError(Code(api::kErrNoMemory), __LINE__);
    }
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        // With ops each frame starts at count 0 and is taken as fully used until its count is
        // raised, for example by MarkAsFree.
        m_pFree[f] = ops != nullptr ? 0 : FrameBits(f);
    }
    if (ops != nullptr) {
        m_freeBits = 0;
    }
    m_initialised = true;
    return 0;
}

int32_t CExtWndBitmap::ReadFrame(uint64_t f, uint8_t* dst) const {
    if (m_pOps == nullptr || m_pOps->read == nullptr) {
        return Code(api::kErrInvalid);
    }
    uint64_t offset = f * FrameBytes();
    return m_pOps->read(m_pCtx, offset, (FrameBits(f) + 7) / 8, dst);
}

int32_t CExtWndBitmap::WriteFrame(uint64_t f, const uint8_t* src) {
    if (m_pOps == nullptr || m_pOps->write == nullptr) {
        return Code(api::kErrInvalid);
    }
    const bool last = f + 1 == m_nFrames;
    // The last frame is written whole if m_tail is set, else up to the byte that holds the last
    // bit: m_lastBits 4464 gives 558 bytes.
    const uint32_t bytes = (m_tail || !last) ? FrameBytes() : (m_lastBits + 7) / 8;
    uint64_t offset = f * FrameBytes();
    return m_pOps->write(m_pCtx, offset, bytes, src);
}

// Writes the window out if it has changes. The bitmap's geometry must still be the one the window
// was filled under, because padding and write size follow from m_lastBits.
int32_t CExtWndBitmap::SyncWindow() {
    if (m_window == kNoWindow || !m_windowChanged) {
        return 0;
    }
    if (m_window >= m_nFrames) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    if (m_window + 1 == m_nFrames) {
        FixPadding(m_pWindow, m_frameBits);
    }
    m_windowChanged = false;
    const int32_t rc = WriteFrame(m_window, m_pWindow);
    if (rc != 0) {
        return LogError(rc, __LINE__);
    }
    return 0;
}

// Makes the window hold the given frame. Changes of the frame held before are written first, since
// there is no other copy of them. Uniform frames are built from their count without a read.
int32_t CExtWndBitmap::ReadWindow(uint64_t frame) {
    if (frame == m_window) {
        return 0;
    }
    if (frame >= m_nFrames || m_pWindow == nullptr) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    int32_t rc = SyncWindow();
    if (rc != 0) {
        return LogError(rc, __LINE__);
    }
    // Cleared before the window is overwritten, so a failed read does not leave half-read bytes
    // passing for the old frame.
    m_window = kNoWindow;
    if (AllUsed(frame)) {
        std::memset(m_pWindow, 0xFF, m_windowBytes);
    } else if (AllFree(frame)) {
        std::memset(m_pWindow, 0x00, m_windowBytes);
    } else {
        rc = ReadFrame(frame, m_pWindow);
        if (rc != 0) {
            return LogError(rc, __LINE__);
        }
    }
    m_window = frame;
    m_windowChanged = false;
    return 0;
}

// Used by Mark for frames known to be uniform. The ones argument describes the frame before the
// change, and the caller then changes its bits in the window.
int32_t CExtWndBitmap::TakeUniform(uint64_t f, bool ones) {
    if (f == m_window) {
        return 0;  // the window already holds the frame's bits
    }
    const int32_t rc = SyncWindow();
    if (rc != 0) {
        return LogError(rc, __LINE__);
    }
    std::memset(m_pWindow, ones ? 0xFF : 0x00, m_windowBytes);
    m_window = f;
    m_windowChanged = false;
    return 0;
}

// The pointer refers to the shared window and its contents change with the next frame fetched.
// Null means that the old window could not be written or the new frame could not be read.
const uint8_t* CExtWndBitmap::FrameData(uint64_t frame) {
    return ReadWindow(frame) == 0 ? m_pWindow : nullptr;
}

// Works on one frame at a time through the window. Moving to the next frame writes the changed one
// out, so marking a long range causes writes along the way, and the last frame stays in the window
// until SyncWindow.
int32_t CExtWndBitmap::Mark(uint64_t first, uint64_t count, bool used) {
    if (m_pfnChange != nullptr) {
        m_pfnChange(first, count, used ? 1 : 0, m_pChangeCtx);
    }
    if (count == 0) {
        return 0;
    }
    if (first >= m_nBits) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    int32_t rc = 0;
    if (count > m_nBits - first) {
        count = m_nBits - first;
        rc = Code(api::kErrInvalid);
    }
    while (count > 0) {
        const uint64_t f = first / m_frameBits;
        const uint32_t at = uint32_t(first - FrameStart(f));
        const uint32_t n = uint32_t(std::min<uint64_t>(count, FrameBits(f) - at));
        uint32_t changed = 0;
        if (!(used ? AllUsed(f) : AllFree(f))) {
            const bool uniform = used ? AllFree(f) : AllUsed(f);
            // Mark asks for the old state, so !used is passed: a frame about to get used bits
            // starts out all free.
            const int32_t frc = uniform ? TakeUniform(f, !used) : ReadWindow(f);
            if (frc != 0) {
                return LogError(frc, __LINE__);
            }
            const uint32_t set = uint32_t(m_f.GetNumberOfSetBits(m_pWindow, at, n));
            changed = used ? n - set : set;
            if (used) {
                m_f.SetBits(m_pWindow, at, n);
                m_pFree[f] -= changed;
                m_freeBits -= changed;
            } else {
                m_f.ClearBits(m_pWindow, at, n);
                m_pFree[f] += changed;
                m_freeBits += changed;
            }
            // Bits that already had the wanted state leave the window unchanged and cause no
            // write.
            if (changed != 0) {
                m_windowChanged = true;
            }
        }
        first += n;
        count -= n;
    }
    return rc != 0 ? LogError(rc, __LINE__) : 0;
}

int32_t CExtWndBitmap::MarkAsFree(uint64_t first, uint64_t count) {
    return Mark(first, count, false);
}

int32_t CExtWndBitmap::MarkAsUsed(uint64_t first, uint64_t count) {
    return Mark(first, count, true);
}

int32_t CExtWndBitmap::GetBitmap(void* dst, uint64_t offset, uint64_t count) const {
    if (dst == nullptr || m_pOps == nullptr || m_pOps->read == nullptr) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    uint64_t at = offset;
    const int32_t rc = m_pOps->read(m_pCtx, at, count, dst);
    if (rc != 0) {
        return LogError(rc, __LINE__);
    }
    // The bytes just read lack the window's unwritten changes, so these are laid over them. One
    // overlay is enough because a single frame at most is pending. With 4096-byte frames, window 2
    // and a request for 400 bytes at 8000, the 208 bytes from 8192 go to dst + 192.
    if (m_window != kNoWindow && m_windowChanged) {
        const uint64_t ws = m_window * FrameBytes();
        const uint64_t a = std::max(ws, offset);
        const uint64_t e = std::min<uint64_t>(ws + FrameBytes(), offset + count);
        if (a < e) {
            std::memcpy(static_cast<uint8_t*>(dst) + (a - offset), m_pWindow + (a - ws), e - a);
        }
    }
    return 0;
}

// Given ops replace the stored ones for later reads and writes too, not just for this call. The
// window is all there is to write, as earlier frames went out when it moved on.
int32_t CExtWndBitmap::Write(const bitmap_operations* ops, void* context) {
    if (ops != nullptr) {
        m_pOps = ops;
        m_pCtx = context;
    }
    const int32_t rc = SyncWindow();
    return rc != 0 ? LogError(rc, __LINE__) : 0;
}

int32_t CExtWndBitmap::Resize(uint64_t bits) {
    if (!m_initialised || m_frameBits == 0) {
        return LogError(Code(api::kErrInvalid), __LINE__);
    }
    // Must come before any change of size, while the window's frame and its length still match the
    // old geometry.
    int32_t rc = SyncWindow();
    if (rc != 0) {
        return LogError(rc, __LINE__);
    }
    const uint64_t oldFrames = m_nFrames;
    const uint32_t oldLast = m_lastBits;
    const uint64_t oldBits = m_nBits;
    const uint64_t frames = (bits + m_frameBits - 1) / m_frameBits;
    if (!ResizeCounts(std::max<uint64_t>(frames, 1))) {
        return LogError(Code(api::kErrNoMemory), __LINE__);
    }
    for (uint64_t f = oldFrames; f < frames; ++f) {
        m_pFree[f] = 0;
    }
    if (bits > oldBits) {
        // Only the old last frame holds old bits among the frames touched.
        if (oldFrames > 0) {
            // The old last frame is loaded under the old geometry. After SetGeometry its count
            // would be compared with the new length, and an all-free frame would no longer be
            // recognised as such.
            rc = ReadWindow(oldFrames - 1);
            if (rc != 0) {
                return LogError(rc, __LINE__);
            }
        }
        SetGeometry(bits, FrameBytes());
        // Starts with the old last frame, whose new part is cleared, and goes on through the added
        // ones. Each is written at once because they all share the one window; the new last frame
        // is the one that stays in it.
        for (uint64_t f = oldFrames > 0 ? oldFrames - 1 : 0; f < frames; ++f) {
            const uint32_t fb = FrameBits(f);
            if (f >= oldFrames) {
                std::memset(m_pWindow, 0, m_windowBytes);
            } else if (oldLast < fb) {
                m_f.ClearBits(m_pWindow, oldLast, fb - oldLast);
            }
            m_pFree[f] = fb - uint32_t(m_f.GetNumberOfSetBits(m_pWindow, 0, fb));
            if (f + 1 == frames) {
                FixPadding(m_pWindow, m_frameBits);
            }
            m_window = f;
            m_windowChanged = false;
            rc = WriteFrame(f, m_pWindow);
            if (rc != 0) {
                return LogError(rc, __LINE__);
            }
        }
    } else if (bits < oldBits) {
        if (m_window != kNoWindow && m_window >= frames) {
            m_window = kNoWindow;  // its changes were written above
        }
        const uint64_t keepBits = frames * uint64_t(m_frameBits);
        // True if the new end falls inside a frame. With 32768-bit frames, 70000 bits need 3
        // frames or 98304 bits, so the last is cut; 65536 bits fill 2 frames exactly and need just
        // the new geometry.
        if (frames > 0 && bits < keepBits) {
            // The new last frame is cut: recount it and pad its new end.
            rc = ReadWindow(frames - 1);
            if (rc != 0) {
                return LogError(rc, __LINE__);
            }
            SetGeometry(bits, FrameBytes());
            const uint32_t fb = FrameBits(frames - 1);
            m_pFree[frames - 1] = fb - uint32_t(m_f.GetNumberOfSetBits(m_pWindow, 0, fb));
            FixPadding(m_pWindow, m_frameBits);
            // The cut frame is left pending, unlike the frames written during growth, and goes out
            // with the next SyncWindow.
            m_windowChanged = true;
        } else {
            SetGeometry(bits, FrameBytes());
        }
    }
    m_freeBits = 0;
    for (uint64_t f = 0; f < m_nFrames; ++f) {
        m_freeBits += m_pFree[f];
    }
    return 0;
}

}  // namespace VOZD::ExtFS2
