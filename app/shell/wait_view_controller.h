// The screen shown while the main window waits for the helper to become
// idle.
#pragma once

#include "app/ui/app_preferences.h"
#include "appkit/ns_window.h"

namespace app {

class ColoredView;

class WaitViewController : public plat::NSViewController, public InterfaceThemeUpdateObserver {
public:
    WaitViewController();
    ~WaitViewController() override;

    ColoredView* backgroundView() const { return m_backgroundView; }
    void interfaceThemeUpdated() override;

private:
    ColoredView* m_backgroundView = nullptr;
};

}  // namespace app
