// The extended reader's scheme dispatch: GPT behind a protective or hybrid
// MBR (gpt/gpt_reader.cpp), Apple map, else the MBR itself; and the choice
// between the device's own layout and ours.
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/hybrid_mbr.h"
#include "fdisk/scheme_io.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

constexpr size_t kDefaultLayoutExSize = api::DriveLayoutExSize(32);  // 4656
constexpr uint64_t kMaxDeviceLayoutSize = 1u << 26;

bool SectorIsGptHeader(api::IDeviceRWBlock* device, uint64_t lba, uint32_t shift, uint8_t* sector) {
    if (ReadAt(device, lba, shift, sector, size_t{1} << shift) != api::kOk) {
        return false;
    }
    return std::memcmp(sector + 3, " PART", 5) == 0 &&
           (std::memcmp(sector, "EFI", 3) == 0 || std::memcmp(sector, "VRD", 3) == 0);
}

// A GPT header signature at LBA 1 or on the last sector, whatever sector 0
// holds: only then is the GPT reader asked, so that an MBR disk reads as
// before.
bool HasGptSignature(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                     const api::DISK_INFORMATION& disk, uint32_t shift) {
    if (disk.totalSectors < 3) {
        return false;
    }
    MemBuf sector(mm, size_t{1} << shift);
    return sector && (SectorIsGptHeader(device, 1, shift, sector.get()) ||
                      SectorIsGptHeader(device, disk.totalSectors - 1, shift, sector.get()));
}

// Sector 0 of a GPT disk with no slot at all (zeroed, no 0x55AA, slots
// wiped) gets a protective MBR; any slot left there is for an edit to
// rewrite, where the hybrid rules decide.
api::Result RepairMissingMbr(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, const api::DISK_INFORMATION& disk, uint32_t shift,
                             const api::DRIVE_LAYOUT_INFORMATION* classic) {
    const size_t sectorSize = size_t{1} << shift;
    MemBuf sector(mm, sectorSize);
    if (!sector) {
        return LogError(log, api::kErrNoMemory);
    }
    if (ReadAt(device, 0, shift, sector.get(), sectorSize) != api::kOk) {
        return api::kOk;
    }
    const uint8_t* s = sector.get();
    bool anySlot = false;
    for (int k = 0; k < 4; ++k) {
        anySlot = anySlot || s[446 + 16 * k + 4] != 0;
    }
    if (s[510] == 0x55 && s[511] == 0xAA && anySlot) {
        return api::kOk;
    }
    MemBuf mbr(mm, api::DriveLayoutSize(4));
    if (!mbr) {
        return LogError(log, api::kErrNoMemory);
    }
    auto* layout = reinterpret_cast<api::DRIVE_LAYOUT_INFORMATION*>(mbr.get());
    layout->Signature = classic->Signature;
    Trace(log, "Restore protective mbr of the Gpt disk");
    return CreateGptProtectiveMbr(device, mm, log, &disk, layout);
}

// Steps of the own reading; *out gets a new layout on success. Only with
// repair is anything written.
api::Result ReadOwnLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, const api::DISK_INFORMATION* info, bool internal,
                          bool repair, api::DRIVE_LAYOUT_INFORMATION_EX** out) {
    *out = nullptr;
    api::DISK_INFORMATION disk{};
    api::Result rc = api::kOk;
    if ((rc = DiskOf(device, log, info, &disk)) != api::kOk) {
        return rc;
    }
    const uint32_t shift = SectorShift(disk.bytesPerSector);

    api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
    uint64_t classicSize = 0;
    rc = GetDriveLayoutInt(device, mm, log, &disk, internal, &classic, &classicSize);
    struct FreeClassic {
        api::IBaseMemoryManager* mm;
        api::DRIVE_LAYOUT_INFORMATION** p;
        ~FreeClassic() { mm->Free(*p); }
    } freeClassic{mm, &classic};
    if (rc != api::kOk) {
        return LogError(log, rc);
    }

    uint32_t foreign = 0;
    if (IsGpt(classic, &disk, &foreign)) {
        if (foreign != 0) {
            Trace(log, "Gpt + Mbr mixed layout:");
            TraceMbrEntries(classic, log, uint32_t{1} << shift);
        }
        rc = ReadGptLayout(device, mm, log, disk, repair, out);
        if (rc != api::kOk || *out != nullptr) {
            return rc;
        }
        // A protective MBR with no GPT copy left: reading it as an MBR disk
        // would invite writing an MBR over what is left of the GPT.
        Trace(log, "Gpt disk without a valid partition table");
        return LogError(log, kErrInvalidGpt);
    }

    if (HasGptSignature(device, mm, disk, shift) && GptHeldBySector0(device, mm, disk)) {
        // A conversion from MBR stopped before it replaced sector 0: the
        // MBR it left still describes every partition, the GPT waits.
        Trace(log, "Mbr disk with the GPT of a stopped conversion behind it");
    } else if (HasGptSignature(device, mm, disk, shift)) {
        // A valid GPT copy makes the disk GPT whatever sector 0 holds; the
        // MBR is only reported here, and rewritten by a repair or an edit.
        rc = ReadGptLayout(device, mm, log, disk, repair, out);
        if (rc != api::kOk || *out != nullptr) {
            if (*out != nullptr) {
                Trace(log, "Gpt disk with a damaged mbr:");
                TraceMbrEntries(classic, log, uint32_t{1} << shift);
                if (repair) {
                    rc = RepairMissingMbr(device, mm, log, disk, shift, classic);
                    if (rc != api::kOk) {
                        Trace(log, "Restore protective mbr error 0x%x", rc);
                        rc = rc == api::kErrNoMemory ? rc : api::kOk;
                    }
                }
            }
            return rc;
        }
    }

    if (disk.bytesPerSector == 512 && ((classic->PartitionCount == 0 && classic->Signature == 0) ||
                                       (classic->PartitionCount == 1 && disk.mediaType == 11))) {
        rc = ProbeAptLayout(device, mm, log, out);
        if (rc != api::kOk || *out != nullptr) {
            return rc;
        }
    }
    return ClassicToLayoutEx(classic, mm, log, out);
}

// The device's own extended layout (control 516) into the caller's buffer.
api::Result AskDeviceLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              api::DRIVE_LAYOUT_INFORMATION_EX** layout, uint64_t* size) {
    size_t returned = 0;
    api::Result rc =
        device->IoControl(kIoctlGetDriveLayoutEx, nullptr, 0, *layout, *size, &returned);
    bool retried = false;
    while (rc == api::kErrBufferTooSmall || (rc == api::kErrMoreData && !retried)) {
        uint64_t want;
        if (rc == api::kErrBufferTooSmall) {
            want = *size <= kDefaultLayoutExSize ? api::DriveLayoutExSize(256) : *size * 2;
        } else {
            if (returned < api::DriveLayoutExSize(0)) {
                break;
            }
            want = api::DriveLayoutExSize((*layout)->PartitionCount);
            retried = true;
        }
        if (want > kMaxDeviceLayoutSize || want <= *size) {
            break;
        }
        auto* bigger =
            static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(mm->Malloc(want, api::kMallocZero));
        if (bigger == nullptr) {
            return api::kErrNoMemory;
        }
        mm->Free(*layout);
        *layout = bigger;
        *size = want;
        rc = device->IoControl(kIoctlGetDriveLayoutEx, nullptr, 0, *layout, *size, &returned);
    }
    if (rc == api::kOk && api::DriveLayoutExSize((*layout)->PartitionCount) > *size) {
        rc = api::kErrMoreData;
    }
    return rc;
}

bool PreferOwn(const api::DRIVE_LAYOUT_INFORMATION_EX* own,
               const api::DRIVE_LAYOUT_INFORMATION_EX* dev, api::IBaseMemoryManager* mm,
               api::IBaseLog* log) {
    if (own->PartitionStyle == api::PARTITION_STYLE_APT) {
        return true;
    }
    if (own->PartitionStyle == api::PARTITION_STYLE_GPT &&
        dev->PartitionStyle == api::PARTITION_STYLE_MBR) {
        if (own->PartitionCount == 0) {
            return true;
        }
        // An MBR with no partition in front of a GPT is a damaged sector 0.
        bool anyMbr = false;
        for (uint32_t i = 0; i < dev->PartitionCount; ++i) {
            anyMbr = anyMbr || IsUsedEntry(dev->PartitionEntry[i]);
        }
        if (!anyMbr) {
            return true;
        }
        api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
        if (own->PartitionCount > 1 && TranslateDriveLayout(dev, mm, log, &classic) == api::kOk) {
            bool hybrid = classic->PartitionCount == 4 && IsGptRetained(classic, own);
            mm->Free(classic);
            if (hybrid) {
                return true;
            }
        }
    }
    return own->PartitionStyle == api::PARTITION_STYLE_GPT &&
           dev->PartitionStyle == api::PARTITION_STYLE_GPT && own->PartitionCount >= 2 &&
           PartitionNumbersSkip(own);
}

// The extended reader; with repair (always internal) it is the repair call.
api::Result ReadLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                         api::IBaseLog* log, const api::DISK_INFORMATION* info, bool internal,
                         bool repair, api::DRIVE_LAYOUT_INFORMATION_EX** layout, uint64_t* size) {
    if (device == nullptr || mm == nullptr || (layout == nullptr && !internal)) {
        return LogError(log, api::kErrInvalid);
    }
    uint64_t localSize = 0;
    if (size == nullptr) {
        size = &localSize;
    }
    if (layout != nullptr && (*layout == nullptr || *size < api::DriveLayoutExSize(1))) {
        mm->Free(*layout);
        *layout = static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(
            mm->Malloc(kDefaultLayoutExSize, api::kMallocZero));
        *size = *layout != nullptr ? kDefaultLayoutExSize : 0;
        if (*layout == nullptr) {
            return LogError(log, api::kErrNoMemory);
        }
    }

    api::DRIVE_LAYOUT_INFORMATION_EX* own = nullptr;
    api::Result ownRc = ReadOwnLayout(device, mm, log, info, internal, repair, &own);
    if (layout == nullptr) {
        mm->Free(own);
        return ownRc;
    }

    api::Result devRc = AskDeviceLayoutEx(device, mm, layout, size);
    if (devRc == api::kErrNoMemory) {
        mm->Free(own);
        return LogError(log, devRc);
    }
    if (ownRc != api::kOk) {
        // The device's layout stands in for a reading of our own that failed;
        // without one the caller learns why ours failed.
        mm->Free(own);
        return devRc == api::kOk ? api::kOk : ownRc;
    }
    if (internal || devRc != api::kOk || PreferOwn(own, *layout, mm, log)) {
        mm->Free(*layout);
        *layout = own;
        *size = api::DriveLayoutExSize(own->PartitionCount);
        return api::kOk;
    }
    mm->Free(own);
    return api::kOk;
}

}  // namespace

api::Result GetDriveLayoutExInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                bool internal, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                                uint64_t* size) {
    return ReadLayoutEx(device, mm, log, info, internal, false, layout, size);
}

}  // namespace fdisk

api::Result GetDriveLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                             uint64_t* size) {
    if (device == nullptr || mm == nullptr || layout == nullptr) {
        return fdisk::LogError(log, api::kErrInvalid);
    }
    return fdisk::GetDriveLayoutExInt(device, mm, log, nullptr, false, layout, size);
}

api::Result GetDriveInternalLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                     api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                                     uint64_t* size) {
    if (device == nullptr || mm == nullptr) {
        return fdisk::LogError(log, api::kErrInvalid);
    }
    return fdisk::GetDriveLayoutExInt(device, mm, log, nullptr, true, layout, size);
}

api::Result RepairDriveLayoutEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                                uint64_t* size) {
    if (device == nullptr || mm == nullptr) {
        return fdisk::LogError(log, api::kErrInvalid);
    }
    return fdisk::ReadLayoutEx(device, mm, log, nullptr, true, true, layout, size);
}
