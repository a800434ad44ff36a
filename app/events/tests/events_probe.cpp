// One run of the application as far as the usage events go: reaches the
// logger through EventLogger::shared() as the screens do, and calls it for
// each argument in turn:
//   launch        the launch report (BitLocker, no APFS, full disk access,
//                 a disk of 3 of 4 GiB on the macOS side, "Windows 10")
//   await-launch  waits until the events file holds one "Launch" line more
//                 than at the start
//   resize:N      a successful resize by N bytes
//   media:0|1     recovery media made or not
//   support       the support button of a failure screen
//   off | on      the user's analytics check box
// Prints "logger" or "no logger" first. Exits 0, 2 for a bad argument, 3
// when no launch line came.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/events/event_logger.h"
#include "helper/state_blob.h"
#include "testing/tools.h"

namespace {

std::shared_ptr<const app::LkDisk> SystemDisk() {
    constexpr uint64_t kGiB = 1ull << 30;
    lkDiskRecord r{};
    setField(r.diskName, "APPLE SSD");
    setField(r.leftName, "Macintosh HD");
    setField(r.leftBSDName, "disk0s2");
    r.leftSize = 3 * kGiB;
    r.rightSize = 1 * kGiB;
    r.diskSize = 4 * kGiB;
    return std::make_shared<app::LkDisk>(reinterpret_cast<const uint8_t*>(&r));
}

size_t LaunchLines() {
    const std::string text = plat::testing::ReadFile(
        app::JsonLinesAnalyticsClient::eventsFilePath("com.veridan-software.larkspanx"));
    const std::string line = "{\"event\":\"Launch\"";
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t launchesBefore = LaunchLines();
    app::EventLogger* logger = app::EventLogger::shared();
    std::printf("%s\n", logger ? "logger" : "no logger");
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "launch") {
            if (logger) {
                logger->logLaunch(true, false, true, SystemDisk(), "Windows 10");
            }
        } else if (a == "await-launch") {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (LaunchLines() <= launchesBefore) {
                if (std::chrono::steady_clock::now() > end) {
                    return 3;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (a.rfind("resize:", 0) == 0) {
            if (logger) {
                logger->logSuccessfulResize(std::strtoll(a.c_str() + 7, nullptr, 10));
            }
        } else if (a.rfind("media:", 0) == 0) {
            if (logger) {
                logger->logCreateBootMedia(a == "media:1");
            }
        } else if (a == "support") {
            if (logger) {
                logger->logContactSupport();
            }
        } else if (a == "off" || a == "on") {
            app::EventLogger::setAnalyticsEnabled(a == "on");
        } else {
            std::fprintf(stderr, "events_probe: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    return 0;
}
