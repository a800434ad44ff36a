// Checksums kept in a stream's runs on a started volume: generated over
// written data they equal python3-crcmod's CRCs of the chunks, a flipped
// byte (in memory or on the device, after a restart) fails the verify with
// 0xC0000470, the runs of one kind never pass the checksum area's limit,
// and unwritten ranges are passed over unless the caller asks for
// checksums everywhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/crcmod_kit.h"
#include "vozd/src/refs/refs3/tests/integrity_kit.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"

namespace {

using namespace VOZD;
using refs3_test::KitRun;
using refs3_test::PatternBytes;
using refs3_test::StreamKit;
using namespace refs3_integrity_test;

class IntegrityChecksum : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Refs3InstallUndoHandlers(); }
};

// A stream of `clusters` written with a pattern and checksummed; the
// stream is left open in *out.
void MakeChecksummed(StreamKit& kit, uint32_t clusters, uint16_t runFlags,
                     std::vector<uint8_t>* data, CmsStream** out, KitRun* made) {
    const uint8_t kind = KindFor(kit.clusterSize());
    CmsStream* stream = kit.MakeStream(7, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    *out = stream;
    ASSERT_EQ(stream->ChecksumKind(), kind);
    ASSERT_EQ(kit.PutRun(stream, 0, clusters, runFlags, made), api::kOk) << kit.Lines();
    const size_t bytes = size_t(clusters) * kit.clusterSize();
    *data = PatternBytes(bytes, 11);
    ASSERT_EQ(kit.SetSizes(stream, bytes, 0), api::kOk);
    ASSERT_EQ(stream->ReadWriteRaw(kit.ctx(), 0, data->data(), bytes, true), api::kOk)
        << kit.Lines();
    ASSERT_EQ(stream->GenerateChecksumForRange(kit.ctx(), 0, 0, nullptr, 0, data->data(),
                                               uint32_t(bytes), nullptr, false, false),
              api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
}

TEST_P(IntegrityChecksum, FlippedByteFailsTheVerify) {
    const uint8_t kind = KindFor(GetParam());
    const uint32_t clusters = GetParam() == 4096 ? 12 : 3;
    // Runs of the stream's own kind and runs without checksums (laid out
    // again for the kind) come to the same answer.
    for (uint16_t flags : {uint16_t(kRefs3RunValid | KindBit(kind)), uint16_t(kRefs3RunValid)}) {
        SCOPED_TRACE(flags);
        std::vector<uint8_t> data;
        CmsStream* stream = nullptr;
        KitRun made{};
        StreamKit fresh(GetParam());
        ASSERT_EQ(fresh.Create(), api::kOk) << fresh.Lines();
        MakeChecksummed(fresh, clusters, flags, &data, &stream, &made);
        ASSERT_NE(stream, nullptr);
        const uint32_t length = uint32_t(data.size());
        EXPECT_EQ(stream->VerifyOrRepairFromChecksum(fresh.ctx(), 0, data.data(), length, 0),
                  api::kOk);
        EXPECT_EQ(stream->VerifyOrRepairFromChecksum(fresh.ctx(), 0, data.data(), length, 0x2),
                  api::kOk);
        // Every run carries the kind and is valid.
        for (const SeenRun& r : RunsOf(fresh, stream, clusters)) {
            EXPECT_EQ(Refs3RunChecksumKind(r.flags), kind);
            EXPECT_NE(r.flags & kRefs3RunValid, 0);
        }
        for (size_t at : {size_t(0), size_t(length / 2 + 3), size_t(length - 1)}) {
            SCOPED_TRACE(at);
            std::vector<uint8_t> flipped = data;
            flipped[at] ^= 0x40;
            EXPECT_EQ(stream->VerifyOrRepairFromChecksum(fresh.ctx(), 0, flipped.data(), length, 0),
                      api::kNtChecksumError);
        }
        // On the device, after a restart: the stored checksums came back.
        ASSERT_EQ(Restart(fresh, {stream}), api::kOk) << fresh.Lines();
        stream = fresh.OpenStream(7);
        ASSERT_NE(stream, nullptr) << fresh.Lines();
        EXPECT_EQ(stream->ChecksumKind(), kind);
        std::vector<uint8_t> back(length);
        ASSERT_EQ(stream->ReadWriteRaw(fresh.ctx(), 0, back.data(), length, false), api::kOk);
        EXPECT_EQ(back, data);
        EXPECT_EQ(stream->VerifyOrRepairFromChecksum(fresh.ctx(), 0, back.data(), length, 0),
                  api::kOk);
        const uint64_t byte = RealCluster(fresh, made.lcn + 1) * GetParam() + 17;
        std::vector<uint8_t> one = fresh.volume.ReadBytes(byte, 1);
        ASSERT_EQ(one[0], data[GetParam() + 17]);
        one[0] ^= 0x01;
        fresh.volume.WriteBytes(byte, one.data(), 1);
        ASSERT_EQ(stream->ReadWriteRaw(fresh.ctx(), 0, back.data(), length, false), api::kOk);
        EXPECT_EQ(stream->VerifyOrRepairFromChecksum(fresh.ctx(), 0, back.data(), length, 0),
                  api::kNtChecksumError);
        Finish(fresh, {stream});
    }
}

// The stored entries are the CRCs of the chunks as crcmod computes them
// (CRC-32C of 4 KiB, CRC-64/NVME of 16 KiB).
TEST_P(IntegrityChecksum, EntriesAreTheChunksCrcs) {
    if (!refs3_test::HaveCrcmod()) {
        if (RequireTools()) {
            FAIL() << "python3-crcmod is required";
        }
        GTEST_SKIP() << "python3-crcmod is not installed";
    }
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(GetParam());
    const uint32_t clusters = GetParam() == 4096 ? 9 : 2;
    std::vector<uint8_t> data;
    CmsStream* stream = nullptr;
    KitRun made{};
    MakeChecksummed(kit, clusters, kRefs3RunValid, &data, &stream, &made);
    ASSERT_NE(stream, nullptr);
    const uint32_t chunk = kind == kRefs3Checksum32 ? 4096 : 16384;
    const std::vector<uint64_t> expected = refs3_test::CrcmodChunks(data, chunk, kind);
    ASSERT_EQ(expected.size(), data.size() / chunk);
    std::vector<uint64_t> stored;
    const uint32_t width = kind == kRefs3Checksum32 ? 4 : 8;
    for (const SeenRun& r : RunsOf(kit, stream, clusters)) {
        for (size_t i = 0; i + width <= r.entries.size(); i += width) {
            uint64_t v = 0;
            std::memcpy(&v, r.entries.data() + i, width);
            stored.push_back(v);
        }
    }
    EXPECT_EQ(stored, expected);
    Finish(kit, {stream});
}

// Runs of one kind hold at most 3584 bytes of checksums: 896 clusters at
// 4 KiB, 112 at 64 KiB; longer ranges become several rows.
TEST_P(IntegrityChecksum, ChecksummedRunsStopAtTheAreaLimit) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(GetParam());
    const uint32_t limit = GetParam() == 4096 ? 896 : 112;
    CmsStream* stream = kit.MakeStream(9, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    const uint32_t clusters = limit * 2 + 5;
    ASSERT_EQ(kit.PutRun(stream, 0, clusters, kRefs3RunValid), api::kOk) << kit.Lines();
    const size_t bytes = size_t(clusters) * GetParam();
    ASSERT_EQ(kit.SetSizes(stream, bytes, bytes), api::kOk);
    // Match-all entries: no data needed.
    ASSERT_EQ(stream->GenerateChecksumForRange(kit.ctx(), 0, 0, nullptr, 0, nullptr,
                                               uint32_t(bytes), nullptr, true, false),
              api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    const std::vector<SeenRun> runs = RunsOf(kit, stream, clusters);
    ASSERT_EQ(runs.size(), 3u);
    uint64_t next = 0;
    for (const SeenRun& r : runs) {
        EXPECT_EQ(r.vcn, next);
        EXPECT_LE(r.count, limit);
        EXPECT_EQ(Refs3RunChecksumKind(r.flags), kind);
        EXPECT_EQ(r.entries.size(), Refs3RunChecksumBytes(kit.fs(), kind, r.count));
        next = r.vcn + r.count;
    }
    EXPECT_EQ(runs[0].count, limit);
    EXPECT_EQ(next, clusters);
    // Match-all entries accept any data.
    const std::vector<uint8_t> any = PatternBytes(bytes, 3);
    EXPECT_EQ(stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, any.data(), uint32_t(bytes), 0),
              api::kOk);
    Finish(kit, {stream});
}

// Unwritten runs and holes have nothing to verify; with flags 0x2 a run
// without checksums is an error.
TEST_P(IntegrityChecksum, UnwrittenRangesArePassedOver) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(GetParam());
    CmsStream* stream = kit.MakeStream(5, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    // [0, 2) not valid, [2, 4) a hole, [4, 6) valid without checksums.
    ASSERT_EQ(kit.PutRun(stream, 0, 2, KindBit(kind)), api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 4, 2, kRefs3RunValid), api::kOk);
    const uint32_t bytes = 6 * GetParam();
    const std::vector<uint8_t> any = PatternBytes(bytes, 5);
    EXPECT_EQ(stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, any.data(), 4 * GetParam(), 0x2),
              api::kOk);
    EXPECT_EQ(stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, any.data(), bytes, 0), api::kOk);
    EXPECT_EQ(stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, any.data(), bytes, 0x2),
              api::kNtDriverInternalError);
    // A stream without a checksum kind verifies nothing.
    CmsStream* plain = kit.MakeStream(6, kRefs3ChecksumNone);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(kit.PutRun(plain, 0, 6, kRefs3RunValid), api::kOk);
    EXPECT_EQ(plain->VerifyOrRepairFromChecksum(kit.ctx(), 0, any.data(), bytes, 0x2), api::kOk);
    Finish(kit, {plain, stream});
}

// The walk that checksums what was written without checksums: valid runs
// get them, a hole and a run not written are passed over, and done counts
// every byte walked.
TEST_P(IntegrityChecksum, ReadAndGenerateChecksumsWrittenRuns) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = KindFor(GetParam());
    CmsStream* stream = kit.MakeStream(8, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    // [0, 2) written, [2, 3) a hole, [3, 5) not written.
    ASSERT_EQ(kit.PutRun(stream, 0, 2, kRefs3RunValid), api::kOk);
    ASSERT_EQ(kit.PutRun(stream, 3, 2, 0), api::kOk);
    const uint32_t cs = GetParam();
    const std::vector<uint8_t> data = PatternBytes(5 * size_t(cs), 13);
    ASSERT_EQ(stream->ReadWriteRaw(kit.ctx(), 0, const_cast<uint8_t*>(data.data()), 2 * cs, true),
              api::kOk);
    uint64_t done = 0;
    ASSERT_EQ(stream->ReadAndGenerateChecksumForRange(kit.ctx(), 0, 0, 5, &done, data.data(),
                                                      uint32_t(data.size()), nullptr),
              api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    EXPECT_EQ(done, 5u * cs);
    const std::vector<SeenRun> runs = RunsOf(kit, stream, 5);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(Refs3RunChecksumKind(runs[0].flags), kind);
    EXPECT_EQ(Refs3RunChecksumKind(runs[1].flags), kRefs3ChecksumNone);
    EXPECT_EQ(runs[1].flags & kRefs3RunValid, 0);
    EXPECT_EQ(stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, data.data(), 2 * cs, 0x2), api::kOk);
    std::vector<uint8_t> flipped(data.begin(), data.begin() + 2 * cs);
    flipped[cs + 5] ^= 0x80;
    EXPECT_EQ(stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, flipped.data(), 2 * cs, 0),
              api::kNtChecksumError);
    Finish(kit, {stream});
}

INSTANTIATE_TEST_SUITE_P(Clusters, IntegrityChecksum, ::testing::Values(4096u, 65536u));

}  // namespace
