// The bootable-media sheets and result screens in process, from their
// layouts: which answer each way of ending a sheet gives, that a sheet that
// could not be shown answers nothing, the success sheet's two forms, the
// linked texts, and the colours the themes give.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_delegate.h"
#include "app/shell/no_recovery_found_controller.h"
#include "app/shell/recovery_confirmation_controller.h"
#include "app/shell/recovery_fail_controller.h"
#include "app/shell/recovery_success_controller.h"
#include "app/shell/recovery_success_modal_controller.h"
#include "app/shell/recovery_type_controller.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_button.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_text_view.h"
#include "dispatch/dispatch.h"
#include "testing/eventually.h"
#include "testing/tools.h"

namespace app {
namespace {

using plat::NSButton;
using plat::NSColor;
using plat::NSView;
using plat::NSWindow;

// The application object and the view classes are set up once for the suite. The theme goes back
// to light before and after every test instead, because AppPreferences is shared: a test that
// ended in the dark theme would otherwise colour the screens of the next one.
class RecoveryDialogsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static plat::testing::TempDir mac;
        // Set before the delegate is created, so that whatever the delegate reads while it is
        // built already finds the temporary directory. The directory is a static, so it stays for
        // all the tests of the suite.
        setenv("SIMMAC_ROOT", mac.path().c_str(), 1);
        // Never deleted, so no destructor of it runs at process exit, when other statics may
        // already be gone.
        static AppDelegate* delegate = new AppDelegate;
        (void)delegate;
        registerViewClasses();
        plat::NSNib::addSearchPath(ORV_TEST_SRCDIR "/resources");
    }
    void SetUp() override { AppPreferences::shared().setUserTheme(&InterfaceTheme::light()); }
    void TearDown() override { AppPreferences::shared().setUserTheme(&InterfaceTheme::light()); }
};

// Searches depth first and looks at the view itself before its subviews, so the first match in
// that order wins if an identifier occurs twice. A null view gives null, which lets callers pass a
// content view without checking it.
NSView* Find(NSView* view, const std::string& identifier) {
    if (view == nullptr)
        return nullptr;
    if (view->identifier() == identifier)
        return view;
    for (NSView* child : view->subviews()) {
        if (NSView* found = Find(child, identifier))
            return found;
    }
    return nullptr;
}

template <class T>
T* FindIn(NSWindow* window, const std::string& identifier) {
    // The cast gives null for a view of another class just as for a missing one, so a single null
    // check in a test covers both.
    return window != nullptr ? dynamic_cast<T*>(Find(window->contentView(), identifier)) : nullptr;
}

// Hands the key straight to the sheet instead of queueing an event, so the tests can look at the
// outcome as soon as this returns. The result of performKeyEquivalent is dropped: a key the sheet
// ignores shows up as a sheet that is still attached.
void Key(NSWindow* sheet, const char* characters) {
    plat::NSEvent event;
    event.type = plat::NSEventType::keyDown;
    event.characters = characters;
    event.window = sheet;
    sheet->performKeyEquivalent(event);
}

// How a test ends the sheet that is up on `parent`.
using Ending = std::function<void(NSWindow* sheet)>;

// Builds the ending now and runs it later, from a case table, so the identifier is captured by
// value. A failed ASSERT leaves only the lambda; the test itself goes on and its own checks of the
// ended sheet then fail too.
Ending Click(const std::string& button) {
    return [button](NSWindow* sheet) {
        auto* control = FindIn<NSButton>(sheet, button);
        ASSERT_NE(control, nullptr) << button;
        // A button the user cannot see is no way out of the sheet, so clicking a hidden one counts
        // as a failure.
        ASSERT_FALSE(control->isHidden()) << button;
        control->performClick(nullptr);
    };
}

// Captures the bare pointer, not a copy of the text. The string must therefore outlive the ending,
// as the literals passed here do.
Ending Press(const char* characters) {
    return [characters](NSWindow* sheet) { Key(sheet, characters); };
}

// Ending the sheet by the window's own close (no button).
Ending EndFromParent() {
    // No button action runs this way, so the sheet's answer is whatever it holds when nothing was
    // pressed.
    return [](NSWindow* sheet) { sheet->sheetParent()->endSheet(sheet); };
}

// Lets the sheets released after their end go.
void Drain() {
    bool done = false;
    // The main queue runs its blocks in order, so once this one has run, those queued before it
    // have run too. The poll has to process Qt's events itself, since no event loop is running
    // during a test.
    plat::dispatch_async(plat::dispatch_get_main_queue(), [&] { done = true; });
    EXPECT_TRUE(plat::testing::Eventually([&] {
        QCoreApplication::processEvents();
        return done;
    }));
}

// Each row gets a parent window and a sheet of its own, ends the sheet in one way and compares the
// single answer.
TEST_F(RecoveryDialogsTest, TypeSheetAnswersWhatEndedIt) {
    struct Case {
        const char* label;
        Ending ending;
        RecoveryTypeChoice expected;
    };
    const std::vector<Case> cases = {
        {"Erase", Click("eraseButton"), RecoveryTypeChoice::erase},
        {"Keep", Click("keepButton"), RecoveryTypeChoice::append},
        {"Cancel", Click("cancelButton"), RecoveryTypeChoice::cancel},
        // Return takes the choice that loses no data.
        {"Return", Press("\r"), RecoveryTypeChoice::append},
        {"Escape", Press("\x1b"), RecoveryTypeChoice::cancel},
        {"closed", EndFromParent(), RecoveryTypeChoice::cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NSWindow parent;
        // A list rather than one variable, so that a callback that runs twice is seen as two
        // answers instead of overwriting the first.
        std::vector<RecoveryTypeChoice> answers;
        ASSERT_TRUE(RecoveryTypeController::show(
            &parent, [&](RecoveryTypeChoice choice) { answers.push_back(choice); }));
        NSWindow* sheet = parent.attachedSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->title(), "Bootable Media");
        c.ending(sheet);
        EXPECT_EQ(parent.attachedSheet(), nullptr);
        // The sheet is read here after its end, which works because it is released only later,
        // from the main queue. Reads of this pointer must stay above the Drain at the end of the
        // loop.
        EXPECT_FALSE(sheet->isVisible());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.expected);
        // Lets the ended sheet go before its parent window is destroyed at the end of this round.
        Drain();
    }
    // The stored form of the choice.
    EXPECT_EQ(static_cast<int>(RecoveryTypeChoice::erase), 0);
    // Reordering the enumerators would still compile and yet give stored choices another meaning,
    // so each number is pinned, and the size with them.
    EXPECT_EQ(static_cast<int>(RecoveryTypeChoice::append), 1);
    EXPECT_EQ(static_cast<int>(RecoveryTypeChoice::cancel), 2);
    EXPECT_EQ(sizeof(RecoveryTypeChoice), 1u);
}

// Calls the actions directly on a sheet that was never shown, which allows two presses in a row.
// In a shown sheet the first press would already have ended it.
TEST_F(RecoveryDialogsTest, TypeSheetAnswersOnce) {
    RecoveryTypeController sheet;
    // Cancel is the value before any press, which is why a sheet closed without a button answers
    // cancel as well.
    EXPECT_EQ(sheet.choiceResult(), RecoveryTypeChoice::cancel);
    sheet.cancelPressed(nullptr);
    // A press queued behind the first must not turn it into an erase.
    sheet.erasePressed(nullptr);
    EXPECT_EQ(sheet.choiceResult(), RecoveryTypeChoice::cancel);
}

// Same scheme as the type sheet's test, with a yes or no answer: of these four endings the Yes
// button alone gives true, and closing the sheet counts as no.
TEST_F(RecoveryDialogsTest, ConfirmationIsOnlyYes) {
    struct Case {
        const char* label;
        Ending ending;
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {"Yes", Click("yesButton"), true},
        {"No", Click("noButton"), false},
        {"Escape", Press("\x1b"), false},
        {"closed", EndFromParent(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NSWindow parent;
        std::vector<bool> answers;
        ASSERT_TRUE(RecoveryConfirmationController::show(
            &parent, "SanDisk Ultra (14.3 GB)", [&](bool yes) { answers.push_back(yes); }));
        NSWindow* sheet = parent.attachedSheet();
        ASSERT_NE(sheet, nullptr);
        // Read while the sheet is still up, since the label belongs to it and goes with it.
        auto* name = FindIn<plat::NSTextField>(sheet, "diskNameLabel");
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->stringValue(), "SanDisk Ultra (14.3 GB)");
        c.ending(sheet);
        EXPECT_EQ(parent.attachedSheet(), nullptr);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.confirmed);
        Drain();
    }
}

TEST_F(RecoveryDialogsTest, ConfirmationShowsTheNameItIsGiven) {
    RecoveryConfirmationController sheet("USB");
    // The label is looked up once, before the names change, so the checks below prove that this
    // same label is updated in place. No name at all shows as empty text.
    auto* name = FindIn<plat::NSTextField>(sheet.window(), "diskNameLabel");
    ASSERT_NE(name, nullptr);
    sheet.setDiskName("Other (1 GB)");
    EXPECT_EQ(name->stringValue(), "Other (1 GB)");
    sheet.setDiskName(std::nullopt);
    EXPECT_EQ(name->stringValue(), "");
    EXPECT_FALSE(sheet.confirmed());
}

TEST_F(RecoveryDialogsTest, NoRecoverySheetEndsByOk) {
    // The range-based for keeps the temporary list alive for the whole loop. This sheet has a
    // single outcome, so its callback carries no value and the test only counts the ends.
    for (const auto& [label, ending] : std::vector<std::pair<const char*, Ending>>{
             {"OK", Click("okButton")}, {"Return", Press("\r")}, {"Escape", Press("\x1b")}}) {
        SCOPED_TRACE(label);
        NSWindow parent;
        int ended = 0;
        ASSERT_TRUE(NoRecoveryFoundController::show(&parent, [&] { ++ended; }));
        ending(parent.attachedSheet());
        EXPECT_EQ(parent.attachedSheet(), nullptr);
        EXPECT_EQ(ended, 1);
        Drain();
    }
}

TEST_F(RecoveryDialogsTest, SheetThatCannotBeShownAnswersNothing) {
    // A window that already has a sheet takes no second one, and no
    // window takes none: the caller then starts nothing.
    NSWindow parent;
    // Shown without a callback, which show() takes as optional here. This sheet occupies the
    // window for the attempts below.
    ASSERT_TRUE(NoRecoveryFoundController::show(&parent));
    NSWindow* first = parent.attachedSheet();
    int answers = 0;
    EXPECT_FALSE(RecoveryTypeController::show(&parent, [&](RecoveryTypeChoice) { ++answers; }));
    EXPECT_FALSE(RecoveryConfirmationController::show(&parent, "USB", [&](bool) { ++answers; }));
    EXPECT_FALSE(RecoveryTypeController::show(nullptr, [&](RecoveryTypeChoice) { ++answers; }));
    // The refused attempts must also leave the sheet that was up in its place.
    EXPECT_EQ(parent.attachedSheet(), first);
    // The first sheet is ended and the queue drained before the count is read. A refused sheet
    // that was merely waiting for its turn would then answer, and the count would not be 0.
    Key(first, "\r");
    Drain();
    EXPECT_EQ(answers, 0);
}

// A restart needs both conditions: the sheet was made for the restart form and the enter button
// itself sent the action. The same click that gives true in the first row gives false in the
// "Close" row, where only the constructor's argument differs.
TEST_F(RecoveryDialogsTest, SuccessSheetRestartsOnlyByItsEnterButton) {
    struct Case {
        bool can;
        const char* label;
        std::function<void(RecoverySuccessModalController&)> ending;
        bool restart;
    };
    auto enterClick = [](RecoverySuccessModalController& s) {
        s.enterButton()->performClick(nullptr);
    };
    auto returnKey = [](RecoverySuccessModalController& s) { Key(s.window(), "\r"); };
    auto escapeKey = [](RecoverySuccessModalController& s) { Key(s.window(), "\x1b"); };
    auto cancelClick = [](RecoverySuccessModalController& s) {
        ASSERT_FALSE(s.cancelButton()->isHidden());
        s.cancelButton()->performClick(nullptr);
    };
    auto otherSender = [](RecoverySuccessModalController& s) {
        // Calls the enter button's action with the cancel button as sender. The sheet still ends,
        // but shouldRestart() stays false, so the action has to compare its sender.
        s.performSelector("enterButtonPressed:", s.cancelButton());
    };
    const std::vector<Case> cases = {
        {true, "Restart Now", enterClick, true},      {true, "Return", returnKey, true},
        {true, "Cancel", cancelClick, false},         {true, "Escape", escapeKey, false},
        {true, "not the button", otherSender, false}, {false, "Close", enterClick, false},
        {false, "Return", returnKey, false},          {false, "Escape", escapeKey, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.can ? "can restart, " : "cannot restart, ") + c.label);
        NSWindow parent;
        // The controller is a local of the test rather than one made by a show() function, so it
        // can be asked after the sheet has ended. Declared after the parent, it is destroyed
        // before it.
        RecoverySuccessModalController sheet(c.can);
        ASSERT_NE(sheet.enterButton(), nullptr);
        ASSERT_NE(sheet.cancelButton(), nullptr);
        int ended = 0;
        ASSERT_TRUE(parent.beginSheet(sheet.window(), [&](plat::NSModalResponse) { ++ended; }));
        c.ending(sheet);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(parent.attachedSheet(), nullptr);
        EXPECT_EQ(sheet.shouldRestart(), c.restart);
    }
}

TEST_F(RecoveryDialogsTest, SuccessSheetFormsFollowCanRestartNow) {
    for (bool can : {true, false}) {
        SCOPED_TRACE(can);
        RecoverySuccessModalController sheet(can);
        EXPECT_EQ(sheet.window()->title(), "Bootable Media Created");
        EXPECT_EQ(sheet.canRestartNow(), can);
        EXPECT_EQ(sheet.cancelButton()->isHidden(), !can);
        EXPECT_EQ(sheet.enterButton()->title(), can ? "Restart Now" : "Close");
        // Both prefix checks compare with the flag, so each round proves that one form is there
        // and the other is not.
        const std::string text = sheet.message().string().toStdString();
        // The restart form numbers its steps with tabs, the other does not.
        EXPECT_EQ(text.find("1.\tRestart your Mac in macOS Recovery mode") == 0, can) << text;
        EXPECT_EQ(text.find("1. Restart your Mac, then immediately press and hold") == 0, !can)
            << text;
        EXPECT_EQ(text.find("LEARN_MORE"), std::string::npos);
        EXPECT_EQ(text.find("PRODUCT_NAME"), std::string::npos);
        // The placeholder became the article's link, titled "learn more".
        const auto at = sheet.message().string().indexOf("(learn more)");
        ASSERT_GE(at, 0) << text;
        // One past the bracket is the "l" of "learn more", the first character that has to carry
        // the link.
        const QVariant link = sheet.message().attributeAtIndex(
            plat::NSLinkAttributeName, static_cast<plat::NSUInteger>(at + 1));
        EXPECT_EQ(link.toString().toStdString(), RecoverySuccessModalController::learnMoreURL());
        // The view shows the text, read-only.
        ASSERT_NE(sheet.textView(), nullptr);
        EXPECT_EQ(sheet.textView()->textStorage().string(), sheet.message().string());
        EXPECT_FALSE(sheet.textView()->isEditable());
        // Asks the delegate method about replacing the first character; false refuses the edit.
        EXPECT_FALSE(sheet.textViewShouldChangeText(sheet.textView(), {0, 1}, "x"));
    }
    // Set again, the form follows.
    RecoverySuccessModalController sheet(true);
    // Going from the restart form to the other one must change the buttons and also put the new
    // message into the view that already exists.
    sheet.setCanRestartNow(false);
    EXPECT_TRUE(sheet.cancelButton()->isHidden());
    EXPECT_EQ(sheet.enterButton()->title(), "Close");
    EXPECT_EQ(sheet.textView()->textStorage().string(), sheet.message().string());
}

// The foreground colour of the text's first character.
NSColor FirstColour(const plat::NSTextView& view) {
    // Index 0 must exist, so the text may not be empty. A variant without a colour converts to a
    // default NSColor, so a missing attribute fails the comparison.
    return view.textStorage()
        .attributeAtIndex(plat::NSForegroundColorAttributeName, 0)
        .value<NSColor>();
}

// The sheet is not told of the theme by the test: setting the preference alone has to recolour it.
// Dark comes first because SetUp has already chosen light, so both rounds are real changes.
TEST_F(RecoveryDialogsTest, SuccessSheetTextTakesTheTheme) {
    RecoverySuccessModalController sheet(true);
    for (const InterfaceTheme* theme : {&InterfaceTheme::dark(), &InterfaceTheme::light()}) {
        SCOPED_TRACE(theme->isLightTheme());
        AppPreferences::shared().setUserTheme(theme);
        EXPECT_EQ(FirstColour(*sheet.textView()), theme->labelColor());
        EXPECT_EQ(sheet.textView()->linkColor(), theme->linkColor());
        EXPECT_EQ(sheet.textColor(), theme->labelColor());
    }
    // A message set again keeps the theme's colour, not the black it is
    // built in.
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    sheet.setCanRestartNow(false);
    EXPECT_EQ(FirstColour(*sheet.textView()), InterfaceTheme::dark().labelColor());
}

// The message and the colour before any theme update are checked first, without the view; the call
// to view() then makes the footer and the text view available.
TEST_F(RecoveryDialogsTest, SuccessScreenLinksTheArticleAndColoursItsFooter) {
    RecoverySuccessController screen;
    const QString text = screen.message().string();
    EXPECT_TRUE(text.startsWith("You can now safely resize system disk volumes in macOS Recovery"))
        << text.toStdString();
    const auto at = text.indexOf("Learn more...");
    ASSERT_GE(at, 0) << text.toStdString();
    EXPECT_EQ(screen.message()
                  .attributeAtIndex(plat::NSLinkAttributeName, static_cast<plat::NSUInteger>(at))
                  .toString()
                  .toStdString(),
              RecoverySuccessModalController::learnMoreURL());
    EXPECT_EQ(screen.textColor(), NSColor::blackColor());

    screen.view();
    ASSERT_NE(screen.footer(), nullptr);
    ASSERT_NE(screen.textView(), nullptr);
    EXPECT_FALSE(screen.textView()->isEditable());
    EXPECT_EQ(screen.textView()->textStorage().string(), text);
    EXPECT_FALSE(screen.textViewShouldChangeText(screen.textView(), {0, 0}, "x"));
    // However tall the window makes it, the footer ends at its bottom.
    screen.view()->setFrame(plat::NSMakeRect(0, 0, 700, 476));
    // The screen is in no window here, so the test makes this call itself, after the frame has
    // changed. The sum below equals the view's height because y runs downwards: a footer 76 high
    // would start at 400.
    screen.viewWillAppear();
    const plat::NSRect footer = screen.footer()->frame();
    EXPECT_DOUBLE_EQ(footer.origin.y + footer.size.height, 476);
    EXPECT_DOUBLE_EQ(footer.size.width, 700);
    struct Case {
        const InterfaceTheme* theme;
        NSColor footer;
    };
    for (const Case& c :
         {Case{&InterfaceTheme::light(), NSColor::colorWithCalibratedWhite(242.0 / 255.0, 1.0)},
          Case{&InterfaceTheme::dark(),
               NSColor::colorWithCalibratedRed(63.0 / 255.0, 78.0 / 255.0, 93.0 / 255.0, 1.0)}}) {
        SCOPED_TRACE(c.theme->isLightTheme());
        AppPreferences::shared().setUserTheme(c.theme);
        // Called by hand after the preference changes, unlike for the success sheet, which follows
        // the preference without it.
        screen.interfaceThemeUpdated();
        EXPECT_EQ(screen.footer()->backgroundColor(), c.footer);
        EXPECT_EQ(screen.textColor(), c.theme->labelColor());
        EXPECT_EQ(FirstColour(*screen.textView()), c.theme->labelColor());
        EXPECT_EQ(screen.textView()->linkColor(), c.theme->linkColor());
        auto* header = dynamic_cast<plat::NSTextField*>(Find(screen.view(), "headerLabel"));
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->textColor(), c.theme->labelColor());
    }
}

// The second text holds a percent sign, a format specifier, markup and quotes. Any formatting or
// rich text handling on the way to the label would alter it. The empty text, coming last, shows
// that an old error is cleared.
TEST_F(RecoveryDialogsTest, FailScreenShowsTheHelpersTextAsItIs) {
    RecoveryFailController screen;
    screen.view();
    auto* label = dynamic_cast<plat::NSTextField*>(Find(screen.view(), "errorLabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->stringValue(), "");
    for (const auto& text : {std::string("The target disk is write-protected."),
                             std::string("50% <b>%@</b> \"x\""), std::string()}) {
        screen.setError(text);
        EXPECT_EQ(screen.error(), text);
        EXPECT_EQ(label->stringValue(), text);
    }
    // Still black although SetUp chose a theme: the colour follows the theme only from the first
    // interfaceThemeUpdated().
    EXPECT_EQ(screen.textColor(), NSColor::blackColor());
    for (const InterfaceTheme* theme : {&InterfaceTheme::dark(), &InterfaceTheme::light()}) {
        SCOPED_TRACE(theme->isLightTheme());
        AppPreferences::shared().setUserTheme(theme);
        screen.interfaceThemeUpdated();
        EXPECT_EQ(screen.textColor(), theme->subCaptionColor());
        EXPECT_EQ(label->textColor(), theme->subCaptionColor());
    }
}

}  // namespace
}  // namespace app
