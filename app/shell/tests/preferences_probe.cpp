// The preferences window for the window tests: "PreferencesWindowController"
// shows it (made as the delegate makes it, once) to the right of an empty
// main window, after the main window is up, so that both can be seen and
// clicked. Prints "preferences shown" once it is.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/shell/preferences_window_controller.h"
#include "app/shell/tests/screen_probe.h"

namespace app::probe {
namespace {

const bool registered = registerScreen("PreferencesWindowController", [](const plat::json::Value&) {
    static std::unique_ptr<PreferencesWindowController> preferences =
        std::make_unique<PreferencesWindowController>();
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { preferences.reset(); });
    QTimer::singleShot(200, qApp, [] {
        plat::NSWindow* window = preferences ? preferences->window() : nullptr;
        if (window == nullptr) {
            return;
        }
        const plat::NSRect frame = window->frame();
        window->setFrame(plat::NSMakeRect(760, 60, frame.size.width, frame.size.height), true);
        window->makeKeyAndOrderFront(nullptr);
        std::puts("preferences shown");
        std::fflush(stdout);
    });
    auto screen = std::make_shared<plat::NSViewController>();
    screen->setView(new plat::NSView(plat::NSMakeRect(0, 0, 700, 440)));
    return screen;
});

}  // namespace
}  // namespace app::probe
