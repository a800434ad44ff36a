// The Updates pane of the preferences window. This form has an empty view
// and shows no offered update.
#pragma once

#include "app/shell/update_checker.h"
#include "appkit/ns_window.h"

namespace app {

class UpdatesPreferencesViewController : public plat::NSViewController {
public:
    UpdatesPreferencesViewController();

    void loadView() override;
    // Would show the update window for `item` over `window`.
    void presentUpdate(const VUUpdateItem& item, plat::NSWindow* window);
};

}  // namespace app
