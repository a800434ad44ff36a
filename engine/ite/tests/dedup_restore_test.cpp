// Deduplicated data put back over devices in memory: blocks by their ids
// into sectors, the 8-block cache, compression units rebuilt to fit their
// clusters, the write cache and its writer, and the restore pass over the
// files of a tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "dedup_fixture.h"
#include "enginetest/std_threads.h"
#include "ite/dedup.h"
#include "ite/dedup_restore.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "vozd/src/facade/fs_dispatch.h"

namespace {

using namespace dedup_fixture;

// --- Blocks into sectors ---------------------------------------------------------

TEST_F(RestoreUnit, ChunksOfAFileComeBackFromTheirBlocksWithGapsAsZeros) {
    // Four blocks: data, zeros (no id), a block of 3 used units, data.
    std::vector<uint8_t> data = Random(4 * kBlock, 1);
    std::fill(data.begin() + kBlock, data.begin() + 2 * kBlock, 0);
    std::fill(data.begin() + 2 * kBlock + 3 * 512, data.begin() + 3 * kBlock, 0);
    SFileInfo* info = NewFile(40, data.size());
    Dedup(info, data, 2);  // ids over two records
    ASSERT_EQ(tree->InitDedup(&server), api::kOk);
    const uint64_t spb = kBlock / 512;
    struct Case {
        uint64_t filePos, sectors;
    };
    const Case cases[] = {
        {0, 4 * spb},            // whole file
        {spb / 2, spb},          // partial first and last block
        {spb - 1, 2 * spb + 2},  // across three blocks, ends inside the last
        {spb + 5, 10},           // inside the zero block
        {2 * spb + 2, 4},        // across the end of the stored units
        {3 * spb, spb},          // the last block alone, id in the second record
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.sectors * 512, 0xEE);
        ASSERT_EQ(tree->RestoreFileChunk(0, c.sectors, c.filePos, IdsOf(info),
                                         reinterpret_cast<char*>(out.data())),
                  api::kOk)
            << c.filePos;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + c.filePos * 512))
            << c.filePos;
        // The same range into the device through the write path.
        std::fill(dev.bytes.begin(), dev.bytes.end(), 0xEE);
        ASSERT_EQ(tree->RestoreFileChunk(100, c.sectors, c.filePos, IdsOf(info), nullptr),
                  api::kOk);
        EXPECT_TRUE(
            std::equal(Sector(100), Sector(100 + c.sectors), data.begin() + c.filePos * 512))
            << c.filePos;
        EXPECT_EQ(Sector(100)[-1], 0xEE);
        EXPECT_EQ(*Sector(100 + c.sectors), 0xEE);
    }
}

TEST_F(RestoreUnit, AServiceThatLeavesBytesPastTheStoredLengthStillGivesZeros) {
    // A block of 2 used units whose slot the service fills with junk after them.
    class Junk final : public api::IFileBlockDedupServer {
    public:
        explicit Junk(FakeDedupServer* s) : inner(s) {}
        uint32_t GetBlockSize() override { return inner->GetBlockSize(); }
        uint32_t GetMinDedupSize() override { return inner->GetMinDedupSize(); }
        api::Result PutBlocks(api::BlockID* i, uint32_t n, const void* d) override {
            return inner->PutBlocks(i, n, d);
        }
        api::Result CalcBlocks(api::BlockID* i, uint32_t n, const void* d) override {
            return inner->CalcBlocks(i, n, d);
        }
        api::Result GetBlocks(const api::BlockID* ids, uint32_t n, void* out) override {
            api::Result r = inner->GetBlocks(ids, n, out);
            for (uint32_t k = 0; k < n; ++k) {
                auto* slot = static_cast<uint8_t*>(out) + uint64_t{k} * kBlock;
                std::memset(slot + ids[k].Length512() * 512, 0x5A,
                            kBlock - ids[k].Length512() * 512);
            }
            return r;
        }
        api::Result QueryBlocks(const api::BlockID* i, uint32_t n) override {
            return inner->QueryBlocks(i, n);
        }
        FakeDedupServer* inner;
    } junk(&server);
    std::vector<uint8_t> data(kBlock, 0);
    std::fill(data.begin(), data.begin() + 1000, 0x77);
    SFileInfo* info = NewFile(41, data.size());
    Dedup(info, data);
    ASSERT_EQ(tree->InitDedup(&junk), api::kOk);
    std::vector<uint8_t> out(kBlock, 0xEE);
    ASSERT_EQ(tree->RestoreFileChunk(0, kBlock / 512, 0, IdsOf(info),
                                     reinterpret_cast<char*>(out.data())),
              api::kOk);
    EXPECT_EQ(out, data);
}

TEST_F(RestoreUnit, ErrorsOfTheServiceAndACancelStopTheChunk) {
    std::vector<uint8_t> data = Random(3 * kBlock, 2);
    SFileInfo* info = NewFile(42, data.size());
    Dedup(info, data);
    ASSERT_EQ(tree->InitDedup(&server), api::kOk);
    std::vector<uint8_t> out(3 * kBlock);
    // A block the base no longer holds.
    api::BlockID second{};
    std::memcpy(&second, reinterpret_cast<uint8_t*>(IdsOf(info)) + 20 + 32, 32);
    server.Forget(second);
    EXPECT_EQ(tree->RestoreFileChunk(0, 3 * kBlock / 512, 0, IdsOf(info),
                                     reinterpret_cast<char*>(out.data())),
              FakeDedupServer::kNotInBase);
    // A block that no longer matches its id.
    std::vector<uint8_t> again(kBlock);
    std::memcpy(again.data(), data.data() + kBlock, kBlock);
    api::BlockID id = second;
    ASSERT_EQ(server.PutBlocks(&id, 1, again.data()), api::kOk);
    server.Spoil(second);
    ASSERT_EQ(tree->InitDedup(&server), api::kOk);  // a fresh cache
    EXPECT_EQ(tree->RestoreFileChunk(0, 3 * kBlock / 512, 0, IdsOf(info),
                                     reinterpret_cast<char*>(out.data())),
              FakeDedupServer::kCannotLoad);
    // A cancel after the first written piece.
    sink.breakAfter = 0;
    std::fill(dev.bytes.begin(), dev.bytes.end(), 0);
    EXPECT_EQ(tree->RestoreFileChunk(0, kBlock / 512, 0, IdsOf(info), nullptr), api::kErrCancelled);
    EXPECT_TRUE(env.Logged("IsBreak()"));
}

// --- The cache --------------------------------------------------------------------

TEST_F(RestoreUnit, TheCacheFetchesEightIdsAtOnceAndAMissAloneIntoTheFirstSlot) {
    std::vector<uint8_t> data = Random(12 * kBlock, 3);
    SFileInfo* info = NewFile(43, data.size());
    Dedup(info, data);
    ASSERT_EQ(tree->InitDedup(&server), api::kOk);
    std::vector<api::BlockID> ids(12);
    std::memcpy(ids.data(), reinterpret_cast<uint8_t*>(IdsOf(info)) + 20, 12 * 32);
    char* got = nullptr;
    ASSERT_EQ(tree->GetDedupBlock(&ids[0], &got, 12), api::kOk);
    EXPECT_EQ(server.read, 8u);
    EXPECT_EQ(std::memcmp(got, data.data(), kBlock), 0);
    for (int i = 1; i < 8; ++i) {
        ASSERT_EQ(tree->GetDedupBlock(&ids[i], &got, 12 - i), api::kOk);
        EXPECT_EQ(std::memcmp(got, data.data() + i * kBlock, kBlock), 0) << i;
    }
    EXPECT_EQ(server.read, 8u);
    // Block 10 with nothing after it in the caller's record: alone, slot 0.
    ASSERT_EQ(tree->GetDedupBlock(&ids[10], &got, 1), api::kOk);
    EXPECT_EQ(server.read, 9u);
    EXPECT_EQ(got, reinterpret_cast<char*>(tree->cacheData));
    EXPECT_EQ(std::memcmp(got, data.data() + 10 * kBlock, kBlock), 0);
    ASSERT_EQ(tree->GetDedupBlock(&ids[10], &got, 1), api::kOk);
    EXPECT_EQ(server.read, 9u);
    // A failed fetch leaves no id naming what the slots do not hold.
    server.Forget(ids[11]);
    EXPECT_EQ(tree->GetDedupBlock(&ids[11], &got, 1), FakeDedupServer::kNotInBase);
    ASSERT_EQ(tree->GetDedupBlock(&ids[10], &got, 1), api::kOk);
    EXPECT_EQ(std::memcmp(got, data.data() + 10 * kBlock, kBlock), 0);
    // Bad arguments.
    api::BlockID empty{};
    EXPECT_EQ(tree->GetDedupBlock(&empty, &got, 1), api::kErrInvalid);
    EXPECT_EQ(tree->GetDedupBlock(nullptr, &got, 1), api::kErrInvalid);
}

TEST_F(RestoreUnit, InitDedupChecksTheServiceAndItsBlockSize) {
    EXPECT_EQ(tree->InitDedup(nullptr), api::kErrInvalid);
    FakeDedupServer odd(1000, 0);
    EXPECT_EQ(tree->InitDedup(&odd), api::kErrInvalid);
    FakeDedupServer zero(0, 0);
    EXPECT_EQ(tree->InitDedup(&zero), api::kErrInvalid);
    ASSERT_EQ(tree->InitDedup(&server), api::kOk);
    EXPECT_EQ(tree->dedupBlockSize, kBlock);
    EXPECT_NE(tree->cmpBuffer, nullptr);
    EXPECT_NE(tree->cmpWorkspace, nullptr);
}

// --- Compression units ------------------------------------------------------------

// The unit written at clusters of the chain reads back, through the
// compressed-unit reader, as the plain data.
class CompressedUnit : public RestoreUnit {
public:
    std::vector<uint8_t> ReadBack(const std::vector<SClusterRun>& runs, uint64_t fileSize) {
        auto* rec = reinterpret_cast<FAttrDataExt*>(
            tree->AllocFAttrBuffer(FATR_DATA_EXT, static_cast<uint32_t>(8 * runs.size())));
        rec->map.count = static_cast<uint32_t>(runs.size());
        std::memcpy(&rec->map.runs[0], runs.data(), 8 * runs.size());
        std::vector<uint8_t> out(kUnit, 0xEE);
        uint64_t bytes = 0;
        EXPECT_EQ(tree->ReadCompressedBlock(fileSize, &rec->hdr, out.data(), 0, &bytes), api::kOk);
        return out;
    }
};

TEST_F(CompressedUnit, EachKindOfUnitIsWrittenSoThatItReadsBack) {
    struct Case {
        const char* what;
        std::vector<uint8_t> plain;  // the unit's valid bytes
        std::vector<SClusterChain> chain;
    };
    const Case cases[] = {
        {"all 16 clusters: stored plain", Random(kUnit, 4), {{100, 10}, {200, 6}}},
        {"compressible into 4 clusters", Text(kUnit, 1), {{300, 4}}},
        {"split over two runs", Text(kUnit, 2), {{400, 2}, {410, 2}}},
        {"last unit of 5000 bytes", Text(5000, 3), {{500, 1}}},
        {"zeros in allocated clusters", std::vector<uint8_t>(kUnit, 0), {{600, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SFileInfo* info = NewFile(50 + (&c - cases), c.plain.size());
        std::vector<uint8_t> file = c.plain;
        file.resize(kBlock, 0);
        Dedup(info, file);
        ASSERT_EQ(tree->InitDedup(&server), api::kOk);
        std::fill(dev.bytes.begin(), dev.bytes.end(), 0xEE);
        std::vector<SClusterChain> chain = c.chain;
        ASSERT_EQ(tree->RestoreCmpFileChunk(chain.data(), uint32_t(chain.size()), 0, IdsOf(info),
                                            c.plain.size()),
                  api::kOk);
        std::vector<SClusterRun> runs;
        uint32_t clusters = 0;
        for (const SClusterChain& e : chain) {
            runs.push_back({e.cluster, e.count});
            clusters += e.count;
        }
        if (clusters < 16)
            runs.push_back({kNoCluster, 16 - clusters});
        std::vector<uint8_t> back = ReadBack(runs, c.plain.size());
        EXPECT_TRUE(std::equal(c.plain.begin(), c.plain.end(), back.begin()));
        // Nothing outside the chain's clusters was written.
        EXPECT_EQ(dev.bytes[(kReserved + 99 * 8) * 512], 0xEE);
    }
}

TEST_F(CompressedUnit, AUnitThatCannotFitItsClustersFailsAndWritesNothingWrong) {
    // Random data, which no method gets into 2 clusters.
    const std::vector<uint8_t> plain = Random(kUnit, 5);
    SFileInfo* info = NewFile(60, kUnit);
    Dedup(info, plain);
    ASSERT_EQ(tree->InitDedup(&server), api::kOk);
    std::fill(dev.bytes.begin(), dev.bytes.end(), 0xEE);
    SClusterChain chain[1] = {{100, 2}};
    EXPECT_EQ(tree->RestoreCmpFileChunk(chain, 1, 0, IdsOf(info), kUnit), api::kErrBadData);
    EXPECT_TRUE(env.Logged("ERROR compressed size too big"));
    EXPECT_EQ(std::count(dev.bytes.begin(), dev.bytes.end(), 0xEE), long(dev.bytes.size()));
}

// --- The restore pass over a tree ------------------------------------------------------

// Files of a tree restored into their clusters over a device in memory.
class RestorePass : public RestoreUnit {
public:
    NameNode* AddFile(uint64_t id, const std::vector<uint8_t>& data,
                      const std::vector<SClusterRun>& runs) {
        VOZD::FileInfo fi{};
        fi.objectId = id;
        fi.attributes = 0x20;
        fi.dataSize = data.size();
        fi.nameKind = 1;
        char text[32];
        std::snprintf(text, sizeof text, "f%llu", static_cast<unsigned long long>(id));
        fi.nameLength = static_cast<uint16_t>(std::strlen(text));
        std::memcpy(fi.name, text, fi.nameLength + 1);
        NameNode* node = nullptr;
        EXPECT_EQ(tree->AddFoundFile(&fi, &tree->rootNode, 5, &node), api::kOk);
        auto* rec = reinterpret_cast<FAttrDataExt*>(
            tree->AllocFAttrBuffer(FATR_DATA_EXT, static_cast<uint32_t>(8 * runs.size())));
        rec->map.count = static_cast<uint32_t>(runs.size());
        std::memcpy(&rec->map.runs[0], runs.data(), 8 * runs.size());
        node->info->_AddFAttr(&rec->hdr);
        Dedup(node->info, data);
        return node;
    }
    uint8_t* Cluster(uint64_t c) { return Sector(kReserved + c * 8); }
    bool Holds(uint64_t cluster, const uint8_t* data, uint64_t bytes) {
        return std::memcmp(Cluster(cluster), data, bytes) == 0;
    }

    // f1 and f2 hold the same block; f3 a half-sparse first block and a second.
    void MakeFiles() {
        tree->rootInfo.id = 5;
        tree->rootInfo.attr = kAttrDirectory;
        tree->state = kTreeScanned;
        d = Random(kBlock, 11);
        e = Random(kBlock, 12);
        std::fill(e.begin() + kBlock / 2, e.end(), 0);
        f = Random(kBlock, 13);
        AddFile(70, d, {{100, 16}});
        AddFile(71, d, {{200, 16}});
        std::vector<uint8_t> three = e;
        three.insert(three.end(), f.begin(), f.end());
        AddFile(72, three, {{300, 8}, {kNoCluster, 8}, {400, 16}});
        std::fill(dev.bytes.begin(), dev.bytes.end(), 0xEE);
    }
    void ExpectRestored() {
        EXPECT_TRUE(Holds(100, d.data(), kBlock));
        EXPECT_TRUE(Holds(200, d.data(), kBlock));
        EXPECT_TRUE(Holds(300, e.data(), kBlock / 2));
        EXPECT_TRUE(Holds(400, f.data(), kBlock));
        // Nothing else: the clusters around, and none for the sparse run.
        EXPECT_EQ(Cluster(99)[kCluster - 1], 0xEE);
        EXPECT_EQ(*Cluster(116), 0xEE);
        EXPECT_EQ(*Cluster(308), 0xEE);
        EXPECT_EQ(*Cluster(416), 0xEE);
    }
    std::vector<uint8_t> d, e, f;
};

TEST_F(RestorePass, FilesGoBackToTheirClustersAndARepeatedBlockIsFetchedOnce) {
    MakeFiles();
    ASSERT_EQ(tree->FBDedupRestoreVolume(&server, 0), api::kOk);
    ExpectRestored();
    EXPECT_EQ(tree->processedFiles, 3u);
    EXPECT_EQ(server.read, 3u);
    EXPECT_EQ(tree->protDevice, nullptr);
}

TEST_F(RestorePass, ThreadsTheWriterGivesTheSameClustersAndItsErrorsReachThePass) {
    MakeFiles();
    testing_threads::StdThreadFactory threads;
    tree->threadFactory = &threads;
    ASSERT_EQ(tree->FBDedupRestoreVolume(&server, 0), api::kOk);
    EXPECT_EQ(threads.threadsMade, 1);
    ExpectRestored();
    // A device that refuses writes: the writer's error is the pass's.
    dev.readOnly = true;
    EXPECT_EQ(tree->FBDedupRestoreVolume(&server, 0), api::kErrReadOnly);
    dev.readOnly = false;
    // A cancel.
    sink.breakAfter = 1;
    EXPECT_EQ(tree->FBDedupRestoreVolume(&server, 0), api::kErrCancelled);
    // No thread to be had: the pass writes on its own.
    sink.breakAfter = -1;
    threads.noThread = true;
    std::fill(dev.bytes.begin(), dev.bytes.end(), 0xEE);
    ASSERT_EQ(tree->FBDedupRestoreVolume(&server, 0), api::kOk);
    ExpectRestored();
}

TEST_F(RestorePass, ACompressedFileGetsEachUnitBackInTheFormItsClustersHold) {
    tree->rootInfo.id = 5;
    tree->rootInfo.attr = kAttrDirectory;
    tree->state = kTreeScanned;
    // Unit 0 stored plain in 16 clusters, unit 1 all zeros and sparse,
    // unit 2 compressible into 4 clusters, the file ending inside it.
    std::vector<uint8_t> data = Random(kUnit, 21);
    data.resize(2 * kUnit, 0);
    const std::vector<uint8_t> text = Text(kUnit - 5000, 22);
    data.insert(data.end(), text.begin(), text.end());
    NameNode* node = AddFile(80, data, {{100, 16}, {kNoCluster, 16}, {300, 4}, {kNoCluster, 12}});
    node->info->attr |= kAttrCompressed;
    node->info->flags |= kObjSpecialCompressed;
    std::fill(dev.bytes.begin(), dev.bytes.end(), 0xEE);
    ASSERT_EQ(tree->FBDedupRestoreVolume(&server, 0), api::kOk);
    EXPECT_TRUE(Holds(100, data.data(), kUnit));
    EXPECT_EQ(*Cluster(304), 0xEE);
    // Read back as the file system reads it: unit by unit.
    SRecordHeader* runs = nullptr;
    for (SRecordHeader* r = node->info->firstAttr; r != nullptr; r = r->next)
        if (r->type == FATR_DATA_EXT)
            runs = r;
    for (uint64_t unit = 0; unit < 3; ++unit) {
        std::vector<uint8_t> out(kUnit, 0xEE);
        uint64_t bytes = 0;
        ASSERT_EQ(tree->ReadCompressedBlock(data.size(), runs, out.data(), unit, &bytes), api::kOk)
            << unit;
        const uint64_t n = std::min<uint64_t>(kUnit, data.size() - unit * kUnit);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, data.begin() + unit * kUnit)) << unit;
    }
}

}  // namespace
