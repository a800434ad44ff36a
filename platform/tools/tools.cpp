#include "tools/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "simmac/machine_root.h"

#ifndef PLAT_TOOL_PROGRAM
#error "PLAT_TOOL_PROGRAM must name the stand-in tool program"
#endif

namespace plat {

namespace {

// Compared as whole strings, so another spelling such as "/sbin/../sbin/mount" is not taken for a
// tool.
const char* const kTools[] = {
    "/sbin/fsck_hfs",     "/sbin/fsck_apfs",
    "/usr/bin/tmutil",    "/usr/sbin/diskutil",
    "/usr/sbin/bless",    "/usr/sbin/gpt",
    "/usr/sbin/fdisk",    "/sbin/dmesg",
    "/usr/bin/log",       "/usr/bin/csrutil",
    "/usr/sbin/kextstat", "/usr/sbin/ioreg",
    "/sbin/mount",        "/usr/sbin/system_profiler",
    "/usr/bin/tar",       "/Applications/Utilities/Startup Disk.app/Contents/MacOS/Startup Disk",
    "/bin/launchctl",     "/bin/rm",
    "/usr/bin/hdiutil",   "/usr/sbin/asr"};

bool IsTool(const std::string& path) {
    for (const char* t : kTools) {
        if (path == t) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace tools {

std::string Resolve(const std::string& mac_path) {
    if (IsTool(mac_path)) {
        return PLAT_TOOL_PROGRAM;
    }
    if (mac_path.empty() || mac_path[0] != '/') {
        return "";
    }
    std::string host = simmac::HostPath(mac_path);
    struct stat st;
    // Folders usually carry the execute bit too, so access alone would let them through.
    if (::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(host.c_str(), X_OK) == 0) {
        return host;
    }
    return "";
}

// A log that cannot be opened gives an empty list. Empty arguments are kept: "a\t\tb" splits into
// "a", "" and "b".
std::vector<std::vector<std::string>> Runs() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(simmac::RunPath("tools.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            // On the last field `tab` is npos, and the huge count simply takes the rest of the
            // line.
            fields.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        out.push_back(std::move(fields));
    }
    return out;
}

}  // namespace tools

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* file_actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    // Errors are returned as the value, in the manner of the system's function, and not through
    // errno.
    if (!path || !argv) {
        return EINVAL;
    }
    std::string program = tools::Resolve(path);
    if (program.empty()) {
        return ENOENT;
    }
    std::vector<std::string> env;
    for (char* const* e = envp; e && *e; ++e) {
        // Variables of ours in the caller's environment are dropped, so the child cannot see a
        // second, older machine or tool name beside those added below. A null envp passes none on.
        if (std::strncmp(*e, "SIMMAC_", 7) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("SIMMAC_ROOT=" + simmac::Root());
    if (IsTool(path)) {
        env.push_back(std::string("SIMMAC_TOOL=") + path);
    }
    // Collected after `env` is complete: growing the vector later could move its strings and leave
    // these pointers dangling.
    std::vector<char*> envv;
    for (auto& e : env) {
        envv.push_back(e.data());
    }
    envv.push_back(nullptr);
    return ::posix_spawn(pid, program.c_str(), file_actions, attributes, argv, envv.data());
}

}  // namespace plat
