// The run table of a stream: the layouts on disk, growth and merging,
// freeing whole clusters, lookups and holes, maps, and damaged rows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vozd/src/refs/tests/stream_kit.h"

namespace {

using namespace stream_test;

constexpr size_t kBytes = size_t{4096} * kRefs1BlockSize;  // 64 MiB

class StreamRuns : public testing::Test {
public:
    testing_dev::MemDevice device{kBytes, 512};
    StreamVolume v{&device};
    CmsStream1* stream = nullptr;

    void SetUp() override {
        v.Open();
        ASSERT_NE(v.owner, nullptr);
        // The owner's allocator has a few blocks free between its own pages;
        // a first stream takes them, so that the streams under test get
        // runs of their own, one per growth where the volume allows.
        v.ownerKey = kStreamRow - 1;
        CmsStream1* spacer = v.NewStream(kRefs1ChecksumNone);
        ASSERT_NE(spacer, nullptr);
        ASSERT_EQ(spacer->Resize(Ctx(), nullptr, kRefs1ClusterSize, nullptr), api::kOk);
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        spacer->Release();
        v.ownerKey = kStreamRow;
    }
    void TearDown() override {
        if (stream != nullptr) {
            stream->Release();
        }
    }
    void Make(uint8_t kind = kRefs1ChecksumNone) {
        stream = v.NewStream(kind);
        ASSERT_NE(stream, nullptr);
    }
    CmsTrCtx1* Ctx() { return v.Ctx(); }
};

Result DeleteRun(CmsTrCtx1* ctx, CmsStream1* stream, const RunView& run) {
    const uint64_t words[2] = {run.vcn, run.count};
    const CmsKey key{16, reinterpret_cast<const uint8_t*>(words)};
    return stream->RunTable()->DeleteFromIndex(ctx, &key, 0);
}

// The run row and the sizes record are the bytes the format fixes.
TEST(StreamLayout, RunRowAndSizesRecord) {
    SmsStreamRun1 run{};
    run.Vcn = 0x1122334455667788;
    run.Count = 0x10;
    run.Lcn = 0xABCDEF;
    run.Blob.Reserved = kRefs1RunChecksummed;
    run.Blob.ChecksumType = kRefs1ChecksumCrc64;
    run.Blob.ChecksumOffset = 8;
    run.Blob.ChecksumLength = 0x80;
    uint8_t bytes[32];
    std::memcpy(bytes, &run, sizeof(bytes));
    const uint8_t expected[32] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x10, 0, 0,
                                  0,    0,    0,    0,    0,    0xEF, 0xCD, 0xAB, 0,    0, 0,
                                  0,    0,    1,    0,    2,    8,    0x80, 0,    0,    0};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof(bytes)), 0);
    EXPECT_EQ(sizeof(SmsStreamRun1), 32u);
    EXPECT_EQ(offsetof(SmsStreamRun1, Lcn), 16u);
    EXPECT_EQ(offsetof(SmsStreamRun1, Blob), 24u);
    EXPECT_EQ(sizeof(SmsStreamSizes1), 24u);
    EXPECT_EQ(offsetof(SmsStreamSizes1, ValidDataLength), 16u);
    EXPECT_EQ(kRefs1StreamSizesOffset + sizeof(SmsStreamSizes1), kRefs1StreamRootDataMinimum);
}

// The sizes land at byte 12 of the run table's root data and come back
// from disk after a restart.
TEST_F(StreamRuns, SizesLiveAtByte12OfTheRootData) {
    Make();
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, 70000, nullptr), api::kOk) << v.services.Lines();
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    SmsLookupStack1* stack = nullptr;
    ASSERT_EQ(Ctx()->PopLookupStack(&stack), api::kOk);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(stream->RunTable()->PinDataWithRoot(Ctx(), false, &data, &length, stack, false),
              api::kOk);
    ASSERT_GE(length, kRefs1StreamRootDataMinimum);
    uint64_t words[3];
    std::memcpy(words, data + 12, sizeof(words));
    CmsBPlusTable1::CleanupLookupStack(Ctx(), stack, false);
    Ctx()->PushLookupStack(stack);
    EXPECT_EQ(words[0], 2u * kRefs1ClusterSize);
    EXPECT_EQ(words[1], 70000u);
    EXPECT_EQ(words[2], 0u);
    stream->Release();
    stream = nullptr;
    v.Persist();
    v.Restart();
    stream = v.OpenStream(kRefs1ChecksumNone);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->OpenedFromDisk());
    EXPECT_EQ(stream->AllocatedSize(), 2u * kRefs1ClusterSize);
    EXPECT_EQ(stream->FileSize(), 70000u);
    EXPECT_EQ(stream->ValidDataLength(), 0u);
}

TEST_F(StreamRuns, GrowingAnEmptyStreamToOneByteTakesOneCluster) {
    Make();
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, 1, nullptr), api::kOk) << v.services.Lines();
    const std::vector<RunView> runs = Runs(Ctx(), stream);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].vcn, 0u);
    EXPECT_EQ(runs[0].count, 4u);
    EXPECT_EQ(stream->AllocatedSize(), 65536u);
    EXPECT_EQ(stream->FileSize(), 1u);
    EXPECT_EQ(stream->ValidDataLength(), 0u);
}

// Adjacent growth joins the last run; a checksummed run never takes a
// neighbour in.
TEST_F(StreamRuns, AdjacentGrowthMergesButNotIntoAChecksummedRun) {
    Make(kRefs1ChecksumCrc64);
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, kRefs1ClusterSize, nullptr), api::kOk);
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, 2 * kRefs1ClusterSize, nullptr), api::kOk);
    std::vector<RunView> runs = Runs(Ctx(), stream);
    ASSERT_EQ(runs.size(), 1u) << "the two clusters were not adjacent on the volume";
    EXPECT_EQ(runs[0].count, 8u);
    const uint64_t lcn = runs[0].lcn;

    const std::vector<uint8_t> data = Pattern(8 * kRefs1BlockSize, 1);
    ASSERT_EQ(stream->GenerateChecksum(Ctx(), 0, data.data(), data.size()), api::kOk)
        << v.services.Lines();
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, 3 * kRefs1ClusterSize, nullptr), api::kOk);
    runs = Runs(Ctx(), stream);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (RunView{0, 8, lcn, true}));
    EXPECT_EQ(runs[1].vcn, 8u);
    EXPECT_EQ(runs[1].count, 4u);
    EXPECT_FALSE(runs[1].checksummed);
}

// Resize works in committed steps of at most 128 clusters and the runs
// cover the stream without a hole.
TEST_F(StreamRuns, ResizeGrowsAndShrinksInWholeClusters) {
    Make();
    const uint64_t big = 300 * uint64_t{kRefs1ClusterSize} - 10;
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, big, nullptr), api::kOk) << v.services.Lines();
    EXPECT_EQ(stream->AllocatedSize(), 300u * kRefs1ClusterSize);
    std::vector<RunView> runs = Runs(Ctx(), stream);
    uint64_t next = 0;
    for (const RunView& r : runs) {
        EXPECT_EQ(r.vcn, next);
        // The volume's users see whole clusters.
        EXPECT_EQ(r.lcn % kRefs1BlocksPerCluster, 0u) << r.vcn;
        EXPECT_EQ(r.count % kRefs1BlocksPerCluster, 0u) << r.vcn;
        next = r.vcn + r.count;
    }
    EXPECT_EQ(next, 1200u);

    struct Step {
        uint64_t size;
        uint64_t allocated;
    };
    const Step steps[] = {
        {2 * uint64_t{kRefs1ClusterSize} + 5, 3 * uint64_t{kRefs1ClusterSize}},
        {3 * uint64_t{kRefs1ClusterSize}, 3 * uint64_t{kRefs1ClusterSize}},
        {kRefs1ClusterSize - 1, kRefs1ClusterSize},
        {0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.size);
        ASSERT_EQ(stream->Resize(Ctx(), nullptr, s.size, nullptr), api::kOk) << v.services.Lines();
        EXPECT_EQ(stream->FileSize(), s.size);
        EXPECT_EQ(stream->AllocatedSize(), s.allocated);
        uint64_t blocks = 0;
        for (const RunView& r : Runs(Ctx(), stream)) {
            blocks += r.count;
        }
        EXPECT_EQ(blocks * kRefs1BlockSize, s.allocated);
    }
    EXPECT_TRUE(Runs(Ctx(), stream).empty());
}

// The owner's allocator starts with single blocks free between its own
// pages: a growth still gets one whole cluster, in one run.
TEST(StreamGrowth, AFirstClusterIsWholeBetweenTheOwnersPages) {
    testing_dev::MemDevice device{kBytes, 512};
    StreamVolume v(&device);
    v.Open();
    CmsStream1* stream = v.NewStream(kRefs1ChecksumNone);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->Resize(v.Ctx(), nullptr, 1, nullptr), api::kOk) << v.services.Lines();
    const std::vector<RunView> runs = Runs(v.Ctx(), stream);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].vcn, 0u);
    EXPECT_EQ(runs[0].count, kRefs1BlocksPerCluster);
    EXPECT_EQ(runs[0].lcn % kRefs1BlocksPerCluster, 0u);
    ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
    // The blocks it passed over are free again: a single block for another
    // stream comes from before the cluster.
    v.ownerKey = kStreamRow + 1;
    CmsStream1* other = v.NewStream(kRefs1ChecksumNone);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->AddAllocation(v.Ctx(), VRANGE{0, 1}), api::kOk);
    const std::vector<RunView> single = Runs(v.Ctx(), other);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_LT(single[0].lcn, runs[0].lcn);
    ASSERT_EQ(v.Ctx()->Abort(), api::kOk);
    other->Release();
    stream->Release();
}

// The owner's trees are written after every 1024 clusters a resize adds,
// and not before: one growth never holds an unbounded set of pages.
TEST(StreamResize, BoundTreesAreWrittenEvery1024Clusters) {
    testing_dev::MemDevice device{size_t{8192} * kRefs1BlockSize, 512};
    StreamVolume v(&device);
    v.Open();
    struct Case {
        const char* name;
        uint64_t clusters;
        bool writes;
    };
    const Case cases[] = {
        {"below the flush", 1000, false},
        {"past the flush", 1100, true},
    };
    uint64_t key = 0x700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        v.ownerKey = key++;
        CmsStream1* stream = v.NewStream(kRefs1ChecksumNone);
        ASSERT_NE(stream, nullptr);
        const int writes = device.writes;
        ASSERT_EQ(stream->Resize(v.Ctx(), nullptr, c.clusters * kRefs1ClusterSize, nullptr),
                  api::kOk)
            << v.services.Lines();
        EXPECT_EQ(device.writes > writes, c.writes);
        EXPECT_EQ(stream->AllocatedSize(), c.clusters * kRefs1ClusterSize);
        ASSERT_EQ(stream->Resize(v.Ctx(), nullptr, 0, nullptr), api::kOk);
        ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
        stream->Release();
        v.Persist();
        // The freed clusters come back after the checkpoints that release
        // them.
        ASSERT_EQ(v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0), api::kOk);
        ASSERT_EQ(v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0), api::kOk);
    }
}

// Shrinking inside a run keeps its head (and the entries of the blocks it
// keeps); freeing less than a whole cluster changes nothing.
TEST_F(StreamRuns, DeleteAllocationFreesOnlyWholeClusters) {
    Make(kRefs1ChecksumCrc64);
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, 3 * kRefs1ClusterSize, nullptr), api::kOk);
    std::vector<RunView> runs = Runs(Ctx(), stream);
    ASSERT_EQ(runs.size(), 1u);
    const uint64_t lcn = runs[0].lcn;
    const std::vector<uint8_t> data = Pattern(12 * kRefs1BlockSize, 2);
    ASSERT_EQ(stream->GenerateChecksum(Ctx(), 0, data.data(), data.size()), api::kOk);
    const std::vector<uint8_t> before = RunRowBytes(Ctx(), stream, 0);
    ASSERT_EQ(before.size(), 32u + 12 * 8);

    struct Case {
        const char* name;
        VRANGE range;
    };
    const Case unchanged[] = {
        {"shorter than a cluster", {1, 2}},
        {"rounds to nothing", {2, 5}},
        {"empty", {4, 0}},
    };
    for (const Case& c : unchanged) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(stream->DeleteAllocation(Ctx(), c.range), api::kOk);
        EXPECT_EQ(Runs(Ctx(), stream), (std::vector<RunView>{{0, 12, lcn, true}}));
        EXPECT_EQ(stream->AllocatedSize(), 3u * kRefs1ClusterSize);
    }

    ASSERT_EQ(stream->Resize(Ctx(), nullptr, kRefs1ClusterSize + 100, nullptr), api::kOk);
    EXPECT_EQ(Runs(Ctx(), stream), (std::vector<RunView>{{0, 8, lcn, true}}));
    const std::vector<uint8_t> after = RunRowBytes(Ctx(), stream, 0);
    ASSERT_EQ(after.size(), 32u + 8 * 8);
    EXPECT_EQ(std::memcmp(after.data() + 32, before.data() + 32, 8 * 8), 0);

    // A cut from the middle keeps both ends, each with its own entries.
    ASSERT_EQ(stream->DeleteAllocation(Ctx(), VRANGE{3, 5}), api::kOk);
    runs = Runs(Ctx(), stream);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (RunView{0, 4, lcn, true}));
    const std::vector<uint8_t> head = RunRowBytes(Ctx(), stream, 0);
    ASSERT_EQ(head.size(), 32u + 4 * 8);
    EXPECT_EQ(std::memcmp(head.data() + 32, before.data() + 32, 4 * 8), 0);
    EXPECT_EQ(stream->AllocatedSize(), 3u * kRefs1BlockSize);
    EXPECT_LE(stream->FileSize(), stream->AllocatedSize());
}

TEST_F(StreamRuns, MiddleCutKeepsHeadAndTail) {
    Make(kRefs1ChecksumCrc64);
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, 3 * kRefs1ClusterSize, nullptr), api::kOk);
    std::vector<RunView> runs = Runs(Ctx(), stream);
    ASSERT_EQ(runs.size(), 1u);
    const uint64_t lcn = runs[0].lcn;
    const std::vector<uint8_t> data = Pattern(12 * kRefs1BlockSize, 5);
    ASSERT_EQ(stream->GenerateChecksum(Ctx(), 0, data.data(), data.size()), api::kOk);
    const std::vector<uint8_t> before = RunRowBytes(Ctx(), stream, 0);
    ASSERT_EQ(stream->DeleteAllocation(Ctx(), VRANGE{4, 4}), api::kOk);
    runs = Runs(Ctx(), stream);
    EXPECT_EQ(runs, (std::vector<RunView>{{0, 4, lcn, true}, {8, 4, lcn + 8, true}}));
    const std::vector<uint8_t> tail = RunRowBytes(Ctx(), stream, 8);
    ASSERT_EQ(tail.size(), 32u + 4 * 8);
    EXPECT_EQ(std::memcmp(tail.data() + 32, before.data() + 32 + 8 * 8, 4 * 8), 0);
    // The hole between them maps as a hole.
    RANGE mapped{};
    ASSERT_EQ(stream->LookupAllocation(Ctx(), 5, &mapped, nullptr), api::kOk);
    EXPECT_EQ(mapped.Start, kRefs1HoleLcn);
    EXPECT_EQ(mapped.Length, 3u);
}

TEST_F(StreamRuns, LookupsOfHolesAndJoinedRuns) {
    Make();
    RANGE r{};
    ASSERT_EQ(stream->LookupAllocation(Ctx(), 0, &r, nullptr), api::kOk);
    EXPECT_EQ(r.Start, kRefs1HoleLcn);
    EXPECT_EQ(r.Length, kRefs1VcnEnd);

    // A new stream whose index is not made yet answers a one-block hole.
    CmsStream1* fresh = nullptr;
    uint64_t otherKey = 0x531;
    const CmsKey key{8, reinterpret_cast<const uint8_t*>(&otherKey)};
    ASSERT_EQ(v.owner->MsCreateStream(&fresh, Ctx(), &key, kOwnerObject, kRefs1StreamCreateNew, 0),
              api::kOk);
    ASSERT_EQ(fresh->LookupAllocation(Ctx(), 7, &r, nullptr), api::kOk);
    EXPECT_EQ(r.Start, kRefs1HoleLcn);
    EXPECT_EQ(r.Length, 1u);
    fresh->Release();
    ASSERT_EQ(Ctx()->Abort(), api::kOk);

    ASSERT_EQ(stream->Resize(Ctx(), nullptr, 2 * kRefs1ClusterSize, nullptr), api::kOk);
    const std::vector<RunView> runs = Runs(Ctx(), stream);
    ASSERT_FALSE(runs.empty());
    uint64_t offset = 99;
    ASSERT_EQ(stream->LookupAllocation(Ctx(), 3, &r, &offset), api::kOk);
    EXPECT_EQ(offset, 3u - runs[0].vcn);
    EXPECT_EQ(r.Start, runs[0].lcn + 3);
    ASSERT_EQ(stream->LookupAllocation(Ctx(), 8, &r, nullptr), api::kOk);
    EXPECT_EQ(r.Start, kRefs1HoleLcn);
    EXPECT_EQ(r.Length, kRefs1VcnEnd - 8);

    // Runs split apart on the table but contiguous on the volume join again
    // for a transfer.
    ASSERT_EQ(runs.size(), 1u);
    const std::vector<uint8_t> data = Pattern(2 * kRefs1BlockSize, 9);
    ASSERT_EQ(DeleteRun(Ctx(), stream, runs[0]), api::kOk);
    SmsStreamRun1 a{};
    a.Vcn = 0;
    a.Count = 3;
    a.Lcn = runs[0].lcn;
    a.Blob.ChecksumOffset = kRefs1ChecksumHeader;
    SmsStreamRun1 b = a;
    b.Vcn = 3;
    b.Count = 5;
    b.Lcn = runs[0].lcn + 3;
    for (const SmsStreamRun1* run : {&a, &b}) {
        const CmsRow row(run, 16, run, sizeof(*run));
        ASSERT_EQ(stream->RunTable()->AddToIndex(Ctx(), &row, 100, 0, nullptr, nullptr), api::kOk);
    }
    ASSERT_EQ(stream->LookupAllocation(Ctx(), 1, &r, nullptr), api::kOk);
    EXPECT_EQ(r.Start, runs[0].lcn + 1);
    EXPECT_EQ(r.Length, 7u);
    ASSERT_EQ(stream->LookupAllocation(Ctx(), 1, &r, &offset), api::kOk);
    EXPECT_EQ(r.Length, 2u);
    EXPECT_EQ(offset, 1u);
}

TEST_F(StreamRuns, MapsOfTheData) {
    Make();
    MapInfo map{};
    std::memset(&map, 0xFF, sizeof(map));
    ASSERT_EQ(stream->GetMapEx(Ctx(), nullptr, 0, 0, 0, &map), api::kOk);
    const MapInfo zero{};
    EXPECT_EQ(std::memcmp(&map, &zero, sizeof(map)), 0);

    // Allocating beyond the file size grows it and says so.
    ASSERT_EQ(stream->GetMapEx(Ctx(), nullptr, 20000, 50000, kRefs1MapAllocate, &map), api::kOk);
    EXPECT_EQ(map.flags, kRefs1MapGrew);
    EXPECT_EQ(stream->FileSize(), 70000u);
    const std::vector<RunView> runs = Runs(Ctx(), stream);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(map.deviceOffset, (runs[0].lcn + 1) * kRefs1BlockSize + (20000 - kRefs1BlockSize));
    EXPECT_EQ(map.length, 7 * uint64_t{kRefs1BlockSize} - (20000 - kRefs1BlockSize));
    EXPECT_EQ(map.allocatedSize, 2u * kRefs1ClusterSize);
    EXPECT_EQ(map.totalAllocatedSize, 2u * kRefs1ClusterSize);
    EXPECT_EQ(map.head, uint64_t{20000});

    // Within the size nothing grows; the map points at the bytes written.
    const std::vector<uint8_t> data = Pattern(3000, 4);
    uint64_t done = 0;
    ASSERT_EQ(stream->Write(Ctx(), nullptr, 40000, data.data(), data.size(), &done), api::kOk);
    ASSERT_EQ(stream->GetMapEx(Ctx(), nullptr, 40000, 10, kRefs1MapAllocate, &map), api::kOk);
    EXPECT_EQ(map.flags, 0u);
    EXPECT_EQ(std::memcmp(device.bytes.data() + map.deviceOffset, data.data(), data.size()), 0);

    // Past the runs the map is a hole.
    ASSERT_EQ(stream->GetMapEx(Ctx(), nullptr, 3 * kRefs1ClusterSize, 1, 0, &map), api::kOk);
    EXPECT_EQ(map.deviceOffset, kMapHole);
}

// Rows that do not describe the volume are damage: reads, writes and maps
// answer kErrInconsistent and never reach the device with them.
TEST_F(StreamRuns, DamagedRunRowsAreRefused) {
    const uint64_t pages = kBytes / kRefs1BlockSize;
    struct Case {
        const char* name;
        uint64_t vcn;
        uint64_t count;
        uint64_t lcn;
        uint32_t valueLength;
        uint32_t blobLength;
        bool keyDiffers;
    };
    const Case cases[] = {
        {"past the volume", 0, 4, pages + 10, 32, 0, false},
        {"across the volume's end", 0, 4, pages - 2, 32, 0, false},
        {"wrapping LCNs", 0, 4, ~uint64_t{0} - 1, 32, 0, false},
        {"value shorter than a run", 0, 4, 100, 24, 0, false},
        {"blob past the row", 0, 4, 100, 32, 64, false},
        {"key and value differ", 0, 4, 100, 32, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        ASSERT_EQ(stream->Resize(Ctx(), nullptr, kRefs1ClusterSize, nullptr), api::kOk);
        const std::vector<RunView> runs = Runs(Ctx(), stream);
        ASSERT_EQ(runs.size(), 1u);
        ASSERT_EQ(DeleteRun(Ctx(), stream, runs[0]), api::kOk);
        uint8_t value[40] = {};
        SmsStreamRun1 run{};
        run.Vcn = c.vcn;
        run.Count = c.count;
        run.Lcn = c.lcn;
        run.Blob.ChecksumOffset = 8;
        run.Blob.ChecksumLength = c.blobLength;
        std::memcpy(value, &run, sizeof(run));
        uint64_t key[2] = {c.vcn, c.keyDiffers ? c.count + 1 : c.count};
        const CmsRow row(key, 16, value, c.valueLength);
        ASSERT_EQ(stream->RunTable()->AddToIndex(Ctx(), &row, 100, 0, nullptr, nullptr), api::kOk);
        const uint64_t reads = device.reads;
        std::vector<uint8_t> buffer(100);
        EXPECT_EQ(stream->ReadWriteRaw(Ctx(), 10, buffer.data(), buffer.size(), false),
                  api::kErrInconsistent);
        EXPECT_EQ(stream->ReadWriteRaw(Ctx(), 10, buffer.data(), buffer.size(), true),
                  api::kErrInconsistent);
        MapInfo map{};
        EXPECT_EQ(stream->GetMapEx(Ctx(), nullptr, 10, 1, 0, &map), api::kErrInconsistent);
        EXPECT_EQ(device.reads, reads);
        ASSERT_EQ(Ctx()->Abort(), api::kOk);
        stream->Release();
        stream = nullptr;
    }
}

// Overlapping rows and a hole under the data are damage too.
TEST_F(StreamRuns, OverlapsAndHolesUnderDataAreRefused) {
    Make();
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, 2 * kRefs1ClusterSize, nullptr), api::kOk);
    std::vector<RunView> runs = Runs(Ctx(), stream);
    ASSERT_EQ(runs.size(), 1u);
    // [4, 8) inserted first, then [0, 8): the table then overlaps itself.
    ASSERT_EQ(DeleteRun(Ctx(), stream, runs[0]), api::kOk);
    SmsStreamRun1 late{};
    late.Vcn = 4;
    late.Count = 4;
    late.Lcn = runs[0].lcn + 4;
    late.Blob.ChecksumOffset = kRefs1ChecksumHeader;
    SmsStreamRun1 whole = late;
    whole.Vcn = 0;
    whole.Count = 8;
    whole.Lcn = runs[0].lcn;
    for (const SmsStreamRun1* run : {&late, &whole}) {
        const CmsRow row(run, 16, run, sizeof(*run));
        ASSERT_EQ(stream->RunTable()->AddToIndex(Ctx(), &row, 100, 0, nullptr, nullptr), api::kOk);
    }
    std::vector<uint8_t> buffer(10);
    EXPECT_EQ(stream->ReadWriteRaw(Ctx(), 0, buffer.data(), buffer.size(), false),
              api::kErrInconsistent);
    ASSERT_EQ(Ctx()->Abort(), api::kOk);

    // Blocks already mapped are never mapped a second time.
    EXPECT_EQ(stream->AddAllocation(Ctx(), VRANGE{2, 4}), api::kErrInconsistent);
    ASSERT_EQ(Ctx()->Abort(), api::kOk);
    EXPECT_EQ(stream->AllocatedSize(), 2u * kRefs1ClusterSize);

    // Data asked for where no run lies.
    EXPECT_EQ(
        stream->ReadWriteRaw(Ctx(), 3 * kRefs1ClusterSize, buffer.data(), buffer.size(), false),
        api::kErrInconsistent);
    EXPECT_EQ(stream->ReadWriteRaw(Ctx(), 3 * kRefs1ClusterSize, nullptr, buffer.size(), true),
              api::kErrInconsistent);
}

// An unknown checksum kind, or a stream whose row is not there, opens no
// stream.
TEST_F(StreamRuns, RefusalsOfMsCreateStream) {
    CmsStream1* opened = nullptr;
    const CmsKey key = v.Key();
    EXPECT_EQ(v.owner->MsCreateStream(&opened, Ctx(), &key, 1, kRefs1StreamCreateNew, 3),
              api::kNtInvalidParameter);
    EXPECT_EQ(opened, nullptr);
    EXPECT_NE(v.owner->MsCreateStream(&opened, Ctx(), &key, 1, kRefs1StreamCreateRowExists, 0),
              api::kOk);
    EXPECT_EQ(opened, nullptr);
    ASSERT_EQ(Ctx()->Abort(), api::kOk);

    // A row whose root names another schema opens nothing, and leaves
    // nothing behind (the services' memory check at the end).
    Make();
    ASSERT_EQ(stream->Resize(Ctx(), nullptr, kRefs1ClusterSize, nullptr), api::kOk);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    stream->Release();
    stream = nullptr;
    CmsRowWithBuffer row(v.services.mm);
    ASSERT_EQ(v.owner->FindInIndex(Ctx(), &key, &row, 0, nullptr), api::kOk);
    std::vector<uint8_t> value(row.Row.Value, row.Row.Value + row.Row.ValueLength);
    ASSERT_GE(value.size(), sizeof(SmsIndexRoot1));
    value[offsetof(SmsIndexRoot1, SchemaId)] ^= 0x40;
    const CmsRow damaged(key.Data, key.Length, value.data(), uint32_t(value.size()));
    ASSERT_EQ(v.owner->UpdateInIndex(Ctx(), &damaged), api::kOk);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    EXPECT_NE(v.owner->MsCreateStream(&opened, Ctx(), &key, 1, kRefs1StreamCreateRowExists, 0),
              api::kOk);
    EXPECT_EQ(opened, nullptr);
    ASSERT_EQ(Ctx()->Abort(), api::kOk);
    // Put back, so that the shutdown writes a sound tree.
    value[offsetof(SmsIndexRoot1, SchemaId)] ^= 0x40;
    const CmsRow sound(key.Data, key.Length, value.data(), uint32_t(value.size()));
    ASSERT_EQ(v.owner->UpdateInIndex(Ctx(), &sound), api::kOk);
    ASSERT_EQ(Ctx()->Commit(false), api::kOk);
}

}  // namespace
