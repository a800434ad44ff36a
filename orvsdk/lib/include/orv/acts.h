// The engine's published act interface: the act codes, every act record's
// layout and the entry points of liborvengine_orvsdk. Callers in other
// deliverables (the helper, scripts, tests) build and read these records;
// their offsets, widths and sizes never change, and each is checked here at
// compile time. Plain C++ with no include of the engine, so any caller can
// take it as it stands.
//
// Records are packed, little-endian, and may sit at any address. The small
// ones are packed structs copied in and out whole; the large ones are byte
// records reached by named offsets through the accessors below.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace orv {

template <class T>
constexpr T ByteSwap(T v) {
    using U = std::make_unsigned_t<T>;
    U in = U(v);
    U out = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        out = U(out << 8) | U(in & 0xFF);
        in = U(in >> 8);
    }
    return T(out);
}

// Little-endian whatever the host.
template <class T>
T LoadLe(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
        v = ByteSwap(v);
    }
    return v;
}

template <class T>
void StoreLe(uint8_t* p, T v) {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
        v = ByteSwap(v);
    }
    std::memcpy(p, &v, sizeof v);
}

// A field of a packed record, little-endian in the record whatever the
// host; the same call converts either way.
template <class T>
constexpr T Le(T v) {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
        return ByteSwap(v);
    }
    return v;
}

// A byte record of fixed size, zeroed at construction, with typed access by
// offset. Text fields are read within their field, never past it.
template <size_t N>
struct ByteRecord {
    static constexpr size_t kSize = N;
    uint8_t raw[N] = {};

    uint8_t u8(size_t off) const { return raw[off]; }
    uint16_t u16(size_t off) const { return LoadLe<uint16_t>(raw + off); }
    uint32_t u32(size_t off) const { return LoadLe<uint32_t>(raw + off); }
    uint64_t u64(size_t off) const { return LoadLe<uint64_t>(raw + off); }
    void set_u8(size_t off, uint8_t v) { raw[off] = v; }
    void set_u16(size_t off, uint16_t v) { StoreLe(raw + off, v); }
    void set_u32(size_t off, uint32_t v) { StoreLe(raw + off, v); }
    void set_u64(size_t off, uint64_t v) { StoreLe(raw + off, v); }
    // The text of a field of `size` bytes: up to its first NUL, at most the
    // whole field.
    std::string_view TextView(size_t off, size_t size) const {
        size_t n = 0;
        while (n < size && raw[off + n] != 0) {
            ++n;
        }
        return {reinterpret_cast<const char*>(raw + off), n};
    }
    // The same text cut to size - 1 characters and its NUL, into `out`.
    void Text(size_t off, size_t size, char* out) const {
        std::string_view t = TextView(off, size);
        if (t.size() + 1 > size) {
            t = t.substr(0, size - 1);
        }
        std::memcpy(out, t.data(), t.size());
        out[t.size()] = '\0';
    }
    // Copies a text into the field, cut so that its NUL fits; the rest of
    // the field is zeroed.
    void SetText(size_t off, size_t size, const char* text) {
        SetText(off, size, std::string_view(text != nullptr ? text : ""));
    }
    void SetText(size_t off, size_t size, std::string_view text) {
        const size_t n = text.size() < size ? text.size() : size - 1;
        std::memcpy(raw + off, text.data(), n);
        std::memset(raw + off + n, 0, size - n);
    }
};

}  // namespace orv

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
struct _DISK_INFO : orv::ByteRecord<3106> {
    static constexpr size_t kOffLength = 0;
    static constexpr size_t kOffSelf = 4;  // _OBJ_REF
    static constexpr size_t kOffId = 12;   // its ObjID_tag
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
    static constexpr size_t kOffDiskFlagsHigh = 410;
    static constexpr size_t kOffUsedParts = 414;
    static constexpr size_t kOffMbrId = 418;
    static constexpr size_t kOffLayoutId = 422;      // GPT: the disk GUID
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
    static constexpr size_t kIdTextSize = 40;
    static constexpr size_t kOffDeviceName = 2850;
    static constexpr size_t kDeviceNameSize = 256;

    uint64_t Flags() const { return u32(kOffDiskFlags) | uint64_t{u8(kOffDiskFlagsHigh)} << 32; }
};
static_assert(sizeof(_DISK_INFO) == 3106);
static_assert(_DISK_INFO::kOffDeviceName + _DISK_INFO::kDeviceNameSize == 3106);
static_assert(_DISK_INFO::kOffSelf + sizeof(_OBJ_REF) == 168);
static_assert(_DISK_INFO::kOffSerial + _DISK_INFO::kSerialSize == _DISK_INFO::kOffModel);
static_assert(_DISK_INFO::kOffModel + _DISK_INFO::kModelSize == _DISK_INFO::kOffIdText);
static_assert(_DISK_INFO::kOffIdText + _DISK_INFO::kIdTextSize == _DISK_INFO::kOffDeviceName);
static_assert(_DISK_INFO::kOffSelf + 8 == _DISK_INFO::kOffId);
static_assert(_DISK_INFO::kOffDiskFlags + 4 == _DISK_INFO::kOffDiskFlagsHigh);

// Bits of the disk record's state flags: 32 bits at kOffDiskFlags, bits 32
// to 39 in the byte after them.
inline constexpr uint64_t kDiskInfoFlagGpt = 1ull << 2;
inline constexpr uint64_t kDiskInfoFlagCsLogical = 1ull << 34;
inline constexpr uint64_t kDiskInfoFlagBit35 = 1ull << 35;
inline constexpr uint64_t kDiskInfoFlagApfs = 1ull << 36;

// Partition information record, 2625 bytes. Sector values are in the
// disk's logical sectors.
struct _PARTITION_INFO : orv::ByteRecord<2625> {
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
    static constexpr size_t kCsNameSize = 128;
    static constexpr size_t kOffCsGroupUuid = 2397;
    static constexpr size_t kCsUuidSize = 40;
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
static_assert(_PARTITION_INFO::kOffCsGroupName + _PARTITION_INFO::kCsNameSize ==
              _PARTITION_INFO::kOffCsGroupUuid);
static_assert(_PARTITION_INFO::kOffCsGroupUuid + _PARTITION_INFO::kCsUuidSize ==
              _PARTITION_INFO::kOffCsVolumeName);
static_assert(_PARTITION_INFO::kOffCsVolumeName + _PARTITION_INFO::kCsNameSize ==
              _PARTITION_INFO::kOffCsVolumeUuid);
static_assert(_PARTITION_INFO::kOffCsVolumeUuid + _PARTITION_INFO::kCsUuidSize ==
              _PARTITION_INFO::kOffApfsStoreSize);
static_assert(_PARTITION_INFO::kOffPartTypeGuid + 16 == _PARTITION_INFO::kOffGptEntryNumber);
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
inline constexpr uint64_t kPartFlagApfsBit27 = 1ull << 27;

// The file-system code of the partition record (u8 at kOffFSType) and of
// the format records.
inline constexpr uint8_t kFsFat16 = 0;
inline constexpr uint8_t kFsFat12 = 1;
inline constexpr uint8_t kFsFat32 = 2;
inline constexpr uint8_t kFsApfs = 3;
inline constexpr uint8_t kFsNtfs = 4;
inline constexpr uint8_t kFsExt2 = 5;
inline constexpr uint8_t kFsSwap = 6;
inline constexpr uint8_t kFsSwap2 = 7;
inline constexpr uint8_t kFsExt3 = 8;
inline constexpr uint8_t kFsVozdVolume = 21;
inline constexpr uint8_t kFsBackupHaven = 22;
inline constexpr uint8_t kFsHfs = 23;
inline constexpr uint8_t kFsExt4 = 24;
inline constexpr uint8_t kFsExFat = 25;
inline constexpr uint8_t kFsReFs = 26;
inline constexpr uint8_t kFsXfs = 27;
inline constexpr uint8_t kFsReFs3 = 28;
inline constexpr uint8_t kFsBtrFs = 29;

// The mount act's record: a mount of the partition (the system chooses the
// place), an unmount, or a mount into a folder of another partition.
struct _MOUNT_PARAMS : orv::ByteRecord<1373> {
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

// 1855 bytes. Kind 1: an image file, optionally on a partition of the disk
// model; kind 2: a disk of a virtualisation host.
struct _VIRTUAL_DRIVE_LOCATOR : orv::ByteRecord<1855> {
    static constexpr size_t kOffKind = 0;  // u32
    // Kind 1.
    static constexpr size_t kOffOnPartition = 4;  // u8: the path lies on a partition
    static constexpr size_t kOffPartition = 5;    // _OBJ_REF
    static constexpr size_t kOffFilePath = 169;
    static constexpr size_t kFilePathSize = 1024;
    // Kind 2.
    static constexpr size_t kOffServer = 4;
    static constexpr size_t kServerSize = 128;
    static constexpr size_t kOffPort = 132;  // u16
    static constexpr size_t kOffDisk = 906;
    static constexpr size_t kDiskSize = 260;
};
static_assert(sizeof(_VIRTUAL_DRIVE_LOCATOR) == 1855);
static_assert(_VIRTUAL_DRIVE_LOCATOR::kOffFilePath + _VIRTUAL_DRIVE_LOCATOR::kFilePathSize <= 1855);
static_assert(_DISK_INFO::kOffVirtualLocation + sizeof(_VIRTUAL_DRIVE_LOCATOR) <= 2337);

inline constexpr uint32_t kLocatorPath = 1;
inline constexpr uint32_t kLocatorHost = 2;

#pragma pack(push, 1)

// Act 129: a partition of a disk by start, address or number.
struct _PART_FIND_INFO {
    uint32_t primary;  // non-zero: a primary partition by number
    uint32_t number;   // out: the relative number when found by place
    uint64_t start;
    uint64_t address;
    uint64_t diskHandle;
    uint64_t partHandle;  // out
    uint32_t findFlags;   // bit 0 by start even at 0, bit 1 by address even at 0
};
static_assert(sizeof(_PART_FIND_INFO) == 44);
static_assert(offsetof(_PART_FIND_INFO, start) == 8);
static_assert(offsetof(_PART_FIND_INFO, address) == 16);
static_assert(offsetof(_PART_FIND_INFO, diskHandle) == 24);
static_assert(offsetof(_PART_FIND_INFO, partHandle) == 32);
static_assert(offsetof(_PART_FIND_INFO, findFlags) == 40);
inline constexpr uint32_t kFindByStart = 0x1;     // even at start 0
inline constexpr uint32_t kFindByAddress = 0x2;   // even at address 0
inline constexpr uint32_t kFindHelperBit2 = 0x4;  // sent by the helper, ignored

// Acts 302 and 313: an object's handle and identifier, one from the other.
using _OBJ_ID_QUERY = _OBJ_REF;

// Act 21: the handle of a disk by its number.
struct _DISK_HANDLE_INFO {
    uint32_t diskNumber;
    uint64_t diskHandle;  // out
};
static_assert(sizeof(_DISK_HANDLE_INFO) == 12);
static_assert(offsetof(_DISK_HANDLE_INFO, diskHandle) == 4);

// Acts 327 (a partition) and 36 (a disk).
struct _OBJ_CHECK_INFO {
    _OBJ_REF object;
    // 327: bit 0 fix errors, bit 1 scan for bad sectors, bit 2 dump the
    // check. 36: non-zero repairs the layout.
    uint32_t checkFlags;
};
static_assert(sizeof(_OBJ_CHECK_INFO) == 168);
static_assert(offsetof(_OBJ_CHECK_INFO, checkFlags) == 164);
inline constexpr uint32_t kCheckFix = 0x1;
inline constexpr uint32_t kCheckBadSectors = 0x2;
inline constexpr uint32_t kCheckDump = 0x4;

// Act 513.
struct _MOVE_PARTITION_INFO {
    uint16_t moveFlags;  // kMove* below
    uint8_t reserved2[2];
    uint64_t NewStart;
    uint64_t NewSize;
    _OBJ_REF partition;  // its handle is 0 again once the act returns
    uint32_t exactStart;
};
static_assert(sizeof(_MOVE_PARTITION_INFO) == 188);
static_assert(offsetof(_MOVE_PARTITION_INFO, NewStart) == 4);
static_assert(offsetof(_MOVE_PARTITION_INFO, NewSize) == 12);
static_assert(offsetof(_MOVE_PARTITION_INFO, partition) == 20);
static_assert(offsetof(_MOVE_PARTITION_INFO, exactStart) == 184);
inline constexpr uint16_t kMoveSurfaceTest = 0x1;
inline constexpr uint16_t kMoveOneToOne = 0x2;
inline constexpr uint16_t kMoveRight = 0x4;
inline constexpr uint16_t kMoveLeft = 0x8;
inline constexpr uint16_t kMoveAutoresize = 0x10;
inline constexpr uint16_t kMoveResizeExtended = 0x20;

// Acts 543 (the limits; 208 bytes carry the denial reason) and 544 (204
// bytes).
struct _REDISTRIBUTE_INFO {
    _OBJ_REF partition;   // the left partition
    uint64_t partner;     // out, 543
    uint64_t minSize;     // out, 543
    uint64_t maxSize;     // out, 543
    uint64_t NewSize;     // in, 544
    uint32_t fat32Limit;  // out, 544 in virtual mode
    uint32_t ResizeOnlyLeftPartition;
    uint32_t deniedReason;  // out, 543 with a 208-byte record
};
static_assert(sizeof(_REDISTRIBUTE_INFO) == 208);
static_assert(offsetof(_REDISTRIBUTE_INFO, partner) == 164);
static_assert(offsetof(_REDISTRIBUTE_INFO, minSize) == 172);
static_assert(offsetof(_REDISTRIBUTE_INFO, maxSize) == 180);
static_assert(offsetof(_REDISTRIBUTE_INFO, NewSize) == 188);
static_assert(offsetof(_REDISTRIBUTE_INFO, fat32Limit) == 196);
static_assert(offsetof(_REDISTRIBUTE_INFO, ResizeOnlyLeftPartition) == 200);
static_assert(offsetof(_REDISTRIBUTE_INFO, deniedReason) == 204);
inline constexpr size_t kRedistributeQuerySize = 208;
inline constexpr size_t kRedistributeSize = 204;

// Act 382: the computer's disks, with its system and Backup Haven
// partitions; zero-filled by the act.
struct PCHandle__ {
    uint8_t disksCount;
    uint64_t systemPartition;
    uint64_t bhPartition;
    uint64_t disks[128];
};
static_assert(sizeof(PCHandle__) == 1041);
static_assert(offsetof(PCHandle__, systemPartition) == 1);
static_assert(offsetof(PCHandle__, bhPartition) == 9);
static_assert(offsetof(PCHandle__, disks) == 17);

// Act 341 (and 349, which only fills the count).
struct _GPT_TO_MBR_INFO {
    _OBJ_REF disk;
    uint8_t PrimariesNumber;
};
static_assert(sizeof(_GPT_TO_MBR_INFO) == 165);

// Act 346.
struct _INSTALL_OS_INFO {
    _OBJ_REF target;
    uint32_t keepMac;
    uint64_t windowsPartitionSize;
};
static_assert(sizeof(_INSTALL_OS_INFO) == 176);
static_assert(offsetof(_INSTALL_OS_INFO, windowsPartitionSize) == 168);

// The disk-layout act: the partitioning style an empty disk is to take.
struct _DISK_LAYOUT {
    _OBJ_REF disk;
    uint8_t style;        // 0 MBR, 1 GPT
    uint8_t dynamicKind;  // 0 for a basic disk
};
static_assert(sizeof(_DISK_LAYOUT) == 166);
static_assert(offsetof(_DISK_LAYOUT, style) == 164);

// Act 20: the disk and the 512-byte sector that replaces its MBR.
struct _SUBSTITUTE_MBR_INFO {
    _OBJ_REF disk;
    uint8_t mbr[512];
};
static_assert(sizeof(_SUBSTITUTE_MBR_INFO) == 676);

// Act 303: handle, then the identifier after a gap.
struct _DYNAMIC_TO_BASIC_INFO {
    uint64_t diskHandle;
    uint8_t PrimaryNumber;
    uint8_t reserved9[7];
    ObjID_tag diskId;
};
static_assert(sizeof(_DYNAMIC_TO_BASIC_INFO) == 172);
static_assert(offsetof(_DYNAMIC_TO_BASIC_INFO, diskId) == 16);

// Acts 26 and 33.
struct _MIGRATE_DISK_INFO {
    _OBJ_REF source;
    _OBJ_REF target;
    uint64_t NewSize;
    uint32_t migrateFlags;  // bit 0 surface test, 1 verify, 2 delete free spaces,
                            // 3 copy identifiers, 4 shadow copy, 5 retain
    uint32_t HBOptions;
    uint8_t tempDrive;
};
static_assert(sizeof(_MIGRATE_DISK_INFO) == 345);
static_assert(offsetof(_MIGRATE_DISK_INFO, NewSize) == 328);
static_assert(offsetof(_MIGRATE_DISK_INFO, HBOptions) == 340);

// Act 187.
struct _ALIGN_PARTITION_INFO {
    _OBJ_REF partition;
    uint32_t heads;
    uint32_t trackSize;
    uint32_t logicalSectorAlign;
    uint32_t optimize;
    uint32_t useHotpat;
    uint8_t CheckFsPolicy;  // 0 never, 1 once, 2 always
    uint8_t RestartPolicy;  // 0 off, 1 fast, 2 safe
};
static_assert(sizeof(_ALIGN_PARTITION_INFO) == 186);
static_assert(offsetof(_ALIGN_PARTITION_INFO, CheckFsPolicy) == 184);

// Act 190. Takes a raw handle, no identifier.
struct _ESTIMATE_MIN_SIZE_INFO {
    uint64_t partitionHandle;
    uint8_t targetType;  // FsTypeCode; 0 keeps the present one
    uint32_t targetSectorSize;
    uint32_t targetClusterSize;
    uint8_t estimateFlags;  // bit 0: exclude
    uint8_t reserved18[3];
    uint64_t minSize;  // out, sectors
    uint32_t masksPresent;
    uint8_t excludeMasks[1];  // inline list up to the end of the record
};
static_assert(sizeof(_ESTIMATE_MIN_SIZE_INFO) == 34);
static_assert(offsetof(_ESTIMATE_MIN_SIZE_INFO, targetSectorSize) == 9);
static_assert(offsetof(_ESTIMATE_MIN_SIZE_INFO, estimateFlags) == 17);
static_assert(offsetof(_ESTIMATE_MIN_SIZE_INFO, minSize) == 21);
static_assert(offsetof(_ESTIMATE_MIN_SIZE_INFO, masksPresent) == 29);
static_assert(offsetof(_ESTIMATE_MIN_SIZE_INFO, excludeMasks) == 33);

// Act 193: a header, then `count` entries; at least 30 bytes.
struct _NEW_FS_LIMITS {
    uint64_t diskHandle;
    uint32_t length;  // in: room of the record; out: the length needed
    uint8_t count;    // out
};
static_assert(sizeof(_NEW_FS_LIMITS) == 13);
static_assert(offsetof(_NEW_FS_LIMITS, length) == 8);
static_assert(offsetof(_NEW_FS_LIMITS, count) == 12);
struct _NEW_FS_LIMIT_ENTRY {
    uint8_t type;       // FsTypeCode
    uint64_t smallest;  // sectors
    uint64_t largest;
};
static_assert(sizeof(_NEW_FS_LIMIT_ENTRY) == 17);
static_assert(offsetof(_NEW_FS_LIMIT_ENTRY, largest) == 9);
inline constexpr size_t kNewFsLimitsMinSize = 30;

// Act 527. Takes raw handles, no identifier.
struct _NEIGHBOUR_PARTITION_INFO {
    uint64_t partitionHandle;  // 0: start from the disk
    uint64_t diskHandle;
    uint64_t neighbourHandle;  // out
    uint8_t walkFlags;         // kWalk* below
    uint8_t reserved25[3];
};
static_assert(sizeof(_NEIGHBOUR_PARTITION_INFO) == 28);
static_assert(offsetof(_NEIGHBOUR_PARTITION_INFO, neighbourHandle) == 16);
static_assert(offsetof(_NEIGHBOUR_PARTITION_INFO, walkFlags) == 24);
inline constexpr uint8_t kWalkPrevious = 0x1;
inline constexpr uint8_t kWalkNext = 0x2;  // wins over kWalkPrevious
inline constexpr uint8_t kWalkSkipFree = 0x4;
inline constexpr uint8_t kWalkLogicalWithPrimaries = 0x8;

// Acts 267 (read) and 268 (write): sectors of a disk straight to or from
// the caller's buffer; at least 185 bytes.
struct _DIRECT_SECTORS_INFO {
    uint64_t diskHandle;
    uint64_t sector;
    uint32_t count;
    uint8_t reserved20[157];
    uint64_t buffer;  // the caller's address
};
static_assert(sizeof(_DIRECT_SECTORS_INFO) == 185);
static_assert(offsetof(_DIRECT_SECTORS_INFO, count) == 16);
static_assert(offsetof(_DIRECT_SECTORS_INFO, buffer) == 177);

// Act 330: a volume block of a partition for the caller, exactly 20 bytes;
// act 331 releases it with the first 8.
struct _VOLUME_BLOCK_INFO {
    uint64_t partitionHandle;
    uint8_t mode;  // bit 0, bit 1: the block's two open modes
    uint8_t reserved9[3];
    uint64_t block;  // out, an api::IDeviceRWBlock*
};
static_assert(sizeof(_VOLUME_BLOCK_INFO) == 20);
static_assert(offsetof(_VOLUME_BLOCK_INFO, block) == 12);
inline constexpr size_t kVolumeBlockReleaseSize = 8;

// Act 348: the release of what an act handed out inside its record.
struct _FREE_ACT_MEMORY_INFO {
    uint32_t actCode;  // the act that handed it out
    uint64_t record;   // that act's record
};
static_assert(sizeof(_FREE_ACT_MEMORY_INFO) == 12);
static_assert(offsetof(_FREE_ACT_MEMORY_INFO, record) == 4);

// Act 534: the Windows installations of the computer, a disk or a
// partition, into an array released with act 348.
struct _NT_SEARCH_QUERY {
    uint64_t items;  // out: the array, kNtSearchItemSize bytes an element
    uint32_t count;  // out
    uint32_t options[6];
    uint64_t object;  // 0: the whole computer
};
static_assert(sizeof(_NT_SEARCH_QUERY) == 44);
static_assert(offsetof(_NT_SEARCH_QUERY, options) == 12);
static_assert(offsetof(_NT_SEARCH_QUERY, object) == 36);
inline constexpr size_t kNtSearchItemSize = 732;
inline constexpr size_t kNtSearchItemFolders = 724;  // u64: the element's folder list

// Act 541: the free bytes of the file system holding a path.
struct _FREE_SPACE_QUERY {
    char path[260];      // NUL-terminated inside the field
    uint64_t freeBytes;  // out
};
static_assert(sizeof(_FREE_SPACE_QUERY) == 268);
static_assert(offsetof(_FREE_SPACE_QUERY, freeBytes) == 260);

// Act 525: a disk and its extents (start, size) from offset 168.
struct _DISK_EXTENTS_INFO {
    _OBJ_REF disk;
    uint32_t extentsNumber;
};
static_assert(sizeof(_DISK_EXTENTS_INFO) == 168);

#pragma pack(pop)

// Act 515, 6455 bytes.
struct _CREATE_PARTITION_INFO : orv::ByteRecord<6455> {
    static constexpr size_t kOffTarget = 0;          // _OBJ_REF: the disk or free block
    static constexpr size_t kOffNewPartition = 164;  // out
    static constexpr size_t kOffStart = 172;
    static constexpr size_t kOffSize = 180;
    static constexpr size_t kOffFlags = 188;            // kCreate* below
    static constexpr size_t kOffRecoveryOptions = 192;  // VSR_OPTIONS, 5824 bytes
    static constexpr size_t kRecoveryOptionsSize = 5824;
    static constexpr size_t kOffBootTarget = 6016;  // _OBJ_REF
    static constexpr size_t kOffBootStart = 6180;
    static constexpr size_t kOffBootSize = 6188;
    static constexpr size_t kOffHavenParams = 6196;
    static constexpr size_t kHavenParamsSize = 259;
};
static_assert(sizeof(_CREATE_PARTITION_INFO) == 6455);
static_assert(_CREATE_PARTITION_INFO::kOffRecoveryOptions +
                  _CREATE_PARTITION_INFO::kRecoveryOptionsSize ==
              _CREATE_PARTITION_INFO::kOffBootTarget);
static_assert(_CREATE_PARTITION_INFO::kOffBootTarget + sizeof(_OBJ_REF) ==
              _CREATE_PARTITION_INFO::kOffBootStart);
static_assert(_CREATE_PARTITION_INFO::kOffHavenParams + _CREATE_PARTITION_INFO::kHavenParamsSize ==
              sizeof(_CREATE_PARTITION_INFO));
inline constexpr uint8_t kCreateExtended = 0x01;
inline constexpr uint8_t kCreatePrimary = 0x02;
inline constexpr uint8_t kCreateLogical = 0x04;
inline constexpr uint8_t kCreateBackupHaven = 0x08;
inline constexpr uint8_t kCreateBootableBackupHaven = 0x10;
inline constexpr uint8_t kCreateAutoResizeExtended = 0x20;
inline constexpr uint8_t kCreateAsIs = 0x80;

// Acts 516 and 517, 6322 bytes.
struct _FORMAT_PARTITION_INFO : orv::ByteRecord<6322> {
    static constexpr size_t kOffPartition = 0;  // _OBJ_REF
    static constexpr size_t kOffFlags = 164;    // kFormat* below
    static constexpr size_t kOffFsType = 168;   // FsTypeCode
    static constexpr size_t kOffClusterSize = 169;
    static constexpr size_t kOffParam1 = 173;  // partition record word 1112
    static constexpr size_t kOffParam2 = 177;  // word 1108
    static constexpr size_t kOffParam3 = 181;  // word 1116
    static constexpr size_t kOffBootSize = 185;
    static constexpr size_t kOffParam4 = 189;  // word 1096
    static constexpr size_t kOffParam5 = 193;  // word 1092
    static constexpr size_t kOffRootSize = 197;
    static constexpr size_t kOffParam6 = 201;  // word 1104
    static constexpr size_t kOffParam7 = 205;  // word 1100
    static constexpr size_t kOffFatCount = 209;
    static constexpr size_t kOffDefaultFlags = 213;  // ACT_FLAGS, out (517)
    static constexpr size_t kOffVolumeLabel = 229;
    static constexpr size_t kVolumeLabelSize = 259;
    static constexpr size_t kOffLabelMax = 488;
    static constexpr size_t kOffRecoveryOptions = 489;  // VSR_OPTIONS
    static constexpr size_t kOffFsLibraryVersion = 6313;
    static constexpr size_t kOffFormatExtras = 6314;  // u32[2]
};
static_assert(sizeof(_FORMAT_PARTITION_INFO) == 6322);
static_assert(_FORMAT_PARTITION_INFO::kOffFatCount + 4 == _FORMAT_PARTITION_INFO::kOffDefaultFlags);
static_assert(_FORMAT_PARTITION_INFO::kOffDefaultFlags + sizeof(ACT_FLAGS) ==
              _FORMAT_PARTITION_INFO::kOffVolumeLabel);
static_assert(_FORMAT_PARTITION_INFO::kOffVolumeLabel + _FORMAT_PARTITION_INFO::kVolumeLabelSize ==
              _FORMAT_PARTITION_INFO::kOffLabelMax);
static_assert(_FORMAT_PARTITION_INFO::kOffRecoveryOptions +
                  _CREATE_PARTITION_INFO::kRecoveryOptionsSize ==
              _FORMAT_PARTITION_INFO::kOffFsLibraryVersion);
static_assert(_FORMAT_PARTITION_INFO::kOffFormatExtras + 8 == sizeof(_FORMAT_PARTITION_INFO));
inline constexpr uint32_t kFormatSurfaceTest = 0x1;
inline constexpr uint32_t kFormatActionBit33 = 0x2;
inline constexpr uint32_t kFormatBootable = 0x4;
inline constexpr uint32_t kFormatHidden = 0x8;
inline constexpr uint32_t kFormatExtras = 0x10;

// Acts 1, 32 and 152: at least 8630 bytes, the inline lists from 8629.
struct _COPY_INFO : orv::ByteRecord<8630> {
    static constexpr size_t kOffSource = 0;  // _OBJ_REF
    static constexpr size_t kOffTarget = 164;
    static constexpr size_t kOffNewStart = 328;
    static constexpr size_t kOffNewSize = 336;
    static constexpr size_t kOffOptions = 344;      // option bits 0-31
    static constexpr size_t kOffOptionsHigh = 348;  // option bits 32-47
    static constexpr size_t kOffHBOptions = 352;
    static constexpr size_t kOffTempDrive = 356;
    static constexpr size_t kOffMinSizeWithExcludes = 357;
    static constexpr size_t kOffTargetIndex = 2208;   // _STUB_FILE_INFO
    static constexpr size_t kOffCopyTestFile = 4067;  // _STUB_FILE_INFO
    static constexpr size_t kFileInfoSize = 1843;
    static constexpr size_t kOffCustomFs = 5910;     // FsTypeCode, 0xFF none
    static constexpr size_t kOffCredentials = 5911;  // _NetCredentials, 654 bytes
    static constexpr size_t kOffSrcSubDir = 6565;
    static constexpr size_t kOffDstSubDir = 7589;
    static constexpr size_t kSubDirSize = 1024;
    static constexpr size_t kOffCopyMasksLength = 8613;
    static constexpr size_t kOffWritersLength = 8617;
    static constexpr size_t kOffExcludeLength = 8625;
    static constexpr size_t kOffExcludeMasks = 8629;
};
// 16 reserved bytes lie between the two file locators.
static_assert(_COPY_INFO::kOffTargetIndex + _COPY_INFO::kFileInfoSize + 16 ==
              _COPY_INFO::kOffCopyTestFile);
static_assert(_COPY_INFO::kOffCopyTestFile + _COPY_INFO::kFileInfoSize == _COPY_INFO::kOffCustomFs);
static_assert(_COPY_INFO::kOffCredentials + 654 == _COPY_INFO::kOffSrcSubDir);
static_assert(_COPY_INFO::kOffSrcSubDir + _COPY_INFO::kSubDirSize == _COPY_INFO::kOffDstSubDir);
static_assert(_COPY_INFO::kOffDstSubDir + _COPY_INFO::kSubDirSize ==
              _COPY_INFO::kOffCopyMasksLength);
static_assert(_COPY_INFO::kOffExcludeMasks + 1 == sizeof(_COPY_INFO));

// Act 30: 5923 bytes and a 241-byte entry for each partition.
struct ACT_COPY_DISK_IOSTRUCT : orv::ByteRecord<5923> {
    static constexpr size_t kOffSource = 4;  // _OBJ_REF
    static constexpr size_t kOffTarget = 168;
    static constexpr size_t kOffNewStart = 332;
    static constexpr size_t kOffNewSize = 340;
    static constexpr size_t kOffOptions = 348;  // u16
    static constexpr size_t kOffHBOptions = 352;
    static constexpr size_t kOffTempDrive = 356;
    static constexpr size_t kOffAlignment = 357;
    static constexpr size_t kOffSectorsPerTrack = 358;
    static constexpr size_t kOffTracksPerCylinder = 362;
    static constexpr size_t kOffTargetIndex = 2209;
    static constexpr size_t kOffCopyTestFile = 4052;
    static constexpr size_t kOffDiskExcludeMasks = 5895;    // custom-list identifier
    static constexpr size_t kOffDiskExcludeWriters = 5911;  // custom-list identifier
    static constexpr size_t kOffPartitionsNumber = 5919;
    static constexpr size_t kOffPartitions = 5923;
    // One partition entry.
    static constexpr size_t kEntrySize = 241;
    static constexpr size_t kEntryOptions = 188;  // u16
    static constexpr size_t kEntryExcludeMasks = 208;
    static constexpr size_t kEntryExcludeWriters = 216;
    static constexpr size_t kEntryFileMasks = 233;
};
static_assert(ACT_COPY_DISK_IOSTRUCT::kOffCopyTestFile + _COPY_INFO::kFileInfoSize ==
              ACT_COPY_DISK_IOSTRUCT::kOffDiskExcludeMasks);
static_assert(ACT_COPY_DISK_IOSTRUCT::kOffPartitionsNumber + 4 ==
              ACT_COPY_DISK_IOSTRUCT::kOffPartitions);
static_assert(ACT_COPY_DISK_IOSTRUCT::kEntryFileMasks + 8 == ACT_COPY_DISK_IOSTRUCT::kEntrySize);

// The read/write statistics handed to the caller with every percent.
struct _PROGRESS_RW_STATISTIC {
    uint64_t readTime;   // hundredths of a second
    uint64_t writeTime;  // hundredths of a second
    uint64_t readRate;   // bytes read × 100 / read time
    uint64_t writeRate;  // bytes written × 100 / write time
    uint64_t totalRate;  // byte total / seconds since the statistics started
    uint64_t bytesRead;
    uint64_t bytesWritten;
    uint64_t totalBytes;
    uint64_t secondCounter;
    uint32_t elapsedHours;
    uint32_t elapsedMinutes;
    uint32_t elapsedSeconds;
    uint32_t remainingHours;
    uint32_t remainingMinutes;
    uint32_t remainingSeconds;
};
static_assert(sizeof(_PROGRESS_RW_STATISTIC) == 96);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, readTime) == 0);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, writeTime) == 8);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, readRate) == 16);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, writeRate) == 24);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, totalRate) == 32);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, bytesRead) == 40);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, bytesWritten) == 48);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, totalBytes) == 56);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, secondCounter) == 64);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, elapsedHours) == 72);
static_assert(offsetof(_PROGRESS_RW_STATISTIC, remainingHours) == 84);

// The operations of a run: the list's size in bytes (at least 12), the
// number of operations, then one act code each.
struct _PROGRESS_OPERATION_LIST {
    uint32_t size;
    uint32_t count;
    uint32_t codes[2];
};
static_assert(sizeof(_PROGRESS_OPERATION_LIST) == 16);
static_assert(offsetof(_PROGRESS_OPERATION_LIST, codes) == 8);

// The caller's progress functions; the record is exchanged by offset.
struct PROGRESS_FUNCTIONS {
    uint32_t (*Open)(_PROGRESS_OPERATION_LIST* operations, void** handle);
    uint32_t (*Close)(void* handle);
    uint32_t (*SetOperation)(void* handle, uint32_t index);
    // Level 0 the whole run, 1 the operation, 2 the sub-operation.
    uint32_t (*SetPersent)(void* handle, uint32_t level, uint32_t percent);
    uint32_t (*SetComment)(void* handle, uint32_t category, uint32_t index, const char* text);
    uint32_t (*Teletype)(void* handle, uint32_t first, uint32_t second, const char* text,
                         int carriageReturn);
    uint32_t (*RWStatistic)(void* handle, uint32_t level, _PROGRESS_RW_STATISTIC* statistics);
    uint32_t (*SetBreakCallback)(uint32_t (*breakFunction)(int));
    uint32_t (*AskBreakConfirmation)(uint32_t actCode, int confirm, int breakDisabled);
    uint32_t (*EnableCancel)(void* handle, int enable);
    uint32_t (*SetOperationError)(void* handle, uint32_t index, uint32_t code);
    uint32_t (*SetState)(void* handle, uint32_t state);
    uint32_t (*SetOperationObject)(void* handle, uint32_t disk, uint32_t partition,
                                   uint16_t letter);
};
static_assert(sizeof(PROGRESS_FUNCTIONS) == 104);
static_assert(offsetof(PROGRESS_FUNCTIONS, SetPersent) == 24);
static_assert(offsetof(PROGRESS_FUNCTIONS, Teletype) == 40);
static_assert(offsetof(PROGRESS_FUNCTIONS, RWStatistic) == 48);
static_assert(offsetof(PROGRESS_FUNCTIONS, AskBreakConfirmation) == 64);
static_assert(offsetof(PROGRESS_FUNCTIONS, SetOperationObject) == 96);

// The engine's settings, acts 7 and 8: 14100 bytes, of which callers
// outside the engine read and set these fields.
struct _LAYOUT_RECORD : orv::ByteRecord<14100> {
    // Bit 39 "Fault tolerant mode enabled", bits 45 to 47 "Check FS
    // integrity policy (Always/Once/Never)".
    static constexpr size_t kOffOptions64 = 39;
    static constexpr size_t kOffAggregateLogs = 55;  // u8, 1 = on
};
static_assert(sizeof(_LAYOUT_RECORD) == 14100);
inline constexpr uint64_t kLayoutFaultTolerant = 1ull << 39;
inline constexpr int kLayoutCheckPolicyShift = 45;
inline constexpr uint64_t kLayoutCheckPolicyMask = 7ull << kLayoutCheckPolicyShift;
inline constexpr uint64_t kLayoutCheckPolicyOnce = 1;

// The start-up record of stubInit.
struct _STUB_INIT_PARAMS {
    // Inserted into every log file name; null or empty: names unchanged.
    const char* logNameTag;
    // The engine's logs and databases; empty: the settings' logs folder.
    char dataDirectory[1032];
};
static_assert(sizeof(_STUB_INIT_PARAMS) == 1040);
static_assert(offsetof(_STUB_INIT_PARAMS, dataDirectory) == 8);

namespace orv {

// Act codes of the records above, and of the acts without a record of
// their own that callers outside the engine use.
enum ActCode : uint32_t {
    kActDiskCopy = 1,                // _COPY_INFO
    kActReadSettings = 7,            // _LAYOUT_RECORD
    kActSaveSettings = 8,            // _LAYOUT_RECORD
    kActDiskInfo = 17,               // _DISK_INFO
    kActSubstituteMbr = 20,          // _SUBSTITUTE_MBR_INFO
    kActDiskHandle = 21,             // _DISK_HANDLE_INFO
    kActGetDiskLayout = 24,          // _DISK_LAYOUT
    kActSetDiskLayout = 25,          // _DISK_LAYOUT
    kActMigrateDisk = 26,            // _MIGRATE_DISK_INFO
    kActSelectiveCopyDisk = 30,      // ACT_COPY_DISK_IOSTRUCT
    kActCopyDiskStyle = 32,          // _COPY_INFO
    kActAddNvramBootItem = 33,       // _MIGRATE_DISK_INFO
    kActCheckLayout = 36,            // _OBJ_CHECK_INFO, 32-bit flags
    kActFindPartition = 129,         // _PART_FIND_INFO
    kActCopyPartition = 152,         // _COPY_INFO
    kActWindowsFlags = 162,          // _PARTITION_INFO
    kActMount = 167,                 // _MOUNT_PARAMS
    kActPartitionInfo = 174,         // _PARTITION_INFO
    kActCheckFileSystem = 181,       // _PARTITION_INFO
    kActAlignPartition = 187,        // _ALIGN_PARTITION_INFO
    kActEstimateWithExcludes = 188,  // _COPY_INFO
    kActEstimateMinSize = 190,       // _ESTIMATE_MIN_SIZE_INFO
    kActNewFsLimits = 193,           // _NEW_FS_LIMITS
    kActOpenStep = 258,              // a manager handle
    kActCloseStep = 259,             // a manager handle
    kActApplySteps = 262,
    kActDirectRead = 267,           // _DIRECT_SECTORS_INFO
    kActDirectWrite = 268,          // _DIRECT_SECTORS_INFO
    kActErrorText = 286,            // `length` is the result code
    kActProgressFunctions = 289,    // PROGRESS_FUNCTIONS
    kActPrimarySlots = 291,         // _PRIMARY_SLOTS
    kActObjectById = 302,           // _OBJ_ID_QUERY
    kActDynamicToBasic = 303,       // _DYNAMIC_TO_BASIC_INFO
    kActObjectId = 313,             // _OBJ_ID_QUERY
    kActFixFileSystem = 327,        // _OBJ_CHECK_INFO, flags byte
    kActVolumeBlock = 330,          // _VOLUME_BLOCK_INFO
    kActReleaseVolumeBlock = 331,   // _VOLUME_BLOCK_INFO, kVolumeBlockReleaseSize
    kActConvertToGpt = 332,         // _DISK_INFO
    kActDeleteAllPartitions = 340,  // _DISK_INFO
    kActConvertToMbr = 341,         // _GPT_TO_MBR_INFO
    kActInstallOs = 346,            // _INSTALL_OS_INFO
    kActFreeActMemory = 348,        // _FREE_ACT_MEMORY_INFO
    kActMbrPrimaryCount = 349,      // _GPT_TO_MBR_INFO
    kActComputerDisks = 382,        // PCHandle__
    kActMovePartition = 513,        // _MOVE_PARTITION_INFO
    kActCheckMovePartition = 514,   // _MOVE_PARTITION_INFO
    kActCreatePartition = 515,      // _CREATE_PARTITION_INFO
    kActFormatPartition = 516,      // _FORMAT_PARTITION_INFO
    kActFormatDefaults = 517,       // _FORMAT_PARTITION_INFO
    kActTrimDisk = 525,             // _DISK_EXTENTS_INFO
    kActFlushLogs = 526,
    kActNeighbourPartition = 527,    // _NEIGHBOUR_PARTITION_INFO
    kActWindowsInstallations = 534,  // _NT_SEARCH_QUERY
    kActFreeSpace = 541,             // _FREE_SPACE_QUERY
    kActRedistributionInfo = 543,    // _REDISTRIBUTE_INFO, kRedistributeQuerySize
    kActRedistribute = 544,          // _REDISTRIBUTE_INFO, kRedistributeSize
};

}  // namespace orv

// The entry points.
extern "C" {
// flags: the start-up flags; params: a _STUB_INIT_PARAMS or null.
__attribute__((visibility("default"))) uint32_t stubInit(uint32_t flags, const void* params);
// For act 286 `length` carries the result code whose text is wanted.
__attribute__((visibility("default"))) uint32_t stubAct(uint64_t handle, uint32_t code,
                                                        void* record, uint64_t length);
__attribute__((visibility("default"))) uint32_t stubDone(void);
}
