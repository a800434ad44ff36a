// launchctl and rm: the launch daemons of the simulated Mac, kept in
// run/launchd.json ({"jobs": {label: {"plist", "program", "pid"}},
// "disabled": {label: true}}), and the removal of files below root/.
//
//   launchctl bootstrap system PLIST   starts the daemon PLIST names
//                                      (Label, Program), detached, its output
//                                      in run/<label>.log; 37 when it runs,
//                                      119 when it is disabled
//   launchctl bootout system PLIST     ends it (SIGTERM) and forgets it; 3
//                                      when it is not loaded
//   launchctl enable|disable system/LABEL
//   rm [-f] PATH...                    files only; 1 when one is missing
//                                      (unless -f) or is a folder
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cf/cf_dictionary.h"
#include "cf/cf_plist.h"
#include "cf/cf_string.h"
#include "mach/mach.h"
#include "simmac/machine_root.h"
#include "simmac/run_state.h"
#include "tools/standin.h"

namespace plat::standin {
namespace {

using json::Value;

struct Daemon {
    std::string label;
    std::string program;
    // The Mach service names it checks in.
    std::vector<std::string> services;
};

// Fills `out` and returns true if the plist gives a label and an absolute program path.
// MachServices may be missing, which leaves the service list empty. After a false return `out` can
// be partly filled, so callers drop it.
bool ReadDaemon(const std::string& plist, Daemon* out) {
    const std::string host = simmac::HostPath(plist);
    CFPropertyListRef list = CFPropertyListCreateFromFile(host.c_str(), nullptr);
    if (!list) {
        return false;
    }
    // Gives an empty string for a list that is no dictionary, a missing key, a value of another
    // type, or text that does not fit the buffer with its NUL. The check at the end of ReadDaemon
    // then turns an empty label or program into a failure.
    auto text = [&](const char* key) {
        char buffer[1024] = {};
        CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        const CFTypeRef v = CFGetTypeID(list) == CFDictionaryGetTypeID()
                                ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(list), name)
                                : nullptr;
        // The key was created here and must be released here. The value came from a Get call, so
        // it belongs to `list` and stays valid until that is released.
        CFRelease(name);
        if (v && CFGetTypeID(v) == CFStringGetTypeID() &&
            CFStringGetCString(static_cast<CFStringRef>(v), buffer, sizeof buffer,
                               kCFStringEncodingUTF8)) {
            return std::string(buffer);
        }
        return std::string();
    };
    out->label = text("Label");
    out->program = text("Program");
    CFStringRef servicesKey =
        CFStringCreateWithCString(nullptr, "MachServices", kCFStringEncodingUTF8);
    const CFTypeRef services =
        CFGetTypeID(list) == CFDictionaryGetTypeID()
            ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(list), servicesKey)
            : nullptr;
    CFRelease(servicesKey);
    if (services && CFGetTypeID(services) == CFDictionaryGetTypeID()) {
        const auto dict = static_cast<CFDictionaryRef>(services);
        const CFIndex n = CFDictionaryGetCount(dict);
        std::vector<const void*> keys(size_t(n), nullptr);
        // The service names are the keys of this dictionary; what each key maps to is not needed,
        // so no values are fetched.
        CFDictionaryGetKeysAndValues(dict, keys.data(), nullptr);
        for (const void* k : keys) {
            char name[256] = {};
            if (k && CFGetTypeID(k) == CFStringGetTypeID() &&
                CFStringGetCString(static_cast<CFStringRef>(k), name, sizeof name,
                                   kCFStringEncodingUTF8)) {
                out->services.emplace_back(name);
            }
        }
    }
    // Released last, since the looked-up values live inside it. By now the wanted text has been
    // copied into `out`.
    CFRelease(list);
    return !out->label.empty() && !out->program.empty() && out->program[0] == '/';
}

// Whether `pid` runs (a zombie does not).
bool Alive(pid_t pid) {
    // Signal 0 sends nothing and just tests for the process. Zero and negative pids are refused
    // first because kill would take them as process groups, and 0 is what JobPid gives for an
    // unknown job.
    if (pid <= 0 || ::kill(pid, 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state ...", and the name may itself hold blanks and parentheses,
    // so the last ')' is the one to look for. In "42 (a) b) Z 1" the state is two characters after
    // it. If the line cannot be read, the answer of kill stands and the process counts as running.
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Gives 0 when the jobs object, the job or its pid is absent. Alive(0) is false, so callers can
// pass the result on unchecked.
pid_t JobPid(const Value& doc, const std::string& label) {
    const Value* jobs = simmac::Member(doc, "jobs", json::Type::kObject);
    const Value* job = jobs ? simmac::Member(*jobs, label.c_str(), json::Type::kObject) : nullptr;
    const Value* pid = job ? simmac::Member(*job, "pid", json::Type::kNumber) : nullptr;
    return pid ? pid_t(pid->AsInteger()) : 0;
}

// Starts the program in a session of its own, not our child; its pid.
pid_t Spawn(const Daemon& d) {
    const std::string program = simmac::HostPath(d.program);
    const std::string log = simmac::RunPath(d.label + ".log");
    // The daemon is a grandchild, so its pid is known to the first child alone; this pipe brings
    // it back.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t first = ::fork();
    if (first < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    // The first child opens a new session, forks the daemon and exits at once. The daemon is
    // thereby orphaned and adopted elsewhere, so this tool never has to reap it, and as it does
    // not lead the session it cannot pick up a controlling terminal by opening one.
    if (first == 0) {
        ::setsid();
        const pid_t second = ::fork();
        // Runs in the first child. If the second fork failed, the value sent is -1, which the
        // reader passes on as the failure.
        if (second != 0) {
            ssize_t n = ::write(fds[1], &second, sizeof second);
            (void)n;
            ::_exit(0);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        // Appending keeps the output of earlier runs in the same log.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close_range(3, ~0u, 0);
        // The signal mask survives execv, so it is emptied; otherwise the daemon could start with
        // SIGTERM blocked and not see the request from Bootout.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    // Our write end is closed by now, so if the first child dies without writing, read meets the
    // end of the pipe instead of waiting on ourselves. A positive pid means that the second fork
    // worked; whether execv did shows in whether the process stays alive.
    pid_t pid = -1;
    if (::read(fds[0], &pid, sizeof pid) != ssize_t(sizeof pid)) {
        pid = -1;
    }
    ::close(fds[0]);
    // Reaps the first child, which would otherwise stay a zombie while this tool runs. It exits
    // right after writing, so the wait is short.
    int status = 0;
    ::waitpid(first, &status, 0);
    return pid;
}

int Bootstrap(const std::string& plist) {
    Daemon d;
    if (!ReadDaemon(plist, &d)) {
        std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
        return 5;
    }
    int status = 0;
    std::string error;
    // The checks, the start and the new record all happen in one callback. Each refusal sets
    // `status` before it returns false, which lets the code below tell a refusal from a failure of
    // the store itself.
    const bool ok = simmac::UpdateRunState(
        "launchd.json",
        [&](Value& doc) {
            const Value* disabled = simmac::Member(doc, "disabled", json::Type::kObject);
            const Value* off = disabled ? disabled->Find(d.label) : nullptr;
            // A missing entry and an entry of false, as Enable writes, both let the daemon start.
            if (off && off->IsBool() && off->AsBool()) {
                status = 119;
                return false;
            }
            // A record whose process has ended does not block a new start; the entry is
            // overwritten below.
            if (Alive(JobPid(doc, d.label))) {
                status = 37;
                return false;
            }
            const pid_t pid = Spawn(d);
            if (pid <= 0) {
                status = 5;
                return false;
            }
            Value job = Value::Object();
            job.Set("plist", Value::String(plist));
            job.Set("program", Value::String(d.program));
            job.Set("pid", Value::Integer(pid));
            // Member hands out a const pointer, so the jobs are copied, extended and set back,
            // which keeps the other labels. `jobs` points into the document and must not be used
            // after that Set.
            const Value* jobs = simmac::Member(doc, "jobs", json::Type::kObject);
            Value all = jobs ? *jobs : Value::Object();
            all.Set(d.label, std::move(job));
            doc.Set("jobs", std::move(all));
            return true;
        },
        &error);
    // With `status` still 0 no check refused, so the update failed on its own and `error` has the
    // reason.
    if (!ok && status == 0) {
        std::fprintf(stderr, "launchctl: %s\n", error.c_str());
        return 5;
    }
    if (status == 0) {
        // launchd answers for a daemon's services from the bootstrap on; the
        // simulated Mac has them once the daemon checked them in.
        pid_t pid = 0;
        // If the state cannot be read again, the pid stays 0, Alive is false, and the wait below
        // is skipped.
        if (auto doc = simmac::LoadRunState("launchd.json", nullptr)) {
            pid = JobPid(*doc, d.label);
        }
        for (const std::string& name : d.services) {
            // Waits for one service at a time, up to 1000 rounds of 10 ms, about 10 seconds. It
            // gives up early when the daemon dies. A service that does not appear leaves the
            // result at 0.
            for (int i = 0; i < 1000 && Alive(pid); ++i) {
                mach_port_t port = MACH_PORT_NULL;
                if (bootstrap_look_up(bootstrap_port, name.c_str(), &port) == KERN_SUCCESS) {
                    // A successful look-up gives us a send right; the test needed no more than the
                    // answer, so it is given back.
                    mach_port_deallocate(mach_task_self(), port);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    if (status == 119) {
        std::fprintf(stderr, "Bootstrap failed: 119: Service is disabled\n");
    } else if (status == 37) {
        std::fprintf(stderr, "Bootstrap failed: 37: Operation already in progress\n");
    } else if (status == 5) {
        std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    }
    return status;
}

int Bootout(const std::string& plist) {
    Daemon d;
    if (!ReadDaemon(plist, &d)) {
        std::fprintf(stderr, "Boot-out failed: 5: Input/output error\n");
        return 5;
    }
    // Both are set inside the callback, because the update removes the record that holds the pid.
    pid_t pid = 0;
    bool known = false;
    simmac::UpdateRunState(
        "launchd.json",
        [&](Value& doc) {
            const Value* jobs = simmac::Member(doc, "jobs", json::Type::kObject);
            if (!jobs || !jobs->Find(d.label)) {
                return false;
            }
            known = true;
            pid = JobPid(doc, d.label);
            doc.Set("jobs", simmac::Without(*jobs, d.label));
            return true;
        },
        nullptr);
    if (!known) {
        std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
        return 3;
    }
    // SIGTERM gives the daemon 500 rounds of 10 ms, about 5 seconds, to end by itself; SIGKILL
    // follows if it is still there. A job whose process is already gone is just forgotten.
    if (Alive(pid)) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 500 && Alive(pid); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (Alive(pid)) {
            ::kill(pid, SIGKILL);
        }
    }
    return 0;
}

int Enable(const std::string& target, bool enable) {
    const std::string prefix = "system/";
    // "system/" with nothing behind it is refused too, as it would store an empty label.
    if (target.compare(0, prefix.size(), prefix) != 0 || target.size() == prefix.size()) {
        std::fprintf(stderr, "Unrecognized target specifier.\n");
        return 64;
    }
    const std::string label = target.substr(prefix.size());
    std::string error;
    if (!simmac::UpdateRunState(
            "launchd.json",
            [&](Value& doc) {
                const Value* disabled = simmac::Member(doc, "disabled", json::Type::kObject);
                Value all = disabled ? *disabled : Value::Object();
                // Enabling stores false rather than removing the entry, and Bootstrap takes
                // nothing but true as disabled. A daemon that already runs is left alone.
                all.Set(label, Value::Bool(!enable));
                doc.Set("disabled", std::move(all));
                return true;
            },
            &error)) {
        std::fprintf(stderr, "launchctl: %s\n", error.c_str());
        return 5;
    }
    return 0;
}

}  // namespace

int Launchctl(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "bootstrap" && args[1] == "system") {
        return Bootstrap(args[2]);
    }
    if (args.size() == 3 && args[0] == "bootout" && args[1] == "system") {
        return Bootout(args[2]);
    }
    if (args.size() == 2 && (args[0] == "enable" || args[0] == "disable")) {
        return Enable(args[1], args[0] == "enable");
    }
    std::fprintf(stderr,
                 "usage: launchctl bootstrap|bootout system PLIST, "
                 "launchctl enable|disable system/LABEL\n");
    return 64;
}

int Rm(int argc, char** argv) {
    bool force = false;
    int i = 1;
    // Options end at the first argument without a dash, at a lone "-", or after "--". Arguments
    // are compared whole, so "-rf" gives the usage message.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(argv[i], "-f") != 0) {
            std::fprintf(stderr, "usage: rm [-f] file ...\n");
            return 64;
        }
        force = true;
    }
    int status = 0;
    // One bad path sets the exit status to 1, and the paths after it are still handled.
    for (; i < argc; ++i) {
        const std::string path = argv[i];
        if (path.empty() || path[0] != '/') {
            std::fprintf(stderr, "rm: %s: not an absolute path\n", path.c_str());
            status = 1;
            continue;
        }
        const std::string host = simmac::HostPath(path);
        struct stat st {};
        // lstat looks at a symbolic link itself, so a link is removed rather than its target, and
        // a dangling link still counts as present.
        if (::lstat(host.c_str(), &st) != 0) {
            if (!force) {
                std::fprintf(stderr, "rm: %s: No such file or directory\n", path.c_str());
                status = 1;
            }
            continue;
        }
        // -f silences missing files but not this case.
        if (S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "rm: %s: is a directory\n", path.c_str());
            status = 1;
            continue;
        }
        if (::unlink(host.c_str()) != 0) {
            std::fprintf(stderr, "rm: %s: %s\n", path.c_str(), std::strerror(errno));
            status = 1;
        }
    }
    return status;
}

}  // namespace plat::standin
