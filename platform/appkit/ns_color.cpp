#include "appkit/ns_color.h"

#include <QColor>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace plat {

namespace {

double Clamp(double v) {
    return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

int Byte(double v) {
    return int(std::lround(Clamp(v) * 255.0));
}

}  // namespace

NSColor::NSColor(Space space, double red, double green, double blue, double alpha)
    : m_space(space),
      m_red(Clamp(red)),
      m_green(Clamp(green)),
      m_blue(Clamp(blue)),
      m_alpha(Clamp(alpha)) {}

NSColor NSColor::colorWithCalibratedWhite(double white, double alpha) {
    return NSColor(Space::kCalibratedWhite, white, white, white, alpha);
}

NSColor NSColor::colorWithCalibratedRed(double red, double green, double blue, double alpha) {
    return NSColor(Space::kCalibratedRGB, red, green, blue, alpha);
}

NSColor NSColor::colorWithWhite(double white, double alpha) {
    return NSColor(Space::kDeviceWhite, white, white, white, alpha);
}

NSColor NSColor::colorWithRed(double red, double green, double blue, double alpha) {
    return NSColor(Space::kDeviceRGB, red, green, blue, alpha);
}

NSColor NSColor::blackColor() {
    return colorWithWhite(0.0, 1.0);
}

NSColor NSColor::whiteColor() {
    return colorWithWhite(1.0, 1.0);
}

NSColor NSColor::clearColor() {
    return colorWithWhite(0.0, 0.0);
}

NSColor NSColor::colorWithAlphaComponent(double alpha) const {
    return NSColor(m_space, m_red, m_green, m_blue, alpha);
}

QColor NSColor::qColor() const {
    return QColor(Byte(m_red), Byte(m_green), Byte(m_blue), Byte(m_alpha));
}

std::string NSColor::hexText() const {
    char text[16];
    std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", Byte(m_red), Byte(m_green), Byte(m_blue),
                  Byte(m_alpha));
    return text;
}

}  // namespace plat
