// The superblock object, the chunk map and the trees over images that
// mkfs.btrfs makes from a source tree: what the mount reads equals what
// btrfs inspect-internal dumps, and damaged or unsupported volumes are
// refused with the image unchanged.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "testing/tools.h"
#include "vozd/src/btrfs/btrfs_inode.h"
#include "vozd/src/btrfs/btrfs_super.h"
#include "vozd/src/btrfs/tests/btrfs_test_util.h"
#include "vozd/src/checksum.h"

namespace {

using btrfs_test::MakeImage;
using btrfs_test::Mounted;
using btrfs_test::PutLe32;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using namespace VOZD::Btrfs;
using VOZD::Result;

// The same three tools that SetUpTestSuite looks for before it builds the image. Keep the two
// lists equal: a tool missing from this one would let SetUp run on to its assertion on an empty
// s_image.
#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkfs.btrfs", "btrfs", "setfattr")

// Returns the 32 raw digest bytes, not hex. The length is passed to the string because a digest
// may hold zero bytes. Callers compare digests for equality and never print them.
std::string Sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// A source tree whose file tree needs internal nodes.
void MakeSource(const std::string& root) {
    RunShell("mkdir -p " + Quote(root + "/many") + " " + Quote(root + "/a/b/c"));
    // Each file adds at least an inode item, a name reference and two directory entries to the
    // file tree, so 3000 files need many leaves. FileTreeEnumerationAndSearches depends on that:
    // it asserts a node at level 1 and more than 6000 keys.
    for (int i = 0; i < 3000; ++i) {
        WriteFile(root + "/many/file_" + std::to_string(i), std::to_string(i) + "\n");
    }
    // 5 MiB, which two other tests count on: GapsBetweenExtentsReadAsZeros cuts out the extent at
    // 1 MiB, and UsedSectorsCarryTheWholeVolume expects more than 5 MiB in use, which this file
    // and the metadata exceed together.
    RunShell("head -c 5242880 /dev/urandom > " + Quote(root + "/big"));
    WriteFile(root + "/a/b/c/small", "hello, btrfs\n");
    // The 300-byte value is there for the short-buffer check in FilesByNameReadAsTheSource, which
    // reads it into 10 bytes and expects to be told the length 300.
    RunShell("setfattr -n user.alpha -v hello " + Quote(root + "/a/b/c/small") +
             " && setfattr -n user.beta -v " + std::string(300, 'b') + " " +
             Quote(root + "/a/b/c/small"));
    // Not a whole number of sectors, past the inline limit.
    RunShell("head -c 70001 /dev/urandom > " + Quote(root + "/a/odd"));
    // Data, a hole of a megabyte, data, a hole and a short tail.
    const std::string sparse = Quote(root + "/a/sparse");
    // The size 3145738 is 3 MiB + 10. The runs are 3000 bytes at 0, 5000 bytes at 1 MiB + 17 and
    // ten digits at 3 MiB, so data starts and ends inside sectors. Each dd needs conv=notrunc,
    // since without it dd would cut the file at the place where it starts writing.
    RunShell("truncate -s 3145738 " + sparse + " && head -c 3000 /dev/urandom | dd of=" + sparse +
             " conv=notrunc status=none && head -c 5000 /dev/urandom | dd of=" + sparse +
             " bs=1 seek=1048593 conv=notrunc status=none && printf 0123456789 | dd of=" + sparse +
             " bs=1 seek=3145728 conv=notrunc status=none");
    // The target is relative to /a and is stored as these nine characters; the link test reads
    // back this text, not the file it leads to.
    RunShell("ln -s b/c/small " + Quote(root + "/a/link"));
}

// The value of a dump-super field.
uint64_t SuperField(const std::string& image, const std::string& field) {
    std::string out;
    RunShellStdout("btrfs inspect-internal dump-super " + Quote(image), &out);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        // The whole first word must match, so asking for "root" does not pick up "root_level". The
        // value is parsed as decimal, which means a field printed as 0x... would come back as 0.
        if (key == field) {
            return std::stoull(value);
        }
    }
    // A field that is not in the dump gives all ones, so it can't pass for a real value of zero.
    return ~0ull;
}

// The tree name goes into the command unquoted and must be one that btrfs accepts, such as "fs",
// "chunk" or "extent". The exit status is not looked at here; callers judge the text.
std::string DumpTree(const std::string& image, const std::string& tree) {
    std::string out;
    RunShellStdout("btrfs inspect-internal dump-tree -t " + tree + " " + Quote(image), &out);
    return out;
}

// How many item keys of that type name the dump lists.
uint64_t CountKeys(const std::string& dump, const std::string& type) {
    uint64_t n = 0;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(" key (");
        // Lines of internal nodes and the "location key (" lines of directory entries also hold a
        // key, but no "item ". Without that test each directory entry would count as one more
        // INODE_ITEM. The spaces around the type keep EXTENT_DATA from matching EXTENT_DATA_REF.
        if (at != std::string::npos && line.find("item ") != std::string::npos &&
            line.find(" " + type + " ", at + 5) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

// The chunks as the dump lists them: logical -> (length, stripe 0 offset).
std::map<uint64_t, std::pair<uint64_t, uint64_t>> DumpChunks(const std::string& image) {
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> chunks;
    std::istringstream in(DumpTree(image, "chunk"));
    std::string line;
    // The facts of one chunk stand on three successive lines, so the logical address and the
    // length are held here until the stripe line completes the entry.
    uint64_t logical = 0, length = 0;
    while (std::getline(in, line)) {
        size_t at = line.find("CHUNK_ITEM ");
        if (at != std::string::npos && line.find("key (") != std::string::npos) {
            // The offset of a chunk item's key is the chunk's logical address. "CHUNK_ITEM " is 11
            // characters long, and stoull stops at the closing parenthesis.
            logical = std::stoull(line.substr(at + 11));
        } else if ((at = line.find("length ")) != std::string::npos &&
                   line.find("owner") != std::string::npos) {
            length = std::stoull(line.substr(at + 7));
        } else if ((at = line.find("stripe 0 devid")) != std::string::npos) {
            // Stripe 0 closes the entry. The second stripe of a DUP chunk is passed over, because
            // the test compares this offset with BtrFsChunk::device, the place of the first copy.
            chunks[logical] = {length, std::stoull(line.substr(line.find("offset ") + 7))};
        }
    }
    return chunks;
}

// Builds one image for the whole suite, as writing the source tree and running mkfs is slow work
// to repeat. Tests must leave s_image as it is: those that need changed bytes write another image
// beside it or work in memory.
class BtrfsImageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves s_tmp null and s_image empty when a tool is missing. TearDownTestSuite then
        // deletes a null pointer, which does nothing, and SetUp deals with the missing tool for
        // each test.
        if (!plat::testing::HaveTool("mkfs.btrfs") || !plat::testing::HaveTool("btrfs") ||
            !plat::testing::HaveTool("setfattr")) {
            return;
        }
        s_tmp = new TempDir();
        MakeSource(*s_tmp / "src");
        s_image = MakeImage(*s_tmp, "vol.img", *s_tmp / "src");
    }
    static void TearDownTestSuite() {
        delete s_tmp;
        s_tmp = nullptr;
    }
    void SetUp() override {
        NEED_TOOLS();
        // Comes after NEED_TOOLS, so that an empty name here means the image could not be made,
        // not that a tool is absent.
        ASSERT_FALSE(s_image.empty());
    }

    static TempDir* s_tmp;
    static std::string s_image;
};

TempDir* BtrfsImageTest::s_tmp = nullptr;
std::string BtrfsImageTest::s_image;

// The volume's facts and its chunk map equal what the tools dump.
TEST_F(BtrfsImageTest, FactsAndChunkMapAgreeWithTheDump) {
    Mounted m(s_image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    const uint64_t sector = SuperField(s_image, "sectorsize");
    EXPECT_EQ(m.super->GetBlockSize(), sector);
    EXPECT_EQ(m.super->GetBlocksCount(), SuperField(s_image, "total_bytes") / sector);
    // Free blocks are everything not in use, including space that belongs to no chunk yet. The
    // subtraction is done in bytes before the division: 256 MiB in total with 8 MiB used gives
    // 260046848 / 4096 = 63488 blocks.
    EXPECT_EQ(m.super->GetFreeBlocksCount(),
              (SuperField(s_image, "total_bytes") - SuperField(s_image, "bytes_used")) / sector);
    EXPECT_TRUE(m.super->IsReadOnly(0));

    const auto chunks = DumpChunks(s_image);
    ASSERT_FALSE(chunks.empty());
    ASSERT_EQ(m.super->ChunkCount(), chunks.size());
    for (uint32_t i = 0; i < m.super->ChunkCount(); ++i) {
        const BtrFsChunk& c = m.super->Chunks()[i];
        const auto it = chunks.find(c.logical);
        ASSERT_NE(it, chunks.end()) << c.logical;
        EXPECT_EQ(c.length, it->second.first);
        EXPECT_EQ(c.device, it->second.second);
        uint64_t device = 0;
        // The last 4 KiB of the chunk map as a whole. One byte more must fail even if another
        // chunk follows at the next logical address, because a range has to lie in one chunk:
        // neighbours in logical space may be far apart on the device.
        EXPECT_EQ(m.super->Lbo2Vbo(c.logical + c.length - 4096, 4096, &device), api::kOk);
        EXPECT_EQ(device, c.device + c.length - 4096);
        // Running past the chunk's end is not mapped.
        EXPECT_EQ(m.super->Lbo2Vbo(c.logical + c.length - 4096, 4097, &device),
                  api::kErrInconsistent);
    }
    uint64_t device = 0;
    // Addresses near both ends of the 64-bit range lie in no chunk. The lookup has to say so
    // rather than settle for the nearest chunk.
    EXPECT_EQ(m.super->Lbo2Vbo(0, 1, &device), api::kErrInconsistent);
    EXPECT_EQ(m.super->Lbo2Vbo(~0ull - 10, 1, &device), api::kErrInconsistent);
}

// Enumerations and point searches over a file tree of two levels visit
// what the dump lists.
TEST_F(BtrfsImageTest, FileTreeEnumerationAndSearches) {
    Mounted m(s_image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    const std::string dump = DumpTree(s_image, "fs");
    // Guards the test's purpose: with a single leaf, the searches below would never go down
    // through a node.
    ASSERT_NE(dump.find("level 1"), std::string::npos) << "the file tree should have nodes";
    CBtrFsTree* tree = nullptr;
    ASSERT_EQ(m.super->TreeManager()->OpenTree(kFsTreeId, &tree), api::kOk);
    CBtrFsTree* again = nullptr;
    ASSERT_EQ(m.super->TreeManager()->OpenTree(kFsTreeId, &again), api::kOk);
    // Opening a tree twice hands out the same object, and each open needs its own CloseTree. The
    // first handle stays in use after the second is closed, so that close must not destroy the
    // tree.
    EXPECT_EQ(tree, again);
    m.super->TreeManager()->CloseTree(again);

    const struct {
        uint8_t type;
        const char* name;
    } types[] = {{kTypeInodeItem, "INODE_ITEM"},
                 {kTypeInodeRef, "INODE_REF"},
                 {kTypeDirItem, "DIR_ITEM"},
                 {kTypeDirIndex, "DIR_INDEX"},
                 {kTypeExtentData, "EXTENT_DATA"}};
    for (const auto& t : types) {
        uint64_t count = 0;
        // Keys are sorted by objectid first, then type, then offset, so the items of one type are
        // scattered over the leaves. Counting by type alone therefore has to go through the whole
        // tree and pass over the rest.
        ASSERT_EQ(tree->GetLeafItemsCount(kKeyType, 0, t.type, &count), api::kOk);
        EXPECT_EQ(count, CountKeys(dump, t.name)) << t.name;
    }

    // Every key, in order, through the whole-tree walk.
    std::vector<BtrFsKey> keys;
    // Starts a walk with no filter, which gives the complete key list that the searches below are
    // checked against.
    tree->StartEnum(0, 0, 0);
    const uint8_t* data = nullptr;
    const CLeafItem* item = nullptr;
    Result rc;
    while ((rc = tree->EnumNextPtr(&data, &item)) == api::kOk) {
        keys.push_back(item->Key());
    }
    // The walk must end because nothing is left. Any other code would mean it broke off early and
    // the list is incomplete.
    EXPECT_EQ(rc, api::kErrNothing);
    ASSERT_GT(keys.size(), 6000u);
    for (size_t i = 1; i < keys.size(); ++i) {
        // Strictly rising order also rules out an item visited twice, for instance at the step
        // from one leaf to the next.
        ASSERT_LT(keys[i - 1].Compare(keys[i]), 0);
    }
    // Exact, at-most and at-least searches from keys spread over every leaf.
    for (size_t i = 0; i + 1 < keys.size(); i += 7) {
        const BtrFsKey& k = keys[i];
        // The last argument picks the kind of match: 0x13 wants exactly this key, 0x0B the first
        // item at or after the offset, 0x07 the last item at or before it.
        ASSERT_EQ(
            tree->GetLeafItemPtr(CBtrFsTreeKey(k.objectid, k.type, k.offset, 0x13), &data, &item),
            api::kOk);
        EXPECT_EQ(item->Key().Compare(k), 0);
        const BtrFsKey& next = keys[i + 1];
        // With a neighbour of the same objectid and type, both directions have a known answer. For
        // extents at 0 and 1048576, at least 1 must find 1048576 and at most 1048575 must find 0.
        // Adjacent offsets such as 2 and 3 work too: the searched key is then itself present.
        if (next.objectid == k.objectid && next.type == k.type) {
            ASSERT_EQ(tree->GetLeafItemPtr(CBtrFsTreeKey(k.objectid, k.type, k.offset + 1, 0x0B),
                                           &data, &item),
                      api::kOk);
            EXPECT_EQ(item->Key().Compare(next), 0);
            ASSERT_EQ(tree->GetLeafItemPtr(CBtrFsTreeKey(k.objectid, k.type, next.offset - 1, 0x07),
                                           &data, &item),
                      api::kOk);
            EXPECT_EQ(item->Key().Compare(k), 0);
        } else if (k.offset != ~0ull) {
            // An at-least search stays within its objectid and type, so after the last such item
            // it finds nothing, although the tree goes on. An offset of all ones is left out
            // because adding 1 would wrap to 0 and match from the start again.
            EXPECT_EQ(tree->GetLeafItemPtr(CBtrFsTreeKey(k.objectid, k.type, k.offset + 1, 0x0B),
                                           &data, &item),
                      api::kErrNothing);
        }
    }
    // Items of one objectid: the enumeration stops after them.
    uint64_t count = 0;
    // 256 is the root directory. Its items are few, since the 3000 files sit one level down, so an
    // enumeration that ran on into the next objectid would show at once in the count.
    ASSERT_EQ(tree->GetLeafItemsCount(kKeyObjectId, 256, 0, &count), api::kOk);
    uint64_t expected = 0;
    for (const BtrFsKey& k : keys) {
        expected += k.objectid == 256 ? 1 : 0;
    }
    EXPECT_EQ(count, expected);
    EXPECT_EQ(tree->GetLeafItemPtr(CBtrFsTreeKey(1, 0, 0, 0x13), &data, &item), api::kErrNothing);
    m.super->TreeManager()->CloseTree(tree);
    // A tree the root tree does not know is not opened.
    EXPECT_EQ(m.super->TreeManager()->OpenTree(12345, &tree), api::kErrInvalid);
}

// The extent tree's items equal the dump's.
TEST_F(BtrfsImageTest, ExtentTreeItems) {
    Mounted m(s_image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    const std::string dump = DumpTree(s_image, "extent");
    // Data extents are recorded as EXTENT_ITEM and, with skinny metadata, tree blocks as
    // METADATA_ITEM, so both types are counted to cover the two kinds.
    for (const auto& t : {std::make_pair(kTypeExtentItem, "EXTENT_ITEM"),
                          std::make_pair(kTypeMetadataItem, "METADATA_ITEM")}) {
        uint64_t count = 0;
        ASSERT_EQ(m.super->ExtentTree()->GetLeafItemsCount(kKeyType, 0, t.first, &count), api::kOk);
        EXPECT_EQ(count, CountKeys(dump, t.second)) << t.second;
    }
}

// Only the sectors the bitmap marks used, copied into a zeroed image, make
// a volume the tools accept whole: both copies of DUP metadata and the
// superblock mirror included.
TEST_F(BtrfsImageTest, UsedSectorsCarryTheWholeVolume) {
    Mounted m(s_image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    ASSERT_EQ(m.super->InitBitmap(), api::kOk) << m.svc.Lines();
    api::CSpBitmap* bitmap = m.super->Bitmap();
    const uint32_t sector = m.super->GetBlockSize();
    const std::string original = ReadFile(s_image);
    // One bit stands for one sector of the image. The copy loop uses the bit number as the sector
    // number in the file, so the sizes must agree before it runs.
    ASSERT_EQ(bitmap->m_nBits, original.size() / sector);
    std::string copy(original.size(), '\0');
    uint64_t used = 0;
    for (uint64_t s = 0; s < bitmap->m_nBits; ++s) {
        if (bitmap->IsUsed(s, 1)) {
            // Sectors not marked stay zero in the copy. Whatever the bitmap forgot is thus really
            // gone, and the tools below will miss it.
            copy.replace(s * sector, sector, original, s * sector, sector);
            ++used;
        }
    }
    EXPECT_EQ(used, bitmap->GetOnes());
    // Far less than the volume, far more than nothing.
    EXPECT_GT(used * sector, 5u << 20);
    EXPECT_LT(used, bitmap->m_nBits / 2);
    bool sawDup = false;
    for (uint32_t i = 0; i < m.super->ChunkCount(); ++i) {
        const BtrFsChunk& c = m.super->Chunks()[i];
        if (c.stripes != 2) {
            continue;
        }
        sawDup = true;
        for (uint64_t at = 0; at < c.length; at += sector) {
            // Both stripes are walked in step: the same distance from each stripe's start holds
            // the same logical bytes.
            const uint64_t device = c.stripeOffsets[0] + at;
            // The superblock mirror lies inside a stripe, never inside an extent.
            if (device == 0x4000000) {
                // 0x4000000 is 64 MiB, where btrfs keeps its second superblock. That sector is in
                // use without a twin in the other stripe, so the comparison would fail there.
                continue;
            }
            if (bitmap->IsUsed(device / sector, 1)) {
                ASSERT_TRUE(bitmap->IsUsed((c.stripeOffsets[1] + at) / sector, 1)) << at;
                // Compares stripe 1 of the copy with stripe 0 of the original, which proves at
                // once that the second sector was carried over and that the two copies are equal.
                ASSERT_EQ(copy.compare(c.stripeOffsets[1] + at, sector, original,
                                       c.stripeOffsets[0] + at, sector),
                          0);
            }
        }
    }
    // Without a DUP chunk the loop above would check nothing and still pass.
    EXPECT_TRUE(sawDup) << "mkfs.btrfs keeps metadata DUP";
    const std::string image = *s_tmp / "used.img";
    ASSERT_TRUE(WriteFile(image, copy));
    std::string out;
    EXPECT_EQ(RunShell("btrfs check " + Quote(image) + " 2>&1", &out), 0) << out;
    // Starts from the superblock mirror at 64 MiB instead of the primary, so a mirror missing from
    // the bitmap is noticed.
    EXPECT_EQ(RunShell("btrfs check --super 1 " + Quote(image) + " 2>&1", &out), 0) << out;
    const std::string restored = *s_tmp / "restored";
    ASSERT_EQ(
        RunShell("rm -rf " + Quote(restored) + " && mkdir " + Quote(restored) +
                     " && btrfs restore -x -S " + Quote(image) + " " + Quote(restored) + " 2>&1",
                 &out),
        0)
        << out;
    EXPECT_EQ(RunShell("diff -r " + Quote(*s_tmp / "src") + " " + Quote(restored) + " 2>&1", &out),
              0)
        << out;
}

// Files found by name from the root directory read back as the source:
// inline data, whole extents, a cut last sector and holes between extents.
TEST_F(BtrfsImageTest, FilesByNameReadAsTheSource) {
    Mounted m(s_image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    CBtrFsTree* tree = nullptr;
    ASSERT_EQ(m.super->TreeManager()->OpenTree(kFsTreeId, &tree), api::kOk);
    // Walks a path one name at a time from the root directory, 256, each found inode becoming the
    // directory for the next name. For "/a/odd" the names are "a" at 1..2 and "odd" at 3..6; then
    // p is 7, past the length 6, and the walk ends. A missing name gives 0, which callers take as
    // not found.
    auto find = [&](const std::string& path) -> uint64_t {
        uint64_t dir = 256;
        size_t p = 1;
        while (p <= path.size()) {
            size_t q = path.find('/', p);
            if (q == std::string::npos) {
                q = path.size();
            }
            BtrFsKey location;
            uint8_t type = 0;
            const Result rc =
                LookupName(tree, dir, path.data() + p, uint32_t(q - p), &location, &type);
            if (rc != api::kOk) {
                return 0;
            }
            dir = location.objectid;
            p = q + 1;
        }
        return dir;
    };
    const std::string src = *s_tmp / "src";
    for (const char* path :
         {"/big", "/a/odd", "/a/sparse", "/a/b/c/small", "/many/file_0", "/many/file_2999"}) {
        const uint64_t ino = find(path);
        ASSERT_NE(ino, 0u) << path;
        VOZD::CUnixInode* inode = nullptr;
        ASSERT_EQ(m.super->GetInode(ino, &inode, false), api::kOk) << path;
        const std::string expected = ReadFile(src + path);
        ASSERT_EQ(inode->GetSize(false), expected.size()) << path;
        // The buffer is 100 bytes longer than the file, so the read has to stop at the end of the
        // file, report the true size and still succeed.
        std::string data(expected.size() + 100, 'x');
        size_t done = 0;
        ASSERT_EQ(inode->ReadWriteData(0, &done, data.data(), data.size(), false, false), api::kOk)
            << path;
        EXPECT_EQ(done, expected.size()) << path;
        EXPECT_TRUE(data.compare(0, done, expected) == 0) << path;
        // Pieces at odd positions, across extent and hole boundaries.
        for (const uint64_t at : {uint64_t(1), uint64_t(2999), uint64_t(4095), uint64_t(70000),
                                  uint64_t(1048590), uint64_t(3145727)}) {
            // The offsets suit the larger files; those at or past the end of a shorter one are
            // left out.
            if (at >= expected.size()) {
                continue;
            }
            // On /a/sparse the read at 3145727 gives 11 bytes: the hole's last zero and the ten
            // digits. The one at 1048590 starts three zeros before the data at 1048593. substr is
            // clipped at the end of the file as the read is, so short tails compare too.
            std::string piece(9000, 'x');
            ASSERT_EQ(inode->ReadWriteData(at, &done, piece.data(), piece.size(), false, false),
                      api::kOk);
            EXPECT_EQ(piece.substr(0, done), expected.substr(at, 9000)) << path << " at " << at;
        }
        size_t wrote = 0;
        // The fifth argument asks for a write, and even a single byte must be refused.
        EXPECT_EQ(inode->ReadWriteData(0, &wrote, data.data(), 1, true, false), api::kErrReadOnly);
        // Every inode that GetInode hands out is given back with Release before the tree is closed
        // or the mount ends.
        inode->Release();
    }
    // Extended attributes of the source, by name and as a list.
    VOZD::CUnixInode* small = nullptr;
    ASSERT_EQ(m.super->GetInode(find("/a/b/c/small"), &small, false), api::kOk);
    char value[400] = {};
    uint32_t valueLength = 0;
    // Names are passed with their length, not counting a terminator: "user.alpha" is 10
    // characters.
    ASSERT_EQ(small->GetEa("user.alpha", 10, value, sizeof(value), &valueLength), api::kOk);
    EXPECT_EQ(std::string(value, valueLength), "hello");
    ASSERT_EQ(small->GetEa("user.beta", 9, value, sizeof(value), &valueLength), api::kOk);
    EXPECT_EQ(std::string(value, valueLength), std::string(300, 'b'));
    // A buffer that is too small gives an error, yet the length still comes back as the full 300,
    // so a caller can allocate and try again.
    EXPECT_EQ(small->GetEa("user.beta", 9, value, 10, &valueLength), api::kErrMoreData);
    EXPECT_EQ(valueLength, 300u);
    EXPECT_EQ(small->GetEa("user.gamma", 10, value, sizeof(value), &valueLength),
              api::kErrNotFound);
    char names[64] = {};
    uint32_t namesLength = 0;
    ASSERT_EQ(small->ListEa(names, sizeof(names), &namesLength), api::kOk);
    std::string list(names, namesLength);
    // The list holds each name with its terminating zero, 11 + 10 = 21 bytes. The explicit lengths
    // keep those zeros in the strings. Either order is accepted, as the items are not stored by
    // name.
    const std::string a("user.alpha\0", 11), b("user.beta\0", 10);
    EXPECT_TRUE(list == a + b || list == b + a) << list;
    EXPECT_EQ(small->ListEa(names, 5, &namesLength), api::kErrMoreData);
    EXPECT_EQ(namesLength, 21u);
    small->Release();
    // A symbolic link's target is its inline data.
    VOZD::CUnixInode* link = nullptr;
    ASSERT_EQ(m.super->GetInode(find("/a/link"), &link, false), api::kOk);
    EXPECT_TRUE(link->IsSymLink());
    char target[64] = {};
    size_t done = 0;
    ASSERT_EQ(link->ReadWriteData(0, &done, target, sizeof(target), false, false), api::kOk);
    EXPECT_EQ(std::string(target, done), "b/c/small");
    link->Release();
    BtrFsKey location;
    // The last argument may be null when the caller has no use for the entry's type.
    EXPECT_EQ(LookupName(tree, 256, "nothing", 7, &location, nullptr), api::kErrNotFound);
    // A name under another directory is not found in this one.
    EXPECT_EQ(LookupName(tree, 256, "small", 5, &location, nullptr), api::kErrNotFound);
    m.super->TreeManager()->CloseTree(tree);
    // An inode number the tree does not hold.
    VOZD::CUnixInode* inode = nullptr;
    // A missing inode number counts as an inconsistent volume, unlike a missing name, which is
    // plain kErrNotFound. The output pointer stays null, so there is nothing to release.
    EXPECT_EQ(m.super->GetInode(123456789, &inode, false), api::kErrInconsistent);
    EXPECT_EQ(inode, nullptr);
}

// With no-holes a gap between two extents has no item at all: the bytes of
// the gap read as zeros, and the extent after it stays at its key's offset.
// The middle extent of a file is cut out of its leaf to make such a gap.
TEST_F(BtrfsImageTest, GapsBetweenExtentsReadAsZeros) {
    std::string bytes = ReadFile(s_image);
    uint64_t ino = 0;
    std::string expected;
    {
        // This mount reads the untouched image while the edits go to the copy in memory. It is
        // used to find the item and closed before the changed image is mounted.
        Mounted m(s_image);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        CBtrFsTree* tree = nullptr;
        ASSERT_EQ(m.super->TreeManager()->OpenTree(kFsTreeId, &tree), api::kOk);
        BtrFsKey location;
        ASSERT_EQ(LookupName(tree, 256, "big", 3, &location, nullptr), api::kOk);
        ino = location.objectid;
        const CLeafItem* item = nullptr;
        // The offset in an EXTENT_DATA key is the position in the file, so this asks for the
        // extent that starts at exactly 1 MiB.
        ASSERT_EQ(tree->GetLeafItemPtr(CBtrFsTreeKey(ino, kTypeExtentData, 1 << 20, 0x13), nullptr,
                                       &item),
                  api::kOk)
            << "mkfs.btrfs cuts file data into extents of a MiB";
        // The search leaves the tree's cursor on the item it found. Leaf and index are taken now,
        // because another search on this tree would move it.
        const CSmartNodeItem* leaf = tree->CursorLeaf();
        const int32_t index = tree->CursorIndex();
        uint64_t device = 0;
        // Gives the place of the first copy. The leaf's other DUP copy keeps the item, so the test
        // relies on the first copy being the one that is read.
        ASSERT_EQ(m.super->Lbo2Vbo(leaf->Logical(), m.super->NodeSize(), &device), api::kOk);
        auto* block = reinterpret_cast<uint8_t*>(&bytes[device]);
        const uint32_t count = VOZD::Btrfs::Le32(block + 96);
        uint8_t* items = block + kHeaderSize;
        // Closes the gap in the array of item headers. Source and target overlap, hence memmove.
        // With 50 items and index 10, the 39 headers behind it move down by one. The item data can
        // stay where it is, as each header holds the offset of its own data.
        std::memmove(items + index * kLeafItemSize, items + (index + 1) * kLeafItemSize,
                     (count - index - 1) * kLeafItemSize);
        PutLe32(block + 96, count - 1);
        // Must be the last change to the block: the checksum covers everything after its own
        // 32-byte field, including the item count written just above.
        PutLe32(block, ~VOZD::crc32c(0xFFFFFFFF, block + 32, m.super->NodeSize() - 32));
        m.super->TreeManager()->CloseTree(tree);
        expected = ReadFile(*s_tmp / "src/big");
        // The removed extent was 1 MiB long, so bytes from 1 MiB up to 2 MiB now have to read as
        // zeros while the rest stays as in the source.
        std::fill(expected.begin() + (1 << 20), expected.begin() + (2 << 20), '\0');
    }
    const std::string image = *s_tmp / "gap.img";
    ASSERT_TRUE(WriteFile(image, bytes));
    Mounted m(image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    VOZD::CUnixInode* inode = nullptr;
    ASSERT_EQ(m.super->GetInode(ino, &inode, false), api::kOk);
    // Starts before the gap, 100 bytes ahead of it, and 7 bytes before its end, so that reads pass
    // over both edges.
    for (const uint64_t at : {uint64_t(0), uint64_t((1 << 20) - 100), uint64_t((2 << 20) - 7)}) {
        std::string data(expected.size(), 'x');
        size_t done = 0;
        ASSERT_EQ(inode->ReadWriteData(at, &done, data.data(), data.size(), false, false),
                  api::kOk);
        ASSERT_EQ(done, expected.size() - at);
        EXPECT_TRUE(data.compare(0, done, expected, at, done) == 0) << at;
    }
    // The map agrees: data, then a hole of a MiB, then data again, each block
    // where the dump put it.
    const uint32_t sector = m.super->GetBlockSize();
    const std::string bytesOf = ReadFile(image);
    uint64_t physical = 0, length = 0;
    // With 4 KiB sectors, block 256 is the 1 MiB mark. Of the 1000 blocks asked for, 256 come
    // back, since one answer describes one run and this one ends where the next extent begins.
    ASSERT_EQ(inode->LoadBlocks(256, 1000, &physical, &length, false, false, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(physical, VOZD::kUnixHole);
    EXPECT_EQ(length, 256u);
    // The first block, the last one before the gap, the first one after it, and one further on.
    for (const uint64_t block : {uint64_t(0), uint64_t(255), uint64_t(512), uint64_t(1000)}) {
        // Starts as true so that the check below proves the call has set it.
        bool unwritten = true;
        ASSERT_EQ(
            inode->LoadBlocks(block, 1, &physical, &length, false, false, &unwritten, nullptr),
            api::kOk);
        // Stops the test before the hole marker is multiplied as if it were a block number.
        ASSERT_NE(physical, VOZD::kUnixHole) << block;
        EXPECT_FALSE(unwritten);
        EXPECT_EQ(bytesOf.compare(physical * sector, sector, expected, block * sector, sector), 0)
            << block;
    }
    EXPECT_EQ(inode->LoadBlocks(0, 1, &physical, &length, false, true, nullptr, nullptr),
              api::kErrReadOnly);
    inode->Release();
}

// Tree blocks with random bytes changed (and their checksums made right
// again, so that the changes reach the parsers): mounting, walking every
// tree, building the bitmap and reading every file end with some answer,
// never with a bad access (the sanitizers watch) or an endless loop.
TEST_F(BtrfsImageTest, DamagedTreeBlocksNeverCrash) {
    const std::string original = ReadFile(s_image);
    std::vector<uint64_t> blocks;
    uint32_t node = 0;
    {
        Mounted m(s_image);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        node = m.super->NodeSize();
        CBtrFsTree* extents = m.super->ExtentTree();
        // The objectid of a METADATA_ITEM is the logical address of a tree block, so this
        // enumeration lists the blocks of all trees.
        extents->StartEnum(kKeyType, 0, kTypeMetadataItem);
        const CLeafItem* item = nullptr;
        while (extents->EnumNextPtr(nullptr, &item) == api::kOk) {
            uint64_t device = 0;
            ASSERT_EQ(m.super->Lbo2Vbo(item->Key().objectid, node, &device), api::kOk);
            blocks.push_back(device);
        }
    }
    ASSERT_GT(blocks.size(), 20u);
    testing_services::EngineServices svc;
    testing_dev::MemDevice device(original.size(), 512, true);
    // The damage is done in memory, so the image file stays as it was and 150 rounds need no file
    // writes.
    std::memcpy(device.bytes.data(), original.data(), original.size());
    // A fixed seed gives the same damage in every run, so a failing round can be repeated. The
    // shift drops the low bits, which repeat after very few steps in a generator of this kind.
    uint32_t x = 12345;
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    int walked = 0;
    for (int round = 0; round < 150; ++round) {
        const uint64_t at = blocks[next() % blocks.size()];
        uint8_t* block = device.bytes.data() + at;
        for (uint32_t n = 1 + next() % 4; n != 0; --n) {
            // Picks a byte after the 32-byte checksum field, which is written anew below anyway.
            block[32 + next() % (node - 32)] = uint8_t(next());
        }
        PutLe32(block, ~VOZD::crc32c(0xFFFFFFFF, block + 32, node - 32));
        auto* super = new (svc.mm) CBtrFsSuperBlock(svc.mm, svc.log);
        Result rc = super->Init(&device, svc.strings, nullptr, 0);
        // The steps build on each other and must run in this order. After the first failure the
        // others are passed over, and rc keeps that error.
        for (auto step : {&CBtrFsSuperBlock::InitChunkTree, &CBtrFsSuperBlock::InitRootTree,
                          &CBtrFsSuperBlock::InitExtentTree, &CBtrFsSuperBlock::InitBitmap}) {
            if (rc == api::kOk) {
                rc = (super->*step)();
            }
        }
        CBtrFsTree* tree = nullptr;
        // rc is not asked here on purpose of coverage: if only the extent tree or the bitmap
        // failed, the file tree can still be opened and walked. The null checks cover mounts that
        // ended before the root tree was there.
        if (super->TreeManager() != nullptr && super->RootTree() != nullptr &&
            super->TreeManager()->OpenTree(kFsTreeId, &tree) == api::kOk) {
            ++walked;
            std::vector<uint64_t> inodes;
            tree->StartEnum(kKeyType, 0, kTypeInodeItem);
            const CLeafItem* item = nullptr;
            // The cap keeps the list bounded whatever a damaged tree returns; the intact tree has
            // little more than 3000 inodes.
            while (tree->EnumNextPtr(nullptr, &item) == api::kOk && inodes.size() < 10000) {
                inodes.push_back(item->Key().objectid);
            }
            // Larger than the biggest source file, 5 MiB, and used again below as the buffer for
            // attributes.
            std::string data(6 << 20, '\0');
            for (const uint64_t ino : inodes) {
                VOZD::CUnixInode* inode = nullptr;
                if (super->GetInode(ino, &inode, false) == api::kOk) {
                    size_t done = 0;
                    // Results are ignored from here on: an error is as good an answer as data, as
                    // long as the call returns.
                    inode->ReadWriteData(0, &done, data.data(), data.size(), false, false);
                    uint32_t length = 0;
                    inode->ListEa(data.data(), 4096, &length);
                    inode->GetEa("user.beta", 9, data.data(), 4096, &length);
                    uint64_t physical = 0, blocks = 0;
                    // Probes blocks 0, 257, 514, 771, 1028 and 1285. The 5 MiB file has 1280
                    // blocks of 4 KiB, so the last probe lies past the end of every source file.
                    for (uint64_t b = 0; b < 1300; b += 257) {
                        inode->LoadBlocks(b, 300, &physical, &blocks, false, false, nullptr,
                                          nullptr);
                    }
                    inode->Release();
                }
            }
            BtrFsKey location;
            LookupName(tree, 256, "big", 3, &location, nullptr);
            super->TreeManager()->CloseTree(tree);
        }
        delete super;
        // Puts the whole block back, checksum included, so that each round starts from an intact
        // volume with one damaged block.
        std::memcpy(block, original.data() + at, node);
    }
    // Most damage lies where it is only met while walking.
    EXPECT_GT(walked, 50);
}

// Renews the superblock checksum, which covers all but its first 0x20 bytes. Without this, every
// changed field would be refused for its checksum and the check meant for that field would never
// be reached.
void ResealSuper(std::string& bytes) {
    auto* sb = reinterpret_cast<uint8_t*>(bytes.data() + kSuperOffset);
    PutLe32(sb, ~VOZD::crc32c(0xFFFFFFFF, sb + 0x20, kSuperSize - 0x20));
}

// Damaged or unsupported volumes are refused, and the image stays as it was.
TEST_F(BtrfsImageTest, RefusalsLeaveTheImageAsItWas) {
    const std::string original = ReadFile(s_image);
    const uint64_t rootTree = SuperField(s_image, "root");
    // Where the root tree's root block lies: each copy (DUP keeps two).
    struct Copies {
        uint64_t device[2];
        uint32_t count;
    };
    const struct {
        const char* name;
        void (*change)(std::string&, const Copies&);
        Result expected;
    } cases[] = {
        {"superblock checksum", [](std::string& b, const Copies&) { b[kSuperOffset + 4] ^= 1; },
         api::kErrNotRecognised},
        {"unknown incompatible feature",
         [](std::string& b, const Copies&) {
             // The feature flags are a little-endian 64-bit field at 0xBC, so 0x40 in byte 5 sets
             // bit 5 * 8 + 6 = 46.
             b[kSuperOffset + 0xBC + 5] |= 0x40;
             ResealSuper(b);
         },
         api::kErrNotRecognised},
        {"two devices",
         [](std::string& b, const Copies&) {
             b[kSuperOffset + 0x88] = 2;
             ResealSuper(b);
         },
         api::kErrNotRecognised},
        {"nodesize not a power of two",
         [](std::string& b, const Copies&) {
             // Both size fields get the same value, 3 * 4096. It is a whole number of sectors and
             // the two agree, which leaves the power of two as the rule that is broken.
             PutLe32(reinterpret_cast<uint8_t*>(&b[kSuperOffset + 0x94]), 12288);
             PutLe32(reinterpret_cast<uint8_t*>(&b[kSuperOffset + 0x98]), 12288);
             ResealSuper(b);
         },
         api::kErrNotRecognised},
        {"system chunk array cut",
         [](std::string& b, const Copies&) {
             // An entry is a 17-byte key and a chunk of 48 bytes plus 32 for each stripe: 97 bytes
             // with one stripe, 129 with two. A length of 100 therefore ends inside an entry.
             PutLe32(reinterpret_cast<uint8_t*>(&b[kSuperOffset + 0xA0]), 100);
             ResealSuper(b);
         },
         api::kErrNotRecognised},
        // One byte of the root tree's root block in every copy.
        {"root tree block checksum",
         [](std::string& b, const Copies& c) {
             for (uint32_t i = 0; i < c.count; ++i) {
                 // The block's checksum is left as it was, so the changed byte no longer fits it
                 // in any copy.
                 b[c.device[i] + 200] ^= 0x55;
             }
         },
         api::kErrInconsistent},
        // In the first copy only: the other is read.
        {"root tree block checksum in one copy",
         [](std::string& b, const Copies& c) { b[c.device[0] + 200] ^= 0x55; }, api::kOk},
    };
    Mounted good(s_image);
    ASSERT_EQ(good.rc, api::kOk);
    Copies root = {{0, 0}, good.super->Copies(rootTree)};
    // Also keeps the loop below within the two places of Copies::device.
    ASSERT_EQ(root.count, 2u) << "metadata DUP, as mkfs.btrfs makes it on one device";
    for (uint32_t i = 0; i < root.count; ++i) {
        // The fourth argument selects the copy, and 16384 is the node size that mkfs.btrfs uses by
        // default.
        ASSERT_EQ(good.super->Lbo2Vbo(rootTree, 16384, &root.device[i], i), api::kOk);
    }
    for (const auto& c : cases) {
        std::string bytes = original;
        c.change(bytes, root);
        const std::string image = *s_tmp / "bad.img";
        ASSERT_TRUE(WriteFile(image, bytes));
        const std::string before = Sha256(bytes);
        {
            // The inner scope ends the mount before the file is read again, so a write made while
            // unmounting would be noticed as well.
            Mounted m(image);
            EXPECT_EQ(m.rc, c.expected) << c.name;
        }
        EXPECT_EQ(Sha256(ReadFile(image)), before) << c.name;
    }
}

// Volumes made with options the driver does not read are refused.
TEST(BtrfsMkfsRefusals, OtherChecksumsAndSeveralDevices) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string xx = MakeImage(tmp, "xx.img", "", "--csum xxhash");
    ASSERT_FALSE(xx.empty());
    {
        Mounted m(xx);
        EXPECT_EQ(m.rc, api::kErrNotRecognised);
        // Several refusals share this code, so the log line is what shows that the checksum type
        // was the reason.
        EXPECT_NE(m.svc.Lines().find("checksums of type xxhash64"), std::string::npos);
    }
    const std::string a = tmp / "a.img", b = tmp / "b.img";
    ASSERT_EQ(
        RunShell("truncate -s 256M " + Quote(a) + " " + Quote(b) +
                 " && mkfs.btrfs -q -d raid1 -m raid1 " + Quote(a) + " " + Quote(b) + " 2>&1"),
        0);
    const std::string before = Sha256(ReadFile(a));
    {
        // The first device is mounted by itself. Its superblock says that the volume has two,
        // which is enough to refuse it.
        Mounted m(a);
        EXPECT_EQ(m.rc, api::kErrNotRecognised);
        EXPECT_NE(m.svc.Lines().find("a volume of 2 devices"), std::string::npos);
    }
    EXPECT_EQ(Sha256(ReadFile(a)), before);
}

}  // namespace
