/*
 * Implements a slider as a cell and a control around it. The cell owns range, value, tick marks,
 * geometry and painting; the control adds events, observed keys, accessibility and the action.
 * Input from mouse, keyboard and accessibility ends in the same user path, which stores the value
 * through the cell, writes it back to a binding and then sends the action. Setting the value from
 * code takes only the first of these steps. Geometry is derived from the frame on each use, so hit
 * testing and drawing agree.
 */
#include "appkit/ns_slider.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "appkit/ns_window.h"

namespace plat {

namespace {

// Thickness of the bar; half of it serves as the radius of its rounded ends.
constexpr double kTrack = 4;

}  // namespace

NSSliderCell::NSSliderCell() = default;
NSSliderCell::~NSSliderCell() = default;

// The range may run backwards, for good or while its two ends are being set one by one. std::clamp
// requires lo <= hi, hence the sorting.
double NSSliderCell::clampToRange(double value) const {
    const double lo = std::min(m_min, m_max), hi = std::max(m_min, m_max);
    return std::clamp(value, lo, hi);
}

// Moves the value into the new range at once. With range 0..1 and value 0.5, a minimum of 10 makes
// the range 1..10 and the value 1, even if the maximum is raised right after. NaN is ignored
// because it would spoil later comparisons.
void NSSliderCell::setMinValue(double value) {
    if (std::isnan(value))
        return;
    m_min = value;
    m_value = clampToRange(m_value);
}

void NSSliderCell::setMaxValue(double value) {
    if (std::isnan(value))
        return;
    m_max = value;
    m_value = clampToRange(m_value);
}

void NSSliderCell::setDoubleValue(double value) {
    if (std::isnan(value))
        return;
    // Clamped first, then snapped, so the tick is chosen for a value inside the range.
    value = clampToRange(value);
    if (m_ticksOnly && m_ticks > 0)
        value = closestTickMarkValueToValue(value);
    m_value = value;
}

void NSSliderCell::setKnobThickness(double thickness) {
    if (std::isfinite(thickness) && thickness >= 0)
        m_knobThickness = thickness;
}

void NSSliderCell::setNumberOfTickMarks(long count) {
    m_ticks = std::max(0L, count);
}

void NSSliderCell::setAllowsTickMarkValuesOnly(bool only) {
    m_ticksOnly = only;
    // Runs the current value through the setter again so that it snaps to a tick immediately.
    setDoubleValue(m_value);
}

// Ticks are spread evenly with one on each end: for 0..100 and 5 ticks, index 3 gives 75. Indices
// out of range are taken to the nearest end.
double NSSliderCell::tickMarkValueAtIndex(long index) const {
    if (m_ticks <= 1)
        return m_min;
    index = std::clamp(index, 0L, m_ticks - 1);
    return m_min + (m_max - m_min) * double(index) / double(m_ticks - 1);
}

double NSSliderCell::closestTickMarkValueToValue(double value) const {
    if (m_ticks <= 0)
        return value;
    // One tick or an empty range would make the step below a division by zero or zero itself.
    if (m_ticks == 1 || m_max == m_min)
        return tickMarkValueAtIndex(0);
    double step = (m_max - m_min) / double(m_ticks - 1);
    // For 0..100 with 5 ticks the step is 25; 60 gives 2.4, rounds to index 2 and returns 50. In a
    // reversed range both difference and step change sign, so the index stays positive.
    long index = std::lround((value - m_min) / step);
    return tickMarkValueAtIndex(index);
}

// The bar is shortened by half a knob at each end so the knob, centred on an extreme, stays within
// the frame. A frame 160 wide with a knob of 20 has a bar from 10 to 150. Frames smaller than the
// knob give length 0.
NSRect NSSliderCell::barRectFlipped(NSRect frame) const {
    const double k = knobThickness() / 2;
    if (m_vertical)
        return NSMakeRect(frame.origin.x + (frame.size.width - kTrack) / 2, frame.origin.y + k,
                          kTrack, std::max(0.0, frame.size.height - 2 * k));
    return NSMakeRect(frame.origin.x + k, frame.origin.y + (frame.size.height - kTrack) / 2,
                      std::max(0.0, frame.size.width - 2 * k), kTrack);
}

NSRect NSSliderCell::knobRectFlipped(NSRect frame) const {
    NSRect bar = barRectFlipped(frame);
    const double span = m_max - m_min;
    // Position along the bar from 0 to 1; an empty range puts the knob at the minimum.
    const double t = span == 0 ? 0 : (m_value - m_min) / span;
    const double k = knobThickness();
    if (m_vertical) {
        // The minimum is at the bottom.
        double cy = bar.origin.y + bar.size.height * (1 - t);
        return NSMakeRect(frame.origin.x + (frame.size.width - k) / 2, cy - k / 2, k, k);
    }
    double cx = bar.origin.x + bar.size.width * t;
    return NSMakeRect(cx - k / 2, frame.origin.y + (frame.size.height - k) / 2, k, k);
}

// The inverse of knobRectFlipped(): it measures along the same bar, so the knob's centre lands
// under the pointer. Points beyond the bar give the nearest extreme, and a bar of no length gives
// the minimum.
double NSSliderCell::valueForPoint(NSPoint point, NSRect frame) const {
    NSRect bar = barRectFlipped(frame);
    double t = 0;
    if (m_vertical)
        t = bar.size.height > 0 ? 1 - (point.y - bar.origin.y) / bar.size.height : 0;
    else
        t = bar.size.width > 0 ? (point.x - bar.origin.x) / bar.size.width : 0;
    t = std::clamp(t, 0.0, 1.0);
    // Interpolating from both ends keeps the extremes exact for large ranges.
    return t == 1 ? m_max : m_min + (m_max - m_min) * t;
}

void NSSliderCell::drawWithFrame(NSRect frame, NSView*) {
    // Kept because drawTickMarks() takes no frame. It must be set before that call, and the knob
    // is painted last to lie over bar and ticks.
    m_drawingFrame = frame;
    drawBarInside(barRectFlipped(frame), true);
    drawTickMarks();
    drawKnob(knobRectFlipped(frame));
}

void NSSliderCell::drawTickMarks() {
    auto* context = NSGraphicsContext::currentContext();
    if (!context || !context->painter() || m_ticks <= 0)
        return;
    const NSRect frame = m_drawingFrame;
    QPainter* painter = context->painter();
    painter->save();
    painter->setPen(QColor(140, 140, 140));
    NSRect bar = barRectFlipped(frame);
    for (long i = 0; i < m_ticks; ++i) {
        // A single tick sits at the minimum, as in tickMarkValueAtIndex().
        double t = m_ticks == 1 ? 0 : double(i) / double(m_ticks - 1);
        if (m_vertical) {
            double y = bar.origin.y + bar.size.height * (1 - t);
            painter->drawLine(QPointF(NSMaxX(frame) - 4, y), QPointF(NSMaxX(frame), y));
        } else {
            double x = bar.origin.x + bar.size.width * t;
            painter->drawLine(QPointF(x, NSMaxY(frame) - 4), QPointF(x, NSMaxY(frame)));
        }
    }
    painter->restore();
}

void NSSliderCell::drawBarInside(NSRect rect, bool) {
    auto* context = NSGraphicsContext::currentContext();
    if (!context || !context->painter())
        return;
    QPainter* painter = context->painter();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(200, 200, 204));
    QRectF r(rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
    painter->drawRoundedRect(r, kTrack / 2, kTrack / 2);
    // The filled part runs from the minimum to the knob.
    const double span = m_max - m_min;
    const double t = span == 0 ? 0 : (m_value - m_min) / span;
    QRectF filled = m_vertical
                        ? QRectF(r.x(), r.bottom() - r.height() * t, r.width(), r.height() * t)
                        : QRectF(r.x(), r.y(), r.width() * t, r.height());
    painter->setBrush(m_trackFill.qColor());
    painter->drawRoundedRect(filled, kTrack / 2, kTrack / 2);
    painter->restore();
}

void NSSliderCell::drawKnob(NSRect knob) {
    auto* context = NSGraphicsContext::currentContext();
    if (!context || !context->painter())
        return;
    QPainter* painter = context->painter();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(QColor(150, 150, 150), 1));
    painter->setBrush(Qt::white);
    // Inset by half the pen's width: a knob of 20 gets an ellipse of 19, whose outline then fills
    // exactly the knob's rectangle.
    painter->drawEllipse(QRectF(knob.origin.x + 0.5, knob.origin.y + 0.5, knob.size.width - 1,
                                knob.size.height - 1));
    painter->restore();
}

NSSlider::NSSlider(NSRect frame) : NSControl(frame), m_cell(std::make_unique<NSSliderCell>()) {
    widget()->setFocusPolicy(Qt::StrongFocus);
    setAccessibilityRole(this, NSAccessibilityRole::slider, this);
    defineKey(
        "minValue", [this] { return QVariant(minValue()); },
        [this](const QVariant& v) { setMinValue(v.toDouble()); });
    defineKey(
        "maxValue", [this] { return QVariant(maxValue()); },
        [this](const QVariant& v) { setMaxValue(v.toDouble()); });
}

NSSlider::~NSSlider() = default;

std::unique_ptr<NSSlider> NSSlider::sliderWithValue(double value, double minValue, double maxValue,
                                                    NSObject* target, const std::string& action) {
    auto slider = std::make_unique<NSSlider>(NSMakeRect(0, 0, 160, 24));
    slider->setMinValue(minValue);
    slider->setMaxValue(maxValue);
    // The value comes last; set earlier, it would be clamped to a range not yet complete.
    slider->setDoubleValue(value);
    slider->setTarget(target);
    slider->setAction(action);
    return slider;
}

// A null cell is ignored, so m_cell is never null. The new cell brings its own range and value;
// nothing is carried over from the old one.
void NSSlider::setCell(std::unique_ptr<NSSliderCell> cell) {
    if (!cell)
        return;
    m_cell = std::move(cell);
    setNeedsDisplay(true);
}

void NSSlider::setMinValue(double value) {
    changeValueForKey("minValue", [&] { m_cell->setMinValue(value); });
    setNeedsDisplay(true);
}

void NSSlider::setMaxValue(double value) {
    changeValueForKey("maxValue", [&] { m_cell->setMaxValue(value); });
    setNeedsDisplay(true);
}

QVariant NSSlider::objectValue() const {
    return m_cell->doubleValue();
}

// Values that do not convert to a number are dropped without any notification. No action is sent
// from here, so code can set the value without triggering the target.
void NSSlider::setObjectValue(const QVariant& value) {
    bool ok = false;
    double v = value.toDouble(&ok);
    if (!ok)
        return;
    changeValueForKey("value", [&] { m_cell->setDoubleValue(v); });
    postAccessibilityValueChanged(this);
    setNeedsDisplay(true);
}

void NSSlider::userSetValue(double value) {
    if (!isEnabled())
        return;
    setObjectValue(value);
    // Reads the value back from the cell, since clamping or snapping may have changed it. The
    // action goes last, when slider and binding already hold the new value.
    reverseBoundValue("value", m_cell->doubleValue());
    sendAction();
}

// The distance between ticks, or 0 when fewer than two ticks define none; keyIncrementValue()
// relies on that 0.
double NSSlider::accessibilityStep() const {
    if (m_cell->numberOfTickMarks() > 1)
        return (maxValue() - minValue()) / double(m_cell->numberOfTickMarks() - 1);
    return 0;
}

void NSSlider::setAccessibilityValue(double value) {
    userSetValue(value);
}

void NSSlider::drawRect(NSRect) {
    m_cell->drawWithFrame(bounds(), this);
}

// Tracks the drag in a loop of its own until the button is released. A continuous slider sends its
// action during the drag; otherwise the value only follows the pointer and the action waits for
// the release, which sends it even if the value did not change.
void NSSlider::mouseDown(const NSEvent& event) {
    if (!isEnabled())
        return;
    NSWindow* w = window();
    std::optional<NSEvent> current = event;
    double last = m_cell->doubleValue();
    while (current) {
        NSPoint p = convertPointFromView(current->locationInWindow, nullptr);
        double value = m_cell->valueForPoint(p, bounds());
        if (m_continuous || current->type == NSEventType::leftMouseUp) {
            if (value != last || current->type == NSEventType::leftMouseUp)
                userSetValue(value);
        } else {
            setObjectValue(value);
        }
        last = m_cell->doubleValue();
        // Without a window there is no source of further events, so only the first one is handled.
        if (current->type == NSEventType::leftMouseUp || !w)
            break;
        current = w->nextEventMatchingMask(NSEventMaskLeftMouseUp | NSEventMaskLeftMouseDragged);
    }
}

double NSSlider::keyIncrementValue() const {
    if (m_keyIncrement > 0)
        return m_keyIncrement;
    return accessibilityStep() > 0 ? accessibilityStep() : (maxValue() - minValue()) / 100;
}

// 0 stands for "not set", so a zero, negative or non-finite increment brings back the default.
void NSSlider::setKeyIncrementValue(double increment) {
    m_keyIncrement = std::isfinite(increment) && increment > 0 ? increment : 0;
}

double NSSlider::pageIncrementValue() const {
    return m_pageIncrement > 0 ? m_pageIncrement : 10 * keyIncrementValue();
}

void NSSlider::setPageIncrementValue(double increment) {
    m_pageIncrement = std::isfinite(increment) && increment > 0 ? increment : 0;
}

// Steps past an end need no check here, because the cell clamps them. Keys not listed go on to the
// base class.
void NSSlider::keyDown(const NSEvent& event) {
    const double step = keyIncrementValue();
    switch (event.keyCode) {
        case Qt::Key_Left:
        case Qt::Key_Down:
            userSetValue(m_cell->doubleValue() - step);
            return;
        case Qt::Key_Right:
        case Qt::Key_Up:
            userSetValue(m_cell->doubleValue() + step);
            return;
        case Qt::Key_PageDown:
            userSetValue(m_cell->doubleValue() - pageIncrementValue());
            return;
        case Qt::Key_PageUp:
            userSetValue(m_cell->doubleValue() + pageIncrementValue());
            return;
        case Qt::Key_Home:
            userSetValue(minValue());
            return;
        case Qt::Key_End:
            userSetValue(maxValue());
            return;
        default:
            NSControl::keyDown(event);
    }
}

}  // namespace plat
