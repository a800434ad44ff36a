// The General pane of the preferences window: the interface theme (follow
// the system, light or dark) and the analytics opt-out.
#pragma once

#include <string>

#include "app/shell/preferences_window_content_view_controller.h"
#include "app/ui/app_preferences.h"
#include "app/ui/colored_view.h"
#include "appkit/ns_button.h"
#include "appkit/ns_color.h"
#include "appkit/ns_image_view.h"

namespace app {

class GeneralPreferencesViewController : public PreferencesWindowContentViewController,
                                         public InterfaceThemeUpdateObserver {
public:
    // The view loads from the layout "GeneralPreferencesViewController".
    GeneralPreferencesViewController();
    ~GeneralPreferencesViewController() override;

    std::string nibName() const override { return "GeneralPreferencesViewController"; }

    // A theme observer while the view is in the window.
    void viewDidLoad() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;

    // One radio button on by "AppTheme", the check box on unless
    // "AnalyticsDisabled".
    void reloadPreferences() override;
    // Actions "themeButtonAction:" (the three radio buttons) and
    // "analyticsAction:" (the check box).
    virtual void themeButtonAction(plat::NSObject* sender);
    virtual void analyticsAction(plat::NSObject* sender);
    // The footer, the text colour and the buttons' titles from the current
    // theme.
    void interfaceThemeUpdated() override;

    // Outlets (the layout's objects; null before the view loads).
    plat::NSImageView* themeImageView() const { return m_themeImageView; }
    plat::NSButton* systemThemeButton() const { return m_systemThemeButton; }
    plat::NSButton* lightThemeButton() const { return m_lightThemeButton; }
    plat::NSButton* darkThemeButton() const { return m_darkThemeButton; }
    plat::NSButton* analyticsCheckBox() const { return m_analyticsCheckBox; }
    ColoredView* footerView() const { return m_footerView; }

    // Observable key "textColor": the colour of the pane's texts.
    plat::NSColor textColor() const { return m_textColor; }
    void setTextColor(const plat::NSColor& color);
    // Key "supportAvailable": false inside the macOS installer environment;
    // fixed at creation.
    bool supportAvailable() const { return m_supportAvailable; }

private:
    plat::NSImageView* m_themeImageView = nullptr;
    plat::NSButton* m_systemThemeButton = nullptr;
    plat::NSButton* m_lightThemeButton = nullptr;
    plat::NSButton* m_darkThemeButton = nullptr;
    plat::NSButton* m_analyticsCheckBox = nullptr;
    ColoredView* m_footerView = nullptr;
    plat::NSColor m_textColor;
    bool m_supportAvailable;
};

// Gives the whole of the button's attributed title the foreground colour,
// its other attributes kept.
void applyTitleColor(plat::NSButton* button, const plat::NSColor& color);

}  // namespace app
