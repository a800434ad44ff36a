/*
 * Runs orvjobs as a child process and also calls the job database code inside the test's own
 * process, so that tests can store entries the one way and read them back the other. The
 * in-process side rests on global state: the init parameters, the database folder, the local key
 * and the log. UseDataFolder resets the first three together and must be called whenever the
 * folder changes or another process has written to it. SweepCuts builds on both sides, repeating
 * one change with the cut a write later each time until the change completes.
 */
#include "entry/job/tests/tool_kit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/runtime/log_api.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/job_supp_stored.h"
#include "orv/acts.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"

namespace jobtool {

using plat::testing::Quote;
using plat::testing::RunShellStdout;

// Runs a program to its end and collects its exit status and both outputs. If the pipes or the
// fork fail, the Outcome comes back as it was constructed, with nothing run.
Outcome Exec(const std::vector<std::string>& argv, const std::string& input,
             const std::vector<std::string>& env) {
    Outcome run;
    int in[2], out[2], err[2];
    // With O_CLOEXEC the pipe ends close in the child at exec; the copies made by dup2 do not
    // carry the flag and stay open. Without it the child would hold the write end of its own input
    // and never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return run;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    // execv needs a null pointer after the last argument. The other pointers refer to the strings
    // in `argv`, which live until the function returns.
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (const std::string& e : env) {
            ::putenv(const_cast<char*>(e.c_str()));
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    // Standard input is small: written whole before the outputs are read.
    ::signal(SIGPIPE, SIG_IGN);
    // A write may take only part of the data, so the loop goes on from `done`.
    for (size_t done = 0; done < input.size();) {
        const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A program that exits without reading its input makes the write fail, as SIGPIPE is
        // ignored. That is no error here: the loop stops and the outputs are still collected.
        if (n <= 0) {
            break;
        }
        done += size_t(n);
    }
    ::close(in[1]);
    // Both outputs are watched at once. Reading one to its end first could hang, with the child
    // blocked on a full pipe for the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                // A read of 0 bytes is the end of that output. Any error but an interrupted call
                // ends it as well, so the loop cannot spin on a broken pipe.
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll passes over negative descriptors, so a finished output is no longer waited
                // for while the other one goes on.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal is reported as 128 plus its number, so SIGKILL, 9, gives 137. A
    // status of 127 can mean that the program could not be started.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string ToolPath() {
    return ORVJOBS_TOOL;
}

// Points this process at `dataDir` and drops what it kept from the folder before. The service goes
// first, while the old parameters are still in place.
void UseDataFolder(const std::string& dataDir) {
    JDB_FreeService();
    CModelRoot::FreeStubInitParams();
    _STUB_INIT_PARAMS params{};
    std::snprintf(params.dataDirectory, sizeof params.dataDirectory, "%s", dataDir.c_str());
    CModelRoot::KeepStubInitParams(&params);
    StubJobDb::ResetDbDir();
    // The key is forgotten along with the folder, so that one held from the last folder is not
    // used for the data of the next.
    job_keys::ForgetLocalKey();
    // The log object is made once and then kept across folder changes, until LeaveDataFolder
    // deletes it.
    if (g_globalLog == nullptr) {
        g_globalLog = new (std::nothrow) CLogFile("pwlog.txt", 0, 0, 0);
    }
}

void LeaveDataFolder() {
    JDB_FreeService();
    StubJobDb::ResetDbDir();
    job_keys::ForgetLocalKey();
    delete g_globalLog;
    // The pointer must be cleared, since UseDataFolder makes a new log only when it finds null.
    g_globalLog = nullptr;
    CModelRoot::FreeStubInitParams();
}

void ToolTest::SetUp() {
    ORV_REQUIRE_TOOL("sqlite3");
    UseDataFolder(DataDir());
}

void ToolTest::TearDown() {
    LeaveDataFolder();
}

// The data folder is put before the command, so {"share", "list"} runs as the tool's path, the
// folder, share, list.
Outcome ToolTest::Tool(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::string>& env) const {
    std::vector<std::string> argv = {ToolPath(), DataDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv, input, env);
}

std::string ToolTest::ToolOk(const std::vector<std::string>& args, const std::string& input) const {
    const Outcome r = Tool(args, input);
    std::string line;
    for (const std::string& a : args) {
        line += " " + a;
    }
    // A failure is recorded but does not stop the test, and the output is returned in either case.
    // The callers' own checks then run on whatever was printed.
    EXPECT_EQ(r.status, 0) << "orvjobs" << line << ":\n" << r.All();
    return r.out;
}

// Error text is merged into the output, and trailing newlines are cut so that a single value
// compares directly. A failed call returns text starting with "<failed: ", so a test that expects
// "ok" or an empty string does not pass by mistake.
std::string ToolTest::Cli(const std::string& file, const std::string& sql) {
    std::string out;
    const int rc =
        RunShellStdout("sqlite3 -batch " + Quote(file) + " " + Quote(sql) + " 2>&1", &out);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return rc == 0 ? out : "<failed: " + out + ">";
}

void ToolTest::ExpectIntact() const {
    for (const std::string& f : {JobsDb(), HistoryDb(), ReportDb()}) {
        // A database that no command has made yet is passed over, as opening it with the CLI could
        // create an empty file.
        if (::access(f.c_str(), F_OK) == 0) {
            EXPECT_EQ(Cli(f, "PRAGMA integrity_check;"), "ok") << f;
        }
    }
}

void ToolTest::ExpectFreeControl(const std::string& file) {
    // 165 bytes: reserved u32 0, the version, then 29 bytes of holder, zero.
    const std::string rec = Cli(file,
                                "SELECT count(*), length(base_ctrl_buf),"
                                " hex(substr(base_ctrl_buf, 1, 4)),"
                                " hex(substr(base_ctrl_buf, 5, 4)) <> '00000000',"
                                " hex(substr(base_ctrl_buf, 9, 29)) FROM jobs_base;");
    // The CLI joins the columns with a bar: one row, 165 bytes, reserved field zero, version not
    // zero, then 29 zero bytes as 58 digits. The version's value is not checked, so the same test
    // serves all three databases.
    EXPECT_EQ(rec, "1|165|00000000|1|" + std::string(58, '0')) << file;
}

std::vector<std::vector<std::string>> ToolTest::Shares() const {
    return TabRows(ToolOk({"share", "list"}));
}

int ToolTest::InChild(const std::function<int()>& body, int cutAfter) const {
    // fork copies unwritten stdio buffers, and the child could then print the parent's pending
    // output a second time. Flushing before it leaves nothing to copy.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // With `cutAfter` at 0 the variable is removed, so a value inherited from the environment
        // cannot cut a run that should finish.
        if (cutAfter > 0) {
            ::setenv("SIMMAC_POWER_CUT_AFTER_WRITES", std::to_string(cutAfter).c_str(), 1);
        } else {
            ::unsetenv("SIMMAC_POWER_CUT_AFTER_WRITES");
        }
        const int rc = body();
        // The logs of this child are written, as at the end of a program.
        JDB_FreeService();
        // _exit runs no destructors and no exit handlers, so the log has to be flushed by hand
        // before it.
        if (g_globalLog != nullptr) {
            g_globalLog->Flush(nullptr, 1);
        }
        ::_exit(rc);
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ToolTest::SweepCuts(const std::function<void()>& reset, const std::function<int(int k)>& step,
                         const std::function<void(bool cut, int k)>& check, int minCuts) {
    int cuts = 0;
    // The cut moves one write further with each k until a run completes. If k = 8 is the first to
    // exit with 0, seven cuts were checked and the eighth check gets cut = false. The bound of
    // 2000 ends a sweep that never completes.
    for (int k = 1; k <= 2000; ++k) {
        reset();
        // A fatal assertion leaves only the function it stands in, here the callback. The sweep
        // must ask for it, or it would go on from a folder that was not restored.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        const int status = step(k);
        // 86 is the exit status taken as a cut. Any other nonzero status means that the step
        // failed by itself, and the sweep ends there.
        ASSERT_TRUE(status == 0 || status == 86) << "k=" << k << ": exit " << status;
        // The engine's objects of this process start afresh after the other
        // process wrote.
        UseDataFolder(DataDir());
        SCOPED_TRACE("cut after write " + std::to_string(k));
        check(status == 86, k);
        if (::testing::Test::HasFatalFailure() || status == 0) {
            break;
        }
        ++cuts;
    }
    // If the variable had no effect, the first run would complete and each check would pass
    // without a single cut. The lower bound catches that.
    EXPECT_GE(cuts, minCuts) << "the sweep never reached the writes";
}

std::string FilesHolding(const std::string& dir, const std::string& needle) {
    std::string out;
    // Lists the files that contain the needle as plain bytes: -a searches binary files too, -F
    // takes the needle literally and -e allows it to begin with a dash. An empty result means no
    // match was printed.
    RunShellStdout("grep -r -a -l -F -e " + Quote(needle) + " " + Quote(dir), &out);
    return out;
}

}  // namespace jobtool

namespace jobtool {

// Lower-case hex without padding, so 0 becomes 0x0 and 269 would become 0x10d. The tests search
// the tool's output for this form.
std::string CodeText(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", code);
    return text;
}

// Splits output into rows at newlines and into fields at tabs. Empty fields are kept, so a line of
// a, tab, tab, b gives three fields, and a final newline adds no empty row.
std::vector<std::vector<std::string>> TabRows(const std::string& out) {
    std::vector<std::vector<std::string>> rows;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) {
            end = out.size();
        }
        std::vector<std::string> fields;
        size_t f = at;
        while (true) {
            const size_t tab = out.find('\t', f);
            // The search for a tab runs over the whole text, so one found past `end` belongs to a
            // later line and the current field is the last of its row.
            if (tab == std::string::npos || tab > end) {
                fields.push_back(out.substr(f, end - f));
                break;
            }
            fields.push_back(out.substr(f, tab - f));
            f = tab + 1;
        }
        rows.push_back(fields);
        at = end + 1;
    }
    return rows;
}

}  // namespace jobtool

namespace jobtool {

// Stores or updates a backup job whose name and password the caller chooses. It first builds the
// stored form of the operation, then hands that over with the control data and the share's GUID.
// The return value is 0 or the code of the step that failed.
uint32_t PutBackupJob(bool create, const std::string& guid, const std::string& shareGuid,
                      const std::string& name, const std::string& secret) {
    auto info = std::make_unique<_BACKUP_TO_VIRTUAL_DRIVES_INFO>();
    using B = _BACKUP_TO_VIRTUAL_DRIVES_INFO;
    _STUB_FILE_INFO target{};
    std::snprintf(target.path, sizeof target.path, "//nas/backups");
    target.netCredentials.kind = kNetCredentialsSmb;
    std::snprintf(target.netCredentials.smb.smbUser, sizeof target.netCredentials.smb.smbUser,
                  "backup-user");
    std::snprintf(target.netCredentials.smb.smbPassword,
                  sizeof target.netCredentials.smb.smbPassword, "%s", secret.c_str());
    // The target is filled as a structure of its own and then copied to its offset in the raw
    // buffer, which avoids writing through a cast pointer.
    std::memcpy(info->raw + B::kOffTarget, &target, sizeof target);
    info->SetText(B::kOffArchiveName, B::kArchiveNameSize, name.c_str());
    info->set_u32(B::kOffItemsNumber, 1);
    uint8_t* stored = nullptr;
    uint32_t r = Stub_JobSupp_JdbOp_FillJobFromInfo(nullptr, 833, info.get(), &stored, guid.c_str(),
                                                    nullptr);
    // Both buffers hold the password in the clear, so they are wiped before the result is looked
    // at and thus on either path. explicit_bzero is used because a plain memset before the end of
    // a lifetime may be optimized away.
    explicit_bzero(&target, sizeof target);
    explicit_bzero(info.get(), sizeof *info);
    if (r != 0) {
        return r;
    }
    Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO ctrl{};
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobDataControl(&ctrl);
    std::snprintf(ctrl.name, sizeof ctrl.name, "%s", name.c_str());
    const uint32_t jobType = kJobTypeBackupSet;
    const uint32_t act = 833;
    // The length is read from the stored record itself, so SIZE_MAX is given as the limit.
    const uint64_t length = Stub_JobSupp_JdbOp_JobSize(stored, SIZE_MAX);
    r = JDB_CreateUpdateJob(create, guid.c_str(), &ctrl, sizeof ctrl, shareGuid.c_str(), &jobType,
                            &act, stored, &length, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr);
    // The stored record is released after the database call, whether that call succeeded or not.
    Stub_JobSupp_JdbOp_FreeJob(stored);
    return r;
}

std::string JobName(const std::string& guid) {
    Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO* ctrl = nullptr;
    const uint32_t r =
        JDB_GetJob(guid.c_str(), &ctrl, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // strnlen bounds the read in case the name fills its field with no terminator. On failure the
    // code is returned in angle brackets, such as <0x5>, so a failed read shows up in a comparison
    // and tells its reason.
    std::string name = r == 0 && ctrl != nullptr
                           ? std::string(ctrl->name, strnlen(ctrl->name, sizeof ctrl->name))
                           : "<" + CodeText(r) + ">";
    // The control data belongs to the caller and is released as an array of bytes; deleting a null
    // pointer does nothing.
    delete[] reinterpret_cast<uint8_t*>(ctrl);
    return name;
}

int JobCount() {
    _STUB_JOB_QUERY_INFO q{};
    const uint32_t r = JDB_GetJobList(nullptr, &q, false);
    // An error gives -1, so it cannot pass for a database without jobs. The items are released in
    // both cases.
    const int n = r == 0 ? int(q.count) : -1;
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&q, nullptr);
    return n;
}

uint32_t PutHistory(bool create, const std::string& guid, const std::string& jobGuid, uint8_t state,
                    uint32_t result, uint64_t start) {
    Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO ctrl{};
    ctrl.version = Stub_JobSupp_Jdb::kJobHistoryCtrlVersion;
    // The end is always 60 seconds after the start, so writing an entry again with the same start
    // gives the same end: 1700000000 gives 1700000060.
    ctrl.endTime = start + 60;
    ctrl.checkTime = ~uint64_t{0};
    const uint32_t act = 833;
    const uint8_t arcType = 0;
    return JDB_CreateUpdateJobHistory(create, guid.c_str(), &state, &ctrl, sizeof ctrl,
                                      jobGuid.c_str(), "", start, result, &act, nullptr, nullptr,
                                      &arcType, "", "", 0, 0, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, kJobHistoryFilterNone);
}

}  // namespace jobtool
