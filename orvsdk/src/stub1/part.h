// One entry of a disk's partition list: a primary or logical partition, a
// free block or a volume. Built only through its derived kinds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "act_records.h"
#include "base_obj.h"

namespace api {
class IDeviceRWBlock;
}

class CDisk;
class CExtendedPartition;

#pragma pack(push, 1)
// The table entry in the form the disk's table code exchanges.
struct tag_Partition {
    uint8_t type;  // MBR type; for GPT 1 used, 0 free
    uint16_t startCylinder;
    uint8_t startHead;
    uint8_t startSector;
    uint16_t endCylinder;
    uint8_t endHead;
    uint8_t endSector;
    uint64_t firstSector;
    uint64_t lastSector;  // inclusive
    uint8_t flags;        // kEntry* below; bits 5 to 7 the retained-MBR slot
};
#pragma pack(pop)
static_assert(sizeof(tag_Partition) == 26);
static_assert(offsetof(tag_Partition, firstSector) == 9);
static_assert(offsetof(tag_Partition, flags) == 25);

inline constexpr uint8_t kEntryFree = 0x01;
inline constexpr uint8_t kEntryPrimary = 0x02;
inline constexpr uint8_t kEntryBootable = 0x04;
inline constexpr uint8_t kEntryError = 0x08;
inline constexpr uint8_t kEntryFromFDisk = 0x10;
inline constexpr uint8_t kNoSlot = 7;

// FsTypeCode values used here.
inline constexpr uint8_t kFsFat16 = 0;
inline constexpr uint8_t kFsNtfs = 4;
inline constexpr uint8_t kFsHfs = 23;

class CPartition : public CContainer {
public:
    ~CPartition() override = default;

    static bool Valid(const CBaseObj* obj) {
        return CBaseObj::Valid(obj) && IsPartObj(obj->GetKind());
    }
    uint32_t GetNotValidError() override { return 0x10005; }

    // Copies the cached information record.
    virtual uint32_t GetInfo(_PARTITION_INFO* info, int, int, int);
    virtual CDisk* GetDisk();
    virtual bool IsFreeSpace() { return m_entry.flags & kEntryFree; }
    virtual bool IsPrimary() { return m_entry.flags & kEntryPrimary; }
    virtual bool IsBootable() { return m_entry.flags & kEntryBootable; }
    virtual bool IsError() { return m_entry.flags & kEntryError; }
    virtual bool IsExtended();
    virtual bool IsFormatted();
    virtual bool IsHidden();
    virtual uint8_t GetFSType() { return m_info.u8(_PARTITION_INFO::kOffFSType); }
    virtual uint32_t GetDiskNumber();
    // Position in the list that holds the entry, free blocks counted.
    virtual uint32_t GetPartRelativeNumber();
    // Drive letter in the low byte; 256 when there is none.
    virtual uint16_t GetLetter() { return 256; }
    virtual uint64_t GetStart() { return m_entry.firstSector; }
    virtual uint64_t GetEnd() { return m_entry.lastSector; }
    virtual uint64_t GetSize() { return m_entry.lastSector - m_entry.firstSector + 1; }
    virtual uint64_t GetFSSize();
    virtual uint64_t GetUsedSize();
    virtual uint8_t GetSlotNumber() { return uint8_t(m_entry.flags >> 5); }
    virtual uint8_t GetType() { return m_entry.type; }
    // Sectors; 0 when not known.
    virtual uint32_t GetClusterSize() { return m_info.u32(_PARTITION_INFO::kOffClusterSize); }
    virtual const char* GetLabel() { return m_label; }
    // The six-character column name of a file-system code.
    virtual const char* GetLogFsName(uint8_t code);
    virtual CExtendedPartition* GetExtendedPartition() { return m_pExtended; }

    // The lock-hold counter of the physical partition, around log writes.
    void EnableLock();
    void DisableLock();
    // The partition's volume as a block device, or null (see GetLastError).
    virtual api::IDeviceRWBlock* GetVolumeRWBlock(int flags, int readOnly);
    virtual void ReleaseVolumeRWBlock();

    const char* GetMountPath() const { return m_mountPath; }
    _PARTITION_INFO* GetInfoPtr() { return &m_info; }
    CPartition* GetPhysicalPartition() { return m_pPhysical ? m_pPhysical : this; }

    // Type byte forms (hidden and visible variants).
    static uint8_t GetTypeUnHidden(uint8_t type);
    static bool IsHidden(uint8_t type);

protected:
    explicit CPartition(int kind) : CContainer(kind) {}

    char m_label[259] = {};
    char m_mountPath[512] = {};
    _PARTITION_INFO m_info{};
    tag_Partition m_entry{};
    int32_t m_lockCounter = 0;
    CDisk* m_pDisk = nullptr;
    CExtendedPartition* m_pExtended = nullptr;
    CPartition* m_pPhysical = nullptr;
    uint64_t m_gptAttributes = ~uint64_t{0};
    uint8_t m_gptTypeGuid[16] = {};
};
