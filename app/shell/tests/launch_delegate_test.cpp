// The delegate's rules that need no running launch: the chip name from the
// brand string, the menu items' visibility, the quit key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/events/event_logger.h"
#include "app/shell/app_delegate.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_menu.h"
#include "appkit/ns_user_defaults.h"
#include "appkit/ns_workspace.h"
#include "testing/test_machine.h"

namespace app {
namespace {

// Checks AppDelegate without a running launch, and how EventLogger stores its analytics choice.
// Chip names are checked twice: chipNameFromBrand on literal strings, then appleChipName on the
// brand of a simulated Mac. The menu tests change __OSINSTALL_ENVIRONMENT, have the delegate
// recompute its items and read their visibility; their fixture clears the variable afterwards,
// since it belongs to the whole process. The shared-delegate test begins by expecting no live
// delegate, so a delegate that outlived an earlier test would break it.
TEST(AppleChipName, FromTheBrandString) {
    using namespace std::string_literals;
    // The name is the second non-empty piece, provided the first is exactly "Apple": "  Apple   M3
    // Ultra " splits into Apple, M3 and Ultra and gives "M3". "Apple " has a single piece, so it
    // comes back whole, trailing space included.
    const struct {
        std::string brand;
        std::string expected;
    } cases[] = {
        {"Apple M2 Max", "M2"},
        {"Apple M1", "M1"},
        {"Apple M1 Pro", "M1"},
        {"  Apple   M3  Ultra ", "M3"},  // empty pieces dropped
        {"Apple", "Apple"},
        {"Apple ", "Apple "},
        {"apple M1", "apple M1"},  // the first word exactly
        {"AppleM1 Pro", "AppleM1 Pro"},
        {"Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz", "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz"},
        {"", ""},
        {"Apple M4\0garbage"s, "M4"},  // up to the first zero byte
        {"\0Apple M4"s, ""},
        {"Apple \xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},  // repaired, not dropped
        {"Intel \xc3", "Intel \xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppDelegate::chipNameFromBrand(c.brand), c.expected)
            << "brand '" << c.brand << "'";
    }
}

TEST(AppleChipName, ReadFromTheMachine) {
    {
        // Each machine lives in its own block, so the first is gone before the second is made. The
        // "translated" flag does not change the name read here.
        plat::testing::TestMachine mac(R"("cpu_brand": "Apple M2 Max", "translated": true)");
        EXPECT_EQ(AppDelegate::appleChipName(), "M2");
    }
    {
        plat::testing::TestMachine mac(R"("cpu_brand": "Intel(R) Xeon(R) W-3245 CPU @ 3.20GHz")");
        EXPECT_EQ(AppDelegate::appleChipName(), "Intel(R) Xeon(R) W-3245 CPU @ 3.20GHz");
    }
}

class MenuItems : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves the test body early, so a value set by one row cannot reach
    // a later test.
    void TearDown() override { ::unsetenv("__OSINSTALL_ENVIRONMENT"); }
};

TEST_F(MenuItems, WindowAndFeedbackHideInTheInstallerEnvironment) {
    AppDelegate delegate;
    ASSERT_NE(delegate.windowMenuItem(), nullptr);
    ASSERT_NE(delegate.feedbackMenuItem(), nullptr);
    ASSERT_NE(delegate.helpMenuItem(), nullptr);
    // The rows share one delegate and their order matters: "0" after "YES" shows that hidden items
    // come back. An empty value counts like an unset one.
    const struct {
        const char* value;  // null: unset
        bool hidden;
    } cases[] = {{nullptr, false}, {"1", true},    {"YES", true}, {"0", false},
                 {"no", false},    {"true", true}, {"", false},   {nullptr, false}};
    for (const auto& c : cases) {
        if (c.value != nullptr) {
            ::setenv("__OSINSTALL_ENVIRONMENT", c.value, 1);
        } else {
            ::unsetenv("__OSINSTALL_ENVIRONMENT");
        }
        delegate.updateMenuItems();
        EXPECT_EQ(delegate.windowMenuItem()->isHidden(), c.hidden) << (c.value ? c.value : "unset");
        EXPECT_EQ(delegate.feedbackMenuItem()->isHidden(), c.hidden)
            << (c.value ? c.value : "unset");
        // Hidden or not, Help stays.
        EXPECT_FALSE(delegate.helpMenuItem()->isHidden());
    }
}

TEST_F(MenuItems, CtrlQQuitsAndTheApplicationMenuReachesTheDelegate) {
    AppDelegate delegate;
    plat::NSMenu* menu = delegate.mainMenu();
    ASSERT_NE(menu, nullptr);
    const plat::NSEventModifierFlags cmd = plat::NSEventModifierFlagCommand;
    plat::NSMenuItem* quit = menu->itemForKeyEquivalent("q", cmd);
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->action(), "terminate:");
    plat::NSMenuItem* prefs = menu->itemForKeyEquivalent(",", cmd);
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->action(), "showPreferencesWindow:");
    // Every action of the application menu is one the delegate answers.
    for (plat::NSMenuItem* item : menu->itemAtIndex(0)->submenu()->itemArray()) {
        // Separators carry nothing to perform, and terminate: is answered by the application
        // object in AppKit, so neither is asked of the delegate.
        if (item->isSeparatorItem() || item->action() == "terminate:") {
            continue;
        }
        EXPECT_TRUE(delegate.respondsToSelector(item->action())) << item->title();
    }
    EXPECT_EQ(delegate.feedbackMenuItem()->action(), "showFeedbackWindow:");
}

TEST(AppDelegateShared, IsTheNewestLiveDelegate) {
    EXPECT_EQ(AppDelegate::shared(), nullptr);
    {
        AppDelegate delegate;
        EXPECT_EQ(AppDelegate::shared(), &delegate);
        // Nothing made the main window yet: quitting is not held back.
        EXPECT_FALSE(delegate.hasMainWindowController());
        EXPECT_EQ(delegate.applicationShouldTerminate(nullptr),
                  plat::NSApplicationTerminateReply::now);
        // Asked again because the termination question itself must not create the main window
        // controller.
        EXPECT_FALSE(delegate.hasMainWindowController());
        EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed(nullptr));
        EXPECT_TRUE(delegate.isBusy());
    }
    EXPECT_EQ(AppDelegate::shared(), nullptr);
}

TEST(EventLogger, TheChoiceIsStoredAtOnce) {
    plat::testing::TestMachine mac;
    // The preference has the opposite sense: enabling with false must store true under
    // "AnalyticsDisabled". It is read through AppPreferences and straight from the defaults, so a
    // value held just in memory would not pass.
    EventLogger::setAnalyticsEnabled(false);
    EXPECT_TRUE(AppPreferences::shared().analyticsDisabled());
    EXPECT_EQ(plat::NSUserDefaults::standardUserDefaults().boolValue("AnalyticsDisabled"), true);
    EventLogger::setAnalyticsEnabled(true);
    EXPECT_FALSE(AppPreferences::shared().analyticsDisabled());
    EXPECT_EQ(plat::NSUserDefaults::standardUserDefaults().boolValue("AnalyticsDisabled"), false);
}

}  // namespace
}  // namespace app
