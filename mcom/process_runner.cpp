#include "mcom/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "simmac/machine_root.h"
#include "tools/tools.h"

namespace mcom {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDrainChunk = 64 * 1024;
// While a deadline runs and the system offers no process descriptor to
// wait on, how often the child is looked at.
constexpr std::chrono::milliseconds kReapPoll{5};

std::error_code Generic(int e) {
    return {e, std::generic_category()};
}

std::error_code System(int e) {
    return {e, std::system_category()};
}

class ExitStatusCategoryImpl final : public std::error_category {
public:
    const char* name() const noexcept override { return "exit status"; }
    std::string message(int code) const override { return "exit code " + std::to_string(code); }
};

class SignalCategoryImpl final : public std::error_category {
public:
    const char* name() const noexcept override { return "signal"; }
    std::string message(int code) const override {
        std::string text = "signal " + std::to_string(code);
        if (const char* what = ::sigdescr_np(code)) {
            text += std::string(" (") + what + ")";
        }
        return text;
    }
};

struct Deadline {
    bool set = false;
    Clock::time_point at;

    static Deadline From(const RunLimits& limits) {
        Deadline d;
        if (limits.timeout.count() > 0) {
            d.set = true;
            d.at = Clock::now() + limits.timeout;
        }
        return d;
    }

    // Milliseconds left, rounded up so that a wait never ends just short of
    // the deadline; -1 without one.
    int PollMs() const {
        if (!set) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
        return int(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    bool Passed() const { return set && Clock::now() >= at; }
};

struct Drained {
    std::string output;
    bool read_failed = false;
    bool truncated = false;
    bool timed_out = false;
};

// Reads `from` to end of file, keeping at most `cap` bytes and dropping the
// rest; stops early when the deadline passes or a read fails.
Drained Drain(const File& from, size_t cap, const Deadline& deadline) {
    Drained d;
    std::unique_ptr<char[]> chunk(new char[kDrainChunk]);
    for (;;) {
        if (deadline.Passed()) {
            d.timed_out = true;
            return d;
        }
        pollfd p{from.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, deadline.PollMs());
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            d.read_failed = true;
            return d;
        }
        if (ready == 0) {
            continue;
        }
        auto n = Read(from, chunk.get(), kDrainChunk);
        if (!n) {
            d.read_failed = true;
            return d;
        }
        if (*n == 0) {
            return d;
        }
        const size_t keep = std::min(*n, cap - d.output.size());
        d.output.append(chunk.get(), keep);
        if (keep < *n) {
            d.truncated = true;
        }
    }
}

Result<ExitStatus> WaitBlocking(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            return ExitStatus::FromWaitStatus(status);
        }
        if (errno != EINTR) {
            return System(errno);
        }
    }
}

// A descriptor that becomes readable when the process ends; empty when the
// system has none to give.
File OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        return File(int(fd));
    }
#else
    (void)pid;
#endif
    return File();
}

// Reaps the child; once the deadline has passed it is killed first. An
// unreaped child keeps its pid, so the kill cannot reach another process.
Result<ExitStatus> Reap(pid_t pid, const Deadline& deadline, bool* timed_out) {
    if (!deadline.set) {
        return WaitBlocking(pid);
    }
    File ended = OpenProcessDescriptor(pid);
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return ExitStatus::FromWaitStatus(status);
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return System(errno);
        }
        if (deadline.Passed()) {
            *timed_out = true;
            ::kill(pid, SIGKILL);
            return WaitBlocking(pid);
        }
        if (ended) {
            pollfd p{ended.fd(), POLLIN, 0};
            ::poll(&p, 1, deadline.PollMs());
        } else {
            const auto left = std::chrono::milliseconds(deadline.PollMs());
            ::usleep(useconds_t(std::chrono::microseconds(std::min(left, kReapPoll)).count()));
        }
    }
}

// Drains `from` (whose write ends this process no longer holds), reaps the
// child and builds the result.
RunResult Finish(FilePath program, pid_t pid, File from, const RunLimits& limits,
                 const Deadline& deadline) {
    Drained d = Drain(from, limits.output_cap, deadline);
    bool timed_out = false;
    if (d.timed_out) {
        timed_out = true;
        ::kill(pid, SIGKILL);
    }
    // Whatever is left unread is dropped: a child still writing then gets
    // EPIPE rather than a full pipe.
    from.Close();
    Result<ExitStatus> status = timed_out ? WaitBlocking(pid) : Reap(pid, deadline, &timed_out);
    if (!status) {
        RunResult failed(std::move(program), status.error());
        failed.timed_out = timed_out;
        return failed;
    }
    if (d.read_failed) {
        d.output.clear();
        d.truncated = false;
    }
    RunResult result(std::move(program), *status, std::move(d.output));
    result.timed_out = timed_out;
    result.output_truncated = d.truncated;
    return result;
}

// Moves a descriptor that a dup2 action copies off 0 to 2, so that one
// action cannot overwrite the source of the next.
std::error_code LiftAboveStandard(File& file) {
    if (file.fd() < 0 || file.fd() > 2) {
        return {};
    }
    const int lifted = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) {
        return Generic(errno);
    }
    file = File(lifted);
    return {};
}

}  // namespace

SpawnFileActions::SpawnFileActions() {
    if (::posix_spawn_file_actions_init(&m_actions) != 0) {
        throw std::bad_alloc();
    }
}

SpawnFileActions::~SpawnFileActions() {
    ::posix_spawn_file_actions_destroy(&m_actions);
}

std::error_code SpawnFileActions::AddDup2(int descriptor, int target) {
    const int e = ::posix_spawn_file_actions_adddup2(&m_actions, descriptor, target);
    return e ? Generic(e) : std::error_code();
}

std::error_code SpawnFileActions::AddCloseFrom(int lowest) {
    const int e = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, lowest);
    return e ? Generic(e) : std::error_code();
}

ExitStatus ExitStatus::FromWaitStatus(int status) noexcept {
    const int signal = status & 0x7f;
    if (signal != 0 && signal != 0x7f) {
        return Signal(signal);
    }
    return Code((status >> 8) & 0xff);
}

const std::error_category& ExitStatusCategory() noexcept {
    static const ExitStatusCategoryImpl category;
    return category;
}

const std::error_category& SignalCategory() noexcept {
    static const SignalCategoryImpl category;
    return category;
}

Result<pid_t> Spawn(const char* program, const std::vector<std::string>& arguments,
                    const SpawnFileActions& actions) {
    if (!program) {
        return Generic(EINVAL);
    }
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.emplace_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    char* const no_environment[] = {nullptr};
    pid_t pid = 0;
    const int e =
        plat::posix_spawn(&pid, program, actions.Get(), nullptr, argv.data(), no_environment);
    if (e != 0) {
        return Generic(e);
    }
    return pid;
}

std::error_code WaitForExitCode(pid_t pid) {
    Result<ExitStatus> status = WaitBlocking(pid);
    if (!status) {
        return status.error();
    }
    if (status->IsSignal()) {
        return {status->value(), SignalCategory()};
    }
    if (status->value() == 0) {
        return {};
    }
    return {status->value(), ExitStatusCategory()};
}

Result<ExitStatus> Wait(pid_t pid) {
    return WaitBlocking(pid);
}

Optional<std::string> DescribeExit(const Result<ExitStatus>& status) {
    if (!status) {
        return "wait() failed: " + status.error().message();
    }
    if (status->IsSignal()) {
        return "did exit with uncaught signal " + std::to_string(status->value());
    }
    if (status->value() == 0) {
        return std::nullopt;
    }
    return "did exit with code " + std::to_string(status->value());
}

Result<FilePath> GetProcessPath(pid_t pid) {
    if (pid < 1) {
        return System(EINVAL);
    }
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0) {
        return System(n < 0 ? errno : ENOENT);
    }
    if (size_t(n) == sizeof buffer) {
        return System(ENAMETOOLONG);
    }
    std::string host(buffer, size_t(n));

    // The link names the file with every link resolved; so must the root.
    std::string root = plat::simmac::Root() + "/root";
    if (char* real = ::realpath(root.c_str(), nullptr)) {
        root = real;
        ::free(real);
    }
    if (host == root) {
        return FilePath("/");
    }
    if (host.size() > root.size() && host.compare(0, root.size(), root) == 0 &&
        host[root.size()] == '/') {
        return FilePath(host.substr(root.size()));
    }
    return FilePath(std::move(host));
}

RunResult::RunResult(FilePath program_path, std::error_code error)
    : program(std::move(program_path)), outcome(error) {}

RunResult::RunResult(FilePath program_path, ExitStatus exit, std::string&& output)
    : program(std::move(program_path)), outcome(RunOutput{exit, std::move(output)}) {}

bool Succeeded(const RunResult& result) {
    return result.outcome && result.outcome->exit == ExitStatus::Code(0);
}

std::string Describe(const RunResult& result) {
    const std::string& p = result.program.string();
    if (!result.outcome) {
        return "failed to run " + p + ": " + result.outcome.error().message();
    }
    const ExitStatus& exit = result.outcome->exit;
    if (exit.IsSignal()) {
        return p + " did exit with uncaught signal " + std::to_string(exit.value());
    }
    if (exit.value() != 0) {
        return p + " did exit with code " + std::to_string(exit.value()) + ": " +
               result.outcome->output;
    }
    return p + " finished successfully";
}

RunResult Run(const char* program, const std::vector<std::string>& arguments, bool capture_stdout,
              const RunLimits& limits) {
    FilePath path(program);
    const Deadline deadline = Deadline::From(limits);
    auto pipe = Pipe();
    if (!pipe) {
        return RunResult(std::move(path), pipe.error());
    }
    auto& [read_end, write_end] = *pipe;
    if (auto e = LiftAboveStandard(write_end)) {
        return RunResult(std::move(path), e);
    }
    SpawnFileActions actions;
    std::error_code e;
    if (capture_stdout) {
        e = actions.AddDup2(write_end.fd(), 1);
    }
    if (!e) {
        e = actions.AddDup2(write_end.fd(), 2);
    }
    if (!e) {
        e = actions.AddCloseFrom(3);
    }
    if (e) {
        return RunResult(std::move(path), e);
    }
    auto pid = Spawn(program, arguments, actions);
    if (!pid) {
        return RunResult(std::move(path), pid.error());
    }
    write_end.Close();
    return Finish(std::move(path), *pid, std::move(read_end), limits, deadline);
}

RunResult RunToFile(const FilePath& program, const std::vector<std::string>& arguments,
                    File stdout_file, const RunLimits& limits) {
    const Deadline deadline = Deadline::From(limits);
    auto pipe = Pipe();
    if (!pipe) {
        throw std::system_error(pipe.error());
    }
    auto& [read_end, write_end] = *pipe;
    SpawnFileActions actions;
    std::error_code e = LiftAboveStandard(stdout_file);
    if (!e) {
        e = LiftAboveStandard(write_end);
    }
    if (!e) {
        e = actions.AddDup2(stdout_file.fd(), 1);
    }
    if (!e) {
        e = actions.AddDup2(write_end.fd(), 2);
    }
    if (!e) {
        e = actions.AddCloseFrom(3);
    }
    if (e) {
        return RunResult(program, e);
    }
    auto pid = Spawn(program.c_str(), arguments, actions);
    if (!pid) {
        return RunResult(program, pid.error());
    }
    // End of file on both pipes now depends on the child alone.
    stdout_file.Close();
    write_end.Close();
    return Finish(program, *pid, std::move(read_end), limits, deadline);
}

std::pair<std::future<RunResult>, File> RunAsync(const char* program,
                                                 const std::vector<std::string>& arguments,
                                                 const RunLimits& limits) {
    auto pipe = Pipe();
    if (!pipe) {
        throw std::system_error(pipe.error());
    }
    // Started at once or not at all: std::async throws when it cannot
    // start a thread, and the write end then closes with the task.
    std::future<RunResult> result = std::async(
        std::launch::async,
        [path = FilePath(program), arguments, limits, out = std::move(pipe->second)]() mutable {
            return RunToFile(path, arguments, std::move(out), limits);
        });
    return {std::move(result), std::move(pipe->first)};
}

}  // namespace mcom
