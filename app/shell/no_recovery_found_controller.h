// The notice that the running system has no recovery system to build
// bootable media from. It starts nothing.
#pragma once

#include <functional>

#include "app/ui/generic_sheet.h"
#include "appkit/ns_window.h"

namespace app {

class NoRecoveryFoundController : public GenericSheet {
public:
    // From the layout "NoRecoveryFoundController", its window loaded at once.
    NoRecoveryFoundController();
    ~NoRecoveryFoundController() override;

    // Action "okPressed:": closes the sheet.
    void okPressed(plat::NSObject* sender);

    // A new sheet on `window`; `ended` (may be empty) runs once it ended.
    static bool show(plat::NSWindow* window, std::function<void()> ended = {});
};

}  // namespace app
