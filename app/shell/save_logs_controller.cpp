#include "app/shell/save_logs_controller.h"

namespace app {

std::shared_ptr<SaveLogsController> SaveLogsController::make() {
    return std::make_shared<SaveLogsController>();
}

SaveLogsController::SaveLogsController() : GenericSheet("SaveLogsController") {}

}  // namespace app
