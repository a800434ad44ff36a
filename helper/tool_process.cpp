#include "helper/tool_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "mcom/process_runner.h"

namespace {

// What a chatty tool writes past this is read and dropped.
constexpr size_t kOutputCap = 16u << 20;

mcom::RunLimits Limits(std::chrono::seconds limit) {
    mcom::RunLimits limits;
    limits.timeout = limit;
    limits.output_cap = kOutputCap;
    return limits;
}

ToolRun From(const mcom::RunResult& result) {
    ToolRun run;
    run.timedOut = result.timed_out;
    if (!result.outcome) {
        run.startError = result.outcome.error().value();
        return run;
    }
    const mcom::RunOutput& out = *result.outcome;
    run.exited = out.exit.IsExitCode();
    run.exitCode = run.exited ? out.exit.value() : 0;
    run.signal = out.exit.IsSignal() ? out.exit.value() : 0;
    run.output = out.output;
    return run;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace

ToolRun runToolCollecting(const std::string& tool, const std::vector<std::string>& arguments,
                          std::chrono::seconds limit) {
    return From(mcom::Run(tool.c_str(), arguments, true, Limits(limit)));
}

ToolRun runToolInto(const std::string& tool, const std::vector<std::string>& arguments, int fd,
                    bool errorsToo, std::chrono::seconds limit) {
    if (errorsToo) {
        // Both streams in the order written: through one pipe, then here.
        ToolRun run = runToolCollecting(tool, arguments, limit);
        if (!WriteAll(fd, run.output)) {
            std::fprintf(stderr, "write: %s: %s\n", tool.c_str(), std::strerror(errno));
        }
        run.output.clear();
        return run;
    }
    // The runner closes the descriptor it is handed: it gets a copy.
    mcom::File copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) {
        ToolRun run;
        run.startError = errno;
        return run;
    }
    try {
        return From(mcom::RunToFile(tool, arguments, std::move(copy), Limits(limit)));
    } catch (const std::system_error& e) {
        ToolRun run;
        run.startError = e.code().value();
        return run;
    }
}
