// The extend and shrink entries. Until they exist, extend and shrink answer
// "not implemented" (the largest size a volume could grow to is known
// already).
#include <cstring>

#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fs_ioctl.h"

namespace VOZD {

Result CFileSystemFat::OnQueryFsExtend(void* out, size_t* returned) {
    const uint64_t largest = uint64_t(0xFFFFFFFF) << m_sectorShift;
    std::memcpy(out, &largest, 8);
    *returned = 8;
    return api::kOk;
}

Result CFileSystemFat::ExtendVolume(api::IMessage*, bool, uint64_t newSize) {
    if (newSize == (m_totalSectors << m_sectorShift)) {
        return api::kOk;
    }
    if (m_maintenance || m_readOnly) {
        return api::kErrReadOnly;
    }
    if (newSize < (m_totalSectors << m_sectorShift) && m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "FAT resize down is not implemented");
    }
    return api::kErrNotSupported;
}

}  // namespace VOZD
