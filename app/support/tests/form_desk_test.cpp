// The request form sending to the python help desk: an accepted request
// ends in the success sheet over the main window and the form closes; an
// archive over the limit shows its alert; a form closed while the desk
// holds the upload shows nothing and posts no request.
#include <memory>
#include <string>

#include "app/support/tests/form_kit.h"
#include "app/support/tests/ticket_help_desk.h"
#include "app/support/zendesk_ticket_controller.h"
#include "app/support/zendesk_ticket_model.h"
#include "app/support/zendesk_ticket_success_window_controller.h"
#include "app/support/zendesk_ticket_window_controller.h"

namespace app {
namespace {

using formtest::MakeFile;
using formtest::PumpUntil;
using formtest::Settle;
using formtest::ShellHooks;
using ticket_test::HelpDesk;

// Registering during static initialisation puts the environment in place before RUN_ALL_TESTS,
// which googletest requires. The framework owns the object from here on and deletes it. The
// pointer exists only so that the call can run at namespace scope.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new formtest::FormEnvironment);

// SetUp leaves a form that could be sent at once: one logs archive attached, an e-mail and a
// message typed, Send enabled. The tests then differ in what they change before pressing Send.
// m_controller and m_form are borrowed pointers, valid only while the request window is open.
class FormAtTheDesk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_desk.started()) << "the python help desk did not start";
        plat::NSUserDefaults::standardUserDefaults().setString("", "SupportMailAddress");
        ZendeskTicketWindowController::show(std::nullopt, std::nullopt);
        m_controller = ZendeskTicketWindowController::current();
        ASSERT_NE(m_controller, nullptr);
        m_form = m_controller->ticketController();
        // Showing the form must already have queued a collection, because completeCollection takes
        // the front of the waiting list. The spinner stopping is the sign that the form has dealt
        // with the result.
        m_hooks.completeCollection();
        ASSERT_TRUE(PumpUntil([&] { return !m_form->logsCollectionIndicator()->isAnimating(); }));
        m_form->userEmailInput()->setStringValue("jane@example.com");
        // Text set from code is not typed by a user, so the test delivers the change notifications
        // itself. Send is enabled from what these handlers pass on.
        m_form->controlTextDidChange(m_form->userEmailInput());
        m_form->textView()->setString("It does not start.");
        m_form->textDidChange(m_form->textView());
        ASSERT_TRUE(m_form->sendFeedbackButton()->isEnabled());
    }
    // The test may already have closed the form or never reached the sheet, so both are looked up
    // again instead of using m_controller. Settle turns the loop twenty times so that queued
    // closing work runs while the desk, the hooks and the defaults still exist.
    void TearDown() override {
        if (auto* sheet = ZendeskTicketSuccessWindowController::current()) {
            sheet->close(nullptr);
        }
        if (ZendeskTicketWindowController::current() != nullptr) {
            ZendeskTicketWindowController::current()->window()->close();
        }
        Settle();
        plat::NSUserDefaults::standardUserDefaults().removeObjectForKey("SupportMailAddress");
        plat::NSUserDefaults::standardUserDefaults().removeObjectForKey("HelpDeskSite");
    }
    // Counts request posts only, each comparison adding 0 or 1. One upload followed by one request
    // makes two entries in requests() but gives 1 here.
    size_t Posts() const {
        size_t n = 0;
        for (const auto& r : m_desk.requests()) {
            n += r.path == "/api/v2/requests.json";
        }
        return n;
    }

    // Declared first because the desk and the hooks are built from it. Members are destroyed in
    // reverse order, so it also outlives them both.
    plat::testing::TestMachine m_mac;
    HelpDesk m_desk{m_mac};
    ShellHooks m_hooks{m_mac};
    ZendeskTicketWindowController* m_controller = nullptr;
    ZendeskTicketController* m_form = nullptr;
};

TEST_F(FormAtTheDesk, AnAcceptedRequestShowsTheSuccessSheetAndClosesTheForm) {
    // Taken before the click because the form goes away with its window, and closed() is still to
    // be asked of the model afterwards.
    auto model = m_form->model();
    bool formWindowClosed = false;
    // The window is looked up now, while the controller certainly exists. The block writes to a
    // local by reference, so the observer has to be removed before this test returns.
    plat::NSObserverToken token = plat::NSNotificationCenter::defaultCenter().addObserverForName(
        plat::NSWindowWillCloseNotification, m_controller->window(), nullptr,
        [&](const plat::NSNotification&) { formWindowClosed = true; });
    m_form->sendFeedbackButton()->performClick(nullptr);
    EXPECT_FALSE(m_form->progressBar()->isHidden());
    ASSERT_TRUE(
        PumpUntil([] { return ZendeskTicketSuccessWindowController::current() != nullptr; }));
    ZendeskTicketSuccessWindowController* sheet = ZendeskTicketSuccessWindowController::current();
    EXPECT_EQ(sheet->ticketId(), "123");
    EXPECT_EQ(sheet->email(), "jane@example.com");
    EXPECT_EQ(sheet->url(), m_desk.base() + "/hc");
    // The sheet hangs on the main window and not on the form's, which is why it can stay up after
    // the form has closed.
    EXPECT_EQ(m_hooks.mainWindow()->attachedSheet(), sheet->window());
    plat::NSNotificationCenter::defaultCenter().removeObserver(token);
    // The form closed its window (the controller goes with it).
    EXPECT_TRUE(formWindowClosed);
    EXPECT_TRUE(model->closed());
    EXPECT_TRUE(m_hooks.mainWindow()->childWindows().empty());
    ASSERT_TRUE(PumpUntil([] { return ZendeskTicketWindowController::current() == nullptr; }));
    EXPECT_EQ(Posts(), 1u);
}

TEST_F(FormAtTheDesk, AnAnswerWithoutANumberStillSaysTheRequestWasSent) {
    // The id is a JSON string here, not a number. The request still counts as accepted, but the
    // ticket id stays empty and the sheet's text must not show a "#" with nothing after it.
    m_desk.setReplies(
        R"({"/api/v2/requests.json": {"status": 201, "body": "{\"request\": {\"id\": \"123\"}}"}})");
    m_form->sendFeedbackPressed(nullptr);
    ASSERT_TRUE(
        PumpUntil([] { return ZendeskTicketSuccessWindowController::current() != nullptr; }));
    EXPECT_EQ(ZendeskTicketSuccessWindowController::current()->ticketId(), "");
    EXPECT_EQ(
        ZendeskTicketSuccessWindowController::current()->explanationLabel()->stringValue().find(
            "#"),
        std::string::npos);
}

TEST_F(FormAtTheDesk, WithoutAMainWindowTheFormStaysAndCanSendAgain) {
    // From now on the provider hook answers null, so there is no window to carry the success
    // sheet.
    m_hooks.dropMainWindow();
    m_form->sendFeedbackPressed(nullptr);
    // The post alone is not enough: the desk records it before the form has handled the answer.
    // Waiting for isLoading() to drop as well means the whole send is over.
    ASSERT_TRUE(PumpUntil([&] { return Posts() == 1 && !m_form->model()->isLoading(); }));
    ASSERT_TRUE(PumpUntil([&] { return m_form->sendFeedbackButton()->isEnabled(); }));
    EXPECT_EQ(ZendeskTicketSuccessWindowController::current(), nullptr);
    EXPECT_FALSE(m_form->closed());
    EXPECT_TRUE(m_controller->window()->isVisible());
}

TEST_F(FormAtTheDesk, AnArchiveOverTheLimitShowsTheSizeAlert) {
    std::string out;
    const std::string big = m_mac / "big.bin";
    // Random bytes hardly compress, so 50,100,000 of them remain over the limit when packed. A
    // file of zeros would shrink to almost nothing.
    ASSERT_EQ(plat::testing::RunShell("head -c 50100000 /dev/urandom > '" + big + "'", &out), 0)
        << out;
    m_form->model()->addAttachment(big);
    m_form->updateAttachmentsLayout();
    m_form->sendFeedbackPressed(nullptr);
    // Handling this much data can outlast the usual 20 seconds, hence the longer limit.
    ASSERT_TRUE(PumpUntil([&] { return m_form->alert() != nullptr; }, std::chrono::seconds(120)));
    EXPECT_EQ(m_form->alert()->informativeText(),
              "Cannot send feedback as the maximum allowed attachment size (50Mb) has been "
              "exceeded.");
    EXPECT_EQ(m_controller->window()->attachedSheet(), m_form->alert()->window());
    // The size is refused before anything goes out: not even an upload reaches the desk.
    EXPECT_TRUE(m_desk.requests().empty());
}

TEST_F(FormAtTheDesk, ClosingWhileTheDeskHoldsTheUploadShowsNothing) {
    // The upload's answer is held for 2 seconds, which leaves time to close the form in between.
    // The 3 second wait further down must stay longer than this delay.
    m_desk.setReplies(
        R"({"/api/v2/uploads.json": {"status": 201, "delay": 2, "body": "{\"upload\": {\"token\": \"tok\"}}"}})");
    m_form->sendFeedbackPressed(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return m_desk.requests().size() == 1; }, std::chrono::seconds(60)));
    // The desk has every byte: the bar is full while the answer waits.
    EXPECT_FALSE(m_form->progressBar()->isHidden());
    EXPECT_TRUE(PumpUntil([&] { return m_form->progressBar()->doubleValue() == 1.0; },
                          std::chrono::seconds(10)));
    m_controller->window()->performClose(nullptr);
    // m_form is read here before the loop turns again. After the wait the checks go through
    // current(), since the controller may be gone.
    EXPECT_TRUE(m_form->closed());
    // Past the desk's delay: nothing comes of the held answer.
    PumpUntil([] { return false; }, std::chrono::milliseconds(3000));
    EXPECT_EQ(ZendeskTicketWindowController::current(), nullptr);
    EXPECT_EQ(ZendeskTicketSuccessWindowController::current(), nullptr);
    EXPECT_EQ(m_hooks.mainWindow()->attachedSheet(), nullptr);
    // The request follows a finished upload, so zero posts shows that the late answer did not
    // carry the send on.
    EXPECT_EQ(Posts(), 0u);
}

}  // namespace
}  // namespace app
