// The main window running one operation with the helper, for the window
// tests: "MainWindowOperation" attaches, and once the helper is idle starts
// the operation on the helper's disk (its list's first) with the given
// values. Arguments (all optional): "operation" ("resize", "fixLayout",
// "createRecoveryDisk", "setDiskBootable"), "delta" (bytes), "BSDName",
// "visibleName", "erase", "devicePath".
#include <memory>

#include "app/shell/main_window_controller.h"
#include "app/shell/tests/screen_probe.h"
#include "app/shell/wait_view_controller.h"

namespace app::probe {
namespace {

using plat::json::Value;

LkOperation OperationOn(const Value& args, const LkDiskList& disks) {
    const std::string kind = textArg(args, "operation", "resize");
    std::shared_ptr<const LkDisk> disk = disks.empty() ? nullptr : disks.front();
    if (kind == "fixLayout") {
        return LkOperation::fixLayout(disk);
    }
    if (kind == "createRecoveryDisk") {
        return LkOperation::createRecoveryDisk(textArg(args, "BSDName", "/dev/disk2"),
                                               textArg(args, "visibleName", "Untitled"),
                                               boolArg(args, "erase", true));
    }
    if (kind == "setDiskBootable") {
        return LkOperation::setDiskBootable(textArg(args, "devicePath", "/dev/disk2s2"));
    }
    return LkOperation::resize(disk, integerArg(args, "delta", 0));
}

const bool registered = registerScreen("MainWindowOperation", [](const Value& args) {
    MainWindowController& main = mainWindowController();
    main.window()->makeKeyAndOrderFront(nullptr);
    main.waitForIdleHelper([args](const LkDiskList& disks) {
        mainWindowController().startOperation(OperationOn(args, disks));
    });
    return std::make_shared<WaitViewController>();
});

}  // namespace
}  // namespace app::probe
