// The support request window and the success sheet in process: one window
// at a time above the main window, the close of its own window only, the
// theme, and the sheet's link and close.
#include <memory>
#include <string>

#include "app/service/support_links.h"
#include "app/support/tests/form_kit.h"
#include "app/support/zendesk_chat_controller.h"
#include "app/support/zendesk_chat_window_controller.h"
#include "app/support/zendesk_ticket_controller.h"
#include "app/support/zendesk_ticket_model.h"
#include "app/support/zendesk_ticket_success_window_controller.h"
#include "app/support/zendesk_ticket_window_controller.h"
#include "app/ui/url_button.h"
#include "appkit/ca_layer.h"

namespace app {
namespace {

using formtest::PumpUntil;
using formtest::Settle;
using formtest::ShellHooks;

// Shows the support windows on a simulated Mac and checks which controller is current, which
// windows hang under the main window and which colours they carry. The tests go through the static
// show or present, fetch the controller with current() and then act on its window; the test of the
// sheet's link builds its controllers directly. The current controllers, the user defaults and the
// theme belong to the whole process, so the fixture puts them back after a test. Closing a window
// takes effect at once, but current() turns null later, so the tests pump the loop before they
// show another.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new formtest::FormEnvironment);

// Compares the pointer with the registered ones and calls nothing through it, so it can be asked
// about a controller that has just closed.
bool IsObserver(InterfaceThemeUpdateObserver* observer) {
    const auto& all = AppPreferences::shared().themeUpdateObservers();
    return std::find(all.begin(), all.end(), observer) != all.end();
}

// gtest builds a new fixture for each test, so the machine and the shell hooks start afresh, while
// the defaults and preferences that SetUp and TearDown touch outlive it.
class SupportWindows : public ::testing::Test {
protected:
    // The chat's page names its widget's host, and the web engine looks a
    // name up (and probes the route) ahead of any request the test lets
    // through: a local address keeps every lookup on the machine.
    void SetUp() override {
        plat::NSUserDefaults::standardUserDefaults().setString("https://127.0.0.1:9",
                                                               "WidgetBaseURL");
    }
    // Closes the request window and the success sheet that a failed or finished test left open.
    // The chat window is not among them, so a test that shows the chat closes it itself.
    void TearDown() override {
        AppPreferences::shared().setUserTheme(nullptr);
        if (auto* open = ZendeskTicketWindowController::current()) {
            open->window()->close();
        }
        if (auto* sheet = ZendeskTicketSuccessWindowController::current()) {
            sheet->close(nullptr);
        }
        // Comes after both closes and before the settings go, so that work the closes left behind
        // still runs with the test's settings in place.
        Settle();
        plat::NSUserDefaults::standardUserDefaults().removeObjectForKey("SupportMailAddress");
        plat::NSUserDefaults::standardUserDefaults().removeObjectForKey("WidgetBaseURL");
    }
    // Declared before the hooks because they are built on it; members are destroyed in reverse
    // order, so the machine also outlives them.
    plat::testing::TestMachine m_mac;
    ShellHooks m_hooks{m_mac};
};

TEST_F(SupportWindows, ShowingTwiceKeepsOneRequestWindowAndItsModel) {
    ZendeskTicketWindowController::show(std::nullopt, std::nullopt);
    ZendeskTicketWindowController* first = ZendeskTicketWindowController::current();
    ASSERT_NE(first, nullptr);
    plat::NSWindow* window = first->window();
    // The cast checks the class of the window itself, which a comparison of pointers would not
    // show.
    ASSERT_NE(dynamic_cast<ZendeskTicketWindow*>(window), nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->parentWindow(), m_hooks.mainWindow());
    EXPECT_EQ(window->contentViewController(), first->ticketController());
    EXPECT_TRUE(window->styleMask() & plat::NSWindowStyleMaskClosable);
    EXPECT_FALSE(window->styleMask() & plat::NSWindowStyleMaskResizable);
    EXPECT_EQ(window->contentSize().width, 500);
    EXPECT_TRUE(IsObserver(first));
    // Kept to compare with the model after the second show: the same window with a fresh model
    // would lose what the user had typed.
    auto model = first->ticketController()->model();
    EXPECT_TRUE(model->isAnonymous());

    // The second call brings an address and a name, and both are dropped: the open window keeps
    // its anonymous model, whose e-mail stays empty.
    ZendeskTicketWindowController::show("other@example.com", "Other");
    EXPECT_EQ(ZendeskTicketWindowController::current(), first);
    EXPECT_EQ(first->ticketController()->model(), model);
    EXPECT_EQ(model->email(), "");
    EXPECT_EQ(m_hooks.mainWindow()->childWindows().size(), 1u);
    // Two shows, one collection of logs: showing a window that is already open does not ask for
    // another.
    EXPECT_EQ(m_hooks.pendingCollections(), 1u);
}

TEST_F(SupportWindows, ShowingTheChatTwiceKeepsOneChatWindow) {
    ZendeskChatWindowController::show();
    ZendeskChatWindowController* chat = ZendeskChatWindowController::current();
    ASSERT_NE(chat, nullptr);
    plat::NSWindow* window = chat->window();
    ASSERT_NE(dynamic_cast<ZendeskChatWindow*>(window), nullptr);
    EXPECT_EQ(window->parentWindow(), m_hooks.mainWindow());
    ASSERT_NE(chat->chatController(), nullptr);
    EXPECT_EQ(window->contentViewController(), chat->chatController());
    EXPECT_EQ(window->contentSize().width, 500);
    EXPECT_EQ(window->contentSize().height, 500);
    EXPECT_TRUE(window->isVisible());
    // A request window beside it is another child.
    ZendeskTicketWindowController::show(std::nullopt, std::nullopt);
    // By now the main window has two children of different kinds. Showing the chat must find the
    // chat again, not take the request window for it, and the count stays at two.
    ZendeskChatWindowController::show();
    EXPECT_EQ(ZendeskChatWindowController::current(), chat);
    EXPECT_EQ(m_hooks.mainWindow()->childWindows().size(), 2u);

    window->performClose(nullptr);
    // The child leaves the main window within the close itself; only the end of the controller has
    // to be waited for, on the next line.
    EXPECT_EQ(m_hooks.mainWindow()->childWindows().size(), 1u);
    ASSERT_TRUE(PumpUntil([] { return ZendeskChatWindowController::current() == nullptr; }));
    // With the old controller gone, a show builds a new window and does not bring the closed one
    // back.
    ZendeskChatWindowController::show();
    ASSERT_NE(ZendeskChatWindowController::current(), nullptr);
    EXPECT_NE(ZendeskChatWindowController::current()->window(), window);
    // TearDown does not close the chat, so the test does, and waits until its controller is gone.
    ZendeskChatWindowController::current()->window()->close();
    ASSERT_TRUE(PumpUntil([] { return ZendeskChatWindowController::current() == nullptr; }));
}

TEST_F(SupportWindows, OnlyItsOwnWindowClosingClosesTheForm) {
    ZendeskTicketWindowController::show("jane@example.com", std::nullopt);
    ZendeskTicketWindowController* controller = ZendeskTicketWindowController::current();
    ASSERT_NE(controller, nullptr);
    auto model = controller->ticketController()->model();
    // No name was passed, so the model made one from the part before the "@", with a capital
    // letter.
    EXPECT_EQ(model->name(), "Jane");

    // A window of the same application that has nothing to do with the form. If the controller
    // took any window's close for its own, the three checks below would find the form or its model
    // closed.
    plat::NSWindow other(plat::NSMakeRect(0, 0, 200, 100));
    other.makeKeyAndOrderFront(nullptr);
    other.close();
    EXPECT_TRUE(controller->isObservingWindowClose());
    EXPECT_FALSE(controller->ticketController()->closed());
    EXPECT_FALSE(model->closed());

    // The title bar's close button.
    controller->window()->performClose(nullptr);
    // Nothing is pumped between the close and these checks: the model is closed, both observers
    // are removed and the child is detached before performClose returns.
    EXPECT_TRUE(model->closed());
    EXPECT_FALSE(controller->isObservingWindowClose());
    EXPECT_FALSE(IsObserver(controller));
    EXPECT_TRUE(m_hooks.mainWindow()->childWindows().empty());
    ASSERT_TRUE(PumpUntil([] { return ZendeskTicketWindowController::current() == nullptr; }));

    // A new request window after the close gets a new model.
    ZendeskTicketWindowController::show(std::nullopt, std::nullopt);
    ASSERT_NE(ZendeskTicketWindowController::current(), nullptr);
    EXPECT_NE(ZendeskTicketWindowController::current()->ticketController()->model(), model);
}

TEST_F(SupportWindows, WithoutAMainWindowEachShowMakesAFreeWindow) {
    // Without a main window there is no parent to hang the form under, and the second show does
    // not come back to the first form but makes another.
    m_hooks.dropMainWindow();
    ZendeskTicketWindowController::show(std::nullopt, std::nullopt);
    ZendeskTicketWindowController* first = ZendeskTicketWindowController::current();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->window()->parentWindow(), nullptr);
    ZendeskTicketWindowController::show(std::nullopt, std::nullopt);
    EXPECT_NE(ZendeskTicketWindowController::current(), first);
    // TearDown closes only the current request window, which is the second one here, so the first
    // is closed by hand.
    first->window()->close();
}

TEST_F(SupportWindows, SwitchingTheThemeRecoloursTheRequestWindowAtOnce) {
    // Set before the show, so that the window is built in known colours and the later switch is a
    // real change.
    AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
    ZendeskTicketWindowController::show(std::nullopt, std::nullopt);
    ZendeskTicketWindowController* controller = ZendeskTicketWindowController::current();
    ASSERT_NE(controller, nullptr);
    ZendeskTicketController* form = controller->ticketController();
    const InterfaceTheme& light = InterfaceTheme::light();
    EXPECT_EQ(controller->window()->appearance(), light.sheetAppearance());
    // The layer holds a Qt colour, so the theme's colour is converted before the two are compared.
    EXPECT_EQ(form->view()->layer()->backgroundColor(), light.toolbarBackground().qColor());
    EXPECT_EQ(form->bottomBar()->layer()->backgroundColor(), light.sheetFooterColor().qColor());

    // The checks follow without pumping the loop, so the window has to recolour inside the call
    // that sets the theme.
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    const InterfaceTheme& dark = InterfaceTheme::dark();
    EXPECT_EQ(controller->window()->appearance(), dark.sheetAppearance());
    EXPECT_EQ(form->view()->layer()->backgroundColor(), dark.toolbarBackground().qColor());
    EXPECT_EQ(form->bottomBar()->layer()->backgroundColor(), dark.sheetFooterColor().qColor());
    // The texts follow: light on the dark background.
    EXPECT_TRUE(form->userEmailInput()->effectiveAppearance().isDark());
    EXPECT_EQ(form->emailLabel()->effectiveTextColor(), dark.labelColor());
    EXPECT_EQ(form->textView()->textColor(), dark.labelColor());
}

TEST_F(SupportWindows, TheSuccessSheetLinksToTheMailOrTheHelpCentre) {
    plat::NSUserDefaults::standardUserDefaults().setString("", "SupportMailAddress");
    // Built on the stack and not through present: the link can be checked without a parent window
    // or an attached sheet.
    ZendeskTicketSuccessWindowController bare("123", "jane@example.com");
    EXPECT_EQ(bare.url(), helpDeskSite() + "/hc");
    // The same link read by key, for callers that know the property only by its name.
    EXPECT_EQ(bare.valueForKey("url").toString().toStdString(), helpDeskSite() + "/hc");

    plat::NSUserDefaults::standardUserDefaults().setString("help@example.com",
                                                           "SupportMailAddress");
    ZendeskTicketSuccessWindowController mail("124", "jane@example.com");
    EXPECT_EQ(mail.url(), "mailto:help@example.com");
    EXPECT_EQ(mail.ticketId(), "124");
    EXPECT_EQ(mail.email(), "jane@example.com");

    // Storing the identifier by key stores the link too.
    ZendeskTicketSuccessWindowController fromLayout;
    EXPECT_EQ(fromLayout.url(), "");
    // The key path takes a QVariant holding text. Afterwards the link is there as well, although
    // nothing set it directly.
    fromLayout.setValueForKey(QVariant(QString("7")), "ticketId");
    EXPECT_EQ(fromLayout.ticketId(), "7");
    EXPECT_EQ(fromLayout.url(), "mailto:help@example.com");
}

TEST_F(SupportWindows, TheSuccessSheetFollowsTheThemeUntilItsClose) {
    AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
    ASSERT_TRUE(ZendeskTicketSuccessWindowController::present("123", "jane@example.com",
                                                              m_hooks.mainWindow()));
    ZendeskTicketSuccessWindowController* sheet = ZendeskTicketSuccessWindowController::current();
    ASSERT_NE(sheet, nullptr);
    ASSERT_NE(sheet->bottomBar(), nullptr);
    ASSERT_NE(sheet->contentView(), nullptr);
    ASSERT_NE(sheet->urlButton(), nullptr);
    // The link behaviour sits in the button's cell, so the cell's class is checked and not the
    // button's.
    EXPECT_NE(dynamic_cast<URLButton*>(sheet->urlButton()->cell()), nullptr);
    EXPECT_EQ(m_hooks.mainWindow()->attachedSheet(), sheet->window());
    // The ticket's number and the address are looked for separately, so the wording around them
    // may change without breaking the test.
    EXPECT_NE(sheet->explanationLabel()->stringValue().find("123"), std::string::npos);
    EXPECT_NE(sheet->explanationLabel()->stringValue().find("jane@example.com"), std::string::npos);
    EXPECT_EQ(sheet->contentView()->backgroundColor(), InterfaceTheme::light().sheetContentColor());

    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    const InterfaceTheme& dark = InterfaceTheme::dark();
    EXPECT_EQ(sheet->window()->appearance(), dark.sheetAppearance());
    EXPECT_EQ(sheet->bottomBar()->backgroundColor(), dark.sheetFooterColor());
    EXPECT_EQ(sheet->contentView()->backgroundColor(), dark.sheetContentColor());

    // A second sheet cannot go over the first.
    EXPECT_FALSE(ZendeskTicketSuccessWindowController::present("9", "", m_hooks.mainWindow()));
    // Without a parent window the answer is false too, while the first sheet is still up.
    EXPECT_FALSE(ZendeskTicketSuccessWindowController::present("9", "", nullptr));

    sheet->close(nullptr);
    // The sheet left the observers and the parent during close. From here the pointer is only
    // compared, as the controller may go as soon as the loop runs.
    EXPECT_FALSE(IsObserver(sheet));
    EXPECT_EQ(m_hooks.mainWindow()->attachedSheet(), nullptr);
    ASSERT_TRUE(
        PumpUntil([] { return ZendeskTicketSuccessWindowController::current() == nullptr; }));
}

}  // namespace
}  // namespace app
