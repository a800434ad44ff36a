/*
 * Asks for the last consent before a resize and reports the answer as a modal response. The static
 * show creates the controller and hands it to Sheets, which owns it while the sheet is up.
 */
#include "app/shell/resize_confirmation_controller.h"

#include <memory>
#include <utility>

#include "app/shell/live_sheets.h"

namespace app {

namespace {

using Sheets = LiveSheets<ResizeConfirmationController>;

}  // namespace

ResizeConfirmationController::ResizeConfirmationController()
    : GenericSheet("ResizeConfirmationController") {
    defineAction("onContinue:", [this](plat::NSObject* sender) { onContinue(sender); });
}

ResizeConfirmationController::~ResizeConfirmationController() = default;

void ResizeConfirmationController::show(plat::NSWindow* window,
                                        std::function<void(plat::NSModalResponse)> completion) {
    auto owned = std::make_unique<ResizeConfirmationController>();
    ResizeConfirmationController* sheet = owned.get();
    plat::NSWindow* sheetWindow = sheet->window();
    if (window == nullptr || sheetWindow == nullptr) {
        // Not shown is not confirmed.
        if (completion) {
            // Here the controller is still held by the local pointer, so it is destroyed on
            // return.
            completion(plat::NSModalResponseCancel);
        }
        return;
    }
    // Ownership passes on before the sheet begins, because the block below holds a bare pointer to
    // it.
    Sheets::keep(std::move(owned));
    const bool begun =
        window->beginSheet(sheetWindow, [sheet, completion](plat::NSModalResponse response) {
            if (completion) {
                completion(response);
            }
            Sheets::releaseLater(sheet);
        });
    if (!begun) {
        // A sheet that did not begin will not end either, so it is released here.
        Sheets::releaseLater(sheet);
        if (completion) {
            completion(plat::NSModalResponseCancel);
        }
    }
}

void ResizeConfirmationController::onContinue(plat::NSObject* /*sender*/) {
    closeWithResponse(plat::NSModalResponseOK);
}

}  // namespace app
