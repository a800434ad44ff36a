#include "disk.h"

#include <cstring>

#include "extended.h"
#include "part.h"

CDisk::CDisk() : CContainer(kObjDisk) {}

CDisk::~CDisk() {
    DeleteAllEntries();
    delete m_pOver2TbRemainder;
}

uint32_t CDisk::GetInfo(_DISK_INFO* info) {
    if (info != nullptr) {
        std::memcpy(info->raw, m_info.raw, sizeof info->raw);
    }
    return 0;
}

uint64_t CDisk::GetSize() {
    return m_info.u64(_DISK_INFO::kOffSize);
}

uint64_t CDisk::GetCHSSize(bool physical) {
    const DiskGeometry& g = physical ? m_physical : m_logical;
    uint64_t size = GetSize();
    uint64_t cylinder = uint64_t(g.heads) * g.sectorsPerTrack;
    return cylinder == 0 ? size : size / cylinder * cylinder;
}

CExtendedPartition* CDisk::GetExtended() {
    if (CPartition::Valid(m_pExtended)) {
        return m_pExtended;
    }
    m_lastError = 0x10005;
    return nullptr;
}

CPartition* CDisk::GetFirstPartition() {
    return static_cast<CPartition*>(GetNextObj(nullptr));
}

CPartition* CDisk::GetNextPartition(CPartition* part) {
    if (part == nullptr) {
        return nullptr;
    }
    return static_cast<CPartition*>(GetNextObj(part));
}

uint32_t CDisk::GetMbrID() {
    // Read from sector 0 through the disk's block device; a disk without
    // one cannot be read.
    return 0;
}

uint64_t CDisk::GetCylinder(uint64_t lba) const {
    uint64_t c = uint64_t(m_logical.heads) * m_logical.sectorsPerTrack;
    return c == 0 ? 0 : lba / c;
}

uint8_t CDisk::GetSide(uint64_t lba) const {
    uint64_t c = uint64_t(m_physical.heads) * m_physical.sectorsPerTrack;
    return c == 0 ? 0 : uint8_t(lba % c / m_physical.sectorsPerTrack);
}

uint8_t CDisk::GetSector(uint64_t lba) const {
    uint32_t s = m_physical.sectorsPerTrack;
    return s == 0 ? 0 : uint8_t(lba % s + 1);
}
