/*
 * Stores job reports in the table jobs_report and reads, lists, groups, deletes, imports and
 * exports them. A single entry goes through RwAction_Report, which uses the caller's handle or
 * opens a session of its own. For the list actions and ForEachRow, ParseQuery turns the fixed
 * query record into strings and numbers, BuildListSql turns those into one statement with its
 * values, and ReadListRow decodes each ungrouped row. Import and export feed the decoded rows back
 * into RwAction_Report through InsertRow, on the handle of the receiving database. Column order
 * ties the parts together: the statement texts, the value positions and the column numbers read
 * must change together.
 */
#include "entry/job/job_db_report.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/api/result_codes.h"
#include "entry/job/job_db_hist_stmt.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "runtime/log_api.h"

using jobdb_stmt::Sql;
using jobdb_stmt::Stmt;

namespace {

// Each time is kept twice, as a number for the "within days" conditions and ordering, and as a
// date text for date ranges and grouping by day. NOT NULL on the GUID, start time, result and act
// code makes SQLite refuse an insert that leaves one of them out.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS jobs_report(job_report_guid TEXT PRIMARY KEY NOT NULL, "
    "job_history_guid TEXT, job_start_time INT NOT NULL, job_start_date TEXT NOT NULL, "
    "job_end_time INT, job_end_date TEXT, job_result INT NOT NULL, job_oper_code INT NOT NULL, "
    "job_add_buf1 BLOB, job_short_desc TEXT)";

// The ten placeholders match the value positions 0 to 9 filled by the insert in RwAction_Report.
// It is a plain INSERT, so a GUID already in the table is an error and the stored row stays as it
// was.
constexpr const char* kInsert =
    "INSERT INTO jobs_report(job_report_guid, job_history_guid, job_start_time, job_start_date, "
    "job_end_time, job_end_date, job_result, job_oper_code, job_add_buf1, job_short_desc) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// ReadListRow reads these columns by position, 0 to 7, so a column added or moved here needs the
// same change there. The two date texts are left out because an insert derives them again from the
// times.
constexpr const char* kListColumns =
    "job_report_guid, job_history_guid, job_start_time, job_end_time, job_result, "
    "job_oper_code, job_add_buf1, job_short_desc";

// 36 characters of GUID text and the closing zero.
constexpr size_t kGuidText = 37;
// An array handed out through the query holds one of two element types: report items of this size,
// or, for a list grouped by date, the date and count pairs of the next constant.
constexpr size_t kReportItemSize = sizeof(_STUB_JOB_REPORT_ITEM);
constexpr size_t kGroupSize = sizeof(_STUB_JOB_DATE_COUNT);

// Null and empty text both count as "not given" here. Code that treats them differently, such as
// the read's choice of outputs, tests the pointer itself.
bool Given(const char* text) {
    return text != nullptr && text[0] != 0;
}

// The tables an imported file may hold and the columns the copy reads.
const JobDbSchema& ImportSchema() {
    // The columns marked true are the eight that kListColumns selects; the two date texts are
    // marked false. A column added to kListColumns has to be added here too, or the schema would
    // no longer describe what the copy reads.
    static const JobDbSchema schema = {
        {"jobs_report",
         {{"job_report_guid", true},
          {"job_history_guid", true},
          {"job_start_time", true},
          {"job_start_date", false},
          {"job_end_time", true},
          {"job_end_date", false},
          {"job_result", true},
          {"job_oper_code", true},
          {"job_add_buf1", true},
          {"job_short_desc", true}},
         true},
    };
    return schema;
}

// The query record in decoded form. An empty text, an empty act list or a 0 adds nothing to the
// statement, so a default ReportQuery selects every row.
struct ReportQuery {
    std::string reportGuid, historyGuid;
    std::vector<uint32_t> acts;
    uint32_t resultFilter = 0;
    std::string startFrom, startTo, endFrom, endTo;
    uint32_t startDays = 0, endDays = 0;
    std::string pattern;
    uint32_t order = 0, descending = 0, limit = 0, offset = 0;
    uint16_t flags = 0;
};

// The size goes along so that the field's own length bounds the read, not just a closing zero.
std::string Field(const char* field, size_t size) {
    return jobdb_stmt::FieldText(reinterpret_cast<const uint8_t*>(field), size);
}

ReportQuery ParseQuery(const _STUB_JOB_QUERY_REPORT_INFO* r) {
    ReportQuery q;
    q.reportGuid = jobdb_stmt::GuidText(reinterpret_cast<const uint8_t*>(&r->reportGuid));
    q.historyGuid = jobdb_stmt::GuidText(reinterpret_cast<const uint8_t*>(&r->historyGuid));
    // The act codes end at the first 0 or at the end of the array, whichever comes first. With 5,
    // 7, 0, 9 the query asks for 5 and 7 only.
    for (uint32_t act : r->actCodes) {
        if (act == 0) {
            break;
        }
        q.acts.push_back(act);
    }
    q.resultFilter = r->resultFilter;
    q.startFrom = Field(r->startDateFrom, sizeof r->startDateFrom);
    q.startTo = Field(r->startDateTo, sizeof r->startDateTo);
    q.startDays = r->startedWithinDays;
    q.endFrom = Field(r->endDateFrom, sizeof r->endDateFrom);
    q.endTo = Field(r->endDateTo, sizeof r->endDateTo);
    q.endDays = r->endedWithinDays;
    q.pattern = Field(r->description, sizeof r->description);
    q.order = r->order;
    q.descending = r->descending;
    q.limit = r->maxItems;
    q.offset = r->skipItems;
    q.flags = r->flags;
    return q;
}

// Both ends given make an inclusive range; `from` alone asks for exactly that date, not for
// everything since. `to` alone adds no condition. The comparison is one of texts, as the column
// holds the date as text.
void DateRange(Sql* sql, const char* column, const std::string& from, const std::string& to) {
    if (!from.empty() && !to.empty()) {
        const std::string cond = std::string(column) + " >= ? AND " + column + " <= ?";
        sql->Cond(cond.c_str());
        sql->Text(from);
        sql->Text(to);
    } else if (!from.empty()) {
        const std::string cond = std::string(column) + " = ?";
        sql->Cond(cond.c_str());
        sql->Text(from);
    }
}

// The statement of a list, a grouped list, a delete or the read of an
// import or export. 0, or 0x10060 for a result filter without a meaning.
uint32_t BuildListSql(const ReportQuery& q, uint32_t action, Sql* sql) {
    // Grouping is a list's: an import or export copies whole rows.
    const bool grouped = action == kJobReportList && (q.flags & kJobReportQueryByDate) != 0;
    // Conditions are shared by every form of the statement; only the head and the tail after WHERE
    // differ. The grouped form yields two columns instead of eight, so its rows must not go to
    // ReadListRow.
    if (action == kJobReportDelete) {
        sql->text() = "DELETE";
    } else if (grouped) {
        sql->text() = "SELECT job_start_date, COUNT(job_start_date)";
    } else {
        sql->text() = std::string("SELECT ") + kListColumns;
    }
    sql->text() += " FROM jobs_report";
    if (!q.reportGuid.empty()) {
        // Values are bound in the order they are added, so every condition must be followed by its
        // own values before the next condition is added.
        sql->Cond("job_report_guid = ?");
        sql->Text(q.reportGuid);
    }
    if (!q.historyGuid.empty()) {
        sql->Cond("job_history_guid = ?");
        sql->Text(q.historyGuid);
    }
    if (!q.acts.empty()) {
        // The parentheses keep the alternatives together, since the conditions are joined with
        // AND, which binds tighter than OR. Two acts give "( job_oper_code = ? OR job_oper_code =
        // ? )", followed by two values in the same order.
        std::string acts = "( job_oper_code = ?";
        for (size_t i = 1; i < q.acts.size(); ++i) {
            acts += " OR job_oper_code = ?";
        }
        acts += " )";
        sql->Cond(acts.c_str());
        for (uint32_t act : q.acts) {
            // The column holds the act's table index, not its code, so the filter is converted the
            // same way as an insert. Acts outside the table share one stored value, so asking for
            // one of them also finds reports of the others.
            sql->Int(JobDb_ActToDb(act));
        }
    }
    // 1 asks for reports with result 0, 2 for those with any other result, and 0 adds no
    // condition.
    if (q.resultFilter == 1) {
        sql->Cond("job_result = ?");
        sql->Int(0);
    } else if (q.resultFilter == 2) {
        sql->Cond("job_result != ?");
        sql->Int(0);
    } else if (q.resultFilter != 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    DateRange(sql, "job_start_date", q.startFrom, q.startTo);
    if (q.startDays != 0) {
        sql->Cond("job_start_time >= ?");
        sql->Int64(static_cast<int64_t>(Stub_JobSupp::Stub_JobSupp_GetCurTime(q.startDays)));
    }
    DateRange(sql, "job_end_date", q.endFrom, q.endTo);
    if (q.endDays != 0) {
        // A report without an end time drops out here: comparing NULL is never true in SQL, and an
        // end time of all ones is stored as -1, below any positive bound.
        sql->Cond("job_end_time >= ?");
        sql->Int64(static_cast<int64_t>(Stub_JobSupp::Stub_JobSupp_GetCurTime(q.endDays)));
    }
    if (!q.pattern.empty()) {
        sql->Cond("job_short_desc LIKE ?");
        sql->Text(q.pattern);
    }
    sql->text() += sql->WhereText();
    // A delete ends at its WHERE text, because SQLite by default does not accept ORDER BY or LIMIT
    // there. The query's maxItems, skipItems and order therefore have no effect on a delete: it
    // removes every match.
    if (action == kJobReportDelete) {
        return 0;
    }
    if (grouped) {
        sql->text() += " GROUP BY job_start_date";
    }
    // Orders 1 and 3 apply to whole rows and 2 to a grouped list. Any other combination adds no
    // ORDER BY, and the rows then come in whatever order SQLite finds them.
    const char* orderBy = nullptr;
    if (!grouped && q.order == 1) {
        orderBy = "job_start_time";
    } else if (!grouped && q.order == 3) {
        orderBy = "job_end_time";
    } else if (grouped && q.order == 2) {
        orderBy = "job_start_date";
    }
    if (orderBy != nullptr) {
        sql->text() += std::string(" ORDER BY ") + orderBy;
        if (q.descending != 0) {
            sql->text() += " DESC";
        }
    }
    // OFFSET exists in SQLite only as part of LIMIT, so skipping works only with a maximum. Limit
    // 10 and offset 20 give rows 21 to 30; limit 0 and offset 20 give every row.
    if (q.limit != 0) {
        sql->text() += " LIMIT " + std::to_string(q.limit);
        if (q.offset != 0) {
            sql->text() += " OFFSET " + std::to_string(q.offset);
        }
    }
    return 0;
}

JobReportRow ReadListRow(const Stmt& st) {
    JobReportRow row;
    row.reportGuid = st.Text(0);
    row.historyGuid = st.Text(1);
    // A NULL time and a stored -1 both come out as all ones, the value for "not set", so copying a
    // row to another database keeps that state.
    row.startTime = st.IsNull(2) ? UINT64_MAX : static_cast<uint64_t>(st.Int64(2));
    row.endTime = st.IsNull(3) ? UINT64_MAX : static_cast<uint64_t>(st.Int64(3));
    row.result = st.IsNull(4) ? 0 : static_cast<uint32_t>(st.Int64(4));
    row.actCode = JobDb_ActFromDb(st.IsNull(5), st.Int64(5));
    row.report = st.Blob(6);
    row.shortDesc = st.Text(7);
    return row;
}

// A report item of a row; a report record whose header does not fit its
// BLOB fails the item when the record is asked for.
uint32_t FillItem(CStubMan* manager, _STUB_JOB_REPORT_ITEM* item, const JobReportRow& row,
                  bool withRecord) {
    // Without withRecord, or when the column is empty, the item is filled with a null record and
    // no header is checked. A damaged record thus fails only a list that asked for the data.
    const void* stored = nullptr;
    if (withRecord && !row.report.empty()) {
        if (!jobdb_stmt::StoredRecordFits(row.report)) {
            return ORV_ERROR(kJdbErrDataVersion);
        }
        stored = row.report.data();
    }
    return Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobReport_FillInfo(
        manager, item, row.reportGuid.c_str(), row.historyGuid.c_str(), row.startTime, row.endTime,
        row.result, row.actCode, row.shortDesc.c_str(), stored);
}

// Makes writable, zero-ended copies because RwAction_Report takes char pointers that serve as
// outputs in a read. An empty text becomes a lone zero and so counts as not given. The handle must
// not be null, or each row would open a session of its own instead of joining the transaction
// already open.
uint32_t InsertRow(StubJobDb_Report* db, sqlite3* handle, const JobReportRow& row) {
    std::vector<char> report(row.reportGuid.begin(), row.reportGuid.end());
    std::vector<char> hist(row.historyGuid.begin(), row.historyGuid.end());
    std::vector<char> desc(row.shortDesc.begin(), row.shortDesc.end());
    for (auto* v : {&report, &hist, &desc}) {
        v->push_back(0);
    }
    uint32_t act = row.actCode;
    std::vector<uint8_t> copy = row.report;
    uint8_t* record = copy.empty() ? nullptr : copy.data();
    uint64_t size = copy.size();
    return db->RwAction_Report(kJobReportInsert, handle, report.data(), hist.data(), row.startTime,
                               row.endTime, row.result, &act, desc.data(), &record, &size);
}

// Hands the items out as the query's array; the list is emptied (the
// array's copies own the items' buffers).
uint32_t HandOut(_STUB_JOB_QUERY_REPORT_INFO* query, PtrsList<_STUB_JOB_REPORT_ITEM>* items,
                 uint32_t count, bool countOnly) {
    // The count is set even when no array is handed out; in that case query->items keeps the value
    // it had on entry. The items are released here since nobody else will own them.
    query->count = count;
    if (count == 0 || countOnly || items->IsEmpty()) {
        Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(
            static_cast<_STUB_JOB_QUERY_REPORT_INFO*>(nullptr), items);
        return 0;
    }
    // One malloc block holds the item structures side by side. They are copied bytewise, so the
    // pointers inside move to the array, and releasing the list's items as well would free the
    // same buffers twice. Clear is therefore called instead of the release function used on the
    // failure paths.
    auto* array = static_cast<uint8_t*>(std::malloc(items->GetCount() * kReportItemSize));
    if (array == nullptr) {
        Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(
            static_cast<_STUB_JOB_QUERY_REPORT_INFO*>(nullptr), items);
        query->count = 0;
        return ORV_ERROR(api::kEngNoMemory);
    }
    size_t at = 0;
    for (_STUB_JOB_REPORT_ITEM* item : *items) {
        std::memcpy(array + at, item, kReportItemSize);
        at += kReportItemSize;
    }
    items->Clear();
    query->items = reinterpret_cast<_STUB_JOB_REPORT_ITEM*>(array);
    return 0;
}

}  // namespace

StubJobDb_Report::StubJobDb_Report(bool createFolder)
    : StubJobDb(createFolder, kJobDbVersionReport, kJobDbTableReport, kJobDbFileReport,
                kJobDbLogReport) {}

uint32_t StubJobDb_Report::CreateDbTables(sqlite3* db) {
    if (db == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The statement has IF NOT EXISTS, so it can run on every write session whether or not the
    // table is there.
    return Cmd(db, kCreateTable);
}

uint32_t StubJobDb_Report::RwAction_Report(uint32_t action, sqlite3* db, char* reportGuid,
                                           char* historyGuid, uint64_t startTime, uint64_t endTime,
                                           uint32_t result, uint32_t* actCode, char* shortDesc,
                                           uint8_t** report, uint64_t* reportSize) {
    // The test goes by numeric order, so the three single-entry actions must keep values up to
    // kJobReportRead.
    if (action > kJobReportRead) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CLogFile* log = Log();
    if (action == kJobReportUpdate && !Given(reportGuid)) {
        // Without its key the update would reach every entry.
        if (log != nullptr) {
            LogPrintPid(log, "!!!Error: Update Job's Report data: no report GUID given\n");
        }
        return ORV_ERROR(kJdbErrDatabase);
    }
    // A read needs one non-empty GUID as its key. An empty text only asks for an output, so two
    // empty texts name no entry.
    if (action == kJobReportRead && !Given(reportGuid) && !Given(historyGuid)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The session is opened only when the caller passes no handle. With a caller's handle, the
    // caller also keeps charge of ending the transaction, which lets an import insert many rows in
    // one.
    jobdb_stmt::Session session(this);
    if (db == nullptr) {
        const bool write = action != kJobReportRead;
        // An insert passes false as the second argument because it may be the first write to a new
        // file, which is why the table is created right after. Update and read expect the file to
        // exist.
        const uint32_t r = session.Open(write, action != kJobReportInsert);
        if (r != 0) {
            return r;
        }
        db = session.db();
        if (action == kJobReportInsert) {
            const uint32_t c = CreateDbTables(db);
            if (c != 0) {
                return session.Finish(c);
            }
        }
    }

    if (action == kJobReportInsert) {
        Sql sql(kInsert);
        std::vector<jobdb_stmt::Value>& v = sql.MutableValues();
        // Values are set by position here, not appended. One that is not given keeps the state
        // resize gave it, and later positions do not shift.
        v.resize(10);
        auto text = [&](int i, const std::string& t) {
            v[i].kind = jobdb_stmt::Value::Kind::Text;
            v[i].text = t;
        };
        auto number = [&](int i, int64_t n) {
            v[i].kind = jobdb_stmt::Value::Kind::Int64;
            v[i].number = n;
        };
        if (Given(reportGuid)) {
            text(0, reportGuid);
        }
        if (Given(historyGuid)) {
            text(1, historyGuid);
        }
        // Times pass through as signed 64-bit numbers, so an all-ones time is stored as -1. The
        // date text is derived from the same value, which keeps the two columns in step.
        number(2, static_cast<int64_t>(startTime));
        text(3, jobdb_stmt::DateOf(startTime));
        number(4, static_cast<int64_t>(endTime));
        text(5, jobdb_stmt::DateOf(endTime));
        if (result != 0xFFFFFFFF) {
            // The number is stored as 64-bit, so results with the top bit set stay positive:
            // 0x80000001 is stored as 2147483649 and cast back to the same 32 bits when read.
            number(6, result);
        }
        if (actCode != nullptr) {
            number(7, JobDb_ActToDb(*actCode));
        }
        if (report != nullptr && *report != nullptr && reportSize != nullptr) {
            v[8].kind = jobdb_stmt::Value::Kind::Blob;
            // Only the pointer is kept, so the caller's buffer must last until the statement has
            // run.
            v[8].blob = *report;
            v[8].blobSize = *reportSize > 0x7FFFFFFF ? -1 : static_cast<int>(*reportSize);
        }
        if (Given(shortDesc)) {
            text(9, shortDesc);
        }
        Stmt st;
        uint32_t r = st.Prepare(db, sql, log);
        if (r == 0) {
            const int rc = st.Step();
            if (rc != SQLITE_DONE) {
                r = st.StepError(rc, log, true);
            }
        }
        if (log != nullptr) {
            LogPrintPid(log, "Add new Job's Report item to database: %s (Result = 0x%x)\n",
                        r == 0 ? "Success" : "Failed", r);
            LogPrintPid(log, "SQL: '%s'\n", kInsert);
            std::string line =
                jobdb_stmt::Format("Job Report Guid: {%s}", Given(reportGuid) ? reportGuid : "");
            if (r == 0) {
                // The row id belongs to the connection and must be fetched before Finish, which
                // may close it.
                line += jobdb_stmt::Format(
                    ", Job history Guid: {%s}, RowId: %llu\n",
                    Given(historyGuid) ? historyGuid : "",
                    static_cast<unsigned long long>(sqlite3_last_insert_rowid(db)));
            }
            LogPrintPid(log, "%s\n", line.c_str());
        }
        return session.Finish(r);
    }

    if (action == kJobReportUpdate) {
        // An update writes only what is given: times other than all ones, a result other than
        // 0xFFFFFFFF, a record with its size, a non-empty description. The SET values must be
        // added before the key, as the WHERE placeholder comes last.
        Sql sql("UPDATE jobs_report SET ");
        if (historyGuid != nullptr) {
            sql.Item("job_history_guid = ?");
            // The history GUID has three cases: null leaves the column alone, an empty text sets
            // it to NULL, and any other text replaces it.
            if (historyGuid[0] != 0) {
                sql.Text(historyGuid);
            } else {
                sql.Null();
            }
        }
        if (startTime != UINT64_MAX) {
            // Time and date text change together; otherwise date ranges and grouping would still
            // go by the old day.
            sql.Item("job_start_time = ?, job_start_date = ?");
            sql.Int64(static_cast<int64_t>(startTime));
            sql.Text(jobdb_stmt::DateOf(startTime));
        }
        if (endTime != UINT64_MAX) {
            sql.Item("job_end_time = ?, job_end_date = ?");
            sql.Int64(static_cast<int64_t>(endTime));
            sql.Text(jobdb_stmt::DateOf(endTime));
        }
        if (result != 0xFFFFFFFF) {
            sql.Item("job_result = ?");
            sql.Int64(result);
        }
        if (report != nullptr && *report != nullptr && reportSize != nullptr) {
            sql.Item("job_add_buf1 = ?");
            sql.Blob(*report, *reportSize);
        }
        if (Given(shortDesc)) {
            sql.Item("job_short_desc = ?");
            sql.Text(shortDesc);
        }
        sql.Cond("job_report_guid = ?");
        sql.Text(reportGuid);
        sql.text() += sql.WhereText();
        uint32_t r = 0;
        Stmt st;
        // With nothing to set, the text would have an empty SET list, which is not valid SQL, so
        // the call is refused before SQLite sees it.
        if (!sql.HasItems()) {
            r = ORV_ERROR(kJdbErrDatabase);
        } else {
            r = st.Prepare(db, sql, log);
            if (r == 0) {
                // An UPDATE that matches no row also ends with SQLITE_DONE. An unknown report GUID
                // therefore returns 0, and only the missing RowId in the log shows that nothing
                // was changed.
                const int rc = st.Step();
                if (rc != SQLITE_DONE) {
                    r = st.StepError(rc, log, false);
                }
            }
        }
        if (log != nullptr) {
            LogPrintPid(log, "Update Job's Report data in database: %s (Result = 0x%x)\n",
                        r == 0 ? "Success" : "Failed", r);
            LogPrintPid(log, "SQL: '%s'\n", sql.text().c_str());
            std::string line = jobdb_stmt::Format("Job Report Guid: {%s}", reportGuid);
            if (r == 0) {
                uint32_t rowResult = 0;
                const uint64_t rowId = GetRowId_Report(db, reportGuid, nullptr, &rowResult);
                if (rowId != 0) {
                    line +=
                        jobdb_stmt::Format(", RowId: %llu", static_cast<unsigned long long>(rowId));
                }
            }
            LogPrintPid(log, "%s\n", line.c_str());
        }
        return session.Finish(r);
    }

    // Read.
    Sql sql("SELECT ");
    // The same pointers serve as key and output: a text is a key, an empty text asks for the
    // column, and null does neither. An empty report GUID with a history GUID given thus finds the
    // report of that history entry.
    const bool wantReport = reportGuid != nullptr && reportGuid[0] == 0;
    const bool wantHistory = historyGuid != nullptr && historyGuid[0] == 0;
    const bool wantAct = actCode != nullptr;
    const bool wantDesc = shortDesc != nullptr && shortDesc[0] == 0;
    const bool wantRecord = report != nullptr;
    // Column numbers are handed out in the order the columns are added below, and both orders must
    // stay the same. With only the history GUID and the record asked for, they get 0 and 1 and the
    // others stay at -1.
    int next = 0;
    const int colReport = wantReport ? next++ : -1;
    const int colHistory = wantHistory ? next++ : -1;
    const int colAct = wantAct ? next++ : -1;
    const int colDesc = wantDesc ? next++ : -1;
    const int colRecord = wantRecord ? next++ : -1;
    if (wantReport)
        sql.Item("job_report_guid");
    if (wantHistory)
        sql.Item("job_history_guid");
    if (wantAct)
        sql.Item("job_oper_code");
    if (wantDesc)
        sql.Item("job_short_desc");
    if (wantRecord)
        sql.Item("job_add_buf1");
    // When no output is asked for, the key column is selected so that the statement is valid. The
    // read then only tells whether the entry exists.
    if (next == 0) {
        sql.Item("job_report_guid");
    }
    sql.text() += " FROM jobs_report";
    // The report GUID wins when both GUIDs are given; the history GUID is then neither matched nor
    // returned.
    if (Given(reportGuid)) {
        sql.Cond("job_report_guid = ?");
        sql.Text(reportGuid);
    } else {
        sql.Cond("job_history_guid = ?");
        sql.Text(historyGuid);
    }
    sql.text() += sql.WhereText();
    Stmt st;
    uint32_t r = st.Prepare(db, sql, log);
    if (r != 0) {
        return session.Finish(r);
    }
    // Only the first row is read. A history GUID is not unique in this table, and without an ORDER
    // BY it is open which of several reports comes back.
    const int rc = st.Step();
    if (rc == SQLITE_DONE) {
        return session.Finish(ORV_ERROR(kJdbErrNotFound));
    }
    if (rc != SQLITE_ROW) {
        return session.Finish(st.StepError(rc, log, false));
    }
    if (colReport >= 0) {
        jobdb_stmt::CopyText(st.Text(colReport), reportGuid, kGuidText);
    }
    if (colHistory >= 0) {
        jobdb_stmt::CopyText(st.Text(colHistory), historyGuid, kGuidText);
    }
    if (colAct >= 0) {
        *actCode = JobDb_ActFromDb(st.IsNull(colAct), st.Int64(colAct));
    }
    if (colDesc >= 0) {
        jobdb_stmt::CopyText(st.Text(colDesc), shortDesc, kJobReportDescSize);
    }
    if (colRecord >= 0) {
        const std::vector<uint8_t> bytes = st.Blob(colRecord);
        *report = jobdb_stmt::NewCopy(bytes);
        if (reportSize != nullptr) {
            *reportSize = bytes.size();
        }
    }
    return session.Finish(0);
}

uint64_t StubJobDb_Report::GetRowId_Report(sqlite3* db, const char* reportGuid,
                                           const char* historyGuid, uint32_t* result) {
    uint32_t dummy = 0;
    uint32_t& r = result != nullptr ? *result : dummy;
    Sql sql("SELECT rowid FROM jobs_report");
    // The report GUID takes precedence here as well. Without a key the call fails rather than
    // returning an arbitrary row.
    if (Given(reportGuid)) {
        sql.Cond("job_report_guid = ?");
        sql.Text(reportGuid);
    } else if (Given(historyGuid)) {
        sql.Cond("job_history_guid = ?");
        sql.Text(historyGuid);
    } else {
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

uint32_t StubJobDb_Report::ForEachRow(const _STUB_JOB_QUERY_REPORT_INFO* query,
                                      const std::function<bool(const JobReportRow&)>& visit) {
    if (query == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    ReportQuery q = ParseQuery(query);
    // Grouping is switched off because ReadListRow expects eight columns and a grouped row has
    // two. Conditions, order and limits of the query still apply.
    q.flags = static_cast<uint16_t>(q.flags & ~kJobReportQueryByDate);
    Sql sql("");
    uint32_t r = BuildListSql(q, kJobReportList, &sql);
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
    uint32_t failure = 0;
    for (;;) {
        const int rc = st.Step();
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) {
                failure = st.StepError(rc, Log(), false);
            }
            break;
        }
        // A visitor that returns false ends the walk early, and this counts as success: failure
        // stays 0.
        if (!visit(ReadListRow(st))) {
            break;
        }
    }
    return session.Finish(failure);
}

uint32_t StubJobDb_Report::RwActionList_Report(uint32_t action, CStubMan* manager,
                                               _STUB_JOB_QUERY_REPORT_INFO* query,
                                               uint32_t otherVersion, CLogFile* log) {
    if (query == nullptr || action < kJobReportList || action > kJobReportExport) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CLogFile* own = Log();
    const ReportQuery q = ParseQuery(query);
    Sql sql("");
    uint32_t r = BuildListSql(q, action, &sql);
    if (r != 0) {
        return r;
    }
    const bool countOnly = (q.flags & kJobReportQueryCountOnly) != 0;
    const bool withRecord = (q.flags & kJobReportQueryFillData) != 0;

    if (action == kJobReportDelete) {
        // A zeroed query would empty every report.
        if (!sql.HasCond() && (q.flags & kJobReportQueryDeleteAll) == 0) {
            if (own != nullptr) {
                LogPrintPid(own,
                            "!!!Error: Delete Job's Report item(s): the query has no "
                            "condition\n");
            }
            return ORV_ERROR(api::kEngBadParam);
        }
        jobdb_stmt::Session session(this);
        r = session.Open(true, false);
        if (r != 0) {
            return r;
        }
        // A file made just now has no table yet.
        r = CreateDbTables(session.db());
        uint32_t countError = 0;
        // The number of deleted entries is the difference of two counts taken in the same session:
        // 12 before and 9 after give 3. If the first count fails and yields 0, the delete still
        // runs and reports 0.
        const uint64_t before = r == 0 ? GetRowsCount(session.db(), &countError) : 0;
        Stmt st;
        if (r == 0) {
            r = st.Prepare(session.db(), sql, own);
        }
        if (r == 0) {
            const int rc = st.Step();
            if (rc != SQLITE_DONE) {
                r = st.StepError(rc, own, false);
            }
        }
        uint32_t deleted = 0;
        if (r == 0) {
            const uint64_t after = GetRowsCount(session.db(), &countError);
            deleted = before > after ? static_cast<uint32_t>(before - after) : 0;
        }
        // The session is finished before the count is reported, so a delete that fails to commit
        // reports 0 entries.
        r = session.Finish(r);
        query->count = r == 0 ? deleted : 0;
        if (own != nullptr) {
            LogPrintPid(own, "Delete Job's Report item(s) from database: %s (Result = 0x%x)\n",
                        r == 0 ? "Success" : "Failed", r);
            LogPrintPid(own, "SQL: '%s'\n", sql.text().c_str());
            LogPrintPid(own, "Items deleted: %u\n", query->count);
        }
        return r;
    }

    // The database read and, for an import or export, the one written.
    sqlite3* source = nullptr;
    // This session holds the job's own database: the receiver of an import and the source of a
    // list or export. The other file is held by `source` in an import and by `target` in an
    // export, and has to be closed separately on each way out.
    jobdb_stmt::Session reportDb(this);
    sqlite3* target = nullptr;
    std::string temp;
    const char* otherPath = query->file.path;
    // Ends the export file with the given result. In a list or import `target` is null and the
    // result passes through unchanged.
    auto closeTarget = [&](uint32_t result) {
        if (target != nullptr) {
            result = EndLocked(&target, result);
        }
        return result;
    };

    if (action == kJobReportImport) {
        r = OpenForeignDb(otherPath, ImportSchema(), &source, own);
        if (r != 0) {
            return r;
        }
        // A caller that knows the file's version passes it; 0 means it is read from the file's
        // control record. A file without that record goes on as version 0.
        uint32_t version = otherVersion;
        if (version == 0) {
            _JOB_BASE_CONTROL_INFO ctrl{};
            bool present = false;
            r = ReadControlRaw(source, &ctrl, &present);
            if (r != 0) {
                CloseDb(source);
                return r;
            }
            version = present ? ctrl.version : 0;
        }
        // Only a newer major version is refused; files of the same or an older one are read with
        // the current columns.
        if (JobDbMajor(version) > JobDbMajor(Version())) {
            CloseDb(source);
            return ORV_ERROR(kJdbErrDbVersion);
        }
        r = reportDb.Open(true, false);
        if (r != 0) {
            CloseDb(source);
            return r;
        }
        target = nullptr;
        r = CreateDbTables(reportDb.db());
        if (r != 0) {
            CloseDb(source);
            return reportDb.Finish(r);
        }
    } else {
        r = reportDb.Open(false, true);
        if (r != 0) {
            return r;
        }
        source = reportDb.db();
        if (action == kJobReportExport) {
            // Rows are written to the file named by `temp`. The path the caller gave gets the
            // result only in CommitExport, after the written file has been closed without an
            // error.
            r = PrepareExportTarget(otherPath, &temp);
            if (r != 0) {
                return reportDb.Finish(r);
            }
            r = OpenLockDb(&target, false, true, false, false, temp.c_str(), nullptr);
            if (r != 0) {
                AbortExport(temp);
                return reportDb.Finish(r);
            }
        }
    }
    sqlite3* receiver = action == kJobReportImport ? reportDb.db() : target;

    const bool grouped = action == kJobReportList && (q.flags & kJobReportQueryByDate) != 0;
    const bool copies = action == kJobReportImport || action == kJobReportExport;
    PtrsList<_STUB_JOB_REPORT_ITEM> items;
    std::vector<uint8_t> groups;
    uint32_t count = 0;
    // Keeps the first error of an import's inserts. Row errors are held apart from `r`, because a
    // non-zero `r` ends the loop and undoes the whole operation.
    uint32_t firstFailure = 0;
    {
        // The inner scope destroys the statement before the database it reads from is closed
        // below.
        Stmt st;
        r = st.Prepare(source, sql, own);
        while (r == 0) {
            const int rc = st.Step();
            if (rc != SQLITE_ROW) {
                // A failing step fails the whole operation: an import or
                // export is rolled back, a list hands out nothing.
                if (rc != SQLITE_DONE) {
                    r = st.StepError(rc, own, false);
                }
                break;
            }
            if (grouped) {
                _STUB_JOB_DATE_COUNT element{};
                jobdb_stmt::CopyText(st.Text(0), element.date, sizeof element.date);
                element.count = static_cast<uint32_t>(st.Int64(1));
                const auto* bytes = reinterpret_cast<const uint8_t*>(&element);
                groups.insert(groups.end(), bytes, bytes + kGroupSize);
                ++count;
                continue;
            }
            const JobReportRow row = ReadListRow(st);
            if (copies) {
                // A row that cannot be inserted is skipped and the rest go on. Importing the same
                // file twice finds every GUID present the second time, so nothing is counted and
                // the first such error is returned at the end.
                const uint32_t ins = InsertRow(this, receiver, row);
                if (ins != 0) {
                    if (action == kJobReportImport && firstFailure == 0) {
                        firstFailure = ins;
                    }
                    continue;
                }
                ++count;
                if (log != nullptr) {
                    LogPrintPid(log, "%s job '%s' ... Ok\n",
                                action == kJobReportImport ? "Importing" : "Exporting",
                                row.reportGuid.c_str());
                }
                // An export only copies and counts; a list and an import also build items for the
                // caller.
                if (action == kJobReportExport) {
                    continue;
                }
            } else {
                ++count;
            }
            if (countOnly) {
                continue;
            }
            auto item = std::make_unique<_STUB_JOB_REPORT_ITEM>();
            std::memset(item.get(), 0, sizeof(_STUB_JOB_REPORT_ITEM));
            if (FillItem(manager, item.get(), row, withRecord) != 0) {
                // The release frees the buffers a partly filled item already has; the structure
                // itself goes with the unique_ptr.
                Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItem(item.get());
                // A list drops the entry; an import has copied it anyway.
                if (!copies) {
                    --count;
                }
                continue;
            }
            items.AddTail(item.release());
        }
    }
    if (r != 0) {
        Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(
            static_cast<_STUB_JOB_QUERY_REPORT_INFO*>(nullptr), &items);
        if (action == kJobReportImport) {
            CloseDb(source);
        }
        // The non-zero result makes the export file end as failed. It must be closed before
        // AbortExport deals with it, and the job's own database is finished last with the same
        // error.
        closeTarget(r);
        if (!temp.empty()) {
            AbortExport(temp);
        }
        return reportDb.Finish(r);
    }

    if (action == kJobReportImport) {
        CloseDb(source);
    }
    if (action == kJobReportExport) {
        // The export file is ended successfully first, so its rows are in place before
        // CommitExport takes the file over. If either step fails, AbortExport deals with the
        // temporary file.
        r = closeTarget(0);
        r = r == 0 ? CommitExport(temp, otherPath) : r;
        if (r != 0) {
            AbortExport(temp);
        }
        query->count = count;
        return reportDb.Finish(r);
    }
    // The session is ended before anything is handed out, so an import whose commit fails returns
    // no items for rows that were not kept.
    r = reportDb.Finish(0);
    if (r != 0) {
        Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(
            static_cast<_STUB_JOB_QUERY_REPORT_INFO*>(nullptr), &items);
        return r;
    }
    if (grouped) {
        query->count = count;
        if (count != 0 && !countOnly) {
            void* array = std::malloc(groups.size());
            if (array == nullptr) {
                query->count = 0;
                return ORV_ERROR(api::kEngNoMemory);
            }
            std::memcpy(array, groups.data(), groups.size());
            // For a grouped list the array really holds _STUB_JOB_DATE_COUNT elements behind the
            // item pointer type. A caller that set kJobReportQueryByDate must read it as such,
            // with `count` as the number of days.
            query->items = static_cast<_STUB_JOB_REPORT_ITEM*>(array);
        }
        return 0;
    }
    r = HandOut(query, &items, count, countOnly);
    if (r != 0) {
        return r;
    }
    // The rows that did go in are committed and handed out by now, so a non-zero result of an
    // import can mean that only some rows are missing.
    return action == kJobReportImport ? firstFailure : 0;
}

uint32_t StubJobDb_Report::UpgradeDb(const _STUB_FILE_INFO* oldFile, uint32_t) {
    if (oldFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto query = std::make_unique<_STUB_JOB_QUERY_REPORT_INFO>();
    // The zeroed query has no condition, limit or flags, so the import copies all rows the old
    // file holds.
    std::memset(query.get(), 0, sizeof(_STUB_JOB_QUERY_REPORT_INFO));
    query->file = *oldFile;
    // The moved-aside file's own record gives its version.
    const uint32_t r = RwActionList_Report(kJobReportImport, nullptr, query.get(), 0, nullptr);
    // The import also builds an item for each copied row and hands the array to the query. Nobody
    // uses it here, so it is released whatever the result.
    Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(query.get(), nullptr);
    return r;
}
