// Archive blocks: storing and reading blocks with bitmaps, the stream
// framing and codings, fillers and header-only blocks, signatures, and
// damage in what is read back.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "archive/arc_sign.h"
#include "archive/hd_archive.h"
#include "archive/testing/arc_support.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using arctest::MakeHeader;
using arctest::MakeParams;
using arctest::MakeRef;
using arctest::ReadAll;
using arctest::Volumes;
using arctest::WriteAll;
using plat::testing::Sha256Of;
using plat::testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Turns a generated disk into archive files, reads them back and compares data, return codes and
// file digests, often after changing bytes at computed offsets. The disk goes in as 32 KiB blocks
// with a bitmap of the non-zero units and comes back through a loop that places blocks by their
// start sector. The fixture holds the temporary folder and the state of the volume callbacks,
// which a test sets before the write or read it should affect. There is no explicit close: the end
// block is in the file once the writing object is destroyed, so that happens before a file is
// opened or altered.
constexpr uint32_t kSector = 512;
constexpr uint32_t kSpu = 8;            // sectors per unit
constexpr uint32_t kUnits = 8;          // units per block
// Has to equal kSpu * kUnits (8 * 8 = 64), since the tests write one full block of units per
// kBlockBytes of disk. A block is thus 64 * 512 = 32768 bytes and a unit 4096.
constexpr uint32_t kBlockSectors = 64;  // the header's sectors per block
constexpr uint32_t kBlockBytes = kBlockSectors * kSector;
constexpr uint32_t kUnitBytes = kSpu * kSector;
// The first block starts right after the volume header, so this is also the base of the file
// offsets computed below.
constexpr uint32_t kHeaderLength = 4096;
// ReadArchive's answer for a block far past any disk of these tests.
constexpr uint32_t kOutsideTheDisk = 1;

TEST(ArcSign, Crc32AgreesWithZlibAndCatchesAFlippedByte) {
    Bytes data(4096);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 131 + 7);
    }
    CCrc32Sign sign;
    _SIGNATURE_DESCRIPTOR d{};
    ASSERT_EQ(sign.SignBlock(&d, data.data(), uint32_t(data.size())), 0u);
    ASSERT_EQ(d.length, 4u);
    uLong crc = crc32(0L, data.data(), uInt(data.size()));
    // The signature holds the CRC in little-endian order. The top byte is widened before its shift
    // because a value of 0x80 or more, shifted by 24 as an int, would not fit.
    EXPECT_EQ(uint32_t(d.data[0] | d.data[1] << 8 | d.data[2] << 16 | uint32_t(d.data[3]) << 24),
              uint32_t(crc));
    EXPECT_EQ(sign.CheckSignature(&d, data.data(), uint32_t(data.size())), 0u);
    // One flipped bit is enough: a CRC-32 detects any single-bit change.
    data[1000] ^= 0x10;
    EXPECT_EQ(sign.CheckSignature(&d, data.data(), uint32_t(data.size())), kNaBadSignature);
    // Null pointers must be answered with a code before anything is read through them.
    EXPECT_EQ(sign.CheckSignature(nullptr, data.data(), 1), kNaBadParam);
    EXPECT_EQ(sign.SignBlock(&d, nullptr, 1), kNaBadParam);
}

// A small disk: random, text and zero regions, with zero units between.
Bytes MakeDisk(uint32_t blocks) {
    // Starts as zeros, so whatever the switch does not fill stays a zero unit.
    Bytes disk(size_t(blocks) * kBlockBytes, 0);
    // The fixed seed makes the same disk for every run and every call, so the offsets and sizes
    // that tests rely on do not shift.
    std::mt19937 rng(99);
    const char* text = "The quick sector archive stores blocks of units. ";
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t* at = disk.data() + size_t(b) * kBlockBytes;
        // The order matters to the tests that compute offsets: block 0 is random and stays stored
        // even in a compressed archive, and block 1 is text that shrinks, with 7 of its 8 units
        // present.
        switch (b % 4) {
            case 0:  // random
                for (uint32_t i = 0; i < kBlockBytes; ++i) {
                    at[i] = uint8_t(rng());
                }
                break;
            case 1:  // text, one unit left zero
                for (uint32_t i = 0; i < kBlockBytes; ++i) {
                    // The text is 49 characters long, so the index never reaches its terminator
                    // and no text unit holds a zero byte. Adding b starts each text block at
                    // another character, so two of them differ.
                    at[i] = uint8_t(text[(i + b) % 49]);
                }
                // Unit 3 sits in the middle, so a reader that packs or unpacks the present units
                // wrongly shifts units 4 to 7 and is noticed.
                std::memset(at + 3 * kUnitBytes, 0, kUnitBytes);
                break;
            case 2:  // all zero: a bitmap without a set bit
                break;
            default:  // one unit of random bytes among zeros
                for (uint32_t i = 0; i < kUnitBytes; ++i) {
                    at[5 * kUnitBytes + i] = uint8_t(rng());
                }
        }
    }
    return disk;
}

// Sets one bit per unit that has a non-zero byte, lowest bit first. For MakeDisk's blocks, the
// text block gives 0xF7 (unit 3 absent), the zero block 0x00 and the block with one random unit
// 0x20. The caller must pass a full block of kBlockBytes.
Bytes BitmapOf(const uint8_t* block) {
    Bytes bitmap((kUnits + 7) / 8, 0);
    for (uint32_t u = 0; u < kUnits; ++u) {
        const uint8_t* p = block + u * kUnitBytes;
        bool zero = true;
        // The flag in the condition ends the scan at the first non-zero byte.
        for (uint32_t i = 0; i < kUnitBytes && zero; ++i) {
            zero = p[i] == 0;
        }
        if (!zero) {
            bitmap[u / 8] |= uint8_t(1u << (u % 8));
        }
    }
    return bitmap;
}

// The tests fill this by position, as in {6, true, "key", 200}, so the order of the fields must
// not change.
struct Options {
    uint8_t level = 0;
    bool sign = false;
    const char* key = nullptr;
    // Counted in sectors: 320 gives files of at most 160 KiB.
    uint32_t partLimit = archprms_::kNoPartLimit;
};

class ArcBlockTest : public ::testing::Test {
protected:
    // Writes the disk as one block per kBlockSectors, all-zero units left
    // out through the bitmap.
    uint32_t WriteArchive(const std::string& path, const Bytes& disk, const Options& o) {
        // The parameters point into this buffer, and the archive uses them. Being declared before
        // arc, the buffers are destroyed after it, so they are still there when its destructor
        // finishes the file.
        auto ref = MakeRef(path);
        archprms_ p =
            MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, o.level, o.key);
        p.partLimit = o.partLimit;
        auto header =
            MakeHeader(kHeaderLength, 600, 16, kBlockSectors, o.sign ? IMGHDR::kOptSigned : 0);
        // Further parts get their names from the path without its extension, so the stem has to be
        // set before the first part can fill up. The link test depends on these names.
        m_volumes.stem = path.substr(0, path.rfind('.'));
        CHDArchive arc;
        uint32_t r =
            arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr);
        if (r != 0) {
            return r;
        }
        for (size_t at = 0; at < disk.size(); at += kBlockBytes) {
            // Blocks of zeros are written too, with an empty bitmap, so the read side gets a block
            // for the whole range of the disk.
            Bytes bitmap = BitmapOf(disk.data() + at);
            imgblk_ h{};
            // Level 0 leaves the compressed flag off, and then bitmap and data lie in the file
            // without chunk headers. This is why offsets are computed differently for level 0.
            h.flags = imgblk_::kFlagBitmap | (o.level != 0 ? imgblk_::kFlagCompressed : 0);
            // Block starts are in sectors, not bytes: the second block has at = 32768 and start
            // 64.
            h.start = at / kSector;
            h.units = kUnits;
            h.sectorsPerUnit = kSpu;
            uint32_t units = 0;
            r = arc.SequenceWriteBlock(&h, bitmap.data(), disk.data() + at, &units);
            if (r != 0) {
                return r;
            }
            // The count covers absent units as well: a text block stores 7 units but still reports
            // 8.
            EXPECT_EQ(units, kUnits);
        }
        return 0;
    }

    // Reads every block back into a disk image; the first failure's code.
    uint32_t ReadArchive(const std::string& path, Bytes* disk, const char* key = nullptr) {
        auto ref = MakeRef(path);
        // The level passed here does not matter for reading: archives of all the tested levels are
        // read with 0, the coding being taken from the file.
        archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, 0, key);
        p.readOnly = 1;
        CHDArchive arc;
        uint32_t r = arc.OpenArchive(&p, nullptr, nullptr, nullptr, 0);
        if (r != 0) {
            return r;
        }
        // Reused without clearing, so a comparison with the disk also shows that the reader writes
        // zeros for absent units; otherwise bytes of the previous block would show through.
        Bytes block(kBlockBytes);
        for (;;) {
            imgblk_ h{};
            uint8_t* bitmap = nullptr;
            uint32_t units = 0;
            r = arc.SequenceReadBlock(&h, &bitmap, block.data(), &units);
            // Reaching the end block is the one successful way out of the loop; a file that just
            // stops gives another code.
            if (r == kNaEndOfArchive) {
                return 0;
            }
            if (r != 0) {
                return r;
            }
            const uint64_t at = h.Start() * kSector;
            const uint64_t n = uint64_t{h.units} * h.SectorsPerUnit() * kSector;
            if (at + n > disk->size()) {
                // Damage tests can turn the start into a huge number. Past 64 MiB the read stops
                // with a code of its own instead of growing the image to match.
                if (at + n > (64u << 20)) {
                    return kOutsideTheDisk;  // a damaged start sector
                }
                disk->resize(at + n);
            }
            std::memcpy(disk->data() + at, block.data(), n);
        }
    }

    std::string Path(const std::string& name) { return m_tmp / name; }

    TempDir m_tmp;
    Volumes m_volumes;
};

TEST_F(ArcBlockTest, RoundTripsAtEveryLevelSignedAndEnciphered) {
    const Bytes disk = MakeDisk(16);
    const uint64_t raw = disk.size();
    struct Case {
        const char* what;
        Options o;
        bool smaller;  // than the disk
    };
    const Case cases[] = {
        {"stored", {0}, false},
        {"run-length", {1}, true},
        {"zlib 6", {6}, true},
        {"zlib 9 signed", {9, true}, true},
        {"LZRW3", {10}, true},
        {"LZRW3 signed and enciphered", {10, true, "pass"}, true},
        {"stored, enciphered", {0, false, "pass"}, false},
        {"zlib 1, enciphered and signed", {1 + 1, true, "k3y"}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name per case keeps the archives apart in the fixture's shared folder.
        const std::string path = Path("rt" + std::to_string(n++) + ".vbf");
        ASSERT_EQ(WriteArchive(path, disk, c.o), 0u);
        const uint64_t size = ReadAll(path).size();
        if (c.smaller) {
            // Zero units are left out anyway; the coding must win on text.
            EXPECT_LT(size, raw * 3 / 5) << size;
        }
        Bytes back;
        ASSERT_EQ(ReadArchive(path, &back, c.o.key), 0u);
        // Brings both to the same length before the comparison, since the image grows only as far
        // as the blocks that were read.
        back.resize(disk.size());
        EXPECT_TRUE(back == disk);
    }
}

// Offsets of the first block's pieces in an unenciphered archive.
struct FirstBlock {
    uint64_t header = kHeaderLength;
    uint64_t bitmapChunk = 0;  // compressed: its chunk header
    uint64_t dataChunk = 0;
    uint32_t dataMethod = 0;
    uint32_t dataStored = 0;
};

// Copies the header out because blocks follow each other without padding, so a block can start at
// an unaligned offset. The caller must make sure that a whole header lies at that offset.
imgblk_ BlockAt(const Bytes& file, uint64_t at) {
    imgblk_ h;
    std::memcpy(&h, file.data() + at, sizeof(h));
    return h;
}

// Walks the first block of a compressed, unenciphered archive: a 95-byte block header, then the
// bitmap chunk, then the data chunk. A chunk is an 8-byte header (stored length, then method, both
// little-endian) and its bytes. With a 1-byte bitmap the data chunk is at 4096 + 95 + 8 + 1 =
// 4200.
FirstBlock Locate(const Bytes& file) {
    FirstBlock f;
    auto le32 = [&](uint64_t at) {
        return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
               uint32_t(file[at + 3]) << 24;
    };
    f.bitmapChunk = f.header + 95;
    // Steps over the bitmap's chunk header and as many bytes as its length field gives.
    f.dataChunk = f.bitmapChunk + 8 + le32(f.bitmapChunk);
    f.dataStored = le32(f.dataChunk);
    f.dataMethod = le32(f.dataChunk + 4);
    return f;
}

TEST_F(ArcBlockTest, StreamsAsStored) {
    const Bytes disk = MakeDisk(4);
    const std::string path = Path("s.vbf");
    ASSERT_EQ(WriteArchive(path, disk, {6}), 0u);
    const Bytes file = ReadAll(path);
    // Random data does not shrink: method 0 with the input's length.
    FirstBlock f = Locate(file);
    EXPECT_EQ(f.dataMethod, 0u);
    EXPECT_EQ(f.dataStored, kBlockBytes);
    EXPECT_EQ(std::memcmp(file.data() + f.dataChunk + 8, disk.data(), kBlockBytes), 0);
    const imgblk_ hb = BlockAt(file, f.header);
    const imgblk_* h = &hb;
    // The unary plus promotes the field to a plain integer, so a one-byte field such as the flags
    // is printed as a number when a check fails.
    EXPECT_EQ(+h->magic, 0x4256);
    // WriteArchive sets the first two flags; the wide-start flag is added while the block is
    // written.
    EXPECT_EQ(+h->flags, imgblk_::kFlagBitmap | imgblk_::kFlagCompressed | imgblk_::kFlagStart64);
    EXPECT_EQ(+h->level, 6);
    // This is the size of the present units before coding, not the stored length. It happens to
    // equal both here because the block is full and did not shrink.
    EXPECT_EQ(+h->dataSize, kBlockBytes);
    EXPECT_EQ(+h->sectorsPerUnit, kSpu);

    // The second block (text) is a zlib stream that zlib itself inflates;
    // its method field is its stored length plus the chunk header.
    uint64_t second = f.dataChunk + 8 + f.dataStored;
    const imgblk_ hb2 = BlockAt(file, second);
    const imgblk_* h2 = &hb2;
    EXPECT_EQ(h2->Start(), kBlockSectors);
    EXPECT_EQ(+h2->dataSize, (kUnits - 1) * kUnitBytes);
    uint64_t bm = second + 95;
    // Two bytes of the length are enough for a bitmap this small, and three for the data below,
    // which is under 32 KiB.
    uint32_t bmLen = uint32_t(file[bm]) | uint32_t(file[bm + 1]) << 8;
    uint64_t dc = bm + 8 + bmLen;
    uint32_t stored =
        uint32_t(file[dc]) | uint32_t(file[dc + 1]) << 8 | uint32_t(file[dc + 2]) << 16;
    uint32_t method =
        uint32_t(file[dc + 4]) | uint32_t(file[dc + 5]) << 8 | uint32_t(file[dc + 6]) << 16;
    EXPECT_EQ(method, stored + 8);
    // Larger than the 28672 bytes expected, so a stream holding too much data shows as a wrong
    // length rather than as a zlib error.
    Bytes inflated(kBlockBytes);
    uLongf got = uLongf(inflated.size());
    ASSERT_EQ(uncompress(inflated.data(), &got, file.data() + dc + 8, stored), Z_OK);
    ASSERT_EQ(got, (kUnits - 1) * kUnitBytes);
    // Units 0-2 and 4-7 back to back: unit 3 was all zero.
    EXPECT_EQ(std::memcmp(inflated.data(), disk.data() + kBlockBytes, 3 * kUnitBytes), 0);
    EXPECT_EQ(std::memcmp(inflated.data() + 3 * kUnitBytes,
                          disk.data() + kBlockBytes + 4 * kUnitBytes, 4 * kUnitBytes),
              0);
}

TEST_F(ArcBlockTest, FillerSkippedHeaderOnlyLeavesDestination) {
    const std::string path = Path("f.vbf");
    auto ref = MakeRef(path);
    archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, 1);
    auto header = MakeHeader(kHeaderLength, 600, 16, kBlockSectors);
    Bytes data(kBlockBytes, 0x33);
    {
        CHDArchive arc;
        ASSERT_EQ(arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
                  0u);
        imgblk_ a{};
        a.flags = imgblk_::kFlagCompressed;
        a.units = kUnits;
        a.sectorsPerUnit = kSpu;
        ASSERT_EQ(arc.SequenceWriteBlock(&a, nullptr, data.data(), nullptr), 0u);
        // A copy of the part's write position, which the filler calls take by pointer. It is put
        // back below so that the next block goes behind the filler.
        uint64_t pos = arc.CurrentPart()->m_position;
        // A filler is a block too and needs its 95-byte header, so 94 is the largest size that has
        // to be refused.
        EXPECT_EQ(arc.WriteEmptyArchBlock(&pos, 94), kNaBadParam);
        ASSERT_EQ(arc.WriteEmptyArchBlock(&pos, 3u << 20), 0u);  // more than one 1 MiB piece
        arc.CurrentPart()->m_position = pos;
        imgblk_ b{};
        // This block goes through WriteBlock, not the sequence call, and brings its own wide-start
        // flag.
        b.flags = imgblk_::kFlagStart64;
        b.flags2 = imgblk_::kFlag2Delta;  // header only
        b.start = kBlockSectors;
        b.units = kUnits;
        b.sectorsPerUnit = kSpu;
        ASSERT_EQ(arc.WriteBlock(&b, nullptr, nullptr, data.data(), nullptr), 0u);
        imgblk_ c = a;
        // The three blocks start at sectors 0, 64 and 128, so the reading side can tell from the
        // start which one it got.
        c.start = 2 * kBlockSectors;
        ASSERT_EQ(arc.SequenceWriteBlock(&c, nullptr, data.data(), nullptr), 0u);
    }
    p.readOnly = 1;
    CHDArchive arc;
    ASSERT_EQ(arc.OpenArchive(&p, nullptr, nullptr, nullptr, 0), 0u);
    Bytes out(kBlockBytes);
    imgblk_ h{};
    uint32_t units = 0;
    ASSERT_EQ(arc.SequenceReadBlock(&h, nullptr, out.data(), &units), 0u);
    EXPECT_EQ(out, data);
    // A pattern that none of the written data contains, so any byte the header-only block wrote to
    // the destination would show.
    std::fill(out.begin(), out.end(), 0xC5);
    ASSERT_EQ(arc.SequenceReadBlock(&h, nullptr, out.data(), &units), 0u);
    EXPECT_EQ(h.Start(), kBlockSectors) << "the filler was skipped";
    EXPECT_TRUE(h.HeaderOnly());
    EXPECT_EQ(out, Bytes(kBlockBytes, 0xC5)) << "a header-only block touched the destination";
    ASSERT_EQ(arc.SequenceReadBlock(&h, nullptr, out.data(), &units), 0u);
    EXPECT_EQ(h.Start(), 2u * kBlockSectors);
    EXPECT_EQ(arc.SequenceReadBlock(&h, nullptr, out.data(), &units), kNaEndOfArchive);
}

TEST_F(ArcBlockTest, SignatureMismatchFailsUnlessIgnored) {
    const Bytes disk = MakeDisk(8);
    const std::string path = Path("sig.vbf");
    ASSERT_EQ(WriteArchive(path, disk, {0, true}), 0u);
    Bytes file = ReadAll(path);
    FirstBlock f;  // stored raw: the bitmap byte at +95, the data at +96
    // Without chunk headers the data begins at 4096 + 95 + 1 = 4192, and the second block at 4192
    // + 32768 = 36960. The magic check below confirms that sum before anything is changed.
    const uint64_t data0 = f.header + 95 + 1;
    const uint64_t block1 = data0 + kBlockBytes;
    const imgblk_ hb1 = BlockAt(file, block1);
    const imgblk_* h1 = &hb1;
    ASSERT_EQ(h1->magic, 0x4256);
    // Two blocks are damaged, one bit each, so that the number of questions asked can tell "ignore
    // this one" from "ignore from now on".
    file[data0 + 100] ^= 1;
    file[block1 + 95 + 1 + 10] ^= 1;
    ASSERT_TRUE(WriteAll(path, file));
    const std::string before = Sha256Of(path);

    Bytes back;
    // With 0 the first mismatch ends the read, so the second damaged block is never reached and
    // one call is counted.
    m_volumes.signatureAnswer = 0;
    EXPECT_EQ(ReadArchive(path, &back), kNaBadSignature);
    EXPECT_EQ(m_volumes.signatureCalls, 1u);

    m_volumes.signatureAnswer = 1;
    // The counter runs on across reads, so it is cleared to count the second read alone.
    m_volumes.signatureCalls = 0;
    back.clear();
    EXPECT_EQ(ReadArchive(path, &back), 0u) << "the user chose to ignore";
    EXPECT_EQ(m_volumes.signatureCalls, 1u) << "answered 1, later mismatches are not reported";
    EXPECT_EQ(Sha256Of(path), before);
}

TEST_F(ArcBlockTest, DamageGivesItsCodeNeverACrash) {
    const Bytes disk = MakeDisk(8);
    struct Case {
        const char* what;
        Options o;
        // Where to damage, from the first block's offsets.
        uint64_t (*at)(const FirstBlock&);
        uint8_t value;  // XORed, or the byte put when set is true
        bool set;
        uint32_t expected;
    };
    // The values are chosen against the first block's known fields. Flipping 0x01 in the data size
    // makes 32768 into 32769, flipping 0x10 in the unit count makes 8 into 24, and flipping 0x10
    // in the third byte of the stream length makes 0x8000 into 0x108000, more than the file holds.
    // The two stream cases step over the first block, whose random data is stored as it is, and
    // land inside the coded text of the second.
    const Case cases[] = {
        {"volume magic",
         {6},
         [](const FirstBlock&) -> uint64_t { return 1; },
         0x20,
         false,
         kNaBadArchive},
        {"block magic",
         {6},
         [](const FirstBlock& f) { return f.header; },
         0x01,
         false,
         kNaIoFailed},
        {"block data size",
         {6},
         [](const FirstBlock& f) { return f.header + 12; },
         0x01,
         false,
         kNaBadArchive},
        {"block data size far beyond the block",
         {6},
         [](const FirstBlock& f) { return f.header + 14; },
         0x7F,
         true,
         kNaBadArchive},
        {"unit count beyond the block",
         {6},
         [](const FirstBlock& f) { return f.header + 8; },
         0x10,
         false,
         kNaBadArchive},
        {"sectors per unit of 2^31",
         {6},
         [](const FirstBlock& f) { return f.header + 45; },
         0x80,
         true,
         kNaBadArchive},
        {"bitmap stream length",
         {6},
         [](const FirstBlock& f) { return f.bitmapChunk + 3; },
         0x40,
         true,
         kNaBadArchive},
        {"data stream length",
         {6},
         [](const FirstBlock& f) { return f.dataChunk + 2; },
         0x10,
         false,
         kNaBadArchive},
        {"stored bitmap: no unit present",
         {0},
         [](const FirstBlock& f) { return f.header + 95; },
         0x00,
         true,
         kNaBadArchive},
        {"zlib stream byte",
         {6},
         [](const FirstBlock& f) { return f.dataChunk + 8 + f.dataStored + 95 + 8 + 1 + 8 + 20; },
         0x55,
         false,
         kNaInternal},
        {"LZRW3 stream: a copy past the end",
         {10},
         [](const FirstBlock& f) { return f.dataChunk + 8 + f.dataStored + 95 + 8 + 1 + 8 + 4; },
         0xFF,
         true,
         kNaBadArchive},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Path("d" + std::to_string(n++) + ".vbf");
        ASSERT_EQ(WriteArchive(path, disk, c.o), 0u);
        Bytes file = ReadAll(path);
        // Locate reads chunk headers, which a level 0 archive does not have, so the stored case
        // uses the default offsets.
        const uint64_t at = c.at(c.o.level != 0 ? Locate(file) : FirstBlock{});
        // Guards the write below, should a change of layout move an offset past the end.
        ASSERT_LT(at, file.size());
        file[at] = c.set ? c.value : uint8_t(file[at] ^ c.value);
        ASSERT_TRUE(WriteAll(path, file));
        const std::string before = Sha256Of(path);
        Bytes back;
        EXPECT_EQ(ReadArchive(path, &back), c.expected);
        EXPECT_EQ(Sha256Of(path), before) << "reading wrote to the archive";
    }
}

TEST_F(ArcBlockTest, CutArchiveFails) {
    const Bytes disk = MakeDisk(8);
    const std::string path = Path("cut.vbf");
    ASSERT_EQ(WriteArchive(path, disk, {6}), 0u);
    Bytes file = ReadAll(path);
    // The cuts lose the last byte, as many bytes as a block header has, half of the file, and
    // everything from 50 bytes into the first block header. Which of the two codes comes back
    // depends on where the cut falls, so both are accepted.
    for (size_t cut :
         {file.size() - 1, file.size() - 95, file.size() / 2, size_t(kHeaderLength + 50)}) {
        SCOPED_TRACE(cut);
        Bytes part(file.begin(), file.begin() + long(cut));
        ASSERT_TRUE(WriteAll(path, part));
        Bytes back;
        uint32_t r = ReadArchive(path, &back);
        EXPECT_TRUE(r == kNaIoFailed || r == kNaBadArchive) << std::hex << r;
    }
}

TEST_F(ArcBlockTest, SplitArchiveFollowsItsLinks) {
    const Bytes disk = MakeDisk(32);  // 1 MiB of sectors
    const std::string path = Path("split.vbf");
    // 160 KiB parts: each holds a few blocks.
    ASSERT_EQ(WriteArchive(path, disk, {0, false, nullptr, 320}), 0u);
    // The list holds the parts after the first file, so the archive consists of at least four
    // files here.
    ASSERT_GE(m_volumes.parts.size(), 3u);
    std::vector<std::string> all = {path};
    all.insert(all.end(), m_volumes.parts.begin(), m_volumes.parts.end());
    // Leaves out the last file, which has no following part and so need not be filled up to the
    // limit.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        EXPECT_EQ(ReadAll(all[i]).size(), 320u * kSector)
            << all[i] << ": every part but the last ends at the limit";
    }
    EXPECT_LE(ReadAll(all.back()).size(), 320u * kSector);
    Bytes back;
    ASSERT_EQ(ReadArchive(path, &back), 0u);
    back.resize(disk.size());
    EXPECT_TRUE(back == disk);

    // A damaged link record: its length beyond the block's data.
    Bytes first = ReadAll(path);
    Bytes saved = first;
    // The link block is the last block before the filler; find it by its flags.
    uint64_t at = kHeaderLength;
    // Zero can stand for "not found" because blocks start behind the volume header.
    uint64_t link = 0;
    while (at + 95 <= first.size()) {
        const imgblk_ hb = BlockAt(first, at);
        const imgblk_* h = &hb;
        if (h->Type() == imgblk_::kTypeLink) {
            link = at;
            break;
        }
        // Level 0 blocks have no chunk headers, so a block's length is its header, its data and,
        // when flagged and not empty, one bitmap bit per unit rounded up to bytes. A full block of
        // 8 units takes 95 + 32768 + 1 = 32864 bytes.
        const bool bm = (h->flags & imgblk_::kFlagBitmap) != 0 && h->units != 0;
        at += 95 + h->dataSize + (bm ? (h->units + 7) / 8 : 0);
    }
    ASSERT_NE(link, 0u);
    // Makes the record claim at least 0x7F00 = 32512 bytes.
    first[link + 95 + 1] = 0x7F;  // record length high byte
    ASSERT_TRUE(WriteAll(path, first));
    back.clear();
    EXPECT_EQ(ReadArchive(path, &back), kNaBadArchive);

    // A link back to the part itself is a loop, not a longer archive.
    first = saved;
    {
        // The texts follow the fixed part of the link record, each ended by a zero byte.
        const uint64_t text = link + 95 + sizeof(imgref_);
        auto* p = reinterpret_cast<char*>(first.data() + text);
        std::string name(p + 1);  // after the empty leading text
        ASSERT_EQ(name, m_volumes.parts[0]);
        // The part's name is the first file's path with another four-character ending, so
        // replacing the ending makes the link name the file it is in. The length stays the same,
        // which keeps the record valid and leaves the loop as the reason for the refusal.
        std::memcpy(p + 1 + name.size() - 4, ".vbf", 4);
    }
    ASSERT_TRUE(WriteAll(path, first));
    back.clear();
    EXPECT_EQ(ReadArchive(path, &back), kNaBadArchive);

    // A missing middle part: the caller is asked and gives up.
    ASSERT_TRUE(WriteAll(path, saved));
    ASSERT_EQ(std::rename(m_volumes.parts[0].c_str(), (m_volumes.parts[0] + ".gone").c_str()), 0);
    back.clear();
    EXPECT_EQ(ReadArchive(path, &back), kNaCancelled);
}

TEST_F(ArcBlockTest, CutAfterEveryWriteNeverGivesWrongData) {
    const Bytes disk = MakeDisk(12);
    const Options o{6, true, nullptr, 160};  // signed, split into parts
    // How many changes a whole run makes.
    const int64_t budget = int64_t{1} << 40;
    m_volumes.writesLeft = budget;
    ASSERT_EQ(WriteArchive(Path("whole.vbf"), disk, o), 0u);
    const int64_t total = budget - m_volumes.writesLeft;
    // These two checks keep the test meaningful: there are enough cut points, and some of them
    // fall around the change to another part.
    ASSERT_GT(total, 20);
    ASSERT_GE(m_volumes.parts.size(), 1u);

    // Includes both ends: 0 fails at the first write, and total lets all of them through, so that
    // round has to succeed.
    for (int64_t k = 0; k <= total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        TempDir dir;
        const std::string path = dir / "c.vbf";
        // Starts from fresh state so that parts recorded by the previous round are not carried
        // over.
        m_volumes = Volumes{};
        m_volumes.writesLeft = k;
        const uint32_t wrote = WriteArchive(path, disk, o);
        // Lifts the write limit before the archive is read.
        m_volumes.writesLeft = -1;
        if (k == total) {
            EXPECT_EQ(wrote, 0u);
        }
        // Filled to full size with a marker byte. Blocks that were never handed out keep it and
        // can be told from blocks of zeros, which are valid data on this disk.
        Bytes back(disk.size(), 0xEE);
        const uint32_t r = ReadArchive(path, &back);
        if (k == total) {
            EXPECT_EQ(r, 0u);
        }
        back.resize(disk.size());
        // Read to its end, it is whole: a cut that spared every block and
        // the end block (only a header rewrite lost) still reads cleanly.
        if (r == 0) {
            EXPECT_TRUE(back == disk) << "a cut archive read as whole with other data";
        }
        // Every block handed out is the source's; the rest was never read.
        for (size_t at = 0; at < disk.size(); at += kBlockBytes) {
            const bool same = std::memcmp(back.data() + at, disk.data() + at, kBlockBytes) == 0;
            const bool untouched =
                std::all_of(back.begin() + long(at), back.begin() + long(at + kBlockBytes),
                            [](uint8_t b) { return b == 0xEE; });
            ASSERT_TRUE(same || untouched) << "block at " << at << " is wrong";
        }
    }
}

TEST_F(ArcBlockTest, SignatureIsZlibsCrcOfTheStoredData) {
    const Bytes disk = MakeDisk(2);
    const std::string path = Path("crc.vbf");
    ASSERT_EQ(WriteArchive(path, disk, {0, true}), 0u);
    const Bytes file = ReadAll(path);
    const imgblk_ h = BlockAt(file, kHeaderLength);
    const uint32_t crc = uint32_t(crc32(0L, disk.data(), kBlockBytes));
    uint32_t stored = 0;
    // The CRC takes the first four bytes of the signature field, and the next four must be zero.
    std::memcpy(&stored, h.signature, 4);
    EXPECT_EQ(stored, crc);
    EXPECT_EQ(std::memcmp(h.signature + 4, "\0\0\0\0", 4), 0);
    // The second block holds its present units back to back; its signature
    // covers exactly those bytes.
    const uint64_t second = kHeaderLength + 95 + 1 + kBlockBytes;
    const imgblk_ h2 = BlockAt(file, second);
    std::memcpy(&stored, h2.signature, 4);
    EXPECT_EQ(stored, uint32_t(crc32(0L, file.data() + second + 96, h2.dataSize)));
}

TEST_F(ArcBlockTest, AbortedArchiveEndsWithItsCode) {
    const std::string path = Path("ab.vbf");
    auto ref = MakeRef(path);
    archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, 6);
    auto header = MakeHeader(kHeaderLength, 600, 16, kBlockSectors);
    Bytes data(kBlockBytes, 0x42);
    {
        CHDArchive arc;
        ASSERT_EQ(arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
                  0u);
        imgblk_ h{};
        h.flags = imgblk_::kFlagCompressed;
        h.units = kUnits;
        h.sectorsPerUnit = kSpu;
        ASSERT_EQ(arc.SequenceWriteBlock(&h, nullptr, data.data(), nullptr), 0u);
        // Has to come before the end of the scope: the end block written there then carries the
        // abort code instead of a normal end.
        arc.SetErrorFlag();
    }
    p.readOnly = 1;
    CHDArchive arc;
    ASSERT_EQ(arc.OpenArchive(&p, nullptr, nullptr, nullptr, 0), 0u);
    Bytes out(kBlockBytes);
    imgblk_ h{};
    // Data written before the abort stays readable, and the abort is reported only where the end
    // would be.
    ASSERT_EQ(arc.SequenceReadBlock(&h, nullptr, out.data(), nullptr), 0u);
    EXPECT_EQ(out, data);
    EXPECT_EQ(arc.SequenceReadBlock(&h, nullptr, out.data(), nullptr), kNaAborted);
}

TEST_F(ArcBlockTest, MutatedArchivesNeverCrashTheReader) {
    const Bytes disk = MakeDisk(6);
    // Covers signed zlib, LZRW3 and enciphered run-length archives, so the changed bytes reach
    // different decoders.
    const Options kinds[] = {{6, true}, {10}, {1, false, "key"}};
    // With a fixed seed a failing round comes back with the same bytes in the next run.
    std::mt19937 rng(2027);
    int n = 0;
    for (const auto& o : kinds) {
        const std::string path = Path("m" + std::to_string(n++) + ".vbf");
        ASSERT_EQ(WriteArchive(path, disk, o), 0u);
        const Bytes good = ReadAll(path);
        for (int round = 0; round < 150; ++round) {
            // Starts from the good archive each time, so damage does not add up over the rounds.
            Bytes file = good;
            const int flips = 1 + int(rng() % 4);
            for (int k = 0; k < flips; ++k) {
                // Mostly the header and the first blocks, where the
                // lengths are.
                const size_t at =
                    rng() % 2 == 0 ? rng() % (kHeaderLength + 400) : rng() % file.size();
                file[at] = uint8_t(rng());
            }
            ASSERT_TRUE(WriteAll(path, file));
            Bytes back(disk.size(), 0);
            // The code is not checked, since a changed byte may or may not matter. The test passes
            // if the read returns at all.
            ReadArchive(path, &back, o.key);
        }
    }
}

// Writes as the first versions did: chunk headers of nine bytes.
class OldArchive : public CHDArchive {
public:
    // Call it after CreateArchive and before the first block, so that the chunks of all data
    // blocks get the same header size.
    void UseNineByteChunks() { m_chunkHeaderSize = 9; }
};

TEST_F(ArcBlockTest, OldVersionsReadWithTheirChunkHeaders) {
    const Bytes disk = MakeDisk(4);
    const std::string path = Path("old.vbf");
    auto ref = MakeRef(path);
    archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, 6);
    auto header = MakeHeader(kHeaderLength, 600, 16, kBlockSectors);
    {
        OldArchive arc;
        ASSERT_EQ(arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
                  0u);
        arc.UseNineByteChunks();
        for (size_t at = 0; at < disk.size(); at += kBlockBytes) {
            Bytes bitmap = BitmapOf(disk.data() + at);
            imgblk_ h{};
            h.flags = imgblk_::kFlagBitmap | imgblk_::kFlagCompressed;
            h.start = at / kSector;  // the writer always keeps the wide start
            h.units = kUnits;
            // The wide field stays zero, so the unit size has to come from this byte both when
            // writing and when reading.
            h.legacySectorsPerUnit = kSpu;  // the legacy byte alone
            ASSERT_EQ(arc.WriteBlock(&h, bitmap.data(), nullptr, disk.data() + at, nullptr), 0u);
        }
    }
    Bytes file = ReadAll(path);
    const uint32_t version = 0x10005;
    // The version is at offset 4 of the volume header. It is patched in afterwards because the
    // writer does not know that it is imitating an old one; the reader picks the chunk header size
    // by it.
    std::memcpy(file.data() + 4, &version, 4);
    ASSERT_TRUE(WriteAll(path, file));
    Bytes back;
    ASSERT_EQ(ReadArchive(path, &back), 0u);
    back.resize(disk.size());
    EXPECT_TRUE(back == disk);
    // The same bytes as a current version misread their chunk headers.
    const uint32_t current = 0x30001;
    std::memcpy(file.data() + 4, &current, 4);
    ASSERT_TRUE(WriteAll(path, file));
    back.clear();
    // The reader takes 8-byte chunk headers here and is off by one byte from the first chunk on.
    // Which code results is left open.
    EXPECT_NE(ReadArchive(path, &back), 0u);
}

TEST_F(ArcBlockTest, BlocksBeyondTheBlockSizeAreRefusedBothWays) {
    const Bytes disk = MakeDisk(2);
    const std::string path = Path("big.vbf");
    ASSERT_EQ(WriteArchive(path, disk, {0}), 0u);
    // The header claims 2^31 sectors per block and the first block 2 GiB
    // of data, consistently: still no buffer of that size is made.
    Bytes file = ReadAll(path);
    const uint32_t spb = 0x80000000;
    // The header's sectors per block are at offset 24. Raising them as well means that a
    // comparison of the block with the header alone finds nothing wrong.
    std::memcpy(file.data() + 24, &spb, 4);
    imgblk_ h = BlockAt(file, kHeaderLength);
    // Without the bitmap all units count as present, so the data size must be units times unit
    // size: 0x80000 * 4096 = 0x80000000, which matches the field set below.
    h.flags &= uint8_t(~imgblk_::kFlagBitmap);
    h.units = 0x80000;  // × 4 KiB
    h.dataSize = 0x80000000;
    std::memcpy(file.data() + kHeaderLength, &h, sizeof(h));
    ASSERT_TRUE(WriteAll(path, file));
    Bytes back;
    EXPECT_EQ(ReadArchive(path, &back), kNaBadArchive);

    // A writer does not make such a block.
    auto ref = MakeRef(Path("w.vbf"));
    archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes);
    auto header = MakeHeader(kHeaderLength, 600, 16, kBlockSectors);
    CHDArchive arc;
    ASSERT_EQ(arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
              0u);
    // Large enough for the oversized block, so the refusal is about the block size and not about a
    // short buffer.
    Bytes data(2 * kBlockBytes);
    imgblk_ b{};
    // 16 units of 8 sectors make 128 sectors, twice what the header allows.
    b.units = 2 * kUnits;
    b.sectorsPerUnit = kSpu;
    EXPECT_EQ(arc.SequenceWriteBlock(&b, nullptr, data.data(), nullptr), kNaBadParam);
    b.units = kUnits;
    // The refused call must leave the archive usable, so the same block with the right unit count
    // goes through.
    EXPECT_EQ(arc.SequenceWriteBlock(&b, nullptr, data.data(), nullptr), 0u);
}

TEST_F(ArcBlockTest, LegacyStartAndUnitFieldsRead) {
    const Bytes disk = MakeDisk(4);
    const std::string path = Path("legacy.vbf");
    ASSERT_EQ(WriteArchive(path, disk, {0}), 0u);
    Bytes file = ReadAll(path);
    // Every data block as older writers stored it: the 32-bit start, the
    // one-byte sectors per unit, the wide fields unset.
    uint64_t at = kHeaderLength;
    int blocks = 0;
    for (;;) {
        imgblk_ h = BlockAt(file, at);
        ASSERT_EQ(+h.magic, 0x4256);
        // A block without units is the end block. It keeps its form, so only the data blocks are
        // rewritten.
        if (h.units == 0) {
            break;
        }
        // Taken before the fields are changed. The bitmap term needs no test of the flag because
        // WriteArchive gives every data block a bitmap.
        const uint64_t size = 95 + h.dataSize + (h.units + 7) / 8;
        h.legacyStart = uint32_t(h.start);
        // A reader that used the wide start in spite of the cleared flag would place the block far
        // outside the disk, so a mistake cannot go unnoticed.
        h.start = 0xDEADBEEF;
        h.flags &= uint8_t(~imgblk_::kFlagStart64);
        h.legacySectorsPerUnit = uint8_t(h.sectorsPerUnit);
        // Zero in the wide field sends the reader to the one-byte field.
        h.sectorsPerUnit = 0;
        std::memcpy(file.data() + at, &h, sizeof(h));
        at += size;
        ++blocks;
    }
    ASSERT_EQ(blocks, 4);
    ASSERT_TRUE(WriteAll(path, file));
    Bytes back;
    ASSERT_EQ(ReadArchive(path, &back), 0u);
    back.resize(disk.size());
    EXPECT_TRUE(back == disk);
}

TEST_F(ArcBlockTest, EncipheredSplitArchiveWithFillers) {
    const Bytes disk = MakeDisk(24);
    const std::string path = Path("esplit.vbf");
    ASSERT_EQ(WriteArchive(path, disk, {6, true, "key", 200}), 0u);
    ASSERT_GE(m_volumes.parts.size(), 2u);
    // The first file ends exactly at 200 sectors, or 102400 bytes, so the filler brings an
    // enciphered part to its limit too.
    EXPECT_EQ(ReadAll(path).size(), 200u * kSector);
    Bytes back;
    // Without the key the read must end in its own code, not in one for damaged data.
    EXPECT_EQ(ReadArchive(path, &back), kNaBadKey);
    ASSERT_EQ(ReadArchive(path, &back, "key"), 0u);
    back.resize(disk.size());
    EXPECT_TRUE(back == disk);
}

// Runs zlib-flate over a file; its output, or empty on failure.
Bytes ZlibFlate(const std::string& dir, const char* mode, const Bytes& in) {
    const std::string from = dir + "/flate.in";
    const std::string to = dir + "/flate.out";
    if (!WriteAll(from, in)) {
        return {};
    }
    const std::string cmd = std::string("zlib-flate ") + mode + " < " + from + " > " + to;
    if (std::system(cmd.c_str()) != 0) {
        return {};
    }
    return ReadAll(to);
}

TEST_F(ArcBlockTest, ZlibChunksAgreeWithZlibFlate) {
    ORV_REQUIRE_TOOL("zlib-flate");
    const Bytes disk = MakeDisk(8);
    const std::string path = Path("zf.vbf");
    ASSERT_EQ(WriteArchive(path, disk, {6}), 0u);
    const Bytes file = ReadAll(path);
    auto le32 = [&](const Bytes& b, uint64_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    // Every zlib data stream inflates, by zlib-flate, to the block's present
    // units back to back.
    Bytes rebuilt(file.begin(), file.begin() + kHeaderLength);
    uint64_t at = kHeaderLength;
    int checked = 0;
    int replaced = 0;
    for (uint32_t b = 0;; ++b) {
        const imgblk_ h = BlockAt(file, at);
        if (h.units == 0) {
            // Copies the end block and whatever follows it unchanged.
            rebuilt.insert(rebuilt.end(), file.begin() + long(at), file.end());
            break;
        }
        const uint64_t bm = at + 95;
        const uint64_t dc = bm + 8 + le32(file, bm);
        const uint32_t stored = le32(file, dc);
        const uint32_t method = le32(file, dc + 4);
        Bytes expected;
        // The bitmap is worked out from the disk instead of being decoded from the file. This
        // relies on block b of the archive being block b of the disk, as WriteArchive writes them.
        const Bytes bitmap = BitmapOf(disk.data() + size_t(b) * kBlockBytes);
        for (uint32_t u = 0; u < kUnits; ++u) {
            if ((bitmap[u / 8] >> (u % 8) & 1) != 0) {
                const uint8_t* q = disk.data() + size_t(b) * kBlockBytes + u * kUnitBytes;
                expected.insert(expected.end(), q, q + kUnitBytes);
            }
        }
        rebuilt.insert(rebuilt.end(), file.begin() + long(at), file.begin() + long(dc));
        Bytes chunk(file.begin() + long(dc + 8), file.begin() + long(dc + 8 + stored));
        // For a zlib stream this field is the stored length plus 8, so it is above 2 for any
        // stream. Chunks with a smaller value, such as the random blocks with method 0, are copied
        // as they are.
        if (method > 2) {
            EXPECT_EQ(method, stored + 8);
            EXPECT_TRUE(ZlibFlate(m_tmp.path(), "-uncompress", chunk) == expected) << "block " << b;
            ++checked;
            // The same data deflated by zlib-flate instead reads back too.
            Bytes theirs = ZlibFlate(m_tmp.path(), "-compress=9", expected);
            ASSERT_FALSE(theirs.empty());
            const uint32_t n = uint32_t(theirs.size());
            // Both fields must describe the new stream, or the reader would miss the next block.
            // The block header can stay, since its data size counts the bytes before coding and
            // the archive is unsigned.
            const uint32_t m = n + 8;
            rebuilt.insert(rebuilt.end(), reinterpret_cast<const uint8_t*>(&n),
                           reinterpret_cast<const uint8_t*>(&n) + 4);
            rebuilt.insert(rebuilt.end(), reinterpret_cast<const uint8_t*>(&m),
                           reinterpret_cast<const uint8_t*>(&m) + 4);
            rebuilt.insert(rebuilt.end(), theirs.begin(), theirs.end());
            ++replaced;
        } else {
            rebuilt.insert(rebuilt.end(), file.begin() + long(dc),
                           file.begin() + long(dc + 8 + stored));
        }
        // Steps by the length in the original file, not by that of the replaced stream.
        at = dc + 8 + stored;
    }
    // Of the 8 blocks, 1 and 5 are text and shrink, so at least two zlib streams must have been
    // compared.
    EXPECT_GE(checked, 2);
    ASSERT_TRUE(WriteAll(path, rebuilt));
    Bytes back;
    ASSERT_EQ(ReadArchive(path, &back), 0u);
    back.resize(disk.size());
    EXPECT_TRUE(back == disk) << replaced << " streams of zlib-flate";
}

}  // namespace
