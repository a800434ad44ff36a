// The child allocators over a real allocator table: batches kept in cached
// runs, the order runs are handed out in, the next hint, frees, the
// recently-freed mask and its 16-bit stamps, growth from the parent, and
// failures (disk full, no memory, abort) that leave the table as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/tests/alloc_kit.h"

namespace {

using namespace VOZD;
using alloc_test::ChildKit;
using alloc_test::Row;
using alloc_test::Total;

// Batch size here is 252 clusters: the largest multiple of the 4-cluster metadata page that stays
// under 256. The region covers 1024..1535, so the batch is 1024..1275 and the first request gets
// 1024..1027.
TEST(Refs3ChildAllocator, FirstRequestTakesABatchAndLaterOnesComeFromIt) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 512);
    ASSERT_EQ(k.alloc->Summary().TotalClusters, 512u);
    ASSERT_EQ(k.alloc->Summary().FreeClusters, 512u);
    RANGE runs[4];
    ASSERT_EQ(k.Allocate(4, runs), api::kOk);
    EXPECT_EQ(runs[0].Start, 1024u);
    EXPECT_EQ(runs[0].Length, 4u);
    EXPECT_EQ(k.alloc->CachedClusters(), 252u);
    EXPECT_EQ(k.alloc->CachedConsumed(), 4u);
    // The whole batch leaves the summary at once, not just the four clusters handed out. The
    // summary and the table therefore agree with each other, and the 248 unused clusters are known
    // only to the cache.
    EXPECT_EQ(k.alloc->Summary().FreeClusters, 512u - 252u);
    ASSERT_EQ(k.Commit(), api::kOk);
    std::vector<Row> rows = k.TableRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].freeCount, 512 - 252);
    // Cluster 1275 is the last of the batch and 1276 the first one past it, so this pair of checks
    // pins the batch's end exactly.
    EXPECT_TRUE(alloc_test::Bit(rows[0], 1024 + 251));
    EXPECT_FALSE(alloc_test::Bit(rows[0], 1024 + 252));

    // The next page comes from the batch: the table does not change.
    ASSERT_EQ(k.Allocate(4, runs), api::kOk);
    EXPECT_EQ(runs[0].Start, 1028u);
    EXPECT_EQ(k.alloc->CachedConsumed(), 8u);
    ASSERT_EQ(k.Commit(), api::kOk);
    EXPECT_EQ(k.TableRows(), rows);
}

}  // namespace

namespace {

// Clear bits of the table's rows: what the summary's free count must say.
uint64_t ClearBitsOf(const std::vector<Row>& rows) {
    // Counts from the bitmaps themselves and ignores each row's freeCount, so a test can catch a
    // summary that has drifted from the bits. Bit takes the absolute cluster number, hence the
    // loop from r.start.
    uint64_t n = 0;
    for (const Row& r : rows) {
        for (uint64_t c = r.start; c < r.start + r.length; ++c) {
            n += alloc_test::Bit(r, c) ? 0 : 1;
        }
    }
    return n;
}

// Builds the used list for AddRegion. The numbers are offsets within the region, not cluster
// numbers: AllBut(8, {}) is 0..7, a full region, and AllBut(64, {3}) leaves only the region's
// fourth cluster free.
std::vector<uint64_t> AllBut(uint64_t length, const std::vector<uint64_t>& free) {
    std::vector<uint64_t> used;
    for (uint64_t c = 0; c < length; ++c) {
        if (std::find(free.begin(), free.end(), c) == free.end()) {
            used.push_back(c);
        }
    }
    return used;
}

// The expected batch is the smaller of the free count and 255, rounded down to a multiple of N.
// With N = 4, 1000 free gives 252 and 100 free gives 100; with N = 1, 1000 free gives 255.
TEST(Refs3ChildAllocator, BatchIsTheFreeCountCutToWholePages) {
    struct Case {
        uint32_t clusterSize;
        uint64_t clusters;
        uint64_t regionStart;
        uint64_t free;
        uint64_t batch;
    };
    const Case cases[] = {
        {4096, 4096, 1024, 1000, 252},  // N = 4
        {4096, 4096, 1024, 100, 100},
        {65536, 1152, 128, 1000, 255},  // N = 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clusterSize << " " << c.free);
        ChildKit k(c.clusterSize, c.clusters);
        k.Make();
        k.AddRegion(c.regionStart, c.free);
        // One page's worth is requested, so the request itself fits in each case's batch and does
        // not influence the batch size.
        const uint64_t n = k.fs->GetClustersPerMetadataPage();
        RANGE runs[4];
        ASSERT_EQ(k.Allocate(n, runs), api::kOk);
        EXPECT_EQ(k.alloc->CachedClusters(), c.batch);
        EXPECT_EQ(Total(runs), n);
        ASSERT_EQ(k.Commit(), api::kOk);
        EXPECT_EQ(k.alloc->Summary().FreeClusters, c.free - c.batch);
        // After the commit the bitmaps must give the same number as the summary. In the
        // 100-cluster case both reach zero.
        EXPECT_EQ(ClearBitsOf(k.TableRows()), c.free - c.batch);
    }
}

// Shows both sides of the limit for serving from the cache: a request equal to what is left is
// served from it, one cluster more forces a new search.
TEST(Refs3ChildAllocator, CachedRunsServeUntilShortThenTheRestGoesBack) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 512);
    RANGE runs[4];
    ASSERT_EQ(k.Allocate(4, runs), api::kOk);
    // 4 + 244 = 248 of the 252 cached clusters are now used. The four left are 1272..1275, which
    // is why the next request must start at 1272.
    ASSERT_EQ(k.Allocate(244, runs), api::kOk);
    EXPECT_EQ(runs[0].Start, 1028u);
    ASSERT_EQ(k.Commit(), api::kOk);
    const std::vector<Row> before = k.TableRows();
    // Exactly the four clusters left: no search, the table is untouched.
    ASSERT_EQ(k.Allocate(4, runs), api::kOk);
    EXPECT_EQ(runs[0].Start, 1272u);
    EXPECT_EQ(k.alloc->CachedConsumed(), 252u);
    ASSERT_EQ(k.Commit(), api::kOk);
    EXPECT_EQ(k.TableRows(), before);

    // Four left and five asked: a new batch, and the four are not lost.
    ChildKit m;
    m.Make();
    m.AddRegion(1024, 512);
    ASSERT_EQ(m.Allocate(4, runs), api::kOk);
    ASSERT_EQ(m.Allocate(244, runs), api::kOk);
    ASSERT_EQ(m.Allocate(5, runs), api::kOk);
    EXPECT_EQ(Total(runs), 5u);
    ASSERT_EQ(m.Commit(), api::kOk);
    // Before the third request 512 - 252 = 260 are free. The four leftovers go back, making 264,
    // and the new batch takes 252, leaving 12. Had the leftovers been lost, the result would be 8.
    EXPECT_EQ(m.alloc->Summary().FreeClusters, 512u - 248u - 252u);
    EXPECT_EQ(ClearBitsOf(m.TableRows()), m.alloc->Summary().FreeClusters);
}

// Runs that start on a multiple of 4 and can hold a metadata page are used before the odd pieces,
// so single clusters do not break up page allocations.
TEST(Refs3ChildAllocator, AlignedRunsAreHandedOutFirst) {
    ChildKit k;
    k.Make();
    // Free: 13, 16-19, 21, 24-27 of the region (1024 is a multiple of 4).
    k.AddRegion(1024, 32, AllBut(32, {13, 16, 17, 18, 19, 21, 24, 25, 26, 27}));
    RANGE runs[4];
    ASSERT_EQ(k.Allocate(4, runs), api::kOk);
    ASSERT_EQ(k.alloc->CachedRunCount(), 4u);
    // Expected cache order as offsets from 1024: the aligned runs first, in ascending order, then
    // the unaligned ones in descending order. The search meets them as 13, 16, 21, 24, so the
    // cache does not simply keep the order of the bitmap.
    const uint64_t order[] = {16, 24, 21, 13};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(k.alloc->CachedRuns()[i].Start, 1024 + order[i]) << i;
    }
    EXPECT_EQ(runs[0].Start, 1040u);
    EXPECT_EQ(runs[0].Length, 4u);
    // The request is met by the run at 1040 alone; the single clusters at 1037 and 1045 stay in
    // the cache.
    EXPECT_EQ(Total(runs), 4u);
    ASSERT_EQ(k.Commit(), api::kOk);
}

// The hint is set only when the batch stops before the end of its row, and then names the cluster
// right after the last one taken. Zero means there is no place in the row to continue from.
TEST(Refs3ChildAllocator, NextHintFollowsRunsThatStopInsideTheirRow) {
    struct Case {
        uint64_t length;
        std::vector<uint64_t> used;
        uint64_t hint;
    };
    const Case cases[] = {
        {16, {}, 0},              // the batch takes the row to its end
        {16, {8}, 1024 + 8 + 5},  // 8 before the hole, then 4 of the 7 after
    };
    for (const Case& c : cases) {
        ChildKit k;
        k.Make();
        k.AddRegion(1024, c.length, c.used);
        RANGE runs[4];
        ASSERT_EQ(k.Allocate(4, runs), api::kOk);
        EXPECT_EQ(k.alloc->GetNextHint(), c.hint);
        ASSERT_EQ(k.Commit(), api::kOk);
    }
}

// The result array holds four runs. When the free space is too scattered the call still returns
// kOk with fewer clusters than asked, so a caller must add up the lengths instead of relying on
// the status.
TEST(Refs3ChildAllocator, ARequestOfMoreRunsThanFourGetsFourAndTheCallerSeesIt) {
    ChildKit k;
    k.Make();
    std::vector<uint64_t> odd;
    // Each odd offset is used, which leaves 32 free runs of one cluster each; no two free clusters
    // can be joined.
    for (uint64_t c = 1; c < 64; c += 2) {
        odd.push_back(c);
    }
    k.AddRegion(1024, 64, odd);
    RANGE runs[4];
    ASSERT_EQ(k.Allocate(1, runs), api::kOk);
    const uint32_t consumed = k.alloc->CachedConsumed();
    // Guards the premise: the cache must still hold at least five clusters, so that the short
    // result below comes from the limit of four runs and not from a lack of cached space.
    ASSERT_GE(k.alloc->CachedClusters(), consumed + 5u);
    ASSERT_EQ(k.Allocate(5, runs), api::kOk);
    EXPECT_EQ(Total(runs), 4u);
    // Only the four clusters really handed out count as consumed. The fifth stays available in the
    // cache.
    EXPECT_EQ(k.alloc->CachedConsumed(), consumed + 4u);
    ASSERT_EQ(k.Commit(), api::kOk);
}

TEST(Refs3ChildAllocator, DiskFullChangesNothing) {
    ChildKit k;
    k.Make();
    RANGE runs[4];
    // Nothing has been added yet and there is no parent to grow from, so the search ends with an
    // empty table.
    EXPECT_EQ(k.Allocate(4, runs), api::kNtDiskFull);
    EXPECT_EQ(Total(runs), 0u);
    // The second way to be full: a region exists, but all eight of its clusters are used.
    k.AddRegion(1024, 8, AllBut(8, {}));
    const std::vector<Row> before = k.TableRows();
    const SmsAllocatorSummary summary = k.alloc->Summary();
    EXPECT_EQ(k.Allocate(4, runs), api::kNtDiskFull);
    EXPECT_EQ(Total(runs), 0u);
    ASSERT_EQ(k.Commit(), api::kOk);
    EXPECT_EQ(k.TableRows(), before);
    // The summary is compared byte for byte, so a change to any of its fields would show, not only
    // one to the free count.
    EXPECT_EQ(std::memcmp(&summary, &k.alloc->Summary(), sizeof(summary)), 0);
}

TEST(Refs3ChildAllocator, RunningDryGrowsFromTheParent) {
    // The kit's allocator is the parent. A child without regions grows,
    // whether or not the volume's allocators are being set up.
    for (const bool setup : {false, true}) {
        SCOPED_TRACE(setup);
        ChildKit g;
        g.Make(false, g.kit.vol.allocator);
        if (setup) {
            // The flag is set on the context after Make, so it covers only the allocation, and is
            // cleared again before the commit.
            g.ctx->CoreFlags |= kRefs3CoreInitAllocators;
        }
        RANGE runs[4];
        ASSERT_EQ(g.Allocate(4, runs), api::kOk);
        g.ctx->CoreFlags &= uint8_t(~kRefs3CoreInitAllocators);
        EXPECT_EQ(Total(runs), 4u);
        ASSERT_EQ(g.Commit(), api::kOk);
        // Space handed to the child must be marked as allocated in the parent too, or the parent
        // could give the same clusters to someone else.
        EXPECT_TRUE(g.kit.vol.allocator->IsAllocated(runs[0].Start));
    }
    ChildKit g;
    g.Make(false, g.kit.vol.allocator);
    RANGE runs[4];
    ASSERT_EQ(g.Allocate(4, runs), api::kOk);
    EXPECT_EQ(Total(runs), 4u);
    ASSERT_EQ(g.Commit(), api::kOk);
    const std::vector<Row> rows = g.TableRows();
    ASSERT_EQ(rows.size(), 1u);
    // The fresh region is the child's only row and is empty, so its first cluster is also the
    // first one handed out.
    EXPECT_EQ(rows[0].start, runs[0].Start);
    // Stamped far enough back that no recently-freed mask applies: at
    // checkpoint 0 the 16-bit stamp wraps, and one more step back keeps the
    // wrapped distance above two.
    ASSERT_EQ(g.fs->GetCheckpointSequence(), 0u);
    // In 16 bits, 0 - 3 is 0xFFFD.
    EXPECT_EQ(rows[0].stamp, 0xFFFD);
    EXPECT_TRUE(g.kit.vol.allocator->IsAllocated(runs[0].Start));
    EXPECT_EQ(g.alloc->Summary().TotalClusters, rows[0].length);
}

// Repeats the same request while letting one more memory request through each time, so the refusal
// moves step by step through the whole allocation until it succeeds.
TEST(Refs3ChildAllocator, OutOfMemoryAtAnyStepChangesNothing) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 512);
    const std::vector<Row> before = k.TableRows();
    const SmsAllocatorSummary summary = k.alloc->Summary();
    bool done = false;
    int64_t failures = 0;
    for (int64_t allow = 0; allow < 400 && !done; ++allow) {
        k.mm->allow = allow;
        RANGE runs[4];
        const api::Result st = k.Allocate(4, runs);
        // The limit is lifted at once, so that the commit, the abort and the reading of the table
        // below are not refused memory themselves.
        k.mm->allow = -1;
        if (st == api::kOk) {
            done = true;
            EXPECT_EQ(Total(runs), 4u);
            ASSERT_EQ(k.Commit(), api::kOk);
            break;
        }
        SCOPED_TRACE(allow);
        ++failures;
        EXPECT_EQ(Total(runs), 0u);
        // A failed search must not leave runs in the cache: the abort restores their bits as free,
        // and a later request served from the cache would hand out clusters the table could give
        // away again.
        EXPECT_EQ(k.alloc->CachedRunCount(), 0u);
        k.Abort();
        EXPECT_EQ(k.TableRows(), before);
        EXPECT_EQ(std::memcmp(&summary, &k.alloc->Summary(), sizeof(summary)), 0);
    }
    // If 400 rounds were not enough, the loop would end without a success and the test would have
    // covered only part of the path.
    EXPECT_TRUE(done);
    // The allocation needs memory at several steps: each refusal was seen.
    EXPECT_GT(failures, 3);
}

// The batch outlives the abort of the request that caused it. Only the four clusters handed out
// are undone; the other 248 remain taken until FreePreAllocatedLcns returns them.
TEST(Refs3ChildAllocator, AbortGivesTheRunsBackAndTheBatchRestGoesAtTheEnd) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 512);
    const std::vector<Row> before = k.TableRows();
    RANGE runs[4];
    ASSERT_EQ(k.Allocate(4, runs), api::kOk);
    ASSERT_EQ(k.Abort(), api::kOk);
    // 512 - 252 = 260 were free after the batch, and the abort adds the four back: 264, the same
    // as 512 - 248.
    EXPECT_EQ(k.alloc->Summary().FreeClusters, 512u - 248u);
    const int64_t pins = k.kit.vol.container->ReadPins();
    ASSERT_EQ(k.alloc->FreePreAllocatedLcns(k.ctx), api::kOk);
    EXPECT_EQ(k.alloc->CachedRunCount(), 0u);
    // Returning the cached runs may pin containers on the way, but each pin has to be dropped
    // again by the time the call returns.
    EXPECT_EQ(k.kit.vol.container->ReadPins(), pins);
    ASSERT_EQ(k.Commit(), api::kOk);
    EXPECT_EQ(k.alloc->Summary().FreeClusters, 512u);
    EXPECT_EQ(k.TableRows().at(0).bitmap, before.at(0).bitmap);
}

TEST(Refs3ChildAllocator, FreeingAcrossTwoRegionsFreesBoth) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 64, AllBut(64, {}));
    k.AddRegion(1088, 64, AllBut(64, {}));
    const uint64_t free0 = k.alloc->Summary().FreeClusters;
    // Covers 1080..1095, so eight clusters lie in the first region (up to 1087) and eight in the
    // second. The free has to be split at the row border.
    const RANGE range{1080, 16};
    ASSERT_EQ(k.alloc->FreeLcns(k.ctx, &range, 1, 0, nullptr, nullptr), api::kOk);
    ASSERT_EQ(k.Commit(), api::kOk);
    std::vector<Row> rows = k.TableRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].freeCount, 8);
    EXPECT_EQ(rows[1].freeCount, 8);
    for (uint64_t c = 1080; c < 1096; ++c) {
        EXPECT_FALSE(alloc_test::Bit(rows[c < 1088 ? 0 : 1], c)) << c;
    }
    // The direct neighbours on both sides stay allocated, which shows that the split did not free
    // a cluster too many.
    EXPECT_TRUE(alloc_test::Bit(rows[0], 1079));
    EXPECT_TRUE(alloc_test::Bit(rows[1], 1096));
    EXPECT_EQ(k.alloc->Summary().FreeClusters, free0 + 16);
    // Freed again: nothing to do, reported, nothing changes.
    EXPECT_EQ(k.alloc->FreeLcns(k.ctx, &range, 1, 0, nullptr, nullptr), api::kNtRetry);
    k.Abort();
    EXPECT_EQ(k.TableRows(), rows);
    // No region holds the clusters.
    const RANGE outside{3000, 4};
    EXPECT_EQ(k.alloc->FreeLcns(k.ctx, &outside, 1, 0, nullptr, nullptr), api::kNtNotFound);
    k.Abort();
}

// A row whose stamp is recent has the clusters of the recently-freed map hidden from the search.
// The row's stamp keeps only 16 bits, so the cases cover both sides of the limit, away from the
// wrap and at it.
TEST(Refs3ChildAllocator, RecentlyFreedClustersWaitTwoCheckpointsAcrossTheStampWrap) {
    struct Case {
        uint64_t checkpoint;
        uint16_t stamp;
        bool masked;
    };
    // At checkpoint 10 a stamp one back (9) still masks and two back (8) does not. At 0xFFFF,
    // where the next number wraps, two back (0xFFFD) still masks and only three back (0xFFFC) does
    // not. For 0x1FFFE just the low 16 bits, 0xFFFE, are compared.
    const Case cases[] = {
        {10, 11, true},          {10, 9, true},          {10, 8, false},
        {0xFFFF, 0xFFFF, true},  {0xFFFF, 0xFFFD, true}, {0xFFFF, 0xFFFC, false},
        {0x1FFFE, 0xFFFE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.checkpoint << " " << c.stamp);
        ChildKit k;
        k.Make();
        k.fs->SetCheckpointSequence(c.checkpoint);
        k.AddRegion(1024, 8, {}, &c.stamp);
        CmsContainerRangeMap* recent = CmsContainerRangeMap::Create(k.kit.mm(), 14, 16);
        ASSERT_NE(recent, nullptr);
        ASSERT_EQ(
            recent->AddRange(k.ctx, RANGE{1024, 4}, nullptr, 0, 0, 0, false, nullptr, nullptr),
            api::kOk);
        k.alloc->SetRecentlyFreedMap(0, recent);
        RANGE runs[4];
        ASSERT_EQ(k.Allocate(4, runs), api::kOk);
        // The map holds 1024..1027. If the mask applies, the first usable cluster is 1028; if not,
        // the map has no effect and the run starts at 1024.
        EXPECT_EQ(runs[0].Start, c.masked ? 1028u : 1024u);
        ASSERT_EQ(k.Commit(), api::kOk);
        // The mask never reaches the table: the four stay free there.
        const std::vector<Row> rows = k.TableRows();
        EXPECT_EQ(alloc_test::Bit(rows[0], 1024), !c.masked);
        // The map is taken off the allocator before it is deleted, because the allocator lives on
        // until the kit is destroyed at the end of the round.
        k.alloc->SetRecentlyFreedMap(0, nullptr);
        delete recent;
    }
}

TEST(Refs3ChildAllocator, SummaryIsWrittenBackOnlyWhenItChanged) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 64);
    ASSERT_EQ(k.alloc->CommitAllocatorSummary(k.ctx), api::kOk);
    ASSERT_EQ(k.Commit(), api::kOk);
    EXPECT_FALSE(k.alloc->SummaryChanged());
    // A clean summary writes nothing.
    ASSERT_EQ(k.alloc->CommitAllocatorSummary(k.ctx), api::kOk);
    // No undo records means that the second call did not touch the table at all, rather than
    // writing the same bytes again.
    EXPECT_FALSE(k.ctx->HasUndoRecords());
    // Read back it equals what was written.
    const SmsAllocatorSummary written = k.alloc->Summary();
    // Spoils the copy in memory on purpose. Without this the comparison below would pass even if
    // nothing were read from the table.
    k.alloc->Summary().FreeClusters = 0;
    ASSERT_EQ(k.alloc->InitializeAllocatorSummary(k.ctx, true), api::kOk);
    EXPECT_EQ(std::memcmp(&written, &k.alloc->Summary(), sizeof(written)), 0);
    EXPECT_EQ(k.alloc->Summary().TotalClusters, 64u);
    k.ctx->Release();

    // Root data shorter than the summary: refused, the summary kept.
    refs3_test::TableOptions o;
    o.keyType = 3;  // range keys
    o.rootDataSize = 100;
    refs3_test::SchemaRecord shortSchema = refs3_test::MakeSchema(o);
    // Declared after shortSchema, so the kit is destroyed first and its table does not outlive the
    // schema it was made with.
    ChildKit s;
    s.Make(false, nullptr, shortSchema.Get());
    // A marker value: if the refused read had overwritten the summary before checking the size, 77
    // would be gone.
    s.alloc->Summary().FreeClusters = 77;
    EXPECT_EQ(s.alloc->InitializeAllocatorSummary(s.ctx, true), api::kNtFileCorrupt);
    EXPECT_EQ(s.alloc->Summary().FreeClusters, 77u);
    s.ctx->Release();
}

// The question is answered on the careful side: a cluster counts as allocated if its bit is set,
// if no row describes it, or if it lies in a reserved range.
TEST(Refs3ChildAllocator, IsAnyAllocatedSeesBitsMissingRowsAndReservedRanges) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 64, {5});
    CmsRangeMap reserved(k.kit.mm());
    ASSERT_EQ(reserved.AddRange(k.ctx, RANGE{1030, 2}), api::kOk);
    k.alloc->SetReservedRangeMap(&reserved);
    struct Case {
        RANGE range;
        bool allocated;
    };
    // Offset 5 is cluster 1029, so five clusters from 1024 miss it and six reach it. 1030 is free
    // in the bitmap but reserved. 1084 + 8 ends at 1091, past the row's last cluster 1087.
    const Case cases[] = {
        {{1024, 5}, false},  {{1024, 6}, true}, {{1029, 1}, true}, {{1030, 1}, true},
        {{1032, 32}, false}, {{1084, 8}, true},  // runs past the row: no row there
        {{3000, 1}, true},
    };
    for (const Case& c : cases) {
        bool any = false;
        ASSERT_EQ(k.alloc->IsAnyAllocated(k.ctx, c.range, &any, 0, 0), api::kOk);
        EXPECT_EQ(any, c.allocated) << c.range.Start << "+" << c.range.Length;
    }
    // Detached before the map is emptied and goes out of scope, so the allocator keeps no pointer
    // to it.
    k.alloc->SetReservedRangeMap(nullptr);
    reserved.DeleteAll();
    k.ctx->Release();
}

TEST(Refs3ChildAllocator, SearchRegionFromLcnWrapsOnceThenDiskFull) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 64, AllBut(64, {}));
    // The second region has one free cluster, 1088 + 3 = 1091, and the first has none.
    k.AddRegion(1088, 64, AllBut(64, {3}));
    CmsRowWithBuffer row(k.kit.mm());
    ASSERT_EQ(k.alloc->SearchRegionFromLcn(k.ctx, 1024, nullptr, &row), api::kOk);
    EXPECT_EQ(reinterpret_cast<const SmsAllocationRegion*>(row.Row.Value)->Start, 1088u);
    // 1140 lies in the second region but beyond its only free cluster. The search runs off the end
    // of the table, starts over from the beginning and finds the same row again.
    ASSERT_EQ(k.alloc->SearchRegionFromLcn(k.ctx, 1140, nullptr, &row), api::kOk);
    EXPECT_EQ(reinterpret_cast<const SmsAllocationRegion*>(row.Row.Value)->Start, 1088u);
    RANGE last{1091, 1};
    ASSERT_EQ(k.alloc->MarkLcnsAllocated(k.ctx, last), api::kOk);
    // With 1091 taken nothing is free. Wrapping only once is what makes the search end here
    // instead of circling through full rows.
    EXPECT_EQ(k.alloc->SearchRegionFromLcn(k.ctx, 1100, nullptr, &row), api::kNtDiskFull);
    EXPECT_EQ(k.alloc->SearchRegionFromLcn(k.ctx, 0, nullptr, &row), api::kNtDiskFull);
    ASSERT_EQ(k.Commit(), api::kOk);
}

TEST(Refs3ChildAllocator, AllocateRangeTakesExactlyTheRangeOrNothing) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 64, {10});
    // 1028..1035 contains the used cluster 1034, so the whole range is refused. The bit check
    // below shows that 1028..1033 were not taken along the way.
    EXPECT_EQ(k.alloc->AllocateRange(k.ctx, RANGE{1028, 8}, 0), api::kNtAlreadyCommitted);
    ASSERT_EQ(k.alloc->AllocateRange(k.ctx, RANGE{1040, 8}, 0), api::kOk);
    ASSERT_EQ(k.Commit(), api::kOk);
    const std::vector<Row> rows = k.TableRows();
    for (uint64_t c = 1024; c < 1088; ++c) {
        EXPECT_EQ(alloc_test::Bit(rows[0], c), c == 1034 || (c >= 1040 && c < 1048)) << c;
    }
    // One cluster was used from the start and eight were taken by the range, so 55 of 64 are left.
    EXPECT_EQ(k.alloc->Summary().FreeClusters, 64u - 9u);

    // Memory refused at any step: the range is taken whole or not at all.
    const std::vector<Row> before = k.TableRows();
    const uint64_t free = k.alloc->Summary().FreeClusters;
    bool done = false;
    for (int64_t allow = 0; allow < 400 && !done; ++allow) {
        k.mm->allow = allow;
        // As in the allocation sweep, each round fails one step later. The range 1060..1065 must
        // never be partly marked after the abort.
        const api::Result st = k.alloc->AllocateRange(k.ctx, RANGE{1060, 6}, 0);
        k.mm->allow = -1;
        if (st == api::kOk) {
            done = true;
            break;
        }
        k.Abort();
        EXPECT_EQ(k.TableRows(), before) << allow;
        EXPECT_EQ(k.alloc->Summary().FreeClusters, free) << allow;
    }
    ASSERT_TRUE(done);
    ASSERT_EQ(k.Commit(), api::kOk);
    EXPECT_EQ(k.alloc->Summary().FreeClusters, free - 6);
}

TEST(Refs3ChildAllocator, PreCowForFreeCopiesTheRowsPageOnce) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 64);
    const int64_t pins = k.kit.vol.container->ReadPins();
    // The first two ranges overlap and lie in the same row. No region holds 3000, which is not an
    // error here, unlike in FreeLcns.
    const RANGE ranges[] = {{1024, 8}, {1030, 40}, {3000, 2}};
    EXPECT_EQ(k.alloc->PreCowForFree(k.ctx, ranges, 3), api::kOk);
    EXPECT_FALSE(k.alloc->IsViewInUse());
    // Each part's container was pinned and let go again.
    EXPECT_EQ(k.kit.vol.container->ReadPins(), pins);
    ASSERT_EQ(k.Commit(), api::kOk);
}

// Covers re-entry: adding a row can split a page, the split needs a new page, and that page comes
// from the allocator whose table is being changed. Bitmaps and summary must still agree
// afterwards.
TEST(Refs3ChildAllocator, AnAllocatorServesItsOwnTablesPages) {
    ChildKit k;
    k.Make(false, nullptr, nullptr, true);
    k.AddRegion(1024, 1024);
    // Enough rows that the table splits: its new pages come from the
    // allocator while it is changing its own table.
    for (uint64_t i = 0; i < 700; ++i) {
        const uint64_t start = 2048 + i;
        // The clusters are marked in the parent first, since the regions are created directly here
        // and not by growing from it.
        k.kit.vol.allocator->MarkAllocated(start, 1);
        ASSERT_EQ(CmsRegionFactory::CreateRegion(k.ctx, k.alloc->GetTable(), nullptr, k.alloc,
                                                 RANGE{start, 1}, kRefs3RegionBitmap, 0, nullptr,
                                                 nullptr, nullptr, nullptr),
                  api::kOk)
            << i;
    }
    ASSERT_EQ(k.Commit(), api::kOk);
    const std::vector<Row> rows = k.TableRows();
    ASSERT_EQ(rows.size(), 701u);
    EXPECT_EQ(ClearBitsOf(rows), k.alloc->Summary().FreeClusters);
    // The table grew a level; its pages came from the allocator's region.
    EXPECT_GE(k.alloc->GetTable()->RootLevel(), 1);
    // The one-cluster rows are each added as a row of their own; the big region, row 0, has lost
    // clusters to the table's pages.
    EXPECT_LT(rows[0].freeCount, 1024);
    RANGE runs[4];
    ASSERT_EQ(k.Allocate(4, runs), api::kOk);
    ASSERT_EQ(k.Commit(), api::kOk);
    EXPECT_EQ(ClearBitsOf(k.TableRows()), k.alloc->Summary().FreeClusters);
}

TEST(Refs3ChildAllocator, AFreeThatRunsOutOfMemoryChangesNothing) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 64, AllBut(64, {}));
    const std::vector<Row> before = k.TableRows();
    const SmsAllocatorSummary summary = k.alloc->Summary();
    // Clusters 1030..1049, all within the one full region, so the free count can only go from 0 to
    // 20 or stay at 0.
    const RANGE range{1030, 20};
    bool done = false;
    int64_t failures = 0;
    for (int64_t allow = 0; allow < 400 && !done; ++allow) {
        k.mm->allow = allow;
        const api::Result st = k.alloc->FreeLcns(k.ctx, &range, 1, 0, nullptr, nullptr);
        k.mm->allow = -1;
        if (st == api::kOk) {
            done = true;
            break;
        }
        SCOPED_TRACE(allow);
        ++failures;
        // Checked before the abort: the failed free has to switch the view off by itself.
        EXPECT_FALSE(k.alloc->IsViewInUse());
        k.Abort();
        EXPECT_EQ(k.TableRows(), before);
        EXPECT_EQ(std::memcmp(&summary, &k.alloc->Summary(), sizeof(summary)), 0);
    }
    ASSERT_TRUE(done);
    EXPECT_GT(failures, 0);
    ASSERT_EQ(k.Commit(), api::kOk);
    EXPECT_EQ(k.alloc->Summary().FreeClusters, summary.FreeClusters + 20);
    EXPECT_EQ(ClearBitsOf(k.TableRows()), k.alloc->Summary().FreeClusters);
}

// Each case breaks one property of an otherwise valid row. Allocation and lookup report a corrupt
// table, while a free reports kNtFailoverFailed, and none of them leaves the view on.
TEST(Refs3ChildAllocator, DamagedRowsAreRefusedNotTrusted) {
    struct Case {
        const char* name;
        uint64_t valueStart;
        uint64_t length;
        uint8_t bitmapOffset;
        uint16_t freeCount;
        uint32_t valueBytes;
    };
    // A valid value here is 24 bytes up to the bitmap plus 8 bytes for the bits of 64 clusters.
    // The second case cuts it to 28, so the bitmap would reach past its end.
    const uint32_t whole = 24 + 8;
    const Case cases[] = {
        {"value names other clusters", 5000, 64, 24, 10, whole},
        {"bitmap past the value", 1024, 64, 24, 10, 24 + 4},
        {"bitmap elsewhere", 1024, 64, 16, 10, whole},
        {"more free than clusters", 1024, 64, 24, 65, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildKit k;
        k.Make();
        alignas(8) uint8_t value[whole] = {};
        auto* r = reinterpret_cast<SmsAllocationRegion*>(value);
        r->Start = c.valueStart;
        r->Length = c.length;
        r->FreeCount = c.freeCount;
        r->Flags = kRefs3RegionBitmap;
        r->BitmapOffset = c.bitmapOffset;
        r->One = 1;
        // The key stays correct in all cases, so the row is found by its range and the damage
        // shows only when the value is checked against it.
        const uint64_t key[2] = {1024, 64};
        const CmsRow row(key, 16, value, c.valueBytes);
        uint64_t limit = 0;
        // The row goes straight into the table, past the region factory, which is how a value that
        // does not match its key can get there.
        ASSERT_EQ(k.alloc->GetTable()->AddToIndex(k.ctx, &row, 50, 0, nullptr, nullptr, &limit, 0),
                  api::kOk);
        ASSERT_EQ(k.Commit(), api::kOk);
        RANGE runs[4];
        EXPECT_EQ(k.Allocate(4, runs), api::kNtCorruptTable);
        EXPECT_EQ(Total(runs), 0u);
        k.Abort();
        bool any = false;
        EXPECT_EQ(k.alloc->IsAnyAllocated(k.ctx, RANGE{1030, 1}, &any, 0, 0), api::kNtCorruptTable);
        const RANGE range{1030, 2};
        EXPECT_EQ(k.alloc->FreeLcns(k.ctx, &range, 1, 0, nullptr, nullptr), api::kNtFailoverFailed);
        k.Abort();
        EXPECT_FALSE(k.alloc->IsViewInUse());
    }
}

TEST(Refs3ChildAllocator, ASearchThatFailsWithTheViewOnGivesItsRunsBack) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 8);
    // A damaged row after the good one: the search takes the first row's
    // clusters, then fails on the second.
    alignas(8) uint8_t value[32] = {};
    auto* r = reinterpret_cast<SmsAllocationRegion*>(value);
    // The key says 1032 and the value says 9000, so the row fails the check as soon as the search
    // reaches it.
    r->Start = 9000;
    r->Length = 8;
    r->Flags = kRefs3RegionBitmap;
    r->BitmapOffset = 24;
    r->FreeCount = 8;
    const uint64_t key[2] = {1032, 8};
    const CmsRow row(key, 16, value, sizeof(value));
    uint64_t limit = 0;
    ASSERT_EQ(k.alloc->GetTable()->AddToIndex(k.ctx, &row, 50, 0, nullptr, nullptr, &limit, 0),
              api::kOk);
    ASSERT_EQ(k.Commit(), api::kOk);
    // A running operation keeps the view on: no batch, no action of its own.
    k.alloc->SetAllocatorFlags(k.alloc->GetAllocatorFlags() | kRefs3AllocatorViewInUse);
    RANGE runs[4];
    // Twelve clusters cannot come from the first row's eight, so the search has to go on to the
    // damaged row with those eight already taken.
    EXPECT_EQ(k.Allocate(12, runs), api::kNtCorruptTable);
    const std::vector<Row> view = alloc_test::Rows(k.ctx, &k.alloc->FilteredView());
    ASSERT_EQ(view.size(), 1u);
    // The eight clusters are free again in the view itself, without an abort. The surrounding
    // operation goes on using that view, so runs left behind would be lost to it.
    EXPECT_EQ(view[0].freeCount, 8);
    EXPECT_EQ(k.alloc->CachedRunCount(), 0u);
    EXPECT_EQ(k.alloc->Summary().FreeClusters, 8u);
    // The test switched the view on by hand, so it also has to empty it and clear the flag itself
    // before the abort.
    k.alloc->PurgeFilteredView(k.ctx);
    k.alloc->SetAllocatorFlags(k.alloc->GetAllocatorFlags() & ~kRefs3AllocatorViewInUse);
    k.Abort();
}

// The volume's tier count, reached through a derived class (our formatter
// makes no tiered volume).
struct TierCount : CFileSystemRefs {
    // The defaults make Set(fs, 1) a full reset: it also drops the tier map and the default tier,
    // so no pointer to a test's local map stays behind.
    static void Set(CFileSystemRefs* fs, uint32_t count, CmsRangeMap* map = nullptr,
                    TIER_MEDIA_TYPE defaultTier = TierMediaAny) {
        fs->*(&TierCount::m_tierCount) = count;
        fs->*(&TierCount::m_tierMap) = map;
        fs->*(&TierCount::m_defaultTier) = defaultTier;
    }
};

TEST(Refs3ChildAllocator, OnATieredVolumeARequestSearchesItsTiersRegions) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 64);  // HDD by the map
    k.AddRegion(2048, 64);  // SSD
    CmsRangeMap tiers(k.kit.mm(), CmsRangeMap::kEqualValue);
    ASSERT_EQ(tiers.AddEntry(k.ctx, {0, 2048, TierMediaHdd}), api::kOk);
    ASSERT_EQ(tiers.AddEntry(k.ctx, {2048, 2048, TierMediaSsd}), api::kOk);
    TierCount::Set(k.fs, 2, &tiers, TierMediaHdd);
    RANGE runs[4];
    ASSERT_EQ(
        k.alloc->AllocateLcns(k.ctx, runs, RANGE{0, 4}, kRefs3AllocMetadata, TierMediaSsd, nullptr),
        api::kOk);
    EXPECT_EQ(runs[0].Start, 2048u);
    // Empties the cache between the two requests, so that the second one must search again and
    // cannot be measured on runs cached for the other tier.
    ASSERT_EQ(k.alloc->FreePreAllocatedLcns(k.ctx), api::kOk);
    ASSERT_EQ(
        k.alloc->AllocateLcns(k.ctx, runs, RANGE{0, 4}, kRefs3AllocMetadata, TierMediaHdd, nullptr),
        api::kOk);
    EXPECT_EQ(runs[0].Start, 1024u);
    TierCount::Set(k.fs, 1);
    tiers.DeleteAll();
    ASSERT_EQ(k.Commit(), api::kOk);
}

// kNtNoMoreMatches tells the caller that another tier may still have space. It appears only if the
// volume has more than one tier, the request names a tier, and the flags do not rule out the
// fallback; each other case drops one of these conditions and gets kNtDiskFull.
TEST(Refs3ChildAllocator, AnExhaustedSearchOnATieredVolumeAsksTheCallerToFallBack) {
    struct Case {
        uint32_t tiers;
        TIER_MEDIA_TYPE media;
        uint32_t flags;
        api::Result status;
    };
    const Case cases[] = {
        {2, TierMediaSsd, kRefs3AllocMetadata, api::kNtNoMoreMatches},
        {2, TierMediaSsd, kRefs3AllocMetadata | kRefs3AllocNoTierFallback, api::kNtDiskFull},
        {2, TierMediaAny, kRefs3AllocMetadata, api::kNtDiskFull},
        {1, TierMediaSsd, kRefs3AllocMetadata, api::kNtDiskFull},
    };
    for (const Case& c : cases) {
        ChildKit k;
        k.Make();
        k.AddRegion(1024, 8, AllBut(8, {}));
        TierCount::Set(k.fs, c.tiers);
        RANGE runs[4];
        EXPECT_EQ(k.alloc->AllocateLcns(k.ctx, runs, RANGE{0, 4}, c.flags, c.media, nullptr),
                  c.status)
            << c.tiers << " " << c.media << " " << c.flags;
        EXPECT_EQ(Total(runs), 0u);
        TierCount::Set(k.fs, 1);
        k.Abort();
    }
}

TEST(Refs3ChildAllocator, ChecksAgainstRecentlyFreedAndReservedRanges) {
    ChildKit k;
    k.Make();
    CmsContainerRangeMap* recent = CmsContainerRangeMap::Create(k.kit.mm(), 14, 16);
    ASSERT_NE(recent, nullptr);
    ASSERT_EQ(recent->AddRange(k.ctx, RANGE{1100, 10}, nullptr, 0, 0, 0, false, nullptr, nullptr),
              api::kOk);
    k.alloc->SetRecentlyFreedMap(1, recent);
    CmsRangeMap reserved(k.kit.mm());
    ASSERT_EQ(reserved.AddRange(k.ctx, RANGE{1200, 4}), api::kOk);
    k.alloc->SetReservedRangeMap(&reserved);
    struct Case {
        RANGE range;
        bool recentlyFreed;  // the engine's question
        bool reservedToo;    // recent or reserved
    };
    // Recently freed is 1100..1109 and reserved is 1200..1203. 1000 + 100 ends at 1099 and misses
    // by one, while 101 touches 1100. 1199 + 2 reaches only the reserved range, so the two
    // questions get different answers.
    const Case cases[] = {
        {{1000, 100}, false, false}, {{1000, 101}, true, true}, {{1109, 1}, true, true},
        {{1110, 90}, false, false},  {{1199, 2}, false, true},  {{1204, 10}, false, false},
    };
    for (const Case& c : cases) {
        bool touched = false;
        ASSERT_EQ(k.alloc->CheckValidAllocationRanges(k.ctx, c.range, nullptr, &touched), api::kOk);
        EXPECT_EQ(touched, c.recentlyFreed) << c.range.Start;
        bool any = false;
        ASSERT_EQ(
            k.alloc->CheckValidAllocationRanges(k.ctx, c.range, nullptr, true, true, &any, nullptr),
            api::kOk);
        EXPECT_EQ(any, c.reservedToo) << c.range.Start;
    }
    // Without an answer the bits are set, from the range's start.
    uint8_t bits[8] = {};
    ASSERT_EQ(k.alloc->CheckValidAllocationRanges(k.ctx, RANGE{1096, 64}, nullptr, true, false,
                                                  nullptr, bits),
              api::kOk);
    // Bit 0 of the first byte stands for 1096, so 1100 is bit 4 and 1100..1103 give 0xF0. The six
    // clusters left fill bits 0..5 of the next byte, 0x3F.
    EXPECT_EQ(bits[0], 0xF0);  // 1100..1103
    EXPECT_EQ(bits[1], 0x3F);  // 1104..1109
    EXPECT_EQ(bits[2], 0);
    // With a map to delete from, the intersections leave it.
    CmsRangeMap usable(k.kit.mm());
    ASSERT_EQ(usable.AddRange(k.ctx, RANGE{1190, 20}), api::kOk);
    ASSERT_EQ(k.alloc->CheckReservedRanges(k.ctx, RANGE{1190, 20}, &usable, nullptr, nullptr),
              api::kOk);
    // Of 1190..1209 only 1200..1203 are removed; the neighbours 1199 and 1204 remain, so the map
    // is split in two and not cut off at the reserved range.
    EXPECT_FALSE(usable.IsRangeIntersectingRangeMap(k.ctx, RANGE{1200, 4}));
    EXPECT_TRUE(usable.IsRangeIntersectingRangeMap(k.ctx, RANGE{1199, 1}));
    EXPECT_TRUE(usable.IsRangeIntersectingRangeMap(k.ctx, RANGE{1204, 1}));
    usable.DeleteAll();
    reserved.DeleteAll();
    k.alloc->SetReservedRangeMap(nullptr);
    k.alloc->SetRecentlyFreedMap(1, nullptr);
    delete recent;
    k.ctx->Release();
}

}  // namespace
