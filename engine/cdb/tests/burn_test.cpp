// Write sessions over the simulated Mac's stand-in drives: what a session
// burns is checked in the drive's files with xorriso, isoinfo, bchunk and
// crcmod, and refusals leave those files as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"
#include "cdb/src/os_wrap_private.h"
#include "fake_drive.h"
#include "inspect_support.h"
#include "optical/cd_frame.h"
#include "optical/optical.h"
#include "testing/raw_check.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using inspect::Bytes;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::Sha256Of;

// What the callbacks of a session heard.
struct Heard {
    std::mutex lock;
    std::vector<unsigned int> percentages;
    std::vector<unsigned int> failures;
    unsigned int paddingAsks = 0;
    unsigned int stopPaddingAfter = 0;  // 0: never
};

int Statistic(unsigned int value, const void* context) {
    auto* heard = static_cast<Heard*>(const_cast<void*>(context));
    std::lock_guard<std::mutex> hold(heard->lock);
    if (value == 0xFFFFFFFFu) {
        ++heard->paddingAsks;
        return heard->stopPaddingAfter != 0 && heard->paddingAsks > heard->stopPaddingAfter;
    }
    heard->percentages.push_back(value);
    return 0;
}

int Critical(unsigned int status, const void* context) {
    auto* heard = static_cast<Heard*>(const_cast<void*>(context));
    std::lock_guard<std::mutex> hold(heard->lock);
    heard->failures.push_back(status);
    return 0;
}

class Burn : public inspect::StandInDrives {
protected:
    void SetUp() override { fake::ClearLog(); }
    void TearDown() override {
        plat::optical::FailFileWritesAfter(-1);
        cdbDone();
    }

    void Start(unsigned int cacheObjects = 64) {
        ASSERT_EQ(cdbInit(cacheObjects, 1, fake::Printer), 0);
    }
    // A Rock Ridge and Joliet image of a few files of random bytes; their
    // SHA-256 by name into `files`.
    std::string MakeIso(std::map<std::string, std::string>* files = nullptr,
                        const std::string& name = "image") {
        const std::string tree = m_dir / (name + ".tree");
        const std::string iso = m_dir / (name + ".iso");
        std::string out;
        EXPECT_EQ(
            RunShell("mkdir -p " + Quote(tree + "/sub") + " && head -c 300000 /dev/urandom > " +
                         Quote(tree + "/a.bin") + " && head -c 5000 /dev/urandom > " +
                         Quote(tree + "/sub/b.txt") + " && : > " + Quote(tree + "/empty") +
                         " && xorriso -as mkisofs -quiet -R -J -o " + Quote(iso) + " " +
                         Quote(tree) + " 2>&1",
                     &out),
            0)
            << out;
        if (files) {
            for (const char* f : {"a.bin", "sub/b.txt", "empty"}) {
                (*files)[f] = Sha256Of(tree + "/" + f);
            }
        }
        return iso;
    }

    // Opens a session, sends the data in pieces of `piece` bytes and closes
    // it; the first failure.
    int BurnData(int drive, int flags, int dataMode, const std::string& data,
                 unsigned int blockSize, int finalise = 1, unsigned int piece = 0,
                 const char* name = "image.iso") {
        int status = cdbOpenSession(drive, flags, dataMode);
        if (status != 0) {
            return status;
        }
        EXPECT_EQ(cdbSetStatisticCallback(Statistic, &m_heard), 0);
        EXPECT_EQ(cdbSetCriticalCallback(Critical, &m_heard), 0);
        if (piece == 0) {
            piece = Ccdb_Core::kMaxPiece / blockSize * blockSize;
        }
        const int blocks = static_cast<int>((data.size() + blockSize - 1) / blockSize);
        status = cdbCreateFile(const_cast<char*>(name), blocks);
        for (size_t at = 0; status == 0 && at < data.size(); at += piece) {
            const size_t n = std::min<size_t>(piece, data.size() - at);
            std::string part = data.substr(at, n);
            part.resize((n + blockSize - 1) / blockSize * blockSize, '\0');
            status = cdbWrite(part.data(), static_cast<int>(part.size()));
        }
        if (status == 0) {
            status = cdbCloseFile();
        }
        if (status != 0) {
            cdbAbort();
        }
        const int closed = finalise ? cdbCloseSession() : cdbCloseTrack();
        return status != 0 ? status : closed;
    }
    Heard m_heard;
};

// Every percentage once, rising, ending at 100.
void ExpectPercentages(const std::vector<unsigned int>& seen) {
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.back(), 100u);
}

struct MediumCase {
    const char* kind;
    int flags;
    uint32_t appendable;  // after the session is closed
};

// A Rock Ridge and Joliet image burnt on each blank medium lands at block 0
// as it is; xorriso reads every file back.
TEST_F(Burn, ImageBurntOnBlankMedia) {
    ORV_REQUIRE_TOOL("xorriso", "osirrox");
    std::map<std::string, std::string> files;
    const std::string iso = MakeIso(&files);
    const std::string image = ReadFile(iso);
    // BD-R closes its session and stays appendable until finalised; a
    // formatted DVD+RW reports itself complete.
    const MediumCase cases[] = {{"cd-r", 0, 0},   {"cd-r", 0x1, 0}, {"dvd+r", 0, 0},
                                {"dvd+rw", 0, 0}, {"bd-r", 0, 1},   {"dvd-r", 0x200, 0}};
    for (const MediumCase& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " flags " + std::to_string(c.flags));
        Insert(1, c.kind);
        Start();
        m_heard.percentages.clear();
        ASSERT_EQ(BurnData(1, c.flags, 1, image, 2048), 0) << fake::Log();
        EXPECT_TRUE(m_heard.failures.empty());
        ExpectPercentages(m_heard.percentages);
        const std::string burnt = ReadFile(Drive(1, ".iso"));
        ASSERT_GE(burnt.size(), image.size());
        EXPECT_TRUE(burnt.compare(0, image.size(), image) == 0);
        const std::string out = m_dir / "out";
        std::string log;
        ASSERT_EQ(RunShell("rm -rf " + Quote(out) + " && osirrox -indev " +
                               Quote(Drive(1, ".iso")) + " -extract / " + Quote(out) + " 2>&1",
                           &log),
                  0)
            << log;
        for (const auto& [name, sha] : files) {
            EXPECT_EQ(Sha256Of(out + "/" + name), sha) << name;
        }
        _CDB_MEDIA_INFO info = {};
        ASSERT_EQ(g__PCcdb_Core->GetMediaInfo(1, &info), 0);
        EXPECT_EQ(info.blank, 0u);
        EXPECT_EQ(info.appendable, c.appendable);
        cdbDone();
    }
}

// isoinfo's answer on an image.
std::string IsoInfo(const std::string& args) {
    std::string out;
    RunShell("isoinfo " + args + " 2>&1", &out);
    return out;
}

// The wrapped file of 100 blocks follows a 21-block file system that
// isoinfo and xorriso read: volume of 121 blocks, the file at block 21.
TEST_F(Burn, WrappedFileShowsAsOneFile) {
    ORV_REQUIRE_TOOL("isoinfo", "osirrox");
    const std::string data = Bytes(100 * 2048, 7);
    struct Case {
        const char* name;
        const char* stored;
        int flags;
    };
    const Case cases[] = {{"payload.bin", "PAYLOAD.BIN", 0x8},
                          {"filename.iso.backup", "FILENAME.ISO.", 0x8},
                          {"sao.bin", "SAO.BIN", 0x9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Insert(1, "cd-r");
        Start();
        m_heard.percentages.clear();
        ASSERT_EQ(BurnData(1, c.flags, 1, data, 2048, 1, 0, c.name), 0) << fake::Log();
        ExpectPercentages(m_heard.percentages);
        const std::string iso = Drive(1, ".iso");
        const std::string burnt = ReadFile(iso);
        ASSERT_EQ(burnt.size(), 121u * 2048);
        EXPECT_EQ(burnt.substr(21 * 2048), data);
        const std::string d = IsoInfo("-d -i " + Quote(iso));
        EXPECT_NE(d.find("Volume size is: 121"), std::string::npos) << d;
        const std::string l = IsoInfo("-l -i " + Quote(iso));
        EXPECT_NE(l.find("204800"), std::string::npos) << l;
        EXPECT_NE(l.find("[     21 00]  " + std::string(c.stored)), std::string::npos) << l;
        // The record of a 13-character name is 46 bytes, as that of 12.
        const unsigned char* root =
            reinterpret_cast<const unsigned char*>(burnt.data()) + 18 * 2048;
        const unsigned int name = static_cast<unsigned int>(std::strlen(c.stored));
        EXPECT_EQ(root[68], 34 + name - (name & 1));
        const std::string out = m_dir / "wrapped.out";
        std::string log;
        ASSERT_EQ(
            RunShell("rm -f " + Quote(out) + " && osirrox -indev " + Quote(iso) + " -extract " +
                         Quote(std::string("/") + c.stored) + " " + Quote(out) + " 2>&1",
                     &log),
            0)
            << log;
        EXPECT_EQ(ReadFile(out), data);
        cdbDone();
    }
}

// Raw blocks made by the test from an ISO (checked by crcmod and the
// parity syndromes first) are burnt at once: the .bin holds them from index
// 1 on, the pre-gap the core made is sound, and bchunk gives the ISO back.
TEST_F(Burn, RawImageBurntAtOnce) {
    ORV_REQUIRE_TOOL("xorriso", "bchunk");
    if (!testing_raw::HaveCrcmod()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    const std::string image = ReadFile(MakeIso());
    const int blocks = static_cast<int>(image.size() / 2048);
    for (const unsigned int stride : {2352u, 2448u}) {
        SCOPED_TRACE(stride);
        std::string raw;
        std::string sub;
        for (int lba = 0; lba < blocks; ++lba) {
            uint8_t block[2448] = {};
            plat::optical::MakeMode1(block, lba,
                                     reinterpret_cast<const uint8_t*>(image.data()) + lba * 2048);
            EXPECT_EQ(testing_raw::BadCodeWords(block), 0);
            for (int i = 0; i < 96; ++i) {
                block[2352 + i] = static_cast<uint8_t>(lba + i);
            }
            raw.append(reinterpret_cast<char*>(block), stride);
            sub.append(reinterpret_cast<char*>(block) + 2352, 96);
        }
        ASSERT_TRUE(plat::testing::WriteFile(m_dir / "raw.img", raw));
        ASSERT_EQ(testing_raw::CrcmodEdcOfBlocks(m_dir / "raw.img", static_cast<int>(stride)),
                  "ok");
        Insert(1, "cd-r");
        Start();
        _CDB_FILE_INFO file = {};
        ASSERT_EQ(cdbGetFileInfo(const_cast<char*>((m_dir / "raw.img").c_str()), &file), 0);
        EXPECT_EQ(file.blockSize, stride);
        m_heard.percentages.clear();
        ASSERT_EQ(BurnData(1, static_cast<int>(file.modeFlags), file.dataMode, raw, stride), 0)
            << fake::Log();
        ExpectPercentages(m_heard.percentages);
        const std::string bin = ReadFile(Drive(1, ".bin"));
        ASSERT_EQ(bin.size(), (static_cast<size_t>(blocks) + 150) * 2352);
        for (int lba = 0; lba < blocks; ++lba) {
            ASSERT_EQ(bin.compare((lba + 150) * 2352u, 2352, raw, lba * stride, 2352), 0) << lba;
        }
        // The pre-gap's blocks carry their sync, header, EDC and parity.
        for (int i = 0; i < 150; ++i) {
            const auto* block = reinterpret_cast<const uint8_t*>(bin.data()) + i * 2352;
            ASSERT_TRUE(plat::optical::CheckMode1(block, i - 150)) << i;
            ASSERT_EQ(testing_raw::BadCodeWords(block), 0) << i;
        }
        EXPECT_EQ(testing_raw::CrcmodEdcOfBlocks(Drive(1, ".bin")), "ok");
        if (stride == 2448) {
            EXPECT_EQ(ReadFile(Drive(1, ".sub")).substr(150 * 96), sub);
        }
        std::string log;
        ASSERT_EQ(RunShell("cd " + Quote(m_dir / "optical") +
                               " && rm -f back01.iso && bchunk drive1.bin drive1.cue back 2>&1",
                           &log),
                  0)
            << log;
        EXPECT_TRUE(ReadFile(m_dir / "optical/back01.iso") == image);
        cdbDone();
    }
}

// Sessions the core refuses to open leave no trace: the drive's files stay
// as they were and the core is free for the next session.
TEST_F(Burn, RefusedSessionsOpenNothing) {
    Insert(1, "cd-r");
    Insert(2, "dvd+r");
    Start();
    struct Case {
        int drive;
        int flags;
        int dataMode;
        int status;
    };
    const Case cases[] = {
        {1, 0x8, 0, 22},   // audio wrapped
        {1, 0x4, 0, 22},   // audio multisession
        {1, 0x11, 0, 22},  // audio raw
        {1, 0x18, 1, 22},  // wrapped and raw
        {1, 0x28, 1, 22},  // wrapped and raw with sub-channel
        {1, 0x1, 2, 22},   // mode 2 at once without raw
        {1, 0x0, 3, 22},   // no such data mode
        {2, 0x11, 1, 22},  // raw on a DVD
        {3, 0x0, 1, 15},   // no such drive
        {0, 0x0, 1, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.drive) + " " + std::to_string(c.flags) + " " +
                     std::to_string(c.dataMode));
        const std::string before = DriveFiles(1) + DriveFiles(2);
        EXPECT_EQ(cdbOpenSession(c.drive, c.flags, c.dataMode), c.status);
        EXPECT_EQ(g__PCcdb_Core->IsBusy(), 0);
        EXPECT_EQ(DriveFiles(1) + DriveFiles(2), before);
    }
    // Without a session nothing of one may be done.
    char name[] = "x";
    unsigned char block[2048] = {};
    EXPECT_EQ(cdbCreateFile(name, 1), 9);
    EXPECT_EQ(cdbWrite(block, 2048), 9);
    EXPECT_EQ(cdbCloseFile(), 9);
    EXPECT_EQ(cdbCloseSession(), 9);
    EXPECT_EQ(cdbSetStatisticCallback(Statistic, &m_heard), 9);
    EXPECT_EQ(cdbSetCriticalCallback(Critical, &m_heard), 9);
    unsigned int free = 0;
    unsigned short speed = 0;
    EXPECT_EQ(cdbGetSessionInfo(&free, &speed), 9);
    // Mode 2 raw at once is taken.
    ASSERT_EQ(cdbOpenSession(1, 0x11, 2), 0);
    EXPECT_EQ(cdbOpenSession(1, 0x0, 1), 9);  // one session at a time
    cdbAbort();
    EXPECT_EQ(cdbCloseSession(), 53);
    EXPECT_EQ(g__PCcdb_Core->IsBusy(), 0);
}

// The counters of a session: sizes, names, the piece limit, the end of the
// file, the DVD padding and what the session reports.
TEST_F(Burn, SessionCounters) {
    Insert(1, "cd-r");
    Insert(2, "dvd+r");
    Start();
    Ccdb_Core* core = g__PCcdb_Core;
    std::vector<unsigned char> piece(Ccdb_Core::kMaxPiece + 1, 0x5A);

    ASSERT_EQ(cdbOpenSession(1, 0x8, 1), 0);
    unsigned int free = 0;
    unsigned short speed = 0;
    int next = -1;
    ASSERT_EQ(cdbGetSessionInfoEx(&free, &speed, &next), 0);
    EXPECT_EQ(next, 21);  // after the wrapper
    EXPECT_GT(free, 300000u);
    EXPECT_GT(speed, 0);
    char longName[] = "filename.iso.backup";
    ASSERT_EQ(cdbCreateFile(longName, 100), 0);
    EXPECT_STREQ(core->GetFileName(), "FILENAME.ISO.");
    EXPECT_EQ(core->GetFileSize(), 121);
    EXPECT_EQ(core->GetBlocksQueued(), 21u);
    EXPECT_EQ(cdbWrite(piece.data(), static_cast<int>(piece.size())), 14);
    EXPECT_EQ(core->GetBlocksQueued(), 21u);
    ASSERT_EQ(cdbWrite(piece.data(), static_cast<int>(Ccdb_Core::kMaxPiece)), 0);
    EXPECT_EQ(core->GetBlocksQueued(), 51u);
    ASSERT_EQ(cdbGetSessionInfoEx(nullptr, nullptr, &next), 0);
    EXPECT_EQ(next, 51);
    EXPECT_EQ(cdbWrite(piece.data(), 0), 0);  // stays outside: nothing queued
    EXPECT_EQ(core->GetBlocksQueued(), 51u);
    for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(cdbWrite(piece.data(), 2048), 0) << i;
    }
    EXPECT_EQ(cdbWrite(piece.data(), 2048), 9);  // the 101st block
    ASSERT_EQ(cdbCloseSession(), 0) << fake::Log();

    // DVD padding up to 1 GiB unless the disc stays open; no file larger
    // than the room on the medium.
    struct Pad {
        int flags;
        int padding;
    };
    for (const Pad& p : {Pad{0x400, 523288}, Pad{0x404, 0}, Pad{0, 0}}) {
        SCOPED_TRACE(p.flags);
        ASSERT_EQ(cdbOpenSession(2, p.flags, 1), 0);
        char name[] = "pad.iso";
        ASSERT_EQ(cdbCreateFile(name, 1000), 0);
        EXPECT_EQ(core->GetPadding(), p.padding);
        EXPECT_EQ(cdbCreateFile(name, 3000000), 27);
        cdbAbort();
        EXPECT_EQ(cdbCloseSession(), 53);
    }
}

// A burn that the statistic callback asks to end its padding stops it
// there; the file itself and the padding written are on the disc.
TEST_F(Burn, PaddingStopsOnRequest) {
    Insert(1, "dvd+r");
    Start();
    m_heard.stopPaddingAfter = 3;
    const std::string data = Bytes(50 * 2048, 3);
    ASSERT_EQ(BurnData(1, 0x400, 1, data, 2048), 0) << fake::Log();
    EXPECT_EQ(m_heard.paddingAsks, 4u);
    const std::string burnt = ReadFile(Drive(1, ".iso"));
    ASSERT_EQ(burnt.size(), (50u + 48) * 2048);
    EXPECT_EQ(burnt.substr(0, data.size()), data);
    EXPECT_EQ(burnt.substr(data.size()), std::string(48 * 2048, '\0'));
}

// Audio at once: the track table sets the size with a two-second gap
// before every track but the first; a piece that runs over a track's end is
// split there and the gap goes in between.
TEST_F(Burn, AudioTracksAtOnce) {
    Insert(1, "cd-r");
    Start();
    int lengths[] = {1000, 2000};
    ASSERT_EQ(cdbOpenSession(1, 0x1, 0), 0);
    char name[] = "audio";
    ASSERT_EQ(cdbCreateTracksFile(name, lengths, 2), 0);
    EXPECT_EQ(g__PCcdb_Core->GetFileSize(), 3150);
    const std::string pcm = Bytes(3000 * 2352, 11);
    const size_t piece = 26 * 2352;
    for (size_t at = 0; at < pcm.size(); at += piece) {
        std::string part = pcm.substr(at, piece);
        ASSERT_EQ(cdbWrite(part.data(), static_cast<int>(part.size())), 0) << at;
    }
    ASSERT_EQ(cdbCloseSession(), 0) << fake::Log();
    EXPECT_EQ(fake::Count("Track boundary wasn't hit correctly. Boundary = 1000, Current = 988"),
              1);
    EXPECT_EQ(fake::Count("Track boundary was exactly hit"), 2);
    const std::string bin = ReadFile(Drive(1, ".bin"));
    // Pre-gap, track 1, the gap, track 2, and nothing after it.
    ASSERT_EQ(bin.size(), (150u + 3150) * 2352);
    EXPECT_EQ(bin.substr(150 * 2352, 1000 * 2352), pcm.substr(0, 1000 * 2352));
    EXPECT_EQ(bin.substr(1150 * 2352, 150 * 2352), std::string(150 * 2352, '\0'));
    EXPECT_EQ(bin.substr(1300 * 2352), pcm.substr(1000 * 2352));
    const std::string cue = ReadFile(Drive(1, ".cue"));
    EXPECT_NE(cue.find("TRACK 02 AUDIO"), std::string::npos) << cue;
    EXPECT_NE(cue.find("INDEX 01 00:17:25"), std::string::npos) << cue;  // block 1150

    cdbDone();

    // Tables that make no disc are refused before anything is queued.
    Insert(1, "cd-r");
    Start();
    ASSERT_EQ(cdbOpenSession(1, 0x1, 0), 0);
    std::vector<int> many(100, 300);
    int zero[] = {1000, 0};
    EXPECT_EQ(cdbCreateTracksFile(name, nullptr, 2), 22);
    EXPECT_EQ(cdbCreateTracksFile(name, lengths, 0), 22);
    EXPECT_EQ(cdbCreateTracksFile(nullptr, lengths, 2), 22);
    EXPECT_EQ(cdbCreateTracksFile(name, many.data(), 100), 22);
    EXPECT_EQ(cdbCreateTracksFile(name, zero, 2), 22);
    EXPECT_EQ(cdbCreateTracksFile(name, many.data(), 99), 0);
    EXPECT_EQ(g__PCcdb_Core->GetFileSize(), 99 * 300 + 98 * 150);
    cdbAbort();
    EXPECT_EQ(cdbCloseSession(), 53);
}

// A burning thread that ended early fails every later write with 53 and
// gives its status to the close; the critical callback heard it at once.
TEST_F(Burn, FailedThreadStopsTheSession) {
    Insert(1, "cd-r");
    Start(4);
    ASSERT_EQ(cdbOpenSession(1, 0x1, 0), 0);
    ASSERT_EQ(cdbSetCriticalCallback(Critical, &m_heard), 0);
    char name[] = "audio";
    ASSERT_EQ(cdbCreateFile(name, 1000), 0);  // no track table
    std::string piece(26 * 2352, '\x11');
    int status = 0;
    int writes = 0;
    while (status == 0 && writes < 20) {
        status = cdbWrite(piece.data(), static_cast<int>(piece.size()));
        ++writes;
    }
    EXPECT_EQ(status, 53);
    EXPECT_GE(writes, 5);  // the thread starts once the four objects are full
    EXPECT_EQ(fake::Count("Number of tracks is 0, aborting."), 1);
    EXPECT_EQ(cdbCloseSession(), 53);
    EXPECT_EQ(m_heard.failures, std::vector<unsigned int>{53});
    EXPECT_EQ(g__PCcdb_Core->IsBusy(), 0);
    // The next session starts afresh.
    const std::string data = Bytes(40 * 2048, 5);
    EXPECT_EQ(BurnData(1, 0, 1, data, 2048), 0) << fake::Log();
}

// An abort before the thread starts and one while it drains both end the
// session with 53 and leave the disc's session open.
TEST_F(Burn, AbortEndsTheSession) {
    for (const bool draining : {false, true}) {
        SCOPED_TRACE(draining);
        Insert(1, "cd-r");
        Start(4);
        m_heard.failures.clear();
        ASSERT_EQ(cdbOpenSession(1, 0, 1), 0);
        ASSERT_EQ(cdbSetCriticalCallback(Critical, &m_heard), 0);
        char name[] = "data";
        ASSERT_EQ(cdbCreateFile(name, 1000), 0);
        std::string piece(Ccdb_Core::kMaxPiece, '\x22');
        const int before = draining ? 8 : 2;
        for (int i = 0; i < before; ++i) {
            ASSERT_EQ(cdbWrite(piece.data(), static_cast<int>(piece.size())), 0);
        }
        EXPECT_EQ(cdbAbort(), 0);
        int status = 0;
        for (int i = 0; draining && status == 0 && i < 20; ++i) {
            status = cdbWrite(piece.data(), static_cast<int>(piece.size()));
        }
        EXPECT_EQ(cdbCloseSession(), 53);
        EXPECT_EQ(m_heard.failures, std::vector<unsigned int>{53});
        EXPECT_EQ(fake::Count("Allowed to die"), 1);
        _CDB_MEDIA_INFO info = {};
        ASSERT_EQ(g__PCcdb_Core->GetMediaInfo(1, &info), 0);
        EXPECT_EQ(info.appendable, 1u);
        EXPECT_EQ(info.blank, draining ? 0u : 1u);
        cdbDone();
        fake::ClearLog();
    }
}

// cdbCloseTrack writes everything and leaves the disc's session open;
// cdbCloseSession also closes it.
TEST_F(Burn, CloseTrackLeavesTheDiscOpen) {
    for (const int finalise : {0, 1}) {
        SCOPED_TRACE(finalise);
        Insert(1, "cd-r");
        Start();
        const std::string data = Bytes(75 * 2048, 9);
        ASSERT_EQ(BurnData(1, 0x100, 1, data, 2048, finalise), 0) << fake::Log();
        EXPECT_EQ(ReadFile(Drive(1, ".iso")), data);
        _CDB_MEDIA_INFO info = {};
        const int media = g__PCcdb_Core->GetMediaInfo(1, &info);
        if (finalise) {
            // Closed, then ejected as the session asked.
            EXPECT_NE(media, 0);
            EXPECT_EQ(fake::Count("Ejecting the disc...\n"), 1);
        } else {
            ASSERT_EQ(media, 0);
            EXPECT_EQ(info.appendable, 1u);
            EXPECT_EQ(fake::Count("Ejecting the disc"), 0);
        }
        cdbDone();
        fake::ClearLog();
    }
}

// A DVD+RW session that starts past block 0 (after the ISO 9660 volume
// already there) writes its first blocks again at block 0 after its data,
// so that the medium's start shows the newest session; a session shorter
// than that rewrites only its own blocks.
TEST_F(Burn, RewritableSessionRewritesBlockZero) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string image = ReadFile(MakeIso());
    const size_t volume = image.size() / 2048;
    for (const size_t blocks : {30u, 12u}) {
        SCOPED_TRACE(blocks);
        Insert(1, "dvd+rw");
        Start();
        ASSERT_EQ(BurnData(1, 0, 1, image, 2048), 0) << fake::Log();
        const std::string data = Bytes(blocks * 2048, static_cast<unsigned int>(blocks));
        ASSERT_EQ(cdbOpenSession(1, 0, 1), 0);
        int next = 0;
        ASSERT_EQ(cdbGetSessionInfoEx(nullptr, nullptr, &next), 0);
        EXPECT_EQ(next, static_cast<int>(volume));
        cdbAbort();
        EXPECT_EQ(cdbCloseSession(), 53);
        ASSERT_EQ(BurnData(1, 0, 1, data, 2048), 0) << fake::Log();
        const std::string burnt = ReadFile(Drive(1, ".iso"));
        const size_t kept = std::min<size_t>(20, blocks) * 2048;
        EXPECT_EQ(burnt.substr(volume * 2048, data.size()), data);
        EXPECT_EQ(burnt.substr(0, kept), data.substr(0, kept));
        EXPECT_EQ(burnt.substr(kept, image.size() - kept), image.substr(kept));
        cdbDone();
    }
}

// A wrapped file in a later session points at its own blocks: xorriso
// loads that session and finds the file, and the first session's file
// stays where it was.
TEST_F(Burn, WrappedFileInALaterSession) {
    ORV_REQUIRE_TOOL("xorriso", "osirrox");
    std::map<std::string, std::string> files;
    const std::string image = ReadFile(MakeIso(&files));
    const std::string payload = Bytes(100 * 2048, 31);
    Insert(1, "cd-r");
    Start();
    ASSERT_EQ(BurnData(1, 0x4, 1, image, 2048), 0) << fake::Log();
    ASSERT_EQ(cdbOpenSession(1, 0x8, 1), 0);
    int next = 0;
    ASSERT_EQ(cdbGetSessionInfoEx(nullptr, nullptr, &next), 0);
    const int start = next - 21;
    EXPECT_GT(start, static_cast<int>(image.size() / 2048));
    cdbAbort();
    EXPECT_EQ(cdbCloseSession(), 53);
    ASSERT_EQ(BurnData(1, 0x8, 1, payload, 2048, 1, 0, "second.bin"), 0) << fake::Log();
    const std::string iso = Drive(1, ".iso");
    const std::string out = m_dir / "second.out";
    std::string log;
    ASSERT_EQ(RunShell("osirrox -indev " + Quote(iso) + " -load sbsector " + std::to_string(start) +
                           " -extract /SECOND.BIN " + Quote(out) + " 2>&1",
                       &log),
              0)
        << log;
    EXPECT_EQ(ReadFile(out), payload);
    EXPECT_EQ(ReadFile(iso).substr(0, image.size()), image);
}

// The drive's files stop taking writes after the k-th, swept over k: a
// burn either fails, leaving only blocks of the file on the disc, or
// succeeds with all of it there and the disc closed.
TEST_F(Burn, CutDriveLeavesNothingFalse) {
    const std::string data = Bytes(30 * 2048, 41);
    int k = 0;
    for (; k < 300; ++k) {
        SCOPED_TRACE(k);
        Insert(1, "cd-r");
        Start(8);
        plat::optical::FailFileWritesAfter(k);
        const int status = BurnData(1, 0, 1, data, 2048);
        plat::optical::FailFileWritesAfter(-1);
        EXPECT_EQ(g__PCcdb_Core->IsBusy(), 0);
        const std::string burnt = ReadFile(Drive(1, ".iso"));
        const std::string zero(2048, '\0');
        for (size_t at = 0; at < burnt.size(); at += 2048) {
            const std::string block = burnt.substr(at, 2048);
            ASSERT_TRUE(block == zero || (at < data.size() && block == data.substr(at, 2048)))
                << at / 2048;
        }
        _CDB_MEDIA_INFO info = {};
        const int media = g__PCcdb_Core->GetMediaInfo(1, &info);
        cdbDone();
        if (status == 0) {
            EXPECT_EQ(burnt, data);
            ASSERT_EQ(media, 0);
            EXPECT_EQ(info.appendable, 0u);
            break;
        }
    }
    EXPECT_GT(k, 30);  // every block of the file was a write of its own
    EXPECT_LT(k, 300);
}

// Shutting the library down in the middle of a session stops the burning
// thread and waits for it before the core goes: nothing it uses is freed
// under it (the sanitiser sees to that), and the disc's session stays open.
TEST_F(Burn, ShutdownWaitsForTheThread) {
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started);
        Insert(1, "cd-r");
        Start(4);
        ASSERT_EQ(cdbOpenSession(1, 0, 1), 0);
        char name[] = "data";
        ASSERT_EQ(cdbCreateFile(name, 1000), 0);
        std::string piece(Ccdb_Core::kMaxPiece, '\x33');
        for (int i = 0; i < (started ? 8 : 1); ++i) {
            ASSERT_EQ(cdbWrite(piece.data(), static_cast<int>(piece.size())), 0);
        }
        EXPECT_EQ(cdbDone(), 0);
        EXPECT_EQ(cdbCloseSession(), 9);  // no core any more
        Start();
        _CDB_MEDIA_INFO info = {};
        ASSERT_EQ(g__PCcdb_Core->GetMediaInfo(1, &info), 0);
        EXPECT_EQ(info.appendable, 1u);
        cdbDone();
    }
}

// The EDC and parity the core gives the raw blocks it makes, checked by the
// syndromes of the check matrices and the drive's own EDC, for the block
// forms a pre-gap or a copy's fill may take.
TEST(RawBlockCoding, EdcAndParityOfEachForm) {
    struct Case {
        unsigned char mode;
        unsigned char submode;  // sub-header byte 2 of a mode 2 block
        int address;
    };
    const Case cases[] = {{1, 0, -150},  {1, 0, 0},    {1, 0, 404849}, {2, 0x00, -1},
                          {2, 0x08, 17}, {2, 0x20, 5}, {0, 0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.submode) + " at " +
                     std::to_string(c.address));
        std::string user = Bytes(2336, static_cast<unsigned int>(c.address + 200));
        unsigned char block[2352] = {};
        std::memcpy(block + 16, user.data(), user.size());
        if (c.mode == 2) {
            block[18] = block[22] = c.submode;
            block[16] = block[20] = 1;
        }
        if (c.mode == 0) {
            std::memset(block + 16, 0, sizeof block - 16);
        }
        Ccdb_Core::FormatPatternSingleLB(block, c.address, c.mode);
        unsigned char before[2352];
        std::memcpy(before, block, sizeof block);
        Ccdb_Core::EncodeEdcEcc(block);
        EXPECT_EQ(std::memcmp(block, before, 16), 0);  // sync and header stay
        if (c.mode == 1) {
            EXPECT_TRUE(plat::optical::CheckMode1(block, c.address));
            EXPECT_EQ(testing_raw::BadCodeWords(block), 0);
            EXPECT_EQ(std::memcmp(block + 16, before + 16, 2048), 0);
        } else if (c.mode == 2 && !(c.submode & 0x20)) {
            EXPECT_EQ(GetLE32(block + 2072), plat::optical::Edc(block + 16, 2056));
            unsigned char zeroed[2352];
            std::memcpy(zeroed, block, sizeof zeroed);
            std::memset(zeroed + 12, 0, 4);  // form 1 parity leaves the header out
            EXPECT_EQ(testing_raw::BadCodeWords(zeroed), 0);
            EXPECT_NE(testing_raw::BadCodeWords(block), 0);
        } else if (c.mode == 2) {
            EXPECT_EQ(GetLE32(block + 2348), plat::optical::Edc(block + 16, 2332));
            EXPECT_EQ(std::memcmp(block + 16, before + 16, 2332), 0);
        } else {
            EXPECT_EQ(std::memcmp(block, before, sizeof block), 0);
        }
    }
}

}  // namespace
