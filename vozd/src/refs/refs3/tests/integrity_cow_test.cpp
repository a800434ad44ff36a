// Copy on write on a started volume: clusters shared with another owner
// (block reference counts) get new ones before a write, holding their old
// bytes, so a write of part of a cluster keeps the rest and the other owner
// keeps its data; one shared run takes the fast path (its row changed in
// place, or sliced); checksummed streams move and keep verifying; a write
// over an unwritten run makes it valid.
#include <gtest/gtest.h>

#include <cstring>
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
using refs3_test::PatternBytes;
using refs3_test::StreamKit;

std::vector<uint8_t> ReadAll(StreamKit& kit, CmsStream* stream, size_t length) {
    std::vector<uint8_t> out(length, 0xEE);
    EXPECT_EQ(stream->ReadWriteRaw(kit.ctx(), 0, out.data(), length, false), api::kOk)
        << kit.Lines();
    return out;
}

// A stream of `clusters` over new clusters holding `data`.
CmsStream* Written(StreamKit& kit, uint64_t key, uint8_t kind, uint32_t clusters,
                   const std::vector<uint8_t>& data, KitRun* run) {
    CmsStream* stream = kit.MakeStream(key, kind);
    EXPECT_NE(stream, nullptr) << kit.Lines();
    if (stream == nullptr) {
        return nullptr;
    }
    const uint16_t bit = kind == kRefs3ChecksumNone ? 0 : KindBit(kind);
    EXPECT_EQ(kit.PutRun(stream, 0, clusters, uint16_t(kRefs3RunValid | bit), run), api::kOk);
    EXPECT_EQ(kit.SetSizes(stream, data.size(), data.size()), api::kOk);
    EXPECT_EQ(
        stream->ReadWriteRaw(kit.ctx(), 0, const_cast<uint8_t*>(data.data()), data.size(), true),
        api::kOk);
    if (kind != kRefs3ChecksumNone) {
        EXPECT_EQ(stream->ChecksumWrittenRange(kit.ctx(), 0, data.size()), api::kOk);
    }
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
    return stream;
}

// A second owner of the run's clusters: a stream whose run names them,
// and one more count on them.
CmsStream* Clone(StreamKit& kit, uint64_t key, const KitRun& run, size_t bytes) {
    CmsStream* clone = kit.MakeStream(key, kRefs3ChecksumNone);
    EXPECT_NE(clone, nullptr);
    if (clone == nullptr) {
        return nullptr;
    }
    EXPECT_EQ(kit.PutRun(clone, 0, run.count, kRefs3RunValid, nullptr, run.lcn), api::kOk);
    EXPECT_EQ(kit.SetSizes(clone, bytes, bytes), api::kOk);
    EXPECT_EQ(
        kit.fs()->GetBlockRefcount()->AdjustRefcount(kit.ctx(), RANGE{run.lcn, run.count}, true, 1),
        api::kOk);
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
    return clone;
}

class IntegrityCow : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
};

TEST_P(IntegrityCow, SharedClustersAreCopiedBeforeAWrite) {
    const uint32_t cs = GetParam();
    StreamKit kit(cs);
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const std::vector<uint8_t> old = PatternBytes(4 * size_t(cs), 21);
    KitRun run{};
    CmsStream* a = Written(kit, 1, kRefs3ChecksumNone, 4, old, &run);
    ASSERT_NE(a, nullptr);
    CmsStream* b = Clone(kit, 2, run, old.size());
    ASSERT_NE(b, nullptr);
    // Part of cluster 1 only: the rest of the cluster must keep its bytes.
    const uint64_t offset = uint64_t{cs} + 100;
    const std::vector<uint8_t> fresh = PatternBytes(500, 22);
    ASSERT_EQ(a->PrepareRangeForWrite(kit.ctx(), offset, fresh.size()), api::kOk) << kit.Lines();
    ASSERT_EQ(
        a->ReadWriteRaw(kit.ctx(), offset, const_cast<uint8_t*>(fresh.data()), fresh.size(), true),
        api::kOk);
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    std::vector<uint8_t> want = old;
    std::memcpy(want.data() + offset, fresh.data(), fresh.size());
    EXPECT_EQ(ReadAll(kit, a, old.size()), want);
    EXPECT_EQ(ReadAll(kit, b, old.size()), old);
    // Only cluster 1 moved: sliced out of the run in place.
    const std::vector<SeenRun> runs = RunsOf(kit, a, 4);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].lcn, run.lcn);
    EXPECT_NE(runs[1].lcn, run.lcn + 1);
    EXPECT_EQ(runs[1].vcn, 1u);
    EXPECT_EQ(runs[1].count, 1u);
    EXPECT_EQ(runs[2].lcn, run.lcn + 2);
    for (const SeenRun& r : runs) {
        EXPECT_NE(r.flags & kRefs3RunValid, 0);
    }
    bool shared = false;
    const RANGE moved{1, 1};
    ASSERT_EQ(a->IsRangeShared(kit.ctx(), &moved, &shared), api::kOk);
    EXPECT_FALSE(shared);
    // Both owners keep their bytes through a restart.
    ASSERT_EQ(Restart(kit, {a, b}), api::kOk) << kit.Lines();
    a = kit.OpenStream(1);
    b = kit.OpenStream(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ReadAll(kit, a, old.size()), want);
    EXPECT_EQ(ReadAll(kit, b, old.size()), old);
    Finish(kit, {a, b});
}

// One shared run written whole: one reservation, the row changed in place
// (same row, new clusters), nothing else touched.
TEST_P(IntegrityCow, OneSharedRunTakesTheFastPath) {
    const uint32_t cs = GetParam();
    StreamKit kit(cs);
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const std::vector<uint8_t> old = PatternBytes(2 * size_t(cs), 31);
    KitRun run{};
    CmsStream* a = Written(kit, 1, kRefs3ChecksumNone, 2, old, &run);
    ASSERT_NE(a, nullptr);
    CmsStream* b = Clone(kit, 2, run, old.size());
    ASSERT_NE(b, nullptr);
    const RANGE all{0, 2};
    bool reallocated = false;
    bool partial = true;
    ASSERT_EQ(a->PrecowSharedRanges(kit.ctx(), &all, 0, &reallocated, &partial), api::kOk);
    EXPECT_TRUE(reallocated);
    EXPECT_FALSE(partial);
    EXPECT_EQ(a->Cow().PrecowPieces, 1u);
    EXPECT_EQ(a->Cow().PrecowReallocations, 1u);
    ASSERT_NE(kit.ctx()->ReserveAllocationMap, nullptr);
    EXPECT_EQ(kit.ctx()->ReserveAllocationMap->Count(), 1u);
    const SRANGE range{0, 2};
    uint64_t added = 0;
    ASSERT_EQ(a->PersistReserveAllocationAndGenerateChecksum(kit.ctx(), &range, kRefs3CowValid,
                                                             &added, 0, nullptr, nullptr, 0),
              api::kOk)
        << kit.Lines();
    // The fast path adds no bytes and leaves no reservation.
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(kit.ctx()->ReserveAllocationMap, nullptr);
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    const std::vector<SeenRun> runs = RunsOf(kit, a, 2);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].vcn, 0u);
    EXPECT_EQ(runs[0].count, 2u);
    EXPECT_NE(runs[0].lcn, run.lcn);
    EXPECT_EQ(ReadAll(kit, a, old.size()), old);
    const std::vector<uint8_t> fresh = PatternBytes(old.size(), 32);
    ASSERT_EQ(a->ReadWriteRaw(kit.ctx(), 0, const_cast<uint8_t*>(fresh.data()), fresh.size(), true),
              api::kOk);
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    EXPECT_EQ(ReadAll(kit, a, old.size()), fresh);
    EXPECT_EQ(ReadAll(kit, b, old.size()), old);
    Finish(kit, {a, b});
}

// A checksummed stream moves every written range (its old clusters keep
// the old bytes and checksums until the checkpoint); the checksums after
// the write are those of the new bytes.
TEST_P(IntegrityCow, ChecksummedRangesMoveAndVerify) {
    const uint32_t cs = GetParam();
    StreamKit kit(cs);
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(cs);
    const uint32_t clusters = cs == 4096 ? 8 : 2;
    const std::vector<uint8_t> old = PatternBytes(size_t(clusters) * cs, 41);
    KitRun run{};
    CmsStream* a = Written(kit, 1, kind, clusters, old, &run);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->VerifyOrRepairFromChecksum(kit.ctx(), 0, old.data(), uint32_t(old.size()), 0),
              api::kOk);
    const uint64_t offset = uint64_t{cs} / 2;
    const std::vector<uint8_t> fresh = PatternBytes(cs, 42);
    ASSERT_EQ(a->PrepareRangeForWrite(kit.ctx(), offset, fresh.size()), api::kOk) << kit.Lines();
    ASSERT_EQ(
        a->ReadWriteRaw(kit.ctx(), offset, const_cast<uint8_t*>(fresh.data()), fresh.size(), true),
        api::kOk);
    ASSERT_EQ(a->ChecksumWrittenRange(kit.ctx(), offset, fresh.size()), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    std::vector<uint8_t> want = old;
    std::memcpy(want.data() + offset, fresh.data(), fresh.size());
    std::vector<uint8_t> back = ReadAll(kit, a, old.size());
    EXPECT_EQ(back, want);
    EXPECT_EQ(a->VerifyOrRepairFromChecksum(kit.ctx(), 0, back.data(), uint32_t(back.size()), 0),
              api::kOk);
    std::vector<uint8_t> flipped = back;
    flipped[offset + 7] ^= 0x10;
    EXPECT_EQ(
        a->VerifyOrRepairFromChecksum(kit.ctx(), 0, flipped.data(), uint32_t(flipped.size()), 0),
        api::kNtChecksumError);
    // The written clusters moved; the others did not.
    for (const SeenRun& r : RunsOf(kit, a, clusters)) {
        EXPECT_EQ(Refs3RunChecksumKind(r.flags), kind);
        const bool written =
            r.vcn <= (offset + fresh.size() - 1) / cs && r.vcn + r.count > offset / cs;
        if (!written) {
            EXPECT_EQ(r.lcn, run.lcn + r.vcn);
        } else {
            EXPECT_NE(r.lcn, run.lcn + r.vcn);
        }
    }
    ASSERT_EQ(Restart(kit, {a}), api::kOk) << kit.Lines();
    a = kit.OpenStream(1);
    ASSERT_NE(a, nullptr);
    back = ReadAll(kit, a, old.size());
    EXPECT_EQ(back, want);
    EXPECT_EQ(a->VerifyOrRepairFromChecksum(kit.ctx(), 0, back.data(), uint32_t(back.size()), 0),
              api::kOk);
    Finish(kit, {a});
}

// A write over an unwritten run makes the run valid where it was written
// (the stream validates through the persist's fast path) and stores the
// bytes.
TEST_P(IntegrityCow, WriteOverAnUnwrittenRun) {
    const uint32_t cs = GetParam();
    StreamKit kit(cs);
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* a = kit.MakeStream(1, kRefs3ChecksumNone);
    ASSERT_NE(a, nullptr);
    KitRun run{};
    ASSERT_EQ(kit.PutRun(a, 0, 3, 0, &run), api::kOk);
    ASSERT_EQ(kit.SetSizes(a, 3 * size_t(cs), 0), api::kOk);
    const std::vector<uint8_t> data = PatternBytes(cs, 51);
    ASSERT_EQ(a->ReadWriteRaw(kit.ctx(), cs, const_cast<uint8_t*>(data.data()), data.size(), true),
              api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    std::vector<uint8_t> back(cs);
    ASSERT_EQ(a->ReadWriteRaw(kit.ctx(), cs, back.data(), back.size(), false), api::kOk);
    EXPECT_EQ(back, data);
    bool valid = false;
    const RANGE written{1, 1};
    ASSERT_EQ(a->IsRangeValid(kit.ctx(), &written, &valid), api::kOk);
    EXPECT_TRUE(valid);
    // The run stays at its clusters.
    for (const SeenRun& r : RunsOf(kit, a, 3)) {
        EXPECT_EQ(r.lcn, run.lcn + r.vcn);
    }
    Finish(kit, {a});
}

// The integrity write's own order: the reallocation step and the data's
// checksums first (ReallocateForCow: an unshared checksummed run stays
// where it is, to be rewritten with its checksums), the data onto the
// clusters the lookup then names, and the persist with the checksums: the
// one run changed in place, verifying.
TEST_P(IntegrityCow, ReallocateWriteAndPersistWithChecksums) {
    const uint32_t cs = GetParam();
    StreamKit kit(cs);
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(cs);
    const uint32_t clusters = cs == 4096 ? 4 : 1;
    const std::vector<uint8_t> old = PatternBytes(size_t(clusters) * cs, 61);
    KitRun run{};
    CmsStream* a = Written(kit, 1, kind, clusters, old, &run);
    ASSERT_NE(a, nullptr);
    const std::vector<uint8_t> fresh = PatternBytes(old.size(), 62);
    const RANGE all{0, clusters};
    SmsChecksumBlob* blob = nullptr;
    ASSERT_EQ(a->ReallocateForCow(kit.ctx(), &all, fresh.data(), &blob, 0), api::kOk)
        << kit.Lines();
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->ChecksumType, kind);
    // The reserved clusters are where the lookup now sends the range.
    AllocationState st{};
    ASSERT_EQ(a->MsLookupAllocation(kit.ctx(), 0, 0, &st), api::kOk);
    ASSERT_GE(st.Count, clusters);
    EXPECT_EQ(st.RealCluster, RealCluster(kit, run.lcn));
    kit.volume.WriteBytes(st.RealCluster * cs, fresh.data(), fresh.size());
    const SRANGE range{0, clusters};
    uint64_t added = 0;
    ASSERT_EQ(a->PersistReserveAllocationAndGenerateChecksum(
                  kit.ctx(), &range, kRefs3CowGenerateChecksums | kRefs3CowValid, &added, 0, blob,
                  fresh.data(), uint32_t(fresh.size())),
              api::kOk)
        << kit.Lines();
    kit.ctx()->MemoryManager()->Free(blob);
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    const std::vector<SeenRun> runs = RunsOf(kit, a, clusters);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].lcn, run.lcn);
    EXPECT_EQ(added, 0u);
    std::vector<uint8_t> back = ReadAll(kit, a, fresh.size());
    EXPECT_EQ(back, fresh);
    EXPECT_EQ(a->VerifyOrRepairFromChecksum(kit.ctx(), 0, back.data(), uint32_t(back.size()), 0x2),
              api::kOk);
    back[3] ^= 0x02;
    EXPECT_EQ(a->VerifyOrRepairFromChecksum(kit.ctx(), 0, back.data(), uint32_t(back.size()), 0),
              api::kNtChecksumError);
    Finish(kit, {a});
}

// Data that reached the clusters under an action that is then aborted
// before its checksums were written: the undo record of the range leaves
// them accepting whatever the clusters hold, so the stream still reads.
TEST_P(IntegrityCow, AbortedInPlaceWriteLeavesReadableChecksums) {
    const uint32_t cs = GetParam();
    StreamKit kit(cs);
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(cs);
    const uint32_t clusters = cs == 4096 ? 4 : 1;
    const std::vector<uint8_t> old = PatternBytes(size_t(clusters) * cs, 71);
    KitRun run{};
    CmsStream* a = Written(kit, 1, kind, clusters, old, &run);
    ASSERT_NE(a, nullptr);
    const std::vector<uint8_t> fresh = PatternBytes(old.size(), 72);
    SmsTopLevelAction* action = nullptr;
    ASSERT_EQ(kit.ctx()->BeginTopLevelAction(false, &action), api::kOk);
    const RANGE all{0, clusters};
    ASSERT_EQ(a->GenerateInvalidateChecksumsUndo(kit.ctx(), &all), api::kOk);
    // Straight onto the run's clusters, as a data write that went ahead of
    // its checksums.
    kit.volume.WriteBytes(RealCluster(kit, run.lcn) * cs, fresh.data(), fresh.size());
    EXPECT_EQ(a->VerifyOrRepairFromChecksum(kit.ctx(), 0, fresh.data(), uint32_t(fresh.size()), 0),
              api::kNtChecksumError);
    ASSERT_EQ(kit.ctx()->AbortTopLevelAction(action), api::kOk) << kit.Lines();
    kit.ctx()->ReleaseTopLevelAction(action);
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    const std::vector<uint8_t> back = ReadAll(kit, a, fresh.size());
    EXPECT_EQ(back, fresh);
    EXPECT_EQ(a->VerifyOrRepairFromChecksum(kit.ctx(), 0, back.data(), uint32_t(back.size()), 0),
              api::kOk);
    // The run keeps its kind (its entries accept any data).
    for (const SeenRun& r : RunsOf(kit, a, clusters)) {
        EXPECT_EQ(Refs3RunChecksumKind(r.flags), kind);
    }
    Finish(kit, {a});
}

INSTANTIATE_TEST_SUITE_P(Clusters, IntegrityCow, ::testing::Values(4096u, 65536u));

}  // namespace
