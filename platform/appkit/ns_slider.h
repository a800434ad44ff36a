// Sliders over a double range (byte counts do not fit QSlider's int), with
// their cell: the knob's place, the track, tick marks. Screen readers see a
// slider whose value, minimum and maximum are the doubles themselves.
#pragma once

#include <memory>

#include "appkit/ns_accessibility.h"
#include "appkit/ns_color.h"
#include "appkit/ns_view.h"

namespace plat {

enum class NSSliderType { linear = 0, circular = 1 };
enum class NSTickMarkPosition { below = 0, above = 1, leading = 2, trailing = 3 };

class NSSliderCell : public NSObject {
public:
    NSSliderCell();
    ~NSSliderCell() override;

    double minValue() const { return m_min; }
    void setMinValue(double value);
    double maxValue() const { return m_max; }
    void setMaxValue(double value);
    // Kept inside [min, max]; NaN is refused (the value stays).
    double doubleValue() const { return m_value; }
    void setDoubleValue(double value);
    bool isVertical() const { return m_vertical; }
    void setVertical(bool vertical) { m_vertical = vertical; }
    long numberOfTickMarks() const { return m_ticks; }
    void setNumberOfTickMarks(long count);
    bool allowsTickMarkValuesOnly() const { return m_ticksOnly; }
    void setAllowsTickMarkValuesOnly(bool only);
    NSTickMarkPosition tickMarkPosition() const { return m_tickPosition; }
    void setTickMarkPosition(NSTickMarkPosition position) { m_tickPosition = position; }
    // A subclass may place the ticks elsewhere (closestTickMarkValueToValue
    // follows it).
    virtual double tickMarkValueAtIndex(long index) const;
    // The tick value nearest `value` (the value itself without ticks).
    double closestTickMarkValueToValue(double value) const;
    // The knob's width along the track; the track ends half of it inside
    // each end of the frame, so the knob's centre travels between them.
    double knobThickness() const { return m_knobThickness; }
    void setKnobThickness(double thickness);

    // The track inside the frame, and the knob's rectangle at the value.
    NSRect barRectFlipped(NSRect frame) const;
    NSRect knobRectFlipped(NSRect frame) const;
    // The value at a point of the frame (along the track, clamped).
    double valueForPoint(NSPoint point, NSRect frame) const;

    virtual void drawWithFrame(NSRect frame, NSView* view);
    virtual void drawBarInside(NSRect rect, bool flipped);
    // The tick marks of the frame drawWithFrame is drawing.
    virtual void drawTickMarks();
    virtual void drawKnob(NSRect knobRect);

    NSColor trackFillColor() const { return m_trackFill; }
    void setTrackFillColor(const NSColor& color) { m_trackFill = color; }

private:
    double clampToRange(double value) const;

    NSRect m_drawingFrame;
    double m_min = 0;
    double m_max = 1;
    double m_value = 0;
    bool m_vertical = false;
    long m_ticks = 0;
    double m_knobThickness = 16;
    bool m_ticksOnly = false;
    NSTickMarkPosition m_tickPosition = NSTickMarkPosition::below;
    NSColor m_trackFill = NSColor::colorWithRed(0.2, 0.5, 0.9, 1);
};

// The value is the cell's double; the action is sent while dragging
// (continuous) or on release. Arrow keys move by the key increment (by
// default a hundredth of the range, or a tick with ticks), Page Up and Page
// Down by the page increment (by default ten key increments), Home and End
// to the limits.
class NSSlider : public NSControl, public NSAccessibilityRange {
public:
    explicit NSSlider(NSRect frame = {});
    ~NSSlider() override;
    static std::unique_ptr<NSSlider> sliderWithValue(double value, double minValue, double maxValue,
                                                     NSObject* target, const std::string& action);

    NSSliderCell* cell() const { return m_cell.get(); }
    void setCell(std::unique_ptr<NSSliderCell> cell);

    double minValue() const { return m_cell->minValue(); }
    void setMinValue(double value);
    double maxValue() const { return m_cell->maxValue(); }
    void setMaxValue(double value);
    QVariant objectValue() const override;
    void setObjectValue(const QVariant& value) override;
    bool isContinuous() const { return m_continuous; }
    void setContinuous(bool continuous) { m_continuous = continuous; }
    NSSliderType sliderType() const { return m_type; }
    void setSliderType(NSSliderType type) { m_type = type; }
    // 0 (or a value that is not positive) gives the default.
    double keyIncrementValue() const;
    void setKeyIncrementValue(double increment);
    double pageIncrementValue() const;
    void setPageIncrementValue(double increment);

    void drawRect(NSRect dirtyRect) override;
    void mouseDown(const NSEvent& event) override;
    void keyDown(const NSEvent& event) override;
    bool acceptsFirstResponder() const override { return isEnabled(); }

    // The user moved the knob to `value` (a click, drag, key or screen
    // reader): stores it, writes the value binding back, sends the action.
    void userSetValue(double value);

    double accessibilityValue() const override { return m_cell->doubleValue(); }
    double accessibilityMinValue() const override { return minValue(); }
    double accessibilityMaxValue() const override { return maxValue(); }
    double accessibilityStep() const override;
    void setAccessibilityValue(double value) override;

private:
    std::unique_ptr<NSSliderCell> m_cell;
    bool m_continuous = true;
    double m_keyIncrement = 0;
    double m_pageIncrement = 0;
    NSSliderType m_type = NSSliderType::linear;
};

}  // namespace plat
