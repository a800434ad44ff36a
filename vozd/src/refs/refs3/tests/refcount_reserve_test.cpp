// Space reservations of the volume: the slow path's grants and refusals,
// their undo, the two global reserves, the free space reported; the trim
// queue over a device that records its discards; options, settings and
// cluster marks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/api/rwblock.h"
#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/global_kit.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"
#include "vozd/src/refs/refs3/tests/schema_tables_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Volume;
using refs3_test::VolumeOptions;

// The default of 2048 clusters makes a volume of 8 MiB with 4 KiB clusters and of 128 MiB with 64
// KiB clusters.
VolumeOptions Geometry(uint32_t clusterSize, uint64_t clusters = 2048) {
    VolumeOptions o;
    o.clusterSize = clusterSize;
    o.clusters = clusters;
    return o;
}

// Sets the counters so that the slow path sees exactly `available` free
// clusters besides what the reserves and checkpoint frees hold.
void MakeAvailable(Volume& v, uint64_t available) {
    // The reserves must have their test values before this runs, because the held amount is read
    // from them here and a later change would shift what the slow path finds.
    SmsVolumeReservations& r = v.fs->Reservations();
    const uint64_t freeCount = v.allocator->GetFreeClusterCount();
    const uint64_t held = r.FirstHeld + r.SecondHeld + r.CheckpointFrees;
    // The subtraction below is unsigned, so a volume too small for the case would wrap to a huge
    // Further. A failed assertion leaves only this helper, not the calling test.
    ASSERT_GE(freeCount, held + available);
    // Further takes up the rest of the free space. With 2000 clusters free, 20 held and 10 wanted
    // it becomes 1970, and 2000 - 20 - 1970 leaves the 10.
    r.Further = freeCount - held - available;
}

// Each case starts from a fresh volume, calls the slow path directly and then undoes the grant, so
// no case sees the counters of another.
TEST(RefcountReserve, SlowPathGrantsShrinksAndRefuses) {
    struct Case {
        const char* name;
        uint32_t clusterSize;
        uint64_t available;
        uint64_t request;
        // With keep false the request may be cut down to what is available. With keep true its
        // amount stays, and it is granted whole or refused.
        bool keep;
        // A page-granular request is counted in whole 16 KiB pages: 4 clusters of 4 KiB, but a
        // single cluster of 64 KiB.
        bool pageGranular;
        uint32_t ctxFlags;
        uint64_t firstHeld;
        uint64_t secondHeld;
        uint64_t checkpointFrees;
        api::Result status;
        // The request as the call leaves it, which can differ from the grant: a refused call may
        // still cut it to the smallest useful size, such as 1 cluster or one page of 4.
        uint64_t requestOut;
        uint64_t granted;
        uint64_t firstHeldOut;
        uint64_t secondHeldOut;
    };
    // In the lending cases 10 clusters are available for a request of 25, so the reserve lends 15
    // and keeps 20 - 15 = 5; a reserve of 5 cannot cover the gap and is left untouched. With 20
    // checkpoint frees, 10 + 20 would cover 25, hence log full instead of disk full. In the
    // page-granular case 7 available clusters round down to 4, and the request of 6 is cut to
    // that.
    const Case cases[] = {
        {"enough space", 4096, 100, 25, false, false, 0, 0, 0, 0, api::kOk, 25, 25, 0, 0},
        {"too little: shrunk to what is there", 4096, 10, 25, false, false, 0, 0, 0, 0, api::kOk,
         10, 10, 0, 0},
        {"nothing: one cluster, then refused", 4096, 0, 25, false, false, 0, 0, 0, 0,
         api::kNtDiskFull, 1, 0, 0, 0},
        {"nothing, page-granular, 4 KiB: one page", 4096, 0, 25, false, true, 0, 0, 0, 0,
         api::kNtDiskFull, 4, 0, 0, 0},
        {"nothing, page-granular, 64 KiB: one page", 65536, 0, 25, false, true, 0, 0, 0, 0,
         api::kNtDiskFull, 1, 0, 0, 0},
        {"nothing, page-granular, under a page: kept", 4096, 0, 2, false, true, 0, 0, 0, 0,
         api::kNtDiskFull, 2, 0, 0, 0},
        {"7 available count as 4 whole-page clusters", 4096, 7, 6, false, true, 0, 0, 0, 0,
         api::kOk, 4, 4, 0, 0},
        {"first reserve lends the rest", 4096, 10, 25, true, false, kRefs3CtxUseFirstReserve, 20, 0,
         0, api::kOk, 25, 25, 5, 0},
        {"second reserve lends the rest", 4096, 10, 25, true, false, kRefs3CtxUseSecondReserve, 0,
         20, 0, api::kOk, 25, 25, 0, 5},
        {"a reserve too small refuses", 4096, 10, 25, true, false, kRefs3CtxUseFirstReserve, 5, 0,
         0, api::kNtDiskFull, 25, 0, 5, 0},
        {"a checkpoint would cover it: log full", 4096, 10, 25, true, false, 0, 0, 0, 20,
         api::kNtLogFull, 25, 0, 0, 0},
        {"nothing comes back: disk full", 4096, 10, 25, true, false, 0, 0, 0, 0, api::kNtDiskFull,
         25, 0, 0, 0},
        {"no fallback: the reserves stay", 4096, 10, 25, true, false,
         kRefs3CtxNoReserveFallback | kRefs3CtxUseFirstReserve, 20, 0, 0, api::kNtDiskFull, 25, 0,
         20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volume v(Geometry(c.clusterSize));
        ASSERT_TRUE(v.ok());
        SmsVolumeReservations& r = v.fs->Reservations();
        // Each reserve is held at its target, so the slow path has nothing to top up. With a
        // higher target it would first move available clusters into the reserve and change the
        // case's numbers.
        r.FirstHeld = r.FirstTarget = c.firstHeld;
        r.SecondHeld = r.SecondTarget = c.secondHeld;
        r.CheckpointFrees = c.checkpointFrees;
        // A nonzero demand goes in so that the later check for 0 shows that the slow path clears
        // it, on refusals as well as on grants.
        r.SlowPathDemand = 1;
        // This comes after the reserves and checkpoint frees are set, since the helper works out
        // Further from them.
        MakeAvailable(v, c.available);
        v.ctx->Flags |= c.ctxFlags;
        // The call writes the request back through its argument, so it gets a copy and the case
        // keeps the original amount.
        uint64_t request = c.request;
        SmsReservationRecord record{};
        EXPECT_EQ(v.fs->ReserveForFailableOperationSlow(v.ctx, request, c.keep, &record,
                                                        c.pageGranular, false),
                  c.status);
        // The context belongs to the volume and is used on after the call, so the case's flags are
        // taken off again before anything else runs with it.
        v.ctx->Flags &= ~c.ctxFlags;
        EXPECT_EQ(request, c.requestOut);
        // The record must carry the same amount as the volume's counter, because the undo has
        // nothing else to tell it how much to return.
        EXPECT_EQ(record.Amount, c.granted);
        EXPECT_EQ(r.ByOperations, c.granted);
        // A refused call leaves the record without flags, so the undo below has nothing to give
        // back for it.
        EXPECT_EQ(record.Flags, c.granted != 0 ? kRefs3ResrvGranted : 0u);
        EXPECT_EQ(r.FirstHeld, c.firstHeldOut);
        EXPECT_EQ(r.SecondHeld, c.secondHeldOut);
        EXPECT_EQ(r.SlowPathDemand, 0u);
        // The whole grant of 25 counts as a loan of the second reserve, not just the 15 clusters
        // that came out of it. The first reserve has no such check here.
        if (c.ctxFlags == kRefs3CtxUseSecondReserve) {
            EXPECT_EQ(r.SecondLoans, c.granted);
        }
        // Giving the grant back leaves nothing with operations.
        v.fs->ProcessReservationUndo(&record);
        // This holds for refused cases too: their record is empty, and the undo must not push the
        // counter below 0.
        EXPECT_EQ(r.ByOperations, 0u);
        EXPECT_EQ(record.Flags, 0u);
    }
}

// First the reserves are below their targets and get filled along with the grant; then a grant is
// drawn from the allocator's own reserved count, and its undo has to restore that count.
TEST(RefcountReserve, SlowPathTopsUpTheReservesAndTakesTheAllocatorReserve) {
    Volume v;
    ASSERT_TRUE(v.ok());
    SmsVolumeReservations& r = v.fs->Reservations();
    // Only the targets are set and both reserves still hold 0, so the slow path has 30 and 40
    // clusters to find besides the request.
    r.FirstTarget = 30;
    r.SecondTarget = 40;
    MakeAvailable(v, 100);
    uint64_t request = 10;
    SmsReservationRecord record{};
    ASSERT_EQ(v.fs->ReserveForFailableOperationSlow(v.ctx, request, false, &record, false, false),
              api::kOk);
    EXPECT_EQ(r.FirstHeld, 30u);
    EXPECT_EQ(r.SecondHeld, 40u);
    // What is left of the 100 available clusters after the top-ups and the grant: 100 - 30 - 40 -
    // 10 = 20.
    EXPECT_EQ(r.SpareFree, 20u);
    v.fs->ProcessReservationUndo(&record);

    // From the allocator's reserved count: it falls, and the undo puts it back.
    v.allocator->ReservedClusterCount() = 50;
    // The request is set anew because the call above had write access to it.
    request = 20;
    SmsReservationRecord fromAllocator{};
    ASSERT_EQ(
        v.fs->ReserveForFailableOperationSlow(v.ctx, request, false, &fromAllocator, false, true),
        api::kOk);
    // The grant of 20 comes out of the 50 reserved clusters, which leaves 30.
    EXPECT_EQ(v.allocator->ReservedClusterCount(), 30u);
    // The reserved count belongs to the allocator's summary, so changing it must mark the summary
    // as changed.
    EXPECT_TRUE(v.allocator->SummaryChanged());
    // Two flags make the undo do two things: take 20 off the clusters held by operations and add
    // 20 to the allocator's reserved count.
    EXPECT_EQ(fromAllocator.Flags, kRefs3ResrvGranted | kRefs3ResrvAddAllocator);
    v.fs->ProcessReservationUndo(&fromAllocator);
    EXPECT_EQ(v.allocator->ReservedClusterCount(), 50u);
    EXPECT_EQ(r.ByOperations, 0u);
}

// The slow path keeps the object table's and the parent-child table's
// reserves at what their pending updates need; a doomed parent-child table
// keeps what it holds.
TEST(RefcountReserve, SlowPathKeepsTheObjectTableReserves) {
    // The reserve is followed through three states: one update pending, none pending, and a
    // parent-child table that is doomed for a while.
    schema_test::SchemaVolume sv(4096);
    ASSERT_TRUE(sv.ok());
    ASSERT_EQ(sv.schemas->InitializePhase1(sv.ctx()), api::kOk);
    Volume& v = sv.vol;
    CmsObjectTable objects(sv.mm(), v.fs);
    schema_test::RootReference first, second, link;
    // The volume keeps a bare pointer to a local object, which is why the test takes it out again
    // at its end.
    v.fs->SetObjectTable(&objects);
    ASSERT_EQ(objects.InitializeTable(sv.ctx(), false, first.get(), second.get(), TierMediaAny),
              api::kOk);
    ASSERT_EQ(objects.InitializeParentChildTable(sv.ctx(), false, link.get(), TierMediaAny),
              api::kOk);
    SmsVolumeReservations& r = v.fs->Reservations();
    // This leaves one update pending in the object table, and the slow path sizes the reserve by
    // that number.
    ASSERT_EQ(objects.ReserveForObjectTableUpdate(sv.ctx()), api::kOk);
    ASSERT_EQ(objects.PendingUpdates(), 1);
    // The expected reserve is asked from the object table itself for one update, so the test does
    // not depend on the size of its rows or the depth of its tree.
    const uint64_t needed = objects.CalculateTotalRequiredReserve(sv.ctx(), objects.Table(), 1);
    // If the need were 0, the later check of the reserve would pass without the slow path doing
    // anything.
    ASSERT_GT(needed, 0u);
    // Wipes what reserving for the update may have entered. The pending update is kept in the
    // object table, not here, so the slow path has to rebuild the reserve from it.
    r = SmsVolumeReservations{};

    MakeAvailable(v, 100);
    uint64_t request = 10;
    SmsReservationRecord record{};
    ASSERT_EQ(
        v.fs->ReserveForFailableOperationSlow(sv.ctx(), request, false, &record, false, false),
        api::kOk);
    EXPECT_EQ(r.ObjectTable, needed);
    // No parent-child update is pending, so that table gets nothing.
    EXPECT_EQ(r.ParentChild, 0u);
    EXPECT_EQ(r.SpareFree, 100 - needed - 10);
    v.fs->ProcessReservationUndo(&record);

    // The update was carried out: its clusters come back.
    objects.UpdateCarriedOut();
    // With no update pending, the next slow path finds a need of 0 and lets the object table's
    // clusters go.
    r.SlowPathDemand = 1;
    ASSERT_EQ(
        v.fs->ReserveForFailableOperationSlow(sv.ctx(), request, false, &record, false, false),
        api::kOk);
    EXPECT_EQ(r.ObjectTable, 0u);
    v.fs->ProcessReservationUndo(&record);

    // Held for the parent-child table: given back while it is usable, kept
    // once it is doomed.
    r.ParentChild = 7;
    // Neither bit may be set beforehand: the first call has to see a change, and clearing the bits
    // later must bring back the state found here.
    ASSERT_EQ(objects.ParentChildTable()->TableFlags() & kRefs3TableDeletedOrDoomed, 0u);
    objects.ParentChildTable()->SetTableFlags(kRefs3TableDeletedOrDoomed);
    ASSERT_EQ(
        v.fs->ReserveForFailableOperationSlow(sv.ctx(), request, false, &record, false, false),
        api::kOk);
    // There is no pending update to justify the 7 clusters. They stay only because the table is
    // doomed.
    EXPECT_EQ(r.ParentChild, 7u);
    v.fs->ProcessReservationUndo(&record);
    objects.ParentChildTable()->ClearTableFlags(kRefs3TableDeletedOrDoomed);
    ASSERT_EQ(
        v.fs->ReserveForFailableOperationSlow(sv.ctx(), request, false, &record, false, false),
        api::kOk);
    // The same call with the flags cleared drops the 7 clusters, which shows that the flags alone
    // made the difference.
    EXPECT_EQ(r.ParentChild, 0u);
    v.fs->ProcessReservationUndo(&record);
    // The object table is destroyed before the volume, as it was declared later, so the volume
    // must stop pointing to it first.
    v.fs->SetObjectTable(nullptr);
}

// Records are built by hand here, so that combinations of flags and amounts that exceed the
// counters can be undone without first finding a grant that yields them.
TEST(RefcountReserve, UndoAppliesEachFlag) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint64_t amount;
        uint64_t byOperations, spareFree, objectTable, parentChild, allocatorReserved;
        uint64_t byOperationsOut, spareFreeOut, objectTableOut, parentChildOut,
            allocatorReservedOut;
    };
    // A grant of 30 against 10 held by operations takes those 10 and the other 20 from the spare,
    // 50 - 20 = 30. With 100, both run out and stop at 0. The add flags each apply the full amount
    // to their own counter: 7 makes 1, 2 and 3 into 8, 9 and 10.
    const Case cases[] = {
        {"a grant larger than what operations hold", kRefs3ResrvGranted, 30, 10, 50, 0, 0, 0, 0, 30,
         0, 0, 0},
        {"a grant larger than both: zeros, never below", kRefs3ResrvGranted, 100, 10, 50, 0, 0, 0,
         0, 0, 0, 0, 0},
        {"added back to operations, object and parent-child reserves",
         kRefs3ResrvAddOperations | kRefs3ResrvAddObjectTable | kRefs3ResrvAddParentChild, 7, 1, 0,
         2, 3, 0, 8, 0, 9, 10, 0},
        {"the allocator's reserve: added", kRefs3ResrvAddAllocator, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0,
         15},
        {"the allocator's reserve: taken, not below 0", kRefs3ResrvTakeAllocator, 50, 0, 0, 0, 0,
         10, 0, 0, 0, 0, 0},
        {"amount 0: nothing", kRefs3ResrvGranted | kRefs3ResrvAddObjectTable, 0, 4, 4, 4, 4, 4, 4,
         4, 4, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volume v;
        ASSERT_TRUE(v.ok());
        SmsVolumeReservations& r = v.fs->Reservations();
        r.ByOperations = c.byOperations;
        r.SpareFree = c.spareFree;
        r.ObjectTable = c.objectTable;
        r.ParentChild = c.parentChild;
        v.allocator->ReservedClusterCount() = c.allocatorReserved;
        // The record takes the amount first and the flags second, the reverse of their order in
        // the table of cases.
        SmsReservationRecord record{c.amount, c.flags};
        v.fs->ProcessReservationUndo(&record);
        EXPECT_EQ(r.ByOperations, c.byOperationsOut);
        EXPECT_EQ(r.SpareFree, c.spareFreeOut);
        EXPECT_EQ(r.ObjectTable, c.objectTableOut);
        EXPECT_EQ(r.ParentChild, c.parentChildOut);
        EXPECT_EQ(v.allocator->ReservedClusterCount(), c.allocatorReservedOut);
        // The flags are cleared even for an amount of 0, so a second undo of the same record finds
        // nothing to do.
        EXPECT_EQ(record.Flags, 0u);
    }
}

// The second reserve comes before the first in the arguments and in the stored pair, and the cases
// keep to that order.
TEST(RefcountReserve, GlobalReservesAreSetUpAndCapped) {
    struct Case {
        const char* name;
        bool readOnly;
        // With keepStored the amounts asked for are not written to the allocator's summary.
        bool keepStored;
        uint64_t available;
        uint64_t second;
        uint64_t first;
        api::Result status;
        uint64_t secondTarget, firstTarget, secondHeld, firstHeld;
    };
    // 10 log clusters of 4 KiB are 80 sectors: the second reserve is at
    // most 160 clusters.
    const Case cases[] = {
        {"both fit", false, false, 1000, 100, 50, api::kOk, 100, 50, 100, 50},
        {"second capped at twice the log's sectors", false, false, 1000, 1000, 50, api::kOk, 160,
         50, 160, 50},
        {"short: the first reserve fills first", false, true, 80, 100, 50, api::kOk, 100, 50, 30,
         50},
        {"nothing on a writable volume: refused", false, false, 0, 100, 50, api::kNtDiskFull, 0, 0,
         0, 0},
        {"nothing on a read-only volume: set up empty", true, false, 0, 100, 50, api::kOk, 100, 50,
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Volume v;
        ASSERT_TRUE(v.ok());
        v.fs->SetLogClusters(10);
        v.fs->SetReadOnly(c.readOnly);
        SmsVolumeReservations& r = v.fs->Reservations();
        // A demand is left standing here. The last part of this test sets it to 0 and gives enough
        // spare space, which is the state where no walk is needed.
        r.SlowPathDemand = 1;
        MakeAvailable(v, c.available);
        EXPECT_EQ(v.fs->SetupGlobalReservations(v.ctx, c.second, c.first, c.keepStored), c.status);
        EXPECT_EQ(r.SecondTarget, c.secondTarget);
        EXPECT_EQ(r.FirstTarget, c.firstTarget);
        EXPECT_EQ(r.SecondHeld, c.secondHeld);
        EXPECT_EQ(r.FirstHeld, c.firstHeld);
        // The clusters end up in the reserves and must not be counted a second time as held by
        // operations.
        EXPECT_EQ(r.ByOperations, 0u);
        uint64_t stored[2] = {};
        // The pair sits in the first 16 bytes of Rest, the second reserve ahead of the first.
        std::memcpy(stored, v.allocator->Summary().Rest, sizeof(stored));
        if (c.keepStored) {
            EXPECT_EQ(stored[0], 0u);
            EXPECT_EQ(stored[1], 0u);
        } else {
            // The amount asked for is stored, not the capped one: 1000 goes in while the target is
            // 160. It is stored even when the setup is refused for lack of space.
            EXPECT_EQ(stored[0], c.second);
            EXPECT_EQ(stored[1], c.first);
        }
    }

    // A grant that fits the spare left by the last slow path takes no walk.
    Volume v;
    ASSERT_TRUE(v.ok());
    v.fs->SetLogClusters(10);
    SmsVolumeReservations& r = v.fs->Reservations();
    r.SlowPathDemand = 0;
    r.SpareFree = 500;
    ASSERT_EQ(v.fs->SetupGlobalReservations(v.ctx, 100, 50, true), api::kOk);
    // Both reserves come straight out of the spare: 500 - 100 - 50 = 350.
    EXPECT_EQ(r.SpareFree, 350u);
    EXPECT_EQ(r.FirstHeld, 50u);
    EXPECT_EQ(r.SecondHeld, 100u);
    EXPECT_EQ(r.ByOperations, 0u);
}

// Each reserve gets a different value, so leaving any one of them out changes the result by an
// amount that names it.
TEST(RefcountReserve, ReportedFreeSpaceLeavesOutEveryReserve) {
    Volume v;
    ASSERT_TRUE(v.ok());
    const uint64_t freeCount = v.allocator->GetFreeClusterCount();
    // On a new volume nothing is reserved, so the reported space equals the allocator's free
    // count. The later checks count down from it.
    EXPECT_EQ(v.fs->GetReportedFreeClusters(), freeCount);
    SmsVolumeReservations& r = v.fs->Reservations();
    r.FirstHeld = 1;
    r.SecondHeld = 2;
    r.ByOperations = 3;
    r.ObjectTable = 4;
    r.ParentChild = 5;
    r.SparseWrite = 6;
    r.Further = 7;
    r.Container = 8;
    v.allocator->ReservedClusterCount() = 9;
    // Checkpoint frees and the trim queue are not subtracted.
    r.CheckpointFrees = 100;
    v.fs->TrimState().QueueCount = 100;
    // 1 + 2 + ... + 9 = 45, the allocator's own 9 included; neither of the two hundreds shows up.
    EXPECT_EQ(v.fs->GetReportedFreeClusters(), freeCount - 45);
    r.Further = freeCount;
    // The reserves now exceed the free count, and the report has to stop at 0 instead of wrapping
    // to a huge number.
    EXPECT_EQ(v.fs->GetReportedFreeClusters(), 0u);
}

TEST(RefcountReserve, RangeIsFreeOnlyWhenNeitherAllocatedNorRecentlyFreed) {
    Volume v;
    ASSERT_TRUE(v.ok());
    v.allocator->MarkAllocated(100, 10);
    v.allocator->MarkAllocated(200, 10);
    const RANGE freed{200, 10};
    // Freed clusters are held back until the next checkpoint, so [200, 210) is now neither
    // allocated nor free.
    ASSERT_EQ(v.allocator->FreeLcns(v.ctx, &freed, 1, 0, nullptr, nullptr), api::kOk);
    struct Case {
        RANGE range;
        bool isFree;
    };
    // The second range, [95, 105), shares only clusters 100 to 104 with the allocated run, and
    // that is enough to refuse all of it.
    const Case cases[] = {
        {{50, 10}, true},    // never used
        {{95, 10}, false},   // touches allocated clusters
        {{205, 2}, false},   // freed since the last checkpoint
        {{300, 100}, true},  // free
    };
    for (const Case& c : cases) {
        // The result starts as the opposite of what is expected, so a call that returns without
        // writing it fails the check.
        bool isFree = !c.isFree;
        EXPECT_EQ(v.fs->IsRangeFree(v.ctx, c.range, &isFree, 0), api::kOk) << c.range.Start;
        EXPECT_EQ(isFree, c.isFree) << c.range.Start;
    }
    // The checkpoint releases the freed clusters, and the same range that was refused above is now
    // free.
    v.allocator->Checkpoint();
    bool isFree = false;
    EXPECT_EQ(v.fs->IsRangeFree(v.ctx, RANGE{205, 2}, &isFree, 0), api::kOk);
    EXPECT_TRUE(isFree);
}

TEST(RefcountOptions, OptionsSettingsAndMarks) {
    Volume v;
    ASSERT_TRUE(v.ok());
    // The option check below relies on this: a volume with one tier must ignore the request to
    // turn tiering on.
    ASSERT_EQ(v.fs->GetTierCount(), 1u);
    EXPECT_EQ(v.fs->GetDefaultMaxReservedContainerCount(v.ctx, nullptr), 2u);
    const uint32_t before = v.fs->GetVolumeOptions();
    v.fs->ChangeVolumeOptionDynamically(v.ctx, kRefs3OptionTiered | 0x1000, true);
    // One call asks for two options and only one may be taken. The refused bit is dropped without
    // holding back the other.
    EXPECT_EQ(v.fs->GetVolumeOptions(), before | 0x1000);  // one tier: no tiered option
    v.fs->ChangeVolumeOptionDynamically(v.ctx, 0x1000, false);
    EXPECT_EQ(v.fs->GetVolumeOptions(), before);
    v.ctx->Release();

    // Numbers 0 and 7 lie just outside the settings that exist. Writing them must neither store a
    // value nor disturb the neighbours 1 and 6.
    for (uint32_t n = 0; n <= 7; ++n) {
        const uint64_t value = 100 + n;
        v.fs->ChangeVolumeSettingDynamically(n, &value);
    }
    // A null value is ignored, so setting 3 keeps 103, which the loop below checks with the
    // others.
    v.fs->ChangeVolumeSettingDynamically(3, nullptr);
    for (uint32_t n = 1; n <= 6; ++n) {
        EXPECT_EQ(v.fs->GetVolumeSetting(n), 100 + n);
    }
    EXPECT_EQ(v.fs->GetVolumeSetting(0), 0u);
    EXPECT_EQ(v.fs->GetVolumeSetting(7), 0u);

    // One bit per cluster for the default volume of 2048 clusters, 256 bytes in all.
    std::vector<uint8_t> bitmap(2048 / 8, 0);
    EXPECT_TRUE(v.fs->MarkLcn(bitmap.data(), 10, 3));
    // Clusters 10 to 12 are bits 2 to 4 of byte 1, lowest bit first: 4 + 8 + 16 = 0x1C.
    EXPECT_EQ(bitmap[1], 0x1C);
    EXPECT_FALSE(v.fs->MarkLcn(bitmap.data(), 2040, 9));  // passes the volume's end
    EXPECT_FALSE(v.fs->MarkLcn(bitmap.data(), 2048, 1));
    // The refused range began inside the volume, at cluster 2040, yet none of its clusters may be
    // marked.
    EXPECT_EQ(bitmap[255], 0);
    // A range that ends exactly at the volume's end is accepted: 2040 + 8 = 2048 fills the last
    // byte.
    EXPECT_TRUE(v.fs->MarkLcn(bitmap.data(), 2040, 8));
    EXPECT_EQ(bitmap[255], 0xFF);
}

// ---- trim ----

// Records every discard; may answer that it has none.
class DiscardDevice final : public api::CRWBlockA {
public:
    explicit DiscardDevice(api::IDeviceRWBlock* inner) : api::CRWBlockA(inner) {}
    // Calls are counted before the refusal, so a test can tell a device that was asked and said no
    // from one that was not asked. Accepted ranges are recorded in bytes and not passed to the
    // inner device.
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        ++calls;
        if (unsupported) {
            return api::kErrNotSupported;
        }
        discards.push_back({offset, length});
        return api::kOk;
    }
    api::Result Close() override { return api::kOk; }
    // The device is a member of its owner and ends with it, so there is nothing to free here.
    void Destroy() override {}

    std::vector<std::pair<uint64_t, uint64_t>> discards;
    uint32_t calls = 0;
    bool unsupported = false;
};

// Brings up a volume on a recording device with a trim queue. A failure at any step leaves ok
// false, and the tests check it before they touch the volume.
class TrimVolume {
public:
    explicit TrimVolume(uint32_t clusterSize = 4096, uint64_t clusters = 4096)
        : mem(size_t(clusterSize) * clusters, 512), device(&mem) {
        fs = CFileSystemRefs::Create(services.mm, services.strings, nullptr, services.log);
        if (fs == nullptr || fs->InitFromDevice(&device, clusterSize, 0x1234) != api::kOk) {
            return;
        }
        // A shift of 12 makes containers of 4096 clusters, so cluster 4096 + 5 falls into the
        // second one.
        ok = fs->InitializeTrimQueue(12) == api::kOk;
    }
    // The queue, with whatever it still holds, goes with the volume.
    ~TrimVolume() {
        // The volume is destroyed in the destructor's body, while the device, the memory behind it
        // and the services are still alive. It is null if the creation failed.
        if (fs != nullptr) {
            fs->Destroy();
        }
    }
    // A copy would destroy the same volume twice.
    TrimVolume(const TrimVolume&) = delete;
    TrimVolume& operator=(const TrimVolume&) = delete;

    void Queue(uint64_t start, uint64_t length) {
        ASSERT_EQ(fs->GetTrimQueue()->AddRange(fs->GetVolumeContext(), RANGE{start, length},
                                               nullptr, 0, 0, 0, false, nullptr, nullptr),
                  api::kOk);
        // Adding a range does not change the volume's count of queued clusters, so it is raised by
        // hand; the trim is expected to bring it back to 0.
        fs->TrimState().QueueCount += length;
    }

    testing_services::EngineServices services;
    testing_dev::MemDevice mem;
    // Declared after mem, because it is built on a pointer to it.
    DiscardDevice device;
    CFileSystemRefs* fs = nullptr;
    bool ok = false;
};

TEST(RefcountTrim, QueuedRangesAreDiscardedOnceAndLeaveTheQueue) {
    for (uint32_t clusterSize : {4096u, 65536u}) {
        SCOPED_TRACE(clusterSize);
        // Both sizes give 32 MiB. That is two containers of 4096 clusters with 4 KiB clusters, and
        // an eighth of one container with 64 KiB clusters.
        TrimVolume t(clusterSize, clusterSize == 4096 ? 8192 : 512);
        ASSERT_TRUE(t.ok);
        t.Queue(100, 8);
        t.Queue(4096 + 5, 3);  // another container
        t.Queue(200, 1);
        t.fs->PostTrim(t.fs->GetVolumeContext());
        // The sort keeps the check free of the order in which the queue hands out its containers.
        std::sort(t.device.discards.begin(), t.device.discards.end());
        const uint64_t c = clusterSize;
        if (clusterSize == 65536) {
            // 512 clusters: the second container lies beyond the volume and
            // is not discarded.
            EXPECT_EQ(t.device.discards,
                      (std::vector<std::pair<uint64_t, uint64_t>>{{100 * c, 8 * c}, {200 * c, c}}));
        } else {
            EXPECT_EQ(t.device.discards, (std::vector<std::pair<uint64_t, uint64_t>>{
                                             {100 * c, 8 * c}, {200 * c, c}, {4101 * c, 3 * c}}));
        }
        EXPECT_EQ(t.fs->GetTrimQueue()->TotalEntries(), 0u);
        EXPECT_EQ(t.fs->TrimState().QueueCount, 0u);
        // 8 + 3 + 1 = 12 on both sizes: the run beyond the smaller volume is counted as trimmed
        // although no discard was sent for it.
        EXPECT_EQ(t.fs->TrimState().TrimmedClusters, 12u);
        EXPECT_EQ(t.fs->TrimState().TrimmedEntries, 3u);
        EXPECT_FALSE(t.fs->TrimState().Running);
        // Nothing queued: nothing to do.
        t.device.discards.clear();
        t.fs->PostTrim(t.fs->GetVolumeContext());
        EXPECT_TRUE(t.device.discards.empty());
    }
}

TEST(RefcountTrim, NoDiscardWhereTheDeviceHasNoneOrTheVolumeIsReadOnly) {
    {
        TrimVolume t;
        ASSERT_TRUE(t.ok);
        t.device.unsupported = true;
        t.Queue(100, 8);
        t.Queue(300, 8);
        t.fs->PostTrim(t.fs->GetVolumeContext());
        // Asked once; after the device said so, the other runs are not sent.
        EXPECT_EQ(t.device.calls, 1u);
        EXPECT_TRUE(t.fs->TrimState().DiscardUnsupported);
        // The second run is not sent, but it still leaves the queue; otherwise its clusters would
        // stay queued on every device without discard.
        EXPECT_EQ(t.fs->GetTrimQueue()->TotalEntries(), 0u);
        // A direct discard is answered from the remembered refusal, and the unchanged call count
        // shows that the device is not asked again.
        EXPECT_EQ(t.fs->DiscardClusters(10, 1), api::kErrNotSupported);
        EXPECT_EQ(t.device.calls, 1u);
    }
    {
        TrimVolume t;
        ASSERT_TRUE(t.ok);
        t.fs->SetReadOnly(true);
        t.Queue(100, 8);
        t.fs->PostTrim(t.fs->GetVolumeContext());
        EXPECT_EQ(t.device.calls, 0u);
        EXPECT_EQ(t.fs->DiscardClusters(10, 1), api::kErrReadOnly);
        // A read-only volume sends nothing, yet its queue is emptied all the same.
        EXPECT_EQ(t.fs->GetTrimQueue()->TotalEntries(), 0u);
    }
    {
        TrimVolume t;
        ASSERT_TRUE(t.ok);
        // The volume has 4096 clusters, so 4095 + 2 runs one past its end, while the next call
        // ends exactly there and is accepted.
        EXPECT_EQ(t.fs->DiscardClusters(4095, 2), api::kNtInvalidParameter);
        EXPECT_EQ(t.fs->DiscardClusters(4095, 1), api::kOk);
        // A single entry also shows that the refused range was not sent in part.
        EXPECT_EQ(t.device.discards,
                  (std::vector<std::pair<uint64_t, uint64_t>>{{4095 * 4096ull, 4096}}));
    }
}

TEST(RefcountTrim, CancelAndTheTrimOption) {
    TrimVolume t;
    ASSERT_TRUE(t.ok);
    CmsTrCtx* ctx = t.fs->GetVolumeContext();
    t.Queue(100, 8);
    // Switching trim off cancels it: the queue is given back undiscarded.
    t.fs->ChangeVolumeOptionDynamically(ctx, kRefs3OptionNoTrim, true);
    EXPECT_TRUE(t.fs->TrimState().CancelRequested);
    EXPECT_EQ(t.fs->TrimState().CancelArgument, 1);
    EXPECT_EQ(t.fs->GetTrimQueue()->TotalEntries(), 0u);
    EXPECT_EQ(t.fs->TrimState().QueueCount, 0u);
    // Switching it on again clears the marks; trim runs.
    t.fs->ChangeVolumeOptionDynamically(ctx, kRefs3OptionNoTrim, false);
    EXPECT_EQ(t.fs->TrimState().CancelArgument, 0);
    EXPECT_FALSE(t.fs->TrimState().Stopped);
    t.Queue(100, 8);
    // Trim works again after the option is cleared: the one discard counted below is this run, as
    // the cancelled one was never sent.
    t.fs->PostTrim(ctx);
    EXPECT_EQ(t.device.discards.size(), 1u);

    // Dismount stops trim for good.
    t.Queue(300, 2);
    t.fs->CancelTrim(ctx, false, 1, true);
    EXPECT_TRUE(t.fs->TrimState().Stopped);
    t.Queue(400, 2);
    t.fs->PostTrim(ctx);
    EXPECT_EQ(t.device.discards.size(), 1u);
    // Cancelling dropped the run at 300. The one at 400, queued afterwards, stays because a
    // stopped trim does not touch the queue.
    EXPECT_EQ(t.fs->GetTrimQueue()->TotalEntries(), 1u);
}

// The trim gives what it took off the queue back to the global allocator's
// filtered view: the clusters are allocatable again.
TEST(RefcountTrim, TrimmedClustersGoBackToTheAllocator) {
    global_test::GlobalFixture f(4096, 65536);
    ASSERT_TRUE(f.ready());
    ASSERT_EQ(f.AddBitmap(0, 16384, RANGE{0, 64}, false), api::kOk);
    SmsAllocationRegion* r = nullptr;
    ASSERT_EQ(f.global->PopulateAndPinRowInFilteredView(f.ctx, RANGE{0, 1}, &r, nullptr), api::kOk);
    ASSERT_NE(r, nullptr);
    // The queue gets the volume's own container shift, so that its ranges are split at the same
    // container borders the allocator uses.
    ASSERT_EQ(f.fs->InitializeTrimQueue(uint8_t(f.fs->GetVolumeContainer()->GetContainerShift())),
              api::kOk);
    ASSERT_EQ(f.fs->GetTrimQueue()->AddRange(f.ctx, RANGE{8, 16}, nullptr, 0, 0, 0, false, nullptr,
                                             nullptr),
              api::kOk);
    // As the range was put in directly, the count of queued clusters has to be set to match it.
    f.fs->TrimState().QueueCount = 16;
    f.fs->PostTrim(f.ctx);
    EXPECT_EQ(f.fs->GetTrimQueue()->TotalEntries(), 0u);
    EXPECT_EQ(f.fs->TrimState().QueueCount, 0u);
    // The row is fetched again, because the trim may have changed it since it was first pinned.
    ASSERT_EQ(f.global->PopulateAndPinRowInFilteredView(f.ctx, RANGE{0, 1}, &r, nullptr), api::kOk);
    for (uint64_t c = 0; c < 64; ++c) {
        // A set bit means allocated. The trimmed range [8, 24) must read as free, while its
        // neighbours 7 and 24 stay allocated.
        EXPECT_EQ((r->Bitmap()[c / 8] >> (c % 8) & 1) != 0, c < 8 || c >= 24) << c;
    }
    // The test set this queue up itself on the fixture's volume, so it also releases it before the
    // fixture goes.
    f.fs->ReleaseTrimQueue();
}

}  // namespace
