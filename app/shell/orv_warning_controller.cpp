#include "app/shell/orv_warning_controller.h"

#include <memory>

#include "app/shell/live_sheets.h"

namespace app {

namespace {

using Sheets = LiveSheets<OrvWarningController>;

}  // namespace

OrvWarningController::OrvWarningController() : GenericSheet("OrvWarningController") {
    defineAction("quitPressed:", [this](plat::NSObject* sender) { quitPressed(sender); });
}

OrvWarningController::~OrvWarningController() = default;

void OrvWarningController::show(plat::NSWindow* window,
                                std::function<void(plat::NSModalResponse)> completion) {
    auto owned = std::make_unique<OrvWarningController>();
    OrvWarningController* sheet = owned.get();
    plat::NSWindow* sheetWindow = sheet->window();
    if (window == nullptr || sheetWindow == nullptr) {
        // Without a parent or a layout there is no sheet to end: the
        // caller still learns that the warning ended.
        if (completion)
            completion(plat::NSModalResponseAbort);
        return;
    }
    auto done = std::make_shared<std::function<void(plat::NSModalResponse)>>(std::move(completion));
    Sheets::keep(std::move(owned));
    const bool begun =
        window->beginSheet(sheetWindow, [sheet, done](plat::NSModalResponse response) {
            if (*done)
                (*done)(response);
            Sheets::releaseLater(sheet);
        });
    if (!begun) {
        // Another sheet holds the window: the warning cannot be shown, and
        // the caller's end must not wait for it.
        Sheets::releaseLater(sheet);
        if (*done)
            (*done)(plat::NSModalResponseAbort);
    }
}

void OrvWarningController::quitPressed(plat::NSObject* sender) {
    close(sender);
}

}  // namespace app
