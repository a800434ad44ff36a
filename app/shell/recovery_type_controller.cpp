#include "app/shell/recovery_type_controller.h"

#include "app/shell/recovery_sheet_show.h"

namespace app {

RecoveryTypeController::RecoveryTypeController() : GenericSheet("RecoveryTypeController") {
    defineAction("erasePressed:", [this](plat::NSObject* sender) { erasePressed(sender); });
    defineAction("keepPressed:", [this](plat::NSObject* sender) { keepPressed(sender); });
    defineAction("cancelPressed:", [this](plat::NSObject* sender) { cancelPressed(sender); });
    window();
}

RecoveryTypeController::~RecoveryTypeController() = default;

void RecoveryTypeController::choose(RecoveryTypeChoice choice) {
    // A sheet answers once: a second press (a key repeat queued behind the
    // first) must not turn a cancel into an erase after the caller read it.
    if (m_chosen)
        return;
    m_chosen = true;
    m_choiceResult = choice;
    close(nullptr);
}

void RecoveryTypeController::erasePressed(plat::NSObject*) {
    choose(RecoveryTypeChoice::erase);
}

void RecoveryTypeController::keepPressed(plat::NSObject*) {
    choose(RecoveryTypeChoice::append);
}

void RecoveryTypeController::cancelPressed(plat::NSObject*) {
    choose(RecoveryTypeChoice::cancel);
}

bool RecoveryTypeController::show(plat::NSWindow* window,
                                  std::function<void(RecoveryTypeChoice)> ended) {
    return beginRecoverySheet<RecoveryTypeController>(
        std::make_unique<RecoveryTypeController>(), window,
        [ended = std::move(ended)](RecoveryTypeController& sheet) {
            if (ended)
                ended(sheet.choiceResult());
        });
}

}  // namespace app
