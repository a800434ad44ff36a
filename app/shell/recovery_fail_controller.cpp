#include "app/shell/recovery_fail_controller.h"

#include <QString>
#include "app/shell/screen_background.h"

#include "app/shell/main_window_controller.h"

namespace app {

RecoveryFailController::RecoveryFailController()
    : plat::NSViewController("RecoveryFailController") {
    defineKey("error", [this] { return QVariant(QString::fromStdString(m_error)); });
    defineAction("onRetryPressed:", [this](plat::NSObject* sender) { onRetryPressed(sender); });
    defineAction("onCancelPressed:", [this](plat::NSObject* sender) { onCancelPressed(sender); });
    defineAction("onSupportPressed:", [this](plat::NSObject* sender) { onSupportPressed(sender); });
}

RecoveryFailController::~RecoveryFailController() = default;

void RecoveryFailController::setError(std::string error) {
    changeValueForKey("error", [&] { m_error = std::move(error); });
}

void RecoveryFailController::onRetryPressed(plat::NSObject* sender) {
    mainWindowController().showCreateRecoveryView(sender);
}

void RecoveryFailController::onCancelPressed(plat::NSObject* sender) {
    mainWindowController().showResizeView(sender);
}

void RecoveryFailController::onSupportPressed(plat::NSObject* /*sender*/) {
    mainWindowController().support();
}

void RecoveryFailController::interfaceThemeUpdated() {
    applyScreenBackground(*this, AppPreferences::shared().currentTheme());
}

}  // namespace app
