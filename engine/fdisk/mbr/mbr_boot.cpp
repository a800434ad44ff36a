// Boot sectors: the library's boot program in sector 0, and the clearing of
// a new partition's first sectors.
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/fdisk_tree.h"
#include "fdisk/mbr/mbr_ondisk.h"

namespace fdisk {

// Assembled from mbr/mbr_boot.S at build time (linked at 0x0600, flat
// binary), so that the source and the bytes cannot part.
const uint8_t s_MbrBootCode[440] = {
#include "fdisk/mbr/mbr_boot.inc"
};
static_assert(sizeof s_MbrBootCode == kMbrSignatureOffset);

}  // namespace fdisk

const uint8_t* GetMbrBootCode() {
    return fdisk::s_MbrBootCode;
}

api::Result CreateMbrBootCode(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              bool force) {
    if (device == nullptr || mm == nullptr) {
        return api::kErrInvalid;
    }
    uint32_t sectorSize = device->GetSectorSize();
    if (sectorSize < 512) {
        sectorSize = 512;
    }
    fdisk::MemBuf sector(mm, sectorSize);
    if (!sector) {
        return api::kErrNoMemory;
    }
    // Forced or not, what sector 0 holds is kept around the program.
    const bool read = device->ReadBytes(0, sector.get(), sectorSize, 0) == api::kOk;
    if (!read) {
        std::memset(sector.get(), 0, sectorSize);
    } else if (!force && fdisk::HasMbrMark(sector.get())) {
        return api::kOk;
    }
    // Only the program area changes: signature and slots stay.
    std::memcpy(sector.get(), fdisk::s_MbrBootCode, sizeof fdisk::s_MbrBootCode);
    fdisk::SetMbrMark(sector.get());
    return device->WriteBytes(0, sector.get(), sectorSize, 0);
}

api::Result ClearBoot(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm, uint64_t offset) {
    if (device == nullptr || mm == nullptr) {
        return api::kErrInvalid;
    }
    uint64_t unit = device->GetSectorSize();
    if (unit < 512) {
        unit = 512;
    }
    if (offset % unit != 0) {
        return fdisk::kErrNotOnSector;
    }
    fdisk::MemBuf zeros(mm, 3 * unit);
    if (!zeros) {
        return api::kErrNoMemory;
    }
    return device->WriteBytes(offset, zeros.get(), 3 * unit, 0);
}
