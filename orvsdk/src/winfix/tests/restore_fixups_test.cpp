// The Windows side of restores from archives: a FAT32 Windows volume (its
// SYSTEM hive grown with hivexregedit, a BCD store beside it) backed up by
// the model, restored at another place of another disk and as a whole disk,
// then read back with hivexget, sfdisk and fsck.fat.
#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_records.h"
#include "ntsearch_support.h"
#include "stub1/arc/arc.h"
#include "stub1/oper_statistic.h"
#include "stub1/testing/arc_run_kit.h"
#include "stub1/testing/fake_layers.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/windows_fixups.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "winfix/nt_searcher.h"

namespace {

using namespace nt_test;
using bcd_test::Binary;
using bcd_test::Dword;
using bcd_test::MakeStore;
using bcd_test::RegText;
using bcd_test::Str;
using bcd_test::Sz;
using plat::testing::WriteFile;

constexpr uint32_t kSigA = 0x5A5A1111;
constexpr uint32_t kSigB = 0x6B6B2222;
constexpr uint64_t kSector = 512;
constexpr uint64_t kWin = 2048;
constexpr uint64_t kWinSectors = 131072;
constexpr uint64_t kOther = 135168;  // the other disk's first partition
constexpr uint64_t kOtherSectors = 16384;
constexpr uint64_t kMoved = 153600;  // where the restore puts Windows there
constexpr const char* kSystem = "/Windows/System32/config/SYSTEM";

void Sh(const std::string& command) {
    std::string out;
    ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
}

std::string Hex12(uint32_t signature, uint64_t offset) {
    const Bytes b = Mbr12(signature, offset);
    std::string out;
    char two[3];
    for (uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

class RestoreFixups : public ModelFixture {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::MissingTool({"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld",
                                         "cpp", "sfdisk", "mkfs.fat", "mcopy", "hivexregedit",
                                         "hivexget", "fsck.fat", "perl", "mkntfs", "ntfscat",
                                         "ntfsfix"})
                 .empty()) {
            return;
        }
        suite_ = new plat::testing::TempDir();
        const std::string d = suite_->path();
        const std::string kernel = BuildKernel(d, "x86_64", "10,0,19041,1");
        RegText sys;
        sys.Value("MountedDevices", "\\DosDevices\\C:", Binary(Mbr12(kSigA, kWin * kSector)));
        sys.Value("Select", "Current", Dword(1));
        sys.Value("ControlSet001\\Control", "ServicesPipeTimeout", Dword(120000));
        sys.Value("ControlSet001\\Control\\ProductOptions", "ProductType", Sz("WinNT"));
        WriteFile(d + "/system", Str(MakeStore(sys, d)));
        RegText store;
        store.Value("Description", "KeyName", Sz("BCD00000000"));
        WriteFile(d + "/bcd", Str(MakeStore(store, d)));
        WriteFile(d + "/notes.txt", "files of the user\n");
        WriteFile(d + "/bootstat", std::string(65536, '\0'));
        FatContent win;
        win.folders = {"/Windows/System32/config", "/Boot", "/Users"};
        win.files = {{kernel, "/Windows/System32/ntoskrnl.exe"},
                     {d + "/system", kSystem},
                     {d + "/bcd", "/Boot/BCD"},
                     {d + "/bootstat", "/Windows/bootstat.dat"},
                     {d + "/notes.txt", "/Users/notes.txt"}};
        MakeFat(d + "/win.fat", 64, 32, "WINDOWS", win);
        // The same tree on NTFS: mkntfs, then our driver fills it.
        const std::string tree = d + "/tree";
        std::string put = "mkdir -p " + Quote(tree);
        for (const auto& [from, to] : win.files) {
            const std::string at = tree + to;
            put += " && mkdir -p " + Quote(at.substr(0, at.rfind('/'))) + " && cp " + Quote(from) +
                   " " + Quote(at);
        }
        Sh(put + " && truncate -s " + std::to_string(kWinSectors * kSector) + " " +
           Quote(d + "/win.ntfs") + " && mkntfs -q -F -Q -L WINDOWS -p " + std::to_string(kWin) +
           " -H 255 -S 63 " + Quote(d + "/win.ntfs") + " && " + Quote(plat::testing::Vozdfs()) +
           " put " + Quote(d + "/win.ntfs") + " " + Quote(tree) + " / >/dev/null");
        ntfsSource_ = d + "/n.img";
        SourceDisk(ntfsSource_, "7", d + "/win.ntfs");
        source_ = d + "/a.img";
        SourceDisk(source_, "c", d + "/win.fat");
    }
    // A 128 MiB MBR disk whose one partition of `type` at kWin holds the
    // volume image `volume`.
    static void SourceDisk(const std::string& image, const std::string& type,
                           const std::string& volume) {
        Sh("truncate -s 128M " + Quote(image) + " && printf 'label: dos\\nlabel-id: 0x5a5a1111\\n" +
           std::to_string(kWin) + "," + std::to_string(kWinSectors) + "," + type +
           "\\n' | sfdisk -q " + Quote(image) + " && dd if=" + Quote(volume) +
           " of=" + Quote(image) + " bs=512 seek=" + std::to_string(kWin) +
           " conv=notrunc,sparse status=none");
    }
    static void TearDownTestSuite() {
        delete suite_;
        suite_ = nullptr;
    }
    void SetUp() override {
        ModelFixture::SetUp();
        NT_REQUIRE_KERNEL_TOOLS();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "hivexregedit", "hivexget", "fsck.fat",
                         "perl", "mkntfs", "ntfscat", "ntfsfix");
        ASSERT_NE(suite_, nullptr);
        GrantFullDisk();
        m_a = m_dir / "a.img";
        Sh("cp --sparse=always " + Quote(source_) + " " + Quote(m_a));
        m_sums = Sums(m_a, kWin);
    }
    void TearDown() override {
        Reg_ClearPostChRefItems();
        Forget();
        ModelFixture::TearDown();
    }

    // The model of the images, disk i on image i, each volume read.
    CComputer* BuildModel(const std::vector<std::string>& images) {
        Forget();
        m_devices.clear();
        std::vector<api::IDeviceRWBlock*> list;
        for (size_t i = 0; i < images.size(); ++i) {
            m_devices.push_back(std::make_unique<ImageDevice>(images[i], uint32_t(i)));
            list.push_back(m_devices.back().get());
        }
        EXPECT_EQ(CreateFDisk(list.data(), uint32_t(list.size()), m_mm, m_log, &m_fdisk), 0u);
        EXPECT_EQ(BuildComputer(m_fdisk->GetRootItem()->GetChild(), m_man.get(), m_fdisk, false),
                  0u);
        CComputer* comp = m_man->GetComputer();
        for (size_t i = 0; i < images.size(); ++i) {
            if (CDisk* d = comp->GetDiskByNumber(uint32_t(i))) {
                for (CPartition* p : Used(d)) {
                    p->InitFileSystemData();
                }
            }
        }
        return comp;
    }

    // The other disk: a small data partition, then the free room Windows
    // is restored into (its partition made there, without a file system).
    std::string OtherDisk(bool withTarget, const char* type = "c") {
        const std::string b = m_dir / "b.img";
        std::string table = "label: dos\\nlabel-id: 0x6b6b2222\\n" + std::to_string(kOther) + "," +
                            std::to_string(kOtherSectors) + ",83\\n";
        if (withTarget) {
            table +=
                std::to_string(kMoved) + "," + std::to_string(kWinSectors) + "," + type + "\\n";
        }
        Sh("rm -f " + Quote(b) + " && truncate -s 256M " + Quote(b) + " && printf '" + table +
           "' | sfdisk -q " + Quote(b));
        return b;
    }

    // Backs up the Windows partition (or with `disk` its whole disk).
    void Backup(const std::string& path, bool disk) {
        CDisk* source = BuildModel({m_a})->GetDiskByNumber(0);
        ASSERT_NE(source, nullptr);
        const std::vector<uint8_t> record = arcrun::BackupRecord(path);
        uint32_t r = 1;
        {
            CNewArchive arc(m_man.get());
            ASSERT_EQ(arc.SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(record.data())), 0u);
            PhysicalMode on;
            r = disk ? source->Vbf_ArcBackupObj(&arc, nullptr, nullptr, 0, 100)
                     : source->GetPartByStart(kWin)->Vbf_ArcBackupObj(&arc, nullptr, nullptr, 0,
                                                                      100);
        }
        Forget();
        ASSERT_EQ(r, 0u);
    }

    // Restores `path` onto the partition at `sector` of disk 1 of the
    // model of both images (or onto the whole disk 1); the device of disk 1
    // goes after `budget` writes.
    uint32_t Restore(const std::string& b, const std::string& path, bool disk, int budget = -1,
                     int* writes = nullptr, uint32_t* warnings = nullptr) {
        CDisk* target = BuildModel({m_a, b})->GetDiskByNumber(1);
        EXPECT_NE(target, nullptr);
        if (target == nullptr) {
            return 1;
        }
        m_devices[1]->writes = 0;
        m_devices[1]->writeBudget = budget;
        CNewArchive arc(m_man.get());
        EXPECT_EQ(arcrun::CreateOver(&arc, path), 0u);
        arcrun::SetRestoreRecord(&arc);
        uint32_t r = 0;
        {
            COperStatistic stat(&g_progressFuncs, nullptr);
            PhysicalMode on;
            if (disk) {
                r = target->Vbf_ArcRestore(&arc);
            } else {
                CPartition* part = target->GetPartByStart(kMoved);
                EXPECT_NE(part, nullptr);
                r = part != nullptr ? part->Vbf_ArcRestore(&arc, 0, 1, 0, 100) : 1;
            }
            if (warnings != nullptr) {
                *warnings = stat.GetWarnings();
            }
        }
        arc.Close(1);
        if (writes != nullptr) {
            *writes = m_devices[1]->writes;
        }
        m_devices[1]->writeBudget = -1;
        Forget();
        return r;
    }

    // A file of the volume at that sector, by mtools or (NTFS) ntfscat.
    std::string Take(const std::string& image, uint64_t sector, const char* path,
                     const std::string& local) {
        if (!m_ntfs) {
            return TakeFile(image, sector * kSector, path, local);
        }
        const std::string vol = m_dir / "vol.ntfs";
        Sh("rm -f " + Quote(vol) + " " + Quote(local) + " && dd if=" + Quote(image) +
           " of=" + Quote(vol) + " bs=512 skip=" + std::to_string(sector) +
           " count=" + std::to_string(kWinSectors) + " conv=sparse status=none && ntfscat " +
           Quote(vol) + " " + Quote(path) + " > " + Quote(local));
        return local;
    }

    // The SHA-256 of the volume's user file and kernel.
    std::string Sums(const std::string& image, uint64_t sector) {
        std::string out;
        for (const char* f : {"/Users/notes.txt", "/Windows/System32/ntoskrnl.exe"}) {
            out += plat::testing::Sha256Of(Take(image, sector, f, m_dir / "sum.bin")) + "\n";
        }
        return out;
    }

    // The C: value of the volume's SYSTEM hive, by hivexget.
    std::string DriveC(const std::string& image, uint64_t sector) {
        const std::string hive = Take(image, sector, kSystem, m_dir / "system.hiv");
        std::string out;
        RunShellStdout("hivexget " + Quote(hive) +
                           " MountedDevices '\\DosDevices\\C:' | od -An "
                           "-tx1 -v | tr -d ' \\n'",
                       &out);
        return out;
    }

    int CheckFat(const std::string& image, uint64_t sector, uint64_t count) {
        const std::string vol = m_dir / "check.fat";
        RunShell("rm -f " + Quote(vol) + " && dd if=" + Quote(image) + " of=" + Quote(vol) +
                 " bs=512 skip=" + std::to_string(sector) + " count=" + std::to_string(count) +
                 " status=none");
        return RunShell((m_ntfs ? "ntfsfix -n " : "fsck.fat -n ") + Quote(vol) +
                        " >/dev/null 2>&1");
    }

    // The sfdisk line of the partition at that start, the image's name out.
    static std::string Line(const std::string& image, uint64_t start) {
        std::string out;
        RunShellStdout("sfdisk -d " + Quote(image) + " | grep 'start= *" + std::to_string(start) +
                           ",' | sed 's/^[^:]*: //'",
                       &out);
        return out;
    }

    void RestoredElsewhere(bool ntfs);

    static plat::testing::TempDir* suite_;
    static std::string source_;
    static std::string ntfsSource_;
    bool m_ntfs = false;
    std::string m_a;
    std::string m_sums;
};

plat::testing::TempDir* RestoreFixups::suite_ = nullptr;
std::string RestoreFixups::source_;
std::string RestoreFixups::ntfsSource_;

// A partition restored at another place of another disk: its Windows names
// C: by the new disk's signature and the new offset, the disk that had no
// active partition starts it, and the files are the archive's.
TEST_F(RestoreFixups, PartitionRestoredElsewhereLearnsItsPlace) {
    for (const bool ntfs : {false, true}) {
        SCOPED_TRACE(ntfs ? "NTFS" : "FAT32");
        m_ntfs = ntfs;
        if (ntfs) {
            Sh("cp --sparse=always " + Quote(ntfsSource_) + " " + Quote(m_a));
            m_sums = Sums(m_a, kWin);
        }
        RestoredElsewhere(ntfs);
    }
}

void RestoreFixups::RestoredElsewhere(bool ntfs) {
    EXPECT_EQ(DriveC(m_a, kWin), Hex12(kSigA, kWin * kSector));
    const std::string path = m_dir / (ntfs ? "ntfs.vbf" : "win.vbf");
    Backup(path, false);
    const std::string b = OtherDisk(true, ntfs ? "7" : "c");
    ASSERT_EQ(Restore(b, path, false), 0u);
    EXPECT_EQ(CheckFat(b, kMoved, kWinSectors), 0);
    EXPECT_EQ(Sums(b, kMoved), m_sums);
    EXPECT_EQ(DriveC(b, kMoved), Hex12(kSigB, kMoved * kSector));
    const std::string line = Line(b, kMoved);
    EXPECT_NE(line.find("bootable"), std::string::npos) << line;
    EXPECT_NE(line.find(ntfs ? "type=7" : "type=c"), std::string::npos) << line;
    // The partition that was there keeps its state.
    EXPECT_EQ(Line(b, kOther).find("bootable"), std::string::npos);
    // The source was only read.
    EXPECT_EQ(DriveC(m_a, kWin), Hex12(kSigA, kWin * kSector));
}

// The restore cut after each write of the target: the volume is either
// not one fsck.fat accepts or whole with the archive's files; run again,
// the restore completes with the hive corrected and the partition active.
TEST_F(RestoreFixups, PartitionRestoreCutAtEachWrite) {
    const std::string path = m_dir / "win.vbf";
    Backup(path, false);
    std::string b = OtherDisk(true);
    int total = 0;
    ASSERT_EQ(Restore(b, path, false, -1, &total), 0u);
    ASSERT_GT(total, 0);
    const int step = std::max(1, total / 25);
    for (int k = 0; k < total; k += (k < 8 ? 1 : step)) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        b = OtherDisk(true);
        // Once the volume and its table are back the Windows corrections
        // only warn: a cut is a failure or a warning, never a clean end.
        uint32_t warnings = 0;
        const uint32_t r = Restore(b, path, false, k, nullptr, &warnings);
        EXPECT_TRUE(r != 0 || warnings != 0) << r;
        if (CheckFat(b, kMoved, kWinSectors) == 0) {
            EXPECT_EQ(Sums(b, kMoved), m_sums);
        }
        if (k % 5 == 0) {
            ASSERT_EQ(Restore(b, path, false), 0u);
            EXPECT_EQ(CheckFat(b, kMoved, kWinSectors), 0);
            EXPECT_EQ(Sums(b, kMoved), m_sums);
            EXPECT_EQ(DriveC(b, kMoved), Hex12(kSigB, kMoved * kSector));
            EXPECT_NE(Line(b, kMoved).find("bootable"), std::string::npos);
        }
    }
}

// A whole-disk restore onto a disk whose signature another disk of the
// computer still carries: the disk keeps its own, the registry follows it,
// and with no active partition archived the Windows boot partition becomes
// the active one.
TEST_F(RestoreFixups, DiskRestoreTeachesTheNewSignatureAndStartsWindows) {
    const std::string path = m_dir / "disk.vbf";
    Backup(path, true);
    const std::string b = OtherDisk(false);
    ASSERT_EQ(Restore(b, path, true), 0u);
    std::string label;
    RunShellStdout("sfdisk -d " + Quote(b) + " | grep label-id", &label);
    EXPECT_NE(label.find("0x6b6b2222"), std::string::npos) << label;
    const std::string line = Line(b, kWin);
    EXPECT_NE(line.find("bootable"), std::string::npos) << line;
    EXPECT_NE(line.find("type=c"), std::string::npos) << line;
    EXPECT_EQ(CheckFat(b, kWin, kWinSectors), 0);
    EXPECT_EQ(Sums(b, kWin), m_sums);
    EXPECT_EQ(DriveC(b, kWin), Hex12(kSigB, kWin * kSector));
}

}  // namespace
