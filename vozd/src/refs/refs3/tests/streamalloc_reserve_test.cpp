// Allocation that does not go straight into runs: clusters reserved for
// the transaction and made into runs later, allocation from a hint,
// single runs added with their options, stationary containers and the
// volume reservation of sparse writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"
#include "vozd/src/refs/refs3/tests/streamalloc_kit.h"

namespace {

using namespace VOZD;
using refs3_test::HolderVolume;
using refs3_test::KindFor;
using refs3_test::ReleaseStream;
using refs3_test::RunsOf;
using refs3_test::StoredRun;

// AddRun flags.
constexpr uint32_t kRewrite = 0x1;
constexpr uint32_t kValid = 0x2;
constexpr uint32_t kUncounted = 0x8;
constexpr uint32_t kTableKind = 0x10;  // the table's kind, match-all checksums
constexpr uint32_t kGhosted = 0x80;

class StreamReserve : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        Refs3InstallUndoHandlers();
        refs3_test::StartedOptions o;
        o.clusterSize = GetParam();
        m_v = std::make_unique<HolderVolume>(o);
        ASSERT_EQ(m_v->Create(), api::kOk) << m_v->Lines();
    }
    void TearDown() override {
        EXPECT_EQ(m_v->Persist(), api::kOk) << m_v->Lines();
        for (CmsStream* s : m_streams) {
            ReleaseStream(m_v->ctx(), m_v->holder, s);
        }
        m_streams.clear();
        EXPECT_EQ(m_v->Shutdown(), api::kOk) << m_v->Lines();
        m_v.reset();
    }
    CmsStream* Make(uint64_t key, uint8_t kind) {
        CmsStream* s = m_v->MakeStream(key, kind);
        if (s != nullptr) {
            m_streams.push_back(s);
        }
        return s;
    }
    CmsTrCtx* ctx() { return m_v->ctx(); }
    uint8_t shift() const { return GetParam() == 4096 ? 12 : 16; }

    std::unique_ptr<HolderVolume> m_v;
    std::vector<CmsStream*> m_streams;
};

// Reserved clusters answer lookups before they are runs; persisting makes
// them valid runs at the reserved places, piece by piece of the range.
TEST_P(StreamReserve, ReservedClustersBecomeRuns) {
    CmsStream* s = Make(1, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    // Without a reserve map there is nothing to persist.
    SRANGE32 nothing{0, 4};
    uint64_t added = 0;
    ASSERT_EQ(s->PersistReserveAllocation(ctx(), &nothing, kRefs3CowValid, &added), api::kOk);
    EXPECT_EQ(added, 0u);
    EXPECT_TRUE(RunsOf(ctx(), s).empty());

    const RANGE range{10, 8};
    ASSERT_EQ(
        s->AddAllocation(ctx(), &range, &added, kRefs3AddAllocReserveOnly, nullptr, false, true),
        api::kOk)
        << m_v->Lines();
    EXPECT_EQ(added, 0u);
    EXPECT_TRUE(RunsOf(ctx(), s).empty());
    ASSERT_NE(ctx()->ReserveAllocationMap, nullptr);
    AllocationState state{};
    ASSERT_EQ(s->LookupAllocation(ctx(), 13, false, &state), api::kOk);
    ASSERT_NE(state.RealCluster, kRefs3HoleCluster);
    const uint64_t reserved = state.RealCluster - 3;
    EXPECT_EQ(state.Count, 5u);

    // A range wider than the reservation: only the reserved part becomes runs.
    SRANGE32 wide{6, 16};
    ASSERT_EQ(s->PersistReserveAllocation(ctx(), &wide, kRefs3CowValid, &added), api::kOk)
        << m_v->Lines();
    EXPECT_EQ(added, uint64_t{8} << shift());
    EXPECT_EQ(wide.Length, 0u);
    EXPECT_EQ(wide.Start, 22u);
    ASSERT_EQ(ctx()->Commit(), api::kOk) << m_v->Lines();
    const std::vector<StoredRun> runs = RunsOf(ctx(), s);
    ASSERT_FALSE(runs.empty());
    uint64_t at = 10;
    for (const StoredRun& r : runs) {
        EXPECT_EQ(r.vcn, at);
        EXPECT_NE(r.flags & kRefs3RunValid, 0);
        EXPECT_EQ(r.lcn, reserved + (r.vcn - 10));
        at = r.vcn + r.count;
    }
    EXPECT_EQ(at, 18u);
}

// A hint's container range is taken exactly; an unbacked run in the way
// gives place to it.
TEST_P(StreamReserve, HintGivesTheClusters) {
    CmsStream* s = Make(1, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    // Clusters known to be free: handed out and given back.
    RANGE runs[kRefs3MaxAllocationRuns] = {};
    uint64_t hint = 0;
    ASSERT_EQ(m_v->fs()->GetMediumAllocator()->AllocateLcns(
                  ctx(), runs, RANGE{0, 12}, kRefs3AllocContiguous, TierMediaAny, &hint),
              api::kOk);
    ASSERT_EQ(runs[0].Length, 12u);
    ASSERT_EQ(ctx()->Abort(), api::kOk);
    // Clusters 4 to 8 unbacked first.
    SmsRunInsert unbacked{};
    unbacked.Range = SRANGE{4, 4};
    unbacked.Unbacked = true;
    unbacked.InsertHint = kRefs3RunInsertHint;
    ASSERT_EQ(s->InsertRun(ctx(), unbacked), api::kOk);
    const RANGE range{0, 12};
    const SRANGE32 given{runs[0].Start, 12};
    uint64_t added = 0;
    ASSERT_EQ(s->AddAllocation(ctx(), &range, &added, 0, &given, false, true), api::kOk)
        << m_v->Lines();
    EXPECT_EQ(added, uint64_t{12} << shift());
    ASSERT_EQ(ctx()->Commit(), api::kOk);
    const std::vector<StoredRun> got = RunsOf(ctx(), s);
    uint64_t at = 0;
    for (const StoredRun& r : got) {
        EXPECT_EQ(r.vcn, at);
        EXPECT_EQ(r.lcn, runs[0].Start + r.vcn);
        EXPECT_EQ(r.flags & kRefs3RunUnbacked, 0);
        at = r.vcn + r.count;
    }
    EXPECT_EQ(at, 12u);
    // The clusters are taken now.
    bool isFree = true;
    ASSERT_EQ(m_v->fs()->IsRangeFree(ctx(), RANGE{runs[0].Start, 12}, &isFree, 0), api::kOk);
    EXPECT_FALSE(isFree);
}

// Single runs with their options: match-all checksums of the table's
// kind, a checksummed run rewritten without checksums, a ghosted run with
// its trailer, and bytes counted unless asked not to.
TEST_P(StreamReserve, AddRunOptions) {
    const uint8_t kind = KindFor(GetParam());
    CmsStream* s = Make(1, kind);
    ASSERT_NE(s, nullptr);
    uint64_t added = 0;
    const SRANGE first{0, 4};
    ASSERT_EQ(
        s->AddRun(ctx(), &first, 500, kValid | kTableKind, &added, nullptr, 0, nullptr, nullptr),
        api::kOk)
        << m_v->Lines();
    EXPECT_EQ(added, uint64_t{4} << shift());
    std::vector<StoredRun> runs = RunsOf(ctx(), s);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].flags & kRefs3RunValid, 0);
    ASSERT_EQ(runs[0].sums.size(), refs3_test::SumBytesFor(GetParam(), 4));
    if (kind == kRefs3Checksum32) {
        uint32_t entry = 0;
        std::memcpy(&entry, runs[0].sums.data(), 4);
        EXPECT_EQ(entry, kRefs3MatchAll32);
    } else {
        uint64_t entry = 0;
        std::memcpy(&entry, runs[0].sums.data(), 8);
        EXPECT_EQ(entry, kRefs3MatchAll64);
    }
    // Rewritten in place: valid, no checksums.
    ASSERT_EQ(s->AddRun(ctx(), &first, 500, kRewrite, &added, nullptr, 0, nullptr, nullptr),
              api::kOk)
        << m_v->Lines();
    runs = RunsOf(ctx(), s);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (StoredRun{0, 4, 500, kRefs3RunValid, {}}));
    // Ghosted, not counted.
    const SRANGE ghostRange{10, 3};
    const SmsRecallMetadataHeader ghost{7, 9, 0, 0};
    const uint64_t before = added;
    ASSERT_EQ(s->AddRun(ctx(), &ghostRange, 0, kGhosted | kUncounted, &added, nullptr, 0, &ghost,
                        nullptr),
              api::kOk)
        << m_v->Lines();
    EXPECT_EQ(added, before);
    runs = RunsOf(ctx(), s);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[1].flags & kRefs3RunGhosted, 0);
    AllocationState state{};
    ASSERT_EQ(s->LookupAllocation(ctx(), 11, false, &state), api::kOk) << m_v->Lines();
    EXPECT_EQ(state.RealCluster, kRefs3HoleCluster);
    EXPECT_EQ(state.Ghosted, 1);
    ASSERT_NE(state.Run, nullptr);
    const SmsGhostTrailer* trailer = Refs3RunGhostTrailer(m_v->fs(), *state.Run, state.RunLength);
    ASSERT_NE(trailer, nullptr);
    EXPECT_EQ(trailer->First, 7u);
    EXPECT_EQ(trailer->Second, 9u);
    EXPECT_EQ(trailer->AllOnes, ~uint64_t{0});
    // A ghosted run without its header is refused and changes nothing.
    const SRANGE other{20, 1};
    EXPECT_NE(s->AddRun(ctx(), &other, 0, kGhosted, &added, nullptr, 0, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(RunsOf(ctx(), s).size(), 2u);
    ASSERT_EQ(ctx()->Commit(), api::kOk);
}

// Stationary containers: switched on over the whole stream, the containers
// of its runs are listed; growth while on lists new ones; off empties the
// list. A range given with the other state does nothing.
TEST_P(StreamReserve, StationaryContainers) {
    CmsStream* s = Make(1, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    const uint64_t c = GetParam();
    ASSERT_EQ(s->Resize(ctx(), nullptr, 8 * c, nullptr), api::kOk) << m_v->Lines();
    const RANGE some{0, 4};
    ASSERT_EQ(s->SetContainersStationary(ctx(), true, &some), api::kOk);
    EXPECT_EQ(s->Flags() & kRefs3StreamContainersStationary, 0u);
    EXPECT_EQ(s->StationaryContainers(), nullptr);
    ASSERT_EQ(s->SetContainersStationary(ctx(), true, nullptr), api::kOk) << m_v->Lines();
    EXPECT_NE(s->Flags() & kRefs3StreamContainersStationary, 0u);
    uint32_t listed = 0;
    for (CmsStream::StationaryNode* n = s->StationaryContainers(); n != nullptr; n = n->Next) {
        ++listed;
    }
    EXPECT_GE(listed, 1u);
    ASSERT_EQ(s->Resize(ctx(), nullptr, 16 * c, nullptr), api::kOk) << m_v->Lines();
    uint32_t after = 0;
    for (CmsStream::StationaryNode* n = s->StationaryContainers(); n != nullptr; n = n->Next) {
        ++after;
    }
    EXPECT_GE(after, listed);
    ASSERT_EQ(s->SetContainersStationary(ctx(), false, nullptr), api::kOk) << m_v->Lines();
    EXPECT_EQ(s->Flags() & kRefs3StreamContainersStationary, 0u);
    EXPECT_EQ(s->StationaryContainers(), nullptr);
    ASSERT_EQ(ctx()->Commit(), api::kOk);
}

// A sparse-write reservation moves clusters from the free space the
// volume reports to its sparse-write reserve and back; a request beyond
// the free space is refused with nothing changed.
TEST_P(StreamReserve, SparseWriteReservations) {
    CmsStream* s = Make(1, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    const uint64_t c = GetParam();
    SmsVolumeReservations& r = m_v->fs()->Reservations();
    const uint64_t sparseBefore = r.SparseWrite;
    const uint64_t operationsBefore = r.ByOperations;
    const uint64_t reportedBefore = m_v->fs()->GetReportedFreeClusters();
    ASSERT_EQ(s->AddReservationForSparseWrite(ctx(), 3 * c + 1), api::kOk) << m_v->Lines();
    EXPECT_EQ(s->SparseReservation(), 3 * c + 1);
    EXPECT_EQ(r.SparseWrite, sparseBefore + 4);
    EXPECT_EQ(r.ByOperations, operationsBefore);
    EXPECT_EQ(m_v->fs()->GetReportedFreeClusters(), reportedBefore - 4);
    ASSERT_EQ(s->AddReservationForSparseWrite(ctx(), c), api::kOk);
    EXPECT_EQ(r.SparseWrite, sparseBefore + 5);
    ASSERT_EQ(s->RemoveReservationForSparseWrite(ctx(), 3 * c + 1), api::kOk);
    ASSERT_EQ(s->RemoveReservationForSparseWrite(ctx(), c), api::kOk);
    EXPECT_EQ(s->SparseReservation(), 0u);
    EXPECT_EQ(r.SparseWrite, sparseBefore);
    EXPECT_EQ(m_v->fs()->GetReportedFreeClusters(), reportedBefore);
    // More than the volume has.
    const uint64_t huge = (m_v->fs()->GetClusterCount() + 10) * c;
    EXPECT_NE(s->AddReservationForSparseWrite(ctx(), huge), api::kOk);
    EXPECT_EQ(s->SparseReservation(), 0u);
    EXPECT_EQ(r.SparseWrite, sparseBefore);
    EXPECT_EQ(r.ByOperations, operationsBefore);
    // Removing what is not held gives back nothing, other reservations
    // included; bytes within one cluster count it once.
    ASSERT_EQ(s->RemoveReservationForSparseWrite(ctx(), c), api::kOk);
    EXPECT_EQ(s->SparseReservation(), 0u);
    EXPECT_EQ(r.SparseWrite, sparseBefore);
    EXPECT_EQ(r.ByOperations, operationsBefore);
    ASSERT_EQ(s->AddReservationForSparseWrite(ctx(), 1), api::kOk);
    ASSERT_EQ(s->AddReservationForSparseWrite(ctx(), 1), api::kOk);
    EXPECT_EQ(r.SparseWrite, sparseBefore + 1);
    ASSERT_EQ(s->RemoveReservationForSparseWrite(ctx(), 2), api::kOk);
    EXPECT_EQ(r.SparseWrite, sparseBefore);
}

// Writes that grow a record's stream: a plain record gets clusters up to
// the write's end and counts them; a sparse record only gets the sizes;
// a resident write sets the allocated size alone. Each growth marks the
// record's standard information changed.
TEST_P(StreamReserve, WriteGrowthOfARecord) {
    const uint64_t c = GetParam();
    CmsStream* plain = Make(1, kRefs3ChecksumNone);
    CmsStream* sparse = Make(2, kRefs3ChecksumNone);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(sparse, nullptr);
    CFileReFsRecord* a = CFileReFsRecord::Make(m_v->fs(), SmsBigIdentifier{0x700, 0});
    CFileReFsRecord* b = CFileReFsRecord::Make(m_v->fs(), SmsBigIdentifier{0x701, 0});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    b->Attributes = 0x200;  // sparse
    const uint64_t end = 5 * c + 1;
    ASSERT_EQ(plain->RefsAddAllocationForNonResidentWrite(ctx(), a, nullptr, 0, end), api::kOk)
        << m_v->Lines();
    EXPECT_EQ(plain->AllocatedSize(), 6 * c);
    EXPECT_EQ(plain->FileSize(), 6 * c);
    EXPECT_EQ(a->AllocatedAtOpen, 6 * c);
    EXPECT_NE(a->Flags2() & 0x1, 0u);
    uint64_t covered = 0;
    for (const StoredRun& r : RunsOf(ctx(), plain)) {
        EXPECT_EQ(r.vcn, covered);
        covered = r.vcn + r.count;
    }
    EXPECT_EQ(covered, 6u);

    ASSERT_EQ(sparse->RefsAddAllocationForNonResidentWrite(ctx(), b, nullptr, 0, end), api::kOk)
        << m_v->Lines();
    EXPECT_EQ(sparse->AllocatedSize(), 6 * c);
    EXPECT_EQ(sparse->FileSize(), 6 * c);
    EXPECT_TRUE(RunsOf(ctx(), sparse).empty());
    EXPECT_NE(b->Flags2() & 0x1, 0u);

    ASSERT_EQ(plain->RefsAddAllocationForResidentWrite(ctx(), a, nullptr, 100, 24), api::kOk);
    EXPECT_EQ(plain->AllocatedSize(), 124u);
    EXPECT_EQ(a->AllocatedAtOpen, 124u);
    ASSERT_EQ(ctx()->Commit(), api::kOk);
    StreamSummary summary{};
    ASSERT_EQ(plain->RefsGetStreamSummary(ctx(), &summary), api::kOk);
    EXPECT_EQ(summary.AllocatedSize, 124u);
    a->Release();
    b->Release();
}

// Memory that runs out at every allocation in turn: a failing add or
// delete of a range leaves the runs and sizes as they were (its action is
// rolled back), and once enough is there it succeeds.
TEST_P(StreamReserve, FailuresLeaveRunsAsTheyWere) {
    CmsStream* s = Make(1, kRefs3ChecksumNone);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Resize(ctx(), nullptr, 20 * GetParam(), nullptr), api::kOk) << m_v->Lines();
    ASSERT_EQ(m_v->Persist(), api::kOk);
    refs3_test::GateMemory& memory = m_v->volume.memory;
    struct Step {
        bool add;
        RANGE range;
    };
    const Step steps[] = {{false, {3, 4}}, {true, {20, 6}}, {false, {0, 2}}};
    for (const Step& step : steps) {
        const std::vector<StoredRun> before = RunsOf(ctx(), s);
        const SmsStreamSizes sizes = s->Sizes();
        bool done = false;
        for (int64_t n = 0; n < 2000 && !done; ++n) {
            memory.allow = n;
            uint64_t bytes = 0;
            const Result st =
                step.add ? s->AddAllocation(ctx(), &step.range, &bytes, 0, nullptr, false, true)
                         : s->DeleteAllocation(ctx(), &step.range, 0, &bytes);
            memory.allow = -1;
            if (st == api::kOk) {
                done = true;
                break;
            }
            EXPECT_EQ(RunsOf(ctx(), s), before) << n;
            EXPECT_EQ(s->Sizes(), sizes) << n;
            ASSERT_EQ(ctx()->Abort(), api::kOk) << n << m_v->Lines();
            EXPECT_EQ(RunsOf(ctx(), s), before) << n;
        }
        EXPECT_TRUE(done);
        ASSERT_EQ(ctx()->Commit(), api::kOk) << m_v->Lines();
        EXPECT_NE(RunsOf(ctx(), s), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Clusters, StreamReserve, ::testing::Values(4096u, 65536u));

}  // namespace
