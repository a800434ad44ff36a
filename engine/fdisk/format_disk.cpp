// Fresh partitioning schemes: basic MBR, basic GPT, Apple map, and the
// partition tables of a dynamic (LDM) disk. File systems are never touched.
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_ondisk.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Entries of these four types are spared: FormatBasicDiskInt leaves them in place, and
// ConvertMbrToLdm starts the dynamic area behind one.
bool IsSpecialMbrType(uint8_t t) {
    return t == 0x12 || t == 0xDE || t == 0xEE || t == 0xFE;
}

// Types that ConvertMbrToLdm must not turn into 0x42: empty slots, extended containers and the
// special types. Any other type counts as a regular partition.
bool IsLdmKeptType(uint8_t t) {
    return t == 0 || IsExtendedType(t) || IsSpecialMbrType(t);
}

// A GPT header left behind by an earlier scheme would make other tools see
// a GPT that is no longer there.
void WipeStaleGpt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                  const api::DISK_INFORMATION& disk, bool primary) {
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    MemBuf sector(mm, size_t{1} << shift);
    // With three sectors the two header places are LBA 1 and LBA 2. Below that they would
    // coincide, or the subtraction for the last sector would wrap on an empty disk.
    if (!sector || disk.totalSectors < 3) {
        return;
    }
    const uint64_t lbas[2] = {1, disk.totalSectors - 1};
    // Without `primary` the loop starts at the backup in the last sector. The Apple map needs
    // this: its own entry starts at byte 512, which is LBA 1 on a disk with 512-byte sectors.
    for (int i = primary ? 0 : 1; i < 2; ++i) {
        // A sector is cleared only if it carries the GPT signature, so other data at these places
        // stays. A failed read or write here does not fail the format.
        if (ReadAt(device, lbas[i], shift, sector.get(), sector.size()) == api::kOk &&
            std::memcmp(sector.get(), "EFI PART", 8) == 0) {
            std::memset(sector.get(), 0, sector.size());
            WriteAt(device, lbas[i], shift, sector.get(), sector.size());
        }
    }
}

// The block is zero-filled, so fields the converters leave alone read as 0. It has room for at
// least one entry even for a count of 0, and the caller frees it through `mm`.
api::DRIVE_LAYOUT_INFORMATION_EX* NewLayoutEx(api::IBaseMemoryManager* mm, uint32_t count) {
    return static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(
        mm->Malloc(api::DriveLayoutExSize(count < 1 ? 1 : count), api::kMallocZero));
}

// Builds the layout of a dynamic GPT disk in memory without writing it. Existing LDM partitions
// are taken over; a missing one is carved out of the Microsoft reserved partition (metadata) or
// laid behind it (data). `*out` is set only on success and then belongs to the caller.
api::Result ConvertGptToLdm(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                            const api::DRIVE_LAYOUT_INFORMATION_EX* read,
                            api::DRIVE_LAYOUT_INFORMATION_EX** out) {
    const api::PARTITION_INFORMATION_EX* meta = nullptr;
    const api::PARTITION_INFORMATION_EX* data = nullptr;
    const api::PARTITION_INFORMATION_EX* msr = nullptr;
    for (uint32_t i = 0; i < read->PartitionCount; ++i) {
        const auto& e = read->PartitionEntry[i];
        if (e.PartitionStyle != api::PARTITION_STYLE_GPT) {
            return kErrInvalidGpt;
        }
        // Picks the pointer that belongs to the entry's type, or null for a type that plays no
        // part here. A second entry of the same type finds its pointer already set and fails the
        // conversion.
        const auto** slot = GuidEqual(e.Gpt.PartitionType, EfiPartTypeLdmMetaDataGuid) ? &meta
                            : GuidEqual(e.Gpt.PartitionType, EfiPartTypeLdmDataGuid)   ? &data
                            : GuidEqual(e.Gpt.PartitionType, EfiMsftReservedGuid)      ? &msr
                                                                                       : nullptr;
        if (slot != nullptr) {
            if (*slot != nullptr) {
                return kErrInvalidGpt;
            }
            *slot = &e;
        }
    }
    // The reserved partition is needed only to make up a missing LDM partition. Past this check
    // `msr` is non-null whenever `meta` or `data` is null, which the code below relies on.
    if (msr == nullptr && (meta == nullptr || data == nullptr)) {
        return kErrLdmNoReserved;
    }
    // The new metadata partition takes 1 MiB off the front, so a reserved partition of exactly 1
    // MiB is refused too: nothing would remain of it.
    if (meta == nullptr && msr->PartitionLength <= kMiB) {
        return kErrLdmReservedTooSmall;
    }
    // The data partition gets the usable length less the reserved partition, which must leave more
    // than zero bytes.
    if (data == nullptr && uint64_t(msr->PartitionLength) >= read->Gpt.UsableLength) {
        return kErrLdmReservedTooBig;
    }
    // Three entries are the most that can arise: metadata, the shortened reserved partition and
    // data.
    auto* layout = NewLayoutEx(mm, 3);
    if (layout == nullptr) {
        return api::kErrNoMemory;
    }
    layout->PartitionStyle = api::PARTITION_STYLE_GPT;
    layout->Gpt = read->Gpt;
    uint32_t n = 0;
    auto& m = layout->PartitionEntry[n++];
    if (meta != nullptr) {
        m = *meta;
    } else {
        // Splits the reserved partition. One of 32 MiB at offset X gives metadata at X for 1 MiB
        // and a reserved partition at X + 1 MiB for 31 MiB, so its end does not move.
        m.PartitionStyle = api::PARTITION_STYLE_GPT;
        m.StartingOffset = msr->StartingOffset;
        m.PartitionLength = kMiB;
        m.Gpt.PartitionType = EfiPartTypeLdmMetaDataGuid;
        NewUniqueId(device, &m.Gpt.PartitionId);
        SetGptName(m.Gpt, EfiLdmMetaDataName);
        auto& r = layout->PartitionEntry[n++];
        r = *msr;
        r.StartingOffset += kMiB;
        r.PartitionLength -= kMiB;
        r.PartitionNumber = 2;
    }
    m.PartitionNumber = 1;
    auto& d = layout->PartitionEntry[n];
    if (data != nullptr) {
        d = *data;
    } else {
        d.PartitionStyle = api::PARTITION_STYLE_GPT;
        // `msr` still points at the entry as read, so this is the end of the unshortened
        // partition. With 1000 MiB usable and a 32 MiB reserved partition at its start, data
        // begins 32 MiB in and runs for the remaining 968 MiB.
        d.StartingOffset = msr->StartingOffset + msr->PartitionLength;
        d.PartitionLength = int64_t(read->Gpt.UsableLength) - msr->PartitionLength;
        d.Gpt.PartitionType = EfiPartTypeLdmDataGuid;
        NewUniqueId(device, &d.Gpt.PartitionId);
        SetGptName(d.Gpt, EfiLdmDataName);
    }
    // `n` is 1 if the metadata partition already existed and 2 after a split, so data becomes
    // number 2 or 3.
    d.PartitionNumber = n + 1;
    ++n;
    layout->PartitionCount = n;
    // Entries copied from the old table are flagged as well, because their numbers may have
    // changed.
    for (uint32_t i = 0; i < n; ++i) {
        layout->PartitionEntry[i].RewritePartition = 1;
    }
    *out = layout;
    return api::kOk;
}

// Works out the byte range open to dynamic data, then either retypes the regular partitions inside
// it to 0x42 or, if the primary slots hold none, lays one 0x42 partition over the whole range.
// Nothing is written to the disk here.
api::Result ConvertMbrToLdm(api::IBaseMemoryManager* mm, const api::DISK_INFORMATION& disk,
                            const api::DRIVE_LAYOUT_INFORMATION_EX* read,
                            api::DRIVE_LAYOUT_INFORMATION_EX** out) {
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    const api::PARTITION_INFORMATION_EX* special = nullptr;
    // INT64_MAX stands for "no used entry found" and selects the fallback for `start` below.
    int64_t smallest = INT64_MAX;
    for (uint32_t i = 0; i < read->PartitionCount; ++i) {
        const auto& e = read->PartitionEntry[i];
        if (e.PartitionStyle != api::PARTITION_STYLE_MBR) {
            return kErrInvalidGpt;
        }
        if (IsSpecialMbrType(e.Mbr.PartitionType)) {
            if (special != nullptr) {
                return kErrLdmTooManySpecial;
            }
            special = &e;
        }
        if (e.Mbr.PartitionType != 0 && e.StartingOffset < smallest) {
            smallest = e.StartingOffset;
        }
    }
    // In order of preference: right behind the special partition, at the lowest used entry, or one
    // track into an empty disk. With 63 sectors per track and 512-byte sectors the last case gives
    // 32256.
    const int64_t start = special != nullptr ? special->StartingOffset + special->PartitionLength
                          : smallest != INT64_MAX ? smallest
                                                  : int64_t{disk.sectorsPerTrack} << shift;
    // The size comes from the geometry, not from totalSectors, and the last MiB is held back; LDM
    // keeps its database at the end of an MBR disk. For 1024 cylinders, 255 heads, 63 sectors and
    // 512 bytes this is 8422686720 - 1048576 = 8421638144.
    const int64_t end = int64_t(disk.cylinders * disk.tracksPerCylinder * disk.sectorsPerTrack) *
                            int64_t{1 << shift} -
                        kMiB;
    if (start >= end) {
        return kErrLdmNoRoom;
    }
    // An MBR has four primary slots, so the layout never has fewer; slots beyond those read stay
    // zero from the allocation.
    const uint32_t count = read->PartitionCount < 4 ? 4 : read->PartitionCount;
    auto* layout = NewLayoutEx(mm, count);
    if (layout == nullptr) {
        return api::kErrNoMemory;
    }
    std::memcpy(layout, read, api::DriveLayoutExSize(read->PartitionCount));
    layout->PartitionCount = count;
    bool regular = false;
    // Looks at the primary slots alone, and at the type rather than the position: a regular
    // partition outside the range still prevents the table from being replaced below.
    for (uint32_t i = 0; i < read->PartitionCount && i < 4; ++i) {
        regular = regular || !IsLdmKeptType(read->PartitionEntry[i].Mbr.PartitionType);
    }
    for (uint32_t i = 0; i < count; ++i) {
        auto& e = layout->PartitionEntry[i];
        e.PartitionStyle = api::PARTITION_STYLE_MBR;
        // Only partitions that start at or after `start` and finish before `end` are retyped. One
        // that reaches into the held-back MiB keeps its type.
        if (!IsLdmKeptType(e.Mbr.PartitionType) && e.StartingOffset >= start &&
            e.StartingOffset + e.PartitionLength < end) {
            e.Mbr.PartitionType = 0x42;
            e.RewritePartition = 1;  // a changed type must reach the disk
        }
    }
    if (!regular) {
        api::PARTITION_INFORMATION_EX kept{};
        if (special != nullptr) {
            kept = *special;
        }
        std::memset(layout->PartitionEntry, 0, 4 * sizeof(api::PARTITION_INFORMATION_EX));
        // Entries past the fourth, copied from the old table, drop out of the layout through this
        // count.
        layout->PartitionCount = 4;
        uint32_t k = 0;
        if (special != nullptr) {
            layout->PartitionEntry[k] = kept;
            layout->PartitionEntry[k].PartitionNumber = 1;
            layout->PartitionEntry[k].RewritePartition = 0;
            ++k;
        }
        // `k` is 1 behind a kept special partition and 0 otherwise, so the new partition takes the
        // next slot.
        auto& e = layout->PartitionEntry[k];
        e.StartingOffset = start;
        e.PartitionLength = end - start;
        e.PartitionNumber = k + 1;
        e.Mbr.PartitionType = 0x42;
        // The start counted in sectors: 32256 with shift 9 gives 63.
        e.Mbr.HiddenSectors = uint32_t(uint64_t(start) >> shift);
        e.Mbr.RecognizedPartition = 1;
        e.RewritePartition = 1;
        // The clearing above also wiped the styles, and unused slots must carry the MBR style too.
        for (uint32_t i = 0; i < 4; ++i) {
            layout->PartitionEntry[i].PartitionStyle = api::PARTITION_STYLE_MBR;
        }
    }
    *out = layout;
    return api::kOk;
}

}  // namespace

// Folds the 16 bytes of a device-made GUID into 32 bits by adding its four words, with
// wrap-around.
uint32_t GetNewSignature(api::IDeviceRWBlock* device) {
    uint8_t bytes[16] = {};
    size_t returned = 0;
    uint32_t sum = 0;
    if (device != nullptr &&
        device->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, bytes, sizeof bytes, &returned) ==
            api::kOk &&
        returned >= sizeof bytes) {
        for (int i = 0; i < 4; ++i) {
            sum += LoadLe32(bytes + 4 * i);
        }
    }
    // Covers both a device that gave no GUID and a sum that happened to wrap to 0, which is not a
    // valid result.
    if (sum == 0) {
        // Not the object's address: that would repeat across disks.
        core::GUID g{};
        // A null device makes NewUniqueId go straight to the system's random source instead of
        // repeating the control that just failed to help.
        NewUniqueId(nullptr, &g);
        sum = g.Data1 != 0 ? g.Data1 : 1;
    }
    return sum;
}

// Writes boot code, then an empty table with a new signature, and clears old GPT headers last. If
// an earlier step fails, those headers are still untouched.
api::Result FormatMbrBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info) {
    if (device == nullptr || mm == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    api::DISK_INFORMATION disk{};
    api::Result rc = DiskOf(device, log, info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    rc = CreateMbrBootCode(device, mm, true);
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    MemBuf buffer(mm, api::DriveLayoutSize(4));
    if (!buffer) {
        return LogError(log, api::kErrNoMemory);
    }
    auto* layout = reinterpret_cast<api::DRIVE_LAYOUT_INFORMATION*>(buffer.get());
    layout->PartitionCount = 4;
    layout->Signature = GetNewSignature(device);
    // The entries are all zero from MemBuf; the flag makes the writer put these blanks over the
    // old slots.
    for (int k = 0; k < 4; ++k) {
        layout->PartitionEntry[k].RewritePartition = 1;
    }
    rc = SetDriveLayoutInt(device, mm, log, &disk, layout);
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    WipeStaleGpt(device, mm, disk, true);
    return api::kOk;
}

api::Result FormatGptBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info) {
    if (device == nullptr || mm == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    api::DISK_INFORMATION disk{};
    api::Result rc = DiskOf(device, log, info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    const uint64_t sectorSize = uint64_t{1} << shift;
    const uint64_t diskBytes = disk.totalSectors << shift;
    MemBuf buffer(mm, api::DriveLayoutExSize(1));
    if (!buffer) {
        return LogError(log, api::kErrNoMemory);
    }
    auto* layout = reinterpret_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.get());
    layout->PartitionStyle = api::PARTITION_STYLE_GPT;
    layout->PartitionCount = 1;
    NewUniqueId(device, &layout->Gpt.DiskId);
    // Rounds 16896 up to whole sectors and adds one sector. With 512-byte sectors this is 17408,
    // or LBA 34; with 4096-byte sectors it is 20480 + 4096 = 24576, or LBA 6.
    const uint64_t usableStart = (16896 + sectorSize - 1) / sectorSize * sectorSize + sectorSize;
    // The end of the disk gives up one sector less than the start, 33 instead of 34 at 512 bytes,
    // hence the added sector. The test comes first because the unsigned subtraction below would
    // wrap on a tiny disk.
    if (diskBytes + sectorSize <= 2 * usableStart) {
        return LogError(log, api::kErrInvalid);
    }
    layout->Gpt.StartingUsableOffset = usableStart;
    layout->Gpt.UsableLength = diskBytes + sectorSize - 2 * usableStart;
    layout->Gpt.MaxPartitionCount = kGptEntryCount;
    auto& e = layout->PartitionEntry[0];
    e.PartitionStyle = api::PARTITION_STYLE_GPT;
    e.StartingOffset = int64_t(usableStart);
    const uint64_t gib = diskBytes >> 30;
    // `gib` is rounded down, so a disk of 16.9 GiB still gets 32 MiB; 20 GiB gets 64 MiB and 500
    // GiB gets 128 MiB.
    e.PartitionLength = (gib <= 16 ? 32 : gib <= 32 ? 64 : 128) * kMiB;
    e.PartitionNumber = 1;
    e.RewritePartition = 1;
    e.Gpt.PartitionType = EfiMsftReservedGuid;
    NewUniqueId(device, &e.Gpt.PartitionId);
    SetGptName(e.Gpt, EfiMsftReservedName);
    Trace(log, "Formatting GPT partition style disk...");
    TraceLayoutEx(layout, log, int(disk.diskNumber), uint32_t(sectorSize));
    rc = SetDriveLayoutExInt(device, mm, log, &disk, layout);
    return rc != api::kOk ? LogError(log, rc) : api::kOk;
}

api::Result FormatAptBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info) {
    if (device == nullptr || mm == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    api::DISK_INFORMATION disk{};
    api::Result rc = DiskOf(device, log, info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    MemBuf buffer(mm, api::DriveLayoutExSize(1));
    if (!buffer) {
        return LogError(log, api::kErrNoMemory);
    }
    auto* layout = reinterpret_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.get());
    layout->PartitionStyle = api::PARTITION_STYLE_APT;
    layout->PartitionCount = 1;
    layout->Apt.DiskLength = disk.totalSectors << SectorShift(disk.bytesPerSector);
    auto& e = layout->PartitionEntry[0];
    e.PartitionStyle = api::PARTITION_STYLE_APT;
    // The single entry describes the map itself: 512 + 0x7E00 ends at byte 32768.
    e.StartingOffset = 512;
    e.PartitionLength = 0x7E00;
    e.PartitionNumber = 1;
    e.RewritePartition = 1;
    // Copied without a terminator; the rest of each field is already zero from MemBuf.
    std::memcpy(e.Apt.Name, "Apple_Veridan", 13);
    std::memcpy(e.Apt.Type, "Apple_partition_map", 19);
    Trace(log, "Formatting APT partition style disk...");
    TraceLayoutEx(layout, log, int(disk.diskNumber), disk.bytesPerSector);
    rc = SetDriveLayoutExInt(device, mm, log, &disk, layout);
    if (rc != api::kOk) {
        return LogError(log, rc);
    }
    WipeStaleGpt(device, mm, disk, false);
    return api::kOk;
}

// Empties a disk while keeping the scheme it has. An MBR disk is edited in place, so its layout
// header goes back as read and no new boot code or signature is made; GPT and Apple disks get a
// fresh table.
api::Result FormatBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                               api::IBaseLog* log, const api::DISK_INFORMATION* info) {
    if (device == nullptr || mm == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    api::DISK_INFORMATION disk{};
    api::Result rc = DiskOf(device, log, info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    uint64_t size = 0;
    rc = GetDriveLayoutExInt(device, mm, log, &disk, false, &layout, &size);
    // All bits set matches none of the styles tested below, so a disk whose layout cannot be read
    // ends in the MBR branch, and `layout` is not dereferenced after a failure.
    const uint32_t style = rc == api::kOk ? layout->PartitionStyle : ~0u;
    if (style == api::PARTITION_STYLE_MBR) {
        // Entries past the four primary slots are logical drives, which go away with their
        // extended partition.
        if (layout->PartitionCount > 4) {
            layout->PartitionCount = 4;
        }
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            auto& e = layout->PartitionEntry[i];
            // Special partitions stay as read, without a new rewrite flag; other slots are blanked
            // and flagged so that the blank reaches the disk.
            if (!(e.PartitionStyle == api::PARTITION_STYLE_MBR &&
                  IsSpecialMbrType(e.Mbr.PartitionType))) {
                std::memset(&e, 0, sizeof e);
                e.RewritePartition = 1;
            }
        }
        rc = SetDriveLayoutExInt(device, mm, log, &disk, layout);
    } else if (style == api::PARTITION_STYLE_GPT) {
        rc = FormatGptBasicDiskInt(device, mm, log, &disk);
    } else if (style == api::PARTITION_STYLE_APT) {
        rc = FormatAptBasicDiskInt(device, mm, log, &disk);
    } else {
        Trace(log, "Can't get partition style for disk %u. Format as Mbr basic", disk.diskNumber);
        rc = FormatMbrBasicDiskInt(device, mm, log, &disk);
    }
    mm->Free(layout);
    return rc;
}

// Reads the current table, builds the dynamic one beside it and writes that. The old layout is
// kept until the end so that it can be put back.
api::Result FormatLdmDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, const api::DISK_INFORMATION* info) {
    if (device == nullptr || mm == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    api::DISK_INFORMATION disk{};
    api::Result rc = DiskOf(device, log, info, &disk);
    if (rc != api::kOk) {
        return rc;
    }
    api::DRIVE_LAYOUT_INFORMATION_EX* read = nullptr;
    uint64_t size = 0;
    rc = GetDriveLayoutExInt(device, mm, log, &disk, false, &read, &size);
    if (rc != api::kOk) {
        mm->Free(read);
        return LogError(log, rc);
    }
    api::DRIVE_LAYOUT_INFORMATION_EX* next = nullptr;
    if (read->PartitionStyle == api::PARTITION_STYLE_GPT) {
        rc = ConvertGptToLdm(device, mm, read, &next);
    } else if (read->PartitionStyle == api::PARTITION_STYLE_MBR) {
        rc = ConvertMbrToLdm(mm, disk, read, &next);
    } else {
        // Apple map disks end here as well; only GPT and MBR have a conversion.
        Trace(log, "Unknown partition style 0x%x", read->PartitionStyle);
        rc = api::kErrInvalid;
    }
    // A failed conversion skips this block, as it has changed nothing on the disk.
    if (rc == api::kOk) {
        rc = SetDriveLayoutExInt(device, mm, log, &disk, next);
        if (rc != api::kOk) {
            // Only a failed write leaves something to put back.
            for (uint32_t i = 0; i < read->PartitionCount; ++i) {
                // The failed write may have replaced some of the slots, so all old entries are
                // flagged for writing.
                read->PartitionEntry[i].RewritePartition = 1;
            }
            // The result of putting the table back is dropped; `rc` keeps the error of the first
            // write, which is what the caller gets.
            SetDriveLayoutExInt(device, mm, log, &disk, read);
        }
    }
    mm->Free(next);
    mm->Free(read);
    return rc != api::kOk ? LogError(log, rc) : api::kOk;
}

}  // namespace fdisk
