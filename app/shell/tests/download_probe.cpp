// The update's progress sheet for the window tests: "VUUpdateProgressController"
// begins it on an empty main window, following a download of args "link".
// It prints "result: success|error CODE|cancel" when the download ends (a
// success keeps the sheet, without its progress, for the Install or Cancel
// answer; the others end it), "install" for the primary button and
// "ended: CODE" once the sheet is gone.
#include <cstdio>
#include <memory>
#include <string>

#include "app/shell/main_window_controller.h"
#include "app/shell/tests/screen_probe.h"
#include "app/shell/vu_update_downloader.h"
#include "app/shell/vu_update_progress_controller.h"
#include "dispatch/dispatch.h"

namespace app::probe {
namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Begin(const std::string& link) {
    auto info = KaUpdateInformation::make({"2.4.0", "", link});
    auto item = info ? VUUpdateItem::make(*info) : nullptr;
    plat::NSWindow* parent = mainWindowController().window();
    if (!item || parent == nullptr) {
        Say("no sheet");
        return;
    }
    auto downloader = VUUpdateDownloader::make(*item);
    auto sheet = std::make_shared<VUUpdateProgressController>();
    sheet->setProgressReporter(downloader);
    // The sheet's end handler holds the sheet until it is gone, and lets it
    // go on a later turn: the end comes from inside its own button.
    if (!parent->beginSheet(sheet->window(), [sheet](plat::NSModalResponse code) mutable {
            Say("ended: " + std::to_string(code));
            plat::dispatch_async(plat::dispatch_get_main_queue(), [gone = std::move(sheet)] {});
        })) {
        Say("no sheet");
        return;
    }
    std::weak_ptr<VUUpdateProgressController> weak = sheet;
    downloader->setCompletionHandler([weak](const VUUpdateDownloadResult& result) {
        auto sheet = weak.lock();
        if (!sheet) {
            return;
        }
        switch (result.kind) {
            case VUUpdateDownloadResult::Kind::success:
                Say("result: success");
                sheet->setProgressReporter(nullptr);
                sheet->setPrimaryAction(
                    VUUpdateProgressController::Action{"Install", [] { Say("install"); }});
                break;
            case VUUpdateDownloadResult::Kind::error:
                Say("result: error " + std::to_string(result.error.code));
                sheet->closeWithResponse(plat::NSModalResponseAbort);
                break;
            case VUUpdateDownloadResult::Kind::cancel:
                Say("result: cancel");
                sheet->closeWithResponse(plat::NSModalResponseAbort);
                break;
        }
    });
    downloader->start();
}

const bool registered =
    registerScreen("VUUpdateProgressController", [](const plat::json::Value& args) {
        const std::string link = textArg(args, "link", "");
        auto screen = std::make_shared<plat::NSViewController>();
        screen->setView(new plat::NSView(plat::NSMakeRect(0, 0, 640, 400)));
        plat::dispatch_async(plat::dispatch_get_main_queue(), [link] { Begin(link); });
        return screen;
    });

}  // namespace
}  // namespace app::probe
