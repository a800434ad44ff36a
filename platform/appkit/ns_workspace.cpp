#include "appkit/ns_workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "appkit/appkit_internal.h"
#include "appkit/ns_bundle.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"
#include "simmac/run_state.h"

namespace plat {

namespace {

constexpr const char* kApps = "apps.json";
constexpr const char* kLog = "workspace.log";

struct Entry {
    std::string bundle;
    int64_t pid;
};

std::vector<Entry> ListOf(const json::Value& doc, const char* key) {
    std::vector<Entry> out;
    const json::Value* list = simmac::Member(doc, key, json::Type::kArray);
    if (!list) {
        return out;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        const json::Value& e = (*list)[i];
        if (!e.IsObject()) {
            continue;
        }
        const json::Value* bundle = simmac::Member(e, "bundle", json::Type::kString);
        const json::Value* pid = e.Find("pid");
        if (bundle && pid && pid->IsInteger()) {
            out.push_back({bundle->AsString(), pid->AsInteger()});
        }
    }
    return out;
}

// Replaces `key` with the entries, keeping the document's other members.
void SetList(json::Value& doc, const char* key, const std::vector<Entry>& entries) {
    json::Value list = json::Value::Array();
    for (const Entry& e : entries) {
        json::Value o = json::Value::Object();
        o.Set("bundle", json::Value::String(e.bundle));
        o.Set("pid", json::Value::Integer(e.pid));
        list.Append(std::move(o));
    }
    doc.Set(key, std::move(list));
}

std::string OwnIdentifier() {
    NSBundle* main = NSBundle::mainBundle();
    if (main && main->bundleIdentifier() && !main->bundleIdentifier()->empty()) {
        return *main->bundleIdentifier();
    }
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return "unknown";
    }
    path[n] = 0;
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Control characters (a line break above all) as %XX, so that one action
// stays one line whatever a file name holds.
std::string Escaped(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

bool Record(std::string_view verb, std::string_view text) {
    return appkit_internal::AppendRunLogLine(kLog, std::string(verb) + " " + Escaped(text));
}

bool IsIdentifier(std::string_view id) {
    if (id.empty() || id.size() > 255) {
        return false;
    }
    for (char c : id) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) {
            return false;
        }
    }
    return true;
}

bool IsUrl(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos || url.size() > 8192 ||
        !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return false;
    }
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!(std::isalnum(c) || c == '+' || c == '.' || c == '-')) {
            return false;
        }
    }
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool MacPathExists(std::string_view path) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    struct stat st;
    return ::lstat(simmac::HostPath(path).c_str(), &st) == 0;
}

std::mutex& RegisterMutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Where this process entered itself, to leave at exit even after a test
// switched machines.
std::string& RegisteredRoot() {
    static auto* r = new std::string;
    return *r;
}

void LeaveAtExit() {
    NSWorkspace::sharedWorkspace().unregisterRunningApplication();
}

}  // namespace

std::vector<NSRunningApplication> NSRunningApplication::runningApplicationsWithBundleIdentifier(
    std::string_view bundleIdentifier) {
    std::vector<NSRunningApplication> out;
    for (const NSRunningApplication& app : NSWorkspace::sharedWorkspace().runningApplications()) {
        if (app.bundleIdentifier() == bundleIdentifier) {
            out.push_back(app);
        }
    }
    return out;
}

NSRunningApplication NSRunningApplication::currentApplication() {
    return NSRunningApplication(OwnIdentifier(), ::getpid());
}

bool NSRunningApplication::forceTerminate() const {
    bool found = false;
    std::string error;
    bool written = simmac::UpdateRunState(
        kApps,
        [&](json::Value& doc) {
            std::vector<Entry> running = ListOf(doc, "running");
            std::vector<Entry> terminated = ListOf(doc, "terminated");
            for (auto it = running.begin(); it != running.end(); ++it) {
                if (it->bundle == m_bundleIdentifier && it->pid == m_pid) {
                    terminated.push_back(*it);
                    running.erase(it);
                    found = true;
                    break;
                }
            }
            if (!found) {
                return false;
            }
            SetList(doc, "running", running);
            SetList(doc, "terminated", terminated);
            return true;
        },
        &error);
    return found && written;
}

bool NSRunningApplication::isTerminated() const {
    std::string error;
    auto doc = simmac::LoadRunState(kApps, &error);
    if (!doc) {
        return false;
    }
    for (const Entry& e : ListOf(*doc, "terminated")) {
        if (e.bundle == m_bundleIdentifier && e.pid == m_pid) {
            return true;
        }
    }
    return false;
}

bool NSRunningApplication::activate() const {
    for (const NSRunningApplication& app : NSWorkspace::sharedWorkspace().runningApplications()) {
        if (app.bundleIdentifier() == m_bundleIdentifier && app.processIdentifier() == m_pid) {
            return Record("activate", m_bundleIdentifier);
        }
    }
    return false;
}

NSWorkspace& NSWorkspace::sharedWorkspace() {
    static auto* workspace = new NSWorkspace;
    return *workspace;
}

std::vector<NSRunningApplication> NSWorkspace::runningApplications() const {
    std::vector<NSRunningApplication> out;
    std::string error;
    auto doc = simmac::LoadRunState(kApps, &error);
    if (!doc) {
        return out;
    }
    for (const Entry& e : ListOf(*doc, "running")) {
        if (e.pid > 0 && e.pid <= INT32_MAX) {
            out.emplace_back(e.bundle, pid_t(e.pid));
        }
    }
    return out;
}

bool NSWorkspace::registerRunningApplication() {
    std::lock_guard lock(RegisterMutex());
    if (!simmac::MakeRunDir("")) {
        return false;
    }
    const std::string id = OwnIdentifier();
    const int64_t pid = ::getpid();
    std::string error;
    bool ok = simmac::UpdateRunState(
        kApps,
        [&](json::Value& doc) {
            std::vector<Entry> running;
            for (const Entry& e : ListOf(doc, "running")) {
                if (e.pid != pid) {
                    running.push_back(e);
                }
            }
            running.push_back({id, pid});
            SetList(doc, "running", running);
            return true;
        },
        &error);
    if (ok && !m_registered) {
        m_registered = true;
        std::atexit(LeaveAtExit);
    }
    if (ok) {
        RegisteredRoot() = simmac::Root();
    }
    return ok;
}

void NSWorkspace::unregisterRunningApplication() {
    std::lock_guard lock(RegisterMutex());
    if (RegisteredRoot().empty() || RegisteredRoot() != simmac::Root()) {
        // The machine it entered is gone or another one is current.
        RegisteredRoot().clear();
        return;
    }
    const int64_t pid = ::getpid();
    std::string error;
    simmac::UpdateRunState(
        kApps,
        [&](json::Value& doc) {
            std::vector<Entry> running;
            for (const Entry& e : ListOf(doc, "running")) {
                if (e.pid != pid) {
                    running.push_back(e);
                }
            }
            SetList(doc, "running", running);
            return true;
        },
        &error);
    RegisteredRoot().clear();
}

bool NSWorkspace::openURL(std::string_view url) {
    return IsUrl(url) && Record("open-url", url);
}

bool NSWorkspace::openFile(std::string_view path) {
    return MacPathExists(path) && Record("open-file", path);
}

bool NSWorkspace::activateFileViewerSelectingURLs(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        if (!MacPathExists(p)) {
            return false;
        }
    }
    for (const std::string& p : paths) {
        if (!Record("reveal", p)) {
            return false;
        }
    }
    return !paths.empty();
}

bool NSWorkspace::launchApplication(std::string_view bundleIdentifier) {
    return IsIdentifier(bundleIdentifier) && Record("launch", bundleIdentifier);
}

std::string NSWorkspace::URLForApplicationWithBundleIdentifier(
    std::string_view bundleIdentifier) const {
    if (!IsIdentifier(bundleIdentifier)) {
        return "";
    }
    for (const char* folder : {"/System/Applications", "/System/Applications/Utilities",
                               "/Applications", "/Applications/Utilities"}) {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(simmac::HostPath(folder).c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name.size() > 4 && name.ends_with(".app")) {
                    names.push_back(name);
                }
            }
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string mac = std::string(folder) + "/" + name;
            auto bundle = NSBundle::bundleWithPath(simmac::HostPath(mac));
            if (bundle && bundle->bundleIdentifier() == bundleIdentifier) {
                return mac;
            }
        }
    }
    return "";
}

std::optional<NSRunningApplication> NSWorkspace::launchApplicationAtURL(
    const std::string& path, NSWorkspaceLaunchOptions,
    const NSWorkspaceLaunchConfiguration& configuration, std::string* error) {
    std::string unused;
    std::string& why = error != nullptr ? *error : unused;
    if (path.empty() || path[0] != '/') {
        why = "no absolute path: " + path;
        return std::nullopt;
    }
    // A host path below the machine stands for itself, as does one outside.
    std::string host = path;
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) {
        host = simmac::HostPath(path);
    }
    if (::stat(host.c_str(), &st) != 0) {
        why = "nothing at " + path;
        return std::nullopt;
    }
    std::string program = host;
    std::string identifier;
    if (S_ISDIR(st.st_mode)) {
        auto bundle = NSBundle::bundleWithPath(host);
        if (!bundle || bundle->executablePath().empty()) {
            why = path + " is no application";
            return std::nullopt;
        }
        program = bundle->executablePath();
        identifier = bundle->bundleIdentifier().value_or("");
    }
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(program.c_str(), X_OK) != 0) {
        why = program + " is no program";
        return std::nullopt;
    }
    if (identifier.empty()) {
        const size_t slash = program.find_last_of('/');
        identifier = program.substr(slash + 1);
    }

    std::vector<std::string> args;
    args.push_back(program);
    args.insert(args.end(), configuration.arguments.begin(), configuration.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    // Its own session: it outlives this process and its group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // Nothing of this process's open descriptors (its ports above all).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int status =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) {
        why = "cannot start " + program + ": " + std::strerror(status);
        return std::nullopt;
    }
    // Nobody waits for an application: its end is collected on the side.
    std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    json::Value line = json::Value::Array();
    line.Append(json::Value::String(path));
    for (const std::string& a : configuration.arguments) {
        line.Append(json::Value::String(a));
    }
    Record("launch-application", json::Write(line, 0));
    return NSRunningApplication(identifier, pid);
}

std::vector<std::string> NSWorkspace::recordedActions() {
    return appkit_internal::RunLogLines(kLog);
}

}  // namespace plat
