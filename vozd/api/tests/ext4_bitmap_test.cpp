// The block bitmaps of a real ext4 volume, made and changed by e2fsprogs,
// read into the window bitmap: its free extents must be the "Free blocks"
// ranges that dumpe2fs lists, and the longest clear run the longest of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "testing/tools.h"
#include "vozd/src/containers.h"

namespace {

using namespace vozd_test;
namespace fs = std::filesystem;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // first block, count

// Block numbers in free are absolute volume blocks, as dumpe2fs prints them; the test subtracts
// first before it compares them with bit positions.
struct Group {
    uint64_t first = 0;
    uint64_t blocks = 0;
    uint64_t bitmapBlock = 0;
    Ranges free;
};

// "Group 0: (Blocks 0-16383) ...", "  Block bitmap at 9 (+9)",
// "  Free blocks: 2065-2797, 2969-16383".
std::vector<Group> ParseGroups(const std::string& text) {
    std::vector<Group> groups;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A group header opens a new entry, and the later lines fill in whichever entry is last.
        if (line.rfind("Group ", 0) == 0) {
            // Other lines can also start with "Group "; without a block range they open no group.
            const size_t at = line.find("(Blocks ");
            if (at == std::string::npos)
                continue;
            Group g;
            char* end = nullptr;
            // The 8 skips "(Blocks ". strtoull stops at the dash, so end + 1 is the start of the
            // last block. The range is inclusive: 0-16383 gives 16384 blocks.
            g.first = std::strtoull(line.c_str() + at + 8, &end, 10);
            const uint64_t last = std::strtoull(end + 1, nullptr, 10);
            g.blocks = last - g.first + 1;
            groups.push_back(g);
        } else if (groups.empty()) {
            // Before the first header there is no entry for back() to return. This also keeps a
            // volume-wide "Free blocks:" total from being read as a range.
            continue;
        } else if (const size_t at = line.find("Block bitmap at "); at != std::string::npos) {
            groups.back().bitmapBlock = std::strtoull(line.c_str() + at + 16, nullptr, 10);
        } else if (const size_t f = line.find("Free blocks: "); f != std::string::npos) {
            // A full group lists nothing after the colon, so the loop finds no item and free stays
            // empty.
            std::istringstream list(line.substr(f + 13));
            std::string item;
            while (std::getline(list, item, ',')) {
                const size_t digit = item.find_first_not_of(' ');
                if (digit == std::string::npos)
                    continue;
                char* end = nullptr;
                const uint64_t a = std::strtoull(item.c_str() + digit, &end, 10);
                // A lone block has no dash and counts as a range of one; 2065-2797 becomes start
                // 2065, count 733.
                const uint64_t b = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : a;
                groups.back().free.emplace_back(a, b - a + 1);
            }
        }
    }
    return groups;
}

class Ext4Bitmap : public MemTest {
protected:
    void SetUp() override {
        MemTest::SetUp();
        ORV_REQUIRE_TOOL("mkfs.ext4", "debugfs", "dumpe2fs");
        ASSERT_FALSE(m_temp.path().empty());
        m_dir = m_temp.path();
    }
    int Run(const std::string& command) {
        // Only the exit status is kept, 0 meaning success. The sbin directories are appended
        // because a normal user's PATH often lacks them.
        return std::system(("PATH=$PATH:/usr/sbin:/sbin " + command + " >/dev/null 2>&1").c_str());
    }
    plat::testing::TempDir m_temp;
    std::string m_dir;
};

TEST_F(Ext4Bitmap, FreeExtentsMatchDumpe2fs) {
    const std::string img = m_dir + "/vol.img";
    { std::ofstream(img).close(); }
    // resize_file needs an existing file, hence the empty one made first. 64 MiB in 4096-byte
    // blocks is 16384 blocks, which fit in one bitmap block of 32768 bits.
    fs::resize_file(img, 64 << 20);
    // The block size must stay 4096, since the bitmap offsets below are computed with it. The two
    // features are turned off because they let a group's bitmap be flagged as uninitialised
    // instead of being written out.
    ASSERT_EQ(Run("mkfs.ext4 -q -F -b 4096 -O ^metadata_csum,^uninit_bg " + img), 0);
    // Files written and some removed again, so that the free space is cut
    // into several runs.
    const size_t sizes[] = {3000000, 700000, 123456, 2500000, 40960, 900000, 10, 5000000};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const std::string file = m_dir + "/f" + std::to_string(i);
        // The stream is a temporary, so the file is flushed and closed before debugfs reads it.
        std::ofstream(file, std::ios::binary) << std::string(sizes[i], static_cast<char>('a' + i));
        ASSERT_EQ(Run("debugfs -w -R 'write " + file + " f" + std::to_string(i) + "' " + img), 0);
    }
    for (const char* gone : {"f0", "f3", "f5"})
        ASSERT_EQ(Run("debugfs -w -R 'rm " + std::string(gone) + "' " + img), 0);

    std::string text;
    plat::testing::RunShellStdout("PATH=$PATH:/usr/sbin:/sbin dumpe2fs " + img + " 2>/dev/null",
                                  &text);
    const std::vector<Group> groups = ParseGroups(text);
    ASSERT_FALSE(groups.empty()) << text;
    std::vector<uint8_t> image;
    {
        std::ifstream in(img, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t runs = 0;
    for (const Group& g : groups) {
        SCOPED_TRACE("group at block " + std::to_string(g.first));
        // Zero is the default and means that no bitmap line was parsed.
        ASSERT_NE(g.bitmapBlock, 0u);
        // The whole bitmap block must lie inside the image before iterators are formed to it.
        ASSERT_LE((g.bitmapBlock + 1) * 4096, image.size());
        Storage s;
        s.bytes.assign(image.begin() + g.bitmapBlock * 4096,
                       image.begin() + (g.bitmapBlock + 1) * 4096);
        Ranges want;
        // The strict comparison below keeps the first of several equally long runs, which is the
        // one the searches are expected to report.
        uint64_t freeBlocks = 0, longest = 0, longestAt = 0;
        for (const auto& [a, n] : g.free) {
            want.emplace_back(a - g.first, n);
            freeBlocks += n;
            if (n > longest)
                longest = n, longestAt = a - g.first;
        }
        runs += want.size();

        // Whole-block windows and small ones, whose runs cross windows.
        for (const uint32_t window : {4096u, 512u}) {
            auto* bm = api::MemNew<VOZD::CWndBitmap>(m_mm, m_mm, nullptr);
            ASSERT_EQ(bm->Init(g.blocks, window, Storage::Ops(), &s), 0);
            EXPECT_EQ(bm->GetTreeStatus(), VOZD::CWndBitmap::kTreeComplete);
            Ranges got;
            bm->ForEachExtent([&](uint64_t f, uint64_t n) { got.emplace_back(f, n); });
            EXPECT_EQ(got, want) << "windows of " << window;
            EXPECT_EQ(bm->GetZeros(), freeBlocks);
            // The start value is no valid block, so a search that never sets it cannot pass by
            // chance when the longest run starts at 0.
            uint64_t at = ~uint64_t{0};
            // Asking for the whole group is normally more than any one run can give, so the answer
            // expected is the length of the longest run.
            EXPECT_EQ(bm->FindFree(g.blocks, 0, nullptr, 0, &at), longest);
            if (longest != 0) {
                EXPECT_EQ(at, longestAt);
            }
            bm->Destroy();
        }
        uint64_t at = ~uint64_t{0};
        EXPECT_EQ(VOZD::FindLongestClear(s.bytes.data(), g.blocks, &at), longest);
        if (longest != 0) {
            EXPECT_EQ(at, longestAt);
        }
        VOZD::BitmapStat st{};
        VOZD::GetBitmapStatistic(s.bytes.data(), g.blocks, &st);
        EXPECT_EQ(st.FreeRuns, want.size());
        EXPECT_EQ(st.UsedBits, g.blocks - freeBlocks);
    }
    // With fewer runs the comparisons above would hardly exercise split free space.
    EXPECT_GE(runs, 3u) << text;  // the removals left holes
}

}  // namespace
