// Running stored jobs: the run in this call with its history entry and
// control record, the refusals of a job another process holds, the
// preparation a run then takes over, the commands of an imported job, and
// the job runner's command and script line.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "entry/job/tests/run_kit.h"

namespace {

using run_test::_JOB_DATA_CONTROL_INFO;
using run_test::Guid;
using run_test::RunTest;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool IsZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST_F(RunTest, TemporaryJobRunsAndIsGoneWithItsEntryHoldingTheResult) {
    const std::string job = AddTemporaryJob(1);
    const std::string history = Text(Control(job).currentHistoryGuid);
    ASSERT_FALSE(history.empty());
    ASSERT_EQ(EntryResult(history), "1116f");

    _STUB_JOB_INFO req = Request(job);
    ASSERT_EQ(Act(898, &req), 0u) << Log("jobs.log");
    ASSERT_EQ(m_ops.calls.size(), 1u);
    EXPECT_EQ(m_ops.calls[0].act, 858u);
    EXPECT_EQ(m_ops.calls[0].history, history);
    EXPECT_TRUE(m_ops.doJobWhileRunning);
    EXPECT_FALSE(CStubMan::m_DoJob);

    EXPECT_EQ(EntryResult(history), "0");
    EXPECT_FALSE(JobExists(job));
    EXPECT_EQ(Text(&req.lastHistoryGuid), history);
    const std::string log = Log("jobs.log");
    EXPECT_TRUE(Has(log, "Job '" + job + "' is pending for delete, job state - '")) << log;
    EXPECT_TRUE(Has(log, "Perform job '" + job + "' ... Done")) << log;
    EXPECT_TRUE(Has(log, "New job history guid: '" + history + "'")) << log;
}

// A backup-set job: what the entry, the control record and the act record
// hold after a run the operation answers with `result`.
TEST_F(RunTest, BackupSetRunRecordsItsResultEverywhereAndMapsRestartNeeded) {
    struct Case {
        uint32_t operation;
        uint32_t expected;
        const char* entry;
    };
    const Case cases[] = {
        {0, 0, "0"},
        {kBioErrRestartNeeded, api::kEngVolumeLockedByOther, "12015"},
        {api::kEngBadOpCode, api::kEngBadOpCode, "10093"},
    };
    unsigned n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::string job = AddBackupJob(++n);
        // A run before made an archive: a failed run must not forget it.
        _JOB_DATA_CONTROL_INFO before = Control(job);
        before.flags |= Stub_JobSupp_Jdb::kJobCtrlFlagMadeArchive;
        ASSERT_EQ(WriteControl(job, before), 0u);
        m_ops.calls.clear();
        m_ops.result = c.operation;

        // The run request's chain reset and pin reach the backup.
        const bool shaped = c.operation == 0;
        _STUB_JOB_INFO req =
            Request(job, shaped ? uint16_t(kJobFlagResetChain | kJobFlagPinArchive) : 0);
        EXPECT_EQ(Act(898, &req), c.expected);
        ASSERT_EQ(m_ops.calls.size(), 1u);
        EXPECT_TRUE(m_ops.calls[0].backupSet);
        EXPECT_EQ(m_ops.calls[0].resetChain, shaped);
        EXPECT_EQ(m_ops.calls[0].pinArchive, shaped);
        EXPECT_EQ(Entries(job), c.entry);

        const _JOB_DATA_CONTROL_INFO after = Control(job);
        EXPECT_EQ(uint32_t(after.lastResult), c.expected);
        EXPECT_EQ(uint32_t(after.process.processId), 0u);
        EXPECT_TRUE(IsZero(after.currentHistoryGuid, sizeof after.currentHistoryGuid));
        EXPECT_NE(uint64_t(after.lastStartTime), kJdbNoTime);
        const bool madeArchive = (after.flags & Stub_JobSupp_Jdb::kJobCtrlFlagMadeArchive) != 0;
        if (c.expected == 0) {
            // This run wrote no archive, and says so.
            EXPECT_FALSE(madeArchive);
            EXPECT_EQ(Text(&req.lastHistoryGuid), m_ops.calls[0].history);
            EXPECT_EQ(req.flags & kJobFlagHasArchives, 0);
        } else {
            EXPECT_TRUE(madeArchive);
            EXPECT_TRUE(IsZero(&req.lastHistoryGuid, sizeof req.lastHistoryGuid));
        }
        EXPECT_TRUE(JobExists(job));
    }
}

// A child that lives until it is killed: a live other process.
class OtherProcess {
public:
    OtherProcess() {
        m_pid = ::fork();
        if (m_pid == 0) {
            // Never outlives the test, even one that aborts.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::pause();
            ::_exit(0);
        }
    }
    ~OtherProcess() { End(); }
    void End() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    _JOB_PROCESS_INFO Holder() const {
        _JOB_PROCESS_INFO p{};
        p.processId = uint32_t(m_pid);
        p.startTime = Stub_JobSupp::Stub_JobSupp_GetProcessStartTime(uint32_t(m_pid));
        return p;
    }

private:
    pid_t m_pid = -1;
};

TEST_F(RunTest, JobHeldByAnotherLiveProcessIsRefusedUntilThatProcessEnds) {
    const std::string job = AddBackupJob(20);
    OtherProcess other;
    _JOB_DATA_CONTROL_INFO held = Control(job);
    held.process = other.Holder();
    ASSERT_NE(uint64_t(held.process.startTime), 0u);
    ASSERT_EQ(WriteControl(job, held), 0u);

    _STUB_JOB_INFO req = Request(job);
    EXPECT_EQ(Act(898, &req), kVdArcErrJobRunning);
    EXPECT_EQ(Act(900, &req), kVdArcErrJobRunning);
    EXPECT_TRUE(m_ops.calls.empty());
    EXPECT_EQ(Entries(job), "1116a\n1116a");
    // The holder's record is left as it was.
    EXPECT_EQ(uint32_t(Control(job).process.processId), uint32_t(held.process.processId));
    const std::string log = Log("jobs.log");
    EXPECT_TRUE(Has(log, "!!!Error: Can not run job '" + job + "' cause it's already running now"))
        << log;
    EXPECT_TRUE(Has(
        log, "!!!Error: Can not prepare job '" + job + "' for run cause it's already running now"))
        << log;

    // Once the holder has ended its claim is taken over.
    other.End();
    EXPECT_EQ(Act(898, &req), 0u) << Log("jobs.log");
    EXPECT_EQ(m_ops.calls.size(), 1u);
    EXPECT_TRUE(Has(Log("jobs.log"), "process info is filled but process is not found"));
}

// Several processes claim one job at the same moment; counts the claims
// won and refused, and whether the stored holder is the winner.
void Race(const std::string& job, int claimers, int* won, int* refused, bool* holderIsWinner,
          const std::function<uint32_t()>& holderOf) {
    int go[2];
    int results[2];
    int done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < claimers; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            char c = 0;
            ::close(go[1]);
            ::close(done[1]);
            (void)!::read(go[0], &c, 1);
            const uint32_t r =
                Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_Job_Claim(job.c_str(), false, nullptr, nullptr);
            const pid_t self = ::getpid();
            char answer[8];
            std::memcpy(answer, &r, 4);
            std::memcpy(answer + 4, &self, 4);
            (void)!::write(results[1], answer, sizeof answer);
            // The winner stays alive until every claim has been answered.
            (void)!::read(done[0], &c, 1);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(done[0]);
    ::close(results[1]);
    const std::vector<char> start(size_t(claimers), 0);
    ASSERT_EQ(::write(go[1], start.data(), start.size()), ssize_t(start.size()));
    pid_t winner = -1;
    for (int i = 0; i < claimers; ++i) {
        char answer[8];
        ASSERT_EQ(::read(results[0], answer, sizeof answer), ssize_t(sizeof answer));
        uint32_t r = 1;
        pid_t who = -1;
        std::memcpy(&r, answer, 4);
        std::memcpy(&who, answer + 4, 4);
        if (r == 0) {
            ++*won;
            winner = who;
        }
        *refused += r == kVdArcErrJobRunning ? 1 : 0;
    }
    *holderIsWinner = pid_t(holderOf()) == winner;
    ::close(done[1]);
    for (pid_t pid : children) {
        ::waitpid(pid, nullptr, 0);
    }
    ::close(go[1]);
    ::close(results[0]);
}

TEST_F(RunTest, OfProcessesClaimingOneJobAtOnceExactlyOneGetsIt) {
    constexpr int kRounds = 6;
    constexpr int kClaimers = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string job = AddBackupJob(unsigned(100 + round));
        int won = 0;
        int refused = 0;
        bool holderIsWinner = false;
        Race(job, kClaimers, &won, &refused, &holderIsWinner,
             [&] { return uint32_t(Control(job).process.processId); });
        ASSERT_EQ(won, 1);
        ASSERT_EQ(refused, kClaimers - 1);
        ASSERT_TRUE(holderIsWinner);
    }
}

TEST_F(RunTest, JobsDatabaseBackupIsRefusedWhileAnotherJobOfThisProcessRuns) {
    const std::string running = AddTemporaryJob(30);
    _JOB_DATA_CONTROL_INFO c = Control(running);
    Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&c.process, false, false, false);
    ASSERT_EQ(WriteControl(running, c), 0u);
    const std::string job = AddJdbBackupJob(31);

    _STUB_JOB_INFO req = Request(job);
    EXPECT_EQ(Act(898, &req), kVdArcErrJobRunning);
    EXPECT_TRUE(m_ops.calls.empty());
    EXPECT_EQ(Entries(job), "1116a");
    EXPECT_EQ(uint32_t(Control(job).process.processId), 0u) << "the claim is given back";
    const std::string log = Log("jobs.log");
    EXPECT_TRUE(Has(
        log, "!!!Error: Can not backup job database cause job '" + running + "' is running now"))
        << log;
}

TEST_F(RunTest, PreparedRunTakesThePreparedEntryAndKeepsThePreparedStart) {
    const std::string job = AddBackupJob(40);
    _STUB_JOB_INFO req = Request(job);
    ASSERT_EQ(Act(900, &req), 0u) << Log("jobs.log");
    EXPECT_TRUE(m_ops.calls.empty());
    _JOB_DATA_CONTROL_INFO prepared = Control(job);
    EXPECT_EQ(uint32_t(prepared.process.processId), uint32_t(::getpid()));
    EXPECT_NE(prepared.process.flags & kJobProcessPrepared, 0);
    EXPECT_EQ(uint32_t(prepared.lastResult), kJdbErrTerminated);
    const std::string history = Text(prepared.currentHistoryGuid);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(Entries(job), "1116f");
    // The preparation's start, told apart from the run's.
    prepared.lastStartTime = 1000;
    ASSERT_EQ(WriteControl(job, prepared), 0u);

    ASSERT_EQ(Act(898, &req), 0u) << Log("jobs.log");
    ASSERT_EQ(m_ops.calls.size(), 1u);
    EXPECT_EQ(m_ops.calls[0].history, history);
    EXPECT_EQ(Text(&req.lastHistoryGuid), history);
    EXPECT_EQ(Entries(job), "0");
    const _JOB_DATA_CONTROL_INFO after = Control(job);
    EXPECT_EQ(uint64_t(after.lastStartTime), 1000u);
    EXPECT_EQ(uint32_t(after.process.processId), 0u);
}

TEST_F(RunTest, PreparingAJobsDatabaseBackupChangesNothing) {
    const std::string job = AddJdbBackupJob(41);
    auto snapshot = [&] {
        return Sql("jdb.db", "SELECT hex(job_data_ctrl_buf) FROM jobs_data") + "|" +
               Sql("jdb_history.db", "SELECT count(*) FROM jobs_history");
    };
    const std::string before = snapshot();
    _STUB_JOB_INFO req = Request(job);
    EXPECT_EQ(Act(900, &req), 0u);
    EXPECT_EQ(snapshot(), before);
}

// The commands before and after a backup run with the job, unless the job
// came from another file and was not saved here since.
TEST_F(RunTest, BackupCommandsRunOnlyForConfirmedJobs) {
    using B = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
    for (const bool unconfirmed : {false, true}) {
        SCOPED_TRACE(unconfirmed ? "unconfirmed" : "confirmed");
        const std::string job = AddBackupJob(
            unconfirmed ? 51 : 50,
            unconfirmed ? Stub_JobSupp_Jdb::kJobCtrlFlagCommandsUnconfirmed : uint16_t(0),
            "/usr/bin/true before", "/usr/bin/true after");
        m_ops.calls.clear();
        m_ops.commands.clear();
        m_ops.result = api::kEngBadOpCode;
        _STUB_JOB_INFO req = Request(job);
        EXPECT_EQ(Act(898, &req), api::kEngBadOpCode);
        ASSERT_EQ(m_ops.calls.size(), 1u);
        const std::vector<uint8_t>& rec = m_ops.calls[0].record;
        ASSERT_GE(rec.size(), sizeof(B));
        // The backup itself never starts them.
        uint16_t options = 0;
        std::memcpy(&options, rec.data(), sizeof options);
        EXPECT_EQ(options & 0x0C00, 0x0C00);
        const std::string log = Log("jobs.log");
        const bool warned = Has(log, "!!!Warning: Commands before and after the backup of job '" +
                                         job + "' came with an imported job");
        if (unconfirmed) {
            EXPECT_TRUE(m_ops.commands.empty());
            EXPECT_EQ(rec[B::kOffStartedCmdBefore], 0);
            EXPECT_EQ(rec[B::kOffStartedCmdAfter], 0);
            EXPECT_TRUE(warned) << log;
        } else {
            ASSERT_EQ(m_ops.commands.size(), 2u);
            EXPECT_EQ(m_ops.commands[0].text, "/usr/bin/true before");
            EXPECT_TRUE(m_ops.commands[0].before);
            EXPECT_TRUE(m_ops.commands[0].wait);
            EXPECT_EQ(m_ops.commands[1].text, "/usr/bin/true after");
            EXPECT_FALSE(m_ops.commands[1].before);
            EXPECT_EQ(m_ops.commands[1].backupResult, api::kEngBadOpCode);
            EXPECT_FALSE(warned) << log;
        }
    }
}

std::vector<std::string> g_words;
int g_runs = 0;
uint32_t g_runnerResult = 0;
uint32_t Capture(const std::vector<std::string>& words) {
    g_words = words;
    ++g_runs;
    return g_runnerResult;
}

TEST_F(RunTest, RunnerGetsItsCommandAsWordsAndTheLogQuotesThem) {
    const std::string job = AddBackupJob(60);
    job_run::SetCommandRunner(Capture);
    struct Case {
        uint16_t flags;
        const char* window;
        std::string input;
    };
    const Case cases[] = {
        {uint16_t(kJobFlagResetChain | kJobFlagPinArchive | kJobFlagShowWindow), "--graph",
         "job start \"" + job + "\" /reset /pin"},
        {0, "--hidden", "job start \"" + job + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        g_runs = 0;
        g_runnerResult = 0;
        _STUB_JOB_INFO req = Request(job, c.flags);
        EXPECT_EQ(Act(899, &req), 0u);
        ASSERT_EQ(g_runs, 1);
        ASSERT_EQ(g_words.size(), 8u);
        EXPECT_TRUE(g_words[0].ends_with("/orvengine_scriptsapp.exe")) << g_words[0];
        EXPECT_EQ(
            std::vector<std::string>(g_words.begin() + 1, g_words.begin() + 5),
            (std::vector<std::string>{"--rebootonconfirm", "-Wno", "--multiple", "--readonly"}));
        EXPECT_EQ(g_words[5], c.window);
        EXPECT_EQ(g_words[6], "--input");
        EXPECT_EQ(g_words[7], c.input);
        const std::string log = Log("jobs.log");
        EXPECT_TRUE(Has(log, "Perform command: '" + job_run::QuoteWords(g_words) + "'")) << log;
        EXPECT_TRUE(Has(log, "Run job manually ... Ok")) << log;
    }
    // The last word as the log shows it.
    EXPECT_EQ(job_run::QuoteWords({"job start \"g\" /pin", "a\\b"}),
              "\"job start \\\"g\\\" /pin\" \"a\\\\b\"");
    EXPECT_TRUE(m_ops.calls.empty()) << "the runner runs the job, not the act";

    // A runner that fails, and a job that is not there.
    g_runnerResult = api::kEngFileIo;
    _STUB_JOB_INFO req = Request(job);
    EXPECT_EQ(Act(899, &req), api::kEngFileIo);
    EXPECT_TRUE(Has(Log("jobs.log"), "!!!Error: Run job manually ... Failed"));
    g_runs = 0;
    _STUB_JOB_INFO missing = Request(Guid(61));
    EXPECT_EQ(Act(899, &missing), kJdbErrNotFound);
    EXPECT_EQ(g_runs, 0);
}

TEST_F(RunTest, RunnerInScriptModeWritesOneLineAndRunsNothing) {
    const std::string job = AddBackupJob(62);
    job_run::SetCommandRunner(Capture);
    g_runs = 0;
    const std::string path = m_work / "job.scr";
    std::vector<uint8_t> script(_STUB1_GENERATE_SCRIPT::kOffPath + path.size() + 1, 0);
    const uint32_t length = uint32_t(script.size());
    std::memcpy(script.data(), &length, sizeof length);
    std::memcpy(script.data() + _STUB1_GENERATE_SCRIPT::kOffPath, path.c_str(), path.size());
    _STUB_JOB_INFO req = Request(job, kJobFlagResetChain);
    req.generateScript = script.data();
    ASSERT_EQ(Act(899, &req), 0u);
    EXPECT_EQ(g_runs, 0);
    const std::string text = plat::testing::ReadFile(path);
    EXPECT_TRUE(Has(text, "\njob start \"" + job + "\" /reset\r\n")) << text;
    EXPECT_FALSE(Has(text, "/pin")) << text;
    EXPECT_FALSE(Has(Log("jobs.log"), "JOB_Job_RunNow"));
}

TEST_F(RunTest, RunActsRefuseMissingAndShortRecords) {
    _STUB_JOB_INFO req{};
    for (const uint32_t act : {898u, 899u, 900u}) {
        SCOPED_TRACE(act);
        EXPECT_EQ(Act(act, nullptr, sizeof req), api::kEngBadParam);
        EXPECT_EQ(Act(act, &req, sizeof req - 1), api::kEngParamTooSmall);
    }
    // With the jobs database there, a job that is not in it.
    (void)AddTemporaryJob(71);
    _STUB_JOB_INFO missing = Request(Guid(70));
    EXPECT_EQ(Act(898, &missing), kJdbErrNotFound);
    EXPECT_EQ(Act(900, &missing), kJdbErrNotFound);
}

}  // namespace

namespace {

// Through the job acts and the engine's own operations: a jobs-database
// backup job with failure notification settings, created by act 897 and
// run by act 898. The engine does not back up its jobs database, so the
// run fails; no mail account is set, so the notification is configured
// but not sent.
TEST_F(RunTest, CreatedJobsDatabaseBackupRunsThroughTheEngineAndRecordsItsFailure) {
    job_run::SetJobOperations(nullptr);
    using J = _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO;
    std::vector<uint8_t> oper(sizeof(J), 0);
    auto* target = reinterpret_cast<_STUB_FILE_INFO*>(oper.data() + J::kOffTarget);
    std::snprintf(target->path, sizeof target->path, "%s/jdb", m_work.path().c_str());
    run_test::PutText(oper.data(), J::kOffArchiveName, "Jobs");
    _STUB_NOTIFICATION_RECIPIENT to{};
    std::snprintf(to.address, sizeof to.address, "ops@example.org");
    _STUB_NOTIFICATION_INFO notify{};
    std::snprintf(notify.title, sizeof notify.title, "Nightly jobs");
    notify.status[1].count = 1;
    notify.status[1].recipients = &to;
    _STUB_JOB_INFO job{};
    std::snprintf(job.name, sizeof job.name, "jobs backup");
    job.operActCode = 840;
    job.operRecord = oper.data();
    job.operRecordLength = uint32_t(oper.size());
    job.notification = &notify;
    ASSERT_EQ(Act(897, &job), 0u) << Log("jobs.log");
    const std::string guid = Text(&job.jobGuid);

    _STUB_JOB_INFO req = Request(guid);
    EXPECT_EQ(Act(898, &req), api::kEngBadOpCode) << Log("jobs.log");
    EXPECT_FALSE(JobExists(guid));
    EXPECT_EQ(Entries(guid), "10093");
    // The entry's control flags (bytes 8 and 9): notification configured
    // (bit 8), not sent (bit 9).
    const std::string flags = Sql("jdb_history.db",
                                  "SELECT hex(substr(job_history_ctrl_buf, 9, 2)) FROM "
                                  "jobs_history WHERE job_guid = '" +
                                      guid + "'");
    EXPECT_EQ(flags, "0001");
    EXPECT_TRUE(IsZero(&req.lastHistoryGuid, sizeof req.lastHistoryGuid));
    EXPECT_TRUE(Has(Log("jobs.log"), "!!!Error: Perform job '" + guid + "' ... Failed"));
}

}  // namespace
