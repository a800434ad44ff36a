// Tables of contents and track reads: canned drive answers for the cases a
// real disc rarely shows (odd lengths, mode 2 forms, foreign blocks, DVD
// tracks), and the stand-in drives with discs made by xorriso and by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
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
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using inspect::Bytes;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;

// --- A drive with canned answers ---------------------------------------------

struct Canned {
    // Goes out big endian in bytes 6 and 7 of the 0x46 answer, which is how the core learns
    // whether the disc is a CD or a DVD. The DVD tests set 0x001B.
    uint16_t profile = 0x0008;  // CD-ROM
    // Returned as it stands for 0x43, whatever format or length the command asks for, so a test
    // may make its length field disagree with the bytes that follow.
    std::vector<uint8_t> toc;
    // READ CD of one block at an address: false fails the command.
    std::function<bool(int lba, const uint8_t* cdb, std::vector<uint8_t>* out)> readCd;
    // Answer to 0x51; left empty, the command is refused. The DVD tests put the session count in
    // byte 4.
    std::vector<uint8_t> discInfo;
    // READ TRACK INFORMATION by track number; empty fails the command.
    std::function<std::vector<uint8_t>(unsigned number)> trackInfo;
    // Address of the last block, not a count: 4999 describes a disc of 5000 blocks.
    uint32_t lastBlock = 0;
    // While false, 0xAD is refused, which gives tests a drive without DVD structures.
    bool dvdStructure = false;
    // Each command block as received, in order of arrival, refused ones included. Tests search it
    // by the first byte and may clear it to drop what start-up sent.
    std::vector<std::vector<uint8_t>> commands;
};

// Guards g_drives and the command logs of its drives. The callbacks of a drive run without it.
std::mutex g_lock;
// Not owned: the fixture's pool holds the drives. The index here is the device number, counting
// from 0, while the core's calls count drives from 1.
std::vector<Canned*> g_drives;

// Opens a drive by its index in g_drives. A number past the end gives a nonzero result, so the
// core ends up with just the drives a test listed.
int CannedCreate(_CDB_DEVICE_HANDLE* device, int number) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (number < 0 || number >= static_cast<int>(g_drives.size())) {
        return 2;
    }
    // The descriptor is the one link from a device back to its Canned entry; CannedExecute looks
    // the drive up by it.
    device->descriptor = number;
    return 0;
}

int CannedDestroy(_CDB_DEVICE_HANDLE* device) {
    device->descriptor = -1;
    return 0;
}

// Fails a command the way a SCSI drive does: target status 2 is CHECK CONDITION, and the sense
// data says illegal request (key 5) with an invalid field in the command (0x24). The nonzero
// result tells the caller that the command did not succeed.
int Refuse(unsigned char* sense, unsigned senseLength, unsigned char* initiator,
           unsigned char* target) {
    *initiator = 0;
    *target = 2;
    // A buffer too short for the fields below is left untouched; the highest byte written by index
    // is 12.
    if (senseLength >= 14) {
        std::memset(sense, 0, senseLength);
        sense[0] = 0x70;
        sense[2] = 0x05;
        // Additional length, counted from byte 8: 8 + 10 makes the 18 bytes of ordinary
        // fixed-format sense.
        sense[7] = 10;
        sense[12] = 0x24;
    }
    return 5;
}

// Plays the drive for one command: logs it, picks an answer by its first byte, and copies that
// answer to the caller. Each path that cannot answer goes through Refuse and leaves data alone.
int CannedExecute(_CDB_DEVICE_HANDLE* device, const unsigned char* cdb, unsigned cdbLength,
                  unsigned char* sense, unsigned senseLength, void* data, unsigned dataLength,
                  unsigned char* initiator, unsigned char* target, int) {
    Canned* d = nullptr;
    {
        // The lock covers the lookup and the log entry and is released before any callback runs. A
        // destroyed device has descriptor -1, which becomes a huge index, so at() throws instead
        // of reading outside the list.
        std::lock_guard<std::mutex> hold(g_lock);
        d = g_drives.at(static_cast<size_t>(device->descriptor));
        d->commands.emplace_back(cdb, cdb + cdbLength);
    }
    std::vector<uint8_t> r;
    auto be32 = [](const uint8_t* p) {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    };
    switch (cdb[0]) {
        case 0x00:
            break;
        case 0x12:
            r.assign(36, ' ');
            r[0] = 0x05;
            break;
        case 0x5A:
            // MODE SENSE(10): an 8-byte header and a 30-byte page, zero but for the lengths and
            // the page code. Each length leaves out its own field and what precedes it: 38 - 2 =
            // 36 for the whole, 30 - 2 = 28 for the page.
            r.assign(8 + 30, 0);
            r[1] = 36;
            // The low six bits name the page asked for; echoing them makes the answer match any
            // request.
            r[8] = cdb[2] & 0x3F;
            r[9] = 28;
            break;
        case 0x46:
            // GET CONFIGURATION with the header alone: 4 is the number of bytes after the length
            // field, so no feature descriptors follow.
            r.assign(8, 0);
            r[3] = 4;
            r[6] = static_cast<uint8_t>(d->profile >> 8);
            r[7] = static_cast<uint8_t>(d->profile);
            break;
        case 0x43:
            r = d->toc;
            break;
        case 0xBE: {
            // The cast to int lets addresses below 0, which lie before the first track's start,
            // reach the callback as negative numbers.
            const int lba = static_cast<int>(be32(cdb + 2));
            if (!d->readCd || !d->readCd(lba, cdb, &r)) {
                return Refuse(sense, senseLength, initiator, target);
            }
            break;
        }
        case 0x51:
            if (d->discInfo.empty()) {
                return Refuse(sense, senseLength, initiator, target);
            }
            r = d->discInfo;
            break;
        case 0x52:
            // With no callback set, r stays empty and the check below refuses the command, just as
            // it does for a callback that returns nothing.
            if (d->trackInfo) {
                r = d->trackInfo(be32(cdb + 2));
            }
            if (r.empty()) {
                return Refuse(sense, senseLength, initiator, target);
            }
            break;
        case 0x25:
            // READ CAPACITY: the last block address in bytes 0 to 3, then the block length in
            // bytes 4 to 7. Setting byte 6 to 0x08 makes that 0x00000800, or 2048.
            r.assign(8, 0);
            r[0] = static_cast<uint8_t>(d->lastBlock >> 24);
            r[1] = static_cast<uint8_t>(d->lastBlock >> 16);
            r[2] = static_cast<uint8_t>(d->lastBlock >> 8);
            r[3] = static_cast<uint8_t>(d->lastBlock);
            r[6] = 0x08;
            break;
        case 0xAD:
            if (!d->dvdStructure) {
                return Refuse(sense, senseLength, initiator, target);
            }
            // A bare header of zeros is enough, since the tests look at the command that was sent
            // and not at the data.
            r.assign(4, 0);
            break;
        // Other commands succeed without data, so a test need not prepare for those that start-up
        // or a copy may send.
        default:
            break;
    }
    if (data && dataLength) {
        // Cut to the caller's buffer, as a drive cuts to the allocation length. When the answer is
        // shorter, the rest of the buffer keeps its former contents.
        std::memcpy(data, r.data(), std::min<size_t>(r.size(), dataLength));
    }
    return 0;
}

const OsWrap_DevicePassThrough kCanned = {CannedCreate, nullptr, CannedDestroy, CannedExecute};

// Builds a full table of contents (format 2, times in MSF).
struct TocBuilder {
    // The four header bytes: a two-byte length that Done fills in, and the first and last session
    // numbers, which stay 0.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4, 0);
    // Appends one 11-byte descriptor. Addresses count from the start of the program area, times
    // from 150 frames earlier, at 75 frames a second and 4500 a minute. Address 10000 is frame
    // 10150, stored as 2 minutes, 15 seconds, 25 frames; address 0 is stored as 0:02:00.
    void Point(uint8_t session, uint8_t adrControl, uint8_t point, int address) {
        int frames = address + 150;
        uint8_t d[11] = {session,
                         adrControl,
                         0,
                         point,
                         0,
                         0,
                         0,
                         0,
                         static_cast<uint8_t>(frames / 4500),
                         static_cast<uint8_t>(frames % 4500 / 75),
                         static_cast<uint8_t>(frames % 75)};
        bytes.insert(bytes.end(), d, d + 11);
    }
    // A session of tracks starting at the addresses, ending before leadOut.
    void Session(uint8_t session, uint8_t adrControl, uint8_t firstNumber,
                 const std::vector<int>& starts, int leadOut) {
        Point(session, adrControl, 0xA0, 0);
        Point(session, adrControl, 0xA1, 0);
        // The lead-out bounds the last track of the session: with leadOut 10000 that track ends at
        // 9999.
        Point(session, adrControl, 0xA2, leadOut);
        for (size_t i = 0; i < starts.size(); ++i) {
            Point(session, adrControl, static_cast<uint8_t>(firstNumber + i), starts[i]);
        }
    }
    // The length field does not count itself. A session of one track is 4 + 4 * 11 = 48 bytes and
    // says 46. A copy is returned, so one builder can serve several cases.
    std::vector<uint8_t> Done() {
        PutBE16(bytes.data(), static_cast<uint32_t>(bytes.size() - 2));
        return bytes;
    }
};

// A Q sub-channel (formatted, 16 bytes) naming a track, ADR 1.
std::vector<uint8_t> QOf(int track) {
    std::vector<uint8_t> q(16, 0);
    q[0] = 0x01;
    // Q holds the track number in BCD, not in binary.
    q[1] = static_cast<uint8_t>(Ccdb_Core::ToBCD(track));
    q[2] = 1;
    return q;
}

// The 96 raw bytes that carry q as channel Q (bit 6 of every byte).
std::vector<uint8_t> InterleaveQ(const std::vector<uint8_t>& q) {
    std::vector<uint8_t> raw(96, 0);
    // Spreads the first 12 bytes of q, high bit first, over 96 bytes. With q[0] = 0x01 the set bit
    // is number 7, so raw[7] becomes 0x40. The last 4 of the 16 formatted bytes are not carried.
    for (int i = 0; i < 96; ++i) {
        if ((q[i / 8] >> (7 - i % 8)) & 1) {
            raw[i] = 0x40;
        }
    }
    return raw;
}

// A block whose bytes tell its address, with the Q or raw sub-channel the
// command asks for naming `track`.
void BlockFor(int lba, int track, const uint8_t* cdb, std::vector<uint8_t>* out) {
    // Byte 0 holds the high part of the address and the other bytes the low part: block 1150
    // (0x047E) begins 04 7E 7E. The assign also drops whatever an earlier call left in out, so
    // calling twice does not add a second sub-channel.
    out->assign(2352, static_cast<uint8_t>(lba));
    (*out)[0] = static_cast<uint8_t>(lba >> 8);
    // The low three bits of byte 10 choose the sub-channel: 2 appends 16 formatted bytes (2368 in
    // all), 1 appends 96 raw bytes (2448), other values append nothing.
    const int sub = cdb[10] & 7;
    if (sub == 2) {
        const auto q = QOf(track);
        out->insert(out->end(), q.begin(), q.end());
    } else if (sub == 1) {
        const auto raw = InterleaveQ(QOf(track));
        out->insert(out->end(), raw.begin(), raw.end());
    }
}

// Runs the core on canned drives. The pass-through table goes in before cdbInit, and TearDown
// undoes things in reverse: the core first, then the table, then the list of drives.
class CannedDrives : public ::testing::Test {
protected:
    void SetUp() override {
        fake::ClearLog();
        OsWrap_SetDevicePassThrough(&kCanned);
    }
    void TearDown() override {
        // Has to come first: the core's devices still use the table and the drives that the next
        // lines take away.
        cdbDone();
        OsWrap_SetDevicePassThrough(nullptr);
        std::lock_guard<std::mutex> hold(g_lock);
        g_drives.clear();
    }
    // Makes the listed drives 1, 2 and so on, then starts the library with a core. A test that
    // starts more than once calls cdbDone in between.
    Ccdb_Core* Start(std::vector<Canned*> drives) {
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_drives = std::move(drives);
        }
        EXPECT_EQ(cdbInit(64, 1, fake::Printer), 0);
        return g__PCcdb_Core;
    }
    // Drives outlive the core, whose devices talk to them until it goes.
    Canned& New() { return m_pool.emplace_back(); }
    // A deque because emplace_back leaves references to earlier elements valid; growing a vector
    // would move the drives that g_drives and the tests point to.
    std::deque<Canned> m_pool;
};

// Each case gets its own drive and a fresh start of the library, so nothing cached for one disc
// can answer for the next.
TEST_F(CannedDrives, CdTablesOfContents) {
    struct Case {
        const char* name;
        std::vector<uint8_t> toc;
        // Bit 0 asks for the mode probe. The same data table gives dataMode 0 and 2352-byte blocks
        // without it, mode 1 and 2048 with it.
        unsigned int flags;
        // The data block the mode probe reads: byte 15 mode, byte 18 submode.
        int mode;
        // Bit 0x20 marks form 2, with 2324 bytes of user data; 0x02 leaves it clear and so means
        // form 1, with 2048.
        uint8_t submode;
        int status;
        unsigned tracks;
        unsigned sessions;
        int start, end, copyEnd;
        uint32_t audio, dataTrack;
        uint8_t dataMode, form;
        uint32_t blockSize;
    };
    TocBuilder audio;
    audio.Session(1, 0x10, 1, {0}, 10000);
    TocBuilder data;
    data.Session(1, 0x14, 1, {0}, 5000);
    // The length 2 covers just the two session bytes, so the table ends before its first
    // descriptor.
    std::vector<uint8_t> tooShort = {0, 2, 1, 1};
    // The end is the lead-out less one, 10000 giving 9999. Mode -1 makes the probe's read fail;
    // the call still succeeds then and takes the track for mode 1.
    const Case cases[] = {
        {"one audio track", audio.Done(), 0, 0, 0, 0, 1, 1, 0, 9999, 9999, 1, 0, 0, 0, 2352},
        {"data, not probed", data.Done(), 0, 1, 0, 0, 1, 1, 0, 4999, 4999, 0, 1, 0, 0, 2352},
        {"mode 1 probed", data.Done(), 1, 1, 0, 0, 1, 1, 0, 4999, 4999, 0, 1, 1, 0, 2048},
        {"mode 2 form 2", data.Done(), 1, 2, 0x20, 0, 1, 1, 0, 4999, 4999, 0, 1, 2, 2, 2324},
        {"mode 2 form 1", data.Done(), 1, 2, 0x02, 0, 1, 1, 0, 4999, 4999, 0, 1, 2, 1, 2048},
        {"unreadable first block", data.Done(), 1, -1, 0, 0, 1, 1, 0, 4999, 4999, 0, 1, 1, 0, 2048},
        {"data length 2", tooShort, 0, 0, 0, CDB_INVALID, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Canned& drive = New();
        drive.toc = c.toc;
        drive.readCd = [&c](int, const uint8_t*, std::vector<uint8_t>* out) {
            if (c.mode < 0) {
                return false;
            }
            // 24 bytes reach past the sync, header and subheader, which is as much as the probe's
            // two fields need.
            out->assign(24, 0);
            (*out)[15] = static_cast<uint8_t>(c.mode);
            (*out)[18] = c.submode;
            return true;
        };
        Ccdb_Core* core = Start({&drive});
        ASSERT_NE(core, nullptr);
        auto toc = std::make_unique<_CDB_TOC_INFO>();
        // Filled with 0xAA so that a field the call forgets to write shows up, both in the
        // comparison with zeros and in the checks of single fields.
        std::memset(toc.get(), 0xAA, sizeof *toc);
        EXPECT_EQ(core->ReadTOCForCD(1, toc.get(), c.flags), c.status);
        if (c.status != 0) {
            const auto zero = std::make_unique<_CDB_TOC_INFO>();
            EXPECT_EQ(std::memcmp(toc.get(), zero.get(), sizeof *toc), 0) << "left zeroed";
            EXPECT_GE(fake::Count("TOC size 2 UCHARs, expected at least 6 UCHARs!!!"), 1);
        } else {
            EXPECT_EQ(toc->filled, 1u);
            EXPECT_EQ(toc->dvd, 0u);
            EXPECT_EQ(toc->trackCount, c.tracks);
            EXPECT_EQ(toc->sessionCount, c.sessions);
            const _CDB_TOC_ENTRY& e = toc->entries[0];
            EXPECT_EQ(e.present, 1u);
            EXPECT_EQ(e.trackNumber, 1);
            EXPECT_EQ(e.session, 1);
            EXPECT_EQ(e.start, c.start);
            EXPECT_EQ(e.end, c.end);
            EXPECT_EQ(e.copyEnd, c.copyEnd);
            EXPECT_EQ(e.audioTrack, c.audio);
            EXPECT_EQ(e.dataTrack, c.dataTrack);
            EXPECT_EQ(e.dataMode, c.dataMode);
            EXPECT_EQ(e.form, c.form);
            EXPECT_EQ(e.blockSize, c.blockSize);
            EXPECT_EQ(e.startTime[0], 0);
            EXPECT_EQ(e.startTime[1], 2);
            unsigned char end[3];
            LBAToMSF(c.end, end);
            EXPECT_EQ(std::memcmp(e.endTime, end, 3), 0);
            // The slot after the last track held 0xAA as well, so 0 here proves that the unused
            // entries were cleared.
            EXPECT_EQ(toc->entries[1].present, 0u);
        }
        cdbDone();
    }
}

// The second byte of a descriptor has ADR in its high half and control in its low half. 0x1B is
// ADR 1 with control 1011: 8 four channel, 2 copy permitted, 1 pre-emphasis, and bit 4 clear for
// audio.
TEST_F(CannedDrives, ControlAndAdrFlags) {
    TocBuilder b;
    // The lead-out comes first and there are no 0xA0 or 0xA1 points: the tracks must be found
    // without them and in any order relative to the lead-out.
    b.Point(1, 0x10, 0xA2, 4000);
    b.Point(1, 0x1B, 1, 0);     // audio: four channel, copy permitted, pre-emphasis
    b.Point(1, 0x26, 2, 1000);  // ADR 2 (catalogue), data, copy permitted
    b.Point(1, 0x34, 3, 2000);  // ADR 3 (recording code), data
    b.Point(2, 0x10, 4, 3000);  // session 2
    Canned& drive = New();
    drive.toc = b.Done();
    Ccdb_Core* core = Start({&drive});
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    ASSERT_EQ(core->ReadTOCForCD(1, toc.get(), 0), 0);
    ASSERT_EQ(toc->trackCount, 4);
    EXPECT_EQ(toc->sessionCount, 2);
    const _CDB_TOC_ENTRY* e = toc->entries;
    EXPECT_EQ(e[0].audioTrack, 1u);
    // fourChannel and copyPermitted keep the value of their control bit, 8 and 2, rather than 1.
    // Code that compares them with 1 would go wrong.
    EXPECT_EQ(e[0].fourChannel, 8u);
    EXPECT_EQ(e[0].preEmphasis, 1u);
    EXPECT_EQ(e[0].copyPermitted, 2u);
    EXPECT_EQ(e[0].end, 999);  // the next point follows
    EXPECT_EQ(e[1].catalogueEntry, 1u);
    EXPECT_EQ(e[1].dataTrack, 1u);
    EXPECT_EQ(e[1].fourChannel, 0u);
    EXPECT_EQ(e[1].copyPermitted, 2u);
    EXPECT_EQ(e[2].recordingCodeEntry, 1u);
    EXPECT_EQ(e[2].copyPermitted, 0u);
    EXPECT_EQ(e[3].session, 2);
    // Session 2 brings no lead-out of its own, so track 4 ends before the one given for session 1:
    // 4000 - 1.
    EXPECT_EQ(e[3].end, 3999);  // the last lead-out seen
}

// A drive that claims more than the buffer and more than 100 tracks: the
// record takes 100 and nothing is read beyond what the buffer holds.
TEST_F(CannedDrives, OversizedTableIsBounded) {
    TocBuilder b;
    b.Point(1, 0x10, 0xA2, 400000);
    // Numbers run 1 to 99 and then start again in the next session. With the lead-out this makes 4
    // + 1601 * 11 = 17615 bytes, past the 16384 checked below.
    for (int i = 0; i < 1600; ++i) {
        b.Point(static_cast<uint8_t>(1 + i / 99), 0x10, static_cast<uint8_t>(1 + i % 99), 100 * i);
    }
    auto bytes = b.Done();
    // Claims 65535 bytes, far more than the drive sends, so the length field cannot be trusted as
    // a loop bound.
    PutBE16(bytes.data(), 0xFFFF);
    ASSERT_GT(bytes.size(), 16384u);
    Canned& drive = New();
    drive.toc = bytes;
    Ccdb_Core* core = Start({&drive});
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    ASSERT_EQ(core->ReadTOCForCD(1, toc.get(), 0), 0);
    EXPECT_EQ(toc->trackCount, 100);
    // Entry 99 is the point with i = 99: track 1 + 99 % 99 = 1, session 1 + 99 / 99 = 2, start 100
    // * 99 = 9900.
    EXPECT_EQ(toc->entries[99].trackNumber, 1);
    EXPECT_EQ(toc->entries[99].session, 2);
    EXPECT_EQ(toc->entries[99].start, 9900);
}

// Track 1 from 0, its last 150 blocks carrying track 2's number in Q (the
// pre-gap of track 2, which starts at 1150).
TEST_F(CannedDrives, TrackReads) {
    TocBuilder b;
    b.Session(1, 0x10, 1, {0, 1150}, 3000);
    Canned& drive = New();
    drive.toc = b.Done();
    // The callback captures these three by reference, so each case changes what the drive answers
    // without a new start.
    int failAt = -1;
    int foreignFrom = 1000;
    int foreignTo = 1150;
    drive.readCd = [&](int lba, const uint8_t* cdb, std::vector<uint8_t>* out) {
        if (lba == failAt) {
            return false;
        }
        BlockFor(lba, lba >= foreignFrom && lba < foreignTo ? 2 : 1, cdb, out);
        // From 1150 on the blocks belong to track 2 itself; this second call replaces the block
        // made above.
        if (lba >= 1150) {
            BlockFor(lba, 2, cdb, out);
        }
        return true;
    };
    Ccdb_Core* core = Start({&drive});
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    ASSERT_EQ(core->ReadTOCForCD(1, toc.get(), 0), 0);
    ASSERT_EQ(toc->entries[0].end, 1149);
    // Room for 300 blocks of 2352 bytes. The sub-channel a read uses is not handed back, so blocks
    // lie 2352 apart in either mode.
    std::vector<unsigned char> buffer(300 * 2352);

    struct Case {
        const char* name;
        unsigned char track;
        int offset;
        unsigned count;
        unsigned mode;
        // Blocks from foreignFrom up to but not including foreignTo name track 2; equal values
        // mean there are none. A failAt of -1 fails no block of these reads.
        int foreignFrom, foreignTo, failAt;
        int status;
        // The count after the call: blocks delivered, also when a read fails midway (40 when block
        // 40 fails). A refused call leaves the 300 that was asked.
        unsigned found;
    };
    // From 850, 300 blocks would reach 1149, but those from 1000 to the track's end name track 2,
    // so 150 are delivered. From 1000 without foreign blocks the track's end at 1149 sets the
    // limit, again 150.
    const Case cases[] = {
        {"all of the track", 1, 0, 300, 4, 1000, 1150, -1, 0, 300},
        {"raw P-W", 1, 0, 300, 8, 1000, 1150, -1, 0, 300},
        {"into the next pre-gap", 1, 850, 300, 4, 1000, 1150, -1, 0, 150},
        {"into the next pre-gap, raw P-W", 1, 850, 300, 8, 1000, 1150, -1, 0, 150},
        // A short run of foreign blocks inside the track is its own.
        {"ten foreign blocks", 1, 500, 300, 4, 600, 610, -1, 0, 300},
        {"stops at the end", 1, 1000, 300, 4, 5000, 5000, -1, 0, 150},
        {"second track", 2, 0, 300, 4, 1000, 1150, -1, 0, 300},
        {"nothing asked", 1, 0, 0, 4, 1000, 1150, -1, 0, 0},
        {"read fails", 1, 0, 300, 4, 1000, 1150, 40, -1, 40},
        {"mode 2", 1, 0, 300, 2, 1000, 1150, -1, CDB_INVALID, 300},
        {"track 0", 0, 0, 300, 4, 1000, 1150, -1, CDB_INVALID, 300},
        {"track 3", 3, 0, 300, 4, 1000, 1150, -1, CDB_INVALID, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::ClearLog();
        foreignFrom = c.foreignFrom;
        foreignTo = c.foreignTo;
        failAt = c.failAt;
        int offset = c.offset;
        unsigned count = c.count;
        // Overwrites the blocks of the previous case, which could otherwise pass for freshly read
        // ones.
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        const int status =
            core->ReadTrack(1, c.track, toc.get(), buffer.data(), &offset, &count, c.mode);
        // -1 in the table stands for any failure; the exact code of a failed read is not pinned
        // down.
        if (c.status < 0) {
            EXPECT_NE(status, 0);
        } else {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(count, c.found);
        if (c.status == 0 && c.found > 0) {
            const int first = toc->entries[c.track - 1].start + c.offset;
            EXPECT_EQ(buffer[0], static_cast<uint8_t>(first >> 8));
            EXPECT_EQ(buffer[1], static_cast<uint8_t>(first));
            const size_t last = (c.found - 1) * 2352;
            // Looks at byte 1, which holds the low part of the address. From 850 with 150 blocks
            // the last is 999 (0x03E7), so 0xE7 is expected.
            EXPECT_EQ(buffer[last + 1],
                      static_cast<uint8_t>(first + static_cast<int>(c.found) - 1));
        }
    }
    fake::ClearLog();
    int offset = 0;
    unsigned count = 1;
    EXPECT_EQ(core->ReadTrack(1, 1, toc.get(), buffer.data(), &offset, &count, 2), CDB_INVALID);
    EXPECT_EQ(fake::Count("Only raw PQ or raw + raw PW read modes supported (not 00000002)."), 1);

    // The end of track 1 as a raw copy sees it: where track 2's pre-gap
    // begins.
    foreignFrom = 1000;
    foreignTo = 1150;
    failAt = -1;
    // Bit 1 of the flags asks for copyEnd. Only that field moves back to the pre-gap, 1000 - 1 =
    // 999, while end still follows the table of contents.
    ASSERT_EQ(core->ReadTOCForCD(1, toc.get(), 0x2), 0);
    EXPECT_EQ(toc->entries[0].end, 1149);
    EXPECT_EQ(toc->entries[0].copyEnd, 999);
    // Nothing foreign comes before the lead-out, so the last track is copied up to 3000 - 1.
    EXPECT_EQ(toc->entries[1].copyEnd, 2999);
}

TEST(SubChannel, Deinterleave) {
    struct Case {
        uint8_t fill;
        int channel;
    };
    // Bit 7 of a raw byte is channel 0 and bit 0 is channel 7. One bit set in all 96 bytes gives
    // 12 bytes of 0xFF in its channel and zeros in the other seven.
    const Case cases[] = {{0x80, 0}, {0x40, 1}, {0x20, 2}, {0x01, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        _CDB_RAW_PW_SUBCHANNEL raw;
        std::memset(raw.bytes, c.fill, sizeof raw.bytes);
        _CDB_PW_SUBCHANNEL out;
        // Starts from 0x5A, so the expected zeros must really be written.
        std::memset(&out, 0x5A, sizeof out);
        Ccdb_Core::DeinterleaveRawPWSubChannel(&raw, &out, 1);
        for (int ch = 0; ch < 8; ++ch) {
            for (int i = 0; i < 12; ++i) {
                EXPECT_EQ(out.channels[ch][i], ch == c.channel ? 0xFF : 0x00);
            }
        }
    }
    // Two records, the second's Q a real one; count 0 touches nothing.
    std::vector<_CDB_RAW_PW_SUBCHANNEL> raw(2);
    std::memset(raw.data(), 0, 2 * 96);
    const auto q = QOf(7);
    const auto interleaved = InterleaveQ(q);
    std::memcpy(raw[1].bytes, interleaved.data(), 96);
    std::vector<_CDB_PW_SUBCHANNEL> out(2);
    std::memset(out.data(), 0x5A, 2 * 96);
    Ccdb_Core::DeinterleaveRawPWSubChannel(raw.data(), out.data(), 0);
    EXPECT_EQ(out[0].channels[0][0], 0x5A);
    Ccdb_Core::DeinterleaveRawPWSubChannel(raw.data(), out.data(), 2);
    EXPECT_EQ(out[0].channels[1][0], 0);
    // Compares the 12 bytes that fit in 96 bits. The match in the second record also shows that
    // input and output advance by one whole record.
    EXPECT_EQ(std::memcmp(out[1].channels[1], q.data(), 12), 0);
}

TEST_F(CannedDrives, ReadModesAndDvdStructures) {
    TocBuilder b;
    b.Session(1, 0x14, 1, {0}, 1000);
    Canned& full = New();
    full.toc = b.Done();
    full.profile = 0x0008;
    full.readCd = [](int lba, const uint8_t* cdb, std::vector<uint8_t>* out) {
        BlockFor(lba, 1, cdb, out);
        return true;
    };
    Canned& noSub = New();
    // Copies the table and the profile, and readCd too, so the assignment has to come before the
    // new callback is set.
    noSub = full;
    noSub.readCd = [](int lba, const uint8_t* cdb, std::vector<uint8_t>* out) {
        // Refuses every read that asks for a sub-channel, whichever kind, and serves the plain
        // ones.
        if (cdb[10] & 7) {
            return false;
        }
        BlockFor(lba, 1, cdb, out);
        return true;
    };
    Ccdb_Core* core = Start({&full, &noSub});
    unsigned int modes = 0;
    ASSERT_EQ(core->GetSupportedReadModes(1, &modes), 0);
    EXPECT_EQ(modes, 0x3Fu);
    // The last probe's failure is the answer; what passed is kept.
    EXPECT_NE(core->GetSupportedReadModes(2, &modes), 0);
    // modes still held 0x3F from the first drive, so 0x3 shows that the call starts afresh and
    // keeps just the two modes that work without a sub-channel.
    EXPECT_EQ(modes, 0x3u);
    EXPECT_EQ(core->GetSupportedReadModes(3, &modes), CDB_BAD_DRIVE);

    // The command carries address, layer, format, length and the two-bit
    // field where the drive reads them.
    full.dvdStructure = true;
    unsigned char buffer[8] = {};
    // Drops the commands of start-up and of the mode probes, so the search below sees what this
    // one call sent.
    full.commands.clear();
    ASSERT_EQ(core->ReadDVDStructures(1, buffer, 8, 0x01020304, 1, 0x0E, 3), 0);
    std::vector<uint8_t> sent;
    for (const auto& c : full.commands) {
        if (c[0] == 0xAD) {
            sent = c;
        }
    }
    ASSERT_EQ(sent.size(), 12u);
    EXPECT_EQ(GetBE32(sent.data() + 2), 0x01020304u);
    EXPECT_EQ(sent[6], 1);
    EXPECT_EQ(sent[7], 0x0E);
    EXPECT_EQ(GetBE16(sent.data() + 8), 8);
    // The two-bit field sits at the top of byte 10: 3 << 6 is 0xC0.
    EXPECT_EQ(sent[10], 0xC0);
    fake::ClearLog();
    EXPECT_NE(core->ReadDVDStructures(2, buffer, 8, 0, 0, 0, 0), 0);
    EXPECT_EQ(fake::Count("ReadDVDStructures() failed."), 1);
    // A length of 0 is invalid, even on the drive that does have structures.
    EXPECT_EQ(cdbReadDVDStructures(1, buffer, 0, 0, 0, 0, 0), CDB_INVALID);
}

// Track information of a DVD: sizes at 24, free blocks at 16, start at 8,
// the blank bit in byte 6.
std::vector<uint8_t> DvdTrack(uint32_t start, uint32_t size, uint32_t free, bool blank) {
    std::vector<uint8_t> r(48, 0);
    // The length leaves out its own two bytes: 48 - 2 = 46.
    PutBE16(r.data(), 46);
    r[6] = blank ? 0x40 : 0;
    PutBE32(r.data() + 8, start);
    PutBE32(r.data() + 16, free);
    PutBE32(r.data() + 24, size);
    return r;
}

TEST_F(CannedDrives, DvdTablesOfContents) {
    struct Case {
        const char* name;
        int sessions;
        std::vector<std::vector<uint8_t>> tracks;  // empty: no track information
        int status;
        unsigned entries;
        // First and last block of each expected entry, both inclusive.
        std::vector<std::pair<int, int>> spans;
    };
    // An entry ends at start + size - 1, so 1024 with 500 blocks ends at 1523. Blank and
    // zero-sized tracks make no entry. With one session and no track information the disc becomes
    // a single track up to lastBlock; with three sessions a missing answer is an error, and the
    // tracks before it stay in the record.
    const Case cases[] = {
        {"two closed sessions, empty third track",
         3,
         {DvdTrack(0, 1000, 0, false), DvdTrack(1024, 500, 0, false),
          DvdTrack(1536, 100000, 100000, true)},
         0,
         2,
         {{0, 999}, {1024, 1523}}},
        {"empty second of three",
         3,
         {DvdTrack(0, 1000, 0, false), DvdTrack(1024, 0, 0, false), DvdTrack(2048, 700, 0, false)},
         0,
         2,
         {{0, 999}, {2048, 2747}}},
        {"pressed disc", 1, {}, 0, 1, {{0, 4999}}},
        {"no sessions", 0, {DvdTrack(0, 0, 0, true)}, 0, 0, {}},
        // The count holds only what was read.
        {"second of three unreadable", 3, {DvdTrack(0, 1000, 0, false)}, -1, 1, {{0, 999}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Canned& drive = New();
        drive.profile = 0x001B;  // DVD+R
        drive.discInfo.assign(34, 0);
        drive.discInfo[4] = static_cast<uint8_t>(c.sessions);
        drive.lastBlock = 4999;
        // Track numbers start at 1. A number outside the case's list gives an empty answer, which
        // the drive turns into a refusal.
        drive.trackInfo = [&c](unsigned number) {
            return number >= 1 && number <= c.tracks.size() ? c.tracks[number - 1]
                                                            : std::vector<uint8_t>{};
        };
        Ccdb_Core* core = Start({&drive});
        auto toc = std::make_unique<_CDB_TOC_INFO>();
        if (c.status < 0) {
            EXPECT_NE(core->ReadTOCForDVD(1, toc.get()), 0);
        } else {
            EXPECT_EQ(core->ReadTOCForDVD(1, toc.get()), c.status);
        }
        // Holds for the failing case too: filled does not by itself say that every track was read.
        EXPECT_EQ(toc->filled, 1u);
        EXPECT_EQ(toc->dvd, 1u);
        EXPECT_EQ(toc->trackCount, c.entries);
        EXPECT_EQ(toc->sessionCount, c.entries);
        for (size_t i = 0; i < c.spans.size(); ++i) {
            const _CDB_TOC_ENTRY& e = toc->entries[i];
            EXPECT_EQ(e.start, c.spans[i].first);
            EXPECT_EQ(e.end, c.spans[i].second);
            EXPECT_EQ(e.dataTrack, 1u);
            EXPECT_EQ(e.dataMode, 1);
            EXPECT_EQ(e.blockSize, 2048u);
            EXPECT_EQ(e.copyPermitted, 2u);
        }
        if (c.name == std::string("empty second of three")) {
            // Entries are packed but keep the number from the disc, so an entry's index is not its
            // track number less one. The message counts from 0 and calls the second track 1.
            EXPECT_EQ(toc->entries[1].trackNumber, 3);
            EXPECT_EQ(fake::Count("Track 1 is zero sized or empty, skipping it."), 1);
        }
        cdbDone();
        fake::ClearLog();
    }
    // A disc claiming more tracks than the record holds fills 100 entries.
    Canned& drive = New();
    drive.profile = 0x001B;
    drive.discInfo.assign(34, 0);
    drive.discInfo[4] = 200;
    drive.trackInfo = [](unsigned number) { return DvdTrack(1000 * number, 10, 0, false); };
    Ccdb_Core* core = Start({&drive});
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    EXPECT_EQ(core->ReadTOCForDVD(1, toc.get()), 0);
    EXPECT_EQ(toc->trackCount, 100);
    // Entry 99 is track 100, the last that fits, and its start is 1000 * 100.
    EXPECT_EQ(toc->entries[99].start, 100000);
}

TEST_F(CannedDrives, GuardsOfTheExportedReads) {
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    unsigned int modes = 0;
    unsigned char buffer[2352];
    int offset = 0;
    unsigned count = 1;
    // A second argument of 0 starts the library without creating the core, the state that the
    // calls below must detect.
    ASSERT_EQ(cdbInit(64, 0, fake::Printer), 0);  // started, no core
    EXPECT_EQ(cdbGetTOCInfo(1, toc.get()), CDB_WRONG_STATE);
    EXPECT_EQ(cdbi_GetTOCInfo(1, toc.get()), CDB_WRONG_STATE);
    EXPECT_EQ(cdbGetSupportedReadModes(1, &modes), CDB_WRONG_STATE);
    EXPECT_EQ(cdbReadTrack(1, 1, toc.get(), buffer, &offset, &count, 4), CDB_WRONG_STATE);
    EXPECT_EQ(cdbReadDVDStructures(1, buffer, 4, 0, 0, 0, 0), CDB_WRONG_STATE);
    EXPECT_EQ(cdbDiscCopyRaw(1, 2, 0, nullptr, nullptr, 0), CDB_WRONG_STATE);
    // Five of the six calls above leave this message; the raw copy reports in its own words,
    // checked next.
    EXPECT_EQ(fake::Count("g__PCcdb_Core was NOT created"), 5);
    EXPECT_EQ(fake::Count("cdbDiscCopyRaw(): EXITing with failure, library was NOT initialized "
                          "properly"),
              1);
    cdbDone();
    Canned& drive = New();
    Ccdb_Core* core = Start({&drive});
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(cdbGetTOCInfo(2, toc.get()), CDB_BAD_DRIVE);
    // 300 does not fit in a byte, where it would be cut to 44; the exported call answers that it
    // is invalid.
    EXPECT_EQ(cdbReadTrack(1, 300, toc.get(), buffer, &offset, &count, 4), CDB_INVALID);
}

// Whatever a drive answers, the reads stay within their buffers and the
// record: random tables of contents, blocks and track information.
TEST_F(CannedDrives, RandomAnswersStayInBounds) {
    // A fixed seed gives the same answers in each run, so a failure can be repeated. It must not
    // be 0, since the shifts and xors below would then yield nothing but 0.
    uint32_t x = 12345;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    auto bytes = [&next](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) {
            b = static_cast<uint8_t>(next());
        }
        return v;
    };
    std::vector<Canned*> drives;
    for (int i = 0; i < 40; ++i) {
        Canned& d = New();
        d.profile = i % 2 ? 0x0008 : 0x001B;
        // Sizes from 0 to 19999 fall on both sides of the 16384 bytes used in the oversized table
        // test.
        d.toc = bytes(next() % 20000);
        // Every third table of more than two bytes claims at least 0xFF00 bytes, more than any of
        // them holds.
        if (d.toc.size() > 2 && i % 3 == 0) {
            d.toc[0] = 0xFF;
        }
        d.discInfo = bytes(64);
        d.lastBlock = next();
        auto seed = next();
        d.readCd = [seed](int lba, const uint8_t*, std::vector<uint8_t>* out) {
            // The bytes depend on the seed and the address alone, so a block read twice has the
            // same contents or fails both times.
            uint32_t y = seed ^ static_cast<uint32_t>(lba) * 2654435761u;
            // 2352 bytes and 96 of raw sub-channel, the longest form; CannedExecute cuts it when a
            // command asks for less.
            out->resize(2448);
            for (auto& b : *out) {
                y ^= y << 13;
                y ^= y >> 17;
                y ^= y << 5;
                b = static_cast<uint8_t>(y);
            }
            // Fails a block when the low three bits come out 0, about one in eight, so that reads
            // also break off midway.
            return (y & 7) != 0;
        };
        d.trackInfo = [seed](unsigned number) {
            std::vector<uint8_t> r(48);
            uint32_t y = seed + number;
            for (auto& b : r) {
                y = y * 1103515245u + 12345u;
                b = static_cast<uint8_t>(y >> 16);
            }
            // Tracks 4, 9, 14 and so on give no information, which puts refusals among the random
            // answers.
            return number % 5 == 4 ? std::vector<uint8_t>{} : r;
        };
        drives.push_back(&d);
    }
    Ccdb_Core* core = Start(drives);
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    std::vector<unsigned char> buffer(20 * 2352);
    for (int i = 0; i < 40; ++i) {
        const auto drive = static_cast<unsigned char>(i + 1);
        // 0 reads the table alone; 3 adds the mode probe and the search for copyEnd, which both
        // read random blocks.
        for (unsigned flags : {0u, 3u}) {
            if (core->ReadTOCForCD(drive, toc.get(), flags) == 0) {
                EXPECT_LE(toc->trackCount, 100);
            }
        }
        // The result is ignored on purpose: the limit on trackCount must hold after a failure too,
        // because the loop below relies on it.
        core->GetTOCInfo(drive, toc.get());
        EXPECT_LE(toc->trackCount, 100);
        for (unsigned t = 1; t <= toc->trackCount && t <= 3; ++t) {
            // Offsets run from -500 to 499, so some reads begin before the start of the track.
            int offset = static_cast<int>(next() % 1000) - 500;
            unsigned count = 20;
            core->ReadTrack(drive, static_cast<unsigned char>(t), toc.get(), buffer.data(), &offset,
                            &count, t % 2 ? 4 : 8);
            // The buffer holds exactly 20 blocks, so a larger count would mean a write past its
            // end.
            EXPECT_LE(count, 20u);
        }
    }
}

// A source whose table of contents makes no cue sheet (a track numbered
// 100) is refused before the destination is written to.
TEST_F(CannedDrives, CopyOfAnUncopyableTableWritesNothing) {
    TocBuilder b;
    b.Point(1, 0x10, 0xA2, 2000);
    // 100 is 0x64, below the special points from 0xA0 on, so it is read as an ordinary track
    // number.
    b.Point(1, 0x10, 100, 0);
    Canned& source = New();
    source.toc = b.Done();
    source.readCd = [](int lba, const uint8_t* cdb, std::vector<uint8_t>* out) {
        BlockFor(lba, 100, cdb, out);
        return true;
    };
    Canned& destination = New();
    Start({&source, &destination});
    EXPECT_EQ(cdbDiscCopyRaw(1, 2, 0x10, nullptr, nullptr, 0), CDB_INVALID);
    for (const auto& c : destination.commands) {
        // WRITE(10), SEND CUE SHEET, MODE SELECT(10) and CLOSE TRACK/SESSION: the commands that
        // would begin or finish a recording. Others, such as inquiries, may reach the destination.
        EXPECT_TRUE(c[0] != 0x2A && c[0] != 0x5D && c[0] != 0x55 && c[0] != 0x5B)
            << "command " << int(c[0]);
    }
}

// --- The stand-in drives ------------------------------------------------------

class StandInToc : public inspect::StandInDrives {
protected:
    void SetUp() override {
        fake::ClearLog();
        OsWrap_Init(fake::Printer);
    }
    void TearDown() override { cdbDone(); }
};

TEST_F(StandInToc, PressedAudioDisc) {
    const std::string pcm = Bytes(2000 * 2352, 7);
    ASSERT_NO_FATAL_FAILURE(Insert(1, "cd-rom", AudioCue(pcm)));
    // Taken before the library starts and compared at the end, so a change to the image by any
    // call in between is noticed.
    const std::string before = plat::testing::Sha256Of(m_dir / "optical/drive1.bin");
    ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
    Ccdb_Core* core = g__PCcdb_Core;
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    ASSERT_EQ(core->ReadTOCForCD(1, toc.get(), 0x3), 0);
    ASSERT_EQ(toc->trackCount, 2);
    EXPECT_EQ(toc->sessionCount, 1);
    for (int t = 0; t < 2; ++t) {
        const _CDB_TOC_ENTRY& e = toc->entries[t];
        EXPECT_EQ(e.start, 1000 * t);
        EXPECT_EQ(e.end, 1000 * t + 999);
        EXPECT_EQ(e.copyEnd, e.end);
        EXPECT_EQ(e.audioTrack, 1u);
        EXPECT_EQ(e.blockSize, 2352u);
    }
    // Track 2 whole, read in parts, equals its samples.
    std::string read;
    std::vector<unsigned char> buffer(300 * 2352);
    // A count below 300 marks the end of the track. Its 1000 blocks arrive as 300, 300, 300 and
    // 100.
    for (int offset = 0;;) {
        unsigned count = 300;
        // The call gets a copy of the offset, so whatever it does to it cannot disturb the loop's
        // own position.
        int at = offset;
        ASSERT_EQ(cdbReadTrack(1, 2, toc.get(), buffer.data(), &at, &count, 8), 0);
        read.append(reinterpret_cast<char*>(buffer.data()), count * 2352);
        offset += static_cast<int>(count);
        if (count < 300) {
            break;
        }
    }
    EXPECT_EQ(read.size(), 1000u * 2352);
    // EXPECT_TRUE on the comparison prints the short message on failure, where EXPECT_EQ would
    // print two strings of over two million bytes.
    EXPECT_TRUE(read == pcm.substr(1000 * 2352)) << "track 2 differs from its samples";
    EXPECT_EQ(plat::testing::Sha256Of(m_dir / "optical/drive1.bin"), before) << "a read wrote";
}

TEST_F(StandInToc, PressedDataDisc) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = DataIso(300000);
    ASSERT_FALSE(iso.empty());
    std::string out;
    // The image is made of 2048-byte blocks, and its length sets the expected last block on both
    // discs.
    const int blocks = static_cast<int>(ReadFile(iso).size() / 2048);
    Insert(1, "cd-rom", iso);
    Insert(2, "dvd-rom", iso);
    ASSERT_EQ(cdbInit(64, 1, fake::Printer), 0);
    Ccdb_Core* core = g__PCcdb_Core;
    auto toc = std::make_unique<_CDB_TOC_INFO>();
    ASSERT_EQ(core->ReadTOCForCD(1, toc.get(), 0x3), 0);
    ASSERT_EQ(toc->trackCount, 1);
    const _CDB_TOC_ENTRY& e = toc->entries[0];
    EXPECT_EQ(e.start, 0);
    EXPECT_EQ(e.end, blocks - 1);
    EXPECT_EQ(e.copyEnd, blocks - 1);
    EXPECT_EQ(e.dataTrack, 1u);
    EXPECT_EQ(e.dataMode, 1);
    EXPECT_EQ(e.blockSize, 2048u);

    unsigned int modes = 0;
    ASSERT_EQ(cdbGetSupportedReadModes(1, &modes), 0);
    EXPECT_EQ(modes, 0x3Fu);
    // Without the probes the data track is not told apart.
    ASSERT_EQ(cdbGetTOCInfo(1, toc.get()), 0);
    EXPECT_EQ(toc->dvd, 0u);
    EXPECT_EQ(toc->entries[0].end, blocks - 1);
    // Same disc and same track as above, where the probe gave 2048: the block size depends on how
    // the table was read.
    EXPECT_EQ(toc->entries[0].blockSize, 2352u);
    // The DVD: one track over the disc, whichever way the drive tells it.
    ASSERT_EQ(cdbGetTOCInfo(2, toc.get()), 0);
    EXPECT_EQ(toc->dvd, 1u);
    ASSERT_EQ(toc->trackCount, 1);
    EXPECT_EQ(toc->entries[0].start, 0);
    EXPECT_EQ(toc->entries[0].end, blocks - 1);
    EXPECT_EQ(toc->entries[0].blockSize, 2048u);
}

}  // namespace
