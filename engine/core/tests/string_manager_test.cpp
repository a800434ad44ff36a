#include "core/string_manager.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "strings_fixture.h"

namespace {

using strings_test::Code;
using strings_test::U16;
using strings_test::Units;

class StringManagerTest : public strings_test::StringsTest {};

// Runs a test body in another C-library locale and restores the old one.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) {
        m_old = std::setlocale(LC_ALL, nullptr);
        m_ok = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_ALL, m_old.c_str()); }
    bool ok() const { return m_ok; }

private:
    std::string m_old;
    bool m_ok;
};

TEST_F(StringManagerTest, StrlenCountsUnitsOfTheKind) {
    EXPECT_EQ(m_sm->strlen(1, "abc"), 3u);
    EXPECT_EQ(m_sm->strlen(1, "\xC3\xA9"), 2u);
    EXPECT_EQ(m_sm->strlen(2, U16(u"abc")), 3u);
    EXPECT_EQ(m_sm->strlen(4, U16(u"ab")), 2u);
    EXPECT_EQ(m_sm->strlen(0x82, U16(u"ab")), 2u);  // options do not change the unit
    EXPECT_EQ(m_sm->strlen(8, "ab"), 2u);
    EXPECT_EQ(m_sm->strlen(3, "abcd"), 4u);  // other kinds count bytes
    EXPECT_EQ(m_sm->strlen(2, nullptr), 0u);
    EXPECT_EQ(m_sm->strlen(2, U16(u"")), 0u);
}

TEST_F(StringManagerTest, CompareNullRules) {
    // Case-sensitive: two nulls are equal; case-insensitive: a null first is smaller.
    EXPECT_EQ(m_sm->strcmp(1, nullptr, nullptr), 0);
    EXPECT_EQ(m_sm->strcmp(1, nullptr, "a"), -1);
    EXPECT_EQ(m_sm->strcmp(1, "a", nullptr), 1);
    EXPECT_EQ(m_sm->strncmp(2, nullptr, nullptr, 3), 0);
    EXPECT_EQ(m_sm->stricmp(1, nullptr, nullptr), -1);
    EXPECT_EQ(m_sm->stricmp(1, nullptr, "a"), -1);
    EXPECT_EQ(m_sm->stricmp(1, "a", nullptr), 1);
    EXPECT_EQ(m_sm->strnicmp(2, U16(u"a"), nullptr, 1), 1);
}

TEST_F(StringManagerTest, CompareByBytes) {
    struct Case {
        uint8_t kind;
        const void* a;
        const void* b;
        int32_t want;
    };
    const Case cases[] = {
        {1, "abc", "abc", 0},
        {1, "ab", "abc", -1},
        {1, "abc", "ab", 1},
        {1, "abd", "abc", 1},
        {1, "", "", 0},
        {1, "\xC3\xA9", "z", 1},  // bytes compare unsigned
        // U+0100 is 00 01 in memory, U+00FF is FF 00: byte order, not unit order.
        {2, U16(u"\u0100"), U16(u"\u00FF"), -1},
        {2, U16(u"ab"), U16(u"abc"), -1},
        {4, U16(u"b"), U16(u"a"), 1},
        {1, "ABC", "abc", -1},    // no option: case counts
        {0x21, "ABC", "abc", 0},  // any option bit folds
        {0x82, U16(u"\u00C4"), U16(u"\u00E4"), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_sm->strcmp(c.kind, c.a, c.b), c.want) << int(c.kind);
    }
}

TEST_F(StringManagerTest, CaseInsensitiveCompareFoldsBytesOrUnits) {
    // Byte strings fold only ASCII letters in the C locale; 16-bit text folds
    // through the upper-case table.
    EXPECT_NE(m_sm->stricmp(1, "\xC3\x84", "\xC3\xA4"), 0);
    EXPECT_EQ(m_sm->stricmp(2, U16(u"\u00C4"), U16(u"\u00E4")), 0);
    EXPECT_EQ(m_sm->stricmp(1, "Report.TXT", "report.txt"), 0);
    EXPECT_EQ(m_sm->stricmp(2, U16(u"\u0444\u0430\u0439\u043B"), U16(u"\u0424\u0410\u0419\u041B")),
              0);
    // U+00DF has no single upper case, so it stays different from "SS".
    EXPECT_NE(m_sm->stricmp(2, U16(u"\u00DF"), U16(u"SS")), 0);
}

TEST_F(StringManagerTest, BoundedCompares) {
    EXPECT_EQ(m_sm->strncmp(1, "abX", "abY", 2), 0);
    EXPECT_EQ(m_sm->strncmp(1, "abX", "abY", 3), -1);
    EXPECT_EQ(m_sm->strncmp(1, "ab", "abc", 5), -1);  // stops at the end of either
    EXPECT_EQ(m_sm->strncmp(2, U16(u"xyz"), U16(u"xyq"), 2), 0);
    EXPECT_EQ(m_sm->strncmp(1, "abc", "xyz", 0), 0);
    EXPECT_EQ(m_sm->strnicmp(1, "ABx", "aby", 2), 0);
    EXPECT_EQ(m_sm->strnicmp(2, U16(u"\u00E9T\u00C9"), U16(u"\u00C9t\u00E9"), 3), 0);
    EXPECT_EQ(m_sm->strncmp(0x22, U16(u"ABx"), U16(u"aby"), 2), 0);
}

TEST_F(StringManagerTest, CaseInsensitiveCompareWithoutMemory) {
    core::TMemMgrLimit* limit = nullptr;
    core::StringManager* lim = LimitedManager(&limit);
    EXPECT_EQ(lim->stricmp(1, "abc", "abc"), -1);  // the first copy fails
    Allow(limit, 4);
    EXPECT_EQ(lim->stricmp(1, "abc", "abc"), 1);  // the second copy fails
    Allow(limit, 8);
    EXPECT_EQ(lim->stricmp(1, "abc", "ABC"), 0);
    FreeLimited(limit, lim);
}

TEST_F(StringManagerTest, Copies) {
    uint16_t wide[8];
    std::fill(std::begin(wide), std::end(wide), 0xEEEE);
    m_sm->strncpy(2, wide, U16(u"ab"), 6);
    EXPECT_EQ(std::vector<uint16_t>(wide, wide + 8),
              (std::vector<uint16_t>{'a', 'b', 0, 0, 0, 0, 0xEEEE, 0xEEEE}));

    char bytes[6];
    std::memset(bytes, 'x', sizeof bytes);
    m_sm->strncpy(1, bytes, "abcdef", 3);  // no terminator when the source is as long
    EXPECT_EQ(std::string(bytes, 6), "abcxxx");

    std::memset(bytes, 'x', sizeof bytes);
    m_sm->strcpy(1, bytes, "ab");
    EXPECT_EQ(std::string(bytes, 4), std::string("ab\0x", 4));
    std::memset(bytes, 'x', sizeof bytes);
    m_sm->strcpy(3, bytes, "ab");  // an unknown kind copies nothing
    EXPECT_EQ(std::string(bytes, 6), "xxxxxx");

    m_sm->strcpy(2, wide, U16(u"ab"));
    m_sm->strcat(2, wide, U16(u"cd"));
    EXPECT_EQ(std::vector<uint16_t>(wide, wide + 4), Units(u"abcd"));
    EXPECT_EQ(wide[4], 0);
    std::memset(bytes, 'x', sizeof bytes);
    m_sm->strcpy(8, bytes, "ab");
    m_sm->strcat(8, bytes, "cd");
    EXPECT_EQ(std::string(bytes), "abcd");
}

TEST_F(StringManagerTest, CharacterSearch) {
    const char* text = "a\xC3\xA9\x62\xC3\xA9";  // a é b é
    EXPECT_EQ(m_sm->strchr(1, text, 0xA9C3), text + 1);
    EXPECT_EQ(m_sm->strrchr(1, text, 0xA9C3), text + 4);
    EXPECT_EQ(m_sm->strchr(1, text, 'b'), text + 3);
    EXPECT_EQ(m_sm->strchr(1, text, 'z'), nullptr);
    EXPECT_EQ(m_sm->strchr(1, text, 0), nullptr);
    EXPECT_EQ(m_sm->strchr(1, text, 0xA9), nullptr);  // not a valid character
    EXPECT_EQ(m_sm->strchr(1, "", 'a'), nullptr);
    EXPECT_EQ(m_sm->strchr(1, nullptr, 'a'), nullptr);
    EXPECT_EQ(m_sm->strchr(1, "\xC3\x61", 'a'), nullptr);  // invalid text finds nothing
    EXPECT_EQ(m_sm->strrchr(1, "a\xFF", 'a'), nullptr);

    const uint16_t* wide = U16(u"abcA");
    EXPECT_EQ(m_sm->strchr(2, wide, 'A'), wide + 3);
    EXPECT_EQ(m_sm->strchr(2, wide, 0x10041), wide + 3);  // low 16 bits
    EXPECT_EQ(m_sm->strchr(0x42, wide, 'a'), wide + 0);   // upper-cased search
    EXPECT_EQ(m_sm->strrchr(0x42, wide, 'a'), wide + 3);
    EXPECT_EQ(m_sm->strrchr(4, wide, 'b'), wide + 1);
    EXPECT_EQ(m_sm->strchr(2, wide, 0), nullptr);

    const char* latin = "x\xC3\xBFz";                         // x ÿ z
    EXPECT_EQ(m_sm->strchr(0x41, latin, 0xB8C5), latin + 1);  // U+0178, the upper case of ÿ
    EXPECT_EQ(m_sm->strchr(1, latin, 0xB8C5), nullptr);
    const char* bytes = "abab";
    EXPECT_EQ(m_sm->strrchr(8, bytes, 'a'), bytes + 2);
    EXPECT_EQ(m_sm->strchr(0x48, bytes, 'B'), bytes + 1);
}

TEST_F(StringManagerTest, MatchMask) {
    struct Case {
        const char* text;
        const char* mask;
        bool caseSensitive;
        bool match;
    };
    const Case cases[] = {
        {"report.txt", "*.TXT", false, true},
        {"report.txt", "*.TXT", true, false},
        {"report.txt", "r?port*", true, true},
        {"report.txt", "*.txt*", true, true},
        {"report.txt", "report", true, false},
        {"report.txt", "*", true, true},
        {"report.txt", "**", true, true},
        {"report.txt", "??????????", true, true},
        {"report.txt", "???????????", true, false},
        {"report.txt", "r*t", true, true},
        {"report.txt", "r*x", true, false},
        {"aXbYc", "a*b*c", true, true},
        {"aXbYc", "a*b", true, false},
        {"noext", "*.*", true, false},
        {"a.b", "a?b", true, true},  // "." has no special meaning, "?" any unit
        {"axb", "a.b", true, false},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", false, true},  // folds through UTF-16
        {"\xC3\xA9t\xC3\xA9", "?t?", true, true},                 // "?" is one unit, not a byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.mask);
        const int32_t want = c.match ? 0 : Code(api::kErrNothing);
        EXPECT_EQ(m_sm->MatchMask(1, c.text, c.mask, c.caseSensitive), want);
        std::vector<uint16_t> text(strlen(c.text) + 1);
        std::vector<uint16_t> mask(strlen(c.mask) + 1);
        uint64_t n = 0;
        ASSERT_EQ(m_sm->Convert(1, c.text, strlen(c.text), 2, text.data(), text.size(), &n), 0);
        ASSERT_EQ(m_sm->Convert(1, c.mask, strlen(c.mask), 2, mask.data(), mask.size(), &n), 0);
        EXPECT_EQ(m_sm->MatchMask(2, text.data(), mask.data(), c.caseSensitive), want);
    }
}

TEST_F(StringManagerTest, MatchMaskArgumentsAndLimits) {
    EXPECT_EQ(m_sm->MatchMask(1, "report.txt", 6, "report", true), 0);  // given length
    EXPECT_EQ(m_sm->MatchMask(0x41, "report.txt", "*.TXT", true), 0);   // kind 0x40+ folds
    EXPECT_EQ(m_sm->MatchMask(1, nullptr, "*", true), Code(api::kErrInvalid));
    EXPECT_EQ(m_sm->MatchMask(1, "", "*", true), Code(api::kErrInvalid));
    EXPECT_EQ(m_sm->MatchMask(1, "a", nullptr, true), Code(api::kErrInvalid));
    EXPECT_EQ(m_sm->MatchMask(1, "a", "", true), Code(api::kErrNothing));
    EXPECT_EQ(m_sm->MatchMask(4, U16(u"a"), U16(u"*"), true), Code(api::kErrNotImplemented));
    EXPECT_EQ(m_sm->MatchMask(1, "\xC0\x80", "*", true), Code(api::kErrInvalid));
    EXPECT_EQ(m_sm->MatchMask(2, U16(u"\xDC00"), U16(u"*"), true), 0);  // kind 2 is used as it is

    // Many stars over a long text that does not match must not take
    // exponential time.
    const std::string text(4000, 'a');
    std::string mask;
    for (int i = 0; i < 40; ++i) {
        mask += "*a";
    }
    mask += "b";
    EXPECT_EQ(m_sm->MatchMask(1, text.c_str(), mask.c_str(), true), Code(api::kErrNothing));

    core::TMemMgrLimit* limit = nullptr;
    core::StringManager* lim = LimitedManager(&limit);
    EXPECT_NE(lim->MatchMask(2, U16(u"ab"), U16(u"AB"), false), 0);  // no memory, no match
    FreeLimited(limit, lim);
}

TEST_F(StringManagerTest, ConvertCapacities) {
    uint16_t out[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
    uint64_t n = 99;
    // é is one unit: it needs two with the terminator.
    EXPECT_EQ(m_sm->Convert(1, "\xC3\xA9", 2, 2, out, 1, &n), Code(api::kErrBufferTooSmall));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[0], 0xEEEE);
    EXPECT_EQ(m_sm->Convert(1, "\xC3\xA9", 2, 2, out, 2, &n), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[0], 0xE9);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0xEEEE);
    // Without a destination the length without terminator is stored.
    EXPECT_EQ(m_sm->Convert(1, "\xC3\xA9", 2, 2, nullptr, 0, &n), Code(api::kErrBufferTooSmall));
    EXPECT_EQ(n, 1u);

    char bytes[16];
    const uint16_t* wide = U16(u"\u00E9\u20AC\U0001F600");
    EXPECT_EQ(m_sm->Convert(2, wide, 4, 1, nullptr, 0, &n), Code(api::kErrBufferTooSmall));
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(m_sm->Convert(2, wide, 4, 1, bytes, 9, &n), Code(api::kErrBufferTooSmall));
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(m_sm->Convert(2, wide, 4, 1, bytes, 10, &n), 0);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(std::string(bytes), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST_F(StringManagerTest, ConvertLengthZeroWritesOnlyTheTerminator) {
    uint16_t wide[2] = {0xEEEE, 0xEEEE};
    uint64_t n = 99;
    EXPECT_EQ(m_sm->Convert(1, "abc", 0, 2, wide, 2, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(wide[1], 0xEEEE);
    char bytes[2] = {'x', 'x'};
    EXPECT_EQ(m_sm->Convert(2, nullptr, 0, 1, bytes, 1, &n), 0);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 'x');
    EXPECT_EQ(m_sm->Convert(1, "abc", 0, 2, nullptr, 0, &n), Code(api::kErrInvalid));
    EXPECT_EQ(m_sm->Convert(1, "abc", 0, 2, wide, 0, &n), Code(api::kErrInvalid));
}

TEST_F(StringManagerTest, ConvertUpperCases) {
    uint16_t out[4];
    uint64_t n = 0;
    EXPECT_EQ(m_sm->Convert(2, U16(u"\u00DF\u00E4"), 2, 0x82, out, 4, &n), 0);
    EXPECT_EQ(std::vector<uint16_t>(out, out + n), Units(u"\u00DF\u00C4"));
    // The option counts on either side.
    EXPECT_EQ(m_sm->Convert(0x81, "r\xC3\xA9sum\xC3\xA9", 8, 2, out, 4, &n),
              Code(api::kErrBufferTooSmall));
    uint16_t longer[8];
    EXPECT_EQ(m_sm->Convert(0x81, "r\xC3\xA9sum\xC3\xA9", 8, 2, longer, 8, &n), 0);
    EXPECT_EQ(std::vector<uint16_t>(longer, longer + n), Units(u"R\u00C9SUM\u00C9"));
    char bytes[8];
    EXPECT_EQ(m_sm->Convert(2, U16(u"\u00E9a"), 2, 0x81, bytes, 8, &n), 0);
    EXPECT_EQ(std::string(bytes), "\xC3\x89\x41");

    // Texts of any length are upper-cased to the end.
    std::vector<uint16_t> big(40000, 'a');
    big.push_back(0);
    std::vector<uint16_t> upper(big.size());
    ASSERT_EQ(m_sm->Convert(2, big.data(), 40000, 0x82, upper.data(), upper.size(), &n), 0);
    EXPECT_EQ(n, 40000u);
    EXPECT_EQ(upper[39999], 'A');
}

TEST_F(StringManagerTest, ConvertRefusals) {
    uint16_t out[8];
    uint64_t n = 0;
    struct Case {
        uint8_t src;
        const void* text;
        uint64_t length;
        uint8_t dst;
        api::Result want;
    };
    const Case cases[] = {
        {1, nullptr, 3, 2, api::kErrInvalid},
        {0, "abc", 3, 2, api::kErrInvalid},
        {1, "abc", 3, 0x80, api::kErrInvalid},  // destination without a kind
        {1, "abc", 3, 0xC2, api::kErrInvalid},  // upper and lower together
        {1, "abc", 3, 0x42, api::kErrNotImplemented},
        {0x41, "abc", 3, 2, api::kErrNotImplemented},
        {4, U16(u"abc"), 3, 2, api::kErrNotImplemented},
        {1, "abc", 3, 4, api::kErrInvalid},
        {1, "abc", 3, 3, api::kErrInvalid},
        {5, "abc", 3, 2, api::kErrInvalid},
        {1, "\xC0\xAF", 2, 2, api::kErrInvalid},       // overlong
        {1, "\xED\xA0\x80", 3, 2, api::kErrInvalid},   // surrogate
        {1, "a\0b", 3, 2, api::kErrInvalid},           // length past a zero byte
        {2, U16(u"a\xDC00"), 2, 1, api::kErrInvalid},  // lone low surrogate
        {2,
         U16(u"\xD800"
             "a"),
         2, 2, api::kErrInvalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_sm->Convert(c.src, c.text, c.length, c.dst, out, 8, &n), Code(c.want))
            << int(c.src) << " -> " << int(c.dst);
    }
}

TEST_F(StringManagerTest, ConvertComposes) {
    uint16_t out[8];
    uint64_t n = 0;
    EXPECT_EQ(m_sm->Convert(0x22, U16(u"A\u030A"), 2, 2, out, 8, &n), 0);
    EXPECT_EQ(std::vector<uint16_t>(out, out + n), Units(u"\u00C5"));
    EXPECT_EQ(out[n], 0);
    EXPECT_EQ(m_sm->Convert(1, "e\xCC\x81", 3, 0x22, out, 8, &n), 0);  // UTF-8 source
    EXPECT_EQ(std::vector<uint16_t>(out, out + n), Units(u"\u00E9"));
    char bytes[8];
    EXPECT_EQ(m_sm->Convert(0x22, U16(u"a\u0308"), 2, 1, bytes, 8, &n), 0);
    EXPECT_EQ(std::string(bytes), "\xC3\xA4");
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(m_sm->Convert(0x22, U16(u"a\u0308"), 2, 0x82, out, 8, &n), 0);  // and upper-cased
    EXPECT_EQ(std::vector<uint16_t>(out, out + n), Units(u"\u00C4"));
    // Already composed text decomposes and composes back.
    EXPECT_EQ(m_sm->Convert(0x22, U16(u"\uAC01\u00C5"), 2, 2, out, 8, &n), 0);
    EXPECT_EQ(std::vector<uint16_t>(out, out + n), Units(u"\uAC01\u00C5"));
    // Decompositions longer than twice the text still fit.
    EXPECT_EQ(m_sm->Convert(0x22, U16(u"\u1F83\u1F83\u1F83"), 3, 2, out, 8, &n), 0);
    EXPECT_EQ(std::vector<uint16_t>(out, out + n), Units(u"\u1F83\u1F83\u1F83"));

    // Too small answers 1; so does an exact fit, which leaves no room for
    // the terminator.
    EXPECT_EQ(m_sm->Convert(0x22, U16(u"abc"), 3, 2, out, 2, &n), 1);
    EXPECT_EQ(m_sm->Convert(0x22, U16(u"abc"), 3, 2, out, 3, &n), 1);
    EXPECT_EQ(m_sm->Convert(0x22, U16(u"abc"), 3, 2, nullptr, 0, &n), 1);
    EXPECT_EQ(m_sm->Convert(0x22, U16(u"abc"), 3, 2, out, 4, &n), 0);
    EXPECT_EQ(m_sm->Convert(8, "abc", 3, 0x22, out, 8, &n), Code(api::kErrInvalid));
    EXPECT_EQ(m_sm->Convert(0x22, U16(u"abc"), 3, 8, bytes, 8, &n), Code(api::kErrInvalid));
}

TEST_F(StringManagerTest, ConvertLocaleKinds) {
    LocaleScope c("C");
    uint16_t out[8];
    char bytes[8];
    uint64_t n = 0;
    EXPECT_EQ(m_sm->Convert(8, "abc", 3, 2, out, 8, &n), 0);
    EXPECT_EQ(std::vector<uint16_t>(out, out + n), Units(u"abc"));
    EXPECT_EQ(m_sm->Convert(2, U16(u"abc"), 3, 16, bytes, 8, &n), 0);
    EXPECT_EQ(std::string(bytes), "abc");
    EXPECT_EQ(m_sm->Convert(2, U16(u"abc"), 3, 16, bytes, 3, &n), Code(api::kErrBufferTooSmall));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(m_sm->Convert(8, "ab\0cd", 5, 2, out, 8, &n), 0);  // not validated, ends at zero
    EXPECT_EQ(n, 2u);
    // The C locale holds ASCII only.
    EXPECT_EQ(m_sm->Convert(8, "\xE9", 1, 2, out, 8, &n), Code(api::kErrFailed));
    EXPECT_EQ(m_sm->Convert(2, U16(u"\u00E9"), 1, 8, bytes, 8, &n), Code(api::kErrFailed));
}

TEST_F(StringManagerTest, ConvertLocaleKindsInUtf8Locale) {
    LocaleScope utf8("C.UTF-8");
    if (!utf8.ok()) {
        GTEST_SKIP() << "the C.UTF-8 locale is not installed";
    }
    uint16_t out[8];
    char bytes[16];
    uint64_t n = 0;
    EXPECT_EQ(m_sm->Convert(16, "\xC3\xA9\xF0\x9F\x98\x80", 6, 2, out, 8, &n), 0);
    EXPECT_EQ(std::vector<uint16_t>(out, out + n), Units(u"\u00E9\U0001F600"));
    // A multi-byte locale text is sized by its bytes, not by the units.
    EXPECT_EQ(m_sm->Convert(2, U16(u"\u00E9\u20AC"), 2, 8, nullptr, 0, &n),
              Code(api::kErrBufferTooSmall));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(m_sm->Convert(2, U16(u"\u00E9\u20AC"), 2, 8, bytes, 5, &n),
              Code(api::kErrBufferTooSmall));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(m_sm->Convert(2, U16(u"\u00E9\u20AC"), 2, 0x88, bytes, 6, &n), 0);
    EXPECT_EQ(std::string(bytes), "\xC3\x89\xE2\x82\xAC");
    // Upper-cased search of a locale text goes through UTF-16 and back.
    const char* text = "x\xC3\xA9y";
    EXPECT_EQ(m_sm->strchr(0x48, text, 'Y'), text + 3);
}

TEST_F(StringManagerTest, ReferenceCount) {
    EXPECT_EQ(m_sm->AddRef(), 2u);
    EXPECT_EQ(m_sm->Release(), 1u);
    api::IString* s = nullptr;
    ASSERT_EQ(m_sm->CreateString(1, "abc", 3, &s), 0);
    EXPECT_EQ(m_sm->AddRef(), 3u);  // the string holds one
    m_sm->Destroy();
    s->Destroy();
    EXPECT_EQ(m_sm->AddRef(), 2u);
    m_sm->Release();
}

class ToUtf8Test : public strings_test::StringsTest {};

TEST_F(ToUtf8Test, Kinds) {
    struct Case {
        uint8_t kind;
        const void* text;
        uint64_t length;
        bool given;
        const char* want;
    };
    const std::vector<uint16_t> lone = {0xDC00, 0};
    const Case cases[] = {
        {2, U16(u"abc"), 0, false, "abc"},
        {4, lone.data(), 0, false, "ToUtf8::Can't convert"},
        {2, U16(u"abc"), 2, true, "ab"},
        {2, U16(u"abc"), 9, true, "abc"},
        {2, U16(u"\u00E9\U0001F600"), 0, false, "\xC3\xA9\xF0\x9F\x98\x80"},
        {2, U16(u"\U0001F600"), 1, true, "ToUtf8::Can't convert"},  // half a pair
        {2, U16(u""), 0, false, ""},
        {1, "abc", 2, true, "ab"},
        {8, "ab\0cd", 5, true, "ab"},
        {16, "abc", 0, true, ""},
        {3, "abc", 3, true, "ToUtf8::Can't convert"},
    };
    for (const Case& c : cases) {
        api::ToUtf8 t(m_mm, c.kind, c.text, c.length, c.given);
        ASSERT_NE(t.Text(), nullptr);
        EXPECT_STREQ(t.Text(), c.want) << int(c.kind);
    }
    const char* same = "abc";
    EXPECT_EQ(api::ToUtf8(m_mm, 1, same, 0, false).Text(), same);  // used unchanged
    EXPECT_EQ(api::ToUtf8(m_mm, 2, nullptr, 3, true).Text(), nullptr);

    std::vector<uint16_t> big(3000, 'x');
    big.push_back(0);
    EXPECT_EQ(std::strlen(api::ToUtf8(m_mm, 2, big.data(), 0, false).Text()), 1024u);
    EXPECT_EQ(std::strlen(api::ToUtf8(m_mm, 2, big.data(), 3000, true).Text()), 3000u);
}

TEST_F(ToUtf8Test, NoMemory) {
    EXPECT_STREQ(api::ToUtf8(nullptr, 2, U16(u"abc"), 0, false).Text(), "ToUtf8::No memory");
    auto* limit = new core::TMemMgrLimit(m_mm, 0);
    limit->SetMemoryLimit(0);
    EXPECT_STREQ(api::ToUtf8(limit, 1, "abc", 3, true).Text(), "ToUtf8::No memory");
    limit->Release();
}

}  // namespace
