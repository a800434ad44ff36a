#include "vozd/src/vozd_services.h"

namespace {

VOZDEngineHooks g_hooks = {};

}  // namespace

void VOZD_SetEngineHooks(const VOZDEngineHooks* hooks) {
    g_hooks = hooks != nullptr ? *hooks : VOZDEngineHooks{};
}

const VOZDEngineHooks& VOZD_GetEngineHooks() {
    return g_hooks;
}

void* VOZD_GetInterface(uint32_t) {
    // The library's manager, which creates the registry and its services,
    // is not part of this build; callers go on without the services.
    return nullptr;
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
