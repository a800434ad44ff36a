// The sheet that warns while a resize runs on battery power. It watches the
// power source itself, re-checks every 300 s while it is not shown, plays
// the alert sound and brings the application forward when it shows, and
// closes itself when mains power returns. Ticking its box hides it for the
// rest of the run.
//
// The re-check is a main-queue dispatch_after, so that it follows the
// injectable clock; an invalidated period's block finds its generation
// gone and does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/ui/generic_sheet.h"
#include "appkit/ns_button.h"
#include "appkit/ns_window.h"
#include "runloop/runloop.h"

namespace app {

class BatteryMessageControler : public GenericSheet {
public:
    static constexpr double kRecheckSeconds = 300.0;

    BatteryMessageControler();
    ~BatteryMessageControler() override;

    plat::NSWindow* parentWindow() const { return m_parentWindow; }
    // Loads the window first when nobody asked for it yet: the watching
    // starts with the window's load, and a warning with a parent but no
    // watch would never show.
    void setParentWindow(plat::NSWindow* window);
    uint32_t clientState() const { return m_clientState; }
    // Keeps the state and sets the check box from the preference; shows or
    // closes nothing.
    void setClientState(uint32_t state);
    plat::NSButton* checkBox() const { return m_checkBox; }
    void setCheckBox(plat::NSButton* box) { m_checkBox = box; }
    // Observable key "isVisible".
    bool isVisible() const { return m_isVisible; }
    // Whether the re-check period runs.
    bool timerRunning() const { return m_timerGeneration.has_value(); }

    // Where the show test asks whether a resize runs; the main window's
    // resizeInProgress unless set (tests).
    void setResizeInProgressQuery(std::function<bool()> query);

    // Clears the hide preference, starts watching the power source and the
    // re-check period.
    void windowDidLoad() override;
    // The "close:" action: back to watching, with a fresh period.
    void close(plat::NSObject* sender) override;
    // Action "onCheckBoxChanged:".
    virtual void onCheckBoxChanged(plat::NSObject* sender);
    // The period's firing.
    virtual void onBatteryTimer();
    // The power source changed.
    virtual void powerSourceChanged();

    // All of: a parent, not shown, on battery (any estimate but
    // unlimited), helper not idle, a resize running, not hidden.
    bool shouldShow() const;
    void showWarning();

private:
    void setVisible(bool visible);
    void startTimer();
    void invalidateTimer();
    void armTimer(uint64_t generation);
    void syncCheckBox();

    plat::NSWindow* m_parentWindow = nullptr;
    std::optional<uint64_t> m_timerGeneration;
    uint64_t m_nextGeneration = 0;
    bool m_isVisible = false;
    uint32_t m_clientState = 1;
    plat::NSButton* m_checkBox = nullptr;
    plat::CFRunLoopSourceRef m_powerSource = nullptr;
    std::function<bool()> m_resizeInProgress;
    // Blocks and handlers that come after the controller is gone find this
    // expired.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

}  // namespace app
