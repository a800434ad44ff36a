#include "entry/job/job_db_history.h"

#include "core/api/result_codes.h"
#include "runtime/log_api.h"

namespace Stub_JobSupp_Jdb {

uint32_t ReadJobHistoryControl(const void*, size_t, _JOB_HISTORY_CONTROL_INFO*) {
    return ORV_ERROR(api::kEngNotImplemented);
}

}  // namespace Stub_JobSupp_Jdb

uint32_t JobHistory_StateToDb(uint32_t) {
    return 0;
}
uint32_t JobHistory_StateFromDb(bool, int64_t) {
    return 1;
}
uint32_t JobDb_ActToDb(uint32_t) {
    return 65535;
}
uint32_t JobDb_ActFromDb(bool, int64_t) {
    return 0;
}
uint32_t JobHistory_ArcTypeToDb(uint32_t) {
    return 0;
}
uint32_t JobHistory_ArcTypeFromDb(bool, int64_t) {
    return 1;
}

StubJobDb_History::StubJobDb_History(bool createFolder)
    : StubJobDb(createFolder, kJobDbVersionHistory, kJobDbTableHistory, kJobDbFileHistory,
                kJobDbLogHistory) {}

uint32_t StubJobDb_History::RwAction_History(uint32_t, sqlite3*, char*, char*, char*, uint64_t*,
                                             uint8_t**, uint64_t, uint32_t, uint32_t*, uint8_t**,
                                             uint64_t*, uint32_t, uint8_t*, uint8_t*, char*, char*,
                                             uint64_t*, uint32_t, uint8_t**, uint64_t*, uint8_t**,
                                             uint64_t*, uint8_t**, uint64_t*) {
    return ORV_ERROR(api::kEngNotImplemented);
}

uint64_t StubJobDb_History::GetRowId_History(sqlite3*, const char*, const char*, const uint64_t*,
                                             uint32_t, uint32_t* result) {
    if (result != nullptr) {
        *result = ORV_ERROR(api::kEngNotImplemented);
    }
    return 0;
}

uint32_t StubJobDb_History::RwActionList_History(uint32_t, CStubMan*, _STUB_JOB_QUERY_HISTORY_INFO*,
                                                 bool, PtrsList<std::vector<uint8_t>>*,
                                                 PtrsList<_STUB_JOB_HISTORY_ITEM>*) {
    return ORV_ERROR(api::kEngNotImplemented);
}

uint32_t StubJobDb_History::ForEachRow(const _STUB_JOB_QUERY_HISTORY_INFO*,
                                       const std::function<bool(const JobHistoryRow&)>&) {
    return ORV_ERROR(api::kEngNotImplemented);
}

uint32_t StubJobDb_History::CreateDbTables(sqlite3* db) {
    return db == nullptr ? ORV_ERROR(api::kEngBadParam) : ORV_ERROR(api::kEngNotImplemented);
}

uint32_t StubJobDb_History::UpgradeDb(const _STUB_FILE_INFO*, uint32_t) {
    return ORV_ERROR(api::kEngNotImplemented);
}
