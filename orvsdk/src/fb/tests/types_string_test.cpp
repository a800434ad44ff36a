// Strings, conversion buffers, formatting and dates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fb/fb_types.h"

namespace {

using namespace FB;

// Compares FB's string class, its conversion buffers, SecureZero and the date helpers with literal
// values. The cases sit at the edges: empty and null input, bytes above 0x7F, sizes around a
// buffer limit and dates that overflow. Each test builds its own values, so they need no order
// among them.
TEST(TypesString, AffixesCaseAndTrim) {
    struct Case {
        const char* s;
        const char* affix;
        bool ignoreCase;
        bool starts;
        bool ends;
    } cases[] = {
        {"ab", "abc", false, false, false},  // longer than the string
        {"ab", "", false, true, true},       // empty always matches
        {"", "", true, true, true},
        {"ABc", "abC", true, true, true},
        {"ABc", "abC", false, false, false},
        {"xABc", "bc", true, false, true},
        {"\xC3\xA4z", "\xC3\x84", true, false, false},  // only ASCII folds
    };
    for (const Case& c : cases) {
        EXPECT_EQ(String(c.s).startsWith(String(c.affix), c.ignoreCase), c.starts) << c.s;
        EXPECT_EQ(String(c.s).endsWith(String(c.affix), c.ignoreCase), c.ends) << c.s;
    }
    EXPECT_FALSE(String().startsWith('a'));
    EXPECT_FALSE(String().endsWith('a'));
    EXPECT_TRUE(String("a/").endsWith('/'));
    EXPECT_TRUE(String("/a").startsWith('/'));

    EXPECT_EQ(String("AbZ\xC3\x84").lower(), "abz\xC3\x84");
    EXPECT_EQ(String("aBz\xC3\xA4").upper(), "ABZ\xC3\xA4");

    String t("  a b \r\n");
    // trim changes the string in place and also returns the result, so both are checked; the inner
    // blank stays.
    EXPECT_EQ(t.trim(), "a b");
    EXPECT_EQ(t, "a b");
    String high("\xA0x\xA0");  // bytes above 0x7F are no white space
    // 0xA0 is a no-break space in Latin-1 but also the last byte of UTF-8 characters such as C3
    // A0; trimming it would cut a character in half.
    EXPECT_EQ(high.trim(), "\xA0x\xA0");
    String blank(" \t\v\f\r\n");
    EXPECT_EQ(blank.trim(), "");
}

TEST(TypesString, FormatNeverCuts) {
    // Outputs far above any estimate from the format alone.
    const std::string big(100000, 'q');
    EXPECT_EQ(String::format("<%s>", big.c_str()).size(), big.size() + 2);
    // 1e300 has 301 digits before the point; the point and six decimals add 7.
    const String f = String::format("%f", 1e300);
    EXPECT_EQ(f.size(), 301u + 7u);
    EXPECT_EQ(f.substr(0, 1), "1");
    EXPECT_EQ(String::format("%-40d|", 5).size(), 41u);
    EXPECT_EQ(String::format("%.*s", 3, "abcdef"), "abc");
    EXPECT_EQ(String::format("%c%%%llu", 'x', 18446744073709551615ULL), "x%18446744073709551615");
    EXPECT_EQ(String::format("%s", ""), "");
    // The width counts bytes, not characters: the umlaut takes 2 of the 5, which leaves 3 blanks.
    EXPECT_EQ(String::format("%5s", "\xC3\xA4"), "   \xC3\xA4");
}

TEST(TypesString, Utf16AndLocalConversions) {
    const char* text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, a-umlaut, euro, emoji
    String s = String::fromUTF8(text);
    String::CUTF16StrBuff wide(s);
    const uint16_t expect[] = {0x61, 0xE4, 0x20AC, 0xD83D, 0xDE00, 0};
    ASSERT_NE(wide.get(), nullptr);
    // The loop runs over the closing 0 too, so the terminator is checked as well. The emoji lies
    // above 0xFFFF and becomes the pair D83D DE00.
    for (size_t i = 0; i < std::size(expect); ++i) {
        EXPECT_EQ(wide.get()[i], expect[i]) << i;
    }
    EXPECT_EQ(String::fromUTF16(expect), s);
    // At most 4 bytes of output: whole characters only.
    EXPECT_EQ(String::fromUTF16(expect, 4), "a\xC3\xA4");
    EXPECT_EQ(String::fromUTF16(expect, 0), "");
    EXPECT_EQ(String::fromUTF16(nullptr), "");
    EXPECT_EQ(String::fromUTF8(nullptr), "");
    EXPECT_EQ(String::fromLocal8Bit(nullptr), "");
    EXPECT_EQ(String(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(String::fromLocal8Bit("plain"), "plain");

    // Null inputs give null pointers.
    EXPECT_EQ(String::CUTF8StrBuff(static_cast<const String*>(nullptr)).get(), nullptr);
    EXPECT_EQ(String::CASCIIStrBuff(static_cast<const String*>(nullptr)).get(), nullptr);
    EXPECT_EQ(String::CUTF16StrBuff(static_cast<const String*>(nullptr)).get(), nullptr);
    // The UTF-8 buffer hands out the string's own bytes, so the pointer is good only while s lives
    // unchanged.
    EXPECT_EQ(String::CUTF8StrBuff(s).get(), s.c_str());
}

TEST(TypesString, BuffersUseTheStaticAreaOnlyWhenTheCopyFits) {
    // 1023 bytes and the terminator fit; 1024 go to the heap.
    for (size_t n : {size_t(0), size_t(1023), size_t(1024), size_t(5000)}) {
        const String s(std::string(n, 'z'));
        const char* first;
        {
            String::CASCIIStrBuff a(s);
            first = a.get();
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(std::strlen(a.get()), n);
            EXPECT_EQ(std::string(a.get()), s);
            // A second holder of a fitting copy shares the area; a large one
            // has blocks of its own.
            String::CASCIIStrBuff b(s);
            // Both holders carry the same text here. With different short texts the later copy
            // would overwrite the earlier one in the shared area.
            EXPECT_EQ(a.get() == b.get(), n < 1024) << n;
        }
        {
            String::CUTF16StrBuff a(s);
            String::CUTF16StrBuff b(s);
            ASSERT_NE(a.get(), nullptr);
            EXPECT_EQ(a.get()[n], 0);
            if (n) {
                EXPECT_EQ(a.get()[n - 1], 'z');
            }
            EXPECT_EQ(a.get() == b.get(), n < 1024) << n;
        }
    }
}

TEST(TypesString, WipeZeroesAndEmpties) {
    String s("secret");
    s.wipe();
    EXPECT_TRUE(s.empty());
    unsigned char bytes[4] = {1, 2, 3, 4};
    SecureZero(bytes, sizeof bytes);
    EXPECT_EQ(bytes[0] | bytes[1] | bytes[2] | bytes[3], 0);
    SecureZero(nullptr, 3);
}

TEST(TypesString, DatesAndPosixTimes) {
    EXPECT_EQ(DateFromUnixTime(0), kDateUnixEpoch);
    EXPECT_EQ(DateFromUnixTime(1, 500), kDateUnixEpoch + 10000000ULL + 5);
    EXPECT_EQ(DateFromUnixTime(-11644473600LL), 0u);
    EXPECT_EQ(DateFromUnixTime(-11644473601LL), 0u);
    // The far ends saturate instead of wrapping.
    EXPECT_EQ(DateFromUnixTime(INT64_MAX, 999999999), UINT64_MAX);
    EXPECT_EQ(DateFromUnixTime(INT64_MIN), 0u);
    // In ticks of 100 ns these seconds come to 18446744073700000000, which still fits 64 bits;
    // adding the offset from 1601 to 1970 is what overflows. The value on the next line reaches
    // the same number with the offset included, so it fits.
    EXPECT_EQ(DateFromUnixTime(1844674407370LL), UINT64_MAX);
    EXPECT_LT(DateFromUnixTime(1833029933770LL), UINT64_MAX);
    struct {
        int64_t sec;
        uint32_t nsec;
    } cases[] = {{0, 0}, {1700000000, 123456700}, {-1, 999999900}, {4102444800LL, 100}};
    // The nanoseconds are multiples of 100, since a tick is 100 ns and finer parts would not come
    // back. {-1, 999999900} is one tick before 1970: the fraction counts forwards from the second.
    for (const auto& c : cases) {
        int64_t sec = 0;
        uint32_t nsec = 0;
        DateToUnixTime(DateFromUnixTime(c.sec, c.nsec), &sec, &nsec);
        EXPECT_EQ(sec, c.sec);
        EXPECT_EQ(nsec, c.nsec);
    }
    DateToUnixTime(0, nullptr, nullptr);
    int64_t sec = 0;
    uint32_t nsec = 0;
    DateToUnixTime(UINT64_MAX, &sec, &nsec);
    // UINT64_MAX is 1844674407370 s and 9551615 ticks. Less 11644473600 s that gives these
    // seconds, and the ticks times 100 give the nanoseconds.
    EXPECT_EQ(sec, 1833029933770LL);
    EXPECT_EQ(nsec, 955161500u);
    DateToUnixTime(0, &sec, &nsec);
    EXPECT_EQ(sec, -11644473600LL);
    EXPECT_EQ(nsec, 0u);
}

}  // namespace
