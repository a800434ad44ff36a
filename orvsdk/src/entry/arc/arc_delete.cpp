// Deleting archives, removal from the list, snapshot storages.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"
#include "stub1/arc/arc.h"
#include "stub1/part.h"

namespace {
constexpr uint32_t kLater = api::kEngNotImplemented;
uint32_t Unbuilt(const void* record, size_t length, size_t min) {
    return UnbuiltAct(record, length, min);
}
}  // namespace

uint32_t CStubMan::Vbf_ArcDeleteArchive(void* record, size_t length, _STUBACTION*) {
    return Unbuilt(record, length, 1096);
}

uint32_t CStubMan::Vbf_ArcDeleteFromList(uint64_t, const char*) {
    return kLater;
}

uint32_t CStubMan::GetFBInfo(const char*, const char*, void** info) {
    if (info != nullptr) {
        *info = nullptr;
    }
    return kLater;
}

uint32_t CStubMan::DoFileDelete(void*, uint32_t) {
    return kLater;
}

uint32_t CStubMan::Vbf_RegisterDBHStorage(void* record, size_t length, _STUBACTION*) {
    return Unbuilt(record, length, sizeof(_SNAPSHOT_STORAGE_INFO));
}
