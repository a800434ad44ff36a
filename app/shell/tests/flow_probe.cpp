// The flow screens for the screen probe. Arguments (all optional):
//   "operation": "resize" | "fixLayout" | "createRecoveryDisk" | "setDiskBootable"
//   "delta": bytes added to the macOS side (or "deltaGiB")
//   "error": {"domain": "Lk", "code": 65560, "text": "..."}
//   "completed": units of the progress object (of 100)
//   "visibleName", "BSDName", "devicePath", "canRestartNow", "enableVirtualDisks",
//   "selectedIndex", "disks" (screen_probe.h), "errorText"
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/shell/create_recovery_disk_controller.h"
#include "app/shell/intro_view_controller.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/progress_view_controller.h"
#include "app/shell/recovery_fail_controller.h"
#include "app/shell/recovery_success_controller.h"
#include "app/shell/recovery_success_modal_controller.h"
#include "app/shell/resize_view_controller.h"
#include "app/shell/result_view_controller.h"
#include "app/shell/tests/screen_probe.h"
#include "app/shell/wait_view_controller.h"
#include "appkit/ns_progress.h"

namespace app::probe {
namespace {

using plat::json::Value;

// An operation name other than the three tested below, a misspelt one included, gives a resize.
// The disk is the first of the list, or null for an empty list, and that null goes into fixLayout
// or resize as it is. The two media operations take no disk object, just strings from the
// arguments.
LkOperation OperationFromArgs(const Value& args) {
    const std::string kind = textArg(args, "operation", "resize");
    LkDiskList disks = disksFromArgs(args);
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
    int64_t delta = integerArg(args, "delta", 0);
    // When both are given, deltaGiB wins over delta, provided it is a number. It may be a fraction
    // or negative: 0.5 gives 536870912 bytes, -1 gives -1073741824, and the cast drops any part of
    // a byte.
    if (const Value* gib = args.Find("deltaGiB"); gib != nullptr && gib->IsNumber()) {
        delta = static_cast<int64_t>(gib->AsDouble() * 1024.0 * 1024.0 * 1024.0);
    }
    return LkOperation::resize(disk, delta);
}

// A missing error, or one that is not an object, gives nullopt, which the result screen takes for
// success. An empty object is still an error, with domain Lk, code 0 and no text.
std::optional<LkOperationError> ErrorFromArgs(const Value& args) {
    const Value* e = args.Find("error");
    if (e == nullptr || !e->IsObject()) {
        return std::nullopt;
    }
    LkOperationError error;
    error.domain = textArg(*e, "domain", "Lk");
    error.code = integerArg(*e, "code", 0);
    error.localizedDescription = textArg(*e, "text", "");
    return error;
}

// The lambda runs while the namespace's variables are initialised, so the screens are registered
// without a call from other code. The bool gives it a place to run and carries no information.
const bool registered = [] {
    registerScreen("IntroViewController",
                   [](const Value&) { return std::make_shared<IntroViewController>(); });
    registerScreen("WaitViewController",
                   [](const Value&) { return std::make_shared<WaitViewController>(); });
    registerScreen("ProgressViewController", [](const Value& args) {
        // The screen gets a plain pointer, so the progress object has to outlive this factory
        // call. A second build shares the same object, and the next line sets its count anew.
        static plat::NSProgress progress(100);
        progress.setCompletedUnitCount(integerArg(args, "completed", 0));
        return std::make_shared<ProgressViewController>(OperationFromArgs(args), &progress);
    });
    registerScreen("ResultViewController", [](const Value& args) {
        return std::make_shared<ResultViewController>(OperationFromArgs(args), ErrorFromArgs(args));
    });
    registerScreen("ResizeViewController", [](const Value& args) {
        return std::make_shared<ResizeViewController>(
            disksFromArgs(args), static_cast<size_t>(integerArg(args, "selectedIndex", 0)));
    });
    registerScreen("CreateRecoveryDiskController", [](const Value& args) {
        return std::make_shared<CreateRecoveryDiskController>(
            boolArg(args, "enableVirtualDisks", false));
    });
    registerScreen("RecoveryFailController", [](const Value& args) {
        auto screen = std::make_shared<RecoveryFailController>();
        screen->setError(textArg(args, "errorText", "The target disk could not be erased."));
        return screen;
    });
    registerScreen("RecoverySuccessController",
                   [](const Value&) { return std::make_shared<RecoverySuccessController>(); });
    // The sheet on the main window over an empty screen; "sheet ended: N
    // shouldRestart: B" when it ends.
    registerScreen("RecoverySuccessModalController", [](const Value& args) {
        // Static because the timer and the sheet's end handler run after this factory has returned
        // and still use the sheet. Building the screen again destroys the sheet before it.
        static std::unique_ptr<RecoverySuccessModalController> sheet;
        sheet =
            std::make_unique<RecoverySuccessModalController>(boolArg(args, "canRestartNow", false));
        auto screen = std::make_shared<RecoverySuccessController>();
        // Gone before the window layer at exit.
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { sheet.reset(); });
        // Waits for the event loop, so this factory has returned its screen before the main window
        // is asked for.
        QTimer::singleShot(0, [] {
            plat::NSWindow* parent = mainWindowController().window();
            if (parent == nullptr || sheet->window() == nullptr) {
                std::printf("no sheet\n");
                // Output to a pipe is buffered, so without the flush a reader could wait for this
                // line until the probe exits.
                std::fflush(stdout);
                return;
            }
            parent->beginSheet(sheet->window(), [](plat::NSModalResponse response) {
                std::printf("sheet ended: %ld shouldRestart: %d\n", response,
                            sheet->shouldRestart() ? 1 : 0);
                std::fflush(stdout);
            });
        });
        return screen;
    });
    return true;
}();

}  // namespace
}  // namespace app::probe
