// The flow screens in process, from their layouts: what the Result and
// Progress screens show for each operation and outcome, the progress bar
// following the units, and the choices of the media success sheet and the
// media target screen.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFont>
#include <string>

#include "app/shell/app_delegate.h"
#include "app/shell/create_recovery_disk_controller.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/progress_view_controller.h"
#include "app/shell/recovery_success_modal_controller.h"
#include "app/shell/resize_view_controller.h"
#include "app/shell/result_view_controller.h"
#include "app/shell/wait_view_controller.h"
#include "app/ui/colored_view.h"
#include "app/ui/focusless_text_view.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_popup_button.h"
#include "appkit/ns_progress_indicator.h"
#include "appkit/ns_text_field.h"
#include "core/api/result_codes.h"
#include "helper/state_blob.h"
#include "testing/eventually.h"
#include "testing/tools.h"

namespace app {
namespace {

using Kind = LkOperation::Kind;

// The preferences and the main window controller are shared by the whole process, so what one test
// sets is still there for the next. SetUp puts back just the theme; a test that looks at the main
// window has to show its own screen first.
class FlowScreensTest : public ::testing::Test {
protected:
    // ResultTable inherits this, so it runs once for that suite and once for the plain tests. The
    // static locals are made the first time and kept.
    static void SetUpTestSuite() {
        // The settings live in a simulated Mac of the tests' own.
        static plat::testing::TempDir mac;
        // Set before the delegate or a screen is made, so that none of them can look for settings
        // before the path is in place. The directory is static because the variable names it for
        // the rest of the run.
        setenv("SIMMAC_ROOT", mac.path().c_str(), 1);
        // The screens reach the main window through the delegate, as in the
        // application; it stays for the whole run.
        static AppDelegate* delegate = new AppDelegate;
        (void)delegate;
        // The class names and the search path have to be known before the first view() call, which
        // loads a screen's layout.
        registerViewClasses();
        plat::NSNib::addSearchPath(ORV_TEST_SRCDIR "/resources");
    }
    // Runs before each test, so one that stopped while the dark theme was set does not pass it on.
    void SetUp() override { AppPreferences::shared().setUserTheme(&InterfaceTheme::light()); }
};

// The right BSD name can be chosen so that a test can name a volume the machine does not have. A
// bad layout is marked by a flag in the record; the volumes and sizes are the same either way.
std::shared_ptr<LkDisk> Disk(const std::string& name = "APPLE SSD", bool badLayout = false,
                             const std::string& right = "disk0s3") {
    lkDiskRecord r{};
    r.flags = badLayout ? kDiskRecordBadLayout : 0;
    setField(r.diskName, name);
    setField(r.leftName, "Macintosh HD");
    setField(r.rightName, "BOOTCAMP");
    setField(r.leftBSDName, "disk0s2");
    setField(r.rightBSDName, right);
    r.leftSize = 200'000'000'000ULL;
    r.rightSize = 100'000'000'000ULL;
    return std::make_shared<LkDisk>(reinterpret_cast<const uint8_t*>(&r));
}

// One sample operation for each kind. The switch has no default, so a compiler can warn when a
// kind is added and not handled; the return after it covers a value outside the enum.
LkOperation Operation(Kind kind) {
    switch (kind) {
        case Kind::resize:
            // Takes 1 GB from the macOS side, so the volumes go from 200 and 100 GB to 199 and 101
            // GB.
            return LkOperation::resize(Disk(), -1'000'000'000);
        case Kind::fixLayout:
            return LkOperation::fixLayout(Disk());
        case Kind::createRecoveryDisk:
            return LkOperation::createRecoveryDisk("/dev/disk2", "USB", true);
        case Kind::setDiskBootable:
            return LkOperation::setDiskBootable("/dev/disk2s2");
    }
    return {};
}

LkOperationError Error(int64_t code, const std::string& text) {
    return LkOperationError{"Lk", code, text};
}

// Null and the empty string differ here. Null means the optional has no value; "" means it has one
// and the text is empty, as for the label of a successful resize.
struct ResultCase {
    Kind kind;
    bool failed;
    const char* header;
    const char* icon;   // null: none
    const char* label;  // null: none
    bool hasResult;     // resizeResult set
};

class ResultTable : public FlowScreensTest, public ::testing::WithParamInterface<ResultCase> {};

// Checks the values the screen works out from operation and error first, then loads the layout and
// checks that its text view holds the same result text.
TEST_P(ResultTable, HeaderIconAndTexts) {
    const ResultCase& c = GetParam();
    std::optional<LkOperationError> error;
    if (c.failed) {
        // The literal is too large for int and so is unsigned, which makes the code 2684354851 in
        // the 64-bit parameter and not a negative number.
        error = Error(0xA0000123, "There is not enough free space.");
    }
    ResultViewController screen(Operation(c.kind), error);
    EXPECT_EQ(screen.header(), c.header);
    EXPECT_EQ(screen.icon().has_value(), c.icon != nullptr);
    if (c.icon != nullptr) {
        // The check above does not stop the test, so the icon may still be empty here. The
        // fallback turns that into a failed comparison instead of a read of an empty optional.
        EXPECT_EQ(screen.icon().value_or(""), c.icon);
    }
    EXPECT_EQ(screen.label().has_value(), c.label != nullptr);
    if (c.label != nullptr && screen.label()) {
        EXPECT_EQ(screen.label()->string().toStdString(), c.label);
    }
    EXPECT_EQ(screen.resizeResult().has_value(), c.hasResult);
    // Indexed by the numeric value of the kind, so the order has to follow the enum: resize,
    // fixLayout, createRecoveryDisk, setDiskBootable. Moving a kind in the enum means moving its
    // title too.
    const char* titles[] = {"Resizing Volumes", "Repairing Boot Camp Configuration",
                            "Creating Bootable Media", "Preparing Bootable Media"};
    EXPECT_EQ(screen.logoHeader(), titles[static_cast<int>(c.kind)]);

    // The layout shows them.
    screen.view();
    screen.interfaceThemeUpdated();
    ASSERT_NE(screen.textView(), nullptr);
    // Without a result the text view has to be empty, so an empty string stands in for the missing
    // one.
    EXPECT_EQ(screen.textView()->textStorage().string(),
              screen.resizeResult().value_or(plat::NSAttributedString()).string());
}

constexpr const char* kOk = "green_checkmark_regular_64";
constexpr const char* kErr = "ico_error_regular_64";

// A failure shows the helper's text as the label, except for setDiskBootable, where the label is
// empty and the result text carries the advice to boot by hand. A successful resize also has an
// empty label, because its summary is in the result text. The media kinds show nothing on success:
// no header, icon or label.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultTable,
    ::testing::Values(
        ResultCase{Kind::resize, false, "The volume resize is completed successfully!", kOk, "",
                   true},
        ResultCase{Kind::resize, true, "Resizing operation failed.", kErr,
                   "There is not enough free space.", false},
        ResultCase{Kind::fixLayout, false, "Boot Camp Configuration Repaired!", kOk,
                   "You're now free to resize your Macintosh HD and Bootcamp volumes!", false},
        ResultCase{Kind::fixLayout, true, "It failed!", kErr, "There is not enough free space.",
                   false},
        ResultCase{Kind::createRecoveryDisk, false, "", nullptr, nullptr, false},
        ResultCase{Kind::createRecoveryDisk, true, "It failed!", kErr,
                   "There is not enough free space.", false},
        ResultCase{Kind::setDiskBootable, false, "", nullptr, nullptr, false},
        ResultCase{Kind::setDiskBootable, true, "Automatic restart to recovery has failed", kErr,
                   "", true}));

// For this one code the helper's text is replaced by the screen's own, which names the left volume
// of the operation's disk.
TEST_F(FlowScreensTest, CrossLinkedFilesNameTheMacVolumeInBold) {
    ResultViewController screen(Operation(Kind::resize),
                                Error(kBioErrCheckFoundErrors, "the helper's own text"));
    ASSERT_TRUE(screen.label());
    const plat::NSAttributedString& label = *screen.label();
    const std::string text = label.string().toStdString();
    EXPECT_EQ(text,
              "File system on volume Macintosh HD has allocation errors due to cross-linked "
              "files. \nRun OS built-in tools for checking and correcting this kind of errors.");
    const plat::NSUInteger at = static_cast<plat::NSUInteger>(label.string().indexOf("Macintosh"));
    plat::NSRange run;
    // Besides the font, the call reports through run how far the same value reaches. That is
    // compared below with the 12 characters of "Macintosh HD", so bold that spills over onto the
    // words beside it fails.
    const QVariant font = label.attributeAtIndex(plat::NSFontAttributeName, at, &run);
    ASSERT_TRUE(font.canConvert<QFont>());
    EXPECT_TRUE(font.value<QFont>().bold());
    EXPECT_EQ(run, plat::NSMakeRange(at, 12));
    // The rest carries nothing.
    EXPECT_TRUE(label.attributesAtIndex(0).isEmpty());
    // The position just after the name. Together with the check at 0 it shows that both
    // neighbouring stretches have no attributes.
    EXPECT_TRUE(label.attributesAtIndex(at + 12).isEmpty());

    // Another code shows the helper's text unchanged.
    ResultViewController other(Operation(Kind::resize), Error(0x10019, "VOLUME_NAME text"));
    // The helper's text holds what looks like a placeholder, and it has to come out as it is: text
    // from the helper is not used as a template.
    EXPECT_EQ(other.label()->string().toStdString(), "VOLUME_NAME text");
}

// The error has no domain, code or text and still counts as a failure, because what decides is
// that an error is present.
TEST_F(FlowScreensTest, FailedRestartShowsTheBootByHandLinkInTheThemesLinkColour) {
    ResultViewController screen(Operation(Kind::setDiskBootable), LkOperationError{"", 0, ""});
    ASSERT_TRUE(screen.resizeResult());
    const plat::NSAttributedString& text = *screen.resizeResult();
    EXPECT_EQ(text.string().toStdString(),
              "Please boot from created media manually. Learn more...");
    const plat::NSUInteger at = static_cast<plat::NSUInteger>(text.string().indexOf("Learn"));
    const QVariant link = text.attributeAtIndex(plat::NSLinkAttributeName, at);
    ASSERT_TRUE(link.isValid());
    // Compares the end of the address alone, so the part in front of the article may differ.
    EXPECT_TRUE(link.toUrl().toString().endsWith("/article/5736"))
        << link.toUrl().toString().toStdString();
    EXPECT_EQ(text.attributeAtIndex(plat::NSParagraphStyleAttributeName, 0)
                  .value<plat::NSParagraphStyle>()
                  .alignment,
              plat::NSTextAlignment::center);

    screen.view();
    // The fixture starts in the light theme, so going to dark first makes the first round a real
    // change. The second round shows that the colours also change back.
    for (const InterfaceTheme* theme : {&InterfaceTheme::dark(), &InterfaceTheme::light()}) {
        AppPreferences::shared().setUserTheme(theme);
        screen.interfaceThemeUpdated();
        EXPECT_EQ(screen.textView()->linkColor(), theme->linkColor());
        EXPECT_EQ(screen.headerColor(), theme->subCaptionColor());
    }
}

// The character at 0 belongs to the title line, which has the plain text colour: white in the dark
// theme and the summary's text colour in the light one. The summary therefore has to be coloured
// anew on each theme update, not just when the screen is built.
TEST_F(FlowScreensTest, ResizeSummaryFollowsTheTheme) {
    ResultViewController screen(Operation(Kind::resize), std::nullopt);
    screen.view();
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    screen.interfaceThemeUpdated();
    EXPECT_EQ(screen.textView()
                  ->textStorage()
                  .attributeAtIndex(plat::NSForegroundColorAttributeName, 0)
                  .value<plat::NSColor>(),
              plat::NSColor::whiteColor());
    AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
    screen.interfaceThemeUpdated();
    EXPECT_EQ(screen.textView()
                  ->textStorage()
                  .attributeAtIndex(plat::NSForegroundColorAttributeName, 0)
                  .value<plat::NSColor>(),
              resizeSummaryTextColor(InterfaceTheme::light()));
}

struct ProgressCase {
    LkOperation operation;
    const char* header1;
    const char* stage;
    bool warning;
};

// The progress object is declared before the screen in each round and so is destroyed after it,
// which keeps the screen's pointer valid throughout.
TEST_F(FlowScreensTest, ProgressTextsByOperation) {
    const ProgressCase cases[] = {
        {Operation(Kind::resize), "Resizing Volumes", "Resizing volumes, this may take a while…",
         true},
        {Operation(Kind::fixLayout), "Repairing Boot Camp Configuration…",
         "Repairing Boot Camp Configuration… This may take a while, please wait…", true},
        {Operation(Kind::createRecoveryDisk), "Creating Bootable Media",
         "Creating bootable media on “USB”…", false},
        {LkOperation::createRecoveryDisk("/dev/disk2", "", false), "Creating Bootable Media",
         "Creating bootable media on “”…", false},
        // A name that looks like a placeholder is not filled in again.
        {LkOperation::createRecoveryDisk("/dev/disk2", "%1 %2", false), "Creating Bootable Media",
         "Creating bootable media on “%1 %2”…", false},
        {Operation(Kind::setDiskBootable), "Preparing Bootable Media", "", false},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.header1);
        plat::NSProgress progress(100);
        ProgressViewController screen(c.operation, &progress);
        EXPECT_EQ(screen.header1String(), c.header1);
        EXPECT_EQ(screen.header2String(), "");
        EXPECT_EQ(screen.stageString(), c.stage);
        EXPECT_EQ(screen.showWarning(), c.warning);
        // No theme update has reached the screen yet, so these are its starting colours, black and
        // white, whatever theme is set. The theme's own colours are expected after the update
        // below.
        EXPECT_EQ(screen.warningColor(), plat::NSColor::blackColor());
        EXPECT_EQ(screen.headerColor(), plat::NSColor::whiteColor());
        screen.view();
        AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
        screen.interfaceThemeUpdated();
        EXPECT_EQ(screen.warningColor(), InterfaceTheme::dark().labelColor());
        EXPECT_EQ(screen.headerColor(), InterfaceTheme::dark().subCaptionColor());
        // Back to light, so that the next round again goes from light to dark.
        AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
    }
}

TEST_F(FlowScreensTest, ProgressBarFollowsTheUnits) {
    // Held by pointer so that the test can free it at the end while the screen is still alive.
    auto progress = std::make_unique<plat::NSProgress>(100);
    // Set before the screen is built, so the bar has to take the present count when it loads and
    // not just wait for a change.
    progress->setCompletedUnitCount(16);
    ProgressViewController screen(Operation(Kind::resize), progress.get());
    screen.view();
    ASSERT_NE(screen.progressBar(), nullptr);
    EXPECT_FALSE(screen.progressBar()->isIndeterminate());
    EXPECT_DOUBLE_EQ(screen.progressBar()->doubleValue(), 16);
    // Starts at 0, below the 16 already shown, so the bar has to go down as well as up. No events
    // are processed between setting the count and reading the bar, so the update has to happen
    // within the call.
    for (int64_t units : {0, 50, 66, 100}) {
        progress->setCompletedUnitCount(units);
        EXPECT_DOUBLE_EQ(screen.progressBar()->doubleValue(), static_cast<double>(units));
    }
    // Units past the total (a third run) keep the bar full.
    progress->setCompletedUnitCount(116);
    // 116 of 100 units shows as 100.
    EXPECT_DOUBLE_EQ(screen.progressBar()->doubleValue(), 100);
    // A progress object replaced and freed while the screen still shows is
    // never read again.
    progress.reset();
    EXPECT_DOUBLE_EQ(screen.progressBar()->doubleValue(), 100);
}

// Each choice gets its own sheet, so the answer to one cannot carry over to the other. Closing
// leaves shouldRestart false whether or not a restart is possible; the enter button makes it true
// just when the sheet was built with can set.
TEST_F(FlowScreensTest, MediaSuccessSheetRestartsOnlyWhenItMay) {
    for (bool can : {true, false}) {
        SCOPED_TRACE(can);
        RecoverySuccessModalController later(can);
        ASSERT_NE(later.window(), nullptr);
        later.performSelector("close:", nullptr);
        EXPECT_FALSE(later.shouldRestart());

        RecoverySuccessModalController restart(can);
        ASSERT_NE(restart.window(), nullptr);
        restart.performSelector("enterButtonPressed:", restart.enterButton());
        EXPECT_EQ(restart.shouldRestart(), can);
    }
}

// The refused names hold a slash, a space, a semicolon or a line break. The last one has the break
// at the very end, where a pattern ending in a dollar sign can still match. A full device path is
// refused too, although createRecoveryDisk is given one in these tests: this check is about the
// bare name.
TEST_F(FlowScreensTest, MediaTargetIsAPlainBSDName) {
    EXPECT_FALSE(CreateRecoveryDiskController::isPlainBSDName(""));
    for (const char* bad :
         {"../disk2", "disk2/", "disk 2", "disk2;reboot", "/dev/disk2", "disk2\n"}) {
        EXPECT_FALSE(CreateRecoveryDiskController::isPlainBSDName(bad)) << bad;
    }
    EXPECT_TRUE(CreateRecoveryDiskController::isPlainBSDName("disk2s1"));
}

TEST_F(FlowScreensTest, WaitScreenTakesTheThemesBackground) {
    WaitViewController screen;
    screen.view();
    ASSERT_NE(screen.backgroundView(), nullptr);
    for (const InterfaceTheme* theme : {&InterfaceTheme::dark(), &InterfaceTheme::light()}) {
        AppPreferences::shared().setUserTheme(theme);
        screen.interfaceThemeUpdated();
        EXPECT_EQ(screen.backgroundView()->backgroundColor(), theme->backgroundColor());
        // The view's colour is an optional, so the theme's is wrapped to compare like with like; a
        // view with none set fails.
        EXPECT_EQ(screen.backgroundView()->customFontSmoothingBackgroundColor(),
                  std::optional<plat::NSColor>(theme->fontSmoothingBackgroundColor()));
    }
}

// Runs the main loop (and with it the main queue) until `done` holds.
template <typename F>
bool RunUntil(F done) {
    // Each try first handles the waiting events and then tests the condition. Work queued for the
    // main thread runs inside these calls, so a plain sleep would wait for something that cannot
    // happen. The result is false if the condition does not come to hold in time.
    return plat::testing::Eventually([&] {
        QCoreApplication::processEvents();
        return done();
    });
}

TEST_F(FlowScreensTest, ResizeRunsOnTheChosenDiskByZero) {
    // The Boot Camp volume of the second disk is on no disk of the machine:
    // its unmount succeeds at once, on the main queue.
    LkDiskList disks = {Disk("APPLE SSD"), Disk("Fusion", false, "disk9s3"), Disk("Broken", true)};
    auto screen = std::make_shared<ResizeViewController>(disks, 0);
    mainWindowController().showContent(screen);
    ASSERT_NE(screen->diskList(), nullptr);
    EXPECT_EQ(screen->diskList()->itemTitles(),
              (std::vector<std::string>{"APPLE SSD", "Fusion", "Broken"}));
    // Acts as a choice made by the user, so the screen's own handler has to update the selected
    // index and the volume text.
    screen->diskList()->userSelectItemAtIndex(1);
    EXPECT_EQ(screen->selectedIndex(), 1u);
    EXPECT_EQ(screen->volumesText(), "Macintosh HD: 200 GB    BOOTCAMP: 100 GB");

    // Nothing has moved the split between the volumes, so the operation is expected with a delta
    // of 0.
    screen->resizePressed(nullptr);
    // The operation appears only once the unmount has reported back through the main queue, hence
    // the wait. The kind is tested as well because the controller is shared and may hold an
    // operation from before.
    ASSERT_TRUE(RunUntil([] {
        const auto& op = mainWindowController().currentOperation();
        return op && op->kind == Kind::resize;
    }));
    const LkOperation& op = *mainWindowController().currentOperation();
    // Compares pointers, so it has to be the very disk object from the list and not one with equal
    // contents.
    EXPECT_EQ(op.disk, disks[1]);
    EXPECT_EQ(op.delta, 0);
    EXPECT_FALSE(screen->isBusy());
}

// The choice replaces the resize screen in the main window. The local shared pointer keeps that
// screen alive, so its selected index can still be read at the end.
TEST_F(FlowScreensTest, ChoosingADiskWithABadLayoutShowsTheRepairScreen) {
    LkDiskList disks = {Disk("APPLE SSD"), Disk("Broken", true)};
    auto screen = std::make_shared<ResizeViewController>(disks, 0);
    mainWindowController().showContent(screen);
    screen->diskList()->userSelectItemAtIndex(1);
    plat::NSWindow* window = mainWindowController().window();
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window->contentViewController(), nullptr);
    // The window hands out its content controller through a general type, so the screen is
    // recognised by its class name.
    EXPECT_EQ(window->contentViewController()->className(), "InvalidDiskViewController");
    // The resize screen kept its own choice.
    EXPECT_EQ(screen->selectedIndex(), 0u);
}

}  // namespace
}  // namespace app
