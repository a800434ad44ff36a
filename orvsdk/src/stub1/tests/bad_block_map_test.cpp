// The bad-sector maps the disk I/O fills and the wipe and copies read.
#include "stub1/bad_block_map.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using BadBlockMap::CBadBlockMap;

struct Found {
    uint64_t count, first, last;
    bool operator==(const Found& o) const {
        return count == o.count && first == o.first && last == o.last;
    }
};

Found Find(const CBadBlockMap& map, uint64_t first, uint64_t last) {
    Found r{};
    r.count = map.find(first, last, &r.first, &r.last);
    return r;
}

TEST(BadBlockMapTest, RunsOfMarkedSectors) {
    CBadBlockMap map(100000);
    map.setBits(100, 5, true);
    map.setBits(16380, 10, true);  // across the first bucket's end
    EXPECT_EQ(Find(map, 0, 1000), (Found{5, 100, 104}));
    EXPECT_EQ(Find(map, 102, 1000), (Found{3, 102, 104}));
    EXPECT_EQ(Find(map, 0, 99), (Found{0, 100, 99})) << "none: last + 1 and last";
    EXPECT_EQ(Find(map, 0, 102), (Found{3, 100, 102})) << "a run ends with the range";
    EXPECT_EQ(Find(map, 105, 90000), (Found{10, 16380, 16389}));
    map.setBits(101, 1, false);
    EXPECT_EQ(Find(map, 0, 1000), (Found{1, 100, 100}));
    map.setBits(0, 100000, false);
    EXPECT_EQ(Find(map, 0, 99999), (Found{0, 100000, 99999}));
}

TEST(BadBlockMapTest, TheDisksEndBoundsEverything) {
    CBadBlockMap map(1000);
    map.setBits(998, 10, true);
    map.setBits(5000, 10, true);
    EXPECT_EQ(Find(map, 990, 5000), (Found{2, 998, 999}));
    CBadBlockMap empty(0);
    empty.setBits(0, 10, true);
    EXPECT_EQ(empty.find(0, 10, nullptr, nullptr), 0u);
    map.logError(5);
    map.logError(5);
    EXPECT_EQ(map.errorRunLength(), 2u);
    map.logSuccess();
    EXPECT_EQ(map.errorRunLength(), 0u);
}

TEST(BadBlockMapTest, OneMapPerDisk) {
    std::unique_ptr<BadBlockMap::CBadBlockMaps> maps(BadBlockMap::CreateBadBlockMaps(4));
    ASSERT_NE(maps, nullptr);
    EXPECT_EQ(maps->count(), 4u);
    EXPECT_EQ((*maps)[128], nullptr);
    ASSERT_TRUE(maps->add(129, 2048));
    EXPECT_EQ((*maps)[129], (*maps)[1]) << "firmware numbers and indexes name one map";
    EXPECT_EQ((*maps)[129]->size(), 2048u);
    EXPECT_FALSE(maps->add(300, 10));
    EXPECT_EQ((*maps)[300], nullptr);
    EXPECT_FALSE(maps->setEnabled(true));
    EXPECT_TRUE(maps->setEnabled(false));
    EXPECT_FALSE(maps->setMustRetry(true));
    EXPECT_TRUE(maps->mustRetry());
}

}  // namespace
