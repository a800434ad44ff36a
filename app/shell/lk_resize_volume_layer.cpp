/*
 * Builds the whole layer tree for a segment once, in the constructor, where colours, font, mask
 * and stacking order are fixed; later calls change only text, scale and geometry. Geometry is set
 * in three places: setFrame sizes the mask, layoutSublayers places the used part, icon and title,
 * and setThresholdWidth places the threshold area at once. That last one reads the stored used
 * width and the current frame, so it has to be called after both are set and again when either
 * changes.
 */
#include "app/shell/lk_resize_volume_layer.h"

#include "appkit/ns_color.h"
#include "appkit/ns_font.h"

namespace app {

namespace {

constexpr double kCornerRadius = 3;
constexpr double kIconInset = 3;
constexpr double kTitleGap = 4;
constexpr double kTitleTop = 8;
constexpr double kTitleHeight = 13;
constexpr double kTitleFontSize = 11;

QColor calibrated(double r, double g, double b) {
    return plat::NSColor::colorWithCalibratedRed(r, g, b, 1).qColor();
}

}  // namespace

QColor LkResizeVolumeLayer::freeColor() {
    return calibrated(179 / 255.0, 188 / 255.0, 199 / 255.0);
}
QColor LkResizeVolumeLayer::usedColor() {
    return calibrated(74 / 255.0, 144 / 255.0, 226 / 255.0);
}
QColor LkResizeVolumeLayer::thresholdColor() {
    return calibrated(155 / 255.0, 184 / 255.0, 216 / 255.0);
}

LkResizeVolumeLayer::LkResizeVolumeLayer()
    : m_iconLayer(plat::CALayer::layer()),
      m_volumeMask(plat::CALayer::layer()),
      m_usedSublayer(plat::CALayer::layer()),
      m_titleLayer(plat::CATextLayer::layer()),
      m_thresholdArea(plat::CALayer::layer()) {
    setBackgroundColor(freeColor());
    setCornerRadius(kCornerRadius);

    // Every sublayer is clipped to the segment's rounded shape.
    m_volumeMask->setBackgroundColor(QColor(Qt::black));
    // Only the mask's alpha counts, so its black is never seen; it just has to be opaque.
    m_volumeMask->setCornerRadius(kCornerRadius);
    setMask(m_volumeMask);

    m_usedSublayer->setBackgroundColor(usedColor());
    m_thresholdArea->setBackgroundColor(thresholdColor());
    m_thresholdArea->setContentsGravity(plat::kCAGravityLeft);

    m_titleLayer->setFont(plat::NSFontBoldSystemFontOfSize(kTitleFontSize));
    m_titleLayer->setFontSize(kTitleFontSize);
    m_titleLayer->setTruncationMode(plat::kCATruncationEnd);
    // As setContentsScale leaves it for the default scale of 1.
    m_titleLayer->setAllowsFontSubpixelQuantization(true);

    // Bottom to top.
    addSublayer(m_usedSublayer);
    addSublayer(m_thresholdArea);
    addSublayer(m_iconLayer);
    addSublayer(m_titleLayer);
}

std::shared_ptr<LkResizeVolumeLayer> LkResizeVolumeLayer::make() {
    return std::make_shared<LkResizeVolumeLayer>();
}

void LkResizeVolumeLayer::setUsedWidth(double width) {
    if (width == m_usedWidth)
        return;
    m_usedWidth = width;
    // A new used width under an unchanged frame must still be drawn.
    setNeedsLayout();
}

std::string LkResizeVolumeLayer::title() const {
    return m_titleLayer->string().toStdString();
}

void LkResizeVolumeLayer::setTitle(const std::string& title) {
    m_titleLayer->setString(QString::fromStdString(title));
}

void LkResizeVolumeLayer::setThresholdWidth(double width) {
    m_thresholdArea->setFrame(QRectF(m_usedWidth, 0, width, frame().height()));
}

void LkResizeVolumeLayer::setFrame(const QRectF& frame) {
    plat::CALayer::setFrame(frame);
    // A mask lies in its layer's own coordinates, so it takes the bounds; the frame's offset
    // within the bar would shift it off the segment.
    m_volumeMask->setFrame(bounds());
}

void LkResizeVolumeLayer::setContentsScale(double scale) {
    plat::CALayer::setContentsScale(scale);
    m_titleLayer->setContentsScale(contentsScale());
    m_titleLayer->setAllowsFontSubpixelQuantization(contentsScale() < 2);
}

void LkResizeVolumeLayer::layoutSublayers() {
    const double height = frame().height();
    const double width = bounds().width();
    m_usedSublayer->setFrame(QRectF(0, 0, m_usedWidth, height));
    const double icon = height - 2 * kIconInset;
    m_iconLayer->setFrame(QRectF(kIconInset, kIconInset, icon, icon));
    // The 10 is the left inset 3, the gap 4 and a right margin of 3: a 200 by 30 segment has a 24
    // wide icon, so the title starts at 31 and is 166 wide, ending at 197.
    m_titleLayer->setFrame(
        QRectF(kIconInset + icon + kTitleGap, kTitleTop, width - icon - 10, kTitleHeight));
}

}  // namespace app
