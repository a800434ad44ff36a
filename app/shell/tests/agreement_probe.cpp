// The agreement and permission screens for the screen probe:
//   EULAViewController, KextApprovalViewController,
//   ApproveFullDiskAccessViewController: shown as the window's content;
//   KextApprovalSheet: the main window's approval sheet over the wait
//   screen, as the helper's approval event shows it.
// Once shown, each inline button of a label is printed for the tests to
// click, as "inline OUTLET TITLE X Y" (its centre on the screen).
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <memory>

#include "app/shell/approve_full_disk_access_view_controller.h"
#include "app/shell/eula_view_controller.h"
#include "app/shell/kext_approval_view_controller.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/tests/screen_probe.h"
#include "app/shell/wait_view_controller.h"
#include "app/ui/button_attachment.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_text_view.h"
#include "dispatch/dispatch.h"

namespace app::probe {
namespace {

using plat::json::Value;

void PrintInlineButtons(plat::NSView* view) {
    if (view == nullptr) {
        return;
    }
    if (auto* field = dynamic_cast<plat::NSTextField*>(view)) {
        const plat::NSAttributedString text = field->attributedStringValue();
        for (plat::NSUInteger i = 0; i < text.length(); ++i) {
            auto ref = text.attributeAtIndex(plat::NSAttachmentAttributeName, i)
                           .value<plat::NSTextAttachmentRef>();
            auto* cell = ref ? dynamic_cast<ButtonAttachment*>(ref->attachmentCell()) : nullptr;
            auto frame = field->frameOfAttachmentAtIndex(i);
            if (cell == nullptr || !frame) {
                continue;
            }
            const QPoint centre =
                field->widget()->mapToGlobal(QPoint(int(frame->origin.x + frame->size.width / 2),
                                                    int(frame->origin.y + frame->size.height / 2)));
            std::printf("inline %s %s %d %d\n", field->outletName().c_str(), cell->title().c_str(),
                        centre.x(), centre.y());
        }
    }
    for (plat::NSView* child : view->subviews()) {
        PrintInlineButtons(child);
    }
}

// After the probe's "ready": the sheet's buttons when one is shown, else
// the content's.
void PrintInlineButtonsLater() {
    QTimer::singleShot(800, [] {
        plat::NSWindow* window = mainWindowController().window();
        if (window != nullptr && window->attachedSheet() != nullptr) {
            window = window->attachedSheet();
        }
        PrintInlineButtons(window != nullptr ? window->contentView() : nullptr);
        std::printf("inline buttons listed\n");
        std::fflush(stdout);
    });
}

const bool registered = [] {
    registerScreen("EULAViewController",
                   [](const Value&) { return std::make_shared<EULAViewController>(); });
    registerScreen("KextApprovalViewController", [](const Value&) {
        PrintInlineButtonsLater();
        return std::make_shared<KextApprovalViewController>();
    });
    registerScreen("ApproveFullDiskAccessViewController", [](const Value&) {
        PrintInlineButtonsLater();
        return std::make_shared<ApproveFullDiskAccessViewController>();
    });
    registerScreen("KextApprovalSheet", [](const Value&) {
        PrintInlineButtonsLater();
        plat::dispatch_async(plat::dispatch_get_main_queue(),
                             [] { mainWindowController().showPolicyWarning(); });
        return std::make_shared<WaitViewController>();
    });
    return true;
}();

}  // namespace
}  // namespace app::probe
