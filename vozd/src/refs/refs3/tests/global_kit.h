// What the global-allocator, strategy and analyzer tests share: a volume
// object without a device whose geometry and storage tiers the test sets
// (our formatter makes no tiered volume, and a test needs volumes of many
// 64 MiB slots without their bytes), with a transaction context over it.
#pragma once

#include <cstdint>

#include "enginetest/engine_services.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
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

}  // namespace global_test
