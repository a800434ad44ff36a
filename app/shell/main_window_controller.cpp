#include "app/shell/main_window_controller.h"

namespace app {

MainWindowController::MainWindowController() {}

MainWindowController::~MainWindowController() = default;

void MainWindowController::start() {}

void MainWindowController::closeClient() {
    if (m_helperClient) {
        m_helperClient->closeClient();
    }
}

void MainWindowController::waitForIdleHelper(DiskListRequest) {}

void MainWindowController::showStartScreen() {}

void MainWindowController::showResizeView(plat::NSObject*) {}

void MainWindowController::showCreateRecoveryView(plat::NSObject*) {}

void MainWindowController::showContent(std::shared_ptr<plat::NSViewController>) {}

void MainWindowController::updateBusyState() {}

std::function<void()> MainWindowController::showWaitSheet(const std::string&, plat::NSWindow*) {
    return [] {};
}

void MainWindowController::saveHelperLogs(const std::string&, std::function<void()> completion) {
    if (completion) {
        completion();
    }
}

void MainWindowController::support() {}

void MainWindowController::supportPressed(plat::NSObject*) {
    support();
}

void MainWindowController::startOperation(LkOperation operation) {
    m_currentOperation = std::move(operation);
}

std::string MainWindowController::operationTitle(const LkOperation&) {
    return {};
}

bool MainWindowController::resizeInProgress() const {
    return false;
}

void MainWindowController::showNoQuittingSheet() {}

void MainWindowController::helperStateChanged(uint32_t) {}

void MainWindowController::setProgress(uint32_t) {}

void MainWindowController::setResult(plat::CFErrorRef) {}

void MainWindowController::showPolicyWarning() {}

void MainWindowController::helperDied() {}

void MainWindowController::interfaceThemeUpdated() {}

MainWindowController& mainWindowController() {
    static MainWindowController* controller = new MainWindowController();
    return *controller;
}

}  // namespace app
