// LarkspanX: the application. The delegate runs the launch sequence once
// the event loop runs; the main menu it builds answers the key
// equivalents (Ctrl+Q quits).
#include <chrono>
#include <memory>

#include "app/shell/app_delegate.h"
#include "app/ui/view_classes.h"
#include "appkit/ns_application.h"
#include "clock/clock.h"
#include "dispatch/dispatch.h"

// Signatures are found by the program's hash, so each bundle's copy of the
// program must differ: it names the helper its bundle carries.
#ifndef LARKSPANX_BUNDLE_VARIANT
#define LARKSPANX_BUNDLE_VARIANT "larkspanx-helper"
#endif
[[gnu::used, gnu::section(".note.larkspanx")]] static const char kBundleVariant[] =
    "LarkspanX with " LARKSPANX_BUNDLE_VARIANT;

int main(int argc, char** argv) {
    // Before anything reads the clock: a window test may move it on.
    plat::clock::InstallOffsetClockFromEnvironment();
    // Owned here, not static: it goes before the window layer's own statics.
    std::unique_ptr<app::AppDelegate> owner;
    const int status = plat::NSApplicationMain(argc, argv, [&owner](plat::NSApplication* app) {
        app::registerViewClasses();
        owner = std::make_unique<app::AppDelegate>();
        app->setMainMenu(owner->mainMenu());
        app->setDelegate(owner.get());
    });
    // What was queued as the loop ended (sheets releasing their controllers
    // and windows) runs while the window layer is still whole.
    bool drained = false;
    plat::dispatch_async(plat::dispatch_get_main_queue(), [&drained] { drained = true; });
    plat::dispatch::RunMainQueueUntil([&drained] { return drained; }, std::chrono::seconds(2));
    if (NSApp->delegate() == owner.get()) {
        NSApp->setDelegate(nullptr);
    }
    owner.reset();
    return status;
}
