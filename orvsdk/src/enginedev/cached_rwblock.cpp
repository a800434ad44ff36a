#include "cached_rwblock.h"

#include "core/api/interface.h"
#include "runtime/error_text.h"
#include "runtime/services.h"
#include "rwmgm/rwcontrol.h"

namespace {

// Cache blocks of 64 KiB, 4096 data blocks, no metadata blocks.
constexpr uint32_t kCacheBlockSize = 0x10000;
constexpr uint64_t kCacheDataBlocks = 4096;
constexpr uint64_t kCacheMetaDataBlocks = 0;

// Used from the engine's act thread only.
rwmgm::IRWBlockManager* g_manager = nullptr;

api::IInterface* Registry() {
    return static_cast<api::IInterface*>(VOZD_GetInterface(0));
}

}  // namespace

uint32_t Create_RwMgm_RWBlockManager() {
    if (g_manager != nullptr) {
        return 0;
    }
    api::Result r = rwcontrol::CreateRWControl(Registry(), &g_manager, kCacheBlockSize,
                                               kCacheDataBlocks, kCacheMetaDataBlocks);
    if (r != api::kOk) {
        g_manager = nullptr;
    }
    return MapVozError(static_cast<int32_t>(r));
}

void Destroy_RwMgm_RWBlockManager() {
    if (g_manager != nullptr) {
        g_manager->Destroy();
        g_manager = nullptr;
    }
}

void Destroy_EsxRwblock_RWBlockManager() {}

api::IDeviceRWBlock* CreateCachedRWBlock(api::IDeviceRWBlock* device) {
    if (device == nullptr || (g_manager == nullptr && Create_RwMgm_RWBlockManager() != 0)) {
        return nullptr;
    }
    api::IInterface* registry = Registry();
    if (registry == nullptr) {
        return nullptr;
    }
    // The cache's workers come from the library's thread service for the
    // time of this call only.
    registry->SaveInterface(api::kSvcThreadFactory, VOZD_GetThreadService());
    api::IDeviceRWBlock* cached = nullptr;
    api::Result r = g_manager->CreateRWBlock(rwmgm::kOptCached, nullptr, registry, device, &cached);
    registry->SaveInterface(api::kSvcThreadFactory, nullptr);
    return r == api::kOk ? cached : nullptr;
}
