#include "fdisk/disk_item.h"

#include <cstring>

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

api::Result CDiskItem::AnswerDiskExtent(void* out, size_t outSize, size_t* returned) const {
    if (!OutputFits(out, outSize, sizeof(FDISK_ITEM_EXTENT))) {
        return api::kErrBufferTooSmall;
    }
    FDISK_ITEM_EXTENT extent{};
    extent.Count = 1;
    extent.Offset = 0;
    extent.Length = DiskBytes();
    extent.DiskNumber = m_disk.diskNumber;
    std::memcpy(out, &extent, sizeof extent);
    if (returned != nullptr) {
        *returned = sizeof extent;
    }
    return api::kOk;
}

bool CDiskItem::CommonValue(uint32_t code, uint32_t* value) const {
    switch (code) {
        case FDISK_IOCTL_GET_MODIFIED:
            *value = Modified() ? 1 : 0;
            return true;
        case FDISK_IOCTL_GET_DISK_NUMBER:
            *value = m_disk.diskNumber;
            return true;
        case FDISK_IOCTL_GET_SECTOR_SIZE:
            *value = m_disk.bytesPerSector;
            return true;
        default:
            return false;
    }
}

}  // namespace fdisk
