// The sheet through which the user saves the helper's diagnostic archive.
// This form is an empty sheet with a Close button.
#pragma once

#include <memory>

#include "app/ui/generic_sheet.h"

namespace app {

class SaveLogsController : public GenericSheet {
public:
    // From the layout "SaveLogsController".
    static std::shared_ptr<SaveLogsController> make();

    SaveLogsController();
};

}  // namespace app
