// orv_disk wipe of a whole disk and of its free space, trim and
// wipe-estimate, through acts 269, 525 and 531 over images that sfdisk,
// sgdisk and mkfs.fat made: the wipe label in sector 0, every other sector
// the pattern; a cut after any write leaves the disk as it was or with an
// empty table and, once the label is down, the label saying FAILED; a
// free-space wipe leaves every file and checker as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "orv_disk_kit.h"

namespace {

using namespace orv_disk_kit;

constexpr const char* kLoss[] = {"", "SIMMAC_POWER_CUT_LOSES_UNFLUSHED=all "};
constexpr uint64_t kFat16Start = 2048;
constexpr uint64_t kFat16Size = 16384;
constexpr uint64_t kFat12Start = 20480;
constexpr uint64_t kFat12Size = 6144;
constexpr uint64_t kDiskSectors = 32768;

std::string Bytes(const std::string& image, uint64_t offset, uint64_t length) {
    const std::string all = plat::testing::ReadFile(image);
    return offset < all.size() ? all.substr(offset, length) : std::string();
}

// The index `list` gives the entry starting at `start`; -1 when none.
int PartIndex(const std::string& image, uint64_t start) {
    const ToolRun r = Tool({image}, "list");
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string disk, part, kind, first;
        std::getline(f, disk, '\t');
        std::getline(f, part, '\t');
        std::getline(f, kind, '\t');
        std::getline(f, first, '\t');
        if (disk == "0" && first == std::to_string(start) && kind != "free") {
            return std::stoi(part);
        }
    }
    return -1;
}

// What sector 0 says of a wipe.
struct Sector0 {
    bool emptyTable = false;  // 64 zero bytes at 446, then 0x55AA
    bool label = false;       // the label's key line at 81
    int colour = 0;
    std::string report;
};

Sector0 ReadSector0(const std::string& image) {
    const std::string s = Bytes(image, 0, 512);
    Sector0 r;
    if (s.size() < 512) {
        return r;
    }
    r.emptyTable = s.substr(446, 64) == std::string(64, '\0') && uint8_t(s[510]) == 0x55 &&
                   uint8_t(s[511]) == 0xAA;
    r.label = s.compare(81, 30, "Press any key to continue...\r\n") == 0;
    r.colour = uint8_t(s[139]);
    r.report = s.substr(140, 300);
    r.report.resize(std::strlen(r.report.c_str()));
    return r;
}

class WipeDisk : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "sgdisk", "mkfs.fat", "mcopy", "fsck.fat", "blkls");
        m_image = m_dir / "disk.img";
        m_pristine = m_dir / "pristine.img";
    }
    // 16 MiB of random bytes: FAT16 at 2048 and FAT12 at 20480 with files
    // (made quick over the random bytes: their free clusters hold old
    // data), the space after them unpartitioned.
    void MakeMbr() {
        std::ostringstream s;
        s << "cd " << Quote(m_dir.path()) << "; head -c " << kDiskSectors * 512
          << " /dev/urandom > disk.img;"
          << "head -c 3000 /dev/urandom > a; head -c 70000 /dev/urandom > b;"
          << "printf '" << kFat16Start << "," << kFat16Size << ",6\\n"
          << kFat12Start << "," << kFat12Size << ",1\\n' | sfdisk -q disk.img;"
          << "mkfs.fat -F 16 -s 1 -h " << kFat16Start << " --offset " << kFat16Start << " disk.img "
          << kFat16Size / 2 << " >/dev/null;"
          << "mkfs.fat -F 12 -h " << kFat12Start << " --offset " << kFat12Start << " disk.img "
          << kFat12Size / 2 << " >/dev/null;"
          << "for at in " << kFat16Start * 512 << " " << kFat12Start * 512
          << "; do mmd -i disk.img@@$at ::/d; mcopy -i disk.img@@$at a b ::/d/; done;"
          << "rm a b; cp disk.img pristine.img";
        Shell(s.str());
    }
    void MakeGpt() {
        Shell(
            "cd " + Quote(m_dir.path()) + "; head -c " + std::to_string(kDiskSectors * 512) +
            " /dev/urandom > disk.img; sgdisk -o -n1:2048:+8M -t1:0700 disk.img >/dev/null;"
            "mkfs.fat -F 16 -s 1 --offset 2048 disk.img 8192 >/dev/null; cp disk.img pristine.img");
    }
    void Restore() { Shell("cp " + Quote(m_pristine) + " " + Quote(m_image)); }
    std::vector<Entry> Fats() {
        return {Entry{kFat16Start, kFat16Size, "6", false},
                Entry{kFat12Start, kFat12Size, "1", false}};
    }
    // Each volume's fsck.fat and its files' checksums.
    std::string VolumeState() {
        std::string state;
        for (const Entry& e : Fats()) {
            std::string out;
            const int rc = FsckFat(m_image, e, m_dir / "scratch.img", &out);
            state += "fsck " + std::to_string(rc) + "\n";
            for (const char* f : {"/d/a", "/d/b"}) {
                state += FatFileSha(m_image, e, f);
            }
        }
        return state;
    }

    TempDir m_dir;
    std::string m_image;
    std::string m_pristine;
};

// A whole-disk wipe with the label: sector 0 is the label (green, SUCCESS,
// the key line, an empty table, 0x55AA) and every other sector the
// pattern; sfdisk reads an empty MBR disk. Of a GPT disk neither header
// is left.
TEST_F(WipeDisk, AWholeWipeLeavesTheLabelAndThePattern) {
    for (bool gpt : {false, true}) {
        SCOPED_TRACE(gpt ? "GPT" : "MBR");
        gpt ? MakeGpt() : MakeMbr();
        const ToolRun r = Tool({m_image}, "wipe 0 --label --pattern a5:1 --verify 10");
        ASSERT_EQ(r.status, 0) << r.output;
        const Sector0 s = ReadSector0(m_image);
        EXPECT_TRUE(s.emptyTable);
        EXPECT_TRUE(s.label);
        EXPECT_EQ(s.colour, 2);
        EXPECT_NE(s.report.find("Status:  SUCCESS\r\n"), std::string::npos) << s.report;
        EXPECT_NE(s.report.find("Method:  Custom\r\n1-A5, Passes=1\r\n"), std::string::npos)
            << s.report;
        EXPECT_NE(s.report.find("Started: "), std::string::npos) << s.report;
        EXPECT_NE(s.report.find("Ended:   "), std::string::npos) << s.report;
        const std::string code = Bytes(m_image, 0, 81);
        EXPECT_EQ(uint8_t(code[0]), 0x31) << "the boot program";
        EXPECT_EQ(code.substr(79, 2), std::string("\xCD\x18", 2)) << "it ends with INT 18h";
        const std::string rest = Bytes(m_image, 512, ~0ull >> 1);
        ASSERT_EQ(rest.size(), (kDiskSectors - 1) * 512);
        EXPECT_EQ(rest.find_first_not_of('\xA5'), std::string::npos);
        EXPECT_EQ(Label(m_image), "dos");
        EXPECT_TRUE(Entries(m_image).empty());
        // The disk is an empty basic disk for the model too.
        const ToolRun list = Tool({m_image}, "list");
        EXPECT_EQ(list.output.find("\tprimary\t"), std::string::npos) << list.output;
    }
}

// Cut after each write of the labelled whole-disk wipe, the drive's cache
// kept or lost: the disk is as it was, or its table is empty and a label
// there says FAILED, or the wipe is whole and its label says SUCCESS.
TEST_F(WipeDisk, ACutWholeWipeLeavesAnEmptyTableOrAFailedLabel) {
    MakeMbr();
    const std::string pristine = Sha(m_pristine);
    const std::string cmd = "wipe 0 --label --pattern a5:1";
    const int writes = WritesOf({m_image}, cmd);
    ASSERT_GT(writes, 3);
    ASSERT_EQ(ReadSector0(m_image).colour, 2);
    int unchanged = 0;
    int failed = 0;
    int finished = 0;
    for (const char* loss : kLoss) {
        for (int k = 1; k < writes; ++k) {
            SCOPED_TRACE(std::string(loss) + "cut after " + std::to_string(k));
            Restore();
            const ToolRun r =
                Tool({m_image}, cmd, false,
                     std::string(loss) + "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k));
            ASSERT_EQ(r.status, 86) << r.output;
            if (Sha(m_image) == pristine) {
                ++unchanged;
                continue;
            }
            const Sector0 s = ReadSector0(m_image);
            EXPECT_TRUE(s.emptyTable);
            EXPECT_TRUE(Entries(m_image).empty());
            if (s.label && s.colour == 2) {
                // Cut after the disk's last write (the run's own records
                // follow): the wipe is over and says so.
                ++finished;
                EXPECT_NE(s.report.find("Status:  SUCCESS\r\n"), std::string::npos) << s.report;
                const std::string rest = Bytes(m_image, 512, ~0ull >> 1);
                EXPECT_EQ(rest.find_first_not_of('\xA5'), std::string::npos);
                // The writes left are the run's own files: the last of
                // them stands for the rest.
                if (k < writes - 1) {
                    k = writes - 2;
                }
            } else if (s.label) {
                ++failed;
                EXPECT_EQ(s.colour, 4);
                EXPECT_NE(s.report.find("Status:  FAILED\r\n"), std::string::npos) << s.report;
                EXPECT_EQ(s.report.find("Ended:"), std::string::npos) << s.report;
            }
        }
    }
    EXPECT_GT(failed, 0) << "the label is down before the passes";
    EXPECT_GT(unchanged + finished, 0);
}

// A request the wiper refuses (no such method, a verify share past 100)
// is refused before the table goes: the image is as it was.
TEST_F(WipeDisk, RefusedWholeWipesWriteNothing) {
    MakeMbr();
    const std::string pristine = Sha(m_image);
    for (const char* args : {"--method 10", "--verify 101", "--label --pattern a5:1 --verify 101",
                             "--free-only --method 12"}) {
        SCOPED_TRACE(args);
        const ToolRun r = Tool({m_image}, std::string("wipe 0 ") + args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("0x00010060"), std::string::npos) << r.output;
        EXPECT_EQ(Sha(m_image), pristine);
    }
}

// A free-space wipe of the disk: the volumes' free clusters and the space
// behind the last partition hold the pattern; the tables, every file and
// both checkers are as before.
TEST_F(WipeDisk, AFreeSpaceWipeLeavesEveryFile) {
    MakeMbr();
    const std::string state = VolumeState();
    ASSERT_EQ(state.find("fsck 1"), std::string::npos) << state;
    const std::string tables = Shell("sfdisk -d " + Quote(m_image));
    const std::string sector0 = Bytes(m_image, 0, 512);
    const ToolRun r = Tool({m_image}, "wipe 0 --free-only --pattern a5:1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(VolumeState(), state);
    EXPECT_EQ(Shell("sfdisk -d " + Quote(m_image)), tables);
    EXPECT_EQ(Bytes(m_image, 0, 512), sector0);
    for (const Entry& e : Fats()) {
        const std::string free =
            Shell("blkls -o " + std::to_string(e.start) + " " + Quote(m_image));
        ASSERT_FALSE(free.empty());
        EXPECT_EQ(free.find_first_not_of('\xA5'), std::string::npos) << e.start;
    }
    const uint64_t behind = kFat12Start + kFat12Size;
    const std::string tail = Bytes(m_image, behind * 512, ~0ull >> 1);
    ASSERT_EQ(tail.size(), (kDiskSectors - behind) * 512);
    EXPECT_EQ(tail.find_first_not_of('\xA5'), std::string::npos);
}

// trim: an extent at sector 0 took the table (the model writes it empty);
// one past the disk's end is refused with the image unchanged; one
// elsewhere changes nothing.
TEST_F(WipeDisk, TrimNoticesWhereTheTableWent) {
    MakeMbr();
    const std::string pristine = Sha(m_image);
    struct Case {
        const char* extents;
        int status;
        const char* code;
        bool emptied;
    };
    const Case cases[] = {
        {"4096:8 40000:1", 1, "0x00010060", false},
        {"32767:2", 1, "0x00010060", false},
        {"4096:8 32760:8", 0, "", false},
        {"100:4 0:1", 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extents);
        Restore();
        const ToolRun r = Tool({m_image}, std::string("trim 0 ") + c.extents);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.code), std::string::npos) << r.output;
        if (!c.emptied) {
            EXPECT_EQ(Sha(m_image), pristine);
            continue;
        }
        EXPECT_TRUE(Entries(m_image).empty());
        EXPECT_TRUE(ReadSector0(m_image).emptyTable);
        EXPECT_EQ(Label(m_image), "dos");
    }
    EXPECT_EQ(Tool({m_image}, "trim 0 5").status, 2);
    EXPECT_EQ(Tool({m_image}, "trim 0 -1:5").status, 2);
}

// wipe-estimate measures the disk's rates on a free area of at least
// 128 MiB (rewriting what it read), prints seconds and changes nothing; a
// disk without such an area answers 0x11152.
TEST_F(WipeDisk, EstimatesComeFromTheDisksRates) {
    MakeMbr();
    ToolRun r = Tool({m_image}, "wipe-estimate 0 --method 7");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("0x00011152"), std::string::npos) << r.output;
    Shell("cd " + Quote(m_dir.path()) +
          "; rm -f disk.img; truncate -s 300M disk.img;"
          "head -c 1M /dev/urandom | dd of=disk.img bs=1M seek=100 conv=notrunc status=none;"
          "printf '2048,16384,6\\n' | sfdisk -q disk.img;"
          "mkfs.fat -F 16 -s 1 --offset 2048 disk.img 8192 >/dev/null");
    const std::string before = Sha(m_image);
    const int part = PartIndex(m_image, 2048);
    ASSERT_GE(part, 0);
    for (const std::string& args :
         {std::string("0 --method 7"), std::string("0 --free-only --method 0"),
          std::string("0 --pattern 00:2"), "0 " + std::to_string(part) + " --method 3"}) {
        SCOPED_TRACE(args);
        r = Tool({m_image}, "wipe-estimate " + args);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_GE(std::stoll(r.output), 0) << r.output;
    }
    EXPECT_EQ(Sha(m_image), before);
}

}  // namespace
