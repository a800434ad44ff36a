#include "mcom/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "testing/tools.h"

namespace mcom {
namespace {

Uuid Counting() {
    Uuid::Bytes b;
    for (size_t i = 0; i < 16; ++i) {
        b[i] = uint8_t(i);
    }
    return Uuid(b);
}

TEST(Uuid, ParsesUpperCaseUuidgenAndPrintsLowerCase) {
    ORV_REQUIRE_TOOL("uuidgen", "tr");
    for (int i = 0; i < 8; ++i) {
        std::string upper;
        ASSERT_EQ(plat::testing::RunShellStdout(
                      i % 2 ? "uuidgen -r | tr a-f A-F" : "uuidgen -t | tr a-f A-F", &upper),
                  0);
        while (!upper.empty() && upper.back() == '\n') {
            upper.pop_back();
        }
        ASSERT_EQ(upper.size(), 36u) << upper;
        std::string lower = upper;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });

        auto parsed = Uuid::Parse(upper.data(), upper.size());
        ASSERT_TRUE(parsed.has_value()) << upper;
        EXPECT_EQ(parsed->ToString(), lower);
        EXPECT_EQ(Uuid::Parse(lower.data(), lower.size()), parsed);
    }
}

TEST(Uuid, ParseTakesExactlyThirtySixCharacters) {
    const std::string good = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
    const std::string longer = good + "0";
    struct Case {
        const char* name;
        const char* text;
        size_t length;
        bool parses;
    } cases[] = {
        {"exact", good.data(), 36, true},
        // A valid text followed by more: the first 36 alone are a UUID.
        {"prefix of longer text", longer.data(), 36, true},
        {"with a character more", longer.data(), 37, false},
        {"one short", good.data(), 35, false},
        {"not hexadecimal", "C12A7328-F81F-11D2-BA4B-00A0C93EC93G", 36, false},
        {"dash misplaced", "C12A7328F-81F-11D2-BA4B-00A0C93EC93B", 36, false},
        {"empty", "", 0, false},
        {"null", nullptr, 36, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Uuid::Parse(c.text, c.length).has_value(), c.parses) << c.name;
    }
    // The text need not end in a NUL: only 36 bytes are read.
    char unterminated[36];
    std::copy(good.begin(), good.end(), unterminated);
    EXPECT_TRUE(Uuid::Parse(unterminated, sizeof unterminated).has_value());
}

TEST(Uuid, SwapGuidFieldsGivesTheGptOnDiskOrderAndIsItsOwnInverse) {
    // The EFI system partition type as GPT stores it.
    const std::string esp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
    Uuid rfc = *Uuid::Parse(esp.data(), esp.size());
    Uuid::Bytes onDisk = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                          0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    EXPECT_EQ(rfc.SwapGuidFields().bytes(), onDisk);

    Uuid::Bytes swapped = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(Counting().SwapGuidFields().bytes(), swapped);
    for (int i = 0; i < 16; ++i) {
        Uuid u = Uuid::Generate();
        EXPECT_EQ(u.SwapGuidFields().SwapGuidFields(), u);
    }
}

TEST(Uuid, GenerateAndHash) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        Uuid u = Uuid::Generate();
        EXPECT_TRUE(seen.insert(u).second);
    }
    // Two little-endian words: low XOR (high << 1).
    EXPECT_EQ(Counting().Hash(), size_t(0x0706050403020100ull ^ (0x0f0e0d0c0b0a0908ull << 1)));
}

}  // namespace
}  // namespace mcom
