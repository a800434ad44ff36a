#include <gtest/gtest.h>

#include <vector>

#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_strategy.h"
#include "vozd/src/refs/refs3/tests/global_kit.h"

namespace VOZD {
namespace {

using global_test::Fixture;

std::vector<SmsRangeMapEntry> Entries(CmsTrCtx* ctx, CmsRangeMap* map) {
    std::vector<SmsRangeMapEntry> out;
    SmsRangeMapEntry e{};
    uint64_t at = 0;
    while (map->FirstAtOrAfter(ctx, at, &e)) {
        out.push_back(e);
        at = e.Start + e.Length;
    }
    return out;
}

// A metadata strategy with its band map, owned by the test.
struct Metadata {
    explicit Metadata(Fixture& f) {
        strategy = new (static_cast<api::IBaseMemoryManager*>(&f.memory))
            CmsMetadataSearchStrategy(&f.memory, f.fs);
        auto* map = new (static_cast<api::IBaseMemoryManager*>(&f.memory))
            CmsRangeMap(&f.memory, CmsRangeMap::kEqualValue);
        strategy->AttachMetadataMap(map);
    }
    ~Metadata() { strategy->Destroy(); }
    CmsMetadataSearchStrategy* strategy;
};

struct BandCase {
    uint32_t clusterSize;
    uint64_t count;
    Result status;
    uint64_t band;  // metadata band length; the data band holds the rest
};

TEST(GlobalStrategy, MetadataBandsBySpan) {
    const BandCase cases[] = {
        // 512 MiB: 9175 clusters rounded up to one region.
        {4096, 131072, api::kOk, 16384},
        // A region is not below the span: half of it in whole pages.
        {4096, 10000, api::kOk, 5000},
        {4096, 10002, api::kOk, 5000},
        // 10 GiB: 183500 clusters rounded up to 12 regions.
        {4096, 2621440, api::kOk, 196608},
        {65536, 10000, api::kOk, 1024},
        {65536, 1000, api::kOk, 500},
        // Seven percent rounds to no cluster at all: half of it.
        {65536, 3, api::kOk, 1},
        // No split fits.
        {4096, 7, api::kNtDiskFull, 0},
        {65536, 1, api::kNtDiskFull, 0},
        {4096, 0, api::kNtDiskFull, 0},
    };
    for (const BandCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clusterSize << " x " << c.count);
        Fixture f(c.clusterSize, 4096);
        ASSERT_TRUE(f.ok());
        Metadata m(f);
        const uint64_t count = c.count;
        EXPECT_EQ(m.strategy->SetupMetadataMap(f.ctx, 0, count, count, false), c.status);
        const auto entries = Entries(f.ctx, m.strategy->GetMetadataMap());
        if (c.status != api::kOk) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].Start, 0u);
        EXPECT_EQ(entries[0].Length, c.band);
        EXPECT_EQ(entries[0].Value, kRefs3SearchMetadata);
        EXPECT_EQ(entries[1].Start, c.band);
        EXPECT_EQ(entries[1].Length, c.count - c.band);
        EXPECT_EQ(entries[1].Value, kRefs3SearchData);
    }
}

TEST(GlobalStrategy, BandsStartWhereTheSpanDoes) {
    Fixture f(4096, 200000);
    ASSERT_TRUE(f.ok());
    Metadata m(f);
    const uint64_t count = 131072;
    ASSERT_EQ(m.strategy->SetupMetadataMap(f.ctx, 1000, count, count, true), api::kOk);
    const auto entries = Entries(f.ctx, m.strategy->GetMetadataMap());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Start, 1000u);
    EXPECT_EQ(entries[0].Length, 16384u);
    EXPECT_EQ(entries[1].Start, 1000u + 16384u);
    EXPECT_EQ(entries[1].Length, 131072u - 16384u);
}

TEST(GlobalStrategy, FindNextRangeByKind) {
    Fixture f(4096, 131072);
    ASSERT_TRUE(f.ok());
    Metadata m(f);
    const uint64_t count = 131072;
    ASSERT_EQ(m.strategy->SetupMetadataMap(f.ctx, 0, count, count, false), api::kOk);
    CmsMetadataSearchStrategy* s = m.strategy;

    // Anywhere: the whole volume, whatever the map holds.
    RANGE r{};
    uint64_t lcn = 50000;
    EXPECT_EQ(s->FindNextRange(f.ctx, lcn, &r, {kRefs3SearchAnywhere, 0}, 0), api::kOk);
    EXPECT_EQ(r.Start, 0u);
    EXPECT_EQ(r.Length, 131072u);

    // Data from inside the metadata band: the whole data band, lcn moved to it.
    lcn = 10;
    EXPECT_EQ(s->FindNextRange(f.ctx, lcn, &r, {kRefs3SearchData, 0}, 0), api::kOk);
    EXPECT_EQ(r.Start, 16384u);
    EXPECT_EQ(r.Length, 114688u);
    EXPECT_EQ(lcn, 16384u);

    // Metadata from inside the data band runs to the end, wraps to 0 (written
    // back) and yields the metadata band.
    lcn = 20000;
    EXPECT_EQ(s->FindNextRange(f.ctx, lcn, &r, {kRefs3SearchMetadata, 0}, 0), api::kOk);
    EXPECT_EQ(lcn, 0u);
    EXPECT_EQ(r.Start, 0u);
    EXPECT_EQ(r.Length, 16384u);

    // Inside the range found before: no lookup. After a reset: a lookup.
    const uint64_t lookups = s->MapLookups();
    lcn = 700;
    EXPECT_EQ(s->FindNextRange(f.ctx, lcn, &r, {kRefs3SearchMetadata, 0}, 0), api::kOk);
    EXPECT_EQ(s->MapLookups(), lookups);
    EXPECT_EQ(r.Length, 16384u);
    s->ResetLastFoundRange();
    EXPECT_EQ(s->FindNextRange(f.ctx, lcn, &r, {kRefs3SearchMetadata, 0}, 0), api::kOk);
    EXPECT_GT(s->MapLookups(), lookups);
    EXPECT_EQ(r.Length, 16384u);

    // An lcn at or past the volume's end wraps.
    s->ResetLastFoundRange();
    lcn = 131072;
    EXPECT_EQ(s->FindNextRange(f.ctx, lcn, &r, {kRefs3SearchData, 0}, 0), api::kOk);
    EXPECT_EQ(r.Start, 16384u);
}

TEST(GlobalStrategy, FindNextRangeEndsWithoutItsBand) {
    Fixture f(4096, 65536);
    ASSERT_TRUE(f.ok());
    Metadata m(f);
    CmsMetadataSearchStrategy* s = m.strategy;
    RANGE r{1, 1};
    uint64_t lcn = 300;
    // Empty map: one pass over the volume, then disk full.
    EXPECT_EQ(s->FindNextRange(f.ctx, lcn, &r, {kRefs3SearchMetadata, 0}, 0), api::kNtDiskFull);
    EXPECT_EQ(r.Length, 0u);
    // Only a metadata band (a failed set-up): a data search ends as well.
    ASSERT_EQ(s->GetMetadataMap()->AddEntry(f.ctx, {0, 16384, kRefs3SearchMetadata}), api::kOk);
    lcn = 0;
    EXPECT_EQ(s->FindNextRange(f.ctx, lcn, &r, {kRefs3SearchData, 0}, 0), api::kNtDiskFull);
    EXPECT_EQ(s->FindNextRange(f.ctx, lcn, &r, {kRefs3SearchData, 0}, 40000), api::kNtDiskFull);
    lcn = 20000;
    EXPECT_EQ(s->FindNextRange(f.ctx, lcn, &r, {kRefs3SearchMetadata, 0}, 0), api::kOk);
    EXPECT_EQ(r.Length, 16384u);
}

TEST(GlobalStrategy, HintsPerStrategy) {
    Fixture f(4096, 65536);
    ASSERT_TRUE(f.ok());
    api::IBaseMemoryManager* mm = &f.memory;
    Metadata m(f);
    auto* tiering = new (mm) CmsTieringSearchStrategy(mm);
    auto* unbounded = new (mm) CmsUnboundedSearchStrategy(mm);
    auto* composed = new (mm) CmsComposedSearchStrategy(mm);
    ASSERT_EQ(tiering->InitializeLock(), api::kOk);
    ASSERT_EQ(unbounded->InitializeLock(), api::kOk);
    ASSERT_EQ(composed->InitializeLock(), api::kOk);
    ASSERT_EQ(m.strategy->InitializeLock(), api::kOk);
    composed->SetStrategies(m.strategy, tiering);

    // The unbounded window is everything, not the volume's size; lcn stays.
    RANGE r{};
    uint64_t lcn = 77;
    EXPECT_EQ(unbounded->FindNextRange(f.ctx, lcn, &r, {2, 1}, 0), api::kOk);
    EXPECT_EQ(r.Start, 0u);
    EXPECT_EQ(r.Length, ~uint64_t{0});
    EXPECT_EQ(lcn, 77u);
    unbounded->SetHintLcn(500, {1, 2});
    EXPECT_EQ(unbounded->GetHintLcn({2, 1}), 500u);
    unbounded->ResetHinting();
    EXPECT_EQ(unbounded->GetHintLcn({2, 1}), 0u);

    // Strategies without a policy leave the caller's window and lcn.
    r = RANGE{5, 6};
    lcn = 9;
    EXPECT_EQ(tiering->FindNextRange(f.ctx, lcn, &r, {1, 1}, 0), api::kOk);
    EXPECT_EQ(composed->FindNextRange(f.ctx, lcn, &r, {1, 1}, 0), api::kOk);
    EXPECT_EQ(r.Start, 5u);
    EXPECT_EQ(r.Length, 6u);
    EXPECT_EQ(lcn, 9u);

    // Composed: set goes to both (metadata by kind, tiering by media), get
    // reads the primary only.
    composed->SetHintLcn(1234, {kRefs3SearchData, TierMediaSsd});
    EXPECT_EQ(m.strategy->GetHintLcn({kRefs3SearchData, 0}), 1234u);
    EXPECT_EQ(m.strategy->GetHintLcn({kRefs3SearchMetadata, 0}), 0u);
    EXPECT_EQ(tiering->GetHintLcn({0, TierMediaSsd}), 1234u);
    EXPECT_EQ(tiering->GetHintLcn({0, TierMediaHdd}), 0u);
    tiering->SetHintLcn(99, {kRefs3SearchData, TierMediaSsd});
    EXPECT_EQ(composed->GetHintLcn({kRefs3SearchData, TierMediaSsd}), 1234u);
    composed->ResetHinting();
    EXPECT_EQ(m.strategy->GetHintLcn({kRefs3SearchData, 0}), 0u);
    EXPECT_EQ(tiering->GetHintLcn({0, TierMediaSsd}), 0u);

    // Kinds and media outside the slots read as "any".
    m.strategy->SetHintLcn(42, {7, 0});
    EXPECT_EQ(m.strategy->GetHintLcn({0, 0}), 42u);

    composed->Destroy();
    unbounded->Destroy();
    tiering->Destroy();
}

TEST(GlobalStrategy, LockBlocksOutOfMemory) {
    Fixture f(4096, 65536);
    ASSERT_TRUE(f.ok());
    api::IBaseMemoryManager* mm = &f.memory;
    auto* unbounded = new (mm) CmsUnboundedSearchStrategy(mm);
    Metadata m(f);
    f.memory.allow = 0;
    EXPECT_EQ(unbounded->InitializeLock(), api::kErrNoMemory);
    EXPECT_EQ(m.strategy->InitializeLock(), api::kErrNoMemory);
    // The first block granted, the second refused.
    f.memory.allow = 1;
    EXPECT_EQ(m.strategy->InitializeLock(), api::kErrNoMemory);
    f.memory.allow = -1;
    EXPECT_EQ(m.strategy->InitializeLock(), api::kOk);
    EXPECT_EQ(unbounded->InitializeLock(), api::kOk);
    unbounded->Destroy();
}

TEST(GlobalStrategy, MapInsertionFailureIsReturned) {
    Fixture f(4096, 131072);
    ASSERT_TRUE(f.ok());
    Metadata m(f);
    const uint64_t count = 131072;
    f.memory.allow = 0;
    EXPECT_EQ(m.strategy->SetupMetadataMap(f.ctx, 0, count, count, false), api::kErrNoMemory);
    f.memory.allow = -1;
    EXPECT_TRUE(Entries(f.ctx, m.strategy->GetMetadataMap()).empty());
}

TEST(GlobalStrategy, TheVolumesSetIsMadeWholeOrNotAtAll) {
    Fixture f(4096, 65536);
    ASSERT_TRUE(f.ok());
    // Five objects and four lock blocks, a second one for the metadata
    // strategy, and the band map: refused at every step, nothing is left.
    for (int64_t allow = 0; allow < 12; ++allow) {
        SmsSearchStrategies set{};
        f.memory.allow = allow;
        const Result st = CreateSearchStrategies(f.fs, &f.memory, 2, &set);
        f.memory.allow = -1;
        if (st == api::kOk) {
            DestroySearchStrategies(&set);
            continue;
        }
        EXPECT_EQ(st, api::kErrNoMemory) << allow;
        EXPECT_EQ(set.Metadata, nullptr) << allow;
        EXPECT_EQ(set.Tiering, nullptr) << allow;
    }
    for (const uint32_t tiers : {1u, 2u}) {
        SmsSearchStrategies set{};
        ASSERT_EQ(CreateSearchStrategies(f.fs, &f.memory, tiers, &set), api::kOk);
        ASSERT_NE(set.Metadata->GetMetadataMap(), nullptr);
        EXPECT_EQ(set.ForMedium(tiers),
                  tiers == 1 ? static_cast<CmsSearchStrategy*>(set.Metadata) : set.Composed);
        EXPECT_EQ(set.ForOthers(tiers),
                  tiers == 1 ? static_cast<CmsSearchStrategy*>(set.Unbounded) : set.Tiering);
        EXPECT_EQ(set.Composed->GetPrimary(), tiers == 1 ? nullptr : set.Metadata);
        DestroySearchStrategies(&set);
        EXPECT_EQ(set.Metadata, nullptr);
    }
}

}  // namespace
}  // namespace VOZD
