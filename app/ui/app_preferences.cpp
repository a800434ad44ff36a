/*
 * Reads and writes each setting straight through the user-defaults store, with a fallback chosen
 * in code when nothing is stored; no setting is cached in the object. Theme lookup goes from the
 * stored text to an identifier to one of two shared InterfaceTheme objects. Theme news reaches two
 * audiences: key-value observers of "Theme", through the will- and did-change calls, and the
 * registered InterfaceThemeUpdateObserver list, through notifyObservers. A list of live
 * preferences objects lets a dying observer take itself off each of them.
 */
#include "app/ui/app_preferences.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "app/ui/system_info.h"

namespace app {

namespace {

// Indexed by the numeric value of DefaultsKey, so the order must follow the enum: AppTheme is 3
// and its text sits at index 3. A new key needs its text at the same position. The texts are also
// the names values are stored under, so changing one leaves the values already saved under the old
// name unread.
constexpr std::array<std::string_view, 11> kKeyNames = {
    "AgreementAccepted",      "ShowIntro",         "EnableStatistics",        "AppTheme",
    "HideBatteryWarning",     "AnalyticsDisabled", "UpdateCheckDisabled",     "LastUpdateCheckDate",
    "ShowUnpublishedUpdates", "SkippedUpdates",    "SkipFullDiskAccessCheck",
};

std::string Key(DefaultsKey key) {
    return std::string(rawValue(key));
}

}  // namespace

std::string_view rawValue(DefaultsKey key) {
    // The key must be a declared enumerator, as operator[] does no range check.
    return kKeyNames[size_t(key)];
}

// The inverse of rawValue: the matching index is the enumerator's value, so "SkippedUpdates",
// found at 9, becomes DefaultsKey(9). The match is exact, including case.
std::optional<DefaultsKey> defaultsKeyFromRawValue(std::string_view raw) {
    for (size_t i = 0; i < kKeyNames.size(); ++i) {
        if (kKeyNames[i] == raw) {
            return DefaultsKey(i);
        }
    }
    return std::nullopt;
}

// These texts are what setUserTheme stores, so they must stay the ones
// interfaceThemeIdentifierFromRawValue accepts, or a saved choice would no longer be read back.
std::string_view rawValue(InterfaceThemeIdentifier identifier) {
    return identifier == InterfaceThemeIdentifier::Light ? "Light" : "Dark";
}

std::optional<InterfaceThemeIdentifier> interfaceThemeIdentifierFromRawValue(std::string_view raw) {
    if (raw == "Light") {
        return InterfaceThemeIdentifier::Light;
    }
    if (raw == "Dark") {
        return InterfaceThemeIdentifier::Dark;
    }
    return std::nullopt;
}

// ---- InterfaceTheme

namespace {

using plat::NSColor;

// Takes components from 0 to 255. The divisor is floating point on purpose of the result: 114 /
// 255.0 is about 0.447, while integer division would give 0.
NSColor Rgb(int r, int g, int b, double a = 1.0) {
    return NSColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, a);
}

// Scales like Rgb but builds the colour in the calibrated space, so swapping one helper for the
// other can change the shade for the same numbers.
NSColor CalibratedRgb(int r, int g, int b, double a = 1.0) {
    return NSColor::colorWithCalibratedRed(r / 255.0, g / 255.0, b / 255.0, a);
}

}  // namespace

InterfaceTheme::InterfaceTheme(InterfaceThemeIdentifier identifier)
    : m_identifier(identifier),
      m_sheetAppearance(plat::NSAppearance::appearanceNamed(
          identifier == InterfaceThemeIdentifier::Light ? plat::NSAppearanceNameVibrantLight
                                                        : plat::NSAppearanceNameVibrantDark)),
      m_isLightTheme(identifier == InterfaceThemeIdentifier::Light) {
    if (m_isLightTheme) {
        m_toolbarBackground = NSColor::colorWithCalibratedWhite(245 / 255.0, 1.0);
        m_subCaptionColor = CalibratedRgb(66, 80, 93);
        m_ownLabelColor = NSColor::blackColor();
        // Points into this same object, so a copied theme would still refer to the original's
        // colour; the deleted copy operations rule that out.
        m_labelColor = &m_ownLabelColor;
        m_sheetContentColor = NSColor::whiteColor();
        m_sheetFooterColor = NSColor::colorWithWhite(242 / 255.0, 1.0);
        m_backgroundColor = NSColor::whiteColor();
        m_fontSmoothingBackgroundColor = NSColor::whiteColor();
        m_linkColor = Rgb(0, 114, 248);
    } else {
        m_toolbarBackground = Rgb(78, 98, 115);
        m_subCaptionColor = NSColor::colorWithCalibratedWhite(1.0, 0.9);
        // In this branch m_ownLabelColor keeps its default value and is not used.
        m_labelColor = &m_subCaptionColor;
        m_sheetContentColor = Rgb(67, 83, 98);
        m_sheetFooterColor = Rgb(63, 78, 93);
        // BackgroundView passes the same four numbers to colorWithRed for its tint, so a change
        // here does not reach that view.
        m_backgroundColor = CalibratedRgb(90, 160, 255, 0.2);
        m_fontSmoothingBackgroundColor = NSColor::colorWithCalibratedWhite(0.0, 0.5);
        m_linkColor = Rgb(0, 136, 246);
    }
}

const InterfaceTheme& InterfaceTheme::light() {
    // Initialised once even if first calls race, and never deleted, so references and the pointers
    // userTheme hands out stay valid until the process ends.
    static const auto* theme = new InterfaceTheme(InterfaceThemeIdentifier::Light);
    return *theme;
}

const InterfaceTheme& InterfaceTheme::dark() {
    static const auto* theme = new InterfaceTheme(InterfaceThemeIdentifier::Dark);
    return *theme;
}

const InterfaceTheme& InterfaceTheme::withIdentifier(InterfaceThemeIdentifier identifier) {
    return identifier == InterfaceThemeIdentifier::Light ? light() : dark();
}

// ---- AppPreferences

namespace {

// The preferences objects alive, for observers that go away registered.
std::vector<AppPreferences*>& Instances() {
    // Never freed, so an observer destroyed during static destruction can still walk the list.
    static auto* all = new std::vector<AppPreferences*>;
    return *all;
}

}  // namespace

// An observer may be registered with several preferences objects, so each live one is asked; those
// that do not know it ignore the call. The derived part is already gone here, which is fine
// because removal only compares the pointer.
InterfaceThemeUpdateObserver::~InterfaceThemeUpdateObserver() {
    for (AppPreferences* prefs : Instances()) {
        prefs->removeThemeUpdateObserver(this);
    }
}

AppPreferences& AppPreferences::shared() {
    static auto* preferences = new AppPreferences(plat::NSUserDefaults::standardUserDefaults());
    return *preferences;
}

bool AppPreferences::isSupportAvailable() {
    return !SystemInfo::isOSInstallEnvironment();
}

// Keeps a reference to the defaults, so they must outlive this object.
AppPreferences::AppPreferences(plat::NSUserDefaults& defaults) : m_defaults(defaults) {
    Instances().push_back(this);
    struct BoolKey {
        // What is reported while nothing is stored. It must agree with the fallback in the
        // matching getter, such as true in showIntro, or a bound control and the code would see
        // different values.
        const char* name;
        DefaultsKey key;
        bool absent;
    };
    // The bindable settings.
    for (BoolKey k : {BoolKey{"showIntro", DefaultsKey::ShowIntro, true},
                      BoolKey{"enableStatistics", DefaultsKey::EnableStatistics, true},
                      BoolKey{"hideBatteryWarning", DefaultsKey::HideBatteryWarning, false}}) {
        // Both closures copy k, since the loop variable is gone by the time they run.
        defineKey(
            k.name, [this, k] { return QVariant(boolSetting(k.key, k.absent)); },
            [this, k](const QVariant& v) { m_defaults.setBool(v.toBool(), Key(k.key)); });
    }
    defineKey(
        "agreementAccepted", [this] { return QVariant(agreementAccepted()); },
        [this](const QVariant& v) {
            m_defaults.setBool(v.toBool(), Key(DefaultsKey::AgreementAccepted));
        });

    // The closure captures this, so the token is kept for the destructor to end the subscription.
    // Delivery is on the main queue, so theme observers are called there for a system change.
    m_systemThemeToken = plat::NSDistributedNotificationCenter::defaultCenter().addObserverForName(
        themeChangedNotification, std::nullopt, plat::dispatch_get_main_queue(),
        [this](const plat::NSNotification&) { systemThemeChanged(); });
}

AppPreferences::~AppPreferences() {
    auto& all = Instances();
    // Leaving the list keeps observers destroyed later from calling into a dead preferences
    // object.
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    plat::NSDistributedNotificationCenter::defaultCenter().removeObserver(m_systemThemeToken);
}

// The fallback applies only when the store yields no value: a stored false for ShowIntro gives
// false, although its fallback is true.
bool AppPreferences::boolSetting(DefaultsKey key, bool absent) const {
    return m_defaults.boolValue(Key(key)).value_or(absent);
}

bool AppPreferences::agreementAccepted() const {
    // Only a stored acceptance counts: the agreement is shown until then.
    return boolSetting(DefaultsKey::AgreementAccepted, false);
}

void AppPreferences::setAgreementAccepted(bool value) {
    // The write runs inside changeValueForKey so that observers of the key hear of it. The
    // observed key starts in lower case, "agreementAccepted", while the stored one is
    // "AgreementAccepted"; the two are not interchangeable.
    changeValueForKey("agreementAccepted",
                      [&] { m_defaults.setBool(value, Key(DefaultsKey::AgreementAccepted)); });
}

bool AppPreferences::showIntro() const {
    return boolSetting(DefaultsKey::ShowIntro, true);
}

void AppPreferences::setShowIntro(bool value) {
    changeValueForKey("showIntro", [&] { m_defaults.setBool(value, Key(DefaultsKey::ShowIntro)); });
}

// On until a false is stored. AnalyticsDisabled is a separate key with the opposite sense, and
// neither getter looks at the other.
bool AppPreferences::enableStatistics() const {
    return boolSetting(DefaultsKey::EnableStatistics, true);
}

void AppPreferences::setEnableStatistics(bool value) {
    changeValueForKey("enableStatistics",
                      [&] { m_defaults.setBool(value, Key(DefaultsKey::EnableStatistics)); });
}

bool AppPreferences::hideBatteryWarning() const {
    return boolSetting(DefaultsKey::HideBatteryWarning, false);
}

void AppPreferences::setHideBatteryWarning(bool value) {
    changeValueForKey("hideBatteryWarning",
                      [&] { m_defaults.setBool(value, Key(DefaultsKey::HideBatteryWarning)); });
}

void AppPreferences::addThemeUpdateObserver(InterfaceThemeUpdateObserver* observer) {
    // Refusing duplicates matters for removal, which erases a single entry: a second one would
    // remain after the observer was destroyed.
    if (!observer || std::find(m_themeUpdateObservers.begin(), m_themeUpdateObservers.end(),
                               observer) != m_themeUpdateObservers.end()) {
        return;
    }
    m_themeUpdateObservers.push_back(observer);
    // Called after registration, so an observer that removes itself from within this first call
    // really ends up off the list.
    observer->interfaceThemeUpdated();
}

void AppPreferences::removeThemeUpdateObserver(InterfaceThemeUpdateObserver* observer) {
    auto it = std::find(m_themeUpdateObservers.begin(), m_themeUpdateObservers.end(), observer);
    if (it != m_themeUpdateObservers.end()) {
        m_themeUpdateObservers.erase(it);
    }
}

bool AppPreferences::analyticsDisabled() const {
    return boolSetting(DefaultsKey::AnalyticsDisabled, false);
}

// A plain write with no change notice: this setting is not among the keys the constructor defines.
void AppPreferences::setAnalyticsDisabled(bool value) {
    m_defaults.setBool(value, Key(DefaultsKey::AnalyticsDisabled));
}

bool AppPreferences::updateCheckDisabled() const {
    return boolSetting(DefaultsKey::UpdateCheckDisabled, false);
}

void AppPreferences::setUpdateCheckDisabled(bool value) {
    m_defaults.setBool(value, Key(DefaultsKey::UpdateCheckDisabled));
}

std::optional<plat::CFAbsoluteTime> AppPreferences::lastUpdateCheckDate() const {
    return m_defaults.dateValue(Key(DefaultsKey::LastUpdateCheckDate));
}

void AppPreferences::setLastUpdateCheckDate(std::optional<plat::CFAbsoluteTime> value) {
    if (value) {
        m_defaults.setDate(*value, Key(DefaultsKey::LastUpdateCheckDate));
    } else {
        m_defaults.removeObjectForKey(Key(DefaultsKey::LastUpdateCheckDate));
    }
}

// The class has no setter for this, so it is changed in the defaults themselves.
bool AppPreferences::showUnpublishedUpdates() const {
    return boolSetting(DefaultsKey::ShowUnpublishedUpdates, false);
}

// A missing array and an empty one both give an empty set, and repeats collapse: a stored b, a, b
// reads as a, b.
std::set<std::string> AppPreferences::skippedUpdates() const {
    auto stored = m_defaults.stringArrayValue(Key(DefaultsKey::SkippedUpdates));
    return stored ? std::set<std::string>(stored->begin(), stored->end()) : std::set<std::string>();
}

void AppPreferences::setSkippedUpdates(const std::set<std::string>& versions) {
    // A set of texts iterates in ascending byte order, which for UTF-8 is
    // the order of the characters: the array goes out sorted.
    m_defaults.setStringArray(std::vector<std::string>(versions.begin(), versions.end()),
                              Key(DefaultsKey::SkippedUpdates));
}

bool AppPreferences::skipFullDiskAccessCheck() const {
    return boolSetting(DefaultsKey::SkipFullDiskAccessCheck, false);
}

// A stored text other than "Light" or "Dark" counts as no choice, so currentTheme then follows the
// system. The result points to a shared theme that the caller must not delete.
const InterfaceTheme* AppPreferences::userTheme() const {
    auto stored = m_defaults.stringValue(Key(DefaultsKey::AppTheme));
    auto identifier = stored ? interfaceThemeIdentifierFromRawValue(*stored)
                             : std::optional<InterfaceThemeIdentifier>();
    return identifier ? &InterfaceTheme::withIdentifier(*identifier) : nullptr;
}

void AppPreferences::setUserTheme(const InterfaceTheme* theme) {
    const std::string key(themeKeyPath);
    // Has to come before the write: valueForKey computes "Theme" from the store, so the old value
    // can be read only until then.
    willChangeValueForKey(key);
    if (theme) {
        m_defaults.setString(rawValue(theme->identifier()), Key(DefaultsKey::AppTheme));
    } else {
        m_defaults.removeObjectForKey(Key(DefaultsKey::AppTheme));
    }
    didChangeValueForKey(key);
    // The store must already hold the choice here, because observers fetch the theme through
    // currentTheme. There is no test for an unchanged theme, so setting the same one again
    // notifies again.
    notifyObservers();
}

const InterfaceTheme& AppPreferences::systemTheme() const {
    // Opened anew at each call, with no result kept here. An absent style compares unequal to
    // "Dark" and so gives the light theme.
    plat::NSUserDefaults global{std::string(plat::NSGlobalDomain)};
    return global.stringValue("AppleInterfaceStyle") == "Dark" ? InterfaceTheme::dark()
                                                               : InterfaceTheme::light();
}

// The user's choice wins outright: with "Light" stored and a dark system, the result is light.
const InterfaceTheme& AppPreferences::currentTheme() const {
    const InterfaceTheme* chosen = userTheme();
    return chosen ? *chosen : systemTheme();
}

// Runs even when the user has chosen a theme; observers are then told although currentTheme gives
// the same answer as before.
void AppPreferences::systemThemeChanged() {
    std::puts("theme changed");
    // Output to a pipe or file is normally buffered, so the flush makes the line appear at once.
    std::fflush(stdout);
    const std::string key(themeKeyPath);
    willChangeValueForKey(key);
    notifyObservers();
    didChangeValueForKey(key);
}

void AppPreferences::notifyObservers() {
    // An observer may remove itself (or another) while it is told: each is
    // called only while it is still registered.
    const std::vector<InterfaceThemeUpdateObserver*> snapshot = m_themeUpdateObservers;
    // With A, B and C registered, if A removes B, the search below skips B and C is still called.
    // An observer added meanwhile is not in the snapshot, but addThemeUpdateObserver has already
    // called it.
    for (InterfaceThemeUpdateObserver* observer : snapshot) {
        if (std::find(m_themeUpdateObservers.begin(), m_themeUpdateObservers.end(), observer) !=
            m_themeUpdateObservers.end()) {
            observer->interfaceThemeUpdated();
        }
    }
}

QVariant AppPreferences::valueForKey(const std::string& key) {
    // Must be tested before the base is asked, as the constructor defines no "Theme" key.
    if (key == themeKeyPath) {
        return QString::fromUtf8(rawValue(currentTheme().identifier()).data(),
                                 qsizetype(rawValue(currentTheme().identifier()).size()));
    }
    return plat::NSObject::valueForKey(key);
}

}  // namespace app
