// Inodes over images mkfs.xfs fills from a prototype file: the data read
// by inode number equals the source files, the facts are the inode's, and
// damaged inodes and extent maps are refused or read as holes as the
// format says.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "testing/tools.h"
#include "vozd/src/xfs/tests/xfs_test_util.h"
#include "vozd/src/xfs/xfs_inode.h"
#include "vozd/src/xfs/xfs_super.h"

namespace {

using xfs_test::kSbin;
using xfs_test::Pattern;

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::Result;
using VOZD::Xfs::CXfsInode;
using VOZD::Xfs::CXfsSuperBlock;

#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkfs.xfs", "xfs_db")

// Adds reading by inode number to the shared mount helper, so that a test gets a whole file, or
// its failure, as one comparable string.
struct Mounted : xfs_test::Mounted {
    using xfs_test::Mounted::Mounted;

    // The inode's data, or the failure's code in brackets.
    std::string Read(uint64_t number, Result* failure = nullptr) {
        // Stays null unless GetInode succeeds, which is why the Release sits inside the success
        // branch and covers a failed read as well.
        VOZD::CUnixInode* inode = nullptr;
        Result r = super->GetInode(number, &inode, false);
        if (r == api::kOk) {
            std::string data(size_t(inode->GetSize(false)), '\0');
            size_t done = 0;
            // An empty inode has no bytes to fetch, so the read is skipped and success is assumed.
            r = data.empty()
                    ? api::kOk
                    : inode->ReadWriteData(0, &done, data.data(), data.size(), false, false);
            inode->Release();
            if (r == api::kOk) {
                // Cut to the count actually read, so a short read gives a shorter string and fails
                // the comparison instead of passing as zero bytes.
                return data.substr(0, done);
            }
        }
        // Written only on failure: callers set it to kOk first and take an unchanged value as
        // success.
        if (failure != nullptr) {
            *failure = r;
        }
        return "<" + std::to_string(r) + ">";
    }
};

// Name to inode number of the root's entries, from xfs_db.
std::map<std::string, uint64_t> RootInodes(const std::string& image) {
    std::string out;
    RunShell(kSbin + "xfs_db -r -c 'ls /' " + Quote(image), &out);
    std::map<std::string, uint64_t> inodes;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string offset, ino, type, hash, count, name;
        // A line with fewer than six fields is skipped. The name ends at the first blank, which is
        // enough for the names used in these tests.
        if (f >> offset >> ino >> type >> hash >> count >> name) {
            inodes[name] = std::stoull(ino);
        }
    }
    return inodes;
}

// The source files and the image mkfs.xfs makes of them.
struct Volume {
    // Writes the sources and a prototype naming them, lets mkfs.xfs fill a sparse image, then asks
    // xfs_db for the inode numbers. The temporary folder belongs to the caller and must outlive
    // the volume.
    Volume(const TempDir& dir, const std::string& options) {
        files["empty"] = "";
        files["small"] = "hello, xfs";
        // 100000 bytes take 25 blocks of 4096: 24 full ones (98304 bytes) and 1696 bytes in the
        // last. The tree test builds its leaves on that count.
        files["medium"] = Pattern(100000, 1);
        files["large"] = Pattern(3 << 20, 2);
        // 12305 bytes: three full blocks and 17 bytes of a fourth, so the size does not end on a
        // block boundary.
        files["unaligned"] = Pattern(4096 * 3 + 17, 3);
        std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
        for (const auto& [name, data] : files) {
            const std::string path = dir / ("src_" + name);
            WriteFile(path, data);
            proto += name + " ---644 0 0 " + path + "\n";
        }
        const std::string src = dir / "src_ro";
        WriteFile(src, "read only");
        // Added after the loop, which would otherwise give this name a second prototype entry with
        // mode 644.
        files["ro"] = "read only";
        proto += "ro ---444 0 0 " + src + "\n";
        shortLink = "target/of/a/short/link";
        // 704 bytes, too long to be kept inside an inode of 256 or 512 bytes, so this target goes
        // to a block of its own while the short one stays in the inode.
        longLink = std::string(700, 'x') + "/end";
        proto += "short l--777 0 0 " + shortLink + "\n";
        proto += "long l--777 0 0 " + longLink + "\n";
        proto += "fifo p--644 0 0\n";
        // The first dollar sign closes the folder "sub", the second the root.
        proto += "sub d--755 0 0\n$\n$\n";
        WriteFile(dir / "proto", proto);
        image = dir / "xfs.img";
        RunShell("rm -f " + Quote(image) + " && truncate -s 600M " + Quote(image));
        // A constructor cannot use gtest's fatal assertions, so a failed mkfs.xfs is recorded and
        // the constructor goes on.
        EXPECT_EQ(RunShell(kSbin + "mkfs.xfs -q -f " + options + " -p " + Quote(dir / "proto") +
                           " " + Quote(image) + " 2>&1"),
                  0);
        inodes = RootInodes(image);
    }

    std::map<std::string, std::string> files;
    std::string shortLink;
    std::string longLink;
    std::string image;
    std::map<std::string, uint64_t> inodes;
};

// The byte offset of an inode in the image, from xfs_db.
uint64_t InodeByte(const std::string& image, uint64_t ino) {
    std::string out;
    RunShell(kSbin + "xfs_db -r -c 'convert ino " + std::to_string(ino) + " byte' " + Quote(image),
             &out);
    // xfs_db prints the offset in hex and then in decimal within parentheses; the decimal one is
    // parsed, and stoull stops at the closing parenthesis.
    return std::stoull(out.substr(out.find('(') + 1));
}

const char* const kOptions[] = {"-m bigtime=0", "-m crc=0"};

// Every file and link reads back as its source, by inode number, on v5
// (version 3 inodes, remote links behind a block header) and v4.
TEST(XfsInode, DataEqualsSource) {
    NEED_TOOLS();
    for (const char* options : kOptions) {
        SCOPED_TRACE(options);
        TempDir dir;
        Volume v(dir, options);
        Mounted m(v.image);
        ASSERT_EQ(m.rc, api::kOk);
        for (const auto& [name, data] : v.files) {
            // Checked first because operator[] on the map would quietly add a missing name with
            // inode number 0.
            ASSERT_EQ(v.inodes.count(name), 1u) << name;
            const std::string got = m.Read(v.inodes[name]);
            // Compared as a bool so that a mismatch reports the length, not megabytes of data.
            EXPECT_TRUE(got == data) << name << ": " << got.size() << " bytes";
        }
        EXPECT_EQ(m.Read(v.inodes["short"]), v.shortLink);
        EXPECT_EQ(m.Read(v.inodes["long"]), v.longLink);
        // The cache hands out the same inode while it is held.
        VOZD::CUnixInode* a = nullptr;
        VOZD::CUnixInode* b = nullptr;
        ASSERT_EQ(m.super->GetInode(v.inodes["medium"], &a, false), api::kOk);
        ASSERT_EQ(m.super->GetInode(v.inodes["medium"], &b, true), api::kOk);
        EXPECT_EQ(a, b);
        // Reads from the middle, past the end of a block and of the file.
        std::string part(5000, '\0');
        size_t done = 0;
        // Bytes 4090 to 9089 touch three blocks: 6 bytes of the first, all 4096 of the second and
        // 898 of the third.
        ASSERT_EQ(a->ReadWriteData(4090, &done, part.data(), part.size(), false, false), api::kOk);
        EXPECT_EQ(done, part.size());
        EXPECT_TRUE(part == v.files["medium"].substr(4090, 5000));
        EXPECT_EQ(a->ReadWriteData(0, &done, part.data(), 1, true, false), api::kErrNotSupported);
        // Both GetInode calls took a reference, so the one shared object is released twice.
        a->Release();
        b->Release();
    }
}

// The facts of each kind of inode.
TEST(XfsInode, ObjectInfo) {
    NEED_TOOLS();
    TempDir dir;
    Volume v(dir, "-m bigtime=0");
    Mounted m(v.image);
    ASSERT_EQ(m.rc, api::kOk);
    // The types are the file type bits of a Unix mode. Against the plain file "medium", the
    // attributes gain 0x1 for "ro", 0x10 for "sub", 0x400 for "short" and 0x80000000 for "fifo".
    const struct {
        const char* name;
        uint32_t attributes;
        uint16_t type;
    } cases[] = {
        {"medium", 0x8000000, 0x8000}, {"ro", 0x8000001, 0x8000},    {"sub", 0x8000010, 0x4000},
        {"short", 0x8000400, 0xA000},  {"fifo", 0x88000000, 0x1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VOZD::CUnixInode* inode = nullptr;
        ASSERT_EQ(m.super->GetInode(v.inodes[c.name], &inode, false), api::kOk);
        VOZD::FileInfo info;
        ASSERT_EQ(inode->GetObjectInfo(&info, true), api::kOk);
        EXPECT_EQ(info.objectId, v.inodes[c.name]);
        // Bit 0x20000000 is masked out, so the comparison holds whether it is set or not.
        EXPECT_EQ(info.attributes & ~0x20000000u, c.attributes);
        EXPECT_EQ(info.mode & 0xF000, c.type);
        EXPECT_EQ(info.dataSize, inode->GetSize(false));
        EXPECT_EQ(info.driverValue16, 3);
        // The constant is the Unix epoch in 100 ns FILETIME units; an inode time of zero would
        // equal it and fail.
        EXPECT_GT(info.writeTime, 116444736000000000ull);
        inode->Release();
    }
    VOZD::CUnixInode* inode = nullptr;
    // A number this far up lies beyond anything a 600 MB image can hold.
    EXPECT_EQ(m.super->GetInode(v.inodes["small"] + 1000000000ull, &inode, false),
              api::kErrInconsistent);
    // A refused lookup must hand out no object, as the caller would have nothing to release.
    EXPECT_EQ(inode, nullptr);
}

// Opening for both input and output keeps the rest of the image; output alone would truncate it to
// nothing.
void PatchBytes(const std::string& image, uint64_t at, const std::string& bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// The result has n bytes whatever happens: those that could not be read stay zero.
std::string BytesAt(const std::string& image, uint64_t at, size_t n) {
    std::ifstream f(image, std::ios::binary);
    f.seekg(std::streamoff(at));
    std::string b(n, '\0');
    f.read(b.data(), std::streamsize(n));
    return b;
}

// Stores the low width bytes of v, most significant first, and drops higher bits. For 1000 in 4
// bytes it writes 00 00 03 E8. The string must already reach off + width.
void PutBe(std::string& b, size_t off, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        b[off + i] = char(v & 0xFF);
        v >>= 8;
    }
}

uint64_t GetBe(const std::string& b, size_t off, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        // The cast to unsigned matters: a char above 0x7F could otherwise extend its sign over the
        // bytes already gathered. 03 E8 gives 3 * 256 + 232 = 1000.
        v = v << 8 | uint8_t(b[off + i]);
    }
    return v;
}

// Crafted v4 inodes (no checksum to renew): holes before an extent and
// after the last, unwritten extents, and refusals of what cannot be read.
TEST(XfsInode, CraftedInodes) {
    NEED_TOOLS();
    TempDir dir;
    Volume v(dir, "-m crc=0");
    const uint64_t ino = v.inodes["medium"];
    const uint64_t at = InodeByte(v.image, ino);
    const std::string original = BytesAt(v.image, at, 256);
    const std::string data = v.files["medium"];
    const std::string pristine = dir / "pristine.img";
    RunShell("cp --sparse=always " + Quote(v.image) + " " + Quote(pristine));
    // One change to the inode of "medium", the result its read must give, and a function making
    // the expected data from the source; that function is null where the read must be refused.
    struct Case {
        const char* name;
        void (*patch)(std::string&);
        Result expected;
        std::string (*want)(const std::string&);
    };
    // In a v4 inode the version is at byte 4, the fork format at 5, the size at 56, the extent
    // count at 76 and the fork offset, in units of 8 bytes, at 82. The data fork starts at 100,
    // here with one 16-byte extent record. So a fork offset of 100 means 800 bytes, and 1000
    // records need 16000, both more than a 256-byte inode has.
    const Case cases[] = {
        {"extent at block 10",
         [](std::string& b) {
             // The file offset of an extent starts at bit 9 of its first word, so adding 10 << 9
             // moves it from block 0 to block 10 without touching the disk address.
             PutBe(b, 100, GetBe(b, 100, 8) + (uint64_t{10} << 9), 8);
             // The size grows by the same ten blocks, from 100000 to 140960, or the end of the
             // data would be cut off.
             PutBe(b, 56, GetBe(b, 56, 8) + 10 * 4096, 8);
         },
         api::kOk, [](const std::string& d) { return std::string(10 * 4096, '\0') + d; }},
        {"hole after the last extent",
         [](std::string& b) { PutBe(b, 56, GetBe(b, 56, 8) + 3 * 4096 + 5, 8); }, api::kOk,
         [](const std::string& d) { return d + std::string(3 * 4096 + 5, '\0'); }},
        {"unwritten", [](std::string& b) { b[100] = char(uint8_t(b[100]) | 0x80); }, api::kOk,
         [](const std::string& d) { return std::string(d.size(), '\0'); }},
        {"magic", [](std::string& b) { b[0] = 'X'; }, api::kErrInconsistent, nullptr},
        {"version 4", [](std::string& b) { b[4] = 4; }, api::kErrNotSupported, nullptr},
        {"extent count past the fork", [](std::string& b) { PutBe(b, 76, 1000, 4); },
         api::kErrInconsistent, nullptr},
        {"fork offset past the inode", [](std::string& b) { b[82] = 100; }, api::kErrInconsistent,
         nullptr},
        {"extent past the groups", [](std::string& b) { PutBe(b, 108, ~uint64_t{0} >> 1, 8); },
         api::kErrInconsistent, nullptr},
        {"local file larger than its fork",
         [](std::string& b) {
             // Format 1 keeps the data in the inode itself, where 4096 bytes cannot fit.
             b[5] = 1;
             PutBe(b, 56, 4096, 8);
         },
         api::kErrInconsistent, nullptr},
        {"tree root without records",
         [](std::string& b) {
             b[5] = 3;
             // Four bytes clear both the 2-byte level and the 2-byte record count of the tree
             // root.
             PutBe(b, 100, 0, 4);
         },
         api::kErrInconsistent, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the untouched image, so changes do not add up.
        RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(v.image));
        std::string inode = original;
        c.patch(inode);
        PatchBytes(v.image, at, inode);
        // Mounted only after the patch, so nothing read before it can be held in memory.
        Mounted m(v.image);
        ASSERT_EQ(m.rc, api::kOk);
        Result failure = api::kOk;
        const std::string got = m.Read(ino, &failure);
        EXPECT_EQ(failure, c.expected);
        if (c.want != nullptr) {
            EXPECT_TRUE(got == c.want(data)) << got.size();
        }
    }
    // A v5 inode whose bytes changed under its checksum.
    TempDir dir5;
    Volume v5(dir5, "-m bigtime=0");
    const uint64_t at5 = InodeByte(v5.image, v5.inodes["small"]);
    std::string b = BytesAt(v5.image, at5 + 8, 1);
    // Byte 8 belongs to the owner's user id, for which the new value is as valid as the old; only
    // the checksum shows the change.
    b[0] ^= 1;
    PatchBytes(v5.image, at5 + 8, b);
    Mounted m(v5.image);
    ASSERT_EQ(m.rc, api::kOk);
    Result failure = api::kOk;
    m.Read(v5.inodes["small"], &failure);
    EXPECT_EQ(failure, api::kErrInconsistent);
}

// Packs an extent as 1 flag bit (0, written), 54 bits of file offset, 52 of disk block and 21 of
// length. The disk block straddles the words: its top 9 bits end the first, its low 43 begin the
// second. Nothing is masked, so a count of 2^21 or more would spill into the disk block.
std::string ExtentRecord(uint64_t offset, uint64_t start, uint64_t count) {
    std::string r(16, '\0');
    PutBe(r, 0, (offset << 9) | (start >> 43), 8);
    PutBe(r, 8, (start << 21) | count, 8);
    return r;
}

// A v4 leaf block of the extent tree.
std::string Leaf(const std::string& records, uint16_t count, uint16_t level = 0,
                 const char* magic = "BMAP") {
    std::string b(4096, '\0');
    b.replace(0, 4, magic);
    PutBe(b, 4, level, 2);
    PutBe(b, 6, count, 2);
    // All ones in the left and right sibling fields mean that there is no neighbour.
    PutBe(b, 8, ~uint64_t{0}, 8);
    PutBe(b, 16, ~uint64_t{0}, 8);
    // Overwrites in place, so the block stays 4096 bytes. The count in the header is independent
    // of the records given, which lets a case claim 1000 records and store one.
    b.replace(24, records.size(), records);
    return b;
}

// A v4 interior block of the extent tree: (first file block, child) pairs.
std::string Interior(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
    std::string b = Leaf("", uint16_t(entries.size()), 1);
    // Pointers start after room for the most keys the block can hold, not after those in use: 4072
    // / 16 = 254 keys, so the first pointer is at 24 + 254 * 8 = 2056.
    const size_t capacity = (4096 - 24) / 16;
    for (size_t i = 0; i < entries.size(); ++i) {
        PutBe(b, 24 + 8 * i, entries[i].first, 8);
        PutBe(b, 24 + capacity * 8 + 8 * i, entries[i].second, 8);
    }
    return b;
}

// A file whose data fork is a two-level extent tree (the root in the inode,
// two leaves in free blocks of group 1), or a three-level one (an interior
// block between), reads as the one-extent original; damaged blocks are
// refused.
TEST(XfsInode, TreeFork) {
    NEED_TOOLS();
    TempDir dir;
    Volume v(dir, "-m crc=0");
    const uint64_t ino = v.inodes["medium"];
    const uint64_t at = InodeByte(v.image, ino);
    const std::string original = BytesAt(v.image, at, 256);
    ASSERT_EQ(original[5], 2);  // one extent in the inode
    const uint64_t hi = GetBe(original, 100, 8);
    const uint64_t lo = GetBe(original, 108, 8);
    // Undoes ExtentRecord: 9 high bits from the first word, 43 low bits from the second.
    const uint64_t start = ((hi & 0x1FF) << 43) | (lo >> 21);
    // The low 21 bits are the length; the leaves below split exactly these 25 blocks into 10 and
    // 15.
    ASSERT_EQ(lo & 0x1FFFFF, 25u);
    uint64_t agBlocks = 0;
    uint8_t agLog = 0;
    {
        Mounted m(v.image);
        ASSERT_EQ(m.rc, api::kOk);
        agBlocks = m.super->AgBlocks();
        agLog = m.super->AgBlockLog();
    }
    // On disk a block number holds the group above agLog bits and the block within the group
    // below. The place in the image counts whole groups instead. With groups of 38400 blocks and
    // agLog 16, leafA is 65636 but linearA is 38500.
    const uint64_t leafA = (uint64_t{1} << agLog) | 100;
    const uint64_t leafB = (uint64_t{1} << agLog) | 101;
    const uint64_t linearA = agBlocks + 100;
    std::string root = original;
    root[5] = 3;
    PutBe(root, 100, 1, 2);  // level
    PutBe(root, 102, 2, 2);  // records
    PutBe(root, 104, 0, 8);
    PutBe(root, 112, 10, 8);
    // The fork has 156 bytes; less the 4-byte root header that is room for 9 pairs of key and
    // pointer, so pointers begin after 9 key slots, at byte 176.
    PutBe(root, 104 + 9 * 8, leafA, 8);
    PutBe(root, 104 + 9 * 8 + 8, leafB, 8);
    const std::string pristine = dir / "pristine.img";
    RunShell("cp --sparse=always " + Quote(v.image) + " " + Quote(pristine));
    // The two leaves map file blocks 0 to 9 and 10 to 24 onto the original disk blocks, so the
    // data itself never has to be copied.
    const std::string goodA = Leaf(ExtentRecord(0, start, 10), 1);
    const std::string goodB = Leaf(ExtentRecord(10, start + 10, 15), 1);
    const uint64_t interior = (uint64_t{1} << agLog) | 102;
    std::string deepRoot = root;
    // Level 2 with a single record: the root points to the interior block, which points to the
    // leaves. The second pointer slot still holds leafB but lies outside the count.
    PutBe(deepRoot, 100, 2, 2);
    PutBe(deepRoot, 102, 1, 2);
    PutBe(deepRoot, 112, 0, 8);
    PutBe(deepRoot, 104 + 9 * 8, interior, 8);
    const struct {
        const char* name;
        std::string a;
        std::string b;
        Result expected;
        std::string interior = {};  // the block between, for a three-level tree
    } cases[] = {
        {"three levels", goodA, goodB, api::kOk, Interior({{0, leafA}, {10, leafB}})},
        {"interior keys not rising", goodA, goodB, api::kErrInconsistent,
         Interior({{10, leafA}, {0, leafB}})},
        {"interior naming itself", goodA, goodB, api::kErrInconsistent, Interior({{0, interior}})},
        {"two leaves", goodA, goodB, api::kOk},
        {"leaf magic", goodA, Leaf(ExtentRecord(10, start + 10, 15), 1, 0, "XXXX"),
         api::kErrInconsistent},
        {"leaf level", Leaf(ExtentRecord(0, start, 10), 1, 1), goodB, api::kErrInconsistent},
        {"leaf records past the block", goodA, Leaf(ExtentRecord(10, start + 10, 15), 1000),
         api::kErrInconsistent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(v.image));
        // A case without an interior block gets the two-level root, the others the deeper one.
        PatchBytes(v.image, at, c.interior.empty() ? root : deepRoot);
        if (!c.interior.empty()) {
            // Block 102 of group 1, the place the deeper root's pointer names.
            PatchBytes(v.image, (linearA + 2) * 4096, c.interior);
        }
        PatchBytes(v.image, linearA * 4096, c.a);
        PatchBytes(v.image, (linearA + 1) * 4096, c.b);
        Mounted m(v.image);
        ASSERT_EQ(m.rc, api::kOk);
        Result failure = api::kOk;
        const std::string got = m.Read(ino, &failure);
        EXPECT_EQ(failure, c.expected);
        if (c.expected == api::kOk) {
            EXPECT_TRUE(got == v.files["medium"]) << got.size();
        }
    }
}

// A v5 remote link block with its header (as the kernel writes it) reads
// as its payload only.
TEST(XfsInode, RemoteLinkWithHeader) {
    NEED_TOOLS();
    TempDir dir;
    Volume v(dir, "-m bigtime=0");
    uint64_t linear = 0;
    {
        Mounted m(v.image);
        ASSERT_EQ(m.rc, api::kOk);
        VOZD::CUnixInode* inode = nullptr;
        ASSERT_EQ(m.super->GetInode(v.inodes["long"], &inode, false), api::kOk);
        uint64_t run = 0;
        // Asks where file block 0 of the link lies; the answer is a linear block number, so times
        // 4096 it is a byte offset in the image.
        ASSERT_EQ(inode->LoadBlocks(0, 1, &linear, &run, false, false, nullptr, nullptr), api::kOk);
        EXPECT_EQ(run, 1u);
        inode->Release();
    }
    // The header takes 56 bytes; only the magic and the payload length at byte 8 are filled in,
    // the rest stays zero.
    std::string block(56, '\0');
    block.replace(0, 4, "XSLM");
    PutBe(block, 8, v.longLink.size(), 4);
    block += v.longLink;
    // Header and target make 760 bytes, covering all 704 that the bare target took at the start of
    // the block.
    PatchBytes(v.image, linear * 4096, block);
    Mounted m(v.image);
    ASSERT_EQ(m.rc, api::kOk);
    // Were the header taken for data, the result would start with its magic and lose the last 56
    // characters of the target.
    EXPECT_EQ(m.Read(v.inodes["long"]), v.longLink);
}

}  // namespace
