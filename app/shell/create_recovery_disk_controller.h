// The bootable-media target screen: a strip of the disks that may become
// recovery media, kept current while disks come and go, and Continue, which
// asks whether to keep the disk's data or erase it (or only confirms the
// erase when there is no room to keep it), then has the helper reload its
// engine and, at its next idle state, start the media on that disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/screen_protocols.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_color.h"
#include "appkit/ns_window.h"
#include "cf/cf.h"
#include "diskarb/diskarb.h"
#include "mcom/cf_ref.h"

namespace plat {
class NSButton;
class NSClipView;
}  // namespace plat

namespace app {

class DiskListCollectionView;

class CreateRecoveryDiskController : public plat::NSViewController,
                                     public BusyController,
                                     public StateObserver,
                                     public InterfaceThemeUpdateObserver {
public:
    // A disk of this size or less is not listed.
    static constexpr uint64_t kLargestUnlistedSize = 943'718'400;
    // Keeping the disk's data is offered from this much available space.
    static constexpr uint64_t kSmallestSpaceToKeep = 2'400'000'001;
    static constexpr double kTileWidth = 178;

    explicit CreateRecoveryDiskController(bool enableVirtualDisks);
    // Stops observing and leaves DiskArbitration (what was set up).
    ~CreateRecoveryDiskController() override;

    bool enableVirtualDisks() const { return m_enableVirtualDisks; }

    void viewDidLoad() override;
    // Lists the disks anew off the main thread, unless one is due already
    // or a listing runs (then it runs again once that one ended).
    void reloadDisks();
    // Continue: the question for the selected disk.
    void showConfirmation(plat::NSObject* sender);
    // The whole disk's space outside its partitions, plus the free space
    // of its last partition when that one is mounted; 0 when unknown.
    virtual uint64_t availableSpace(const std::string& bsdName);
    // Busy from now on; the media is started at the helper's next idle
    // state after the engine reload.
    void startCreation(const std::string& bsdName, const std::string& visibleName, bool erase);
    void stateChanged(uint32_t state) override;
    void applyTheme();
    void interfaceThemeUpdated() override { applyTheme(); }
    bool isBusy() const override { return m_busy; }
    void observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                const plat::NSKeyValueChange& change, void* context) override;

    // A disk appeared or went away: one refresh, however many come.
    void disksChanged();

    // A BSD name that can stand after "/dev/": letters and digits only.
    static bool isPlainBSDName(const std::string& name);

    // Outlets and state, for the layout and tests.
    DiskListCollectionView* collectionView() const { return m_collectionView; }
    plat::NSButton* continueButton() const { return m_continueButton; }
    plat::NSClipView* clipView() const { return m_clipView; }
    // Observable keys "textContentColor" and "warningTextColor".
    plat::NSColor textContentColor() const { return m_textContentColor; }
    plat::NSColor warningTextColor() const { return m_warningTextColor; }
    const std::vector<mcom::CFRef<plat::CFDictionaryRef>>& disks() const { return m_disks; }
    bool shouldReload() const { return m_shouldReload; }
    bool hasPendingStart() const { return static_cast<bool>(m_reloadFinished); }
    // Listings started so far.
    int reloadCount() const { return m_reloadCount; }

    // Where the disks and the recovery answer come from: the machine's, or
    // a test's.
    struct Sources {
        std::function<mcom::CFRef<plat::CFArrayRef>(uint32_t options)> copyDisks;
        std::function<bool()> hasRecoveryPartition;
    };
    static void setSourcesForTesting(std::optional<Sources> sources);

private:
    void setBusy(bool busy);
    void updateContinueButton();
    void disksListed(mcom::CFRef<plat::CFArrayRef> disks);
    void setUpDiskArbitration();
    void tearDownDiskArbitration();

    DiskListCollectionView* m_collectionView = nullptr;
    plat::NSButton* m_continueButton = nullptr;
    plat::NSClipView* m_clipView = nullptr;
    plat::NSColor m_textContentColor = plat::NSColor::whiteColor();
    plat::NSColor m_warningTextColor = plat::NSColor::whiteColor();
    std::vector<mcom::CFRef<plat::CFDictionaryRef>> m_disks;
    bool m_enableVirtualDisks = false;
    plat::DASessionRef m_daSession = nullptr;
    bool m_shouldReload = true;
    void* m_daContext = nullptr;
    std::function<void()> m_reloadFinished;
    bool m_busy = false;

    bool m_scheduled = false;
    plat::CFRunLoopRef m_runLoop = nullptr;
    int m_registrations = 0;
    bool m_observingSelection = false;
    int m_reloadCount = 0;
    // Answers that come after the screen is gone find this expired.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

}  // namespace app
