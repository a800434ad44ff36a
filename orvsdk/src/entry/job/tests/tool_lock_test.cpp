// Several processes over one jobs database: writers at once, a live
// internal lock, a writer killed while it holds the lock or a transaction.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/api/result_codes.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_service.h"
#include "entry/job/tests/tool_kit.h"
#include "sqlite/sqlite_vfs.h"
#include "testing/sha256.h"

namespace jobtool {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;

class ToolLocks : public ToolTest {};

// Two programs adding 200 shares each at the same time: every add
// succeeds (a writer waits for the other within the bound), 400 rows with
// 400 GUIDs.
TEST_F(ToolLocks, TwoWritersAtOnceLoseNothing) {
    ToolOk({"check"});
    const std::string tool = Quote(ToolPath()) + " " + Quote(DataDir());
    auto loop = [&](const std::string& who) {
        return "fails=0; i=0; while [ $i -lt 200 ]; do printf 'pw-" + who + "\\n' | " + tool +
               " share add //server/" + who + "$i " + who + " >/dev/null 2>>" +
               Quote(DataDir() + "/" + who + ".err") +
               " || fails=$((fails+1)); i=$((i+1)); done; exit $fails";
    };
    const std::string both = "(" + loop("a") + ") & a=$!; (" + loop("b") +
                             ") & b=$!; wait $a; ra=$?; wait $b; rb=$?; exit $((ra + rb))";
    std::string out;
    const int rc = RunShell(both, &out);
    EXPECT_EQ(rc, 0) << out << plat::testing::ReadFile(DataDir() + "/a.err")
                     << plat::testing::ReadFile(DataDir() + "/b.err");
    const auto rows = Shares();
    EXPECT_EQ(rows.size(), 400u);
    std::set<std::string> guids, paths;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 4u);
        guids.insert(row[0]);
        paths.insert(row[1]);
    }
    EXPECT_EQ(guids.size(), 400u);
    EXPECT_EQ(paths.size(), 400u);
    EXPECT_EQ(Cli(JobsDb(), "SELECT count(*) FROM jobs_unc;"), "400");
    ExpectIntact();
    ExpectFreeControl(JobsDb());
}

// While this process holds the internal lock (as an archive restore does),
// the program's writes fail with the lock's code within the bound and
// write nothing; this process's own lock request answers 0; once given
// back, the program writes again.
TEST_F(ToolLocks, LiveInternalLockRefusesOtherWritersWithinTheBound) {
    ToolOk({"share", "add", "//server/share", "alice"}, "pw\n");
    ASSERT_EQ(JDB_LockUnlock(true, true), 0u);
    const std::string before = Sha256Of(JobsDb());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"share", "add", "//server/other", "bob"},
          std::vector<std::string>{"lock"}, std::vector<std::string>{"lock", "--internal"},
          std::vector<std::string>{"unlock", "--internal"}}) {
        const auto start = std::chrono::steady_clock::now();
        const Outcome r = Tool(args, "pw\n");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 1) << args[0] << "\n" << r.All();
        EXPECT_NE(r.err.find(CodeText(kJdbErrLocked)), std::string::npos) << r.All();
        EXPECT_LT(took, std::chrono::milliseconds(kJobDbBusyTimeoutMs + 5000)) << args[0];
        EXPECT_EQ(Sha256Of(JobsDb()), before) << args[0];
    }
    // Reading goes on under the lock.
    EXPECT_EQ(Shares().size(), 1u);
    EXPECT_EQ(JDB_LockUnlock(true, true), 0u);
    EXPECT_EQ(JDB_LockUnlock(false, true), 0u);
    // Given back: a second release is refused, the program writes again.
    EXPECT_EQ(JDB_LockUnlock(false, true), kJdbErrLocked);
    ToolOk({"share", "add", "//server/other", "bob"}, "pw\n");
    EXPECT_EQ(Shares().size(), 2u);
    ExpectFreeControl(JobsDb());
    ExpectFreeControl(HistoryDb());
    ExpectIntact();
}

// A child that takes the lock and tells the parent through a pipe, then
// waits to be killed.
pid_t HoldAndWait(const std::function<bool()>& take) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        const char ok = take() ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char ok = 'n';
    if (pid < 0 || ::read(ready[0], &ok, 1) != 1 || ok != 'y') {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(ready[0]);
        return -1;
    }
    ::close(ready[0]);
    return pid;
}

void KillNow(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A writer killed (kill -9) while it holds the lock of the control record:
// the next writer takes it over, with the warning naming the dead process.
TEST_F(ToolLocks, LockOfAKilledWriterIsTakenOverWithTheWarning) {
    ToolOk({"share", "add", "//server/share", "alice"}, "pw\n");
    const pid_t pid = HoldAndWait([] { return JDB_LockUnlock(true, false) == 0; });
    ASSERT_GT(pid, 0);
    // While it lives, the lock holds: a writer waits to the bound and fails.
    const Outcome held = Tool({"share", "add", "//server/two", "bob"}, "pw\n");
    EXPECT_EQ(held.status, 1) << held.All();
    EXPECT_NE(held.err.find(CodeText(kJdbErrLocked)), std::string::npos) << held.All();
    KillNow(pid);
    ToolOk({"share", "add", "//server/two", "bob"}, "pw\n");
    const std::string log = plat::testing::ReadFile(DataDir() + "/jobs_db.log");
    EXPECT_NE(
        log.find("process info is filled but process " + std::to_string(pid) + " is not found"),
        std::string::npos)
        << log;
    EXPECT_EQ(Shares().size(), 2u);
    ExpectFreeControl(JobsDb());
    ExpectIntact();
}

// A writer killed in the middle of its transaction leaves a hot journal and
// no lock: the next reader sees the old rows (rolling the journal back), the
// next writer goes on.
TEST_F(ToolLocks, WriterKilledInsideItsTransactionLeavesTheOldRows) {
    ToolOk({"share", "add", "//server/share", "alice"}, "pw\n");
    const std::string db = JobsDb();
    const pid_t pid = HoldAndWait([db] {
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, plat::SqliteVfsName()) != 0) {
            return false;
        }
        // Pages big enough to leave the cache: the journal holds the old ones.
        return sqlite3_exec(h,
                            "PRAGMA cache_size=1; BEGIN IMMEDIATE; DELETE FROM jobs_unc;"
                            "CREATE TABLE filler(x); INSERT INTO filler"
                            " SELECT randomblob(4000) FROM (SELECT 1 UNION SELECT 2 UNION"
                            " SELECT 3 UNION SELECT 4 UNION SELECT 5);",
                            nullptr, nullptr, nullptr) == SQLITE_OK;
    });
    ASSERT_GT(pid, 0);
    KillNow(pid);
    EXPECT_EQ(::access((db + "-journal").c_str(), F_OK), 0) << "no journal was left";
    EXPECT_EQ(Shares().size(), 1u);
    ToolOk({"share", "add", "//server/two", "bob"}, "pw\n");
    EXPECT_EQ(Shares().size(), 2u);
    EXPECT_EQ(Cli(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'filler';"), "0");
    ExpectFreeControl(db);
    ExpectIntact();
}

}  // namespace
}  // namespace jobtool
