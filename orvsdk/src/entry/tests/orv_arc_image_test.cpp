// orv_arc ls and cat over a partition of a VHD or VHDX image: what the
// tools people trust (ntfsls, ntfscat, mdir, mtype) read from the same
// partition, and the image left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

const std::string kTool = ORV_ARC_TOOL;

// Sorts the lines, so two listings compare equal whatever order each tool prints them in. Blank
// lines go, but repeated ones stay, so an entry listed twice still breaks the equality.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// gtest builds a new fixture for each test, so every test gets its own folder and freshly made
// images, and no test depends on what another did. The loose volumes m_ntfs and m_fat stay beside
// the images as the reference the other tools read.
class OrvArcImage : public ::testing::Test {
protected:
    // Builds from the inside out: partition table, files, two volumes, volumes copied into the raw
    // disk, then the disk converted. A fatal assertion at any step ends SetUp, and gtest then
    // skips the test body.
    void SetUp() override {
        if (std::string miss = plat::testing::MissingTool({"sfdisk", "mkntfs", "ntfscp", "ntfsls",
                                                           "ntfscat", "mkfs.vfat", "mmd", "mcopy",
                                                           "mdir", "mtype", "qemu-img"});
            !miss.empty()) {
            ORV_TOOL_MISSING("needs " + miss);
        }
        const std::string raw = m_dir / "disk.raw";
        m_ntfs = m_dir / "ntfs.vol";
        m_fat = m_dir / "fat.vol";
        // p1 FAT, p2 extended with the logicals p5 (NTFS) and p6 (FAT), p3
        // empty: the image archive numbers them 0, 1, 2, 3 and 4.
        const std::string script = "label: dos\n" + raw + "1 : start=2048, size=16384, type=6\n" +
                                   raw + "2 : start=18432, size=65536, type=5\n" + raw +
                                   "3 : start=86016, size=16384, type=83\n" + raw +
                                   "5 : start=20480, size=32768, type=7\n" + raw +
                                   "6 : start=55296, size=26624, type=6\n";
        // 52 MiB is 106496 sectors of 512 bytes, and the last partition ends at 86016 + 16384 =
        // 102400, so the table fits. Each logical partition has 2048 sectors free before it (18432
        // to 20480, 53248 to 55296) for the record that describes it.
        ASSERT_EQ(Sh("truncate -s 52M " + Quote(raw) + " && printf " + Quote(script) +
                     " | sfdisk -q " + Quote(raw)),
                  0);
        const std::string a = m_dir / "a.txt";
        const std::string b = m_dir / "b.bin";
        // 700001 is 1367 * 512 + 97, so b.bin ends inside a sector and a reader that rounds to
        // whole sectors gives a different digest. Random bytes make misplaced or swapped blocks
        // show as well.
        ASSERT_EQ(
            Sh("echo 'first file' > " + Quote(a) + " && head -c 700001 /dev/urandom > " + Quote(b)),
            0);
        // The file has exactly the size of p5, and -p records the same start sector, 20480, that
        // the partition table gives. -F is needed because the target is a plain file, not a block
        // device.
        ASSERT_EQ(Sh("truncate -s " + std::to_string(32768 * 512) + " " + Quote(m_ntfs) +
                     " && mkntfs -q -F -s 512 -p 20480 -H 0 -S 0 " + Quote(m_ntfs) +
                     " 2>/dev/null && ntfscp -q " + Quote(m_ntfs) + " " + Quote(a) +
                     " a.txt && ntfscp -q " + Quote(m_ntfs) + " " + Quote(b) + " b.bin"),
                  0);
        ASSERT_EQ(Sh("truncate -s " + std::to_string(26624 * 512) + " " + Quote(m_fat) +
                     " && mkfs.vfat -S 512 " + Quote(m_fat) + " >/dev/null && mmd -i " +
                     Quote(m_fat) + " ::DOCS && mcopy -i " + Quote(m_fat) + " " + Quote(a) +
                     " ::DOCS/A.TXT && mcopy -i " + Quote(m_fat) + " " + Quote(b) + " ::B.BIN"),
                  0);
        // The seek values must equal the starts of p5 and p6 in the table. Without notrunc dd
        // would cut the disk at the seek position, and after the second copy it would end at
        // sector 81920, before p3 begins. Nothing is copied into p1 or p3, which the refusals rely
        // on.
        ASSERT_EQ(Sh("dd if=" + Quote(m_ntfs) + " of=" + Quote(raw) +
                     " bs=512 seek=20480 conv=notrunc status=none && dd if=" + Quote(m_fat) +
                     " of=" + Quote(raw) + " bs=512 seek=55296 conv=notrunc status=none"),
                  0);
        m_vhd = m_dir / "disk.vhd";
        m_vhdx = m_dir / "disk.vhdx";
        // A fixed VHD has its footer at the end only.
        m_fixed = m_dir / "fixed.vhd";
        // force_size keeps the exact size of the raw disk instead of one rounded to a cylinder,
        // head and sector geometry.
        ASSERT_EQ(Sh("qemu-img convert -f raw -O vpc -o force_size=on " + Quote(raw) + " " +
                     Quote(m_vhd) + " && qemu-img convert -f raw -O vhdx " + Quote(raw) + " " +
                     Quote(m_vhdx) + " && qemu-img convert -f raw -O vpc -o subformat=fixed " +
                     Quote(raw) + " " + Quote(m_fixed)),
                  0);
    }

    // For preparation steps: a failure records the command and its output here, as the caller's
    // ASSERT_EQ would show only the status.
    int Sh(const std::string& command) {
        std::string out;
        const int rc = RunShell(command, &out);
        if (rc != 0) {
            ADD_FAILURE() << command << "\n" << out;
        }
        return rc;
    }
    // The tool's standard output, and its status.
    int Tool(const std::string& args, std::string* out) {
        out->clear();
        return RunShellStdout(Quote(kTool) + " " + args, out);
    }

    plat::testing::TempDir m_dir;
    std::string m_ntfs, m_fat, m_vhd, m_vhdx, m_fixed;
};

// The NTFS logical partition (number 2) lists the names and sizes ntfsls
// shows and gives the bytes ntfscat gives, from both image formats.
TEST_F(OrvArcImage, NtfsPartitionEqualsNtfsTools) {
    std::string expected;
    // awk rewrites each ntfsls line into the form of ls --long, kind, size and name: the 11 bytes
    // of a.txt become "f\t11\ta.txt". The fixed "f" and the last field as name hold because the
    // volume has only plain files without blanks in their names.
    ASSERT_EQ(
        RunShellStdout("ntfsls -l " + Quote(m_ntfs) + " | awk '{print \"f\\t\" $1 \"\\t\" $NF}'",
                       &expected),
        0);
    // Two empty listings would compare equal, so the reference must have something in it.
    ASSERT_FALSE(Lines(expected).empty());
    for (const std::string& image : {m_vhd, m_vhdx, m_fixed}) {
        SCOPED_TRACE(image);
        const std::string before = [&] {
            std::string s;
            RunShellStdout("sha256sum " + Quote(image), &s);
            return s;
        }();
        std::string out;
        ASSERT_EQ(Tool("ls " + Quote(image) + " --part 2 --long", &out), 0);
        EXPECT_EQ(Lines(out), Lines(expected));
        for (const char* name : {"a.txt", "b.bin"}) {
            std::string mine, theirs;
            // By default a pipeline returns the status of its last command, here sha256sum, so a
            // cat that stops short shows in the digest comparison below.
            ASSERT_EQ(Tool("cat " + Quote(image) + " " + name + " --part 2 | sha256sum", &mine), 0);
            ASSERT_EQ(
                RunShellStdout("ntfscat " + Quote(m_ntfs) + " " + name + " | sha256sum", &theirs),
                0);
            EXPECT_EQ(mine, theirs) << name;
        }
        std::string after;
        RunShellStdout("sha256sum " + Quote(image), &after);
        EXPECT_EQ(after, before) << "a reader never writes";
    }
}

// The FAT logical partition (number 3), a folder in it included, against
// mdir and mtype.
TEST_F(OrvArcImage, FatPartitionEqualsMtools) {
    std::string out;
    ASSERT_EQ(Tool("ls " + Quote(m_vhdx) + " --part 3 --recursive", &out), 0);
    std::string listed;
    // mdir prints full paths such as "::/DOCS/"; sed strips the prefix and the closing slash,
    // leaving "DOCS" as ls names it.
    ASSERT_EQ(
        RunShellStdout("mdir -/ -b -i " + Quote(m_fat) + " :: | sed 's|^::/||; s|/$||'", &listed),
        0);
    // The three are DOCS, DOCS/A.TXT and B.BIN, which proves that mdir went down into the folder.
    ASSERT_EQ(Lines(listed).size(), 3u) << listed;
    EXPECT_EQ(Lines(out), Lines(listed));
    std::string mine, theirs;
    ASSERT_EQ(Tool("cat " + Quote(m_vhd) + " /DOCS/A.TXT --part 3", &mine), 0);
    ASSERT_EQ(RunShellStdout("mtype -i " + Quote(m_fat) + " ::DOCS/A.TXT", &theirs), 0);
    EXPECT_EQ(mine, theirs);
}

// Refusals: a number past the last partition or naming the extended one,
// a partition without a file system, the options of sector archives.
TEST_F(OrvArcImage, Refusals) {
    std::string out;
    struct Case {
        std::string args;
        const char* why;
    };
    // Partitions 0 to 4 exist, so 5 is the first number past the end. The row with m_ntfs gives a
    // bare volume instead of a disk image.
    const Case cases[] = {
        {"ls " + Quote(m_vhd) + " --part 5", "no such partition"},
        {"ls " + Quote(m_vhd) + " --part 1", "the extended partition has no volume"},
        {"ls " + Quote(m_vhd) + " --part 4", "no file system"},
        {"ls " + Quote(m_vhd) + " --part 0", "a FAT type with no file system on it"},
        {"ls " + Quote(m_vhd) + " --partition 1", "--partition is for disk archives"},
        {"ls " + Quote(m_vhd) + " --part x", "not a number"},
        {"ls " + Quote(m_ntfs) + " --part 2", "--part is for images"},
        {"cat " + Quote(m_vhd) + " /missing.txt --part 2", "a missing file"},
    };
    // Only the exit status is checked, and EXPECT lets the remaining rows run after one fails.
    for (const Case& c : cases) {
        EXPECT_NE(Tool(c.args + " 2>/dev/null", &out), 0) << c.why;
    }
}

}  // namespace
