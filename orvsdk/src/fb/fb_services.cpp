/*
 * Holds one table of engine function pointers for the process and forwards each FBService call
 * through it. A null entry turns its call into a fixed failure or a no-op, so callers need no
 * check of their own before the first registration.
 */
#include "fb/fb_services.h"

#include "core/api/result_codes.h"

namespace FB {

namespace {
FB_ENGINE_SERVICES g_services;
}

void FBSetEngineServices(const FB_ENGINE_SERVICES* services) {
    g_services = services != nullptr ? *services : FB_ENGINE_SERVICES{};
}

const FB_ENGINE_SERVICES& FBGetEngineServices() {
    // A reference to the live table, not a copy: a later FBSetEngineServices shows through it.
    return g_services;
}

api::IDeviceRWBlock* FBServiceGetArcRWBlock(uint64_t* archiveHandle, uint64_t archiveId,
                                            const char* path, const char* password, uint32_t disk,
                                            uint32_t partition, int32_t usePartition) {
    // Cleared first so that the handle reads 0 when no entry is registered.
    if (archiveHandle != nullptr) {
        *archiveHandle = 0;
    }
    if (g_services.getArcRWBlock == nullptr) {
        return nullptr;
    }
    return g_services.getArcRWBlock(archiveHandle, archiveId, path, password, disk, partition,
                                    usePartition);
}

void FBServiceReleaseArcRWBlock(api::IDeviceRWBlock* block, uint64_t archiveHandle) {
    if (g_services.releaseArcRWBlock != nullptr) {
        g_services.releaseArcRWBlock(block, archiveHandle);
    }
}

uint32_t FBServiceAct(uint32_t code, void* record, uint64_t length) {
    if (g_services.act == nullptr) {
        return api::kFbNotSupported;
    }
    return g_services.act(code, record, length);
}

COperStatistic* FBServiceOperStatistic() {
    return g_services.operStatistic != nullptr ? g_services.operStatistic() : nullptr;
}

}  // namespace FB
