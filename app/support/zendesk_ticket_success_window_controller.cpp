#include "app/support/zendesk_ticket_success_window_controller.h"

#include <memory>

#include "app/service/support_links.h"
#include "app/ui/url_button.h"
#include "appkit/ns_bundle.h"
#include "dispatch/dispatch.h"

namespace app {

namespace {

// The sheet present() showed; it lives until its close (or to the end of
// the process: never destroyed at exit, past the window layer's teardown).
std::unique_ptr<ZendeskTicketSuccessWindowController>& Shown() {
    static auto* shown = new std::unique_ptr<ZendeskTicketSuccessWindowController>;
    return *shown;
}

}  // namespace

ZendeskTicketSuccessWindowController::ZendeskTicketSuccessWindowController()
    : plat::NSWindowController(std::string(nibName)) {
    defineKeys();
}

ZendeskTicketSuccessWindowController::ZendeskTicketSuccessWindowController(
    const std::string& ticketId, const std::string& email)
    : ZendeskTicketSuccessWindowController() {
    setEmail(email);
    setTicketId(ticketId);
}

ZendeskTicketSuccessWindowController::~ZendeskTicketSuccessWindowController() {
    AppPreferences::shared().removeThemeUpdateObserver(this);
}

void ZendeskTicketSuccessWindowController::defineKeys() {
    defineOutlet("explanationLabel", &m_explanationLabel);
    defineOutlet("urlButton", &m_urlButton);
    defineOutlet("bottomBar", &m_bottomBar);
    defineOutlet("contentView", &m_contentView);
    defineKey(
        "email", [this] { return QVariant(QString::fromStdString(m_email)); },
        [this](const QVariant& v) { storeEmail(v.toString().toStdString()); });
    defineKey(
        "ticketId", [this] { return QVariant(QString::fromStdString(m_ticketId)); },
        [this](const QVariant& v) { storeTicketId(v.toString().toStdString()); });
    defineKey("url", [this] { return QVariant(QString::fromStdString(m_url)); });
    defineAction("close:", [this](plat::NSObject* sender) { close(sender); });
    defineAction("onLinkPressed:", [this](plat::NSObject* sender) { onLinkPressed(sender); });
}

void ZendeskTicketSuccessWindowController::setEmail(const std::string& email) {
    willChangeValueForKey("email");
    storeEmail(email);
    didChangeValueForKey("email");
}

void ZendeskTicketSuccessWindowController::setTicketId(const std::string& ticketId) {
    willChangeValueForKey("ticketId");
    storeTicketId(ticketId);
    didChangeValueForKey("ticketId");
}

void ZendeskTicketSuccessWindowController::storeEmail(const std::string& email) {
    m_email = email;
    showTexts();
}

void ZendeskTicketSuccessWindowController::storeTicketId(const std::string& ticketId) {
    m_ticketId = ticketId;
    std::string mail = Zendesk::supportMailLink();
    willChangeValueForKey("url");
    m_url = !mail.empty() ? mail : helpDeskSite() + "/hc";
    didChangeValueForKey("url");
    showTexts();
}

void ZendeskTicketSuccessWindowController::windowDidLoad() {
    showTexts();
}

void ZendeskTicketSuccessWindowController::showTexts() {
    if (m_explanationLabel != nullptr) {
        std::string text = plat::NSLocalizedString("Your request has been received.");
        if (!m_ticketId.empty()) {
            text = plat::NSLocalizedString("Your request #") + m_ticketId + " " +
                   plat::NSLocalizedString("has been received.");
        }
        if (!m_email.empty()) {
            text += " " + plat::NSLocalizedString("We will answer you at") + " " + m_email + ".";
        }
        m_explanationLabel->setStringValue(text);
    }
    if (m_urlButton != nullptr) {
        m_urlButton->setToolTip(m_url);
    }
}

void ZendeskTicketSuccessWindowController::close(plat::NSObject*) {
    AppPreferences::shared().removeThemeUpdateObserver(this);
    if (!isWindowLoaded()) {
        return;
    }
    plat::NSWindow* sheet = window();
    if (plat::NSWindow* parent = sheet->sheetParent()) {
        parent->endSheet(sheet);
    }
    if (Shown().get() == this) {
        // Not while its own button's action runs.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [] {
            std::unique_ptr<ZendeskTicketSuccessWindowController> done = std::move(Shown());
        });
    }
}

void ZendeskTicketSuccessWindowController::onLinkPressed(plat::NSObject*) {
    openHelpCenter();
}

void ZendeskTicketSuccessWindowController::interfaceThemeDidChange() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    if (window() == nullptr) {
        return;
    }
    window()->setAppearance(theme.sheetAppearance());
    if (m_bottomBar != nullptr) {
        m_bottomBar->setBackgroundColor(theme.sheetFooterColor());
    }
    if (m_contentView != nullptr) {
        m_contentView->setBackgroundColor(theme.sheetContentColor());
        // The window layer's labels keep the colour they are given.
        for (plat::NSView* view : m_contentView->subviews()) {
            if (auto* label = dynamic_cast<plat::NSTextField*>(view);
                label != nullptr && !label->isEditable()) {
                label->setTextColor(theme.labelColor());
            }
        }
    }
}

bool ZendeskTicketSuccessWindowController::present(const std::string& ticketId,
                                                   const std::string& email,
                                                   plat::NSWindow* parent) {
    if (parent == nullptr || parent->attachedSheet() != nullptr) {
        return false;
    }
    auto controller = std::make_unique<ZendeskTicketSuccessWindowController>(ticketId, email);
    if (controller->window() == nullptr) {
        return false;
    }
    AppPreferences::shared().addThemeUpdateObserver(controller.get());
    if (!parent->beginSheet(controller->window(), nullptr)) {
        return false;
    }
    Shown() = std::move(controller);
    return true;
}

ZendeskTicketSuccessWindowController* ZendeskTicketSuccessWindowController::current() {
    return Shown().get();
}

}  // namespace app
