/*
 * Asks a yes-or-no question in a sheet and hands the answer to one callback. show() gives a new
 * controller to beginRecoverySheet, which keeps it alive; Yes sets m_confirmed, and the ending
 * sheet's callback reads it.
 */
#include "app/shell/recovery_confirmation_controller.h"

#include <QString>

#include "app/shell/recovery_sheet_show.h"

namespace app {

RecoveryConfirmationController::RecoveryConfirmationController(const std::string& diskName)
    : GenericSheet("RecoveryConfirmationController"), m_diskName(diskName) {
    defineKey("diskName",
              [this] { return QVariant(QString::fromStdString(m_diskName.value_or(""))); });
    defineAction("yesButtonPressed:", [this](plat::NSObject* sender) { yesButtonPressed(sender); });
    // Loaded last, so the key and the action already exist when the layout connects to them.
    window();
}

RecoveryConfirmationController::~RecoveryConfirmationController() = default;

void RecoveryConfirmationController::setDiskName(std::optional<std::string> name) {
    changeValueForKey("diskName", [&] { m_diskName = std::move(name); });
}

void RecoveryConfirmationController::yesButtonPressed(plat::NSObject*) {
    // Set before close(), because ending the sheet leads to the callback that reads it.
    m_confirmed = true;
    close(nullptr);
}

bool RecoveryConfirmationController::show(plat::NSWindow* window, const std::string& diskName,
                                          std::function<void(bool confirmed)> ended) {
    return beginRecoverySheet<RecoveryConfirmationController>(
        std::make_unique<RecoveryConfirmationController>(diskName), window,
        [ended = std::move(ended)](RecoveryConfirmationController& sheet) {
            if (ended)
                ended(sheet.confirmed());
        });
}

}  // namespace app
