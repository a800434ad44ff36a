#include "app/shell/preferences_window_controller.h"

namespace app {

PreferencesWindowController::PreferencesWindowController()
    : plat::NSWindowController("PreferencesWindowController"),
      m_updates(std::make_unique<UpdatesPreferencesViewController>()) {}

PreferencesWindowController::~PreferencesWindowController() = default;

}  // namespace app
