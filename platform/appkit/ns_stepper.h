// Steppers: two arrows that move a double value by `increment` between
// `minValue` and `maxValue`, wrapping round when `valueWraps`. A spin
// button for screen readers.
//
// A value bound to a whole number (a byte count) is stepped in whole
// numbers: the bound value plus or minus the increment, held at the limits
// (the bound ones, read exactly, when "minValue" and "maxValue" are bound
// too), so that counts beyond a double's precision step exactly and never
// wrap round.
#pragma once

#include <optional>

#include "appkit/ns_accessibility.h"
#include "appkit/ns_view.h"

namespace plat {

class NSStepper : public NSControl, public NSAccessibilityRange {
public:
    explicit NSStepper(NSRect frame = {});
    ~NSStepper() override;

    double minValue() const { return m_min; }
    void setMinValue(double value);
    double maxValue() const { return m_max; }
    void setMaxValue(double value);
    double increment() const { return m_increment; }
    void setIncrement(double increment) { m_increment = increment; }
    bool valueWraps() const { return m_wraps; }
    void setValueWraps(bool wraps) { m_wraps = wraps; }
    bool autorepeat() const { return m_autorepeat; }
    void setAutorepeat(bool autorepeat) { m_autorepeat = autorepeat; }

    QVariant objectValue() const override { return m_value; }
    void setObjectValue(const QVariant& value) override;

    // One step up or down as a click on an arrow does it: the value moves,
    // the binding is written back, the action is sent.
    void stepUp();
    void stepDown();

    double accessibilityValue() const override { return m_value; }
    double accessibilityMinValue() const override { return m_min; }
    double accessibilityMaxValue() const override { return m_max; }
    double accessibilityStep() const override { return m_increment; }
    void setAccessibilityValue(double value) override;

    void drawRect(NSRect dirtyRect) override;
    void mouseDown(const NSEvent& event) override;
    void keyDown(const NSEvent& event) override;
    bool acceptsFirstResponder() const override { return isEnabled(); }

private:
    void step(double by);
    // The bound whole-number value after a step; none when the value is
    // not bound to one (the double is stepped then).
    std::optional<QVariant> wholeNumberStep(double by) const;
    double clampToRange(double value) const;

    double m_min = 0;
    double m_max = 59;
    double m_increment = 1;
    double m_value = 0;
    bool m_wraps = false;
    bool m_autorepeat = true;
};

}  // namespace plat
