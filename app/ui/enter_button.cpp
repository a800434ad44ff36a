/*
 * Answers Aqua without consulting the view's parents or its window.
 */
#include "app/ui/enter_button.h"

namespace app {

plat::NSAppearance EnterButton::effectiveAppearance() const {
    return plat::NSAppearance(plat::NSAppearanceNameAqua);
}

}  // namespace app
