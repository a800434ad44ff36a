// Running an external program by absolute path: spawning with descriptor
// redirections, waiting and decoding how it ended, and whole runs that
// capture what it writes, on the calling thread or on one of their own.
// Never a shell, never a search path; the child starts with an empty
// environment (the simulated Mac adds the name of its machine).
//
// A run may be given a time-out (the child is killed with SIGKILL when it
// passes, then reaped) and a cap on the output it keeps (the rest is read
// and dropped, so that the child never blocks on a full pipe).
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "mcom/file.h"
#include "mcom/file_path.h"
#include "mcom/result.h"

namespace mcom {

// Owner of one posix_spawn_file_actions_t.
class SpawnFileActions {
public:
    // Throws std::bad_alloc when the actions cannot be initialised.
    SpawnFileActions();
    ~SpawnFileActions();
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    // dup2(descriptor, target) in the child. Generic category.
    std::error_code AddDup2(int descriptor, int target);
    // Closes every descriptor from `lowest` up in the child, so that it keeps
    // only what the earlier actions handed it. Generic category.
    std::error_code AddCloseFrom(int lowest);

    const posix_spawn_file_actions_t* Get() const noexcept { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

// How a process ended: an exit code (index 0, the low 8 bits of its exit
// status) or the signal that ended it (index 1).
class ExitStatus {
public:
    static constexpr uint32_t kExitCode = 0;
    static constexpr uint32_t kSignal = 1;

    static ExitStatus Code(int code) noexcept { return ExitStatus(kExitCode, code); }
    static ExitStatus Signal(int signal) noexcept { return ExitStatus(kSignal, signal); }
    // From a waitpid status word.
    static ExitStatus FromWaitStatus(int status) noexcept;

    uint32_t index() const noexcept { return m_index; }
    int value() const noexcept { return m_value; }
    bool IsExitCode() const noexcept { return m_index == kExitCode; }
    bool IsSignal() const noexcept { return m_index == kSignal; }

    friend bool operator==(const ExitStatus& a, const ExitStatus& b) noexcept {
        return a.m_index == b.m_index && a.m_value == b.m_value;
    }

private:
    ExitStatus(uint32_t index, int value) noexcept : m_index(index), m_value(value) {}

    uint32_t m_index;
    int m_value;
};

// The categories of WaitForExitCode's answers: a non-zero exit code
// ("exit status") and the signal that ended a process ("signal"), so that
// exit 2 does not read as ENOENT.
const std::error_category& ExitStatusCategory() noexcept;
const std::error_category& SignalCategory() noexcept;

// Starts `program` with argv program, arguments...; the file actions
// rearrange its descriptors, every other descriptor not marked close-on-exec
// is inherited. The child's pid, or posix_spawn's answer (generic category).
Result<pid_t> Spawn(const char* program, const std::vector<std::string>& arguments,
                    const SpawnFileActions& actions);

// Waits for the process (repeated while interrupted). Zero when it exited
// with code 0; otherwise its exit code in ExitStatusCategory, the signal in
// SignalCategory, or the wait's errno in the system category.
std::error_code WaitForExitCode(pid_t pid);
// The same wait; a wait failure is its errno (system category).
Result<ExitStatus> Wait(pid_t pid);
// Empty for exit code 0; otherwise "wait() failed: ...", "did exit with
// uncaught signal N" or "did exit with code N".
Optional<std::string> DescribeExit(const Result<ExitStatus>& status);

// The executable of a running process: its macOS path when it lies below the
// simulated Mac's root/, otherwise the host path. EINVAL for a pid below 1,
// without asking the system; the system's errno otherwise (system category).
Result<FilePath> GetProcessPath(pid_t pid);

struct RunOutput {
    ExitStatus exit;
    std::string output;
};

struct RunResult {
    RunResult(FilePath program, std::error_code error);
    RunResult(FilePath program, ExitStatus exit, std::string&& output);

    // The program path exactly as the caller gave it.
    FilePath program;
    // How the program ended and what it wrote; or the step (pipe, spawn,
    // wait) that failed.
    Result<RunOutput> outcome;
    // The time-out passed before the run ended; the child was killed if it
    // was still running.
    bool timed_out = false;
    // The output cap dropped part of what the program wrote.
    bool output_truncated = false;
};

// The program ran and exited with code 0.
bool Succeeded(const RunResult& result);
// One line: "failed to run P: ...", "P did exit with uncaught signal N",
// "P did exit with code N: OUTPUT" or "P finished successfully".
std::string Describe(const RunResult& result);

struct RunLimits {
    // Zero: no time-out. Counted from the start of the run; it covers the
    // drain of the output as well as the wait.
    std::chrono::milliseconds timeout{0};
    // The most bytes of captured output kept.
    size_t output_cap = SIZE_MAX;
};

// Runs the program to its end. Standard error is captured, standard output
// too when asked (both in one pipe, in the order written); otherwise the
// child writes to the caller's standard output. Standard input is the
// caller's; no other descriptor reaches the child. Never throws for a
// failing system call.
RunResult Run(const char* program, const std::vector<std::string>& arguments, bool capture_stdout,
              const RunLimits& limits = {});

// Runs the program with `stdout_file` as its standard output, capturing its
// standard error; `stdout_file` is closed in this process once the child
// has it. Throws std::system_error (generic category) when the
// standard-error pipe cannot be made.
RunResult RunToFile(const FilePath& program, const std::vector<std::string>& arguments,
                    File stdout_file, const RunLimits& limits = {});

// RunToFile on a thread of its own, with a new pipe as standard output: the
// result's future and the pipe's read end, which the caller reads to end of
// file while the program runs (a program that fills the pipe waits for
// it). Destroying the future waits for the run. Throws std::system_error
// when the pipe cannot be made or no thread can be started (a run deferred
// to the first wait would never see its output read).
std::pair<std::future<RunResult>, File> RunAsync(const char* program,
                                                 const std::vector<std::string>& arguments,
                                                 const RunLimits& limits = {});

}  // namespace mcom
