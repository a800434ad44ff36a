// The bad-sector maps the disk I/O fills and the wipe and copies read.
#include "stub1/bad_block_map.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using BadBlockMap::CBadBlockMap;
using BadBlockMap::CBadBlockMapImpl;

// One answer of find as a single value: how many sectors the first marked run has inside the
// range, and its first and last sector, both inclusive.
struct Found {
    uint64_t count, first, last;
    bool operator==(const Found& o) const {
        return count == o.count && first == o.first && last == o.last;
    }
};

Found Find(const BadBlockMap::CDynamicBitMap& map, uint64_t first, uint64_t last) {
    Found r{};
    r.count = map.find(first, last, &r.first, &r.last);
    return r;
}

TEST(BadBlockMapTest, RunsOfMarkedSectors) {
    CBadBlockMapImpl map(0, 100000);
    map.setBits(100, 5, true);
    map.setBits(16380, 10, true);  // across the first bucket's end
    EXPECT_EQ(Find(map, 0, 1000), (Found{5, 100, 104}));
    // A search that starts inside a run counts only from there: 102 to 104 is 3 of the 5.
    EXPECT_EQ(Find(map, 102, 1000), (Found{3, 102, 104}));
    EXPECT_EQ(Find(map, 0, 99), (Found{0, 100, 99})) << "none: last + 1 and last";
    EXPECT_EQ(Find(map, 0, 102), (Found{3, 100, 102})) << "a run ends with the range";
    EXPECT_EQ(Find(map, 105, 90000), (Found{10, 16380, 16389}));
    // Clearing 101 splits the run into 100 and 102-104, and only the first piece is reported.
    map.setBits(101, 1, false);
    EXPECT_EQ(Find(map, 0, 1000), (Found{1, 100, 100}));
    map.setBits(0, 100000, false);
    EXPECT_EQ(Find(map, 0, 99999), (Found{0, 100000, 99999}));
    EXPECT_EQ(map.count(0, 99999), 0u);
}

TEST(BadBlockMapTest, TheMapsEndBoundsEverything) {
    CBadBlockMapImpl map(0, 1000);  // one bucket: 16384 positions
    // Only 16380 to 16383 fit; the other six positions are dropped and the map does not grow.
    map.setBits(16380, 10, true);
    map.setBits(50000, 10, true);
    EXPECT_EQ(Find(map, 16000, 60000), (Found{4, 16380, 16383}));
    EXPECT_FALSE(map.getBit(50000));
    CBadBlockMapImpl empty(0, 0);
    empty.setBits(0, 10, true);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.find(0, 10, nullptr, nullptr), 0u);
    // The same position twice still gives 2, as the run length counts logged errors, not distinct
    // sectors, until a success resets it.
    map.logError(5);
    map.logError(5);
    EXPECT_EQ(map.errorRunLength(), 2u);
    map.logSuccess();
    EXPECT_EQ(map.errorRunLength(), 0u);
}

TEST(BadBlockMapTest, OneMapPerDisk) {
    std::unique_ptr<BadBlockMap::CBadBlockMaps> maps(BadBlockMap::CreateBadBlockMaps(4));
    ASSERT_NE(maps, nullptr);
    EXPECT_EQ(maps->size(), 4u);
    EXPECT_EQ(maps->count(), 0u);
    EXPECT_EQ((*maps)[1], nullptr);
    ASSERT_NE(maps->createBadBlockMap(1, 2048), nullptr);
    // The subscript takes the disk number, itemByIndex the position among created maps, so disk 1
    // is item 0.
    EXPECT_EQ((*maps)[1], maps->itemByIndex(0));
    EXPECT_EQ((*maps)[1]->size(), 16384u);
    EXPECT_EQ(maps->itemByIndex(300), nullptr);
    // Both setters return the previous value, so these lines also pin that the two flags start
    // false.
    EXPECT_FALSE(maps->setEnabled(true));
    EXPECT_TRUE(maps->setEnabled(false));
    EXPECT_FALSE(maps->setMustRetry(true));
    EXPECT_TRUE(maps->mustRetry());
}

}  // namespace
