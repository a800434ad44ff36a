// The support request window: one at a time, a child of the main window,
// the request form as its content, following the interface theme.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/ui/app_preferences.h"
#include "appkit/ns_notification_center.h"
#include "appkit/ns_window.h"

namespace app {

class ZendeskTicketController;
class ZendeskTicketModel;

// Tells the request window apart from the main window's other children.
class ZendeskTicketWindow : public plat::NSWindow {
public:
    using plat::NSWindow::NSWindow;
    ~ZendeskTicketWindow() override;
};

class ZendeskTicketWindowController : public plat::NSWindowController,
                                      public InterfaceThemeUpdateObserver {
public:
    ZendeskTicketWindowController(std::shared_ptr<ZendeskTicketModel> model,
                                  plat::NSRect contentRect);
    ~ZendeskTicketWindowController() override;

    // Brings the open request window forward (its model unchanged), or
    // opens one for a new model of the name and e-mail.
    static void show(const std::optional<std::string>& email,
                     const std::optional<std::string>& name);
    // The open request window's controller (the last opened), or null.
    static ZendeskTicketWindowController* current();

    // A window is closing: for this controller's own, the form closes and
    // the controller stops observing.
    void windowWillClose(const plat::NSNotification& notification);
    // The window takes the theme's sheet appearance, the form its colours.
    void interfaceThemeDidChange();
    void interfaceThemeUpdated() override { interfaceThemeDidChange(); }

    ZendeskTicketController* ticketController() const { return m_ticketController.get(); }
    bool isObservingWindowClose() const { return m_closeToken != 0; }

private:
    std::unique_ptr<ZendeskTicketController> m_ticketController;
    plat::NSObserverToken m_closeToken = 0;
};

}  // namespace app
