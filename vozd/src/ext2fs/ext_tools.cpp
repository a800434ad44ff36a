#include "vozd/src/ext2fs/ext_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace VOZD::ExtFS {

bool ToolDeviceName(api::IDeviceRWBlock* device, ToolUse use, std::string* name, uint64_t* offset,
                    std::string* path) {
    if (device == nullptr || name == nullptr) {
        return false;
    }
    // A cache between the engine and the host object would not see the
    // child's writes, nor the child its dirty blocks.
    uint8_t cached = 0;
    size_t got = 0;
    if (device->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, &got) == api::kOk &&
        cached != 0) {
        return false;
    }
    auto* info = new (std::nothrow) EXT_HOST_PATH{};
    if (info == nullptr) {
        return false;
    }
    size_t returned = 0;
    const api::Result r =
        device->IoControl(kRwIoctlHostPath, nullptr, 0, info, sizeof *info, &returned);
    bool ok = r == api::kOk && info->path[0] == '/' &&
              std::memchr(info->path, 0, sizeof info->path) != nullptr;
    if (ok) {
        // The programs take options after '?': a path holding one would be
        // read as options.
        ok = std::strchr(info->path, '?') == nullptr;
    }
    if (ok && use == ToolUse::kResizes) {
        struct stat st;
        ok = info->offset == 0 && ::stat(info->path, &st) == 0 &&
             (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) ||
              (S_ISREG(st.st_mode) && uint64_t(st.st_size) == info->length &&
               info->length == device->GetNumberOfBytes()));
    }
    if (ok) {
        *name = info->path;
        if (info->offset != 0) {
            *name += "?offset=" + std::to_string(info->offset);
        }
        if (offset != nullptr) {
            *offset = info->offset;
        }
        if (path != nullptr) {
            *path = info->path;
        }
    }
    delete info;
    return ok;
}

std::string FindTool(const char* name) {
    auto usable = [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (const char* dir = std::getenv("ORV_E2FSPROGS_DIR"); dir != nullptr && *dir != 0) {
        const std::string p = std::string(dir) + "/" + name;
        return usable(p) ? p : std::string();
    }
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/local/sbin"}) {
        const std::string p = std::string(dir) + "/" + name;
        if (usable(p)) {
            return p;
        }
    }
    return {};
}

namespace {

// Hands complete lines of `buffer` to `sink`; true when it asked to stop.
bool TakeLines(std::string& buffer, const std::function<bool(const std::string&)>& sink) {
    bool stop = false;
    size_t start = 0;
    for (;;) {
        const size_t end = buffer.find_first_of("\n\r", start);
        if (end == std::string::npos) {
            break;
        }
        if (end > start && sink && sink(buffer.substr(start, end - start))) {
            stop = true;
        }
        start = end + 1;
    }
    buffer.erase(0, start);
    return stop;
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& argv, int progressFd,
                const std::function<bool(const std::string&)>& onProgress,
                const std::function<bool(const std::string&)>& onOutput) {
    ToolRun run;
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        run.startError = ENOENT;
        return run;
    }
    int out[2] = {-1, -1};
    int prog[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        run.startError = errno;
        return run;
    }
    const bool withProgress = progressFd >= 3;
    if (withProgress && ::pipe2(prog, O_CLOEXEC) != 0) {
        run.startError = errno;
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (withProgress) {
        posix_spawn_file_actions_adddup2(&actions, prog[1], progressFd);
    }
    // Nothing else of the engine's (devices, logs, sockets) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, withProgress ? progressFd + 1 : 3);
    // A blocked or ignored SIGINT in the engine must not make the child deaf
    // to the stop request.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The programs' texts are parsed: their own language, whatever ours is.
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG", 4) != 0) {
            env.emplace_back(*e);
        }
    }
    env.emplace_back("LC_ALL=C");
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (withProgress) {
        ::close(prog[1]);
    }
    if (e != 0) {
        run.startError = e;
        ::close(out[0]);
        if (withProgress) {
            ::close(prog[0]);
        }
        return run;
    }

    std::string outLine, progLine;
    bool stopAsked = false;
    int open = withProgress ? 2 : 1;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {withProgress ? prog[0] : -1, POLLIN, 0}};
    while (open > 0) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            bool stop = false;
            if (i == 0) {
                run.output.append(chunk, size_t(got));
                outLine.append(chunk, size_t(got));
                stop = TakeLines(outLine, onOutput);
            } else {
                progLine.append(chunk, size_t(got));
                stop = TakeLines(progLine, onProgress);
            }
            if (stop && !stopAsked) {
                stopAsked = true;
                ::kill(pid, SIGINT);
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) {
            ::close(fds[i].fd);
        }
    }
    int status = 0;
    pid_t w;
    while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w == pid && WIFEXITED(status)) {
        run.exited = true;
        run.exitCode = WEXITSTATUS(status);
    } else if (w == pid && WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

}  // namespace VOZD::ExtFS
