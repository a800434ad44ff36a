// The root of the tree: one disk item per device, then the groups of the
// volume managers found across the devices.
#pragma once

#include <cstdint>

#include "fdisk/disk_item.h"

namespace fdisk {

class CDynGroups;
class CLvmVgs;
class CVmfsVols;

class CComputerItem final : public CItem {
public:
    using CItem::CItem;
    ~CComputerItem() override;

    uint32_t ItemType() const override { return FDISK_ITEM_COMPUTER; }
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override;
    api::Result GetInfo(FDISK_ITEM* info) override;
    // The computer has no siblings.
    IFDiskItem* GetNext() override { return nullptr; }
    IFDiskItem* GetPrev() override { return nullptr; }

    // The devices must outlive the item (the manager's own array).
    api::Result BuildTree(api::IDeviceRWBlock** devices, uint32_t count);

    // Replaces a disk item after its disk was given another scheme; the new
    // item takes the old one's place among the children.
    // With `layout` the new item is built from it, not from what the disk
    // holds (a conversion whose table the caller writes later).
    api::Result ChangeDiskType(api::IDeviceRWBlock* device, CItem* oldDisk, uint32_t diskIndex,
                               const api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr);
    // Adds a basic disk item for a disk that is no longer dynamic.
    // With `layout` (of the disk's MBR or GPT style) the basic item is built
    // from it, not from what the disk holds.
    api::Result ChangeLdmDiskType(api::IDeviceRWBlock* device, CItem* ldmDisk, uint32_t diskIndex,
                                  const api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr);

    // The metadata ranges on one disk: its partition tables, then what the
    // volume managers keep there.
    api::Result GetFdiskExtents(uint32_t diskIndex, FDISK_EXTENTS* extents, uint32_t capacity);

    const FDISK_COMPUTER_INFO& Counters() const { return m_counters; }
    CDynGroups* LdmModel() const { return m_ldm; }
    CLvmVgs* LvmModel() const { return m_lvm; }
    CVmfsVols* VmfsModel() const { return m_vmfs; }

private:
    // Makes the item of one disk (before `before`, or last) and builds its
    // children. *made tells whether the tree got one.
    api::Result AddDiskItem(api::IDeviceRWBlock* device, uint32_t index,
                            const api::DISK_INFORMATION& info,
                            api::DRIVE_LAYOUT_INFORMATION_EX* layout, CItem* before, bool* made);
    void CloseModels();
    void CountStyle(uint32_t style, int delta);

    api::IDeviceRWBlock** m_devices = nullptr;
    CDynGroups* m_ldm = nullptr;
    CLvmVgs* m_lvm = nullptr;
    CVmfsVols* m_vmfs = nullptr;
    FDISK_COMPUTER_INFO m_counters{};
};

// Whether a disk's layout looks like a dynamic disk or could become one.
bool IsLdmCandidate(const api::DRIVE_LAYOUT_INFORMATION_EX* layout, api::IBaseLog* log);

}  // namespace fdisk
