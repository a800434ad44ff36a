/*
 * Checks the uppercase mapping of every 16-bit unit against a rule made of two range lists and
 * Python's case data. A unit is expected to map only if it lies in the first list and not in the
 * second; otherwise it must return itself. Fixed examples and a count guard the lists, and the
 * last test goes through the string manager instead of the free function.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/string_manager.h"
#include "strings_fixture.h"
#include "testing/tools.h"

namespace {

// Both ends belong to the range, so a single character is written with the same value twice.
struct Range {
    uint16_t first;
    uint16_t last;
};

// Units inside these ranges map through the table, all others to themselves.
const Range kRanges[] = {
    {0x0061, 0x007A}, {0x00E0, 0x0217}, {0x0253, 0x0292}, {0x03AC, 0x03EF},
    {0x0430, 0x04F9}, {0x0561, 0x0586}, {0x10D0, 0x10F5}, {0x1E01, 0x1F7D},
    {0x1FB0, 0x1FE5}, {0x2170, 0x217F}, {0x24D0, 0x24E9}, {0xFF41, 0xFF5A},
};

// The 92 characters of the ranges that keep their own value.
const Range kKeep[] = {
    {0x0131, 0x0131}, {0x017F, 0x0180}, {0x0195, 0x0195}, {0x019A, 0x019B}, {0x019E, 0x019E},
    {0x01BF, 0x01BF}, {0x01C5, 0x01C5}, {0x01C8, 0x01C8}, {0x01CB, 0x01CB}, {0x01F2, 0x01F2},
    {0x01F9, 0x01F9}, {0x025C, 0x025C}, {0x0261, 0x0261}, {0x0264, 0x0266}, {0x026A, 0x026C},
    {0x0271, 0x0271}, {0x027D, 0x027D}, {0x0280, 0x0280}, {0x0282, 0x0282}, {0x0287, 0x0287},
    {0x0289, 0x0289}, {0x028C, 0x028C}, {0x03D0, 0x03D1}, {0x03D5, 0x03D7}, {0x03D9, 0x03D9},
    {0x03DB, 0x03DB}, {0x03DD, 0x03DD}, {0x03DF, 0x03DF}, {0x03E1, 0x03E1}, {0x0450, 0x0450},
    {0x045D, 0x045D}, {0x048B, 0x048B}, {0x048D, 0x048D}, {0x048F, 0x048F}, {0x04C6, 0x04C6},
    {0x04CA, 0x04CA}, {0x04CE, 0x04CF}, {0x04ED, 0x04ED}, {0x04F7, 0x04F7}, {0x10D0, 0x10F5},
    {0x1E9B, 0x1E9B}, {0x1EFB, 0x1EFB}, {0x1EFD, 0x1EFD}, {0x1EFF, 0x1EFF}, {0x1FBE, 0x1FBE},
};

// A linear scan is enough for lists this short, and it needs neither sorted nor disjoint ranges.
bool In(const Range* ranges, size_t count, uint32_t c) {
    for (size_t i = 0; i < count; ++i) {
        if (c >= ranges[i].first && c <= ranges[i].last) {
            return true;
        }
    }
    return false;
}

// Guards the exception list itself: each entry must lie inside a mapped range, since it would have
// no effect elsewhere, and must really map to itself.
TEST(UnicodeUpcase, KeptCharactersAreNinetyTwo) {
    int count = 0;
    // The counter is wider than 16 bits because a uint16_t would wrap from 0xFFFF to 0 and never
    // end the loop.
    for (uint32_t c = 0; c < 0x10000; ++c) {
        // Counts characters and not entries, so the entry 0x10D0 to 0x10F5 alone adds 38.
        if (In(kKeep, std::size(kKeep), c)) {
            ++count;
            EXPECT_TRUE(In(kRanges, std::size(kRanges), c)) << std::hex << c;
            EXPECT_EQ(core::towupper(static_cast<uint16_t>(c)), c) << std::hex << c;
        }
    }
    EXPECT_EQ(count, 92);
}

TEST(UnicodeUpcase, KnownMappings) {
    struct Case {
        uint16_t c;
        uint16_t upper;
    };
    // Several entries sit just outside a range. U+0587 follows the range ending at 0x0586, and
    // U+1FF3 lies past 0x1FE5, so it keeps its value although its neighbour in kind U+1FC3 maps to
    // U+1FCC.
    const Case cases[] = {
        {0x0061, 0x0041}, {0x007A, 0x005A}, {0x0041, 0x0041}, {0x00DF, 0x00DF}, {0x00E4, 0x00C4},
        {0x00FF, 0x0178}, {0x00B5, 0x00B5},  // outside the ranges
        {0x0149, 0x0149},                    // no single-character mapping
        {0x01C6, 0x01C4}, {0x0253, 0x0181}, {0x0292, 0x01B7}, {0x03AC, 0x0386}, {0x03C2, 0x03A3},
        {0x0430, 0x0410}, {0x0561, 0x0531}, {0x0587, 0x0587}, {0x1E01, 0x1E00}, {0x1F70, 0x1FBA},
        {0x1FB3, 0x1FBC}, {0x1FC3, 0x1FCC}, {0x1FE5, 0x1FEC}, {0x1FF3, 0x1FF3}, {0x2170, 0x2160},
        {0x24D0, 0x24B6}, {0xFF41, 0xFF21}, {0xFF5A, 0xFF3A}, {0x2D00, 0x2D00}, {0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(core::towupper(c.c), c.upper) << std::hex << c.c;
    }
}

// The simple (one-character) uppercase mapping of every BMP character: the
// full mapping when it is one character, else the one-character titlecase.
// Unicode 16.0 adds U+019B -> U+A7DC and U+0264 -> U+A7CB to Python's 14.0;
// both keep their value here, so 14.0 and 15.0 give the same expectation.
const char kPythonUpper[] = R"(
import sys
with open(sys.argv[1], "w") as f:
    for c in range(0x10000):
        ch = chr(c)
        u = ch.upper()
        if len(u) != 1:
            u = ch.title()
        f.write("%x\n" % (ord(u) if len(u) == 1 and ord(u) < 0x10000 else c))
)";

// Applies the rule to all 65536 units, including surrogates, which the script writes like any
// other value.
TEST(UnicodeUpcase, EveryUnitFollowsTheRule) {
    const std::vector<std::string> lines = strings_test::RunPython(kPythonUpper);
    if (lines.empty()) {
        ORV_TOOL_MISSING("python3 is not available");
    }
    ASSERT_EQ(lines.size(), 0x10000u);
    int failures = 0;
    for (uint32_t c = 0; c < 0x10000; ++c) {
        // Line number and character value are the same, since the script writes one line for each
        // value starting at zero.
        const auto simple = static_cast<uint16_t>(std::stoul(lines[c], nullptr, 16));
        // For U+019B the range list says yes and the exception list says no, so the expected value
        // is U+019B whatever Python's data holds.
        const bool mapped = In(kRanges, std::size(kRanges), c) && !In(kKeep, std::size(kKeep), c);
        const uint16_t expected = mapped ? simple : static_cast<uint16_t>(c);
        const uint16_t got = core::towupper(static_cast<uint16_t>(c));
        if (got != expected) {
            ADD_FAILURE() << std::hex << "U+" << c << " gives " << got << ", want " << expected;
            if (++failures > 20) {
                break;
            }
        }
    }
}

// The slot takes a wider argument than the free function, so the upper bits must be dropped:
// 0x10061 is treated as 0x0061 and gives 0x41.
TEST(UnicodeUpcase, ManagerSlotUsesTheLowSixteenBits) {
    auto* mm = new core::TMemMgr(nullptr, 0);
    auto* sm = api::MemNew<core::StringManager>(mm, mm, nullptr);
    EXPECT_EQ(sm->toupper(0x10061), 0x41);
    EXPECT_EQ(sm->toupper(0x00E4), 0xC4);
    // The string manager was built with mm, so it has to go before mm is released.
    sm->Destroy();
    mm->Release();
}

}  // namespace
