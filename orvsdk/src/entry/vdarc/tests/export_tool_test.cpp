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

// The option naming partition `part` of archived disk `disk`.
std::string PartOption(unsigned disk, unsigned part) {
    return "--part " + std::to_string(disk) + "." + std::to_string(part);
}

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

// A disc whose image is cut off at any size never counts as burnt: the
// export fails, leaves no ISO file that looks finished, and the next
// export into the same folder burns the disc whole.
TEST_F(VdarcExport, ABurnCutOffAtAnySizeFailsAndTheNextOneBurns) {
    const std::string folder = m_dir / "out";
    const std::string args = "export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
                             " --name X --burn e " + PartOption(0, 1);
    for (const unsigned kib : {64u, 1024u, 16384u, 262144u}) {
        SCOPED_TRACE(kib);
        std::string out;
        EXPECT_NE(Tool(args, &out, "trap '' XFSZ; ulimit -f " + std::to_string(kib) + "; "), 0)
            << out;
        for (const std::string& f : Listing(folder)) {
            EXPECT_FALSE(f.size() >= 4 && f.compare(f.size() - 4, 4, ".iso") == 0) << f;
        }
    }
    std::string out;
    ASSERT_EQ(Tool(args, &out), 0) << out;
    const std::string iso = folder + "/IMG0_0.iso";
    EXPECT_EQ(IsoFiles(iso).count("IMG0.VBF"), 1u) << out;
    ::unlink(iso.c_str());
}

// Export into new VMDK and VHDX archives: the drives pass qemu-img check,
// hold the source's partitions at the same places (sfdisk) with the same
// bytes (qemu-img convert), and each archive has its index file. The new
// drive is the engine's capacity for the disk (aligned, with room for the
// GPT backup) and its table is written anew, so the whole images differ
// outside the partitions.
TEST_F(VdarcExport, ExportIntoANewArchiveReadsAsTheSource) {
    const std::string raw = m_dir / "source.raw";
    ASSERT_EQ(RunShell("qemu-img convert -O raw " + Quote(m_drive) + " " + Quote(raw)), 0);
    const std::string starts =
        "sfdisk -d %s | sed -n 's/.*: start= *\\([0-9]*\\), size= "
        "*\\([0-9]*\\),.*/\\1 \\2/p'";
    auto layout = [&](const std::string& image) {
        std::string out;
        std::string cmd = starts;
        cmd.replace(cmd.find("%s"), 2, Quote(image));
        EXPECT_EQ(RunShellStdout(cmd, &out), 0);
        return out;
    };
    auto range = [&](const std::string& image, uint64_t start, uint64_t sectors) {
        std::string out;
        EXPECT_EQ(
            RunShellStdout("dd if=" + Quote(image) + " bs=512 skip=" + std::to_string(start) +
                               " count=" + std::to_string(sectors) + " status=none | sha256sum",
                           &out),
            0);
        return out;
    };
    ASSERT_EQ(layout(raw), std::to_string(kFatStart) + " " + std::to_string(kFatSectors) + "\n" +
                               std::to_string(m_ntfsStart) + " " + std::to_string(m_ntfsSectors) +
                               "\n");
    for (const char* format : {"vmdk", "vhdx"}) {
        SCOPED_TRACE(format);
        const std::string name = std::string("copy-") + format;
        std::string out;
        const int rc = Tool("export " + Quote(m_index) + " --item 0 --folder " +
                                Quote(m_dir / "out") + " --name " + name + " --format " + format,
                            &out);
        if (rc != 0 && out.find("0x100A4") != std::string::npos) {
            GTEST_SKIP() << "waits for act 833 (the virtual-drive backup)";
        }
        ASSERT_EQ(rc, 0) << out;
        const std::string folder = m_dir / ("out/" + name);
        const std::string drive = folder + "/hdd-0." + format;
        EXPECT_TRUE(Exists(folder + "/" + name + ".vfi"));
        ASSERT_TRUE(Exists(drive)) << out;
        EXPECT_EQ(RunShell("qemu-img check " + Quote(drive), &out), 0) << out;
        const std::string copy = m_dir / "copy.raw";
        ASSERT_EQ(RunShell("qemu-img convert -O raw " + Quote(drive) + " " + Quote(copy)), 0);
        EXPECT_EQ(layout(copy), layout(raw));
        EXPECT_EQ(range(copy, kFatStart, kFatSectors), range(raw, kFatStart, kFatSectors));
        EXPECT_EQ(range(copy, m_ntfsStart, m_ntfsSectors), range(raw, m_ntfsStart, m_ntfsSectors));
        ::unlink(copy.c_str());
    }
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
             " --name X --burn e " + PartOption(3, 0),
         nullptr},
        {"export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
             " --name X --format vmdk " + PartOption(0, 9),
         nullptr},
        {"boot-test " + Quote(m_index) + " --item 0 --hypervisor 5", "0x11135"},
        {"boot-test " + Quote(m_index) + " --item 0 --hypervisor vmware", "0x11149"},
        {"boot-test " + Quote(m_index) + " --item 0 --hypervisor hyperv", "0x11149"},
        {"convert " + Quote(m_index) + " --item 0 --machine " + Quote(folder + "/VM.vmx"),
         "0x11149"},
        {"export " + Quote(m_index) + " --item 7 --folder " + Quote(folder) +
             " --name X --format vmdk",
         nullptr},
        // Names that would put the new archive over the chosen folder or
        // beside it.
        {"export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
             " --name .. --format vmdk",
         nullptr},
        {"export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
             " --name . --format vmdk",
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

// Another process holding the archive: export, boot test and conversion
// are refused with 0x1202F before anything is written.
TEST_F(VdarcExport, AnArchiveInUseElsewhereIsRefused) {
    ORV_REQUIRE_TOOL("python3");
    std::string out;
    ASSERT_EQ(Tool("info " + Quote(m_index), &out), 0) << out;
    const size_t at = out.find("\nlock ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string lock = out.substr(at + 6, out.find('\n', at + 1) - at - 6);
    const std::string ready = m_dir / "held";
    ASSERT_TRUE(plat::testing::WriteFile(
        m_dir / "hold.py",
        "import fcntl,sys,time\n"
        "f=open(sys.argv[1],'a'); fcntl.flock(f, fcntl.LOCK_EX)\n"
        "open(sys.argv[2],'w').close(); time.sleep(float(sys.argv[3]))\n"));
    const std::string pid = m_dir / "holder.pid";
    ASSERT_EQ(RunShell("python3 " + Quote(m_dir / "hold.py") + " " + Quote(lock) + " " +
                       Quote(ready) + " 30 >/dev/null 2>&1 & echo $! > " + Quote(pid) +
                       "; for i in $(seq 100); do [ -e " + Quote(ready) +
                       " ] && break; sleep 0.05; done; [ -e " + Quote(ready) + " ]"),
              0);
    const std::string folder = m_dir / "out";
    for (const std::string& args :
         {"export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) + " --name X --burn e",
          "export " + Quote(m_index) + " --item 0 --folder " + Quote(folder) +
              " --name X --format vmdk",
          "boot-test " + Quote(m_index) + " --item 0 --hypervisor vmware",
          "convert " + Quote(m_index) + " --item 0 --machine " + Quote(folder + "/VM.vmx")}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(Tool(args, &out), 1) << out;
        EXPECT_NE(out.find("0x1202F"), std::string::npos) << out;
        EXPECT_TRUE(Listing(folder).empty());
        EXPECT_FALSE(Exists(m_dir / "arc/BootTest"));
    }
    RunShell("kill $(cat " + Quote(pid) + ")");
}

}  // namespace
