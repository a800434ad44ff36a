/*
 * Keeps borrowed pointers to the registry's owner and the file service. Lookups ask the owner for
 * its registry on every call, so no registry pointer is kept here.
 */
#include "runtime/services.h"

#include "core/api/interface.h"

namespace {

IServiceOwner* g_owner = nullptr;
api::IFileIo* g_files = nullptr;

}  // namespace

void SetServiceOwner(IServiceOwner* owner) {
    g_owner = owner;
}

void SetEngineFileService(api::IFileIo* files) {
    g_files = files;
}

api::IFileIo* GetEngineFileService() {
    return g_files;
}

void* VOZD_GetInterface(uint32_t id) {
    api::IInterface* registry = g_owner != nullptr ? g_owner->Registry() : nullptr;
    if (registry == nullptr) {
        return nullptr;
    }
    // Id 0 is answered here and never reaches QueryInterface.
    return id == 0 ? registry : registry->QueryInterface(id);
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
