// The confirmation that a disk will be erased to become bootable media.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/ui/generic_sheet.h"
#include "appkit/ns_window.h"

namespace app {

class RecoveryConfirmationController : public GenericSheet {
public:
    // From the layout "RecoveryConfirmationController" with diskName set,
    // its window loaded at once.
    explicit RecoveryConfirmationController(const std::string& diskName);
    ~RecoveryConfirmationController() override;

    // Observable key "diskName" (the layout shows it; empty when none).
    const std::optional<std::string>& diskName() const { return m_diskName; }
    void setDiskName(std::optional<std::string> name);
    // True only after Yes; any other way of closing leaves it false.
    bool confirmed() const { return m_confirmed; }

    // Action "yesButtonPressed:"; the layout's other button is "close:".
    void yesButtonPressed(plat::NSObject* sender);

    // A new sheet for `diskName` on `window`; `ended` gets `confirmed`
    // however the sheet ended. False when nothing could be shown; `ended`
    // then never runs.
    static bool show(plat::NSWindow* window, const std::string& diskName,
                     std::function<void(bool confirmed)> ended);

private:
    std::optional<std::string> m_diskName;
    bool m_confirmed = false;
};

}  // namespace app
