/*
 * Converts between UTF-8 and UTF-16 and decomposes or composes UTF-16 text with the included
 * lookup tables. Decomposition tests each unit against a bitmap, then splits Hangul by arithmetic
 * and other characters by table. Composition tries each combinable unit against the last unit
 * produced and sorts the marks left over by combining class. The normalisation calls go on
 * counting past a full buffer and return true on overflow, whereas the conversions refuse with a
 * result code. No function keeps state between calls.
 */
#include "unicode.h"

#include <algorithm>
#include <cstddef>

#include "base/byte_order.h"
#include "base/utf16.h"

namespace core {
namespace {

#include "unicode_tables.inc"

// UnicodeDecompress hands a buffer of kMaxDecomposedUnits to code that does not check bounds, so a
// table with a longer entry has to fail the build.
static_assert(kLongestDecomposition <= kMaxDecomposedUnits);

constexpr uint16_t kHangulS = 0xAC00;
constexpr uint16_t kHangulL = 0x1100;
constexpr uint16_t kHangulV = 0x1161;
// One before the first trailing consonant 0x11A8, so that index 0 stands for a syllable without
// one. That is also why kHangulTCount is 28 for 27 consonants.
constexpr uint16_t kHangulT = 0x11A7;
constexpr uint32_t kHangulLCount = 19;
constexpr uint32_t kHangulVCount = 21;
constexpr uint32_t kHangulTCount = 28;
constexpr uint32_t kHangulNCount = kHangulVCount * kHangulTCount;
// 19 * 21 * 28 = 11172 syllables, which run from U+AC00 to U+D7A3.
constexpr uint32_t kHangulSCount = kHangulLCount * kHangulNCount;

// The first 256 bytes hold one entry per high byte: 0 for an empty page, 255 for a full one,
// otherwise the 1-based number of a 32-byte bitmap stored behind them. For c = 0x0345 the bit is
// number 5 of byte 8 in the bitmap that entry 3 names.
bool InBitSet(const uint8_t* table, uint16_t c) {
    const uint8_t page = table[c >> 8];
    if (page == 0) {
        return false;
    }
    if (page == 255) {
        return true;
    }
    const uint8_t* bits = table + 256 + (page - 1) * 32;
    return ((bits[(c & 0xFF) >> 3] >> (c & 7)) & 1) != 0;
}

// Strict UTF-8 without U+FFFE and U+FFFF; returns the byte length or -1.
int DecodeUtf8(const uint8_t* p, uint64_t n, uint32_t* cp) {
    char32_t c = 0;
    const int len =
        base::DecodeUtf8(p, static_cast<size_t>(n < 4 ? n : 4), &c, base::Noncharacters::kRefuse);
    *cp = c;
    return len;
}

uint16_t CombiningClassOf(uint16_t c) {
    return UnicodeNormalization::GetCombiningClass(c);
}

// Merges the sorted runs a[0, mid) and a[mid, n) in place, keeping equal
// classes in their order; no allocation, as marks may come from any text.
void MergeByClass(uint16_t* a, size_t mid, size_t n) {
    if (mid == 0 || mid == n) {
        return;
    }
    // This case must be handled here: for two units in the wrong order the split below would pass
    // on the same problem and the recursion would not end.
    if (n == 2) {
        if (CombiningClassOf(a[1]) < CombiningClassOf(a[0])) {
            std::swap(a[0], a[1]);
        }
        return;
    }
    auto byClass = [](uint16_t x, uint16_t y) { return CombiningClassOf(x) < CombiningClassOf(y); };
    size_t cut1;
    size_t cut2;
    // Halves the longer run and finds the matching cut in the other. lower_bound and upper_bound
    // are not interchangeable: they keep units of the left run ahead of equal ones from the right.
    if (mid > n - mid) {
        cut1 = mid / 2;
        cut2 = std::lower_bound(a + mid, a + n, a[cut1], byClass) - a;
    } else {
        cut2 = mid + (n - mid) / 2;
        cut1 = std::upper_bound(a, a + mid, a[cut2], byClass) - a;
    }
    // Swaps the two middle blocks, which leaves two smaller merges. Classes 230 230 230 | 220 have
    // cuts 1 and 4 and become 230 220 | 230 230 with newMid 2; the first half is then swapped and
    // the second is already done.
    std::rotate(a + cut1, a + mid, a + cut2);
    const size_t newMid = cut1 + (cut2 - mid);
    MergeByClass(a, cut1, newMid);
    MergeByClass(a + newMid, cut2 - newMid, n - newMid);
}

void SortByClass(uint16_t* a, size_t n) {
    if (n < 16) {
        for (size_t i = 1; i < n; ++i) {
            const uint16_t v = a[i];
            const uint16_t cls = CombiningClassOf(v);
            size_t j = i;
            // The strict comparison stops at an equal class, which keeps the sort stable.
            for (; j > 0 && CombiningClassOf(a[j - 1]) > cls; --j) {
                a[j] = a[j - 1];
            }
            a[j] = v;
        }
        return;
    }
    const size_t mid = n / 2;
    SortByClass(a, mid);
    SortByClass(a + mid, n - mid);
    MergeByClass(a, mid, n);
}

// Sorts the run of combinable units that ends at `count`, as far as it was
// written.
void SortRun(uint16_t* dst, uint64_t count, uint64_t run, uint64_t capacity) {
    if (run < 2) {
        return;
    }
    // With count 5, run 3 and capacity 4, the two stored units at 2 and 3 are sorted. If the run
    // starts at or past the capacity, end is not above begin and nothing is touched, so the
    // subtraction below cannot wrap.
    const uint64_t end = std::min(count, capacity);
    const uint64_t begin = count - run;
    if (end > begin + 1) {
        SortByClass(dst + begin, end - begin);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// UnicodeNormalization

uint16_t UnicodeNormalization::GetMappedValue16(const MappedPair16* table, uint32_t count,
                                                uint16_t key) {
    // Needs keys in ascending order. The null and zero tests come first because the others read
    // table[0] and table[count - 1]. As 0 means not found, no entry can usefully hold the value 0.
    if (table == nullptr || count == 0 || key < table[0].key || key > table[count - 1].key) {
        return 0;
    }
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (table[mid].key == key) {
            return table[mid].value;
        }
        if (table[mid].key < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return 0;
}

// Same search and same meaning of 0, with wider keys and values. Composition uses it to find the
// group of pairs for a second unit.
uint32_t UnicodeNormalization::GetMappedValue32(const MappedPair32* table, uint32_t count,
                                                uint32_t key) {
    if (table == nullptr || count == 0 || key < table[0].key || key > table[count - 1].key) {
        return 0;
    }
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (table[mid].key == key) {
            return table[mid].value;
        }
        if (table[mid].key < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return 0;
}

bool UnicodeNormalization::UnicodeDecomposeable(uint16_t c) {
    return c >= 0xC0 && InBitSet(__CFUniCharDecomposableBitmap, c);
}

bool UnicodeNormalization::UnicodeCombinable(uint16_t c) {
    return c >= 0x300 && InBitSet(__CFUniCharCombiningBitmap, c);
}

// Pages hold one byte per character here, so an entry is always a page number or 0, and 255 has no
// special meaning as it has in the bitmaps.
uint8_t UnicodeNormalization::GetCombiningClass(uint16_t c) {
    const uint8_t page = __CFUniCharCombiningPropertyBitmap[c >> 8];
    if (page == 0) {
        return 0;
    }
    return __CFUniCharCombiningPropertyBitmap[256 + (page - 1) * 256 + (c & 0xFF)];
}

// Returns the number of units written, or 0 if c has no entry. The bounds of out are the caller's
// concern.
uint32_t UnicodeNormalization::UnicodeRecursiveDecompose(uint16_t c, uint16_t* out) {
    const uint16_t v =
        GetMappedValue16(__CFUniCharDecompositionTable, __CFUniCharDecompositionTableSize, c);
    if (v == 0) {
        return 0;
    }
    // Bits 12 to 14 hold the number of parts. The low 12 bits are the replacement itself if there
    // is one part, else an index into the parts table. The top bit says that the first part splits
    // further: 0xA005 means two parts at index 5, the first to be decomposed again.
    const uint32_t count = (v >> 12) & 7;
    const uint16_t* parts =
        count == 1 ? nullptr : __CFUniCharMUtipleDecompositionTable + (v & 0xFFF);
    const uint16_t first = count == 1 ? static_cast<uint16_t>(v & 0xFFF) : parts[0];
    uint32_t n = 0;
    if (v & 0x8000) {
        n = UnicodeRecursiveDecompose(first, out);
    }
    // Reached with n still 0 when the flag is clear or the first part has no entry of its own; the
    // part is then used as it is.
    if (n == 0) {
        out[0] = first;
        n = 1;
    }
    for (uint32_t i = 1; i < count; ++i) {
        out[n++] = parts[i];
    }
    return n;
}

uint32_t UnicodeNormalization::UnicodeDecompose(uint16_t c, uint16_t* out) {
    // For U+D55C s is 10588: 10588 / 588 = 18 gives 0x1112, the remainder 4 / 28 = 0 gives 0x1161,
    // and 10588 % 28 = 4 gives 0x11AB.
    const uint32_t s = static_cast<uint32_t>(c) - kHangulS;
    if (c >= kHangulS && s < kHangulSCount) {
        out[0] = static_cast<uint16_t>(kHangulL + s / kHangulNCount);
        out[1] = static_cast<uint16_t>(kHangulV + (s % kHangulNCount) / kHangulTCount);
        const uint32_t t = s % kHangulTCount;
        if (t == 0) {
            return 2;
        }
        out[2] = static_cast<uint16_t>(kHangulT + t);
        return 3;
    }
    return UnicodeRecursiveDecompose(c, out);
}

uint16_t UnicodeNormalization::UnicodeCombine(uint16_t first, uint16_t second) {
    if (first >= kHangulL && first < kHangulL + kHangulLCount && second >= kHangulV &&
        second < kHangulV + kHangulVCount) {
        return static_cast<uint16_t>(
            kHangulS + ((first - kHangulL) * kHangulVCount + (second - kHangulV)) * kHangulTCount);
    }
    // Only a syllable without a trailing consonant can take one, hence the remainder test. 0x11A7
    // is excluded because it stands for none and would return the syllable unchanged.
    if (first >= kHangulS && first < kHangulS + kHangulSCount &&
        (first - kHangulS) % kHangulTCount == 0 && second > kHangulT &&
        second < kHangulT + kHangulTCount) {
        return static_cast<uint16_t>(first + (second - kHangulT));
    }
    // The table is keyed by the second unit. The value packs the start of its pairs in the low 16
    // bits and their number in the high 16, and the search by first unit is limited to that slice.
    const uint32_t run =
        GetMappedValue32(__CFUniCharPrecompSourceTable, __CFUniCharPrecompSourceTableSize, second);
    if (run == 0) {
        return 0;
    }
    return GetMappedValue16(__CFUniCharBMPPrecompDestinationTable + (run & 0xFFFF), run >> 16,
                            first);
}

void UnicodeNormalization::PriortySort(uint16_t* units, uint64_t count) {
    if (units != nullptr && count > 1) {
        SortByClass(units, count);
    }
}

// Marks keep the order in which they are produced; nothing is sorted by class here.
bool UnicodeNormalization::UnicodeDecompress(const uint16_t* src, uint64_t srcLen, uint16_t* dst,
                                             uint64_t* produced, uint64_t capacity) {
    uint64_t count = 0;
    uint16_t parts[kMaxDecomposedUnits];
    for (uint64_t i = 0; i < srcLen; ++i) {
        const uint16_t c = src[i];
        uint32_t n = 0;
        if (UnicodeDecomposeable(c)) {
            n = UnicodeDecompose(c, parts);
        }
        // Covers ordinary units and also a unit that the bitmap marks but the table does not hold,
        // so no source unit is ever lost.
        if (n == 0) {
            parts[0] = c;
            n = 1;
        }
        for (uint32_t k = 0; k < n; ++k) {
            if (count < capacity) {
                dst[count] = parts[k];
            }
            ++count;
        }
    }
    // The terminator is optional: text that fills the buffer exactly goes without one and still
    // counts as fitting.
    if (count < capacity) {
        dst[count] = 0;
    }
    if (produced != nullptr) {
        *produced = count;
    }
    return count > capacity;
}

bool UnicodeNormalization::UnicodeCompress(const uint16_t* src, uint64_t srcLen, uint16_t* dst,
                                           uint64_t* produced, uint64_t capacity) {
    uint64_t count = 0;
    uint64_t run = 0;   // trailing produced units that are combinable
    uint16_t last = 0;  // the last produced unit, written or not
    for (uint64_t i = 0; i < srcLen && src[i] != 0; ++i) {
        uint16_t c = src[i];
        // Only the unit directly before is tried, so a mark that does not compose blocks later
        // ones from reaching the base letter.
        if (count > 0 && c >= 0x300 && UnicodeCombinable(c)) {
            const uint16_t composite = UnicodeCombine(last, c);
            if (composite != 0) {
                // Takes back the last unit so that the composite replaces it. If that unit was a
                // mark it also leaves the run, and the test below decides whether the composite
                // joins it again.
                --count;
                if (run > 0) {
                    --run;
                }
                c = composite;
            }
        }
        if (UnicodeCombinable(c)) {
            ++run;
        } else {
            // Sorts before c is stored, while count still marks the end of the run. Sorting
            // earlier would change which unit is last and so which pairs compose.
            SortRun(dst, count, run, capacity);
            run = 0;
        }
        if (count < capacity) {
            dst[count] = c;
        }
        ++count;
        // Kept apart from dst because past the capacity the unit is not stored, yet composition
        // must go on for the count to be right.
        last = c;
    }
    SortRun(dst, count, run, capacity);
    if (count < capacity) {
        dst[count] = 0;
    }
    if (produced != nullptr) {
        *produced = count;
    }
    return count > capacity;
}

// ---------------------------------------------------------------------------
// UTF-8 / UTF-16

int GetUtf8CharLen(uint32_t c) {
    // The first byte of the sequence is the lowest byte of c. Bytes beyond the sequence are
    // ignored, and the result is -1 if no valid sequence starts there.
    uint8_t bytes[4];
    base::StoreLe32(bytes, c);
    uint32_t cp;
    return DecodeUtf8(bytes, 4, &cp);
}

// Validates up to the first zero byte and reports the bytes passed, not UTF-16 units: C3 A9 gives
// 2 although it decodes to one unit. The value is therefore never less than the units needed.
api::Result GetUtf16Len(const char* src, uint64_t len, uint64_t* outLen) {
    if (src == nullptr && len != 0) {
        return api::kErrInvalid;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(src);
    uint64_t i = 0;
    while (i < len && p[i] != 0) {
        uint32_t cp;
        const int n = DecodeUtf8(p + i, len - i, &cp);
        if (n < 0) {
            return api::kErrInvalid;
        }
        i += n;
    }
    if (outLen != nullptr) {
        *outLen = i;
    }
    return api::kOk;
}

api::Result Utf8ToUtf16(const char* src, uint64_t byteLen, uint16_t* dst, uint64_t* outUnits,
                        uint64_t capacity) {
    // For a length of UINT64_MAX the sum wraps to 0 and would pass the capacity test, so that
    // value is refused by itself.
    if (dst == nullptr || capacity < byteLen + 1 || byteLen == UINT64_MAX ||
        (src == nullptr && byteLen != 0)) {
        return api::kErrInvalid;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(src);
    uint64_t units = 0;
    uint64_t i = 0;
    // Zero bytes are converted like any others; only byteLen ends the loop.
    while (i < byteLen) {
        uint32_t cp;
        const int n = DecodeUtf8(p + i, byteLen - i, &cp);
        if (n < 0) {
            return api::kErrBadValue;
        }
        // Needs no check for room, since no sequence gives more units than it has bytes; four
        // bytes make two units at most.
        units += static_cast<uint64_t>(base::EncodeUtf16(cp, dst + units));
        i += n;
    }
    dst[units] = 0;
    if (outUnits != nullptr) {
        *outUnits = units;
    }
    return api::kOk;
}

api::Result GetUtf8Len(const uint16_t* src, uint64_t count, uint64_t* outLen) {
    if (src == nullptr && count != 0) {
        return api::kErrInvalid;
    }
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < count && src[i] != 0;) {
        char32_t cp;
        // Offers the decoder two units at most, enough for a surrogate pair. At the end of the
        // text it sees only one, so a high surrogate there is refused without reading on.
        const int used =
            base::DecodeUtf16(src + i, static_cast<size_t>(count - i < 2 ? count - i : 2), &cp);
        if (used < 0) {
            return api::kErrInvalid;
        }
        bytes += static_cast<uint64_t>(base::Utf8Length(cp));
        i += static_cast<uint64_t>(used);
    }
    if (outLen != nullptr) {
        *outLen = bytes;
    }
    return api::kOk;
}

api::Result Utf16ToUtf8(const uint16_t* src, uint64_t units, char* dst, uint64_t* outBytes,
                        uint64_t capacity) {
    // One byte per unit is only the least the text can need, so passing this test does not mean
    // that it fits.
    if (dst == nullptr || capacity < units + 1 || units == UINT64_MAX ||
        (src == nullptr && units != 0)) {
        return api::kErrInvalid;
    }
    const uint64_t room = capacity - 1;  // kept for the terminator
    uint64_t n = 0;
    for (uint64_t i = 0; i < units;) {
        char32_t cp;
        const int used =
            base::DecodeUtf16(src + i, static_cast<size_t>(units - i < 2 ? units - i : 2), &cp);
        if (used < 0) {
            return api::kErrBadValue;
        }
        const uint64_t len = static_cast<uint64_t>(base::Utf8Length(cp));
        // n never exceeds room, so the subtraction cannot wrap. On failure the bytes already
        // written stay in dst without a terminator, and outBytes is left alone.
        if (room - n < len) {
            return api::kErrInvalid;
        }
        base::EncodeUtf8(cp, dst + n);
        n += len;
        i += static_cast<uint64_t>(used);
    }
    dst[n] = 0;
    if (outBytes != nullptr) {
        *outBytes = n;
    }
    return api::kOk;
}

}  // namespace core
