/*
 * Checks the preferences, the two themes, the raw names of keys and the installer test against a
 * simulated user's defaults. Most tests build a Fresh, put values in place through the setters or
 * as property list files, and read them back through the getters, the keys or the stored data.
 * Notification tests have several observers append to one shared log, so a single comparison
 * checks both who was told and in what order. One test has a separate process change the system
 * appearance and runs the main queue until the notices arrive.
 */
#include "app/ui/app_preferences.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/ui/system_info.h"
#include "dispatch/dispatch.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

using plat::NSUserDefaults;

// A fresh simulated user whose application domain is empty.
struct Fresh {
    // Members are built in this order and destroyed in reverse, so the simulated machine exists
    // before the defaults are opened and outlasts them, and the defaults exist before the
    // preferences made from them.
    plat::testing::TestMachine mac;
    NSUserDefaults defaults{"com.example.larkspan"};
    NSUserDefaults global{std::string(plat::NSGlobalDomain)};
    AppPreferences prefs{defaults};
};

// Logs its name with the theme it reads during the call, such as "a:Dark". An entry thus also
// shows that the new theme was already in effect when the observer ran. The log is not owned and
// must outlive the recorder.
class Recorder : public InterfaceThemeUpdateObserver {
public:
    Recorder(const AppPreferences& prefs, std::string name, std::vector<std::string>* log)
        : m_prefs(prefs), m_name(std::move(name)), m_log(log) {}
    void interfaceThemeUpdated() override {
        m_log->push_back(m_name + ":" + std::string(rawValue(m_prefs.currentTheme().identifier())));
    }

private:
    const AppPreferences& m_prefs;
    std::string m_name;
    std::vector<std::string>* m_log;
};

// Records what it is told of "Theme": "will" for the prior notice, else the
// new value.
class ThemeWatcher : public plat::NSObject {
public:
    explicit ThemeWatcher(std::vector<std::string>* log) : m_log(log) {}
    // One change observed with the prior option gives two entries, for example "will Theme" and
    // then "Theme=Dark". A Bool is logged as its text, as in "showIntro=false".
    void observeValueForKeyPath(const std::string& keyPath, plat::NSObject*,
                                const plat::NSKeyValueChange& change, void*) override {
        m_log->push_back(change.isPrior ? "will " + keyPath
                                        : keyPath + "=" + change.newValue.toString().toStdString());
    }

private:
    std::vector<std::string>* m_log;
};

TEST(AppPreferences, AnEmptyDomainGivesEachDefaultAndStaysEmpty) {
    Fresh f;
    EXPECT_TRUE(f.prefs.showIntro());
    EXPECT_TRUE(f.prefs.enableStatistics());
    EXPECT_FALSE(f.prefs.hideBatteryWarning());
    EXPECT_FALSE(f.prefs.analyticsDisabled());
    EXPECT_FALSE(f.prefs.updateCheckDisabled());
    EXPECT_FALSE(f.prefs.showUnpublishedUpdates());
    EXPECT_FALSE(f.prefs.skipFullDiskAccessCheck());
    EXPECT_EQ(f.prefs.lastUpdateCheckDate(), std::nullopt);
    EXPECT_EQ(f.prefs.userTheme(), nullptr);
    EXPECT_TRUE(f.prefs.skippedUpdates().empty());
    EXPECT_FALSE(f.prefs.agreementAccepted()) << "not accepted until stored";
    // Themes are compared by address because each one is a single shared object.
    EXPECT_EQ(&f.prefs.currentTheme(), &InterfaceTheme::light());
    EXPECT_EQ(f.prefs.valueForKey("Theme").toString(), "Light");
    EXPECT_EQ(f.prefs.valueForKey("showIntro").toBool(), true);
    // Checked after all the reads above, since a getter that stored its default would have created
    // the file by now.
    EXPECT_FALSE(f.mac.Exists("root/Users/admin/Library/Preferences/com.example.larkspan.plist"))
        << "reads register nothing";
}

TEST(AppPreferences, StoredValuesOfTheWrongTypeReadAsTheDefault) {
    Fresh f;
    // The file is written after the preferences object is built, so the getters must read the
    // stored values when called, not keep what was there at construction.
    f.mac.WriteFile(
        "root/Users/admin/Library/Preferences/com.example.larkspan.plist",
        "<plist><dict>"
        "<key>ShowIntro</key><string>NO</string>"
        "<key>HideBatteryWarning</key><integer>1</integer>"
        "<key>AnalyticsDisabled</key><string>YES</string>"
        "<key>LastUpdateCheckDate</key><string>2026-01-01</string>"
        "<key>SkippedUpdates</key><array><string>1.0</string><integer>2</integer></array>"
        "<key>AgreementAccepted</key><false/>"
        "</dict></plist>");
    // The text "NO" is not parsed as a Bool; it counts as the wrong type, so the default of true
    // stands.
    EXPECT_TRUE(f.prefs.showIntro());
    EXPECT_TRUE(f.prefs.hideBatteryWarning()) << "the number 1 is a Bool";
    EXPECT_FALSE(f.prefs.analyticsDisabled());
    EXPECT_EQ(f.prefs.lastUpdateCheckDate(), std::nullopt);
    // One integer among the strings rejects the whole array; "1.0" is not kept on its own.
    EXPECT_TRUE(f.prefs.skippedUpdates().empty());
    EXPECT_FALSE(f.prefs.agreementAccepted()) << "a stored false is not an acceptance";
}

TEST(AppPreferences, TheChosenThemeAndTheSystemTheme) {
    struct Case {
        const char* appTheme;  // XML of the value, or null for none
        const char* systemStyle;
        InterfaceThemeIdentifier current;
        bool chosen;
    };
    // A valid choice wins over the system style, and anything else falls through to it. With
    // "dark" stored for the application and "Dark" for the system, the lower-case choice names no
    // theme, so the result is Dark but not chosen. With nothing usable in either place the theme
    // is Light. Both names are matched by exact case.
    const Case cases[] = {
        {nullptr, nullptr, InterfaceThemeIdentifier::Light, false},
        {nullptr, "<string>Dark</string>", InterfaceThemeIdentifier::Dark, false},
        {nullptr, "<string>dark</string>", InterfaceThemeIdentifier::Light, false},
        {nullptr, "<integer>1</integer>", InterfaceThemeIdentifier::Light, false},
        {"<string>Dark</string>", nullptr, InterfaceThemeIdentifier::Dark, true},
        {"<string>Light</string>", "<string>Dark</string>", InterfaceThemeIdentifier::Light, true},
        {"<string>dark</string>", nullptr, InterfaceThemeIdentifier::Light, false},
        {"<string>dark</string>", "<string>Dark</string>", InterfaceThemeIdentifier::Dark, false},
        {"<integer>2</integer>", "<string>Dark</string>", InterfaceThemeIdentifier::Dark, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.appTheme ? c.appTheme : "-") + " / " +
                     (c.systemStyle ? c.systemStyle : "-"));
        // A new user for each row keeps one row's files from reaching the next.
        Fresh f;
        if (c.appTheme) {
            f.mac.WriteFile(
                "root/Users/admin/Library/Preferences/com.example.larkspan.plist",
                std::string("<plist><dict><key>AppTheme</key>") + c.appTheme + "</dict></plist>");
        }
        if (c.systemStyle) {
            f.mac.WriteFile("root/Users/admin/Library/Preferences/.GlobalPreferences.plist",
                            std::string("<plist><dict><key>AppleInterfaceStyle</key>") +
                                c.systemStyle + "</dict></plist>");
        }
        EXPECT_EQ(f.prefs.currentTheme().identifier(), c.current);
        EXPECT_EQ(f.prefs.userTheme() != nullptr, c.chosen);
        // The key gives the theme in effect, even where the user has chosen none.
        EXPECT_EQ(f.prefs.valueForKey("Theme").toString().toStdString(), rawValue(c.current));
    }

    // In dark mode, choosing Light and then removing the choice returns to dark.
    Fresh f;
    f.global.setString("Dark", "AppleInterfaceStyle");
    f.prefs.setUserTheme(&InterfaceTheme::light());
    EXPECT_EQ(&f.prefs.currentTheme(), &InterfaceTheme::light());
    EXPECT_EQ(f.defaults.stringValue("AppTheme"), "Light");
    // Null removes the stored key instead of writing a value, which lets the system's Dark show
    // again on the next read.
    f.prefs.setUserTheme(nullptr);
    EXPECT_EQ(f.defaults.stringValue("AppTheme"), std::nullopt);
    EXPECT_EQ(&f.prefs.currentTheme(), &InterfaceTheme::dark());
}

TEST(AppPreferences, SkippedVersionsAreStoredInTextOrder) {
    ORV_REQUIRE_TOOL("plistutil");
    Fresh f;
    f.prefs.setSkippedUpdates({"2.1", "10.0", "1.5"});
    std::string xml;
    // An external tool reads the file itself, so this checks the order on disk, which the getter's
    // set could not show. In text order "1.5" precedes "10.0" because '.' sorts before '0', and
    // "10.0" precedes "2.1" because '1' sorts before '2'.
    ASSERT_EQ(plat::testing::RunShellStdout(
                  "plistutil -i " + plat::testing::Quote(f.defaults.path()) + " -f xml", &xml),
              0);
    EXPECT_NE(xml.find("<key>SkippedUpdates</key>\n\t<array>\n\t\t<string>1.5</string>\n\t\t"
                       "<string>10.0</string>\n\t\t<string>2.1</string>\n\t</array>"),
              std::string::npos)
        << xml;
    EXPECT_EQ(f.prefs.skippedUpdates(), (std::set<std::string>{"1.5", "2.1", "10.0"}));

    f.prefs.setLastUpdateCheckDate(1000.0);
    EXPECT_EQ(f.prefs.lastUpdateCheckDate(), 1000.0);
    // An empty optional deletes the entry, so the raw lookup finds no object at all.
    f.prefs.setLastUpdateCheckDate(std::nullopt);
    EXPECT_EQ(f.defaults.copyObjectForKey("LastUpdateCheckDate"), nullptr);
}

TEST(AppPreferences, ObserversAreToldOnceEachInRegistrationOrder) {
    Fresh f;
    std::vector<std::string> log;
    Recorder a(f.prefs, "a", &log), b(f.prefs, "b", &log), stranger(f.prefs, "x", &log);
    f.prefs.addThemeUpdateObserver(&a);
    f.prefs.addThemeUpdateObserver(&b);
    // Registering the same observer twice neither lengthens the list nor calls it again: the log
    // below holds one entry each, made when a and b were first added.
    f.prefs.addThemeUpdateObserver(&a);
    EXPECT_EQ(f.prefs.themeUpdateObservers().size(), 2u);
    // Removing an observer that was never added leaves the others in place.
    f.prefs.removeThemeUpdateObserver(&stranger);
    EXPECT_EQ(f.prefs.themeUpdateObservers().size(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a:Light", "b:Light"}));
    log.clear();
    // Leaving and joining again moves a to the end, so the next change reaches b first. The log is
    // cleared after joining because that alone calls a at once.
    f.prefs.removeThemeUpdateObserver(&a);
    f.prefs.addThemeUpdateObserver(&a);
    log.clear();
    f.prefs.setUserTheme(&InterfaceTheme::dark());
    EXPECT_EQ(log, (std::vector<std::string>{"b:Dark", "a:Dark"}));
    f.prefs.removeThemeUpdateObserver(&a);
    f.prefs.removeThemeUpdateObserver(&b);

    // One destroyed while registered leaves the list; the next change
    // reaches only the living.
    {
        // The block ends this recorder's life while it is still registered; a is declared outside
        // and lives on.
        Recorder gone(f.prefs, "gone", &log);
        f.prefs.addThemeUpdateObserver(&gone);
        f.prefs.addThemeUpdateObserver(&a);
    }
    // Drops the entries made on joining, "gone:Dark" and "a:Dark", so that only the change to
    // Light is compared.
    log.clear();
    f.prefs.setUserTheme(&InterfaceTheme::light());
    EXPECT_EQ(log, (std::vector<std::string>{"a:Light"}));
    f.prefs.removeThemeUpdateObserver(&a);
}

TEST(AppPreferences, TheThemeKeyPathIsObservable) {
    Fresh f;
    std::vector<std::string> log;
    ThemeWatcher watcher(&log);
    // The initial option reports the present value during registration, which is why "Theme=Light"
    // is logged before anything changes.
    f.prefs.addObserver(&watcher, "Theme",
                        plat::NSKeyValueObservingOptionNew | plat::NSKeyValueObservingOptionInitial,
                        nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"Theme=Light"}));
    f.prefs.setUserTheme(&InterfaceTheme::dark());
    f.prefs.setUserTheme(&InterfaceTheme::light());
    EXPECT_EQ(log, (std::vector<std::string>{"Theme=Light", "Theme=Dark", "Theme=Light"}));
    // Stops the theme notices, so the log below holds showIntro entries alone.
    f.prefs.removeObserver(&watcher, "Theme");

    // The bindable settings by key: written to the defaults, seen by observers.
    log.clear();
    // Without the initial option the first entry comes from the first change. The key is
    // "showIntro", while the stored name is "ShowIntro"; a change through the key and one through
    // the setter must both be seen.
    f.prefs.addObserver(&watcher, "showIntro", plat::NSKeyValueObservingOptionNew, nullptr);
    EXPECT_TRUE(f.prefs.setValueForKey(QVariant(false), "showIntro"));
    EXPECT_EQ(f.defaults.boolValue("ShowIntro"), false);
    f.prefs.setShowIntro(true);
    EXPECT_EQ(log, (std::vector<std::string>{"showIntro=false", "showIntro=true"}));
    f.prefs.removeObserver(&watcher, "showIntro");
    f.prefs.setAgreementAccepted(true);
    EXPECT_EQ(f.defaults.boolValue("AgreementAccepted"), true);
    EXPECT_TRUE(f.prefs.agreementAccepted());
    EXPECT_TRUE(f.prefs.valueForKey("agreementAccepted").toBool());
    // Withdrawing acceptance stores false; the entry is not removed.
    f.prefs.setAgreementAccepted(false);
    EXPECT_EQ(f.defaults.boolValue("AgreementAccepted"), false);
    EXPECT_FALSE(f.prefs.valueForKey("agreementAccepted").toBool());
}

// Orders the theme observers' calls among the notices of "Theme".
class Ordered : public InterfaceThemeUpdateObserver {
public:
    Ordered(std::string name, std::vector<std::string>* log)
        : m_name(std::move(name)), m_log(log) {}
    // Logs the bare name, which stands apart from the watcher's entries in the shared log.
    void interfaceThemeUpdated() override { m_log->push_back(m_name); }

private:
    std::string m_name;
    std::vector<std::string>* m_log;
};

// For a change from outside, the observers run between the prior notice and the new value. For a
// choice made through setUserTheme they run after both, as the last comparison shows.
TEST(AppPreferences, AnAppearanceChangeFromAnotherProcessIsFramedByTheThemeNotices) {
    Fresh f;
    std::vector<std::string> log;
    Ordered first("first", &log), second("second", &log);
    f.prefs.addThemeUpdateObserver(&first);
    f.prefs.addThemeUpdateObserver(&second);
    ThemeWatcher watcher(&log);
    f.prefs.addObserver(&watcher, "Theme",
                        plat::NSKeyValueObservingOptionNew | plat::NSKeyValueObservingOptionPrior,
                        nullptr);
    // Joining has already called both observers, so those entries are dropped before the change
    // under test.
    log.clear();

    // Another process switches the system to dark: the global preference,
    // then the notice.
    testing::internal::CaptureStdout();
    std::string out;
    ASSERT_EQ(plat::testing::RunShell(std::string(FOUNDATION_POSTER) + " --appearance Dark", &out),
              0)
        << out;
    // The notice is delivered on the main queue, so the queue must run here, for at most 20
    // seconds. The result is kept and asserted later, because a failed assertion leaves the test
    // at once and the captured output has to be collected first.
    bool told = plat::dispatch::RunMainQueueUntil([&] { return log.size() >= 4; },
                                                  std::chrono::seconds(20));
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(told);
    EXPECT_EQ(log, (std::vector<std::string>{"will Theme", "first", "second", "Theme=Dark"}));
    EXPECT_EQ(printed, "theme changed\n");

    log.clear();
    ASSERT_EQ(plat::testing::RunShell(std::string(FOUNDATION_POSTER) + " --appearance Light", &out),
              0)
        << out;
    ASSERT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return log.size() >= 4; },
                                                  std::chrono::seconds(20)));
    EXPECT_EQ(log, (std::vector<std::string>{"will Theme", "first", "second", "Theme=Light"}));

    // A chosen theme: the observers still run, after the did-change.
    f.prefs.setUserTheme(&InterfaceTheme::light());
    log.clear();
    f.prefs.setUserTheme(&InterfaceTheme::dark());
    EXPECT_EQ(log, (std::vector<std::string>{"will Theme", "Theme=Dark", "first", "second"}));
    f.prefs.removeObserver(&watcher, "Theme");
    f.prefs.removeThemeUpdateObserver(&first);
    f.prefs.removeThemeUpdateObserver(&second);
}

TEST(InterfaceTheme, TwoSharedThemesOfFixedAppearanceAndColours) {
    const InterfaceTheme& light = InterfaceTheme::light();
    const InterfaceTheme& dark = InterfaceTheme::dark();
    // Looking a theme up by identifier must return the shared object itself, not an equal copy.
    EXPECT_EQ(&InterfaceTheme::withIdentifier(InterfaceThemeIdentifier::Light), &light);
    EXPECT_EQ(&InterfaceTheme::withIdentifier(InterfaceThemeIdentifier::Dark), &dark);
    EXPECT_TRUE(light.isLightTheme());
    EXPECT_FALSE(dark.isLightTheme());
    EXPECT_EQ(light.sheetAppearance().name(), plat::NSAppearanceNameVibrantLight);
    EXPECT_EQ(dark.sheetAppearance().name(), plat::NSAppearanceNameVibrantDark);
    EXPECT_EQ(&dark.labelColor(), &dark.subCaptionColor()) << "one colour object";
    EXPECT_NE(&light.labelColor(), &light.subCaptionColor());
    EXPECT_EQ(light.labelColor().qColor(), QColor(0, 0, 0));
    EXPECT_EQ(dark.linkColor().qColor(), QColor(0, 136, 246));
    EXPECT_EQ(light.linkColor().qColor(), QColor(0, 114, 248));
    // An alpha of 51 out of 255 is an opacity of 0.2.
    EXPECT_EQ(dark.backgroundColor().qColor().alpha(), 51);
    // Which colours the calibrated constructors make.
    EXPECT_TRUE(light.toolbarBackground().isCalibrated());
    EXPECT_FALSE(dark.toolbarBackground().isCalibrated());
    EXPECT_TRUE(light.subCaptionColor().isCalibrated());
    EXPECT_FALSE(light.sheetFooterColor().isCalibrated());
    EXPECT_TRUE(dark.backgroundColor().isCalibrated());
    EXPECT_TRUE(dark.fontSmoothingBackgroundColor().isCalibrated());
}

TEST(DefaultsKeys, RawValuesAreTheNames) {
    // Each name is turned into a key and back, so a misspelt or missing name fails in one
    // direction or the other.
    for (const char* name :
         {"AgreementAccepted", "ShowIntro", "EnableStatistics", "AppTheme", "HideBatteryWarning",
          "AnalyticsDisabled", "UpdateCheckDisabled", "LastUpdateCheckDate",
          "ShowUnpublishedUpdates", "SkippedUpdates", "SkipFullDiskAccessCheck"}) {
        auto key = defaultsKeyFromRawValue(name);
        ASSERT_TRUE(key) << name;
        EXPECT_EQ(rawValue(*key), name);
    }
    // Names must match exactly: neither case nor a trailing space is forgiven, and "Theme" is an
    // observable key, not a stored one.
    for (const char* other : {"", "showIntro", "AppTheme ", "Theme"}) {
        EXPECT_EQ(defaultsKeyFromRawValue(other), std::nullopt) << other;
    }
    // A key hashes as its name does, so the two hash values can be compared directly.
    EXPECT_EQ(std::hash<DefaultsKey>()(DefaultsKey::AppTheme),
              std::hash<std::string_view>()("AppTheme"));
    EXPECT_EQ(interfaceThemeIdentifierFromRawValue("dark"), std::nullopt);
    EXPECT_EQ(interfaceThemeIdentifierFromRawValue("Dark"), InterfaceThemeIdentifier::Dark);
}

TEST(SystemInfo, TheInstallerEnvironmentIsABoolText) {
    struct Case {
        const char* value;  // null: unset
        bool installer;
    };
    // Leading blanks, a sign and zeros are skipped, and the next character decides: 1 to 9, Y or T
    // in either case means true. Thus " +007" is decided by the 7 and "\t0009x" by the 9, while
    // "-0" and "00" have nothing left and "x1" stops at the x.
    const Case cases[] = {
        {nullptr, false}, {"", false},     {"0", false},      {"NO", false}, {"false", false},
        {"-0", false},    {"1", true},     {"YES", true},     {"yes", true}, {"true", true},
        {"T", true},      {" +007", true}, {"\t0009x", true}, {"00", false}, {"x1", false},
    };
    // The variable belongs to the whole process, so it is set or removed for each row and removed
    // again after the loop. Unset and empty are separate rows, hence the null check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            ::setenv("__OSINSTALL_ENVIRONMENT", c.value, 1);
        } else {
            ::unsetenv("__OSINSTALL_ENVIRONMENT");
        }
        EXPECT_EQ(SystemInfo::isOSInstallEnvironment(), c.installer);
        // Support is available exactly when this is not the installer environment.
        EXPECT_EQ(AppPreferences::isSupportAvailable(), !c.installer);
    }
    ::unsetenv("__OSINSTALL_ENVIRONMENT");
}

}  // namespace
}  // namespace app
