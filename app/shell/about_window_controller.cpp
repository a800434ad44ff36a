#include "app/shell/about_window_controller.h"

namespace app {

std::unique_ptr<AboutWindowController> AboutWindowController::make() {
    return std::make_unique<AboutWindowController>();
}

AboutWindowController::AboutWindowController()
    : plat::NSWindowController("AboutWindowController") {}

}  // namespace app
