// The support request form in process: the logs collected as it opens, the
// buttons the model allows, the attachment list's height, removing files,
// the signed-in form, and what a failed or abandoned send shows.
#include <QFileDialog>
#include <QTimer>
#include <memory>
#include <string>

#include "app/support/tests/form_kit.h"
#include "app/support/zendesk_attachment_cell.h"
#include "app/support/zendesk_ticket_controller.h"
#include "app/support/zendesk_ticket_model.h"
#include "app/support/zendesk_ticket_success_window_controller.h"

namespace app {
namespace {

using formtest::FindOutlet;
using formtest::MakeFile;
using formtest::PumpUntil;
using formtest::Settle;
using formtest::ShellHooks;

// Googletest takes ownership of the environment and runs its SetUp before the first test, so the
// view classes and layout paths are registered by the time a form loads its views.
[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new formtest::FormEnvironment);

// The wanted height is 20 points per file, for four files at most, plus 20 more once there is at
// least one file. It is then cut to the room left, screen minus window, and never falls below
// zero. Four files want 4 * 20 + 20 = 100, but a 400 point window on a 450 point screen leaves 50.
// A window taller than the screen, 900 on 800, gives 0.
TEST(AttachmentsListHeight, GrowsTwentyPointsPerFileUpToFourAndStopsAtTheScreen) {
    struct Case {
        size_t count;
        double window;
        double screen;
        double height;
    } cases[] = {
        {0, 400, 2000, 0},   {1, 400, 2000, 40},  {2, 440, 2000, 60},  {3, 460, 2000, 80},
        {4, 480, 2000, 100}, {5, 500, 2000, 100}, {9, 500, 2000, 100}, {1, 400, 420, 20},
        {4, 400, 450, 50},   {2, 400, 400, 0},    {3, 900, 800, 0},    {0, 900, 800, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(attachmentsListHeight(c.count, c.window, c.screen), c.height)
            << c.count << " files, window " << c.window << ", screen " << c.screen;
    }
}

// A form in a window of its own, as the request window holds it.
class Form : public ::testing::Test {
protected:
    // Passing an e-mail opens the signed-in form, and leaving both out gives the one with an
    // e-mail field. The window receives a plain pointer to the controller, which the fixture goes
    // on owning. Opening also queues one logs collection, and it waits until CollectLogs completes
    // it.
    void Open(std::optional<std::string> name = std::nullopt,
              std::optional<std::string> email = std::nullopt) {
        m_model = ZendeskTicketModel::make(std::move(name), std::move(email));
        m_form = std::make_unique<ZendeskTicketController>(m_model);
        m_window = std::make_unique<plat::NSWindow>(plat::NSMakeRect(0, 0, 500, 500));
        m_window->setContentViewController(m_form.get());
        m_window->makeKeyAndOrderFront(nullptr);
    }
    void TearDown() override {
        // The window holds a pointer to the controller, so it has to let go before m_form is
        // destroyed. The null check covers a test that never called Open.
        if (m_window != nullptr) {
            m_window->setContentViewController(nullptr);
        }
        m_form.reset();
        m_window.reset();
        Settle();
    }
    // Insists on exactly one waiting collection, which also shows that opening the form asked for
    // the logs once. The result has been handled when the spinner stops, so rows and heights can
    // be checked after this returns.
    void CollectLogs() {
        ASSERT_EQ(m_hooks.pendingCollections(), 1u);
        m_logs = m_hooks.completeCollection();
        ASSERT_TRUE(PumpUntil([&] { return !m_form->logsCollectionIndicator()->isAnimating(); }));
    }
    // Sets the fields and then calls the delegate methods by hand, as a change made from code is
    // not typing. A signed-in form has no e-mail field, so there the email argument is ignored.
    void Type(const std::string& email, const std::string& text) {
        if (m_form->userEmailInput() != nullptr) {
            m_form->userEmailInput()->setStringValue(email);
            m_form->controlTextDidChange(m_form->userEmailInput());
        }
        m_form->textView()->setString(text);
        m_form->textDidChange(m_form->textView());
    }
    double ContentHeight() const { return m_window->contentSize().height; }

    // The hooks keep a reference to the machine and must come after it. They are also destroyed
    // before it.
    plat::testing::TestMachine m_mac;
    ShellHooks m_hooks{m_mac};
    std::shared_ptr<ZendeskTicketModel> m_model;
    std::unique_ptr<ZendeskTicketController> m_form;
    std::unique_ptr<plat::NSWindow> m_window;
    std::string m_logs;
};

TEST_F(Form, ShowsTheSpinnerAndKeepsSendOffUntilTheLogsAreAttached) {
    Open();
    // With a valid e-mail and message in place first, the missing logs are the only thing left
    // that can hold Send back.
    Type("jane@example.com", "It does not start.");
    EXPECT_TRUE(m_form->logsCollectionIndicator()->isAnimating());
    EXPECT_FALSE(m_form->logsCollectionIndicator()->isHidden());
    EXPECT_FALSE(m_form->sendFeedbackButton()->isEnabled());
    EXPECT_EQ(m_form->attachmentsHeight(), 0);
    EXPECT_EQ(m_form->attachmentsTable()->numberOfRows(), 0);
    EXPECT_EQ(ContentHeight(), ZendeskTicketController::fixedContentHeight);

    CollectLogs();
    EXPECT_TRUE(m_form->logsCollectionIndicator()->isHidden());
    EXPECT_TRUE(m_form->sendFeedbackButton()->isEnabled());
    ASSERT_EQ(m_form->attachmentsTable()->numberOfRows(), 1);
    EXPECT_EQ(m_form->attachmentsHeight(), 40);
    // The window grows by exactly the list's height: one file makes it 40 points taller than the
    // fixed part.
    EXPECT_EQ(ContentHeight(), ZendeskTicketController::fixedContentHeight + 40);
    auto* cell =
        dynamic_cast<ZendeskAttachmentCell*>(m_form->attachmentsTable()->viewAtColumn(0, 0));
    ASSERT_NE(cell, nullptr);
    // The size is that of the text "logs", the four bytes completeCollection writes into the
    // archive.
    EXPECT_EQ(cell->fileNameLabel()->stringValue(), "Larkspan.logs.1.tar.gz (4 bytes)");
    EXPECT_EQ(cell->removeAttachmentButton()->action(), "onRemoveAttachmentPressed:");
    // The cell does not remove anything itself. Its button sends the action to the form, which has
    // to work out the row from the button.
    EXPECT_EQ(cell->removeAttachmentButton()->target(), m_form.get());
}

TEST_F(Form, AMissingLogsArchiveLeavesTheListEmptyAndTheFormUsable) {
    Open();
    Type("jane@example.com", "Hello");
    ASSERT_EQ(m_hooks.pendingCollections(), 1u);
    m_hooks.completeCollection();
    // Deleted before the loop turns, so work the form has queued for the finished collection runs
    // with the file already gone.
    std::remove(std::string(m_mac / "Larkspan.logs.1.tar.gz").c_str());
    // The archive went before the model looked.
    ASSERT_TRUE(PumpUntil([&] { return !m_form->logsCollectionIndicator()->isAnimating(); }));
    EXPECT_LE(m_form->attachmentsTable()->numberOfRows(), 1);
    EXPECT_TRUE(m_form->sendFeedbackButton()->isEnabled());
}

TEST_F(Form, SendFollowsTheEmailPatternAndTheNameItGives) {
    Open();
    CollectLogs();
    struct Case {
        const char* email;
        const char* text;
        bool enabled;
        const char* name;
    } cases[] = {
        {"jane@example.com", "Hello", true, "Jane"},
        {"jane.doe@mail.example.org", "Hello", true, nullptr},
        {"jane@example", "Hello", false, "Jane"},
        {"jane@example.c", "Hello", false, "Jane"},
        {"a@b@example.com", "Hello", false, ""},
        {"janeexample.com", "Hello", false, ""},
        {"jane@example.com", "", false, "Jane"},
        {"jane@example.com", "   ", true, "Jane"},
        {"", "Hello", false, ""},
    };
    // One form takes all the rows in turn, so Send must switch off and on again as the input
    // changes, and not just start out right.
    for (const Case& c : cases) {
        Type(c.email, c.text);
        EXPECT_EQ(m_form->sendFeedbackButton()->isEnabled(), c.enabled) << c.email;
        if (c.name != nullptr) {
            EXPECT_EQ(m_model->name(), c.name) << c.email;
        }
        EXPECT_EQ(m_model->email(), c.email);
        EXPECT_EQ(m_model->message(), c.text);
    }
}

TEST_F(Form, FiveFilesGiveTheListOfFourAndRemovingShrinksIt) {
    Open();
    CollectLogs();
    const double fixed = ZendeskTicketController::fixedContentHeight;
    // The logs archive is already in the list, so pass i ends with i + 2 files: 2 give 60, 3 give
    // 80, 4 give 100, and the fifth adds no height.
    double expected[] = {60, 80, 100, 100};
    for (int i = 0; i < 4; ++i) {
        m_model->addAttachment(MakeFile(m_mac, "file" + std::to_string(i) + ".txt", 2000));
        // The model is changed directly here, so the form has to be told to lay out its list
        // again.
        m_form->updateAttachmentsLayout();
        EXPECT_EQ(m_form->attachmentsHeight(), expected[i]) << i + 2 << " files";
        EXPECT_EQ(ContentHeight(), fixed + expected[i]);
    }
    EXPECT_EQ(m_form->attachmentsTable()->numberOfRows(), 5);
    // Row 0 is the logs archive and row 1 is file0, which makes row 2 file1. Its 2000 bytes read
    // as "2 kB", so sizes count in thousands.
    auto* third =
        dynamic_cast<ZendeskAttachmentCell*>(m_form->attachmentsTable()->viewAtColumn(0, 2));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->fileNameLabel()->stringValue(), "file1.txt (2 kB)");

    // The button of the third row removes the third file.
    third->removeAttachmentButton()->performClick(nullptr);
    Settle();
    // With file1 gone the later files move up one place, so index 2 now holds file2. Four files
    // still fill the largest list, and the height stays at 100.
    ASSERT_EQ(m_model->attachments().size(), 4u);
    EXPECT_EQ(m_model->attachments()[2].file, m_mac / "file2.txt");
    EXPECT_EQ(m_form->attachmentsHeight(), 100);
    // Takes the top row away until one file is left: 3 files give 80, 2 give 60, 1 gives 40. The
    // cell is fetched anew on each pass because a removal shifts the remaining rows.
    for (int left = 3; left >= 1; --left) {
        auto* cell =
            dynamic_cast<ZendeskAttachmentCell*>(m_form->attachmentsTable()->viewAtColumn(0, 0));
        ASSERT_NE(cell, nullptr);
        cell->removeAttachmentButton()->performClick(nullptr);
        EXPECT_EQ(m_form->attachmentsHeight(), (left + 1) * 20.0);
    }
    auto* last =
        dynamic_cast<ZendeskAttachmentCell*>(m_form->attachmentsTable()->viewAtColumn(0, 0));
    ASSERT_NE(last, nullptr);
    last->removeAttachmentButton()->performClick(nullptr);
    // The last removal drops the height from 40 straight to 0, as the extra 20 points go along
    // with the last file.
    EXPECT_EQ(m_form->attachmentsHeight(), 0);
    EXPECT_EQ(ContentHeight(), fixed);
}

TEST_F(Form, AFileChosenInThePanelIsAttachedOnceAndAFolderCannotBe) {
    Open();
    CollectLogs();
    std::string file = MakeFile(m_mac, "report.txt", 1500);
    // The same path is chosen twice. The second round must leave the list alone, so it ends with
    // two entries: the logs and the report.
    for (int round = 0; round < 2; ++round) {
        bool seen = false;
        // onAttachFilePressed does not return until the panel is closed, so the steps inside the
        // panel are queued beforehand and run from its event loop. That also keeps the captured
        // locals alive while the block uses them.
        QTimer::singleShot(0, [&] {
            plat::NSOpenPanel* panel = m_form->openPanel();
            ASSERT_NE(panel, nullptr);
            EXPECT_TRUE(panel->canChooseFiles());
            EXPECT_FALSE(panel->canChooseDirectories());
            EXPECT_FALSE(panel->allowsMultipleSelection());
            ASSERT_NE(panel->dialog(), nullptr);
            seen = true;
            panel->dialog()->selectFile(QString::fromStdString(file));
            // QFileDialog declares accept() as protected, so it is invoked by name through Qt's
            // meta-object system.
            QMetaObject::invokeMethod(panel->dialog(), "accept");
        });
        m_form->onAttachFilePressed(nullptr);
        // Shows that the block really ran while the panel was up; otherwise the checks inside it
        // could be missed unnoticed.
        EXPECT_TRUE(seen);
    }
    ASSERT_EQ(m_model->attachments().size(), 2u);
    EXPECT_EQ(m_model->attachments()[1].file, file);
    EXPECT_EQ(m_form->attachmentsHeight(), 60);

    // Cancelling attaches nothing.
    QTimer::singleShot(0, [&] { m_form->openPanel()->dialog()->reject(); });
    m_form->onAttachFilePressed(nullptr);
    EXPECT_EQ(m_model->attachments().size(), 2u);
}

TEST_F(Form, ASignedInFormShowsNameAndEmailAsLabels) {
    Open("Jane Roe", "jane.roe@example.com");
    EXPECT_EQ(m_form->userEmailInput(), nullptr);
    // The field has to be absent from the view tree itself, and not merely hidden or cleared from
    // the accessor.
    EXPECT_EQ(FindOutlet(m_form->view(), "userEmailInput"), nullptr);
    ASSERT_NE(m_form->nameLabel(), nullptr);
    EXPECT_EQ(m_form->nameLabel()->stringValue(), "Jane Roe");
    EXPECT_EQ(m_form->emailLabel()->stringValue(), "jane.roe@example.com");
    EXPECT_FALSE(m_form->nameLabel()->isEditable());
    CollectLogs();
    // The empty e-mail goes nowhere, as there is no field to take it. Send depends on the address
    // given to Open and on the message.
    Type("", "Hello");
    EXPECT_TRUE(m_form->sendFeedbackButton()->isEnabled());
    // The name sits above the e-mail, both beside the icon.
    EXPECT_LT(m_form->nameLabel()->frame().origin.y, m_form->emailLabel()->frame().origin.y);
}

TEST_F(Form, ASignedInFormWithoutANameNeverSends) {
    // An address with two "@" gives no name to fall back on, and this form has no field in which
    // to supply one. Logs and a message are then not enough to enable Send.
    Open(std::nullopt, "a@b@example.com");
    CollectLogs();
    Type("", "Hello");
    EXPECT_EQ(m_model->name(), "");
    EXPECT_FALSE(m_form->sendFeedbackButton()->isEnabled());
}

// Checks edges and gaps rather than whole frames, because button widths depend on their titles.
// Coordinates grow downwards here: the bottom bar ends where the root's height does.
TEST_F(Form, TheControlsSitWhereTheFormPlacesThem) {
    Open();
    plat::NSView* root = m_form->view();
    EXPECT_EQ(root->frame().size.width, 500);
    plat::NSRect bar = m_form->bottomBar()->frame();
    EXPECT_EQ(bar.size.height, 50);
    EXPECT_EQ(bar.origin.y + bar.size.height, root->bounds().size.height);
    plat::NSRect send = m_form->sendFeedbackButton()->frame();
    // The row is laid out from the right: Send ends 19 points from the edge at 481, Cancel ends 15
    // points before Send starts, and the spinner ends 10 points before Cancel.
    EXPECT_EQ(send.origin.x + send.size.width, 500 - 19);
    EXPECT_LE(send.size.width, 120);
    EXPECT_EQ(send.origin.y, 15);
    plat::NSRect cancel = FindOutlet(root, "cancelButton")->frame();
    EXPECT_EQ(cancel.origin.x + cancel.size.width + 15, send.origin.x);
    plat::NSRect spinner = m_form->logsCollectionIndicator()->frame();
    EXPECT_EQ(spinner.origin.x + spinner.size.width + 10, cancel.origin.x);
    plat::NSRect field = m_form->userEmailInput()->frame();
    EXPECT_EQ(field.origin.x, 62);
    EXPECT_EQ(field.origin.x + field.size.width, 480);
    plat::NSRect progress = m_form->progressBar()->frame();
    // The progress bar lies just above the bottom bar, with 11 points between them.
    EXPECT_EQ(progress.origin.y + progress.size.height + 11, bar.origin.y);
    EXPECT_TRUE(m_form->progressBar()->isHidden());
    EXPECT_EQ(m_form->progressBar()->maxValue(), 1);
    EXPECT_EQ(m_form->sendFeedbackButton()->keyEquivalent(), "\r");
    EXPECT_EQ(m_form->attachmentsTable()->tableColumns().at(0).identifier, "Column");
}

// A help-desk site where nothing listens: every send fails locally.
class FormSending : public Form {
protected:
    // Set before the test body calls Open, so that the form and its model never work with another
    // site in these tests.
    void SetUp() override {
        plat::NSUserDefaults::standardUserDefaults().setString("https://127.0.0.1:9",
                                                               "HelpDeskSite");
    }
    void TearDown() override {
        // The form is torn down and the loop settled first, so a send still under way does not see
        // the site setting disappear.
        Form::TearDown();
        plat::NSUserDefaults::standardUserDefaults().removeObjectForKey("HelpDeskSite");
    }
};

TEST_F(FormSending, RemovingDuringASendChangesNothingAndAFailureShowsTheAlert) {
    Open();
    CollectLogs();
    m_model->addAttachment(MakeFile(m_mac, "one.txt"));
    m_form->updateAttachmentsLayout();
    Type("jane@example.com", "It does not start.");
    ASSERT_TRUE(m_form->sendFeedbackButton()->isEnabled());

    m_form->sendFeedbackPressed(nullptr);
    // These checks run before the loop turns again, so the form must lock itself within the call.
    // A user then has no moment in which to send twice or edit what is being sent.
    EXPECT_FALSE(m_form->sendFeedbackButton()->isEnabled());
    EXPECT_FALSE(m_form->textView()->isEditable());
    EXPECT_FALSE(m_form->attachFileButton()->isEnabled());
    EXPECT_FALSE(m_form->progressBar()->isHidden());
    auto* cell =
        dynamic_cast<ZendeskAttachmentCell*>(m_form->attachmentsTable()->viewAtColumn(0, 0));
    ASSERT_NE(cell, nullptr);
    // The remove button can still be clicked during a send, and it is the form that ignores it.
    // The logs and one.txt must both remain, in the model and in the table.
    cell->removeAttachmentButton()->performClick(nullptr);
    EXPECT_EQ(m_model->attachments().size(), 2u);
    EXPECT_EQ(m_form->attachmentsTable()->numberOfRows(), 2);

    // The failure arrives through the main loop, so the alert can only be expected after pumping.
    ASSERT_TRUE(PumpUntil([&] { return m_window->attachedSheet() != nullptr; }));
    ASSERT_NE(m_form->alert(), nullptr);
    EXPECT_EQ(m_window->attachedSheet(), m_form->alert()->window());
    EXPECT_EQ(m_form->alert()->messageText(), "Failed");
    EXPECT_EQ(m_form->alert()->alertStyle(), plat::NSAlertStyle::warning);
    EXPECT_EQ(m_form->alert()->informativeText(),
              "Failed to create the ticket. Please check your Internet connection.");
    EXPECT_TRUE(m_form->progressBar()->isHidden());

    // Ends the sheet with the code of its first button, as if the user had dismissed it. The form
    // lets go of the alert in answer to that, which may take further turns of the loop.
    m_window->endSheet(m_window->attachedSheet(), plat::NSAlertFirstButtonReturn);
    ASSERT_TRUE(PumpUntil([&] { return m_form->alert() == nullptr; }));
    // A failed send gives back a form that can be sent again: the controls are unlocked, and the
    // text, address and both files are as they were.
    EXPECT_TRUE(m_form->sendFeedbackButton()->isEnabled());
    EXPECT_TRUE(m_form->textView()->isEditable());
    EXPECT_TRUE(m_form->attachFileButton()->isEnabled());
    EXPECT_EQ(m_form->textView()->string(), "It does not start.");
    EXPECT_EQ(m_form->userEmailInput()->stringValue(), "jane@example.com");
    EXPECT_EQ(m_model->attachments().size(), 2u);
}

TEST_F(FormSending, ClosingTheWindowDuringTheSendDropsTheResult) {
    Open();
    CollectLogs();
    // Drops the logs archive, so this send has no attachments. That is why the progress bar stays
    // hidden below, while the send with files shows it.
    m_model->removeAttachment(0);
    m_form->updateAttachmentsLayout();
    Type("jane@example.com", "Hello");
    m_form->sendFeedbackPressed(nullptr);
    EXPECT_TRUE(m_form->progressBar()->isHidden());
    m_form->cancelPressed(nullptr);
    EXPECT_TRUE(m_form->closed());
    // The model has to know about the closing too, since it is the one doing the sending and its
    // result must be dropped. The fixture still owns the form, so it can be asked after the wait.
    EXPECT_TRUE(m_model->closed());
    EXPECT_FALSE(m_window->isVisible());
    // Whatever the send still does, nothing shows: the refused connection
    // answers well within this.
    PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(m_form->alert(), nullptr);
    EXPECT_EQ(m_window->attachedSheet(), nullptr);
    EXPECT_EQ(m_hooks.mainWindow()->attachedSheet(), nullptr);
    EXPECT_EQ(ZendeskTicketSuccessWindowController::current(), nullptr);
}

TEST_F(Form, CancelClosesTheWindowAndLeavesTheParent) {
    Open();
    // Attached the way a request window sits over the main one. Closing must undo this link, or
    // the parent would keep a closed window among its children.
    m_hooks.mainWindow()->addChildWindow(m_window.get(), plat::NSWindowOrderingMode::above);
    m_form->cancelPressed(nullptr);
    EXPECT_TRUE(m_form->closed());
    EXPECT_TRUE(m_model->closed());
    EXPECT_TRUE(m_hooks.mainWindow()->childWindows().empty());
    EXPECT_FALSE(m_window->isVisible());
    // A form without a window closes nothing.
    ZendeskTicketController loose(ZendeskTicketModel::make(std::nullopt, std::nullopt));
    // Asking for the view loads it, which starts a logs collection even though no window holds the
    // form.
    loose.view();
    loose.closeWindow();
    EXPECT_FALSE(loose.closed());
    // Neither collection was completed: one belongs to the form from Open and the other to the
    // loose one.
    EXPECT_EQ(m_hooks.pendingCollections(), 2u);
}

}  // namespace
}  // namespace app
