/*
 * Layers and views are painted into transparent images, and their alpha and colours show where the
 * drawing landed. The text layer is compared with a plain CATextLayer, and ColoredView is painted
 * with a dirty rectangle the test picks. The BackgroundView tests switch the shared theme back and
 * forth and follow the two subviews made for the dark one. That theme belongs to the whole
 * process, so their fixture sets it before each test and clears it after.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <cstdio>

#include "app/ui/app_preferences.h"
#include "app/ui/background_view.h"
#include "app/ui/colored_view.h"
#include "app/ui/vertically_centered_text_layer.h"
#include "views_kit.h"

namespace app {
namespace {

using plat::NSMakeRect;
using testing::at;
using testing::grab;

// Returns the topmost row with any ink, or -1 when the image is blank. It looks at alpha alone, so
// black text counts only because the image starts out transparent.
int firstInkRow(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                return y;
    return -1;
}

QImage paintLayer(plat::CALayer& layer, int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    layer.render(painter);
    return image;
}

TEST(VerticallyCenteredTextLayer, TwentyPointsInFortyAreDrawnEightLower) {
    // Both results are half the spare height less 2 at this font size: (40 - 20) / 2 - 2 = 8, and
    // (20 - 20) / 2 - 2 = -2. A negative offset is allowed and moves the text up.
    EXPECT_DOUBLE_EQ(VerticallyCenteredTextLayer::verticalOffset(40, 20), 8);
    EXPECT_DOUBLE_EQ(VerticallyCenteredTextLayer::verticalOffset(20, 20), -2);

    auto plain = plat::CATextLayer::layer();
    auto centred = VerticallyCenteredTextLayer::layer();
    // Both layers get identical settings, so a difference in their first ink rows can come only
    // from the centring.
    for (plat::CATextLayer* layer : {plain.get(), static_cast<plat::CATextLayer*>(centred.get())}) {
        layer->setFrame({0, 0, 120, 40});
        layer->setFontSize(20);
        layer->setString(QStringLiteral("HEH"));
        layer->setForegroundColor(QColor(Qt::black));
    }
    int plainTop = firstInkRow(paintLayer(*plain, 120, 40));
    int centredTop = firstInkRow(paintLayer(*centred, 120, 40));
    // Without this check a blank plain image would give -1, and a centred top of 7 would then pass
    // as a shift of 8.
    ASSERT_GE(plainTop, 0);
    EXPECT_EQ(centredTop - plainTop, 8);
}

// Paints with a dirty rectangle of the test's choosing.
class DirtyColoredView : public ColoredView {
public:
    using ColoredView::ColoredView;
    // Replaces the rectangle handed to drawRect, so it has to be set before the view is grabbed.
    plat::NSRect dirty;
    void drawRect(plat::NSRect) override { ColoredView::drawRect(dirty); }
};

TEST(ColoredView, SquareFillsTheDirtyRectangleRoundedFillsTheBounds) {
    DirtyColoredView view(NSMakeRect(0, 0, 40, 40));
    EXPECT_TRUE(view.wantsLayer());
    EXPECT_EQ(view.backgroundColor(), plat::NSColor::whiteColor());
    view.setBackgroundColor(plat::NSColor::colorWithRed(1, 0, 0, 1));
    // Covers pixels 10 to 19 both ways: (15, 15) is inside and (5, 5) is not.
    view.dirty = NSMakeRect(10, 10, 10, 10);

    QImage square = grab(view);
    EXPECT_EQ(at(square, 15, 15), QColor(255, 0, 0));
    EXPECT_EQ(at(square, 5, 5).alpha(), 0) << "outside the dirty rectangle";
    EXPECT_EQ(at(square, 0, 0).alpha(), 0);

    view.setCornerRadius(10);
    QImage rounded = grab(view);
    // Columns 5 and 38 both lie outside the dirty rectangle, which is still in force, so red there
    // means the rounded path ignores it.
    EXPECT_EQ(at(rounded, 5, 20), QColor(255, 0, 0)) << "the whole bounds, dirty or not";
    EXPECT_EQ(at(rounded, 38, 20), QColor(255, 0, 0));
    EXPECT_EQ(at(rounded, 0, 0).alpha(), 0) << "corners stay clear";
    EXPECT_EQ(at(rounded, 39, 39).alpha(), 0);
}

TEST(ColoredView, LayoutKeysAndVibrancy) {
    ColoredView view;
    EXPECT_FALSE(view.allowsVibrancy());
    EXPECT_TRUE(view.setValueForKey(true, "shouldAllowVibrancy"));
    EXPECT_TRUE(view.allowsVibrancy());
    // shouldAllowVibrancy is still true at this point, so the false below can come only from the
    // policy.
    view.setVibrancyPolicy(false);
    EXPECT_FALSE(view.allowsVibrancy()) << "the policy wins";
    EXPECT_TRUE(view.wantsLayerBasedVibrancy());
    EXPECT_TRUE(view.setValueForKey(4.5, "cornerRadius"));
    EXPECT_DOUBLE_EQ(view.cornerRadius(), 4.5);
    EXPECT_TRUE(
        view.setValueForKey(QVariant::fromValue(plat::NSColor::blackColor()), "backgroundColor"));
    EXPECT_EQ(view.backgroundColor(), plat::NSColor::blackColor());
}

TEST(ColoredView, FontSmoothingBackgroundFollowsTheAppearance) {
    struct Case {
        const char* appearance;
        double white;
        bool unknown;
    };
    const Case cases[] = {
        {plat::NSAppearanceNameVibrantLight, 1.0, false},
        {plat::NSAppearanceNameVibrantDark, 0.0, false},
        {plat::NSAppearanceNameAqua, 0.5, false},
        {plat::NSAppearanceNameDarkAqua, 0.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appearance);
        ColoredView parent;
        auto* view = new ColoredView;
        parent.addSubview(view);
        // Set on the parent after the child was added, so the child has to look its appearance up
        // when asked.
        parent.setAppearance(plat::NSAppearance(c.appearance));  // inherited
        ::testing::internal::CaptureStdout();
        // The call stands alone between starting and ending the capture, so the text compared
        // below is its output and nothing else. Only the appearance marked unknown logs a line,
        // and it still gets the middle grey of 0.5.
        plat::NSColor colour = view->fontSmoothingBackgroundColor();
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(colour, plat::NSColor::colorWithCalibratedWhite(c.white, 0.5));
        EXPECT_EQ(out, c.unknown ? std::string("unknown appearence: ") + c.appearance + "\n" : "");
    }
    ColoredView custom;
    custom.setCustomFontSmoothingBackgroundColor(plat::NSColor::colorWithRed(0, 1, 0, 1));
    EXPECT_EQ(custom.fontSmoothingBackgroundColor(), plat::NSColor::colorWithRed(0, 1, 0, 1));
}

class BackgroundViewTest : public ::testing::Test {
protected:
    // Starting from an explicit light theme lets the tests see that nothing is made until the dark
    // one is chosen.
    void SetUp() override { AppPreferences::shared().setUserTheme(&InterfaceTheme::light()); }
    void TearDown() override { AppPreferences::shared().setUserTheme(nullptr); }
    plat::testing::TestMachine m_mac;
};

TEST_F(BackgroundViewTest, DarkPairIsMadeOnceThenHiddenAndShown) {
    BackgroundView view(NSMakeRect(0, 0, 50, 30));
    auto* own = new plat::NSView(NSMakeRect(0, 0, 10, 10));
    view.addSubview(own);
    EXPECT_FALSE(view.theme()) << "light: nothing made";

    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    auto pair = view.theme();
    ASSERT_TRUE(pair);
    EXPECT_FALSE(pair->effect->isHidden());
    EXPECT_FALSE(pair->background->isHidden());
    ASSERT_EQ(view.subviews().size(), 3u);
    // Subviews are listed from the lowest up, so the order of this list is the order of painting.
    EXPECT_EQ(view.subviews()[0], pair->effect) << "effect lowest";
    EXPECT_EQ(view.subviews()[1], pair->background) << "tint above it";
    EXPECT_EQ(view.subviews()[2], own) << "both below the view's own subviews";
    EXPECT_EQ(pair->effect->appearance().name(), plat::NSAppearanceNameVibrantDark);
    EXPECT_EQ(pair->background->backgroundColor(),
              plat::NSColor::colorWithRed(90.0 / 255, 160.0 / 255, 1, 0.2));
    EXPECT_EQ(pair->effect->frame(), view.bounds());

    AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
    // The pair fetched under the dark theme is used again here: the views are hidden, not removed,
    // and its pointers stay good while `view` lives.
    EXPECT_TRUE(pair->effect->isHidden());
    EXPECT_TRUE(pair->background->isHidden());

    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    auto again = view.theme();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->effect, pair->effect) << "the same two views";
    EXPECT_EQ(again->background, pair->background);
    EXPECT_FALSE(again->effect->isHidden());
    EXPECT_EQ(view.subviews().size(), 3u);

    // Both views must follow a later resize and not just take the bounds they were created with.
    view.setFrameSize({80, 60});
    EXPECT_EQ(pair->effect->frame(), NSMakeRect(0, 0, 80, 60));
    EXPECT_EQ(pair->background->frame(), NSMakeRect(0, 0, 80, 60));
}

TEST_F(BackgroundViewTest, CreatedInTheDarkAndGoneBeforeTheNextChange) {
    AppPreferences::shared().setUserTheme(&InterfaceTheme::dark());
    {
        // The inner scope destroys the view while the dark theme is still set, so the change after
        // it happens with the view already gone.
        BackgroundView view(NSMakeRect(0, 0, 20, 20));
        ASSERT_TRUE(view.theme());
        EXPECT_FALSE(view.theme()->effect->isHidden());
    }
    // A freed view is no longer observed: the change reaches nobody.
    AppPreferences::shared().setUserTheme(&InterfaceTheme::light());
    SUCCEED();
}

}  // namespace
}  // namespace app
