/*
 * Draws a value within a range as a bar, or a moving block or spinner when there is no amount to
 * show. Direct calls and bindings both change the range and value through the same setters, which
 * clamp the value, tell observers and ask for a redraw. Animation is separate: a timer advances
 * m_phase through 0 to 11, and drawRect turns the phase into a position or a fade.
 */
#include "appkit/ns_progress_indicator.h"

#include <QPainter>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace plat {

NSProgressIndicator::NSProgressIndicator(NSRect frame) : NSView(frame) {
    setAccessibilityRole(this, NSAccessibilityRole::progressIndicator, this);
    defineKey(
        "doubleValue", [this] { return QVariant(m_value); },
        [this](const QVariant& v) { setDoubleValue(v.toDouble()); });
    // The value binding (a progress's completed count, a fraction).
    defineKey(
        "value", [this] { return QVariant(m_value); },
        [this](const QVariant& v) { setDoubleValue(v.toDouble()); });
    defineKey(
        "minValue", [this] { return QVariant(m_min); },
        [this](const QVariant& v) { setMinValue(v.toDouble()); });
    defineKey(
        "maxValue", [this] { return QVariant(m_max); },
        [this](const QVariant& v) { setMaxValue(v.toDouble()); });
    defineKey(
        "indeterminate", [this] { return QVariant(m_indeterminate); },
        [this](const QVariant& v) { setIndeterminate(v.toBool()); });
}

// Defined here because the header only declares QTimer, and unique_ptr needs the complete type to
// delete it.
NSProgressIndicator::~NSProgressIndicator() = default;

void NSProgressIndicator::setMinValue(double value) {
    if (std::isnan(value))
        return;
    changeValueForKey("minValue", [&] { m_min = value; });
    // Clamps the current value to the new range: with the value at 20, a minimum of 50 moves it to
    // 50 and tells the value's observers too.
    setDoubleValue(m_value);
    setNeedsDisplay(true);
}

void NSProgressIndicator::setMaxValue(double value) {
    if (std::isnan(value))
        return;
    changeValueForKey("maxValue", [&] { m_max = value; });
    setDoubleValue(m_value);
    setNeedsDisplay(true);
}

void NSProgressIndicator::setDoubleValue(double value) {
    // NaN would pass through std::clamp, whose comparisons with it are all false, and would then
    // never equal m_value.
    if (std::isnan(value))
        return;
    // std::clamp needs its low bound not above its high one, but the two are set one at a time.
    // Moving 0 to 100 up to 200 to 300, minimum first, reverses them for a moment; a value of 0
    // then goes to 100, and to 200 once the maximum follows.
    value = std::clamp(value, std::min(m_min, m_max), std::max(m_min, m_max));
    if (value == m_value)
        return;
    changeValueForKey("doubleValue", [&] { changeValueForKey("value", [&] { m_value = value; }); });
    postAccessibilityValueChanged(this);
    setNeedsDisplay(true);
}

void NSProgressIndicator::incrementBy(double delta) {
    setDoubleValue(m_value + delta);
}

void NSProgressIndicator::setIndeterminate(bool indeterminate) {
    changeValueForKey("indeterminate", [&] { m_indeterminate = indeterminate; });
    setNeedsDisplay(true);
}

void NSProgressIndicator::setStyle(NSProgressIndicatorStyle style) {
    m_style = style;
    setNeedsDisplay(true);
}

void NSProgressIndicator::setDisplayedWhenStopped(bool displayed) {
    m_displayedWhenStopped = displayed;
    setNeedsDisplay(true);
}

void NSProgressIndicator::startAnimation(NSObject*) {
    // Starting a running QTimer again resets its interval, so calls repeated faster than the
    // interval would hold the phase still.
    if (m_animating)
        return;
    m_animating = true;
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        // The timer is owned by this object, so the captured `this` outlives the connection.
        QObject::connect(m_timer.get(), &QTimer::timeout, [this] {
            m_phase = (m_phase + 1) % 12;
            setNeedsDisplay(true);
        });
    }
    // Twelve phases of 80 ms make one round in 960 ms. Stopping leaves m_phase as it is, so the
    // animation resumes where it stood.
    m_timer->start(80);
    setNeedsDisplay(true);
}

void NSProgressIndicator::stopAnimation(NSObject*) {
    m_animating = false;
    if (m_timer)
        m_timer->stop();
    setNeedsDisplay(true);
}

void NSProgressIndicator::drawRect(NSRect) {
    auto* context = NSGraphicsContext::currentContext();
    if (!context || !context->painter())
        return;
    // A determinate bar is drawn even when stopped, since it still has an amount to show.
    if (!m_animating && !m_displayedWhenStopped &&
        (m_indeterminate || m_style == NSProgressIndicatorStyle::spinning))
        return;
    QPainter* painter = context->painter();
    const NSRect b = bounds();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QColor fill(38, 132, 255);
    if (m_style == NSProgressIndicatorStyle::spinning) {
        QPointF centre(b.size.width / 2, b.size.height / 2);
        const double radius = std::min(b.size.width, b.size.height) / 2 - 1;
        for (int i = 0; i < 12; ++i) {
            QColor c(90, 90, 90);
            // The fade follows the phase: at phase 3, spoke 2 gives 11 / 11 and is opaque, while
            // spoke 3 gives 0 and has alpha 0.25. Adding 12 keeps the left side of % from going
            // negative.
            c.setAlphaF(0.25 + 0.75 * double((i + 12 - m_phase) % 12) / 11.0);
            painter->setPen(QPen(c, std::max(1.5, radius / 5), Qt::SolidLine, Qt::RoundCap));
            double angle = M_PI * 2 * i / 12;
            painter->drawLine(centre + QPointF(std::cos(angle), std::sin(angle)) * radius * 0.5,
                              centre + QPointF(std::cos(angle), std::sin(angle)) * radius);
        }
    } else {
        QRectF track(0.5, b.size.height / 2 - 3, b.size.width - 1, 6);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(210, 210, 214));
        painter->drawRoundedRect(track, 3, 3);
        painter->setBrush(fill);
        if (m_indeterminate) {
            double w = track.width() / 4;
            // The block is a quarter of the track and travels the remaining three quarters: on a
            // track 100 wide it moves 75, touching the right end at phase 11 before it jumps back.
            double x = track.left() + (track.width() - w) * (m_phase / 11.0);
            painter->drawRoundedRect(QRectF(x, track.top(), w, track.height()), 3, 3);
        } else {
            const double span = m_max - m_min;
            // An empty range draws no fill instead of dividing by zero. Reversed bounds still give
            // 0 to 1: from 100 to 0 with the value at 25, -75 / -100 is 0.75.
            const double t = span == 0 ? 0 : (m_value - m_min) / span;
            painter->drawRoundedRect(
                QRectF(track.left(), track.top(), track.width() * t, track.height()), 3, 3);
        }
    }
    painter->restore();
}

}  // namespace plat
