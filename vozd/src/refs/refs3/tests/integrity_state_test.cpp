// Range states and their change on a started volume: validating or
// invalidating a range that starts and ends inside runs splits them there
// and leaves the runs outside as they were, an abort puts every run back,
// and the state of holes, unbacked, ghosted and shared ranges is reported.
#include <gtest/gtest.h>

#include <vector>

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/integrity_kit.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"

namespace {

using namespace VOZD;
using namespace refs3_integrity_test;
using refs3_test::KitRun;
using refs3_test::StreamKit;

// A run as a test expects it: first cluster, count, valid, and its
// container cluster's offset from the first run's.
struct Want {
    uint64_t vcn;
    uint32_t count;
    bool valid;
    uint64_t lcnOffset;
};

// [0, 10) valid, [10, 20) not valid, [20, 30) a hole, [30, 40) valid; the
// runs' clusters are consecutive so that offsets say where a piece lies.
void MakeLayout(StreamKit& kit, CmsStream* stream, uint16_t kindBit, uint64_t* lcn) {
    const RANGE clusters = kit.Allocate(40);
    ASSERT_EQ(clusters.Length, 40u);
    *lcn = clusters.Start;
    ASSERT_EQ(kit.PutRun(stream, 0, 10, uint16_t(kRefs3RunValid | kindBit), nullptr, *lcn),
              api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 10, 10, kindBit, nullptr, *lcn + 10), api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 30, 10, uint16_t(kRefs3RunValid | kindBit), nullptr, *lcn + 30),
              api::kOk);
}

// Neighbours with one state and consecutive clusters as one stretch: how
// the runs are cut into rows is the table's business (rows merge).
std::vector<Want> Stretches(const std::vector<Want>& runs) {
    std::vector<Want> out;
    for (const Want& w : runs) {
        if (!out.empty() && out.back().vcn + out.back().count == w.vcn &&
            out.back().valid == w.valid && out.back().lcnOffset + out.back().count == w.lcnOffset) {
            out.back().count += w.count;
        } else {
            out.push_back(w);
        }
    }
    return out;
}

void ExpectRuns(StreamKit& kit, CmsStream* stream, uint64_t lcn, const std::vector<Want>& wanted) {
    std::vector<Want> seen;
    for (const SeenRun& r : RunsOf(kit, stream, 40)) {
        seen.push_back(Want{r.vcn, r.count, (r.flags & kRefs3RunValid) != 0, r.lcn - lcn});
    }
    const std::vector<Want> runs = Stretches(seen);
    const std::vector<Want> want = Stretches(wanted);
    ASSERT_EQ(runs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(runs[i].vcn, want[i].vcn);
        EXPECT_EQ(runs[i].count, want[i].count);
        EXPECT_EQ(runs[i].valid, want[i].valid);
        EXPECT_EQ(runs[i].lcnOffset, want[i].lcnOffset);
    }
}

struct ValidCase {
    const char* name;
    RANGE range;
    bool valid;
    std::vector<Want> after;
};

const std::vector<ValidCase>& ValidCases() {
    static const std::vector<ValidCase> cases = {
        {"invalidate across a valid and a not-valid run",
         {5, 10},
         false,
         {{0, 5, true, 0}, {5, 5, false, 5}, {10, 10, false, 10}, {30, 10, true, 30}}},
        {"validate from inside a run over a hole into a valid run",
         {12, 23},
         true,
         {{0, 10, true, 0}, {10, 2, false, 10}, {12, 8, true, 12}, {30, 10, true, 30}}},
        {"validate inside a not-valid run",
         {13, 4},
         true,
         {{0, 10, true, 0},
          {10, 3, false, 10},
          {13, 4, true, 13},
          {17, 3, false, 17},
          {30, 10, true, 30}}},
        {"invalidate an already valid run's inside: split out",
         {32, 3},
         false,
         {{0, 10, true, 0},
          {10, 10, false, 10},
          {30, 2, true, 30},
          {32, 3, false, 32},
          {35, 5, true, 35}}},
        {"validate what is valid: nothing changes",
         {2, 6},
         true,
         {{0, 10, true, 0}, {10, 10, false, 10}, {30, 10, true, 30}}},
    };
    return cases;
}

class IntegrityState : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
};

TEST_P(IntegrityState, ValidStateChanges) {
    for (bool checksummed : {false, true}) {
        for (const ValidCase& c : ValidCases()) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(checksummed);
            StreamKit kit(GetParam());
            ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
            const uint8_t kind = checksummed ? KindFor(GetParam()) : kRefs3ChecksumNone;
            CmsStream* stream = kit.MakeStream(3, kind);
            ASSERT_NE(stream, nullptr) << kit.Lines();
            uint64_t lcn = 0;
            MakeLayout(kit, stream, checksummed ? KindBit(kind) : 0, &lcn);
            ASSERT_EQ(stream->SetRangeValidState(kit.ctx(), 0, &c.range, c.valid), api::kOk)
                << kit.Lines();
            ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
            ExpectRuns(kit, stream, lcn, c.after);
            bool valid = !c.valid;
            ASSERT_EQ(stream->IsRangeValid(kit.ctx(), &c.range, &valid), api::kOk);
            // A range with a hole in it is never valid.
            const bool hole = c.range.Start < 30 && c.range.Start + c.range.Length > 20;
            EXPECT_EQ(valid, c.valid && !hole);
            // Validated checksummed runs keep their kind: with match-all
            // entries any data verifies.
            for (const SeenRun& r : RunsOf(kit, stream, 40)) {
                EXPECT_EQ(Refs3RunChecksumKind(r.flags), kind);
            }
            Finish(kit, {stream});
        }
    }
}

// A change that fails part way (memory refused at each allocation in
// turn) is rolled back whole: every run is as it was; the first call that
// gets all it needs makes the whole change, which a restart keeps.
TEST_P(IntegrityState, FailedChangeLeavesTheRuns) {
    const std::vector<Want> before = {{0, 10, true, 0}, {10, 10, false, 10}, {30, 10, true, 30}};
    for (const ValidCase& c : ValidCases()) {
        SCOPED_TRACE(c.name);
        StreamKit kit(GetParam());
        ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
        CmsStream* stream = kit.MakeStream(3, KindFor(GetParam()));
        ASSERT_NE(stream, nullptr) << kit.Lines();
        uint64_t lcn = 0;
        MakeLayout(kit, stream, KindBit(KindFor(GetParam())), &lcn);
        bool done = false;
        for (int64_t allow = 0; allow < 400 && !done; ++allow) {
            SCOPED_TRACE(allow);
            kit.volume.memory.allow = allow;
            const api::Result st = stream->SetRangeValidState(kit.ctx(), 0, &c.range, c.valid);
            kit.volume.memory.allow = -1;
            if (st == api::kOk) {
                done = true;
                ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
                break;
            }
            ASSERT_EQ(kit.ctx()->Abort(), api::kOk) << kit.Lines();
            kit.ctx()->Release();
            ExpectRuns(kit, stream, lcn, before);
        }
        ASSERT_TRUE(done);
        ASSERT_EQ(Restart(kit, {stream}), api::kOk) << kit.Lines();
        stream = kit.OpenStream(3);
        ASSERT_NE(stream, nullptr);
        ExpectRuns(kit, stream, lcn, c.after);
        Finish(kit, {stream});
    }
}

// While the log is replayed (no undo records, no actions) the valid bit
// changes in place and the runs keep their checksums.
TEST_P(IntegrityState, ReplayChangesTheBitInPlace) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(GetParam());
    CmsStream* stream = kit.MakeStream(3, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    uint64_t lcn = 0;
    MakeLayout(kit, stream, KindBit(kind), &lcn);
    const std::vector<SeenRun> before = RunsOf(kit, stream, 40);
    kit.ctx()->Flags |= kRefs3CtxRedo;
    const RANGE range{10, 10};
    const api::Result st = stream->SetRangeValidState(kit.ctx(), 0, &range, true);
    EXPECT_EQ(kit.ctx()->UndoCount(), 0u);
    kit.ctx()->Flags &= ~kRefs3CtxRedo;
    ASSERT_EQ(st, api::kOk) << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    const std::vector<SeenRun> after = RunsOf(kit, stream, 40);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].vcn, before[i].vcn);
        EXPECT_EQ(after[i].lcn, before[i].lcn);
        EXPECT_NE(after[i].flags & kRefs3RunValid, 0);
        EXPECT_EQ(after[i].entries, before[i].entries);
        EXPECT_EQ(Refs3RunChecksumKind(after[i].flags), kind);
    }
    Finish(kit, {stream});
}

struct StateWant {
    bool allocated;
    bool valid;
    bool shared;
    bool unbacked;
    bool ghosted;
};

TEST_P(IntegrityState, RangeStates) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(4, kRefs3ChecksumNone);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    // [0, 4) valid, [4, 8) not valid, [8, 12) a hole, [12, 16) unbacked,
    // [16, 20) ghosted, [20, 24) valid and shared with another owner.
    KitRun shared{};
    ASSERT_EQ(kit.PutRun(stream, 0, 4, kRefs3RunValid), api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 4, 4, 0), api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 12, 4, uint16_t(kRefs3RunUnbacked | kRefs3RunValid)), api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 16, 4, kRefs3RunGhosted), api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 20, 4, kRefs3RunValid, &shared), api::kOk);
    ASSERT_NE(kit.fs()->GetBlockRefcount(), nullptr);
    ASSERT_EQ(
        kit.fs()->GetBlockRefcount()->AdjustRefcount(kit.ctx(), RANGE{shared.lcn + 1, 2}, true, 1),
        api::kOk);
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    struct Case {
        RANGE range;
        StateWant want;
    };
    const Case cases[] = {
        {{0, 4}, {true, true, false, false, false}},
        {{2, 4}, {true, false, false, false, false}},
        {{8, 4}, {false, false, false, false, false}},
        {{6, 4}, {false, false, false, false, false}},
        {{12, 4}, {false, true, false, true, false}},
        {{16, 4}, {false, false, false, false, true}},
        {{20, 1}, {true, true, false, false, false}},
        {{20, 4}, {true, true, true, false, false}},
        {{0, 24}, {false, false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.Start);
        SCOPED_TRACE(c.range.Length);
        bool a = false, v = false, s = false, o = true, u = false, x = true, g = false;
        ASSERT_EQ(stream->MsGetRangeState(kit.ctx(), &c.range, &a, &v, &s, &o, &u, &x, &g),
                  api::kOk);
        EXPECT_EQ(a, c.want.allocated);
        EXPECT_EQ(v, c.want.valid);
        EXPECT_EQ(s, c.want.shared);
        EXPECT_FALSE(o);
        EXPECT_EQ(u, c.want.unbacked);
        EXPECT_FALSE(x);
        EXPECT_EQ(g, c.want.ghosted);
        bool shared2 = !c.want.shared;
        ASSERT_EQ(stream->MsIsRangeShared(kit.ctx(), &c.range, &shared2), api::kOk);
        EXPECT_EQ(shared2, c.want.shared);
        bool ghosted2 = !c.want.ghosted;
        ASSERT_EQ(stream->IsRangeGhosted(kit.ctx(), &c.range, &ghosted2), api::kOk);
        EXPECT_EQ(ghosted2, c.want.ghosted);
    }
    // An owner that takes the sharing checks away hears of none.
    stream->SetFlags(kRefs3StreamNoSharingChecks);
    const RANGE all{20, 4};
    bool s = true;
    ASSERT_EQ(stream->GetRangeState(kit.ctx(), &all, nullptr, nullptr, &s, nullptr, nullptr,
                                    nullptr, nullptr),
              api::kOk);
    EXPECT_FALSE(s);
    stream->ClearFlags(kRefs3StreamNoSharingChecks);
    Finish(kit, {stream});
}

INSTANTIATE_TEST_SUITE_P(Clusters, IntegrityState, ::testing::Values(4096u, 65536u));

}  // namespace
