// The swap device, the free-cluster device, the swap-space estimate and the
// marking of the clusters the swap must not take.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "enginetest/message_sink.h"
#include "ite/swap_rwblock.h"
#include "ite/tests/fixture_tree.h"
#include "ite/ufile_tree.h"

namespace {

using testing_dev::MemDevice;
using testing_services::EngineServices;
using namespace ite;

constexpr uint32_t kSector = 512;

void Fill(MemDevice& d, uint8_t salt) {
    for (size_t i = 0; i < d.bytes.size(); ++i)
        d.bytes[i] = uint8_t(i / kSector * 7 + salt);
}

class SwapDevices : public ::testing::Test {
public:
    api::ILog* Log() { return static_cast<api::ILog*>(env.log); }
    EngineServices env{false};
};

TEST_F(SwapDevices, SwappedSectorsReadOldDataAfterTheVolumeIsOverwritten) {
    MemDevice volume(64 * kSector, kSector), area(64 * kSector, kSector);
    Fill(volume, 1);
    const std::vector<uint8_t> old = volume.bytes;
    CSwapRWBlock swap(&volume, env.mm, Log(), &area);
    uint64_t at = 10;
    ASSERT_EQ(swap.SwapBlocks(at, 8), api::kOk);
    EXPECT_EQ(swap.used, 8u);
    // An overlapping swap keeps only the new part, after the first.
    at = 14;
    ASSERT_EQ(swap.SwapBlocks(at, 8), api::kOk);
    EXPECT_EQ(swap.used, 12u);
    EXPECT_TRUE(swap.IsSwapped(10, 12));
    EXPECT_FALSE(swap.IsSwapped(9, 2));
    // A range already kept writes nothing more.
    at = 12;
    ASSERT_EQ(swap.SwapBlocks(at, 4), api::kOk);
    EXPECT_EQ(swap.used, 12u);

    std::memset(volume.bytes.data(), 0xEE, volume.bytes.size());
    std::vector<uint8_t> got(30 * kSector);
    // From a byte inside sector 5 to one inside sector 34.
    ASSERT_EQ(swap.ReadBytes(5 * kSector + 100, got.data(), got.size(), 0), api::kOk);
    for (size_t i = 0; i < got.size(); ++i) {
        const uint64_t byte = 5 * kSector + 100 + i;
        const uint64_t sector = byte / kSector;
        const uint8_t want = sector >= 10 && sector < 22 ? old[byte] : 0xEE;
        ASSERT_EQ(got[i], want) << "byte " << byte;
    }
    // A prefetch moves nothing.
    EXPECT_EQ(swap.ReadBytes(0, nullptr, kSector, api::kRwPrefetch), api::kOk);
}

TEST_F(SwapDevices, SwapDeviceRefusesWritesAndAFullArea) {
    MemDevice volume(64 * kSector, kSector), area(64 * kSector, kSector);
    Fill(volume, 2);
    CSwapRWBlock swap(&volume, env.mm, Log(), &area);
    const std::vector<uint8_t> data(kSector, 0x11);
    EXPECT_EQ(swap.WriteBytes(0, data.data(), data.size(), 0), api::kErrNotSupported);
    EXPECT_EQ(volume.bytes[0], 2);
    swap.limit = 6;
    uint64_t at = 0;
    EXPECT_EQ(swap.SwapBlocks(at, 8), api::kErrNoRoom);
    EXPECT_EQ(swap.used, 0u);
    // Without a swap device nothing is kept, and that is no failure.
    CSwapRWBlock none(&volume, env.mm, Log(), nullptr);
    EXPECT_EQ(none.SwapBlocks(at, 8), api::kOk);
    EXPECT_FALSE(none.IsSwapped(0, 1));
}

TEST_F(SwapDevices, FreeDeviceTakesOnlyFreeClustersAndReadsWhatWasWritten) {
    // 4 KiB clusters from sector 16, 40 clusters; every third one used.
    constexpr uint64_t kClusters = 40, kSpc = 8, kStart = 16;
    MemDevice volume((kStart + kClusters * kSpc) * kSector, kSector);
    CIteBitmap used;
    used.Attach(env.mm, Log());
    ASSERT_EQ(used.Init(kClusters, 4096, nullptr, nullptr), api::kOk);
    ASSERT_EQ(used.IncludeRange(0, 2), api::kOk);
    for (uint64_t c = 2; c < kClusters; c += 3)
        ASSERT_EQ(used.IncludeRange(c, 1), api::kOk);
    Fill(volume, 3);
    const std::vector<uint8_t> before = volume.bytes;
    CFreeRWBlock dev(&volume, env.mm, kStart, 4096, &used, Log());
    EXPECT_EQ(dev.nextCluster, 3u);

    std::vector<uint8_t> data(5 * 4096 + 2 * kSector);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13 + 5);
    ASSERT_EQ(dev.WriteBytes(0, data.data(), data.size(), 0), api::kOk);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(dev.ReadBytes(0, back.data(), back.size(), 0), api::kOk);
    EXPECT_EQ(back, data);
    // Past what was taken.
    EXPECT_EQ(dev.ReadBytes(dev.mapped * kSector, back.data(), kSector, 0), api::kErrInvalid);
    EXPECT_EQ(dev.ReadBytes(0, back.data(), size_t(dev.mapped + 1) * kSector, 0), api::kErrInvalid);
    // Every byte the device changed lies in a cluster free in the bitmap.
    for (size_t i = 0; i < volume.bytes.size(); ++i) {
        if (volume.bytes[i] == before[i])
            continue;
        ASSERT_GE(i, kStart * kSector);
        ASSERT_FALSE(used.IsUsed((i / kSector - kStart) / kSpc)) << "byte " << i;
    }
    // The bitmap is never marked: the device only moves its search on.
    EXPECT_EQ(used.Used(), 2u + 13u);

    // The free clusters run out: 40 - 15 = 25, of which 6 are taken.
    std::vector<uint8_t> big(20 * 4096);
    EXPECT_EQ(dev.WriteBytes(dev.mapped * kSector, big.data(), big.size(), 0), api::kErrNoRoom);
}

// A tree of 64 source clusters of 4 KiB from sector 16.
class SwapSpace : public ::testing::Test {
public:
    void SetUp() override {
        tree = ITE_GetFileTree(env.mm, env.registry);
        ASSERT_NE(tree, nullptr);
        tree->msg = &sink;
        tree->sectorSize = kSector;
        tree->clusterSize = 4096;
        tree->sectorsPerCluster = 8;
        tree->reservedSectors = 16;
        tree->totalClusters = 64;
        ASSERT_EQ(tree->bitmap.Init(64, 4096, nullptr, nullptr), api::kOk);
        tree->copyList.Attach(env.mm, tree->log);
        ASSERT_EQ(tree->copyList.Init(false, 4096, 4096, 16, 16, 0, 16 + 64 * 8), api::kOk);
    }
    void TearDown() override {
        if (tree != nullptr)
            tree->Destroy();
    }
    void Add(uint32_t scls, uint32_t dcls, uint32_t clusters) {
        const SCopyChain c{nullptr, nullptr, scls, dcls, clusters * 8 * 2, 0, 0};
        ASSERT_EQ(tree->copyList.AddCopyChain(&c), api::kOk);
        if (scls != kNoCluster) {
            ASSERT_EQ(tree->bitmap.IncludeRange(scls, clusters), api::kOk);
        }
    }

    EngineServices env{false};
    testing_dev::MessageSink sink;
    UFileTree* tree = nullptr;
};

TEST_F(SwapSpace, WindowMapsTargetSectorsOntoSourceClusters) {
    uint64_t first = 0, end = 0;
    struct Case {
        int64_t shift;
        uint64_t sector, count;
        bool any;
        uint64_t first, end;
    } cases[] = {
        {0, 0, 16, false, 0, 0},  // before cluster 0
        {0, 8, 9, true, 0, 1},    // reaches into cluster 0
        {0, 16, 8, true, 0, 1},
        {0, 20, 8, true, 0, 2},              // straddles two clusters
        {0, 16 + 62 * 8, 64, true, 62, 64},  // clipped to the volume
        {0, 16 + 70 * 8, 8, false, 0, 0},
        {0, 30, 0, false, 0, 0},
        {80, 16 + 80, 8, true, 0, 1},  // the source lies 80 sectors into the target
        {-40, 0, 8, true, 3, 4},       // the target lies 40 sectors into the source
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("shift " + std::to_string(c.shift) + " sector " + std::to_string(c.sector));
        tree->shift = c.shift;
        ASSERT_EQ(tree->MapWindow(c.sector, c.count, &first, &end), c.any);
        if (c.any) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(end, c.end);
        }
    }
}

TEST_F(SwapSpace, CalcSwapSpaceCountsTargetsAndClaimsSourcesOnce) {
    Add(10, 20, 4);  // onto sources of the next
    Add(20, 30, 4);
    Add(20, 40, 2);  // reads clusters the previous chain claimed
    Add(kNoCluster, 50, 1);
    std::vector<std::pair<uint64_t, uint32_t>> calls;
    auto fn = [](uint64_t sector, uint32_t count, void* context) -> Result {
        static_cast<std::vector<std::pair<uint64_t, uint32_t>>*>(context)->emplace_back(sector,
                                                                                        count);
        return api::kOk;
    };
    ASSERT_EQ(tree->copyList.CalcSwapSpace(kSector, fn, &calls), api::kOk);
    // One target cluster more than the data: the estimate errs on the large side.
    const std::vector<std::pair<uint64_t, uint32_t>> want = {
        {16 + 20 * 8, 39}, {16 + 30 * 8, 39}, {16 + 40 * 8, 23}, {16 + 50 * 8, 15}};
    EXPECT_EQ(calls, want);
    std::vector<bool> first;
    for (SCopyChain* c = tree->copyList.First(); c != nullptr; c = tree->copyList.Next(c))
        first.push_back((c->len & 1) != 0);
    EXPECT_EQ(first, (std::vector<bool>{true, true, false, false}));
    // A failing callback ends the walk with its code.
    auto refuse = [](uint64_t, uint32_t, void*) -> Result { return api::kErrRead; };
    EXPECT_EQ(tree->copyList.CalcSwapSpace(kSector, refuse, nullptr), api::kErrRead);
    EXPECT_EQ(tree->copyList.CalcSwapSpace(0, fn, &calls), api::kErrInvalid);
}

TEST_F(SwapSpace, CheckSwapSpaceChoosesTheAreaOrNamesTheNeedInMiB) {
    // 300 clusters' worth of old data lie under the targets (a volume of
    // 512 clusters), over 1 MiB of need.
    tree->totalClusters = 512;
    ASSERT_EQ(tree->bitmap.Init(512, 4096, nullptr, nullptr), api::kOk);
    ASSERT_EQ(tree->copyList.Init(false, 4096, 4096, 16, 16, 0, 16 + 512 * 8), api::kOk);
    Add(200, 0, 150);
    Add(350, 150, 150);
    Add(0, 350, 150);
    CIteBitmap target;
    target.Attach(env.mm, tree->log);
    ASSERT_EQ(target.Init(512, 4096, nullptr, nullptr), api::kOk);
    ASSERT_EQ(target.IncludeRange(0, 500), api::kOk);  // 12 free
    // The old data under each target run, and one cluster past the second.
    const uint64_t needClusters = 150 + 101 + 150;
    struct Case {
        uint64_t tmpBytes;  // 0: no device
        uint64_t freeClusters;
        Result result;
        bool useTmp;
    } cases[] = {
        {8 << 20, 12, api::kOk, true},   {64 << 10, 500, api::kOk, false},
        {0, 500, api::kOk, false},       {64 << 10, 12, api::kErrNoRoom, false},
        {0, 12, api::kErrNoRoom, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("tmp " + std::to_string(c.tmpBytes) + " free " +
                     std::to_string(c.freeClusters));
        ASSERT_EQ(target.ExcludeRange(0, 512), api::kOk);
        ASSERT_EQ(target.IncludeRange(0, 512 - c.freeClusters), api::kOk);
        MemDevice tmp(c.tmpBytes != 0 ? c.tmpBytes : 512, kSector);
        sink.messages.clear();
        bool useTmp = !c.useTmp;
        EXPECT_EQ(tree->CheckSwapSpace(c.tmpBytes != 0 ? &tmp : nullptr, &target, 4096, nullptr,
                                       nullptr, &useTmp),
                  c.result);
        EXPECT_EQ(tree->swapClusters, needClusters);
        if (c.result == api::kOk) {
            EXPECT_EQ(useTmp, c.useTmp);
            EXPECT_TRUE(sink.messages.empty());
        } else {
            ASSERT_EQ(sink.messages.size(), 1u);
            // 1.57 MiB, in whole MiB.
            const std::string mib = "1MB";
            EXPECT_NE(sink.messages[0].find("Free up to " + mib), std::string::npos)
                << sink.messages[0];
        }
    }
}

TEST_F(SwapSpace, SwapBuffKeepsOnlyClustersStillToCopy) {
    MemDevice volume((16 + 64 * 8) * kSector, kSector), area(64 * 8 * kSector, kSector);
    Fill(volume, 4);
    CSwapRWBlock swap(&volume, env.mm, static_cast<api::ILog*>(env.log), &area);
    tree->swapBlock = &swap;
    ASSERT_EQ(tree->bitmap.IncludeRange(3, 2), api::kOk);
    ASSERT_EQ(tree->bitmap.IncludeRange(7, 1), api::kOk);
    // Clusters 2..8: only 3, 4 and 7 hold data still to be read.
    ASSERT_EQ(tree->SwapBuff(16 + 2 * 8, 7 * 8, false), api::kOk);
    EXPECT_EQ(swap.used, 3u * 8);
    EXPECT_TRUE(swap.IsSwapped(16 + 3 * 8, 16));
    EXPECT_TRUE(swap.IsSwapped(16 + 7 * 8, 8));
    EXPECT_FALSE(swap.IsSwapped(16 + 5 * 8, 1));
    // Before cluster 0 nothing is swapped.
    ASSERT_EQ(tree->SwapBuff(0, 16, false), api::kOk);
    EXPECT_EQ(swap.used, 3u * 8);
    tree->swapClusters = 0;
    ASSERT_EQ(tree->SwapBuff(16, 64 * 8, true), api::kOk);
    EXPECT_EQ(tree->swapClusters, 3u);
    EXPECT_EQ(UFileTree::s_EnumBuff(0, 1, nullptr), api::kErrInvalid);
    EXPECT_EQ(UFileTree::s_EnumBuffCalc(0, 1, nullptr), api::kErrInvalid);
    EXPECT_EQ(UFileTree::s_EnumBuffBmp(0, 1, nullptr), api::kErrInvalid);
    tree->swapBlock = nullptr;
}

TEST_F(SwapSpace, MarkingKeepsSourcesOutOfTheTargetsFreeClusters) {
    Add(10, 20, 4);
    Add(30, 40, 2);
    CIteBitmap target;
    target.Attach(env.mm, tree->log);
    ASSERT_EQ(target.Init(64, 4096, nullptr, nullptr), api::kOk);
    ASSERT_EQ(target.IncludeRange(20, 4), api::kOk);
    tree->dstReserved = 16;
    tree->dstSectorsPerCluster = 8;
    tree->dstClusterSize = 4096;
    struct Seen {
        uint64_t runs = 0, clusters = 0;
    } seen;
    target.SetChangeCallback(
        [](uint64_t, uint64_t count, int32_t used, void* context) {
            auto* s = static_cast<Seen*>(context);
            s->runs += used == 1;
            s->clusters += count;
        },
        &seen);
    ASSERT_EQ(tree->MarkBitmapUsedSpace(nullptr, &target, true, false), api::kOk);
    for (uint64_t c : {10, 11, 12, 13, 30, 31, 20, 23})
        EXPECT_TRUE(target.IsUsed(c)) << c;
    EXPECT_FALSE(target.IsUsed(14));
    EXPECT_FALSE(target.IsUsed(40));
    // Only the runs that were free are told.
    EXPECT_EQ(seen.runs, 2u);
    EXPECT_EQ(seen.clusters, 6u);
    // MarkBitmap stops at the bitmap's end.
    ASSERT_EQ(UFileTree::MarkBitmap(&target, 60, 100), api::kOk);
    EXPECT_TRUE(target.IsUsed(63));
    EXPECT_EQ(UFileTree::MarkBitmap(nullptr, 0, 1), api::kErrInvalid);
}

// The data half marks the clusters of files created in the target only;
// the target-use half marks the source clusters under the target's
// reserved area and under every cluster the target tree uses.
TEST_F(SwapDevices, MarkingOfDataAndOfTargetUse) {
    UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
    UFileTree* target = ITE_GetFileTree(env.mm, env.registry);
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(target, nullptr);
    fixture::Build(tree, {{"linked.bin", 20, fixture::kRootId, false, 3 * 4096, 0},
                          {"left.bin", 21, fixture::kRootId, false, 4096, 0},
                          {"sparse.bin", 22, fixture::kRootId, false, 3 * 4096, 0}});
    fixture::AddRuns(tree, 20, {{100, 2}, {200, 1}});
    fixture::AddRuns(tree, 21, {{300, 1}});
    fixture::AddRuns(tree, 22, {{kNoCluster, 2}, {400, 1}});
    tree->GetNameNode(20)->linkId = 120;
    tree->GetNameNode(22)->linkId = 122;
    CIteBitmap data;
    data.Attach(env.mm, Log());
    ASSERT_EQ(data.Init(1000, 4096, nullptr, nullptr), api::kOk);
    ASSERT_EQ(tree->MarkBitmapUsedSpace(&data, nullptr, false, false), api::kOk);
    for (uint64_t c : {100, 101, 200, 400})
        EXPECT_TRUE(data.IsUsed(c)) << c;
    EXPECT_FALSE(data.IsUsed(300));
    EXPECT_EQ(data.Used(), 4u);

    // Target: 64 sectors before its cluster 0, 2 KiB clusters, lying 32
    // sectors into the source; it uses its clusters 10..11.
    fixture::Build(target, {});
    target->totalClusters = 500;
    ASSERT_EQ(target->bitmap.Init(500, 4096, nullptr, nullptr), api::kOk);
    ASSERT_EQ(target->bitmap.IncludeRange(10, 2), api::kOk);
    tree->dstTree = target;
    tree->reservedSectors = 16;
    tree->dstReserved = 64;
    tree->dstSectorsPerCluster = 4;
    tree->shift = 32;
    CIteBitmap keep;
    keep.Attach(env.mm, Log());
    ASSERT_EQ(keep.Init(1000, 4096, nullptr, nullptr), api::kOk);
    ASSERT_EQ(tree->MarkBitmapUsedSpace(nullptr, &keep, false, true), api::kOk);
    // Target sectors [0, 64) are source sectors [-32, 32): clusters 0..1.
    // Target cluster 10 starts at target sector 104, source sector 72:
    // sectors 72..79 are cluster 7.
    for (uint64_t c : {0, 1, 7})
        EXPECT_TRUE(keep.IsUsed(c)) << c;
    EXPECT_EQ(keep.Used(), 3u);
    tree->dstTree = nullptr;
    target->Destroy();
    tree->Destroy();
}

}  // namespace
