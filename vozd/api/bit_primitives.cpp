#include "vozd/api/bit_primitives.h"

#include "vozd/api/run_search.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace api {

namespace {

using Table = std::array<uint8_t, 256>;

constexpr Table MakeTable(unsigned (*f)(unsigned)) {
    Table t{};
    for (unsigned b = 0; b < 256; ++b) {
        t[b] = static_cast<uint8_t>(f(b));
    }
    return t;
}

constexpr unsigned OnesFromLow(unsigned b) {
    unsigned n = 0;
    while (n < 8 && (b >> n) & 1)
        ++n;
    return n;
}
constexpr unsigned OnesFromHigh(unsigned b) {
    unsigned n = 0;
    while (n < 8 && (b >> (7 - n)) & 1)
        ++n;
    return n;
}
constexpr unsigned Ones(unsigned b) {
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i)
        n += (b >> i) & 1;
    return n;
}
constexpr unsigned ZerosFromHigh(unsigned b) {
    return OnesFromHigh(~b & 0xFF);
}
constexpr unsigned ZerosFromLow(unsigned b) {
    return OnesFromLow(~b & 0xFF);
}
constexpr unsigned LongestZeros(unsigned b) {
    unsigned best = 0;
    unsigned run = 0;
    for (unsigned i = 0; i < 8; ++i) {
        run = ((b >> i) & 1) ? 0 : run + 1;
        best = std::max(best, run);
    }
    return best;
}

constexpr Table kSetLow = MakeTable(OnesFromLow);
constexpr Table kSetTotal = MakeTable(Ones);
constexpr Table kSetLowBe = MakeTable(OnesFromHigh);
constexpr Table kClearLowBe = MakeTable(ZerosFromHigh);
constexpr Table kClearHighBe = MakeTable(ZerosFromLow);
constexpr Table kClearAnywhere = MakeTable(LongestZeros);

}  // namespace

const uint8_t FillMask[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
const uint8_t ZeroMask[9] = {0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00};
const uint8_t FillMaskBe[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
const uint8_t ZeroMaskBe[9] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};

namespace {
constexpr std::array<uint32_t, 32> MakeFill32() {
    std::array<uint32_t, 32> t{};
    for (unsigned n = 0; n < 32; ++n)
        t[n] = (uint32_t{1} << n) - 1;
    return t;
}
constexpr std::array<uint32_t, 32> kFill32 = MakeFill32();
}  // namespace

const uint32_t FillMask32[32] = {
    kFill32[0],  kFill32[1],  kFill32[2],  kFill32[3],  kFill32[4],  kFill32[5],  kFill32[6],
    kFill32[7],  kFill32[8],  kFill32[9],  kFill32[10], kFill32[11], kFill32[12], kFill32[13],
    kFill32[14], kFill32[15], kFill32[16], kFill32[17], kFill32[18], kFill32[19], kFill32[20],
    kFill32[21], kFill32[22], kFill32[23], kFill32[24], kFill32[25], kFill32[26], kFill32[27],
    kFill32[28], kFill32[29], kFill32[30], kFill32[31]};

#define ORV_COPY_TABLE(name, src)                                                   \
    const uint8_t name[256] = {                                                     \
        ORV_ROW(src, 0),   ORV_ROW(src, 16),  ORV_ROW(src, 32),  ORV_ROW(src, 48),  \
        ORV_ROW(src, 64),  ORV_ROW(src, 80),  ORV_ROW(src, 96),  ORV_ROW(src, 112), \
        ORV_ROW(src, 128), ORV_ROW(src, 144), ORV_ROW(src, 160), ORV_ROW(src, 176), \
        ORV_ROW(src, 192), ORV_ROW(src, 208), ORV_ROW(src, 224), ORV_ROW(src, 240)}
#define ORV_ROW(s, i)                                                                     \
    s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5], s[i + 6], s[i + 7], s[i + 8], \
        s[i + 9], s[i + 10], s[i + 11], s[i + 12], s[i + 13], s[i + 14], s[i + 15]

ORV_COPY_TABLE(BitsSetLow, kSetLow);
ORV_COPY_TABLE(BitsSetTotal, kSetTotal);
ORV_COPY_TABLE(BitsSetLowBe, kSetLowBe);
ORV_COPY_TABLE(BitsClearLowBe, kClearLowBe);
ORV_COPY_TABLE(BitsClearHighBe, kClearHighBe);
ORV_COPY_TABLE(BitsClearAnywhereBe, kClearAnywhere);

#undef ORV_ROW
#undef ORV_COPY_TABLE

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// The two bit orders, seen as a stream of bits: "start" is the stream's
// first bit within a byte or word, "end" its last.
struct Le {
    // Stream bits p to p + k - 1 of a byte.
    static uint8_t Range(unsigned p, unsigned k) { return ZeroMask[p] & FillMask[p + k]; }
    static uint8_t First(unsigned k) { return FillMask[k]; }
    // Moves stream bit p to the start; vacated bits become 0.
    static uint8_t Skip(uint8_t b, unsigned p) { return static_cast<uint8_t>(b >> p); }
    static unsigned HeadUsed(uint8_t b) { return BitsSetLow[b]; }
    static unsigned HeadFree(uint8_t b) { return BitsClearHighBe[b]; }
    static unsigned TailFree(uint8_t b) { return BitsClearLowBe[b]; }
    static uint8_t Bit(unsigned p) { return static_cast<uint8_t>(1u << p); }
    // A 64-bit word whose bit i is stream bit i of its eight bytes.
    static uint64_t Load(const uint8_t* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    // Stream positions within a word (w not 0).
    static unsigned FirstSet(uint64_t w) { return static_cast<unsigned>(__builtin_ctzll(w)); }
    static unsigned LastSet(uint64_t w) { return 63 - static_cast<unsigned>(__builtin_clzll(w)); }
    static unsigned TrailingZeros(uint64_t w) { return static_cast<unsigned>(__builtin_clzll(w)); }
    // Stream bits lo to hi - 1 of a word, lo < hi <= 64.
    static uint64_t Window(unsigned lo, unsigned hi) {
        return (hi == 64 ? kAllOnes : (uint64_t{1} << hi) - 1) & (kAllOnes << lo);
    }
    // Moves the bits k stream positions towards the start.
    static uint64_t Advance(uint64_t w, unsigned k) { return w >> k; }
};

struct Be {
    static uint8_t Range(unsigned p, unsigned k) { return ZeroMaskBe[p] & FillMaskBe[p + k]; }
    static uint8_t First(unsigned k) { return FillMaskBe[k]; }
    static uint8_t Skip(uint8_t b, unsigned p) { return static_cast<uint8_t>(b << p); }
    static unsigned HeadUsed(uint8_t b) { return BitsSetLowBe[b]; }
    static unsigned HeadFree(uint8_t b) { return BitsClearLowBe[b]; }
    static unsigned TailFree(uint8_t b) { return BitsClearHighBe[b]; }
    static uint8_t Bit(unsigned p) { return static_cast<uint8_t>(0x80u >> p); }
    // Bit 63 - i is stream bit i.
    static uint64_t Load(const uint8_t* p) { return __builtin_bswap64(Le::Load(p)); }
    static unsigned FirstSet(uint64_t w) { return static_cast<unsigned>(__builtin_clzll(w)); }
    static unsigned LastSet(uint64_t w) { return 63 - static_cast<unsigned>(__builtin_ctzll(w)); }
    static unsigned TrailingZeros(uint64_t w) { return static_cast<unsigned>(__builtin_ctzll(w)); }
    static uint64_t Window(unsigned lo, unsigned hi) {
        return (kAllOnes >> lo) & ~(hi == 64 ? 0 : kAllOnes >> hi);
    }
    static uint64_t Advance(uint64_t w, unsigned k) { return w << k; }
};

// Stream positions p of w such that bits p to p + k - 1 are all set.
template <class O>
uint64_t RunStarts(uint64_t w, unsigned k) {
    for (unsigned have = 1; have < k;) {
        const unsigned step = have < k - have ? have : k - have;
        w &= O::Advance(w, step);
        have += step;
    }
    return w;
}

inline bool Aligned(const uint8_t* p) {
    return (reinterpret_cast<uintptr_t>(p) & 7) == 0;
}

template <class O>
void SetBitsT(void* bytes, uint64_t first, uint64_t count) {
    if (count == 0)
        return;
    auto* p = static_cast<uint8_t*>(bytes) + first / 8;
    const unsigned off = first % 8;
    if (off != 0) {
        const unsigned k = static_cast<unsigned>(std::min<uint64_t>(8 - off, count));
        *p++ |= O::Range(off, k);
        count -= k;
    }
    std::memset(p, 0xFF, count / 8);
    p += count / 8;
    if (count % 8)
        *p |= O::First(count % 8);
}

template <class O>
void ClearBitsT(void* bytes, uint64_t first, uint64_t count) {
    if (count == 0)
        return;
    auto* p = static_cast<uint8_t*>(bytes) + first / 8;
    const unsigned off = first % 8;
    if (off != 0) {
        const unsigned k = static_cast<unsigned>(std::min<uint64_t>(8 - off, count));
        *p++ &= static_cast<uint8_t>(~O::Range(off, k));
        count -= k;
    }
    std::memset(p, 0, count / 8);
    p += count / 8;
    if (count % 8)
        *p &= static_cast<uint8_t>(~O::First(count % 8));
}

// Offset of the first bit of the range that differs from `ones`; count when
// the whole range is `ones`.
template <class O, bool kOnes>
uint64_t FindOtherT(const void* bytes, uint64_t first, uint64_t count) {
    if (count == 0)
        return 0;
    const auto* p = static_cast<const uint8_t*>(bytes) + first / 8;
    const unsigned off = first % 8;
    // Bits of a byte that equal `ones` counted from the stream start.
    auto run = [](uint8_t b) { return kOnes ? O::HeadUsed(b) : O::HeadFree(b); };
    constexpr uint8_t kByte = kOnes ? 0xFF : 0x00;
    constexpr uint64_t kWord = kOnes ? kAllOnes : 0;
    uint64_t pos = 0;
    if (off != 0) {
        const unsigned k = static_cast<unsigned>(std::min<uint64_t>(8 - off, count));
        // For ones the vacated bits stop the run; for zeros the clip does.
        const unsigned r = std::min(run(O::Skip(*p, off)), k);
        if (r < k)
            return r;
        pos = k;
        ++p;
    }
    uint64_t left = count - pos;
    while (left >= 64 && !Aligned(p)) {
        if (*p != kByte)
            return pos + run(*p);
        ++p;
        pos += 8;
        left -= 8;
    }
    while (left >= 64) {
        const uint64_t w = O::Load(p);
        if (w != kWord)
            return pos + O::FirstSet(kOnes ? ~w : w);
        p += 8;
        pos += 64;
        left -= 64;
    }
    while (left >= 8) {
        if (*p != kByte)
            return pos + run(*p);
        ++p;
        pos += 8;
        left -= 8;
    }
    if (left != 0) {
        const unsigned r = run(*p);
        if (r < left)
            return pos + r;
    }
    return count;
}

template <class O>
uint64_t CountSetT(const void* bytes, uint64_t first, uint64_t count) {
    if (count == 0)
        return 0;
    const auto* p = static_cast<const uint8_t*>(bytes) + first / 8;
    const unsigned off = first % 8;
    uint64_t n = 0;
    if (off != 0) {
        const unsigned k = static_cast<unsigned>(std::min<uint64_t>(8 - off, count));
        n = BitsSetTotal[*p++ & O::Range(off, k)];
        count -= k;
    }
    while (count >= 64 && !Aligned(p)) {
        n += BitsSetTotal[*p++];
        count -= 8;
    }
    // Four words at a time keeps several popcounts in flight.
    while (count >= 256) {
        uint64_t w[4];
        std::memcpy(w, p, sizeof w);
        n += static_cast<uint64_t>(__builtin_popcountll(w[0]) + __builtin_popcountll(w[1]) +
                                   __builtin_popcountll(w[2]) + __builtin_popcountll(w[3]));
        p += 32;
        count -= 256;
    }
    while (count >= 64) {
        n += static_cast<uint64_t>(__builtin_popcountll(Le::Load(p)));
        p += 8;
        count -= 64;
    }
    while (count >= 8) {
        n += BitsSetTotal[*p++];
        count -= 8;
    }
    if (count != 0)
        n += BitsSetTotal[*p & O::First(static_cast<unsigned>(count))];
    return n;
}

template <class O>
int GetBitT(const void* bytes, uint64_t bit) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    return (p[bit / 8] & O::Bit(bit % 8)) != 0 ? 1 : 0;
}

template <class O>
uint64_t GetTailFreeT(const void* bytes, uint64_t bits) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t whole = bits / 8;
    const unsigned rem = bits % 8;
    uint64_t total = 0;
    if (rem != 0) {
        const uint8_t b = p[whole] & O::First(rem);
        if (b != 0)
            return O::TailFree(b) - (8 - rem);
        total = rem;
    }
    while (whole % 8 != 0) {
        const uint8_t b = p[--whole];
        if (b != 0)
            return total + O::TailFree(b);
        total += 8;
    }
    while (whole != 0) {
        whole -= 8;
        const uint64_t w = O::Load(p + whole);
        if (w != 0)
            return total + O::TrailingZeros(w);
        total += 64;
    }
    return total;
}

// The run search below a byte limit, wanted >= 1. Works on the bytes as the
// search sees them: bits of the last byte at and beyond `bits` and bits of
// the start byte below `start` are used. Each length regime walks bytes; in
// between, whole words away from the two masked bytes are taken at once,
// which finds the same lowest start.
template <class O>
class ClearRunSearch {
public:
    ClearRunSearch(const uint8_t* bytes, uint64_t bits) : m_p(bytes), m_bits(bits) {
        m_byteCount = (bits + 7) / 8;
        m_lastByte = bits % 8 != 0 ? m_byteCount - 1 : kNoBit;
        m_pad = bits % 8 != 0 ? static_cast<uint8_t>(~O::First(bits % 8)) : 0;
    }

    uint64_t Find(uint64_t start, uint64_t limit, uint64_t wanted) {
        // A run at or after the last bit cannot fit; this also keeps the
        // always-examined start byte inside the array.
        if (start >= m_bits)
            return kNoBit;
        limit = std::min(limit, m_byteCount);
        m_startByte = start / 8;
        m_startMask = O::First(start % 8);
        if (wanted <= 9)
            return Short(limit, static_cast<unsigned>(wanted));
        if (wanted <= 14)
            return Middle(limit, static_cast<unsigned>(wanted));
        return Long(limit, wanted);
    }

private:
    uint8_t Byte(uint64_t i) const {
        uint8_t b = m_p[i];
        if (i == m_lastByte)
            b |= m_pad;
        if (i == m_startByte)
            b |= m_startMask;
        return b;
    }
    static unsigned Head(uint8_t b) { return O::HeadFree(b); }
    static unsigned Tail(uint8_t b) { return O::TailFree(b); }

    // Whole words from byte c (a multiple of 8 after the start byte) while
    // they lie below the limit and away from the last byte. carry is the
    // free stretch ending at byte c, shorter than wanted; on return c and
    // carry describe where the words ended.
    bool Words(uint64_t& c, uint64_t limit, uint64_t& carry, uint64_t wanted, uint64_t* found) {
        const uint64_t end = m_lastByte == kNoBit ? limit : std::min(limit, m_lastByte);
        while (c + 8 <= end) {
            if (carry == 0) {
                // The common case of a full map: skip used words first.
                while (c + 8 <= end && Le::Load(m_p + c) == kAllOnes)
                    c += 8;
                if (c + 8 > end)
                    break;
            }
            const uint64_t w = O::Load(m_p + c);
            if (w == 0) {
                if (carry + 64 >= wanted) {
                    *found = c * 8 - carry;
                    return true;
                }
                carry += 64;
            } else if (w == kAllOnes) {
                carry = 0;
            } else {
                const unsigned lead = O::FirstSet(w);
                if (carry + lead >= wanted) {
                    *found = c * 8 - carry;
                    return true;
                }
                if (wanted < 64) {
                    const uint64_t starts = RunStarts<O>(~w, static_cast<unsigned>(wanted));
                    if (starts != 0) {
                        *found = c * 8 + O::FirstSet(starts);
                        return true;
                    }
                }
                carry = O::TrailingZeros(w);
            }
            c += 8;
        }
        return false;
    }

    // A run of at most 9 bits lies in one byte or ends in the byte after it.
    uint64_t Short(uint64_t limit, unsigned wanted) {
        uint64_t c = m_startByte;
        unsigned prevTail = 0;
        for (;;) {
            if (c > m_startByte && c % 8 == 0) {
                uint64_t carry = prevTail;
                uint64_t found;
                if (Words(c, limit, carry, wanted, &found))
                    return found;
                if (c >= limit)
                    return kNoBit;
                prevTail = static_cast<unsigned>(carry);  // below wanted: within one byte
            }
            const uint8_t b = Byte(c);
            if (prevTail + Head(b) >= wanted) {
                const uint64_t s = c * 8 - prevTail;
                if (s + wanted <= m_bits)
                    return s;
            }
            if (BitsClearAnywhereBe[b] >= wanted) {
                unsigned j = 0;
                while ((b & O::Range(j, wanted)) != 0)
                    ++j;
                return c * 8 + j;
            }
            prevTail = Tail(b);
            if (c + 1 >= limit)
                return kNoBit;
            ++c;
        }
    }

    // A run of 10 to 14 bits ends in the byte after its first or second byte.
    uint64_t Middle(uint64_t limit, unsigned wanted) {
        uint64_t a = m_startByte;
        if (a + 1 >= limit)
            return kNoBit;
        unsigned prevTail = 0;
        for (;;) {
            if (a > m_startByte && a % 8 == 0) {
                // The stretch ending at byte a spans at most two bytes, or
                // the pairs before would have found a run.
                const uint8_t p1 = Byte(a - 1);
                uint64_t carry = p1 != 0
                                     ? Tail(p1)
                                     : 8 + (a - 2 >= m_startByte && a >= 2 ? Tail(Byte(a - 2)) : 0);
                uint64_t c = a;
                uint64_t found;
                if (Words(c, limit, carry, wanted, &found))
                    return found;
                if (c != a) {
                    // Go on with the pair that ends in byte c.
                    if (c >= limit)
                        return kNoBit;
                    a = c - 1;
                    prevTail = Tail(Byte(a - 1));
                }
            }
            const uint8_t x = Byte(a);
            const uint8_t y = Byte(a + 1);
            if (x == 0 && prevTail + 8 + Head(y) >= wanted) {
                const uint64_t s = a * 8 - prevTail;
                if (s + wanted <= m_bits)
                    return s;
            }
            if (Tail(x) + Head(y) >= wanted) {
                const uint64_t s = (a + 1) * 8 - Tail(x);
                if (s + wanted <= m_bits)
                    return s;
            }
            if (a + 2 >= limit)
                return kNoBit;
            prevTail = Tail(x);
            ++a;
        }
    }

    // Longer runs: a running sum from the last byte that holds a used bit.
    uint64_t Long(uint64_t limit, uint64_t wanted) {
        uint64_t c = m_startByte;
        uint64_t lastTail = 0;  // with freeBytes, the stretch that ends at byte c
        uint64_t runStart = c * 8;
        uint64_t freeBytes = 0;
        for (;;) {
            if (c > m_startByte && c % 8 == 0) {
                uint64_t carry = lastTail + 8 * freeBytes;
                const uint64_t from = c;
                uint64_t found;
                if (Words(c, limit, carry, wanted, &found))
                    return found;
                if (c != from) {
                    if (c >= limit)
                        return kNoBit;
                    lastTail = carry;
                    freeBytes = 0;
                    runStart = c * 8 - carry;
                }
            }
            const uint8_t b = Byte(c);
            if (lastTail + 8 * freeBytes + Head(b) >= wanted && runStart + wanted <= m_bits) {
                return runStart;
            }
            if (c + 1 >= limit)
                return kNoBit;
            if (b != 0) {
                lastTail = Tail(b);
                runStart = (c + 1) * 8 - lastTail;
                freeBytes = 0;
            } else {
                ++freeBytes;
            }
            ++c;
        }
    }

    const uint8_t* m_p;
    uint64_t m_bits;
    uint64_t m_byteCount;
    uint64_t m_lastByte;
    uint8_t m_pad;
    uint64_t m_startByte = 0;
    uint8_t m_startMask = 0;
};

template <class O>
uint64_t FindClearBitsT(const void* bytes, uint64_t bits, uint64_t hint, uint64_t wanted,
                        bool noWrap) {
    if (bits == 0 || wanted == 0)
        return kNoBit;
    ClearRunSearch<O> search(static_cast<const uint8_t*>(bytes), bits);
    const uint64_t byteCount = (bits + 7) / 8;
    const uint64_t found = search.Find(hint, byteCount, wanted);
    if (found != kNoBit || hint == 0 || noWrap)
        return found;
    // The second pass reaches just far enough past the hint's byte to catch
    // a run that began below the hint.
    const uint64_t limit =
        wanted < 2 ? hint / 8 : std::min(byteCount, hint / 8 + (wanted - 2) / 8 + 2);
    return search.Find(0, limit, wanted);
}

// The shifts that turn a word of free bits into the starts of runs of k.
struct RunShifts {
    unsigned k = 0;
    unsigned count = 0;
    unsigned step[6];
    void For(unsigned want) {
        k = want;
        count = 0;
        for (unsigned have = 1; have < want;) {
            step[count] = have < want - have ? have : want - have;
            have += step[count++];
        }
    }
};

// Stream bits [lo, hi) of one word of a run scan; true when the run is found.
template <class O>
inline bool ScanWord(uint64_t used, unsigned lo, unsigned hi, uint64_t at, detail::RunSearch& s,
                     RunShifts& shifts) {
    if (used == 0)
        return s.Grow(at + lo, hi - lo);
    const unsigned first = O::FirstSet(used);
    if (first > lo && s.Grow(at + lo, first - lo))
        return true;
    s.End();
    const unsigned last = O::LastSet(used);
    // Runs between the first and the last used bit matter only when one is
    // longer than the longest so far (a run of wanted bits is).
    const uint64_t relevant = s.Relevant();
    if (last >= first + 1 + relevant) {
        uint64_t inner = ~used & O::Window(first + 1, last);
        if (shifts.k != relevant)
            shifts.For(static_cast<unsigned>(relevant));
        uint64_t starts = inner;
        for (unsigned i = 0; i < shifts.count; ++i)
            starts &= O::Advance(starts, shifts.step[i]);
        if (starts != 0) {
            while (inner != 0) {
                const unsigned runFrom = O::FirstSet(inner);
                const unsigned runTo = O::FirstSet(~inner & O::Window(runFrom, 64));
                if (s.Grow(at + runFrom, runTo - runFrom))
                    return true;
                s.End();
                inner &= O::Window(runTo, 64);
            }
        }
    }
    return last + 1 < hi && s.Grow(at + last + 1, hi - last - 1);
}

template <class O>
bool ScanFreeRunsT(const void* bytes, uint64_t from, uint64_t to, uint64_t base,
                   detail::RunSearch& search) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    // A local copy stays in registers; the bytes read cannot alias it.
    detail::RunSearch s = search;
    RunShifts shifts;
    bool found = false;
    uint64_t pos = from;
    if (pos % 64 != 0 && pos < to) {
        const uint64_t wordBit = pos / 64 * 64;
        const unsigned lo = static_cast<unsigned>(pos - wordBit);
        const unsigned hi = static_cast<unsigned>(std::min<uint64_t>(to - wordBit, 64));
        found = ScanWord<O>(O::Load(p + wordBit / 8) & O::Window(lo, hi), lo, hi, base + wordBit, s,
                            shifts);
        pos = wordBit + hi;
    }
    for (; !found && pos + 64 <= to; pos += 64) {
        found = ScanWord<O>(O::Load(p + pos / 8), 0, 64, base + pos, s, shifts);
    }
    if (!found && pos < to) {
        const unsigned hi = static_cast<unsigned>(to - pos);
        found = ScanWord<O>(O::Load(p + pos / 8) & O::Window(0, hi), 0, hi, base + pos, s, shifts);
    }
    search = s;
    return found;
}

}  // namespace

void SetBits(void* b, uint64_t f, uint64_t c) {
    SetBitsT<Le>(b, f, c);
}
void ClearBits(void* b, uint64_t f, uint64_t c) {
    ClearBitsT<Le>(b, f, c);
}
bool AreBitsClear(const void* b, uint64_t f, uint64_t c) {
    return FindOtherT<Le, false>(b, f, c) == c;
}
bool AreBitsSet(const void* b, uint64_t f, uint64_t c) {
    return FindOtherT<Le, true>(b, f, c) == c;
}
uint64_t GetFreeBitPos(const void* b, uint64_t f, uint64_t c) {
    return FindOtherT<Le, true>(b, f, c);
}
uint64_t GetUsedBitPos(const void* b, uint64_t f, uint64_t c) {
    return FindOtherT<Le, false>(b, f, c);
}
uint64_t GetNumberOfSetBits(const void* b, uint64_t f, uint64_t c) {
    return CountSetT<Le>(b, f, c);
}
int GetBit(const void* b, uint64_t bit) {
    return GetBitT<Le>(b, bit);
}
uint64_t GetTailFree(const void* b, uint64_t n) {
    return GetTailFreeT<Le>(b, n);
}
uint64_t FindClearBits(const void* b, uint64_t n, uint64_t hint, uint64_t wanted, bool noWrap) {
    return FindClearBitsT<Le>(b, n, hint, wanted, noWrap);
}

void SetBitsBe(void* b, uint64_t f, uint64_t c) {
    SetBitsT<Be>(b, f, c);
}
void ClearBitsBe(void* b, uint64_t f, uint64_t c) {
    ClearBitsT<Be>(b, f, c);
}
bool AreBitsClearBe(const void* b, uint64_t f, uint64_t c) {
    return FindOtherT<Be, false>(b, f, c) == c;
}
bool AreBitsSetBe(const void* b, uint64_t f, uint64_t c) {
    return FindOtherT<Be, true>(b, f, c) == c;
}
uint64_t GetFreeBitPosBe(const void* b, uint64_t f, uint64_t c) {
    return FindOtherT<Be, true>(b, f, c);
}
uint64_t GetUsedBitPosBe(const void* b, uint64_t f, uint64_t c) {
    return FindOtherT<Be, false>(b, f, c);
}
uint64_t GetNumberOfSetBitsBe(const void* b, uint64_t f, uint64_t c) {
    return CountSetT<Be>(b, f, c);
}
int GetBitBe(const void* b, uint64_t bit) {
    return GetBitT<Be>(b, bit);
}
uint64_t GetTailFreeBe(const void* b, uint64_t n) {
    return GetTailFreeT<Be>(b, n);
}
uint64_t FindClearBitsBe(const void* b, uint64_t n, uint64_t hint, uint64_t wanted, bool noWrap) {
    return FindClearBitsT<Be>(b, n, hint, wanted, noWrap);
}

uint64_t FindLongestClear(const void* b, uint64_t n, uint64_t* start) {
    // Alternating free and used runs, each measured word-wise.
    uint64_t best = 0;
    uint64_t bestStart = 0;
    for (uint64_t pos = 0; pos < n;) {
        const uint64_t free = GetUsedBitPos(b, pos, n - pos);
        if (free > best) {
            best = free;
            bestStart = pos;
        }
        pos += free;
        if (pos < n)
            pos += GetFreeBitPos(b, pos, n - pos);
    }
    if (best != 0)
        *start = bestStart;
    return best;
}

uint32_t FindNextForwardRunSet(const void* b, uint32_t n, uint32_t from, uint32_t* start) {
    if (from >= n) {
        *start = from;
        return 0;
    }
    const uint32_t s = from + static_cast<uint32_t>(GetUsedBitPos(b, from, n - from));
    *start = s;
    if (s >= n)
        return 0;
    return static_cast<uint32_t>(GetFreeBitPos(b, s, n - s));
}

namespace {
// The first run of `ones` at or after from, capped at max but at least 1.
uint32_t ForwardRunCapped(const void* b, uint32_t n, uint32_t from, uint32_t max, bool ones,
                          uint32_t* start) {
    *start = from;
    if (from >= n)
        return 0;
    const uint32_t s = from + static_cast<uint32_t>(ones ? GetUsedBitPos(b, from, n - from)
                                                         : GetFreeBitPos(b, from, n - from));
    if (s >= n)
        return 0;
    *start = s;
    const uint64_t cap = std::max<uint32_t>(max, 1);
    const uint64_t span = std::min<uint64_t>(cap, n - s);
    return static_cast<uint32_t>(ones ? GetFreeBitPos(b, s, span) : GetUsedBitPos(b, s, span));
}
}  // namespace

uint32_t FindNextForwardRunSetBounded(const void* b, uint32_t n, uint32_t from, uint32_t max,
                                      uint32_t* start) {
    return ForwardRunCapped(b, n, from, max, true, start);
}

uint32_t FindNextForwardRunClearCapped(const void* b, uint32_t n, uint32_t from, uint32_t max,
                                       uint32_t* start) {
    return ForwardRunCapped(b, n, from, max, false, start);
}

namespace detail {

bool ScanFreeRuns(const void* b, uint64_t from, uint64_t to, uint64_t base, RunSearch& s) {
    return ScanFreeRunsT<Le>(b, from, to, base, s);
}
bool ScanFreeRunsBe(const void* b, uint64_t from, uint64_t to, uint64_t base, RunSearch& s) {
    return ScanFreeRunsT<Be>(b, from, to, base, s);
}

}  // namespace detail

}  // namespace api
