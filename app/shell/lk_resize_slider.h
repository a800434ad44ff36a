// The partition bar's slider: only its knob (the divider) is drawn, and its
// single tick mark stands at 0, "no change". LarkspanSlider is the plain
// cell without bar or ticks that layouts name.
#pragma once

#include <memory>

#include "appkit/ns_slider.h"

namespace app {

// Draws no bar and no tick marks; every tick mark's value is 0.
class LkResizeSliderCell : public plat::NSSliderCell {
public:
    void drawBarInside(plat::NSRect rect, bool flipped) override;
    void drawTickMarks() override;
    double tickMarkValueAtIndex(long index) const override;
};

// An NSSlider made with an LkResizeSliderCell; another cell set later is
// NSSlider's business.
class LkResizeSlider : public plat::NSSlider {
public:
    explicit LkResizeSlider(plat::NSRect frame = {});
    ~LkResizeSlider() override;
};

// Draws no bar and no tick marks; everything else is NSSliderCell's.
class LarkspanSlider : public plat::NSSliderCell {
public:
    void drawBarInside(plat::NSRect rect, bool flipped) override;
    void drawTickMarks() override;
};

// Makes "LarkspanSlider" (a slider with that cell) and "LkResizeSlider"
// known to layouts. Done at start-up; calling it again does no harm.
void registerResizeSliderClasses();

}  // namespace app
