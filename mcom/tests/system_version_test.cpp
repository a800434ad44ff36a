// The version rules the launch check and the helper decide by.
#include "mcom/system_version.h"

#include <gtest/gtest.h>

#include "testing/test_machine.h"

namespace {

using mcom::SystemVersion;

TEST(SystemVersion, ParsesTheLeadingDigitsOfEachPiece) {
    // A piece counts up to its first character that is no digit, so "12b3" gives 12 and "-3" gives
    // 0. An absent second piece is -1, but an empty one is 0: "26" gives {26, -1} and "14." gives
    // {14, 0}. Numbers too large for an int stop at 2147483647.
    const struct {
        std::optional<std::string_view> text;
        SystemVersion expected;
    } cases[] = {
        {std::nullopt, {-1, -1}},
        {"10.12", {10, 12}},
        {"26", {26, -1}},
        {"26.4.1", {26, 4}},
        {"10.15.7", {10, 15}},
        {"11.0", {11, 0}},
        {"", {0, -1}},
        {"beta", {0, -1}},
        {"10.x", {10, 0}},
        {"12b3.4", {12, 4}},
        {".5", {0, 5}},
        {"14.", {14, 0}},
        {"-3.1", {0, 1}},
        {" 10.1", {0, 1}},
        {"99999999999.2", {2147483647, 2}},
    };
    for (const auto& c : cases) {
        const SystemVersion v = mcom::parseSystemVersion(c.text);
        EXPECT_EQ(v, c.expected) << (c.text ? std::string(*c.text) : "none") << " gave " << v.major
                                 << "." << v.minor;
    }
}

TEST(SystemVersion, ComparesWithUnknownPartsEqual) {
    // Majors are compared first, and a -1 on either side makes that part equal. So {10, -1} equals
    // {10, 12}, but {0, -1} is still below {10, 12} because the majors settle it. An unknown major
    // ends the comparison: {-1, -1} equals everything.
    const struct {
        SystemVersion a, b;
        int result;
    } cases[] = {
        {{10, 11}, {10, 12}, -1}, {{10, 12}, {10, 12}, 0}, {{11, 0}, {10, 12}, 1},
        {{26, 4}, {26, -1}, 0},   {{27, 0}, {26, -1}, 1},  {{9, 99}, {10, 0}, -1},
        {{-1, -1}, {10, 12}, 0},  {{10, 12}, {-1, -1}, 0}, {{10, -1}, {10, 12}, 0},
        {{0, -1}, {10, 12}, -1},  {{14, 3}, {14, 4}, -1},  {{14, 5}, {14, 4}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mcom::compareSystemVersions(c.a, c.b), c.result)
            << c.a.major << "." << c.a.minor << " vs " << c.b.major << "." << c.b.minor;
        // The rule is symmetric.
        EXPECT_EQ(mcom::compareSystemVersions(c.b, c.a), -c.result);
    }
}

TEST(SystemVersion, ReadsTheProductVersionText) {
    plat::testing::TestMachine mac;
    auto plist = [](const std::string& body) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
    };
    // Only a string under ProductVersion in a dictionary is parsed. A real number, a missing key,
    // an array at the top or a file cut short all give {-1, -1}, which compares as equal to any
    // version, unlike the {0, -1} of a text without digits.
    const struct {
        std::string content;
        SystemVersion expected;
    } cases[] = {
        {plist("<key>ProductVersion</key><string>10.11.6</string>"), {10, 11}},
        {plist("<key>ProductVersion</key><string>27.0</string>"), {27, 0}},
        {plist("<key>ProductVersion</key><string>26</string>"), {26, -1}},
        // A text that is no number is major 0, which the launch refuses.
        {plist("<key>ProductVersion</key><string>Sequoia</string>"), {0, -1}},
        {plist("<key>ProductVersion</key><real>14.4</real>"), {-1, -1}},
        {plist("<key>ProductName</key><string>macOS</string>"), {-1, -1}},
        {"<?xml version=\"1.0\"?><plist "
         "version=\"1.0\"><array><string>14.4</string></array></plist>",
         {-1, -1}},
        {"<plist><dict><key>ProductVersion", {-1, -1}},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file, so the reader must take the contents afresh on every
        // call.
        mac.WriteFile("v.plist", c.content);
        EXPECT_EQ(mcom::readSystemVersionFile(mac / "v.plist"), c.expected) << c.content;
    }
    EXPECT_EQ(mcom::readSystemVersionFile(mac / "missing.plist"), (SystemVersion{-1, -1}));
}

}  // namespace
