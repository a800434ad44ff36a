// orv_vdarc export, boot-test and convert (acts 869, 870 and 872) over an
// archive made with `orv_vdarc index` of a qemu-made VMDK drive of an
// sgdisk disk with a FAT32 and an NTFS partition. Burns go to the emulated
// burner 101 ('e'): the ISO files are listed by isoinfo, extracted by
// xorriso, the archives on them verified by orv_arc and read back into
// volumes that fsck.fat, ntfsfix, mtype and ntfscat check. The archive's
// own files never change (SHA-256), and refusals write nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

const std::string kTool = ORV_VDARC_TOOL;
const std::string kArc = ORV_ARC_TOOL;

constexpr uint64_t kFatStart = 2048;
constexpr uint64_t kFatSectors = 81920;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class VdarcExport : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("qemu-img", "sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "mcopy", "mtype",
                         "ntfscp", "ntfscat", "ntfsfix", "fsck.fat", "isoinfo", "xorriso",
                         "sha256sum");
        for (const char* d : {"/mac", "/mac/disks", "/mac/run", "/mac/root", "/mac/root/Library",
                              "/mac/root/Library/Application Support", "/arc", "/out"}) {
            ASSERT_EQ(::mkdir((m_dir.path() + d).c_str(), 0700), 0) << d;
        }
        ASSERT_TRUE(plat::testing::WriteFile(
            m_dir / "mac/system.json",
            "{\"os\": {\"name\": \"macOS\", \"version\": \"13.6.9\", \"build\": \"22G830\"}, "
            "\"sip\": {\"csr_active_config\": 0}, \"root_volume\": \"disk9s1\"}\n"));
        m_drive = m_dir / "arc/hdd-0.vmdk";
        m_index = m_dir / "arc/arc.vfi";
        std::string out;
        // 80 MiB GPT: a 40 MiB FAT32 from sector 2048, an NTFS to the end,
        // each with a file of its own.
        ASSERT_EQ(RunShell("cd " + Quote(m_dir.path()) +
                               " && truncate -s 80M disk.raw"
                               " && sgdisk -o -n 1:2048:+40M -t 1:0700 -n 2:0:0 -t 2:0700 disk.raw"
                               " >/dev/null && head -c 300000 /dev/urandom > fat.bin"
                               " && head -c 200000 /dev/urandom > ntfs.bin"
                               " && truncate -s 40M p1.img && mkfs.fat -F 32 p1.img >/dev/null"
                               " && mcopy -i p1.img fat.bin ::/fat.bin"
                               " && dd if=p1.img of=disk.raw bs=512 seek=2048 conv=notrunc"
                               " status=none",
                           &out),
                  0)
            << out;
        ASSERT_EQ(RunShellStdout("sfdisk -d " + Quote(m_dir / "disk.raw") +
                                     " | sed -n 's/.*disk.raw2 : start= *\\([0-9]*\\), size= "
                                     "*\\([0-9]*\\).*/\\1 \\2/p'",
                                 &out),
                  0);
        std::istringstream(out) >> m_ntfsStart >> m_ntfsSectors;
        ASSERT_GT(m_ntfsSectors, 0u) << out;
        ASSERT_EQ(RunShell("cd " + Quote(m_dir.path()) + " && truncate -s " +
                               std::to_string(m_ntfsSectors * 512) +
                               " p2.img && mkntfs -F -f -q -p " + std::to_string(m_ntfsStart) +
                               " p2.img >/dev/null 2>&1 && ntfscp p2.img ntfs.bin ntfs.bin"
                               " >/dev/null 2>&1 && dd if=p2.img of=disk.raw bs=512 seek=" +
                               std::to_string(m_ntfsStart) +
                               " conv=notrunc status=none && qemu-img convert -O vmdk disk.raw " +
                               Quote(m_drive),
                           &out),
                  0)
            << out;
        ASSERT_EQ(Tool("index " + Quote(m_index) + " " + Quote(m_drive), &out), 0) << out;
        m_before = ArchiveSums();
    }
    void TearDown() override {
        // The archive is read, never written.
        if (!HasFatalFailure() && !IsSkipped()) {
            EXPECT_EQ(ArchiveSums(), m_before);
        }
    }

    int Tool(const std::string& args, std::string* out = nullptr, const std::string& pre = "") {
        return RunShell(
            pre + "SIMMAC_ROOT=" + Quote(m_dir / "mac") + " " + Quote(kTool) + " " + args + " 2>&1",
            out);
    }
    int Arc(const std::string& args, std::string* out = nullptr) {
        return RunShell(
            "SIMMAC_ROOT=" + Quote(m_dir / "mac") + " " + Quote(kArc) + " " + args + " 2>&1", out);
    }
    std::string Sha(const std::string& path) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sha256sum " + Quote(path), &out), 0);
        return out.substr(0, 64);
    }
    // Every file of the archive folder but its lock files.
    std::map<std::string, std::string> ArchiveSums() {
        std::map<std::string, std::string> sums;
        for (const char* f : {"arc/hdd-0.vmdk", "arc/arc.vfi"}) {
            sums[f] = Sha(m_dir / f);
        }
        return sums;
    }
    std::vector<std::string> Listing(const std::string& folder) {
        std::string out;
        RunShellStdout("ls -A " + Quote(folder), &out);
        std::vector<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            names.push_back(line);
        }
        return names;
    }
    // The files at the root of an ISO image, as isoinfo -R -l lists them.
    std::set<std::string> IsoFiles(const std::string& iso) {
        std::string out;
        RunShellStdout("isoinfo -R -l -i " + Quote(iso), &out);
        std::set<std::string> files;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const size_t close = line.find(']');
            if (line.empty() || line[0] != '-' || close == std::string::npos) {
                continue;
            }
            std::string name = line.substr(close + 1);
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            files.insert(name);
        }
        return files;
    }
    void Extract(const std::string& iso, const std::string& to) {
        std::string out;
        ASSERT_EQ(RunShell("mkdir -p " + Quote(to) + " && xorriso -osirrox on -indev " +
                               Quote(iso) + " -extract / " + Quote(to) +
                               " >/dev/null 2>&1 && chmod -R u+w " + Quote(to),
                           &out),
                  0)
            << out;
    }

    TempDir m_dir;
    std::string m_drive, m_index;
    uint64_t m_ntfsStart = 0, m_ntfsSectors = 0;
    std::map<std::string, std::string> m_before;
};

// One partition of two selected: burnt as a partition archive IMG0.VBF on
// one emulated CD in the export's folder; the archive read back from the
// disc is the volume with its file.
TEST_F(VdarcExport, APartitionBurnsAsImg0OntoTheEmulatedCd) {
    struct Case {
        const char* part;
        uint64_t start, sectors;
        bool ntfs;
    };
    const Case cases[] = {
        {"0.1", m_ntfsStart, m_ntfsSectors, true},
        {"0.0", kFatStart, kFatSectors, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        const std::string folder = m_dir / (std::string("out/p") + c.part);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        std::string out;
        ASSERT_EQ(Tool("export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
                           " --name X --burn e --part " + c.part,
                       &out),
                  0)
            << out;
        // Only the disc image is written, and only into the folder given.
        EXPECT_EQ(Listing(folder), (std::vector<std::string>{"IMG0_0.iso"})) << out;
        EXPECT_FALSE(Exists(m_dir / "IMG0_0.iso"));
        const std::string iso = folder + "/IMG0_0.iso";
        const std::set<std::string> files = IsoFiles(iso);
        EXPECT_EQ(files.count("IMG0.VBF"), 1u) << out;
        EXPECT_EQ(files.count("INFO.TXT"), 1u);
        EXPECT_EQ(files.count("IMG1.VBF"), 0u);
        const std::string disc = folder + "/disc";
        Extract(iso, disc);
        ::unlink(iso.c_str());
        ASSERT_EQ(Arc("verify " + Quote(disc + "/IMG0.VBF"), &out), 0) << out;
        const std::string back = folder + "/back.img";
        ASSERT_EQ(RunShell(Quote(kArc) + " read " + Quote(disc + "/IMG0.VBF") + " 0 " +
                           std::to_string(c.sectors) + " > " + Quote(back)),
                  0);
        RunShell("rm -rf " + Quote(disc));
        if (c.ntfs) {
            EXPECT_EQ(RunShell("ntfsfix -n " + Quote(back), &out), 0) << out;
            ASSERT_EQ(
                RunShell("ntfscat " + Quote(back) + " ntfs.bin > " + Quote(folder + "/ntfs.bin")),
                0);
            EXPECT_EQ(Sha(folder + "/ntfs.bin"), Sha(m_dir / "ntfs.bin"));
        } else {
            EXPECT_EQ(RunShell("fsck.fat -n " + Quote(back), &out), 0) << out;
            ASSERT_EQ(
                RunShell("mtype -i " + Quote(back) + " ::/fat.bin > " + Quote(folder + "/fat.bin")),
                0);
            EXPECT_EQ(Sha(folder + "/fat.bin"), Sha(m_dir / "fat.bin"));
        }
        RunShell("rm -rf " + Quote(folder));
    }
}

// Every partition selected: the disk is burnt whole, its archive DISK.VBF
// beside the partition parts of IMG0 on the disc, and it verifies.
TEST_F(VdarcExport, AWholeDiskBurnsAsOneDiskArchive) {
    const std::string folder = m_dir / "out";
    std::string out;
    ASSERT_EQ(Tool("export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
                       " --name X --burn e",
                   &out),
              0)
        << out;
    const std::vector<std::string> made = Listing(folder);
    ASSERT_EQ(made.size(), 1u) << out;
    const std::string iso = folder + "/" + made[0];
    EXPECT_EQ(made[0].rfind("IMG0_", 0), 0u) << made[0];
    const std::set<std::string> files = IsoFiles(iso);
    EXPECT_EQ(files.count("DISK.VBF"), 1u) << out;
    EXPECT_EQ(files.count("IMG1.VBF"), 0u);
    const std::string disc = m_dir / "disc";
    Extract(iso, disc);
    ::unlink(iso.c_str());
    EXPECT_EQ(Arc("verify " + Quote(disc + "/DISK.VBF"), &out), 0) << out;
    RunShell("rm -rf " + Quote(disc));
}

// A disc whose image cannot be written whole never counts as burnt: the
// export fails and leaves no ISO file that looks finished.
TEST_F(VdarcExport, ABurnThatCannotWriteItsDiscFails) {
    const std::string folder = m_dir / "out";
    std::string out;
    EXPECT_NE(Tool("export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
                       " --name X --burn e --part 0.1",
                   &out, "trap '' XFSZ; ulimit -f 2048; "),
              0)
        << out;
    for (const std::string& f : Listing(folder)) {
        EXPECT_FALSE(f.size() >= 4 && f.compare(f.size() - 4, 4, ".iso") == 0) << f;
    }
}

// Export into a new VMDK archive: the new chain reads as the source does.
TEST_F(VdarcExport, ExportToVmdkReadsAsTheSource) {
    const std::string folder = m_dir / "out";
    std::string out;
    const int rc = Tool("export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
                            " --name copy --format vmdk",
                        &out);
    if (rc != 0 && out.find("0x100A4") != std::string::npos) {
        GTEST_SKIP() << "waits for act 833 (the virtual-drive backup)";
    }
    ASSERT_EQ(rc, 0) << out;
    std::string found;
    ASSERT_EQ(RunShellStdout("find " + Quote(folder) + " -name 'hdd-0*.vmdk' | head -1", &found),
              0);
    found.erase(found.find_last_not_of('\n') + 1);
    ASSERT_FALSE(found.empty()) << out;
    EXPECT_EQ(RunShell("qemu-img check " + Quote(found), &out), 0) << out;
    EXPECT_EQ(RunShell("qemu-img compare " + Quote(m_drive) + " " + Quote(found), &out), 0) << out;
}

// Refusals answer their code and write nothing: nothing selected, an
// unknown hypervisor (before anything is read), an archive without Windows
// for a boot test or a conversion, records too short for their acts.
TEST_F(VdarcExport, RefusalsWriteNothing) {
    const std::string folder = m_dir / "out";
    struct Case {
        std::string args;
        const char* code;
    };
    const Case cases[] = {
        {"export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
             " --name X --burn e --part 3.0",
         nullptr},
        {"export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
             " --name X --format vmdk --part 0.9",
         nullptr},
        {"boot-test " + Quote(m_index) + " --item 0 --hypervisor 5", "0x11135"},
        {"boot-test " + Quote(m_index) + " --item 0 --hypervisor vmware", "0x11149"},
        {"boot-test " + Quote(m_index) + " --item 0 --hypervisor hyperv", "0x11149"},
        {"convert " + Quote(m_index) + " --item 0 --machine " + Quote(folder + "/VM.vmx"),
         "0x11149"},
        {"export " + Quote(m_index) + " --item 7 --folder " + Quote(folder) +
             " --name X --format vmdk",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(Tool(c.args, &out), 1) << out;
        if (c.code != nullptr) {
            EXPECT_NE(out.find(c.code), std::string::npos) << out;
        }
        EXPECT_TRUE(Listing(folder).empty()) << out;
        EXPECT_FALSE(Exists(m_dir / "arc/BootTest"));
        size_t files = 0;
        for (const std::string& f : Listing(m_dir / "arc")) {
            files += f.rfind(".vdarc-", 0) == 0 ? 0 : 1;  // lock files come and go
        }
        EXPECT_EQ(files, 2u);
    }
}

}  // namespace
