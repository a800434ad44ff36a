#include "app/shell/mount_lock_controller.h"

#include <memory>

#include "app/shell/live_sheets.h"
#include "app/system_operations.h"

namespace app {

namespace {

using Sheets = LiveSheets<MountLockController>;

}  // namespace

MountLockController::MountLockController() : GenericSheet("MountLockController") {
    defineKey(
        "busy", [this] { return QVariant(m_busy); },
        [this](const QVariant& v) { setBusy(v.toBool()); });
    // The layout enables the buttons by this one.
    defineKey("idle", [this] { return QVariant(!m_busy); });
    defineKey("volumeName", [this] { return QVariant(QString::fromStdString(volumeName())); });
    defineAction("retryPressed:", [this](plat::NSObject* sender) { retryPressed(sender); });
    defineAction("unmountPressed:", [this](plat::NSObject* sender) { unmountPressed(sender); });
}

MountLockController::~MountLockController() = default;

void MountLockController::show(const std::string& bsdName, const std::string& volumeName,
                               plat::NSWindow* window, std::function<void()> continuation) {
    auto owned = std::make_unique<MountLockController>();
    MountLockController* sheet = owned.get();
    sheet->setDiskInfo(DiskInfo{bsdName, volumeName});
    plat::NSWindow* sheetWindow = sheet->window();
    if (window == nullptr || sheetWindow == nullptr)
        return;  // nothing shown: the resize does not go on
    Sheets::keep(std::move(owned));
    const bool begun = window->beginSheet(
        sheetWindow,
        [sheet, continuation = std::move(continuation)](plat::NSModalResponse response) {
            // Only a released volume lets the resize go on.
            if (response == plat::NSModalResponseOK && continuation)
                continuation();
            Sheets::releaseLater(sheet);
        });
    if (!begun)
        Sheets::releaseLater(sheet);
}

void MountLockController::setDiskInfo(std::optional<DiskInfo> info) {
    changeValueForKey("volumeName", [&] { m_diskInfo = std::move(info); });
}

void MountLockController::setBusy(bool busy) {
    willChangeValueForKey("idle");
    changeValueForKey("busy", [&] { m_busy = busy; });
    didChangeValueForKey("idle");
}

std::string MountLockController::volumeName() const {
    return m_diskInfo ? m_diskInfo->name : std::string();
}

void MountLockController::attemptUnmount(bool force) {
    if (!m_diskInfo || m_busy)
        return;
    setBusy(true);
    UnmountDiskOptions options = UnmountDiskOptions::remount;
    if (force)
        options.insert(UnmountDiskOptions::force);
    // The sheet outlives the answer: it is released only after its sheet
    // ended, and it ends only here or by Cancel, which a busy sheet keeps
    // from mattering (a late answer then finds the window gone).
    std::weak_ptr<int> alive = m_alive;
    unmountDisk(m_diskInfo->bsdName, options, [this, alive](plat::DADissenterRef dissenter) {
        if (alive.expired())
            return;
        if (dissenter != nullptr) {
            setBusy(false);
            return;
        }
        closeWithResponse(plat::NSModalResponseOK);
    });
}

void MountLockController::retryPressed(plat::NSObject*) {
    attemptUnmount(false);
}

void MountLockController::unmountPressed(plat::NSObject*) {
    attemptUnmount(true);
}

}  // namespace app
