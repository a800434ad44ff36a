// The preferences window in process, from its layouts: the pane shown
// first, the window's height following the pane with its top edge kept,
// the toolbar inside the installer, the General pane's radio buttons and
// colours, the analytics switch, and the Updates pane's check box and the
// check the user starts.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QToolBar>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/events/analytics_client.h"
#include "app/events/event_logger.h"
#include "app/shell/preferences_window_controller.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "appkit/ns_attributed_string.h"
#include "appkit/ns_button.h"
#include "appkit/ns_user_defaults.h"
#include "cf/cf_string.h"
#include "simmac/json.h"
#include "testing/tools.h"

namespace app {
namespace {

using plat::NSButton;
using plat::NSColor;
using plat::NSView;
using plat::NSWindow;

class PreferencesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static plat::testing::TempDir mac;
        ::setenv("SIMMAC_ROOT", mac.path().c_str(), 1);
        plat::NSApplication::sharedApplication();
        registerViewClasses();
        plat::NSNib::addSearchPath(ORV_TEST_SRCDIR "/resources");
        // The run's logger exists only when analytics is on at its first use.
        AppPreferences::shared().setAnalyticsDisabled(false);
        ASSERT_NE(EventLogger::shared(), nullptr);
    }
    void SetUp() override { Reset(); }
    void TearDown() override {
        Reset();
        ::unsetenv("__OSINSTALL_ENVIRONMENT");
    }
    static void Reset() {
        plat::NSUserDefaults& defaults = AppPreferences::shared().defaults();
        for (const char* key :
             {"AppTheme", "AnalyticsDisabled", "UpdateCheckDisabled", "LastUpdateCheckDate",
              "ShowUnpublishedUpdates", "SkippedUpdates"}) {
            defaults.removeObjectForKey(key);
        }
        plat::NSUserDefaults global{std::string(plat::NSGlobalDomain)};
        global.removeObjectForKey("AppleLocale");
        global.removeObjectForKey("AppleInterfaceStyle");
    }
};

// Serves the main queue until `done` holds, for at most 20 s.
// The usage events the run wrote: each line's name and properties.
struct Event {
    std::string name;
    std::map<std::string, std::string> properties;
};

std::string EventsFile() {
    return JsonLinesAnalyticsClient::eventsFilePath("com.veridan-software.larkspanx");
}

std::vector<Event> ReadEvents() {
    std::vector<Event> events;
    std::istringstream lines(plat::testing::ReadFile(EventsFile()));
    std::string line;
    while (std::getline(lines, line)) {
        std::string error;
        auto doc = plat::json::Parse(line, &error);
        const plat::json::Value* name = doc ? doc->Find("event") : nullptr;
        const plat::json::Value* props = doc ? doc->Find("properties") : nullptr;
        if (name == nullptr || !name->IsString() || props == nullptr || !props->IsObject()) {
            ADD_FAILURE() << "not an event: " << line << " " << error;
            continue;
        }
        Event e{name->AsString(), {}};
        for (size_t i = 0; i < props->keys().size(); ++i) {
            e.properties[props->keys()[i]] =
                props->ValueAt(i).IsString() ? props->ValueAt(i).AsString() : "?";
        }
        events.push_back(std::move(e));
    }
    return events;
}

std::vector<std::string> Names(const std::vector<Event>& events) {
    std::vector<std::string> names;
    for (const Event& e : events) {
        names.push_back(e.name);
    }
    return names;
}

template <class F>
bool RunUntil(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

void Pump() {
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
    }
}

std::vector<std::string> Identifiers(const plat::NSToolbar* toolbar) {
    std::vector<std::string> ids;
    for (const plat::NSToolbarItem* item : toolbar->items()) {
        ids.push_back(item->itemIdentifier());
    }
    return ids;
}

// What the window's row of buttons shows: each action's name, "*" after
// the checked one.
std::vector<std::string> Row(NSWindow* window) {
    std::vector<std::string> row;
    auto* bar = window->widget()->findChild<QToolBar*>();
    if (bar == nullptr) {
        return row;
    }
    for (QAction* action : bar->actions()) {
        row.push_back(action->objectName().toStdString() + (action->isChecked() ? "*" : ""));
    }
    return row;
}

std::optional<NSColor> TitleColor(const NSButton* button) {
    const plat::NSAttributedString title = button->attributedTitle();
    if (title.length() == 0) {
        return std::nullopt;
    }
    const QVariant color = title.attributesAtIndex(0).value(plat::NSForegroundColorAttributeName);
    if (!color.canConvert<NSColor>()) {
        return std::nullopt;
    }
    return color.value<NSColor>();
}

// The radio button that is on, by outlet, or "" / "several".
std::string RadioOn(const GeneralPreferencesViewController& pane) {
    std::string on;
    for (const auto& [name, button] :
         {std::pair{"system", pane.systemThemeButton()},
          std::pair{"light", pane.lightThemeButton()}, std::pair{"dark", pane.darkThemeButton()}}) {
        if (button->state() == plat::NSControlStateValueOn) {
            on = on.empty() ? name : "several";
        }
    }
    return on;
}

class RecordingObserver : public InterfaceThemeUpdateObserver {
public:
    void interfaceThemeUpdated() override {
        themes.push_back(AppPreferences::shared().currentTheme().identifier());
    }
    std::vector<InterfaceThemeIdentifier> themes;
};

// ---- the window and its toolbar

TEST_F(PreferencesTest, OpensOnGeneralWithItsItemSelected) {
    PreferencesWindowController controller;
    EXPECT_EQ(controller.currentViewController(), nullptr);
    EXPECT_FALSE(controller.isWindowLoaded());
    NSWindow* window = controller.window();
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window->toolbar(), nullptr);

    EXPECT_EQ(controller.currentViewController(), &controller.generalViewController());
    EXPECT_EQ(Identifiers(window->toolbar()), (std::vector<std::string>{"general", "updates"}));
    EXPECT_EQ(window->toolbar()->selectedItemIdentifier(), "general");
    EXPECT_EQ(Row(window), (std::vector<std::string>{"general*", "updates"}));
    // The pane is the content's only view, the window as tall as the pane.
    NSView* general = controller.generalViewController().view();
    EXPECT_EQ(window->contentView()->subviews(), std::vector<NSView*>{general});
    EXPECT_EQ(window->contentSize().height, general->frame().size.height);
    EXPECT_EQ(general->frame().origin.y, 0);
    EXPECT_EQ(general->frame().size.width, window->contentSize().width);
    // Every outlet of both panes is in their layouts.
    EXPECT_NE(controller.generalViewController().footerView(), nullptr);
    EXPECT_NE(controller.generalViewController().themeImageView(), nullptr);
    EXPECT_NE(controller.generalViewController().analyticsCheckBox(), nullptr);
    controller.updatesViewController().view();
    EXPECT_NE(controller.updatesViewController().enableUpdateCheckCheckBox(), nullptr);
    EXPECT_NE(controller.updatesViewController().checkUpdatesButton(), nullptr);
}

TEST_F(PreferencesTest, SwitchingPanesKeepsTheTopEdge) {
    PreferencesWindowController controller;
    NSWindow* window = controller.window();
    window->setFrame(
        plat::NSMakeRect(130, 170, window->frame().size.width, window->frame().size.height), true);
    const plat::NSRect generalFrame = window->frame();
    const double generalHeight = controller.generalViewController().view()->frame().size.height;
    const double updatesHeight = controller.updatesViewController().view()->frame().size.height;
    ASSERT_NE(generalHeight, updatesHeight) << "the panes should differ to show the resize";

    // Through the toolbar's own click, as the user does it.
    window->toolbar()->clickItem("updates");
    EXPECT_EQ(controller.currentViewController(), &controller.updatesViewController());
    EXPECT_EQ(Row(window), (std::vector<std::string>{"general", "updates*"}));
    EXPECT_EQ(window->contentView()->subviews(),
              std::vector<NSView*>{controller.updatesViewController().view()});
    plat::NSRect frame = window->frame();
    EXPECT_EQ(window->contentSize().height, updatesHeight);
    EXPECT_EQ(frame.size.height, generalFrame.size.height - (generalHeight - updatesHeight));
    // Frames count down from the top: the top edge is the origin.
    EXPECT_EQ(frame.origin.x, generalFrame.origin.x);
    EXPECT_EQ(frame.origin.y, generalFrame.origin.y);

    window->toolbar()->clickItem("general");
    EXPECT_EQ(controller.currentViewController(), &controller.generalViewController());
    frame = window->frame();
    EXPECT_EQ(frame.origin.x, generalFrame.origin.x);
    EXPECT_EQ(frame.origin.y, generalFrame.origin.y);
    EXPECT_EQ(frame.size.height, generalFrame.size.height);
    EXPECT_EQ(window->contentView()->subviews(),
              std::vector<NSView*>{controller.generalViewController().view()});

    // Showing the pane already shown changes nothing.
    window->toolbar()->clickItem("general");
    EXPECT_EQ(window->frame().size.height, generalFrame.size.height);
}

TEST_F(PreferencesTest, InsideTheInstallerTheToolbarHasNoUpdatesItem) {
    struct Case {
        const char* environment;  // null: unset
        std::vector<std::string> items;
        std::vector<std::string> row;
    };
    const Case cases[] = {
        {nullptr, {"general", "updates"}, {"general*", "updates"}},
        {"0", {"general", "updates"}, {"general*", "updates"}},
        {"1", {"general"}, {"general*"}},
        {"YES", {"general"}, {"general*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment ? c.environment : "unset");
        if (c.environment != nullptr) {
            ::setenv("__OSINSTALL_ENVIRONMENT", c.environment, 1);
        } else {
            ::unsetenv("__OSINSTALL_ENVIRONMENT");
        }
        PreferencesWindowController controller;
        NSWindow* window = controller.window();
        ASSERT_NE(window->toolbar(), nullptr);
        EXPECT_EQ(Identifiers(window->toolbar()), c.items);
        EXPECT_EQ(Row(window), c.row);
        EXPECT_EQ(controller.currentViewController(), &controller.generalViewController());
        EXPECT_EQ(window->toolbar()->selectedItemIdentifier(), "general");
        // A click on a name that is gone reaches nothing.
        window->toolbar()->clickItem("updates");
        EXPECT_EQ(controller.currentViewController() == &controller.updatesViewController(),
                  c.items.size() == 2);
    }
}

// The window layer's removal the installer case relies on, with the kinds
// of item a row holds.
TEST_F(PreferencesTest, AnItemRemovedFromAShownToolbarLeavesItsRow) {
    NSWindow window(plat::NSMakeRect(0, 0, 400, 200));
    plat::NSToolbar toolbar("bar");
    for (const char* id : {"a", "b", "c"}) {
        auto item = std::make_unique<plat::NSToolbarItem>(id);
        item->setLabel(id);
        toolbar.appendItem(std::move(item));
    }
    auto withView = std::make_unique<plat::NSToolbarItem>("v");
    auto* view = new NSView(plat::NSMakeRect(0, 0, 40, 20));
    withView->setView(view);
    QPointer<QWidget> viewWidget = view->widget();
    toolbar.appendItem(std::move(withView));
    toolbar.setSelectedItemIdentifier("b");
    window.setToolbar(&toolbar);
    // The view's holder is an action without a name.
    ASSERT_EQ(Row(&window), (std::vector<std::string>{"a", "b*", "c", ""}));

    toolbar.removeItemAtIndex(7);  // past the end: nothing
    EXPECT_EQ(Identifiers(&toolbar), (std::vector<std::string>{"a", "b", "c", "v"}));
    toolbar.removeItemAtIndex(1);  // the selected one
    EXPECT_EQ(Identifiers(&toolbar), (std::vector<std::string>{"a", "c", "v"}));
    EXPECT_EQ(toolbar.selectedItemIdentifier(), "");
    EXPECT_EQ(Row(&window), (std::vector<std::string>{"a", "c", ""}));
    // The item with a view goes with its view's widget, and the row is
    // still usable.
    toolbar.removeItemAtIndex(2);
    EXPECT_TRUE(viewWidget.isNull());
    EXPECT_EQ(Identifiers(&toolbar), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(Row(&window), (std::vector<std::string>{"a", "c"}));
    toolbar.clickItem("c");
    EXPECT_EQ(Row(&window), (std::vector<std::string>{"a", "c*"}));
    window.setToolbar(nullptr);
}

TEST_F(PreferencesTest, AnUnknownItemOnlyWritesItsLine) {
    PreferencesWindowController controller;
    NSWindow* window = controller.window();
    const plat::NSRect before = window->frame();
    plat::NSToolbarItem item("mode");
    ::testing::internal::CaptureStdout();
    controller.toolbarItemAction(&item);
    controller.toolbarItemAction(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "tab not implemented: mode\ntab not implemented: \n");
    EXPECT_EQ(controller.currentViewController(), &controller.generalViewController());
    EXPECT_EQ(window->frame().size.height, before.size.height);
    EXPECT_EQ(window->toolbar()->selectedItemIdentifier(), "general");
}

TEST_F(PreferencesTest, BecomingKeyReloadsTheShownPane) {
    PreferencesWindowController controller;
    // Before the window loads there is no pane to reload.
    controller.windowDidBecomeKey(nullptr);
    NSWindow* window = controller.window();
    GeneralPreferencesViewController& general = controller.generalViewController();
    EXPECT_EQ(general.analyticsCheckBox()->state(), plat::NSControlStateValueOn);
    EXPECT_EQ(RadioOn(general), "system");

    // Changed elsewhere (the agreement screen's opt-out, another process).
    AppPreferences::shared().defaults().setBool(true, "AnalyticsDisabled");
    AppPreferences::shared().defaults().setString("Dark", "AppTheme");
    EXPECT_EQ(general.analyticsCheckBox()->state(), plat::NSControlStateValueOn);
    controller.windowDidBecomeKey(window);
    EXPECT_EQ(general.analyticsCheckBox()->state(), plat::NSControlStateValueOff);
    EXPECT_EQ(RadioOn(general), "dark");

    window->toolbar()->clickItem("updates");
    UpdatesPreferencesViewController& updates = controller.updatesViewController();
    EXPECT_EQ(updates.enableUpdateCheckCheckBox()->state(), plat::NSControlStateValueOn);
    AppPreferences::shared().setUpdateCheckDisabled(true);
    controller.windowDidBecomeKey(window);
    EXPECT_EQ(updates.enableUpdateCheckCheckBox()->state(), plat::NSControlStateValueOff);
}

// ---- the General pane

TEST_F(PreferencesTest, TheRadioButtonsFollowAppTheme) {
    struct Case {
        const char* name;
        std::function<void(plat::NSUserDefaults&)> store;
        const char* on;
    };
    const Case cases[] = {
        {"absent", [](plat::NSUserDefaults&) {}, "system"},
        {"Light", [](plat::NSUserDefaults& d) { d.setString("Light", "AppTheme"); }, "light"},
        {"Dark", [](plat::NSUserDefaults& d) { d.setString("Dark", "AppTheme"); }, "dark"},
        {"lower-case dark", [](plat::NSUserDefaults& d) { d.setString("dark", "AppTheme"); },
         "system"},
        {"a number", [](plat::NSUserDefaults& d) { d.setInteger(1, "AppTheme"); }, "system"},
    };
    PreferencesWindowController controller;
    NSWindow* window = controller.window();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.store(AppPreferences::shared().defaults());
        controller.windowDidBecomeKey(window);
        EXPECT_EQ(RadioOn(controller.generalViewController()), c.on);
    }
}

TEST_F(PreferencesTest, ChoosingAThemeStoresItAndRecoloursEveryObserver) {
    PreferencesWindowController controller;
    NSWindow* window = controller.window();
    GeneralPreferencesViewController& pane = controller.generalViewController();
    RecordingObserver other;
    AppPreferences::shared().addThemeUpdateObserver(&other);
    other.themes.clear();

    struct Case {
        NSButton* button;
        std::optional<std::string> stored;
        InterfaceThemeIdentifier theme;
        const char* on;
    };
    const Case cases[] = {
        {pane.darkThemeButton(), "Dark", InterfaceThemeIdentifier::Dark, "dark"},
        {pane.lightThemeButton(), "Light", InterfaceThemeIdentifier::Light, "light"},
        {pane.darkThemeButton(), "Dark", InterfaceThemeIdentifier::Dark, "dark"},
        // The system's appearance is light here.
        {pane.systemThemeButton(), std::nullopt, InterfaceThemeIdentifier::Light, "system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.on);
        other.themes.clear();
        c.button->performClick(nullptr);
        EXPECT_EQ(AppPreferences::shared().defaults().stringValue("AppTheme"), c.stored);
        EXPECT_EQ(other.themes, std::vector<InterfaceThemeIdentifier>{c.theme});
        EXPECT_EQ(RadioOn(pane), c.on);
        const InterfaceTheme& theme = InterfaceTheme::withIdentifier(c.theme);
        EXPECT_EQ(pane.textColor(), theme.labelColor());
        EXPECT_EQ(pane.valueForKey("textColor").value<NSColor>(), theme.labelColor());
        EXPECT_EQ(pane.footerView()->backgroundColor(), theme.sheetFooterColor());
        EXPECT_EQ(pane.footerView()->customFontSmoothingBackgroundColor(), theme.backgroundColor());
        EXPECT_EQ(window->backgroundColor(), theme.sheetContentColor());
        EXPECT_EQ(window->appearance().name(), theme.sheetAppearance().name());
        for (NSButton* button : {pane.systemThemeButton(), pane.lightThemeButton(),
                                 pane.darkThemeButton(), pane.analyticsCheckBox()}) {
            EXPECT_EQ(TitleColor(button), theme.labelColor()) << button->title();
        }
    }
    // The title keeps its text and its font.
    EXPECT_EQ(pane.darkThemeButton()->attributedTitle().string(), "Dark");
    AppPreferences::shared().removeThemeUpdateObserver(&other);
}

TEST_F(PreferencesTest, ThePanesFollowTheThemeAgainWhenShownAgain) {
    PreferencesWindowController controller;
    NSWindow* window = controller.window();
    GeneralPreferencesViewController& general = controller.generalViewController();
    UpdatesPreferencesViewController& updates = controller.updatesViewController();
    const auto registered = [](InterfaceThemeUpdateObserver* observer) {
        const auto& list = AppPreferences::shared().themeUpdateObservers();
        return std::count(list.begin(), list.end(), observer);
    };
    EXPECT_EQ(registered(&general), 1);

    window->toolbar()->clickItem("updates");
    EXPECT_EQ(registered(&general), 0);
    EXPECT_EQ(registered(&updates), 1);
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    EXPECT_EQ(TitleColor(updates.checkUpdatesButton()), InterfaceTheme::dark().labelColor());
    EXPECT_EQ(TitleColor(updates.enableUpdateCheckCheckBox()), InterfaceTheme::dark().labelColor());
    EXPECT_NE(general.textColor(), InterfaceTheme::dark().labelColor());

    // Back on General: coloured at once, and from then on by every change.
    window->toolbar()->clickItem("general");
    EXPECT_EQ(registered(&general), 1);
    EXPECT_EQ(registered(&updates), 0);
    EXPECT_EQ(general.textColor(), InterfaceTheme::dark().labelColor());
    AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
    EXPECT_EQ(general.textColor(), InterfaceTheme::light().labelColor());
    EXPECT_EQ(TitleColor(general.darkThemeButton()), InterfaceTheme::light().labelColor());
    // Back and forth many times: one entry each, never more.
    for (int i = 0; i < 3; ++i) {
        window->toolbar()->clickItem("updates");
        window->toolbar()->clickItem("general");
    }
    EXPECT_EQ(registered(&general), 1);
}

TEST_F(PreferencesTest, TheAnalyticsBoxStoresTheChoiceAndLogsIt) {
    const std::string events = EventsFile();
    ASSERT_FALSE(events.empty());
    std::remove(events.c_str());
    AppPreferences::shared().setAnalyticsDisabled(true);
    PreferencesWindowController controller;
    controller.window();
    NSButton* box = controller.generalViewController().analyticsCheckBox();
    EXPECT_EQ(box->state(), plat::NSControlStateValueOff);

    box->performClick(nullptr);
    EXPECT_EQ(box->state(), plat::NSControlStateValueOn);
    EXPECT_EQ(AppPreferences::shared().defaults().boolValue("AnalyticsDisabled"), false);
    box->performClick(nullptr);
    EXPECT_EQ(AppPreferences::shared().defaults().boolValue("AnalyticsDisabled"), true);
    ASSERT_TRUE(RunUntil([&] { return ReadEvents().size() >= 2; }));
    EXPECT_EQ(Names(ReadEvents()),
              (std::vector<std::string>{"Analytics Enabled", "Analytics Disabled"}));
}

// ---- the Updates pane

// A pane in a window of its own, whose requests and offers are recorded.
class RecordingUpdatesPane : public UpdatesPreferencesViewController {
public:
    struct Request {
        bool showUnpublished;
        std::string locale;
        KaServerConnection::UpdateCompletion completion;
    };
    RecordingUpdatesPane() {
        setUpdateRequest([this](bool showUnpublished, const std::string& locale,
                                KaServerConnection::UpdateCompletion completion) {
            requests.push_back({showUnpublished, locale, std::move(completion)});
        });
        window.contentView()->addSubview(view());
        viewWillAppear();
        reloadPreferences();
    }
    ~RecordingUpdatesPane() override { view()->removeFromSuperview(); }
    void offerUpdate(const VUUpdateItem& item, NSWindow* parent) override {
        offers.emplace_back(item.version().description(), parent);
    }

    NSWindow window{plat::NSMakeRect(0, 0, 480, 200)};
    std::vector<Request> requests;
    std::vector<std::pair<std::string, NSWindow*>> offers;
};

// Ends the sheet up on `window` (an alert: its default button) and says
// what its title was.
std::string EndSheet(NSWindow* window) {
    NSWindow* sheet = window->attachedSheet();
    if (sheet == nullptr) {
        return "";
    }
    const std::string title = sheet->title();
    window->endSheet(sheet, plat::NSAlertFirstButtonReturn);
    Pump();
    return title;
}

TEST_F(PreferencesTest, TheCheckBoxWritesOnlyItsSettingAndAsksNothing) {
    RecordingUpdatesPane pane;
    NSButton* box = pane.enableUpdateCheckCheckBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->state(), plat::NSControlStateValueOn);
    plat::NSUserDefaults& defaults = AppPreferences::shared().defaults();
    for (const bool disabled : {true, false, true}) {
        box->performClick(nullptr);
        EXPECT_EQ(defaults.boolValue("UpdateCheckDisabled"), disabled);
    }
    Pump();
    EXPECT_TRUE(pane.requests.empty());
    EXPECT_EQ(pane.window.attachedSheet(), nullptr);
    for (const char* untouched : {"LastUpdateCheckDate", "SkippedUpdates", "AppTheme"}) {
        auto value = defaults.copyObjectForKey(untouched);
        EXPECT_EQ(value, nullptr) << untouched;
        if (value != nullptr) {
            plat::CFRelease(value);
        }
    }
}

TEST_F(PreferencesTest, AManualCheckWhileChecksAreDisabledStillAsks) {
    AppPreferences::shared().setUpdateCheckDisabled(true);
    AppPreferences::shared().defaults().setBool(true, "ShowUnpublishedUpdates");
    plat::NSUserDefaults{std::string(plat::NSGlobalDomain)}.setString("de_CH", "AppleLocale");
    RecordingUpdatesPane pane;
    EXPECT_EQ(pane.enableUpdateCheckCheckBox()->state(), plat::NSControlStateValueOff);

    pane.checkUpdatesButton()->performClick(nullptr);
    ASSERT_EQ(pane.requests.size(), 1u);
    EXPECT_TRUE(pane.requests[0].showUnpublished);
    EXPECT_EQ(pane.requests[0].locale, "de");
    EXPECT_TRUE(pane.isChecking());
    // The wait sheet is up while the answer is out; a second press asks
    // nothing more.
    ASSERT_NE(pane.window.attachedSheet(), nullptr);
    pane.checkUpdatesButton()->performClick(nullptr);
    EXPECT_EQ(pane.requests.size(), 1u);

    // No update: the wait sheet goes, the alert names the running version.
    pane.requests[0].completion(nullptr, KaError());
    ASSERT_TRUE(RunUntil([&] {
        NSWindow* sheet = pane.window.attachedSheet();
        return sheet != nullptr &&
               sheet->title() ==
                   UpdatesPreferencesViewController::upToDateMessage(VUVersion::current());
    }));
    EXPECT_FALSE(pane.isChecking());
    EXPECT_FALSE(EndSheet(&pane.window).empty());
    EXPECT_EQ(pane.window.attachedSheet(), nullptr);
    // The automatic check's state is not touched.
    EXPECT_EQ(AppPreferences::shared().lastUpdateCheckDate(), std::nullopt);
    EXPECT_TRUE(AppPreferences::shared().updateCheckDisabled());
    EXPECT_TRUE(pane.offers.empty());
}

TEST_F(PreferencesTest, AManualCheckIsRefusedWhileAnOperationRuns) {
    RecordingUpdatesPane pane;
    bool allowed = false;
    pane.setUpdatesAllowed([&] { return allowed; });
    pane.checkUpdatesButton()->performClick(nullptr);
    Pump();
    // Told why, and nothing asked.
    EXPECT_TRUE(pane.requests.empty());
    EXPECT_FALSE(pane.isChecking());
    EXPECT_EQ(EndSheet(&pane.window), "Updates can't be checked for right now.");
    EXPECT_EQ(pane.window.attachedSheet(), nullptr);

    allowed = true;
    pane.checkUpdatesButton()->performClick(nullptr);
    EXPECT_EQ(pane.requests.size(), 1u);
    pane.requests[0].completion(nullptr, KaError());
    ASSERT_TRUE(RunUntil([&] { return !pane.isChecking(); }));
    Pump();
    EndSheet(&pane.window);
}

TEST_F(PreferencesTest, TheUpToDateMessageNamesTheVersion) {
    EXPECT_EQ(UpdatesPreferencesViewController::upToDateMessage(VUVersion{2, 1, 0}),
              "You're up-to-date! 2.1.0 is currently the newest version available.");
    EXPECT_EQ(UpdatesPreferencesViewController::upToDateMessage(VUVersion{}),
              "You're up-to-date! 0.0.0 is currently the newest version available.");
}

TEST_F(PreferencesTest, TheLanguageCodeComesFromTheUserLocale) {
    struct Case {
        std::optional<std::string> locale;
        const char* code;
    };
    const Case cases[] = {
        {std::nullopt, "en"}, {"", "en"},        {"de_CH", "de"},    {"pt-BR", "pt"},
        {"fr", "fr"},         {"FR_fr", "fr"},   {"sr@latin", "sr"}, {"x", "en"},
        {"12_34", "en"},      {"en/../x", "en"},
    };
    plat::NSUserDefaults global{std::string(plat::NSGlobalDomain)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.value_or("absent"));
        if (c.locale) {
            global.setString(*c.locale, "AppleLocale");
        } else {
            global.removeObjectForKey("AppleLocale");
        }
        EXPECT_EQ(UpdatesPreferencesViewController::currentLanguageCode(), c.code);
    }
}

TEST_F(PreferencesTest, AFoundUpdateIsOfferedEvenWhenSkippedAndLogged) {
    const std::string events = EventsFile();
    std::remove(events.c_str());
    AppPreferences::shared().setSkippedUpdates({"1.2.3"});
    RecordingUpdatesPane pane;
    pane.checkUpdatesButton()->performClick(nullptr);
    ASSERT_EQ(pane.requests.size(), 1u);
    pane.requests[0].completion(
        KaUpdateInformation::make({"01.2.3", "<p>new</p>", "https://127.0.0.1/u.pkg"}), KaError());
    ASSERT_TRUE(RunUntil([&] { return !pane.offers.empty(); }));
    ASSERT_EQ(pane.offers.size(), 1u);
    EXPECT_EQ(pane.offers[0].first, "1.2.3");
    EXPECT_EQ(pane.offers[0].second, &pane.window);
    // The wait sheet is gone before the offer's own sheet comes.
    EXPECT_EQ(pane.window.attachedSheet(), nullptr);
    ASSERT_TRUE(RunUntil([&] { return !ReadEvents().empty(); }));
    const auto logged = ReadEvents();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].name, "Update");
    EXPECT_EQ(logged[0].properties,
              (std::map<std::string, std::string>{{"Response", "Manually"}, {"Version", "1.2.3"}}));
}

TEST_F(PreferencesTest, AFailedCheckShowsTheErrorsDescription) {
    RecordingUpdatesPane pane;
    struct Case {
        const char* name;
        KaError error;
        std::shared_ptr<KaUpdateInformation> information;
    };
    const Case cases[] = {
        {"provider", MakeKaError(kKaProviderErrorDomain, 1), nullptr},
        {"service", MakeKaConnectionError(5000, 211), nullptr},
        // An unparsable version with an error is the error.
        {"bad version", MakeKaError(kKaConnectionErrorDomain, 1001),
         KaUpdateInformation::make({"soon", "", "https://127.0.0.1/u.pkg"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pane.requests.clear();
        pane.checkUpdatesButton()->performClick(nullptr);
        ASSERT_EQ(pane.requests.size(), 1u);
        auto description =
            mcom::CFRef<plat::CFStringRef>::Adopt(plat::CFErrorCopyDescription(c.error.get()));
        const std::string expected = plat::CFStringGetUTF8(description.get());
        ASSERT_FALSE(expected.empty());
        pane.requests[0].completion(c.information, c.error);
        ASSERT_TRUE(RunUntil([&] {
            NSWindow* sheet = pane.window.attachedSheet();
            return sheet != nullptr && sheet->title() == expected;
        }));
        EXPECT_EQ(EndSheet(&pane.window), expected);
        EXPECT_TRUE(pane.offers.empty());
    }
}

TEST_F(PreferencesTest, AnAnswerAfterThePaneLeftItsWindowIsDropped) {
    PreferencesWindowController controller;
    NSWindow* window = controller.window();
    window->toolbar()->clickItem("updates");
    UpdatesPreferencesViewController& updates = controller.updatesViewController();
    std::vector<KaServerConnection::UpdateCompletion> completions;
    updates.setUpdateRequest(
        [&](bool, const std::string&, KaServerConnection::UpdateCompletion completion) {
            completions.push_back(std::move(completion));
        });
    updates.checkUpdatesButton()->performClick(nullptr);
    ASSERT_EQ(completions.size(), 1u);
    ASSERT_NE(window->attachedSheet(), nullptr);
    controller.showContent(controller.generalViewController());
    EXPECT_EQ(updates.view()->window(), nullptr);

    ::testing::internal::CaptureStdout();
    completions[0](nullptr, KaError());
    ASSERT_TRUE(RunUntil([&] { return !updates.isChecking(); }));
    Pump();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("update check answer dropped"), std::string::npos) << out;
    // The wait sheet went, and nothing took its place.
    EXPECT_EQ(window->attachedSheet(), nullptr);
    // A press while the pane is not shown asks nothing and shows nothing.
    updates.checkForUpdateButtonPresed(nullptr);
    Pump();
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_FALSE(updates.isChecking());
    EXPECT_EQ(window->attachedSheet(), nullptr);
}

}  // namespace
}  // namespace app
