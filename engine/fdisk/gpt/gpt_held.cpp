// A GPT held back by the MBR in sector 0 (gpt_ondisk.h, kGptHeldTag and
// kGptYieldTag): the marks the conversions between MBR and GPT put on the
// copies before sector 0 changes, the test readers make of them, and their
// removal before another MBR is written.
#include <cstring>

#include "fdisk/drive_layout.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_ondisk.h"
#include "fdisk/scheme_io.h"

namespace fdisk {
namespace {

// The header sectors of a copy: the primary's and the backup's places.
bool HeaderPlaces(const api::DISK_INFORMATION& disk, uint64_t out[2]) {
    if (disk.totalSectors < 3) {
        return false;
    }
    out[0] = 1;
    out[1] = disk.totalSectors - 1;
    return true;
}

// Whether the header waits for the sector 0 of that CRC, or yields to any
// MBR that is not protective (`plainMbr`: the present sector 0 is one).
bool HoldsFor(const uint8_t* header, uint32_t crc, bool plainMbr) {
    if (std::memcmp(header, "EFI PART", 8) != 0) {
        return false;
    }
    const uint8_t* tag = header + kGptHeldTagOffset;
    return (std::memcmp(tag, kGptHeldTag, sizeof kGptHeldTag) == 0 &&
            LoadLe32(header + kGptHeldCrcOffset) == crc) ||
           (plainMbr && std::memcmp(tag, kGptYieldTag, sizeof kGptYieldTag) == 0);
}

// An MBR in sector 0 with no protective slot.
bool IsPlainMbr(const uint8_t* sector) {
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        return false;
    }
    for (int k = 0; k < 4; ++k) {
        if (sector[446 + 16 * k + 4] == kMbrTypeProtective) {
            return false;
        }
    }
    return true;
}

}  // namespace

api::Result Sector0Crc(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                       const api::DISK_INFORMATION& disk, uint32_t* crc) {
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    MemBuf sector(mm, size_t{1} << shift);
    if (!sector) {
        return api::kErrNoMemory;
    }
    const api::Result rc = ReadAt(device, 0, shift, sector.get(), size_t{1} << shift);
    if (rc == api::kOk) {
        *crc = CalculateCrc32(sector.get(), size_t{1} << shift);
    }
    return rc;
}

void HoldGptForSector0(uint8_t* header, uint32_t sector0Crc) {
    std::memcpy(header + kGptHeldTagOffset, kGptHeldTag, sizeof kGptHeldTag);
    StoreLe32(header + kGptHeldCrcOffset, sector0Crc);
}

bool GptHeldBySector0(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                      const api::DISK_INFORMATION& disk, bool heldAt[2]) {
    uint64_t lbas[2];
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    const size_t sectorSize = size_t{1} << shift;
    MemBuf zero(mm, sectorSize);
    MemBuf header(mm, sectorSize);
    if (!HeaderPlaces(disk, lbas) || !zero || !header || sectorSize < kGptHeldCrcOffset + 4 ||
        ReadAt(device, 0, shift, zero.get(), sectorSize) != api::kOk) {
        return false;
    }
    const uint32_t crc = CalculateCrc32(zero.get(), sectorSize);
    const bool plain = IsPlainMbr(zero.get());
    bool any = false;
    for (int c = 0; c < 2; ++c) {
        const bool held = ReadAt(device, lbas[c], shift, header.get(), sectorSize) == api::kOk &&
                          HoldsFor(header.get(), crc, plain);
        if (heldAt != nullptr) {
            heldAt[c] = held;
        }
        any = any || held;
    }
    return any;
}

api::Result MarkGptYielding(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                            api::IBaseLog* log, const api::DISK_INFORMATION& disk) {
    uint64_t lbas[2];
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    const size_t sectorSize = size_t{1} << shift;
    MemBuf header(mm, sectorSize);
    if (!HeaderPlaces(disk, lbas) || !header || sectorSize < kGptHeldCrcOffset + 4) {
        return LogError(log, api::kErrInvalid);
    }
    // The header's CRC covers its first 92 bytes: the tag leaves the copy
    // as valid as it was, for every reader that does not look for it.
    for (int c = 0; c < 2; ++c) {
        api::Result rc = ReadAt(device, lbas[c], shift, header.get(), sectorSize);
        if (rc != api::kOk) {
            return LogError(log, rc);
        }
        if (std::memcmp(header.get(), "EFI PART", 8) != 0) {
            continue;
        }
        std::memcpy(header.get() + kGptHeldTagOffset, kGptYieldTag, sizeof kGptYieldTag);
        std::memset(header.get() + kGptHeldCrcOffset, 0, 4);
        rc = WriteAt(device, lbas[c], shift, header.get(), sectorSize);
        if (rc != api::kOk) {
            return LogError(log, rc);
        }
    }
    const api::Result rc = FlushWrites(device);
    return rc != api::kOk ? LogError(log, rc) : api::kOk;
}

api::Result DropHeldGpt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                        api::IBaseLog* log, const api::DISK_INFORMATION& disk) {
    bool held[2] = {false, false};
    if (!GptHeldBySector0(device, mm, disk, held)) {
        return api::kOk;
    }
    uint64_t lbas[2];
    HeaderPlaces(disk, lbas);
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    MemBuf zeros(mm, size_t{1} << shift);
    if (!zeros) {
        return LogError(log, api::kErrNoMemory);
    }
    std::memset(zeros.get(), 0, size_t{1} << shift);
    // Each header left is still held by the sector 0 that stays until the
    // caller's write: a stop in between reads the disk by its MBR as before.
    for (int c = 0; c < 2; ++c) {
        if (!held[c]) {
            continue;
        }
        Trace(log, "The GPT header at 0x%llx a stopped conversion left is cleared",
              (unsigned long long)lbas[c]);
        const api::Result rc = WriteAt(device, lbas[c], shift, zeros.get(), size_t{1} << shift);
        if (rc != api::kOk) {
            return LogError(log, rc);
        }
    }
    const api::Result rc = FlushWrites(device);
    return rc != api::kOk ? LogError(log, rc) : api::kOk;
}

}  // namespace fdisk

bool HasGptWaitingForMbr(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm) {
    api::DISK_INFORMATION disk{};
    return device != nullptr && mm != nullptr &&
           fdisk::DiskOf(device, nullptr, nullptr, &disk) == api::kOk &&
           fdisk::GptHeldBySector0(device, mm, disk);
}
