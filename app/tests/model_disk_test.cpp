#include <gtest/gtest.h>

#include "app/lk_disk.h"

TEST(LkDiskPlaceholder, Empty) {
    EXPECT_TRUE(app::LkDisk::disksWithData(nullptr, 0).empty());
}
