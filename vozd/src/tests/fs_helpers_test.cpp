#include "vozd/src/fs_helpers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/tools.h"

namespace {

using VOZD::t_BadBlock;

// Widens char by char with no decoding, so it suits ASCII only: a two-byte UTF-8 character would
// become two separate units.
std::u16string U16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// Needs a zero-terminated text and keeps just the low byte of each unit. Tests that hold
// surrogates in the result therefore compare the units directly.
std::string Narrow(const uint16_t* text) {
    std::string s;
    for (; *text != 0; ++text) {
        s.push_back(static_cast<char>(*text));
    }
    return s;
}

// Whether `text` has the shape of `pattern`: 'd' a digit, 'A' an upper-case
// and 'a' a lower-case letter, anything else itself.
bool Matches(const std::string& text, const std::string& pattern) {
    // Equal lengths are settled first because the loop indexes both strings with the same i.
    if (text.size() != pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // The character tests of the C library are undefined for negative values, which a plain
        // char above 0x7F can be, hence the unsigned copy.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool ok = pattern[i] == 'd'   ? std::isdigit(c) != 0
                        : pattern[i] == 'A' ? std::isupper(c) != 0
                        : pattern[i] == 'a' ? std::islower(c) != 0
                                            : text[i] == pattern[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// ---- short names ----

struct ShortCase {
    // Names here must be ASCII, since one row drives both the byte and the 16-bit call and
    // `expected` is compared with both results.
    const char* name;
    bool upper;
    const char* expected;
};

// Refused characters are replaced one for one and then count towards the limit of eight. In the
// row with a quote and a star, the "a" is followed by thirteen such characters, of which seven
// fit, so the "b" before the dot is lost and the base becomes A_______.
const ShortCase kShortCases[] = {
    {"long file name.text", true, "LONGFILE.TEX"},  // spaces dropped, 8 + 3
    {"a.b.c", true, "AB.C"},                        // only the last dot separates
    {"...x", true, "X"},
    {"abc.", true, "ABC"},
    {"a+b", true, "A_B"},
    {"abc. ", true, "ABC"},  // an empty extension drops the separator
    {"...", true, ""},
    {"Abc.Txt", false, "Abc.Txt"},
    {"a\"*+,/:;<=>?[\\]b.c", true, "A_______.C"},
    {"x.[a]", true, "X._A_"},
    {"abcdefghijkl.mnopq", true, "ABCDEFGH.MNO"},
};

// The fixture supplies the string services that GetShortName takes as its first argument.
// GoogleTest builds a new fixture for each test, so no state carries over between them.
class ShortNames : public ::testing::Test {
protected:
    testing_services::EngineServices m_env{false};
};

TEST_F(ShortNames, NarrowAndWideAgree) {
    for (const ShortCase& c : kShortCases) {
        SCOPED_TRACE(c.name);
        // Thirteen units hold the longest result: 8 for the base, 1 for the dot, 3 for the
        // extension and 1 for the terminator.
        char out[13];
        // Starts at a value no row expects, so the row "..." with its length of 0 proves that the
        // length is really written.
        uint32_t length = 99;
        ASSERT_EQ(VOZD::GetShortName(m_env.strings, VOZD::kNameUtf8, c.name, -1, out, sizeof(out),
                                     c.upper, &length),
                  api::kOk);
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(length, std::strlen(c.expected));

        // The wide call passes an explicit length where the byte call passes -1 for a terminated
        // text, so both ways of giving the length are covered. The output size is 13 units here,
        // not the 26 bytes of the array.
        const std::u16string wide = U16(c.name);
        uint16_t wout[13];
        ASSERT_EQ(VOZD::GetShortName(m_env.strings, VOZD::kNameUtf16, wide.data(),
                                     static_cast<int64_t>(wide.size()), wout, 13, c.upper, &length),
                  api::kOk);
        EXPECT_EQ(Narrow(wout), c.expected);
        EXPECT_EQ(length, std::strlen(c.expected));
    }
}

TEST_F(ShortNames, RefusesBadArguments) {
    char out[13];
    uint32_t length = 0;
    EXPECT_EQ(VOZD::GetShortName(nullptr, VOZD::kNameUtf8, "a", -1, out, 13, true, &length),
              api::kErrInvalid);
    // A size of 12 is refused although "A" would fit in it: the full 13 units are demanded
    // whatever the name.
    EXPECT_EQ(VOZD::GetShortName(m_env.strings, VOZD::kNameUtf8, "a", -1, out, 12, true, &length),
              api::kErrInvalid);
    EXPECT_EQ(VOZD::GetShortName(m_env.strings, VOZD::kNameUtf8, "", -1, out, 13, true, &length),
              api::kErrInvalid);
    // A length of 0 means an empty name and is refused like "", unlike -1, which asks for the
    // terminator to be found.
    EXPECT_EQ(VOZD::GetShortName(m_env.strings, VOZD::kNameUtf8, "abc", 0, out, 13, true, &length),
              api::kErrInvalid);
    // A zero unit inside the given length ends the name.
    ASSERT_EQ(
        VOZD::GetShortName(m_env.strings, VOZD::kNameUtf8, "ab\0cd", 5, out, 13, true, &length),
        api::kOk);
    EXPECT_STREQ(out, "AB");
    EXPECT_EQ(length, 2u);
    // An unknown kind has an error code of its own, so callers can tell it from the other bad
    // arguments above. The values on both sides of the accepted kinds, 0 and 3, are tried.
    EXPECT_EQ(VOZD::GetShortName(m_env.strings, 3, "a", -1, out, 13, true, &length),
              api::kErrBadNameKind);
    EXPECT_EQ(VOZD::GetShortName(m_env.strings, 0, "a", -1, out, 13, true, &length),
              api::kErrBadNameKind);
}

// A UTF-8 character is never cut in two, and its bytes are not upper-cased
// one by one.
TEST_F(ShortNames, Utf8CharactersStayWhole) {
    // The limits of 8 and 3 count bytes. Five two-byte characters take 10 bytes, so four of them,
    // exactly 8, remain. After "abcdefg" only one byte is left, so the two-byte character is
    // dropped whole. A three-byte character just fills an extension, but after a "c" it would need
    // a fourth byte and goes too.
    struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.txt", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.TXT"},
        {"abcdefg\xC3\xA9.txt", "ABCDEFG.TXT"},
        {"ab.\xE2\x82\xAC", "AB.\xE2\x82\xAC"},
        {"ab.c\xE2\x82\xAC", "AB.C"},
    };
    for (const auto& c : cases) {
        char out[13];
        uint32_t length = 0;
        ASSERT_EQ(
            VOZD::GetShortName(m_env.strings, VOZD::kNameUtf8, c.name, -1, out, 13, true, &length),
            api::kOk);
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(length, std::strlen(c.expected));
    }
}

TEST_F(ShortNames, SurrogatePairsStayWhole) {
    // "abcdefg" and U+1F600 (a pair) ".t": the pair does not fit the 8th unit.
    const uint16_t name[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xD83D, 0xDE00, '.', 't', 0};
    // For the 16-bit kind the limits count units, and a surrogate pair takes two of them: seven
    // letters and the pair would need nine.
    uint16_t out[13];
    uint32_t length = 0;
    ASSERT_EQ(VOZD::GetShortName(m_env.strings, VOZD::kNameUtf16, name, -1, out, 13, true, &length),
              api::kOk);
    EXPECT_EQ(Narrow(out), "ABCDEFG.T");
    // Here the pair takes units 3 and 4 of the base, well inside the limit, so it must come
    // through unchanged. The length of 6 counts both of its halves and the dot.
    const uint16_t fits[] = {'a', 'b', 0xD83D, 0xDE00, '.', 't', 0};
    ASSERT_EQ(VOZD::GetShortName(m_env.strings, VOZD::kNameUtf16, fits, -1, out, 13, true, &length),
              api::kOk);
    ASSERT_EQ(length, 6u);
    EXPECT_EQ(out[2], 0xD83D);
    EXPECT_EQ(out[3], 0xDE00);
}

// ---- unique names ----

struct UniqueCase {
    // One step of a unique name: `in` is the buffer before the call and `out` the same buffer
    // after it.
    const char* in;
    const char* out;  // null: kErrBadValue
};

// Runs a table against any callable that takes a name kind, a buffer to change in place and a
// place for the length. A row that expects a refusal is checked in the byte form only, because the
// loop moves on before the 16-bit part.
template <typename Fn>
void RunUniqueTable(const UniqueCase* cases, size_t n, Fn fn) {
    for (size_t i = 0; i < n; ++i) {
        const UniqueCase& c = cases[i];
        SCOPED_TRACE(c.in);
        // The zeroed thirteenth byte is the terminator: strncpy adds none when the input has the
        // full 12 characters, as "LONGFILE.TXT" has.
        char name[13] = {};
        std::strncpy(name, c.in, 12);
        uint32_t length = 99;
        const api::Result r = fn(VOZD::kNameUtf8, name, &length);
        if (c.out == nullptr) {
            EXPECT_EQ(r, api::kErrBadValue);
            EXPECT_STREQ(name, c.in) << "a refused name is left alone";
            continue;
        }
        ASSERT_EQ(r, api::kOk);
        EXPECT_STREQ(name, c.out);
        EXPECT_EQ(length, std::strlen(c.out));

        // The zeroed array ends the text, since the loop stops before copying the terminator. The
        // cast through uint8_t keeps a byte above 0x7F from being sign-extended.
        uint16_t wide[13] = {};
        for (size_t k = 0; c.in[k] != 0; ++k) {
            wide[k] = static_cast<uint8_t>(c.in[k]);
        }
        ASSERT_EQ(fn(VOZD::kNameUtf16, wide, &length), api::kOk);
        EXPECT_EQ(Narrow(wide), c.out);
    }
}

// The base is cut to at most six characters to make room for "~1", and the extension stays as it
// is: "ABCDEFG.TXT" becomes "ABCDEF~1.TXT", while the short "A.B" just grows to "A~1.B". A name
// without a base has nothing to number and is refused.
TEST(UniqueNames, First) {
    const UniqueCase cases[] = {
        {"AB.TXT", "AB~1.TXT"},
        {"ABCDEFG", "ABCDEF~1"},
        {"LONGFILE.TXT", "LONGFI~1.TXT"},
        {"ABCDEFGH.TXT", "ABCDEF~1.TXT"},
        {"ABCDEFG.TXT", "ABCDEF~1.TXT"},
        {"ABCDEF.TX", "ABCDEF~1.TX"},
        {"ABCDEFGH", "ABCDEF~1"},
        {"A", "A~1"},
        {"A.B", "A~1.B"},
        {"", nullptr},
        {".TXT", nullptr},
    };
    // The lambda fixes the fourth argument at null so that the helper fits the runner's
    // three-argument call.
    RunUniqueTable(cases, std::size(cases), [](uint8_t kind, void* name, uint32_t* length) {
        return VOZD::GetFirstUniqueName(kind, name, length, nullptr);
    });
}

// The base gives up a character only when the longer number would push it past eight. "ABCDEF~9"
// turns into "ABCDE~10", but "AB~9" has room and becomes "AB~10". A tail that is not "~" with
// digits is refused, so this cannot be used to start a sequence.
TEST(UniqueNames, Next) {
    const UniqueCase cases[] = {
        {"ABCDEF~1.TXT", "ABCDEF~2.TXT"},
        {"ABCDEF~9.TXT", "ABCDE~10.TXT"},
        {"ABCDE~99.TXT", "ABCD~100.TXT"},
        {"ABCDEF~9", "ABCDE~10"},
        {"AB~9.TXT", "AB~10.TXT"},
        {"AB~9", "AB~10"},
        {"A~99999", "A~100000"},
        {"A~999999", nullptr},  // past six digits
        {"ABCDEFGH.TXT", nullptr},
        {"AB~X.TXT", nullptr},
        {"AB~.TXT", nullptr},
        {"~1.TXT", nullptr},  // "~" only counts from position 1
    };
    RunUniqueTable(cases, std::size(cases), [](uint8_t kind, void* name, uint32_t* length) {
        return VOZD::GetNextUniqueName(kind, name, length, nullptr);
    });
}

TEST(UniqueNames, SequenceFromALongName) {
    char name[13] = "ABCDEFGH.TXT";
    uint32_t length = 0;
    ASSERT_EQ(VOZD::GetFirstUniqueName(VOZD::kNameUtf8, name, &length, nullptr), api::kOk);
    std::vector<std::string> seen{name};
    // Ten steps after the first name reach number 11, which takes in the change from one digit to
    // two. The base stays at five letters from ~10 on, as each step sees only the name the last
    // one left behind.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(VOZD::GetNextUniqueName(VOZD::kNameUtf8, name, &length, nullptr), api::kOk);
        seen.push_back(name);
    }
    const std::vector<std::string> expected{"ABCDEF~1.TXT", "ABCDEF~2.TXT", "ABCDEF~3.TXT",
                                            "ABCDEF~4.TXT", "ABCDEF~5.TXT", "ABCDEF~6.TXT",
                                            "ABCDEF~7.TXT", "ABCDEF~8.TXT", "ABCDEF~9.TXT",
                                            "ABCDE~10.TXT", "ABCDE~11.TXT"};
    EXPECT_EQ(seen, expected);
    uint32_t number = 0;
    ASSERT_EQ(VOZD::GetUniqueNameNumber(VOZD::kNameUtf8, name, &number), api::kOk);
    EXPECT_EQ(number, 11u);
}

// The digits may be followed by the end of the name, a dot or a space: "AB~3 X" gives 3, while the
// X directly after the digit in "AB~1X.TXT" makes the name invalid.
TEST(UniqueNames, Number) {
    const struct {
        const char* name;
        api::Result result;
        uint32_t number;
    } cases[] = {
        {"ABCDE~10.TXT", api::kOk, 10},         {"AB~7", api::kOk, 7},
        {"A~123456", api::kOk, 123456},         {"AB~3 X", api::kOk, 3},
        {"ABCDEFGH.TXT", api::kErrBadValue, 0}, {"AB~1X.TXT", api::kErrBadValue, 0},
        {"AB~.TXT", api::kErrBadValue, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t number = 0;
        EXPECT_EQ(VOZD::GetUniqueNameNumber(VOZD::kNameUtf8, c.name, &number), c.result);
        EXPECT_EQ(number, c.number);
        // This helper takes no length, so the 16-bit text has to be passed through c_str() with
        // its terminator.
        const std::u16string wide = U16(c.name);
        number = 0;
        EXPECT_EQ(VOZD::GetUniqueNameNumber(VOZD::kNameUtf16, wide.c_str(), &number), c.result);
        EXPECT_EQ(number, c.number);
    }
    uint32_t number = 0;
    EXPECT_EQ(VOZD::GetUniqueNameNumber(7, "AB~1", &number), api::kErrBadNameKind);
    char name[13] = "AB.TXT";
    EXPECT_EQ(VOZD::GetFirstUniqueName(0, name, &number, nullptr), api::kErrBadNameKind);
    EXPECT_EQ(VOZD::GetNextUniqueName(0, name, &number, nullptr), api::kErrBadNameKind);
}

// mtools makes the short names of the long names it copies into a FAT image.
// Where a name does not fit 8.3 as it stands (too long, inner dots, spaces,
// characters FAT refuses) its rule is ours: the cleaned name with "~1", the
// next number for a name already taken, and for a name that fits, the name
// itself upper-cased.
TEST_F(ShortNames, AgreeWithMtools) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mdir");
    // `fits` is set by hand and selects the path taken below: true compares the upper-cased name
    // alone, false adds a number. The eleven "verylongname" entries all clean to VERYLONG.TXT, so
    // they have to run from VERYLO~1.TXT up to VERYL~11.TXT.
    struct {
        const char* name;
        bool fits;
    } names[] = {
        {"long file name.text", false},
        {"a.b.c", false},
        {"abc.text", false},
        {"a+b", false},
        {"abcdefgh.txtx", false},
        {"mixed Case.TXT", false},
        {"ABCDEFGHI", false},
        {"Abc.txt", true},
        {"xy.z", true},
        {"verylongname01.txt", false},
        {"verylongname02.txt", false},
        {"verylongname03.txt", false},
        {"verylongname04.txt", false},
        {"verylongname05.txt", false},
        {"verylongname06.txt", false},
        {"verylongname07.txt", false},
        {"verylongname08.txt", false},
        {"verylongname09.txt", false},
        {"verylongname10.txt", false},
        {"verylongname11.txt", false},
    };
    plat::testing::TempDir dir;
    const std::string image = dir / "fat.img";
    // The size is given in blocks of 1 KiB, which makes an image of 2 MiB; -C has mkfs.fat create
    // the file itself.
    ASSERT_EQ(
        plat::testing::RunShell("mkfs.fat -C " + plat::testing::Quote(image) + " 2048 >/dev/null"),
        0);
    // One small host file is copied under every name, because only the directory entries matter.
    const std::string file = dir / "f";
    ASSERT_TRUE(plat::testing::WriteFile(file, "x"));
    // The copy order matters twice: a number depends on the names already present, and the listing
    // is later matched to this table by index.
    for (const auto& n : names) {
        ASSERT_EQ(plat::testing::RunShell("mcopy -i " + plat::testing::Quote(image) + " " +
                                          plat::testing::Quote(file) + " " +
                                          plat::testing::Quote(std::string("::/") + n.name)),
                  0)
            << n.name;
    }
    std::string listing;
    ASSERT_EQ(
        plat::testing::RunShellStdout("mdir -i " + plat::testing::Quote(image) + " ::/", &listing),
        0);
    // Entry lines: 8 columns of base, a space, 3 of extension; in copy order.
    std::vector<std::string> theirs;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // "NAME     EXT     size yyyy-mm-dd ...": the date tells an entry.
        const size_t dash = line.find('-', 13);
        // The order of these conditions guards the indexing: the length is known before line[8] is
        // read, and a dash is known to exist before four is taken from its position. The search
        // for it began at column 13, so a dash inside the short name cannot be taken for the one
        // in the date.
        if (line.size() < 13 || line[8] != ' ' || dash == std::string::npos || dash < 4 ||
            !Matches(line.substr(dash - 4, 10), "dddd-dd-dd")) {
            continue;
        }
        std::string base = line.substr(0, 8), ext = line.substr(9, 3);
        // For a column of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, so the
        // whole text is erased. That is how "ABCDEFGHI" ends up with an empty extension and no
        // dot.
        base.erase(base.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        std::string shortName = ext.empty() ? base : base + "." + ext;
        // mdir may show a short name in lower case, so case is levelled before the comparison.
        for (char& ch : shortName) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        theirs.push_back(shortName);
    }
    // Has to hold before the loop below reads theirs[i]; a skipped or extra line would shift every
    // later pair.
    ASSERT_EQ(theirs.size(), std::size(names)) << listing;

    // Plays the part of the directory: it holds the names given out so far, so that a collision
    // shows up here as it did in the image.
    std::set<std::string> taken;
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i].name);
        char ours[13];
        uint32_t length = 0;
        ASSERT_EQ(VOZD::GetShortName(m_env.strings, VOZD::kNameUtf8, names[i].name, -1, ours, 13,
                                     true, &length),
                  api::kOk);
        if (!names[i].fits) {
            ASSERT_EQ(VOZD::GetFirstUniqueName(VOZD::kNameUtf8, ours, &length, nullptr), api::kOk);
            // The helper knows nothing of names in use, so the caller steps until one is free. For
            // "verylongname11.txt" the numbers 1 to 10 are taken and ten steps lead to
            // VERYL~11.TXT.
            while (taken.count(ours) != 0) {
                ASSERT_EQ(VOZD::GetNextUniqueName(VOZD::kNameUtf8, ours, &length, nullptr),
                          api::kOk);
            }
        }
        taken.insert(ours);
        EXPECT_EQ(ours, theirs[i]);
    }
}

// ---- version, sizes, texts ----

TEST(Version, BannerHasTheBuildDateAndEveryLine) {
    EXPECT_EQ(VOZD::CheckVOZDEndian(), nullptr);
    const std::string banner = VOZD::GetVOZDVersion();
    std::vector<std::string> lines;
    std::istringstream in(banner);
    // getline gives no empty line after a final newline, so the count is exactly that of the
    // banner's lines. It would also accept a last line without its newline, which is why the last
    // character is checked separately.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 46u);
    EXPECT_EQ(banner.back(), '\n');
    // The date and time change with the build, so this line is compared by shape and the others by
    // text.
    EXPECT_TRUE(Matches(lines[0], "VOZD version 10.00 (Aaa dd dddd, dd:dd:dd)")) << lines[0];
    EXPECT_EQ(lines[1], "NTFSJ support included");
    EXPECT_EQ(lines[11], "Remove NTFS's short name included");
    EXPECT_EQ(lines[29], "Format exFAT/TexFAT included");
    EXPECT_EQ(lines[45], "Refs(3)'s fsdump included");
    EXPECT_EQ(VOZD::GetVOZDVersion(), VOZD::GetVOZDVersion());
}

TEST(FormatSizeGb, WholeGigabytesAndHundredths) {
    // The hundredths are not simply cut off. 2^30 / 100 is 10737418 in integers, a hair under one
    // hundredth, and still gives 1. One byte less than 1 GiB would reach 100 in that way and is
    // held at 99, so the whole part stays 0. 41 << 28 is 10.25 GiB.
    const struct {
        uint64_t bytes;
        uint64_t gb;
        uint32_t hundredths;
    } cases[] = {
        {0, 0, 0},
        {(uint64_t{3} << 29), 1, 50},
        {(uint64_t{1} << 30) - 1, 0, 99},  // capped, no carry
        {uint64_t{1} << 30, 1, 0},
        {(uint64_t{41} << 28), 10, 25},
        {(uint64_t{1} << 30) / 100, 0, 1},
    };
    for (const auto& c : cases) {
        // Preset to a value outside 0 to 99, so the rows that expect 0 show that the helper wrote
        // it.
        uint32_t h = 1234;
        EXPECT_EQ(VOZD::FormatSizeGb(c.bytes, &h), c.gb) << c.bytes;
        EXPECT_EQ(h, c.hundredths) << c.bytes;
    }
    EXPECT_EQ(VOZD::FormatSizeGb(uint64_t{5} << 30, nullptr), 5u);
}

TEST(Texts, Guid2String) {
    // Sixteen different bytes, 0x00, 0x11 up to 0xFF, make the byte order visible: the first three
    // groups come out reversed (33221100, 5544, 7766) and the last two in memory order.
    uint8_t guid[16];
    for (int i = 0; i < 16; ++i) {
        guid[i] = static_cast<uint8_t>(i * 0x11);
    }
    char buffer[40];
    // The filler shows which bytes were touched. The text needs 36 characters and a terminator, so
    // a size of 36 is refused with a result of 0 and 37 is just enough.
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(VOZD::VOZD_Guid2String(guid, buffer, 36, false), 0u);
    EXPECT_EQ(buffer[0], '#') << "a short buffer is left alone";
    ASSERT_EQ(VOZD::VOZD_Guid2String(guid, buffer, 37, false), 36u);
    EXPECT_EQ(buffer[36], '\0');
    EXPECT_STREQ(buffer, "33221100-5544-7766-8899-aabbccddeeff");
    ASSERT_EQ(VOZD::VOZD_Guid2String(guid, buffer, 40, true), 36u);
    EXPECT_STREQ(buffer, "33221100-5544-7766-8899-AABBCCDDEEFF");
    // Only 37 bytes may be written even when the caller offers 40.
    EXPECT_EQ(buffer[37], '#');
}

TEST(Texts, U64toAh) {
    // Sixteen hexadecimal digits for the largest 64-bit value, and the terminator.
    char buffer[17];
    EXPECT_STREQ(VOZD::U64toAh(0, buffer), "0");
    EXPECT_STREQ(VOZD::U64toAh(0x1A, buffer), "1a");
    EXPECT_STREQ(VOZD::U64toAh(~uint64_t{0}, buffer), "ffffffffffffffff");
    EXPECT_STREQ(VOZD::U64toAh(0x100000000ull, buffer), "100000000");
    // Without a buffer the text lands in storage shared by such calls, so it is good only until
    // the next one: after the call with 5 the earlier pointer reads "5".
    const char* shared = VOZD::U64toAh(0xABC, nullptr);
    EXPECT_STREQ(shared, "abc");
    EXPECT_EQ(VOZD::U64toAh(0x5, nullptr), shared) << "one shared buffer";
    EXPECT_STREQ(shared, "5");
}

TEST(Texts, DecimalDigits) {
    // Zero yields no digits at all rather than "0", so a caller that wants one has to add it. A
    // limit below the number of digits keeps the leading ones: 12345 with a limit of 3 gives
    // "123".
    const struct {
        uint32_t value;
        uint32_t max;
        const char* digits;
    } out[] = {
        {0, 10, ""},
        {7, 10, "7"},
        {12345, 10, "12345"},
        {12345, 3, "123"},
        {4294967295u, 10, "4294967295"},
    };
    for (const auto& c : out) {
        // Zeroed so that the comparisons below hold whether or not the helper writes a terminator.
        char a[12] = {};
        uint16_t w[12] = {};
        EXPECT_EQ(VOZD::ItoA(c.value, a, c.max), std::strlen(c.digits));
        EXPECT_STREQ(a, c.digits);
        EXPECT_EQ(VOZD::ItoW(c.value, w, c.max), std::strlen(c.digits));
        EXPECT_EQ(Narrow(w), c.digits);
    }
    // A character that is no digit sets the error but does not end the scan: "12a3" gives 123,
    // with the 3 still taken in. The count limits how much is read, and a count of 0 or less gives
    // 0 without an error. A value past 32 bits gives 0 with the error set.
    const struct {
        const char* text;
        int32_t n;
        uint32_t value;
        bool error;
    } in[] = {
        {"12345", 5, 12345, false},  {"12345", 3, 123, false},
        {"12a3", 4, 123, true},      {"42", 0, 0, false},
        {"42", -1, 0, false},        {"4294967295", 10, 4294967295u, false},
        {"4294967296", 10, 0, true},  // past 32 bits
    };
    for (const auto& c : in) {
        SCOPED_TRACE(c.text);
        // Starts as the opposite of the expected flag, so the helper has to write it on success as
        // well as on failure.
        bool error = !c.error;
        EXPECT_EQ(VOZD::AtoI(c.text, c.n, &error), c.value);
        EXPECT_EQ(error, c.error);
        const std::u16string wide = U16(c.text);
        error = !c.error;
        EXPECT_EQ(VOZD::WtoI(reinterpret_cast<const uint16_t*>(wide.c_str()), c.n, &error),
                  c.value);
        EXPECT_EQ(error, c.error);
    }
}

// ---- serials and identifiers ----

class CountingTime final : public api::ITime {
public:
    int64_t Time() override {
        ++calls;
        return 0x01D0000000000000;
    }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
    int calls = 0;
};

TEST(Serials, SeededSerialsAreFixedAndNeverZero) {
    CountingTime time;
    // Worked by hand: 1 -> 2 -> 0x80000000 -> 0x08000000 -> 0x08000008.
    EXPECT_EQ(VOZD::ComputeVolId(1, &time), 0x02000002u);
    EXPECT_EQ(VOZD::ComputeVolId(0x12345678, &time), 0x7412348Du);
    for (uint32_t seed : {1u, 0xFFu, 0x12345678u, 0xFFFFFFFFu}) {
        const uint32_t serial = VOZD::ComputeVolId(seed, &time);
        EXPECT_NE(serial, 0u);
        // A seeded serial depends on the seed alone, so a null clock is accepted and gives the
        // same value.
        EXPECT_EQ(VOZD::ComputeVolId(seed, nullptr), serial);
    }
    // The one seed whose arithmetic ends in 0.
    const uint32_t stand = VOZD::ComputeVolId(0xFFFFFF80u, &time);
    EXPECT_NE(stand, 0u);
    EXPECT_EQ(VOZD::ComputeVolId(0xFFFFFF80u, &time), stand);
    EXPECT_EQ(time.calls, 0);
}

TEST(Serials, UnseededSerialsComeFromTheRandomSource) {
    CountingTime time;
    std::set<uint32_t> serials;
    for (int i = 0; i < 8; ++i) {
        // A seed of 0 asks for a random serial, so 0 cannot be used as a fixed seed.
        const uint32_t serial = VOZD::ComputeVolId(0, &time);
        EXPECT_NE(serial, 0u);
        serials.insert(serial);
    }
    // A fixed clock would give one serial eight times.
    EXPECT_GT(serials.size(), 1u);
    EXPECT_EQ(time.calls, 0);
}

TEST(Serials, UuidsAreRandomVersion4) {
    CountingTime time;
    std::set<std::string> texts;
    for (int i = 0; i < 16; ++i) {
        uint8_t id[16];
        VOZD::VOZD_UuidCreate(&time, id);
        char text[37];
        ASSERT_EQ(VOZD::VOZD_Guid2String(id, text, sizeof(text), false), 36u);
        // Index 14 is the first digit of the third group and holds the version. Index 19 opens the
        // fourth group, where the variant bits 10xx allow only 8, 9, a or b. The text is requested
        // in lower case to suit that search.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 16u);
    EXPECT_EQ(time.calls, 0);
}

// ---- device areas ----

// A device of 512-byte sectors: a verify over a range holding a bad sector
// fails, as does a verify past the end; every request is recorded.
class AreaDevice final : public api::IDeviceRWBlock {
public:
    explicit AreaDevice(uint64_t size) : size(size) {}

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return size; }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        // Recorded before the failure check, so the failing request counts too and the size of the
        // list is its 1-based number.
        discards.emplace_back(offset, length);
        if (failDiscardAt != 0 && discards.size() == failDiscardAt) {
            return api::kErrWrite;
        }
        return api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        // Every request is noted before it is judged, so refused and unsupported ones show up in
        // the tests' counts as well.
        verifies.emplace_back(offset, length);
        // A verify moves no data: it comes with a null buffer and the verify flag, and a plain
        // read is turned away.
        if (buffer != nullptr || flags != api::kRwVerify) {
            return api::kErrInvalid;
        }
        if (cannotVerify) {
            return api::kErrNotSupported;
        }
        if (offset + length > size) {
            return api::kErrRead;
        }
        for (uint64_t s : bad) {
            // Overlap of two half-open ranges. Bad sector 1 covers bytes 512 to 1023: a verify of
            // 1000 bytes from 0 touches it and fails, while one of 512 bytes ends just before it
            // and passes.
            if (s * 512 + 512 > offset && s * 512 < offset + length) {
                return api::kErrRead;
            }
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrWrite;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    uint64_t size;
    std::set<uint64_t> bad;  // sector numbers
    bool cannotVerify = false;
    size_t failDiscardAt = 0;  // 1-based request that fails, 0 none
    std::vector<std::pair<uint64_t, uint64_t>> verifies, discards;
};

// Records progress and messages; asks to cancel at the breakAt-th IsBreak.
class RecordingSink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t& maximum, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        progress.push_back(Format(format, args));
        va_end(args);
        max = maximum;
        return 0;
    }
    uint64_t GetMax() override { return max; }
    int32_t SetPos(const uint64_t& position) override {
        positions.push_back(position);
        return 0;
    }
    uint64_t GetPos() override { return positions.empty() ? 0 : positions.back(); }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t type, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        // The message type goes in front of the text, so a single string comparison covers both,
        // as in "1:Bad block found".
        messages.push_back(std::to_string(type) + ":" + Format(format, args));
        va_end(args);
        return 1;
    }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 0; }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    // True on exactly one call and false again afterwards, so a caller has to act on the first
    // answer. With breakAt at 0 it never cancels, because the count is already 1 at the first
    // comparison.
    bool IsBreak(bool) override { return ++breaks == breakAt; }
    void Destroy() override {}

    // Uses up the argument list it is given, so each caller starts and ends its own. Text beyond
    // 255 characters is cut.
    static std::string Format(const char* format, va_list args) {
        char text[256];
        std::vsnprintf(text, sizeof(text), format, args);
        return text;
    }

    int breakAt = 0;
    int breaks = 0;
    uint64_t max = 0;
    std::vector<std::string> progress, messages;
    std::vector<uint64_t> positions;
};

// Fails every allocation after the first `allow`.
class FailingMm final : public api::IBaseMemoryManager {
public:
    // The inner manager is borrowed, not owned: blocks that do get through come from it and return
    // to it.
    FailingMm(api::IBaseMemoryManager* inner, int allow) : inner(inner), allow(allow) {}
    void* Memset(void* d, int v, size_t n) override { return inner->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return inner->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return inner->Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return inner->Memmove(d, s, n); }
    void* Malloc(size_t size, uint32_t flags) override {
        return allow-- > 0 ? inner->Malloc(size, flags) : nullptr;
    }
    void Free(void* block) override { inner->Free(block); }
    // Passes through the other overload so that both draw on the same allowance.
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Destroy() override {}
    api::IBaseMemoryManager* inner;
    int allow;
};

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The list's ranges up to (not including) its zero-length end.
Ranges ListOf(const t_BadBlock* list) {
    Ranges r;
    for (; list != nullptr && list->length != 0; ++list) {
        r.emplace_back(list->offset, list->length);
    }
    return r;
}

class Areas : public ::testing::Test {
protected:
    // Supplies the memory manager that VerifyBytes allocates its list from, so a test that
    // receives a list has to free it there.
    testing_services::EngineServices m_env{false};
    static constexpr uint64_t kMiB = uint64_t{1} << 20;
    static constexpr uint64_t kGiB = uint64_t{1} << 30;
};

TEST_F(Areas, HealthyAreaCostsOneVerifyPerStep) {
    AreaDevice dev(4 * kMiB);
    t_BadBlock* list = nullptr;
    ASSERT_EQ(VOZD::VerifyBytes(kMiB, kMiB + 4096, &dev, m_env.mm, nullptr, nullptr, &list),
              api::kOk);
    EXPECT_EQ(list, nullptr);
    // The area is walked in steps of 0x40000 bytes (256 KiB) and the last step takes what is left:
    // 1 MiB and 4096 bytes make four full requests and one of 4096. With no failure there is no
    // closer search and no list.
    const Ranges expected{{kMiB, 0x40000},
                          {kMiB + 0x40000, 0x40000},
                          {kMiB + 0x80000, 0x40000},
                          {kMiB + 0xC0000, 0x40000},
                          {2 * kMiB, 4096}};
    EXPECT_EQ(dev.verifies, expected);
}

TEST_F(Areas, BadSectorsBecomeMergedRanges) {
    // Expected ranges are in bytes and ascending. Sectors 3 to 5 make 1536 bytes from offset 1536.
    // Sectors 511 and 512 lie on either side of byte 262144, where one step ends and the next
    // begins, and must still join into 1024 bytes. In the area of 1000 bytes, sector 1 is cut at
    // the area's end, leaving 488.
    const struct {
        uint64_t offset, length;
        std::set<uint64_t> bad;
        Ranges expected;
    } cases[] = {
        // A run, lone sectors, and a run across the 256 KiB step boundary.
        {0,
         kMiB,
         {3, 4, 5, 1000, 511, 512, 2047},
         {{1536, 1536}, {511 * 512, 1024}, {1000 * 512, 512}, {2047 * 512, 512}}},
        // Three sectors: a split in halves of 768 bytes would lose the third.
        {0, 1536, {2}, {{1024, 512}}},
        {0, 1536, {0, 1, 2}, {{0, 1536}}},
        // A tail shorter than a sector is still checked.
        {0, 1000, {1}, {{512, 488}}},
        // The area need not start at 0.
        {kMiB, 0x40000 + 1024, {2048 + 512, 2049 + 512}, {{kMiB + 0x40000, 1024}}},
    };
    for (const auto& c : cases) {
        AreaDevice dev(4 * kMiB);
        dev.bad = c.bad;
        RecordingSink sink;
        t_BadBlock* list = nullptr;
        ASSERT_EQ(VOZD::VerifyBytes(c.offset, c.length, &dev, m_env.mm, &sink, "FAT", &list),
                  api::kOk);
        EXPECT_EQ(ListOf(list), c.expected);
        // A null list would make the read of the closing entry below crash, so the test stops here
        // in that case.
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list[c.expected.size()].length, 0u) << "ended by a zero-length entry";
        EXPECT_EQ(sink.messages.size(), c.expected.size()) << "one message per new range";
        EXPECT_EQ(sink.progress, std::vector<std::string>{"Verifying Area FAT..."});
        EXPECT_EQ(sink.max, c.length);
        // The list belongs to the caller, who frees it through the manager passed to VerifyBytes.
        m_env.mm->Free(list);
    }
}

TEST_F(Areas, BadBlockMessageNamesTheOffset) {
    AreaDevice dev(kMiB);
    dev.bad = {3, 4};
    RecordingSink sink;
    t_BadBlock* list = nullptr;
    ASSERT_EQ(VOZD::VerifyBytes(0, 0x80000, &dev, m_env.mm, &sink, nullptr, &list), api::kOk);
    // Sectors 3 and 4 form one range and so one message, with its start of 3 * 512 = 1536 shown as
    // 0x600. A null area name leaves a gap in the progress text and is no error.
    EXPECT_EQ(sink.messages,
              std::vector<std::string>{"1:Bad block found, started at offset 0x600"});
    EXPECT_EQ(sink.progress, std::vector<std::string>{"Verifying Area ..."});
    // The position is reported at the start of each 256 KiB step, so an area of 0x80000 bytes
    // gives two reports and none at its end.
    EXPECT_EQ(sink.positions, (std::vector<uint64_t>{0, 0x40000}));
    m_env.mm->Free(list);
}

TEST_F(Areas, DeviceThatCannotVerifyCountsAsGood) {
    AreaDevice dev(kMiB);
    dev.bad = {1};
    dev.cannotVerify = true;
    t_BadBlock* list = nullptr;
    // The unsupported error is not treated as a bad block, nor does it end the walk: all four
    // steps of the 1 MiB are still requested.
    ASSERT_EQ(VOZD::VerifyBytes(0, kMiB, &dev, m_env.mm, nullptr, nullptr, &list), api::kOk);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(dev.verifies.size(), 4u);
}

TEST_F(Areas, CancelAndMemoryFailureDropTheList) {
    // Cancels at the first question and at a later one; either way the caller gets a null list and
    // has nothing to free.
    for (int breakAt : {1, 3}) {
        AreaDevice dev(kMiB);
        dev.bad = {1, 700};  // found in the first and third steps
        RecordingSink sink;
        sink.breakAt = breakAt;
        t_BadBlock* list = nullptr;
        EXPECT_EQ(VOZD::VerifyBytes(0, kMiB, &dev, m_env.mm, &sink, "x", &list),
                  api::kErrCancelled);
        EXPECT_EQ(list, nullptr);  // the fixture's manager finds any leak
        // Nothing asks again once the cancel has been given.
        EXPECT_EQ(sink.breaks, breakAt);
    }
    // With 0 the very first allocation fails. With 1 a later one does, when a block is already
    // held, and that block has to be released before the error is returned.
    for (int allow : {0, 1}) {
        AreaDevice dev(kMiB);
        dev.bad = {1, 700};
        FailingMm mm(m_env.mm, allow);
        t_BadBlock* list = nullptr;
        EXPECT_EQ(VOZD::VerifyBytes(0, kMiB, &dev, &mm, nullptr, nullptr, &list),
                  api::kErrNoMemory);
        EXPECT_EQ(list, nullptr);
    }
}

TEST_F(Areas, VerifyRefusesBadArguments) {
    AreaDevice dev(kMiB);
    t_BadBlock* list = nullptr;
    EXPECT_EQ(VOZD::VerifyBytes(0, kMiB, nullptr, m_env.mm, nullptr, nullptr, &list),
              api::kErrInvalid);
    EXPECT_EQ(VOZD::VerifyBytes(0, kMiB, &dev, nullptr, nullptr, nullptr, &list), api::kErrInvalid);
    EXPECT_EQ(VOZD::VerifyBytes(0, kMiB, &dev, m_env.mm, nullptr, nullptr, nullptr),
              api::kErrInvalid);
    // Offset and length would wrap past 64 bits here: the largest value plus 2 is 1.
    EXPECT_EQ(VOZD::VerifyBytes(~uint64_t{0}, 2, &dev, m_env.mm, nullptr, nullptr, &list),
              api::kErrInvalid);
    // A list that comes in filled would be lost.
    t_BadBlock filled[2] = {{0, 512}, {0, 0}};
    // The list pointer has to be null on entry. A filled one is refused and left as it was, and
    // the last check shows that none of these calls reached the device.
    list = filled;
    EXPECT_EQ(VOZD::VerifyBytes(0, kMiB, &dev, m_env.mm, nullptr, nullptr, &list),
              api::kErrInvalid);
    EXPECT_EQ(list, filled);
    EXPECT_TRUE(dev.verifies.empty());
}

TEST_F(Areas, DiscardRequestSizes) {
    // An offset that is a multiple of 512 but not of 4 MiB shows that the request sizes are
    // measured from the start of the area and not aligned to the device.
    const uint64_t base = 7 * 512;
    // The first request takes at most 4 MiB and the following ones at most 1 GiB each. For 3 GiB
    // this makes 4 MiB, two of 1 GiB and a rest of 1 GiB - 4 MiB, four requests in all.
    const struct {
        uint64_t length;
        Ranges expected;
    } cases[] = {
        {512, {{base, 512}}},
        {4 * kMiB - 1, {{base, 4 * kMiB - 1}}},
        {4 * kMiB, {{base, 4 * kMiB}}},
        {4 * kMiB + 1, {{base, 4 * kMiB}, {base + 4 * kMiB, 1}}},
        {3 * kGiB,
         {{base, 4 * kMiB},
          {base + 4 * kMiB, kGiB},
          {base + 4 * kMiB + kGiB, kGiB},
          {base + 4 * kMiB + 2 * kGiB, kGiB - 4 * kMiB}}},
    };
    for (const auto& c : cases) {
        // This device's DiscardRange does not look at its size, so 0 will do.
        AreaDevice dev(0);
        RecordingSink sink;
        ASSERT_EQ(VOZD::DiscardRange(base, c.length, &dev, &sink, "MFT"), api::kOk);
        EXPECT_EQ(dev.discards, c.expected) << c.length;
        // Progress covers only what follows the first request, so an area of up to 4 MiB opens
        // none and the maximum is the length less 4 MiB.
        if (c.length > 4 * kMiB) {
            EXPECT_EQ(sink.progress, std::vector<std::string>{"Discarding area MFT..."});
            EXPECT_EQ(sink.max, c.length - 4 * kMiB);
        } else {
            EXPECT_TRUE(sink.progress.empty());
        }
    }
    AreaDevice dev(0);
    RecordingSink sink;
    ASSERT_EQ(VOZD::DiscardRange(0, 3 * kGiB, &dev, &sink, nullptr), api::kOk);
    // Positions count from the end of the first request, one before each of the three larger ones.
    EXPECT_EQ(sink.positions, (std::vector<uint64_t>{0, kGiB, 2 * kGiB}));
    EXPECT_EQ(VOZD::DiscardRange(0, 3 * kGiB, &dev, nullptr, nullptr), api::kOk);
    EXPECT_EQ(VOZD::DiscardRange(0, kGiB, nullptr, nullptr, nullptr), api::kErrInvalid);
    // The end of this area would wrap past 64 bits, which is refused as it is for a verify.
    EXPECT_EQ(VOZD::DiscardRange(~uint64_t{0} - 10, 100, &dev, nullptr, nullptr), api::kErrInvalid);
}

// A device that fails its k-th discard: the error comes back and no request
// follows it; a cancel stops before the next 1 GiB.
TEST_F(Areas, DiscardStopsAtTheFirstFailureOrCancel) {
    // An area of 3 GiB takes four requests, so k makes each of them fail once.
    for (size_t k = 1; k <= 4; ++k) {
        AreaDevice dev(0);
        dev.failDiscardAt = k;
        EXPECT_EQ(VOZD::DiscardRange(0, 3 * kGiB, &dev, nullptr, nullptr), api::kErrWrite) << k;
        EXPECT_EQ(dev.discards.size(), k);
    }
    for (int breakAt : {1, 2, 3}) {
        AreaDevice dev(0);
        RecordingSink sink;
        sink.breakAt = breakAt;
        EXPECT_EQ(VOZD::DiscardRange(0, 3 * kGiB, &dev, &sink, "x"), api::kErrCancelled);
        // The first 4 MiB go out before the first question about cancelling, so a cancel at
        // question n leaves exactly n requests on record.
        EXPECT_EQ(dev.discards.size(), static_cast<size_t>(breakAt));
    }
}

}  // namespace
