// The helper's runs of macOS tools over the process runner, each bounded in
// time (a tool that outlives its bound is killed) and in the output kept,
// told in one small outcome.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct ToolRun {
    // errno of a run that could not be started or waited for; 0 otherwise.
    int startError = 0;
    bool exited = false;
    int exitCode = 0;
    int signal = 0;
    bool timedOut = false;
    // What the run collected (both streams, or standard error alone).
    std::string output;

    bool succeeded() const { return startError == 0 && exited && exitCode == 0; }
    // As the system's task objects count them: 1 for an exit, 2 for a signal.
    int terminationReason() const { return exited ? 1 : 2; }
    int terminationStatus() const { return exited ? exitCode : signal; }
};

// Standard output and standard error in one pipe, collected.
ToolRun runToolCollecting(const std::string& tool, const std::vector<std::string>& arguments,
                          std::chrono::seconds limit);

// Standard output into `fd`; standard error into `fd` too with
// `errorsToo`, else collected.
ToolRun runToolInto(const std::string& tool, const std::vector<std::string>& arguments, int fd,
                    bool errorsToo, std::chrono::seconds limit);
