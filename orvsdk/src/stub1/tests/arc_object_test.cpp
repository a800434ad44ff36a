#include <gtest/gtest.h>

#include "stub1/arc/arc.h"

TEST(ArcObject, ConstructedClosedAndOfUnknownType) {
    CNewArchive a;
    EXPECT_TRUE(CArchive::Valid(&a));
    EXPECT_EQ(a.GetOpenCount(), 0u);
    EXPECT_EQ(a.GetArchiveType(), kArcTypeUnknown);
    EXPECT_STREQ(a.GetSplitCounter(), "000");
    EXPECT_EQ(a.GetSampleLimit(), -1);
    EXPECT_EQ(a.GetBytesSampled(), 0x200000u);
}
