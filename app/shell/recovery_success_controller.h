// The bootable-media success screen; Done goes back to the resize screen.
#pragma once

#include "app/ui/app_preferences.h"
#include "appkit/ns_window.h"

namespace app {

class RecoverySuccessController : public plat::NSViewController,
                                  public InterfaceThemeUpdateObserver {
public:
    RecoverySuccessController();
    ~RecoverySuccessController() override;

    void donePressed(plat::NSObject* sender);
    void interfaceThemeUpdated() override;
};

}  // namespace app
