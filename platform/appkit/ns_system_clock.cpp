/*
 * Turns changes of the wall clock into a notification. A detached thread waits on a cancellable
 * timer and, when an offset file is named, also compares that file's number every 100 ms. Either
 * source leads to a post through the main queue, so observers are not called on the watcher
 * thread.
 */
#include "appkit/ns_system_clock.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "appkit/ns_notification_center.h"
#include "dispatch/dispatch.h"

namespace plat {

namespace {

// A timer far in the future whose only purpose is to be cancelled when
// someone sets the wall clock.
bool Arm(int fd) {
    itimerspec when{};
    when.it_value.tv_sec = INT32_MAX;
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0;
}

// Gives nothing for an empty path, a missing file or text that doesn't start with a number; Watch
// takes that as no news, not as a change.
std::optional<double> ReadOffset(const std::string& path) {
    double seconds = 0;
    if (path.empty() || !(std::ifstream(path) >> seconds)) {
        return std::nullopt;
    }
    return seconds;
}

void Post() {
    dispatch_async(dispatch_get_main_queue(), [] {
        NSNotificationCenter::defaultCenter().postNotificationName(
            NSSystemClockDidChangeNotification, nullptr);
    });
}

void Watch(std::string offsetFile) {
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    const bool armed = fd >= 0 && Arm(fd);
    std::optional<double> offset = ReadOffset(offsetFile);
    for (;;) {
        // poll ignores a negative descriptor, so with a file but no timer this call is just the
        // 100 ms pause between reads.
        pollfd p{armed ? fd : -1, POLLIN, 0};
        // The offset file has no event of its own: a short poll reads it.
        const int ready = ::poll(&p, 1, offsetFile.empty() ? -1 : 100);
        bool changed = false;
        if (ready > 0 && (p.revents & POLLIN) != 0) {
            uint64_t expirations = 0;
            // ECANCELED means the clock was set; a plain expiry reads a count and posts nothing.
            if (::read(fd, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
                changed = true;
            }
            Arm(fd);
        }
        if (!offsetFile.empty()) {
            const std::optional<double> now = ReadOffset(offsetFile);
            if (now && now != offset) {
                offset = now;
                changed = true;
            }
        }
        if (changed) {
            Post();
        }
        if (!armed && offsetFile.empty()) {
            return;  // nothing to watch
        }
    }
}

}  // namespace

void NSSystemClockStartWatching() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* file = std::getenv("ORV_TEST_CLOCK_FILE");
        std::thread(Watch, std::string(file ? file : "")).detach();
    });
}

}  // namespace plat
