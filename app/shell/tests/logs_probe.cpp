// The about window for the window tests: "AboutWindowController" shows it
// (made as the delegate makes it, once) beside an empty main window.
#include <memory>

#include "app/shell/about_window_controller.h"
#include "app/shell/tests/screen_probe.h"

namespace app::probe {
namespace {

const bool registered = registerScreen("AboutWindowController", [](const plat::json::Value&) {
    static std::unique_ptr<AboutWindowController> about = AboutWindowController::make();
    if (plat::NSWindow* window = about->window()) {
        window->makeKeyAndOrderFront(nullptr);
    }
    auto screen = std::make_shared<plat::NSViewController>();
    screen->setView(new plat::NSView(plat::NSMakeRect(0, 0, 640, 400)));
    return screen;
});

}  // namespace
}  // namespace app::probe
