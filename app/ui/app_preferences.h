// The application's settings over its user defaults, and the interface
// theme in force: the one the user chose, else the one matching the
// system's appearance.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "appkit/ns_color.h"
#include "appkit/ns_notification_center.h"
#include "appkit/ns_object.h"
#include "appkit/ns_user_defaults.h"
#include "cf/cf_date.h"

namespace app {

// The user-defaults keys; each one's raw value is its name.
enum class DefaultsKey {
    AgreementAccepted,
    ShowIntro,
    EnableStatistics,
    AppTheme,
    HideBatteryWarning,
    AnalyticsDisabled,
    UpdateCheckDisabled,
    LastUpdateCheckDate,
    ShowUnpublishedUpdates,
    SkippedUpdates,
    SkipFullDiskAccessCheck,
};
std::string_view rawValue(DefaultsKey key);
// Nothing for a text that names no key.
std::optional<DefaultsKey> defaultsKeyFromRawValue(std::string_view raw);

enum class InterfaceThemeIdentifier { Light, Dark };
std::string_view rawValue(InterfaceThemeIdentifier identifier);
std::optional<InterfaceThemeIdentifier> interfaceThemeIdentifierFromRawValue(std::string_view raw);

// One theme's appearance and colours, fixed at creation. Exactly two exist.
class InterfaceTheme {
public:
    static const InterfaceTheme& light();
    static const InterfaceTheme& dark();
    static const InterfaceTheme& withIdentifier(InterfaceThemeIdentifier identifier);

    InterfaceThemeIdentifier identifier() const { return m_identifier; }
    const plat::NSAppearance& sheetAppearance() const { return m_sheetAppearance; }
    const plat::NSColor& toolbarBackground() const { return m_toolbarBackground; }
    const plat::NSColor& subCaptionColor() const { return m_subCaptionColor; }
    bool isLightTheme() const { return m_isLightTheme; }
    // The dark theme's is its subCaptionColor, the same object.
    const plat::NSColor& labelColor() const { return *m_labelColor; }
    const plat::NSColor& sheetContentColor() const { return m_sheetContentColor; }
    const plat::NSColor& sheetFooterColor() const { return m_sheetFooterColor; }
    const plat::NSColor& backgroundColor() const { return m_backgroundColor; }
    const plat::NSColor& fontSmoothingBackgroundColor() const {
        return m_fontSmoothingBackgroundColor;
    }
    const plat::NSColor& linkColor() const { return m_linkColor; }

    InterfaceTheme(const InterfaceTheme&) = delete;
    InterfaceTheme& operator=(const InterfaceTheme&) = delete;

private:
    explicit InterfaceTheme(InterfaceThemeIdentifier identifier);

    InterfaceThemeIdentifier m_identifier;
    plat::NSAppearance m_sheetAppearance;
    plat::NSColor m_toolbarBackground;
    plat::NSColor m_subCaptionColor;
    bool m_isLightTheme;
    plat::NSColor m_ownLabelColor;
    const plat::NSColor* m_labelColor;
    plat::NSColor m_sheetContentColor;
    plat::NSColor m_sheetFooterColor;
    plat::NSColor m_backgroundColor;
    plat::NSColor m_fontSmoothingBackgroundColor;
    plat::NSColor m_linkColor;
};

// Told when the theme may have changed; reads AppPreferences::currentTheme
// itself. An observer removes itself when it closes; one destroyed while
// still registered leaves every list it is on, so none names freed memory.
class InterfaceThemeUpdateObserver {
public:
    virtual ~InterfaceThemeUpdateObserver();
    virtual void interfaceThemeUpdated() = 0;
};

class AppPreferences : public plat::NSObject {
public:
    // The key path whose value is the current theme's identifier text.
    static constexpr std::string_view themeKeyPath = "Theme";
    static constexpr std::string_view themeChangedNotification =
        "AppleInterfaceThemeChangedNotification";

    // Made on first use (once, even when first calls race), never freed;
    // over the standard user defaults.
    static AppPreferences& shared();
    // The negation of SystemInfo::isOSInstallEnvironment, at every call.
    static bool isSupportAvailable();

    // Over other defaults (tests). Subscribes to the system's appearance
    // changes as the shared object does, for its lifetime.
    explicit AppPreferences(plat::NSUserDefaults& defaults);
    ~AppPreferences() override;

    // The stored Bool, false when none is stored (not yet accepted).
    bool agreementAccepted() const;
    void setAgreementAccepted(bool value);
    bool showIntro() const;
    void setShowIntro(bool value);
    bool enableStatistics() const;
    void setEnableStatistics(bool value);
    bool hideBatteryWarning() const;
    void setHideBatteryWarning(bool value);

    // Appends an observer not yet registered and calls it at once; a
    // registered one is left as it is.
    virtual void addThemeUpdateObserver(InterfaceThemeUpdateObserver* observer);
    // Removes the observer's entry; an unknown one is ignored.
    virtual void removeThemeUpdateObserver(InterfaceThemeUpdateObserver* observer);
    virtual bool analyticsDisabled() const;
    virtual void setAnalyticsDisabled(bool value);
    virtual bool updateCheckDisabled() const;
    virtual void setUpdateCheckDisabled(bool value);
    // Nothing removes the key.
    virtual std::optional<plat::CFAbsoluteTime> lastUpdateCheckDate() const;
    virtual void setLastUpdateCheckDate(std::optional<plat::CFAbsoluteTime> value);
    virtual bool showUnpublishedUpdates() const;
    // Stored as an array in ascending text order.
    virtual std::set<std::string> skippedUpdates() const;
    virtual void setSkippedUpdates(const std::set<std::string>& versions);
    virtual bool skipFullDiskAccessCheck() const;
    // The chosen theme ("AppTheme" is "Light" or "Dark"), else null.
    virtual const InterfaceTheme* userTheme() const;
    // Null removes the choice. Framed by the will- and did-change of
    // "Theme"; the observers run after the did-change.
    virtual void setUserTheme(const InterfaceTheme* theme);
    // Dark when the global "AppleInterfaceStyle" is the text "Dark".
    virtual const InterfaceTheme& systemTheme() const;
    virtual const InterfaceTheme& currentTheme() const;

    // The system switched appearance: "theme changed" on standard output,
    // then the observers between the will- and did-change of "Theme".
    void systemThemeChanged();

    // "Theme" answers the current theme's identifier text ("Light" or
    // "Dark"); other keys go to the base.
    QVariant valueForKey(const std::string& key) override;

    plat::NSUserDefaults& defaults() const { return m_defaults; }
    const std::vector<InterfaceThemeUpdateObserver*>& themeUpdateObservers() const {
        return m_themeUpdateObservers;
    }

private:
    bool boolSetting(DefaultsKey key, bool absent) const;
    void notifyObservers();

    std::vector<InterfaceThemeUpdateObserver*> m_themeUpdateObservers;
    plat::NSUserDefaults& m_defaults;
    plat::NSObserverToken m_systemThemeToken = 0;
};

}  // namespace app

// A key hashes as its raw value.
template <>
struct std::hash<app::DefaultsKey> {
    size_t operator()(app::DefaultsKey key) const noexcept {
        return std::hash<std::string_view>()(app::rawValue(key));
    }
};
