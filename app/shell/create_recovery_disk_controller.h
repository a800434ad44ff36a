// The bootable-media target screen in its least form: the target's device
// name and visible name, the erase choice, and Create, which asks the main
// window to make the media. Busy while the helper is not idle.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "app/shell/screen_protocols.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_window.h"

namespace plat {
class NSButton;
class NSTextField;
}  // namespace plat

namespace app {

class CreateRecoveryDiskController : public plat::NSViewController,
                                     public BusyController,
                                     public StateObserver,
                                     public InterfaceThemeUpdateObserver {
public:
    explicit CreateRecoveryDiskController(bool enableVirtualDisks);
    ~CreateRecoveryDiskController() override;

    bool enableVirtualDisks() const { return m_enableVirtualDisks; }

    // Observable keys of the same names. The target is a BSD name
    // ("disk2"); createPressed: sends "/dev/" followed by it.
    const std::string& targetBSDName() const { return m_targetBSDName; }
    void setTargetBSDName(const std::string& name);
    const std::string& targetName() const { return m_targetName; }
    void setTargetName(const std::string& name);
    bool erase() const { return m_erase; }
    void setErase(bool erase);
    // A BSD name of letters and digits only ("disk2", "disk2s1").
    bool canCreate() const;

    bool isBusy() const override { return m_busy; }
    void stateChanged(uint32_t state) override;

    void createPressed(plat::NSObject* sender);
    void interfaceThemeUpdated() override;
    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) override;

private:
    void setBusy(bool busy);

    bool m_enableVirtualDisks;
    std::string m_targetBSDName;
    std::string m_targetName;
    bool m_erase = true;
    bool m_busy = false;
};

}  // namespace app
