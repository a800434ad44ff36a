#include "app/system_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>

#include "base/utf16.h"
#include "dispatch/dispatch.h"
#include "mcom/process_runner.h"
#include "simmac/run_state.h"
#include "syslog/syslog.h"

namespace app {

using namespace plat;

namespace {

constexpr char kTmutil[] = "/usr/bin/tmutil";
constexpr char kSnapshotPrefix[] = "com.apple.TimeMachine.";

void EndContext(UnmountContext* context) {
    DASessionUnscheduleFromRunLoop(context->session, context->runLoop, kCFRunLoopDefaultMode);
    CFRelease(context->disk);
    CFRelease(context->session);
    delete context;
}

void Remounted(DADiskRef, DADissenterRef, void* raw) {
    EndContext(static_cast<UnmountContext*>(raw));
}

void Unmounted(DADiskRef, DADissenterRef dissenter, void* raw) {
    auto* context = static_cast<UnmountContext*>(raw);
    if (dissenter && DADissenterGetStatus(dissenter) == kDAReturnNotMounted) {
        dissenter = nullptr;
    }
    const UnmountCompletion completion = std::move(context->completion);
    if (!dissenter && context->options.contains(UnmountDiskOptions::remount)) {
        // The session stays scheduled until the mount is answered, so that
        // the mount is carried out; the caller is not kept waiting for it.
        DADiskMount(context->disk, nullptr, kDADiskMountOptionDefault, Remounted, context);
    } else {
        EndContext(context);
    }
    if (completion) {
        completion(dissenter);
    }
}

bool IsUtf8(const std::vector<uint8_t>& bytes) {
    std::u16string checked;
    return base::Utf8ToUtf16(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &checked);
}

int32_t TerminationStatus(const mcom::Result<mcom::ExitStatus>& exit) {
    if (!exit) {
        return 127;
    }
    return exit->value();
}

}  // namespace

void unmountDisk(const std::string& bsdName, UnmountDiskOptions options,
                 UnmountCompletion completion) {
    DASessionRef session = DASessionCreate(kCFAllocatorDefault);
    if (!session) {
        dispatch_async(dispatch_get_main_queue(), [completion = std::move(completion)] {
            DADissenterRef error = DADissenterCreate(kCFAllocatorDefault, kDAReturnError, nullptr);
            if (completion) {
                completion(error);
            }
            if (error) {
                CFRelease(error);
            }
        });
        return;
    }
    DADiskRef disk = DADiskCreateFromBSDName(kCFAllocatorDefault, session, bsdName.c_str());
    if (!disk) {
        CFRelease(session);
        dispatch_async(dispatch_get_main_queue(), [completion = std::move(completion)] {
            if (completion) {
                completion(nullptr);
            }
        });
        return;
    }
    auto* context =
        new UnmountContext{session, disk, CFRunLoopGetCurrent(), options, std::move(completion)};
    DASessionScheduleWithRunLoop(session, context->runLoop, kCFRunLoopDefaultMode);
    DADiskUnmount(disk,
                  options.contains(UnmountDiskOptions::force) ? kDADiskUnmountOptionForce
                                                              : kDADiskUnmountOptionDefault,
                  Unmounted, context);
}

std::shared_ptr<AsyncTask> AsyncTask::create(std::optional<std::string> command,
                                             std::optional<std::vector<std::string>> arguments) {
    return std::shared_ptr<AsyncTask>(new AsyncTask(std::move(command), std::move(arguments)));
}

void AsyncTask::run(Completion completion) {
    if (m_started.exchange(true)) {
        return;
    }
    auto self = shared_from_this();
    int fds[2] = {-1, -1};
    // Close-on-exec: each child gets its own write end only as its output,
    // so a sibling started meanwhile cannot hold this pipe open.
    std::optional<pid_t> pid;
    if (m_command && ::pipe2(fds, O_CLOEXEC) == 0) {
        try {
            mcom::SpawnFileActions actions;
            if (!actions.AddDup2(fds[1], STDOUT_FILENO) &&
                !actions.AddDup2(fds[1], STDERR_FILENO)) {
                auto spawned = mcom::Spawn(
                    m_command->c_str(), m_arguments.value_or(std::vector<std::string>{}), actions);
                if (spawned) {
                    pid = *spawned;
                }
            }
        } catch (const std::bad_alloc&) {
        }
        ::close(fds[1]);
        if (!pid) {
            ::close(fds[0]);
        }
    }
    if (!pid) {
        std::thread([completion = std::move(completion)] {
            if (completion) {
                completion(std::string(), 127);
            }
        }).detach();
        return;
    }
    const int readEnd = fds[0];
    std::thread([self, readEnd, child = *pid, completion = std::move(completion)] {
        uint8_t chunk[4096];
        for (;;) {
            const ssize_t n = ::read(readEnd, chunk, sizeof chunk);
            if (n > 0) {
                self->m_buffer.insert(self->m_buffer.end(), chunk, chunk + n);
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(readEnd);
        const int32_t status = TerminationStatus(mcom::Wait(child));
        const std::string output = IsUtf8(self->m_buffer)
                                       ? std::string(self->m_buffer.begin(), self->m_buffer.end())
                                       : std::string();
        if (completion) {
            completion(output, status);
        }
    }).detach();
}

std::vector<std::string> snapshotDates(const std::string& listing) {
    std::vector<std::string> dates;
    size_t start = 0;
    while (start <= listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) {
            end = listing.size();
        }
        const std::string line = listing.substr(start, end - start);
        if (line.rfind(kSnapshotPrefix, 0) == 0) {
            dates.push_back(line.substr(sizeof kSnapshotPrefix - 1));
        }
        start = end + 1;
    }
    return dates;
}

void removeLocalSnapshots(std::function<void()> completion) {
    auto list = AsyncTask::create(kTmutil, std::vector<std::string>{"listlocalsnapshots", "/"});
    list->run([completion = std::move(completion)](const std::string& output, int32_t) {
        const std::vector<std::string> dates = snapshotDates(output);
        if (dates.empty()) {
            if (completion) {
                completion();
            }
            return;
        }
        std::string joined;
        for (const std::string& d : dates) {
            joined += (joined.empty() ? "" : ", ") + d;
        }
        syslog(LOG_NOTICE, "Time Machine snapshots will be removed: %s", joined.c_str());
        auto running = std::make_shared<std::atomic<size_t>>(dates.size());
        auto done = std::make_shared<std::function<void()>>(completion);
        for (const std::string& date : dates) {
            auto remove =
                AsyncTask::create(kTmutil, std::vector<std::string>{"deletelocalsnapshots", date});
            remove->run([running, done, date](const std::string&, int32_t) {
                std::printf("%s deletelocalsnapshots %s\n", kTmutil, date.c_str());
                std::fflush(stdout);
                if (running->fetch_sub(1) == 1 && *done) {
                    (*done)();
                }
            });
        }
    });
}

void restartComputer() {
    // The restart event ("aevt"/"rest") to the system process (0:1), sent
    // without waiting for an answer; the simulated Mac records it.
    simmac::UpdateRunState(
        "restart.json",
        [](json::Value& doc) {
            json::Value event = json::Value::Object();
            event.Set("class", json::Value::String("aevt"));
            event.Set("id", json::Value::String("rest"));
            json::Value psn = json::Value::Array();
            psn.Append(json::Value::Integer(0));
            psn.Append(json::Value::Integer(1));
            event.Set("process", std::move(psn));
            event.Set("pid", json::Value::Integer(::getpid()));
            const json::Value* events = simmac::Member(doc, "events", json::Type::kArray);
            json::Value all = events ? *events : json::Value::Array();
            all.Append(std::move(event));
            doc.Set("events", std::move(all));
            return true;
        },
        nullptr);
}

}  // namespace app
