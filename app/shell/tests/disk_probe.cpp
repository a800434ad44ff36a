// The disk screens and sheets for the screen probe. Screens:
//   NoBootcampViewController, InvalidDiskViewController ("disks",
//   "selectedIndex" as screen_probe.h reads them).
// Sheets, on an empty main window:
//   MountLockController: "bsdName" (disk0s3), "volumeName" (BOOTCAMP);
//     prints "continued" when the sheet ended with the volume released,
//     "sheet ended" whenever it ended.
//   BatteryMessageControler: a warning of its own with the main window as
//     parent, "state" (2) as the helper's state and "resizing" (true) as
//     the main window's answer; prints "battery shown" and "battery closed".
//   OrvWarningController: prints "orv ended RESPONSE", then quits as the
//     launch sequence does.
#include <cstdio>
#include <memory>
#include <string>

#include "app/shell/battery_message_controler.h"
#include "app/shell/invalid_disk_view_controller.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/mount_lock_controller.h"
#include "app/shell/no_bootcamp_view_controller.h"
#include "app/shell/orv_warning_controller.h"
#include "app/shell/tests/screen_probe.h"
#include "appkit/ns_application.h"
#include "dispatch/dispatch.h"

namespace app::probe {
namespace {

using plat::json::Value;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// An empty screen under a sheet; `then` runs once the window shows it.
std::shared_ptr<plat::NSViewController> host(std::function<void(plat::NSWindow*)> then) {
    auto screen = std::make_shared<plat::NSViewController>();
    screen->setView(new plat::NSView(plat::NSMakeRect(0, 0, 640, 400)));
    plat::dispatch_async(plat::dispatch_get_main_queue(),
                         [then = std::move(then)] { then(mainWindowController().window()); });
    return screen;
}

// Tells the test each time the warning goes up or down.
class VisibleWatcher : public plat::NSObject {
public:
    void observeValueForKeyPath(const std::string&, plat::NSObject* object,
                                const plat::NSKeyValueChange&, void*) override {
        const bool visible = static_cast<BatteryMessageControler*>(object)->isVisible();
        say(visible ? "battery shown" : "battery closed");
    }
};

// The battery probe's warning and its watcher, for the run.
BatteryMessageControler* g_battery = nullptr;
VisibleWatcher* g_watcher = nullptr;

const bool registered = [] {
    registerScreen("NoBootcampViewController",
                   [](const Value&) { return std::make_shared<NoBootcampViewController>(); });
    registerScreen("InvalidDiskViewController", [](const Value& args) {
        return std::make_shared<InvalidDiskViewController>(
            disksFromArgs(args), static_cast<size_t>(integerArg(args, "selectedIndex", 0)));
    });
    registerScreen("MountLockController", [](const Value& args) {
        const std::string bsd = textArg(args, "bsdName", "disk0s3");
        const std::string name = textArg(args, "volumeName", "BOOTCAMP");
        return host([bsd, name](plat::NSWindow* window) {
            MountLockController::show(bsd, name, window, [] { say("continued"); });
        });
    });
    registerScreen("BatteryMessageControler", [](const Value& args) {
        const uint32_t state = static_cast<uint32_t>(integerArg(args, "state", 2));
        const bool resizing = boolArg(args, "resizing", true);
        return host([state, resizing](plat::NSWindow* window) {
            g_battery = new BatteryMessageControler();
            g_battery->setResizeInProgressQuery([resizing] { return resizing; });
            g_battery->window();
            g_battery->setParentWindow(window);
            g_battery->setClientState(state);
            g_watcher = new VisibleWatcher();
            g_battery->addObserver(g_watcher, "isVisible", plat::NSKeyValueObservingOptionNew,
                                   nullptr);
            g_battery->onBatteryTimer();
        });
    });
    registerScreen("OrvWarningController", [](const Value&) {
        return host([](plat::NSWindow* window) {
            OrvWarningController::show(window, [](plat::NSModalResponse response) {
                say("orv ended " + std::to_string(response));
                plat::dispatch_async(plat::dispatch_get_main_queue(),
                                     [] { NSApp->terminate(nullptr); });
            });
        });
    });
    return true;
}();

}  // namespace
}  // namespace app::probe
