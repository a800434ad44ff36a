/*
 * Runs the global allocator over small volumes whose table rows each test lays out by hand, then
 * checks the runs handed out, the free counts and the bitmap. Allocations land first in the
 * filtered view; PersistFilteredView carries them to the table and PurgeFilteredView drops the
 * view's rows, so VolumeBitmap, which reads only the table, shows an allocation after the
 * write-back. Commit sets the point that a later Abort returns to, which is why several tests
 * commit their rows before they allocate. Maps, caches and analyzers lent to the allocator are
 * detached before they are deleted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_alloc_internal.h"
#include "vozd/src/refs/refs3/refs3_analyzer.h"
#include "vozd/src/refs/refs3/refs3_cachedruns.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_deletequeue.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/tests/global_kit.h"

namespace VOZD {
namespace {

using global_test::GlobalFixture;

// Four granules of 16384 clusters, so a test can give each quarter of the volume a different kind
// of row. With 4096-byte clusters a granule is 64 MiB and the volume 256 MiB.
constexpr uint64_t kClusters = 65536;
constexpr uint64_t kGranule = 16384;

// Adds up all four slots without looking for an end marker, so it relies on the allocator giving
// unused slots a length of 0. A sum below the requested length is how a caller notices a partial
// allocation.
uint64_t TotalOf(const RANGE runs[4]) {
    uint64_t total = 0;
    for (int i = 0; i < 4; ++i) {
        total += runs[i].Length;
    }
    return total;
}

// The volume bitmap the table gives, as one bool per cluster.
std::vector<bool> VolumeBitmap(GlobalFixture& f, const RANGE& range, Result* status) {
    // One bit per cluster, rounded up to whole bytes: 16 clusters take 2 bytes, 17 would take 3.
    // The buffer starts at zero, so a set bit was written by the call.
    std::vector<uint8_t> bytes((range.Length + 7) / 8, 0);
    *status = f.global->SetAllocatedLcnBitmap(f.ctx, bytes.data(), range);
    std::vector<bool> bits(range.Length);
    for (uint64_t i = 0; i < range.Length; ++i) {
        // Bit i stands for cluster range.Start + i, lowest bit of each byte first: index 10 is bit
        // 2 of byte 1. The result is indexed from the range's start, not from cluster 0, and means
        // something only when *status is kOk.
        bits[i] = (bytes[i / 8] >> (i % 8) & 1) != 0;
    }
    return bits;
}

// Rows: a free range row [0, 16384); no row [16384, 32768); a bitmap row
// [32768, 49152) with [32868, 32888) allocated; a free but reserved range
// row [49152, 57344); no row after it.
void HybridRows(GlobalFixture& f) {
    // An ASSERT that fails here returns from this helper only; the calling test goes on with the
    // rows made so far.
    ASSERT_EQ(f.AddRange(0, kGranule, true), api::kOk);
    // The last argument says what the inner range is: with false the 20 clusters are allocated and
    // the rest of the row is free, with true (as in later tests) they are free and the rest is
    // allocated.
    ASSERT_EQ(f.AddBitmap(2 * kGranule, kGranule, RANGE{2 * kGranule + 100, 20}, false), api::kOk);
    ASSERT_EQ(f.AddRange(3 * kGranule, 8192, true, kRefs3RegionReserved), api::kOk);
}

// A stretch without a row must read as allocated, and so must a reserved row although its clusters
// are free. The range asked for runs 64 clusters past the volume's end, and those read as
// allocated too.
TEST(GlobalAllocator, VolumeBitmapOfAHybridTable) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    HybridRows(f);
    Result st = api::kOk;
    const auto bits = VolumeBitmap(f, RANGE{0, kClusters + 64}, &st);
    ASSERT_EQ(st, api::kOk);
    for (uint64_t c = 0; c < kClusters + 64; ++c) {
        // Allocated is the default answer; only the free range row and the bitmap row's clear bits
        // depart from it. In the bitmap row just 32868 to 32887 stay set.
        bool want = true;
        if (c < kGranule) {
            want = false;  // free range row
        } else if (c >= 2 * kGranule && c < 3 * kGranule) {
            want = c >= 2 * kGranule + 100 && c < 2 * kGranule + 120;
        }
        ASSERT_EQ(bits[c], want) << c;
    }
    // A range starting inside a row; a start that is not a multiple of 8.
    const auto part = VolumeBitmap(f, RANGE{kGranule - 8, 16}, &st);
    ASSERT_EQ(st, api::kOk);
    for (uint64_t i = 0; i < 16; ++i) {
        // The range is [16376, 16392): its first 8 clusters lie in the free row and the last 8 in
        // the stretch without a row, so the answer changes inside one call.
        EXPECT_EQ(part[i], i >= 8) << i;
    }
    VolumeBitmap(f, RANGE{3, 8}, &st);
    EXPECT_EQ(st, api::kNtInvalidParameter);
}

TEST(GlobalAllocator, AnyAllocatedByRow) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    HybridRows(f);
    // Each range is checked against the rows of HybridRows. For example {32818, 100} covers 32818
    // to 32917 and so meets the allocated 32868 to 32887, while {32888, 16264} starts just behind
    // them and ends with the row. reservedCounts decides only how a reserved row answers; a
    // stretch without a row, or beyond the volume, is allocated with either value.
    const struct {
        RANGE range;
        uint32_t reservedCounts;
        bool allocated;
    } cases[] = {
        {{0, kGranule}, 1, false},
        {{kGranule - 1, 2}, 1, true},  // reaches the stretch without a row
        {{2 * kGranule, 100}, 1, false},
        {{2 * kGranule + 50, 100}, 1, true},
        {{2 * kGranule + 120, kGranule - 120}, 1, false},
        {{3 * kGranule, 10}, 1, true},  // reserved row, reserved counted
        {{3 * kGranule, 10}, 0, false},
        {{kClusters - 10, 5}, 1, true},  // beyond the last row
        {{kClusters + 100, 5}, 0, true},
    };
    for (const auto& c : cases) {
        bool any = false;
        EXPECT_EQ(f.global->IsAnyAllocated(f.ctx, c.range, &any, 1, c.reservedCounts), api::kOk);
        // The range is printed as start+length, so a failing row of the table can be told from the
        // others.
        EXPECT_EQ(any, c.allocated) << c.range.Start << "+" << c.range.Length;
    }
}

// Metadata must come from the band at the volume's start and data from behind it. Both are taken
// in one transaction, so a single Abort has to give back all three allocations, 4 + 8 + 8
// clusters.
TEST(GlobalAllocator, AllocationsFollowTheBandsAndAbortGivesThemBack) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, kClusters, true), api::kOk);
    const uint64_t count = kClusters;
    ASSERT_EQ(f.strategy->SetupMetadataMap(f.ctx, 0, count, count, false), api::kOk);
    // The band went to the summary's first slot.
    EXPECT_EQ(f.global->MetadataRegions().Slots[0].Start, 0u);
    EXPECT_EQ(f.global->MetadataRegions().Slots[0].Length, kGranule);
    // Committed before anything is allocated, so the Abort at the end undoes the allocations but
    // leaves the row and the band map in place.
    ASSERT_EQ(f.ctx->Commit(), api::kOk);
    const uint64_t freeBefore = f.global->GetFreeClusterCount();
    ASSERT_EQ(freeBefore, kClusters);

    RANGE meta[4];
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, meta, RANGE{0, 4}, kRefs3AllocMetadata, TierMediaAny,
                                     nullptr),
              api::kOk);
    EXPECT_EQ(TotalOf(meta), 4u);
    // The end of the run is exclusive, so this allows a run that stops exactly at 16384, the last
    // place still inside the band.
    EXPECT_LT(meta[0].Start + meta[0].Length, kGranule + 1);
    RANGE data[4];
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, data, RANGE{0, 8}, 0, TierMediaAny, nullptr), api::kOk);
    EXPECT_EQ(TotalOf(data), 8u);
    EXPECT_GE(data[0].Start, kGranule);
    EXPECT_TRUE(f.Allocated(meta[0]));
    EXPECT_TRUE(f.Allocated(data[0]));
    // 4 metadata and 8 data clusters: the free count moves at allocation time, before any commit.
    EXPECT_EQ(f.global->GetFreeClusterCount(), freeBefore - 12);
    // The next data allocation goes on from the hint.
    RANGE next[4];
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, next, RANGE{0, 8}, 0, TierMediaAny, nullptr), api::kOk);
    // With a null hint the allocator goes on from its own position, so two equal requests on an
    // empty data band give adjoining runs.
    EXPECT_EQ(next[0].Start, data[0].Start + data[0].Length);

    ASSERT_EQ(f.ctx->Abort(), api::kOk);
    EXPECT_FALSE(f.Allocated(meta[0]));
    EXPECT_FALSE(f.Allocated(data[0]));
    EXPECT_FALSE(f.Allocated(next[0]));
    EXPECT_EQ(f.global->GetFreeClusterCount(), freeBefore);
}

// A successful call may give less than was asked. Five clusters are wanted, but only four
// one-cluster runs exist, which also fill all four slots; the status is still kOk and the caller
// has to compare the total length with its request.
TEST(GlobalAllocator, FiveRunsGiveFourAndSayHowMany) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    // One free cluster in each of four granules, none elsewhere: no band
    // map, so the search falls back to the whole volume.
    for (uint64_t g = 0; g < 4; ++g) {
        // The free clusters sit at 10, 16395, 32780 and 49165, at a different offset in each
        // granule, so a run reported for the wrong granule would not match.
        ASSERT_EQ(f.AddBitmap(g * kGranule, kGranule, RANGE{g * kGranule + 10 + g, 1}, true),
                  api::kOk);
    }
    RANGE runs[4];
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 5}, 0, TierMediaAny, nullptr), api::kOk);
    EXPECT_EQ(TotalOf(runs), 4u);
    for (uint64_t g = 0; g < 4; ++g) {
        EXPECT_EQ(runs[g].Start, g * kGranule + 10 + g);
        EXPECT_EQ(runs[g].Length, 1u);
    }
    // Nothing left: disk full, nothing handed out, the summary unchanged.
    const uint64_t freeNow = f.global->GetFreeClusterCount();
    // A request that finds nothing at all is an error, unlike the partial one above, and the slots
    // left over from the earlier call must be emptied.
    EXPECT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 1}, 0, TierMediaAny, nullptr),
              api::kNtDiskFull);
    EXPECT_EQ(TotalOf(runs), 0u);
    EXPECT_EQ(f.global->GetFreeClusterCount(), freeNow);
}

// With kRefs3AllocContiguous the request is met by one run or not at all. The free runs are [100,
// 103) and [16884, 16894); 8 clusters do not fit in the first, so they come from the second and
// leave 16892 and 16893 free.
TEST(GlobalAllocator, ContiguousTakesOnlyAWholeRun) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddBitmap(0, kGranule, RANGE{100, 3}, true), api::kOk);
    ASSERT_EQ(f.AddBitmap(kGranule, kGranule, RANGE{kGranule + 500, 10}, true), api::kOk);
    RANGE runs[4];
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 8}, kRefs3AllocContiguous, TierMediaAny,
                                     nullptr),
              api::kOk);
    EXPECT_EQ(runs[0].Start, kGranule + 500);
    EXPECT_EQ(runs[0].Length, 8u);
    EXPECT_EQ(runs[1].Length, 0u);
    // Without the flag, searching from cluster 0, the short run comes first.
    uint64_t hint = 0;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 4}, 0, TierMediaAny, &hint), api::kOk);
    // The hint is both input and output. It comes back one past the last cluster taken: 100 to 102
    // and then 16892 were used, so it is 16893.
    EXPECT_EQ(hint, kGranule + 509);
    EXPECT_EQ(runs[0].Start, 100u);
    EXPECT_EQ(runs[0].Length, 3u);
    EXPECT_EQ(runs[1].Start, kGranule + 508);
    EXPECT_EQ(runs[1].Length, 1u);
    // No whole run of 3 is left.
    EXPECT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 3}, kRefs3AllocContiguous, TierMediaAny,
                                     nullptr),
              api::kNtDiskFull);
}

// kRefs3AllocUnbacked only raises the summary's ReservedClusters. The run it returns starts at 0
// and carries just a length, so its Start must not be read as a place on the volume: no cluster is
// marked and the free count stays.
TEST(GlobalAllocator, ReservationOnlySearchesNothing) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, kClusters, true), api::kOk);
    const uint64_t freeBefore = f.global->GetFreeClusterCount();
    RANGE runs[4];
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 100}, kRefs3AllocUnbacked, TierMediaAny,
                                     nullptr),
              api::kOk);
    EXPECT_EQ(runs[0].Start, 0u);
    EXPECT_EQ(runs[0].Length, 100u);
    EXPECT_EQ(f.global->GetFreeClusterCount(), freeBefore);
    EXPECT_FALSE(f.Allocated(RANGE{0, kClusters}));
    EXPECT_EQ(f.global->Summary().ReservedClusters, 100u);
    // More than the volume holds is refused; on a volume with room, a
    // length above 0x7FFFFFFF is cut to it.
    EXPECT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, kClusters + 1}, kRefs3AllocUnbacked,
                                     TierMediaAny, nullptr),
              api::kNtDiskFull);
    EXPECT_EQ(f.global->Summary().ReservedClusters, 100u);
    // The free count is set by hand to 2^40 so that the request passes the check for room and
    // reaches the cut to 0x7FFFFFFF. No rows stand behind this number, which does no harm as an
    // unbacked request searches none.
    f.global->Summary().FreeClusters = uint64_t{1} << 40;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, uint64_t{1} << 40}, kRefs3AllocUnbacked,
                                     TierMediaAny, nullptr),
              api::kOk);
    EXPECT_EQ(runs[0].Length, 0x7FFFFFFFu);
    // The counter takes the length after the cut, 100 + 2147483647, not the 2^40 that was asked
    // for.
    EXPECT_EQ(f.global->Summary().ReservedClusters, 100u + 0x7FFFFFFFu);
    // Abort gives both back.
    ASSERT_EQ(f.ctx->Abort(), api::kOk);
    EXPECT_EQ(f.global->Summary().ReservedClusters, 0u);
}

// Only the HDD half of the volume has free clusters, so a request for SSD must either move to the
// other tier or fail. kRefs3AllocNoTierFallback turns the move into kNtDiskFull, and asking for
// any medium is never counted as a fallback here.
TEST(GlobalAllocator, TierFallback) {
    const struct {
        TIER_MEDIA_TYPE media;
        uint32_t flags;
        Result status;
        bool fellBack;
    } cases[] = {
        {TierMediaHdd, 0, api::kOk, false},
        {TierMediaSsd, 0, api::kOk, true},
        {TierMediaSsd, kRefs3AllocNoTierFallback, api::kNtDiskFull, false},
        {TierMediaSsd, kRefs3AllocMetadata, api::kOk, true},
        {TierMediaAny, 0, api::kOk, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.media << " flags " << c.flags);
        GlobalFixture f(4096, kClusters);
        ASSERT_TRUE(f.ready());
        api::IBaseMemoryManager* mm = &f.memory;
        auto* tiers = new (mm) CmsRangeMap(mm);
        // The SSD entry covers [0, 32768) and the HDD entry [32768, 65536), matching the allocated
        // and the free row added below.
        ASSERT_EQ(tiers->AddEntry(f.ctx, {0, 2 * kGranule, TierMediaSsd}), api::kOk);
        ASSERT_EQ(tiers->AddEntry(f.ctx, {2 * kGranule, 2 * kGranule, TierMediaHdd}), api::kOk);
        f.fs->SetTiers(2, TierMediaSsd, tiers);
        const uint64_t count = kClusters;
        ASSERT_EQ(f.strategy->SetupMetadataMap(f.ctx, 0, count, count, false), api::kOk);
        // The SSD tier is full.
        ASSERT_EQ(f.AddRange(0, 2 * kGranule, false), api::kOk);
        ASSERT_EQ(f.AddRange(2 * kGranule, 2 * kGranule, true), api::kOk);
        RANGE runs[4];
        EXPECT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 16}, c.flags, c.media, nullptr),
                  c.status);
        if (c.status == api::kOk) {
            EXPECT_EQ(TotalOf(runs), 16u);
            EXPECT_GE(runs[0].Start, 2 * kGranule);
        }
        const auto& s = f.global->Statistics();
        // Two counters exist for a fallback; the sum is checked, so the test holds whichever of
        // them moved, but a fallback counted twice would fail.
        EXPECT_EQ(s.FallbackFromDefaultTier + s.FallbackFromOtherTier, c.fellBack ? 1u : 0u);
        // The file system was given a plain pointer to the map, so it is detached first. The map
        // was also made from f.memory and has to be gone before the fixture ends with this round
        // of the loop.
        f.fs->SetTiers(1, TierMediaAny, nullptr);
        tiers->DeleteAll();
        delete tiers;
    }
}

// AllocateRange takes exactly the clusters named, or refuses. Its range argument is in and out: it
// can come back shorter, and then the caller has to ask again for the rest.
TEST(GlobalAllocator, ExactRanges) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, 2 * kGranule, true), api::kOk);
    RANGE real{kGranule + 100, 50};
    RANGE container{};
    ASSERT_EQ(f.global->AllocateRange(f.ctx, real, &container, 0), api::kOk);
    EXPECT_EQ(container.Length, 50u);
    // The range is [16484, 16534). Both ends are checked from inside and from outside, where an
    // error of one cluster would show.
    EXPECT_TRUE(f.Allocated(RANGE{kGranule + 100, 1}));
    EXPECT_TRUE(f.Allocated(RANGE{kGranule + 149, 1}));
    EXPECT_FALSE(f.Allocated(RANGE{kGranule + 150, 1}));
    EXPECT_FALSE(f.Allocated(RANGE{kGranule + 99, 1}));
    // Again, or overlapping it, or a stretch without a row: already taken.
    RANGE again{kGranule + 140, 20};
    // [16524, 16544) overlaps the taken range in its first 10 clusters. The call is refused as a
    // whole: the 10 free clusters behind them must not be taken on the way.
    EXPECT_EQ(f.global->AllocateRange(f.ctx, again, nullptr, 0), api::kNtAlreadyCommitted);
    EXPECT_FALSE(f.Allocated(RANGE{kGranule + 150, 10}));
    RANGE gap{3 * kGranule, 10};
    EXPECT_EQ(f.global->AllocateRange(f.ctx, gap, nullptr, 0), api::kNtAlreadyCommitted);
    RANGE beyond{kClusters - 5, 10};
    EXPECT_EQ(f.global->AllocateRange(f.ctx, beyond, nullptr, 0), api::kNtAlreadyCommitted);
    // A range over two containers is cut at the first one's end.
    RANGE across{kGranule - 10, 30};
    ASSERT_EQ(f.global->AllocateRange(f.ctx, across, nullptr, 0), api::kOk);
    // [16374, 16404) meets the container border at 16384, so 10 of the 30 clusters are taken and
    // the length is cut to 10. The 100 clusters after the border, up to the range taken earlier,
    // stay free.
    EXPECT_EQ(across.Length, 10u);
    EXPECT_FALSE(f.Allocated(RANGE{kGranule, 100}));
}

// The total counts only rows while rows are being added, but the whole volume after a rebuild, so
// it goes from 40960 to 65536.
TEST(GlobalAllocator, SummaryRebuildCountsRowsAndGaps) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    HybridRows(f);
    // Counted as the rows were made: 16384 + 16384 + 8192 total.
    EXPECT_EQ(f.global->Summary().TotalClusters, 2 * kGranule + 8192);
    ASSERT_EQ(f.global->RebuildSummaryInformation(f.ctx), api::kOk);
    // Every cluster of the volume: the stretches without rows too.
    EXPECT_EQ(f.global->Summary().TotalClusters, kClusters);
    // 16384 from the range row, 16364 from the bitmap row and 8192 from the reserved row, 40940 in
    // all. Reserved clusters count as free here, while the stretches without a row add to the
    // total only.
    EXPECT_EQ(f.global->Summary().FreeClusters, kGranule + kGranule - 20 + 8192);
    EXPECT_TRUE(f.global->SummaryChanged());
    EXPECT_EQ(f.global->Statistics().SummaryRebuilds, 1u);
}

// The call reports kErrUndefined and still writes its output; count starts at 99 so that the 0 is
// known to come from the call.
TEST(GlobalAllocator, TrimDiscardsNothing) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    uint64_t count = 99;
    EXPECT_EQ(f.global->TrimFreeBlocks(f.ctx, VOZD_TRIM_RANGE{}, &count), api::kErrUndefined);
    EXPECT_EQ(count, 0u);
}

// Follows one allocation from the view to the table. With kRefs3AllocNoTranslate and a hint the
// search starts at the hint itself, which lets the test name the exact clusters, 16484 to 16503.
TEST(GlobalAllocator, ViewWriteBackReachesTheTable) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, 2 * kGranule, true), api::kOk);
    RANGE runs[4];
    uint64_t hint = kGranule + 100;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 20}, kRefs3AllocNoTranslate,
                                     TierMediaAny, &hint),
              api::kOk);
    ASSERT_EQ(runs[0].Start, kGranule + 100);
    // The volume bitmap reads the table only: not there yet.
    Result st = api::kOk;
    auto bits = VolumeBitmap(f, RANGE{kGranule, kGranule}, &st);
    ASSERT_EQ(st, api::kOk);
    EXPECT_FALSE(bits[100]);
    ASSERT_EQ(f.global->PersistFilteredView(f.ctx), api::kOk);
    bits = VolumeBitmap(f, RANGE{kGranule, kGranule}, &st);
    ASSERT_EQ(st, api::kOk);
    for (uint64_t i = 0; i < kGranule; ++i) {
        ASSERT_EQ(bits[i], i >= 100 && i < 120) << i;
    }
    // Without the view the table still answers.
    ASSERT_EQ(f.global->PurgeFilteredView(f.ctx), api::kOk);
    EXPECT_TRUE(f.Allocated(RANGE{kGranule + 110, 1}));
    EXPECT_FALSE(f.Allocated(RANGE{kGranule + 120, 100}));
    EXPECT_FALSE(f.Allocated(RANGE{0, kGranule}));
    // The rows of the table still count every cluster once.
    ASSERT_EQ(f.global->RebuildSummaryInformation(f.ctx), api::kOk);
    // 32768 - 20. If the write-back had left the old range row beside the new rows, or dropped a
    // piece of it, the rebuilt count would be off.
    EXPECT_EQ(f.global->Summary().FreeClusters, 2 * kGranule - 20);
}

// Clusters in the recently freed map are free in the rows but must not be handed out again yet.
// Both kinds of row are covered, since a range row has no bits of its own in which to mask them.
TEST(GlobalAllocator, RecentlyFreedClustersWaitForTheCheckpoint) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, kGranule, true), api::kOk);
    ASSERT_EQ(f.AddBitmap(kGranule, kGranule, RANGE{kGranule, 64}, true), api::kOk);
    CmsContainerRangeMap* freed = CmsContainerRangeMap::Create(&f.memory, 14, 16);
    ASSERT_NE(freed, nullptr);
    ASSERT_EQ(freed->AddRange(f.ctx, RANGE{0, 100}, nullptr, 0, 0, 0, false, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(
        freed->AddRange(f.ctx, RANGE{kGranule, 32}, nullptr, 0, 0, 0, false, nullptr, nullptr),
        api::kOk);
    f.global->SetRecentlyFreedMap(0, freed);
    // Neither the range row's nor the bitmap row's freed clusters are handed out.
    RANGE runs[4];
    uint64_t hint = 0;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 50}, kRefs3AllocNoTranslate,
                                     TierMediaAny, &hint),
              api::kOk);
    // 0 to 99 are held by the map, so the search from 0 gives 100 to 149.
    EXPECT_EQ(runs[0].Start, 100u);
    hint = kGranule;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 8}, kRefs3AllocNoTranslate, TierMediaAny,
                                     &hint),
              api::kOk);
    // Of the 64 free clusters in the bitmap row the map holds the first 32, so the run starts at
    // 16416.
    EXPECT_EQ(runs[0].Start, kGranule + 32);
    RANGE exact{10, 5};
    // The status differs from kNtAlreadyCommitted on purpose of the caller's choice: the clusters
    // are not in use, they are only waiting.
    EXPECT_EQ(f.global->AllocateRange(f.ctx, exact, nullptr, 0), api::kNtLogFull);
    // Free for the volume's questions that ask for the true state.
    bool any = true;
    ASSERT_EQ(f.global->IsAnyAllocated(f.ctx, RANGE{kGranule, 32}, &any, 1, 1), api::kOk);
    EXPECT_FALSE(any);
    // The allocator keeps the pointer it was given, so it is cleared before the map is emptied and
    // deleted, while the fixture is still alive.
    f.global->SetRecentlyFreedMap(0, nullptr);
    freed->DeleteAll();
    delete freed;
}

// Reserving changes how a row is treated, not whether its clusters are free: f.Allocated says yes,
// while IsAnyAllocated with its last argument 0 looks past the reservation and says no.
TEST(GlobalAllocator, ReservedRowsAreNeverSearched) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, 2 * kGranule, true), api::kOk);
    ASSERT_EQ(f.global->ReserveAllocatorRange(f.ctx, RANGE{0, kGranule}), api::kOk);
    EXPECT_TRUE(f.Allocated(RANGE{0, 1}));
    bool any = true;
    ASSERT_EQ(f.global->IsAnyAllocated(f.ctx, RANGE{0, kGranule}, &any, 1, 0), api::kOk);
    EXPECT_FALSE(any);
    EXPECT_FALSE(f.Allocated(RANGE{kGranule, kGranule}));
    RANGE runs[4];
    uint64_t hint = 0;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 10}, kRefs3AllocNoTranslate,
                                     TierMediaAny, &hint),
              api::kOk);
    // The hint is 0, inside the reserved row; the search has to leave the whole row out and start
    // at 16384.
    EXPECT_EQ(runs[0].Start, kGranule);
    // Written back, the reserved row is allocated in the volume bitmap.
    ASSERT_EQ(f.global->PersistFilteredView(f.ctx), api::kOk);
    Result st = api::kOk;
    const auto bits = VolumeBitmap(f, RANGE{0, 2 * kGranule}, &st);
    ASSERT_EQ(st, api::kOk);
    EXPECT_TRUE(bits[0]);
    EXPECT_TRUE(bits[kGranule - 1]);
    // 16384 to 16393 were allocated, so bit 16393 is the last one set and 16394 the first clear
    // one.
    EXPECT_TRUE(bits[kGranule + 9]);
    EXPECT_FALSE(bits[kGranule + 10]);
}

// Repeats one allocation with f.memory.allow raised by one each round until the call succeeds, so
// that failures at successive points are met. Each round has its own fixture, because a failed
// round may have changed the view.
TEST(GlobalAllocator, OutOfMemoryChangesNothing) {
    bool succeeded = false;
    int64_t failures = 0;
    for (int64_t allow = 0; allow < 200 && !succeeded; ++allow) {
        GlobalFixture f(4096, kClusters);
        ASSERT_TRUE(f.ready());
        ASSERT_EQ(f.AddRange(0, 2 * kGranule, true), api::kOk);
        ASSERT_EQ(f.ctx->Commit(), api::kOk);
        const uint64_t freeBefore = f.global->GetFreeClusterCount();
        RANGE runs[4];
        f.memory.allow = allow;
        const Result st =
            f.global->AllocateLcns(f.ctx, runs, RANGE{0, 40}, 0, TierMediaAny, nullptr);
        // Back to -1 before anything is checked, so that the Abort and the queries below do not
        // run under the limit as well.
        f.memory.allow = -1;
        if (st == api::kOk) {
            succeeded = true;
            EXPECT_EQ(TotalOf(runs), 40u);
            continue;
        }
        ++failures;
        SCOPED_TRACE(testing::Message() << "allow " << allow << " status " << std::hex << st);
        EXPECT_EQ(TotalOf(runs), 0u);
        // What a failed operation took goes with its transaction.
        ASSERT_EQ(f.ctx->Abort(), api::kOk);
        EXPECT_EQ(f.global->GetFreeClusterCount(), freeBefore);
        EXPECT_FALSE(f.Allocated(RANGE{0, 2 * kGranule}));
    }
    // Both ends are needed: the loop must have reached a success within 200 rounds, and at least
    // one round must have failed, or the failure checks above never ran.
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 0);
}

// Without a repair the call returns kNtFailoverFailed, marks the volume as needing a check and
// clears ctx->Triage. The test does not free the context itself after the call.
TEST(GlobalAllocator, TriageWithoutRepairKeepsRowsAndMarksTheVolume) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, kGranule, true), api::kOk);
    // A corrupt child the table met, no repair asked.
    f.ctx->Triage = SmsTriageContextNonOpaque::Create(&f.memory);
    ASSERT_NE(f.ctx->Triage, nullptr);
    EXPECT_EQ(f.global->TriageCorruptChildMAA(f.ctx), api::kNtFailoverFailed);
    EXPECT_EQ(f.ctx->Triage, nullptr);
    EXPECT_NE(f.fs->GetVolumeFlags() & kRefs3VolumeNeedsCheck, 0u);
    // A stretch without a row would read as allocated, so this answer shows that the free row was
    // kept.
    EXPECT_FALSE(f.Allocated(RANGE{0, kGranule}));
    // No context at all: the same answer.
    EXPECT_EQ(f.global->TriageCorruptChildMAA(f.ctx), api::kNtFailoverFailed);
}

// Frees in two steps, as the delete queue does: the caller clears the bits in the row, then the
// allocator's fast calls bring the counters into line. Bits and counters are separate, so doing
// only one of the two leaves the row's FreeCount wrong.
TEST(GlobalAllocator, DeleteQueueFreesThroughBitmapRows) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, 2 * kGranule, false), api::kOk);
    const uint64_t freeBefore = f.global->GetFreeClusterCount();
    // An allocated range row gets a bitmap row for the granule being freed.
    SmsAllocationRegion* r = nullptr;
    // The 10 clusters asked for widen to the whole granule [16384, 32768). The new row starts with
    // FreeCount 0, as all of it was allocated, and is dirty so that it will be written back.
    ASSERT_EQ(
        f.global->PopulateAndCreateBitmapRegionInFilteredView(f.ctx, RANGE{kGranule + 5, 10}, &r),
        api::kOk);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->IsBitmap());
    EXPECT_EQ(r->Start, kGranule);
    EXPECT_EQ(r->Length, kGranule);
    EXPECT_EQ(r->FreeCount, 0u);
    EXPECT_NE(r->Flags & kRefs3RegionDirty, 0u);
    // The delete queue cleared the bits already; the fast free counts them.
    for (uint64_t c = 5; c < 15; ++c) {
        // A set bit means allocated, so freeing clears it. Clusters 5 to 14 of the row span two
        // bytes: bits 5 to 7 of byte 0 and bits 0 to 6 of byte 1.
        r->Bitmap()[c / 8] &= uint8_t(~(1u << (c % 8)));
    }
    RANGE freed{kGranule + 5, 10};
    ASSERT_EQ(f.global->FreeLcnsFromBitmapFast(f.ctx, freed, false, nullptr, r), api::kOk);
    // The range is consumed: its length comes back as 0 when all of it was handled. The bits were
    // clear before the call, so the 10 clusters are counted on the caller's word.
    EXPECT_EQ(freed.Length, 0u);
    EXPECT_EQ(r->FreeCount, 10u);
    EXPECT_EQ(f.global->GetFreeClusterCount(), freeBefore + 10);
    EXPECT_EQ(f.global->FreedSinceCheckpoint(), 10u);
    // This call gets no range at all, only the numbers 3 and 2, and adds their sum: FreeCount goes
    // from 10 to 15 and the volume's free count follows.
    ASSERT_EQ(f.global->FreeLcnsFromBitmapFastest(f.ctx, 3, 2, nullptr, r, nullptr), api::kOk);
    EXPECT_EQ(r->FreeCount, 15u);
    EXPECT_EQ(f.global->GetFreeClusterCount(), freeBefore + 15);
    // The other granule is still wholly allocated.
    EXPECT_TRUE(f.Allocated(RANGE{0, 1}));
    EXPECT_FALSE(f.Allocated(RANGE{kGranule + 5, 10}));
}

// Unmasking clears the bits of the freed clusters in a row of the view and drops the row's
// exhausted flag, so that the row is open to the search again.
TEST(GlobalAllocator, UnmaskingMakesFreedClustersAllocatable) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddBitmap(0, kGranule, RANGE{0, 64}, false), api::kOk);
    SmsAllocationRegion* r = nullptr;
    ASSERT_EQ(f.global->PopulateAndPinRowInFilteredView(f.ctx, RANGE{0, 1}, &r, nullptr), api::kOk);
    ASSERT_NE(r, nullptr);
    // Set by hand, so that the check below shows the flag being removed rather than never having
    // been there.
    r->Flags |= kRefs3RegionExhausted;
    CmsContainerRangeMap* freed = CmsContainerRangeMap::Create(&f.memory, 14, 16);
    ASSERT_NE(freed, nullptr);
    ASSERT_EQ(freed->AddRange(f.ctx, RANGE{8, 16}, nullptr, 0, 0, 0, false, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(f.global->UnmaskRangesFromFilteredView(f.ctx, freed), api::kOk);
    // The row is looked up again instead of being read through the earlier pointer, so nothing
    // rests on that pointer outliving the call.
    ASSERT_EQ(f.global->PopulateAndPinRowInFilteredView(f.ctx, RANGE{0, 1}, &r, nullptr), api::kOk);
    EXPECT_EQ(r->Flags & kRefs3RegionExhausted, 0u);
    for (uint64_t c = 0; c < 64; ++c) {
        // Of the 64 allocated clusters only [8, 24) were freed: 8 to 23 are clear, the ones on
        // both sides still set.
        EXPECT_EQ((r->Bitmap()[c / 8] >> (c % 8) & 1) != 0, c < 8 || c >= 24) << c;
    }
    freed->DeleteAll();
    delete freed;
}

// The limit itself is still kept: with exactly kRefs3GlobalViewPurgeRows rows the view stays as it
// was, with one more it is emptied after the write-back.
TEST(GlobalAllocator, ALargeViewIsPurgedOnceWrittenBack) {
    for (const uint32_t rows : {kRefs3GlobalViewPurgeRows, kRefs3GlobalViewPurgeRows + 1}) {
        GlobalFixture f(4096, kClusters);
        ASSERT_TRUE(f.ready());
        // Free one-cluster range rows with a cluster without a row between.
        for (uint32_t i = 0; i < rows; ++i) {
            // The rows sit at 0, 2, 4 and so on. The cluster left out between them keeps any two
            // from adjoining, so the view holds as many rows as were made.
            ASSERT_EQ(CmsRegionFactory::CreateRegion(
                          f.ctx, f.global->GetTable(), &f.global->FilteredView(), f.global,
                          RANGE{2 * uint64_t{i}, 1}, kRefs3RegionRange,
                          CmsRegionFactory::kCreateNoUndo, nullptr, nullptr, nullptr, nullptr),
                      api::kOk);
        }
        ASSERT_EQ(f.global->FilteredView().Lite().Count(), rows);
        ASSERT_EQ(f.global->PersistFilteredView(f.ctx), api::kOk);
        EXPECT_EQ(f.global->FilteredView().Lite().Count(),
                  rows > kRefs3GlobalViewPurgeRows ? 0u : rows);
        // The table answers for the rows either way.
        EXPECT_FALSE(f.Allocated(RANGE{2 * uint64_t{rows - 1}, 1}));
        // The cluster just before the last row belongs to no row and so reads as allocated. With
        // the check before it this shows that the table got the rows one by one, not as one long
        // stretch.
        EXPECT_TRUE(f.Allocated(RANGE{2 * uint64_t{rows - 1} - 1, 1}));
    }
}

// Puts a small allocator on top of the global one and lets it fetch its first region from there.
// It starts empty, so its first allocation can succeed only if the global allocator hands clusters
// down.
TEST(GlobalAllocator, ASmallAllocatorGrowsFromIt) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, 2 * kGranule, true), api::kOk);
    const uint64_t count = kClusters;
    ASSERT_EQ(f.strategy->SetupMetadataMap(f.ctx, 0, count, count, false), api::kOk);
    api::IBaseMemoryManager* mm = &f.memory;
    const uint32_t perPage = f.fs->GetClustersPerMetadataPage();
    auto* small = new (mm) CmsAllocatorBase(mm, f.global, false, false, kGranule, perPage);
    ASSERT_NE(small, nullptr);
    RANGE rootRuns[4];
    uint64_t hint = 0;
    // The root page of the small allocator's table needs a place first; it comes from f.pages and
    // not from the allocator that is being set up.
    ASSERT_EQ(f.pages->AllocateLcns(f.ctx, rootRuns, RANGE{0, perPage}, kRefs3AllocMetadata,
                                    TierMediaAny, &hint),
              api::kOk);
    LcnTuple tuple{};
    for (uint32_t i = 0; i < perPage; ++i) {
        // The tuple names each cluster of the page, counted on from the start of the first run.
        tuple.Lcn[i] = rootRuns[0].Start + i;
    }
    CmsCowRootComposite* composite = nullptr;
    ASSERT_EQ(CmsCowRootComposite::Create(f.fs, nullptr, tuple, perPage, &composite), api::kOk);
    const SmsBigIdentifier id{0, kRefs3SmallAllocatorTable};
    ASSERT_EQ(small->InitializeAllocator(f.ctx, composite, f.pages, nullptr,
                                         kRefs3SmallAllocatorTable, &id, false, TierMediaAny),
              api::kOk);
    // A new volume's allocators being set up: the empty small allocator
    // takes a region from the global one, in the metadata band.
    f.ctx->CoreFlags |= kRefs3CoreInitAllocators;
    RANGE runs[4];
    const Result st = small->AllocateLcns(f.ctx, runs, RANGE{0, perPage}, kRefs3AllocMetadata,
                                          TierMediaAny, nullptr);
    // The flag is cleared before the status is checked, so a failing ASSERT cannot leave it set;
    // that is why the status is kept in st.
    f.ctx->CoreFlags &= uint8_t(~kRefs3CoreInitAllocators);
    ASSERT_EQ(st, api::kOk);
    EXPECT_EQ(TotalOf(runs), perPage);
    EXPECT_LT(runs[0].Start, kGranule);
    EXPECT_TRUE(f.Allocated(runs[0]));
    // The region taken from the global allocator counts as used there, and as metadata in its
    // summary, even though the small allocator has handed out only one page.
    EXPECT_LT(f.global->GetFreeClusterCount(), 2 * kGranule);
    EXPECT_GT(f.global->Summary().MetadataClusters, 0u);
    // Undone while the small allocator and its root still exist; only then are they released.
    f.ctx->Abort();
    small->Release();
    composite->Release();
}

// A cached free run that is long enough decides where the search starts, ahead of the allocator's
// own hint. The cache only guides: the clusters are still taken from the rows, and what was taken
// has to leave the cache.
TEST(GlobalAllocator, CachedFreeRunsGuideTheSearch) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, kClusters, true), api::kOk);
    const uint64_t count = kClusters;
    ASSERT_EQ(f.strategy->SetupMetadataMap(f.ctx, 0, count, count, false), api::kOk);
    api::IBaseMemoryManager* mm = &f.memory;
    auto* cached = new (mm) CmsCachedRuns(mm);
    ASSERT_EQ(cached->InitFromMaps(f.ctx, f.strategy->GetMetadataMap(), nullptr, 1, TierMediaHdd),
              api::kOk);
    // Two caches, one per band kind; the data band's is the one at index 1 read further down.
    ASSERT_EQ(cached->RunCount(), 2u);
    // A free run of the data band, far from the hint.
    cached->AddRange(f.ctx, RANGE{40000, 100});
    f.global->SetCachedRuns(cached);
    RANGE runs[4];
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 50}, 0, TierMediaAny, nullptr),
              api::kOk);
    EXPECT_EQ(runs[0].Start, 40000u);
    EXPECT_EQ(runs[0].Length, 50u);
    EXPECT_EQ(f.global->Statistics().CachedRunHints, 1u);
    // The clusters handed out left the cache; the rest is still there.
    SmsRangeMapEntry e{};
    CmsRangeMap* data = cached->Cache(1)->RangeMap();
    // 40000 to 40049 were handed out, so the first run left in the cache is [40050, 40100).
    ASSERT_TRUE(data->FirstAtOrAfter(f.ctx, 0, &e));
    EXPECT_EQ(e.Start, 40050u);
    EXPECT_EQ(e.Length, 50u);
    // A request longer than any cached run searches as before.
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 60}, 0, TierMediaAny, nullptr),
              api::kOk);
    // 60 clusters do not fit in the 50 cached ones, so the cache gives no hint and its counter
    // stays at 1. The start is 40050 all the same, because the ordinary search goes on behind the
    // last allocation.
    EXPECT_EQ(runs[0].Start, 40050u);
    EXPECT_EQ(f.global->Statistics().CachedRunHints, 1u);
    f.global->SetCachedRuns(nullptr);
    delete cached;
}

TEST(GlobalAllocator, WriteBackOfAFirstGranuleKeepsTheRestOfTheRow) {
    // One place in the first granule of the row, one in the middle granule and one at the very
    // end, 49147 to 49151. Writing back changes one granule of a row of three, and what lies
    // before and after it has to survive in the table.
    for (const uint64_t at : {uint64_t{100}, kGranule + 100, 3 * kGranule - 5}) {
        SCOPED_TRACE(at);
        GlobalFixture f(4096, kClusters);
        ASSERT_TRUE(f.ready());
        ASSERT_EQ(f.AddRange(0, 3 * kGranule, true), api::kOk);
        RANGE runs[4];
        uint64_t hint = at;
        ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 5}, kRefs3AllocNoTranslate,
                                         TierMediaAny, &hint),
                  api::kOk);
        ASSERT_EQ(runs[0].Start, at);
        ASSERT_EQ(f.global->PersistFilteredView(f.ctx), api::kOk);
        // Without the view the checks below see the table's rows alone, so a part lost in the
        // write-back cannot be hidden by a row still in the view.
        ASSERT_EQ(f.global->PurgeFilteredView(f.ctx), api::kOk);
        Result st = api::kOk;
        const auto bits = VolumeBitmap(f, RANGE{0, 3 * kGranule}, &st);
        ASSERT_EQ(st, api::kOk);
        for (uint64_t c = 0; c < 3 * kGranule; ++c) {
            // A lost part of the row would read as allocated, a lost allocation as free; comparing
            // every cluster catches both.
            ASSERT_EQ(bits[c], c >= at && c < at + 5) << c;
        }
        ASSERT_EQ(f.global->RebuildSummaryInformation(f.ctx), api::kOk);
        EXPECT_EQ(f.global->Summary().FreeClusters, 3 * kGranule - 5);
    }
}

// Until the write-back the table still says that [0, 32768) is wholly free, although 16484 to
// 16488 are taken in the view. The search must not believe the table where the view has a newer
// row.
TEST(GlobalAllocator, AViewRowWinsOverTheOlderTableRowUnderIt) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, 2 * kGranule, true), api::kOk);
    RANGE runs[4];
    uint64_t hint = kGranule + 100;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 5}, kRefs3AllocNoTranslate, TierMediaAny,
                                     &hint),
              api::kOk);
    // The view now holds the row cut in two; without the first part, the
    // table's row [0, 32768) must not stand for the second.
    ASSERT_EQ(alloc_detail::DeleteRegionRow(f.ctx, &f.global->FilteredView(), 0), api::kOk);
    hint = 100;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 5}, kRefs3AllocNoTranslate, TierMediaAny,
                                     &hint),
              api::kOk);
    EXPECT_GE(runs[0].Start, kGranule);
    // With the first part gone the run has to come from the second granule, and it must not start
    // on one of the five clusters taken there.
    EXPECT_FALSE(runs[0].Start >= kGranule + 100 && runs[0].Start < kGranule + 105);
}

// Writing back also tells the analyzer how full each region is. The regions are numbered by
// granule: slot 0 stays empty and goes to band 0, slot 1 gets 1639 allocated clusters.
TEST(GlobalAllocator, WriteBackFilesRegionsIntoTheAnalyzersBands) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    auto* analyzer =
        new (static_cast<api::IBaseMemoryManager*>(&f.memory)) CmsVolumeAnalyzer(&f.memory, f.fs);
    ASSERT_EQ(analyzer->Init(f.fs), api::kOk);
    f.global->SetVolumeAnalyzer(analyzer);
    ASSERT_EQ(f.AddRange(0, 2 * kGranule, true), api::kOk);
    RANGE runs[4];
    uint64_t hint = kGranule;
    // A tenth of 16384 is 1638.4, so 1639 is the smallest count above a tenth.
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 1639}, kRefs3AllocNoTranslate,
                                     TierMediaAny, &hint),
              api::kOk);
    ASSERT_EQ(f.global->PersistFilteredView(f.ctx), api::kOk);
    EXPECT_TRUE(analyzer->SlotInBand(0, 0));
    EXPECT_TRUE(analyzer->SlotInBand(1, 2));
    EXPECT_FALSE(analyzer->SlotInBand(2, 9));  // no row there was written
    f.global->SetVolumeAnalyzer(nullptr);
    // Destroyed only after the allocator has let go of it, and before the fixture whose memory
    // manager it was made from.
    analyzer->Destroy();
}

// With 65536-byte clusters a region still covers 64 MiB, which is 1024 clusters; code that assumed
// 16384 would put the metadata band over the whole volume of 8192.
TEST(GlobalAllocator, LargeClustersUseTheirOwnGranule) {
    // 64 KiB clusters: regions and bands of 1024 clusters.
    GlobalFixture f(65536, 8192);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.fs->GetRegionGranularity(), 1024u);
    ASSERT_EQ(f.AddRange(0, 8192, true), api::kOk);
    const uint64_t count = 8192;
    ASSERT_EQ(f.strategy->SetupMetadataMap(f.ctx, 0, count, count, false), api::kOk);
    RANGE meta[4];
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, meta, RANGE{0, 1}, kRefs3AllocMetadata, TierMediaAny,
                                     nullptr),
              api::kOk);
    EXPECT_LT(meta[0].Start, 1024u);
    RANGE data[4];
    uint64_t hint = 3000;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, data, RANGE{0, 10}, kRefs3AllocNoTranslate,
                                     TierMediaAny, &hint),
              api::kOk);
    EXPECT_EQ(data[0].Start, 3000u);
    ASSERT_EQ(f.global->PersistFilteredView(f.ctx), api::kOk);
    Result st = api::kOk;
    const auto bits = VolumeBitmap(f, RANGE{0, 8192}, &st);
    ASSERT_EQ(st, api::kOk);
    for (uint64_t c = 0; c < 8192; ++c) {
        // Where in the band the metadata cluster lands is left open, so its place is taken from
        // the result; the data clusters follow the hint exactly.
        const bool want = c == meta[0].Start || (c >= 3000 && c < 3010);
        ASSERT_EQ(bits[c], want) << c;
    }
}

// Unmasks one container's trimmed ranges and reports how many clusters that were and the lowest of
// them, here 6 and 16388.
TEST(GlobalAllocator, TrimmedRangesAreUnmaskedPerContainer) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddBitmap(kGranule, kGranule, RANGE{kGranule, 64}, false), api::kOk);
    SmsAllocationRegion* r = nullptr;
    // Brings the row into the view first, since the unmasking works on the view's rows.
    ASSERT_EQ(f.global->PopulateAndPinRowInFilteredView(f.ctx, RANGE{kGranule, 1}, &r, nullptr),
              api::kOk);
    CmsContainerRangeMap* trimmed = CmsContainerRangeMap::Create(&f.memory, 14, 16);
    ASSERT_NE(trimmed, nullptr);
    ASSERT_EQ(
        trimmed->AddRange(f.ctx, RANGE{kGranule + 4, 6}, nullptr, 0, 0, 0, false, nullptr, nullptr),
        api::kOk);
    RANGE rest{0, kClusters};
    RANGE hit{};
    SmsContainerRangeMapCursor cursor{};
    // The walk is used only to reach the container: cursor.Head is what the unmasking takes, while
    // rest and hit are not read afterwards.
    ASSERT_TRUE(trimmed->EnumerateAllMappedRanges(&rest, &hit, &cursor));
    ASSERT_NE(cursor.Head, nullptr);
    uint64_t count = 0;
    // Starts at the largest value, so that any cluster found is lower.
    uint64_t lowest = ~uint64_t{0};
    ASSERT_EQ(f.global->UnmaskTrimRangesFromFilteredView(f.ctx, cursor.Head, &count, &lowest),
              api::kOk);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(lowest, kGranule + 4);
    ASSERT_EQ(f.global->PopulateAndPinRowInFilteredView(f.ctx, RANGE{kGranule, 1}, &r, nullptr),
              api::kOk);
    for (uint64_t c = 0; c < 64; ++c) {
        // Bit c is cluster 16384 + c, so the trimmed range [16388, 16394) clears bits 4 to 9.
        EXPECT_EQ((r->Bitmap()[c / 8] >> (c % 8) & 1) != 0, c < 4 || c >= 10) << c;
    }
    trimmed->DeleteAll();
    delete trimmed;
}

TEST(GlobalAllocator, ANewVolumesLayout) {
    // The same layout for both cluster sizes: 65536 clusters with regions of 16384, and 8192
    // clusters with regions of 1024.
    for (const uint32_t clusterSize : {4096u, 65536u}) {
        SCOPED_TRACE(clusterSize);
        const uint64_t clusters = clusterSize == 4096 ? kClusters : 8192;
        GlobalFixture f(clusterSize, clusters);
        ASSERT_TRUE(f.ready());
        const uint64_t granule = f.fs->GetRegionGranularity();
        // One wholly free region over the volume; the fixed places taken
        // cluster by cluster; the log as one run of a whole region.
        ASSERT_EQ(f.AddRange(0, clusters, true), api::kOk);
        ASSERT_EQ(f.strategy->SetupMetadataMap(f.ctx, 0, clusters, clusters, false), api::kOk);
        ASSERT_EQ(f.global->MarkLcnsAllocated(f.ctx, RANGE{0, 36}), api::kOk);
        ASSERT_EQ(f.global->MarkLcnsAllocated(f.ctx, RANGE{clusters - 4, 4}), api::kOk);
        RANGE log[4];
        uint64_t hint = 0;
        // The first region has already lost 36 clusters, so a run of a whole region cannot be that
        // region. The test does not fix where the run lies and takes its start from log[0].
        ASSERT_EQ(f.global->AllocateLcns(
                      f.ctx, log, RANGE{0, granule},
                      kRefs3AllocMetadata | kRefs3AllocContiguous | kRefs3AllocNoTranslate,
                      TierMediaAny, &hint),
                  api::kOk);
        EXPECT_EQ(log[0].Length, granule);
        EXPECT_EQ(log[1].Length, 0u);
        // 36 + 4 fixed clusters and the log: 49112 of 65536 stay free with small clusters, 7128 of
        // 8192 with large ones.
        EXPECT_EQ(f.global->GetFreeClusterCount(), clusters - 40 - granule);
        ASSERT_EQ(f.global->PersistFilteredView(f.ctx), api::kOk);
        Result st = api::kOk;
        const auto bits = VolumeBitmap(f, RANGE{0, clusters}, &st);
        ASSERT_EQ(st, api::kOk);
        uint64_t set = 0;
        for (uint64_t c = 0; c < clusters; ++c) {
            const bool want =
                c < 36 || c >= clusters - 4 || (c >= log[0].Start && c < log[0].Start + granule);
            ASSERT_EQ(bits[c], want) << c;
            // Counted apart from the comparison: the total equals 40 + granule only if the log
            // overlaps none of the fixed places.
            set += bits[c] ? 1 : 0;
        }
        EXPECT_EQ(set, 40 + granule);
        ASSERT_EQ(f.global->RebuildSummaryInformation(f.ctx), api::kOk);
        EXPECT_EQ(f.global->Summary().TotalClusters, clusters);
        EXPECT_EQ(f.global->Summary().FreeClusters, clusters - 40 - granule);
    }
}

// A write-back inside a transaction does not make its allocations final. Abort has to undo 16391
// to 16420 even though the table already shows them as allocated and the view no longer holds
// their row.
TEST(GlobalAllocator, AbortAfterTheViewWasWrittenBackAndPurged) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, 2 * kGranule, true), api::kOk);
    // The free row belongs to the committed state, so Abort returns to a volume with all 32768
    // clusters free.
    ASSERT_EQ(f.ctx->Commit(), api::kOk);
    RANGE runs[4];
    uint64_t hint = kGranule + 7;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 30}, kRefs3AllocNoTranslate,
                                     TierMediaAny, &hint),
              api::kOk);
    ASSERT_EQ(f.global->PersistFilteredView(f.ctx), api::kOk);
    ASSERT_EQ(f.global->PurgeFilteredView(f.ctx), api::kOk);
    EXPECT_TRUE(f.Allocated(RANGE{kGranule + 7, 30}));
    // The rows come back from the table into the view to be freed.
    ASSERT_EQ(f.ctx->Abort(), api::kOk);
    EXPECT_FALSE(f.Allocated(RANGE{kGranule + 7, 30}));
    EXPECT_EQ(f.global->GetFreeClusterCount(), 2 * kGranule);
}

// Freed clusters count as free at once but stay out of reach while the recently freed map lists
// them. The allocation is [16424, 16444), and its middle part [16429, 16439) is freed.
TEST(GlobalAllocator, FreesFromTheDeleteQueue) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddRange(0, 2 * kGranule, true), api::kOk);
    RANGE runs[4];
    uint64_t hint = kGranule + 40;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 20}, kRefs3AllocNoTranslate,
                                     TierMediaAny, &hint),
              api::kOk);
    ASSERT_EQ(f.ctx->Commit(), api::kOk);
    const uint64_t freeBefore = f.global->GetFreeClusterCount();
    // Freed, and recorded as freed until the checkpoint.
    CmsContainerRangeMap* freed = CmsContainerRangeMap::Create(&f.memory, 14, 16);
    ASSERT_NE(freed, nullptr);
    f.global->SetRecentlyFreedMap(0, freed);
    const RANGE part{kGranule + 45, 10};
    ASSERT_EQ(f.global->FreeLcns(f.ctx, &part, 1, 0, nullptr, nullptr), api::kOk);
    // The test enters the range into the map itself, after FreeLcns has changed the rows and
    // counters.
    ASSERT_EQ(freed->AddRange(f.ctx, part, nullptr, 0, 0, 0, false, nullptr, nullptr), api::kOk);
    EXPECT_EQ(f.global->GetFreeClusterCount(), freeBefore + 10);
    EXPECT_FALSE(f.Allocated(part));
    EXPECT_TRUE(f.Allocated(RANGE{kGranule + 40, 5}));
    // Not handed out while the map holds them; after the checkpoint it does.
    hint = kGranule + 45;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 5}, kRefs3AllocNoTranslate, TierMediaAny,
                                     &hint),
              api::kOk);
    // From 16429 on, 10 clusters are held by the map and the next 5 are still allocated, so the
    // first usable one is 16444.
    EXPECT_EQ(runs[0].Start, kGranule + 60);
    f.global->SetRecentlyFreedMap(0, nullptr);
    freed->DeleteAll();
    hint = kGranule + 45;
    ASSERT_EQ(f.global->AllocateLcns(f.ctx, runs, RANGE{0, 5}, kRefs3AllocNoTranslate, TierMediaAny,
                                     &hint),
              api::kOk);
    EXPECT_EQ(runs[0].Start, kGranule + 45);
    // A stretch without a row, and a second free of the same clusters.
    const RANGE gap{3 * kGranule + 10, 3};
    ASSERT_EQ(f.global->FreeLcns(f.ctx, &gap, 1, 0, nullptr, nullptr), api::kOk);
    EXPECT_FALSE(f.Allocated(gap));
    // Freeing into a stretch without a row makes just those 3 clusters free; the cluster before
    // them is still allocated.
    EXPECT_TRUE(f.Allocated(RANGE{3 * kGranule + 9, 1}));
    const uint64_t freeNow = f.global->GetFreeClusterCount();
    ASSERT_EQ(f.global->FreeLcns(f.ctx, &gap, 1, 0, nullptr, nullptr), api::kOk);
    // A repeated free succeeds but must not count the clusters again, or the free count would grow
    // beyond what the rows hold.
    EXPECT_EQ(f.global->GetFreeClusterCount(), freeNow);
    // Nothing outside the volume.
    const RANGE beyond{kClusters - 2, 5};
    // The range starts inside the volume, at 65534, and runs 3 clusters past its end; it is
    // refused rather than cut.
    EXPECT_EQ(f.global->FreeLcns(f.ctx, &beyond, 1, 0, nullptr, nullptr), api::kNtInvalidParameter);
    delete freed;
}

// The bands are kept as seven slots and one more word inside the summary's raw bytes, so their
// layout is fixed and the tests write it directly.
TEST(GlobalAllocator, MetadataBandsInTheSummarysSlots) {
    GlobalFixture f(4096, kClusters);
    ASSERT_TRUE(f.ready());
    using Regions = CmsGlobalAllocator::SmsMetadataRegions;
    // Copies bytes, as Rest is plain storage and not a Regions object. It replaces all slots and
    // the word behind them at once.
    auto put = [&](const Regions& r) {
        std::memcpy(f.global->Summary().Rest + CmsGlobalAllocator::kMetadataSlotsOffset, &r,
                    sizeof(r));
    };
    // The slots sit at summary offset 0x38, the word behind them at 0xA8.
    static_assert(CmsGlobalAllocator::kMetadataSlotsOffset + 0x28 == 0x38);
    static_assert(sizeof(Regions) == 7 * 16 + 8);
    static_assert(0x38 + sizeof(Regions) <= kRefs3AllocatorSummaryBytes);
    // The first free slot; a band of the same start replaces its slot.
    f.global->RecordMetadataRegion(RANGE{0, 100});
    f.global->RecordMetadataRegion(RANGE{500, 10});
    // Start 0 is already in slot 0, so only its length changes to 200 and slot 2 stays empty.
    f.global->RecordMetadataRegion(RANGE{0, 200});
    Regions r = f.global->MetadataRegions();
    EXPECT_EQ(r.Slots[0].Start, 0u);
    EXPECT_EQ(r.Slots[0].Length, 200u);
    EXPECT_EQ(r.Slots[1].Start, 500u);
    EXPECT_EQ(r.Slots[2].Length, 0u);
    EXPECT_TRUE(f.global->SummaryChanged());
    // Every slot taken by another band: the seventh loses its length when the
    // word behind is 0, nothing changes otherwise.
    for (uint32_t i = 0; i < CmsGlobalAllocator::kMetadataSlots; ++i) {
        // Starts 1000 to 1060, none equal to the 9000 recorded next, so there is neither a slot to
        // replace nor a free one.
        r.Slots[i] = RANGE{1000 + 10 * uint64_t{i}, 5};
    }
    r.After = 0;
    put(r);
    f.global->RecordMetadataRegion(RANGE{9000, 7});
    EXPECT_EQ(f.global->MetadataRegions().Slots[6].Length, 0u);
    r.After = 1;
    // Writing r again restores the seventh slot's length of 5, which the call before had set to 0
    // in the summary but not in this copy.
    put(r);
    f.global->RecordMetadataRegion(RANGE{9000, 7});
    EXPECT_EQ(f.global->MetadataRegions().Slots[6].Length, 5u);
}

}  // namespace
}  // namespace VOZD
