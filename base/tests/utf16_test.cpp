#include "base/utf16.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string Utf8Of(const std::u16string& units, base::Unpaired rule, bool* ok = nullptr) {
    std::string out;
    const bool done = base::Utf16ToUtf8(units.data(), units.size(), &out, rule);
    if (ok != nullptr) {
        *ok = done;
    }
    return out;
}

TEST(Utf16, SurrogatePairsBothWays) {
    // U+10000, U+1F600 and U+10FFFF at the ends of the pair range, between
    // one, two and three-byte characters.
    const std::string utf8 =
        "a\xC3\xA9\xE2\x82\xAC\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBFz";
    const std::u16string utf16 = {u'a',   0x00E9, 0x20AC, 0xD800, 0xDC00,
                                  0xD83D, 0xDE00, 0xDBFF, 0xDFFF, u'z'};
    std::u16string units;
    ASSERT_TRUE(base::Utf8ToUtf16(utf8, &units));
    EXPECT_EQ(units, utf16);
    bool ok = false;
    EXPECT_EQ(Utf8Of(utf16, base::Unpaired::kRefuse, &ok), utf8);
    EXPECT_TRUE(ok);

    char32_t cp = 0;
    EXPECT_EQ(base::DecodeUtf16(utf16.data() + 5, 2, &cp), 2);
    EXPECT_EQ(cp, U'\U0001F600');
    uint16_t pair[2];
    EXPECT_EQ(base::EncodeUtf16(U'\U0001F600', pair), 2);
    EXPECT_EQ(pair[0], 0xD83D);
    EXPECT_EQ(pair[1], 0xDE00);
    char bytes[4];
    EXPECT_EQ(base::EncodeUtf8(U'\U0010FFFF', bytes), 4);
    EXPECT_EQ(std::string(bytes, 4), "\xF4\x8F\xBF\xBF");
}

// Unpaired surrogates: refused, or replaced one unit at a time so that the
// unit after a broken pair still counts on its own.
TEST(Utf16, UnpairedSurrogatesByRule) {
    struct Case {
        std::u16string units;
        std::string replaced;
    };
    const Case cases[] = {
        {{0xD800}, "\xEF\xBF\xBD"},  // high at the end
        {{0xDC00, u'a'},
         "\xEF\xBF\xBD"
         "a"},  // low alone
        {{0xD800, u'b'},
         "\xEF\xBF\xBD"
         "b"},                                                       // high, then no low
        {{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},  // high, then a pair
        {{0xDFFF, 0xDBFF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // the wrong way round
    };
    for (const Case& c : cases) {
        bool ok = true;
        Utf8Of(c.units, base::Unpaired::kRefuse, &ok);
        EXPECT_FALSE(ok) << c.replaced;
        EXPECT_EQ(Utf8Of(c.units, base::Unpaired::kReplace, &ok), c.replaced);
        EXPECT_TRUE(ok);
    }
    // A count of one never reads the unit behind a high surrogate.
    const uint16_t cut[2] = {0xD800, 0xDC00};
    char32_t cp = 0;
    EXPECT_EQ(base::DecodeUtf16(cut, 1, &cp), -1);
    EXPECT_EQ(cp, 0xD800u);
}

TEST(Utf16, MalformedUtf8IsRefused) {
    const char* bad[] = {
        "\x80",              // continuation without a lead
        "\xC0\xAF",          // overlong '/'
        "\xC1\xBF",          // overlong
        "\xE0\x9F\xBF",      // overlong three-byte form
        "\xF0\x8F\xBF\xBF",  // overlong four-byte form
        "\xED\xA0\x80",      // a surrogate written out
        "\xED\xBF\xBF",      // a low surrogate written out
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",  // lead beyond the range
        "\xFF",              // never a byte of UTF-8
        "\xC3",              // cut short
        "\xE2\x82",          // cut short
        "\xE2\x28\xA1",      // second byte no continuation
        "\xF0\x90\x80\x41",  // fourth byte no continuation
    };
    for (const char* text : bad) {
        std::u16string units;
        EXPECT_FALSE(base::Utf8ToUtf16(text, &units)) << testing::PrintToString(std::string(text));
    }
    // A sequence cut by a terminator is not read past it.
    const uint8_t cut[] = {0xE2, 0x00, 0x82};
    char32_t cp;
    EXPECT_EQ(base::DecodeUtf8(cut, sizeof cut, &cp), -1);
}

TEST(Utf16, NoncharactersByRule) {
    const uint8_t fffe[] = {0xEF, 0xBF, 0xBE};
    const uint8_t ffff[] = {0xEF, 0xBF, 0xBF};
    char32_t cp = 0;
    EXPECT_EQ(base::DecodeUtf8(fffe, 3, &cp), 3);
    EXPECT_EQ(cp, 0xFFFEu);
    EXPECT_EQ(base::DecodeUtf8(ffff, 3, &cp, base::Noncharacters::kRefuse), -1);
    EXPECT_EQ(base::DecodeUtf8(fffe, 3, &cp, base::Noncharacters::kRefuse), -1);
    const uint8_t fffd[] = {0xEF, 0xBF, 0xBD};
    EXPECT_EQ(base::DecodeUtf8(fffd, 3, &cp, base::Noncharacters::kRefuse), 3);
    EXPECT_EQ(base::DecodeUtf8(fffd, 0, &cp), -1);
    const uint8_t nul[] = {0};
    EXPECT_EQ(base::DecodeUtf8(nul, 1, &cp), 1);
    EXPECT_EQ(cp, 0u);
}

// A sample of scalar values across the planes, through UTF-8 and UTF-16 and
// back, against python3's codecs.
TEST(Utf16, EqualsPythonCodecs) {
    BASE_NEED_TOOL("/usr/bin/python3");
    std::u16string all;
    std::vector<char32_t> sample;
    for (char32_t cp = 1; cp < 0x110000; cp += cp < 0x800 ? 7 : cp < 0x10000 ? 211 : 4099) {
        if (base::IsSurrogate(cp)) {
            continue;
        }
        sample.push_back(cp);
        uint16_t units[2];
        all.append(units, units + base::EncodeUtf16(cp, units));
    }
    std::string utf8;
    ASSERT_TRUE(base::Utf16ToUtf8(all.data(), all.size(), &utf8, base::Unpaired::kRefuse));
    std::string hex;
    for (char c : utf8) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", uint8_t(c));
        hex += two;
    }
    std::string out;
    ASSERT_TRUE(base_test::Run(
        "/usr/bin/python3 -c \"import sys; t=bytes.fromhex(sys.argv[1]).decode('utf-8');"
        " print(' '.join('%x' % ord(c) for c in t)); print(t.encode('utf-16-le').hex())\" " +
            hex,
        &out));
    std::istringstream lines(out);
    for (char32_t cp : sample) {
        std::string word;
        ASSERT_TRUE(lines >> word);
        ASSERT_EQ(std::stoul(word, nullptr, 16), uint32_t(cp));
    }
    std::string le;
    ASSERT_TRUE(lines >> le);
    std::string mine;
    for (char16_t u : all) {
        char four[5];
        std::snprintf(four, sizeof four, "%02x%02x", u & 0xFF, u >> 8);
        mine += four;
    }
    EXPECT_EQ(le, mine);
    std::u16string back;
    ASSERT_TRUE(base::Utf8ToUtf16(utf8, &back));
    EXPECT_EQ(back, all);
}

}  // namespace
