/*
 * Button classes are painted into transparent images whose pixels are compared with expected
 * colours, and are driven with mouse events that must run their actions the right number of times.
 * Two styles of mouse input occur. Buttons that track the mouse in a loop of their own get their
 * moves and release queued with post() before the press is sent, while FlatButton gets its events
 * one after another. The theme tests change the shared AppPreferences and put it back afterwards,
 * and the attachment tests share a fixture that places a button cell inside a line of text.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "app/ui/app_preferences.h"
#include "app/ui/button_attachment.h"
#include "app/ui/cornered_button.h"
#include "app/ui/enter_button.h"
#include "app/ui/flat_button.h"
#include "app/ui/url_button.h"
#include "testing/tools.h"
#include "views_kit.h"

namespace app {
namespace {

using plat::NSMakeRect;
using testing::at;
using testing::grab;
using testing::near;

// An action target counting its calls.
class Target : public plat::NSObject {
public:
    int presses = 0;
    Target() {
        // The handler is registered under the name a button later passes to setAction. It captures
        // `this`, so a Target has to outlive the button that calls it.
        defineAction("pressed:", [this](plat::NSObject*) { ++presses; });
    }
};

// Mouse events queued for a tracking loop the next press starts.
void post(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButtons held) {
    QPointF global = widget->mapToGlobal(QPointF(pos));
    // `held` is the set of buttons down after the event, so a drag move passes LeftButton and a
    // release passes NoButton. The button that caused the event is NoButton for a move, as Qt has
    // it.
    auto* event = new QMouseEvent(type, QPointF(pos), global,
                                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                                  Qt::NoModifier);
    // Qt takes ownership of the posted event and delivers it only when events are processed. A
    // tracking loop therefore finds it waiting, provided post() ran before the press.
    QCoreApplication::postEvent(widget, event);
}

// near() compares alpha as well, so clear pixels never match an opaque colour. Glyph edges are
// blended with the background, which is why callers pass a wide tolerance: with 40, a text red of
// 120 accepts 80 to 160 and still rejects a white background's 255.
bool hasColour(const QImage& image, const QColor& colour, int tolerance = 12) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixelColor(x, y), colour, tolerance))
                return true;
    return false;
}

TEST(CorneredButton, SchemesAndRoundedSideReadFromThePixels) {
    struct Case {
        bool light, selected;
        QColor background, text;
    };
    // Selection decides the colours before lightness does: both selected rows expect the same blue
    // with white text.
    const Case cases[] = {
        {true, false, QColor(255, 255, 255), QColor(120, 134, 147)},
        {true, true, QColor(49, 150, 200), QColor(255, 255, 255)},
        {false, false, QColor(101, 126, 149), QColor(255, 255, 255)},
        {false, true, QColor(49, 150, 200), QColor(255, 255, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "light " << c.light << " selected " << c.selected);
        CorneredButton button(NSMakeRect(0, 0, 120, 40));
        button.setTitle("MMMM");
        // Large bold letters give strokes thick enough to hold pixels close to the pure text
        // colour, which hasColour() needs to find.
        button.setFont(plat::NSFontBoldSystemFontOfSize(20));
        button.setIsLight(c.light);
        button.setIsSelected(c.selected);
        QImage image = grab(button);
        // The point lies at half height near the left edge, where it has to miss the title's
        // glyphs for the background to be read.
        EXPECT_TRUE(near(at(image, 10, 20), c.background))
            << at(image, 10, 20).name().toStdString();
        EXPECT_TRUE(hasColour(image, c.text, 40)) << "title in the scheme's text colour";
        // Right side rounded by default: its corners clear, the left square.
        EXPECT_EQ(at(image, 119, 0).alpha(), 0);
        EXPECT_EQ(at(image, 119, 39).alpha(), 0);
        EXPECT_EQ(at(image, 0, 0).alpha(), 255);
        EXPECT_EQ(at(image, 0, 39).alpha(), 255);
    }
    CorneredButton left(NSMakeRect(0, 0, 120, 40));
    left.setTitle("x");
    left.setAlignedRight(false);
    QImage image = grab(left);
    EXPECT_EQ(at(image, 0, 0).alpha(), 0);
    // With the radius of 10 checked below, the arc's centre is (10, 10). The middle of pixel (0,
    // 1) is about 12.7 away from it and so outside the shape, while pixel (5, 5) is about 6.4 away
    // and fully covered.
    EXPECT_LT(at(image, 0, 1).alpha(), 128) << "the curve stays off the left edge near the corner";
    EXPECT_EQ(at(image, 5, 5).alpha(), 255);
    EXPECT_EQ(at(image, 119, 0).alpha(), 255);
    EXPECT_TRUE(left.valueForKey("alignedRight").isValid());
    EXPECT_DOUBLE_EQ(left.valueForKey("cornerRadius").toDouble(), 10);
}

// One pixel of a PNG as ImageMagick reads it: "r,g,b,a", empty on failure.
std::string magickPixel(const std::string& png, int x, int y) {
    // The pixel is cut out as a 1x1 crop, so x 10 and y 20 give "1x1+10+20", and the text output
    // then lists a single pixel at 0,0. Error messages are dropped, which leaves a failed run with
    // no match and an empty result.
    std::string command = "convert '" + png + "' -crop 1x1+" + std::to_string(x) + "+" +
                          std::to_string(y) + " -depth 8 txt:- 2>/dev/null";
    // pclose as the deleter closes the pipe and waits for the command on every way out of the
    // function. It is not called for a null pipe.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return {};
    std::string out;
    char buffer[256];
    // fread does not end the buffer with a zero, so exactly the n bytes read are appended. A count
    // of 0 ends the loop.
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe.get()))
        out.append(buffer, n);
    std::smatch m;
    // "0,0: (49,150,200,255)  #3196C8FF  srgba(...)"; without alpha for opaque images.
    if (!std::regex_search(out, m,
                           std::regex(R"(0,0: \(\s*(\d+),\s*(\d+),\s*(\d+)(?:,\s*(\d+))?\))")))
        return {};
    // The fourth group is optional. An opaque pixel printed as (49,150,200) becomes
    // "49,150,200,255", so callers can always compare four numbers.
    return m[1].str() + "," + m[2].str() + "," + m[3].str() + "," +
           (m[4].matched ? m[4].str() : "255");
}

TEST(CorneredButton, ThePngReadByImageMagickHoldsTheSchemeAndTheCorners) {
    // A missing tool normally skips the test. Setting ORV_REQUIRE_TOOLS, to whatever value, turns
    // that into a failure, so a machine meant to have the tool cannot pass over the check
    // unnoticed.
    if (std::system("command -v convert >/dev/null 2>&1") != 0) {
        if (std::getenv("ORV_REQUIRE_TOOLS"))
            FAIL() << "convert (imagemagick) is required";
        GTEST_SKIP() << "convert (imagemagick) is not installed";
    }
    plat::testing::TempDir temp;
    ASSERT_FALSE(temp.path().empty());
    const std::filesystem::path dir(temp.path());
    struct Case {
        bool light, selected, right;
        const char* background;
    };
    const Case cases[] = {
        {true, false, true, "255,255,255,255"},
        {false, false, false, "101,126,149,255"},
        {false, true, true, "49,150,200,255"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        CorneredButton button(NSMakeRect(0, 0, 120, 40));
        button.setTitle("A");
        button.setIsLight(c.light);
        button.setIsSelected(c.selected);
        button.setAlignedRight(c.right);
        // The number goes up only here, after SCOPED_TRACE has taken it, so a failure traced as 1
        // belongs to button1.png.
        const std::string png = (dir / ("button" + std::to_string(n++) + ".png")).string();
        ASSERT_TRUE(grab(button).save(QString::fromStdString(png), "PNG"));
        EXPECT_EQ(magickPixel(png, 10, 20), c.background);
        // 119 is the last column of the 120 wide button. The rounded and the square corner swap
        // ends with alignedRight.
        const int roundX = c.right ? 119 : 0, squareX = c.right ? 0 : 119;
        // Only the alpha is compared, since a fully clear pixel has no meaningful colour. Cutting
        // from the last comma keeps that comma, so an alpha of 10 gives ",10" and cannot pass for
        // ",0".
        EXPECT_EQ(magickPixel(png, roundX, 0).substr(magickPixel(png, roundX, 0).rfind(',')), ",0")
            << "the rounded side's corner is clear";
        EXPECT_EQ(magickPixel(png, squareX, 0), c.background) << "the square side's corner";
    }
}

TEST(CorneredButton, ClicksAreIgnoredWhileInteractionIsOff) {
    auto* button = new CorneredButton(NSMakeRect(0, 0, 80, 30));
    button->setTitle("Mode");
    Target target;
    button->setTarget(&target);
    button->setAction("pressed:");
    // Declared after the target, the window is destroyed first and takes the button with it, so
    // the button never outlives the target it points to.
    testing::Shown shown(button);
    QWidget* w = button->widget();

    button->setUserInteractionEnabled(false);
    post(w, QEvent::MouseButtonRelease, QPoint(40, 15), Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(40, 15));
    // A disabled button starts no tracking loop, so the release is still queued. It is drained
    // here, or it would be left over for the second half of the test.
    QApplication::processEvents();
    EXPECT_EQ(target.presses, 0);
    EXPECT_FALSE(button->isHighlighted());

    button->setUserInteractionEnabled(true);
    post(w, QEvent::MouseButtonRelease, QPoint(40, 15), Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(40, 15));
    // No events are processed in between: the press returns only after its tracking loop has
    // consumed the queued release and run the action.
    EXPECT_EQ(target.presses, 1);
    EXPECT_FALSE(button->isHighlighted());
}

class ThemeTest : public ::testing::Test {
protected:
    // The preferences are shared by the whole process, so a theme left set here would reach later
    // tests.
    void TearDown() override { AppPreferences::shared().setUserTheme(nullptr); }
    plat::testing::TestMachine m_mac;
};

TEST_F(ThemeTest, EnterButtonStaysLightAndWithoutVibrancy) {
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    plat::NSView parent;
    auto* button = new EnterButton(NSMakeRect(0, 0, 80, 24));
    parent.addSubview(button);
    // The appearance is set on the parent after the button has joined it. A plain subview would
    // inherit VibrantDark, so Aqua below shows that the button holds its own appearance against
    // both the theme and the parent.
    parent.setAppearance(plat::NSAppearance(plat::NSAppearanceNameVibrantDark));
    EXPECT_EQ(button->effectiveAppearance().name(), plat::NSAppearanceNameAqua);
    EXPECT_FALSE(button->allowsVibrancy());
}

TEST_F(ThemeTest, URLButtonDrawsTheLinkAtTheLeftUnderlinedOnlyInside) {
    auto cell = std::make_unique<URLButton>("Learn more");
    EXPECT_EQ(cell->textColor(), AppPreferences::shared().currentTheme().linkColor());
    EXPECT_TRUE(cell->showsBorderOnlyWhileMouseInside());
    // The plain pointer is taken before ownership moves to the button. It stays valid because the
    // cell itself does not move, but only as long as the button keeps that cell.
    URLButton* link = cell.get();
    plat::NSButton button(NSMakeRect(0, 0, 160, 31));
    button.setCell(std::move(cell));

    plat::NSRect rect = link->titleRectForFrame(NSMakeRect(7, 3, 160, 31));
    EXPECT_EQ(rect.origin.x, 0) << "the left edge of the control, not of the frame";
    // The title is centred vertically in the frame and rounded down. A title 16 high would give
    // (31 - 16) * 0.5 + 3 = 10.5, hence 10.
    EXPECT_EQ(rect.origin.y, std::floor((31 - rect.size.height) * 0.5 + 3));
    EXPECT_EQ(rect.origin.y, std::floor(rect.origin.y)) << "whole points";

    // Returns the lowest row holding any ink, or -1 for a blank image. "Learn more" has no
    // descending letters, so an underline must push this row further down.
    auto inkRows = [](const QImage& image) {
        int last = -1;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 0)
                    last = y;
        return last;
    };
    QImage outside = grab(button);
    EXPECT_EQ(at(outside, 0, 0).alpha(), 0) << "no bezel";
    link->mouseEntered(plat::NSEvent{});
    EXPECT_TRUE(link->isMouseInside());
    QImage inside = grab(button);
    link->mouseExited(plat::NSEvent{});
    EXPECT_FALSE(link->isMouseInside());
    QImage after = grab(button);
    EXPECT_GT(inkRows(inside), inkRows(outside)) << "the underline lies below the glyphs";
    EXPECT_EQ(after, outside);
    EXPECT_TRUE(hasColour(outside, link->textColor().qColor(), 30));
}

TEST(FlatButton, PressedLooksAndClicks) {
    auto* button = new FlatButton(NSMakeRect(0, 0, 100, 30));
    testing::Shown shown(button);
    QWidget* w = button->widget();
    const plat::NSColor blue = plat::NSColor::colorWithRed(0.2, 0.4, 0.8, 1);
    button->setColor(blue);
    button->setTitle("Go");
    EXPECT_EQ(button->textLayer()->string(), "Go");
    EXPECT_EQ(button->layer()->cornerRadius(), 3);
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(w);
    EXPECT_EQ(reader->role(), QAccessible::Button);
    EXPECT_EQ(reader->text(QAccessible::Name), "Go");

    // Without an action: no pressed look, no reaction.
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(50, 15));
    EXPECT_EQ(button->layer()->backgroundColor(), blue.qColor());
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(50, 15));

    int calls = 0;
    button->setAction([&] { ++calls; });
    // Counts paint events while it is installed. Returning false lets them go on to the widget, so
    // watching does not stop the painting.
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    } counter;
    // Paints still pending from the setup are flushed before the counter is installed, otherwise
    // they could be taken for the pressed look.
    QApplication::processEvents();
    w->installEventFilter(&counter);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(50, 15));
    QApplication::processEvents();
    w->removeEventFilter(&counter);
    EXPECT_GT(counter.paints, 0) << "the pressed look is painted while the button is down";
    // The colour is optional and is dereferenced on the next line, so the test must stop here if
    // there is none.
    ASSERT_TRUE(button->layer()->backgroundColor());
    QColor pressed = *button->layer()->backgroundColor();
    // The HSV value is the largest channel, 0.8 for this blue, so 0.6 is expected while down. The
    // unchanged hue shows that the colour was darkened and not replaced.
    EXPECT_NEAR(pressed.valueF(), blue.qColor().valueF() * 0.75, 0.01) << "75 % brightness";
    EXPECT_NEAR(pressed.hsvHueF(), blue.qColor().hsvHueF(), 0.01);
    // The button is 100 wide, so x 150 lies outside it.
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(150, 15));
    EXPECT_EQ(calls, 0) << "released outside";
    EXPECT_EQ(button->layer()->backgroundColor(), blue.qColor()) << "look restored";

    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(50, 15));
    QTest::mouseMove(w, QPoint(150, 15));
    QTest::mouseMove(w, QPoint(60, 15));
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(60, 15));
    EXPECT_EQ(calls, 1) << "out and back in";
    reader->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(calls, 2) << "pressed by a screen reader";
    // Set back so that the single click on the outlined button below brings the count to 2.
    calls = 1;

    // Outlined: filled with white text while down, outlined again after.
    button->setFill(false);
    EXPECT_EQ(button->layer()->backgroundColor(), std::nullopt);
    EXPECT_EQ(button->layer()->borderColor(), blue.qColor());
    EXPECT_EQ(button->layer()->borderWidth(), 1);
    EXPECT_EQ(button->textLayer()->foregroundColor(), blue.qColor());
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, QPoint(50, 15));
    EXPECT_EQ(button->layer()->backgroundColor(), blue.qColor());
    EXPECT_EQ(button->layer()->borderColor(), std::nullopt);
    EXPECT_EQ(button->textLayer()->foregroundColor(), QColor(Qt::white));
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, QPoint(50, 15));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(button->layer()->backgroundColor(), std::nullopt);
    EXPECT_EQ(button->layer()->borderColor(), blue.qColor());
    EXPECT_EQ(button->textLayer()->foregroundColor(), blue.qColor());
}

TEST(FlatButton, LayerTreeIsPaintedAfterUpdateLayer) {
    FlatButton button(NSMakeRect(0, 0, 80, 30));
    button.setColor(plat::NSColor::colorWithRed(1, 0, 0, 1));
    button.setTitle("OK");
    QImage image = grab(button);
    // The text layer gets its frame while the view is painted, so this check has to follow grab().
    EXPECT_EQ(button.textLayer()->frame(), QRectF(0, 0, 80, 30)) << "laid out by updateLayer";
    EXPECT_TRUE(near(at(image, 10, 15), QColor(255, 0, 0)));
    // With a radius of 3 the arc covers part of this pixel, so it may be translucent instead of
    // fully clear. The test therefore asks only for less than 255.
    EXPECT_EQ(at(image, 0, 0).alpha() < 255, true) << "rounded corners";
    EXPECT_TRUE(hasColour(image, QColor(255, 255, 255), 40)) << "white title";
}

class AttachmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_view = new plat::NSTextView(NSMakeRect(0, 0, 260, 60));
        m_view->setEditable(false);
        plat::NSMutableAttributedString text(QStringLiteral("Press "));
        text.appendAttributedString(plat::NSTextAttachment::attributedStringWithAttachment(
            std::make_shared<plat::NSTextAttachment>(
                std::make_shared<ButtonAttachment>("Open", [this] { ++m_calls; }))));
        text.appendAttributedString(plat::NSAttributedString(QStringLiteral(" to go on")));
        m_view->setAttributedString(text);
        m_shown = std::make_unique<testing::Shown>(m_view);
        // "Press " fills indexes 0 to 5, which puts the attachment's single character at 6. Its
        // frame is asked for once the view is in a shown window and events have been processed.
        auto frame = m_view->frameOfAttachmentAtIndex(6);
        ASSERT_TRUE(frame);
        m_cellFrame = *frame;
        m_centre = QPoint(int(m_cellFrame.origin.x + m_cellFrame.size.width / 2),
                          int(m_cellFrame.origin.y + m_cellFrame.size.height / 2));
        // This pointer is borrowed from the attachment held in the text storage. A test that
        // replaces the text must not use m_cell afterwards.
        m_cell =
            static_cast<ButtonAttachment*>(m_view->textStorage()
                                               .attributeAtIndex(plat::NSAttachmentAttributeName, 6)
                                               .value<plat::NSTextAttachmentRef>()
                                               ->attachmentCell());
    }
    // Owned by the window inside m_shown once SetUp has run, so the fixture never deletes it.
    plat::NSTextView* m_view = nullptr;
    std::unique_ptr<testing::Shown> m_shown;
    plat::NSRect m_cellFrame;
    QPoint m_centre;
    ButtonAttachment* m_cell = nullptr;
    int m_calls = 0;
};

TEST_F(AttachmentTest, SitsFourPointsBelowTheBaselineInTheLine) {
    EXPECT_EQ(m_cell->cellBaselineOffset(), plat::NSMakePoint(0, -4));
    EXPECT_EQ(m_cell->buttonCell()->bezelStyle(), plat::NSBezelStyle::inline_);
    EXPECT_EQ(m_cell->buttonCell()->state(), plat::NSControlStateValueOn);
    EXPECT_EQ(m_cell->buttonCell()->controlSize(), plat::NSControlSize::small);
    EXPECT_EQ(m_cell->buttonCell()->title(), "Open");
    EXPECT_GT(m_cellFrame.origin.x, 10) << "after the words before it";
}

TEST_F(AttachmentTest, ReleaseOutsideCallsNothingOutAndBackCallsOnce) {
    QWidget* w = m_view->widget();
    // Straight below the cell, 15 points past its bottom edge.
    QPoint outside(m_centre.x(), int(m_cellFrame.origin.y + m_cellFrame.size.height + 15));

    // Each queued gesture ends with a release, which is what lets the tracking loop started by the
    // press finish. The call count runs on through the test: 1, still 1, then 2.
    post(w, QEvent::MouseButtonRelease, m_centre, Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, m_centre);
    EXPECT_EQ(m_calls, 1) << "a plain click";
    EXPECT_FALSE(m_cell->buttonCell()->isHighlighted());

    post(w, QEvent::MouseMove, outside, Qt::LeftButton);
    post(w, QEvent::MouseButtonRelease, outside, Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, m_centre);
    EXPECT_EQ(m_calls, 1) << "released outside";
    EXPECT_FALSE(m_cell->buttonCell()->isHighlighted());

    post(w, QEvent::MouseMove, outside, Qt::LeftButton);
    post(w, QEvent::MouseMove, m_centre, Qt::LeftButton);
    post(w, QEvent::MouseButtonRelease, m_centre, Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, m_centre);
    EXPECT_EQ(m_calls, 2) << "out and back in";
    EXPECT_FALSE(m_cell->buttonCell()->isHighlighted());

    // A press beside the button is no click of it.
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_EQ(m_calls, 2);
}

TEST_F(AttachmentTest, ACallbackThatReplacesTheTextIsSafe) {
    QWidget* w = m_view->widget();
    // The click takes the attachment (and the view's text) away.
    auto replacing =
        std::make_shared<plat::NSTextAttachment>(std::make_shared<ButtonAttachment>("Go", [this] {
            // Replacing the text drops the view's reference to the attachment that owns this
            // callback. The increment after it still reads the captured `this`, so the callback
            // must be kept alive until it returns.
            m_view->setString("done");
            ++m_calls;
        }));
    plat::NSMutableAttributedString text(
        plat::NSTextAttachment::attributedStringWithAttachment(replacing));
    // The test gives up its own references here and by emptying `text` below. The view's text is
    // then the last known holder, and the click really does release the attachment while it is
    // being tracked.
    replacing.reset();
    m_view->setAttributedString(text);
    text = plat::NSMutableAttributedString();
    QApplication::processEvents();
    auto frame = m_view->frameOfAttachmentAtIndex(0);
    ASSERT_TRUE(frame);
    QPoint inside(int(frame->origin.x + frame->size.width / 2),
                  int(frame->origin.y + frame->size.height / 2));
    post(w, QEvent::MouseButtonRelease, inside, Qt::NoButton);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_EQ(m_calls, 1);
    EXPECT_EQ(m_view->string(), "done");
}

TEST(ButtonAttachmentAlone, TracksNothingWithoutAWindowOrUntilMouseUp) {
    int calls = 0;
    ButtonAttachment cell("B", [&] { ++calls; });
    plat::NSView loose(NSMakeRect(0, 0, 50, 20));
    plat::NSEvent up;
    up.type = plat::NSEventType::leftMouseUp;
    // The three calls cover a view that is in no window, no view at all, and tracking that is not
    // to last until mouse up. In each case the cell reports false and leaves its callback alone.
    EXPECT_FALSE(cell.trackMouse(up, NSMakeRect(0, 0, 50, 20), &loose, true));
    EXPECT_FALSE(cell.trackMouse(up, NSMakeRect(0, 0, 50, 20), nullptr, true));
    EXPECT_FALSE(cell.trackMouse(up, NSMakeRect(0, 0, 50, 20), &loose, false));
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace app
