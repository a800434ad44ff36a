// The history database: its table as sqlite3 shows it, the codings of its
// columns, single entries, the query tables against the same SQL typed
// into sqlite3, deletes, the control record and the upgrade of older files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/api/result_codes.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/tests/hist_kit.h"

namespace {

using hist_kit::GuidOf;
using hist_kit::GuidText;
using hist_kit::HexLiteral;
using hist_kit::Sqlite3;
using hist_kit::Sqlite3Script;
using Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO;

// Checks the class behind the jobs_history table by setting its results against what the sqlite3
// tool reads from the same file. The History fixture owns a folder and one StubJobDb_History, and
// its Insert and Ours helpers stand between the tests and the long argument lists. HistoryQueries
// lays down twelve rows through sqlite3 alone, and HistoryUpgrade writes files marked as older.
// The schema text serves both as the expected table definition and as the script those two
// fixtures run, so a column change has to be carried into their INSERT lines too.
constexpr const char* kSchema =
    "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);\n"
    "CREATE TABLE jobs_history(job_history_guid TEXT PRIMARY KEY NOT NULL, job_guid TEXT, "
    "job_unc_guid TEXT, job_start_time INT NOT NULL, job_start_date TEXT NOT NULL, job_result "
    "INT NOT NULL, job_history_state INT NOT NULL, job_history_ctrl_buf BLOB NOT NULL, "
    "job_oper_code INT NOT NULL, job_oper_buf BLOB, job_add_buf1 BLOB, job_add_buf2 BLOB, "
    "job_add_buf3 BLOB, job_arc_type INT, job_arc_src_history_guid TEXT, "
    "job_arc_base_history_guid TEXT, job_arc_guid INT, job_arc_index INT);";

// Builds a control record as raw bytes: the version goes in the first four, the flags in two bytes
// at offset 8, and the rest stays zero. Tests pass another version or flag to get an entry that
// the item filler treats differently, without touching the other columns.
std::vector<uint8_t> Control(uint32_t version = Stub_JobSupp_Jdb::kJobHistoryCtrlVersion,
                             uint16_t flags = 0) {
    // The size follows the struct, so the record is exactly as long as the reader demands; the
    // reader test below refuses 175 bytes and takes 176.
    std::vector<uint8_t> c(sizeof(_JOB_HISTORY_CONTROL_INFO), 0);
    std::memcpy(c.data(), &version, 4);
    std::memcpy(c.data() + 8, &flags, 2);
    return c;
}

// One entry to insert; the fields left as they are are "not given".
struct Entry {
    std::string guid;
    std::string job;
    // An empty string here ends up as NULL in the column, not as an empty text; the tests read it
    // back with quote() to tell the two apart.
    std::string unc;
    uint64_t start = 1704067200;  // 2024-01-01 00:00:00 UTC
    uint32_t result = 0;
    uint32_t act = 833;
    uint8_t state = 1;
    uint8_t arcType = 1;
    // A valid record by default, because the column is NOT NULL and an insert without it is
    // refused. Clearing the vector is how a test asks for that refusal.
    std::vector<uint8_t> ctrl = Control();
    std::vector<uint8_t> oper;
    std::string src, base;
    // Zero counts as not given and is stored as NULL.
    uint64_t arcGuid = 0;
    // All bits set means not given, since 0 is a real index: the base archive filter selects
    // exactly job_arc_index = 0.
    uint32_t arcIndex = 0xFFFFFFFF;
};

class History : public testing::Test {
protected:
    void SetUp() override {
        if (!plat::testing::HaveTool("sqlite3")) {
            ORV_TOOL_MISSING("sqlite3 is not installed");
        }
        // Constructing the object does not yet make the database file. It appears with the first
        // insert, or a test puts its own there beforehand, which the query and upgrade fixtures
        // rely on.
        m_db = std::make_unique<StubJobDb_History>(true);
        // Kept apart from the object because some tests, and TearDown itself, still need the path
        // after m_db has been reset.
        m_path = m_db->Path();
    }
    // GoogleTest runs this after a failed or skipped test as well. The object goes first, so the
    // file is examined with the class no longer using it. A test that damages the file or leaves
    // it at an old version has to remove it before it ends.
    void TearDown() override {
        m_db.reset();
        hist_kit::ExpectSound(m_path, kJobDbVersionHistory);
    }

    // Takes the entry by value because RwAction_History wants writable pointers for nearly every
    // argument; whatever it does to them stays in the copy and the caller can go on comparing with
    // its own entry. The return value is the raw result code, so tests can expect refusals as well
    // as 0.
    uint32_t Insert(Entry e, sqlite3* handle = nullptr) {
        std::vector<char> guid(e.guid.begin(), e.guid.end()), job(e.job.begin(), e.job.end()),
            unc(e.unc.begin(), e.unc.end()), src(e.src.begin(), e.src.end()),
            base(e.base.begin(), e.base.end());
        // The vectors are copied from the strings without a terminator, so each needs its own zero
        // byte. This also keeps data() usable for an empty field, which then arrives as "" and not
        // as a null pointer.
        for (auto* v : {&guid, &job, &unc, &src, &base}) {
            v->push_back(0);
        }
        // An empty vector is turned into an explicit null, as data() of an empty vector need not
        // be null. The method gets the address of this pointer because the same argument is an
        // output when the action is a read.
        uint8_t* ctrl = e.ctrl.empty() ? nullptr : e.ctrl.data();
        uint8_t* oper = e.oper.empty() ? nullptr : e.oper.data();
        uint64_t operSize = e.oper.size();
        return m_db->RwAction_History(kJobHistoryInsert, handle, guid.data(), job.data(),
                                      unc.data(), &e.start, &ctrl, e.ctrl.size(), e.result, &e.act,
                                      &oper, &operSize, 0, &e.state, &e.arcType, src.data(),
                                      base.data(), &e.arcGuid, e.arcIndex, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
    }

    // Our rows of a query, history GUIDs one a line.
    std::string Ours(const _STUB_JOB_QUERY_HISTORY_INFO& q) {
        std::string out;
        // Lines are joined without a newline at the end, which is the form Sqlite3 returns, so the
        // two strings can be compared directly, order included. The callback answers true for each
        // row to keep the walk going.
        const uint32_t r = m_db->ForEachRow(&q, [&](const JobHistoryRow& row) {
            out += (out.empty() ? "" : "\n") + row.historyGuid;
            return true;
        });
        // An EXPECT and not an ASSERT, because GoogleTest's ASSERT macros return without a value
        // and so cannot stand in a function that returns a string.
        EXPECT_EQ(r, 0u);
        return out;
    }

    hist_kit::DataFolder m_folder;
    std::unique_ptr<StubJobDb_History> m_db;
    std::string m_path;
};

TEST_F(History, TableIsTheStatementsAndControlIsTheVersion) {
    Entry e;
    e.guid = GuidText(1);
    ASSERT_EQ(Insert(e), 0u);
    // SQLite keeps the text of a CREATE TABLE statement, so this compares wording and spacing as
    // well as columns. Rephrasing the statement in the class without changing kSchema fails here
    // even if the table means the same.
    EXPECT_EQ(Sqlite3(m_path, ".schema"), kSchema);
    // The jobs folder and the file are ours alone.
    struct stat st {};
    ASSERT_EQ(::stat(m_folder.JobsDir().c_str(), &st), 0);
    // The mask cuts off the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(History, ColumnsAreStoredInTheirCodingAndReadBack) {
    // state in memory, stored, read back; act, stored, read back; archive
    // type, stored, read back.
    struct Case {
        uint8_t state;
        int storedState;
        uint8_t readState;
        uint32_t act;
        int storedAct;
        uint32_t readAct;
        uint8_t arcType;
        int storedType;
        uint8_t readType;
    };
    // The stored state is not simply the value minus one: 3 is stored as 4, 4 as 2 and 5 as 3.
    // States outside 1 to 6, such as 0, 7 and 200, fall back to 0 and read as 1. An act without a
    // code, here 906, becomes 65535 and reads as 0. Of the archive types only 2 is stored as 1; 0
    // and 3 go in as 0 and come back as 1.
    const Case cases[] = {
        {1, 0, 1, 833, 0, 833, 1, 0, 1},   {2, 1, 2, 836, 1, 836, 2, 1, 2},
        {3, 4, 3, 858, 2, 858, 0, 0, 1},   {4, 2, 4, 857, 3, 857, 3, 0, 1},
        {5, 3, 5, 835, 4, 835, 1, 0, 1},   {6, 5, 6, 838, 5, 838, 1, 0, 1},
        {0, 0, 1, 869, 6, 869, 1, 0, 1},   {7, 0, 1, 834, 7, 834, 1, 0, 1},
        {200, 0, 1, 837, 8, 837, 1, 0, 1}, {1, 0, 1, 863, 9, 863, 1, 0, 1},
        {1, 0, 1, 840, 10, 840, 1, 0, 1},  {1, 0, 1, 872, 11, 872, 1, 0, 1},
        {1, 0, 1, 269, 12, 269, 1, 0, 1},  {1, 0, 1, 906, 65535, 0, 1, 0, 1},
    };
    unsigned n = 1;
    for (const Case& c : cases) {
        Entry e;
        // Each case gets its own GUID, since all rows collect in one table and a repeated key
        // would be refused.
        e.guid = GuidText(n);
        e.state = c.state;
        e.act = c.act;
        e.arcType = c.arcType;
        ASSERT_EQ(Insert(e), 0u) << n;
        const std::string stored =
            Sqlite3(m_path,
                    "SELECT job_history_state, job_oper_code, job_arc_type FROM jobs_history "
                    "WHERE job_history_guid = '" +
                        e.guid + "'");
        EXPECT_EQ(stored, std::to_string(c.storedState) + "|" + std::to_string(c.storedAct) + "|" +
                              std::to_string(c.storedType))
            << n;
        // Forty bytes hold the 36 characters of a GUID and its terminator. It must be a writable
        // array because a read can also fill this argument, as the read by job GUID further down
        // shows.
        char guid[40] = {};
        std::snprintf(guid, sizeof guid, "%s", e.guid.c_str());
        // Zero is no expected state or archive type in the table above, so a read that left these
        // two untouched would not pass.
        uint8_t state = 0, arcType = 0;
        uint32_t act = 0;
        // Null pointers mark what the caller does not want back. The two plain numbers, result and
        // archive index, cannot be null, so 0xFFFFFFFF takes that part.
        ASSERT_EQ(m_db->RwAction_History(kJobHistoryRead, nullptr, guid, nullptr, nullptr, nullptr,
                                         nullptr, 0, 0xFFFFFFFF, &act, nullptr, nullptr, 0, &state,
                                         &arcType, nullptr, nullptr, nullptr, 0xFFFFFFFF, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr),
                  0u)
            << n;
        EXPECT_EQ(state, c.readState) << n;
        EXPECT_EQ(act, c.readAct) << n;
        EXPECT_EQ(arcType, c.readType) << n;
        ++n;
    }
    // A NULL archive type (a file another writer made) reads back as 1.
    ASSERT_EQ(Sqlite3(m_path, "UPDATE jobs_history SET job_arc_type = NULL"), "");
    JobHistoryRow seen;
    _STUB_JOB_QUERY_HISTORY_INFO q{};
    // Entry 2 is the telling one: it was inserted with archive type 2 and read back as 2 until the
    // UPDATE, so a 1 now can only come from how NULL is decoded.
    q.historyGuid = GuidOf(GuidText(2));
    ASSERT_EQ(m_db->ForEachRow(&q,
                               [&](const JobHistoryRow& row) {
                                   seen = row;
                                   return true;
                               }),
              0u);
    EXPECT_EQ(seen.arcType, 1u);
}

TEST_F(History, InsertKeepsTheFirstEntryAndNeedsItsRequiredValues) {
    Entry e;
    e.guid = GuidText(1);
    e.job = GuidText(50);
    // The largest unsigned value stands for no start time. As a signed 64-bit column it is -1, and
    // it has no calendar day, hence the empty text in a column that may not be NULL.
    e.start = UINT64_MAX;
    // 0x1116F is 69999 in decimal, the number expected from sqlite3 below.
    e.result = 0x1116F;
    ASSERT_EQ(Insert(e), 0u);
    // No start time: an empty date, and -1 reads back.
    EXPECT_EQ(Sqlite3(m_path,
                      "SELECT job_start_time, quote(job_start_date), job_result, "
                      "quote(job_unc_guid), quote(job_arc_guid) FROM jobs_history"),
              "-1|''|69999|NULL|NULL");
    char guid[40], job[40] = {};
    std::snprintf(guid, sizeof guid, "%s", e.guid.c_str());
    uint64_t start = UINT64_MAX;
    // The job buffer starts empty and the history GUID is the key. An empty text therefore does
    // not narrow the search, and the buffer is filled with the job GUID of the row found.
    ASSERT_EQ(m_db->RwAction_History(kJobHistoryRead, nullptr, guid, job, nullptr, &start, nullptr,
                                     0, 0xFFFFFFFF, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, 0xFFFFFFFF, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(start, UINT64_MAX);
    EXPECT_EQ(std::string(job), GuidText(50));

    // The same GUID again, and an entry without its control record, are
    // both refused as existing items; the first entry is unchanged.
    const std::string before = Sqlite3(m_path, "SELECT * FROM jobs_history");
    // The repeat differs in result and start time, so an insert that replaced or updated the old
    // row would show up in the comparison of the whole table.
    Entry again = e;
    again.result = 0;
    again.start = 1704067200;
    EXPECT_EQ(Insert(again), kJdbErrExists);
    Entry bare;
    bare.guid = GuidText(2);
    // This leaves a NULL for a NOT NULL column. SQLite counts that as a constraint violation just
    // like a repeated primary key, so the same result code does not prove that the GUID was
    // already there.
    bare.ctrl.clear();
    EXPECT_EQ(Insert(bare), kJdbErrExists);
    EXPECT_EQ(Sqlite3(m_path, "SELECT * FROM jobs_history"), before);
}

TEST_F(History, StartDateIsTheLocalDayOfTheStartTime) {
    // Late in the UTC day: the local day depends on the zone, as sqlite3's
    // own 'localtime' gives it.
    unsigned n = 1;
    // POSIX zone strings count hours west of Greenwich, so EST5 is five hours behind UTC and JST-9
    // nine ahead. 23:30 UTC on 1 January is 18:30 the same day in the first and 08:30 on 2 January
    // in the second; only the last zone gives 20240102.
    for (const char* zone : {"UTC0", "EST5", "JST-9"}) {
        plat::testing::ScopedEnv tz("TZ", zone);
        // Makes the C library take up the new TZ now. localtime_r is not obliged to look at the
        // variable again by itself.
        tzset();
        Entry e;
        e.guid = GuidText(n++);
        e.start = 1704151800;  // 2024-01-01 23:30:00 UTC
        ASSERT_EQ(Insert(e), 0u) << zone;
        // Asked inside the loop, while TZ is still set to this zone, because sqlite3 works out
        // 'localtime' from the environment it is started with.
        const std::string expected =
            Sqlite3(m_path, "SELECT strftime('%Y%m%d', 1704151800, 'unixepoch', 'localtime')");
        EXPECT_EQ(Sqlite3(m_path,
                          "SELECT job_start_date FROM jobs_history WHERE "
                          "job_history_guid = '" +
                              e.guid + "'"),
                  expected)
            << zone;
    }
    // By now the loop's last ScopedEnv has been destroyed, so the library has to read TZ once
    // more; later tests in this process would otherwise work out local days in the wrong zone.
    tzset();
}

TEST_F(History, UpdateSetsOnlyWhatIsGivenAndNeedsAKey) {
    Entry e;
    e.guid = GuidText(1);
    e.job = GuidText(50);
    e.unc = GuidText(60);
    e.arcGuid = 77;
    e.arcIndex = 3;
    ASSERT_EQ(Insert(e), 0u);
    // The second row shares everything but its GUID and archive identifier. It is there to catch
    // an update whose condition is too wide, and a snapshot of it is compared after the first
    // update.
    Entry other = e;
    other.guid = GuidText(2);
    other.arcGuid = 78;
    ASSERT_EQ(Insert(other), 0u);
    const std::string row2 = Sqlite3(m_path, "SELECT * FROM jobs_history WHERE rowid = 2");

    // Result, state and the share (given empty: NULL); nothing else moves.
    char guid[40], empty[40] = {};
    std::snprintf(guid, sizeof guid, "%s", e.guid.c_str());
    uint8_t state = 6;
    // The arguments show the three ways to treat a column on update: a null pointer or 0xFFFFFFFF
    // leaves it alone, an empty text sets NULL, and a value sets that value. So job GUID,
    // identifier 77 and index 3 survive, the share becomes NULL, and state 6 is written in its
    // stored form 5.
    ASSERT_EQ(
        m_db->RwAction_History(kJobHistoryUpdate, nullptr, guid, nullptr, empty, nullptr, nullptr,
                               0, api::kEngVolumeLockedByOther, nullptr, nullptr, nullptr, 0,
                               &state, nullptr, nullptr, nullptr, nullptr, 0xFFFFFFFF, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
        0u);
    EXPECT_EQ(Sqlite3(m_path,
                      "SELECT job_guid, quote(job_unc_guid), job_result, "
                      "job_history_state, job_arc_guid, job_arc_index FROM jobs_history "
                      "WHERE rowid = 1"),
              GuidText(50) + "|NULL|73749|5|77|3");
    EXPECT_EQ(Sqlite3(m_path, "SELECT * FROM jobs_history WHERE rowid = 2"), row2);

    // By archive identifier and filter: the identifier is a key here, not
    // a value to set.
    uint64_t arc = 78;
    uint64_t start = 1704240000;  // 2024-01-03
    ASSERT_EQ(m_db->RwAction_History(kJobHistoryUpdate, nullptr, nullptr, nullptr, nullptr, &start,
                                     nullptr, 0, 0xFFFFFFFF, nullptr, nullptr, nullptr,
                                     kJobHistoryFilterNotHistory, nullptr, nullptr, nullptr,
                                     nullptr, &arc, 0xFFFFFFFF, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
              0u);
    EXPECT_EQ(Sqlite3(m_path,
                      "SELECT rowid, job_start_time, job_arc_guid FROM jobs_history "
                      "ORDER BY rowid"),
              "1|1704067200|77\n2|1704240000|78");

    // No key at all: refused, nothing changed (an UPDATE without WHERE
    // would have set every row).
    const std::string all = Sqlite3(m_path, "SELECT * FROM jobs_history");
    // A result of 5 is given but nothing that selects a row. The code differs from the read
    // action, which answers a missing key with kEngBadParam; callers cannot test for one code in
    // both cases.
    EXPECT_EQ(m_db->RwAction_History(kJobHistoryUpdate, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, 5, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, 0xFFFFFFFF, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
              kJdbErrDatabase);
    EXPECT_EQ(Sqlite3(m_path, "SELECT * FROM jobs_history"), all);
}

TEST_F(History, ReadNeedsAKeyAndAnswersNotFound) {
    Entry e;
    e.guid = GuidText(1);
    e.job = GuidText(50);
    e.oper = {16, 0, 0, 0, 1, 2, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};
    // Wider than 32 bits, so an identifier cut short on the way in or out would not compare equal.
    e.arcGuid = 0x1122334455667788ull;
    ASSERT_EQ(Insert(e), 0u);
    // No key: refused, not "the first row".
    uint32_t act = 0;
    EXPECT_EQ(m_db->RwAction_History(kJobHistoryRead, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, 0, 0xFFFFFFFF, &act, nullptr, nullptr, 0, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, 0xFFFFFFFF, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr),
              api::kEngBadParam);
    // By job GUID: the history GUID, the records and the identifier out.
    char hist[40] = {}, job[40];
    std::snprintf(job, sizeof job, "%s", e.job.c_str());
    // On a read the method allocates both records and the caller owns them, to be freed with
    // delete[] as below. On an insert the same arguments point at the caller's own storage, so
    // ownership depends on the action.
    uint8_t* ctrl = nullptr;
    uint8_t* oper = nullptr;
    uint64_t operSize = 0, arc = 0;
    // An empty history GUID does not count as a key; the job GUID selects the row and the empty
    // buffer receives the history GUID.
    ASSERT_EQ(m_db->RwAction_History(kJobHistoryRead, nullptr, hist, job, nullptr, nullptr, &ctrl,
                                     0, 0xFFFFFFFF, &act, &oper, &operSize, 0, nullptr, nullptr,
                                     nullptr, nullptr, &arc, 0xFFFFFFFF, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
              0u);
    EXPECT_EQ(std::string(hist), e.guid);
    EXPECT_EQ(act, 833u);
    EXPECT_EQ(arc, e.arcGuid);
    ASSERT_NE(ctrl, nullptr);
    // No size comes back for the control record, as its size argument is a plain number. The
    // comparison therefore uses the fixed 176 bytes, while the operation record has operSize.
    EXPECT_EQ(std::memcmp(ctrl, e.ctrl.data(), 176), 0);
    ASSERT_EQ(operSize, e.oper.size());
    EXPECT_EQ(std::memcmp(oper, e.oper.data(), operSize), 0);
    delete[] ctrl;
    delete[] oper;
    // A filter the entry does not pass.
    char none[40] = {};
    // The key is written again because the previous call had this buffer as a writable argument.
    std::snprintf(job, sizeof job, "%s", e.job.c_str());
    // The entry has state 1, stored as 0, and the filter wants the stored state 2. The job GUID
    // does match, so a filter that was ignored would give 0 here and not kJdbErrNotFound.
    EXPECT_EQ(
        m_db->RwAction_History(kJobHistoryRead, nullptr, none, job, nullptr, nullptr, nullptr, 0,
                               0xFFFFFFFF, nullptr, nullptr, nullptr, kJobHistoryFilterHistory,
                               nullptr, nullptr, nullptr, nullptr, nullptr, 0xFFFFFFFF, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
        kJdbErrNotFound);
}

TEST_F(History, ReadOfAMissingFileCreatesNothing) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "%s", GuidText(1).c_str());
    uint32_t act = 0;
    EXPECT_EQ(m_db->RwAction_History(kJobHistoryRead, nullptr, guid, nullptr, nullptr, nullptr,
                                     nullptr, 0, 0xFFFFFFFF, &act, nullptr, nullptr, 0, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, 0xFFFFFFFF, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr),
              kJdbErrCannotOpen);
    // List and delete get a real condition, so they cannot be refused for an empty query before
    // they come to the file.
    _STUB_JOB_QUERY_HISTORY_INFO q{};
    q.jobGuid = GuidOf(GuidText(5));
    EXPECT_EQ(m_db->RwActionList_History(kJobHistoryList, nullptr, &q, false, nullptr, nullptr),
              kJdbErrCannotOpen);
    EXPECT_EQ(m_db->RwActionList_History(kJobHistoryDelete, nullptr, &q, false, nullptr, nullptr),
              kJdbErrCannotOpen);
    // One look after the three calls is enough: had any of them created the file, it would still
    // be there.
    EXPECT_NE(::access(m_path.c_str(), F_OK), 0);
}

// A history file made by sqlite3 alone: twelve entries in rowid order
// that is not their time order for the last two.
class HistoryQueries : public History {
protected:
    void SetUp() override {
        History::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // script would be built and run even though the base had given up and left m_path empty.
        if (IsSkipped()) {
            return;
        }
        // Read once and kept, so that the recent entries and the expected bound of the "within
        // five days" case rest on the same moment. Those entries are one and ten days old, far
        // enough from the five-day edge that the seconds until the query do not matter.
        m_now = static_cast<int64_t>(std::time(nullptr));
        std::string script = std::string(kSchema) + "\nINSERT INTO jobs_base VALUES(" +
                             hist_kit::BaseControl(kJobDbVersionHistory) + ");\n";
        const std::string ctrl = HexLiteral(Control());
        // The columns follow different remainders of n so that each filter picks another subset:
        // job GUID by n % 2, share and archive type by n % 3, result and index by n % 4, state by
        // n % 6. Changing one formula shifts the rows several cases expect to find. Starts lie 36
        // hours apart, so entries 1 to 10, apart from 5, fall on different days in any zone.
        for (unsigned n = 1; n <= 12; ++n) {
            int64_t start = 1704067200 + int64_t(n) * 129600;  // every day and a half
            if (n == 5) {
                start = -1;
            } else if (n == 11) {
                start = m_now - 86400;
            } else if (n == 12) {
                start = m_now - 10 * 86400;
            }
            const std::string date = start == -1 ? "''"
                                                 : "strftime('%Y%m%d', " + std::to_string(start) +
                                                       ", 'unixepoch', 'localtime')";
            // Entry 7 carries the code for an act outside the table, which gives the query for act
            // 999 a row to find. No other row has code 7, so act 834 matches nothing here.
            const int act = n == 7 ? 65535 : int(n % 13);
            // Entries 2, 5, 8 and 11 have NULL. In SQL that equals neither 0 nor 1, so both
            // archive type filters pass them over, although such a row reads back as type 1.
            const std::string arcType = n % 3 == 0 ? "1" : n % 3 == 1 ? "0" : "NULL";
            script += "INSERT INTO jobs_history VALUES('" + GuidText(n) + "', '" +
                      GuidText(100 + n % 2) + "', " +
                      (n % 3 == 0 ? "'" + GuidText(200) + "'" : "NULL") + ", " +
                      std::to_string(start) + ", " + date + ", " + (n % 4 == 0 ? "65632" : "0") +
                      ", " + std::to_string(n % 6) + ", " + ctrl + ", " + std::to_string(act) +
                      ", NULL, NULL, NULL, NULL, " + arcType + ", " +
                      (n > 6 ? "'" + GuidText(6) + "'" : "NULL") + ", " +
                      (n % 2 == 0 ? "'" + GuidText(2) + "'" : "NULL") + ", " +
                      std::to_string(1000 + n) + ", " + std::to_string(n % 4) + ");\n";
        }
        ASSERT_TRUE(hist_kit::Sqlite3Script(m_path, script));
    }

    // sqlite3's answer to the query typed out.
    std::string Theirs(const std::string& tail) {
        return Sqlite3(m_path, "SELECT job_history_guid FROM jobs_history" + tail);
    }

    int64_t m_now = 0;
};

TEST_F(HistoryQueries, ListsTheRowsSqlite3GivesForTheSameStatement) {
    // The dates are fetched from the table and not written out, as they were made with the local
    // zone and differ between machines.
    auto dateOf = [&](unsigned n) {
        return Sqlite3(m_path,
                       "SELECT job_start_date FROM jobs_history WHERE job_history_guid "
                       "= '" +
                           GuidText(n) + "'");
    };
    const std::string d4 = dateOf(4), d8 = dateOf(8);
    struct Case {
        const char* name;
        std::function<void(_STUB_JOB_QUERY_HISTORY_INFO&)> set;
        std::string tail;
    };
    // Each case pairs a way to fill the query struct with the SQL tail that should mean the same.
    // Two pin down settings that have no effect alone: order 2 without grouping, and skipItems
    // without maxItems, as SQLite has no OFFSET without a LIMIT. Acts are given by their numbers
    // in memory and must appear in the tail as stored codes, for instance 863 as 9.
    const std::vector<Case> cases = {
        {"everything", [](auto&) {}, ""},
        {"history guid", [](auto& q) { q.historyGuid = GuidOf(GuidText(3)); },
         " WHERE job_history_guid = '" + GuidText(3) + "'"},
        {"job guid", [](auto& q) { q.jobGuid = GuidOf(GuidText(101)); },
         " WHERE job_guid = '" + GuidText(101) + "'"},
        {"share guid", [](auto& q) { q.uncGuid = GuidOf(GuidText(200)); },
         " WHERE job_unc_guid = '" + GuidText(200) + "'"},
        {"two acts",
         [](auto& q) {
             q.actCodes[0] = 833;
             q.actCodes[1] = 863;
         },
         " WHERE ( job_oper_code = 0 OR job_oper_code = 9 )"},
        {"acts end at the first 0",
         [](auto& q) {
             // Element 1 stays 0 and ends the list, so 858 in element 2 is never looked at. A
             // caller must fill the array without gaps.
             q.actCodes[0] = 836;
             q.actCodes[2] = 858;
         },
         " WHERE ( job_oper_code = 1 )"},
        {"ten acts",
         [](auto& q) {
             // These ten acts translate to the stored codes 1 to 10 in that order, and none is 0,
             // so none of them cuts the list short. They find nine entries, because entry 7 holds
             // 65535 and not 7.
             const uint32_t acts[10] = {836, 858, 857, 835, 838, 869, 834, 837, 863, 840};
             std::memcpy(q.actCodes, acts, sizeof acts);
         },
         " WHERE ( job_oper_code = 1 OR job_oper_code = 2 OR job_oper_code = 3 OR "
         "job_oper_code = 4 OR job_oper_code = 5 OR job_oper_code = 6 OR job_oper_code = 7 OR "
         "job_oper_code = 8 OR job_oper_code = 9 OR job_oper_code = 10 )"},
        {"an act outside the table", [](auto& q) { q.actCodes[0] = 999; },
         " WHERE ( job_oper_code = 65535 )"},
        {"succeeded", [](auto& q) { q.resultFilter = 1; }, " WHERE job_result = 0"},
        {"failed", [](auto& q) { q.resultFilter = 2; }, " WHERE job_result != 0"},
        {"state History", [](auto& q) { q.historyFilter = 1; }, " WHERE job_history_state = 2"},
        {"not History", [](auto& q) { q.historyFilter = 2; }, " WHERE job_history_state != 2"},
        {"state Valid", [](auto& q) { q.historyFilter = 3; }, " WHERE job_history_state = 0"},
        {"state Failed", [](auto& q) { q.historyFilter = 4; }, " WHERE job_history_state = 5"},
        {"job archives", [](auto& q) { q.archiveTypeFilter = 1; }, " WHERE job_arc_type = 0"},
        {"stand-alone archives", [](auto& q) { q.archiveTypeFilter = 2; },
         " WHERE job_arc_type = 1"},
        {"base archives", [](auto& q) { q.baseArchiveFilter = 1; }, " WHERE job_arc_index = 0"},
        {"one date", [&](auto& q) { std::memcpy(q.startDateFrom, d4.c_str(), 8); },
         " WHERE job_start_date = '" + d4 + "'"},
        {"a date range",
         [&](auto& q) {
             // Dates in the form YYYYMMDD sort as text in calendar order, so a text range is a day
             // range. From entry 4 to entry 8 it takes 4, 6, 7 and 8; entry 5 has the empty date,
             // which sorts before them all.
             std::memcpy(q.startDateFrom, d4.c_str(), 8);
             std::memcpy(q.startDateTo, d8.c_str(), 8);
         },
         " WHERE job_start_date >= '" + d4 + "' AND job_start_date <= '" + d8 + "'"},
        {"within five days", [](auto& q) { q.startedWithinDays = 5; },
         " WHERE job_start_time >= " + std::to_string(m_now - 5 * 86400)},
        {"source entry", [](auto& q) { q.sourceHistoryGuid = GuidOf(GuidText(6)); },
         " WHERE job_arc_src_history_guid = '" + GuidText(6) + "'"},
        {"base entry", [](auto& q) { q.baseHistoryGuid = GuidOf(GuidText(2)); },
         " WHERE job_arc_base_history_guid = '" + GuidText(2) + "'"},
        {"archive", [](auto& q) { q.archiveGuid = 1009; }, " WHERE job_arc_guid = 1009"},
        {"by start time, descending, a page",
         [](auto& q) {
             // Job 100 has the even entries, and of those 2, 6 and 10 succeeded. Descending by
             // start time they stand as 10, 6, 2, so skipping one and taking two leaves 6 and 2.
             q.jobGuid = GuidOf(GuidText(100));
             q.resultFilter = 1;
             q.order = 1;
             q.descending = 1;
             q.maxItems = 2;
             q.skipItems = 1;
         },
         " WHERE job_guid = '" + GuidText(100) +
             "' AND job_result = 0 ORDER BY job_start_time DESC LIMIT 2 OFFSET 1"},
        {"by start date without grouping: no order", [](auto& q) { q.order = 2; }, ""},
        {"a limit", [](auto& q) { q.maxItems = 3; }, " LIMIT 3"},
        {"an offset without a limit", [](auto& q) { q.skipItems = 3; }, ""},
        {"every condition at once",
         [&](auto& q) {
             q.jobGuid = GuidOf(GuidText(100));
             q.actCodes[0] = 858;
             q.actCodes[1] = 857;
             q.actCodes[2] = 838;
             q.actCodes[3] = 834;
             q.resultFilter = 1;
             q.historyFilter = 2;
             q.baseArchiveFilter = 1;
             std::memcpy(q.startDateFrom, d4.c_str(), 8);
             std::memcpy(q.startDateTo, d8.c_str(), 8);
             q.order = 1;
         },
         " WHERE job_guid = '" + GuidText(100) +
             "' AND ( job_oper_code = 2 OR job_oper_code = 3 OR job_oper_code = 5 OR "
             "job_oper_code = 7 ) AND job_result = 0 AND job_history_state != 2 AND "
             "job_arc_index = 0 AND job_start_date >= '" +
             d4 + "' AND job_start_date <= '" + d8 + "' ORDER BY job_start_time"},
    };
    for (const Case& c : cases) {
        _STUB_JOB_QUERY_HISTORY_INFO q{};
        c.set(q);
        const std::string theirs = Theirs(c.tail);
        // A tail that sqlite3 itself rejects should stop the test as a mistake in the table of
        // cases, and not be reported as a wrong answer from the class.
        ASSERT_NE(theirs, "<failed>") << c.name;
        EXPECT_EQ(Ours(q), theirs) << c.name;
    }
    // The fixture makes the cases tell something: "everything" has 12 rows
    // and the descending page two.
    EXPECT_EQ(Theirs("").size(), 12 * 37 - 1);
}

TEST_F(HistoryQueries, GroupsByDateAsSqlite3Does) {
    struct Case {
        const char* name;
        std::function<void(_STUB_JOB_QUERY_HISTORY_INFO&)> set;
        std::string tail;
    };
    // The last case has three failed entries, 4, 8 and 12, each on its own day. In ascending order
    // the limit of two keeps the groups of 4 and 8, so the limit must count groups and not rows.
    const std::vector<Case> cases = {
        {"by date, descending",
         [](auto& q) {
             q.order = 2;
             q.descending = 1;
         },
         " GROUP BY job_start_date ORDER BY job_start_date DESC"},
        {"order 1 gives none when grouping", [](auto& q) { q.order = 1; },
         " GROUP BY job_start_date"},
        {"failed ones, two groups",
         [](auto& q) {
             q.resultFilter = 2;
             q.order = 2;
             q.maxItems = 2;
         },
         " WHERE job_result != 0 GROUP BY job_start_date ORDER BY job_start_date LIMIT 2"},
    };
    for (const Case& c : cases) {
        _STUB_JOB_QUERY_HISTORY_INFO q{};
        c.set(q);
        // Set after the case has filled the query, as it holds for all of them. The flag also
        // changes what items points to.
        q.flags = kJobHistoryQueryByDate;
        ASSERT_EQ(m_db->RwActionList_History(kJobHistoryList, nullptr, &q, false, nullptr, nullptr),
                  0u)
            << c.name;
        std::string ours;
        // With the by-date flag the array holds date and count pairs although the field is
        // declared for history items, hence the cast. Reading it as history items would use the
        // wrong element size.
        const auto* groups = reinterpret_cast<const _STUB_JOB_DATE_COUNT*>(q.items);
        for (uint32_t i = 0; i < q.count; ++i) {
            // Written in the form of sqlite3's default output, columns parted by a bar, so that
            // the texts can be compared as they are.
            ours += (i ? "\n" : "") + std::string(groups[i].date) + "|" +
                    std::to_string(groups[i].count);
        }
        EXPECT_EQ(ours,
                  Sqlite3(m_path, "SELECT job_start_date, COUNT(job_start_date) FROM jobs_history" +
                                      c.tail))
            << c.name;
        // The list allocated the array and the caller has to release it; the same function serves
        // for groups and for items.
        Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(&q, nullptr);
    }
}

TEST_F(HistoryQueries, CountOnlyAndEmptyListsLeaveTheArrayAlone) {
    // An address that must never be followed or freed. If the pointer is still there afterwards,
    // the call neither replaced it nor cleared it.
    auto* sentinel = reinterpret_cast<_STUB_JOB_HISTORY_ITEM*>(uintptr_t{0x1000});
    _STUB_JOB_QUERY_HISTORY_INFO q{};
    q.resultFilter = 1;
    q.flags = kJobHistoryQueryCountOnly;
    q.items = sentinel;
    ASSERT_EQ(m_db->RwActionList_History(kJobHistoryList, nullptr, &q, false, nullptr, nullptr),
              0u);
    EXPECT_EQ(std::to_string(q.count),
              Sqlite3(m_path, "SELECT count(*) FROM jobs_history WHERE job_result = 0"));
    // The pointer is copied out first, and counts get a unary plus elsewhere, so that EXPECT_EQ
    // binds its references to a copy and not to the struct's own field.
    const void* left = q.items;
    EXPECT_EQ(left, sentinel);

    // The archive identifiers run from 1001 to 1012, so 4242 finds nothing. The old count of 7
    // must be overwritten with 0 while items keeps its old value; a caller therefore has to look
    // at count before it follows or releases items.
    _STUB_JOB_QUERY_HISTORY_INFO none{};
    none.archiveGuid = 4242;
    none.count = 7;
    none.items = sentinel;
    ASSERT_EQ(m_db->RwActionList_History(kJobHistoryList, nullptr, &none, false, nullptr, nullptr),
              0u);
    EXPECT_EQ(+none.count, 0u);
    left = none.items;
    EXPECT_EQ(left, sentinel);
}

TEST_F(HistoryQueries, UndefinedFilterValuesAreRefused) {
    // The value 9 goes into one filter at a time, the other fields staying zero. Ignoring an
    // unknown filter would widen the selection, which matters most for a delete. ForEachRow with a
    // zeroed query lists everything, so there the refusal can only come from the 9.
    for (int field = 0; field < 3; ++field) {
        _STUB_JOB_QUERY_HISTORY_INFO q{};
        (field == 0 ? q.resultFilter : field == 1 ? q.historyFilter : q.baseArchiveFilter) = 9;
        EXPECT_EQ(
            m_db->RwActionList_History(kJobHistoryDelete, nullptr, &q, false, nullptr, nullptr),
            api::kEngBadParam)
            << field;
        EXPECT_EQ(m_db->ForEachRow(&q, [](const JobHistoryRow&) { return true; }),
                  api::kEngBadParam)
            << field;
    }
    EXPECT_EQ(Theirs("").size(), 12 * 37 - 1);
}

TEST_F(HistoryQueries, DeleteRemovesWhatTheQuerySelectsAndNeverAllByAccident) {
    // A zeroed query deletes nothing.
    _STUB_JOB_QUERY_HISTORY_INFO zero{};
    EXPECT_EQ(
        m_db->RwActionList_History(kJobHistoryDelete, nullptr, &zero, false, nullptr, nullptr),
        api::kEngBadParam);
    EXPECT_EQ(Sqlite3(m_path, "SELECT count(*) FROM jobs_history"), "12");
    // Order, limit and the other list-only fields are no condition.
    _STUB_JOB_QUERY_HISTORY_INFO paged{};
    // These fields only shape a list. Were they taken for a condition, a caller expecting one row
    // to go could lose all twelve.
    paged.order = 1;
    paged.maxItems = 1;
    EXPECT_EQ(
        m_db->RwActionList_History(kJobHistoryDelete, nullptr, &paged, false, nullptr, nullptr),
        api::kEngBadParam);

    // The failed entries of job 100: what sqlite3 selects goes, the rest
    // stays.
    const std::string where = " WHERE job_guid = '" + GuidText(100) + "' AND job_result != 0";
    // Taken before the delete, by the opposite condition. Neither column is NULL in these rows, so
    // NOT splits the table cleanly and no row is missing from both halves.
    const std::string kept =
        Sqlite3(m_path, "SELECT job_history_guid FROM jobs_history WHERE NOT (job_guid = '" +
                            GuidText(100) + "' AND job_result != 0)");
    const std::string gone = Theirs(where);
    _STUB_JOB_QUERY_HISTORY_INFO q{};
    q.jobGuid = GuidOf(GuidText(100));
    q.resultFilter = 2;
    ASSERT_EQ(m_db->RwActionList_History(kJobHistoryDelete, nullptr, &q, false, nullptr, nullptr),
              0u);
    // The entries are 4, 8 and 12, so the text is 3 * 37 - 1 = 110 characters long and (110 + 1) /
    // 37 gives 3. Adding one makes up for the missing last newline, and an empty text still gives
    // 0.
    EXPECT_EQ(std::to_string(q.count), std::to_string((gone.size() + 1) / 37));
    EXPECT_GT(+q.count, 0u);
    EXPECT_EQ(Theirs(""), kept);

    // Everything, when asked for in so many words.
    _STUB_JOB_QUERY_HISTORY_INFO all{};
    // Only this flag lets a delete through without a condition. Nine rows are left at this point,
    // which is 12 less the three just deleted.
    all.flags = kJobHistoryQueryDeleteAll;
    ASSERT_EQ(m_db->RwActionList_History(kJobHistoryDelete, nullptr, &all, false, nullptr, nullptr),
              0u);
    EXPECT_EQ(+all.count, 12u - q.count);
    EXPECT_EQ(Sqlite3(m_path, "SELECT count(*) FROM jobs_history"), "0");
}

// The major version is all that stands above the low byte: 0x207 and 0x2FF both give 2, while
// 0x10207 gives 0x102 and is refused, so masking to one byte would be wrong. A longer record is
// accepted and a shorter one is not. No database is involved, hence a plain TEST.
TEST(HistoryControl, ReaderChecksSizeAndMajorVersion) {
    struct Case {
        size_t size;
        uint32_t version;
        uint32_t result;
    };
    const Case cases[] = {
        {176, 0x207, 0},
        {176, 0x200, 0},
        {200, 0x2FF, 0},  // a later minor with more bytes
        {175, 0x207, kJdbErrDataVersion},
        {0, 0x207, kJdbErrDataVersion},
        {176, 0x307, kJdbErrDataVersion},
        {176, 0x107, kJdbErrDataVersion},
        {176, 0x10207, kJdbErrDataVersion},
    };
    for (const Case& c : cases) {
        // At least four bytes are allocated so that writing the version stays inside the buffer
        // even for size 0; the reader is still told the case's own size. The 0xA5 filling makes a
        // field copied from the record differ from the zeroed output.
        std::vector<uint8_t> bytes(std::max<size_t>(c.size, 4), 0xA5);
        std::memcpy(bytes.data(), &c.version, 4);
        _JOB_HISTORY_CONTROL_INFO out{};
        EXPECT_EQ(Stub_JobSupp_Jdb::ReadJobHistoryControl(bytes.data(), c.size, &out), c.result)
            << c.size << " " << std::hex << c.version;
        if (c.result == 0) {
            EXPECT_EQ(+out.version, c.version);
            // Shows that the fields after the version are copied too, and not just the version
            // checked.
            EXPECT_EQ(+out.endTime, 0xA5A5A5A5A5A5A5A5ull);
        }
    }
    // A null record is refused even though the size given is right, and the null output pointer is
    // not touched on that path.
    EXPECT_EQ(Stub_JobSupp_Jdb::ReadJobHistoryControl(nullptr, 176, nullptr), kJdbErrDataVersion);
}

// An older history file: moved aside under its upgrade name by the first
// open, its entries carried into the new file with their dates made
// again; versions outside 7 to 8 and hostile files copy nothing.
class HistoryUpgrade : public History {
protected:
    // Writes a file with three entries straight to m_path, so it must run before the class has
    // made its own file there. The extra SQL is added after the entries, which lets a caller spoil
    // an otherwise good old file.
    std::string OldFile(uint32_t version, const std::string& extra = "") {
        std::string script = std::string(kSchema) + "\nINSERT INTO jobs_base VALUES(" +
                             hist_kit::BaseControl(version) + ");\n";
        for (unsigned n = 1; n <= 3; ++n) {
            // The date 'stale' is no real date on purpose: an upgrade that merely copied the
            // column would be noticed. The number n goes into result, identifier and index, so
            // mixed-up rows or columns would show as well.
            script += "INSERT INTO jobs_history VALUES('" + GuidText(n) + "', '" + GuidText(50) +
                      "', NULL, " + std::to_string(1704067200 + n * 86400) + ", 'stale', " +
                      std::to_string(n) + ", 2, " + HexLiteral(Control()) +
                      ", 10, X'0102', NULL, NULL, NULL, 1, NULL, NULL, " + std::to_string(500 + n) +
                      ", " + std::to_string(n) + ");\n";
        }
        script += extra;
        EXPECT_TRUE(Sqlite3Script(m_path, script));
        return m_path;
    }
    std::vector<std::string> MovedAside() {
        std::vector<std::string> names;
        std::string out;
        plat::testing::RunShellStdout("ls " + plat::testing::Quote(m_folder.JobsDir()), &out);
        size_t at = 0;
        while (at < out.size()) {
            const size_t nl = out.find('\n', at);
            // On a last line without a newline nl is npos, and substr cuts the huge length down to
            // what is left.
            const std::string name = out.substr(at, nl - at);
            // rfind with position 0 can only match at the start, so this is a prefix test.
            if (name.rfind("jdb_history_", 0) == 0) {
                names.push_back(name);
            }
            at = nl == std::string::npos ? out.size() : nl + 1;
        }
        return names;
    }
};

TEST_F(HistoryUpgrade, SevenIsMovedAsideAndItsEntriesCarriedOver) {
    OldFile(0x0700);
    _STUB_JOB_QUERY_HISTORY_INFO q{};
    q.jobGuid = GuidOf(GuidText(50));
    std::vector<JobHistoryRow> rows;
    // This is the first use of the object, so one call both upgrades the file and lists the
    // entries. The caller sees the three rows and no sign of the move.
    ASSERT_EQ(m_db->ForEachRow(&q,
                               [&](const JobHistoryRow& row) {
                                   rows.push_back(row);
                                   return true;
                               }),
              0u);
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::string> aside = MovedAside();
    ASSERT_EQ(aside.size(), 1u);
    // The name carries the old and the new version in hexadecimal, 700 and 800. What follows is
    // not checked.
    EXPECT_EQ(aside[0].rfind("jdb_history_upgrade_700_800_", 0), 0u) << aside[0];
    // State 2 and act code 10 must arrive as the same stored codes, not translated again. The last
    // column is 1 when the date equals the local day made from the start time.
    EXPECT_EQ(Sqlite3(m_path,
                      "SELECT job_history_guid, job_result, job_history_state, "
                      "job_oper_code, hex(job_oper_buf), job_arc_type, job_arc_guid, "
                      "job_arc_index, job_start_date = strftime('%Y%m%d', "
                      "job_start_time, 'unixepoch', 'localtime') FROM jobs_history "
                      "ORDER BY job_history_guid"),
              GuidText(1) + "|1|2|10|0102|1|501|1|1\n" + GuidText(2) + "|2|2|10|0102|1|502|2|1\n" +
                  GuidText(3) + "|3|2|10|0102|1|503|3|1");
    // The moved file is left as it was.
    EXPECT_EQ(Sqlite3(m_folder.JobsDir() + "/" + aside[0], "SELECT count(*) FROM jobs_history"),
              "3");
}

TEST_F(HistoryUpgrade, VersionsOutsideTheRangeCopyNothing) {
    OldFile(0x0700);
    _STUB_FILE_INFO file{};
    std::snprintf(file.path, sizeof file.path, "%s", m_path.c_str());
    // The argument is the major number alone, 7 for a file of version 0x0700; 0x900 shows that
    // larger values are refused too. The file itself is a good version 7, so the refusals come
    // from the argument.
    for (uint32_t major : {0u, 6u, 9u, 0x900u}) {
        EXPECT_EQ(m_db->UpgradeDb(&file, major), kJdbErrDbVersion) << major;
    }
    EXPECT_EQ(m_db->UpgradeDb(nullptr, 7), api::kEngBadParam);
    // The file itself was not touched by the refusals.
    EXPECT_EQ(Sqlite3(m_path,
                      "SELECT length(base_ctrl_buf), hex(substr(base_ctrl_buf, 5, 4)) "
                      "FROM jobs_base"),
              "165|00070000");
    // Leave a sound current file for the checks at the end.
    ASSERT_EQ(std::remove(m_path.c_str()), 0);
}

TEST_F(HistoryUpgrade, HostileOldFilesAreNotRead) {
    struct Case {
        const char* name;
        std::string extra;
    };
    // Each addition goes into a file that is otherwise the one the upgrade test carries over
    // without trouble, so the addition alone causes the refusal. The trigger, for one, would
    // delete history rows if it ever ran.
    const Case cases[] = {
        {"a trigger",
         "CREATE TRIGGER t AFTER INSERT ON jobs_base BEGIN DELETE FROM jobs_history; END;\n"},
        {"a view", "CREATE VIEW jobs_history_v AS SELECT * FROM jobs_history;\n"},
        {"an unknown column", "ALTER TABLE jobs_history ADD COLUMN extra TEXT;\n"},
    };
    for (const Case& c : cases) {
        std::remove(m_path.c_str());
        OldFile(0x0700, c.extra);
        const std::string old = m_folder / "old.db";
        // OldFile can only write to m_path, so the file is moved away to make room for the current
        // one, which the Insert below creates.
        ASSERT_EQ(std::rename(m_path.c_str(), old.c_str()), 0);
        // The hash is compared after the attempt, so that any write to the old file is noticed,
        // even one that leaves its rows alone.
        const std::string sum = hist_kit::Sha256(old);
        // A current, empty file to upgrade into.
        Entry e;
        e.guid = GuidText(90);
        ASSERT_EQ(Insert(e), 0u);
        _STUB_FILE_INFO file{};
        std::snprintf(file.path, sizeof file.path, "%s", old.c_str());
        EXPECT_EQ(m_db->UpgradeDb(&file, 7), kJdbErrDbVersion) << c.name;
        // The one row is the entry 90 inserted above; none of the three old ones came over, not
        // even in part.
        EXPECT_EQ(Sqlite3(m_path, "SELECT count(*) FROM jobs_history"), "1") << c.name;
        EXPECT_EQ(hist_kit::Sha256(old), sum) << c.name;
        std::remove(old.c_str());
    }
}

// List items come from the support's filler: rows whose control record is
// not of version 2 are dropped, and the reference list takes only unmarked
// archive references.
TEST_F(History, ItemsAndReferencesOfAList) {
    Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO probe{};
    probe.version = Stub_JobSupp_Jdb::kJobHistoryCtrlVersion;
    _STUB_JOB_HISTORY_ITEM item{};
    // A trial call with a valid control record finds out whether the filler is there at all. If it
    // only reports kEngNotImplemented the test is skipped, as the counts below would tell nothing.
    if (Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_FillInfo(
            nullptr, &item, &probe, GuidText(1).c_str(), "", "", 0, 0, 1, 1, "", "", nullptr,
            nullptr, nullptr, 0, nullptr, false) == api::kEngNotImplemented) {
        GTEST_SKIP() << "waits for the support's history item filler (s151-svc)";
    }
    for (unsigned n = 1; n <= 4; ++n) {
        Entry e;
        e.guid = GuidText(n);
        e.job = GuidText(50);
        // Entry 2 gets a control record of major version 3 and entry 4 one with a flag set;
        // entries 1 and 3 stay ordinary.
        e.ctrl = Control(n == 2 ? 0x307 : 0x207, n == 4 ? 0x0010 : 0);
        ASSERT_EQ(Insert(e), 0u);
    }
    // Reference records: entry 3's is marked (bit 0 at 40), the others not.
    for (unsigned n = 1; n <= 4; ++n) {
        std::vector<uint8_t> ref(3168, 0);
        // The unmarked entries hold 2 and not 0, so the code has to test bit 0 and not whether the
        // byte is empty. Insert has no value for this column, which is why it is filled through
        // sqlite3.
        ref[40] = n == 3 ? 1 : 2;
        ASSERT_EQ(Sqlite3(m_path, "UPDATE jobs_history SET job_add_buf2 = " + HexLiteral(ref) +
                                      " WHERE job_history_guid = '" + GuidText(n) + "'"),
                  "");
    }
    _STUB_JOB_QUERY_HISTORY_INFO q{};
    q.jobGuid = GuidOf(GuidText(50));
    ASSERT_EQ(m_db->RwActionList_History(kJobHistoryList, nullptr, &q, false, nullptr, nullptr),
              0u);
    // Entries 1, 3 and 4 remain. The mark and the flag keep an entry out of the reference list
    // only, not out of the ordinary one.
    ASSERT_EQ(+q.count, 3u);  // entry 2's control record is of another version
    const _GUID first = GuidOf(GuidText(1));
    EXPECT_EQ(std::memcmp(&q.items[0].historyGuid, &first, 16), 0);
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(&q, nullptr);

    PtrsList<std::vector<uint8_t>> refs;
    PtrsList<_STUB_JOB_HISTORY_ITEM> items;
    _STUB_JOB_QUERY_HISTORY_INFO r{};
    r.jobGuid = GuidOf(GuidText(50));
    ASSERT_EQ(m_db->RwActionList_History(kJobHistoryList, nullptr, &r, false, &refs, &items), 0u);
    // 1 only: 2 fails its control record, 3 is marked, 4's flags are.
    ASSERT_EQ(refs.GetCount(), 1u);
    EXPECT_EQ(refs.Get(0)->size(), 3168u);
    ASSERT_EQ(items.GetCount(), 1u);
    // Here the items belong to the list and not to a query, so the query argument is null and the
    // list is given to be released.
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
        static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(nullptr), &items);
}

}  // namespace

namespace {

TEST_F(History, LogTellsEachWriteWithItsStatement) {
    Entry e;
    e.guid = GuidText(1);
    e.job = GuidText(50);
    ASSERT_EQ(Insert(e), 0u);
    // The second insert is meant to fail, so that the log holds a failed write next to a
    // successful one.
    EXPECT_EQ(Insert(e), kJdbErrExists);
    _STUB_JOB_QUERY_HISTORY_INFO q{};
    q.jobGuid = GuidOf(GuidText(50));
    ASSERT_EQ(m_db->RwActionList_History(kJobHistoryDelete, nullptr, &q, false, nullptr, nullptr),
              0u);
    // The object is destroyed before its log is read, so nothing it might still write at the end
    // is missed. The reset in TearDown then has nothing left to do.
    m_db.reset();
    const std::string log = plat::testing::ReadFile(m_folder / "jobs_db_history.log");
    const std::string pid = "[" + std::to_string(::getpid()) + "]";
    const std::vector<std::string> lines = {
        "Add new Job's History item to database: Success (Result = 0x0)",
        "Add new Job's History item to database: Failed (Result = 0x11172)",
        "Job History Guid: {" + GuidText(1) + "}, Job Guid: {" + GuidText(50) + "}, RowId: 1",
        "Delete Job's History item(s) from database: Success (Result = 0x0)",
        "SQL: 'DELETE FROM jobs_history WHERE job_guid = ?'",
        "Items deleted: 1"};
    // The lines are looked for one by one, so their order in the log is not fixed by this test.
    for (const std::string& line : lines) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find(pid), std::string::npos);
    // The values travel as parameters, never inside the statement text.
    EXPECT_EQ(log.find("WHERE job_guid = '"), std::string::npos);
}

}  // namespace

namespace {

// A list never passes a part of the rows off as the answer: a writer that
// holds the file past the bound gives 0x11173, a damaged page 0x11165.
TEST_F(HistoryQueries, AListThatCannotReadEveryRowFails) {
    // A static setting, shared by every database object in the process. It is shortened to keep
    // the wait brief and has to be put back below for the tests that follow.
    StubJobDb::SetBusyTimeoutMs(200);
    {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &other), SQLITE_OK);
        // The second connection takes the exclusive lock at once, so the list meets a file that it
        // cannot read and must wait out the timeout.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        _STUB_JOB_QUERY_HISTORY_INFO q{};
        q.flags = kJobHistoryQueryCountOnly;
        const time_t started = std::time(nullptr);
        EXPECT_EQ(m_db->RwActionList_History(kJobHistoryList, nullptr, &q, false, nullptr, nullptr),
                  kJdbErrLocked);
        // Far more than the 200 ms set above, to allow for a slow machine and for time() counting
        // whole seconds, yet enough to notice a wait without a bound.
        EXPECT_LE(std::time(nullptr) - started, 5);
        EXPECT_EQ(+q.count, 0u);
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    StubJobDb::SetBusyTimeoutMs(kJobDbBusyTimeoutMs);

    // Enough rows for many pages; one page in the middle overwritten.
    std::string script = "BEGIN;\n";
    // Each row carries 776 bytes of blobs, so about five fit in a page of 4096 bytes and 300 rows
    // take some sixty pages. The numbers start at 100 to stay clear of the fixture's twelve GUIDs.
    for (unsigned n = 100; n < 400; ++n) {
        script += "INSERT INTO jobs_history VALUES('" + GuidText(n) +
                  "', NULL, NULL, 1, '', 0, 0, zeroblob(176), 0, zeroblob(600), NULL, NULL, "
                  "NULL, 0, NULL, NULL, 1, 0);\n";
    }
    ASSERT_TRUE(Sqlite3Script(m_path, script + "COMMIT;\n"));
    const std::string pages = Sqlite3(m_path, "PRAGMA page_count");
    // Makes sure that the block overwritten next lies well inside the file; past the end, dd would
    // only lengthen it and damage nothing.
    ASSERT_GT(std::stoi(pages), 40);
    // Block 30 is counted from 0, so the bytes from 122880 on become zero, and conv=notrunc keeps
    // the rest of the file. The header and the first pages stay whole, so the file still opens and
    // the error appears only while rows are being read.
    ASSERT_EQ(plat::testing::RunShell("dd if=/dev/zero of=" + plat::testing::Quote(m_path) +
                                      " bs=4096 seek=30 count=1 conv=notrunc 2>/dev/null"),
              0);
    _STUB_JOB_QUERY_HISTORY_INFO q{};
    q.flags = kJobHistoryQueryCountOnly;
    EXPECT_EQ(m_db->RwActionList_History(kJobHistoryList, nullptr, &q, false, nullptr, nullptr),
              kJdbErrDatabase);
    // Rows read before the damaged page must not be left in count, or a caller might take them for
    // the full number.
    EXPECT_EQ(+q.count, 0u);
    // The step failed, not the open.
    m_db.reset();
    EXPECT_NE(plat::testing::ReadFile(m_folder / "jobs_db_history.log")
                  .find("!!!Error: sqlite3_step 'SELECT job_history_guid"),
              std::string::npos);
    // Leave a sound file for the checks at the end.
    std::remove(m_path.c_str());
}

}  // namespace
