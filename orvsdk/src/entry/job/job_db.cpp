#include "entry/job/job_db.h"

#include "core/api/result_codes.h"

std::string JobSrcLine(const char* file, int line) {
    return std::string(file ? file : "") + ", line " + std::to_string(line);
}
std::string JobDbScrubPath(const char* path) {
    return path ? path : "";
}

StubJobDb::StubJobDb(bool, uint32_t version, const char* tableName, const char*, const char*)
    : m_version(version), m_tableName(tableName) {}
StubJobDb::~StubJobDb() = default;
uint32_t StubJobDb::OpenDb(sqlite3**, bool, const char*, const _NetCredentials*) {
    return api::kEngNotImplemented;
}
void StubJobDb::CloseDb(sqlite3*) {}
uint32_t StubJobDb::Cmd(sqlite3*, const char*) {
    return api::kEngNotImplemented;
}
uint32_t StubJobDb::LockUnlock(bool, bool) {
    return api::kEngNotImplemented;
}
uint32_t StubJobDb::BackupDb(const _JOB_BASE_CONTROL_INFO*, uint32_t, char*) {
    return api::kEngNotImplemented;
}
uint32_t StubJobDb::OpenLockDb(sqlite3**, bool, bool, bool, bool, const char*,
                               const _NetCredentials*) {
    return api::kEngNotImplemented;
}
uint32_t StubJobDb::Begin(sqlite3*) {
    return api::kEngNotImplemented;
}
uint32_t StubJobDb::Commit(sqlite3*) {
    return api::kEngNotImplemented;
}
void StubJobDb::Rollback(sqlite3*) {}
uint32_t StubJobDb::EndLocked(sqlite3**, uint32_t result) {
    return result;
}
uint32_t StubJobDb::Prepare(sqlite3*, const char*, sqlite3_stmt**) {
    return api::kEngNotImplemented;
}
int StubJobDb::Step(sqlite3_stmt*) {
    return SQLITE_ERROR;
}
uint32_t StubJobDb::StepError(sqlite3*, const char*, int) {
    return api::kEngNotImplemented;
}
uint64_t StubJobDb::GetRowsCount(sqlite3*, uint32_t* error) {
    if (error) {
        *error = api::kEngNotImplemented;
    }
    return 0;
}
uint32_t StubJobDb::GetDbValue(sqlite3_stmt*, int, job_db_value_type, void*, uint32_t, uint8_t**,
                               uint32_t*) {
    return 0;
}
bool StubJobDb::GetDbDir(char*, size_t, bool, bool) {
    return false;
}
void StubJobDb::CreateJobDir(const char*, bool) {}
void StubJobDb::ResetDbDir() {}
uint32_t StubJobDb::CreateDbTable_Base(sqlite3*, std::unique_ptr<_JOB_BASE_CONTROL_INFO>*) {
    return api::kEngNotImplemented;
}
uint32_t StubJobDb::GetDbControl_Base(sqlite3*, std::unique_ptr<_JOB_BASE_CONTROL_INFO>*) {
    return api::kEngNotImplemented;
}
uint32_t StubJobDb::ReadControlRaw(sqlite3*, _JOB_BASE_CONTROL_INFO*, bool*) {
    return api::kEngNotImplemented;
}
uint32_t StubJobDb::OpenForeignDb(const char*, const JobDbSchema&, sqlite3**, CLogFile*) {
    return api::kEngNotImplemented;
}
uint32_t StubJobDb::PrepareExportTarget(const char*, std::string*) {
    return api::kEngNotImplemented;
}
uint32_t StubJobDb::CommitExport(const std::string&, const char*) {
    return api::kEngNotImplemented;
}
void StubJobDb::AbortExport(const std::string&) {}
std::string StubJobDb::FormatBackupName(const char*, const _JOB_BASE_CONTROL_INFO*, uint32_t,
                                        uint32_t, const struct tm&) {
    return {};
}
void StubJobDb::SetBusyTimeoutMs(int) {}
int StubJobDb::BusyTimeoutMs() {
    return kJobDbBusyTimeoutMs;
}
void StubJobDb::LogLine(const char*, ...) {}
