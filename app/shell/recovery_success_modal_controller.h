// The sheet after new bootable media was made: restart from it now, or
// later. Without canRestartNow it offers no choice (OK only).
#pragma once

#include "app/ui/generic_sheet.h"

namespace app {

class RecoverySuccessModalController : public GenericSheet {
public:
    explicit RecoverySuccessModalController(bool canRestartNow);
    ~RecoverySuccessModalController() override;

    // Observable key "canRestartNow".
    bool canRestartNow() const { return m_canRestartNow; }
    // After the sheet ended: whether the user chose to restart.
    bool shouldRestart() const { return m_shouldRestart; }

    void restartPressed(plat::NSObject* sender);
    void laterPressed(plat::NSObject* sender);

private:
    const bool m_canRestartNow;
    bool m_shouldRestart = false;
};

}  // namespace app
