/*
 * Turns a UTF-8 name into a stream of decomposed and optionally case-folded code points, then
 * hashes, stores or compares that stream. A Cursor decodes one code point at a time and expands it
 * through FoldCodePoint() into its small seq array. CFoldedName::Next() sits above it and reorders
 * combining marks by copying cursors and walking a run of marks again. ApfsNameHash(), FoldName()
 * and FoldedNamesEqual() pull from Next() until it returns false and look at Valid() after that,
 * because false stands both for the end of the name and for a bad sequence.
 */
#include "vozd/src/apfs/apfs_hash.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/apfs/apfs_unicode_tables.h"
#include "vozd/src/checksum.h"

namespace VOZD::apfs {

namespace {

constexpr uint32_t kHangulBase = 0xAC00;
constexpr uint32_t kHangulCount = 19 * 21 * 28;
constexpr uint32_t kHangulL = 0x1100;
constexpr uint32_t kHangulV = 0x1161;
constexpr uint32_t kHangulT = 0x11A7;
// Every code point below this is a starter.
constexpr uint32_t kFirstMark = 0x300;

// A binary search, so the table has to stay sorted by codePoint. Null means the code point has no
// entry: it then maps to itself and counts as class 0.
const UnicodeFoldEntry* FindEntry(uint32_t c) {
    const UnicodeFoldEntry* end = kUnicodeFoldEntries + kUnicodeFoldEntryCount;
    const UnicodeFoldEntry* it = std::lower_bound(
        kUnicodeFoldEntries, end, c,
        [](const UnicodeFoldEntry& e, uint32_t value) { return e.codePoint < value; });
    return it != end && it->codePoint == c ? it : nullptr;
}

uint8_t CombiningClass(uint32_t c) {
    if (c < kFirstMark) {
        return 0;
    }
    const UnicodeFoldEntry* e = FindEntry(c);
    return e != nullptr ? e->combiningClass : 0;
}

}  // namespace

size_t FoldCodePoint(uint32_t c, bool fold, uint32_t* out) {
    if (c < 0x80) {
        out[0] = fold && c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
        return 1;
    }
    // Hangul syllables are split by arithmetic instead of table entries; 588 is 21 * 28. U+AC01
    // has d = 1 and gives U+1100, U+1161 and U+11A8. U+AC00 has d % 28 == 0, so it has no trailing
    // consonant and gives two code points.
    if (c >= kHangulBase && c < kHangulBase + kHangulCount) {
        const uint32_t d = c - kHangulBase;
        out[0] = kHangulL + d / 588;
        out[1] = kHangulV + d % 588 / 28;
        if (d % 28 == 0) {
            return 2;
        }
        out[2] = kHangulT + d % 28;
        return 3;
    }
    const UnicodeFoldEntry* e = FindEntry(c);
    if (e == nullptr) {
        out[0] = c;
        return 1;
    }
    const uint16_t at = fold ? e->folded : e->plain;
    const size_t n = fold ? e->foldedLength : e->plainLength;
    std::memcpy(out, kUnicodeFoldPool + at, n * sizeof(uint32_t));
    return n;
}

CFoldedName::CFoldedName(const char* utf8, size_t length, bool fold) {
    // The name is borrowed, not copied, so the bytes have to outlive this object and every cursor
    // copied from it.
    m_main.text = reinterpret_cast<const uint8_t*>(utf8);
    m_main.length = utf8 != nullptr ? length : 0;
    m_main.pos = 0;
    m_main.fold = fold;
    m_main.valid = utf8 != nullptr || length == 0;
    m_main.count = 0;
    m_main.next = 0;
    m_valid = m_main.valid;
    m_runStart = m_runEnd = m_scan = m_main;
}

bool CFoldedName::Cursor::Decode(uint32_t* out) {
    if (!valid || pos >= length) {
        return false;
    }
    const uint8_t b0 = text[pos];
    if (b0 < 0x80) {
        *out = b0;
        ++pos;
        return true;
    }
    size_t extra;
    uint32_t c;
    uint32_t min;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms and those from 0xF5 up would exceed
    // U+10FFFF, so they fail here together with stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        c = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        c = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        c = b0 & 0x07;
        min = 0x10000;
    } else {
        valid = false;
        return false;
    }
    // The remaining length includes the lead byte, so a sequence needs extra + 1 bytes. A
    // three-byte lead with two bytes left gives 2 <= 2 and fails before anything past the end is
    // read.
    if (length - pos <= extra) {
        valid = false;
        return false;
    }
    for (size_t i = 1; i <= extra; ++i) {
        const uint8_t b = text[pos + i];
        if ((b & 0xC0) != 0x80) {
            valid = false;
            return false;
        }
        c = c << 6 | (b & 0x3F);
    }
    // The lead byte alone does not rule out every overlong form: E0 80 80 decodes to 0, which is
    // below the minimum of 0x800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        valid = false;
        return false;
    }
    pos += extra + 1;
    *out = c;
    return true;
}

bool CFoldedName::Cursor::Next(uint32_t* out) {
    if (next == count) {
        uint32_t c;
        if (!Decode(&c)) {
            return false;
        }
        count = uint8_t(FoldCodePoint(c, fold, seq));
        next = 0;
    }
    *out = seq[next++];
    return true;
}

// Marks come out in canonical order: a run of them is handed out in
// passes, one class per pass in increasing order and each class in stored
// order, so no buffer bounds the run.
bool CFoldedName::Next(uint32_t* codePoint) {
    uint32_t c;
    for (;;) {
        if (m_inRun) {
            while (!m_scan.At(m_runEnd)) {
                m_scan.Next(&c);
                if (CombiningClass(c) == m_class) {
                    *codePoint = c;
                    return true;
                }
            }
            // Classes are 8-bit values, so 256 can stand for "no higher class left in the run".
            uint32_t nextClass = 256;
            for (Cursor walk = m_runStart; !walk.At(m_runEnd);) {
                walk.Next(&c);
                const uint32_t k = CombiningClass(c);
                if (k > m_class && k < nextClass) {
                    nextClass = k;
                }
            }
            if (nextClass == 256) {
                // The end cursor was saved before the starter behind the run was read, so the main
                // walk goes on with that starter and does not lose it.
                m_main = m_runEnd;
                m_inRun = false;
                continue;
            }
            m_class = nextClass;
            m_scan = m_runStart;
            continue;
        }
        // Saved before the step, so that a run can start with the mark just read. U+0301 (class
        // 230) followed by U+0323 (class 220) comes out as U+0323, U+0301.
        const Cursor before = m_main;
        if (!m_main.Next(&c)) {
            m_valid = m_main.valid;
            return false;
        }
        if (CombiningClass(c) == 0) {
            *codePoint = c;
            return true;
        }
        // A run of marks: where it ends and its lowest class. A name that
        // turns invalid inside the run ends there.
        Cursor walk = before;
        uint32_t low = 256;
        for (;;) {
            const Cursor here = walk;
            if (!walk.Next(&c)) {
                if (!walk.valid) {
                    m_main = walk;
                    m_valid = false;
                    return false;
                }
                m_runEnd = here;
                break;
            }
            const uint32_t k = CombiningClass(c);
            if (k == 0) {
                m_runEnd = here;
                break;
            }
            low = std::min(low, k);
        }
        m_runStart = before;
        m_scan = before;
        m_class = low;
        m_inRun = true;
    }
}

uint32_t ApfsNameHash(const char* utf8, size_t length, bool fold, bool* valid) {
    CFoldedName name(utf8, length, fold);
    uint8_t words[64 * 4];
    size_t filled = 0;
    uint32_t crc = 0xFFFFFFFF;
    uint32_t c;
    while (name.Next(&c)) {
        words[filled] = uint8_t(c);
        words[filled + 1] = uint8_t(c >> 8);
        words[filled + 2] = uint8_t(c >> 16);
        words[filled + 3] = uint8_t(c >> 24);
        filled += 4;
        if (filled == sizeof(words)) {
            // The running value is passed on from block to block, so the split into 64 code points
            // does not change the hash.
            crc = crc32c(crc, words, filled);
            filled = 0;
        }
    }
    if (valid != nullptr) {
        *valid = name.Valid();
    }
    if (!name.Valid()) {
        return 0;
    }
    crc = crc32c(crc, words, filled);
    return crc & kNameHashMask;
}

Result FoldName(const char* utf8, size_t length, bool fold, uint32_t* out, size_t capacity,
                size_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (utf8 == nullptr && length != 0) {
        return api::kErrInvalid;
    }
    CFoldedName name(utf8, length, fold);
    size_t n = 0;
    uint32_t c;
    while (name.Next(&c)) {
        // Counting goes on after the buffer is full, so the caller learns the size needed; the
        // code points that fit have been written by then.
        if (out != nullptr && n < capacity) {
            out[n] = c;
        }
        ++n;
    }
    if (!name.Valid()) {
        return api::kErrInvalid;
    }
    if (count != nullptr) {
        *count = n;
    }
    return n <= capacity ? api::kOk : api::kErrMoreData;
}

bool FoldedNamesEqual(const char* a, size_t aLength, const char* b, size_t bLength, bool fold) {
    CFoldedName x(a, aLength, fold);
    CFoldedName y(b, bLength, fold);
    for (;;) {
        uint32_t cx = 0;
        uint32_t cy = 0;
        const bool hx = x.Next(&cx);
        const bool hy = y.Next(&cy);
        // The same bytes never differ here, whatever they hold.
        if (hx != hy || (hx && cx != cy)) {
            return false;
        }
        if (!hx) {
            break;
        }
    }
    // Both walks have ended after equal code points. If either stopped at a bad sequence, the rest
    // of the names has not been compared yet, which is why the bytes decide below.
    if (x.Valid() && y.Valid()) {
        return true;
    }
    // Not valid UTF-8: only the same bytes are the same name.
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

}  // namespace VOZD::apfs
