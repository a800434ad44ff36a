#include "helper/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/tools.h"

namespace {

// Output past this is read and dropped, so that a chatty tool never blocks.
constexpr size_t kOutputCap = 16u << 20;

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        for (int fd : {read, write}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
};

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int64_t MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : left.count();
}

// Starts the tool with descriptors 1 and 2 as given (and nothing else but
// standard input), reads the pipe `collect` (when it has a read end) until
// its end, and reaps the tool; past the deadline the tool is killed. The
// pipe's write end is closed here once the tool has it.
ToolRun Run(const std::string& tool, const std::vector<std::string>& arguments, int out, int err,
            Pipe& collect, std::chrono::seconds limit) {
    ToolRun run;
    posix_spawn_file_actions_t actions;
    if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) {
        run.startError = e;
        return run;
    }
    int e = ::posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (e == 0) {
        e = ::posix_spawn_file_actions_adddup2(&actions, err, 2);
    }
    if (e == 0) {
        e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    std::vector<std::string> words{tool};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t pid = -1;
    if (e == 0) {
        e = plat::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    CloseFd(collect.write);
    if (e != 0) {
        run.startError = e;
        return run;
    }

    // A descriptor that becomes readable when the tool ends.
    int child = int(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = child < 0;
    for (;;) {
        pollfd fds[2];
        nfds_t n = 0;
        if (collect.read >= 0) {
            fds[n++] = {collect.read, POLLIN, 0};
        }
        if (!ended) {
            fds[n++] = {child, POLLIN, 0};
        }
        if (n == 0) {
            break;
        }
        const int64_t left = MillisecondsLeft(deadline);
        const int ready = ::poll(fds, n, left > INT32_MAX ? INT32_MAX : int(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            // Past the bound: the tool goes, and so does what it still
            // writes (a child of its own may hold the pipe).
            ::kill(pid, SIGKILL);
            run.timedOut = true;
            CloseFd(collect.read);
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == child) {
                ended = true;
                continue;
            }
            char buffer[65536];
            const ssize_t got = ::read(collect.read, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                CloseFd(collect.read);
                continue;
            }
            const size_t room = kOutputCap - std::min(kOutputCap, run.output.size());
            run.output.append(buffer, std::min(size_t(got), room));
        }
    }
    if (child >= 0) {
        ::close(child);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        run.startError = errno;
        return run;
    }
    if (WIFEXITED(status)) {
        run.exited = true;
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

bool MakePipe(Pipe& p, ToolRun& failed) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failed.startError = errno;
        return false;
    }
    p.read = fds[0];
    p.write = fds[1];
    return true;
}

}  // namespace

ToolRun runToolCollecting(const std::string& tool, const std::vector<std::string>& arguments,
                          std::chrono::seconds limit) {
    Pipe p;
    ToolRun failed;
    if (!MakePipe(p, failed)) {
        return failed;
    }
    const int write = p.write;
    return Run(tool, arguments, write, write, p, limit);
}

ToolRun runToolInto(const std::string& tool, const std::vector<std::string>& arguments, int fd,
                    bool errorsToo, std::chrono::seconds limit) {
    Pipe p;
    ToolRun failed;
    if (!errorsToo && !MakePipe(p, failed)) {
        return failed;
    }
    return Run(tool, arguments, fd, errorsToo ? fd : p.write, p, limit);
}
