#include "fdisk/manager.h"

#include <cstring>

#include "fdisk/fdisk_private.h"

namespace fdisk {

const char s_szFDiskVersion[] =
    "FDisk version 3.2 + Base + LDM + SCO + GPT + APT + LVM2 (Oct 19 2018, 10:34:39)";

CFDiskManager::~CFDiskManager() {
    ReleaseTree();
    m_mm->Free(m_devices);
}

void CFDiskManager::ReleaseTree() {
    if (m_root != nullptr) {
        CComputerItem* root = m_root;
        m_root = nullptr;
        root->ReleaseAll(true, false);
    }
}

api::Result CFDiskManager::Init(api::IBaseLog* log, api::IDeviceRWBlock** devices, uint32_t count) {
    m_log = log;
    m_devices = static_cast<api::IDeviceRWBlock**>(
        m_mm->Malloc(sizeof(api::IDeviceRWBlock*) * count, api::kMallocZero));
    if (m_devices == nullptr) {
        return LogError(m_log, api::kErrNoMemory, kSrcFDiskApi);
    }
    std::memcpy(m_devices, devices, sizeof(api::IDeviceRWBlock*) * count);
    m_count = count;
    TreeTrace(m_log, "%s", s_szFDiskVersion);
    return Refresh();
}

uint32_t CFDiskManager::AddRef() {
    return m_ref++;
}

uint32_t CFDiskManager::Release() {
    const uint32_t left = --m_ref;
    if (left == 0) {
        delete this;
    }
    return left;
}

uint32_t CFDiskManager::GetRef() {
    return m_ref;
}

api::Result CFDiskManager::Refresh() {
    ReleaseTree();
    m_root = NewObject<CComputerItem>(m_mm, m_mm, m_log, this);
    if (m_root == nullptr) {
        return LogError(m_log, api::kErrNoMemory, kSrcFDiskApi);
    }
    return m_root->BuildTree(m_devices, m_count);
}

IFDiskItem* CFDiskManager::GetRootItem() {
    return m_root;
}

uint32_t CFDiskManager::GetFDiskVersion() {
    return kFDiskVersion;
}

api::IDeviceRWBlock* CFDiskManager::GetDiskRW(uint32_t index) {
    return index < m_count ? m_devices[index] : nullptr;
}

api::Result CFDiskManager::GetDiskInfo(uint32_t index, api::DISK_INFORMATION* info) {
    // The device's own description, so that a caller never reads a record
    // that nobody filled.
    if (index >= m_count || m_devices[index] == nullptr || info == nullptr) {
        return LogError(m_log, api::kErrInvalid, kSrcFDiskApi);
    }
    return QueryDiskInfo(m_devices[index], info);
}

api::Result CFDiskManager::GetFDiskExtents(uint32_t diskIndex, FDISK_EXTENTS* extents,
                                           uint64_t size) {
    if (diskIndex >= m_count || extents == nullptr) {
        return LogError(m_log, api::kErrInvalid, kSrcFDiskApi);
    }
    if (size < 4) {
        return api::kErrBufferTooSmall;
    }
    extents->Count = 0;
    uint32_t capacity = 0;
    if (size >= 8) {
        extents->Reserved = 0;
        const uint64_t fit = (size - 8) / sizeof(FDISK_EXTENT);
        capacity = fit > UINT32_MAX ? UINT32_MAX : uint32_t(fit);
    }
    if (m_root != nullptr) {
        api::Result rc = m_root->GetFdiskExtents(diskIndex, extents, capacity);
        if (rc != api::kOk) {
            return LogError(m_log, rc, kSrcFDiskApi);
        }
    }
    if (uint64_t{extents->Count} * sizeof(FDISK_EXTENT) + 8 > size) {
        return api::kErrMoreData;
    }
    TreeTrace(m_log, "Disk %u: %u extents", diskIndex, extents->Count);
    for (uint32_t i = 0; i < extents->Count; ++i) {
        const FDISK_EXTENT& e = extents->Extent[i];
        TreeTrace(m_log, "  %u: %llx %llx, %llx %llx", i, (unsigned long long)e.Offset,
                  (unsigned long long)e.Length, (unsigned long long)(e.Offset >> 9),
                  (unsigned long long)(e.Length >> 9));
    }
    return api::kOk;
}

}  // namespace fdisk

api::Result CreateFDisk(api::IDeviceRWBlock** devices, uint32_t count, api::IBaseMemoryManager* mm,
                        api::IBaseLog* log, fdisk::IFDiskManager** out) {
    if (devices == nullptr || count == 0 || mm == nullptr || out == nullptr) {
        return fdisk::LogError(log, api::kErrInvalid, fdisk::kSrcFDiskApi);
    }
    *out = nullptr;
    auto* manager = fdisk::NewObject<fdisk::CFDiskManager>(mm, mm);
    if (manager == nullptr) {
        return fdisk::LogError(log, api::kErrNoMemory, fdisk::kSrcFDiskApi);
    }
    api::Result rc = manager->Init(log, devices, count);
    if (rc != api::kOk) {
        manager->Release();
        return rc;
    }
    *out = manager;
    return api::kOk;
}
