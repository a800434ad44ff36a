// What a window tells its delegate and its controller beyond the basics:
// sheets beginning and ending, modifier keys, the close button's state, and
// a toolbar that its delegate fills by identifier.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolBar>

#include "appkit/ns_application.h"
#include "appkit/ns_window.h"

namespace plat {
namespace {

// One object takes both roles for a window, so a test can compare two streams of calls. Sheet
// notices need setDelegate first; flagsChanged comes through the controller link made by the
// constructor, which is why the modifier test sets no delegate.
class Recorder : public NSWindowController, public NSWindowDelegate {
public:
    explicit Recorder(NSWindow* window) : NSWindowController(window) {}
    void windowWillBeginSheet(NSWindow* window) override {
        // The word stored depends on whether a sheet is attached at the moment of the call. A
        // plain "will" therefore proves the notice comes before attaching, and a notice sent too
        // late would be stored as "will-attached".
        events.push_back(window->attachedSheet() == nullptr ? "will" : "will-attached");
    }
    void windowDidEndSheet(NSWindow* window) override {
        // Likewise a plain "did" proves the sheet was already detached when its end was told.
        events.push_back(window->attachedSheet() == nullptr ? "did" : "did-attached");
    }
    void flagsChanged(const NSEvent& event) override { flags.push_back(event.modifierFlags); }
    std::vector<std::string> events;
    std::vector<NSEventModifierFlags> flags;
};

TEST(WindowEvents, SheetsAreAnnouncedAndTheirEndToldBeforeTheHandler) {
    NSApplication::sharedApplication();
    auto* window = new NSWindow(NSMakeRect(0, 0, 400, 300));
    Recorder recorder(window);
    window->setDelegate(&recorder);
    NSWindow first(NSMakeRect(0, 0, 200, 100));
    NSWindow second(NSMakeRect(0, 0, 200, 100));
    // The first sheet's handler begins the next one at once.
    ASSERT_TRUE(window->beginSheet(&first, [&](NSModalResponse) {
        // By the time this runs the first sheet must already be detached, since a window takes one
        // sheet at a time and the nested beginSheet would otherwise be refused.
        recorder.events.push_back("handler");
        window->beginSheet(&second, nullptr);
    }));
    // This one call yields "did", "handler" and "will", in that order, and returns with the second
    // sheet attached.
    window->endSheet(&first);
    EXPECT_EQ(window->attachedSheet(), &second);
    window->endSheet(&second);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"will", "did", "handler", "will", "did"}));
    // A refused sheet is not announced.
    NSWindow third;
    ASSERT_TRUE(window->beginSheet(&first, nullptr));
    EXPECT_FALSE(window->beginSheet(&third, nullptr));
    // Five events came from the two earlier sheets and one "will" from beginning the first sheet
    // again; the refused third adds nothing, so the total stays at six.
    EXPECT_EQ(recorder.events.size(), 6u);
    window->endSheet(&first);
    window->setDelegate(nullptr);
}

TEST(WindowEvents, ModifierKeysReachTheControllerOnceWhereverTheFocusIs) {
    NSApplication::sharedApplication();
    auto* window = new NSWindow(NSMakeRect(0, 0, 300, 200));
    Recorder recorder(window);
    auto* control = new NSControl(NSMakeRect(10, 10, 80, 24));
    window->contentView()->addSubview(control);
    // Builds a key event with the modifiers exactly as given, so a test can play a window system
    // that counts the key's own modifier and one that does not.
    auto press = [&](QEvent::Type type, int key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(type, key, modifiers);
        // Sent to the innermost widget: unhandled, it climbs to the window.
        QApplication::sendEvent(control->widget(), &event);
    };
    // Whether the key's own modifier is in the event differs between window
    // systems: both forms give the same flags.
    press(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier);
    // Here the event already holds Shift, while the Alt press before it did not hold Alt. Both
    // must add the key's own flag: Option first, then Option with Shift.
    press(QEvent::KeyPress, Qt::Key_Shift, Qt::AltModifier | Qt::ShiftModifier);
    // The event still lists Alt although Alt is being released, so the key's own flag has to be
    // taken out, which leaves Shift. The next release lists nothing and gives 0.
    press(QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier | Qt::ShiftModifier);
    press(QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier);
    // A plain key changes no flags.
    press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    // Five events give four entries: the A key adds none, and no change is stored twice although
    // each event passes from the control up to the window.
    EXPECT_EQ(recorder.flags,
              (std::vector<NSEventModifierFlags>{
                  NSEventModifierFlagOption, NSEventModifierFlagOption | NSEventModifierFlagShift,
                  NSEventModifierFlagShift, 0}));
}

TEST(WindowEvents, ADisabledCloseButtonClosesNothing) {
    NSApplication::sharedApplication();
    // Counts only real closes. It does not override the question whether the window may close, so
    // a refusal in this test comes from the button's state.
    class Closer : public NSWindowDelegate {
    public:
        void windowWillClose(NSWindow*) override { ++closes; }
        int closes = 0;
    } closer;
    NSWindow window(NSMakeRect(0, 0, 200, 100));
    window.setDelegate(&closer);
    window.orderFront(nullptr);
    EXPECT_TRUE(window.isStandardWindowButtonEnabled(NSWindowButton::close));
    window.setStandardWindowButtonEnabled(NSWindowButton::close, false);
    window.performClose(nullptr);
    // A close event sent straight to the widget stands for a request by the window system. It must
    // be refused just as performClose is, so that the button's state covers both ways.
    QCloseEvent request;
    QApplication::sendEvent(window.widget(), &request);
    EXPECT_EQ(closer.closes, 0);
    EXPECT_TRUE(window.isVisible());
    window.setStandardWindowButtonEnabled(NSWindowButton::close, true);
    window.performClose(nullptr);
    // The count is one in total: the two refused requests left no trace, and the button's state is
    // consulted anew at each request.
    EXPECT_EQ(closer.closes, 1);
    EXPECT_FALSE(window.isVisible());
    window.setDelegate(nullptr);
}

// Answers the toolbar's three questions: which identifiers to show, which are permitted, and what
// item each one stands for. The lists differ on purpose, so that dropped, refused and built-in
// identifiers can be told apart.
class Items : public NSToolbarDelegate {
public:
    std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar*) override {
        return {NSToolbarFlexibleSpaceItemIdentifier, "picker", "unknown", "forbidden", "plain",
                NSToolbarFlexibleSpaceItemIdentifier};
    }
    std::vector<std::string> toolbarAllowedItemIdentifiers(NSToolbar*) override {
        // The flexible space is not in this list, yet the test expects both spaces to be kept: the
        // list limits the delegate's own identifiers, not that one.
        return {"picker", "unknown", "plain"};
    }
    std::unique_ptr<NSToolbarItem> toolbarItemForItemIdentifier(NSToolbar*, const std::string& id,
                                                                bool willBeInserted) override {
        // Noted before any return, so an identifier that gets no item still counts as asked for.
        asked.push_back(id);
        EXPECT_TRUE(willBeInserted);
        if (id == "unknown") {
            return nullptr;
        }
        auto item = std::make_unique<NSToolbarItem>(id);
        if (id == "picker") {
            picker = new NSControl(NSMakeRect(0, 0, 160, 20));
            item->setView(picker);
        } else {
            item->setLabel(id);
        }
        return item;
    }
    std::vector<std::string> asked;
    NSControl* picker = nullptr;
};

TEST(WindowEvents, ADelegateFillsTheToolbarByIdentifier) {
    NSApplication::sharedApplication();
    // The delegate and the toolbar are declared outside the inner block so that they outlive the
    // window and can be examined after it is destroyed.
    Items items;
    NSToolbar toolbar("main");
    toolbar.setDelegate(&items);
    {
        NSWindow window(NSMakeRect(0, 0, 500, 200));
        window.setToolbar(&toolbar);
        // Not allowed: never asked for; no item: left out.
        EXPECT_EQ(items.asked, (std::vector<std::string>{"picker", "unknown", "plain"}));
        std::vector<std::string> ids;
        for (NSToolbarItem* item : toolbar.items()) {
            ids.push_back(item->itemIdentifier());
        }
        // Of six default identifiers, "forbidden" is dropped by the allowed list and "unknown" by
        // its null item. The two spaces, "picker" and "plain" remain, in the delegate's order.
        EXPECT_EQ(ids, (std::vector<std::string>{NSToolbarFlexibleSpaceItemIdentifier, "picker",
                                                 "plain", NSToolbarFlexibleSpaceItemIdentifier}));
        auto* bar = window.widget()->findChild<QToolBar*>();
        ASSERT_NE(bar, nullptr);
        ASSERT_NE(items.picker, nullptr);
        // The view's widget is not a direct child of the bar: one widget lies between them, hence
        // two steps up.
        EXPECT_EQ(items.picker->widget()->parentWidget()->parentWidget(), bar);
        // Shown again: the items stay as they are.
        window.setToolbar(&toolbar);
        EXPECT_EQ(items.asked.size(), 3u);
        EXPECT_EQ(toolbar.items().size(), 4u);
    }
    // The window is gone; the item keeps its view whole.
    ASSERT_NE(items.picker->widget(), nullptr);
    // Qt deletes child widgets with their parent, so the view's widget has to be taken out of the
    // bar before the window destroys it. No parent here shows that this happened.
    EXPECT_EQ(items.picker->widget()->parentWidget(), nullptr);
}

TEST(WindowEvents, BackgroundColourReachesTheToolbarRow) {
    NSApplication::sharedApplication();
    NSToolbar toolbar("main");
    toolbar.appendItem(std::make_unique<NSToolbarItem>("one"));
    NSWindow window(NSMakeRect(0, 0, 300, 200));
    // The colour is set before the toolbar is attached and changed afterwards, so the row must
    // both take over the present colour and follow later ones.
    window.setBackgroundColor(NSColor::fromQColor(QColor(10, 20, 30)));
    window.setToolbar(&toolbar);
    auto* bar = window.widget()->findChild<QToolBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->palette().color(QPalette::Window), QColor(10, 20, 30));
    window.setBackgroundColor(NSColor::fromQColor(QColor(200, 100, 0)));
    EXPECT_EQ(bar->palette().color(QPalette::Window), QColor(200, 100, 0));
    EXPECT_EQ(window.widget()->palette().color(QPalette::Window), QColor(200, 100, 0));
    window.setToolbar(nullptr);
}

}  // namespace
}  // namespace plat
