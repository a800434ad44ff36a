// File data into a target: device access by runs on both sides, compression
// units, and the routes of whole files between real volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "ite/ufile_tree.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/ntfs/dirntfs.h"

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
        if (tree != nullptr) {
            EXPECT_EQ(tree->Destroy(), 0);
        }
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
        {0, 4 * kSrcCluster, 4 * kSrcCluster},            // all, across the sparse run and records
        {100, 5000, 5000},                                // inside a run, across its clusters
        {2 * kSrcCluster + 10, 100, 100},                 // sparse: zeros
        {3 * kSrcCluster + 7, 4089, 4089},                // the last cluster up to its end
        {3 * kSrcCluster, 3 * kSrcCluster, kSrcCluster},  // past the runs: what there is
        {4 * kSrcCluster, 100, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(c.length, 0xEE);
        uint64_t done = 99;
        ASSERT_EQ(tree->DirectReadData(true, c.offset, c.length, runs, buf.data(), &done), api::kOk)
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
        EXPECT_EQ(tree->DirectWriteData(false, 0, buf.size(), runs, buf.data()), api::kErrInvalid)
            << c.what;
        EXPECT_LE(dst.writes, writes + 1) << c.what;
        EXPECT_EQ(tree->ReadClusters(past, buf.data(), 1), api::kErrInvalid);
    }
    // A map claiming more runs than its record holds.
    SRecordHeader* runs = Runs({{{1, 1}}});
    reinterpret_cast<FAttrDataExt*>(runs)->map.count = 1000;
    std::vector<uint8_t> buf(kSrcCluster);
    uint64_t done = 0;
    EXPECT_EQ(tree->DirectReadData(true, 0, buf.size(), runs, buf.data(), &done), api::kErrInvalid);
    // No device on a side.
    tree->dstDevice = nullptr;
    EXPECT_EQ(tree->DirectWriteData(false, 0, 10, Runs({{{1, 1}}}), buf.data()), api::kErrInvalid);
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
        EXPECT_EQ(VOZD::NtfsCompressBuffer(
                      env.mm, 1, plain.data(), static_cast<uint32_t>(plain.size()), packed.data(),
                      static_cast<uint32_t>(packed.size()), &produced, work.data()),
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
    SRecordHeader* runs = Runs(
        {{{100, 16}, {200, c1}, {kNoCluster, 16 - c1 + 16}}, {{300, c3}, {kNoCluster, 16 - c3}}});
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
    Corrupt(60);  // the first unit: the second is still unpacked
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
    EXPECT_EQ(std::count(got.begin(), got.begin() + kUnit, 0), static_cast<long>(kUnit));
    EXPECT_TRUE(std::equal(u1.begin(), u1.end(), got.begin() + kUnit));
    EXPECT_EQ(other->Destroy(), 0);
}

TEST_F(FileDataUnit, HeldBackWritesNeedTheTargetTree) {
    EXPECT_EQ(tree->DirectWriteBuffers(), api::kErrInvalid);
}

// --- Whole files between real volumes ----------------------------------------

using plat::testing::Quote;
using plat::testing::RunShell;

int Sh(const std::string& command, std::string* out = nullptr) {
    std::string text;
    const int rc = RunShell(command, &text);
    if (out != nullptr)
        *out = text;
    if (rc != 0)
        ADD_FAILURE() << command << "\n" << text;
    return rc;
}

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 132000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

std::string Text(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = "the quick brown fox jumps over "[(i / 7 + seed) % 31];
    return s;
}

// A source file: its name and the bytes any reader must get.
struct SourceFile {
    std::string name;
    std::string bytes;
};

// kNtfsSectors4K: 4096-byte sectors on the target, 512 on the source.
enum class Target { kNtfsSame, kNtfsOther, kFat32, kHfsPlus, kNtfsSectors4K };

// How the source tree is made and read in one run.
struct Variant {
    const char* name;
    uint64_t scanFlags;
    uint64_t treeFlags2;
    bool sourceDevice;  // the data device of the direct reads
};

constexpr uint64_t kCopyNow = 0x4000000;
constexpr uint64_t kByLibrary = 0x8000000;

class VolumeCopy : public ::testing::Test {
public:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "mkfs.fat", "mtype", "icat", "ifind",
                         "sha256sum", "truncate");
        env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
        srcImage = tmp.path() + std::string("/src.img");
        dstImage = tmp.path() + std::string("/dst.img");
        MakeSource();
    }
    void TearDown() override { env.registry->SaveInterface(api::kSvcTime, nullptr); }

    // An NTFS source: files by ntfs-3g, then a compressed, a sparse and a
    // partly valid file through our driver.
    void MakeSource() {
        Sh("truncate -s 48M " + Quote(srcImage) + " && mkntfs -q -F -Q -c 4096 " + Quote(srcImage) +
           " >/dev/null 2>&1");
        const std::string host = tmp.path() + std::string("/host");
        Sh("mkdir -p " + Quote(host));
        auto put = [&](const std::string& name, const std::string& bytes) {
            plat::testing::WriteFile(host + "/" + name, bytes);
            Sh("ntfscp -q -f " + Quote(srcImage) + " " + Quote(host + "/" + name) + " /" + name);
            files.push_back({name, bytes});
        };
        std::string random;
        Sh("head -c 300000 /dev/urandom", &random);
        put("tiny", random.substr(0, 300));
        put("f4095", random.substr(1000, 4095));
        put("f4096", random.substr(6000, 4096));
        put("big", random.substr(20000, 270001));
        put("streamed", random.substr(400, 700));
        plat::testing::WriteFile(host + "/extra", random.substr(9000, 9000));
        Sh("ntfscp -q -f -N extra " + Quote(srcImage) + " " + Quote(host + "/extra") +
           " /streamed");

        testing_dev::FileDevice device(srcImage, false);
        ASSERT_TRUE(device.ok());
        VOZD::CVOZD volume(env.mm, env.registry);
        api::IDeviceRWBlock* devices[1] = {&device};
        uint64_t type = 0;
        ASSERT_EQ(volume.Init(devices, 1, kFsNtfs, &type, 0, nullptr), api::kOk);
        VOZD::CFileSystem* fs = volume.GetFileSystem();
        VOZD::CDir* root = fs->GetRoot();
        auto create = [&](const char* name) {
            VOZD::CFile* f = nullptr;
            EXPECT_EQ(root->CreateFile(1, name, static_cast<uint32_t>(std::strlen(name)), &f),
                      api::kOk);
            return f;
        };
        auto write = [](VOZD::CFile* f, uint64_t at, const std::string& bytes) {
            size_t done = 0;
            EXPECT_EQ(f->Write(at, &done, bytes.data(), bytes.size()), api::kOk);
        };
        // Compressed: text over several units, the last one partial.
        const std::string packed = Text(5 * 65536 + 40000, 3);
        VOZD::CFile* f = create("packed");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(static_cast<VOZD::CFileNtfs*>(f)->SetCompressState(1), api::kOk);
        write(f, 0, packed);
        EXPECT_EQ(f->Flush(true), api::kOk);
        files.push_back({"packed", packed});
        // Sparse: two islands of data in 1 MiB of holes.
        f = create("holes");
        ASSERT_NE(f, nullptr);
        uint8_t in[32] = {};
        std::memcpy(in, &f, sizeof(f));
        uint32_t out = 0;
        size_t got = 0;
        EXPECT_EQ(fs->IoControl(VOZD::kIoSetSparse, in, sizeof(in), &out, sizeof(out), &got),
                  api::kOk);
        uint64_t allocated = 0;
        EXPECT_EQ(f->SetSize(1 << 20, nullptr, &allocated), api::kOk);
        std::string holes(1 << 20, 0);
        write(f, 0, random.substr(100, 5000));
        write(f, 600000, random.substr(200, 70000));
        holes.replace(0, 5000, random.substr(100, 5000));
        holes.replace(600000, 70000, random.substr(200, 70000));
        EXPECT_EQ(f->Flush(true), api::kOk);
        files.push_back({"holes", holes});
        // Valid for its first 20000 bytes of 100000.
        f = create("short");
        ASSERT_NE(f, nullptr);
        write(f, 0, random.substr(50000, 20000));
        const uint64_t valid = 20000;
        EXPECT_EQ(f->SetSize(100000, &valid, &allocated), api::kOk);
        EXPECT_EQ(f->Flush(true), api::kOk);
        std::string shortBytes = random.substr(50000, 20000) + std::string(80000, 0);
        files.push_back({"short", shortBytes});
        EXPECT_EQ(fs->Flush(true), api::kOk);
        volume.Dtor();
        // The source as ntfs-3g reads it.
        for (const SourceFile& sf : files)
            EXPECT_EQ(Read(Target::kNtfsSame, srcImage, sf.name), Sum(sf.bytes)) << sf.name;
    }

    // SHA-256 of bytes, as hex.
    std::string Sum(const std::string& bytes) {
        const std::string path = tmp.path() + std::string("/want");
        EXPECT_TRUE(plat::testing::WriteFile(path, bytes));
        return plat::testing::Sha256Of(path);
    }
    // SHA-256 of a file of an image as the independent tools read it.
    std::string Read(Target t, const std::string& image, const std::string& name) {
        std::string cmd;
        switch (t) {
            case Target::kNtfsSame:
            case Target::kNtfsOther:
            case Target::kNtfsSectors4K:
                cmd = "ntfscat -f " + Quote(image) + " /" + name;
                break;
            case Target::kFat32:
                cmd = "mtype -i " + Quote(image) + " ::/" + name;
                break;
            case Target::kHfsPlus:
                cmd = "icat -f hfs " + Quote(image) + " $(ifind -f hfs -n /" + name + " " +
                      Quote(image) + ")";
                break;
        }
        const std::string out = tmp.path() + std::string("/got");
        std::string text;
        EXPECT_EQ(RunShell(cmd + " > " + Quote(out), &text), 0) << cmd << "\n" << text;
        return plat::testing::Sha256Of(out);
    }
    void MakeTarget(Target t) {
        std::string cmd = "rm -f " + Quote(dstImage) + " && truncate -s 64M " + Quote(dstImage);
        switch (t) {
            case Target::kNtfsSame:
                cmd += " && mkntfs -q -F -Q -c 4096 " + Quote(dstImage) + " >/dev/null 2>&1";
                break;
            case Target::kNtfsOther:
                cmd += " && mkntfs -q -F -Q -c 1024 " + Quote(dstImage) + " >/dev/null 2>&1";
                break;
            case Target::kNtfsSectors4K:
                cmd +=
                    " && mkntfs -q -F -Q -s 4096 -c 8192 " + Quote(dstImage) + " >/dev/null 2>&1";
                break;
            case Target::kFat32:
                cmd += " && mkfs.fat -F 32 " + Quote(dstImage) + " >/dev/null";
                break;
            case Target::kHfsPlus:
                cmd = "rm -f " + Quote(dstImage) + " && " + Quote(plat::testing::Vozdfs()) +
                      " format " + Quote(dstImage) + " 67108864 >/dev/null";
                break;
        }
        Sh(cmd);
    }

    // What one file went through.
    struct Outcome {
        api::Result created = api::kOk;
        uint16_t flags = 0;       // the source object's marks after the creation
        bool leftToCopy = false;  // its data came by the simulated copy list
        api::Result unpacked = api::kOk;
    };

    // Creates every source file in the target and gives it its data, then
    // does what the copy list and the data copy would: the target's runs
    // scanned, the data left for them copied as stored, units unpacked,
    // held-back writes written.
    void RunCopy(const Variant& variant, std::map<std::string, Outcome>* outcomes) {
        testing_dev::FileDevice srcDevice(srcImage, false);
        testing_dev::FileDevice dstDevice(
            dstImage, testing_dev::FileDevice::Options{dstSector, false, false, false});
        ASSERT_TRUE(srcDevice.ok() && dstDevice.ok());
        UFileTree* src = ITE_GetFileTree(env.mm, env.registry);
        UFileTree* dst = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_TRUE(src != nullptr && dst != nullptr);
        CopyWith(variant, src, dst, &srcDevice, &dstDevice, outcomes);
        EXPECT_EQ(src->Destroy(), 0);
        EXPECT_EQ(dst->Destroy(), 0);
    }
    void CopyWith(const Variant& variant, UFileTree* src, UFileTree* dst,
                  testing_dev::FileDevice* srcDevice, testing_dev::FileDevice* dstDevice,
                  std::map<std::string, Outcome>* outcomes) {
        std::map<std::string, uint64_t> ids;  // target ids of the files
        ASSERT_EQ(src->Init(srcDevice, nullptr, false), api::kOk);
        src->smallDataLimit = 4096;
        ASSERT_EQ(src->ScanFS(variant.scanFlags, 1, nullptr, nullptr), api::kOk);
        src->treeFlags2 = variant.treeFlags2;
        src->directReadDevice = variant.sourceDevice ? srcDevice : nullptr;
        ASSERT_EQ(dst->Init(dstDevice, nullptr, false), api::kOk);
        ASSERT_EQ(dst->OpenVozd(nullptr, false), api::kOk);
        EXPECT_EQ(dst->sectorSize, dstSector);
        src->dstTree = dst;
        src->dstDevice = dstDevice;
        src->dstFs = dst->fs;
        src->dstFsType = dst->fsType;
        src->dstSupport = IFileTree::GetSupportFlags(dst->fsType);
        src->dstSectorSize = dst->sectorSize;
        src->dstClusterSize = dst->clusterSize;
        src->dstSectorsPerCluster = dst->sectorsPerCluster;
        src->dstReserved = dst->reservedSectors;
        VOZD::CDir* root = dst->fs->GetRoot();
        for (const SourceFile& sf : files) {
            SCOPED_TRACE(sf.name);
            NameNode* node =
                src->FindNameNode(&src->rootNode, 1, sf.name.c_str(), false, false, true);
            ASSERT_NE(node, nullptr);
            VOZD::CFile* file = nullptr;
            ASSERT_EQ(
                root->CreateFile(1, sf.name.c_str(), static_cast<uint32_t>(sf.name.size()), &file),
                api::kOk);
            SNodeParsed parsed(node, node->info);
            bool made = false;
            (*outcomes)[sf.name].created = src->CreateFileData(&parsed, file, nullptr, &made);
            ids[sf.name] = file->GetObjectID();
            (*outcomes)[sf.name].flags = node->info->flags;
            EXPECT_EQ(file->Flush(true), api::kOk);
        }
        ASSERT_EQ(dst->FlushAll(), api::kOk);
        ASSERT_EQ(dst->ScanFS(kScanRuns, 1, nullptr, nullptr), api::kOk);
        for (const SourceFile& sf : files) {
            SCOPED_TRACE(sf.name);
            NameNode* node =
                src->FindNameNode(&src->rootNode, 1, sf.name.c_str(), false, false, true);
            NameNode* to = dst->GetNameNode(ids[sf.name]);
            ASSERT_TRUE(node != nullptr && to != nullptr);
            if ((node->info->flags & kObjDataWritten) != 0 ||
                (*outcomes)[sf.name].created != api::kOk) {
                continue;
            }
            (*outcomes)[sf.name].leftToCopy = true;
            ASSERT_TRUE(variant.sourceDevice) << "data left for a copy without a device";
            SNodeParsed from(node, node->info), into(to, to->info);
            from.ParseFull();
            into.ParseFull();
            ASSERT_TRUE(from.dataExt != nullptr && into.dataExt != nullptr);
            const uint64_t bytes =
                (node->info->size + src->clusterSize - 1) / src->clusterSize * src->clusterSize;
            std::string buf(bytes, 0);
            uint64_t done = 0;
            ASSERT_EQ(src->DirectReadData(true, 0, bytes, &from.dataExt->hdr, buf.data(), &done),
                      api::kOk);
            ASSERT_EQ(src->DirectWriteData(false, 0, bytes, &into.dataExt->hdr, buf.data()),
                      api::kOk);
            if ((node->info->flags & kObjCopyCompressed) != 0) {
                node->linkId = to->Id();
                to->linkId = node->Id();
                (*outcomes)[sf.name].unpacked = src->DecompressDstData(to);
            }
        }
        heldBack = 0;
        for (auto* w = src->delayedWrites; w != nullptr; w = w->next)
            ++heldBack;
        if (src->delayedWrites != nullptr) {
            EXPECT_EQ(src->DirectWriteBuffers(), api::kOk);
        }
        EXPECT_EQ(src->delayedWrites, nullptr);
        EXPECT_EQ(dst->CloseVozd(true), api::kOk);
    }

    EngineServices env{false};
    FixedTime clock;
    plat::testing::TempDir tmp;
    std::string srcImage, dstImage;
    std::vector<SourceFile> files;
    int heldBack = 0;  // writes queued for after the copy
    uint32_t dstSector = 512;
};

class FileDataVolumes : public VolumeCopy,
                        public ::testing::WithParamInterface<std::tuple<Variant, Target>> {};

TEST_P(FileDataVolumes, EveryRouteGivesTheTargetTheSourceBytes) {
    const auto& [variant, target] = GetParam();
    ASSERT_FALSE(HasFailure());
    MakeTarget(target);
    ASSERT_FALSE(HasFailure());
    if (target == Target::kNtfsSectors4K)
        dstSector = 4096;
    std::map<std::string, Outcome> outcomes;
    RunCopy(variant, &outcomes);
    ASSERT_FALSE(HasFailure());
    for (const SourceFile& sf : files) {
        EXPECT_EQ(Read(target, dstImage, sf.name), Sum(sf.bytes)) << sf.name;
        EXPECT_EQ(outcomes[sf.name].created, api::kOk) << sf.name;
        EXPECT_EQ(outcomes[sf.name].unpacked, api::kOk) << sf.name;
    }
    // The source marks its compressed file; a copy that leaves data to the
    // copy list leaves the large plain file, and the compressed one is
    // unpacked in the target unless both sides are NTFS of one cluster size.
    EXPECT_NE(outcomes["packed"].flags & kObjSpecialCompressed, 0);
    const bool left = variant.treeFlags2 == 0;
    EXPECT_EQ(outcomes["big"].leftToCopy, left);
    EXPECT_EQ((outcomes["packed"].flags & kObjCopyCompressed) != 0,
              left && target != Target::kNtfsSame);
    // Data held in the tree goes to clusters of the target by held-back
    // writes.
    EXPECT_EQ(heldBack > 0, (variant.scanFlags & kScanKeepSmallData) != 0) << heldBack;
    // Small files never wait for the copy.
    for (const char* name : {"tiny", "f4095", "f4096", "streamed"})
        EXPECT_FALSE(outcomes[name].leftToCopy) << name;
}

// A compressed unit that cannot be decoded: the file fails (or takes the
// library's bytes), and the target never keeps the stored form.
TEST_F(VolumeCopy, ACorruptCompressedUnitNeverReachesTheTarget) {
    ASSERT_FALSE(HasFailure());
    // The first unit of the compressed file, as stored.
    uint64_t lcn = 0, clusters = 0;
    {
        testing_dev::FileDevice device(srcImage, false);
        UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(tree, nullptr);
        ASSERT_EQ(tree->Init(&device, nullptr, false), api::kOk);
        ASSERT_EQ(tree->ScanFS(kScanRuns, 1, nullptr, nullptr), api::kOk);
        tree->directReadDevice = &device;
        NameNode* node = tree->FindNameNode(&tree->rootNode, 1, "packed", false, false, true);
        ASSERT_NE(node, nullptr);
        SNodeParsed p(node, node->info);
        p.ParseFull();
        ASSERT_NE(p.dataExt, nullptr);
        lcn = p.dataExt->map.runs[0].lcn;
        clusters = p.dataExt->map.runs[0].length;
        ASSERT_LT(clusters, 16u);
        // Every unit read through the source's runs equals the data.
        const std::string& plain = files[5].bytes;
        ASSERT_EQ(files[5].name, "packed");
        std::string unit(65536, 0);
        for (uint64_t u = 0; u * 65536 < plain.size(); ++u) {
            uint64_t bytes = 0;
            ASSERT_EQ(
                tree->ReadCompressedBlock(plain.size(), &p.dataExt->hdr, unit.data(), u, &bytes),
                api::kOk);
            ASSERT_EQ(bytes, std::min<uint64_t>(65536, plain.size() - u * 65536));
            EXPECT_EQ(unit.substr(0, bytes), plain.substr(u * 65536, bytes)) << u;
        }
        EXPECT_EQ(tree->Destroy(), 0);
    }
    // A back reference before the chunk's start.
    const uint64_t at = lcn * 4096 + 2;
    Sh("printf '\\001\\377\\377' | dd of=" + Quote(srcImage) + " bs=1 seek=" + std::to_string(at) +
       " conv=notrunc status=none");
    std::string stored;
    Sh("dd if=" + Quote(srcImage) + " bs=4096 skip=" + std::to_string(lcn) +
           " count=" + std::to_string(clusters) + " status=none",
       &stored);
    ASSERT_EQ(stored.size(), clusters * 4096);
    MakeTarget(Target::kFat32);
    std::map<std::string, Outcome> outcomes;
    RunCopy({"LeftToTheCopy", kScanRuns, 0, true}, &outcomes);
    const Outcome& packed = outcomes["packed"];
    const std::string out = tmp.path() + std::string("/packed.out");
    Sh("mtype -i " + Quote(dstImage) + " ::/packed > " + Quote(out));
    const std::string got = plat::testing::ReadFile(out);
    EXPECT_EQ(got.find(stored.substr(0, 512)), std::string::npos) << "the stored form was kept";
    if (packed.created != api::kOk || packed.unpacked != api::kOk) {
        // Failed at the creation (read through the library) or at the
        // unpacking, and said so.
        EXPECT_TRUE(packed.created == api::kErrBadData || packed.created == api::kEngRead ||
                    packed.unpacked == api::kErrBadData)
            << std::hex << packed.created << " " << packed.unpacked;
        if (packed.created == api::kOk) {
            ASSERT_EQ(got.size(), files[5].bytes.size());
            EXPECT_TRUE(got.substr(0, 65536) == std::string(65536, 0));
            // The other units are whole.
            EXPECT_TRUE(got.substr(65536) == files[5].bytes.substr(65536));
        }
    } else {
        // Fallen back to the library: its bytes, whatever they are.
        std::string library;
        plat::testing::RunShellStdout("ntfscat -f " + Quote(srcImage) + " /packed", &library);
        EXPECT_TRUE(got == library);
    }
    // Every other file is unharmed.
    for (const SourceFile& sf : files) {
        if (sf.name != "packed") {
            EXPECT_EQ(Read(Target::kFat32, dstImage, sf.name), Sum(sf.bytes)) << sf.name;
        }
    }
}

const Variant kVariants[] = {
    // Small data held in the tree, resident data read by the scan, large
    // data copied now from the device or through the library.
    {"HeldInTheTree", kScanRuns | kScanInRecordData | kScanKeepSmallData, kCopyNow, true},
    // Nothing held: in-record data through the library, small files by
    // their clusters.
    {"ByClusters", kScanRuns, kCopyNow, true},
    // Large data left to the copy list; compressed units unpacked after.
    {"LeftToTheCopy", kScanRuns | kScanInRecordData | kScanKeepSmallData, 0, true},
    // No device: everything through the source's library.
    {"ThroughTheLibrary", kScanRuns, kByLibrary, false},
    // No device, the target through its library: data held in the tree
    // where there is some, the rest read through the source's library.
    {"NoDeviceCopyNow", kScanRuns | kScanInRecordData | kScanKeepSmallData, kCopyNow, false},
};

std::string RouteName(const ::testing::TestParamInfo<std::tuple<Variant, Target>>& info) {
    static const char* const kTargets[] = {"NtfsSameCluster", "NtfsOtherCluster", "Fat32",
                                           "HfsPlus", "Ntfs4KSectors"};
    return std::string(std::get<0>(info.param).name) + "To" +
           kTargets[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Routes, FileDataVolumes,
                         ::testing::Combine(::testing::ValuesIn(kVariants),
                                            ::testing::Values(Target::kNtfsSame, Target::kNtfsOther,
                                                              Target::kFat32, Target::kHfsPlus,
                                                              Target::kNtfsSectors4K)),
                         RouteName);

}  // namespace
