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
#include "winfix/vsr_options.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;

// The disk: 96 MiB, an active FAT32 partition at 2048.
constexpr uint64_t kFatStart = 2048;
constexpr uint64_t kFatSectors = 98304;

std::string At(const std::string& image) {
    return Quote(image + "@@" + std::to_string(kFatStart * 512));
}

std::string Sectors(const std::string& image, uint64_t first, uint64_t count) {
    return plat::testing::ReadFile(image).substr(size_t(first * 512), size_t(count * 512));
}

// A code file of the boot manager: "mbr.com" ends with a boot sector,
// "boot.com" holds the alternative-parameters mark.
std::string CodeFile(const std::string& name) {
    std::string s(name == "mbr.com" ? 1024 : 8192, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = char(i * 13 + name.size());
    }
    if (name == "mbr.com") {
        std::fill(s.begin() + 512 + 446, s.begin() + 510 + 512, '\0');
        s[1022] = char(0x55);
        s[1023] = char(0xAA);
    } else {
        s.replace(4000, 8, "AlT_sIgN");
        std::fill(s.begin() + 4008, s.begin() + 4008 + 85, '\0');
    }
    return s;
}

// The record of the acts for the partition, the default install folder.
class Record {
public:
    Record& Scenario(uint32_t v) { return U32(vsr::kOffScenario, v); }
    Record& Os(uint32_t v) { return U32(vsr::kOffOsKind, v); }
    Record& Target(CModelRoot* man, CPartition* part) {
        m_r.set_u32(vsr::kOffSourceKind, 1);
        m_r.set_u8(vsr::kOffTargetIsPart, 1);
        m_r.set_u64(vsr::kOffTargetHandle, part->GetHandle());
        ObjID_tag id{};
        EXPECT_EQ(man->GetObjID(part, &id), 0u);
        std::memcpy(m_r.raw + vsr::kOffTargetId, &id, sizeof id);
        return *this;
    }
    void* data() { return m_r.raw; }
    static constexpr size_t size() { return sizeof(VSR_OPTIONS); }

private:
    Record& U32(size_t off, uint32_t v) {
        m_r.set_u32(off, v);
        return *this;
    }
    VSR_OPTIONS m_r;
};

class VsrMbrActs : public ModelFixtureOn<CStubMan> {
protected:
    void SetUp() override {
        ModelFixtureOn<CStubMan>::SetUp();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mmd", "fsck.fat", "dd");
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
        std::string script =
            "truncate -s 96M " + Quote(image) +
            " && printf 'label: dos\\nlabel-id: 0x5ec7a11d\\nstart=2048, size=98304, type=c, "
            "bootable\\n' | sfdisk -q " +
            Quote(image) + " >/dev/null && mkfs.fat -F 32 -s 1 --offset 2048 " + Quote(image) +
            " 49152 >/dev/null 2>&1 && mmd -i " + At(image) + " ::/vsr_inst ::/vsr_inst/vsr";
        int n = 0;
        for (const char* name : {"mbr.com", "boot.com"}) {
            const std::string local = m_dir / ("code" + std::to_string(n++));
            plat::testing::WriteFile(local, CodeFile(name));
            script += " && mcopy -i " + At(image) + " " + Quote(local) + " ::/vsr_inst/vsr/" + name;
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
        r.Scenario(scenario).Os(vsr::kOsDos).Target(step, disk->GetPartByStart(kFatStart));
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
    const std::string pristine = Sectors(image, 0, 63);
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
    EXPECT_EQ(Sectors(image, 1, 1), pristine.substr(0, 512)) << "the old MBR kept";
    EXPECT_NE(Sectors(image, 0, 1), pristine.substr(0, 512));
    const std::string saved = m_dir / "saved";
    ASSERT_EQ(RunShell("mcopy -n -i " + At(image) + " ::/vsr/oldmbrs.bin " + Quote(saved)), 0);
    EXPECT_EQ(plat::testing::ReadFile(saved).substr(4, 63 * 512), pristine);

    ASSERT_NE(BuildWithVolumes(image), nullptr);
    const std::string installed = Sha256Of(image);
    step = StepWith(778, vsr::kScenarioBoot);
    EXPECT_EQ(Pending(step), 1);
    EXPECT_EQ(Sha256Of(image), installed);
    ASSERT_EQ(step->ActCodes(262, nullptr, 0), 0u);
    EXPECT_EQ(Sectors(image, 0, 63), pristine);
    const std::string vol = m_dir / "vol";
    std::string out;
    EXPECT_EQ(RunShellStdout("dd if=" + Quote(image) + " of=" + Quote(vol) +
                                 " bs=512 skip=2048 count=" + std::to_string(kFatSectors) +
                                 " status=none && fsck.fat -n " + Quote(vol),
                             &out),
              0)
        << out;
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
