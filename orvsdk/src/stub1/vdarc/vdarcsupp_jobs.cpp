#include "vdarcsupp_jobs.h"

#include <cstdio>
#include <cstring>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"

namespace Stub_JobSupp {

uint32_t Stub_JobSupp_FixJdb_RewriteProtect(CModelRoot*, bool, void** slot, const char*,
                                            CPartition*, CPartition*, CDisk*) {
    if (slot != nullptr) {
        *slot = nullptr;
    }
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_GetJobDirsList(CModelRoot*, PtrsList<_STUB_FILE_INFO>* out, CLogFile*) {
    return out != nullptr ? 0 : ORV_ERROR(api::kEngBadParam);
}

uint32_t Stub_JobSupp_GetJobUnc(void*, const char*, void*, void*, bool, void*) {
    return kJdbErrNotFound;
}

bool Stub_JobSupp_IsAnyJobRunning(CModelRoot*, char* name, char*) {
    if (name != nullptr) {
        *name = 0;
    }
    return false;
}

void Stub_JobSupp_ReleaseJobHistoryItems(void*, PtrsList<_STUB_JOB_HISTORY_ITEM>* items) {
    if (items != nullptr) {
        items->Clear();
    }
}

}  // namespace Stub_JobSupp

namespace Stub_JobSupp_Jdb {

uint32_t Stub_JobSupp_Jdb_JobHistory_Create(CModelRoot*, uint64_t, uint32_t, uint32_t) {
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_DeleteVDArc(CModelRoot*, const void*) {
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArc(const void*, uint32_t, void** arc, void** ref,
                                               void** machine, uint64_t* size) {
    for (void** out : {arc, ref, machine}) {
        if (out != nullptr) {
            *out = nullptr;
        }
    }
    if (size != nullptr) {
        *size = 0;
    }
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcInfo(CModelRoot*, const void*,
                                                   _STUB_FILE_INFO* location, uint64_t* size,
                                                   uint32_t* count, void** operation,
                                                   uint32_t* operationSize, bool, char* password) {
    if (location == nullptr && size == nullptr && count == nullptr && operation == nullptr &&
        operationSize == nullptr && password == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (operation != nullptr) {
        *operation = nullptr;
    }
    if (password != nullptr) {
        *password = 0;
    }
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcRefs(CModelRoot*, const void*, PtrsList<uint8_t>*,
                                                   PtrsList<_STUB_JOB_HISTORY_ITEM>*, bool) {
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(uint64_t, const void*, uint32_t, const void*,
                                                 uint32_t, const void*, unsigned*, bool, bool,
                                                 bool) {
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateVDArcRef(const char*, uint32_t, const void*) {
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_ValidateVDArc(CModelRoot*, const void*,
                                                   const _STUB_FILE_INFO*) {
    return kJdbErrNotFound;
}

void Stub_JobSupp_Jdb_LockUnlock(bool, bool) {}

}  // namespace Stub_JobSupp_Jdb
