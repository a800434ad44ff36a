// The extended reader's scheme dispatch: GPT behind a protective or hybrid
// MBR (gpt/gpt_reader.cpp), Apple map, else the MBR itself; and the choice
// between the device's own layout and ours.
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/hybrid_mbr.h"
#include "fdisk/scheme_io.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

constexpr size_t kDefaultLayoutExSize = api::DriveLayoutExSize(32);  // 4656
constexpr uint64_t kMaxDeviceLayoutSize = 1u << 26;

// Steps of the own reading; *out gets a new layout on success.
api::Result ReadOwnLayout(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, const api::DISK_INFORMATION* info, bool internal,
                          api::DRIVE_LAYOUT_INFORMATION_EX** out) {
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
        rc = ReadGptLayout(device, mm, log, disk, internal, out);
        if (rc != api::kOk || *out != nullptr) {
            return rc;
        }
        // A protective MBR with no GPT copy left: reading it as an MBR disk
        // would invite writing an MBR over what is left of the GPT.
        Trace(log, "Gpt disk without a valid partition table");
        return LogError(log, kErrInvalidGpt);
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

}  // namespace

api::Result GetDriveLayoutExInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                bool internal, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                                uint64_t* size) {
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
    api::Result ownRc = ReadOwnLayout(device, mm, log, info, internal, &own);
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
