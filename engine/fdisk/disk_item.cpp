#include "fdisk/disk_item.h"

#include <cstring>

#include "fdisk/computer_item.h"
#include "fdisk/fdisk_private.h"

namespace fdisk {

void CDiskItem::SetDisk(api::IDeviceRWBlock* device, uint32_t diskIndex,
                        const api::DISK_INFORMATION& info) {
    m_device = device;
    m_diskIndex = diskIndex;
    m_disk = info;
    m_shift = SectorShift(info.bytesPerSector);
    uint64_t sectors = info.sectorsPerTrack;
    uint64_t heads = info.tracksPerCylinder;
    if (sectors == 0 || heads == 0) {
        // Without a geometry the usual translated one stands in.
        sectors = 63;
        heads = 255;
    }
    m_trackSize = sectors << m_shift;
    m_cylinderSize = m_trackSize * heads;
}

api::Result CDiskItem::HandOverToComputer(const api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    CItem* parent = Parent();
    if (parent == nullptr || parent->ItemType() != FDISK_ITEM_COMPUTER) {
        return api::kOk;
    }
    return static_cast<CComputerItem*>(parent)->ChangeDiskType(m_device, this, m_diskIndex, layout);
}

bool CDiskItem::HoldsOtherScheme(uint32_t style) {
    api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    uint64_t size = 0;
    const api::Result rc =
        GetDriveLayoutExInt(m_device, m_mm, m_log, &m_disk, false, &layout, &size);
    const bool other = rc == api::kOk && layout != nullptr && layout->PartitionStyle != style;
    m_mm->Free(layout);
    return other;
}

bool CDiskItem::AnswerCommon(uint32_t code, void* out, size_t outSize, size_t* returned,
                             size_t infoSize, api::Result* rc) {
    switch (code) {
        case FDISK_IOCTL_GET_INFO:
            *rc = AnswerInfo(out, outSize, returned, infoSize);
            return true;
        case FDISK_IOCTL_GET_MODIFIED:
            *rc = AnswerU32(out, outSize, returned, Modified() ? 1 : 0);
            return true;
        case FDISK_IOCTL_GET_DISK_NUMBER:
            *rc = AnswerU32(out, outSize, returned, m_disk.diskNumber);
            return true;
        case FDISK_IOCTL_GET_SECTOR_SIZE:
            *rc = AnswerU32(out, outSize, returned, m_disk.bytesPerSector);
            return true;
        case FDISK_IOCTL_GET_EXTENTS: {
            if (!OutputFits(out, outSize, sizeof(FDISK_ITEM_EXTENT))) {
                *rc = api::kErrBufferTooSmall;
                return true;
            }
            FDISK_ITEM_EXTENT extent{};
            extent.Count = 1;
            extent.Offset = 0;
            extent.Length = DiskBytes();
            extent.DiskNumber = m_disk.diskNumber;
            std::memcpy(out, &extent, sizeof extent);
            *rc = AnsweredSize(returned, sizeof extent);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace fdisk
