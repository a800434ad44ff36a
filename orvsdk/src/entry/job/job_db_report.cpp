#include "entry/job/job_db_report.h"

#include "core/api/result_codes.h"
#include "runtime/log_api.h"

StubJobDb_Report::StubJobDb_Report(bool createFolder)
    : StubJobDb(createFolder, kJobDbVersionReport, kJobDbTableReport, kJobDbFileReport,
                kJobDbLogReport) {}

uint32_t StubJobDb_Report::RwAction_Report(uint32_t, sqlite3*, char*, char*, uint64_t, uint64_t,
                                           uint32_t, uint32_t*, char*, uint8_t**, uint64_t*) {
    return ORV_ERROR(api::kEngNotImplemented);
}

uint64_t StubJobDb_Report::GetRowId_Report(sqlite3*, const char*, const char*, uint32_t* result) {
    if (result != nullptr) {
        *result = ORV_ERROR(api::kEngNotImplemented);
    }
    return 0;
}

uint32_t StubJobDb_Report::RwActionList_Report(uint32_t, CStubMan*, _STUB_JOB_QUERY_REPORT_INFO*,
                                               uint32_t, CLogFile*) {
    return ORV_ERROR(api::kEngNotImplemented);
}

uint32_t StubJobDb_Report::ForEachRow(const _STUB_JOB_QUERY_REPORT_INFO*,
                                      const std::function<bool(const JobReportRow&)>&) {
    return ORV_ERROR(api::kEngNotImplemented);
}

uint32_t StubJobDb_Report::CreateDbTables(sqlite3* db) {
    return db == nullptr ? ORV_ERROR(api::kEngBadParam) : ORV_ERROR(api::kEngNotImplemented);
}

uint32_t StubJobDb_Report::UpgradeDb(const _STUB_FILE_INFO*, uint32_t) {
    return ORV_ERROR(api::kEngNotImplemented);
}
