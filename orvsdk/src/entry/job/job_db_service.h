// The job database service: plain functions over the three database
// objects (jobs "jdb.db", history "jdb_history.db", reports
// "jdb_report.db"). Each call fetches its object (made on first use), runs
// one operation that opens, locks and closes the file itself, and returns
// the result code. Listing or deleting by query from a file that does not
// exist yet is no error; single-row reads and deletes keep 0x11164.
// Writing calls make the jobs folder first. Objects live until
// JDB_FreeService; the next call makes them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stub1/ptrs_list.h"

class CLogFile;
class CStubMan;
class StubJobDb;
struct _STUB_JOB_QUERY_INFO;
struct _STUB_JOB_QUERY_UNC_INFO;
struct _STUB_JOB_QUERY_HISTORY_INFO;
struct _STUB_JOB_HISTORY_ITEM;
struct _STUB_JOB_QUERY_REPORT_INFO;
namespace Stub_JobSupp_Jdb {
struct _JOB_DATA_CONTROL_INFO;
struct _JOB_UNC_CONTROL_INFO;
struct _JOB_ZUV_CONTROL_INFO;
struct _JOB_HISTORY_CONTROL_INFO;
struct _STUB_JOB_QUERY_ZUV_INFO;
}  // namespace Stub_JobSupp_Jdb

// Which database a call works on.
enum JdbKind : uint32_t {
    kJdbKindJobs = 1,
    kJdbKindHistory = 2,
    kJdbKindReports = 3,
};

// "Not given" for times, results and archive indexes.
inline constexpr uint64_t kJdbNoTime = ~uint64_t{0};
inline constexpr uint32_t kJdbNoValue = 0xFFFFFFFFu;

// The service object of a kind (1 to 3), made on first use; null and
// *error 0 for any other kind. `createFolder` makes sure the jobs folder
// exists. Internal to the service and its tests.
StubJobDb* JDB_GetStubJobDb(uint32_t kind, uint32_t* error, bool createFolder);

// --- jobs ("jdb.db", jobs_data) ---------------------------------------------
// Buffers handed out by the get calls are arrays made with new[]; the
// caller frees them with delete[]. A null out leaves its column out; the
// share GUID text is asked for by a buffer whose first character is NUL.

uint32_t JDB_CreateUpdateJob(
    bool create, const char* jobGuid, const Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO* control,
    uint32_t controlLength, const char* shareGuid, const uint32_t* jobType, const uint32_t* actCode,
    const void* operation, const uint64_t* operationLength, const void* add1,
    const uint64_t* add1Length, const void* add2, const uint64_t* add2Length, const void* add3,
    const uint64_t* add3Length, const void* add4, const uint64_t* add4Length);
uint32_t JDB_GetJob(const char* jobGuid, Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO** control,
                    uint32_t* jobType, char* shareGuid, uint32_t* actCode, void** operation,
                    uint64_t* operationLength, void** add1, uint64_t* add1Length, void** add2,
                    uint64_t* add2Length, void** add3, uint64_t* add3Length, void** add4,
                    uint64_t* add4Length);
uint32_t JDB_DeleteJob(const char* jobGuid, bool notify);
uint32_t JDB_GetJobList(CStubMan* manager, _STUB_JOB_QUERY_INFO* query, bool withPasswords);
uint32_t JDB_ImportExportJobList(CStubMan* manager, _STUB_JOB_QUERY_INFO* query, bool import,
                                 CLogFile* log);

// --- network shares (jobs_unc) ----------------------------------------------

uint32_t JDB_CreateUpdateJobUnc(bool create, const char* shareGuid,
                                const Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO* control,
                                uint32_t controlLength, const void* item,
                                const uint64_t* itemLength);
uint32_t JDB_GetJobUnc(const char* shareGuid, Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO** control,
                       void** item, uint64_t* itemLength);
uint32_t JDB_DeleteJobUnc(const char* shareGuid);
uint32_t JDB_GetJobUncList(CStubMan* manager, _STUB_JOB_QUERY_UNC_INFO* query, bool withPasswords);

// --- notification accounts (jobs_zuv) ---------------------------------------

uint32_t JDB_CreateUpdateJobZuv(bool create, const char* accountGuid,
                                const Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO* control,
                                uint32_t controlLength, const void* item,
                                const uint64_t* itemLength);
uint32_t JDB_GetJobZuv(const char* accountGuid, Stub_JobSupp_Jdb::_JOB_ZUV_CONTROL_INFO** control,
                       void** item, uint64_t* itemLength);
uint32_t JDB_GetJobZuvList(CStubMan* manager, Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO* query,
                           bool withPasswords);

// --- history ("jdb_history.db") ---------------------------------------------
// Text outs are asked for by buffers whose first character is NUL (64
// bytes each); *startTime kJdbNoTime and *archiveId 0 ask for those.

uint32_t JDB_CreateUpdateJobHistory(bool create, const char* historyGuid, const uint8_t* state,
                                    const Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO* control,
                                    uint64_t controlLength, const char* jobGuid,
                                    const char* shareGuid, uint64_t startTime, uint32_t result,
                                    const uint32_t* actCode, const void* operation,
                                    const uint64_t* operationLength, const uint8_t* archiveType,
                                    const char* srcHistoryGuid, const char* baseHistoryGuid,
                                    uint64_t archiveId, uint32_t archiveIndex, const void* add1,
                                    const uint64_t* add1Length, const void* add2,
                                    const uint64_t* add2Length, const void* add3,
                                    const uint64_t* add3Length, uint32_t historyFilter);
uint32_t JDB_GetJobHistory(const char* historyGuid, char* jobGuid, char* shareGuid,
                           uint64_t* startTime, void** add1, void** add2, void** add3,
                           Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO** control, uint32_t* actCode,
                           void** operation, uint64_t* operationLength, uint8_t* archiveType,
                           uint8_t* state, char* srcHistoryGuid, char* baseHistoryGuid,
                           uint32_t historyFilter, uint64_t* archiveId);
// The same with the entry's GUID text in/out: an empty text (64 bytes)
// asks for it, the entry then being found by the archive identifier.
uint32_t JDB_GetJobHistoryEx(char* historyGuid, char* jobGuid, char* shareGuid, uint64_t* startTime,
                             void** add1, uint64_t* add1Length, void** add2, uint64_t* add2Length,
                             void** add3, uint64_t* add3Length,
                             Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO** control,
                             uint32_t* actCode, void** operation, uint64_t* operationLength,
                             uint8_t* archiveType, uint8_t* state, char* srcHistoryGuid,
                             char* baseHistoryGuid, uint32_t historyFilter, uint64_t* archiveId);
uint32_t JDB_DeleteJobHistory(CStubMan* manager, _STUB_JOB_QUERY_HISTORY_INFO* query);
// `refs` receives the listed entries' archive reference records, `items`
// the history items instead of the query's array (both owned by the
// caller afterwards).
uint32_t JDB_GetJobHistoryList(CStubMan* manager, _STUB_JOB_QUERY_HISTORY_INFO* query,
                               bool withPasswords, PtrsList<std::vector<uint8_t>>* refs,
                               PtrsList<_STUB_JOB_HISTORY_ITEM>* items);

// --- reports ("jdb_report.db") ----------------------------------------------

uint32_t JDB_CreateUpdateJobReport(bool create, const char* reportGuid, const char* historyGuid,
                                   uint64_t startTime, uint64_t endTime, uint32_t result,
                                   const uint32_t* actCode, const char* description,
                                   const void* report, const uint64_t* reportLength);
// `description`, asked for by a first NUL, is kJobReportDescSize (2048)
// bytes, as in the report item.
uint32_t JDB_GetJobReport(const char* reportGuid, char* historyGuid, uint32_t* actCode,
                          char* description, void** report, uint64_t* reportLength);
uint32_t JDB_DeleteJobReport(CStubMan* manager, _STUB_JOB_QUERY_REPORT_INFO* query);
uint32_t JDB_GetJobReportList(CStubMan* manager, _STUB_JOB_QUERY_REPORT_INFO* query);
uint32_t JDB_ImportExportJobReportList(CStubMan* manager, _STUB_JOB_QUERY_REPORT_INFO* query,
                                       bool import, CLogFile* log);

// --- common -----------------------------------------------------------------

// The jobs folder into `buffer` (`size` bytes); 0.
uint32_t JDB_GetDbDir(char* buffer, size_t size, bool create);
// The jobs database's lock, then, when that succeeded, the history's. The
// report database is not locked.
uint32_t JDB_LockUnlock(bool lock, bool internal);
// Deletes the service objects (each closes its log); safe to call twice.
void JDB_FreeService();
