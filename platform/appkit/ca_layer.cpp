/*
 * Draws a tree of layers with QPainter and turns each change of a layer into a redisplay request
 * at the tree's root. Setters store their value and call setNeedsDisplay, which calls the root's
 * display handler at once or, inside a transaction, queues the root until the outermost commit.
 * Painting starts at the root's render, which lays a layer out, applies its mask and goes down
 * through renderUnmasked; CATextLayer joins in by overriding drawInContext. The transaction state
 * is kept per thread. While the program's globals are set up, the painting function is handed to
 * NSView.
 */
#include "appkit/ca_layer.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include "appkit/ns_view.h"

namespace plat {

namespace {

// depth counts nested begins. The pending roots are held weakly, so a waiting request keeps no
// layer alive and commit passes over those that have died.
struct TransactionState {
    int depth = 0;
    bool disableActions = false;
    std::vector<std::weak_ptr<CALayer>> pending;
};

thread_local TransactionState t_transaction;

// Device pixels per point of what the painter draws on now.
double deviceScale(const QPainter& painter) {
    // The length of the transformed x unit vector, so a rotation does not change it: scale 2
    // turned by 90 degrees has m11 = 0 and m12 = 2, which still gives 2. A collapsed or non-finite
    // transform counts as 1, since callers size images by the result.
    const QTransform t = painter.deviceTransform();
    const double scale = std::hypot(t.m11(), t.m12());
    return scale > 0 && std::isfinite(scale) ? scale : 1.0;
}

// Sizes round up so that a partly covered pixel has room: 10.2 points at scale 2 are 20.4, so 21
// pixels. At least one pixel is kept because a painter cannot open on a null image. The fill is
// needed as a new QImage starts with undefined pixels.
QImage transparentImage(const QRectF& extent, double scale) {
    const int w = std::max(1, static_cast<int>(std::ceil(extent.width() * scale)));
    const int h = std::max(1, static_cast<int>(std::ceil(extent.height() * scale)));
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    return image;
}

}  // namespace

// Sublayers may outlive this layer through other owners; their plain back pointer would then
// dangle.
CALayer::~CALayer() {
    for (auto& sub : m_sublayers)
        sub->m_superlayer = nullptr;
}

CALayer* CALayer::rootLayer() {
    CALayer* layer = this;
    while (layer->m_superlayer)
        layer = layer->m_superlayer;
    return layer;
}

// The handler sits on the root, so the request climbs there first. In a transaction a root is
// queued once, however many layers under it change.
void CALayer::setNeedsDisplay() {
    CALayer* root = rootLayer();
    if (t_transaction.depth > 0) {
        // The pointer is expired when no shared_ptr owns the root. Such a root cannot be queued,
        // so its handler runs at once even inside a transaction.
        std::weak_ptr<CALayer> weak = root->weak_from_this();
        if (!weak.expired()) {
            auto same = [&](const std::weak_ptr<CALayer>& w) { return w.lock().get() == root; };
            if (std::none_of(t_transaction.pending.begin(), t_transaction.pending.end(), same))
                t_transaction.pending.push_back(weak);
            return;
        }
    }
    if (root->m_displayHandler)
        root->m_displayHandler();
}

// A plain move only repaints. The layout of the sublayers depends on the size, so only a new size
// marks it as needed.
void CALayer::setFrame(const QRectF& frame) {
    const bool resized = frame.size() != m_frame.size();
    m_frame = frame;
    if (resized)
        m_needsLayout = true;
    setNeedsDisplay();
}
void CALayer::setBackgroundColor(std::optional<QColor> color) {
    m_backgroundColor = color;
    setNeedsDisplay();
}
void CALayer::setBorderColor(std::optional<QColor> color) {
    m_borderColor = color;
    setNeedsDisplay();
}
void CALayer::setBorderWidth(double width) {
    m_borderWidth = width;
    setNeedsDisplay();
}
void CALayer::setCornerRadius(double radius) {
    m_cornerRadius = radius;
    setNeedsDisplay();
}
void CALayer::setHidden(bool hidden) {
    m_hidden = hidden;
    setNeedsDisplay();
}
void CALayer::setMasksToBounds(bool masks) {
    m_masksToBounds = masks;
    setNeedsDisplay();
}
void CALayer::setContentsScale(double scale) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(scale > 0) || !std::isfinite(scale))
        return;
    m_contentsScale = scale;
    setNeedsDisplay();
}
void CALayer::setContents(const QImage& image) {
    m_contents = image;
    setNeedsDisplay();
}
void CALayer::setContentsGravity(const QString& gravity) {
    m_contentsGravity = gravity;
    setNeedsDisplay();
}
void CALayer::setMask(CALayerRef mask) {
    // A mask drawn from this layer or one that holds it would draw itself.
    for (CALayer* up = this; up && mask; up = up->m_superlayer) {
        if (up == mask.get())
            return;
    }
    // A mask has no superlayer, so it leaves the one it had. A null mask passes the loop above and
    // clears the current one.
    if (mask)
        mask->removeFromSuperlayer();
    m_mask = std::move(mask);
    setNeedsDisplay();
}
void CALayer::setNeedsLayout() {
    m_needsLayout = true;
    setNeedsDisplay();
}
void CALayer::layoutIfNeeded() {
    if (!m_needsLayout)
        return;
    // Cleared before the call: a layout that adds sublayers sets the flag again, and clearing it
    // afterwards would lose that request.
    m_needsLayout = false;
    layoutSublayers();
}

void CALayer::addSublayer(const CALayerRef& layer) {
    if (!layer || layer.get() == this)
        return;
    // A layer cannot hold one of its own ancestors.
    for (CALayer* up = m_superlayer; up; up = up->m_superlayer) {
        if (up == layer.get())
            return;
    }
    // The argument may refer to the entry in the old superlayer's list, which the removal erases;
    // this copy keeps the layer alive until it is in the new list. Adding a layer again to the
    // same superlayer moves it to the end, so it is drawn last of the siblings.
    CALayerRef keep = layer;
    keep->removeFromSuperlayer();
    keep->m_superlayer = this;
    m_sublayers.push_back(keep);
    setNeedsLayout();
}

void CALayer::removeFromSuperlayer() {
    CALayer* parent = m_superlayer;
    if (!parent)
        return;
    m_superlayer = nullptr;
    auto& subs = parent->m_sublayers;
    auto it = std::find_if(subs.begin(), subs.end(),
                           [&](const CALayerRef& l) { return l.get() == this; });
    if (it != subs.end()) {
        CALayerRef keep = *it;  // this may be freed by the erase otherwise
        subs.erase(it);
        // The request comes from the former superlayer, since this layer is already cut off and
        // would climb no further than itself.
        parent->setNeedsDisplay();
    }
}

void CALayer::drawInContext(QPainter&) {}

void CALayer::render(QPainter& painter) {
    // A layer met again while it draws (a mask that came to hold it) is
    // left out rather than drawn for ever.
    if (m_hidden || m_rendering)
        return;
    m_rendering = true;
    layoutIfNeeded();
    painter.save();
    painter.translate(m_frame.topLeft());
    if (m_mask && !m_mask->isHidden()) {
        // Only what lies under the mask can show: draw there off screen,
        // keep the mask's alpha of it, then put it in place.
        m_mask->layoutIfNeeded();
        // The mask's frame is in this layer's coordinates. A frame of (10, 5, 20, 20) at scale 2
        // gives two images of 40 by 40 pixels, and the shift by (-10, -5) puts the frame's corner
        // on their first pixel. Both have the same size, so they match pixel for pixel.
        const QRectF extent = m_mask->frame();
        const double scale = deviceScale(painter);
        QImage picture = transparentImage(extent, scale);
        QImage alpha = transparentImage(extent, scale);
        {
            // The inner blocks end each painter before its image is read.
            QPainter maskPainter(&alpha);
            maskPainter.translate(-extent.topLeft());
            m_mask->render(maskPainter);
        }
        {
            QPainter own(&picture);
            own.translate(-extent.topLeft());
            renderUnmasked(own);
            // The alpha image already starts at the picture's corner; with the shift still in
            // force it would land in the wrong place.
            own.resetTransform();
            // DestinationIn keeps what is in the picture, multiplied by the alpha of what is drawn
            // over it.
            own.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            own.drawImage(QPointF(0, 0), alpha);
        }
        painter.drawImage(extent.topLeft(), picture);
    } else {
        renderUnmasked(painter);
    }
    painter.restore();
    m_rendering = false;
}

// The order sets what covers what: background, contents, sublayers, border. The save and restore
// pair ends the clip here, so siblings drawn later are not cut by it.
void CALayer::renderUnmasked(QPainter& painter) {
    const QRectF box = bounds();
    QPainterPath shape;
    if (m_cornerRadius > 0)
        shape.addRoundedRect(box, m_cornerRadius, m_cornerRadius);
    else
        shape.addRect(box);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, m_cornerRadius > 0);
    if (m_backgroundColor)
        painter.fillPath(shape, *m_backgroundColor);
    // Intersecting keeps the clips of the layers above; replacing them would let a sublayer show
    // outside a superlayer that masks.
    if (m_masksToBounds)
        painter.setClipPath(shape, Qt::IntersectClip);
    renderOwnContents(painter);
    // Goes over a copy, because laying out or drawing a sublayer may change the list, and the copy
    // keeps its layers alive meanwhile.
    for (auto& sub : std::vector<CALayerRef>(m_sublayers))
        sub->render(painter);
    if (m_borderColor && m_borderWidth > 0) {
        // The border lies inside the bounds, over contents and sublayers.
        const double half = m_borderWidth / 2;
        // A pen draws half its width to each side of the line. Width 2 on a 100 by 50 box strokes
        // (1, 1, 98, 48), so the outer edge meets the bounds; a corner radius of 8 becomes 7 to
        // keep the same centre.
        QRectF inner = box.adjusted(half, half, -half, -half);
        QPen pen(*m_borderColor, m_borderWidth);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        double r = std::max(0.0, m_cornerRadius - half);
        if (r > 0)
            painter.drawRoundedRect(inner, r, r);
        else
            painter.drawRect(inner);
    }
    painter.restore();
}

void CALayer::renderOwnContents(QPainter& painter) {
    // An image is drawn with the pixels it has, whatever the scale.
    drawContentsImage(painter);
    const double device = deviceScale(painter);
    // When the scales agree the layer draws straight onto the painter. The save and restore pair
    // keeps what an override changes from reaching the sublayers and the border.
    if (std::abs(device - m_contentsScale) < 1e-6) {
        painter.save();
        drawInContext(painter);
        painter.restore();
        return;
    }
    // What the layer draws itself goes through a backing store of
    // contentsScale pixels per point, whatever the device has.
    const QRectF box = bounds();
    if (box.isEmpty())
        return;
    // A box of 100 by 20 points at contentsScale 1 gets 100 by 20 pixels, which a device of scale
    // 2 stretches over 200 by 40.
    QImage store = transparentImage(box, m_contentsScale);
    {
        QPainter own(&store);
        drawInContext(own);
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(box, store);
    painter.restore();
}

void CALayer::drawContentsImage(QPainter& painter) const {
    if (m_contents.isNull())
        return;
    const QRectF box = bounds();
    // 64 by 32 pixels at contentsScale 2 are 32 by 16 points.
    const QSizeF natural(m_contents.width() / m_contentsScale,
                         m_contents.height() / m_contentsScale);
    QRectF target;
    const QString& g = m_contentsGravity;
    if (g == kCAGravityResizeAspect || g == kCAGravityResizeAspectFill) {
        const double sx = box.width() / natural.width(), sy = box.height() / natural.height();
        // The smaller factor fits the image in, the larger one covers the box. For a 20 by 20
        // image in a 100 by 50 box the factors are 5 and 2.5: aspect gives 50 by 50 at x = 25,
        // aspect fill 100 by 100 at y = -25.
        const double f = g == kCAGravityResizeAspect ? std::min(sx, sy) : std::max(sx, sy);
        const QSizeF size = natural * f;
        target = QRectF(
            QPointF((box.width() - size.width()) / 2, (box.height() - size.height()) / 2), size);
    } else if (g == kCAGravityResize || g.isEmpty()) {
        target = box;
    } else {
        // Natural size, placed by the named edge or corner, centred across
        // the other direction.
        double x = (box.width() - natural.width()) / 2;
        // A gravity that matches no test below, such as center, stays centred both ways.
        double y = (box.height() - natural.height()) / 2;
        if (g == kCAGravityLeft || g == kCAGravityTopLeft || g == kCAGravityBottomLeft)
            x = 0;
        if (g == kCAGravityRight || g == kCAGravityTopRight || g == kCAGravityBottomRight)
            x = box.width() - natural.width();
        if (g == kCAGravityTop || g == kCAGravityTopLeft || g == kCAGravityTopRight)
            y = 0;
        if (g == kCAGravityBottom || g == kCAGravityBottomLeft || g == kCAGravityBottomRight)
            y = box.height() - natural.height();
        target = QRectF(QPointF(x, y), natural);
    }
    painter.save();
    // The image is cut at the bounds even when masksToBounds is off.
    painter.setClipRect(box, Qt::IntersectClip);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(target, m_contents);
    painter.restore();
}

void CATextLayer::setString(const QString& text) {
    m_string = text;
    setNeedsDisplay();
}
void CATextLayer::setFontSize(double size) {
    m_fontSize = size;
    setNeedsDisplay();
}
void CATextLayer::setFont(const QFont& font) {
    m_font = font;
    setNeedsDisplay();
}
void CATextLayer::setForegroundColor(std::optional<QColor> color) {
    m_foregroundColor = color;
    setNeedsDisplay();
}
void CATextLayer::setAlignmentMode(const QString& mode) {
    m_alignmentMode = mode;
    setNeedsDisplay();
}
void CATextLayer::setAllowsFontSubpixelQuantization(bool allow) {
    m_subpixelQuantization = allow;
    setNeedsDisplay();
}
void CATextLayer::setTruncationMode(const QString& mode) {
    m_truncationMode = mode;
    setNeedsDisplay();
}

// Measures with the same font that drawInContext uses, so the cut fits what is drawn. An unknown
// mode leaves the text whole, like none.
QString CATextLayer::displayedString() const {
    const double width = bounds().width();
    QFontMetricsF metrics(effectiveFont());
    if (m_truncationMode == kCATruncationNone || metrics.horizontalAdvance(m_string) <= width)
        return m_string;
    Qt::TextElideMode mode = Qt::ElideRight;
    if (m_truncationMode == kCATruncationStart)
        mode = Qt::ElideLeft;
    else if (m_truncationMode == kCATruncationMiddle)
        mode = Qt::ElideMiddle;
    else if (m_truncationMode != kCATruncationEnd)
        return m_string;
    return metrics.elidedText(m_string, mode, width);
}

QFont CATextLayer::effectiveFont() const {
    QFont font = m_font;
    // One point is one device-independent pixel here, whatever the screen's dpi.
    font.setPixelSize(std::max(1, static_cast<int>(m_fontSize + 0.5)));
    return font;
}

void CATextLayer::drawInContext(QPainter& context) {
    if (m_string.isEmpty() || !m_foregroundColor)
        return;
    const QFont font = effectiveFont();
    QFontMetricsF metrics(font);
    const QRectF box = bounds();
    const QString line = displayedString();
    const double width = metrics.horizontalAdvance(line);
    // Natural, left and justified all start at 0. A centred line of 120 in a box of 100 starts at
    // -10 and runs over both sides alike.
    double x = 0;
    if (m_alignmentMode == kCAAlignmentCenter)
        x = (box.width() - width) / 2;
    else if (m_alignmentMode == kCAAlignmentRight)
        x = box.width() - width;
    // drawText takes the baseline, so the ascent puts the top of the line at the top of the
    // bounds.
    QPointF origin(x, metrics.ascent());
    context.save();
    if (m_subpixelQuantization) {
        // The origin goes to the nearest whole device pixel, set as the
        // translation itself: mapping it back would leave a rounding error
        // that moves later glyphs.
        const QTransform world = context.worldTransform();
        const QTransform device = context.deviceTransform();
        // The device transform also holds the device's pixel ratio, which the world transform
        // lacks. With ratio 2, an origin at device (20.6, 24.4) rounds to (21, 24) and becomes the
        // translation (10.5, 12).
        const double ratio = world.m11() != 0 ? device.m11() / world.m11() : 1.0;
        const QPointF onDevice = device.map(origin);
        context.setWorldTransform(QTransform(world.m11(), world.m12(), world.m21(), world.m22(),
                                             std::round(onDevice.x()) / ratio,
                                             std::round(onDevice.y()) / ratio));
        origin = QPointF(0, 0);
    }
    context.setFont(font);
    context.setPen(*m_foregroundColor);
    context.setRenderHint(QPainter::TextAntialiasing, true);
    context.drawText(origin, line);
    context.restore();
}

void CATransaction::begin() {
    ++t_transaction.depth;
}

void CATransaction::commit() {
    // A commit without a begin does nothing, so depth never drops below 0.
    if (t_transaction.depth == 0)
        return;
    if (--t_transaction.depth > 0)
        return;
    // The list is taken out first, as a handler run below may open a transaction of its own and
    // queue into it. Depth is already 0, so these requests reach the handlers.
    auto pending = std::move(t_transaction.pending);
    t_transaction.pending.clear();
    t_transaction.disableActions = false;
    for (auto& weak : pending) {
        // Each layer climbs to its root again, so one that got a superlayer while it waited
        // notifies the new root.
        if (auto layer = weak.lock())
            layer->setNeedsDisplay();
    }
}

bool CATransaction::disableActions() {
    return t_transaction.disableActions;
}
void CATransaction::setDisableActions(bool disable) {
    t_transaction.disableActions = disable;
}
bool CATransaction::isOpen() {
    return t_transaction.depth > 0;
}

}  // namespace plat

namespace plat {
namespace {

// Views paint their layer trees through this.
void paintLayerTree(CALayer* root, QPainter* painter) {
    if (root && painter)
        root->render(*painter);
}

// The variable exists only so that its initializer runs and registers the painter before any code
// has to ask for it.
[[maybe_unused]] const bool g_painterSet = [] {
    NSView::setLayerTreePainter(&paintLayerTree);
    return true;
}();

}  // namespace
}  // namespace plat
