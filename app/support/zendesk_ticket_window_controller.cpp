#include "app/support/zendesk_ticket_window_controller.h"

#include <algorithm>
#include <vector>

#include "app/support/support_host.h"
#include "app/support/zendesk_ticket_controller.h"
#include "app/support/zendesk_ticket_model.h"
#include "appkit/ns_bundle.h"
#include "dispatch/dispatch.h"

namespace app {

namespace {

constexpr plat::NSWindowStyleMask kStyle =
    plat::NSWindowStyleMaskTitled | plat::NSWindowStyleMaskClosable;

// The open request windows' controllers; each leaves once its window
// closed. Never destroyed: windows still open at exit stay to the end of
// the process, past the window layer's teardown.
std::vector<std::unique_ptr<ZendeskTicketWindowController>>& Open() {
    static auto* open = new std::vector<std::unique_ptr<ZendeskTicketWindowController>>;
    return *open;
}

void Release(ZendeskTicketWindowController* controller) {
    plat::dispatch_async(plat::dispatch_get_main_queue(), [controller] {
        auto& open = Open();
        auto found = std::find_if(open.begin(), open.end(),
                                  [controller](const auto& c) { return c.get() == controller; });
        if (found != open.end()) {
            std::unique_ptr<ZendeskTicketWindowController> done = std::move(*found);
            open.erase(found);
        }
    });
}

}  // namespace

ZendeskTicketWindow::~ZendeskTicketWindow() = default;

ZendeskTicketWindowController::ZendeskTicketWindowController(
    std::shared_ptr<ZendeskTicketModel> model, plat::NSRect contentRect)
    : plat::NSWindowController(new ZendeskTicketWindow(contentRect, kStyle)) {
    plat::NSWindow* ticketWindow = window();
    ticketWindow->setTitle(plat::NSLocalizedString("Support Request"));
    ticketWindow->setWindowController(this);
    m_ticketController = std::make_unique<ZendeskTicketController>(std::move(model));
    ticketWindow->setContentViewController(m_ticketController.get());
    m_closeToken = plat::NSNotificationCenter::defaultCenter().addObserverForName(
        plat::NSWindowWillCloseNotification, nullptr, nullptr,
        [this](const plat::NSNotification& notification) { windowWillClose(notification); });
}

ZendeskTicketWindowController::~ZendeskTicketWindowController() {
    AppPreferences::shared().removeThemeUpdateObserver(this);
    if (m_closeToken != 0) {
        plat::NSNotificationCenter::defaultCenter().removeObserver(m_closeToken);
    }
    if (isWindowLoaded()) {
        plat::NSWindow* ticketWindow = window();
        if (plat::NSWindow* parent = ticketWindow->parentWindow()) {
            parent->removeChildWindow(ticketWindow);
        }
        ticketWindow->setContentViewController(nullptr);
    }
    m_ticketController.reset();
}

void ZendeskTicketWindowController::windowWillClose(const plat::NSNotification& notification) {
    if (notification.object == nullptr || !isWindowLoaded() ||
        notification.object != static_cast<const void*>(window())) {
        return;
    }
    if (m_ticketController != nullptr) {
        m_ticketController->prepareForClose();
    }
    plat::NSNotificationCenter::defaultCenter().removeObserver(m_closeToken);
    m_closeToken = 0;
    Release(this);
}

void ZendeskTicketWindowController::interfaceThemeDidChange() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    window()->setAppearance(theme.sheetAppearance());
    if (m_ticketController != nullptr) {
        m_ticketController->interfaceThemeDidChange();
    }
}

void ZendeskTicketWindowController::show(const std::optional<std::string>& email,
                                         const std::optional<std::string>& name) {
    plat::NSWindow* mainWindow = supportMainWindow();
    if (mainWindow != nullptr) {
        for (plat::NSWindow* child : mainWindow->childWindows()) {
            if (dynamic_cast<ZendeskTicketWindow*>(child) != nullptr) {
                child->center();
                child->makeKeyAndOrderFront(nullptr);
                return;
            }
        }
    }
    auto model = ZendeskTicketModel::make(name, email);
    auto controller =
        std::make_unique<ZendeskTicketWindowController>(model, plat::NSMakeRect(0, 0, 500, 500));
    ZendeskTicketWindowController* raw = controller.get();
    plat::NSWindow* ticketWindow = controller->window();
    Open().push_back(std::move(controller));
    if (mainWindow != nullptr) {
        mainWindow->addChildWindow(ticketWindow, plat::NSWindowOrderingMode::above);
    }
    AppPreferences::shared().addThemeUpdateObserver(raw);
    ticketWindow->center();
    ticketWindow->makeKeyAndOrderFront(nullptr);
}

ZendeskTicketWindowController* ZendeskTicketWindowController::current() {
    return Open().empty() ? nullptr : Open().back().get();
}

}  // namespace app
