// The mount's object steps, the open-record tree, open by id and the volume
// queries.
#include "vozd/src/refs/refs1_fs.h"

#include <cstring>

namespace VOZD {

Result CFileSystemRefs1::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                              uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    if (devices == nullptr || count == 0 || devices[0] == nullptr) {
        return api::kErrInvalid;
    }
    // The file system above the engine is not built yet: the volume is
    // recognised by nobody, and probing goes on to the next type.
    SetDevices(devices, count, flags);
    return api::kErrNotRecognised;
}

Result CFileSystemRefs1::ReInit(uint64_t, uint64_t* status) {
    if (status != nullptr) {
        *status = 0;
    }
    return api::kErrNotRecognised;
}

Result CFileSystemRefs1::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                       uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                                       uint32_t* serialLength, uint8_t, void* label,
                                       uint32_t labelSize, VolumeState*, uint32_t* bytesPerSector) {
    if (m_started == 0) {
        return api::kErrNotMounted;
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = kRefs1ClusterSize;
    }
    if (totalClusters != nullptr) {
        *totalClusters = m_pageCount / kRefs1BlocksPerCluster;
    }
    if (freeClusters != nullptr) {
        uint64_t free = 0;
        QueryClusterCounts(nullptr, nullptr, &free, nullptr);
        *freeClusters = free / kRefs1BlocksPerCluster;
    }
    if (serial != nullptr) {
        if (serialSize < 8) {
            return api::kErrBufferTooSmall;
        }
        std::memcpy(serial, &m_serialNumber, 8);
    }
    if (serialLength != nullptr) {
        *serialLength = 8;
    }
    if (label != nullptr && labelSize != 0) {
        std::memset(label, 0, labelSize);
    }
    if (bytesPerSector != nullptr) {
        *bytesPerSector = m_bytesPerSector;
    }
    return api::kOk;
}

Result CFileSystemRefs1::SetVolumeInfo(const void*, uint32_t, uint8_t, const void*, VolumeState) {
    return api::kErrNotSupported;
}

}  // namespace VOZD
