// Raw disc copies between stand-in drives: the cue sheet made from a table
// of contents, the refusals that write nothing, data and audio CDs copied
// and checked with bchunk, cd-info and the raw block reference, the progress
// and its abort, and a destination whose writes are cut.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"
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
using plat::testing::RunShellStdout;

_CDB_TOC_ENTRY Entry(uint8_t number, uint8_t session, int start, int copyEnd, bool audio,
                     uint8_t mode = 0) {
    _CDB_TOC_ENTRY e = {};
    e.present = 1;
    e.trackNumber = number;
    e.session = session;
    e.start = start;
    e.end = copyEnd;
    e.copyEnd = copyEnd;
    e.audioTrack = audio;
    e.dataTrack = !audio;
    e.dataMode = mode;
    e.blockSize = audio || mode == 0 ? 2352 : 2048;
    return e;
}

std::vector<uint8_t> Cue(uint8_t control, uint8_t track, uint8_t index, uint8_t form, int address) {
    std::vector<uint8_t> e = {control, track, index, form, 0, 0, 0, 0};
    const int frames = address + 150;
    e[5] = static_cast<uint8_t>(frames / 4500);
    e[6] = static_cast<uint8_t>(frames % 4500 / 75);
    e[7] = static_cast<uint8_t>(frames % 75);
    return e;
}

class CueSheets : public ::testing::Test {
protected:
    void SetUp() override {
        OsWrap_Init(fake::Printer);
        m_core = std::make_unique<Ccdb_Core>(16);
        ASSERT_EQ(m_core->GetInitStatus(), 0u);
    }
    void TearDown() override {
        m_core.reset();
        OsWrap_Done();
    }
    std::unique_ptr<Ccdb_Core> m_core;
};

TEST_F(CueSheets, FromTablesOfContents) {
    struct Case {
        const char* name;
        std::vector<_CDB_TOC_ENTRY> entries;
        unsigned char session;
        int position;
        unsigned room;
        int status;
        std::vector<std::vector<uint8_t>> sheet;
        int end;
    };
    const Case cases[] = {
        // Track 2's pre-gap begins where the probe ended track 1.
        {"two audio tracks, a pre-gap",
         {Entry(1, 1, 0, 999, true), Entry(2, 1, 1150, 2999, true)},
         1,
         -150,
         1624,
         0,
         {Cue(0x01, 0, 0, 0x01, -150), Cue(0x01, 1, 0, 0x00, -150), Cue(0x01, 1, 1, 0x00, 0),
          Cue(0x01, 2, 0, 0x00, 1000), Cue(0x01, 2, 1, 0x00, 1150), Cue(0x01, 0xAA, 1, 0x01, 3000)},
         3000},
        {"gapless audio",
         {Entry(1, 1, 0, 999, true), Entry(2, 1, 1000, 1999, true)},
         1,
         -150,
         1624,
         0,
         {Cue(0x01, 0, 0, 0x01, -150), Cue(0x01, 1, 0, 0x00, -150), Cue(0x01, 1, 1, 0x00, 0),
          Cue(0x01, 2, 1, 0x00, 1000), Cue(0x01, 0xAA, 1, 0x01, 2000)},
         2000},
        {"mode 1 data",
         {Entry(1, 1, 0, 4999, false, 1)},
         1,
         -150,
         1624,
         0,
         {Cue(0x41, 0, 0, 0x01, -150), Cue(0x41, 1, 0, 0x10, -150), Cue(0x41, 1, 1, 0x10, 0),
          Cue(0x41, 0xAA, 1, 0x01, 5000)},
         5000},
        // A later session written where the destination can write next.
        {"second session, moved",
         {Entry(1, 1, 0, 4999, false, 1), Entry(2, 2, 16000, 16999, false, 1)},
         2,
         15000,
         1624,
         0,
         {Cue(0x41, 0, 0, 0x01, 15000), Cue(0x41, 2, 0, 0x10, 15000), Cue(0x41, 2, 1, 0x10, 15150),
          Cue(0x41, 0xAA, 1, 0x01, 16150)},
         16150},
        {"no room", {Entry(1, 1, 0, 999, true)}, 1, -150, 24, CDB_INVALID, {}, -150},
        {"no track of the session",
         {Entry(1, 1, 0, 999, true)},
         2,
         -150,
         1624,
         CDB_INVALID,
         {},
         -150},
        {"track number 100", {Entry(100, 1, 0, 999, true)}, 1, -150, 1624, CDB_INVALID, {}, -150},
        {"copy end before start",
         {Entry(1, 1, 500, 100, true)},
         1,
         -150,
         1624,
         CDB_INVALID,
         {},
         -150},
        {"beyond disc times",
         {Entry(1, 1, 0, 0x7FFFFFF0, true)},
         1,
         -150,
         1624,
         CDB_INVALID,
         {},
         -150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto toc = std::make_unique<_CDB_TOC_INFO>();
        toc->filled = 1;
        toc->trackCount = static_cast<uint8_t>(c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            toc->entries[i] = c.entries[i];
            toc->sessionCount = std::max(toc->sessionCount, c.entries[i].session);
        }
        std::vector<uint8_t> sheet(1624, 0xEE);
        unsigned size = c.room;
        int position = c.position;
        EXPECT_EQ(
            m_core->ConvertTocToCueSheet(toc.get(), sheet.data(), &size, c.session, &position),
            c.status);
        EXPECT_EQ(position, c.end);
        if (c.status != 0) {
            EXPECT_EQ(sheet, std::vector<uint8_t>(1624, 0xEE)) << "a refused sheet was written";
            continue;
        }
        ASSERT_EQ(size, 8 * c.sheet.size());
        for (size_t i = 0; i < c.sheet.size(); ++i) {
            EXPECT_EQ(std::vector<uint8_t>(sheet.begin() + 8 * i, sheet.begin() + 8 * i + 8),
                      c.sheet[i])
                << "entry " << i;
        }
    }
    // 99 tracks, each with a pre-gap, fill 200 entries of the 203.
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    toc->trackCount = 99;
    toc->sessionCount = 1;
    for (int i = 0; i < 99; ++i) {
        toc->entries[i] = Entry(static_cast<uint8_t>(i + 1), 1, 200 * i + 50, 200 * i + 199, true);
    }
    std::vector<uint8_t> sheet(1624);
    unsigned size = 1624;
    int position = -150;
    EXPECT_EQ(m_core->ConvertTocToCueSheet(toc.get(), sheet.data(), &size, 1, &position), 0);
    EXPECT_EQ(size, 200u * 8);
}

class RawCopy : public inspect::StandInDrives {
protected:
    void SetUp() override {
        fake::ClearLog();
        OsWrap_Init(fake::Printer);
    }
    void TearDown() override {
        plat::optical::FailFileWritesAfter(-1);
        cdbDone();
    }
};

std::vector<std::string> g_steps;
std::vector<uintptr_t> g_percents;
int g_stopAfter = -1;

int Steps(unsigned int value, const void* text) {
    EXPECT_EQ(value, 77u);
    g_steps.emplace_back(static_cast<const char*>(text));
    return 1;  // ignored
}

// Both the reading and the writing thread report.
std::mutex g_percentLock;

int Progress(unsigned int value, const void* percent) {
    EXPECT_EQ(value, 77u);
    std::lock_guard<std::mutex> hold(g_percentLock);
    g_percents.push_back(reinterpret_cast<uintptr_t>(percent));
    return g_stopAfter >= 0 && static_cast<int>(g_percents.size()) > g_stopAfter ? 1 : 0;
}

TEST_F(RawCopy, RefusalsWriteNothing) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = DataIso(100000);
    Insert(1, "cd-rom", iso);
    Insert(2, "cd-r");
    Insert(3, "dvd-rom", iso);
    Insert(4, "dvd+r");
    Insert(5, "none");
    ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
    const std::string before = DriveFiles(1) + DriveFiles(2) + DriveFiles(4);

    struct Case {
        const char* name;
        int source, destination;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {"same drive", 2, 2, CDB_INVALID, "Source and destination device are the same device."},
        {"DVD source", 3, 2, CDB_BAD_DRIVE,
         "Inserted disc is DVD disc, only CD discs should be copied in RAW mode."},
        {"DVD destination", 1, 4, CDB_BAD_DRIVE, "Destination device initialization failed."},
        {"empty destination", 1, 5, CDB_NO_MEDIA, "Destination device initialization failed."},
        {"no such drive", 1, 9, CDB_BAD_DRIVE, "Destination device initialization failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::ClearLog();
        g_steps.clear();
        EXPECT_EQ(cdbDiscCopyRaw(c.source, c.destination, 0x10, Progress, Steps, 77), c.status);
        EXPECT_GE(fake::Count(c.line), 1) << fake::Log();
        ASSERT_FALSE(g_steps.empty());
        EXPECT_EQ(g_steps.front(), "Checking drives");
    }
    // An abort asked for before the first block.
    g_percents.clear();
    g_stopAfter = 0;
    EXPECT_EQ(cdbDiscCopyRaw(1, 2, 0x10, Progress, Steps, 77), CDB_ABORTED);
    g_stopAfter = -1;
    EXPECT_EQ(DriveFiles(1) + DriveFiles(2) + DriveFiles(4), before);
}

// Blocks of a raw image, 2352 bytes each: count of those that fail the
// reference checks (sync, header address, EDC by crcmod, P and Q parity).
int BadBlocks(const std::string& path, int firstAddress, std::string* edc) {
    const std::string bin = ReadFile(path);
    int bad = 0;
    static const unsigned char kSync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (size_t i = 0; i + 2352 <= bin.size(); i += 2352) {
        const auto* b = reinterpret_cast<const uint8_t*>(bin.data() + i);
        const int lba = firstAddress + static_cast<int>(i / 2352);
        const int frames = lba + 150;
        const bool header = b[12] == Ccdb_Core::ToBCD(frames / 4500) &&
                            b[13] == Ccdb_Core::ToBCD(frames % 4500 / 75) &&
                            b[14] == Ccdb_Core::ToBCD(frames % 75) && b[15] == 1;
        if (std::memcmp(b, kSync, 12) != 0 || !header || testing_raw::BadCodeWords(b) != 0) {
            ++bad;
        }
    }
    *edc = testing_raw::CrcmodEdcOfBlocks(path);
    return bad;
}

TEST_F(RawCopy, DataCdWithSubChannel) {
    ORV_REQUIRE_TOOL("xorriso", "bchunk");
    if (!testing_raw::HaveCrcmod()) {
        ORV_REQUIRE_TOOL("python3-crcmod");
    }
    const std::string iso = DataIso(600000);
    const std::string image = ReadFile(iso);
    const int blocks = static_cast<int>(image.size() / 2048);
    Insert(1, "cd-rom", iso);
    Insert(2, "cd-r");
    ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
    const std::string source = DriveFiles(1);
    g_steps.clear();
    g_percents.clear();
    ASSERT_EQ(cdbDiscCopyRaw(1, 2, 0x10, Progress, Steps, 77), 0) << fake::Log();
    EXPECT_EQ(DriveFiles(1), source) << "the source was written";
    const std::vector<std::string> steps = {"Checking drives",
                                            "Reading and verifying TOC for source disc",
                                            "Starting disc copy process"};
    EXPECT_EQ(g_steps, steps);
    ASSERT_FALSE(g_percents.empty());
    // The two threads report in either order; the whole copy is 100.
    EXPECT_EQ(*std::max_element(g_percents.begin(), g_percents.end()), 100u);

    // The copy from its pre-gap on: 150 invented blocks, then the disc.
    const std::string bin = m_dir / "optical/drive2.bin";
    EXPECT_EQ(ReadFile(bin).size(), static_cast<size_t>(150 + blocks) * 2352);
    EXPECT_EQ(ReadFile(m_dir / "optical/drive2.sub").size(),
              static_cast<size_t>(150 + blocks) * 96);
    std::string edc;
    EXPECT_EQ(BadBlocks(bin, -150, &edc), 0);
    EXPECT_EQ(edc, "ok");
    // The pre-gap made by the copy says so in its sub-channel: P set, Q of
    // track 1 at index 0 counting down to its start, with a sound CRC.
    const std::string pregap = ReadFile(m_dir / "optical/drive2.sub");
    for (int b = 0; b < 150; b += 149) {
        const auto* pw = reinterpret_cast<const uint8_t*>(pregap.data() + b * 96);
        uint8_t q[12];
        plat::optical::ExtractQ(pw, q);
        EXPECT_EQ(q[0], 0x41) << b;
        EXPECT_EQ(q[1], 0x01);
        EXPECT_EQ(q[2], 0x00);
        EXPECT_EQ(q[5], Ccdb_Core::ToBCD((150 - b) % 75));
        EXPECT_EQ(plat::optical::QCrc(q), q[10] << 8 | q[11]);
        EXPECT_EQ(pw[0] & 0x80, 0x80);
    }
    // Q of a copied block came from the source.
    const std::string sub = ReadFile(m_dir / "optical/drive2.sub");
    _CDB_PW_SUBCHANNEL pw;
    Ccdb_Core::DeinterleaveRawPWSubChannel(
        reinterpret_cast<const _CDB_RAW_PW_SUBCHANNEL*>(sub.data() + 160 * 96), &pw, 1);
    EXPECT_EQ(pw.channels[1][0], 0x41);
    EXPECT_EQ(pw.channels[1][1], 0x01);

    std::string out;
    ASSERT_EQ(RunShell("cd " + Quote(m_dir.path()) + " && bchunk optical/drive2.bin " +
                           "optical/drive2.cue back 2>&1",
                       &out),
              0)
        << out;
    const std::string back = ReadFile(m_dir / "back01.iso");
    // bchunk writes the whole track, its pre-gap first.
    ASSERT_GE(back.size(), image.size());
    EXPECT_TRUE(back.substr(back.size() - image.size()) == image) << "bchunk's ISO differs";

    // The copy's table of contents is the source's.
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    ASSERT_EQ(cdbGetTOCInfo(2, toc.get()), 0);
    ASSERT_EQ(toc->trackCount, 1);
    EXPECT_EQ(toc->entries[0].start, 0);
    EXPECT_EQ(toc->entries[0].end, blocks - 1);
    EXPECT_TRUE(ReadFile(m_dir / "optical/drive2.iso") == image);
}

TEST_F(RawCopy, DataCdCooked) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = DataIso(300000);
    Insert(1, "cd-rom", iso);
    Insert(2, "cd-r");
    ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
    g_steps.clear();
    g_percents.clear();
    ASSERT_EQ(cdbDiscCopyRaw(1, 2, 0x80 | 0x100, Progress, Steps, 77), 0) << fake::Log();
    EXPECT_TRUE(ReadFile(m_dir / "optical/drive2.iso") == ReadFile(iso));
    const std::vector<std::string> steps = {
        "Checking drives", "Reading and verifying TOC for source disc",
        "Starting disc copy process", "Sending OPC", "Ejecting the disc"};
    EXPECT_EQ(g_steps, steps);
    EXPECT_EQ(*std::max_element(g_percents.begin(), g_percents.end()), 100u);
    // Ejected: the tray is open.
    EXPECT_NE(cdbGetTOCInfo(2, std::make_unique<_CDB_TOC_INFO>().get()), 0);
}

TEST_F(RawCopy, AudioCd) {
    ORV_REQUIRE_TOOL("cd-info");
    const std::string pcm = Bytes(2000 * 2352, 11);
    ASSERT_NO_FATAL_FAILURE(Insert(1, "cd-rom", AudioCue(pcm)));
    Insert(2, "cd-r");
    ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
    ASSERT_EQ(cdbDiscCopyRaw(1, 2, 0x10, nullptr, nullptr, 0), 0) << fake::Log();

    // The lead-in's pre-gap, then both tracks back to back.
    const std::string bin = ReadFile(m_dir / "optical/drive2.bin");
    ASSERT_EQ(bin.size(), (150 + 2000) * 2352u);
    EXPECT_EQ(bin.substr(0, 150 * 2352), std::string(150 * 2352, '\0'));
    EXPECT_TRUE(bin.substr(150 * 2352) == pcm) << "the samples differ";
    const std::string cue = ReadFile(m_dir / "optical/drive2.cue");
    EXPECT_NE(cue.find("TRACK 01 AUDIO"), std::string::npos) << cue;
    EXPECT_NE(cue.find("INDEX 01 00:02:00"), std::string::npos) << cue;
    EXPECT_NE(cue.find("TRACK 02 AUDIO"), std::string::npos) << cue;
    EXPECT_NE(cue.find("INDEX 01 00:15:25"), std::string::npos) << cue;
    // No gap before track 2.
    EXPECT_EQ(cue.find("INDEX 00", cue.find("TRACK 02")), std::string::npos) << cue;

    std::string out;
    ASSERT_EQ(RunShellStdout("cd " + Quote(m_dir / "optical") +
                                 " && cd-info --no-header --no-device-info --cue-file drive2.cue",
                             &out),
              0)
        << out;
    // cd-info counts from the file's first block: track 1 at 150, track 2
    // at 1150, the lead-out at 2150.
    EXPECT_NE(out.find("1: 00:04:00  000150 audio"), std::string::npos) << out;
    EXPECT_NE(out.find("2: 00:17:25  001150 audio"), std::string::npos) << out;
    EXPECT_NE(out.find("170: 00:30:50  002150 leadout"), std::string::npos) << out;

    // Track 2 read back from the copy equals its samples.
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    ASSERT_EQ(cdbGetTOCInfo(2, toc.get()), 0);
    ASSERT_EQ(toc->trackCount, 2);
    EXPECT_EQ(toc->entries[1].start, 1000);
    std::vector<unsigned char> buffer(1000 * 2352);
    int offset = 0;
    unsigned count = 1000;
    ASSERT_EQ(cdbReadTrack(2, 2, toc.get(), buffer.data(), &offset, &count, 4), 0);
    EXPECT_EQ(count, 1000u);
    EXPECT_EQ(std::memcmp(buffer.data(), pcm.data() + 1000 * 2352, buffer.size()), 0);
}

// Two sessions burnt one after the other onto a CD-R, copied cooked and raw:
// the copy has the source's sessions and tracks where the source has them.
TEST_F(RawCopy, TwoSessions) {
    Insert(1, "cd-r");
    Insert(2, "cd-r");
    Insert(3, "cd-r");
    ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
    const std::string one = Bytes(300 * 2048, 1);
    const std::string two = Bytes(200 * 2048, 2);
    for (const std::string* data : {&one, &two}) {
        ASSERT_EQ(cdbOpenSession(1, 0x4, 1), 0) << fake::Log();
        char name[] = "part.iso";
        ASSERT_EQ(cdbCreateFile(name, static_cast<int>(data->size() / 2048)), 0);
        for (size_t at = 0; at < data->size(); at += 30 * 2048) {
            const size_t n = std::min<size_t>(30 * 2048, data->size() - at);
            ASSERT_EQ(cdbWrite(const_cast<char*>(data->data() + at), static_cast<int>(n)), 0);
        }
        ASSERT_EQ(cdbCloseFile(), 0);
        ASSERT_EQ(cdbCloseSession(), 0) << fake::Log();
    }
    auto source = std::make_unique<_CDB_TOC_INFO>();
    ASSERT_EQ(cdbGetTOCInfo(1, source.get()), 0);
    ASSERT_EQ(source->sessionCount, 2);
    ASSERT_EQ(source->trackCount, 2);

    for (int destination : {2, 3}) {
        SCOPED_TRACE(destination);
        ASSERT_EQ(cdbDiscCopyRaw(1, destination, destination == 3 ? 0x10 : 0, nullptr, nullptr, 0),
                  0)
            << fake::Log();
        auto copy = std::make_unique<_CDB_TOC_INFO>();
        ASSERT_EQ(cdbGetTOCInfo(destination, copy.get()), 0);
        ASSERT_EQ(copy->sessionCount, 2);
        ASSERT_EQ(copy->trackCount, 2);
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(copy->entries[t].session, t + 1);
            EXPECT_EQ(copy->entries[t].start, source->entries[t].start);
            EXPECT_EQ(copy->entries[t].end, source->entries[t].end);
        }
        std::vector<char> back(two.size());
        const int at = copy->entries[1].start;
        ASSERT_EQ(g__PCcdb_Core->Read(static_cast<unsigned char>(destination), back.data(),
                                      static_cast<int>(back.size()), at,
                                      static_cast<int>(two.size() / 2048)),
                  0);
        EXPECT_TRUE(std::string(back.begin(), back.end()) == two);
    }
}

// The copy stopped by its progress callback, and a destination whose files
// stop taking writes: the copy fails, the writer thread ends, and a later
// copy onto a fresh disc still works.
TEST_F(RawCopy, AbortAndCutWrites) {
    ORV_REQUIRE_TOOL("xorriso", "bchunk");
    const std::string iso = DataIso(400000);
    Insert(1, "cd-rom", iso);
    Insert(2, "cd-r");
    ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
    g_percents.clear();
    g_stopAfter = 5;
    EXPECT_EQ(cdbDiscCopyRaw(1, 2, 0x10, Progress, nullptr, 77), CDB_ABORTED);
    g_stopAfter = -1;
    EXPECT_FALSE(cdbGetTOCInfo(2, std::make_unique<_CDB_TOC_INFO>().get()) == 0 &&
                 ReadFile(m_dir / "optical/drive2.iso").size() == ReadFile(iso).size())
        << "an aborted copy looks whole";

    for (int cut : {0, 1, 4, 30, 120, 600}) {
        SCOPED_TRACE(cut);
        cdbDone();
        Insert(2, "cd-r");
        // A small cache, so that the reader waits for objects the failed
        // writer must give back.
        ASSERT_EQ(cdbInit(3, 1, fake::Printer), 0);
        plat::optical::FailFileWritesAfter(cut);
        EXPECT_NE(cdbDiscCopyRaw(1, 2, 0x10, nullptr, nullptr, 0), 0);
        plat::optical::FailFileWritesAfter(-1);
        // What the cut left is still a drive that answers, and every block
        // that reached it is sound.
        auto toc = std::make_unique<_CDB_TOC_INFO>();
        cdbGetTOCInfo(2, toc.get());
        const std::string bin = m_dir / "optical/drive2.bin";
        if (ReadFile(bin).size() >= 2352) {
            std::string edc;
            EXPECT_EQ(BadBlocks(bin, -150, &edc), 0);
            if (testing_raw::HaveCrcmod()) {
                EXPECT_EQ(edc, "ok");
            }
        }
    }
    cdbDone();
    Insert(2, "cd-r");
    ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
    ASSERT_EQ(cdbDiscCopyRaw(1, 2, 0x10, nullptr, nullptr, 0), 0);
    std::string out;
    ASSERT_EQ(RunShell("cd " + Quote(m_dir.path()) + " && bchunk optical/drive2.bin " +
                           "optical/drive2.cue back 2>&1",
                       &out),
              0)
        << out;
    const std::string back = ReadFile(m_dir / "back01.iso");
    const std::string image = ReadFile(iso);
    ASSERT_GE(back.size(), image.size());
    EXPECT_TRUE(back.substr(back.size() - image.size()) == image);
}

}  // namespace
