/*
 * Checks the conversion of a GUID to text and back against one known value, so both directions
 * must agree on the same byte layout. Writing is tested for letter case and for buffers that are
 * too short, reading for strict form. The variant with a length is held to a looser rule: it
 * accepts a cut text and zeroes what the text does not reach.
 */
#include "fdisk/guid_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// EFI system partition type, as it lies in a GPT entry.
const core::GUID kEfi = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};

TEST(Guid2String, WritesUpperAndLowerCaseText) {
    char text[37];
    ASSERT_EQ(Guid2String(&kEfi, text, sizeof text, 1), 36u);
    EXPECT_STREQ(text, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    ASSERT_EQ(Guid2String(&kEfi, text, sizeof text, 0), 36u);
    EXPECT_STREQ(text, "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
}

TEST(Guid2String, ShortBufferGetsNothing) {
    char text[64];
    std::memset(text, 'x', sizeof text);
    // The text needs 37 bytes, 36 characters and the terminator, so 36 is the largest size that
    // must fail.
    EXPECT_EQ(Guid2String(&kEfi, text, 36, 1), 0u);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(text[35], 'x');
    EXPECT_EQ(Guid2String(nullptr, text, sizeof text, 1), 0u);
}

TEST(String2Guid, RoundTripsAnyCase) {
    for (const char* text :
         {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b",
          "C12a7328-F81f-11D2-bA4B-00A0c93eC93B"}) {
        core::GUID g{};
        ASSERT_TRUE(String2Guid(&g, text)) << text;
        EXPECT_EQ(std::memcmp(&g, &kEfi, sizeof g), 0) << text;
    }
}

TEST(String2Guid, RefusesMalformedText) {
    const std::string good = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
    const std::string cases[] = {
        "{" + good + "}",                        // braces
        "C12A7328F81F-11D2-BA4B-00A0C93EC93B0",  // hyphen missing
        "C12A7328-F81F-11D2-BA4B-00A0C93EC93G",  // not a hex digit
        good.substr(0, 35),                      // 35 characters
        good + "0",                              // 37 characters
        "",
    };
    for (const auto& text : cases) {
        core::GUID g{};
        EXPECT_FALSE(String2Guid(&g, text.c_str())) << text;
    }
}

TEST(String2GuidEx, ReadsOnlyTheFieldsTheLengthReaches) {
    core::GUID g;
    std::memset(&g, 0xEE, sizeof g);
    // 13 characters are "C12A7328-F81F", 8 + 1 + 4, which ends exactly after Data2.
    ASSERT_TRUE(fdisk::String2GuidEx(&g, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 13));
    EXPECT_EQ(g.Data1, 0xC12A7328u);
    EXPECT_EQ(g.Data2, 0xF81F);
    EXPECT_EQ(g.Data3, 0);
    for (uint8_t b : g.Data4) {
        EXPECT_EQ(b, 0);
    }

    std::memset(&g, 0xEE, sizeof g);
    // Five digits do not complete the eight of Data1, so even that field becomes 0, yet the call
    // succeeds.
    ASSERT_TRUE(fdisk::String2GuidEx(&g, "C12A7", 5));
    const core::GUID zero{};
    EXPECT_EQ(std::memcmp(&g, &zero, sizeof g), 0);
}

}  // namespace
