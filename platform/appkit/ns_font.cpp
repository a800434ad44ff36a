/*
 * Makes fonts by pixel size, which keeps them independent of the dpi, and reads the size back from
 * the same field.
 */
#include "appkit/ns_font.h"

#include <cmath>

namespace plat {

double NSFontSystemFontSizeForControlSize(NSControlSize size) {
    switch (size) {
        case NSControlSize::small:
            return 11;
        case NSControlSize::mini:
            return 9;
        case NSControlSize::regular:
        case NSControlSize::large:
            break;
    }
    return 13;
}

double NSFontSystemFontSize() {
    return 13;
}

QFont NSFontSystemFontOfSize(double points) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    // Whole pixels: 12.5 gives 13. The floor of 1 is needed because Qt refuses a pixel size of
    // zero or less.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(points))));
    return font;
}

QFont NSFontBoldSystemFontOfSize(double points) {
    QFont font = NSFontSystemFontOfSize(points);
    font.setBold(true);
    return font;
}

double NSFontPointSize(const QFont& font) {
    // pixelSize() is -1 for a font that was sized in points.
    return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF();
}

}  // namespace plat
