#include "runtime/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>

#include "zodure/zodure.h"

namespace {

struct CodeRow {
    uint32_t code;
    const char* name;
    const char* text;
};
constexpr CodeRow kCodeRows[] = {
#include "core/result_code_rows.inc"
};

// Every code of the table reads as its row's text. Codes outside the three
// families the lookup translates (partitioning codes, some framework codes)
// pass through untranslated and have none.
TEST(ErrorText, EveryCodeOfTheTable) {
    size_t withText = 0;
    for (const CodeRow& r : kCodeRows) {
        const bool translated =
            r.code == 0 || (r.code >> 16) == 0x1 || (r.code >> 16) == 0xC || (r.code >> 16) == 0x20;
        if (translated && std::string(r.name) != "-") {
            EXPECT_STRNE(r.text, "") << r.name;
        }
        const std::string expected = *r.text ? getTranslationForStaticString(r.text) : "";
        EXPECT_EQ(getErrorDescription(int32_t(r.code)), expected)
            << std::hex << r.code << " " << r.name;
        withText += *r.text ? 1 : 0;
    }
    EXPECT_GT(withText, 400u);
}

TEST(ErrorText, ResultCodesAsTexts) {
    struct Case {
        uint32_t code;
        const char* text;
    } const cases[] = {
        {0, "Successful operation"},
        {0x10093, "Invalid operation code"},
        {0x10060, "Bad parameter of function"},
        {0xA0001028, "Aborted by user"},  // mapped through 0x10091
        {0x11009, "Disk is not valid"},
        {0x12001, "No \"restart.log\" found"},
        {0x12010, "Restart log file has wrong format."},
        {0x201007, "Operation aborted by user"},
        {0xC0022, "Internal error"},  // BEL characters removed
        {0x1100A, ""},                // no row of its own, no common row
        {0x11110, ""},                // BEL characters only
        {0x30000, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(getErrorDescription(int32_t(c.code))), c.text) << std::hex << c.code;
    }
}

TEST(ErrorText, MappingsAndNames) {
    EXPECT_EQ(MapVozError(0), 0u);
    EXPECT_EQ(MapVozError(int32_t(0xA0001001)), 0x10060u);
    EXPECT_EQ(MapVozError(int32_t(0xA0001099)), 0xA0001099u);
    EXPECT_EQ(MapVozError(0x20005), 0x10005u);
    EXPECT_EQ(MapVozError(0x21000), 0x21000u);
    EXPECT_EQ(MapVssError(0x80042312), 0x1115Fu);
    EXPECT_EQ(MapVssError(0x11000), 0x11000u);
    EXPECT_EQ(MapVssError(0x80040000), 0x11112u);
    EXPECT_EQ(STUB_MapUnixError(ENOENT), 0x11047u);
    EXPECT_EQ(STUB_MapUnixError(ENOSPC), 0x11115u);
    EXPECT_EQ(STUB_MapUnixError(EACCES), 0x1005Au);
    EXPECT_EQ(STUB_MapUnixError(EDEADLK), uint32_t(EDEADLK));
}

TEST(ErrorText, ArchiveFamilyAndServiceCodes) {
    EXPECT_STREQ(getErrorDescription(0x210A3), "End of archive");
    // No text of its own, and no common text for 0xC10A4 either.
    EXPECT_STREQ(getErrorDescription(0x210A4), "");
    // A container code below 0x1000 shows the common text.
    EXPECT_STREQ(getErrorDescription(0x20091), "Aborted by user");
    EXPECT_STREQ(GetCommonErrorDescriptionNonLocalized(0xC0093), "Invalid operation code");
    EXPECT_STREQ(GetCommonErrorDescriptionNonLocalized(0x11000), "");
    for (uint32_t code : {0x11111u, 0x11112u, 0x11113u, 0x11123u}) {
        EXPECT_TRUE(IsVssError(code)) << std::hex << code;
    }
    EXPECT_FALSE(IsVssError(0x11114));
    EXPECT_TRUE(IsHbError(0x1200A));
    EXPECT_TRUE(IsHbError(0x1200E));
    EXPECT_FALSE(IsHbError(0x1200F));
}

TEST(ErrorText, ReplacedTextOnlyForRowsOfTheTable) {
    const char* before = getErrorDescription(0x11000);
    setErrorDescription(0x1100A, "no row");
    EXPECT_STREQ(getErrorDescription(0x1100A), "");
    const std::string kept = getErrorDescription(0x11173);
    setErrorDescription(0x11173, "Jobs database busy");
    EXPECT_STREQ(getErrorDescription(0x11173), "Jobs database busy");
    setErrorDescription(0x11173, kept.c_str());
    EXPECT_EQ(getErrorDescription(0x11173), kept);
    // A text handed out earlier stays valid.
    EXPECT_STREQ(before, "Stub manager already exists");
}

}  // namespace
