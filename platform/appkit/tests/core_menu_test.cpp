// Menus: which item a key equivalent picks, and the main menu answering
// key presses before the focused control.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <memory>
#include <vector>

#include "appkit/ns_application.h"
#include "appkit/ns_menu.h"
#include "appkit/ns_window.h"

namespace plat {
namespace {

// Answers the given selectors and logs each call. The two vectors grow together, so calls[i] was
// sent by senders[i].
class Recorder : public NSObject {
public:
    explicit Recorder(std::vector<std::string> selectors) {
        for (const std::string& s : selectors) {
            // The selector is captured by copy because the loop's reference ends with each pass.
            // Capturing this ties the actions to this object's address.
            defineAction(s, [this, s](NSObject* sender) {
                calls.push_back(s);
                senders.push_back(sender);
            });
        }
    }
    std::vector<std::string> calls;
    std::vector<NSObject*> senders;
};

// An application menu and a Window menu as the application builds them.
struct Fixture {
    // Declared before the menu and so destroyed after it, which keeps the items' target valid for
    // as long as they exist.
    Recorder target{{"quit:", "prefs:", "feedback:", "minimize:", "shifted:", "option:"}};
    std::unique_ptr<NSMenu> main = std::make_unique<NSMenu>("Main");
    // The item pointers do not own anything; the menus do. They stay valid when a menu is moved
    // into its parent item, because the unique_ptr moves and the menu itself does not.
    NSMenuItem* quit = nullptr;
    NSMenuItem* prefs = nullptr;
    NSMenuItem* feedback = nullptr;
    NSMenuItem* windowMenu = nullptr;
    NSMenuItem* minimize = nullptr;
    NSMenuItem* shifted = nullptr;
    NSMenuItem* option = nullptr;

    Fixture() {
        auto app = std::make_unique<NSMenu>("App");
        prefs = app->addItemWithTitle("Preferences…", "prefs:", ",");
        app->addItem(NSMenuItem::separatorItem());
        feedback = app->addItemWithTitle("Feedback", "feedback:", "f");
        // An upper-case key stands for Shift as well, so this item answers Shift+Cmd+S without a
        // mask of its own.
        shifted = app->addItemWithTitle("Shifted", "shifted:", "S");
        option = app->addItemWithTitle("Option", "option:", "o");
        // Replaces the default mask, which is Command alone, as the other items show.
        option->setKeyEquivalentModifierMask(NSEventModifierFlagCommand |
                                             NSEventModifierFlagOption);
        quit = app->addItemWithTitle("Quit", "quit:", "q");
        main->addItemWithTitle("App", "", "")->setSubmenu(std::move(app));
        auto window = std::make_unique<NSMenu>("Window");
        minimize = window->addItemWithTitle("Minimize", "minimize:", "m");
        windowMenu = main->addItemWithTitle("Window", "", "");
        windowMenu->setSubmenu(std::move(window));
        for (NSMenuItem* item : {quit, prefs, feedback, minimize, shifted, option}) {
            item->setTarget(&target);
        }
    }
};

constexpr NSEventModifierFlags kCmd = NSEventModifierFlagCommand;
constexpr NSEventModifierFlags kShift = NSEventModifierFlagShift;
constexpr NSEventModifierFlags kOpt = NSEventModifierFlagOption;

TEST(Menu, KeyEquivalentPicksTheVisibleEnabledItemWithExactlyItsModifiers) {
    Fixture f;
    // Expected items are given as pointers to Fixture members and resolved against f in the loop;
    // a null entry means that no item may match. Modifiers must match exactly: "q" with Cmd finds
    // Quit, while an added Option or Shift finds nothing. The empty key must not match the
    // top-level items, whose own key is empty.
    const struct {
        const char* key;
        NSEventModifierFlags modifiers;
        NSMenuItem* Fixture::*expected;
    } cases[] = {
        {"q", kCmd, &Fixture::quit},
        {"Q", kCmd, nullptr},  // Shift+Cmd+Q is another key
        {"q", kCmd | kShift, nullptr},
        {"q", 0, nullptr},
        {"q", kCmd | kOpt, nullptr},
        {",", kCmd, &Fixture::prefs},
        {"m", kCmd, &Fixture::minimize},  // inside a submenu
        {"s", kCmd | kShift, &Fixture::shifted},
        {"S", kCmd, &Fixture::shifted},
        {"s", kCmd, nullptr},
        {"o", kCmd | kOpt, &Fixture::option},
        {"o", kCmd, nullptr},
        {"", kCmd, nullptr},
        {"x", kCmd, nullptr},
    };
    for (const auto& c : cases) {
        NSMenuItem* want = c.expected != nullptr ? f.*(c.expected) : nullptr;
        EXPECT_EQ(f.main->itemForKeyEquivalent(c.key, c.modifiers), want)
            << "'" << c.key << "' with 0x" << std::hex << c.modifiers;
    }
}

TEST(Menu, HiddenAndDisabledItemsAndHiddenMenusTakeNoKeys) {
    Fixture f;
    f.feedback->setHidden(true);
    EXPECT_EQ(f.main->itemForKeyEquivalent("f", kCmd), nullptr);
    EXPECT_TRUE(f.feedback->isHiddenOrHasHiddenAncestor());
    f.feedback->setHidden(false);
    // Shown again, the item answers again, so the lookup follows the current state.
    EXPECT_EQ(f.main->itemForKeyEquivalent("f", kCmd), f.feedback);

    f.quit->setEnabled(false);
    EXPECT_EQ(f.main->itemForKeyEquivalent("q", kCmd), nullptr);
    // False means the key was not taken, and the empty call list confirms that no action went out.
    EXPECT_FALSE(f.main->performKeyEquivalent("q", kCmd));
    EXPECT_TRUE(f.target.calls.empty());

    // The whole Window menu hidden hides what is in it.
    f.windowMenu->setHidden(true);
    EXPECT_TRUE(f.minimize->isHiddenOrHasHiddenAncestor());
    // Hiding the parent item leaves the child's own flag alone; just the query that includes
    // ancestors changes. Lookup has to respect the ancestors, or a hidden menu would still take
    // keys.
    EXPECT_FALSE(f.minimize->isHidden());
    EXPECT_EQ(f.main->itemForKeyEquivalent("m", kCmd), nullptr);
    // A separator is never picked, whatever its key.
    EXPECT_EQ(f.main->itemForKeyEquivalent("", 0), nullptr);
}

TEST(Menu, HiddenIsObservable) {
    Fixture f;
    class Observer : public NSObject {
    public:
        void observeValueForKeyPath(const std::string& keyPath, NSObject*,
                                    const NSKeyValueChange& change, void*) override {
            // Records the new value with its key path, so the final comparison checks the order of
            // the notices and not just their number.
            seen.push_back(keyPath + "=" + (change.newValue.toBool() ? "1" : "0"));
        }
        std::vector<std::string> seen;
    } observer;
    f.windowMenu->addObserver(&observer, "hidden", NSKeyValueObservingOptionNew, nullptr);
    f.windowMenu->setHidden(true);
    f.windowMenu->setHidden(true);  // no change, no notice
    f.windowMenu->setHidden(false);
    // The observer is destroyed before the fixture, so it must be removed while both still exist.
    f.windowMenu->removeObserver(&observer, "hidden");
    EXPECT_EQ(observer.seen, (std::vector<std::string>{"hidden=1", "hidden=0"}));
}

TEST(Menu, PerformKeyEquivalentSendsTheActionWithTheItemAsSender) {
    Fixture f;
    EXPECT_TRUE(f.main->performKeyEquivalent("q", kCmd));
    EXPECT_TRUE(f.main->performKeyEquivalent(",", kCmd));
    EXPECT_EQ(f.target.calls, (std::vector<std::string>{"quit:", "prefs:"}));
    // The sender is the menu item, not the menu or the caller, which lets an action tell which
    // item ran it.
    EXPECT_EQ(f.target.senders, (std::vector<NSObject*>{f.quit, f.prefs}));
    // An action nobody answers is no key taken.
    f.quit->setTarget(nullptr);
    // The item still matches Cmd+Q here. The result is false because it reports whether the action
    // was handled, not whether an item was found.
    f.quit->setAction("nobodyAnswers:");
    EXPECT_FALSE(f.main->performKeyEquivalent("q", kCmd));
}

// Ctrl+Q in a window goes to the main menu's item, which sends terminate:
// along the chain to the application's delegate.
TEST(Menu, TheMainMenuAnswersKeyPressesBeforeTheControl) {
    NSApplication* app = NSApplication::sharedApplication();
    // Counts quit requests and opened preferences. Answering cancel turns the termination down, so
    // the test process goes on running after Ctrl+Q.
    struct Delegate : NSObject, NSApplicationDelegate {
        Delegate() {
            defineAction("showPreferences:", [this](NSObject*) { ++preferences; });
        }
        NSApplicationTerminateReply applicationShouldTerminate(NSApplication*) override {
            ++asked;
            return NSApplicationTerminateReply::cancel;
        }
        int asked = 0;
        int preferences = 0;
    } delegate;
    NSMenu menu("Main");
    auto appMenu = std::make_unique<NSMenu>("App");
    // Neither item gets a target, so the action has to find the delegate by way of the
    // application.
    appMenu->addItemWithTitle("Preferences…", "showPreferences:", ",");
    appMenu->addItemWithTitle("Quit", "terminate:", "q");
    menu.addItemWithTitle("App", "", "")->setSubmenu(std::move(appMenu));
    NSWindow window;
    window.makeKeyAndOrderFront(nullptr);
    app->setDelegate(&delegate);
    app->setMainMenu(&menu);

    // sendEvent delivers the key before it returns, so the counters can be checked straight after
    // each press. Qt's Control modifier matches the items' Command mask.
    auto press = [&](int key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(window.widget(), &event);
        return event.isAccepted();
    };
    press(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(delegate.asked, 1);
    press(Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(delegate.preferences, 1);
    // Keys the menu does not have reach the control; Q alone is a letter.
    press(Qt::Key_Q, Qt::NoModifier);
    // Ctrl+W has the right modifier but no item, and the plain Q before it has an item but no
    // modifier. Neither may raise the count.
    press(Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(delegate.asked, 1);

    // Without the Quit item Ctrl+Q is not a quit.
    menu.itemAtIndex(0)->submenu()->itemWithTitle("Quit")->setHidden(true);
    // The count stays at 1: hiding the item alone is enough to stop the key, with the main menu
    // still installed.
    press(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(delegate.asked, 1);

    // The application is shared and outlives this test, while the menu and the delegate are
    // locals, so both pointers must be cleared before they go.
    app->setMainMenu(nullptr);
    app->setDelegate(nullptr);
}

}  // namespace
}  // namespace plat
