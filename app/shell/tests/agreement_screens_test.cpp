// The mode selector, the inline settings button and the agreement screen's
// choices, in process (Qt offscreen). What the screens show on each macOS
// version is read through AT-SPI in the window tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/approve_full_disk_access_view_controller.h"
#include "app/shell/attach_link_button.h"
#include "app/shell/eula_view_controller.h"
#include "app/shell/kext_approval_view_controller.h"
#include "app/shell/larkspan_mode_selector.h"
#include "app/ui/button_attachment.h"
#include "app/ui/cornered_button.h"
#include "app/ui/view_classes.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_application.h"
#include "appkit/ns_button.h"
#include "appkit/ns_font.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_text_view.h"
#include "appkit/ns_workspace.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

using plat::NSMakeRect;

// The static's initialiser runs on the first call in the process and later calls skip it, so tests
// that need layouts can each call this, in any order, without adding the search paths twice.
void LoadLayoutsOnce() {
    static const bool done = [] {
        // The view classes are registered before a layout is loaded, because a layout names its
        // custom views by class and the loader has to know how to make them.
        registerViewClasses();
        plat::NSNib::addSearchPath(SHELL_RESOURCES);
        plat::NSImage::addSearchPath(SHELL_RESOURCES);
        return true;
    }();
    (void)done;
}

// Records the actions it is sent.
class Receiver : public plat::NSObject {
public:
    // Each handler captures this, so a Receiver must stay where it was built while actions can
    // still reach it. The action pointer is captured by value and refers to a string literal, so
    // it outlives the loop.
    Receiver() {
        for (const char* action : {"showResizeView:", "showCreateRecoveryView:"}) {
            defineAction(action, [this, action](plat::NSObject*) { log.emplace_back(action); });
        }
    }
    // One entry for each action sent, in order of arrival; comparing the whole vector therefore
    // catches a missing action as well as one sent twice.
    std::vector<std::string> log;
};

TEST(LarkspanModeSelector, MadeFromAFrameHasEmptyTitlesAndTheLeftSelected) {
    // No titles are passed here, so this fixes the state a selector has before anyone configures
    // it: left selected, enabled, light, and no target to send to.
    LarkspanModeSelector plain(NSMakeRect(0, 0, 461, 20));
    EXPECT_EQ(plain.leftSegment()->title(), "");
    EXPECT_EQ(plain.rightSegment()->title(), "");
    EXPECT_TRUE(plain.leftSegment()->isSelected());
    EXPECT_FALSE(plain.rightSegment()->isSelected());
    EXPECT_TRUE(plain.enabled());
    EXPECT_TRUE(plain.isLight());
    EXPECT_EQ(plain.target(), nullptr);

    LarkspanModeSelector titled("Resize Volumes", "Create Bootable Media",
                                NSMakeRect(0, 0, 460, 20));
    EXPECT_EQ(titled.leftSegment()->title(), "Resize Volumes");
    EXPECT_EQ(titled.rightSegment()->title(), "Create Bootable Media");
    // The segments differ in this flag although both get the same corner radius, so a change that
    // treats them alike would fail here.
    EXPECT_FALSE(titled.leftSegment()->alignedRight());
    EXPECT_TRUE(titled.rightSegment()->alignedRight());
    EXPECT_DOUBLE_EQ(titled.leftSegment()->cornerRadius(), 6.0);
    EXPECT_DOUBLE_EQ(titled.rightSegment()->cornerRadius(), 6.0);
    // Comparing the whole list fixes both the order, left before right, and that the selector adds
    // no further subviews.
    EXPECT_EQ(titled.subviews(),
              (std::vector<plat::NSView*>{titled.leftSegment(), titled.rightSegment()}));
    EXPECT_TRUE(titled.wantsLayer());
}

TEST(LarkspanModeSelector, MadeFromALayoutIsLaidOutByItsGeometry) {
    // Registered here so that the test does not depend on LoadLayoutsOnce having run. The name has
    // to match the class attribute in the layout text below, and the factory uses the default
    // constructor, so the size arrives later from the geometry property.
    plat::NSNib::registerViewClass("LarkspanModeSelector", [] { return new LarkspanModeSelector; });
    plat::NSNib::Result loaded = plat::NSNib::loadData(
        R"(<ui version="4.0"><widget class="LarkspanModeSelector" name="selector">)"
        R"(<property name="geometry"><rect><x>0</x><y>0</y><width>301</width>)"
        R"(<height>22</height></rect></property></widget></ui>)",
        nullptr);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    // A borrowed pointer: the view stays with the load result, so selector is usable only while
    // loaded is alive.
    auto* selector = dynamic_cast<LarkspanModeSelector*>(loaded.view.get());
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->leftSegment()->title(), "");
    EXPECT_TRUE(selector->leftSegment()->isSelected());
    EXPECT_FALSE(selector->rightSegment()->isSelected());
    // Half of 301 is 150.5, so the right segment starts at 150.5 and ends exactly at 301. The view
    // was made without a frame, so this holds only if the segments are laid out again when the
    // geometry is applied.
    EXPECT_EQ(selector->rightSegment()->frame(), NSMakeRect(150.5, 0, 150.5, 22));
}

TEST(LarkspanModeSelector, SegmentsTakeExactHalvesOfEverySize) {
    // The odd width is deliberate: rounding to whole points would give 230 or 231 instead of
    // 230.5, and leave a gap or an overlap between the segments.
    LarkspanModeSelector selector(NSMakeRect(0, 0, 461, 20));
    // Made with a frame: laid out at once, fractions kept.
    EXPECT_EQ(selector.leftSegment()->frame(), NSMakeRect(0, 0, 230.5, 20));
    EXPECT_EQ(selector.rightSegment()->frame(), NSMakeRect(230.5, 0, 230.5, 20));
    // An even width, an odd one (101 gives 50.5) and an empty size. Halves of whole numbers like
    // these are exact in a double, so the frames can be compared without a tolerance.
    for (plat::NSSize size : {plat::NSSize{460, 20}, plat::NSSize{101, 33}, plat::NSSize{0, 0}}) {
        selector.setFrameSize(size);
        const double half = size.width / 2;
        EXPECT_EQ(selector.leftSegment()->frame(), NSMakeRect(0, 0, half, size.height));
        EXPECT_EQ(selector.rightSegment()->frame(), NSMakeRect(half, 0, half, size.height));
    }
    // The selector now has an origin of its own. Segment frames are in the selector's coordinates,
    // so the right one starts at 300 / 2 = 150, not at 155.
    selector.setFrame(NSMakeRect(5, 7, 300, 24));
    EXPECT_EQ(selector.rightSegment()->frame(), NSMakeRect(150, 0, 150, 24));
}

TEST(LarkspanModeSelector, PassesItsSettingsToBothSegmentsAndMovesOnlyWhenTold) {
    // Declared before the selector so that it is destroyed after it; the segments hold a plain
    // pointer to it as their target.
    Receiver window;
    LarkspanModeSelector selector("L", "R", NSMakeRect(0, 0, 200, 20));
    // The actions are set before the target, and right before left, so neither setter may rely on
    // the other having run.
    selector.setRightAction("showCreateRecoveryView:");
    selector.setLeftAction("showResizeView:");
    selector.setTarget(&window);
    EXPECT_EQ(selector.leftSegment()->action(), "showResizeView:");
    EXPECT_EQ(selector.rightSegment()->action(), "showCreateRecoveryView:");
    EXPECT_EQ(selector.leftSegment()->target(), &window);
    EXPECT_EQ(selector.rightSegment()->target(), &window);

    selector.setIsLight(false);
    EXPECT_FALSE(selector.leftSegment()->isLight());
    EXPECT_FALSE(selector.rightSegment()->isLight());

    // A click sends the action; the selection stays until the handler says.
    selector.rightSegment()->performClick(nullptr);
    // Exactly one entry: the left segment sent nothing, and the click was not reported twice.
    EXPECT_EQ(window.log, std::vector<std::string>{"showCreateRecoveryView:"});
    EXPECT_TRUE(selector.leftSegment()->isSelected());
    EXPECT_FALSE(selector.rightSegment()->isSelected());
    // Selecting one side must also clear the other; both flags are checked, since two selected
    // segments would be as wrong as none.
    selector.selectRight();
    EXPECT_FALSE(selector.leftSegment()->isSelected());
    EXPECT_TRUE(selector.rightSegment()->isSelected());

    // Disabled: no segment takes the mouse, the selection is still drawn.
    EXPECT_TRUE(selector.setValueForKey(false, "enabled")) << "bindable";
    EXPECT_FALSE(selector.enabled());
    EXPECT_FALSE(selector.leftSegment()->userInteractionEnabled());
    EXPECT_FALSE(selector.rightSegment()->userInteractionEnabled());
    // Right was selected before disabling, so a disable that resets the selection to the left
    // would show here.
    EXPECT_TRUE(selector.rightSegment()->isSelected());
    selector.setEnabled(true);
    EXPECT_TRUE(selector.leftSegment()->userInteractionEnabled());
    EXPECT_TRUE(selector.rightSegment()->userInteractionEnabled());
    selector.selectLeft();
    EXPECT_TRUE(selector.leftSegment()->isSelected());
    EXPECT_FALSE(selector.rightSegment()->isSelected());
}

// The fixed frame gives the wrapping label a known width, so that its text, and later the button
// inside it, has a definite place.
std::unique_ptr<plat::NSTextField> Label(const std::string& text) {
    auto field = plat::NSTextField::wrappingLabelWithString(text);
    field->setFrame(NSMakeRect(0, 0, 400, 40));
    return field;
}

// Gives null both when the character has no attachment and when the attachment's cell is of
// another class. The caller does not own the cell and should use it only while the field keeps
// this text.
ButtonAttachment* CellAt(plat::NSTextField& field, plat::NSUInteger index) {
    auto ref = field.attributedStringValue()
                   .attributeAtIndex(plat::NSAttachmentAttributeName, index)
                   .value<plat::NSTextAttachmentRef>();
    return ref ? dynamic_cast<ButtonAttachment*>(ref->attachmentCell()) : nullptr;
}

TEST(AttachLinkButton, ReplacesTheFirstPlaceholderOnlyAndLeavesOtherTextsAlone) {
    struct Case {
        const char* text;
        const char* placeholder;
        bool attached;
        const char* shown;  // UTF-8, U+FFFC for the button
    };
    // Besides ordinary matches, the rows fix three edges: matching respects case, an empty label
    // has nothing to replace, and an empty placeholder matches nothing, although an ordinary
    // search would find it at position 0.
    const Case cases[] = {
        {"Open the settings HERE_URL now.", "HERE_URL", true, "Open the settings \uFFFC now."},
        {"HERE_URL and HERE_URL", "HERE_URL", true, "\uFFFC and HERE_URL"},
        {"HERE_URL", "HERE_URL", true, "\uFFFC"},
        {"No placeholder at all.", "HERE_URL", false, "No placeholder at all."},
        {"here_url in lower case", "HERE_URL", false, "here_url in lower case"},
        {"", "HERE_URL", false, ""},
        {"Some text", "", false, "Some text"},
    };
    for (const Case& c : cases) {
        auto field = Label(c.text);
        EXPECT_EQ(
            attachLinkButton(c.placeholder, "x-apple.systempreferences:a", "here", field.get()),
            c.attached)
            << c.text;
        EXPECT_EQ(field->stringValue(), c.shown) << c.text;
        // Attaching has to switch this flag on, since without it the label does not pass clicks to
        // the button; a label that got no button keeps it off.
        EXPECT_EQ(field->allowsEditingTextAttributes(), c.attached) << c.text;
        if (c.attached) {
            const auto at = QString::fromUtf8(c.shown).indexOf(QChar(0xFFFC));
            // The index counts QString's UTF-16 units: in the first row "Open the settings " is 18
            // units long, so the button sits at 18. In the second row it is 0.
            ButtonAttachment* cell = CellAt(*field, at);
            ASSERT_NE(cell, nullptr) << c.text;
            EXPECT_EQ(cell->title(), "here");
            // Read at index 0, which in the rows that begin with the placeholder is the button's
            // own character, so the font has to cover the attachment and not just the words around
            // it.
            const QFont font = field->attributedStringValue()
                                   .attributeAtIndex(plat::NSFontAttributeName, 0)
                                   .value<QFont>();
            EXPECT_DOUBLE_EQ(plat::NSFontPointSize(font), 13.0) << "the regular system size";
        }
    }
    // A screen whose label outlet is not connected passes null; the answer is then false, as for a
    // text without the placeholder.
    EXPECT_FALSE(attachLinkButton("HERE_URL", "x-apple.systempreferences:a", "here", nullptr));
}

TEST(AttachLinkButton, TheButtonTitleIsHereWithoutATranslation) {
    // No bundle, so no catalogue translates "HERE_URL".
    EXPECT_EQ(hereLinkTitle(), "here");
    // No view is loaded for either controller: the title must be available from construction
    // alone.
    KextApprovalViewController kext;
    EXPECT_EQ(kext.hereTranslation(), "here");
    ApproveFullDiskAccessViewController fda;
    EXPECT_EQ(fda.hereTranslation(), "here");
}

TEST(AttachLinkButton, ARecolouredLabelKeepsItsButton) {
    auto field = Label("Open HERE_URL.");
    ASSERT_TRUE(attachLinkButton("HERE_URL", "x-apple.systempreferences:a", "here", field.get()));
    // The same call colourPlainLabels makes on a screen's labels when a theme is applied, so it
    // can reach a label that already holds its button.
    field->setTextColor(plat::NSColor::colorWithRed(1, 0, 0, 1));
    // "Open " takes indexes 0 to 4, so the button replaced the placeholder at index 5.
    ASSERT_NE(CellAt(*field, 5), nullptr) << "the theme's colour must not drop the button";
    // Checks the other half: keeping the button must not mean that the colour was ignored.
    EXPECT_EQ(field->attributedStringValue()
                  .attributeAtIndex(plat::NSForegroundColorAttributeName, 0)
                  .value<plat::NSColor>(),
              plat::NSColor::colorWithRed(1, 0, 0, 1));
}

TEST(AttachLinkButton, TheButtonIsDrawnInTheLabel) {
    auto field = Label("Open HERE_URL.");
    field->setFrame(NSMakeRect(0, 0, 200, 30));
    QImage before(field->widget()->size(), QImage::Format_ARGB32_Premultiplied);
    before.fill(Qt::white);
    field->widget()->render(&before);
    ASSERT_TRUE(attachLinkButton("HERE_URL", "x-apple.systempreferences:a", "here", field.get()));
    // Filled with white before drawing, so a pixel of another colour inside the button's frame
    // must have come from the label.
    QImage image(field->widget()->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    field->widget()->render(&image);
    auto frame = field->frameOfAttachmentAtIndex(5);
    ASSERT_TRUE(frame);
    // The bezel fills most of the button's frame; the text alone would not.
    int painted = 0;
    int total = 0;
    // Two pixels are left out on each side, so that rounding the frame to whole pixels does not
    // count points beyond its edge. A 40 by 20 frame at the origin gives 36 * 16 = 576 samples, of
    // which more than 288 must be painted.
    for (int y = int(frame->origin.y) + 2; y < int(NSMaxY(*frame)) - 2; ++y) {
        for (int x = int(frame->origin.x) + 2; x < int(NSMaxX(*frame)) - 2; ++x) {
            ++total;
            painted += image.pixelColor(x, y) != QColor(Qt::white) ? 1 : 0;
        }
    }
    // Stops with a clear failure if the frame is too small to sample, rather than blaming the
    // bezel below.
    ASSERT_GT(total, 0);
    EXPECT_GT(painted, total / 2) << "the button's bezel is not drawn";
}

// A press and release at the middle of the label's button, as a user clicks.
void ClickButtonOf(plat::NSTextField& field, plat::NSUInteger index) {
    auto frame = field.frameOfAttachmentAtIndex(index);
    // A fatal assertion leaves only this helper, not the calling test; callers notice a click that
    // never happened by checking the recorded actions.
    ASSERT_TRUE(frame);
    const QPoint centre(int(frame->origin.x + frame->size.width / 2),
                        int(frame->origin.y + frame->size.height / 2));
    QWidget* w = field.widget();
    // The release waits in the queue for the button's tracking loop.
    QApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonRelease, QPointF(centre),
                                               w->mapToGlobal(QPointF(centre)), Qt::LeftButton,
                                               Qt::NoButton, Qt::NoModifier));
    // The press has to come last. When it lands on a live button, the tracking loop runs inside
    // this call and takes the release from the queue; a release posted afterwards would come too
    // late to end it.
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, centre);
}

// A label in a real, visible window, for tests that send mouse events. The window member must
// outlive any use of field.
struct ShownLabel {
    explicit ShownLabel(const std::string& text) {
        window = std::make_unique<plat::NSWindow>(NSMakeRect(0, 0, 420, 60));
        auto* content = new plat::NSView(NSMakeRect(0, 0, 420, 60));
        window->setContentView(content);
        // release() gives up the smart pointer's ownership because the field joins the view tree
        // on the next line; field is then just a way to reach it.
        field = Label(text).release();
        content->addSubview(field);
        window->makeKeyAndOrderFront(nullptr);
        // Lets the window finish showing before a test measures the button or clicks it.
        QApplication::processEvents();
    }
    std::unique_ptr<plat::NSWindow> window;
    plat::NSTextField* field = nullptr;
};

TEST(AttachLinkButton, AClickOpensThePaneAndBringsARunningSettingsToTheFront) {
    // Taken from the controller rather than written out again, so the test follows the address the
    // approval screen really uses.
    const std::string url = KextApprovalViewController::settingsURL;
    struct Case {
        bool settingsRunning;
        std::vector<std::string> actions;
    };
    // The actions are compared in order: a running System Settings is brought forward first and
    // the pane opened last, while one that is not running gets just the open.
    const Case cases[] = {
        {false, {"open-url " + url}},
        {true,
         {"launch com.apple.systempreferences", "activate com.apple.systempreferences",
          "open-url " + url}},
    };
    for (const Case& c : cases) {
        // A new machine for each case, so that neither the list of running applications nor the
        // recorded actions carry over from the case before.
        plat::testing::TestMachine mac;
        if (c.settingsRunning) {
            mac.WriteFile("run/apps.json",
                          R"({"running": [{"bundle": "com.apple.systempreferences", "pid": 4242}],)"
                          R"( "terminated": []})");
        }
        ShownLabel shown("Allow it HERE_URL please.");
        ASSERT_TRUE(attachLinkButton("HERE_URL", url, "here", shown.field));
        // Attaching the button must not open anything by itself; this also shows that the log
        // starts empty, so the comparison after the click sees that click alone.
        EXPECT_TRUE(plat::NSWorkspace::recordedActions().empty());
        // Beside the button nothing opens.
        QTest::mouseClick(shown.field->widget(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 5));
        EXPECT_TRUE(plat::NSWorkspace::recordedActions().empty());
        // "Allow it " is nine characters long, which puts the button at index 9.
        ClickButtonOf(*shown.field, 9);
        EXPECT_EQ(plat::NSWorkspace::recordedActions(), c.actions)
            << "System Settings running: " << c.settingsRunning;
    }
}

TEST(AttachLinkButton, AnEditableFieldOrOneThatDoesNotAllowItTakesNoClick) {
    plat::testing::TestMachine mac;
    ShownLabel shown("Open HERE_URL.");
    ASSERT_TRUE(attachLinkButton("HERE_URL", "x-apple.systempreferences:a", "here", shown.field));
    const auto frame = shown.field->frameOfAttachmentAtIndex(5);
    ASSERT_TRUE(frame);
    // attachLinkButton switched this on. Turning it off leaves the button in the text, so the
    // click below still lands on its frame and only the flag can make it fail.
    shown.field->setAllowsEditingTextAttributes(false);
    ClickButtonOf(*shown.field, 5);
    // With no tracking loop to take it, the release posted by ClickButtonOf is still queued; it is
    // delivered here so that the check below covers the press and the release.
    QApplication::processEvents();
    EXPECT_TRUE(plat::NSWorkspace::recordedActions().empty());
    EXPECT_FALSE(shown.field->frameOfAttachmentAtIndex(4)) << "no attachment there";
}

TEST(KextApprovalViewController, CloseEndsTheSheetItIsShownIn) {
    LoadLayoutsOnce();
    plat::testing::TestMachine mac;
    plat::NSWindow parent(NSMakeRect(0, 0, 700, 500));
    parent.makeKeyAndOrderFront(nullptr);
    KextApprovalViewController screen;
    // Outside a sheet, closing does nothing.
    screen.close();
    plat::NSWindow sheet(NSMakeRect(0, 0, 0, 0));
    sheet.setContentViewController(&screen);
    std::vector<plat::NSModalResponse> ended;
    ASSERT_TRUE(parent.beginSheet(&sheet, [&](plat::NSModalResponse r) { ended.push_back(r); }));
    // The outlets are filled once the layout is loaded, which giving the controller to the sheet
    // has brought about; the pointers are checked before they are used.
    ASSERT_NE(screen.closeButton(), nullptr);
    EXPECT_EQ(screen.closeButton()->title(), "Close Larkspan");
    ASSERT_NE(screen.firstStepLabel(), nullptr);
    ASSERT_NE(screen.imageView(), nullptr);
    screen.closeButton()->performClick(nullptr);
    // No events are processed between the click and this check, so the sheet must end, and its
    // handler run exactly once, before performClick returns.
    EXPECT_EQ(ended.size(), 1u);
    EXPECT_EQ(parent.attachedSheet(), nullptr);
    // The sheet was given a plain pointer to a controller on the stack, so the two are separated
    // before either is destroyed.
    sheet.setContentViewController(nullptr);
}

// The agreement screen over a fresh machine's defaults. Without a bundle it
// finds no License.rtf; the window tests show it with one.
class EulaScreen : public ::testing::Test {
protected:
    // AppPreferences is shared by the whole process, so both keys are removed before each test.
    // Removing differs from storing false: the tests below tell "never chosen" from "chosen as
    // false".
    void SetUp() override {
        LoadLayoutsOnce();
        AppPreferences::shared().defaults().removeObjectForKey("AnalyticsDisabled");
        AppPreferences::shared().defaults().removeObjectForKey("AgreementAccepted");
    }
    // Reads the file itself rather than asking the defaults object, which could answer from memory
    // before anything was written.
    std::string storedFile() const {
        return plat::testing::ReadFile(AppPreferences::shared().defaults().path());
    }
    // As a member it is constructed before SetUp runs, so the preferences are already being
    // cleared on the test machine.
    plat::testing::TestMachine m_mac;
};

TEST_F(EulaScreen, TheCheckBoxShowsAndStoresTheAnalyticsChoiceAtOnce) {
    EULAViewController screen;
    // Asking for the view loads the layout; the outlets used below are filled by that.
    screen.view();
    ASSERT_NE(screen.checkBox(), nullptr);
    EXPECT_EQ(screen.checkBox()->state(), plat::NSControlStateValueOn) << "nothing stored: on";

    screen.checkBox()->performClick(nullptr);  // off
    EXPECT_EQ(screen.checkBox()->state(), plat::NSControlStateValueOff);
    // The box and the key are opposites: box off means AnalyticsDisabled is true.
    EXPECT_EQ(AppPreferences::shared().defaults().boolValue("AnalyticsDisabled"), true);
    EXPECT_NE(storedFile().find("AnalyticsDisabled"), std::string::npos) << "written at once";

    screen.checkBox()->performClick(nullptr);  // on again
    // boolValue gives an optional, and an empty one does not equal false, so switching back on has
    // to store an explicit false rather than remove the key.
    EXPECT_EQ(AppPreferences::shared().defaults().boolValue("AnalyticsDisabled"), false);

    // A change made elsewhere shows when the window tells the screen.
    AppPreferences::shared().setAnalyticsDisabled(true);
    // Called directly, in the place of the main window, which tells its screen when it becomes
    // key.
    screen.preferencesChanged();
    EXPECT_EQ(screen.checkBox()->state(), plat::NSControlStateValueOff);
    AppPreferences::shared().setAnalyticsDisabled(false);
    screen.preferencesChanged();
    EXPECT_EQ(screen.checkBox()->state(), plat::NSControlStateValueOn);

    // A stored choice shows when the screen loads.
    AppPreferences::shared().setAnalyticsDisabled(true);
    // A second controller has seen none of the notifications above, so its box can be right only
    // by reading the stored value while loading.
    EULAViewController again;
    again.view();
    EXPECT_EQ(again.checkBox()->state(), plat::NSControlStateValueOff);
}

TEST_F(EulaScreen, ThemeReachesTheCheckBox) {
    EULAViewController screen;
    screen.view();
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    // The test calls this itself after changing the theme, so it checks what the screen does when
    // told, not how the news reaches it.
    screen.interfaceThemeUpdated();
    EXPECT_EQ(screen.checkBox()->appearance(), InterfaceTheme::dark().sheetAppearance());
    // Clears the chosen theme, because the shared preferences outlive this test and later ones
    // would otherwise run with the dark theme.
    AppPreferences::shared().setUserTheme(nullptr);
}

TEST_F(EulaScreen, AMissingDocumentCannotBeAgreedTo) {
    EULAViewController screen;
    screen.view();
    // The failure is reported twice: as an error for the code, and as readable text in the licence
    // view for the user.
    EXPECT_NE(screen.licenseError(), "");
    ASSERT_NE(screen.licenseView(), nullptr);
    EXPECT_NE(screen.licenseView()->string().find("could not be read"), std::string::npos);
    EXPECT_FALSE(screen.licenseView()->isEditable());
    ASSERT_NE(screen.agreeButton(), nullptr);
    EXPECT_FALSE(screen.agreeButton()->isEnabled());
    // Calls the handler directly, past the disabled button, so the handler itself has to refuse
    // when there is no document.
    screen.agreePressed(nullptr);
    // Nothing may be stored, not even false; the accessor on the next line then reads the absent
    // key as not accepted.
    EXPECT_EQ(AppPreferences::shared().defaults().boolValue("AgreementAccepted"), std::nullopt);
    EXPECT_FALSE(AppPreferences::shared().agreementAccepted());
}

// Last of the screen's tests: the application stays terminated afterwards.
TEST_F(EulaScreen, DisagreeQuitsStoringNothingButTheAnalyticsChoice) {
    EULAViewController screen;
    screen.view();
    screen.checkBox()->performClick(nullptr);  // off, then disagree
    // Without this check, a termination left over from an earlier test would make the one after
    // disagreePressed pass for the wrong reason.
    ASSERT_FALSE(NSApp->didTerminate());
    screen.disagreePressed(nullptr);
    EXPECT_TRUE(NSApp->didTerminate());
    EXPECT_EQ(AppPreferences::shared().defaults().boolValue("AgreementAccepted"), std::nullopt);
    // This value was stored by the click on the check box, and disagreeing must not take it back.
    EXPECT_EQ(AppPreferences::shared().defaults().boolValue("AnalyticsDisabled"), true)
        << "the analytics choice took effect before";
}

}  // namespace
}  // namespace app
