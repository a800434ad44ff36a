// The sheet that asks whether the resize may start. Its wording and
// buttons are its layout's; Continue ends it with response 1, closing it
// any other way ends it without.
#pragma once

#include <functional>

#include "app/ui/generic_sheet.h"
#include "appkit/ns_window.h"

namespace app {

class ResizeConfirmationController : public GenericSheet {
public:
    ResizeConfirmationController();
    ~ResizeConfirmationController() override;

    // Begins the sheet on `window`; `completion` gets the sheet's response
    // once it ended. The controller lives until then. Without a window (or
    // a layout) nothing is shown and the completion gets
    // NSModalResponseCancel at once.
    static void show(plat::NSWindow* window, std::function<void(plat::NSModalResponse)> completion);

    // The action "onContinue:".
    virtual void onContinue(plat::NSObject* sender);
};

}  // namespace app
