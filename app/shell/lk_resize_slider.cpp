/*
 * Strips the stock slider of its bar and tick marks through empty cell overrides, and registers
 * both layout names during static initialization.
 */
#include "app/shell/lk_resize_slider.h"

#include "appkit/nib_loader.h"

namespace app {

void LkResizeSliderCell::drawBarInside(plat::NSRect, bool) {}

void LkResizeSliderCell::drawTickMarks() {}

double LkResizeSliderCell::tickMarkValueAtIndex(long) const {
    return 0.0;
}

LkResizeSlider::LkResizeSlider(plat::NSRect frame) : plat::NSSlider(frame) {
    // Cell settings such as knob thickness belong after this, as in LkResizeView::setupView.
    setCell(std::make_unique<LkResizeSliderCell>());
}

LkResizeSlider::~LkResizeSlider() = default;

void LarkspanSlider::drawBarInside(plat::NSRect, bool) {}

void LarkspanSlider::drawTickMarks() {}

void registerResizeSliderClasses() {
    plat::NSNib::registerViewClass("LarkspanSlider", [] {
        auto* slider = new plat::NSSlider;
        // LarkspanSlider is a cell, not a view, so a plain NSSlider carries it.
        slider->setCell(std::make_unique<LarkspanSlider>());
        return slider;
    });
    plat::NSNib::registerViewClass("LkResizeSlider", [] { return new LkResizeSlider; });
}

namespace {

// Layouts may name the classes before anyone asks for them.
const bool g_registered = (registerResizeSliderClasses(), true);

}  // namespace

}  // namespace app
