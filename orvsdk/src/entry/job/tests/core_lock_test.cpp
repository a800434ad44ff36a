// The lock between processes: the holder kept in the control record with
// its process's start time, writers excluded by one transaction each within
// a bound, holders that have ended taken over, and the process tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/api/result_codes.h"
#include "dev/dev.h"
#include "entry/job/job_db.h"
#include "entry/job/job_process.h"
#include "entry/job/tests/core_test_db.h"
#include "sqlite/sqlite_vfs.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using core_test::ControlHex;
using core_test::ControlOf;
using core_test::DataFolder;
using core_test::ItemsDb;
using core_test::Sql;
using namespace Stub_JobSupp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child process that runs `work`, tells the parent through a pipe that it
// is done with it, then waits to be killed.
class Holder {
public:
    // Returns in the parent once the child has answered, so the state made by work is in place
    // before the test goes on. If the child dies first, the pipe's last write end closes, read
    // gives 0 and ok() stays false. This works because the parent closes its own write end before
    // reading.
    template <class Work>
    explicit Holder(Work work) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        // If fork fails, m_pid is -1: the parent's branch finds the pipe empty, ok() is false and
        // Kill has nothing to do.
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            const char answer = work() ? 'y' : 'n';
            if (::write(ready[1], &answer, 1) != 1) {
                ::_exit(2);
            }
            // The child must stay alive, for its process id and the SQLite locks it holds are what
            // the tests look at. It never returns into the test code it was copied from.
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char answer = 0;
        m_ok = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~Holder() { Kill(); }
    bool ok() const { return m_ok; }
    pid_t pid() const { return m_pid; }
    // Waiting after the signal matters: until it is reaped, a killed child stays in the process
    // table and its id still exists. Resetting m_pid makes a second call, such as the
    // destructor's, harmless to a process that may have been given the id since.
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    bool m_ok = false;
};

// The id of a process that has ended.
uint32_t EndedProcess() {
    // The child is reaped before its id is returned, so the id belongs to no process at that
    // moment, not even to a zombie.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return uint32_t(child);
}

class JobDbLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sqlite3");
        // Short, so that the tests that wait for the whole bound take a fraction of a second.
        StubJobDb::SetBusyTimeoutMs(400);
        ItemsDb db;
        // Each test of this fixture begins with an existing database holding the row "first" and a
        // zero holder.
        ASSERT_EQ(db.AddItem("first"), 0u);
    }
    void TearDown() override {
        // The timeout belongs to the class and not to an object, so without this it would carry
        // over into later tests of the same process.
        StubJobDb::SetBusyTimeoutMs(kJobDbBusyTimeoutMs);
        EXPECT_EQ(Sql(m_data.db, "PRAGMA integrity_check"), "ok");
    }
    std::string Log() { return plat::testing::ReadFile(m_data.data + "/jobs_db.log"); }
    void PlantHolder(const _JOB_PROCESS_INFO& holder) {
        // The first four characters of ControlHex are not part of the blob, so they are cut off
        // before the rest goes into the x'...' literal.
        const std::string hex = ControlHex(kJobDbVersionData, &holder).substr(4);
        Sql(m_data.db, "UPDATE jobs_base SET base_ctrl_buf = x'" + hex + "'");
        // Reads the record back, so that a failed UPDATE is reported here and not as a wrong
        // answer of the lock under test.
        ASSERT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData, &holder));
    }
    std::string Items() { return Sql(m_data.db, "SELECT group_concat(name) FROM core_items"); }

    DataFolder m_data;
};

TEST_F(JobDbLockTest, RowOperationsLeaveAZeroHolder) {
    ItemsDb db;
    ASSERT_EQ(db.AddItem("second"), 0u);
    EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData));
    // A failed operation takes its rows back with it.
    sqlite3* h = nullptr;
    ASSERT_EQ(db.OpenLockDb(&h, false, true, true, false, nullptr, nullptr), 0u);
    ASSERT_EQ(db.Add(h, "dropped"), 0u);
    // EndLocked with an error rolls the transaction back, hands the same error on for the caller
    // to return, closes the database and clears the handle.
    EXPECT_EQ(db.EndLocked(&h, kJdbErrDatabase), kJdbErrDatabase);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(Items(), "first,second");
    // The release form ends the operation with a commit.
    ASSERT_EQ(db.OpenLockDb(&h, false, true, true, false, nullptr, nullptr), 0u);
    ASSERT_EQ(db.Add(h, "third"), 0u);
    // The same handle goes in again with every flag false, which ends the transaction and keeps
    // its rows. The connection stays open, unlike after EndLocked, so CloseDb is still needed.
    ASSERT_EQ(db.OpenLockDb(&h, false, false, false, false, nullptr, nullptr), 0u);
    db.CloseDb(h);
    EXPECT_EQ(Items(), "first,second,third");
    EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData));
}

TEST_F(JobDbLockTest, LockUnlockAnswers) {
    ItemsDb db;
    _JOB_PROCESS_INFO own{};
    // Built the same way as the record the lock will store, so the whole control record can be
    // compared byte for byte.
    Stub_JobSupp_FillProcessInfo(&own, false, false, true);
    // A start time of 0 would make the holder count as ended, and the checks below would then test
    // a takeover in place of a lock.
    ASSERT_NE(uint64_t{own.startTime}, 0u);
    // Releasing an unlocked database is refused and writes nothing.
    const std::string unlocked = plat::testing::Sha256Of(m_data.db);
    EXPECT_EQ(db.LockUnlock(false, false), kJdbErrLocked);
    EXPECT_EQ(plat::testing::Sha256Of(m_data.db), unlocked);
    EXPECT_EQ(db.LockUnlock(true, true), 0u);
    EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData, &own));
    // The caller's own internal lock: asked again, it is there.
    EXPECT_EQ(db.LockUnlock(true, true), 0u);
    // Asking without the internal flag also succeeds, but it does not rewrite the holder: the
    // record checked next is still the internal one.
    EXPECT_EQ(db.LockUnlock(true, false), 0u);
    EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData, &own));
    // While it is held, writes fail at once, even this process's, and
    // change nothing.
    const std::string locked = plat::testing::Sha256Of(m_data.db);
    // The holder shuts out row writes of the very process that took the lock. It has to release
    // the database first, as the end of this test does.
    EXPECT_EQ(db.AddItem("refused"), kJdbErrLocked);
    EXPECT_EQ(plat::testing::Sha256Of(m_data.db), locked);
    EXPECT_NE(Log().find("Cannot lock jobs database"), std::string::npos);
    // Readers go on.
    sqlite3* h = nullptr;
    // A reader does not ask for the lock, so the holder in the record does not concern it.
    EXPECT_EQ(db.OpenLockDb(&h, true, false, true, false, nullptr, nullptr), 0u);
    db.CloseDb(h);
    EXPECT_EQ(db.LockUnlock(false, false), 0u);
    EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData));
    // The first release zeroed the holder, so the second finds an unlocked database and is refused
    // like the one at the start.
    EXPECT_EQ(db.LockUnlock(false, false), kJdbErrLocked);
    EXPECT_EQ(db.AddItem("after"), 0u);
    EXPECT_EQ(Items(), "first,after");
}

TEST_F(JobDbLockTest, LiveInternalHolderOfAnotherProcessRefusesWritesAtOnce) {
    // The child's ItemsDb is gone when the lambda returns, but the lock is not: it lives in the
    // control record, and holds as long as the process named there is alive.
    Holder other([] {
        ItemsDb db;
        return db.LockUnlock(true, true) == 0;
    });
    ASSERT_TRUE(other.ok());
    ItemsDb db;
    const std::string before = plat::testing::Sha256Of(m_data.db);
    const auto start = Clock::now();
    EXPECT_EQ(db.AddItem("refused"), kJdbErrLocked);
    EXPECT_EQ(db.LockUnlock(true, true), kJdbErrLocked);
    EXPECT_EQ(db.LockUnlock(false, false), kJdbErrLocked);
    EXPECT_EQ(plat::testing::Sha256Of(m_data.db), before);
    // Three refused calls and the hashing together take less than one busy timeout, 400 ms here,
    // so none of the calls waited for the holder.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(StubJobDb::BusyTimeoutMs()));
    // Killed, its lock is taken over by the next write with the warning.
    const uint32_t pid = uint32_t(other.pid());
    other.Kill();
    // The takeover belongs to the write itself: the row goes in and the record ends up with a zero
    // holder, with no separate unlock.
    EXPECT_EQ(db.AddItem("taken over"), 0u);
    EXPECT_EQ(Items(), "first,taken over");
    EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData));
    EXPECT_NE(
        Log().find("process info is filled but process " + std::to_string(pid) + " is not found"),
        std::string::npos)
        << Log();
}

TEST_F(JobDbLockTest, HoldersThatEndedAreTakenOver) {
    ItemsDb db;
    _JOB_PROCESS_INFO self{};
    Stub_JobSupp_FillProcessInfo(&self, false, false, true);
    struct Case {
        const char* name;
        uint32_t pid;
        uint64_t startTime;
    } const cases[] = {
        {"an ended process", EndedProcess(), 1},
        // Our own id with another start time: a process that had our id.
        {"a reused id", self.processId, self.startTime + 1},
        // An older engine's record keeps no start time: its id is not proof.
        {"a record without start time", uint32_t(::getppid()), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _JOB_PROCESS_INFO stale{};
        // The flag makes a wrong judgement show, since a live internal holder is refused at once
        // and AddItem would then return kJdbErrLocked.
        stale.flags = kJobProcessInternal;
        stale.processId = c.pid;
        stale.startTime = c.startTime;
        PlantHolder(stale);
        EXPECT_EQ(db.AddItem(c.name), 0u);
        EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData));
        EXPECT_NE(Log().find("process info is filled but process " + std::to_string(c.pid)),
                  std::string::npos);
    }
    // A release over an ended holder is refused and leaves the record.
    _JOB_PROCESS_INFO stale{};
    stale.processId = EndedProcess();
    PlantHolder(stale);
    // Only a write takes over from an ended holder. A release is meant for the holder's own
    // process, so it fails and leaves the record for the next writer.
    EXPECT_EQ(db.LockUnlock(false, false), kJdbErrLocked);
    EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData, &stale));
}

TEST_F(JobDbLockTest, LiveHolderNotInternalIsWaitedForWithinTheBound) {
    // Without the internal flag the holder is expected to finish soon, so a writer waits for it
    // where an internal one would be refused immediately.
    Holder other([] {
        ItemsDb db;
        return db.LockUnlock(true, false) == 0;
    });
    ASSERT_TRUE(other.ok());
    ItemsDb db;
    const auto start = Clock::now();
    EXPECT_EQ(db.AddItem("refused"), kJdbErrLocked);
    const auto waited = Clock::now() - start;
    // The lower bound proves that the writer used up its whole 400 ms before giving up. The upper
    // one, 3400 ms, leaves room for a slow machine and still catches a wait without end.
    EXPECT_GE(waited, std::chrono::milliseconds(StubJobDb::BusyTimeoutMs()));
    EXPECT_LT(waited, std::chrono::milliseconds(StubJobDb::BusyTimeoutMs() + 3000));
    EXPECT_NE(Log().find("Waiting while jobs database"), std::string::npos);
}

TEST_F(JobDbLockTest, WriterHoldingSqliteLockMakesOthersFailWithinTheBound) {
    // The lock here is SQLite's own and the control record keeps a zero holder, so the holder test
    // has nothing to find. The handle stays open on purpose: the lock goes when the transaction or
    // the process ends.
    Holder other([this] {
        sqlite3* h = nullptr;
        return sqlite3_open(m_data.db.c_str(), &h) == SQLITE_OK &&
               sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    });
    ASSERT_TRUE(other.ok());
    ItemsDb db;
    const auto start = Clock::now();
    EXPECT_EQ(db.AddItem("refused"), kJdbErrLocked);
    // Allows several waits in a row while opening and beginning: 3 times 400 ms plus 2000 ms of
    // slack makes 3200 ms.
    EXPECT_LT(Clock::now() - start,
              std::chrono::milliseconds(3 * StubJobDb::BusyTimeoutMs() + 2000));
    other.Kill();
    // The system drops a dead process's file locks, and the child had changed no rows, so the next
    // write needs no recovery.
    EXPECT_EQ(db.AddItem("later"), 0u);
    EXPECT_EQ(Items(), "first,later");
}

// Both start on a missing file: one of them makes it, with one record.
TEST_F(JobDbLockTest, TwoProcessesWritingAtOnceLoseNothing) {
    // Two processes with 200 writes each keep meeting at the lock. The fixture's 400 ms could run
    // out on a busy machine and look like a lost row.
    StubJobDb::SetBusyTimeoutMs(kJobDbBusyTimeoutMs);
    fs::remove(m_data.db);
    constexpr int kEach = 200;
    pid_t children[2];
    for (int n = 0; n < 2; ++n) {
        children[n] = ::fork();
        ASSERT_GE(children[n], 0);
        if (children[n] == 0) {
            ItemsDb db(nullptr);
            int failed = 0;
            for (int i = 0; i < kEach; ++i) {
                // The child's number is part of the name, "0:0" to "1:199", so all 400 names
                // differ.
                const std::string name = std::to_string(n) + ":" + std::to_string(i);
                // Failures are counted and turned into the exit status, because a gtest
                // expectation failing in a child would not reach the parent's results.
                failed += db.AddItem(name.c_str()) != 0;
            }
            ::_exit(failed == 0 ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Sql(m_data.db, "SELECT count(*) FROM core_items"), std::to_string(2 * kEach));
    // The plain count would still be 400 if one row were lost and another written twice; the
    // distinct count would not.
    EXPECT_EQ(Sql(m_data.db, "SELECT count(DISTINCT name) FROM core_items"),
              std::to_string(2 * kEach));
    EXPECT_EQ(Sql(m_data.db, "SELECT count(*) FROM jobs_base"), "1");
    EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData));
}

// Two processes meeting an older file at once: one moves it aside and
// carries its rows over, the other writes into the new file.
TEST_F(JobDbLockTest, TwoFirstWritersOfAnOlderFileUpgradeItOnce) {
    StubJobDb::SetBusyTimeoutMs(kJobDbBusyTimeoutMs);
    // Which process gets to the file first is up to the scheduler, so the race is run several
    // times, each on a newly planted file.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(m_data.jobs);
        fs::create_directories(m_data.jobs);
        Sql(m_data.db,
            "CREATE TABLE core_items(id INTEGER PRIMARY KEY, name TEXT NOT NULL); INSERT INTO "
            "core_items(name) VALUES('old1'),('old2'); CREATE TABLE jobs_base(base_ctrl_buf BLOB "
            "NOT NULL); INSERT INTO jobs_base VALUES(x'" +
                ControlHex(0x0E00).substr(4) + "');");
        pid_t children[2];
        for (int n = 0; n < 2; ++n) {
            children[n] = ::fork();
            ASSERT_GE(children[n], 0);
            if (children[n] == 0) {
                ItemsDb db(nullptr);
                ::_exit(db.AddItem(n == 0 ? "x" : "y") == 0 ? 0 : 1);
            }
        }
        for (pid_t child : children) {
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // Either child may write first, so "x" and "y" can be stored in either order; sorting in
        // the inner query makes the expected text fixed.
        EXPECT_EQ(Sql(m_data.db,
                      "SELECT group_concat(name) FROM (SELECT name FROM core_items "
                      "ORDER BY name)"),
                  "old1,old2,x,y");
        int moved = 0;
        for (const auto& e : fs::directory_iterator(m_data.jobs)) {
            if (e.path().filename().string().rfind("jdb_upgrade_1400_1501_", 0) == 0) {
                ++moved;
                // The old file itself, not a new one moved aside again.
                EXPECT_EQ(ControlOf(e.path().string()), ControlHex(0x0E00));
                EXPECT_EQ(Sql(e.path().string(), "SELECT group_concat(name) FROM core_items"),
                          "old1,old2");
            }
        }
        // The process that loses the race has to look at the file again once it gets its turn.
        // Acting on the version it saw earlier, it would move the new file aside and the count
        // would be 2.
        EXPECT_EQ(moved, 1);
        EXPECT_EQ(ControlOf(m_data.db), ControlHex(kJobDbVersionData));
    }
}

// A power cut after each write of a first open, an internal lock, a row
// operation and an upgrade: the file stays whole, each row is there or not,
// and the next write succeeds.
TEST_F(JobDbLockTest, CutAfterEveryWrite) {
    if (plat::SqliteVfsName() == nullptr) {
        GTEST_SKIP() << "waits for the SQLite file layer that counts writes";
    }
    const std::string older =
        "CREATE TABLE core_items(id INTEGER PRIMARY KEY, name TEXT NOT "
        "NULL); INSERT INTO core_items(name) VALUES('old1'),('old2'); "
        "CREATE TABLE jobs_base(base_ctrl_buf BLOB NOT NULL); INSERT INTO "
        "jobs_base VALUES(x'" +
        ControlHex(0x0E00).substr(4) + "');";
    // After a cut the rows must equal either before or after, and nothing between. For the
    // internal lock both are the same, as it touches the record and not the rows. work is a plain
    // function pointer, so the lambdas capture nothing.
    struct Step {
        const char* name;
        std::string plant;  // the file before, or empty for the one SetUp made
        uint32_t (*work)();
        const char* before;
        const char* after;
        const char* aside = nullptr;  // rows a moved-aside file keeps
    } const steps[] = {
        {"row operation", "",
         [] {
             ItemsDb db(nullptr);
             return db.AddItem("new");
         },
         "first", "first,new"},
        {"internal lock", "",
         [] {
             ItemsDb db(nullptr);
             return db.LockUnlock(true, true);
         },
         "first", "first"},
        {"upgrade", older,
         [] {
             ItemsDb db(nullptr);
             return db.AddItem("new");
         },
         "old1,old2", "old1,old2,new"},
        {"first read of a file without control record",
         "CREATE TABLE core_items(id INTEGER PRIMARY KEY, name TEXT NOT NULL); INSERT INTO "
         "core_items(name) VALUES('old1'),('old2');",
         [] {
             ItemsDb db(nullptr);
             sqlite3* h = nullptr;
             const uint32_t r = db.OpenLockDb(&h, true, false, true, false, nullptr, nullptr);
             db.CloseDb(h);
             return r;
         },
         "old1,old2", "old1,old2"},
        {"damaged control record",
         "CREATE TABLE core_items(id INTEGER PRIMARY KEY, name TEXT NOT NULL); INSERT INTO "
         "core_items(name) VALUES('old1'),('old2'); CREATE TABLE jobs_base(base_ctrl_buf BLOB "
         "NOT NULL); INSERT INTO jobs_base VALUES(zeroblob(164));",
         [] {
             ItemsDb db(nullptr);
             return db.AddItem("new");
         },
         // The checking read replaces the file itself when the cut came first.
         "", "new", "old1,old2"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        bool finished = false;
        int cuts = 0;
        // Each round repeats the same work and cuts it one write later. Once k is past the last
        // write the child ends normally and the loop stops. The limit of 200 keeps work that does
        // not finish from looping on, and finished then stays false.
        for (uint64_t k = 1; k < 200 && !finished; ++k) {
            SCOPED_TRACE(k);
            // Every round needs the same starting file, or the k-th write would not be the same
            // write that a smaller k had led up to.
            fs::remove_all(m_data.jobs);
            fs::create_directories(m_data.jobs);
            if (s.plant.empty()) {
                ItemsDb db(nullptr);
                ASSERT_EQ(db.AddItem("first"), 0u);
            } else {
                Sql(m_data.db, s.plant);
            }
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Armed in the child alone, after the fork, so neither the planting nor the
                // parent's checks can be cut.
                plat::ArmPowerCut(k);
                ::_exit(s.work() == 0 ? 0 : 1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFEXITED(status));
            const int code = WEXITSTATUS(status);
            // Status 1 would mean that the work itself failed without a cut, which is not allowed
            // at any k.
            ASSERT_TRUE(code == 0 || code == plat::kPowerCutExitStatus) << code;
            finished = code == 0;
            cuts += code == plat::kPowerCutExitStatus;
            // The next reader and writer find a whole file.
            ItemsDb db(nullptr);
            sqlite3* h = nullptr;
            // The first open after the cut has to bring the file into order, whether that means
            // rolling a journal back or dealing with a half-done upgrade, and must report success
            // to the reader.
            ASSERT_EQ(db.OpenLockDb(&h, true, false, true, false, nullptr, nullptr), 0u);
            db.CloseDb(h);
            EXPECT_EQ(Sql(m_data.db, "PRAGMA integrity_check"), "ok");
            const std::string rows = Items();
            EXPECT_TRUE(rows == s.before || rows == s.after) << rows;
            // One line of output also shows that there is exactly one record, and 165 that it is
            // whole.
            EXPECT_EQ(Sql(m_data.db, "SELECT length(base_ctrl_buf) FROM jobs_base"), "165");
            // In the internal lock step the record may name the child, which has ended by now, so
            // this write also goes through the takeover.
            EXPECT_EQ(db.AddItem("next"), 0u);
            if (s.aside != nullptr) {
                bool kept = false;
                for (const auto& e : fs::directory_iterator(m_data.jobs)) {
                    const std::string n = e.path().filename().string();
                    // One matching file is enough; others may lie beside it. The old rows must
                    // survive in a moved-aside file at every cut, since the new database does not
                    // carry them.
                    kept = kept || (n.rfind("jdb_upgrade_", 0) == 0 &&
                                    Sql(e.path().string(),
                                        "SELECT group_concat(name) FROM core_items") == s.aside);
                }
                EXPECT_TRUE(kept);
            }
        }
        EXPECT_TRUE(finished);
        // If arming had no effect the first round would finish and everything would pass, so at
        // least one real cut is required.
        EXPECT_GT(cuts, 0);
    }
}

TEST(JobProcessInfo, FillKeepsTheOtherFlagBitsAndRecordsTheStartTime) {
    _JOB_PROCESS_INFO info{};
    // A pattern with bits set and clear in every byte, so that what the call leaves alone can be
    // told from what it writes.
    std::memset(&info, 0xA5, sizeof info);
    Stub_JobSupp_FillProcessInfo(&info, false, true, false);
    // The low two bits are replaced and the upper six kept: 0xA5 without 0x03 is 0xA4, and the
    // prepared flag is added to that.
    EXPECT_EQ(info.flags, (0xA5 & ~0x03) | kJobProcessPrepared);
    EXPECT_EQ(uint32_t{info.processId}, uint32_t(::getpid()));
    EXPECT_EQ(uint64_t{info.startTime}, Stub_JobSupp_GetProcessStartTime(info.processId));
    EXPECT_NE(uint64_t{info.startTime}, 0u);
    Stub_JobSupp_FillProcessInfo(&info, false, false, true);
    // The second call sets internal and must also drop the prepared flag left by the first.
    EXPECT_EQ(info.flags, (0xA5 & ~0x03) | kJobProcessInternal);
    // The first flag wins over the other two: the whole structure is zeroed, the kept flag bits
    // included.
    Stub_JobSupp_FillProcessInfo(&info, true, true, true);
    const _JOB_PROCESS_INFO zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
}

TEST(JobProcessInfo, RunningTests) {
    // Does no work; a live process other than this one is all that is needed.
    Holder other([] { return true; });
    ASSERT_TRUE(other.ok());
    _JOB_PROCESS_INFO self{};
    Stub_JobSupp_FillProcessInfo(&self, false, false, true);
    _JOB_PROCESS_INFO live{};
    live.processId = uint32_t(other.pid());
    live.startTime = Stub_JobSupp_GetProcessStartTime(live.processId);
    _JOB_PROCESS_INFO legacy = live;  // a record without a start time
    legacy.startTime = 0;
    _JOB_PROCESS_INFO ended{};
    ended.processId = EndedProcess();
    _JOB_PROCESS_INFO reused = live;
    // The same live id with a start time one off, as if the recorded process had ended and its id
    // had been given to another.
    reused.startTime += 1;
    const _JOB_PROCESS_INFO none{};
    // alive is the answer of the process test. running holds for the calling process alone, while
    // other holds for a live process that is not the caller, so the two are never true together.
    struct Case {
        const char* name;
        const _JOB_PROCESS_INFO* info;
        bool alive, running, other;
    } const cases[] = {
        {"the calling process", &self, true, true, false},
        {"a live other process", &live, true, false, true},
        {"a live other process's id, no start time", &legacy, false, false, false},
        {"an ended process", &ended, false, false, false},
        {"an id now of another process", &reused, false, false, false},
        {"nobody", &none, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts true, so for the other processes the call has to write false; running and
        // internal below start false and have to be set for the caller.
        bool own = true;
        EXPECT_EQ(Stub_JobSupp_IsProcessAlive(c.info, &own), c.alive);
        EXPECT_EQ(own, c.running);
        bool running = false;
        bool internal = false;
        EXPECT_EQ(Stub_JobSupp_IsJobRunning(c.info, &running, &internal, nullptr), c.running);
        EXPECT_EQ(running, c.running);
        // self is the one record here filled with the internal flag, so the expected value is the
        // same as for running.
        EXPECT_EQ(internal, c.running);
        EXPECT_EQ(Stub_JobSupp_IsJobRunningByOtherProcess("guid", c.info, nullptr), c.other);
    }
    other.Kill();
    // live keeps its own copy of the id, so it still names the child that has now been killed and
    // reaped, and the answer turns from true to false.
    EXPECT_FALSE(Stub_JobSupp_IsJobRunningByOtherProcess("guid", &live, nullptr));
}

}  // namespace
