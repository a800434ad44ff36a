#include "vozd_services.h"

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
