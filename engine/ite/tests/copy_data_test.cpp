#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/api/interface.h"
#include "core/api/thread.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/std_threads.h"
#include "ite/swap_rwblock.h"
#include "ite/ufile_tree.h"
#include "testing/tools.h"

namespace {

using testing_dev::FileDevice;
using testing_services::EngineServices;
using testing_threads::StdThreadFactory;
using namespace ite;

// A file device that keeps the data reads and the writes it is asked for.
class RecordingDevice final : public FileDevice {
public:
    using FileDevice::FileDevice;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        if (buffer != nullptr)
            readLog.push_back({offset, length});
        return FileDevice::ReadBytes(offset, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        writeLog.push_back({offset, length});
        return FileDevice::WriteBytes(offset, buffer, length, flags);
    }
    std::vector<Range> readLog;
    std::vector<Range> writeLog;
};

struct Geometry {
    uint32_t ss;    // source sector
    uint64_t scs;   // source cluster
    uint32_t sres;  // source sectors before cluster 0
    uint32_t ds;    // target sector
    uint64_t dcs;   // target cluster
    uint32_t dres;  // target sectors before cluster 0
};

// One chain of the copy list; lengths and offsets in 512-byte units.
struct Chain {
    uint32_t scls;
    uint16_t soff;
    uint32_t dcls;
    uint16_t doff;
    uint32_t units;
};

uint8_t SourceByte(uint64_t i) {
    return uint8_t((i * 2654435761u) >> 11) ^ uint8_t(i >> 9);
}

class CopyDataTest : public ::testing::Test {
public:
    void TearDown() override {
        if (tree != nullptr) {
            EXPECT_EQ(tree->Destroy(), 0);
        }
        if (factoryRegistered)
            env.registry->SaveInterface(api::kSvcThreadFactory, nullptr);
    }

    void Make(const Geometry& geometry, uint64_t srcSize, uint64_t dstSize) {
        g = geometry;
        src = std::make_unique<RecordingDevice>(
            dir / "src", FileDevice::Options{g.ss, false, true, false, srcSize});
        dst = std::make_unique<RecordingDevice>(
            dir / "dst", FileDevice::Options{g.ds, false, true, false, dstSize});
        ASSERT_TRUE(src->ok() && dst->ok());
        srcBytes.resize(srcSize);
        for (uint64_t i = 0; i < srcSize; ++i)
            srcBytes[i] = SourceByte(i);
        expect.assign(dstSize, 0xA5);
        ASSERT_EQ(::pwrite(src->fd, srcBytes.data(), srcSize, 0), ssize_t(srcSize));
        ASSERT_EQ(::pwrite(dst->fd, expect.data(), dstSize, 0), ssize_t(dstSize));

        tree = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(tree, nullptr);
        tree->sectorSize = g.ss;
        tree->clusterSize = g.scs;
        tree->reservedSectors = g.sres;
        tree->directReadDevice = src.get();
        tree->dstDevice = dst.get();
        tree->dstSectorSize = g.ds;
        tree->dstClusterSize = g.dcs;
        tree->dstReserved = g.dres;
    }

    void UseThreads() {
        env.registry->SaveInterface(api::kSvcThreadFactory,
                                    static_cast<api::IThreadFactory*>(&factory));
        factoryRegistered = true;
    }

    // What the target holds after the chain: its bytes, then zeros to the
    // end of its last target sector.
    void Model(const Chain& c) {
        const uint64_t n = uint64_t(c.units) * 512;
        const uint64_t d = c.dcls * g.dcs + uint64_t(g.dres) * g.ds + c.doff * 512u;
        for (uint64_t i = 0; i < n; ++i) {
            expect[d + i] =
                c.scls == kNoCluster
                    ? 0
                    : srcBytes[c.scls * g.scs + uint64_t(g.sres) * g.ss + c.soff * 512u + i];
        }
        const uint64_t end = d + n, sectorEnd = (end + g.ds - 1) / g.ds * g.ds;
        std::fill(expect.begin() + long(end), expect.begin() + long(sectorEnd), 0);
    }

    // The chain loop of the copy: writer, chains, last batch, writer's end.
    api::Result Run(const std::vector<Chain>& chains) {
        if (api::Result r = tree->PrepareCopyBuffers(); r != api::kOk)
            return r;
        if (api::Result r = tree->CreateCThread(&UFileTree::s_WriteProc); r != api::kOk)
            return r;
        api::Result r = api::kOk;
        for (const Chain& c : chains) {
            r = tree->CopyChain(c.scls, c.soff, c.dcls, c.doff, c.units * 2);
            if (r != api::kOk)
                break;
        }
        if (r == api::kOk) {
            uint64_t s = 0, d = 1;
            r = tree->CopySectors(s, 0, d, 0, 0);
        }
        const api::Result w = tree->DeleteCThread();
        return w != api::kOk ? w : r;
    }

    // Runs the chains and checks the target against the model.
    void RunAndCheck(const std::vector<Chain>& chains) {
        ASSERT_EQ(Run(chains), api::kOk);
        for (const Chain& c : chains)
            Model(c);
        ExpectTarget();
    }

    // The copy list of `chains`, as the list generation leaves it.
    void FillList(const std::vector<Chain>& chains) {
        tree->copyList.Attach(env.mm, tree->log);
        ASSERT_EQ(tree->copyList.Init(false, g.scs, g.dcs, g.sres, g.dres, 0, 0), api::kOk);
        for (const Chain& c : chains) {
            const SCopyChain chain{nullptr, nullptr, c.scls, c.dcls, c.units * 2, c.soff, c.doff};
            ASSERT_EQ(tree->copyList.AddCopyChain(&chain), api::kOk);
        }
        tree->tailClusters.Attach(env.mm);
    }
    // A target tree for the copy to keep or release.
    void GiveTargetTree() {
        tree->dstTree = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(tree->dstTree, nullptr);
    }
    void ExpectTarget() {
        std::vector<uint8_t> got(expect.size());
        ASSERT_EQ(::pread(dst->fd, got.data(), got.size(), 0), ssize_t(got.size()));
        if (got == expect)
            return;
        const auto diff = std::mismatch(got.begin(), got.end(), expect.begin());
        FAIL() << "target byte 0x" << std::hex << (diff.first - got.begin()) << " is 0x"
               << int(*diff.first) << ", not 0x" << int(*diff.second);
    }

    EngineServices env{false};
    plat::testing::TempDir dir;
    StdThreadFactory factory;
    bool factoryRegistered = false;
    Geometry g{};
    std::unique_ptr<RecordingDevice> src, dst;
    std::vector<uint8_t> srcBytes, expect;
    UFileTree* tree = nullptr;
};

constexpr uint64_t kMiB = 1024 * 1024;

// Chains laid out the way the list makes them: in target order, with pieces
// cut at source run ends, sparse ranges and lengths that end inside a sector.
std::vector<Chain> MixedChains() {
    return {
        {3, 0, 1, 0, 8},           // a whole 4 KiB
        {40, 1, 2, 0, 3},          // unaligned in the source, ends inside a 4 KiB sector
        {41, 0, 2, 3, 5},          // continues in that sector
        {kNoCluster, 0, 3, 0, 9},  // zeros across a sector end
        {7, 7, 5, 2, 1},           // one unit inside a target sector, nothing before it queued
        {9, 0, 6, 0, 200},         // crosses clusters
        {60, 2, 40, 5, 17},        // unaligned both sides
    };
}

TEST_F(CopyDataTest, ChainsLandWhereTheModelSaysOnEverySectorSize) {
    const Geometry geometries[] = {
        {512, 4096, 0, 512, 4096, 0},   {512, 4096, 63, 4096, 4096, 8},
        {4096, 4096, 2, 512, 4096, 16}, {4096, 4096, 0, 4096, 4096, 1},
        {512, 512, 1, 4096, 8192, 3},
    };
    for (const Geometry& geo : geometries) {
        SCOPED_TRACE(::testing::Message()
                     << "ss=" << geo.ss << " ds=" << geo.ds << " dres=" << geo.dres);
        Make(geo, 2 * kMiB, 2 * kMiB);
        RunAndCheck(MixedChains());
        EXPECT_EQ(tree->Destroy(), 0);
        tree = nullptr;
    }
}

TEST_F(CopyDataTest, HeadInsideATargetSectorIsWrittenOnceWithBothParts) {
    // 512-byte source clusters, 4 KiB target sectors: one target sector gets
    // three source pieces.
    Make({512, 512, 0, 4096, 4096, 0}, kMiB, kMiB);
    const std::vector<Chain> chains = {
        {10, 0, 2, 0, 1},
        {50, 0, 2, 1, 1},
        {30, 0, 2, 2, 10},
    };
    RunAndCheck(chains);
    int sectorWrites = 0;
    for (const auto& w : dst->writeLog)
        if (w.offset <= 2 * 4096 && 2 * 4096 < w.offset + w.length)
            ++sectorWrites;
    EXPECT_EQ(sectorWrites, 1);
    // The target sector was never read back: the batch carried both parts.
    EXPECT_TRUE(dst->readLog.empty());
}

TEST_F(CopyDataTest, ReadsAreMergedAndSortedBySource) {
    Make({512, 4096, 0, 512, 4096, 0}, kMiB, kMiB);
    const std::vector<Chain> chains = {
        {5, 0, 1, 0, 8}, {6, 0, 2, 0, 8}, {7, 0, 3, 0, 8}, {20, 0, 4, 0, 8}, {10, 0, 5, 0, 8},
    };
    RunAndCheck(chains);
    using R = FileDevice::Range;
    const std::vector<std::pair<uint64_t, uint64_t>> want = {
        {5 * 4096, 3 * 4096}, {10 * 4096, 4096}, {20 * 4096, 4096}};
    ASSERT_EQ(src->readLog.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const R& got = src->readLog[i];
        EXPECT_EQ(got.offset, want[i].first) << i;
        EXPECT_EQ(got.length, want[i].second) << i;
    }
    // Contiguous targets from contiguous buffer space go out in one write.
    ASSERT_EQ(dst->writeLog.size(), 1u);
    EXPECT_EQ(dst->writeLog[0].offset, 4096u);
    EXPECT_EQ(dst->writeLog[0].length, 5u * 4096);
}

TEST_F(CopyDataTest, BatchEndsAtItsEntryLimitAndSplitsOnTargetSectors) {
    Make({512, 4096, 0, 4096, 4096, 0}, 24 * kMiB, 24 * kMiB);
    std::vector<Chain> chains;
    // Far apart targets: no write merges, one write per piece.
    for (uint32_t i = 0; i < RWCopyData::kMaxEntries + 2; ++i)
        chains.push_back({1 + i, 0, 1 + 2 * i, 0, 8});
    ASSERT_EQ(tree->PrepareCopyBuffers(), api::kOk);
    for (const Chain& c : chains)
        ASSERT_EQ(tree->CopyChain(c.scls, c.soff, c.dcls, c.doff, c.units * 2), api::kOk);
    // The 129th piece sent the first 128 on their way, buffer space or not.
    EXPECT_EQ(dst->writes, RWCopyData::kMaxEntries);
    EXPECT_EQ(tree->fillBuffers->count, 2u);
    EXPECT_EQ(tree->Destroy(), 0);
    tree = nullptr;

    // A 10 MiB piece, unaligned in a 4 KiB source sector, does not fit one
    // 8 MiB batch: it is cut on a target sector boundary.
    Make({4096, 4096, 0, 4096, 4096, 0}, 24 * kMiB, 24 * kMiB);
    const std::vector<Chain> big = {{300, 3, 1, 0, 20 * 1024}};
    RunAndCheck(big);
    ASSERT_EQ(dst->writeLog.size(), 2u);
    EXPECT_EQ(dst->writeLog[0].length % 4096, 0u);
    EXPECT_EQ(dst->writeLog[0].length + dst->writeLog[1].length, 10 * kMiB);
}

TEST_F(CopyDataTest, UnalignedLengthFlushesTheQueuedBatchFirst) {
    Make({512, 4096, 0, 4096, 4096, 0}, kMiB, kMiB);
    ASSERT_EQ(tree->PrepareCopyBuffers(), api::kOk);
    ASSERT_EQ(tree->CopyChain(1, 0, 1, 0, 16), api::kOk);
    EXPECT_EQ(dst->writes, 0u);
    // Starts on a sector boundary, ends inside one.
    ASSERT_EQ(tree->CopyChain(2, 0, 3, 0, 2 * 3), api::kOk);
    EXPECT_EQ(dst->writes, 1u);
    EXPECT_EQ(tree->fillBuffers->count, 1u);
}

TEST_F(CopyDataTest, BadPiecesAndDeviceFailuresAreErrors) {
    struct Case {
        const char* what;
        Chain chain;
        int fail;  // 0 none, 1 source read, 2 target write
        api::Result result;
    };
    const Case cases[] = {
        {"source sector 0", {0, 0, 4, 0, 8}, 0, api::kErrInvalid},
        {"target sector 0", {4, 0, 0, 0, 8}, 0, api::kErrInvalid},
        {"source past its end", {255, 0, 4, 0, 16}, 0, api::kErrInvalid},
        {"target past its end", {4, 0, 255, 0, 16}, 0, api::kErrInvalid},
        {"target cluster far past its end", {4, 0, 0x7FFFFFFF, 0, 8}, 0, api::kErrInvalid},
        {"read fails", {4, 0, 4, 0, 8}, 1, api::kErrRead},
        {"write fails", {4, 0, 4, 0, 8}, 2, api::kErrWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make({512, 4096, 0, 512, 4096, 0}, kMiB, kMiB);
        if (c.fail == 1)
            src->failReads.push_back({0, kMiB});
        if (c.fail == 2)
            dst->failWrites.push_back({0, kMiB});
        EXPECT_EQ(Run({c.chain}), c.result);
        if (c.fail != 2) {
            EXPECT_EQ(dst->writes, 0u);
        }
        EXPECT_EQ(tree->Destroy(), 0);
        tree = nullptr;
    }
}

// With the swap-before-write flag the old data under a batch are kept
// before its writes; with nowhere to keep them nothing is written.
TEST_F(CopyDataTest, SwapBeforeWriteKeepsTheOldDataFirst) {
    Make({512, 4096, 0, 512, 4096, 0}, kMiB, kMiB);
    tree->sectorsPerCluster = 8;
    tree->totalClusters = kMiB / 4096;
    ASSERT_EQ(tree->bitmap.Init(tree->totalClusters, 4096, nullptr, nullptr), api::kOk);
    ASSERT_EQ(tree->bitmap.IncludeRange(4, 1), api::kOk);
    tree->treeFlags2 |= UFileTree::kSwapBeforeWrite;
    EXPECT_EQ(Run({{4, 0, 4, 0, 8}}), api::kErrInvalid);
    EXPECT_EQ(dst->writes, 0u);

    testing_dev::MemDevice area(kMiB, 512);
    CSwapRWBlock swap(dst.get(), env.mm, static_cast<api::ILog*>(env.log), &area);
    tree->swapBlock = &swap;
    ASSERT_EQ(Run({{4, 0, 4, 0, 8}}), api::kOk);
    tree->swapBlock = nullptr;
    EXPECT_TRUE(swap.IsSwapped(4 * 8, 8));
    EXPECT_EQ(swap.used, 8u);
    std::vector<uint8_t> kept(4096);
    ASSERT_EQ(swap.ReadBytes(4 * 4096, kept.data(), kept.size(), 0), api::kOk);
    EXPECT_TRUE(std::all_of(kept.begin(), kept.end(), [](uint8_t b) { return b == 0xA5; }));
    Model({4, 0, 4, 0, 8});
    ExpectTarget();
}

TEST_F(CopyDataTest, CopyDataMovesTheListAndReportsItsBytes) {
    testing_dev::MessageSink sink;
    env.registry->SaveInterface(api::kSvcMessage, static_cast<api::IMessage*>(&sink));
    Make({512, 4096, 0, 4096, 4096, 8}, 2 * kMiB, 2 * kMiB);
    FillList(MixedChains());
    GiveTargetTree();
    // The valid data of cluster 6 ends 0x300 bytes in; cluster 7 is wholly
    // past it.
    ASSERT_EQ(tree->tailClusters.Add(6, 0x300), api::kOk);
    ASSERT_EQ(tree->tailClusters.Add(7, 0), api::kOk);
    ASSERT_EQ(tree->CopyData(dst.get(), false), api::kOk);
    for (const Chain& c : MixedChains())
        Model(c);
    const uint64_t at6 = 6 * 4096 + 8 * 4096;
    std::fill(expect.begin() + long(at6 + 0x300), expect.begin() + long(at6 + 2 * 4096), 0);
    ExpectTarget();
    EXPECT_EQ(sink.max, uint64_t(tree->copyList.totalBytes));
    EXPECT_EQ(sink.pos, sink.max);
    EXPECT_EQ(tree->dstTree, nullptr);
    env.registry->SaveInterface(api::kSvcMessage, nullptr);
}

TEST_F(CopyDataTest, CopyDataWithAnEmptyListOnlyReleasesTheTargetTree) {
    struct Case {
        bool keep;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.keep ? "kept" : "released");
        Make({512, 4096, 0, 512, 4096, 0}, kMiB, kMiB);
        FillList({});
        GiveTargetTree();
        ASSERT_EQ(tree->CopyData(dst.get(), c.keep), api::kOk);
        EXPECT_EQ(dst->writes, 0u);
        EXPECT_EQ(tree->dstTree != nullptr, c.keep);
        if (tree->dstTree != nullptr) {
            tree->dstTree->Destroy();
            tree->dstTree = nullptr;
        }
        EXPECT_EQ(tree->Destroy(), 0);
        tree = nullptr;
    }
}

TEST_F(CopyDataTest, CopyDataFailuresStillReleaseTheTargetTree) {
    struct Case {
        const char* what;
        bool breakAsked;
        bool badTail;
        api::Result result;
    };
    const Case cases[] = {
        {"break", true, false, api::kErrCancelled},
        {"tail cluster past the end", false, true, api::kErrInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make({512, 4096, 0, 512, 4096, 0}, kMiB, kMiB);
        FillList(MixedChains());
        GiveTargetTree();
        tree->breakFlag = c.breakAsked;
        if (c.badTail) {
            ASSERT_EQ(tree->tailClusters.Add(0x10000, 0), api::kOk);
        }
        EXPECT_EQ(tree->CopyData(dst.get(), false), c.result);
        EXPECT_EQ(tree->dstTree, nullptr);
        if (c.breakAsked) {
            EXPECT_EQ(dst->writes, 0u);
        }
        EXPECT_EQ(tree->Destroy(), 0);
        tree = nullptr;
    }
    Make({512, 4096, 0, 512, 4096, 0}, kMiB, kMiB);
    EXPECT_EQ(tree->CopyData(nullptr, false), api::kErrInvalid);
}

TEST_F(CopyDataTest, WriteProcRefusesANullTree) {
    EXPECT_EQ(UFileTree::s_WriteProc(nullptr), api::kErrInvalid);
}

// Many batches: a 16 MiB batch of 128 entries is handed to the writer while
// the next is read.
std::vector<Chain> ManyBatches() {
    std::vector<Chain> chains;
    for (uint32_t i = 0; i < 300; ++i)
        chains.push_back({1 + 3 * i, uint16_t(i % 8), 1 + 4 * i, uint16_t(i % 3 == 0 ? 0 : 1), 9});
    chains.push_back({2000, 0, 1300, 0, 2 * 20 * 1024});
    return chains;
}

TEST_F(CopyDataTest, ThreadsWriterCopiesEveryBatch) {
    UseThreads();
    Make({512, 4096, 0, 4096, 4096, 0}, 32 * kMiB, 32 * kMiB);
    RunAndCheck(ManyBatches());
    EXPECT_EQ(factory.threadsMade, 1);
    EXPECT_EQ(tree->copyBuffers[0].size, 0x1000000u);
    EXPECT_EQ(tree->writerThread, nullptr);
    EXPECT_EQ(tree->writerState.load(), 0u);
}

TEST_F(CopyDataTest, ThreadsWriterFailureIsReturnedAndTheWriterJoined) {
    struct Case {
        const char* what;
        uint64_t failAt;  // target byte whose write fails
    };
    const Case cases[] = {
        {"first batch", 4096},
        {"a middle batch", 601 * 4096},
        {"last batch", 1300 * 4096 + 20 * kMiB - 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UseThreads();
        Make({512, 4096, 0, 4096, 4096, 0}, 32 * kMiB, 32 * kMiB);
        dst->failWrites.push_back({c.failAt, 1});
        EXPECT_EQ(Run(ManyBatches()), api::kErrWrite);
        EXPECT_EQ(tree->writerThread, nullptr);
        EXPECT_EQ(tree->writerState.load(), 0u);
        EXPECT_EQ(tree->Destroy(), 0);
        tree = nullptr;
    }
}

TEST_F(CopyDataTest, ThreadsWithoutThreadOrEventsTheCopyRunsAlone) {
    struct Case {
        const char* what;
        bool noThread;
        int events;
    };
    const Case cases[] = {
        {"no thread", true, -1},
        {"no events", false, 0},
        {"one event", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        factory.noThread = c.noThread;
        factory.eventsLeft = c.events;
        UseThreads();
        Make({4096, 4096, 0, 512, 4096, 0}, 32 * kMiB, 32 * kMiB);
        RunAndCheck(ManyBatches());
        EXPECT_EQ(tree->writerThread, nullptr);
        EXPECT_EQ(tree->Destroy(), 0);
        tree = nullptr;
    }
}

TEST_F(CopyDataTest, ThreadsCopyDataOverTheListWithTheWriter) {
    UseThreads();
    Make({512, 4096, 0, 4096, 4096, 0}, 32 * kMiB, 32 * kMiB);
    FillList(ManyBatches());
    ASSERT_EQ(tree->CopyData(dst.get(), false), api::kOk);
    for (const Chain& c : ManyBatches())
        Model(c);
    ExpectTarget();
    EXPECT_EQ(factory.threadsMade, 1);

    // The same copy whose writer fails half way.
    EXPECT_EQ(tree->Destroy(), 0);
    tree = nullptr;
    Make({512, 4096, 0, 4096, 4096, 0}, 32 * kMiB, 32 * kMiB);
    FillList(ManyBatches());
    GiveTargetTree();
    dst->failWrites.push_back({601 * 4096, 1});
    EXPECT_EQ(tree->CopyData(dst.get(), false), api::kErrWrite);
    EXPECT_EQ(tree->writerThread, nullptr);
    EXPECT_EQ(tree->dstTree, nullptr);
}

TEST_F(CopyDataTest, ThreadsStartFailureIsReturned) {
    factory.failStart = true;
    UseThreads();
    Make({512, 4096, 0, 512, 4096, 0}, kMiB, kMiB);
    EXPECT_EQ(Run({{4, 0, 4, 0, 8}}), api::kErrFailed);
    EXPECT_EQ(tree->writerThread, nullptr);
    EXPECT_EQ(dst->writes, 0u);
}

// --- Two real volumes -----------------------------------------------------------

using plat::testing::Quote;

int Sh(const std::string& command, std::string* out = nullptr) {
    std::string text;
    const int rc = plat::testing::RunShell(command, &text);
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

// NTFS to NTFS: the target objects exist with other content (made by
// ntfscp); the list lays each source file's runs against its target's,
// and the data copy makes every listed file read as its source, on
// targets of 512- and of 4096-byte sectors, with and without the writer.
TEST(CopyDataNtfs, ThreadsOrNotTargetFilesReadAsTheSource) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "sha256sum");
    struct Case {
        const char* what;
        uint32_t dstSector;
        uint32_t dstCluster;
        bool threads;
    };
    const Case cases[] = {
        {"512-byte sectors, 1 KiB clusters", 512, 1024, false},
        {"4 KiB sectors, writer thread", 4096, 4096, true},
        {"512-byte sectors, 2 KiB clusters, writer thread", 512, 2048, true},
    };
    const std::map<std::string, uint64_t> files = {
        {"a", 300000}, {"b4095", 4095}, {"c4096", 4096}, {"big", 3 * 1024 * 1024 + 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::testing::TempDir dir;
        const std::string src = dir / "src.img";
        const std::string dst = dir / "dst.img";
        const std::string tmp = dir / "data";
        Sh("truncate -s 48M " + Quote(src) + " && mkntfs -q -F -Q -c 4096 " + Quote(src) +
           " >/dev/null 2>&1 && truncate -s 64M " + Quote(dst) + " && mkntfs -q -F -Q -s " +
           std::to_string(c.dstSector) + " -c " + std::to_string(c.dstCluster) + " " + Quote(dst) +
           " >/dev/null 2>&1");
        ASSERT_FALSE(HasFailure());
        for (const std::string& img : {src, dst}) {
            for (const auto& [name, size] : files) {
                Sh("head -c " + std::to_string(size) + " /dev/urandom > " + Quote(tmp) +
                   " && ntfscp -q -f " + Quote(img) + " " + Quote(tmp) + " /" + name);
            }
        }
        ASSERT_FALSE(HasFailure());
        auto sums = [&](const std::string& img) {
            std::map<std::string, std::string> out;
            for (const auto& [name, size] : files) {
                std::string sum;
                Sh("ntfscat -f " + Quote(img) + " /" + name + " | sha256sum", &sum);
                out[name] = sum;
            }
            return out;
        };
        const auto before = sums(src);

        EngineServices env{false};
        FixedTime clock;
        StdThreadFactory factory;
        env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
        if (c.threads) {
            env.registry->SaveInterface(api::kSvcThreadFactory,
                                        static_cast<api::IThreadFactory*>(&factory));
        }
        {
            FileDevice srcDev(src, FileDevice::Options{512, true, false});
            FileDevice dstDev(dst, FileDevice::Options{c.dstSector, false, false});
            ASSERT_TRUE(srcDev.ok() && dstDev.ok());
            UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
            UFileTree* target = ITE_GetFileTree(env.mm, env.registry);
            ASSERT_TRUE(tree != nullptr && target != nullptr);
            struct Release {
                UFileTree* tree;
                UFileTree* target;
                ~Release() {
                    // The copy releases the target's tree unless it failed early.
                    if (tree->dstTree == target)
                        target->Destroy();
                    tree->dstTree = nullptr;
                    tree->Destroy();
                }
            } release{tree, target};
            tree->dstTree = target;
            ASSERT_EQ(tree->Init(&srcDev, nullptr, false), api::kOk);
            ASSERT_EQ(tree->ScanFS(0x1B, 1, nullptr, nullptr), api::kOk) << env.Lines();
            ASSERT_EQ(target->Init(&dstDev, nullptr, false), api::kOk);
            ASSERT_EQ(target->ScanFS(0x1B, 1, nullptr, nullptr), api::kOk) << env.Lines();
            ASSERT_EQ(target->sectorSize, c.dstSector);
            SCopyList& list = tree->copyList;
            list.Attach(env.mm, tree->log);
            ASSERT_EQ(list.Init(false, tree->clusterSize, target->clusterSize,
                                tree->reservedSectors, target->reservedSectors, 0, 0),
                      api::kOk);
            NameNode* srcRoot = tree->rootNodePtr != nullptr ? tree->rootNodePtr : &tree->rootNode;
            NameNode* dstRoot =
                target->rootNodePtr != nullptr ? target->rootNodePtr : &target->rootNode;
            for (const auto& [name, size] : files) {
                SCOPED_TRACE(name);
                NameNode* s = tree->FindNameNode(srcRoot, 1, name.c_str(), false, false, true);
                NameNode* d = target->FindNameNode(dstRoot, 1, name.c_str(), false, false, true);
                ASSERT_TRUE(s != nullptr && d != nullptr);
                SNodeParsed sp(s, s->info);
                SNodeParsed dp(d, d->info);
                sp.ParseFull();
                dp.ParseFull();
                ASSERT_TRUE(sp.dataExt != nullptr && dp.dataExt != nullptr);
                ASSERT_EQ(list.CopyAttribute(s->info, &sp.dataExt->hdr, &dp.dataExt->hdr, size,
                                             false, nullptr, nullptr, nullptr, 0),
                          api::kOk);
            }
            ASSERT_GE(list.Count(), files.size());
            // What the list generation leaves for the copy.
            tree->directReadDevice = &srcDev;
            // The target's volume is closed before its sectors are written.
            ASSERT_EQ(target->CloseVozd(true), api::kOk);
            ASSERT_EQ(tree->CopyData(&dstDev, false), api::kOk) << env.Lines();
            EXPECT_EQ(tree->dstTree, nullptr);
            EXPECT_EQ(factory.threadsMade, c.threads ? 1 : 0);
            EXPECT_EQ(tree->copyBuffers[0].size, c.threads ? 0x1000000u : 0x800000u);
        }
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        env.registry->SaveInterface(api::kSvcThreadFactory, nullptr);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(sums(dst), before);
        Sh("ntfsfix -n " + Quote(dst) + " >/dev/null");
    }
}

// The changed ranges a caller names, per file, for CopyCdpData.
struct CdpRanges {
    struct Range {
        uint64_t start, length;
    };
    std::vector<std::vector<Range>> files;
    uint64_t failFile = ~uint64_t{0};
    api::Result failure = api::kOk;
    bool backwards = false;

    static api::Result Next(uint64_t context, uint64_t file, uint64_t from, uint64_t* start,
                            uint64_t* length) {
        auto* self = reinterpret_cast<CdpRanges*>(context);
        if (file == self->failFile)
            return self->failure;
        *length = 0;
        for (const Range& r : self->files.at(file)) {
            if (r.start + r.length > from) {
                *start = self->backwards ? 0 : std::max(r.start, from);
                *length = r.start + r.length - std::max(r.start, from);
                return api::kOk;
            }
        }
        return api::kOk;
    }
};

// Change ranges copied file by file through the file-system library into
// the linked target files: only the named bytes change, and the target
// keeps its modification time.
TEST(CopyCdpDataNtfs, NamedRangesReachTheLinkedTargetFiles) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix");
    plat::testing::TempDir dir;
    const std::string src = dir / "src.img";
    const std::string dst = dir / "dst.img";
    const std::string tmp = dir / "data";
    Sh("truncate -s 16M " + Quote(src) + " && mkntfs -q -F -Q " + Quote(src) +
       " >/dev/null 2>&1 && truncate -s 16M " + Quote(dst) + " && mkntfs -q -F -Q -c 1024 " +
       Quote(dst) + " >/dev/null 2>&1");
    const std::map<std::string, uint64_t> sizes = {{"a", 300000}, {"b", 40000}, {"lonely", 5000}};
    for (const std::string& img : {src, dst}) {
        for (const auto& [name, size] : sizes) {
            if (img == dst && name == "lonely")
                continue;
            Sh("head -c " + std::to_string(size) + " /dev/urandom > " + Quote(tmp) +
               " && ntfscp -q -f " + Quote(img) + " " + Quote(tmp) + " /" + name);
        }
    }
    ASSERT_FALSE(HasFailure());
    auto cat = [&](const std::string& img, const std::string& name) {
        Sh("ntfscat -f " + Quote(img) + " /" + name + " > " + Quote(tmp));
        return plat::testing::ReadFile(tmp);
    };
    const std::string srcA = cat(src, "a"), srcB = cat(src, "b");
    std::string wantA = cat(dst, "a"), wantB = cat(dst, "b");
    ASSERT_EQ(srcA.size(), 300000u);

    CdpRanges ranges;
    ranges.files = {
        {{0, 1000}, {5000, 70000}, {299000, 1000}},  // a
        {{10, 10}},                                  // lonely: no target
        {},                                          // null entry
        {{100, 200}, {39990, 10}},                   // b
    };
    for (const auto& r : ranges.files[0])
        wantA.replace(r.start, r.length, srcA, r.start, r.length);
    for (const auto& r : ranges.files[3])
        wantB.replace(r.start, r.length, srcB, r.start, r.length);

    struct Case {
        const char* what;
        uint64_t failFile;
        bool backwards;
        api::Result result;
    };
    const Case cases[] = {
        {"ranges copied", ~uint64_t{0}, false, api::kOk},
        {"callback failure", 3, false, api::kErrRead},
        {"range behind the offset asked", ~uint64_t{0}, true, api::kErrInvalid},
    };
    uint64_t modTimeBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ranges.failFile = c.failFile;
        ranges.failure = api::kErrRead;
        ranges.backwards = c.backwards;
        EngineServices env{false};
        FixedTime clock;
        testing_dev::MessageSink sink;
        env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
        env.registry->SaveInterface(api::kSvcMessage, static_cast<api::IMessage*>(&sink));
        {
            FileDevice srcDev(src, FileDevice::Options{512, true, false});
            FileDevice dstDev(dst, FileDevice::Options{512, false, false});
            UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
            UFileTree* target = ITE_GetFileTree(env.mm, env.registry);
            ASSERT_TRUE(tree != nullptr && target != nullptr);
            struct Release {
                UFileTree* tree;
                UFileTree* target;
                ~Release() {
                    target->Destroy();
                    tree->dstTree = nullptr;
                    tree->Destroy();
                }
            } release{tree, target};
            ASSERT_EQ(tree->Init(&srcDev, nullptr, false), api::kOk);
            ASSERT_EQ(tree->ScanFS(0x1B, 1, nullptr, nullptr), api::kOk);
            ASSERT_EQ(target->Init(&dstDev, nullptr, false), api::kOk);
            ASSERT_EQ(target->ScanFS(0x1B, 1, nullptr, nullptr), api::kOk);
            EXPECT_EQ(tree->CopyCdpData(0, nullptr, 0, &CdpRanges::Next), api::kErrInvalid)
                << "no target tree";
            tree->dstTree = target;
            NameNode* srcRoot = tree->rootNodePtr != nullptr ? tree->rootNodePtr : &tree->rootNode;
            NameNode* dstRoot =
                target->rootNodePtr != nullptr ? target->rootNodePtr : &target->rootNode;
            auto find = [](UFileTree* t, NameNode* root, const char* name) {
                return t->FindNameNode(root, 1, name, false, false, true);
            };
            NameNode* sa = find(tree, srcRoot, "a");
            NameNode* sb = find(tree, srcRoot, "b");
            NameNode* sl = find(tree, srcRoot, "lonely");
            NameNode* da = find(target, dstRoot, "a");
            NameNode* db = find(target, dstRoot, "b");
            ASSERT_TRUE(sa && sb && sl && da && db);
            if (modTimeBefore == 0)
                modTimeBefore = da->info->modTime;
            // What the linking of the two trees leaves.
            sa->linkId = da->Id();
            da->linkId = sa->Id();
            sb->linkId = db->Id();
            db->linkId = sb->Id();
            NameNode* files[] = {sa, sl, nullptr, sb};
            EXPECT_EQ(
                tree->CopyCdpData(4, files, reinterpret_cast<uint64_t>(&ranges), &CdpRanges::Next),
                c.result);
            if (c.result == api::kOk) {
                EXPECT_TRUE(env.Logged("!!! Cft file 1 not found"));
                EXPECT_EQ(sink.max, 1000u + 70000 + 1000 + 10 + 200 + 10);
                EXPECT_EQ(sink.pos, sink.max - 10);
            }
        }
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        env.registry->SaveInterface(api::kSvcMessage, nullptr);
        ASSERT_FALSE(HasFailure());
        // Every case ends with the target as the first one left it.
        EXPECT_TRUE(cat(dst, "a") == wantA);
        EXPECT_TRUE(cat(dst, "b") == wantB);
        Sh("ntfsfix -n " + Quote(dst) + " >/dev/null");
    }
    // The modification time the target had before any copy.
    EngineServices env{false};
    FixedTime clock;
    env.registry->SaveInterface(api::kSvcTime, static_cast<api::ITime*>(&clock));
    {
        FileDevice dstDev(dst, FileDevice::Options{512, true, false});
        UFileTree* again = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(again, nullptr);
        struct Release {
            UFileTree* tree;
            ~Release() { tree->Destroy(); }
        } release{again};
        ASSERT_EQ(again->Init(&dstDev, nullptr, false), api::kOk);
        ASSERT_EQ(again->ScanFS(0x1B, 1, nullptr, nullptr), api::kOk) << env.Lines();
        NameNode* root = again->rootNodePtr != nullptr ? again->rootNodePtr : &again->rootNode;
        NameNode* a = again->FindNameNode(root, 1, "a", false, false, true);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->info->modTime, modTimeBefore);
    }
    env.registry->SaveInterface(api::kSvcTime, nullptr);
}

}  // namespace
