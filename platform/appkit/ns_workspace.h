// NSWorkspace on the simulated Mac. The running applications are
// run/apps.json, {"running": [{"bundle": ID, "pid": N}], "terminated": [...]}:
// each application enters itself while it runs (NSApplication does, through
// registerRunningApplication) and tests add the others. forceTerminate moves
// an entry from "running" to "terminated"; no process is signalled. Opened
// URLs and files, launches and Finder reveals are lines of run/workspace.log
// ("open-url URL", "open-file PATH", "launch ID", "reveal PATH"); nothing is
// handed to a browser or another program. An application launched by its
// path (launchApplicationAtURL) really starts, and leaves a line
// "launch-application" followed by the JSON array of its path and arguments.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Launch options: the default launches asynchronously (nothing waits for
// the application).
using NSWorkspaceLaunchOptions = uint32_t;
inline constexpr NSWorkspaceLaunchOptions NSWorkspaceLaunchAsync = 0x00010000;
inline constexpr NSWorkspaceLaunchOptions NSWorkspaceLaunchDefault = NSWorkspaceLaunchAsync;

// What the launched application is given (NSWorkspaceLaunchConfigurationArguments).
struct NSWorkspaceLaunchConfiguration {
    std::vector<std::string> arguments;
};

class NSRunningApplication {
public:
    NSRunningApplication(std::string bundleIdentifier, pid_t pid)
        : m_bundleIdentifier(std::move(bundleIdentifier)), m_pid(pid) {}

    const std::string& bundleIdentifier() const { return m_bundleIdentifier; }
    pid_t processIdentifier() const { return m_pid; }

    // The applications of run/apps.json with that identifier, in file order.
    static std::vector<NSRunningApplication> runningApplicationsWithBundleIdentifier(
        std::string_view bundleIdentifier);
    // The entry for this process, made by registerRunningApplication.
    static NSRunningApplication currentApplication();

    // Moves the entry to "terminated"; false when it is not running (or
    // the state cannot be written).
    bool forceTerminate() const;
    // Whether the entry is in "terminated".
    bool isTerminated() const;
    // Made active: a "activate ID" line. False when it is not running.
    bool activate() const;

private:
    std::string m_bundleIdentifier;
    pid_t m_pid;
};

class NSWorkspace {
public:
    static NSWorkspace& sharedWorkspace();

    std::vector<NSRunningApplication> runningApplications() const;

    // Enters this process (its main bundle's identifier, else the program's
    // name) in "running" until it exits; an entry left by an earlier process
    // of this id is replaced. False when the state cannot be written.
    bool registerRunningApplication();
    // Takes this process's entry out again (also done at exit).
    void unregisterRunningApplication();

    // False for a text that is no URL (a scheme, ':', and no control
    // characters).
    bool openURL(std::string_view url);
    // A macOS path of the simulated Mac; false when nothing is there.
    bool openFile(std::string_view path);
    // Each path as a "reveal" line; false when one does not exist.
    bool activateFileViewerSelectingURLs(const std::vector<std::string>& paths);
    // A "launch ID" line; false for an identifier of other characters than
    // [A-Za-z0-9.-].
    bool launchApplication(std::string_view bundleIdentifier);
    // Starts the application at `path` (a macOS path of the simulated Mac or
    // a host path): a bundle folder runs its CFBundleExecutable, a program
    // file runs itself. It gets exactly the configuration's arguments and
    // this process's environment, in a session of its own, with no
    // descriptor but the standard three; nothing waits for it. None with
    // `error` when there is no such program or it cannot be started.
    std::optional<NSRunningApplication> launchApplicationAtURL(
        const std::string& path, NSWorkspaceLaunchOptions options,
        const NSWorkspaceLaunchConfiguration& configuration, std::string* error);

    // The macOS path of the application bundle with that identifier in
    // /System/Applications, /Applications or their Utilities folders (the
    // first by name); empty when there is none.
    std::string URLForApplicationWithBundleIdentifier(std::string_view bundleIdentifier) const;

    // The lines of run/workspace.log, for tests.
    static std::vector<std::string> recordedActions();

private:
    NSWorkspace() = default;
    bool m_registered = false;
};

}  // namespace plat
