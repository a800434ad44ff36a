#include "app/shell/updates_preferences_view_controller.h"

namespace app {

UpdatesPreferencesViewController::UpdatesPreferencesViewController() {
    setTitle("Updates");
}

void UpdatesPreferencesViewController::loadView() {
    setView(new plat::NSView(plat::NSRect{{0, 0}, {480, 200}}));
}

void UpdatesPreferencesViewController::presentUpdate(const VUUpdateItem&, plat::NSWindow*) {}

}  // namespace app
