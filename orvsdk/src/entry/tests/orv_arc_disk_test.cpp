// orv_arc backup and restore of whole disks of a simulated Mac started from
// an external disk: disk0 (GPT with a hybrid MBR: FAT32 EFI, HFS+ Macintosh
// HD, NTFS BOOTCAMP) and disk1 (MBR, FAT32) backed up, wiped and restored,
// then checked by scripts/check-sample-mac (the GPT and its hybrid MBR,
// ntfsfix, fsstat and every manifest file by its SHA-256) and by sfdisk; the
// layout archive of disk1 brings a lost table back; a whole-disk backup cut
// at its writes and renames leaves the earlier archive verifying and
// restoring.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "orv_arc_cut.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace {

using orvarctest::CallsOf;
using orvarctest::CutAt;
using orvarctest::CutPoints;
using orvarctest::Family;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

const std::string kTool = ORV_ARC_TOOL;

// sfdisk's dump without the image's name and the GPT entry names, which a
// disk archive does not keep.
std::string Dump(const std::string& image) {
    std::string out;
    RunShellStdout("sfdisk -d " + Quote(image) +
                       " | sed -e '/^device:/d' -e 's/^[^ ]*img\\([0-9]*\\) :/p\\1 :/' "
                       "-e 's/, name=\"[^\"]*\"//'",
                   &out);
    return out;
}

class OrvArcDisk : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : plat::testing::SampleMacTools()) {
            ORV_REQUIRE_TOOL(t);
        }
        ORV_REQUIRE_TOOL("sfdisk", "ntfsfix", "fsstat", "icat", "mtype", "ntfscat");
        m_mac = m_dir / "mac";
        std::string out;
        ASSERT_TRUE(
            plat::testing::MakeSampleMac(m_mac, &out, "disk2s1", "--disk0-mib 1024 --mac-mib 256"))
            << out;
    }

    int Tool(const std::string& args, std::string* out = nullptr) {
        return RunShell("SIMMAC_ROOT=" + Quote(m_mac) + " " + Quote(kTool) + " " + args + " 2>&1",
                        out);
    }

    std::string Check() {
        std::string out;
        RunShell("PATH=\"$PATH:/sbin:/usr/sbin\" VOZDFS=" + Quote(ORV_VOZDFS) + " " +
                     Quote(ORV_CHECK_SAMPLE_MAC) + " " + Quote(m_mac) + " 2>&1",
                 &out);
        return out;
    }

    std::string Image(int n) const { return m_mac + "/disks/disk" + std::to_string(n) + ".img"; }

    // The disk image zeroed, its size kept.
    void Wipe(int n) {
        ASSERT_EQ(RunShell("s=$(stat -c %s " + Quote(Image(n)) + ") && truncate -s 0 " +
                           Quote(Image(n)) + " && truncate -s $s " + Quote(Image(n))),
                  0);
    }

    plat::testing::TempDir m_dir;
    std::string m_mac;
};

TEST_F(OrvArcDisk, BothDisksBackedUpWipedAndRestored) {
    const std::string before0 = Dump(Image(0));
    const std::string before1 = Dump(Image(1));
    std::string out;
    for (int n : {0, 1}) {
        SCOPED_TRACE(n);
        const std::string arc = m_dir / ("disk" + std::to_string(n) + ".vbf");
        ASSERT_EQ(Tool("backup disk" + std::to_string(n) + " " + Quote(arc), &out), 0) << out;
        Wipe(n);
        ASSERT_EQ(Tool("restore " + Quote(arc) + " disk" + std::to_string(n), &out), 0) << out;
    }
    EXPECT_EQ(Dump(Image(0)), before0);
    EXPECT_EQ(Dump(Image(1)), before1);
    const std::string check = Check();
    for (const char* line : {"ok: gpt", "ok: hybrid-mbr", "ok: ntfs", "ok: hfs", "ok: files"}) {
        EXPECT_NE(check.find(line), std::string::npos) << line << "\n" << check;
    }
}

TEST_F(OrvArcDisk, LayoutArchiveBringsALostTableBack) {
    const std::string before = Dump(Image(1));
    const std::string arc = m_dir / "layout.vbf";
    std::string out;
    ASSERT_EQ(Tool("backup disk1 " + Quote(arc) + " --layout", &out), 0) << out;
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(Image(1)) +
                       " bs=512 count=1 conv=notrunc status=none"),
              0);
    ASSERT_EQ(Tool("restore " + Quote(arc) + " disk1", &out), 0) << out;
    EXPECT_EQ(Dump(Image(1)), before);
    EXPECT_NE(Check().find("ok: files"), std::string::npos);
    // A disk archive is no partition archive, and options are checked.
    EXPECT_NE(Tool("backup disk1 " + Quote(arc) + " --mbr --layout"), 0);
    EXPECT_NE(Tool("restore " + Quote(m_dir / "none.vbf") + " disk1"), 0);
}

// A whole-disk backup of disk0 over an earlier one of the same name (made
// sector by sector, so with a free-space archive the new one lacks), killed
// at each of its writes (sampled) and each of its renames. Until the disk
// archive takes the name, it and the free-space archive are as they were;
// the archive at the name verifies after every cut, and restores after
// some of them with the tables and every file as they were. Run to its end
// the backup leaves no free-space archive and no staging folder behind.
TEST_F(OrvArcDisk, BackupCutSweepKeepsThePreviousArchive) {
    ORV_REQUIRE_TOOL("strace");
    const std::string before = Dump(Image(0));
    const std::string dir = m_dir.path();
    const std::string arc = m_dir / "disk0.vbf";
    std::string out;
    ASSERT_EQ(Tool("backup disk0 " + Quote(arc) + " --raw", &out), 0) << out;
    const std::map<std::string, std::string> earlier = Family(dir, "disk");
    std::string freeSpace;
    for (const auto& [name, sha] : earlier) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".f00") == 0) {
            freeSpace = name;
        }
    }
    ASSERT_FALSE(freeSpace.empty()) << out;
    const std::string keep = m_dir / "keep";
    ASSERT_EQ(RunShell("mkdir " + Quote(keep) + " && cp " + Quote(dir) + "/disk* " + Quote(keep)),
              0);
    auto putBack = [&] {
        ASSERT_EQ(
            RunShell("rm -rf " + Quote(dir) + "/disk* && cp " + Quote(keep) + "/* " + Quote(dir)),
            0);
    };
    auto restoreChecked = [&] {
        Wipe(0);
        ASSERT_EQ(Tool("restore " + Quote(arc) + " disk0", &out), 0) << out;
        EXPECT_EQ(Dump(Image(0)), before);
        const std::string check = Check();
        for (const char* line : {"ok: gpt", "ok: ntfs", "ok: hfs", "ok: files"}) {
            EXPECT_NE(check.find(line), std::string::npos) << line << "\n" << check;
        }
    };
    const std::string args = "backup disk0 " + Quote(arc);
    int kept = 0, taken = 0, restored = 0;
    for (const char* syscall : {"write", "rename"}) {
        const uint64_t total = CallsOf(kTool, dir, m_mac, args, syscall);
        ASSERT_GT(total, 0u) << syscall;
        const std::vector<uint64_t> cuts = CutPoints(total, 16);
        for (size_t i = 0; i < cuts.size(); ++i) {
            SCOPED_TRACE(std::string(syscall) + " " + std::to_string(cuts[i]));
            putBack();
            CutAt(kTool, dir, m_mac, args, syscall, cuts[i]);
            const std::map<std::string, std::string> now = Family(dir, "disk");
            if (now.count("disk0.vbf") != 0 && now.at("disk0.vbf") == earlier.at("disk0.vbf")) {
                ++kept;
                EXPECT_EQ(now.count(freeSpace) != 0 ? now.at(freeSpace) : "",
                          earlier.at(freeSpace));
            } else {
                ++taken;
            }
            ASSERT_EQ(Tool("verify " + Quote(arc), &out), 0) << out;
            if (i % 5 == 2) {
                ++restored;
                restoreChecked();
            }
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_GT(taken, 0);
    EXPECT_GT(restored, 1);
    putBack();
    ASSERT_EQ(Tool(args, &out), 0) << out;
    ASSERT_EQ(Tool("verify " + Quote(arc), &out), 0) << out;
    EXPECT_FALSE(std::filesystem::exists(m_dir / freeSpace));
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        EXPECT_NE(e.path().filename().string().rfind("disk0.vbf.partial", 0), 0u) << e.path();
    }
    restoreChecked();
}

}  // namespace
