/*
 * Passes the layout name on to the view controller base; reloading is left to each derived pane.
 */
#include "app/shell/preferences_window_content_view_controller.h"

#include <utility>

namespace app {

PreferencesWindowContentViewController::PreferencesWindowContentViewController(std::string nibName)
    : plat::NSViewController(std::move(nibName)) {}

PreferencesWindowContentViewController::~PreferencesWindowContentViewController() = default;

}  // namespace app
