// The ReFS 1.x volume object: creation, teardown and the framework's
// volume operations.
#include "vozd/src/refs/refs1_fs.h"

#include <cstring>

namespace VOZD {

CFileSystemRefs1::CFileSystemRefs1(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                   api::ITime* time, api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log) {
    for (auto& context : m_checkpoints) {
        context.Page = kRefs1SuperBlockPage;
        context.Pages = 1;
        context.BufferSize = kRefs1BlockSize;
    }
}

CFileSystemRefs1* CFileSystemRefs1::Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                           api::ITime* time, api::IBaseLog* log) {
    if (mm == nullptr) {
        return nullptr;
    }
    return new (mm) CFileSystemRefs1(mm, sm, time, log);
}

CFileSystemRefs1::~CFileSystemRefs1() {
    FreeCheckpointContexts();
    if (m_pageScratch != nullptr) {
        m_pMM->Free(m_pageScratch);
        m_pageScratch = nullptr;
    }
    if (m_label != nullptr) {
        m_pMM->Free(m_label);
        m_label = nullptr;
    }
    if (m_upcase != nullptr) {
        m_pMM->Free(m_upcase);
        m_upcase = nullptr;
    }
}

void CFileSystemRefs1::Destroy() {
    delete this;
}

void CFileSystemRefs1::FreeCheckpointContexts() {
    for (auto& context : m_checkpoints) {
        if (context.Buffer != nullptr) {
            m_pMM->Free(context.Buffer);
            context.Buffer = nullptr;
        }
        for (auto& root : context.Roots) {
            root = nullptr;
        }
    }
    if (m_userData != nullptr) {
        m_pMM->Free(m_userData);
        m_userData = nullptr;
    }
    m_userDataLength = 0;
    if (m_extraRoots != nullptr) {
        m_pMM->Free(m_extraRoots);
        m_extraRoots = nullptr;
    }
    m_extraRootCount = 0;
    m_extraRootsBytes = 0;
}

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

Result CFileSystemRefs1::Flush(bool) {
    return api::kOk;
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

Result CFileSystemRefs1::IoControl(uint64_t, const void*, size_t, void*, size_t, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    return api::kErrNotSupported;
}

}  // namespace VOZD
