/*
 * Checks GUID text against a known GPT type, python3's uuid module and a set of malformed texts,
 * and the hexadecimal reader beneath it on its own. The valid cases start from the 16 stored bytes
 * and end there, so LoadGuid and StoreGuid are tested along with FormatGuid and ParseGuid.
 */
#include "base/guid_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The EFI system partition type as it lies in a GPT entry.
const uint8_t kEfiBytes[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                               0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
// The first three groups reverse their stored bytes, 28 73 2A C1 becoming C12A7328; from BA4B on
// the order is the same.
const char kEfiText[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

TEST(GuidText, StoredBytesToTextAndBack) {
    base::Guid g;
    base::LoadGuid(kEfiBytes, &g);
    EXPECT_EQ(g.Data1, 0xC12A7328u);
    EXPECT_EQ(g.Data2, 0xF81F);
    EXPECT_EQ(g.Data3, 0x11D2);
    EXPECT_EQ(base::GuidString(g, true), kEfiText);
    EXPECT_EQ(base::GuidString(g, false), "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");

    base::Guid back{};
    // Mixes both cases in one text; storing the result then checks all the fields at once.
    ASSERT_TRUE(base::ParseGuid("c12A7328-F81f-11D2-bA4B-00A0c93eC93B", &back));
    uint8_t stored[16];
    base::StoreGuid(stored, back);
    EXPECT_EQ(std::memcmp(stored, kEfiBytes, 16), 0);
}

// Random GUIDs: our text of the stored bytes equals python3's uuid module
// reading them as bytes_le, and the text parses back to the same bytes.
TEST(GuidText, EqualsPythonUuidAndRoundTrips) {
    BASE_NEED_TOOL("/usr/bin/python3");
    // The fixed seed gives the same GUIDs in every run, so a failure can be repeated.
    std::mt19937 gen(7);
    std::vector<std::array<uint8_t, 16>> all(20);
    std::string hex;
    for (auto& bytes : all) {
        for (auto& b : bytes) {
            b = uint8_t(gen());
            // Two digits and the terminator that snprintf adds.
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        // The space makes each GUID an argument of its own, as hex reaches the shell unquoted.
        hex += ' ';
    }
    std::string out;
    ASSERT_TRUE(
        base_test::Run("/usr/bin/python3 -c \"import uuid,sys; print(' '.join("
                       "str(uuid.UUID(bytes_le=bytes.fromhex(h))) for h in sys.argv[1:]))\" " +
                           hex,
                       &out));
    std::istringstream texts(out);
    for (const auto& bytes : all) {
        std::string want;
        ASSERT_TRUE(texts >> want);
        base::Guid g;
        base::LoadGuid(bytes.data(), &g);
        EXPECT_EQ(base::GuidString(g, false), want);
        base::Guid back;
        ASSERT_TRUE(base::ParseGuid(want, &back)) << want;
        uint8_t stored[16];
        base::StoreGuid(stored, back);
        EXPECT_EQ(std::memcmp(stored, bytes.data(), 16), 0) << want;
    }
}

TEST(GuidText, RefusesMalformedTextAndLeavesTheGuid) {
    const std::string good = kEfiText;
    // The malformed texts of 36 characters pass the length check and must fail later. The one made
    // of hyphens alone even passes at all four hyphen places and fails on its first digit group.
    const std::string cases[] = {
        "{" + good + "}",                        // braces
        good.substr(0, 35),                      // 35 characters
        good + "0",                              // 37 characters
        "C12A7328F81F-11D2-BA4B-00A0C93EC93B0",  // hyphen moved
        "C12A7328-F81F-11D2-BA4B-00A0C93EC93G",  // not a hex digit
        "C12A7328-F81F-11D2-BA4B-00A0C93EC9 B",  // space
        "C12A7328-F81F-11D2-BA4B+00A0C93EC93B",  // other separator
        "-C12A732-F81F-11D2-BA4B-00A0C93EC93B",  // sign-like start
        "",
        std::string(36, '-'),
    };
    for (const auto& text : cases) {
        base::Guid g;
        // The fill makes a write to a field visible. Guid is 16 bytes without padding, so the byte
        // loop sees members only.
        std::memset(&g, 0xEE, sizeof g);
        EXPECT_FALSE(base::ParseGuid(text, &g)) << text;
        for (size_t i = 0; i < sizeof g; ++i) {
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(&g)[i], 0xEE) << text;
        }
    }
}

TEST(Hex, DigitsStopAtTheFirstOther) {
    EXPECT_EQ(base::HexDigitValue('0'), 0);
    EXPECT_EQ(base::HexDigitValue('f'), 15);
    EXPECT_EQ(base::HexDigitValue('F'), 15);
    // The punctuation and the letters g and G, except for the space and the zero, are the ASCII
    // neighbours of the three digit ranges, where a bound off by one would show.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
        EXPECT_EQ(base::HexDigitValue(c), -1) << int(c);
    }
    uint32_t v = 1;
    EXPECT_EQ(base::ReadHex("aB9-", 8, &v), 3u);
    EXPECT_EQ(v, 0xAB9u);
    // Eight digits fill the 32 bits, so the 9 is left unread.
    EXPECT_EQ(base::ReadHex("123456789", 8, &v), 8u);
    EXPECT_EQ(v, 0x12345678u);
    // Reading no digits still sets the value, here from 0x12345678 to 0.
    EXPECT_EQ(base::ReadHex("", 8, &v), 0u);
    EXPECT_EQ(v, 0u);
}

}  // namespace
