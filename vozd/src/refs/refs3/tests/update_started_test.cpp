// The tree update under a started volume: the checkpoints of a new volume
// write its global tables' changed trees, so that the volume, shut down,
// starts again read-only from the record those checkpoints wrote, every
// root and child read through its reference's checksums.
#include <gtest/gtest.h>

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

class UpdateStarted : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UpdateStarted, ANewVolumeStartsAgainFromWhatItsCheckpointsWrote) {
    refs3_test::StartedOptions options;
    options.clusterSize = GetParam();
    refs3_test::StartedVolume v(options);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
    const int64_t writes = v.device->writes;
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    EXPECT_EQ(v.fs->GetVolumeFlags() & VOZD::kRefs3VolumeNeedsCheck, 0u);
    EXPECT_EQ(v.Shutdown(), api::kOk);
    EXPECT_EQ(v.device->writes, writes);
    // And read-write, twice: each start's checkpoints keep it whole.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(v.Mount(false), api::kOk) << round << v.services.Lines();
        ASSERT_EQ(v.Shutdown(), api::kOk) << round;
    }
    ASSERT_EQ(v.Mount(true), api::kOk) << v.services.Lines();
    EXPECT_EQ(v.Shutdown(), api::kOk);
}

INSTANTIATE_TEST_SUITE_P(Clusters, UpdateStarted, ::testing::Values(4096u, 65536u));

}  // namespace
