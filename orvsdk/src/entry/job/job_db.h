// The common core of the job databases ("jdb.db", "jdb_history.db",
// "jdb_report.db" in the jobs folder): where a file lies, opening it with
// its control record checked (a file that does not fit is moved aside and
// made again), the lock between processes, statements retried within a
// bound, and the helpers for foreign files (imports) and exports.
//
// Exclusion: every write is one transaction begun with BEGIN IMMEDIATE
// under a bounded busy timeout; the lock in the control record is only
// written for a whole engine operation (an internal lock, `LockUnlock`) or
// by `LockUnlock` itself, so after a row operation the record holds a zero
// holder again. A holder counts as alive when its process exists with the
// start time the record keeps.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "entry/job/job_process.h"

class CLogFile;
struct _NetCredentials;
struct _STUB_FILE_INFO;

#pragma pack(push, 1)
// The one row of `jobs_base`, 165 bytes.
struct _JOB_BASE_CONTROL_INFO {
    uint32_t reserved0;
    uint32_t version;  // (major << 8) + minor of the creator; 0: not set
    _JOB_PROCESS_INFO holder;
    uint8_t reserved[128];
};
#pragma pack(pop)
static_assert(sizeof(_JOB_BASE_CONTROL_INFO) == 165);
static_assert(offsetof(_JOB_BASE_CONTROL_INFO, version) == 4);
static_assert(offsetof(_JOB_BASE_CONTROL_INFO, holder) == 8);
static_assert(offsetof(_JOB_BASE_CONTROL_INFO, reserved) == 37);

// The three databases.
inline constexpr uint32_t kJobDbVersionData = 0x0F01;     // 15.01
inline constexpr uint32_t kJobDbVersionHistory = 0x0800;  // 8.00
inline constexpr uint32_t kJobDbVersionReport = 0x0100;   // 1.00
inline constexpr const char* kJobDbFileData = "jdb.db";
inline constexpr const char* kJobDbFileHistory = "jdb_history.db";
inline constexpr const char* kJobDbFileReport = "jdb_report.db";
inline constexpr const char* kJobDbTableData = "jobs_data";
inline constexpr const char* kJobDbTableHistory = "jobs_history";
inline constexpr const char* kJobDbTableReport = "jobs_report";
inline constexpr const char* kJobDbLogData = "jobs_db.log";
inline constexpr const char* kJobDbLogHistory = "jobs_db_history.log";
inline constexpr const char* kJobDbLogReport = "jobs_db_report.log";

inline constexpr uint32_t JobDbMajor(uint32_t version) {
    return (version >> 8) & 0xFFFF;
}
inline constexpr uint32_t JobDbMinor(uint32_t version) {
    return version & 0xFF;
}

// How long a writer waits for another (SQLite's file lock, or a live
// holder that is not internal) before it gives up with kJdbErrLocked.
inline constexpr int kJobDbBusyTimeoutMs = 5000;

// "orvsdk/src/entry/job/job_db, line 312" for __FILE__ and __LINE__: the
// source place the log lines of the job code end with.
std::string JobSrcLine(const char* file, int line);

// Credentials and user:password parts never reach a log: the path as the
// logs show it (job_keys::ScrubPathForLog).
std::string JobDbScrubPath(const char* path);

// The expected tables of a foreign file. Every table it has must be listed
// (jobs_base and SQLite's own are always allowed), each column of such a
// table must be listed, and the required ones must be there.
struct JobDbColumnShape {
    const char* name;
    bool required;
};
struct JobDbTableShape {
    const char* name;
    std::vector<JobDbColumnShape> columns;
    bool required;
};
using JobDbSchema = std::vector<JobDbTableShape>;

class StubJobDb {
public:
    enum job_db_value_type : uint32_t {
        kValueInt32 = 0,
        kValueInt64 = 1,
        kValueText = 2,
        kValueBlob = 3,
    };

    // Works out the jobs folder (made when createDir), keeps the version and
    // table name (a literal), opens the log when a name is given.
    StubJobDb(bool createDir, uint32_t version, const char* tableName, const char* fileName,
              const char* logName);
    StubJobDb(const StubJobDb&) = delete;
    StubJobDb& operator=(const StubJobDb&) = delete;
    virtual ~StubJobDb();

    // Opens `otherPath`, or the own file, through our SQLite file layer: 0,
    // kJdbErrCannotOpen for SQLITE_CANTOPEN, else kJdbErrDatabase.
    virtual uint32_t OpenDb(sqlite3** db, bool readOnly, const char* otherPath,
                            const _NetCredentials* credentials);
    // A transaction still open is rolled back.
    virtual void CloseDb(sqlite3* db);
    // sqlite3_exec, busy answers retried within the bound: 0,
    // kJdbErrDatabase, or kJdbErrLocked past the bound.
    virtual uint32_t Cmd(sqlite3* db, const char* sql);
    // Takes or gives back the lock kept in the control record. Answers 0 for
    // a lock the caller already holds; a release of a lock the caller does
    // not hold is kJdbErrLocked.
    virtual uint32_t LockUnlock(bool lock, bool internal);
    // Copies the rows of the moved-aside file into the current one.
    virtual uint32_t UpgradeDb(const _STUB_FILE_INFO* oldFile, uint32_t oldMajor) = 0;
    // Moves the own file aside under its backup name (`name`, 1024 bytes,
    // receives it). 0 or the rename's error.
    virtual uint32_t BackupDb(const _JOB_BASE_CONTROL_INFO* record, uint32_t reason, char* name);
    // The class's own tables, on an open handle.
    virtual uint32_t CreateDbTables(sqlite3* db) = 0;
    // The one way to open a database. Opens (unless *db is open), makes sure
    // the control record fits and, read-write:
    //  lock set: begins the write transaction (BEGIN IMMEDIATE) and checks
    //   the holder: a live internal holder is kJdbErrLocked, a dead one is
    //   taken over with the warning, a live other holder is waited for
    //   within the bound. With `internal` the holder is written for the
    //   calling process and committed (see LockUnlock). A handle already in
    //   a transaction is left as it is.
    //  lock clear on a handle in our transaction: commits it (the row
    //   operation and its control-record change end together). Otherwise
    //   releases the recorded holder when it is the caller's.
    // The handle stays open on return; on failure it is closed and null.
    virtual uint32_t OpenLockDb(sqlite3** db, bool readOnly, bool lock, bool mustExist,
                                bool internal, const char* otherPath,
                                const _NetCredentials* credentials);

    // Write transactions for the derived classes: BEGIN IMMEDIATE within
    // the bound (kJdbErrLocked past it), COMMIT, ROLLBACK (no-op outside a
    // transaction).
    uint32_t Begin(sqlite3* db);
    uint32_t Commit(sqlite3* db);
    void Rollback(sqlite3* db);
    // The end of a locked operation: a result of 0 commits (its failure is
    // the answer), any other rolls back; then the handle is closed and
    // nulled. Returns the operation's result or the commit's.
    uint32_t EndLocked(sqlite3** db, uint32_t result);

    // Statements with busy answers retried within the bound and failures
    // logged as "!!!Error: sqlite3_prepare_v2 '%s' failed: %d ('%s')".
    // 0, kJdbErrDatabase, kJdbErrLocked.
    uint32_t Prepare(sqlite3* db, const char* sql, sqlite3_stmt** stmt);
    // The step's own code (SQLITE_ROW, SQLITE_DONE or a failure), busy
    // answers retried within the bound.
    int Step(sqlite3_stmt* stmt);
    // Logs a failed step ("!!!Error: sqlite3_step '%s' failed: %d ('%s')")
    // and answers kJdbErrLocked for a busy one, else kJdbErrDatabase.
    uint32_t StepError(sqlite3* db, const char* sql, int rc);

    // count(*) of the main table; *error 0, kJdbErrNotFound or
    // kJdbErrDatabase.
    uint64_t GetRowsCount(sqlite3* db, uint32_t* error);
    // One column of the current row. A null or empty column leaves every
    // output untouched. Text is copied within textSize bytes (terminator
    // included; 0 copies nothing); a BLOB comes as a new[] copy.
    static uint32_t GetDbValue(sqlite3_stmt* stmt, int column, job_db_value_type kind, void* value,
                               uint32_t textSize, uint8_t** blob, uint32_t* blobSize);
    // The jobs folder into `out` (zeroed over `size` first; the path only
    // when it and its terminator fit). create: the folder is made (0700).
    // fresh: worked out again, not kept, never made. True when it fitted.
    static bool GetDbDir(char* out, size_t size, bool create, bool fresh);
    // Makes the folder of `path` (its parent with isFile), 0700.
    static void CreateJobDir(const char* path, bool isFile);
    // Forgets the kept jobs folder (the data folder changed: tests, the end
    // of the service).
    static void ResetDbDir();

    // Creates jobs_base with a fresh record of the own version (auto_vacuum
    // first). The record is handed out when asked for.
    uint32_t CreateDbTable_Base(sqlite3* db, std::unique_ptr<_JOB_BASE_CONTROL_INFO>* out);
    // Reads the record: 0 with none (no table, no row); kJdbErrDbVersion for
    // a size other than 165 (no record) or another major (record);
    // kJdbErrDatabase for version 0 (record).
    uint32_t GetDbControl_Base(sqlite3* db, std::unique_ptr<_JOB_BASE_CONTROL_INFO>* out);
    // The record of any file, sizes checked, versions not: 0 and *present,
    // or kJdbErrDbVersion for a record that is not 165 bytes.
    static uint32_t ReadControlRaw(sqlite3* db, _JOB_BASE_CONTROL_INFO* out, bool* present);

    // A foreign file (import, a moved-aside file), read-only and defensive:
    // SQLITE_DBCONFIG_DEFENSIVE, trusted_schema off, quick_check "ok", only
    // plain tables (and their indexes) of the schema. Else kJdbErrDbVersion,
    // kJdbErrCannotOpen when it cannot be opened, and no handle.
    static uint32_t OpenForeignDb(const char* path, const JobDbSchema& schema, sqlite3** db,
                                  CLogFile* log);

    // Exports: the target may only be a missing file or a regular file that
    // is a job database (a jobs_base table), never a symbolic link
    // (kJdbErrCannotOpen). *temp gets a new empty 0600 file in the target's
    // folder to write the export into; CommitExport renames it over the
    // target (synced), AbortExport removes it.
    static uint32_t PrepareExportTarget(const char* target, std::string* temp);
    static uint32_t CommitExport(const std::string& temp, const char* target);
    static void AbortExport(const std::string& temp);

    // The moved-aside name of `path` ("x_upgrade_1400_1501_20240105_093000.db").
    static std::string FormatBackupName(const char* path, const _JOB_BASE_CONTROL_INFO* record,
                                        uint32_t ownVersion, uint32_t reason, const struct tm& now);

    // The bound of busy waits, kJobDbBusyTimeoutMs unless set (tests).
    static void SetBusyTimeoutMs(int ms);
    static int BusyTimeoutMs();

    const char* Path() const { return m_path.c_str(); }
    uint32_t Version() const { return m_version; }
    const char* TableName() const { return m_tableName; }
    CLogFile* Log() const { return m_log; }

protected:
    // Into the own log when there is one, behind the process id.
    void LogLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    uint32_t EnsureControl(sqlite3** db, bool readOnly, const char* otherPath,
                           const _NetCredentials* credentials, bool own);
    uint32_t LockPass(sqlite3* db, bool lock, bool internal, const std::string& path);
    uint32_t MakeFresh(sqlite3* db);
    uint32_t WriteControl(sqlite3* db, const _JOB_BASE_CONTROL_INFO& record);
    uint32_t ReplaceOwnFile(sqlite3** db, const _JOB_BASE_CONTROL_INFO* record, uint32_t reason,
                            bool upgrade);

    // Set while LockUnlock runs: the holder is written and kept.
    bool m_persistLock = false;

    std::string m_path;
    CLogFile* m_log = nullptr;
    uint32_t m_version = 0;
    const char* m_tableName = nullptr;
};
