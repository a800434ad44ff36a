// NSColor as components in [0, 1] with the colour space they were made in:
// the calibrated constructors give the generic (calibrated) space, the plain
// ones the device space. Qt paints both alike; the space is kept so that
// what a theme was made of can be read back.
#pragma once

#include <string>

class QColor;

namespace plat {

class NSColor {
public:
    enum class Space { kCalibratedWhite, kCalibratedRGB, kDeviceWhite, kDeviceRGB };

    static NSColor colorWithCalibratedWhite(double white, double alpha);
    static NSColor colorWithCalibratedRed(double red, double green, double blue, double alpha);
    static NSColor colorWithWhite(double white, double alpha);
    static NSColor colorWithRed(double red, double green, double blue, double alpha);
    // The named colours (device white 0 and 1, alpha 1; clear: alpha 0).
    static NSColor blackColor();
    static NSColor whiteColor();
    static NSColor clearColor();

    Space colorSpace() const { return m_space; }
    double redComponent() const { return m_red; }
    double greenComponent() const { return m_green; }
    double blueComponent() const { return m_blue; }
    double whiteComponent() const { return (m_red + m_green + m_blue) / 3.0; }
    double alphaComponent() const { return m_alpha; }
    NSColor colorWithAlphaComponent(double alpha) const;

    // The colour Qt paints with.
    QColor qColor() const;
    // "#RRGGBBAA", for messages and tests.
    std::string hexText() const;

    // Same space and components.
    bool operator==(const NSColor& other) const = default;

private:
    NSColor(Space space, double red, double green, double blue, double alpha);

    Space m_space = Space::kDeviceWhite;
    double m_red = 0, m_green = 0, m_blue = 0, m_alpha = 1;
};

}  // namespace plat
