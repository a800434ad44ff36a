// Runs a tool of the simulated Mac through the process runner, as the
// engine and the helper do, and collects what it printed.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/tools.h"

namespace plat::testing {

struct ToolRun {
    int status = -1;  // the wait status, or -errno when the runner refused
    std::string out;
    std::string err;

    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    bool Has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

struct RunOptions {
    int wait_flags = 0;  // WUNTRACED: stop waiting when it stops, and kill it
    std::string cwd;     // the child's working folder; empty: ours
};

inline void Drain(int fd, std::string* into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        into->append(buf, size_t(n));
    }
    ::close(fd);
}

// Standard output and standard error on pipes of their own; the error
// pipe is read once the output pipe ends.
inline ToolRun RunTool(std::vector<std::string> args, const RunOptions& options = {}) {
    int out[2], err[2];
    ToolRun r;
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int e = plat::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), nullptr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (e != 0) {
        ::close(out[0]);
        ::close(err[0]);
        r.status = -e;
        return r;
    }
    if (options.wait_flags & WUNTRACED) {
        ::waitpid(pid, &r.status, WUNTRACED);
        ::kill(pid, SIGKILL);
        int ignored;
        ::waitpid(pid, &ignored, 0);
    }
    Drain(out[0], &r.out);
    Drain(err[0], &r.err);
    if (!(options.wait_flags & WUNTRACED)) {
        ::waitpid(pid, &r.status, 0);
    }
    return r;
}

}  // namespace plat::testing
