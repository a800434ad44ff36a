// orvcdb's disc commands on the stand-in drives of a simulated Mac: toc,
// read-track and copy-raw, their refusals and exit statuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "inspect_support.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using inspect::Bytes;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;

class OrvcdbDisc : public inspect::StandInDrives {
protected:
    // The tool's exit status; its output in `out`.
    int Tool(const std::string& arguments, std::string* out) {
        const int status = RunShell(Quote(ORVCDB_TOOL) + " " + arguments + " 2>&1", out);
        return status;
    }
};

TEST_F(OrvcdbDisc, AudioDiscReadAndCopied) {
    const std::string pcm = Bytes(2000 * 2352, 5);
    ASSERT_NO_FATAL_FAILURE(Insert(1, "cd-rom", AudioCue(pcm)));
    Insert(2, "cd-r");
    std::string out;
    ASSERT_EQ(Tool("toc 1", &out), 0) << out;
    EXPECT_NE(out.find("CD, 1 session(s), 2 track(s)"), std::string::npos) << out;
    EXPECT_NE(out.find("track  2 session 1 audio start 1000 end 1999 blocks 1000"),
              std::string::npos)
        << out;

    ASSERT_EQ(Tool("copy-raw 1 2 --sub", &out), 0) << out;
    ASSERT_EQ(Tool("toc 2", &out), 0) << out;
    EXPECT_NE(out.find("track  1 session 1 audio start 0 end 999 blocks 1000"), std::string::npos)
        << out;
    EXPECT_NE(out.find("track  2 session 1 audio start 1000 end 1999 blocks 1000"),
              std::string::npos)
        << out;
    for (int drive : {1, 2}) {
        SCOPED_TRACE(drive);
        const std::string file = m_dir / ("track" + std::to_string(drive) + ".pcm");
        ASSERT_EQ(Tool("read-track " + std::to_string(drive) + " 2 " + Quote(file), &out), 0)
            << out;
        EXPECT_TRUE(ReadFile(file) == pcm.substr(1000 * 2352)) << "track 2 differs";
    }
    // A copy onto a written disc is refused by the drive; it stays as it was.
    const std::string written = DriveFiles(2);
    EXPECT_EQ(Tool("copy-raw 1 2", &out), 1) << out;
    EXPECT_NE(out.find("orvcdb: the raw copy failed (status"), std::string::npos) << out;
    EXPECT_EQ(DriveFiles(2), written);
}

// Two tracks burnt as audio, each with its two-second pre-gap, copied raw:
// the copy lays them out as the source does, its gaps zero, and its tracks
// read back as the samples burnt.
TEST_F(OrvcdbDisc, BurntAudioCopiedRaw) {
    ORV_REQUIRE_TOOL("cd-info");
    const std::string one = Bytes(1000 * 2352, 21);
    const std::string two = Bytes(1000 * 2352, 22);
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "one.pcm", one));
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "two.pcm", two));
    Insert(1, "cd-r");
    Insert(2, "cd-r");
    std::string out;
    ASSERT_EQ(
        Tool("burn-audio 1 " + Quote(m_dir / "one.pcm") + " " + Quote(m_dir / "two.pcm"), &out), 0)
        << out;
    ASSERT_EQ(Tool("copy-raw 1 2 --sub", &out), 0) << out;

    const std::string bin = ReadFile(m_dir / "optical/drive2.bin");
    ASSERT_EQ(bin.size(), (150u + 1000 + 150 + 1000) * 2352);
    EXPECT_EQ(bin.substr(0, 150 * 2352), std::string(150 * 2352, '\0'));
    EXPECT_TRUE(bin.substr(150 * 2352, 1000 * 2352) == one);
    EXPECT_EQ(bin.substr(1150 * 2352, 150 * 2352), std::string(150 * 2352, '\0'));
    EXPECT_TRUE(bin.substr(1300 * 2352) == two);
    EXPECT_EQ(ReadFile(m_dir / "optical/drive2.cue"),
              "FILE \"drive2.bin\" BINARY\n"
              "  TRACK 01 AUDIO\n"
              "    INDEX 00 00:00:00\n"
              "    INDEX 01 00:02:00\n"
              "  TRACK 02 AUDIO\n"
              "    INDEX 00 00:15:25\n"
              "    INDEX 01 00:17:25\n");
    ASSERT_EQ(RunShell("cd " + Quote(m_dir / "optical") +
                           " && cd-info --no-header --no-device-info --cue-file drive2.cue 2>&1",
                       &out),
              0)
        << out;
    // Positions within the .bin, which starts with track 1's pre-gap at
    // -150: the disc's 0, 1150 and the lead-out 2150.
    EXPECT_NE(out.find("1: 00:04:00  000150 audio"), std::string::npos) << out;
    EXPECT_NE(out.find("2: 00:19:25  001300 audio"), std::string::npos) << out;
    EXPECT_NE(out.find("170: 00:32:50  002300 leadout"), std::string::npos) << out;
    for (int track : {1, 2}) {
        SCOPED_TRACE(track);
        const std::string file = m_dir / "back.pcm";
        ASSERT_EQ(Tool("read-track 2 " + std::to_string(track) + " " + Quote(file), &out), 0)
            << out;
        const std::string back = ReadFile(file);
        // Track 1 ends where track 2's pre-gap begins.
        EXPECT_EQ(back.size(), 1000u * 2352);
        EXPECT_TRUE(back == (track == 1 ? one : two));
    }
}

TEST_F(OrvcdbDisc, Refusals) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = DataIso(100000);
    ASSERT_FALSE(iso.empty());
    std::string out;
    Insert(1, "dvd-rom", iso);
    Insert(2, "cd-r");
    Insert(3, "cd-rom", iso);
    const std::string before = DriveFiles(1) + DriveFiles(2);
    struct Case {
        const char* arguments;
        int exit;
        const char* text;
    };
    const Case cases[] = {
        {"copy-raw 1 2 --sub", 1, "the raw copy failed (status 15)"},
        {"copy-raw 2 2", 1, "the raw copy failed (status 22)"},
        {"copy-raw 2", 2, "usage: orvcdb copy-raw"},
        {"toc", 2, "usage: orvcdb toc"},
        {"toc 9", 1, "reading the table of contents failed (status 15)"},
        {"read-track 3 2 out", 1, "reading the track failed (status 22)"},
        {"read-track 3 x out", 2, "usage: orvcdb read-track"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(Tool(c.arguments, &out), c.exit) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
    EXPECT_EQ(DriveFiles(1) + DriveFiles(2), before);

    // The output is opened without following a link.
    const std::string target = m_dir / "target";
    ASSERT_TRUE(plat::testing::WriteFile(target, "keep"));
    ASSERT_EQ(::symlink(target.c_str(), (m_dir / "link").c_str()), 0);
    EXPECT_EQ(Tool("read-track 3 1 " + Quote(m_dir / "link"), &out), 1) << out;
    EXPECT_EQ(ReadFile(target), "keep");
    // The data track read raw: its user bytes are the image's.
    ASSERT_EQ(Tool("read-track 3 1 " + Quote(m_dir / "track.raw"), &out), 0) << out;
    const std::string raw = ReadFile(m_dir / "track.raw");
    const std::string image = ReadFile(iso);
    ASSERT_EQ(raw.size() / 2352, image.size() / 2048);
    for (size_t b = 0; b < image.size() / 2048; b += 7) {
        ASSERT_EQ(raw.compare(b * 2352 + 16, 2048, image, b * 2048, 2048), 0) << b;
    }
}

}  // namespace
