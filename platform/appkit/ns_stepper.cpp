#include "appkit/ns_stepper.h"

#include <QPainter>

#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include "appkit/ns_control_appearance.h"

namespace plat {

NSStepper::NSStepper(NSRect frame) : NSControl(frame) {
    widget()->setFocusPolicy(Qt::StrongFocus);
    setAccessibilityRole(this, NSAccessibilityRole::spinButton, this);
    defineKey(
        "minValue", [this] { return QVariant(m_min); },
        [this](const QVariant& v) { setMinValue(v.toDouble()); });
    defineKey(
        "maxValue", [this] { return QVariant(m_max); },
        [this](const QVariant& v) { setMaxValue(v.toDouble()); });
    defineKey(
        "increment", [this] { return QVariant(m_increment); },
        [this](const QVariant& v) { setIncrement(v.toDouble()); });
    defineKey(
        "valueWraps", [this] { return QVariant(m_wraps); },
        [this](const QVariant& v) { setValueWraps(v.toBool()); });
}

NSStepper::~NSStepper() = default;

double NSStepper::clampToRange(double value) const {
    return std::clamp(value, std::min(m_min, m_max), std::max(m_min, m_max));
}

void NSStepper::setMinValue(double value) {
    if (std::isnan(value))
        return;
    m_min = value;
    setObjectValue(m_value);
}

void NSStepper::setMaxValue(double value) {
    if (std::isnan(value))
        return;
    m_max = value;
    setObjectValue(m_value);
}

void NSStepper::setObjectValue(const QVariant& value) {
    bool ok = false;
    double v = value.toDouble(&ok);
    if (!ok || std::isnan(v))
        return;
    v = clampToRange(v);
    if (v == m_value)
        return;
    changeValueForKey("value", [&] { m_value = v; });
    postAccessibilityValueChanged(this);
    setNeedsDisplay(true);
}

void NSStepper::step(double by) {
    if (!isEnabled())
        return;
    double next = m_value + by;
    if (m_wraps) {
        if (next > m_max)
            next = m_min;
        else if (next < m_min)
            next = m_max;
    }
    setObjectValue(next);
    reverseBoundValue("value", m_value);
    sendAction();
}

void NSStepper::stepUp() {
    step(m_increment);
}
void NSStepper::stepDown() {
    step(-m_increment);
}
void NSStepper::setAccessibilityValue(double value) {
    setObjectValue(value);
    reverseBoundValue("value", m_value);
    sendAction();
}

void NSStepper::drawRect(NSRect) {
    auto* context = NSGraphicsContext::currentContext();
    if (!context || !context->painter())
        return;
    QPainter* painter = context->painter();
    const NSRect b = bounds();
    QRectF r(b.origin.x + 0.5, b.origin.y + 0.5, b.size.width - 1, b.size.height - 1);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QPalette palette = controlPaletteForView(this);
    painter->setPen(QPen(palette.color(QPalette::Mid), 1));
    painter->setBrush(palette.color(QPalette::Button));
    painter->drawRoundedRect(r, 4, 4);
    painter->drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
    painter->setPen(Qt::NoPen);
    painter->setBrush(
        palette.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    const double cx = r.center().x(), q = r.height() / 4, a = std::min(r.width(), r.height()) / 6;
    painter->drawPolygon(
        QPolygonF({QPointF(cx - a, r.top() + q + a / 2), QPointF(cx + a, r.top() + q + a / 2),
                   QPointF(cx, r.top() + q - a / 2)}));
    painter->drawPolygon(
        QPolygonF({QPointF(cx - a, r.bottom() - q - a / 2), QPointF(cx + a, r.bottom() - q - a / 2),
                   QPointF(cx, r.bottom() - q + a / 2)}));
    painter->restore();
}

void NSStepper::mouseDown(const NSEvent& event) {
    NSPoint p = convertPointFromView(event.locationInWindow, nullptr);
    if (!NSPointInRect(p, bounds()))
        return;
    if (p.y < bounds().size.height / 2)
        stepUp();
    else
        stepDown();
}

void NSStepper::keyDown(const NSEvent& event) {
    if (event.keyCode == Qt::Key_Up)
        stepUp();
    else if (event.keyCode == Qt::Key_Down)
        stepDown();
    else
        NSControl::keyDown(event);
}

}  // namespace plat
