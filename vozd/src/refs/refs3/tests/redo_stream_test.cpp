// The redo codes that work on a table's stream, on a stream table reached by
// a two-key path (its holder, then its row): checksums written from the data
// on the disk (code 23), valid state (8, 9) and freed clusters (7).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trash.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/redo_kit.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"

namespace {

using namespace VOZD;
using redo_test::Bytes;
using redo_test::Record;
using refs3_test::StreamKit;

constexpr uint64_t kStreamRow = 7;
// Later than any LSN the object table holds for the holder.
constexpr SmsLsn kLsn = SmsLsn{1} << 40;

uint8_t KindFor(uint32_t clusterSize) {
    return clusterSize == 4096 ? kRefs3Checksum32 : kRefs3Checksum64;
}

uint16_t KindBit(uint8_t kind) {
    return kind == kRefs3Checksum32 ? kRefs3RunChecksum32 : kRefs3RunChecksum64;
}

class RedoStream : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }

    // A stream of `clusters` in the holder's row kStreamRow, its data on the
    // disk; the run's flags as given (its checksums zeroed). The volume is
    // started again and the holder let go, so that the restart opens it.
    void MakeStream(StreamKit& kit, uint32_t clusters, uint16_t runFlags,
                    std::vector<uint8_t>* data) {
        ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
        CmsStream* stream = kit.MakeStream(kStreamRow, KindFor(kit.clusterSize()));
        ASSERT_NE(stream, nullptr) << kit.Lines();
        refs3_test::KitRun made{};
        ASSERT_EQ(kit.PutRun(stream, 0, clusters, runFlags, &made), api::kOk) << kit.Lines();
        const size_t bytes = size_t(clusters) * kit.clusterSize();
        *data = refs3_test::PatternBytes(bytes, 5);
        ASSERT_EQ(kit.SetSizes(stream, bytes, bytes), api::kOk);
        kit.WriteDeviceClusters(made.lcn, *data);
        stream->Release();
        ASSERT_EQ(kit.Restart(), api::kOk) << kit.Lines();
        kit.holder->UninitializeCaching(kit.holder);
        kit.holder->Release();
        kit.holder = nullptr;
    }

    // The record's path: the holder by its id, then the stream's row.
    static std::vector<Bytes> Path(StreamKit& kit) {
        return {
            redo_test::RootKey(refs3_test::kStreamHolderSchema, 0, refs3_test::kStreamHolderTable),
            redo_test::PathKey(kit.fs()->GetExtentTableSchema(), redo_test::U64(kStreamRow))};
    }

    // One transaction of the record, analysed, redone and checkpointed.
    static Result Replay(StreamKit& kit, Record op) {
        CmsRestarter restarter(kit.fs(), nullptr);
        Result st = restarter.Prepare(0);
        op.flags = kRefs3RedoBegin | kRefs3RedoEnd;
        op.keys = Path(kit);
        const Bytes payload = redo_test::Payload({redo_test::Block({op})});
        if (st == api::kOk) {
            st = restarter.AnalyzeOneMergedRecordBlock(kit.ctx(), kLsn, payload.data(),
                                                       uint32_t(payload.size()));
        }
        if (st == api::kOk) {
            st = restarter.BeginRedoPass();
        }
        if (st == api::kOk) {
            st = restarter.RedoOneMergedRecordBlock(kit.ctx(), kLsn, payload.data(),
                                                    uint32_t(payload.size()));
        }
        st = restarter.EndRedoPass(st);
        if (st == api::kOk) {
            st = restarter.FlushAndCheckpoint(kit.ctx(), 0);
        }
        restarter.Teardown(kit.ctx());
        return st;
    }

    // The stream after a new start.
    static CmsStream* Reopen(StreamKit& kit) {
        if (kit.volume.Shutdown() != api::kOk || kit.volume.Mount() != api::kOk) {
            return nullptr;
        }
        kit.fs()->GetSchemaTable()->InitializeRefsSchemas(kit.ctx());
        (void)kit.fs()->GetSchemaTable()->RegisterSchema(kit.ctx(), refs3_test::kStreamHolderSchema,
                                                         refs3_test::StreamHolderSchema().Get());
        if (kit.fs()->CreateDurableTableObject(
                &kit.holder, kit.ctx(), refs3_test::kStreamHolderTable,
                refs3_test::kStreamHolderSchema, true, false) != api::kOk) {
            return nullptr;
        }
        return kit.OpenStream(kStreamRow);
    }
};

// A run whose checksums were never written: the redo of code 23 writes
// them from the data on the disk, and the data then verifies; a flipped
// byte does not.
TEST_P(RedoStream, GenerateChecksumWritesTheChecksums) {
    StreamKit kit(GetParam());
    std::vector<uint8_t> data;
    const uint8_t kind = KindFor(GetParam());
    const uint32_t clusters = GetParam() == 4096 ? 8 : 2;
    MakeStream(kit, clusters, uint16_t(kRefs3RunValid | KindBit(kind)), &data);
    ASSERT_FALSE(HasFatalFailure());
    Record op;
    op.operation = kRefs3RedoGenerateChecksum;
    op.fields = {redo_test::Pair(0, clusters), Bytes(1, kind), redo_test::U32(0)};
    ASSERT_EQ(Replay(kit, op), api::kOk) << kit.Lines();
    CmsStream* stream = Reopen(kit);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    const uint32_t length = uint32_t(data.size());
    EXPECT_EQ(stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, data.data(), length, 0), api::kOk)
        << kit.Lines();
    std::vector<uint8_t> flipped = data;
    flipped[length / 2] ^= 0x10;
    EXPECT_EQ(stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, flipped.data(), length, 0),
              api::kNtChecksumError);
    stream->Release();
}

// A range past the stream's runs has no data to sum: the record fails.
TEST_P(RedoStream, GenerateChecksumOverAHoleFails) {
    StreamKit kit(GetParam());
    std::vector<uint8_t> data;
    const uint8_t kind = KindFor(GetParam());
    MakeStream(kit, 2, uint16_t(kRefs3RunValid | KindBit(kind)), &data);
    ASSERT_FALSE(HasFatalFailure());
    Record op;
    op.operation = kRefs3RedoGenerateChecksum;
    op.fields = {redo_test::Pair(0, 6), Bytes(1, kind), redo_test::U32(0)};
    EXPECT_NE(Replay(kit, op), api::kOk);
}

// Codes 9 and 8 change the valid state of the range, and their status is
// the record's.
TEST_P(RedoStream, SetRangeStateChangesTheValidState) {
    StreamKit kit(GetParam());
    std::vector<uint8_t> data;
    MakeStream(kit, 4, kRefs3RunValid, &data);
    ASSERT_FALSE(HasFatalFailure());
    Record op;
    op.operation = kRefs3RedoSetRangeNotValid;
    op.fields = {redo_test::Pair(0, 4)};
    ASSERT_EQ(Replay(kit, op), api::kOk) << kit.Lines();
    CmsStream* stream = Reopen(kit);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    bool valid = true;
    const RANGE range{0, 4};
    ASSERT_EQ(stream->IsRangeValid(kit.ctx(), &range, &valid), api::kOk);
    EXPECT_FALSE(valid);
    stream->Release();
    kit.holder->UninitializeCaching(kit.holder);
    kit.holder->Release();
    kit.holder = nullptr;
    op.operation = kRefs3RedoSetRangeValid;
    ASSERT_EQ(Replay(kit, op), api::kOk) << kit.Lines();
    stream = Reopen(kit);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    ASSERT_EQ(stream->IsRangeValid(kit.ctx(), &range, &valid), api::kOk);
    EXPECT_TRUE(valid);
    stream->Release();
}

// Code 7 frees the clusters of the range from the stream.
TEST_P(RedoStream, FreeClustersTakesTheRunOut) {
    StreamKit kit(GetParam());
    std::vector<uint8_t> data;
    MakeStream(kit, 4, kRefs3RunValid, &data);
    ASSERT_FALSE(HasFatalFailure());
    Record op;
    op.operation = kRefs3RedoFreeClusters;
    op.fields = {redo_test::Pair(2, 2), redo_test::U32(0)};
    ASSERT_EQ(Replay(kit, op), api::kOk) << kit.Lines();
    CmsStream* stream = Reopen(kit);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    AllocationState first{};
    AllocationState freed{};
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 0, false, &first), api::kOk);
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 2, false, &freed), api::kOk);
    EXPECT_NE(first.RealCluster, kRefs3HoleCluster);
    EXPECT_EQ(first.Count, 2u);
    EXPECT_EQ(freed.RealCluster, kRefs3HoleCluster);
    stream->Release();
}

INSTANTIATE_TEST_SUITE_P(Clusters, RedoStream, ::testing::Values(4096u, 65536u));

}  // namespace
