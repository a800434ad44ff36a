// The bootable-media failure screen: what failed, and Retry, Cancel and
// Support.
#pragma once

#include <string>

#include "app/ui/app_preferences.h"
#include "appkit/ns_window.h"

namespace app {

class RecoveryFailController : public plat::NSViewController, public InterfaceThemeUpdateObserver {
public:
    RecoveryFailController();
    ~RecoveryFailController() override;

    // Observable key "error": the text shown.
    const std::string& error() const { return m_error; }
    void setError(std::string error);

    void onRetryPressed(plat::NSObject* sender);
    void onCancelPressed(plat::NSObject* sender);
    void onSupportPressed(plat::NSObject* sender);
    void interfaceThemeUpdated() override;

private:
    std::string m_error;
};

}  // namespace app
