// File data into a target: device access by runs on both sides, compression
// units, and the routes of whole files between real volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "ite/ufile_tree.h"
#include "vozd/src/facade/fs_dispatch.h"

namespace {

using testing_dev::MemDevice;
using testing_services::EngineServices;
using namespace ite;

// A byte that names its place: device offset `at` of side `side`.
uint8_t Mark(uint64_t at, int side) {
    return static_cast<uint8_t>((at * 131 + at / 4096 * 7 + side * 50) & 0xFF);
}

struct RunSpec {
    uint32_t lcn;
    uint32_t length;
};

// A tree with hand-set geometry on both sides over memory devices: source
// clusters of 4096 bytes in 512-byte sectors behind 63 reserved sectors,
// target clusters of 8192 bytes in 4096-byte sectors behind 3.
class FileDataUnit : public ::testing::Test {
public:
    static constexpr uint64_t kSrcCluster = 4096;
    static constexpr uint64_t kSrcReserved = 63;
    static constexpr uint64_t kDstCluster = 8192;
    static constexpr uint64_t kDstSector = 4096;
    static constexpr uint64_t kDstReserved = 3;

    void SetUp() override {
        tree = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(tree, nullptr);
        for (size_t i = 0; i < src.bytes.size(); ++i)
            src.bytes[i] = Mark(i, 0);
        for (size_t i = 0; i < dst.bytes.size(); ++i)
            dst.bytes[i] = Mark(i, 1);
        tree->directReadDevice = &src;
        tree->sectorSize = 512;
        tree->reservedSectors = kSrcReserved;
        tree->clusterSize = kSrcCluster;
        tree->sectorsPerCluster = kSrcCluster / 512;
        tree->totalClusters = (src.bytes.size() - kSrcReserved * 512) / kSrcCluster;
        tree->dstDevice = &dst;
        tree->dstSectorSize = kDstSector;
        tree->dstReserved = kDstReserved;
        tree->dstClusterSize = kDstCluster;
        tree->dstSectorsPerCluster = kDstCluster / kDstSector;
    }
    void TearDown() override {
        if (tree != nullptr)
            EXPECT_EQ(tree->Destroy(), 0);
    }
    // A run record followed by continuation records, one per list given.
    SRecordHeader* Runs(const std::vector<std::vector<RunSpec>>& parts) {
        SRecordHeader* first = nullptr;
        SRecordHeader* last = nullptr;
        for (size_t p = 0; p < parts.size(); ++p) {
            const auto& runs = parts[p];
            auto* rec = reinterpret_cast<FAttrDataExt*>(tree->AllocFAttrBuffer(
                p == 0 ? FATR_DATA_EXT : FATR_EXT_NEXT, static_cast<uint32_t>(8 * runs.size())));
            rec->map.count = static_cast<uint32_t>(runs.size());
            for (size_t i = 0; i < runs.size(); ++i)
                rec->map.runs[i] = {runs[i].lcn, runs[i].length};
            if (last != nullptr)
                last->next = &rec->hdr;
            else
                first = &rec->hdr;
            last = &rec->hdr;
        }
        return first;
    }
    static uint64_t SrcPos(uint64_t lcn, uint64_t into) {
        return (lcn * 8 + kSrcReserved) * 512 + into;
    }
    static uint64_t DstPos(uint64_t lcn, uint64_t into) {
        return (lcn * 2 + kDstReserved) * kDstSector + into;
    }

    EngineServices env{false};
    MemDevice src{4 << 20, 512};
    MemDevice dst{4 << 20, 4096};
    UFileTree* tree = nullptr;
};

TEST_F(FileDataUnit, ReadsPlaceEveryByteByTheSourceRuns) {
    // Clusters 0-1 at 5, cluster 2 sparse, cluster 3 at 20 in a continuation.
    SRecordHeader* runs = Runs({{{5, 2}, {kNoCluster, 1}}, {{20, 1}}});
    auto expected = [](uint64_t f) -> uint8_t {
        const uint64_t c = f / kSrcCluster, into = f % kSrcCluster;
        if (c < 2)
            return Mark(SrcPos(5 + c, into), 0);
        if (c == 2)
            return 0;
        return Mark(SrcPos(20, into), 0);
    };
    struct Case {
        uint64_t offset, length, done;
    };
    const Case cases[] = {
        {0, 4 * kSrcCluster, 4 * kSrcCluster},  // all, across the sparse run and records
        {100, 5000, 5000},                      // inside a run, across its clusters
        {2 * kSrcCluster + 10, 100, 100},       // sparse: zeros
        {3 * kSrcCluster + 7, 4089, 4089},      // the last cluster up to its end
        {3 * kSrcCluster, 3 * kSrcCluster, kSrcCluster},  // past the runs: what there is
        {4 * kSrcCluster, 100, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(c.length, 0xEE);
        uint64_t done = 99;
        ASSERT_EQ(tree->DirectReadData(true, c.offset, c.length, runs, buf.data(), &done),
                  api::kOk)
            << c.offset;
        EXPECT_EQ(done, c.done) << c.offset;
        for (uint64_t i = 0; i < done; ++i)
            ASSERT_EQ(buf[i], expected(c.offset + i)) << c.offset << "+" << i;
    }
}

TEST_F(FileDataUnit, WritesLandAtTargetSectorsAndPassOverSparseRuns) {
    // Target clusters of 8192 in 4096-byte sectors: a write starting and
    // ending inside sectors keeps the bytes around it.
    SRecordHeader* runs = Runs({{{4, 1}, {kNoCluster, 1}, {9, 1}}});
    const std::vector<uint8_t> before = dst.bytes;
    const uint64_t offset = 1000, length = 3 * kDstCluster - 2000;
    std::vector<uint8_t> data(length);
    for (uint64_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(tree->DirectWriteData(false, offset, length, runs, data.data()), api::kOk);
    std::vector<uint8_t> want = before;
    for (uint64_t i = 0; i < length; ++i) {
        const uint64_t f = offset + i, c = f / kDstCluster, into = f % kDstCluster;
        if (c == 0)
            want[DstPos(4, into)] = data[i];
        else if (c == 2)
            want[DstPos(9, into)] = data[i];
    }
    EXPECT_TRUE(dst.bytes == want);
    // Read back through the same runs: the sparse cluster reads as zeros.
    std::vector<uint8_t> back(length);
    uint64_t done = 0;
    ASSERT_EQ(tree->DirectReadData(false, offset, length, runs, back.data(), &done), api::kOk);
    ASSERT_EQ(done, length);
    for (uint64_t i = 0; i < length; ++i) {
        const uint64_t c = (offset + i) / kDstCluster;
        ASSERT_EQ(back[i], c == 1 ? 0 : data[i]) << i;
    }
}

TEST_F(FileDataUnit, BadRunsAreErrorsAndNothingOutsideTheVolumeIsTouched) {
    const uint32_t past = static_cast<uint32_t>(tree->totalClusters);
    struct Case {
        const char* what;
        std::vector<std::vector<RunSpec>> runs;
    };
    const Case cases[] = {
        {"run past the volume end", {{{1, 1}, {past - 1, 2}}}},
        {"run starting past the end", {{{past + 5, 1}}}},
        {"run of no clusters", {{{1, 1}, {7, 0}, {9, 1}}}},
        {"bad run in a continuation", {{{1, 1}}, {{0xFFFFFF00u, 3}}}},
    };
    for (const Case& c : cases) {
        SRecordHeader* runs = Runs(c.runs);
        std::vector<uint8_t> buf(4 * kSrcCluster);
        uint64_t done = 0;
        EXPECT_EQ(tree->DirectReadData(true, 0, buf.size(), runs, buf.data(), &done),
                  api::kErrInvalid)
            << c.what;
        const uint64_t writes = dst.writes;
        EXPECT_EQ(tree->DirectWriteData(false, 0, buf.size(), runs, buf.data()),
                  api::kErrInvalid)
            << c.what;
        EXPECT_LE(dst.writes, writes + 1) << c.what;
        EXPECT_EQ(tree->ReadClusters(past, buf.data(), 1), api::kErrInvalid);
    }
    // A map claiming more runs than its record holds.
    SRecordHeader* runs = Runs({{{1, 1}}});
    reinterpret_cast<FAttrDataExt*>(runs)->map.count = 1000;
    std::vector<uint8_t> buf(kSrcCluster);
    uint64_t done = 0;
    EXPECT_EQ(tree->DirectReadData(true, 0, buf.size(), runs, buf.data(), &done),
              api::kErrInvalid);
    // No device on a side.
    tree->dstDevice = nullptr;
    EXPECT_EQ(tree->DirectWriteData(false, 0, 10, Runs({{{1, 1}}}), buf.data()),
              api::kErrInvalid);
}

TEST_F(FileDataUnit, ReadClustersZeroFillsTheSparseMarkAndReadsByGeometry) {
    std::vector<uint8_t> buf(2 * kSrcCluster, 0xEE);
    ASSERT_EQ(tree->ReadClusters(kNoCluster, buf.data(), 2), api::kOk);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<long>(buf.size()));
    ASSERT_EQ(tree->ReadClusters(11, buf.data(), 2), api::kOk);
    for (uint64_t i = 0; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], Mark(SrcPos(11, i), 0)) << i;
}

// Compression units of the source: 16 clusters, LZNT1 when fewer are stored.
class CompressionUnits : public FileDataUnit {
public:
    static constexpr uint64_t kUnit = 16 * kSrcCluster;

    // `plain` compressed into whole clusters at `lcn` of the source device;
    // answers the clusters used.
    uint32_t StoreCompressed(const std::vector<uint8_t>& plain, uint32_t lcn) {
        uint32_t space = 0;
        EXPECT_EQ(VOZD::NtfsGetCompressionWorkSpaceSize(1, &space), 0);
        std::vector<uint8_t> work(space), packed(plain.size() + 4096);
        uint32_t produced = 0;
        EXPECT_EQ(VOZD::NtfsCompressBuffer(env.mm, 1, plain.data(),
                                           static_cast<uint32_t>(plain.size()), packed.data(),
                                           static_cast<uint32_t>(packed.size()), &produced,
                                           work.data()),
                  0);
        const uint32_t clusters = static_cast<uint32_t>((produced + kSrcCluster - 1) / kSrcCluster);
        EXPECT_LT(clusters, 16u);
        std::memset(&src.bytes[SrcPos(lcn, 0)], 0, clusters * kSrcCluster);
        std::memcpy(&src.bytes[SrcPos(lcn, 0)], packed.data(), produced);
        return clusters;
    }
    // The first token of the unit's first chunk made a back reference with
    // nothing before it.
    void Corrupt(uint32_t lcn) {
        src.bytes[SrcPos(lcn, 2)] = 0x01;
        src.bytes[SrcPos(lcn, 3)] = 0xFF;
        src.bytes[SrcPos(lcn, 4)] = 0xFF;
    }
    static std::vector<uint8_t> Text(size_t n, int seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>("abcdefgh"[(i / 13 + seed) % 8] + (i % 97 == 0));
        return v;
    }
};

TEST_F(CompressionUnits, EachKindOfUnitReadsAsItsPlainData) {
    // Unit 0 stored plain (16 clusters at 100), unit 1 compressed at 200,
    // unit 2 wholly sparse, unit 3 the last one, 5000 bytes, compressed at 300.
    const std::vector<uint8_t> u1 = Text(kUnit, 1);
    const std::vector<uint8_t> u3 = Text(5000, 3);
    const uint32_t c1 = StoreCompressed(u1, 200);
    const uint32_t c3 = StoreCompressed(u3, 300);
    const uint64_t fileSize = 3 * kUnit + 5000;
    SRecordHeader* runs = Runs({{{100, 16}, {200, c1}, {kNoCluster, 16 - c1 + 16}},
                                {{300, c3}, {kNoCluster, 16 - c3}}});
    struct Case {
        uint64_t unit;
        uint64_t bytes;
        std::vector<uint8_t> want;
    };
    std::vector<uint8_t> stored(kUnit);
    for (uint64_t i = 0; i < kUnit; ++i)
        stored[i] = Mark(SrcPos(100, i), 0);
    const Case cases[] = {
        {0, kUnit, stored},
        {1, kUnit, u1},
        {2, kUnit, std::vector<uint8_t>(kUnit, 0)},
        {3, 5000, u3},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(kUnit, 0xEE);
        uint64_t bytes = 0;
        ASSERT_EQ(tree->ReadCompressedBlock(fileSize, runs, buf.data(), c.unit, &bytes), api::kOk)
            << c.unit;
        EXPECT_EQ(bytes, c.bytes) << c.unit;
        EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), buf.begin())) << c.unit;
    }
}

TEST_F(CompressionUnits, ACorruptUnitFailsAndNeverPassesForData) {
    const std::vector<uint8_t> plain = Text(kUnit, 5);
    const uint32_t c = StoreCompressed(plain, 40);
    Corrupt(40);
    SRecordHeader* runs = Runs({{{40, c}, {kNoCluster, 16 - c}}});
    std::vector<uint8_t> buf(kUnit, 0xEE);
    uint64_t bytes = 77;
    EXPECT_EQ(tree->ReadCompressedBlock(kUnit, runs, buf.data(), 0, &bytes), api::kErrBadData);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<long>(kUnit));
}

// Raw copies of compressed files decompressed in the target afterwards: the
// source tree knows the layout, the target node where the bytes went.
class TargetUnpack : public CompressionUnits {
public:
    NameNode* Node(UFileTree* owner, uint64_t id, uint64_t size, SRecordHeader* runs) {
        SFileInfo* info = owner->CreateFInfo(id);
        info->size = size;
        info->firstAttr = runs;
        NameNode* n = owner->nodePool.Alloc();
        n->info = info;
        EXPECT_EQ(NameNode::LinkNode(&owner->idRoot, n), api::kOk);
        return n;
    }
    // The source's stored clusters written raw at the same file offsets of
    // the target, as the sector copy does.
    void RawCopy(SRecordHeader* from, SRecordHeader* to, uint64_t size) {
        std::vector<uint8_t> buf((size + kSrcCluster - 1) / kSrcCluster * kSrcCluster);
        uint64_t done = 0;
        ASSERT_EQ(tree->DirectReadData(true, 0, buf.size(), from, buf.data(), &done), api::kOk);
        ASSERT_EQ(tree->DirectWriteData(false, 0, buf.size(), to, buf.data()), api::kOk);
    }
    std::vector<uint8_t> TargetBytes(SRecordHeader* runs, uint64_t size) {
        std::vector<uint8_t> buf(size);
        uint64_t done = 0;
        EXPECT_EQ(tree->DirectReadData(false, 0, size, runs, buf.data(), &done), api::kOk);
        return buf;
    }
};

TEST_F(TargetUnpack, UnitsStoredCompressedAreUnpackedInPlace) {
    const std::vector<uint8_t> u0 = Text(kUnit, 2);
    const std::vector<uint8_t> u1 = Text(9000, 6);
    const uint32_t c0 = StoreCompressed(u0, 60);
    const uint32_t c1 = StoreCompressed(u1, 90);
    const uint64_t size = kUnit + 9000;
    SRecordHeader* from =
        Runs({{{60, c0}, {kNoCluster, 16 - c0}}, {{90, c1}, {kNoCluster, 16 - c1}}});
    // The target file allocated whole: 10 target clusters of 8192.
    SRecordHeader* to = Runs({{{30, 6}, {50, 4}}});
    NameNode* source = Node(tree, 70, size, from);
    UFileTree* other = ITE_GetFileTree(env.mm, env.registry);
    ASSERT_NE(other, nullptr);
    NameNode* target = Node(other, 80, size, to);
    source->linkId = 80;
    target->linkId = 70;
    RawCopy(from, to, size);
    ASSERT_EQ(tree->DecompressDstData(target), api::kOk);
    std::vector<uint8_t> want = u0;
    want.insert(want.end(), u1.begin(), u1.end());
    const std::vector<uint8_t> got = TargetBytes(to, size);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(other->Destroy(), 0);
}

TEST_F(TargetUnpack, ACorruptUnitFailsTheFileAndLeavesNoStoredBytes) {
    const std::vector<uint8_t> u0 = Text(kUnit, 4);
    const std::vector<uint8_t> u1 = Text(kUnit, 7);
    const uint32_t c0 = StoreCompressed(u0, 60);
    const uint32_t c1 = StoreCompressed(u1, 90);
    Corrupt(90);  // the second unit
    const uint64_t size = 2 * kUnit;
    SRecordHeader* from =
        Runs({{{60, c0}, {kNoCluster, 16 - c0}}, {{90, c1}, {kNoCluster, 16 - c1}}});
    SRecordHeader* to = Runs({{{30, 16}}});
    NameNode* source = Node(tree, 70, size, from);
    UFileTree* other = ITE_GetFileTree(env.mm, env.registry);
    ASSERT_NE(other, nullptr);
    NameNode* target = Node(other, 80, size, to);
    source->linkId = 80;
    target->linkId = 70;
    RawCopy(from, to, size);
    // No source library to fall back on: the file fails.
    EXPECT_EQ(tree->DecompressDstData(target), api::kErrBadData);
    const std::vector<uint8_t> got = TargetBytes(to, size);
    EXPECT_TRUE(std::equal(u0.begin(), u0.end(), got.begin()));
    EXPECT_EQ(std::count(got.begin() + kUnit, got.end(), 0), static_cast<long>(kUnit));
    EXPECT_EQ(other->Destroy(), 0);
}

TEST_F(FileDataUnit, HeldBackWritesNeedTheTargetTree) {
    EXPECT_EQ(tree->DirectWriteBuffers(), api::kErrInvalid);
}

}  // namespace
