#include "entry/job/job_supp_items.h"

#include "core/api/result_codes.h"

namespace Stub_JobSupp_Jdb {

uint32_t Stub_JobSupp_Jdb_JobUnc_FillInfo(CStubMan*, const _JOB_UNC_CONTROL_INFO*,
                                          _STUB_JOB_UNC_ITEM*, const char*, const uint8_t*,
                                          uint32_t, bool) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_Jdb_JobZuv_FillInfo(CStubMan*, const _JOB_ZUV_CONTROL_INFO*,
                                          _STUB_JOB_ZUV_ITEM*, const char*, const uint8_t*,
                                          uint32_t, bool) {
    return api::kEngNotImplemented;
}

}  // namespace Stub_JobSupp_Jdb

namespace Stub_JobSupp {

uint32_t Stub_JobSupp_CheckJobUncItem(CStubMan*, const char*, _STUB_JOB_UNC_ITEM*, CLogFile*) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_ValidateJobUncItem(CStubMan*, const char*, _STUB_JOB_UNC_ITEM*, CLogFile*,
                                         bool) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_CreateUpdateJobUncItem(CStubMan*, bool, const char*,
                                             const Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO*,
                                             const _STUB_JOB_UNC_ITEM*, CLogFile*) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_GetJobUncItemDependences(CStubMan*, const char*, uint32_t*, _STUB_JOB_INFO**,
                                               uint32_t*, _STUB_JOB_HISTORY_ITEM**, bool,
                                               CLogFile*) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_GetJobZuvItem(CStubMan*, uint8_t, _STUB_JOB_ZUV_ITEM*, CLogFile*, bool) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_GetJobZuvItem(CStubMan*, const char*,
                                    Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO*, _STUB_JOB_ZUV_ITEM*,
                                    CLogFile*) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_CreateUpdateJobZuvItem(CStubMan*, bool, const char*,
                                             const Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO*,
                                             const _STUB_JOB_ZUV_ITEM*, CLogFile*) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_RekeyLegacyItems(CStubMan*, CLogFile*, uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_ValidateJobPath(CStubMan*, const char*, const _STUB_FILE_INFO*, uint32_t,
                                      bool, CLogFile*) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_GetZuvOperDesc(CStubMan*, char**, const char*, uint32_t, const void*) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_GetReportOperDesc(CStubMan*, char**, uint32_t, const void*) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_VssPrepareDone(CStubMan*, void*) {
    return 0;
}

}  // namespace Stub_JobSupp
