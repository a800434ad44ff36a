// Write sessions of a drive: opening, the write parameters page, cue
// sheets, staged writes, flushing and the closing sequences, then erasing,
// the tray and error recovery. Burns go to the stand-in drives and are
// compared with what they hold; command sequences and refusals the
// stand-in never gives come from the scripted fake.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"
#include "device_support.h"
#include "fake_drive.h"
#include "optical/cd_frame.h"
#include "optical/optical.h"
#include "testing/raw_check.h"

namespace {

using device_testing::Pattern;
using device_testing::Script;
using device_testing::Seen;

// Bits of the flags passed to OpenSession, combined with or. kRaw goes with blocks of 2352 bytes
// and kRawSub with 2448, the sub-channel included. kFastest adds a speed command while opening,
// and kWholeDisc makes a rewritable disc start again at block 0 instead of after its volume.
constexpr unsigned int kSao = 0x01;
constexpr unsigned int kTest = 0x02;
constexpr unsigned int kMulti = 0x04;
constexpr unsigned int kRaw = 0x10;
constexpr unsigned int kRawSub = 0x20;
constexpr unsigned int kFastest = 0x40;
constexpr unsigned int kWholeDisc = 0x800;

// A data session as the core runs it: open, stage, continue, write in
// pieces at the next writable address, flush, close.
int BurnData(Ccdb_Device& d, unsigned int flags, const std::vector<unsigned char>& data,
             unsigned int staging = 16, unsigned int chunk = 10) {
    int status = d.OpenSession(flags, 1);
    if (status != 0) {
        return status;
    }
    // Staging is set before continuing because a DVD-R reservation is rounded up to whole staging
    // buffers. With 0 this step is skipped and the device keeps the setting it has.
    if (staging && (status = d.SetWriteBuffering(staging)) != 0) {
        return status;
    }
    int blocks = static_cast<int>(data.size() / 2048);
    if ((status = d.ContinueWithOpenedSession(&blocks, 1)) != 0) {
        return status;
    }
    int nwa = -1;
    int valid = 0;
    // Asked for after continuing, since the writes below are placed relative to this address.
    d.GetNextWritableAddress(&nwa, &valid);
    // A chunk of 10 does not divide the staging buffer of 16, so writes straddle its edge. With
    // 301 blocks the last chunk is a single block.
    for (int i = 0; i < blocks; i += static_cast<int>(chunk)) {
        const unsigned int n = std::min<unsigned int>(chunk, static_cast<unsigned>(blocks - i));
        status = d.Write(data.data() + size_t(i) * 2048, n * 2048, nwa + i, n);
        if (status != 0) {
            return status;
        }
    }
    // Must come before the close: with 301 blocks and a buffer of 16, 18 full buffers have gone
    // out and 13 blocks still wait in memory.
    if ((status = d.FlushCache()) != 0) {
        return status;
    }
    return d.CloseSession();
}

// The start of a file, or all of it if it is shorter. A truncated image therefore gives a shorter
// string and fails the comparison with the data.
std::string Head(const std::string& file, size_t bytes) {
    std::string all = plat::testing::ReadFile(file);
    return all.substr(0, std::min(bytes, all.size()));
}

std::string Bytes(const std::vector<unsigned char>& v) {
    return std::string(v.begin(), v.end());
}

class StandInWrite : public device_testing::StandInTest {
protected:
    // The write parameters page the drive holds now.
    std::vector<unsigned char> Page5(Ccdb_Device& d) {
        // The page is taken right after the 8-byte mode header, so byte n of the result is byte n
        // of the page. This counts on the reply having no block descriptor.
        std::vector<unsigned char> b(1024);
        EXPECT_EQ(d.ModeSense10(b.data(), 1024, 0x05, 0), 0);
        return std::vector<unsigned char>(b.begin() + 8, b.begin() + 8 + 52);
    }
    // In this reply the low two bits of byte 2 are the disc status: 0 for a blank disc, 1 for an
    // appendable one, 2 for a complete one.
    std::vector<unsigned char> DiscInfo(Ccdb_Device& d) {
        std::vector<unsigned char> b(34);
        EXPECT_EQ(d.ReadDiscInfo(b.data(), 34), 0);
        return b;
    }
};

TEST_F(StandInWrite, DataSessionsLandAtTheirAddresses) {
    // Without kMulti the write-once CD-R, DVD+R and DVD-R end up finalised. The BD-R, DVD+RW and
    // DVD-RAM rows are not, and for these the test stops at comparing the data.
    const struct {
        const char* kind;
        unsigned int flags;
        bool closed;  // finalised: a second session is refused
    } cases[] = {
        {"cd-r", 0, true},  {"cd-r", kMulti, false}, {"dvd+r", 0, true}, {"dvd+r", kMulti, false},
        {"dvd-r", 0, true}, {"dvd+rw", 0, false},    {"bd-r", 0, false}, {"dvd-ram", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " flags " + std::to_string(c.flags));
        Insert(1, c.kind);
        auto device = Open(1);
        const auto data = Pattern(301, c.flags + 7);
        ASSERT_EQ(BurnData(*device, c.flags, data), 0) << fake::Log();
        EXPECT_TRUE(Head(Drive(1, ".iso"), data.size()) == Bytes(data));
        if (c.closed) {
            // The snapshot of the drive's files proves that the refused session was turned down
            // before anything was written.
            const std::string before = DriveFiles(1);
            EXPECT_EQ(device->OpenSession(0, 1), CDB_INVALID);
            EXPECT_EQ(DriveFiles(1), before);
            EXPECT_EQ(DiscInfo(*device)[2] & 3, 2);
        } else if (std::string(c.kind) == "cd-r" || std::string(c.kind) == "dvd+r") {
            // The next session starts past the first.
            ASSERT_EQ(device->OpenSession(c.flags, 1), 0);
            int nwa = 0, valid = 0;
            device->GetNextWritableAddress(&nwa, &valid);
            EXPECT_EQ(valid, 1);
            // A lower bound is enough: the second session cannot start inside the 301 blocks
            // already written, and the gap between sessions may differ between a CD and a DVD.
            EXPECT_GE(nwa, 301);
        }
    }
}

// A cut after every k-th file write of the drive: a burn that reports
// success holds all its blocks, whatever step the cut hit.
TEST_F(StandInWrite, CutDriveNeverReportsALostBurn) {
    for (const char* kind : {"cd-r", "dvd+rw"}) {
        const auto data = Pattern(40, 3);
        bool succeeded = false;
        int failures = 0;
        Insert(1, kind);
        // Each round lets one more file write through than the last and the loop ends at the first
        // burn that reports success; 200 is a ceiling so that a drive that never succeeds cannot
        // loop forever.
        for (int k = 0; k < 200 && !succeeded; ++k) {
            SCOPED_TRACE(std::string(kind) + " cut after " + std::to_string(k));
            // The device is opened after the blanking, so it starts from a disc without traces of
            // the burn that was cut in the round before.
            Reblank(1);
            auto device = Open(1);
            plat::optical::FailFileWritesAfter(k);
            // 40 blocks in chunks of 7 with a buffer of 16 give two full buffers while writing and
            // 8 blocks left for the flush, so cuts can fall in the writes, the flush or the close.
            const int status = BurnData(*device, 0, data, 16, 7);
            // The limit is set by a free function and not on the device, so it has to be lifted
            // explicitly before the next round.
            plat::optical::FailFileWritesAfter(-1);
            if (status == 0) {
                succeeded = true;
                EXPECT_TRUE(Head(Drive(1, ".iso"), data.size()) == Bytes(data));
            } else {
                ++failures;
            }
        }
        EXPECT_TRUE(succeeded) << kind;
        // Guards against an empty pass: if the cuts had no effect, the first round would succeed
        // and nothing would have been tested.
        EXPECT_GT(failures, 5) << kind;
    }
}

TEST_F(StandInWrite, OpenSessionAdjustsTheModeToTheMedium) {
    // Write type 0 is incremental, 1 track at once and 2 session or disc at once. A CD opened for
    // session at once starts at -150, because the caller also supplies the 150 pre-gap blocks.
    // DVDs start at 0 even when kSao was asked for. Raw flags on a DVD are refused outright
    // instead of being dropped.
    const struct {
        const char* kind;
        unsigned int flags;
        unsigned char content;
        int status;
        int writeType, trackMode, test, link;  // page 5 after; -1: not checked
        int nwa;
    } cases[] = {
        {"cd-r", 0, 1, 0, 1, 4, 0, 0, 0},
        {"cd-r", kSao | kTest, 1, 0, 2, 4, 1, 0, -150},
        {"cd-r", kSao, 0, 0, 2, 0, 0, 0, -150},
        {"dvd-r", kSao | kTest, 1, 0, 2, 5, 1, 1, 0},  // test kept, SAO gone
        {"dvd-r", kMulti, 1, 0, 0, 5, 0, 1, 0},
        {"dvd+r", kTest, 1, 0, 2, 4, 0, 0, 0},  // test cleared
        {"bd-r", kTest | kFastest, 1, 0, 2, 4, 0, 0, 0},
        {"dvd-ram", kTest, 1, 0, 1, 4, 0, 0, 0},
        {"dvd+r", kSao | kRaw, 1, CDB_INVALID, -1, -1, -1, -1, 0},
        {"dvd+rw", kRawSub | kRaw, 1, CDB_INVALID, -1, -1, -1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " flags " + std::to_string(c.flags));
        Insert(1, c.kind);
        auto device = Open(1);
        const std::string before = DriveFiles(1);
        ASSERT_EQ(device->OpenSession(c.flags, c.content), c.status);
        if (c.status != 0) {
            EXPECT_EQ(DriveFiles(1), before);  // a refusal writes nothing
            continue;
        }
        // Read back from the drive, so this checks what the drive accepted and not what the device
        // meant to send.
        const auto page = Page5(*device);
        EXPECT_EQ(page[2] & 0x0F, c.writeType);
        EXPECT_EQ(page[3] & 0x0F, c.trackMode);
        EXPECT_EQ((page[2] >> 4) & 1, c.test);
        EXPECT_EQ((page[2] >> 5) & 1, c.link);
        // The link size goes with the link bit: 16 blocks when it is set, otherwise 0.
        EXPECT_EQ(page[5], c.link ? 16 : 0);
        EXPECT_EQ(page[2] & 0x40, 0x40);  // the drive is underrun free
        // Starts at 1, a value that no row expects, so an address left unwritten cannot pass for
        // 0.
        int nwa = 1, valid = 0;
        device->GetNextWritableAddress(&nwa, &valid);
        EXPECT_EQ(nwa, c.nwa);
        EXPECT_EQ(valid, 1);
    }
    // The log is cleared in SetUp and not between rows, so lines from any of the discs above can
    // be found here.
    EXPECT_NE(fake::Log().find("Ccdb_Device::OpenSession(): SAO write mode for DVD replaced with "
                               "TAO\n"),
              std::string::npos);
    EXPECT_NE(fake::Log().find("Test write mode for DVD-R or DVD-RW is NOT replaced with real\n"),
              std::string::npos);
}

TEST_F(StandInWrite, RewritableDiscsAreFormattedWhenOpened) {
    for (const char* kind : {"dvd+rw", "dvd-ram"}) {
        SCOPED_TRACE(kind);
        Insert(1, kind);
        auto device = Open(1);
        // Blank before opening and complete after it, although no data has been written: the
        // change comes from the format that OpenSession performs.
        EXPECT_EQ(DiscInfo(*device)[2] & 3, 0);
        ASSERT_EQ(device->OpenSession(0, 1), 0);
        EXPECT_EQ(DiscInfo(*device)[2] & 3, 2);  // formatted
        unsigned int last = 0;
        ASSERT_EQ(device->GetCapacityInfo(&last, nullptr), 0);
        EXPECT_GT(last, 0u);
        int nwa = 1, valid = 0;
        device->GetNextWritableAddress(&nwa, &valid);
        EXPECT_EQ(nwa, 0);
        EXPECT_EQ(valid, 1);
    }
    EXPECT_NE(fake::Log().find("Ccdb_Device::OpenSession(): Formatting as DVD+RW\n"),
              std::string::npos);
    EXPECT_NE(fake::Log().find("Ccdb_Device::OpenSession(): Formatting as DVD-RAM\n"),
              std::string::npos);

    // A disc holding a volume appends after it, or with the whole-disc
    // flag is written over from block 0.
    Insert(1, "dvd+rw");
    auto device = Open(1);
    const auto first = Pattern(64, 1);
    std::vector<unsigned char> volume = first;
    // Block 16 is where an ISO 9660 volume descriptor sits. Type 1 and the identifier CD001 make
    // it a primary descriptor, which is how the device can tell that the disc holds a volume.
    volume[16 * 2048] = 1;
    std::memcpy(&volume[16 * 2048 + 1], "CD001", 5);
    // The volume size at offset 80 is little-endian. Four bytes are zeroed first and the lowest
    // then set to 64, so the size reads as 64 blocks, and that becomes the next writable address
    // below.
    PutBE32(&volume[16 * 2048 + 80], 0);
    volume[16 * 2048 + 80] = 64;
    ASSERT_EQ(BurnData(*device, 0, volume), 0);
    ASSERT_EQ(device->OpenSession(0, 1), 0);
    int nwa = 0, valid = 0;
    device->GetNextWritableAddress(&nwa, &valid);
    EXPECT_EQ(nwa, 64);
    // The same disc is opened again without continuing the earlier session; the new flags replace
    // the old ones and the address drops from 64 to 0.
    ASSERT_EQ(device->OpenSession(kWholeDisc, 1), 0);
    device->GetNextWritableAddress(&nwa, &valid);
    EXPECT_EQ(nwa, 0);
    EXPECT_EQ(valid, 1);
}

TEST_F(StandInWrite, DataCueSheets) {
    // The last three columns are the data form bytes of the lead-in, the track and the lead-out.
    // XA changes the sheet only in the raw forms, and there only in the lead-out, from 0x14 to
    // 0x24.
    const struct {
        unsigned int flags;
        int xa;
        unsigned char leadIn, track, leadOut;
    } cases[] = {
        {kSao, 0, 0x14, 0x10, 0x14},
        {kSao, 1, 0x14, 0x10, 0x14},
        {kSao | kRaw, 0, 0x41, 0x00, 0x14},
        {kSao | kRaw, 1, 0x41, 0x00, 0x24},
        {kSao | kRawSub, 0, 0x41, 0x40, 0x14},
        {kSao | kRaw | kRawSub, 1, 0x41, 0x40, 0x24},  // the sub-channel form wins
    };
    Insert(1, "cd-r");
    auto device = Open(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " xa " + std::to_string(c.xa));
        ASSERT_EQ(device->OpenSession(c.flags, 1), 0);
        // The 0xEE filling shows where the sheet ends: byte 32, the first after the four entries,
        // must be untouched.
        std::vector<unsigned char> sheet(203 * 8, 0xEE);
        unsigned int size = 0;
        ASSERT_EQ(device->CompileCueSheet(sheet.data(), 1000, &size, c.xa), 0);
        ASSERT_EQ(size, 32u);
        // Four entries of 8 bytes: lead-in, track 1 index 0, track 1 index 1 and lead-out 0xAA.
        // The last three bytes are the time. Index 1 is at 00:02:00, and the lead-out follows 150
        // + 1000 = 1150 frames, which is 15 seconds and 25 frames.
        const std::vector<unsigned char> expect = {
            0x41, 0, 0, c.leadIn, 0, 0, 0, 0, 0x41, 1,    0, c.track,   0, 0, 0,  0,
            0x41, 1, 1, c.track,  0, 0, 2, 0, 0x41, 0xAA, 1, c.leadOut, 0, 0, 15, 25};
        EXPECT_EQ(std::vector<unsigned char>(sheet.begin(), sheet.begin() + 32), expect);
        EXPECT_EQ(sheet[32], 0xEE);
    }
    // Raw session-at-once reads where the lead-in begins.
    EXPECT_NE(fake::Log().find("SAO RAW or SAO RAW SUB detected, Lead-in LBA ( -11625 )\n"),
              std::string::npos);
}

// A cooked session at once: pre-gap from 00:00:00, data from block 0; the
// session closes with the cue sheet's lead-out, nothing more to send.
TEST_F(StandInWrite, SessionAtOnceOfData) {
    Insert(1, "cd-r");
    auto device = Open(1);
    ASSERT_EQ(device->OpenSession(kSao, 1), 0);
    const auto data = Pattern(200, 9);
    int blocks = 200;
    // Continuing sends the cue sheet, so the length given here has to match the blocks written
    // afterwards, not counting the pre-gap.
    ASSERT_EQ(device->ContinueWithOpenedSession(&blocks, 1), 0);
    int nwa = 0, valid = 0;
    device->GetNextWritableAddress(&nwa, &valid);
    ASSERT_EQ(nwa, -150);
    // The caller writes the pre-gap itself: 150 blocks of zeros at -150, ending just before block
    // 0.
    const std::vector<unsigned char> gap(150 * 2048, 0);
    ASSERT_EQ(device->Write(gap.data(), static_cast<unsigned>(gap.size()), -150, 150), 0);
    ASSERT_EQ(device->Write(data.data(), static_cast<unsigned>(data.size()), 0, 200), 0);
    ASSERT_EQ(device->FlushCache(), 0);
    // Taken after the flush, so that any change found after the close could come only from the
    // close.
    const std::string before = DriveFiles(1);
    ASSERT_EQ(device->CloseSession(), 0);
    EXPECT_EQ(DriveFiles(1), before);
    EXPECT_TRUE(Head(Drive(1, ".iso"), data.size()) == Bytes(data));
    EXPECT_NE(fake::Log().find("Updating error code to no error.\n"), std::string::npos);
    // The sheet sent is in the log: its lead-out at 00:04:50.
    EXPECT_NE(fake::Log().find("CUE SHEET Dump: 32 UCHARs\n"), std::string::npos);
    // 200 blocks plus the 150 of the pre-gap are 350 frames: 4 seconds take 300, and the 50 left
    // over are 0x32.
    EXPECT_NE(fake::Log().find("0x41      0xAA  0x01    0x14        0x00   0x00   0x04   0x32\n"),
              std::string::npos);
    EXPECT_NE(fake::Log().find("Write Parameter Page Dump:\nPage Code: 0x05"), std::string::npos);
}

// Raw blocks at once, with and without their sub-channel: the drive keeps
// them from the pre-gap on with a cue that bchunk reads back to the data.
TEST_F(StandInWrite, SessionAtOnceOfRawBlocks) {
    ORV_REQUIRE_TOOL("bchunk");
    if (!testing_raw::HaveCrcmod()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    namespace optical = plat::optical;
    // Each form gets a freshly inserted disc, since a finished session at once cannot be written
    // over.
    for (unsigned int raw : {kRaw, kRawSub}) {
        SCOPED_TRACE(raw);
        Insert(1, "cd-r");
        auto device = Open(1);
        ASSERT_EQ(device->OpenSession(kSao | raw, 1), 0);
        const int blocks = 60;
        const auto data = Pattern(blocks, raw);
        int size = blocks;
        ASSERT_EQ(device->ContinueWithOpenedSession(&size, 1), 0);
        int nwa = 0, valid = 0;
        device->GetNextWritableAddress(&nwa, &valid);
        ASSERT_EQ(nwa, -150);
        // A raw block is 2352 bytes; the sub-channel form appends 96 more.
        const unsigned int stride = raw == kRawSub ? 2448 : 2352;
        // Covers the pre-gap too, so block lba lies at index lba + 150 and -150 is the very start.
        std::vector<unsigned char> out(size_t(blocks + 150) * stride);
        const std::vector<unsigned char> zero(2048, 0);
        for (int lba = -150; lba < blocks; ++lba) {
            unsigned char* b = out.data() + size_t(lba + 150) * stride;
            optical::MakeMode1(b, lba, lba < 0 ? zero.data() : data.data() + size_t(lba) * 2048);
            // Scrambling comes last because it also covers the header and the check bytes that
            // MakeMode1 puts in. The checks on the .bin below find valid code words, so the drive
            // must keep the blocks unscrambled.
            optical::Scramble(b);
            if (raw == kRawSub) {
                uint8_t q[12];
                // Control 0x04 marks a data track. Index 0 is used for the pre-gap and index 1
                // from block 0 on, matching the two index lines expected in the cue.
                optical::MakeQ(q, 0x04, 1, lba < 0 ? 0 : 1, lba, lba);
                optical::InterleavePW(b + 2352, q, lba < 0);
            }
        }
        // 210 blocks in steps of 35 make six full writes. The pre-gap ends within the fifth, so
        // the pieces do not line up with block 0.
        for (int lba = -150; lba < blocks; lba += 35) {
            const unsigned int n = std::min(35, blocks - lba);
            ASSERT_EQ(device->Write(out.data() + size_t(lba + 150) * stride, n * stride, lba, n), 0)
                << lba;
        }
        ASSERT_EQ(device->FlushCache(), 0);
        ASSERT_EQ(device->CloseSession(), 0);

        const std::string bin = plat::testing::ReadFile(Drive(1, ".bin"));
        // Counts 2352 bytes a block in both forms: the sub-channel goes to its own file. The size
        // must hold before the loop below reads through a raw pointer.
        ASSERT_EQ(bin.size(), size_t(blocks + 150) * 2352);
        for (int i = 0; i < blocks + 150; ++i) {
            ASSERT_EQ(testing_raw::BadCodeWords(reinterpret_cast<const uint8_t*>(bin.data()) +
                                                size_t(i) * 2352),
                      0)
                << i;
        }
        EXPECT_EQ(testing_raw::CrcmodEdcOfBlocks(Drive(1, ".bin")), "ok");
        // The .sub file exists exactly when the sub-channel was sent.
        EXPECT_EQ(::access(Drive(1, ".sub").c_str(), F_OK) == 0, raw == kRawSub);
        const std::string cue = plat::testing::ReadFile(Drive(1, ".cue"));
        EXPECT_NE(cue.find("TRACK 01 MODE1/2352\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n"),
                  std::string::npos)
            << cue;
        std::string log;
        // Run inside the test directory because bchunk writes its output, track01.iso, into the
        // current one.
        ASSERT_EQ(
            device_testing::RunShell("cd " + device_testing::Quote(m_dir.path()) + " && bchunk " +
                                         device_testing::Quote(Drive(1, ".bin")) + " " +
                                         device_testing::Quote(Drive(1, ".cue")) + " track 2>&1",
                                     &log),
            0)
            << log;
        // Asking for one byte more than the data makes a longer output fail as well as a shorter
        // one.
        EXPECT_TRUE(Head(m_dir / "track01.iso", data.size() + 1) == Bytes(data)) << log;
    }
}

TEST_F(StandInWrite, AudioCueSheets) {
    Insert(1, "cd-r");
    auto device = Open(1);
    // Content 0 opens the session for audio, where the data sessions pass 1.
    ASSERT_EQ(device->OpenSession(kSao, 0), 0);
    std::vector<unsigned char> sheet(203 * 8, 0xEE);
    unsigned int size = 0;
    int lengths[100];
    std::fill(std::begin(lengths), std::end(lengths), 1000);
    ASSERT_EQ(device->CompileAudioCueSheet(sheet.data(), &size, lengths, 2), 0);
    ASSERT_EQ(size, 48u);
    // Two entries for each track between lead-in and lead-out. Track 2 begins at 150 + 1000 = 1150
    // frames, 00:15:25. Its own pre-gap of 150 puts index 1 at 00:17:25, and 1000 blocks later the
    // lead-out is at 2300 frames, 00:30:50.
    const std::vector<unsigned char> expect = {
        0x01, 0, 0, 0x01, 0, 0, 0,  0,  0x01, 1,    0, 0x00, 0, 0, 0,  0,
        0x01, 1, 1, 0x00, 0, 0, 2,  0,  0x01, 2,    0, 0x00, 0, 0, 15, 25,
        0x01, 2, 1, 0x00, 0, 0, 17, 25, 0x01, 0xAA, 1, 0x01, 0, 0, 30, 50};
    EXPECT_EQ(std::vector<unsigned char>(sheet.begin(), sheet.begin() + 48), expect);

    // 99 tracks fit; 100, none or a negative length are refused before
    // anything is compiled or sent.
    ASSERT_EQ(device->CompileAudioCueSheet(sheet.data(), &size, lengths, 99), 0);
    // Lead-in and lead-out take 16 bytes and each track 16 more, so 99 tracks need 1600 of the
    // 1624 bytes in the buffer.
    EXPECT_EQ(size, 16u + 16 * 99);
    std::fill(sheet.begin(), sheet.end(), 0xEE);
    const auto untouched = sheet;
    EXPECT_EQ(device->CompileAudioCueSheet(sheet.data(), &size, lengths, 100), CDB_INVALID);
    EXPECT_EQ(device->CompileAudioCueSheet(sheet.data(), &size, lengths, 0), CDB_INVALID);
    // The negative length is in the second track, so the check has to go through all lengths
    // before the first entry is written.
    lengths[1] = -5;
    EXPECT_EQ(device->CompileAudioCueSheet(sheet.data(), &size, lengths, 2), CDB_INVALID);
    lengths[1] = 1000;
    EXPECT_EQ(sheet, untouched);
    const std::string before = DriveFiles(1);
    // The same limit holds on the way to the drive: too many tracks leave its files unchanged.
    EXPECT_EQ(device->ContinueWithOpenedSession(lengths, 100), CDB_INVALID);
    EXPECT_EQ(DriveFiles(1), before);

    // The drive takes the sheet: its cue names both tracks with their
    // two-second pre-gaps.
    ASSERT_EQ(device->ContinueWithOpenedSession(lengths, 2), 0);
    const std::string cue = plat::testing::ReadFile(Drive(1, ".cue"));
    EXPECT_NE(cue.find("TRACK 01 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n"),
              std::string::npos)
        << cue;
    EXPECT_NE(cue.find("TRACK 02 AUDIO\n    INDEX 00 00:15:25\n    INDEX 01 00:17:25\n"),
              std::string::npos)
        << cue;
}

// --- The scripted fake -------------------------------------------------------

class FakeWrite : public ::testing::Test {
protected:
    void SetUp() override {
        fake::ClearLog();
        OsWrap_Init(fake::Printer);
        m_drive->lastBlock = 100000;
    }
    void TearDown() override {
        // The answer function points into m_script, which is destroyed before m_bus. Removing it
        // first also lets the fake's own answers serve the commands that cdbDone may send.
        m_drive->answer = nullptr;
        cdbDone();
    }
    // Called before BlankDisc in these tests, so construction gets the fake's own inquiry and
    // feature replies, and the scripted disc appears afterwards.
    std::unique_ptr<Ccdb_Device> Open() {
        auto device = std::make_unique<Ccdb_Device>(0);
        EXPECT_EQ(device->GetInitStatus(), 0u);
        return device;
    }
    // A blank disc of this profile: the pages, disc and track information
    // an opening session reads. `lastTrack` is what the disc information
    // names; `complete` marks its last session complete.
    void BlankDisc(unsigned profile, unsigned char lastTrack = 1, bool complete = false) {
        m_script.Profile(profile);
        // The pages are read from the members when a command arrives, not copied here, so a test
        // can change a page after this call and the next read sees it.
        m_script.On(0x5A, [this](const uint8_t* cdb, uint8_t* out, unsigned) {
            // Drops the two page control bits, so current and default values are answered with the
            // same page.
            const int page = cdb[2] & 0x3F;
            uint8_t* p = out + 8;
            if (page == 0x2A) {
                // The length field does not count its own two bytes: 6 remaining header bytes plus
                // a page of 30, which is 2 + 28.
                PutBE16(out, 6 + 30);
                p[0] = 0x2A;
                p[1] = 28;
                p[3] = m_drive->writeCapabilities;
                p[4] = m_drive->capabilities4;
                PutBE16(p + 20, 5645);
            } else if (page == 0x05) {
                PutBE16(out, 6 + 54);
                std::memcpy(p, m_page5, sizeof m_page5);
            } else if (page == 0x01) {
                PutBE16(out, 6 + 12);
                std::memcpy(p, m_page1, sizeof m_page1);
            } else if (page == 0x30 && m_page30[1]) {
                PutBE16(out, 6 + 2 + m_page30[1]);
                out[3] = 0x55;  // header bytes the select must not carry
                std::memcpy(p, m_page30, sizeof m_page30);
            }
        });
        std::vector<uint8_t> info(34);
        // Again without the two bytes of the field itself: 34 - 2.
        info[1] = 32;
        // 0x0E sets disc status 2, complete, in the low two bits and session state 3, complete, in
        // the two above.
        info[2] = complete ? 0x0E : 0x00;
        info[6] = lastTrack;
        m_script.Fixed(0x51, info);
        std::vector<uint8_t> track(48);
        track[1] = 46;
        track[2] = lastTrack;
        // Bit 0x40 marks the track blank and bit 0x01 in the next byte says that the next writable
        // address is valid. That address is 0, with 100000 free blocks after it.
        track[6] = 0x40;
        track[7] = 0x01;
        PutBE32(track.data() + 12, 0);
        PutBE32(track.data() + 16, 100000);
        m_script.Fixed(0x52, track);
    }
    // The closing and flushing commands sent, as opcode, byte 1, byte 2
    // and byte 5.
    std::vector<std::vector<int>> Closing() const {
        // Writes and synchronisations are listed too, so a close that sent one unexpectedly would
        // show up as an extra entry. The listing follows the order of sending.
        std::vector<std::vector<int>> out;
        for (const auto& c : m_drive->commands) {
            if (c[0] == 0x5B || c[0] == 0x35 || c[0] == 0x2A) {
                out.push_back({c[0], c[1], c[2], c[5]});
            }
        }
        return out;
    }

    // The order of these members matters: the drive is added to the bus, and the script installs
    // itself on the drive.
    fake::Bus m_bus;
    fake::Drive* m_drive = &m_bus.Add(0);
    Script m_script{*m_drive};
    // Most bits start set, so the tests can tell bits that are replaced from bits that are kept.
    // The top bit of byte 0 must not come back in the page sent.
    uint8_t m_page5[54] = {0x85, 52, 0x8F, 0x3F, 0xFF, 0x00, 0, 0, 0x77};
    uint8_t m_page1[12] = {0x01, 10, 0xC0, 5};
    uint8_t m_page30[8] = {};
};

TEST_F(FakeWrite, WriteParametersPage) {
    // Bytes 48 and 51 are soiled so that the zeros expected in the page sent must come from the
    // device.
    m_page5[48] = 0xAA;
    m_page5[51] = 0xAA;
    const struct {
        unsigned char writeType, trackMode;
        int test, multi, link, xa;
        uint8_t underrun;
        uint8_t b2, b3, b4, b5, b8;
    } cases[] = {
        {1, 4, 0, 0, 0, 0, 0x80, 0xC1, 0x34, 0xF8, 0, 0x00},
        {1, 4, 0, 0, 0, 0, 0x00, 0x81, 0x34, 0xF8, 0, 0x00},
        {2, 4, 1, 1, 0, 0, 0x80, 0xD2, 0xF4, 0xF0, 0, 0x00},  // raw SAO data
        {0, 5, 0, 1, 1, 0, 0x80, 0xE0, 0xF5, 0xF8, 16, 0x00},
        {1, 4, 0, 0, 0, 1, 0x80, 0xC1, 0x34, 0xFA, 0, 0x20},
        {2, 0, 0, 0, 0, 1, 0x80, 0xC2, 0x30, 0xF0, 0, 0x00},  // audio: raw, no XA
        {2, 5, 0, 0, 0, 1, 0x80, 0xC2, 0x35, 0xFA, 0, 0x20},
    };
    for (const auto& c : cases) {
        // Set before Open because the device reads its capabilities while it is constructed.
        m_drive->capabilities4 = c.underrun;
        m_script.Clear();
        auto device = Open();
        BlankDisc(0x0009);
        m_drive->sent.clear();
        ASSERT_EQ(
            device->SetWriteParameters(c.writeType, c.trackMode, c.test, c.multi, c.link, c.xa), 0);
        ASSERT_EQ(m_drive->sent.size(), 1u);
        const auto& sent = m_drive->sent[0];
        // The 8-byte header plus the whole page of 54, not just the fields that changed. The
        // header must be all zeros.
        ASSERT_EQ(sent.size(), 52u + 10);
        const std::vector<uint8_t> header(8, 0);
        EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 8), header);
        const uint8_t* p = sent.data() + 8;
        SCOPED_TRACE(std::to_string(c.writeType) + "/" + std::to_string(c.trackMode));
        EXPECT_EQ(p[0], 0x05);
        EXPECT_EQ(p[2], c.b2);
        EXPECT_EQ(p[3], c.b3);
        EXPECT_EQ(p[4], c.b4);
        EXPECT_EQ(p[5], c.b5);
        EXPECT_EQ(p[8], c.b8);
        EXPECT_EQ(p[48], 0);
        EXPECT_EQ(p[51], 0);
        EXPECT_EQ(Seen(*m_drive, 0x55).back()[1], 0x10);  // PF
    }
    // A page too short for the fields changed, or longer than the reply
    // that carried it, is not sent back.
    auto device = Open();
    m_drive->sent.clear();
    // The page now claims 2 + 100 = 102 bytes while the header still announces 54.
    m_page5[1] = 100;
    EXPECT_EQ(device->SetWriteParameters(1, 4, 0, 0, 0, 0), CDB_SHORT_IO);
    // This page ends after 2 + 6 = 8 bytes, so byte 8, one of those the device sets, would lie
    // outside it.
    m_script.Fixed(0x5A, {0, 6 + 6, 0, 0, 0, 0, 0, 0, 0x05, 6});
    EXPECT_EQ(device->SetWriteParameters(1, 4, 0, 0, 0, 0), CDB_SHORT_IO);
    EXPECT_TRUE(m_drive->sent.empty());
}

TEST_F(FakeWrite, FailedCapabilitiesReadFailsTheSession) {
    auto device = Open();
    BlankDisc(0x0009);
    // Queued after Open, so it hits the first mode page read while the session is opened and not
    // the one at construction.
    m_drive->failures.push_back({0x5A, 5, 0x24, 0x00});
    EXPECT_EQ(device->OpenSession(kFastest, 1), 5);
    EXPECT_FALSE(Seen(*m_drive, 0xBB).empty());  // the speed step ran
    // The device refuses from now on.
    m_drive->commands.clear();
    // The failure stays with the device: the call returns the same 5 without sending a command.
    EXPECT_EQ(device->TestUnitReady(), 5);
    EXPECT_TRUE(m_drive->commands.empty());
}

// The vendor underrun protection page is switched on where the drive
// offers it; a refused write parameters page fails the session.
TEST_F(FakeWrite, UnderrunProtectionPage) {
    const uint8_t page[8] = {0xB0, 6, 0x01, 0x00, 0, 0, 0, 0x99};
    // The length byte decides whether the fake offers page 0x30 at all; with the zeros it starts
    // with, the request is answered with an empty buffer.
    std::memcpy(m_page30, page, sizeof page);
    auto device = Open();
    BlankDisc(0x0009);
    m_drive->sent.clear();
    ASSERT_EQ(device->OpenSession(0, 1), 0);
    ASSERT_EQ(m_drive->sent.size(), 2u);  // the write parameters, then this page
    // The 0x55 in the reply's header is gone and the top bit of the page code is cleared. Byte 3
    // of the page is now 1, and the trailing 0x99 is carried over unchanged.
    const std::vector<uint8_t> expect = {0,    0, 0,    0,    0, 0, 0, 0,
                                         0x30, 6, 0x01, 0x01, 0, 0, 0, 0x99};
    EXPECT_EQ(m_drive->sent[1], expect);
    EXPECT_NE(fake::Log().find("Enabling JustLink Buffer Underrun Protection\n"),
              std::string::npos);

    m_page30[2] = 0;
    m_drive->sent.clear();
    // The write parameters are selected first, so they meet this single refusal and the opening
    // ends with its status.
    m_drive->failures.push_back({0x55, 5, 0x26, 0x00});  // the write parameters select
    EXPECT_EQ(device->OpenSession(0, 1), 5);
    m_drive->failures.clear();
    m_drive->sent.clear();
    ASSERT_EQ(device->OpenSession(0, 1), 0);
    ASSERT_EQ(m_drive->sent.size(), 2u);
    // Index 11 is the 8-byte header plus page byte 3. The page is still sent back, but the switch
    // stays 0.
    EXPECT_EQ(m_drive->sent[1][11], 0x00);  // not offered, not set
}

TEST_F(FakeWrite, ContinuingReservesAndCalibrates) {
    constexpr unsigned int kOpc = 0x80;
    // 100 blocks with a buffer of 16 round up to 7 buffers, 112 blocks. Only the DVD-R rows,
    // profile 0x11, reserve; DVD+R and CD-R do not. Calibration needs the kOpc flag and is left
    // out in test mode.
    const struct {
        unsigned profile;
        unsigned int flags;
        fake::Failure failure;
        int status;
        int reserved;  // blocks reserved, -1 for none
        bool opc;
    } cases[] = {
        {0x11, kOpc, {}, 0, 112, true},  // rounded to whole staging buffers
        {0x11, kOpc | kTest, {}, 0, 112, false},
        {0x11, 0, {0x53, 5, 0x64, 0x00}, CDB_BAD_TRACK_MODE, 112, false},
        {0x1B, kOpc, {0x54, 5, 0x24, 0x00}, 0, -1, true},  // a failed OPC only warns
        {0x09, 0, {}, 0, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.profile) + " " + std::to_string(c.flags));
        m_script.Clear();
        auto device = Open();
        BlankDisc(c.profile);
        ASSERT_EQ(device->OpenSession(c.flags, 1), 0);
        ASSERT_EQ(device->SetWriteBuffering(16), 0);
        m_drive->commands.clear();
        // Opcode 0 stands for a row without a failure, so a refused TEST UNIT READY cannot be
        // expressed in this table.
        if (c.failure.opcode) {
            m_drive->failures.push_back(c.failure);
        }
        int size = 100;
        EXPECT_EQ(device->ContinueWithOpenedSession(&size, 1), c.status);
        const auto reserve = Seen(*m_drive, 0x53);
        ASSERT_EQ(reserve.size(), c.reserved < 0 ? 0u : 1u);
        if (c.reserved >= 0) {
            EXPECT_EQ(GetBE32(&reserve[0][5]), static_cast<uint32_t>(c.reserved));
        }
        const auto opc = Seen(*m_drive, 0x54);
        ASSERT_EQ(opc.size(), c.opc ? 1u : 0u);
        if (c.opc) {
            EXPECT_EQ(opc[0][1], 0x01);
        }
        // No cue sheet goes out, since none of the rows asks for session at once.
        EXPECT_TRUE(Seen(*m_drive, 0x5D).empty());
        // Removes a refusal that the row did not use up before the next device is constructed.
        m_drive->failures.clear();
    }
    EXPECT_NE(fake::Log().find("Reserving track for DVD, size 112.\n"), std::string::npos);
    EXPECT_NE(fake::Log().find("Ccdb_Device::ContinueWithOpenedSession(): SendOPC() in test mode "
                               "skipped\n"),
              std::string::npos);
}

TEST_F(FakeWrite, StagedWrites) {
    auto device = Open();
    ASSERT_EQ(device->SetWriteBuffering(16), 0);
    const auto data = Pattern(20, 4);
    m_drive->commands.clear();
    ASSERT_EQ(device->Write(data.data(), 10 * 2048, 100, 10), 0);
    EXPECT_TRUE(m_drive->commands.empty());
    // The first 6 of these blocks fill the buffer, which goes out as one write of 16 at address
    // 100; the other 4 stay staged for 116.
    ASSERT_EQ(device->Write(data.data() + 10 * 2048, 10 * 2048, 110, 10), 0);
    const auto writes = Seen(*m_drive, 0x2A);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(GetBE32(&writes[0][2]), 100u);
    EXPECT_EQ(GetBE16(&writes[0][7]), 16);
    ASSERT_EQ(m_drive->sent.size(), 1u);
    EXPECT_EQ(m_drive->sent[0], std::vector<uint8_t>(data.begin(), data.begin() + 16 * 2048));

    // The flush writes the 4 staged blocks at 116, then synchronises.
    m_drive->commands.clear();
    ASSERT_EQ(device->FlushCache(), 0);
    // A minimum, because the flush may send more after the two commands checked here.
    ASSERT_GE(m_drive->commands.size(), 2u);
    EXPECT_EQ(m_drive->commands[0][0], 0x2A);
    EXPECT_EQ(GetBE32(&m_drive->commands[0][2]), 116u);
    EXPECT_EQ(GetBE16(&m_drive->commands[0][7]), 4);
    EXPECT_EQ(m_drive->sent[1], std::vector<uint8_t>(data.begin() + 16 * 2048, data.end()));
    EXPECT_EQ(m_drive->commands[1][0], 0x35);
    EXPECT_EQ(m_drive->commands[1][1], 0x02);

    // A caller's buffer short of the blocks is refused; nothing is copied.
    EXPECT_EQ(device->Write(data.data(), 2048, 120, 2), CDB_INVALID);
    // A missing buffer has its own status, different from the one for a buffer that is too short.
    EXPECT_EQ(device->Write(nullptr, 2048, 120, 1), CDB_BAD_BUFFER);
    // A failed full-buffer write is returned.
    m_drive->failures.push_back({0x2A, 3, 0x0C, 0x00});
    EXPECT_EQ(device->Write(data.data(), 20 * 2048, 120, 16), 5);
    // The last staged blocks failing fail the flush, though the
    // synchronisation that follows succeeds.
    ASSERT_EQ(device->SetWriteBuffering(16), 0);
    ASSERT_EQ(device->Write(data.data(), 3 * 2048, 200, 3), 0);
    m_drive->failures.push_back({0x2A, 3, 0x0C, 0x00});
    m_drive->commands.clear();
    EXPECT_EQ(device->FlushCache(), 5);
    EXPECT_FALSE(Seen(*m_drive, 0x35).empty());
    EXPECT_NE(fake::Log().find("Failed to write last buffer, LBA 200, length 3.\n"),
              std::string::npos);
    // Without staging a write goes straight out.
    ASSERT_EQ(device->SetWriteBuffering(0), 0);
    m_drive->commands.clear();
    ASSERT_EQ(device->Write(data.data(), 2048, 300, 1), 0);
    EXPECT_EQ(Seen(*m_drive, 0x2A).size(), 1u);
}

TEST_F(FakeWrite, ClosingSequences) {
    using Cmds = std::vector<std::vector<int>>;
    // A CD track at once closes the session with Immed set and, if refused, tries again without
    // it; the HP 9100 gets the plain form at once. DVD+R closes the track first, then uses
    // function 5, or function 2 when multi is set. Session at once and a DVD-R whose session is
    // already complete send nothing.
    const struct {
        const char* name;
        unsigned profile;
        unsigned int flags;
        const char* vendor;
        const char* product;
        // Supplies the track number of a track close: DVD+R with last track 2 closes track 2, and
        // DVD-R multi with last track 3 starts its closes at 3.
        unsigned char lastTrack;
        bool complete;
        fake::Failure failure;
        // A refused step does not end the sequence. In the DVD-R multi and DVD+R rows the
        // remaining closes are still sent and the first refusal's status is returned.
        int status;
        Cmds commands;
    } cases[] = {
        {"CD SAO", 0x09, kSao, "VENDORX", "BURNER", 1, false, {}, 0, {}},
        {"CD TAO", 0x09, 0, "VENDORX", "BURNER", 1, false, {}, 0, {{0x5B, 1, 2, 0}}},
        {"HP 9100", 0x09, 0, "HP", "CD-Writer+ 9100", 1, false, {}, 0, {{0x5B, 0, 2, 0}}},
        {"CD TAO, both closes refused",
         0x09,
         0,
         "VENDORX",
         "BURNER",
         1,
         false,
         {0x5B, 5, 0x2C, 0, 2, 2},
         5,
         {{0x5B, 1, 2, 0}, {0x5B, 0, 2, 0}}},
        {"DVD-R complete", 0x11, 0, "VENDORX", "BURNER", 1, true, {}, 0, {}},
        {"DVD-R", 0x11, 0, "VENDORX", "BURNER", 1, false, {}, 0, {{0x5B, 1, 2, 0}}},
        {"DVD-R multi",
         0x11,
         kMulti,
         "VENDORX",
         "BURNER",
         3,
         false,
         {},
         0,
         {{0x5B, 1, 1, 3}, {0x5B, 1, 1, 4}, {0x5B, 1, 2, 6}}},
        {"DVD-R multi, one refused",
         0x11,
         kMulti,
         "VENDORX",
         "BURNER",
         3,
         false,
         {0x5B, 5, 0x2C, 0},
         5,
         {{0x5B, 1, 1, 3}, {0x5B, 1, 1, 4}, {0x5B, 1, 2, 6}}},
        {"DVD-RW multi", 0x14, kMulti, "VENDORX", "BURNER", 2, false, {}, 0, {{0x5B, 1, 2, 0}}},
        {"DVD+R",
         0x1B,
         0,
         "VENDORX",
         "BURNER",
         2,
         false,
         {},
         0,
         {{0x5B, 1, 1, 2}, {0x5B, 1, 5, 0}}},
        {"DVD+R DL",
         0x2B,
         0,
         "VENDORX",
         "BURNER",
         1,
         false,
         {},
         0,
         {{0x5B, 1, 1, 1}, {0x5B, 1, 5, 0}}},
        {"DVD+R multi",
         0x1B,
         kMulti,
         "VENDORX",
         "BURNER",
         1,
         false,
         {},
         0,
         {{0x5B, 1, 1, 1}, {0x5B, 1, 2, 0}}},
        {"DVD+R, track close refused",
         0x1B,
         0,
         "VENDORX",
         "BURNER",
         1,
         false,
         {0x5B, 5, 0x2C, 0},
         5,
         {{0x5B, 1, 1, 1}, {0x5B, 1, 5, 0}}},
        {"DVD+RW", 0x1A, 0, "VENDORX", "BURNER", 1, false, {}, 0, {{0x5B, 1, 2, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before Open, since the device learns the model from the inquiry made at
        // construction.
        m_drive->vendor = c.vendor;
        m_drive->product = c.product;
        m_script.Clear();
        auto device = Open();
        BlankDisc(c.profile, c.lastTrack, c.complete);
        ASSERT_EQ(device->OpenSession(c.flags, 1), 0) << fake::Log();
        // Drops the commands of the opening, so the list compared below holds those of the close
        // alone.
        m_drive->commands.clear();
        if (c.failure.opcode) {
            m_drive->failures.push_back(c.failure);
        }
        EXPECT_EQ(device->CloseSession(), c.status);
        EXPECT_EQ(Closing(), c.commands);
        m_drive->failures.clear();
    }
}

TEST_F(FakeWrite, FlushSynchronisesAsTheDriveNeeds) {
    // The first three models get SYNCHRONIZE CACHE without Immed, so the command returns when the
    // cache is written; the CD-W58E shows that the vendor TEAC alone does not select this. On a
    // DVD-R one refusal is answered by a second try.
    const struct {
        const char* vendor;
        const char* product;
        unsigned profile;
        fake::Failure failure;
        std::vector<int> immediate;  // byte 1 of each SYNCHRONIZE CACHE
    } cases[] = {
        {"TEAC", "CD-W56S", 0x09, {}, {0x00}},
        {"MITSUMI", "CR-4802TE", 0x09, {}, {0x00}},
        {"Memorex", "Twelve MAXX 1040", 0x09, {}, {0x00}},
        {"TEAC", "CD-W58E", 0x09, {}, {0x02}},
        {"VENDORX", "BURNER", 0x11, {}, {0x02}},
        {"VENDORX", "BURNER", 0x11, {0x35, 5, 0x2C, 0}, {0x02, 0x02}},  // DVD-R second try
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " " + c.product);
        m_drive->vendor = c.vendor;
        m_drive->product = c.product;
        m_script.Clear();
        auto device = Open();
        BlankDisc(c.profile);
        ASSERT_EQ(device->OpenSession(0, 1), 0);
        m_drive->commands.clear();
        if (c.failure.opcode) {
            m_drive->failures.push_back(c.failure);
        }
        EXPECT_EQ(device->FlushCache(), 0);
        std::vector<int> seen;
        for (const auto& s : Seen(*m_drive, 0x35)) {
            seen.push_back(s[1]);
            // Address 0 with length 0 asks for the whole cache to be written.
            EXPECT_EQ(GetBE32(&s[2]), 0u);
            EXPECT_EQ(GetBE16(&s[7]), 0);
        }
        EXPECT_EQ(seen, c.immediate);
    }
    // A refused synchronisation is the flush's result.
    m_drive->failures.push_back({0x35, 5, 0x2C, 0});
    m_script.Clear();
    m_drive->vendor = "VENDORX";
    auto device = Open();
    // No session was opened on this device, and unlike the DVD-R row above the one refusal is
    // returned.
    EXPECT_EQ(device->FlushCache(), 5);
}

TEST_F(FakeWrite, EraseFormatsOrBlanks) {
    // DVD+RW: format, 16 zero blocks at 0, flush, close.
    auto device = Open();
    // The same device is kept while the scripted disc changes from DVD+RW to DVD-RAM to CD-RW, so
    // Erase has to go by the profile of the moment.
    BlankDisc(0x001A);
    m_drive->commands.clear();
    m_drive->sent.clear();
    ASSERT_EQ(device->Erase(0), 0);
    std::vector<int> order;
    for (const auto& c : m_drive->commands) {
        if (c[0] == 0x04 || c[0] == 0x2A || c[0] == 0x35 || c[0] == 0x5B) {
            order.push_back(c[0]);
        }
    }
    // The blocks must be written after the format and flushed before the close, so the order is
    // checked as well as the set of commands.
    EXPECT_EQ(order, (std::vector<int>{0x04, 0x2A, 0x35, 0x5B}));
    EXPECT_EQ(Seen(*m_drive, 0x04)[0][1], 0x11);
    // A 4-byte header with descriptor length 8, then the descriptor: 0xFFFFFFFF for the block
    // count and 0x98, which is format type 0x26 shifted left by two.
    const std::vector<uint8_t> format = {0x00, 0x82, 0x00, 0x08, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0x98, 0,    0,    0};
    EXPECT_EQ(m_drive->sent[0], format);
    EXPECT_EQ(m_drive->sent[1], std::vector<uint8_t>(32768, 0));
    EXPECT_EQ(GetBE32(&Seen(*m_drive, 0x2A)[0][2]), 0u);

    // DVD-RAM: a full format of the capacity the drive reports.
    BlankDisc(0x0012);
    // One capacity descriptor: 0x00222000 blocks of 0x000800 bytes, with 0x02 between them for
    // formatted media. The format below repeats both numbers but has 0 in place of the 0x02.
    m_script.Fixed(0x23, {0, 0, 0, 8, 0x00, 0x22, 0x20, 0x00, 0x02, 0x00, 0x08, 0x00});
    m_drive->sent.clear();
    ASSERT_EQ(device->Erase(0), 0);
    const std::vector<uint8_t> full = {0x00, 0x82, 0x00, 0x08, 0x00, 0x22,
                                       0x20, 0x00, 0x00, 0x00, 0x08, 0x00};
    // The format list is all that is sent; the 16 zero blocks belong to the DVD+RW path.
    ASSERT_EQ(m_drive->sent.size(), 1u);
    EXPECT_EQ(m_drive->sent[0], full);

    // CD-RW: BLANK with Immed, minimal or whole.
    BlankDisc(0x000A);
    for (int minimal : {1, 0}) {
        m_drive->commands.clear();
        ASSERT_EQ(device->Erase(minimal), 0);
        const auto blank = Seen(*m_drive, 0xA1);
        ASSERT_EQ(blank.size(), 1u);
        // 0x10 is Immed, and the argument lands in the low bits as the blanking type: 1 for
        // minimal, 0 for the whole disc.
        EXPECT_EQ(blank[0][1], 0x10 | minimal);
    }
    m_drive->failures.push_back({0xA1, 5, 0x24, 0});
    EXPECT_EQ(device->Erase(1), 5);
}

TEST_F(FakeWrite, TrayAndErrorRecovery) {
    auto device = Open();
    BlankDisc(0x0009);
    m_drive->commands.clear();
    m_drive->failures.push_back({0x1E, 5, 0x24, 0});
    m_drive->failures.push_back({0x1B, 5, 0x24, 0});
    EXPECT_EQ(device->Eject(), 0);  // only the last stop decides
    // All three commands go out although the unlock and the first stop command are refused.
    ASSERT_EQ(m_drive->commands.size(), 3u);
    EXPECT_EQ(m_drive->commands[0][0], 0x1E);
    EXPECT_EQ(m_drive->commands[0][4], 0);
    // Byte 4 is 0x01 to start the disc, then 0x02 to eject it. Load below uses both bits, 0x03, to
    // draw the tray in.
    EXPECT_EQ(m_drive->commands[1][4], 0x01);
    EXPECT_EQ(m_drive->commands[2][4], 0x02);
    m_drive->commands.clear();
    EXPECT_EQ(device->Load(), 0);
    EXPECT_EQ(m_drive->commands[0][1], 0x01);
    EXPECT_EQ(m_drive->commands[0][4], 0x03);

    // Off: no retries, parameter 0x01; on: the drive's defaults as they are.
    m_drive->sent.clear();
    ASSERT_EQ(device->EnableErrorRecovery(0), 0);
    // The page is 1 and the top two bits, 0x80, ask for default values instead of current ones.
    EXPECT_EQ(Seen(*m_drive, 0x5A).back()[2], 0x81);  // defaults of page 1
    ASSERT_EQ(m_drive->sent.size(), 1u);
    // After the 8-byte header comes the page of 12: byte 10 is its parameter, changed from 0xC0 to
    // 0x01, and byte 11 its retry count, changed from 5 to 0.
    const std::vector<uint8_t> off = {0,    0, 0, 0, 0, 0, 0, 0, 0x01, 10,
                                      0x01, 0, 0, 0, 0, 0, 0, 0, 0,    0};
    EXPECT_EQ(m_drive->sent[0], off);
    ASSERT_EQ(device->EnableErrorRecovery(1), 0);
    EXPECT_EQ(m_drive->sent[1][10], 0xC0);
    EXPECT_EQ(m_drive->sent[1][11], 5);
    // The defaults now equal the values used for switching off, so switching on would change
    // nothing. The device says so and sends no page.
    m_page1[2] = 0x01;
    m_page1[3] = 0;
    EXPECT_EQ(device->EnableErrorRecovery(1), CDB_NO_CHANGE);
    EXPECT_EQ(m_drive->sent.size(), 2u);
    // A page longer than the reply that carried it is not sent back.
    m_page1[1] = 30;
    // The page claims 2 + 30 = 32 bytes while the header announces 12.
    EXPECT_EQ(device->EnableErrorRecovery(0), CDB_SHORT_IO);
    EXPECT_EQ(m_drive->sent.size(), 2u);
}

TEST_F(StandInWrite, EraseAndTrayOnTheStandIn) {
    // A written CD-RW blanks back to a blank disc.
    Insert(1, "cd-rw");
    auto device = Open(1);
    ASSERT_EQ(BurnData(*device, 0, Pattern(20, 2)), 0);
    EXPECT_NE(DiscInfo(*device)[2] & 3, 0);
    ASSERT_EQ(device->Erase(1), 0);
    EXPECT_EQ(DiscInfo(*device)[2] & 3, 0);
    // The second burn uses another seed, so data left over from before the erase could not pass
    // the comparison.
    ASSERT_EQ(BurnData(*device, 0, Pattern(20, 5)), 0);
    EXPECT_TRUE(Head(Drive(1, ".iso"), 20 * 2048) == Bytes(Pattern(20, 5)));

    // A DVD+RW erased starts with 16 zero blocks.
    Insert(2, "dvd+rw");
    auto plus = Open(2);
    ASSERT_EQ(BurnData(*plus, 0, Pattern(40, 6)), 0);
    ASSERT_EQ(plus->Erase(0), 0);
    // 16 blocks of 2048 bytes; they replace the start of the data burned just before.
    EXPECT_EQ(Head(Drive(2, ".iso"), 32768), std::string(32768, '\0'));

    // The tray opens and closes again.
    ASSERT_EQ(plus->Eject(), 0);
    // With the tray open the drive reports no medium, and after Load the same disc is ready again.
    EXPECT_EQ(plus->TestUnitReady(), CDB_NO_MEDIA);
    ASSERT_EQ(plus->Load(), 0);
    EXPECT_EQ(plus->TestUnitReady(), 0);
    ASSERT_EQ(plus->EnableErrorRecovery(0), 0);
}

}  // namespace
