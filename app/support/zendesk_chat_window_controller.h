// The support chat's window: one at a time, a child of the main window,
// the chat controller as its content.
#pragma once

#include <memory>

#include "appkit/ns_notification_center.h"
#include "appkit/ns_window.h"

namespace app {

class ZendeskChatController;

// Tells the chat window apart from the main window's other children.
class ZendeskChatWindow : public plat::NSWindow {
public:
    using plat::NSWindow::NSWindow;
    ~ZendeskChatWindow() override;
};

class ZendeskChatWindowController : public plat::NSWindowController {
public:
    // A titled, closable window of that content rectangle with a new chat
    // controller as its content.
    explicit ZendeskChatWindowController(plat::NSRect contentRect);
    ~ZendeskChatWindowController() override;

    // Brings the open chat window forward, or opens one (500 × 500) above
    // the main window.
    static void show();
    // The open chat window's controller (the last opened), or null.
    static ZendeskChatWindowController* current();

    ZendeskChatController* chatController() const;

private:
    std::unique_ptr<plat::NSViewController> m_chatController;
    plat::NSObserverToken m_closeToken = 0;
};

}  // namespace app
