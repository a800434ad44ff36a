#include "job_db_service.h"

#include "core/api/result_codes.h"

StubJobDb* JDB_GetStubJobDb(uint32_t, uint32_t* error, bool) {
    if (error != nullptr) {
        *error = api::kEngNotImplemented;
    }
    return nullptr;
}

uint32_t JDB_CreateUpdateJob(bool, const char*, const Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO*,
                             uint32_t, const char*, const uint32_t*, const uint32_t*, const void*,
                             const uint32_t*, const void*, const uint32_t*, const void*,
                             const uint32_t*, const void*, const uint32_t*, const void*,
                             const uint32_t*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetJob(const char*, Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO**, uint32_t*, char*,
                    uint32_t*, void**, uint32_t*, void**, uint32_t*, void**, uint32_t*, void**,
                    uint32_t*, void**, uint32_t*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_DeleteJob(const char*, bool) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetJobList(CStubMan*, _STUB_JOB_QUERY_INFO*, bool) {
    return api::kEngNotImplemented;
}
uint32_t JDB_ImportExportJobList(CStubMan*, _STUB_JOB_QUERY_INFO*, bool, CLogFile*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_CreateUpdateJobUnc(bool, const char*, const Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO*,
                                uint32_t, const void*, const uint32_t*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetJobUnc(const char*, Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO**, void**, uint32_t*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_DeleteJobUnc(const char*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetJobUncList(CStubMan*, _STUB_JOB_QUERY_UNC_INFO*, bool) {
    return api::kEngNotImplemented;
}
uint32_t JDB_CreateUpdateJobZuv(bool, const char*, const Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO*,
                                uint32_t, const void*, const uint32_t*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetJobZuv(const char*, Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO**, void**, uint32_t*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetJobZuvList(CStubMan*, Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO*, bool) {
    return api::kEngNotImplemented;
}
uint32_t JDB_CreateUpdateJobHistory(bool, const char*, const uint8_t*,
                                    const Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO*, uint64_t,
                                    const char*, const char*, uint64_t, uint32_t, const uint32_t*,
                                    const void*, const uint64_t*, const uint8_t*, const char*,
                                    const char*, uint64_t, uint32_t, const void*, const uint64_t*,
                                    const void*, const uint64_t*, const void*, const uint64_t*,
                                    uint32_t) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetJobHistory(const char*, char*, char*, uint64_t*, void**, void**, void**,
                           Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO**, uint32_t*, void**,
                           uint64_t*, uint8_t*, uint8_t*, char*, char*, uint32_t, uint64_t*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_DeleteJobHistory(CStubMan*, _STUB_JOB_QUERY_HISTORY_INFO*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetJobHistoryList(CStubMan*, _STUB_JOB_QUERY_HISTORY_INFO*, bool,
                               PtrsList<std::vector<uint8_t>>*, PtrsList<_STUB_JOB_HISTORY_ITEM>*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_CreateUpdateJobReport(bool, const char*, const char*, uint64_t, uint64_t, uint32_t,
                                   const uint32_t*, const char*, const void*, const uint64_t*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetJobReport(const char*, char*, uint32_t*, char*, void**, uint64_t*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_DeleteJobReport(CStubMan*, _STUB_JOB_QUERY_REPORT_INFO*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetJobReportList(CStubMan*, _STUB_JOB_QUERY_REPORT_INFO*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_ImportExportJobReportList(CStubMan*, _STUB_JOB_QUERY_REPORT_INFO*, bool, CLogFile*) {
    return api::kEngNotImplemented;
}
uint32_t JDB_GetDbDir(char* buffer, size_t size, bool) {
    if (buffer != nullptr && size != 0) {
        *buffer = 0;
    }
    return api::kEngNotImplemented;
}
uint32_t JDB_LockUnlock(bool, bool) {
    return api::kEngNotImplemented;
}
void JDB_FreeService() {}
