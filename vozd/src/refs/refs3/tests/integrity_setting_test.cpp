// The integrity setting of a stream: it can only be switched off; off, the
// runs lose their checksums and keep their valid, unbacked and ghosted
// marks, and the table's kind is none (also after a restart); a stream with
// shared clusters refuses; a failure on the way (memory, the record's
// standard information) is reported, and the stream stays an integrity
// stream: its kind and the record's attribute are kept (runs already
// done are consistent rows without checksums, which verify passes over).
#include <gtest/gtest.h>

#include <vector>

#include "vozd/src/refs/refs1_bptree_undo.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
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

// [0, 4) valid, [4, 8) not valid, [8, 12) unbacked, [12, 16) ghosted, all
// of the stream's kind where they have clusters.
void MakeLayout(StreamKit& kit, CmsStream* stream, uint8_t kind, KitRun* first) {
    const uint16_t bit = KindBit(kind);
    ASSERT_EQ(kit.PutRun(stream, 0, 4, uint16_t(kRefs3RunValid | bit), first), api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 4, 4, bit), api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 8, 4, kRefs3RunUnbacked), api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 12, 4, kRefs3RunGhosted), api::kOk);
}

struct Marks {
    uint64_t vcn;
    uint16_t kept;  // valid, unbacked, ghosted
    uint8_t kind;
};

std::vector<Marks> MarksOf(StreamKit& kit, CmsStream* stream) {
    std::vector<Marks> out;
    for (const SeenRun& r : RunsOf(kit, stream, 16)) {
        out.push_back(Marks{
            r.vcn, uint16_t(r.flags & (kRefs3RunValid | kRefs3RunUnbacked | kRefs3RunGhosted)),
            Refs3RunChecksumKind(r.flags)});
    }
    return out;
}

// anyKind: a run may also have lost its checksums already.
void ExpectMarks(const std::vector<Marks>& got, const std::vector<Marks>& want,
                 bool anyKind = false) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].vcn, want[i].vcn);
        EXPECT_EQ(got[i].kept, want[i].kept);
        if (!anyKind || got[i].kind != kRefs3ChecksumNone) {
            EXPECT_EQ(got[i].kind, want[i].kind);
        }
    }
}

std::vector<Marks> Without(std::vector<Marks> marks) {
    for (Marks& m : marks) {
        m.kind = kRefs3ChecksumNone;
    }
    return marks;
}

class IntegritySetting : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
};

TEST_P(IntegritySetting, SwitchedOff) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(GetParam());
    CmsStream* stream = kit.MakeStream(1, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun first{};
    MakeLayout(kit, stream, kind, &first);
    const std::vector<Marks> before = MarksOf(kit, stream);
    ASSERT_EQ(before.size(), 4u);
    EXPECT_EQ(before[0].kind, kind);
    EXPECT_EQ(stream->RefsSetIntegrity(kit.ctx(), nullptr, 1), api::kErrNotSupported);
    ASSERT_EQ(stream->RefsSetIntegrity(kit.ctx(), nullptr, 0), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    EXPECT_EQ(stream->ChecksumKind(), kRefs3ChecksumNone);
    ExpectMarks(MarksOf(kit, stream), Without(before));
    ASSERT_EQ(Restart(kit, {stream}), api::kOk) << kit.Lines();
    stream = kit.OpenStream(1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->ChecksumKind(), kRefs3ChecksumNone);
    ExpectMarks(MarksOf(kit, stream), Without(before));
    Finish(kit, {stream});
}

TEST_P(IntegritySetting, SharedClustersRefuse) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(GetParam());
    CmsStream* stream = kit.MakeStream(1, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun first{};
    MakeLayout(kit, stream, kind, &first);
    ASSERT_EQ(
        kit.fs()->GetBlockRefcount()->AdjustRefcount(kit.ctx(), RANGE{first.lcn + 3, 1}, true, 1),
        api::kOk);
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    const std::vector<Marks> before = MarksOf(kit, stream);
    EXPECT_EQ(stream->RefsSetIntegrity(kit.ctx(), nullptr, 0), api::kNtNotSupported);
    kit.ctx()->Abort();
    kit.ctx()->Release();
    EXPECT_EQ(stream->ChecksumKind(), kind);
    ExpectMarks(MarksOf(kit, stream), before);
    Finish(kit, {stream});
}

// Memory refused at each allocation in turn: every failure is reported
// and keeps the kind; every run keeps its marks.
TEST_P(IntegritySetting, FailuresAreReported) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(GetParam());
    CmsStream* stream = kit.MakeStream(1, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun first{};
    MakeLayout(kit, stream, kind, &first);
    const std::vector<Marks> before = MarksOf(kit, stream);
    bool done = false;
    int failures = 0;
    for (int64_t allow = 0; allow < 400 && !done; ++allow) {
        SCOPED_TRACE(allow);
        kit.volume.memory.allow = allow;
        const api::Result st = stream->RefsSetIntegrity(kit.ctx(), nullptr, 0);
        kit.volume.memory.allow = -1;
        if (st == api::kOk) {
            done = true;
            ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
            break;
        }
        ++failures;
        ASSERT_EQ(kit.ctx()->Abort(), api::kOk) << kit.Lines();
        kit.ctx()->Release();
        EXPECT_EQ(stream->ChecksumKind(), kind);
        ExpectMarks(MarksOf(kit, stream), before, true);
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(stream->ChecksumKind(), kRefs3ChecksumNone);
    EXPECT_GT(failures, 0);
    ExpectMarks(MarksOf(kit, stream), Without(before));
    Finish(kit, {stream});
}

// A record whose standard information cannot be written keeps its
// integrity attribute, and the stream its kind.
TEST_P(IntegritySetting, UnwritableRecordKeepsTheAttribute) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(GetParam());
    CmsStream* stream = kit.MakeStream(1, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun first{};
    MakeLayout(kit, stream, kind, &first);
    const std::vector<Marks> before = MarksOf(kit, stream);
    // A record bound to no tables: its standard information has nowhere
    // to go.
    CFileReFsRecord* record = CFileReFsRecord::Make(kit.fs(), SmsBigIdentifier{0x700, 0});
    ASSERT_NE(record, nullptr);
    record->Attributes = 0x8000 | 0x20;
    EXPECT_NE(stream->RefsSetIntegrity(kit.ctx(), record, 0), api::kOk);
    EXPECT_EQ(record->Attributes, 0x8000u | 0x20u);
    kit.ctx()->Abort();
    kit.ctx()->Release();
    EXPECT_EQ(stream->ChecksumKind(), kind);
    ExpectMarks(MarksOf(kit, stream), before, true);
    record->Release();
    Finish(kit, {stream});
}

INSTANTIATE_TEST_SUITE_P(Clusters, IntegritySetting, ::testing::Values(4096u, 65536u));

}  // namespace
