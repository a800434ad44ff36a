// The about window. This form is an empty window with the product's name.
#pragma once

#include <memory>

#include "appkit/ns_window.h"

namespace app {

class AboutWindowController : public plat::NSWindowController {
public:
    // From the layout "AboutWindowController"; the window loads on first use.
    static std::unique_ptr<AboutWindowController> make();

    AboutWindowController();
};

}  // namespace app
