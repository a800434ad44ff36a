// The colours of a cornered button: light and dark, each made once.
#pragma once

#include <optional>

#include "appkit/ns_color.h"

namespace app {

struct ColorScheme {
    std::optional<plat::NSColor> selectedBackground;
    std::optional<plat::NSColor> unselectedBackground;
    std::optional<plat::NSColor> selectedForeground;
    std::optional<plat::NSColor> unselectedForeground;

    static const ColorScheme& light();
    static const ColorScheme& dark();
};

}  // namespace app
