#include "app/shell/resize_view_controller.h"

#include <QString>
#include <utility>
#include "app/shell/screen_background.h"

#include "app/shell/invalid_disk_view_controller.h"
#include "app/shell/main_window_controller.h"
#include "app/shell/mount_lock_controller.h"
#include "app/system_operations.h"
#include "appkit/ns_formatters.h"
#include "appkit/ns_popup_button.h"
#include "appkit/ns_text_field.h"

namespace app {
namespace {

std::string Bytes(uint64_t bytes) {
    return plat::NSByteCountFormatter::stringFromByteCount(
        static_cast<int64_t>(bytes), plat::NSByteCountFormatter::CountStyle::Decimal);
}

}  // namespace

std::string diskTitle(const LkDisk& disk) {
    if (LkText name = disk.diskName(); name && !name->empty()) {
        return *name;
    }
    return disk.leftBSDName().value_or(std::string());
}

ResizeViewController::ResizeViewController(LkDiskList disks, size_t selectedIndex)
    : plat::NSViewController("ResizeViewController"),
      m_disks(std::move(disks)),
      m_selectedIndex(selectedIndex < m_disks.size() ? selectedIndex : 0) {
    defineOutlet("diskList", &m_diskList);
    defineOutlet("volumesLabel", &m_volumesLabel);
    defineKey("volumesText", [this] { return QVariant(QString::fromStdString(m_volumesText)); });
    defineKey("isBusy", [this] { return QVariant(m_busy); });
    defineKey("canResize", [this] { return QVariant(!m_busy && !m_disks.empty()); });
    defineAction("diskSelected:", [this](plat::NSObject* sender) { diskSelected(sender); });
    defineAction("resizePressed:", [this](plat::NSObject* sender) { resizePressed(sender); });
}

ResizeViewController::~ResizeViewController() = default;

std::set<std::string> ResizeViewController::keyPathsForValuesAffectingValueForKey(
    const std::string& key) {
    if (key == "canResize") {
        return {"isBusy"};
    }
    return plat::NSViewController::keyPathsForValuesAffectingValueForKey(key);
}

void ResizeViewController::viewDidLoad() {
    if (m_diskList != nullptr) {
        std::vector<std::string> titles;
        for (const auto& disk : m_disks) {
            titles.push_back(diskTitle(*disk));
        }
        m_diskList->removeAllItems();
        m_diskList->addItemsWithTitles(titles);
        if (!m_disks.empty()) {
            m_diskList->selectItemAtIndex(static_cast<long>(m_selectedIndex));
        }
    }
    selectDisk(m_selectedIndex);
}

void ResizeViewController::diskSelected(plat::NSObject* /*sender*/) {
    if (m_diskList == nullptr || m_diskList->indexOfSelectedItem() < 0) {
        return;
    }
    const auto index = static_cast<size_t>(m_diskList->indexOfSelectedItem());
    if (index < m_disks.size() && m_disks[index]->hasBadLayout()) {
        // Its partition tables disagree: it must be repaired first.
        mainWindowController().showContent(
            std::make_shared<InvalidDiskViewController>(m_disks, index));
        return;
    }
    selectDisk(index);
}

void ResizeViewController::selectDisk(size_t index) {
    if (index >= m_disks.size()) {
        changeValueForKey("volumesText", [&] { m_volumesText.clear(); });
        return;
    }
    m_selectedIndex = index;
    const LkDisk& disk = *m_disks[index];
    const std::string text =
        disk.leftName().value_or(std::string()) + ": " + Bytes(disk.leftSize()) + "    " +
        disk.rightName().value_or(std::string()) + ": " + Bytes(disk.rightSize());
    changeValueForKey("volumesText", [&] { m_volumesText = text; });
}

void ResizeViewController::setBusy(bool busy) {
    if (busy == m_busy) {
        return;
    }
    changeValueForKey("isBusy", [&] { m_busy = busy; });
    mainWindowController().updateBusyState();
}

void ResizeViewController::resizePressed(plat::NSObject* /*sender*/) {
    if (m_busy || m_selectedIndex >= m_disks.size()) {
        return;
    }
    std::shared_ptr<LkDisk> disk = m_disks[m_selectedIndex];
    const std::string bsdName = disk->rightBSDName().value_or(std::string());
    if (bsdName.empty()) {
        startResize(disk);
        return;
    }
    // The Boot Camp volume must not be in use while it is resized.
    setBusy(true);
    std::weak_ptr<bool> alive = m_alive;
    unmountDisk(bsdName, UnmountDiskOptions(), [this, alive, disk](plat::DADissenterRef dissenter) {
        // The screen may have been replaced while the unmount ran.
        if (alive.expired()) {
            return;
        }
        setBusy(false);
        if (dissenter == nullptr) {
            startResize(disk);
            return;
        }
        // In use: the user may retry, force it or give up.
        plat::NSWindow* window = isViewLoaded() ? view()->window() : nullptr;
        MountLockController::show(disk->rightBSDName().value_or(std::string()),
                                  disk->rightName().value_or(std::string()), window,
                                  [this, alive, disk] {
                                      if (!alive.expired()) {
                                          startResize(disk);
                                      }
                                  });
    });
}

void ResizeViewController::startResize(const std::shared_ptr<LkDisk>& disk) {
    mainWindowController().startOperation(LkOperation::resize(disk, 0));
}

void ResizeViewController::interfaceThemeUpdated() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    applyScreenBackground(*this, theme);
    if (m_volumesLabel != nullptr) {
        m_volumesLabel->setTextColor(theme.labelColor());
    }
}

}  // namespace app
