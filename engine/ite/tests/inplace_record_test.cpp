// The in-place run and its restart, on a hand-built plan: a copy list whose
// targets are its own sources (a cycle, and a long chain of one-cluster moves),
// saved blocks over a source cluster, a tail cluster and a zero-filled chain.
// Every run is cut after its k-th write (volume and temporary device share
// the budget, unflushed writes are lost), restarted, and must end with the
// bytes of an uncut run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "ite/inplace_record.h"
#include "ite/rw_views.h"
#include "ite/swap_rwblock.h"
#include "ite/tests/fixture_tree.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"

namespace {

using testing_dev::CutDevice;
using testing_dev::MemDevice;
using testing_services::EngineServices;
using namespace ite;

constexpr uint32_t kSector = 512;
constexpr uint64_t kCluster = 4096;
constexpr uint32_t kSpc = 8;
constexpr uint32_t kReserved = 16;
constexpr uint64_t kVolumeBytes = 4 << 20;
constexpr uint64_t kClusters = (kVolumeBytes / kSector - kReserved) / kSpc;
constexpr uint64_t kTmpBytes = 6 << 20;

struct Chain {
    uint32_t scls;
    uint16_t soff;
    uint32_t dcls;
    uint16_t doff;
    uint32_t units;  // 512-byte units
};

struct Saved {
    uint64_t sector;
    uint32_t sectors;
    uint8_t fill;
};

uint64_t ClusterByte(uint64_t cluster) {
    return (uint64_t(kReserved) + cluster * kSpc) * kSector;
}

std::vector<Chain> Chains() {
    std::vector<Chain> c = {
        {40, 0, 10, 0, 40},         // 40..44 -> 10..14
        {10, 0, 20, 0, 80},         // 10..19 -> 20..29
        {20, 0, 40, 0, 80},         // 20..29 -> 40..49: a cycle with the first
        {50, 3, 60, 1, 10},         // a piece inside clusters, under a saved block
        {kNoCluster, 0, 70, 0, 8},  // zeros
    };
    // One-cluster moves over three batches, the early ones landing on the
    // sources of later ones.
    for (uint32_t i = 0; i < 300; ++i)
        c.push_back({760 - i, 0, 450 + i, 0, 8});
    return c;
}

// A second stage written into a window of the volume from cluster 790: it
// reads clusters the first stage overwrote, and its own targets.
constexpr uint64_t kWindowCluster = 790;
constexpr uint64_t kWindowSector = kReserved + kWindowCluster * kSpc;
std::vector<Chain> WindowChains() {
    return {{785, 0, 1, 0, 80}, {600, 0, 20, 0, 32}};
}
// A file of the new tree whose data wait for a raw write: 1000 bytes into
// cluster 80.
constexpr uint64_t kDelayedCluster = 80;
constexpr uint32_t kDelayedBytes = 1000;
constexpr uint8_t kDelayedFill = 0xD7;

std::vector<Saved> SavedBlocks() {
    return {{0, 2, 0xB0},
            {kReserved, 16, 0xB1},
            {kReserved + 50 * kSpc, 8, 0xB2},
            {kReserved + 755 * kSpc + 2, 3, 0xB3}};
}

std::vector<uint8_t> Original() {
    std::vector<uint8_t> v(kVolumeBytes);
    for (uint64_t i = 0; i < v.size(); ++i)
        v[i] = uint8_t((i * 2654435761u) >> 13) ^ uint8_t(i >> 9);
    return v;
}

// The volume a finished run leaves, outside the clusters it may use for swap.
std::vector<uint8_t> Model(const std::vector<uint8_t>& original) {
    std::vector<uint8_t> v = original;
    for (const Saved& s : SavedBlocks())
        std::fill_n(v.begin() + long(s.sector * kSector), s.sectors * kSector, s.fill);
    for (const Chain& c : Chains()) {
        const uint64_t n = uint64_t(c.units) * 512;
        const uint64_t d = ClusterByte(c.dcls) + c.doff * 512u;
        for (uint64_t i = 0; i < n; ++i)
            v[d + i] = c.scls == kNoCluster ? 0 : original[ClusterByte(c.scls) + c.soff * 512u + i];
        const uint64_t end = d + n, sectorEnd = (end + kSector - 1) / kSector * kSector;
        std::fill(v.begin() + long(end), v.begin() + long(sectorEnd), 0);
    }
    std::fill(v.begin() + long(ClusterByte(14) + 1000), v.begin() + long(ClusterByte(15)), 0);
    for (const Chain& c : WindowChains()) {
        const uint64_t d = ClusterByte(kWindowCluster + c.dcls);
        for (uint64_t i = 0; i < uint64_t(c.units) * 512; ++i)
            v[d + i] = original[ClusterByte(c.scls) + i];
    }
    std::fill_n(v.begin() + long(ClusterByte(kDelayedCluster)), kDelayedBytes, kDelayedFill);
    std::fill_n(v.begin() + long(ClusterByte(kDelayedCluster) + kDelayedBytes),
                kCluster - kDelayedBytes, 0);
    return v;
}

enum class Area { kTmp, kFree, kNone };

class InPlaceRun : public ::testing::Test {
public:
    // One run over `volume` and `tmp`, cut after `budget` writes (< 0: none).
    Result Run(Area area, MemDevice* volume, MemDevice* tmp, int64_t budget, bool withTmp = true) {
        int64_t left = budget;
        CutDevice vol(volume), tmpCut(tmp);
        for (CutDevice* d : {&vol, &tmpCut}) {
            d->dropUnflushed = true;
            if (budget >= 0)
                d->shared = &left;
        }
        UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
        if (tree == nullptr)
            return api::kErrNoMemory;
        tree->sectorSize = kSector;
        tree->clusterSize = kCluster;
        tree->sectorsPerCluster = kSpc;
        tree->reservedSectors = kReserved;
        tree->totalClusters = kClusters;
        tree->totalSectors = kVolumeBytes / kSector;
        tree->breakFlag = breakAsked;
        tree->copyList.Attach(env.mm, tree->log);
        tree->tailClusters.Attach(env.mm);
        Result r = tree->copyList.Init(false, kCluster, kCluster, kReserved, kReserved, 0,
                                       kVolumeBytes / kSector);
        for (const Chain& c : Chains()) {
            const SCopyChain chain{nullptr, nullptr, c.scls, c.dcls, c.units * 2, c.soff, c.doff};
            if (r == api::kOk)
                r = tree->copyList.AddCopyChain(&chain);
        }
        SCopyList window;
        window.Attach(env.mm, tree->log);
        if (r == api::kOk)
            r = window.Init(false, kCluster, kCluster, kReserved, 0, -int64_t(kWindowSector),
                            kVolumeBytes / kSector);
        for (const Chain& c : WindowChains()) {
            const SCopyChain chain{nullptr, nullptr, c.scls, c.dcls, c.units * 2, c.soff, c.doff};
            if (r == api::kOk)
                r = window.AddCopyChain(&chain);
        }
        STailClusters tails;
        tails.Attach(env.mm);
        if (r == api::kOk)
            r = tails.Add(14, 1000);
        // What the copy still reads, and what the new file system uses.
        if (r == api::kOk)
            r = tree->bitmap.Init(kClusters, 0x10000, nullptr, nullptr);
        CIteBitmap target;
        target.Attach(env.mm, static_cast<api::ILog*>(env.log));
        if (r == api::kOk)
            r = target.Init(kClusters, 0x10000, nullptr, nullptr);
        for (const Chain& c : Chains()) {
            const uint64_t n = (c.soff * 512u + c.units * 512u + kCluster - 1) / kCluster;
            if (r == api::kOk && c.scls != kNoCluster)
                r = tree->bitmap.IncludeRange(c.scls, n);
            const uint64_t m = (c.doff * 512u + c.units * 512u + kCluster - 1) / kCluster;
            if (r == api::kOk)
                r = target.IncludeRange(c.dcls, m);
        }
        for (const Chain& c : WindowChains()) {
            if (r == api::kOk)
                r = tree->bitmap.IncludeRange(c.scls, c.units / kSpc);
            if (r == api::kOk)
                r = target.IncludeRange(kWindowCluster + c.dcls, c.units / kSpc);
        }
        if (r == api::kOk)
            r = target.IncludeRange(kDelayedCluster, 1);
        // The new tree and the data of its file, held back.
        UFileTree* newTree = ITE_GetFileTree(env.mm, env.registry);
        if (newTree == nullptr)
            return api::kErrNoMemory;
        fixture::Build(newTree, {{"held.bin", 40, fixture::kRootId, false, kDelayedBytes, 0}});
        fixture::AddRuns(newTree, 40, {{uint32_t(kDelayedCluster), 1}});
        tree->dstTree = newTree;
        std::vector<uint8_t> held(kDelayedBytes, kDelayedFill);
        auto* w = static_cast<UFileTree::DelayedWrite*>(
            env.mm->Malloc(sizeof(UFileTree::DelayedWrite), 1u));
        *w = {nullptr, nullptr, 40, held.data(), kDelayedBytes, 0};
        tree->delayedWrites = tree->delayedTail = w;
        for (const Saved& s : SavedBlocks()) {
            if (r == api::kOk && s.sector >= kReserved)
                r = target.IncludeRange((s.sector - kReserved) / kSpc,
                                        (s.sectors + kSpc - 1) / kSpc + 1);
        }
        tree->dstSectorsPerCluster = kSpc;
        tree->dstClusterSize = kCluster;
        tree->dstReserved = kReserved;
        if (r == api::kOk)
            r = tree->MarkBitmapUsedSpace(nullptr, &target, true, false);

        CProtectedRWBlock view(env.mm, static_cast<api::ILog*>(env.log), &vol, nullptr, true);
        for (const Saved& s : SavedBlocks()) {
            std::vector<uint8_t> data(s.sectors * kSector, s.fill);
            if (r == api::kOk)
                r = view.WriteBytes(s.sector * kSector, data.data(), data.size(), 0);
        }
        api::ILog* log = static_cast<api::ILog*>(env.log);
        CShiftRWBlock tmpArea(&tmpCut, 0);
        CFreeRWBlock freeArea(&vol, env.mm, kReserved, kCluster, &target, log);
        api::IDeviceRWBlock* areaDevice =
            area == Area::kTmp ? static_cast<api::IDeviceRWBlock*>(&tmpArea) : &freeArea;
        CSwapRWBlock swap(&vol, env.mm, log, areaDevice);
        tree->swapBlock = area != Area::kNone ? &swap : nullptr;
        tree->directReadDevice =
            area != Area::kNone ? static_cast<api::IDeviceRWBlock*>(&swap) : &vol;
        tree->dstDevice = &vol;
        tree->dstSectorSize = kSector;
        InPlaceJob job;
        job.op = kInPlaceConvert;
        job.volume = &vol;
        job.tmp = withTmp ? &tmpCut : nullptr;
        job.view = &view;
        CShiftRWBlock windowDevice(&vol, int64_t(kWindowSector));
        job.stageCount = 2;
        job.stages[0] = {&tree->copyList, newTree, &tails, &vol, 0};
        job.stages[1] = {&window, nullptr, nullptr, &windowDevice, kWindowSector};
        if (r == api::kOk)
            r = tree->RunInPlace(job);
        if (r != api::kOk && budget < 0 && std::getenv("ORV_TEST_LOG") != nullptr)
            std::fprintf(stderr, "%s\n", env.Lines().c_str());
        writes = vol.writes + tmpCut.writes;
        volumeWrites = vol.accepted;
        tree->swapBlock = nullptr;
        tree->directReadDevice = nullptr;
        tree->dstDevice = nullptr;
        tree->dstTree = nullptr;
        tree->Destroy();
        newTree->Destroy();
        return r;
    }

    EngineServices env{false};
    bool breakAsked = false;  // the user asks to break at the first question
    int64_t writes = 0;
    int64_t volumeWrites = 0;
};

// The clusters free in the new file system may hold the swap; the rest of
// the volume must be the model's.
void ExpectModel(const std::vector<uint8_t>& got, const std::vector<uint8_t>& model,
                 bool ignoreFree) {
    std::vector<bool> free(kClusters, ignoreFree);
    for (const Chain& c : Chains()) {
        for (uint64_t k = 0; k < (c.doff * 512u + c.units * 512u + kCluster - 1) / kCluster; ++k)
            free[c.dcls + k] = false;
    }
    for (const Saved& s : SavedBlocks()) {
        if (s.sector >= kReserved)
            free[(s.sector - kReserved) / kSpc] = false;
    }
    for (const Chain& c : WindowChains()) {
        for (uint64_t k = 0; k < c.units / kSpc; ++k)
            free[kWindowCluster + c.dcls + k] = false;
    }
    free[kDelayedCluster] = false;
    for (uint64_t i = 0; i < got.size(); ++i) {
        if (i >= ClusterByte(0) && free[(i - ClusterByte(0)) / kCluster])
            continue;
        ASSERT_EQ(got[i], model[i]) << "byte 0x" << std::hex << i;
    }
}

TEST_F(InPlaceRun, UncutRunMovesEveryChainOverItsSources) {
    const std::vector<uint8_t> original = Original();
    for (Area area : {Area::kTmp, Area::kFree}) {
        SCOPED_TRACE(area == Area::kTmp ? "swap on tmp" : "swap in free clusters");
        MemDevice volume(kVolumeBytes, kSector), tmp(kTmpBytes, kSector);
        volume.bytes = original;
        ASSERT_EQ(Run(area, &volume, &tmp, -1), api::kOk);
        ExpectModel(volume.bytes, Model(original), area == Area::kFree);
        // Nothing is left pending.
        EXPECT_EQ(ITE_RestartInPlaceFs(env.registry, &volume, nullptr, &tmp),
                  api::kErrNoRestartRecord);
    }
}

// The fixture's chains read what earlier ones overwrite: without a swap the
// run would copy new data in place of old.
TEST_F(InPlaceRun, FixtureNeedsTheSwap) {
    const std::vector<uint8_t> original = Original();
    MemDevice volume(kVolumeBytes, kSector), tmp(kTmpBytes, kSector);
    volume.bytes = original;
    ASSERT_EQ(Run(Area::kNone, &volume, &tmp, -1), api::kOk);
    const std::vector<uint8_t> model = Model(original);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < model.size(); ++i)
        wrong += volume.bytes[i] != model[i];
    EXPECT_GT(wrong, 100u * kCluster) << "the fixture shows no overlap";
}

// Past the commit the run finishes forward: a break is not taken.
TEST_F(InPlaceRun, CommittedRunAsksNoBreakQuestion) {
    const std::vector<uint8_t> original = Original();
    MemDevice volume(kVolumeBytes, kSector), tmp(kTmpBytes, kSector);
    volume.bytes = original;
    breakAsked = true;
    ASSERT_EQ(Run(Area::kTmp, &volume, &tmp, -1), api::kOk);
    ExpectModel(volume.bytes, Model(original), false);
}

TEST_F(InPlaceRun, WithoutTemporaryDeviceNothingIsWritten) {
    MemDevice volume(kVolumeBytes, kSector), tmp(kTmpBytes, kSector);
    volume.bytes = Original();
    EXPECT_EQ(Run(Area::kFree, &volume, &tmp, -1, false), api::kErrNoRoom);
    EXPECT_EQ(volume.bytes, Original());
    EXPECT_EQ(volumeWrites, 0);
    // A temporary device too small for the record.
    MemDevice small(64 << 10, kSector);
    EXPECT_EQ(Run(Area::kFree, &volume, &small, -1), api::kErrNoRoom);
    EXPECT_EQ(volume.bytes, Original());
    EXPECT_EQ(volumeWrites, 0);
    EXPECT_EQ(ITE_RestartInPlaceFs(env.registry, &volume, nullptr, &small),
              api::kErrNoRestartRecord);
}

TEST_F(InPlaceRun, EveryCutFinishesOnRestart) {
    const std::vector<uint8_t> original = Original();
    for (Area area : {Area::kTmp, Area::kFree}) {
        SCOPED_TRACE(area == Area::kTmp ? "swap on tmp" : "swap in free clusters");
        MemDevice uncut(kVolumeBytes, kSector), uncutTmp(kTmpBytes, kSector);
        uncut.bytes = original;
        ASSERT_EQ(Run(area, &uncut, &uncutTmp, -1), api::kOk);
        const int64_t total = writes;
        ASSERT_GT(total, 20);
        int pending = 0, nothing = 0;
        for (int64_t k = 0; k < total; k += k < 48 ? 1 : 1 + total / 40) {
            SCOPED_TRACE("cut after write " + std::to_string(k));
            MemDevice volume(kVolumeBytes, kSector), tmp(kTmpBytes, kSector);
            volume.bytes = original;
            ASSERT_NE(Run(area, &volume, &tmp, k), api::kOk);
            const Result r = ITE_RestartInPlaceFs(env.registry, &volume, nullptr, &tmp);
            if (r == api::kErrNoRestartRecord) {
                // Cut before the commit: the volume was never written.
                ++nothing;
                ASSERT_EQ(volume.bytes, original);
                continue;
            }
            ASSERT_EQ(r, api::kOk);
            ++pending;
            ASSERT_TRUE(volume.bytes == uncut.bytes) << "restart differs from the uncut run";
            // A second restart has nothing left to do.
            ASSERT_EQ(ITE_RestartInPlaceFs(env.registry, &volume, nullptr, &tmp),
                      api::kErrNoRestartRecord);
        }
        EXPECT_GT(nothing, 0);
        EXPECT_GT(pending, total / 2);
        std::printf("%s: %lld writes, %d cuts before the commit, %d restarted\n",
                    area == Area::kTmp ? "tmp" : "free", static_cast<long long>(total), nothing,
                    pending);
    }
}

TEST_F(InPlaceRun, AnotherVolumesRecordIsRefused) {
    const std::vector<uint8_t> original = Original();
    MemDevice volume(kVolumeBytes, kSector), tmp(kTmpBytes, kSector);
    volume.bytes = original;
    ASSERT_EQ(Run(Area::kTmp, &volume, &tmp, -1), api::kOk);
    const std::vector<uint8_t> done = volume.bytes;
    const int64_t total = writes;

    volume.bytes = original;
    tmp.bytes.assign(kTmpBytes, 0);
    ASSERT_NE(Run(Area::kTmp, &volume, &tmp, total / 2), api::kOk);
    // Another size, another sector size, and one of the same size whose old
    // data differ.
    MemDevice other(kVolumeBytes * 2, kSector), otherSectors(kVolumeBytes, 4096),
        sameSize(kVolumeBytes, kSector);
    other.bytes.assign(other.bytes.size(), 0x5C);
    otherSectors.bytes.assign(otherSectors.bytes.size(), 0x5D);
    for (size_t i = 0; i < sameSize.bytes.size(); ++i)
        sameSize.bytes[i] = uint8_t(i * 7);
    for (MemDevice* d : {&other, &otherSectors, &sameSize}) {
        const std::vector<uint8_t> before = d->bytes;
        EXPECT_EQ(ITE_RestartInPlaceFs(env.registry, d, nullptr, &tmp), api::kErrInvalid);
        EXPECT_TRUE(d->bytes == before);
    }
    // The record stays for its own volume, and a new run on the device is
    // refused while it is pending.
    MemDevice fresh(kVolumeBytes, kSector);
    fresh.bytes = original;
    EXPECT_EQ(Run(Area::kTmp, &fresh, &tmp, -1), api::kErrExists);
    EXPECT_EQ(fresh.bytes, original);
    ASSERT_EQ(ITE_RestartInPlaceFs(env.registry, &volume, nullptr, &tmp), api::kOk);
    EXPECT_TRUE(volume.bytes == done);
}

TEST_F(InPlaceRun, DamagedRecordIsRefusedWithNothingWritten) {
    const std::vector<uint8_t> original = Original();
    MemDevice volume(kVolumeBytes, kSector), tmp(kTmpBytes, kSector);
    volume.bytes = original;
    ASSERT_EQ(Run(Area::kTmp, &volume, &tmp, -1), api::kOk);
    const int64_t total = writes;
    volume.bytes = original;
    tmp.bytes.assign(kTmpBytes, 0);
    ASSERT_NE(Run(Area::kTmp, &volume, &tmp, total / 2), api::kOk);
    // The journal starts right above the plan: the last byte of the plan
    // that is not padding lies below its first sector.
    const std::vector<uint8_t> cut = volume.bytes;
    uint64_t journal = 0;
    for (uint64_t i = kTmpBytes / 4; i < kTmpBytes && journal == 0; i += 512) {
        if (std::memcmp(tmp.bytes.data() + i, "ORVINPJ1", 8) == 0)
            journal = i;
    }
    ASSERT_GT(journal, 0u);
    uint64_t at = journal - 1;
    while (at > 0 && tmp.bytes[at] == 0)
        --at;
    tmp.bytes[at] ^= 0x40;
    EXPECT_EQ(ITE_RestartInPlaceFs(env.registry, &volume, nullptr, &tmp), api::kErrBadData);
    EXPECT_EQ(volume.bytes, cut);
}

}  // namespace
