#include "app/shell/recovery_success_controller.h"

#include "app/shell/main_window_controller.h"
#include "app/shell/screen_background.h"

namespace app {

RecoverySuccessController::RecoverySuccessController()
    : plat::NSViewController("RecoverySuccessController") {
    defineAction("donePressed:", [this](plat::NSObject* sender) { donePressed(sender); });
}

RecoverySuccessController::~RecoverySuccessController() = default;

void RecoverySuccessController::donePressed(plat::NSObject* sender) {
    mainWindowController().showResizeView(sender);
}

void RecoverySuccessController::interfaceThemeUpdated() {
    applyScreenBackground(*this, AppPreferences::shared().currentTheme());
}

}  // namespace app
