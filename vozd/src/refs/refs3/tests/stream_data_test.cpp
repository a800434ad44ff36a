// Streams: bytes through the runs (raw transfers, read, write, fill), the
// file map, the sizes and the abort splice of a run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"

namespace {

using namespace VOZD;
using refs3_test::KitRun;
using refs3_test::PatternBytes;
using refs3_test::Sha256OfBytes;
using refs3_test::StreamKit;

// The parameter is the cluster size in bytes, so each test body runs once for 4096 and once for
// 65536. Offsets and lengths are written as multiples of C() to keep the same cluster layout under
// both sizes. Some tests also pick the checksum kind or the number of runs from it.
class StreamData : public ::testing::TestWithParam<uint32_t> {
protected:
    // The parameter is 32 bits wide, but the result is 64, so products such as `i * C()` with a
    // 32-bit `i` are computed in 64 bits.
    uint64_t C() const { return GetParam(); }
};

// Goes through Read, the path that clips at the file size and zeroes above the valid data length,
// not through the raw transfer. The returned vector has `*done` bytes, so comparing it with an
// expected vector checks the count as well as the content. The caller has to look at `*status`
// itself.
std::vector<uint8_t> ReadAll(StreamKit& kit, CmsStream* stream, uint64_t offset, size_t length,
                             size_t* done, api::Result* status) {
    // Prefilled with 0xEE, so a byte that Read counts as done but never stores shows up where a
    // test expects zeros.
    std::vector<uint8_t> bytes(length, 0xEE);
    *status = stream->Read(kit.ctx(), nullptr, offset, bytes.data(), length, done);
    // A read cut short returns a shorter vector: asking for 100 bytes at 5 below the file size
    // leaves 5.
    bytes.resize(*done);
    return bytes;
}

// Data written through three runs at separate clusters reads back, lies on
// the device where the runs say, and comes back after a restart.
TEST_P(StreamData, RoundTripThroughRunsAndRestart) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    // The first argument is the number under which OpenStream finds the stream again after a
    // restart; the second is the checksum kind, 0 for none.
    CmsStream* stream = kit.MakeStream(1, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun runs[3] = {};
    ASSERT_EQ(kit.PutRun(stream, 0, 5, kRefs3RunValid, &runs[0]), api::kOk) << kit.Lines();
    // Something between, so that the next runs are not contiguous.
    ASSERT_NE(kit.Allocate(2).Length, 0u);
    ASSERT_EQ(kit.PutRun(stream, 5, 3, kRefs3RunValid, &runs[1]), api::kOk) << kit.Lines();
    ASSERT_NE(kit.Allocate(1).Length, 0u);
    ASSERT_EQ(kit.PutRun(stream, 8, 4, kRefs3RunValid, &runs[2]), api::kOk) << kit.Lines();
    // The last cluster is only partly inside the file: with 4096-byte clusters the size is 49152 -
    // 100 = 49052, so the final transfer does not end on a cluster boundary.
    const uint64_t size = 12 * C() - 100;
    // The valid data length starts at 0, so the values checked after the two raw writes can only
    // come from those writes moving it up to their own end.
    ASSERT_EQ(kit.SetSizes(stream, size, 0), api::kOk);
    const std::vector<uint8_t> data = PatternBytes(size_t(size), GetParam());
    // Two raw writes, the second from an offset inside a cluster.
    const uint64_t split = 3 * C() + 777;
    // With 4096-byte clusters the split is 3 * 4096 + 777 = 13065, inside the first run, which
    // covers clusters 0 to 4. This write therefore stays in one run, while the next starts in the
    // middle of cluster 3 and crosses into the runs at clusters 5 and 8.
    ASSERT_EQ(stream->ReadWriteRaw(kit.ctx(), 0, const_cast<uint8_t*>(data.data()), split, true),
              api::kOk)
        << kit.Lines();
    EXPECT_EQ(stream->ValidDataLength(), split);
    ASSERT_EQ(stream->ReadWriteRaw(kit.ctx(), split, const_cast<uint8_t*>(data.data()) + split,
                                   size_t(size - split), true),
              api::kOk)
        << kit.Lines();
    EXPECT_EQ(stream->ValidDataLength(), size);
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    size_t done = 0;
    api::Result status = 0;
    // Asks for 5000 bytes more than the file has; the read must still succeed and report just
    // `size` bytes.
    std::vector<uint8_t> back = ReadAll(kit, stream, 0, size_t(size + 5000), &done, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    EXPECT_EQ(done, size);
    const std::string sum = Sha256OfBytes(data);
    // Two failed digests would both be empty and compare equal, so a digest has to exist before
    // any comparison with it means something.
    ASSERT_FALSE(sum.empty()) << "sha256sum (coreutils) did not run";
    EXPECT_EQ(Sha256OfBytes(back), sum);
    // On the device each run's clusters hold its part of the data.
    uint64_t at = 0;
    for (const KitRun& run : runs) {
        std::vector<uint8_t> device = kit.DeviceClusters(run.lcn, run.count);
        // The last run holds 4 clusters, but only 4 * C() - 100 bytes of them belong to the file.
        // What lies on the device behind the file size is not compared.
        const uint64_t part = std::min<uint64_t>(run.count * C(), size - at);
        EXPECT_EQ(0, std::memcmp(device.data(), data.data() + at, size_t(part))) << run.vcn;
        at += part;
    }
    // The reference is given up before the restart and a new pointer is taken from OpenStream
    // afterwards; the old one is not used across it.
    stream->Release();
    ASSERT_EQ(kit.Restart(), api::kOk) << kit.Lines();
    stream = kit.OpenStream(1, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    EXPECT_EQ(stream->ValidDataLength(), size);
    back = ReadAll(kit, stream, 0, size_t(size), &done, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    EXPECT_EQ(Sha256OfBytes(back), sum);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// File size 10 clusters, valid data 3.5 clusters, every cluster backed and
// the device full of a pattern: reads give the stored bytes below the
// valid data length and zeros above it, and stop at the file size.
TEST_P(StreamData, ReadsClipAtFileSizeAndZeroAboveValidLength) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(2, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun run{};
    ASSERT_EQ(kit.PutRun(stream, 0, 10, kRefs3RunValid, &run), api::kOk) << kit.Lines();
    const std::vector<uint8_t> device = PatternBytes(size_t(10 * C()), 7);
    // All ten clusters get nonzero pattern data beyond the valid data length too, so zeros read
    // there have to be made by the read path and cannot come from the device.
    kit.WriteDeviceClusters(run.lcn, device);
    const uint64_t size = 10 * C();
    const uint64_t valid = 3 * C() + C() / 2;
    ASSERT_EQ(kit.SetSizes(stream, size, valid), api::kOk);
    struct Case {
        uint64_t offset;
        uint64_t length;
        uint64_t expectDone;
    };
    // With 4096-byte clusters `valid` is 14336. The read of 20 bytes at `valid - 10` takes 10
    // stored bytes and 10 zeros in one call. Reads at or behind the file size, and a read of
    // length 0, are successes with nothing done, not errors.
    const Case cases[] = {
        {0, valid, valid},  {0, size, size}, {valid - 10, 20, 20}, {valid, 100, 100},
        {size - 5, 100, 5}, {size, 100, 0},  {size + C(), 1, 0},   {1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        // Starts at a value that no case expects, so a read that returns nothing still has to
        // store its 0.
        size_t done = 99;
        api::Result status = 0;
        const std::vector<uint8_t> back =
            ReadAll(kit, stream, c.offset, size_t(c.length), &done, &status);
        ASSERT_EQ(status, api::kOk) << kit.Lines();
        ASSERT_EQ(done, c.expectDone);
        for (uint64_t i = 0; i < done; ++i) {
            const uint64_t at = c.offset + i;
            const uint8_t expected = at < valid ? device[size_t(at)] : 0;
            ASSERT_EQ(back[size_t(i)], expected) << "byte " << at;
        }
    }
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// The valid data length lying more than 4 GiB above the offset still
// counts in full (no 32-bit distance).
TEST_P(StreamData, ValidLengthFarAboveTheOffset) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(3, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun run{};
    ASSERT_EQ(kit.PutRun(stream, 0, 1, kRefs3RunValid, &run), api::kOk) << kit.Lines();
    const std::vector<uint8_t> device = PatternBytes(size_t(C()), 9);
    kit.WriteDeviceClusters(run.lcn, device);
    // Measured from offset 0 the valid data length is 2^32 + 100 away. Cut to 32 bits that
    // distance would be 100, and the 200-byte read below would give 100 stored bytes followed by
    // 100 zeros. The read has to be longer than 100 bytes for the test to notice.
    const uint64_t far = (uint64_t{4} << 30) + 100;
    ASSERT_EQ(kit.SetSizes(stream, far + C(), far), api::kOk);
    size_t done = 0;
    api::Result status = 0;
    const std::vector<uint8_t> back = ReadAll(kit, stream, 0, 200, &done, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    ASSERT_EQ(done, 200u);
    EXPECT_EQ(0, std::memcmp(back.data(), device.data(), 200));
    // Far up, over no run at all: zeros.
    const std::vector<uint8_t> high = ReadAll(kit, stream, far - 50, 100, &done, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    EXPECT_EQ(high, std::vector<uint8_t>(100, 0));
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// A hole reads as zeros; a raw write into it is refused and changes
// nothing (the caller must allocate first).
TEST_P(StreamData, HoleReadsZerosAndRefusesARawWrite) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(4, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    // Runs at clusters 0 and 3 leave clusters 1 and 2 as the hole. The sizes set below cover all
    // four clusters, so the hole lies under the valid data length and is not zeroed merely for
    // being above it.
    ASSERT_EQ(kit.PutRun(stream, 0, 1, kRefs3RunValid), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.PutRun(stream, 3, 1, kRefs3RunValid), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.SetSizes(stream, 4 * C(), 4 * C()), api::kOk);
    size_t done = 0;
    api::Result status = 0;
    const std::vector<uint8_t> back = ReadAll(kit, stream, C() - 10, 2 * C() + 20, &done, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    ASSERT_EQ(done, 2 * C() + 20);
    // The read took 10 bytes of cluster 0, the two clusters of the hole and 10 bytes of cluster 3.
    // The edges are cut off because the test never wrote those clusters and so cannot say what
    // they hold.
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 10, back.end() - 10),
              std::vector<uint8_t>(size_t(2 * C()), 0));
    std::vector<uint8_t> data(100, 0x5A);
    // Lowered to the start of the hole so that a refused write which still moved the valid data
    // length would be seen. At 4 * C() it would already lie above the end of the write and the
    // check after it could not fail.
    ASSERT_EQ(kit.SetSizes(stream, 4 * C(), C()), api::kOk);
    EXPECT_EQ(stream->ReadWriteRaw(kit.ctx(), C() + 5, data.data(), data.size(), true),
              api::kErrNotSupported);
    EXPECT_EQ(stream->ValidDataLength(), C());
    // The transaction is dropped after the refused write. The valid data length is checked before
    // this, so the abort cannot be what restored it.
    kit.ctx()->Abort();
    stream->Release();
}

// A run that is allocated but not written reads as zeros whatever its
// clusters hold; a raw write over it makes it valid first, so the data is
// there afterwards (never reported written and lost).
TEST_P(StreamData, UnwrittenRunIsValidatedBeforeAWrite) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(5, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun run{};
    // Flags of 0 leave out kRefs3RunValid: the clusters are allocated, but the run counts as
    // unwritten.
    ASSERT_EQ(kit.PutRun(stream, 0, 4, 0, &run), api::kOk) << kit.Lines();
    const std::vector<uint8_t> garbage = PatternBytes(size_t(4 * C()), 11);
    kit.WriteDeviceClusters(run.lcn, garbage);
    // The valid data length covers the whole run, so the zeros expected below depend on the run's
    // own state and not on the clipping at the valid data length.
    ASSERT_EQ(kit.SetSizes(stream, 4 * C(), 4 * C()), api::kOk);
    size_t done = 0;
    api::Result status = 0;
    std::vector<uint8_t> back = ReadAll(kit, stream, 0, size_t(4 * C()), &done, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    EXPECT_EQ(back, std::vector<uint8_t>(size_t(4 * C()), 0));
    const std::vector<uint8_t> data = PatternBytes(size_t(C()), 12);
    // Writes only cluster 1 of the four, so the run has to change state for a write that covers
    // part of it. Without that change the read afterwards would still give zeros for data already
    // reported as written.
    status =
        stream->ReadWriteRaw(kit.ctx(), C(), const_cast<uint8_t*>(data.data()), data.size(), true);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    back = ReadAll(kit, stream, C(), size_t(C()), &done, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    EXPECT_EQ(Sha256OfBytes(back), Sha256OfBytes(data));
    AllocationState state{};
    // Dropped before the lookup so that the answer has to come from the stored run and not from a
    // result remembered from the reads and the write before it.
    stream->InvalidateLookupCaches(kit.ctx());
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 1, false, &state), api::kOk);
    EXPECT_EQ(state.Valid, 1);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// Write grows the stream through its allocation, zero-fills a gap above
// the valid data length, and the data survives a restart.
TEST_P(StreamData, WriteGrowsZeroFillsTheGapAndPersists) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(6, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    // Ends 123 bytes into the fourth cluster. The stream has no runs and no size yet, so this one
    // write has to allocate, store the data and raise both lengths.
    const size_t first = size_t(3 * C() + 123);
    const std::vector<uint8_t> a = PatternBytes(first, 21);
    size_t done = 0;
    ASSERT_EQ(stream->Write(kit.ctx(), nullptr, 0, a.data(), a.size(), &done), api::kOk)
        << kit.Lines();
    ASSERT_EQ(done, first);
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    EXPECT_EQ(stream->FileSize(), first);
    EXPECT_EQ(stream->ValidDataLength(), first);
    // Only a lower bound: allocation goes by whole clusters, so the allocated size may exceed the
    // bytes written.
    EXPECT_GE(stream->AllocatedSize(), first);
    // Pull the valid data length back below what the clusters hold, then
    // write past a gap: the gap reads zeros, not the old bytes.
    const uint64_t valid = C() + 10;
    const uint64_t size = stream->FileSize();
    // Each size is passed by pointer and null means it is not given. With none given the call
    // succeeds, and the next step sets the sizes the test needs.
    ASSERT_EQ(stream->RefsWriteFileSizes(kit.ctx(), nullptr, nullptr, nullptr, nullptr, nullptr),
              api::kOk);
    ASSERT_EQ(kit.SetSizes(stream, size, valid), api::kOk);
    // With 4096-byte clusters the valid data length is 4106, the first write's bytes reach up to
    // 12411 and this write starts at 20481. The gap thus first crosses stale data and then space
    // the first write never reached; both parts must read as zeros.
    const uint64_t offset = 5 * C() + 1;
    const std::vector<uint8_t> b = PatternBytes(size_t(2 * C()), 22);
    ASSERT_EQ(stream->Write(kit.ctx(), nullptr, offset, b.data(), b.size(), &done), api::kOk)
        << kit.Lines();
    ASSERT_EQ(done, b.size());
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    EXPECT_EQ(stream->FileSize(), offset + b.size());
    EXPECT_EQ(stream->ValidDataLength(), offset + b.size());
    // Built independently of the stream: the first `valid` bytes of the first pattern, zeros up to
    // `offset`, then the second pattern. Bytes of the first pattern above `valid` are left out on
    // purpose.
    std::vector<uint8_t> expected(size_t(offset + b.size()), 0);
    std::memcpy(expected.data(), a.data(), size_t(valid));
    std::memcpy(expected.data() + offset, b.data(), b.size());
    api::Result status = 0;
    std::vector<uint8_t> back = ReadAll(kit, stream, 0, expected.size(), &done, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    const std::string sum = Sha256OfBytes(expected);
    ASSERT_FALSE(sum.empty()) << "sha256sum (coreutils) did not run";
    EXPECT_EQ(Sha256OfBytes(back), sum);
    stream->Release();
    ASSERT_EQ(kit.Restart(), api::kOk) << kit.Lines();
    stream = kit.OpenStream(6, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    back = ReadAll(kit, stream, 0, expected.size(), &done, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    EXPECT_EQ(Sha256OfBytes(back), sum);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// On a checksummed stream every write leaves checksums that match the
// data (a partial overwrite inside a chunk too); a byte flipped on the
// device afterwards is reported. Checksums cover whole chunks: the data
// verified is whole clusters.
TEST_P(StreamData, WritesKeepChecksumsOfTheData) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    // Each cluster size is paired with one checksum kind, so the two parameter values together
    // cover both the 32-bit and the 64-bit checksums.
    const uint8_t kind = GetParam() == 4096 ? kRefs3Checksum32 : kRefs3Checksum64;
    CmsStream* stream = kit.MakeStream(11, kind);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    std::vector<uint8_t> data = PatternBytes(size_t(5 * C()), 31);
    size_t done = 0;
    ASSERT_EQ(stream->Write(kit.ctx(), nullptr, 0, data.data(), data.size(), &done), api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    AllocationState state{};
    stream->InvalidateLookupCaches(kit.ctx());
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 0, false, &state), api::kOk);
    EXPECT_EQ(state.Checksummed, 1);
    EXPECT_EQ(state.Valid, 1);
    EXPECT_EQ(
        stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, data.data(), uint32_t(data.size()), 0),
        api::kOk)
        << kit.Lines();
    // 100 bytes in the middle of a chunk.
    const std::vector<uint8_t> patch = PatternBytes(100, 32);
    // The patch covers bytes 1000 to 1099 of cluster 1. A checksum spans a whole chunk, so the
    // stored one can only match afterwards if it was computed over the untouched bytes around the
    // patch as well.
    const uint64_t at = C() + 1000;
    ASSERT_EQ(stream->Write(kit.ctx(), nullptr, at, patch.data(), patch.size(), &done), api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    std::memcpy(data.data() + at, patch.data(), patch.size());
    api::Result status = 0;
    std::vector<uint8_t> back = ReadAll(kit, stream, 0, data.size(), &done, &status);
    ASSERT_EQ(status, api::kOk);
    EXPECT_EQ(back, data);
    // Verifies the bytes just read, over all five clusters, so the checksums of the clusters the
    // patch did not touch are checked again too.
    EXPECT_EQ(
        stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, back.data(), uint32_t(back.size()), 0),
        api::kOk)
        << kit.Lines();
    // One byte flipped on the device under cluster 2.
    ASSERT_EQ(stream->MsLookupAllocation(kit.ctx(), 2, kRefs3LookupPinRead, &state), api::kOk);
    std::vector<uint8_t> cluster = kit.volume.ReadClusters(state.RealCluster, 1);
    cluster[77] ^= 0x40;
    kit.volume.WriteBytes(state.RealCluster * C(), cluster.data(), cluster.size());
    // A read does not hand the damaged bytes out; the raw bytes fail the
    // verify.
    back = ReadAll(kit, stream, 0, data.size(), &done, &status);
    EXPECT_EQ(status, api::kNtChecksumError);
    // ReadAll cut the vector down to what the failed read reported as done, so it is brought back
    // to full length before its size is used for the raw transfer.
    back.assign(data.size(), 0);
    // The raw transfer does not check checksums: it succeeds and hands out the damaged bytes. That
    // is what lets the explicit verify below be tested on them.
    ASSERT_EQ(stream->ReadWriteRaw(kit.ctx(), 0, back.data(), back.size(), false), api::kOk);
    EXPECT_NE(back, data);
    EXPECT_EQ(
        stream->VerifyOrRepairFromChecksum(kit.ctx(), 0, back.data(), uint32_t(back.size()), 0),
        api::kNtChecksumError);
    kit.ctx()->Abort();
    stream->Release();
}

// Clusters shared with another owner are copied before a write through
// the stream: the other owner keeps its bytes, zero fills included.
TEST_P(StreamData, WritesLeaveSharedClustersToTheirOtherOwner) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* a = kit.MakeStream(13, 0);
    ASSERT_NE(a, nullptr) << kit.Lines();
    KitRun run{};
    ASSERT_EQ(kit.PutRun(a, 0, 4, kRefs3RunValid, &run), api::kOk) << kit.Lines();
    const std::vector<uint8_t> old = PatternBytes(size_t(4 * C()), 51);
    kit.WriteDeviceClusters(run.lcn, old);
    ASSERT_EQ(kit.SetSizes(a, old.size(), old.size()), api::kOk);
    CmsStream* b = kit.MakeStream(14, 0);
    ASSERT_NE(b, nullptr) << kit.Lines();
    // Passing the clusters of the first stream's run makes this run point at the same ones instead
    // of new ones.
    ASSERT_EQ(kit.PutRun(b, 0, 4, kRefs3RunValid, nullptr, run.lcn), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.SetSizes(b, old.size(), old.size()), api::kOk);
    // Records the second owner of the four clusters. It is committed together with the run that
    // needs it, before either stream is written through.
    ASSERT_EQ(kit.fs()->GetBlockRefcount()->AdjustRefcount(kit.ctx(), RANGE{run.lcn, 4}, true, 1),
              api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    const std::vector<uint8_t> fresh = PatternBytes(300, 52);
    size_t done = 0;
    // Touches 300 bytes inside cluster 1, and the fill after it 100 bytes at the start of cluster
    // 3. Both are partial, so the copy has to bring along the rest of each cluster's old bytes for
    // the first stream to read back as expected.
    ASSERT_EQ(a->Write(kit.ctx(), nullptr, C() + 50, fresh.data(), fresh.size(), &done), api::kOk)
        << kit.Lines();
    ASSERT_EQ(a->Fill(kit.ctx(), nullptr, 3 * C(), 100, 0, 0), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    std::vector<uint8_t> want = old;
    std::memcpy(want.data() + C() + 50, fresh.data(), fresh.size());
    std::memset(want.data() + 3 * C(), 0, 100);
    api::Result status = 0;
    EXPECT_EQ(ReadAll(kit, a, 0, want.size(), &done, &status), want);
    EXPECT_EQ(ReadAll(kit, b, 0, old.size(), &done, &status), old);
    // Looks past both streams at the clusters themselves. All four are unchanged, so the new data
    // and the zeros went to other clusters.
    EXPECT_EQ(kit.DeviceClusters(run.lcn, 4), old);
    a->Release();
    b->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// Two streams grown in turns, one cluster at a time, get runs that
// alternate on the volume: enough of them that the extent tables have
// several leaves. Both read back whole, also after a restart; an empty
// stream reads nothing.
TEST_P(StreamData, ManyRunsAcrossLeavesRoundTrip) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* streams[2] = {kit.MakeStream(20, 0), kit.MakeStream(21, 0)};
    ASSERT_NE(streams[0], nullptr) << kit.Lines();
    ASSERT_NE(streams[1], nullptr) << kit.Lines();
    CmsStream* empty = kit.MakeStream(22, 0);
    ASSERT_NE(empty, nullptr) << kit.Lines();
    // Fewer of the large clusters keep the data volume bounded: 1200 * 4096 is about 4.9 MB per
    // stream and 160 * 65536 about 10.5 MB.
    const uint32_t clusters = GetParam() == 4096 ? 1200 : 160;
    std::vector<uint8_t> data[2] = {PatternBytes(size_t(clusters * C()), 61),
                                    PatternBytes(size_t(clusters * C()), 62)};
    // Each step writes one cluster to one stream and commits, then does the same for the other.
    // The turns matter: filling one stream completely before the other would let neighbouring
    // clusters fall into long runs, and the extent tables would stay small.
    for (uint32_t i = 0; i < clusters; ++i) {
        for (uint32_t s = 0; s < 2; ++s) {
            size_t done = 0;
            ASSERT_EQ(streams[s]->Write(kit.ctx(), nullptr, i * C(), data[s].data() + i * C(),
                                        size_t(C()), &done),
                      api::kOk)
                << i << kit.Lines();
            ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
        }
    }
    // Half the cluster count, so more than 600 rows or more than 80. The bound leaves room for
    // some neighbouring clusters to share a run, yet fails if the turns stop producing many
    // separate ones.
    EXPECT_GT(streams[0]->ExtentTable()->RowCount(), clusters / 2);
    std::string sums[2];
    for (uint32_t s = 0; s < 2; ++s) {
        sums[s] = Sha256OfBytes(data[s]);
        ASSERT_FALSE(sums[s].empty()) << "sha256sum (coreutils) did not run";
        // The writes have just looked up these same clusters, so remembered lookups are dropped to
        // make the read go through the extent table.
        streams[s]->InvalidateLookupCaches(kit.ctx());
        size_t done = 0;
        api::Result status = 0;
        const std::vector<uint8_t> back =
            ReadAll(kit, streams[s], 0, data[s].size(), &done, &status);
        ASSERT_EQ(status, api::kOk) << kit.Lines();
        EXPECT_EQ(Sha256OfBytes(back), sums[s]) << s;
    }
    ASSERT_EQ(kit.Persist(), api::kOk) << kit.Lines();
    EXPECT_EQ(kit.fs()->GetUnrecoverableMetadataCount(), 0u);
    for (CmsStream* stream : streams) {
        stream->Release();
    }
    empty->Release();
    ASSERT_EQ(kit.Restart(), api::kOk) << kit.Lines();
    for (uint32_t s = 0; s < 2; ++s) {
        api::Result status = 0;
        CmsStream* stream = kit.OpenStream(20 + s, &status);
        ASSERT_EQ(status, api::kOk) << kit.Lines();
        size_t done = 0;
        const std::vector<uint8_t> back = ReadAll(kit, stream, 0, data[s].size(), &done, &status);
        ASSERT_EQ(status, api::kOk) << kit.Lines();
        EXPECT_EQ(Sha256OfBytes(back), sums[s]) << s;
        stream->Release();
    }
    api::Result status = 0;
    empty = kit.OpenStream(22, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    EXPECT_EQ(empty->FileSize(), 0u);
    // A nonzero start value shows that the read of the empty stream really stores 0, and that
    // reading at the end of the file is a success.
    size_t done = 9;
    uint8_t byte = 0;
    EXPECT_EQ(empty->Read(kit.ctx(), nullptr, 0, &byte, 1, &done), api::kOk);
    EXPECT_EQ(done, 0u);
    empty->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// Fill with a byte in chunks that do not divide the range, and with zeros.
TEST_P(StreamData, FillWritesTheByteEverywhere) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(7, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    // Two and a half clusters from offset 100, so neither end is aligned. With 4096-byte clusters
    // that is 10240 bytes, which the 3000-byte chunks cover as three full ones and a remainder of
    // 1240.
    const uint64_t length = 2 * C() + C() / 2;
    ASSERT_EQ(stream->Fill(kit.ctx(), nullptr, 100, length, 0xAB, 3000), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    size_t done = 0;
    api::Result status = 0;
    std::vector<uint8_t> back = ReadAll(kit, stream, 0, size_t(100 + length), &done, &status);
    ASSERT_EQ(status, api::kOk) << kit.Lines();
    ASSERT_EQ(done, 100 + length);
    std::vector<uint8_t> expected(size_t(100 + length), 0xAB);
    // The fill began at 100 in an empty stream. The bytes below it were never written and have to
    // read as zeros, not as the fill byte.
    std::memset(expected.data(), 0, 100);
    EXPECT_EQ(back, expected);
    // Zeros a cluster's length from offset 200, inside the filled range. The 0xAB bytes from 100
    // to 199 and those above 200 + C() must stay, which the full comparison below checks.
    ASSERT_EQ(stream->Fill(kit.ctx(), nullptr, 200, C(), 0, 0), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    back = ReadAll(kit, stream, 0, size_t(100 + length), &done, &status);
    std::memset(expected.data() + 200, 0, size_t(C()));
    EXPECT_EQ(back, expected);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// Zeros over a hole and an unwritten run succeed and leave them as they
// are (both read as zeros); the written run is zeroed.
TEST_P(StreamData, ZeroFillPassesOverHolesAndUnwrittenRuns) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(12, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun written{};
    ASSERT_EQ(kit.PutRun(stream, 0, 2, kRefs3RunValid, &written), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.PutRun(stream, 4, 2, 0), api::kOk) << kit.Lines();
    kit.WriteDeviceClusters(written.lcn, PatternBytes(size_t(2 * C()), 41));
    // The stream now has written clusters 0 and 1, a hole at 2 and 3, and unwritten clusters 4 and
    // 5, all below the valid data length. One fill from byte 10 to the end meets all three kinds.
    ASSERT_EQ(kit.SetSizes(stream, 6 * C(), 6 * C()), api::kOk);
    ASSERT_EQ(stream->Fill(kit.ctx(), nullptr, 10, 6 * C() - 10, 0, 0), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    size_t done = 0;
    api::Result status = 0;
    const std::vector<uint8_t> back =
        ReadAll(kit, stream, 10, size_t(6 * C() - 10), &done, &status);
    ASSERT_EQ(status, api::kOk);
    EXPECT_EQ(back, std::vector<uint8_t>(size_t(6 * C() - 10), 0));
    const std::vector<uint8_t> head = kit.DeviceClusters(written.lcn, 1);
    // The fill starts at byte 10, so the ten bytes before it must still be the pattern on the
    // device. The comparison relies on PatternBytes giving the same leading bytes for the same
    // seed whatever the length.
    EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.begin() + 10),
              std::vector<uint8_t>(PatternBytes(10, 41)));
    // Cluster 2 is in the hole and cluster 4 in the unwritten run. Reading zeros alone would not
    // show whether the fill had allocated or validated them, so their state is looked up.
    for (uint64_t cluster : {uint64_t{2}, uint64_t{4}}) {
        AllocationState state{};
        stream->InvalidateLookupCaches(kit.ctx());
        ASSERT_EQ(stream->LookupAllocation(kit.ctx(), cluster, false, &state), api::kOk);
        EXPECT_EQ(state.Valid, 0) << cluster;
    }
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// The file map of a written run, a hole, and a hole asked to allocate.
TEST_P(StreamData, MapOfRunsAndHoles) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(8, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    KitRun run{};
    ASSERT_EQ(kit.PutRun(stream, 2, 3, kRefs3RunValid, &run), api::kOk) << kit.Lines();
    KitRun unwritten{};
    ASSERT_EQ(kit.PutRun(stream, 5, 1, 0, &unwritten), api::kOk) << kit.Lines();
    ASSERT_EQ(kit.SetSizes(stream, 8 * C(), 8 * C()), api::kOk);
    MapInfo map{};
    ASSERT_EQ(stream->GetMapEx(kit.ctx(), nullptr, 3 * C() + 7, 10, 0, &map), api::kOk)
        << kit.Lines();
    // Byte 3 * C() + 7 lies in the second cluster of the run that starts at cluster 2, hence `lcn
    // + 1`. The run stores container clusters, which RealCluster turns into a place on the device.
    EXPECT_EQ(map.deviceOffset, kit.RealCluster(run.lcn + 1) * C() + 7);
    // The length reaches to the end of the run, not just over the 10 bytes asked for, and `head`
    // is the distance back to the run's start. With 4096-byte clusters they are 8185 and 4103,
    // together the 12288 bytes of the run.
    EXPECT_EQ(map.length, 2 * C() - 7);
    EXPECT_EQ(map.head, C() + 7);
    EXPECT_EQ(map.allocatedSize, stream->AllocatedSize());
    EXPECT_EQ(map.flags, 0u);
    ASSERT_EQ(stream->GetMapEx(kit.ctx(), nullptr, 5 * C(), 10, 0, &map), api::kOk);
    EXPECT_EQ(map.deviceOffset, kit.RealCluster(unwritten.lcn) * C());
    // An unwritten run has a place on the device and so a real offset; only the flag tells the
    // caller that its contents do not count as data.
    EXPECT_EQ(map.flags, kRefs3MapUnwritten);
    ASSERT_EQ(stream->GetMapEx(kit.ctx(), nullptr, 1, 10, 0, &map), api::kOk);
    // A hole has no place on the device, which is reported as an offset with all bits set. The
    // call itself still succeeds.
    EXPECT_EQ(map.deviceOffset, ~uint64_t{0});
    EXPECT_EQ(map.length, 2 * C());
    // Cluster 6 is a hole inside the file size. The allocate flag does not fill it: the request is
    // refused, unlike the unwritten run and the range past the file size further down.
    EXPECT_EQ(stream->GetMapEx(kit.ctx(), nullptr, 6 * C(), 10, kRefs3MapAllocate, &map),
              api::kErrNotSupported);
    kit.ctx()->Abort();
    // Asked to allocate, the unwritten run is made valid and mapped so.
    ASSERT_EQ(stream->GetMapEx(kit.ctx(), nullptr, 5 * C(), 10, kRefs3MapAllocate, &map), api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    EXPECT_EQ(map.flags, 0u);
    EXPECT_NE(map.deviceOffset, ~uint64_t{0});
    AllocationState state{};
    stream->InvalidateLookupCaches(kit.ctx());
    ASSERT_EQ(stream->LookupAllocation(kit.ctx(), 5, false, &state), api::kOk);
    EXPECT_EQ(state.Valid, 1);
    // Past the file size it grows the stream first.
    ASSERT_EQ(stream->GetMapEx(kit.ctx(), nullptr, 9 * C(), C(), kRefs3MapAllocate, &map), api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    EXPECT_NE(map.flags & kRefs3MapSizeChanged, 0u);
    EXPECT_EQ(stream->FileSize(), 10 * C());
    EXPECT_NE(map.deviceOffset, ~uint64_t{0});
    stream->Release();
}

// A run that points outside the volume's containers, or a run row that
// is no run, is refused before any transfer.
TEST_P(StreamData, DamagedRunsAreRefused) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(10, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    // Container clusters no container of this volume holds.
    ASSERT_EQ(kit.PutRun(stream, 0, 2, kRefs3RunValid, nullptr, uint64_t{1} << 40), api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.PutRun(stream, 10, 2, kRefs3RunValid, nullptr, ~uint64_t{0} >> 8), api::kOk)
        << kit.Lines();
    ASSERT_EQ(kit.SetSizes(stream, 12 * C(), 12 * C()), api::kOk);
    std::vector<uint8_t> bytes(size_t(2 * C()), 0x11);
    for (uint64_t cluster : {uint64_t{0}, uint64_t{10}}) {
        SCOPED_TRACE(cluster);
        // A nonzero start value checks that a failed read reports 0 bytes done and does not leave
        // the caller's old count in place.
        size_t done = 7;
        EXPECT_NE(
            stream->Read(kit.ctx(), nullptr, cluster * C(), bytes.data(), bytes.size(), &done),
            api::kOk);
        EXPECT_EQ(done, 0u);
        EXPECT_NE(stream->ReadWriteRaw(kit.ctx(), cluster * C(), bytes.data(), bytes.size(), true),
                  api::kOk);
        // Each round ends its transaction, so a failure on the first damaged run leaves nothing
        // behind for the second.
        kit.ctx()->Abort();
    }
    EXPECT_EQ(stream->ValidDataLength(), 12 * C());
    // A row whose value claims more checksum bytes than the run has.
    std::vector<uint8_t> value(64, 0);
    auto* run = reinterpret_cast<SmsRun*>(value.data());
    run->Flags = kRefs3RunValid;
    // The flags name no checksum kind and the header part of a run is 24 bytes, so a length of 40
    // leaves 16 bytes that nothing in the row accounts for.
    run->HeaderLength = 40;
    run->FirstVirtualCluster = 20;
    run->ClusterCount = 1;
    const CmsRow row(value.data() + kRefs3RunKeyOffset, kRefs3RunKeyLength, value.data(), 40);
    // The row goes straight into the extent table because the test needs a malformed one stored
    // there. The check below then calls it ill-formed, and the lookup of cluster 20 must report
    // corruption instead of returning an allocation.
    ASSERT_EQ(
        stream->ExtentTable()->AddToIndex(kit.ctx(), &row, 50, 0, nullptr, nullptr, nullptr, 0),
        api::kOk)
        << kit.Lines();
    EXPECT_FALSE(Refs3RunIsWellFormed(kit.fs(), value.data(), 40));
    AllocationState state{};
    EXPECT_EQ(stream->LookupAllocation(kit.ctx(), 20, false, &state), api::kNtFileCorrupt);
    kit.ctx()->Abort();
    stream->Release();
}

// The sizes: a new file size takes the given valid data length with it;
// nothing to change writes nothing.
TEST_P(StreamData, WriteFileSizes) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    CmsStream* stream = kit.MakeStream(9, 0);
    ASSERT_NE(stream, nullptr) << kit.Lines();
    const uint64_t fileSize = 3 * C() + 1;
    const uint64_t valid = 2 * C();
    const uint64_t allocated = 4 * C();
    ASSERT_EQ(
        stream->RefsWriteFileSizes(kit.ctx(), nullptr, &fileSize, &valid, &allocated, nullptr),
        api::kOk);
    ASSERT_EQ(kit.ctx()->Commit(), api::kOk);
    EXPECT_EQ(stream->FileSize(), fileSize);
    EXPECT_EQ(stream->ValidDataLength(), valid);
    EXPECT_EQ(stream->AllocatedSize(), allocated);
    // The same file size: the valid data length given along is not taken.
    const uint64_t other = C();
    // The valid data length is taken only along with a change of the file size. Here the file size
    // given equals the current one, so C() is ignored and 2 * C() stays.
    ASSERT_EQ(stream->RefsWriteFileSizes(kit.ctx(), nullptr, &fileSize, &other, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(stream->ValidDataLength(), valid);
    // The sizes were committed before this call, so an undo record here could only come from the
    // call that had nothing to change.
    EXPECT_FALSE(kit.ctx()->HasUndoRecords());
    StreamSummary summary{};
    ASSERT_EQ(stream->RefsGetStreamSummary(kit.ctx(), &summary), api::kOk);
    EXPECT_EQ(summary.FileSize, fileSize);
    EXPECT_EQ(summary.ValidDataLength, valid);
    EXPECT_EQ(summary.AllocatedSize, allocated);
    // A smaller file size takes the valid data length down with it.
    const uint64_t smaller = C() / 2;
    // No valid data length is passed, but it may not exceed the file size. With 4096-byte clusters
    // it falls from 8192 to 2048 together with the file size.
    ASSERT_EQ(stream->RefsWriteFileSizes(kit.ctx(), nullptr, &smaller, nullptr, nullptr, nullptr),
              api::kOk);
    EXPECT_EQ(stream->FileSize(), smaller);
    EXPECT_EQ(stream->ValidDataLength(), smaller);
    stream->Release();
    EXPECT_EQ(kit.ctx()->Commit(), api::kOk);
}

// The abort splice builds the piece of a run: header, container cluster,
// the piece's checksums and, for a ghosted run, its trailer.
TEST_P(StreamData, SpliceBuildsThePieceOfARun) {
    StreamKit kit(GetParam());
    ASSERT_EQ(kit.Create(), api::kOk) << kit.Lines();
    const uint8_t kind = GetParam() == 4096 ? kRefs3Checksum32 : kRefs3Checksum64;
    const uint32_t width = kind == kRefs3Checksum32 ? 4 : 8;
    // At 4096 bytes a cluster has one 4-byte entry; at 65536 it has four 8-byte entries, one for
    // each 16 KiB. The 8-cluster run therefore carries 32 or 256 bytes of checksums.
    const uint32_t perCluster = kind == kRefs3Checksum32 ? 1 : 4;  // entries
    const uint16_t sumFlag = kind == kRefs3Checksum32 ? kRefs3RunChecksum32 : kRefs3RunChecksum64;
    std::vector<uint8_t> value(4096, 0);
    auto* source = reinterpret_cast<SmsRun*>(value.data());
    // Lays out the run header for the checksum kind and the byte length of the run. Flags are then
    // added with OR so that what it set is kept, and EntryBytes gives the size of the area it
    // prepared.
    StreamChecksumTable[kind].InitChecksumBlobStream(kit.fs(), uint32_t(8 * C()), source);
    source->Flags = uint16_t(source->Flags | kRefs3RunValid);
    source->FirstContainerCluster = 1000;
    source->FirstVirtualCluster = 40;
    source->ClusterCount = 8;
    const uint32_t area = source->EntryBytes();
    ASSERT_EQ(area, 8 * perCluster * width);
    // The area is at most 256 bytes, so every byte in it has its own value and a piece copied from
    // the wrong offset cannot match.
    for (uint32_t i = 0; i < area; ++i) {
        source->Entries()[i] = uint8_t(i);
    }
    struct Case {
        bool ghosted;
        uint64_t start, count;
    };
    // The whole run, a middle part, the last cluster alone, and a part of a ghosted run. The run
    // covers clusters 40 to 47.
    const Case cases[] = {{false, 40, 8}, {false, 42, 3}, {false, 47, 1}, {true, 43, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "+" << c.count << (c.ghosted ? " g" : ""));
        uint32_t length = area + 24;
        // The source is reused for every case, so the ghost flag of an earlier one is cleared
        // before the flags are set again.
        source->Flags = uint16_t((source->Flags & ~kRefs3RunGhosted) | sumFlag);
        if (c.ghosted) {
            source->Flags = uint16_t(source->Flags | kRefs3RunGhosted);
            // No field of this trailer is all ones, so the all-ones value checked in the piece's
            // trailer has to be set by the splice and cannot be copied from here.
            const SmsGhostTrailer trailer{0x11, 0x22, 0x33, 8, 0};
            std::memcpy(value.data() + length, &trailer, sizeof(trailer));
            std::memset(value.data() + length + sizeof(trailer), 0x77, 8);
            // The trailer and its 8 extra bytes, 40 in all, stand behind the checksum entries and
            // count in the value length.
            length += 40;
        }
        source->HeaderLength = uint16_t(length);
        const CmsRow row(value.data() + kRefs3RunKeyOffset, kRefs3RunKeyLength, value.data(),
                         length);
        std::vector<uint8_t> buffer(4096, 0xCC);
        CmsRow out;
        ASSERT_EQ(CmsStream::SpliceRangeOnAbort(kit.ctx(), row, RANGE{c.start, c.count},
                                                buffer.data(), 0, &out),
                  api::kOk);
        const auto* piece = reinterpret_cast<const SmsRun*>(buffer.data());
        const uint64_t vcn = piece->FirstVirtualCluster;
        const uint64_t lcn = piece->FirstContainerCluster;
        EXPECT_EQ(vcn, c.start);
        EXPECT_EQ(piece->ClusterCount, c.count);
        // A normal piece moves its container cluster along with its start, so a piece at 42 begins
        // at 1002. A ghosted piece keeps the run's 1000 wherever it starts.
        EXPECT_EQ(lcn, c.ghosted ? 1000 : 1000 + (c.start - 40));
        EXPECT_EQ(piece->Flags & kRefs3RunMergeMask, source->Flags & kRefs3RunMergeMask);
        const uint32_t pieceArea = uint32_t(c.count) * perCluster * width;
        EXPECT_EQ(Refs3RunChecksumAreaBytes(kit.fs(), *piece, out.ValueLength), pieceArea);
        // The piece takes the entries of its own clusters. For the start 42 and 3 clusters that is
        // 12 bytes from offset 8 with 32-bit sums, or 96 bytes from offset 64 with 64-bit ones.
        EXPECT_EQ(0,
                  std::memcmp(buffer.data() + 24,
                              source->Entries() + (c.start - 40) * perCluster * width, pieceArea));
        EXPECT_TRUE(Refs3RunIsWellFormed(kit.fs(), out.Value, out.ValueLength));
        // The key of the returned row points into the caller's buffer, so the buffer must live as
        // long as the row is used.
        EXPECT_EQ(out.Key.Data, buffer.data() + kRefs3RunKeyOffset);
        EXPECT_EQ(out.Key.Length, kRefs3RunKeyLength);
        if (c.ghosted) {
            EXPECT_EQ(out.ValueLength, 24 + pieceArea + 40);
            const SmsGhostTrailer* trailer =
                Refs3RunGhostTrailer(kit.fs(), *piece, out.ValueLength);
            ASSERT_NE(trailer, nullptr);
            EXPECT_EQ(trailer->First, 0x11u);
            EXPECT_EQ(trailer->Second, 0x22u);
            EXPECT_EQ(trailer->AllOnes, ~uint64_t{0});
            EXPECT_EQ(trailer->ExtraLength, 8u);
        } else {
            EXPECT_EQ(out.ValueLength, 24 + pieceArea);
        }
    }
    // A piece outside the run is refused.
    const CmsRow row(value.data() + kRefs3RunKeyOffset, kRefs3RunKeyLength, value.data(),
                     source->HeaderLength);
    std::vector<uint8_t> buffer(4096);
    CmsRow out;
    // Clusters 46 to 49 begin inside the run but end past its last cluster, 47. A range that only
    // overlaps the run is refused, not trimmed.
    EXPECT_EQ(CmsStream::SpliceRangeOnAbort(kit.ctx(), row, RANGE{46, 4}, buffer.data(), 0, &out),
              api::kNtInvalidParameter);
}

// Several tests branch on 4096 and treat any other value like 65536, including the splice test
// with its four entries per cluster. Another cluster size added here would need those branches
// looked at first.
INSTANTIATE_TEST_SUITE_P(Clusters, StreamData, ::testing::Values(4096u, 65536u));

}  // namespace
