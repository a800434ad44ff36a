// The stand-in drives answered command by command, as the device layer
// sends them, over drives made by scripts/insert-disc.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "optical/cd_frame.h"
#include "optical/optical.h"
#include "testing/raw_check.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace plat::optical {
namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::Sha256Of;
using Bytes = std::vector<uint8_t>;

// The outcome of one command. The sense fields stay zero unless status is nonzero, and data keeps
// the full length asked for, because Run sizes and fills it before the drive is called.
struct Answer {
    int status = 0;
    uint8_t key = 0, asc = 0, ascq = 0;
    Bytes data;
    // Needs a nonzero status as well as the three codes, so a command that succeeded never counts
    // as a refusal, not even when compared with 0/0/0.
    bool Sense(uint8_t k, uint8_t a, uint8_t q) const {
        return status != 0 && key == k && asc == a && ascq == q;
    }
};

// gtest finds this by argument-dependent lookup, so it has to stay in Answer's namespace; the
// tests that stream an Answer into a failure message do not compile without it.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
    char text[64];
    std::snprintf(text, sizeof text, "status %d sense %02X/%02X/%02X", a.status, a.key, a.asc,
                  a.ascq);
    return os << text;
}

// Reads n bytes, highest first: {0x01, 0x02} with n = 2 gives 258. More than four bytes would push
// the first ones out of the 32-bit result.
uint32_t BE(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

// Stores the low n bytes of v, filling from the last position backwards; higher bits are dropped.
// A negative block address cast to uint32_t keeps its two's-complement form, so -150 is stored as
// FF FF FF 6A.
void PutBE(uint8_t* p, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) {
        p[i] = static_cast<uint8_t>(v);
    }
}

// Gives each test a temporary directory as SIMMAC_ROOT, in which insert-disc lays out the files of
// numbered drives. Tests act on a drive through command blocks and then look at the same drive's
// files directly, so what it reports can be held against what it stored. Drive numbers here count
// from 1, those of OpenDrive from 0.
class Drives : public ::testing::Test {
protected:
    void SetUp() override {
        // ORV_INSERT_DISC overrides the script's path; otherwise it is taken relative to the
        // test's source directory, a string literal joined at compile time.
        const char* script = std::getenv("ORV_INSERT_DISC");
        m_script = script ? script : ORV_TEST_SRCDIR "/../../scripts/insert-disc";
    }
    void TearDown() override {
        // Runs after a fatal assertion too, so tests may return early without closing anything.
        // Only handles obtained through Open are listed here.
        for (int h : m_handles) {
            CloseDrive(h);
        }
    }

    // The ASSERT returns from this helper alone: a failed insert marks the test as failed, but the
    // calling test goes on with its next line. An empty image is left off the command line
    // altogether.
    void Insert(int n, const std::string& kind, const std::string& image = "") {
        std::string out;
        ASSERT_EQ(RunShell(Quote(m_script) + " " + Quote(m_dir.path()) + " " + std::to_string(n) +
                               " " + kind + (image.empty() ? "" : " " + Quote(image)),
                           &out),
                  0)
            << out;
    }
    // Adds fields to driveN.json (a JSON text without braces).
    void Describe(int n, const std::string& fields) {
        const std::string path = File(n, ".json");
        std::string text = ReadFile(path);
        // The last brace is the one that closes the outermost object. With "\"capacity\": 100",
        // {"medium": "cd-r"} becomes {"medium": "cd-r", "capacity": 100}. The object must already
        // hold a member, or the inserted comma would make it invalid JSON.
        const size_t close = text.rfind('}');
        text = text.substr(0, close) + ", " + fields + "}\n";
        ASSERT_TRUE(plat::testing::WriteFile(path, text));
    }
    std::string File(int n, const char* suffix) const {
        return m_dir.path() + "/optical/drive" + std::to_string(n) + suffix;
    }
    // One string for the contents of all six files a drive may have. Taken before and after a
    // command, two equal digests show that the command changed neither the medium, nor the drive's
    // state, nor its description.
    std::string Digest(int n) const {
        std::string all;
        for (const char* s : {".iso", ".bin", ".sub", ".cue", ".state.json", ".json"}) {
            all += Sha256Of(File(n, s)) + "/";
        }
        return all;
    }
    // Turns the file number into OpenDrive's zero-based index and records the handle for TearDown.
    // Handles stay open until then, so several for the same drive may exist at once in one test.
    int Open(int n) {
        int h = -1;
        EXPECT_EQ(OpenDrive(n - 1, &h), 0);
        m_handles.push_back(h);
        return h;
    }

    // Sends one command block. A non-empty out makes it a transfer to the drive and in is then not
    // used for the length; otherwise in bytes are asked for. An empty out therefore cannot stand
    // for a zero-length send.
    Answer Run(int h, Bytes cdb, size_t in = 0, const Bytes& out = {}) {
        Answer a;
        // The filler makes bytes the drive left alone stand out: a field expected to be 0 reads
        // 0xEE if it was not written.
        a.data.assign(in, 0xEE);
        uint8_t sense[32] = {};
        uint8_t initiator = 0, target = 0;
        Bytes send = out;
        a.status =
            ExecuteCommand(h, cdb.data(), static_cast<unsigned>(cdb.size()), sense, sizeof sense,
                           out.empty() ? static_cast<void*>(a.data.data()) : send.data(),
                           static_cast<unsigned>(out.empty() ? in : out.size()), &initiator,
                           &target, out.empty() ? 0 : 1);
        // Each failure is held to the same form: SCSI status 2, check condition, with fixed-format
        // sense data. There the key is the low half of byte 2, and the two further codes are bytes
        // 12 and 13. Tests thus need to compare only the three codes.
        if (a.status != 0) {
            EXPECT_EQ(target, 2);
            EXPECT_EQ(sense[0], 0x70);
            a.key = sense[2] & 0x0F;
            a.asc = sense[12];
            a.ascq = sense[13];
        }
        return a;
    }
    // The common ten-byte layout: address in bytes 2 to 5, length in bytes 7 and 8, the rest zero.
    // Commands that place their fields elsewhere patch the result afterwards, as SEND CUE SHEET
    // does with its three-byte size from byte 6.
    static Bytes Cdb10(uint8_t op, uint32_t lba = 0, uint16_t length = 0) {
        Bytes c(10, 0);
        c[0] = op;
        PutBE(&c[2], lba, 4);
        PutBE(&c[7], length, 2);
        return c;
    }
    // The tests mostly look at byte 2 of the answer. Its low two bits are 0 for a blank disc, 1
    // for an appendable one and 2 for a complete one; bits 2 and 3 describe the last session, and
    // 0x10 marks erasable media.
    Answer DiscInfo(int h) { return Run(h, Cdb10(0x51, 0, 34), 34); }
    // With type 1 the number is a track number, and 0xFF asks for the track still to be written.
    // In the answer, byte 2 is the track, bytes 12 to 15 the next writable address, 16 to 19 the
    // free blocks and 24 to 27 the track size.
    Answer TrackInfo(int h, int type, uint32_t number) {
        Bytes c = Cdb10(0x52, number, 48);
        c[1] = static_cast<uint8_t>(type);
        return Run(h, c, 48);
    }
    Answer Read(int h, uint32_t lba, uint16_t blocks) {
        return Run(h, Cdb10(0x28, lba, blocks), blocks * 2048u);
    }
    // The block count and the data size are passed separately, since the block size depends on the
    // write parameters and cue sheet: 2048, 2352, 2448 or 96 bytes. Tests also use this to
    // announce more blocks than they send. Pre-gap and lead-in addresses are negative.
    Answer Write(int h, int lba, const Bytes& data, unsigned blocks) {
        return Run(h, Cdb10(0x2A, static_cast<uint32_t>(lba), static_cast<uint16_t>(blocks)), 0,
                   data);
    }
    // Write parameters: write type, track mode, data block type, multi-session.
    Answer Parameters(int h, uint8_t writeType, uint8_t trackMode, uint8_t blockType,
                      bool multi = false, bool test = false) {
        // Reads the write parameters page, changes it and sends it back, so fields not named here
        // keep the drive's values. The 60 bytes are an 8-byte mode header and the 52-byte page;
        // page byte 2 is therefore page[10].
        Bytes senseCdb = Cdb10(0x5A, 0, 60);
        senseCdb[2] = 0x05;
        Answer sensed = Run(h, senseCdb, 60);
        Bytes page(sensed.data.begin(), sensed.data.begin() + 8 + 52);
        // The header's length field is reserved when a page is sent to a drive, so the values from
        // the read must not be returned.
        std::memset(page.data(), 0, 8);
        EXPECT_EQ(page[8], 0x05);
        // The top three bits stay as the drive gave them, 0x10 asks for a simulated write, and the
        // low bits hold the write type: 1 for track at once, 2 for session at once. Track at once
        // as a test gives 0x11 in the low five bits.
        page[10] = static_cast<uint8_t>((page[10] & 0xE0) | (test ? 0x10 : 0) | writeType);
        // This byte is replaced as a whole. Its top two bits allow a further session, which
        // decides whether closing a session on a CD-R or DVD-R leaves the disc appendable.
        page[11] = static_cast<uint8_t>((multi ? 0xC0 : 0) | trackMode);
        page[12] = blockType;
        Bytes c = Cdb10(0x55, 0, static_cast<uint16_t>(page.size()));
        c[1] = 0x10;
        return Run(h, c, 0, page);
    }
    // Function 1 closes the track, 2 the session, and 6 finalizes a DVD+R whatever room was left
    // for another session.
    Answer Close(int h, int function) {
        Bytes c = Cdb10(0x5B);
        c[2] = static_cast<uint8_t>(function);
        return Run(h, c);
    }
    static Bytes Pattern(unsigned blocks, int seed) {
        Bytes b(blocks * 2048u);
        for (size_t i = 0; i < b.size(); ++i) {
            // 2048 * 131 is a multiple of 256, so without the i / 2048 term all blocks would be
            // alike and a misplaced one would go unnoticed. With it, block 0 of seed 1 starts with
            // 7 and block 1 with 8.
            b[i] = static_cast<uint8_t>((i * 131 + seed * 7 + i / 2048) & 0xFF);
        }
        return b;
    }
    // The tree holds 300000 random bytes, so the image differs from run to run and has at least
    // 147 blocks. Tests take its size and content from the file instead of assuming them, and may
    // count on block 16 existing.
    std::string MakeIso(const std::string& name) {
        const std::string tree = m_dir / (name + ".d");
        const std::string iso = m_dir / (name + ".iso");
        std::string out;
        EXPECT_EQ(
            RunShell("mkdir -p " + Quote(tree) + " && head -c 300000 /dev/urandom > " +
                         Quote(tree + "/file.bin") + " && echo hello > " + Quote(tree + "/a.txt") +
                         " && xorriso -as mkisofs -quiet -R -J -V OPTICAL -o " + Quote(iso) + " " +
                         Quote(tree) + " 2>&1",
                     &out),
            0)
            << out;
        return iso;
    }

    plat::testing::TempDir m_dir;
    // Must be declared after m_dir: members are initialised in order of declaration and this one
    // reads the directory's path. Destruction runs backwards, so the variable is handled before
    // the directory goes.
    plat::testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
    std::string m_script;
    std::vector<int> m_handles;
};

TEST_F(Drives, NoDriveAndEmptyTray) {
    int h = -1;
    // Nothing has been inserted yet, so even the first index is refused, with 2 (ENOENT). After
    // Insert(1, ...) index 1, the second drive, is still missing.
    EXPECT_EQ(OpenDrive(0, &h), 2);
    Insert(1, "none");
    EXPECT_EQ(OpenDrive(1, &h), 2);
    h = Open(1);
    // INQUIRY describes the drive itself and so has to work with an empty tray. Device type 5 is
    // the CD and DVD class, and the vendor name starts at byte 8.
    Answer inquiry = Run(h, {0x12, 0, 0, 0, 96, 0}, 96);
    ASSERT_EQ(inquiry.status, 0);
    EXPECT_EQ(inquiry.data[0], 0x05);
    EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 14), "SIMMAC");
    // TEST UNIT READY, disc information, capacity, read and table of contents all depend on a
    // medium and must agree on the same sense, 02/3A/00.
    const Bytes needMedium[] = {Bytes{0, 0, 0, 0, 0, 0}, Cdb10(0x51, 0, 34), Cdb10(0x25),
                                Cdb10(0x28, 0, 1), Cdb10(0x43, 0, 12)};
    for (const Bytes& c : needMedium) {
        EXPECT_TRUE(Run(h, c, 2048).Sense(0x02, 0x3A, 0x00)) << std::hex << int(c[0]);
    }
    Answer config = Run(h, Cdb10(0x46, 0, 64), 64);
    ASSERT_EQ(config.status, 0);
    EXPECT_EQ(BE(&config.data[6], 2), 0u);  // no current profile
    // REQUEST SENSE itself succeeds; the missing medium is reported in its data, with the key in
    // byte 2 and the code in byte 12.
    Answer sense = Run(h, {0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_EQ(sense.status, 0);
    EXPECT_EQ(sense.data[2], 0x02);
    EXPECT_EQ(sense.data[12], 0x3A);
    // The tray: open, the medium is out of reach until it is loaded again.
    Insert(3, "cd-r");
    const int tray = Open(3);
    EXPECT_EQ(Run(tray, {0x00, 0, 0, 0, 0, 0}).status, 0);
    EXPECT_EQ(Run(tray, {0x1B, 0, 0, 0, 0x02, 0}).status, 0);  // eject
    // An open tray has its own last code, 02, where an empty one gives 00, so the host can tell
    // the two apart.
    EXPECT_TRUE(Run(tray, {0x00, 0, 0, 0, 0, 0}).Sense(0x02, 0x3A, 0x02));
    EXPECT_TRUE(DiscInfo(tray).Sense(0x02, 0x3A, 0x02));
    EXPECT_EQ(Run(tray, {0x1B, 0, 0, 0, 0x03, 0}).status, 0);  // load
    EXPECT_EQ(Run(tray, {0x00, 0, 0, 0, 0, 0}).status, 0);
    // An unknown opcode and a known one with too few bytes get the same sense. INQUIRY takes six
    // bytes and only five are sent here.
    EXPECT_TRUE(Run(tray, {0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Sense(0x05, 0x20, 0x00));
    EXPECT_TRUE(Run(tray, {0x12, 0, 0, 0, 96}).Sense(0x05, 0x20, 0x00));  // a cut command block
    // A description that is no JSON is refused, not guessed at.
    ASSERT_TRUE(plat::testing::WriteFile(File(2, ".json"), "{\"medium\": "));
    // A description that cannot be parsed gives 22 (EINVAL), unlike the 2 of a drive that does not
    // exist.
    EXPECT_EQ(OpenDrive(1, &h), 22);
}

// What each kind of medium reports before anything is written.
TEST_F(Drives, MediaReportTheirKind) {
    struct Case {
        const char* kind;
        uint16_t profile;
        uint8_t discStatus;  // byte 2 of the disc information
        bool readCd;
    };
    const Case cases[] = {
        {"cd-r", 0x09, 0x00, true},   {"cd-rw", 0x0A, 0x10, true},   {"dvd-r", 0x11, 0x00, false},
        {"dvd+r", 0x1B, 0x00, false}, {"dvd+rw", 0x1A, 0x10, false}, {"dvd-ram", 0x12, 0x10, false},
        {"bd-r", 0x41, 0x00, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Insert(1, c.kind);
        const int h = Open(1);
        Bytes get = Cdb10(0x46, 0, 1024);
        // Asks for a single feature instead of the whole list. The current profile is in the
        // header, at bytes 6 and 7, and comes either way.
        get[1] = 2;
        Answer config = Run(h, get, 1024);
        ASSERT_EQ(config.status, 0);
        EXPECT_EQ(BE(&config.data[6], 2), c.profile);
        Answer disc = DiscInfo(h);
        ASSERT_EQ(disc.status, 0);
        // Compares the whole byte, so besides "blank" it fixes the session bits at zero and the
        // erasable bit: 0x10 on the rewritable kinds, 0x00 on the write-once ones.
        EXPECT_EQ(disc.data[2], c.discStatus);
        // READ CD for one block, with the flags that ask for sync, headers, user data and error
        // correction together: 2352 bytes.
        Bytes readCd(12, 0);
        readCd[0] = 0xBE;
        readCd[8] = 1;
        readCd[9] = 0xF8;
        Answer raw = Run(h, readCd, 2352);
        if (!c.readCd) {
            EXPECT_TRUE(raw.Sense(0x05, 0x24, 0x00)) << raw;  // no raw reads of a DVD
        }
        // Raw write parameters are refused on a DVD-R; the media written
        // without write parameters (DVD+R, DVD+RW, DVD-RAM, BD) keep the
        // page and go on writing 2048-byte blocks.
        Answer rawParameters = Parameters(h, 2, 4, 0);
        EXPECT_EQ(rawParameters.status == 0, std::string(c.kind) != "dvd-r") << rawParameters;
        Bytes sense2A = Cdb10(0x5A, 0, 64);
        sense2A[2] = 0x2A;
        Answer caps = Run(h, sense2A, 64);
        ASSERT_EQ(caps.status, 0);
        EXPECT_EQ(caps.data[8], 0x2A);
        EXPECT_EQ(caps.data[11] & 0x33, 0x33);  // CD-R, CD-RW, DVD-R, DVD-RAM
        // rfind with position 0 can match only at the start, so this is a prefix test that holds
        // for cd-r and cd-rw.
        const bool cd = std::string(c.kind).rfind("cd", 0) == 0;
        // ATIP of a recordable CD: lead-in start and the last lead-out start.
        Bytes atip = Cdb10(0x43, 0, 28);
        atip[1] = 0x02;
        atip[2] = 4;
        Answer a = Run(h, atip, 28);
        if (cd) {
            ASSERT_EQ(a.status, 0);
            EXPECT_EQ(a.data[8], 97);
            EXPECT_EQ(a.data[9], 27);
            EXPECT_EQ(a.data[12], 79);  // 359849 + 150 blocks: 79:59:74
            EXPECT_EQ(a.data[13], 59);
            EXPECT_EQ(a.data[14], 74);
            // Bit 0x40 of the ATIP marks a rewritable disc, so it has to differ between the two CD
            // kinds.
            EXPECT_EQ((a.data[6] & 0x40) != 0, std::string(c.kind) == "cd-rw");
        } else {
            EXPECT_TRUE(a.Sense(0x05, 0x24, 0x00)) << a;
        }
        Answer structure = Run(h, {0xAD, 0, 0, 0, 0, 0, 0, 0x01, 0, 8, 0, 0}, 8);
        if (cd) {
            EXPECT_TRUE(structure.Sense(0x05, 0x30, 0x02)) << structure;
        } else {
            EXPECT_EQ(structure.status, 0);
        }
        Answer formats = Run(h, Cdb10(0x23, 0, 252), 252);
        ASSERT_EQ(formats.status, 0);
        const bool overwritable =
            std::string(c.kind) == "dvd+rw" || std::string(c.kind) == "dvd-ram";
        EXPECT_EQ(formats.data[8] & 3, overwritable ? 1 : 2);  // unformatted or formatted
        // The list length counts descriptors of 8 bytes after a 4-byte header: 8 is the current
        // capacity alone, 16 adds one format the medium can be given. The type in the low bits of
        // byte 8 belongs to the first descriptor.
        EXPECT_EQ(formats.data[3], overwritable ? 16 : 8);
        Answer buffer = Run(h, Cdb10(0x5C, 0, 12), 12);
        ASSERT_EQ(buffer.status, 0);
        EXPECT_GT(BE(&buffer.data[4], 4), 0u);
        // Speeds as the device layer reads them: one write speed
        // descriptor ending at the last block, current performance.
        Bytes perf(12, 0);
        perf[0] = 0xAC;
        PutBE(&perf[8], 1, 2);
        perf[10] = 3;
        Answer speeds = Run(h, perf, 1024);
        ASSERT_EQ(speeds.status, 0);
        EXPECT_GE(BE(&speeds.data[0], 4), 16u);
        // The header takes 8 bytes and the descriptor follows. Its end address is at offset 4, so
        // at byte 12, and its write speed at offset 12, so at byte 20.
        EXPECT_GT(BE(&speeds.data[12], 4), 0u);
        EXPECT_GT(BE(&speeds.data[20], 4), 0u);
        perf[1] = 0x14;
        perf[10] = 0;
        speeds = Run(h, perf, 1024);
        ASSERT_EQ(speeds.status, 0);
        EXPECT_GE(BE(&speeds.data[0], 4), 16u);
    }
}

TEST_F(Drives, BlankCdrWrittenReadAndClosed) {
    Insert(1, "cd-r");
    const int h = Open(1);
    Answer disc = DiscInfo(h);
    ASSERT_EQ(disc.status, 0);
    EXPECT_EQ(disc.data[2] & 0x03, 0);  // blank
    EXPECT_EQ(disc.data[6], 1);
    // The track still to be written is asked for as 0xFF; on a blank disc the drive must answer
    // with track 1, starting at address 0.
    Answer track = TrackInfo(h, 1, 0xFF);
    ASSERT_EQ(track.status, 0);
    EXPECT_EQ(track.data[2], 1);
    EXPECT_TRUE(track.data[6] & 0x40);  // blank
    EXPECT_TRUE(track.data[7] & 0x01);  // NWA valid
    EXPECT_EQ(BE(&track.data[12], 4), 0u);
    // The last lead-out start, 79:59:74, is 359999 blocks from time zero; less the 150 of the
    // first pre-gap, 359849 can be written.
    EXPECT_EQ(BE(&track.data[16], 4), 359849u);
    EXPECT_TRUE(Run(h, Cdb10(0x43, 0, 12), 12).Sense(0x05, 0x24, 0x00));  // no TOC yet

    ASSERT_EQ(Parameters(h, 1, 4, 8).status, 0);  // track at once, Mode 1
    const Bytes first = Pattern(20, 1);
    const Bytes second = Pattern(12, 2);
    ASSERT_EQ(Write(h, 0, first, 20).status, 0);
    EXPECT_TRUE(Write(h, 5, second, 12).Sense(0x05, 0x21, 0x02));  // not at the NWA
    // Accepted at 20, right behind the first write, which also shows that the refused write at 5
    // did not move the next writable address.
    ASSERT_EQ(Write(h, 20, second, 12).status, 0);
    Answer back = Read(h, 0, 32);
    ASSERT_EQ(back.status, 0);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(back.data, both);
    EXPECT_TRUE(Read(h, 32, 1).Sense(0x05, 0x21, 0x00));
    track = TrackInfo(h, 1, 1);
    ASSERT_EQ(track.status, 0);
    EXPECT_EQ(BE(&track.data[12], 4), 32u);  // the next writable address follows

    ASSERT_EQ(Close(h, 1).status, 0);
    ASSERT_EQ(Close(h, 2).status, 0);  // no next session allowed: closed
    disc = DiscInfo(h);
    EXPECT_EQ(disc.data[2] & 0x03, 2);
    // 3 in these bits says the last session is complete, on top of the disc status 2 checked just
    // above.
    EXPECT_EQ(disc.data[2] >> 2 & 3, 3);
    Answer toc = Run(h, Cdb10(0x43, 0, 100), 100);
    ASSERT_EQ(toc.status, 0);
    // The length leaves out its own two bytes: two for the first and last track, plus 8 each for
    // track 1 and the lead-out, give 18. The lead-out's descriptor starts at byte 12, so its
    // number 0xAA is at 14 and its address at 16.
    EXPECT_EQ(BE(&toc.data[0], 2), 2u + 16);
    EXPECT_EQ(toc.data[5], 0x14);
    EXPECT_EQ(toc.data[14], 0xAA);
    EXPECT_EQ(BE(&toc.data[16], 4), 32u);
    Answer capacity = Run(h, Cdb10(0x25), 8);
    // READ CAPACITY gives the last block's address, not the count: 31 for 32 blocks.
    EXPECT_EQ(BE(&capacity.data[0], 4), 31u);
    EXPECT_EQ(ReadFile(File(1, ".iso")).size(), 32u * 2048);

    // Refusals leave every file of the drive as it was.
    const std::string before = Digest(1);
    EXPECT_TRUE(Write(h, 32, second, 12).Sense(0x05, 0x21, 0x02));
    EXPECT_TRUE(Run(h, Cdb10(0x53, 0, 0) /* reserve */).Sense(0x05, 0x2C, 0x00));
    Bytes blank(12, 0);
    blank[0] = 0xA1;
    EXPECT_TRUE(Run(h, blank).Sense(0x05, 0x24, 0x00));  // a CD-R is not erasable
    EXPECT_EQ(Digest(1), before);
}

TEST_F(Drives, RefusalsWriteNothing) {
    Insert(1, "cd-r");
    Describe(1, "\"capacity\": 100");
    const int h = Open(1);
    ASSERT_EQ(Parameters(h, 1, 4, 8).status, 0);
    const std::string before = Digest(1);
    // One block more than the capacity just described. The whole write has to be refused, not cut
    // to the 100 blocks that would fit.
    const Bytes big = Pattern(101, 3);
    EXPECT_TRUE(Write(h, 0, big, 101).Sense(0x05, 0x21, 0x00));  // past the end
    Bytes tooShort(2048 * 2);
    EXPECT_TRUE(Write(h, 0, tooShort, 3).Sense(0x05, 0x1A, 0x00));  // less data than blocks
    EXPECT_EQ(Digest(1), before);
    // A test write records nothing.
    ASSERT_EQ(Parameters(h, 1, 4, 8, false, true).status, 0);
    // Taken again after the page was set, so whatever setting the page stores is not mistaken for
    // a recorded write.
    const std::string afterParameters = Digest(1);
    // The simulated writes have to advance the next writable address, or the one at 4 would be
    // refused, and yet leave the files and the blank disc status as they were.
    EXPECT_EQ(Write(h, 0, Pattern(4, 4), 4).status, 0);
    // The blocks after the simulated ones follow them.
    EXPECT_EQ(Write(h, 4, Pattern(4, 5), 4).status, 0);
    EXPECT_EQ(Digest(1), afterParameters);
    EXPECT_EQ(DiscInfo(h).data[2] & 3, 0);

    // A pressed disc takes no writes.
    Insert(2, "dvd-rom", MakeIso("pressed"));
    const int p = Open(2);
    const std::string pressed = Digest(2);
    EXPECT_TRUE(Write(p, 0, Pattern(1, 5), 1).Sense(0x07, 0x27, 0x00));
    EXPECT_EQ(Digest(2), pressed);
}

TEST_F(Drives, PressedCdromReadsItsIsoAndRawBlocks) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = MakeIso("pressed");
    Insert(1, "cd-rom", iso);
    const int h = Open(1);
    const std::string image = ReadFile(iso);
    const unsigned blocks = static_cast<unsigned>(image.size() / 2048);
    std::string read;
    for (unsigned at = 0; at < blocks; at += 32) {
        // The last read is cut to what is left, since a read that runs past the end of the disc is
        // an error.
        const unsigned n = std::min(32u, blocks - at);
        Answer a = Read(h, at, static_cast<uint16_t>(n));
        ASSERT_EQ(a.status, 0) << at;
        read.append(a.data.begin(), a.data.end());
    }
    EXPECT_EQ(read, image);
    EXPECT_TRUE(Read(h, blocks, 1).Sense(0x05, 0x21, 0x00));
    Answer disc = DiscInfo(h);
    EXPECT_EQ(disc.data[2] & 3, 2);
    Answer toc = Run(h, Cdb10(0x43, 0, 100), 100);
    ASSERT_EQ(toc.status, 0);
    EXPECT_EQ(BE(&toc.data[16], 4), blocks);  // lead-out
    Answer capacity = Run(h, Cdb10(0x25), 8);
    EXPECT_EQ(BE(&capacity.data[0], 4), blocks - 1);

    // READ CD: sync, headers, user data, EDC/ECC and the Q sub-channel.
    struct Case {
        uint8_t flags;
        uint8_t sub;
        size_t size;
    };
    // The sizes follow from the flags: 2352 for a whole block, plus 16 for the formatted Q or 96
    // for the raw sub-channel; 2048 for user data alone; 2052 for the 4-byte header with user
    // data.
    const Case cases[] = {
        {0xF8, 0, 2352}, {0x10, 0, 2048}, {0xF8, 2, 2368}, {0xF8, 1, 2448}, {0x20 | 0x10, 0, 2052}};
    for (const Case& c : cases) {
        // The first block, block 16, where the volume descriptors of an ISO 9660 image begin, and
        // the last block, which catches a limit that is off by one.
        for (int lba : {0, 16, static_cast<int>(blocks) - 1}) {
            Bytes cdb(12, 0);
            cdb[0] = 0xBE;
            PutBE(&cdb[2], static_cast<uint32_t>(lba), 4);
            cdb[8] = 1;
            cdb[9] = c.flags;
            cdb[10] = c.sub;
            Answer a = Run(h, cdb, c.size);
            ASSERT_EQ(a.status, 0);
            const uint8_t* user = reinterpret_cast<const uint8_t*>(image.data()) + lba * 2048;
            if (c.flags == 0xF8) {
                EXPECT_TRUE(CheckMode1(a.data.data(), lba)) << lba;
                EXPECT_EQ(std::memcmp(a.data.data() + 16, user, 2048), 0);
            } else if (c.flags == 0x10) {
                EXPECT_EQ(std::memcmp(a.data.data(), user, 2048), 0);
            } else {
                EXPECT_EQ(a.data[3], 1);  // the header's mode byte
                EXPECT_EQ(std::memcmp(a.data.data() + 4, user, 2048), 0);
            }
            uint8_t q[12];
            // Kind 2 delivers Q as 12 packed bytes at the front of its 16. Kind 1 delivers 96
            // bytes with Q spread over them one bit each, so it has to be collected first.
            if (c.sub == 2) {
                std::memcpy(q, a.data.data() + 2352, 12);
            } else if (c.sub == 1) {
                ExtractQ(a.data.data() + 2352, q);
            } else {
                continue;
            }
            EXPECT_EQ(q[0], 0x41);
            EXPECT_EQ(q[1], 0x01);
            EXPECT_EQ(QCrc(q), q[10] << 8 | q[11]);
            uint8_t msf[3];
            AddressToMsf(lba, msf);
            // Bytes 7 to 9 carry the disc time in BCD, with the 150 blocks of the pre-gap counted
            // in: block 16 is 00:02:16.
            EXPECT_EQ(q[7], ToBcd(msf[0]));
            EXPECT_EQ(q[8], ToBcd(msf[1]));
            EXPECT_EQ(q[9], ToBcd(msf[2]));
        }
    }
    // Every raw block of the disc, by the references made apart from the
    // drive's coder.
    std::string all;
    for (unsigned at = 0; at < blocks; at += 16) {
        const unsigned n = std::min(16u, blocks - at);
        Bytes cdb(12, 0);
        cdb[0] = 0xBE;
        PutBE(&cdb[2], at, 4);
        PutBE(&cdb[6], n, 3);
        cdb[9] = 0xF8;
        Answer a = Run(h, cdb, n * 2352);
        ASSERT_EQ(a.status, 0);
        all.append(a.data.begin(), a.data.end());
    }
    for (unsigned i = 0; i < blocks; ++i) {
        ASSERT_EQ(
            testing_raw::BadCodeWords(reinterpret_cast<const uint8_t*>(all.data()) + i * 2352), 0)
            << i;
    }
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "raw.bin", all));
    if (!testing_raw::HaveCrcmod()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    EXPECT_EQ(testing_raw::CrcmodEdcOfBlocks(m_dir / "raw.bin"), "ok");
    Bytes audio(12, 0);
    audio[0] = 0xBE;
    // Bits 2 to 4 name the expected block type, and 1 stands for audio. On this data track the
    // drive must refuse with 05/64/00 instead of passing data off as sound.
    audio[1] = 1 << 2;  // expects CD-DA
    audio[8] = 1;
    audio[9] = 0x10;
    EXPECT_TRUE(Run(h, audio, 2352).Sense(0x05, 0x64, 0x00));
}

// A raw session at once: the host scrambles; the drive keeps the blocks
// descrambled, with the cue that bchunk reads back into the ISO.
TEST_F(Drives, RawSessionAtOnceLandsInTheBin) {
    ORV_REQUIRE_TOOL("xorriso", "bchunk");
    const std::string iso = MakeIso("source");
    const std::string image = ReadFile(iso);
    const int blocks = static_cast<int>(image.size() / 2048);
    Insert(1, "cd-r");
    const int h = Open(1);
    ASSERT_EQ(Parameters(h, 2, 4, 0).status, 0);
    // Lead-in, track 1 pre-gap and data as raw data form 0, lead-out.
    uint8_t out[3];
    AddressToMsf(blocks, out);
    // Four entries of 8 bytes: control, track, index, data form, a zero, then minute, second and
    // frame in binary. They are the lead-in, the pre-gap at 00:00:00, the data at 00:02:00, which
    // is address 0, and the lead-out.
    const Bytes cue = {0x41, 0, 0,    0x41, 0, 0,    0, 0,      0x41,   1,     0,
                       0x00, 0, 0,    0,    0, 0x41, 1, 1,      0x00,   0,     0,
                       2,    0, 0x41, 0xAA, 1, 0x14, 0, out[0], out[1], out[2]};
    Bytes send = Cdb10(0x5D);
    // The cue sheet's size is a three-byte field from byte 6, 32 here, not the two-byte length
    // that Cdb10 fills.
    PutBE(&send[6], static_cast<uint32_t>(cue.size()), 3);
    ASSERT_EQ(Run(h, send, 0, cue).status, 0);
    Bytes raw;
    std::vector<Bytes> expected;
    for (int lba = -150; lba < blocks; ++lba) {
        uint8_t block[kRawBlock];
        MakeMode1(block, lba,
                  lba < 0 ? nullptr : reinterpret_cast<const uint8_t*>(image.data()) + lba * 2048);
        // The plain block has to be copied before Scramble changes it in place, since the .bin is
        // compared with the unscrambled form.
        expected.emplace_back(block, block + kRawBlock);
        Scramble(block);
        raw.insert(raw.end(), block, block + kRawBlock);
    }
    // Address 0 is refused while the session is still due its earlier blocks: at once means in
    // order, with no gap.
    EXPECT_TRUE(Write(h, 0, Bytes(raw.begin(), raw.begin() + 2352), 1).Sense(0x05, 0x21, 0x02));
    // The lead-in's sub-channel (data form 0x41) is taken, 96 bytes a block,
    // from the lead-in start the disc information gives up to the pre-gap,
    // and lands in no file.
    const int leadIn = MsfToAddress(97, 27, 0);
    // The lead-in can start neither one block early nor part of the way in, and a transfer one
    // block short of its announced 16 is refused as well. None of the three may use up the start
    // address, which the loop then writes.
    EXPECT_TRUE(Write(h, leadIn - 1, Bytes(16 * 96), 16).Sense(0x05, 0x21, 0x02));
    EXPECT_TRUE(Write(h, -160, Bytes(16 * 96), 16).Sense(0x05, 0x21, 0x02));
    EXPECT_TRUE(Write(h, leadIn, Bytes(15 * 96), 16).Sense(0x05, 0x1A, 0x00));
    for (int a = leadIn; a < -150; a += 16) {
        // 11475 blocks lie between the two addresses, so the last transfer is 3 blocks, ending
        // exactly where the pre-gap starts.
        const int n = std::min(16, -150 - a);
        ASSERT_EQ(Write(h, a, Bytes(n * 96), static_cast<unsigned>(n)).status, 0) << a;
    }
    // lba is the address on the disc and i the index into raw, always 150 apart, because raw
    // starts with the pre-gap.
    for (int lba = -150, i = 0; lba < blocks; lba += 25, i += 25) {
        const int n = std::min(25, blocks - lba);
        Bytes part(raw.begin() + i * 2352, raw.begin() + (i + n) * 2352);
        ASSERT_EQ(Write(h, lba, part, static_cast<unsigned>(n)).status, 0) << lba;
    }
    // The drive closes a session at once itself once the lead-out is
    // reached: SYNCHRONIZE CACHE ends it, no close command needed.
    EXPECT_EQ(DiscInfo(h).data[2] & 3, 1);
    ASSERT_EQ(Run(h, Cdb10(0x35)).status, 0);
    EXPECT_EQ(DiscInfo(h).data[2] & 3, 2);
    const std::string bin = ReadFile(File(1, ".bin"));
    // The .bin has the 150 pre-gap blocks in front, while the .iso checked below holds only the
    // user data from address 0 on. That is also why the cue puts INDEX 01 at 00:02:00, a position
    // in the file.
    ASSERT_EQ(bin.size(), (blocks + 150) * kRawBlock);
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(std::memcmp(bin.data() + i * kRawBlock, expected[i].data(), kRawBlock), 0) << i;
    }
    EXPECT_EQ(ReadFile(File(1, ".iso")), image);
    if (testing_raw::HaveCrcmod()) {
        EXPECT_EQ(testing_raw::CrcmodEdcOfBlocks(File(1, ".bin")), "ok");
    }
    const std::string cueText = ReadFile(File(1, ".cue"));
    EXPECT_NE(cueText.find("INDEX 01 00:02:00"), std::string::npos) << cueText;
    std::string log;
    // Run from inside the directory, because the file names on the command line are relative.
    ASSERT_EQ(
        RunShell("cd " + Quote(m_dir / "optical") + " && bchunk drive1.bin drive1.cue back 2>&1",
                 &log),
        0)
        << log;
    EXPECT_EQ(ReadFile(m_dir / "optical/back01.iso"), image);
    // READ CD gives the blocks back as the host made them, pre-gap included.
    Bytes cdb(12, 0);
    cdb[0] = 0xBE;
    PutBE(&cdb[2], static_cast<uint32_t>(-150), 4);
    cdb[8] = 2;
    cdb[9] = 0xF8;
    Answer a = Run(h, cdb, 2 * 2352);
    ASSERT_EQ(a.status, 0);
    EXPECT_TRUE(CheckMode1(a.data.data(), -150));
    EXPECT_TRUE(CheckMode1(a.data.data() + 2352, -149));
}

TEST_F(Drives, StateOutlivesTheProcess) {
    Insert(1, "cd-r");
    const Bytes data = Pattern(10, 9);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must leave by _exit. A normal return would run the fixture's destructors in the
    // child as well, on the directory the parent still uses, and go on with the test run.
    if (child == 0) {
        int h = -1;
        bool ok = OpenDrive(0, &h) == 0;
        // Multi-session is allowed here, so closing the session leaves the disc appendable. The &&
        // chain stops at the first failure, which the parent sees as exit code 1.
        ok = ok && Parameters(h, 1, 4, 8, true).status == 0 && Write(h, 0, data, 10).status == 0 &&
             Close(h, 2).status == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const int h = Open(1);
    Answer disc = DiscInfo(h);
    EXPECT_EQ(disc.data[2] & 3, 1);  // appendable
    EXPECT_EQ(disc.data[4], 2);      // the next session is there to write
    EXPECT_EQ(Read(h, 0, 10).data, data);
    Answer next = TrackInfo(h, 1, 0xFF);
    EXPECT_EQ(next.data[2], 2);
    // Behind the first session's 10 blocks come its lead-out of 6750, the next lead-in of 4500 and
    // a pre-gap of 150, so the second session's data starts at 11410.
    EXPECT_EQ(BE(&next.data[12], 4), 10u + 6750 + 4500 + 150);
    // The second session goes on where the first left room.
    ASSERT_EQ(Parameters(h, 1, 4, 8).status, 0);
    const int at = static_cast<int>(BE(&next.data[12], 4));
    ASSERT_EQ(Write(h, at, data, 10).status, 0);
    ASSERT_EQ(Close(h, 2).status, 0);
    Bytes sessions = Cdb10(0x43, 0, 12);
    // Format 1 returns session information: the last session's number in byte 3 and the start of
    // its first track in bytes 8 to 11.
    sessions[2] = 1;
    Answer info = Run(h, sessions, 12);
    EXPECT_EQ(info.data[3], 2);
    EXPECT_EQ(BE(&info.data[8], 4), static_cast<uint32_t>(at));
    EXPECT_EQ(DiscInfo(h).data[2] & 3, 2);
    // The full TOC: per session its first and last track, lead-out and
    // tracks, in binary minutes, seconds and frames.
    Bytes full = Cdb10(0x43, 0, 200);
    full[2] = 2;
    Answer raw = Run(h, full, 200);
    ASSERT_EQ(raw.status, 0);
    // The length counts the two session numbers but not itself. Four entries of 11 bytes for each
    // of two sessions make 88, so the field reads 90 and the result is 8.
    const size_t entries = (BE(&raw.data[0], 2) - 2) / 11;
    ASSERT_EQ(entries, 8u);
    struct Point {
        uint8_t session, point, m, s, f;
    };
    uint8_t second[3];
    AddressToMsf(at, second);
    uint8_t end1[3];
    AddressToMsf(10, end1);
    uint8_t end2[3];
    AddressToMsf(at + 10, end2);
    // In the A0 and A1 entries the minute field holds a track number, the session's first and
    // last; A2 and the track entries hold real times. Track 1 is at 00:02:00 since address 0 lies
    // 150 blocks in.
    const Point points[] = {{1, 0xA0, 1, 0, 0},
                            {1, 0xA1, 1, 0, 0},
                            {1, 0xA2, end1[0], end1[1], end1[2]},
                            {1, 1, 0, 2, 0},
                            {2, 0xA0, 2, 0, 0},
                            {2, 0xA1, 2, 0, 0},
                            {2, 0xA2, end2[0], end2[1], end2[2]},
                            {2, 2, second[0], second[1], second[2]}};
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* d = &raw.data[4 + 11 * i];
        EXPECT_EQ(d[0], points[i].session) << i;
        EXPECT_EQ(d[1], 0x14) << i;
        EXPECT_EQ(d[3], points[i].point) << i;
        EXPECT_EQ(d[8], points[i].m) << i;
        EXPECT_EQ(d[9], points[i].s) << i;
        EXPECT_EQ(d[10], points[i].f) << i;
    }
    Bytes msf = Cdb10(0x43, 0, 100);
    msf[1] = 0x02;
    // Byte 6 is the first track wanted. Track 2 and the lead-out remain, hence 2 + 16 again, and a
    // start beyond the last track is refused below instead of giving an empty list.
    msf[6] = 2;  // from track 2 on
    Answer toc = Run(h, msf, 100);
    ASSERT_EQ(toc.status, 0);
    EXPECT_EQ(BE(&toc.data[0], 2), 2u + 16);
    EXPECT_EQ(toc.data[6], 2);
    EXPECT_EQ(toc.data[9], second[0]);
    EXPECT_EQ(toc.data[10], second[1]);
    EXPECT_EQ(toc.data[11], second[2]);
    msf[6] = 3;
    EXPECT_TRUE(Run(h, msf, 100).Sense(0x05, 0x24, 0x00));
}

TEST_F(Drives, RewritableMedia) {
    Insert(1, "dvd+rw");
    int h = Open(1);
    const Bytes data = Pattern(16, 11);
    EXPECT_TRUE(Write(h, 0, data, 16).Sense(0x05, 0x30, 0x10));  // not formatted
    Bytes format(6, 0);
    format[0] = 0x04;
    format[1] = 0x11;
    // A 4-byte header whose last byte gives the 8 bytes that follow, then one descriptor: the
    // number of blocks, and the format type in the upper six bits of its fifth byte, hence the
    // shift by 2.
    Bytes list(12, 0);
    list[1] = 0x02;
    list[3] = 8;
    PutBE(&list[4], 2295104, 4);
    list[8] = 0x26 << 2;
    ASSERT_EQ(Run(h, format, 0, list).status, 0);
    ASSERT_EQ(Parameters(h, 2, 5, 8).status, 0);
    ASSERT_EQ(Write(h, 0, data, 16).status, 0);
    const Bytes again = Pattern(1, 12);
    // Unlike on the write-once media, an address already written may be used again. Block 1 is
    // compared below with the first data, so the rewrite must not touch its neighbour.
    ASSERT_EQ(Write(h, 0, again, 1).status, 0);  // block 0 rewritten
    Answer back = Read(h, 0, 2);
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(Bytes(back.data.begin(), back.data.begin() + 2048), again);
    EXPECT_EQ(Bytes(back.data.begin() + 2048, back.data.end()),
              Bytes(data.begin() + 2048, data.begin() + 4096));
    Answer capacity = Run(h, Cdb10(0x25), 8);
    // The last address of the 2295104 blocks asked for in the format, though only 16 have been
    // written.
    EXPECT_EQ(BE(&capacity.data[0], 4), 2295103u);
    // DVD+RW takes no write parameters: a page with a raw block type is
    // kept and the blocks are still 2048 bytes. DVD-R holds to its page.
    ASSERT_EQ(Parameters(h, 2, 4, 0).status, 0);
    ASSERT_EQ(Write(h, 1, again, 1).status, 0);
    Insert(3, "dvd-r");
    EXPECT_TRUE(Parameters(Open(3), 2, 4, 0).Sense(0x05, 0x26, 0x00));

    // A CD-RW blanks back to nothing.
    Insert(2, "cd-rw");
    h = Open(2);
    ASSERT_EQ(Parameters(h, 1, 4, 8).status, 0);
    ASSERT_EQ(Write(h, 0, data, 16).status, 0);
    ASSERT_EQ(Close(h, 2).status, 0);
    // Complete before it is blanked, so the status 0 that follows can come only from the blanking
    // command, which also empties the .iso.
    EXPECT_EQ(DiscInfo(h).data[2] & 3, 2);
    Bytes blank(12, 0);
    blank[0] = 0xA1;
    blank[1] = 0x01;
    ASSERT_EQ(Run(h, blank).status, 0);
    EXPECT_EQ(DiscInfo(h).data[2] & 3, 0);
    EXPECT_TRUE(ReadFile(File(2, ".iso")).empty());
}

TEST_F(Drives, DvdTrackReservedThenWritten) {
    Insert(1, "dvd-r");
    const int h = Open(1);
    Bytes reserve = Cdb10(0x53);
    // RESERVE TRACK has its size in bytes 5 to 8, outside the fields Cdb10 fills.
    PutBE(&reserve[5], 64, 4);
    // In a test write the reservation is simulated too.
    ASSERT_EQ(Parameters(h, 2, 5, 8, false, true).status, 0);
    const std::string blank = Digest(1);
    ASSERT_EQ(Run(h, reserve).status, 0);
    EXPECT_EQ(Digest(1), blank);
    EXPECT_EQ(DiscInfo(h).data[2] & 3, 0);
    // Leaves test mode. The same reservation is then made for real, which would not fit the disc's
    // state had the simulated one been kept.
    ASSERT_EQ(Parameters(h, 2, 5, 8).status, 0);
    ASSERT_EQ(Run(h, reserve).status, 0);
    Answer track = TrackInfo(h, 1, 1);
    ASSERT_EQ(track.status, 0);
    EXPECT_TRUE(track.data[6] & 0x80);  // reserved
    EXPECT_EQ(BE(&track.data[24], 4), 64u);
    const Bytes data = Pattern(64, 13);
    // One block over the 64 reserved is refused as a whole, and the full 64 still go in afterwards
    // from address 0.
    EXPECT_TRUE(Write(h, 0, Pattern(65, 1), 65).Sense(0x05, 0x21, 0x00));  // beyond the reservation
    ASSERT_EQ(Write(h, 0, data, 64).status, 0);
    ASSERT_EQ(Close(h, 1).status, 0);
    ASSERT_EQ(Close(h, 2).status, 0);
    EXPECT_EQ(DiscInfo(h).data[2] & 3, 2);
    EXPECT_EQ(Read(h, 0, 64).data, data);
    Bytes cue = Cdb10(0x5D);
    EXPECT_TRUE(Run(h, cue, 0, Bytes(32, 0)).Sense(0x05, 0x24, 0x00));
}

}  // namespace
}  // namespace plat::optical

namespace plat::optical {
namespace {

Bytes Pcm(unsigned blocks, int seed) {
    Bytes b(blocks * 2352u);
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto& v : b) {
        // The multiplication wraps modulo 2^32, as unsigned arithmetic does, and bits 16 to 23 are
        // used. The same seed always gives the same bytes, and different seeds keep two tracks
        // from being mistaken for each other.
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// Two audio tracks at once as the device layer lays out their cue sheet:
// every track with a two-second pre-gap, the blocks as the host sends them.
TEST_F(Drives, AudioSessionAtOnce) {
    ORV_REQUIRE_TOOL("cd-info");
    Insert(1, "cd-r");
    const int h = Open(1);
    ASSERT_EQ(Parameters(h, 2, 0, 0).status, 0);
    // Builds one 8-byte cue entry from a block address; the time goes in as binary, with the
    // pre-gap counted in, so -150 becomes 00:00:00.
    auto entry = [](uint8_t ctl, uint8_t tno, uint8_t index, uint8_t form, int lba) {
        uint8_t msf[3];
        AddressToMsf(lba, msf);
        return Bytes{ctl, tno, index, form, 0, msf[0], msf[1], msf[2]};
    };
    Bytes cue;
    // Track 1 has its pre-gap at -150 and 1000 blocks from 0; track 2 has its pre-gap at 1000 and
    // its 1000 blocks from 1150; the lead-out is at 2150. The lead-in and lead-out, form 0x01,
    // take no blocks from the host.
    for (const Bytes& e : {entry(0x01, 0, 0, 0x01, -150), entry(0x01, 1, 0, 0x00, -150),
                           entry(0x01, 1, 1, 0x00, 0), entry(0x01, 2, 0, 0x00, 1000),
                           entry(0x01, 2, 1, 0x00, 1150), entry(0x01, 0xAA, 1, 0x01, 2150)}) {
        cue.insert(cue.end(), e.begin(), e.end());
    }
    Bytes send = Cdb10(0x5D);
    PutBE(&send[6], static_cast<uint32_t>(cue.size()), 3);
    ASSERT_EQ(Run(h, send, 0, cue).status, 0);
    const Bytes one = Pcm(1000, 1);
    const Bytes two = Pcm(1000, 2);
    // Laid out as the host sends it: 150 silent blocks, 1000 of sound, 150 silent, 1000 of sound.
    // That is 2300 blocks, and index at has the address at - 150.
    Bytes all(150 * 2352, 0);
    all.insert(all.end(), one.begin(), one.end());
    all.insert(all.end(), 150 * 2352, 0);
    all.insert(all.end(), two.begin(), two.end());
    for (int at = 0; at < 2300; at += 27) {
        const int n = std::min(27, 2300 - at);
        Bytes part(all.begin() + at * 2352, all.begin() + (at + n) * 2352);
        ASSERT_EQ(Write(h, at - 150, part, static_cast<unsigned>(n)).status, 0) << at;
    }
    EXPECT_TRUE(Write(h, 2150, Pcm(1, 3), 1).Sense(0x05, 0x21, 0x00));  // the lead-out
    ASSERT_EQ(Close(h, 2).status, 0);
    EXPECT_EQ(ReadFile(File(1, ".bin")), std::string(all.begin(), all.end()));

    Answer toc = Run(h, Cdb10(0x43, 0, 100), 100);
    ASSERT_EQ(toc.status, 0);
    EXPECT_EQ(toc.data[3], 2);
    // Here the control bits are the low half, so audio reads 0x10 and data 0x14. In the Q
    // sub-channel the halves are swapped: 0x01 and 0x41.
    EXPECT_EQ(toc.data[5], 0x10);  // audio
    EXPECT_EQ(BE(&toc.data[8], 4), 0u);
    EXPECT_EQ(BE(&toc.data[16], 4), 1150u);
    EXPECT_EQ(BE(&toc.data[24], 4), 2150u);
    Bytes cdb(12, 0);
    cdb[0] = 0xBE;
    cdb[1] = 1 << 2;
    PutBE(&cdb[2], 1150, 4);
    cdb[8] = 3;
    cdb[9] = 0x10;
    cdb[10] = 2;
    // Each block is followed directly by its own 16 bytes of Q, so the first Q is at 2352 and the
    // second block at 2368.
    Answer a = Run(h, cdb, 3 * (2352 + 16));
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(std::memcmp(a.data.data(), two.data(), 2352), 0);
    const uint8_t* q = a.data.data() + 2352;
    EXPECT_EQ(q[0], 0x01);
    EXPECT_EQ(q[1], 0x02);
    EXPECT_EQ(q[2], 0x01);
    EXPECT_EQ(QCrc(q), q[10] << 8 | q[11]);
    EXPECT_TRUE(Read(h, 0, 1).Sense(0x05, 0x64, 0x00));  // no user blocks on audio

    std::string info;
    ASSERT_EQ(RunShell("cd-info --no-header --no-cddb --no-device-info --cue-file " +
                           Quote(File(1, ".cue")) + " 2>&1",
                       &info),
              0)
        << info;
    // cd-info counts from the first block of the .bin, the first pre-gap
    // at -150: the disc's addresses 0, 1150 and 2150 plus 150.
    EXPECT_NE(info.find("1: 00:04:00  000150 audio"), std::string::npos) << info;
    // The time shown has a further 150 blocks added to the block number beside it: 1300 + 150 is
    // 1450, or 19 seconds and 25 frames.
    EXPECT_NE(info.find("2: 00:19:25  001300 audio"), std::string::npos) << info;
    EXPECT_NE(info.find("170: 00:32:50  002300 leadout"), std::string::npos) << info;
}

// A pressed disc from a cue: a data track and an audio track in one .bin.
TEST_F(Drives, PressedCdromFromACue) {
    ORV_REQUIRE_TOOL("xorriso", "bchunk");
    const std::string iso = MakeIso("data");
    const std::string image = ReadFile(iso);
    const int blocks = static_cast<int>(image.size() / 2048);
    const Bytes pcm = Pcm(300, 5);
    std::string bin;
    // This .bin starts at address 0 with no pre-gap in front, so the cue has INDEX 01 of the first
    // track at 00:00:00, unlike the one a session at once leaves behind.
    for (int lba = 0; lba < blocks; ++lba) {
        uint8_t block[kRawBlock];
        MakeMode1(block, lba, reinterpret_cast<const uint8_t*>(image.data()) + lba * 2048);
        bin.append(reinterpret_cast<char*>(block), kRawBlock);
    }
    bin.append(150 * kRawBlock, '\0');
    bin.append(pcm.begin(), pcm.end());
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "disc.bin", bin));
    char t0[16], t1[16];
    // A position in the file, so no 150 is added. Taking blocks % 75 for the frame works because a
    // minute, 4500 blocks, is a multiple of 75: 5000 gives 01:06:50.
    std::snprintf(t0, sizeof t0, "%02d:%02d:%02d", blocks / 4500, blocks % 4500 / 75, blocks % 75);
    const int start = blocks + 150;
    std::snprintf(t1, sizeof t1, "%02d:%02d:%02d", start / 4500, start % 4500 / 75, start % 75);
    char cue[256];
    std::snprintf(cue, sizeof cue,
                  "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                  "  TRACK 02 AUDIO\n    INDEX 00 %s\n    INDEX 01 %s\n",
                  t0, t1);
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "disc.cue", cue));
    Insert(1, "cd-rom", m_dir / "disc.cue");
    const int h = Open(1);
    Answer toc = Run(h, Cdb10(0x43, 0, 100), 100);
    ASSERT_EQ(toc.status, 0);
    EXPECT_EQ(toc.data[3], 2);
    EXPECT_EQ(toc.data[5], 0x14);
    EXPECT_EQ(toc.data[13], 0x10);
    // Track 2 is listed at its INDEX 01. The silent blocks between INDEX 00 and INDEX 01 are its
    // pre-gap and count for neither track's start.
    EXPECT_EQ(BE(&toc.data[16], 4), static_cast<uint32_t>(start));
    EXPECT_EQ(BE(&toc.data[24], 4), static_cast<uint32_t>(start + 300));
    Answer first = Read(h, 0, 20);
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(std::memcmp(first.data.data(), image.data(), 20 * 2048), 0);
    Bytes cdb(12, 0);
    cdb[0] = 0xBE;
    PutBE(&cdb[2], static_cast<uint32_t>(start), 4);
    cdb[8] = 1;
    cdb[9] = 0xF8;
    Answer a = Run(h, cdb, 2352);
    ASSERT_EQ(a.status, 0);
    // On an audio track the same flags give the 2352 bytes of sound: there is no sync, header or
    // error correction to add.
    EXPECT_EQ(std::memcmp(a.data.data(), pcm.data(), 2352), 0);
    std::string log;
    ASSERT_EQ(
        RunShell("cd " + Quote(m_dir / "optical") + " && bchunk drive1.bin drive1.cue back 2>&1",
                 &log),
        0)
        << log;
    EXPECT_EQ(ReadFile(m_dir / "optical/back01.iso"), image);
}

}  // namespace
}  // namespace plat::optical

namespace plat::optical {
namespace {

// Commands of random bytes, with random buffers either way: answered
// without a crash or a read beyond the buffers, and a refused one leaves
// every file as it was.
TEST_F(Drives, GarbageCommandsAreRefusedCleanly) {
    Insert(1, "cd-r");
    Insert(2, "dvd+rw");
    const int handles[] = {Open(1), Open(2)};
    const uint8_t opcodes[] = {0x00, 0x03, 0x04, 0x12, 0x1B, 0x23, 0x25, 0x28, 0x2A, 0x35,
                               0x43, 0x46, 0x51, 0x52, 0x53, 0x55, 0x5A, 0x5B, 0x5C, 0x5D,
                               0xA1, 0xA8, 0xAA, 0xAC, 0xAD, 0xBE, 0xBB, 0xFF};
    // The contents themselves, with a zero byte behind each file so that bytes moving from the end
    // of one to the start of the next would show. The description .json is not part of the
    // comparison.
    auto files = [this](int n) {
        std::string all;
        for (const char* s : {".iso", ".bin", ".sub", ".cue", ".state.json"}) {
            all += ReadFile(File(n, s)) + '\0';
        }
        return all;
    };
    uint32_t x = 12345;
    auto next = [&x]() {
        x = x * 1664525u + 1013904223u;
        // The lowest bits of such a generator repeat after very few steps, and the callers take
        // remainders by 2 and 3, so the low eight are dropped. The fixed start makes a failing
        // round number repeatable.
        return x >> 8;
    };
    for (int round = 0; round < 3000; ++round) {
        const int which = static_cast<int>(next() % 2);
        const int h = handles[which];
        const uint8_t op = opcodes[next() % sizeof opcodes];
        // The opcode's range sets the length of a command block: 6 bytes below 0x20, 10 below
        // 0xA0, 12 above. The opcode is put back after the random fill.
        Bytes cdb(op < 0x20 ? 6 : op < 0xA0 ? 10 : 12);
        for (auto& b : cdb) {
            b = static_cast<uint8_t>(next());
        }
        cdb[0] = op;
        if (next() % 2) {
            for (size_t i = 2; i < cdb.size(); ++i) {
                cdb[i] &= 0x03;  // small addresses and counts get further
            }
        }
        const size_t length = next() % 6000;
        const bool send = next() % 3 == 0;
        Bytes data(length);
        for (auto& b : data) {
            b = static_cast<uint8_t>(next());
        }
        // Read anew each round, since a random command may well succeed and change the medium;
        // only refused ones must leave the files alone.
        const std::string before = files(which + 1);
        // A send of length 0 goes the other way round, because Run takes an empty buffer to mean a
        // read.
        Answer a = send && length ? Run(h, cdb, 0, data) : Run(h, cdb, length);
        if (a.status != 0) {
            ASSERT_EQ(files(which + 1), before) << round << " opcode " << int(op);
        }
    }
    // A state file that is no JSON: every medium command is refused.
    ASSERT_TRUE(plat::testing::WriteFile(File(1, ".state.json"), "{\"tracks\": [1,"));
    // This handle was opened while the state file was still good, so the drive has to look at the
    // file again for a command instead of relying on what it knew at opening.
    EXPECT_TRUE(DiscInfo(handles[0]).Sense(0x03, 0x31, 0x00));
    EXPECT_TRUE(Read(handles[0], 0, 1).Sense(0x03, 0x31, 0x00));
}

}  // namespace
}  // namespace plat::optical

namespace plat::optical {
namespace {

// The device layer's data cue sheet: user blocks at once, the drive makes
// the raw form; the pre-gap it is sent lands nowhere, the data in the .iso.
TEST_F(Drives, DataSessionAtOnce) {
    Insert(1, "cd-r");
    const int h = Open(1);
    ASSERT_EQ(Parameters(h, 2, 4, 8).status, 0);
    const int blocks = 40;
    uint8_t out[3];
    AddressToMsf(blocks, out);
    // The same four entries as for a raw session, but with forms 0x14 for the lead-in and 0x10 for
    // the track, meaning 2048-byte user blocks. For 40 blocks the lead-out is at 00:02:40.
    const Bytes cue = {0x41, 0, 0,    0x14, 0, 0,    0, 0,      0x41,   1,     0,
                       0x10, 0, 0,    0,    0, 0x41, 1, 1,      0x10,   0,     0,
                       2,    0, 0x41, 0xAA, 1, 0x14, 0, out[0], out[1], out[2]};
    Bytes send = Cdb10(0x5D);
    PutBE(&send[6], static_cast<uint32_t>(cue.size()), 3);
    // Cue sheets the drive refuses, each for one fault.
    struct Bad {
        // An offset into the cue: at / 8 is the entry and at % 8 the field. Offset 29 is the
        // minute of the lead-out entry, 25 its track number, and 11 the data form of the pre-gap.
        size_t at;
        uint8_t value;
        uint8_t key, asc;
    };
    const Bad bad[] = {
        {29, 81, 0x05, 0x21},    // the lead-out beyond the disc's 80 minutes
        {25, 0x50, 0x05, 0x26},  // track 80 after track 1
        {9, 0x02, 0x05, 0x26},   // starts with track 2
        {7, 75, 0x05, 0x26},     // frame 75
        {11, 0x33, 0x05, 0x26},  // a data form it does not know
    };
    const std::string before = Digest(1);
    for (const Bad& b : bad) {
        Bytes wrong = cue;
        wrong[b.at] = b.value;
        Answer a = Run(h, send, 0, wrong);
        EXPECT_EQ(a.key, b.key) << b.at << " " << a;
        EXPECT_EQ(a.asc, b.asc) << b.at << " " << a;
    }
    // The command block still announces 32 bytes while only 20 arrive, which is two entries and a
    // half.
    EXPECT_TRUE(Run(h, send, 0, Bytes(cue.begin(), cue.begin() + 20)).Sense(0x05, 0x26, 0x00));
    EXPECT_EQ(Digest(1), before);
    const Bytes pregap(150 * 2048, 0);
    const Bytes data = Pattern(blocks, 21);
    // A simulated session ends, at the cache's synchronising, with the disc
    // as blank as before.
    ASSERT_EQ(Parameters(h, 2, 4, 8, false, true).status, 0);
    // The cue sheet is sent again for the real session below: the simulated one used it up when
    // the cache was synchronised.
    ASSERT_EQ(Run(h, send, 0, cue).status, 0);
    ASSERT_EQ(Write(h, -150, pregap, 150).status, 0);
    ASSERT_EQ(Write(h, 0, data, blocks).status, 0);
    ASSERT_EQ(Run(h, Cdb10(0x35)).status, 0);
    EXPECT_EQ(DiscInfo(h).data[2] & 3, 0);
    EXPECT_TRUE(ReadFile(File(1, ".iso")).empty());
    ASSERT_EQ(Parameters(h, 2, 4, 8).status, 0);
    ASSERT_EQ(Run(h, send, 0, cue).status, 0);
    EXPECT_TRUE(Write(h, 0, data, blocks).Sense(0x05, 0x21, 0x02));  // the pre-gap comes first
    // Write addresses continue from -150 to 0, so after the pre-gap the data is due at 0, where it
    // was refused a moment ago.
    ASSERT_EQ(Write(h, -150, pregap, 150).status, 0);
    ASSERT_EQ(Write(h, 0, data, blocks).status, 0);
    ASSERT_EQ(Close(h, 2).status, 0);
    EXPECT_EQ(ReadFile(File(1, ".iso")), std::string(data.begin(), data.end()));
    EXPECT_TRUE(ReadFile(File(1, ".bin")).empty());
    EXPECT_EQ(DiscInfo(h).data[2] & 3, 2);
    Bytes cdb(12, 0);
    cdb[0] = 0xBE;
    PutBE(&cdb[2], static_cast<uint32_t>(-150), 4);
    cdb[8] = 1;
    cdb[9] = 0xF8;
    // The host never sent this block in raw form. The drive has to build sync, header and error
    // correction for address -150 itself.
    Answer a = Run(h, cdb, 2352);
    ASSERT_EQ(a.status, 0);
    EXPECT_TRUE(CheckMode1(a.data.data(), -150));
    PutBE(&cdb[2], blocks - 1, 4);
    a = Run(h, cdb, 2352);
    ASSERT_EQ(a.status, 0);
    EXPECT_TRUE(CheckMode1(a.data.data(), blocks - 1));
    EXPECT_EQ(std::memcmp(a.data.data() + 16, data.data() + (blocks - 1) * 2048, 2048), 0);
}

}  // namespace
}  // namespace plat::optical

namespace plat::optical {
namespace {

TEST_F(Drives, InsertDiscRefusesWhatItCannotMake) {
    Insert(1, "cd-r");
    {
        // Only the name h ends with this block; the handle stays open until TearDown, so the
        // refusals below happen while the drive is in use.
        const int h = Open(1);
        ASSERT_EQ(Parameters(h, 1, 4, 8).status, 0);
        ASSERT_EQ(Write(h, 0, Pattern(3, 6), 3).status, 0);  // the old medium holds data
    }
    const std::string before = Digest(1);
    const std::string script = Quote(m_script) + " " + Quote(m_dir.path()) + " ";
    const std::string bad[] = {
        "1 floppy",                               // no such kind
        "1 cd-rom",                               // a pressed disc needs its image
        "1 cd-r " + Quote(m_dir / "x.iso"),       // a blank one takes none
        "1 cd-rom " + Quote(m_dir / "none.iso"),  // a missing image
        "0 cd-r",                                 // drives count from 1
        "42 cd-r",
        "1",
    };
    for (const std::string& args : bad) {
        // A refusal is exit code 2, and the digest compared after the loop shows that the old
        // medium and its data survived all of them.
        EXPECT_EQ(RunShell(script + args + " 2>/dev/null"), 2) << args;
    }
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "bad.cue", "FILE \"gone.bin\" BINARY\n"));
    EXPECT_EQ(RunShell(script + "1 cd-rom " + Quote(m_dir / "bad.cue") + " 2>/dev/null"), 2);
    EXPECT_EQ(Digest(1), before);
    Insert(2, "cd-r");
    const int other = Open(2);
    ASSERT_EQ(Parameters(other, 1, 4, 8).status, 0);
    ASSERT_EQ(Write(other, 0, Pattern(2, 1), 2).status, 0);
    ASSERT_TRUE(plat::testing::WriteFile(File(2, ".json"), "{\"medium\": \"cd-r\""));
    const std::string broken = Digest(2);
    // The request itself is valid; it is the drive's own description, cut off before its closing
    // brace, that stops the change. Exit code 2 again, and the written blocks have to stay.
    EXPECT_EQ(RunShell(script + "2 cd-rw 2>/dev/null"), 2);
    EXPECT_EQ(Digest(2), broken);
    // A new medium keeps the drive's own description and drops the old
    // medium's files.
    Describe(1, "\"capacity\": 500");
    const int h = Open(1);
    // Editing the description alone does not touch the medium: the three blocks from the start of
    // the test are still there.
    EXPECT_EQ(Read(h, 0, 3).data, Pattern(3, 6));
    Insert(1, "cd-rw");
    EXPECT_TRUE(ReadFile(File(1, ".iso")).empty());
    EXPECT_NE(ReadFile(File(1, ".json")).find("\"capacity\": 500"), std::string::npos);
    // h was opened before the new medium went in, so an open drive has to notice the change.
    EXPECT_EQ(DiscInfo(h).data[2], 0x10);  // blank and erasable
}

}  // namespace
}  // namespace plat::optical

namespace plat::optical {
namespace {

// How each write-once medium closes: a session closed with room for the
// next stays appendable until it is finalized.
TEST_F(Drives, SessionsCloseByMedium) {
    struct Case {
        const char* kind;
        bool multi;        // the write parameters' next-session field
        int firstClose;    // function of the first session's close
        uint8_t afterOne;  // disc status after it
        int unit;          // the next session starts on this boundary
    };
    // DVD+R and BD-R stay appendable after function 2 even with the next-session field off, and
    // DVD+R completes only on function 6. For DVD-R and CD-R that field decides, as the two dvd-r
    // rows show.
    const Case cases[] = {
        {"dvd+r", false, 2, 1, 16}, {"dvd+r", false, 6, 2, 16}, {"bd-r", false, 2, 1, 32},
        {"dvd-r", true, 2, 1, 16},  {"dvd-r", false, 2, 2, 16}, {"cd-r", false, 2, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.firstClose));
        Insert(1, c.kind);
        const int h = Open(1);
        ASSERT_EQ(Parameters(h, 1, c.kind[0] == 'c' ? 4 : 5, 8, c.multi).status, 0);
        // 37 is a multiple of neither 16 nor 32, so a next session placed right behind the data
        // would fail the boundary check below.
        const Bytes data = Pattern(37, 4);
        ASSERT_EQ(Write(h, 0, data, 37).status, 0);
        ASSERT_EQ(Close(h, 1).status, 0);
        ASSERT_EQ(Close(h, c.firstClose).status, 0);
        EXPECT_EQ(DiscInfo(h).data[2] & 3, c.afterOne);
        if (c.afterOne == 2) {
            const std::string before = Digest(1);
            // 48 is the first multiple of 16 after the 37 blocks. On a complete disc that address
            // is refused like any other, and nothing is stored.
            EXPECT_TRUE(Write(h, 48, data, 37).Sense(0x05, 0x21, 0x02));
            EXPECT_EQ(Digest(1), before);
            continue;
        }
        Answer next = TrackInfo(h, 1, 0xFF);
        ASSERT_EQ(next.status, 0);
        const uint32_t at = BE(&next.data[12], 4);
        // Only the boundary and the lower limit are checked, as the room between sessions differs
        // by medium. The address itself is then used for the write and for the comparison with the
        // session information.
        EXPECT_EQ(at % c.unit, 0u);
        EXPECT_GE(at, 37u);
        EXPECT_EQ(next.data[2], 2);
        ASSERT_EQ(Write(h, static_cast<int>(at), data, 37).status, 0);
        ASSERT_EQ(Close(h, 1).status, 0);
        // Picks finalize for dvd+r alone, by its first and fourth letters; the other kinds end
        // with an ordinary session close.
        ASSERT_EQ(Close(h, c.kind[0] == 'd' && c.kind[3] == '+' ? 6 : 2).status, 0);
        Bytes sessions = Cdb10(0x43, 0, 12);
        sessions[2] = 1;
        Answer info = Run(h, sessions, 12);
        ASSERT_EQ(info.status, 0);
        EXPECT_EQ(info.data[3], 2);
        EXPECT_EQ(BE(&info.data[8], 4), at);
        Answer both = Read(h, at, 37);
        EXPECT_EQ(both.data, data);
    }
}

// Raw blocks with their sub-channel: the 96 bytes land in the .sub and
// READ CD gives them back as they were written.
TEST_F(Drives, RawBlocksWithSubChannel) {
    Insert(1, "cd-r");
    const int h = Open(1);
    // Block type 3 is a raw block followed by 96 bytes of raw sub-channel, 2448 bytes in all. The
    // cue has to match it, so its data forms are 0x40 and not the 0x00 used without sub-channel.
    ASSERT_EQ(Parameters(h, 2, 4, 3).status, 0);
    const int blocks = 30;
    uint8_t out[3];
    AddressToMsf(blocks, out);
    const Bytes cue = {0x41, 0, 0,    0x41, 0, 0,    0, 0,      0x41,   1,     0,
                       0x40, 0, 0,    0,    0, 0x41, 1, 1,      0x40,   0,     0,
                       2,    0, 0x41, 0xAA, 1, 0x14, 0, out[0], out[1], out[2]};
    Bytes send = Cdb10(0x5D);
    PutBE(&send[6], static_cast<uint32_t>(cue.size()), 3);
    ASSERT_EQ(Run(h, send, 0, cue).status, 0);
    Bytes all;
    std::string sub;
    for (int lba = -150; lba < blocks; ++lba) {
        uint8_t block[kRawBlock + kSubBlock];
        // The added 1000 keeps the seed positive in the pre-gap. 7 is odd, so the 180 seeds used
        // give 180 different blocks.
        const Bytes user = Pattern(1, lba + 1000);
        MakeMode1(block, lba, user.data());
        Scramble(block);
        uint8_t q[12];
        // Index 0 up to address -1, index 1 from 0 on. The track starts at address 0, so its own
        // time and the disc address are the same number.
        MakeQ(q, 0x4, 1, lba < 0 ? 0 : 1, lba, lba);
        InterleavePW(block + kRawBlock, q, lba < 0);
        // P and Q use the top two bits of each byte, so setting the lower six leaves Q and its CRC
        // as they were, while a drive that rebuilt the sub-channel from Q alone would lose them.
        block[kRawBlock + 95] |= 0x3F;  // R-W bits the drive keeps too
        sub.append(reinterpret_cast<char*>(block) + kRawBlock, kSubBlock);
        all.insert(all.end(), block, block + sizeof block);
    }
    for (int i = 0; i < blocks + 150; i += 20) {
        const int n = std::min(20, blocks + 150 - i);
        Bytes part(all.begin() + i * 2448, all.begin() + (i + n) * 2448);
        ASSERT_EQ(Write(h, i - 150, part, static_cast<unsigned>(n)).status, 0) << i;
    }
    ASSERT_EQ(Close(h, 2).status, 0);
    EXPECT_EQ(ReadFile(File(1, ".sub")), sub);
    EXPECT_EQ(ReadFile(File(1, ".bin")).size(), (blocks + 150) * kRawBlock);
    Bytes cdb(12, 0);
    cdb[0] = 0xBE;
    // Two blocks across the border at 0. Address a is entry a + 150 of sub, hence 149 and 150, and
    // the second block starts at 2448.
    PutBE(&cdb[2], static_cast<uint32_t>(-1), 4);
    cdb[8] = 2;
    cdb[9] = 0xF8;
    cdb[10] = 1;
    Answer a = Run(h, cdb, 2 * 2448);
    ASSERT_EQ(a.status, 0);
    EXPECT_TRUE(CheckMode1(a.data.data(), -1));
    EXPECT_EQ(std::memcmp(a.data.data() + 2352, sub.data() + 149 * 96, 96), 0);
    EXPECT_EQ(std::memcmp(a.data.data() + 2448 + 2352, sub.data() + 150 * 96, 96), 0);
    uint8_t q[12];
    ExtractQ(a.data.data() + 2448 + 2352, q);
    EXPECT_EQ(q[2], 1);
    EXPECT_EQ(QCrc(q), q[10] << 8 | q[11]);
}

}  // namespace
}  // namespace plat::optical

namespace plat::optical {
namespace {

// The drive's own files fail after the k-th write, swept over k: what the
// drive then reports is what its files hold, and writing on from there
// gives the whole disc.
TEST_F(Drives, FailedFileWritesLeaveAConsistentDisc) {
    const Bytes data = Pattern(30, 17);
    // Has no upper limit of its own: each round lets one more file write through, until k covers
    // the whole session and the loop breaks.
    for (int k = 0;; ++k) {
        SCOPED_TRACE(k);
        Insert(1, "cd-r");
        const int h = Open(1);
        ASSERT_EQ(Parameters(h, 1, 4, 8).status, 0);
        // Set only after the parameters were stored, so k counts the writes of the session alone;
        // -1 switches the failures off again before the results are looked at.
        FailFileWritesAfter(k);
        bool failed = false;
        for (int at = 0; at < 30 && !failed; at += 10) {
            failed =
                Write(h, at, Bytes(data.begin() + at * 2048, data.begin() + (at + 10) * 2048), 10)
                    .status != 0;
        }
        // Once something has failed, the closes are skipped, so the drive is examined in the state
        // the first failure left.
        failed = failed || Close(h, 1).status != 0 || Close(h, 2).status != 0;
        FailFileWritesAfter(-1);
        if (!failed) {
            // Shows that the sweep really met more than 30 failure points; fewer file writes in a
            // session would mean that the steps are not each covered.
            EXPECT_GT(k, 30);
            EXPECT_EQ(ReadFile(File(1, ".iso")), std::string(data.begin(), data.end()));
            break;
        }
        // What the drive claims reads back as written.
        Answer disc = DiscInfo(h);
        ASSERT_EQ(disc.status, 0);
        // A close that failed must not be reported as done: the disc may be blank or appendable
        // here, never complete.
        ASSERT_NE(disc.data[2] & 3, 2);
        Answer track = TrackInfo(h, 1, 0xFF);
        ASSERT_EQ(track.status, 0);
        const int nwa = static_cast<int>(BE(&track.data[12], 4));
        // Writes go in tens, so any other value would mean that a failed write was counted in
        // part.
        ASSERT_EQ(nwa % 10, 0);
        ASSERT_LE(nwa, 30);
        if (nwa > 0) {
            Answer back = Read(h, 0, static_cast<uint16_t>(nwa));
            ASSERT_EQ(back.status, 0);
            EXPECT_EQ(back.data, Bytes(data.begin(), data.begin() + nwa * 2048));
        }
        // Takes up where the drive says it stands. With nwa at 30 nothing is left to write, and
        // the two closes below must still succeed, even if the track had been closed before the
        // failure.
        for (int at = nwa; at < 30; at += 10) {
            ASSERT_EQ(
                Write(h, at, Bytes(data.begin() + at * 2048, data.begin() + (at + 10) * 2048), 10)
                    .status,
                0);
        }
        ASSERT_EQ(Close(h, 1).status, 0);
        ASSERT_EQ(Close(h, 2).status, 0);
        EXPECT_EQ(DiscInfo(h).data[2] & 3, 2);
        EXPECT_EQ(Read(h, 0, 30).data, data);
        EXPECT_EQ(ReadFile(File(1, ".iso")), std::string(data.begin(), data.end()));
    }
    // A blank or a format whose state cannot be written loses nothing.
    Insert(2, "cd-rw");
    const int h = Open(2);
    ASSERT_EQ(Parameters(h, 1, 4, 8).status, 0);
    ASSERT_EQ(Write(h, 0, data, 30).status, 0);
    ASSERT_EQ(Close(h, 2).status, 0);
    const std::string before = Digest(2);
    // Now the very first file write fails. The sense is 03/0C/00, a write error, and the disc has
    // to keep both its files and its readable data.
    FailFileWritesAfter(0);
    Bytes blank(12, 0);
    blank[0] = 0xA1;
    EXPECT_TRUE(Run(h, blank).Sense(0x03, 0x0C, 0x00));
    FailFileWritesAfter(-1);
    EXPECT_EQ(Digest(2), before);
    EXPECT_EQ(Read(h, 0, 30).data, data);
}

}  // namespace
}  // namespace plat::optical

namespace plat::optical {
namespace {

// Audio written a track at a time: the blocks in the .bin as sent, a cue
// made as the tracks close, and cd-info reads it.
TEST_F(Drives, AudioTrackAtOnce) {
    ORV_REQUIRE_TOOL("cd-info");
    Insert(1, "cd-r");
    const int h = Open(1);
    ASSERT_EQ(Parameters(h, 1, 0, 0).status, 0);
    const Bytes one = Pcm(100, 7);
    const Bytes two = Pcm(80, 8);
    ASSERT_EQ(Write(h, 0, one, 100).status, 0);
    ASSERT_EQ(Close(h, 1).status, 0);
    // The second track follows at once, at 100: written track by track, the .bin holds only what
    // the host sent, with no pre-gap blocks between the tracks.
    ASSERT_EQ(Write(h, 100, two, 80).status, 0);
    ASSERT_EQ(Close(h, 1).status, 0);
    ASSERT_EQ(Close(h, 2).status, 0);
    Bytes both = one;
    both.insert(both.end(), two.begin(), two.end());
    EXPECT_EQ(ReadFile(File(1, ".bin")), std::string(both.begin(), both.end()));
    Answer toc = Run(h, Cdb10(0x43, 0, 100), 100);
    ASSERT_EQ(toc.status, 0);
    EXPECT_EQ(toc.data[3], 2);
    EXPECT_EQ(BE(&toc.data[16], 4), 100u);
    std::string info;
    ASSERT_EQ(RunShell("cd-info --no-header --no-cddb --no-device-info --cue-file " +
                           Quote(File(1, ".cue")) + " 2>&1",
                       &info),
              0)
        << info;
    // The .bin starts with the first track itself, so cd-info counts it as block 0, not 150 as for
    // the session at once. Block 100 plus 150 is 250, or 3 seconds and 25 frames.
    EXPECT_NE(info.find("1: 00:02:00  000000 audio"), std::string::npos) << info;
    EXPECT_NE(info.find("2: 00:03:25  000100 audio"), std::string::npos) << info;
}

}  // namespace
}  // namespace plat::optical

namespace plat::optical {
namespace {

// Two processes at one drive: one writes a track while the other changes
// the write parameters over and over; neither loses the other's change.
TEST_F(Drives, TwoProcessesShareADrive) {
    Insert(1, "cd-r");
    const Bytes data = Pattern(200, 23);
    auto child = [&](bool writer) {
        const pid_t pid = fork();
        // The parent, and a fork that failed, return here; the child never does, as it ends in
        // _exit. ASSERT_GT below catches the -1.
        if (pid != 0) {
            return pid;
        }
        int h = -1;
        bool ok = OpenDrive(0, &h) == 0;
        for (int i = 0; ok && i < 200; ++i) {
            if (writer) {
                ok = Write(h, i, Bytes(data.begin() + i * 2048, data.begin() + (i + 1) * 2048), 1)
                         .status == 0;
            } else {
                // Sends the same values each time, so the writer's mode does not change. What is
                // tested is the storing: were an old copy of the state written back, the next
                // writable address would fall behind and the writer's next block would be refused.
                ok = Parameters(h, 1, 4, 8, false, false).status == 0;
            }
        }
        _exit(ok ? 0 : 1);
    };
    {
        const int h = Open(1);
        // Done before the fork, so the writer's first block already finds track at once set,
        // whichever child runs first.
        ASSERT_EQ(Parameters(h, 1, 4, 8).status, 0);
    }
    const pid_t a = child(true);
    const pid_t b = child(false);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int sa = 0, sb = 0;
    ASSERT_EQ(waitpid(a, &sa, 0), a);
    ASSERT_EQ(waitpid(b, &sb, 0), b);
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
    const int h = Open(1);
    Answer track = TrackInfo(h, 1, 1);
    ASSERT_EQ(track.status, 0);
    // All 200 single-block writes are counted, and the read that follows shows that each holds its
    // own data.
    EXPECT_EQ(BE(&track.data[12], 4), 200u);
    EXPECT_EQ(Read(h, 0, 200).data, data);
}

}  // namespace
}  // namespace plat::optical
