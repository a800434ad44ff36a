/*
 * Stores, changes, reads, lists, counts and deletes job history entries in the SQLite table
 * jobs_history, and copies the entries of an older database into the current one. Single entries
 * go through RwAction_History, many through RwActionList_History or ForEachRow; these two turn a
 * query record into a HistoryQuery and then, with BuildListSql, into SQL whose placeholders are
 * bound in the order the conditions were added. States, act codes and archive types are stored as
 * other numbers than callers use, so they are mapped on the way in and mapped back on the way out.
 * Work on an own handle runs inside a Session, whose Finish must get the result code so that a
 * failed write is rolled back. The column order of kListColumns ties the list queries, ReadListRow
 * and the upgrade together.
 */
#include "entry/job/job_db_history.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/api/result_codes.h"
#include "entry/job/job_db_hist_stmt.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "orv/acts.h"
#include "runtime/log_api.h"

using jobdb_stmt::Sql;
using jobdb_stmt::Stmt;

namespace Stub_JobSupp_Jdb {

// Accepts a control record by its length and by bits 8 to 23 of its version, which must hold 2. A
// version of 0x0205 passes, since 0x0205 >> 8 is 2, while 0x0305 gives 3 and is refused; the low
// byte does not matter. A longer buffer is accepted and its tail ignored. On failure `out` stays
// untouched, and a null `out` makes the call a mere check.
uint32_t ReadJobHistoryControl(const void* data, size_t size, _JOB_HISTORY_CONTROL_INFO* out) {
    if (data == nullptr || size < sizeof(_JOB_HISTORY_CONTROL_INFO)) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    _JOB_HISTORY_CONTROL_INFO ctrl;
    // The bytes come from a BLOB with no promise of alignment, so they are copied into a local
    // record instead of being read through a cast pointer.
    std::memcpy(&ctrl, data, sizeof ctrl);
    if (((ctrl.version >> 8) & 0xFFFF) != 2) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    if (out != nullptr) {
        *out = ctrl;
    }
    return 0;
}

}  // namespace Stub_JobSupp_Jdb

namespace {

// Act codes by their stored index.
constexpr uint32_t kActByIndex[] = {833, 836, 858, 857, 835, 838, 869,
                                    834, 837, 863, 840, 872, 269};
// Stored for an act code that the table does not list. It lies past the table's last index, 12, so
// JobDb_ActFromDb reads it back as 0 and the original code is lost.
constexpr uint32_t kActOther = 65535;

// IF NOT EXISTS lets each insert on an own handle run this again; a table that is already there
// keeps its columns, so a column added here does not reach existing databases. The primary key
// makes a second entry with the same history GUID a constraint failure.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS jobs_history(job_history_guid TEXT PRIMARY KEY NOT NULL, "
    "job_guid TEXT, job_unc_guid TEXT, job_start_time INT NOT NULL, job_start_date TEXT NOT "
    "NULL, job_result INT NOT NULL, job_history_state INT NOT NULL, job_history_ctrl_buf BLOB "
    "NOT NULL, job_oper_code INT NOT NULL, job_oper_buf BLOB, job_add_buf1 BLOB, job_add_buf2 "
    "BLOB, job_add_buf3 BLOB, job_arc_type INT, job_arc_src_history_guid TEXT, "
    "job_arc_base_history_guid TEXT, job_arc_guid INT, job_arc_index INT)";

// The 18 columns and 18 placeholders match the fixed indexes 0 to 17 that the insert branch of
// RwAction_History fills. A column added in the middle shifts every index after it.
constexpr const char* kInsert =
    "INSERT INTO jobs_history(job_history_guid, job_guid, job_unc_guid, job_start_time, "
    "job_start_date, job_result, job_history_state, job_history_ctrl_buf, job_oper_code, "
    "job_oper_buf, job_add_buf1, job_add_buf2, job_add_buf3, job_arc_type, "
    "job_arc_src_history_guid, job_arc_base_history_guid, job_arc_guid, job_arc_index) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The columns of an ungrouped list, in the order the rows are read.
constexpr const char* kListColumns =
    "job_history_guid, job_guid, job_unc_guid, job_start_time, job_result, job_history_state, "
    "job_history_ctrl_buf, job_oper_code, job_oper_buf, job_add_buf1, job_add_buf2, "
    "job_add_buf3, job_arc_type, job_arc_src_history_guid, job_arc_base_history_guid";

// Text buffers that callers pass to a read must hold this many bytes, as CopyText is told this
// size for each of them.
constexpr size_t kGuidText = 37;  // 36 characters and the terminator
constexpr size_t kHistoryItemSize = sizeof(_STUB_JOB_HISTORY_ITEM);
constexpr size_t kGroupSize = sizeof(_STUB_JOB_DATE_COUNT);

// Null and empty text both count as not given. Where the two differ, as in the update's GUID items
// or the read's column requests, the code tests the pointer and the first character itself.
bool Given(const char* text) {
    return text != nullptr && text[0] != 0;
}

// The state condition of a history filter; false for a value without one.
bool AddFilter(Sql& sql, uint32_t filter) {
    switch (filter) {
        case kJobHistoryFilterHistory:
            sql.Cond("job_history_state = ?");
            // The condition compares stored numbers, so the state is mapped first: 4 is looked up
            // as 2.
            sql.Int(JobHistory_StateToDb(4));
            return true;
        case kJobHistoryFilterNotHistory:
            sql.Cond("job_history_state != ?");
            sql.Int(JobHistory_StateToDb(4));
            return true;
        case kJobHistoryFilterValid:
            sql.Cond("job_history_state = ?");
            // State 1 is stored as 0, which is also what JobHistory_StateToDb gives for a state it
            // does not know, so such entries match this filter too.
            sql.Int(JobHistory_StateToDb(1));
            return true;
        case kJobHistoryFilterFailed:
            sql.Cond("job_history_state = ?");
            sql.Int(JobHistory_StateToDb(6));
            return true;
        default:
            return false;
    }
}

// Decodes the current row by position: indexes 0 to 14 are the columns of kListColumns, and the
// two lists must change together. The archive GUID and index are not among them; UpgradeDb reads
// those itself from 15 and 16.
JobHistoryRow ReadListRow(const Stmt& st) {
    JobHistoryRow row;
    row.historyGuid = st.Text(0);
    row.jobGuid = st.Text(1);
    row.uncGuid = st.Text(2);
    // UINT64_MAX stands for a start time that is not known. The column holds signed numbers, so a
    // stored -1 also comes back as UINT64_MAX through the cast.
    row.startTime = st.IsNull(3) ? UINT64_MAX : static_cast<uint64_t>(st.Int64(3));
    row.result = st.IsNull(4) ? 0 : static_cast<uint32_t>(st.Int64(4));
    row.state = JobHistory_StateFromDb(st.IsNull(5), st.Int64(5));
    row.ctrl = st.Blob(6);
    row.actCode = JobDb_ActFromDb(st.IsNull(7), st.Int64(7));
    row.oper = st.Blob(8);
    row.add1 = st.Blob(9);
    row.add2 = st.Blob(10);
    row.add3 = st.Blob(11);
    row.arcType = JobHistory_ArcTypeFromDb(st.IsNull(12), st.Int64(12));
    row.srcHistoryGuid = st.Text(13);
    row.baseHistoryGuid = st.Text(14);
    return row;
}

// An archive reference record that is not yet marked, of an entry whose
// flags were not marked either: what a chain's reference list collects.
bool TakesRef(const JobHistoryRow& row) {
    // Byte 40 is read right after the size test, so at least 41 bytes are needed; a shorter record
    // or one with bit 0 set there is not taken.
    if (row.add2.size() <= 40 || (row.add2[40] & 1) != 0) {
        return false;
    }
    if (!row.ctrl.empty()) {
        uint16_t flags = 0;
        // The flags are the two bytes at offset 8. A control record of fewer than 10 bytes leaves
        // them 0 and counts as not marked, just as an empty one does.
        if (row.ctrl.size() >= 10) {
            std::memcpy(&flags, row.ctrl.data() + 8, 2);
        }
        if ((flags & Stub_JobSupp_Jdb::kJobHistoryCtrlFlagsMarked) != 0) {
            return false;
        }
    }
    return true;
}

// Turns an empty vector into a null pointer, because data() of an empty vector need not be null
// and the receiver could not tell it from a real record.
const uint8_t* DataOrNull(const std::vector<uint8_t>& v) {
    return v.empty() ? nullptr : v.data();
}

}  // namespace

// The stored numbers are a different order from the states in memory: 2, 4, 5, 3 and 6 become 1 to
// 5. Anything else becomes 0, which reads back as state 1. Existing databases hold these numbers,
// so a change here needs the same change in JobHistory_StateFromDb and would alter the meaning of
// old rows.
uint32_t JobHistory_StateToDb(uint32_t state) {
    switch (state) {
        case 2:
            return 1;
        case 4:
            return 2;
        case 5:
            return 3;
        case 3:
            return 4;
        case 6:
            return 5;
        default:
            return 0;
    }
}

// Inverse of JobHistory_StateToDb for states 1 to 6: 3 is stored as 4 and comes back as 3. NULL
// and numbers outside 1 to 5 give state 1, so a caller gets a value from 1 to 6 whatever the
// column holds.
uint32_t JobHistory_StateFromDb(bool isNull, int64_t stored) {
    if (isNull) {
        return 1;
    }
    switch (stored) {
        case 1:
            return 2;
        case 2:
            return 4;
        case 3:
            return 5;
        case 4:
            return 3;
        case 5:
            return 6;
        default:
            return 1;
    }
}

// The stored code is the act's position in kActByIndex, for example 835 is stored as 4. New codes
// can be added at the end of that table; reordering it would change what existing rows mean.
uint32_t JobDb_ActToDb(uint32_t act) {
    for (uint32_t i = 0; i < sizeof kActByIndex / sizeof kActByIndex[0]; ++i) {
        if (kActByIndex[i] == act) {
            return i;
        }
    }
    return kActOther;
}

// NULL is read as the first act of the table, 833, whereas a number outside the table gives 0, a
// code the table does not contain. The two cases can thus be told apart by the caller.
uint32_t JobDb_ActFromDb(bool isNull, int64_t stored) {
    if (isNull) {
        return kActByIndex[0];
    }
    // The bound is cast to a signed type so that the comparison stays signed, and the range is
    // tested before the column's value is used as an index.
    if (stored < 0 || stored >= static_cast<int64_t>(sizeof kActByIndex / sizeof kActByIndex[0])) {
        return 0;
    }
    return kActByIndex[stored];
}

// Two types are kept apart: 2 is stored as 1, everything else as 0. JobHistory_ArcTypeFromDb gives
// 1 for that 0, so a type such as 3 comes back as 1.
uint32_t JobHistory_ArcTypeToDb(uint32_t type) {
    return type == 2 ? 1 : 0;
}

uint32_t JobHistory_ArcTypeFromDb(bool isNull, int64_t stored) {
    return !isNull && stored == 1 ? 2 : 1;
}

StubJobDb_History::StubJobDb_History(bool createFolder)
    : StubJobDb(createFolder, kJobDbVersionHistory, kJobDbTableHistory, kJobDbFileHistory,
                kJobDbLogHistory) {}

// Runs on the handle it is given and opens none itself. RwAction_History calls it right after
// opening its own handle for an insert, so the table is there before the insert is prepared.
uint32_t StubJobDb_History::CreateDbTables(sqlite3* db) {
    if (db == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return Cmd(db, kCreateTable);
}

// Inserts, updates or reads one entry, with the same parameters in different roles. An insert
// stores what is given; an update writes what is given to the rows its key selects; a read takes
// filled parameters as keys and empty ones as requests for a column. With a null `db` the call
// opens and finishes its own session. With a handle from the caller it opens none and does not
// create the table, so the table must exist. Blobs that a read returns are new[] copies which the
// caller must release.
uint32_t StubJobDb_History::RwAction_History(uint32_t action, sqlite3* db, char* historyGuid,
                                             char* jobGuid, char* uncGuid, uint64_t* startTime,
                                             uint8_t** ctrl, uint64_t ctrlSize, uint32_t result,
                                             uint32_t* actCode, uint8_t** oper, uint64_t* operSize,
                                             uint32_t filter, uint8_t* state, uint8_t* arcType,
                                             char* srcHistoryGuid, char* baseHistoryGuid,
                                             uint64_t* arcGuid, uint32_t arcIndex, uint8_t** add1,
                                             uint64_t* add1Size, uint8_t** add2, uint64_t* add2Size,
                                             uint8_t** add3, uint64_t* add3Size) {
    // A range test, so Read has to remain the highest of the three action numbers; what is neither
    // insert nor update after this point is handled as a read.
    if (action > kJobHistoryRead) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (filter > kJobHistoryFilterFailed) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CLogFile* log = Log();
    // A null pointer and a zero archive GUID both mean that there is no archive key. A read treats
    // the zero case as a request for the column as well.
    const bool haveArcGuid = arcGuid != nullptr && *arcGuid != 0;

    // An update or a read without any key would touch every entry or the
    // first one that happens to come: refused before anything is opened.
    if (action == kJobHistoryUpdate && !Given(historyGuid) && filter == 0 && !haveArcGuid) {
        // The log is optional throughout, so each use is behind a null test.
        if (log != nullptr) {
            LogPrintPid(log, "!!!Error: Update Job's History data: no key given\n");
        }
        return ORV_ERROR(kJdbErrDatabase);
    }
    // For a read the job GUID is a key too, while in an update it is a new value for the column.
    // That is why this test has one more term than the update's.
    if (action == kJobHistoryRead && !Given(historyGuid) && !Given(jobGuid) && filter == 0 &&
        !haveArcGuid) {
        return ORV_ERROR(api::kEngBadParam);
    }

    jobdb_stmt::Session session(this);
    if (db == nullptr) {
        const bool write = action != kJobHistoryRead;
        // Insert opens for writing and may create the file. Update opens for writing and read for
        // reading, and both need a database that already exists.
        const uint32_t r = session.Open(write, action == kJobHistoryUpdate || !write);
        if (r != 0) {
            return r;
        }
        db = session.db();
        if (action == kJobHistoryInsert) {
            const uint32_t c = CreateDbTables(db);
            if (c != 0) {
                // Leaving without Finish is enough here, since the session's destructor rolls back
                // what is unfinished.
                return c;
            }
        }
    }

    if (action == kJobHistoryInsert) {
        Sql sql(kInsert);
        // Placeholders in column order; a value not given stays NULL.
        std::vector<jobdb_stmt::Value>& v = sql.MutableValues();
        // All 18 values exist from the start with kind Null, so each one below can be set by its
        // index or skipped without moving the others.
        v.resize(18);
        auto text = [&](int i, const char* t) {
            if (Given(t)) {
                v[i].kind = jobdb_stmt::Value::Kind::Text;
                v[i].text = t;
            }
        };
        auto number = [&](int i, int64_t n) {
            v[i].kind = jobdb_stmt::Value::Kind::Int64;
            v[i].number = n;
        };
        auto blob = [&](int i, const uint8_t* data, uint64_t size) {
            v[i].kind = jobdb_stmt::Value::Kind::Blob;
            // The pointer is kept, not the bytes, so the caller's buffer has to stay in place
            // until the statement has run.
            v[i].blob = data;
            // A size that does not fit an int becomes -1 and does not wrap: 0x100000005 would
            // otherwise be bound as 5 bytes.
            v[i].blobSize = size > 0x7FFFFFFF ? -1 : static_cast<int>(size);
        };
        text(0, historyGuid);
        text(1, jobGuid);
        text(2, uncGuid);
        if (startTime != nullptr) {
            // The column is signed, so UINT64_MAX is stored as -1 and the cast in ReadListRow
            // turns it back into UINT64_MAX.
            number(3, static_cast<int64_t>(*startTime));
        }
        v[4].kind = jobdb_stmt::Value::Kind::Text;
        // The date is derived from the time at each write. The date filters and the grouping of
        // BuildListSql work on this column and would miss entries if the two disagreed.
        v[4].text = startTime != nullptr ? jobdb_stmt::DateOf(*startTime) : std::string();
        // 0xFFFFFFFF means that no result was given. Result, start time, state, control record,
        // act code and history GUID are NOT NULL columns, so an insert that lacks one of them
        // fails with a constraint error.
        if (result != 0xFFFFFFFF) {
            number(5, result);
        }
        if (state != nullptr) {
            number(6, JobHistory_StateToDb(*state));
        }
        if (ctrl != nullptr && *ctrl != nullptr) {
            blob(7, *ctrl, ctrlSize);
        }
        if (actCode != nullptr) {
            number(8, JobDb_ActToDb(*actCode));
        }
        if (oper != nullptr && *oper != nullptr && operSize != nullptr) {
            blob(9, *oper, *operSize);
        }
        if (add1 != nullptr && *add1 != nullptr && add1Size != nullptr) {
            blob(10, *add1, *add1Size);
        }
        if (add2 != nullptr && *add2 != nullptr && add2Size != nullptr) {
            blob(11, *add2, *add2Size);
        }
        if (add3 != nullptr && *add3 != nullptr && add3Size != nullptr) {
            blob(12, *add3, *add3Size);
        }
        if (arcType != nullptr) {
            number(13, JobHistory_ArcTypeToDb(*arcType));
        }
        text(14, srcHistoryGuid);
        text(15, baseHistoryGuid);
        if (haveArcGuid) {
            number(16, static_cast<int64_t>(*arcGuid));
        }
        // 0 is a real index, the one the base archive filter looks for, so 0xFFFFFFFF serves as
        // the mark for no index.
        if (arcIndex != 0xFFFFFFFF) {
            number(17, arcIndex);
        }

        Stmt st;
        uint32_t r = st.Prepare(db, sql, log);
        if (r == 0) {
            const int rc = st.Step();
            // An insert returns no rows, so SQLITE_DONE is its one good answer. The `true` below
            // gives a constraint failure, such as a GUID that is already stored, its own code
            // 0x11172.
            if (rc != SQLITE_DONE) {
                r = st.StepError(rc, log, true);
            }
        }
        if (log != nullptr) {
            LogPrintPid(log, "Add new Job's History item to database: %s (Result = 0x%x)\n",
                        r == 0 ? "Success" : "Failed", r);
            LogPrintPid(log, "SQL: '%s'\n", kInsert);
            std::string line =
                jobdb_stmt::Format("Job History Guid: {%s}", Given(historyGuid) ? historyGuid : "");
            // The row id belongs to the connection's last insert, so it is asked for before Finish
            // closes an own handle, and not after a failure, when it would name an earlier row.
            if (r == 0) {
                line += jobdb_stmt::Format(
                    ", Job Guid: {%s}, RowId: %llu\n", Given(jobGuid) ? jobGuid : "",
                    static_cast<unsigned long long>(sqlite3_last_insert_rowid(db)));
            }
            LogPrintPid(log, "%s\n", line.c_str());
        }
        // Finish gets the insert's result, as that decides between commit and rollback; the value
        // returned may therefore differ from the one logged above.
        return session.Finish(r);
    }

    if (action == kJobHistoryUpdate) {
        Sql sql("UPDATE jobs_history SET ");
        // Three cases: null leaves the column as it is, an empty text sets it to NULL, and any
        // other text replaces it. Item and value are added together so that placeholders and
        // values stay in step.
        auto guidItem = [&](const char* item, const char* t) {
            if (t != nullptr) {
                sql.Item(item);
                if (t[0] != 0) {
                    sql.Text(t);
                } else {
                    sql.Null();
                }
            }
        };
        guidItem("job_guid = ?", jobGuid);
        guidItem("job_unc_guid = ?", uncGuid);
        // UINT64_MAX leaves the stored time alone. Otherwise time and date are set as one item
        // with two placeholders, so the number must be added before the text.
        if (startTime != nullptr && *startTime != UINT64_MAX) {
            sql.Item("job_start_time = ?, job_start_date = ?");
            sql.Int64(static_cast<int64_t>(*startTime));
            sql.Text(jobdb_stmt::DateOf(*startTime));
        }
        if (result != 0xFFFFFFFF) {
            sql.Item("job_result = ?");
            sql.Int64(result);
        }
        if (state != nullptr) {
            sql.Item("job_history_state = ?");
            sql.Int(JobHistory_StateToDb(*state));
        }
        if (ctrl != nullptr && *ctrl != nullptr) {
            sql.Item("job_history_ctrl_buf = ?");
            sql.Blob(*ctrl, ctrlSize);
        }
        // The three extra buffers follow one rule: a buffer is written when its pointer, its data
        // and its size are all given. A null one leaves the column unchanged and does not clear
        // it.
        const struct {
            const char* item;
            uint8_t** data;
            uint64_t* size;
        } adds[] = {{"job_add_buf1 = ?", add1, add1Size},
                    {"job_add_buf2 = ?", add2, add2Size},
                    {"job_add_buf3 = ?", add3, add3Size}};
        for (const auto& a : adds) {
            if (a.data != nullptr && *a.data != nullptr && a.size != nullptr) {
                sql.Item(a.item);
                sql.Blob(*a.data, *a.size);
            }
        }
        if (arcType != nullptr) {
            sql.Item("job_arc_type = ?");
            sql.Int(JobHistory_ArcTypeToDb(*arcType));
        }
        guidItem("job_arc_src_history_guid = ?", srcHistoryGuid);
        guidItem("job_arc_base_history_guid = ?", baseHistoryGuid);
        // The archive GUID has two roles. Next to a history GUID it is a new value for the column;
        // without one it is the key, added as a condition below.
        if (Given(historyGuid) && haveArcGuid) {
            sql.Item("job_arc_guid = ?");
            sql.Int64(static_cast<int64_t>(*arcGuid));
        }
        if (arcIndex != 0xFFFFFFFF) {
            sql.Item("job_arc_index = ?");
            sql.Int64(arcIndex);
        }
        // A history GUID selects the row alone, and a filter given with it is ignored. Otherwise
        // filter and archive GUID are joined by AND, and the test at the top has made sure that at
        // least one of them is there.
        if (Given(historyGuid)) {
            sql.Cond("job_history_guid = ?");
            sql.Text(historyGuid);
        } else {
            AddFilter(sql, filter);
            if (haveArcGuid) {
                sql.Cond("job_arc_guid = ?");
                sql.Int64(static_cast<int64_t>(*arcGuid));
            }
        }
        // The conditions come last in the text because their values were added after those of the
        // SET items. Adding an item after a condition would bind values to the wrong placeholders.
        sql.text() += sql.WhereText();

        uint32_t r = 0;
        Stmt st;
        // Reached when a key is given but no new value, for example a history GUID alone.
        if (!sql.HasItems()) {
            // Nothing to set: the statement would not parse.
            r = ORV_ERROR(kJdbErrDatabase);
        } else {
            r = st.Prepare(db, sql, log);
            if (r == 0) {
                const int rc = st.Step();
                // An update that matches no row also ends with SQLITE_DONE and counts as a
                // success; the log line then shows no row id.
                if (rc != SQLITE_DONE) {
                    r = st.StepError(rc, log, false);
                }
            }
        }
        if (log != nullptr) {
            LogPrintPid(log, "Update Job's History data in database: %s (Result = 0x%x)\n",
                        r == 0 ? "Success" : "Failed", r);
            LogPrintPid(log, "SQL: '%s'\n", sql.text().c_str());
            std::string line;
            if (Given(historyGuid)) {
                line = jobdb_stmt::Format("Job History Guid: {%s}", historyGuid);
            } else if (haveArcGuid) {
                line = jobdb_stmt::Format("ArcGuid: {%llx}",
                                          static_cast<unsigned long long>(*arcGuid));
            }
            if (r == 0) {
                uint32_t rowResult = 0;
                // Looked up for the log line alone, and before Finish while the handle is open.
                // Its code goes to rowResult, so a failed lookup does not change the result of the
                // update.
                const uint64_t rowId =
                    GetRowId_History(db, historyGuid, nullptr, arcGuid, filter, &rowResult);
                if (rowId != 0) {
                    line +=
                        jobdb_stmt::Format(", RowId: %llu", static_cast<unsigned long long>(rowId));
                }
            }
            LogPrintPid(log, "%s\n", line.c_str());
        }
        return session.Finish(r);
    }

    // Read: the requested columns, then the first matching row.
    Sql sql("SELECT ");
    // The order of these names must match kNames below, as both are used with the same index.
    enum Col {
        kHist,
        kJob,
        kUnc,
        kStart,
        kState,
        kCtrl,
        kAct,
        kOper,
        kArcType,
        kSrc,
        kBase,
        kArcGuid,
        kAdd1,
        kAdd2,
        kAdd3,
        kCols
    };
    // A column is read when its parameter carries the mark for not known: empty text, UINT64_MAX
    // for the time, 0 for the archive GUID. For state, act code, archive type and blobs a non-null
    // pointer is enough. A filled job or history GUID is a key and keeps its value; the other GUID
    // texts, when filled, are neither read nor used as keys.
    bool want[kCols] = {};
    want[kHist] = historyGuid != nullptr && historyGuid[0] == 0;
    want[kJob] = jobGuid != nullptr && jobGuid[0] == 0;
    want[kUnc] = uncGuid != nullptr && uncGuid[0] == 0;
    want[kStart] = startTime != nullptr && *startTime == UINT64_MAX;
    want[kState] = state != nullptr;
    want[kCtrl] = ctrl != nullptr;
    want[kAct] = actCode != nullptr;
    want[kOper] = oper != nullptr;
    want[kArcType] = arcType != nullptr;
    want[kSrc] = srcHistoryGuid != nullptr && srcHistoryGuid[0] == 0;
    want[kBase] = baseHistoryGuid != nullptr && baseHistoryGuid[0] == 0;
    want[kArcGuid] = arcGuid != nullptr && *arcGuid == 0;
    want[kAdd1] = add1 != nullptr;
    want[kAdd2] = add2 != nullptr;
    want[kAdd3] = add3 != nullptr;
    static const char* const kNames[kCols] = {"job_history_guid",
                                              "job_guid",
                                              "job_unc_guid",
                                              "job_start_time",
                                              "job_history_state",
                                              "job_history_ctrl_buf",
                                              "job_oper_code",
                                              "job_oper_buf",
                                              "job_arc_type",
                                              "job_arc_src_history_guid",
                                              "job_arc_base_history_guid",
                                              "job_arc_guid",
                                              "job_add_buf1",
                                              "job_add_buf2",
                                              "job_add_buf3"};
    // Maps each possible column to its place in the SELECT, or to -1 when it was not asked for.
    // With an empty job GUID and a state pointer alone, kJob gets 0, kState gets 1 and the rest
    // stay -1.
    int column[kCols];
    int next = 0;
    for (int c = 0; c < kCols; ++c) {
        column[c] = -1;
        if (want[c]) {
            sql.Item(kNames[c]);
            column[c] = next++;
        }
    }
    // With nothing asked for, the read still tells whether a matching entry exists; a SELECT needs
    // at least one column for that.
    if (next == 0) {
        sql.Item("job_history_guid");
    }
    sql.text() += " FROM jobs_history";
    // Same precedence as in the update: a history GUID is used alone, otherwise job GUID, filter
    // and archive GUID narrow the search together.
    if (Given(historyGuid)) {
        sql.Cond("job_history_guid = ?");
        sql.Text(historyGuid);
    } else {
        if (Given(jobGuid)) {
            sql.Cond("job_guid = ?");
            sql.Text(jobGuid);
        }
        AddFilter(sql, filter);
        if (haveArcGuid) {
            sql.Cond("job_arc_guid = ?");
            sql.Int64(static_cast<int64_t>(*arcGuid));
        }
    }
    sql.text() += sql.WhereText();

    Stmt st;
    uint32_t r = st.Prepare(db, sql, log);
    if (r != 0) {
        return session.Finish(r);
    }
    // One step is taken and the statement has no ORDER BY, so when several entries match, which of
    // them is returned is up to SQLite.
    const int rc = st.Step();
    if (rc == SQLITE_DONE) {
        return session.Finish(ORV_ERROR(kJdbErrNotFound));
    }
    if (rc != SQLITE_ROW) {
        return session.Finish(st.StepError(rc, log, false));
    }
    auto textOut = [&](int c, char* out) {
        if (column[c] >= 0) {
            jobdb_stmt::CopyText(st.Text(column[c]), out, kGuidText);
        }
    };
    // Column numbers of 0 or more exist just for parameters that were not null, so `out` can be
    // written without a test. An empty blob gives a null pointer and size 0.
    auto blobOut = [&](int c, uint8_t** out, uint64_t* size) {
        if (column[c] >= 0) {
            const std::vector<uint8_t> bytes = st.Blob(column[c]);
            *out = jobdb_stmt::NewCopy(bytes);
            if (size != nullptr) {
                *size = bytes.size();
            }
        }
    };
    textOut(kHist, historyGuid);
    textOut(kJob, jobGuid);
    textOut(kUnc, uncGuid);
    // A NULL start time leaves the caller's UINT64_MAX in place, which keeps its meaning of not
    // known.
    if (column[kStart] >= 0 && !st.IsNull(column[kStart])) {
        *startTime = static_cast<uint64_t>(st.Int64(column[kStart]));
    }
    if (column[kState] >= 0) {
        *state = static_cast<uint8_t>(
            JobHistory_StateFromDb(st.IsNull(column[kState]), st.Int64(column[kState])));
    }
    // The control record has no size output, so a caller has to know its length from the record
    // itself.
    blobOut(kCtrl, ctrl, nullptr);
    if (column[kAct] >= 0) {
        *actCode = JobDb_ActFromDb(st.IsNull(column[kAct]), st.Int64(column[kAct]));
    }
    blobOut(kOper, oper, operSize);
    if (column[kArcType] >= 0) {
        *arcType = static_cast<uint8_t>(
            JobHistory_ArcTypeFromDb(st.IsNull(column[kArcType]), st.Int64(column[kArcType])));
    }
    textOut(kSrc, srcHistoryGuid);
    textOut(kBase, baseHistoryGuid);
    if (column[kArcGuid] >= 0) {
        *arcGuid = static_cast<uint64_t>(st.Int64(column[kArcGuid]));
    }
    blobOut(kAdd1, add1, add1Size);
    blobOut(kAdd2, add2, add2Size);
    blobOut(kAdd3, add3, add3Size);
    // Finish comes after the last column is read, since it closes an own handle and the values are
    // taken from the live row.
    return session.Finish(0);
}

// Finds the row id of the first entry that matches the keys, with the same precedence as
// RwAction_History: the history GUID alone, else the others joined. It runs on the caller's
// handle. A return of 0 means no row id, and `result` then tells the reason.
uint64_t StubJobDb_History::GetRowId_History(sqlite3* db, const char* historyGuid,
                                             const char* jobGuid, const uint64_t* arcGuid,
                                             uint32_t filter, uint32_t* result) {
    uint32_t dummy = 0;
    // Gives the code below one place to write to, whether or not the caller wants the result.
    uint32_t& r = result != nullptr ? *result : dummy;
    Sql sql("SELECT rowid FROM jobs_history");
    if (Given(historyGuid)) {
        sql.Cond("job_history_guid = ?");
        sql.Text(historyGuid);
    } else {
        if (Given(jobGuid)) {
            sql.Cond("job_guid = ?");
            sql.Text(jobGuid);
        }
        AddFilter(sql, filter);
        if (arcGuid != nullptr && *arcGuid != 0) {
            sql.Cond("job_arc_guid = ?");
            sql.Int64(static_cast<int64_t>(*arcGuid));
        }
    }
    // Without a condition the query would return any row of the table, so a call without keys is
    // refused before a statement is prepared.
    if (!sql.HasCond()) {
        r = ORV_ERROR(kJdbErrDatabase);
        return 0;
    }
    sql.text() += sql.WhereText();
    Stmt st;
    r = st.Prepare(db, sql, Log());
    if (r != 0) {
        return 0;
    }
    const int rc = st.Step();
    if (rc == SQLITE_ROW) {
        r = 0;
        return static_cast<uint64_t>(st.Int64(0));
    }
    r = rc == SQLITE_DONE ? kJdbErrNotFound : st.StepError(rc, Log(), false);
    return 0;
}

namespace {

// The fields of a history query record, by their place in the record.
struct HistoryQuery {
    // An empty text, an empty list or a zero leaves its condition out of the statement, so a
    // zeroed record selects the whole table.
    std::string historyGuid, jobGuid, uncGuid, srcGuid, baseGuid;
    std::vector<uint32_t> acts;
    uint32_t resultFilter = 0;
    uint32_t historyFilter = 0;
    uint32_t arcTypeFilter = 0;
    uint32_t baseFilter = 0;
    std::string dateFrom, dateTo;
    uint32_t days = 0;
    uint64_t arcGuid = 0;
    uint32_t order = 0;
    uint32_t descending = 0;
    uint32_t limit = 0;
    // Takes effect together with a limit; BuildListSql ignores it when the limit is 0.
    uint32_t offset = 0;
    uint8_t flags = 0;
};

// A zero GUID becomes an empty text, which is how an unused GUID field of the record ends up as no
// condition.
std::string GuidAt(const _GUID& guid) {
    return jobdb_stmt::GuidText(reinterpret_cast<const uint8_t*>(&guid));
}

HistoryQuery ParseQuery(const _STUB_JOB_QUERY_HISTORY_INFO* record) {
    HistoryQuery q;
    q.historyGuid = GuidAt(record->historyGuid);
    q.jobGuid = GuidAt(record->jobGuid);
    q.uncGuid = GuidAt(record->uncGuid);
    // The list ends at the first 0 or at the end of the array, so a full array needs no
    // terminator. From 833, 0, 836 just 833 is taken.
    for (uint32_t act : record->actCodes) {
        if (act == 0) {
            break;
        }
        q.acts.push_back(act);
    }
    q.resultFilter = record->resultFilter;
    q.historyFilter = record->historyFilter;
    q.arcTypeFilter = record->archiveTypeFilter;
    q.baseFilter = record->baseArchiveFilter;
    // The field's size bounds the read, so a date that fills the field without a NUL is still
    // taken correctly.
    q.dateFrom = jobdb_stmt::FieldText(reinterpret_cast<const uint8_t*>(record->startDateFrom),
                                       sizeof record->startDateFrom);
    q.dateTo = jobdb_stmt::FieldText(reinterpret_cast<const uint8_t*>(record->startDateTo),
                                     sizeof record->startDateTo);
    q.days = record->startedWithinDays;
    q.srcGuid = GuidAt(record->sourceHistoryGuid);
    q.baseGuid = GuidAt(record->baseHistoryGuid);
    q.arcGuid = record->archiveGuid;
    q.order = record->order;
    q.descending = record->descending;
    q.limit = record->maxItems;
    q.offset = record->skipItems;
    q.flags = record->flags;
    return q;
}

// The record is input and output at once. With `setItems` false its item pointer keeps the value
// the caller left there, so the count alone is the answer. For a grouped list the pointer leads to
// date and count elements despite its type.
void SetResult(_STUB_JOB_QUERY_HISTORY_INFO* record, uint32_t count, void* items, bool setItems) {
    record->count = count;
    if (setItems) {
        record->items = static_cast<_STUB_JOB_HISTORY_ITEM*>(items);
    }
}

// The statement of a list, a grouped list or a delete: 0, or 0x10060 for
// a filter value that has no meaning (a delete must never widen).
uint32_t BuildListSql(const HistoryQuery& q, uint32_t action, Sql* sql) {
    // The grouping flag counts for lists alone; a delete that carries it still gets its plain
    // conditions.
    const bool grouped = action == kJobHistoryList && (q.flags & kJobHistoryQueryByDate) != 0;
    if (action == kJobHistoryDelete) {
        sql->text() = "DELETE";
    } else if (grouped) {
        sql->text() = "SELECT job_start_date, COUNT(job_start_date)";
    } else {
        sql->text() = std::string("SELECT ") + kListColumns;
    }
    sql->text() += " FROM jobs_history";
    if (!q.historyGuid.empty()) {
        sql->Cond("job_history_guid = ?");
        sql->Text(q.historyGuid);
    }
    if (!q.jobGuid.empty()) {
        sql->Cond("job_guid = ?");
        sql->Text(q.jobGuid);
    }
    if (!q.uncGuid.empty()) {
        sql->Cond("job_unc_guid = ?");
        sql->Text(q.uncGuid);
    }
    if (!q.acts.empty()) {
        // The acts are alternatives and need the brackets, because AND binds tighter than OR and
        // the other conditions would otherwise apply to one act alone. Three acts give three
        // placeholders in one condition, followed by three values in the same order.
        std::string acts = "( job_oper_code = ?";
        for (size_t i = 1; i < q.acts.size(); ++i) {
            acts += " OR job_oper_code = ?";
        }
        acts += " )";
        sql->Cond(acts.c_str());
        for (uint32_t act : q.acts) {
            // A code outside kActByIndex is looked up as 65535 and so matches every entry stored
            // with an unlisted code, not just those of the code asked for.
            sql->Int(JobDb_ActToDb(act));
        }
    }
    // 1 selects entries with result 0, 2 those with any other result, and 0 sets no condition.
    // Other values are refused, since dropping them would select more than the caller meant.
    if (q.resultFilter == 1) {
        sql->Cond("job_result = ?");
        sql->Int(0);
    } else if (q.resultFilter == 2) {
        sql->Cond("job_result != ?");
        sql->Int(0);
    } else if (q.resultFilter != 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (q.historyFilter != 0 && !AddFilter(*sql, q.historyFilter)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (q.arcTypeFilter != 0) {
        sql->Cond("job_arc_type = ?");
        // The same mapping as JobHistory_ArcTypeToDb: 2 is looked up as 1 and any other non-zero
        // filter as 0.
        sql->Int(q.arcTypeFilter == 2 ? 1 : 0);
    }
    // Selects the entries whose archive index is 0. Entries with a NULL index do not match, as a
    // comparison with NULL is not true in SQL.
    if (q.baseFilter == 1) {
        sql->Cond("job_arc_index = ?");
        sql->Int(0);
    } else if (q.baseFilter != 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The dates are compared as text, which gives calendar order because year, month and day stand
    // in that order with fixed widths: "20240131" sorts before "20240201". Both ends belong to the
    // range, and a start date alone selects exactly that day.
    if (!q.dateFrom.empty() && !q.dateTo.empty()) {
        sql->Cond("job_start_date >= ? AND job_start_date <= ?");
        sql->Text(q.dateFrom);
        sql->Text(q.dateTo);
    } else if (!q.dateFrom.empty()) {
        sql->Cond("job_start_date = ?");
        sql->Text(q.dateFrom);
    }
    if (q.days != 0) {
        sql->Cond("job_start_time >= ?");
        sql->Int64(static_cast<int64_t>(Stub_JobSupp::Stub_JobSupp_GetCurTime(q.days)));
    }
    if (!q.srcGuid.empty()) {
        sql->Cond("job_arc_src_history_guid = ?");
        sql->Text(q.srcGuid);
    }
    if (!q.baseGuid.empty()) {
        sql->Cond("job_arc_base_history_guid = ?");
        sql->Text(q.baseGuid);
    }
    if (q.arcGuid != 0) {
        sql->Cond("job_arc_guid = ?");
        sql->Int64(static_cast<int64_t>(q.arcGuid));
    }
    sql->text() += sql->WhereText();
    // A delete ends here, so order, limit and offset of the query have no effect on it.
    if (action != kJobHistoryList) {
        return 0;
    }
    if (grouped) {
        sql->text() += " GROUP BY job_start_date";
    }
    const char* orderBy = nullptr;
    // Each order value fits one kind of list: 1 sorts entries by time, 2 sorts groups by date. Any
    // other pairing gives no ORDER BY, and the order of the rows is then not defined.
    if (!grouped && q.order == 1) {
        orderBy = "job_start_time";
    } else if (grouped && q.order == 2) {
        orderBy = "job_start_date";
    }
    if (orderBy != nullptr) {
        sql->text() += std::string(" ORDER BY ") + orderBy;
        if (q.descending != 0) {
            sql->text() += " DESC";
        }
    }
    // OFFSET is placed inside the limit's branch because SQLite accepts it just after a LIMIT. A
    // limit of 50 with an offset of 100 gives " LIMIT 50 OFFSET 100"; both are unsigned numbers
    // and can go into the text directly.
    if (q.limit != 0) {
        sql->text() += " LIMIT " + std::to_string(q.limit);
        if (q.offset != 0) {
            sql->text() += " OFFSET " + std::to_string(q.offset);
        }
    }
    return 0;
}

// The entries' columns of the upgrade's source: the table must be there
// with every column the copy reads.
const JobDbSchema& UpgradeSchema() {
    // job_start_date is the one column marked false: the copy does not select it, because the
    // insert derives the date from the start time.
    static const JobDbSchema schema = {
        {"jobs_history",
         {{"job_history_guid", true},
          {"job_guid", true},
          {"job_unc_guid", true},
          {"job_start_time", true},
          {"job_start_date", false},
          {"job_result", true},
          {"job_history_state", true},
          {"job_history_ctrl_buf", true},
          {"job_oper_code", true},
          {"job_oper_buf", true},
          {"job_add_buf1", true},
          {"job_add_buf2", true},
          {"job_add_buf3", true},
          {"job_arc_type", true},
          {"job_arc_src_history_guid", true},
          {"job_arc_base_history_guid", true},
          {"job_arc_guid", true},
          {"job_arc_index", true}},
         true},
    };
    return schema;
}

// The smallest archive and reference records the item's filling reads.
constexpr size_t kArcRecordMin = 1278;
// Both sizes are lower bounds that FillItem tests. A shorter record is replaced by a null pointer,
// and the item is still built.
constexpr size_t kRefRecordSize = 3168;

// A history item of a row. Its control record is checked first; records
// too short for what the filling reads are not handed on, and an
// operation record whose header does not fit its BLOB fails the item.
uint32_t FillItem(CStubMan* manager, _STUB_JOB_HISTORY_ITEM* item, const JobHistoryRow& row,
                  bool passOper, bool password) {
    Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO ctrl;
    const uint32_t r =
        Stub_JobSupp_Jdb::ReadJobHistoryControl(row.ctrl.data(), row.ctrl.size(), &ctrl);
    if (r != 0) {
        return r;
    }
    const void* oper = nullptr;
    // The operation record is checked when it is going to be handed on. A caller that does not ask
    // for it gets the item even if that record is damaged.
    if (passOper && !row.oper.empty()) {
        if (!jobdb_stmt::StoredRecordFits(row.oper)) {
            return ORV_ERROR(kJdbErrDataVersion);
        }
        oper = row.oper.data();
    }
    const void* arc = row.add1.size() >= kArcRecordMin ? row.add1.data() : nullptr;
    const void* ref = row.add2.size() >= kRefRecordSize ? row.add2.data() : nullptr;
    return Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_FillInfo(
        manager, item, &ctrl, row.historyGuid.c_str(), row.jobGuid.c_str(), row.uncGuid.c_str(),
        row.startTime, row.result, row.state, row.arcType, row.srcHistoryGuid.c_str(),
        row.baseHistoryGuid.c_str(), arc, ref, DataOrNull(row.add3), row.actCode, oper, password);
}

// Inserts a decoded row on an open handle; the start date is made again.
uint32_t InsertRow(StubJobDb_History* db, sqlite3* handle, JobHistoryRow& row) {
    // RwAction_History takes writable char pointers because its read fills them, so the texts are
    // copied into buffers of their own with a terminator added. An empty text becomes a lone NUL,
    // which the insert stores as NULL.
    std::vector<char> hist(row.historyGuid.begin(), row.historyGuid.end());
    std::vector<char> job(row.jobGuid.begin(), row.jobGuid.end());
    std::vector<char> unc(row.uncGuid.begin(), row.uncGuid.end());
    std::vector<char> src(row.srcHistoryGuid.begin(), row.srcHistoryGuid.end());
    std::vector<char> base(row.baseHistoryGuid.begin(), row.baseHistoryGuid.end());
    for (auto* v : {&hist, &job, &unc, &src, &base}) {
        v->push_back(0);
    }
    uint64_t start = row.startTime;
    uint8_t* ctrl = row.ctrl.data();
    uint8_t* oper = row.oper.empty() ? nullptr : row.oper.data();
    uint64_t operSize = row.oper.size();
    uint32_t act = row.actCode;
    // The narrowing loses nothing, as the decoding functions give states from 1 to 6 and archive
    // types 1 or 2.
    uint8_t state = static_cast<uint8_t>(row.state);
    uint8_t arcType = static_cast<uint8_t>(row.arcType);
    uint64_t arcGuid = row.arcGuid;
    // Empty blobs are passed as null so that their columns stay NULL, as they were in the source
    // row.
    uint8_t* add[3] = {row.add1.empty() ? nullptr : row.add1.data(),
                       row.add2.empty() ? nullptr : row.add2.data(),
                       row.add3.empty() ? nullptr : row.add3.data()};
    uint64_t addSize[3] = {row.add1.size(), row.add2.size(), row.add3.size()};
    // Passing the handle keeps the insert in the caller's transaction: no session is opened per
    // row. The filter is 0, as an insert does not use one.
    return db->RwAction_History(kJobHistoryInsert, handle, hist.data(), job.data(), unc.data(),
                                &start, row.ctrl.empty() ? nullptr : &ctrl, row.ctrl.size(),
                                row.result, &act, &oper, &operSize, 0, &state, &arcType, src.data(),
                                base.data(), &arcGuid, row.arcIndex, &add[0], &addSize[0], &add[1],
                                &addSize[1], &add[2], &addSize[2]);
}

}  // namespace

// Hands the matching entries to `visit` one by one while the read session is open, without
// collecting them. Rows seen before a failing step have already been visited, so the caller must
// look at the returned code before it relies on them.
uint32_t StubJobDb_History::ForEachRow(const _STUB_JOB_QUERY_HISTORY_INFO* query,
                                       const std::function<bool(const JobHistoryRow&)>& visit) {
    if (query == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    HistoryQuery q = ParseQuery(query);
    // A grouped query returns two columns, while ReadListRow needs all 15 of the plain list, so
    // the grouping flag is dropped.
    q.flags &= static_cast<uint8_t>(~kJobHistoryQueryByDate);
    Sql sql("");
    uint32_t r = BuildListSql(q, kJobHistoryList, &sql);
    if (r != 0) {
        return r;
    }
    jobdb_stmt::Session session(this);
    r = session.Open(false, true);
    if (r != 0) {
        return r;
    }
    Stmt st;
    r = st.Prepare(session.db(), sql, Log());
    if (r != 0) {
        return session.Finish(r);
    }
    // A step that fails (busy past the bound, a damaged page) fails the
    // whole read: a part of the rows is not an answer.
    uint32_t failure = 0;
    for (;;) {
        const int rc = st.Step();
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) {
                failure = st.StepError(rc, Log(), false);
            }
            break;
        }
        // A visitor that returns false ends the read early, and the call still succeeds because no
        // failure was recorded.
        if (!visit(ReadListRow(st))) {
            break;
        }
    }
    return session.Finish(failure);
}

// Runs a query record as a delete or as a list and writes the count back into the same record. A
// list has three forms: counts by date, items added to the caller's list, or items in one
// malloc'ed array. With `refs` given, just the rows TakesRef accepts are used, and their reference
// records are collected beside the items.
uint32_t StubJobDb_History::RwActionList_History(uint32_t action, CStubMan* manager,
                                                 _STUB_JOB_QUERY_HISTORY_INFO* query, bool withOper,
                                                 PtrsList<std::vector<uint8_t>>* refs,
                                                 PtrsList<_STUB_JOB_HISTORY_ITEM>* items) {
    if (query == nullptr || (action != kJobHistoryList && action != kJobHistoryDelete)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CLogFile* log = Log();
    const HistoryQuery q = ParseQuery(query);
    Sql sql("");
    // The statement is built before a session is opened, so a query with a meaningless filter
    // fails without touching the database.
    uint32_t r = BuildListSql(q, action, &sql);
    if (r != 0) {
        return r;
    }

    if (action == kJobHistoryDelete) {
        // A zeroed query would empty the whole history.
        if (!sql.HasCond() && (q.flags & kJobHistoryQueryDeleteAll) == 0) {
            if (log != nullptr) {
                LogPrintPid(log,
                            "!!!Error: Delete Job's History item(s): the query has no "
                            "condition\n");
            }
            return ORV_ERROR(api::kEngBadParam);
        }
        jobdb_stmt::Session session(this);
        r = session.Open(true, true);
        if (r != 0) {
            return r;
        }
        uint32_t countError = 0;
        // The number deleted is the difference of two row counts taken inside the same write
        // transaction, where no other connection can add or remove rows: 120 before and 113 after
        // give 7.
        const uint64_t before = GetRowsCount(session.db(), &countError);
        Stmt st;
        r = st.Prepare(session.db(), sql, log);
        if (r == 0) {
            const int rc = st.Step();
            if (rc != SQLITE_DONE) {
                r = st.StepError(rc, log, false);
            }
        }
        uint32_t deleted = 0;
        if (r == 0) {
            const uint64_t after = GetRowsCount(session.db(), &countError);
            // The comparison keeps the unsigned subtraction from wrapping if the first count came
            // back as the smaller one.
            deleted = before > after ? static_cast<uint32_t>(before - after) : 0;
        }
        // The count is reported after Finish, because a commit that fails means that nothing was
        // removed and the number has to go back to 0.
        r = session.Finish(r);
        if (r != 0) {
            deleted = 0;
        }
        SetResult(query, deleted, nullptr, false);
        if (log != nullptr) {
            LogPrintPid(log, "Delete Job's History item(s) from database: %s (Result = 0x%x)\n",
                        r == 0 ? "Success" : "Failed", r);
            LogPrintPid(log, "SQL: '%s'\n", sql.text().c_str());
            LogPrintPid(log, "Items deleted: %u\n", deleted);
        }
        return r;
    }

    jobdb_stmt::Session session(this);
    r = session.Open(false, true);
    if (r != 0) {
        return r;
    }
    Stmt st;
    r = st.Prepare(session.db(), sql, log);
    if (r != 0) {
        return session.Finish(r);
    }
    const bool countOnly = (q.flags & kJobHistoryQueryCountOnly) != 0;

    // Matches the grouped form of BuildListSql, whose rows have just a date and a count, so this
    // branch has to return before the code that reads full rows.
    if ((q.flags & kJobHistoryQueryByDate) != 0) {
        std::vector<uint8_t> groups;
        uint32_t n = 0;
        uint32_t failure = 0;
        for (;;) {
            const int rc = st.Step();
            if (rc != SQLITE_ROW) {
                if (rc != SQLITE_DONE) {
                    failure = st.StepError(rc, log, false);
                }
                break;
            }
            // An element is the date text with its terminator in bytes 0 to 8 and the count in
            // bytes 9 to 12. The count is copied bytewise because offset 9 is not aligned for a
            // 32-bit number.
            uint8_t element[kGroupSize] = {};
            jobdb_stmt::CopyText(st.Text(0), reinterpret_cast<char*>(element), 9);
            const uint32_t count = static_cast<uint32_t>(st.Int64(1));
            std::memcpy(element + 9, &count, 4);
            groups.insert(groups.end(), element, element + kGroupSize);
            ++n;
        }
        // The session ends before the result array is allocated, so a step failure or a lack of
        // memory leaves no half-filled answer in the record.
        r = session.Finish(failure);
        if (r != 0) {
            return r;
        }
        void* array = nullptr;
        if (n != 0 && !countOnly) {
            array = std::malloc(groups.size());
            if (array == nullptr) {
                return ORV_ERROR(api::kEngNoMemory);
            }
            std::memcpy(array, groups.data(), groups.size());
        }
        SetResult(query, n, array, array != nullptr);
        return 0;
    }

    // The operation record is passed on for any of three requests. `withOper` has a second effect,
    // as it is also handed to FillItem as its last argument.
    const bool passOper =
        withOper || items != nullptr || (q.flags & kJobHistoryQueryFillOperation) != 0;
    PtrsList<_STUB_JOB_HISTORY_ITEM> own;
    // Items go to the caller's list if there is one, else to a local list that is turned into an
    // array at the end.
    PtrsList<_STUB_JOB_HISTORY_ITEM>* target = items != nullptr ? items : &own;
    uint32_t n = 0;
    uint32_t failure = 0;
    for (;;) {
        const int rc = st.Step();
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) {
                failure = st.StepError(rc, log, false);
            }
            break;
        }
        JobHistoryRow row = ReadListRow(st);
        // Entries that are not taken are left out of the count as well as the lists.
        if (refs != nullptr && !TakesRef(row)) {
            continue;
        }
        if (!countOnly) {
            auto item = std::make_unique<_STUB_JOB_HISTORY_ITEM>();
            // The item is zeroed before it is filled, so that releasing a partly filled one meets
            // null pointers and not leftover memory.
            std::memset(item.get(), 0, sizeof(_STUB_JOB_HISTORY_ITEM));
            const uint32_t f = FillItem(manager, item.get(), row, passOper, withOper);
            if (f != 0) {
                // Whatever the filler had allocated goes with the item.
                Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItem(item.get());
                // An entry that cannot be decoded is skipped and the list goes on; neither its
                // reference nor its place in the count is added.
                continue;
            }
            // The list takes over the item here, after filling has succeeded.
            target->AddTail(item.release());
        }
        if (refs != nullptr) {
            // The record is moved out of the row, so this has to stay after FillItem, which reads
            // it.
            refs->AddTail(new std::vector<uint8_t>(std::move(row.add2)));
        }
        ++n;
    }
    r = session.Finish(failure);
    if (r != 0) {
        // What reached the caller's lists is the caller's to release.
        Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
            static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(nullptr), &own);
        return r;
    }
    // With a caller's list the items are already delivered, so the record gets the count and its
    // item pointer stays as it was.
    if (items != nullptr) {
        SetResult(query, n, nullptr, false);
        return 0;
    }
    void* array = nullptr;
    if (n != 0 && !countOnly) {
        // On this path each counted row has one item in the local list, so n is the exact number
        // of elements. The cast widens n first, so the product is not computed in 32 bits.
        array = std::malloc(static_cast<size_t>(n) * kHistoryItemSize);
        if (array == nullptr) {
            Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
                static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(nullptr), &own);
            return ORV_ERROR(api::kEngNoMemory);
        }
        size_t at = 0;
        for (_STUB_JOB_HISTORY_ITEM* item : own) {
            // The copy is shallow: pointers inside an item are carried over and then belong to the
            // array's element. The deep release used on the error paths must therefore not run on
            // the list after this loop.
            std::memcpy(static_cast<uint8_t*>(array) + at, item, kHistoryItemSize);
            at += kHistoryItemSize;
        }
        // The items' own buffers now belong to the array's copies.
        own.Clear();
    }
    SetResult(query, n, array, array != nullptr);
    return 0;
}

// Copies the entries of an older history database into the current one in a single write
// transaction, reading with the same columns and decoding as a list. Rows are decoded and encoded
// again, not copied raw, so a NULL state or act code ends up as its default number.
uint32_t StubJobDb_History::UpgradeDb(const _STUB_FILE_INFO* oldFile, uint32_t oldMajor) {
    if (oldFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The base hands the major version; a version word is taken as well.
    const uint32_t major = oldMajor > 0xFF ? JobDbMajor(oldMajor) : oldMajor;
    // Major versions from 7 up to this database's own are accepted, the current one included; 6 or
    // a newer version is refused before the file is opened.
    if (major < 7 || major > JobDbMajor(Version())) {
        return ORV_ERROR(kJdbErrDbVersion);
    }
    CLogFile* log = Log();
    sqlite3* old = nullptr;
    uint32_t r = OpenForeignDb(oldFile->path, UpgradeSchema(), &old, log);
    if (r != 0) {
        return r;
    }
    jobdb_stmt::Session session(this);
    r = session.Open(true, false);
    if (r != 0) {
        // The old handle is a plain pointer with no owner, so every way out after it was opened
        // has to close it.
        CloseDb(old);
        return r;
    }
    const std::string text =
        std::string("SELECT ") + kListColumns + ", job_arc_guid, job_arc_index FROM jobs_history";
    Stmt st;
    r = st.Prepare(old, text, {}, log);
    if (r == 0) {
        for (;;) {
            const int rc = st.Step();
            if (rc != SQLITE_ROW) {
                if (rc != SQLITE_DONE) {
                    st.StepError(rc, log, false, false);
                }
                break;
            }
            JobHistoryRow row = ReadListRow(st);
            // The 15 list columns take 0 to 14, which puts the two added ones at 15 and 16. A NULL
            // archive GUID becomes 0, and the insert stores that as NULL again.
            row.arcGuid = st.IsNull(15) ? 0 : static_cast<uint64_t>(st.Int64(15));
            row.arcIndex = st.IsNull(16) ? 0 : static_cast<uint32_t>(st.Int64(16));
            // A row the current table refuses (a GUID met twice) is left.
            InsertRow(this, session.db(), row);
        }
    }
    CloseDb(old);
    // The session is finished with 0 even if the old table could not be read, as no row was
    // written in that case. The reading error is then returned ahead of the code from closing.
    const uint32_t end = session.Finish(0);
    return r != 0 ? r : end;
}
