/*
 * Checks the string helpers against results that do not come from the helpers themselves. Format
 * is run beside the system's printf(1) with the same format and arguments, and its output must
 * match byte for byte. Splitting, joining and suffix tests are checked against tables that dwell
 * on empty texts and separators at the ends.
 */
#include "mcom/text.h"

#include <gtest/gtest.h>

#include <climits>

#include "testing/tools.h"

namespace mcom {
namespace {

using plat::testing::Quote;

TEST(Format, PrintsWhatPrintfPrints) {
    ORV_REQUIRE_TOOL("/usr/bin/printf");
    struct Case {
        const char* format;
        std::vector<std::string> words;  // the same arguments for printf(1)
        // Computed while the table is built, as variadic arguments cannot be stored in it; `words`
        // repeats them as text for the command.
        std::string got;
    } cases[] = {
        {"%d|%5d|%-5d|%05d|%+d",
         {"42", "42", "42", "-42", "7"},
         Format("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 7)},
        {"%x|%X|%#x|%o|%#o",
         {"255", "255", "255", "8", "8"},
         Format("%x|%X|%#x|%o|%#o", 255, 255, 255, 8, 8)},
        {"%u|%lld", {"4294967295", "-9223372036854775808"}, Format("%u|%lld", UINT_MAX, LLONG_MIN)},
        {"%s|%10s|%-10s|%.3s",
         {"disk2", "disk2", "disk2", "BOOTCAMP"},
         Format("%s|%10s|%-10s|%.3s", "disk2", "disk2", "disk2", "BOOTCAMP")},
        {"%f|%.2f|%e|%g|%10.3f",
         {"3.5", "2.125", "12345.678", "0.0001", "-1.5"},
         Format("%f|%.2f|%e|%g|%10.3f", 3.5, 2.125, 12345.678, 0.0001, -1.5)},
        {"%c%c|%%|100%%", {"O", "K"}, Format("%c%c|%%|100%%", 'O', 'K')},
        {"%*d|%-*s|", {"6", "1", "4", "ab"}, Format("%*d|%-*s|", 6, 1, 4, "ab")},
        {"", {}, Format("%s", "")},
        {"caf\xc3\xa9 %s", {"\xe2\x82\xac"}, Format("caf\xc3\xa9 %s", "\xe2\x82\xac")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // The "--" ends the options, so a format that begins with a dash would not be taken for
        // one.
        std::string command = "/usr/bin/printf -- " + Quote(c.format);
        for (const auto& w : c.words) {
            command += " " + Quote(w);
        }
        std::string printed;
        ASSERT_EQ(plat::testing::RunShellStdout(command, &printed), 0) << command;
        EXPECT_EQ(c.got, printed);
    }
}

TEST(Format, LongAndEmbeddedTexts) {
    std::string big(100000, 'x');
    EXPECT_EQ(Format("<%s>", big.c_str()), "<" + big + ">");
    // The length 3 has to be given, because a string made from the bare literal would end at the
    // zero byte.
    EXPECT_EQ(Format("a%cb", '\0'), std::string("a\0b", 3)) << "the length is vasprintf's";
}

TEST(SplitJoin, Table) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
        const char* joined;  // JoinStrings of the pieces
    } cases[] = {
        {"a,,b,", {"a", "", "b"}, "a,,b"},  // the trailing separator is lost
        {",a", {"", "a"}, ",a"},
        {"", {}, ""},
        {"abc", {"abc"}, "abc"},
        {",", {""}, ""},
        {"a,b,c", {"a", "b", "c"}, "a,b,c"},
        {",,", {"", ""}, ","},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto pieces = SplitString(c.text, ',');
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(JoinStrings(pieces, ','), c.joined);
    }
    EXPECT_EQ(JoinStrings({}, ':'), "");
    EXPECT_EQ(JoinStrings({"", ""}, ':'), ":");
}

TEST(EndsWith, Table) {
    struct Case {
        const char* text;
        const char* suffix;
        bool ends;
    } cases[] = {
        {"disk2s1", "s1", true},  {"disk2s1", "", true}, {"", "", true},   {"s1", "disk2s1", false},
        {"disk2s1", "S1", false}, {"abc", "abc", true},  {"", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EndsWith(c.text, c.suffix), c.ends) << c.text << " / " << c.suffix;
    }
}

}  // namespace
}  // namespace mcom
