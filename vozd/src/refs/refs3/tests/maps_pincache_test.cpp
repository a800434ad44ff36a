/*
 * Checks how CmsPinCache keeps, orders, finds and drops pins, using zeroed pages that serve as pin
 * counters. The test holds one pin on each page, so a Pins value of 2 means that one cache holds
 * it too, and 1 means that none does. The fixture joins a transaction context with its own cache
 * to a separate volume cache, which receives pins at commit. Pins leave a cache by being doomed:
 * they are either destroyed at once or parked on a caller's doom list until DestroyDoomList runs.
 * Both fixture caches must be emptied before pages, tables and composites are let go.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"
#include "vozd/src/refs/refs3/tests/maps_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace VOZD {
namespace {

// Pins of the cache from front to back, by the tag each test page carries
// in its creation generation.
std::vector<uint32_t> Order(const CmsPinCache& cache) {
    std::vector<uint32_t> out;
    for (CmsCachedPin* p = cache.Front(); p != nullptr; p = cache.After(p))
        out.push_back(p->Page->CreationGeneration);
    return out;
}

class PinCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vol.ok());
        ctx = vol.ctx;
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(ctx->PinCache, nullptr);
        own = ctx->PinCache;
        // Makes volumeCache the place where TransferTransactionCachedPins puts a context's pins.
        vol.fs->SetPinCache(&volumeCache);
        plain = MakeTable(0, 10);
        ranged = MakeTable(kRefs3PropertyRangeKeys, 20);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(ranged, nullptr);
    }
    void TearDown() override {
        // Both caches are emptied first, so that the check below finds just the test's own pin on
        // each page and no cached pin still refers to a table about to be released.
        own->DoomAllCachedPins(ctx);
        volumeCache.DoomAllCachedPins(ctx);
        // volumeCache is declared after vol and is therefore destroyed before it. The file system
        // must not keep a pointer to it by then.
        vol.fs->SetPinCache(nullptr);
        for (auto& page : pages)
            EXPECT_EQ(page->Pins, 1u) << "a cached pin kept its page";
        // Tables go before the composites they were built over.
        for (CmsBPlusTable* t : tables)
            t->Release();
        for (CmsCowRootComposite* c : composites)
            c->Release();
    }

    CmsBPlusTable* MakeTable(uint32_t propertyFlags, uint64_t rootCluster) {
        refs3_test::TableOptions options;
        options.keyType = MS_KEY_RANGE;
        options.propertyFlags = propertyFlags;
        // The table receives a raw pointer into this record. Holding records by unique_ptr keeps
        // their addresses fixed when the vector grows.
        schemas.push_back(
            std::make_unique<refs3_test::SchemaRecord>(refs3_test::MakeSchema(options)));
        CmsCowRootComposite* composite = nullptr;
        const uint32_t cpp = vol.fs->GetClustersPerMetadataPage();
        LcnTuple tuple{};
        // Consecutive clusters fill the tuple, four at the most. The roots at 10 and 20 therefore
        // give tables that do not overlap.
        for (uint32_t i = 0; i < cpp && i < 4; ++i)
            tuple.Lcn[i] = rootCluster + i;
        if (CmsCowRootComposite::Create(vol.fs, nullptr, tuple, cpp, &composite) != 0)
            return nullptr;
        // Recorded before the table is made, so TearDown releases the composite even if the table
        // allocation fails.
        composites.push_back(composite);
        auto* table = new (static_cast<api::IBaseMemoryManager*>(vol.services.mm))
            CmsBPlusTable(nullptr, composite, schemas.back()->Get(), false, 0, nullptr, nullptr);
        if (table != nullptr)
            tables.push_back(table);
        return table;
    }
    // A page that only counts pins; the test holds one pin of its own.
    SmsPage* NewPage(uint32_t tag, CmsBPlusTable* table) {
        // Pages are held by unique_ptr because caches and tests keep raw SmsPage pointers while
        // the vector grows. Zeroing also starts ModificationCount at 0 and CachedPin at null.
        auto page = std::make_unique<SmsPage>();
        std::memset(page.get(), 0, sizeof(SmsPage));
        page->Flags = kRefs3PagePinOnly;
        page->Pins = 1;
        page->CreationGeneration = tag;
        page->Table = table;
        pages.push_back(std::move(page));
        return pages.back().get();
    }
    // Caches page in cache with a key range {low, high} of range keys.
    void Add(CmsPinCache& cache, SmsPage* page, uint8_t level, uint32_t limit = 32,
             uint64_t low = 0, uint64_t high = 0, SmsQuickIndex* quick = nullptr) {
        SmsLookupStack stack{};
        stack.Page = page;
        stack.SlotIndex = 3;
        CmsKeyRange range(vol.services.mm);
        // A range key is a pair of 64-bit values, start and length, which makes the 16 bytes given
        // below. Each bound here is one cluster long.
        const uint64_t lowKey[2] = {low, 1};
        const uint64_t highKey[2] = {high, 1};
        const CmsKey lk{16, reinterpret_cast<const uint8_t*>(lowKey)};
        const CmsKey hk{16, reinterpret_cast<const uint8_t*>(highKey)};
        // A bound of 0 is passed as null, meaning no bound on that side. With both at 0 the range
        // stays as constructed.
        if (low != 0 || high != 0)
            range.Update(low != 0 ? &lk : nullptr, high != 0 ? &hk : nullptr);
        cache.AddToPinCache(ctx, limit, page->Table, &stack, level, &range, true, 0, quick);
    }

public:
    refs3_test::Volume vol;
    CmsTrCtx* ctx = nullptr;
    CmsPinCache* own = nullptr;
    CmsPinCache volumeCache{vol.services.mm};
    CmsBPlusTable* plain = nullptr;
    CmsBPlusTable* ranged = nullptr;
    std::vector<std::unique_ptr<refs3_test::SchemaRecord>> schemas;
    std::vector<CmsCowRootComposite*> composites;
    std::vector<CmsBPlusTable*> tables;
    std::vector<std::unique_ptr<SmsPage>> pages;
};

TEST_F(PinCacheTest, APageAlreadyCachedMovesToTheFrontWithoutASecondPin) {
    SmsPage* a = NewPage(1, plain);
    SmsPage* b = NewPage(2, plain);
    SmsQuickIndex quick{};
    Add(*own, a, 0, 32, 0, 0, &quick);
    // The context's first pin is the one embedded in its cache.
    ASSERT_NE(own->Front(), nullptr);
    EXPECT_EQ(own->Front(), own->EmbeddedPin());
    EXPECT_EQ(own->Front()->PinFlags, kRefs3PinPinned | kRefs3PinEmbedded);
    // The caller's quick index receives the identity of the new pin, which can later be looked up
    // with FindCachedPinById.
    EXPECT_EQ(quick.PinIdentity, own->Front()->PinId);
    Add(*own, b, 0);
    EXPECT_EQ(own->Front()->Node, own->Front()) << "the second pin comes from the heap";
    EXPECT_EQ(Order(*own), (std::vector<uint32_t>{2, 1}));
    Add(*own, a, 0);
    EXPECT_EQ(Order(*own), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(own->PinCount(), 2u);
    // Still 2 after a was added twice: one pin by the test and one by the cache.
    EXPECT_EQ(a->Pins, 2u);
    EXPECT_EQ(b->Pins, 2u);
    // The order is now 1, 2, so Back() is b's pin, which belongs to plain. The same identity asked
    // for under ranged finds nothing, since the table has to match as well.
    EXPECT_NE(own->FindCachedPinById(nullptr, plain, own->Back()->PinId), nullptr);
    EXPECT_EQ(own->FindCachedPinById(nullptr, ranged, own->Back()->PinId), nullptr);
}

TEST_F(PinCacheTest, AtTheLimitTheLeastRecentlyUsedPinGoesFirst) {
    SmsPage* p[4];
    for (uint32_t i = 0; i < 4; ++i)
        p[i] = NewPage(i + 1, plain);
    for (uint32_t i = 0; i < 3; ++i)
        Add(*own, p[i], 0, 3);
    EXPECT_EQ(Order(*own), (std::vector<uint32_t>{3, 2, 1}));
    // The list is full at limit 3, so page 1 at the back makes room for page 4 and the count stays
    // at 3.
    Add(*own, p[3], 0, 3);
    EXPECT_EQ(Order(*own), (std::vector<uint32_t>{4, 3, 2}));
    EXPECT_EQ(own->PinCount(), 3u);
    EXPECT_EQ(p[0]->Pins, 1u) << "the evicted pin was destroyed";
    // The embedded pin was the evicted one: it is free for the next pin.
    EXPECT_FALSE(own->EmbeddedInUse());
}

TEST_F(PinCacheTest, APinOfAChangedPageIsNeverAnsweredAndIsDoomed) {
    SmsPage* a = NewPage(1, plain);
    SmsPage* b = NewPage(2, plain);
    Add(*own, a, 0);
    Add(*own, b, 0);
    // A pin is good only while the page's count equals the one it was made with. Bumping the count
    // is how these tests make a pin stale.
    ++a->ModificationCount;
    EXPECT_EQ(own->FindCachedPinByPage(nullptr, a), nullptr);
    EXPECT_EQ(own->PinCount(), 2u) << "without a doom list nothing is doomed";
    SmsPinLink doomed;
    // The list head must link to itself before use, since that is what an empty doom list looks
    // like.
    doomed.InitSelf();
    EXPECT_EQ(own->FindCachedPinByPage(&doomed, a), nullptr);
    EXPECT_EQ(own->PinCount(), 1u);
    EXPECT_FALSE(doomed.Empty());
    EXPECT_EQ(a->Pins, 2u) << "doomed pins wait for the caller";
    // Doomed pins are already out of the cache but keep their hold on the page until this call. A
    // caller that skips it would leave a->Pins at 2.
    CmsPinCache::DestroyDoomList(ctx, &doomed);
    EXPECT_TRUE(doomed.Empty());
    EXPECT_EQ(a->Pins, 1u);
    // Adding the changed page again makes a fresh pin.
    Add(*own, a, 0);
    EXPECT_NE(own->FindCachedPinByPage(nullptr, a), nullptr);
    // With a null table and identity 0 the lookup answers the front pin, here the fresh one of a.
    EXPECT_EQ(own->FindCachedPinById(nullptr, nullptr, 0), own->Front());
}

TEST_F(PinCacheTest, PromotionKeepsThreeLeavesInFrontThenIndexPinsByLevel) {
    struct Case {
        const char* name;
        std::vector<uint8_t> levels;  // front to back; page tags 1, 2, ...
        uint32_t promote;             // tag
        uint32_t limit;
        std::vector<uint32_t> order;
    };
    // Level 0 is a leaf. A promoted leaf goes to the front, and if that makes four leaves there,
    // the last of them moves behind the index pins: promoting 5 leaves 5, 1, 2 in front and puts 3
    // after 4. A promoted index pin goes behind the leading leaf and past pins of a higher level:
    // in the fourth case pin 3 (level 1) ends up after pin 5 (level 2), passing its equal, pin 4.
    // With limit 2 the same promotion changes nothing.
    const Case cases[] = {
        {"a fourth leaf sends the oldest front leaf back", {0, 0, 0, 1, 0}, 5, 12, {5, 1, 2, 4, 3}},
        {"a leaf with few leaves in front", {0, 1, 2, 0}, 4, 12, {4, 1, 2, 3}},
        {"the third leaf stays when nothing follows", {0, 0, 0, 0}, 4, 12, {4, 1, 2, 3}},
        {"an index pin after the leaves and higher levels",
         {0, 2, 1, 1, 2},
         3,
         12,
         {1, 2, 4, 5, 3}},
        {"no further than the limit", {0, 2, 1, 1, 2}, 3, 2, {1, 2, 3, 4, 5}},
        {"a higher index pin before lower ones", {0, 1, 1, 3}, 4, 12, {1, 4, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmsPinCache cache(vol.services.mm);
        std::vector<SmsPage*> made;
        for (size_t i = 0; i < c.levels.size(); ++i) {
            made.push_back(NewPage(static_cast<uint32_t>(100 + i), plain));
            made.back()->CreationGeneration = static_cast<uint32_t>(i + 1);
        }
        // Added back to front so that the list reads as given.
        for (size_t i = c.levels.size(); i-- > 0;)
            Add(cache, made[i], c.levels[i]);
        ASSERT_EQ(Order(cache).size(), c.levels.size());
        // Tags start at 1 and made at 0, hence the subtraction.
        CmsCachedPin* pin = cache.FindCachedPinByPage(nullptr, made[c.promote - 1]);
        ASSERT_NE(pin, nullptr);
        cache.PromoteCachedPin(pin, c.limit);
        EXPECT_EQ(Order(cache), c.order);
        EXPECT_EQ(cache.PinCount(), c.levels.size());
        // TearDown empties only the two fixture caches, so this local one has to give its page
        // pins back before it goes out of scope.
        cache.DoomAllCachedPins(ctx);
    }
}

TEST_F(PinCacheTest, SearchByExpressionWalksTheListOrTheIndex) {
    // Leaf pages of the ranged table, each holding the clusters between its
    // bounds: page i holds [100 i + 1, 100 (i + 1)).
    std::vector<SmsPage*> leaves;
    for (uint32_t i = 1; i <= 16; ++i) {
        leaves.push_back(NewPage(i, ranged));
        Add(*own, leaves.back(), 0, 32, 100 * i, 100 * (i + 1));
    }
    ASSERT_EQ(own->PinCount(), 16u);
    // The list search looks at the first limit - 1 pins only.
    const uint64_t key[2] = {1234, 1};
    const CmsKey search{16, reinterpret_cast<const uint8_t*>(key)};
    // The search takes its key from the context's active expression and not from an argument, so
    // this must precede the lookups and be popped after them.
    ASSERT_NE(ctx->PushActiveExpression(ranged, &search, ranged->PropertyDef(), 0), nullptr);
    CmsCachedPin* found = own->FindCachedPinByExpression(ctx, nullptr, ranged, 0, 32);
    ASSERT_NE(found, nullptr);
    // Cluster 1234 lies in [1201, 1300), the range of page 12, which is leaves[11].
    EXPECT_EQ(found->Page, leaves[11]);
    // Page 16 was added last and is in front, so page 12 is the fifth pin. Limit 3 covers pages 16
    // and 15 and misses it. The two lookups after this fail because the table or the level does
    // not match.
    EXPECT_EQ(own->FindCachedPinByExpression(ctx, nullptr, ranged, 0, 3), nullptr);
    EXPECT_EQ(own->FindCachedPinByExpression(ctx, nullptr, plain, 0, 32), nullptr);
    EXPECT_EQ(own->FindCachedPinByExpression(ctx, nullptr, ranged, 1, 32), nullptr);

    // Enter the leaves into the index (the cache holds 15 pins or more): the
    // search no longer depends on the limit.
    for (CmsCachedPin* p = own->Front(); p != nullptr; p = own->After(p))
        own->InsertCachedPinIntoIndex(ctx, p, nullptr);
    for (CmsCachedPin* p = own->Front(); p != nullptr; p = own->After(p)) {
        EXPECT_NE(p->PinFlags & kRefs3PinIndexed, 0u);
        // The low bound is exclusive: its key {100 i, 1} covers cluster 100 i, so the pin's own
        // range starts one cluster later. Page 12 starts at 1201.
        EXPECT_EQ(p->InnerRange.Start, 100u * p->Page->CreationGeneration + 1);
    }
    ASSERT_NE(own->Index(), nullptr);
    EXPECT_EQ(own->Index()->Count(), 16u);
    // Limit 2 would let a list search see one pin, page 16, so finding page 12 shows that the
    // index answered.
    found = own->FindCachedPinByExpression(ctx, nullptr, ranged, 0, 2);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Page, leaves[11]);
    // A stale pin found through the index is doomed, not answered.
    ++leaves[11]->ModificationCount;
    SmsPinLink doomed;
    doomed.InitSelf();
    EXPECT_EQ(own->FindCachedPinByExpression(ctx, &doomed, ranged, 0, 2), nullptr);
    // Dooming takes the pin out of the index and out of the list together, so both counts fall
    // from 16 to 15.
    EXPECT_EQ(own->Index()->Count(), 15u);
    EXPECT_EQ(own->PinCount(), 15u);
    CmsPinCache::DestroyDoomList(ctx, &doomed);
    ctx->PopActiveExpression();

    // A pin whose range overlaps indexed ones pushes them out.
    SmsPage* wide = NewPage(99, ranged);
    // The new pin spans [251, 650), which cuts into pages 2 to 6, from [201, 300) up to [601,
    // 700). The cache holds 16 pins with this one, and dooming those five leaves 11.
    Add(*own, wide, 0, 32, 250, 650);
    own->InsertCachedPinIntoIndex(ctx, own->Front(), &doomed);
    EXPECT_NE(own->Front()->PinFlags & kRefs3PinIndexed, 0u);
    EXPECT_EQ(own->PinCount(), 11u) << "the pins of 201..700 are in the way";
    CmsPinCache::DestroyDoomList(ctx, &doomed);
    // Tables without range keys never enter the index.
    SmsPage* other = NewPage(98, plain);
    Add(*own, other, 0);
    own->InsertCachedPinIntoIndex(ctx, own->Front(), nullptr);
    EXPECT_EQ(own->Front()->PinFlags & kRefs3PinIndexed, 0u);
}

TEST_F(PinCacheTest, CommitHandsActiveInPinsToTheVolumeCache) {
    SmsPage* a = NewPage(1, plain);   // active-in table, embedded pin
    SmsPage* b = NewPage(2, plain);   // active-in table, heap pin
    SmsPage* c = NewPage(3, ranged);  // not active-in
    Add(*own, a, 0);
    Add(*own, b, 0);
    Add(*own, c, 0);
    std::memset(ctx->ActiveInTrees, 0, sizeof(ctx->ActiveInTrees));
    // Lists plain as the context's one active-in tree, so the pins of a and b qualify for the
    // transfer and c's pin, on ranged, stays behind.
    ctx->ActiveInTrees[0] = plain;
    ctx->ActiveInBegin = 0;
    CmsPinCache::TransferTransactionCachedPins(ctx);
    // The slot is emptied right after the transfer, so that the context is not left pointing at a
    // table TearDown releases.
    ctx->ActiveInTrees[0] = nullptr;
    EXPECT_EQ(Order(*own), (std::vector<uint32_t>{3}));
    EXPECT_EQ(own->PinCount(), 1u);
    EXPECT_FALSE(own->EmbeddedInUse()) << "the embedded pin went as a heap copy";
    EXPECT_EQ(volumeCache.PinCount(), 2u);
    ASSERT_NE(a->CachedPin, nullptr);
    ASSERT_NE(b->CachedPin, nullptr);
    // The embedded pin's storage is part of the context's cache and cannot change owner, so the
    // volume cache gets a heap copy of a's pin.
    EXPECT_EQ(a->CachedPin->PinFlags & kRefs3PinEmbedded, 0u);
    // The hold on the page moves with the pin: 2 before the transfer and 2 after it, with no extra
    // pin left by the copy.
    EXPECT_EQ(a->Pins, 2u);
    EXPECT_EQ(b->Pins, 2u);
    EXPECT_EQ(c->Pins, 2u);

    // A later transaction's pin of a page the volume cache holds validly:
    // with the page marked stale-maybe, the volume pin is promoted and the
    // transaction's pin dropped.
    SmsPage* d = NewPage(4, plain);
    Add(volumeCache, d, 0);  // d behind nothing: front
    Add(*own, b, 0);
    b->Flags |= kRefs3PagePinStale;
    // Saved before the second transfer, to show that the volume cache keeps this very pin and does
    // not take the transaction's in its place.
    CmsCachedPin* volumePin = b->CachedPin;
    ctx->ActiveInTrees[0] = plain;
    CmsPinCache::TransferTransactionCachedPins(ctx);
    ctx->ActiveInTrees[0] = nullptr;
    EXPECT_EQ(b->CachedPin, volumePin);
    EXPECT_EQ(volumeCache.Front(), volumePin);
    // While both caches held b the count was 3: the test, the volume cache and the transaction.
    // Dropping the transaction's pin brings it back to 2.
    EXPECT_EQ(b->Pins, 2u) << "the transaction's pin of b was destroyed";
    // The volume cache holds a, b and d; b was promoted, not added again.
    EXPECT_EQ(volumeCache.PinCount(), 3u);

    // The volume cache's pin of a page goes with DoomAndDeleteCachedPinForPage.
    CmsPinCache::DoomAndDeleteCachedPinForPage(ctx, a);
    EXPECT_EQ(a->CachedPin, nullptr);
    EXPECT_EQ(a->Pins, 1u);
    EXPECT_EQ(volumeCache.PinCount(), 2u);
}

TEST_F(PinCacheTest, DoomingByTableAndGeneration) {
    SmsPage* a = NewPage(1, plain);
    SmsPage* b = NewPage(2, ranged);
    SmsPage* c = NewPage(3, plain);
    Add(*own, a, 0);
    Add(*own, b, 0);
    Add(*own, c, 0);
    own->Front()->TableGeneration = 9;  // c's pin: made at a later generation
    // Generation 5 spares pins made at a later one: a's pin goes, c's at 9 stays. b belongs to the
    // other table and is untouched. With no doom list passed, the pins are destroyed at once,
    // which is why a->Pins is already back to 1.
    own->DoomCachedPinsForTable(ctx, plain, nullptr, 5);
    EXPECT_EQ(Order(*own), (std::vector<uint32_t>{3, 2}));
    EXPECT_EQ(a->Pins, 1u);
    // Generation 0 spares nothing of the table, so c's pin goes too in spite of its 9.
    own->DoomCachedPinsForTable(ctx, plain, nullptr, 0);
    EXPECT_EQ(Order(*own), (std::vector<uint32_t>{2}));
    own->DoomAllCachedPins(ctx);
    EXPECT_EQ(own->PinCount(), 0u);
    EXPECT_EQ(own->Front(), nullptr);
}

TEST_F(PinCacheTest, ShortMemoryLeavesThePageUncached) {
    maps_test::RefusingMemory refusing(vol.services.mm);
    // Built over the refusing manager, so its pins and their key range copies draw on refusing.
    // The range that Add prepares comes from the volume's own manager and is not counted.
    CmsPinCache cache(&refusing);
    SmsPage* a = NewPage(1, plain);
    refusing.refuse = true;
    Add(cache, a, 0);
    EXPECT_EQ(cache.PinCount(), 0u);
    EXPECT_EQ(a->Pins, 1u);
    // A key range that needs memory fails its copy: no pin either.
    refusing.refuse = false;
    // Allows one more block, enough for the pin itself, so the refusal hits the copy of the key
    // range after the pin exists.
    refusing.refuseAfter = refusing.granted + 1;
    Add(cache, a, 0, 32, 100, 200);
    EXPECT_EQ(cache.PinCount(), 0u);
    EXPECT_EQ(a->Pins, 1u);
    refusing.refuseAfter = -1;
    // The block granted for the half-made pin was given back when the range copy failed.
    EXPECT_EQ(refusing.live, 0);
    EXPECT_EQ(CmsPinCache::TryCopyCachedPin(ctx, &cache, nullptr), nullptr);
}

}  // namespace
}  // namespace VOZD
