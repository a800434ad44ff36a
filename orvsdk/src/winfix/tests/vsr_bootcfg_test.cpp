// The recovery environment's boot configuration (act 779) and its removal
// (act 778) on disk images laid out by sfdisk and sgdisk with FAT volumes
// made by mkfs.fat and filled by mtools: what the sectors hold afterwards
// (sfdisk -d, cmp), the volume (fsck.fat -n, mdir), the disks that are
// refused, virtual mode and power cuts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vsr_support.h"
#include "winfix/boot_manager.h"
#include "winfix/vsr_bootcfg.h"
#include "winfix/vsr_detect.h"

namespace {

using namespace vsr_test;
using nt_test::Model;
using nt_test::PhysicalMode;
using plat::testing::Sha256Of;

constexpr uint32_t kSignature = 0x5EC7A11D;

uint16_t U16(const std::string& s, size_t at) {
    return base::LoadLe16(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
uint32_t U32(const std::string& s, size_t at) {
    return base::LoadLe32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

// sfdisk's dump of the table with the image's name taken out.
std::string Dump(const std::string& image) {
    std::string out = SfdiskDump(image);
    for (size_t at; (at = out.find(image)) != std::string::npos;) {
        out.replace(at, image.size(), "IMG");
    }
    return out;
}

// fsck.fat -n after a power cut: the file-system library allocates a
// cluster before the entry that uses it is written and updates the two
// FAT copies one after the other, so a cut may leave clusters allocated
// to nothing, a free count off, or a second FAT behind an intact first.
// Those are let pass; any other finding is returned.
std::string FsckFatAfterCut(const std::string& image) {
    const std::string out = FsckFat(image, kFatStart, kFatSectors);
    std::string rest;
    size_t from = 0;
    while (from < out.size()) {
        size_t to = out.find('\n', from);
        to = to == std::string::npos ? out.size() : to;
        const std::string line = out.substr(from, to - from);
        from = to + 1;
        const bool benign =
            line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.rfind("Reclaimed ", 0) == 0 ||
            line.rfind("Free cluster summary wrong", 0) == 0 ||
            line.find("Auto-correcting") != std::string::npos ||
            line == "Leaving filesystem unchanged." ||
            line == "FATs differ but appear to be intact." || line == "  Using first FAT." ||
            line.find(" files, ") != std::string::npos;
        if (!benign) {
            rest += line + "\n";
        }
    }
    return rest;
}

class VsrBootConfig : public ::testing::Test {
protected:
    void SetUp() override {
        VSR_REQUIRE_DISK_TOOLS();
        ORV_REQUIRE_TOOL("fsck.fat", "mmd", "cmp", "cp");
        m_pause = g_bootManInitPause;
        g_bootManInitPause = -1;
    }
    void TearDown() override { g_bootManInitPause = m_pause; }

    std::string Path(const std::string& name) { return m_dir / name; }

    // The user's disk: the standard layout, a file of the user's on the
    // FAT32 volume and a pattern in sectors 1 to 62, so that a write there
    // shows.
    std::string Pristine() {
        const std::string image = Path("pristine.img");
        MakeStandardDisk(image);
        const std::string data = Path("data.txt");
        plat::testing::WriteFile(data, Content("data", 5000));
        std::string gap(62 * 512, '\0');
        for (size_t i = 0; i < gap.size(); ++i) {
            gap[i] = char(i * 31 + 5);
        }
        const std::string gapFile = Path("gap.bin");
        plat::testing::WriteFile(gapFile, gap);
        std::string out;
        EXPECT_EQ(RunShell("mcopy -i " + At(image, kFatStart) + " " + Quote(data) +
                               " ::/DATA.TXT && dd if=" + Quote(gapFile) + " of=" + Quote(image) +
                               " bs=512 seek=1 conv=notrunc status=none",
                           &out),
                  0)
            << out;
        return image;
    }

    // The pristine disk as acts 776 and 777 leave it for a DOS install in
    // the reboot scenario: the boot manager's files under the install
    // folder and the DOS files in the root.
    std::string Prepared(const std::string& pristine) {
        const std::string image = Path("prepared.img");
        EXPECT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(image)), 0);
        std::string script = "mmd -i " + At(image, kFatStart) +
                             " ::/vsr_inst ::/vsr_inst/vsr ::/vsr_inst/vsr/dos ::/etc";
        auto put = [&](const std::string& target, const std::string& bytes) {
            const std::string local = Path("put" + std::to_string(m_puts++));
            plat::testing::WriteFile(local, bytes);
            script += " && mcopy -i " + At(image, kFatStart) + " " + Quote(local) + " " +
                      Quote("::" + target);
        };
        for (const char* name : {"mbr.com", "boot.com", "bm_stat", "bm_hide", "gptmbr.bin"}) {
            put(std::string("/vsr_inst/vsr/") + name, BootManagerFile(name));
        }
        put("/vsr_inst/vsr/dos/common.zip", Content("common", 4000));
        put("/vsr_inst/vsr/dos/local.zip", Content("local", 4000));
        put("/etc/vsr.img", Content("vsr.img", 9000));
        put("/etc/vsrdisk", Content("vsrdisk", 3000));
        put("/etc/lilo.conf", "veridan_jboot\nimage=/etc/vsrdisk\n");
        std::string out;
        EXPECT_EQ(RunShell(script, &out), 0) << out;
        return image;
    }

    std::string Copy(const std::string& from, const std::string& name) {
        const std::string to = Path(name);
        EXPECT_EQ(RunShell("cp --sparse=always " + Quote(from) + " " + Quote(to)), 0);
        return to;
    }

    // Act 779's record for the FAT32 partition, the default install folder.
    static Record InstallRecord(Model& m, uint32_t scenario, uint32_t os = vsr::kOsDos) {
        Record r;
        r.Scenario(scenario).Os(os).Target(m.Manager(), m.At(0, kFatStart), "");
        return r;
    }
    // Act 778's record as the engine's partition acts make it.
    static Record RemovalRecord(Model& m) {
        Record r;
        r.Scenario(vsr::kScenarioBoot)
            .Os(vsr::kOsDosLinux)
            .Target(m.Manager(), m.At(0, kFatStart), "");
        return r;
    }

    uint32_t Install(const std::string& image, uint32_t scenario, bool physical = true) {
        Model m({image});
        PhysicalMode mode(physical ? 1 : 0);
        Record r = InstallRecord(m, scenario);
        return VSR_InstallConfigBM(m.Manager(), r.data(), Record::size());
    }
    uint32_t Remove(const std::string& image, bool physical = true) {
        Model m({image});
        PhysicalMode mode(physical ? 1 : 0);
        Record r = RemovalRecord(m);
        return VSR_RestoreFiles(m.Manager(), r.data(), Record::size());
    }

    // The volume's listing (names, sizes) below the root.
    std::string Listing(const std::string& image) {
        std::string out;
        EXPECT_EQ(
            RunShellStdout("mdir -/ -b -i " + At(image, kFatStart) + " ::/ 2>/dev/null", &out), 0);
        return out;
    }

    // After a removal: sectors 0 to 62 and the table as on the pristine
    // disk, the user's file unchanged, the environment gone, the volume
    // clean.
    void ExpectAsPristine(const std::string& image, const std::string& pristine,
                          const std::string& what, bool cut = false) {
        EXPECT_EQ(Sectors(image, 0, 63), Sectors(pristine, 0, 63)) << what;
        EXPECT_EQ(Dump(image), Dump(pristine)) << what;
        EXPECT_EQ(VolumeFile(image, kFatStart, "/DATA.TXT"), Content("data", 5000)) << what;
        EXPECT_EQ(Listing(image), Listing(pristine)) << what;
        EXPECT_EQ(cut ? FsckFatAfterCut(image) : FsckFat(image, kFatStart, kFatSectors), "")
            << what;
    }

    plat::testing::TempDir m_dir;
    int m_pause = 2;
    int m_puts = 0;
};

// The reboot scenario on an MBR disk: the first sectors are saved, the
// boot manager goes in with the table untouched and the old MBR in sector
// 1, the options block selects the environment once; act 783 finds the
// DOS install and act 778 gives every sector and file back.
TEST_F(VsrBootConfig, RebootScenarioThenDetectionThenRemovalGivesEverythingBack) {
    const std::string pristine = Pristine();
    const std::string image = Copy(Prepared(pristine), "disk.img");
    const std::string table = Dump(image);
    ASSERT_EQ(Install(image, vsr::kScenarioReboot), 0u);

    EXPECT_EQ(Dump(image), table);
    EXPECT_EQ(Sectors(image, 1, 1), Sectors(pristine, 0, 1)) << "sector 1 is the old MBR";
    EXPECT_NE(Sectors(image, 0, 1), Sectors(pristine, 0, 1));
    EXPECT_EQ(U32(Sectors(image, 0, 1), 440), kSignature);
    const std::string options = Sectors(image, vsr::kOptionsSector, 2);
    EXPECT_EQ(U32(options, 0), vsr::kOptionsMagic);
    EXPECT_EQ(U16(options, vsr::kOptSelection), 1);
    EXPECT_EQ(U16(options, vsr::kOptPrevious), 0xFFFF) << "the selection InitBootMan left";
    bool found = false;
    const std::string saved = VolumeFile(image, kFatStart, "/vsr/oldmbrs.bin", &found);
    ASSERT_TRUE(found);
    ASSERT_EQ(saved.size(), 4 + 63 * 512 + 16u);
    EXPECT_EQ(U32(saved, 0), kSignature);
    EXPECT_EQ(saved.substr(4, 63 * 512), Sectors(pristine, 0, 63));
    VolumeFile(image, kFatStart, "/vsr/oldmbrs.vsr", &found);
    EXPECT_FALSE(found) << "no earlier save to keep";
    EXPECT_EQ(FsckFat(image, kFatStart, kFatSectors), "");

    {
        Model m({image});
        Record r = InstallRecord(m, vsr::kScenarioBoot, vsr::kOsLinux);
        ASSERT_EQ(VSR_IsEnvInstalled(m.Manager(), r.data(), Record::size()), 0u);
        EXPECT_EQ(r.u32(vsr::kOffInstalled), 1u);
        EXPECT_EQ(r.u32(vsr::kOffOsKind), vsr::kOsDos);
    }
    ASSERT_EQ(Remove(image), 0u);
    ExpectAsPristine(image, pristine, "after 778");
    for (const char* folder : {"/vsr", "/etc", "/vsr_inst"}) {
        EXPECT_EQ(Mdir(image, kFatStart, folder), "") << folder;
    }
    Model m({image});
    Record r = InstallRecord(m, vsr::kScenarioBoot);
    EXPECT_EQ(VSR_IsEnvInstalled(m.Manager(), r.data(), Record::size()), api::kEngCannotOpen);
    EXPECT_EQ(r.u32(vsr::kOffInstalled), 0u);
}

// The boot scenario: the environment stays selectable; the loader word
// names the first bootable partition's start.
TEST_F(VsrBootConfig, BootScenarioSetsTheLoaderOfTheActivePartition) {
    const std::string image = Copy(Prepared(Pristine()), "disk.img");
    ASSERT_EQ(Install(image, vsr::kScenarioBoot), 0u);
    const std::string options = Sectors(image, vsr::kOptionsSector, 2);
    EXPECT_EQ(U32(options, 0), vsr::kOptionsMagic);
    EXPECT_EQ(U16(options, vsr::kOptSelection), 2);
    EXPECT_EQ(U16(options, vsr::kOptPrevious), 0xFFFE);
    EXPECT_EQ(U32(options, vsr::kOptStampCopy), U32(options, vsr::kOptStamp) & 0x7FFFFFF);
    EXPECT_EQ(U32(options, vsr::kOptLoader), kFatStart);
}

// The boot scenario with an NTFS active partition holding "BOOTMGR": the
// loader word is that partition's start plus the file's object number
// (its MFT record, as ntfsinfo names it).
TEST_F(VsrBootConfig, BootScenarioOnNtfsAddsTheLoaderFileObject) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsinfo");
    const std::string image = Path("ntfs.img");
    constexpr uint64_t kTarget = 100352;
    MakeMbrDisk(image, 128,
                {{2048, 98304, "7", true, "ntfs"}, {kTarget, 98304, "c", false, "fat32"}});
    const std::string vol = Path("ntfs.vol");
    const std::string loader = Path("bootmgr");
    plat::testing::WriteFile(loader, Content("bootmgr", 4000));
    std::string script = "dd if=" + Quote(image) + " of=" + Quote(vol) +
                         " bs=512 skip=2048 count=98304 status=none && ntfscp -f " + Quote(vol) +
                         " " + Quote(loader) + " /BOOTMGR >/dev/null && dd if=" + Quote(vol) +
                         " of=" + Quote(image) +
                         " bs=512 seek=2048 conv=notrunc status=none && mmd -i " +
                         At(image, kTarget) + " ::/vsr_inst ::/vsr_inst/vsr";
    int n = 0;
    for (const char* name : {"mbr.com", "boot.com"}) {
        const std::string local = Path("code" + std::to_string(n++));
        plat::testing::WriteFile(local, BootManagerFile(name));
        script +=
            " && mcopy -i " + At(image, kTarget) + " " + Quote(local) + " ::/vsr_inst/vsr/" + name;
    }
    std::string out;
    ASSERT_EQ(RunShell(script, &out), 0) << out;
    out.clear();
    ASSERT_EQ(RunShellStdout("ntfsinfo -F /BOOTMGR " + Quote(vol) + " | head -1", &out), 0);
    const size_t at = out.find("Inode ");
    ASSERT_NE(at, std::string::npos) << out;
    const uint32_t inode = uint32_t(std::stoul(out.substr(at + 6)));
    {
        Model m({image});
        PhysicalMode on;
        Record r;
        r.Scenario(vsr::kScenarioBoot).Os(vsr::kOsDos).Target(m.Manager(), m.At(0, kTarget), "");
        ASSERT_EQ(VSR_InstallConfigBM(m.Manager(), r.data(), Record::size()), 0u);
    }
    const std::string options = Sectors(image, vsr::kOptionsSector, 2);
    EXPECT_EQ(U32(options, vsr::kOptLoader), 2048 + inode);
}

// A second install keeps the disk signature and the oldest saved state
// ("oldmbrs.vsr"), so that the removal still brings back the user's MBR
// and not the boot manager's.
TEST_F(VsrBootConfig, ReinstallKeepsTheFirstSaveAndTheRemovalUsesIt) {
    const std::string pristine = Pristine();
    const std::string image = Copy(Prepared(pristine), "disk.img");
    ASSERT_EQ(Install(image, vsr::kScenarioReboot), 0u);
    const std::string first = VolumeFile(image, kFatStart, "/vsr/oldmbrs.bin");
    ASSERT_EQ(Install(image, vsr::kScenarioReboot), 0u);
    EXPECT_EQ(U32(Sectors(image, 0, 1), 440), kSignature);
    EXPECT_EQ(Sectors(image, 1, 1), Sectors(pristine, 0, 1)) << "sector 1 still the old MBR";
    EXPECT_EQ(VolumeFile(image, kFatStart, "/vsr/oldmbrs.vsr"), first);
    EXPECT_NE(VolumeFile(image, kFatStart, "/vsr/oldmbrs.bin"), first);
    ASSERT_EQ(Remove(image), 0u);
    ExpectAsPristine(image, pristine, "after the second install");
}

// The alternative boot-manager parameters go into the installed program
// and act 783 reads them back from the disk.
TEST_F(VsrBootConfig, AlternativeParametersRoundTripThroughDetection) {
    const std::string image = Copy(Prepared(Pristine()), "disk.img");
    {
        Model m({image});
        PhysicalMode on;
        Record r = InstallRecord(m, vsr::kScenarioReboot);
        __BOOTMAN_ALT_PARAMS alt{};
        alt.AltSec = 7;
        alt.AltShift = 1;
        alt.AltKey = 59;
        std::memcpy(alt.AltMes, "Recovery", 8);
        r.U32(vsr::kOffUseAltParams, 1);
        std::memcpy(static_cast<uint8_t*>(r.data()) + vsr::kOffAltParams, &alt, sizeof alt);
        ASSERT_EQ(VSR_InstallConfigBM(m.Manager(), r.data(), Record::size()), 0u);
    }
    Model m({image});
    Record r = InstallRecord(m, vsr::kScenarioBoot);
    ASSERT_EQ(VSR_IsEnvInstalled(m.Manager(), r.data(), Record::size()), 0u);
    EXPECT_EQ(r.u32(vsr::kOffInstalled), 1u);
    EXPECT_EQ(r.u32(vsr::kOffUseAltParams), 1u);
    __BOOTMAN_ALT_PARAMS got{};
    std::memcpy(&got, static_cast<uint8_t*>(r.data()) + vsr::kOffAltParams, sizeof got);
    EXPECT_EQ(uint32_t(got.AltSec), 7u);
    EXPECT_EQ(uint32_t(got.AltKey), 59u);
    EXPECT_EQ(uint32_t(got.AltShift), 1u);
    EXPECT_EQ(std::string(got.AltMes), "Recovery");
}

// Windows PE in the boot scenario: no sectors are saved (act 778 does not
// take this kind), every older marker goes, the target gets a fresh
// hidden "VrdJBoot" and the boot manager comes from the target's RI2005.
TEST_F(VsrBootConfig, WindowsPeMarksTheTargetAndTakesTheCodeFromIt) {
    ORV_REQUIRE_TOOL("mattrib");
    const std::string pristine = Pristine();
    const std::string image = Copy(pristine, "disk.img");
    std::string script = "mmd -i " + At(image, kSecondStart) + " ::/RI2005";
    int n = 0;
    for (const char* name : {"mbr.com", "boot.com"}) {
        const std::string local = Path("code" + std::to_string(n++));
        plat::testing::WriteFile(local, BootManagerFile(name));
        script +=
            " && mcopy -i " + At(image, kSecondStart) + " " + Quote(local) + " ::/RI2005/" + name;
    }
    const std::string old = Path("old");
    plat::testing::WriteFile(old, "old marker");
    script += " && mcopy -i " + At(image, kFatStart) + " " + Quote(old) + " ::/VrdJBoot";
    std::string out;
    ASSERT_EQ(RunShell(script, &out), 0) << out;
    {
        Model m({image});
        PhysicalMode on;
        Record r;
        r.Scenario(vsr::kScenarioBoot)
            .Os(vsr::kOsWinPe)
            .Target(m.Manager(), m.At(0, kSecondStart), "");
        ASSERT_EQ(VSR_InstallConfigBM(m.Manager(), r.data(), Record::size()), 0u);
    }
    bool found = true;
    VolumeFile(image, kFatStart, "/VrdJBoot", &found);
    EXPECT_FALSE(found) << "the older marker is gone";
    VolumeFile(image, kSecondStart, "/VrdJBoot", &found);
    EXPECT_TRUE(found);
    out.clear();
    ASSERT_EQ(RunShellStdout("mattrib -i " + At(image, kSecondStart) + " ::/VrdJBoot", &out), 0);
    EXPECT_NE(out.find("SH "), std::string::npos) << out;  // system, hidden
    VolumeFile(image, kSecondStart, "/vsr/oldmbrs.bin", &found);
    EXPECT_FALSE(found);
    const std::string code = BootManagerFile("mbr.com");
    EXPECT_EQ(Sectors(image, 0, 1).substr(0, 400), code.substr(512, 400));
    EXPECT_EQ(Sectors(image, 1, 1), Sectors(pristine, 0, 1));
    EXPECT_EQ(Dump(image), Dump(pristine));
    const std::string options = Sectors(image, vsr::kOptionsSector, 2);
    EXPECT_EQ(U16(options, vsr::kOptSelection), 2);
    EXPECT_EQ(U32(options, vsr::kOptLoader), kFatStart);
    EXPECT_EQ(FsckFat(image, kSecondStart, kSecondSectors), "");
}

// Virtual mode: both acts check and answer 0, and no byte of the disk
// changes until the step is applied.
TEST_F(VsrBootConfig, VirtualModeWritesNothing) {
    const std::string image = Copy(Prepared(Pristine()), "disk.img");
    const std::string hash = Sha256Of(image);
    EXPECT_EQ(Install(image, vsr::kScenarioReboot, false), 0u);
    EXPECT_EQ(Install(image, vsr::kScenarioBoot, false), 0u);
    EXPECT_EQ(Sha256Of(image), hash);
    ASSERT_EQ(Install(image, vsr::kScenarioReboot), 0u);
    const std::string installed = Sha256Of(image);
    EXPECT_EQ(Remove(image, false), 0u);
    EXPECT_EQ(Sha256Of(image), installed);
}

// Record errors, and disks the act must not touch: a GPT disk in the
// reboot scenario (the hybrid MBR would hide its GPT), one whose headers
// an older install disguised, and a partition too low for the boot
// manager. None of them changes a byte.
TEST_F(VsrBootConfig, RefusedRecordsAndDisksWriteNothing) {
    ORV_REQUIRE_TOOL("sgdisk");
    EXPECT_EQ(VSR_InstallConfigBM(nullptr, nullptr, Record::size()), api::kEngBadParam);
    {
        Record r;
        EXPECT_EQ(VSR_InstallConfigBM(nullptr, r.data(), Record::size() - 1),
                  api::kEngParamTooSmall);
    }
    const std::string gpt = Path("gpt.img");
    std::string out;
    ASSERT_EQ(RunShell("truncate -s 96M " + Quote(gpt) + " && sgdisk -n 1:2048:+48M -t 1:0700 " +
                           Quote(gpt) + " >/dev/null && mkfs.fat -F 32 -s 1 --offset 2048 " +
                           Quote(gpt) + " 49152 >/dev/null",
                       &out),
              0)
        << out;
    const std::string hash = Sha256Of(gpt);
    for (bool physical : {false, true}) {
        EXPECT_EQ(Install(gpt, vsr::kScenarioReboot, physical), 0x11117u) << physical;
        EXPECT_EQ(Sha256Of(gpt), hash) << physical;
    }
    EXPECT_NE(Install(gpt, vsr::kScenarioBoot), 0u) << "no UEFI install on this platform";
    EXPECT_EQ(Sha256Of(gpt), hash);

    // An MBR disk whose first partition starts at sector 62.
    const std::string low = Path("low.img");
    MakeMbrDisk(low, 64, {{62, 98304, "c", true, "fat32"}});
    const std::string lowHash = Sha256Of(low);
    {
        Model m({low});
        PhysicalMode on;
        Record r;
        r.Scenario(vsr::kScenarioReboot).Os(vsr::kOsDos).Target(m.Manager(), m.At(0, 62), "");
        EXPECT_EQ(VSR_InstallConfigBM(m.Manager(), r.data(), Record::size()), 0x1111Fu);
    }
    EXPECT_EQ(Sha256Of(low), lowHash);

    // Record values out of range.
    const std::string image = Copy(Prepared(Pristine()), "disk.img");
    const std::string imageHash = Sha256Of(image);
    Model m({image});
    PhysicalMode on;
    for (uint32_t os : {0u, 5u}) {
        Record r = InstallRecord(m, vsr::kScenarioBoot, os);
        EXPECT_EQ(VSR_InstallConfigBM(m.Manager(), r.data(), Record::size()), api::kEngBadParam)
            << os;
    }
    EXPECT_EQ(Sha256Of(image), imageHash);
}

// A missing or unusable boot-manager file fails the act after the save
// and leaves the disk starting as before: the boot manager's MBR never
// stays without its program.
TEST_F(VsrBootConfig, BadBootCodeLeavesTheBootSectorsAlone) {
    const std::string pristine = Pristine();
    const std::string prepared = Prepared(pristine);
    const std::string big = Path("big.com");
    plat::testing::WriteFile(big, Content("big", 30000));
    struct Case {
        const char* what;
        std::string script;
        uint32_t answer;
    } cases[] = {
        {"no mbr.com", "mdel -i @ ::/vsr_inst/vsr/mbr.com", api::kEngCannotOpen},
        {"no boot.com", "mdel -i @ ::/vsr_inst/vsr/boot.com", api::kEngCannotOpen},
        {"boot.com too big", "mcopy -o -i @ " + Quote(big) + " ::/vsr_inst/vsr/boot.com",
         api::kEngRead},
    };
    for (const Case& c : cases) {
        const std::string image = Copy(prepared, "disk.img");
        std::string script = c.script;
        script.replace(script.find('@'), 1, At(image, kFatStart));
        std::string out;
        ASSERT_EQ(RunShell(script, &out), 0) << out;
        EXPECT_EQ(Install(image, vsr::kScenarioReboot), c.answer) << c.what;
        EXPECT_EQ(Sectors(image, 0, 63), Sectors(pristine, 0, 63)) << c.what;
        EXPECT_EQ(Dump(image), Dump(pristine)) << c.what;
        EXPECT_EQ(FsckFat(image, kFatStart, kFatSectors), "") << c.what;
    }
}

// Runs the act in a child whose disk loses power before write k; the exit
// status of the child (kCutExitStatus when the cut came).
template <class Act>
int CutAfter(const std::string& image, int k, Act act) {
    const pid_t pid = fork();
    if (pid == 0) {
        Model m({image});
        PhysicalMode on;
        m.Device(0)->writes = 0;
        m.Device(0)->cutAt = k;
        ::_exit(act(m) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Act 779 cut before each of its writes: a rerun finishes, the table and
// the volume are whole, and the removal still gives the pristine sectors
// back.
TEST_F(VsrBootConfig, InstallCutAtEachWriteIsFinishedByARerun) {
    const std::string pristine = Pristine();
    const std::string prepared = Prepared(pristine);
    const std::string table = Dump(prepared);
    int cuts = 0;
    for (int k = 0; k < 200; ++k) {
        const std::string what = "cut before write " + std::to_string(k);
        const std::string image = Copy(prepared, "disk.img");
        const int status = CutAfter(image, k, [](Model& m) {
            Record r = InstallRecord(m, vsr::kScenarioReboot);
            return VSR_InstallConfigBM(m.Manager(), r.data(), Record::size());
        });
        if (status == 0) {
            break;
        }
        ASSERT_EQ(status, ImageDevice::kCutExitStatus) << what;
        ++cuts;
        EXPECT_EQ(Dump(image), table) << what;
        ASSERT_EQ(Install(image, vsr::kScenarioReboot), 0u) << what;
        EXPECT_EQ(Dump(image), table) << what;
        EXPECT_EQ(Sectors(image, 1, 1), Sectors(pristine, 0, 1)) << what;
        EXPECT_EQ(FsckFatAfterCut(image), "") << what;
        ASSERT_EQ(Remove(image), 0u) << what;
        ExpectAsPristine(image, pristine, what, true);
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GE(cuts, 5);
}

// Act 778 cut before each of its writes: a rerun finishes the removal.
TEST_F(VsrBootConfig, RemovalCutAtEachWriteIsFinishedByARerun) {
    const std::string pristine = Pristine();
    const std::string installed = Copy(Prepared(pristine), "installed.img");
    ASSERT_EQ(Install(installed, vsr::kScenarioReboot), 0u);
    int cuts = 0;
    for (int k = 0; k < 200; ++k) {
        const std::string what = "cut before write " + std::to_string(k);
        const std::string image = Copy(installed, "disk.img");
        const int status = CutAfter(image, k, [](Model& m) {
            Record r = RemovalRecord(m);
            return VSR_RestoreFiles(m.Manager(), r.data(), Record::size());
        });
        if (status == 0) {
            break;
        }
        ASSERT_EQ(status, ImageDevice::kCutExitStatus) << what;
        ++cuts;
        EXPECT_EQ(Dump(image), Dump(pristine)) << what;
        ASSERT_EQ(Remove(image), 0u) << what;
        ExpectAsPristine(image, pristine, what, true);
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_GE(cuts, 5);
}

}  // namespace
