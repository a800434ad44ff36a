/*
 * Renders small layer trees into transparent images and probes single pixels for paint order,
 * rounded corners and text placement. Other tests check the tree's ownership rules and use a
 * counting display handler to see when changes ask for a redisplay.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include "appkit/ca_layer.h"

using namespace plat;

namespace {

QImage paint(CALayer& root, int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the tests read alpha 0 as "nothing painted here".
    image.fill(Qt::transparent);
    QPainter painter(&image);
    root.render(painter);
    return image;
}

// The first and last rows holding a pixel other than transparent.
std::pair<int, int> inkRows(const QImage& image) {
    // Both stay -1 for a blank image, which the text test uses to detect that nothing was drawn.
    int first = -1, last = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) {
                if (first < 0)
                    first = y;
                last = y;
            }
    return {first, last};
}

}  // namespace

TEST(Layer, TreePaintsBackgroundSublayersThenBorder) {
    auto root = CALayer::layer();
    root->setFrame({0, 0, 40, 40});
    root->setBackgroundColor(QColor(255, 0, 0));
    auto child = CALayer::layer();
    child->setFrame({10, 10, 20, 20});
    child->setBackgroundColor(QColor(0, 0, 255));
    root->addSublayer(child);
    root->setBorderColor(QColor(0, 255, 0));
    root->setBorderWidth(2);

    QImage image = paint(*root, 40, 40);
    // (5, 5) is past the 2 wide border and before the child, which starts at 10, so the root's
    // background shows.
    EXPECT_EQ(image.pixelColor(5, 5), QColor(255, 0, 0));
    EXPECT_EQ(image.pixelColor(20, 20), QColor(0, 0, 255));
    EXPECT_EQ(image.pixelColor(0, 20), QColor(0, 255, 0));  // border inside the bounds
    EXPECT_EQ(image.pixelColor(39, 20), QColor(0, 255, 0));

    child->setHidden(true);
    EXPECT_EQ(paint(*root, 40, 40).pixelColor(20, 20), QColor(255, 0, 0));
}

TEST(Layer, CornerRadiusLeavesCornersClear) {
    auto root = CALayer::layer();
    root->setFrame({0, 0, 40, 40});
    root->setBackgroundColor(QColor(0, 0, 0));
    root->setCornerRadius(10);
    QImage image = paint(*root, 40, 40);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(image.pixel(39, 39)), 0);
    // With radius 10 the top edge is straight between x = 10 and 30, so its middle is painted.
    EXPECT_EQ(qAlpha(image.pixel(20, 0)), 255);
    EXPECT_EQ(qAlpha(image.pixel(20, 20)), 255);
}

TEST(Layer, SublayersMoveAndRefuseCycles) {
    auto a = CALayer::layer(), b = CALayer::layer(), c = CALayer::layer();
    a->addSublayer(c);
    // A layer has one parent: adding c to b takes it out of a.
    b->addSublayer(c);
    EXPECT_TRUE(a->sublayers().empty());
    ASSERT_EQ(b->sublayers().size(), 1u);
    EXPECT_EQ(c->superlayer(), b.get());
    c->addSublayer(b);  // b holds c: refused
    EXPECT_TRUE(c->sublayers().empty());
    c->removeFromSuperlayer();
    EXPECT_EQ(c->superlayer(), nullptr);
    EXPECT_TRUE(b->sublayers().empty());
}

TEST(Layer, TransactionBatchesRedisplayUntilOutermostCommit) {
    auto root = CALayer::layer();
    auto child = CATextLayer::layer();
    root->addSublayer(child);
    int requests = 0;
    // Set after the child was added, so that step is not counted. The child has no handler of its
    // own; its changes reach the root's.
    root->setDisplayHandler([&] { ++requests; });

    child->setString(QStringLiteral("x"));  // outside a transaction: at once
    EXPECT_EQ(requests, 1);

    CATransaction::begin();
    CATransaction::begin();
    child->setFontSize(13);
    root->setBackgroundColor(QColor(Qt::red));
    CATransaction::commit();
    // The inner commit closes one level only, so nothing is requested yet.
    EXPECT_EQ(requests, 1);
    child->setAlignmentMode(kCAAlignmentCenter);
    CATransaction::commit();
    // Three changes on two layers make one request, from 1 to 2.
    EXPECT_EQ(requests, 2);
    EXPECT_FALSE(CATransaction::isOpen());
    CATransaction::commit();  // unbalanced: nothing happens
    EXPECT_EQ(requests, 2);

    // A layer freed before the commit is forgotten.
    CATransaction::begin();
    {
        auto gone = CALayer::layer();
        // Adds 100 so that a call for the freed layer would stand out from an ordinary extra
        // request.
        gone->setDisplayHandler([&] { requests += 100; });
        gone->setHidden(true);
    }
    CATransaction::commit();
    EXPECT_EQ(requests, 2);
}

TEST(Layer, TextLayerDrawsFromTheTopAndAlignsAcross) {
    auto text = CATextLayer::layer();
    text->setFrame({0, 0, 200, 40});
    text->setFontSize(20);
    text->setString(QStringLiteral("Hxxx"));
    text->setForegroundColor(QColor(Qt::black));
    QImage left = paint(*text, 200, 40);
    auto [top, bottom] = inkRows(left);
    ASSERT_GE(top, 0);
    EXPECT_LT(top, 10);  // near the top edge, not centred

    text->setAlignmentMode(kCAAlignmentCenter);
    QImage centred = paint(*text, 200, 40);
    // Start values outside the image, so the first inked pixel replaces both.
    int minX = 200, maxX = -1;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 200; ++x)
            if (qAlpha(centred.pixel(x, y)) > 0) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
            }
    // Compares the left margin with the right one: ink from 80 to 118 gives 80 and 81. The
    // tolerance of 3 allows for the space around glyphs.
    EXPECT_NEAR(minX, 199 - maxX, 3);
}
