// The report database: its table as sqlite3 shows it, single entries, the
// query tables against the same SQL typed into sqlite3, deletes, imports
// (hostile files refused) and exports, and the upgrade of an older file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_report.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/tests/hist_kit.h"

namespace {

using hist_kit::GuidOf;
using hist_kit::GuidText;
using hist_kit::HexLiteral;
using hist_kit::Sqlite3;
using hist_kit::Sqlite3Script;

// The same text creates the files typed into sqlite3 and is the expected output of .schema, so it
// must match the engine's own statement character for character, final semicolon included. The
// INSERT statements below name no columns and therefore depend on this column order too.
constexpr const char* kTable =
    "CREATE TABLE jobs_report(job_report_guid TEXT PRIMARY KEY NOT NULL, job_history_guid TEXT, "
    "job_start_time INT NOT NULL, job_start_date TEXT NOT NULL, job_end_time INT, job_end_date "
    "TEXT, job_result INT NOT NULL, job_oper_code INT NOT NULL, job_add_buf1 BLOB, "
    "job_short_desc TEXT);";
constexpr const char* kBase = "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);";

// A writable, null-terminated copy, since the calls below take plain char pointers. An empty
// string gives a buffer with one zero byte, which is not the same argument as a null pointer.
std::vector<char> Text(const std::string& s) {
    std::vector<char> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// A stored report record: its header's size is its length.
std::vector<uint8_t> Record(uint32_t size) {
    // The size must be at least 4, or the copy of the length would run past the vector. Record(40)
    // is the number 40 in the first four bytes and 36 bytes of 0x5A after it.
    std::vector<uint8_t> r(size, 0x5A);
    std::memcpy(r.data(), &size, 4);
    return r;
}

// Fixture that sets the engine's own listing beside sqlite3's answer on the same file.
// Constructing the database object makes no file yet, so a test may write one at m_path with a
// script before the engine first opens it.
class Report : public testing::Test {
protected:
    // The data folder is already in place here, as m_folder is built with the fixture, before
    // SetUp runs. The path the object reports therefore lies in the temporary folder.
    void SetUp() override {
        if (!plat::testing::HaveTool("sqlite3")) {
            ORV_TOOL_MISSING("sqlite3 is not installed");
        }
        m_db = std::make_unique<StubJobDb_Report>(true);
        m_path = m_db->Path();
    }
    // The database object goes first, so that sqlite3 checks the file once the object is gone.
    // This also runs when SetUp ended early: m_path is then empty, access fails and ExpectSound
    // returns without checking.
    void TearDown() override {
        m_db.reset();
        hist_kit::ExpectSound(m_path, kJobDbVersionReport);
    }

    // Inserts report number n with a 40-byte record and returns the engine's result code. The act
    // 269 is stored as operation code 12, and an empty description is stored as NULL.
    uint32_t Insert(unsigned n, uint64_t start, uint64_t end, uint32_t result = 0,
                    uint32_t act = 269, const std::string& desc = "Wipe disk",
                    const std::string& history = "") {
        // These buffers are locals because the call gets bare pointers into them; they have to
        // live until it returns. The record and its size go in by address, since a read uses the
        // same two parameters to hand a record out.
        auto guid = Text(GuidText(n)), hist = Text(history), text = Text(desc);
        std::vector<uint8_t> record = Record(40);
        uint8_t* data = record.data();
        uint64_t size = record.size();
        return m_db->RwAction_Report(kJobReportInsert, nullptr, guid.data(), hist.data(), start,
                                     end, result, &act, text.data(), &data, &size);
    }

    // Joins the report GUIDs with newlines and no last one, the form Sqlite3 returns, so the two
    // strings compare directly. No rows gives an empty string on both sides, and the walk must
    // still return 0.
    std::string Ours(const _STUB_JOB_QUERY_REPORT_INFO& q) {
        std::string out;
        const uint32_t r = m_db->ForEachRow(&q, [&](const JobReportRow& row) {
            out += (out.empty() ? "" : "\n") + row.reportGuid;
            return true;
        });
        EXPECT_EQ(r, 0u);
        return out;
    }
    // The tail is appended directly to the table name, so it has to begin with a space. An empty
    // path means the fixture's own database.
    std::string Theirs(const std::string& tail, const std::string& path = "") {
        return Sqlite3(path.empty() ? m_path : path,
                       "SELECT job_report_guid FROM jobs_report" + tail);
    }

    // Declared before m_db so that it is built earlier and destroyed later: the engine's data
    // directory stays set for as long as the database object exists.
    hist_kit::DataFolder m_folder;
    std::unique_ptr<StubJobDb_Report> m_db;
    std::string m_path;
};

// UINT64_MAX as a time is stored as -1, the same 64 bits read as signed, and its date is empty
// text, not NULL. The result 0x10060 is 65632 in decimal.
TEST_F(Report, TableIsTheStatementsAndTimesWithoutValueHaveNoDate) {
    ASSERT_EQ(Insert(1, UINT64_MAX, UINT64_MAX, 0x10060, 269, "", GuidText(70)), 0u);
    EXPECT_EQ(Sqlite3(m_path, ".schema"), std::string(kBase) + "\n" + kTable);
    EXPECT_EQ(Sqlite3(m_path,
                      "SELECT job_start_time, quote(job_start_date), job_end_time, "
                      "quote(job_end_date), job_result, job_oper_code, "
                      "length(job_add_buf1), quote(job_short_desc), job_history_guid "
                      "FROM jobs_report"),
              "-1|''|-1|''|65632|12|40|NULL|" + GuidText(70));
    // No date filter selects it.
    _STUB_JOB_QUERY_REPORT_INFO q{};
    // Dates compare as text, and the empty string sorts before "00000000". Even the widest range
    // therefore leaves this row out.
    std::memcpy(q.startDateFrom, "00000000", 8);
    std::memcpy(q.startDateTo, "99999999", 8);
    EXPECT_EQ(Ours(q), "");
    _STUB_JOB_QUERY_REPORT_INFO e{};
    std::memcpy(e.endDateFrom, "00000000", 8);
    std::memcpy(e.endDateTo, "99999999", 8);
    EXPECT_EQ(Ours(e), "");
    // The same GUID again is an existing item.
    EXPECT_EQ(Insert(1, 5, 6), kJdbErrExists);
}

TEST_F(Report, ReadUpdateAndTheirKeys) {
    ASSERT_EQ(Insert(1, 1704067200, 1704070800, 0, 269, "first", GuidText(70)), 0u);
    ASSERT_EQ(Insert(2, 1704067300, 1704070900, 0, 269, "second", GuidText(71)), 0u);

    // A read with no GUID is refused, not answered with whichever row
    // comes first.
    uint32_t act = 0;
    // UINT64_MAX and 0xFFFFFFFF fill the time and result parameters that a read has no use for.
    // Null keys here and empty keys below must both give the bad parameter code.
    EXPECT_EQ(m_db->RwAction_Report(kJobReportRead, nullptr, nullptr, nullptr, UINT64_MAX,
                                    UINT64_MAX, 0xFFFFFFFF, &act, nullptr, nullptr, nullptr),
              api::kEngBadParam);
    char empty[40] = {};
    EXPECT_EQ(m_db->RwAction_Report(kJobReportRead, nullptr, empty, empty, UINT64_MAX, UINT64_MAX,
                                    0xFFFFFFFF, &act, nullptr, nullptr, nullptr),
              api::kEngBadParam);

    // By history GUID: the report GUID, act, description and record out.
    char report[40] = {}, desc[kJobReportDescSize] = {};
    // The report buffer goes in as empty text, so the row is found by its history GUID alone, and
    // the same buffer then receives the report GUID. Its 40 bytes hold the 36 characters and the
    // terminator.
    auto hist = Text(GuidText(71));
    uint8_t* record = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(m_db->RwAction_Report(kJobReportRead, nullptr, report, hist.data(), UINT64_MAX,
                                    UINT64_MAX, 0xFFFFFFFF, &act, desc, &record, &size),
              0u);
    EXPECT_EQ(std::string(report), GuidText(2));
    EXPECT_EQ(act, 269u);
    EXPECT_EQ(std::string(desc), "second");
    // Checked with ASSERT because the comparison below reads 40 bytes from the returned record.
    ASSERT_EQ(size, 40u);
    EXPECT_EQ(std::memcmp(record, Record(40).data(), 40), 0);
    // The read hands out an array that belongs to the caller, to be released with delete[].
    delete[] record;
    // A well-formed GUID that no row has is "not found", unlike the missing key above, which is a
    // bad parameter. The null output pointers are accepted.
    auto missing = Text(GuidText(9));
    EXPECT_EQ(m_db->RwAction_Report(kJobReportRead, nullptr, missing.data(), nullptr, UINT64_MAX,
                                    UINT64_MAX, 0xFFFFFFFF, &act, nullptr, nullptr, nullptr),
              kJdbErrNotFound);

    // An update without its report GUID changes nothing.
    const std::string before = Sqlite3(m_path, "SELECT * FROM jobs_report");
    auto text = Text("changed");
    // An update with an empty key reports a database error, where the read gave a bad parameter.
    // The start, end, result and description passed here would all show in the comparison below if
    // any row were touched.
    EXPECT_EQ(m_db->RwAction_Report(kJobReportUpdate, nullptr, empty, nullptr, 5, 6, 7, nullptr,
                                    text.data(), nullptr, nullptr),
              kJdbErrDatabase);
    EXPECT_EQ(Sqlite3(m_path, "SELECT * FROM jobs_report"), before);

    // With it: only what is given; the history GUID given empty is NULL.
    auto guid = Text(GuidText(1));
    // For an update UINT64_MAX means "leave the start time alone", while an insert stores it as
    // -1. The null act and record are likewise not given.
    EXPECT_EQ(m_db->RwAction_Report(kJobReportUpdate, nullptr, guid.data(), empty, UINT64_MAX,
                                    1704157200, 0x11165, nullptr, text.data(), nullptr, nullptr),
              0u);
    // The end date must follow the new end time. sqlite3 works out the expected date in local time
    // itself, so the check holds in any time zone. The result 0x11165 is 69989, and the second row
    // shows that the update touched only its own GUID.
    EXPECT_EQ(Sqlite3(m_path,
                      "SELECT quote(job_history_guid), job_start_time, job_end_time, "
                      "job_end_date = strftime('%Y%m%d', 1704157200, 'unixepoch', "
                      "'localtime'), job_result, job_short_desc FROM jobs_report ORDER "
                      "BY rowid"),
              "NULL|1704067200|1704157200|1|69989|changed\n'" + GuidText(71) +
                  "'|1704067300|1704070900|0|0|second");
}

// Nothing has been inserted, so the file does not exist yet. Reading and listing must fail without
// creating it.
TEST_F(Report, MissingFile) {
    auto guid = Text(GuidText(1));
    uint32_t act = 0;
    EXPECT_EQ(m_db->RwAction_Report(kJobReportRead, nullptr, guid.data(), nullptr, UINT64_MAX,
                                    UINT64_MAX, 0xFFFFFFFF, &act, nullptr, nullptr, nullptr),
              kJdbErrCannotOpen);
    _STUB_JOB_QUERY_REPORT_INFO q{};
    EXPECT_EQ(m_db->RwActionList_Report(kJobReportList, nullptr, &q, 0, nullptr),
              kJdbErrCannotOpen);
    EXPECT_NE(::access(m_path.c_str(), F_OK), 0);
    // A delete makes the file, with its table, and deletes nothing.
    q.resultFilter = 2;
    q.count = 9;
    EXPECT_EQ(m_db->RwActionList_Report(kJobReportDelete, nullptr, &q, 0, nullptr), 0u);
    // The unary plus hands gtest a plain value, so no reference is bound to the structure's
    // member.
    EXPECT_EQ(+q.count, 0u);
    EXPECT_EQ(Sqlite3(m_path, "SELECT count(*) FROM jobs_report"), "0");
}

// Ten reports typed into sqlite3, rowid order not their time order.
class ReportQueries : public Report {
protected:
    void SetUp() override {
        Report::SetUp();
        // Leaving the base SetUp does not leave this one, so a skipped test has to be caught here,
        // before m_path is used.
        if (IsSkipped()) {
            return;
        }
        m_now = static_cast<int64_t>(std::time(nullptr));
        // The control record carries the current version, so the engine opens this file as it is
        // and does not carry it over as an older one.
        std::string script = std::string(kBase) + "\n" + kTable +
                             "\nINSERT INTO jobs_base VALUES(" +
                             hist_kit::BaseControl(kJobDbVersionReport) + ");\n";
        // Returns a piece of SQL, not a date: sqlite3 evaluates it while the script runs. A time
        // of -1 becomes empty text, as the engine stores it.
        auto date = [](int64_t t) {
            return t == -1
                       ? std::string("''")
                       : "strftime('%Y%m%d', " + std::to_string(t) + ", 'unixepoch', 'localtime')";
        };
        // Picked by n % 5, so each text is used twice: "Erase" by 3 and 8, "wipe volume" by 2 and
        // 7. The lower-case one is there because LIKE ignores the case of ASCII letters.
        const char* descs[] = {"Wipe disk0", "Wipe disk1", "wipe volume", "Erase", "Wipe_disk"};
        for (unsigned n = 1; n <= 10; ++n) {
            // Higher numbers start earlier: 1 starts at 1705067200 and 8 at 1704367200. The step
            // of 100000 seconds is longer than a day, so these starts fall on different dates.
            int64_t start = 1704067200 + int64_t(11 - n) * 100000;
            int64_t end = start + int64_t(n) * 50000;
            if (n == 4) {
                // A report without an end time. By end time it sorts before the others, as -1 is
                // the smallest value.
                end = -1;
            } else if (n == 9) {
                // Reports 9 and 10 are placed relative to now for the "within days" filters.
                // Started within 5 days matches 9 but not 10; ended within 10 days matches both.
                // The limits are days away from the rows, so the seconds a test takes cannot
                // change the answer.
                start = m_now - 2 * 86400;
                end = m_now - 86400;
            } else if (n == 10) {
                start = m_now - 20 * 86400;
                end = m_now - 8 * 86400;
            }
            // Odd numbers get a history GUID of 70 + n % 3, so 71 belongs to 1 and 7; even ones
            // have NULL. Reports 3, 6 and 9 failed with 65632. The operation code is 65535 for 6,
            // 0 for 4 and 8, and 12 for the rest.
            script += "INSERT INTO jobs_report VALUES('" + GuidText(n) + "', " +
                      (n % 2 ? "'" + GuidText(70 + n % 3) + "'" : "NULL") + ", " +
                      std::to_string(start) + ", " + date(start) + ", " + std::to_string(end) +
                      ", " + date(end) + ", " + (n % 3 == 0 ? "65632" : "0") + ", " +
                      (n == 6       ? "65535"
                       : n % 4 == 0 ? "0"
                                    : "12") +
                      ", " + HexLiteral(Record(40)) + ", '" + descs[n % 5] + "');\n";
        }
        ASSERT_TRUE(Sqlite3Script(m_path, script));
    }
    // Reads the stored date back, so that the tests need no time zone arithmetic of their own. The
    // column name is pasted into the statement unquoted.
    std::string DateOf(unsigned n, const char* column) {
        return Sqlite3(m_path, std::string("SELECT ") + column +
                                   " FROM jobs_report WHERE job_report_guid = '" + GuidText(n) +
                                   "'");
    }
    int64_t m_now = 0;
};

TEST_F(ReportQueries, ListsTheRowsSqlite3GivesForTheSameStatement) {
    // Report 6 starts before report 3, so the range from s6 to s3 is not empty: it holds 3, 4, 5
    // and 6.
    const std::string s3 = DateOf(3, "job_start_date"), s6 = DateOf(6, "job_start_date");
    const std::string e5 = DateOf(5, "job_end_date");
    struct Case {
        const char* name;
        std::function<void(_STUB_JOB_QUERY_REPORT_INFO&)> set;
        std::string tail;
    };
    // Each case fills a zeroed query and gives the SQL that must select the same rows in the same
    // order. A start or end date given without its upper bound means that one day, not an open
    // range, and order 2 adds no ORDER BY unless rows are grouped by date.
    const std::vector<Case> cases = {
        {"everything", [](auto&) {}, ""},
        {"report guid", [](auto& q) { q.reportGuid = GuidOf(GuidText(4)); },
         " WHERE job_report_guid = '" + GuidText(4) + "'"},
        {"history guid", [](auto& q) { q.historyGuid = GuidOf(GuidText(71)); },
         " WHERE job_history_guid = '" + GuidText(71) + "'"},
        {"acts",
         [](auto& q) {
             // Acts are given as codes of the interface and matched as stored: 269 becomes 12 and
             // 999 becomes 65535. The unused zero entries select nothing, so reports 4 and 8,
             // stored with code 0, stay out.
             q.actCodes[0] = 269;
             q.actCodes[1] = 999;
         },
         " WHERE ( job_oper_code = 12 OR job_oper_code = 65535 )"},
        {"succeeded", [](auto& q) { q.resultFilter = 1; }, " WHERE job_result = 0"},
        {"failed", [](auto& q) { q.resultFilter = 2; }, " WHERE job_result != 0"},
        {"one start date", [&](auto& q) { std::memcpy(q.startDateFrom, s3.c_str(), 8); },
         " WHERE job_start_date = '" + s3 + "'"},
        {"a start range",
         [&](auto& q) {
             // Eight digits are copied without a terminator; the query was zeroed before.
             std::memcpy(q.startDateFrom, s6.c_str(), 8);
             std::memcpy(q.startDateTo, s3.c_str(), 8);
         },
         " WHERE job_start_date >= '" + s6 + "' AND job_start_date <= '" + s3 + "'"},
        {"one end date", [&](auto& q) { std::memcpy(q.endDateFrom, e5.c_str(), 8); },
         " WHERE job_end_date = '" + e5 + "'"},
        {"started within 5 days", [](auto& q) { q.startedWithinDays = 5; },
         " WHERE job_start_time >= " + std::to_string(m_now - 5 * 86400)},
        {"ended within 10 days", [](auto& q) { q.endedWithinDays = 10; },
         " WHERE job_end_time >= " + std::to_string(m_now - 10 * 86400)},
        {"a pattern as given", [](auto& q) { std::strcpy(q.description, "Wipe%"); },
         " WHERE job_short_desc LIKE 'Wipe%'"},
        {"no wildcard of ours", [](auto& q) { std::strcpy(q.description, "Wipe"); },
         " WHERE job_short_desc LIKE 'Wipe'"},
        {"its own wildcard", [](auto& q) { std::strcpy(q.description, "wipe_disk"); },
         " WHERE job_short_desc LIKE 'wipe_disk'"},
        {"by start time", [](auto& q) { q.order = 1; }, " ORDER BY job_start_time"},
        {"by end time, descending",
         [](auto& q) {
             q.order = 3;
             q.descending = 1;
         },
         " ORDER BY job_end_time DESC"},
        {"by start date without grouping: none", [](auto& q) { q.order = 2; }, ""},
        {"a page",
         [](auto& q) {
             // Filter, order and page together: the succeeded reports by start time are 8, 7, 5,
             // 4, 2, 1, 10. Skipping two and taking three leaves 5, 4, 2.
             q.resultFilter = 1;
             q.order = 1;
             q.maxItems = 3;
             q.skipItems = 2;
         },
         " WHERE job_result = 0 ORDER BY job_start_time LIMIT 3 OFFSET 2"},
    };
    for (const Case& c : cases) {
        _STUB_JOB_QUERY_REPORT_INFO q{};
        c.set(q);
        const std::string theirs = Theirs(c.tail);
        // An empty answer is valid here, as for the description "Wipe", so a failed statement
        // needs its own check. It tells a mistake in the case's SQL from a wrong listing.
        ASSERT_NE(theirs, "<failed>") << c.name;
        EXPECT_EQ(Ours(q), theirs) << c.name;
    }
}

// Checks the three shapes of a listing: dates with their counts, an array of items, and a bare
// count.
TEST_F(ReportQueries, GroupsAndCounts) {
    struct Case {
        const char* name;
        uint32_t order;
        std::string tail;
    };
    const Case cases[] = {
        {"by start date", 2, " GROUP BY job_start_date ORDER BY job_start_date"},
        {"end time gives none when grouping", 3, " GROUP BY job_start_date"},
    };
    for (const Case& c : cases) {
        _STUB_JOB_QUERY_REPORT_INFO q{};
        q.order = c.order;
        q.flags = kJobReportQueryByDate;
        ASSERT_EQ(m_db->RwActionList_Report(kJobReportList, nullptr, &q, 0, nullptr), 0u);
        std::string ours;
        // With the by-date flag the items pointer leads to date and count pairs, so it has to be
        // read as that type, and count is the number of groups, not of reports.
        const auto* groups = reinterpret_cast<const _STUB_JOB_DATE_COUNT*>(q.items);
        for (uint32_t i = 0; i < q.count; ++i) {
            ours += (i ? "\n" : "") + std::string(groups[i].date) + "|" +
                    std::to_string(groups[i].count);
        }
        EXPECT_EQ(ours, Sqlite3(m_path,
                                "SELECT job_start_date, COUNT(job_start_date) FROM "
                                "jobs_report" +
                                    c.tail))
            << c.name;
        // Released in each pass, as the next one starts with a new query structure and would lose
        // the pointer.
        Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(&q, nullptr);
    }
    // An item per row in the array, none for count only.
    _STUB_JOB_QUERY_REPORT_INFO q{};
    q.resultFilter = 1;
    q.flags = kJobReportQueryFillData;
    ASSERT_EQ(m_db->RwActionList_Report(kJobReportList, nullptr, &q, 0, nullptr), 0u);
    EXPECT_EQ(std::to_string(q.count),
              Sqlite3(m_path, "SELECT count(*) FROM jobs_report WHERE job_result = 0"));
    // Copied to a local pointer first, so that the check binds to the copy and not to the member.
    // It stops the test before the loop below indexes a null array.
    const void* items = q.items;
    ASSERT_NE(items, nullptr);
    // The items in row order, each with its row's values.
    std::string ours;
    // The end time is cast to signed so that it prints as sqlite3 does: report 4 succeeded without
    // an end time and must appear as -1, not as 18446744073709551615.
    for (uint32_t i = 0; i < q.count; ++i) {
        char text[Stub_JobSupp::kJobGuidTextSize];
        Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&q.items[i].reportGuid, text, false);
        ours += (i ? "\n" : "") + std::string(text) + "|" +
                std::to_string(static_cast<int64_t>(q.items[i].endTime)) + "|" +
                q.items[i].description;
    }
    EXPECT_EQ(ours, Sqlite3(m_path,
                            "SELECT job_report_guid, job_end_time, job_short_desc FROM "
                            "jobs_report WHERE job_result = 0"));
    Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(&q, nullptr);
    _STUB_JOB_QUERY_REPORT_INFO c{};
    // Only the count is filled in. The items pointer stays null, which leaves nothing to release.
    c.flags = kJobReportQueryCountOnly;
    ASSERT_EQ(m_db->RwActionList_Report(kJobReportList, nullptr, &c, 0, nullptr), 0u);
    EXPECT_EQ(+c.count, 10u);
    items = c.items;
    EXPECT_EQ(items, nullptr);
}

TEST_F(ReportQueries, DeleteRemovesWhatTheQuerySelectsAndNeverAllByAccident) {
    // An order and a limit are not conditions. A delete with nothing else set is refused outright,
    // rather than removing two rows or the whole table.
    _STUB_JOB_QUERY_REPORT_INFO zero{};
    zero.order = 1;
    zero.maxItems = 2;
    EXPECT_EQ(m_db->RwActionList_Report(kJobReportDelete, nullptr, &zero, 0, nullptr),
              api::kEngBadParam);
    EXPECT_EQ(Sqlite3(m_path, "SELECT count(*) FROM jobs_report"), "10");
    EXPECT_EQ(m_db->RwActionList_Report(kJobReportDelete, nullptr, &zero, 0, nullptr),
              api::kEngBadParam);

    // Taken before the delete, while the rows are still there. NOT is an exact complement here
    // because every report has a description; a NULL one would match neither side.
    const std::string kept = Theirs(" WHERE NOT (job_short_desc LIKE 'Wipe%')");
    _STUB_JOB_QUERY_REPORT_INFO q{};
    std::strcpy(q.description, "Wipe%");
    ASSERT_EQ(m_db->RwActionList_Report(kJobReportDelete, nullptr, &q, 0, nullptr), 0u);
    EXPECT_EQ(Theirs(""), kept);
    // Counts the kept rows from their text: a GUID is 36 characters and a newline makes 37. Two
    // kept rows are 73 characters, (73 + 1) / 37 is 2, and with the 8 deleted that makes 10.
    EXPECT_EQ(std::to_string(q.count + (kept.size() + 1) / 37), "10");

    // Emptying the table takes this explicit flag in place of a condition.
    _STUB_JOB_QUERY_REPORT_INFO all{};
    all.flags = kJobReportQueryDeleteAll;
    ASSERT_EQ(m_db->RwActionList_Report(kJobReportDelete, nullptr, &all, 0, nullptr), 0u);
    EXPECT_EQ(Sqlite3(m_path, "SELECT count(*) FROM jobs_report"), "0");
}

// Imports read another file defensively: a file of another major version,
// views, triggers, unknown columns and a damaged file are refused with the
// reports unchanged.
class ReportImport : public Report {
protected:
    void SetUp() override {
        Report::SetUp();
        if (IsSkipped()) {
            return;
        }
        // The one report of our own, whose GUID also appears in the files MakeOther writes.
        ASSERT_EQ(Insert(1, 1704067200, 1704070800), 0u);
        m_other = m_folder / "other.db";
    }
    // A reports file with entries 1 to 4 (1 is already ours).
    void MakeOther(const std::string& head, const std::string& tail = "") {
        // The rows go in between head and tail. The head must create jobs_report, and the tail can
        // change it afterwards; a column added earlier would make the ten values too few. The
        // dates 'x' and NULL are wrong on purpose, so that a copied date would show.
        std::string script = head;
        for (unsigned n = 1; n <= 4; ++n) {
            script += "INSERT INTO jobs_report VALUES('" + GuidText(n) + "', NULL, " +
                      std::to_string(1704067200 + n * 1000) + ", 'x', " +
                      std::to_string(1704067200 + n * 2000) + ", NULL, " + std::to_string(n) +
                      ", 12, " + HexLiteral(Record(40)) + ", 'imported');\n";
        }
        // A file left from an earlier case would make the CREATE TABLE in the script fail.
        std::remove(m_other.c_str());
        ASSERT_TRUE(Sqlite3Script(m_other, script + tail));
    }
    // Version 0 leaves it to the import to find the version in the file itself. The count is kept
    // before the query is released, and the release is made whatever the result was.
    uint32_t Import(uint32_t version = 0) {
        _STUB_JOB_QUERY_REPORT_INFO q{};
        std::snprintf(q.file.path, sizeof q.file.path, "%s", m_other.c_str());
        const uint32_t r =
            m_db->RwActionList_Report(kJobReportImport, nullptr, &q, version, nullptr);
        m_count = q.count;
        Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(&q, nullptr);
        return r;
    }
    std::string m_other;
    uint32_t m_count = 0;
};

TEST_F(ReportImport, AFileWithoutControlIsVersionZeroAndExistingEntriesStay) {
    MakeOther(std::string(kTable) + "\n");
    const std::string mine = Sqlite3(m_path, "SELECT * FROM jobs_report");
    // The result tells of the entry that already existed, yet the other three were imported: this
    // code does not mean that nothing changed.
    EXPECT_EQ(Import(), kJdbErrExists);
    EXPECT_EQ(m_count, 3u);
    // Our own report was inserted first and so has rowid 1. It must keep its values and not take
    // those of the imported entry with the same GUID.
    EXPECT_EQ(Sqlite3(m_path, "SELECT * FROM jobs_report WHERE rowid = 1"), mine);
    // Dates are made again from the times, not taken from the file.
    EXPECT_EQ(Sqlite3(m_path,
                      "SELECT count(*) FROM jobs_report WHERE job_start_date = "
                      "strftime('%Y%m%d', job_start_time, 'unixepoch', 'localtime') "
                      "AND job_end_date = strftime('%Y%m%d', job_end_time, 'unixepoch', "
                      "'localtime')"),
              "4");
    const std::string sum = hist_kit::Sha256(m_other);
    EXPECT_EQ(hist_kit::Sha256(m_other), sum);
}

TEST_F(ReportImport, RefusedFilesImportNothing) {
    const std::string table = std::string(kTable) + "\n";
    const std::string base = std::string(kBase) + "\n";
    struct Case {
        const char* name;
        std::string head, tail;
        uint32_t result;
    };
    // Each file breaks one rule and all give the same code. The short control record is one byte
    // under the 165 expected.
    const Case cases[] = {
        {"a newer major",
         base + table + "INSERT INTO jobs_base VALUES(" + hist_kit::BaseControl(0x200) + ");\n", "",
         kJdbErrDbVersion},
        {"a control record of 164 bytes",
         base + table + "INSERT INTO jobs_base VALUES(zeroblob(164));\n", "", kJdbErrDbVersion},
        {"a view in the table's place",
         "CREATE TABLE t(job_report_guid TEXT, job_history_guid TEXT, job_start_time INT, "
         "job_start_date TEXT, job_end_time INT, job_end_date TEXT, job_result INT, job_oper_code "
         "INT, job_add_buf1 BLOB, job_short_desc TEXT);\n",
         "CREATE VIEW jobs_report AS SELECT * FROM t;\n", kJdbErrDbVersion},
        {"a trigger", table, "CREATE TRIGGER tr AFTER INSERT ON jobs_report BEGIN SELECT 1; END;\n",
         kJdbErrDbVersion},
        {"another column", table, "ALTER TABLE jobs_report ADD COLUMN cmd TEXT;\n",
         kJdbErrDbVersion},
    };
    // A hash of the whole file is stricter than comparing rows: a refused import must not write to
    // our database at all.
    const std::string before = hist_kit::Sha256(m_path);
    for (const Case& c : cases) {
        // MakeOther does not fit here, because it inserts into jobs_report before the tail creates
        // it, and SQLite does not insert into a plain view. The rows 5 and 6 would be new to us,
        // so importing them would show in the count.
        if (std::string(c.name) == "a view in the table's place") {
            // The view's rows come from t.
            std::string script = c.head;
            for (unsigned n = 5; n <= 6; ++n) {
                script += "INSERT INTO t VALUES('" + GuidText(n) +
                          "', NULL, 1, '', 2, '', 0, 12, NULL, 'v');\n";
            }
            std::remove(m_other.c_str());
            ASSERT_TRUE(Sqlite3Script(m_other, script + c.tail)) << c.name;
        } else {
            MakeOther(c.head, c.tail);
        }
        // Taken after the file is built and before the import, to show that reading it leaves it
        // unchanged.
        const std::string sum = hist_kit::Sha256(m_other);
        EXPECT_EQ(Import(), c.result) << c.name;
        EXPECT_EQ(m_count, 0u) << c.name;
        EXPECT_EQ(hist_kit::Sha256(m_path), before) << c.name;
        EXPECT_EQ(hist_kit::Sha256(m_other), sum) << c.name;
    }
    // A version passed in is taken as it is.
    MakeOther(table);
    // The same kind of file is accepted as version zero when no version is passed, so this refusal
    // comes from the argument alone.
    EXPECT_EQ(Import(0x0300), kJdbErrDbVersion);
    EXPECT_EQ(hist_kit::Sha256(m_path), before);
}

TEST_F(ReportImport, ADamagedFileIsRefused) {
    ORV_REQUIRE_TOOL("dd");
    // Enough rows for several pages, then a page overwritten.
    std::string script = std::string(kTable) + "\n";
    // The numbers start at 10, so none collides with our report 1 and "exists" cannot be the
    // reason for the result.
    for (unsigned n = 10; n < 400; ++n) {
        script += "INSERT INTO jobs_report VALUES('" + GuidText(n) +
                  "', NULL, 1, '', 2, '', 0, 12, zeroblob(100), 'd');\n";
    }
    std::remove(m_other.c_str());
    ASSERT_TRUE(Sqlite3Script(m_other, script));
    // Overwrites bytes 12288 to 16383 with random data. The start of the file with SQLite's header
    // stays intact, and notrunc keeps what follows, so the damage lies inside a file that still
    // looks like a database.
    ASSERT_EQ(plat::testing::RunShell("dd if=/dev/urandom of=" + plat::testing::Quote(m_other) +
                                      " bs=4096 seek=3 count=1 conv=notrunc 2>/dev/null"),
              0);
    // Makes sure that the damage is real by sqlite3's own judgement before the import is tried.
    ASSERT_NE(Sqlite3(m_other, "PRAGMA quick_check"), "ok");
    const std::string before = hist_kit::Sha256(m_path);
    EXPECT_EQ(Import(), kJdbErrDbVersion);
    EXPECT_EQ(hist_kit::Sha256(m_path), before);
}

// Exports write a new file in the target's folder and rename it into place:
// the target holds exactly the exported entries; only a database of ours,
// or no file, may be replaced, never through a link.
class ReportExport : public ReportQueries {
protected:
    // A filter of 0 exports every report, 1 those that succeeded and 2 those that failed. The
    // count is kept for the test to check.
    uint32_t Export(const std::string& target, uint32_t resultFilter = 0) {
        _STUB_JOB_QUERY_REPORT_INFO q{};
        q.resultFilter = resultFilter;
        std::snprintf(q.file.path, sizeof q.file.path, "%s", target.c_str());
        const uint32_t r = m_db->RwActionList_Report(kJobReportExport, nullptr, &q, 0, nullptr);
        m_count = q.count;
        return r;
    }
    uint32_t m_count = 0;
};

TEST_F(ReportExport, ANewFileHoldsTheExportedEntriesOnly) {
    const std::string target = m_folder / "export.db";
    // The failed reports are 3, 6 and 9. Both sides are sorted by GUID below, so the comparison
    // does not depend on the row order in the new file.
    ASSERT_EQ(Export(target, 2), 0u);
    EXPECT_EQ(m_count, 3u);
    EXPECT_EQ(Theirs(" ORDER BY job_report_guid", target),
              Theirs(" WHERE job_result != 0 ORDER BY job_report_guid"));
    EXPECT_EQ(Sqlite3(target, ".schema"), std::string(kBase) + "\n" + kTable);
    hist_kit::ExpectSound(target, kJobDbVersionReport);

    // Again, over the first export, with the others: replaced, not added.
    ASSERT_EQ(Export(target, 1), 0u);
    EXPECT_EQ(Theirs(" ORDER BY job_report_guid", target),
              Theirs(" WHERE job_result = 0 ORDER BY job_report_guid"));
    hist_kit::ExpectSound(target, kJobDbVersionReport);
    // No temporary file is left beside it.
    std::string listing;
    // The -A option lists hidden names as well. The first and last place of "export.db" are the
    // same when the name occurs once, so a leftover such as a journal named after the target would
    // be noticed.
    plat::testing::RunShellStdout("ls -A " + plat::testing::Quote(m_folder / ""), &listing);
    EXPECT_EQ(listing.find("export.db"), listing.rfind("export.db")) << listing;
}

TEST_F(ReportExport, ForeignFilesAndLinksAreNotReplaced) {
    const std::string foreign = m_folder / "notes.txt";
    ASSERT_TRUE(plat::testing::WriteFile(foreign, "my notes\n"));
    EXPECT_NE(Export(foreign), 0u);
    EXPECT_EQ(plat::testing::ReadFile(foreign), "my notes\n");

    const std::string other = m_folder / "other.db";
    // A real SQLite database, but with a table that is not ours. The empty string means that
    // sqlite3 succeeded and printed nothing.
    ASSERT_EQ(Sqlite3(other, "CREATE TABLE mine(x); INSERT INTO mine VALUES(1);"), "");
    const std::string sum = hist_kit::Sha256(other);
    EXPECT_NE(Export(other), 0u);
    EXPECT_EQ(hist_kit::Sha256(other), sum);

    const std::string link = m_folder / "link.db";
    // The link leads to the text file, so writing through it would change the notes.
    ASSERT_EQ(::symlink(foreign.c_str(), link.c_str()), 0);
    EXPECT_NE(Export(link), 0u);
    EXPECT_EQ(plat::testing::ReadFile(foreign), "my notes\n");
    char target[256] = {};
    // readlink returns -1 for anything but a symbolic link, so a positive length proves that the
    // link itself was not replaced by a regular file.
    EXPECT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
}

TEST_F(Report, AnOlderFileIsMovedAsideAndItsEntriesCarriedOver) {
    // Written before the engine first opens the path, with a control record of version 0x0050,
    // which is 80 in decimal and appears as 080 in the name checked below.
    std::string script = std::string(kBase) + "\n" + kTable + "\nINSERT INTO jobs_base VALUES(" +
                         hist_kit::BaseControl(0x0050) + ");\n";
    for (unsigned n = 1; n <= 3; ++n) {
        script += "INSERT INTO jobs_report VALUES('" + GuidText(n) + "', NULL, " +
                  std::to_string(1704067200 + n) + ", 'old', -1, '', 0, 12, NULL, 'old');\n";
    }
    ASSERT_TRUE(Sqlite3Script(m_path, script));
    _STUB_JOB_QUERY_REPORT_INFO q{};
    // This first listing opens the file and so sets off the upgrade; the three entries must
    // already be in its answer.
    EXPECT_EQ(Ours(q), GuidText(1) + "\n" + GuidText(2) + "\n" + GuidText(3));
    std::string listing;
    plat::testing::RunShellStdout("ls " + plat::testing::Quote(m_folder.JobsDir()), &listing);
    EXPECT_NE(listing.find("jdb_report_upgrade_080_100_"), std::string::npos) << listing;
    // The start dates were 'old' in the file, so all three must have been made again while the
    // entries were carried over. TearDown then checks that the new file has a control record of
    // the current version.
    EXPECT_EQ(Sqlite3(m_path, "SELECT count(*) FROM jobs_report WHERE job_start_date != 'old'"),
              "3");
}

}  // namespace
