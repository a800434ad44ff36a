// The sheet the resize screen puts up when the Boot Camp volume cannot be
// unmounted because something holds it: retry, force, or cancel. Only a
// successful unmount runs the caller's continuation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/generic_sheet.h"
#include "appkit/ns_window.h"

namespace app {

class MountLockController : public GenericSheet {
public:
    struct DiskInfo {
        std::string bsdName;
        std::string name;
    };

    MountLockController();
    ~MountLockController() override;

    // Puts the sheet up on `window` for the volume; `continuation` runs
    // once the sheet ends with response 1 (the volume could be released),
    // never otherwise. The controller lives until its sheet has ended.
    static void show(const std::string& bsdName, const std::string& volumeName,
                     plat::NSWindow* window, std::function<void()> continuation);

    const std::optional<DiskInfo>& diskInfo() const { return m_diskInfo; }
    void setDiskInfo(std::optional<DiskInfo> info);
    // Observable keys "busy" and "volumeName".
    bool busy() const { return m_busy; }
    void setBusy(bool busy);
    std::string volumeName() const;

    // Unmounts with remount (and force); a failure only clears busy, a
    // success ends the sheet with response 1.
    virtual void attemptUnmount(bool force);
    // Actions "retryPressed:" and "unmountPressed:"; "close:" cancels.
    virtual void retryPressed(plat::NSObject* sender);
    virtual void unmountPressed(plat::NSObject* sender);

private:
    std::optional<DiskInfo> m_diskInfo;
    bool m_busy = false;
    // Answers that come after the controller is gone find this expired.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

}  // namespace app
