/*
 * Runs the screen where the user picks a disk, divides its space between two volumes and starts
 * the resize. The layout reads its state through observable keys, and the bar's "canResize" and
 * "delta" are observed and passed on as this screen's "canResize" and "volumesText". A press on
 * Resize goes through onResizePressed, unmounted, confirm, confirmed and start, each handing on
 * the disk and delta taken at the press. Steps that finish later hold a weak pointer to m_alive
 * and stop quietly once it has expired.
 */
#include "app/shell/resize_view_controller.h"

#include <syslog.h>

#include <QString>
#include <QStringList>
#include <utility>

#include "app/service/support_links.h"
#include "app/shell/invalid_disk_view_controller.h"
#include "app/shell/lk_resize_controls_view.h"
#include "app/shell/lk_resize_view.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/mount_lock_controller.h"
#include "app/shell/resize_confirmation_controller.h"
#include "app/shell/screen_background.h"
#include "app/system_operations.h"
#include "app/ui/colored_view.h"
#include "app/ui/system_info.h"
#include "appkit/ns_application.h"
#include "appkit/ns_button.h"
#include "appkit/ns_formatters.h"
#include "appkit/ns_popup_button.h"
#include "appkit/ns_text_field.h"
#include "dispatch/dispatch.h"
#include "mcom/system_version.h"

namespace app {
namespace {

// Time Machine keeps local snapshots from 10.13 on; they pin the blocks a
// shrink must move. An unknown version counts as recent.
bool SnapshotsToRemove() {
    const mcom::SystemVersion running = mcom::currentSystemVersion();
    // 10.12 compares below and gives false, while 10.13 itself counts. In the installer
    // environment the answer is false whatever the version.
    return mcom::compareSystemVersions(running, mcom::SystemVersion{10, 13}) >= 0 &&
           !SystemInfo::isOSInstallEnvironment();
}

std::string Bytes(uint64_t bytes) {
    // Decimal units, so 1 GB is 1,000,000,000 bytes.
    return plat::NSByteCountFormatter::stringFromByteCount(
        static_cast<int64_t>(bytes), plat::NSByteCountFormatter::CountStyle::Decimal);
}

}  // namespace

std::string diskTitle(const LkDisk& disk) {
    // A missing name and an empty one are treated alike: the left volume's BSD name stands in, and
    // the title is empty if that is missing too.
    if (LkText name = disk.diskName(); name && !name->empty()) {
        return *name;
    }
    return disk.leftBSDName().value_or(std::string());
}

std::string apfsSupportURL() {
    return "https://www.veridan-software.com/larkspan/apfs-support";
}

ResizeViewController::ResizeViewController(LkDiskList disks, size_t selectedIndex)
    : plat::NSViewController("ResizeViewController"),
      m_disks(std::move(disks)),
      m_selectedDiskIndex(static_cast<int64_t>(selectedIndex)) {
    // An empty list is logged and construction goes on. disk() then answers null, which keeps
    // canResize false.
    if (m_disks.empty()) {
        syslog(LOG_ERR, "Empty disks list in ResizeViewController");
    }
    LkResizeView::registerForLayouts();
    defineOutlet("resizeView", &m_resizeView);
    defineOutlet("explanationLabel", &m_explanationLabel);
    defineOutlet("headerLabel", &m_headerLabel);
    defineOutlet("diskList", &m_diskList);
    defineOutlet("resizeButton", &m_resizeButton);
    defineOutlet("volumesLabel", &m_volumesLabel);
    defineKey("disks", [this] {
        QStringList titles;
        // The titles are made afresh at each read, in the order of m_disks, so a position in this
        // list is a valid selectedDiskIndex.
        for (const auto& d : m_disks) {
            titles << QString::fromStdString(diskTitle(*d));
        }
        return QVariant(titles);
    });
    // A write through the key takes the same path as a direct call, including the switch to the
    // repair screen for a bad layout.
    defineKey(
        "selectedDiskIndex", [this] { return QVariant(qlonglong(m_selectedDiskIndex)); },
        [this](const QVariant& v) { setSelectedDiskIndex(v.toLongLong()); });
    defineKey("disk", [this] { return lkDiskToVariant(disk()); });
    defineKey("volumesText", [this] { return QVariant(QString::fromStdString(volumesText())); });
    defineKey("isAPFS", [this] { return QVariant(m_isAPFS); });
    defineKey(
        "busy", [this] { return QVariant(m_busy); },
        [this](const QVariant& v) { setBusy(v.toBool()); });
    defineKey("canResize", [this] { return QVariant(canResize()); });
    // The layout enables and hides by these.
    defineKey("idle", [this] { return QVariant(!m_busy); });
    defineKey("apfsHidden", [this] { return QVariant(!m_isAPFS); });
    defineKey("textColor", [this] { return QVariant::fromValue(m_textColor); });
    defineAction("resetDelta:", [this](plat::NSObject* sender) { resetDelta(sender); });
    defineAction("onResizePressed:", [this](plat::NSObject* sender) { onResizePressed(sender); });
    defineAction("quitPressed:", [this](plat::NSObject* sender) { quitPressed(sender); });
    defineAction("checkLatestPressed:",
                 [this](plat::NSObject* sender) { checkLatestPressed(sender); });
    if (std::shared_ptr<LkDisk> selected = disk()) {
        m_isAPFS = selected->isAPFSContainer();
    }
}

ResizeViewController::~ResizeViewController() {
    // Both registrations happen in viewDidLoad, so a controller whose view was not loaded has
    // nothing to take back. The flags matter because removing a key observer that was not
    // registered is an error in AppKit.
    if (m_observingTheme) {
        AppPreferences::shared().removeThemeUpdateObserver(this);
    }
    if (m_observingBar && m_resizeView != nullptr) {
        m_resizeView->removeObserver(this, "canResize", &m_kvoContext);
        m_resizeView->removeObserver(this, "delta", &m_kvoContext);
    }
}

std::set<std::string> ResizeViewController::keyPathsForValuesAffectingValueForKey(
    const std::string& key) {
    if (key == "disk") {
        return {"selectedDiskIndex"};
    }
    if (key == "volumesText") {
        return {"selectedDiskIndex"};
    }
    // These two are this screen's own inputs. The bar's share in "canResize" and "volumesText"
    // arrives through observeValueForKeyPath instead, as it belongs to another object.
    if (key == "canResize") {
        return {"busy", "selectedDiskIndex"};
    }
    if (key == "idle") {
        return {"busy"};
    }
    return plat::NSViewController::keyPathsForValuesAffectingValueForKey(key);
}

std::shared_ptr<LkDisk> ResizeViewController::disk() const {
    // With three disks the indexes 0 to 2 pass, while -1 and 3 give null. The sign is tested
    // before the cast to an unsigned type.
    if (m_selectedDiskIndex < 0 || static_cast<uint64_t>(m_selectedDiskIndex) >= m_disks.size()) {
        return nullptr;
    }
    std::shared_ptr<LkDisk> chosen = m_disks[static_cast<size_t>(m_selectedDiskIndex)];
    // A disk with a bad layout counts as no disk at all, so whatever builds on disk() shows
    // nothing for it and offers no resize.
    if (!chosen || chosen->hasBadLayout()) {
        return nullptr;
    }
    return chosen;
}

bool ResizeViewController::canResize() const {
    // A record whose limits contradict each other is shown, never sent.
    return !m_busy && disk() != nullptr && m_resizeView != nullptr && m_resizeView->canResize();
}

void ResizeViewController::setSelectedDiskIndex(int64_t index) {
    // The index is stored before it is checked. One out of range therefore leaves no disk selected
    // rather than the previous one, and observers are told in either case.
    changeValueForKey("selectedDiskIndex", [&] { m_selectedDiskIndex = index; });
    if (index < 0 || static_cast<uint64_t>(index) >= m_disks.size()) {
        return;
    }
    if (m_disks[static_cast<size_t>(index)]->hasBadLayout()) {
        // Its partition tables disagree: it must be repaired first.
        mainWindowController().showContent(
            std::make_shared<InvalidDiskViewController>(m_disks, static_cast<size_t>(index)));
    }
}

void ResizeViewController::setBusy(bool busy) {
    // Observers of "idle" and "canResize" are told as well, since both are listed as depending on
    // "busy".
    changeValueForKey("busy", [&] { m_busy = busy; });
    if (m_resizeView != nullptr) {
        std::shared_ptr<LkDisk> selected = disk();
        // The bar is locked during work on an APFS container and stays free for other disks. With
        // m_busy false the argument is false for any disk, so the same call also unlocks it.
        m_resizeView->setLocked(m_busy && selected && selected->isAPFSContainer());
    }
    // Comes after the flag has changed, so the main window finds the new state if it asks.
    mainWindowController().updateBusyState();
}

void ResizeViewController::viewDidLoad() {
    plat::NSViewController::viewDidLoad();
    // The background is the view itself; it is no outlet, so the controls'
    // accessible paths start at their own outlets ("resizeView/slider").
    m_backgroundView = dynamic_cast<ColoredView*>(view());
    if (m_diskList != nullptr) {
        m_diskList->removeAllItems();
        for (const auto& d : m_disks) {
            m_diskList->addItemWithTitle(diskTitle(*d));
        }
        // The layout's binding set the index before the titles were there.
        m_diskList->selectItemAtIndex(static_cast<long>(m_selectedDiskIndex));
    }
    if (m_resizeView != nullptr) {
        // Observed first: the disk set below changes the bar's answers.
        m_resizeView->addObserver(this, "canResize", plat::NSKeyValueObservingOptionNew,
                                  &m_kvoContext);
        m_resizeView->addObserver(this, "delta", plat::NSKeyValueObservingOptionNew, &m_kvoContext);
        // Tells the destructor that both observers are in place and must be removed.
        m_observingBar = true;
        // The binding carries later changes of the selection to the bar, and the direct call after
        // it makes sure the bar has the starting disk now.
        m_resizeView->bind("disk", this, "disk");
        m_resizeView->setDisk(disk());
    }
    // The layout's bindings read these before the bar had its disk.
    willChangeValueForKey("canResize");
    // Nothing changes between the two calls. They are there to make whoever observes the key read
    // it again.
    didChangeValueForKey("canResize");
    willChangeValueForKey("volumesText");
    didChangeValueForKey("volumesText");
    m_observingTheme = true;
    AppPreferences::shared().addThemeUpdateObserver(this);
}

void ResizeViewController::observeValueForKeyPath(const std::string& keyPath,
                                                  plat::NSObject* object,
                                                  const plat::NSKeyValueChange& change,
                                                  void* context) {
    // The address of m_kvoContext marks the registrations made by this class. Changes with another
    // context belong to the base class and are passed on.
    if (context == &m_kvoContext) {
        // The bar's answers are part of this screen's own.
        const std::string key = keyPath == "delta" ? "volumesText" : "canResize";
        // The value is worked out when it is read, so announcing the key is enough and there is
        // nothing to store.
        willChangeValueForKey(key);
        didChangeValueForKey(key);
        return;
    }
    plat::NSViewController::observeValueForKeyPath(keyPath, object, change, context);
}

void ResizeViewController::resetDelta(plat::NSObject* /*sender*/) {
    if (m_resizeView != nullptr) {
        // The bar's "delta" is observed, so this also refreshes the sizes in volumesText.
        m_resizeView->setDelta(0);
    }
}

std::string ResizeViewController::volumesText() const {
    std::shared_ptr<LkDisk> shown = disk();
    if (!shown) {
        return {};
    }
    uint64_t left = shown->leftSize();
    uint64_t right = shown->rightSize();
    // The bar's sizes include the change not yet carried out, but they count only while the bar
    // holds this very disk. Just after a new selection it may still hold the one before, and the
    // disk's own sizes are used then.
    if (m_resizeView != nullptr && m_resizeView->disk() == shown) {
        left = m_resizeView->leftSize();
        right = m_resizeView->rightSize();
    }
    return shown->leftName().value_or(std::string()) + ": " + Bytes(left) + "    " +
           shown->rightName().value_or(std::string()) + ": " + Bytes(right);
}

// Takes over sizes typed into the two boxes and answers false if either text is no size.
// m_resizeView must not be null; onResizePressed checks that before the call. Both boxes are
// handled even when the first one fails, so each can show its own error.
bool ResizeViewController::commitTypedSizes() {
    bool valid = true;
    for (LkResizeControlsView* box :
         {m_resizeView->leftVolumeControls(), m_resizeView->rightVolumeControls()}) {
        if (box == nullptr || box->sizeField() == nullptr) {
            continue;
        }
        const std::string text = box->sizeField()->stringValue();
        // The box's size printed in its own locale equals the text when the user left it alone.
        // Parsing it back could replace the exact byte count with the rounded figure on display.
        if (text == formatDecimalGigabytes(box->volumeSize(), box->locale())) {
            continue;  // nothing typed
        }
        const std::optional<ParsedGigabytes> parsed = parseDecimalGigabytes(text, box->locale());
        if (!parsed || parsed->kind != ParsedGigabytes::Kind::bytes) {
            valid = false;
        }
        // Called for a refused text too, because it is the box that tells the user what is wrong.
        box->sizeFieldDidChange(box->sizeField());
    }
    return valid;
}

plat::NSWindow* ResizeViewController::currentWindow() {
    // Asking isViewLoaded first avoids loading the layout merely to learn that there is no window.
    return isViewLoaded() ? view()->window() : nullptr;
}

void ResizeViewController::onResizePressed(plat::NSObject* /*sender*/) {
    if (m_busy) {
        return;  // one sequence at a time
    }
    // Set before the checks, so each early return below has to clear it again.
    setBusy(true);
    std::shared_ptr<LkDisk> chosen = disk();
    // The bar is asked directly, because this class's own canResize() answers false while busy is
    // set.
    if (!chosen || m_resizeView == nullptr || !m_resizeView->canResize()) {
        setBusy(false);
        return;
    }
    // Return presses Resize while a size box may hold a typed size: it
    // counts as committed. A text that is no size is refused there (the
    // box shows why) and stops the sequence, so that nothing is confirmed
    // on a size the user did not see.
    if (!commitTypedSizes()) {
        setBusy(false);
        return;
    }
    // This value, not a later one, is what the resize uses.
    const int64_t delta = m_resizeView->delta();
    // Without a window no question could be put to the user, so the sequence stops before the
    // volume is unmounted.
    if (currentWindow() == nullptr) {
        setBusy(false);
        return;
    }
    // The callback may run after this controller is gone. It holds `this` as a bare pointer and
    // may use it only once the weak pointer proves to be valid.
    std::weak_ptr<int> alive = m_alive;
    // It is the right volume that is unmounted. Holding `chosen` as a shared pointer keeps the
    // disk record alive until the sequence ends, even if the selection changes meanwhile.
    unmountDisk(chosen->rightBSDName().value_or(std::string()), UnmountDiskOptions(),
                [this, alive, chosen, delta](plat::DADissenterRef dissenter) {
                    if (alive.expired()) {
                        return;
                    }
                    // Disk Arbitration reports a refusal through a dissenter, so a null one means
                    // the volume was released.
                    unmounted(chosen, delta, dissenter == nullptr);
                });
}

void ResizeViewController::unmounted(const std::shared_ptr<LkDisk>& chosen, int64_t delta,
                                     bool released) {
    // Cleared first, so the paths that return early below do not leave the screen busy.
    setBusy(false);
    if (released) {
        confirm(chosen, delta);
        return;
    }
    plat::NSWindow* window = currentWindow();
    if (window == nullptr) {
        return;
    }
    // In use: the user may retry, force it or give up.
    std::weak_ptr<int> alive = m_alive;
    MountLockController::show(chosen->rightBSDName().value_or(std::string()),
                              chosen->rightName().value_or(std::string()), window,
                              [this, alive, chosen, delta] {
                                  if (!alive.expired()) {
                                      confirm(chosen, delta);
                                  }
                              });
}

void ResizeViewController::confirm(const std::shared_ptr<LkDisk>& chosen, int64_t delta) {
    // Asked for again, because the view may have left its window while the unmount was running.
    plat::NSWindow* window = currentWindow();
    if (window == nullptr) {
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    ResizeConfirmationController::show(
        window, [this, alive, chosen, delta](plat::NSModalResponse response) {
            // Declined: nothing starts; the volume stays unmounted.
            if (response != plat::NSModalResponseOK || alive.expired()) {
                return;
            }
            // Reached with an OK answer and a living controller; the disk and delta are still
            // those of the press.
            confirmed(chosen, delta);
        });
}

void ResizeViewController::confirmed(const std::shared_ptr<LkDisk>& chosen, int64_t delta) {
    if (!SnapshotsToRemove()) {
        start(chosen, delta);
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    // Finishes on a thread of its own; whatever came of it, the resize goes on.
    removeLocalSnapshots([this, alive, chosen, delta] {
        // The callback arrives on another thread, while start works with the main window. The
        // check of `alive` is made inside the main queue block, right before the use, and not on
        // the worker thread, where the controller could still go away in between.
        plat::dispatch_async(plat::dispatch_get_main_queue(), [this, alive, chosen, delta] {
            if (!alive.expired()) {
                start(chosen, delta);
            }
        });
    });
}

void ResizeViewController::start(const std::shared_ptr<LkDisk>& chosen, int64_t delta) {
    mainWindowController().startOperation(LkOperation::resize(chosen, delta));
}

void ResizeViewController::quitPressed(plat::NSObject* /*sender*/) {
    NSApp->terminate(nullptr);
}

void ResizeViewController::checkLatestPressed(plat::NSObject* /*sender*/) {
    openSupportURL(apfsSupportURL());
}

void ResizeViewController::applyTheme() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    applyScreenBackground(*this, theme);
    // Goes through the key so that labels bound to "textColor" follow. The views below have no
    // such binding here and are coloured one by one, each only if it is there.
    changeValueForKey("textColor", [&] { m_textColor = theme.labelColor(); });
    if (m_explanationLabel != nullptr) {
        m_explanationLabel->setTextColor(theme.subCaptionColor());
    }
    if (m_resizeView != nullptr) {
        m_resizeView->setLabelColor(theme.labelColor());
    }
    if (m_backgroundView != nullptr) {
        m_backgroundView->setBackgroundColor(theme.backgroundColor());
        m_backgroundView->setCustomFontSmoothingBackgroundColor(
            theme.fontSmoothingBackgroundColor());
    }
}

}  // namespace app
