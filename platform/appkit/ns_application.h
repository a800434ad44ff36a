// The application object and its main function. The Qt event loop is the
// main thread's loop: while it runs it also serves the dispatch main queue
// and the main thread's CFRunLoop sources, timers and blocks.
//
// For review, APPKIT_INSPECT=DIR writes DIR/NNNN.png (each visible
// window's picture) at each content, sheet or focus change and on SIGUSR1,
// with DIR/NNNN.json beside it: the texts of the window's elements and
// whether each fits its element ("cut").
#pragma once

#include <QApplication>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/ns_dock_tile.h"
#include "appkit/ns_responder.h"
#include "appkit/ns_window.h"

namespace plat {

class NSApplication;
class NSMenu;

enum class NSApplicationTerminateReply { cancel = 0, now = 1, later = 2 };

// Every method has an empty default.
class NSApplicationDelegate {
public:
    virtual ~NSApplicationDelegate() = default;
    virtual void applicationWillFinishLaunching(NSApplication* /*app*/) {}
    virtual void applicationDidFinishLaunching(NSApplication* /*app*/) {}
    virtual NSApplicationTerminateReply applicationShouldTerminate(NSApplication* /*app*/) {
        return NSApplicationTerminateReply::now;
    }
    virtual void applicationWillTerminate(NSApplication* /*app*/) {}
    virtual bool applicationShouldTerminateAfterLastWindowClosed(NSApplication* /*app*/) {
        return false;
    }
};

class NSApplication : public NSResponder {
public:
    // The one application object, made with the QApplication on first use
    // (argc/argv of NSApplicationMain, else empty).
    static NSApplication* sharedApplication();

    NSApplicationDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSApplicationDelegate* delegate) { m_delegate = delegate; }

    // Runs the event loop until stop/terminate; launching notifications
    // first. Answers the exit status.
    int run();
    void stop(NSObject* sender);
    // Asks applicationShouldTerminate: now ends the loop (after
    // applicationWillTerminate), cancel keeps running, later waits for
    // replyToApplicationShouldTerminate.
    void terminate(NSObject* sender);
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool isRunning() const { return m_running; }
    // True once terminate: went through (the loop, if running, ends).
    bool didTerminate() const { return m_terminated; }

    // Sends an action to the target, or along the key window's responder
    // chain, then the application's delegate chain, when the target is
    // null. False when nobody answered.
    bool sendAction(const std::string& selector, NSObject* target, NSObject* sender);

    NSWindow* keyWindow() const;
    NSWindow* mainWindow() const;
    std::vector<NSWindow*> windows() const;

    // Application-modal loop for a window (alerts' runModal).
    NSModalResponse runModalForWindow(NSWindow* window);
    void stopModalWithCode(NSModalResponse code);

    // The menu whose key equivalents the application answers (not owned;
    // null for none, the default: then Ctrl+Q alone sends terminate:).
    NSMenu* mainMenu() const { return m_mainMenu; }
    void setMainMenu(NSMenu* menu) { m_mainMenu = menu; }

    // The Dock tile and the attention request (records in run/dock.log);
    // the request answers an identifier of the request.
    NSDockTile& dockTile();
    int requestUserAttention(NSRequestUserAttentionType type);

    // The appearance the whole application draws in, unset by default.
    NSAppearance appearance() const { return m_appearance; }
    void setAppearance(const NSAppearance& appearance) { m_appearance = appearance; }

private:
    NSApplication();
    friend int NSApplicationMain(int argc, char** argv);
    friend class NSWindow;
    NSApplicationDelegate* m_delegate = nullptr;
    NSMenu* m_mainMenu = nullptr;
    bool m_running = false;
    bool m_terminating = false;
    bool m_terminated = false;
    int m_modalDepth = 0;
    NSAppearance m_appearance;
};

// NSApp as AppKit has it.
NSApplication* NSAppGet();
#define NSApp (::plat::NSAppGet())

// Makes the application (QApplication with argc/argv), lets
// `willLaunch` set the delegate and load the first windows (may be empty),
// then runs. Ctrl+Q (and Cmd+Q) sends terminate: (see setMainMenu). Answers the exit status.
int NSApplicationMain(int argc, char** argv);
int NSApplicationMain(int argc, char** argv, const std::function<void(NSApplication*)>& willLaunch);

}  // namespace plat
