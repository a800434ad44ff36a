// The incremental backup acts.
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

uint32_t CStubMan::MakeIncrementalBackup(void* record, size_t length, _STUBACTION*) {
    return Unbuilt(record, length, sizeof(_MAKE_INCREMENT_INFO));
}

uint32_t CStubMan::AllowIncrementalBackup(void*, size_t, _STUBACTION*) {
    return kLater;
}
