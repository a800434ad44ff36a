// The colours the controls draw their own parts in (faces, text, fields),
// chosen by the view's effective appearance: Qt's palette for the light
// ones, a dark palette for the dark ones.
#pragma once

#include <QPalette>

#include "appkit/ns_view.h"

namespace plat {

QPalette controlPaletteForView(const NSView* view);

}  // namespace plat
