// The archive library's process-wide values and utilities.
#include <gtest/gtest.h>

#include <set>

#include "archive/na_lib.h"

namespace {

TEST(NaLib, ErrorTexts) {
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x210A3, "End of archive"},
        {0x210A7, "Bad signature of the archive"},
        // The last row of the table is found as well as the others.
        {0x210BA, "Creation of archive was aborted during backup"},
        {0x210A4, ""},
        {0x210B0, ""},
        {0x2001B, ""},
        {0x10001, ""},
        {0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(naGetErrorDescriptionNonLocalized(c.code), c.text);
    }
}

TEST(NaLib, SessionGuidIsCopiedAndCleared) {
    naSetSessionGuid(nullptr);
    EXPECT_EQ(naGetSessionGuid(), nullptr);
    ARCHIV_GUID g = 0x1234;
    naSetSessionGuid(&g);
    g = 0;
    ASSERT_NE(naGetSessionGuid(), nullptr);
    EXPECT_EQ(*naGetSessionGuid(), 0x1234u);
    naSetSessionGuid(nullptr);
    EXPECT_EQ(naGetSessionGuid(), nullptr);
}

TEST(NaLib, NewGuidsDifferAndAreNeverZero) {
    std::set<ARCHIV_GUID> seen;
    for (int i = 0; i < 5; ++i) {
        ARCHIV_GUID g = 0;
        ASSERT_EQ(naGetNewGUID(&g), 1u);
        EXPECT_NE(g, 0u);
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(naGetNewGUID(nullptr), 0u);
}

TEST(NaLib, VersionsAndSettings) {
    uint32_t v = 0;
    EXPECT_EQ(naGetLibVer(&v), 0u);
    EXPECT_EQ(v, 0x30001u);
    EXPECT_EQ(naGetDisksCount(), 1u);
    naSetNoBufferingMode(7);
    EXPECT_EQ(naGetNoBufferingMode(), 1u);
    naSetNoBufferingMode(0);
    EXPECT_EQ(naGetNoBufferingMode(), 0u);
}

}  // namespace
