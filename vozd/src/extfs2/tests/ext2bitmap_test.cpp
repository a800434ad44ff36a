// The group bitmaps of a mounted volume over images mke2fs makes: the
// descriptor and superblock counters follow every allocation and release
// (dumpe2fs reads the same counts the bitmaps give), the pending release
// range, uninitialised groups, and bitmap checksums e2fsck accepts.
#include <gtest/gtest.h>

#include <sstream>

#include "vozd/src/extfs2/ext2bitmap.h"
#include "vozd/src/extfs2/extresize.h"
#include "vozd/src/extfs2/extsuper.h"
#include "vozd/src/extfs2/tests/ext_test_util.h"

namespace {

using namespace ext_test;
using VOZD::ExtFS2::CExt2Bitmap;
using VOZD::ExtFS2::CExtSuperBlock;

#define NEED_TOOLS() ORV_REQUIRE_TOOL("mke2fs", "dumpe2fs", "e2fsck")

struct GroupFacts {
    uint64_t freeBlocks = 0;  // the descriptor's count
    uint64_t bitmapFree = 0;  // free blocks the bitmap lists
    uint64_t freeInodes = 0;
    uint64_t bitmapInodes = 0;
    std::string flags;
};

uint64_t RangeSum(const std::string& list) {
    uint64_t n = 0;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t dash = item.find('-');
        if (item.find_first_of("0123456789") == std::string::npos)
            continue;
        const uint64_t a = std::stoull(item);
        n += dash == std::string::npos ? 1 : std::stoull(item.substr(dash + 1)) - a + 1;
    }
    return n;
}

// Per group: "Group N: ... [FLAGS]", "  X free blocks, Y free inodes, ...",
// "  Free blocks: ...", "  Free inodes: ...".
std::vector<GroupFacts> Groups(const std::string& image) {
    std::string text;
    RunShellStdout("dumpe2fs " + Quote(image) + " 2>/dev/null", &text);
    std::vector<GroupFacts> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Group ", 0) == 0 && line.find(": (Blocks ") != std::string::npos) {
            out.emplace_back();
            const size_t b = line.find('[');
            if (b != std::string::npos)
                out.back().flags = line.substr(b);
        } else if (!out.empty() && line.find(" free blocks, ") != std::string::npos) {
            out.back().freeBlocks = std::stoull(line.substr(2));
            out.back().freeInodes = std::stoull(line.substr(line.find(", ") + 2));
        } else if (!out.empty() && line.rfind("  Free blocks: ", 0) == 0) {
            out.back().bitmapFree = RangeSum(line.substr(15));
        } else if (!out.empty() && line.rfind("  Free inodes: ", 0) == 0) {
            out.back().bitmapInodes = RangeSum(line.substr(15));
        }
    }
    return out;
}

// Every group's counts are what its bitmaps hold, and the totals add up.
void ExpectCountsAgree(const std::string& image) {
    const std::vector<GroupFacts> groups = Groups(image);
    ASSERT_FALSE(groups.empty());
    uint64_t blocks = 0;
    uint64_t inodes = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        EXPECT_EQ(groups[g].freeBlocks, groups[g].bitmapFree) << "group " << g;
        EXPECT_EQ(groups[g].freeInodes, groups[g].bitmapInodes) << "group " << g;
        blocks += groups[g].freeBlocks;
        inodes += groups[g].freeInodes;
    }
    EXPECT_EQ(std::to_string(blocks), DumpField(image, "Free blocks"));
    EXPECT_EQ(std::to_string(inodes), DumpField(image, "Free inodes"));
}

class ExtBitmapTest : public ::testing::TestWithParam<Flavour> {
protected:
    void SetUp() override {
        NEED_TOOLS();
        m_image = MakeImage(m_tmp, "vol.img", GetParam(), "");
        ASSERT_FALSE(m_image.empty());
    }
    TempDir m_tmp;
    std::string m_image;
};

INSTANTIATE_TEST_SUITE_P(Flavours, ExtBitmapTest,
                         ::testing::Values(Flavour{"ext4", "-t ext4", 64u << 20},
                                           Flavour{"ext4_32desc", "-t ext4 -O ^64bit", 64u << 20},
                                           Flavour{"ext4_4k", "-t ext4 -b 4096", 300u << 20},
                                           Flavour{"ext2_1k", "-t ext2 -b 1024", 32u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// Allocations and releases of blocks (runs across a group end too) and of
// inodes: dumpe2fs reads the counts the bitmaps give; given back, e2fsck
// finds the volume as mke2fs left it, checksums included.
TEST_P(ExtBitmapTest, CountersFollowAllocationsAndReleases) {
    uint64_t run = 0;
    uint64_t inode = 0;
    const uint64_t bpg = 8192;
    {
        Mounted m(m_image);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        CExtSuperBlock* s = m.super;
        CExt2Bitmap* blocks = s->BlockBitmap();
        CExt2Bitmap* inodes = s->InodeBitmap();
        const uint64_t free0 = s->GetFreeBlocksCount();
        // 300 free blocks from the end of group 2 on, into group 3.
        const uint64_t goal = s->GetFirstDataBlock() + 3 * uint64_t(s->GetBlocksPerGroup()) - 150;
        ASSERT_EQ(blocks->FindFreeRun(300, goal, nullptr, api::kFindExact, &run), 300u);
        ASSERT_EQ(blocks->MarkAsUsed(run, 300), api::kOk);
        EXPECT_TRUE(blocks->IsUsed(run, 300));
        EXPECT_EQ(s->GetFreeBlocksCount(), free0 - 300);
        ASSERT_EQ(inodes->FindFreeRun(1, 0, nullptr, api::kFindExact, &inode), 1u);
        ASSERT_EQ(inodes->MarkAsUsed(inode + 1, 1), api::kOk);
        ASSERT_EQ(s->Flush(), api::kOk);
        (void)bpg;
    }
    ExpectCountsAgree(m_image);
    {
        Mounted m(m_image);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        EXPECT_TRUE(m.super->BlockBitmap()->IsUsed(run, 300));
        ASSERT_EQ(m.super->BlockBitmap()->MarkAsFree(run, 300), api::kOk);
        ASSERT_EQ(m.super->InodeBitmap()->MarkAsFree(inode + 1, 1), api::kOk);
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    ExpectCountsAgree(m_image);
    std::string out;
    EXPECT_EQ(Fsck(m_image, &out), 0) << out;
}

// Two adjacent releases wait as one range: the bits change only at the
// next allocation, search or flush, while IsFree and the counts already
// see them free.
TEST_P(ExtBitmapTest, ReleasesWaitInOnePendingRange) {
    Mounted m(m_image);
    ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
    CExt2Bitmap* b = m.super->BlockBitmap();
    const uint64_t groupStart = m.super->GetFirstDataBlock() + m.super->GetBlocksPerGroup();
    uint64_t first = 0;
    ASSERT_EQ(b->FindFreeRun(20, groupStart + 100, nullptr, api::kFindExact, &first), 20u);
    ASSERT_EQ(b->MarkAsUsed(first, 20), api::kOk);
    const uint64_t zeros = b->GetZeros();
    ASSERT_EQ(b->MarkAsFree(first, 10), api::kOk);
    ASSERT_EQ(b->MarkAsFree(first + 10, 10), api::kOk);
    const uint64_t index = first - m.super->GetFirstDataBlock();
    EXPECT_EQ(b->GetPendingFirst(), index);
    EXPECT_EQ(b->GetPendingCount(), 20u);
    EXPECT_TRUE(b->GetWndBitmap()->IsUsed(index, 20));  // not folded yet
    EXPECT_TRUE(b->IsFree(first, 20));
    EXPECT_FALSE(b->IsUsed(first, 1));
    EXPECT_EQ(b->GetZeros(), zeros + 20);
    EXPECT_LE(b->GetFirstFree(), first);
    std::vector<uint8_t> bytes(m.super->GetBlocksPerGroup() / 8);
    ASSERT_EQ(b->GetBitmap(bytes.data(), index / 8, bytes.size()), api::kOk);
    for (uint64_t i = 0; i < 20; ++i)
        EXPECT_EQ((bytes[(index % 8 + i) / 8] >> ((index % 8 + i) % 8)) & 1, 0) << i;
    // A release elsewhere folds the first range.
    uint64_t other = 0;
    ASSERT_EQ(b->FindFreeRun(1, first + 1000, nullptr, api::kFindExact, &other), 1u);
    ASSERT_GE(other, first + 20);
    ASSERT_EQ(b->MarkAsUsed(other, 1), api::kOk);  // folds, then allocates
    EXPECT_EQ(b->GetPendingCount(), 0u);
    EXPECT_TRUE(b->GetWndBitmap()->IsFree(index, 20));
    ASSERT_EQ(b->MarkAsFree(other, 1), api::kOk);
    ASSERT_EQ(m.super->Flush(), api::kOk);
    m.Close();
    std::string out;
    EXPECT_EQ(Fsck(m_image, &out), 0) << out;
    ExpectCountsAgree(m_image);
}

// The first inode taken in a group whose inode table and block bitmap were
// never initialised clears both flags and gives the group a real block
// bitmap with its used blocks at the start; e2fsck accepts it, checksums
// of both descriptor sizes included.
TEST(ExtGroupBitmap, FirstInodeOfAnUninitialisedGroup) {
    NEED_TOOLS();
    // 1 KiB-block ext4 volumes: their later groups carry both flags.
    for (const Flavour& f : {Flavour{"ext4", "-t ext4", 64u << 20},
                             Flavour{"ext4_32desc", "-t ext4 -O ^64bit", 64u << 20}}) {
        SCOPED_TRACE(f.name);
        TempDir tmp;
        const std::string image = MakeImage(tmp, "vol.img", f, "");
        ASSERT_FALSE(image.empty());
        const std::vector<GroupFacts> before = Groups(image);
        size_t g = 0;
        for (size_t i = 1; i < before.size() && g == 0; ++i) {
            if (before[i].flags.find("INODE_UNINIT") != std::string::npos &&
                before[i].flags.find("BLOCK_UNINIT") != std::string::npos) {
                g = i;
            }
        }
        ASSERT_NE(g, 0u) << "no group with both flags";
        {
            Mounted m(image);
            ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
            const uint64_t number = g * m.super->GetInodesPerGroup() + 1;
            ASSERT_EQ(m.super->InodeBitmap()->MarkAsUsed(number, 1), api::kOk);
            EXPECT_EQ(m.super->GetBGFlags(g) &
                          (VOZD::ExtFS2::kBgInodeUninit | VOZD::ExtFS2::kBgBlockUninit),
                      0);
            ASSERT_EQ(m.super->InodeBitmap()->MarkAsFree(number, 1), api::kOk);
            ASSERT_EQ(m.super->Flush(), api::kOk);
        }
        const std::vector<GroupFacts> after = Groups(image);
        EXPECT_EQ(after[g].flags.find("BLOCK_UNINIT"), std::string::npos);
        EXPECT_EQ(after[g].freeBlocks, before[g].freeBlocks);
        EXPECT_EQ(after[g].bitmapFree, before[g].bitmapFree);
        ExpectCountsAgree(image);
        std::string out;
        EXPECT_EQ(Fsck(image, &out), 0) << out;
    }
}

// Grown in the mount, the volume allocates from its new groups at once:
// blocks and an inode there keep the counts dumpe2fs reads, and given back
// leave a volume e2fsck passes.
TEST(ExtGroupBitmap, GrowsInTheMountAndAllocatesFromNewGroups) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, "vol.img", Flavour{"ext4", "-t ext4", 64u << 20}, "");
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(RunShell("truncate -s 200M " + Quote(image)), 0);
    uint64_t run = 0;
    uint64_t inode = 0;
    uint32_t last = 0;
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        VOZD::ExtFS2::CExtResize resize(m.svc.mm, m.svc.log);
        ASSERT_EQ(resize.Resize(m.super, 200u << 10), api::kOk) << m.svc.Lines();
        EXPECT_EQ(m.super->GetBlocksCount(), 200u << 10);
        last = m.super->GetGroupCount() - 1;
        ASSERT_EQ(last, 24u);
        const uint64_t start =
            m.super->GetFirstDataBlock() + uint64_t(last) * m.super->GetBlocksPerGroup();
        ASSERT_EQ(m.super->BlockBitmap()->FindFreeRun(100, start, nullptr, api::kFindExact, &run),
                  100u);
        EXPECT_GE(run, start);
        ASSERT_EQ(m.super->BlockBitmap()->MarkAsUsed(run, 100), api::kOk);
        inode = uint64_t(last) * m.super->GetInodesPerGroup() + 1;
        ASSERT_EQ(m.super->InodeBitmap()->MarkAsUsed(inode, 1), api::kOk);
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    ExpectCountsAgree(image);
    {
        Mounted m(image);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        ASSERT_EQ(m.super->BlockBitmap()->MarkAsFree(run, 100), api::kOk);
        ASSERT_EQ(m.super->InodeBitmap()->MarkAsFree(inode, 1), api::kOk);
        ASSERT_EQ(m.super->Flush(), api::kOk);
    }
    ExpectCountsAgree(image);
    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
}

// A read-only mount answers for an uninitialised group from its counts and
// writes nothing.
TEST_P(ExtBitmapTest, ReadOnlyMountSynthesisesUninitialisedGroups) {
    const std::string hash = Sha256(ReadFile(m_image));
    std::vector<GroupFacts> groups = Groups(m_image);
    {
        Mounted m(m_image, true);
        ASSERT_EQ(m.rc, api::kOk) << m.svc.Lines();
        CExt2Bitmap* b = m.super->BlockBitmap();
        uint64_t freeSeen = 0;
        for (uint32_t g = 0; g < m.super->GetGroupCount(); ++g) {
            const uint64_t start =
                m.super->GetFirstDataBlock() + uint64_t(g) * m.super->GetBlocksPerGroup();
            const uint64_t size =
                std::min<uint64_t>(m.super->GetBlocksPerGroup(), m.super->GetBlocksCount() - start);
            for (uint64_t i = 0; i < size; ++i)
                freeSeen += b->IsFree(start + i, 1);
            EXPECT_EQ(freeSeen,
                      [&] {
                          uint64_t n = 0;
                          for (uint32_t k = 0; k <= g; ++k)
                              n += groups[k].bitmapFree;
                          return n;
                      }())
                << "group " << g;
        }
        // Bit 0 is s_first_data_block.
        EXPECT_TRUE(b->IsUsed(m.super->GetFirstDataBlock(), 1));
        EXPECT_EQ(b->GetFirstFree() >= m.super->GetFirstDataBlock(), true);
    }
    EXPECT_EQ(Sha256(ReadFile(m_image)), hash);
}

}  // namespace
