// The management acts of the virtual-drive archives: delete, merge, pin,
// label, registration, integrity check, new index files and mounts.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"
#include "runtime/log_api.h"

uint32_t CStubMan::VD_DeleteMergeArc(void*, size_t, int) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_PinArc(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_ChangeArcLabel(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_AddArcToArchiveDB(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_DeleteArcFromArchiveDB(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_CheckArcIntegrity(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_CreateArcIndex(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_MountArcPart(void*, size_t) {
    return api::kEngNotImplemented;
}
