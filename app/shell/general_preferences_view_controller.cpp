/*
 * Builds the General pane, takes its clicks and keeps its colours in step with the interface
 * theme. Clicks go outward: the radio buttons set the user theme in AppPreferences, and the check
 * box goes through EventLogger. State comes back by two paths: reloadPreferences sets the buttons
 * from the stored choices, while interfaceThemeUpdated repaints footer, text colour and titles
 * from the current theme. The second path works only while the pane is registered as a theme
 * observer, so the registration follows the view's appearing and disappearing.
 */
#include "app/shell/general_preferences_view_controller.h"

#include "app/events/event_logger.h"
#include "appkit/ns_attributed_string.h"

namespace app {

// Works on a copy of the title and sets it back as a whole. A null button is passed over, so
// callers can hand in outlets without checking them.
void applyTitleColor(plat::NSButton* button, const plat::NSColor& color) {
    if (button == nullptr) {
        return;
    }
    plat::NSMutableAttributedString title(button->attributedTitle());
    title.addAttribute(plat::NSForegroundColorAttributeName, QVariant::fromValue(color),
                       plat::NSRange{0, title.length()});
    button->setAttributedTitle(title);
}

// Outlets are registered by the address of their members, which stay null until the layout is
// loaded. The lambdas capture this, so the keys and actions must not be used after the controller
// is gone.
GeneralPreferencesViewController::GeneralPreferencesViewController()
    : PreferencesWindowContentViewController("GeneralPreferencesViewController"),
      m_textColor(plat::NSColor::controlTextColor()),
      m_supportAvailable(AppPreferences::isSupportAvailable()) {
    defineOutlet("themeImageView", &m_themeImageView);
    defineOutlet("systemThemeButton", &m_systemThemeButton);
    defineOutlet("lightThemeButton", &m_lightThemeButton);
    defineOutlet("darkThemeButton", &m_darkThemeButton);
    defineOutlet("analyticsCheckBox", &m_analyticsCheckBox);
    defineOutlet("footerView", &m_footerView);
    defineKey(
        "textColor", [this] { return QVariant::fromValue(m_textColor); },
        [this](const QVariant& v) { setTextColor(v.value<plat::NSColor>()); });
    defineKey("supportAvailable", [this] { return QVariant(m_supportAvailable); });
    defineAction("themeButtonAction:",
                 [this](plat::NSObject* sender) { themeButtonAction(sender); });
    defineAction("analyticsAction:", [this](plat::NSObject* sender) { analyticsAction(sender); });
}

// Covers a pane destroyed while still observing; otherwise AppPreferences would keep a pointer to
// a dead object.
GeneralPreferencesViewController::~GeneralPreferencesViewController() {
    AppPreferences::shared().removeThemeUpdateObserver(this);
}

void GeneralPreferencesViewController::viewDidLoad() {
    PreferencesWindowContentViewController::viewDidLoad();
    AppPreferences::shared().addThemeUpdateObserver(this);
}

void GeneralPreferencesViewController::viewWillAppear() {
    PreferencesWindowContentViewController::viewWillAppear();
    // Back in the window after another pane: follow the theme again (and
    // take up a change made meanwhile).
    AppPreferences::shared().addThemeUpdateObserver(this);
}

void GeneralPreferencesViewController::viewWillDisappear() {
    AppPreferences::shared().removeThemeUpdateObserver(this);
    PreferencesWindowContentViewController::viewWillDisappear();
}

// The assignment runs inside changeValueForKey so that whatever observes "textColor" hears of it;
// writing m_textColor directly would leave those texts in the old colour.
void GeneralPreferencesViewController::setTextColor(const plat::NSColor& color) {
    changeValueForKey("textColor", [&] { m_textColor = color; });
}

void GeneralPreferencesViewController::reloadPreferences() {
    AppPreferences& preferences = AppPreferences::shared();
    const InterfaceTheme* chosen = preferences.userTheme();
    // Themes are compared by address, as light and dark are single shared objects. The system
    // button is the default, so a null theme turns it on and the other two off.
    plat::NSButton* on = m_systemThemeButton;
    if (chosen == &InterfaceTheme::dark()) {
        on = m_darkThemeButton;
    } else if (chosen == &InterfaceTheme::light()) {
        on = m_lightThemeButton;
    }
    for (plat::NSButton* button : {m_lightThemeButton, m_darkThemeButton, m_systemThemeButton}) {
        if (button != nullptr) {
            button->setState(button == on ? plat::NSControlStateValueOn
                                          : plat::NSControlStateValueOff);
        }
    }
    if (m_analyticsCheckBox != nullptr) {
        // The stored flag is the opt-out and the box shows the opt-in, hence the inversion:
        // analyticsDisabled true gives Off.
        m_analyticsCheckBox->setState(preferences.analyticsDisabled()
                                          ? plat::NSControlStateValueOff
                                          : plat::NSControlStateValueOn);
    }
}

void GeneralPreferencesViewController::themeButtonAction(plat::NSObject* sender) {
    // Null means following the system, and it stays so for every sender but the light and dark
    // buttons. The null tests matter: without them a null sender would equal an unconnected outlet
    // and pick the light theme.
    const InterfaceTheme* theme = nullptr;
    if (sender != nullptr && sender == m_lightThemeButton) {
        theme = &InterfaceTheme::light();
    } else if (sender != nullptr && sender == m_darkThemeButton) {
        theme = &InterfaceTheme::dark();
    }
    AppPreferences::shared().setUserTheme(theme);
}

void GeneralPreferencesViewController::analyticsAction(plat::NSObject*) {
    // A missing check box counts as unticked, so analytics are then stored as disabled.
    EventLogger::setAnalyticsEnabled(m_analyticsCheckBox != nullptr &&
                                     m_analyticsCheckBox->state() == plat::NSControlStateValueOn);
}

void GeneralPreferencesViewController::interfaceThemeUpdated() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    if (m_footerView != nullptr) {
        m_footerView->setBackgroundColor(theme.sheetFooterColor());
        m_footerView->setCustomFontSmoothingBackgroundColor(theme.backgroundColor());
    }
    // Must come before the loop, which colours the titles with m_textColor.
    setTextColor(theme.labelColor());
    for (plat::NSButton* button :
         {m_systemThemeButton, m_lightThemeButton, m_darkThemeButton, m_analyticsCheckBox}) {
        applyTitleColor(button, m_textColor);
    }
}

}  // namespace app
