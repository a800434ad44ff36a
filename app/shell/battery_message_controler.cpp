/*
 * Decides when to warn about a resize on battery power and runs the warning sheet. Loading the
 * window starts two triggers, the power source's notification and a repeating timer, and both ask
 * shouldShow before showWarning. While the sheet is up the timer is off; closing it by either
 * route clears the visible flag and starts a fresh period. Timer blocks can't be cancelled, so a
 * generation number tells the current period from stale ones.
 */
#include "app/shell/battery_message_controler.h"

#include "app/shell/main_window_controller.h"
#include "appkit/ns_sound.h"
#include "appkit/ns_workspace.h"
#include "dispatch/dispatch.h"
#include "iokit/io_power_sources.h"

namespace app {

namespace {

void powerSourceCallback(void* context) {
    static_cast<BatteryMessageControler*>(context)->powerSourceChanged();
}

bool onUnlimitedPower() {
    return plat::IOPSGetTimeRemainingEstimate() == plat::kIOPSTimeRemainingUnlimited;
}

}  // namespace

BatteryMessageControler::BatteryMessageControler() : GenericSheet("BatteryMessageControler") {
    defineKey("isVisible", [this] { return QVariant(m_isVisible); });
    defineOutlet("checkBox", &m_checkBox);
    defineAction("onCheckBoxChanged:",
                 [this](plat::NSObject* sender) { onCheckBoxChanged(sender); });
}

BatteryMessageControler::~BatteryMessageControler() {
    // The power source names this object as its context.
    if (m_powerSource != nullptr) {
        // Invalidating takes the source off the run loop, so no callback can reach the destroyed
        // object; the release then gives up the reference that the Create call returned.
        plat::CFRunLoopSourceInvalidate(m_powerSource);
        plat::CFRelease(m_powerSource);
    }
}

void BatteryMessageControler::setResizeInProgressQuery(std::function<bool()> query) {
    m_resizeInProgress = std::move(query);
}

void BatteryMessageControler::setParentWindow(plat::NSWindow* window) {
    if (window != nullptr && !isWindowLoaded())
        this->window();
    m_parentWindow = window;
}

void BatteryMessageControler::setClientState(uint32_t state) {
    m_clientState = state;
    syncCheckBox();
}

void BatteryMessageControler::syncCheckBox() {
    if (m_checkBox != nullptr)
        m_checkBox->setState(AppPreferences::shared().hideBatteryWarning()
                                 ? plat::NSControlStateValueOn
                                 : plat::NSControlStateValueOff);
}

void BatteryMessageControler::windowDidLoad() {
    GenericSheet::windowDidLoad();
    // Hiding the warning lasts for one run only.
    AppPreferences::shared().setHideBatteryWarning(false);
    m_powerSource = plat::IOPSNotificationCreateRunLoopSource(&powerSourceCallback, this);
    if (m_powerSource != nullptr)
        plat::CFRunLoopAddSource(plat::CFRunLoopGetCurrent(), m_powerSource, kCFRunLoopDefaultMode);
    startTimer();
}

bool BatteryMessageControler::shouldShow() const {
    // The visible flag keeps a second trigger from starting the sheet again while it is up.
    if (m_parentWindow == nullptr || m_isVisible)
        return false;
    if (onUnlimitedPower())
        return false;
    if (m_clientState == 1)
        return false;
    // Asked late on purpose: without a parent, on mains power or in client state 1 the main window
    // controller is not reached.
    const bool resizing =
        m_resizeInProgress ? m_resizeInProgress() : mainWindowController().resizeInProgress();
    if (!resizing)
        return false;
    return !AppPreferences::shared().hideBatteryWarning();
}

void BatteryMessageControler::showWarning() {
    if (m_parentWindow == nullptr)
        return;
    if (plat::NSSound* sound = plat::NSSound::soundNamed("Basso"))
        sound->play();
    plat::NSRunningApplication::currentApplication().activate();
    // The flag goes up before the sheet begins; the two ways out, a refused sheet and the end
    // handler, take it down again.
    setVisible(true);
    invalidateTimer();
    // The preference may have changed since the box was last set, so it is read again for each
    // showing.
    syncCheckBox();
    plat::NSWindow* sheet = window();
    if (sheet == nullptr)
        return;
    // Closing left the theme's observers; showing again joins them (which
    // applies the theme at once).
    AppPreferences::shared().addThemeUpdateObserver(this);
    std::weak_ptr<int> alive = m_alive;
    // The handler can run after close() has already done the same two steps; setVisible and
    // startTimer then change nothing, so observers hear of it once and no second timer starts.
    const bool begun = m_parentWindow->beginSheet(sheet, [this, alive](plat::NSModalResponse) {
        if (alive.expired())
            return;
        setVisible(false);
        startTimer();
    });
    if (!begun) {
        // Another sheet holds the window: keep watching.
        setVisible(false);
        startTimer();
    }
}

void BatteryMessageControler::close(plat::NSObject* sender) {
    setVisible(false);
    startTimer();
    GenericSheet::close(sender);
}

void BatteryMessageControler::onCheckBoxChanged(plat::NSObject*) {
    // Ticking only stores the preference, which shouldShow reads next time; the sheet that is up
    // stays up.
    if (m_checkBox != nullptr)
        AppPreferences::shared().setHideBatteryWarning(m_checkBox->state() ==
                                                       plat::NSControlStateValueOn);
}

void BatteryMessageControler::onBatteryTimer() {
    if (shouldShow())
        showWarning();
}

void BatteryMessageControler::powerSourceChanged() {
    // With the sheet up and still on battery, this falls through to shouldShow, which refuses
    // because of the visible flag.
    if (m_isVisible && onUnlimitedPower()) {
        close(this);
        return;
    }
    if (shouldShow())
        showWarning();
}

void BatteryMessageControler::setVisible(bool visible) {
    if (visible != m_isVisible)
        changeValueForKey("isVisible", [&] { m_isVisible = visible; });
}

void BatteryMessageControler::startTimer() {
    // A running period is left alone, so repeated calls neither extend it nor add a second chain
    // of blocks.
    if (m_timerGeneration)
        return;
    // Numbers are never reused. If period 1 is invalidated and period 2 started, the block still
    // queued for 1 finds 2 and returns.
    m_timerGeneration = ++m_nextGeneration;
    armTimer(*m_timerGeneration);
}

void BatteryMessageControler::invalidateTimer() {
    m_timerGeneration.reset();
}

void BatteryMessageControler::armTimer(uint64_t generation) {
    std::weak_ptr<int> alive = m_alive;
    plat::dispatch_after(
        plat::dispatch_time(plat::DISPATCH_TIME_NOW, int64_t(kRecheckSeconds * 1e9)),
        plat::dispatch_get_main_queue(), [this, alive, generation] {
            // The alive test must come first: once the controller is gone, its generation can't be
            // read.
            if (alive.expired() || m_timerGeneration != generation)
                return;
            // Repeating: the next period starts with this firing.
            armTimer(generation);
            // If this shows the warning, the generation is reset and the block queued just above
            // will do nothing when its time comes.
            onBatteryTimer();
        });
}

}  // namespace app
