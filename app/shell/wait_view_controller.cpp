/*
 * Paints the wait screen in the colors of the current interface theme whenever a theme update is
 * reported.
 */
#include "app/shell/wait_view_controller.h"

#include "app/shell/screen_background.h"
#include "app/ui/colored_view.h"

namespace app {

WaitViewController::WaitViewController() : plat::NSViewController("WaitViewController") {
    defineOutlet("backgroundView", &m_backgroundView);
}

WaitViewController::~WaitViewController() = default;

void WaitViewController::interfaceThemeUpdated() {
    // Until the outlet is connected there is no view to paint, so an earlier update has no effect.
    if (m_backgroundView == nullptr) {
        return;
    }
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    applyScreenBackground(*this, theme);
    m_backgroundView->setBackgroundColor(theme.backgroundColor());
    m_backgroundView->setCustomFontSmoothingBackgroundColor(theme.fontSmoothingBackgroundColor());
}

}  // namespace app
