// The sample machine checked by the Debian tools alone: its tables by sgdisk
// and fdisk, its file systems by fsck.fat, ntfsfix, fsstat, fshfsinfo and
// 7-Zip, its manifests by ntfscat, mcopy, icat and 7-Zip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "simmac/disk_table.h"
#include "testing/sample_machine.h"

namespace plat::simmac {
namespace {

using testing::Quote;
using testing::RunShell;

const char kPath[] = "PATH=\"$PATH:/sbin:/usr/sbin\" MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 ";

struct ManifestLine {
    std::string sha256, device, path;
};

std::vector<ManifestLine> ReadManifest(const std::string& file) {
    std::vector<ManifestLine> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ManifestLine m;
        std::getline(fields, m.sha256, '\t');
        std::getline(fields, m.device, '\t');
        std::getline(fields, m.path);
        out.push_back(m);
    }
    return out;
}

std::string Slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SampleMacTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string missing = testing::MissingTool(testing::SampleMacTools());
        if (missing.empty()) {
            missing = testing::MissingTool({"fdisk", "fsck.fat", "ntfsfix", "ntfscat"});
        }
        if (!missing.empty()) {
            skip_ = new std::string(missing + " is not installed");
            return;
        }
        dir_ = new testing::TempDir;
        output_ = new std::string;
        made_ = testing::MakeSampleMac(*dir_ / "mac", output_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete output_;
        delete skip_;
        dir_ = nullptr;
        output_ = nullptr;
        skip_ = nullptr;
    }
    void SetUp() override {
        if (skip_) {
            ORV_TOOL_MISSING(*skip_);
        }
        ASSERT_TRUE(made_) << *output_;
        m_root = *dir_ / "mac";
        m_scratch = std::make_unique<testing::TempDir>();
        m_env = std::make_unique<testing::ScopedEnv>("SIMMAC_ROOT", m_root);
    }

    // The window of a partition as our own table reader sees it, checked
    // against the tools below.
    const Partition& Part(uint32_t disk, uint32_t number) {
        std::string error;
        auto d = LoadDisk(disk, &error);
        EXPECT_TRUE(d) << error;
        m_disks.push_back(std::move(*d));
        const Partition* p = m_disks.back().FindPartition(number);
        EXPECT_NE(p, nullptr);
        return *p;
    }

    std::string ExtractPart(uint32_t disk, uint32_t number) {
        const Partition& p = Part(disk, number);
        std::string out =
            *m_scratch / ("disk" + std::to_string(disk) + "s" + std::to_string(number) + ".img");
        EXPECT_TRUE(testing::Extract(Image(disk), p.offset, p.length, out));
        return out;
    }

    std::string Image(uint32_t disk) const {
        return m_root + "/disks/disk" + std::to_string(disk) + ".img";
    }

    static testing::TempDir* dir_;
    static std::string* output_;
    static std::string* skip_;
    static bool made_;
    std::string m_root;
    std::unique_ptr<testing::TempDir> m_scratch;
    std::unique_ptr<testing::ScopedEnv> m_env;
    std::vector<Disk> m_disks;
};

testing::TempDir* SampleMacTest::dir_ = nullptr;
std::string* SampleMacTest::output_ = nullptr;
std::string* SampleMacTest::skip_ = nullptr;
bool SampleMacTest::made_ = false;

TEST_F(SampleMacTest, PrintsWhatItMade) {
    EXPECT_NE(output_->find("Simulated Mac in " + m_root), std::string::npos) << *output_;
    EXPECT_NE(output_->find("BOOTCAMP"), std::string::npos);
    for (const char* f :
         {"system.json", "disks/disk0.img", "disks/disk0.json", "disks/disk0.manifest",
          "disks/disk1.img", "disks/disk1.json", "disks/disk1.manifest",
          "root/System/Library/CoreServices/SystemVersion.plist", "root/Volumes", "run"}) {
        EXPECT_EQ(::access((m_root + "/" + f).c_str(), F_OK), 0) << f;
    }
    // Sparse: the images take far less room than their size.
    struct stat st;
    ASSERT_EQ(::stat(Image(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2560ll << 20);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20);
}

TEST_F(SampleMacTest, TablesPassSgdiskAndFdisk) {
    std::string out;
    EXPECT_EQ(RunShell(kPath + std::string("sgdisk -v ") + Quote(Image(0)), &out), 0) << out;
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;

    // The hybrid MBR: 0xEE first, then macOS, then Windows, which is active.
    ASSERT_EQ(RunShell(kPath + std::string("fdisk -l -t dos ") + Quote(Image(0)) +
                           " | grep '^.*disk0.img[0-9]'",
                       &out),
              0)
        << out;
    std::istringstream lines(out);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) {
            w.push_back(x);
        }
        rows.push_back(w);
    }
    ASSERT_EQ(rows.size(), 3u) << out;
    // Device [Boot] Start End Sectors Size Id ...
    EXPECT_EQ(rows[0][1], "1");
    EXPECT_EQ(rows[0][5], "ee");
    EXPECT_EQ(rows[1][1], std::to_string(Part(0, 2).first_block));
    EXPECT_EQ(rows[1][5], "af");
    EXPECT_EQ(rows[2][1], "*");
    EXPECT_EQ(rows[2][2], std::to_string(Part(0, 3).first_block));
    EXPECT_EQ(rows[2][6], "7");

    EXPECT_EQ(
        RunShell(kPath + std::string("fdisk -l ") + Quote(Image(1)) + " | grep ' c W95 FAT32'",
                 &out),
        0)
        << out;
}

TEST_F(SampleMacTest, LayoutIsTheBootCampOne) {
    EXPECT_EQ(Part(0, 1).first_block, 40u);
    EXPECT_EQ(Part(0, 1).length, 200ull << 20);
    EXPECT_EQ(Part(0, 1).content, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    EXPECT_EQ(Part(0, 2).content, "48465300-0000-11AA-AA11-00306543ECAC");
    EXPECT_EQ(Part(0, 3).content, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(Part(0, 3).name, "BOOTCAMP");
    EXPECT_EQ(Part(0, 3).offset - (Part(0, 2).offset + Part(0, 2).length), 128ull << 20);
}

TEST_F(SampleMacTest, FileSystemsPassTheirCheckers) {
    std::string out;
    for (auto [disk, part] : {std::pair{0u, 1u}, std::pair{1u, 1u}}) {
        std::string img = ExtractPart(disk, part);
        EXPECT_EQ(RunShell(kPath + std::string("fsck.fat -n ") + Quote(img), &out), 0) << out;
    }
    std::string ntfs = ExtractPart(0, 3);
    EXPECT_EQ(RunShell(kPath + std::string("ntfsfix -n ") + Quote(ntfs), &out), 0) << out;
    EXPECT_NE(out.find("processed successfully"), std::string::npos) << out;
}

// Path (names in NFC) to inode of every entry of an HFS+ image, as fls
// lists them.
std::map<std::string, std::string> FlsInodes(const std::string& image) {
    std::string out;
    EXPECT_EQ(RunShell(kPath + std::string("fls -r -p ") + Quote(image) +
                           " | python3 -c \"import sys, unicodedata; "
                           "sys.stdout.write(unicodedata.normalize('NFC', sys.stdin.read()))\"",
                       &out),
              0)
        << out;
    std::map<std::string, std::string> inodes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // "r/r 34:\tUsers/Shared/notes.txt"
        const size_t space = line.find(' '), colon = line.find(":\t");
        if (space != std::string::npos && colon != std::string::npos && colon > space) {
            inodes["/" + line.substr(colon + 2)] = line.substr(space + 1, colon - space - 1);
        }
    }
    return inodes;
}

TEST_F(SampleMacTest, ManifestsVerify) {
    std::map<std::string, std::string> extracts = {{"disk0s1", ExtractPart(0, 1)},
                                                   {"disk0s2", ExtractPart(0, 2)},
                                                   {"disk0s3", ExtractPart(0, 3)},
                                                   {"disk1s1", ExtractPart(1, 1)}};
    const bool hfsTools = testing::MissingTool({"fls", "icat", "python3"}).empty();
    std::map<std::string, std::string> hfs;
    if (hfsTools) {
        hfs = FlsInodes(extracts["disk0s2"]);
    }
    size_t ntfs_files = 0, hfs_files = 0;
    for (const char* manifest : {"disks/disk0.manifest", "disks/disk1.manifest"}) {
        auto lines = ReadManifest(m_root + "/" + manifest);
        ASSERT_FALSE(lines.empty()) << manifest;
        for (const ManifestLine& m : lines) {
            ASSERT_EQ(m.sha256.size(), 64u) << m.path;
            ASSERT_TRUE(extracts.count(m.device)) << m.device;
            std::string cmd;
            if (m.device == "disk0s2") {
                ++hfs_files;
                if (!hfsTools) {
                    continue;
                }
                ASSERT_TRUE(hfs.count(m.path)) << m.path;
                cmd = "icat " + Quote(extracts[m.device]) + " " + hfs[m.path];
            } else if (m.device == "disk0s3") {
                cmd = "ntfscat " + Quote(extracts[m.device]) + " " + Quote(m.path);
            } else {
                cmd =
                    "mcopy -n -i " + Quote(extracts[m.device]) + " " + Quote("::" + m.path) + " -";
            }
            std::string out;
            ASSERT_EQ(RunShell(kPath + cmd + " | sha256sum", &out), 0) << out;
            EXPECT_EQ(out.substr(0, 64), m.sha256) << m.device << " " << m.path;
            ntfs_files += m.device == "disk0s3";
        }
    }
    EXPECT_GE(ntfs_files, 4u);
    EXPECT_GE(hfs_files, 8u);
    if (!hfsTools) {
        ORV_REQUIRE_TOOL("fls", "icat", "python3");
    }
}

// Macintosh HD is a journaled HFS+ volume that sleuthkit, libfshfs and
// 7-Zip accept, with the manifest's files in each reader.
TEST_F(SampleMacTest, MacPartitionIsAJournaledHfsVolume) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz", "python3");
    const std::string img = ExtractPart(0, 2);
    std::string out;
    ASSERT_EQ(RunShell(kPath + std::string("fsstat ") + Quote(img), &out), 0) << out;
    for (const char* line : {"File System Type: HFS+", "Volume Name: Macintosh HD",
                             "Volume Unmounted Properly", "Journal Info Block:"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    ASSERT_EQ(RunShell(kPath + std::string("7zz t ") + Quote(img), &out), 0) << out;
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;

    // The bodyfile's MD5s, against the manifest's files as 7-Zip extracts
    // them (7-Zip does not follow hard links, so names that share an inode
    // are left to the bodyfile; -snld lets the relative symbolic link out as
    // it is).
    const std::string body = *m_scratch / "body";
    ASSERT_EQ(RunShell(kPath + std::string("fshfsinfo -H -B ") + Quote(body) + " -d " + Quote(img) +
                           " >/dev/null",
                       &out),
              0)
        << out;
    std::map<std::string, std::string> md5;
    {
        std::string nfc;
        ASSERT_EQ(RunShell(kPath +
                               std::string("python3 -c \"import sys, unicodedata; "
                                           "sys.stdout.write(unicodedata.normalize('NFC', "
                                           "open(sys.argv[1]).read()))\" ") +
                               Quote(body),
                           &nfc),
                  0);
        std::istringstream lines(nfc);
        for (std::string line; std::getline(lines, line);) {
            const size_t bar = line.find('|'), next = line.find('|', bar + 1);
            if (bar != std::string::npos && next != std::string::npos) {
                md5[line.substr(bar + 1, next - bar - 1)] = line.substr(0, bar);
            }
        }
    }
    const std::string x = *m_scratch / "x";
    ASSERT_EQ(RunShell(kPath + std::string("7zz x -y -snld -o") + Quote(x) + " " + Quote(img) +
                           " >/dev/null",
                       &out),
              0)
        << out;
    std::map<std::string, int> names;
    const std::map<std::string, std::string> inodes = FlsInodes(img);
    for (const auto& [path, inode] : inodes) {
        ++names[inode];
    }
    size_t checked = 0;
    for (const ManifestLine& m : ReadManifest(m_root + "/disks/disk0.manifest")) {
        if (m.device != "disk0s2") {
            continue;
        }
        ASSERT_TRUE(md5.count(m.path)) << m.path;
        ASSERT_TRUE(inodes.count(m.path)) << m.path;
        if (names[inodes.at(m.path)] > 1) {
            continue;
        }
        const std::string file = x + "/Macintosh HD" + m.path;
        // The name on disk is decomposed; the manifest's is not.
        ASSERT_EQ(
            RunShell("python3 -c \"import sys, unicodedata, os, hashlib; "
                     "d, n = os.path.split(sys.argv[1]); "
                     "m = [e for e in os.listdir(d) if unicodedata.normalize('NFC', e) == n]; "
                     "b = open(os.path.join(d, m[0]), 'rb').read(); "
                     "print(hashlib.sha256(b).hexdigest(), hashlib.md5(b).hexdigest())\" " +
                         Quote(file),
                     &out),
            0)
            << out;
        EXPECT_NE(out.find(m.sha256), std::string::npos) << m.path << "\n" << out;
        EXPECT_NE(out.find(md5[m.path]), std::string::npos) << m.path << "\n" << out;
        ++checked;
    }
    EXPECT_GE(checked, 6u);
}

TEST_F(SampleMacTest, RootHoldsHostProgramsAndTheLogsASupportRequestCollects) {
    const std::string bin = m_root + "/root/usr/bin/";
    EXPECT_EQ(RunShell(Quote(bin + "false")), 1);
    std::string out;
    EXPECT_EQ(RunShell("printf 'a\\nb\\n' | " + Quote(bin + "head") + " -n 1", &out), 0);
    EXPECT_EQ(out, "a\n");
    EXPECT_EQ(RunShell(Quote(bin + "env") + " " + Quote(bin + "sleep") + " 0"), 0);

    std::string kernel = Slurp(m_root + "/root/var/log/kernel.log");
    EXPECT_GE(std::count(kernel.begin(), kernel.end(), '\n'), 200);
    EXPECT_FALSE(Slurp(m_root + "/root/var/log/system.log").empty());
    std::string dump = Slurp(m_root + "/root/var/log/fsdump_1.bin");
    ASSERT_EQ(dump.size(), 4096u);
    EXPECT_EQ(uint8_t(dump[255]), 255u);
    EXPECT_EQ(uint8_t(dump[256]), 0u);
    EXPECT_NE(Slurp(m_root + "/root/Library/Logs/DiagnosticReports/"
                             "larkspanx-helper_2026-01-01-101010_sim.crash")
                  .find("Process:"),
              std::string::npos);
}

TEST_F(SampleMacTest, SystemJsonDescribesAnIntelMacWithSipOn) {
    auto doc = json::ParseFile(m_root + "/system.json", nullptr);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Find("root_volume")->AsString(), "disk0s2");
    EXPECT_EQ(doc->Find("sip")->Find("csr_active_config")->AsInteger(), 0);
    EXPECT_EQ(doc->Find("model")->AsString().rfind("MacBookPro", 0), 0u);
    EXPECT_NE(Slurp(m_root + "/root/System/Library/CoreServices/SystemVersion.plist")
                  .find("<string>" + doc->Find("os")->Find("version")->AsString() + "</string>"),
              std::string::npos);
}

TEST_F(SampleMacTest, RebuildsTheSameMachineAndRefusesForeignFolders) {
    testing::TempDir again;
    std::string out;
    std::string dir = again / "mac";
    ASSERT_TRUE(testing::MakeSampleMac(dir, &out)) << out;
    std::string first = testing::Sha256Of(dir + "/disks/disk0.img", 0, 34 * 512);
    std::string manifest = Slurp(dir + "/disks/disk0.manifest");
    std::ofstream(dir + "/stray") << "left over";
    // Once more over itself: wiped and made anew.
    ASSERT_TRUE(testing::MakeSampleMac(dir, &out)) << out;
    EXPECT_EQ(testing::Sha256Of(dir + "/disks/disk0.img", 0, 34 * 512), first);
    EXPECT_EQ(Slurp(dir + "/disks/disk0.manifest"), manifest);
    EXPECT_NE(::access((dir + "/stray").c_str(), F_OK), 0);
    EXPECT_EQ(first, testing::Sha256Of(Image(0), 0, 34 * 512)) << "same as the suite's machine";

    // Another running system: only system.json says so. A name that is no
    // volume of the machine is refused before anything is wiped.
    ASSERT_TRUE(testing::MakeSampleMac(dir, &out, "disk1s1")) << out;
    auto doc = json::ParseFile(dir + "/system.json", nullptr);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Find("root_volume")->AsString(), "disk1s1");
    EXPECT_NE(out.find("root volume disk1s1"), std::string::npos) << out;
    EXPECT_EQ(Slurp(dir + "/disks/disk0.manifest"), manifest);
    EXPECT_FALSE(testing::MakeSampleMac(dir, &out, "disk7s1"));
    EXPECT_NE(out.find("no volume of the simulated Mac"), std::string::npos) << out;
    EXPECT_EQ(::access((dir + "/system.json").c_str(), F_OK), 0);

    EXPECT_FALSE(testing::MakeSampleMac("/", &out));
    EXPECT_NE(out.find("refusing"), std::string::npos) << out;

    // A non-empty folder outside the safe places is left alone.
    if (::access("/var/tmp", W_OK) != 0) {
        GTEST_SKIP() << "/var/tmp is not writable";
    }
    testing::ScopedEnv tmpdir("TMPDIR", "/tmp");
    testing::TempDir foreign("/var/tmp");
    std::ofstream(foreign / "precious") << "keep me";
    EXPECT_FALSE(testing::MakeSampleMac(foreign.path(), &out));
    EXPECT_NE(out.find("not empty and not a simulated Mac"), std::string::npos) << out;
    EXPECT_EQ(Slurp(foreign / "precious"), "keep me");
}

}  // namespace
}  // namespace plat::simmac
