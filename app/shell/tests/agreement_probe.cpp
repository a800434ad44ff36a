// The agreement and permission screens for the screen probe:
//   EULAViewController, KextApprovalViewController,
//   ApproveFullDiskAccessViewController: shown as the window's content;
//   KextApprovalSheet: the main window's approval sheet over the wait
//   screen, as the helper's approval event shows it.
#include <memory>

#include "app/shell/approve_full_disk_access_view_controller.h"
#include "app/shell/eula_view_controller.h"
#include "app/shell/kext_approval_view_controller.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/tests/screen_probe.h"
#include "app/shell/wait_view_controller.h"
#include "dispatch/dispatch.h"

namespace app::probe {
namespace {

using plat::json::Value;

const bool registered = [] {
    registerScreen("EULAViewController",
                   [](const Value&) { return std::make_shared<EULAViewController>(); });
    registerScreen("KextApprovalViewController",
                   [](const Value&) { return std::make_shared<KextApprovalViewController>(); });
    registerScreen("ApproveFullDiskAccessViewController", [](const Value&) {
        return std::make_shared<ApproveFullDiskAccessViewController>();
    });
    registerScreen("KextApprovalSheet", [](const Value&) {
        plat::dispatch_async(plat::dispatch_get_main_queue(),
                             [] { mainWindowController().showPolicyWarning(); });
        return std::make_shared<WaitViewController>();
    });
    return true;
}();

}  // namespace
}  // namespace app::probe
