// Whether the disk model can protect a move: the restart records its layers
// hand it decide, and without them a move that needs one is refused before
// anything is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "restart/restart_saver.h"
#include "stub1/testing/model_fixture.h"
#include "testing/tools.h"
#include "zodure/layout_ini.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

constexpr int32_t kKeyFailSafe = 27;

int Claim(uint32_t, int) {
    return 1;
}

class RestartPossibilityTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        m_failSafe = GetLayoutKeyValue(CModelRoot::GetLayout(), kKeyFailSafe);
    }
    void TearDown() override {
        SetLayoutKeyValue(CModelRoot::GetLayout(), kKeyFailSafe, m_failSafe);
        ModelFixture::TearDown();
    }

    // Two primaries and two logical partitions from sector 2048: the first
    // track before them can hold a restart area.
    std::string TwoLogicals() {
        const std::string path = Truncated("two.img", 2048);
        EXPECT_EQ(RunShell("printf 'label: dos\\nlabel-id: 0x1badd00d\\n"
                           "start=2048, size=409600, type=83\\n"
                           "start=411648, size=614400, type=7, bootable\\n"
                           "start=1026048, type=5\\n"
                           "start=1028096, size=204800, type=83\\n"
                           "start=1234944, size=819200, type=b\\n' | sfdisk -q " +
                           Quote(path)),
                  0);
        return path;
    }

    uint64_t m_failSafe = 0;
};

TEST_F(RestartPossibilityTest, TheLayersRestartRecordsDecideAndTheCheckWritesNothing) {
    ORV_REQUIRE_TOOL("sfdisk");
    const std::string image = TwoLogicals();
    SetLayoutKeyValue(CModelRoot::GetLayout(), kKeyFailSafe, 1);
    struct Case {
        const char* what;
        std::unique_ptr<IModelRestartSaver> (*maker)();
        int possible;
    } const cases[] = {
        {"the record's own maker", &NewOrvRestartSaver, 1},
        {"no restart records", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestLayers().createRestartSaver = c.maker;
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        // A valid manager and fail-safe on: the first track before the first
        // partition can hold a restart area, and the check writes nothing.
        EXPECT_EQ(disk->IsRestartBufferEnable(Used(disk).at(2)), c.possible);
        EXPECT_EQ(Device().writes, 0);
    }
}

// Without restart records a fail-safe move is refused as when no area fits.
TEST_F(RestartPossibilityTest, FailSafeMoveWithoutRestartRecordsWritesNothing) {
    ORV_REQUIRE_TOOL("sfdisk", "sha256sum");
    const std::string image = Truncated("one.img", 64);
    ASSERT_EQ(RunShell("printf 'label: dos\\nstart=2048, size=20480, type=83\\n' | sfdisk -q " +
                       Quote(image)),
              0);
    SetLayoutKeyValue(CModelRoot::GetLayout(), kKeyFailSafe, 1);
    TestLayers().lockFullDisk = &Claim;
    CBaseObj::m_writeEnable = 1;
    std::string before;
    ASSERT_EQ(plat::testing::RunShellStdout("sha256sum < " + Quote(image), &before), 0);
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    CPartition* part = Used(disk).at(0);
    // Four logical cylinders on, into the free space after it.
    _MOVE_PARTITION_INFO request{};
    request.NewStart = part->GetStart() + 4 * disk->GetLogicalCylinderSize();
    request.NewSize = part->GetSize();
    request.partition.handle = part->GetHandle();
    EXPECT_EQ(disk->MovePartition(&request, 0, 0, 1, 0), uint32_t(kBioErrRestartNeeded));
    EXPECT_EQ(Device().writes, 0);
    std::string after;
    ASSERT_EQ(plat::testing::RunShellStdout("sha256sum < " + Quote(image), &after), 0);
    EXPECT_EQ(after, before);
}

// A disk without a device has no restart area, and the saver stays idle.
TEST(RestartPossibility, DiskWithoutDeviceHasNoArea) {
    CDisk disk;
    COrvRestartSaver saver;
    EXPECT_NE(saver.InitToPossibilityCheck(&disk, nullptr), 0u);
    EXPECT_FALSE(saver.IsRunning());
}

}  // namespace
