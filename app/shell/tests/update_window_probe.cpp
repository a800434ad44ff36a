// The update window for the screen probe, on an empty main window, begun as
// the offer begins it. Args: "version" (the offered version, "2.1.0") and
// "banner" (its HTML). Prints "current: VERSION" (the running version the
// window shows), then "answer: install|skip|cancel" once it ended.
#include <cstdio>
#include <memory>
#include <string>

#include "app/shell/main_window_controller.h"
#include "app/shell/tests/screen_probe.h"
#include "app/shell/vu_update_window_controller.h"
#include "dispatch/dispatch.h"

namespace app::probe {
namespace {

using plat::json::Value;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

const char* AnswerName(VUUpdateWindowResponse response) {
    switch (response) {
        case VUUpdateWindowResponse::install:
            return "install";
        case VUUpdateWindowResponse::skip:
            return "skip";
        case VUUpdateWindowResponse::cancel:
            return "cancel";
    }
    return "?";
}

const bool registered = [] {
    registerScreen("VUUpdateWindowController", [](const Value& args) {
        const std::string version = textArg(args, "version", "2.1.0");
        const std::string banner =
            textArg(args, "banner", "<h1>What is new</h1><p>Faster resizing.</p>");
        auto screen = std::make_shared<plat::NSViewController>();
        screen->setView(new plat::NSView(plat::NSMakeRect(0, 0, 800, 600)));
        plat::dispatch_async(plat::dispatch_get_main_queue(), [version, banner] {
            auto information = KaUpdateInformation::make(
                UpdateInformationRecord{version, banner, "https://127.0.0.1:9/LarkspanX.pkg"});
            auto item = information ? VUUpdateItem::make(*information) : nullptr;
            if (!item) {
                Say("no item");
                return;
            }
            Say("current: " + VUVersion::current().description());
            VUUpdateWindowController::showUpdate(
                *item, mainWindowController().window(), [](VUUpdateWindowResponse response) {
                    Say(std::string("answer: ") + AnswerName(response));
                });
        });
        return screen;
    });
    return true;
}();

}  // namespace
}  // namespace app::probe
