// Windows, sheets, alerts, controllers and the application object, driven
// in process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <atomic>

#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "appkit/ns_window.h"
#include "dispatch/dispatch.h"
#include "runloop/runloop.h"

namespace plat {
namespace {

// Sends the press directly to the window's widget, so the result does not depend on focus. The
// event is handled before sendEvent returns, which lets it live on the stack and lets a test check
// the effect on its next line.
void PressKey(NSWindow* window, int key, const QString& text = {}) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window->widget(), &event);
}

// An action target that only counts. Controls find its actions by name, so the strings given to
// defineAction must match those given to setAction, colon included.
class Counter : public NSObject {
public:
    Counter() {
        defineAction("okPressed:", [this](NSObject*) { ++ok; });
        defineAction("cancelPressed:", [this](NSObject*) { ++cancel; });
    }
    int ok = 0;
    int cancel = 0;
};

// Adds a button that answers a key, and returns it so a test can change it later. Only x varies:
// the sheet test uses 100 and 10, so the buttons span 100 to 180 and 10 to 90 and do not overlap.
NSControl* Button(NSView* parent, const char* key, NSObject* target, const char* action, double x) {
    auto* b = new NSControl(NSMakeRect(x, 10, 80, 24));
    b->setKeyEquivalent(key);
    b->setTarget(target);
    b->setAction(action);
    parent->addSubview(b);
    return b;
}

TEST(Sheet, EndsWithTheResponseAndRunsTheHandlerOnce) {
    NSApplication::sharedApplication();
    NSWindow parent(NSMakeRect(0, 0, 400, 300));
    NSWindow sheet(NSMakeRect(0, 0, 200, 100));
    std::vector<NSModalResponse> responses;
    ASSERT_TRUE(parent.beginSheet(&sheet, [&](NSModalResponse r) { responses.push_back(r); }));
    EXPECT_EQ(parent.attachedSheet(), &sheet);
    EXPECT_EQ(sheet.sheetParent(), &parent);
    EXPECT_TRUE(sheet.isVisible());
    // One sheet at a time.
    NSWindow other;
    // Refusal is reported by the return value alone; the attached sheet is left as it was, which
    // the single response below confirms.
    EXPECT_FALSE(parent.beginSheet(&other, nullptr));
    parent.endSheet(&sheet, NSModalResponseOK);
    parent.endSheet(&sheet, NSModalResponseOK);  // no longer attached: nothing
    // Two calls to endSheet gave one response: the handler belongs to one showing of the sheet and
    // is used up when that showing ends.
    EXPECT_EQ(responses, (std::vector<NSModalResponse>{NSModalResponseOK}));
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(parent.attachedSheet(), nullptr);
    // The same window can be a sheet again.
    ASSERT_TRUE(parent.beginSheet(&sheet, [&](NSModalResponse r) { responses.push_back(r); }));
    parent.endSheet(&sheet);
    // When endSheet is given no response, the handler receives Stop.
    EXPECT_EQ(responses.back(), NSModalResponseStop);
}

TEST(Sheet, ReturnPressesTheDefaultButtonEscapeCancels) {
    NSApplication::sharedApplication();
    NSWindow parent(NSMakeRect(0, 0, 400, 300));
    NSWindow sheet(NSMakeRect(0, 0, 200, 100));
    Counter counter;
    NSControl* ok = Button(sheet.contentView(), "\r", &counter, "okPressed:", 100);
    std::vector<NSModalResponse> responses;
    parent.beginSheet(&sheet, [&](NSModalResponse r) { responses.push_back(r); });
    // The button's action merely counts and does not end the sheet, so the sheet stays attached
    // and the following key presses reach it in the same state.
    PressKey(&sheet, Qt::Key_Return, "\r");
    EXPECT_EQ(counter.ok, 1);
    // A disabled default button is not pressed.
    ok->setEnabled(false);
    PressKey(&sheet, Qt::Key_Return, "\r");
    EXPECT_EQ(counter.ok, 1);
    // Escape with no cancel button ends the sheet with Cancel, never OK.
    PressKey(&sheet, Qt::Key_Escape, "\x1b");
    EXPECT_EQ(responses, (std::vector<NSModalResponse>{NSModalResponseCancel}));
    // With a button whose key is Escape, that button is pressed instead.
    Button(sheet.contentView(), "\x1b", &counter, "cancelPressed:", 10);
    // Escape ended the sheet above, so it has to be begun again before the cancel button can be
    // tried.
    parent.beginSheet(&sheet, [&](NSModalResponse r) { responses.push_back(r); });
    PressKey(&sheet, Qt::Key_Escape, "\x1b");
    EXPECT_EQ(counter.cancel, 1);
    // Still the one response from before: pressing the cancel button took the place of ending the
    // sheet, and its action here does not end it either.
    EXPECT_EQ(responses.size(), 1u);
    // Any number may be a response, not just the named constants; 7 reaches the handler unchanged.
    parent.endSheet(&sheet, 7);
    EXPECT_EQ(responses.back(), 7);
}

TEST(Sheet, DestroyingAnAttachedSheetDetachesIt) {
    NSApplication::sharedApplication();
    NSWindow parent;
    bool called = false;
    {
        // The inner block destroys the sheet while it is attached. The parent must drop its
        // pointer then, or attachedSheet would refer to a dead window.
        NSWindow sheet;
        parent.beginSheet(&sheet, [&](NSModalResponse) { called = true; });
    }
    EXPECT_EQ(parent.attachedSheet(), nullptr);
    // Destruction is not an answer, so the handler is not run.
    EXPECT_FALSE(called);
    NSWindow next;
    // Since a second sheet is refused while one is attached, success here shows that the parent
    // was really freed for the next one.
    EXPECT_TRUE(parent.beginSheet(&next, nullptr));
    parent.endSheet(&next);
}

TEST(Sheet, OutlivesTheWindowItWasASheetOf) {
    NSApplication::sharedApplication();
    NSWindow sheet(NSMakeRect(0, 0, 200, 100));
    // Remembered so that the test can tell the same content view surviving from a new one put in
    // its place.
    auto* content = sheet.contentView();
    {
        // This parent goes while the sheet is still attached. Qt deletes child widgets along with
        // their parent, so the sheet's widget must not be left to go with the parent's.
        NSWindow parent;
        parent.beginSheet(&sheet, nullptr);
    }
    ASSERT_NE(sheet.widget(), nullptr);
    EXPECT_EQ(sheet.contentView(), content);
    EXPECT_NE(content->widget(), nullptr);
    EXPECT_FALSE(sheet.isSheet());
    {
        // The second round ends the sheet properly before the parent goes, which covers a link to
        // the former parent that might linger after endSheet.
        NSWindow parent;
        parent.beginSheet(&sheet, nullptr);
        parent.endSheet(&sheet);
    }
    // Ended, then the former parent gone: the sheet is still whole.
    ASSERT_NE(sheet.widget(), nullptr);
    // The widget has to be a window in its own right again, not part of a parent that no longer
    // exists.
    EXPECT_TRUE(sheet.widget()->isWindow());
    NSWindow again;
    EXPECT_TRUE(again.beginSheet(&sheet, nullptr));
    again.endSheet(&sheet);
}

// Counts the question and the announcement separately, so a refused close can be told from one
// that went through: a refusal raises shouldClose alone.
class WindowWatcher : public NSWindowDelegate {
public:
    bool allowClose = true;
    int shouldClose = 0;
    int willClose = 0;
    bool windowShouldClose(NSWindow*) override {
        ++shouldClose;
        return allowClose;
    }
    void windowWillClose(NSWindow*) override { ++willClose; }
};

TEST(Window, TheDelegateDecidesAboutClosing) {
    NSApplication::sharedApplication();
    NSWindow window;
    WindowWatcher watcher;
    window.setDelegate(&watcher);
    window.makeKeyAndOrderFront(nullptr);
    watcher.allowClose = false;
    window.performClose(nullptr);
    EXPECT_TRUE(window.isVisible());
    // The window system's close button asks the same question.
    window.widget()->close();
    EXPECT_TRUE(window.isVisible());
    // One question from performClose and one from the widget's own close. Neither may reach
    // willClose while the answer is no.
    EXPECT_EQ(watcher.shouldClose, 2);
    EXPECT_EQ(watcher.willClose, 0);
    watcher.allowClose = true;
    window.performClose(nullptr);
    EXPECT_FALSE(window.isVisible());
    // Announced once, although this was the third attempt to close.
    EXPECT_EQ(watcher.willClose, 1);
}

TEST(Alert, AnswersTheButtonPressedAndCarriesTheAlertRole) {
    NSApplication::sharedApplication();
    NSWindow parent(NSMakeRect(0, 0, 500, 300));
    NSAlert alert;
    alert.setMessageText("Helper crashed.");
    alert.setInformativeText("The application will quit.");
    // The order of adding fixes the answers: "Quit" is the first button and returns
    // NSAlertFirstButtonReturn, "Cancel" the second.
    alert.addButtonWithTitle("Quit");
    alert.addButtonWithTitle("Cancel");
    std::vector<NSModalResponse> responses;
    alert.beginSheetModalForWindow(&parent, [&](NSModalResponse r) { responses.push_back(r); });
    ASSERT_EQ(alert.buttons().size(), 2u);
    EXPECT_EQ(alert.window()->sheetParent(), &parent);
    EXPECT_TRUE(alert.window()->widget()->property("_plat_alert").toBool());
    // Escape presses "Cancel": the second button.
    PressKey(alert.window(), Qt::Key_Escape, "\x1b");
    EXPECT_EQ(responses, (std::vector<NSModalResponse>{NSAlertSecondButtonReturn}));
    // The same alert is shown a second time, so ending it must leave its window and buttons
    // usable.
    alert.beginSheetModalForWindow(&parent, [&](NSModalResponse r) { responses.push_back(r); });
    // No key was set for either button in this test; Return goes to the first one by the alert's
    // own rule.
    PressKey(alert.window(), Qt::Key_Return, "\r");
    EXPECT_EQ(responses.back(), NSAlertFirstButtonReturn);
    // The buttons keep their titles as accessible text.
    EXPECT_EQ(alert.buttons()[0]->stringValue(), "Quit");
}

TEST(Alert, RunModalAnswersTheClickedButton) {
    NSApplication::sharedApplication();
    NSAlert alert;
    alert.setMessageText("Choose");
    alert.addButtonWithTitle("One");
    alert.addButtonWithTitle("Two");
    // runModal does not return until a button is pressed, so the click has to be queued
    // beforehand. The timer fires once the modal loop is running, and index 1 is the second
    // button.
    QTimer::singleShot(0, [&] { alert.buttons()[1]->performClick(nullptr); });
    EXPECT_EQ(alert.runModal(), NSAlertSecondButtonReturn);
}

// The reply can be changed between calls, which lets one test go through cancel, later and now.
// The two counters separate being asked from being told that the end has come.
class Delegate : public NSApplicationDelegate, public NSObject {
public:
    NSApplicationTerminateReply reply = NSApplicationTerminateReply::now;
    int asked = 0;
    int willTerminate = 0;
    NSApplicationTerminateReply applicationShouldTerminate(NSApplication*) override {
        ++asked;
        return reply;
    }
    void applicationWillTerminate(NSApplication*) override { ++willTerminate; }
};

TEST(Application, TerminateAsksTheDelegate) {
    NSApplication* app = NSApplication::sharedApplication();
    Delegate d;
    app->setDelegate(&d);
    d.reply = NSApplicationTerminateReply::cancel;
    app->terminate(nullptr);
    EXPECT_EQ(d.asked, 1);
    EXPECT_FALSE(app->didTerminate());
    d.reply = NSApplicationTerminateReply::later;
    app->terminate(nullptr);
    EXPECT_EQ(d.asked, 2);
    EXPECT_FALSE(app->didTerminate());
    // A reply of later leaves the request open. Answering false closes it without terminating, and
    // the next terminate then asks the delegate afresh.
    app->replyToApplicationShouldTerminate(false);
    EXPECT_FALSE(app->didTerminate());
    // Set before run, because the key press that asks for it is delivered from inside the loop.
    d.reply = NSApplicationTerminateReply::now;
    // The running loop ends through terminate:, as Ctrl+Q sends it.
    QTimer::singleShot(0, [] {
        // The shortcut goes to a window made just for it, with no focus and no menu set up by the
        // test, so the window itself must pass Ctrl+Q on to the application.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, "q");
        NSWindow w;
        QCoreApplication::sendEvent(w.widget(), &press);
    });
    int status = app->run();
    EXPECT_EQ(status, 0);
    // Three questions: cancel, later and the Ctrl+Q press. Only the last was granted, so
    // willTerminate is one.
    EXPECT_EQ(d.asked, 3);
    EXPECT_EQ(d.willTerminate, 1);
    EXPECT_TRUE(app->didTerminate());
    // The application object is shared between tests while the delegate is a local, so the pointer
    // must be cleared before the delegate goes out of scope.
    app->setDelegate(nullptr);
}

TEST(Application, ClosingTheLastWindowTerminatesWhenTheDelegateSaysSo) {
    NSApplication* app = NSApplication::sharedApplication();
    // Adds the answer about the last window to the counting delegate. That answer only decides
    // whether termination is tried; the usual question, counted in asked, still follows.
    class LastWindow : public Delegate {
    public:
        bool answer = false;
        bool applicationShouldTerminateAfterLastWindowClosed(NSApplication*) override {
            return answer;
        }
    } d;
    app->setDelegate(&d);
    NSWindow a;
    NSWindow b;
    a.makeKeyAndOrderFront(nullptr);
    b.makeKeyAndOrderFront(nullptr);
    a.close();
    EXPECT_EQ(d.asked, 0);  // b is still open
    d.answer = false;
    b.close();
    // The last window did close here, but the delegate said no, so termination was not even tried.
    EXPECT_EQ(d.asked, 0);
    d.answer = true;
    // Window a remains closed, so showing b again and closing it makes b the last window a second
    // time, now with the answer yes.
    b.makeKeyAndOrderFront(nullptr);
    b.close();
    EXPECT_EQ(d.asked, 1);
    app->setDelegate(nullptr);
}

TEST(Application, AButtonMayCloseAndFreeItsWindowFromItsClick) {
    NSApplication* app = NSApplication::sharedApplication();
    // A control that draws itself and sends its action on mouse-up; the
    // action frees the whole window, the control among it, while Qt is
    // still inside the control's event.
    class Pushed : public NSControl {
    public:
        Pushed() : NSControl(NSMakeRect(10, 10, 80, 24)) {}
        // The control may be destroyed before sendAction returns, so nothing that touches its
        // members may follow the call.
        void mouseUp(const NSEvent&) override { sendAction(); }
    };
    auto* window = new NSWindow(NSMakeRect(0, 0, 200, 100));
    class Closer : public NSObject {
    public:
        Closer() {
            defineAction("quitPressed:", [this](NSObject*) {
                // Here the name means the member, not the test's local. It is set to null after
                // the delete so that the test can see the action ran; the local still holds the
                // old address and must not be used after the loop.
                delete window;
                window = nullptr;
                NSApplication::sharedApplication()->stop(nullptr);
            });
        }
        NSWindow* window = nullptr;
    } closer;
    closer.window = window;
    auto* button = new Pushed();
    button->setTarget(&closer);
    button->setAction("quitPressed:");
    window->contentView()->addSubview(button);
    window->makeKeyAndOrderFront(nullptr);
    // A QPointer becomes null when its widget is destroyed, so the test can ask whether the button
    // is gone without touching freed memory.
    QPointer<QWidget> qtButton = button->widget();
    QTimer::singleShot(0, [qtButton] {
        // A point inside the button, in its own coordinates: the button measures 80 by 24.
        QPointF at(5, 5);
        QMouseEvent press(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(qtButton, &press);
        // The window is freed during this call, and Qt still has to find its way out of the
        // event's delivery afterwards.
        QCoreApplication::sendEvent(qtButton, &release);
    });
    app->run();
    EXPECT_EQ(closer.window, nullptr);
    EXPECT_TRUE(qtButton.isNull());
}

TEST(Application, TheQtLoopServesTheMainQueue) {
    NSApplication* app = NSApplication::sharedApplication();
    // The order vector needs no lock: only blocks on the main queue write it, and the test reads
    // it after the loop has ended.
    std::atomic<int> ran{0};
    std::vector<int> order;
    // From another thread, as the helper client delivers its events.
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            // The index is copied because the loop variable has moved on by the time a block runs.
            // The rest is captured by reference, which holds as the blocks run inside app->run,
            // while the locals still exist.
            dispatch_async(dispatch_get_main_queue(), [&, i] {
                order.push_back(i);
                if (++ran == 3) {
                    app->stop(nullptr);
                }
            });
        }
    });
    // Joining first means all three blocks are waiting before the loop starts, so the loop must
    // notice work queued earlier and not only work that arrives while it runs.
    poster.join();
    app->run();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Application, TheQtLoopServesTheMainRunLoop) {
    NSApplication* app = NSApplication::sharedApplication();
    // As DiskArbitration's callbacks reach the main thread.
    auto source = runloop::Source::Create();
    // The source is tied to the run loop of the test's own thread, the one app->run will serve,
    // before the other thread posts to it.
    source->Schedule(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    int ran = 0;
    std::thread poster([&] {
        source->PostNow([&] {
            // Both blocks make the same check, so whichever runs second stops the loop and the
            // test does not depend on their order.
            if (++ran == 2) {
                app->stop(nullptr);
            }
        });
        source->PostNow([&] {
            if (++ran == 2) {
                app->stop(nullptr);
            }
        });
    });
    poster.join();
    app->run();
    EXPECT_EQ(ran, 2);
    // The run loop outlasts the test, so the source is taken off it with the same loop and mode it
    // was scheduled with.
    source->Unschedule(CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
}

TEST(Application, ActionsWithoutTargetGoAlongTheChain) {
    NSApplication::sharedApplication();
    class Controller : public NSWindowController {
    public:
        explicit Controller(NSWindow* w) : NSWindowController(w) {
            defineAction("continuePressed:", [this](NSObject*) { ++calls; });
        }
        int calls = 0;
    };
    auto* window = new NSWindow();
    Controller controller(window);
    auto* inner = new NSView();
    window->contentView()->addSubview(inner);
    // The control gets no target, so its action must climb from the control through two views and
    // the window to the controller, the only one here to define it.
    auto* control = new NSControl();
    inner->addSubview(control);
    control->setAction("continuePressed:");
    EXPECT_TRUE(control->sendAction());
    EXPECT_EQ(controller.calls, 1);
    // When nobody along the chain answers, sendAction says so by returning false.
    control->setAction("nobodyAnswers:");
    EXPECT_FALSE(control->sendAction());
}

// The name given to the base picks the layout file, and defineOutlet ties the name "okButton" in
// that layout to the member. The tie is made in the constructor, ahead of the first window() call
// that loads the layout.
class SampleSheetController : public NSWindowController {
public:
    SampleSheetController() : NSWindowController("SampleSheetController") {
        defineOutlet("okButton", &okButton);
    }
    void windowDidLoad() override { ++loaded; }
    // Null until the layout is loaded, then the control of that name.
    NSControl* okButton = nullptr;
    int loaded = 0;
};

class SampleScreen : public NSViewController {
public:
    SampleScreen() : NSViewController("SampleScreen") {}
};

TEST(Controllers, LoadTheirLayoutsByName) {
    NSApplication::sharedApplication();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Each file is closed when its QFile goes out of scope, so the text is on disk before a layout
    // is loaded. A failed ASSERT leaves only this lambda, not the test.
    auto write = [&](const char* name, const char* xml) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(xml);
    };
    write("SampleSheetController.ui", R"(<ui version="4.0">
 <widget class="QDialog" name="SampleSheetController">
  <property name="geometry"><rect><x>0</x><y>0</y><width>240</width><height>100</height></rect></property>
  <property name="windowTitle"><string>Sheet</string></property>
  <widget class="NSControl" name="okButton">
   <property name="geometry"><rect><x>150</x><y>60</y><width>80</width><height>24</height></rect></property>
   <property name="action" stdset="0"><string>close:</string></property>
  </widget>
 </widget>
</ui>)");
    write("SampleScreen.ui", R"(<ui version="4.0">
 <widget class="QWidget" name="SampleScreen">
  <property name="geometry"><rect><x>0</x><y>0</y><width>320</width><height>200</height></rect></property>
 </widget>
</ui>)");
    // The layout names NSControl as a widget class, so the class must be registered, and the
    // search path added, before the first call to window() or view().
    NSNib::registerViewClass("NSControl", [] { return new NSControl(); });
    NSNib::addSearchPath(dir.path().toStdString());

    SampleSheetController sheet;
    // The first call loads the layout; later ones return the same window, and windowDidLoad is not
    // run again.
    NSWindow* w = sheet.window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(sheet.window(), w);  // loaded once
    EXPECT_EQ(sheet.loaded, 1);
    EXPECT_EQ(w->title(), "Sheet");
    EXPECT_EQ(w->widget()->accessibleDescription(), "SampleSheetController");
    ASSERT_NE(sheet.okButton, nullptr);
    // close: reaches the controller through the window's chain.
    NSWindow parent;
    int ended = 0;
    parent.beginSheet(w, [&](NSModalResponse) { ++ended; });
    // The action "close:" comes from the layout, which names no target for it.
    EXPECT_TRUE(sheet.okButton->sendAction());
    EXPECT_FALSE(w->isVisible());
    parent.endSheet(w);
    // The sheet was both closed and ended, yet its handler ran once in all.
    EXPECT_EQ(ended, 1);

    SampleScreen screen;
    NSView* view = screen.view();
    // The size comes from the geometry in the layout, 320 by 200.
    EXPECT_EQ(view->frame().size, NSMakeSize(320, 200));
    EXPECT_EQ(view->widget()->accessibleDescription(), "SampleScreen");
    parent.setContentViewController(&screen);
    EXPECT_EQ(parent.contentView(), view);
    EXPECT_EQ(view->window(), &parent);
    parent.setContentViewController(nullptr);
    EXPECT_EQ(view->window(), nullptr);  // the controller keeps its view
}

// A view has one place at a time, so giving it to a new owner takes it from the old one. The old
// window must then get a fresh content view, because contentView is expected never to be null
// here.
TEST(Window, AContentViewMovedToAnotherWindowLeavesTheFirstWhole) {
    NSApplication::sharedApplication();
    NSWindow first;
    NSWindow second;
    NSView* view = first.contentView();
    second.setContentView(view);
    EXPECT_EQ(second.contentView(), view);
    EXPECT_EQ(view->window(), &second);
    ASSERT_NE(first.contentView(), nullptr);
    EXPECT_NE(first.contentView(), view);
    EXPECT_EQ(first.contentView()->window(), &first);
    // The Qt side has to agree with the AppKit side: the widget's top-level window is now the
    // second one's.
    EXPECT_EQ(view->widget()->window(), second.widget());
    // Taken as a subview elsewhere, likewise.
    NSView holder;
    holder.addSubview(view);
    ASSERT_NE(second.contentView(), nullptr);
    EXPECT_NE(second.contentView(), view);
    EXPECT_EQ(view->superview(), &holder);
    // The holder is in no window, so the view has none either, although it has a superview.
    EXPECT_EQ(view->window(), nullptr);
}

TEST(Window, ToolbarButtonsSelectTheirItemAndSendItsAction) {
    NSApplication::sharedApplication();
    // One object is both the target of the items and the toolbar's delegate, so a single click can
    // be checked to give one action and one change of selection.
    class Panes : public NSObject, public NSToolbarDelegate {
    public:
        Panes() {
            defineAction("toolbarItemAction:", [this](NSObject* sender) {
                // An action receives a plain NSObject, so the cast confirms that the sender is the
                // toolbar item itself and not the toolbar or a Qt object.
                if (auto* item = dynamic_cast<NSToolbarItem*>(sender)) {
                    shown.push_back(item->itemIdentifier());
                }
            });
        }
        void toolbarSelectionChanged(NSToolbar* toolbar) override {
            selections.push_back(toolbar->selectedItemIdentifier());
        }
        std::vector<std::string> shown;
        std::vector<std::string> selections;
    } panes;
    NSToolbar toolbar("preferences");
    for (const char* id : {"general", "updates"}) {
        auto item = std::make_unique<NSToolbarItem>(id);
        item->setLabel(id);
        item->setTarget(&panes);
        item->setAction("toolbarItemAction:");
        // Ownership passes to the toolbar; the test later reaches the item by its identifier.
        toolbar.appendItem(std::move(item));
    }
    toolbar.setDelegate(&panes);
    NSWindow window(NSMakeRect(0, 0, 400, 200));
    window.setToolbar(&toolbar);
    EXPECT_EQ(toolbar.window(), &window);
    // The content sits below the toolbar's row.
    EXPECT_GT(window.contentView()->frame().origin.y, 0);
    auto* bar = window.widget()->findChild<QToolBar*>();
    ASSERT_NE(bar, nullptr);
    QAction* updates = nullptr;
    for (QAction* a : bar->actions()) {
        // The toolbar's Qt actions carry the item's identifier as their object name, which is how
        // one is found from the Qt side.
        if (a->objectName() == "updates") {
            updates = a;
        }
    }
    ASSERT_NE(updates, nullptr);
    // Triggers the Qt action as a click on the button would, so the path from Qt back to the item
    // is covered as well.
    updates->trigger();
    EXPECT_EQ(panes.shown, (std::vector<std::string>{"updates"}));
    EXPECT_EQ(panes.selections, (std::vector<std::string>{"updates"}));
    EXPECT_TRUE(updates->isChecked());
    // A disabled item does nothing.
    toolbar.itemWithIdentifier("general")->setEnabled(false);
    toolbar.clickItem("general");
    // The count stays at one: clicking a disabled item sends no action.
    EXPECT_EQ(panes.shown.size(), 1u);
    window.setToolbar(nullptr);
    EXPECT_EQ(toolbar.window(), nullptr);
}

TEST(Controllers, AViewControllerPresentsAnotherAsASheet) {
    NSApplication::sharedApplication();
    NSViewController screen;
    screen.setView(new NSView(NSMakeRect(0, 0, 400, 300)));
    NSViewController question;
    int gone = 0;
    // Counts its own destruction through a pointer to a local of the test, since a member could
    // not be read once the view is gone.
    class Watched : public NSView {
    public:
        explicit Watched(int* gone) : NSView(NSMakeRect(0, 0, 200, 100)), m_gone(gone) {}
        ~Watched() override { ++*m_gone; }
        int* m_gone;
    };
    question.setView(new Watched(&gone));
    NSWindow window(NSMakeRect(0, 0, 400, 300));
    window.setContentViewController(&screen);
    screen.presentViewControllerAsSheet(&question);
    ASSERT_NE(window.attachedSheet(), nullptr);
    // The sheet shows the controller's own view, not a copy or a wrapper around it.
    EXPECT_EQ(window.attachedSheet()->contentView(), question.view());
    EXPECT_EQ(question.view()->window(), window.attachedSheet());
    // Dismissing goes through the controller that presented, which has to find the sheet from the
    // presented one.
    screen.dismissViewController(&question);
    EXPECT_EQ(window.attachedSheet(), nullptr);
    // The presented controller keeps its view for another time.
    EXPECT_EQ(gone, 0);
    // The view is out of the sheet's window but alive, so the second presentation below can use it
    // again.
    EXPECT_EQ(question.view()->window(), nullptr);
    screen.presentViewControllerAsSheet(&question);
    EXPECT_NE(window.attachedSheet(), nullptr);
    screen.dismissViewController(&question);
    window.setContentViewController(nullptr);
}

}  // namespace
}  // namespace plat
