#include "part.h"

#include <cstring>

#include "disk.h"
#include "extended.h"

namespace {

// Microsoft basic data, as it lies in a GPT entry.
constexpr uint8_t kBasicDataType[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                        0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

bool NoHiddenForm(uint8_t b) {
    switch (b) {
        case 0x00:
        case 0x05:
        case 0x0F:
        case 0x44:
        case 0x45:
        case 0xA7:
        case 0xA8:
        case 0xED:
            return true;
        default:
            return false;
    }
}

bool VisibleWithBit4(uint8_t b) {
    switch (b) {
        case 0x03:
        case 0x28:
        case 0x29:
        case 0x8F:
        case 0xCB:
        case 0xCE:
        case 0xEE:
        case 0xEF:
            return true;
        default:
            return false;
    }
}

// Six characters per FsTypeCode.
const char* const kLogFsNames[30] = {"FAT16 ", "FAT12 ", "FAT32 ", "APFS  ", "NTFS  ", "EXT2FS",
                                     "LSWAP ", "LSWAP2", "EXT3FS", "      ", "      ", "      ",
                                     "      ", "      ", "      ", "      ", "      ", "      ",
                                     "      ", "      ", "      ", "      ", "      ", "HFS   ",
                                     "EXT4FS", "ExFAT ", "ReFS  ", "XFS   ", "ReFS3 ", "BtrFS "};

}  // namespace

uint8_t CPartition::GetTypeUnHidden(uint8_t type) {
    uint8_t b = type & 0xEF;
    if (NoHiddenForm(b)) {
        return type;
    }
    return VisibleWithBit4(b) ? uint8_t(type | 0x10) : b;
}

bool CPartition::IsHidden(uint8_t type) {
    return type != GetTypeUnHidden(type);
}

uint32_t CPartition::GetInfo(_PARTITION_INFO* info, int, int, int) {
    if (info != nullptr) {
        std::memcpy(info->raw, m_info.raw, sizeof info->raw);
    }
    return 0;
}

CDisk* CPartition::GetDisk() {
    if (CDisk::Valid(m_pDisk)) {
        return m_pDisk;
    }
    m_lastError = 0x11009;
    return nullptr;
}

bool CPartition::IsExtended() {
    uint8_t t = GetTypeUnHidden(m_entry.type);
    return t == 0x05 || t == 0x0F;
}

bool CPartition::IsFormatted() {
    return (m_info.u64(_PARTITION_INFO::kOffPartFlags) & kPartFlagFormatted) != 0;
}

bool CPartition::IsHidden() {
    CDisk* disk = CDisk::Valid(m_pDisk) ? m_pDisk : nullptr;
    if (disk && disk->DiskType == kDiskGpt && disk->DiskRetained == 0 &&
        std::memcmp(m_gptTypeGuid, kBasicDataType, 16) == 0) {
        return m_gptAttributes != ~uint64_t{0} && (m_gptAttributes >> 62 & 1);
    }
    return IsHidden(m_entry.type);
}

uint32_t CPartition::GetDiskNumber() {
    return CDisk::Valid(m_pDisk) ? m_pDisk->GetDiskNumber() : 0;
}

uint32_t CPartition::GetPartRelativeNumber() {
    if (!CDisk::Valid(m_pDisk)) {
        return 0;
    }
    CContainer* list = m_pContainer;
    if (list == nullptr) {
        list = m_pExtended ? static_cast<CContainer*>(m_pExtended) : m_pDisk;
    }
    uint32_t n = list->GetObjNumber(this);
    return n == 0xFFFFFFFF ? list->GetEntries() : n;
}

uint64_t CPartition::GetFSSize() {
    uint64_t fs = m_info.u64(_PARTITION_INFO::kOffFsSize);
    return fs != 0 ? fs : GetSize();
}

uint64_t CPartition::GetUsedSize() {
    if (IsExtended() || !IsFormatted()) {
        return 0;
    }
    return m_info.u64(_PARTITION_INFO::kOffUsedSize);
}

const char* CPartition::GetLogFsName(uint8_t code) {
    return code < 30 ? kLogFsNames[code] : "      ";
}

void CPartition::EnableLock() {
    ++GetPhysicalPartition()->m_lockCounter;
}

void CPartition::DisableLock() {
    CPartition* p = GetPhysicalPartition();
    if (p->m_lockCounter > 0) {
        --p->m_lockCounter;
    }
}

api::IDeviceRWBlock* CPartition::GetVolumeRWBlock(int, int) {
    // Volume devices come with the block-device layer; until then a
    // partition offers none.
    return nullptr;
}

void CPartition::ReleaseVolumeRWBlock() {}
