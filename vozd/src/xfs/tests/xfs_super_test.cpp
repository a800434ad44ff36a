// The superblock object over images mkfs.xfs makes: the geometry, counts
// and group headers equal what xfs_db reads, the address conversions agree
// with xfs_db's, and damaged or foreign superblocks are refused with a code.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "testing/tools.h"
#include "vozd/src/xfs/tests/xfs_test_util.h"
#include "vozd/src/xfs/xfs_fs.h"
#include "vozd/src/xfs/xfs_super.h"

namespace {

using xfs_test::kSbin;
using xfs_test::Mounted;

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::Result;
using VOZD::Xfs::CXfsSuperBlock;

// Each test runs this first, because both the images and the expected values come from these two
// programs.
#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkfs.xfs", "xfs_db")

// The "name = value" lines xfs_db prints.
std::map<std::string, std::string> XfsDb(const std::string& image, const std::string& commands) {
    std::string out;
    // The commands go into the shell line unquoted, so a caller quotes any command holding a space
    // itself, as in -c 'agf 3' -c p. The -r flag keeps xfs_db from writing to the image, and its
    // messages on stderr are dropped so that they cannot pass for fields.
    RunShell(kSbin + "xfs_db -r " + commands + " " + Quote(image) + " 2>/dev/null", &out);
    std::map<std::string, std::string> fields;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        // A last line without a newline runs to the end of the output; pos then becomes one past
        // the size and ends the loop.
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(pos, end - pos);
        // The line splits at its first " = ", so "blocksize = 4096" stores "4096" under
        // "blocksize". Lines without the separator are skipped, and a name printed twice keeps its
        // later value.
        const size_t eq = line.find(" = ");
        if (eq != std::string::npos) {
            fields[line.substr(0, eq)] = line.substr(eq + 3);
        }
        pos = end + 1;
    }
    return fields;
}

// Base 0 takes decimal as well as 0x-prefixed text. Empty text throws std::invalid_argument, so a
// field xfs_db did not print stops the test instead of comparing as zero.
uint64_t Num(const std::string& s) {
    return std::stoull(s, nullptr, 0);
}

// The superblock object mounted straight over an image file.

std::string MakeImage(const TempDir& dir, const std::string& name, const std::string& options,
                      uint64_t mib = 600) {
    const std::string image = dir / name;
    // The file is sparse, so an image of 600 MiB takes up little disk space until something is
    // written to it.
    RunShell("truncate -s " + std::to_string(mib) + "M " + Quote(image));
    // The -f flag lets mkfs.xfs overwrite a filesystem already in the file, which happens when a
    // loop makes an image again under the same name. The check is an EXPECT because an ASSERT
    // cannot return from a function with a result; the path comes back even when mkfs.xfs failed.
    EXPECT_EQ(RunShell(kSbin + "mkfs.xfs -q -f " + options + " " + Quote(image) + " 2>&1"), 0)
        << options;
    return image;
}

// Reads 16 bytes at u and gives the lower-case form with dashes, ready for a plain text comparison
// with xfs_db's uuid field. The 36 characters and the terminator fit in the 40-byte buffer.
std::string UuidText(const uint8_t* u) {
    char text[40];
    std::snprintf(text, sizeof(text),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    return text;
}

// A sparse copy of `image` whose bytes at `offset` are `bytes`.
std::string PatchedCopy(const TempDir& dir, const std::string& image, uint64_t offset,
                        const std::string& bytes) {
    // The name is fixed, so each call replaces the previous patched copy in the same directory. A
    // caller must be done with one copy before it asks for the next.
    const std::string copy = dir / "patched.img";
    RunShell("cp --sparse=always " + Quote(image) + " " + Quote(copy));
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the copy to nothing. The stream closes when the function returns, so the bytes have been
    // written out before the caller mounts the copy.
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return copy;
}

// Reads length bytes from offset. The string is filled with zeros beforehand, so when the file
// ends early the missing tail reads as zero bytes and the result still has the full length.
std::string HeadOf(const std::string& image, size_t length, uint64_t offset = 0) {
    std::ifstream f(image, std::ios::binary);
    f.seekg(std::streamoff(offset));
    std::string bytes(length, '\0');
    f.read(bytes.data(), std::streamsize(length));
    return bytes;
}

// One way to make an image: the name labels failures and names the file, the options go to
// mkfs.xfs, and the version is what the mounted superblock must report.
struct Flavour {
    const char* name;
    const char* options;
    uint8_t version;
};

// v5 with checksums, v4 without, small blocks with 4 KiB sectors' worth of
// group headers spread over several blocks, and many groups.
const Flavour kFlavours[] = {
    {"v5", "-m bigtime=0 -L label", 5},
    {"v4", "-m crc=0 -L twelve_chars", 4},
    {"v5_1k", "-m bigtime=0 -b size=1024 -d agcount=7 -l size=64m", 5},
    {"v5_4ksect", "-m bigtime=0 -s size=4096 -i size=1024", 5},
};

// What the mount reads equals what xfs_db reports, group by group.
TEST(XfsSuper, MountAgreesWithXfsDb) {
    NEED_TOOLS();
    TempDir dir;
    for (const Flavour& f : kFlavours) {
        SCOPED_TRACE(f.name);
        const std::string image = MakeImage(dir, std::string(f.name) + ".img", f.options);
        auto sb = XfsDb(image, "-c sb -c p");
        // An empty map means xfs_db printed no fields, and there would be nothing to compare the
        // mount with.
        ASSERT_FALSE(sb.empty());
        Mounted m(image);
        // The accessors below need a mounted superblock, so a failed mount ends the test here and
        // prints the captured log lines.
        ASSERT_EQ(m.rc, api::kOk) << m.svc.capture.lines;
        CXfsSuperBlock* s = m.super;
        EXPECT_EQ(s->Version(), f.version);
        EXPECT_EQ(s->GetBlockSize(), Num(sb["blocksize"]));
        EXPECT_EQ(s->GetBlocksCount(), Num(sb["dblocks"]));
        EXPECT_EQ(s->GetFreeBlocksCount(), Num(sb["fdblocks"]));
        EXPECT_EQ(s->GetUsedInodesCount(), Num(sb["icount"]));
        EXPECT_EQ(s->GetFreeInodesCount(), Num(sb["ifree"]));
        EXPECT_EQ(s->GetInodesCount(), Num(sb["icount"]) + Num(sb["ifree"]));
        EXPECT_EQ(s->AgCount(), Num(sb["agcount"]));
        EXPECT_EQ(s->AgBlocks(), Num(sb["agblocks"]));
        EXPECT_EQ(s->SectorSize(), Num(sb["sectsize"]));
        EXPECT_EQ(s->InodeSize(), Num(sb["inodesize"]));
        EXPECT_EQ(s->RootInode(), Num(sb["rootino"]));
        EXPECT_EQ(UuidText(s->Sb() + VOZD::Xfs::kSbUuid), sb["uuid"]);
        EXPECT_TRUE(s->IsReadOnly(0));
        // Group numbers run from 0 to AgCount() - 1; the first number past them gives null rather
        // than a group.
        EXPECT_EQ(s->GetAg(s->AgCount()), nullptr);
        for (uint32_t ag = 0; ag < s->AgCount(); ++ag) {
            auto agf = XfsDb(image, "-c 'agf " + std::to_string(ag) + "' -c p");
            const VOZD::Xfs::CXfsGroup* g = s->GetAg(ag);
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->Number(), ag);
            // AgfWord takes a byte offset into the group's free space header, not a word index:
            // the 32-bit length is at 12, the roots of the by-block and by-size free space trees
            // at 16 and 20, and the free block count at 52.
            EXPECT_EQ(g->AgfWord(12), Num(agf["length"])) << ag;
            EXPECT_EQ(g->AgfWord(16), Num(agf["bnoroot"])) << ag;
            EXPECT_EQ(g->AgfWord(20), Num(agf["cntroot"])) << ag;
            EXPECT_EQ(g->AgfWord(52), Num(agf["freeblks"])) << ag;
        }
    }
}

// Block and inode addresses as xfs_db converts them, for blocks in every
// group and inodes in the first and last.
TEST(XfsSuper, AddressesAgreeWithXfsDb) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image =
        MakeImage(dir, "a.img", "-m bigtime=0 -b size=1024 -d agcount=7 -l size=64m");
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CXfsSuperBlock* s = m.super;
    const uint64_t bs = s->GetBlockSize();
    for (uint32_t ag = 0; ag < s->AgCount(); ++ag) {
        // The first, second, middle and last block of a group; the first and last are where an
        // error of one would cross into a neighbouring group.
        for (uint32_t within : {0u, 1u, s->AgBlocks() / 2, s->AgBlocks() - 1}) {
            // A logical block number keeps the group number above AgBlockLog() bits, while a
            // physical one counts blocks without gaps. With groups of 1000 blocks and a log of 10,
            // block 5 of group 2 is logical 2 * 1024 + 5 = 2053 but physical 2 * 1000 + 5 = 2005.
            const uint64_t fsb = (uint64_t(ag) << s->AgBlockLog()) | within;
            if (!s->IsValidLogicalBlock(fsb)) {
                continue;  // past the end of a short last group
            }
            std::string out;
            RunShell(kSbin + "xfs_db -r -c 'convert fsb " + std::to_string(fsb) + " daddr' " +
                         Quote(image),
                     &out);
            // The decimal value is read from the parentheses in xfs_db's answer.
            const uint64_t daddr = std::stoull(out.substr(out.find('(') + 1));
            uint32_t inGroup = 0;
            const uint64_t linear = s->LogicalToPhysicalBlock(fsb, &inGroup);
            // A daddr counts units of 512 bytes whatever the block size, so both sides are turned
            // into bytes. With 1024-byte blocks, physical block 2005 is daddr 4010, and both give
            // byte 2053120.
            EXPECT_EQ(linear * bs, daddr * 512) << fsb;
            EXPECT_EQ(inGroup, within);
            EXPECT_EQ(s->PhysicalToLogicalBlock(linear), fsb);
        }
    }
    const uint64_t lastAgIno = (uint64_t(s->AgCount() - 1) << (s->AgBlockLog() + 3)) | 0x85;
    for (uint64_t ino : {s->RootInode(), s->RootInode() + 3, lastAgIno}) {
        std::string out;
        RunShell(
            kSbin + "xfs_db -r -c 'convert ino " + std::to_string(ino) + " byte' " + Quote(image),
            &out);
        const uint64_t byte = std::stoull(out.substr(out.find('(') + 1));
        uint64_t block = 0;
        uint32_t offset = 0;
        s->GetInodeAddress(ino, &block, &offset);
        // The inode's place comes back as a physical block and a byte offset inside it; joined,
        // they must give the byte address xfs_db prints.
        EXPECT_EQ(block * bs + offset, byte) << ino;
    }
    // Reads stop at the volume's end and at holes between groups.
    std::string buffer(bs * 2, '\0');
    EXPECT_EQ(s->ReadLogicalBlocks(0, buffer.data(), 2), api::kOk);
    EXPECT_EQ(std::memcmp(buffer.data(), "XFSB", 4), 0);
    // The group number here is AgCount(), one past the last group, so even a single block must be
    // refused.
    EXPECT_NE(s->ReadLogicalBlocks(uint64_t(s->AgCount()) << s->AgBlockLog(), buffer.data(), 1),
              api::kOk);
    // The first block of this read is the last of the volume and valid by itself; the second lies
    // past the end. The whole range has to be checked, not just its start.
    EXPECT_NE(
        s->ReadLogicalBlocks(s->PhysicalToLogicalBlock(s->GetBlocksCount() - 1), buffer.data(), 2),
        api::kOk);
}

// The CRC-32C over a buffer with its CRC field read as zero is what the
// on-disk superblock stores.
TEST(XfsSuper, Crc32cOfSuperblock) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir, "c.img", "-m bigtime=0");
    const std::string bytes = HeadOf(image, 512);
    uint32_t stored = 0;
    // The checksum is stored little-endian, unlike the big-endian fields around it, so the loop
    // starts with the highest byte at offset 3.
    for (int i = 3; i >= 0; --i) {
        stored = stored << 8 | uint8_t(bytes[VOZD::Xfs::kSbCrc + i]);
    }
    // The last argument is the offset of the checksum field, whose four bytes count as zero.
    // Without that the result would depend on the checksum already stored there.
    EXPECT_EQ(CXfsSuperBlock::CalculateCrc32c(bytes.data(), 512, VOZD::Xfs::kSbCrc), stored);
}

// Writes the low width bytes of v big-endian at off, last byte first, and drops any higher bytes.
// For example, 4097 in four bytes becomes 00 00 10 01.
void PutBe(std::string& b, size_t off, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        b[off + i] = char(v & 0xFF);
        v >>= 8;
    }
}

// Recomputes the checksum over the first 512 bytes and stores it little-endian. It must run after
// the other changes to b, since a later change would make the checksum stale again.
void RenewCrc(std::string& b) {
    const uint32_t crc = CXfsSuperBlock::CalculateCrc32c(b.data(), 512, VOZD::Xfs::kSbCrc);
    for (int i = 0; i < 4; ++i) {
        b[VOZD::Xfs::kSbCrc + i] = char(crc >> (8 * i));
    }
}

// Damaged, foreign and unsupported superblocks: each refusal has its code
// and the mount never reads past what it checked.
TEST(XfsSuper, RefusesBadSuperblocks) {
    NEED_TOOLS();
    TempDir dir;
    const std::string v5 = MakeImage(dir, "v5.img", "-m bigtime=0");
    const std::string v4 = MakeImage(dir, "v4.img", "-m crc=0");
    const std::string bigtime = MakeImage(dir, "bt.img", "-m bigtime=1");
    {
        // A volume with bigtime is refused as not recognised, which is why the v5 images that the
        // other tests mount are made with bigtime=0.
        Mounted m(bigtime);
        EXPECT_EQ(m.rc, api::kErrNotRecognised) << "bigtime";
    }
    struct Case {
        const char* name;
        // Picks the image to damage. A v4 superblock has no checksum, so a changed field there
        // reaches the check on that field directly.
        bool onV5;
        // On a v5 image a renewed checksum lets the mount get as far as the damaged field. Left
        // stale, the checksum itself is what must be refused.
        bool renewCrc;
        void (*patch)(std::string&);
        Result expected;
    };
    // Each patch breaks one rule. Flipping a bit at offset 108 changes only the label, so nothing
    // but the checksum can reveal it. The low four bits of 0xB4A6 are the version, 6. A block size
    // of 4097 and an inode size of 300 are not powers of two. A group size log of 3 covers at most
    // 8 blocks, far fewer than a group has here, and 2^40 blocks are more than the groups can
    // hold.
    const Case cases[] = {
        {"crc mismatch", true, false, [](std::string& b) { b[108] ^= 1; }, api::kErrInconsistent},
        {"crc zero", true, false, [](std::string& b) { PutBe(b, 224, 0, 4); },
         api::kErrInconsistent},
        {"magic", true, true, [](std::string& b) { b[0] = 'Y'; }, api::kErrNotRecognised},
        {"version 6", false, false, [](std::string& b) { PutBe(b, 100, 0xB4A6, 2); },
         api::kErrNotRecognised},
        {"mkfs in progress", false, false, [](std::string& b) { b[126] = 1; },
         api::kErrInconsistent},
        {"incompat bit", true, true, [](std::string& b) { PutBe(b, 216, 0x23, 4); },
         api::kErrNotRecognised},
        {"sector size 0", true, true, [](std::string& b) { PutBe(b, 102, 0, 2); },
         api::kErrInconsistent},
        {"sector above block", false, false, [](std::string& b) { PutBe(b, 102, 8192, 2); },
         api::kErrInconsistent},
        {"block size", false, false, [](std::string& b) { PutBe(b, 4, 4097, 4); },
         api::kErrInconsistent},
        {"inode size", false, false, [](std::string& b) { PutBe(b, 104, 300, 2); },
         api::kErrInconsistent},
        {"dblocks 0", false, false, [](std::string& b) { PutBe(b, 8, 0, 8); },
         api::kErrInconsistent},
        {"dblocks past groups", false, false,
         [](std::string& b) { PutBe(b, 8, uint64_t(1) << 40, 8); }, api::kErrInconsistent},
        {"agcount 0", false, false, [](std::string& b) { PutBe(b, 88, 0, 4); },
         api::kErrInconsistent},
        {"agcount huge", false, false, [](std::string& b) { PutBe(b, 88, 0xFFFFFFFF, 4); },
         api::kErrInconsistent},
        {"agblocks above agblklog", false, false, [](std::string& b) { b[124] = 3; },
         api::kErrInconsistent},
        {"agblklog 40", false, false, [](std::string& b) { b[124] = 40; }, api::kErrInconsistent},
        {"inodes per block", false, false, [](std::string& b) { PutBe(b, 106, 4, 2); },
         api::kErrInconsistent},
        {"inopblog", false, false, [](std::string& b) { b[123] = 200; }, api::kErrInconsistent},
        {"root inode past groups", false, false,
         [](std::string& b) { PutBe(b, 56, uint64_t(1) << 60, 8); }, api::kErrInconsistent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh copy of the first 512 bytes, so damage from one case does
        // not carry over into the next.
        std::string bytes = HeadOf(c.onV5 ? v5 : v4, 512);
        c.patch(bytes);
        if (c.renewCrc) {
            RenewCrc(bytes);
        }
        Mounted m(PatchedCopy(dir, c.onV5 ? v5 : v4, 0, bytes));
        EXPECT_EQ(m.rc, c.expected);
    }
}

// A group header that is damaged, misplaced or past a cut image fails the
// mount; the volume's other groups do not hide it.
TEST(XfsSuper, RefusesBadGroupHeaders) {
    NEED_TOOLS();
    TempDir dir;
    const std::string v5 = MakeImage(dir, "v5.img", "-m bigtime=0 -d agcount=4");
    const std::string v4 = MakeImage(dir, "v4.img", "-m crc=0 -d agcount=4");
    Mounted good(v5);
    ASSERT_EQ(good.rc, api::kOk);
    // The byte address where the last group starts. It is taken from the v5 image but serves the
    // v4 one as well, since both have the same size, block size and group count: 153600 blocks of
    // 4 KiB in 4 groups give 3 * 38400 * 4096 = 471859200.
    const uint64_t lastAg =
        uint64_t(good.super->AgCount() - 1) * good.super->AgBlocks() * good.super->GetBlockSize();
    struct Case {
        const char* name;
        bool onV5;
        size_t offset;  // from the last group's start
        // This is XORed into the byte on disk, not stored as it is, so a value other than zero is
        // certain to change the byte.
        char value;
        Result expected;
    };
    // Offsets 512 and 1024 are the group's second and third sectors, holding the free space header
    // and the inode header. The checksum cases need v5; the others use v4, where no checksum
    // mismatch can come before the check being tested.
    const Case cases[] = {
        {"agf crc", true, 512 + 100, 1, api::kErrInconsistent},
        {"agi crc", true, 1024 + 100, 1, api::kErrInconsistent},
        {"agf magic", false, 512, 'Y', api::kErrNotRecognised},
        {"agi magic", false, 1024, 'Y', api::kErrNotRecognised},
        {"agf version", false, 512 + 7, 2, api::kErrNotRecognised},
        {"agf seqno", false, 512 + 11, 9, api::kErrInconsistent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& image = c.onV5 ? v5 : v4;
        std::string byte = HeadOf(image, 1, lastAg + c.offset);
        // In the seqno case the low byte of the group number, 3 for the last of four groups,
        // becomes 3 ^ 9 = 10 and no longer matches the group's position. In the version case 1 ^ 2
        // gives 3.
        byte[0] ^= c.value;
        Mounted m(PatchedCopy(dir, image, lastAg + c.offset, byte));
        EXPECT_EQ(m.rc, c.expected);
    }
    // Cut before the last group: its header cannot be read.
    const std::string cut = dir / "cut.img";
    // The file now ends exactly where the last group starts. The superblock is intact and still
    // counts that group, so the failure has to come from reading the group's header.
    RunShell("cp --sparse=always " + Quote(v5) + " " + Quote(cut) + " && truncate -s " +
             std::to_string(lastAg) + " " + Quote(cut));
    Mounted m(cut);
    // Only failure is required here, not a particular code.
    EXPECT_NE(m.rc, api::kOk);
    // A cut superblock.
    ASSERT_TRUE(WriteFile(cut, HeadOf(v5, 100)));
    Mounted tiny(cut);
    EXPECT_NE(tiny.rc, api::kOk);
}

// Every changing operation is refused; a remount reads the volume again.
TEST(XfsSuper, ReadOnlyAndRemount) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir, "r.img", "-m bigtime=0");
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk);
    uint64_t first = 0;
    uint64_t count = 0;
    EXPECT_EQ(m.super->AllocDiskSpace(1, &first, &count, 0), api::kErrReadOnly);
    EXPECT_EQ(m.super->ReleaseDiskSpace(1, 1, false), api::kErrReadOnly);
    // The refusal comes back even for a null inode.
    EXPECT_EQ(m.super->UnlinkInode(nullptr), api::kErrReadOnly);
    EXPECT_EQ(m.super->WriteLogicalBlocks(1, "x", 1), api::kErrReadOnly);
    // On the same object, the final arguments 1, 0 are invalid and 1, 1 not supported, while 0, 0
    // mounts. The successful call comes last, so it also shows that two refused calls leave the
    // object able to mount again.
    EXPECT_EQ(m.super->Init(&m.device, m.svc.strings, nullptr, nullptr, false, 1, 0),
              api::kErrInvalid);
    EXPECT_EQ(m.super->Init(&m.device, m.svc.strings, nullptr, nullptr, false, 1, 1),
              api::kErrNotSupported);
    EXPECT_EQ(m.super->Init(&m.device, m.svc.strings, nullptr, nullptr, false, 0, 0), api::kOk);
    // The last group is present again after the remount, so the group headers were loaded and not
    // just the superblock.
    EXPECT_NE(m.super->GetAg(m.super->AgCount() - 1), nullptr);
    // Flush succeeds on a read-only volume, unlike the changing operations above.
    EXPECT_EQ(m.super->Flush(), api::kOk);
}

// The used-block bitmap clears exactly the free extents xfs_db lists, on
// a whole read and on a read of some bytes in the middle; a damaged tree
// block is refused.
TEST(XfsSuper, BitmapAgreesWithFreesp) {
    NEED_TOOLS();
    TempDir dir;
    for (const char* options : {"-m bigtime=0 -d agcount=5", "-m crc=0 -b size=1024"}) {
        SCOPED_TRACE(options);
        const std::string image = MakeImage(dir, "b.img", options);
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk);
        CXfsSuperBlock* s = m.super;
        const uint64_t blocks = s->GetBlocksCount();
        // One bit per block, set for used, rounded up to whole bytes. Everything starts as used,
        // and the bits past the last block stay set: 13 blocks take 2 bytes, and bits 5 to 7 of
        // the second remain 1.
        std::string expected((blocks + 7) / 8, char(0xFF));
        std::string out;
        RunShell(kSbin + "xfs_db -r -c 'freesp -d' " + Quote(image), &out);
        std::istringstream lines(out);
        std::string line;
        uint64_t freeBlocks = 0;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            uint64_t ag = 0, agbno = 0, len = 0;
            std::string more;
            // The extent lines come before the histogram, whose lines have
            // more fields.
            if (line.find("from") != std::string::npos) {
                break;
            }
            // An extent line has exactly three numbers; lines with fewer fields, with more, or
            // with other text are passed over.
            if (!(f >> ag >> agbno >> len) || (f >> more)) {
                continue;
            }
            ASSERT_LT(ag, s->AgCount());
            // Keeps the loop below inside the expected bitmap.
            ASSERT_LE(ag * s->AgBlocks() + agbno + len, blocks);
            // The group and the block within it become a physical block number, which indexes the
            // bitmap with the lowest bit first: block 10 is bit 2 of byte 1.
            for (uint64_t b = ag * s->AgBlocks() + agbno, e = b + len; b < e; ++b) {
                expected[b / 8] &= char(~(1u << (b % 8)));
            }
            freeBlocks += len;
        }
        // If no extent line was understood, the expected bitmap would say that every block is
        // used; this stops the test before such a comparison.
        ASSERT_GT(freeBlocks, 0u);
        // Each group's tree holds the free blocks its header counts.
        for (uint32_t ag = 0; ag < s->AgCount(); ++ag) {
            uint64_t sum = 0;
            // The callback gets the address of sum as its context and adds up the extent lengths,
            // its third argument. It captures nothing, as its state travels through that pointer.
            ASSERT_EQ(
                s->ForEachFreeExtent(
                    ag, [](void* c, uint64_t, uint64_t n) { *static_cast<uint64_t*>(c) += n; },
                    &sum),
                api::kOk);
            EXPECT_EQ(sum, s->GetAg(ag)->AgfWord(52)) << ag;
        }
        std::string got(expected.size(), '\0');
        ASSERT_EQ(s->GetBitmap(got.data(), 0, got.size()), api::kOk);
        size_t diff = 0;
        while (diff < got.size() && got[diff] == expected[diff]) {
            ++diff;
        }
        // Reporting the first differing byte is more useful than a bare mismatch of two large
        // buffers. When all bytes agree, diff equals the size, and the conditions below print -1
        // instead of reading past the end.
        EXPECT_EQ(diff, got.size())
            << "first differing byte, ours " << (diff < got.size() ? int(uint8_t(got[diff])) : -1)
            << ", xfs_db's " << (diff < got.size() ? int(uint8_t(expected[diff])) : -1);
        // The 40 bytes start 3 bytes before the end of group 0's bits, so the partial read crosses
        // into group 1. With 30720 blocks per group it starts at byte 3837 and covers blocks 30696
        // to 31015, with the group boundary at 30720.
        const uint64_t mid = s->AgBlocks() / 8 - 3;
        std::string part(40, '\0');
        ASSERT_EQ(s->GetBitmap(part.data(), mid, part.size()), api::kOk);
        EXPECT_TRUE(part == expected.substr(mid, part.size()));
        // A start equal to the bitmap's size is already out of range, even for one byte.
        EXPECT_EQ(s->GetBitmap(part.data(), expected.size(), 1), api::kErrInvalid);
        // The by-block root of group 1 with a wrong magic.
        const uint64_t root = s->GetAg(1)->AgfWord(16);
        // The root is a block number within its group, so the blocks of group 0 are added before
        // turning it into a byte address.
        const uint64_t at = (uint64_t(s->AgBlocks()) + root) * s->GetBlockSize();
        const std::string bad = PatchedCopy(dir, image, at, "XXXX");
        Mounted broken(bad);
        // The mount succeeds despite the damaged tree block; the damage shows only when GetBitmap
        // walks the tree.
        ASSERT_EQ(broken.rc, api::kOk);
        EXPECT_EQ(broken.super->GetBitmap(got.data(), 0, got.size()), api::kErrInconsistent);
    }
}

// The volume object's facts are the superblock's: counts, UUID as serial,
// the label up to its first zero byte or all 12 bytes, clean state.
TEST(XfsVolume, FactsAgreeWithXfsDb) {
    NEED_TOOLS();
    TempDir dir;
    const struct {
        const char* options;
        const char* label;
        uint8_t version;
    } cases[] = {
        {"-m bigtime=0 -L short", "short", 5},
        {"-m crc=0 -L twelve_chars", "twelve_chars", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string image = MakeImage(dir, "v.img", c.options);
        auto sb = XfsDb(image, "-c sb -c p");
        testing_services::EngineServices svc;
        testing_dev::FileDevice device(
            image, testing_dev::FileDevice::Options{512, true, false, false, 0});
        // The object lives in memory from the service allocator and is released through Destroy at
        // the end of the loop body, not with delete. That call comes while the services and the
        // device it was given still exist.
        auto* fs = new (svc.mm) VOZD::Xfs::CXfsFileSystem(svc.mm, svc.strings, nullptr, svc.log);
        api::IDeviceRWBlock* devices[] = {&device};
        uint64_t status = 0;
        ASSERT_EQ(fs->Init(devices, 1, 0, &status), api::kOk);
        uint64_t freeBlocks = 0;
        uint64_t total = 0;
        uint32_t blockSize = 0;
        uint8_t serial[16] = {};
        uint32_t serialLength = 0;
        // A label of 12 characters fills its field on disk and has no zero byte there, so the
        // terminator that the string comparison below relies on has to come from GetVolumeInfo or
        // from this zeroed buffer.
        char label[64] = {};
        VOZD::VolumeState state{};
        uint32_t sector = 0;
        ASSERT_EQ(fs->GetVolumeInfo(&freeBlocks, &total, &blockSize, serial, sizeof(serial),
                                    &serialLength, 1, label, sizeof(label), &state, &sector),
                  api::kOk);
        EXPECT_EQ(freeBlocks, Num(sb["fdblocks"]));
        EXPECT_EQ(total, Num(sb["dblocks"]));
        EXPECT_EQ(blockSize, Num(sb["blocksize"]));
        EXPECT_EQ(serialLength, 16u);
        EXPECT_EQ(UuidText(serial), sb["uuid"]);
        EXPECT_STREQ(label, c.label);
        EXPECT_STREQ(fs->GetFsName(), "xfs");
        EXPECT_EQ(fs->GetFsType(), 8192u);
        uint8_t major = 0;
        // Starts at 9 so that the check for 0 passes only if GetFsVersion really writes the minor
        // number.
        uint8_t minor = 9;
        fs->GetFsVersion(&major, &minor);
        EXPECT_EQ(major, c.version);
        EXPECT_EQ(minor, 0);
        EXPECT_FALSE(fs->IsFsDirty());
        EXPECT_TRUE(fs->IsReadOnly(0));
        uint8_t out[64] = {};
        size_t returned = 0;
        for (uint64_t code : {29u, 33u, 40u}) {
            EXPECT_EQ(fs->IoControl(code, nullptr, 0, out, sizeof(out), &returned),
                      api::kErrNotSupported)
                << code;
        }
        // The volume object can be initialised again on the device it already has, without being
        // given the device list a second time.
        EXPECT_EQ(fs->ReInit(0, &status), api::kOk);
        fs->Destroy();
    }
}

}  // namespace
