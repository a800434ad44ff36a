/*
 * Exercises CHashTable through intrusive entries: an Item embeds its SmsHashEntry, and the table
 * links those entries into bucket chains without copying them. A table has to pass Init before it
 * accepts entries. From then on Add links an entry, Find and Next report a position as well as an
 * entry, and Delete unlinks by key or by such a position and gives the entry back to the caller.
 * Items come from the manager the table was built with, because DeleteAll without a callback frees
 * what is left through it.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/tests/maps_kit.h"

namespace VOZD {
namespace {

struct Item {
    // Has to stay the first member. The tests cast an SmsHashEntry* back to Item* and free the
    // whole block through the entry's address.
    SmsHashEntry Link;
    int Tag;
};

class HashTest : public ::testing::Test {
protected:
    Item* NewItem(uint64_t key, int tag) {
        auto* item = static_cast<Item*>(services.mm->Malloc(sizeof(Item), uint32_t{0}));
        item->Link = {nullptr, key};
        item->Tag = tag;
        return item;
    }

public:
    // As a fixture member it outlives the tables, which are locals of the tests and need the
    // manager until they are destroyed.
    testing_services::EngineServices services{false};
};

TEST_F(HashTest, InitSizesTheBucketArrayFromThePrimeList) {
    struct Case {
        uint32_t expected;
        uint32_t buckets;
    };
    // The count is the first listed prime strictly above expected / 4. 9331 / 4 = 2332 gives 2333,
    // while 9332 / 4 = 2333 has to move on to 2801. Small inputs stop at 7, and the largest one is
    // held at 7199369.
    const Case cases[] = {
        {0, 7},       {11, 7},      {40, 11},      {44, 17},      {10000, 2801},
        {9331, 2333}, {9332, 2801}, {11203, 2801}, {11204, 3371}, {0xFFFFFFFFu, 7199369},
    };
    for (const Case& c : cases) {
        CHashTable table(services.mm);
        ASSERT_EQ(table.Init(c.expected), 0u);
        EXPECT_EQ(table.BucketCount(), c.buckets) << c.expected;
        EXPECT_EQ(table.EntryCount(), 0u);
    }
}

TEST_F(HashTest, InitAsksForSmallerArraysWhenMemoryIsShortThenGivesUp) {
    maps_test::RefusingMemory refusing(services.mm);
    // 2801 buckets do not fit; a quarter of 2500 (625) gives 631.
    refusing.refuseAbove = 1000 * sizeof(void*);
    {
        CHashTable table(&refusing);
        ASSERT_EQ(table.Init(10000), 0u);
        EXPECT_EQ(table.BucketCount(), 631u);
    }
    // Nothing at all: down to the smallest tries, then out of memory.
    refusing.refuse = true;
    // Restarted so that the count below covers the second table alone.
    refusing.calls = 0;
    CHashTable table(&refusing);
    EXPECT_EQ(table.Init(10000), api::kErrNoMemory);
    EXPECT_FALSE(table.IsInitialized());
    // 2500, 625, 156, 39, 9, 2: the try with 2 is the last (9 exceeded 7).
    EXPECT_EQ(refusing.calls, 6);
    EXPECT_EQ(table.Find(1), nullptr);
    // A stack item will do here: an uninitialized table refuses the entry and never comes to own
    // it.
    Item item{{nullptr, 1}, 0};
    EXPECT_FALSE(table.Add(&item.Link));
}

TEST_F(HashTest, HashUsesTheLowWordOnly) {
    // Worked by hand: key 1 gives 69070 & 0xFFFF0000 = 0x10000 and
    // (1103515245 + 12345) >> 16 = 0x41C6.
    EXPECT_EQ(CHashTable::Hash(0), 0u);
    EXPECT_EQ(CHashTable::Hash(1), 0x141C6u);
    // The two keys differ just in bit 32, above the word that is hashed.
    EXPECT_EQ(CHashTable::Hash(0x123456789ull), CHashTable::Hash(0x23456789ull));
}

TEST_F(HashTest, KeysSharingTheirLowWordAreToldApart) {
    // With the same low word the three keys hash alike and share one of the 11 buckets, so they
    // can be told apart only by comparing full 64-bit keys. b is added second, which puts it in
    // the middle of the chain whichever end Add links at.
    CHashTable table(services.mm);
    ASSERT_EQ(table.Init(40), 0u);
    Item* a = NewItem(0x0000000100000005ull, 1);
    Item* b = NewItem(0x0000000200000005ull, 2);
    Item* c = NewItem(0x0000000000000005ull, 3);
    ASSERT_TRUE(table.Add(&a->Link));
    ASSERT_TRUE(table.Add(&b->Link));
    ASSERT_TRUE(table.Add(&c->Link));
    EXPECT_EQ(table.EntryCount(), 3u);
    EXPECT_EQ(table.Find(0x0000000200000005ull), &b->Link);
    EXPECT_EQ(table.Find(0x0000000100000005ull), &a->Link);
    EXPECT_EQ(table.Find(5), &c->Link);
    EXPECT_EQ(table.Find(0x0000000300000005ull), nullptr);

    // The middle one of the chain goes; its neighbours stay reachable.
    EXPECT_EQ(table.Delete(0x0000000200000005ull), &b->Link);
    EXPECT_EQ(table.EntryCount(), 2u);
    EXPECT_EQ(table.Find(0x0000000200000005ull), nullptr);
    EXPECT_EQ(table.Find(5), &c->Link);
    EXPECT_EQ(table.Delete(0x0000000200000005ull), nullptr);
    // Delete unlinked b without freeing it, so the block is the test's to release. a and c are
    // still linked and go with DeleteAll.
    services.mm->Free(b);
    table.DeleteAll();
}

TEST_F(HashTest, AddOfAPresentKeyAnswersThePresentEntry) {
    CHashTable table(services.mm);
    ASSERT_EQ(table.Init(0), 0u);
    Item* first = NewItem(77, 1);
    Item* second = NewItem(77, 2);
    SmsHashEntry* existing = nullptr;
    ASSERT_TRUE(table.Add(&first->Link, &existing));
    EXPECT_EQ(existing, nullptr);
    // A refused Add leaves ownership with the caller, hence the separate Free of second below. The
    // out parameter names the entry that blocked it.
    EXPECT_FALSE(table.Add(&second->Link, &existing));
    EXPECT_EQ(existing, &first->Link);
    EXPECT_EQ(table.EntryCount(), 1u);
    EXPECT_EQ(reinterpret_cast<Item*>(table.Find(77))->Tag, 1);
    services.mm->Free(second);
    table.DeleteAll();
}

TEST_F(HashTest, WalkVisitsEveryEntryOnceAndSurvivesDeletesOnTheWay) {
    CHashTable table(services.mm);
    ASSERT_EQ(table.Init(0), 0u);  // 7 buckets: long chains
    std::set<uint64_t> keys;
    for (uint64_t k = 0; k < 60; ++k) {
        // k * 7919 is at most 467221 and stays inside the low word, so the 60 keys are distinct. k
        // = 4, for instance, gives high word 1 and low word 31676.
        const uint64_t key = (k % 3) << 32 | (k * 7919);
        keys.insert(key);
        ASSERT_TRUE(table.Add(&NewItem(key, static_cast<int>(k))->Link));
    }
    // A walk in bucket order meets each key once.
    std::multiset<uint64_t> seen;
    uint32_t lastBucket = 0;
    // A zeroed position means the start of the walk. Next moves it forward and leaves it
    // describing the entry just returned.
    SmsHashQuickIndex at{};
    for (SmsHashEntry* e = table.Next(&at); e != nullptr; e = table.Next(&at)) {
        seen.insert(e->Key);
        EXPECT_GE(at.Bucket, lastBucket);
        EXPECT_EQ(at.Bucket, CHashTable::Hash(e->Key) % table.BucketCount());
        lastBucket = at.Bucket;
    }
    EXPECT_EQ(seen, std::multiset<uint64_t>(keys.begin(), keys.end()));
    EXPECT_EQ(table.Next(&at), nullptr);

    // Deleting every other entry through the walk's own position leaves
    // exactly the others, and the walk still meets each entry once.
    at = {};
    std::set<uint64_t> kept;
    bool drop = true;
    for (SmsHashEntry* e = table.Next(&at); e != nullptr; e = table.Next(&at)) {
        if (drop) {
            // Given a position, Delete ignores its key argument. Key 0 is really in the table (k =
            // 0), so a delete by key would return the wrong entry here. The position has to stay
            // good for the following Next although its entry is freed.
            EXPECT_EQ(table.Delete(0, &at), e);
            services.mm->Free(e);
        } else {
            kept.insert(e->Key);
        }
        drop = !drop;
    }
    EXPECT_EQ(table.EntryCount(), kept.size());
    for (uint64_t key : keys)
        EXPECT_EQ(table.Find(key) != nullptr, kept.count(key) == 1) << key;

    // Find gives a position that Delete can use without a second search.
    const uint64_t one = *kept.begin();
    SmsHashQuickIndex found{};
    SmsHashEntry* e = table.Find(one, &found);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(found.Current, e);
    // ~0 was never added, so success shows that the position alone was used.
    EXPECT_EQ(table.Delete(~0ull, &found), e);
    EXPECT_EQ(table.Find(one), nullptr);
    services.mm->Free(e);

    table.DeleteAll();
}

TEST_F(HashTest, DeleteAllReleasesEveryEntryAndEndsWalks) {
    CHashTable table(services.mm);
    ASSERT_EQ(table.Init(100), 0u);
    for (uint64_t k = 1; k <= 20; ++k)
        ASSERT_TRUE(table.Add(&NewItem(k, static_cast<int>(k))->Link));
    struct Tally {
        api::IBaseMemoryManager* mm;
        int count;
        int sum;
    } tally{services.mm, 0, 0};
    table.DeleteAll(
        [](SmsHashEntry* e, void* context) {
            auto* t = static_cast<Tally*>(context);
            ++t->count;
            // The tags are 1 to 20, so a full pass adds up to 20 * 21 / 2 = 210.
            t->sum += reinterpret_cast<Item*>(e)->Tag;
            // With a callback, releasing the entry is the callback's job. DeleteAll must not read
            // or free the entry after this returns.
            t->mm->Free(e);
        },
        &tally);
    EXPECT_EQ(tally.count, 20);
    EXPECT_EQ(tally.sum, 210);
    EXPECT_EQ(table.EntryCount(), 0u);
    SmsHashQuickIndex at{};
    EXPECT_EQ(table.Next(&at), nullptr);
    EXPECT_EQ(table.Find(3), nullptr);
    // Still usable, with its bucket count kept.
    EXPECT_EQ(table.BucketCount(), 29u);
    ASSERT_TRUE(table.Add(&NewItem(3, 3)->Link));
    table.DeleteAll();  // without a callback: freed through the manager
}

}  // namespace
}  // namespace VOZD
