#include "vozd/api/wnd_bitmap.h"

#include <algorithm>
#include <cstring>

#include "vozd/api/block_search.h"

namespace api {

using detail::Code;

struct CWndBitmap::Scan {
    static constexpr bool kZoneFromEntry = true;
    CWndBitmap& bm;
    uint8_t Shift() const { return bm.m_frameShift; }
    uint32_t BlockBits(uint64_t f) const { return bm.FrameBits(f); }
    uint32_t FreeCount(uint64_t f) const { return bm.m_pFree[f]; }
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

void CWndBitmap::Dtor() {
    if (m_pWindow != nullptr)
        m_pMemMgr->Free(m_pWindow);
    if (m_pFree != nullptr)
        m_pMemMgr->Free(m_pFree);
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

void CWndBitmap::FixPadding(uint8_t* bytes, uint32_t frameBits, uint32_t storedBytes) const {
    const uint64_t pad = uint64_t{storedBytes} * 8 - frameBits;
    if (pad == 0)
        return;
    if (m_tail) {
        SetBits(bytes, frameBits, pad);
    } else {
        ClearBits(bytes, frameBits, pad);
    }
}

int32_t CWndBitmap::Init(uint64_t bits, uint32_t frameSize, const bitmap_operations* ops,
                         void* context) {
    const uint32_t bytes = detail::BlockBytesFor(frameSize);
    if (bits > kBitmapMaxBits || bytes == 0)
        return Code(kErrInvalid);
    InitFuncs(m_bigEndian);
    m_windowFrame = kNoBit;
    m_runBound = kNoBit;
    m_windowDirty = false;
    m_zoneFirst = m_zoneEnd = 0;
    m_pOps = ops;
    m_pOpsCtx = context;
    m_frameBits = bytes * 8;
    m_frameShift = detail::Log2(m_frameBits);
    const uint64_t frames = (BitmapByteSize(bits) + bytes - 1) / bytes;
    m_lastBits = bits % m_frameBits != 0 ? static_cast<uint32_t>(bits % m_frameBits) : m_frameBits;
    if (m_pWindow == nullptr || m_windowBytes < bytes) {
        if (m_pWindow != nullptr)
            m_pMemMgr->Free(m_pWindow);
        m_pWindow = static_cast<uint8_t*>(m_pMemMgr->Malloc(bytes, kMallocZero));
        m_windowBytes = m_pWindow != nullptr ? bytes : 0;
    }
    if (m_pFree == nullptr || frames != m_nFrames) {
        if (m_pFree != nullptr)
            m_pMemMgr->Free(m_pFree);
        m_pFree = frames != 0 ? static_cast<uint16_t*>(m_pMemMgr->Malloc(frames * 2, uint32_t{0}))
                              : nullptr;
    }
    if (m_pWindow == nullptr || (frames != 0 && m_pFree == nullptr)) {
        m_nFrames = 0;
        m_nBits = 0;
        m_freeBits = 0;
        return Code(kErrNoMemory);
    }
    m_nFrames = frames;
    m_nBits = bits;
    if (frames != 0)
        std::memset(m_pFree, 0, frames * 2);
    // Frames count as used until the storage says otherwise, and the free
    // total agrees with them.
    m_freeBits = 0;
    if (ops != nullptr)
        ReScan();
    if (m_pLog != nullptr) {
        m_pLog->Trace(kLogTrace, 6, "Bitmap: Bits %lx, frames %lx x %x, free %lx", m_nBits,
                      m_nFrames, bytes, m_freeBits);
    }
    m_initialised = true;
    return 0;
}

int32_t CWndBitmap::ReScan() {
    SyncWindow();
    m_windowFrame = kNoBit;
    m_freeBits = 0;
    m_runBound = kNoBit;
    if (m_nFrames != 0)
        std::memset(m_pFree, 0, m_nFrames * 2);
    if (m_pOps == nullptr || m_pOps->read == nullptr)
        return Code(kErrInvalid);
    const uint64_t total = BitmapByteSize(m_nBits);
    const uint32_t frameBytes = FrameBytes();
    uint8_t* large = nullptr;
    uint64_t chunkBytes = frameBytes;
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
    for (uint64_t off = 0; off < total; off += chunkBytes) {
        const uint64_t n = std::min(chunkBytes, total - off);
        uint64_t at = off;
        // A failure leaves the frames not read counted as used.
        if (m_pOps->read(m_pOpsCtx, at, n, buf) != 0)
            break;
        for (uint64_t f = off / frameBytes; f < m_nFrames && f * frameBytes < off + n; ++f) {
            const uint32_t bits = FrameBits(f);
            const uint8_t* p = buf + (f * frameBytes - off);
            const uint32_t free = bits - static_cast<uint32_t>(GetNumberOfSetBits(p, 0, bits));
            if (free != 0) {
                m_pFree[f] = static_cast<uint16_t>(free);
                m_freeBits += free;
            }
        }
    }
    if (large != nullptr)
        m_pMemMgr->Free(large);
    return 0;
}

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
    int32_t rc = SyncWindow();
    if (rc != 0) {
        Error(rc, __LINE__);
        return rc;
    }
    m_windowFrame = kNoBit;
    const uint32_t bits = FrameBits(frame);
    const uint32_t own = (bits + 7) / 8;
    const uint32_t n = (own + 7) / 8 * 8;
    const uint32_t free = m_pFree[frame];
    if (free == 0) {
        std::memset(m_pWindow, 0xFF, n);
    } else if (free == bits) {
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
    }
    m_windowFrame = frame;
    return 0;
}

bool CWndBitmap::IsFree(uint64_t first, uint64_t count) {
    if (first >= m_nBits)
        return false;
    count = std::min(count, m_nBits - first);
    uint64_t f = first >> m_frameShift;
    uint32_t off = static_cast<uint32_t>(first & (m_frameBits - 1));
    for (; count != 0 && f < m_nFrames; ++f, off = 0) {
        const uint32_t bits = FrameBits(f);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, bits - off));
        count -= chunk;
        if (m_pFree[f] == bits)
            continue;
        if (m_pFree[f] == 0)
            return false;
        if (ReadWindow(f) != 0 || !AreBitsClear(m_pWindow, off, chunk))
            return false;
    }
    return true;
}

bool CWndBitmap::IsUsed(uint64_t first, uint64_t count) {
    if (first >= m_nBits)
        return false;
    count = std::min(count, m_nBits - first);
    uint64_t f = first >> m_frameShift;
    uint32_t off = static_cast<uint32_t>(first & (m_frameBits - 1));
    for (; count != 0 && f < m_nFrames; ++f, off = 0) {
        const uint32_t bits = FrameBits(f);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, bits - off));
        count -= chunk;
        if (m_pFree[f] == 0)
            continue;
        if (m_pFree[f] == bits)
            return false;
        if (ReadWindow(f) != 0 || !AreBitsSet(m_pWindow, off, chunk))
            return false;
    }
    return true;
}

// Counts move by the bits that actually change.
bool CWndBitmap::Mark(uint64_t first, uint64_t count, bool used) {
    if (first >= m_nBits || count == 0)
        return true;
    count = std::min(count, m_nBits - first);
    uint64_t f = first >> m_frameShift;
    uint32_t off = static_cast<uint32_t>(first & (m_frameBits - 1));
    for (; count != 0 && f < m_nFrames; ++f, off = 0) {
        const uint32_t bits = FrameBits(f);
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, bits - off));
        const uint32_t free = m_pFree[f];
        const uint32_t opposite = used ? bits : 0;  // the uniform state being left
        if (free == opposite) {
            // Built from the count; nothing needs reading.
            if (SyncWindow() != 0)
                return false;
            const uint32_t n = (bits + 7) / 8;
            std::memset(m_pWindow, used ? 0 : 0xFF, (n + 7) / 8 * 8);
            if (used) {
                SetBits(m_pWindow, off, chunk);
            } else {
                ClearBits(m_pWindow, off, chunk);
            }
            m_windowFrame = f;
            m_pFree[f] = static_cast<uint16_t>(used ? bits - chunk : chunk);
            if (used) {
                m_freeBits -= chunk;
            } else {
                m_freeBits += chunk;
            }
        } else {
            if (ReadWindow(f) != 0)
                return false;
            const uint32_t set = static_cast<uint32_t>(GetNumberOfSetBits(m_pWindow, off, chunk));
            if (used) {
                SetBits(m_pWindow, off, chunk);
                m_pFree[f] = static_cast<uint16_t>(free - (chunk - set));
                m_freeBits -= chunk - set;
            } else {
                ClearBits(m_pWindow, off, chunk);
                m_pFree[f] = static_cast<uint16_t>(free + set);
                m_freeBits += set;
            }
        }
        m_windowDirty = true;
        count -= chunk;
    }
    return true;
}

void CWndBitmap::MarkAsFree(uint64_t first, uint64_t count) {
    if (m_pfnChange != nullptr)
        m_pfnChange(first, count, 0, m_pChangeCtx);
    // Freed bits may join a free run beyond any bound known so far.
    m_runBound = kNoBit;
    Mark(first, count, false);
}

void CWndBitmap::MarkAsUsed(uint64_t first, uint64_t count) {
    if (m_pfnChange != nullptr)
        m_pfnChange(first, count, 1, m_pChangeCtx);
    Mark(first, count, true);
}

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
        if (lo < hi) {
            auto* out = static_cast<uint8_t*>(dst);
            std::memcpy(out + (lo - offset), m_pWindow + (lo - from), hi - lo);
            if (m_windowFrame + 1 == m_nFrames) {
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

int32_t CWndBitmap::Write(const bitmap_operations* ops, void* context) {
    m_pOps = ops;
    m_pOpsCtx = context;
    return SyncWindow();
}

void CWndBitmap::SetZone(uint64_t first, uint64_t length) {
    m_zoneFirst = first;
    m_zoneEnd = first + length < first ? ~uint64_t{0} : first + length;
    m_runBound = kNoBit;
}

uint64_t CWndBitmap::FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, uint64_t flags,
                              uint64_t* first) {
    if (wanted == 0 || m_nFrames == 0)
        return 0;
    if ((flags & kFindExact) == 0) {
        if (m_runBound != kNoBit && m_runBound < wanted)
            wanted = m_runBound;
    } else if (m_freeBits < wanted || (m_runBound != kNoBit && m_runBound < wanted)) {
        // Zone bits may be used, so only the whole free count can refuse.
        return 0;
    }
    const uint64_t end = limit != nullptr ? std::min(*limit, m_nBits) : m_nBits;
    if (hint >= m_zoneFirst && hint < m_zoneEnd)
        hint = m_zoneEnd;
    if (hint >= end)
        hint = 0;
    Scan scan{*this};
    const detail::FindResult r =
        detail::FindFreeRun(scan, wanted, hint, end, m_zoneFirst, m_zoneEnd);
    if (r.found) {
        if (m_runBound != kNoBit && m_runBound < r.length)
            m_runBound = r.length;
    } else if (r.length != 0 && end == m_nBits && r.complete) {
        // Only a search that saw every frame may bound the runs.
        m_runBound = r.length;
    }
    if (!r.found && (flags & kFindExact) != 0)
        return 0;
    if (r.length == 0)
        return 0;
    *first = r.start;
    if ((flags & kFindMarkUsed) != 0)
        MarkAsUsed(r.start, r.length);
    return r.length;
}

int32_t CWndBitmap::Resize(uint64_t bits) {
    if (bits == m_nBits)
        return 0;
    if (bits > kBitmapMaxBits || m_frameBits == 0 || m_pWindow == nullptr) {
        return Code(kErrInvalid);
    }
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
    uint16_t* table = m_pFree;
    if (frames != oldFrames) {
        table = frames != 0 ? static_cast<uint16_t*>(m_pMemMgr->Malloc(frames * 2, kMallocZero))
                            : nullptr;
        if (frames != 0 && table == nullptr)
            return Code(kErrNoMemory);
        const uint64_t keep = std::min(frames, oldFrames);
        if (keep != 0)
            std::memcpy(table, m_pFree, keep * 2);
    }
    auto dropTable = [&]() {
        if (table != m_pFree && table != nullptr)
            m_pMemMgr->Free(table);
    };
    auto commit = [&]() {
        if (table != m_pFree) {
            if (m_pFree != nullptr)
                m_pMemMgr->Free(m_pFree);
            m_pFree = table;
        }
        m_nFrames = frames;
        m_lastBits = lastBits;
        m_nBits = bits;
        m_freeBits = 0;
        for (uint64_t f = 0; f < frames; ++f)
            m_freeBits += m_pFree[f];
    };

    if (bits > m_nBits) {
        m_runBound = kNoBit;
        m_windowFrame = kNoBit;
        const uint64_t firstFrame = m_nBits != 0 ? (m_nBits - 1) >> m_frameShift : 0;
        const bool touchesOld = m_nBits != 0;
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
            m_windowFrame = kNoBit;
            const bool last = f + 1 == frames;
            const uint32_t newBits = last ? lastBits : m_frameBits;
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
        return 0;
    }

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
    if (m_windowFrame != kNoBit && m_windowFrame >= frames)
        m_windowFrame = kNoBit;
    commit();
    return 0;
}

}  // namespace api
