// The Help menu's way to the support windows: its two items reach the
// delegate, hide where there is no support, and open the request window.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>

#include "app/shell/app_delegate.h"
#include "app/support/support_host.h"
#include "app/support/zendesk_ticket_window_controller.h"
#include "appkit/ns_menu.h"
#include "dispatch/dispatch.h"
#include "testing/test_machine.h"

namespace app {
namespace {

TEST(SupportMenu, HelpOffersTheRequestAndTheChatWhereSupportExists) {
    plat::testing::TestMachine mac;
    AppDelegate delegate;
    ASSERT_NE(delegate.helpMenuItem(), nullptr);
    plat::NSMenu* help = delegate.helpMenuItem()->submenu();
    ASSERT_NE(help, nullptr);
    plat::NSMenuItem* request = help->itemWithTitle("Support Request…");
    plat::NSMenuItem* chat = help->itemWithTitle("Support Chat…");
    ASSERT_NE(request, nullptr);
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(request->action(), "showSupportRequest:");
    EXPECT_EQ(chat->action(), "showSupportChat:");
    EXPECT_TRUE(delegate.respondsToSelector("showSupportRequest:"));
    EXPECT_TRUE(delegate.respondsToSelector("showSupportChat:"));
    // Command-Shift-R and Command-Shift-C.
    const plat::NSEventModifierFlags keys =
        plat::NSEventModifierFlagCommand | plat::NSEventModifierFlagShift;
    EXPECT_EQ(delegate.mainMenu()->itemForKeyEquivalent("R", keys), request);
    EXPECT_EQ(delegate.mainMenu()->itemForKeyEquivalent("C", keys), chat);

    ::setenv("__OSINSTALL_ENVIRONMENT", "1", 1);
    delegate.updateMenuItems();
    EXPECT_TRUE(request->isHidden());
    EXPECT_TRUE(chat->isHidden());
    ::unsetenv("__OSINSTALL_ENVIRONMENT");
    delegate.updateMenuItems();
    EXPECT_FALSE(request->isHidden());
    EXPECT_FALSE(chat->isHidden());

    // Before the launch set its hooks there is no main window: a free one.
    ASSERT_TRUE(delegate.performSelector("showSupportRequest:", request));
    ZendeskTicketWindowController* opened = ZendeskTicketWindowController::current();
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->window()->isVisible());
    EXPECT_EQ(opened->window()->parentWindow(), nullptr);
    opened->window()->close();
    plat::dispatch::RunMainQueueUntil(
        [] {
            QApplication::processEvents();
            return ZendeskTicketWindowController::current() == nullptr;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(ZendeskTicketWindowController::current(), nullptr);
}

}  // namespace
}  // namespace app
