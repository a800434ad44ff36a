// Veridan SIP Management Utility: one window in which the user picks how
// much of System Integrity Protection stays on; Restart writes it with
// csrutil and hands over to Startup Disk. Prints "ready" once the window
// shows (for the window tests).
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "sip-utility/app_delegate.h"

int main(int argc, char** argv) {
    // Owned here, not static: it goes before the window layer's own statics.
    std::unique_ptr<sip::AppDelegate> owner;
    const int status = plat::NSApplicationMain(argc, argv, [&owner](plat::NSApplication* app) {
        app::registerViewClasses();
        sip::registerLayoutClasses();
        owner = std::make_unique<sip::AppDelegate>();
        sip::AppDelegate& delegate = *owner;
        plat::NSNib::Result layout = plat::NSNib::load("MainMenu", &delegate);
        if (!layout.ok || layout.window == nullptr) {
            std::fprintf(stderr, "MainMenu: %s\n", layout.error.c_str());
            app->terminate(nullptr);
            return;
        }
        delegate.setWindow(std::move(layout.window));
        app->setDelegate(&delegate);
        delegate.window()->center();
        delegate.window()->makeKeyAndOrderFront(nullptr);
        QTimer::singleShot(300, [] {
            std::printf("ready\n");
            std::fflush(stdout);
        });
    });
    owner.reset();
    return status;
}
