#include "app/shell/create_recovery_disk_controller.h"

#include <QString>
#include "app/shell/screen_background.h"

#include "app/shell/main_window_controller.h"

namespace app {
namespace {

QVariant Text(const std::string& s) {
    return QVariant(QString::fromStdString(s));
}

}  // namespace

CreateRecoveryDiskController::CreateRecoveryDiskController(bool enableVirtualDisks)
    : plat::NSViewController("CreateRecoveryDiskController"),
      m_enableVirtualDisks(enableVirtualDisks) {
    defineKey(
        "targetBSDName", [this] { return Text(m_targetBSDName); },
        [this](const QVariant& v) { setTargetBSDName(v.toString().toStdString()); });
    defineKey(
        "targetName", [this] { return Text(m_targetName); },
        [this](const QVariant& v) { setTargetName(v.toString().toStdString()); });
    defineKey(
        "erase", [this] { return QVariant(m_erase); },
        [this](const QVariant& v) { setErase(v.toBool()); });
    defineKey("isBusy", [this] { return QVariant(m_busy); });
    defineKey("canCreate", [this] { return QVariant(canCreate()); });
    defineKey("enableVirtualDisks", [this] { return QVariant(m_enableVirtualDisks); });
    defineAction("createPressed:", [this](plat::NSObject* sender) { createPressed(sender); });
}

CreateRecoveryDiskController::~CreateRecoveryDiskController() = default;

std::set<std::string> CreateRecoveryDiskController::keyPathsForValuesAffectingValueForKey(
    const std::string& key) {
    if (key == "canCreate") {
        return {"targetBSDName", "isBusy"};
    }
    return plat::NSViewController::keyPathsForValuesAffectingValueForKey(key);
}

void CreateRecoveryDiskController::setTargetBSDName(const std::string& name) {
    changeValueForKey("targetBSDName", [&] { m_targetBSDName = name; });
}

void CreateRecoveryDiskController::setTargetName(const std::string& name) {
    changeValueForKey("targetName", [&] { m_targetName = name; });
}

void CreateRecoveryDiskController::setErase(bool erase) {
    changeValueForKey("erase", [&] { m_erase = erase; });
}

bool CreateRecoveryDiskController::canCreate() const {
    if (m_busy || m_targetBSDName.empty()) {
        return false;
    }
    // The name becomes a device path: nothing that could leave /dev/.
    for (char c : m_targetBSDName) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) {
            return false;
        }
    }
    return true;
}

void CreateRecoveryDiskController::setBusy(bool busy) {
    if (busy == m_busy) {
        return;
    }
    changeValueForKey("isBusy", [&] { m_busy = busy; });
    mainWindowController().updateBusyState();
}

void CreateRecoveryDiskController::stateChanged(uint32_t state) {
    setBusy(state != 1);
}

void CreateRecoveryDiskController::createPressed(plat::NSObject* /*sender*/) {
    if (!canCreate()) {
        return;
    }
    const std::string visible = m_targetName.empty() ? m_targetBSDName : m_targetName;
    mainWindowController().startOperation(
        LkOperation::createRecoveryDisk("/dev/" + m_targetBSDName, visible, m_erase));
}

void CreateRecoveryDiskController::interfaceThemeUpdated() {
    applyScreenBackground(*this, AppPreferences::shared().currentTheme());
}

}  // namespace app
