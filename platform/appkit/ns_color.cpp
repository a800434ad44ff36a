/*
 * Builds colours from RGB, white or HSV components, reads the components back, and makes a colour
 * the current fill or stroke. The factories taking components clamp them to 0 to 1 and keep the
 * result as an RGB QColor; the calibrated ones also set a flag that counts in comparisons. Drawing
 * code calls set, setFill or setStroke first, and the colour then stays in the current graphics
 * context for what is drawn next.
 */
#include "appkit/ns_color.h"

#include <algorithm>

#include "appkit/ns_view.h"

namespace plat {

namespace {

// 1.2 becomes 1 and -0.5 becomes 0; QColor's HSV factory makes an invalid colour from values
// outside the range.
double Clamp(double v) {
    return std::clamp(v, 0.0, 1.0);
}

}  // namespace

NSColor NSColor::colorWithRed(double r, double g, double b, double a) {
    NSColor c;
    c.m_color = QColor::fromRgbF(static_cast<float>(Clamp(r)), static_cast<float>(Clamp(g)),
                                 static_cast<float>(Clamp(b)), static_cast<float>(Clamp(a)));
    return c;
}

NSColor NSColor::colorWithCalibratedRed(double r, double g, double b, double a) {
    NSColor c = colorWithRed(r, g, b, a);
    c.m_calibrated = true;
    return c;
}

NSColor NSColor::colorWithWhite(double w, double a) {
    return colorWithRed(w, w, w, a);
}

NSColor NSColor::colorWithCalibratedWhite(double w, double a) {
    NSColor c = colorWithWhite(w, a);
    c.m_calibrated = true;
    return c;
}

NSColor NSColor::colorWithCalibratedHue(double h, double s, double b, double a) {
    NSColor c;
    c.m_color = QColor::fromHsvF(static_cast<float>(Clamp(h)), static_cast<float>(Clamp(s)),
                                 static_cast<float>(Clamp(b)), static_cast<float>(Clamp(a)));
    // Converted so that the colour is held as RGB, like those of the other factories.
    c.m_color = c.m_color.toRgb();
    c.m_calibrated = true;
    return c;
}

NSColor NSColor::fromQColor(const QColor& color) {
    NSColor c;
    c.m_color = color.toRgb();
    return c;
}

NSColor NSColor::whiteColor() {
    return colorWithWhite(1, 1);
}
NSColor NSColor::blackColor() {
    return colorWithWhite(0, 1);
}
NSColor NSColor::clearColor() {
    return colorWithWhite(0, 0);
}
// AppKit's light-appearance values.
NSColor NSColor::controlTextColor() {
    return colorWithWhite(0, 0.85);
}
NSColor NSColor::disabledControlTextColor() {
    return colorWithWhite(0, 0.25);
}
NSColor NSColor::linkColor() {
    // Dividing by 255.0 keeps the fraction; with whole numbers 104 / 255 would be 0.
    return colorWithRed(0, 104 / 255.0, 218 / 255.0, 1);
}

double NSColor::redComponent() const {
    return m_color.redF();
}
double NSColor::greenComponent() const {
    return m_color.greenF();
}
double NSColor::blueComponent() const {
    return m_color.blueF();
}
double NSColor::alphaComponent() const {
    return m_color.alphaF();
}

double NSColor::hueComponent() const {
    float h = m_color.hsvHueF();
    return h < 0 ? 0 : h;  // grey has no hue
}

double NSColor::saturationComponent() const {
    return m_color.hsvSaturationF();
}
double NSColor::brightnessComponent() const {
    return m_color.valueF();
}

void NSColor::set() const {
    setFill();
    setStroke();
}

void NSColor::setFill() const {
    // Without a current context, as outside drawing, the call does nothing. The context keeps a
    // copy of the colour.
    if (NSGraphicsContext* context = NSGraphicsContext::currentContext()) {
        context->m_fill = *this;
    }
}

void NSColor::setStroke() const {
    if (NSGraphicsContext* context = NSGraphicsContext::currentContext()) {
        context->m_stroke = *this;
    }
}

bool NSColor::operator==(const NSColor& other) const {
    // Compares 16 bits for each channel, alpha included. Colours with equal channels still differ
    // when only one is calibrated.
    return m_color.rgba64() == other.m_color.rgba64() && m_calibrated == other.m_calibrated;
}

bool NSAppearance::isDark() const {
    return m_name == NSAppearanceNameVibrantDark || m_name == NSAppearanceNameDarkAqua;
}

}  // namespace plat
