// The volume object: size-dependent values, header layout and formatting,
// byte transfers and the metadata read map, self-checksummed blocks.
#include <gtest/gtest.h>

#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Volume;
using refs3_test::VolumeOptions;

TEST(Refs3Volume, KitVolumeIsMade) {
    Volume v;
    ASSERT_TRUE(v.ok());
}

}  // namespace
