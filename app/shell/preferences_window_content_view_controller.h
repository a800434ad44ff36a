// The base of the preferences window's panes: each one refreshes its
// controls from the stored settings when the window shows it or becomes
// key again.
#pragma once

#include <string>

#include "appkit/ns_window.h"

namespace app {

class PreferencesWindowContentViewController : public plat::NSViewController {
public:
    explicit PreferencesWindowContentViewController(std::string nibName = {});
    ~PreferencesWindowContentViewController() override;

    // Sets the pane's controls from the stored settings.
    virtual void reloadPreferences() = 0;
};

}  // namespace app
