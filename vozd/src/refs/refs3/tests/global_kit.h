// What the global-allocator, strategy and analyzer tests share: a volume
// object without a device whose geometry and storage tiers the test sets
// (our formatter makes no tiered volume, and a test needs volumes of many
// 64 MiB slots without their bytes), with a transaction context over it.
#pragma once

#include <cstdint>

#include "enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_region.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_strategy.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace global_test {

class GeometryVolume : public VOZD::CFileSystemRefs {
public:
    GeometryVolume(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::IBaseLog* log)
        : CFileSystemRefs(mm, sm, nullptr, log) {}

    // Clusters of clusterSize bytes (4 KiB or 64 KiB); false otherwise.
    bool SetGeometry(uint32_t clusterSize, uint64_t clusters) {
        m_clusterSize = clusterSize;
        m_clusterCount = clusters;
        return InitInternals();
    }
    void SetTiers(uint32_t count, VOZD::TIER_MEDIA_TYPE defaultTier, VOZD::CmsRangeMap* map) {
        m_tierCount = count;
        m_defaultTier = defaultTier;
        m_tierMap = map;
    }
    void SetGlobal(VOZD::CmsGlobalAllocator* global) { m_globalAllocator = global; }
};

// A GeometryVolume with its transaction context.
class Fixture {
public:
    Fixture(uint32_t clusterSize, uint64_t clusters) {
        fs = new (static_cast<api::IBaseMemoryManager*>(&memory))
            GeometryVolume(&memory, services.strings, services.log);
        if (fs == nullptr || !fs->SetGeometry(clusterSize, clusters)) {
            return;
        }
        void* block = memory.Malloc(sizeof(VOZD::CmsTrCtx), api::kMallocZero);
        if (block == nullptr) {
            return;
        }
        ctx = new (block) VOZD::CmsTrCtx(fs, &memory, services.log);
        if (ctx->Init() != api::kOk) {
            return;
        }
        fs->SetVolumeContext(ctx);
        VOZD::Refs3InstallUndoHandlers();
        m_ok = true;
    }
    ~Fixture() {
        memory.allow = -1;
        if (ctx != nullptr) {
            fs->SetVolumeContext(nullptr);
            ctx->~CmsTrCtx();
            memory.Free(ctx);
        }
        if (fs != nullptr) {
            fs->SetTiers(1, VOZD::TierMediaAny, nullptr);
            fs->SetGlobal(nullptr);
            fs->Destroy();
        }
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    bool ok() const { return m_ok; }

    testing_services::EngineServices services;
    refs3_test::GateMemory memory{services.mm};
    GeometryVolume* fs = nullptr;
    VOZD::CmsTrCtx* ctx = nullptr;

private:
    bool m_ok = false;
};

// A Fixture with a global allocator over its own table, whose pages come
// from the kit's bitmap allocator (which serves as the small and container
// allocators too), the identity container and a metadata strategy whose
// bands the test sets up. Regions are added straight to the table.
class GlobalFixture : public Fixture {
public:
    GlobalFixture(uint32_t clusterSize, uint64_t clusters) : Fixture(clusterSize, clusters) {
        if (!ok()) {
            return;
        }
        m_ready = false;
        api::IBaseMemoryManager* mm = &memory;
        const uint32_t perPage = fs->GetClustersPerMetadataPage();
        pages = new (mm) refs3_test::BitmapAllocator(mm, clusters, perPage);
        container = new (mm) VOZD::CmsVolumeContainer(mm, fs, fs->GetRegionGranularity(), 0, false);
        global = new (mm) VOZD::CmsGlobalAllocator(mm, fs, fs->GetRegionGranularity(), perPage);
        strategy = new (mm) VOZD::CmsMetadataSearchStrategy(mm, fs);
        if (pages == nullptr || container == nullptr || global == nullptr || strategy == nullptr) {
            return;
        }
        strategy->AttachMetadataMap(new (mm) VOZD::CmsRangeMap(mm, VOZD::CmsRangeMap::kEqualValue));
        pages->MarkAllocated(0, 16);
        fs->SetVolumeContainer(container);
        fs->SetAllocators(pages, global, pages);
        fs->SetGlobal(global);
        global->SetSearchStrategy(strategy);
        VOZD::RANGE runs[4];
        uint64_t hint = 0;
        if (pages->AllocateLcns(ctx, runs, VOZD::RANGE{0, perPage}, 0x4, VOZD::TierMediaAny,
                                &hint) != api::kOk) {
            return;
        }
        VOZD::LcnTuple tuple{};
        for (uint32_t i = 0; i < perPage; ++i) {
            tuple.Lcn[i] = runs[0].Start + i;
        }
        if (VOZD::CmsCowRootComposite::Create(fs, nullptr, tuple, perPage, &composite) !=
            api::kOk) {
            return;
        }
        const VOZD::SmsBigIdentifier id{0, VOZD::kRefs3GlobalAllocatorTable};
        if (global->InitializeAllocator(ctx, composite, pages, nullptr,
                                        VOZD::kRefs3GlobalAllocatorTable, &id, false,
                                        VOZD::TierMediaAny) != api::kOk) {
            return;
        }
        m_ready = true;
    }
    ~GlobalFixture() {
        // What the test left in the transaction goes while its allocator lives.
        ctx->Abort();
        if (global != nullptr) {
            global->Release();
        }
        if (composite != nullptr) {
            composite->Release();
        }
        if (strategy != nullptr) {
            strategy->Destroy();
        }
        fs->SetAllocators(nullptr, nullptr, nullptr);
        fs->SetGlobal(nullptr);
        fs->SetVolumeContainer(nullptr);
        if (container != nullptr) {
            container->Destroy();
        }
        if (pages != nullptr) {
            pages->Release();
        }
    }

    bool ready() const { return m_ready; }

    // A row of the table: a free or allocated range row, or a bitmap row
    // whose `sub` clusters are the allocated (or, with free set, the free)
    // part. Counted in the summary.
    api::Result AddRange(uint64_t start, uint64_t length, bool free, uint16_t extra = 0) {
        return VOZD::CmsRegionFactory::CreateRegion(
            ctx, global->GetTable(), nullptr, global, VOZD::RANGE{start, length},
            uint16_t(VOZD::kRefs3RegionRange | extra),
            free ? 0u : VOZD::CmsRegionFactory::kCreateAllocated, nullptr, nullptr, nullptr,
            nullptr);
    }
    api::Result AddBitmap(uint64_t start, uint64_t length, const VOZD::RANGE& sub, bool subFree) {
        return VOZD::CmsRegionFactory::CreateRegion(
            ctx, global->GetTable(), nullptr, global, VOZD::RANGE{start, length},
            VOZD::kRefs3RegionBitmap, subFree ? VOZD::CmsRegionFactory::kCreateSubRangeFree : 0u,
            &sub, nullptr, nullptr, nullptr);
    }
    bool Allocated(const VOZD::RANGE& range) {
        bool any = false;
        const api::Result st = global->IsAnyAllocated(ctx, range, &any, 1, 1);
        EXPECT_EQ(st, api::kOk);
        return any;
    }

    refs3_test::BitmapAllocator* pages = nullptr;
    VOZD::CmsVolumeContainer* container = nullptr;
    VOZD::CmsGlobalAllocator* global = nullptr;
    VOZD::CmsMetadataSearchStrategy* strategy = nullptr;
    VOZD::CmsCowRootComposite* composite = nullptr;

private:
    bool m_ready = false;
};

}  // namespace global_test
