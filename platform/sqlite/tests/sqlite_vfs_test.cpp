#include "sqlite/sqlite_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dev/dev.h"
#include "testing/tools.h"

namespace plat {
namespace {

using testing::Quote;
using testing::RunShellStdout;
using testing::TempDir;

// Runs `sql` on `path` through our layer; the SQLite result.
int Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             SqliteVfsName());
    if (rc == SQLITE_OK) {
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return rc;
}

// What the sqlite3 CLI prints for `sql` on `path`.
std::string Cli(const std::string& path, const std::string& sql) {
    std::string out;
    RunShellStdout("sqlite3 " + Quote(path) + " " + Quote(sql), &out);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

mode_t ModeOf(const std::string& path) {
    struct ::stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

TEST(SqliteVfs, RegisteredUnderItsNameNotAsDefault) {
    const char* name = SqliteVfsName();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(SqliteVfsName(), name);
    sqlite3_vfs* ours = sqlite3_vfs_find(name);
    ASSERT_NE(ours, nullptr);
    EXPECT_NE(sqlite3_vfs_find(nullptr), ours);
}

// The files the layer makes are private whatever the umask; a file that is
// there keeps its mode.
TEST(SqliteVfs, MadeFilesArePrivate) {
    TempDir dir;
    const mode_t old = ::umask(0);
    const std::string db = dir / "a.db";
    EXPECT_EQ(Exec(db, "PRAGMA journal_mode=PERSIST; CREATE TABLE t(x); INSERT INTO t VALUES(1);"),
              SQLITE_OK);
    EXPECT_EQ(ModeOf(db), 0600u);
    EXPECT_EQ(ModeOf(db + "-journal"), 0600u);

    const std::string wal = dir / "w.db";
    sqlite3* w = nullptr;
    ASSERT_EQ(sqlite3_open_v2(wal.c_str(), &w, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              SqliteVfsName()),
              SQLITE_OK);
    EXPECT_EQ(
        sqlite3_exec(w, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_EQ(ModeOf(wal + "-wal"), 0600u);
    sqlite3_close(w);

    const std::string shared = dir / "shared.db";
    ASSERT_TRUE(testing::WriteFile(shared, ""));
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
    EXPECT_EQ(Exec(shared, "CREATE TABLE t(x);"), SQLITE_OK);
    EXPECT_EQ(ModeOf(shared), 0644u);
    ::umask(old);
}

// A failed open leaves no empty file behind it.
TEST(SqliteVfs, FailedOpenMakesNothing) {
    TempDir dir;
    sqlite3* db = nullptr;
    const std::string path = dir / "missing/a.db";
    EXPECT_NE(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              SqliteVfsName()),
              SQLITE_OK);
    sqlite3_close(db);
    struct ::stat st {};
    EXPECT_NE(::stat(path.c_str(), &st), 0);
}

// Every write of the database and its journal is one of the disks' writes.
TEST(SqliteVfs, WritesShareTheDiskCounter) {
    TempDir dir;
    const std::string db = dir / "a.db";
    ASSERT_EQ(Exec(db, "CREATE TABLE t(x);"), SQLITE_OK);
    const uint64_t before = DeviceWriteCount();
    ASSERT_EQ(Exec(db, "INSERT INTO t VALUES(randomblob(10000));"), SQLITE_OK);
    // The pages of the blob and the journal's header and pages at least.
    EXPECT_GE(DeviceWriteCount() - before, 4u);
    const uint64_t read = DeviceWriteCount();
    ASSERT_EQ(Exec(db, "SELECT count(*) FROM t;"), SQLITE_OK);
    EXPECT_EQ(DeviceWriteCount(), read);
}

// A cut after the k-th write, swept over k: the process ends with the cut's
// status, and the database that is left is whole (as the sqlite3 CLI sees
// it) and holds the old rows or the new ones, never a mix; the next write
// goes through.
TEST(SqliteVfs, CutAfterEachWriteLeavesOldOrNew) {
    ORV_REQUIRE_TOOL("sqlite3");
    TempDir dir;
    const std::string db = dir / "cut.db";
    int cuts = 0;
    for (int k = 1; k < 400; ++k) {
        ::unlink(db.c_str());
        ::unlink((db + "-journal").c_str());
        ASSERT_EQ(Exec(db,
                       "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, pad BLOB);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50)"
                       " INSERT INTO t SELECT i, 1, zeroblob(3000) FROM n;"),
                  SQLITE_OK);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv("SIMMAC_POWER_CUT_AFTER_WRITES", std::to_string(k).c_str(), 1);
            const int rc = Exec(db,
                                "BEGIN; UPDATE t SET v=2;"
                                "WITH RECURSIVE n(i) AS (SELECT 51 UNION ALL SELECT i+1 FROM n"
                                " WHERE i<100) INSERT INTO t SELECT i, 2, zeroblob(3000) FROM n;"
                                "COMMIT;");
            ::_exit(rc == SQLITE_OK ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == kPowerCutExitStatus) << "k=" << k << " exit " << code;

        EXPECT_EQ(Cli(db, "PRAGMA integrity_check;"), "ok") << "k=" << k;
        const std::string rows = Cli(db, "SELECT count(*) || ' ' || sum(v) FROM t;");
        if (code == 0) {
            EXPECT_EQ(rows, "100 200") << "k=" << k;
        } else {
            EXPECT_TRUE(rows == "50 50" || rows == "100 200") << "k=" << k << ": " << rows;
        }
        EXPECT_EQ(Exec(db, "INSERT INTO t VALUES(1000, 3, NULL);"), SQLITE_OK) << "k=" << k;
        EXPECT_EQ(Cli(db, "SELECT v FROM t WHERE id=1000;"), "3") << "k=" << k;
        if (code == 0) {
            break;
        }
        ++cuts;
    }
    // The transaction has many writes: the sweep cut it at each of them.
    EXPECT_GE(cuts, 10);
}

}  // namespace
}  // namespace plat
