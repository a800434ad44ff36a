/*
 * Fills the view with a settable colour, square or rounded, and answers what vibrancy and font
 * smoothing should use. The three keys defined in the constructor write through the ordinary
 * setters, so a change by key has the same effects as a direct call.
 */
#include "app/ui/colored_view.h"

#include <cstdio>

namespace app {

using plat::NSColor;

ColoredView::ColoredView(plat::NSRect frame) : plat::NSView(frame) {
    setWantsLayer(true);
    defineKey(
        "shouldAllowVibrancy", [this] { return QVariant(shouldAllowVibrancy()); },
        [this](const QVariant& v) { setShouldAllowVibrancy(v.toBool()); });
    defineKey(
        "backgroundColor", [this] { return QVariant::fromValue(backgroundColor()); },
        [this](const QVariant& v) {
            // A value that is not a colour is ignored and the old colour stays.
            if (v.canConvert<NSColor>())
                setBackgroundColor(v.value<NSColor>());
        });
    defineKey(
        "cornerRadius", [this] { return QVariant(cornerRadius()); },
        [this](const QVariant& v) { setCornerRadius(v.toDouble()); });
}

ColoredView::~ColoredView() = default;

void ColoredView::setShouldAllowVibrancy(bool allow) {
    changeValueForKey("shouldAllowVibrancy", [&] { m_shouldAllowVibrancy = allow; });
}

void ColoredView::setBackgroundColor(const NSColor& color) {
    changeValueForKey("backgroundColor", [&] { m_backgroundColor = color; });
    setNeedsDisplay(true);
}

void ColoredView::setCornerRadius(double radius) {
    changeValueForKey("cornerRadius", [&] { m_cornerRadius = radius; });
    setNeedsDisplay(true);
}

void ColoredView::setCustomFontSmoothingBackgroundColor(std::optional<NSColor> color) {
    m_customFontSmoothingBackgroundColor = color;
}

NSColor ColoredView::computedFontSmoothingBackgroundColor() const {
    // A custom colour wins. Otherwise the appearance picks the grey level at half opacity: 1.0 for
    // vibrant light, 0.0 for vibrant dark, 0.5 for the rest. Aqua takes 0.5 silently, while an
    // unrecognised name is also printed.
    if (auto custom = customFontSmoothingBackgroundColor())
        return *custom;
    const std::string name = effectiveAppearance().name();
    double level = 0.5;
    if (name == plat::NSAppearanceNameVibrantLight) {
        level = 1.0;
    } else if (name == plat::NSAppearanceNameVibrantDark) {
        level = 0.0;
    } else if (name != plat::NSAppearanceNameAqua) {
        std::printf("unknown appearence: %s\n", name.c_str());
        std::fflush(stdout);
    }
    return NSColor::colorWithCalibratedWhite(level, 0.5);
}

bool ColoredView::allowsVibrancy() const {
    // A policy that is set wins even when it holds false and the property is true.
    return m_vibrancyPolicy ? *m_vibrancyPolicy : shouldAllowVibrancy();
}

void ColoredView::drawRect(plat::NSRect dirtyRect) {
    backgroundColor().setFill();
    const double radius = cornerRadius();
    if (radius == 0) {
        // Source-over blends a translucent colour, such as a 0.2 tint, with what lies beneath
        // instead of replacing it.
        plat::NSRectFillUsingOperation(dirtyRect, plat::NSCompositingOperation::sourceOver);
        return;
    }
    // Uses the whole bounds, not dirtyRect: rounding a partial rectangle would put corners in the
    // middle of the view.
    plat::NSBezierPath::bezierPathWithRoundedRect(bounds(), radius, radius).fill();
}

}  // namespace app
