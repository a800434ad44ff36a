// The preferences window. This form is an empty window; its Updates pane
// exists so that an offered update has somewhere to go.
#pragma once

#include <memory>

#include "app/shell/updates_preferences_view_controller.h"
#include "appkit/ns_window.h"

namespace app {

class PreferencesWindowController : public plat::NSWindowController {
public:
    // The window loads from the layout "PreferencesWindowController" on
    // first use.
    PreferencesWindowController();
    ~PreferencesWindowController() override;

    UpdatesPreferencesViewController& updatesViewController() { return *m_updates; }

private:
    std::unique_ptr<UpdatesPreferencesViewController> m_updates;
};

}  // namespace app
