/*
 * Supplies two fixed colour sets, each built on its first call and then shared by reference; they
 * agree on the selected colours and differ only in the unselected ones.
 */
#include "app/ui/color_scheme.h"

namespace app {

namespace {

plat::NSColor rgb(int r, int g, int b) {
    return plat::NSColor::colorWithRed(r / 255.0, g / 255.0, b / 255.0, 1);
}

}  // namespace

const ColorScheme& ColorScheme::light() {
    static const ColorScheme scheme{rgb(49, 150, 200), rgb(255, 255, 255), rgb(255, 255, 255),
                                    rgb(120, 134, 147)};
    return scheme;
}

const ColorScheme& ColorScheme::dark() {
    static const ColorScheme scheme{rgb(49, 150, 200), rgb(101, 126, 149), rgb(255, 255, 255),
                                    rgb(255, 255, 255)};
    return scheme;
}

}  // namespace app
