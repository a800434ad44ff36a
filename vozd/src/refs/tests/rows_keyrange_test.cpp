// Key ranges narrowing down a descent, and the reserved pools.
#include <gtest/gtest.h>

#include <cstring>

#include "vozd/src/refs/refs1_keyrange.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/tests/refs1_kit.h"
#include "vozd/src/refs/tests/rows_test_util.h"

namespace {

using namespace VOZD;

struct U64Key {
    uint64_t v;
    CmsKey key() const { return CmsKey{8, reinterpret_cast<const uint8_t*>(&v)}; }
};

int32_t CompareU64(void* arg, const CmsKey& k) {
    const SmsKeyOrder order{nullptr, 0, 0};
    return CmsKeyRules1::CompareKeys(MS_KEY_ULONGLONG, order, static_cast<U64Key*>(arg)->key(), k);
}

bool In(const CmsKeyRange1& range, uint64_t v) {
    U64Key k{v};
    return range.IsInRange(CompareU64, &k);
}

TEST(Refs1KeyRange, NarrowsFromTheRootDown) {
    refs1_test::EngineServices env;
    CmsKeyRange1 range(env.mm);
    EXPECT_EQ(range.RangeFlags, 3u);
    EXPECT_TRUE(In(range, 0));
    EXPECT_TRUE(In(range, ~0ull));

    // Slot 0 through an entry with key 50: everything up to 50.
    const U64Key k50{50};
    const CmsKey high = k50.key();
    range.Update(nullptr, &high);
    EXPECT_TRUE(In(range, 0));
    EXPECT_TRUE(In(range, 50));
    EXPECT_FALSE(In(range, 51));

    // Slot 3 through the end entry: the low key only; 50 stays the top.
    const U64Key k20{20};
    const CmsKey low = k20.key();
    range.Update(&low, nullptr);
    EXPECT_FALSE(In(range, 20));
    EXPECT_TRUE(In(range, 21));
    EXPECT_TRUE(In(range, 50));
    EXPECT_FALSE(In(range, 51));
    EXPECT_EQ(range.RangeFlags, 0u);
}

TEST(Refs1KeyRange, LongerLowKeyMovesTheHighKey) {
    refs1_test::EngineServices env;
    CmsKeyRange1 range(env.mm);
    const uint8_t high[12] = {'h', 'i', 'g', 'h', 'k', 'e', 'y', '.', '.', '.', '.', '!'};
    const CmsKey highKey{12, high};
    range.Update(nullptr, &highKey);
    const uint8_t low[20] = {'l', 'o', 'w'};
    const CmsKey lowKey{20, low};
    range.Update(&lowKey, nullptr);
    EXPECT_EQ(range.LowKeyLength, 20u);
    EXPECT_EQ(range.HighKey().Data, range.KeyBuffer + 24);
    EXPECT_EQ(std::memcmp(range.HighKey().Data, high, 12), 0);
    EXPECT_EQ(std::memcmp(range.LowKey().Data, low, 20), 0);
}

TEST(Refs1KeyRange, NoMemoryMakesTheRangeInvalid) {
    refs1_test::EngineServices env;
    rows_test::CountingMemory mm(env.mm);
    mm.refuseAfter = 0;
    CmsKeyRange1 range(&mm);
    const U64Key k{50};
    const CmsKey key = k.key();
    range.Update(nullptr, &key);
    EXPECT_EQ(range.RangeFlags, 3u | CmsKeyRange1::kInvalid);
    // Never narrowed again, even once memory is there.
    mm.refuseAfter = -1;
    range.Update(nullptr, &key);
    EXPECT_EQ(range.KeyBuffer, nullptr);
    EXPECT_TRUE(In(range, 99));
}

TEST(Refs1ReservedPools, TenBuffersThenNone) {
    refs1_test::EngineServices env;
    CmsReservedPools1 pools(env.mm);
    ASSERT_EQ(pools.InitializePool(kRefs1DirtyEntryPool, 10, 72), api::kOk);
    // A pool that has entries stays as it is.
    ASSERT_EQ(pools.InitializePool(kRefs1DirtyEntryPool, 3, 8), api::kOk);
    EXPECT_EQ(pools.Pools[0].Count, 10u);
    void* taken[10];
    for (void*& p : taken) {
        p = pools.AllocateFromPool(kRefs1DirtyEntryPool);
        ASSERT_NE(p, nullptr);
    }
    EXPECT_EQ(pools.AllocateFromPool(kRefs1DirtyEntryPool), nullptr);
    EXPECT_EQ(pools.AllocateFromPool(kRefs1SparePool), nullptr);
    // Freeing to the wrong pool, or twice, changes nothing.
    EXPECT_FALSE(pools.FreeToPool(kRefs1SparePool, taken[3]));
    EXPECT_TRUE(pools.FreeToPool(kRefs1DirtyEntryPool, taken[3]));
    EXPECT_FALSE(pools.FreeToPool(kRefs1DirtyEntryPool, taken[3]));
    int other = 0;
    EXPECT_FALSE(pools.FreeToPool(kRefs1DirtyEntryPool, &other));
    EXPECT_EQ(pools.Pools[0].InUse, 9u);
    EXPECT_EQ(pools.AllocateFromPool(kRefs1DirtyEntryPool), taken[3]);
    EXPECT_EQ(pools.InitializePool(SmsReservedPoolId{2}, 1, 8), api::kNtInvalidParameter);
}

TEST(Refs1ReservedPools, ShortInitialisationKeepsWhatItGot) {
    refs1_test::EngineServices env;
    rows_test::CountingMemory mm(env.mm);
    {
        CmsReservedPools1 pools(&mm);
        mm.refuseAfter = 4;  // the entry array and three buffers
        EXPECT_EQ(pools.InitializePool(kRefs1DirtyEntryPool, 10, 72), api::kErrNoMemory);
        int got = 0;
        while (pools.AllocateFromPool(kRefs1DirtyEntryPool) != nullptr) {
            ++got;
        }
        EXPECT_EQ(got, 3);
        CmsReservedPools1 none(&mm);
        EXPECT_EQ(none.InitializePool(kRefs1DirtyEntryPool, 10, 72), api::kErrNoMemory);
        EXPECT_EQ(none.Pools[0].Entries, nullptr);
    }
    EXPECT_EQ(mm.live, 0);
}

}  // namespace
