#include "app/shell/recovery_success_modal_controller.h"

namespace app {

RecoverySuccessModalController::RecoverySuccessModalController(bool canRestartNow)
    : GenericSheet("RecoverySuccessModalController"), m_canRestartNow(canRestartNow) {
    defineKey("canRestartNow", [this] { return QVariant(m_canRestartNow); });
    defineKey("cannotRestartNow", [this] { return QVariant(!m_canRestartNow); });
    defineAction("restartPressed:", [this](plat::NSObject* sender) { restartPressed(sender); });
    defineAction("laterPressed:", [this](plat::NSObject* sender) { laterPressed(sender); });
}

RecoverySuccessModalController::~RecoverySuccessModalController() = default;

void RecoverySuccessModalController::restartPressed(plat::NSObject* /*sender*/) {
    // Only offered when the media can be made the start-up disk.
    m_shouldRestart = m_canRestartNow;
    closeWithResponse(plat::NSModalResponseOK);
}

void RecoverySuccessModalController::laterPressed(plat::NSObject* /*sender*/) {
    m_shouldRestart = false;
    closeWithResponse(plat::NSModalResponseCancel);
}

}  // namespace app
