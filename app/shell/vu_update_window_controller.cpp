/*
 * Runs one update offer as a sheet. Each offer gets a controller of its own, filled with the item
 * and both version texts before its window is asked for, because loading the window puts the
 * item's banner into the web view. The buttons end the sheet with a return code, which the end
 * handler turns back into an answer for the caller. LiveSheets owns the controller while the sheet
 * is up and lets it go on a later turn of the main queue. A finished load in the web view queues a
 * resize, so that the sheet follows the banner's size.
 */
#include "app/shell/vu_update_window_controller.h"

#include <algorithm>
#include <utility>

#include "app/service/support_links.h"
#include "app/shell/live_sheets.h"
#include "dispatch/dispatch.h"

namespace app {

namespace {

using Sheets = LiveSheets<VUUpdateWindowController>;

// The banner's view grows to its content within these bounds; a larger
// page scrolls.
constexpr double kMinWebWidth = 480;
constexpr double kMaxWebWidth = 760;
constexpr double kMinWebHeight = 40;
constexpr double kMaxWebHeight = 420;

QVariant TextOrEmpty(const std::optional<std::string>& text) {
    return QVariant(QString::fromStdString(text.value_or(std::string())));
}

void MoveBy(plat::NSView* view, double dx, double dy) {
    plat::NSRect frame = view->frame();
    view->setFrameOrigin(plat::NSMakePoint(frame.origin.x + dx, frame.origin.y + dy));
}

}  // namespace

VUUpdateWindowResponse VUUpdateWindowResponseFromReturnCode(plat::NSModalResponse code) {
    switch (code) {
        case 1:
            return VUUpdateWindowResponse::skip;
        case 2:
            return VUUpdateWindowResponse::install;
        default:
            return VUUpdateWindowResponse::cancel;
    }
}

// Writes through a key go through the setters, so observers are told just as after a direct call.
// An empty text written that way is stored as an empty string, not as none.
VUUpdateWindowController::VUUpdateWindowController() : GenericSheet("VUUpdateWindowController") {
    defineKey(
        "updateItemVersion", [this] { return TextOrEmpty(m_updateItemVersion); },
        [this](const QVariant& v) { setUpdateItemVersion(v.toString().toStdString()); });
    defineKey(
        "currentVersion", [this] { return TextOrEmpty(m_currentVersion); },
        [this](const QVariant& v) { setCurrentVersion(v.toString().toStdString()); });
    defineAction("installUpdatePressed:",
                 [this](plat::NSObject* sender) { installUpdatePressed(sender); });
    defineAction("skipVersionPressed:",
                 [this](plat::NSObject* sender) { skipVersionPressed(sender); });
    defineAction("cancelOperation:", [this](plat::NSObject* sender) { cancelOperation(sender); });
    defineOutlet("webView", &m_webView);
}

// A resize may still be queued: it finds the token false or gone and does nothing. The web view
// has this object as a plain pointer, so both delegates are cleared before the object goes away.
VUUpdateWindowController::~VUUpdateWindowController() {
    *m_alive = false;
    if (m_webView != nullptr) {
        m_webView->setNavigationDelegate(nullptr);
        m_webView->setUIDelegate(nullptr);
    }
}

void VUUpdateWindowController::setUpdateItemVersion(std::optional<std::string> version) {
    willChangeValueForKey("updateItemVersion");
    m_updateItemVersion = std::move(version);
    didChangeValueForKey("updateItemVersion");
}

void VUUpdateWindowController::setCurrentVersion(std::optional<std::string> version) {
    willChangeValueForKey("currentVersion");
    m_currentVersion = std::move(version);
    didChangeValueForKey("currentVersion");
}

void VUUpdateWindowController::showUpdate(const VUUpdateItem& item, plat::NSWindow* parent,
                                          std::function<void(VUUpdateWindowResponse)> completion) {
    auto owned = std::make_unique<VUUpdateWindowController>();
    VUUpdateWindowController* controller = owned.get();
    // The item must be set before window() is called below: windowDidLoad reads its banner once
    // and does not load it again for a later item.
    controller->setUpdateItem(item);
    controller->setUpdateItemVersion(item.version().description());
    controller->setCurrentVersion(VUVersion::current().description());
    plat::NSWindow* sheet = parent != nullptr ? controller->window() : nullptr;
    // The controller is still held by `owned` on this path and is destroyed on return, after the
    // completion ran.
    if (sheet == nullptr) {
        if (completion) {
            completion(VUUpdateWindowResponse::cancel);
        }
        return;
    }
    // Handed over before the sheet begins, so that the raw pointer in the end handler stays valid
    // after this function returns.
    Sheets::keep(std::move(owned));
    const bool begun =
        parent->beginSheet(sheet, [controller, completion](plat::NSModalResponse code) {
            // No web view call reaches the controller after the answer.
            if (plat::WKWebView* view = controller->webView()) {
                view->setNavigationDelegate(nullptr);
                view->setUIDelegate(nullptr);
            }
            if (completion) {
                completion(VUUpdateWindowResponseFromReturnCode(code));
            }
            // Not destroyed here: the sheet ends from inside the controller's own button handling,
            // which still has to return through the object.
            Sheets::releaseLater(controller);
        });
    // A sheet that did not begin needs the same steps by hand: delegates cleared, controller let
    // go, and the caller answered with cancel.
    if (!begun) {
        if (plat::WKWebView* view = controller->webView()) {
            view->setNavigationDelegate(nullptr);
            view->setUIDelegate(nullptr);
        }
        Sheets::releaseLater(controller);
        if (completion) {
            completion(VUUpdateWindowResponse::cancel);
        }
    }
}

void VUUpdateWindowController::windowDidLoad() {
    GenericSheet::windowDidLoad();
    if (m_webView == nullptr) {
        return;
    }
    // The delegates are set before the load starts, so that the end of this load is reported and
    // the sheet gets its size.
    m_webView->setNavigationDelegate(this);
    m_webView->setUIDelegate(this);
    // No base address: relative references in the banner lead nowhere.
    m_webView->loadHTMLString(m_updateItem ? m_updateItem->banner() : std::string(), std::nullopt);
}

void VUUpdateWindowController::installUpdatePressed(plat::NSObject*) {
    closeWithResponse(static_cast<plat::NSModalResponse>(VUUpdateWindowResponse::install));
}

void VUUpdateWindowController::skipVersionPressed(plat::NSObject*) {
    closeWithResponse(static_cast<plat::NSModalResponse>(VUUpdateWindowResponse::skip));
}

void VUUpdateWindowController::cancelOperation(plat::NSObject*) {
    closeWithResponse(static_cast<plat::NSModalResponse>(VUUpdateWindowResponse::cancel));
}

// The resize waits for a later turn of the main queue instead of running inside the web view's
// callback. The controller may be gone by then, so the block checks the weak token before it
// touches `this`.
void VUUpdateWindowController::didFinishLoadingResource(plat::WKWebView&) {
    std::weak_ptr<bool> alive = m_alive;
    plat::dispatch_async(plat::dispatch_get_main_queue(), [this, alive] {
        if (auto token = alive.lock(); token && *token) {
            fitWebViewToContent();
        }
    });
}

// Works with differences, so that a repeated call for the same document changes nothing. A
// document of 900 by 300 in a frame of 480 by 200 is held to 760 by 300, which gives dw 280 and dh
// 100; these two then move or stretch the views around it.
void VUUpdateWindowController::fitWebViewToContent() {
    if (m_webView == nullptr) {
        return;
    }
    const plat::NSSize document = m_webView->documentSize();
    if (document.width <= 0 || document.height <= 0) {
        return;
    }
    // A copy of the old frame: the loop below compares the other views with the edges as they were
    // before the resize.
    const plat::NSRect frame = m_webView->frame();
    const double width = std::clamp(document.width, kMinWebWidth, kMaxWebWidth);
    const double height = std::clamp(document.height, kMinWebHeight, kMaxWebHeight);
    const double dw = width - frame.size.width;
    const double dh = height - frame.size.height;
    if (dw == 0 && dh == 0) {
        return;
    }
    m_webView->setFrameSize(plat::NSMakeSize(width, height));
    // What lies below the banner moves down with its bottom edge, what lies
    // right of it with its right edge; the sheet follows.
    if (plat::NSView* content = m_webView->superview()) {
        for (plat::NSView* view : content->subviews()) {
            if (view == m_webView) {
                continue;
            }
            const plat::NSRect other = view->frame();
            // With the web view at x 20 and 480 wide its old right edge is 500: a view at x 500
            // moves by dw, one at 499 stays. The same goes for y, which grows downwards here.
            MoveBy(view, other.origin.x >= frame.origin.x + frame.size.width ? dw : 0,
                   other.origin.y >= frame.origin.y + frame.size.height ? dh : 0);
        }
        plat::NSRect box = content->frame();
        content->setFrameSize(plat::NSMakeSize(box.size.width + dw, box.size.height + dh));
    }
    if (ColoredView* bottom = footer()) {
        MoveBy(bottom, 0, dh);
        bottom->setFrameSize(
            plat::NSMakeSize(bottom->frame().size.width + dw, bottom->frame().size.height));
        // The footer just grew by dw to the right, so moving its views by dw keeps their distance
        // to its right edge.
        for (plat::NSView* view : bottom->subviews()) {
            MoveBy(view, dw, 0);
        }
    }
    if (isWindowLoaded()) {
        plat::NSSize size = window()->contentSize();
        window()->setContentSize(plat::NSMakeSize(size.width + dw, size.height + dh));
    }
}

// The decision handler is called exactly once on either path, as WebKit demands, and before the
// browser is opened. A new-window link without an address is only cancelled.
void VUUpdateWindowController::decidePolicyForNavigationAction(
    plat::WKWebView&, const plat::WKNavigationAction& action,
    std::function<void(plat::WKNavigationActionPolicy)> decisionHandler) {
    if (action.targetsNewWindow()) {
        // A link meant for a new window opens in the browser; the sheet stays.
        decisionHandler(plat::WKNavigationActionPolicy::cancel);
        if (action.url() && !action.url()->empty()) {
            openSupportURL(*action.url());
        }
        return;
    }
    decisionHandler(plat::WKNavigationActionPolicy::allow);
}

plat::WKWebView* VUUpdateWindowController::createWebViewWithConfiguration(
    plat::WKWebView&, const plat::WKWebViewConfiguration&, const plat::WKNavigationAction&) {
    return nullptr;
}

}  // namespace app
