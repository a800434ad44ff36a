// How small and how large a partition and its file system may become.
#include <algorithm>

#include "comp.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "model_root.h"
#include "part.h"
#include "zodure/layout_ini.h"

namespace {

using I = _PARTITION_INFO;

// As a returned maximum this means no limit. GetMinSize also treats a used size of this value in
// the record as absent.
constexpr uint64_t kAll = ~uint64_t{0};

// "Enable FAT32 partitions greater than 32GB".
bool BigFat32Allowed() {
    return (CModelRoot::GetLayout()->u64(layout::kOffOptions64) & (uint64_t{1} << 43)) != 0;
}

}  // namespace

// The largest cluster stays 64 KiB whatever the sector size: 128 sectors of 512 bytes, 16 of 4096.
// A sector size below 512, zero included, gets 128, so the division never meets a zero.
uint32_t CPartition::GetMaxSectorsPerCluster(uint32_t sectorSize) {
    const uint32_t per512 = sectorSize / 512;
    return per512 == 0 ? 128 : 128 / per512;
}

uint64_t CPartition::GetMaxFSSize(bool formatted, bool limitUnformatted, uint8_t type,
                                  uint64_t size, uint32_t sectorsPerCluster, uint32_t sectorSize) {
    if (type == kFsNtfs) {
        uint64_t power = 1;
        // Rounds the cluster down to a power of two: 12 sectors count as 8, and 0 counts as 1.
        while (power * 2 <= sectorsPerCluster) {
            power *= 2;
        }
        return 0xFFFCD000ull * power;
    }
    if (type > kFsFat32) {
        return kAll;
    }
    uint64_t limit = kAll;
    if (formatted) {
        // The cluster limit times the largest cluster, held to a 32-bit sector count. With
        // 512-byte sectors the product passes 32 bits and is cut; with 4096 it is 16 * 0xFFFFFF6 =
        // 0xFFFFFF60 and stands.
        limit = std::min<uint64_t>(uint64_t{GetMaxSectorsPerCluster(sectorSize)} * 0xFFFFFF6ull,
                                   0xFFFFFFFFull);
    } else if (!limitUnformatted) {
        return limit;
    }
    if (!BigFat32Allowed() && sectorSize != 0) {
        const uint64_t cap = 0x800000000ull / sectorSize;
        if (limit > cap) {
            // The cap is 32 GiB, or 67108864 sectors of 512 bytes. A volume already larger keeps
            // its present size as the limit, so the cap alone never forces it to shrink.
            limit = std::max(cap, size);
        }
    }
    return limit;
}

uint64_t CPartition::GetMaxFSSize(bool limitUnformatted) {
    uint64_t limit = GetMaxFSSize(IsFormatted(), limitUnformatted, GetFSType(), GetVolumeSize(),
                                  m_info.u32(I::kOffClusterSize), GetSectorSize());
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    // An MBR entry holds its sector count in 32 bits, so on a disk of 2^32 sectors or more the
    // file system must not outgrow that field.
    if (disk != nullptr && disk->GetSize() >= (uint64_t{1} << 32) &&
        (disk->DiskType == kDiskMbr || (disk->DiskType == kDiskGpt && disk->DiskRetained))) {
        limit = std::min<uint64_t>(limit, 0xFFFFFFFFull);
    }
    return limit;
}

uint64_t CPartition::GetMinFSSize(CDisk*) {
    // The file-system library's minimum comes with the drivers' size
    // queries; one cylinder of the disk stands for it until then.
    uint64_t minimum = 0;
    if (CDisk::Valid(m_pDisk)) {
        minimum = std::max(minimum, m_pDisk->GetPhysicalCylinderSize());
    }
    return minimum;
}

uint64_t CPartition::GetMaxFileSizeBytes() {
    switch (GetFSType()) {
        case kFsFat32:
            // One 512-byte sector short of 4 GiB; FAT12 and FAT16 stop one sector short of 2 GiB.
            return 0xFFFFFE00ull;
        case kFsFat12:
        case kFsFat16:
            return 0x7FFFFE00ull;
        default:
            return kAll;
    }
}

bool CPartition::IsConvertToFat16Required(uint64_t size) {
    return IsFAT32() && size < GetMinSizeWithSaveFS();
}

bool CPartition::IsConvertToFat32Required(uint64_t size, uint32_t sectorsPerCluster,
                                          uint32_t sectorSize) {
    const uint64_t bytes = size * sectorSize;
    if (bytes >= (uint64_t{4} << 30)) {
        return true;
    }
    // Between 2 and 4 GiB FAT16 works only with the largest cluster. At 3 GiB and 512-byte
    // sectors, 128 sectors per cluster stays FAT16 while 64 asks for FAT32.
    return bytes >= (uint64_t{2} << 30) && sectorsPerCluster != GetMaxSectorsPerCluster(sectorSize);
}

uint64_t CPartition::GetMaxSize() {
    return IsResizeEnable() ? m_info.u64(I::kOffMaxSize) : GetSize();
}

uint64_t CPartition::GetMinSizeWithSaveFS() {
    const uint64_t keep = m_info.u64(I::kOffMinSizeSaveFs);
    return keep != 0 ? keep : GetMinSize(nullptr, 0);
}

// Whatever can't be determined returns the present size, which callers read as no room to shrink.
uint64_t CPartition::GetCoreStoragePhysicalVolumeMinSize() {
    const uint64_t present = GetSize();
    CComputer* comp = GetComputer();
    CPartition* lv = nullptr;
    ICoreStorageQueries* coreStorage = Layers().CoreStorage();
    if (comp == nullptr || coreStorage == nullptr ||
        !comp->CheckCoreStoragePhysicalVolumeHostsSimpleGroup(this, &lv)) {
        return present;
    }
    const char* lvUuid = lv->GetCoreStorage().volumeUuid;
    const char* pvUuid = m_coreStorage.volumeUuid;
    const uint32_t sector = GetSectorSize();
    if (lvUuid[0] == '\0' || pvUuid[0] == '\0' || sector == 0) {
        return present;
    }
    uint64_t q = 0;
    if (coreStorage->Minimum(lvUuid, pvUuid, &q) != 0) {
        return present;
    }
    const uint64_t lvBytes = lv->GetSize() * lv->GetSectorSize();
    // A gigabyte of room is kept above what the logical volume needs; one
    // that cannot spare that much is not shrunk at all.
    constexpr uint64_t kKeep = 0x40000000ull;
    // Also keeps the unsigned subtraction below from wrapping. For a 100 GiB logical volume
    // needing 60, q becomes 61 and the physical volume may give up 39 GiB.
    if (q + kKeep >= lvBytes) {
        return present;
    }
    q += kKeep;
    const uint64_t spare = (lvBytes - q) / sector;
    return spare < present ? present - spare : present;
}

// While the field still equals m_minSizeShown, m_minSizeGiven answers for it; a different value in
// the field wins.
uint64_t CPartition::RecordMinSize() const {
    const uint64_t field = m_info.u64(I::kOffMinSize);
    return field == m_minSizeShown ? m_minSizeGiven : field;
}

uint64_t CPartition::GetMinSize(CDisk* disk, int align) {
    const uint64_t present = GetSize();
    if (!IsResizeEnable() && !IsAutoresizeEnable()) {
        return present;
    }
    CDisk* own = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk == nullptr || !CDisk::Valid(disk)) {
        disk = own;
    }
    if (disk == nullptr) {
        return present;
    }
    const uint64_t cylinder = disk->GetPhysicalCylinderSize();
    uint64_t m = 0;
    if (IsFreeSpace()) {
        m = cylinder;
    } else {
        // The type-specific minimums (HFS+, NTFS holding Windows, CoreStorage
        // and APFS stores) come from the platform and the drivers; without
        // them the record decides.
        if (IsCoreStoragePhysicalVolume()) {
            m = GetCoreStoragePhysicalVolumeMinSize();
        }
        if (m == 0) {
            m = RecordMinSize();
        }
        if (m == 0) {
            m = m_info.u64(I::kOffUsedSize);
            if (m == kAll) {
                m = 0;
            }
        }
        if (m == 0) {
            m = cylinder;
        }
        if (align && m != 0) {
            // CorrectPartitionEnd works on the inclusive last sector, hence the -1 and +1. With
            // start 2048 and m 1000 the end is 3047; if that is moved to 4095, m becomes 2048.
            m = own != nullptr ? own->CorrectPartitionEnd(GetStart() + m - 1) - GetStart() + 1 : m;
        }
    }
    const uint32_t ownSector = GetSectorSize();
    const uint32_t diskSector = disk->GetSectorSize();
    if (own != nullptr && diskSector != 0 && diskSector != ownSector) {
        // Rounds up so no data is lost: 1001 sectors of 512 bytes need 126 of 4096.
        m = (m * ownSector + diskSector - 1) / diskSector;
    }
    const uint64_t logical = disk->GetLogicalCylinderSize();
    if (align && logical != 0) {
        m = (m + logical - 1) / logical * logical;
    }
    const bool firstFreePrimary =
        IsFreeSpace() && IsPrimary() && own != nullptr && own->GetFirstPartition() == this;
    if ((!IsPrimary() && m >= m_diskSectorsPerTrack) || firstFreePrimary) {
        m += m_diskSectorsPerTrack;
    }
    m = std::max(m, GetMinFSSize(disk));
    // Clamping comes last: a partition smaller than one cylinder reports its own size, not the
    // cylinder.
    return std::min(m, present);
}
