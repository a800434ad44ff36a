// The recovery environment's record checks and its preparation and
// installation acts, on MBR disk images made by sfdisk and mkfs.fat with
// the boot CD image made by xorriso; mtools, fsck.fat and sfdisk read the
// results back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "testing/tools.h"
#include "vsr_support.h"
#include "winfix/vsr_options.h"

namespace {

using namespace vsr_test;
using nt_test::Model;
using nt_test::PhysicalMode;

// The model lends drive letters only from the system; the tests give one.
struct LetterAccess : CPartition {
    static void Give(CPartition* part, char letter) {
        uint16_t CPartition::*member = &LetterAccess::m_lockedLetter;
        part->*member = uint16_t(letter);
    }
};

class VsrChecks : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return m_dir / name; }
    plat::testing::TempDir m_dir;
};

TEST(VsrRecord, CorrectParamsSetsTheDefaults) {
    EXPECT_EQ(VSR_CorrectParams(nullptr), api::kEngBadParam);
    Record r;
    r.Scenario(0).Os(4);
    EXPECT_EQ(VSR_CorrectParams(r.data()), 0u);
    EXPECT_EQ(r.u32(vsr::kOffScenario), 2u);
    EXPECT_EQ(r.u32(vsr::kOffOsKind), 2u);
    r.Scenario(1).Os(1);
    EXPECT_EQ(VSR_CorrectParams(r.data()), 0u);
    EXPECT_EQ(r.u32(vsr::kOffScenario), 1u) << "a set scenario stays";
    EXPECT_EQ(r.u32(vsr::kOffOsKind), 2u);
}

TEST(VsrRecord, TheFileTableAndTheMarker) {
    ASSERT_EQ(vsr::kFileRows, 17u);
    for (size_t i = 0; i < vsr::kFileRows; ++i) {
        const vsr::FileRow& row = vsr::kFileTable[i];
        EXPECT_NE(row.kindMask & 1, 0u) << i;
        EXPECT_EQ(row.finalName != nullptr, i >= 8 && i <= 11) << i;
        EXPECT_EQ(row.slot, i >= 8 && i <= 11 ? int(i - 7) : 0) << i;
    }
    EXPECT_STREQ(vsr::kFileTable[9].finalName, "vsrrd.gz");
    EXPECT_STREQ(vsr::kFileTable[16].targetFolder, "SOURCES/");
    struct Case {
        const char* text;
        bool marked;
    } cases[] = {
        {"veridan_jboot\nimage=/etc/vsrlin", true},  {"image=x\nlabel=\"###NlenHlen\"", true},
        {"image=x\nlabel=\"###NdenHden\"", true},    {" veridan_jboot", false},
        {"image=/boot/vmlinuz\nlabel=linux", false}, {"", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(vsr::HasConfigMarker(c.text, std::strlen(c.text)), c.marked) << c.text;
    }
    // Only the first 1024 bytes count.
    std::string late(1024, '#');
    late += "###Nd";
    EXPECT_FALSE(vsr::HasConfigMarker(late.data(), late.size()));
}

TEST(VsrRecord, LanguageCodes) {
    // The message library answers "en" unless a catalogue is loaded.
    EXPECT_STREQ(VSR_GetBMLang(true, true), "en");
    EXPECT_STREQ(VSR_GetBMLang(true, false), "en");
    EXPECT_STREQ(VSR_GetBMLang(false, false), "en_EN.UTF-8");
    EXPECT_STREQ(VSR_GetBMLang(false, true), "en_EN.UTF-8");
}

TEST(VsrRecord, CommonCheckCodes) {
    Record r;
    EXPECT_EQ(VSR_Check_SrcDst_Common(nullptr, Record::size(), nullptr), api::kEngBadOpCode);
    EXPECT_EQ(VSR_Check_SrcDst_Common(r.data(), Record::size() - 1, nullptr), api::kEngBadOpCode);
    // A local image and a local folder: the image handle is cleared.
    TestModelRoot man;
    r.Image("/tmp/none.iso").LocalTarget("/Volumes/x");
    r.U32(vsr::kOffImageHandle, 77);
    EXPECT_EQ(VSR_Check_SrcDst_Common(r.data(), Record::size(), &man), 0u);
    EXPECT_EQ(r.u32(vsr::kOffImageHandle), 0u);
    EXPECT_EQ(r.Folder(), "/Volumes/x");
    // An image partition that is not there: the lookup's error.
    Record gone;
    gone.ImageOn(&man, nullptr, "/boot.iso");
    EXPECT_NE(VSR_Check_SrcDst_Common(gone.data(), Record::size(), &man), 0u);
    Record target;
    target.Target(&man, nullptr, "");
    EXPECT_NE(VSR_Check_SrcDst_Common(target.data(), Record::size(), &man), 0u);
}

TEST(VsrRecord, InstallCheckCodesAndFolders) {
    TestModelRoot man;
    EXPECT_EQ(VSR_Check_SrcDst_Install(nullptr, &man), api::kEngBadParam);
    {
        Record r;
        r.SourceKind(2);
        EXPECT_EQ(VSR_Check_SrcDst_Install(r.data(), &man), api::kEngBadParam);
        r.SourceKind(0).LocalTarget("C:");
        EXPECT_EQ(VSR_Check_SrcDst_Install(r.data(), &man), 0u);
        EXPECT_EQ(r.u32(vsr::kOffSourceKind), 1u);
    }
    for (uint32_t os : {3u, 4u, 0u}) {
        Record r;
        r.Scenario(1).Os(os);
        EXPECT_EQ(VSR_Check_SrcDst_Install(r.data(), &man), api::kEngBadParam) << os;
    }
    {
        Record r;
        r.Scenario(7).Os(2);
        EXPECT_EQ(VSR_Check_SrcDst_Install(r.data(), &man), 0u);
        EXPECT_EQ(r.u32(vsr::kOffScenario), 2u) << "anything but 1 is the boot scenario";
    }
    struct Case {
        const char* folder;
        const char* after;
    } cases[] = {
        {"C:", "C:/vsr_inst"},      {"C:\\", "C:\\vsr_inst"},
        {"C:/", "C:/vsr_inst"},     {"/Volumes", "/Volumes/vsr_inst"},
        {"/Volumes/", "/Volumes/"}, {"D:/folder", "D:/folder"},
    };
    for (const Case& c : cases) {
        Record r;
        r.Os(1).LocalTarget(c.folder);
        EXPECT_EQ(VSR_Check_SrcDst_Install(r.data(), &man), 0u) << c.folder;
        EXPECT_EQ(r.Folder(), c.after) << c.folder;
    }
}

// The image path: the record's own when it opens, made absolute against
// the engine's working folder; else the settings' path, also absolute.
TEST_F(VsrChecks, ImagePathsAreAbsolute) {
    TestModelRoot man;
    const std::string iso = Path("boot.iso");
    ASSERT_TRUE(plat::testing::WriteFile(iso, "CD001"));
    {
        Record r;
        r.Image(iso).LocalTarget("/Volumes/x/y/z/w");
        EXPECT_EQ(VSR_Check_SrcDst_Install(r.data(), &man), 0u);
        EXPECT_EQ(r.ImagePath(), iso);
    }
    char* saved = g_currentDirectory;
    std::string work = m_dir / "work/";
    std::vector<char> workText(work.begin(), work.end());
    workText.push_back('\0');
    g_currentDirectory = workText.data();
    {
        // A relative path is the working folder's, not the process's.
        ASSERT_EQ(RunShell("mkdir -p " + Quote(work) + " && cp " + Quote(iso) + " " +
                           Quote(work + "rel.iso")),
                  0);
        Record r;
        r.Image("rel.iso").LocalTarget("/Volumes/x/y/z/w");
        EXPECT_EQ(VSR_Check_SrcDst_Install(r.data(), &man), 0u);
        EXPECT_EQ(r.ImagePath(), work + "rel.iso");
    }
    for (uint32_t os : {2u, 4u}) {
        Record r;
        r.Os(os).Image(Path("missing.iso")).LocalTarget("/Volumes/x/y/z/w");
        EXPECT_EQ(VSR_Check_SrcDst_Install(r.data(), &man), 0u);
        const std::string path = r.ImagePath();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(path[0], '/') << path;
        EXPECT_EQ(path.rfind(work, 0), 0u) << path;
        EXPECT_NE(path.find(os == 4 ? "winpe_bootcd.iso" : "bootcd.iso"), std::string::npos)
            << path;
    }
    g_currentDirectory = saved;
}

// A disk model over two MBR disks with FAT volumes.
class VsrDisks : public VsrChecks {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mdir", "dd");
        m_disk0 = Path("disk0.img");
        m_disk1 = Path("disk1.img");
        MakeStandardDisk(m_disk0);
        MakeStandardDisk(m_disk1);
    }
    std::string m_disk0;
    std::string m_disk1;
};

TEST_F(VsrDisks, EmptyFolderOnAVolumeTheLibraryReads) {
    Model model({m_disk0});
    CPartition* fat = model.At(0, kFatStart);
    ASSERT_NE(fat, nullptr);
    Record r;
    r.Os(2).Target(model.Manager(), fat, "");
    r.U32(vsr::kOffTarget, 0);  // the flag byte only
    r.Target(model.Manager(), fat, "");
    EXPECT_EQ(VSR_Check_SrcDst_Common(r.data(), Record::size(), model.Manager()), 0u);
    EXPECT_EQ(r.u8(vsr::kOffTargetIsPart), 1u);
    EXPECT_EQ(VSR_Check_SrcDst_Install(r.data(), model.Manager()), 0u);
    EXPECT_EQ(r.Folder(), "/vsr_inst");
    EXPECT_EQ(r.u8(vsr::kOffTargetIsPart), 1u);
}

// An earlier installation's loader configuration redirects a local folder
// only when it lies on the disk that folder names.
TEST_F(VsrDisks, MarkerSearchStaysOnTheNamedDisk) {
    const std::string conf = Path("lilo.conf");
    ASSERT_TRUE(plat::testing::WriteFile(conf, "veridan_jboot\nimage=/etc/vsrlin\n"));
    const std::string foreign = Path("foreign.conf");
    ASSERT_TRUE(plat::testing::WriteFile(foreign, "image=/boot/vmlinuz\nlabel=linux\n"));
    auto put = [&](const std::string& image, uint64_t sector, const std::string& local) {
        std::string out;
        ASSERT_EQ(RunShell("mmd -i " + At(image, sector) + " ::/etc && mcopy -i " +
                               At(image, sector) + " " + Quote(local) + " ::/etc/lilo.conf",
                           &out),
                  0)
            << out;
    };
    put(m_disk1, kFatStart, conf);        // the other disk: marked
    put(m_disk0, kSecondStart, foreign);  // the named disk: someone else's
    Model model({m_disk0, m_disk1});
    CPartition* named = model.At(0, kFatStart);
    ASSERT_NE(named, nullptr);
    LetterAccess::Give(named, 'D');
    {
        Record r;
        r.LocalTarget("D:/vsr_inst");
        EXPECT_EQ(VSR_Check_SrcDst_Common(r.data(), Record::size(), model.Manager()), 0u);
        EXPECT_EQ(r.Folder(), "D:/vsr_inst") << "another disk's configuration picks nothing";
        EXPECT_EQ(r.u8(vsr::kOffTargetIsPart), 0u);
    }
    {
        Record r;
        r.LocalTarget("Q:/vsr_inst");
        EXPECT_EQ(VSR_Check_SrcDst_Common(r.data(), Record::size(), model.Manager()), 0u);
        EXPECT_EQ(r.Folder(), "Q:/vsr_inst") << "a letter of no disk searches nothing";
    }
    // The marked configuration on the named disk: the folder becomes that
    // partition's root, reached through the library.
    put(m_disk0, kFatStart, conf);
    Model again({m_disk0, m_disk1});
    CPartition* second = again.At(0, kSecondStart);
    ASSERT_NE(second, nullptr);
    LetterAccess::Give(second, 'D');
    Record r;
    r.LocalTarget("d:\\");
    EXPECT_EQ(VSR_Check_SrcDst_Common(r.data(), Record::size(), again.Manager()), 0u);
    EXPECT_EQ(r.Folder(), "/");
    EXPECT_EQ(r.u8(vsr::kOffTargetIsPart), 1u);
    ObjID_tag id{};
    std::memcpy(&id, static_cast<uint8_t*>(r.data()) + vsr::kOffTargetId, sizeof id);
    uint32_t e = 0;
    EXPECT_EQ(GetStubObj<CPartition>(again.Manager(), 0, &id, &e, 0, nullptr),
              again.At(0, kFatStart));
}

TEST_F(VsrDisks, TargetDiskCheckCodes) {
    // First partition at 63 is accepted, at 62 refused; no active
    // partition; no disk at all.
    struct Case {
        uint64_t start;
        bool active;
        uint32_t code;
    } cases[] = {{63, true, 0}, {62, true, 0x1111F}, {2048, false, 0x1111C}};
    for (const Case& c : cases) {
        MakeMbrDisk(m_disk0, 40, {{c.start, 40000, "c", c.active, "fat16"}});
        Model model({m_disk0});
        CDisk* disk = model.Disk(0);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(VSR_CheckTargetDiskForVsrInstall(model.Manager(), false, disk), c.code)
            << c.start;
    }
    TestModelRoot man;
    EXPECT_EQ(VSR_CheckTargetDiskForVsrInstall(&man, false, nullptr), 0x11117u);
}

TEST_F(VsrDisks, GptDiskIsRefusedForTheBootScenarioOnly) {
    ORV_REQUIRE_TOOL("sgdisk");
    ASSERT_EQ(RunShell("rm -f " + Quote(m_disk0) + " && truncate -s 40M " + Quote(m_disk0) +
                       " && sgdisk -n 1:2048:+20M -t 1:0700 " + Quote(m_disk0) + " >/dev/null"),
              0);
    Model model({m_disk0});
    CDisk* disk = model.Disk(0);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->DiskType, kDiskGpt);
    EXPECT_EQ(VSR_CheckTargetDiskForVsrInstall(model.Manager(), false, disk), 0x11117u);
    EXPECT_EQ(VSR_CheckTargetDiskForVsrInstall(model.Manager(), true, disk), 0u);
}

// A blank disk gets an empty table in write mode only; one with anything
// on its first sector is left alone.
TEST_F(VsrDisks, BlankDiskGetsATableOnlyWhenWriting) {
    ASSERT_EQ(RunShell("rm -f " + Quote(m_disk0) + " && truncate -s 40M " + Quote(m_disk0)), 0);
    const std::string before = plat::testing::Sha256Of(m_disk0);
    {
        Model model({m_disk0});
        ASSERT_NE(model.Disk(0), nullptr);
        EXPECT_EQ(InitDiskIfEmpty(model.Disk(0), 0, 0), 0u);
        VSR_CheckTargetDiskForVsrInstall(model.Manager(), false, model.Disk(0));
    }
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), before) << "virtual mode wrote";
    {
        Model model({m_disk0});
        PhysicalMode on;
        EXPECT_EQ(InitDiskIfEmpty(model.Disk(0), 0, 0), 0u);
    }
    const std::string sector = Sectors(m_disk0, 0, 1);
    EXPECT_EQ(uint8_t(sector[510]), 0x55);
    EXPECT_EQ(uint8_t(sector[511]), 0xAA);
    EXPECT_NE(base::LoadLe32(reinterpret_cast<const uint8_t*>(sector.data()) + 440), 0u);
    std::string out;
    EXPECT_EQ(RunShellStdout("sfdisk -d " + Quote(m_disk0), &out), 0) << out;
    EXPECT_EQ(out.find("start="), std::string::npos) << out;
    // Something that is not a table: untouched.
    ASSERT_EQ(
        RunShell("printf 'DATA' | dd of=" + Quote(m_disk0) +
                 " bs=1 seek=600 conv=notrunc status=none && dd if=/dev/zero of=" + Quote(m_disk0) +
                 " bs=512 count=1 conv=notrunc status=none && printf "
                 "'X' | dd of=" +
                 Quote(m_disk0) + " bs=1 seek=100 conv=notrunc status=none"),
        0);
    const std::string dirty = plat::testing::Sha256Of(m_disk0);
    {
        Model model({m_disk0});
        PhysicalMode on;
        EXPECT_EQ(InitDiskIfEmpty(model.Disk(0), 0, 0), 0u);
    }
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), dirty);
}

}  // namespace
