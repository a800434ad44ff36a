/*
 * Moves a number up and down between two limits and draws the two arrows that do it. Clicks and
 * arrow keys end in step, which first tries exact whole-number arithmetic on the bound value and
 * otherwise steps the double. Either way the order is the same: store the value, write the binding
 * back, send the action. Changes of the stored value pass through setObjectValue, which clamps,
 * ignores an unchanged value, and tells observers, screen readers and the display about a new one.
 */
#include "appkit/ns_stepper.h"

#include <QPainter>

#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include "appkit/ns_control_appearance.h"

namespace plat {

NSStepper::NSStepper(NSRect frame) : NSControl(frame) {
    widget()->setFocusPolicy(Qt::StrongFocus);
    setAccessibilityRole(this, NSAccessibilityRole::spinButton, this);
    // Writes by key use the public setters, so a limit set this way also refuses NaN and clamps
    // the value again.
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
    // std::clamp is undefined when its lower bound exceeds the upper, and the limits can cross
    // while they are set one by one. With the default maximum of 59, a minimum of 100 set first
    // makes the range 59 to 100 until the maximum follows.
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
    // Storing the value again fits it to the new limit: at 40, a maximum of 30 leaves 30 and
    // notifies like any other change.
    setObjectValue(m_value);
}

void NSStepper::setObjectValue(const QVariant& value) {
    bool ok = false;
    double v = value.toDouble(&ok);
    if (!ok || std::isnan(v))
        return;
    v = clampToRange(v);
    // An equal value ends here, without notification or redraw.
    if (v == m_value)
        return;
    changeValueForKey("value", [&] { m_value = v; });
    postAccessibilityValueChanged(this);
    setNeedsDisplay(true);
}

namespace {

bool IsUnsigned(const QVariant& v) {
    const int t = v.typeId();
    return t == QMetaType::ULongLong || t == QMetaType::UInt || t == QMetaType::ULong;
}

bool IsSigned(const QVariant& v) {
    const int t = v.typeId();
    return t == QMetaType::LongLong || t == QMetaType::Int || t == QMetaType::Long;
}

// A limit as a whole number of the value's kind: the bound one when it is
// whole, else the stepper's double rounded inwards and saturated.
template <class T>
T WholeLimit(const QVariant& bound, double fallback, bool lower) {
    constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    // A bound limit of the other signedness saturates instead of wrapping: an unsigned one too
    // large for int64_t becomes its maximum, and a negative one becomes 0 for an unsigned value.
    if (IsUnsigned(bound)) {
        qulonglong u = bound.toULongLong();
        return u > qulonglong(hi) ? hi : T(u);
    }
    if (IsSigned(bound)) {
        qlonglong s = bound.toLongLong();
        return std::is_unsigned_v<T> && s < 0 ? lo : T(s);
    }
    // Inwards means that limits of 0.5 and 9.5 become 1 and 9.
    const double d = lower ? std::ceil(fallback) : std::floor(fallback);
    // The first double above the kind's range.
    constexpr double top = std::is_unsigned_v<T> ? 18446744073709551616.0 : 9223372036854775808.0;
    if (std::isnan(d))
        return lower ? lo : hi;
    // Converting a double outside T's range is undefined. double(hi) would round up to this same
    // power of two, so reaching it already counts as too large.
    if (d >= top)
        return hi;
    if (d <= double(lo))
        return lo;
    return T(d);
}

// In unsigned arithmetic, so that no distance overflows.
template <class T>
std::optional<QVariant> SteppedWhole(T value, T lo, T hi, double by) {
    // Rounding inwards can leave no whole number: 0.2 to 0.8 gives 1 and 0. The caller then steps
    // the double.
    if (lo > hi)
        return std::nullopt;
    value = std::clamp(value, lo, hi);
    // For signed T the casts wrap, yet the difference is the true distance: -5 to 10 gives 15.
    const uint64_t range = uint64_t(hi) - uint64_t(lo);
    const double size = std::fabs(by);
    const uint64_t step = size >= double(range) ? range : uint64_t(size);
    T next;
    // Compares the room left with the step before adding, so no sum passes the limit: at 250 with
    // a limit of 255 and a step of 10, the 5 left is less than 10 and the result is 255.
    if (by > 0)
        next = uint64_t(hi) - uint64_t(value) < step ? hi : T(uint64_t(value) + step);
    else
        next = uint64_t(value) - uint64_t(lo) < step ? lo : T(uint64_t(value) - step);
    if constexpr (std::is_unsigned_v<T>)
        return QVariant(qulonglong(next));
    else
        return QVariant(qlonglong(next));
}

}  // namespace

std::optional<QVariant> NSStepper::wholeNumberStep(double by) const {
    std::string valuePath, minPath, maxPath;
    NSObject* bound = boundObject(NSValueBinding, &valuePath);
    // Wrapping and fractional steps are left to the double path. Infinity equals its own trunc, so
    // it is the size test that turns it away.
    if (bound == nullptr || m_wraps || by != std::trunc(by) || !(std::fabs(by) < 9.2e18))
        return std::nullopt;
    // Read from the bound object, not m_value, which may already have lost the low digits of a
    // large count.
    const QVariant current = bound->valueForKeyPath(valuePath);
    QVariant minBound, maxBound;
    if (NSObject* o = boundObject("minValue", &minPath))
        minBound = o->valueForKeyPath(minPath);
    if (NSObject* o = boundObject("maxValue", &maxPath))
        maxBound = o->valueForKeyPath(maxPath);
    const double lo = std::min(m_min, m_max), hi = std::max(m_min, m_max);
    if (IsUnsigned(current)) {
        return SteppedWhole<uint64_t>(current.toULongLong(),
                                      WholeLimit<uint64_t>(minBound, lo, true),
                                      WholeLimit<uint64_t>(maxBound, hi, false), by);
    }
    if (IsSigned(current)) {
        return SteppedWhole<int64_t>(current.toLongLong(), WholeLimit<int64_t>(minBound, lo, true),
                                     WholeLimit<int64_t>(maxBound, hi, false), by);
    }
    return std::nullopt;
}

void NSStepper::step(double by) {
    if (!isEnabled())
        return;
    if (std::optional<QVariant> whole = wholeNumberStep(by)) {
        setObjectValue(*whole);
        // The binding gets the whole number itself, since m_value may hold it rounded:
        // 9007199254740993 has no exact double.
        reverseBoundValue("value", *whole);
        sendAction();
        return;
    }
    double next = m_value + by;
    if (m_wraps) {
        // Passing a limit lands on the opposite one and drops the excess: from 50 in 0 to 59, a
        // step of 15 gives 0. Reaching 59 exactly does not wrap.
        if (next > m_max)
            next = m_min;
        else if (next < m_min)
            next = m_max;
    }
    setObjectValue(next);
    // m_value, not next, because setObjectValue may have clamped it. The action is sent even when
    // the value stayed at its limit.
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
    // Half a pixel inwards, so that the one-pixel outline covers whole pixels.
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
    // The arrows sit a quarter of the height from the top and bottom edges; a is half an arrow's
    // width.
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
    // The half with the smaller y is where drawRect puts the up arrow, so the two must change
    // together.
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
