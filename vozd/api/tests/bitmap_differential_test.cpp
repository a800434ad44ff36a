// Random operations on the primitives and the bitmap objects, checked
// against a std::vector<bool> model, in both bit orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"
#include "vozd/api/bitmap.h"
#include "vozd/api/sp_bitmap.h"
#include "vozd/api/wnd_bitmap.h"

namespace {

using namespace vozd_test;
using api::kNoBit;
using Bits = std::vector<bool>;

// ---- reference answers ----

// The lowest start at or after start of `wanted` free bits below n whose
// run ends in a byte below the limit; a run that lies in the start byte
// counts even past the limit.
uint64_t RefClearSearch(const Bits& m, uint64_t n, uint64_t start, uint64_t limit,
                        uint64_t wanted) {
    // A start past the end is a miss, not an error, so a hint beyond the bitmap simply leads the
    // caller to its second pass.
    if (start >= n)
        return kNoBit;
    limit = std::min(limit, (n + 7) / 8);
    uint64_t run = 0;
    for (uint64_t p = start; p < n; ++p) {
        run = m[p] ? 0 : run + 1;
        if (run < wanted)
            continue;
        const uint64_t s = p + 1 - wanted;
        const uint64_t endByte = p / 8;
        // The first run to reach the length decides: any later one ends further up, so it cannot
        // be under the limit either. The second condition covers a limit of 0, as with one bit
        // wanted and a hint of 5: a free bit 2 ends in byte 0, which is not below the limit but is
        // the start byte, so it counts.
        const bool seen = endByte < limit || (wanted <= 8 && endByte == start / 8);
        return seen ? s : kNoBit;
    }
    return kNoBit;
}

uint64_t RefFindClearBits(const Bits& m, uint64_t n, uint64_t hint, uint64_t wanted, bool noWrap) {
    if (n == 0 || wanted == 0)
        return kNoBit;
    const uint64_t bytes = (n + 7) / 8;
    uint64_t r = RefClearSearch(m, n, hint, bytes, wanted);
    if (r == kNoBit && hint != 0 && !noWrap) {
        // The limit is a byte count that grows with the request, so that a run straddling the hint
        // is still reached. For hint 20 and 12 wanted it is 2 + 1 + 2 = 5 bytes, enough for a run
        // at 15 to 26; for hint 10 and one wanted it is 1, so a free bit 9 stays unseen.
        const uint64_t limit =
            wanted < 2 ? hint / 8 : std::min(bytes, hint / 8 + (wanted - 2) / 8 + 2);
        r = RefClearSearch(m, n, 0, limit, wanted);
    }
    return r;
}

// A search result or a free run. Length comes before start in the braces, the reverse of the
// (first, length) order used by marks and extents. A length of 0 means nothing was found, and
// start then carries no meaning.
struct RefFound {
    uint64_t length;
    uint64_t start;
};

// FindFree of the block bitmaps: a plain scan in pass order. Without
// zoneFromEntry a pass whose first block holds the zone's end before the
// hint begins at the zone's end.
RefFound RefFindFree(const Bits& m, uint64_t n, uint64_t zeros, uint64_t blockBits, uint64_t zf,
                     uint64_t ze, bool zoneFromEntry, uint64_t wanted, uint64_t hint,
                     const uint64_t* limit, uint64_t flags) {
    // Callers that pass kNoBit as zeros switch this shortcut off; an exact search that fails still
    // ends in the same empty answer below.
    if ((flags & api::kFindExact) != 0 && zeros < wanted)
        return {0, 0};
    if (wanted == 0 || n == 0)
        return {0, 0};
    const uint64_t end = limit != nullptr ? std::min(*limit, n) : n;
    // The zone test comes before the end test because it can push the hint past the end: with zone
    // 10-50 and end 40, hint 20 becomes 50 and then 0.
    if (hint >= zf && hint < ze)
        hint = ze;
    if (hint >= end)
        hint = 0;
    // The best run is carried over both passes. Replacing it takes a strictly longer run, so among
    // equals the first one met, in pass order from the hint, is answered.
    uint64_t best = 0, bestStart = 0, foundStart = 0;
    auto pass = [&](uint64_t from, uint64_t to) {
        if (from >= to)
            return false;
        uint64_t p = from;
        // With 64-bit blocks, zone 70-80 and hint 100, the pass enters the block at 64, finds the
        // zone's end at 80 before the hint and starts at 80. Bits 80 to 99 can then be answered
        // although they lie below the hint. With zoneFromEntry set the pass starts at the hint
        // itself.
        if (!zoneFromEntry && zf < ze) {
            const uint64_t bs = from / blockBits * blockBits;
            const uint64_t be = std::min(bs + blockBits, n);
            if (zf < be && ze > bs && ze <= from)
                p = ze;
        }
        uint64_t run = 0, runStart = 0;
        for (; p < to; ++p) {
            // Zone bits break a run just as used bits do, so no answer spans the zone.
            if (!m[p] && !(p >= zf && p < ze)) {
                if (run++ == 0)
                    runStart = p;
                if (run == wanted) {
                    foundStart = runStart;
                    return true;
                }
            } else {
                if (run > best)
                    best = run, bestStart = runStart;
                run = 0;
            }
        }
        if (run > best)
            best = run, bestStart = runStart;
        return false;
    };
    bool found = pass(hint, end);
    // The second pass stops at hint + wanted: a run that starts below the hint and reaches the
    // wanted length is complete by then. When the sum overflows, the end is used instead.
    if (!found && hint != 0)
        found = pass(0, hint + wanted < hint ? end : std::min(hint + wanted, end));
    if (found)
        return {wanted, foundStart};
    if ((flags & api::kFindExact) != 0)
        return {0, 0};
    return {best, bestStart};
}

// Maximal free runs outside the zone: what a complete extent tree holds.
std::vector<RefFound> RefExtents(const Bits& m, uint64_t zf, uint64_t ze) {
    std::vector<RefFound> runs;
    uint64_t run = 0;
    // One step past the last bit counts as not free, which closes a run that reaches the end of
    // the bitmap.
    for (uint64_t p = 0; p <= m.size(); ++p) {
        const bool free = p < m.size() && !m[p] && !(p >= zf && p < ze);
        if (free) {
            ++run;
            continue;
        }
        if (run != 0)
            runs.push_back({run, p - run});
        run = 0;
    }
    return runs;
}

// The window bitmap's answer: the tree's (largest extent first, the hint
// before it) when the search covers the whole bitmap and a tree is kept,
// else the windows' first fit; then the start moved up to the alignment
// where the run allows.
RefFound RefWndFindFree(const Bits& m, uint64_t zeros, uint64_t blockBits, uint64_t zf, uint64_t ze,
                        bool tree, uint64_t wanted, uint64_t hint, const uint64_t* limit,
                        uint64_t align, uint64_t flags) {
    const bool exact = (flags & api::kFindExact) != 0;
    const uint64_t n = m.size();
    if (wanted == 0 || n == 0 || (exact && zeros < wanted))
        return {0, 0};
    // Padding by align - 1 makes sure an aligned start fits: for 10 wanted at alignment 8, a run
    // of 17 has a multiple of 8 within its first 8 bits and at least 10 bits from there.
    const uint64_t want = wanted + (align > 1 ? align - 1 : 0);
    const uint64_t end = limit != nullptr ? std::min(*limit, n) : n;
    uint64_t h = hint;
    if (h >= zf && h < ze)
        h = ze;
    if (h >= end)
        h = 0;
    RefFound r{0, 0};
    // Only a search over the whole bitmap is answered from the extents; a limit below n falls to
    // the first-fit branch even in tree mode.
    if (tree && end == n) {
        const auto runs = RefExtents(m, zf, ze);
        if (runs.empty())
            return {0, 0};
        bool done = false;
        // An extent holding the hint is used from the hint on, not from its start: extent 10-39
        // with hint 30 offers 10 bits at 30. Without the exact flag that is taken even when it is
        // shorter than wanted and a larger extent exists.
        if (h != 0) {
            for (const RefFound& e : runs) {
                if (e.start <= h && h < e.start + e.length) {
                    const uint64_t avail = e.start + e.length - h;
                    if (!exact || avail >= want) {
                        r = {avail, h};
                        done = true;
                    }
                }
            }
        }
        if (!done) {
            // Only a strictly longer extent replaces the candidate, so the lowest of equally long
            // ones wins. An exact search accepts it from wanted bits on, without the alignment
            // surplus, so the answer can end up unaligned.
            RefFound big = runs[0];
            for (const RefFound& e : runs) {
                if (e.length > big.length)
                    big = e;
            }
            if (big.length >= want || !exact || big.length >= wanted)
                r = big;
        }
    } else {
        // The exact flag is removed here because want includes the alignment surplus: with 10
        // wanted at alignment 8, a longest run of 12 misses 17 but still serves the caller. The
        // check against wanted follows after the search.
        r = RefFindFree(m, n, kNoBit, blockBits, zf, ze, true, want, h, limit,
                        flags & ~api::kFindExact);
        if (exact && r.length < wanted)
            r = {0, 0};
    }
    if (r.length == 0)
        return r;
    uint64_t at = r.start;
    if (align > 1) {
        // The start moves only if enough is left: from 13 the next multiple of 8 is 16, so a run
        // of 14 keeps 11 bits and serves 10 wanted from 16, while a run of 12 keeps 9 and is
        // answered unaligned at 13.
        const uint64_t up = (r.start + align - 1) / align * align;
        if (up - r.start < r.length && r.length - (up - r.start) >= wanted)
            at = up;
    }
    return {std::min(r.length - (at - r.start), wanted), at};
}

api::BitmapStat RefStat(const Bits& m) {
    api::BitmapStat st{0, 0, 0, 0, kNoBit};
    uint64_t run = 0;
    // The loop goes one step past the end to close a trailing free run, and the inner size check
    // keeps that step out of the used count. LastUsedBit keeps its kNoBit when no bit is used.
    for (uint64_t p = 0; p <= m.size(); ++p) {
        if (p < m.size() && !m[p]) {
            ++run;
            continue;
        }
        if (run != 0) {
            ++st.FreeRuns;
            if (run > st.MaxFreeRun) {
                st.MaxFreeRun = run;
                st.MaxFreeRunStart = p - run;
            }
        }
        run = 0;
        if (p < m.size()) {
            ++st.UsedBits;
            st.LastUsedBit = p;
        }
    }
    return st;
}

void ExpectStat(const api::BitmapStat& got, const api::BitmapStat& want, bool lastUsed) {
    EXPECT_EQ(got.FreeRuns, want.FreeRuns);
    EXPECT_EQ(got.MaxFreeRun, want.MaxFreeRun);
    if (want.MaxFreeRun != 0) {
        EXPECT_EQ(got.MaxFreeRunStart, want.MaxFreeRunStart);
    }
    EXPECT_EQ(got.UsedBits, want.UsedBits);
    if (lastUsed) {
        EXPECT_EQ(got.LastUsedBit, want.LastUsedBit);
    }
}

// A bitmap without free bits answers its size, not kNoBit, and an empty one therefore answers 0.
uint64_t RefFirstFree(const Bits& m) {
    for (uint64_t p = 0; p < m.size(); ++p) {
        if (!m[p])
            return p;
    }
    return m.size();
}

uint64_t RefTailUsed(const Bits& m, uint64_t first) {
    uint64_t n = 0;
    for (uint64_t p = first; p < m.size(); ++p)
        n += m[p];
    return n;
}

// ---- a model bitmap ----

struct Model {
    // A set element means used. The size of this vector is the only record of the bit count.
    Bits bits;
    // Kept in step by Reset, Mark and Resize rather than recounted, and compared with the bitmaps'
    // own totals. Code that writes bits directly leaves it stale.
    uint64_t zeros = 0;
    // The zone is zf up to but not including ze, empty when both are equal. It may lie partly or
    // wholly past the end, and it never changes bits or zeros.
    uint64_t zf = 0, ze = 0;

    uint64_t n() const { return bits.size(); }
    void Reset(uint64_t count) {
        bits.assign(count, false);
        zeros = count;
        zf = ze = 0;
    }
    void Mark(uint64_t first, uint64_t count, bool used) {
        if (first >= n())
            return;
        const uint64_t last = std::min(n(), first + count);
        for (uint64_t i = first; i < last; ++i) {
            if (bits[i] != used) {
                bits[i] = used;
                // For a used bit the -1 is converted to the largest 64-bit value and the unsigned
                // addition wraps, which takes one off the count. Only real flips get here, so
                // marking a range twice changes nothing.
                zeros += used ? -1 : 1;
            }
        }
    }
    bool All(uint64_t first, uint64_t count, bool used) const {
        // A range that starts past the end has no bits to refute it and yields true; the tests
        // combine the result with their own first < n check for that reason.
        const uint64_t last = std::min(n(), first + count);
        for (uint64_t i = first; i < last; ++i) {
            if (bits[i] != used)
                return false;
        }
        return true;
    }
    uint64_t RunOf(uint64_t first, uint64_t count, bool used) const {
        uint64_t i = first;
        const uint64_t last = std::min(n(), first + count);
        while (i < last && bits[i] == used)
            ++i;
        return i - first;
    }
    // Dropped bits have to be counted before the vector shrinks, because n() is its size. Growth
    // adds free bits: from 100 to 130 bits zeros rises by 30, and a later shrink takes off only
    // those still free.
    void Resize(uint64_t count) {
        for (uint64_t i = count; i < n(); ++i)
            zeros -= !bits[i];
        if (count > n())
            zeros += count - n();
        bits.resize(count, false);
    }
    // The bytes as stored: whole 64-bit words, padding as given.
    std::vector<uint8_t> Stored(bool be, bool tail) const {
        Bits padded = bits;
        // Rounds up to whole 64-bit words: 100 bits are stored as 16 bytes, so 28 padding bits
        // follow, all of them equal to tail.
        padded.resize(api::BitmapByteSize(n()) * 8, tail);
        return Pack(padded, be, api::BitmapByteSize(n()));
    }
};

// Records the calls a bitmap makes to its change hook. The tests store Fn in m_pfnChange and the
// log's address in m_pChangeCtx, so the log must outlive every operation on the bitmap.
struct ChangeLog {
    struct Call {
        uint64_t first, count;
        int32_t used;
    };
    std::vector<Call> calls;
    static void Fn(uint64_t first, uint64_t count, int32_t used, void* ctx) {
        static_cast<ChangeLog*>(ctx)->calls.push_back({first, count, used});
    }
    // Clears the log on success, so each check starts from empty and a stray call made by an
    // operation in between makes the next check fail. ASSERT_EQ leaves only this function, which
    // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void ExpectOne(uint64_t first, uint64_t count, int32_t used) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, first);
        EXPECT_EQ(calls[0].count, count);
        EXPECT_EQ(calls[0].used, used);
        calls.clear();
    }
};

// Seeded generator behind the random choices. Values are a plain remainder of std::mt19937_64
// output, whose sequence the standard fixes, so a seed replays the same session everywhere; an
// added or removed draw shifts everything after it.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_gen(seed) {}
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : m_gen() % n; }
    // Both ends can be drawn; lo must not exceed hi, or the unsigned difference wraps.
    uint64_t In(uint64_t lo, uint64_t hi) { return lo + Below(hi - lo + 1); }
    bool Chance(unsigned percent) { return Below(100) < percent; }
    // Mostly short ranges, some crossing several blocks, some past the end.
    void Range(uint64_t n, uint64_t* first, uint64_t* count) {
        *first = Below(n + 4);
        // first can already lie up to three bits past the end, and each count class can yield 0,
        // so empty ranges and ranges fully outside turn up as well.
        switch (Below(4)) {
            case 0:
                *count = Below(9);
                break;
            case 1:
                *count = Below(80);
                break;
            case 2:
                *count = Below(400);
                break;
            default:
                *count = Below(n + 10);
                break;
        }
    }
    // Never yields 0. Three of the four equally likely bands stay at 80 or below, so many requests
    // can be met, while the last one also brings lengths that span several blocks.
    uint64_t Wanted() {
        switch (Below(4)) {
            case 0:
                return In(1, 9);
            case 1:
                return In(10, 14);
            case 2:
                return In(15, 80);
            default:
                return In(1, 700);
        }
    }

private:
    std::mt19937_64 m_gen;
};

// ---- primitives ----

class PrimitivesVsModel : public ::testing::TestWithParam<bool> {};

TEST_P(PrimitivesVsModel, RandomOperations) {
    const bool be = GetParam();
    api::BitmapFuncs f{};
    f.InitFuncs(be);
    Rng rng(be ? 0xB17B17 : 0x5EED);
    constexpr int kSessions = 300;
    constexpr int kOps = 1000;
    for (int session = 0; session < kSessions; ++session) {
        const uint64_t n = rng.In(1, 2500);
        // Misaligned on purpose: the word steps must find their own way.
        const uint64_t shift = rng.Below(8);
        // The view starts shift bytes in, and 8 spare bytes follow it. All of these stay 0 and are
        // checked at the end of the session, so a word-wide write that strays over either edge is
        // seen.
        std::vector<uint8_t> store(shift + (n + 7) / 8 + 8, 0);
        uint8_t* bytes = store.data() + shift;
        Bits m(n, false);
        if (rng.Chance(50)) {
            for (uint64_t i = 0; i < n; ++i) {
                if (rng.Chance(50)) {
                    m[i] = true;
                    f.SetBits(bytes, i, 1);
                }
            }
        }
        for (int op = 0; op < kOps; ++op) {
            uint64_t first, count;
            rng.Range(n, &first, &count);
            // The primitives are given no size for these ranges, so the range has to be cut here;
            // first may equal n, but then count is 0.
            first = std::min(first, n);
            count = std::min(count, n - first);
            // Cases 10 and 11 are compared in the low-first order only, so the big-endian run
            // draws below 10. In both runs 7, 8 and 9 fall to default, the clear-bit search.
            switch (rng.Below(be ? 10 : 12)) {
                case 10: {
                    // Longest run of 0 bits, over a view that may end inside
                    // a byte.
                    const uint64_t len = rng.Chance(70) ? n : rng.In(0, n);
                    uint64_t best = 0, bestStart = kNoBit, run = 0;
                    for (uint64_t i = 0; i <= len; ++i) {
                        if (i < len && !m[i]) {
                            ++run;
                            continue;
                        }
                        if (run > best)
                            best = run, bestStart = i - run;
                        run = 0;
                    }
                    uint64_t at = kNoBit;
                    ASSERT_EQ(api::FindLongestClear(bytes, len, &at), best) << "bits " << len;
                    ASSERT_EQ(at, bestStart);
                    break;
                }
                case 11: {
                    // Forward runs from a position, capped and not.
                    const uint32_t len = static_cast<uint32_t>(rng.Chance(70) ? n : rng.In(0, n));
                    const uint32_t from = static_cast<uint32_t>(rng.Below(len + 3));
                    const uint32_t max = static_cast<uint32_t>(rng.Below(rng.Chance(50) ? 4 : 300));
                    // Returns 0 and leaves *start alone when no matching bit follows, so each
                    // caller first stores the position it expects in that case.
                    auto ref = [&](bool ones, uint32_t cap, uint32_t* start) -> uint32_t {
                        uint32_t s = from;
                        while (s < len && m[s] != ones)
                            ++s;
                        if (s >= len)
                            return 0;
                        *start = s;
                        uint32_t e = s;
                        while (e < len && m[e] == ones && e - s < cap)
                            ++e;
                        return e - s;
                    };
                    // The two kinds of function report a miss differently. The unbounded one gives
                    // the end of the view, or from itself when from is already at or past it; the
                    // bounded ones below give from in both cases.
                    uint32_t wantStart = from >= len ? from : len;
                    const uint32_t want = ref(true, ~0u, &wantStart);
                    uint32_t gotStart = 0;
                    ASSERT_EQ(api::FindNextForwardRunSet(bytes, len, from, &gotStart), want)
                        << "bits " << len << " from " << from;
                    ASSERT_EQ(gotStart, wantStart);
                    // A maximum of 0 is expected to act as 1, so a run that exists is never
                    // reported with length 0.
                    const uint32_t cap = std::max<uint32_t>(max, 1);
                    for (const bool ones : {true, false}) {
                        uint32_t refStart = from;
                        const uint32_t refLen = ref(ones, cap, &refStart);
                        gotStart = 0;
                        const uint32_t got = ones ? api::FindNextForwardRunSetBounded(
                                                        bytes, len, from, max, &gotStart)
                                                  : api::FindNextForwardRunClearCapped(
                                                        bytes, len, from, max, &gotStart);
                        ASSERT_EQ(got, refLen) << "ones " << ones << " bits " << len << " from "
                                               << from << " max " << max;
                        ASSERT_EQ(gotStart, refStart);
                    }
                    break;
                }
                case 0:
                    f.SetBits(bytes, first, count);
                    std::fill(m.begin() + first, m.begin() + first + count, true);
                    break;
                case 1:
                    f.ClearBits(bytes, first, count);
                    std::fill(m.begin() + first, m.begin() + first + count, false);
                    break;
                case 2: {
                    const bool clear = std::none_of(m.begin() + first, m.begin() + first + count,
                                                    [](bool b) { return b; });
                    const bool set = std::all_of(m.begin() + first, m.begin() + first + count,
                                                 [](bool b) { return b; });
                    ASSERT_EQ(f.AreBitsClear(bytes, first, count), clear);
                    ASSERT_EQ(f.AreBitsSet(bytes, first, count), set);
                    break;
                }
                case 3: {
                    // The position functions answer a distance, so free counts the used bits
                    // passed before the first free one, and equals count when there is none.
                    uint64_t free = 0;
                    while (free < count && m[first + free])
                        ++free;
                    uint64_t used = 0;
                    while (used < count && !m[first + used])
                        ++used;
                    ASSERT_EQ(f.GetFreeBitPos(bytes, first, count), free);
                    ASSERT_EQ(f.GetUsedBitPos(bytes, first, count), used);
                    break;
                }
                case 4:
                    ASSERT_EQ(f.GetNumberOfSetBits(bytes, first, count),
                              static_cast<uint64_t>(
                                  std::count(m.begin() + first, m.begin() + first + count, true)));
                    break;
                case 5: {
                    const uint64_t bit = rng.Below(n);
                    ASSERT_EQ(f.GetBit(bytes, bit), m[bit] ? 1 : 0);
                    break;
                }
                case 6: {
                    const uint64_t len = rng.Below(n + 1);
                    uint64_t tail = 0;
                    while (tail < len && !m[len - 1 - tail])
                        ++tail;
                    ASSERT_EQ(f.GetTailFree(bytes, len), tail) << "bits " << len;
                    break;
                }
                default: {
                    // Every length regime, on a view that may end inside a
                    // byte whose later bits are free.
                    const uint64_t len = rng.Chance(70) ? n : rng.In(1, n);
                    const uint64_t wanted = rng.Wanted();
                    // Hints reach up to 19 past the end: there the first pass finds nothing, and
                    // the answer comes from the wrap to the start or, with noWrap, is a miss.
                    const uint64_t hint = rng.Below(len + 20);
                    const bool noWrap = rng.Chance(20);
                    ASSERT_EQ(f.FindClearBits(bytes, len, hint, wanted, noWrap),
                              RefFindClearBits(m, len, hint, wanted, noWrap))
                        << "bits " << len << " hint " << hint << " wanted " << wanted << " noWrap "
                        << noWrap;
                    break;
                }
            }
        }
        // Reads the whole view back at the end, since a wrong bit may lie where no later operation
        // looked.
        for (uint64_t i = 0; i < n; ++i)
            ASSERT_EQ(vozd_test::BitOf(bytes, i, be), m[i]) << i;
        // Nothing was written outside the array.
        for (uint64_t i = 0; i < shift; ++i)
            ASSERT_EQ(store[i], 0);
        for (uint64_t i = shift + (n + 7) / 8; i < store.size(); ++i)
            ASSERT_EQ(store[i], 0);
    }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, PrimitivesVsModel, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "BigEndian" : "LittleEndian";
                         });

// ---- sparse block bitmap ----

class SparseVsModel : public MemTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SparseVsModel, RandomOperations) {
    const bool be = GetParam();
    Rng rng(be ? 0xC0FFEE : 0xFACADE);
    constexpr int kSessions = 100;
    constexpr int kOps = 1200;
    const uint32_t blockSizes[] = {8, 16, 64, 512};
    for (int session = 0; session < kSessions; ++session) {
        const uint32_t blockBytes = blockSizes[rng.Below(4)];
        const uint64_t blockBits = blockBytes * 8;
        const bool tail = rng.Chance(50);
        Model model;
        // A size of 0 is drawn too, so every operation has to cope with a bitmap without blocks.
        model.Reset(rng.In(0, 2000));
        // Start from stored bytes with some structure: long runs of each.
        for (uint64_t i = 0; i < model.n();) {
            const uint64_t len = rng.In(1, rng.Chance(50) ? 8 : 300);
            model.Mark(i, len, rng.Chance(50));
            i += len;
        }
        Storage storage;
        storage.bytes = model.Stored(be, tail);

        auto* bm = api::MemNew<api::CSpBitmap>(m_mm, m_mm, nullptr);
        ASSERT_NE(bm, nullptr);
        bm->SetBigEndian(be);
        bm->SetTail(tail);
        ChangeLog changes;
        // The hook is in place before Init. If loading reported changes, the log would not be
        // empty and the first mark check would fail.
        bm->m_pfnChange = &ChangeLog::Fn;
        bm->m_pChangeCtx = &changes;
        ASSERT_EQ(bm->Init(model.n(), blockBytes, Storage::Ops(), &storage), 0);
        ASSERT_FALSE(bm->IsDirty());

        for (int op = 0; op < kOps; ++op) {
            const uint64_t n = model.n();
            uint64_t first, count;
            rng.Range(n, &first, &count);
            switch (rng.Below(19)) {
                case 15:
                    ASSERT_EQ(bm->GetFirstFree(), RefFirstFree(model.bits));
                    {
                        // Starts as kNoBit, so a call that succeeds without writing its result
                        // fails the comparison. A first bit past the end must give 0.
                        uint64_t used = kNoBit;
                        ASSERT_EQ(bm->GetNumberOfTailBits(first, &used), 0);
                        ASSERT_EQ(used, RefTailUsed(model.bits, first)) << "from " << first;
                    }
                    break;
                case 16: {
                    api::BitmapStat st{};
                    ASSERT_EQ(bm->GetBitmapStat(&st), 0);
                    ASSERT_NO_FATAL_FAILURE(ExpectStat(st, RefStat(model.bits), true));
                    break;
                }
                case 17: {
                    // Trimming a copy: the blocks past the budget become used.
                    auto* copy = api::MemNew<api::CSpBitmap>(m_mm, m_mm, nullptr);
                    copy->SetBigEndian(be);
                    copy->SetTail(tail);
                    ASSERT_EQ(copy->Init(n, blockBytes, nullptr, nullptr), 0);
                    ASSERT_TRUE(copy->Clone(bm));
                    ASSERT_EQ(copy->GetLoadedCount(), bm->GetLoadedCount());
                    const uint64_t budget = rng.Below(4 * blockBytes);
                    // At least one block is kept whatever the budget: with 8-byte blocks a budget
                    // of 20 keeps two, and a budget of 5 still keeps one.
                    const uint64_t keep = std::max<uint64_t>(budget / blockBytes, 1);
                    Bits trimmed = model.bits;
                    uint64_t mixed = 0, firstDropped = 0;
                    for (uint64_t b = 0; b * blockBits < n; ++b) {
                        const uint64_t lo = b * blockBits, hi = std::min(n, lo + blockBits);
                        const auto used =
                            std::count(trimmed.begin() + lo, trimmed.begin() + hi, true);
                        // Uniform blocks own no buffer and cost nothing; the short-circuit order
                        // makes ++mixed run for mixed blocks alone.
                        if (used == 0 || used == static_cast<int64_t>(hi - lo) || ++mixed <= keep)
                            continue;
                        // 0 can stand for not set because the first mixed block is always kept, so
                        // a dropped block never begins at bit 0.
                        if (firstDropped == 0)
                            firstDropped = lo;
                        std::fill(trimmed.begin() + lo, trimmed.begin() + hi, true);
                    }
                    ASSERT_EQ(copy->TrimRight(budget), firstDropped) << "budget " << budget;
                    ASSERT_EQ(copy->GetLoadedCount(), std::min(mixed, keep));
                    ASSERT_EQ(copy->GetBufferCount(), copy->GetLoadedCount());
                    // Only Stored is used on this model, and it needs bits alone; zeros stays 0,
                    // and the free count is taken from the trimmed bits directly.
                    Model t;
                    t.bits = trimmed;
                    ASSERT_EQ(copy->GetZeros(), static_cast<uint64_t>(std::count(
                                                    trimmed.begin(), trimmed.end(), false)));
                    std::vector<uint8_t> got(api::BitmapByteSize(n));
                    ASSERT_EQ(copy->GetBitmap(got.data(), 0, got.size()), 0);
                    ASSERT_EQ(got, t.Stored(be, tail));
                    copy->Destroy();
                    break;
                }
                case 0:
                case 1:
                case 2:
                    bm->MarkAsUsed(first, count);
                    model.Mark(first, count, true);
                    // The hook receives the range as requested, not clipped: a mark that is empty
                    // or lies past the end is still reported once with its original numbers.
                    ASSERT_NO_FATAL_FAILURE(changes.ExpectOne(first, count, 1));
                    break;
                case 3:
                case 4:
                case 5:
                    bm->MarkAsFree(first, count);
                    model.Mark(first, count, false);
                    ASSERT_NO_FATAL_FAILURE(changes.ExpectOne(first, count, 0));
                    break;
                case 6: {
                    // A range that starts past the end is neither free nor used. One that starts
                    // inside and runs over is judged by the bits inside, and an empty one inside
                    // is both.
                    const bool in = first < n;
                    ASSERT_EQ(bm->IsFree(first, count), in && model.All(first, count, false))
                        << first << "+" << count;
                    ASSERT_EQ(bm->IsUsed(first, count), in && model.All(first, count, true))
                        << first << "+" << count;
                    break;
                }
                case 7:
                case 8:
                case 9: {
                    const uint64_t wanted = rng.Wanted();
                    const uint64_t hint = rng.Below(n + 10);
                    uint64_t limitValue = rng.Below(n + 1);
                    const uint64_t* limit = rng.Chance(60) ? nullptr : &limitValue;
                    const uint64_t flags = rng.Below(4);
                    // zoneFromEntry is false for this class, and the real free total is passed, so
                    // an exact request larger than it ends early.
                    const RefFound want =
                        RefFindFree(model.bits, n, model.zeros, blockBits, model.zf, model.ze,
                                    false, wanted, hint, limit, flags);
                    uint64_t start = kNoBit;
                    const uint64_t got = bm->FindFree(wanted, hint, limit, flags, &start);
                    ASSERT_EQ(got, want.length)
                        << "wanted " << wanted << " hint " << hint << " limit "
                        << (limit ? *limit : kNoBit) << " flags " << flags << " zone " << model.zf
                        << "-" << model.ze << " block " << blockBits << " n " << n;
                    if (got != 0) {
                        ASSERT_EQ(start, want.start) << "wanted " << wanted << " hint " << hint;
                    } else {
                        ASSERT_EQ(start, kNoBit);
                    }
                    if (got != 0 && (flags & api::kFindMarkUsed) != 0) {
                        // Marks what was found, which without the exact flag can be shorter than
                        // wanted, and the hook reports that same range once.
                        model.Mark(want.start, got, true);
                        ASSERT_NO_FATAL_FAILURE(changes.ExpectOne(want.start, got, 1));
                    }
                    ASSERT_TRUE(changes.calls.empty());
                    break;
                }
                case 10:
                    if (first < n) {
                        count = std::min(count, n - first);
                        // GetUsedBit answers the length of the free run, that is the distance to
                        // the next used bit, and GetFreeBit the reverse. Both are compared only
                        // with first inside the bitmap.
                        ASSERT_EQ(bm->GetUsedBit(first, count), model.RunOf(first, count, false));
                        ASSERT_EQ(bm->GetFreeBit(first, count), model.RunOf(first, count, true));
                    }
                    break;
                case 11:
                    if (rng.Chance(25)) {
                        bm->SetZone(0, 0);
                        model.zf = model.ze = 0;
                    } else {
                        bm->SetZone(first, count);
                        model.zf = first;
                        // The zone is kept without clipping to the bitmap, so it may begin or end
                        // past the last bit.
                        model.ze = first + count;
                    }
                    ASSERT_EQ(bm->GetZoneBit(), model.zf);
                    ASSERT_EQ(bm->GetZoneLen(), model.ze - model.zf);
                    break;
                case 12: {
                    const auto want = model.Stored(be, tail);
                    std::vector<uint8_t> got(want.size() + 1, 0xA5);
                    ASSERT_EQ(bm->GetBitmap(got.data(), 0, want.size()), 0);
                    ASSERT_EQ(got.back(), 0xA5);
                    got.pop_back();
                    ASSERT_EQ(got, want);
                    break;
                }
                case 13: {
                    ASSERT_EQ(bm->Write(Storage::Ops(), &storage), 0);
                    ASSERT_FALSE(bm->IsDirty());
                    const auto want = model.Stored(be, tail);
                    // Storage can be longer than the bitmap after a shrink, so only the leading
                    // part is compared.
                    ASSERT_GE(storage.bytes.size(), want.size());
                    ASSERT_TRUE(std::equal(want.begin(), want.end(), storage.bytes.begin()));
                    // A second Write has nothing to store.
                    const size_t calls = storage.calls.size();
                    ASSERT_EQ(bm->Write(Storage::Ops(), &storage), 0);
                    ASSERT_EQ(storage.calls.size(), calls);
                    break;
                }
                case 14: {
                    if (!rng.Chance(30))
                        break;
                    // Reload what was stored, or clone into a second bitmap.
                    ASSERT_EQ(bm->Write(Storage::Ops(), &storage), 0);
                    // Both branches follow a Write. The reload depends on it: Init takes its
                    // content from storage, so unsaved marks would be lost and the model would no
                    // longer match. Init also clears the zone.
                    if (rng.Chance(50)) {
                        ASSERT_EQ(bm->Init(n, blockBytes, Storage::Ops(), &storage), 0);
                        model.zf = model.ze = 0;
                    } else {
                        auto* copy = api::MemNew<api::CSpBitmap>(m_mm, m_mm, nullptr);
                        // The copy keeps the default bit order, so in the big-endian run it is
                        // cloned from a source of the other order. Equal bits must still compare
                        // as 0.
                        ASSERT_EQ(copy->Init(n, blockBytes, nullptr, nullptr), 0);
                        ASSERT_TRUE(copy->Clone(bm));
                        EXPECT_EQ(api::CompareBitmaps(bm, copy), 0);
                        EXPECT_EQ(copy->GetZeros(), model.zeros);
                        if (n != 0) {
                            // The copy now has bit 0 used and bit 1 free, so it still equals the
                            // source just when the source already had that pattern. With a single
                            // bit the second call lies past the end and changes nothing.
                            copy->MarkAsUsed(0, 1);
                            copy->MarkAsFree(1, 1);
                            EXPECT_EQ(api::CompareBitmaps(bm, copy),
                                      model.bits[0] && !(n > 1 && model.bits[1]) ? 0 : 1);
                        }
                        copy->Destroy();
                    }
                    break;
                }
                default: {
                    const uint64_t to = rng.Chance(50) ? rng.Below(2001) : n + rng.Below(70);
                    const uint64_t oldBlocks = (n + blockBits - 1) / blockBits;
                    const uint64_t newBlocks = (to + blockBits - 1) / blockBits;
                    ASSERT_EQ(bm->Resize(to), 0);
                    // Growth is reported only when it adds blocks, and from the old block boundary
                    // instead of the old size: with 64-bit blocks, going from 100 to 200 bits
                    // reports 72 bits from 128, and going from 100 to 120 reports nothing.
                    if (to > n && newBlocks > oldBlocks) {
                        ASSERT_NO_FATAL_FAILURE(changes.ExpectOne(oldBlocks * blockBits,
                                                                  to - oldBlocks * blockBits, 0));
                    }
                    ASSERT_TRUE(changes.calls.empty());
                    model.Resize(to);
                    ASSERT_EQ(bm->m_nBits, to);
                    break;
                }
            }
            ASSERT_EQ(bm->GetZeros(), model.zeros) << "after op " << op;
            ASSERT_EQ(bm->GetOnes(), model.n() - model.zeros);
            // The running count of loaded blocks must match a count over the table, which catches
            // a buffer gained or given up without the bookkeeping.
            ASSERT_EQ(bm->GetLoadedCount(), bm->GetBufferCount());
            ASSERT_GE(bm->GetPeakLoaded(), bm->GetLoadedCount());
        }
        bm->Destroy();
    }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, SparseVsModel, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "BigEndian" : "LittleEndian";
                         });

// ---- windowed bitmap ----

enum class WndMode { kCounts, kTree, kLazy };

// The parameter pairs the bit order (true is big-endian) with a mode: window counts alone, the
// extent tree, or lazy loading with the tree also requested.
class WindowedVsModel : public MemTest,
                        public ::testing::WithParamInterface<std::tuple<bool, WndMode>> {};

TEST_P(WindowedVsModel, RandomOperations) {
    const bool be = std::get<0>(GetParam());
    const WndMode mode = std::get<1>(GetParam());
    // Only kTree has its answers checked against extents. Lazy mode also asks for the tree below,
    // yet it is expected to answer by first fit and to hold no extents.
    const bool tree = mode == WndMode::kTree;
    Rng rng((be ? 0xD00D : 0xBEEF) + static_cast<uint64_t>(mode));
    constexpr int kSessions = 60;
    constexpr int kOps = 1000;
    const uint32_t frameSizes[] = {8, 16, 64};
    for (int session = 0; session < kSessions; ++session) {
        const uint32_t frameBytes = frameSizes[rng.Below(3)];
        const bool tail = rng.Chance(50);
        Model model;
        model.Reset(rng.In(1, 1500));
        for (uint64_t i = 0; i < model.n();) {
            const uint64_t len = rng.In(1, rng.Chance(50) ? 8 : 300);
            model.Mark(i, len, rng.Chance(50));
            i += len;
        }
        Storage storage;
        storage.bytes = model.Stored(be, tail);
        auto* bm = api::MemNew<api::CWndBitmap>(m_mm, m_mm, nullptr);
        ASSERT_NE(bm, nullptr);
        bm->SetBigEndian(be);
        bm->SetTail(tail);
        bm->SetExtentTree(mode != WndMode::kCounts);
        bm->SetLazy(mode == WndMode::kLazy);
        ChangeLog changes;
        bm->m_pfnChange = &ChangeLog::Fn;
        bm->m_pChangeCtx = &changes;
        ASSERT_EQ(bm->Init(model.n(), frameBytes, Storage::Ops(), &storage), 0);
        if (mode == WndMode::kLazy) {
            ASSERT_EQ(storage.ReadCount(), 0u);  // nothing is read up front
        }

        // Stored bytes agree with the model on every bit, and on the padding
        // when it is kept at ones.
        auto expectStored = [&](const std::vector<uint8_t>& got) {
            const auto want = model.Stored(be, tail);
            ASSERT_GE(got.size(), want.size());
            for (uint64_t i = 0; i < want.size() * 8; ++i) {
                if (i < model.n() || tail) {
                    ASSERT_EQ(BitOf(got.data(), i, be), BitOf(want.data(), i, be)) << "bit " << i;
                }
            }
        };

        for (int op = 0; op < kOps; ++op) {
            const uint64_t n = model.n();
            uint64_t first, count;
            rng.Range(n, &first, &count);
            switch (rng.Below(17)) {
                case 14:
                    ASSERT_EQ(bm->GetFirstFree(), RefFirstFree(model.bits));
                    {
                        uint64_t used = kNoBit;
                        ASSERT_EQ(bm->GetNumberOfTailBits(first, &used), 0);
                        ASSERT_EQ(used, first < n ? RefTailUsed(model.bits, first) : 0);
                    }
                    break;
                case 15: {
                    api::BitmapStat st{};
                    ASSERT_EQ(bm->GetBitmapStat(&st), 0);
                    ASSERT_NO_FATAL_FAILURE(ExpectStat(st, RefStat(model.bits), true));
                    break;
                }
                case 16: {
                    // Aligned searches.
                    const uint64_t wanted = rng.Wanted();
                    const uint64_t hint = rng.Below(n + 10);
                    const uint64_t align = uint64_t{1} << rng.Below(6);
                    const uint64_t flags = rng.Below(4);
                    const RefFound want =
                        RefWndFindFree(model.bits, model.zeros, frameBytes * 8, model.zf, model.ze,
                                       tree, wanted, hint, nullptr, align, flags);
                    uint64_t start = kNoBit;
                    const uint64_t got = bm->FindFree(wanted, hint, nullptr, &align, flags, &start);
                    ASSERT_EQ(got, want.length) << "wanted " << wanted << " hint " << hint
                                                << " align " << align << " flags " << flags;
                    if (got != 0) {
                        ASSERT_EQ(start, want.start);
                    }
                    if (got != 0 && (flags & api::kFindMarkUsed) != 0) {
                        model.Mark(want.start, got, true);
                        ASSERT_NO_FATAL_FAILURE(changes.ExpectOne(want.start, got, 1));
                    }
                    break;
                }
                case 0:
                case 1:
                case 2:
                    bm->MarkAsUsed(first, count);
                    model.Mark(first, count, true);
                    ASSERT_NO_FATAL_FAILURE(changes.ExpectOne(first, count, 1));
                    break;
                case 3:
                case 4:
                case 5:
                    bm->MarkAsFree(first, count);
                    model.Mark(first, count, false);
                    ASSERT_NO_FATAL_FAILURE(changes.ExpectOne(first, count, 0));
                    break;
                case 6: {
                    const bool in = first < n;
                    ASSERT_EQ(bm->IsFree(first, count), in && model.All(first, count, false));
                    ASSERT_EQ(bm->IsUsed(first, count), in && model.All(first, count, true));
                    break;
                }
                case 7:
                case 8:
                case 9: {
                    const uint64_t wanted = rng.Wanted();
                    const uint64_t hint = rng.Below(n + 10);
                    uint64_t limitValue = rng.Below(n + 1);
                    const uint64_t* limit = rng.Chance(60) ? nullptr : &limitValue;
                    const uint64_t flags = rng.Below(4);
                    // Alignment 1 adds no surplus, so this checks the plain search. A drawn limit
                    // equal to n still counts as the whole bitmap and takes the extent path in
                    // tree mode.
                    const RefFound want =
                        RefWndFindFree(model.bits, model.zeros, frameBytes * 8, model.zf, model.ze,
                                       tree, wanted, hint, limit, 1, flags);
                    uint64_t start = kNoBit;
                    const uint64_t got = bm->FindFree(wanted, hint, limit, flags, &start);
                    ASSERT_EQ(got, want.length)
                        << "wanted " << wanted << " hint " << hint << " limit "
                        << (limit ? *limit : kNoBit) << " flags " << flags << " bound "
                        << bm->GetRunBound();
                    if (got != 0) {
                        ASSERT_EQ(start, want.start);
                    }
                    if (got != 0 && (flags & api::kFindMarkUsed) != 0) {
                        model.Mark(want.start, got, true);
                        ASSERT_NO_FATAL_FAILURE(changes.ExpectOne(want.start, got, 1));
                    }
                    break;
                }
                case 10:
                    if (rng.Chance(25)) {
                        bm->SetZone(0, 0);
                        model.zf = model.ze = 0;
                    } else {
                        // The tree leaves zone bits out of its extents, so moving the zone has to
                        // split, cut or join runs; the comparison after the switch checks that.
                        bm->SetZone(first, count);
                        model.zf = first;
                        model.ze = first + count;
                    }
                    break;
                case 11: {
                    std::vector<uint8_t> got(api::BitmapByteSize(n));
                    ASSERT_EQ(bm->GetBitmap(got.data(), 0, got.size()), 0);
                    ASSERT_NO_FATAL_FAILURE(expectStored(got));
                    break;
                }
                case 12:
                    ASSERT_EQ(bm->Write(Storage::Ops(), &storage), 0);
                    ASSERT_FALSE(bm->IsDirty());
                    ASSERT_NO_FATAL_FAILURE(expectStored(storage.bytes));
                    // Initializing again over what was just stored must restore the same bits,
                    // while the zone starts out empty.
                    if (rng.Chance(20)) {
                        ASSERT_EQ(bm->Init(n, frameBytes, Storage::Ops(), &storage), 0);
                        model.zf = model.ze = 0;
                    }
                    break;
                default: {
                    // The size never drops to 0 here. No change check follows, but a call from
                    // Resize would stay in the log and fail the next mark.
                    const uint64_t to = rng.Chance(50) ? rng.In(1, 1500) : n + rng.Below(70);
                    ASSERT_EQ(bm->Resize(to), 0);
                    model.Resize(to);
                    break;
                }
            }
            // Lazy: asking for the free count counts every window, so only
            // now and then, to leave windows uncounted for the others.
            if (mode != WndMode::kLazy || rng.Chance(5)) {
                ASSERT_EQ(bm->GetZeros(), model.zeros) << "after op " << op;
            }
            ASSERT_LE(bm->GetCountedWindows(), bm->GetFrameCount());
            if (tree) {
                // The tree holds exactly the free runs outside the zone.
                ASSERT_EQ(bm->GetTreeStatus(), api::CWndBitmap::kTreeComplete);
                std::vector<RefFound> got;
                // ForEachExtent passes (first, length) while RefFound holds the length first,
                // hence the swap. Extents must arrive in ascending order, as the comparison goes
                // index by index.
                bm->ForEachExtent([&](uint64_t f, uint64_t l) { got.push_back({l, f}); });
                const auto want = RefExtents(model.bits, model.zf, model.ze);
                ASSERT_EQ(got.size(), want.size()) << "after op " << op;
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(got[i].start, want[i].start) << "extent " << i;
                    ASSERT_EQ(got[i].length, want[i].length) << "extent " << i;
                }
            } else {
                ASSERT_EQ(bm->GetExtentCount(), 0u);
            }
        }
        // Asked once more for lazy mode, where the total was compared only now and then during the
        // session.
        ASSERT_EQ(bm->GetZeros(), model.zeros);
        ASSERT_EQ(bm->Write(Storage::Ops(), &storage), 0);
        ASSERT_NO_FATAL_FAILURE(expectStored(storage.bytes));
        bm->Destroy();
    }
}

std::string WndName(const ::testing::TestParamInfo<std::tuple<bool, WndMode>>& info) {
    // Indexed by the enum's value, so the entries must keep the order of WndMode.
    static const char* const kModes[] = {"Counts", "Tree", "Lazy"};
    return std::string(std::get<0>(info.param) ? "BigEndian" : "LittleEndian") +
           kModes[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(BothOrders, WindowedVsModel,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(WndMode::kCounts, WndMode::kTree,
                                                              WndMode::kLazy)),
                         WndName);

// ---- the in-memory relative ----

class SparseMemVsModel : public MemTest {};

TEST_F(SparseMemVsModel, RandomOperations) {
    Rng rng(0x3E3);
    const uint32_t blockSizes[] = {8, 64, 4096};
    for (int session = 0; session < 60; ++session) {
        // A 4096-byte block spans 32768 bits, above the largest starting size of 3000, so those
        // sessions begin with a single block.
        const uint32_t blockBytes = blockSizes[rng.Below(3)];
        api::CSpBitmapMem bm(m_mm);
        Model model;
        model.Reset(rng.In(1, 3000));
        ASSERT_EQ(bm.Init(model.n(), blockBytes, nullptr, nullptr), 0);
        for (int op = 0; op < 800; ++op) {
            const uint64_t n = model.n();
            uint64_t first, count;
            rng.Range(n, &first, &count);
            switch (rng.Below(8)) {
                case 0:
                case 1:
                    bm.MarkAsUsed(first, count);
                    model.Mark(first, count, true);
                    break;
                case 2:
                case 3:
                    bm.MarkAsFree(first, count);
                    model.Mark(first, count, false);
                    break;
                case 4: {
                    // Bits past the end count as used.
                    const bool in = first < n;
                    // Only IsFree minds the part past the end: with 100 bits, range 98+5 and the
                    // last two bits free, it is false here, where CSpBitmap answers true. IsUsed
                    // looks only at the bits inside.
                    const bool past = first + count > n;
                    ASSERT_EQ(bm.IsFree(first, count),
                              in && !past && model.All(first, count, false));
                    ASSERT_EQ(bm.IsUsed(first, count), in && model.All(first, count, true));
                    break;
                }
                case 5:
                case 6: {
                    const uint64_t wanted = rng.Wanted();
                    const uint64_t hint = rng.Below(n + 10);
                    const uint64_t flags = rng.Below(4);
                    // This class keeps neither a free total nor a zone, so kNoBit turns off the
                    // early exit for exact requests and the zone is passed as empty.
                    RefFound want = RefFindFree(model.bits, n, kNoBit, blockBytes * 8, 0, 0, false,
                                                wanted, hint, nullptr, flags);
                    uint64_t start = kNoBit;
                    ASSERT_EQ(bm.FindFree(wanted, hint, nullptr, flags, &start), want.length);
                    if (want.length != 0) {
                        ASSERT_EQ(start, want.start);
                    }
                    if (want.length != 0 && (flags & api::kFindMarkUsed) != 0) {
                        model.Mark(want.start, want.length, true);
                    }
                    break;
                }
                default: {
                    const uint64_t to = rng.Chance(50) ? rng.In(1, 3000) : n + rng.Below(70);
                    ASSERT_EQ(bm.Resize(to), 0);
                    model.Resize(to);
                    break;
                }
            }
            // CountFree adds up the per-block counts, so a count that strays from its bits shows
            // right after the operation that caused it.
            ASSERT_EQ(bm.CountFree(), model.zeros);
        }
    }
}

}  // namespace
