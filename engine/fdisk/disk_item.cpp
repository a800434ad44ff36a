#include "fdisk/disk_item.h"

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

}  // namespace fdisk
