// The volume's own allocators on a started volume: a new volume gets the
// container, global and small allocators, the volume container and the
// integrity state; a mount opens them from the checkpoint record.
#include <gtest/gtest.h>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;
using refs3_test::StartedOptions;
using refs3_test::StartedVolume;

class VolumeAllocatorStart : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
    StartedOptions Options() const {
        StartedOptions o;
        o.clusterSize = GetParam();
        o.lendAllocator = false;
        // The log takes a whole 64 MiB region.
        o.deviceBytes = uint64_t{256} << 20;
        return o;
    }
};

TEST_P(VolumeAllocatorStart, CreateMakesTheThreeAllocators) {
    StartedVolume v(Options());
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    ASSERT_NE(v.fs->GetGlobalAllocator(), nullptr);
    EXPECT_EQ(v.fs->GetMediumAllocator(), v.fs->GetGlobalAllocator());
    ASSERT_NE(v.fs->GetSmallAllocator(), nullptr);
    ASSERT_NE(v.fs->GetContainerAllocator(), nullptr);
    EXPECT_EQ(v.fs->GetSmallAllocator()->GetParent(), v.fs->GetGlobalAllocator());
    EXPECT_EQ(v.ctx->CoreFlags & kRefs3CoreInitAllocators, 0);
    EXPECT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

INSTANTIATE_TEST_SUITE_P(Clusters, VolumeAllocatorStart, ::testing::Values(4096u, 65536u));

}  // namespace
