// A push button that always draws in the standard light appearance and
// never takes vibrancy, whatever the theme.
#pragma once

#include "appkit/ns_button.h"

namespace app {

class EnterButton : public plat::NSButton {
public:
    using plat::NSButton::NSButton;
    bool allowsVibrancy() const override { return false; }
    plat::NSAppearance effectiveAppearance() const override;
};

}  // namespace app
