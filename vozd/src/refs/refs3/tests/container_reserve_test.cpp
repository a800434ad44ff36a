// Cached runs (one per media and tier, each with its free-range cache) and
// the reservation of free containers per storage tier over a tier map the
// test sets up, with the volume's free test and the global allocator's
// reservation stood in for.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "vozd/src/refs/refs3/refs3_cachedruns.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_strategy.h"
#include "vozd/src/refs/refs3/tests/container_kit.h"
#include "vozd/src/refs/refs3/tests/global_kit.h"

namespace VOZD {
namespace {

using container_test::ContainerKit;
using container_test::TierAccess;

// A map of tagged runs {start, length, value}.
struct TaggedMap {
    explicit TaggedMap(api::IBaseMemoryManager* mm) : map(mm, CmsRangeMap::kEqualValue) {}
    void Add(CmsTrCtx* ctx, uint64_t start, uint64_t length, uint64_t value) {
        // A fatal assertion in a helper returns from the helper alone, so a failed Add is reported
        // but the calling test carries on with an incomplete map.
        ASSERT_EQ(map.AddEntry(ctx, SmsRangeMapEntry{start, length, value}), api::kOk);
    }
    CmsRangeMap map;
};

TEST(Refs3CachedRuns, RunsFromTheMaps) {
    ContainerKit k(4096, 512);
    ASSERT_TRUE(k.ok());
    TaggedMap meta(k.mm());
    meta.Add(k.ctx(), 0, 100, TierMediaHdd);
    meta.Add(k.ctx(), 100, 200, TierMediaSsd);
    // The media changes at 100 and the tier at 150, so overlaying the two maps must cut 0 to 300
    // into three runs: [0, 100), [100, 150) and [150, 300).
    TaggedMap tiers(k.mm());
    tiers.Add(k.ctx(), 0, 150, TierMediaHdd);
    tiers.Add(k.ctx(), 150, 150, TierMediaSsd);

    struct Expected {
        uint64_t start, length;
        TIER_MEDIA_TYPE media, tier;
    };
    struct Case {
        uint32_t tierCount;
        std::vector<Expected> runs;
    };
    const Case cases[] = {
        // One tier: the metadata map's ranges with the default tier.
        {1, {{0, 100, TierMediaHdd, TierMediaHdd}, {100, 200, TierMediaSsd, TierMediaHdd}}},
        // Two tiers: every overlap, in tier-map order.
        {2,
         {{0, 100, TierMediaHdd, TierMediaHdd},
          {100, 50, TierMediaSsd, TierMediaHdd},
          {150, 150, TierMediaSsd, TierMediaSsd}}},
    };
    // The tier map is passed in the one-tier case too. Its boundary at 150 must then leave no
    // trace: [100, 300) stays one run with the default HDD tier.
    for (const Case& c : cases) {
        CmsCachedRuns runs(k.mm());
        ASSERT_EQ(runs.InitFromMaps(k.ctx(), &meta.map, &tiers.map, c.tierCount, TierMediaHdd),
                  api::kOk);
        // Fatal on a mismatch, because the loop below indexes the expected runs by the actual run
        // count.
        ASSERT_EQ(runs.RunCount(), c.runs.size());
        for (uint32_t i = 0; i < runs.RunCount(); ++i) {
            const SmsCachedRun* r = runs.Run(i);
            EXPECT_EQ(r->Start, c.runs[i].start) << i;
            EXPECT_EQ(r->Length, c.runs[i].length) << i;
            EXPECT_EQ(r->AllocationMedia, c.runs[i].media) << i;
            EXPECT_EQ(r->TierMedia, c.runs[i].tier) << i;
            EXPECT_EQ(r->Index, i);
            EXPECT_NE(runs.Cache(i), nullptr);
        }
    }
    // No run at all.
    TaggedMap empty(k.mm());
    // With one tier the tier map may be null. An empty metadata map then yields no run, which
    // counts as an invalid parameter and not as an empty success.
    CmsCachedRuns none(k.mm());
    EXPECT_EQ(none.InitFromMaps(k.ctx(), &empty.map, nullptr, 1, TierMediaHdd),
              api::kNtInvalidParameter);
    EXPECT_EQ(none.RunCount(), 0u);
    // Out of memory: a status, nothing kept.
    for (int64_t allow = 0; allow < 3; ++allow) {
        // Each limit of 0, 1 and 2 must make the build fail, wherever in it the refused allocation
        // falls. A fresh object per round keeps one failure from affecting the next.
        CmsCachedRuns runs(k.mm());
        k.kit.vol.memory.allow = allow;
        const Result st = runs.InitFromMaps(k.ctx(), &meta.map, &tiers.map, 2, TierMediaHdd);
        // Lifted before the object is queried or destroyed, so that InitFromMaps alone runs under
        // the limit.
        k.kit.vol.memory.allow = -1;
        EXPECT_EQ(st, api::kErrNoMemory);
        EXPECT_EQ(runs.RunCount(), 0u);
    }
}

TEST(Refs3CachedRuns, GetRangeAndTheCaches) {
    ContainerKit k(4096, 512);
    ASSERT_TRUE(k.ok());
    TaggedMap meta(k.mm());
    meta.Add(k.ctx(), 0, 100, TierMediaHdd);
    meta.Add(k.ctx(), 100, 200, TierMediaSsd);
    TaggedMap tiers(k.mm());
    tiers.Add(k.ctx(), 0, 150, TierMediaHdd);
    tiers.Add(k.ctx(), 150, 150, TierMediaSsd);
    CmsCachedRuns runs(k.mm());
    ASSERT_EQ(runs.InitFromMaps(k.ctx(), &meta.map, &tiers.map, 2, TierMediaHdd), api::kOk);

    struct Case {
        TIER_MEDIA_TYPE media, tier;
        std::vector<RANGE> answers;  // for the range [40, 240)
    };
    // Each answer is a run clipped to [40, 240): [0, 100) gives {40, 60}, [100, 150) lies wholly
    // inside, and [150, 300) gives {150, 90}. The last case is empty because HDD media covers only
    // [0, 100), and that run is on the HDD tier.
    const Case cases[] = {
        {TierMediaAny, TierMediaAny, {{40, 60}, {100, 50}, {150, 90}}},
        {TierMediaSsd, TierMediaAny, {{100, 50}, {150, 90}}},
        {TierMediaAny, TierMediaHdd, {{40, 60}, {100, 50}}},
        {TierMediaHdd, TierMediaSsd, {}},
    };
    for (const Case& c : cases) {
        // The cursor belongs to the caller: it starts at 0 for each query and GetRange moves it
        // on, so a query must keep the same variable until GetRange returns false.
        uint32_t position = 0;
        RANGE out;
        std::vector<RANGE> got;
        while (runs.GetRange(&position, RANGE{40, 200}, c.media, c.tier, &out)) {
            got.push_back(out);
            // Three runs can give at most three answers. A cursor that failed to advance would
            // otherwise loop forever.
            ASSERT_LE(got.size(), 3u);
        }
        ASSERT_EQ(got.size(), c.answers.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].Start, c.answers[i].Start);
            EXPECT_EQ(got[i].Length, c.answers[i].Length);
        }
    }

    // A range cut at run boundaries; the SSD tier's run caches nothing.
    const uint32_t changes = runs.ChangeCount();
    // [50, 250) touches all three runs: run 0 keeps [50, 100), run 1 keeps [100, 150), and the
    // part from 150 on is dropped because run 2 is on the SSD tier.
    runs.AddRange(k.ctx(), RANGE{50, 200});
    // The change count rises once per call, not once per cache touched: two caches gained an entry
    // here.
    EXPECT_EQ(runs.ChangeCount(), changes + 1);
    SmsRangeMapEntry e;
    ASSERT_TRUE(runs.Cache(0)->RangeMap()->FirstAtOrAfter(k.ctx(), 0, &e));
    EXPECT_EQ(e.Start, 50u);
    EXPECT_EQ(e.Length, 50u);
    ASSERT_TRUE(runs.Cache(1)->RangeMap()->FirstAtOrAfter(k.ctx(), 0, &e));
    EXPECT_EQ(e.Start, 100u);
    EXPECT_EQ(e.Length, 50u);
    EXPECT_TRUE(runs.Cache(2)->RangeMap()->IsEmpty());
    // Removing [60, 70) from the middle of [50, 100) splits the entry in two: [50, 60) with length
    // 10 and [70, 100) with length 30.
    runs.DeleteRange(k.ctx(), RANGE{60, 10}, nullptr);
    ASSERT_TRUE(runs.Cache(0)->RangeMap()->FirstAtOrAfter(k.ctx(), 0, &e));
    EXPECT_EQ(e.Length, 10u);
    // Searching from 61 steps past the first remainder, so the entry found must be the one behind
    // the hole.
    ASSERT_TRUE(runs.Cache(0)->RangeMap()->FirstAtOrAfter(k.ctx(), 61, &e));
    EXPECT_EQ(e.Start, 70u);
    EXPECT_EQ(e.Length, 30u);
}

// Init takes the metadata map of the volume's global allocator strategy,
// alone or first in a composed strategy.
TEST(Refs3CachedRuns, InitFromTheGlobalAllocatorsStrategy) {
    global_test::Fixture f(65536, 4096);
    ASSERT_TRUE(f.ok());
    api::IBaseMemoryManager* mm = &f.memory;
    CmsCachedRuns none(mm);
    EXPECT_EQ(none.Init(f.ctx, mm), api::kNtInvalidParameter) << "no global allocator";

    auto* global = new (mm) CmsGlobalAllocator(mm, f.fs, 1024, 1);
    f.fs->SetGlobal(global);
    auto* metadata = new (mm) CmsMetadataSearchStrategy(mm, f.fs);
    auto* map = new (mm) CmsRangeMap(mm, CmsRangeMap::kEqualValue);
    // The map's values come back as each run's allocation media: the checks below expect 1 to read
    // as TierMediaHdd and 2 as TierMediaSsd.
    ASSERT_EQ(map->AddEntry(f.ctx, SmsRangeMapEntry{0, 1024, 1}), api::kOk);
    ASSERT_EQ(map->AddEntry(f.ctx, SmsRangeMapEntry{1024, 3072, 2}), api::kOk);
    metadata->AttachMetadataMap(map);
    CmsComposedSearchStrategy composed(mm);
    // The metadata strategy goes in the first place, with the second left null; Init has to reach
    // the same map through the composition.
    composed.SetStrategies(metadata, nullptr);
    for (CmsSearchStrategy* strategy :
         {static_cast<CmsSearchStrategy*>(metadata), static_cast<CmsSearchStrategy*>(&composed)}) {
        global->SetSearchStrategy(strategy);
        CmsCachedRuns runs(mm);
        ASSERT_EQ(runs.Init(f.ctx, mm), api::kOk);
        ASSERT_EQ(runs.RunCount(), 2u);
        EXPECT_EQ(runs.Run(0)->AllocationMedia, TierMediaHdd);
        EXPECT_EQ(runs.Run(1)->Start, 1024u);
        EXPECT_EQ(runs.Run(1)->Length, 3072u);
        EXPECT_EQ(runs.Run(1)->AllocationMedia, TierMediaSsd);
    }
    // The allocator still points at the composed strategy, which lives on the stack. That pointer
    // is cleared before the metadata strategy is deleted and the allocator released.
    global->SetSearchStrategy(nullptr);
    f.fs->SetGlobal(nullptr);
    delete metadata;
    global->Release();
}

// The volume's free test and the global allocator's reservation, recorded.
class RecordingContainer : public CmsVolumeContainer {
public:
    using CmsVolumeContainer::CmsVolumeContainer;

    // Keyed by the first cluster of a chunk, not by slot number: slot 1 is entered as 1024.
    std::set<uint64_t> busy;  // chunk starts that are not free
    // Kept in call order, since the first entry is compared with the expected first slot. A chunk
    // reserved twice would appear twice and upset the size check.
    std::vector<RANGE> reserved;
    // The current lock depth. It must be 1 during each free test and back at 0 once the
    // reservation returns.
    int locked = 0;
    int maxLocked = 0;
    int finished = 0;

protected:
    Result IsChunkFree(CmsTrCtx*, const RANGE& chunk, bool* isFree) override {
        EXPECT_EQ(locked, 1) << "tested under the table lock";
        *isFree = busy.count(chunk.Start) == 0;
        return api::kOk;
    }
    Result ReserveChunk(CmsTrCtx*, const RANGE& chunk) override {
        reserved.push_back(chunk);
        return api::kOk;
    }
    Result LockReservations(CmsTrCtx*) override {
        // The increment completes before either branch is read, so the peak includes the lock just
        // taken. A peak above 1 would mean that the lock was taken again while held.
        maxLocked = ++locked > maxLocked ? locked : maxLocked;
        return api::kOk;
    }
    void UnlockReservations(CmsTrCtx*) override { --locked; }
    Result FinishReservations(CmsTrCtx*) override {
        ++finished;
        return api::kOk;
    }
};

// 130 containers of 64 MiB: 110 on the HDD tier, then 20 on the SSD tier.
// The SSD media keeps max(1, max / 50) below the maximum; runs of the SSD
// tier are never reserved; held, stationary and busy containers are passed
// over.
TEST(Refs3ContainerReserve, PerTierOverATierMap) {
    constexpr uint64_t kSlots = 130;
    constexpr uint64_t kHddSlots = 110;
    struct Case {
        TIER_MEDIA_TYPE media;
        uint32_t maximum;
        uint64_t mediaSplit;  // HDD-tier slots of media 1; media 2 after them
        // Also the expected total, since the count for the SSD tier must be 0 in each case.
        uint32_t reservedHdd;
        uint64_t firstSlot;  // the first slot reserved
    };
    // Limits are 5 for SSD media with a maximum of 6 and 98 with 100. In the third case the SSD
    // media on the HDD tier spans slots 50 to 109, so 60 slots run out before 98. In the last,
    // slots 0 to 49 give 47 after the three exclusions and the next run supplies the other 53.
    const Case cases[] = {
        {TierMediaSsd, 6, 50, 5, 50},
        {TierMediaSsd, 100, 0, 98, 2},    // slots 0, 1 and 3 passed over
        {TierMediaSsd, 100, 50, 60, 50},  // the media's run ends before the limit
        {TierMediaHdd, 6, 50, 6, 2},
        {TierMediaAny, 100, 50, 100, 2},  // both runs
    };
    for (const Case& c : cases) {
        ContainerKit k(65536, kSlots * 1024);
        ASSERT_TRUE(k.ok());
        CFileSystemRefs* fs = k.fs();
        TaggedMap tiers(k.mm());
        tiers.Add(k.ctx(), 0, kHddSlots * 1024, TierMediaHdd);
        tiers.Add(k.ctx(), kHddSlots * 1024, (kSlots - kHddSlots) * 1024, TierMediaSsd);
        TaggedMap meta(k.mm());
        // A split of 0 means no HDD media at all, so the empty entry is left out and SSD media
        // starts at cluster 0.
        if (c.mediaSplit != 0) {
            meta.Add(k.ctx(), 0, c.mediaSplit * 1024, TierMediaHdd);
        }
        meta.Add(k.ctx(), c.mediaSplit * 1024, (kSlots - c.mediaSplit) * 1024, TierMediaSsd);
        // The volume's own tier settings are saved here and put back at the end of the round,
        // because the replacement map is a local that dies with it.
        CmsRangeMap* savedMap = TierAccess::Map(fs);
        const uint32_t savedCount = TierAccess::Count(fs);
        const TIER_MEDIA_TYPE savedDefault = TierAccess::Default(fs);
        TierAccess::Set(fs, 2, TierMediaHdd, &tiers.map);
        CmsCachedRuns runs(k.mm());
        ASSERT_EQ(runs.InitFromMaps(k.ctx(), &meta.map, &tiers.map, 2, TierMediaHdd), api::kOk);
        // With a split of 50 the runs are slots [0, 50), [50, 110) and [110, 130). Without HDD
        // media the first two merge, leaving two.
        ASSERT_EQ(runs.RunCount(), c.mediaSplit != 0 ? 3u : 2u);

        auto* containers = new (k.mm()) RecordingContainer(k.mm(), fs, 1024, c.maximum, false);
        k.containers.push_back(containers);
        ASSERT_EQ(containers->AttachTables(k.ctx(), false, k.table), api::kOk);
        containers->SetCachedRuns(&runs);
        // Slot 0 stationary for good, slot 1 busy, slot 3 held.
        RANGE out;
        // Stationary marks are set by container number, so the slot's real range is first mapped
        // to container clusters and the number taken from the result.
        ASSERT_EQ(
            containers->RealRangeToContainerRange(k.ctx(), RANGE{0, 1024}, &out, true, nullptr),
            api::kOk);
        ASSERT_EQ(
            containers->SetContainerStationary(k.ctx(), containers->ContainerNumberOf(out.Start)),
            api::kOk);
        // Slot 1 gets no container and no mark here; the free test alone has to rule it out.
        containers->busy.insert(1024);
        ASSERT_EQ(containers->RealRangeToContainerRange(k.ctx(), RANGE{3 * 1024, 1024}, &out, true,
                                                        nullptr),
                  api::kOk);
        const uint64_t held = containers->ContainerNumberOf(out.Start);
        // A volatile hold, unlike the lasting mark on slot 0. It is paired with a call passing
        // false after the checks.
        ASSERT_EQ(containers->SetContainerStationaryVolatile(k.ctx(), held, true), api::kOk);

        ASSERT_EQ(containers->ReserveContainers(k.ctx(), c.media), api::kOk);
        // The argument names the tier, not the media: SSD-media containers reserved on the HDD
        // tier are counted here as well.
        EXPECT_EQ(containers->ReservedContainers(TierMediaHdd), c.reservedHdd)
            << "media " << c.media << " max " << c.maximum;
        EXPECT_EQ(containers->ReservedContainers(TierMediaSsd), 0u);
        EXPECT_EQ(containers->reserved.size(), c.reservedHdd);
        for (const RANGE& r : containers->reserved) {
            EXPECT_EQ(r.Length, 1024u);
            EXPECT_EQ(r.Start % 1024, 0u);
            EXPECT_LT(r.Start, kHddSlots * 1024) << "an SSD-tier run";
            EXPECT_NE(r.Start, 0u);
            EXPECT_NE(r.Start, 1024u);
            EXPECT_NE(r.Start, 3 * 1024u);
        }
        // The expectations above do not stop the test, so an empty list can still get here, and
        // front() on it would be undefined.
        if (!containers->reserved.empty()) {
            EXPECT_EQ(containers->reserved.front().Start, c.firstSlot * 1024);
        }
        // The root data counts clusters, not containers: 5 containers of 1024 clusters make 5120.
        EXPECT_EQ(containers->RootData().ReservedClusters, uint64_t{c.reservedHdd} * 1024);
        EXPECT_TRUE(containers->RootDataChanged());
        EXPECT_EQ(containers->locked, 0);
        EXPECT_EQ(containers->maxLocked, 1);
        // Finishing happens once per ReserveContainers call, however many chunks were reserved.
        EXPECT_EQ(containers->finished, 1);
        EXPECT_EQ(containers->SetContainerStationaryVolatile(k.ctx(), held, false), api::kOk);
        TierAccess::Set(fs, savedCount, savedDefault, savedMap);
    }
}

TEST(Refs3ContainerReserve, LimitsOfTheMedia) {
    struct Case {
        TIER_MEDIA_TYPE media;
        uint32_t maximum;
        uint32_t limit;
    };
    // SSD media gives up max(1, maximum / 50) with integer division: 6 / 50 is 0, so 1 is taken
    // and 5 remain; 200 / 50 is 4, leaving 196. A maximum of 1 drops to 0, so nothing may be
    // reserved. HDD and any media keep the full maximum.
    const Case cases[] = {
        {TierMediaSsd, 6, 5}, {TierMediaSsd, 100, 98},  {TierMediaSsd, 1, 0},
        {TierMediaHdd, 6, 6}, {TierMediaAny, 100, 100}, {TierMediaSsd, 200, 196},
    };
    for (const Case& c : cases) {
        // The limit follows from the maximum and the media alone, so no memory manager, volume or
        // attached tables are needed.
        CmsVolumeContainer containers(nullptr, nullptr, 1024, c.maximum, false);
        EXPECT_EQ(containers.ReservationLimit(c.media), c.limit)
            << "media " << c.media << " max " << c.maximum;
    }
}

}  // namespace
}  // namespace VOZD
