/*
 * Implements the RAM disk and the two factories for block devices. The disk places a protected
 * device over an empty one and makes it the inner device, so reads and writes go there while size,
 * control codes and destruction are handled by the disk itself. Both factories check their
 * arguments, look up the services, allocate, and set the output pointer only once the new object
 * is valid; the caller then ends it with Destroy.
 */
#include "tmp_rwblock.h"

#include <cstring>

#include "core/api/interface.h"
#include "itedev/itedev.h"

namespace ite {
namespace {

constexpr char kSource[] = "engine/ite/tmp_rwblock.cpp stratakit:6.52.0 Rev:126.";

}  // namespace

// m_protected keeps a pointer to m_null, so m_null must be declared before it in the class:
// members are built in that order and destroyed in reverse.
CTmpRWBlock::CTmpRWBlock(api::IMemoryManager* mm, api::ILog* log, api::IDeviceRWBlock* swap,
                         uint64_t sizeBytes)
    : api::CMemBased<CTmpRWBlock>(mm),
      m_pLog(log),
      m_sizeBytes(sizeBytes),
      m_null(mm, sizeBytes, 512),
      m_protected(mm, log, &m_null, swap, false) {
    SetInner(&m_protected);
}

void CTmpRWBlock::Destroy() {
    delete this;
}

Result CTmpRWBlock::IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                              size_t* returned) {
    // Other codes stop here and are not passed to the inner device.
    if (code != api::RWIOCTL_IS_CACHED && code != api::RWIOCTL_GET_DISK_INFO) {
        return api::kErrNotSupported;
    }
    size_t need = code == api::RWIOCTL_IS_CACHED ? 1 : sizeof(api::DISK_INFORMATION);
    if (out == nullptr || outLength < need) {
        if (m_pLog != nullptr) {
            m_pLog->Error(static_cast<int32_t>(api::kErrInvalid), kSource, __LINE__,
                          "Insufficient output buffer.");
        }
        return api::kErrInvalid;
    }
    if (code == api::RWIOCTL_IS_CACHED) {
        *static_cast<uint8_t*>(out) = 0;
        return api::kOk;
    }
    // Cleared first, so fields not set below reach the caller as zeros. The record is copied out
    // whole because the caller's buffer need not be aligned for the structure.
    api::DISK_INFORMATION info = {};
    info.totalSectors = m_sizeBytes >> 9;
    // 16065 is 255 * 63, the sectors in one cylinder. For 1 GiB, 2097152 sectors give 130
    // cylinders with the remainder dropped; a disk below 16065 sectors reports 0.
    info.cylinders = info.totalSectors / 16065;
    info.mediaType = 12;
    info.tracksPerCylinder = 255;
    info.sectorsPerTrack = 63;
    info.bytesPerSector = 512;
    std::strcpy(info.description, "ITE RAM disk");
    std::memcpy(out, &info, sizeof(info));
    if (returned != nullptr) {
        *returned = sizeof(info);
    }
    return api::kOk;
}

Result ITE_CreateProtectedRWBlock(api::IInterface* registry, api::IDeviceRWBlock* device,
                                  api::IDeviceRWBlock* swap, api::IDeviceRWBlock** out) {
    if (registry == nullptr || device == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    // The log may be missing, but the memory manager is required.
    auto* log = registry->Query<api::ILog>(api::kSvcLog);
    auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    // Without a sector size there is no unit to save blocks in.
    if (mm == nullptr || device->GetSectorSize() == 0) {
        return api::kErrInvalid;
    }
    auto* protectedDevice = api::MemNew<CProtectedRWBlock>(mm, mm, log, device, swap, false);
    if (protectedDevice == nullptr) {
        return api::kErrNoMemory;
    }
    // Marks an object allocated here, unlike one that is a member of the RAM disk or lives on the
    // stack. It must come before the validity check, whose failure path already calls Destroy.
    protectedDevice->SetOwnedByFactory();
    if (!protectedDevice->IsValid()) {
        protectedDevice->Destroy();
        return api::kErrNoMemory;
    }
    *out = protectedDevice;
    return api::kOk;
}

Result ITE_CreateTmpRWBlock(api::IInterface* registry, api::IDeviceRWBlock* swap,
                            uint64_t sizeBytes, api::IDeviceRWBlock** out) {
    if (registry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    auto* log = registry->Query<api::ILog>(api::kSvcLog);
    auto* mm = registry->Query<api::IMemoryManager>(api::kSvcMemoryManager);
    if (mm == nullptr) {
        return api::kErrInvalid;
    }
    auto* disk = api::MemNew<CTmpRWBlock>(mm, mm, log, swap, sizeBytes);
    if (disk == nullptr) {
        return api::kErrNoMemory;
    }
    if (!disk->IsValid()) {
        disk->Destroy();
        return api::kErrNoMemory;
    }
    *out = disk;
    return api::kOk;
}

}  // namespace ite
