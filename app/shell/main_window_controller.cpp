/*
 * Drives the main window from attaching the helper to the result of an operation. Disk requests go
 * through waitForIdleHelper, which answers at once, attaches a client, or stores the request until
 * helperStateChanged sees an idle helper with a disk list. Operations go through startOperation;
 * the helper's busy state then brings up the progress screen, and setResult or an undelivered
 * command ends in finishOperation, which picks what to show. Screens are swapped through
 * showContent, and their optional interfaces are found by dynamic_cast. Deferred blocks reach the
 * controller through a weak pointer to m_self.
 */
#include "app/shell/main_window_controller.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/events/event_logger.h"
#include "app/service/support_links.h"
#include "app/shell/app_delegate.h"
#include "app/shell/approve_full_disk_access_view_controller.h"
#include "app/shell/battery_message_controler.h"
#include "app/shell/create_recovery_disk_controller.h"
#include "app/shell/eula_view_controller.h"
#include "app/shell/helper_log_archive.h"
#include "app/shell/intro_view_controller.h"
#include "app/shell/invalid_disk_view_controller.h"
#include "app/shell/kext_approval_view_controller.h"
#include "app/shell/larkspan_mode_selector.h"
#include "app/shell/no_bootcamp_view_controller.h"
#include "app/shell/no_quitting_controller.h"
#include "app/shell/progress_view_controller.h"
#include "app/shell/recovery_fail_controller.h"
#include "app/shell/recovery_success_controller.h"
#include "app/shell/recovery_success_modal_controller.h"
#include "app/shell/resize_view_controller.h"
#include "app/shell/result_view_controller.h"
#include "app/shell/screen_protocols.h"
#include "app/shell/wait_view_controller.h"
#include "app/system_operations.h"
#include "app/ui/colored_view.h"
#include "app/ui/system_info.h"
#include "appkit/ns_application.h"
#include "appkit/ns_bundle.h"
#include "appkit/ns_font.h"
#include "appkit/ns_progress_indicator.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_workspace.h"
#include "cf/cf_string.h"
#include "dispatch/dispatch.h"
#include "kext/kext_manager.h"
#include "mcom/lk_protocol.h"
#include "mcom/system_version.h"

namespace app {

namespace {

constexpr char kKextIdentifier[] = "com.veridan-software.tarvex.kext";
constexpr char kStartupDiskPane[] = "file:///System/Library/PreferencePanes/StartupDisk.prefPane";

// Diagnostic lines go out at once: tests and support read them live.
void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The running system's (major, minor); (-1, -1) when unknown.
mcom::SystemVersion RunningSystem() {
    return mcom::currentSystemVersion();
}

bool AtLeast(const mcom::SystemVersion& running, int major, int minor) {
    return mcom::compareSystemVersions(running, mcom::SystemVersion{major, minor}) >= 0;
}

bool Below(const mcom::SystemVersion& running, int major, int minor) {
    return mcom::compareSystemVersions(running, mcom::SystemVersion{major, minor}) < 0;
}

std::string Localized(const char* key) {
    return plat::NSLocalizedString(key);
}

// The text shown for a command that never reached the helper.
std::string UndeliveredText(int32_t code) {
    if (code == kLkBadArgument) {
        return Localized("The request was not sent: its values are outside the disk's limits.");
    }
    if (code == kLkHelperGone) {
        return Localized("The request was not sent: the helper is no longer running.");
    }
    // Zero is what startOperation passes when there is no client at all; a command that returns 0
    // counts as delivered and never gets here.
    if (code == 0) {
        return Localized("The request was not sent: the helper is not connected.");
    }
    std::string text = Localized("The helper refused the request (code CODE).");
    const std::string number = std::to_string(code);
    // The number goes in after the lookup, so the key stays constant for translation: code 5 gives
    // "(code 5)". A translation without the word CODE is shown unchanged.
    if (size_t at = text.find("CODE"); at != std::string::npos) {
        text.replace(at, 4, number);
    }
    return text;
}

// An idle client has a disk list once an idle state with its header came.
bool HasDiskList(const LkHelperClient& client) {
    // One snapshot is taken and held, so all the tests below look at the same state, data and
    // disks even if the client moves on.
    std::shared_ptr<const LkHelperSnapshot> s = client.snapshot();
    return s->state == kStateIdle && s->stateData &&
           s->stateData->size() >= sizeof(lkStateHeader) && s->disks;
}

}  // namespace

// Hands the helper client's events to the main window while it exists.
class MainWindowClientDelegate : public LkHelperClientDelegate {
public:
    explicit MainWindowClientDelegate(MainWindowController* owner) : m_owner(owner) {}
    // Called from the controller's destructor. The client may hold this object longer than the
    // controller lives, and after this call its events end here.
    void forget() { m_owner = nullptr; }
    void helperStateChanged(uint32_t state) override {
        if (m_owner) {
            m_owner->helperStateChanged(state);
        }
    }
    void setProgress(uint32_t percent) override {
        if (m_owner) {
            m_owner->setProgress(percent);
        }
    }
    void setResult(plat::CFErrorRef error) override {
        if (m_owner) {
            m_owner->setResult(error);
        }
    }
    void showPolicyWarning() override {
        if (m_owner) {
            m_owner->showPolicyWarning();
        }
    }

private:
    // Not owned; null once forget() has run, which is why each event tests it first.
    MainWindowController* m_owner;
};

// Runs as an argument of the base class constructor, before any member of the controller exists,
// so it must not use one. The style mask has no resizable bit, so the user cannot drag the window
// to another size.
plat::NSWindow* MainWindowController::makeWindow() {
    const plat::NSRect rect = plat::NSMakeRect(600, 300, 700, 500);
    auto* window =
        new plat::NSWindow(rect, plat::NSWindowStyleMaskTitled | plat::NSWindowStyleMaskClosable |
                                     plat::NSWindowStyleMaskMiniaturizable |
                                     plat::NSWindowStyleMaskUnifiedTitleAndToolbar);
    // The title is hidden; the window system still names the window.
    window->setTitle(Localized("ProductName"));
    window->setTitleVisibility(plat::NSWindowTitleVisibility::hidden);
    window->setTitlebarAppearsTransparent(true);
    window->setFrame(rect, false);
    // Replaces the 600, 300 origin given above; of that rectangle only the 700 by 500 size lasts.
    window->center();
    return window;
}

// m_self is a shared box around the raw this pointer. Deferred blocks keep a weak pointer to the
// box and give up when it cannot be locked. Locking keeps the box alive, not the controller, so a
// block has to lock and use the pointer within one turn and must not store what it got.
MainWindowController::MainWindowController()
    : plat::NSWindowController(makeWindow()),
      m_self(std::make_shared<MainWindowController*>(this)),
      m_clientDelegate(std::make_shared<MainWindowClientDelegate>(this)),
      m_batteryMessageController(std::make_unique<BatteryMessageControler>()) {
    defineKey("isBusy", [this] { return QVariant(m_isBusy); });
    defineKey("canShowFeedback", [] { return QVariant(true); });
    // The mode selector sends this action and the next by name, so the strings have to match those
    // set in modeSelector().
    defineAction("showResizeView:", [this](plat::NSObject* sender) { showResizeView(sender); });
    defineAction("showCreateRecoveryView:",
                 [this](plat::NSObject* sender) { showCreateRecoveryView(sender); });
    defineAction("supportPressed:", [this](plat::NSObject* sender) { supportPressed(sender); });

    plat::NSWindow* w = window();
    w->setDelegate(this);
    m_toolbar = std::make_unique<plat::NSToolbar>(toolbarIdentifier);
    // The delegate goes in before the toolbar reaches the window, so that a first request for
    // items already finds it.
    m_toolbar->setDelegate(this);
    w->setToolbar(m_toolbar.get());

    std::weak_ptr<MainWindowController*> self = m_self;
    m_diedToken = plat::NSNotificationCenter::defaultCenter().addObserverForName(
        kLkHelperDiedNotification, nullptr, plat::dispatch_get_main_queue(),
        [self](const plat::NSNotification& note) {
            auto owner = self.lock();
            if (!owner) {
                return;
            }
            // A client dropped for a re-attach may go later: only the
            // attached one's death counts.
            MainWindowController* c = *owner;
            // A notification without an object is taken as the attached client's death; one from
            // any other object is ignored, also while no client is attached.
            if (note.object != nullptr && note.object != c->m_helperClient.get()) {
                return;
            }
            c->helperDied();
        });
    AppPreferences::shared().addThemeUpdateObserver(this);
}

MainWindowController::~MainWindowController() {
    AppPreferences::shared().removeThemeUpdateObserver(this);
    plat::NSNotificationCenter::defaultCenter().removeObserver(m_diedToken);
    m_clientDelegate->forget();
    // The client is shared and may outlive the controller, so it is detached here, but only if its
    // delegate is still this controller's own.
    if (m_helperClient && m_helperClient->delegate() == m_clientDelegate) {
        m_helperClient->setDelegate(nullptr);
    }
    // Members are destroyed before the base class that holds the window. The window has raw
    // pointers to this controller, the toolbar and the current screen, so they are cleared while
    // all three still exist.
    if (plat::NSWindow* w = window()) {
        w->setDelegate(nullptr);
        w->setToolbar(nullptr);
        w->setContentViewController(nullptr);
    }
    m_self.reset();
}

// ---- Start and helper attach

void MainWindowController::start() {
    // Loading the kext may block, so it is done on a background queue, and the helper is attached
    // only after that, back on the main queue. The window is shown without waiting for either.
    std::weak_ptr<MainWindowController*> self = m_self;
    plat::dispatch_async(plat::dispatch_get_global_queue(plat::QOS_CLASS_DEFAULT, 0), [self] {
        const mcom::SystemVersion running = RunningSystem();
        // True from 10.13 up to, but not including, 11.0: 10.15 loads the kext, 10.12 and 11.0 do
        // not.
        if (AtLeast(running, 10, 13) && Below(running, 11, 0)) {
            plat::CFStringRef id = plat::CFStringCreateWithCString(nullptr, kKextIdentifier,
                                                                   plat::kCFStringEncodingUTF8);
            (void)plat::KextManagerLoadKextWithIdentifier(id, nullptr);
            // The string came from a Create function, so it is owned here and must be released.
            // The result of the load is ignored on purpose: the start goes on either way.
            plat::CFRelease(id);
        }
        plat::dispatch_async(plat::dispatch_get_main_queue(), [self] {
            auto owner = self.lock();
            if (!owner) {
                return;
            }
            Say("Starting helper");
            std::weak_ptr<MainWindowController*> inner = owner;
            (*owner)->waitForIdleHelper([inner](const LkDiskList&) {
                auto o = inner.lock();
                if (!o) {
                    return;
                }
                // The disk list itself is not used; the request only serves to get here once the
                // helper is idle. The language is sent before the first screen appears.
                MainWindowController* c = *o;
                if (c->m_helperClient) {
                    const std::string language =
                        plat::NSBundle::mainBundle()
                            ? plat::NSBundle::mainBundle()->preferredLocalization()
                            : std::string("en");
                    c->m_helperClient->setEngineLocale(language);
                }
                c->showStartScreen();
            });
        });
    });
    m_batteryMessageController->setParentWindow(window());
    if (plat::NSWindow* w = window()) {
        w->makeKeyAndOrderFront(nullptr);
    }
}

void MainWindowController::closeClient() {
    if (m_helperClient) {
        m_helperClient->closeClient();
    }
}

// Runs the request with the disk list, now or later. With a client in state 1 that has a list, it
// runs before this method returns and no Wait screen is shown. With a client in another state it
// is stored for helperStateChanged. With no client it travels with the attach and comes back
// through attachHandled. A request made while an attach is already running is dropped, and the one
// that attach carries stays.
void MainWindowController::waitForIdleHelper(DiskListRequest request) {
    if (m_helperClient) {
        if (m_helperClient->state() == 1) {
            if (HasDiskList(*m_helperClient)) {
                request(*m_helperClient->disks());
                return;
            }
            // Must be cleared before the call below: that call then finds no client and takes the
            // attach branch. With the client still set it would come back to this point without
            // end.
            m_helperClient.reset();
            Say("Reattaching client...");
            waitForIdleHelper(std::move(request));
            return;
        }
        // One pending request: a newer one replaces it.
        m_idleCompletion = std::move(request);
    } else if (!m_attaching) {
        // Set before the attach begins, since attachHandled clears it; this keeps a second request
        // from starting a second attach.
        m_attaching = true;
        std::weak_ptr<MainWindowController*> self = m_self;
        LkHelperClient::attachToHelper(
            [self, request = std::move(request)](std::shared_ptr<LkHelperClient> client) {
                if (auto owner = self.lock()) {
                    (*owner)->attachHandled(std::move(client), request);
                }
            });
    }
    // Stored, attached for, or dropped: the Wait screen meanwhile.
    if (!std::dynamic_pointer_cast<WaitViewController>(m_content)) {
        // A Wait screen already up is kept rather than replaced by a new one.
        showContent(std::make_shared<WaitViewController>());
    }
}

void MainWindowController::attachHandled(std::shared_ptr<LkHelperClient> client,
                                         DiskListRequest request) {
    // Without a client the request is lost, which does no harm to the flow because the alert ends
    // the application.
    if (!client) {
        m_attaching = false;
        showTerminatingAlert(Localized("Failed to attach to helper"), {});
        return;
    }
    // Cleared before waitForIdleHelper is called again. If the new client is idle but has no disk
    // list, that method attaches once more, and with the flag still set it would drop the request
    // instead.
    m_attaching = false;
    m_helperClient = client;
    // The delegate has to be in place before the request is stored, because the stored request is
    // run from the idle state the delegate passes on.
    client->setDelegate(m_clientDelegate);
    waitForIdleHelper(std::move(request));
}

// ---- Screens

void MainWindowController::showStartScreen() {
    // The agreement comes first, then the introduction, then the disks; a screen is chosen from
    // the preferences alone, so calling this again after one of them changes moves on to the next
    // step.
    AppPreferences& prefs = AppPreferences::shared();
    if (!prefs.agreementAccepted()) {
        showContent(std::make_shared<EULAViewController>());
    } else if (prefs.showIntro()) {
        showContent(std::make_shared<IntroViewController>());
    } else {
        showResizeView(nullptr);
    }
}

void MainWindowController::showResizeView(plat::NSObject*) {
    modeSelector()->selectLeft();
    AppPreferences& prefs = AppPreferences::shared();
    // Tested here as well as in showStartScreen, because the mode selector's left side calls this
    // method directly.
    if (!prefs.agreementAccepted()) {
        showContent(std::make_shared<EULAViewController>());
        return;
    }
    if (AtLeast(RunningSystem(), 13, 0)) {
        if (!m_helperClient) {
            // Without a client the answer is unknown. Emptying it also makes
            // showCreateRecoveryView leave the content alone until the helper has been asked
            // again.
            m_fullDiskAccessRequired.reset();
            return;
        }
        // Asked afresh on each visit from system 13 on, so access granted in the meantime is
        // noticed. On older systems the value comes from helperStateChanged.
        m_fullDiskAccessRequired = m_helperClient->fullDiskAccessRequired();
        if (*m_fullDiskAccessRequired && !prefs.skipFullDiskAccessCheck()) {
            showContent(std::make_shared<ApproveFullDiskAccessViewController>());
            return;
        }
    }
    std::weak_ptr<MainWindowController*> self = m_self;
    // The block may run before waitForIdleHelper returns or many turns later, so it goes through
    // the weak pointer like the other deferred ones.
    waitForIdleHelper([self](const LkDiskList& disks) {
        if (auto owner = self.lock()) {
            (*owner)->showDiskList(disks);
        }
    });
}

// Chooses between three screens. No disks gives the Boot Camp notice. Otherwise the first disk
// with a usable layout is preselected, and the whole list goes along: with three disks of which
// only the first has a bad layout, the resize screen opens at index 1. If every layout is bad, the
// invalid disk screen opens at index 0.
void MainWindowController::showDiskList(const LkDiskList& disks) {
    if (disks.empty()) {
        if (EventLogger* logger = EventLogger::shared()) {
            logger->logNoSupportedConfiguration(m_helperClient ? m_helperClient->bootCampStatus()
                                                               : 0);
        }
        showContent(std::make_shared<NoBootcampViewController>());
        return;
    }
    for (size_t i = 0; i < disks.size(); ++i) {
        if (!disks[i]->hasBadLayout()) {
            showContent(std::make_shared<ResizeViewController>(disks, i));
            return;
        }
    }
    showContent(std::make_shared<InvalidDiskViewController>(disks, 0));
}

void MainWindowController::showCreateRecoveryView(plat::NSObject*) {
    modeSelector()->selectRight();
    // Empty until the helper has been asked, by an idle state or by showResizeView; until then the
    // content stays as it is.
    if (!m_fullDiskAccessRequired) {
        return;
    }
    if (*m_fullDiskAccessRequired && !AppPreferences::shared().skipFullDiskAccessCheck()) {
        showContent(std::make_shared<ApproveFullDiskAccessViewController>());
        return;
    }
    // The Option key counts as it was at the last flagsChanged, not as it is when the screen is
    // used.
    showContent(std::make_shared<CreateRecoveryDiskController>(m_altPressed));
}

void MainWindowController::showContent(std::shared_ptr<plat::NSViewController> screen) {
    plat::NSWindow* w = window();
    if (!screen || w == nullptr) {
        return;
    }
    // A window takes on the size of its content controller's view, so the view is given the
    // window's size first; otherwise the window could change size with each screen.
    screen->view()->setFrame(plat::NSRect{{0, 0}, w->contentSize()});
    // The window gets a raw pointer and m_content is the owner, so the window is switched to the
    // new screen before the old one is let go.
    w->setContentViewController(screen.get());
    // The screen before may be running the action that replaced it.
    if (std::shared_ptr<plat::NSViewController> old = std::exchange(m_content, screen)) {
        // The empty block does nothing but hold the old screen until a later turn of the main
        // queue.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [old] {});
    }
    // Has to follow the change of m_content, since it passes the theme to the screen found there.
    interfaceThemeUpdated();
}

// ---- Busy state, sheets, window events

void MainWindowController::updateBusyState() {
    // Busy is the starting assumption, and each test may only lift or restore it. No client, a
    // state other than 1, or a sheet about to begin leaves it true. An idle helper with no sheet
    // attached clears it, and then the current screen may still claim to be busy.
    bool busy = true;
    plat::NSWindow* w = window();
    if (m_helperClient && m_helperClient->state() == 1 && !m_willBeginSheet) {
        busy = w != nullptr && w->attachedSheet() != nullptr;
    }
    if (!busy) {
        if (auto* screen = dynamic_cast<BusyController*>(m_content.get())) {
            busy = screen->isBusy();
        }
    }
    setIsBusy(busy);
}

void MainWindowController::setIsBusy(bool busy) {
    // The member is assigned inside the change block so that observers of "isBusy" are told of it;
    // setting m_isBusy directly would leave them with the old value.
    changeValueForKey("isBusy", [this, busy] { m_isBusy = busy; });
    modeSelector()->setEnabled(!m_isBusy);
    if (plat::NSWindow* w = window()) {
        w->setStandardWindowButtonEnabled(plat::NSWindowButton::close, !m_isBusy);
    }
}

void MainWindowController::windowWillBeginSheet(plat::NSWindow*) {
    // Covers the time from this announcement until the window reports the sheet as attached, when
    // attachedSheet() alone would still say there is none.
    m_willBeginSheet = true;
    updateBusyState();
}

void MainWindowController::windowDidEndSheet(plat::NSWindow*) {
    m_willBeginSheet = false;
    updateBusyState();
}

// Preferences may have changed while another window was key, so a screen that depends on them is
// told to read them again.
void MainWindowController::windowDidBecomeKey(plat::NSWindow*) {
    if (auto* screen = dynamic_cast<PreferencesObserver*>(m_content.get())) {
        screen->preferencesChanged();
    }
}

void MainWindowController::flagsChanged(const plat::NSEvent& event) {
    // Only remembered here; showCreateRecoveryView passes it to the screen it makes.
    m_altPressed = (event.modifierFlags & plat::NSEventModifierFlagOption) != 0;
}

// ---- Toolbar and theme

LarkspanModeSelector* MainWindowController::modeSelector() {
    // Made on first use, because the theme, the busy state and the toolbar may each ask for it
    // first. Two pointers refer to it: m_ownedModeSelector owns it until a toolbar item takes it
    // over, while m_modeSelector stays as the plain pointer used from then on. It must therefore
    // not be deleted while the controller is in use.
    if (m_modeSelector == nullptr) {
        m_ownedModeSelector = std::make_unique<LarkspanModeSelector>(
            Localized("Resize Volumes"), Localized("Create Bootable Media"),
            plat::NSMakeRect(0, 0, 460, 20));
        m_modeSelector = m_ownedModeSelector.get();
        m_modeSelector->setOutletName("modeSelector");
        m_modeSelector->setRightAction("showCreateRecoveryView:");
        m_modeSelector->setLeftAction("showResizeView:");
        m_modeSelector->setTarget(this);
        // Starts from the stored busy state, so a selector made during busy time is not enabled by
        // mistake.
        m_modeSelector->setEnabled(!m_isBusy);
    }
    return m_modeSelector;
}

std::vector<std::string> MainWindowController::toolbarAllowedItemIdentifiers(plat::NSToolbar*) {
    return {toolbarItemIdentifier, recoveryCaptionIdentifier};
}

std::vector<std::string> MainWindowController::toolbarDefaultItemIdentifiers(plat::NSToolbar*) {
    // One of the two items is shown, the mode selector or the plain product name; equal flexible
    // spaces on both sides keep it in the middle.
    const char* middle = showsModeToolbarItem() ? toolbarItemIdentifier : recoveryCaptionIdentifier;
    return {plat::NSToolbarFlexibleSpaceItemIdentifier, middle,
            plat::NSToolbarFlexibleSpaceItemIdentifier};
}

std::unique_ptr<plat::NSToolbarItem> MainWindowController::toolbarItemForItemIdentifier(
    plat::NSToolbar*, const std::string& identifier, bool) {
    auto item = std::make_unique<plat::NSToolbarItem>(identifier);
    if (identifier == toolbarItemIdentifier) {
        // Called only to make sure the selector exists. Ownership then passes to the item and can
        // do so once: a later request for the same identifier gets an item without a view.
        modeSelector();
        if (m_ownedModeSelector) {
            item->setView(m_ownedModeSelector.release());
        }
    } else if (identifier == recoveryCaptionIdentifier) {
        std::unique_ptr<plat::NSTextField> caption =
            plat::NSTextField::labelWithString(Localized("ProductName"));
        caption->setEditable(false);
        caption->setBordered(false);
        caption->setDrawsBackground(false);
        caption->setOutletName("caption");
        caption->sizeToFit();
        item->setView(caption.release());
    }
    return item;
}

// Runs both as the observer of theme changes and from showContent, so a new screen gets the
// current theme without asking for it.
void MainWindowController::interfaceThemeUpdated() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    if (plat::NSWindow* w = window()) {
        w->setBackgroundColor(theme.toolbarBackground());
    }
    modeSelector()->setIsLight(theme.isLightTheme());
    if (auto* screen = dynamic_cast<InterfaceThemeUpdateObserver*>(m_content.get())) {
        screen->interfaceThemeUpdated();
    }
}

// ---- Helper events

void MainWindowController::helperStateChanged(uint32_t state) {
    if (plat::NSWindow* w = window()) {
        w->setStandardWindowButtonEnabled(plat::NSWindowButton::close, state != kStateBusy);
    }
    if (state == kStateBusy) {
        // A helper that is busy without an operation started here, such as one finishing earlier
        // work, leaves the current screen in place.
        if (m_currentOperation && m_currentProgress) {
            showContent(std::make_shared<ProgressViewController>(*m_currentOperation,
                                                                 m_currentProgress.get()));
        }
    } else if (state == kStateIdle) {
        if (!m_helperClient) {
            return;
        }
        // These answers are kept for later: showCreateRecoveryView reads the first, and the sheet
        // shown after making media reads the second.
        m_fullDiskAccessRequired = m_helperClient->fullDiskAccessRequired();
        m_canSetBootable = m_helperClient->canSetBootable();
        std::shared_ptr<const LkDiskList> disks = m_helperClient->disks();
        if (EventLogger* logger = EventLogger::shared()) {
            // The system disk: the one whose macOS side "/" is mounted from.
            std::shared_ptr<const LkDisk> systemDisk;
            std::string root = SystemInfo::rootDevice();
            // Disk names are kept without the directory, so "/dev/disk1s2" is cut by the 5
            // characters of "/dev/" to "disk1s2" before the comparison. An empty root matches no
            // disk.
            if (root.rfind("/dev/", 0) == 0) {
                root = root.substr(5);
            }
            for (const auto& disk : *disks) {
                if (disk->leftBSDName() && !root.empty() && *disk->leftBSDName() == root) {
                    systemDisk = disk;
                    break;
                }
            }
            logger->logLaunch(m_helperClient->bitLockerFound(), m_helperClient->APFSFound(),
                              *m_fullDiskAccessRequired, systemDisk, m_helperClient->windowsType());
        }
        // An idle state without a disk list leaves the request stored for the next one.
        if (m_idleCompletion && HasDiskList(*m_helperClient)) {
            DiskListRequest request = std::move(m_idleCompletion);
            // A moved-from std::function has no defined content, so it is emptied by hand. This
            // happens before the request runs, because the request may itself store a new one.
            m_idleCompletion = nullptr;
            LkDiskList list = *disks;
            // Runs on a later turn, after the busy state, the current screen and the menu below
            // have been brought up to date. The block has its own copy of the list and does not
            // depend on the client.
            plat::dispatch_async(plat::dispatch_get_main_queue(),
                                 [request, list] { request(list); });
        }
    } else {
        Say("waiting...");
    }
    // Comes after any change of screen above, since the current screen has a say in the busy
    // state.
    updateBusyState();
    m_batteryMessageController->setClientState(state);
    if (auto* screen = dynamic_cast<StateObserver*>(m_content.get())) {
        screen->stateChanged(state);
    }
    if (AppDelegate* delegate = AppDelegate::shared()) {
        delegate->updateMenuItems();
    }
}

void MainWindowController::showPolicyWarning() {
    plat::NSWindow* w = window();
    if (w == nullptr) {
        return;
    }
    auto sheet = std::make_shared<plat::NSWindowController>(
        new plat::NSWindow(plat::NSRect{}, plat::NSWindowStyleMaskTitled));
    auto screen = std::make_shared<KextApprovalViewController>();
    sheet->window()->setContentSize(screen->view()->frame().size);
    sheet->window()->setContentViewController(screen.get());
    // The window and the sheet have only raw pointers to these two, so the lists keep them alive.
    // They are not removed again, as any answer to this sheet ends the application.
    m_sheets.push_back(sheet);
    m_sheetScreens.push_back(screen);
    w->beginSheet(sheet->window(), [](plat::NSModalResponse) { NSApp->terminate(nullptr); });
}

void MainWindowController::helperDied() {
    Say("helper did die...");
    // Set before the alert, whose answer quits the application: resizeInProgress then returns
    // false and no longer reports a resize that cannot go on.
    m_helperGone = true;
    std::string informative;
    // Only an unfinished resize or repair gets the advice to start again. Making media or choosing
    // the boot disk leaves the text empty, as does a death after the result has come in.
    if (m_currentOperation && !m_operationFinished) {
        if (m_currentOperation->kind == LkOperation::Kind::resize) {
            informative = Localized(
                "The resize was interrupted. Start the application again to let the helper "
                "finish it.");
        } else if (m_currentOperation->kind == LkOperation::Kind::fixLayout) {
            informative = Localized(
                "The repair was interrupted. Start the application again to let the helper "
                "finish it.");
        }
    }
    showTerminatingAlert(Localized("Helper crashed."), informative);
}

void MainWindowController::showTerminatingAlert(const std::string& message,
                                                const std::string& informative) {
    // The first alert wins and the flag is never cleared, so a failed attach followed by a helper
    // death shows one alert, not two.
    if (m_terminatingAlertShown) {
        return;
    }
    m_terminatingAlertShown = true;
    auto alert = std::make_shared<plat::NSAlert>();
    alert->setMessageText(message);
    alert->setInformativeText(informative);
    plat::NSWindow* w = window();
    // A sheet already up (the wait sheet, a question) gives way.
    if (w != nullptr && w->attachedSheet() != nullptr) {
        w->endSheet(w->attachedSheet(), plat::NSModalResponseAbort);
    }
    m_alert = alert;
    alert->beginSheetModalForWindow(w, [alert](plat::NSModalResponse) {
        // The alert's own completion block holds the alert; this keeps it alive until that block
        // has returned.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [alert] {});
        NSApp->terminate(nullptr);
    });
}

// ---- Sheets and logs

std::function<void()> MainWindowController::showWaitSheet(const std::string& text,
                                                          plat::NSWindow* parent) {
    // Puts up a sheet with a spinner and returns the function that takes it down. If the sheet
    // cannot begin, the returned function does nothing, so callers can call it without a test. It
    // holds weak pointers only: it still ends the sheet when the controller is gone, and does
    // nothing once the sheet has been freed.
    constexpr double kWidth = 400;
    constexpr double kHeight = 110;
    auto sheet = std::make_shared<plat::NSWindow>(plat::NSMakeRect(0, 0, kWidth, kHeight),
                                                  plat::NSWindowStyleMaskTitled);
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    auto* content = new ColoredView(plat::NSMakeRect(0, 0, kWidth, kHeight));
    content->setShouldAllowVibrancy(true);
    content->setBackgroundColor(theme.sheetContentColor());
    // Frames here are from the top left; the layout is given from the
    // bottom left.
    auto* spinner = new plat::NSProgressIndicator(plat::NSMakeRect(182, kHeight - 54 - 36, 36, 36));
    spinner->setStyle(plat::NSProgressIndicatorStyle::spinning);
    spinner->setOutletName("spinner");
    content->addSubview(spinner);
    spinner->startAnimation(nullptr);
    // A bottom edge of 10 and a height of 32 in a 110 high sheet give 110 - 10 - 32 = 68 from the
    // top; the spinner above lies at 110 - 54 - 36 = 20.
    auto* label = new plat::NSTextField(plat::NSMakeRect(20, kHeight - 10 - 32, 360, 32));
    label->setBordered(false);
    label->setSelectable(false);
    label->setEditable(false);
    label->setAlignment(plat::NSTextAlignment::center);
    label->setStringValue(text.empty() ? Localized("Processing, please wait…") : text);
    label->setDrawsBackground(false);
    label->setFont(plat::NSFontSystemFontOfSize(
        plat::NSFontSystemFontSizeForControlSize(plat::NSControlSize::regular)));
    label->setOutletName("message");
    content->addSubview(label);
    sheet->setContentView(content);
    sheet->setAppearance(theme.sheetAppearance());
    plat::NSWindow* on = parent != nullptr ? parent : window();
    if (on == nullptr || !on->beginSheet(sheet.get(), nullptr)) {
        return [] {};
    }
    // Kept only after the sheet has begun, so a refused one is freed on return.
    m_waitSheets.push_back(sheet);
    std::weak_ptr<MainWindowController*> self = m_self;
    std::weak_ptr<plat::NSWindow> weakSheet = sheet;
    return [self, weakSheet] {
        std::shared_ptr<plat::NSWindow> s = weakSheet.lock();
        if (!s) {
            return;
        }
        if (plat::NSWindow* p = s->sheetParent()) {
            p->endSheet(s.get());
        }
        if (auto owner = self.lock()) {
            auto& kept = (*owner)->m_waitSheets;
            // The local pointer still holds the sheet here, so erasing it from the list does not
            // free it yet.
            kept.erase(std::remove(kept.begin(), kept.end(), s), kept.end());
        }
        // Freed once the caller's turn is over.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [s] {});
    };
}

void MainWindowController::saveHelperLogs(
    const std::string& path, std::function<void(std::optional<std::string> error)> completion) {
    // The client is copied on the main thread and the background block never touches the
    // controller, which may be gone before the archive is written. The completion comes back on
    // the main queue.
    std::shared_ptr<LkHelperClient> client = m_helperClient;
    plat::dispatch_async(
        plat::dispatch_get_global_queue(plat::QOS_CLASS_DEFAULT, 0), [client, path, completion] {
            LogArchiveWriter write;
            // Without a client the writer stays empty, and saveHelperLogArchive is still called
            // with it.
            if (client) {
                write = [client](const std::string& at) { return client->saveLogs(at); };
            }
            std::optional<std::string> error = saveHelperLogArchive(path, write);
            plat::dispatch_async(plat::dispatch_get_main_queue(), [completion, error] {
                if (completion) {
                    completion(error);
                }
            });
        });
}

void MainWindowController::saveHelperLogs(const std::string& path,
                                          std::function<void()> completion) {
    // The error is dropped: this completion runs alike after success and failure.
    saveHelperLogs(path, [completion](std::optional<std::string>) {
        if (completion) {
            completion();
        }
    });
}

void MainWindowController::support() {
    openSupport();
}

void MainWindowController::supportPressed(plat::NSObject*) {
    support();
}

// Shows a controller's window as a sheet and owns the controller until the sheet has ended. If
// either window is missing, or the sheet cannot begin, nothing is kept.
void MainWindowController::beginSheetAndKeep(
    std::shared_ptr<plat::NSWindowController> controller,
    std::function<void(plat::NSModalResponse)> completion) {
    plat::NSWindow* w = window();
    plat::NSWindow* sheet = controller->window();
    if (w == nullptr || sheet == nullptr) {
        return;
    }
    m_sheets.push_back(controller);
    std::weak_ptr<MainWindowController*> self = m_self;
    const bool begun =
        w->beginSheet(sheet, [self, controller, completion](plat::NSModalResponse response) {
            // Runs before the controller is dropped, so a completion may still read the sheet's
            // choices through a weak pointer, as showRecoveryMediaResult does. It may also begin
            // another sheet; the removal below goes by value, not by position.
            if (completion) {
                completion(response);
            }
            if (auto owner = self.lock()) {
                auto& kept = (*owner)->m_sheets;
                kept.erase(std::remove(kept.begin(), kept.end(), controller), kept.end());
            }
            plat::dispatch_async(plat::dispatch_get_main_queue(), [controller] {});
        });
    if (!begun) {
        m_sheets.pop_back();
    }
}

// ---- Operations

std::string MainWindowController::operationTitle(const LkOperation& operation) {
    switch (operation.kind) {
        case LkOperation::Kind::resize:
            return Localized("Resizing Volumes");
        case LkOperation::Kind::fixLayout:
            return Localized("Repairing Boot Camp Configuration");
        case LkOperation::Kind::createRecoveryDisk:
            return Localized("Creating Bootable Media");
        case LkOperation::Kind::setDiskBootable:
            return Localized("Preparing Bootable Media");
    }
    return {};
}

// Makes the operation current and resets its progress before anything is sent, so that a state or
// percent arriving early already finds them. A nonzero code from the client means the command was
// not delivered; with 0 the result comes later through setResult.
void MainWindowController::startOperation(LkOperation operation) {
    m_currentOperation = std::move(operation);
    m_operationFinished = false;
    // A progress screen still showing was given a raw pointer to this object, so the old one is
    // kept until the next operation starts.
    m_previousProgress = std::move(m_currentProgress);
    m_currentProgress = std::make_unique<plat::NSProgress>(100);
    m_currentProgressStage = 0;
    m_previousRawProgress = 0;
    const LkOperation& o = *m_currentOperation;
    // Media are made in two runs of the helper's percent (the disk, then
    // the recovery system). A resize is one: the helper shows its steps as
    // one run that never drops, so counting it as two left the bar at half.
    m_progressStagesCount = o.kind == LkOperation::Kind::createRecoveryDisk ? 2 : 1;
    if (!m_helperClient) {
        commandNotDelivered(0);
        return;
    }
    int32_t code = 0;
    switch (o.kind) {
        case LkOperation::Kind::resize:
            // A missing disk is reported as a bad argument without calling the helper.
            code = o.disk ? m_helperClient->resizeDisk(*o.disk, o.delta) : kLkBadArgument;
            break;
        case LkOperation::Kind::fixLayout:
            code = o.disk ? m_helperClient->fixLayoutOnDisk(*o.disk) : kLkBadArgument;
            break;
        case LkOperation::Kind::createRecoveryDisk:
            code = m_helperClient->createRecoveryDisk(o.BSDName, Localized("LarkspanSubtitle"),
                                                      Localized("SipUtilitySubtitle"), o.erase);
            break;
        case LkOperation::Kind::setDiskBootable:
            code = m_helperClient->setDiskBootable(o.devicePath);
            break;
    }
    if (code != 0) {
        commandNotDelivered(code);
    }
}

void MainWindowController::commandNotDelivered(int32_t code) {
    LkOperationError error;
    error.domain = kLkErrorDomain;
    error.code = code;
    error.localizedDescription = UndeliveredText(code);
    // Shown on the next turn: the caller is usually the screen's action.
    std::weak_ptr<MainWindowController*> self = m_self;
    // Copied so that the block can compare its kind with the operation that is current by then.
    const std::optional<LkOperation> operation = m_currentOperation;
    plat::dispatch_async(plat::dispatch_get_main_queue(), [self, error, operation] {
        auto owner = self.lock();
        if (!owner) {
            return;
        }
        MainWindowController* c = *owner;
        // Only while that operation is still the current one.
        if (!c->m_currentOperation || c->m_operationFinished || !operation ||
            c->m_currentOperation->kind != operation->kind) {
            return;
        }
        // Takes the same path as a failure reported by the helper, so each kind of operation shows
        // its usual error screen.
        c->finishOperation(error);
    });
}

// Turns the helper's percent into units of 100 across all stages; a percent lower than the one
// before marks the start of the next stage. With two stages each has a share of 50: 80 percent
// gives 40, and a drop to 10 then gives 50 + 5 = 55.
void MainWindowController::setProgress(uint32_t percent) {
    if (!m_currentProgress) {
        return;
    }
    if (percent < m_previousRawProgress) {
        ++m_currentProgressStage;
    }
    m_previousRawProgress = percent;
    const int64_t share = 100 / m_progressStagesCount;
    const auto within = static_cast<int64_t>(double(percent) / 100.0 * double(share));
    m_currentProgress->setCompletedUnitCount(share * m_currentProgressStage + within);
}

// A null error means success and reaches finishOperation as an empty optional.
void MainWindowController::setResult(plat::CFErrorRef error) {
    std::optional<LkOperationError> e;
    if (error != nullptr) {
        e = LkOperationError::fromCFError(error);
    }
    finishOperation(std::move(e));
}

void MainWindowController::finishOperation(std::optional<LkOperationError> error) {
    if (!m_currentOperation) {
        return;
    }
    // Set before any screen changes: from here on a helper death is no longer called an
    // interruption, and an undelivered-command block still waiting gives up. The operation itself
    // is not cleared, which resizeInProgress has to allow for.
    m_operationFinished = true;
    // A copy, because the screens and sheets shown below may lead to a new operation that replaces
    // the member.
    const LkOperation operation = *m_currentOperation;
    EventLogger* logger = EventLogger::shared();
    switch (operation.kind) {
        case LkOperation::Kind::resize:
            if (!error && logger) {
                logger->logSuccessfulResize(operation.delta);
            }
            showContent(std::make_shared<ResultViewController>(operation, error));
            break;
        case LkOperation::Kind::fixLayout:
            showContent(std::make_shared<ResultViewController>(operation, error));
            break;
        case LkOperation::Kind::createRecoveryDisk:
            if (logger) {
                logger->logCreateBootMedia(!error);
            }
            showRecoveryMediaResult(error, operation.BSDName);
            break;
        case LkOperation::Kind::setDiskBootable:
            if (!error) {
                restartAfterBootSelection(operation);
            } else {
                // The medium was made by the operation before this one, so failing to select it
                // still shows the success screen; the Startup Disk pane opens for selecting it by
                // hand.
                showContent(std::make_shared<RecoverySuccessController>());
                plat::NSWorkspace::sharedWorkspace().openURL(kStartupDiskPane);
            }
            break;
    }
}

void MainWindowController::showRecoveryMediaResult(const std::optional<LkOperationError>& error,
                                                   const std::string& devicePath) {
    if (error) {
        auto screen = std::make_shared<RecoveryFailController>();
        screen->setError(error->localizedDescription);
        showContent(screen);
        return;
    }
    // Without an answer from the helper so far, the sheet is told that the disk cannot be made
    // bootable.
    auto sheet = std::make_shared<RecoverySuccessModalController>(m_canSetBootable.value_or(false));
    std::weak_ptr<MainWindowController*> self = m_self;
    std::weak_ptr<RecoverySuccessModalController> weakSheet = sheet;
    // The sheet is held weakly here because beginSheetAndKeep already owns it, and it still does
    // while this block runs.
    beginSheetAndKeep(sheet, [self, weakSheet, devicePath](plat::NSModalResponse) {
        auto owner = self.lock();
        auto s = weakSheet.lock();
        if (!owner || !s) {
            return;
        }
        if (!s->shouldRestart()) {
            (*owner)->showContent(std::make_shared<RecoverySuccessController>());
        } else {
            (*owner)->startOperation(LkOperation::setDiskBootable(devicePath));
        }
    });
}

void MainWindowController::restartAfterBootSelection(const LkOperation& operation) {
    restartComputer();
    std::weak_ptr<MainWindowController*> self = m_self;
    // If the application is still running 60 seconds later, the restart did not take place, and
    // the result screen appears with a default error, which counts as a failure. The factor is 64
    // bits wide because 60,000,000,000 nanoseconds do not fit in 32.
    plat::dispatch_after(plat::dispatch_time(plat::DISPATCH_TIME_NOW, 60 * int64_t(1'000'000'000)),
                         plat::dispatch_get_main_queue(), [self, operation] {
                             if (auto owner = self.lock()) {
                                 (*owner)->showContent(std::make_shared<ResultViewController>(
                                     operation, LkOperationError{}));
                             }
                         });
}

bool MainWindowController::resizeInProgress() const {
    // With the helper gone nothing runs any more: quitting is what is left.
    if (m_helperGone || !m_currentOperation ||
        m_currentOperation->kind != LkOperation::Kind::resize) {
        return false;
    }
    // The operation stays set after it has finished, so the helper's state decides: back in state
    // 1 the resize is over. With no client the state is unknown and counts as still running.
    return !m_helperClient || m_helperClient->state() != 1;
}

void MainWindowController::showNoQuittingSheet() {
    beginSheetAndKeep(std::make_shared<NoQuittingController>(), nullptr);
}

MainWindowController& mainWindowController() {
    // The choice is made on the first call and kept for good, so in the application that call must
    // come after the delegate exists. The delegate's controller belongs to the delegate, and the
    // reference must not be used after the delegate is gone.
    static MainWindowController* controller = [] {
        if (AppDelegate* delegate = AppDelegate::shared()) {
            return &delegate->mainWindowController();
        }
        // A program without the application's delegate (the screen probe,
        // tests) gets a controller of its own, kept to the end.
        return new MainWindowController();
    }();
    return *controller;
}

}  // namespace app
