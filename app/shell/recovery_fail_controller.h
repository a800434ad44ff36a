// The bootable-media failure screen: the helper's text, and Retry, Cancel
// and Support.
#pragma once

#include <string>

#include "app/ui/app_preferences.h"
#include "appkit/ns_color.h"
#include "appkit/ns_window.h"

namespace app {

class RecoveryFailController : public plat::NSViewController, public InterfaceThemeUpdateObserver {
public:
    // The error is empty until the main window sets it.
    RecoveryFailController();
    ~RecoveryFailController() override;

    // Observable key "error": the text shown, as the helper gave it.
    const std::string& error() const { return m_error; }
    void setError(std::string error);
    // Observable key "textColor" (black until a theme is applied).
    plat::NSColor textColor() const { return m_textColor; }
    void setTextColor(const plat::NSColor& color);

    // Retry: a new target screen; Cancel: the resize screen; Support: the
    // "Failure" event when analytics are on, then customer support.
    void onRetryPressed(plat::NSObject* sender);
    void onCancelPressed(plat::NSObject* sender);
    void onSupportPressed(plat::NSObject* sender);
    void interfaceThemeUpdated() override;

private:
    std::string m_error;
    plat::NSColor m_textColor = plat::NSColor::blackColor();
};

}  // namespace app
