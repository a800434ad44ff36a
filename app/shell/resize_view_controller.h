// The resize screen in its least form: the Boot Camp disks to choose from,
// the chosen disk's two volumes, and Resize, which unmounts the Boot Camp
// volume (a volume in use gets the busy-volume sheet) and asks the main
// window to resize by 0 bytes. Choosing a disk whose partition tables
// disagree goes to the invalid-layout screen.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "app/lk_disk.h"
#include "app/shell/screen_protocols.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_window.h"

namespace plat {
class NSPopUpButton;
class NSTextField;
}  // namespace plat

namespace app {

class ResizeViewController : public plat::NSViewController,
                             public BusyController,
                             public InterfaceThemeUpdateObserver {
public:
    // An index outside the list selects the first disk.
    ResizeViewController(LkDiskList disks, size_t selectedIndex);
    ~ResizeViewController() override;

    const LkDiskList& disks() const { return m_disks; }
    size_t selectedIndex() const { return m_selectedIndex; }
    // Observable key "volumesText": the chosen disk's two sides.
    const std::string& volumesText() const { return m_volumesText; }
    plat::NSPopUpButton* diskList() const { return m_diskList; }

    // Busy while the Boot Camp volume is being unmounted (observable key
    // "isBusy"); the main window reads it.
    bool isBusy() const override { return m_busy; }

    void viewDidLoad() override;
    void diskSelected(plat::NSObject* sender);
    void resizePressed(plat::NSObject* sender);
    void selectDisk(size_t index);
    void interfaceThemeUpdated() override;
    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) override;

private:
    void setBusy(bool busy);
    void startResize(const std::shared_ptr<LkDisk>& disk);

    LkDiskList m_disks;
    size_t m_selectedIndex = 0;
    std::string m_volumesText;
    bool m_busy = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    plat::NSPopUpButton* m_diskList = nullptr;
    plat::NSTextField* m_volumesLabel = nullptr;
};

// A disk's name for lists: its disk name, else its left BSD name.
std::string diskTitle(const LkDisk& disk);

}  // namespace app
