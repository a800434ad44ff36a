// A partition's volume block and the file-system library volume mounted on
// it, shared by reference; raw sector access.
#include <cstring>

#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "error_text.h"
#include "fdisk/fdisk_tree.h"
#include "part.h"
#include "stub1man.h"
#include "vozd/src/vozd_api.h"
#include "vozd/src/vozd_services.h"
#include "zodure/layout_ini.h"

namespace {

constexpr uint32_t kBlockPlain = 0x1;
constexpr uint32_t kBlockReadOnly = 0x10000000;
constexpr uint32_t kBlockLocked = 0x20000000;

}  // namespace

bool CPartition::IsFreezeFsSupported() {
    const bool enabled = (CStubMan::GetLayout()->u32(layout::kOffOptions32) & (1u << 21)) != 0;
    return IsHFS() && IsSystem() && enabled;
}

uint32_t CPartition::CreateVolumeRWBlock(uint32_t mode) {
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    api::IDeviceRWBlock* device = disk->GetDiskRWBlock();
    auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
    auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(api::kSvcLog));
    if (device == nullptr || mm == nullptr || IsFreeSpace() || IsExtended()) {
        return kBioErrInternal;
    }
    const uint64_t sector = GetSectorSize();
    api::IDeviceRWBlock* block = nullptr;
    const api::Result rc =
        CreatePartRWBlock(device, mm, log, GetStart() * sector, GetSize() * sector,
                          (mode & kBlockReadOnly) != 0 || m_writeEnable == 0, &block);
    if (rc != api::kOk) {
        return MapVozError(int32_t(rc));
    }
    m_pVolumeRWBlock = block;
    m_volumeBlockMode = mode;
    return 0;
}

api::IDeviceRWBlock* CPartition::GetVolumeRWBlockByFlags(uint32_t mode) {
    CPartition* physical = GetPhysicalPartition();
    if (physical != this) {
        api::IDeviceRWBlock* block = physical->GetVolumeRWBlockByFlags(mode);
        m_lastError = physical->GetLastError();
        return block;
    }
    if ((mode & ~(kBlockReadOnly | kBlockLocked)) == 0) {
        mode |= kBlockPlain;
    }
    if (m_pVolumeRWBlock == nullptr) {
        const uint32_t r = CreateVolumeRWBlock(mode & ~kBlockLocked);
        if (r != 0) {
            m_lastError = r;
            return nullptr;
        }
    } else if ((m_volumeBlockMode & kBlockReadOnly) && !(mode & kBlockReadOnly)) {
        // A writer cannot share a block made read-only.
        m_lastError = kBioErrVolumeInUse;
        return nullptr;
    }
    m_blockRefs.push_back(mode);
    m_lastError = 0;
    return m_pVolumeRWBlock;
}

api::IDeviceRWBlock* CPartition::GetVolumeRWBlock(int readOnly, int lock) {
    uint32_t mode = readOnly ? kBlockReadOnly : 0;
    if (lock) {
        const uint32_t r = readOnly ? LockToRead() : LockToWrite(0, 1);
        if (r != 0) {
            m_lastError = r;
            return nullptr;
        }
        mode |= kBlockLocked;
    }
    api::IDeviceRWBlock* block = GetVolumeRWBlockByFlags(mode);
    if (block == nullptr && lock) {
        UnLock();
    }
    return block;
}

void CPartition::ReleaseVolumeRWBlock() {
    CPartition* physical = GetPhysicalPartition();
    if (physical != this) {
        physical->ReleaseVolumeRWBlock();
        return;
    }
    if (m_blockRefs.empty()) {
        return;
    }
    const uint32_t mode = m_blockRefs.back();
    m_blockRefs.pop_back();
    if (m_blockRefs.empty() && m_pVolumeRWBlock != nullptr) {
        VOZDInformRWBlockDestroy(m_pVolumeRWBlock);
        m_pVolumeRWBlock->Close();
        m_pVolumeRWBlock->Destroy();
        m_pVolumeRWBlock = nullptr;
        m_volumeBlockMode = 0;
    }
    if (mode & kBlockLocked) {
        UnLock();
    }
}

VOZD::CVOZD* CPartition::GetVolumeVOZD(uint32_t mode) {
    CPartition* physical = GetPhysicalPartition();
    if (physical != this) {
        VOZD::CVOZD* volume = physical->GetVolumeVOZD(mode);
        m_lastError = physical->GetLastError();
        m_vozdError = physical->m_vozdError;
        return volume;
    }
    m_vozdError = 0;
    api::IDeviceRWBlock* block = GetVolumeRWBlockByFlags(mode);
    if (block == nullptr) {
        return nullptr;
    }
    VOZD::CVOZD* volume = nullptr;
    const api::Result rc = VOZDOpenVolume(block, &volume);
    if (rc != api::kOk || volume == nullptr) {
        m_vozdError = rc;
        m_lastError = MapVozError(int32_t(rc));
        ReleaseVolumeRWBlock();
        return nullptr;
    }
    m_pVozd = volume;
    ++m_vozdRefs;
    m_lastError = 0;
    return volume;
}

void CPartition::ReleaseVolumeVOZD() {
    CPartition* physical = GetPhysicalPartition();
    if (physical != this) {
        physical->ReleaseVolumeVOZD();
        return;
    }
    if (m_vozdRefs == 0 || m_pVozd == nullptr) {
        return;
    }
    VOZDCloseVolume(m_pVozd);
    if (--m_vozdRefs == 0) {
        m_pVozd = nullptr;
    }
    ReleaseVolumeRWBlock();
}

uint32_t CPartition::DirectReadWrite(bool read, uint64_t sector, uint32_t count, void* buffer) {
    if (buffer == nullptr) {
        return api::kEngBadParam;
    }
    if (sector >= GetSize() || count > GetSize() - sector) {
        return api::kEngBadParam;
    }
    if (!read && m_directWrite == 0) {
        // Direct writes are switched off: the write did not happen.
        return kBioErrNotForThisObject;
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr) {
        return m_lastError;
    }
    return disk->DirectReadWrite(read, GetStart() + sector, count, buffer, false);
}
