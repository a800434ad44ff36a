// The row-level steps of a stream's allocation: runs inserted in pieces,
// refused over runs that are there, split at and inside their edges,
// deleted range by range, and merged with their neighbours in a leaf.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"
#include "vozd/src/refs/refs3/tests/streamalloc_kit.h"

namespace {

using namespace VOZD;
using refs3_test::ChecksumLimitFor;
using refs3_test::KindFor;
using refs3_test::PatternedRun;
using refs3_test::RunsOf;
using refs3_test::StoredRun;
using refs3_test::StreamKit;
using refs3_test::SumBytesFor;

class StreamRuns : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        Refs3InstallUndoHandlers();
        m_kit = std::make_unique<StreamKit>(GetParam());
        ASSERT_EQ(m_kit->Create(), api::kOk) << m_kit->Lines();
    }
    void TearDown() override {
        // Undo records and cached pages name the streams' tables: settled
        // and written before the tables go.
        EXPECT_EQ(m_kit->Persist(), api::kOk) << m_kit->Lines();
        for (CmsStream* s : m_streams) {
            refs3_test::ReleaseStream(ctx(), m_kit->holder, s);
        }
        m_streams.clear();
        m_kit.reset();
    }
    CmsStream* Make(uint64_t key, uint8_t kind) {
        CmsStream* s = m_kit->MakeStream(key, kind);
        if (s != nullptr) {
            m_streams.push_back(s);
        }
        return s;
    }
    CmsTrCtx* ctx() { return m_kit->ctx(); }
    uint32_t cluster() const { return GetParam(); }
    // Container clusters from the volume's allocator (they may be freed).
    uint64_t Clusters(uint64_t count) {
        const RANGE got = m_kit->Allocate(count);
        EXPECT_EQ(got.Length, count);
        return got.Start;
    }
    Result Insert(CmsStream* s, uint64_t vcn, uint32_t count, uint64_t lcn, uint8_t kind = 0,
                  const SmsRun* source = nullptr, uint32_t chunk = 0) {
        SmsRunInsert insert{};
        insert.Range = SRANGE{vcn, count};
        insert.FirstContainerCluster = lcn;
        insert.ChecksumKind = kind;
        insert.Valid = true;
        insert.ChecksumSource = source;
        insert.SourceChunkIndex = chunk;
        insert.InsertHint = kRefs3RunInsertHint;
        return s->InsertRun(ctx(), insert);
    }
    uint64_t QueuedClusters(CmsStream* s) {
        return s->ExtentTable()->DeleteQueueOwner()->DeleteQueues().Current.Total;
    }

    std::unique_ptr<StreamKit> m_kit;
    std::vector<CmsStream*> m_streams;
};

// A checksummed run longer than one area holds becomes several rows,
// each at its own place and with its own area; checksums copied from a
// source come from the chunk asked for on.
TEST_P(StreamRuns, ChecksummedInsertsAreCutAtTheAreaLimit) {
    const uint8_t kind = KindFor(cluster());
    const uint32_t limit = ChecksumLimitFor(cluster());
    CmsStream* s = Make(1, kind);
    ASSERT_NE(s, nullptr) << m_kit->Lines();
    ASSERT_EQ(Insert(s, 0, 2 * limit + 5, 7000, kind), api::kOk) << m_kit->Lines();
    const std::vector<StoredRun> runs = RunsOf(ctx(), s);
    ASSERT_EQ(runs.size(), 3u);
    const uint32_t counts[3] = {limit, limit, 5};
    uint64_t vcn = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].vcn, vcn);
        EXPECT_EQ(runs[i].count, counts[i]);
        EXPECT_EQ(runs[i].lcn, 7000 + vcn);
        EXPECT_EQ(runs[i].sums.size(), SumBytesFor(cluster(), counts[i]));
        EXPECT_NE(runs[i].flags & kRefs3RunValid, 0);
        vcn += counts[i];
    }
    // Without checksums one row holds it all.
    CmsStream* plain = Make(2, kRefs3ChecksumNone);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(Insert(plain, 0, 2 * limit + 5, 7000), api::kOk);
    EXPECT_EQ(RunsOf(ctx(), plain).size(), 1u);

    // Copy from chunk 5 clusters into a 20-cluster source.
    CmsStream* copied = Make(3, kind);
    ASSERT_NE(copied, nullptr);
    const std::vector<uint8_t> source = PatternedRun(cluster(), 0, 20);
    const uint32_t chunksPerCluster = cluster() == 4096 ? 1 : 4;
    ASSERT_EQ(Insert(copied, 40, 10, 9000, kind, reinterpret_cast<const SmsRun*>(source.data()),
                     5 * chunksPerCluster),
              api::kOk)
        << m_kit->Lines();
    const std::vector<StoredRun> got = RunsOf(ctx(), copied);
    ASSERT_EQ(got.size(), 1u);
    const uint32_t per = SumBytesFor(cluster(), 1);
    const std::vector<uint8_t> want(source.begin() + 24 + 5 * per, source.begin() + 24 + 15 * per);
    EXPECT_EQ(got[0].sums, want);
    // A source whose area ends before the piece does is refused.
    EXPECT_NE(Insert(copied, 100, 10, 9100, kind, reinterpret_cast<const SmsRun*>(source.data()),
                     15 * chunksPerCluster),
              api::kOk);
    EXPECT_EQ(RunsOf(ctx(), copied).size(), 1u);
}

// A run over clusters a run maps already answers the table's collision
// status and changes nothing; runs that only touch go in.
TEST_P(StreamRuns, OverlappingRunsCollide) {
    CmsStream* s = Make(1, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(Insert(s, 10, 5, 500), api::kOk);
    struct Case {
        uint64_t vcn;
        uint32_t count;
        Result want;
    };
    const Case cases[] = {
        {10, 5, api::kNtObjectNameCollision},   // the same run
        {12, 1, api::kNtObjectNameCollision},   // inside it
        {8, 4, api::kNtObjectNameCollision},    // over its start
        {14, 3, api::kNtObjectNameCollision},   // over its end
        {0, 100, api::kNtObjectNameCollision},  // around it
        {15, 2, api::kOk},                      // right behind it
        {5, 5, api::kOk},                       // right before it
    };
    std::vector<StoredRun> want = RunsOf(ctx(), s);
    for (const Case& c : cases) {
        EXPECT_EQ(Insert(s, c.vcn, c.count, 900 + c.vcn), c.want) << c.vcn << "+" << c.count;
        if (c.want == api::kOk) {
            want.push_back(StoredRun{c.vcn, c.count, 900 + c.vcn, kRefs3RunValid, {}});
        }
        ASSERT_EQ(ctx()->Commit(), api::kOk);
    }
    std::sort(want.begin(), want.end(),
              [](const StoredRun& a, const StoredRun& b) { return a.vcn < b.vcn; });
    EXPECT_EQ(RunsOf(ctx(), s), want);
}

// Splits: nothing at a run's edges, two pieces inside it at their former
// places with their former checksums, and only the kept side stays.
TEST_P(StreamRuns, SplitsAtAndInsideEdges) {
    const uint8_t kind = KindFor(cluster());
    const uint32_t per = SumBytesFor(cluster(), 1);
    const uint8_t shift = cluster() == 4096 ? 12 : 16;
    const std::vector<uint8_t> source = PatternedRun(cluster(), 0, 10);
    auto sums = [&](uint32_t from, uint32_t count) {
        return std::vector<uint8_t>(source.begin() + 24 + from * per,
                                    source.begin() + 24 + (from + count) * per);
    };
    const uint16_t flags = uint16_t(KindFor(cluster()) == kRefs3Checksum32 ? kRefs3RunChecksum32
                                                                           : kRefs3RunChecksum64) |
                           kRefs3RunValid;
    struct Case {
        uint64_t cluster;
        bool atStart;
        bool keepLeft;
        bool keepRight;
        std::vector<StoredRun> want;
        uint64_t lostClusters;
    };
    const std::vector<Case> cases = {
        {100, true, true, true, {{100, 10, 5000, flags, sums(0, 10)}}, 0},
        {110, false, true, true, {{100, 10, 5000, flags, sums(0, 10)}}, 0},
        {110, true, true, true, {{100, 10, 5000, flags, sums(0, 10)}}, 0},
        {104,
         true,
         true,
         true,
         {{100, 4, 5000, flags, sums(0, 4)}, {104, 6, 5004, flags, sums(4, 6)}},
         0},
        {104,
         false,
         true,
         true,
         {{100, 4, 5000, flags, sums(0, 4)}, {104, 6, 5004, flags, sums(4, 6)}},
         0},
        {104, true, true, false, {{100, 4, 5000, flags, sums(0, 4)}}, 6},
        {101, false, false, true, {{101, 9, 5001, flags, sums(1, 9)}}, 1},
        {109, true, false, false, {}, 10},
    };
    uint64_t key = 10;
    for (const Case& c : cases) {
        CmsStream* s = Make(key++, kind);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(Insert(s, 100, 10, 5000, kind, reinterpret_cast<const SmsRun*>(source.data())),
                  api::kOk)
            << m_kit->Lines();
        uint64_t bytes = 1000 << shift;
        ASSERT_EQ(s->SplitRun(ctx(), c.cluster, c.atStart, c.keepLeft, c.keepRight, &bytes),
                  api::kOk)
            << m_kit->Lines();
        EXPECT_EQ(RunsOf(ctx(), s), c.want) << c.cluster << " " << c.atStart;
        EXPECT_EQ(bytes, (1000 - c.lostClusters) << shift) << c.cluster;
        ASSERT_EQ(ctx()->Commit(), api::kOk);
    }
}

// Deleting ranges: inside a run two pieces stay at their places; run
// edges delete whole rows; holes delete nothing; real clusters are queued
// for freeing, unbacked ones and a no-queue delete are not.
TEST_P(StreamRuns, DeletesRangeByRange) {
    const uint8_t shift = cluster() == 4096 ? 12 : 16;
    struct Case {
        RANGE range;
        uint32_t flags;
        // vcn, count, the run it came from (0 and 1 real, 2 unbacked), offset in it
        std::vector<std::array<uint64_t, 4>> want;
        uint64_t queued;
    };
    // Runs [0,10) and [10,20) over real clusters, a hole, [30,40) unbacked.
    const std::vector<Case> cases = {
        {{3, 3}, 0, {{0, 3, 0, 0}, {6, 4, 0, 6}, {10, 10, 1, 0}, {30, 10, 2, 0}}, 3},
        {{10, 10}, 0, {{0, 10, 0, 0}, {30, 10, 2, 0}}, 10},
        {{0, 20}, 0, {{30, 10, 2, 0}}, 20},
        {{5, 30}, 0, {{0, 5, 0, 0}, {35, 5, 2, 5}}, 15},
        {{20, 10}, 0, {{0, 10, 0, 0}, {10, 10, 1, 0}, {30, 10, 2, 0}}, 0},
        {{25, 100}, 0, {{0, 10, 0, 0}, {10, 10, 1, 0}}, 0},
        {{8, 4}, kRefs3DeleteNoQueue, {{0, 8, 0, 0}, {12, 8, 1, 2}, {30, 10, 2, 0}}, 0},
        {{0, 0}, 0, {{0, 10, 0, 0}, {10, 10, 1, 0}, {30, 10, 2, 0}}, 0},
    };
    uint64_t key = 20;
    for (const Case& c : cases) {
        CmsStream* s = Make(key++, kRefs3ChecksumNone);
        ASSERT_NE(s, nullptr);
        const uint64_t bases[3] = {Clusters(10), Clusters(10), 30};
        ASSERT_EQ(Insert(s, 0, 10, bases[0]), api::kOk);
        ASSERT_EQ(Insert(s, 10, 10, bases[1]), api::kOk);
        SmsRunInsert unbacked{};
        unbacked.Range = SRANGE{30, 10};
        unbacked.Unbacked = true;
        unbacked.InsertHint = kRefs3RunInsertHint;
        ASSERT_EQ(s->InsertRun(ctx(), unbacked), api::kOk);
        ASSERT_EQ(ctx()->Commit(), api::kOk);
        const uint64_t before = QueuedClusters(s);
        uint64_t bytes = 100 << shift;
        ASSERT_EQ(s->DeleteAllocation(ctx(), &c.range, c.flags, &bytes), api::kOk)
            << m_kit->Lines();
        ASSERT_EQ(ctx()->Commit(), api::kOk);
        std::vector<StoredRun> want;
        uint64_t kept = 0;
        for (const auto& w : c.want) {
            StoredRun r;
            r.vcn = w[0];
            r.count = uint32_t(w[1]);
            r.lcn = bases[w[2]] + w[3];
            r.flags = w[2] == 2 ? kRefs3RunUnbacked : kRefs3RunValid;
            want.push_back(r);
            kept += w[1];
        }
        EXPECT_EQ(RunsOf(ctx(), s), want) << c.range.Start << "+" << c.range.Length;
        EXPECT_EQ(QueuedClusters(s) - before, c.queued) << c.range.Start << "+" << c.range.Length;
        // The byte count loses every cluster whose run row went.
        EXPECT_EQ(bytes, (100 - (30 - kept)) << shift) << c.range.Start << "+" << c.range.Length;
    }
}

// Contiguous runs of a leaf merge into one row (checksum areas joined);
// runs that do not continue each other, and checksummed runs that would
// outgrow one area, stay apart. Each case runs on the leaf itself and
// through the table's pass over the pages its inserts offered.
TEST_P(StreamRuns, LeafMergesContiguousRuns) {
    const uint8_t kind = KindFor(cluster());
    const uint32_t limit = ChecksumLimitFor(cluster());
    struct Case {
        uint8_t kind;
        std::vector<std::array<uint64_t, 3>> runs;  // vcn, count, lcn
        std::vector<std::array<uint64_t, 3>> want;
    };
    const std::vector<Case> cases = {
        {kRefs3ChecksumNone,
         {{0, 4, 500}, {4, 4, 504}, {8, 2, 520}, {10, 3, 522}, {20, 1, 525}},
         {{0, 8, 500}, {8, 5, 520}, {20, 1, 525}}},
        {kRefs3ChecksumNone, {{0, 4, 500}, {4, 4, 600}}, {{0, 4, 500}, {4, 4, 600}}},
        {kind, {{0, 4, 500}, {4, 4, 504}}, {{0, 8, 500}}},
        {kind,
         {{0, limit, 500}, {limit, 1, 500 + limit}},
         {{0, limit, 500}, {limit, 1, 500 + limit}}},
    };
    uint64_t key = 40;
    for (const bool throughTable : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(throughTable ? "through the table" : "on the leaf");
            CmsStream* s = Make(key++, c.kind);
            ASSERT_NE(s, nullptr);
            if (throughTable) {
                // Written back first, so that this stream's inserts reach a
                // page copy no other stream has offered yet.
                ASSERT_EQ(m_kit->Persist(), api::kOk) << m_kit->Lines();
            }
            for (const auto& r : c.runs) {
                ASSERT_EQ(Insert(s, r[0], uint32_t(r[1]), r[2], c.kind), api::kOk)
                    << m_kit->Lines();
            }
            ASSERT_EQ(ctx()->Commit(), api::kOk);
            const std::vector<StoredRun> before = RunsOf(ctx(), s);
            CmsBPlusTable* table = s->ExtentTable();
            if (throughTable) {
                // The inserts listed the leaf; the pass empties the list.
                ASSERT_GE(table->DelayedPageCount(), 1u);
                table->OptimizeBPlusTableContents(ctx());
                EXPECT_EQ(table->DelayedPageCount(), 0u);
            } else {
                SmsLookupStack* stack = nullptr;
                ASSERT_EQ(ctx()->PopLookupStack(&stack), api::kOk);
                ASSERT_EQ(table->EnterTree(ctx()), api::kOk);
                const uint64_t zero[2] = {0, 1};
                const CmsKey k{12, reinterpret_cast<const uint8_t*>(zero)};
                bool found = false;
                ASSERT_EQ(table->FindFirstIndexEntry(ctx(), &k, stack, kRefs3FindWrite, 0, &found,
                                                     nullptr, nullptr),
                          api::kOk)
                    << m_kit->Lines();
                EXPECT_EQ(CmsStream::OptimizeRunTablePage(ctx(), table, stack), api::kOk)
                    << m_kit->Lines();
                ctx()->CleanupLookupStack(stack);
                ctx()->PushLookupStack(stack);
            }
            ASSERT_EQ(ctx()->Commit(), api::kOk);
            const std::vector<StoredRun> after = RunsOf(ctx(), s);
            ASSERT_EQ(after.size(), c.want.size());
            for (size_t i = 0; i < after.size(); ++i) {
                EXPECT_EQ(after[i].vcn, c.want[i][0]);
                EXPECT_EQ(after[i].count, c.want[i][1]);
                EXPECT_EQ(after[i].lcn, c.want[i][2]);
            }
            // The merged areas are the former ones one after the other.
            std::vector<uint8_t> joined;
            std::vector<uint8_t> merged;
            for (const StoredRun& r : before) {
                joined.insert(joined.end(), r.sums.begin(), r.sums.end());
            }
            for (const StoredRun& r : after) {
                merged.insert(merged.end(), r.sums.begin(), r.sums.end());
            }
            EXPECT_EQ(merged, joined);
        }
    }
}

// A run table written over many generations: each tree update works the
// leaves its inserts offered off (their runs merge), so the list holds
// about its live pages, never one entry per page copy, and a pass that
// runs later merges what was offered since.
TEST_P(StreamRuns, OfferedPagesOfEarlierCopiesLeaveTheList) {
    CmsStream* s = Make(90, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    // Two runs a generation: the first insert copies the leaf, the second
    // one, on the copy, offers it.
    constexpr uint32_t kRounds = 40;
    for (uint32_t i = 0; i < kRounds; i += 2) {
        ASSERT_EQ(Insert(s, 4 * i, 4, 700 + 4 * i), api::kOk) << m_kit->Lines();
        ASSERT_EQ(Insert(s, 4 * i + 4, 4, 704 + 4 * i), api::kOk) << m_kit->Lines();
        ASSERT_EQ(ctx()->Commit(), api::kOk);
        ASSERT_EQ(m_kit->Persist(), api::kOk) << m_kit->Lines();
    }
    CmsBPlusTable* table = s->ExtentTable();
    EXPECT_LE(table->DelayedPageCount(), 16u);
    ASSERT_EQ(RunsOf(ctx(), s).size(), 1u);
    for (uint32_t i = kRounds; i < kRounds + 2; ++i) {
        ASSERT_EQ(Insert(s, 4 * i, 4, 700 + 4 * i), api::kOk) << m_kit->Lines();
    }
    table->OptimizeBPlusTableContents(ctx());
    ASSERT_EQ(ctx()->Commit(), api::kOk);
    const std::vector<StoredRun> after = RunsOf(ctx(), s);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].vcn, 0u);
    EXPECT_EQ(after[0].count, 4 * (kRounds + 2));
    EXPECT_EQ(after[0].lcn, 700u);
}

// The tree update merges the runs of the leaf the inserts offered before
// it writes it, and the list is worked off.
TEST_P(StreamRuns, TheTreeUpdateMergesOfferedRuns) {
    CmsStream* s = Make(120, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    // Written back first: the inserts below reach a fresh copy and offer it.
    ASSERT_EQ(m_kit->Persist(), api::kOk) << m_kit->Lines();
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(Insert(s, 8 * i, 8, 3000 + 8 * i), api::kOk) << m_kit->Lines();
    }
    ASSERT_EQ(ctx()->Commit(), api::kOk);
    ASSERT_EQ(RunsOf(ctx(), s).size(), 3u);
    ASSERT_GE(s->ExtentTable()->DelayedPageCount(), 1u);
    ASSERT_EQ(m_kit->Persist(), api::kOk) << m_kit->Lines();
    std::vector<StoredRun> runs = RunsOf(ctx(), s);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].vcn, 0u);
    EXPECT_EQ(runs[0].count, 24u);
    EXPECT_EQ(runs[0].lcn, 3000u);
    EXPECT_EQ(s->ExtentTable()->DelayedPageCount(), 0u);
    // Another update has nothing more to merge.
    ASSERT_EQ(m_kit->Persist(), api::kOk) << m_kit->Lines();
    runs = RunsOf(ctx(), s);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].count, 24u);
}

INSTANTIATE_TEST_SUITE_P(Clusters, StreamRuns, ::testing::Values(4096u, 65536u));

}  // namespace
