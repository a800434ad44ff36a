/*
 * Runs a Cocoa-style application on top of Qt's event loop. sharedApplication builds the
 * QApplication if there is none and hangs the rest on it: the key filter, the 5 ms timer that
 * serves the main queue and run loop, and the inspection hook. run then enters Qt's loop, and
 * terminate leaves it once the delegate agrees, at once or later. Actions without a target walk a
 * chain built from a window, the application and their delegates. The state at the top is shared
 * without locks, so apart from the signal handler this code belongs on the main thread.
 */
#include "appkit/ns_application.h"
#include "appkit/ns_menu.h"
#include "appkit/ns_workspace.h"

#include <fcntl.h>
#include <unistd.h>
#include <QAbstractButton>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "appkit/appkit_internal.h"
#include "clock/clock.h"
#include "dispatch/dispatch.h"
#include "runloop/runloop.h"

namespace plat {

namespace {

NSApplication* g_app = nullptr;
// QApplication keeps a reference to argc and uses argv for its whole life, so both need storage
// that outlasts every function call here.
int g_argc = 1;
char g_arg0[] = "appkit";
char* g_argvDefault[] = {g_arg0, nullptr};
char** g_argv = g_argvDefault;
// Innermost loop last; the loops live on the stack of runModalForWindow, so an entry is valid only
// until that call pops it.
std::vector<QEventLoop*> g_modalLoops;

// ---- The main queue and the main run loop inside Qt's loop

void ServeMainQueueAndRunLoop() {
    // A bounded turn, so that Qt's own events keep flowing.
    int budget = 64;
    // The budget lets the condition answer "go on" at most 64 times; the 65th check finds 0 and
    // stops even if blocks are still due. They wait for the next timer tick.
    dispatch::RunMainQueueUntil(
        [&] { return budget-- <= 0 || !appkit_internal::MainQueueHasDueBlock(); },
        std::chrono::milliseconds(50));
    // Zero seconds means one pass over what is ready, without waiting; a longer time would hold up
    // Qt's events on each tick.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
}

// A key press as a menu's key equivalent: the character of the key
// (lower case) and the modifiers, Ctrl (or the Meta key) as Command.
bool KeyEquivalentOf(const QKeyEvent* ke, std::string* key, NSEventModifierFlags* modifiers) {
    const int k = ke->key();
    // Only 0x21 to 0x7e pass: space, control characters and Qt's codes for arrows or function keys
    // are refused, and the outputs stay untouched. Qt names letter keys by their capitals, so
    // Ctrl+Shift+Q arrives as 0x51 and comes out as "q" with Command and Shift.
    if (k <= 0x20 || k >= 0x7f) {
        return false;
    }
    *key = std::string(1, char(QChar(k).toLower().toLatin1()));
    NSEventModifierFlags m = 0;
    const Qt::KeyboardModifiers qm = ke->modifiers();
    if ((qm & (Qt::ControlModifier | Qt::MetaModifier)) != 0) {
        m |= NSEventModifierFlagCommand;
    }
    if ((qm & Qt::AltModifier) != 0) {
        m |= NSEventModifierFlagOption;
    }
    if ((qm & Qt::ShiftModifier) != 0) {
        m |= NSEventModifierFlagShift;
    }
    *modifiers = m;
    return true;
}

// With a main menu its key equivalents come before the focused control, as
// on the Mac; without one Ctrl+Q (Cmd+Q) anywhere sends terminate:.
// SIGUSR1 asks for screenshots.
class AppEventFilter : public QObject {
protected:
    // Installed on the application object, so it sees a key press before the widget it is meant
    // for; answering true keeps the event from that widget.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            auto* ke = static_cast<QKeyEvent*>(e);
            if (g_app != nullptr && g_app->mainMenu() != nullptr) {
                std::string key;
                NSEventModifierFlags modifiers = 0;
                // A held key acts once: its repeats fail this test and go on to the focused
                // control. Looking the item up first means that only keys the menu knows are taken
                // away from the controls.
                if (!ke->isAutoRepeat() && KeyEquivalentOf(ke, &key, &modifiers) &&
                    g_app->mainMenu()->itemForKeyEquivalent(key, modifiers) != nullptr) {
                    g_app->mainMenu()->performKeyEquivalent(key, modifiers);
                    return true;
                }
                // With a main menu the Ctrl+Q fallback below is never reached, so quitting by key
                // then needs a menu item for it.
                return false;
            }
            if (ke->key() == Qt::Key_Q &&
                (ke->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0) {
                if (g_app != nullptr) {
                    g_app->terminate(nullptr);
                }
                return true;
            }
        }
        return false;
    }
};

// ---- Screenshots for review

int g_signalPipe[2] = {-1, -1};
int g_inspectCount = 0;
// True from the moment a screenshot is scheduled until WriteScreenshots starts; requests in
// between join that one.
bool g_inspectPending = false;

// Runs in signal context, where only async-signal-safe calls such as write are allowed, so it just
// wakes the event loop through the pipe. The pipe does not block: when it is full the byte is
// dropped, and the unread ones still wake the loop.
void OnSigusr1(int) {
    char c = 1;
    if (g_signalPipe[1] >= 0) {
        ssize_t ignored = write(g_signalPipe[1], &c, 1);
        (void)ignored;
    }
}

std::string InspectDir() {
    const char* dir = std::getenv("APPKIT_INSPECT");
    return dir != nullptr ? std::string(dir) : std::string();
}

// Beside each screenshot, the texts of the window's visible elements with
// the room their fonts need: a text wider or taller than its element is
// cut. Screen readers get no text extents from most controls, so the tests
// read this instead.
void WriteTextFits(QWidget* window, const std::string& path) {
    QJsonArray texts;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // findChildren also descends into child windows such as dialogs; the second test leaves
        // their elements out of this window's list.
        if (!w->isVisibleTo(window) || w->window() != window) {
            continue;
        }
        // The accessible name wins; a button's or label's own text is used only when that name is
        // empty.
        QString text = w->accessibleName();
        if (auto* button = qobject_cast<QAbstractButton*>(w); button != nullptr && text.isEmpty()) {
            text = button->text();
        } else if (auto* label = qobject_cast<QLabel*>(w); label != nullptr && text.isEmpty()) {
            text = label->text();
        }
        if (text.isEmpty() || text.contains('\n')) {
            continue;  // several lines wrap: their width is not one line's
        }
        QFontMetrics metrics(w->font());
        QJsonObject entry;
        entry["name"] = text;
        entry["description"] = w->accessibleDescription();
        entry["width"] = w->width();
        entry["height"] = w->height();
        entry["textWidth"] = metrics.horizontalAdvance(text);
        entry["textHeight"] = metrics.height();
        // One pixel of slack absorbs rounding: in an element 100 wide a text of 101 still fits and
        // one of 102 counts as cut.
        entry["cut"] =
            metrics.horizontalAdvance(text) > w->width() + 1 || metrics.height() > w->height() + 1;
        texts.append(entry);
    }
    QJsonObject top;
    top["title"] = window->windowTitle();
    top["texts"] = texts;
    QFile file(QString::fromStdString(path));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(top).toJson());
    }
}

void WriteScreenshots() {
    // Cleared before the work, so that a change made while the pictures are taken can schedule
    // another round.
    g_inspectPending = false;
    std::string dir = InspectDir();
    if (dir.empty()) {
        return;
    }
    QDir().mkpath(QString::fromStdString(dir));
    for (NSWindow* window : appkit_internal::AllWindows()) {
        QWidget* w = window->widget();
        if (w == nullptr || !w->isVisible()) {
            continue;
        }
        char name[32];
        // The picture and its JSON share one number. It keeps rising over the rounds of a process
        // but starts again at 0001 in the next one, which overwrites files of the same name.
        std::snprintf(name, sizeof name, "/%04d", ++g_inspectCount);
        w->grab().save(QString::fromStdString(dir + name + ".png"), "PNG");
        WriteTextFits(w, dir + name + ".json");
    }
}

// Does nothing without APPKIT_INSPECT, which leaves SIGUSR1 as it was, and nothing once the pipe
// exists.
void InstallInspect() {
    if (InspectDir().empty() || g_signalPipe[0] >= 0) {
        return;
    }
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char buf[16];
        // The notifier fires for as long as bytes are left, so the pipe is emptied here; the
        // non-blocking read ends the loop by failing when nothing remains. Several signals thus
        // become one request.
        while (read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        appkit_internal::InspectSoon();
    });
    struct sigaction sa = {};
    // The handler goes in after the pipe and its notifier, so an early signal already has
    // somewhere to write. SA_RESTART lets interrupted system calls resume instead of failing with
    // EINTR.
    sa.sa_handler = OnSigusr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    QObject::connect(qApp, &QApplication::focusChanged, qApp,
                     [](QWidget*, QWidget*) { appkit_internal::InspectSoon(); });
}

}  // namespace

namespace appkit_internal {

NSAppearance ApplicationAppearance() {
    return g_app != nullptr ? g_app->appearance() : NSAppearance();
}

// Merges bursts: the first request starts a 60 ms timer, and further ones are ignored until it
// fires. The screenshots then show the state at that time, not at the request.
void InspectSoon() {
    if (g_inspectPending || QCoreApplication::instance() == nullptr || InspectDir().empty()) {
        return;
    }
    g_inspectPending = true;
    // After the windows painted what changed.
    QTimer::singleShot(60, qApp, [] { WriteScreenshots(); });
}

// Stands in for Qt's own quit on last close, which sharedApplication turns off, so that the
// delegate decides. The closed window must already be hidden or out of AllWindows, or it counts as
// still open here.
void WindowClosed(NSWindow* window) {
    if (g_app == nullptr || g_app->delegate() == nullptr || window->isSheet()) {
        return;
    }
    for (NSWindow* w : AllWindows()) {
        if (w->isVisible() && !w->isSheet()) {
            return;
        }
    }
    if (g_app->delegate()->applicationShouldTerminateAfterLastWindowClosed(g_app)) {
        g_app->terminate(nullptr);
    }
}

// Handed out by reference, so a change by one caller is seen by all; keyWindow reads it from the
// back to find the newest window.
std::vector<NSWindow*>& AllWindows() {
    static std::vector<NSWindow*> windows;
    return windows;
}

std::vector<NSWindow*>& StackOrder() {
    // Lives to the end: windows that static objects hold go after it.
    static auto* windows = new std::vector<NSWindow*>();
    return *windows;
}

// Restores what a fresh native window lacks: its tie to the parent window and its place in the
// stack.
void WindowRemade(NSWindow* window) {
    QWidget* widget = window->widget();
    if (widget == nullptr) {
        return;
    }
    NSWindow* parent = window->parentWindow();
    if (parent != nullptr && parent->widget() != nullptr) {
        if (QWindow* handle = widget->windowHandle()) {
            handle->setTransientParent(parent->widget()->windowHandle());
        }
    }
    auto& order = StackOrder();
    auto at = std::find(order.begin(), order.end(), window);
    if (at == order.end()) {
        return;
    }
    // Raising each visible window above this one, from low to high, rebuilds the order: with A, B,
    // C from the bottom and A remade, B is raised and then C, so C ends on top.
    for (auto above = at + 1; above != order.end(); ++above) {
        if ((*above)->isVisible() && (*above)->widget() != nullptr) {
            (*above)->widget()->raise();
        }
    }
}

bool SendAction(const std::string& selector, NSObject* target, NSObject* sender, NSWindow* window) {
    // An explicit target gets the action alone; if it does not answer, the chain is not tried.
    if (target != nullptr) {
        return target->performSelector(selector, sender);
    }
    // The chain: the window's first responder up to the window and its
    // controller, the window's delegate, then the application and its
    // delegate.
    std::vector<NSObject*> chain;
    if (window == nullptr && g_app != nullptr) {
        window = g_app->keyWindow();
    }
    if (window != nullptr) {
        for (NSResponder* r = window->firstResponder(); r != nullptr; r = r->nextResponder()) {
            chain.push_back(r);
            // Stopping at the window keeps its own next responders out of the chain. The window is
            // added again below for the case that the first responder is null or does not lead to
            // it; a double entry changes nothing, as the first object that responds ends the
            // search.
            if (r == window) {
                break;
            }
        }
        chain.push_back(window);
        if (window->windowController() != nullptr) {
            chain.push_back(window->windowController());
        }
        // A delegate need not be an NSObject; one that is not, or a null one, gives null in the
        // cast and is skipped.
        if (auto* d = dynamic_cast<NSObject*>(window->delegate())) {
            chain.push_back(d);
        }
    }
    if (g_app != nullptr) {
        chain.push_back(g_app);
        if (auto* d = dynamic_cast<NSObject*>(g_app->delegate())) {
            chain.push_back(d);
        }
    }
    for (NSObject* object : chain) {
        if (object->respondsToSelector(selector)) {
            // The first object that responds settles the result: if its performSelector answers
            // false, nobody further along is asked.
            return object->performSelector(selector, sender);
        }
    }
    return false;
}

}  // namespace appkit_internal

NSApplication::NSApplication() {
    // Makes terminate: reachable by selector, so an action without a target can end up here as the
    // last but one link of the chain.
    defineAction("terminate:", [this](NSObject* sender) { terminate(sender); });
}

NSApplication* NSApplication::sharedApplication() {
    if (g_app == nullptr) {
        if (QApplication::instance() == nullptr) {
            new QApplication(g_argc, g_argv);
        }
        // Otherwise Qt would end the loop by itself when the last window closes, without asking
        // the delegate.
        QApplication::setQuitOnLastWindowClosed(false);
        g_app = new NSApplication();
        qApp->installEventFilter(new AppEventFilter());
        auto* pump = new QTimer(qApp);
        QObject::connect(pump, &QTimer::timeout, qApp, [] { ServeMainQueueAndRunLoop(); });
        // Timers also fire in nested loops, so the main queue and the run loop keep being served
        // during runModalForWindow.
        pump->start(5);
        InstallInspect();
    }
    return g_app;
}

NSApplication* NSAppGet() {
    return NSApplication::sharedApplication();
}

int NSApplication::run() {
    if (m_delegate != nullptr) {
        m_delegate->applicationWillFinishLaunching(this);
    }
    m_running = true;
    m_terminated = false;
    // Queued rather than called, so that the delegate hears it with the loop already running; a
    // stop or terminate from there then has a loop to end, whereas an exit before exec would be
    // lost.
    QTimer::singleShot(0, qApp, [this] {
        if (m_delegate != nullptr) {
            m_delegate->applicationDidFinishLaunching(this);
        }
    });
    int status = QApplication::exec();
    m_running = false;
    // Registered after everything Qt set up while running, so it runs before
    // that is torn down at exit, and before the destructors of windows
    // made earlier in static storage.
    static bool registered = false;
    // run may be called again after a stop; the exit handler must still be registered just once.
    if (!registered) {
        registered = true;
        std::atexit([] { NSWindow::releaseWidgetsForExit(); });
    }
    return status;
}

void NSApplication::stop(NSObject*) {
    if (m_running) {
        QCoreApplication::exit(0);
    }
}

// Sets m_terminating only after the delegate has answered. "now" goes straight on to
// replyToApplicationShouldTerminate, which requires that flag; "later" leaves it set, so further
// calls are ignored until the reply comes.
void NSApplication::terminate(NSObject*) {
    if (m_terminating) {
        return;
    }
    NSApplicationTerminateReply reply = NSApplicationTerminateReply::now;
    if (m_delegate != nullptr) {
        reply = m_delegate->applicationShouldTerminate(this);
    }
    if (reply == NSApplicationTerminateReply::cancel) {
        return;
    }
    m_terminating = true;
    if (reply == NSApplicationTerminateReply::later) {
        return;
    }
    replyToApplicationShouldTerminate(true);
}

void NSApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!m_terminating) {
        return;
    }
    // Cleared for either answer, so after a refusal a later terminate asks the delegate anew.
    m_terminating = false;
    if (!shouldTerminate) {
        return;
    }
    if (m_delegate != nullptr) {
        m_delegate->applicationWillTerminate(this);
    }
    m_terminated = true;
    // Without a running loop only m_terminated records the outcome.
    if (m_running) {
        QCoreApplication::exit(0);
    }
}

bool NSApplication::sendAction(const std::string& selector, NSObject* target, NSObject* sender) {
    return appkit_internal::SendAction(selector, target, sender, nullptr);
}

NSWindow* NSApplication::keyWindow() const {
    QWidget* active = QApplication::activeWindow();
    NSWindow* window = NSWindow::windowForWidget(active);
    if (window != nullptr) {
        return window;
    }
    // Without a window manager no window may be active: the newest visible.
    auto& all = appkit_internal::AllWindows();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if ((*it)->isVisible()) {
            return *it;
        }
    }
    return nullptr;
}

NSWindow* NSApplication::mainWindow() const {
    NSWindow* key = keyWindow();
    // A sheet can itself carry a sheet, so this climbs until it reaches a window that is not
    // attached to another.
    while (key != nullptr && key->sheetParent() != nullptr) {
        key = key->sheetParent();
    }
    return key;
}

std::vector<NSWindow*> NSApplication::windows() const {
    // The return by value copies the list, so a caller can close windows while going through it.
    return appkit_internal::AllWindows();
}

NSModalResponse NSApplication::runModalForWindow(NSWindow* window) {
    if (window == nullptr || window->widget() == nullptr) {
        return NSModalResponseAbort;
    }
    QEventLoop loop;
    // The widget may be destroyed while the loop runs; the QPointer then turns null and the
    // clean-up below is skipped.
    QPointer<QWidget> widget = window->widget();
    // Qt applies a change of modality only when a window is next shown, so it is set before
    // ordering front and taken back after hiding.
    widget->setWindowModality(Qt::ApplicationModal);
    window->makeKeyAndOrderFront(nullptr);
    ++m_modalDepth;
    g_modalLoops.push_back(&loop);
    int code = loop.exec();
    g_modalLoops.pop_back();
    --m_modalDepth;
    if (widget) {
        widget->hide();
        widget->setWindowModality(Qt::NonModal);
    }
    return code;
}

// Ends only the innermost modal loop, whose runModalForWindow then returns this code; outer ones
// go on. Without a modal loop it does nothing.
void NSApplication::stopModalWithCode(NSModalResponse code) {
    if (!g_modalLoops.empty()) {
        g_modalLoops.back()->exit(static_cast<int>(code));
    }
}

int NSApplicationMain(int argc, char** argv) {
    return NSApplicationMain(argc, argv, nullptr);
}

int NSApplicationMain(int argc, char** argv,
                      const std::function<void(NSApplication*)>& willLaunch) {
    if (argc > 0 && argv != nullptr) {
        // Must come before sharedApplication, which hands these to QApplication on first use; if
        // the application already exists they have no effect.
        g_argc = argc;
        g_argv = argv;
    }
    NSApplication* app = NSApplication::sharedApplication();
    // While it runs the application is among the machine's running ones
    // (other instances and the helper look there).
    if (!NSWorkspace::sharedWorkspace().registerRunningApplication()) {
        // A failed registration is only reported; the application still starts.
        std::fprintf(stderr, "could not enter the running applications\n");
    }
    if (willLaunch) {
        willLaunch(app);
    }
    return app->run();
}

}  // namespace plat
