// The resize screen: the Boot Camp disks to choose from, the chosen disk in
// the partition bar, and the sequence behind Resize: unmount the Boot Camp
// volume (a volume in use gets the busy-volume sheet), ask for
// confirmation, remove the Time Machine local snapshots (macOS 10.13 on,
// outside the installer), then hand the resize to the main window. A disk
// whose partition tables disagree is never shown here: choosing one opens
// the invalid-layout screen.
//
// The screen and the bar are linked by a binding: the bar's "disk" follows
// the screen's "disk". The change chosen lives in the bar as its delta.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "app/lk_disk.h"
#include "app/shell/screen_protocols.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_color.h"
#include "appkit/ns_window.h"

namespace plat {
class NSButton;
class NSPopUpButton;
class NSTextField;
}  // namespace plat

namespace app {

class ColoredView;
class LkResizeView;

class ResizeViewController : public plat::NSViewController,
                             public BusyController,
                             public InterfaceThemeUpdateObserver {
public:
    // The callers pass the index of a disk with a good layout. An empty
    // list is a caller's mistake: it is logged and the screen offers
    // nothing to resize.
    ResizeViewController(LkDiskList disks, size_t selectedIndex);
    ~ResizeViewController() override;

    // Observable keys of the layout:
    //   "disks" (the chooser's titles), "selectedDiskIndex" (writable),
    //   "disk" (depends on "selectedDiskIndex"), "busy", "isAPFS",
    //   "canResize" (a consistent disk is shown and nothing is under way),
    //   "volumesText",
    //   "textColor" (the header's).
    const LkDiskList& disks() const { return m_disks; }
    int64_t selectedDiskIndex() const { return m_selectedDiskIndex; }
    // Stores the index; a disk with a bad layout hands the window over to
    // the invalid-layout screen for the same list and index.
    void setSelectedDiskIndex(int64_t index);
    // The disk at the index; none outside the list or for a bad layout.
    std::shared_ptr<LkDisk> disk() const;
    // The selected disk's left side was an APFS container at creation.
    bool isAPFS() const { return m_isAPFS; }
    bool busy() const { return m_busy; }
    void setBusy(bool busy);
    bool canResize() const;
    // The shown disk's two volumes with the sizes chosen ("Macintosh HD:
    // 200 GB    BOOTCAMP: 100 GB"), for the eye and for screen readers (the
    // bar's segments are pictures).
    std::string volumesText() const;

    // BusyController: busy while the Resize sequence unmounts.
    bool isBusy() const override { return m_busy; }

    // Outlets (views of the layout, not owned); the background is the
    // layout's top view.
    ColoredView* backgroundView() const { return m_backgroundView; }
    LkResizeView* resizeView() const { return m_resizeView; }
    plat::NSTextField* explanationLabel() const { return m_explanationLabel; }
    plat::NSTextField* headerLabel() const { return m_headerLabel; }
    plat::NSPopUpButton* diskList() const { return m_diskList; }
    plat::NSButton* resizeButton() const { return m_resizeButton; }

    void viewDidLoad() override;

    // Actions "resetDelta:", "onResizePressed:", "quitPressed:",
    // "checkLatestPressed:".
    void resetDelta(plat::NSObject* sender);
    void onResizePressed(plat::NSObject* sender);
    void quitPressed(plat::NSObject* sender);
    void checkLatestPressed(plat::NSObject* sender);

    void applyTheme();
    void interfaceThemeUpdated() override { applyTheme(); }

    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) override;
    void observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                const plat::NSKeyValueChange& change, void* context) override;

private:
    plat::NSWindow* currentWindow();
    // Commits a size typed and not yet committed in either box; false when
    // one is no size.
    bool commitTypedSizes();
    void unmounted(const std::shared_ptr<LkDisk>& disk, int64_t delta, bool released);
    void confirm(const std::shared_ptr<LkDisk>& disk, int64_t delta);
    void confirmed(const std::shared_ptr<LkDisk>& disk, int64_t delta);
    void start(const std::shared_ptr<LkDisk>& disk, int64_t delta);

    ColoredView* m_backgroundView = nullptr;
    LkResizeView* m_resizeView = nullptr;
    plat::NSTextField* m_explanationLabel = nullptr;
    plat::NSTextField* m_headerLabel = nullptr;
    plat::NSPopUpButton* m_diskList = nullptr;
    plat::NSButton* m_resizeButton = nullptr;
    plat::NSTextField* m_volumesLabel = nullptr;
    bool m_isAPFS = false;
    bool m_busy = false;
    LkDiskList m_disks;
    int64_t m_selectedDiskIndex = 0;
    int m_kvoContext = 0;
    plat::NSColor m_textColor = plat::NSColor::controlTextColor();
    bool m_observingBar = false;
    bool m_observingTheme = false;
    // Answers that come after the screen is gone find this expired.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

// A disk's title in the chooser: its disk name, else its left BSD name.
std::string diskTitle(const LkDisk& disk);

// The product's page about APFS support.
std::string apfsSupportURL();

}  // namespace app
