// What the segment layers need of the window layer's layers: masks, contents
// images placed by gravity, layout on a change of size, truncated text, and
// a contents scale that is the resolution of the layer's own drawing.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "appkit/ca_layer.h"

using namespace plat;

namespace {

QImage paint(CALayer& root, int w, int h, double scale = 1) {
    QImage image(static_cast<int>(w * scale), static_cast<int>(h * scale),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    root.render(painter);
    return image;
}

QImage solid(int w, int h, QColor color) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

// The rightmost column holding ink, or -1.
int lastInkColumn(const QImage& image) {
    for (int x = image.width() - 1; x >= 0; --x)
        for (int y = 0; y < image.height(); ++y)
            if (qAlpha(image.pixel(x, y)) > 0)
                return x;
    return -1;
}

class CountingLayer : public CALayer {
public:
    int layouts = 0;
    void layoutSublayers() override { ++layouts; }
};

}  // namespace

TEST(LayerAdditions, MaskClipsTheLayerAndItsSublayersToItsShape) {
    auto root = CALayer::layer();
    root->setFrame({0, 0, 40, 40});
    root->setBackgroundColor(QColor(255, 0, 0));
    auto cover = CALayer::layer();
    cover->setFrame({0, 0, 40, 40});
    cover->setBackgroundColor(QColor(0, 0, 255));
    root->addSublayer(cover);

    // Unmasked the sublayer covers the corners.
    EXPECT_EQ(paint(*root, 40, 40).pixelColor(0, 0), QColor(0, 0, 255));

    auto mask = CALayer::layer();
    mask->setFrame({0, 0, 40, 40});
    mask->setBackgroundColor(QColor(Qt::black));
    mask->setCornerRadius(10);
    root->setMask(mask);
    QImage rounded = paint(*root, 40, 40);
    EXPECT_EQ(qAlpha(rounded.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(rounded.pixel(39, 39)), 0);
    EXPECT_EQ(rounded.pixelColor(20, 20), QColor(0, 0, 255));
    EXPECT_EQ(rounded.pixelColor(20, 0), QColor(0, 0, 255));
    EXPECT_TRUE(mask->superlayer() == nullptr);
    EXPECT_TRUE(root->sublayers().size() == 1);

    // The mask lies in the layer's coordinates; outside it nothing shows,
    // and its alpha is how much shows.
    mask->setCornerRadius(0);
    mask->setFrame({10, 10, 20, 20});
    mask->setBackgroundColor(QColor(0, 0, 0, 128));
    QImage part = paint(*root, 40, 40);
    EXPECT_EQ(qAlpha(part.pixel(5, 5)), 0);
    EXPECT_NEAR(qAlpha(part.pixel(15, 15)), 128, 2);
    EXPECT_EQ(qAlpha(part.pixel(35, 35)), 0);

    // A moved layer takes its mask along.
    root->setFrame({50, 0, 40, 40});
    QImage moved = paint(*root, 100, 40);
    EXPECT_NEAR(qAlpha(moved.pixel(65, 15)), 128, 2);
    EXPECT_EQ(qAlpha(moved.pixel(15, 15)), 0);

    root->setMask(nullptr);
    EXPECT_EQ(paint(*root, 100, 40).pixelColor(50, 0), QColor(0, 0, 255));

    // A mask that would draw the layer it masks is refused, or, when it
    // comes to hold that layer later, drawn without it.
    cover->setMask(root);
    EXPECT_EQ(cover->mask(), nullptr);
    cover->setMask(cover);
    EXPECT_EQ(cover->mask(), nullptr);
    auto loop = CALayer::layer();
    loop->setFrame({0, 0, 40, 40});
    loop->setBackgroundColor(QColor(Qt::black));
    root->setMask(loop);
    loop->addSublayer(root);
    paint(*root, 100, 40);
    paint(*loop, 100, 40);
    root->setMask(nullptr);  // the two hold each other
}

TEST(LayerAdditions, ContentsArePlacedByGravity) {
    auto layer = CALayer::layer();
    layer->setFrame({0, 0, 40, 40});
    layer->setContents(solid(10, 10, QColor(255, 0, 0)));
    struct Case {
        QString gravity;
        double scale;
        QPoint inside, outside;
    };
    const Case cases[] = {
        {kCAGravityResize, 1, {39, 39}, {-1, -1}},
        {kCAGravityLeft, 1, {5, 20}, {5, 5}},
        {kCAGravityLeft, 1, {9, 15}, {10, 15}},
        {kCAGravityCenter, 1, {20, 20}, {5, 20}},
        {kCAGravityTopLeft, 1, {5, 5}, {5, 20}},
        {kCAGravityBottomRight, 1, {35, 35}, {25, 35}},
        {kCAGravityResizeAspect, 1, {0, 0}, {-1, -1}},
        // Ten pixels are five points at scale 2.
        {kCAGravityTopLeft, 2, {4, 4}, {6, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gravity.toStdString() + " at " + std::to_string(c.scale));
        layer->setContentsGravity(c.gravity);
        layer->setContentsScale(c.scale);
        QImage image = paint(*layer, 40, 40, c.scale);
        auto at = [&](QPoint p) {
            return image.pixelColor(QPoint(p.x() * c.scale, p.y() * c.scale));
        };
        EXPECT_EQ(at(c.inside), QColor(255, 0, 0));
        if (c.outside.x() >= 0) {
            EXPECT_EQ(at(c.outside).alpha(), 0);
        }
    }
    // A wide image keeps its proportions under resizeAspect: centred, with
    // bands above and below.
    layer->setContentsScale(1);
    layer->setContents(solid(20, 10, QColor(0, 255, 0)));
    layer->setContentsGravity(kCAGravityResizeAspect);
    QImage aspect = paint(*layer, 40, 40);
    EXPECT_EQ(aspect.pixelColor(0, 20), QColor(0, 255, 0));
    EXPECT_EQ(aspect.pixelColor(20, 5).alpha(), 0);
    EXPECT_EQ(aspect.pixelColor(20, 35).alpha(), 0);

    layer->setContents(QImage());
    EXPECT_EQ(paint(*layer, 40, 40).pixelColor(20, 20).alpha(), 0);
}

TEST(LayerAdditions, ContentsImageKeepsItsPixelsWhateverTheScale) {
    // Columns alternating black and white, one pixel each, 20 pixels wide,
    // shown 10 points wide by a layer at scale 1 on a scale 2 device: every
    // device pixel still shows its own column.
    QImage stripes(20, 20, QImage::Format_ARGB32_Premultiplied);
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y)
            stripes.setPixelColor(x, y, x % 2 ? QColor(Qt::white) : QColor(Qt::black));
    auto layer = CALayer::layer();
    layer->setFrame({0, 0, 10, 10});
    layer->setContents(stripes);
    QImage image = paint(*layer, 10, 10, 2);
    for (int x = 2; x < 18; ++x)
        EXPECT_EQ(image.pixelColor(x, 10), stripes.pixelColor(x, 10)) << x;
}

TEST(LayerAdditions, LayoutFollowsChangesOfSizeBeforeDrawing) {
    auto layer = std::make_shared<CountingLayer>();
    layer->setFrame({0, 0, 40, 20});
    paint(*layer, 40, 20);
    EXPECT_EQ(layer->layouts, 1);
    paint(*layer, 40, 20);
    EXPECT_EQ(layer->layouts, 1);  // nothing changed
    layer->setFrame({5, 5, 40, 20});
    paint(*layer, 60, 30);
    EXPECT_EQ(layer->layouts, 1);  // moved only
    layer->setFrame({5, 5, 41, 20});
    layer->setFrame({5, 5, 42, 20});
    paint(*layer, 60, 30);
    EXPECT_EQ(layer->layouts, 2);  // once for both changes
    layer->addSublayer(CALayer::layer());
    layer->layoutIfNeeded();
    EXPECT_EQ(layer->layouts, 3);
    layer->setNeedsLayout();
    layer->layoutIfNeeded();
    layer->layoutIfNeeded();
    EXPECT_EQ(layer->layouts, 4);
}

TEST(LayerAdditions, LongTextEndsInAnEllipsisWithinItsBounds) {
    auto text = CATextLayer::layer();
    text->setFrame({0, 0, 80, 16});
    text->setFontSize(12);
    text->setForegroundColor(QColor(Qt::black));
    const QString title = QStringLiteral("A volume name far too long for its place");
    text->setString(title);

    // Not truncated, the line runs past the bounds.
    EXPECT_EQ(text->displayedString(), title);
    EXPECT_GT(lastInkColumn(paint(*text, 200, 16)), 80);

    struct Case {
        QString mode;
        bool keepsStart, keepsEnd;
    };
    const Case cases[] = {
        {kCATruncationEnd, true, false},
        {kCATruncationStart, false, true},
        {kCATruncationMiddle, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        text->setTruncationMode(c.mode);
        const QString shown = text->displayedString();
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_EQ(shown.startsWith(QStringLiteral("A vol")), c.keepsStart);
        EXPECT_EQ(shown.endsWith(QStringLiteral("place")), c.keepsEnd);
        QImage drawn = paint(*text, 200, 16);
        EXPECT_LE(lastInkColumn(drawn), 80);
        EXPECT_GT(lastInkColumn(drawn), 60);  // the ellipsis sits near the end

        // What is drawn is the cut line itself.
        auto plain = CATextLayer::layer();
        plain->setFrame(text->frame());
        plain->setFontSize(12);
        plain->setForegroundColor(QColor(Qt::black));
        plain->setString(shown);
        EXPECT_EQ(paint(*plain, 200, 16), drawn);
    }

    // A text that fits is left whole.
    text->setTruncationMode(kCATruncationEnd);
    text->setString(QStringLiteral("BOOTCAMP"));
    EXPECT_EQ(text->displayedString(), QStringLiteral("BOOTCAMP"));
}

TEST(LayerAdditions, ContentsScaleIsTheResolutionOfTheLayersOwnDrawing) {
    auto text = CATextLayer::layer();
    text->setFrame({0, 0, 60, 16});
    text->setFontSize(11);
    text->setForegroundColor(QColor(Qt::black));
    text->setString(QStringLiteral("Windows"));

    // At scale 1 on a device of scale 2 the text is the 1x picture, enlarged.
    QImage low = paint(*text, 60, 16, 1);
    QImage enlarged(120, 32, QImage::Format_ARGB32_Premultiplied);
    enlarged.fill(Qt::transparent);
    {
        QPainter p(&enlarged);
        p.setRenderHint(QPainter::SmoothPixmapTransform, true);
        p.drawImage(QRectF(0, 0, 120, 32), low);
    }
    QImage onHigh = paint(*text, 60, 16, 2);
    onHigh.setDevicePixelRatio(1);
    EXPECT_EQ(onHigh, enlarged);

    // At scale 2 it is drawn for the device: a different, finer picture.
    text->setContentsScale(2);
    QImage fine = paint(*text, 60, 16, 2);
    fine.setDevicePixelRatio(1);
    EXPECT_NE(fine, enlarged);
    EXPECT_GT(lastInkColumn(fine), 0);

    // Nonsense scales are refused.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
        text->setContentsScale(bad);
        EXPECT_EQ(text->contentsScale(), 2);
    }
}

TEST(LayerAdditions, QuantizedTextKeepsToWholeDevicePixels) {
    auto draw = [](double x, bool quantized) {
        auto root = CALayer::layer();
        root->setFrame({0, 0, 100, 20});
        auto text = CATextLayer::layer();
        text->setFrame({x, 2, 80, 16});
        text->setFontSize(11);
        text->setForegroundColor(QColor(Qt::black));
        text->setString(QStringLiteral("Macintosh HD"));
        text->setAllowsFontSubpixelQuantization(quantized);
        root->addSublayer(text);
        return paint(*root, 100, 20);
    };
    // A third of a pixel to the right: snapped back when quantized, drawn
    // where it is otherwise.
    EXPECT_EQ(draw(10.3, true), draw(10, true));
    EXPECT_NE(draw(10.3, false), draw(10, false));
    EXPECT_EQ(draw(10.7, true), draw(11, true));
    // On whole pixels the two agree.
    EXPECT_EQ(draw(11, false), draw(11, true));
}
