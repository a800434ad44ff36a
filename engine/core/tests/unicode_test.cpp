/*
 * Checks UTF-8 and UTF-16 conversion and Unicode decomposition and composition against
 * hand-written cases and two independent references, iconv and Python's unicodedata. Small helpers
 * size the output buffer, call the converter and trim the result to the reported count, so that a
 * test can compare whole vectors. The hand-written cases pin encoding limits, error codes, buffer
 * sizes and sort order, and the sweeps over the BMP compare the results with the references. The
 * tests share no mutable state, so they can run in any order.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "strings_fixture.h"
#include "testing/tools.h"

namespace {

using core::UnicodeNormalization;
using strings_test::RunPython;

// Gives each source unit room for the longest decomposition, plus one unit for the terminator. A
// true result means the output did not fit, which that size rules out.
std::vector<uint16_t> Decompress(std::vector<uint16_t> src) {
    std::vector<uint16_t> out(src.size() * core::kMaxDecomposedUnits + 1);
    uint64_t n = 0;
    EXPECT_FALSE(UnicodeNormalization::UnicodeDecompress(src.data(), src.size(), out.data(), &n,
                                                         out.size()));
    // The count leaves out the terminator, so the trimmed vector holds text units only, including
    // any zero units copied from the source.
    out.resize(n);
    return out;
}

// Composition yields at most one unit for each source unit, so the source length plus a terminator
// is always enough.
std::vector<uint16_t> Compress(std::vector<uint16_t> src) {
    std::vector<uint16_t> out(src.size() + 1);
    uint64_t n = 0;
    EXPECT_FALSE(
        UnicodeNormalization::UnicodeCompress(src.data(), src.size(), out.data(), &n, out.size()));
    out.resize(n);
    return out;
}

// Renders units as space-separated hex for failure messages, so {0x41, 0x30A} becomes "41 30a".
std::string Hex(const std::vector<uint16_t>& v) {
    std::ostringstream s;
    for (size_t i = 0; i < v.size(); ++i) {
        s << (i ? " " : "") << std::hex << v[i];
    }
    return s.str();
}

// Decodes with the smallest capacity the converter accepts, one unit per byte plus a terminator,
// and hands the status back through the pointer.
std::vector<uint16_t> Utf8ToUnits(const std::string& bytes, api::Result* result) {
    std::vector<uint16_t> out(bytes.size() + 1, 0xEEEE);
    uint64_t n = 0;
    *result = core::Utf8ToUtf16(bytes.data(), bytes.size(), out.data(), &n, out.size());
    // A failed conversion leaves the count unset and may already have written some units, so the
    // result is emptied rather than showing a partial decode.
    out.resize(*result == api::kOk ? n : 0);
    return out;
}

// Runs each malformed sequence through the converter, the length function and, where it fits four
// bytes, the single-character function. All three must refuse it, though each reports the error in
// its own way.
TEST(UnicodeUtf8, InvalidSequencesAreRefusedEverywhere) {
    const std::vector<std::string> bad = {
        "\xC0\x80",          // overlong NUL
        "\xC1\xBF",          // overlong
        "\xE0\x80\x80",      // overlong 3-byte
        "\xE0\x9F\xBF",      // overlong 3-byte, top
        "\xF0\x80\x80\x80",  // overlong 4-byte
        "\xF0\x8F\xBF\xBF",  // overlong 4-byte, top
        "\xED\xA0\x80",      // surrogate D800
        "\xED\xBF\xBF",      // surrogate DFFF
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  // start byte F5
        "\xFF",              // never a start byte
        "\x80",              // lone continuation
        "\xBF",              // lone continuation
        "\xC2",              // truncated 2-byte
        "\xE2\x82",          // truncated 3-byte
        "\xF0\x9F\x98",      // truncated 4-byte
        "\xC2\x41",          // continuation missing
        "\xE2\x28\xA1",      // continuation missing in the middle
        "\xEF\xBF\xBE",      // U+FFFE
        "\xEF\xBF\xBF",      // U+FFFF
        "ab\xC3",            // truncated after valid text
    };
    for (const std::string& s : bad) {
        SCOPED_TRACE(testing::PrintToString(s));
        api::Result r;
        Utf8ToUnits(s, &r);
        // The same bad bytes give kErrBadValue here and kErrInvalid from the length function
        // below. Callers can tell the two codes apart, so both are pinned.
        EXPECT_EQ(r, api::kErrBadValue);
        uint64_t len = 0;
        EXPECT_EQ(core::GetUtf16Len(s.data(), s.size(), &len), api::kErrInvalid);
        // The packed form holds at most four bytes and describes only the first character.
        // "ab\xC3" is left out because it starts with a valid one-byte 'a', for which the answer
        // would be 1 and not an error.
        if (s.size() <= 4 && static_cast<uint8_t>(s[0]) >= 0x80) {
            uint32_t packed = 0;
            // Bytes that are not copied stay zero. Zero is no continuation byte, so a truncated
            // sequence such as E2 82 is still refused once it is padded to four bytes.
            std::memcpy(&packed, s.data(), s.size());
            EXPECT_LT(core::GetUtf8CharLen(packed), 0);
        }
    }
}

// Takes the first and last code points of the encoded lengths and the neighbours of the surrogate
// range, where an off-by-one in a range check would show.
TEST(UnicodeUtf8, ValidSequencesDecode) {
    struct Case {
        std::string bytes;
        std::vector<uint16_t> units;
    };
    // Above U+FFFF one character becomes two units. F0 9F 98 80 is U+1F600; less 0x10000 that
    // leaves 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    const std::vector<Case> cases = {
        {"A", {0x41}},
        {"\xC2\x80", {0x80}},
        {"\xC3\xA9", {0xE9}},
        {"\xDF\xBF", {0x7FF}},
        {"\xE0\xA0\x80", {0x800}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xED\x9F\xBF", {0xD7FF}},
        {"\xEE\x80\x80", {0xE000}},
        {"\xEF\xBF\xBD", {0xFFFD}},
        {"\xF0\x90\x80\x80", {0xD800, 0xDC00}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {std::string("a\0b", 3), {0x61, 0x00, 0x62}},  // a zero byte is a zero unit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        api::Result r;
        EXPECT_EQ(Utf8ToUnits(c.bytes, &r), c.units);
        EXPECT_EQ(r, api::kOk);
        // An embedded zero byte marks the multi-character case, which has no single length to
        // compare with.
        if (c.bytes.size() <= 4 && c.bytes.find('\0') == std::string::npos) {
            uint32_t packed = 0;
            std::memcpy(&packed, c.bytes.data(), c.bytes.size());
            EXPECT_EQ(core::GetUtf8CharLen(packed), static_cast<int>(c.bytes.size()));
        }
    }
    // The length functions stop at the first zero byte or unit.
    uint64_t len = 0;
    // The reported length counts the source bytes before the zero, here 'a' and 'b'. The bytes
    // after it are not looked at.
    EXPECT_EQ(core::GetUtf16Len("ab\0cd", 5, &len), api::kOk);
    EXPECT_EQ(len, 2u);
    const uint16_t units[] = {0xE9, 0, 0x41};
    EXPECT_EQ(core::GetUtf8Len(units, 3, &len), api::kOk);
    // U+00E9 takes two bytes in UTF-8, and the 0x41 behind the zero unit adds nothing.
    EXPECT_EQ(len, 2u);
}

// The two directions check capacity differently. UTF-8 to UTF-16 asks for the worst case up front,
// while UTF-16 to UTF-8 asks for a minimum and then checks every character.
TEST(UnicodeUtf8, CapacityIsCheckedBeforeWriting) {
    std::vector<uint16_t> out(2);
    uint64_t n = 0;
    // One unit and a terminator would fit in two, but the converter wants byte length plus one,
    // here three, whatever the text decodes to.
    EXPECT_EQ(core::Utf8ToUtf16("\xC3\xA9", 2, out.data(), &n, 2), api::kErrInvalid);
    EXPECT_EQ(core::Utf8ToUtf16("\xC3\xA9", 2, nullptr, &n, 3), api::kErrInvalid);

    const uint16_t e[] = {0xE9};
    std::vector<char> small(2);  // units + 1, but the text needs 3 bytes
    // Passes the first check, since 2 is units plus one, and fails in the loop: one byte is kept
    // for the terminator and the character needs two.
    EXPECT_EQ(core::Utf16ToUtf8(e, 1, small.data(), &n, small.size()), api::kErrInvalid);
    std::vector<char> one(1);
    // Fails the first check already, because a capacity of one is less than units plus one.
    EXPECT_EQ(core::Utf16ToUtf8(e, 1, one.data(), &n, one.size()), api::kErrInvalid);
    std::vector<char> fits(3);
    EXPECT_EQ(core::Utf16ToUtf8(e, 1, fits.data(), &n, fits.size()), api::kOk);
    EXPECT_EQ(n, 2u);
    // Building the string from the bare pointer also proves that the terminator was written.
    EXPECT_EQ(std::string(fits.data()), "\xC3\xA9");
}

// Measures and converts the same units, so that both functions agree on which surrogate sequences
// are valid and on the byte count of those that are.
TEST(UnicodeUtf16, SurrogatesAndLengths) {
    struct Case {
        std::vector<uint16_t> units;
        bool valid;
        std::string bytes;
    };
    // U+FFFF is accepted in this direction, although the UTF-8 decoder refuses its encoding EF BF
    // BF. A round trip through both converters is therefore not possible for it.
    const std::vector<Case> cases = {
        {{0xD83D, 0xDE00}, true, "\xF0\x9F\x98\x80"},
        {{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}, true, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {{0xDE00}, false, ""},          // lone low surrogate
        {{0xD83D, 0x0041}, false, ""},  // high surrogate not followed by a low one
        {{0x0041, 0xD83D}, false, ""},  // high surrogate at the end
        {{0xDE00, 0xD83D}, false, ""},  // pair in the wrong order
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.units));
        uint64_t len = 0;
        // Three bytes per unit is the worst case, because a surrogate pair takes four bytes for
        // two units.
        std::vector<char> out(c.units.size() * 3 + 1);
        uint64_t n = 0;
        if (c.valid) {
            EXPECT_EQ(core::GetUtf8Len(c.units.data(), c.units.size(), &len), api::kOk);
            EXPECT_EQ(len, c.bytes.size());
            EXPECT_EQ(core::Utf16ToUtf8(c.units.data(), c.units.size(), out.data(), &n, out.size()),
                      api::kOk);
            EXPECT_EQ(std::string(out.data(), n), c.bytes);
            EXPECT_EQ(out[n], 0);
        } else {
            // As with UTF-8, the length function answers kErrInvalid where the converter answers
            // kErrBadValue.
            EXPECT_EQ(core::GetUtf8Len(c.units.data(), c.units.size(), &len), api::kErrInvalid);
            EXPECT_EQ(core::Utf16ToUtf8(c.units.data(), c.units.size(), out.data(), &n, out.size()),
                      api::kErrBadValue);
        }
    }
}

// Every scalar value of the BMP and a sample above it, encoded by iconv and
// decoded by us, and the other way round.
TEST(UnicodeUtf16, AgreesWithIconvOnAllBmpCharacters) {
    std::vector<uint16_t> units;
    // Starts at 1 because the length function would stop at a zero unit. U+FFFE and U+FFFF are
    // skipped because the way back through the UTF-8 decoder refuses them.
    for (uint32_t c = 1; c < 0x10000; ++c) {
        if ((c < 0xD800 || c > 0xDFFF) && c != 0xFFFE && c != 0xFFFF) {
            units.push_back(static_cast<uint16_t>(c));
        }
    }
    // The step of 499 is odd and smaller than 1024, so the 2102 samples reach every high and every
    // low surrogate at least once.
    for (uint32_t c = 0x10000; c <= 0x10FFFF; c += 0x1F3) {
        units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
        units.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Four bytes per unit is more than UTF-8 can need, so iconv cannot run out of room.
    std::vector<char> expected(units.size() * 4);
    char* in = reinterpret_cast<char*>(units.data());
    size_t inLeft = units.size() * 2;
    char* out = expected.data();
    size_t outLeft = expected.size();
    ASSERT_NE(iconv(cd, &in, &inLeft, &out, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    // iconv lowers outLeft by what it writes, so the size less the remainder is the length of the
    // result.
    expected.resize(expected.size() - outLeft);

    uint64_t len = 0;
    ASSERT_EQ(core::GetUtf8Len(units.data(), units.size(), &len), api::kOk);
    EXPECT_EQ(len, expected.size());
    // Allocates exactly the measured length and one terminator, so a length that is too small
    // makes the conversion fail instead of going unnoticed.
    std::vector<char> mine(len + 1);
    uint64_t n = 0;
    ASSERT_EQ(core::Utf16ToUtf8(units.data(), units.size(), mine.data(), &n, mine.size()),
              api::kOk);
    EXPECT_TRUE(std::memcmp(mine.data(), expected.data(), expected.size()) == 0);

    std::vector<uint16_t> back(expected.size() + 1);
    ASSERT_EQ(core::Utf8ToUtf16(expected.data(), expected.size(), back.data(), &n, back.size()),
              api::kOk);
    back.resize(n);
    // Decoding iconv's bytes must give back the starting units, surrogate pairs included.
    EXPECT_EQ(back, units);
}

// Collects the rules that differ from plain NFD and NFC or that depend on the order of steps in
// the code, together with the limits of the lookup helpers.
TEST(UnicodeNormalization, EdgeCases) {
    EXPECT_EQ(Decompress({0x00C5}), (std::vector<uint16_t>{0x41, 0x30A}));
    EXPECT_EQ(Decompress({0x212B}), (std::vector<uint16_t>{0x212B}));  // U+2000-U+2FFF stay
    EXPECT_EQ(Decompress({0xF900}), (std::vector<uint16_t>{0xF900}));
    // A syllable with a trailing consonant gives three units, and the next case without one gives
    // two. Both are computed, not looked up.
    EXPECT_EQ(Decompress({0xAC01}), (std::vector<uint16_t>{0x1100, 0x1161, 0x11A8}));
    EXPECT_EQ(Decompress({0xAC00}), (std::vector<uint16_t>{0x1100, 0x1161}));
    // The nested mapping must come out in full and in order, base letter first and the outermost
    // mark last.
    EXPECT_EQ(Decompress({0x1F83}), (std::vector<uint16_t>{0x3B1, 0x314, 0x300, 0x345}));
    // Zero units are copied, not an end.
    EXPECT_EQ(Decompress({0x41, 0, 0xC5}), (std::vector<uint16_t>{0x41, 0, 0x41, 0x30A}));

    EXPECT_EQ(Compress({0x41, 0x30A}), (std::vector<uint16_t>{0xC5}));
    EXPECT_EQ(Compress({0x1100, 0x1161, 0x11A8}), (std::vector<uint16_t>{0xAC01}));
    // Composes in two steps, 0x61 with 0x323 to U+1EA1 and that with 0x302 to U+1EAD. The next
    // case has the marks swapped and stops after U+00E2, which has no pair with 0x323.
    EXPECT_EQ(Compress({0x61, 0x323, 0x302}), (std::vector<uint16_t>{0x1EAD}));
    // Marks are not reordered before composing.
    EXPECT_EQ(Compress({0x61, 0x302, 0x323}), (std::vector<uint16_t>{0xE2, 0x323}));
    // A run of marks is sorted by class after composing.
    EXPECT_EQ(Compress({0x71, 0x301, 0x316}), (std::vector<uint16_t>{0x71, 0x316, 0x301}));
    // Pairs inside U+2000-U+2FFF still compose.
    EXPECT_EQ(Compress({0x2190, 0x338}), (std::vector<uint16_t>{0x219A}));
    // Composition stops at a zero unit.
    EXPECT_EQ(Compress({0x41, 0x30A, 0, 0x41}), (std::vector<uint16_t>{0xC5}));
    // The first part of a pair may itself be a mark that extends a run.
    EXPECT_EQ(Compress({0xDD9, 0xDCF, 0xDCA}), (std::vector<uint16_t>{0xDDD}));

    EXPECT_EQ(UnicodeNormalization::UnicodeCombine(0x41, 0x41), 0);
    EXPECT_EQ(UnicodeNormalization::UnicodeCombine(0xAC01, 0x11A8), 0);  // LVT takes no T
    // A null table with a count of zero has to be answered before the first key is read.
    EXPECT_EQ(UnicodeNormalization::GetMappedValue16(nullptr, 0, 1), 0);
    const core::MappedPair16 table[] = {{10, 1}, {20, 2}, {30, 3}};
    EXPECT_EQ(UnicodeNormalization::GetMappedValue16(table, 3, 20), 2);
    // 25 lies between two keys, so the search has to run to its end. The two keys after it, 5 and
    // 31, lie outside the table and are turned away by the range check.
    EXPECT_EQ(UnicodeNormalization::GetMappedValue16(table, 3, 25), 0);
    EXPECT_EQ(UnicodeNormalization::GetMappedValue16(table, 3, 5), 0);
    EXPECT_EQ(UnicodeNormalization::GetMappedValue16(table, 3, 31), 0);
}

// Shows how overflow is reported: the return value says whether units were lost, and the count
// says how many the whole text needs. A caller can use that count to size a second attempt.
TEST(UnicodeNormalization, OverflowWritesOnlyWhatFits) {
    const uint16_t src[] = {0x41, 0x42, 0x43};
    std::vector<uint16_t> dst(2, 0xEEEE);  // exact size, so ASan sees any write past it
    uint64_t n = 0;
    EXPECT_TRUE(UnicodeNormalization::UnicodeCompress(src, 3, dst.data(), &n, 2));
    EXPECT_EQ(dst, (std::vector<uint16_t>{0x41, 0x42}));
    EXPECT_EQ(n, 3u);  // every produced unit is counted

    const uint16_t two[] = {0x41, 0x42};
    dst.assign(2, 0xEEEE);
    EXPECT_FALSE(UnicodeNormalization::UnicodeCompress(two, 2, dst.data(), &n, 2));
    EXPECT_EQ(dst, (std::vector<uint16_t>{0x41, 0x42}));  // fits, no room for a terminator

    const uint16_t hangul[] = {0xAC01, 0xAC01};
    std::vector<uint16_t> four(4, 0xEEEE);
    // Each syllable makes three units, so six are counted and four are stored. The cut falls
    // inside the second syllable, as units are dropped one by one and not by character.
    EXPECT_TRUE(UnicodeNormalization::UnicodeDecompress(hangul, 2, four.data(), &n, 4));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(four, (std::vector<uint16_t>{0x1100, 0x1161, 0x11A8, 0x1100}));

    std::vector<uint16_t> seven(7, 0xEEEE);
    EXPECT_FALSE(UnicodeNormalization::UnicodeDecompress(hangul, 2, seven.data(), &n, 7));
    // Index 6 is the first position after the six units, and the terminator is written because a
    // seventh fits.
    EXPECT_EQ(seven[6], 0);
}

// 200 marks are far above the length below which the sort uses plain insertion, so the merging
// code runs at several levels.
TEST(UnicodeNormalization, PriortySortIsStableOverLongRuns) {
    // 0x316 has class 220, 0x301 and 0x308 class 230.
    std::vector<uint16_t> marks;
    for (int i = 0; i < 200; ++i) {
        // 0x301 and 0x308 share a class, so an unstable sort would show as a change in their
        // alternation.
        marks.push_back(i % 3 == 0 ? 0x316 : i % 3 == 1 ? 0x301 : 0x308);
    }
    // Builds the stable result without sorting: all marks of the lower class first, then the
    // others, each group in source order.
    std::vector<uint16_t> expected;
    for (uint16_t m : marks) {
        if (m == 0x316) {
            expected.push_back(m);
        }
    }
    for (uint16_t m : marks) {
        if (m != 0x316) {
            expected.push_back(m);
        }
    }
    UnicodeNormalization::PriortySort(marks.data(), marks.size());
    EXPECT_EQ(marks, expected);
}

// Python's Unicode 3.2 database is the reference for every BMP character.
const char kPythonNormalisation[] = R"(
import sys, unicodedata
old = unicodedata.ucd_3_2_0
with open(sys.argv[1], "w") as f:
    for c in range(0x10000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        ch = chr(c)
        nfd = " ".join("%x" % ord(x) for x in old.normalize("NFD", ch))
        nfc = " ".join("%x" % ord(x) for x in old.normalize("NFC", ch))
        f.write("%x;%s;%s;%d;%d;%s\n" % (c, nfd, nfc, old.combining(ch),
                                          unicodedata.combining(ch), old.category(ch)))
)";

// Reads back the space-separated hex fields that the script writes for NFD and NFC.
std::vector<uint16_t> ParseHex(const std::string& s) {
    std::vector<uint16_t> v;
    std::istringstream in(s);
    unsigned x;
    while (in >> std::hex >> x) {
        v.push_back(static_cast<uint16_t>(x));
    }
    return v;
}

// Holds the tables to the reference one character at a time: decomposition, recomposition, the two
// bitmaps and the combining class. A character that passes all of them leaves no message.
TEST(UnicodeNormalization, MatchesPythonUcd32ForEveryBmpCharacter) {
    const std::vector<std::string> lines = RunPython(kPythonNormalisation);
    if (lines.empty()) {
        ORV_TOOL_MISSING("python3 with unicodedata.ucd_3_2_0 is not available");
    }
    // The script skips the 0x800 surrogates, which leaves 63488 lines. A shorter list would mean
    // that characters went unchecked.
    ASSERT_EQ(lines.size(), 0x10000u - 0x800u);
    int failures = 0;
    for (const std::string& line : lines) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string part; std::getline(in, part, ';');) {
            f.push_back(part);
        }
        // The character is written as a hex number, so a semicolon as the character itself cannot
        // split the line.
        ASSERT_EQ(f.size(), 6u) << line;
        const auto c = static_cast<uint16_t>(std::stoul(f[0], nullptr, 16));
        if (c == 0) {
            continue;  // composition ends at a zero unit
        }
        const int oldClass = std::stoi(f[3]);
        const int newClass = std::stoi(f[4]);
        const std::string& category = f[5];

        // The tables leave U+2000-U+2FFF and U+F900-U+FAFF undecomposed.
        const bool excluded = (c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF);
        const std::vector<uint16_t> nfd = excluded ? std::vector<uint16_t>{c} : ParseHex(f[1]);
        const std::vector<uint16_t> nfc = excluded ? std::vector<uint16_t>{c} : ParseHex(f[2]);
        const std::vector<uint16_t> dec = Decompress({c});
        // Composes the decomposed form and not the character, as NFC is defined. Characters such
        // as U+0958, which decompose but must not be composed again, are covered this way.
        const std::vector<uint16_t> com = Compress(dec);
        bool ok = true;
        if (dec != nfd || com != nfc) {
            ADD_FAILURE() << std::hex << "U+" << c << " NFD " << Hex(dec) << " want " << Hex(nfd)
                          << ", NFC " << Hex(com) << " want " << Hex(nfc);
            ok = false;
        }
        const bool decomposable = !excluded && nfd != std::vector<uint16_t>{c};
        if (UnicodeNormalization::UnicodeDecomposeable(c) != decomposable) {
            ADD_FAILURE() << std::hex << "U+" << c << " decomposable";
            ok = false;
        }
        // The two jamo ranges are the 21 vowels and 27 trailing consonants. They are not marks,
        // but composition only tries units that count as combinable, so without them no Hangul
        // syllable would ever be formed.
        const bool combinable = category == "Mn" || category == "Mc" || category == "Me" ||
                                c == 0x06DD || (c >= 0x1161 && c <= 0x1175) ||
                                (c >= 0x11A8 && c <= 0x11C2);
        if (UnicodeNormalization::UnicodeCombinable(c) != combinable) {
            ADD_FAILURE() << std::hex << "U+" << c << " combinable";
            ok = false;
        }
        // Classes are those of 4.0: the 3.2 class where 3.2 assigns the
        // character, else 0 or (added by 4.0) the class it has today.
        const int mine = UnicodeNormalization::GetCombiningClass(c);
        if (category != "Cn" ? mine != oldClass : mine != 0 && mine != newClass) {
            ADD_FAILURE() << std::hex << "U+" << c << " class " << std::dec << mine;
            ok = false;
        }
        // Counts characters and not messages, and gives up at the 21st so that a broken table does
        // not flood the log.
        if (!ok && ++failures > 20) {
            FAIL() << "too many differences";
        }
    }
}

// For characters unassigned in 3.2 the Python comparison accepts either 0 or today's class. These
// fixed values settle which of the two is expected.
TEST(UnicodeNormalization, CombiningClassesOfUnicode40) {
    struct Case {
        uint16_t c;
        uint8_t cls;
    };
    const Case cases[] = {
        {0x0300, 230}, {0x0316, 220}, {0x0345, 240}, {0x0F39, 216},  // in 3.2
        {0x0350, 230}, {0x035D, 234}, {0x0610, 230}, {0x0656, 220},  // added by 4.0
        {0x0CBC, 7},   {0x17DD, 230}, {0x1939, 222},                 // added by 4.0
        {0x0659, 0},   {0x035C, 0},   {0x1DC0, 0},   {0x0487, 0},    // added later
        {0x0041, 0},   {0xAC00, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnicodeNormalization::GetCombiningClass(c.c), c.cls) << std::hex << c.c;
    }
}

}  // namespace
