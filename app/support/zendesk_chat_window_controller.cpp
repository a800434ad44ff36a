/*
 * Opens the support chat window and keeps its controller alive until the window has closed. show()
 * first looks for a chat window among the main window's children and brings that forward;
 * otherwise it makes a controller, hands it to the list behind Open() and attaches its window to
 * the main one. Closing the window queues a block on the main queue that takes the controller off
 * the list and destroys it.
 */
#include "app/support/zendesk_chat_window_controller.h"

#include <algorithm>
#include <vector>

#include "app/support/support_host.h"
#include "app/support/zendesk_chat_controller.h"
#include "appkit/ns_bundle.h"
#include "dispatch/dispatch.h"

namespace app {

namespace {

constexpr plat::NSWindowStyleMask kStyle =
    plat::NSWindowStyleMaskTitled | plat::NSWindowStyleMaskClosable;

// The open chat windows' controllers; each leaves once its window closed.
// Never destroyed: windows still open at exit stay to the end of the
// process, past the window layer's teardown.
std::vector<std::unique_ptr<ZendeskChatWindowController>>& Open() {
    static auto* open = new std::vector<std::unique_ptr<ZendeskChatWindowController>>;
    return *open;
}

}  // namespace

ZendeskChatWindow::~ZendeskChatWindow() = default;

ZendeskChatWindowController::ZendeskChatWindowController(plat::NSRect contentRect)
    : plat::NSWindowController(new ZendeskChatWindow(contentRect, kStyle)) {
    plat::NSWindow* chatWindow = window();
    chatWindow->setTitle(plat::NSLocalizedString("Support Chat"));
    chatWindow->setWindowController(this);
    m_chatController = std::make_unique<ZendeskChatController>();
    chatWindow->setContentViewController(m_chatController.get());
    // The controller goes once its window closed, after the close is done.
    m_closeToken = plat::NSNotificationCenter::defaultCenter().addObserverForName(
        plat::NSWindowWillCloseNotification, chatWindow, nullptr,
        [this](const plat::NSNotification&) {
            plat::NSNotificationCenter::defaultCenter().removeObserver(m_closeToken);
            // Zero tells the destructor that there is no observer left to remove.
            m_closeToken = 0;
            ZendeskChatWindowController* self = this;
            // Deferred because the window is still sending its close notification; destroying the
            // controller here would destroy the window in the middle of that.
            plat::dispatch_async(plat::dispatch_get_main_queue(), [self] {
                auto& open = Open();
                auto found = std::find_if(open.begin(), open.end(),
                                          [self](const auto& c) { return c.get() == self; });
                if (found != open.end()) {
                    // Moved out before the erase, so the destructor runs at the end of this scope,
                    // when the list no longer holds the entry.
                    std::unique_ptr<ZendeskChatWindowController> done = std::move(*found);
                    open.erase(found);
                }
            });
        });
}

ZendeskChatWindowController::~ZendeskChatWindowController() {
    if (m_closeToken != 0) {
        plat::NSNotificationCenter::defaultCenter().removeObserver(m_closeToken);
    }
    if (isWindowLoaded()) {
        plat::NSWindow* chatWindow = window();
        // Detached first, so that the parent keeps no pointer to a window about to go.
        if (plat::NSWindow* parent = chatWindow->parentWindow()) {
            parent->removeChildWindow(chatWindow);
        }
        // The window goes with the base; the content controller first.
        chatWindow->setContentViewController(nullptr);
    }
    m_chatController.reset();
}

ZendeskChatController* ZendeskChatWindowController::chatController() const {
    return dynamic_cast<ZendeskChatController*>(m_chatController.get());
}

void ZendeskChatWindowController::show() {
    plat::NSWindow* mainWindow = supportMainWindow();
    if (mainWindow != nullptr) {
        for (plat::NSWindow* child : mainWindow->childWindows()) {
            if (dynamic_cast<ZendeskChatWindow*>(child) != nullptr) {
                child->center();
                child->makeKeyAndOrderFront(nullptr);
                return;
            }
        }
    }
    auto controller =
        std::make_unique<ZendeskChatWindowController>(plat::NSMakeRect(0, 0, 500, 500));
    // Fetched before the move below, which leaves controller null.
    plat::NSWindow* chatWindow = controller->window();
    Open().push_back(std::move(controller));
    if (mainWindow != nullptr) {
        // Being a child is also what lets the next show() find this window instead of making
        // another.
        mainWindow->addChildWindow(chatWindow, plat::NSWindowOrderingMode::above);
    }
    chatWindow->center();
    chatWindow->makeKeyAndOrderFront(nullptr);
}

ZendeskChatWindowController* ZendeskChatWindowController::current() {
    // The controller added last, which need not belong to the window in front; null when the list
    // is empty. A closed window's controller still counts until its queued removal has run.
    return Open().empty() ? nullptr : Open().back().get();
}

}  // namespace app
