// Records shared by many acts: the object identifier and reference, and the
// disk and partition information records. Callers in other deliverables
// build and read them by byte offset, so the information records are kept
// as bytes and reached through little-endian accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"

namespace rec {

using base::LoadLe16;
using base::LoadLe32;
using base::LoadLe64;
using base::StoreLe16;
using base::StoreLe32;
using base::StoreLe64;

// Copies a text into a fixed field, cut to leave room for the NUL.
inline void PutText(uint8_t* field, size_t size, const char* text) {
    size_t n = text ? std::strlen(text) : 0;
    if (n >= size) {
        n = size - 1;
    }
    std::memcpy(field, text ? text : "", n);
    std::memset(field + n, 0, size - n);
}

// A byte record of fixed size with typed access by offset. Text fields are
// read through Text(), which never runs past the field.
template <size_t N>
struct ByteRecord {
    static constexpr size_t kSize = N;
    uint8_t raw[N];

    uint8_t u8(size_t off) const { return raw[off]; }
    uint16_t u16(size_t off) const { return LoadLe16(raw + off); }
    uint32_t u32(size_t off) const { return LoadLe32(raw + off); }
    uint64_t u64(size_t off) const { return LoadLe64(raw + off); }
    void set_u8(size_t off, uint8_t v) { raw[off] = v; }
    void set_u16(size_t off, uint16_t v) { StoreLe16(raw + off, v); }
    void set_u32(size_t off, uint32_t v) { StoreLe32(raw + off, v); }
    void set_u64(size_t off, uint64_t v) { StoreLe64(raw + off, v); }
    // The text of a field of `size` bytes, at most size - 1 characters.
    void Text(size_t off, size_t size, char* out) const {
        size_t n = 0;
        while (n + 1 < size && raw[off + n] != 0) {
            ++n;
        }
        std::memcpy(out, raw + off, n);
        out[n] = '\0';
    }
    void SetText(size_t off, size_t size, const char* text) { PutText(raw + off, size, text); }
};

}  // namespace rec

#pragma pack(push, 1)

// The lasting description of a disk-model object; survives a rebuild of the
// model, unlike a handle.
struct ObjID_tag {
    uint32_t kind;        // 3 manager, 4 computer, 5 disk, 6 to 8 partitions
    uint32_t diskNumber;  // physical disks from 128
    uint32_t partNumber;  // relative number on the disk, from 0
    uint32_t start32;     // start in sectors while flag 0x8 is clear
    uint8_t reserved16[8];
    uint32_t flags;  // kObjId* below
    uint32_t mbrSignature;
    uint8_t partTypeGuid[16];
    uint8_t partGuid[16];  // or the volume GUID of a dynamic volume
    uint64_t start64;
    uint8_t diskGuid[16];
    uint8_t reserved88[4];
    uint32_t serial;  // object number of the common header
    uint8_t dynUuid[40];
    uint8_t dynGuid[16];
    uint8_t reserved152[4];
};
static_assert(sizeof(ObjID_tag) == 156);
static_assert(offsetof(ObjID_tag, flags) == 24);
static_assert(offsetof(ObjID_tag, partTypeGuid) == 32);
static_assert(offsetof(ObjID_tag, start64) == 64);
static_assert(offsetof(ObjID_tag, diskGuid) == 72);
static_assert(offsetof(ObjID_tag, serial) == 92);
static_assert(offsetof(ObjID_tag, dynGuid) == 136);

inline constexpr uint32_t kObjIdPrimary = 0x1;
inline constexpr uint32_t kObjIdExtended = 0x2;
inline constexpr uint32_t kObjIdError = 0x4;
inline constexpr uint32_t kObjIdStart64 = 0x8;
inline constexpr uint32_t kObjIdMbrNotUnique = 0x10;
inline constexpr uint32_t kObjIdFreeSpace = 0x20;

// A handle (valid until the model is rebuilt) with the identifier behind it.
struct _OBJ_REF {
    uint64_t handle;
    ObjID_tag id;
};

// The primary-slot acts: the disk, then the four slots' partitions (slot 0
// first), each by handle and identifier.
struct _PRIMARY_SLOTS {
    uint64_t disk;
    uint64_t slots[4];
    ObjID_tag diskId;
    ObjID_tag slotIds[4];
};
static_assert(sizeof(_PRIMARY_SLOTS) == 820);

static_assert(sizeof(_OBJ_REF) == 164);
static_assert(offsetof(_OBJ_REF, id) == 8);

#pragma pack(pop)

// Which operations an object allows: a 64-bit word W, a 32-bit word X.
struct ACT_FLAGS {
    uint64_t W;
    uint32_t X;
    uint8_t reserved[4];
};
static_assert(sizeof(ACT_FLAGS) == 16);

// Disk information record, 3106 bytes.
struct _DISK_INFO : rec::ByteRecord<3106> {
    static constexpr size_t kOffLength = 0;
    static constexpr size_t kOffSelf = 4;  // _OBJ_REF
    static constexpr size_t kOffDiskNumber = 336;
    static constexpr size_t kOffBiosNumber = 340;
    static constexpr size_t kOffCylinders = 344;
    static constexpr size_t kOffHeads = 352;
    static constexpr size_t kOffSectorsPerTrack = 356;
    static constexpr size_t kOffBytesPerSector = 360;
    static constexpr size_t kOffPhysicalSectorSize = 364;
    static constexpr size_t kOffCylinderSectors = 368;  // u32
    static constexpr size_t kOffSize = 372;             // total sectors
    static constexpr size_t kOffFullSectors = 380;
    static constexpr size_t kOffMinSize = 388;
    // The total sectors of the caller's target disk (this one without).
    static constexpr size_t kOffTargetSize = 396;
    static constexpr size_t kOffTargetRef = 168;  // caller: _OBJ_REF
    static constexpr size_t kOffRequest = 332;    // caller: bit 2 adds the EFI room
    static constexpr size_t kOffOsDrive = 404;    // u16
    static constexpr size_t kOffDiskFlags = 406;  // state bits 0-31, u8 at 410 32-39
    static constexpr size_t kOffUsedParts = 414;
    static constexpr size_t kOffMbrId = 418;
    static constexpr size_t kOffLayoutId = 422;  // GPT: the disk GUID
    static constexpr size_t kOffPrimaryCount = 422;  // MBR
    static constexpr size_t kOffLogicalCount = 426;  // MBR
    static constexpr size_t kOffRetained = 438;
    static constexpr size_t kOffDynId = 442;  // LDM group GUID, or the LVM UUID text (40)
    static constexpr size_t kOffDynRetained = 458;
    static constexpr size_t kOffVirtualLocation = 482;  // _VIRTUAL_DRIVE_LOCATOR
    static constexpr size_t kOffVirtualBasic = 2337;    // _VIRTUAL_DRIVE_BASIC_INFO
    static constexpr size_t kOffVirtualFlags = 2730;
    static constexpr size_t kOffActFlags = 2734;  // ACT_FLAGS, 16 bytes
    static constexpr size_t kOffSerial = 2750;
    static constexpr size_t kSerialSize = 20;
    static constexpr size_t kOffModel = 2770;
    static constexpr size_t kModelSize = 40;
    static constexpr size_t kOffIdText = 2810;
    static constexpr size_t kOffDeviceName = 2850;
    static constexpr size_t kDeviceNameSize = 256;
};
static_assert(sizeof(_DISK_INFO) == 3106);
static_assert(_DISK_INFO::kOffDeviceName + _DISK_INFO::kDeviceNameSize == 3106);
static_assert(_DISK_INFO::kOffSelf + sizeof(_OBJ_REF) == 168);
static_assert(_DISK_INFO::kOffSerial + _DISK_INFO::kSerialSize == _DISK_INFO::kOffModel);
static_assert(_DISK_INFO::kOffModel + _DISK_INFO::kModelSize == 2810);

// Partition information record, 2625 bytes. Sector values are in the
// disk's logical sectors.
struct _PARTITION_INFO : rec::ByteRecord<2625> {
    static constexpr size_t kOffLength = 0;
    static constexpr size_t kOffSelf = 4;       // _OBJ_REF: handle, then ObjID_tag
    static constexpr size_t kOffId = 12;        // ObjID_tag
    static constexpr size_t kOffOther = 168;    // caller: another partition's handle
    static constexpr size_t kOffRequest = 332;  // caller's request word
    static constexpr size_t kOffDisk = 336;
    static constexpr size_t kOffExtended = 344;
    static constexpr size_t kOffPrevUsed = 352;
    static constexpr size_t kOffNextUsed = 360;
    static constexpr size_t kOffFSType = 368;
    static constexpr size_t kOffDiskIndex = 369;
    static constexpr size_t kOffPartNumber = 373;
    static constexpr size_t kOffVolumeNumber = 377;
    static constexpr size_t kOffLinuxNumber = 381;
    static constexpr size_t kOffSize = 385;
    static constexpr size_t kOffMaxSize = 393;
    static constexpr size_t kOffMinSize = 401;
    static constexpr size_t kOffMinSizeSaveFs = 409;
    static constexpr size_t kOffVolumeSize = 417;
    static constexpr size_t kOffVolumeFsSize = 425;
    static constexpr size_t kOffVolumeUsedSize = 433;
    static constexpr size_t kOffRelativeSector = 441;
    static constexpr size_t kOffStart = 449;
    static constexpr size_t kOffEnd = 457;
    static constexpr size_t kOffStartChs = 465;  // cylinder u64, head u32, sector u32
    static constexpr size_t kOffEndChs = 481;
    static constexpr size_t kOffSectorSize = 497;
    static constexpr size_t kOffLowStart = 501;
    static constexpr size_t kOffHighStart = 509;
    static constexpr size_t kOffLowEnd = 517;
    static constexpr size_t kOffHighEnd = 525;
    static constexpr size_t kOffDeviceCode = 533;
    static constexpr size_t kOffDeviceName = 535;
    static constexpr size_t kDeviceNameSize = 256;
    static constexpr size_t kOffMountPoint = 791;
    static constexpr size_t kMountPointSize = 256;
    static constexpr size_t kOffReservedSectors = 1047;
    static constexpr size_t kOffRootEntries = 1051;
    static constexpr size_t kOffClusterSize = 1055;
    static constexpr size_t kOffFatCount = 1059;
    static constexpr size_t kOffUsedSize = 1060;
    static constexpr size_t kOffFsSize = 1068;
    static constexpr size_t kOffMaxFsSize = 1076;
    static constexpr size_t kOffMinFsSize = 1084;
    // Lowest and highest reserved sectors, lowest and highest root entries.
    static constexpr size_t kOffFormatLimits = 1092;
    static constexpr size_t kOffMaxCluster = 1108;
    static constexpr size_t kOffMinCluster = 1112;
    static constexpr size_t kOffClusterExtra = 1116;
    static constexpr size_t kOffNtfsVersion = 1120;
    static constexpr size_t kOffCylinderBytes = 1130;
    static constexpr size_t kOffPartFlags = 1138;
    static constexpr size_t kOffFormatCaps = 1146;
    static constexpr size_t kOffConvert = 1154;
    static constexpr size_t kOffWindows = 1162;
    static constexpr size_t kOffActFlags = 1166;  // ACT_FLAGS, 16 bytes
    static constexpr size_t kOffSerial = 1182;
    static constexpr size_t kSerialSize = 16;
    static constexpr size_t kOffSerialLength = 1198;
    static constexpr size_t kOffVolumeLabel = 1199;
    static constexpr size_t kVolumeLabelSize = 259;
    static constexpr size_t kOffLabelLength = 1458;
    static constexpr size_t kOffMbrSignature = 1459;
    static constexpr size_t kOffPartMbrType = 1463;
    static constexpr size_t kOffPartStoredType = 1464;
    static constexpr size_t kOffDiskGptGuid = 1465;
    static constexpr size_t kOffPartGptGuid = 1481;
    static constexpr size_t kOffPartTypeGuid = 1497;
    static constexpr size_t kOffGptEntryNumber = 1513;
    static constexpr size_t kOffGptAttributes = 1517;
    static constexpr size_t kOffGptTypeDesc = 1525;
    static constexpr size_t kGptTypeDescSize = 260;
    // Bytes 1785 to 2268 belong to dynamic volumes.
    static constexpr size_t kOffDynamicArea = 1785;
    static constexpr size_t kOffCsGroupName = 2269;
    static constexpr size_t kOffCsGroupUuid = 2397;
    static constexpr size_t kOffCsVolumeName = 2437;
    static constexpr size_t kOffCsVolumeUuid = 2565;
    static constexpr size_t kOffApfsStoreSize = 2605;
    static constexpr size_t kOffBitlocker = 2613;  // three u32
};
static_assert(sizeof(_PARTITION_INFO) == 2625);
static_assert(_PARTITION_INFO::kOffSelf + 8 == _PARTITION_INFO::kOffId);
static_assert(_PARTITION_INFO::kOffId + sizeof(ObjID_tag) == _PARTITION_INFO::kOffOther);
static_assert(_PARTITION_INFO::kOffEndChs - _PARTITION_INFO::kOffStartChs == 16);
static_assert(_PARTITION_INFO::kOffDeviceName + _PARTITION_INFO::kDeviceNameSize ==
              _PARTITION_INFO::kOffMountPoint);
static_assert(_PARTITION_INFO::kOffMountPoint + _PARTITION_INFO::kMountPointSize ==
              _PARTITION_INFO::kOffReservedSectors);
static_assert(_PARTITION_INFO::kOffFatCount + 1 == _PARTITION_INFO::kOffUsedSize);
static_assert(_PARTITION_INFO::kOffFormatLimits + 16 == _PARTITION_INFO::kOffMaxCluster);
static_assert(_PARTITION_INFO::kOffActFlags + 16 == _PARTITION_INFO::kOffSerial);
static_assert(_PARTITION_INFO::kOffSerial + _PARTITION_INFO::kSerialSize ==
              _PARTITION_INFO::kOffSerialLength);
static_assert(_PARTITION_INFO::kOffVolumeLabel + _PARTITION_INFO::kVolumeLabelSize ==
              _PARTITION_INFO::kOffLabelLength);
static_assert(_PARTITION_INFO::kOffGptAttributes + 8 == _PARTITION_INFO::kOffGptTypeDesc);
static_assert(_PARTITION_INFO::kOffGptTypeDesc + _PARTITION_INFO::kGptTypeDescSize ==
              _PARTITION_INFO::kOffDynamicArea);
static_assert(_PARTITION_INFO::kOffCsGroupName - _PARTITION_INFO::kOffDynamicArea == 484);
static_assert(_PARTITION_INFO::kOffBitlocker + 12 == sizeof(_PARTITION_INFO));

// Bits of the partition record's state flags (u64 at kOffPartFlags).
inline constexpr uint64_t kPartFlagPrimary = 1ull << 0;
inline constexpr uint64_t kPartFlagExtended = 1ull << 1;
inline constexpr uint64_t kPartFlagHidden = 1ull << 2;
inline constexpr uint64_t kPartFlagBootable = 1ull << 3;
inline constexpr uint64_t kPartFlagFormatted = 1ull << 4;
inline constexpr uint64_t kPartFlagSupported = 1ull << 5;
inline constexpr uint64_t kPartFlagFreeSpace = 1ull << 6;
inline constexpr uint64_t kPartFlagError = 1ull << 7;
inline constexpr uint64_t kPartFlagSystem = 1ull << 9;
inline constexpr uint64_t kPartFlagOem = 1ull << 11;
inline constexpr uint64_t kPartFlagGptDisk = 1ull << 12;
inline constexpr uint64_t kPartFlagAptDisk = 1ull << 13;
inline constexpr uint64_t kPartFlagLba = 1ull << 15;
inline constexpr uint64_t kPartFlagRetained = 1ull << 16;
inline constexpr uint64_t kPartFlagOnline = 1ull << 17;
inline constexpr uint64_t kPartFlagMsr = 1ull << 18;
inline constexpr uint64_t kPartFlagDirty = 1ull << 19;
inline constexpr uint64_t kPartFlagBitlocker = 1ull << 20;
inline constexpr uint64_t kPartFlagBitlockerUnlocked = 1ull << 21;
inline constexpr uint64_t kPartFlagCsLogical = 1ull << 24;
inline constexpr uint64_t kPartFlagCsPhysical = 1ull << 25;
inline constexpr uint64_t kPartFlagApfsStore = 1ull << 26;

// The mount act's record: a mount of the partition (the system chooses the
// place), an unmount, or a mount into a folder of another partition.
struct _MOUNT_PARAMS : rec::ByteRecord<1373> {
    static constexpr size_t kOffFlags = 4;
    static constexpr size_t kOffOptions = 8;  // bit 1: the volume is dirty
    static constexpr size_t kOffLetter = 12;  // u16 'A' to 'Z'
    static constexpr size_t kOffFolderMount = 178;
    static constexpr size_t kOffFolderPart = 182;  // _OBJ_REF
    static constexpr size_t kOffKind = 346;        // a type code, 21 the library's driver
    static constexpr size_t kOffUnmount = 347;
    static constexpr size_t kOffPath = 348;
    static constexpr size_t kPathSize = 1373 - 348;
};
inline constexpr uint32_t kMountOptionDirty = 0x2;
