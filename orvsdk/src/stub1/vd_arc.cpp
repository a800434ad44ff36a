#include "vd_arc.h"

#include <new>

#include "core/api/rwblock.h"

ExtDriveList* g_VDList = nullptr;

api::IDeviceRWBlock* ExtDriveList::GetDrive(uint32_t index) const {
    return index < m_drives.size() ? m_drives[index].block : nullptr;
}

void ExtDriveList::RemoveDrive(api::IDeviceRWBlock* block) {
    for (auto it = m_drives.begin(); it != m_drives.end(); ++it) {
        if (it->block != block) {
            continue;
        }
        if (--it->references == 0) {
            m_drives.erase(it);
            block->Destroy();
        }
        return;
    }
}

void ExtDriveList::Destroy() {
    while (!m_drives.empty()) {
        Drive d = m_drives.back();
        m_drives.pop_back();
        d.block->Destroy();
    }
    delete this;
}

ExtDriveList* CreateExtDriveList() {
    return new (std::nothrow) ExtDriveList();
}

namespace VD_Arc {

namespace {
bool g_itemRefsCache = false;
}  // namespace

void VD_Arc_VDArcList_Clear(bool, CModelRoot*) {
    // No virtual-drive archive is opened by this engine yet: the list holds
    // no image block.
}

void VD_Arc_VDArcList_SetItemRefsCache(bool on) {
    g_itemRefsCache = on;
}

}  // namespace VD_Arc

namespace VD_ArcSuppSync {

void VD_ArcSuppSync_Lock_CloseVDArcLocks() {}

}  // namespace VD_ArcSuppSync
