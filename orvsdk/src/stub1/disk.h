// A disk of the model: its geometry, identity and list of primary entries
// (primary partitions, free blocks and at most one extended partition).
#pragma once

#include <cstdint>

#include "act_records.h"
#include "base_obj.h"

namespace api {
class IDeviceRWBlock;
}

class CComputer;
class CExtendedPartition;
class CPartition;

// Partitioning styles of DiskType.
inline constexpr uint32_t kDiskMbr = 0;
inline constexpr uint32_t kDiskGpt = 1;
inline constexpr uint32_t kDiskApt = 128;

// Disk flag bits.
inline constexpr uint32_t kDiskFlagRemovable = 1u << 0;
inline constexpr uint32_t kDiskFlagOffline = 1u << 2;
inline constexpr uint32_t kDiskFlagReadOnly = 1u << 7;
inline constexpr uint32_t kDiskFlagVirtual = 1u << 8;

struct DiskGeometry {
    uint64_t cylinders = 0;
    uint32_t heads = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
    uint64_t totalSectors = 0;
};

class CDisk : public CContainer {
public:
    CDisk();
    ~CDisk() override;

    static bool Valid(const CBaseObj* obj) {
        return CBaseObj::Valid(obj) && obj->GetKind() == kObjDisk;
    }
    uint32_t GetNotValidError() override { return 0x11009; }

    // Copies the disk's information image into the record.
    virtual uint32_t GetInfo(_DISK_INFO* info);
    virtual bool IsDynamic() { return m_dynamic != 0; }
    virtual uint32_t GetSectorSize() { return m_physical.bytesPerSector; }
    // 0 when the device reports none.
    virtual uint32_t GetPhysicalSectorSize() { return m_physicalSectorSize; }
    // Total sectors of the information image.
    virtual uint64_t GetSize();
    // GetSize() down to whole cylinders of the physical (true) or logical
    // geometry; unchanged when that geometry has no heads or sectors.
    virtual uint64_t GetCHSSize(bool physical);
    virtual uint32_t GetDiskNumber() { return m_diskNumber; }
    virtual CComputer* GetComputer() { return m_pComputer; }
    virtual CExtendedPartition* GetExtended();
    virtual CPartition* GetOver2TbRemainderPartition() { return m_pOver2TbRemainder; }

    // The primary list in on-disk order.
    CPartition* GetFirstPartition();
    CPartition* GetNextPartition(CPartition* part);

    // The MBR disk signature of sector 0; 0 when it cannot be read.
    uint32_t GetMbrID();
    const uint8_t* GetDiskGptGUID() const { return m_gptGuid; }
    uint32_t GetFlags() const { return m_diskFlags; }
    // The kind of volume-manager disk.
    bool IsLdm() const { return m_ldm != 0; }
    bool IsLvm() const { return m_lvm != 0; }
    bool IsVmfs() const { return m_vmfs != 0; }

    // Sector to CHS: cylinders by the logical geometry, head and sector by
    // the physical one; 0 where a geometry value is 0.
    uint64_t GetCylinder(uint64_t lba) const;
    uint8_t GetSide(uint64_t lba) const;
    uint8_t GetSector(uint64_t lba) const;
    const DiskGeometry& GetPhysicalGeometry() const { return m_physical; }

    uint32_t DiskType = kDiskMbr;
    uint32_t DiskRetained = 0;

protected:
    DiskGeometry m_physical;
    DiskGeometry m_logical;
    uint32_t m_physicalSectorSize = 0;
    uint32_t m_diskFlags = 0;
    uint32_t m_diskNumber = 0;
    uint32_t m_dynamic = 0;
    uint32_t m_ldm = 0;
    uint32_t m_lvm = 0;
    uint32_t m_vmfs = 0;
    uint8_t m_gptGuid[16] = {};
    CComputer* m_pComputer = nullptr;
    CExtendedPartition* m_pExtended = nullptr;
    CPartition* m_pOver2TbRemainder = nullptr;
    api::IDeviceRWBlock* m_pDiskRWBlock = nullptr;
    _DISK_INFO m_info{};
};
