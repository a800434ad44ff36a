/*
 * Checks the lookups that turn numeric codes into display text, and the predicate that picks out
 * the acts that change something. A code without a name gives an empty string, never a null
 * pointer, since EXPECT_STREQ would tell the two apart.
 */
#include "entry/name_tables.h"

#include <gtest/gtest.h>

#include "entry/stub1man.h"

namespace {

TEST(ErrorText, NameTables) {
    struct Case {
        const char* (*lookup)(uint32_t);
        uint32_t code;
        const char* text;
    } const cases[] = {
        {getActCodeComment, 1, "Disk copy"},  // BEL characters removed
        {getActCodeComment, 516, "Format partition"},
        {getActCodeComment, 544, "Redistribute partitions"},
        {getActCodeComment, 937, "Send report"},
        {getActCodeComment, 2, ""},
        {getActCodeComment, 0xFFFFFFFF, ""},
        {getActParamComment, 0, "operation source"},
        {getActParamComment, 0x49, "items count"},
        {getActParamComment, 0x4A, ""},
        {getArchiveTypeName, 3, "disk archive"},
        {getArchiveTypeName, 6, ""},
        {getFTypeName, 4, "NTFS"},
        {getFTypeName, 23, "HFS"},
        {getFTypeName, 9, ""},
        {getFTypeName, 40, ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.lookup(c.code), c.text) << c.code;
    }
}

TEST(ActCodes, ChangingActs) {
    int count = 0;
    // The scan covers -10 to 1999, so negative codes are tried too. The total catches a code added
    // or dropped anywhere in that range, which the three single checks would miss.
    for (int32_t code = -10; code < 2000; ++code) {
        count += CStubMan::IsActCodePhysical(code) ? 1 : 0;
    }
    EXPECT_EQ(count, 97);
    EXPECT_TRUE(CStubMan::IsActCodePhysical(544));
    EXPECT_TRUE(CStubMan::IsActCodePhysical(836));
    EXPECT_FALSE(CStubMan::IsActCodePhysical(7));
}

}  // namespace
