// The archive volume: header records, creating, opening and header updates.
#include "archive/hd_archive.h"

#include <gtest/gtest.h>

static_assert(sizeof(IMGHDR) == 1240);
static_assert(sizeof(imgblk_) == 95);
static_assert(sizeof(archprms_) == 64);
static_assert(sizeof(arcdiskinfo_) == 1553);

namespace {

TEST(HdArchive, EmptyObjectRefusesHeaderWork) {
    CHDArchive arc;
    EXPECT_EQ(arc.GetHeader(), nullptr);
    EXPECT_EQ(arc.GetImageGUID(), 0u);
}

}  // namespace
