#include "vozd/src/manager/vozd_services.h"

#include "vozd/src/manager/vozd_manager.h"

namespace {

VOZDEngineHooks g_hooks = {};

}  // namespace

void VOZD_SetEngineHooks(const VOZDEngineHooks* hooks) {
    g_hooks = hooks != nullptr ? *hooks : VOZDEngineHooks{};
}

const VOZDEngineHooks& VOZD_GetEngineHooks() {
    return g_hooks;
}

void* VOZD_GetInterface(uint32_t id) {
    CVOZDManager* manager = VOZDManager();
    return manager != nullptr ? manager->GetInterface(id) : nullptr;
}

api::IMutex* VOZD_GetMutex() {
    return nullptr;
}

void* VOZD_GetThreadService() {
    return nullptr;
}

void* VOZD_GetEvent() {
    return nullptr;
}

void VOZD_FreeDedupService() {}
