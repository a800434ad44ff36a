// The extent tree over an in-memory volume (checked by a walker of the
// published on-disk format written here) and over real ext4 images made by
// mke2fs, whose trees debugfs lists and e2fsck checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "testing/tools.h"
#include "vozd/src/checksum.h"
#include "vozd/src/extfs2/extextent.h"
#include "vozd/src/extfs2/tests/ext_test_util.h"
#include "vozd/src/extfs2/tests/ext_test_volume.h"

namespace {

using ext_test::E2fsSuper;
using ext_test::MemSuper;
using VOZD::CUnixSuperBlock;
using VOZD::Result;
using VOZD::ExtFS2::CExtentTreeNode;
using VOZD::ExtFS2::IExtentHost;
using VOZD::ExtFS2::SimpleExtentTreeNode;

// Both bytes are combined by value, so the read works at an odd address and on a host of either
// byte order. The bytes 0x0A 0xF3 give 0xF30A.
uint16_t G16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
// Each byte is widened to uint32_t before its shift. Left as int, a top byte of 0x80 or more
// shifted by 24 would land in the sign bit.
uint32_t G32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void P16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Low byte first, the mirror of G32, so a value put with P32 reads back unchanged.
void P32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// One run as the tests compare it. The length is the true count of blocks, with the on-disk mark
// for an uninitialised run already taken off and kept in `init` instead.
struct Ext {
    uint64_t vcn, physical, length;
    bool init;
    bool operator==(const Ext& o) const {
        return vcn == o.vcn && physical == o.physical && length == o.length && init == o.init;
    }
};

// Lets gtest print the runs when a comparison fails. An uninitialised run shows a trailing "u", as
// in {40000,300,1,u}.
std::ostream& operator<<(std::ostream& os, const Ext& e) {
    return os << "{" << e.vcn << "," << e.physical << "," << e.length << (e.init ? "" : ",u")
              << "}";
}

// Reads a tree in the published format: every rule a checker holds a tree
// to, with what is wrong in `error`.
struct Walk {
    // Filled depth first and left to right, so a sound tree gives the runs in ascending VCN order
    // and can be compared with a sorted list directly.
    std::vector<Ext> extents;
    // Blocks of the nodes below the root, index blocks as well as leaves, each parent before its
    // children. The root lives in the inode and is not listed.
    std::vector<uint64_t> nodes;
    uint16_t depth = 0;
    std::string error;

    template <class ReadBlock>
    Walk(const uint8_t* root, uint32_t blockSize, ReadBlock read) {
        // The root states the depth itself and the nodes below are held to it. The key passed for
        // the root is a filler, as the key check is skipped there.
        depth = G16(root + 6);
        Node(root, true, depth, ~uint64_t{0}, blockSize, read);
    }

    // Checks one node and descends into its children. `want` drops by one at each level and must
    // match the node's own depth, so the recursion ends even when an index entry points back at a
    // block already visited.
    template <class ReadBlock>
    void Node(const uint8_t* n, bool isRoot, uint16_t want, uint64_t key, uint32_t bs,
              ReadBlock read) {
        // The first error stays. Siblings still to be visited return here at once, and the runs
        // collected up to then remain in `extents`.
        if (!error.empty())
            return;
        const uint16_t entries = G16(n + 2), max = G16(n + 4), d = G16(n + 6);
        // The root has 60 bytes: a 12-byte header and (60 - 12) / 12 = 4 entries. A block also
        // gives up 4 bytes for the tail checksum, so 1024 bytes hold (1024 - 16) / 12 = 84 entries
        // and 4096 bytes hold 340. The maximum must equal this number, not merely stay under it.
        const uint16_t cap = isRoot ? 4 : uint16_t((bs - 16) / 12);
        if (G16(n) != 0xF30A || max != cap || entries > max || d != want) {
            error = "bad header";
            return;
        }
        // Zero entries are accepted in the root alone, where they mean a file with no blocks.
        if (!isRoot && entries == 0) {
            error = "empty node";
            return;
        }
        // The key of an index entry must equal the first key of its child exactly. This is what
        // catches an insert below the first key that was not carried up to the parents.
        if (!isRoot && G32(n + 12) != key) {
            error = "index key differs from the child's first key";
            return;
        }
        // Held in 64 bits, so a run that ends beyond the last 32-bit VCN does not wrap to a small
        // number and slip past the order check.
        uint64_t prevEnd = 0;
        for (uint16_t i = 0; i < entries; ++i) {
            const uint8_t* e = n + 12 + 12 * i;
            // One test serves both kinds of node. In a leaf `prevEnd` is the end of the previous
            // run, so overlaps are refused. In an index node it is the previous key plus one, so
            // equal keys are refused.
            if (i > 0 && G32(e) < prevEnd) {
                error = "keys out of order";
                return;
            }
            if (d == 0) {
                // A raw length up to 32768 is an initialised run of that many blocks. Above it,
                // 32768 is the mark: 32769 is one uninitialised block and 65535 is 32767 of them.
                const uint16_t len = G16(e + 4);
                Ext x{G32(e), uint64_t(G32(e + 8)) | uint64_t(G16(e + 6)) << 32,
                      len <= 32768 ? len : uint64_t(len - 32768), len <= 32768};
                extents.push_back(x);
                prevEnd = x.vcn + x.length;
            } else {
                // An index entry has the low half of the block number at +4 and the high 16 bits
                // at +8. A leaf entry has the high bits at +6 and the low half at +8, so the two
                // need separate decoding.
                const uint64_t child = uint64_t(G32(e + 4)) | uint64_t(G16(e + 8)) << 32;
                nodes.push_back(child);
                prevEnd = G32(e) + 1;
                // Each level has its own buffer, since the loop goes on reading the parent's
                // entries after the child's whole subtree has been walked.
                std::vector<uint8_t> buf(bs);
                read(child, buf.data());
                Node(buf.data(), false, uint16_t(d - 1), G32(e), bs, read);
            }
        }
    }
};

// Stands in for an inode: it lends the tree 60 bytes for the root and adds up the block counts the
// tree reports, so the tests can check both with no inode on the volume.
class MemHost final : public IExtentHost {
public:
    explicit MemHost(CUnixSuperBlock* s) : super(s) {}
    CUnixSuperBlock* ExtentSuper() const override { return super; }
    uint8_t* ExtentRoot() override { return root; }
    void ExtentRootChanged() override { ++rootWrites; }
    bool ExtentChecksums() const override { return checksums; }
    uint32_t ExtentChecksumSeed() const override { return seed; }
    bool ExtentDropCached() const override { return false; }
    // The delta is signed, positive for blocks gained and negative for blocks freed. `this->` is
    // needed because the parameter hides the field of the same name.
    void ExtentBlocksChanged(int64_t blocks) override { this->blocks += blocks; }

    CUnixSuperBlock* super;
    // Starts as zeros with no header. SetUp expects OpenRoot to take that as a tree it can open.
    uint8_t root[60] = {};
    int rootWrites = 0;
    bool checksums = true;
    // The value itself does not matter to the tests. What counts is that the tree and the
    // checksums computed here start from the same seed.
    uint32_t seed = 0x1234567;
    int64_t blocks = 0;
};

class ExtentTreeTest : public ::testing::Test {
protected:
    // Small blocks keep a leaf at 84 entries, so a few hundred one-record inserts are enough to
    // reach depth 2.
    static constexpr uint32_t kBs = 1024;
    ExtentTreeTest() : m_image(8192 * kBs), m_dev(&m_image) {}

    void SetUp() override {
        m_super = new (m_env.mm) MemSuper(m_env.mm, m_env.log, &m_dev, kBs);
        m_host = std::make_unique<MemHost>(m_super);
        ASSERT_EQ(CExtentTreeNode::OpenRoot(m_env.mm, m_host.get(), &m_root), api::kOk);
    }
    // The tree goes before the volume, which its nodes reach through the host. The root is null
    // after a test that closed it itself or a reopen that failed.
    void TearDown() override {
        if (m_root != nullptr)
            m_root->Destroy();
        delete m_super;
    }

    // Everything on the device, then the tree as the format reads it.
    Walk Written() {
        // The walk below reads m_image directly and sees nothing still held in memory. Both
        // flushes are therefore needed, the tree's first and then the volume's. The root is the
        // exception: it is read from the host's own bytes.
        EXPECT_EQ(m_root->Flush(), api::kOk);
        EXPECT_EQ(m_super->Flush(), api::kOk);
        return Walk(m_host->root, kBs, [&](uint64_t b, uint8_t* out) {
            std::memcpy(out, m_image.data() + b * kBs, kBs);
        });
    }
    // Takes data blocks, maps them at `vcn` and notes the run as expected. `len` is in the on-disk
    // coding, so 32769 asks for one uninitialised block. Nothing is noted when the insert fails,
    // though the blocks taken for it are not given back.
    Result Add(uint64_t vcn, uint64_t len, CExtentTreeNode** cursor = nullptr) {
        CExtentTreeNode* c = nullptr;
        // The number of blocks taken is the decoded length. With 32769 it is 1, not 32769.
        const uint64_t p = m_super->TakeData(len > 32768 ? len - 32768 : len);
        const Result rc = m_root->CreateLeaf(p, vcn, uint32_t(len), &c);
        if (rc == api::kOk)
            m_expected[vcn] = Ext{vcn, p, len > 32768 ? len - 32768 : len, len <= 32768};
        if (cursor != nullptr)
            *cursor = c;
        return rc;
    }
    // The map is keyed by VCN, so the list comes out sorted whatever the order of the inserts, as
    // the walk of the tree does.
    std::vector<Ext> Expected() const {
        std::vector<Ext> v;
        for (const auto& [k, e] : m_expected)
            v.push_back(e);
        return v;
    }
    // Reopens the tree from what is on the device.
    void Reopen() {
        // The tree must be flushed before it is destroyed, or changes held in its nodes would be
        // lost. The pointer is cleared before the next assertion, so a failure there does not make
        // TearDown destroy the tree a second time.
        ASSERT_EQ(m_root->Flush(), api::kOk);
        m_root->Destroy();
        m_root = nullptr;
        ASSERT_EQ(m_super->Flush(), api::kOk);
        ASSERT_EQ(CExtentTreeNode::OpenRoot(m_env.mm, m_host.get(), &m_root), api::kOk);
    }

    testing_services::EngineServices m_env{false};
    // Must be declared before the device, whose constructor takes its address: members are built
    // in order of declaration and torn down in reverse.
    std::vector<uint8_t> m_image;
    testing_dev::CutDevice m_dev;
    MemSuper* m_super = nullptr;
    std::unique_ptr<MemHost> m_host;
    CExtentTreeNode* m_root = nullptr;
    std::map<uint64_t, Ext> m_expected;
};

TEST(ExtentRecords, LengthsAndHighHalvesDecodeAndEncodeBack) {
    // The four raw lengths are the borders of the coding: the shortest and longest initialised
    // run, 1 and 32768, then the shortest and longest uninitialised one, 32769 and 65535.
    struct Case {
        uint16_t rawLen;
        uint16_t length;
        bool init;
    } cases[] = {{1, 1, true}, {32768, 32768, true}, {32769, 1, false}, {65535, 32767, false}};
    for (const Case& c : cases) {
        uint8_t raw[12] = {};
        P32(raw, 77);
        P16(raw + 4, c.rawLen);
        // The high 16 bits of the physical block. With the low half below they make 0x12 * 2^32 +
        // 0x89ABCDEF = 0x1289ABCDEF.
        P16(raw + 6, 0x12);
        P32(raw + 8, 0x89ABCDEF);
        SimpleExtentTreeNode e{};
        e.Init(SimpleExtentTreeNode::kLeaf, raw);
        EXPECT_EQ(e.length, c.length) << c.rawLen;
        EXPECT_EQ(e.initialised != 0, c.init) << c.rawLen;
        EXPECT_EQ(e.physical, 0x1289ABCDEFull);
        EXPECT_EQ(e.vcn, 77u);
        // Left unset on purpose of the comparison: all twelve bytes have to be written by Encode
        // for the memcmp to hold, not just the fields that changed.
        uint8_t back[12];
        e.Encode(back);
        EXPECT_EQ(std::memcmp(raw, back, 12), 0) << c.rawLen;
    }
    uint8_t idx[12] = {};
    P32(idx, 9);
    P32(idx + 4, 0x01020304);
    P16(idx + 8, 0x5);
    SimpleExtentTreeNode e{};
    e.Init(SimpleExtentTreeNode::kIndex, idx);
    EXPECT_EQ(e.physical, 0x501020304ull);
    EXPECT_EQ(e.leaf, 0);
    // Bytes 10 and 11 of an index entry carry no value and are zero in the source, so Encode has
    // to write them as zero too.
    uint8_t back[12];
    e.Encode(back);
    EXPECT_EQ(std::memcmp(idx, back, 12), 0);
}

TEST_F(ExtentTreeTest, FourExtentsStayInTheRootAndTheFifthMovesThemToALeafBlock) {
    // The runs 0..1, 10..11, 20..21 and 30..31 have holes between them, so no two are neighbours
    // in the file and each needs an entry of its own.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(Add(10 * i, 2), api::kOk);
    Walk w = Written();
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.depth, 0);
    EXPECT_EQ(w.extents, Expected());
    // The insert does not count the data blocks it is given. The count stays at 0 until the tree
    // takes a block for itself.
    EXPECT_EQ(m_host->blocks, 0);

    ASSERT_EQ(Add(40, 3), api::kOk);
    w = Written();
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.depth, 1);
    EXPECT_EQ(G16(m_host->root + 2), 1) << "the root holds one index entry";
    ASSERT_EQ(w.nodes.size(), 1u);
    EXPECT_EQ(w.extents, Expected());
    EXPECT_EQ(m_host->blocks, 1) << "the leaf block is counted to the inode";
    EXPECT_TRUE(m_env.Logged("Extent tree grows in depth. New depth = 1"));
    // The leaf carries its tail checksum.
    const uint8_t* leaf = m_image.data() + w.nodes[0] * kBs;
    // 12 + 12 * 84 = 1020, the last four bytes of a 1024-byte block. The checksum covers the 1020
    // bytes before it, unused entries included.
    EXPECT_EQ(G32(leaf + 12 + 12 * 84), VOZD::crc32c(m_host->seed, leaf, 12 + 12 * 84));
}

TEST_F(ExtentTreeTest, AppendingFillsLeavesAndGrowsAWholeLevel) {
    // 1 KiB blocks: 84 entries a leaf; four full leaves fill the root. The
    // inode looks each VCN up before it adds the extent.
    for (int i = 0; i < 4 * 84 + 1; ++i) {
        CExtentTreeNode* c = nullptr;
        // An empty tree gives kErrNotFound. Later the VCN asked for is still unmapped, yet kOk is
        // expected: Lookup lands on a neighbouring extent, so a caller must check the range of
        // what it gets back.
        ASSERT_EQ(m_root->Lookup(2 * i, &c), i == 0 ? api::kErrNotFound : api::kOk);
        ASSERT_EQ(Add(2 * i, 1), api::kOk) << i;
        // After 336 extents the root's four entries and all four leaves are full, but everything
        // still fits at depth 1. The next insert has no slot at any level and forces depth 2.
        if (i == 4 * 84 - 1) {
            EXPECT_EQ(Written().depth, 1) << "a full index root alone is no reason to grow";
        }
    }
    Walk w = Written();
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.depth, 2);
    EXPECT_EQ(w.extents, Expected());
    EXPECT_TRUE(m_env.Logged("Extent tree grows in width"));
    EXPECT_TRUE(m_env.Logged("Extent tree grows in depth. New depth = 2"));
    // Leaves are full but the last: appending never splits in halves.
    std::vector<uint16_t> counts;
    // The list mixes index blocks and leaves. Depth 0 in the node's own header picks out the
    // leaves, which come from left to right.
    for (uint64_t b : w.nodes) {
        const uint8_t* n = m_image.data() + b * kBs;
        if (G16(n + 6) == 0)
            counts.push_back(G16(n + 2));
    }
    EXPECT_EQ(counts, (std::vector<uint16_t>{84, 84, 84, 84, 1}));
    // The tree blocks counted to the host must be exactly the nodes reachable from the root, so a
    // node that was allocated but never linked would show up here.
    EXPECT_EQ(m_host->blocks, int64_t(w.nodes.size()));
}

TEST_F(ExtentTreeTest, InsertingInAnyOrderKeepsKeysSortedAndEveryExtentFound) {
    // VCNs 1000, 1003, 1006 and so on, each two blocks long, leave a one-block hole after each
    // run. They all start well above 5, which is kept for the insert below the first key.
    std::vector<uint32_t> order(900);
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = 1000 + 3 * i;
    // The fixed seed gives the same order on each run with a given standard library, so a failure
    // can be repeated.
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t v : order)
        ASSERT_EQ(Add(v, 2), api::kOk) << v;
    // Below the first key: carried up through every first child.
    ASSERT_EQ(Add(5, 1), api::kOk);
    Walk w = Written();
    EXPECT_EQ(w.error, "");
    // 901 extents need at least 11 leaves of 84, more than the root's four entries can name, so
    // depth 1 is impossible. The exact number of nodes depends on the splits and is not checked.
    EXPECT_GE(w.depth, 2);
    EXPECT_EQ(w.extents, Expected());
    EXPECT_EQ(G32(m_host->root + 12), 5u);

    Reopen();
    for (const auto& [vcn, e] : m_expected) {
        CExtentTreeNode* c = nullptr;
        // Asks for the second block of a run where there is one, so the lookup must match inside
        // an extent and not just at its first key: 1001 for the run at 1000, but 5 for the
        // one-block run at 5.
        ASSERT_EQ(m_root->Lookup(vcn + 1 < vcn + e.length ? vcn + 1 : vcn, &c), api::kOk);
        EXPECT_EQ(c->GetVcn(), vcn);
        EXPECT_EQ(c->GetPhysical(), e.physical);
    }
    // A VCN before the first extent falls to the first one.
    CExtentTreeNode* c = nullptr;
    ASSERT_EQ(m_root->Lookup(2, &c), api::kOk);
    EXPECT_EQ(c->GetVcn(), 5u);
}

TEST_F(ExtentTreeTest, ALeafTakesOnlyItsOwnRangeAndNoRunIsMappedTwice) {
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(Add(10 * i, 4), api::kOk);
    Reopen();
    CExtentTreeNode* c = nullptr;
    ASSERT_EQ(m_root->Lookup(0, &c), api::kOk);
    // Asked of the first leaf, a VCN of the last one still lands there.
    CExtentTreeNode* leaf = c->GetParent();
    // The last run is 1990..1993, so 1995 is free and belongs after it, in the last leaf, far from
    // the leaf that is asked to make the insert.
    const uint64_t p = m_super->TakeData(1);
    ASSERT_EQ(leaf->CreateLeaf(p, 1995, 1, &c), api::kOk);
    m_expected[1995] = Ext{1995, p, 1, true};
    Walk w = Written();
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.extents, Expected());
    // Overlaps inside a leaf, across two leaves and past the last VCN.
    struct Case {
        uint64_t vcn;
        uint32_t length;
    } cases[] = {{12, 1}, {8, 3}, {1995, 1}, {835, 10}, {0xFFFFFFFFull, 2}};
    for (const Case& k : cases) {
        EXPECT_EQ(m_root->CreateLeaf(5000, k.vcn, k.length, &c), api::kErrInvalid) << k.vcn;
    }
    // Walked again after the refusals, to see that none of them left half an insert behind.
    w = Written();
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.extents, Expected());
}

TEST_F(ExtentTreeTest, SequentialStepsWalkEveryExtentAcrossLeaves) {
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(Add(4 * i, 2), api::kOk);
    Reopen();
    CExtentTreeNode* c = nullptr;
    ASSERT_EQ(m_root->Lookup(0, &c), api::kOk);
    int steps = 0;
    for (int i = 1; i < 300; ++i) {
        EXPECT_EQ(c->GetNextVcn(), uint64_t(4 * i));
        // Exactly at the next start, or inside the gap before the one after.
        const uint64_t v = (i % 2 != 0) ? 4 * i : 4 * i + 1;
        // CheckNextNode is tried first and the full lookup from the root runs only when it says
        // no. Odd steps ask for the first block of the run, as 4 for i = 1; even ones ask for its
        // second, as 9 in the run 8..9 for i = 2.
        ASSERT_TRUE(m_root->CheckNextNode(v, &c) || m_root->Lookup(v, &c) == api::kOk);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->GetVcn(), uint64_t(4 * i));
        ++steps;
    }
    // After the last extent the next VCN is given as 0. That cannot be confused with a real
    // answer, since no run that follows another can start at 0.
    EXPECT_EQ(c->GetNextVcn(), 0u);
    EXPECT_EQ(steps, 299);
}

TEST_F(ExtentTreeTest, SetLenAcceptsUpTo32768AndKeepsTheUninitialisedBit) {
    CExtentTreeNode* c = nullptr;
    ASSERT_EQ(Add(0, 1), api::kOk);
    ASSERT_EQ(m_root->Lookup(0, &c), api::kOk);
    EXPECT_EQ(c->SetLen(32769), api::kErrInvalid);
    EXPECT_EQ(c->SetLen(0), api::kErrInvalid);
    // The record grows to 32768 although one block was taken for it; the test looks at the records
    // alone and never at the data.
    EXPECT_EQ(c->SetLen(32768), api::kOk);
    EXPECT_EQ(m_root->SetLen(5), api::kErrInvalid) << "not a cursor";

    // The first run now covers 0..32767, so the second has to start above that. The raw length
    // 32769 makes it one uninitialised block.
    ASSERT_EQ(m_root->CreateLeaf(m_super->TakeData(1), 40000, 32768 + 1, &c), api::kOk);
    EXPECT_FALSE(c->IsInitialised());
    // An uninitialised run is stored as its length plus 32768. For 32768 blocks that is 65536, one
    // more than the 16-bit field holds, while 32767 gives 65535 and just fits.
    EXPECT_EQ(c->SetLen(32768), api::kErrInvalid) << "no room for the bit";
    EXPECT_EQ(c->SetLen(32767), api::kOk);
    Walk w = Written();
    ASSERT_EQ(w.extents.size(), 2u);
    EXPECT_EQ(w.extents[0].length, 32768u);
    EXPECT_EQ(w.extents[1].length, 32767u);
    EXPECT_FALSE(w.extents[1].init);
    // The length field of the second entry: past the 12-byte header and the 12-byte first entry,
    // then 4 bytes in.
    EXPECT_EQ(G16(m_host->root + 12 + 12 + 4), 65535) << "written back with the bit";
}

TEST_F(ExtentTreeTest, TruncationFreesTailsWholeExtentsAndEmptiedNodes) {
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(Add(10 * i, 4), api::kOk);
    // Taken while the 200 extents fill three leaves, as the base for the count of blocks that come
    // back.
    const uint64_t freeBefore = m_super->GetFreeBlocksCount();
    Reopen();
    // Inside extent 100 (VCN 1000..1003): head of 2 kept.
    ASSERT_EQ(m_root->Truncate(1002), api::kOk);
    Walk w = Written();
    EXPECT_EQ(w.error, "");
    ASSERT_EQ(w.extents.size(), 101u);
    EXPECT_EQ(w.extents.back().vcn, 1000u);
    EXPECT_EQ(w.extents.back().length, 2u);
    // The 99 runs after extent 100 return four blocks each, and extent 100 returns its last two.
    // The 101 runs left fit in two leaves, so one of the three tree blocks is freed as well: 396 +
    // 2 + 1 = 399.
    EXPECT_EQ(m_super->GetFreeBlocksCount() - freeBefore, 99u * 4 + 2 + (3 - w.nodes.size()));
    // At an extent's first VCN: it goes whole; in a hole: nothing more.
    ASSERT_EQ(m_root->Truncate(1000), api::kOk);
    // VCN 995 lies in the hole after the run 990..993, which must keep all its four blocks.
    ASSERT_EQ(m_root->Truncate(995), api::kOk);
    w = Written();
    ASSERT_EQ(w.extents.size(), 100u);
    EXPECT_EQ(w.extents.back().vcn, 990u);
    EXPECT_EQ(w.extents.back().length, 4u);
    // At 0: an empty root of depth 0, every tree block freed.
    ASSERT_EQ(m_root->Truncate(0), api::kOk);
    w = Written();
    EXPECT_EQ(w.error, "");
    EXPECT_TRUE(w.extents.empty());
    EXPECT_EQ(w.depth, 0);
    // Tree blocks were counted when taken and again when freed, so they cancel out. Data blocks
    // were never counted on insert but are on truncation, which leaves -800 for 200 runs of four.
    EXPECT_EQ(m_host->blocks, -int64_t(200 * 4));
    EXPECT_EQ(m_super->GetFreeBlocksCount(), m_super->GetBlocksCount() - 64);
    // The free count alone could hide one block freed twice and another lost, so the volume's own
    // flag is checked too.
    EXPECT_FALSE(m_super->doubleFree);
    // The emptied root grows again.
    ASSERT_EQ(Add(3, 1), api::kOk);
    w = Written();
    ASSERT_EQ(w.extents.size(), 1u);
    EXPECT_EQ(w.extents[0].vcn, 3u);
}

TEST_F(ExtentTreeTest, AFailedAllocationLeavesTheTreeAsItWas) {
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(Add(10 * i, 1), api::kOk);
    const std::vector<Ext> before = Written().extents;
    // The root is full with four extents, so the next insert needs a leaf block and meets the
    // refusal.
    m_super->failAlloc = true;
    CExtentTreeNode* c = nullptr;
    EXPECT_EQ(m_root->CreateLeaf(5000, 100, 1, &c), api::kErrFormatLimit);
    m_super->failAlloc = false;
    // The root has to be whole at depth 0, not already turned into an index node for the leaf that
    // could not be had.
    Walk w = Written();
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.depth, 0);
    EXPECT_EQ(w.extents, before);
}

// Crafted nodes: the root holds one index entry for a leaf at block 100.
class CraftedNodeTest : public ExtentTreeTest {
protected:
    // The base fixture opens an ordinary empty tree first. It is closed before the root bytes are
    // replaced, so no open tree can write over the handmade ones.
    void SetUp() override {
        ExtentTreeTest::SetUp();
        m_root->Destroy();
        m_root = nullptr;
        std::memset(m_host->root, 0, 60);
        P16(m_host->root, 0xF30A);
        P16(m_host->root + 2, 1);
        P16(m_host->root + 4, 4);
        P16(m_host->root + 6, 1);
        P32(m_host->root + 12, 0);
        // The low half of the child's block number, at +4 of the first entry. The high half stays
        // zero from the memset.
        P32(m_host->root + 16, 100);
        // Points straight into the device image, which is never resized, so pokes through it
        // change what the volume will read.
        m_leaf = m_image.data() + 100 * kBs;
        P16(m_leaf, 0xF30A);
        P16(m_leaf + 2, 3);
        P16(m_leaf + 4, 84);
        P16(m_leaf + 6, 0);
        for (int i = 0; i < 3; ++i) {
            // Three runs of two blocks: 0..1 at block 200, 10..11 at 210 and 20..21 at 220. The
            // offsets 12, 16 and 20 are the key, length and low block number of the first entry.
            P32(m_leaf + 12 + 12 * i, 10 * i);
            P16(m_leaf + 16 + 12 * i, 2);
            P32(m_leaf + 20 + 12 * i, 200 + 10 * i);
        }
    }
    // Has to come after the last change to the leaf, as the checksum covers all the bytes before
    // it.
    void Seal() { P32(m_leaf + 12 + 12 * 84, VOZD::crc32c(m_host->seed, m_leaf, 12 + 12 * 84)); }
    // Opens the tree, looks one VCN up and closes it again, giving the first error met. A bad root
    // and a bad leaf are thus reported the same way, whichever of the two calls refuses it.
    Result Open(uint64_t vcn) {
        m_super->DeleteBlockFromCache(100);  // read the poked bytes
        const std::vector<uint8_t> snapshot = m_image;
        CExtentTreeNode* c = nullptr;
        Result rc = CExtentTreeNode::OpenRoot(m_env.mm, m_host.get(), &m_root);
        if (rc == api::kOk)
            rc = m_root->Lookup(vcn, &c);
        if (m_root != nullptr) {
            m_root->Destroy();
            m_root = nullptr;
        }
        // The flush brings out anything left dirty, so the comparison of the whole image would
        // catch a write that was only waiting in the cache.
        EXPECT_EQ(m_super->Flush(), api::kOk);
        EXPECT_TRUE(m_image == snapshot) << "a reader wrote";
        return rc;
    }
    uint8_t* m_leaf = nullptr;
};

TEST_F(CraftedNodeTest, BadNodesAreRefusedAsInconsistent) {
    Seal();
    // VCN 12 is a hole between the runs at 10 and 20, so the lookup has to read the leaf and still
    // succeeds.
    ASSERT_EQ(Open(12), api::kOk) << "the sound fixture reads";
    // Leaf offsets in the pokes: 16 and 20 are the length and block of the first entry, 24 and 28
    // the key and length of the second. Key 50 is above the third key, 20. Length 11 makes the
    // first run 0..10 and hits the second at 10. Block 9000 lies beyond the 8192 of the volume.
    struct Case {
        const char* what;
        void (*poke)(uint8_t* root, uint8_t* leaf);
        // True makes the checksum match the poked leaf, so the refusal must come from the rule
        // under test and not from the checksum. The checksum case itself leaves it stale.
        bool seal;
    } cases[] = {
        {"entries above max", [](uint8_t*, uint8_t* l) { P16(l + 2, 85); }, true},
        {"max above capacity", [](uint8_t*, uint8_t* l) { P16(l + 4, 90); }, true},
        {"root entries above 4", [](uint8_t* r, uint8_t*) { P16(r + 2, 5); }, true},
        {"root depth 6", [](uint8_t* r, uint8_t*) { P16(r + 6, 6); }, true},
        {"leaf depth off its place", [](uint8_t*, uint8_t* l) { P16(l + 6, 1); }, true},
        {"keys not ascending", [](uint8_t*, uint8_t* l) { P32(l + 24, 50); }, true},
        {"overlapping extents", [](uint8_t*, uint8_t* l) { P16(l + 16, 11); }, true},
        {"zero length", [](uint8_t*, uint8_t* l) { P16(l + 28, 0); }, true},
        {"bad magic", [](uint8_t*, uint8_t* l) { P16(l, 0xF30B); }, true},
        {"block past the volume", [](uint8_t*, uint8_t* l) { P32(l + 20, 9000); }, true},
        {"index key not the child's first", [](uint8_t* r, uint8_t*) { P32(r + 12, 1); }, true},
        {"bad tail checksum", [](uint8_t*, uint8_t* l) { l[40] ^= 1; }, false},
        {"empty child", [](uint8_t*, uint8_t* l) { P16(l + 2, 0); }, true},
    };
    const std::vector<uint8_t> good(m_leaf, m_leaf + kBs);
    uint8_t goodRoot[60];
    std::memcpy(goodRoot, m_host->root, 60);
    for (const Case& c : cases) {
        // Leaf and root are both put back before each poke, so a case holds one fault and not
        // those of the cases before it.
        std::memcpy(m_leaf, good.data(), kBs);
        std::memcpy(m_host->root, goodRoot, 60);
        c.poke(m_host->root, m_leaf);
        if (c.seal)
            Seal();
        EXPECT_EQ(Open(12), api::kErrInconsistent) << c.what;
    }
    // Without metadata_csum the tail is not looked at.
    std::memcpy(m_leaf, good.data(), kBs);
    std::memcpy(m_host->root, goodRoot, 60);
    // One bit of the stored checksum itself is flipped. The entries are untouched, so with
    // checksums off the leaf must read.
    m_leaf[12 + 12 * 84] ^= 1;
    m_host->checksums = false;
    EXPECT_EQ(Open(12), api::kOk);
}

// --- Real ext4 images -----------------------------------------------------

class E2fsHost final : public IExtentHost {
public:
    E2fsHost(CUnixSuperBlock* s, ext2_filsys fs, ext2_ino_t ino) : super(s), m_fs(fs), m_ino(ino) {
        // The full on-disk inode size is used, so that the part beyond the basic ext2_inode is
        // kept and written back with the rest.
        inode.resize(EXT2_INODE_SIZE(fs->super));
        EXPECT_EQ(ext2fs_read_inode_full(fs, ino, Raw(), inode.size()), 0);
        uint32_t n = ino;
        uint32_t gen = Raw()->i_generation;
        // ext4 seeds the checksum of an inode's extent blocks from the filesystem seed, then the
        // inode number, then its generation, in that order. Another order would give tails that
        // e2fsck refuses.
        seed = ext2fs_crc32c_le(fs->csum_seed, reinterpret_cast<unsigned char*>(&n), 4);
        seed = ext2fs_crc32c_le(seed, reinterpret_cast<unsigned char*>(&gen), 4);
    }
    ext2_inode* Raw() { return reinterpret_cast<ext2_inode*>(inode.data()); }
    CUnixSuperBlock* ExtentSuper() const override { return super; }
    // The 15 block pointers of the inode, 60 bytes, hold the extent root.
    uint8_t* ExtentRoot() override { return reinterpret_cast<uint8_t*>(Raw()->i_block); }
    void ExtentRootChanged() override {}
    bool ExtentChecksums() const override { return ext2fs_has_feature_metadata_csum(m_fs->super); }
    uint32_t ExtentChecksumSeed() const override { return seed; }
    bool ExtentDropCached() const override { return false; }
    void ExtentBlocksChanged(int64_t blocks) override {
        // libext2fs has separate calls for adding and taking away, and each wants a positive
        // count, hence the negation below.
        if (blocks > 0)
            ext2fs_iblk_add_blocks(m_fs, Raw(), blocks);
        if (blocks < 0)
            ext2fs_iblk_sub_blocks(m_fs, Raw(), -blocks);
    }
    void Store() { EXPECT_EQ(ext2fs_write_inode_full(m_fs, m_ino, Raw(), inode.size()), 0); }

    CUnixSuperBlock* super;
    std::vector<uint8_t> inode;
    uint32_t seed = 0;

private:
    ext2_filsys m_fs;
    ext2_ino_t m_ino;
};

// "ex" output of debugfs: the leaf extents as (logical, physical, length).
std::vector<Ext> DebugfsExtents(const std::string& text, int* depth) {
    std::vector<Ext> out;
    *depth = -1;
    size_t at = 0;
    // Goes line by line. A last line without a newline ends at the end of the text, and `at` then
    // passes it and stops the loop.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        unsigned level, levels, e, es;
        unsigned long long l0, l1, p0, p1, len;
        // A leaf line has two ranges and a length, nine numbers in all, and its level equals the
        // depth. An index line has a single physical block and does not reach nine, so it only
        // gives the depth. Headings match neither pattern and are skipped; with no match at all
        // the depth stays -1.
        if (std::sscanf(line.c_str(), " %u/ %u %u/ %u %llu - %llu %llu - %llu %llu", &level,
                        &levels, &e, &es, &l0, &l1, &p0, &p1, &len) == 9 &&
            level == levels) {
            *depth = int(levels);
            out.push_back(Ext{l0, p0, len, line.find("Uninit") == std::string::npos});
        } else if (std::sscanf(line.c_str(), " %u/ %u", &level, &levels) == 2) {
            *depth = int(levels);
        }
    }
    return out;
}

class ExtentImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mke2fs", "debugfs", "e2fsck");
        m_img = m_dir / "ext4.img";
        // -F is needed because the target is an ordinary file and not a block device.
        ASSERT_EQ(plat::testing::RunShell("mke2fs -q -F -t ext4 -b 1024 -O metadata_csum " +
                                          plat::testing::Quote(m_img) + " 16M"),
                  0);
        m_other = m_dir / "other";
        std::string data;
        for (int i = 0; i < 5000; ++i)
            data += "other file line " + std::to_string(i) + "\n";
        ASSERT_TRUE(plat::testing::WriteFile(m_other, data));
        // The two exit codes are added, so one check covers both commands. Writing from /dev/null
        // leaves "f" as an empty file.
        ASSERT_EQ(Debugfs("-w", "write " + m_other + " other") + Debugfs("-w", "write /dev/null f"),
                  0);
    }
    // Returns the exit code. The error stream is dropped because debugfs prints its version banner
    // there.
    int Debugfs(const std::string& mode, const std::string& req, std::string* out = nullptr) {
        return plat::testing::RunShellStdout("debugfs " + mode + " -R " +
                                                 plat::testing::Quote(req) + " " +
                                                 plat::testing::Quote(m_img) + " 2>/dev/null",
                                             out);
    }
    int Fsck(const char* opts, std::string* out = nullptr) {
        return plat::testing::RunShell(
            std::string("e2fsck ") + opts + " " + plat::testing::Quote(m_img), out);
    }

    // Gives file "f" `count` one-block extents at VCNs 0, 2, 4, ... through
    // our tree, the blocks written with their VCN; `cutAfter` cuts our
    // device. Then truncates at `truncateAt` when set.
    void Build(int count, std::vector<Ext>* made, int64_t cutAfter = INT64_MAX,
               int64_t truncateAt = -1) {
        // Two writers share the image. The libext2fs handle owns the bitmaps and the inode, while
        // our device writes the data and tree blocks. The handle is closed last, so what it holds
        // in memory goes out after our part is done.
        ext2_filsys fs = nullptr;
        ASSERT_EQ(
            ext2fs_open(m_img.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs),
            0);
        // The block search below works on the bitmaps, which opening the filesystem does not load.
        ASSERT_EQ(ext2fs_read_bitmaps(fs), 0);
        ext2_ino_t ino = 0;
        ASSERT_EQ(ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, "f", &ino), 0);
        {
            testing_dev::FileDevice file(m_img, false);
            testing_dev::CutDevice dev(&file);
            // The number of writes the device lets through. The default is far beyond what any
            // case makes, so nothing is cut.
            dev.allowed = cutAfter;
            auto* super = new (m_env.mm) E2fsSuper(m_env.mm, m_env.log, &dev, fs);
            E2fsHost host(super, fs, ino);
            CExtentTreeNode* root = nullptr;
            ASSERT_EQ(CExtentTreeNode::OpenRoot(m_env.mm, &host, &root), api::kOk);
            std::vector<uint8_t> block(fs->blocksize);
            for (int i = 0; i < count; ++i) {
                blk64_t b = 0;
                // This only finds a free block. The call after it marks the block as used, without
                // which the next round would be given the same one.
                ASSERT_EQ(ext2fs_new_block2(fs, 0, nullptr, &b), 0);
                ext2fs_block_alloc_stats2(fs, b, +1);
                // The data block is counted here, because the tree reports to the host only the
                // blocks it takes for itself.
                ext2fs_iblk_add_blocks(fs, host.Raw(), 1);
                std::fill(block.begin(), block.end(), uint8_t(i));
                dev.WriteBytes(b * fs->blocksize, block.data(), block.size(), 0);
                CExtentTreeNode* c = nullptr;
                // Only even VCNs are mapped. The holes keep the runs apart, so `count` blocks make
                // `count` extents.
                ASSERT_EQ(root->CreateLeaf(b, 2 * i, 1, &c), api::kOk) << i;
                made->push_back(Ext{uint64_t(2 * i), b, 1, true});
            }
            // The size ends right after the last mapped block: 5 extents end at VCN 8, which makes
            // 9 blocks.
            uint64_t size = uint64_t(2 * (count - 1) + 1) * fs->blocksize;
            if (truncateAt >= 0) {
                ASSERT_EQ(root->Truncate(uint64_t(truncateAt)), api::kOk);
                // Each run is one block long, so the truncation keeps it or drops it whole. At 301
                // the runs up to VCN 300 stay, 151 of them.
                while (!made->empty() && made->back().vcn >= uint64_t(truncateAt))
                    made->pop_back();
                size = made->empty() ? 0 : (made->back().vcn + 1) * fs->blocksize;
            }
            // The tree is flushed before the inode is stored, since its root lies inside the inode
            // copy.
            EXPECT_EQ(root->Flush(), api::kOk);
            root->Destroy();
            host.Raw()->i_size = uint32_t(size);
            host.Raw()->i_size_high = uint32_t(size >> 32);
            host.Store();
            // The cut loses our writes from there on; the rest still flushes.
            super->Flush();
            delete super;
        }
        ASSERT_EQ(ext2fs_close_free(&fs), 0);
    }

    testing_services::EngineServices m_env{false};
    plat::testing::TempDir m_dir;
    std::string m_img, m_other;
};

TEST_F(ExtentImageTest, DebugfsSeesOurTreeAndTheCheckerFindsItClean) {
    // Truncating 400 extents at 301 leaves 151, which would fit at depth 1, but the tree keeps
    // depth 2. The depth falls back to 0 only in the case that empties the file.
    struct Case {
        int count;
        int depth;
        int64_t truncateAt;
    } cases[] = {{4, 0, -1}, {5, 1, -1}, {200, 1, -1}, {400, 2, -1}, {400, 2, 301}, {400, 0, 0}};
    for (const Case& c : cases) {
        // A fresh image for each case, so the blocks and the inode of the one before play no part.
        SetUp();
        std::vector<Ext> made;
        Build(c.count, &made, INT64_MAX, c.truncateAt);
        std::string out;
        ASSERT_EQ(Debugfs("", "ex f", &out), 0);
        // A start value the parser never returns, so a depth of -2 would mean it had not been set.
        int depth = -2;
        EXPECT_EQ(DebugfsExtents(out, &depth), made) << c.count << "\n" << out;
        if (!made.empty()) {
            EXPECT_EQ(depth, c.depth) << c.count << "\n" << out;
        }
        std::string fsck;
        EXPECT_EQ(Fsck("-fn", &fsck), 0) << c.count << " " << c.truncateAt << "\n" << fsck;
    }
}

TEST_F(ExtentImageTest, ACutWhileTheTreeGrowsIsRepairedAndOtherFilesStayIntact) {
    std::string want;
    ASSERT_EQ(Debugfs("", "cat other", &want), 0);
    // Writes 0..99 are the data blocks, then the flush writes the tree
    // blocks (the root goes with the inode, not cut).
    for (int64_t cut : {0, 3, 50, 99, 100, 101, 102, 103, 104}) {
        SetUp();
        std::vector<Ext> made;
        Build(100, &made, cut);
        std::string out;
        // e2fsck exits with 0 for a filesystem in order and 1 for errors it corrected. Anything
        // higher means damage left behind. The second run, which changes nothing, must then find
        // no error.
        EXPECT_LE(Fsck("-fy", &out), 1) << cut << "\n" << out;
        EXPECT_EQ(Fsck("-fn", &out), 0) << cut << "\n" << out;
        std::string got;
        ASSERT_EQ(Debugfs("", "cat other", &got), 0);
        EXPECT_TRUE(got == want) << "other file changed at cut " << cut;
    }
}

// --- Through the driver's inodes ------------------------------------------------

// A 1 KiB-block ext4 with an empty file "f" and a file "other" the writes
// must never touch.
class ExtentDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mke2fs", "debugfs", "e2fsck");
        const std::string src = m_tmp / "src";
        ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(src)), 0);
        m_other = ext_test::Pattern(50000, 77);
        ASSERT_TRUE(plat::testing::WriteFile(src + "/other", m_other));
        ASSERT_TRUE(plat::testing::WriteFile(src + "/f", ""));
        m_image =
            ext_test::MakeImage(m_tmp, "v.img", {"ext4_1k", "-t ext4 -b 1024", 16u << 20}, src);
        ASSERT_FALSE(m_image.empty());
        m_ino = ext_test::InodeOf(m_image, "/f");
        ASSERT_NE(m_ino, 0u);
    }
    // One block at every other file block from `from` to `to`: each its own
    // extent. Then a truncation to `keep` blocks when set, and the flush.
    Result Spread(ext_test::Mounted& m, int from, int to, int64_t keep = -1) {
        // The inode is released on all paths that got it, and the flush runs even after a failed
        // write. If both fail, the error of the write is the one returned.
        VOZD::ExtFS2::CExtFsInode* inode = m.Inode(m_ino);
        if (inode == nullptr)
            return api::kErrNotFound;
        const uint32_t bs = m.super->GetBlockSize();
        Result rc = api::kOk;
        for (int i = from; i < to && rc == api::kOk; ++i) {
            std::string data = ext_test::Pattern(bs, uint32_t(i));
            size_t done = 0;
            rc = inode->ReadWriteData(uint64_t(2 * i) * bs, &done, data.data(), data.size(), true,
                                      false);
        }
        // Truncation is skipped after a failed write, so its result cannot hide the first error.
        if (rc == api::kOk && keep >= 0)
            rc = inode->SetSize(uint64_t(keep) * bs, false);
        inode->Release();
        const Result f = m.super->Flush();
        return rc != api::kOk ? rc : f;
    }
    // The bytes the file should read as. The resize fills the holes with zeros up to the next
    // block, and `keep` cuts the end: with 400 blocks and keep 5, blocks 0 to 4 remain, where 1
    // and 3 are zeros.
    std::string Expected(int count, uint32_t bs, int64_t keep = -1) const {
        std::string data;
        for (int i = 0; i < count; ++i) {
            data.resize(size_t(2 * i) * bs, '\0');
            data += ext_test::Pattern(bs, uint32_t(i));
        }
        if (keep >= 0)
            data.resize(size_t(keep) * bs);
        return data;
    }
    // Our map of the file, one run per extent, as the inode answers it.
    std::vector<Ext> OurExtents(int count, int64_t keep = -1) {
        ext_test::Mounted m(m_image, true);
        EXPECT_EQ(m.rc, api::kOk);
        std::vector<Ext> out;
        VOZD::ExtFS2::CExtFsInode* inode = m.Inode(m_ino);
        if (inode == nullptr)
            return out;
        // Only the physical block is taken from the inode. The VCN, the length of 1 and the
        // initialised mark follow from how the file was written. With keep 301 the last VCN asked
        // for is 300.
        for (int i = 0; i < count && (keep < 0 || 2 * i < keep); ++i) {
            uint64_t disk = 0, length = 0, last = 0;
            bool allocated = false;
            EXPECT_EQ(inode->LoadBlocks(uint64_t(2 * i), 1, &disk, &length, false, false,
                                        &allocated, &last),
                      api::kOk);
            out.push_back(Ext{uint64_t(2 * i), disk, 1, true});
        }
        inode->Release();
        return out;
    }

    plat::testing::TempDir m_tmp;
    std::string m_image, m_other;
    uint64_t m_ino = 0;
};

TEST_F(ExtentDriverTest, FilesPastFourExtentsReadTheSameInDebugfs) {
    // 336 extents fill four leaves and stay at depth 1. Truncation to 5 blocks leaves three
    // extents, few enough for the root, yet depth 2 stays.
    struct Case {
        int count;
        int depth;
        int64_t keep;
    } cases[] = {{4, 0, -1},    {5, 1, -1},  {336, 1, -1}, {400, 2, -1},
                 {400, 2, 301}, {300, 0, 0}, {400, 2, 5}};
    for (const Case& c : cases) {
        SetUp();
        {
            // The inner scope ends the mount before debugfs and e2fsck read the image.
            ext_test::Mounted m(m_image);
            ASSERT_EQ(m.rc, api::kOk);
            ASSERT_EQ(Spread(m, 0, c.count, c.keep), api::kOk) << m.svc.Lines();
        }
        int depth = -2;
        const std::vector<Ext> seen = DebugfsExtents(ext_test::Debugfs(m_image, "ex /f"), &depth);
        EXPECT_EQ(seen, OurExtents(c.count, c.keep)) << c.count;
        if (!seen.empty()) {
            EXPECT_EQ(depth, c.depth) << c.count;
        }
        std::string out;
        EXPECT_EQ(ext_test::Fsck(m_image, &out), 0) << c.count << " " << c.keep << "\n" << out;
        EXPECT_TRUE(ext_test::CatOf(m_image, "/f") == Expected(c.count, 1024, c.keep)) << c.count;
        EXPECT_TRUE(ext_test::CatOf(m_image, "/other") == m_other);
    }
}

TEST_F(ExtentDriverTest, ACutWhileTheTreeGrowsIsRepairedAndOtherFilesKeepTheirData) {
    {
        ext_test::Mounted m(m_image);
        ASSERT_EQ(Spread(m, 0, 4), api::kOk) << "four extents, all in the inode";
    }
    // Taken when the root is full, so the very next extent written makes the tree grow and even an
    // early cut falls into that change.
    const std::string pristine = ext_test::ReadFile(m_image);
    int64_t total = 0;
    {
        ext_test::Mounted m(m_image);
        ASSERT_EQ(Spread(m, 4, 200), api::kOk);
        // An uncut run counts the writes the device accepted, which sets the range for the cuts
        // below.
        total = m.cut.accepted;
    }
    ASSERT_GT(total, 10);
    // Cuts go one by one at the start and near the end, and in steps of a twelfth of the total
    // between them. That keeps the number of e2fsck runs small however many writes there are. The
    // lower bound of 1 keeps the loop moving when the division gives 0.
    for (int64_t k = 0; k <= total;
         k += (k < 8 || k > total - 12 ? 1 : std::max<int64_t>(1, total / 12))) {
        ASSERT_TRUE(ext_test::WriteFile(m_image, pristine));
        {
            ext_test::Mounted m(m_image, false, true, 133000000000000000, k);
            ASSERT_EQ(m.rc, api::kOk);
            // The result is not checked, as a cut device may well make the writes fail. What
            // matters is the state left on the image.
            Spread(m, 4, 200);
        }
        std::string out;
        const int fixed =
            ext_test::RunShell("e2fsck -fy " + ext_test::Quote(m_image) + " 2>&1", &out);
        EXPECT_TRUE(fixed == 0 || fixed == 1) << "cut after " << k << ": " << out;
        EXPECT_EQ(ext_test::Fsck(m_image, &out), 0) << "cut after " << k << ": " << out;
        EXPECT_TRUE(ext_test::CatOf(m_image, "/other") == m_other) << "cut after " << k;
    }
}

// The physical block of the first index entry of the root, from "ex".
uint64_t FirstLeafBlock(const std::string& image) {
    const std::string ex = ext_test::Debugfs(image, "ex /f");
    unsigned level, levels, e, es;
    unsigned long long l0, l1, p;
    for (size_t at = 0; at < ex.size();) {
        size_t end = ex.find('\n', at);
        if (end == std::string::npos)
            end = ex.size();
        const std::string line = ex.substr(at, end - at);
        at = end + 1;
        // An index line gives seven numbers, the last being the child's block. Level 0 with a
        // depth above 0 is the root's own entry. A tree held wholly in the root has no such line,
        // and the result is 0.
        if (std::sscanf(line.c_str(), " %u/ %u %u/ %u %llu - %llu %llu", &level, &levels, &e, &es,
                        &l0, &l1, &p) == 7 &&
            level == 0 && levels > 0) {
            return p;
        }
    }
    return 0;
}

TEST_F(ExtentDriverTest, CraftedNodesAreRefusedAndNothingIsWritten) {
    // The bytes are little-endian: {85, 0} is one entry above the 84 a leaf holds. Zeros at 24
    // make the second key equal the first. In the root, block[0] holds the magic and the entry
    // count, here 5, and block[1] holds the maximum, 4, and the depth, 6.
    struct Case {
        const char* what;
        bool checksums;
        const char* debugfs;  // a change of the root, or
        size_t offset;        // a byte range of the leaf block to rewrite
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"leaf entries above max", false, nullptr, 2, {85, 0}},
        {"leaf depth off its place", false, nullptr, 6, {1, 0}},
        {"leaf keys not ascending", false, nullptr, 24, {0, 0, 0, 0}},
        {"root depth 6", false, "sif /f block[1] 0x00060004", 0, {}},
        {"root entries above max", false, "sif /f block[0] 0x0005f30a", 0, {}},
        {"bad leaf checksum", true, nullptr, 40, {0xAA}},
    };
    for (const Case& c : cases) {
        const std::string src = m_tmp / "src";
        // The structural cases use an image without metadata_csum, as the changed bytes would
        // otherwise fail the checksum before the rule under test is reached.
        m_image = ext_test::MakeImage(
            m_tmp, "v.img",
            {"ext4_1k", c.checksums ? "-t ext4 -b 1024" : "-t ext4 -b 1024 -O ^metadata_csum",
             16u << 20},
            src);
        ASSERT_FALSE(m_image.empty());
        {
            ext_test::Mounted m(m_image);
            ASSERT_EQ(m.rc, api::kOk);
            // Ten extents fit in a single leaf at depth 1, so the first child of the root is that
            // leaf.
            ASSERT_EQ(Spread(m, 0, 10), api::kOk);
        }
        if (c.debugfs != nullptr) {
            ASSERT_EQ(ext_test::RunShell("debugfs -w -R " + ext_test::Quote(c.debugfs) + " " +
                                         ext_test::Quote(m_image) + " >/dev/null 2>&1"),
                      0);
        } else {
            const uint64_t leaf = FirstLeafBlock(m_image);
            ASSERT_NE(leaf, 0u) << c.what;
            std::string bytes = ext_test::ReadFile(m_image);
            std::memcpy(bytes.data() + leaf * 1024 + c.offset, c.bytes.data(), c.bytes.size());
            ASSERT_TRUE(ext_test::WriteFile(m_image, bytes));
        }
        const std::string before = ext_test::ReadFile(m_image);
        {
            ext_test::Mounted m(m_image);
            ASSERT_EQ(m.rc, api::kOk) << c.what;
            VOZD::ExtFS2::CExtFsInode* inode = m.Inode(m_ino);
            ASSERT_NE(inode, nullptr);
            // 20 blocks cover VCNs 0 to 19 and with them all ten extents, so the read has to go
            // through the poked node.
            std::string data(20 * 1024, '\0');
            size_t done = 0;
            EXPECT_EQ(inode->ReadWriteData(0, &done, data.data(), data.size(), false, false),
                      api::kErrInconsistent)
                << c.what;
            // A write far past the last extent must be refused too, although it touches none of
            // the bad entries.
            std::string more(1024, 'm');
            EXPECT_EQ(
                inode->ReadWriteData(100 * 1024, &done, more.data(), more.size(), true, false),
                api::kErrInconsistent)
                << c.what;
            inode->Release();
        }
        // The whole image is compared after the mount is gone, so a write made at unmount would be
        // seen as well.
        EXPECT_TRUE(ext_test::ReadFile(m_image) == before) << c.what << ": a refusal wrote";
    }
}

// vozdfs write, one mount per write: the tree grows across mounts.
TEST_F(ExtentDriverTest, VozdfsWritesPastFourExtentsReadTheSameInDebugfs) {
    const std::string block = m_tmp / "block";
    // Byte offset 2048 * i is file block 2 * i, so each write adds an extent. The fifth moves the
    // root's entries to a leaf block, and the sixth has to add to a leaf that an earlier process
    // wrote.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(plat::testing::WriteFile(block, ext_test::Pattern(1024, uint32_t(i))));
        ASSERT_EQ(ext_test::RunShell(ext_test::Quote(VOZDFS_PATH) + " write " +
                                     ext_test::Quote(m_image) + " /f " + std::to_string(2048 * i) +
                                     " < " + ext_test::Quote(block) + " >/dev/null 2>&1"),
                  0)
            << i;
    }
    int depth = -2;
    EXPECT_EQ(DebugfsExtents(ext_test::Debugfs(m_image, "ex /f"), &depth), OurExtents(6));
    EXPECT_EQ(depth, 1);
    std::string out;
    EXPECT_EQ(ext_test::Fsck(m_image, &out), 0) << out;
    EXPECT_TRUE(ext_test::CatOf(m_image, "/f") == Expected(6, 1024));
}

// Debian's default ext4 (4 KiB blocks, 64bit, metadata_csum): 340 entries a
// leaf block.
TEST_F(ExtentDriverTest, FourKiBBlocksGrowAndShrinkClean) {
    // 345 extents need a second leaf, since one holds 340, but remain at depth 1. Cutting to 7
    // blocks leaves VCNs 0, 2, 4 and 6: four extents that would fit in the root, with the depth
    // still 1.
    struct Case {
        int count;
        int depth;
        int64_t keep;
    } cases[] = {{5, 1, -1}, {345, 1, -1}, {345, 1, 7}};
    for (const Case& c : cases) {
        m_image = ext_test::MakeImage(m_tmp, "v4k.img", {"ext4", "-t ext4 -b 4096", 64u << 20},
                                      m_tmp / "src");
        ASSERT_FALSE(m_image.empty());
        // Looked up again, as this image is a new one and not the one SetUp made.
        m_ino = ext_test::InodeOf(m_image, "/f");
        {
            ext_test::Mounted m(m_image);
            ASSERT_EQ(m.rc, api::kOk);
            ASSERT_EQ(m.super->GetBlockSize(), 4096u);
            ASSERT_EQ(Spread(m, 0, c.count, c.keep), api::kOk) << m.svc.Lines();
        }
        int depth = -2;
        EXPECT_EQ(DebugfsExtents(ext_test::Debugfs(m_image, "ex /f"), &depth),
                  OurExtents(c.count, c.keep))
            << c.count;
        EXPECT_EQ(depth, c.depth) << c.count;
        std::string out;
        EXPECT_EQ(ext_test::Fsck(m_image, &out), 0) << c.count << "\n" << out;
        EXPECT_TRUE(ext_test::CatOf(m_image, "/f") == Expected(c.count, 4096, c.keep)) << c.count;
    }
}

}  // namespace
