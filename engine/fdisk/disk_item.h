// What every disk item of the tree keeps about its disk, filled by the
// computer item when it makes the item.
#pragma once

#include <cstdint>

#include "fdisk/item.h"

namespace fdisk {

class CComputerItem;

class CDiskItem : public CItem {
public:
    using CItem::CItem;

    // The disk's device, its index in the manager's array and description.
    void SetDisk(api::IDeviceRWBlock* device, uint32_t diskIndex,
                 const api::DISK_INFORMATION& info);

    // Builds the children from the disk's extended layout.
    virtual api::Result BuildTree(api::DRIVE_LAYOUT_INFORMATION_EX* layout) = 0;
    // Adds the ranges of the disk's partition tables.
    virtual api::Result GetFdiskExtents(FDISK_EXTENTS* extents, uint32_t capacity) = 0;

    api::IDeviceRWBlock* GetDiskRWBlock() override { return m_device; }

    api::IDeviceRWBlock* Device() const { return m_device; }
    uint32_t DiskIndex() const { return m_diskIndex; }
    const api::DISK_INFORMATION& DiskInfo() const { return m_disk; }
    uint32_t Shift() const { return m_shift; }
    uint64_t SectorSize() const { return uint64_t{1} << m_shift; }
    uint64_t DiskBytes() const { return m_disk.totalSectors << m_shift; }
    uint64_t CylinderSize() const { return m_cylinderSize; }
    uint64_t TrackSize() const { return m_trackSize; }

protected:
    // After the disk was given another scheme: the computer item above, if
    // any, replaces this item by one of the new kind (the caller holds a
    // reference, as the item leaves the tree here).
    // With `layout` the computer builds the new item from it.
    api::Result HandOverToComputer(const api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr);
    // The refresh of an item whose disk may have been given a table of
    // another scheme past the library (a whole table written at once): the
    // item then hands over to the computer, else `refresh` runs.
    template <class Refresh>
    api::Result RefreshOrHandOver(uint32_t style, Refresh refresh) {
        if (!HoldsOtherScheme(style)) {
            return refresh();
        }
        AddRef();  // the item leaves the tree; the caller's call still runs
        const api::Result rc = HandOverToComputer();
        Release();
        return rc;
    }
    bool HoldsOtherScheme(uint32_t style);
    // Answers GET_INFO (the first `infoSize` bytes), GET_MODIFIED,
    // GET_DISK_NUMBER, GET_SECTOR_SIZE and GET_EXTENTS, which every disk
    // item answers alike; false for any other code.
    bool AnswerCommon(uint32_t code, void* out, size_t outSize, size_t* returned, size_t infoSize,
                      api::Result* rc);

    api::IDeviceRWBlock* m_device = nullptr;
    uint32_t m_diskIndex = 0;
    api::DISK_INFORMATION m_disk{};
    uint32_t m_shift = 9;
    uint64_t m_trackSize = 0;
    uint64_t m_cylinderSize = 0;
};

}  // namespace fdisk
