// The bootable-media sheets for the screen probe, each on an empty main
// window, begun as the target screen begins them. Each prints its answer
// once it ended, then the probe keeps running:
//   RecoveryTypeController            "choice: erase|append|cancel"
//   RecoveryConfirmationController    "confirmed: 0|1" ("diskName" names
//                                     the disk, "USB Flash Disk (14.3 GB)")
//   NoRecoveryFoundController         "ended"
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/main_window_controller.h"
#include "app/shell/no_recovery_found_controller.h"
#include "app/shell/recovery_confirmation_controller.h"
#include "app/shell/recovery_type_controller.h"
#include "app/shell/tests/screen_probe.h"
#include "dispatch/dispatch.h"

namespace app::probe {
namespace {

using plat::json::Value;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::shared_ptr<plat::NSViewController> Host(std::function<bool(plat::NSWindow*)> begin) {
    auto screen = std::make_shared<plat::NSViewController>();
    screen->setView(new plat::NSView(plat::NSMakeRect(0, 0, 640, 400)));
    plat::dispatch_async(plat::dispatch_get_main_queue(), [begin = std::move(begin)] {
        if (!begin(mainWindowController().window()))
            Say("no sheet");
    });
    return screen;
}

const char* ChoiceName(RecoveryTypeChoice choice) {
    switch (choice) {
        case RecoveryTypeChoice::erase:
            return "erase";
        case RecoveryTypeChoice::append:
            return "append";
        case RecoveryTypeChoice::cancel:
            return "cancel";
    }
    return "?";
}

const bool registered = [] {
    registerScreen("RecoveryTypeController", [](const Value&) {
        return Host([](plat::NSWindow* window) {
            return RecoveryTypeController::show(window, [](RecoveryTypeChoice choice) {
                Say(std::string("choice: ") + ChoiceName(choice));
            });
        });
    });
    registerScreen("RecoveryConfirmationController", [](const Value& args) {
        const std::string name = textArg(args, "diskName", "USB Flash Disk (14.3 GB)");
        return Host([name](plat::NSWindow* window) {
            return RecoveryConfirmationController::show(window, name, [](bool confirmed) {
                Say(std::string("confirmed: ") + (confirmed ? "1" : "0"));
            });
        });
    });
    registerScreen("NoRecoveryFoundController", [](const Value&) {
        return Host([](plat::NSWindow* window) {
            return NoRecoveryFoundController::show(window, [] { Say("ended"); });
        });
    });
    return true;
}();

}  // namespace
}  // namespace app::probe
