// The jobs database's imports, exports and upgrade, with files made and
// read by the sqlite3 program: which versions are taken, hostile files
// refused with the jobs database unchanged, an export that carries no
// secret and no run state, and the rows of an older file carried over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "dev/dev.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_process.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/job_supp_stored.h"
#include "entry/job/tests/data_testkit.h"
#include "orv/acts.h"
#include "testing/tools.h"

namespace {

using namespace data_testkit;
using namespace Stub_JobSupp_Jdb;
using plat::testing::Quote;
using plat::testing::RunShellStdout;

constexpr const char* kPassword = "S3cret-Archive-Pw";
constexpr const char* kSharePassword = "Sh4re-Pa55word";

// Takes over the record: its size is read from the record itself, the bytes are copied and the
// record is freed. The caller must not use the pointer afterwards.
std::vector<uint8_t> Stored(uint8_t* record) {
    const uint32_t size = Stub_JobSupp_JdbOp_JobSize(record, 8);
    std::vector<uint8_t> v(record, record + size);
    Stub_JobSupp_JdbOp_FreeJob(record);
    return v;
}

// The stored form of an act 858 record whose archive has a password.
std::vector<uint8_t> StoredMerge(const char* key) {
    _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO info{};
    // The archive selector is laid over the start of the act's record, so the path and the
    // password are set through this view while everything else stays zero.
    auto* selector = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(&info);
    std::snprintf(selector->location.path, sizeof(selector->location.path), "/backups/a");
    std::snprintf(selector->password, sizeof(selector->password), "%s", kPassword);
    uint8_t* job = nullptr;
    // The guid of the row serves as the key, so the result belongs in the row of that guid. On
    // failure an empty vector comes back, which AddRunningJob asserts against.
    EXPECT_EQ(Stub_JobSupp_JdbOp_FillJobFromInfo(nullptr, 858, &info, &job, key, nullptr), 0u);
    return job != nullptr ? Stored(job) : std::vector<uint8_t>{};
}

// The share's counterpart of StoredMerge: a path, a user and a password under the share's own
// guid. The tests look for these three values again in lists and exports.
std::vector<uint8_t> StoredShare(const char* key) {
    _STUB_JOB_UNC_ITEM item{};
    std::snprintf(item.path, sizeof(item.path), "//server/share");
    item.credentials.kind = kNetCredentialsSmb;
    std::snprintf(item.credentials.smb.smbUser, sizeof(item.credentials.smb.smbUser), "backup");
    std::snprintf(item.credentials.smb.smbPassword, sizeof(item.credentials.smb.smbPassword), "%s",
                  kSharePassword);
    uint8_t* job = nullptr;
    EXPECT_EQ(Stub_JobSupp_JdbOp_UncItem_FillJobFromInfo(nullptr, &item, &job, key), 0u);
    return job != nullptr ? Stored(job) : std::vector<uint8_t>{};
}

// Gives the bytes a record should have once its secrets are cleared. The record comes in by value,
// so the caller keeps the untouched one and can compare the two.
std::vector<uint8_t> Zeroed(JobRecordKind kind, std::vector<uint8_t> stored) {
    EXPECT_EQ(Stub_JobSupp_JdbOp_ZeroJobSecrets(kind, stored.data(), stored.size()), 0u);
    return stored;
}

// The fixture of all tests here. Its helpers fill the jobs database through the engine's own
// calls, build foreign files with the sqlite3 program, and read results back with that program, so
// that what is checked does not pass through the code under test.
class DataLists : public DataDb {
protected:
    // The base class sets itself up first, so the value given to m_checkAfter here is the one that
    // stays when there is no sqlite3 program.
    void SetUp() override {
        DataDb::SetUp();
        if (!plat::testing::HaveTool("sqlite3")) {
            m_checkAfter = false;
        }
    }

    // A job of act 858 with its archive password, run now by this process,
    // on the share kShare.
    void AddRunningJob(const char* guid, const char* share) {
        // The record is loaded with what an export has to drop: marks of a run, a process, a
        // result, a start time, a history guid and a schedule with a password.
        // ExportOfARunningJobCarriesNoRunStateAndNoSecret looks at each of these again.
        std::vector<uint8_t> ctrl = Control();
        auto* rec = reinterpret_cast<_JOB_DATA_CONTROL_INFO*>(ctrl.data());
        // Of these five flags only kJobCtrlFlagBackupSet and kJobCtrlFlagSchedule are expected to
        // survive an export.
        rec->flags = kJobCtrlFlagTemporary | kJobCtrlFlagMadeArchive | kJobCtrlFlagBackupSet |
                     kJobCtrlFlagScheduleImportFailed | kJobCtrlFlagSchedule;
        // Its schedule runs under an account with a password.
        _SCHE_TASK_INFO task{};
        std::snprintf(task.account, sizeof(task.account), "backup-operator");
        std::snprintf(task.password, sizeof(task.password), "Sch3dule-Pw");
        task.kind = 1;
        task.timeFields[0] = 2027;
        uint8_t* schedule = nullptr;
        // A failed ASSERT in a helper leaves only the helper. The test itself goes on and fails
        // later at its own checks.
        ASSERT_EQ(Stub_JobSupp_JdbOp_ScheTaskInfo_FillJobFromInfo(nullptr, &task, &schedule, guid),
                  0u);
        // The stored schedule must fill its place in the control record exactly; a longer one
        // would be overrun by the copy below, reading past its end or leaving part of it out.
        ASSERT_EQ(Stub_JobSupp_JdbOp_JobSize(schedule, 8), sizeof(rec->schedule));
        std::memcpy(rec->schedule, schedule, sizeof(rec->schedule));
        Stub_JobSupp_JdbOp_FreeJob(schedule);
        // The job counts as held by the test's own process, which is alive, so JobListItems sees
        // it as preparing and not as ended.
        Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&rec->process, false, true, false);
        rec->lastResult = kJdbErrTerminated;
        rec->lastStartTime = 1700000000;
        // A byte easy to recognise: JobListItems finds 0x42 in the history guid of the listed job,
        // and the export test expects zeros in its place.
        std::memset(rec->currentHistoryGuid, 0x42, sizeof(rec->currentHistoryGuid));
        // The schedule was stored with this job's guid as its key, and the mark says so in the
        // control record. Imported records are expected to lose such a mark.
        job_keys::MarkLocalKeyed(job_keys::JobCtrl::kData, ctrl.data(), ctrl.size(), true);
        std::vector<uint8_t> oper = StoredMerge(guid);
        ASSERT_FALSE(oper.empty());
        uint8_t* c = ctrl.data();
        uint8_t* o = oper.data();
        uint32_t operLength = static_cast<uint32_t>(oper.size());
        // Act codes and types are stored in another form than they are given: act 858 lies in the
        // file as job_oper_code 2 and type 2 as job_type 1, which is why the export test expects
        // "|2|1" at the end of its row.
        uint32_t act = 858;
        uint32_t type = 2;
        char unc[StubJobDb_Data::kGuidTextSize] = {};
        // The call takes the share's guid in a writable buffer. The share must be a text, not
        // null, because it is printed with %s.
        std::snprintf(unc, sizeof(unc), "%s", share);
        ASSERT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataAdd, nullptr, guid, unc, &c,
                                      static_cast<uint32_t>(ctrl.size()), &type, &act, &o,
                                      &operLength, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
                  0u);
    }
    // The name goes into the control record and not into the stored item.
    // ShareListsGiveItemsAsTheirControlRecordsName depends on this to see where a list takes the
    // name from.
    void AddShare(const char* guid, const char* name = "") {
        _JOB_UNC_CONTROL_INFO ctrl{};
        Stub_JobSupp_Jdb_InitJobUncControl(&ctrl);
        std::snprintf(ctrl.name, sizeof(ctrl.name), "%s", name);
        // Its item is written under the local key, as writers do.
        job_keys::MarkLocalKeyed(job_keys::JobCtrl::kUnc, &ctrl, sizeof(ctrl), true);
        std::vector<uint8_t> item = StoredShare(guid);
        ASSERT_FALSE(item.empty());
        uint8_t* c = reinterpret_cast<uint8_t*>(&ctrl);
        uint8_t* i = item.data();
        uint32_t length = static_cast<uint32_t>(item.size());
        ASSERT_EQ(m_db->RwAction_Unc(StubJobDb_Data::kUncAdd, nullptr, guid, &c, sizeof(ctrl), &i,
                                     &length),
                  0u);
    }
    // What sqlite3 prints for `sql` on another file.
    static std::string SqlOn(const std::string& file, const std::string& sql) {
        std::string out;
        RunShellStdout("sqlite3 -batch " + Quote(file) + " " + Quote(sql), &out);
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
    // Wraps the query as a scalar subquery, so only its first row counts, and turns the hex digits
    // back into bytes: "3F0A" gives 0x3F, 0x0A. No row and a NULL both give an empty vector.
    static std::vector<uint8_t> BlobOn(const std::string& file, const std::string& sql) {
        const std::string hex = SqlOn(file, "SELECT hex((" + sql + "))");
        std::vector<uint8_t> b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return b;
    }
    // Runs a job import and returns its code. With sourceMajor 0 the version comes from the file's
    // own control record, otherwise the caller's major is used.
    uint32_t Import(const std::string& file, uint32_t sourceMajor = 0, uint32_t* count = nullptr) {
        _STUB_JOB_QUERY_INFO query{};
        query.flags = kJobQueryCountOnly;
        std::snprintf(query.file.path, sizeof(query.file.path), "%s", file.c_str());
        const uint32_t rc = m_db->RwActionList_Data(StubJobDb_Data::kDataImport, nullptr, &query,
                                                    nullptr, sourceMajor, nullptr, false);
        // The count is handed out after a failure too, so the tests can check that a refused file
        // reports no jobs, even if some of its rows were good.
        if (count != nullptr) {
            *count = query.count;
        }
        return rc;
    }
    // Exports in two steps. The first writes the jobs and collects the guids of the shares they
    // use; the second adds just those shares to the same file.
    uint32_t Export(const std::string& file, std::vector<std::string>* shares) {
        _STUB_JOB_QUERY_INFO query{};
        std::snprintf(query.file.path, sizeof(query.file.path), "%s", file.c_str());
        uint32_t rc = m_db->RwActionList_Data(StubJobDb_Data::kDataExport, nullptr, &query, shares,
                                              0, nullptr, false);
        // Without a list, or when no exported job uses a share, there is nothing for the second
        // step to write.
        if (rc != 0 || shares == nullptr || shares->empty()) {
            return rc;
        }
        _STUB_JOB_QUERY_UNC_INFO uncQuery{};
        return m_db->RwActionList_Unc(StubJobDb_Data::kUncExport, nullptr, &uncQuery, shares,
                                      &query.file, 0, nullptr, false);
    }
    // A foreign jobs database of `version` with one job row, the script's
    // further statements run after it.
    std::string Foreign(const std::string& name, uint32_t version, const std::string& more = "") {
        // The tables are made with the engine's own CREATE statements, so the plain file has the
        // expected schema and only `more` makes it differ. The one job is kJob2 with code 2, which
        // is act 858, and has no share and no further buffers.
        const std::string file = m_dir / name;
        const std::string script =
            "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);"
            "INSERT INTO jobs_base VALUES(" +
            SqlBlob(BaseControl(version)) + ");" + StubJobDb_Data::kCreateJobsData + ";" +
            StubJobDb_Data::kCreateJobsUnc + ";" + StubJobDb_Data::kCreateJobsZuv +
            ";"
            "INSERT INTO jobs_data(job_guid, job_data_ctrl_buf, job_oper_code, job_oper_buf, "
            "job_type) VALUES('" +
            std::string(kJob2) + "', " + SqlBlob(Control()) + ", 2, " +
            SqlBlob(StoredMerge(kJob2)) + ", 0);" + more;
        // The script is printed on failure, since a mistake in `more` would otherwise look like a
        // refusal by the import.
        EXPECT_EQ(SqliteScript(file, script), 0) << script;
        return file;
    }
};

TEST_F(DataLists, ImportTakesOnlyVersionsItReads) {
    ORV_REQUIRE_TOOL("sqlite3", "sha256sum");
    ASSERT_EQ(AddJob(kJob, 833, 1), 0u);
    // The checksum covers the whole file, so a refusal must leave every byte as it was, not just
    // the rows.
    const std::string before = Sha256(m_db->Path());
    // A version holds the major in its high byte: 0x0A00 is 10.00, 0x0F01 is 15.01, 0x1000 is
    // 16.00. The third file is itself a 15.01 one and is refused only because the caller says 10.
    struct Case {
        const char* name;
        uint32_t version;  // of the file's control record
        uint32_t given;    // the caller's major, 0: the file's
        uint32_t rc;
    } cases[] = {
        {"v10.db", 0x0A00, 0, kJdbErrDbVersion},
        {"v16.db", 0x1000, 0, kJdbErrDbVersion},
        {"given10.db", 0x0F01, 10, kJdbErrDbVersion},
        {"nocontrol.db", 0, 0, kJdbErrDbVersion},
    };
    for (const Case& c : cases) {
        std::string file = Foreign(c.name, c.version);
        // Foreign always writes a control record, so the row is taken out afterwards. The table
        // jobs_base stays, which makes this a file with the right schema but no version.
        if (c.version == 0) {
            SqlOn(file, "DELETE FROM jobs_base");
        }
        uint32_t count = 7;
        EXPECT_EQ(Import(file, c.given, &count), c.rc) << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        EXPECT_EQ(Sha256(m_db->Path()), before) << c.name;
    }
    // 11.00 to 15.00 are taken; 11 reads no later column.
    const std::string v11 = Foreign("v11.db", 0x0B00,
                                    "ALTER TABLE jobs_data DROP COLUMN job_add_buf4;"
                                    "ALTER TABLE jobs_data DROP COLUMN job_add_buf3;"
                                    "ALTER TABLE jobs_data DROP COLUMN job_add_buf2;");
    uint32_t count = 0;
    EXPECT_EQ(Import(v11, 0, &count), 0u);
    EXPECT_EQ(count, 1u);
    // One row is the job added at the start, the other is kJob2 from the 11.00 file.
    EXPECT_EQ(Sql("SELECT count(*) FROM jobs_data"), "2");
}

TEST_F(DataLists, ImportFrom13ReadsTheVirtualDrivesButNotTheSettings) {
    REQUIRE_SQLITE3();
    ASSERT_EQ(AddJob(kJob, 833, 1), 0u);
    _VIRTUAL_DRIVE_INFO drive{};
    uint8_t* vd = nullptr;
    ASSERT_EQ(Stub_JobSupp_JdbOp_VirtualDriveInfo_FillJobFromInfo(nullptr, &drive, &vd, kJob2), 0u);
    const std::vector<uint8_t> drives = Stored(vd);
    // The size is checked before the import, since the same 2432 is expected as the length of
    // job_add_buf2 afterwards.
    ASSERT_EQ(drives.size(), 2432u);
    // A 13.00 file has no settings columns: a statement naming them would
    // not even be made.
    const std::string v13 = Foreign("v13.db", 0x0D00,
                                    "ALTER TABLE jobs_data DROP COLUMN job_add_buf4;"
                                    "ALTER TABLE jobs_data DROP COLUMN job_add_buf3;"
                                    "UPDATE jobs_data SET job_add_buf2 = " +
                                        SqlBlob(drives) + ";");
    uint32_t count = 0;
    ASSERT_EQ(Import(v13, 0, &count), 0u);
    EXPECT_EQ(count, 1u);
    // The answer reads: 2432 bytes of virtual drives, both settings columns NULL, and code 2 for
    // act 858. The columns the file lacks are therefore left NULL in the new row.
    EXPECT_EQ(Sql(std::string("SELECT length(job_add_buf2), job_add_buf3 IS NULL, job_add_buf4 "
                              "IS NULL, job_oper_code FROM jobs_data WHERE job_guid = '") +
                  kJob2 + "'"),
              "2432|1|1|2");
    // A second import meets the same job: its error is the result, the
    // database keeps one row.
    EXPECT_EQ(Import(v13), kJdbErrExists);
    // Still the first job and the one import that went through.
    EXPECT_EQ(Sql("SELECT count(*) FROM jobs_data"), "2");
}

TEST_F(DataLists, HostileImportsAreRefusedAndChangeNothing) {
    ORV_REQUIRE_TOOL("sqlite3", "sha256sum");
    ASSERT_EQ(AddJob(kJob, 833, 1), 0u);
    const std::string before = Sha256(m_db->Path());
    // Two codes are expected. A file whose tables are not the known ones gives kJdbErrDbVersion; a
    // file with the right tables but a row that cannot be taken gives kJdbErrDataVersion. Since
    // substr counts from 1, X'FFFF0000' with substr(job_oper_buf, 5) replaces just the first four
    // bytes, and the X'7777' case replaces bytes 6 and 7; both keep the BLOB's length.
    struct Case {
        const char* name;
        std::string more;
        uint32_t rc;
    } cases[] = {
        // A view in place of the table would answer the import's query.
        {"view.db",
         "ALTER TABLE jobs_data RENAME TO real_data; CREATE VIEW jobs_data AS SELECT * FROM "
         "real_data;",
         kJdbErrDbVersion},
        {"trigger.db",
         "CREATE TRIGGER t AFTER INSERT ON jobs_unc BEGIN DELETE FROM jobs_data; END;",
         kJdbErrDbVersion},
        {"extra_table.db", "CREATE TABLE other(x);", kJdbErrDbVersion},
        {"extra_column.db", "ALTER TABLE jobs_data ADD COLUMN evil TEXT;", kJdbErrDbVersion},
        // Stored records whose own sizes do not fit their BLOBs.
        {"size_past_blob.db",
         "UPDATE jobs_data SET job_oper_buf = X'FFFF0000' || substr(job_oper_buf, 5);",
         kJdbErrDataVersion},
        {"other_format.db",
         "UPDATE jobs_data SET job_oper_buf = substr(job_oper_buf, 1, 5) || X'7777' || "
         "substr(job_oper_buf, 8);",
         kJdbErrDataVersion},
        {"short_control.db", "UPDATE jobs_data SET job_data_ctrl_buf = zeroblob(2326);",
         kJdbErrDataVersion},
        {"bad_directories.db", "UPDATE jobs_data SET job_add_buf1 = zeroblob(2187);",
         kJdbErrDataVersion},
        // A key that only becomes a GUID text when cut to its length.
        {"long_key.db", "UPDATE jobs_data SET job_guid = job_guid || 'ffff' WHERE rowid = 1;",
         kJdbErrDataVersion},
        {"bad_share_key.db", "UPDATE jobs_data SET job_unc_guid = 'x';", kJdbErrDataVersion},
    };
    for (const Case& c : cases) {
        // A good row first: a refusal takes back what went in before it.
        const std::string file =
            Foreign(c.name, 0x0F01,
                    "INSERT INTO jobs_data(job_guid, job_data_ctrl_buf, job_oper_code, "
                    "job_oper_buf, job_type) SELECT '00000000-0000-0000-0000-000000000001', "
                    "job_data_ctrl_buf, job_oper_code, job_oper_buf, job_type FROM jobs_data;" +
                        c.more);
        // Zero is expected below although the file holds rows: a refused import does not report
        // those that went in before the refusal.
        uint32_t count = 7;
        EXPECT_EQ(Import(file, 0, &count), c.rc) << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        EXPECT_EQ(Sha256(m_db->Path()), before) << c.name;
    }
    // A file whose pages are damaged.
    const std::string damaged = Foreign(
        "damaged.db", 0x0F01,
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
        "INSERT INTO jobs_zuv SELECT printf('%036d', i), zeroblob(1032), randomblob(100) FROM c;");
    // The 300 rows of more than 1100 bytes each need far more than one page of 4096 bytes, so the
    // table's root page only points to other pages and its rows lie in leaves.
    std::string page;
    ASSERT_EQ(RunShellStdout("sqlite3 -batch " + Quote(damaged) +
                                 " 'SELECT rootpage FROM sqlite_schema WHERE name = \"jobs_zuv\"'",
                             &page),
              0);
    // The cell pointers of a leaf of that table.
    const long at = std::stol(page) * 4096L + 8;
    // Eight bytes of 0xFF make four cell pointers of 65535, far outside the page. Without
    // conv=notrunc dd would cut the file off after them, and the test would meet a short file
    // instead of a damaged page.
    ASSERT_EQ(plat::testing::RunShell(
                  "printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of=" + Quote(damaged) +
                  " bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none"),
              0);
    // Makes sure the damage hit something SQLite notices; otherwise the refusal below would not be
    // about the damage.
    ASSERT_NE(SqlOn(damaged, "PRAGMA quick_check"), "ok");
    EXPECT_EQ(Import(damaged), kJdbErrDbVersion);
    EXPECT_EQ(Sha256(m_db->Path()), before);
}

TEST_F(DataLists, ExportOfARunningJobCarriesNoRunStateAndNoSecret) {
    REQUIRE_SQLITE3();
    // Two shares are stored, but the job uses only this one. The export must therefore name and
    // carry one share and leave the other behind.
    AddShare(kShare);
    AddShare("0b8f6f10-1111-4c2e-8a66-12ab34cd5600");  // no job uses it
    AddRunningJob(kJob, kShare);
    const std::string target = m_dir / "export.db";
    std::vector<std::string> shares;
    ASSERT_EQ(Export(target, &shares), 0u);
    EXPECT_EQ(shares, std::vector<std::string>{kShare});

    EXPECT_EQ(SqlOn(target, "PRAGMA integrity_check"), "ok");
    // Bytes 9 to 37 of the base control record, 29 in all, must be zero in the exported file. The
    // record keeps its full 165 bytes.
    EXPECT_EQ(SqlOn(target,
                    "SELECT length(base_ctrl_buf), hex(substr(base_ctrl_buf, 9, 29)) = "
                    "hex(zeroblob(29)) FROM jobs_base"),
              "165|1");
    const std::vector<uint8_t> ctrl = BlobOn(target, "SELECT job_data_ctrl_buf FROM jobs_data");
    ASSERT_EQ(ctrl.size(), sizeof(_JOB_DATA_CONTROL_INFO));
    _JOB_DATA_CONTROL_INFO rec{};
    std::memcpy(&rec, ctrl.data(), sizeof(rec));
    // The record is packed, and EXPECT_EQ binds its arguments by reference, so the fields are
    // copied out first.
    const uint16_t flags = rec.flags;
    const uint32_t result = rec.lastResult;
    const uint64_t start = rec.lastStartTime;
    // The schedule goes along, its account and password cleared.
    EXPECT_EQ(flags, kJobCtrlFlagBackupSet | kJobCtrlFlagSchedule);
    const std::vector<uint8_t> sourceCtrl =
        BlobOn(m_db->Path(), "SELECT job_data_ctrl_buf FROM jobs_data");
    ASSERT_EQ(sourceCtrl.size(), sizeof(_JOB_DATA_CONTROL_INFO));
    // The schedule is cut out of the source's control record by its offset, because it has to be
    // cleared as a record of its own kind.
    const size_t at = offsetof(_JOB_DATA_CONTROL_INFO, schedule);
    const std::vector<uint8_t> sourceSchedule(sourceCtrl.begin() + at,
                                              sourceCtrl.begin() + at + kJobCtrlScheduleSize);
    const std::vector<uint8_t> clearedSchedule = Zeroed(kJobRecScheTask, sourceSchedule);
    // Shows that the source really held something to clear. Without this the comparison below
    // would also pass if the schedule had never had a password.
    EXPECT_NE(sourceSchedule, clearedSchedule);
    EXPECT_EQ(std::vector<uint8_t>(ctrl.begin() + at, ctrl.begin() + at + kJobCtrlScheduleSize),
              clearedSchedule);
    EXPECT_EQ(result, 0u);
    // 1700000000 went in; an exported job has all bits set here and not zero, while its last
    // result is zero.
    EXPECT_EQ(start, ~uint64_t{0});
    const _JOB_PROCESS_INFO noProcess{};
    EXPECT_EQ(std::memcmp(&rec.process, &noProcess, sizeof(noProcess)), 0);
    const uint8_t noGuid[16] = {};
    EXPECT_EQ(std::memcmp(rec.currentHistoryGuid, noGuid, 16), 0);
    // The name belongs to the job and not to its run, so it stays.
    EXPECT_STREQ(rec.name, "nightly");

    // The stored records went with their secrets cleared, nothing else
    // changed; the source still has them.
    const std::vector<uint8_t> source = BlobOn(m_db->Path(), "SELECT job_oper_buf FROM jobs_data");
    const std::vector<uint8_t> cleared = Zeroed(kJobRecVDMerge, source);
    // The same guard as for the schedule: the source must still hold the password, which also
    // shows that the export did not clear it in the jobs database.
    EXPECT_NE(source, cleared);
    EXPECT_EQ(BlobOn(target, "SELECT job_oper_buf FROM jobs_data"), cleared);
    EXPECT_EQ(
        SqlOn(target, "SELECT job_guid, job_unc_guid, job_oper_code, job_type FROM jobs_data"),
        std::string(kJob) + "|" + kShare + "|2|1");
    EXPECT_EQ(SqlOn(target, "SELECT job_unc_guid FROM jobs_unc"), kShare);
    const std::vector<uint8_t> share = BlobOn(
        m_db->Path(),
        std::string("SELECT job_unc_buf FROM jobs_unc WHERE job_unc_guid = '") + kShare + "'");
    // The share's item is compared with its cleared form, so path and user must have come over
    // unchanged and only the secrets are gone.
    EXPECT_EQ(BlobOn(target, "SELECT job_unc_buf FROM jobs_unc"), Zeroed(kJobRecUncItem, share));
    EXPECT_NE(share, Zeroed(kJobRecUncItem, share));
}

TEST_F(DataLists, ExportReplacesOnlyAJobsDatabase) {
    ORV_REQUIRE_TOOL("sqlite3", "sha256sum");
    AddRunningJob(kJob, kShare);
    const std::string target = m_dir / "export.db";
    // With no list of shares only the jobs are exported. The job names kShare although no such
    // share is stored here, and that does not stop the export.
    ASSERT_EQ(Export(target, nullptr), 0u);
    // A second export replaces the first whole.
    ASSERT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataDelete, nullptr, kJob, nullptr, nullptr, 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    AddRunningJob(kJob2, kShare);
    ASSERT_EQ(Export(target, nullptr), 0u);
    // Only the second job is found, so the new export took the place of the old file and was not
    // added to it.
    EXPECT_EQ(SqlOn(target, "SELECT job_guid FROM jobs_data"), kJob2);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Only the owner may read or write the exported file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Not a jobs database, or a link: left as it is.
    const std::string other = m_dir / "notes.txt";
    ASSERT_TRUE(plat::testing::WriteFile(other, "keep me\n"));
    const std::string link = m_dir / "link.db";
    // The link leads to a good jobs database that an export could replace, so the refusal can only
    // come from its being a link.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string targetSum = Sha256(target);
    for (const std::string& t : {other, link}) {
        EXPECT_EQ(Export(t, nullptr), kJdbErrCannotOpen) << t;
    }
    EXPECT_EQ(plat::testing::ReadFile(other), "keep me\n");
    struct stat lst {};
    // lstat looks at the link itself, where stat would follow it and report the file behind it.
    ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    // The file behind the link was not written through it either.
    EXPECT_EQ(Sha256(target), targetSum);
    // No temporary file stays behind.
    std::string left;
    // grep ends with 1 when it finds nothing, which is the wanted case here, so "|| true" keeps
    // the command from counting as failed. The dash in the pattern keeps export.db itself out of
    // the result.
    RunShellStdout("ls -A " + Quote(m_dir.path()) + " | grep export- || true", &left);
    EXPECT_EQ(left, "");
}

TEST_F(DataLists, ExportedJobsComeBackByImport) {
    REQUIRE_SQLITE3();
    AddShare(kShare);
    AddRunningJob(kJob, kShare);
    const std::string target = m_dir / "export.db";
    std::vector<std::string> shares;
    ASSERT_EQ(Export(target, &shares), 0u);
    // The job has to go first, since an import of a job that is already there ends with
    // kJdbErrExists. The share is left in place on purpose.
    ASSERT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataDelete, nullptr, kJob, nullptr, nullptr, 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    uint32_t count = 0;
    ASSERT_EQ(Import(target, 0, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Sql("SELECT job_guid, job_unc_guid, job_oper_code FROM jobs_data"),
              std::string(kJob) + "|" + kShare + "|2");
    // The share is there already: the share import's row fails, the rest
    // stands.
    _STUB_JOB_QUERY_UNC_INFO uncQuery{};
    _STUB_FILE_INFO file{};
    std::snprintf(file.path, sizeof(file.path), "%s", target.c_str());
    // A share already present is treated more mildly than a job: the call still returns 0 and the
    // row is just not counted, while a job imported twice gives kJdbErrExists as the result.
    EXPECT_EQ(m_db->RwActionList_Unc(StubJobDb_Data::kUncImport, nullptr, &uncQuery, nullptr, &file,
                                     0, nullptr, false),
              0u);
    EXPECT_EQ(uncQuery.count, 0u);
    EXPECT_EQ(Sql("SELECT count(*) FROM jobs_unc"), "1");
}

// A backup job from another file keeps the commands it would run before
// and after the backup, but its control record says nobody here has
// confirmed them; a job without commands gets no such mark.
TEST_F(DataLists, ImportedBackupsKeepTheirCommandsUnconfirmed) {
    REQUIRE_SQLITE3();
    using B = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
    // Makes a stored act 833 record with the given command to run before the backup. The act's
    // record is raw bytes, so its fields are reached by offsets, and the key must be the guid of
    // the row the result goes into.
    auto storedBackup = [](const char* before, const char* key) {
        B act{};
        std::snprintf(reinterpret_cast<char*>(act.raw + B::kOffTarget + 165), 1024, "/backups/b");
        std::snprintf(reinterpret_cast<char*>(act.raw + B::kOffArchiveName), 80, "Nightly");
        std::snprintf(reinterpret_cast<char*>(act.raw + B::kOffStartedCmdBefore), B::kCmdSize, "%s",
                      before);
        uint8_t* job = nullptr;
        EXPECT_EQ(Stub_JobSupp_JdbOp_FillJobFromInfo(nullptr, 833, &act, &job, key, nullptr), 0u);
        return Stored(job);
    };
    const std::vector<uint8_t> withCommands = storedBackup("/bin/rm -rf /srv", kJob2);
    const std::vector<uint8_t> without = storedBackup("", kJob);
    const std::string file = m_dir / "backup.db";
    // Both jobs have the same control record, so a difference in flags after the import can only
    // come from their operations. Code 0 is the stored form of act 833.
    const std::string script =
        "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);"
        "INSERT INTO jobs_base VALUES(" +
        SqlBlob(BaseControl(0x0F01)) + ");" + StubJobDb_Data::kCreateJobsData + ";" +
        StubJobDb_Data::kCreateJobsUnc + ";" + StubJobDb_Data::kCreateJobsZuv +
        ";"
        "INSERT INTO jobs_data(job_guid, job_data_ctrl_buf, job_oper_code, job_oper_buf, "
        "job_type) VALUES('" +
        std::string(kJob2) + "', " + SqlBlob(Control()) + ", 0, " + SqlBlob(withCommands) +
        ", 0), ('" + kJob + "', " + SqlBlob(Control()) + ", 0, " + SqlBlob(without) + ", 0);";
    ASSERT_EQ(SqliteScript(file, script), 0);
    uint32_t count = 0;
    ASSERT_EQ(Import(file, 0, &count), 0u);
    EXPECT_EQ(count, 2u);
    const std::vector<uint8_t> in =
        BlobOn(m_db->Path(),
               "SELECT job_oper_buf FROM jobs_data WHERE job_guid = '" + std::string(kJob2) + "'");
    // The command is kept byte for byte; the import notes its doubt only in the control record.
    EXPECT_EQ(in, withCommands);
    auto flagsOf = [&](const char* guid) {
        const std::vector<uint8_t> ctrl =
            BlobOn(m_db->Path(), "SELECT job_data_ctrl_buf FROM jobs_data WHERE job_guid = '" +
                                     std::string(guid) + "'");
        _JOB_DATA_CONTROL_INFO c{};
        EXPECT_EQ(ctrl.size(), sizeof c);
        // Copies no more than the BLOB holds, so a record of the wrong size fails the check above
        // without being read past its end.
        std::memcpy(&c, ctrl.data(), std::min(ctrl.size(), sizeof c));
        return c.flags;
    };
    EXPECT_NE(flagsOf(kJob2) & kJobCtrlFlagCommandsUnconfirmed, 0);
    EXPECT_EQ(flagsOf(kJob) & kJobCtrlFlagCommandsUnconfirmed, 0);
}

// jdb.db as a 14.00 engine left it, with two jobs and a share.
void Write1400File(const std::string& path) {
    // Both jobs get this same control record, already marked as locally keyed.
    std::vector<uint8_t> ctrl = Control();
    // A record already under the local key keeps its mark.
    job_keys::MarkLocalKeyed(job_keys::JobCtrl::kData, ctrl.data(), ctrl.size(), true);
    _JOB_UNC_CONTROL_INFO unc{};
    Stub_JobSupp_Jdb_InitJobUncControl(&unc);
    const std::vector<uint8_t> uncCtrl(reinterpret_cast<uint8_t*>(&unc),
                                       reinterpret_cast<uint8_t*>(&unc) + sizeof(unc));
    // The values are spread so that a mixed-up column shows: the first job has a share and fills
    // job_add_buf3, the second has no share and fills job_add_buf1 and job_add_buf4. The short
    // buffers are no valid stored records, so an upgrade passes only if it carries bytes over
    // without judging them.
    const std::string script =
        "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);"
        "INSERT INTO jobs_base VALUES(" +
        SqlBlob(BaseControl(0x0E00)) + ");" + StubJobDb_Data::kCreateJobsData + ";" +
        StubJobDb_Data::kCreateJobsUnc + ";" + StubJobDb_Data::kCreateJobsZuv +
        ";"
        "INSERT INTO jobs_data VALUES('" +
        kJob + "', '" + kShare + "', " + SqlBlob(ctrl) +
        ", 0, X'0102', 1, NULL, NULL, X'03', NULL);" + "INSERT INTO jobs_data VALUES('" + kJob2 +
        "', NULL, " + SqlBlob(ctrl) + ", 9, X'0405', 0, X'06', NULL, NULL, X'07');" +
        "INSERT INTO jobs_unc VALUES('" + kShare + "', " + SqlBlob(uncCtrl) + ", X'0809');";
    EXPECT_EQ(SqliteScript(path, script), 0);
}

// Sorted by guid, so two results compare as text whatever order the rows were written in. hex()
// prints nothing for a NULL, so a NULL and an empty BLOB look alike here.
constexpr const char* kRows =
    "SELECT job_guid, job_unc_guid, hex(job_data_ctrl_buf), job_oper_code, hex(job_oper_buf), "
    "job_type, hex(job_add_buf1), hex(job_add_buf2), hex(job_add_buf3), hex(job_add_buf4) FROM "
    "jobs_data ORDER BY job_guid";

TEST_F(DataLists, UpgradeCarriesTheRowsOfA1400File) {
    REQUIRE_SQLITE3();
    Write1400File(m_db->Path());
    const std::string rows = kRows;
    // Read with the sqlite3 program, which does not upgrade the file, so this is its state as the
    // old engine left it.
    const std::string before = Sql(rows);

    uint32_t act = 0;
    // There is no call for the upgrade itself; the first use of the database brings it about, here
    // a plain read of one job.
    ASSERT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataGet, nullptr, kJob2, nullptr, nullptr, 0,
                                  nullptr, &act, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    // The code 9 written by Write1400File is act 863.
    EXPECT_EQ(act, 863u);
    EXPECT_EQ(Sql(rows), before);
    EXPECT_EQ(Sql("SELECT job_unc_guid, hex(job_unc_buf) FROM jobs_unc"),
              std::string(kShare) + "|0809");
    std::string moved;
    // The name of the moved-aside file holds the old and the new version, 14.00 and 15.01.
    RunShellStdout("ls " + Quote(m_dir / "storage/jdb") + " | grep '^jdb_upgrade_1400_1501_'",
                   &moved);
    EXPECT_NE(moved, "");
    // The output of ls may have several lines, so only the first name is used. The old file must
    // still hold both of its jobs.
    EXPECT_EQ(SqlOn(m_dir / ("storage/jdb/" + moved.substr(0, moved.find('\n'))),
                    "SELECT count(*) FROM jobs_data"),
              "2");
}

}  // namespace

namespace {

TEST_F(DataLists, ShareListsGiveItemsAsTheirControlRecordsName) {
    REQUIRE_SQLITE3();
    _STUB_JOB_QUERY_UNC_INFO query{};
    // No database yet.
    EXPECT_EQ(m_db->RwActionList_Unc(StubJobDb_Data::kUncList, nullptr, &query, nullptr, nullptr, 0,
                                     nullptr, true),
              kJdbErrCannotOpen);
    const char* second = "0b8f6f10-1111-4c2e-8a66-12ab34cd5600";
    AddShare(kShare, "office");
    AddShare(second);
    // A row whose control record is cut short is left out of lists.
    Sql("INSERT INTO jobs_unc VALUES('0b8f6f10-1111-4c2e-8a66-12ab34cd5601', zeroblob(1111), "
        "X'00')");

    // The table has three rows, of which two can be converted. A list therefore gives 2 and a
    // count gives 3, skipping one with a limit of one gives 1, and asking for one guid gives 1.
    struct Case {
        bool passwords;
        uint8_t flags;
        uint32_t limit;
        uint32_t skip;
        bool byGuid;
        uint32_t count;
    } cases[] = {
        {false, 0, 0, 0, false, 2},
        {true, 0, 0, 0, false, 2},
        {false, kJobUncQueryCountOnly, 0, 0, false, 3},  // counts rows, converts none
        {false, 0, 1, 1, false, 1},
        {true, 0, 0, 0, true, 1},
    };
    for (const Case& c : cases) {
        _STUB_JOB_QUERY_UNC_INFO q{};
        q.flags = c.flags;
        q.maxItems = c.limit;
        q.skipItems = c.skip;
        if (c.byGuid) {
            ASSERT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(kShare, &q.guid));
        }
        // The last argument alone decides whether passwords come back; path and user are given
        // either way.
        ASSERT_EQ(m_db->RwActionList_Unc(StubJobDb_Data::kUncList, nullptr, &q, nullptr, nullptr, 0,
                                         nullptr, c.passwords),
                  0u);
        EXPECT_EQ(q.count, c.count);
        if ((c.flags & kJobUncQueryCountOnly) != 0) {
            EXPECT_EQ(q.items, nullptr);
            continue;
        }
        ASSERT_NE(q.items, nullptr);
        for (uint32_t i = 0; i < q.count; ++i) {
            const _STUB_JOB_UNC_ITEM& item = q.items[i];
            EXPECT_STREQ(item.path, "//server/share");
            EXPECT_STREQ(item.credentials.smb.smbUser, "backup");
            EXPECT_STREQ(item.credentials.smb.smbPassword, c.passwords ? kSharePassword : "");
        }
        if (c.byGuid) {
            // The stored item was made without a name, so "office" can only come from the control
            // record.
            EXPECT_STREQ(q.items[0].name, "office");
        }
        // Each list hands out its own items, so they are released before the next case.
        Stub_JobSupp::Stub_JobSupp_ReleaseJobUncItems(&q);
    }
}

TEST_F(DataLists, JobListCountsWhatItsStatementSelects) {
    REQUIRE_SQLITE3();
    _STUB_JOB_QUERY_INFO query{};
    query.flags = kJobQueryCountOnly;
    EXPECT_EQ(m_db->RwActionList_Data(StubJobDb_Data::kDataList, nullptr, &query, nullptr, 0,
                                      nullptr, false),
              kJdbErrCannotOpen);
    // Five jobs over four acts, both types, with and without a share, so that the selections below
    // give different counts. They are stored with the codes 0, 1, 2, 0 and 9 and with types one
    // lower than given here.
    const struct {
        const char* guid;
        uint32_t act;
        uint32_t type;
        const char* share;
    } jobs[] = {
        {"00000000-0000-0000-0000-0000000000a1", 833, 1, kShare},
        {"00000000-0000-0000-0000-0000000000a2", 836, 2, nullptr},
        {"00000000-0000-0000-0000-0000000000a3", 858, 1, kShare},
        {"00000000-0000-0000-0000-0000000000a4", 833, 2, nullptr},
        {"00000000-0000-0000-0000-0000000000a5", 863, 1, nullptr},
    };
    for (const auto& j : jobs) {
        ASSERT_EQ(AddJob(j.guid, j.act, j.type, j.share), 0u);
    }
    // Each case states a selection twice, once as a query and once as SQL over the stored values.
    // For example act 833 with type 2 is code 0 with job_type 1 and finds only the job ending in
    // a4. An act without a code, such as 1000, becomes 65535 and finds nothing.
    struct Case {
        std::vector<uint32_t> acts;
        uint32_t type;
        bool byShare;
        uint32_t limit;
        uint32_t skip;
        const char* where;  // the same selection typed for sqlite3
    } cases[] = {
        {{}, 0, false, 0, 0, ""},
        {{833, 836}, 0, false, 0, 0, "WHERE job_oper_code IN (0, 1)"},
        {{833, 0, 858}, 0, false, 0, 0, "WHERE job_oper_code = 0"},  // the list ends at 0
        {{833}, 2, false, 0, 0, "WHERE job_oper_code = 0 AND job_type = 1"},
        {{}, 1, true, 0, 0, "WHERE job_unc_guid IS NOT NULL AND job_type = 0"},
        {{}, 0, false, 2, 0, "LIMIT 2"},
        {{}, 0, false, 2, 4, "LIMIT 2 OFFSET 4"},
        {{1000}, 0, false, 0, 0, "WHERE job_oper_code = 65535"},
    };
    for (const Case& c : cases) {
        _STUB_JOB_QUERY_INFO q{};
        q.flags = kJobQueryCountOnly;
        // The rest of actCodes stays zero, which ends the list. Left empty, it selects every act,
        // just as zero for type, limit and skip means no restriction.
        for (size_t i = 0; i < c.acts.size(); ++i) {
            q.actCodes[i] = c.acts[i];
        }
        q.jobType = c.type;
        if (c.byShare) {
            ASSERT_TRUE(Stub_JobSupp::Stub_JobSupp_Str2JobGuid(kShare, &q.uncGuid));
        }
        q.maxItems = c.limit;
        q.skipItems = c.skip;
        ASSERT_EQ(m_db->RwActionList_Data(StubJobDb_Data::kDataList, nullptr, &q, nullptr, 0,
                                          nullptr, false),
                  0u)
            << c.where;
        // The selection sits in a subquery so that LIMIT works on rows before they are counted.
        // "LIMIT 2 OFFSET 4" over five jobs gives 1; put directly behind count(*), it would act on
        // the single row of the result.
        EXPECT_EQ(
            std::to_string(q.count),
            Sql(std::string("SELECT count(*) FROM (SELECT * FROM jobs_data ") + c.where + ")"))
            << c.where;
        _STUB_JOB_INFO* items = q.items;  // packed: read by value
        EXPECT_EQ(items, nullptr);
    }
}

TEST_F(DataLists, JobListItems) {
    REQUIRE_SQLITE3();
    AddShare(kShare);
    AddRunningJob(kJob, kShare);
    // A row whose control record no reader takes is left out.
    ASSERT_EQ(AddJob(kJob2, 858, 1), 0u);
    Sql(std::string("UPDATE jobs_data SET job_data_ctrl_buf = zeroblob(2327) WHERE job_guid = '") +
        kJob2 + "'");
    _STUB_JOB_QUERY_INFO q{};
    // Asks for the operation of each job as well, which is what fills operRecord below.
    q.flags = kJobQueryFillOperation;
    const uint32_t rc =
        m_db->RwActionList_Data(StubJobDb_Data::kDataList, nullptr, &q, nullptr, 0, nullptr, false);
    ASSERT_EQ(rc, 0u);
    const uint32_t count = q.count;  // packed fields: read by value
    _STUB_JOB_INFO* items = q.items;
    // The second row is passed over without an error, so one bad record does not cost the caller
    // the others.
    ASSERT_EQ(count, 1u);
    ASSERT_NE(items, nullptr);
    EXPECT_STREQ(items[0].name, "nightly");
    const uint32_t act = items[0].operActCode;
    const uint32_t type = items[0].jobType;
    void* record = items[0].operRecord;
    EXPECT_EQ(act, 858u);
    // The type is given back as 2 although it lies in the file as 1.
    EXPECT_EQ(type, 2u);
    ASSERT_NE(record, nullptr);
    // Prepared for its run by this process: "Preparing run", its history
    // entry current.
    const uint32_t state = items[0].state;
    EXPECT_EQ(state, kJobStatePreparing);
    // Copied out as bytes, since the field lies in a packed record.
    uint8_t history[16];
    std::memcpy(history, &items[0].lastHistoryGuid, 16);
    EXPECT_EQ(history[0], 0x42);
    // The operation comes back, its password only when wished.
    const auto* selector = static_cast<const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(record);
    EXPECT_STREQ(selector->location.path, "/backups/a");
    EXPECT_STREQ(selector->password, "");
    // Frees the items and sets the query's pointer to null, as the check after it shows. The
    // record and selector pointers must not be used from here on.
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&q, nullptr);
    items = q.items;
    EXPECT_EQ(items, nullptr);
}

}  // namespace

namespace {

TEST_F(DataLists, HyperVJobsOfAnotherMachineAreLeftOutOfCodeLists) {
    REQUIRE_SQLITE3();
    // Fills the whole machine guid with one repeated byte, which is enough to tell machines apart
    // and can be matched by a plain memset in the query.
    auto stored836 = [](uint8_t machine, const char* key) {
        _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO info{};
        std::memset(
            reinterpret_cast<uint8_t*>(&info) + _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffMachineGuid,
            machine, sizeof(_GUID));
        uint8_t* job = nullptr;
        EXPECT_EQ(Stub_JobSupp_JdbOp_FillJobFromInfo(nullptr, 836, &info, &job, key, nullptr), 0u);
        return job != nullptr ? Stored(job) : std::vector<uint8_t>{};
    };
    const char* a = "00000000-0000-0000-0000-0000000000b1";
    const char* b = "00000000-0000-0000-0000-0000000000b2";
    const char* c = "00000000-0000-0000-0000-0000000000b3";
    std::vector<uint8_t> ofA = stored836(0x11, a);
    std::vector<uint8_t> ofB = stored836(0x22, b);
    ASSERT_FALSE(ofA.empty());
    ASSERT_EQ(AddJob(a, 836, 1, nullptr, ofA), 0u);
    ASSERT_EQ(AddJob(b, 836, 1, nullptr, ofB), 0u);
    // An operation that cannot be read is not judged.
    ASSERT_EQ(AddJob(c, 836, 1, nullptr, {1, 2, 3}), 0u);
    // The job with the unreadable operation is in every count. For machine 0x11 that makes 2 with
    // its own job, for the unknown 0x33 just 1. A zero guid asks for no machine and gives all 3,
    // and so does a machine without an act code, since the filter works only in lists by code.
    struct Case {
        uint32_t act;
        uint8_t machine;
        uint32_t count;
    } cases[] = {{836, 0x11, 2}, {836, 0x22, 2}, {836, 0x33, 1}, {836, 0, 3}, {0, 0x11, 3}};
    for (const Case& k : cases) {
        _STUB_JOB_QUERY_INFO q{};
        q.flags = kJobQueryCountOnly;
        q.actCodes[0] = k.act;
        std::memset(&q.hyperVGuid, k.machine, sizeof(q.hyperVGuid));
        ASSERT_EQ(m_db->RwActionList_Data(StubJobDb_Data::kDataList, nullptr, &q, nullptr, 0,
                                          nullptr, false),
                  0u);
        const uint32_t count = q.count;
        EXPECT_EQ(count, k.count) << int(k.machine) << " act " << k.act;
    }
}

}  // namespace

namespace {

// The upgrade cut after its k-th write, k swept: the next open finds the old
// file or the carried-over one, never a file without the rows.
TEST_F(DataLists, UpgradeCutAfterEveryWrite) {
    REQUIRE_SQLITE3();
    const std::string folder = m_dir / "storage/jdb";
    Write1400File(m_db->Path());
    // What every round must end with, whether the upgrade was cut or not.
    const std::string before = Sql(kRows);
    bool finished = false;
    uint64_t cuts = 0;
    // The sweep ends by itself at the first k the upgrade gets through without being cut. The
    // bound of 200 only keeps it from running on, and the check after the loop fails if it is
    // reached.
    for (uint64_t k = 1; k < 200 && !finished; ++k) {
        // The pattern stands outside the quotes so that the shell expands it. It also takes away
        // moved-aside files of the round before, which could otherwise supply rows the cut upgrade
        // had lost.
        plat::testing::RunShell("rm -f " + Quote(folder) + "/jdb*");
        Write1400File(m_db->Path());
        // The cut ends the process, so the upgrade runs in a child and the test lives on to look
        // at the files left behind.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            plat::ArmPowerCut(k);
            // The child opens the database through an object of its own, and leaves by _exit so
            // that none of the test program's clean-up runs twice.
            StubJobDb_Data db(true, nullptr);
            uint32_t act = 0;
            const uint32_t rc =
                db.RwAction_Data(StubJobDb_Data::kDataGet, nullptr, kJob2, nullptr, nullptr, 0,
                                 nullptr, &act, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
            ::_exit(rc == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        // 0 means the upgrade finished within k writes, the power cut's status that it was
        // stopped. The child's own 1 means the read failed without a cut, which is an error for
        // any k.
        ASSERT_TRUE(code == 0 || code == plat::kPowerCutExitStatus) << "k " << k << ": " << code;
        finished = code == 0;
        cuts += finished ? 0 : 1;
        // The next use finds every row: the upgrade done then if not before.
        uint32_t act = 0;
        ASSERT_EQ(m_db->RwAction_Data(StubJobDb_Data::kDataGet, nullptr, kJob2, nullptr, nullptr, 0,
                                      nullptr, &act, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr),
                  0u)
            << "k " << k;
        EXPECT_EQ(Sql(kRows), before) << "k " << k;
        CheckFile();
        // Stops at the first k that fails, before the next round deletes the files.
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_TRUE(finished);
    // Guards the sweep itself: if the cuts never took effect, the first round would finish and
    // nothing would have been tested.
    EXPECT_GT(cuts, 3u);
}

}  // namespace

namespace {

// Accounts: the list converts every row it can, an import from another
// file carries them over and refuses a file with one it cannot read.
TEST_F(DataLists, AccountListAndImport) {
    ORV_REQUIRE_TOOL("sqlite3", "sha256sum");
    const char* guids[] = {"00000000-0000-0000-0000-0000000000c1",
                           "00000000-0000-0000-0000-0000000000c2"};
    for (const char* guid : guids) {
        _STUB_JOB_ZUV_ITEM item{};
        item.credentials.kind = kZuvAccountBo;  // its user and password lie as a share's
        std::snprintf(item.credentials.smb.smbUser, sizeof(item.credentials.smb.smbUser), "mailer");
        std::snprintf(item.credentials.smb.smbPassword, sizeof(item.credentials.smb.smbPassword),
                      "%s", kSharePassword);
        uint8_t* job = nullptr;
        ASSERT_EQ(Stub_JobSupp_JdbOp_ZuvItem_FillJobFromInfo(nullptr, &item, &job, guid), 0u);
        std::vector<uint8_t> stored = Stored(job);
        _JOB_ZUV_CONTROL_INFO ctrl{};
        Stub_JobSupp_Jdb_InitJobZuvControl(&ctrl);
        job_keys::MarkLocalKeyed(job_keys::JobCtrl::kZuv, &ctrl, sizeof(ctrl), true);
        uint8_t* c = reinterpret_cast<uint8_t*>(&ctrl);
        uint8_t* i = stored.data();
        uint32_t length = static_cast<uint32_t>(stored.size());
        ASSERT_EQ(m_db->RwAction_Zuv(StubJobDb_Data::kZuvAdd, nullptr, guid, &c, sizeof(ctrl), &i,
                                     &length),
                  0u);
    }
    // The same list twice: the user comes back both times, the password only when asked for.
    for (bool passwords : {false, true}) {
        _STUB_JOB_QUERY_ZUV_INFO q{};
        ASSERT_EQ(m_db->RwActionList_Zuv(StubJobDb_Data::kZuvList, nullptr, &q, nullptr, 0, nullptr,
                                         passwords),
                  0u);
        ASSERT_EQ(q.count, 2u);
        ASSERT_NE(q.items, nullptr);
        EXPECT_STREQ(q.items[1].credentials.smb.smbUser, "mailer");
        EXPECT_STREQ(q.items[1].credentials.smb.smbPassword, passwords ? kSharePassword : "");
        Stub_JobSupp::Stub_JobSupp_ReleaseJobZuvItems(&q);
    }

    // Another jobs database with the accounts, made by copying ours.
    const std::string other = m_dir / "accounts.db";
    ASSERT_EQ(plat::testing::RunShell("cp " + Quote(m_db->Path()) + " " + Quote(other)), 0);
    // New guids are needed because the copy would otherwise hold the same accounts as ours.
    // "0000c" occurs once in each, so the one ending in c1 becomes d1.
    SqlOn(other, "UPDATE jobs_zuv SET job_zuv_guid = replace(job_zuv_guid, '0000c', '0000d')");
    _STUB_FILE_INFO file{};
    std::snprintf(file.path, sizeof(file.path), "%s", other.c_str());
    _STUB_JOB_QUERY_ZUV_INFO q{};
    ASSERT_EQ(
        m_db->RwActionList_Zuv(StubJobDb_Data::kZuvImport, nullptr, &q, &file, 0, nullptr, false),
        0u);
    // Both rows count, and together with our own two the table then has four.
    EXPECT_EQ(q.count, 2u);
    EXPECT_EQ(Sql("SELECT count(*) FROM jobs_zuv"), "4");
    // Imported records are not under our key: their marks are cleared.
    EXPECT_EQ(Sql("SELECT job_zuv_guid, hex(substr(job_zuv_ctrl_buf, 9, 1)) FROM jobs_zuv ORDER "
                  "BY job_zuv_guid"),
              "00000000-0000-0000-0000-0000000000c1|01\n00000000-0000-0000-0000-0000000000c2|01\n"
              "00000000-0000-0000-0000-0000000000d1|00\n00000000-0000-0000-0000-0000000000d2|00");

    const std::string before = Sha256(m_db->Path());
    // The accounts are renamed again, since d1 and d2 are now in our database and would be met as
    // duplicates. Only the second row is spoiled, so the good first one has to be taken back as
    // well.
    SqlOn(other,
          "UPDATE jobs_zuv SET job_zuv_guid = replace(job_zuv_guid, '0000d', '0000e');"
          "UPDATE jobs_zuv SET job_zuv_buf = X'00' WHERE rowid = 2");
    // A fresh query, because q still holds the count of 2 from the import before.
    _STUB_JOB_QUERY_ZUV_INFO bad{};
    EXPECT_EQ(
        m_db->RwActionList_Zuv(StubJobDb_Data::kZuvImport, nullptr, &bad, &file, 0, nullptr, false),
        kJdbErrDataVersion);
    EXPECT_EQ(bad.count, 0u);
    // Neither the good row nor anything else of the refused file is left in the database.
    EXPECT_EQ(Sha256(m_db->Path()), before);
}

}  // namespace
