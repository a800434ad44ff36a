// The job report database "jdb_report.db": one entry per reported
// operation (a wipe), in the table jobs_report, with its import and export.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "entry/job/job_db.h"

#include "orv/acts.h"

class CLogFile;
class CStubMan;
struct sqlite3;

// Single-entry and list actions of the report database.
enum job_db_report_rw_action_type : uint32_t {
    kJobReportInsert = 0,
    kJobReportUpdate = 1,
    kJobReportRead = 2,
    kJobReportList = 3,
    kJobReportDelete = 4,
    kJobReportImport = 5,
    kJobReportExport = 6,
};

// Bit of the query record's flags (beside kJobReportQuery*): a delete whose query has no condition
// removes every entry only with this bit; without it such a delete removes
// nothing and fails with 0x10060.
inline constexpr uint16_t kJobReportQueryDeleteAll = 0x0010;

// The short description's room, terminator included.
inline constexpr size_t kJobReportDescSize = 2048;

// One row of a report query, decoded; an empty buffer is a NULL or empty
// column.
struct JobReportRow {
    std::string reportGuid;
    std::string historyGuid;
    uint64_t startTime = UINT64_MAX;
    uint64_t endTime = UINT64_MAX;
    uint32_t result = 0;
    uint32_t actCode = 833;
    std::vector<uint8_t> report;
    std::string shortDesc;
};

class StubJobDb_Report : public StubJobDb {
public:
    // "jdb_report.db", table jobs_report, version 1.00, log
    // "jobs_db_report.log"; the jobs folder is made when `createFolder`.
    explicit StubJobDb_Report(bool createFolder);

    // Writes (insert, update) or reads one entry; with a null handle the
    // database is opened and closed here. For a read an output is asked for
    // by a pointer to an empty text (GUID buffers of at least 37 bytes, the
    // description kJobReportDescSize) or any non-null pointer; the report
    // record comes back allocated with new[], its size in *reportSize when
    // given. A read needs the report or the history GUID (else 0x10060). For
    // an update a time of UINT64_MAX and a result of 0xFFFFFFFF are "not
    // given".
    uint32_t RwAction_Report(uint32_t action, sqlite3* db, char* reportGuid, char* historyGuid,
                             uint64_t startTime, uint64_t endTime, uint32_t result,
                             uint32_t* actCode, char* shortDesc, uint8_t** report,
                             uint64_t* reportSize);

    // The row id of the first entry of that report GUID (or, without one,
    // of that history GUID); 0 and *result 0x11168 when none.
    uint64_t GetRowId_Report(sqlite3* db, const char* reportGuid, const char* historyGuid,
                             uint32_t* result);

    // Lists (3), deletes (4), imports (5) or exports (6) the entries of a
    // query. `otherVersion` is the version word of the file imported from
    // (0: read from the file); `log` gets a line per entry copied.
    uint32_t RwActionList_Report(uint32_t action, CStubMan* manager,
                                 _STUB_JOB_QUERY_REPORT_INFO* query, uint32_t otherVersion,
                                 CLogFile* log);

    // Every ungrouped row of the query in its order, decoded, to `visit`
    // (false stops). 0, or the open or statement failure.
    uint32_t ForEachRow(const _STUB_JOB_QUERY_REPORT_INFO* query,
                        const std::function<bool(const JobReportRow&)>& visit);

    uint32_t CreateDbTables(sqlite3* db) override;
    // Imports every entry of an older report file (moved aside).
    uint32_t UpgradeDb(const _STUB_FILE_INFO* oldFile, uint32_t oldMajor) override;
};
