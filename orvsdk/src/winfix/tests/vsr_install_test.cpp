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

#include "archive/na_file.h"
#include "core/api/result_codes.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/testing/fake_layers.h"
#include "testing/tools.h"
#include "vsr_support.h"
#include "winfix/boot_manager.h"
#include "winfix/vsr_bootcfg.h"
#include "winfix/vsr_detect.h"
#include "winfix/vsr_install.h"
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

// Two disks with one signature: refused when writing, as the boot manager
// finds its disk by it; the check alone in virtual mode passes.
TEST_F(VsrDisks, NonUniqueSignatureIsRefusedWhenWriting) {
    const std::string before = plat::testing::Sha256Of(m_disk0);
    Model model({m_disk0, m_disk1});
    ASSERT_NE(model.Disk(1), nullptr);
    EXPECT_EQ(VSR_CheckTargetDiskForVsrInstall(model.Manager(), false, model.Disk(0)), 0u);
    {
        PhysicalMode on;
        EXPECT_EQ(VSR_CheckTargetDiskForVsrInstall(model.Manager(), false, model.Disk(0)),
                  0x1111Bu);
        EXPECT_EQ(VSR_CheckTargetDiskForVsrInstall(model.Manager(), true, model.Disk(0)), 0x1111Bu);
    }
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), before);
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
        // The image is nobody else's: the whole-disk claim of the commit
        // is granted.
        FakeLayers layers;
        layers.real = &model.Manager()->Layers();
        layers.lockFullDisk = [](uint32_t, int) { return 1; };
        layers.unlockFullDisk = [](uint32_t, int) {};
        model.Manager()->SetLayers(&layers);
        PhysicalMode on;
        EXPECT_EQ(InitDiskIfEmpty(model.Disk(0), 0, 0), 0u);
        model.Manager()->SetLayers(layers.real);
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

namespace {

// The acts over a disk image: an active FAT32 partition that receives the
// environment and a FAT16 partition after it, the boot CD image local.
class VsrActs : public VsrDisks {
protected:
    void SetUp() override {
        VsrDisks::SetUp();
        ORV_REQUIRE_TOOL("xorriso", "fsck.fat", "mmd", "mattrib");
        m_iso = Path("bootcd.iso");
        m_files = BootCdFiles();
        MakeIso(m_iso, m_files);
        m_savedDir = g_currentDirectory;
        m_work = Path("work") + "/";
        ASSERT_EQ(RunShell("mkdir -p " + Quote(m_work)), 0);
        m_workText.assign(m_work.begin(), m_work.end());
        m_workText.push_back('\0');
        g_currentDirectory = m_workText.data();
        m_table = SfdiskDump(m_disk0);
    }
    void TearDown() override { g_currentDirectory = m_savedDir; }

    // The record of an installation onto the FAT32 partition.
    Record OnFat(Model& model, uint32_t scenario, uint32_t os) {
        Record r;
        r.Scenario(scenario).Os(os).Image(m_iso).Target(model.Manager(), model.At(0, kFatStart),
                                                        "");
        return r;
    }
    std::string File(const std::string& path, bool* found = nullptr) {
        return VolumeFile(m_disk0, kFatStart, path, found);
    }
    bool Has(const std::string& path) {
        bool found = false;
        File(path, &found);
        return found;
    }
    void ExpectVolumesClean(const std::string& what, bool cut = false) {
        EXPECT_EQ(FsckFat(m_disk0, kFatStart, kFatSectors, cut), "") << what;
        EXPECT_EQ(FsckFat(m_disk0, kSecondStart, kSecondSectors), "") << what;
        EXPECT_EQ(SfdiskDump(m_disk0), m_table) << what;
    }
    void Put(const std::string& path, const std::string& bytes, uint64_t sector = kFatStart) {
        const std::string local = Path("put.tmp");
        ASSERT_TRUE(plat::testing::WriteFile(local, bytes));
        std::string cmd = "true";
        for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
            cmd += "; mmd -i " + At(m_disk0, sector) + " " + Quote("::" + path.substr(0, at)) +
                   " 2>/dev/null";
        }
        std::string out;
        ASSERT_EQ(RunShell(cmd + "; mcopy -o -i " + At(m_disk0, sector) + " " + Quote(local) + " " +
                               Quote("::" + path),
                           &out),
                  0)
            << out;
    }
    std::string Config(uint32_t scenario, bool withLinux, bool withDos) {
        const std::string slots[4] = {"/etc/vsrlin", "/etc/vsrrd.gz", "/etc/vsrdisk",
                                      "/etc/vsr.img"};
        return VSR_LoaderConfig(scenario, withLinux, withDos, slots);
    }

    std::string m_iso;
    std::map<std::string, std::string> m_files;
    std::string m_work;
    std::vector<char> m_workText;
    char* m_savedDir = nullptr;
    std::string m_table;
};

TEST_F(VsrActs, RecordLengthCodes) {
    Model model({m_disk0});
    Record r = OnFat(model, 2, 2);
    for (int act = 0; act < 3; ++act) {
        auto call = [&](void* record, size_t length) {
            return act == 0 ? VSR_PrepareFiles(model.Manager(), record, length, nullptr)
                   : act == 1
                       ? VSR_InstallFiles(model.Manager(), record, length)
                       : VSR_InstallRecoveryResource(model.Manager(), record, length, nullptr);
        };
        EXPECT_EQ(call(nullptr, Record::size()), api::kEngBadParam) << act;
        EXPECT_EQ(call(r.data(), Record::size() - 1), api::kEngParamTooSmall) << act;
    }
}

// The configuration text: the boot scenario with both entries has no
// "veridan_jboot" line and an empty line between the entries; the reboot
// scenario starts with the marker.
TEST_F(VsrActs, LoaderConfigurationText) {
    const std::string both = Config(2, true, true);
    const std::string linuxEntry =
        "image=/etc/vsrlin\nlabel=\"###NlenHlen\"\ninitrd=/etc/vsrrd.gz\n"
        "append=\"medialable= splash=silent vga=0x314 language=en_EN.UTF-8\"\n";
    const std::string dosEntry =
        "image=/etc/vsrdisk\nlabel=\"###NdenHden\"\ninitrd=/etc/vsr.img\n"
        "append=\"veridan_lang=en\"\n";
    const std::string reserve = [] {
        std::string s;
        for (int i = 0; i < 101; ++i) {
            s += std::string(80, '#') + "\n";
        }
        return s;
    }();
    ASSERT_EQ(reserve.size(), 8181u);
    const std::string zeros(16, '\0');
    EXPECT_EQ(both, linuxEntry + "\n" + dosEntry + "\n" + reserve + zeros);
    EXPECT_EQ(Config(1, true, false), "veridan_jboot\n" + linuxEntry + "\n" + reserve + zeros);
    EXPECT_EQ(Config(2, false, true), "veridan_jboot\n" + dosEntry + "\n" + reserve + zeros);
    EXPECT_EQ(Config(1, true, true),
              "veridan_jboot\n" + linuxEntry + "\n" + dosEntry + "\n" + reserve + zeros);
}

// Boot scenario, DOS and Linux: act 776 extracts every file of the table
// into the install folder and writes the configuration; act 777 moves the
// loader files into the root. Other files and the other volume stay.
TEST_F(VsrActs, BootScenarioPreparesAndInstalls) {
    Put("/docs/keep.txt", "user data");
    const std::string second = Sectors(m_disk0, kSecondStart, kSecondSectors);
    Model model({m_disk0});
    PhysicalMode on;
    Record r = OnFat(model, 2, 3);
    ASSERT_EQ(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), nullptr), 0u);
    EXPECT_EQ(r.Folder(), "/vsr_inst");
    for (const auto& [path, bytes] : m_files) {
        if (path == "/vsr/gptmbr.bin") {
            EXPECT_FALSE(Has("/vsr_inst/vsr/gptmbr.bin")) << "a reboot-scenario file";
            continue;
        }
        std::string target = path;
        if (path.rfind("/vsr/plug_in", 0) == 0) {
            target = "/RI2005/" + path.substr(5);
        } else if (path.rfind("/vsr/", 0) != 0 && path.rfind("/dos/", 0) != 0) {
            target = "/etc" + path;
        } else if (path.rfind("/dos/", 0) == 0) {
            target = "/vsr/dos/" + path.substr(5);
        }
        EXPECT_TRUE(File("/vsr_inst" + target) == bytes) << path;
    }
    EXPECT_EQ(File("/vsr_inst/etc/lilo.con"), Config(2, true, true));
    ExpectVolumesClean("after act 776");
    ASSERT_EQ(VSR_InstallFiles(model.Manager(), r.data(), r.size()), 0u);
    EXPECT_TRUE(File("/etc/vsrlin") == m_files["/vmlinuzp"]);
    EXPECT_TRUE(File("/etc/vsrrd.gz") == m_files["/initrd.gz"]);
    EXPECT_TRUE(File("/etc/vsrdisk") == m_files["/memdisk"]);
    EXPECT_TRUE(File("/etc/vsr.img") == m_files["/dos.img"]);
    EXPECT_TRUE(File("/RI2005/plug_in.cfg") == m_files["/vsr/plug_in.cfg"]);
    // On FAT the boot manager reads the short name.
    EXPECT_EQ(File("/etc/lilo.con"), Config(2, true, true));
    EXPECT_FALSE(Has("/etc/lilo.vsr")) << "nothing was replaced";
    EXPECT_EQ(File("/docs/keep.txt"), "user data");
    EXPECT_TRUE(Sectors(m_disk0, kSecondStart, kSecondSectors) == second);
    ExpectVolumesClean("after act 777");
}

// What act 777 replaces keeps its first backup: a second run leaves the
// backups of the state before the first.
TEST_F(VsrActs, InstallTwiceKeepsTheFirstBackups) {
    Put("/etc/lilo.con", "image=/boot/vmlinuz\nlabel=linux\n");
    Record r;
    {
        Model model({m_disk0});
        PhysicalMode on;
        r = OnFat(model, 2, 2);
        ASSERT_EQ(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), nullptr), 0u);
    }
    // A kernel of someone else's where the installation puts its own.
    Put("/etc/vsrlin", "old kernel");
    Model model({m_disk0});
    PhysicalMode on;
    r = OnFat(model, 2, 2);
    r.Target(model.Manager(), model.At(0, kFatStart), "/vsr_inst");
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(VSR_InstallFiles(model.Manager(), r.data(), r.size()), 0u) << run;
    }
    EXPECT_TRUE(File("/etc/vsrlin") == m_files["/vmlinuzp"]);
    EXPECT_EQ(File("/etc/vsrlin.vsr"), "old kernel");
    EXPECT_EQ(File("/etc/lilo.vsr"), "image=/boot/vmlinuz\nlabel=linux\n");
    EXPECT_EQ(File("/etc/lilo.con"), Config(2, true, false));
    ExpectVolumesClean("after two installs");
    // A new preparation removes the installed files; the backups of what
    // they replaced are not the environment's.
    ASSERT_EQ(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), nullptr), 0u);
    EXPECT_FALSE(Has("/etc/vsrlin"));
}

// The reboot scenario with Linux: the configuration starts with the
// marker, and the restart log moves beside the environment.
TEST_F(VsrActs, RebootScenarioMovesTheRestartLog) {
    ASSERT_TRUE(plat::testing::WriteFile(Path("layout.ini"), "[settings]\n"));
    Model model({m_disk0});
    PhysicalMode on;
    VsrInstallHooks hooks;
    hooks.formRestartLog = [](void* context) {
        const std::string* dir = static_cast<const std::string*>(context);
        plat::testing::WriteFile(*dir + "restart.log", Content("pending", 5000));
        return 0u;
    };
    hooks.context = &m_work;
    Record r = OnFat(model, 1, 2);
    ASSERT_EQ(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), &hooks), 0u);
    EXPECT_EQ(File("/vsr_inst/vsr/lilo.con"), Config(1, true, false));
    EXPECT_TRUE(File("/vsr_inst/vsr/gptmbr.bin") == m_files["/vsr/gptmbr.bin"]);
    EXPECT_FALSE(Has("/vsr_inst/RI2005/plug_in.bin")) << "a boot-scenario file";
    EXPECT_TRUE(File("/vsr_inst/vsr/linux/restart.log") == Content("pending", 5000));
    EXPECT_EQ(File("/vsr_inst/vsr/linux/layout.ini"), "[settings]\n");
    EXPECT_NE(::access((m_work + "restart.log").c_str(), F_OK), 0) << "the local copy stays";
    ExpectVolumesClean("after act 776");
}

// A restart log that cannot be copied (it does not fit on the volume)
// stays where it is: it is the only list of the pending operations.
TEST_F(VsrActs, RestartLogStaysWhenItsCopyFails) {
    Model model({m_disk0});
    PhysicalMode on;
    VsrInstallHooks hooks;
    hooks.formRestartLog = [](void* context) {
        const std::string* dir = static_cast<const std::string*>(context);
        plat::testing::WriteFile(*dir + "restart.log", std::string(60u << 20, 'R'));
        return 0u;
    };
    hooks.context = &m_work;
    Record r = OnFat(model, 1, 2);
    EXPECT_NE(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), &hooks), 0u);
    EXPECT_EQ(plat::testing::ReadFile(m_work + "restart.log").size(), size_t(60u << 20));
    EXPECT_FALSE(Has("/vsr_inst/vsr/linux/restart.log")) << "no half copy";
    ExpectVolumesClean("after the failed copy");
}

// An image that lacks one Linux file: the other rows extract, the answer is
// 0; the boot scenario leaves the Linux entry out, the reboot scenario
// writes it anyway.
TEST_F(VsrActs, MissingLinuxFile) {
    std::map<std::string, std::string> files = m_files;
    files.erase("/initrd.gz");
    MakeIso(m_iso, files);
    Model model({m_disk0});
    PhysicalMode on;
    Record boot = OnFat(model, 2, 3);
    ASSERT_EQ(VSR_PrepareFiles(model.Manager(), boot.data(), boot.size(), nullptr), 0u);
    EXPECT_EQ(File("/vsr_inst/etc/lilo.con"), Config(2, false, true));
    EXPECT_TRUE(File("/vsr_inst/etc/vmlinuzp") == m_files["/vmlinuzp"]);
    // Act 777 misses the file, installs the rest and says so.
    EXPECT_EQ(VSR_InstallFiles(model.Manager(), boot.data(), boot.size()), api::kEngCannotOpen);
    EXPECT_TRUE(File("/etc/vsr.img") == m_files["/dos.img"]);
    EXPECT_FALSE(Has("/etc/vsrrd.gz"));
    EXPECT_EQ(File("/etc/lilo.con"), Config(2, false, true)) << "DOS and Linux: still installed";
    ASSERT_TRUE(plat::testing::WriteFile(m_work + "restart.log", "pending"));
    Record reboot = OnFat(model, 1, 2);
    ASSERT_EQ(VSR_PrepareFiles(model.Manager(), reboot.data(), reboot.size(), nullptr), 0u);
    EXPECT_EQ(File("/vsr_inst/vsr/lilo.con"), Config(1, true, false));
    ExpectVolumesClean("after the acts");
}

// An image that does not open: 0x10023, no configuration, and the
// earlier installation stays; act 780 answers the same without trying
// Windows PE.
TEST_F(VsrActs, ImageThatDoesNotOpen) {
    Model model({m_disk0});
    PhysicalMode on;
    {
        Record first = OnFat(model, 2, 2);
        ASSERT_EQ(VSR_PrepareFiles(model.Manager(), first.data(), first.size(), nullptr), 0u);
        ASSERT_EQ(VSR_InstallFiles(model.Manager(), first.data(), first.size()), 0u);
    }
    const std::string before = plat::testing::Sha256Of(m_disk0);
    Record r = OnFat(model, 2, 2);
    r.Image(Path("nothing.iso"));
    // The settings' image is no better here.
    EXPECT_EQ(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), nullptr), api::kEngCannotOpen);
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), before) << "the earlier installation stays";
    EXPECT_TRUE(Has("/etc/vsrlin"));
    Record winPe;
    winPe.Scenario(2).Os(4).Image(Path("nothing.iso"));
    winPe.Target(model.Manager(), model.At(0, kSecondStart), "");
    EXPECT_EQ(VSR_PrepareFiles(model.Manager(), winPe.data(), winPe.size(), nullptr),
              api::kEngCannotOpen);
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), before);
    int configCalls = 0;
    VsrInstallHooks hooks;
    hooks.installConfigBM = [](void* context, void*, size_t) {
        ++*static_cast<int*>(context);
        return 0u;
    };
    hooks.context = &configCalls;
    Record all = OnFat(model, 2, 2);
    all.Image(Path("nothing.iso"));
    EXPECT_EQ(VSR_InstallRecoveryResource(model.Manager(), all.data(), all.size(), &hooks),
              api::kEngCannotOpen);
    EXPECT_EQ(all.u32(vsr::kOffOsKind), 2u) << "no Windows PE fall-back";
    EXPECT_EQ(configCalls, 0);
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), before);
}

// A record refused for its values removes no earlier installation.
TEST_F(VsrActs, BadRecordRemovesNothing) {
    Model model({m_disk0});
    PhysicalMode on;
    Record r = OnFat(model, 2, 2);
    ASSERT_EQ(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), nullptr), 0u);
    ASSERT_EQ(VSR_InstallFiles(model.Manager(), r.data(), r.size()), 0u);
    const std::string before = plat::testing::Sha256Of(m_disk0);
    Record bad = OnFat(model, 2, 5);
    EXPECT_EQ(VSR_PrepareFiles(model.Manager(), bad.data(), bad.size(), nullptr),
              api::kEngBadParam);
    EXPECT_EQ(VSR_InstallFiles(model.Manager(), bad.data(), bad.size()), api::kEngBadParam);
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), before);
    EXPECT_TRUE(Has("/etc/vsrlin"));
}

// Virtual mode: the checks run and rewrite the record, nothing is written.
TEST_F(VsrActs, VirtualModeWritesNothing) {
    const std::string before = plat::testing::Sha256Of(m_disk0);
    Model model({m_disk0});
    for (uint32_t scenario : {1u, 2u}) {
        Record r = OnFat(model, scenario, 2);
        EXPECT_EQ(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), nullptr), 0u);
        EXPECT_EQ(r.Folder(), "/vsr_inst");
        EXPECT_EQ(VSR_InstallFiles(model.Manager(), r.data(), r.size()), 0u);
    }
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), before);
}

// The fall-back of act 780: an image without the Linux files but with the
// boot manager's files under "RI2005" becomes a Windows PE installation in
// the root of the (not bootable) target; act 779 follows.
TEST_F(VsrActs, WinPeFallBack) {
    std::map<std::string, std::string> files;
    for (const auto& [path, bytes] : BootCdFiles(true)) {
        if (path.rfind("/I386/", 0) == 0 || path.rfind("/sources/", 0) == 0 ||
            path.rfind("/RI2005/", 0) == 0) {
            files[path] = bytes;
        }
    }
    MakeIso(m_iso, files);
    Model model({m_disk0});
    PhysicalMode on;
    int configCalls = 0;
    VsrInstallHooks hooks;
    hooks.installConfigBM = [](void* context, void*, size_t) {
        ++*static_cast<int*>(context);
        return 0u;
    };
    hooks.context = &configCalls;
    Record r;
    r.Scenario(0).Image(m_iso).Target(model.Manager(), model.At(0, kSecondStart), "");
    ASSERT_EQ(VSR_InstallRecoveryResource(model.Manager(), r.data(), r.size(), &hooks), 0u);
    EXPECT_EQ(r.u32(vsr::kOffOsKind), 4u);
    EXPECT_EQ(r.u32(vsr::kOffScenario), 2u);
    EXPECT_EQ(configCalls, 1);
    auto file = [&](const std::string& path) { return VolumeFile(m_disk0, kSecondStart, path); };
    EXPECT_TRUE(file("/NTDETECT.COM") == files["/I386/NTDETECT.COM"]);
    EXPECT_TRUE(file("/NTLDR") == files["/I386/SETUPLDR.BIN"]);
    EXPECT_TRUE(file("/MININT/SETUPLDR.BIN") == files["/I386/SETUPLDR.BIN"]);
    EXPECT_TRUE(file("/sources/boot.wim") == files["/sources/boot.wim"]);
    EXPECT_EQ(Mdir(m_disk0, kSecondStart, "/I386"), "") << "moved to MININT";
    std::string attrs;
    RunShellStdout("mattrib -i " + At(m_disk0, kSecondStart) + " ::/MININT", &attrs);
    EXPECT_NE(attrs.find('H'), std::string::npos) << attrs;
    EXPECT_NE(attrs.find('S'), std::string::npos) << attrs;
    // The boot manager's bootable partition is refused for Windows PE.
    Record active;
    active.Scenario(2).Image(m_iso).Target(model.Manager(), model.At(0, kFatStart), "");
    EXPECT_EQ(VSR_InstallRecoveryResource(model.Manager(), active.data(), active.size(), &hooks),
              0x11119u);
    ExpectVolumesClean("after the fall-back");
    // Without the boot manager's files no fall-back is tried.
    files.erase("/RI2005/boot.com");
    MakeIso(m_iso, files);
    Record none;
    none.Scenario(2).Image(m_iso).Target(model.Manager(), model.At(0, kSecondStart), "");
    EXPECT_EQ(VSR_InstallRecoveryResource(model.Manager(), none.data(), none.size(), &hooks),
              api::kEngRead);
    EXPECT_EQ(none.u32(vsr::kOffOsKind), 2u);
}

// The whole road: act 780 (776, 777 and the boot manager of 779) on the
// MBR disk, act 783 finds the environment, act 778 takes it away again:
// the boot sectors are what they were, the user's files stay, the
// environment's names are gone.
TEST_F(VsrActs, InstallFindAndRemove) {
    Put("/docs/keep.txt", "user data");
    // The user's own file in a folder the environment also uses.
    Put("/etc/notes.txt", "mine");
    const std::string boot = Sectors(m_disk0, 0, 63);
    const std::string second = Sectors(m_disk0, kSecondStart, kSecondSectors);
    const int pause = g_bootManInitPause;
    g_bootManInitPause = -1;
    Model model({m_disk0});
    PhysicalMode on;
    VsrInstallHooks hooks;
    hooks.installConfigBM = [](void* context, void* record, size_t length) {
        return VSR_InstallConfigBM(static_cast<CModelRoot*>(context), record, length);
    };
    hooks.context = model.Manager();
    Record r = OnFat(model, 2, 3);
    ASSERT_EQ(VSR_InstallRecoveryResource(model.Manager(), r.data(), r.size(), &hooks), 0u);
    EXPECT_EQ(r.u32(vsr::kOffOsKind), 2u) << "act 780 installs Linux";
    EXPECT_FALSE(Sectors(m_disk0, 0, 1) == boot.substr(0, 512)) << "the boot manager is in";
    EXPECT_TRUE(File("/etc/vsrlin") == m_files["/vmlinuzp"]);
    bool saved = false;
    // The signature, then the sectors (whatever the saving code appends).
    EXPECT_TRUE(File("/vsr/oldmbrs.bin", &saved).substr(4, boot.size()) == boot);
    EXPECT_TRUE(saved);
    ExpectVolumesClean("after act 780");

    Record found;
    found.Target(model.Manager(), model.At(0, kFatStart), "");
    ASSERT_EQ(VSR_IsEnvInstalled(model.Manager(), found.data(), found.size()), 0u);
    EXPECT_EQ(found.u32(vsr::kOffInstalled), 1u);
    EXPECT_EQ(found.u32(vsr::kOffOsKind), 2u);

    Record gone;
    gone.Scenario(2).Os(3).Target(model.Manager(), model.At(0, kFatStart), "");
    ASSERT_EQ(VSR_RestoreFiles(model.Manager(), gone.data(), gone.size()), 0u);
    g_bootManInitPause = pause;
    EXPECT_TRUE(Sectors(m_disk0, 0, 63) == boot) << "sectors 0 to 62 as before";
    EXPECT_TRUE(Sectors(m_disk0, kSecondStart, kSecondSectors) == second);
    EXPECT_EQ(File("/docs/keep.txt"), "user data");
    EXPECT_EQ(File("/etc/notes.txt"), "mine");
    for (const char* name :
         {"/etc/vsrlin", "/etc/lilo.con", "/vsr/oldmbrs.bin", "/vsr_inst", "/RI2005/plug_in.bin"}) {
        EXPECT_FALSE(Has(name)) << name;
    }
    ExpectVolumesClean("after act 778");
    Record again;
    again.Target(model.Manager(), model.At(0, kFatStart), "");
    EXPECT_EQ(VSR_IsEnvInstalled(model.Manager(), again.data(), again.size()), api::kEngCannotOpen);
    EXPECT_EQ(again.u32(vsr::kOffInstalled), 0u);
}

// The image on a partition's volume (read through the file-system
// library) and DOS in the reboot scenario: the DOS configuration and the
// restart log in the DOS folder.
TEST_F(VsrActs, ImageOnAVolumeAndDosReboot) {
    Put("/boot/bootcd.iso", plat::testing::ReadFile(m_iso), kSecondStart);
    Model model({m_disk0});
    PhysicalMode on;
    ASSERT_TRUE(plat::testing::WriteFile(m_work + "restart.log", "pending"));
    Record r;
    r.Scenario(1).Os(1).ImageOn(model.Manager(), model.At(0, kSecondStart), "/boot/bootcd.iso");
    r.Target(model.Manager(), model.At(0, kFatStart), "");
    ASSERT_EQ(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), nullptr), 0u);
    EXPECT_EQ(r.ImagePath(), "/boot/bootcd.iso");
    const std::string slots[4] = {"", "", "/etc/vsrdisk", "/etc/vsr.img"};
    EXPECT_EQ(File("/vsr_inst/vsr/doslilo.con"), VSR_LoaderConfig(1, false, true, slots));
    EXPECT_TRUE(File("/vsr_inst/vsr/dos/common.zip") == m_files["/dos/common.zip"]);
    EXPECT_TRUE(File("/vsr_inst/etc/dos.img") == m_files["/dos.img"]);
    EXPECT_FALSE(Has("/vsr_inst/etc/vmlinuzp")) << "no Linux for DOS";
    EXPECT_EQ(File("/vsr_inst/vsr/dos/restart.log"), "pending");
    ASSERT_EQ(VSR_InstallFiles(model.Manager(), r.data(), r.size()), 0u);
    EXPECT_TRUE(File("/etc/vsr.img") == m_files["/dos.img"]);
    EXPECT_EQ(File("/etc/lilo.con"), VSR_LoaderConfig(1, false, true, slots));
    ExpectVolumesClean("after the acts");
}

// A host install folder: act 776 fills it; act 777 needs the volume
// holding it and never takes the host's own root for one.
TEST_F(VsrActs, HostFolderTarget) {
    Model model({m_disk0});
    PhysicalMode on;
    const std::string folder = Path("host/vsr_inst");
    Record r;
    r.Scenario(2).Os(2).Image(m_iso).LocalTarget(folder);
    ASSERT_EQ(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), nullptr), 0u);
    EXPECT_TRUE(plat::testing::ReadFile(folder + "/etc/vmlinuzp") == m_files["/vmlinuzp"]);
    EXPECT_TRUE(plat::testing::ReadFile(folder + "/vsr/boot.com") == m_files["/vsr/boot.com"]);
    const bool hostHadIt = ::access("/etc/vsrlin", F_OK) == 0;
    EXPECT_EQ(VSR_InstallFiles(model.Manager(), r.data(), r.size()), api::kEngBadParam);
    EXPECT_EQ(::access("/etc/vsrlin", F_OK) == 0, hostHadIt);
}

// The fall-back with the boot manager's files in a folder of another
// partition instead of the image.
TEST_F(VsrActs, WinPeFallBackWithBootManagerFolder) {
    std::map<std::string, std::string> files;
    for (const auto& [path, bytes] : BootCdFiles(true)) {
        if (path.rfind("/I386/", 0) == 0 || path.rfind("/sources/", 0) == 0) {
            files[path] = bytes;
        }
    }
    MakeIso(m_iso, files);
    Put("/bm/mbr.com", BootManagerFile("mbr.com"));
    Put("/bm/boot.com", BootManagerFile("boot.com"));
    Model model({m_disk0});
    PhysicalMode on;
    int configCalls = 0;
    VsrInstallHooks hooks;
    hooks.installConfigBM = [](void* context, void*, size_t) {
        ++*static_cast<int*>(context);
        return 0u;
    };
    hooks.context = &configCalls;
    Record r;
    r.Scenario(2).Image(m_iso).Target(model.Manager(), model.At(0, kSecondStart), "");
    r.BmFiles(model.Manager(), model.At(0, kFatStart), "/bm");
    EXPECT_EQ(VSR_InstallRecoveryResource(model.Manager(), r.data(), r.size(), &hooks), 0u);
    EXPECT_EQ(r.u32(vsr::kOffOsKind), 4u);
    EXPECT_EQ(configCalls, 1);
    EXPECT_TRUE(VolumeFile(m_disk0, kSecondStart, "/NTLDR") == files["/I386/SETUPLDR.BIN"]);
    // A host folder named by a relative path is not looked in.
    Record relative;
    relative.Scenario(2).Image(m_iso).Target(model.Manager(), model.At(0, kSecondStart), "");
    relative.BmFiles(model.Manager(), nullptr, "bm");
    EXPECT_EQ(
        VSR_InstallRecoveryResource(model.Manager(), relative.data(), relative.size(), &hooks),
        api::kEngRead);
}

// Power cut after the k-th write of acts 776 and 777: the table, the
// other volume and the user's files stay, the volume passes fsck.fat.
TEST_F(VsrActs, CutSweepOfTheInstall) {
    Put("/docs/keep.txt", "user data");
    Put("/etc/lilo.con", "image=/boot/vmlinuz\nlabel=linux\n");
    const std::string pristine = Path("pristine.img");
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(m_disk0) + " " + Quote(pristine)), 0);
    const std::string second = Sectors(m_disk0, kSecondStart, kSecondSectors);
    // The writes of a whole run, counted first.
    int total = 0;
    {
        Model model({m_disk0});
        PhysicalMode on;
        model.Device(0)->writes = 0;
        Record r = OnFat(model, 2, 2);
        ASSERT_EQ(VSR_PrepareFiles(model.Manager(), r.data(), r.size(), nullptr), 0u);
        ASSERT_EQ(VSR_InstallFiles(model.Manager(), r.data(), r.size()), 0u);
        total = model.Device(0)->writes;
    }
    ASSERT_GT(total, 0);
    const int step = total > 24 ? total / 24 : 1;
    int cuts = 0;
    for (int cut = 0; cut <= total; cut += step) {
        const std::string what =
            "cut at write " + std::to_string(cut) + " of " + std::to_string(total);
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(m_disk0)), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            Model model({m_disk0});
            PhysicalMode on;
            model.Device(0)->writes = 0;
            model.Device(0)->cutAt = cut;
            Record r = OnFat(model, 2, 2);
            uint32_t e = VSR_PrepareFiles(model.Manager(), r.data(), r.size(), nullptr);
            if (e == 0) {
                e = VSR_InstallFiles(model.Manager(), r.data(), r.size());
            }
            ::_exit(e == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << what;
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == ImageDevice::kCutExitStatus) << what << ": " << code;
        cuts += code == ImageDevice::kCutExitStatus ? 1 : 0;
        ExpectVolumesClean(what, true);
        EXPECT_EQ(File("/docs/keep.txt"), "user data") << what;
        EXPECT_TRUE(Sectors(m_disk0, kSecondStart, kSecondSectors) == second) << what;
        // The foreign configuration is either in place or kept as backup.
        const std::string conf = File("/etc/lilo.con");
        EXPECT_TRUE(conf == "image=/boot/vmlinuz\nlabel=linux\n" ||
                    File("/etc/lilo.vsr") == "image=/boot/vmlinuz\nlabel=linux\n")
            << what;
    }
    EXPECT_GT(cuts, 0);
}

}  // namespace
