// orvcdb burn and burn-audio on the simulated Mac's stand-in drives: what
// they burn is read back with xorriso, isoinfo and bchunk; what they refuse
// leaves the drive's files as they were.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "inspect_support.h"
#include "optical/cd_frame.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::Sha256Of;

// Runs the real tool as a child process and judges it by exit status, by its messages and by the
// files it leaves for a drive: .iso for data, .bin and .cue for raw or audio, .state.json for the
// drive's state.
class OrvcdbBurn : public inspect::StandInDrives {
protected:
    // orvcdb's exit status; its output into `out`.
    int Orvcdb(const std::string& args, std::string* out = nullptr) {
        // SIMMAC_ROOT is set for this one command only. args goes to the shell as it stands, so
        // callers have to Quote their paths. Standard error is folded into the output, which lets
        // the tests look for messages wherever they are printed.
        std::string text;
        const int status = RunShell(
            "SIMMAC_ROOT=" + Quote(m_dir.path()) + " " + Quote(ORVCDB_TOOL) + " " + args + " 2>&1",
            &text);
        if (out) {
            *out = text;
        }
        return status;
    }
    // Builds a small tree of random files and an image of it, and fills files with the SHA-256 of
    // each, keyed by its path in the tree. One file ends inside a block (250000 is 122 blocks and
    // 144 bytes), the other fills exactly two.
    std::string MakeIso(std::map<std::string, std::string>* files) {
        const std::string tree = m_dir / "tree";
        const std::string iso = m_dir / "image.iso";
        std::string out;
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(
            RunShell("mkdir -p " + Quote(tree + "/d") + " && head -c 250000 /dev/urandom > " +
                         Quote(tree + "/big") + " && head -c 4096 /dev/urandom > " +
                         Quote(tree + "/d/page") + " && xorriso -as mkisofs -quiet -R -J -o " +
                         Quote(iso) + " " + Quote(tree) + " 2>&1",
                     &out),
            0)
            << out;
        for (const char* f : {"big", "d/page"}) {
            (*files)[f] = Sha256Of(tree + "/" + f);
        }
        return iso;
    }
};

TEST_F(OrvcdbBurn, ImageOnEachBlankMedium) {
    ORV_REQUIRE_TOOL("xorriso", "osirrox");
    std::map<std::string, std::string> files;
    const std::string iso = MakeIso(&files);
    const std::string image = ReadFile(iso);
    for (const char* kind : {"cd-r", "dvd+r", "dvd+rw", "bd-r"}) {
        SCOPED_TRACE(kind);
        Insert(1, kind);
        std::string out;
        ASSERT_EQ(Orvcdb("burn 1 " + Quote(iso), &out), 0) << out;
        const std::string burnt = ReadFile(Drive(1, ".iso"));
        // The burnt file may be longer than the image, so only its first image.size() bytes are
        // compared. The comparison sits inside EXPECT_TRUE so that a failure doesn't print both
        // images.
        ASSERT_GE(burnt.size(), image.size());
        EXPECT_TRUE(burnt.compare(0, image.size(), image) == 0);
        const std::string back = m_dir / "back";
        // The folder is left over from the medium before; without the rm, old files could pass for
        // extracted ones.
        ASSERT_EQ(RunShell("rm -rf " + Quote(back) + " && osirrox -indev " +
                               Quote(Drive(1, ".iso")) + " -extract / " + Quote(back) + " 2>&1",
                           &out),
                  0)
            << out;
        for (const auto& [name, sha] : files) {
            EXPECT_EQ(Sha256Of(back + "/" + name), sha) << name;
        }
    }
}

TEST_F(OrvcdbBurn, IsoWrapOfAHundredBlocks) {
    ORV_REQUIRE_TOOL("isoinfo");
    const std::string file = m_dir / "payload";
    ASSERT_EQ(RunShell("head -c 204800 /dev/urandom > " + Quote(file)), 0);
    Insert(1, "cd-r");
    std::string out;
    ASSERT_EQ(Orvcdb("burn 1 " + Quote(file) + " --iso-wrap payload.dat --eject", &out), 0) << out;
    EXPECT_NE(ReadFile(Drive(1, ".state.json")).find("\"tray_open\": true"), std::string::npos);
    const std::string iso = Drive(1, ".iso");
    RunShell("isoinfo -d -i " + Quote(iso) + " 2>&1", &out);
    // 100 blocks of payload follow 21 blocks of file system: 121 in all, with the payload starting
    // at block 21, as the listing below confirms.
    EXPECT_NE(out.find("Volume size is: 121"), std::string::npos) << out;
    RunShell("isoinfo -l -i " + Quote(iso) + " 2>&1", &out);
    EXPECT_NE(out.find("204800"), std::string::npos) << out;
    EXPECT_NE(out.find("[     21 00]  PAYLOAD.DAT"), std::string::npos) << out;
    // Compared to the end of the disc file, so nothing may follow the payload either.
    EXPECT_EQ(ReadFile(iso).substr(21 * 2048), ReadFile(file));
}

// A raw image (made here, checked by bchunk on the way back) is found raw
// and burnt at once: the .bin holds it from index 1 on.
TEST_F(OrvcdbBurn, RawImageGoesRawAtOnce) {
    ORV_REQUIRE_TOOL("xorriso", "bchunk");
    std::map<std::string, std::string> files;
    const std::string image = ReadFile(MakeIso(&files));
    std::string raw;
    // Wraps every 2048-byte block in a 2352-byte Mode 1 sector. Each step reads a full 2048 bytes,
    // so the image has to be a whole number of blocks. The lba is passed along because a sector's
    // header carries its own address.
    for (size_t lba = 0; lba * 2048 < image.size(); ++lba) {
        uint8_t block[2352];
        plat::optical::MakeMode1(block, static_cast<int>(lba),
                                 reinterpret_cast<const uint8_t*>(image.data()) + lba * 2048);
        raw.append(reinterpret_cast<char*>(block), sizeof block);
    }
    const std::string file = m_dir / "image.bin";
    ASSERT_TRUE(plat::testing::WriteFile(file, raw));
    Insert(1, "cd-r");
    std::string out;
    ASSERT_EQ(Orvcdb("burn 1 " + Quote(file), &out), 0) << out;
    // The tool was given no option for this: the block size in its message shows that it
    // recognised the raw format by itself.
    EXPECT_NE(out.find("of 2352 bytes"), std::string::npos) << out;
    // The 150 blocks skipped are track 1's two-second pre-gap, at 75 blocks a second.
    EXPECT_EQ(ReadFile(Drive(1, ".bin")).substr(150 * 2352), raw);
    ASSERT_EQ(
        RunShell("cd " + Quote(m_dir / "optical") + " && bchunk drive1.bin drive1.cue back 2>&1",
                 &out),
        0)
        << out;
    EXPECT_TRUE(ReadFile(m_dir / "optical/back01.iso") == image);
}

// Two PCM tracks, the second one not a whole number of blocks: the .bin
// holds them two seconds apart, the last block filled with zeros.
TEST_F(OrvcdbBurn, AudioTracks) {
    ORV_REQUIRE_TOOL("cd-info");
    const std::string one = m_dir / "one.pcm";
    const std::string two = m_dir / "two.pcm";
    // The second file is 500 blocks and 100 bytes long, so it takes 501 blocks on the disc, and
    // 2252 bytes of the last one are filling.
    ASSERT_EQ(RunShell("head -c " + std::to_string(1000 * 2352) + " /dev/urandom > " + Quote(one) +
                       " && head -c " + std::to_string(500 * 2352 + 100) + " /dev/urandom > " +
                       Quote(two)),
              0);
    Insert(1, "cd-r");
    std::string out;
    ASSERT_EQ(Orvcdb("burn-audio 1 " + Quote(one) + " " + Quote(two), &out), 0) << out;
    const std::string bin = ReadFile(Drive(1, ".bin"));
    ASSERT_EQ(bin.size(), (150u + 1000 + 150 + 501) * 2352);
    EXPECT_EQ(bin.substr(150 * 2352, 1000 * 2352), ReadFile(one));
    std::string second = ReadFile(two);
    second.resize(501 * 2352, '\0');
    // Track 2 starts at 150 + 1000 + 150 = block 1300 of the .bin, after both pre-gaps and the
    // first track.
    EXPECT_EQ(bin.substr(1300 * 2352), second);
    RunShell(
        "cd " + Quote(m_dir / "optical") + " && cd-info --no-header --cue-file drive1.cue 2>&1",
        &out);
    // Positions within the .bin, which starts with track 1's pre-gap.
    EXPECT_NE(out.find("1: 00:04:00  000150 audio"), std::string::npos) << out;
    // cd-info's time runs 150 blocks ahead of its block number: 1300 + 150 = 1450, which is 19
    // seconds and 25 blocks.
    EXPECT_NE(out.find("2: 00:19:25  001300 audio"), std::string::npos) << out;
}

// A test write on a CD-R and a DVD-R simulates everything and leaves the
// disc blank; a DVD+R has no test write and is written for real.
TEST_F(OrvcdbBurn, TestWriteLeavesTheDiscBlank) {
    const std::string file = m_dir / "file";
    ASSERT_EQ(RunShell("head -c 102400 /dev/urandom > " + Quote(file)), 0);
    struct Case {
        const char* kind;
        const char* options;
    };
    // The CD-R is tried in the default write mode and with --sao, as a test write has to leave the
    // disc blank in both.
    for (const Case& c :
         {Case{"cd-r", ""}, Case{"cd-r", " --sao"}, Case{"dvd-r", ""}, Case{"dvd+r", ""}}) {
        SCOPED_TRACE(std::string(c.kind) + c.options);
        Insert(1, c.kind);
        std::string out;
        ASSERT_EQ(Orvcdb("burn 1 " + Quote(file) + " --test" + c.options, &out), 0) << out;
        const bool real = std::string(c.kind) == "dvd+r";
        // A disc still blank reads as an empty string, and substr from 0 is valid on that too. The
        // 102400 bytes are exactly 50 blocks.
        EXPECT_EQ(ReadFile(Drive(1, ".iso")).substr(0, 102400), real ? ReadFile(file) : "");
        if (!real) {
            // Only the write parameters the drive keeps have changed.
            EXPECT_EQ(ReadFile(Drive(1, ".state.json")).find("\"tracks\": []") != std::string::npos,
                      true);
            EXPECT_EQ(ReadFile(Drive(1, ".cue")), "");
        }
        // The same burn without --test shows what the first one did: it succeeds on a disc still
        // blank, and fails with 1 on the DVD+R, which is already written. Either way the disc
        // holds the file afterwards.
        ASSERT_EQ(Orvcdb("burn 1 " + Quote(file) + c.options, &out), real ? 1 : 0) << out;
        EXPECT_EQ(ReadFile(Drive(1, ".iso")).substr(0, 102400), ReadFile(file));
    }
}

// What orvcdb refuses changes nothing on the drive.
TEST_F(OrvcdbBurn, RefusalsLeaveTheDriveAlone) {
    // truncate makes the 900 MB file sparse, so it has the size to be refused without taking up
    // the space.
    const std::string small = m_dir / "small";
    ASSERT_EQ(RunShell("head -c 40960 /dev/urandom > " + Quote(small) + " && truncate -s 900M " +
                       Quote(m_dir / "huge")),
              0);
    std::string raw;
    for (int lba = 0; lba < 20; ++lba) {
        uint8_t block[2352];
        plat::optical::MakeMode1(block, lba, nullptr);
        raw.append(reinterpret_cast<char*>(block), sizeof block);
    }
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "raw.bin", raw));
    Insert(1, "cd-r");
    std::string out;
    ASSERT_EQ(Orvcdb("burn 1 " + Quote(small), &out), 0) << out;  // now closed
    Insert(2, "dvd+r");
    Insert(3, "cd-r");
    // drive is the one whose files are compared, not always the one named in args: for the missing
    // drive 9, drive 3 is watched. exit is 1 when a well-formed command can't be carried out and 2
    // when the command line itself is wrong.
    struct Case {
        std::string args;
        int drive;
        int exit;
    };
    const Case cases[] = {
        {"burn 1 " + Quote(small), 1, 1},              // closed disc
        {"burn 2 " + Quote(m_dir / "raw.bin"), 2, 1},  // raw on a DVD
        {"burn 3 " + Quote(m_dir / "huge"), 3, 1},     // larger than the medium
        {"burn 3 " + Quote(m_dir / "missing"), 3, 1},  // no such file
        {"burn 3 " + Quote(m_dir / "raw.bin") + " --iso-wrap X", 3, 1},
        {"burn 9 " + Quote(small), 3, 1},  // no such drive
        {"burn 3", 3, 2},
        {"burn x " + Quote(small), 3, 2},
        {"burn 3 " + Quote(small) + " --iso-wrap", 3, 2},
        {"burn 3 " + Quote(small) + " --bogus", 3, 2},
        {"burn-audio 3", 3, 2},
        {"burn-audio 3 " + Quote(m_dir / "missing"), 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Taken anew for each case, so a failure points to the command that changed something.
        const std::string before = DriveFiles(c.drive);
        EXPECT_EQ(Orvcdb(c.args, &out), c.exit) << out;
        EXPECT_EQ(DriveFiles(c.drive), before);
        // The message prefix is asked for only with status 1; the cases with status 2 are checked
        // by status alone.
        if (c.exit == 1) {
            EXPECT_NE(out.find("orvcdb: "), std::string::npos) << out;
        }
    }
}

}  // namespace
