#include "app/shell/no_recovery_found_controller.h"

#include "app/shell/recovery_sheet_show.h"

namespace app {

NoRecoveryFoundController::NoRecoveryFoundController() : GenericSheet("NoRecoveryFoundController") {
    defineAction("okPressed:", [this](plat::NSObject* sender) { okPressed(sender); });
    window();
}

NoRecoveryFoundController::~NoRecoveryFoundController() = default;

void NoRecoveryFoundController::okPressed(plat::NSObject*) {
    close(nullptr);
}

bool NoRecoveryFoundController::show(plat::NSWindow* window, std::function<void()> ended) {
    return beginRecoverySheet<NoRecoveryFoundController>(
        std::make_unique<NoRecoveryFoundController>(), window,
        [ended = std::move(ended)](NoRecoveryFoundController&) {
            if (ended)
                ended();
        });
}

}  // namespace app
