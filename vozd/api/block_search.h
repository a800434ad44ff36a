// The free-run search shared by the block-based bitmaps. A bitmap is seen as
// blocks of 2^shift bits (the last one shorter), each with a free count and,
// when it must be scanned, its bits in some buffer.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/api/result.h"
#include "vozd/api/bitmap.h"
#include "vozd/api/run_search.h"

namespace api::detail {

constexpr int32_t Code(Result r) {
    return static_cast<int32_t>(r);
}

// Bytes per block for a requested block size: at most 4096, and a power of
// two from 8 so that blocks hold whole 64-bit words; 0 when unusable.
constexpr uint32_t BlockBytesFor(uint32_t requested) {
    const uint32_t bytes = std::min<uint32_t>(requested, 4096);
    return bytes >= 8 && (bytes & (bytes - 1)) == 0 ? bytes : 0;
}

constexpr uint8_t Log2(uint32_t v) {
    return static_cast<uint8_t>(31 - __builtin_clz(v));
}

// Src provides:
//   uint8_t Shift() const;                 block size in bits is 1 << Shift()
//   uint32_t BlockBits(uint64_t b) const;  bits of block b
//   uint32_t FreeCount(uint64_t b) const;
//   const uint8_t* Bits(uint64_t b, bool* ok);  bits of block b to scan, or
//       null when the free count alone describes them; *ok false when they
//       cannot be had (the block is then skipped)
//   bool ScanRuns(const uint8_t* bits, uint32_t a, uint32_t e, uint64_t base,
//                 RunSearch& s): ScanFreeRuns in the bitmap's bit order
//   static constexpr bool kZoneFromEntry: the segment after the zone starts no
//       earlier than the entry offset
template <class Src>
class BlockRunSearch {
public:
    BlockRunSearch(Src& src, uint64_t zoneFirst, uint64_t zoneEnd)
        : m_src(src), m_zoneFirst(zoneFirst), m_zoneEnd(zoneEnd) {}

    // One pass over [from, to); true when a run of s.wanted bits was found.
    bool Pass(RunSearch& s, uint64_t from, uint64_t to) {
        s.run = 0;
        if (from >= to)
            return false;
        const uint8_t shift = m_src.Shift();
        const uint64_t lastBlock = (to - 1) >> shift;
        uint64_t b = from >> shift;
        uint32_t off = static_cast<uint32_t>(from - (b << shift));
        for (; b <= lastBlock; ++b, off = 0) {
            const uint64_t start = b << shift;
            const uint32_t bits = m_src.BlockBits(b);
            const uint32_t segEnd = static_cast<uint32_t>(std::min<uint64_t>(bits, to - start));
            const uint32_t free = m_src.FreeCount(b);
            if (free == 0) {
                s.End();
                continue;
            }
            const bool zoned =
                m_zoneFirst < m_zoneEnd && m_zoneFirst < start + bits && m_zoneEnd > start;
            if (!zoned && free == bits && segEnd == bits && off == 0) {
                if (s.Grow(start, bits))
                    return true;
                continue;
            }
            // The bits are fetched only for a segment that needs them.
            const uint8_t* buf = nullptr;
            bool fetched = false;
            auto fetch = [&]() {
                if (!fetched) {
                    bool ok = true;
                    buf = m_src.Bits(b, &ok);
                    fetched = true;
                    if (!ok) {
                        s.End();
                        s.complete = false;
                        return false;
                    }
                }
                return true;
            };
            if (!zoned) {
                if (fetch() && Segment(s, b, buf, free, off, segEnd))
                    return true;
                continue;
            }
            const uint32_t zoneA =
                m_zoneFirst > start ? static_cast<uint32_t>(m_zoneFirst - start) : 0;
            const uint32_t zoneB =
                static_cast<uint32_t>(std::min<uint64_t>(m_zoneEnd, start + bits) - start);
            const uint32_t endA = std::min(zoneA, segEnd);
            if (off < endA) {
                if (!fetch())
                    continue;
                if (Segment(s, b, buf, free, off, endA))
                    return true;
            }
            s.End();
            const uint32_t fromB = Src::kZoneFromEntry ? std::max(zoneB, off) : zoneB;
            if (fromB < segEnd) {
                if (!fetch())
                    continue;
                if (Segment(s, b, buf, free, fromB, segEnd))
                    return true;
            }
        }
        s.End();
        return false;
    }

private:
    // Bits [a, e) of block b.
    bool Segment(RunSearch& s, uint64_t b, const uint8_t* buf, uint32_t free, uint32_t a,
                 uint32_t e) {
        const uint64_t start = b << m_src.Shift();
        if (buf == nullptr) {
            if (free != m_src.BlockBits(b)) {
                // No bits to back a mixed count: nothing here can be trusted.
                s.End();
                return false;
            }
            return s.Grow(start + a, e - a);
        }
        return m_src.ScanRuns(buf, a, e, start, s);
    }

    Src& m_src;
    uint64_t m_zoneFirst;
    uint64_t m_zoneEnd;
};

struct FindResult {
    uint64_t length = 0;  // wanted when found, else the longest run met
    uint64_t start = 0;
    bool found = false;
    bool complete = true;
};

// The two passes: from the hint up to the limit, then from 0 up to just past
// the hint. The caller has adjusted the hint (zone, limit) and capped limit.
template <class Src>
FindResult FindFreeRun(Src& src, uint64_t wanted, uint64_t hint, uint64_t limit, uint64_t zoneFirst,
                       uint64_t zoneEnd, bool longest = true) {
    BlockRunSearch<Src> search(src, zoneFirst, zoneEnd);
    RunSearch s;
    s.wanted = wanted;
    s.longest = longest;
    bool found = search.Pass(s, hint, limit);
    if (!found && hint != 0) {
        const uint64_t end = hint + wanted < hint ? limit : std::min(hint + wanted, limit);
        found = search.Pass(s, 0, end);
    }
    FindResult r;
    r.found = found;
    r.complete = s.complete;
    if (found) {
        r.length = wanted;
        r.start = s.runStart;
    } else {
        r.length = s.best;
        r.start = s.bestStart;
    }
    return r;
}

// Builds a BitmapStat from the runs of a bitmap fed in bit order; a free
// run that crosses from one piece into the next counts once.
class StatBuilder {
public:
    void Free(uint64_t pos, uint64_t len) {
        if (len == 0)
            return;
        if (m_run == 0)
            m_runStart = pos;
        m_run += len;
    }
    void Used(uint64_t pos, uint64_t len) {
        if (len == 0)
            return;
        EndRun();
        m_stat.UsedBits += len;
        m_stat.LastUsedBit = pos + len - 1;
    }
    // Bits [a, e) of buf, bit a being bit base + a of the bitmap.
    void Bits(const BitmapFuncs& f, const uint8_t* buf, uint64_t a, uint64_t e, uint64_t base) {
        while (a < e) {
            const uint64_t free = f.GetUsedBitPos(buf, a, e - a);
            Free(base + a, free);
            a += free;
            if (a < e) {
                const uint64_t used = f.GetFreeBitPos(buf, a, e - a);
                Used(base + a, used);
                a += used;
            }
        }
    }
    BitmapStat Done() {
        EndRun();
        return m_stat;
    }

private:
    void EndRun() {
        if (m_run == 0)
            return;
        ++m_stat.FreeRuns;
        if (m_run > m_stat.MaxFreeRun) {
            m_stat.MaxFreeRun = m_run;
            m_stat.MaxFreeRunStart = m_runStart;
        }
        m_run = 0;
    }
    BitmapStat m_stat{0, 0, 0, 0, kNoBit};
    uint64_t m_run = 0;
    uint64_t m_runStart = 0;
};

}  // namespace api::detail
