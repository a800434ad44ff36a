// The extended reader: GPT behind a protective or hybrid MBR (both copies
// checked, repaired in internal mode), Apple map, else the MBR itself.
#include <cstring>

#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_ondisk.h"
#include "fdisk/scheme_io.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

constexpr size_t kDefaultLayoutExSize = api::DriveLayoutExSize(32);  // 4656
constexpr uint64_t kMaxDeviceLayoutSize = 1u << 26;

// An entry array from CheckGptTable, freed on scope exit.
class Entries {
public:
    explicit Entries(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~Entries() { Reset(); }
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    uint8_t** out() {
        Reset();
        return &m_data;
    }
    uint8_t* get() const { return m_data; }
    void Reset() {
        if (m_data != nullptr) {
            m_mm->Free(m_data);
            m_data = nullptr;
        }
    }

private:
    api::IBaseMemoryManager* m_mm;
    uint8_t* m_data = nullptr;
};

// Writes the header held in `sector` (after recomputing its CRC) at MyLBA.
api::Result WriteHeader(api::IDeviceRWBlock* device, uint8_t* sector, uint32_t shift) {
    EfiPartitionTableHeader h{};
    LoadGptHeader(sector, &h);
    StoreLe32(sector + kGptHeaderCrcOffset, GptHeaderCrc(sector, h.HeaderSize));
    return WriteAt(device, h.MyLBA, shift, sector, size_t{1} << shift);
}

api::Result ReadGpt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm, api::IBaseLog* log,
                    const api::DISK_INFORMATION& disk, bool internal,
                    api::DRIVE_LAYOUT_INFORMATION_EX** out) {
    *out = nullptr;
    const uint32_t shift = SectorShift(disk.bytesPerSector);
    const uint64_t sectorSize = uint64_t{1} << shift;
    const uint64_t total = disk.totalSectors;
    if (total < 3) {
        return api::kOk;
    }
    MemBuf primary(mm, sectorSize);
    MemBuf backup(mm, sectorSize);
    if (!primary || !backup) {
        return LogError(log, api::kErrNoMemory);
    }
    Entries entriesP(mm);
    Entries entriesB(mm);
    EfiPartitionTableHeader hp{};
    EfiPartitionTableHeader hb{};

    api::Result rcP = CheckGptTable(1, primary.get(), mm, log, device, shift, entriesP.out());
    const bool validP = rcP == api::kOk;
    bool validB = false;
    if (rcP == api::kErrNoMemory) {
        return rcP;
    }
    if (validP) {
        LoadGptHeader(primary.get(), &hp);
        const uint64_t s =
            ArraySectors(uint64_t{hp.NumberOfPartitionEntries} * kGptEntrySize, shift);
        bool adjusted = false;
        if (internal && hp.AlternateLBA != total - 1 && total > s + 2) {
            // The disk changed size: the backup belongs at its new end.
            hp.AlternateLBA = total - 1;
            hp.LastUsableLBA = total - 2 - s;
            StoreGptHeader(primary.get(), hp);
            adjusted = true;
        }
        validB = CheckGptTable(hp.AlternateLBA, backup.get(), mm, log, device, shift,
                               entriesB.out()) == api::kOk;
        if (!validB) {
            Trace(log, " Valid primary and !Valid backup partition table");
            if (internal) {
                Trace(log, " Restore backup partition table by the primary");
                if (RestoreGptTable(primary.get(), entriesP.get(), mm, log, device, shift) !=
                    api::kOk) {
                    Trace(log, " Restore  backup partition table error");
                } else if (CheckGptTable(hp.AlternateLBA, backup.get(), mm, log, device, shift,
                                         entriesB.out()) == api::kOk) {
                    Trace(log, " Restore backup partition table success");
                    validB = true;
                }
            }
        }
        if (adjusted && validB) {
            // Both copies must tell the same size.
            if (WriteHeader(device, primary.get(), shift) != api::kOk) {
                Trace(log, " Update of the primary partition table header failed");
            }
        }
        if (validB) {
            LoadGptHeader(backup.get(), &hb);
        }
    } else {
        Trace(log, " Not Valid primary partition table");
        validB = CheckGptTable(total - 1, backup.get(), mm, log, device, shift, entriesB.out()) ==
                 api::kOk;
        if (!validB) {
            Trace(log, " Not Valid backup partition table");
            return api::kOk;
        }
        Trace(log, " Valid backup partition table");
        LoadGptHeader(backup.get(), &hb);
        // Only a primary found damaged is rewritten; one the device could not
        // read is left to the device.
        if (internal && rcP == kErrInvalidGpt) {
            Trace(log, " Restore primary partition table by the backup");
            if (RestoreGptTable(backup.get(), entriesB.get(), mm, log, device, shift) != api::kOk) {
                Trace(log, " Restore primary partition table error");
            } else {
                Entries check(mm);
                MemBuf again(mm, sectorSize);
                if (again) {
                    CheckGptTable(hb.AlternateLBA, again.get(), mm, log, device, shift,
                                  check.out());
                }
            }
        }
    }

    const EfiPartitionTableHeader& h = validP ? hp : hb;
    const uint8_t* entries = validP ? entriesP.get() : entriesB.get();
    uint32_t used = 0;
    for (uint32_t i = 0; i < h.NumberOfPartitionEntries; ++i) {
        EfiPartitionEntry e{};
        LoadGptEntry(entries + uint64_t{i} * kGptEntrySize, &e);
        used += GuidIsZero(e.PartitionTypeGUID) ? 0 : 1;
    }
    auto* layout = static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(
        mm->Malloc(api::DriveLayoutExSize(used), api::kMallocZero));
    if (layout == nullptr) {
        return LogError(log, api::kErrNoMemory);
    }

    const uint64_t s = ArraySectors(uint64_t{h.NumberOfPartitionEntries} * kGptEntrySize, shift);
    uint64_t minFirst = s + 2;
    if (validP && hp.PartitionEntryLBA > 2) {
        minFirst = hp.PartitionEntryLBA + s;
    }
    uint64_t maxLast = total > s + 2 ? total - 2 - s : 0;
    // The usable area ends before the backup's entries, not on them.
    if (validB && hb.PartitionEntryLBA > minFirst && hb.PartitionEntryLBA - 1 < maxLast) {
        maxLast = hb.PartitionEntryLBA - 1;
    }
    uint64_t first = h.FirstUsableLBA;
    uint64_t last = h.LastUsableLBA;
    if (first < minFirst) {
        Trace(log, "Correct 'FirstUsableLba': must be 0x%llx", (unsigned long long)minFirst);
        first = minFirst;
    }
    if (last > maxLast) {
        Trace(log, "Correct 'LastUsableLba': must be 0x%llx", (unsigned long long)maxLast);
        last = maxLast;
    }

    layout->PartitionStyle = api::PARTITION_STYLE_GPT;
    layout->PartitionCount = used;
    layout->Gpt.DiskId = h.DiskGUID;
    layout->Gpt.StartingUsableOffset = first << shift;
    layout->Gpt.UsableLength = last + 1 > first ? (last + 1 - first) << shift : 0;
    layout->Gpt.MaxPartitionCount = h.NumberOfPartitionEntries;
    uint32_t n = 0;
    for (uint32_t i = 0; i < h.NumberOfPartitionEntries; ++i) {
        EfiPartitionEntry e{};
        LoadGptEntry(entries + uint64_t{i} * kGptEntrySize, &e);
        if (GuidIsZero(e.PartitionTypeGUID)) {
            continue;
        }
        auto& p = layout->PartitionEntry[n++];
        p.PartitionStyle = api::PARTITION_STYLE_GPT;
        p.StartingOffset = int64_t(e.StartingLBA << shift);
        p.PartitionLength = int64_t((e.EndingLBA - e.StartingLBA + 1) << shift);
        p.PartitionNumber = i + 1;
        p.RewritePartition = 0;
        p.Gpt.PartitionType = e.PartitionTypeGUID;
        p.Gpt.PartitionId = e.UniquePartitionGUID;
        p.Gpt.Attributes = e.Attributes;
        std::memcpy(p.Gpt.Name, e.PartitionName, sizeof p.Gpt.Name);
    }
    *out = layout;
    return api::kOk;
}

api::Result TranslateMbr(const api::DRIVE_LAYOUT_INFORMATION* classic, api::IBaseMemoryManager* mm,
                         api::IBaseLog* log, api::DRIVE_LAYOUT_INFORMATION_EX** out) {
    auto* layout = static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(
        mm->Malloc(api::DriveLayoutExSize(classic->PartitionCount), api::kMallocZero));
    if (layout == nullptr) {
        return LogError(log, api::kErrNoMemory);
    }
    layout->PartitionStyle = api::PARTITION_STYLE_MBR;
    layout->PartitionCount = classic->PartitionCount;
    layout->Mbr.Signature = classic->Signature;
    for (uint32_t i = 0; i < classic->PartitionCount; ++i) {
        const auto& s = classic->PartitionEntry[i];
        auto& d = layout->PartitionEntry[i];
        d.PartitionStyle = api::PARTITION_STYLE_MBR;
        d.StartingOffset = s.StartingOffset;
        d.PartitionLength = s.PartitionLength;
        d.PartitionNumber = s.PartitionNumber;
        d.RewritePartition = s.RewritePartition;
        d.Mbr.PartitionType = s.PartitionType;
        d.Mbr.BootIndicator = s.BootIndicator;
        d.Mbr.RecognizedPartition = s.RecognizedPartition;
        d.Mbr.HiddenSectors = s.HiddenSectors;
    }
    *out = layout;
    return api::kOk;
}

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
        rc = ReadGpt(device, mm, log, disk, internal, out);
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
    return TranslateMbr(classic, mm, log, out);
}

bool NumbersSkip(const api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    for (uint32_t i = 1; i < layout->PartitionCount; ++i) {
        uint32_t a = layout->PartitionEntry[i - 1].PartitionNumber;
        uint32_t b = layout->PartitionEntry[i].PartitionNumber;
        if (a != 0 && b != 0 && b != a + 1) {
            return true;
        }
    }
    return false;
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
            want = *size < 4657 ? 36912 : *size * 2;
        } else {
            if (returned < 48) {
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
           NumbersSkip(own);
}

}  // namespace

api::Result ReadDiskGpt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                        api::IBaseLog* log, const api::DISK_INFORMATION& disk,
                        api::DRIVE_LAYOUT_INFORMATION_EX** out) {
    return ReadGpt(device, mm, log, disk, false, out);
}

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
    if (layout != nullptr && (*layout == nullptr || *size <= 191)) {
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

api::Result LookupLdmPartitions(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                api::PARTITION_INFORMATION_EX** data,
                                api::PARTITION_INFORMATION_EX** metadata) {
    if (layout == nullptr || mm == nullptr || data == nullptr || metadata == nullptr) {
        return LogError(log, api::kErrInvalid);
    }
    *data = nullptr;
    *metadata = nullptr;
    if (layout->PartitionStyle != api::PARTITION_STYLE_GPT) {
        return api::kOk;
    }
    api::PARTITION_INFORMATION_EX foundData{};
    api::PARTITION_INFORMATION_EX foundMeta{};
    uint32_t dataCount = 0;
    uint32_t metaCount = 0;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& e = layout->PartitionEntry[i];
        if (e.PartitionStyle != api::PARTITION_STYLE_GPT) {
            continue;
        }
        if (GuidEqual(e.Gpt.PartitionType, EfiPartTypeLdmMetaDataGuid)) {
            if (metaCount++ == 0) {
                foundMeta = e;
            }
        } else if (GuidEqual(e.Gpt.PartitionType, EfiPartTypeLdmDataGuid)) {
            if (dataCount == 0) {
                foundData = e;
                dataCount = 1;
            } else if (dataCount == 1 &&
                       e.StartingOffset == foundData.StartingOffset + foundData.PartitionLength) {
                // A data partition continued right behind the first is one.
                foundData.PartitionLength += e.PartitionLength;
            } else {
                ++dataCount;
            }
        }
    }
    if (dataCount > 1) {
        Trace(log, "GPT: Found %u \"LDM Data Partition\". Must be ONE", dataCount);
        return kErrLdmNotFound;
    }
    if (dataCount == 0) {
        Trace(log, "GPT: \"LDM Data Partition\" is not found");
        return kErrLdmNotFound;
    }
    if (metaCount > 1) {
        Trace(log, "GPT: Found %u \"LDM MetaData Partition\". Must be ONE", metaCount);
        return kErrLdmNotFound;
    }
    if (metaCount == 0) {
        Trace(log, "GPT: \"LDM MetaData Partition\" is not found");
        return kErrLdmNotFound;
    }
    auto* d = static_cast<api::PARTITION_INFORMATION_EX*>(mm->Malloc(sizeof foundData, 0));
    auto* m = static_cast<api::PARTITION_INFORMATION_EX*>(mm->Malloc(sizeof foundMeta, 0));
    if (d == nullptr || m == nullptr) {
        mm->Free(d);
        mm->Free(m);
        return LogError(log, api::kErrNoMemory);
    }
    *d = foundData;
    *m = foundMeta;
    *data = d;
    *metadata = m;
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
