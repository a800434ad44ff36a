// The common core of the job databases against the sqlite3 command-line
// tool: the files it makes, the states a file can be found in, the hot
// journal a killed writer leaves, foreign files, exports and value reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db.h"
#include "entry/job/tests/core_test_db.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using core_test::ControlHex;
using core_test::ControlOf;
using core_test::DataFolder;
using core_test::ItemsDb;
using core_test::Sql;
namespace fs = std::filesystem;

// Gives bare names, subfolders included, without going down into them. Sorting is needed because
// directory_iterator promises no order, and a missing folder makes it throw.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The moved-aside files of the folder.
std::vector<std::string> MovedAside(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& n : FilesIn(folder)) {
        // The prefix test takes in more than backups: a leftover "jdb.db-journal" also starts with
        // "jdb" and differs from "jdb.db", so it would spoil the counts taken from this list just
        // as a second backup would.
        if (n != "jdb.db" && n.rfind("jdb", 0) == 0) {
            out.push_back(n);
        }
    }
    return out;
}

// Keeps the permission bits with setuid, setgid and sticky, so a stray special bit fails a
// comparison with 0600 or 0700. A path that cannot be read gives -1, which equals no mode.
int ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class JobDbCoreTest : public ::testing::Test {
protected:
    void SetUp() override { ORV_REQUIRE_TOOL("sqlite3"); }
    void TearDown() override {
        // Some tests end with no database in place. Without this guard the sqlite3 tool would
        // start on an empty database and answer "ok", which would prove nothing.
        if (fs::exists(m_data.db)) {
            EXPECT_EQ(Sql(m_data.db, "PRAGMA integrity_check"), "ok");
        }
    }
    // A fixture file at the jobs database's place, made by sqlite3.
    void Plant(const std::string& sql) {
        // sqlite3 makes a missing file but not its missing parent folders, so the folder has to
        // come first.
        fs::create_directories(m_data.jobs);
        int status = 0;
        Sql(m_data.db, sql, &status);
        // A fatal assertion in a helper leaves just the helper; the test that called Plant runs on
        // and reports its own failures after this one.
        ASSERT_EQ(status, 0) << sql;
    }
    std::string Log() { return plat::testing::ReadFile(m_data.data + "/jobs_db.log"); }

    DataFolder m_data;
};

TEST_F(JobDbCoreTest, FirstWriteMakesPrivateFolderSchemaAndControlRecord) {
    {
        ItemsDb db;
        // No open call comes before it: a single row write has to make the folder, the file, both
        // tables and the control record by itself.
        ASSERT_EQ(db.AddItem("one"), 0u);
    }
    // The schema is compared as one text, so an extra table or index, a changed column type or a
    // lost NOT NULL fails here, and so does jobs_base being made after core_items.
    EXPECT_EQ(Sql(m_data.db, ".schema"),
              "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL);\n"
              "CREATE TABLE core_items(id INTEGER PRIMARY KEY, name TEXT NOT NULL);");
    EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData));
    EXPECT_EQ(Sql(m_data.db, "SELECT name FROM core_items"), "one");
    // 1 is SQLite's full auto-vacuum. The setting has to be made before the first table exists,
    // since a later change takes effect only with a VACUUM, so this also checks the order of the
    // steps that make the file.
    EXPECT_EQ(Sql(m_data.db, "PRAGMA auto_vacuum"), "1");
    EXPECT_EQ(ModeOf(m_data.jobs), 0700);
    EXPECT_EQ(ModeOf(m_data.db), 0600);
    const std::string log = Log();
    EXPECT_NE(log.find("Jobs service started, start time: "), std::string::npos) << log;
    EXPECT_NE(log.find("Current database version: 15.01"), std::string::npos) << log;
}

TEST_F(JobDbCoreTest, ReadOnlyOpenOfMissingFileFailsWithoutMakingOne) {
    ItemsDb db;
    sqlite3* h = nullptr;
    // This call and the one below differ in the third flag alone. Both must fail with the same
    // code, and neither may leave an empty file behind, as a plain sqlite3_open followed by a
    // write would.
    EXPECT_EQ(db.OpenLockDb(&h, true, false, true, false, nullptr, nullptr), kJdbErrCannotOpen);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(db.OpenLockDb(&h, true, false, false, false, nullptr, nullptr), kJdbErrCannotOpen);
    EXPECT_FALSE(fs::exists(m_data.db));
}

// The states a file can be met in, made by sqlite3, opened read-only as the
// first read of a process does.
TEST_F(JobDbCoreTest, FileStates) {
    // One row per state. Where moved is set, the planted file must turn up unchanged under a new
    // name; where it is null the file must stay where it is, and a nonzero result further demands
    // that not one byte of it changes.
    struct Case {
        const char* name;
        std::string plant;     // sqlite3 statements making the file
        uint32_t result;       // of the read-only open
        const char* moved;     // prefix of the moved-aside name, or null
        const char* items;     // the items afterwards
        uint32_t upgradeFrom;  // major handed to the upgrade, 0 for none
        std::string control;   // the control record afterwards
    };
    // Ends with a semicolon so that the statements from blob can be appended directly.
    const std::string items =
        std::string(core_test::kItemsTable) + "; INSERT INTO core_items(name) VALUES('a'),('b');";
    // Builds a control record of any size that is zero but for bytes 4 to 7, which hold the
    // version with its low byte first. For 0x0F01 byte 4 is 01, byte 5 is 0F and bytes 6 and 7 are
    // 00. Leaving the size free allows records one byte too short or too long.
    auto blob = [](size_t size, uint32_t version) {
        std::string hex;
        for (size_t i = 0; i < size; ++i) {
            const uint8_t b = i >= 4 && i < 8 ? uint8_t(version >> (8 * (i - 4))) : 0;
            // Two hex digits and the terminator.
            char t[3];
            std::snprintf(t, sizeof t, "%02X", b);
            hex += t;
        }
        return "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL); INSERT INTO jobs_base "
               "VALUES(x'" +
               hex + "');";
    };
    // A file with no jobs_base is adopted where it stands and keeps its rows. A record that is not
    // exactly 165 bytes, or has version 0, sends the file aside and an empty database takes its
    // place. Major 14 goes aside too, but its rows are carried over. Minor 15.00 is opened and
    // keeps its own version, while the newer major 16 is refused.
    const Case cases[] = {
        {"no jobs_base", items, 0, nullptr, "a,b", 0, ControlHex(kJobDbVersionData)},
        {"164-byte control", items + blob(164, 0x0F01), 0, "jdb_upgrade_2", "", 0,
         ControlHex(kJobDbVersionData)},
        {"166-byte control", items + blob(166, 0x0F01), 0, "jdb_upgrade_2", "", 0,
         ControlHex(kJobDbVersionData)},
        {"version 0", items + blob(165, 0), 0, "jdb_error_2", "", 0, ControlHex(kJobDbVersionData)},
        {"14.00", items + blob(165, 0x0E00), 0, "jdb_upgrade_1400_1501_2", "a,b", 14,
         ControlHex(kJobDbVersionData)},
        {"15.00", items + blob(165, 0x0F00), 0, nullptr, "a,b", 0, ControlHex(0x0F00)},
        {"16.00", items + blob(165, 0x1000), kJdbErrDbVersion, nullptr, "a,b", 0,
         ControlHex(0x1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so the database and backups of the case before must go, or
        // Plant would fail on existing tables and the count of moved files would be wrong.
        fs::remove_all(m_data.jobs);
        Plant(c.plant);
        // Taken before the first open. The same hash is later expected either of the refused file
        // in place or of the moved-aside one.
        const std::string before = plat::testing::Sha256Of(m_data.db);
        ItemsDb db;
        sqlite3* h = nullptr;
        EXPECT_EQ(db.OpenLockDb(&h, true, false, true, false, nullptr, nullptr), c.result);
        db.CloseDb(h);
        if (c.result != 0) {
            // A write is refused alike.
            EXPECT_EQ(db.AddItem("refused"), c.result);
        }
        EXPECT_EQ(db.upgradedFrom, c.upgradeFrom);
        // group_concat over no rows is NULL, which the tool prints as nothing, so "" in the table
        // means that core_items exists and is empty.
        EXPECT_EQ(Sql(m_data.db, "SELECT group_concat(name) FROM core_items"), c.items);
        EXPECT_EQ(ControlOf(m_data.db), c.control);
        // Opening must neither add a second record next to the planted one nor leave the table
        // without one.
        EXPECT_EQ(Sql(m_data.db, "SELECT count(*) FROM jobs_base"), "1");
        EXPECT_EQ(Sql(m_data.db, "PRAGMA integrity_check"), "ok");
        const std::vector<std::string> moved = MovedAside(m_data.jobs);
        if (c.moved == nullptr) {
            // The streamed front() is evaluated only when the expectation fails, and then the list
            // has an element.
            EXPECT_TRUE(moved.empty()) << moved.front();
            if (c.result != 0) {
                EXPECT_EQ(plat::testing::Sha256Of(m_data.db), before);
            }
            continue;
        }
        // Has to be a fatal check, because moved[0] is used from here on.
        ASSERT_EQ(moved.size(), 1u);
        // name_upgrade_1400_1501_YYYYMMDD_HHMMSS.db, the old file unchanged.
        EXPECT_EQ(moved[0].rfind(c.moved, 0), 0u) << moved[0];
        // The prefix ends with the "2" that begins the year, hence the minus one; the stamp takes
        // 15 characters and ".db" 3. For "jdb_upgrade_2" that is 13 - 1 + 15 + 3 = 30.
        EXPECT_EQ(moved[0].size(), std::strlen(c.moved) - 1 + 15 + 3) << moved[0];
        EXPECT_EQ(plat::testing::Sha256Of(m_data.jobs + "/" + moved[0]), before);
        EXPECT_EQ(ModeOf(m_data.jobs + "/" + moved[0]), 0600);
        if (c.upgradeFrom != 0) {
            EXPECT_EQ(db.upgradedPath, m_data.jobs + "/" + moved[0]);
        }
        // Nothing of the work is left beside them.
        EXPECT_EQ(FilesIn(m_data.jobs).size(), 2u);
    }
}

TEST_F(JobDbCoreTest, BackupNames) {
    struct tm when {};
    // tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024. The seconds
    // stay 0 and the stamp becomes 20240105_093000.
    when.tm_year = 124;
    when.tm_mon = 0;
    when.tm_mday = 5;
    when.tm_hour = 9;
    when.tm_min = 30;
    _JOB_BASE_CONTROL_INFO v14{};
    v14.version = 0x0E00;
    _JOB_BASE_CONTROL_INFO v0{};
    // The reason chooses the word: "upgrade" for kJdbErrDbVersion, "error" for kJdbErrDatabase,
    // none for 0. The versions appear when a record is given with the upgrade reason: 0x0E00 is 14
    // and 0, written 1400, and the new version follows as 1501. The last row has its dot in the
    // folder's name, which must not be taken for the start of an extension.
    struct Case {
        const _JOB_BASE_CONTROL_INFO* record;
        uint32_t reason;
        const char* path;
        const char* name;
    } const cases[] = {
        {&v14, kJdbErrDbVersion, "/j/jdb.db", "/j/jdb_upgrade_1400_1501_20240105_093000.db"},
        {nullptr, kJdbErrDbVersion, "/j/jdb.db", "/j/jdb_upgrade_20240105_093000.db"},
        {&v0, kJdbErrDatabase, "/j/jdb.db", "/j/jdb_error_20240105_093000.db"},
        {nullptr, 0, "/j/jdb.db", "/j/jdb_20240105_093000.db"},
        {nullptr, kJdbErrDatabase, "/j.d/jdb", "/j.d/jdb_error_20240105_093000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StubJobDb::FormatBackupName(c.path, c.record, kJobDbVersionData, c.reason, when),
                  c.name);
    }
}

TEST_F(JobDbCoreTest, BackupDbMovesTheFileAsideUnderItsName) {
    ItemsDb db;
    ASSERT_EQ(db.AddItem("a"), 0u);
    const std::string before = plat::testing::Sha256Of(m_data.db);
    _JOB_BASE_CONTROL_INFO record{};
    // The file was made with the current version, yet the name and the log must speak of 14.00:
    // BackupDb goes by the record it is handed, not by the one inside the file.
    record.version = 0x0E00;
    char name[1024] = "";
    ASSERT_EQ(db.BackupDb(&record, kJdbErrDbVersion, name), 0u);
    EXPECT_FALSE(fs::exists(m_data.db));
    EXPECT_EQ(std::string(name).rfind(m_data.jobs + "/jdb_upgrade_1400_1501_", 0), 0u) << name;
    EXPECT_EQ(plat::testing::Sha256Of(name), before);
    EXPECT_NE(Log().find("Backup database file '" + m_data.db + "' (version 14.00) to '" + name +
                         "' (due to error 0x11166): Success"),
              std::string::npos)
        << Log();
    // Nothing to move: the rename's failure, the name still given.
    name[0] = '\0';
    // The file went away with the first call, so this rename has nothing to work on. The buffer
    // was emptied first to show that the name comes from this call.
    EXPECT_NE(db.BackupDb(nullptr, kJdbErrDatabase, name), 0u);
    EXPECT_EQ(std::string(name).rfind(m_data.jobs + "/jdb_error_2", 0), 0u) << name;
    EXPECT_NE(Log().find("!!!Error: Backup database file"), std::string::npos);
    // The number after "line " is left out, so that edits to that source do not break the test.
    EXPECT_NE(Log().find("orvsdk/src/entry/job/job_db, line "), std::string::npos);
}

// A writer killed in the middle of a transaction leaves a hot journal; a
// read-only handle cannot roll it back (sqlite3 -readonly answers
// "readonly"), so the first read opens read-write once.
TEST_F(JobDbCoreTest, ReadAfterKilledWriterRollsTheHotJournalBack) {
    {
        ItemsDb db;
        ASSERT_EQ(db.AddItem("kept"), 0u);
    }
    const std::string clean = Sql(m_data.db, "SELECT group_concat(name) FROM core_items");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* h = nullptr;
        sqlite3_open(m_data.db.c_str(), &h);
        // SQLite keeps changed pages in its cache until commit. With a cache of one page it has to
        // write them to the file early, and before that it saves the old pages in the journal.
        // Without such a spill the kill would leave the database file as it was, with nothing to
        // roll back.
        sqlite3_exec(h, "PRAGMA cache_size = 1; BEGIN", nullptr, nullptr, nullptr);
        // Enough rows to spill pages into the file before the commit.
        for (int i = 0; i < 2000; ++i) {
            // Each name is 200 random bytes written as 400 hex digits, so the loop adds about 800
            // KB, far more than the cache holds.
            sqlite3_exec(h, "INSERT INTO core_items(name) VALUES(hex(randomblob(200)))", nullptr,
                         nullptr, nullptr);
        }
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The rest proves something only if the child died by the signal in mid-transaction and left
    // its journal, so both are fatal checks.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(m_data.db + "-journal"));
    int cli = 0;
    std::string out;
    plat::testing::RunShell("sqlite3 -readonly " + plat::testing::Quote(m_data.db) +
                                " 'SELECT count(*) FROM core_items'",
                            &out);
    // Confirms with the plain tool that the state is the intended one: a reader that may not write
    // fails here, so the success of OpenLockDb below must come from its own handling.
    EXPECT_NE(out.find("readonly"), std::string::npos) << out;
    (void)cli;

    ItemsDb db;
    sqlite3* h = nullptr;
    // The same flags as an ordinary read. The caller asks for no writing and must not notice that
    // a rollback took place.
    ASSERT_EQ(db.OpenLockDb(&h, true, false, true, false, nullptr, nullptr), 0u);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(db.Prepare(h, "SELECT group_concat(name) FROM core_items", &st), 0u);
    ASSERT_EQ(db.Step(st), SQLITE_ROW);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), clean);
    sqlite3_finalize(st);
    db.CloseDb(h);
    // The journal may be deleted or cut to zero length; in both states nothing is left to roll
    // back.
    EXPECT_FALSE(fs::exists(m_data.db + "-journal") && fs::file_size(m_data.db + "-journal") > 0);
    EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData));
}

TEST_F(JobDbCoreTest, GetDbDirFillsOnlyWhenPathAndTerminatorFit) {
    const size_t n = m_data.jobs.size();
    struct Case {
        // The folder's path of n characters needs n + 1 bytes. Size n is the telling case: the
        // characters fit but the terminator does not, and that has to count as not fitting.
        size_t size;
        bool fits;
    } const cases[] = {{n - 1, false}, {n, false}, {n + 1, true}, {1024, true}};
    for (const Case& c : cases) {
        // Filled with 'x' so that bytes GetDbDir did not write can be told from zeros it did.
        std::vector<char> out(c.size, 'x');
        EXPECT_EQ(StubJobDb::GetDbDir(out.data(), out.size(), false, false), c.fits) << c.size;
        // strnlen bounds the search, since a buffer left without a terminator would send strlen
        // past its end.
        EXPECT_EQ(std::string(out.data(), strnlen(out.data(), out.size())),
                  c.fits ? m_data.jobs : "")
            << c.size;
        if (!c.fits) {
            // On failure the whole buffer is zeroed, not just its first byte, so no part of a cut
            // path can be taken for a folder.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\0'), long(c.size));
        }
    }
    EXPECT_FALSE(StubJobDb::GetDbDir(nullptr, 10, false, false));
    // Fresh never makes the folder; create does, 0700.
    char out[1024];
    EXPECT_TRUE(StubJobDb::GetDbDir(out, sizeof out, true, true));
    EXPECT_FALSE(fs::exists(m_data.jobs));
    EXPECT_TRUE(StubJobDb::GetDbDir(out, sizeof out, true, false));
    EXPECT_EQ(ModeOf(m_data.jobs), 0700);
    // A folder for a file, or the folder itself.
    StubJobDb::CreateJobDir((m_data.jobs + "/a/b/file.db").c_str(), true);
    EXPECT_EQ(ModeOf(m_data.jobs + "/a/b"), 0700);
    EXPECT_FALSE(fs::exists(m_data.jobs + "/a/b/file.db"));
    StubJobDb::CreateJobDir((m_data.jobs + "/c").c_str(), false);
    EXPECT_EQ(ModeOf(m_data.jobs + "/c"), 0700);
    // A data folder with a trailing separator gives the same folder.
    _STUB_INIT_PARAMS params{};
    // With the slash at the end, simple joining would give a double separator. The answer has to
    // equal m_data.jobs character for character.
    std::snprintf(params.dataDirectory, sizeof params.dataDirectory, "%s/", m_data.data.c_str());
    CModelRoot::FreeStubInitParams();
    CModelRoot::KeepStubInitParams(&params);
    EXPECT_TRUE(StubJobDb::GetDbDir(out, sizeof out, false, true));
    EXPECT_EQ(std::string(out), m_data.jobs);
}

TEST_F(JobDbCoreTest, FolderThatCannotBeMadeFailsTheOpen) {
    // A file where the jobs folder's parent should be.
    fs::create_directories(m_data.data);
    ASSERT_TRUE(plat::testing::WriteFile(m_data.data + "/storage", "not a folder"));
    ItemsDb db;
    // The failed folder shows up as the ordinary open error. TearDown copes with this layout,
    // because fs::exists answers false for a path that leads through a plain file.
    EXPECT_EQ(db.AddItem("x"), kJdbErrCannotOpen);
}

TEST_F(JobDbCoreTest, GetDbValueCopiesWithinTheDestination) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // One column per kind of value, read by index below. 1099511627776 is 2 to the 40th, too large
    // for 32 bits, so a 64-bit read that passed through a 32-bit integer would show.
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT 'abcdefgh', x'0102030405', 7, 1099511627776, NULL, ''",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Room for four characters and the terminator: "abcdefgh" must come out as "abcd".
    char text[5];
    std::memset(text, 'z', sizeof text);
    StubJobDb::GetDbValue(st, 0, StubJobDb::kValueText, text, sizeof text, nullptr, nullptr);
    EXPECT_STREQ(text, "abcd");
    // No size: nothing is copied.
    char untouched[4] = {'q', 'q', 'q', 'q'};
    StubJobDb::GetDbValue(st, 0, StubJobDb::kValueText, untouched, 0, nullptr, nullptr);
    EXPECT_EQ(untouched[0], 'q');
    uint8_t* blob = nullptr;
    uint32_t blobSize = 0;
    // A blob goes the other way from text: no destination is passed, GetDbValue allocates one of
    // the right size and the caller frees it with delete[].
    StubJobDb::GetDbValue(st, 1, StubJobDb::kValueBlob, nullptr, 0, &blob, &blobSize);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blobSize, 5u);
    EXPECT_EQ(std::memcmp(blob, "\x01\x02\x03\x04\x05", 5), 0);
    delete[] blob;
    int32_t i32 = -1;
    int64_t i64 = -1;
    // The size is 0 here too and the value is still stored, so the size limits text and not
    // integers.
    StubJobDb::GetDbValue(st, 2, StubJobDb::kValueInt32, &i32, 0, nullptr, nullptr);
    StubJobDb::GetDbValue(st, 3, StubJobDb::kValueInt64, &i64, 0, nullptr, nullptr);
    EXPECT_EQ(i32, 7);
    EXPECT_EQ(i64, 1099511627776LL);
    // Null and empty columns leave every output as it was.
    for (int column : {4, 5}) {
        int32_t v = -1;
        std::memset(text, 'z', sizeof text);
        // The address of v serves as a marker that is compared and not read through. Had the call
        // cleared or replaced the pointer for an empty column, the last check would see it.
        blob = reinterpret_cast<uint8_t*>(&v);
        StubJobDb::GetDbValue(st, column, StubJobDb::kValueInt32, &v, 0, nullptr, nullptr);
        StubJobDb::GetDbValue(st, column, StubJobDb::kValueText, text, sizeof text, nullptr,
                              nullptr);
        StubJobDb::GetDbValue(st, column, StubJobDb::kValueBlob, nullptr, 0, &blob, &blobSize);
        EXPECT_EQ(v, -1);
        EXPECT_EQ(text[0], 'z');
        EXPECT_EQ(blob, reinterpret_cast<uint8_t*>(&v));
    }
    // Finalized first, because sqlite3_close refuses to close a connection that still has a
    // statement.
    sqlite3_finalize(st);
    sqlite3_close(h);
}

TEST_F(JobDbCoreTest, RowsCountOfTheMainTable) {
    ItemsDb db;
    ASSERT_EQ(db.AddItem("a"), 0u);
    ASSERT_EQ(db.AddItem("b"), 0u);
    sqlite3* h = nullptr;
    ASSERT_EQ(db.OpenLockDb(&h, true, false, true, false, nullptr, nullptr), 0u);
    // Starts at 1 so that the 0 checked below has to be written by the call.
    uint32_t error = 1;
    EXPECT_EQ(db.GetRowsCount(h, &error), 2u);
    EXPECT_EQ(error, 0u);
    db.CloseDb(h);
    // A file without the table: not found.
    sqlite3* mem = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &mem), SQLITE_OK);
    EXPECT_EQ(db.GetRowsCount(mem, &error), 0u);
    // The count is 0 both for an empty table and for a missing one; the error is what tells them
    // apart.
    EXPECT_EQ(error, kJdbErrNotFound);
    sqlite3_close(mem);
}

// Foreign files (imports) made by sqlite3: only plain tables of the expected
// columns in a file that passes quick_check are opened.
TEST_F(JobDbCoreTest, ForeignFiles) {
    // The name column lacks the NOT NULL of our own table and the file is still accepted, so the
    // check looks at the columns and not at their constraints.
    const std::string good =
        "CREATE TABLE core_items(id INTEGER PRIMARY KEY, name TEXT); "
        "INSERT INTO core_items(name) VALUES('a');";
    // The first trigger case also brings a table that is not expected, which alone would be
    // refused. The second one therefore puts a trigger on core_items with no extra table, so that
    // the trigger is the one reason left.
    struct Case {
        const char* name;
        std::string plant;
        uint32_t result;
    } const cases[] = {
        {"plain tables", good, 0},
        {"with our control table and an index",
         good + "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL); CREATE INDEX i ON "
                "core_items(name);",
         0},
        {"a view in the table's place",
         "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); CREATE VIEW core_items AS SELECT "
         "id, name FROM t;",
         kJdbErrDbVersion},
        {"a trigger",
         good + "CREATE TABLE log(x); CREATE TRIGGER tr AFTER INSERT ON core_items BEGIN INSERT "
                "INTO log VALUES(1); END;",
         kJdbErrDbVersion},
        {"a trigger on an expected table",
         good + "CREATE TRIGGER tr AFTER INSERT ON core_items BEGIN SELECT 1; END;",
         kJdbErrDbVersion},
        {"an unexpected column",
         "CREATE TABLE core_items(id INTEGER PRIMARY KEY, name TEXT, extra BLOB);",
         kJdbErrDbVersion},
        {"a missing column", "CREATE TABLE core_items(id INTEGER PRIMARY KEY);", kJdbErrDbVersion},
        {"an unexpected table", good + "CREATE TABLE other(x);", kJdbErrDbVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = m_data.dir / "foreign.db";
        fs::remove(file);
        int status = 0;
        Sql(file, c.plant, &status);
        ASSERT_EQ(status, 0);
        const std::string before = plat::testing::Sha256Of(file);
        // A made-up non-null handle: finding null after a refusal shows that OpenForeignDb cleared
        // it and did not just leave it alone.
        sqlite3* h = reinterpret_cast<sqlite3*>(1);
        EXPECT_EQ(StubJobDb::OpenForeignDb(file.c_str(), ItemsDb::Schema(), &h, nullptr), c.result);
        if (c.result == 0) {
            ASSERT_NE(h, nullptr);
            sqlite3_close_v2(h);
        } else {
            EXPECT_EQ(h, nullptr);
        }
        // Holds for accepted files as well. The file belongs to someone else, so checking it must
        // not change its header or its contents.
        EXPECT_EQ(plat::testing::Sha256Of(file), before);
    }
}

TEST_F(JobDbCoreTest, ForeignFileFailingQuickCheckIsRefused) {
    const std::string file = m_data.dir / "broken.db";
    int status = 0;
    // The small page size fixes where pages begin, and 500 names of 80 hex digits make about 40
    // KB, so the table spreads over dozens of pages and the fourth one belongs to it.
    Sql(file,
        "PRAGMA page_size = 1024; CREATE TABLE core_items(id INTEGER PRIMARY KEY, name TEXT); "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO core_items(name) SELECT hex(randomblob(40)) FROM n;",
        &status);
    ASSERT_EQ(status, 0);
    // Garbage over the header of an inner page of the table.
    ASSERT_EQ(plat::testing::RunShell("printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of=" +
                                      plat::testing::Quote(file) +
                                      " bs=1 seek=3072 conv=notrunc 2>/dev/null"),
              0);
    // Makes sure that the damage is something quick_check reports before OpenForeignDb is judged
    // by it.
    ASSERT_NE(Sql(file, "PRAGMA quick_check"), "ok");
    sqlite3* h = nullptr;
    EXPECT_EQ(StubJobDb::OpenForeignDb(file.c_str(), ItemsDb::Schema(), &h, nullptr),
              kJdbErrDbVersion);
    EXPECT_EQ(h, nullptr);
    // Not a database at all.
    ASSERT_TRUE(plat::testing::WriteFile(file, std::string(4096, 'x')));
    // Without SQLite's header the failure may come from a different step than quick_check, so any
    // nonzero result will do.
    EXPECT_NE(StubJobDb::OpenForeignDb(file.c_str(), ItemsDb::Schema(), &h, nullptr), 0u);
    EXPECT_EQ(h, nullptr);
}

TEST_F(JobDbCoreTest, ExportTargets) {
    {
        ItemsDb db;
        ASSERT_EQ(db.AddItem("a"), 0u);
    }
    const std::string folder = m_data.dir / "out";
    fs::create_directories(folder);
    const std::string target = folder + "/export.db";
    const std::string text = folder + "/notes.txt";
    const std::string plain = folder + "/plain.db";
    const std::string link = folder + "/link.db";
    ASSERT_TRUE(plat::testing::WriteFile(text, "keep me"));
    Sql(plain, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
    // The link leads to a database that would be accepted under its own path. Refusing it shows
    // that the link itself is looked at, not just what it points to.
    fs::create_symlink(m_data.db, link);
    struct Case {
        const char* name;
        std::string target;
        uint32_t result;
    } const cases[] = {
        {"a missing file", target, 0},
        {"a text file", text, kJdbErrCannotOpen},
        {"a database that is not ours", plain, kJdbErrCannotOpen},
        {"a symbolic link to ours", link, kJdbErrCannotOpen},
        {"a folder", folder, kJdbErrCannotOpen},
        {"our database", m_data.db, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // is_regular_file follows links, so for the link this is the hash of the database behind
        // it. A missing target or a folder gives an empty text and is not hashed.
        const std::string before =
            fs::is_regular_file(c.target) ? plat::testing::Sha256Of(c.target) : "";
        std::string temp;
        EXPECT_EQ(StubJobDb::PrepareExportTarget(c.target.c_str(), &temp), c.result);
        if (c.result != 0) {
            EXPECT_TRUE(temp.empty());
            EXPECT_EQ(fs::is_regular_file(c.target) ? plat::testing::Sha256Of(c.target) : "",
                      before);
            continue;
        }
        // A rename replaces its target in one step only within a single file system, so the
        // temporary file has to lie in the target's own folder.
        EXPECT_EQ(fs::path(temp).parent_path(), fs::path(c.target).parent_path());
        EXPECT_EQ(ModeOf(temp), 0600);
        StubJobDb::AbortExport(temp);
        EXPECT_FALSE(fs::exists(temp));
    }
    EXPECT_TRUE(fs::is_symlink(link));
    // A written export replaces the target in one rename.
    std::string temp;
    ASSERT_EQ(StubJobDb::PrepareExportTarget(target.c_str(), &temp), 0u);
    // The jobs_base table is what lets the finished file count as ours when it is chosen as a
    // target again below.
    Sql(temp, "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL); CREATE TABLE t(x);");
    ASSERT_EQ(StubJobDb::CommitExport(temp, target.c_str()), 0u);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(Sql(target, "SELECT group_concat(name) FROM sqlite_schema"), "jobs_base,t");
    // The export, the text file, the plain database and the link: no temporary file is left over
    // from any of the targets tried.
    EXPECT_EQ(FilesIn(folder).size(), 4u);
    // Once ours, it may be replaced again.
    ASSERT_EQ(StubJobDb::PrepareExportTarget(target.c_str(), &temp), 0u);
    StubJobDb::AbortExport(temp);
}

TEST(JobDbSourceLine, NamesTheSourceWithoutExtension) {
    // The path is cut to begin at "orvsdk/" and loses its extension, so log lines do not depend on
    // where the sources were built. A null file name gives an empty name and the line number still
    // follows.
    EXPECT_EQ(JobSrcLine(__FILE__, 12), "orvsdk/src/entry/job/tests/core_db_test, line 12");
    EXPECT_EQ(JobSrcLine("/x/y/orvsdk/src/entry/job/job_db.cpp", 755),
              "orvsdk/src/entry/job/job_db, line 755");
    EXPECT_EQ(JobSrcLine(nullptr, 1), ", line 1");
}

TEST_F(JobDbCoreTest, LoggedPathsLoseTheirUserParts) {
    ItemsDb db;
    const char* shared = "//user:secret@server/share/jdb.db";
    sqlite3* h = nullptr;
    // An explicit path takes the place of the database's own. It cannot be opened, which is wanted
    // here, because the warning about the failure is what writes the path to the log.
    EXPECT_NE(db.OpenLockDb(&h, true, false, false, false, shared, nullptr), 0u);
    EXPECT_EQ(h, nullptr);
    const std::string log = Log();
    EXPECT_NE(log.find("!!!Warning: Open database '"), std::string::npos) << log;
    EXPECT_NE(log.find("server/share/jdb.db"), std::string::npos) << log;
    // Searches the whole log and not just the warning, so no other line of this open may carry the
    // password either.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

}  // namespace
