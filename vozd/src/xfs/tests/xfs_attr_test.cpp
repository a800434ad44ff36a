// Extended attributes over images whose attributes xfs_db set: every form
// of the attribute fork (short form, one leaf, nodes over leaves, a B+ tree
// block map) and remote values list and read back as set, on v5 and v4;
// damaged blocks are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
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

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::Result;
using VOZD::Xfs::CXfsInode;
using VOZD::Xfs::CXfsSuperBlock;

#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkfs.xfs", "xfs_db")

// Adds typed inode access to the shared mount fixture. An inode that Inode returns is held for the
// caller, who gives it back with one Release.
struct Mounted : xfs_test::Mounted {
    using xfs_test::Mounted::Mounted;

    // Any failure of GetInode becomes null, so a test asserts on the pointer and loses the error
    // code. The downcast is unchecked: it relies on an XFS superblock handing out only CXfsInode
    // objects.
    CXfsInode* Inode(uint64_t number) {
        VOZD::CUnixInode* inode = nullptr;
        if (super->GetInode(number, &inode, false) != api::kOk) {
            return nullptr;
        }
        return static_cast<CXfsInode*>(inode);
    }
};

// One attribute as xfs_db sets it: a namespace option, the name and the
// length of its value (that many 'v's).
struct Attr {
    // A name from kFiles, and the key under which Volume::inodes keeps the file's inode number.
    std::string file;
    std::string option;  // "", "-r" (trusted) or "-s" (security)
    std::string name;
    uint32_t length;

    // Builds the name as ListEa reports it and GetEa expects it: option "-r" with name "dup" gives
    // "trusted.dup", and an empty option gives "user.dup".
    std::string FullName() const {
        const char* prefix = option == "-r" ? "trusted." : option == "-s" ? "security." : "user.";
        return prefix + name;
    }
};

// "plain" gets no attribute, so it stands for an inode without an attribute fork. "companion" is
// there to take blocks in turn with "tree".
const char* const kFiles[] = {"plain", "sf", "leaf", "node", "tree", "companion"};

// The order of the list matters: Volume sets the attributes in this order, and the shape of each
// fork depends on it.
std::vector<Attr> Attributes() {
    std::vector<Attr> a;
    a.push_back({"sf", "", "a", 3});
    a.push_back({"sf", "-r", "b", 1});
    a.push_back({"sf", "-s", "c", 2});
    // xfs_db 6.1 crashes when a fork's first attribute goes straight to a
    // leaf: each block-form fork starts with a small one.
    for (const char* f : {"leaf", "node", "tree", "companion"}) {
        // The damage tests also look this one up as "user.seed", so renaming it breaks them.
        a.push_back({f, "", "seed", 1});
    }
    // The lengths run 1, 11, 21 up to 111. As they all differ, a value taken from the wrong entry
    // shows by its length alone.
    for (int i = 0; i < 12; ++i) {
        char name[17];  // room for any int
        std::snprintf(name, sizeof name, "leaf_%02d", i);
        a.push_back({"leaf", "", name, uint32_t(10 * i + 1)});
    }
    // One name in three namespaces: the same hash, told apart by the
    // namespace.
    a.push_back({"leaf", "-r", "dup", 7});
    // The lengths 7, 9 and 11 tell the three apart: a lookup that matched the hash and the name
    // but not the namespace could return a wrong length.
    a.push_back({"leaf", "", "dup", 9});
    a.push_back({"leaf", "-s", "dup", 11});
    // Two names of one hash (0xC1 << 7 carries into the byte before), the
    // second byte above 0x7F as well.
    a.push_back({"leaf", "", "a\xC1z", 5});
    // For three bytes the hash is b0 << 14 ^ b1 << 7 ^ b2. "a\xC1z" gives 0x184000 ^ 0x6080 ^ 0x7A
    // and "`Az" gives 0x180000 ^ 0x2080 ^ 0x7A, both 0x1820FA. Only comparing the name bytes finds
    // the right one of the lengths 5 and 6.
    a.push_back({"leaf", "", "`Az", 6});
    // Remote values: on v5 4050 bytes take two blocks (4040 + 10).
    a.push_back({"leaf", "", "big", 4050});
    a.push_back({"leaf", "-r", "huge", 20000});
    // Each of these takes 32 bytes for name and value and 8 for its table entry. 400 of them need
    // about 16000 bytes, so they cannot share one 4096-byte leaf and a node block has to index
    // several leaves.
    for (int i = 0; i < 400; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "node_%04d", i);
        a.push_back({"node", "", name, 20});
    }
    for (int i = 0; i < 20; ++i) {
        a.push_back({"node", i % 2 == 0 ? "-r" : "-s", "ns_" + std::to_string(i), 30});
    }
    // Remote values set in turn on two files scatter each fork's blocks:
    // more extents than the inode holds make the block map a B+ tree.
    for (int i = 0; i < 100; ++i) {
        // The number is padded to 120 digits, so a name has 125 characters and fits the buffer
        // with its terminator.
        char name[160];
        std::snprintf(name, sizeof name, "tree_%0120d", i);
        a.push_back({"tree", "", name, 1000});
        // Must stay in the same loop as the "tree" entry: setting all of one file's attributes
        // first would let its fork grow in long contiguous runs, and the block map could stay a
        // plain extent list.
        a.push_back({"companion", "", "other_" + std::to_string(i), 1000});
    }
    return a;
}

// The source image with its attributes set.
struct Volume {
    // Formats the image with the files in place, reads their inode numbers back, then sets the
    // attributes by inode number. Failures are recorded with EXPECT because ASSERT cannot be used
    // in a constructor, so construction runs on to its end after one.
    Volume(const TempDir& dir, const std::string& options) {
        // A mkfs.xfs prototype: the boot file, the block and inode counts, then the root directory
        // with its mode and owner. Each file line below names /dev/null as the source of its
        // contents, which makes the file empty.
        std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
        for (const char* f : kFiles) {
            proto += std::string(f) + " ---644 0 0 /dev/null\n";
        }
        // The dollar sign closes the root directory's list of entries.
        proto += "$\n";
        WriteFile(dir / "proto", proto);
        image = dir / "xfs.img";
        RunShell("rm -f " + Quote(image) + " && truncate -s 300M " + Quote(image));
        EXPECT_EQ(RunShell(kSbin + "mkfs.xfs -q -f " + options + " -p " + Quote(dir / "proto") +
                           " " + Quote(image) + " 2>&1"),
                  0);
        std::string out;
        RunShell(kSbin + "xfs_db -r -c 'ls /' " + Quote(image), &out);
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string offset, ino, type, hash, count, name;
            // A line with fewer than six fields, such as a blank one or a short message, fails the
            // extraction and is skipped. The name is the last column and the inode number the
            // second.
            if (f >> offset >> ino >> type >> hash >> count >> name) {
                inodes[name] = std::stoull(ino);
            }
        }
        attrs = Attributes();
        // xfs_db takes a bounded number of commands a run.
        for (size_t i = 0; i < attrs.size(); i += 100) {
            // Expert mode is what lets xfs_db write to the image.
            std::string command = kSbin + "xfs_db -x";
            // The 646 attributes make seven runs, the last one with 46. The runs follow the order
            // of the list, so splitting it does not change the resulting layout.
            for (size_t k = i; k < std::min(attrs.size(), i + 100); ++k) {
                const Attr& a = attrs[k];
                // attr_set works on the current inode, so each one is preceded by its own
                // selection; neighbouring attributes may belong to different files.
                command += " -c " + Quote("inode " + std::to_string(inodes[a.file]));
                command += " -c " + Quote("attr_set " + a.option + " -v " +
                                          std::to_string(a.length) + " " + a.name);
            }
            EXPECT_EQ(RunShell(command + " " + Quote(image) + " 2>&1", &out), 0) << out;
        }
    }

    // A field of the file's inode, or of its attribute block 0, as xfs_db
    // prints it.
    std::string Field(const std::string& file, const std::string& commands) const {
        // The commands come as ready "-c '...'" options and run after the inode is selected. Error
        // output is kept in the result, so that a failed match can print what xfs_db said.
        std::string out;
        RunShell(kSbin + "xfs_db -r -c " + Quote("inode " + std::to_string(inodes.at(file))) + " " +
                     commands + " " + Quote(image) + " 2>&1",
                 &out);
        return out;
    }

    std::string image;
    std::map<std::string, uint64_t> inodes;
    // Tests keep pointers to these elements, so the vector must not change once it is filled.
    std::vector<Attr> attrs;
};

// Splits a list in which a zero byte ends each name. "user.a\0trusted.b\0" has 17 bytes: the first
// name ends at 6, the second at 16, and the position 17 stops the loop without an empty third
// name. Two zero bytes in a row do yield an empty name, so a stray terminator shows up in a
// comparison. A last name without a terminator runs to the end of the list.
std::vector<std::string> SplitNames(const std::string& list) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find('\0', at);
        names.push_back(list.substr(at, end - at));
        at = end == std::string::npos ? list.size() : end + 1;
    }
    return names;
}

// The names ListEa gives, or the failure's code.
std::string List(CXfsInode* inode, Result* rc) {
    // The first call has no output and only asks for the size; the second fills a string of
    // exactly that size and must report the same length.
    uint32_t length = 0;
    *rc = inode->ListEa(nullptr, 0, &length);
    if (*rc != api::kOk) {
        return {};
    }
    std::string list(length, '\0');
    uint32_t got = 0;
    *rc = inode->ListEa(list.data(), length, &got);
    EXPECT_EQ(got, length);
    return list;
}

// The first entry makes a version 5 volume with checksums, the second a version 4 one. Tests tell
// them apart by searching the text for "crc=0", so that text has to stay in the version 4 entry
// alone.
const char* const kOptions[] = {"-m bigtime=0", "-m crc=0"};

// Every file's names are those set, and every value has its length and
// bytes, in each form of the fork.
TEST(XfsAttr, ListAndReadEveryForm) {
    NEED_TOOLS();
    for (const char* options : kOptions) {
        SCOPED_TRACE(options);
        TempDir dir;
        Volume v(dir, options);
        // The forms the sets made, as xfs_db sees them.
        const std::regex format("core.aformat = ([0-9])");
        const std::regex magic("magic = (0x[0-9a-f]+)");
        // The inode's format numbers: 1 keeps the attributes in the inode, 2 is an extent list, 3
        // a B+ tree block map. "leaf" and "node" are both 2, so only the magic of their block 0
        // can separate them.
        const std::map<std::string, std::string> forms = {
            {"sf", "1"}, {"leaf", "2"}, {"node", "2"}, {"tree", "3"}};
        for (const auto& [file, form] : forms) {
            std::smatch m;
            // The match object holds iterators into this string, which therefore has to be a named
            // variable that outlives it.
            const std::string out = v.Field(file, "-c 'p core.aformat'");
            ASSERT_TRUE(std::regex_search(out, m, format)) << out;
            EXPECT_EQ(m[1].str(), form) << file;
        }
        // Version 5 blocks have a longer header and their own magic numbers, so the expected
        // values depend on this.
        const bool v5 = std::string(options).find("crc=0") == std::string::npos;
        // The magic sits under a different field path in each version. Both paths are printed, and
        // the one the block does not have yields no line that the expression matches.
        const std::string block0 = "-c 'ablock 0' -c 'p hdr.info.hdr.magic' -c 'p hdr.info.magic'";
        for (const auto& [file, want] :
             std::map<std::string, std::string>{{"leaf", v5 ? "0x3bee" : "0xfbee"},
                                                {"node", v5 ? "0x3ebe" : "0xfebe"},
                                                {"tree", v5 ? "0x3ebe" : "0xfebe"}}) {
            std::smatch m;
            const std::string out = v.Field(file, block0);
            ASSERT_TRUE(std::regex_search(out, m, magic)) << out;
            EXPECT_EQ(m[1].str(), want) << file;
        }

        // Mounted only now, after xfs_db has finished writing, so that the driver reads the final
        // state of the image.
        Mounted m(v.image);
        ASSERT_EQ(m.rc, api::kOk);
        std::map<std::string, std::vector<const Attr*>> byFile;
        for (const Attr& a : v.attrs) {
            byFile[a.file].push_back(&a);
        }
        for (const char* file : kFiles) {
            SCOPED_TRACE(file);
            CXfsInode* inode = m.Inode(v.inodes[file]);
            ASSERT_NE(inode, nullptr);
            Result rc = api::kOk;
            const std::string list = List(inode, &rc);
            ASSERT_EQ(rc, api::kOk);
            std::vector<std::string> got = SplitNames(list);
            std::vector<std::string> want;
            // For "plain" the index operator creates an empty vector, so the expected list is
            // empty as well.
            for (const Attr* a : byFile[file]) {
                want.push_back(a->FullName());
            }
            // The driver lists names in the order the fork stores them, not in the order they were
            // set, so both sides are sorted. Duplicates stay in, so a name listed twice fails the
            // comparison.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
            // The same list again from the kept walker.
            EXPECT_EQ(List(inode, &rc), list);
            for (const Attr* a : byFile[file]) {
                const std::string name = a->FullName();
                // Sixteen spare bytes filled with 'x' leave room for an answer that is too long,
                // which then fails on its length or contents instead of ending as a too-small
                // buffer.
                std::string value(a->length + 16, 'x');
                uint32_t length = 0;
                ASSERT_EQ(inode->GetEa(name.data(), uint32_t(name.size()), value.data(),
                                       uint32_t(value.size()), &length),
                          api::kOk)
                    << name;
                EXPECT_EQ(length, a->length) << name;
                EXPECT_EQ(value.substr(0, length), std::string(a->length, 'v')) << name;
            }
            inode->Release();
        }
    }
}

// Lookups that miss or cannot be answered, and outputs too small.
TEST(XfsAttr, Refusals) {
    NEED_TOOLS();
    TempDir dir;
    Volume v(dir, "-m bigtime=0");
    Mounted m(v.image);
    ASSERT_EQ(m.rc, api::kOk);
    for (const char* file : {"sf", "leaf", "node", "tree"}) {
        SCOPED_TRACE(file);
        CXfsInode* inode = m.Inode(v.inodes[file]);
        ASSERT_NE(inode, nullptr);
        char buffer[64];
        // Starts at a nonzero value, so the first case proves that a failed lookup sets the length
        // to 0.
        uint32_t length = 99;
        // A well-formed name that matches nothing is "not found", even with an unknown namespace
        // such as "other.". A name without a namespace, or with nothing after it, is invalid.
        const struct {
            std::string name;
            Result expected;
        } cases[] = {
            {"user.missing", api::kErrNotFound},
            {"trusted.seed", api::kErrNotFound},  // the name, in another namespace
            {"other.seed", api::kErrNotFound},
            {"seed", api::kErrInvalid},
            {"user.", api::kErrInvalid},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(inode->GetEa(c.name.data(), uint32_t(c.name.size()), buffer, sizeof buffer,
                                   &length),
                      c.expected)
                << c.name;
            EXPECT_EQ(length, 0u);
        }
        // A value longer than the output tells its length.
        const Attr* longest = nullptr;
        // On equal lengths the first is kept. This picks 3 bytes for "sf", 20000 for "leaf", 30
        // for "node" and 1000 for "tree", so in-inode, in-leaf and remote values are all covered.
        for (const Attr& a : v.attrs) {
            if (a.file == file && (longest == nullptr || a.length > longest->length)) {
                longest = &a;
            }
        }
        ASSERT_NE(longest, nullptr);
        const std::string name = longest->FullName();
        EXPECT_EQ(inode->GetEa(name.data(), uint32_t(name.size()), buffer, 0, &length),
                  api::kErrMoreData);
        EXPECT_EQ(length, longest->length);
        // A list one byte short.
        uint32_t need = 0;
        ASSERT_EQ(inode->ListEa(nullptr, 0, &need), api::kOk);
        // The subtraction needs a list that is not empty, which holds because each of these four
        // files has attributes.
        std::string list(need - 1, '\0');
        EXPECT_EQ(inode->ListEa(list.data(), need - 1, &length), api::kErrMoreData);
        EXPECT_EQ(length, need);
        inode->Release();
    }
    // No attribute fork at all.
    CXfsInode* plain = m.Inode(v.inodes["plain"]);
    ASSERT_NE(plain, nullptr);
    uint32_t length = 1;
    char buffer[8];
    EXPECT_EQ(plain->ListEa(buffer, sizeof buffer, &length), api::kOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(plain->GetEa("user.a", 6, buffer, sizeof buffer, &length), api::kErrNotFound);
    EXPECT_EQ(plain->SetEa("user.a", 6, "x", 1, 0), api::kErrReadOnly);
    plain->Release();
}

// Opening for both input and output keeps the rest of the file; output alone would truncate the
// image. The string's size counts, so zero bytes are written too. Tests patch only while no mount
// of the image exists.
void PatchBytes(const std::string& image, uint64_t at, const std::string& bytes) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Bytes beyond the end of the file read as zeros, because a short read leaves the rest of the
// string as it was filled.
std::string BytesAt(const std::string& image, uint64_t at, size_t n) {
    std::ifstream f(image, std::ios::binary);
    f.seekg(std::streamoff(at));
    std::string b(n, '\0');
    f.read(b.data(), std::streamsize(n));
    return b;
}

// The linear block of a file's attribute block.
uint64_t AttrBlock(Mounted& m, uint64_t ino, uint64_t block) {
    CXfsInode* inode = m.Inode(ino);
    // The function returns a value, so it cannot use ASSERT; it records the failure and answers 0.
    EXPECT_NE(inode, nullptr);
    if (inode == nullptr) {
        return 0;
    }
    // The buffer holds one block of 4096 bytes, the block size that the tests also use to turn
    // block numbers into byte offsets.
    std::string b(4096, '\0');
    uint32_t got = 0;
    uint64_t linear = 0;
    EXPECT_EQ(inode->ReadAttrBlocks(block, b.data(), 1, &got, &linear), api::kOk);
    inode->Release();
    return linear;
}

// Damaged attribute blocks are refused as damaged, never read past.
TEST(XfsAttr, DamagedBlocks) {
    NEED_TOOLS();
    for (const char* options : kOptions) {
        SCOPED_TRACE(options);
        const bool v5 = std::string(options).find("crc=0") == std::string::npos;
        TempDir dir;
        Volume v(dir, options);
        uint64_t leaf = 0;
        uint64_t node = 0;
        {
            // The mount lives in a block of its own, so that it is gone before the image is copied
            // and patched.
            Mounted m(v.image);
            ASSERT_EQ(m.rc, api::kOk);
            leaf = AttrBlock(m, v.inodes["leaf"], 0) * 4096;
            node = AttrBlock(m, v.inodes["node"], 0) * 4096;
        }
        const std::string pristine = dir / "pristine.img";
        // Every case starts from this undamaged copy, so damage never adds up. Sparse copying
        // keeps the 300 MiB image cheap to duplicate.
        RunShell("cp --sparse=always " + Quote(v.image) + " " + Quote(pristine));
        // The entry count follows the common block header, which takes 12 bytes on v4 and 56 on
        // v5. Leaves and nodes agree on this, so one offset serves both.
        const uint32_t countAt = v5 ? 56 : 12;
        // Where a leaf's table of 8-byte entries begins. An entry starts with its 4-byte hash, so
        // the first entry's name offset is 4 bytes further on.
        const uint32_t entries = v5 ? 80 : 32;
        struct Case {
            const char* name;
            uint64_t at;
            std::string bytes;
            // Set for damage that only a checksum can reveal; v4 blocks have none, so the case is
            // skipped there.
            bool v5Only;
        };
        // The values are big-endian, as on disk: 0x7FFF claims 32767 entries and 0xFFF0 points to
        // byte 65520 of a 4096-byte block. The level needs an explicit length, since a plain
        // literal would end at its leading zero byte.
        const Case cases[] = {
            {"leaf checksum", leaf + 4000, "\x5A", true},
            {"leaf magic", leaf + 8, "\x12\x34", false},
            {"leaf entry count past the block", leaf + countAt, "\x7F\xFF", false},
            {"name offset past the block", leaf + entries + 4, "\xFF\xF0", false},
            {"node level", node + (v5 ? 58 : 14), std::string("\x00\x09", 2), false},
            {"node entry count past the block", node + countAt, "\x7F\xFF", false},
        };
        for (const Case& c : cases) {
            if (c.v5Only && !v5) {
                continue;
            }
            SCOPED_TRACE(c.name);
            RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(v.image));
            std::string bytes = c.bytes;
            if (c.name == std::string("leaf checksum")) {
                // Flipping bits guarantees a change whatever the byte was: 0x76 becomes 0x2C.
                // Writing a fixed value could happen to match what is already there.
                bytes[0] = char(BytesAt(v.image, c.at, 1)[0] ^ 0x5A);
            }
            PatchBytes(v.image, c.at, bytes);
            // The subtraction is unsigned, so an offset below the leaf wraps to a huge number and
            // one comparison checks both ends of the block.
            const bool isLeaf = c.at - leaf < 4096;
            if (v5 && !c.v5Only) {
                // A renewed checksum: the other checks must find the damage.
                const uint64_t start = isLeaf ? leaf : node;
                const std::string block = BytesAt(v.image, start, 4096);
                // The checksum field itself lies at byte 12, which the last argument tells the
                // calculation.
                const uint32_t crc = CXfsSuperBlock::CalculateCrc32c(block.data(), 4096, 12);
                // The checksum is stored little-endian, unlike the big-endian fields around it.
                const char le[4] = {char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)};
                PatchBytes(v.image, start + 12, std::string(le, 4));
            }
            Mounted m(v.image);
            ASSERT_EQ(m.rc, api::kOk);
            CXfsInode* inode = m.Inode(v.inodes[isLeaf ? "leaf" : "node"]);
            ASSERT_NE(inode, nullptr);
            uint32_t length = 0;
            // 64 KiB is far more than the names need, so a short buffer cannot be the reason for a
            // refusal.
            std::string list(1 << 16, '\0');
            EXPECT_EQ(inode->ListEa(list.data(), uint32_t(list.size()), &length),
                      api::kErrInconsistent);
            char value[64];
            EXPECT_EQ(inode->GetEa("user.seed", 9, value, sizeof value, &length),
                      api::kErrInconsistent);
            inode->Release();
        }
    }
}

// A short-form fork or a fork format that cannot be read is refused as
// damaged (v4 inodes carry no checksum to renew).
TEST(XfsAttr, DamagedInodeFork) {
    NEED_TOOLS();
    TempDir dir;
    Volume v(dir, "-m crc=0");
    const uint64_t ino = v.inodes["sf"];
    std::string out;
    // The inode number is turned into a byte offset in the image; the decimal form stands in
    // parentheses after the hexadecimal one.
    RunShell(
        kSbin + "xfs_db -r -c 'convert ino " + std::to_string(ino) + " byte' " + Quote(v.image),
        &out);
    const uint64_t at = std::stoull(out.substr(out.find('(') + 1));
    const std::string inode = BytesAt(v.image, at, 256);
    ASSERT_EQ(inode[4], 2);  // a version 2 inode: the forks start at 100
    // Byte 82 gives the start of the attribute fork in units of 8 bytes after the inode core: a
    // value of 15 would put it at 100 + 120 = 220. The unsigned cast keeps large values from
    // turning negative.
    const uint64_t fork = at + 100 + uint64_t(uint8_t(inode[82])) * 8;
    const std::string pristine = dir / "pristine.img";
    RunShell("cp --sparse=always " + Quote(v.image) + " " + Quote(pristine));
    // Byte 83 is the fork's format. A short-form fork begins with a 2-byte total size and a 1-byte
    // entry count, and its first entry, led by the name length, starts at byte 4. At most 156 of
    // the inode's 256 bytes can belong to the fork, so a size of 32767, 200 entries or a name of
    // 240 bytes cannot fit.
    const struct {
        const char* name;
        uint64_t at;
        std::string bytes;
    } cases[] = {
        {"unknown fork format", at + 83, "\x07"},
        {"total size past the fork", fork, "\x7F\xFF"},
        {"entries past the total size", fork + 2, "\xC8"},
        {"a name past the total size", fork + 4, "\xF0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(v.image));
        PatchBytes(v.image, c.at, c.bytes);
        Mounted m(v.image);
        ASSERT_EQ(m.rc, api::kOk);
        CXfsInode* node = m.Inode(ino);
        ASSERT_NE(node, nullptr);
        std::string list(4096, '\0');
        uint32_t length = 0;
        EXPECT_EQ(node->ListEa(list.data(), uint32_t(list.size()), &length), api::kErrInconsistent);
        // A lookup that misses walks every entry.
        EXPECT_EQ(node->GetEa("trusted.zz", 10, list.data(), uint32_t(list.size()), &length),
                  api::kErrInconsistent);
        node->Release();
    }
}

// A damaged block of the attribute fork's B+ tree block map is refused.
TEST(XfsAttr, DamagedTreeBlock) {
    NEED_TOOLS();
    for (const char* options : kOptions) {
        SCOPED_TRACE(options);
        const bool v5 = std::string(options).find("crc=0") == std::string::npos;
        TempDir dir;
        Volume v(dir, options);
        const uint64_t ino = v.inodes["tree"];
        uint64_t child = 0;
        {
            Mounted m(v.image);
            ASSERT_EQ(m.rc, api::kOk);
            CXfsInode* inode = m.Inode(ino);
            ASSERT_NE(inode, nullptr);
            ASSERT_EQ(inode->AttrFormat(), VOZD::Xfs::kForkBtree);
            const uint8_t* root = inode->AttrFork();
            // After a 4-byte header the root holds an array of 8-byte keys and then one of 8-byte
            // pointers, both sized for the full capacity. The first pointer therefore lies behind
            // all key slots, used or not: a fork of 120 bytes has room for 7, which puts it at 4 +
            // 56 = 60.
            const uint32_t capacity = (inode->GetAttrForkSize() - 4) / 16;
            ASSERT_EQ(VOZD::Xfs::Be16(root, 0), 1u);  // one level of leaves below
            // The pointer encodes an allocation group and a block within it, so it must be
            // converted to a linear block before it can become a byte offset.
            child = m.super->LogicalToPhysicalBlock(VOZD::Xfs::Be64(root, 4 + capacity * 8)) * 4096;
            inode->Release();
        }
        // Also proves that the offset worked out above really is a block of the map.
        EXPECT_EQ(BytesAt(v.image, child, 4), v5 ? "BMA3" : "BMAP");
        const std::string pristine = dir / "pristine.img";
        RunShell("cp --sparse=always " + Quote(v.image) + " " + Quote(pristine));
        // The block starts with a 4-byte magic, a 2-byte level and a 2-byte record count.
        // Checksums are not renewed here, so on v5 a stale one may be what gets a block refused;
        // the v4 pass relies on the field checks alone.
        const struct {
            const char* name;
            uint64_t at;
            std::string bytes;
            bool v5Only;
        } cases[] = {
            {"magic", child, "BMXX", false},
            {"level", child + 4, std::string("\x00\x01", 2), false},
            {"record count past the block", child + 6, "\x7F\xFF", false},
            {"checksum", child + 200, "\xA5", true},
        };
        for (const auto& c : cases) {
            if (c.v5Only && !v5) {
                continue;
            }
            SCOPED_TRACE(c.name);
            RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(v.image));
            PatchBytes(v.image, c.at, c.bytes);
            Mounted m(v.image);
            ASSERT_EQ(m.rc, api::kOk);
            CXfsInode* inode = m.Inode(ino);
            ASSERT_NE(inode, nullptr);
            char value[64];
            uint32_t length = 0;
            // Even the first attribute block is found through the damaged map, so the lookup
            // cannot avoid it.
            EXPECT_EQ(inode->GetEa("user.seed", 9, value, sizeof value, &length),
                      api::kErrInconsistent);
            inode->Release();
        }
    }
}

// Random bytes changed in the leaf, node and block-map blocks of v4 forks
// (no checksum stands in the way) give answers or errors, never a bad
// access: every listed name is then looked up.
TEST(XfsAttr, RandomDamageIsContained) {
    NEED_TOOLS();
    TempDir dir;
    Volume v(dir, "-m crc=0");
    std::vector<uint64_t> blocks;  // byte offsets of attribute blocks
    {
        Mounted m(v.image);
        ASSERT_EQ(m.rc, api::kOk);
        for (const char* file : {"leaf", "node", "tree"}) {
            for (uint64_t b : {0, 1, 2}) {
                CXfsInode* inode = m.Inode(v.inodes[file]);
                ASSERT_NE(inode, nullptr);
                std::string block(4096, '\0');
                uint32_t got = 0;
                uint64_t linear = 0;
                // A file may lack one of the three blocks; such a read fails and adds nothing. The
                // final count of at least 7, out of 10 possible, keeps the test from running on
                // too few targets.
                if (inode->ReadAttrBlocks(b, block.data(), 1, &got, &linear) == api::kOk) {
                    blocks.push_back(linear * 4096);
                }
                inode->Release();
            }
        }
        // The block map's leaf below the tree fork's root.
        CXfsInode* inode = m.Inode(v.inodes["tree"]);
        ASSERT_NE(inode, nullptr);
        const uint8_t* root = inode->AttrFork();
        const uint32_t capacity = (inode->GetAttrForkSize() - 4) / 16;
        blocks.push_back(m.super->LogicalToPhysicalBlock(VOZD::Xfs::Be64(root, 4 + capacity * 8)) *
                         4096);
        inode->Release();
    }
    ASSERT_GE(blocks.size(), 7u);
    std::vector<std::string> originals;
    for (uint64_t at : blocks) {
        originals.push_back(BytesAt(v.image, at, 4096));
    }
    // A fixed seed makes every run damage the same bytes, so a failing round can be repeated. The
    // generator's low bits repeat quickly, which is why the lowest eight are dropped.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 150; ++round) {
        const size_t which = next() % blocks.size();
        // Starting from the saved block limits a round to its own one to six changes.
        std::string block = originals[which];
        const int changes = 1 + int(next() % 6);
        for (int k = 0; k < changes; ++k) {
            // Mostly the headers and entry tables, where counts and offsets lie.
            const size_t at = next() % 4 == 0 ? next() % 4096 : next() % 256;
            block[at] = char(next());
        }
        PatchBytes(v.image, blocks[which], block);
        {
            Mounted m(v.image);
            // Damage to attribute blocks must not keep the volume from mounting.
            ASSERT_EQ(m.rc, api::kOk);
            for (const char* file : {"leaf", "node", "tree"}) {
                CXfsInode* inode = m.Inode(v.inodes[file]);
                ASSERT_NE(inode, nullptr);
                std::string list(1 << 16, '\0');
                uint32_t length = 0;
                if (inode->ListEa(list.data(), uint32_t(list.size()), &length) == api::kOk) {
                    std::string value(1 << 16, '\0');
                    // The list is cut to the reported length first; the zero padding behind it
                    // would otherwise split into tens of thousands of empty names.
                    for (const std::string& name : SplitNames(list.substr(0, length))) {
                        // The result is ignored on purpose, since both a value and an error are
                        // acceptable. Only a crash or a bad memory access would fail here.
                        inode->GetEa(name.data(), uint32_t(name.size()), value.data(),
                                     uint32_t(value.size()), &length);
                    }
                }
                // Runs even when listing failed, so that the lookup path meets the damage too.
                inode->GetEa("user.seed", 9, list.data(), uint32_t(list.size()), &length);
                inode->Release();
            }
        }
        // Written after the mount is gone, so the next round starts with an image whose only
        // damage is its own.
        PatchBytes(v.image, blocks[which], originals[which]);
    }
}

// A v5 remote value whose block header or checksum is wrong is refused;
// the other values of the leaf still read.
TEST(XfsAttr, DamagedRemoteValue) {
    NEED_TOOLS();
    TempDir dir;
    Volume v(dir, "-m bigtime=0");
    const uint64_t ino = v.inodes["leaf"];
    uint64_t remote = 0;
    {
        Mounted m(v.image);
        ASSERT_EQ(m.rc, api::kOk);
        // The value block of "big", from its leaf entry.
        CXfsInode* inode = m.Inode(ino);
        ASSERT_NE(inode, nullptr);
        std::string leaf(4096, '\0');
        ASSERT_EQ(inode->ReadAttrBlocks(0, leaf.data(), 1), api::kOk);
        // The leaf is decoded by hand with the v5 offsets: the count at 56 and the entries from
        // 80.
        const uint32_t count = uint8_t(leaf[56]) << 8 | uint8_t(leaf[57]);
        uint32_t valueBlock = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t e = 80 + 8 * i;
            const uint32_t at = uint8_t(leaf[e + 4]) << 8 | uint8_t(leaf[e + 5]);
            // A clear lowest flag bit means the value is remote. Such an entry holds the value's
            // first block in 4 bytes, its length in 4, the name length in 1 and then the name.
            // Checking the length as well keeps a longer name that begins with "big" from
            // matching.
            if ((leaf[e + 6] & 1) == 0 && leaf.compare(at + 9, 3, "big") == 0 &&
                uint8_t(leaf[at + 8]) == 3) {
                valueBlock = uint32_t(uint8_t(leaf[at]) << 24 | uint8_t(leaf[at + 1]) << 16 |
                                      uint8_t(leaf[at + 2]) << 8 | uint8_t(leaf[at + 3]));
            }
        }
        // Zero can stand for "not found" because block 0 of the fork is the leaf itself.
        ASSERT_NE(valueBlock, 0u);
        inode->Release();
        // The second of the value's two blocks, which holds its last 10 bytes. Damaging it shows
        // that the blocks after the first are checked too.
        remote = AttrBlock(m, ino, valueBlock + 1) * 4096;
        EXPECT_EQ(BytesAt(v.image, remote, 4), "XARM");
    }
    const std::string pristine = dir / "pristine.img";
    RunShell("cp --sparse=always " + Quote(v.image) + " " + Quote(pristine));
    // The header keeps the block's offset within the value in bytes 4 to 7. Here that is 4040, or
    // 0x0FC8, and the patch turns it into 0x0F01. The data starts at 56, so byte 60 is part of the
    // value and only the checksum can reveal its change.
    const struct {
        const char* name;
        uint64_t at;
        std::string bytes;
    } cases[] = {
        {"magic", remote, "YARM"},
        {"offset", remote + 7, "\x01"},
        {"checksum", remote + 60, "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(v.image));
        PatchBytes(v.image, c.at, c.bytes);
        Mounted m(v.image);
        ASSERT_EQ(m.rc, api::kOk);
        CXfsInode* inode = m.Inode(ino);
        ASSERT_NE(inode, nullptr);
        std::string value(8192, '\0');
        uint32_t length = 0;
        EXPECT_EQ(inode->GetEa("user.big", 8, value.data(), uint32_t(value.size()), &length),
                  api::kErrInconsistent);
        EXPECT_EQ(inode->GetEa("user.leaf_03", 12, value.data(), uint32_t(value.size()), &length),
                  api::kOk);
        // leaf_03 was set with 10 * 3 + 1 bytes, and its value lies in the leaf, which is
        // undamaged.
        EXPECT_EQ(length, 31u);
        inode->Release();
    }
}

}  // namespace
