#include "app/shell/orv_warning_controller.h"

#include <memory>
#include <set>

#include "dispatch/dispatch.h"

namespace app {

namespace {

// The sheets up now; each is released on a later turn after it ended.
std::set<std::unique_ptr<OrvWarningController>>& liveSheets() {
    static auto* sheets = new std::set<std::unique_ptr<OrvWarningController>>;
    return *sheets;
}

void release(OrvWarningController* sheet) {
    plat::dispatch_async(plat::dispatch_get_main_queue(), [sheet] {
        auto& live = liveSheets();
        for (auto it = live.begin(); it != live.end(); ++it) {
            if (it->get() == sheet) {
                live.erase(it);
                return;
            }
        }
    });
}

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
    liveSheets().insert(std::move(owned));
    const bool begun =
        window->beginSheet(sheetWindow, [sheet, done](plat::NSModalResponse response) {
            if (*done)
                (*done)(response);
            release(sheet);
        });
    if (!begun) {
        // Another sheet holds the window: the warning cannot be shown, and
        // the caller's end must not wait for it.
        release(sheet);
        if (*done)
            (*done)(plat::NSModalResponseAbort);
    }
}

void OrvWarningController::quitPressed(plat::NSObject* sender) {
    close(sender);
}

}  // namespace app
