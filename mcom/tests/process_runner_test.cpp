#include "mcom/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "testing/test_machine.h"
#include "testing/tools.h"

namespace mcom {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSleeper = "/Library/Application Support/Runner Test/sleeper";

// A simulated Mac whose /usr/bin holds links to the host's programs, and a
// copy of sleep at a path of its own (the executable's path of a process
// names the file behind the links, so a link would answer the host path).
// Shell scripts the tests run are the host's sh: inside them, /bin/... is
// the host's.
class ProcessRunner : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        fs::create_directories(m_machine / "root/usr/bin");
        for (const char* name : {"false", "env", "head", "sleep", "sh"}) {
            const std::string host = std::string("/bin/") + name;
            ASSERT_EQ(::symlink(host.c_str(), (m_machine / "root/usr/bin/" + name).c_str()), 0)
                << name;
        }
        const fs::path sleeper = m_machine / (std::string("root") + kSleeper);
        fs::create_directories(sleeper.parent_path());
        fs::copy_file("/bin/sleep", sleeper);
        fs::permissions(sleeper, fs::perms::owner_all);
    }

    plat::testing::TestMachine m_machine;
};

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

bool NoChildLeft() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(RunResultText, DescribeAndSucceededForEachOutcome) {
    struct Case {
        RunResult result;
        std::string text;
        bool succeeded;
    };
    Case cases[] = {
        {RunResult("/x/tool", std::error_code(ENOENT, std::generic_category())),
         "failed to run /x/tool: No such file or directory", false},
        {RunResult("/x/tool", ExitStatus::Signal(15), "ignored"),
         "/x/tool did exit with uncaught signal 15", false},
        {RunResult("/x/tool", ExitStatus::Code(2), "bad option\n"),
         "/x/tool did exit with code 2: bad option\n", false},
        {RunResult("/x/tool", ExitStatus::Code(0), "all fine"), "/x/tool finished successfully",
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Describe(c.result), c.text);
        EXPECT_EQ(Succeeded(c.result), c.succeeded) << c.text;
    }
}

TEST(RunResultText, DescribeExitForEachWaitOutcome) {
    EXPECT_EQ(DescribeExit(ExitStatus::Code(0)), std::nullopt);
    EXPECT_EQ(DescribeExit(ExitStatus::Code(255)), "did exit with code 255");
    EXPECT_EQ(DescribeExit(ExitStatus::Signal(9)), "did exit with uncaught signal 9");
    const std::error_code echild(ECHILD, std::system_category());
    EXPECT_EQ(DescribeExit(Result<ExitStatus>(echild)), "wait() failed: " + echild.message());
}

TEST(RunResultText, WaitStatusWords) {
    EXPECT_EQ(ExitStatus::FromWaitStatus(0x0100), ExitStatus::Code(1));
    EXPECT_EQ(ExitStatus::FromWaitStatus(0xff00), ExitStatus::Code(255));
    EXPECT_EQ(ExitStatus::FromWaitStatus(0x0009), ExitStatus::Signal(9));
    // A core dump flag beside the signal.
    EXPECT_EQ(ExitStatus::FromWaitStatus(0x0086), ExitStatus::Signal(6));
}

TEST_F(ProcessRunner, FalseExitsWithCodeOne) {
    RunResult r = mcom::Run("/usr/bin/false", {}, true);
    ASSERT_TRUE(r.outcome) << Describe(r);
    EXPECT_EQ(r.outcome->exit, ExitStatus::Code(1));
    EXPECT_FALSE(Succeeded(r));
    EXPECT_EQ(Describe(r), "/usr/bin/false did exit with code 1: ");
    EXPECT_EQ(r.program, FilePath("/usr/bin/false"));
}

TEST_F(ProcessRunner, ProgramsThatCannotStartFailWithTheSpawnError) {
    // No search path: a bare name or a relative path is not looked for.
    for (const char* program : {"/usr/bin/missing", "false", "usr/bin/false"}) {
        RunResult r = mcom::Run(program, {}, true);
        ASSERT_FALSE(r.outcome) << program;
        EXPECT_EQ(r.outcome.error(), std::error_code(ENOENT, std::generic_category()));
        EXPECT_EQ(Describe(r).rfind(std::string("failed to run ") + program + ": ", 0), 0u)
            << Describe(r);
        EXPECT_EQ(r.program, FilePath(program));
    }
    RunResult none = mcom::Run(nullptr, {}, true);
    EXPECT_EQ(none.outcome.error(), std::error_code(EINVAL, std::generic_category()));
}

TEST_F(ProcessRunner, BothStreamsLandInOnePipeInOrder) {
    RunResult r =
        mcom::Run("/usr/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 3"}, true);
    ASSERT_TRUE(r.outcome) << Describe(r);
    EXPECT_EQ(r.outcome->exit, ExitStatus::Code(3));
    EXPECT_EQ(r.outcome->output, "one\ntwo\nthree\n");
    EXPECT_EQ(Describe(r), "/usr/bin/sh did exit with code 3: one\ntwo\nthree\n");
}

TEST_F(ProcessRunner, KilledProgramReportsTheSignal) {
    RunResult r = mcom::Run("/usr/bin/sh", {"-c", "kill -9 $$"}, true);
    ASSERT_TRUE(r.outcome) << Describe(r);
    EXPECT_EQ(r.outcome->exit.index(), ExitStatus::kSignal);
    EXPECT_EQ(r.outcome->exit.value(), 9);
    EXPECT_EQ(DescribeExit(r.outcome->exit), "did exit with uncaught signal 9");
    EXPECT_EQ(Describe(r), "/usr/bin/sh did exit with uncaught signal 9");
    EXPECT_FALSE(Succeeded(r));
}

TEST_F(ProcessRunner, EnvironmentHoldsOnlyTheMachine) {
    RunResult r = mcom::Run("/usr/bin/env", {}, true);
    ASSERT_TRUE(Succeeded(r)) << Describe(r);
    EXPECT_EQ(r.outcome->output, "SIMMAC_ROOT=" + m_machine.path() + "\n");
}

TEST_F(ProcessRunner, UncapturedStandardOutputIsTheCallers) {
    const std::string file = m_machine / "stdout.txt";
    std::fflush(stdout);
    const int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    const int to = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(to, 0);
    ::dup2(to, 1);
    ::close(to);
    RunResult r = mcom::Run("/usr/bin/sh", {"-c", "echo out; echo err >&2"}, false);
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_TRUE(Succeeded(r)) << Describe(r);
    EXPECT_EQ(r.outcome->output, "err\n");
    EXPECT_EQ(plat::testing::ReadFile(file), "out\n");
}

TEST_F(ProcessRunner, ChildKeepsOnlyStandardDescriptors) {
    // Descriptors that are not close-on-exec, one of them well above the
    // others: without the close-from action the child would inherit both.
    const int leaky = ::open((m_machine / "leak-marker").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(leaky, 0);
    const int high = ::fcntl(leaky, F_DUPFD, 60);
    ASSERT_GE(high, 60);
    const std::string script = "i=0; while [ $i -le " + std::to_string(high + 2) +
                               " ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done;"
                               " [ /proc/$$/fd/1 -ef /proc/$$/fd/2 ] && echo same || echo apart";
    RunResult r = mcom::Run("/usr/bin/sh", {"-c", script}, true);
    auto async = RunAsync("/usr/bin/sh", {"-c", script});
    auto seen = ReadAll(async.second);
    RunResult a = async.first.get();
    ::close(high);
    ::close(leaky);

    const bool have_stdin = ::fcntl(0, F_GETFD) >= 0;
    const std::string standard = have_stdin ? "0\n1\n2\n" : "1\n2\n";
    ASSERT_TRUE(Succeeded(r)) << Describe(r);
    EXPECT_EQ(r.outcome->output, standard + "same\n");
    // Standard output is the caller's pipe there, standard error another.
    ASSERT_TRUE(Succeeded(a)) << Describe(a);
    ASSERT_TRUE(seen);
    EXPECT_EQ(Text(*seen), standard + "apart\n");
    EXPECT_EQ(a.outcome->output, "");
}

TEST_F(ProcessRunner, AsyncRunCompletesWhileTheCallerReads) {
    auto [result, out] =
        RunAsync("/usr/bin/sh", {"-c", "/bin/head -c 1048576 /dev/zero; echo done >&2"});
    auto bytes = ReadAll(out);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 1u << 20);
    RunResult r = result.get();
    ASSERT_TRUE(Succeeded(r)) << Describe(r);
    EXPECT_EQ(r.outcome->output, "done\n");
}

TEST_F(ProcessRunner, AsyncRunOfAMissingProgramFailsThroughTheFuture) {
    auto [result, out] = RunAsync("/usr/bin/missing", {});
    auto bytes = ReadAll(out);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->empty());
    RunResult r = result.get();
    EXPECT_EQ(r.outcome.error(), std::error_code(ENOENT, std::generic_category()));
}

TEST_F(ProcessRunner, RunToFileWithoutADescriptorFails) {
    RunResult r = RunToFile("/usr/bin/false", {}, File());
    EXPECT_EQ(r.outcome.error(), std::error_code(EBADF, std::generic_category()));
}

TEST_F(ProcessRunner, TimeOutKillsAndReaps) {
    struct Case {
        const char* what;
        const char* program;
        std::vector<std::string> arguments;
        ExitStatus exit;
        bool timed_out;
        std::string output;
    };
    const Case cases[] = {
        {"runs past the limit", "/usr/bin/sleep", {"100"}, ExitStatus::Signal(9), true, ""},
        // End of file comes at once; the limit covers the wait too.
        {"closes its outputs and runs on",
         "/usr/bin/sh",
         {"-c", "exec >&- 2>&-; exec /bin/sleep 100"},
         ExitStatus::Signal(9),
         true,
         ""},
        // The child has exited; what it started holds the pipe. The run ends
        // at the limit with the child's own status.
        {"leaves the pipe to a descendant",
         "/usr/bin/sh",
         {"-c", "/bin/sleep 30 & echo started; exit 3"},
         ExitStatus::Code(3),
         true,
         "started\n"},
        {"ends in time",
         "/usr/bin/sh",
         {"-c", "echo hi; exit 4"},
         ExitStatus::Code(4),
         false,
         "hi\n"},
    };
    for (const Case& c : cases) {
        const auto limit = c.timed_out ? 1000ms : 60000ms;
        RunResult r = mcom::Run(c.program, c.arguments, true, {.timeout = limit});
        ASSERT_TRUE(r.outcome) << c.what << ": " << Describe(r);
        EXPECT_EQ(r.outcome->exit, ExitStatus(c.exit)) << c.what << ": " << Describe(r);
        EXPECT_EQ(r.timed_out, c.timed_out) << c.what;
        EXPECT_EQ(r.outcome->output, c.output) << c.what;
        EXPECT_TRUE(NoChildLeft()) << c.what;
    }
}

TEST_F(ProcessRunner, TimeOutEndsAnAsyncRunWhoseCallerStopsReading) {
    auto [result, out] =
        RunAsync("/usr/bin/sh", {"-c", "exec /bin/head -c 10485760 /dev/zero"}, {.timeout = 1s});
    char first = 1;
    ASSERT_EQ(::read(out.fd(), &first, 1), 1);
    RunResult r = result.get();
    ASSERT_TRUE(r.outcome) << Describe(r);
    EXPECT_EQ(r.outcome->exit, ExitStatus::Signal(9));
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(ProcessRunner, OutputCapKeepsTheFirstBytesAndDrainsTheRest) {
    struct Case {
        size_t cap;
        size_t written;
        size_t kept;
        bool truncated;
    };
    const Case cases[] = {
        {1u << 20, 10u << 20, 1u << 20, true},
        {0, 100, 0, true},
        {1000, 100, 100, false},
    };
    for (const Case& c : cases) {
        RunResult r = mcom::Run("/usr/bin/head", {"-c", std::to_string(c.written), "/dev/zero"},
                                true, {.output_cap = c.cap});
        ASSERT_TRUE(Succeeded(r)) << c.cap << ": " << Describe(r);
        EXPECT_EQ(r.outcome->output.size(), c.kept) << c.cap;
        EXPECT_EQ(r.output_truncated, c.truncated) << c.cap;
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(NoChildLeft()) << c.cap;
    }
}

TEST_F(ProcessRunner, ProcessPathIsTheMacPathBelowTheMachine) {
    for (const pid_t bad : {0, -1}) {
        EXPECT_EQ(GetProcessPath(bad).error(), std::error_code(EINVAL, std::system_category()));
    }
    SpawnFileActions actions;
    auto pid = Spawn(kSleeper, {"100"}, actions);
    ASSERT_TRUE(pid) << pid.error().message();
    auto path = GetProcessPath(*pid);
    ::kill(*pid, SIGKILL);
    EXPECT_EQ(Wait(*pid).value(), ExitStatus::Signal(9));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, FilePath(kSleeper));
    // Reaped, it has no executable any more.
    EXPECT_EQ(GetProcessPath(*pid).error().category(), std::system_category());

    // A process outside the machine is answered with its host path.
    auto self = GetProcessPath(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(*self, FilePath(std::filesystem::read_symlink("/proc/self/exe").string()));
}

TEST_F(ProcessRunner, WaitForExitCodeKeepsExitCodesAndSignalsApart) {
    struct Case {
        const char* script;
        int value;
        const std::error_category* category;
    };
    const Case cases[] = {
        {"exit 0", 0, &std::system_category()},
        {"exit 2", 2, &ExitStatusCategory()},
        {"kill -9 $$", 9, &SignalCategory()},
    };
    for (const Case& c : cases) {
        SpawnFileActions actions;
        auto pid = Spawn("/usr/bin/sh", {"-c", c.script}, actions);
        ASSERT_TRUE(pid) << c.script;
        const std::error_code code = WaitForExitCode(*pid);
        EXPECT_EQ(code.value(), c.value) << c.script;
        EXPECT_EQ(&code.category(), c.category) << c.script;
        EXPECT_EQ(bool(code), c.value != 0) << c.script;
    }
    const std::error_code two(2, ExitStatusCategory());
    EXPECT_STREQ(two.category().name(), "exit status");
    EXPECT_EQ(two.message(), "exit code 2");
    EXPECT_NE(two, std::errc::no_such_file_or_directory);
    EXPECT_STREQ(SignalCategory().name(), "signal");
    EXPECT_EQ(std::error_code(9, SignalCategory()).message(), "signal 9 (Killed)");

    // Not a child of this process.
    EXPECT_EQ(WaitForExitCode(1), std::error_code(ECHILD, std::system_category()));
    EXPECT_EQ(Wait(1).error(), std::error_code(ECHILD, std::system_category()));
}

}  // namespace
}  // namespace mcom
