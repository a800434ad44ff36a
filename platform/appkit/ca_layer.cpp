#include "appkit/ca_layer.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <algorithm>
#include "appkit/ns_view.h"

namespace plat {

namespace {

struct TransactionState {
    int depth = 0;
    bool disableActions = false;
    std::vector<std::weak_ptr<CALayer>> pending;
};

thread_local TransactionState t_transaction;

}  // namespace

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

void CALayer::setNeedsDisplay() {
    CALayer* root = rootLayer();
    if (t_transaction.depth > 0) {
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

void CALayer::setFrame(const QRectF& frame) {
    m_frame = frame;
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
    m_contentsScale = scale;
    setNeedsDisplay();
}

void CALayer::addSublayer(const CALayerRef& layer) {
    if (!layer || layer.get() == this)
        return;
    // A layer cannot hold one of its own ancestors.
    for (CALayer* up = m_superlayer; up; up = up->m_superlayer) {
        if (up == layer.get())
            return;
    }
    CALayerRef keep = layer;
    keep->removeFromSuperlayer();
    keep->m_superlayer = this;
    m_sublayers.push_back(keep);
    setNeedsDisplay();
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
        parent->setNeedsDisplay();
    }
}

void CALayer::drawInContext(QPainter&) {}

void CALayer::render(QPainter& painter) {
    if (m_hidden)
        return;
    painter.save();
    painter.translate(m_frame.topLeft());
    const QRectF box = bounds();
    QPainterPath shape;
    if (m_cornerRadius > 0)
        shape.addRoundedRect(box, m_cornerRadius, m_cornerRadius);
    else
        shape.addRect(box);
    painter.setRenderHint(QPainter::Antialiasing, m_cornerRadius > 0);
    if (m_backgroundColor)
        painter.fillPath(shape, *m_backgroundColor);
    if (m_masksToBounds)
        painter.setClipPath(shape, Qt::IntersectClip);
    painter.save();
    drawInContext(painter);
    painter.restore();
    for (auto& sub : std::vector<CALayerRef>(m_sublayers))
        sub->render(painter);
    if (m_borderColor && m_borderWidth > 0) {
        // The border lies inside the bounds, over contents and sublayers.
        const double half = m_borderWidth / 2;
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
    const double width = metrics.horizontalAdvance(m_string);
    double x = 0;
    if (m_alignmentMode == kCAAlignmentCenter)
        x = (box.width() - width) / 2;
    else if (m_alignmentMode == kCAAlignmentRight)
        x = box.width() - width;
    context.setFont(font);
    context.setPen(*m_foregroundColor);
    context.setRenderHint(QPainter::TextAntialiasing, true);
    context.drawText(QPointF(x, metrics.ascent()), m_string);
}

void CATransaction::begin() {
    ++t_transaction.depth;
}

void CATransaction::commit() {
    if (t_transaction.depth == 0)
        return;
    if (--t_transaction.depth > 0)
        return;
    auto pending = std::move(t_transaction.pending);
    t_transaction.pending.clear();
    t_transaction.disableActions = false;
    for (auto& weak : pending) {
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

[[maybe_unused]] const bool g_painterSet = [] {
    NSView::setLayerTreePainter(&paintLayerTree);
    return true;
}();

}  // namespace
}  // namespace plat
