// The bar's segment layer: where its parts go, how it looks when drawn, its
// title cut with an ellipsis, and its contents scale.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "app/shell/lk_resize_volume_layer.h"
#include "appkit/ns_font.h"

using app::LkResizeVolumeLayer;

namespace {

QImage paint(plat::CALayer& layer, int w, int h, double scale = 1) {
    QImage image(static_cast<int>(w * scale), static_cast<int>(h * scale),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    layer.render(painter);
    return image;
}

// Pixels of pure white (the title's colour) in a column range.
int whitePixels(const QImage& image, int fromX, int toX) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = fromX; x < toX && x < image.width(); ++x)
            if (image.pixelColor(x, y) == QColor(Qt::white))
                ++n;
    return n;
}

std::shared_ptr<LkResizeVolumeLayer> segment(QRectF frame, double used) {
    auto layer = LkResizeVolumeLayer::make();
    layer->setUsedWidth(used);
    layer->setFrame(frame);
    layer->layoutIfNeeded();
    return layer;
}

}  // namespace

TEST(ResizeVolumeLayer, PartsAreLaidOutForTheSegmentsSize) {
    struct Case {
        QRectF frame;
        double used;
        QRectF icon, title;
    };
    const Case cases[] = {
        {{20, 0, 360, 28}, 120, {3, 3, 22, 22}, {29, 8, 328, 13}},
        {{382, 6, 240, 28}, 48, {3, 3, 22, 22}, {29, 8, 208, 13}},
        {{0, 0, 100, 20}, 0, {3, 3, 14, 14}, {21, 8, 76, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame.width());
        auto layer = segment(c.frame, c.used);
        EXPECT_EQ(layer->frame(), c.frame);
        EXPECT_EQ(layer->iconLayer()->frame(), c.icon);
        EXPECT_EQ(layer->titleLayer()->frame(), c.title);
        EXPECT_EQ(layer->usedSublayer()->frame(), QRectF(0, 0, c.used, c.frame.height()));
        // The mask covers the bounds wherever the segment is.
        EXPECT_EQ(layer->volumeMask()->frame(), QRectF(0, 0, c.frame.width(), c.frame.height()));
        EXPECT_EQ(layer->mask(), layer->volumeMask());
    }

    // A later change of size lays the parts out again before drawing.
    auto layer = segment({0, 0, 360, 28}, 120);
    layer->setUsedWidth(200);
    layer->setFrame({0, 0, 300, 28});
    paint(*layer, 300, 28);
    EXPECT_EQ(layer->usedSublayer()->frame(), QRectF(0, 0, 200, 28));
    EXPECT_EQ(layer->titleLayer()->frame(), QRectF(29, 8, 268, 13));

    // So does a new used width alone (another disk with the same divider).
    layer->setUsedWidth(90);
    paint(*layer, 300, 28);
    EXPECT_EQ(layer->usedSublayer()->frame(), QRectF(0, 0, 90, 28));
}

TEST(ResizeVolumeLayer, ThresholdAreaStartsWhereTheUsedPartEnds) {
    struct Case {
        double used, threshold;
    };
    for (const Case c : {Case{120, 24}, Case{0, 24}, Case{0, 0}, Case{300, 60}}) {
        SCOPED_TRACE(c.used);
        auto layer = segment({20, 0, 360, 28}, c.used);
        layer->setThresholdWidth(c.threshold);
        EXPECT_EQ(layer->thresholdArea()->frame(), QRectF(c.used, 0, c.threshold, 28));
    }
    // Only setThresholdWidth places it: a layout leaves it where it was.
    auto layer = segment({20, 0, 360, 28}, 120);
    layer->setThresholdWidth(24);
    layer->setUsedWidth(10);
    layer->setFrame({20, 0, 350, 28});
    layer->layoutIfNeeded();
    EXPECT_EQ(layer->thresholdArea()->frame(), QRectF(120, 0, 24, 28));
}

TEST(ResizeVolumeLayer, LookAndStackingOrder) {
    auto layer = LkResizeVolumeLayer::make();
    const auto& subs = layer->sublayers();
    ASSERT_EQ(subs.size(), 4u);
    EXPECT_EQ(subs[0], layer->usedSublayer());
    EXPECT_EQ(subs[1], layer->thresholdArea());
    EXPECT_EQ(subs[2], layer->iconLayer());
    EXPECT_EQ(subs[3], layer->titleLayer());
    EXPECT_EQ(layer->cornerRadius(), 3);
    EXPECT_EQ(layer->volumeMask()->cornerRadius(), 3);
    EXPECT_EQ(layer->thresholdArea()->contentsGravity(), plat::kCAGravityLeft);
    EXPECT_EQ(layer->titleLayer()->fontSize(), 11);
    EXPECT_TRUE(layer->titleLayer()->font().bold());
    EXPECT_EQ(layer->titleLayer()->truncationMode(), plat::kCATruncationEnd);
    EXPECT_EQ(layer->usedWidth(), 0);

    // Drawn: free, used and threshold colours in their places, the corners
    // cut by the mask, the icon's image in its square.
    layer->setFrame({0, 0, 200, 28});
    layer->setUsedWidth(80);
    layer->setThresholdWidth(30);
    QImage icon(44, 44, QImage::Format_ARGB32_Premultiplied);
    icon.fill(QColor(255, 0, 255));
    layer->iconLayer()->setContents(icon);
    QImage image = paint(*layer, 200, 28);
    EXPECT_EQ(image.pixelColor(60, 2), LkResizeVolumeLayer::usedColor());
    EXPECT_EQ(image.pixelColor(95, 2), LkResizeVolumeLayer::thresholdColor());
    EXPECT_EQ(image.pixelColor(150, 2), LkResizeVolumeLayer::freeColor());
    EXPECT_EQ(image.pixelColor(14, 14), QColor(255, 0, 255));
    EXPECT_EQ(image.pixelColor(1, 14), LkResizeVolumeLayer::usedColor());
    // The used part is clipped to the rounded corner too (only the
    // antialiased edge of the curve reaches the corner pixel).
    EXPECT_LT(qAlpha(image.pixel(0, 0)), 32);
    EXPECT_LT(qAlpha(image.pixel(199, 27)), 32);
    EXPECT_EQ(LkResizeVolumeLayer::freeColor(), QColor(179, 188, 199));
    EXPECT_EQ(LkResizeVolumeLayer::usedColor(), QColor(74, 144, 226));
    EXPECT_EQ(LkResizeVolumeLayer::thresholdColor(), QColor(155, 184, 216));

    // With no used part the threshold area starts at the left end.
    layer->setUsedWidth(0);
    layer->setThresholdWidth(30);
    paint(*layer, 200, 28);
    EXPECT_EQ(paint(*layer, 200, 28).pixelColor(25, 26), LkResizeVolumeLayer::thresholdColor());
}

TEST(ResizeVolumeLayer, TitleIsTheTitleLayersText) {
    auto layer = LkResizeVolumeLayer::make();
    EXPECT_EQ(layer->title(), "");
    for (const std::string t : {"Macintosh HD", "Données", "BOOTCAMP", ""}) {
        layer->setTitle(t);
        EXPECT_EQ(layer->title(), t);
        EXPECT_EQ(layer->titleLayer()->string().toStdString(), t);
    }
}

TEST(ResizeVolumeLayer, LongTitleIsDrawnCutWithAnEllipsis) {
    auto layer = segment({0, 0, 160, 28}, 0);
    const QRectF title = layer->titleLayer()->frame();  // x 29, 128 wide
    layer->setTitle("Macintosh HD with a name much longer than the bar has room for");
    const QString shown = layer->titleLayer()->displayedString();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Macintosh")));
    EXPECT_LE(QFontMetricsF(layer->titleLayer()->effectiveFont()).horizontalAdvance(shown),
              title.width());

    // On a segment wider than the title frame, nothing is drawn after the
    // frame's end, and the ellipsis is drawn near it.
    layer->setFrame({0, 0, 400, 28});
    layer->layoutIfNeeded();
    layer->titleLayer()->setFrame(title);  // keep the narrow frame to look past it
    QImage cut = paint(*layer, 400, 28);
    EXPECT_EQ(whitePixels(cut, static_cast<int>(title.right()) + 1, 400), 0);
    EXPECT_GT(
        whitePixels(cut, static_cast<int>(title.right()) - 12, static_cast<int>(title.right()) + 1),
        0);

    layer->titleLayer()->setTruncationMode(plat::kCATruncationNone);
    EXPECT_GT(whitePixels(paint(*layer, 400, 28), static_cast<int>(title.right()) + 1, 400), 0);
}

TEST(ResizeVolumeLayer, ContentsScaleReachesTheTitle) {
    auto layer = segment({0, 0, 200, 28}, 50);
    layer->setTitle("Macintosh HD");
    // Quantized at the default scale of 1.
    EXPECT_TRUE(layer->titleLayer()->allowsFontSubpixelQuantization());
    struct Case {
        double scale;
        bool quantized;
    };
    for (const Case c : {Case{2, false}, Case{1, true}, Case{1.5, true}, Case{3, false}}) {
        SCOPED_TRACE(c.scale);
        layer->setContentsScale(c.scale);
        EXPECT_EQ(layer->contentsScale(), c.scale);
        EXPECT_EQ(layer->titleLayer()->contentsScale(), c.scale);
        EXPECT_EQ(layer->titleLayer()->allowsFontSubpixelQuantization(), c.quantized);
    }

    // Drawn on a device of scale 2: at scale 2 the title is drawn at the
    // device's resolution, at scale 1 at half of it; the title differs, the
    // rest of the segment not.
    layer->setContentsScale(2);
    QImage sharp = paint(*layer, 200, 28, 2);
    layer->setContentsScale(1);
    QImage soft = paint(*layer, 200, 28, 2);
    EXPECT_NE(sharp, soft);
    EXPECT_EQ(sharp.copy(0, 0, 40, 56), soft.copy(0, 0, 40, 56));
    EXPECT_GT(whitePixels(sharp, 58, 400), 0);
    EXPECT_EQ(sharp.pixelColor(60, 4), LkResizeVolumeLayer::usedColor());
}
