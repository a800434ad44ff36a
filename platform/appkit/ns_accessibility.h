// What screen readers see of the controls that draw themselves: each such
// view names its role, and Qt's AT-SPI bridge then shows it as that kind of
// control, named by the widget's accessible name, with its states (checked,
// focused, enabled) and, for ranges, its value, minimum and maximum as
// doubles. Views built on a Qt widget of their own keep Qt's interface.
#pragma once

#include "appkit/ns_view.h"

namespace plat {

enum class NSAccessibilityRole {
    none,  // Qt's default for the widget
    button,
    checkBox,
    radioButton,
    staticText,
    textArea,
    slider,
    spinButton,
    popUpButton,
    progressIndicator,
    list,
    listItem,
    group,
};

// A range a screen reader can read and set (sliders, steppers, progress).
class NSAccessibilityRange {
public:
    virtual ~NSAccessibilityRange() = default;
    virtual double accessibilityValue() const = 0;
    virtual double accessibilityMinValue() const = 0;
    virtual double accessibilityMaxValue() const = 0;
    // The smallest step; 0 when there is none.
    virtual double accessibilityStep() const { return 0; }
    // A screen reader's change; a read-only range ignores it.
    virtual void setAccessibilityValue(double /*value*/) {}
};

// A view that is no NSControl but can be pressed by a screen reader.
class NSAccessibilityPressable {
public:
    virtual ~NSAccessibilityPressable() = default;
    virtual void accessibilityPerformPress() = 0;
};

// Gives the view's widget the role (and `range` for the range roles, which
// the view outlives). Installs the interface factory on first use.
void setAccessibilityRole(NSView* view, NSAccessibilityRole role,
                          NSAccessibilityRange* range = nullptr);
NSAccessibilityRole accessibilityRole(const NSView* view);
// Tells screen readers that the value or the state changed.
void postAccessibilityValueChanged(NSView* view);
void postAccessibilityStateChanged(NSView* view);

}  // namespace plat
