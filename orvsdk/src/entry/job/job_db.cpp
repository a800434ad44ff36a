/*
 * Keeps a jobs database in SQLite, opening it, checking its versioned control record and replacing
 * the file when that record cannot be used. A locked operation starts in OpenLockDb, where
 * EnsureControl checks the record inside a write transaction and LockPass deals with the process
 * named in it, and ends in EndLocked, which commits or drops the work. The folder cache and the
 * busy timeout are shared by the whole process. Foreign files are read through OpenForeignDb, and
 * exports go into a temporary file between PrepareExportTarget and CommitExport or AbortExport.
 */
#include "entry/job/job_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/api/result_codes.h"
#include "entry/job/job_keys.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "sqlite/sqlite_vfs.h"
#include "stub1/log_file.h"
#include "stub1/log_host.h"
#include "stub1/model_root.h"

namespace {

// No WHERE or ORDER BY: the table is meant to hold one row, and readers take the first one they
// get.
constexpr const char* kSelectControl = "SELECT base_ctrl_buf FROM jobs_base";
constexpr const char* kInsertControl = "INSERT INTO jobs_base(base_ctrl_buf) VALUES(?)";
// Without a WHERE this rewrites each row of the table, and on an empty table it changes nothing
// yet still succeeds.
constexpr const char* kUpdateControl = "UPDATE jobs_base SET base_ctrl_buf = ?";
constexpr const char* kCreateControl =
    "CREATE TABLE IF NOT EXISTS jobs_base(base_ctrl_buf BLOB NOT NULL)";

// Shared by all StubJobDb objects. It bounds the retry loops here and is also given to SQLite as
// each handle's busy timeout.
int g_busyTimeoutMs = kJobDbBusyTimeoutMs;

// The jobs folder, worked out on first use.
std::string g_dbDir;
// A separate flag, so that the cache can be dropped by ResetDbDir and worked out again on the next
// use.
bool g_dbDirKnown = false;

using Clock = std::chrono::steady_clock;

// Taken once before a retry loop, so the limit covers the whole loop and not each single attempt.
// The steady clock keeps changes of the system time out of it.
Clock::time_point Deadline() {
    return Clock::now() + std::chrono::milliseconds(g_busyTimeoutMs);
}

bool IsBusy(int rc) {
    // Extended codes carry the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
    // & 0xFF gives 5, SQLITE_BUSY.
    const int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Busy answers are retried until the deadline, in short pauses.
bool RetryBusy(int rc, Clock::time_point deadline) {
    // SQLite's own busy timeout does not wait on SQLITE_LOCKED, so this loop is what covers it.
    // For SQLITE_BUSY the handle may already have used up the time, and then no further attempt
    // follows.
    if (!IsBusy(rc) || Clock::now() >= deadline) {
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

std::string ComputeDbDir() {
    std::string data = CModelRoot::DataFolder();
    // ConvertSlashes works in place, so it gets a writable, terminated copy.
    std::vector<char> text(data.begin(), data.end());
    text.push_back('\0');
    CModelRoot::ConvertSlashes(text.data(), true);
    std::string dir(text.data());
    // Drops one trailing separator so that the join below does not double it: "/data/" and "/data"
    // both give "/data/storage/jdb".
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) {
        dir.pop_back();
    }
    return dir + "/storage/jdb";
}

// mkdir -p with 0700 for every folder it makes; the last one is narrowed
// to 0700 when it is a folder of ours already.
bool MakeDirs(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // Starting at 1 skips a leading slash. For "/a/b" the loop makes "/a" at i = 2 and "/a/b" at i
    // = 4, where i equals the size.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') {
            continue;
        }
        const std::string part = path.substr(0, i);
        // EEXIST is also the answer when a plain file has the name, so the last part is checked
        // again after the loop.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the last place fails here even when it
    // leads to a folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    // 077 covers the group and other bits: 0755 & 077 is 055, so such a folder is narrowed, while
    // 0700 gives 0 and is left alone. The result of chmod does not change the answer.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
        ::chmod(path.c_str(), 0700);
    }
    return true;
}

// A failure is only logged; callers go on, and the later open of the database reports the error.
void MakeDirLogged(const std::string& path) {
    if (!MakeDirs(path)) {
        logprintf("Jdb error: Can not create folder for jobs database '%s' - Failed.\n",
                  JobDbScrubPath(path.c_str()).c_str());
    }
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts as existing; a folder of that name
    // does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Files of the jobs folder are 0600 whatever made them.
void NarrowMode(const std::string& path) {
    struct stat st {};
    // Changes just regular files that this user owns and that others have some access to. A link
    // is skipped, since lstat describes the link itself.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
        st.st_uid == ::geteuid()) {
        ::chmod(path.c_str(), 0600);
    }
}

// Gives a folder that can be opened in each case: "/a/b.db" gives "/a", "/b.db" gives "/", and
// "b.db" gives ".".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool SyncPath(const std::string& path, bool folder) {
    // A folder can only be opened for reading. Syncing it is what makes a rename or a new name
    // inside it last through a power loss.
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The control BLOB of the first row. SQLITE_OK with or without a row, or
// the statement's failure.
int ReadControlBlob(sqlite3* db, std::vector<uint8_t>* blob, bool* present, bool* noTable) {
    *present = false;
    *noTable = false;
    // Cleared at the start, so after a failure or without a row the caller sees an empty vector
    // and not old bytes.
    blob->clear();
    sqlite3_stmt* st = nullptr;
    // One deadline for both prepare and step; a slow prepare leaves less time for the step.
    const Clock::time_point deadline = Deadline();
    int rc;
    do {
        rc = sqlite3_prepare_v2(db, kSelectControl, -1, &st, nullptr);
    } while (rc != SQLITE_OK && RetryBusy(rc, deadline));
    if (rc != SQLITE_OK) {
        // A file without the table answers a plain SQLITE_ERROR.
        *noTable = rc == SQLITE_ERROR;
        return rc;
    }
    do {
        // A statement from sqlite3_prepare_v2 can be stepped again after a busy answer without a
        // reset in between.
        rc = sqlite3_step(st);
    } while (rc != SQLITE_ROW && rc != SQLITE_DONE && RetryBusy(rc, deadline));
    if (rc == SQLITE_ROW) {
        const int n = sqlite3_column_bytes(st, 0);
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
        // An empty BLOB leaves the vector empty but still counts as present. Callers then refuse
        // it by its size, which is not the same as having no record.
        if (n > 0 && p != nullptr) {
            blob->assign(p, p + n);
        }
        *present = true;
        rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
    }
    // The column pointer dies with the statement, so the bytes had to be copied before this.
    sqlite3_finalize(st);
    return rc;
}

}  // namespace

std::string JobSrcLine(const char* file, int line) {
    std::string place = file != nullptr ? file : "";
    const size_t root = place.rfind("orvsdk/");
    if (root != std::string::npos) {
        place.erase(0, root);
    }
    const size_t slash = place.find_last_of('/');
    const size_t dot = place.find_last_of('.');
    // A dot counts as the start of an extension only after the last slash, so a folder such as
    // "v1.2/" is not cut.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        place.erase(dot);
    }
    return place + ", line " + std::to_string(line);
}

std::string JobDbScrubPath(const char* path) {
    return job_keys::ScrubPathForLog(path);
}

// Works out the path and opens the log, but does not touch the database file; that waits for the
// first OpenDb. A null logName gives an object that logs nothing.
StubJobDb::StubJobDb(bool createDir, uint32_t version, const char* tableName, const char* fileName,
                     const char* logName)
    : m_version(version), m_tableName(tableName) {
    char dir[1024];
    GetDbDir(dir, sizeof dir, createDir, false);
    m_path = std::string(dir) + "/" + (fileName != nullptr ? fileName : "");
    // m_log stays null from here on, which LogLine takes as the sign to stay silent.
    if (logName == nullptr) {
        return;
    }
    if (GetLogFileSink() == nullptr) {
        // The logs' sink comes with the first log file of the process.
        delete new CLogFile(logName, 1, 0, 0);
    }
    m_log = Stub_OpenCloseLog(logName, "Jobs service", nullptr, 1, 1, nullptr, nullptr, 1);
    if (m_log != nullptr) {
        _StubVersion engine{};
        GetStubVersion(&engine, 0);
        LogLine("Current app version     : %s\n", engine.text);
        LogLine("Current database version: %lu.%02lu\n", (unsigned long)JobDbMajor(m_version),
                (unsigned long)JobDbMinor(m_version));
    }
}

// Closes the log only. Handles given out by OpenDb or OpenLockDb belong to the caller, who ends
// them with CloseDb or EndLocked.
StubJobDb::~StubJobDb() {
    if (m_log != nullptr) {
        Stub_OpenCloseLog(nullptr, "Jobs service", nullptr, 1, 0, nullptr, m_log, 1);
        delete m_log;
        m_log = nullptr;
    }
}

// Formats into a fixed buffer, so text past 4095 characters is cut.
void StubJobDb::LogLine(const char* format, ...) {
    if (m_log == nullptr) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Blank lines stay blank.
    if (std::strcmp(text, "\n") == 0) {
        LogPrint(m_log, "\n");
    } else {
        // The finished text goes in as an argument, not as the format: a path or SQL text with a
        // percent sign would otherwise be read as a conversion.
        LogPrintPid(m_log, "%s", text);
    }
}

void StubJobDb::SetBusyTimeoutMs(int ms) {
    // Zero or less brings back the default. Handles already open keep the SQLite timeout they were
    // given in OpenDb, while the retry loops use the new value from their next deadline.
    g_busyTimeoutMs = ms > 0 ? ms : kJobDbBusyTimeoutMs;
}

int StubJobDb::BusyTimeoutMs() {
    return g_busyTimeoutMs;
}

// Returns the folder in out, zeroed first over its full size. The answer is false for a null out
// or one too small, but a folder asked for with create is made even then.
bool StubJobDb::GetDbDir(char* out, size_t size, bool create, bool fresh) {
    std::string dir;
    // A fresh request neither reads nor fills the cache, and it ignores create.
    if (fresh) {
        dir = ComputeDbDir();
    } else {
        if (!g_dbDirKnown) {
            g_dbDir = ComputeDbDir();
            g_dbDirKnown = true;
        }
        dir = g_dbDir;
        if (create) {
            MakeDirLogged(dir);
        }
    }
    if (out == nullptr) {
        return false;
    }
    std::memset(out, 0, size);
    // The terminator counts: a folder of 10 characters needs a size of at least 11.
    if (dir.size() + 1 > size) {
        return false;
    }
    std::memcpy(out, dir.c_str(), dir.size() + 1);
    return true;
}

// Makes the folder path, or with isFile the folder that holds it. A file name without a slash has
// no folder to make and is passed over.
void StubJobDb::CreateJobDir(const char* path, bool isFile) {
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    std::string dir(path);
    if (isFile) {
        const char* slash = CStubMan::GetSlashBeforeFileName(path);
        if (slash == nullptr) {
            return;
        }
        dir.assign(path, size_t(slash - path));
    }
    MakeDirLogged(dir);
}

// Needed when the data folder changes while the process runs. Objects that already exist keep the
// m_path built in their constructor.
void StubJobDb::ResetDbDir() {
    g_dbDir.clear();
    g_dbDirKnown = false;
}

// Opens m_path, or otherPath when given, and leaves *db null on failure. The handle comes without
// a mutex, so two threads must not use it at the same time. No transaction is started and the
// control record is not looked at.
uint32_t StubJobDb::OpenDb(sqlite3** db, bool readOnly, const char* otherPath,
                           const _NetCredentials*) {
    if (db == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *db = nullptr;
    const std::string path = otherPath != nullptr ? otherPath : m_path;
    const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, plat::SqliteVfsName());
    if (rc != SQLITE_OK) {
        LogLine("\n");
        LogLine("!!!Warning: Open database '%s' in %s mode: Failed (rc = %d, '%s')\n\n",
                JobDbScrubPath(path.c_str()).c_str(), readOnly ? "ro" : "rw", rc,
                handle != nullptr ? sqlite3_errmsg(handle) : "");
        // SQLite usually hands back a handle even when the open fails. It carries the error text,
        // so it is closed only after the log line.
        if (handle != nullptr) {
            sqlite3_close_v2(handle);
        }
        return (rc & 0xFF) == SQLITE_CANTOPEN ? kJdbErrCannotOpen : ORV_ERROR(kJdbErrDatabase);
    }
    sqlite3_busy_timeout(handle, g_busyTimeoutMs);
    // Only a read-write open can have created the file, and a new file takes its mode from
    // whatever made it.
    if (!readOnly) {
        NarrowMode(path);
    }
    *db = handle;
    return 0;
}

void StubJobDb::CloseDb(sqlite3* db) {
    if (db == nullptr) {
        return;
    }
    // An open transaction is dropped here, so work that should stay must be committed first.
    // sqlite3_close_v2 may keep a handle alive while a statement on it is unfinalized; rolling
    // back first gives up the write lock without waiting for that.
    Rollback(db);
    const int rc = sqlite3_close_v2(db);
    if (rc != SQLITE_OK) {
        LogLine("\n");
        LogLine("Close database: Failed (rc = %d)\n", rc);
    }
}

// Runs SQL that returns no rows, trying again while the database is busy, and turns the outcome
// into the result codes of this class.
uint32_t StubJobDb::Cmd(sqlite3* db, const char* sql) {
    if (db == nullptr || sql == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const Clock::time_point deadline = Deadline();
    int rc;
    char* message = nullptr;
    for (;;) {
        message = nullptr;
        rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
        if (rc == SQLITE_OK || !RetryBusy(rc, deadline)) {
            break;
        }
        // Each failed attempt allocates a new message, so it is freed before the next one. The
        // last one is kept for the log line.
        sqlite3_free(message);
    }
    if (rc == SQLITE_OK) {
        sqlite3_free(message);
        return 0;
    }
    LogLine("!!!Error: sqlite3_exec '%s' failed: %d (%s)\n", sql, rc,
            message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return ORV_ERROR(IsBusy(rc) ? kJdbErrLocked : kJdbErrDatabase);
}

uint32_t StubJobDb::Begin(sqlite3* db) {
    // IMMEDIATE takes the write lock now. A plain BEGIN would take it at the first write, and a
    // record read before that could be changed by another process in between.
    return Cmd(db, "BEGIN IMMEDIATE");
}

uint32_t StubJobDb::Commit(sqlite3* db) {
    // Autocommit is nonzero when no transaction is open. That makes a second Commit harmless, as
    // when EndLocked follows a LockPass that has already committed.
    if (db == nullptr || sqlite3_get_autocommit(db) != 0) {
        return 0;
    }
    // A COMMIT that meets a busy database leaves the transaction open, so Cmd can try it again.
    return Cmd(db, "COMMIT");
}

void StubJobDb::Rollback(sqlite3* db) {
    // Without a transaction ROLLBACK would be an error. SQLite may also have ended the transaction
    // by itself after a serious failure.
    if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// The closing half of OpenLockDb. The caller passes the result of its work: 0 commits it, anything
// else lets CloseDb roll it back. A failed commit becomes the result, and the handle is gone in
// both cases.
uint32_t StubJobDb::EndLocked(sqlite3** db, uint32_t result) {
    if (db == nullptr || *db == nullptr) {
        return result;
    }
    if (result == 0) {
        result = Commit(*db);
    }
    CloseDb(*db);
    *db = nullptr;
    return result;
}

// On success the caller owns the statement and must finalize it; on failure *stmt is null.
uint32_t StubJobDb::Prepare(sqlite3* db, const char* sql, sqlite3_stmt** stmt) {
    if (db == nullptr || sql == nullptr || stmt == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *stmt = nullptr;
    const Clock::time_point deadline = Deadline();
    int rc;
    do {
        rc = sqlite3_prepare_v2(db, sql, -1, stmt, nullptr);
    } while (rc != SQLITE_OK && RetryBusy(rc, deadline));
    if (rc == SQLITE_OK) {
        return 0;
    }
    LogLine("!!!Error: sqlite3_prepare_v2 '%s' failed: %d ('%s')\n", sql, rc, sqlite3_errmsg(db));
    return ORV_ERROR(IsBusy(rc) ? kJdbErrLocked : kJdbErrDatabase);
}

// Hands back the raw SQLite code, so the caller can tell a row from the end; other codes go to
// StepError. The statement is not finalized here.
int StubJobDb::Step(sqlite3_stmt* stmt) {
    if (stmt == nullptr) {
        return SQLITE_MISUSE;
    }
    const Clock::time_point deadline = Deadline();
    int rc;
    do {
        rc = sqlite3_step(stmt);
    } while (rc != SQLITE_ROW && rc != SQLITE_DONE && RetryBusy(rc, deadline));
    return rc;
}

// Must come before any other call on the same handle that could replace its error text. A
// sqlite3_finalize of the failed statement reports the same failure and may go first.
uint32_t StubJobDb::StepError(sqlite3* db, const char* sql, int rc) {
    LogLine("!!!Error: sqlite3_step '%s' failed: %d ('%s')\n", sql != nullptr ? sql : "", rc,
            db != nullptr ? sqlite3_errmsg(db) : "");
    return ORV_ERROR(IsBusy(rc) ? kJdbErrLocked : kJdbErrDatabase);
}

// Counts the rows of this object's table. A failed call returns 0 too, so the count alone does not
// show that a table is empty.
uint64_t StubJobDb::GetRowsCount(sqlite3* db, uint32_t* error) {
    if (error != nullptr) {
        *error = 0;
    }
    // A table name cannot be a bound parameter, so it is joined into the text and has to come from
    // the program, not from input.
    const std::string sql = std::string("SELECT count(*) FROM ") + (m_tableName ? m_tableName : "");
    sqlite3_stmt* st = nullptr;
    const Clock::time_point deadline = Deadline();
    int rc;
    do {
        // Prepared here and not through Prepare, because the raw code is needed: SQLITE_ERROR, the
        // answer for a missing table, becomes kJdbErrNotFound. A null handle counts as
        // SQLITE_MISUSE, which is not retried.
        rc = db != nullptr ? sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) : SQLITE_MISUSE;
    } while (rc != SQLITE_OK && RetryBusy(rc, deadline));
    if (rc != SQLITE_OK) {
        LogLine("!!!Error: sqlite3_prepare_v2 '%s' failed: %d ('%s')\n", sql.c_str(), rc,
                db != nullptr ? sqlite3_errmsg(db) : "");
        if (error != nullptr) {
            *error = ORV_ERROR(rc == SQLITE_ERROR ? kJdbErrNotFound : kJdbErrDatabase);
        }
        return 0;
    }
    uint64_t count = 0;
    rc = Step(st);
    if (rc == SQLITE_ROW) {
        count = uint64_t(sqlite3_column_int64(st, 0));
    } else if (rc == SQLITE_DONE) {
        if (error != nullptr) {
            *error = ORV_ERROR(kJdbErrNotFound);
        }
    } else {
        LogLine("!!!Error: sqlite3_step '%s' failed: %d ('%s')\n", sql.c_str(), rc,
                sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    return count;
}

// Copies one column of the current row into the outputs that suit kind. It reads the row the
// statement stands on, so Step must have given SQLITE_ROW.
uint32_t StubJobDb::GetDbValue(sqlite3_stmt* stmt, int column, job_db_value_type kind, void* value,
                               uint32_t textSize, uint8_t** blob, uint32_t* blobSize) {
    if (stmt == nullptr) {
        return 0;
    }
    // NULL and empty values have length 0 and leave the outputs untouched, so the caller sets its
    // defaults beforehand. A number is measured as text: the value 0 has length 1 and is copied.
    const int n = sqlite3_column_bytes(stmt, column);
    if (n <= 0) {
        return 0;
    }
    switch (kind) {
        case kValueInt32:
            if (value != nullptr) {
                const int32_t v = sqlite3_column_int(stmt, column);
                // memcpy asks nothing of the alignment of value, which may point into a packed
                // record.
                std::memcpy(value, &v, sizeof v);
            }
            break;
        case kValueInt64:
            if (value != nullptr) {
                const int64_t v = sqlite3_column_int64(stmt, column);
                std::memcpy(value, &v, sizeof v);
            }
            break;
        case kValueText:
            // Within the destination, always terminated; no size copies nothing.
            if (value != nullptr && textSize > 0) {
                // The text is fetched before its length, because the fetch may convert the value
                // and change the byte count. With textSize 4, "abcdef" arrives as "abc" and the
                // terminator.
                const auto* text = sqlite3_column_text(stmt, column);
                const size_t length = std::min<size_t>(size_t(sqlite3_column_bytes(stmt, column)),
                                                       size_t(textSize) - 1);
                if (text != nullptr) {
                    std::memcpy(value, text, length);
                }
                static_cast<char*>(value)[text != nullptr ? length : 0] = '\0';
            }
            break;
        case kValueBlob: {
            const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, column));
            const int length = sqlite3_column_bytes(stmt, column);
            // The size is given even when blob is null, so a caller can ask for the length alone.
            if (blobSize != nullptr) {
                *blobSize = uint32_t(length);
            }
            if (blob != nullptr && data != nullptr) {
                // The copy belongs to the caller, who frees it with delete[]. It is needed because
                // SQLite's pointer ends with the next step or finalize.
                auto* copy = new (std::nothrow) uint8_t[size_t(length)];
                *blob = copy;
                if (copy == nullptr) {
                    return ORV_ERROR(api::kEngNoMemory);
                }
                std::memcpy(copy, data, size_t(length));
            }
            break;
        }
    }
    return 0;
}

// Makes the control table and adds a record with this object's version and no holder. It does not
// look for an existing row, so the caller must know there is none; EnsureControl makes sure of
// that inside its write transaction.
uint32_t StubJobDb::CreateDbTable_Base(sqlite3* db, std::unique_ptr<_JOB_BASE_CONTROL_INFO>* out) {
    if (db == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // SQLite takes this setting up only before the first table exists, hence its place ahead of
    // the CREATE.
    if (uint32_t r = Cmd(db, "PRAGMA auto_vacuum = FULL")) {
        return r;
    }
    if (uint32_t r = Cmd(db, kCreateControl)) {
        return r;
    }
    auto record = std::make_unique<_JOB_BASE_CONTROL_INFO>();
    // The record is stored byte for byte, so padding is zeroed as well; ReplaceOwnFile later
    // compares such records as raw bytes.
    std::memset(record.get(), 0, sizeof *record);
    record->version = m_version;
    sqlite3_stmt* st = nullptr;
    if (uint32_t r = Prepare(db, kInsertControl, &st)) {
        return r;
    }
    // SQLITE_STATIC means SQLite keeps the pointer without copying, so the record must stay alive
    // until the statement is finalized.
    sqlite3_bind_blob(st, 1, record.get(), int(sizeof *record), SQLITE_STATIC);
    const int rc = Step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        return StepError(db, kInsertControl, rc);
    }
    if (out != nullptr) {
        *out = std::move(record);
    }
    return 0;
}

// Reads the record without judging its version and without logging, for LockPass, which needs the
// holder field. A missing table or row is not an error: the result is 0 with present false and out
// untouched.
uint32_t StubJobDb::ReadControlRaw(sqlite3* db, _JOB_BASE_CONTROL_INFO* out, bool* present) {
    if (present != nullptr) {
        *present = false;
    }
    if (db == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::vector<uint8_t> blob;
    bool found = false;
    bool noTable = false;
    const int rc = ReadControlBlob(db, &blob, &found, &noTable);
    if (rc != SQLITE_OK && !noTable) {
        return ORV_ERROR(IsBusy(rc) ? kJdbErrLocked : kJdbErrDatabase);
    }
    if (!found) {
        return 0;
    }
    // The BLOB is the memory image of the struct, so another size means another layout and must
    // not be copied into it.
    if (blob.size() != sizeof(_JOB_BASE_CONTROL_INFO)) {
        return ORV_ERROR(kJdbErrDbVersion);
    }
    if (out != nullptr) {
        std::memcpy(out, blob.data(), blob.size());
    }
    if (present != nullptr) {
        *present = true;
    }
    return 0;
}

// Reads and judges the record. A result of 0 with an empty out means no table or no row. An error
// with a filled out means the record was read but its version is refused, and EnsureControl uses
// this difference to choose between upgrading and starting anew.
uint32_t StubJobDb::GetDbControl_Base(sqlite3* db, std::unique_ptr<_JOB_BASE_CONTROL_INFO>* out) {
    if (out != nullptr) {
        out->reset();
    }
    if (db == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::vector<uint8_t> blob;
    bool found = false;
    bool noTable = false;
    const int rc = ReadControlBlob(db, &blob, &found, &noTable);
    if (rc != SQLITE_OK) {
        LogLine("!!!Error: sqlite3_prepare_v2 '%s' failed: %d ('%s')\n", kSelectControl, rc,
                sqlite3_errmsg(db));
        if (noTable) {
            return 0;
        }
        return ORV_ERROR(IsBusy(rc) ? kJdbErrLocked : kJdbErrDatabase);
    }
    if (!found) {
        return 0;
    }
    if (blob.size() != sizeof(_JOB_BASE_CONTROL_INFO)) {
        LogLine("!!!Error: sql database failed: Control data size is not match\n");
        return ORV_ERROR(kJdbErrDbVersion);
    }
    auto record = std::make_unique<_JOB_BASE_CONTROL_INFO>();
    std::memcpy(record.get(), blob.data(), blob.size());
    uint32_t result = 0;
    if (record->version == 0) {
        LogLine("!!!Error: sql database failed: Control version is not set\n");
        // Falls through instead of returning, so the caller still receives the refused record.
        result = ORV_ERROR(kJdbErrDatabase);
    } else if (JobDbMajor(record->version) != JobDbMajor(m_version)) {
        LogLine("!!!Error: sql database failed: Control version %lu.%02lu is not match\n",
                (unsigned long)JobDbMajor(record->version),
                (unsigned long)JobDbMinor(record->version));
        // Only the major part has to agree: with an own version of 3.05, a record of 3.01 passes
        // and one of 2.05 is refused.
        result = ORV_ERROR(kJdbErrDbVersion);
    }
    if (out != nullptr) {
        *out = std::move(record);
    }
    return result;
}

namespace {

// Gives 0 for a file that has no content yet and -1 when the count cannot be read, so a failure is
// not taken for a new file.
int64_t PageCount(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int64_t pages = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        pages = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return pages;
}

// Both go together: a journal left beside a later file of the same name could be taken by SQLite
// for that file's unfinished write and played back into it.
void RemoveWithJournal(const std::string& path) {
    ::unlink(path.c_str());
    ::unlink((path + "-journal").c_str());
}

}  // namespace

// Rewrites the whole record in the transaction the caller holds. The caller must have read the
// record in that same transaction, or it could undo another process's change.
uint32_t StubJobDb::WriteControl(sqlite3* db, const _JOB_BASE_CONTROL_INFO& record) {
    sqlite3_stmt* st = nullptr;
    if (uint32_t r = Prepare(db, kUpdateControl, &st)) {
        return r;
    }
    sqlite3_bind_blob(st, 1, &record, int(sizeof record), SQLITE_STATIC);
    const int rc = Step(st);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? 0 : StepError(db, kUpdateControl, rc);
}

// CreateDbTables adds the tables of the concrete database. A failure leaves a half-made schema in
// the open transaction, which the caller's CloseDb then rolls back.
uint32_t StubJobDb::MakeFresh(sqlite3* db) {
    if (uint32_t r = CreateDbTable_Base(db, nullptr)) {
        return r;
    }
    return CreateDbTables(db);
}

// Returns 0 only once a usable control record is there. In read-write mode the transaction from
// Begin is then still open, and LockPass relies on that. The handle in *db may be closed and
// opened again on the way, so copies of it go stale, and after an error it may be null.
uint32_t StubJobDb::EnsureControl(sqlite3** db, bool readOnly, const char* otherPath,
                                  const _NetCredentials* credentials, bool own) {
    const std::string path = own ? m_path : std::string(otherPath);
    bool journalDone = false;
    // A pass that replaced the file is followed by one over the new file;
    // the bound only guards against a file that keeps changing under us.
    for (int pass = 0; pass < 4; ++pass) {
        if (readOnly) {
            // A cut writer's hot journal: a read-only handle can neither
            // read past it nor roll it back. One read-write open does.
            const int rc =
                sqlite3_exec(*db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
            // Tried once per call: if the read-only handle still fails after the rollback, the
            // error goes on to the record check below.
            if ((rc & 0xFF) == SQLITE_READONLY && !journalDone) {
                journalDone = true;
                LogLine("!!!Warning: jobs database '%s' has an unfinished write: rolling it back\n",
                        JobDbScrubPath(path.c_str()).c_str());
                CloseDb(*db);
                *db = nullptr;
                sqlite3* rw = nullptr;
                if (uint32_t r = OpenDb(&rw, false, otherPath, credentials)) {
                    return r;
                }
                // Any read makes a read-write handle play back the journal, so the query's result
                // does not matter.
                sqlite3_exec(rw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
                CloseDb(rw);
                if (uint32_t r = OpenDb(db, true, otherPath, credentials)) {
                    return r;
                }
                continue;
            }
        } else {
            // Before the transaction that makes the tables, and only on a
            // file without pages: on one with pages the pragma rewrites the
            // header, so a refused write would still change the file.
            if (PageCount(*db) == 0) {
                sqlite3_exec(*db, "PRAGMA auto_vacuum = FULL", nullptr, nullptr, nullptr);
            }
            if (uint32_t r = Begin(*db)) {
                return r;
            }
        }
        std::unique_ptr<_JOB_BASE_CONTROL_INFO> record;
        uint32_t r = GetDbControl_Base(*db, &record);
        if (r == 0 && record != nullptr) {
            return 0;
        }
        // A busy database says nothing about its content, so it must not lead to the file being
        // replaced.
        if (r == kJdbErrLocked) {
            return r;
        }
        if (r == 0 && !readOnly) {
            // Inside the write transaction: nobody else can add the record
            // between the read and the insert.
            return MakeFresh(*db);
        }
        if (r != 0) {
            // A database at another path is never replaced; its error goes straight to the caller.
            if (!own) {
                return r;
            }
            if (r == kJdbErrDbVersion && record != nullptr &&
                JobDbMajor(record->version) > JobDbMajor(m_version)) {
                // A newer database: left as it is.
                return r;
            }
        }
        if (readOnly) {
            // The file is fixed through a read-write handle, then read again.
            CloseDb(*db);
            *db = nullptr;
            sqlite3* rw = nullptr;
            uint32_t e = OpenDb(&rw, false, otherPath, credentials);
            if (e == 0) {
                // Goes one level deeper at most, because the inner call is read-write. On success
                // it leaves its transaction open, and the Commit below makes the new tables
                // visible to the read-only handle.
                e = EnsureControl(&rw, false, otherPath, credentials, own);
                if (e == 0) {
                    e = Commit(rw);
                }
            }
            // Also reached after a failed open or repair; rw may then be null, which CloseDb
            // accepts.
            CloseDb(rw);
            if (e != 0) {
                return e;
            }
            if (uint32_t o = OpenDb(db, true, otherPath, credentials)) {
                return o;
            }
            continue;
        }
        // Old rows can be carried over only when the record was read and its major version is
        // lower. A damaged file or a record of another size is set aside and a new, empty database
        // takes its place.
        const bool upgrade = r == kJdbErrDbVersion && record != nullptr;
        if (uint32_t e = ReplaceOwnFile(db, record.get(), r, upgrade)) {
            return e;
        }
        // ReplaceOwnFile has closed the handle even on success, so the next pass needs a new one
        // on the file that now has the name.
        if (uint32_t o = OpenDb(db, false, otherPath, credentials)) {
            return o;
        }
    }
    return ORV_ERROR(kJdbErrDatabase);
}

uint32_t StubJobDb::ReplaceOwnFile(sqlite3** db, const _JOB_BASE_CONTROL_INFO* record,
                                   uint32_t reason, bool upgrade) {
    // Our write transaction on the old file keeps other writers out. The
    // handle may still be on a file another process has replaced since it
    // was opened: then the name holds another record, and is only read again.
    std::vector<uint8_t> here;
    // The same record read through the file's name and not through our handle. An equal result, be
    // it the same bytes or the same failure code, means nobody has swapped the file.
    std::vector<uint8_t> there;
    bool presentHere = false;
    bool presentThere = false;
    bool noTable = false;
    const int rcHere = ReadControlBlob(*db, &here, &presentHere, &noTable);
    int rcThere = SQLITE_CANTOPEN;
    sqlite3* probe = nullptr;
    if (sqlite3_open_v2(m_path.c_str(), &probe, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        plat::SqliteVfsName()) == SQLITE_OK) {
        sqlite3_busy_timeout(probe, g_busyTimeoutMs);
        rcThere = ReadControlBlob(probe, &there, &presentThere, &noTable);
    }
    if (probe != nullptr) {
        sqlite3_close_v2(probe);
    }
    const bool replaced = rcHere != rcThere || presentHere != presentThere || here != there;
    // Another process was faster. Its file is kept, and returning 0 without a handle makes
    // EnsureControl open and check that one.
    if (replaced) {
        CloseDb(*db);
        *db = nullptr;
        return 0;
    }
    const time_t now = time_t(CStubMan::GetCurTime());
    struct tm local {};
    localtime_r(&now, &local);
    const std::string name = FormatBackupName(m_path.c_str(), record, m_version, reason, local);
    // In the same folder, since rename cannot cross file systems: "/d/jobs.db" is rebuilt as
    // "/d/.jobs.db.new".
    const std::string fresh =
        FolderOf(m_path) + "/." + CModelRoot::GetFileNameFromPath(m_path.c_str()) + ".new";
    // An earlier attempt that was cut short may have left this file behind, and its tables would
    // make the rebuild fail.
    RemoveWithJournal(fresh);
    ::unlink(name.c_str());
    // The old file keeps its place until the new one is complete: a cut
    // leaves the old file where it was, or the new one.
    const bool linked = ::link(m_path.c_str(), name.c_str()) == 0;
    // Where hard links do not work, the old file is moved away instead. Until the new file is in
    // place nothing then has the database's name, and the failure path below has to move the old
    // one back.
    if (!linked && ::rename(m_path.c_str(), name.c_str()) != 0) {
        const uint32_t e = ORV_ERROR(kJdbErrCannotOpen);
        LogLine("!!!Error: Backup database file '%s' to '%s': Failed (Result = 0x%x, \"%s\")\n\n",
                JobDbScrubPath(m_path.c_str()).c_str(), JobDbScrubPath(name.c_str()).c_str(), e,
                JobSrcLine(__FILE__, __LINE__).c_str());
        CloseDb(*db);
        *db = nullptr;
        return e;
    }
    NarrowMode(name);
    sqlite3* made = nullptr;
    uint32_t r = OpenDb(&made, false, fresh.c_str(), nullptr);
    if (r == 0) {
        // Outside the transaction, because SQLite fixes this setting when the file gets its first
        // page.
        sqlite3_exec(made, "PRAGMA auto_vacuum = FULL", nullptr, nullptr, nullptr);
        r = Begin(made);
        if (r == 0) {
            r = MakeFresh(made);
        }
        if (r == 0) {
            r = Commit(made);
        }
        // Closed before the file is renamed, so that the journal, which is found by the file's
        // name, is finished with.
        CloseDb(made);
    }
    if (r == 0 && upgrade) {
        _STUB_FILE_INFO old{};
        CStubMan::SFI_Create(nullptr, name.c_str(), nullptr, &old);
        const std::string kept = m_path;
        // UpgradeDb works on this object, so m_path leads to the new file while it copies from the
        // backup. The real path must be back before the rename below.
        m_path = fresh;
        UpgradeDb(&old, JobDbMajor(record->version));
        m_path = kept;
    }
    // The rename swaps the files in one step. The old content lives on under the backup name,
    // whether that was a link or a move.
    if (r == 0 && ::rename(fresh.c_str(), m_path.c_str()) != 0) {
        r = ORV_ERROR(kJdbErrCannotOpen);
    }
    // The old handle, and with it the write lock, is held until the swap is over, so no writer can
    // add to the old file in the meantime.
    CloseDb(*db);
    *db = nullptr;
    // On failure the new file goes away and the database's name leads to the old content again, so
    // the next open starts from the same state.
    if (r != 0) {
        RemoveWithJournal(fresh);
        if (!linked) {
            // The old file goes back to its name.
            ::rename(name.c_str(), m_path.c_str());
        } else {
            ::unlink(name.c_str());
        }
        return r;
    }
    // The swap is complete by now, so a failed sync does not change the result.
    SyncPath(FolderOf(m_path), true);
    LogLine("\n");
    if (record != nullptr && record->version != 0) {
        LogLine(
            "Backup database file '%s' (version %lu.%02lu) to '%s' (due to error 0x%x): "
            "Success\n",
            JobDbScrubPath(m_path.c_str()).c_str(), (unsigned long)JobDbMajor(record->version),
            (unsigned long)JobDbMinor(record->version), JobDbScrubPath(name.c_str()).c_str(),
            reason);
    } else {
        LogLine("Backup database file '%s' to '%s' (due to error 0x%x): Success\n",
                JobDbScrubPath(m_path.c_str()).c_str(), JobDbScrubPath(name.c_str()).c_str(),
                reason);
    }
    return 0;
}

// Takes or releases the lock named in the control record, inside the write transaction
// EnsureControl left open. On success without m_persistLock that transaction usually stays open
// and is itself the lock. With m_persistLock the holder is written and committed, so the lock
// outlives the handle.
uint32_t StubJobDb::LockPass(sqlite3* db, bool lock, bool internal, const std::string& path) {
    const std::string shown = JobDbScrubPath(path.c_str());
    const Clock::time_point deadline = Deadline();
    bool waiting = false;
    bool warned = false;
    for (;;) {
        _JOB_BASE_CONTROL_INFO record{};
        bool present = false;
        // Read anew in each round, because the holder may have changed while the transaction was
        // released.
        if (uint32_t r = ReadControlRaw(db, &record, &present)) {
            return r;
        }
        if (!present) {
            return ORV_ERROR(kJdbErrDatabase);
        }
        _JOB_PROCESS_INFO& holder = record.holder;
        const uint32_t recorded = holder.processId;
        bool own = false;
        const bool alive =
            recorded != 0 && Stub_JobSupp::Stub_JobSupp_IsProcessAlive(&holder, &own);
        // A holder that ended without unlocking would block the database for good, so its entry is
        // cleared. The change is part of the open transaction and lasts only if that is committed.
        if (recorded != 0 && !alive) {
            LogLine(
                "!!!Warning: jobs database '%s' process info is filled but process %u is not "
                "found\n",
                shown.c_str(), recorded);
            std::memset(&holder, 0, sizeof holder);
            if (uint32_t r = WriteControl(db, record)) {
                return r;
            }
        }
        // Only the process that holds the lock can release it.
        if (!lock) {
            if (alive && own) {
                std::memset(&holder, 0, sizeof holder);
                if (uint32_t r = WriteControl(db, record)) {
                    return r;
                }
                return Commit(db);
            }
            Rollback(db);
            LogLine(
                "!!!Error: Cannot unlock jobs database %s cause it's locked by other process "
                "%u\n",
                shown.c_str(), recorded);
            return ORV_ERROR(kJdbErrLocked);
        }
        if (!alive) {
            if (waiting) {
                LogLine("Waiting while jobs database %s will not accessed ... Success\n",
                        shown.c_str());
            }
            // The record is left without a holder: other processes are kept out by SQLite's write
            // lock until the caller commits or closes.
            if (!m_persistLock) {
                return 0;
            }
            Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&holder, false, false, internal);
            if (uint32_t r = WriteControl(db, record)) {
                return r;
            }
            return Commit(db);
        }
        if (!warned) {
            warned = true;
            LogLine(
                "!!!Warning: Internal SCHEMA, jobs database '%s' is accessed now by process "
                "[%u]\n",
                shown.c_str(), recorded);
        }
        const bool heldInternal = (holder.flags & kJobProcessInternal) != 0;
        // Taking a persistent lock twice is not counted, so one unlock releases it. A second
        // request can still raise the lock to internal; it cannot lower it.
        if (own && m_persistLock) {
            // The caller's own lock: nothing to take.
            if (internal && !heldInternal) {
                holder.flags |= kJobProcessInternal;
                if (uint32_t r = WriteControl(db, record)) {
                    return r;
                }
                return Commit(db);
            }
            Rollback(db);
            return 0;
        }
        if (own && !heldInternal) {
            // A lock this process took for itself: its own writes go on.
            return 0;
        }
        // An internal lock is refused at once, without waiting. An ordinary one is waited for
        // until the deadline.
        if (heldInternal || Clock::now() >= deadline) {
            Rollback(db);
            LogLine(
                "!!!Error: Cannot lock jobs database %s cause it's locked by other process "
                "%u\n",
                shown.c_str(), recorded);
            return ORV_ERROR(kJdbErrLocked);
        }
        if (!waiting) {
            waiting = true;
            LogLine("!!!Warning: Waiting while jobs database %s will not accessed\n",
                    shown.c_str());
        }
        // The holder needs the write lock to clear its entry, so waiting inside our transaction
        // would keep it from ever letting go.
        Rollback(db);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (uint32_t r = Begin(db)) {
            return r;
        }
    }
}

// Opens the database if *db is null, checks it and, in read-write mode, takes or releases the
// lock. On success the caller owns the handle and ends with EndLocked or CloseDb. On failure *db
// is null, even when the caller brought the handle. Read-only handles take no lock.
uint32_t StubJobDb::OpenLockDb(sqlite3** db, bool readOnly, bool lock, bool mustExist,
                               bool internal, const char* otherPath,
                               const _NetCredentials* credentials) {
    if (db == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const bool own = otherPath == nullptr;
    // Autocommit is 0 while a transaction is open, which is how a handle from an earlier locking
    // call is known.
    if (*db != nullptr && sqlite3_get_autocommit(*db) == 0) {
        // A locked operation of ours is under way on this handle: taking the
        // lock again changes nothing, releasing it ends the operation.
        if (lock) {
            return 0;
        }
        const uint32_t r = Commit(*db);
        if (r != 0) {
            CloseDb(*db);
            *db = nullptr;
        }
        return r;
    }
    if (*db == nullptr) {
        // Without this check the read-write open would create the missing file. It applies to the
        // own path only.
        if (own && mustExist && !FileExists(m_path)) {
            return kJdbErrCannotOpen;
        }
        if (uint32_t r = OpenDb(db, readOnly, otherPath, credentials)) {
            return r;
        }
    }
    uint32_t r = EnsureControl(db, readOnly, otherPath, credentials, own);
    if (r == 0 && !readOnly) {
        r = LockPass(*db, lock, internal, own ? m_path : std::string(otherPath));
    }
    // EnsureControl may already have closed the handle and set it to null, hence the second test.
    if (r != 0 && *db != nullptr) {
        CloseDb(*db);
        *db = nullptr;
    }
    return r;
}

// Takes or releases the lock that lasts between calls. LockPass reads m_persistLock, so it is set
// just for this call, and the handle can be closed at once because the lock lives in the committed
// record.
uint32_t StubJobDb::LockUnlock(bool lock, bool internal) {
    sqlite3* db = nullptr;
    m_persistLock = true;
    const uint32_t r = OpenLockDb(&db, false, lock, false, internal, nullptr, nullptr);
    m_persistLock = false;
    CloseDb(db);
    return r;
}

// Builds the backup's name beside the database. For "/d/jobs.db" with kJdbErrDbVersion, a record
// of 1.02 and an own version of 2.00, the name starts with "/d/jobs_upgrade_102_200_", then come
// date and time, and ".db" ends it.
std::string StubJobDb::FormatBackupName(const char* path, const _JOB_BASE_CONTROL_INFO* record,
                                        uint32_t ownVersion, uint32_t reason,
                                        const struct tm& now) {
    const std::string whole = path != nullptr ? path : "";
    const size_t nameAt = size_t(CModelRoot::GetFileNameFromPath(whole.c_str()) - whole.c_str());
    const size_t dot = whole.rfind('.');
    std::string extension;
    std::string name = whole;
    // The dot must lie in the file name: in "/a.b/jobs" it is at 2 and the name starts at 5, so
    // there is no extension.
    if (dot != std::string::npos && dot >= nameAt) {
        extension = whole.substr(dot);
        name.erase(dot);
    }
    char part[128];
    if (reason != 0) {
        name += reason == kJdbErrDbVersion ? "_upgrade" : "_error";
    }
    if (record != nullptr && record->version != 0) {
        std::snprintf(part, sizeof part, "_%lu%02lu_%lu%02lu",
                      (unsigned long)JobDbMajor(record->version),
                      (unsigned long)JobDbMinor(record->version),
                      (unsigned long)JobDbMajor(ownVersion), (unsigned long)JobDbMinor(ownVersion));
        name += part;
    }
    // struct tm counts years from 1900 and months from 0: tm_year 100 and tm_mon 0 print as
    // 200001.
    std::snprintf(part, sizeof part, "_%04d%02d%02d_%02d%02d%02d", now.tm_year + 1900,
                  now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    name += part;
    return name + extension;
}

// Moves the database away without making a new one, so afterwards m_path names no file until the
// next read-write open.
uint32_t StubJobDb::BackupDb(const _JOB_BASE_CONTROL_INFO* record, uint32_t reason, char* name) {
    const time_t now = time_t(CStubMan::GetCurTime());
    struct tm local {};
    localtime_r(&now, &local);
    const std::string target = FormatBackupName(m_path.c_str(), record, m_version, reason, local);
    if (name != nullptr) {
        // name must have room for 1024 bytes; a longer path is cut. It is filled before the move,
        // so it is set even when that fails.
        std::snprintf(name, 1024, "%s", target.c_str());
    }
    ::unlink(target.c_str());
    if (::rename(m_path.c_str(), target.c_str()) != 0) {
        const uint32_t e = ORV_ERROR(kJdbErrCannotOpen);
        LogLine("!!!Error: Backup database file '%s' to '%s': Failed (Result = 0x%x, \"%s\")\n\n",
                JobDbScrubPath(m_path.c_str()).c_str(), JobDbScrubPath(target.c_str()).c_str(), e,
                JobSrcLine(__FILE__, __LINE__).c_str());
        return e;
    }
    ::rename((m_path + "-journal").c_str(), (target + "-journal").c_str());
    LogLine("\n");
    if (record != nullptr && record->version != 0) {
        LogLine(
            "Backup database file '%s' (version %lu.%02lu) to '%s' (due to error 0x%x): "
            "Success\n",
            JobDbScrubPath(m_path.c_str()).c_str(), (unsigned long)JobDbMajor(record->version),
            (unsigned long)JobDbMinor(record->version), JobDbScrubPath(target.c_str()).c_str(),
            reason);
    } else {
        LogLine("Backup database file '%s' to '%s' (due to error 0x%x): Success\n",
                JobDbScrubPath(m_path.c_str()).c_str(), JobDbScrubPath(target.c_str()).c_str(),
                reason);
    }
    return 0;
}

namespace {

void ForeignRefused(CLogFile* log, const char* path, const std::string& why) {
    if (log != nullptr) {
        LogPrintPid(log, "!!!Error: Database '%s' is refused: %s\n", JobDbScrubPath(path).c_str(),
                    why.c_str());
    }
}

bool IsSqliteOwnTable(const std::string& name) {
    // rfind with position 0 tests for a prefix, which covers sqlite_stat1 and its numbered
    // relatives.
    return name == "sqlite_sequence" || name.rfind("sqlite_stat", 0) == 0;
}

// Names are compared with case, unlike in SQL: a table "JOBS" does not match a shape "jobs". The
// pointer leads into schema and is good only as long as that is.
const JobDbTableShape* FindTable(const JobDbSchema& schema, const std::string& name) {
    for (const JobDbTableShape& t : schema) {
        if (name == t.name) {
            return &t;
        }
    }
    return nullptr;
}

// Every row of a one-column query as text.
bool QueryTexts(sqlite3* db, const std::string& sql, std::vector<std::string>* rows) {
    sqlite3_stmt* st = nullptr;
    // rows is added to, not cleared, and after a failure midway it holds the rows read so far.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(st, 0);
        rows->emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

// Why the schema of a foreign file is refused; empty when it is not.
std::string CheckForeignSchema(sqlite3* db, const JobDbSchema& schema) {
    // The control table may be absent, but when it is there it must have this one column and no
    // other.
    static const JobDbTableShape kBase{"jobs_base", {{"base_ctrl_buf", true}}, false};
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &st,
                           nullptr) != SQLITE_OK) {
        return std::string("schema unreadable: ") + sqlite3_errmsg(db);
    }
    std::vector<std::string> tables;
    std::string why;
    int rc = SQLITE_DONE;
    // Ends at the first reason found. Testing why first keeps rc from being overwritten by another
    // step.
    while (why.empty() && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto text = [&](int c) {
            const auto* t = sqlite3_column_text(st, c);
            return std::string(t != nullptr ? reinterpret_cast<const char*>(t) : "");
        };
        const std::string type = text(0);
        const std::string name = text(1);
        const std::string table = text(2);
        const std::string sql = text(3);
        if (type == "table") {
            if (IsSqliteOwnTable(name)) {
                continue;
            }
            if (name != kBase.name && FindTable(schema, name) == nullptr) {
                why = "unexpected table " + name;
            } else if (sql.rfind("CREATE TABLE", 0) != 0) {
                why = "table " + name + " is not a plain table";
            } else {
                tables.push_back(name);
            }
        } else if (type == "index") {
            // An index is judged by its table alone, since those SQLite makes for UNIQUE or
            // PRIMARY KEY have no SQL text to look at.
            if (table != kBase.name && FindTable(schema, table) == nullptr) {
                why = "index " + name + " on an unexpected table";
            }
        } else {
            // What remains are views and triggers, which carry SQL of the file's own.
            why = type + " " + name + " is not allowed";
        }
    }
    sqlite3_finalize(st);
    if (!why.empty()) {
        return why;
    }
    // Looked at only when no reason was found, because an early end leaves rc at SQLITE_ROW. Here
    // it means the listing broke off, and an incomplete list must not pass.
    if (rc != SQLITE_DONE) {
        return std::string("schema unreadable: ") + sqlite3_errmsg(db);
    }
    for (const JobDbTableShape& t : schema) {
        if (t.required && std::find(tables.begin(), tables.end(), t.name) == tables.end()) {
            return std::string("table ") + t.name + " is missing";
        }
    }
    for (const std::string& name : tables) {
        // Never null: a name gets into tables only after it matched the control table or a shape
        // of the schema.
        const JobDbTableShape* shape = name == kBase.name ? &kBase : FindTable(schema, name);
        std::vector<std::string> columns;
        // The name is one of the literals of the schema, never the file's.
        if (!QueryTexts(db,
                        std::string("SELECT name FROM pragma_table_info('") + shape->name + "')",
                        &columns)) {
            return "columns of " + name + " unreadable";
        }
        for (const std::string& c : columns) {
            bool known = false;
            for (const JobDbColumnShape& s : shape->columns) {
                known = known || c == s.name;
            }
            if (!known) {
                return "unexpected column " + c + " in " + name;
            }
        }
        for (const JobDbColumnShape& s : shape->columns) {
            if (s.required && std::find(columns.begin(), columns.end(), s.name) == columns.end()) {
                return std::string("column ") + s.name + " missing in " + name;
            }
        }
    }
    return {};
}

}  // namespace

// Opens a file this program may not have written, read-only, and gives out the handle only if the
// file is intact and its schema holds nothing beyond the one expected. The caller closes the
// handle. A failed open gives kJdbErrCannotOpen, a refused content kJdbErrDbVersion.
uint32_t StubJobDb::OpenForeignDb(const char* path, const JobDbSchema& schema, sqlite3** db,
                                  CLogFile* log) {
    if (db == nullptr || path == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *db = nullptr;
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path, &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                             plat::SqliteVfsName());
    if (rc != SQLITE_OK) {
        ForeignRefused(
            log, path,
            std::string("cannot be opened: ") + (handle != nullptr ? sqlite3_errmsg(handle) : ""));
        if (handle != nullptr) {
            sqlite3_close_v2(handle);
        }
        return ORV_ERROR(kJdbErrCannotOpen);
    }
    sqlite3_busy_timeout(handle, g_busyTimeoutMs);
    // Set before the first query, so the file's schema is already read under these limits: no
    // triggers, no views, and no functions or virtual tables in the schema that SQLite does not
    // count as harmless.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_exec(handle, "PRAGMA trusted_schema = OFF", nullptr, nullptr, nullptr);
    std::vector<std::string> check;
    std::string why;
    if (!QueryTexts(handle, "PRAGMA quick_check", &check)) {
        why = std::string("quick_check failed: ") + sqlite3_errmsg(handle);
    } else if (check.size() != 1 || check[0] != "ok") {
        why = "quick_check is not ok";
    } else {
        why = CheckForeignSchema(handle, schema);
    }
    if (!why.empty()) {
        ForeignRefused(log, path, why);
        sqlite3_close_v2(handle);
        return ORV_ERROR(kJdbErrDbVersion);
    }
    *db = handle;
    return 0;
}

// First step of an export: checks that target may be replaced and makes an empty temporary file
// beside it. The caller fills that file, closes its handle, and then calls CommitExport or
// AbortExport.
uint32_t StubJobDb::PrepareExportTarget(const char* target, std::string* temp) {
    if (target == nullptr || target[0] == '\0' || temp == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    temp->clear();
    struct stat st {};
    if (::lstat(target, &st) == 0) {
        // lstat shows a link as a link, so a symbolic link is refused here and not followed to
        // some other file.
        if (!S_ISREG(st.st_mode)) {
            return ORV_ERROR(kJdbErrCannotOpen);
        }
        // Only a job database of ours is replaced.
        sqlite3* db = nullptr;
        bool ours = false;
        if (sqlite3_open_v2(target, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            plat::SqliteVfsName()) == SQLITE_OK) {
            sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
            sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
            std::vector<std::string> rows;
            ours = QueryTexts(db,
                              "SELECT name FROM sqlite_schema WHERE type = 'table' AND name = "
                              "'jobs_base'",
                              &rows) &&
                   rows.size() == 1;
        }
        if (db != nullptr) {
            sqlite3_close_v2(db);
        }
        // This also refuses an empty file and any file SQLite cannot read, so an export does not
        // overwrite a document chosen by mistake.
        if (!ours) {
            return ORV_ERROR(kJdbErrCannotOpen);
        }
    } else if (errno != ENOENT) {
        return ORV_ERROR(kJdbErrCannotOpen);
    }
    const std::string folder = FolderOf(target);
    std::string pattern =
        folder + "/." + CModelRoot::GetFileNameFromPath(target) + ".export-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemp replaces the six X at the end and creates the file in one step, so two exports to
    // the same target get different files. SQLite takes the empty file as a new database.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        return ORV_ERROR(kJdbErrCannotOpen);
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    *temp = name.data();
    return 0;
}

// Puts the finished export in place. The database handle on temp must be closed by then. On
// failure after the parameter check temp is removed and target keeps its old content.
uint32_t StubJobDb::CommitExport(const std::string& temp, const char* target) {
    if (temp.empty() || target == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    struct stat st {};
    // Looked at again, because target may have changed while the export was being written.
    if (::lstat(target, &st) == 0 && !S_ISREG(st.st_mode)) {
        AbortExport(temp);
        return ORV_ERROR(kJdbErrCannotOpen);
    }
    // The content is synced before the rename; the other way round, a power loss could leave
    // target naming a file whose data never reached the disk.
    if (!SyncPath(temp, false) || ::rename(temp.c_str(), target) != 0) {
        AbortExport(temp);
        return ORV_ERROR(kJdbErrCannotOpen);
    }
    ::unlink((temp + "-journal").c_str());
    SyncPath(FolderOf(target), true);
    return 0;
}

void StubJobDb::AbortExport(const std::string& temp) {
    // An empty name means PrepareExportTarget made no file, so there is nothing to remove.
    if (!temp.empty()) {
        RemoveWithJournal(temp);
    }
}
