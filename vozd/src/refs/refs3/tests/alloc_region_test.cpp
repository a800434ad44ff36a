// Region rows and the region factory: the row and summary layouts, the
// run helpers, cutting range rows on the 64 MiB granularity, splits, gaps
// materialised as allocated rows, the view's population and the hybrid
// table's optimisation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/tests/alloc_kit.h"

namespace {

using namespace VOZD;
using alloc_test::ChildKit;
using alloc_test::Row;

// Checks the region rows of an allocator table down to single bytes and bits, and the factory that
// creates, cuts, splits, pins and merges them. The plain helpers are tested on literals; the
// Refs3RegionFactory fixture runs the factory over an in-memory AVL table with a bare allocator;
// the later table tests use ChildKit, where a real table, a summary and transactions take part.
// The table-driven factory tests share one pattern: empty the table, run one operation, and let
// ExpectRows compare the resulting rows in key order. Cuts are expected on multiples of kS.
constexpr uint64_t kS = 16384;  // the granularity of 4 KiB clusters

TEST(Refs3AllocatorLayout, RowSummaryAndUndoRecords) {
    // A bitmap row of 20 clusters, 3 free, stamped 0x1234, by hand.
    alignas(8) uint8_t bytes[32] = {};
    auto* r = reinterpret_cast<SmsAllocationRegion*>(bytes);
    r->Start = 0x1122334455667788ull;
    r->Length = 20;
    r->FreeCount = 3;
    r->Flags = kRefs3RegionBitmap;
    r->BitmapOffset = kRefs3RegionBitmapOffset;
    r->One = 1;
    r->Stamp = 0x1234;
    // The bytes written out fix the little-endian stored order: Start at 0, Length at 8, FreeCount
    // at 16, Flags at 18, BitmapOffset at 20, One at 21 and Stamp at 22. That fills 24 bytes,
    // which is where the bitmap begins and what BitmapOffset holds.
    const uint8_t expected[24] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                  20,   0,    0,    0,    0,    0,    0,    0,
                                  3,    0,    1,    0,    24,   1,    0x34, 0x12};
    EXPECT_EQ(std::memcmp(bytes, expected, 24), 0);
    EXPECT_EQ(r->Bitmap(), bytes + 24);
    EXPECT_EQ(sizeof(SmsAllocatorSummary), 184u);
    EXPECT_EQ(offsetof(SmsAllocatorSummary, FreeClusters), 16u);
    EXPECT_EQ(offsetof(SmsAllocatorSummary, MetadataClusters), 32u);
    EXPECT_EQ(sizeof(SmsAllocationUndo), 96u);
    EXPECT_EQ(offsetof(SmsAllocationUndo, Allocator), 72u);
    EXPECT_EQ(offsetof(SmsAllocationUndo, Total), 80u);
    EXPECT_EQ(offsetof(SmsAllocationUndo, ReservationWord), 88u);
    EXPECT_EQ(sizeof(SmsRegionCountersUndo), 24u);

    struct BitmapCase {
        uint64_t length;
        uint64_t bytes;
    };
    // Bitmaps come in whole 8-byte words of 64 clusters, so 65 clusters need 16 bytes. The lengths
    // near 2^32 check the rounding at the top, where adding 63 would wrap in 32 bits: 0xFFFFFFFF
    // still gives 2^32 / 8 = 0x20000000 bytes.
    const BitmapCase sizes[] = {{1, 8},
                                {64, 8},
                                {65, 16},
                                {16384, 2048},
                                {0xFFFFFFF8, 0x20000000},
                                {0xFFFFFFF9, 0x20000000},
                                {0xFFFFFFFF, 0x20000000}};
    for (const BitmapCase& c : sizes) {
        EXPECT_EQ(RegionBitmapBytes(c.length), c.bytes) << c.length;
    }
    // A range row keeps its free count in 16 bits, capped at 0xFFFF: 65535 and 65536 free clusters
    // give the same value, so at the cap the count is only a lower bound.
    EXPECT_EQ(RangeRowFreeCount(0xFFFE), 0xFFFE);
    EXPECT_EQ(RangeRowFreeCount(0xFFFF), 0xFFFF);
    EXPECT_EQ(RangeRowFreeCount(65536), 0xFFFF);
}

TEST(Refs3AllocatorRuns, ConsumeAndOverlap) {
    RANGE r{100, 10};
    EXPECT_EQ(ConsumeRange(&r, RANGE{100, 4}, false), 104u);
    EXPECT_EQ(r.Start, 104u);
    EXPECT_EQ(r.Length, 6u);
    r = RANGE{100, 10};
    // The result is the end of the second range, 115, though that lies past r; r itself stops at
    // its own end, 110, with nothing left.
    EXPECT_EQ(ConsumeRange(&r, RANGE{105, 10}, false), 115u);  // sub ends past r
    EXPECT_EQ(r.Start, 110u);
    EXPECT_EQ(r.Length, 0u);
    r = RANGE{100, 10};
    // The second range lies wholly past r; with true the call gives that range's start, 120, and r
    // ends up empty.
    EXPECT_EQ(ConsumeRange(&r, RANGE{120, 5}, true), 120u);
    EXPECT_EQ(r.Length, 0u);

    r = RANGE{100, 10};
    // Drops the part of r up to the end of the second range, 90 + 15 = 105. In the next case that
    // end, 120, is past r, and the start stops at 110.
    ConsumeToEndOfRange(&r, RANGE{90, 15});
    EXPECT_EQ(r.Start, 105u);
    EXPECT_EQ(r.Length, 5u);
    r = RANGE{100, 10};
    ConsumeToEndOfRange(&r, RANGE{90, 30});
    EXPECT_EQ(r.Start, 110u);
    EXPECT_EQ(r.Length, 0u);

    struct Case {
        RANGE a;
        RANGE b;
        bool overlap;
    };
    // Ranges are half open: [10, 15) and [14, 17) share cluster 14, while [10, 15) and [15, 18)
    // only touch. The last case sets the rule for an empty range: at the start of another it
    // counts as overlapping.
    const Case cases[] = {
        {{10, 5}, {14, 3}, true},  {{10, 5}, {15, 3}, false}, {{14, 3}, {10, 5}, true},
        {{15, 3}, {10, 5}, false}, {{0, 100}, {50, 1}, true}, {{10, 0}, {10, 5}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AreRangesOverlapping(c.a, c.b), c.overlap) << c.a.Start << " " << c.b.Start;
    }
}

// The factory over an in-memory table, with an allocator that only gives
// the granularity, stamps and the volume's size.
class Refs3RegionFactory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_kit.ok());
        m_ctx = m_kit.ctx;
        m_alloc = new (m_kit.mm()) CmsAllocatorBase(m_kit.mm(), nullptr, false, false, kS, 4);
        // 2^20 clusters are 64 granules, while the fixture's rows reach four at the highest, so
        // they stay clear of the volume's end.
        m_alloc->SetClusterCount(uint64_t{1} << 20);
        m_table = CmsAllocatorBase::NewFilteredAvlView(m_kit.mm());
        ASSERT_NE(m_table, nullptr);
        m_kit.vol.fs->SetCheckpointSequence(41);  // stamps of new slices: 42
    }
    void TearDown() override {
        m_table->Release();
        m_alloc->Release();
    }
    // Creates a row without an undo record, as the fixture's tests neither commit nor abort. A
    // failed ASSERT leaves only this helper, not the calling test.
    void Put(uint64_t start, uint64_t length, uint16_t flags, uint32_t mode, uint16_t stamp = 7) {
        ASSERT_EQ(CmsRegionFactory::CreateRegion(
                      m_ctx, m_table, nullptr, m_alloc, RANGE{start, length}, flags,
                      mode | CmsRegionFactory::kCreateNoUndo, nullptr, &stamp, nullptr, nullptr),
                  api::kOk);
    }
    std::vector<Row> All() { return alloc_test::Rows(m_ctx, m_table); }
    // Cuts the row that holds cluster `row`, working from a copy because the call replaces the
    // stored row. The request is advanced in place past the clusters that were done, which the
    // tests check. EXPECT is used since ASSERT cannot return from a function that has a result.
    api::Result Cut(uint64_t row, RANGE* request, bool allocate, bool keepBits = false,
                    bool whole = false) {
        CmsRowWithBuffer copy(m_kit.mm());
        EXPECT_EQ(alloc_detail::FindRowHolding(m_ctx, m_table, row, &copy), api::kOk);
        auto* r = reinterpret_cast<SmsAllocationRegion*>(copy.ValueBuffer());
        return CmsRegionFactory::AllocateFreeRangeRegion(m_ctx, m_table, nullptr, m_alloc, request,
                                                         whole, r, nullptr, allocate, keepBits,
                                                         nullptr);
    }

    refs3_test::BPlusKit m_kit;
    CmsTrCtx* m_ctx = nullptr;
    CmsAllocatorBase* m_alloc = nullptr;
    CmsAvlTable* m_table = nullptr;
};

// What a row should be: extent, kind, free count (for a range row 0xFFFF
// stands for free: its length, capped), and the runs of set bits of a
// bitmap row.
struct Want {
    uint64_t start;
    uint64_t length;
    bool bitmap;
    uint16_t freeCount;
    std::vector<RANGE> set;
    uint16_t stamp;
};

void ExpectRows(const std::vector<Row>& rows, const std::vector<Want>& want) {
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const Row& r = rows[i];
        const Want& w = want[i];
        EXPECT_EQ(r.start, w.start);
        EXPECT_EQ(r.length, w.length);
        EXPECT_EQ((r.flags & kRefs3RegionBitmap) != 0, w.bitmap);
        // In the expectations 0xFFFF on a range row means wholly free: for a length of 2 * kS the
        // count wanted is 32768, and only lengths from 65535 up really store 0xFFFF.
        if (!w.bitmap && w.freeCount == 0xFFFF) {
            EXPECT_EQ(r.freeCount, RangeRowFreeCount(r.length));
        } else {
            EXPECT_EQ(r.freeCount, w.freeCount);
        }
        EXPECT_EQ(r.stamp, w.stamp);
        // Range rows have no bitmap, and Rows leaves the vector empty for them, so their bits must
        // not be looked up.
        if (!w.bitmap) {
            continue;
        }
        for (uint64_t c = r.start; c < r.start + r.length; ++c) {
            bool inSet = false;
            for (const RANGE& s : w.set) {
                inSet = inSet || (c >= s.Start && c < s.Start + s.Length);
            }
            ASSERT_EQ(alloc_test::Bit(r, c), inSet) << c;
        }
    }
}

// Cuts one range row of four granules, [0, 65536), that starts wholly free or wholly allocated. A
// granule the request covers in part turns into a bitmap row, a wholly covered one stays a range
// row, and untouched granules side by side remain one range row.
TEST_F(Refs3RegionFactory, CuttingARangeRowOnTheGranularity) {
    struct Case {
        const char* name;
        bool freeRow;  // the range row [0, 65536) starts free
        RANGE request;
        bool allocate;
        bool keepBits;
        std::vector<Want> rows;
    };
    const uint16_t old = 7;
    // SetUp's checkpoint sequence 41 plus 1. It shows only in the case that frees from an
    // allocated row, on the granule that is cut; the rows from the other cuts keep stamp 7.
    const uint16_t now = 42;
    // Across the boundary, 1000 clusters from kS - 384 put 384 in the first granule and 616 in the
    // second, so two bitmap rows arise with 16000 and 15768 clusters free. With keepBits the count
    // still drops by 20, to 16364, but no bit is set.
    const Case cases[] = {
        {"inside one granule",
         true,
         {kS + 100, 20},
         true,
         false,
         {{0, kS, false, 0xFFFF, {}, old},
          {kS, kS, true, uint16_t(kS - 20), {{kS + 100, 20}}, old},
          {2 * kS, 2 * kS, false, 0xFFFF, {}, old}}},
        {"one aligned granule",
         true,
         {kS, kS},
         true,
         false,
         {{0, kS, false, 0xFFFF, {}, old},
          {kS, kS, false, 0, {}, old},
          {2 * kS, 2 * kS, false, 0xFFFF, {}, old}}},
        {"across a granule boundary",
         true,
         {kS - 384, 1000},
         true,
         false,
         {{0, kS, true, uint16_t(kS - 384), {{kS - 384, 384}}, old},
          {kS, kS, true, uint16_t(kS - 616), {{kS, 616}}, old},
          {2 * kS, 2 * kS, false, 0xFFFF, {}, old}}},
        {"freeing from an allocated row",
         false,
         {100, 50},
         false,
         false,
         {{0, kS, true, 50, {{0, 100}, {150, kS - 150}}, now}, {kS, 3 * kS, false, 0, {}, old}}},
        {"keeping the bits",
         true,
         {kS + 100, 20},
         true,
         true,
         {{0, kS, false, 0xFFFF, {}, old},
          {kS, kS, true, uint16_t(kS - 20), {}, old},
          {2 * kS, 2 * kS, false, 0xFFFF, {}, old}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_table->Lite().DeleteAll();
        Put(0, 4 * kS, kRefs3RegionRange, c.freeRow ? 0 : CmsRegionFactory::kCreateAllocated, old);
        RANGE request = c.request;
        ASSERT_EQ(Cut(0, &request, c.allocate, c.keepBits), api::kOk);
        EXPECT_EQ(request.Length, 0u);
        EXPECT_EQ(request.Start, c.request.Start + c.request.Length);
        ExpectRows(All(), c.rows);
    }
}

TEST_F(Refs3RegionFactory, WholeRegionsAndRequestsPastTheRow) {
    Put(0, kS, kRefs3RegionRange, 0, 7);
    Put(kS, kS, kRefs3RegionRange, CmsRegionFactory::kCreateAllocated, 7);
    // A whole free row allocated: one row's worth of the request is done.
    RANGE request{0, kS + 10};
    ASSERT_EQ(Cut(0, &request, true, false, true), api::kOk);
    EXPECT_EQ(request.Start, kS);
    EXPECT_EQ(request.Length, 10u);
    // The cut of a part past the row only does the part inside it.
    m_table->Lite().DeleteAll();
    Put(0, 2 * kS, kRefs3RegionRange, 0, 7);
    request = RANGE{2 * kS - 10, 20};
    // Clusters 2 * kS - 10 up to 2 * kS belong to the row; the other 10 do not and stay in the
    // request. Only the second granule becomes a bitmap row.
    ASSERT_EQ(Cut(0, &request, true), api::kOk);
    EXPECT_EQ(request.Start, 2 * kS);
    EXPECT_EQ(request.Length, 10u);
    ExpectRows(All(), {{0, kS, false, 0xFFFF, {}, 7},
                       {kS, kS, true, uint16_t(kS - 10), {{2 * kS - 10, 10}}, 7}});
}

TEST_F(Refs3RegionFactory, ACutInTheViewIsWholeOrNothingWhenMemoryRunsOut) {
    // The view is the table here: the cut's rows are made ahead, then the
    // row is swapped for them.
    CmsAvlTable* view = m_table;
    Put(0, 4 * kS, kRefs3RegionRange, 0, 7);
    const std::vector<Row> before = All();
    bool done = false;
    int64_t failures = 0;
    // allow is the number of allocations that still succeed. Raising it by one each round moves
    // the failure through the allocations of the cut, one after another, until the cut goes
    // through; 100 only bounds the loop.
    for (int64_t allow = 0; allow < 100 && !done; ++allow) {
        CmsRowWithBuffer copy(m_kit.mm());
        ASSERT_EQ(alloc_detail::FindRowHolding(m_ctx, view, 0, &copy), api::kOk);
        auto* r = reinterpret_cast<SmsAllocationRegion*>(copy.ValueBuffer());
        RANGE request{kS + 100, 20};
        // Limited just around the call, because fetching the copy and listing the rows need memory
        // too.
        m_kit.vol.memory.allow = allow;
        const api::Result st = CmsRegionFactory::AllocateFreeRangeRegion(
            m_ctx, nullptr, view, m_alloc, &request, false, r, nullptr, true, false, nullptr);
        m_kit.vol.memory.allow = -1;
        if (st == api::kOk) {
            done = true;
            EXPECT_EQ(All().size(), 3u);
            break;
        }
        ++failures;
        EXPECT_EQ(st, api::kErrNoMemory) << allow;
        EXPECT_EQ(request.Start, kS + 100u);
        EXPECT_EQ(All(), before) << allow;
    }
    EXPECT_TRUE(done);
    EXPECT_GT(failures, 0);
}

// p and q cut the row into [0, p), [p, q) and [q, end). With p at 0 or q at the end one slice is
// empty and must not become a row, so two rows come out instead of three.
TEST_F(Refs3RegionFactory, SplitsMakeNoEmptySlices) {
    struct Case {
        uint64_t p;
        uint64_t q;
        bool lastBitmap;
        std::vector<Want> rows;
    };
    // In the last case q is the row's end, so [3 * kS, 4 * kS) is the final slice, and lastBitmap
    // makes it a bitmap row with all kS clusters free.
    const Case cases[] = {
        {0, kS, false, {{0, kS, false, 0xFFFF, {}, 7}, {kS, 3 * kS, false, 0xFFFF, {}, 7}}},
        {kS,
         2 * kS,
         false,
         {{0, kS, false, 0xFFFF, {}, 7},
          {kS, kS, false, 0xFFFF, {}, 7},
          {2 * kS, 2 * kS, false, 0xFFFF, {}, 7}}},
        {3 * kS, 4 * kS, true, {{0, 3 * kS, false, 0xFFFF, {}, 7}, {3 * kS, kS, true, kS, {}, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p);
        m_table->Lite().DeleteAll();
        Put(0, 4 * kS, kRefs3RegionRange, 0, 7);
        CmsRowWithBuffer copy(m_kit.mm());
        ASSERT_EQ(alloc_detail::FindRowHolding(m_ctx, m_table, 0, &copy), api::kOk);
        const auto* r = reinterpret_cast<const SmsAllocationRegion*>(copy.Row.Value);
        ASSERT_EQ(CmsRegionFactory::SplitRangeRegion(m_ctx, m_table, nullptr, m_alloc, r, c.p, c.q,
                                                     nullptr, c.lastBitmap),
                  api::kOk);
        ExpectRows(All(), c.rows);
    }
}

// Rows made for a gap are widened to whole granules, while the gap passed in stays as it was. A
// granule the gap covers in part becomes a bitmap row with all its bits set; wholly covered ones
// become range rows with free count 0.
TEST_F(Refs3RegionFactory, GapsBecomeWhollyAllocatedRows) {
    struct Case {
        RANGE gap;
        std::vector<Want> rows;
    };
    const uint16_t now = 42;
    // The gap [10, 20000) ends inside the second granule, so both rows are bitmap rows; [10,
    // 32768) reaches that granule's end, and the second row is a range row. From kS on, three
    // whole granules share one row.
    const Case cases[] = {
        {{10, 2 * kS - 10}, {{0, kS, true, 0, {{0, kS}}, now}, {kS, kS, false, 0, {}, now}}},
        {{10, 19990}, {{0, kS, true, 0, {{0, kS}}, now}, {kS, kS, true, 0, {{kS, kS}}, now}}},

        {{kS, 3 * kS}, {{kS, 3 * kS, false, 0, {}, now}}},
        {{100, 200}, {{0, kS, true, 0, {{0, kS}}, now}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap.Start);
        m_table->Lite().DeleteAll();
        RANGE gap = c.gap;
        ASSERT_EQ(CmsRegionFactory::CreateAllocatedRegions(m_ctx, m_table, nullptr, m_alloc, &gap),
                  api::kOk);
        EXPECT_EQ(gap.Start, c.gap.Start);
        EXPECT_EQ(gap.Length, c.gap.Length);
        ExpectRows(All(), c.rows);
    }
}

TEST_F(Refs3RegionFactory, CreateRegionModesAndRefusals) {
    struct Case {
        uint16_t flags;
        uint32_t mode;
        bool sub;
        uint16_t freeCount;
        std::vector<RANGE> set;
    };
    using F = CmsRegionFactory;
    // The sub-range [1010, 1014) is the exception to the rest of the row: allocated in a free row,
    // which leaves 60 free, or with kCreateSubRangeFree the only free part, which leaves 4.
    const Case cases[] = {
        {kRefs3RegionBitmap, 0, false, 64, {}},
        {kRefs3RegionBitmap, F::kCreateAllocated, false, 0, {{1000, 64}}},
        {kRefs3RegionBitmap, 0, true, 60, {{1010, 4}}},
        {kRefs3RegionBitmap, F::kCreateSubRangeFree, true, 4, {{1000, 10}, {1014, 50}}},
        {kRefs3RegionRange, 0, false, 64, {}},
        {kRefs3RegionRange, F::kCreateAllocated, false, 0, {}},
    };
    for (const Case& c : cases) {
        m_table->Lite().DeleteAll();
        const RANGE sub{1010, 4};
        const uint16_t stamp = 9;
        ASSERT_EQ(F::CreateRegion(m_ctx, m_table, nullptr, m_alloc, RANGE{1000, 64}, c.flags,
                                  c.mode | F::kCreateNoUndo, c.sub ? &sub : nullptr, &stamp,
                                  nullptr, nullptr),
                  api::kOk);
        ExpectRows(All(), {{1000, 64, c.flags == kRefs3RegionBitmap, c.freeCount, c.set, 9}});
    }
    // Into a view: the row is dirty there.
    CmsAvlTable* view = CmsAllocatorBase::NewFilteredAvlView(m_kit.mm());
    ASSERT_EQ(F::CreateRegion(m_ctx, nullptr, view, m_alloc, RANGE{0, 8}, kRefs3RegionBitmap,
                              F::kCreateNoUndo, nullptr, nullptr, nullptr, nullptr),
              api::kOk);
    EXPECT_NE(alloc_test::Rows(m_ctx, view).at(0).flags & kRefs3RegionDirty, 0);
    view->Release();

    EXPECT_EQ(F::CreateRegion(m_ctx, m_table, nullptr, nullptr, RANGE{0, 0}, kRefs3RegionBitmap,
                              F::kCreateNoUndo, nullptr, nullptr, nullptr, nullptr),
              api::kNtInvalidParameter);
    EXPECT_EQ(
        F::CreateRegion(m_ctx, m_table, nullptr, nullptr, RANGE{0, 0x100000000ull},
                        kRefs3RegionRange, F::kCreateNoUndo, nullptr, nullptr, nullptr, nullptr),
        api::kNtInvalidParameter);
    // The row [1000, 1064) from the last round of the loop is still in the table, and 1020 lies
    // inside it.
    EXPECT_EQ(F::CreateRegion(m_ctx, m_table, nullptr, nullptr, RANGE{1020, 4}, kRefs3RegionBitmap,
                              F::kCreateNoUndo, nullptr, nullptr, nullptr, nullptr),
              api::kNtObjectNameCollision);
    // A row covering the start of the next one is refused as well.
    EXPECT_EQ(F::CreateRegion(m_ctx, m_table, nullptr, nullptr, RANGE{990, 20}, kRefs3RegionBitmap,
                              F::kCreateNoUndo, nullptr, nullptr, nullptr, nullptr),
              api::kNtObjectNameCollision);
    EXPECT_EQ(All().size(), 1u);
}

// The row covers [100, 150). A request that starts inside it has no gap; one from 40 to 140 gets
// the row and the gap [40, 100); one with no row in it gets kNtNotFound, and [0, 50) then comes
// back whole as the gap.
TEST_F(Refs3RegionFactory, PinRowInRangeReportsTheGapBeforeTheNextRow) {
    Put(100, 50, kRefs3RegionBitmap, 0);
    CmsRowWithBuffer row(m_kit.mm());
    RANGE gap{};
    ASSERT_EQ(CmsRegionFactory::PinRowInRange(m_ctx, m_table, RANGE{120, 10}, &row, &gap),
              api::kOk);
    EXPECT_EQ(gap.Length, 0u);
    ASSERT_EQ(CmsRegionFactory::PinRowInRange(m_ctx, m_table, RANGE{40, 100}, &row, &gap),
              api::kOk);
    EXPECT_EQ(gap.Start, 40u);
    EXPECT_EQ(gap.Length, 60u);
    EXPECT_EQ(reinterpret_cast<const SmsAllocationRegion*>(row.Row.Value)->Start, 100u);
    EXPECT_EQ(CmsRegionFactory::PinRowInRange(m_ctx, m_table, RANGE{0, 50}, &row, &gap),
              api::kNtNotFound);
    EXPECT_EQ(gap.Start, 0u);
    EXPECT_EQ(gap.Length, 50u);
    EXPECT_EQ(CmsRegionFactory::PinRowInRange(m_ctx, m_table, RANGE{200, 50}, &row, &gap),
              api::kNtNotFound);
}

TEST_F(Refs3RegionFactory, PopulatingTheViewCopiesRowsOrMaterialisesTheGap) {
    Put(kS, kS, kRefs3RegionBitmap, 0);
    CmsAvlTable* view = CmsAllocatorBase::NewFilteredAvlView(m_kit.mm());
    CmsRowWithBuffer row(m_kit.mm());
    RANGE populated{};
    alloc_detail::RegionKey key{kS + 5, 1};
    const CmsKey k = key.Key();
    // Cluster kS + 5 lies in the stored row, so that row is copied to the view, and populated
    // gives the row's start, not the start of the requested range.
    ASSERT_EQ(CmsRegionFactory::PopulateRowInFilteredView(m_ctx, m_table, view, m_alloc,
                                                          RANGE{0, 4 * kS}, RANGE{0, 4 * kS}, &k,
                                                          &row, &populated, nullptr),
              api::kOk);
    EXPECT_EQ(populated.Start, kS);
    EXPECT_EQ(alloc_test::Rows(m_ctx, view).size(), 1u);
    // A cluster with no row: the gap's part becomes allocated rows.
    key = alloc_detail::RegionKey{3 * kS + 7, 1};
    ASSERT_EQ(CmsRegionFactory::PopulateRowInFilteredView(
                  m_ctx, m_table, view, m_alloc, RANGE{2 * kS, 2 * kS}, RANGE{2 * kS, 2 * kS}, &k,
                  &row, &populated, nullptr),
              api::kOk);
    EXPECT_EQ(populated.Start, 2 * kS);
    EXPECT_EQ(populated.Length, 2 * kS);
    const std::vector<Row> rows = alloc_test::Rows(m_ctx, view);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].start, 2 * kS);
    EXPECT_EQ(rows[1].freeCount, 0);
    // The m_table itself did not change.
    EXPECT_EQ(All().size(), 1u);
    ASSERT_EQ(CmsRegionFactory::DeleteRangeFromAvlView(m_ctx, view, RANGE{0, 2 * kS}), api::kOk);
    EXPECT_EQ(alloc_test::Rows(m_ctx, view).size(), 1u);
    view->Release();
}

// Five granules: free range, free bitmap, allocated range, reserved free range, free range. The
// first two merge into one range row. The allocated row can go without loss, since clusters with
// no row are treated as allocated, as the view's population shows. The reserved row stays by
// itself, which leaves the last one no neighbour to merge with.
TEST(Refs3HybridTable, OptimiseMergesFreeRowsAndDropsAllocatedOnes) {
    ChildKit k;
    k.Make();
    k.alloc->SetClusterCount(uint64_t{1} << 20);
    const uint16_t stamp = 5;
    using F = CmsRegionFactory;
    CmsTable* t = k.alloc->GetTable();
    ASSERT_EQ(F::CreateRegion(k.ctx, t, nullptr, k.alloc, RANGE{0, kS}, kRefs3RegionRange,
                              F::kCreateNoUndo, nullptr, &stamp, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(F::CreateRegion(k.ctx, t, nullptr, k.alloc, RANGE{kS, kS}, kRefs3RegionBitmap,
                              F::kCreateNoUndo, nullptr, &stamp, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(
        F::CreateRegion(k.ctx, t, nullptr, k.alloc, RANGE{2 * kS, kS}, kRefs3RegionRange,
                        F::kCreateNoUndo | F::kCreateAllocated, nullptr, &stamp, nullptr, nullptr),
        api::kOk);
    ASSERT_EQ(F::CreateRegion(k.ctx, t, nullptr, k.alloc, RANGE{3 * kS, kS},
                              kRefs3RegionRange | kRefs3RegionReserved, F::kCreateNoUndo, nullptr,
                              &stamp, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(F::CreateRegion(k.ctx, t, nullptr, k.alloc, RANGE{4 * kS, kS}, kRefs3RegionRange,
                              F::kCreateNoUndo, nullptr, &stamp, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(k.Commit(), api::kOk);
    CmsRangeMap map(k.kit.mm());
    ASSERT_EQ(map.AddRange(k.ctx, RANGE{0, 5 * kS}), api::kOk);
    ASSERT_EQ(F::OptimizeHybridTable(k.ctx, k.alloc->GetTable(), nullptr, k.alloc, &map), api::kOk);
    EXPECT_TRUE(map.IsEmpty());
    ASSERT_EQ(k.Commit(), api::kOk);
    const std::vector<Row> rows = k.TableRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].start, 0u);
    EXPECT_EQ(rows[0].length, 2 * kS);
    EXPECT_EQ(rows[0].flags & kRefs3RegionRange, kRefs3RegionRange);
    EXPECT_NE(rows[0].freeCount, 0);
    EXPECT_EQ(rows[1].start, 3 * kS);  // reserved: never merged
    EXPECT_EQ(rows[1].flags & kRefs3RegionReserved, kRefs3RegionReserved);
    EXPECT_EQ(rows[2].start, 4 * kS);
    EXPECT_EQ(rows[2].length, kS);
}

// 700 free regions of one cluster each, [2048, 2748), make the table spill over several leaves.
// How many rows remain depends on how the leaves fall, so the test asks for fewer than 20 and
// checks only the coverage exactly.
TEST(Refs3HybridTable, OptimiseOverSeveralLeavesKeepsTheRunWhole) {
    ChildKit k;
    k.Make();
    k.alloc->SetClusterCount(uint64_t{1} << 20);
    using F = CmsRegionFactory;
    const uint64_t count = 700;
    for (uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(F::CreateRegion(k.ctx, k.alloc->GetTable(), nullptr, k.alloc, RANGE{2048 + i, 1},
                                  kRefs3RegionBitmap, F::kCreateNoUndo, nullptr, nullptr, nullptr,
                                  nullptr),
                  api::kOk);
    }
    ASSERT_EQ(k.Commit(), api::kOk);
    ASSERT_GE(k.alloc->GetTable()->RootLevel(), 1);  // several leaves
    CmsRangeMap map(k.kit.mm());
    ASSERT_EQ(map.AddRange(k.ctx, RANGE{2048, count}), api::kOk);
    ASSERT_EQ(F::OptimizeHybridTable(k.ctx, k.alloc->GetTable(), nullptr, k.alloc, &map), api::kOk);
    ASSERT_EQ(k.Commit(), api::kOk);
    const std::vector<Row> rows = k.TableRows();
    // Merged a leaf at a time (the deletes themselves merge leaves): fewer
    // rows, free range rows that still cover exactly the run.
    EXPECT_GE(rows.size(), 1u);
    EXPECT_LT(rows.size(), 20u);
    // at is where the next row must start, so a hole or an overlap between rows fails; the last
    // row has to end at 2748.
    uint64_t at = 2048;
    for (const Row& r : rows) {
        EXPECT_EQ(r.start, at);
        EXPECT_EQ(r.flags & kRefs3RegionRange, kRefs3RegionRange);
        EXPECT_NE(r.freeCount, 0);
        at = r.start + r.length;
    }
    EXPECT_EQ(at, 2048 + count);
}

// The region is created without kCreateNoUndo, so an abort can take the row and the counters back.
// Of its 64 clusters the 6 in sub start allocated, which adds 64 to the total and 58 to the free
// count.
TEST(Refs3RegionCounters, NewRegionsCountAndAbortTakesThemBack) {
    ChildKit k;
    k.Make();
    const SmsAllocatorSummary before = k.alloc->Summary();
    const RANGE sub{1030, 6};
    ASSERT_EQ(CmsRegionFactory::CreateRegion(k.ctx, k.alloc->GetTable(), nullptr, k.alloc,
                                             RANGE{1024, 64}, kRefs3RegionBitmap, 0, &sub, nullptr,
                                             nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(k.alloc->Summary().TotalClusters, before.TotalClusters + 64);
    EXPECT_EQ(k.alloc->Summary().FreeClusters, before.FreeClusters + 58);
    EXPECT_TRUE(k.alloc->SummaryChanged());
    ASSERT_EQ(k.Abort(), api::kOk);
    EXPECT_EQ(k.alloc->Summary().TotalClusters, before.TotalClusters);
    EXPECT_EQ(k.alloc->Summary().FreeClusters, before.FreeClusters);
    EXPECT_TRUE(k.TableRows().empty());
    // Out of memory for the row: nothing counted, nothing inserted.
    k.mm->allow = 1;  // the undo record, not the row
    // The call has to fail with the total as it was, even though its undo record was already made;
    // the abort that follows must cope with that half-done step.
    EXPECT_EQ(CmsRegionFactory::CreateRegion(k.ctx, k.alloc->GetTable(), nullptr, k.alloc,
                                             RANGE{1024, 64}, kRefs3RegionBitmap, 0, nullptr,
                                             nullptr, nullptr, nullptr),
              api::kErrNoMemory);
    k.mm->allow = -1;
    EXPECT_EQ(k.alloc->Summary().TotalClusters, before.TotalClusters);
    ASSERT_EQ(k.Abort(), api::kOk);
    EXPECT_TRUE(k.TableRows().empty());
}

}  // namespace

namespace {

TEST(Refs3AllocatorView, ARowThatDoesNotFitStaysDirtyWhenItCannotBeSplit) {
    ChildKit k;
    k.Make();
    k.AddRegion(1024, 64);
    // A view row overlapping the table's row with another extent: the table
    // refuses it, the child allocator cannot split it, and it stays dirty.
    CmsAvlTable& view = k.alloc->FilteredView();
    ASSERT_EQ(CmsRegionFactory::CreateRegion(k.ctx, nullptr, &view, nullptr, RANGE{1000, 64},
                                             kRefs3RegionBitmap, CmsRegionFactory::kCreateNoUndo,
                                             nullptr, nullptr, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(k.alloc->PersistFilteredView(k.ctx), api::kErrNotSupported);
    const std::vector<Row> rows = alloc_test::Rows(k.ctx, &view);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].flags & kRefs3RegionDirty, 0);
    ASSERT_EQ(k.alloc->PurgeFilteredView(k.ctx), api::kOk);
    EXPECT_TRUE(alloc_test::Rows(k.ctx, &view).empty());
    ASSERT_EQ(k.Abort(), api::kOk);
    EXPECT_EQ(k.TableRows().size(), 1u);
}

// Bits outside the range are set, those inside stay clear. For [104, 112) in the region [100, 116)
// bits 4 to 11 stay clear, giving 0xF00F. A range that starts before the region, [90, 102), spares
// only bits 0 and 1, giving 0xFFFC, and one that misses the region leaves all 16 set.
TEST(Refs3AllocatorView, MaskOutRangeExceedingBoundsSetsOnlyTheOutside) {
    SmsAllocationRegion region{};
    region.Start = 100;
    region.Length = 16;
    struct Case {
        RANGE range;
        uint16_t bits;  // bit i: cluster 100 + i set
    };
    const Case cases[] = {
        {{104, 8}, 0xF00F},  {{100, 16}, 0x0000}, {{90, 12}, 0xFFFC},
        {{110, 50}, 0x03FF}, {{200, 5}, 0xFFFF},
    };
    for (const Case& c : cases) {
        uint8_t bitmap[8] = {};
        CmsAllocatorBase::MaskOutRangeExceedingBounds(c.range, &region, bitmap);
        EXPECT_EQ(uint16_t(bitmap[0] | (bitmap[1] << 8)), c.bits) << c.range.Start;
        // The third byte lies past the region's 16 clusters and must stay untouched, though the
        // bitmap is a full 8-byte word.
        EXPECT_EQ(bitmap[2], 0);
    }
}

}  // namespace
