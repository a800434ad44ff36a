// The launch-time sheet telling that the maker's disk-manager product is
// running; whatever ends it, the caller's completion runs with the
// response (the launch sequence quits there).
#pragma once

#include <functional>

#include "app/ui/generic_sheet.h"
#include "appkit/ns_window.h"

namespace app {

class OrvWarningController : public GenericSheet {
public:
    OrvWarningController();
    ~OrvWarningController() override;

    // Begins the sheet on `window`; `completion` gets the sheet's response
    // when it ends. The controller lives until then.
    static void show(plat::NSWindow* window, std::function<void(plat::NSModalResponse)> completion);

    // Action "quitPressed:": closes the sheet.
    virtual void quitPressed(plat::NSObject* sender);
};

}  // namespace app
