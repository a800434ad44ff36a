#include <gtest/gtest.h>

#include "vozd/src/apfs/apfs_tree.h"

TEST(ApfsTree, Builds) {
    SUCCEED();
}
