// Key ranges narrowing down a descent, and the reserved pools.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "vozd/src/refs/refs1_index.h"
#include "vozd/src/refs/refs1_keyrange.h"
#include "vozd/src/refs/refs1_keys.h"
#include "vozd/src/refs/tests/refs1_kit.h"
#include "vozd/src/refs/tests/rows_test_util.h"

namespace {

using namespace VOZD;

// Checks how a key range narrows, first from bare keys and then from positions in a hand-built
// index node, and how the reserved pools hand out and take back their buffers. A plain number
// becomes a key, and the range compares it with its bounds through a callback, so the tests read
// as membership of numbers. The low bound is exclusive and the high one inclusive. Updates add up
// in one range object, so the order of calls within a test matters. A memory manager that refuses
// after a chosen number of grants drives the failure paths.
struct U64Key {
    uint64_t v;
    // The key points into this object, so it is good only while the U64Key lives, which is why the
    // tests keep each one in a named local.
    CmsKey key() const { return CmsKey{8, reinterpret_cast<const uint8_t*>(&v)}; }
};

int32_t CompareU64(void* arg, const CmsKey& k) {
    // Plain integers need no up-case table, no flags and no inner key type.
    const SmsKeyOrder order{nullptr, 0, 0};
    // The probed number goes first and the range's bound second, so a negative result means that
    // the number lies below the bound.
    return CmsKeyRules1::CompareKeys(MS_KEY_ULONGLONG, order, static_cast<U64Key*>(arg)->key(), k);
}

bool In(const CmsKeyRange1& range, uint64_t v) {
    U64Key k{v};
    return range.IsInRange(CompareU64, &k);
}

TEST(Refs1KeyRange, NarrowsFromTheRootDown) {
    refs1_test::EngineServices env;
    CmsKeyRange1 range(env.mm);
    // A fresh range has neither bound, so both no-bound flags are set. Each clears when its bound
    // is first given, which leaves 0 at the end of this test.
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

// An index node of three entries: directors 10 and 20, then the end entry.
struct Node {
    // Header and entries are laid straight over these bytes, hence the alignment. Entries grow up
    // from 32 and the slot array ends at 256.
    alignas(8) uint8_t bytes[256] = {};
    SmsIndexHeader1* header() { return reinterpret_cast<SmsIndexHeader1*>(bytes); }
    SmsIndexEntry1* entry(uint32_t slot) { return header()->EntryAt(slot); }

    // Each entry takes 40 bytes: 16 of header, 8 of key, 16 of data. They start at 32, 72 and 112,
    // so EntryEnd becomes 152, well below the slot array at 244.
    Node() {
        SmsIndexHeader1* h = header();
        h->EntryStart = 32;
        h->NodeEnd = sizeof(bytes);
        h->Level = 1;
        h->NodeFlags = kRefs1NodeIndex;
        const uint64_t keys[3] = {10, 20, 0};
        uint32_t at = 32;
        for (uint32_t i = 0; i < 3; ++i) {
            auto* e = reinterpret_cast<SmsIndexEntry1*>(bytes + at);
            e->Length = 16 + 8 + 16;
            e->KeyOffset = 16;
            // The end entry has a key length of 0, so the third number in keys is never part of a
            // key.
            e->KeyLength = i < 2 ? 8 : 0;
            e->Flags = i < 2 ? 0 : kRefs1EntryEnd;
            e->DataOffset = 24;
            e->DataLength = 16;
            std::memcpy(bytes + at + 16, &keys[i], 8);
            slots[i] = uint16_t(at);
            at += e->Length;
        }
        h->EntryEnd = at;
        h->SlotCount = 3;
        h->SlotOffset = sizeof(bytes) - 12;
        for (uint32_t i = 0; i < 3; ++i) {
            // A slot is four bytes wide, but only its first two get the entry's offset. The other
            // two stay zero from the array's initialiser.
            std::memcpy(bytes + h->SlotOffset + 4 * i, &slots[i], 2);
        }
    }
    // Stands in for one level of a descent that stopped at the given slot. The stack points into
    // this node, so the node must outlive it.
    SmsLookupStack1 At(uint32_t slot) {
        SmsLookupStack1 stack;
        stack.Clear();
        stack.Node = header();
        stack.Position = slot;
        stack.Entry = entry(slot);
        return stack;
    }
    uint16_t slots[3] = {};
};

TEST(Refs1KeyRange, FromTheDescentsPosition) {
    refs1_test::EngineServices env;
    Node node;
    // Slot 0, a director: the keys up to 10.
    CmsKeyRange1 first(env.mm);
    SmsLookupStack1 stack = node.At(0);
    // No entry comes before slot 0, so there is no low key to take and the range stays open below.
    first.UpdateKeyRange(nullptr, &stack);
    EXPECT_TRUE(In(first, 0));
    EXPECT_TRUE(In(first, 10));
    EXPECT_FALSE(In(first, 11));
    // Slot 1: above 10 up to 20.
    CmsKeyRange1 second(env.mm);
    stack = node.At(1);
    second.UpdateKeyRange(nullptr, &stack);
    EXPECT_FALSE(In(second, 10));
    EXPECT_TRUE(In(second, 11));
    EXPECT_TRUE(In(second, 20));
    EXPECT_FALSE(In(second, 21));
    // The end entry gives only the low key (slot 1's); the high key from
    // before stays: (20, 20] holds nothing.
    stack = node.At(2);
    second.UpdateKeyRange(nullptr, &stack);
    EXPECT_FALSE(In(second, 20));
    EXPECT_FALSE(In(second, 21));
    CmsKeyRange1 last(env.mm);
    // The same end entry on a fresh range: the low key is 20 and no high key was ever set, so the
    // largest number is inside.
    last.UpdateKeyRange(nullptr, &stack);
    EXPECT_FALSE(In(last, 20));
    EXPECT_TRUE(In(last, ~0ull));
}

TEST(Refs1KeyRange, LongerLowKeyMovesTheHighKey) {
    refs1_test::EngineServices env;
    CmsKeyRange1 range(env.mm);
    const uint8_t high[12] = {'h', 'i', 'g', 'h', 'k', 'e', 'y', '.', '.', '.', '.', '!'};
    const CmsKey highKey{12, high};
    range.Update(nullptr, &highKey);
    const uint8_t low[20] = {'l', 'o', 'w'};
    const CmsKey lowKey{20, low};
    // The high key sits behind the low key rounded up to 8. A low key of 20 bytes rounds to 24, so
    // the 12 bytes already stored have to move there unharmed.
    range.Update(&lowKey, nullptr);
    EXPECT_EQ(range.LowKeyLength, 20u);
    EXPECT_EQ(range.HighKey().Data, range.KeyBuffer + 24);
    EXPECT_EQ(std::memcmp(range.HighKey().Data, high, 12), 0);
    EXPECT_EQ(std::memcmp(range.LowKey().Data, low, 20), 0);
}

// Updates with keys of every length keep both bounds' bytes, however the
// buffer grows and the high key moves.
TEST(Refs1KeyRange, RandomUpdatesKeepBothKeys) {
    refs1_test::EngineServices env;
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(157);
    CmsKeyRange1 range(env.mm);
    // The expected bounds. An empty optional means no bound yet, which differs from a bound whose
    // key has length 0, as make can return one.
    std::optional<std::vector<uint8_t>> low, high;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        auto make = [&] {
            std::vector<uint8_t> k(random() % 50);
            for (auto& b : k) {
                b = uint8_t(random());
            }
            return k;
        };
        // 0 updates the low key only, 1 the high key only, 2 both.
        const int what = int(random() % 3);
        std::vector<uint8_t> newLow = make(), newHigh = make();
        // These keys point into vectors that die with the round, while a bound may be checked many
        // rounds later, so the range has to hold its own copy.
        const CmsKey lowKey{uint32_t(newLow.size()), newLow.data()};
        const CmsKey highKey{uint32_t(newHigh.size()), newHigh.data()};
        range.Update(what != 1 ? &lowKey : nullptr, what != 0 ? &highKey : nullptr);
        if (what != 1) {
            low = newLow;
        }
        if (what != 0) {
            high = newHigh;
        }
        ASSERT_EQ((range.RangeFlags & CmsKeyRange1::kNoLowerBound) == 0, low.has_value());
        ASSERT_EQ((range.RangeFlags & CmsKeyRange1::kNoUpperBound) == 0, high.has_value());
        if (low) {
            const CmsKey k = range.LowKey();
            ASSERT_EQ(std::vector<uint8_t>(k.Data, k.Data + k.Length), *low);
        }
        if (high) {
            const CmsKey k = range.HighKey();
            ASSERT_EQ(std::vector<uint8_t>(k.Data, k.Data + k.Length), *high);
            // The high key starts at the rounded low length, and its end must still lie within the
            // buffer.
            ASSERT_LE(RefsAlign8(range.LowKeyLength) + k.Length, range.BufferCapacity);
        }
    }
}

TEST(Refs1KeyRange, NoMemoryMakesTheRangeInvalid) {
    refs1_test::EngineServices env;
    rows_test::CountingMemory mm(env.mm);
    mm.refuseAfter = 0;
    CmsKeyRange1 range(&mm);
    const U64Key k{50};
    const CmsKey key = k.key();
    range.Update(nullptr, &key);
    // Nothing could be stored, so both no-bound flags stay set and the invalid flag joins them.
    EXPECT_EQ(range.RangeFlags, 3u | CmsKeyRange1::kInvalid);
    // Never narrowed again, even once memory is there.
    mm.refuseAfter = -1;
    range.Update(nullptr, &key);
    EXPECT_EQ(range.KeyBuffer, nullptr);
    // 99 would be outside a range ending at 50. An invalid range lets it in: it accepts too much
    // rather than hiding keys.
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
    // The pool does not grow; an eleventh request gets null.
    EXPECT_EQ(pools.AllocateFromPool(kRefs1DirtyEntryPool), nullptr);
    EXPECT_EQ(pools.AllocateFromPool(kRefs1SparePool), nullptr);
    // Freeing to the wrong pool, or twice, changes nothing.
    EXPECT_FALSE(pools.FreeToPool(kRefs1SparePool, taken[3]));
    EXPECT_TRUE(pools.FreeToPool(kRefs1DirtyEntryPool, taken[3]));
    EXPECT_FALSE(pools.FreeToPool(kRefs1DirtyEntryPool, taken[3]));
    int other = 0;
    EXPECT_FALSE(pools.FreeToPool(kRefs1DirtyEntryPool, &other));
    // Ten taken and one returned. The refused frees must not lower the count.
    EXPECT_EQ(pools.Pools[0].InUse, 9u);
    // Only one buffer is free, so it has to be the one handed out.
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
        // Ends once the three buffers that were obtained are out; entries left without a buffer
        // are not handed out.
        while (pools.AllocateFromPool(kRefs1DirtyEntryPool) != nullptr) {
            ++got;
        }
        EXPECT_EQ(got, 3);
        // The four grants are spent, so here even the entry array is refused and Entries stays
        // null.
        CmsReservedPools1 none(&mm);
        EXPECT_EQ(none.InitializePool(kRefs1DirtyEntryPool, 10, 72), api::kErrNoMemory);
        EXPECT_EQ(none.Pools[0].Entries, nullptr);
    }
    // The inner block has ended, so both pools are destroyed. The array and the three buffers must
    // be back, although the buffers were still handed out.
    EXPECT_EQ(mm.live, 0);
}

}  // namespace
