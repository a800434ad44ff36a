/*
 * Checks how the volume analyzer sorts slots into fill bands, decides whether a tier should give
 * up slots, and picks the slot to move. The tests feed it through an in-memory source of runs,
 * regions and exclusions, so each expected band, percentage and cursor can be worked out by hand.
 * Bands must be filed before the percentage tests or a candidate search, because both read the
 * band bitmaps; exclusions then take slots out of consideration. One test swaps the in-memory
 * source for the volume's own source over cached runs, to check that the same decisions come from
 * real maps.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "vozd/src/refs/refs3/refs3_analyzer.h"
#include "vozd/src/refs/refs3/refs3_cachedruns.h"
#include "vozd/src/refs/refs3/refs3_strategy.h"
#include "vozd/src/refs/refs3/tests/global_kit.h"

namespace VOZD {
namespace {

using global_test::Fixture;
using Verdict = CmsVolumeAnalyzer::SlotVerdict;

// Clusters in one slot at 4 KiB per cluster: 64 MiB / 4 KiB = 16384. Multiplying a slot number by
// it gives a cluster position, the unit used by runs, regions and excluded ranges.
constexpr uint64_t kSlot4k = 16384;

// A tier map, regions and containers the test sets up.
class TierSource : public CmsVolumeAnalyzer::Source {
public:
    // One stretch in clusters. The allocation media and the physical tier are separate keys, so a
    // run may have SSD as its allocation and still lie on the HDD tier.
    struct Run {
        uint64_t start;
        uint64_t length;
        TIER_MEDIA_TYPE allocation;
        TIER_MEDIA_TYPE tier;
    };
    // The free count covers the whole range, not one slot. Slots that no region covers are simply
    // not reported, which is how the pass test creates gaps.
    struct Region {
        RANGE range;
        uint64_t free;
        bool reserved;
    };

    // Hands the regions to the analyzer in list order and stops at the first failure, so a failing
    // visit ends the walk with its own status.
    Result EnumerateRegions(CmsTrCtx* ctx, CmsVolumeAnalyzer* analyzer) override {
        for (const Region& r : regions) {
            const Result status = analyzer->VisitRegion(ctx, r.range, r.free, r.reserved);
            if (status != api::kOk) {
                return status;
            }
        }
        return api::kOk;
    }
    // Returns the first listed run that starts at or after position and moves position to that
    // run's end, so repeated calls walk forward and finish with false. Runs must be added in
    // ascending order, since a later start listed first would hide an earlier one. A position
    // inside a run skips that run. With SSD slots 0..9 and HDD slots 10..19, an HDD query from 0
    // returns start 163840 and leaves position at 327680.
    bool NextRun(uint64_t& position, TIER_MEDIA_TYPE allocation, TIER_MEDIA_TYPE tier,
                 RANGE* run) override {
        for (const Run& r : runs) {
            if (r.start >= position && r.tier == tier &&
                (allocation == TierMediaAny || r.allocation == allocation)) {
                *run = RANGE{r.start, r.length};
                position = r.start + r.length;
                return true;
            }
        }
        return false;
    }
    Result CanMoveSlot(CmsTrCtx*, uint64_t slot, Verdict* verdict) override {
        // Recorded before any verdict, so the failing slot and the refused ones show up too; the
        // tests use this list to prove which slots were never considered.
        asked.push_back(slot);
        if (slot == failingSlot) {
            return api::kNtCorruptTable;
        }
        *verdict = refused.count(slot) != 0        ? Verdict::Skip
                   : untranslated.count(slot) != 0 ? Verdict::NextRun
                                                   : Verdict::Move;
        return api::kOk;
    }
    Result ForEachExcluded(CmsTrCtx*, CmsVolumeAnalyzer* analyzer) override {
        for (const RANGE& r : excluded) {
            analyzer->ExcludeSlots(r);
        }
        return api::kOk;
    }

    std::vector<Run> runs;
    std::vector<Region> regions;
    std::vector<RANGE> excluded;
    std::set<uint64_t> refused;
    std::set<uint64_t> untranslated;
    // The largest 64-bit value matches no slot the tests use, so lookups succeed until a test sets
    // a real slot number.
    uint64_t failingSlot = ~uint64_t{0};
    std::vector<uint64_t> asked;
};

// An analyzer over a volume of `slots` 64 MiB slots of 4 KiB clusters.
struct Analyzer {
    // The second fixture argument is the volume size in clusters. Any cluster size other than 4096
    // is taken as 64 KiB, where a slot holds 64 MiB / 64 KiB = 1024 clusters. The result of Init
    // is kept in a field because a gtest ASSERT cannot be used in a constructor; each test asserts
    // it first.
    explicit Analyzer(uint64_t slots, uint32_t clusterSize = 4096)
        : f(clusterSize, slots * (clusterSize == 4096 ? kSlot4k : 1024)) {
        analyzer = new (static_cast<api::IBaseMemoryManager*>(&f.memory))
            CmsVolumeAnalyzer(&f.memory, f.fs);
        init = analyzer->Init(f.fs);
        analyzer->SetSource(&source);
    }
    // Runs before the members are destroyed, so the fixture's memory manager, from which the
    // analyzer was allocated, still exists here.
    ~Analyzer() { analyzer->Destroy(); }

    // Files slot i as a one-slot region with `used` clusters.
    void Fill(uint64_t slot, uint64_t used) {
        // The slot shift converts between clusters and slots, so b is the number of clusters in a
        // slot. The free count passed below is b - used, so used must not exceed b or the unsigned
        // subtraction wraps.
        const uint64_t b = uint64_t{1} << analyzer->GetSlotShift();
        analyzer->UpdateFillPrecentageBitmaps({slot * b, b}, b - used, false);
    }
    void SsdRun(uint64_t first, uint64_t count, TIER_MEDIA_TYPE allocation = TierMediaSsd) {
        const uint64_t b = uint64_t{1} << analyzer->GetSlotShift();
        source.runs.push_back({first * b, count * b, allocation, TierMediaSsd});
    }
    // The allocation still defaults to SSD here; only the physical tier differs from SsdRun.
    // Queries for the SSD allocation therefore see both kinds of run.
    void HddRun(uint64_t first, uint64_t count, TIER_MEDIA_TYPE allocation = TierMediaSsd) {
        const uint64_t b = uint64_t{1} << analyzer->GetSlotShift();
        source.runs.push_back({first * b, count * b, allocation, TierMediaHdd});
    }

    Fixture f;
    TierSource source;
    CmsVolumeAnalyzer* analyzer;
    Result init;
};

// Each limit is the highest used-cluster count of its band. Bands 1 to 6 rise in even steps, 2184
// clusters for small clusters and 136 for large ones, and the last two limits are one short of
// full and full. The large table is not the small one divided by 16: 6006 / 16 is 375, but the
// limit is 374.
TEST(GlobalAnalyzer, BandLimitsBySlotSize) {
    const std::vector<uint32_t> small = {0,     1638,  3822,  6006,  8190,
                                         10374, 12558, 14746, 16383, 16384};
    const std::vector<uint32_t> large = {0, 102, 238, 374, 510, 646, 782, 922, 1023, 1024};
    for (const uint32_t clusterSize : {4096u, 65536u}) {
        Analyzer a(4, clusterSize);
        ASSERT_EQ(a.init, api::kOk);
        EXPECT_EQ(a.analyzer->GetSlotCount(), 4u);
        EXPECT_NE(a.analyzer->GetStateFlags() & kRefs3AnalyzerUnbuilt, 0u);
        const auto& want = clusterSize == 4096 ? small : large;
        for (uint32_t k = 0; k < kRefs3FillBands; ++k) {
            EXPECT_EQ(a.analyzer->BandLimit(k), want[k]) << clusterSize << " band " << k;
        }
    }
}

TEST(GlobalAnalyzer, FillBandsOfUsedClusters) {
    Analyzer a(4);
    ASSERT_EQ(a.init, api::kOk);
    // The pairs sit on both sides of a limit: 1638 is still band 1 and 1639 is band 2. Only 0 is
    // band 0 and only a full slot reaches band 9, while counts beyond a slot's size, such as
    // 40000, stay in band 9.
    const struct {
        uint64_t used;
        uint32_t band;
    } cases[] = {
        {0, 0},     {1, 1},     {1638, 1},  {1639, 2},  {3822, 2},  {3823, 3},  {8190, 4},
        {12558, 6}, {14746, 7}, {14747, 8}, {16383, 8}, {16384, 9}, {40000, 9},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(a.analyzer->BandOf(c.used), c.band) << c.used;
    }
    // A region files every slot it covers into exactly one band.
    a.analyzer->UpdateFillPrecentageBitmaps({0, 2 * kSlot4k}, 2 * kSlot4k - 1639, false);
    for (uint64_t slot = 0; slot < 2; ++slot) {
        for (uint32_t k = 0; k < kRefs3FillBands; ++k) {
            EXPECT_EQ(a.analyzer->SlotInBand(slot, k), k == 2) << slot << " " << k;
        }
    }
    // A slot that was never filed is in no band, which is different from being filed as empty in
    // band 0.
    EXPECT_FALSE(a.analyzer->SlotInBand(2, 0));
}

TEST(GlobalAnalyzer, OnlyUnclassifiedLeavesFiledSlots) {
    Analyzer a(4);
    ASSERT_EQ(a.init, api::kOk);
    a.Fill(1, 1638);
    // Slots 0..1: slot 1 is already filed, so neither changes.
    a.analyzer->UpdateFillPrecentageBitmaps({0, 2 * kSlot4k}, 0, true);
    EXPECT_TRUE(a.analyzer->SlotInBand(1, 1));
    EXPECT_FALSE(a.analyzer->SlotInBand(0, 9));
    // Slot 2 has no band yet, so the same flag now lets it be filed: no free clusters means 16384
    // used, band 9.
    a.analyzer->UpdateFillPrecentageBitmaps({2 * kSlot4k, kSlot4k}, 0, true);
    EXPECT_TRUE(a.analyzer->SlotInBand(2, 9));
    // Without the flag the band moves.
    a.analyzer->UpdateFillPrecentageBitmaps({kSlot4k, kSlot4k}, kSlot4k, false);
    EXPECT_TRUE(a.analyzer->SlotInBand(1, 0));
    EXPECT_FALSE(a.analyzer->SlotInBand(1, 1));
}

TEST(GlobalAnalyzer, SsdTestCountsAndPercentage) {
    {
        Analyzer a(300);
        ASSERT_EQ(a.init, api::kOk);
        a.SsdRun(0, 5);
        uint32_t count = 0;
        // Five slots would give less than one at a tenth, yet the count is still 1.
        a.analyzer->ShouldDestageContainersFromSsd(TierMediaSsd, &count);
        EXPECT_EQ(count, 1u);
    }
    Analyzer a(300);
    ASSERT_EQ(a.init, api::kOk);
    a.SsdRun(0, 250);
    a.HddRun(250, 50);
    // 100 full, 20 nearly full, 10 of the full ones excluded.
    for (uint64_t i = 0; i < 100; ++i) {
        a.Fill(i, kSlot4k);
    }
    // One cluster short of full is band 8, and these 20 slots count toward the percentage together
    // with the 100 in band 9.
    for (uint64_t i = 100; i < 120; ++i) {
        a.Fill(i, kSlot4k - 1);
    }
    uint32_t count = 0;
    a.analyzer->ShouldDestageContainersFromSsd(TierMediaSsd, &count);
    EXPECT_EQ(count, 25u);                                        // 250 slots
    EXPECT_EQ(a.analyzer->LastSsdPercentage(TierMediaSsd), 48u);  // 120 of 250
    // The range is in clusters, not slot numbers, so this takes out slots 0..9. They leave both
    // the full count and the total.
    a.analyzer->ExcludeSlots({0, 10 * kSlot4k});
    a.analyzer->SetSsdThresholds(45, 100);
    EXPECT_TRUE(a.analyzer->ShouldDestageContainersFromSsd(TierMediaSsd, &count));
    // d = 240: count 24, p = 110 * 100 / 240 = 45.
    EXPECT_EQ(count, 24u);
    EXPECT_EQ(a.analyzer->LastSsdPercentage(TierMediaSsd), 45u);
    // The measured 45 met a threshold of 45 just above, so reaching the threshold is enough; at 46
    // the answer turns false.
    a.analyzer->SetSsdThresholds(46, 100);
    EXPECT_FALSE(a.analyzer->ShouldDestageContainersFromSsd(TierMediaSsd, &count));
    // Runs of another allocation media do not count for media 1.
    EXPECT_FALSE(a.analyzer->ShouldDestageContainersFromSsd(TierMediaHdd, &count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(a.analyzer->LastSsdPercentage(TierMediaHdd), 0u);
}

// The percentage is the share of HDD slots that are not empty. With 5 empty out of 500 it is 495 *
// 100 / 500 = 99 and the answer is no, while 100 gives yes. The counts fit slots / 10 + 1 with a
// ceiling of ten: 30 slots give 4.
TEST(GlobalAnalyzer, HddTestCountsAtMostTen) {
    const struct {
        uint64_t slots;
        uint64_t empty;
        bool answer;
        uint32_t count;
        uint32_t percent;
    } cases[] = {
        {30, 0, true, 4, 100},
        {500, 0, true, 10, 100},
        {500, 5, false, 10, 99},
        // No HDD slot: nothing to destage, no division.
        {0, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        Analyzer a(600);
        ASSERT_EQ(a.init, api::kOk);
        a.SsdRun(0, 10);
        if (c.slots != 0) {
            a.HddRun(10, c.slots);
        }
        for (uint64_t i = 10; i < 10 + c.slots; ++i) {
            a.Fill(i, i - 10 < c.empty ? 0 : 5000);
        }
        // Starts at a value no case expects, so the zero for a tier without slots must have been
        // written by the call.
        uint32_t count = 99;
        EXPECT_EQ(a.analyzer->ShouldDestageContainersFromHdd(TierMediaSsd, &count), c.answer)
            << c.slots;
        EXPECT_EQ(count, c.count) << c.slots;
        EXPECT_EQ(a.analyzer->LastHddPercentage(TierMediaSsd), c.percent) << c.slots;
    }
}

TEST(GlobalAnalyzer, DestageChoosesMovableSlotsOnly) {
    Analyzer a(40);
    ASSERT_EQ(a.init, api::kOk);
    a.SsdRun(0, 20);
    a.HddRun(20, 20);
    for (uint64_t i = 0; i < 40; ++i) {
        a.Fill(i, 100);
    }
    // Full SSD slots 2 (global table data), 5 (refused), 9 and 15.
    for (const uint64_t i : {2, 5, 9, 15}) {
        a.Fill(i, kSlot4k);
    }
    a.analyzer->ExcludeSlots({2 * kSlot4k, kSlot4k});
    a.source.refused.insert(5);
    uint64_t cursor = 0;
    // The cursor is both the starting point and the result. Slot 5 is refused with Skip, so the
    // search goes on in the same run and settles on slot 9.
    EXPECT_EQ(a.analyzer->DestageContainers(a.f.ctx, TierMediaSsd, TierMediaHdd, 9, 40, &cursor,
                                            TierMediaSsd),
              api::kOk);
    EXPECT_EQ(cursor, 9u);
    EXPECT_NE(a.analyzer->GetStateFlags() & kRefs3AnalyzerAgain, 0u);
    // The excluded slot is never asked about.
    EXPECT_EQ(a.source.asked, (std::vector<uint64_t>{5, 9}));
    // From a cursor past the last full slot the search starts over at the
    // run's first slot.
    cursor = 16;
    a.source.asked.clear();
    EXPECT_EQ(a.analyzer->DestageContainers(a.f.ctx, TierMediaSsd, TierMediaHdd, 9, 40, &cursor,
                                            TierMediaSsd),
              api::kOk);
    EXPECT_EQ(cursor, 9u);
    // A slot whose translation fails passes on to the next run.
    a.source.untranslated.insert(9);
    // Slot 15 is refused as well, so no full SSD slot can be chosen, and the search reports that
    // nothing was found with kNtRetry.
    a.source.refused.insert(15);
    cursor = 0;
    EXPECT_EQ(a.analyzer->DestageContainers(a.f.ctx, TierMediaSsd, TierMediaHdd, 9, 40, &cursor,
                                            TierMediaSsd),
              api::kNtRetry);
    // Nothing in the band; the HDD tier's slots are another tier.
    cursor = 0;
    EXPECT_EQ(a.analyzer->DestageContainers(a.f.ctx, TierMediaSsd, TierMediaHdd, 7, 40, &cursor,
                                            TierMediaSsd),
              api::kNtRetry);
    // HDD slots hold 100 used clusters, which is band 1 (1 to 1638). The cursor starts below the
    // HDD run, so its first slot, 20, is chosen.
    EXPECT_EQ(a.analyzer->DestageContainers(a.f.ctx, TierMediaHdd, TierMediaSsd, 1, 40, &cursor,
                                            TierMediaSsd),
              api::kOk);
    EXPECT_EQ(cursor, 20u);
    // A failed container lookup is answered.
    a.source.failingSlot = 20;
    cursor = 0;
    EXPECT_EQ(a.analyzer->DestageContainers(a.f.ctx, TierMediaHdd, TierMediaSsd, 1, 40, &cursor,
                                            TierMediaSsd),
              api::kNtCorruptTable);
    // A cancel answers too late before any search.
    a.analyzer->CancelVolumeAnalysis(false);
    a.source.asked.clear();
    EXPECT_EQ(a.analyzer->DestageContainers(a.f.ctx, TierMediaSsd, TierMediaHdd, 9, 40, &cursor,
                                            TierMediaSsd),
              api::kNtTooLate);
    EXPECT_TRUE(a.source.asked.empty());
}

TEST(GlobalAnalyzer, PassBuildsBitmapsAndRecordsCandidates) {
    Analyzer a(20);
    ASSERT_EQ(a.init, api::kOk);
    a.f.fs->SetTiers(2, TierMediaSsd, nullptr);
    a.f.fs->SetVolumeOptions(0x80000);
    a.SsdRun(0, 10);
    a.HddRun(10, 10);
    // SSD slots 0..9: regions full but for slots 3 (nearly empty) and 4
    // (empty); slots 6..7 have no region (wholly allocated). HDD: all empty.
    a.source.regions = {
        {{0, 3 * kSlot4k}, 0, false},
        {{3 * kSlot4k, kSlot4k}, kSlot4k - 10, false},
        {{4 * kSlot4k, 2 * kSlot4k}, 2 * kSlot4k, true},
        {{8 * kSlot4k, 2 * kSlot4k}, 0, false},
        {{10 * kSlot4k, 8 * kSlot4k}, 8 * kSlot4k, false},
    };
    a.source.excluded = {{0, kSlot4k}};
    a.analyzer->SetSsdThresholds(50, 50);

    // Not allowed: nothing runs.
    EXPECT_EQ(a.analyzer->PostVolumeAnalysis(a.f.ctx) & kRefs3AnalyzerUnbuilt,
              kRefs3AnalyzerUnbuilt);
    a.analyzer->SetStateFlags(kRefs3AnalyzerAllowed);
    const uint32_t flags = a.analyzer->PostVolumeAnalysis(a.f.ctx);
    EXPECT_EQ(flags & (kRefs3AnalyzerUnbuilt | kRefs3AnalyzerRunning), 0u);
    EXPECT_NE(flags & kRefs3AnalyzerMoves, 0u);

    EXPECT_TRUE(a.analyzer->SlotInBand(0, 9));
    EXPECT_TRUE(a.analyzer->SlotInBand(3, 1));
    EXPECT_TRUE(a.analyzer->SlotInBand(4, 0));
    EXPECT_TRUE(a.analyzer->SlotInBand(6, 9));   // gap
    EXPECT_TRUE(a.analyzer->SlotInBand(18, 9));  // after the last region
    EXPECT_TRUE(a.analyzer->SlotExcluded(0));
    EXPECT_FALSE(a.analyzer->SlotExcluded(1));
    // GetStorageTierForRange answers the volume's tier map; one reserved region.
    uint32_t reserved = 0;
    // Summing over the three media values keeps the check independent of which one the region is
    // counted under. The reserved region spans two slots but counts once.
    for (const TIER_MEDIA_TYPE t : {TierMediaAny, TierMediaHdd, TierMediaSsd}) {
        reserved += a.analyzer->ReservedContainers(t);
    }
    EXPECT_EQ(reserved, 1u);
    // 6 of 9 movable SSD slots full: a candidate from band 9, never slot 0.
    EXPECT_EQ(a.analyzer->LastSsdPercentage(TierMediaSsd), 66u);
    // Slot 0 is excluded, so a nonzero cursor can only mean that a slot was picked.
    EXPECT_NE(a.analyzer->SsdCursor(TierMediaSsd, 9), 0u);
    EXPECT_NE(a.analyzer->LastCandidate(), 0u);
    for (const uint64_t slot : a.source.asked) {
        EXPECT_NE(slot, 0u);
    }
}

TEST(GlobalAnalyzer, WithoutHddSlotsNothingIsDestagedFromHdd) {
    Analyzer a(10);
    ASSERT_EQ(a.init, api::kOk);
    a.SsdRun(0, 10);
    for (uint64_t i = 0; i < 10; ++i) {
        a.Fill(i, 500);
    }
    // 500 used clusters is band 1, so no SSD slot is nearly full and the SSD percentage of 0 stays
    // below 100. With no HDD run either, neither direction has work, and the last candidate keeps
    // its all-ones value for none.
    a.analyzer->SetSsdThresholds(100, 100);
    EXPECT_EQ(a.analyzer->AnalyzeAndProcessContainerMoves(a.f.ctx), api::kOk);
    EXPECT_TRUE(a.source.asked.empty());
    EXPECT_EQ(a.analyzer->LastCandidate(), ~uint64_t{0});
}

TEST(GlobalAnalyzer, InitOutOfMemory) {
    // Each round limits allocations to a different amount, so Init has to fail cleanly at
    // different depths. The limit is set only after the analyzer itself has been allocated.
    for (int64_t allow = 0; allow < 11; ++allow) {
        Fixture f(4096, 64 * kSlot4k);
        ASSERT_TRUE(f.ok());
        auto* analyzer = new (static_cast<api::IBaseMemoryManager*>(&f.memory))
            CmsVolumeAnalyzer(&f.memory, f.fs);
        f.memory.allow = allow;
        EXPECT_EQ(analyzer->Init(f.fs), api::kErrNoMemory) << allow;
        f.memory.allow = -1;
        // The same object is initialised again with the limit lifted, so a failed Init must leave
        // it in a state from which a second call can succeed.
        EXPECT_EQ(analyzer->Init(f.fs), api::kOk);
        analyzer->Destroy();
    }
}

TEST(GlobalAnalyzer, TierRunsOfAVolumeComeFromItsCachedRuns) {
    Analyzer a(20);
    ASSERT_EQ(a.init, api::kOk);
    api::IBaseMemoryManager* mm = &a.f.memory;
    // Bands of the metadata strategy: [0, 2 slots) metadata, the rest data;
    // tiers: the first ten slots SSD, the others HDD.
    auto* strategy = new (mm) CmsMetadataSearchStrategy(mm, a.f.fs);
    strategy->AttachMetadataMap(new (mm) CmsRangeMap(mm, CmsRangeMap::kEqualValue));
    const uint64_t count = 20 * kSlot4k;
    ASSERT_EQ(strategy->SetupMetadataMap(a.f.ctx, 0, count, count, false), api::kOk);
    auto* tiers = new (mm) CmsRangeMap(mm);
    ASSERT_EQ(tiers->AddEntry(a.f.ctx, {0, 10 * kSlot4k, TierMediaSsd}), api::kOk);
    ASSERT_EQ(tiers->AddEntry(a.f.ctx, {10 * kSlot4k, 10 * kSlot4k, TierMediaHdd}), api::kOk);
    auto* runs = new (mm) CmsCachedRuns(mm);
    // The cached runs combine the two maps. In the queries below the SSD allocation stands for
    // data and the HDD allocation for metadata, whatever tier the slots lie on.
    ASSERT_EQ(runs->InitFromMaps(a.f.ctx, strategy->GetMetadataMap(), tiers, 2, TierMediaSsd),
              api::kOk);
    CmsVolumeAnalyzer::VolumeSource source(a.f.fs, nullptr, runs, nullptr);
    a.analyzer->SetSource(&source);
    // Slots 2..7 are full and 8..9 are unfiled, so data on SSD gives 6 * 100 / 8 = 75, above the
    // threshold of 70 set next.
    for (uint64_t i = 2; i < 8; ++i) {
        a.Fill(i, kSlot4k);
    }
    a.analyzer->SetSsdThresholds(70, 100);
    uint32_t n = 0;
    // Data on SSD: slots 2..9, six of them full.
    EXPECT_TRUE(a.analyzer->ShouldDestageContainersFromSsd(TierMediaSsd, &n));
    EXPECT_EQ(a.analyzer->LastSsdPercentage(TierMediaSsd), 75u);
    EXPECT_EQ(n, 1u);
    // Metadata on SSD: slots 0..1, none full.
    EXPECT_FALSE(a.analyzer->ShouldDestageContainersFromSsd(TierMediaHdd, &n));
    EXPECT_EQ(a.analyzer->LastSsdPercentage(TierMediaHdd), 0u);
    // Data on HDD: ten slots, none filed as empty.
    EXPECT_TRUE(a.analyzer->ShouldDestageContainersFromHdd(TierMediaSsd, &n));
    EXPECT_EQ(n, 2u);
    // The source is a local declared after the analyzer's holder and is destroyed first, so it is
    // detached before the runs it reads are deleted. The runs go before the two maps they were
    // built from.
    a.analyzer->SetSource(nullptr);
    delete runs;
    tiers->DeleteAll();
    delete tiers;
    strategy->Destroy();
}

TEST(GlobalAnalyzer, HddPhaseWidensItsBandsOnlyWhenTheSsdRanDry) {
    for (const bool ssdFull : {false, true}) {
        SCOPED_TRACE(ssdFull);
        Analyzer a(20);
        ASSERT_EQ(a.init, api::kOk);
        a.SsdRun(0, 10);
        a.HddRun(10, 10);
        // SSD: every slot full but held (no candidate there); HDD: band 6.
        for (uint64_t i = 0; i < 10; ++i) {
            a.Fill(i, kSlot4k);
        }
        // These slots still count as full in the percentage, since refusal is only learned when
        // the search asks about a slot. The SSD phase therefore starts but finds nothing to move.
        a.source.refused = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        for (uint64_t i = 10; i < 20; ++i) {
            a.Fill(i, 12000);
        }
        // The SSD percentage is 100, so a threshold of 101 can never be met and the SSD phase does
        // not run, while 50 starts it and lets it run dry.
        a.analyzer->SetSsdThresholds(ssdFull ? 50 : 101, 101);
        EXPECT_EQ(a.analyzer->AnalyzeAndProcessContainerMoves(a.f.ctx), api::kOk);
        EXPECT_EQ(a.analyzer->SsdExhausted(), ssdFull);
        if (ssdFull) {
            // 12000 used clusters is band 6 (10375 to 12558). The HDD phase reaches that band only
            // after the SSD search came up empty, and then takes the first HDD slot, 10; otherwise
            // no candidate is recorded.
            EXPECT_EQ(a.analyzer->HddCursor(TierMediaSsd, 6), 10u);
            EXPECT_EQ(a.analyzer->LastCandidate(), 10u);
        } else {
            EXPECT_EQ(a.analyzer->LastCandidate(), ~uint64_t{0});
        }
    }
}

}  // namespace
}  // namespace VOZD
