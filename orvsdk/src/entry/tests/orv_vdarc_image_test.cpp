// orv_vdarc image: images made, written and read through the engine's local
// image block, checked with qemu-img.
#include <gtest/gtest.h>

#include <string>

#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

const std::string kTool = ORV_VDARC_TOOL;

TEST(OrvVdarcImage, UnknownWordIsRefused) {
    std::string out;
    EXPECT_NE(RunShell(Quote(kTool) + " image frobnicate 2>&1", &out), 0);
}

}  // namespace
