// The job history database "jdb_history.db": one entry per job run, per
// archive a job or a caller registers and per stored report, in the table
// jobs_history, with its control record and the codings of its columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "entry/job/job_db.h"
#include "stub1/ptrs_list.h"

#include "orv/acts.h"

class CStubMan;
struct sqlite3;

namespace Stub_JobSupp_Jdb {

#pragma pack(push, 1)
// The history control record, 176 bytes, kept whole in job_history_ctrl_buf.
struct _JOB_HISTORY_CONTROL_INFO {
    uint32_t version;        // 0x207; a reader takes major 2 only
    uint32_t engineVersion;  // major << 24 | minor << 8 | build
    uint16_t flags;          // kJobHistoryCtrl* below
    uint8_t reserved1[2];
    uint64_t endTime;  // 0 and all ones: not set
    uint8_t reserved2[16];
    uint32_t retentionResult;
    uint64_t arcSize;
    uint64_t arcItemsSize;
    uint32_t checkResult;
    uint64_t checkTime;  // all ones: never checked
    uint8_t reserved3[108];
};
#pragma pack(pop)
static_assert(sizeof(_JOB_HISTORY_CONTROL_INFO) == 176);
static_assert(offsetof(_JOB_HISTORY_CONTROL_INFO, engineVersion) == 4);
static_assert(offsetof(_JOB_HISTORY_CONTROL_INFO, flags) == 8);
static_assert(offsetof(_JOB_HISTORY_CONTROL_INFO, endTime) == 12);
static_assert(offsetof(_JOB_HISTORY_CONTROL_INFO, retentionResult) == 36);
static_assert(offsetof(_JOB_HISTORY_CONTROL_INFO, arcSize) == 40);
static_assert(offsetof(_JOB_HISTORY_CONTROL_INFO, arcItemsSize) == 48);
static_assert(offsetof(_JOB_HISTORY_CONTROL_INFO, checkResult) == 56);
static_assert(offsetof(_JOB_HISTORY_CONTROL_INFO, checkTime) == 60);
static_assert(offsetof(_JOB_HISTORY_CONTROL_INFO, reserved3) == 68);

inline constexpr uint32_t kJobHistoryCtrlVersion = 0x207;
inline constexpr uint16_t kJobHistoryCtrlHasArchive = 0x0001;
inline constexpr uint16_t kJobHistoryCtrlExistingArchive = 0x0002;
inline constexpr uint16_t kJobHistoryCtrlChainReset = 0x0004;
inline constexpr uint16_t kJobHistoryCtrlMarkedHistory = 0x0008;
inline constexpr uint16_t kJobHistoryCtrlFlagsMarked = 0x0010;
inline constexpr uint16_t kJobHistoryCtrlMarkedValue = 0x0020;
inline constexpr uint16_t kJobHistoryCtrlNotifyConfigured = 0x0100;
inline constexpr uint16_t kJobHistoryCtrlNotifySent = 0x0200;
inline constexpr uint16_t kJobHistoryCtrlReportConfigured = 0x0400;
inline constexpr uint16_t kJobHistoryCtrlReportSent = 0x0800;

// Checks a stored control record and copies it into *out (when given):
// 0, or 0x11167 for a record shorter than 176 bytes or of another major
// version. Longer records (a later minor version) are read in their first
// 176 bytes.
uint32_t ReadJobHistoryControl(const void* data, size_t size, _JOB_HISTORY_CONTROL_INFO* out);

}  // namespace Stub_JobSupp_Jdb

// Single-entry and list actions of the history database.
enum job_db_history_rw_action_type : uint32_t {
    kJobHistoryInsert = 0,
    kJobHistoryUpdate = 1,
    kJobHistoryRead = 2,
    kJobHistoryList = 3,
    kJobHistoryDelete = 4,
};

// The condition on the entry's state a single-entry action or a query
// adds: kJobHistoryFilter* of orv/job_acts.h.
using jobHistoryFilter_State = uint32_t;

// Bit of the query record's flags byte (beside kJobHistoryQuery*): a
// delete whose query has no condition removes every entry only with this
// bit; without it such a delete removes nothing and fails with 0x10060.
// Filter values without a meaning are refused (0x10060) in every query.
inline constexpr uint8_t kJobHistoryQueryDeleteAll = 0x10;

// The codings of the history and report columns. States in memory are 1
// Valid, 2 Invalid, 3 Broken, 4 History, 5 External, 6 Failed.
uint32_t JobHistory_StateToDb(uint32_t state);
uint32_t JobHistory_StateFromDb(bool isNull, int64_t stored);
// Act codes are stored as an index of the act table (65535 for others).
uint32_t JobDb_ActToDb(uint32_t act);
uint32_t JobDb_ActFromDb(bool isNull, int64_t stored);
// Archive type 2 (stand-alone) is stored as 1, every other type as 0.
uint32_t JobHistory_ArcTypeToDb(uint32_t type);
uint32_t JobHistory_ArcTypeFromDb(bool isNull, int64_t stored);

// One ungrouped row of a history query, decoded; an empty buffer is a NULL
// or empty column.
struct JobHistoryRow {
    std::string historyGuid;
    std::string jobGuid;
    std::string uncGuid;
    uint64_t startTime = UINT64_MAX;
    uint32_t result = 0;
    uint32_t state = 1;
    uint32_t arcType = 1;
    uint32_t actCode = 833;
    std::string srcHistoryGuid;
    std::string baseHistoryGuid;
    uint64_t arcGuid = 0;
    uint32_t arcIndex = 0;
    std::vector<uint8_t> ctrl;
    std::vector<uint8_t> oper;
    std::vector<uint8_t> add1;
    std::vector<uint8_t> add2;
    std::vector<uint8_t> add3;
};

class StubJobDb_History : public StubJobDb {
public:
    // "jdb_history.db", table jobs_history, version 8.00, log
    // "jobs_db_history.log"; the jobs folder is made when `createFolder`.
    explicit StubJobDb_History(bool createFolder);

    // Writes (insert, update) or reads one entry. With a null handle the
    // database is opened and closed here, else `db` is used and left open.
    // Texts are GUID texts of 36 characters; for a read an output is asked
    // for by a pointer to an empty text (buffers of at least 37 bytes), to
    // UINT64_MAX (start time), to 0 (archive identifier) or any non-null
    // pointer; records come back allocated with new[]. A result or archive
    // index of 0xFFFFFFFF and a null pointer are "not given".
    uint32_t RwAction_History(uint32_t action, sqlite3* db, char* historyGuid, char* jobGuid,
                              char* uncGuid, uint64_t* startTime, uint8_t** ctrl, uint64_t ctrlSize,
                              uint32_t result, uint32_t* actCode, uint8_t** oper,
                              uint64_t* operSize, uint32_t filter, uint8_t* state, uint8_t* arcType,
                              char* srcHistoryGuid, char* baseHistoryGuid, uint64_t* arcGuid,
                              uint32_t arcIndex, uint8_t** add1, uint64_t* add1Size, uint8_t** add2,
                              uint64_t* add2Size, uint8_t** add3, uint64_t* add3Size);

    // The row id of the first entry with the keys given; 0 and *result
    // 0x11168 when none.
    uint64_t GetRowId_History(sqlite3* db, const char* historyGuid, const char* jobGuid,
                              const uint64_t* arcGuid, uint32_t filter, uint32_t* result);

    // Lists (3) or deletes (4) the entries of a query. Listed items go to
    // `items` when given, else into the query's array (malloc). `refs`
    // receives the archive reference record (job_add_buf2) of every listed
    // entry that has one not yet marked; the caller owns them. A read that
    // fails part way fails the list (nothing in the query's array).
    uint32_t RwActionList_History(uint32_t action, CStubMan* manager,
                                  _STUB_JOB_QUERY_HISTORY_INFO* query, bool withOper,
                                  PtrsList<std::vector<uint8_t>>* refs,
                                  PtrsList<_STUB_JOB_HISTORY_ITEM>* items);

    // Every ungrouped row of the query in the query's order, decoded, to
    // `visit` (false stops); arcGuid and arcIndex are not read by a list.
    // 0, or the open, statement or step failure.
    uint32_t ForEachRow(const _STUB_JOB_QUERY_HISTORY_INFO* query,
                        const std::function<bool(const JobHistoryRow&)>& visit);

    uint32_t CreateDbTables(sqlite3* db) override;
    // Copies every entry of an older history file (moved aside) into this
    // database; `oldMajor` is its major version (a version word is taken
    // too). Majors outside 7 to 8 and foreign-looking files are refused.
    uint32_t UpgradeDb(const _STUB_FILE_INFO* oldFile, uint32_t oldMajor) override;
};
