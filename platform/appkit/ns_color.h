// Colours and appearances. NSColor is a value: two colours made alike
// compare equal whether or not they are the same object. "Calibrated" and
// device colours are kept apart only by a flag (both are sRGB here).
#pragma once

#include <QColor>
#include <QMetaType>
#include <string>

namespace plat {

class NSColor {
public:
    NSColor() = default;  // clear (alpha 0)
    static NSColor colorWithRed(double r, double g, double b, double a);
    static NSColor colorWithCalibratedRed(double r, double g, double b, double a);
    static NSColor colorWithWhite(double w, double a);
    static NSColor colorWithCalibratedWhite(double w, double a);
    static NSColor colorWithCalibratedHue(double h, double s, double b, double a);
    static NSColor fromQColor(const QColor& color);

    static NSColor whiteColor();
    static NSColor blackColor();
    static NSColor clearColor();
    static NSColor controlTextColor();
    static NSColor disabledControlTextColor();
    static NSColor linkColor();

    // Components in 0..1.
    double redComponent() const;
    double greenComponent() const;
    double blueComponent() const;
    double alphaComponent() const;
    double hueComponent() const;
    double saturationComponent() const;
    double brightnessComponent() const;
    bool isCalibrated() const { return m_calibrated; }

    QColor qColor() const { return m_color; }

    // The current fill (setFill, set) and stroke colour of the drawing
    // context (NSGraphicsContext); nothing outside drawing.
    void set() const;
    void setFill() const;
    void setStroke() const;

    bool operator==(const NSColor& other) const;

private:
    QColor m_color = QColor(0, 0, 0, 0);
    bool m_calibrated = false;
};

// Appearance names, as AppKit spells them.
inline constexpr const char* NSAppearanceNameAqua = "NSAppearanceNameAqua";
inline constexpr const char* NSAppearanceNameDarkAqua = "NSAppearanceNameDarkAqua";
inline constexpr const char* NSAppearanceNameVibrantLight = "NSAppearanceNameVibrantLight";
inline constexpr const char* NSAppearanceNameVibrantDark = "NSAppearanceNameVibrantDark";

// An appearance by name; the empty name means none is set (a view then
// inherits its superview's or window's, and at the top Aqua).
class NSAppearance {
public:
    NSAppearance() = default;
    explicit NSAppearance(std::string name) : m_name(std::move(name)) {}
    static NSAppearance appearanceNamed(const std::string& name) { return NSAppearance(name); }
    const std::string& name() const { return m_name; }
    bool isSet() const { return !m_name.empty(); }
    bool isDark() const;
    bool operator==(const NSAppearance&) const = default;

private:
    std::string m_name;
};

}  // namespace plat

Q_DECLARE_METATYPE(plat::NSColor)
