// What the application does to the system itself around an operation:
// unmounting the Boot Camp volume, removing the Time Machine local
// snapshots, restarting; and the child-process runner they use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diskarb/diskarb.h"

namespace app {

// An option set over a signed 64-bit raw value.
struct UnmountDiskOptions {
    int64_t rawValue = 0;

    constexpr UnmountDiskOptions() = default;
    constexpr explicit UnmountDiskOptions(int64_t raw) : rawValue(raw) {}
    constexpr UnmountDiskOptions(std::initializer_list<UnmountDiskOptions> members) {
        for (const UnmountDiskOptions& m : members) {
            rawValue |= m.rawValue;
        }
    }

    // Unmount even when the volume is in use.
    static const UnmountDiskOptions force;
    // Mount the volume again after a successful unmount.
    static const UnmountDiskOptions remount;

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(UnmountDiskOptions m) const {
        return (rawValue & m.rawValue) == m.rawValue;
    }
    constexpr bool isSubset(UnmountDiskOptions of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr bool isSuperset(UnmountDiskOptions of) const { return of.isSubset(*this); }
    constexpr void insert(UnmountDiskOptions m) { rawValue |= m.rawValue; }
    constexpr void remove(UnmountDiskOptions m) { rawValue &= ~m.rawValue; }
    friend constexpr UnmountDiskOptions operator|(UnmountDiskOptions a, UnmountDiskOptions b) {
        return UnmountDiskOptions(a.rawValue | b.rawValue);
    }
    friend constexpr UnmountDiskOptions operator&(UnmountDiskOptions a, UnmountDiskOptions b) {
        return UnmountDiskOptions(a.rawValue & b.rawValue);
    }
    friend constexpr UnmountDiskOptions operator^(UnmountDiskOptions a, UnmountDiskOptions b) {
        return UnmountDiskOptions(a.rawValue ^ b.rawValue);
    }
    friend constexpr bool operator==(UnmountDiskOptions a, UnmountDiskOptions b) = default;
};
inline constexpr UnmountDiskOptions UnmountDiskOptions::force(int64_t(1));
inline constexpr UnmountDiskOptions UnmountDiskOptions::remount(int64_t(2));

// Called with DiskArbitration's dissenter, or null for success. The
// dissenter is valid for the call (retain it to keep it).
using UnmountCompletion = std::function<void(plat::DADissenterRef dissenter)>;

// One unmount request, alive until its answer has been handed on (and,
// with remount, until the mount has been answered).
struct UnmountContext {
    plat::DASessionRef session = nullptr;
    plat::DADiskRef disk = nullptr;
    plat::CFRunLoopRef runLoop = nullptr;
    UnmountDiskOptions options;
    UnmountCompletion completion;
};

// Unmounts the one volume `bsdName` through DiskArbitration, answered on the
// calling thread's run loop (default mode), which the caller runs. A name
// that names no disk, or a volume that is not mounted, is success; a name
// with no disk is answered on the main queue.
void unmountDisk(const std::string& bsdName, UnmountDiskOptions options,
                 UnmountCompletion completion);

// Runs a tool as a child process: standard output and error go to one pipe
// whose ends no other child inherits, and the completion gets the whole
// output (empty when it is not UTF-8) and the termination status (the exit
// code, or the signal that ended it), on a thread of its own, after the
// child has ended. A tool that cannot be started gives the empty text and
// status 127.
class AsyncTask : public std::enable_shared_from_this<AsyncTask> {
public:
    using Completion = std::function<void(const std::string& output, int32_t status)>;

    static std::shared_ptr<AsyncTask> create(std::optional<std::string> command,
                                             std::optional<std::vector<std::string>> arguments);

    // Starts the child and returns; once per object.
    void run(Completion completion);

    const std::optional<std::string>& command() const { return m_command; }
    const std::optional<std::vector<std::string>>& arguments() const { return m_arguments; }

private:
    AsyncTask(std::optional<std::string> command, std::optional<std::vector<std::string>> arguments)
        : m_command(std::move(command)), m_arguments(std::move(arguments)) {}

    std::optional<std::string> m_command;
    std::optional<std::vector<std::string>> m_arguments;
    std::vector<uint8_t> m_buffer;
    std::atomic<bool> m_started{false};
};

// Lists the local Time Machine snapshots of "/" and deletes each, all at
// once; the completion runs once, after every deletion has ended, on a
// background thread. Failures are not reported.
void removeLocalSnapshots(std::function<void()> completion);

// The dates of `tmutil listlocalsnapshots` output: the text after
// "com.apple.TimeMachine." of each line that begins with it.
std::vector<std::string> snapshotDates(const std::string& listing);

// Asks the system to restart, without waiting; failures are ignored.
void restartComputer();

}  // namespace app
