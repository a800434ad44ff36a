// The recovery environment's acts 776, 777 and 780 through the dispatcher:
// in virtual mode they are kept as pending operations and write nothing
// until the step is applied (act 262); act 780 in its immediate form
// writes at once and leaves virtual mode as it found it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "winfix/tests/vsr_support.h"
#include "winfix/vsr_install.h"

namespace {

using namespace vsr_test;

class VsrActsTest : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mdir", "dd", "xorriso", "fsck.fat");
        m_image = m_dir / "disk.img";
        m_iso = m_dir / "bootcd.iso";
        MakeStandardDisk(m_image);
        m_files = BootCdFiles();
        MakeIso(m_iso, m_files);
        m_table = SfdiskDump(m_image);
        // The volume is granted for writing, as to a run as root.
        TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
            *handle = nullptr;
            return 0;
        };
        TestLayers().unlock = [](void*) {};
        ASSERT_NE(BuildWithVolumes(m_image), nullptr);
    }
    static int Pending(CStubMan* m) {
        int n = 0;
        for (_STUBACTION* a = m->GetActionList(); a != nullptr; a = a->next) {
            ++n;
        }
        return n;
    }
    // The record of an installation onto the first partition of the
    // manager's model.
    Record OnFat(CStubMan* man, uint32_t scenario) {
        auto* disk = static_cast<CDisk*>(man->GetComputer()->GetHead());
        Record r;
        r.Scenario(scenario).Os(2).Image(m_iso).Target(man, Used(disk).at(0), "");
        return r;
    }
    std::string File(const std::string& path) { return VolumeFile(m_image, kFatStart, path); }
    // The file holds the bytes (compared whole, not printed).
    bool Holds(const std::string& path, const std::string& bytes) { return File(path) == bytes; }
    std::string m_image;
    std::string m_iso;
    std::map<std::string, std::string> m_files;
    std::string m_table;
};

TEST_F(VsrActsTest, PendingUntilTheStepIsApplied) {
    const std::string before = plat::testing::Sha256Of(m_image);
    void* out = nullptr;
    ASSERT_EQ(m_man->OpenStep(&out), 0u);
    auto* step = static_cast<CStubMan*>(out);
    Record r = OnFat(step, 2);
    ASSERT_EQ(step->ActCodes(776, r.data(), r.size()), 0u);
    ASSERT_EQ(step->ActCodes(777, r.data(), r.size()), 0u);
    EXPECT_EQ(Pending(step), 2);
    EXPECT_EQ(plat::testing::Sha256Of(m_image), before) << "virtual mode wrote";
    EXPECT_EQ(r.Folder(), "/vsr_inst") << "the checks ran";
    // The record errors are told in virtual mode too.
    EXPECT_EQ(step->ActCodes(777, r.data(), r.size() - 1), api::kEngParamTooSmall);
    EXPECT_EQ(step->ActCodes(776, nullptr, r.size()), api::kEngBadParam);

    ASSERT_EQ(step->ActCodes(262, nullptr, 0), 0u);
    EXPECT_EQ(CBaseObj::m_writeEnable, 0u);
    EXPECT_TRUE(Holds("/etc/vsrlin", m_files["/vmlinuzp"]));
    EXPECT_TRUE(Holds("/etc/vsrrd.gz", m_files["/initrd.gz"]));
    EXPECT_TRUE(Holds("/vsr_inst/vsr/mbr.com", m_files["/vsr/mbr.com"]));
    const std::string slots[4] = {"/etc/vsrlin", "/etc/vsrrd.gz", "", ""};
    EXPECT_EQ(File("/etc/lilo.con"), VSR_LoaderConfig(2, true, false, slots));
    EXPECT_EQ(FsckFat(m_image, kFatStart, kFatSectors), "");
    EXPECT_EQ(SfdiskDump(m_image), m_table);
}

// Act 780 in virtual mode: queued and only checked in the boot scenario;
// with its run flag it writes at once and virtual mode comes back.
TEST_F(VsrActsTest, InstallRecoveryResourceImmediateForm) {
    const std::string before = plat::testing::Sha256Of(m_image);
    const int32_t locks = CBaseObj::m_lockEnable;
    {
        Record r = OnFat(m_man.get(), 2);
        // Acts 776 and 777 only check; act 779 answers for itself.
        const uint32_t e = m_man->ActCodes(780, r.data(), r.size());
        EXPECT_TRUE(e == 0 || e == api::kEngNotImplemented) << e;
        EXPECT_EQ(Pending(m_man.get()), 1) << "queued";
        EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
    }
    m_man->FreeActionList();
    Record r = OnFat(m_man.get(), 2);
    r.U32(vsr::kOffRunFlags, 1);
    const uint32_t result = m_man->ActCodes(780, r.data(), r.size());
    EXPECT_NE(result, api::kEngBadParam);
    EXPECT_NE(result, api::kEngParamTooSmall);
    EXPECT_EQ(Pending(m_man.get()), 0) << "run at once, not queued";
    EXPECT_EQ(CBaseObj::m_writeEnable, 0u);
    EXPECT_EQ(CBaseObj::m_lockEnable, locks);
    EXPECT_TRUE(Holds("/etc/vsrlin", m_files["/vmlinuzp"]));
    const std::string slots[4] = {"/etc/vsrlin", "/etc/vsrrd.gz", "", ""};
    EXPECT_EQ(File("/vsr_inst/etc/lilo.con"), VSR_LoaderConfig(2, true, false, slots));
    EXPECT_EQ(FsckFat(m_image, kFatStart, kFatSectors), "");
}

}  // namespace
