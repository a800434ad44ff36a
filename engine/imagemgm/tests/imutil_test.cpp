/*
 * Checks the image manager's helper functions against independent answers: zlib for CRC-32, iconv
 * for text conversion, plain bit-by-bit loops for the bitmap scans, and tables of worked cases for
 * numbers, strings, paths and identifiers. Many helpers share one calling pattern, in which a null
 * output asks for the needed size and a second call fills a buffer of that size. Output buffers
 * are filled with a marker beforehand, so that a write past the result, an unexpected terminator
 * or output from a refused call shows up. Random inputs come from generators with fixed seeds,
 * which makes a failure repeatable.
 */
#include <gtest/gtest.h>
#include <iconv.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imagemgm/base/imutil.h"
#include "testing/tools.h"

namespace {

using namespace imagemgm;

// ---- CRC-32 -------------------------------------------------------------------

TEST(FastCrc32, EqualsZlibForEveryLengthAndAlignment) {
    // Room for the longest run of 4396 bytes from the highest offset, 15.
    std::vector<uint8_t> data(4096 + 16 + 300);
    std::mt19937 rng(7);
    for (auto& b : data) {
        b = static_cast<uint8_t>(rng());
    }
    for (size_t align = 0; align < 16; ++align) {
        const uint8_t* p = data.data() + align;
        for (size_t len = 0; len <= 4096 + 300; ++len) {
            uint32_t want = static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(len)));
            // ASSERT stops at the first mismatch; otherwise one error could be reported for up to
            // 70352 combinations of length and alignment.
            ASSERT_EQ(FastCrc32(p, len, 0), want) << "length " << len << " alignment " << align;
        }
    }
}

TEST(FastCrc32, ContinuesFromAPreviousResult) {
    std::vector<uint8_t> data(10000);
    std::mt19937 rng(3);
    for (auto& b : data) {
        b = static_cast<uint8_t>(rng());
    }
    uint32_t whole = static_cast<uint32_t>(::crc32(0, data.data(), 10000));
    // Cuts at both ends and around 256 make one of the two pieces empty, tiny or just off a round
    // length.
    for (size_t cut : std::vector<size_t>{0, 1, 7, 255, 256, 257, 4000, 9999, 10000}) {
        uint32_t first = FastCrc32(data.data(), cut, 0);
        EXPECT_EQ(FastCrc32(data.data() + cut, 10000 - cut, first), whole) << cut;
    }
    // No data leaves the running value as it is, so a caller may pass empty pieces without a
    // special case.
    EXPECT_EQ(FastCrc32(data.data(), 0, 0x12345678u), 0x12345678u);
    // The standard check value of CRC-32, which does not depend on zlib.
    EXPECT_EQ(FastCrc32("123456789", 9, 0), 0xCBF43926u);
}

TEST(Crc32Calculator, TableFormsMatchZlibAndSkipReadsZeros) {
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 37 + 1);
    }
    uint32_t own[256];
    // 0xEDB88320 is the bit-reversed CRC-32 polynomial that zlib uses; building the table from it
    // has to give the built-in one.
    Crc32Calculator::GenerateCrc32Table(0xEDB88320u, own);
    EXPECT_EQ(std::memcmp(own, GetCrcTable(), sizeof own), 0);
    EXPECT_EQ(Crc32Calculator::CalculateChecksum(GetCrcTable(), data.data(), data.size(), 0),
              static_cast<uint32_t>(::crc32(0, data.data(), 1000)));

    // The expected value comes from a copy with bytes 24 to 31 cleared. The call below gets the
    // untouched data plus the address and length of that range, and has to count it as zeros. A
    // checksum stored inside its own data can be computed this way without changing the data.
    std::vector<uint8_t> zeroed = data;
    std::memset(zeroed.data() + 24, 0, 8);
    EXPECT_EQ(Crc32Calculator::CalculateChecksum(GetCrcTable(), data.data(), data.size(),
                                                 data.data() + 24, 8, 0),
              static_cast<uint32_t>(::crc32(0, zeroed.data(), 1000)));
}

// ---- block-record checksums -----------------------------------------------------

struct CountingHash {
    // Counts the call before it can fail, and writes a digest of 4 bytes. Flipping the upper 16
    // bits of the CRC makes the result differ from the built-in one, so a test can tell which of
    // the two was used.
    Result CalcHash(const void* data, uint64_t length, void* digest) {
        ++calls;
        if (fail) {
            return api::kErrNotSupported;
        }
        uint32_t v = FastCrc32(data, static_cast<size_t>(length), 0) ^ 0xFFFF0000u;
        std::memcpy(digest, &v, 4);
        return api::kOk;
    }
    int calls = 0;
    bool fail = false;
};

// Builds a record as the checksum functions expect it: payload length at byte 16, header checksum
// at 24, payload checksum at 28, payload from 32 on. The fill pattern leaves nonzero junk in both
// checksum fields until CalcBlockCrc sets them.
std::vector<uint8_t> Record(uint32_t payload) {
    std::vector<uint8_t> r(kBlockFrameSize + payload);
    for (size_t i = 0; i < r.size(); ++i) {
        r[i] = static_cast<uint8_t>(i * 13);
    }
    std::memcpy(r.data() + 16, &payload, 4);
    return r;
}

// Copies the value out, since a byte buffer may not be read through a uint32_t pointer. `at` + 4
// must lie within the record.
uint32_t Field(const std::vector<uint8_t>& r, size_t at) {
    uint32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
}

TEST(BlockCrc, WritesAndChecksBothChecksums) {
    std::vector<uint8_t> r = Record(100);
    ASSERT_EQ(CalcBlockCrc(nullptr, r.data(), r.size(), true), api::kOk);
    // The header checksum ends before byte 24, so it covers the payload length but neither of the
    // checksums.
    EXPECT_EQ(Field(r, 24), static_cast<uint32_t>(::crc32(0, r.data(), 24)));
    EXPECT_EQ(Field(r, 28), static_cast<uint32_t>(::crc32(0, r.data() + 32, 100)));
    EXPECT_TRUE(CheckBlockCrc(nullptr, r.data(), r.size(), true));

    r[40] ^= 1;  // payload
    EXPECT_FALSE(CheckBlockCrc(nullptr, r.data(), r.size(), true));
    // The same damaged record passes when the payload is left out, because byte 40 lies outside
    // the header.
    EXPECT_TRUE(CheckBlockCrc(nullptr, r.data(), r.size(), false));
    r[40] ^= 1;
    r[3] ^= 1;  // header
    EXPECT_FALSE(CheckBlockCrc(nullptr, r.data(), r.size(), false));

    // A field of 0 is not checked; without the payload its checksum is 0.
    ASSERT_EQ(CalcBlockCrc(nullptr, r.data(), r.size(), false), api::kOk);
    // Byte 3 is still flipped; the new header checksum takes it in as valid. The payload field is
    // set to 0, which marks it as not computed, so the change to byte 40 below is accepted even
    // with the payload check on.
    EXPECT_EQ(Field(r, 28), 0u);
    r[40] ^= 1;
    EXPECT_TRUE(CheckBlockCrc(nullptr, r.data(), r.size(), true));
}

TEST(BlockCrc, PayloadLengthBeyondTheRecordIsRefused) {
    std::vector<uint8_t> r = Record(100);
    ASSERT_EQ(CalcBlockCrc(nullptr, r.data(), r.size(), true), api::kOk);
    // The record says 100 payload bytes but is passed one byte short. Reading on would leave the
    // buffer, so the length is compared first.
    EXPECT_EQ(CalcBlockCrc(nullptr, r.data(), r.size() - 1, true), api::kErrInvalid);
    EXPECT_FALSE(CheckBlockCrc(nullptr, r.data(), r.size() - 1, true));
    // 31 bytes cannot hold the header up to byte 32, so this is refused even without the payload.
    EXPECT_EQ(CalcBlockCrc(nullptr, r.data(), 31, false), api::kErrInvalid);
    EXPECT_EQ(CalcBlockCrc(nullptr, nullptr, 0, false), api::kErrInvalid);
}

TEST(BlockCrc, HashProviderComputesAndFailures) {
    std::vector<uint8_t> r = Record(64);
    CountingHash hash;
    ASSERT_EQ(CalcBlockCrc(&hash, r.data(), r.size(), true), api::kOk);
    // One call for the header and one for the payload.
    EXPECT_EQ(hash.calls, 2);
    EXPECT_EQ(Field(r, 24), FastCrc32(r.data(), 24, 0) ^ 0xFFFF0000u);
    EXPECT_TRUE(CheckBlockCrc(&hash, r.data(), r.size(), true));
    // A null provider means the built-in CRC, which does not match what the provider stored.
    EXPECT_FALSE(CheckBlockCrc(nullptr, r.data(), r.size(), true));
    hash.fail = true;
    EXPECT_FALSE(CheckBlockCrc(&hash, r.data(), r.size(), true));
    std::vector<uint8_t> before = r;
    EXPECT_EQ(CalcBlockCrc(&hash, r.data(), r.size(), true), api::kErrNotSupported);
    // A failed computation leaves the record as it was, including the valid checksums already in
    // it.
    EXPECT_EQ(r, before);
}

// ---- UTF-8 and UTF-16 against iconv ------------------------------------------------------

// iconv's conversion of `in`; false when iconv refuses it.
bool Iconv(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    // Four output bytes per input byte are enough for the conversions used here: an ASCII byte
    // becomes two in UTF-16, and a two-byte UTF-16 unit at most three in UTF-8. A refusal
    // therefore comes from the input and not from a full buffer.
    std::string buf(in.size() * 4 + 16, '\0');
    // iconv takes a non-const pointer to its input but does not write through it.
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = buf.data();
    size_t dstLeft = buf.size();
    size_t r = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    ::iconv_close(cd);
    // iconv returns -1 both for an invalid sequence and for one that ends too early, so cut input
    // counts as refused as well.
    if (r == static_cast<size_t>(-1)) {
        return false;
    }
    buf.resize(buf.size() - dstLeft);
    *out = buf;
    return true;
}

bool HaveIconv() {
    for (const char* name : {"UTF-16LE", "UTF-16BE"}) {
        iconv_t cd = ::iconv_open(name, "UTF-8");
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            return false;
        }
        ::iconv_close(cd);
    }
    return true;
}

// Takes the units as raw bytes in the order they lie in memory, so that either byte order can be
// compared with iconv's output. `n` must not exceed the size of the vector.
std::string Units(const std::vector<uint16_t>& units, uint32_t n) {
    return std::string(reinterpret_cast<const char*>(units.data()), n * 2);
}

class Utf : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveIconv()) {
            ORV_TOOL_MISSING("iconv with UTF-16 is not available");
        }
    }
    // Converts to UTF-16 in both byte orders and back, comparing the way there with iconv. `text`
    // must be valid UTF-8 without zero bytes, because an input length of 0 makes the converter
    // stop at the first zero while iconv gets the full size.
    void ExpectRoundTrip(const std::string& text) {
        for (bool le : {true, false}) {
            std::string want;
            ASSERT_TRUE(Iconv(le ? "UTF-16LE" : "UTF-16BE", "UTF-8", text, &want));
            bool valid = false;
            // The null output asks for the number of units, not bytes, hence the factor 2 in the
            // comparison below.
            uint32_t need = utf82utf16(text.c_str(), 0, nullptr, 0, le, &valid);
            EXPECT_TRUE(valid);
            ASSERT_EQ(need * 2, want.size()) << text;
            // One unit more than needed holds a marker that the conversion must leave alone.
            std::vector<uint16_t> units(need + 1, 0xEEEE);
            ASSERT_EQ(utf82utf16(text.c_str(), 0, units.data(), need, le), need);
            EXPECT_EQ(units[need], 0xEEEE);  // no terminator, nothing beyond
            units[need] = 0;                 // an inCount of 0 reads to the zero unit
            EXPECT_EQ(Units(units, need), want) << text;
            // With an exact input length, no terminator is needed.
            EXPECT_EQ(
                utf82utf16(text.data(), static_cast<uint32_t>(text.size()), units.data(), need, le),
                need);

            uint32_t bytes = utf162utf8(units.data(), need, nullptr, 0, le, &valid);
            EXPECT_TRUE(valid);
            ASSERT_EQ(bytes, text.size());
            // The extra 'X' plays the same part for the way back: it would be lost if a terminator
            // were written.
            std::string back(bytes + 1, 'X');
            ASSERT_EQ(utf162utf8(units.data(), need, back.data(), bytes, le), bytes);
            EXPECT_EQ(back.substr(0, bytes), text);
            EXPECT_EQ(back[bytes], 'X');
        }
    }
};

TEST_F(Utf, ValidTextAgreesWithIconvAndRoundTrips) {
    // Includes the values next to the limits: U+0080, the first with two bytes; U+D7FF and U+E000
    // on either side of the surrogates; U+FFFF, the last in one unit; U+10000, the first in two;
    // and U+10FFFF, the highest.
    for (const char* text :
         {"", "parent.vhd", "caf\xC3\xA9", "\xE2\x82\xAC 100", "\xF0\x9F\x98\x80",
          "\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xC2\x80", "a\xD7\x90\xE4\xB8\xAD\xF0\x90\x80\x80z",
          "\xED\x9F\xBF\xEE\x80\x80"}) {
        SCOPED_TRACE(text);
        ExpectRoundTrip(text);
    }
    // Every kind of code point, at random.
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        std::string utf32;
        for (int i = 0; i < 20; ++i) {
            uint32_t cp;
            // Draw again on 0, which would end the text early, and on surrogates, which are not
            // characters. Odd rounds stay below 0x3000, because over the full range about 15 of 16
            // values need four bytes and the shorter forms would hardly occur.
            do {
                cp = rng() % (round % 2 == 0 ? 0x110000u : 0x3000u);
            } while (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF));
            // Appends the four bytes as they lie in memory, which is UTF-32LE on a little-endian
            // host.
            utf32.append(reinterpret_cast<const char*>(&cp), 4);
        }
        std::string utf8;
        ASSERT_TRUE(Iconv("UTF-8", "UTF-32LE", utf32, &utf8));
        ExpectRoundTrip(utf8);
    }
}

TEST_F(Utf, SpecPairOfSurrogates) {
    uint16_t units[2];
    ASSERT_EQ(utf82utf16("\xF0\x9F\x98\x80", 0, units, 2, true), 2u);
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, are added to 0xD800 and its lower
    // ten, 0x200, to 0xDC00.
    EXPECT_EQ(units[0], 0xD83D);
    EXPECT_EQ(units[1], 0xDE00);
    char bytes[4];
    ASSERT_EQ(utf162utf8(units, 2, bytes, 4, true), 4u);
    EXPECT_EQ(std::memcmp(bytes, "\xF0\x9F\x98\x80", 4), 0);
}

TEST_F(Utf, MalformedUtf8IsRefusedAsIconvRefusesIt) {
    const std::string cases[] = {
        "\x80",   // a lone continuation byte
        "a\xC3",  // cut before the terminator
        "\xC3"
        "A",             // bad continuation
        "\xE2\x82",      // three-byte form cut short
        "\xE2\x28\xA1",  // bad second byte
        "\xF0\x9F\x98",  // four-byte form cut short
        "\xF0\x9F\x98"
        "A",                     // bad fourth byte
        "\xC0\xAF",              // overlong '/'
        "\xE0\x80\xAF",          // overlong '/'
        "\xF0\x80\x80\xAF",      // overlong '/'
        "\xED\xA0\x80",          // a surrogate
        "\xF4\x90\x80\x80",      // above 0x10FFFF
        "\xF8\x88\x80\x80\x80",  // five-byte form
        "\xFF",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        std::string ignored;
        // First make sure that iconv refuses the case too, so that the table itself is checked.
        EXPECT_FALSE(Iconv("UTF-16LE", "UTF-8", text, &ignored));
        uint16_t out[8] = {0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111};
        // A count of 0 is also the right answer for an empty text, so `valid` is what tells the
        // two apart. It starts as true to show that the call clears it.
        bool valid = true;
        EXPECT_EQ(utf82utf16(text.c_str(), 0, out, 8, true, &valid), 0u);
        EXPECT_FALSE(valid);
        EXPECT_EQ(out[0], 0x1111);
        // The measuring call refuses in the same way, and `valid` may be left out.
        EXPECT_EQ(utf82utf16(text.c_str(), 0, nullptr, 0, true), 0u);
    }
    // A sequence cut by the input length is cut, even with bytes after it:
    // the bytes past the length are never looked at.
    std::string tail = "ab\xE2\x82\xAC";
    bool valid = true;
    // Four bytes take in "ab" and two of the euro sign's three. The third is there in memory but
    // lies past the length. With a length of 2 the input ends between characters and is valid.
    EXPECT_EQ(utf82utf16(tail.data(), 4, nullptr, 0, true, &valid), 0u);
    EXPECT_FALSE(valid);
    EXPECT_EQ(utf82utf16(tail.data(), 2, nullptr, 0, true, &valid), 2u);
    EXPECT_TRUE(valid);
}

TEST(UtfBounds, ACutSequenceBeforeTheTerminatorIsNotReadPast) {
    // Exactly sized heap buffers: a read past the terminator or past
    // inLength is an error the address sanitizer sees.
    for (const std::vector<char>& text :
         {std::vector<char>{'a', '\xE2', 0}, std::vector<char>{'\xF0', '\x9F', '\x98', 0},
          std::vector<char>{'\xC3', 0}}) {
        // The block is as long as the text and its terminator, with no slack behind it. The lead
        // bytes announce more than follows, so the converter has to check each byte before going
        // on to the next.
        auto* heap = new char[text.size()];
        std::memcpy(heap, text.data(), text.size());
        bool valid = true;
        EXPECT_EQ(utf82utf16(heap, 0, nullptr, 0, true, &valid), 0u);
        EXPECT_FALSE(valid);
        // Without the terminator, bounded by the length alone.
        EXPECT_EQ(
            utf82utf16(heap, static_cast<uint32_t>(text.size() - 1), nullptr, 0, true, &valid), 0u);
        EXPECT_FALSE(valid);
        delete[] heap;
    }
    // A first surrogate alone in a block of one unit: looking for its partner would read past the
    // end.
    auto* units = new uint16_t[1]{0xD83D};
    bool valid = true;
    EXPECT_EQ(utf162utf8(units, 1, nullptr, 0, true, &valid), 0u);
    EXPECT_FALSE(valid);
    delete[] units;
}

TEST_F(Utf, UnpairedSurrogatesAreRefusedAsIconvRefusesThem) {
    // Either half alone, a first half followed by a letter, the halves in the wrong order, and two
    // first halves in a row.
    const std::vector<std::vector<uint16_t>> cases = {
        {0xD800}, {0xDC00}, {0x41, 0xD83D}, {0xD83D, 0x41}, {0xDE00, 0xD83D}, {0xD83D, 0xD83D},
    };
    for (const auto& units : cases) {
        std::string bytes(reinterpret_cast<const char*>(units.data()), units.size() * 2);
        std::string ignored;
        EXPECT_FALSE(Iconv("UTF-8", "UTF-16LE", bytes, &ignored));
        // The 'Z' has to survive, even in the case where a valid 'A' comes before the bad unit.
        char out[16] = {'Z'};
        bool valid = true;
        EXPECT_EQ(
            utf162utf8(units.data(), static_cast<uint32_t>(units.size()), out, 16, true, &valid),
            0u);
        EXPECT_FALSE(valid);
        EXPECT_EQ(out[0], 'Z');
    }
}

TEST_F(Utf, ShortOutputStopsBeforeACharacter) {
    const char* text =
        "a\xF0\x9F\x98\x80"
        "b";  // 1 + 2 + 1 units
    uint16_t out[4] = {};
    // After "a" one unit is free, but the next character needs two, so the count is 1 and the text
    // is cut before it.
    EXPECT_EQ(utf82utf16(text, 0, out, 2, true), 1u);  // the pair is not split
    EXPECT_EQ(utf82utf16(text, 0, out, 3, true), 3u);
    // A length of 0 with a real buffer means no room. It does not ask for the needed size; that
    // takes a null buffer.
    EXPECT_EQ(utf82utf16(text, 0, out, 0, true), 0u);
    uint16_t units[] = {0x61, 0x20AC, 0};
    char bytes[4] = {};
    EXPECT_EQ(utf162utf8(units, 0, bytes, 3, true), 1u);  // the euro needs 3 more
    EXPECT_EQ(utf162utf8(units, 0, bytes, 4, true), 4u);
}

// ---- numbers -------------------------------------------------------------------------

TEST(Numbers, Num2StrTable) {
    // `width` pads with zeros and counts towards the space needed: 255 at width 4 does not fit
    // into 3 characters, although "ff" would. Text that does not fit is left out entirely, not
    // cut. The last row shows that radix 7 gives "0" for 77.
    struct Case {
        uint64_t value;
        uint32_t outLength, width;
        uint8_t radix;
        bool upper;
        const char* want;  // null: nothing written
    } cases[] = {
        {255, 8, 4, 16, false, "00ff"},
        {255, 3, 4, 16, false, nullptr},
        {255, 8, 0, 16, true, "FF"},
        {0, 8, 0, 10, false, "0"},
        {0, 8, 3, 10, false, "000"},
        {8, 8, 0, 8, false, "10"},
        {1234567890, 10, 0, 10, false, "1234567890"},
        {1234567890, 9, 0, 10, false, nullptr},
        {~uint64_t{0}, 22, 0, 8, false, "1777777777777777777777"},
        {~uint64_t{0}, 20, 0, 10, false, "18446744073709551615"},
        {77, 8, 0, 7, false, "0"},
    };
    for (const Case& c : cases) {
        char out[32];
        std::memset(out, '#', sizeof out);
        uint32_t n = num2str(c.value, out, c.outLength, c.width, c.radix, c.upper);
        if (c.want == nullptr) {
            EXPECT_EQ(n, 0u) << c.value;
            EXPECT_EQ(out[0], '#');
        } else {
            EXPECT_EQ(std::string(out, n), c.want) << c.value;
            // The marker behind the digits shows that no terminator is added; a caller has to use
            // the returned length.
            EXPECT_EQ(out[n], '#');
        }
    }
    EXPECT_EQ(num2str(1, nullptr, 10, 0, 10, false), 0u);
}

TEST(Numbers, Str2NumTable) {
    // `size` is the width of the target number in bytes and sets the largest value allowed, so 255
    // fits into 1 and 256 does not. Too large a number is refused as a whole: "2550" does not give
    // 255. Parsing ends at the first character that is no digit in the radix, so "789" in octal
    // uses one character and gives 7. A size of 3 or a radix of 2 is refused.
    struct Case {
        const char* text;
        uint32_t length;
        uint8_t radix, size;
        uint32_t used;
        uint64_t value;
    } cases[] = {
        {"255", 10, 10, 1, 3, 255},
        {"256", 10, 10, 1, 0, 0},
        {"2550", 10, 10, 1, 0, 0},
        {"1a2", 10, 10, 1, 1, 1},
        {"65535", 10, 10, 2, 5, 65535},
        {"65536", 10, 10, 2, 0, 0},
        {"4294967295", 10, 10, 4, 10, 4294967295u},
        {"4294967296", 10, 10, 4, 0, 0},
        {"18446744073709551615", 30, 10, 8, 20, ~uint64_t{0}},
        {"18446744073709551616", 30, 10, 8, 0, 0},
        {"377", 10, 8, 1, 3, 255},
        {"400", 10, 8, 1, 0, 0},
        {"1777777777777777777777", 30, 8, 8, 22, ~uint64_t{0}},
        {"2000000000000000000000", 30, 8, 8, 0, 0},
        {"789", 10, 8, 4, 1, 7},
        {"fF", 10, 16, 1, 2, 255},
        {"100", 10, 16, 1, 0, 0},
        {"DEADbeefCAFE0001", 20, 16, 8, 16, 0xDEADBEEFCAFE0001ull},
        {"12345", 3, 10, 4, 3, 123},
        {"x1", 10, 10, 4, 0, 0},
        {"12", 10, 10, 3, 0, 0},
        {"12", 10, 2, 4, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts at 99 so that the rows expecting 0 show that a refusal still sets the value.
        uint64_t value = 99;
        EXPECT_EQ(str2num(c.text, c.length, &value, c.radix, c.size), c.used) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    EXPECT_EQ(str2num("12", 2, nullptr, 10, 4), 2u);
}

TEST(Numbers, DumpBytesIsBoundedByItsOutput) {
    const uint8_t data[] = {0x00, 0xAB, 0x7F};
    char out[16];
    std::memset(out, '#', sizeof out);
    // Three bytes take two digits each, with two blanks between neighbours: 3 * 2 + 2 * 2 = 10
    // characters, and no terminator after them. With room for 9 nothing is converted.
    ASSERT_EQ(DumpBytes(data, out, 3, 10), 10u);
    EXPECT_EQ(std::string(out, 11), "00  ab  7f#");
    EXPECT_EQ(DumpBytes(data, out, 3, 9), 0u);
    EXPECT_EQ(DumpBytes(data, out, 0, 16), 0u);
    EXPECT_EQ(DumpBytes(nullptr, out, 3, 16), 0u);
}

// ---- strings --------------------------------------------------------------------------

TEST(SafeStrings, CopiesAreBoundedByTheDestination) {
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    EXPECT_TRUE(safe_strcpy(dst, 8, "1234567"));
    EXPECT_STREQ(dst, "1234567");
    // Eight characters and the terminator need nine bytes. A refused copy leaves an empty string,
    // so the old contents of `dst` are lost.
    EXPECT_FALSE(safe_strcpy(dst, 8, "12345678"));
    EXPECT_STREQ(dst, "");
    EXPECT_FALSE(safe_strcpy(dst, 8, nullptr));

    EXPECT_TRUE(safe_strcpy(dst, 8, "abc"));
    EXPECT_TRUE(safe_strcat(dst, 8, "defg"));
    EXPECT_STREQ(dst, "abcdefg");
    // A refused append differs from a refused copy: the seven characters already there stay.
    EXPECT_FALSE(safe_strcat(dst, 8, "h"));
    EXPECT_STREQ(dst, "abcdefg");
    // Without a terminator within the 8 bytes the end of the text is unknown, so even an empty
    // append is refused and no search goes past the buffer.
    std::memset(dst, 'x', sizeof dst);  // no terminator inside
    EXPECT_FALSE(safe_strcat(dst, 8, ""));

    char n[4] = {'#', '#', '#', '#'};
    // Returns the number of characters copied and adds no terminator; the rest of the buffer keeps
    // its markers.
    EXPECT_EQ(safe_strncpy(n, "ab", 4), 2u);
    EXPECT_EQ(std::string(n, 4), "ab##");
    EXPECT_EQ(safe_strncpy(n, "abcdef", 3), 3u);
    EXPECT_EQ(std::string(n, 4), "abc#");
}

TEST(SafeStrings, ComparisonsAndSearchesTakeNulls) {
    // These functions return true for equal, unlike strcmp with its 0. Null equals null, but not a
    // text, and not the empty string either.
    EXPECT_TRUE(safe_strcmp(nullptr, nullptr));
    EXPECT_FALSE(safe_strcmp("a", nullptr));
    EXPECT_TRUE(safe_strcmp("abc", "abc"));
    EXPECT_FALSE(safe_strcmp("abc", "abd"));
    EXPECT_TRUE(safe_strncmp("abcX", "abcY", 3));
    EXPECT_TRUE(safe_strncmp("ab", "ab", 5));
    // The texts differ within the first 5 characters, because the terminator of "ab" meets the
    // 'c'.
    EXPECT_FALSE(safe_strncmp("ab", "abc", 5));
    EXPECT_TRUE(safe_stricmp("Disk.VHD", "disk.vhd"));
    EXPECT_FALSE(safe_stricmp("disk", "disk1"));
    EXPECT_FALSE(safe_stricmp(nullptr, ""));
    EXPECT_EQ(safe_strlen(nullptr), 0u);
    const char* s = "a/b/c";
    EXPECT_EQ(safe_strchr(s, '/'), s + 1);
    EXPECT_EQ(safe_strrchr(s, '/'), s + 3);
    EXPECT_EQ(safe_strchr(s, 'z'), nullptr);
    EXPECT_EQ(safe_strchr(nullptr, 'a'), nullptr);
    EXPECT_EQ(safe_strstr(s, "b/"), s + 2);
    const uint16_t w[] = {'a', '/', 'b', '/', 0};
    EXPECT_EQ(safe_wcslen(w), 4u);
    EXPECT_EQ(safe_wcsrchr(w, '/'), w + 3);
    EXPECT_EQ(safe_wcslen(nullptr), 0u);
    EXPECT_TRUE(is_ascii("plain"));
    EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
    uint8_t buf[4] = {7, 7, 7, 8};
    EXPECT_TRUE(safe_memchk(buf, 7, 3));
    // The fourth byte is 8, so the check fails as soon as the length takes it in.
    EXPECT_FALSE(safe_memchk(buf, 7, 4));
    safe_memset(buf, 1, 4);
    EXPECT_TRUE(safe_memchk(buf, 1, 4));
}

// ---- paths ------------------------------------------------------------------------------

std::string Rel2Full(const char* rel, const char* base, bool keep, char sep) {
    // Measures, then converts into exactly that much room, with four marker characters behind it.
    // Both calls have to agree on the length, so each row of a table also tests the size query.
    uint32_t need = relpath2full(rel, base, nullptr, 0, keep, sep);
    std::string out(need + 4, '#');
    uint32_t n = relpath2full(rel, base, out.data(), need, keep, sep);
    EXPECT_EQ(n, need);
    EXPECT_EQ(out[need], '#');
    // One byte short writes nothing.
    if (need > 0) {
        // With one byte too few the result is 0, not a shortened path, which could name another
        // file.
        std::string small(need, '#');
        EXPECT_EQ(relpath2full(rel, base, small.data(), need - 1, keep, sep), 0u);
    }
    return out.substr(0, n);
}

std::string Full2Rel(const char* full, const char* base, bool keep, char sep) {
    // Follows the same measure-then-fill steps as Rel2Full, without the attempt in a short buffer.
    uint32_t need = fullpath2rel(full, base, nullptr, 0, keep, sep);
    std::string out(need + 4, '#');
    uint32_t n = fullpath2rel(full, base, out.data(), need, keep, sep);
    EXPECT_EQ(n, need);
    EXPECT_EQ(out[need], '#');
    return out.substr(0, n);
}

TEST(Paths, RelativeToFullTable) {
    // `base` names a file, so its last part is dropped before joining. Either slash is accepted as
    // input, and a joined result uses `sep`. Steps up beyond the root are kept: from /a/c two of
    // the four ".." are used up and two remain. With `keep` an absolute path is returned as it
    // stands; without it "/abs/p.vhd" is joined below the base directory.
    struct Case {
        const char* rel;
        const char* base;
        bool keep;
        char sep;
        const char* want;
    } cases[] = {
        {"..\\parent.vhd", "C:\\dir\\sub\\child.vhd", true, '\\', "C:\\dir\\parent.vhd"},
        {"parent.vhd", "C:\\dir\\sub\\child.vhd", true, '\\', "C:\\dir\\sub\\parent.vhd"},
        {".\\parent.vhd", "C:\\dir\\sub\\child.vhd", true, '\\', "C:\\dir\\sub\\parent.vhd"},
        {"../../p.vdi", "/img/a/b/c.vdi", false, '/', "/img/p.vdi"},
        {"..//x/p.vdi", "/img/a/c.vdi", false, '/', "/img/x/p.vdi"},
        {"../../../../p", "/a/c", false, '/', "../../p"},
        {"sub\\p.vhd", "/img/c.vhd", false, '/', "/img/sub/p.vhd"},
        {"p.vhd", "c.vhd", false, '/', "p.vhd"},
        {"C:\\other\\p.vhd", "/img/c.vhd", true, '/', "C:\\other\\p.vhd"},
        {"/abs/p.vhd", "/img/c.vhd", true, '/', "/abs/p.vhd"},
        {"\\\\server\\share\\p", "/img/c.vhd", true, '/', "\\\\server\\share\\p"},
        {"/abs/p.vhd", "/img/c.vhd", false, '/', "/img/abs/p.vhd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rel2Full(c.rel, c.base, c.keep, c.sep), c.want) << c.rel << " from " << c.base;
    }
    char out[8];
    // Any of the three pointers being null gives 0 here; a null output asks for the size when its
    // length is 0, not 8.
    EXPECT_EQ(relpath2full(nullptr, "/a", out, 8, false, '/'), 0u);
    EXPECT_EQ(relpath2full("a", nullptr, out, 8, false, '/'), 0u);
    EXPECT_EQ(relpath2full("a", "/b", nullptr, 8, false, '/'), 0u);
}

TEST(Paths, FullToRelativeTable) {
    // The shared beginning is matched by whole names, so "subx" and "sub" have nothing in common
    // and one ".." is needed. Slash and backslash count as equal. With another drive or server
    // there is no relative path, and the full one comes back unchanged.
    struct Case {
        const char* full;
        const char* base;
        bool keep;
        char sep;
        const char* want;
    } cases[] = {
        {"C:\\dir\\parent.vhd", "C:\\dir\\sub\\child.vhd", true, '\\', "..\\parent.vhd"},
        {"C:\\dir\\sub\\parent.vhd", "C:\\dir\\sub\\child.vhd", true, '\\', "parent.vhd"},
        {"C:/dir/subx/p.vhd", "C:\\dir\\sub\\child.vhd", true, '\\', "..\\subx\\p.vhd"},
        {"/img/p.vdi", "/img/a/b/c.vdi", false, '/', "../../p.vdi"},
        {"/img/a/x/p.vdi", "/img/a/b/c.vdi", false, '/', "../x/p.vdi"},
        {"D:\\p.vhd", "C:\\dir\\c.vhd", true, '\\', "D:\\p.vhd"},
        {"/other/p.vhd", "C:\\dir\\c.vhd", true, '\\', "/other/p.vhd"},
        {"\\\\srv\\s\\p.vhd", "\\\\host\\s\\c.vhd", true, '\\', "\\\\srv\\s\\p.vhd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Full2Rel(c.full, c.base, c.keep, c.sep), c.want) << c.full << " from " << c.base;
        // Back again, unless it was kept as it stood.
        if (c.want[0] == '.' || !c.keep) {
            // The way back writes `sep` throughout, so a path given with the other slash is
            // brought to that form before the comparison.
            std::string full = c.full;
            for (char& ch : full) {
                ch = (ch == '/' || ch == '\\') ? c.sep : ch;
            }
            EXPECT_EQ(Rel2Full(c.want, c.base, false, c.sep), full) << c.full;
        }
    }
}

TEST(Paths, ParsePath) {
    // The extension is looked for after the last slash of either kind, so the dot in "/img.d/disk"
    // does not count. Of several dots the last one decides, and a name ending in a dot has an
    // empty extension.
    struct Case {
        const char* path;
        const char* name;
        const char* ext;
    } cases[] = {
        {"C:\\dir\\disk.part.vhd", "disk.part.vhd", "vhd"},
        {"/img.d/disk", "disk", ""},
        {"disk.", "disk.", ""},
        {"dir/", "", ""},
        {"a.b\\c", "c", ""},
    };
    for (const Case& c : cases) {
        const char* name = nullptr;
        const char* ext = nullptr;
        parse_path(c.path, &name, &ext);
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
        // Both results point into text and not at null: where there is no extension, `ext` is an
        // empty string at or behind the start of the name.
        EXPECT_GE(ext, name);
    }
    const char* name = "x";
    // A null path sets the name to null in place of the old "x", and an output that is not wanted
    // may be null.
    parse_path(nullptr, &name, nullptr);
    EXPECT_EQ(name, nullptr);
}

// ---- identifiers -------------------------------------------------------------------------

TEST(Identifiers, UuidTextRoundTripsAndAcceptsTheLooseForms) {
    GUID g = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // One byte more than the 36 characters, all zero, so the comparison below finds a terminator
    // whether or not uuid2str writes one.
    char text[37] = {};
    ASSERT_EQ(uuid2str(&g, text), 36u);
    EXPECT_STREQ(text, "01234567-89ab-cdef-0123-456789abcdef");
    GUID back = {};
    ASSERT_TRUE(str2uuid("01234567-89AB-CDEF-0123-456789ABCDEF", &back));
    EXPECT_EQ(std::memcmp(&back, &g, 16), 0);
    // The hyphen after the first eight digits may be missing, since that group is full by then.
    ASSERT_TRUE(str2uuid("0123456789ab-cdef-0123-456789abcdef", &back));
    EXPECT_EQ(std::memcmp(&back, &g, 16), 0);
    EXPECT_FALSE(str2uuid("1-2-3-4 5-6 7 8 9 a b", &back));
    // The first groups may be shorter than usual and are read as plain numbers, so "1" gives Data1
    // = 1. The digits of "045" become the bytes 04 and 05, and the last twelve digits fill the
    // remaining six bytes.
    ASSERT_TRUE(str2uuid("1-2-3-045-6789abcdef01", &back));
    EXPECT_EQ(back.Data1, 1u);
    EXPECT_EQ(back.Data3, 3u);
    EXPECT_EQ(back.Data4[0], 0x04);
    EXPECT_EQ(back.Data4[1], 0x05);
    EXPECT_EQ(back.Data4[7], 0x01);
    for (const char* bad : {"", "0123", "01234567-89ab-cdef-0123", "01234567-89ab-cdef0123-4567",
                            "01234567-89ab-cdef-0123-456789abcd", "g1234567-89ab-cdef-0123-45"}) {
        EXPECT_FALSE(str2uuid(bad, &back)) << bad;
    }
    EXPECT_EQ(uuid2str(nullptr, text), 0u);

    uint8_t id[16];
    uuid2id(&g, id, false);
    // With `false` the bytes follow the order of the text, highest first: 01 comes first, and 89
    // begins the second field at byte 4. id2uuid needs the same flag to restore the value.
    EXPECT_EQ(id[0], 0x01);
    EXPECT_EQ(id[4], 0x89);
    GUID again = {};
    id2uuid(id, &again, false);
    EXPECT_EQ(std::memcmp(&again, &g, 16), 0);
}

TEST(Identifiers, GeneratedIdsDiffer) {
    uint8_t a[16] = {}, b[16] = {};
    generate_id(1, a);
    generate_id(1, b);
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    // Two ids that differ could still include one left at zero, so the first is checked against
    // its starting value too.
    EXPECT_FALSE(safe_memchk(a, 0, 16));
}

TEST(Sizes, SectorAndBlockSizes) {
    // Powers of two from 512 to 4096 pass. The refused values lie just outside that range or, like
    // 513 and 3072, inside it without being a power of two.
    for (uint32_t s : {512u, 1024u, 2048u, 4096u}) {
        EXPECT_TRUE(CheckSectorSize(s)) << s;
    }
    for (uint32_t s : {0u, 256u, 513u, 3072u, 8192u}) {
        EXPECT_FALSE(CheckSectorSize(s)) << s;
    }
    // From 4096 bytes to 16 MiB. Of the refused sizes, 3 MiB is in range but not a power of two,
    // and 32 MiB is one step too large.
    for (uint32_t s : {4096u, 8192u, 2u << 20, 16u << 20}) {
        EXPECT_TRUE(CheckBlockSize(s)) << s;
    }
    for (uint32_t s : {0u, 2048u, 3u << 20, 32u << 20, 4097u}) {
        EXPECT_FALSE(CheckBlockSize(s)) << s;
    }
}

// ---- bitmaps -----------------------------------------------------------------------------

bool RefBit(const std::vector<uint8_t>& bm, uint64_t i, bool be) {
    // The two orders differ in how bits are numbered within a byte. Bit 10 is in byte 1 either
    // way, as mask 0x04 when counted from the low end and 0x20 when counted from the high end.
    return ((bm[i / 8] >> (be ? 7 - i % 8 : i % 8)) & 1) != 0;
}

uint64_t RefFind(const std::vector<uint8_t>& bm, uint64_t start, uint64_t count, bool be,
                 bool set) {
    // The result counts from `start`, not from the beginning of the bitmap, and `count` means that
    // no such bit was found.
    for (uint64_t i = 0; i < count; ++i) {
        if (RefBit(bm, start + i, be) == set) {
            return i;
        }
    }
    return count;
}

// First run of `length` clear bits starting in [from, to) that ends by `end`.
uint64_t RefRun(const std::vector<uint8_t>& bm, uint64_t from, uint64_t to, uint64_t end,
                uint64_t length, bool be) {
    // A run counts as clear when the search for a set bit comes back with the full length. `to`
    // limits where a run may start and `end` where it may finish, so a run may go on past `to`.
    for (uint64_t s = from; s < to && s + length <= end; ++s) {
        if (RefFind(bm, s, length, be, true) == length) {
            return s;
        }
    }
    return kNoBits;
}

// The parameter is true for the big-endian functions and false for the others, so one test body
// covers both sets.
class Bitmaps : public ::testing::TestWithParam<bool> {};

TEST_P(Bitmaps, FastScansEqualABitByBitScan) {
    bool be = GetParam();
    std::mt19937 rng(be ? 5 : 6);
    for (int round = 0; round < 300; ++round) {
        // 40 bytes are 320 bits, enough for scans that work on larger units to meet whole ones as
        // well as ragged ends.
        std::vector<uint8_t> bm(40);
        int density = round % 4;  // mostly clear, mixed, mostly set, words of one kind
        for (auto& b : bm) {
            // About one byte in 16 gets a single set bit. Such a nearly uniform map makes a scan
            // skip far and then stop at one exact bit; the inverse does the same for set bits.
            uint32_t speck = rng() % 16 == 0 ? 1u << rng() % 8 : 0u;
            uint32_t v = density == 0   ? speck
                         : density == 1 ? rng()
                         : density == 2 ? ~speck
                                        : (rng() % 2 != 0 ? 0xFFu : 0u);
            b = static_cast<uint8_t>(v);
        }
        uint64_t start = rng() % 320;
        // The range always ends within the 320 bits and may be empty. An empty range counts as
        // clear, and both searches return 0 for it.
        uint64_t count = rng() % (320 - start + 1);
        auto clear = be ? AreBitsClearBe : AreBitsClear;
        auto free = be ? GetFreeBitPosBe : GetFreeBitPos;
        auto used = be ? GetUsedBitPosBe : GetUsedBitPos;
        auto set = be ? GetNumberOfSetBitsBe : GetNumberOfSetBits;
        auto tail = be ? GetTailFreeBe : GetTailFree;
        EXPECT_EQ(free(bm.data(), start, count), RefFind(bm, start, count, be, false));
        EXPECT_EQ(used(bm.data(), start, count), RefFind(bm, start, count, be, true));
        EXPECT_EQ(clear(bm.data(), start, count), RefFind(bm, start, count, be, true) == count);
        uint64_t n = 0;
        for (uint64_t i = 0; i < count; ++i) {
            n += RefBit(bm, start + i, be) ? 1 : 0;
        }
        EXPECT_EQ(set(bm.data(), start, count), n);
        uint64_t bits = start + count;
        uint64_t t = 0;
        // The tail count goes backwards from the last bit of the range to the nearest set one and
        // may pass below `start`, since the function is given just a total.
        while (t < bits && !RefBit(bm, bits - 1 - t, be)) {
            ++t;
        }
        EXPECT_EQ(tail(bm.data(), bits), t);
        if (be) {
            EXPECT_EQ(AreBitsClearBeSlow(bm.data(), start, count), n == 0);
            EXPECT_EQ(AreBitsSetBeSlow(bm.data(), start, count), n == count);
        }

        // Set and clear change exactly the range.
        std::vector<uint8_t> changed = bm;
        bool on = rng() % 2 == 0;
        if (be) {
            (on ? SetBitsBe : ClearBitsBe)(changed.data(), start, count, nullptr);
        } else {
            (on ? SetBits : ClearBits)(changed.data(), start, count, nullptr);
        }
        // Looks at the whole map and not just the range: for start 5 and count 6, bits 5 to 10
        // take the new value, while bits 4 and 11, in the same bytes, must keep theirs.
        for (uint64_t i = 0; i < 320; ++i) {
            bool inside = i >= start && i < start + count;
            ASSERT_EQ(RefBit(changed, i, be), inside ? on : RefBit(bm, i, be))
                << "bit " << i << " range " << start << "+" << count;
        }
    }
}

TEST_P(Bitmaps, FindClearBitsAgreesWithTheTwoPassRule) {
    bool be = GetParam();
    auto find = be ? FindClearBitsBe : FindClearBits;
    std::mt19937 rng(be ? 9 : 10);
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bm(24);
        for (auto& b : bm) {
            // About a third of the bytes are clear. In the others two random values are combined,
            // which sets some three quarters of the bits, so longer free runs mostly need a clear
            // byte.
            b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng() | rng());
        }
        uint64_t total = 1 + rng() % 192;
        uint64_t hint = rng() % total;
        uint64_t length = 1 + rng() % 20;
        bool noWrap = rng() % 4 == 0;
        std::vector<uint8_t> before = bm;
        // First pass: a run that starts at the hint or later and ends within `total`.
        uint64_t want = RefRun(bm, hint, total, total, length, be);
        if (want == kNoBits && hint > 0 && !noWrap) {
            // Second pass, from bit 0: a run has to start before the hint but may reach past it,
            // so the pass covers some bytes beyond. For hint 50 and length 25 that is 6 + 2 + 2 =
            // 10 bytes, so a run has to end by bit 80, or by `total` if that is less.
            uint64_t bytes = length < 2 ? hint / 8 : hint / 8 + (length - 2) / 8 + 2;
            uint64_t end = std::min<uint64_t>(bytes * 8, total);
            want = RefRun(bm, 0, hint, end, length, be);
        }
        EXPECT_EQ(find(bm.data(), total, hint, length, noWrap), want)
            << "total " << total << " hint " << hint << " length " << length;
        // Finding a run does not claim it; the bits stay clear until the caller sets them.
        EXPECT_EQ(bm, before);
    }
}

TEST_P(Bitmaps, FindClearBitsWithTheHintInsideTheOnlyFreeRun) {
    bool be = GetParam();
    auto find = be ? FindClearBitsBe : FindClearBits;
    auto clear = be ? ClearBitsBe : ClearBits;
    std::vector<uint8_t> bm(16, 0xFF);
    clear(bm.data(), 40, 30, nullptr);  // free: [40, 70)
    // 50 + 20 is exactly the end of the free run, so the hint itself is the answer.
    EXPECT_EQ(find(bm.data(), 128, 50, 20, false), 50u);
    // 25 bits from 50 would end at 75, past 70. The second pass starts over and finds 40, a run
    // that contains the hint. With noWrap set that pass is left out and nothing is found.
    EXPECT_EQ(find(bm.data(), 128, 50, 25, false), 40u);
    EXPECT_EQ(find(bm.data(), 128, 50, 25, true), kNoBits);
    EXPECT_EQ(find(bm.data(), 128, 0, 31, false), kNoBits);
    // The run may not reach past totalBits.
    std::vector<uint8_t> open(4, 0);
    // 10 + 10 ends exactly at the 20 bits allowed. Starting at 11 would end at 21, and is refused
    // although the buffer has 32 clear bits.
    EXPECT_EQ(find(open.data(), 20, 10, 10, true), 10u);
    EXPECT_EQ(find(open.data(), 20, 11, 10, true), kNoBits);
    // A length of 0 finds nothing, rather than matching at the hint.
    EXPECT_EQ(find(open.data(), 20, 0, 0, false), kNoBits);
}

// The suffix names the bit order in test reports in place of an index.
INSTANTIATE_TEST_SUITE_P(BothOrders, Bitmaps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Be" : "Le"; });

}  // namespace
