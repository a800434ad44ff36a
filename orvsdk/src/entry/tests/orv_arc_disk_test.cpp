// orv_arc backup and restore of whole disks of a simulated Mac started from
// an external disk: disk0 (GPT with a hybrid MBR: FAT32 EFI, HFS+ Macintosh
// HD, NTFS BOOTCAMP) and disk1 (MBR, FAT32) backed up, wiped and restored,
// then checked by scripts/check-sample-mac (the GPT and its hybrid MBR,
// ntfsfix, fsstat and every manifest file by its SHA-256) and by sfdisk; the
// layout archive of disk1 brings a lost table back.
#include <gtest/gtest.h>

#include <string>

#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace {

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

}  // namespace
