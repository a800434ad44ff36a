// Progress indicators: a bar over a double range, or an indeterminate
// bar or spinner that moves while animating. A progress bar for screen
// readers, whose value is the double.
#pragma once

#include <memory>

#include "appkit/ns_accessibility.h"
#include "appkit/ns_view.h"

class QTimer;

namespace plat {

enum class NSProgressIndicatorStyle { bar = 0, spinning = 1 };

class NSProgressIndicator : public NSView, public NSAccessibilityRange {
public:
    explicit NSProgressIndicator(NSRect frame = {});
    ~NSProgressIndicator() override;

    double minValue() const { return m_min; }
    void setMinValue(double value);
    double maxValue() const { return m_max; }
    void setMaxValue(double value);
    // Kept inside [min, max].
    double doubleValue() const { return m_value; }
    void setDoubleValue(double value);
    void incrementBy(double delta);
    bool isIndeterminate() const { return m_indeterminate; }
    void setIndeterminate(bool indeterminate);
    NSProgressIndicatorStyle style() const { return m_style; }
    void setStyle(NSProgressIndicatorStyle style);
    bool isDisplayedWhenStopped() const { return m_displayedWhenStopped; }
    void setDisplayedWhenStopped(bool displayed);
    bool isAnimating() const { return m_animating; }
    void startAnimation(NSObject* sender);
    void stopAnimation(NSObject* sender);

    double accessibilityValue() const override { return m_value; }
    double accessibilityMinValue() const override { return m_min; }
    double accessibilityMaxValue() const override { return m_max; }

    // Keys for bindings: "value" (and "doubleValue"), "minValue", "maxValue",
    // "indeterminate".
    void drawRect(NSRect dirtyRect) override;

private:
    double m_min = 0;
    double m_max = 100;
    double m_value = 0;
    bool m_indeterminate = true;
    bool m_animating = false;
    bool m_displayedWhenStopped = true;
    int m_phase = 0;
    std::unique_ptr<QTimer> m_timer;
    NSProgressIndicatorStyle m_style = NSProgressIndicatorStyle::bar;
};

}  // namespace plat
