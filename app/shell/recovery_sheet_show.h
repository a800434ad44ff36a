// Begins one of the bootable-media sheets on a window and keeps it alive
// until it has ended; the caller reads the sheet's fields in `ended`.
#pragma once

#include <functional>
#include <memory>

#include "app/shell/live_sheets.h"
#include "appkit/ns_window.h"

namespace app {

// False when nothing was shown (no window, or a sheet already attached):
// `ended` then never runs, so nothing the sheet guards can start.
template <class Sheet>
bool beginRecoverySheet(std::unique_ptr<Sheet> owned, plat::NSWindow* parent,
                        std::function<void(Sheet&)> ended) {
    Sheet* sheet = owned.get();
    plat::NSWindow* sheetWindow = sheet ? sheet->window() : nullptr;
    if (parent == nullptr || sheetWindow == nullptr)
        return false;
    LiveSheets<Sheet>::keep(std::move(owned));
    const bool begun =
        parent->beginSheet(sheetWindow, [sheet, ended = std::move(ended)](plat::NSModalResponse) {
            if (ended)
                ended(*sheet);
            LiveSheets<Sheet>::releaseLater(sheet);
        });
    if (!begun)
        LiveSheets<Sheet>::releaseLater(sheet);
    return begun;
}

}  // namespace app
