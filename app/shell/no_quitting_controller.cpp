#include "app/shell/no_quitting_controller.h"

namespace app {

NoQuittingController::NoQuittingController() : GenericSheet("NoQuittingController") {
    window();
}

}  // namespace app
