#include "fdisk/drive_layout.h"

#include <cstring>

#include "fdisk/fdisk_private.h"

namespace fdisk {

bool GuidEqual(const core::GUID& a, const core::GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, 8) == 0;
}

bool GuidIsZero(const core::GUID& g) {
    return GuidEqual(g, core::GUID{});
}

void SetGptName(api::PARTITION_INFORMATION_GPT& gpt, const char16_t* name) {
    std::memset(gpt.Name, 0, sizeof gpt.Name);
    for (size_t i = 0; i < 36 && name[i] != 0; ++i) {
        gpt.Name[i] = uint16_t(name[i]);
    }
}

uint32_t SectorShift(uint32_t bytesPerSector) {
    uint32_t size = bytesPerSector < 512 ? 512 : bytesPerSector;
    for (uint32_t shift = 0; shift <= 25; ++shift) {
        if (size == (uint32_t{1} << shift)) {
            return shift;
        }
    }
    return 9;
}

bool IsUsedEntry(const api::PARTITION_INFORMATION_EX& entry) {
    switch (entry.PartitionStyle) {
        case api::PARTITION_STYLE_MBR:
            return entry.Mbr.PartitionType != 0;
        case api::PARTITION_STYLE_GPT:
            return !GuidIsZero(entry.Gpt.PartitionType);
        case api::PARTITION_STYLE_APT:
            return std::memcmp(entry.Apt.Type, "Apple_Free", 11) != 0;
        default:
            return true;
    }
}

namespace {

bool IsProtectiveSlot(const api::PARTITION_INFORMATION& e, uint32_t sectorSize) {
    return e.PartitionType == kMbrTypeProtective && e.HiddenSectors == 1 &&
           e.StartingOffset == int64_t(sectorSize) && e.BootIndicator == 0;
}

}  // namespace

bool IsGpt(const api::DRIVE_LAYOUT_INFORMATION* layout, const api::DISK_INFORMATION* info,
           uint32_t* foreign) {
    if (foreign != nullptr) {
        *foreign = 0;
    }
    if (layout == nullptr || info == nullptr || layout->PartitionCount != 4) {
        return false;
    }
    uint32_t sectorSize = uint32_t{1} << SectorShift(info->bytesPerSector);
    bool found = false;
    uint32_t others = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const auto& e = layout->PartitionEntry[i];
        if (e.PartitionType == 0) {
            continue;
        }
        if (IsProtectiveSlot(e, sectorSize)) {
            found = true;
        } else {
            ++others;
        }
    }
    if (foreign != nullptr) {
        *foreign = others;
    }
    return found;
}

api::Result TranslateDriveLayout(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                 api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                 api::DRIVE_LAYOUT_INFORMATION** out) {
    if (layout == nullptr || mm == nullptr || out == nullptr ||
        layout->PartitionStyle != api::PARTITION_STYLE_MBR) {
        return LogError(log, api::kErrInvalid);
    }
    auto* classic = static_cast<api::DRIVE_LAYOUT_INFORMATION*>(
        mm->Malloc(api::DriveLayoutSize(layout->PartitionCount), api::kMallocZero));
    if (classic == nullptr) {
        return LogError(log, api::kErrNoMemory);
    }
    classic->PartitionCount = layout->PartitionCount;
    classic->Signature = layout->Mbr.Signature;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        const auto& s = layout->PartitionEntry[i];
        auto& d = classic->PartitionEntry[i];
        d.StartingOffset = s.StartingOffset;
        d.PartitionLength = s.PartitionLength;
        d.HiddenSectors = s.Mbr.HiddenSectors;
        d.PartitionNumber = s.PartitionNumber;
        d.PartitionType = s.Mbr.PartitionType;
        d.BootIndicator = s.Mbr.BootIndicator;
        d.RecognizedPartition = s.Mbr.RecognizedPartition;
        d.RewritePartition = s.RewritePartition;
        d.Erroneous = s.Erroneous;
    }
    *out = classic;
    return api::kOk;
}

api::Result ClassicToLayoutEx(const api::DRIVE_LAYOUT_INFORMATION* classic,
                              api::IBaseMemoryManager* mm, api::IBaseLog* log,
                              api::DRIVE_LAYOUT_INFORMATION_EX** out) {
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
        d.Erroneous = s.Erroneous;
        d.Mbr.PartitionType = s.PartitionType;
        d.Mbr.BootIndicator = s.BootIndicator;
        d.Mbr.RecognizedPartition = s.RecognizedPartition;
        d.Mbr.HiddenSectors = s.HiddenSectors;
    }
    *out = layout;
    return api::kOk;
}

bool PartitionNumbersSkip(const api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    for (uint32_t i = 1; i < layout->PartitionCount; ++i) {
        uint32_t a = layout->PartitionEntry[i - 1].PartitionNumber;
        uint32_t b = layout->PartitionEntry[i].PartitionNumber;
        if (a != 0 && b != 0 && b != a + 1) {
            return true;
        }
    }
    return false;
}

bool SortLayoutEx(api::DRIVE_LAYOUT_INFORMATION_EX* layout, api::IBaseMemoryManager*) {
    if (layout == nullptr || (layout->PartitionStyle != api::PARTITION_STYLE_MBR &&
                              layout->PartitionStyle != api::PARTITION_STYLE_GPT &&
                              layout->PartitionStyle != api::PARTITION_STYLE_APT)) {
        return false;
    }
    bool moved = false;
    auto* e = layout->PartitionEntry;
    for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
        if (!IsUsedEntry(e[i])) {
            continue;
        }
        uint32_t best = i;
        for (uint32_t j = i + 1; j < layout->PartitionCount; ++j) {
            if (IsUsedEntry(e[j]) && e[j].StartingOffset < e[best].StartingOffset) {
                best = j;
            }
        }
        if (best != i) {
            api::PARTITION_INFORMATION_EX t = e[i];
            e[i] = e[best];
            e[best] = t;
            moved = true;
        }
    }
    return moved;
}

}  // namespace fdisk
