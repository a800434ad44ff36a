/*
 * Ties the introduction's check box to the stored preference and sends Continue on to the main
 * window controller.
 */
#include "app/shell/intro_view_controller.h"

#include "app/shell/main_window_controller.h"
#include "app/shell/screen_background.h"
#include "appkit/ns_button.h"
#include "appkit/ns_text_field.h"

namespace app {

IntroViewController::IntroViewController() : plat::NSViewController("IntroViewController") {
    defineOutlet("checkBox", &m_checkBox);
    defineOutlet("subCaption", &m_subCaption);
    defineAction("continuePressed:", [this](plat::NSObject* sender) { continuePressed(sender); });
}

IntroViewController::~IntroViewController() = default;

void IntroViewController::viewDidLoad() {
    // The box stores the choice itself: no action behind it.
    if (m_checkBox != nullptr) {
        // The binding works both ways: the box starts with the stored value, and each click writes
        // the new one back to AppPreferences.
        m_checkBox->bind(plat::NSValueBinding, &AppPreferences::shared(), "showIntro");
    }
}

void IntroViewController::continuePressed(plat::NSObject* sender) {
    mainWindowController().showResizeView(sender);
}

// Each outlet is tested on its own, so a layout lacking one still gets the rest of the theme.
void IntroViewController::interfaceThemeUpdated() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    applyScreenBackground(*this, theme);
    if (m_subCaption != nullptr) {
        m_subCaption->setTextColor(theme.subCaptionColor());
    }
    if (m_checkBox != nullptr) {
        m_checkBox->setAppearance(theme.sheetAppearance());
    }
}

}  // namespace app
