// The jobs database "jdb.db": stored jobs (jobs_data), network-share
// records (jobs_unc) and notification accounts (jobs_zuv), their control
// records, the row and list operations, import, export and upgrade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "entry/job/job_db.h"

class CLogFile;
class CStubMan;
struct _STUB_FILE_INFO;
struct _STUB_JOB_QUERY_INFO;
struct _STUB_JOB_QUERY_UNC_INFO;

namespace Stub_JobSupp_Jdb {

struct _STUB_JOB_QUERY_ZUV_INFO;

#pragma pack(push, 1)

// The control record of a stored job, in job_data_ctrl_buf.
struct _JOB_DATA_CONTROL_INFO {
    uint32_t version;        // kJobDataControlVersion when made
    uint32_t engineVersion;  // GetStubVersionValue of the maker
    char name[80];
    char description[512];
    uint16_t flags;  // kJobCtrlFlag* below
    uint8_t reserved1[18];
    _JOB_PROCESS_INFO process;  // who runs or prepared the job
    uint32_t lastResult;        // kJdbErrTerminated while a run is under way
    uint64_t lastStartTime;     // all ones: never run
    uint8_t currentHistoryGuid[16];
    uint8_t schedule[626];  // stored schedule, valid with kJobCtrlFlagSchedule
    uint8_t reserved2[1024];
};
static_assert(sizeof(_JOB_DATA_CONTROL_INFO) == 2327);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, engineVersion) == 4);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, name) == 8);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, description) == 88);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, flags) == 600);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, reserved1) == 602);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, process) == 620);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, lastResult) == 649);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, lastStartTime) == 653);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, currentHistoryGuid) == 661);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, schedule) == 677);
static_assert(offsetof(_JOB_DATA_CONTROL_INFO, reserved2) == 1303);

// The control record of a network-share record, in job_unc_ctrl_buf.
struct _JOB_UNC_CONTROL_INFO {
    uint32_t version;  // kJobUncControlVersion when made
    uint32_t engineVersion;
    char name[80];  // the share's name, given back in the share item
    uint8_t reserved[1024];
};
static_assert(sizeof(_JOB_UNC_CONTROL_INFO) == 1112);
static_assert(offsetof(_JOB_UNC_CONTROL_INFO, name) == 8);
static_assert(offsetof(_JOB_UNC_CONTROL_INFO, reserved) == 88);

// The control record of a notification account, in job_zuv_ctrl_buf.
struct _JOB_ZUV_CONTROL_INFO {
    uint32_t version;  // kJobZuvControlVersion when made
    uint32_t engineVersion;
    uint8_t reserved[1024];
};
static_assert(sizeof(_JOB_ZUV_CONTROL_INFO) == 1032);
static_assert(offsetof(_JOB_ZUV_CONTROL_INFO, reserved) == 8);

#pragma pack(pop)

// The schedule's task flags inside the schedule area, written on every
// create or update whether or not a schedule is stored.
inline constexpr size_t kJobCtrlTaskFlagsOffset = 995;
inline constexpr size_t kJobCtrlScheduleSize = sizeof(_JOB_DATA_CONTROL_INFO::schedule);

inline constexpr uint32_t kJobDataControlVersion = 0x0604;
inline constexpr uint32_t kJobUncControlVersion = 0x0101;
inline constexpr uint32_t kJobZuvControlVersion = 0x0101;

// Flags of _JOB_DATA_CONTROL_INFO (bits 12 to 15 are reserved here).
inline constexpr uint16_t kJobCtrlFlagTemporary = 1u << 0;
inline constexpr uint16_t kJobCtrlFlagDeleteArchives = 1u << 1;
inline constexpr uint16_t kJobCtrlFlagMadeArchive = 1u << 2;
inline constexpr uint16_t kJobCtrlFlagBackupSet = 1u << 3;
inline constexpr uint16_t kJobCtrlFlagShutdown = 1u << 4;
inline constexpr uint16_t kJobCtrlFlagPowerSaving = 1u << 5;
inline constexpr uint16_t kJobCtrlFlagHasDirs = 1u << 6;
inline constexpr uint16_t kJobCtrlFlagSchedule = 1u << 7;
inline constexpr uint16_t kJobCtrlFlagScheduleImportFailed = 1u << 8;
inline constexpr uint16_t kJobCtrlFlagScheduleAttention = 1u << 9;
inline constexpr uint16_t kJobCtrlFlagObjectsImportFailed = 1u << 10;
inline constexpr uint16_t kJobCtrlFlagCaller = 1u << 11;
// The job came from another file with commands to run before or after its
// backup: they are kept but not run until the job is saved again here.
inline constexpr uint16_t kJobCtrlFlagCommandsUnconfirmed = 1u << 13;

// New control records: the record version and the engine's version set,
// everything else zero (a never-run job keeps start time all ones).
void Stub_JobSupp_Jdb_InitJobDataControl(_JOB_DATA_CONTROL_INFO* out);
void Stub_JobSupp_Jdb_InitJobUncControl(_JOB_UNC_CONTROL_INFO* out);
void Stub_JobSupp_Jdb_InitJobZuvControl(_JOB_ZUV_CONTROL_INFO* out);

// The readers of the control records as stored: the BLOB must be exactly
// the record's size and of the record's major version, else
// kJdbErrDataVersion. `out` may be null (only the check); a null BLOB is
// kEngBadParam.
uint32_t Stub_JobSupp_Jdb_ReadJobDataControl(const void* blob, size_t length,
                                             _JOB_DATA_CONTROL_INFO* out);
uint32_t Stub_JobSupp_Jdb_ReadJobUncControl(const void* blob, size_t length,
                                            _JOB_UNC_CONTROL_INFO* out);
uint32_t Stub_JobSupp_Jdb_ReadJobZuvControl(const void* blob, size_t length,
                                            _JOB_ZUV_CONTROL_INFO* out);

}  // namespace Stub_JobSupp_Jdb

// The jobs database service object.
class StubJobDb_Data : public StubJobDb {
public:
    enum job_db_data_rw_action_type : int32_t {
        kDataAdd = 0,
        kDataUpdate = 1,
        kDataGet = 2,
        kDataDelete = 3,
        kDataList = 4,
        kDataImport = 5,
        kDataExport = 6,
    };
    enum job_db_unc_rw_action_type : int32_t {
        kUncAdd = 0,
        kUncUpdate = 1,
        kUncGet = 2,
        kUncDelete = 3,
        kUncList = 4,
        kUncImport = 5,
        kUncExport = 6,
    };
    enum job_db_zuv_rw_action_type : int32_t {
        kZuvAdd = 0,
        kZuvUpdate = 1,
        kZuvGet = 2,
        kZuvList = 3,
        kZuvImport = 4,
    };

    static constexpr uint32_t kVersion = kJobDbVersionData;
    static constexpr const char* kLogName = kJobDbLogData;
    // A GUID text: 36 characters and the terminator.
    static constexpr size_t kGuidTextSize = 37;

    // createFolder: make the jobs folder now. Without a log name nothing
    // is logged (tests).
    explicit StubJobDb_Data(bool createFolder, const char* logName = kLogName);
    ~StubJobDb_Data() override;

    // One job row. Every pointer may be null: its column is then left out
    // of an update or a get (an add binds NULL). In add and update the
    // buffers are read from *ctrl, *oper, *addN with their lengths; a get
    // puts new arrays there (freed with delete[]) and their lengths into
    // the length pointers; the control record of a get is checked to be a
    // whole current record. uncGuid (kGuidTextSize bytes): in add and
    // update the share GUID text (an empty text in an update sets NULL);
    // a get fills it only when its first character is NUL. handle: an open
    // handle of the caller (its lock untouched) or null to open and lock
    // here. kEngBadParam, nothing written: no job GUID, a control record
    // that is not a whole current one, an update that sets nothing.
    // kJdbErrNotFound: no such job (an update too); kJdbErrExists: an add
    // of a job that is there.
    uint32_t RwAction_Data(int32_t action, sqlite3* handle, const char* jobGuid, char* uncGuid,
                           uint8_t** ctrl, uint32_t ctrlLength, uint32_t* jobType,
                           uint32_t* actCode, uint8_t** oper, uint32_t* operLength, uint8_t** add1,
                           uint32_t* add1Length, uint8_t** add2, uint32_t* add2Length,
                           uint8_t** add3, uint32_t* add3Length, uint8_t** add4,
                           uint32_t* add4Length);
    // One share row, as RwAction_Data (actions add, update, get, delete).
    uint32_t RwAction_Unc(int32_t action, sqlite3* handle, const char* uncGuid, uint8_t** ctrl,
                          uint32_t ctrlLength, uint8_t** item, uint32_t* itemLength);
    // One account row (actions add, update, get).
    uint32_t RwAction_Zuv(int32_t action, sqlite3* handle, const char* zuvGuid, uint8_t** ctrl,
                          uint32_t ctrlLength, uint8_t** item, uint32_t* itemLength);

    // Lists (kDataList), imports (kDataImport) or exports (kDataExport)
    // jobs. collected: share GUID texts of the jobs copied, added once each
    // (without case), or null. sourceMajor: the other file's major version
    // (14 for 14.00), 0 to read it from its control record. The other file
    // is the query's file locator. An export writes no secret and replaces
    // the target only when it is a jobs database of ours or absent.
    uint32_t RwActionList_Data(int32_t action, CStubMan* manager, _STUB_JOB_QUERY_INFO* query,
                               std::vector<std::string>* collected, uint32_t sourceMajor,
                               CLogFile* log, bool wantPasswords);
    // Lists, imports or exports shares; an import or export copies only the
    // shares in `only` (without case) when it is given. `other`: the other
    // file of an import or export.
    uint32_t RwActionList_Unc(int32_t action, CStubMan* manager, _STUB_JOB_QUERY_UNC_INFO* query,
                              const std::vector<std::string>* only, const _STUB_FILE_INFO* other,
                              uint32_t sourceMajor, CLogFile* log, bool wantPasswords);
    // Lists (kZuvList) or imports (kZuvImport) accounts.
    uint32_t RwActionList_Zuv(int32_t action, CStubMan* manager,
                              Stub_JobSupp_Jdb::_STUB_JOB_QUERY_ZUV_INFO* query,
                              const _STUB_FILE_INFO* other, uint32_t sourceMajor, CLogFile* log,
                              bool wantPasswords);

    uint32_t UpgradeDb(const _STUB_FILE_INFO* oldFile, uint32_t oldMajor) override;
    uint32_t CreateDbTables(sqlite3* handle) override;
    uint32_t CreateDbTable_Data(sqlite3* handle);
    uint32_t CreateDbTable_Unc(sqlite3* handle);
    uint32_t CreateDbTable_Zuv(sqlite3* handle);

    // The row id of a job or share; *error 0, kJdbErrNotFound when there is
    // no such row, kJdbErrDatabase for another failure.
    uint64_t GetRowId_Data(sqlite3* handle, const char* jobGuid, uint32_t* error);
    uint64_t GetRowId_Unc(sqlite3* handle, const char* uncGuid, uint32_t* error);

    // The stored index of an act code (65535 outside the table) and back
    // (0 above the table).
    static uint32_t ActCodeToIndex(uint32_t actCode);
    static uint32_t IndexToActCode(uint32_t index);

    // The table statements, as the tables are created.
    static const char* const kCreateJobsData;
    static const char* const kCreateJobsUnc;
    static const char* const kCreateJobsZuv;

    // What a job list statement filters on.
    struct ListFilter {
        bool jobGuid = false;
        bool uncGuid = false;
        uint32_t actCodes = 0;  // how many act codes (at most 10)
        bool jobType = false;
        uint32_t limit = 0;
        uint32_t skip = 0;
    };
    // The list statements: of jobs for `action` (an import from a file of
    // major version sourceMajor), and of shares.
    static std::string JobListSql(int32_t action, uint32_t sourceMajor, const ListFilter& filter);
    static std::string UncListSql(bool byGuid, uint32_t limit, uint32_t skip);

private:
    // A prepare failure of SQLITE_ERROR (a table that is not there) is
    // kJdbErrNotFound.
    uint32_t PrepareRow(sqlite3* db, const std::string& sql, sqlite3_stmt** stmt);
    uint64_t GetRowId(sqlite3* handle, const char* sql, const char* guid, uint32_t* error);
    // Opens for one row operation: a write locked in its own transaction.
    uint32_t OpenForRow(sqlite3** db, bool write, bool mayCreate);
    // Commits a write that succeeded (else rolls it back) and closes.
    uint32_t CloseForRow(sqlite3** db, bool write, uint32_t rc);
    // A write statement's step: 0, kJdbErrExists for a broken constraint of
    // an add, else the step error.
    uint32_t StepWrite(sqlite3* db, sqlite3_stmt* stmt, const std::string& sql, bool add);
    void LogRow(const char* what, const char* guidName, const char* guid, uint32_t rc,
                uint64_t rowId, bool withRowId);
    // The share (unc) and account rows.
    uint32_t RwAction_Item(bool unc, int32_t action, sqlite3* handle, const char* guid,
                           uint8_t** ctrl, uint32_t ctrlLength, uint8_t** item,
                           uint32_t* itemLength);

    // The other file of an import, opened defensively, and its major
    // version (sourceMajor, or its control record's): at least
    // lowestMajor and not above ours, else kJdbErrDbVersion.
    uint32_t OpenSource(const _STUB_FILE_INFO* other, uint32_t sourceMajor, uint32_t lowestMajor,
                        sqlite3** db, uint32_t* major);
    // A new file beside the export target, opened locked with our tables.
    uint32_t OpenExportTarget(const _STUB_FILE_INFO* other, sqlite3** db, std::string* temp);
    // The shares' export target: the job export's file when it is ours.
    uint32_t OpenUncExportTarget(const _STUB_FILE_INFO* other, sqlite3** db, std::string* temp);

    // Set while the rows of a moved-aside file of ours are carried over:
    // its records keep their local-key marks.
    bool m_upgrading = false;
};
