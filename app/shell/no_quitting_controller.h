// The sheet shown when the user asks to quit while a resize runs: its
// message and the button that ends it (GenericSheet's close:).
#pragma once

#include "app/ui/generic_sheet.h"

namespace app {

class NoQuittingController : public GenericSheet {
public:
    // From the layout "NoQuittingController", its window loaded at once.
    NoQuittingController();
};

}  // namespace app
