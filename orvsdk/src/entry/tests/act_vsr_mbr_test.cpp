// Acts 779 and 778 through the dispatcher on an MBR disk image made by
// sfdisk and mkfs.fat: in virtual mode they only check and are kept as
// pending operations; applying the step (act 262) writes the boot manager
// and then gives the disk's first sectors back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "winfix/boot_manager.h"
#include "winfix/tests/vsr_support.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;
using vsr_test::At;
using vsr_test::kFatStart;
using vsr_test::Record;

class VsrMbrActs : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        VSR_REQUIRE_DISK_TOOLS();
        m_pause = g_bootManInitPause;
        g_bootManInitPause = -1;
        BringUp();
        // The volume and the whole disk are granted, as to a run as root.
        CBaseObj::m_lockEnable = 1;
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            *handle = nullptr;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
        TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
        TestLayers().unlockFullDisk = [](uint32_t, int) {};
    }
    void TearDown() override {
        g_bootManInitPause = m_pause;
        ModelFixtureOn<CStubMan>::TearDown();
    }

    // The standard disk with the boot manager's files under the default
    // install folder.
    std::string Image() {
        const std::string image = m_dir / "disk.img";
        vsr_test::MakeStandardDisk(image);
        std::string script = "mmd -i " + At(image, kFatStart) + " ::/vsr_inst ::/vsr_inst/vsr";
        int n = 0;
        for (const char* name : {"mbr.com", "boot.com"}) {
            const std::string local = m_dir / ("code" + std::to_string(n++));
            plat::testing::WriteFile(local, vsr_test::BootManagerFile(name));
            script += " && mcopy -i " + At(image, kFatStart) + " " + Quote(local) +
                      " ::/vsr_inst/vsr/" + name;
        }
        std::string out;
        EXPECT_EQ(RunShell(script, &out), 0) << out;
        return image;
    }
    // A step holding the act, asked in virtual mode.
    CStubMan* StepWith(int32_t code, uint32_t scenario) {
        void* out = nullptr;
        EXPECT_EQ(m_man->OpenStep(&out), 0u);
        auto* step = static_cast<CStubMan*>(out);
        auto* disk = static_cast<CDisk*>(step->GetComputer()->GetHead());
        Record r;
        r.Scenario(scenario).Os(vsr::kOsDos).Target(step, disk->GetPartByStart(kFatStart), "");
        EXPECT_EQ(step->ActCodes(code, r.data(), Record::size()), 0u) << code;
        return step;
    }
    static int Pending(CStubMan* m) {
        int n = 0;
        for (_STUBACTION* a = m->GetActionList(); a != nullptr; a = a->next) {
            ++n;
        }
        return n;
    }

    int m_pause = 2;
};

TEST_F(VsrMbrActs, VirtualModeQueuesAndTheAppliedStepWrites) {
    const std::string image = Image();
    const std::string pristine = vsr_test::Sectors(image, 0, 63);
    ASSERT_NE(BuildWithVolumes(image), nullptr);
    const std::string hash = Sha256Of(image);

    CStubMan* step = StepWith(779, vsr::kScenarioReboot);
    EXPECT_EQ(Pending(step), 1);
    EXPECT_EQ(Sha256Of(image), hash) << "virtual mode writes nothing";
    const uint32_t applied = step->ActCodes(262, nullptr, 0);
    if (applied != 0) {
        TearDownLogs();
        ADD_FAILURE() << ReadFile(LogPath("pwlog.txt"));
    }
    ASSERT_EQ(applied, 0u);
    EXPECT_EQ(vsr_test::Sectors(image, 1, 1), pristine.substr(0, 512)) << "the old MBR kept";
    EXPECT_NE(vsr_test::Sectors(image, 0, 1), pristine.substr(0, 512));
    EXPECT_EQ(vsr_test::VolumeFile(image, kFatStart, "/vsr/oldmbrs.bin").substr(4, 63 * 512),
              pristine);

    ASSERT_NE(BuildWithVolumes(image), nullptr);
    const std::string installed = Sha256Of(image);
    step = StepWith(778, vsr::kScenarioBoot);
    EXPECT_EQ(Pending(step), 1);
    EXPECT_EQ(Sha256Of(image), installed);
    ASSERT_EQ(step->ActCodes(262, nullptr, 0), 0u);
    EXPECT_EQ(vsr_test::Sectors(image, 0, 63), pristine);
    EXPECT_EQ(vsr_test::FsckFat(image, kFatStart, vsr_test::kFatSectors), "");
}

// Short and null records answer as every act of the family does.
TEST_F(VsrMbrActs, RecordLengths) {
    for (int32_t code : {778, 779, 782, 783}) {
        EXPECT_EQ(m_man->ActCodes(code, nullptr, Record::size()), api::kEngBadParam) << code;
        Record r;
        EXPECT_EQ(m_man->ActCodes(code, r.data(), Record::size() - 1), api::kEngParamTooSmall)
            << code;
    }
}

}  // namespace
