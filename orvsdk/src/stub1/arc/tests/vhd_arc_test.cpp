// Images as archives.
#include <gtest/gtest.h>

#include "stub1/vhd_archive.h"

TEST(VhdArc, KindsAreTheImageArchives) {
    CVhdArchive vhd;
    CVhdXArchive vhdx;
    EXPECT_EQ(vhd.GetKind(), kObjVhdArchive);
    EXPECT_EQ(vhdx.GetKind(), kObjVhdxArchive);
}
