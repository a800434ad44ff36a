#include "job_supp_jdb.h"

#include "core/api/result_codes.h"

namespace Stub_JobSupp_Jdb {

void Stub_JobSupp_Jdb_InstallArchiveCalls() {}
void Stub_JobSupp_Jdb_FreeService() {}
uint32_t Stub_JobSupp_Jdb_Job_StartStop(const char*, bool, _JOB_DATA_CONTROL_INFO*, uint32_t, bool,
                                        bool, bool, uint64_t) {
    return api::kEngNotImplemented;
}
uint32_t Stub_JobSupp_Jdb_JobHistory_GetCtrl(const char*, _JOB_HISTORY_CONTROL_INFO**) {
    return api::kEngNotImplemented;
}
uint32_t Stub_JobSupp_Jdb_Job_FillInfo(CStubMan*, const _JOB_DATA_CONTROL_INFO*, _STUB_JOB_INFO*,
                                       const char*, const char*, uint32_t, uint32_t, const void*,
                                       bool, const void*, const void*) {
    return api::kEngNotImplemented;
}
uint32_t Stub_JobSupp_Jdb_JobHistory_FillInfo(CStubMan*, _STUB_JOB_HISTORY_ITEM*,
                                              const _JOB_HISTORY_CONTROL_INFO*, const char*,
                                              const char*, const char*, uint64_t, uint32_t,
                                              uint32_t, uint32_t, const char*, const char*,
                                              const void*, const void*, const void*, uint32_t,
                                              const void*, bool) {
    return api::kEngNotImplemented;
}
uint32_t Stub_JobSupp_Jdb_JobReport_FillInfo(CStubMan*, _STUB_JOB_REPORT_ITEM*, const char*,
                                             const char*, uint64_t, uint64_t, uint32_t, uint32_t,
                                             const char*, const void*) {
    return 0;
}
uint32_t Stub_JobSupp_Jdb_JobReport_Get(CStubMan*, const void*, _STUB_JOB_REPORT_ITEM*) {
    return api::kEngNotImplemented;
}
uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcIndex(const char*) {
    return 0xFFFFFFFFu;
}
uint32_t Stub_JobSupp_Jdb_JobHistory_Validate(CStubMan*, const char*, const _STUB_FILE_INFO*, void*,
                                              uint32_t, void*, uint32_t, void*, uint32_t) {
    return api::kEngNotImplemented;
}
uint32_t Stub_JobSupp_Jdb_JobHistory_VerifyVDArc(CStubMan*, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR*, bool,
                                                 PtrsList<_STUB_JOB_HISTORY_ITEM>*, CLogFile*) {
    return api::kEngNotImplemented;
}
const char* Stub_JobSupp_Jdb_HistoryStateName(uint32_t state) {
    static const char* const kNames[] = {"Valid",   "Invalid",  "Broken",
                                         "History", "External", "Failed"};
    return state >= 1 && state <= 6 ? kNames[state - 1] : "Not set";
}

}  // namespace Stub_JobSupp_Jdb

namespace Stub_JobSupp {

uint32_t Stub_JobSupp_GetJobReport(CStubMan*, uint32_t, const void*, void**, uint32_t*) {
    return api::kEngNotImplemented;
}

}  // namespace Stub_JobSupp
