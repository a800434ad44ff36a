// The support request window for the window tests:
// "ZendeskTicketWindowController" opens it above the main window as the
// Help menu does, anonymous or, with "email" (and "name") in the
// arguments, for a signed-in user. The logs archive is held back until the
// file run/form-logs-release appears in the simulated Mac; then a small
// archive is attached. "ZendeskTicketSuccessWindowController" shows the
// success sheet.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/main_window_controller.h"
#include "app/shell/tests/screen_probe.h"
#include "app/support/support_host.h"
#include "app/support/zendesk_ticket_success_window_controller.h"
#include "app/support/zendesk_ticket_window_controller.h"
#include "dispatch/dispatch.h"

namespace app::probe {
namespace {

std::string MachinePath(const std::string& relative) {
    const char* root = std::getenv("SIMMAC_ROOT");
    return std::string(root != nullptr ? root : "/tmp") + "/" + relative;
}

// Asks again every 100 ms until the release file is there.
void WaitForRelease(SupportLogsCompletion completion) {
    struct stat st {};
    if (::stat(MachinePath("run/form-logs-release").c_str(), &st) != 0) {
        plat::dispatch_after(plat::dispatch_time(plat::DISPATCH_TIME_NOW, 100'000'000),
                             plat::dispatch_get_main_queue(),
                             [completion = std::move(completion)]() mutable {
                                 WaitForRelease(std::move(completion));
                             });
        return;
    }
    std::string archive = MachinePath("run/Larkspan.logs.1.tar.gz");
    std::ofstream(archive) << std::string(1234, 'l');
    completion(std::nullopt, archive);
}

const bool registered =
    registerScreen("ZendeskTicketWindowController", [](const plat::json::Value& args) {
        setSupportMainWindowProvider([] { return mainWindowController().window(); });
        setSupportLogCollector(
            [](SupportLogsCompletion completion) { WaitForRelease(std::move(completion)); });
        std::optional<std::string> email;
        std::optional<std::string> name;
        if (std::string e = textArg(args, "email", ""); !e.empty()) {
            email = e;
        }
        if (std::string n = textArg(args, "name", ""); !n.empty()) {
            name = n;
        }
        plat::dispatch_async(plat::dispatch_get_main_queue(),
                             [email, name] { ZendeskTicketWindowController::show(email, name); });
        auto screen = std::make_shared<plat::NSViewController>();
        screen->setView(new plat::NSView(plat::NSMakeRect(0, 0, 640, 400)));
        return screen;
    });

// The success sheet over the main window for the request "ticket" (default
// 123) of "email".
const bool registeredSuccess =
    registerScreen("ZendeskTicketSuccessWindowController", [](const plat::json::Value& args) {
        const std::string ticket = textArg(args, "ticket", "123");
        const std::string email = textArg(args, "email", "jane@example.com");
        plat::dispatch_async(plat::dispatch_get_main_queue(), [ticket, email] {
            ZendeskTicketSuccessWindowController::present(ticket, email,
                                                          mainWindowController().window());
        });
        auto screen = std::make_shared<plat::NSViewController>();
        screen->setView(new plat::NSView(plat::NSMakeRect(0, 0, 640, 400)));
        return screen;
    });

}  // namespace
}  // namespace app::probe
