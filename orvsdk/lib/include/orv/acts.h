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

// The credentials of a network path, 654 bytes: the kind, then the fields
// of that kind, each NUL-terminated within its field.
struct _NetCredentials {
    uint8_t kind;  // kNetCredentials* below
    union {
        struct {
            char smbUser[277];
            char smbPassword[376];
        } smb;
        struct {
            char ftpUser[65];
            char ftpPassword[33];
            char sftpPrivateKeyPath[261];
            char sftpPublicKeyPath[261];
            char sftpPassphrase[33];
        } ftp;
    };
};
static_assert(sizeof(_NetCredentials) == 654);
static_assert(offsetof(_NetCredentials, smb.smbPassword) == 278);
static_assert(offsetof(_NetCredentials, ftp.ftpPassword) == 66);
static_assert(offsetof(_NetCredentials, ftp.sftpPrivateKeyPath) == 99);
static_assert(offsetof(_NetCredentials, ftp.sftpPublicKeyPath) == 360);
static_assert(offsetof(_NetCredentials, ftp.sftpPassphrase) == 621);
inline constexpr uint8_t kNetCredentialsNone = 0;
inline constexpr uint8_t kNetCredentialsSmb = 1;
inline constexpr uint8_t kNetCredentialsFtp = 2;

// A file or folder named in an act record, 1843 bytes: a host path, or a
// volume path on a partition the engine reads itself, with the
// credentials of a network path.
struct _STUB_FILE_INFO {
    uint8_t isVozdPath;   // 1: `path` lies on the partition below
    uint64_t partHandle;  // 0: the partition is named by partID alone
    ObjID_tag partID;
    char path[1024];
    _NetCredentials netCredentials;
};
static_assert(sizeof(_STUB_FILE_INFO) == 1843);
static_assert(offsetof(_STUB_FILE_INFO, partHandle) == 1);
static_assert(offsetof(_STUB_FILE_INFO, partID) == 9);
static_assert(offsetof(_STUB_FILE_INFO, path) == 165);
static_assert(offsetof(_STUB_FILE_INFO, netCredentials) == 1189);
inline constexpr size_t kStubPathSize = sizeof(_STUB_FILE_INFO::path);

#pragma pack(pop)

// Which operations an object allows: a 64-bit word W, a 32-bit word X.
struct ACT_FLAGS {
    uint64_t W;
    uint32_t X;
    uint8_t reserved[4];
};
static_assert(sizeof(ACT_FLAGS) == 16);

// Disk information record, 3106 bytes: act 17 fills it; acts 9, 11, 19,
// 27, 29, 332, 340, 342, 539 and 540 take it as their disk's reference.
struct _DISK_INFO : orv::ByteRecord<3106> {
    static constexpr size_t kOffLength = 0;
    static constexpr size_t kOffSelf = 4;  // _OBJ_REF
    static constexpr size_t kOffId = 12;   // its ObjID_tag
    // Caller: a disk whose size goes into `size` instead of this one's.
    static constexpr size_t kOffSizeDisk = 168;  // _OBJ_REF
    // Caller: bit 2 raises minSize by an EFI system partition's room.
    static constexpr size_t kOffRequestFlags = 332;  // u8
    static constexpr size_t kOffDiskNumber = 336;
    static constexpr size_t kOffBiosNumber = 340;
    static constexpr size_t kOffCylinders = 344;
    static constexpr size_t kOffHeads = 352;
    static constexpr size_t kOffSectorsPerTrack = 356;
    static constexpr size_t kOffBytesPerSector = 360;
    static constexpr size_t kOffPhysicalSectorSize = 364;
    static constexpr size_t kOffSectorsPerCylinder = 368;  // u32
    static constexpr size_t kOffChsSectors = 372;          // u64
    static constexpr size_t kOffFullSectors = 380;
    static constexpr size_t kOffMinSize = 388;
    static constexpr size_t kOffSize = 396;              // of sizeDisk when given
    static constexpr size_t kOffSystemDriveIndex = 404;  // u16
    static constexpr size_t kOffDiskFlags = 406;  // u64; bits 0-31, then 32-39 in the byte after
    static constexpr size_t kOffDiskFlagsHigh = 410;
    static constexpr size_t kOffUsedPartitions = 414;
    static constexpr size_t kOffDiskMark = 418;
    static constexpr size_t kOffLayoutId = 422;      // 16 bytes; GPT: the disk GUID
    static constexpr size_t kOffPrimaryCount = 422;  // MBR
    static constexpr size_t kOffLogicalCount = 426;  // MBR
    static constexpr size_t kOffRetained = 438;
    static constexpr size_t kOffDynamicId = 442;  // LDM disk GUID, or the LVM UUID text (40)
    static constexpr size_t kDynamicIdSize = 40;
    static constexpr size_t kOffDynRetained = 458;
    static constexpr size_t kOffVirtualLocation = 482;      // _VIRTUAL_DRIVE_LOCATOR
    static constexpr size_t kOffVirtualDescription = 2337;  // _VIRTUAL_DRIVE_BASIC_INFO
    static constexpr size_t kOffVirtualState = 2730;
    static constexpr size_t kOffActions = 2734;  // ACT_FLAGS, 16 bytes
    static constexpr size_t kOffSerial = 2750;
    static constexpr size_t kSerialSize = 20;
    static constexpr size_t kOffModel = 2770;
    static constexpr size_t kModelSize = 40;
    static constexpr size_t kOffDeviceText3 = 2810;
    static constexpr size_t kDeviceText3Size = 40;
    // The reserved tail: the engine leaves the device's BSD name there for
    // the helper.
    static constexpr size_t kOffDeviceName = 2850;
    static constexpr size_t kDeviceNameSize = 256;

    uint64_t Flags() const { return u32(kOffDiskFlags) | uint64_t{u8(kOffDiskFlagsHigh)} << 32; }
};
static_assert(sizeof(_DISK_INFO) == 3106);
static_assert(_DISK_INFO::kOffDeviceName + _DISK_INFO::kDeviceNameSize == 3106);
static_assert(_DISK_INFO::kOffSelf + sizeof(_OBJ_REF) == _DISK_INFO::kOffSizeDisk);
static_assert(_DISK_INFO::kOffSizeDisk + sizeof(_OBJ_REF) == _DISK_INFO::kOffRequestFlags);
static_assert(_DISK_INFO::kOffChsSectors + 8 == _DISK_INFO::kOffFullSectors);
static_assert(_DISK_INFO::kOffMinSize + 8 == _DISK_INFO::kOffSize);
static_assert(_DISK_INFO::kOffSize + 8 == _DISK_INFO::kOffSystemDriveIndex);
static_assert(_DISK_INFO::kOffSystemDriveIndex + 2 == _DISK_INFO::kOffDiskFlags);
static_assert(_DISK_INFO::kOffDiskFlags + 8 == _DISK_INFO::kOffUsedPartitions);
static_assert(_DISK_INFO::kOffLayoutId + 16 == _DISK_INFO::kOffRetained);
static_assert(_DISK_INFO::kOffDynamicId + _DISK_INFO::kDynamicIdSize ==
              _DISK_INFO::kOffVirtualLocation);
static_assert(_DISK_INFO::kOffVirtualState + 4 == _DISK_INFO::kOffActions);
static_assert(_DISK_INFO::kOffActions + 16 == _DISK_INFO::kOffSerial);
static_assert(_DISK_INFO::kOffSerial + _DISK_INFO::kSerialSize == _DISK_INFO::kOffModel);
static_assert(_DISK_INFO::kOffModel + _DISK_INFO::kModelSize == _DISK_INFO::kOffDeviceText3);
static_assert(_DISK_INFO::kOffDeviceText3 + _DISK_INFO::kDeviceText3Size ==
              _DISK_INFO::kOffDeviceName);
static_assert(_DISK_INFO::kOffSelf + 8 == _DISK_INFO::kOffId);
static_assert(_DISK_INFO::kOffDiskFlags + 4 == _DISK_INFO::kOffDiskFlagsHigh);

// Bits of the disk record's state flags: 32 bits at kOffDiskFlags, bits 32
// to 39 in the byte after them.
inline constexpr uint64_t kDiskInfoFlagGpt = 1ull << 2;
inline constexpr uint64_t kDiskInfoFlagCsLogical = 1ull << 34;
inline constexpr uint64_t kDiskInfoFlagBit35 = 1ull << 35;
inline constexpr uint64_t kDiskInfoFlagApfs = 1ull << 36;

// Partition information record, 2625 bytes: act 174 fills it; acts 130,
// 131, 145, 146, 162, 175, 176, 177, 181, 183 and 523 take it as their
// partition's reference. Sector values are in the disk's logical sectors.
struct _PARTITION_INFO : orv::ByteRecord<2625> {
    static constexpr size_t kOffLength = 0;
    static constexpr size_t kOffSelf = 4;  // _OBJ_REF: handle, then ObjID_tag
    static constexpr size_t kOffId = 12;   // ObjID_tag
    // Caller: a partition whose disk bounds the limits.
    static constexpr size_t kOffReference = 168;     // _OBJ_REF
    static constexpr size_t kOffRequestFlags = 332;  // bit 25: fill hiddenMbrType
    static constexpr size_t kOffDiskHandle = 336;
    static constexpr size_t kOffExtendedHandle = 344;
    static constexpr size_t kOffPrevHandle = 352;
    static constexpr size_t kOffNextHandle = 360;
    static constexpr size_t kOffFSType = 368;  // FsTypeCode
    static constexpr size_t kOffDiskIndex = 369;
    static constexpr size_t kOffPartNumber = 373;
    static constexpr size_t kOffVolumeNumber = 377;
    static constexpr size_t kOffLinuxNumber = 381;
    static constexpr size_t kOffSize = 385;
    static constexpr size_t kOffMaxSize = 393;
    static constexpr size_t kOffMinSize = 401;
    // Reserved for callers; the engine keeps the smallest size that saves
    // the file system there.
    static constexpr size_t kOffMinSizeSaveFs = 409;
    static constexpr size_t kOffVolumeSize = 417;
    static constexpr size_t kOffVolumeFsSize = 425;
    static constexpr size_t kOffVolumeUsedSize = 433;
    static constexpr size_t kOffRelativeSector = 441;
    static constexpr size_t kOffNewStart = 449;
    static constexpr size_t kOffEnd = 457;
    static constexpr size_t kOffStartCylinder = 465;  // u64
    static constexpr size_t kOffStartHead = 473;
    static constexpr size_t kOffStartSector = 477;
    static constexpr size_t kOffEndCylinder = 481;  // u64
    static constexpr size_t kOffEndHead = 489;
    static constexpr size_t kOffEndSector = 493;
    static constexpr size_t kOffSectorSize = 497;
    static constexpr size_t kOffMinStart = 501;
    static constexpr size_t kOffMaxStart = 509;
    static constexpr size_t kOffMinEnd = 517;
    static constexpr size_t kOffMaxEnd = 525;
    static constexpr size_t kOffDeviceCode = 533;
    static constexpr size_t kOffDeviceName = 535;
    static constexpr size_t kDeviceNameSize = 256;
    static constexpr size_t kOffMountPoint = 791;
    static constexpr size_t kMountPointSize = 256;
    static constexpr size_t kOffReservedSectors = 1047;
    static constexpr size_t kOffRootEnries = 1051;
    static constexpr size_t kOffClusterSize = 1055;
    static constexpr size_t kOffFATCount = 1059;
    static constexpr size_t kOffUsedSize = 1060;
    static constexpr size_t kOffFsSize = 1068;
    static constexpr size_t kOffMaxFsSize = 1076;
    static constexpr size_t kOffMinFsSize = 1084;
    // Seven u32 format parameters: lowest and highest reserved sectors,
    // lowest and highest root entries, then the three cluster words.
    static constexpr size_t kOffFormatParams = 1092;
    static constexpr size_t kFormatParamsCount = 7;
    static constexpr size_t kOffMaxCluster = 1108;
    static constexpr size_t kOffMinCluster = 1112;
    static constexpr size_t kOffClusterExtra = 1116;
    static constexpr size_t kOffNtfsVersion = 1120;
    static constexpr size_t kOffFormatExtras = 1122;  // u32[2]
    static constexpr size_t kOffCylinderBytes = 1130;
    static constexpr size_t kOffPartFlags = 1138;
    static constexpr size_t kOffFormatTypes = 1146;  // u16
    // Always 0 in a filled record; the conversion query leaves its value.
    static constexpr size_t kOffConvert = 1154;
    static constexpr size_t kOffWinVersionFlags = 1162;
    static constexpr size_t kOffActions = 1166;  // ACT_FLAGS, 16 bytes
    static constexpr size_t kOffSerialBytes = 1182;
    static constexpr size_t kSerialBytesSize = 16;
    static constexpr size_t kOffSerialLength = 1198;
    static constexpr size_t kOffVolumeLabel = 1199;
    static constexpr size_t kVolumeLabelSize = 259;
    static constexpr size_t kOffLabelMax = 1458;
    static constexpr size_t kOffIdWord = 1459;
    static constexpr size_t kOffPartMbrType = 1463;
    static constexpr size_t kOffHiddenMbrType = 1464;
    static constexpr size_t kOffDiskGptGuid = 1465;
    static constexpr size_t kOffPartGuid = 1481;
    static constexpr size_t kOffPartTypeGuid = 1497;
    static constexpr size_t kOffGptEntryWord = 1513;
    static constexpr size_t kOffGptAttributes = 1517;
    static constexpr size_t kOffGptTypeName = 1525;
    static constexpr size_t kGptTypeNameSize = 260;
    // Bytes 1785 to 2268 are not set by the partition model.
    static constexpr size_t kOffDynamicArea = 1785;
    static constexpr size_t kOffCsGroupName = 2269;
    static constexpr size_t kCsNameSize = 128;
    static constexpr size_t kOffCsGroupValues = 2397;  // u64[5]
    static constexpr size_t kCsValuesSize = 40;
    // A logical volume's name, then its five values; a physical volume's
    // five values.
    static constexpr size_t kOffCsVolume = 2437;
    static constexpr size_t kCsVolumeSize = 168;
    static constexpr size_t kOffCsVolumeValues = 2565;
    static constexpr size_t kOffApfsStoreEnd = 2605;
    static constexpr size_t kOffBitlockerUnlocked = 2613;
    static constexpr size_t kOffBitlockerKeyFile = 2617;
    static constexpr size_t kOffBitlockerPassphrase = 2621;

    // Format parameter `i` (0 to 6) of the format-information query.
    static constexpr size_t FormatParam(size_t i) { return kOffFormatParams + 4 * i; }
};
static_assert(sizeof(_PARTITION_INFO) == 2625);
static_assert(_PARTITION_INFO::kOffSelf + 8 == _PARTITION_INFO::kOffId);
static_assert(_PARTITION_INFO::kOffId + sizeof(ObjID_tag) == _PARTITION_INFO::kOffReference);
static_assert(_PARTITION_INFO::kOffReference + sizeof(_OBJ_REF) ==
              _PARTITION_INFO::kOffRequestFlags);
static_assert(_PARTITION_INFO::kOffFSType + 1 == _PARTITION_INFO::kOffDiskIndex);
static_assert(_PARTITION_INFO::kOffStartCylinder + 8 == _PARTITION_INFO::kOffStartHead);
static_assert(_PARTITION_INFO::kOffStartSector + 4 == _PARTITION_INFO::kOffEndCylinder);
static_assert(_PARTITION_INFO::kOffEndSector + 4 == _PARTITION_INFO::kOffSectorSize);
static_assert(_PARTITION_INFO::kOffMaxEnd + 8 == _PARTITION_INFO::kOffDeviceCode);
static_assert(_PARTITION_INFO::kOffDeviceName + _PARTITION_INFO::kDeviceNameSize ==
              _PARTITION_INFO::kOffMountPoint);
static_assert(_PARTITION_INFO::kOffMountPoint + _PARTITION_INFO::kMountPointSize ==
              _PARTITION_INFO::kOffReservedSectors);
static_assert(_PARTITION_INFO::kOffFATCount + 1 == _PARTITION_INFO::kOffUsedSize);
static_assert(_PARTITION_INFO::FormatParam(4) == _PARTITION_INFO::kOffMaxCluster);
static_assert(_PARTITION_INFO::FormatParam(5) == _PARTITION_INFO::kOffMinCluster);
static_assert(_PARTITION_INFO::FormatParam(6) == _PARTITION_INFO::kOffClusterExtra);
static_assert(_PARTITION_INFO::FormatParam(7) == _PARTITION_INFO::kOffNtfsVersion);
static_assert(_PARTITION_INFO::kOffFormatExtras + 8 == _PARTITION_INFO::kOffCylinderBytes);
static_assert(_PARTITION_INFO::kOffActions + 16 == _PARTITION_INFO::kOffSerialBytes);
static_assert(_PARTITION_INFO::kOffSerialBytes + _PARTITION_INFO::kSerialBytesSize ==
              _PARTITION_INFO::kOffSerialLength);
static_assert(_PARTITION_INFO::kOffVolumeLabel + _PARTITION_INFO::kVolumeLabelSize ==
              _PARTITION_INFO::kOffLabelMax);
static_assert(_PARTITION_INFO::kOffGptAttributes + 8 == _PARTITION_INFO::kOffGptTypeName);
static_assert(_PARTITION_INFO::kOffGptTypeName + _PARTITION_INFO::kGptTypeNameSize ==
              _PARTITION_INFO::kOffDynamicArea);
static_assert(_PARTITION_INFO::kOffCsGroupName - _PARTITION_INFO::kOffDynamicArea == 484);
static_assert(_PARTITION_INFO::kOffCsGroupName + _PARTITION_INFO::kCsNameSize ==
              _PARTITION_INFO::kOffCsGroupValues);
static_assert(_PARTITION_INFO::kOffCsGroupValues + _PARTITION_INFO::kCsValuesSize ==
              _PARTITION_INFO::kOffCsVolume);
static_assert(_PARTITION_INFO::kOffCsVolume + _PARTITION_INFO::kCsNameSize ==
              _PARTITION_INFO::kOffCsVolumeValues);
static_assert(_PARTITION_INFO::kOffCsVolume + _PARTITION_INFO::kCsVolumeSize ==
              _PARTITION_INFO::kOffApfsStoreEnd);
static_assert(_PARTITION_INFO::kOffPartTypeGuid + 16 == _PARTITION_INFO::kOffGptEntryWord);
static_assert(_PARTITION_INFO::kOffBitlockerPassphrase + 4 == sizeof(_PARTITION_INFO));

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

// Act 167, at least 349 bytes: a mount of the partition (the system
// chooses the place), a dismount, or a mount into a folder of another
// partition.
struct _MOUNT_PARAMS : orv::ByteRecord<1373> {
    static constexpr size_t kOffFlags = 4;
    static constexpr size_t kOffOptions = 8;     // bit 1: the volume is dirty
    static constexpr size_t kOffLetter = 12;     // u16 'A' to 'Z'
    static constexpr size_t kOffPartition = 14;  // _OBJ_REF
    // Within the bytes callers leave reserved: the engine's folder mount.
    static constexpr size_t kOffFolderMount = 178;
    static constexpr size_t kOffFolderPart = 182;  // _OBJ_REF
    static constexpr size_t kOffMountAs = 346;     // FsTypeCode, 21 the library's driver
    static constexpr size_t kOffDismount = 347;    // 0 mount, else dismount
    static constexpr size_t kOffPath = 348;        // "Mount point", to the end
    static constexpr size_t kPathSize = 1373 - 348;
};
static_assert(_MOUNT_PARAMS::kOffPartition + sizeof(_OBJ_REF) == _MOUNT_PARAMS::kOffFolderMount);
static_assert(_MOUNT_PARAMS::kOffFolderPart + sizeof(_OBJ_REF) == _MOUNT_PARAMS::kOffMountAs);
inline constexpr size_t kMountParamsMinSize = 349;
inline constexpr uint32_t kMountOptionDirty = 0x2;

// Where a virtual drive lives, 1855 bytes. Type 1: an image file, as a
// file locator; type 2: a disk of a virtualisation host.
struct _VIRTUAL_DRIVE_LOCATOR : orv::ByteRecord<1855> {
    static constexpr size_t kOffType = 0;  // u32: 0 none, kLocator* below
    // Type 1.
    static constexpr size_t kOffFile = 4;         // _STUB_FILE_INFO
    static constexpr size_t kOffOnPartition = 4;  // its isVozdPath
    static constexpr size_t kOffPartition = 5;    // its partHandle and partID
    static constexpr size_t kOffFilePath = 169;   // its path
    static constexpr size_t kFilePathSize = 1024;
    // Type 2.
    static constexpr size_t kOffServer = 4;
    static constexpr size_t kServerSize = 128;
    static constexpr size_t kOffPort = 132;      // u16, 0 the default
    static constexpr size_t kOffUserData = 134;  // the connection's secrets, never shown
    static constexpr size_t kUserDataSize = 772;
    static constexpr size_t kOffDisk = 906;
    static constexpr size_t kDiskSize = 260;
    // Acts 350 and 352: the disk the drive is connected as (out).
    static constexpr size_t kOffDiskHandle = 1847;
};
static_assert(sizeof(_VIRTUAL_DRIVE_LOCATOR) == 1855);
static_assert(_VIRTUAL_DRIVE_LOCATOR::kOffOnPartition ==
              _VIRTUAL_DRIVE_LOCATOR::kOffFile + offsetof(_STUB_FILE_INFO, isVozdPath));
static_assert(_VIRTUAL_DRIVE_LOCATOR::kOffPartition ==
              _VIRTUAL_DRIVE_LOCATOR::kOffFile + offsetof(_STUB_FILE_INFO, partHandle));
static_assert(_VIRTUAL_DRIVE_LOCATOR::kOffFilePath ==
              _VIRTUAL_DRIVE_LOCATOR::kOffFile + offsetof(_STUB_FILE_INFO, path));
static_assert(_VIRTUAL_DRIVE_LOCATOR::kFilePathSize == kStubPathSize);
static_assert(_VIRTUAL_DRIVE_LOCATOR::kOffFile + sizeof(_STUB_FILE_INFO) ==
              _VIRTUAL_DRIVE_LOCATOR::kOffDiskHandle);
static_assert(_VIRTUAL_DRIVE_LOCATOR::kOffUserData + _VIRTUAL_DRIVE_LOCATOR::kUserDataSize ==
              _VIRTUAL_DRIVE_LOCATOR::kOffDisk);
static_assert(_VIRTUAL_DRIVE_LOCATOR::kOffDiskHandle + 8 == sizeof(_VIRTUAL_DRIVE_LOCATOR));
static_assert(_DISK_INFO::kOffVirtualLocation + sizeof(_VIRTUAL_DRIVE_LOCATOR) ==
              _DISK_INFO::kOffVirtualDescription);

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

// Act 18: a sector address of the disk turned into CHS (toChs non-zero)
// or back into an absolute sector.
struct _DISK_ADDRESS_INFO {
    _OBJ_REF disk;
    uint32_t toChs;
    uint64_t cylinder;
    uint32_t head;
    uint32_t sector;  // from 1
    uint64_t absoluteSector;
};
static_assert(sizeof(_DISK_ADDRESS_INFO) == 192);
static_assert(offsetof(_DISK_ADDRESS_INFO, absoluteSector) == 184);

// Act 22: the disk and the six values of its throttle.
struct _THROTTLE_DISK_INFO {
    _OBJ_REF disk;
    uint32_t values[6];
};
static_assert(sizeof(_THROTTLE_DISK_INFO) == 188);

// Act 194: the BitLocker partition (a handle alone) and the path of the
// key file that opens it.
struct _BITLOCKER_KEY_FILE_INFO {
    uint64_t partitionHandle;
    char keyFilePath[1024];
};
static_assert(sizeof(_BITLOCKER_KEY_FILE_INFO) == 1032);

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
    static constexpr size_t kOffCreateFlags = 188;      // kCreate* below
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
    static constexpr size_t kOffPartition = 0;      // _OBJ_REF
    static constexpr size_t kOffFormatFlags = 164;  // kFormat* below
    static constexpr size_t kOffFsType = 168;       // FsTypeCode
    static constexpr size_t kOffClusterSize = 169;
    static constexpr size_t kOffFormatParam1 = 173;  // partition record word 1112
    static constexpr size_t kOffFormatParam2 = 177;  // word 1108
    static constexpr size_t kOffFormatParam3 = 181;  // word 1116
    static constexpr size_t kOffBootSize = 185;
    static constexpr size_t kOffFormatParam4 = 189;  // word 1096
    static constexpr size_t kOffFormatParam5 = 193;  // word 1092
    static constexpr size_t kOffRootSize = 197;
    static constexpr size_t kOffFormatParam6 = 201;  // word 1104
    static constexpr size_t kOffFormatParam7 = 205;  // word 1100
    static constexpr size_t kOffFatCount = 209;
    static constexpr size_t kOffDefaultFormatFlags = 213;  // ACT_FLAGS, out (517)
    static constexpr size_t kOffVolumeLabel = 229;
    static constexpr size_t kVolumeLabelSize = 259;
    static constexpr size_t kOffLabelMax = 488;
    static constexpr size_t kOffRecoveryOptions = 489;  // VSR_OPTIONS
    static constexpr size_t kOffFsLibraryVersion = 6313;
    static constexpr size_t kOffFormatExtras = 6314;  // u32[2]
};
static_assert(sizeof(_FORMAT_PARTITION_INFO) == 6322);
static_assert(_FORMAT_PARTITION_INFO::kOffFatCount + 4 ==
              _FORMAT_PARTITION_INFO::kOffDefaultFormatFlags);
static_assert(_FORMAT_PARTITION_INFO::kOffDefaultFormatFlags + sizeof(ACT_FLAGS) ==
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
    static constexpr size_t kOffCopyOptions = 344;      // option bits 0-31
    static constexpr size_t kOffCopyOptionsHigh = 348;  // option bits 32-47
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
    static constexpr size_t kOffSelectiveOptions = 348;  // u16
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
    static constexpr size_t kEntryPartOptions = 188;  // u16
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

// The records of the further partition and disk acts.

#pragma pack(push, 1)

// Act 269, at least 520 bytes.
struct _WIPE_PARAMETERS {
    _OBJ_REF object;    // the disk, partition or volume
    uint8_t wipeFlags;  // kWipe* below
    uint8_t writeSign;  // "Write wipe sign", a disk with kWipeAllSectors or kWipeSsd
    uint8_t reserved166[2];
    uint32_t WipeMethodNumber;  // as act 530 offers them
    // Custom passes: the group's repetitions, then up to four sets.
    uint32_t GroupPasses;
    uint8_t SetsInGroup;
    uint8_t Mask[4];
    uint8_t Pass[4];
    char CustomAlgorithmName[260];
    uint16_t Verify;   // percent
    uint8_t nvmeMode;  // with kWipeSsd on NVMe: 0 secure erase, 1 format, 2 crypto erase
    char SystemID[40];
    uint8_t ReportID[16];  // GUID; all zero: a fresh one for a queued wipe
    uint8_t reserved504[16];
};
static_assert(sizeof(_WIPE_PARAMETERS) == 520);
static_assert(offsetof(_WIPE_PARAMETERS, wipeFlags) == 164);
static_assert(offsetof(_WIPE_PARAMETERS, WipeMethodNumber) == 168);
static_assert(offsetof(_WIPE_PARAMETERS, SetsInGroup) == 176);
static_assert(offsetof(_WIPE_PARAMETERS, Pass) == 181);
static_assert(offsetof(_WIPE_PARAMETERS, CustomAlgorithmName) == 185);
static_assert(offsetof(_WIPE_PARAMETERS, Verify) == 445);
static_assert(offsetof(_WIPE_PARAMETERS, SystemID) == 448);
static_assert(offsetof(_WIPE_PARAMETERS, ReportID) == 488);
inline constexpr uint8_t kWipeAllSectors = 0x01;  // clear: only the free space
inline constexpr uint8_t kWipeTails = 0x02;       // with kWipeAllSectors clear
inline constexpr uint8_t kWipeSsd = 0x04;
inline constexpr uint8_t kWipeUnfreezeSsd = 0x08;  // with kWipeSsd
inline constexpr uint8_t kWipeTrim = 0x10;
inline constexpr uint8_t kWipeCustomPasses = 0x20;

// One wipe method of act 530's list, 22 bytes.
struct _WIPE_ALGORITHM {
    uint32_t methodNumber;  // what "WipeMethodNumber" names
    const char* name;
    const char* description;
    uint16_t passInfo;  // high byte: overwrite passes; low byte: verifying reads
};
static_assert(sizeof(_WIPE_ALGORITHM) == 22);
static_assert(offsetof(_WIPE_ALGORITHM, passInfo) == 20);

// Act 530, at least 12 bytes: the engine's list, never freed.
struct _WIPE_METHODS_LIST {
    _WIPE_ALGORITHM* methods;  // out
    int32_t methodsCount;      // out
};
static_assert(sizeof(_WIPE_METHODS_LIST) == 12);

// Act 531, at least 16 bytes.
struct _WIPE_ESTIMATION_INFO {
    _WIPE_PARAMETERS* parameters;  // in; its reference may be turned into an identifier
    int64_t seconds;               // out
};
static_assert(sizeof(_WIPE_ESTIMATION_INFO) == 16);

// The report of act 269 in write mode, handed over with question 276: this
// head, then sampleCount sectors of sectorSize bytes, then badRunCount runs
// of two u64 (first and last sector).
struct _WIPE_REPORT_INFO {
    uint32_t isPartition;
    uint32_t wholeObject;
    uint64_t start;
    uint64_t size;
    uint32_t partNumber;
    uint32_t isExtended;
    uint32_t isLogical;
    uint64_t partBytes;
    char label[259];
    uint32_t diskNumber;
    uint32_t sectorSize;
    uint64_t diskBytes;
    char serial[20];
    char model[40];
    char diskId[40];
    char computerName[64];
    char osDescription[256];
    char systemInfo1[64];
    char systemInfo2[64];
    char systemInfo3[64];
    uint32_t methodKind;  // kWipeKind* below
    uint32_t groupPasses;
    uint8_t setsInGroup;
    uint8_t masks[4];
    uint8_t passes[4];
    const _WIPE_ALGORITHM* algorithm;
    uint16_t verify;
    char customName[259];
    uint8_t reserved1217;
    uint64_t startTime;
    uint64_t endTime;
    uint32_t signWritten;
    char systemId[40];
    uint8_t reportId[16];
    uint32_t result;
    uint32_t sampleCount;
    uint64_t badTotal;
    uint32_t badRunCount;
};
static_assert(sizeof(_WIPE_REPORT_INFO) == 1314);
static_assert(offsetof(_WIPE_REPORT_INFO, label) == 44);
static_assert(offsetof(_WIPE_REPORT_INFO, diskNumber) == 303);
static_assert(offsetof(_WIPE_REPORT_INFO, serial) == 319);
static_assert(offsetof(_WIPE_REPORT_INFO, computerName) == 419);
static_assert(offsetof(_WIPE_REPORT_INFO, osDescription) == 483);
static_assert(offsetof(_WIPE_REPORT_INFO, methodKind) == 931);
static_assert(offsetof(_WIPE_REPORT_INFO, masks) == 940);
static_assert(offsetof(_WIPE_REPORT_INFO, algorithm) == 948);
static_assert(offsetof(_WIPE_REPORT_INFO, customName) == 958);
static_assert(offsetof(_WIPE_REPORT_INFO, startTime) == 1218);
static_assert(offsetof(_WIPE_REPORT_INFO, systemId) == 1238);
static_assert(offsetof(_WIPE_REPORT_INFO, reportId) == 1278);
static_assert(offsetof(_WIPE_REPORT_INFO, result) == 1294);
static_assert(offsetof(_WIPE_REPORT_INFO, badTotal) == 1302);
static_assert(offsetof(_WIPE_REPORT_INFO, badRunCount) == 1310);
inline constexpr uint32_t kWipeKindMethod = 0;
inline constexpr uint32_t kWipeKindCustom = 1;
inline constexpr uint32_t kWipeKindTrim = 2;
inline constexpr uint32_t kWipeKindSecureErase = 3;
inline constexpr uint32_t kWipeKindNvmeFormat = 4;
inline constexpr uint32_t kWipeKindNvmeSecureErase = 5;
inline constexpr uint32_t kWipeKindNvmeCrypto = 6;
inline constexpr int32_t kCritWipeReport = 276;

// The block request of GetRWBlock, 24 bytes.
struct _RW_BLOCK_REQUEST {
    uint32_t lookupKind;       // kRwBlockBy* below; other values find nothing
    uint32_t diskOrLetter;     // by letter: a 16-bit character in the low half
    uint32_t volumeOrAddress;  // by volume: its number; by address: a sector inside it
    uint8_t reserved12[4];
    uint32_t lockVolume;  // non-zero: the partition stays locked while the block lives
    uint32_t accessMode;
};
static_assert(sizeof(_RW_BLOCK_REQUEST) == 24);
inline constexpr uint32_t kRwBlockByLetter = 0;
inline constexpr uint32_t kRwBlockByVolume = 1;
inline constexpr uint32_t kRwBlockByAddress = 2;

// The 8-byte identifier of a sector archive.
using ARCHIV_GUID = uint64_t;
// Act 278's record as GetArcRWBlock builds it: this much plus the path.
inline constexpr size_t kArcOpenRecordBase = 1097;
inline constexpr size_t kArcOpenOffHandle = 4;
inline constexpr size_t kArcOpenOffPassword = 12;
inline constexpr size_t kArcOpenOffPartition = 923;
inline constexpr size_t kArcOpenOffId = 1087;
inline constexpr size_t kArcOpenOffPath = 1095;
// Acts 320 and 321, 16 bytes.
struct _ARC_RW_BLOCK_INFO {
    uint64_t archive;
    uint64_t block;  // out for 320, in for 321
};
static_assert(sizeof(_ARC_RW_BLOCK_INFO) == 16);

// Act 519, exactly 172 bytes: the identifier first.
struct _DEFRAGMENT_PARAMS {
    ObjID_tag partitionId;
    uint64_t partitionHandle;
    uint32_t defragFlags;   // kDefrag* below
    uint32_t defragOption;  // cluster-map size, 0 the default
};
static_assert(sizeof(_DEFRAGMENT_PARAMS) == 172);
static_assert(offsetof(_DEFRAGMENT_PARAMS, partitionHandle) == 156);
static_assert(offsetof(_DEFRAGMENT_PARAMS, defragFlags) == 164);
inline constexpr uint32_t kDefragTimeFirst = 1u << 0;
inline constexpr uint32_t kDefragTimeAsIs = 1u << 1;
inline constexpr uint32_t kDefragTimeLast = 1u << 2;
inline constexpr uint32_t kDefragSizeFirst = 1u << 3;
inline constexpr uint32_t kDefragSizeAsIs = 1u << 4;
inline constexpr uint32_t kDefragSizeLast = 1u << 5;
inline constexpr uint32_t kDefragDirsFirst = 1u << 6;
inline constexpr uint32_t kDefragDirsAsIs = 1u << 7;
inline constexpr uint32_t kDefragDirsLast = 1u << 8;
inline constexpr uint32_t kDefragSkipTemporary = 1u << 9;
inline constexpr uint32_t kDefragMftOnly = 1u << 10;
inline constexpr uint32_t kDefragOldNtfs = 1u << 11;
inline constexpr uint32_t kDefragAnalyzeOnly = 1u << 12;

// Act 537, exactly 168 bytes: the identifier first.
struct _COMPACT_MFT_PARAMS {
    ObjID_tag partitionId;
    uint64_t partitionHandle;
    uint32_t compactFlags;  // bit 0 move records to head, bit 1 truncate
};
static_assert(sizeof(_COMPACT_MFT_PARAMS) == 168);
static_assert(offsetof(_COMPACT_MFT_PARAMS, compactFlags) == 164);

// Act 178, at least 180 bytes: the range act 180 found, then the free
// block holding it, identifier first. The handle is the partition at
// StartSector afterwards.
struct _PART_UNDEL {
    uint64_t StartSector;
    uint64_t EndSector;
    ObjID_tag partitionId;
    uint64_t partitionHandle;
};
static_assert(sizeof(_PART_UNDEL) == 180);
static_assert(offsetof(_PART_UNDEL, partitionId) == 16);
static_assert(offsetof(_PART_UNDEL, partitionHandle) == 172);

// Act 538: the head of at least 44 bytes, then the packed 3-bit map.
struct _GET_CLUSTERS_MAP {
    uint64_t partHandle;
    uint64_t roomLength;  // in: the record's size; out: the size needed
    uint32_t elementCount;
    uint64_t elements;       // out
    uint64_t mapLength;      // out: the packed map's length plus 24
    uint64_t elementReader;  // out: the engine's reader, same process only
};
static_assert(sizeof(_GET_CLUSTERS_MAP) == 44);
static_assert(offsetof(_GET_CLUSTERS_MAP, elements) == 20);
static_assert(offsetof(_GET_CLUSTERS_MAP, elementReader) == 36);
// The bytes of a map of `count` elements after the head.
constexpr size_t ClustersMapBytes(uint64_t count) {
    return size_t((3 * count + 7) / 8);
}

// Act 182, 168 bytes.
struct _SURFACE_TEST_INFO {
    uint32_t Level;
    _OBJ_REF object;  // a disk or partition
};
static_assert(sizeof(_SURFACE_TEST_INFO) == 168);

// Act 189, at least 2007 bytes.
struct _DUMP_FS_INFO {
    _OBJ_REF partition;
    _STUB_FILE_INFO target;  // the dump file
};
static_assert(sizeof(_DUMP_FS_INFO) == 2007);

// Act 341's record also serves act 349; act 35's list.
inline constexpr size_t kDiskListHead = 4;  // u32 count, then _OBJ_REFs

// Act 383, at least 1904 bytes.
struct _CORESTORAGE_CREATE_LOGICAL_VOLUME {
    uint64_t physicalHandles[10];  // 0: the entry is skipped
    ObjID_tag physicalIds[10];
    char LogicalVolumeGroupName[128];
    char LogicalVolumeName[128];
    uint8_t reserved1896[8];
};
static_assert(sizeof(_CORESTORAGE_CREATE_LOGICAL_VOLUME) == 1904);
static_assert(offsetof(_CORESTORAGE_CREATE_LOGICAL_VOLUME, physicalIds) == 80);
static_assert(offsetof(_CORESTORAGE_CREATE_LOGICAL_VOLUME, LogicalVolumeGroupName) == 1640);
static_assert(offsetof(_CORESTORAGE_CREATE_LOGICAL_VOLUME, LogicalVolumeName) == 1768);

// Act 548 (and 549), at least 3891 bytes.
struct _DEDUP_BASE_INFO {
    _OBJ_REF object;
    uint8_t CompressionLevel;
    _STUB_FILE_INFO baseFileInfo;
    _STUB_FILE_INFO dataDirInfo;
    uint8_t reserved3851[40];
};
static_assert(sizeof(_DEDUP_BASE_INFO) == 3891);
static_assert(offsetof(_DEDUP_BASE_INFO, baseFileInfo) == 165);
static_assert(offsetof(_DEDUP_BASE_INFO, dataDirInfo) == 2008);

// Act 345, at least 1847 bytes.
struct _DELETE_FOLDER {
    _STUB_FILE_INFO folder;
    uint32_t updateArchiveDb;  // also drop its archives from the database
};
static_assert(sizeof(_DELETE_FOLDER) == 1847);

// Acts 834 to 838: the archive they act on.
struct _VIRTUAL_DRIVES_ARCHIVE_SELECTOR {
    uint64_t imageId;  // the archive database's; 0: named by `location`
    uint8_t jobGuid1[16];
    uint8_t jobGuid2[16];
    _STUB_FILE_INFO location;
    char password[256];
    uint8_t passwordEnd;  // always 0
};
static_assert(sizeof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR) == 2140);
static_assert(offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, location) == 40);
static_assert(offsetof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR, password) == 1883);

// One object of act 833.
struct _BACKUP_TO_VIRTUAL_DRIVES_ITEM {
    _OBJ_REF object;
    uint16_t itemFlags;
    uint8_t reserved166[2];
    uint64_t excludeMasks;  // custom lists
    uint64_t excludeWriters;
    uint64_t hashMasks;
    uint8_t customFsType;  // FsTypeCode, 0xFF none
    uint8_t reserved193;
    uint64_t fileMasks;
};
static_assert(sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM) == 202);
static_assert(offsetof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM, customFsType) == 192);
static_assert(offsetof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM, fileMasks) == 194);

// One object inside an archive, acts 834 and 835.
struct _VIRTUAL_DRIVES_ARCHIVE_ITEM {
    uint32_t DiskNumber;       // 0xFFFFFFFF: every item
    uint32_t PartitionNumber;  // 0xFFFFFFFF: the whole disk
    uint16_t archiveItemFlags;
    uint8_t reserved10[2];
    uint64_t excludeMasks;  // custom lists
    uint64_t excludeWriters;
    uint64_t hashMasks;
    uint64_t fileMasks;
    uint64_t NewSize;
};
static_assert(sizeof(_VIRTUAL_DRIVES_ARCHIVE_ITEM) == 52);
static_assert(offsetof(_VIRTUAL_DRIVES_ARCHIVE_ITEM, excludeMasks) == 12);
static_assert(offsetof(_VIRTUAL_DRIVES_ARCHIVE_ITEM, NewSize) == 44);
inline constexpr uint32_t kArchiveItemAll = 0xFFFFFFFF;

// A target of act 835.
struct _RESTORE_FROM_VIRTUAL_DRIVES_TARGET {
    _OBJ_REF object;
    uint8_t targetFlags;  // bit 0 NewSize applies, 1 delete free spaces, 2 copy identifiers
    uint8_t reserved165[3];
    uint64_t NewStart;
    uint64_t NewSize;
    _NetCredentials credentials;
    char FileLevelDstDir[1024];
};
static_assert(sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET) == 1862);
static_assert(offsetof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET, credentials) == 184);
static_assert(offsetof(_RESTORE_FROM_VIRTUAL_DRIVES_TARGET, FileLevelDstDir) == 838);

// Alternative start options of the boot manager.
struct __BOOTMAN_ALT_PARAMS {
    uint16_t AltSec;
    uint16_t AltShift;
    uint8_t AltKey;
    char AltMes[80];
};
static_assert(sizeof(__BOOTMAN_ALT_PARAMS) == 85);

#pragma pack(pop)

// Acts 521 and 522, at least 194 bytes.
struct _CONVERT_PARTITION_INFO : orv::ByteRecord<194> {
    static constexpr size_t kOffPartition = 0;       // _OBJ_REF
    static constexpr size_t kOffConvertValue = 164;  // u64, out (522)
    static constexpr size_t kOffConvertTo = 172;     // FsTypeCode
    static constexpr size_t kOffClusterSize = 173;
    static constexpr size_t kOffExcludeLength = 189;
    static constexpr size_t kOffExcludeMasks = 193;
};

// Act 180, at least 2657 bytes.
struct _PART_FIND_DELETED : orv::ByteRecord<2657> {
    static constexpr size_t kOffStart = 0;
    static constexpr size_t kOffEnd = 8;
    static constexpr size_t kOffPartHandle = 16;   // a handle alone
    static constexpr size_t kOffSearchFlags = 24;  // u8
    static constexpr size_t kOffSearchWord = 28;
    static constexpr size_t kOffFound = 32;  // _PARTITION_INFO, out
};
static_assert(_PART_FIND_DELETED::kOffFound + sizeof(_PARTITION_INFO) == 2657);

// Act 192, at least 2019 bytes. The secret never reaches a log.
struct _BITLOCKER_PART_UNLOCK_INFO : orv::ByteRecord<2019> {
    static constexpr size_t kOffPartition = 0;  // _OBJ_REF
    static constexpr size_t kOffPhysicalUnlock = 164;
    static constexpr size_t kOffBdeUnlockMethod = 168;         // 1 WMI, else APP
    static constexpr size_t kOffBdeUnlockWithProtector = 172;  // 0 passphrase, 1 key, 2 password
    // The passphrase or recovery password, or the key file's locator.
    static constexpr size_t kOffSecret = 176;
    static constexpr size_t kSecretSize = 2019 - 176;
};
static_assert(_BITLOCKER_PART_UNLOCK_INFO::kSecretSize == sizeof(_STUB_FILE_INFO));

// Act 299, at least 337 bytes.
struct _MERGE_PARTITIONS_INFO : orv::ByteRecord<337> {
    static constexpr size_t kOffParent = 4;  // _OBJ_REF, the partition that stays
    static constexpr size_t kOffChild = 168;
    static constexpr size_t kOffExcludeOffset = 332;  // from the record start, 0 none
    static constexpr size_t kOffDirectory = 336;
};

// Acts 191 and 304, at least 482 bytes.
struct _SPLIT_PARTITION_INFO : orv::ByteRecord<482> {
    static constexpr size_t kOffPartition = 0;       // _OBJ_REF
    static constexpr size_t kOffNewPartition = 164;  // u64, out (304)
    static constexpr size_t kOffChildLetter = 172;   // u16
    static constexpr size_t kOffChildLabel = 174;
    static constexpr size_t kChildLabelSize = 433 - 174;
    static constexpr size_t kOffNewSize = 433;
    static constexpr size_t kOffEstimates = 441;  // four u64, out (191)
    static constexpr size_t kOffSplitLength = 473;
    static constexpr size_t kOffExcludeLength = 477;
    static constexpr size_t kOffLists = 481;  // exclude masks, then split masks
};
static_assert(_SPLIT_PARTITION_INFO::kOffEstimates + 32 == _SPLIT_PARTITION_INFO::kOffSplitLength);

// The records of the archive, backup and restore acts.

// Act 274, at least 3974 bytes; the variable parts follow "Archive".
struct _BACKUP_INFO : orv::ByteRecord<3974> {
    static constexpr size_t kOffRecordLength = 0;
    static constexpr size_t kOffSourceHandle = 4;
    static constexpr size_t kOffArchivePartitionHandle = 12;
    static constexpr size_t kOffBaseArchive = 20;
    static constexpr size_t kOffBackupFlags = 28;
    static constexpr size_t kOffBackupFlags2 = 32;
    static constexpr size_t kOffCompressionLevel = 36;
    static constexpr size_t kOffProcessPriority = 40;  // u8
    static constexpr size_t kOffSplitSize = 41;        // MiB; 0 and all ones: none
    static constexpr size_t kOffPassword = 45;
    static constexpr size_t kPasswordSize = 257;
    static constexpr size_t kOffCredentials = 302;  // _NetCredentials
    static constexpr size_t kOffLabel = 956;
    static constexpr size_t kLabelSize = 128;
    static constexpr size_t kOffCdBurner = 1084;
    static constexpr size_t kOffBurnSpeed = 1088;
    static constexpr size_t kOffHBOptions = 1624;
    static constexpr size_t kOffTempDrive = 1628;
    static constexpr size_t kOffSourceId = 1638;  // ObjID_tag
    static constexpr size_t kOffArchivePartitionId = 1794;
    static constexpr size_t kOffExcludeOffset = 2106;
    static constexpr size_t kOffWritersOffset = 2114;
    static constexpr size_t kOffBaseArchivePathOffset = 2122;
    static constexpr size_t kOffLongLabelOffset = 2126;
    static constexpr size_t kOffTargetIndex = 2130;  // _STUB_FILE_INFO
    static constexpr size_t kOffArchive = 3973;
};
static_assert(_BACKUP_INFO::kOffPassword + _BACKUP_INFO::kPasswordSize ==
              _BACKUP_INFO::kOffCredentials);
static_assert(_BACKUP_INFO::kOffCredentials + sizeof(_NetCredentials) == _BACKUP_INFO::kOffLabel);
static_assert(_BACKUP_INFO::kOffSourceId + sizeof(ObjID_tag) ==
              _BACKUP_INFO::kOffArchivePartitionId);
static_assert(_BACKUP_INFO::kOffTargetIndex + sizeof(_STUB_FILE_INFO) == _BACKUP_INFO::kOffArchive);
inline constexpr uint32_t kBackupIncremental = 1u << 16;
inline constexpr uint32_t kBackupNoSignature = 1u << 20;

// Act 272, at least 1120 bytes (1279 when the archive is named by its
// holder's identifier).
struct _RESTORE_INFO : orv::ByteRecord<1120> {
    static constexpr size_t kOffRecordLength = 0;
    static constexpr size_t kOffTargetHandle = 4;
    static constexpr size_t kOffArchive = 20;
    static constexpr size_t kOffRestoreOptions = 28;
    static constexpr size_t kOffRestoreFlags = 32;  // u16
    static constexpr size_t kOffNewStart = 36;
    static constexpr size_t kOffNewSize = 44;
    static constexpr size_t kOffTargetId = 52;  // ObjID_tag
    static constexpr size_t kOffPassword = 208;
    static constexpr size_t kPasswordSize = 257;
    static constexpr size_t kOffCredentials = 465;  // _NetCredentials
    static constexpr size_t kOffArchiveRef = 1119;  // imgref_
    static constexpr size_t kOffArchiveRefKind = 1121;
    static constexpr size_t kOffArchiveHolderId = 1123;  // ObjID_tag
};
static_assert(_RESTORE_INFO::kOffTargetId + sizeof(ObjID_tag) == _RESTORE_INFO::kOffPassword);
static_assert(_RESTORE_INFO::kOffCredentials + sizeof(_NetCredentials) ==
              _RESTORE_INFO::kOffArchiveRef);
inline constexpr size_t kRestoreByIdMinSize = _RESTORE_INFO::kOffArchiveHolderId + 156;

// What an archive holds, 4370 bytes, filled from its header.
struct _GET_ARCHIVE_INFO : orv::ByteRecord<4370> {
    static constexpr size_t kOffObject = 0;
    static constexpr size_t kOffParent = 8;
    // 0 compound, 1 partition, 2 extended partition, 3 disk, 4 MBR, 5 first
    // track.
    static constexpr size_t kOffArchiveType = 16;  // u32
    static constexpr size_t kOffFlags = 36;        // u16, kArchiveInfo* below
    // The archived partition's information record.
    static constexpr size_t kOffObjectInfo = 44;
    static constexpr size_t kOffPartFsType = kOffObjectInfo + _PARTITION_INFO::kOffFSType;
    static constexpr size_t kOffPartSize = kOffObjectInfo + _PARTITION_INFO::kOffSize;
    static constexpr size_t kOffPartUsedSize = kOffObjectInfo + _PARTITION_INFO::kOffUsedSize;
    static constexpr size_t kOffPartStart = kOffObjectInfo + _PARTITION_INFO::kOffNewStart;
    static constexpr size_t kOffPartVolumeLabel = kOffObjectInfo + _PARTITION_INFO::kOffVolumeLabel;
    static constexpr size_t kPartVolumeLabelSize = _PARTITION_INFO::kVolumeLabelSize;
    static constexpr size_t kOffPartMbrType = kOffObjectInfo + _PARTITION_INFO::kOffPartMbrType;
    static constexpr size_t kOffLabel = 3178;  // the archive's label
    static constexpr size_t kLabelSize = 128;
    static constexpr size_t kOffVersion = 20;        // u32, the header's
    static constexpr size_t kOffCreationTime = 24;   // u64, seconds since 1970
    static constexpr size_t kOffEngineVersion = 32;  // u32, of the writer
    static constexpr size_t kOffOperationMask = 40;  // u16, kArchiveOp* below
    static constexpr size_t kObjectInfoSize = 3106;  // room for a _DISK_INFO
    static constexpr size_t kOffGuid = 3150;         // low, high word
    static constexpr size_t kOffBaseGuid = 3158;
    static constexpr size_t kOffTotalSize = 3166;  // u64, bytes of all volumes
    static constexpr size_t kOffFileCount = 3174;  // u32, volume files
    static constexpr size_t kOffIndexName = 3306;  // index file, else archive file
    static constexpr size_t kIndexNameSize = 1024;
    // Three buffers, each a pointer and a u32 length: the additional data
    // (the long comment, owned by the archive's cached copy), the exclude
    // list and the writer list of the index file.
    static constexpr size_t kOffAdditionalData = 4330;
    static constexpr size_t kOffAdditionalLength = 4338;
    static constexpr size_t kOffExcludes = 4342;
    static constexpr size_t kOffExcludesLength = 4350;
    static constexpr size_t kOffWriters = 4354;
    static constexpr size_t kOffWritersLength = 4362;
    static constexpr size_t kOffCompressionLevel = 4366;  // u32, low byte used
};
static_assert(_GET_ARCHIVE_INFO::kOffObjectInfo + _GET_ARCHIVE_INFO::kObjectInfoSize ==
              _GET_ARCHIVE_INFO::kOffGuid);
static_assert(_GET_ARCHIVE_INFO::kOffLabel + _GET_ARCHIVE_INFO::kLabelSize ==
              _GET_ARCHIVE_INFO::kOffIndexName);
static_assert(_GET_ARCHIVE_INFO::kOffIndexName + _GET_ARCHIVE_INFO::kIndexNameSize ==
              _GET_ARCHIVE_INFO::kOffAdditionalData);
static_assert(_GET_ARCHIVE_INFO::kOffCompressionLevel + 4 == sizeof(_GET_ARCHIVE_INFO));
static_assert(_GET_ARCHIVE_INFO::kOffObjectInfo + 3106 < _GET_ARCHIVE_INFO::kOffLabel);
inline constexpr uint16_t kArchiveInfoEncrypted = 0x1;
inline constexpr uint16_t kArchiveInfoCompressed = 0x2;
inline constexpr uint16_t kArchiveInfoSplit = 0x4;
inline constexpr uint16_t kArchiveInfoOneToOne = 0x8;
inline constexpr uint16_t kArchiveInfoOldFormat = 0x20;
inline constexpr uint16_t kArchiveInfoIncrement = 0x40;
inline constexpr uint16_t kArchiveInfoBlockCrc = 0x80;
inline constexpr uint16_t kArchiveInfoOption3 = 0x100;
inline constexpr uint16_t kArchiveInfoOption4 = 0x200;
inline constexpr uint16_t kArchiveInfoVirtualDrive = 0x400;
inline constexpr uint16_t kArchiveInfoIndexBased = 0x800;
inline constexpr uint16_t kArchiveInfoSplitShift = 12;  // two bits: the split value
// Operation mask: bit 8, the archive can take an increment.
inline constexpr uint16_t kArchiveOpIncrement = 0x100;

// Act 281, at least 1224 bytes; the archive paths follow as a name list.
struct _MERGE_ARCHIVES_INFO : orv::ByteRecord<1224> {
    static constexpr size_t kOffRecordLength = 0;
    static constexpr size_t kOffLocation = 8;  // _OBJ_REF
    static constexpr size_t kOffIncrement = 172;
    static constexpr size_t kOffDateSuffix = 176;
    static constexpr size_t kOffToDisc = 180;
    static constexpr size_t kOffPassword = 184;
    static constexpr size_t kOffCredentials = 441;  // _NetCredentials
    static constexpr size_t kOffLabel = 1095;
    static constexpr size_t kOffPaths = 1223;
};
static_assert(_MERGE_ARCHIVES_INFO::kOffCredentials + sizeof(_NetCredentials) ==
              _MERGE_ARCHIVES_INFO::kOffLabel);
static_assert(_MERGE_ARCHIVES_INFO::kOffLabel + 128 == _MERGE_ARCHIVES_INFO::kOffPaths);

// Act 147, at least 4337 bytes.
struct _COPY_PARTITION_TO_ZIP_INFO : orv::ByteRecord<4337> {
    static constexpr size_t kOffSource = 0;    // _OBJ_REF
    static constexpr size_t kOffTarget = 164;  // _STUB_FILE_INFO, the zip file
    static constexpr size_t kOffPassword = 2007;
    static constexpr size_t kPasswordSize = 256;
    static constexpr size_t kOffCompressionLevel = 2264;  // u8
    static constexpr size_t kOffFileCopySrcSubDir = 2265;
    static constexpr size_t kOffFileCopyDstSubDir = 3289;
    static constexpr size_t kSubDirSize = 1024;
    static constexpr size_t kOffCopyMasks = 4313;  // custom lists
    static constexpr size_t kOffExcludeMasks = 4321;
    static constexpr size_t kOffExcludeWriters = 4329;
};
static_assert(_COPY_PARTITION_TO_ZIP_INFO::kOffTarget + sizeof(_STUB_FILE_INFO) ==
              _COPY_PARTITION_TO_ZIP_INFO::kOffPassword);
static_assert(_COPY_PARTITION_TO_ZIP_INFO::kOffExcludeWriters + 8 ==
              sizeof(_COPY_PARTITION_TO_ZIP_INFO));

// Acts 370 and 375, at least 6644 bytes; the variable part from 6643.
struct _MAKE_INCREMENT_INFO : orv::ByteRecord<6644> {
    static constexpr size_t kOffSource = 0;  // _OBJ_REF
    static constexpr size_t kOffTarget = 164;
    static constexpr size_t kOffIncFlags = 328;  // u16
    static constexpr size_t kOffLocationOffset = 332;
    static constexpr size_t kOffStart = 336;
    static constexpr size_t kOffSourceIndex = 344;  // _STUB_FILE_INFO
    static constexpr size_t kOffTargetIndex = 2187;
    static constexpr size_t kOffFileIncrementSrcSubDir = 4046;
    static constexpr size_t kOffFileIncrementDstSubDir = 5070;
    static constexpr size_t kOffFileMasksLength = 6094;
    static constexpr size_t kOffIncrementLabel = 6106;
    static constexpr size_t kIncrementLabelSize = 260;
    static constexpr size_t kOffPassword = 6366;
    static constexpr size_t kPasswordSize = 257;
    static constexpr size_t kOffItemsCopied = 6623;  // out
    static constexpr size_t kOffIncOptions2 = 6629;  // u8
    static constexpr size_t kOffWritersLength = 6631;
    static constexpr size_t kOffExtraListLength = 6635;
    static constexpr size_t kOffExcludeLength = 6639;
    static constexpr size_t kOffExcludeMasks = 6643;
};
static_assert(_MAKE_INCREMENT_INFO::kOffSourceIndex + sizeof(_STUB_FILE_INFO) ==
              _MAKE_INCREMENT_INFO::kOffTargetIndex);
static_assert(_MAKE_INCREMENT_INFO::kOffTargetIndex + sizeof(_STUB_FILE_INFO) + 16 ==
              _MAKE_INCREMENT_INFO::kOffFileIncrementSrcSubDir);
static_assert(_MAKE_INCREMENT_INFO::kOffIncrementLabel +
                  _MAKE_INCREMENT_INFO::kIncrementLabelSize ==
              _MAKE_INCREMENT_INFO::kOffPassword);
static_assert(_MAKE_INCREMENT_INFO::kOffPassword + _MAKE_INCREMENT_INFO::kPasswordSize ==
              _MAKE_INCREMENT_INFO::kOffItemsCopied);
inline constexpr uint16_t kIncCopyToVirtual = 0x1;

// Act 371, at least 2677 bytes.
struct _MAKE_CDP_INCREMENT_INFO : orv::ByteRecord<2677> {
    static constexpr size_t kOffSource = 0;  // _OBJ_REF
    static constexpr size_t kOffTaskname = 164;
    static constexpr size_t kTasknameSize = 260;
    static constexpr size_t kOffDriveInfo = 424;        // _VIRTUAL_DRIVE_BASIC_INFO
    static constexpr size_t kOffStorageLocation = 817;  // _VIRTUAL_DRIVE_LOCATOR
    static constexpr size_t kOffExcludeLength = 2672;
    static constexpr size_t kOffExcludeMasks = 2676;
};
static_assert(_MAKE_CDP_INCREMENT_INFO::kOffStorageLocation + 1855 ==
              _MAKE_CDP_INCREMENT_INFO::kOffExcludeLength);

// Act 546, at least 208 bytes: the identifier first.
struct _SNAPSHOT_STORAGE_INFO : orv::ByteRecord<208> {
    static constexpr size_t kOffRecordLength = 0;
    static constexpr size_t kOffPartitionId = 4;  // ObjID_tag
    static constexpr size_t kOffPartitionHandle = 160;
    static constexpr size_t kOffGuid = 168;  // text, 38 characters and NUL
    static constexpr size_t kGuidSize = 39;
    static constexpr size_t kOffDirName = 207;  // to recordLength
};
static_assert(_SNAPSHOT_STORAGE_INFO::kOffGuid + _SNAPSHOT_STORAGE_INFO::kGuidSize ==
              _SNAPSHOT_STORAGE_INFO::kOffDirName);

// -- records: archive handles and browsing --
// Acts 278, 312 and 324 (built by 274 and 347), at least 1096 bytes: the
// index file name and then the archive file name follow the fixed part,
// each ended by a NUL, up to the record length.
struct _GET_ARC_HANDLE_INFO : orv::ByteRecord<1096> {
    static constexpr size_t kOffRecordLength = 0;
    static constexpr size_t kOffHandle = 4;
    static constexpr size_t kOffPassword = 12;
    static constexpr size_t kPasswordSize = 257;
    static constexpr size_t kOffCredentials = 269;  // _NetCredentials
    static constexpr size_t kOffPartitionHandle = 923;
    static constexpr size_t kOffPartitionId = 931;  // ObjID_tag
    static constexpr size_t kOffArchiveId = 1087;
    static constexpr size_t kOffNames = 1095;
};
static_assert(_GET_ARC_HANDLE_INFO::kOffPassword + _GET_ARC_HANDLE_INFO::kPasswordSize ==
              _GET_ARC_HANDLE_INFO::kOffCredentials);
static_assert(_GET_ARC_HANDLE_INFO::kOffCredentials + sizeof(_NetCredentials) ==
              _GET_ARC_HANDLE_INFO::kOffPartitionHandle);
static_assert(_GET_ARC_HANDLE_INFO::kOffPartitionId + sizeof(ObjID_tag) ==
              _GET_ARC_HANDLE_INFO::kOffArchiveId);
static_assert(_GET_ARC_HANDLE_INFO::kOffHandle == kArcOpenOffHandle &&
              _GET_ARC_HANDLE_INFO::kOffPassword == kArcOpenOffPassword &&
              _GET_ARC_HANDLE_INFO::kOffPartitionHandle == kArcOpenOffPartition &&
              _GET_ARC_HANDLE_INFO::kOffArchiveId == kArcOpenOffId &&
              _GET_ARC_HANDLE_INFO::kOffNames == kArcOpenOffPath);

// Act 279, at least 16 bytes.
struct _ARC_PARENT_INFO : orv::ByteRecord<16> {
    static constexpr size_t kOffArchive = 0;
    static constexpr size_t kOffParent = 8;  // out, 0 without a parent
};

// Act 280, at least 25 bytes; the child handles follow as u64.
struct _ARC_CHILDREN_INFO : orv::ByteRecord<25> {
    static constexpr size_t kOffNeeded = 0;   // out: length needed when short
    static constexpr size_t kOffMode = 4;     // u8: 0 direct children, else the chain
    static constexpr size_t kOffArchive = 5;  // unaligned
    static constexpr size_t kOffCount = 13;   // out
    static constexpr size_t kOffChildren = 17;
};

// Act 283, at least 6 bytes: the room in the list, then one id per drive.
struct _CDB_DRIVES_INFO : orv::ByteRecord<6> {
    static constexpr size_t kOffCount = 4;  // in: room, out: drives
    static constexpr size_t kOffDrives = 5;
};

// Act 319, at least 9 bytes.
struct _ARC_LOCATION_INFO : orv::ByteRecord<9> {
    static constexpr size_t kOffArchive = 0;
    static constexpr size_t kOffLocation = 8;  // out: byte 3 of the reference
};

// Act 337, at least 20 bytes. The entries (a u64 and a u8 each) are the
// engine's, released by act 348 with code 337.
struct _ARC_PART_DEPENDENCES_INFO : orv::ByteRecord<20> {
    static constexpr size_t kOffArchive = 0;
    static constexpr size_t kOffCount = 8;
    static constexpr size_t kOffEntries = 12;
    static constexpr size_t kEntrySize = 9;
};

// Act 347, at least 2115 bytes. Without a handle the archive is named by
// the fields after it; the text is the engine's, released by act 348 with
// code 347.
struct _ARC_EXCLUDES_INFO : orv::ByteRecord<2115> {
    static constexpr size_t kOffArchive = 0;
    static constexpr size_t kOffPassword = 8;
    static constexpr size_t kPasswordSize = 257;
    static constexpr size_t kOffCredentials = 265;  // _NetCredentials
    static constexpr size_t kOffPartitionHandle = 919;
    static constexpr size_t kOffPartitionId = 927;  // ObjID_tag
    static constexpr size_t kOffIndexName = 1083;
    static constexpr size_t kIndexNameSize = 1024;
    static constexpr size_t kOffExcludes = 2107;  // out: pointer to the text
    // The get-handle record it builds to open the archive.
    static constexpr size_t kOpenRecordLength = 2120;
};
static_assert(_ARC_EXCLUDES_INFO::kOffCredentials + sizeof(_NetCredentials) ==
              _ARC_EXCLUDES_INFO::kOffPartitionHandle);
static_assert(_ARC_EXCLUDES_INFO::kOffPartitionId + sizeof(ObjID_tag) ==
              _ARC_EXCLUDES_INFO::kOffIndexName);
static_assert(_ARC_EXCLUDES_INFO::kOffIndexName + _ARC_EXCLUDES_INFO::kIndexNameSize ==
              _ARC_EXCLUDES_INFO::kOffExcludes);
// Act 294 takes a restore record; this option bit asks for the check now.
inline constexpr uint32_t kArcCheckNow = 0x4000;
// -- end archive handles and browsing --

// -- records: sector backup --
// Fields of _BACKUP_INFO (act 274, 297) beyond those it names.
inline constexpr size_t kBackupOffBurnerId = 1092;     // u32, queued copy
inline constexpr size_t kBackupOffBurnOption1 = 1096;  // u32
inline constexpr size_t kBackupOffBurnOptionText = 1100;
inline constexpr size_t kBackupOffBurnOption2 = 1612;      // u32
inline constexpr size_t kBackupOffBurnOption3 = 1616;      // u32
inline constexpr size_t kBackupOffPredictKind = 1629;      // u8
inline constexpr size_t kBackupOffObjectSize = 1630;       // u64 bytes, 0: ask; act 297 writes it
inline constexpr size_t kBackupOffBasePartitionId = 1950;  // ObjID_tag
inline constexpr size_t kBackupOffIndexName = 2295;        // in the _STUB_FILE_INFO
inline constexpr uint32_t kBackupNoSplitGiven = 0x400;
inline constexpr uint32_t kBackupReplace = 0x4000000;
// -- end sector backup --

// -- records: sector restore --
// The flag word at _RESTORE_INFO::kOffRestoreFlags as acts 272 and 273 read
// it.
inline constexpr uint16_t kArcRestoreNoInPlace = 0x1;  // always re-create the target
inline constexpr uint16_t kArcRestoreEjectMedia = 0x8;
inline constexpr uint16_t kArcRestoreAsIs = 0x20;
inline constexpr uint16_t kArcRestoreCheckOnly = 0x40;   // no questions: mismatches are errors
inline constexpr uint16_t kArcRestorePartsFlag = 0x100;  // handed to a complex archive's parts
// -- end sector restore --

// -- records: merge, rearrange and deletion --
// Act 318, handed over by address from inside the engine (no length): the
// restore-style record whose handle at 20 names the archive to rewrite (its
// text at 1119 names it in the progress line), the backup record of the
// new archive, and the flags.
struct _REARRANGE_ARCHIVE_INFO {
    const _RESTORE_INFO* source;
    _BACKUP_INFO* backup;
    uint32_t flags;
};
inline constexpr uint32_t kRearrangeEstimateOnly = 0x1;
// The merge record's count of names after the index file name.
inline constexpr size_t kMergeOffNameCount = 4;
// -- end merge, rearrange and deletion --

// -- records: volume files --
// -- end volume files --

// -- records: images and increments --
// -- end images and increments --

// Act 833, at least 5625 bytes.
struct _BACKUP_TO_VIRTUAL_DRIVES_INFO : orv::ByteRecord<5625> {
    static constexpr size_t kOffBackupOptions = 0;  // u16
    static constexpr size_t kOffProcessPriority = 14;
    static constexpr size_t kOffTarget = 15;  // _STUB_FILE_INFO, the folder
    static constexpr size_t kOffArchiveName = 1858;
    static constexpr size_t kArchiveNameSize = 80;
    static constexpr size_t kOffArchiveLabel = 1938;
    static constexpr size_t kArchiveLabelSize = 512;
    static constexpr size_t kOffHint = 2450;
    static constexpr size_t kOffDriveInfo = 2962;  // _VIRTUAL_DRIVE_BASIC_INFO, or with
                                                   // kBackupOptionBurn the disc's
    static constexpr size_t kOffBurnToEnd = 2962;  // u8, with kBackupOptionBurn
    static constexpr size_t kOffCdWriter = 2963;   // u32, with kBackupOptionBurn
    static constexpr size_t kOffDiscSpeed = 2967;  // u32, with kBackupOptionBurn
    static constexpr size_t kOffDiscPassword = 2971;
    static constexpr size_t kOffContainerExcludeMasks = 3355;
    static constexpr size_t kOffContainerExcludeWriters = 3363;
    static constexpr size_t kOffStartedCmdBefore = 3371;
    static constexpr size_t kOffStartedCmdAfter = 4395;
    static constexpr size_t kCmdSize = 1024;
    static constexpr size_t kOffItemsNumber = 5419;
    static constexpr size_t kOffItems = 5423;  // _BACKUP_TO_VIRTUAL_DRIVES_ITEMs
};
static_assert(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffTarget + sizeof(_STUB_FILE_INFO) ==
              _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffArchiveName);
static_assert(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo + 393 ==
              _BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffContainerExcludeMasks);
static_assert(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItems + sizeof(_BACKUP_TO_VIRTUAL_DRIVES_ITEM) ==
              sizeof(_BACKUP_TO_VIRTUAL_DRIVES_INFO));
inline constexpr uint16_t kBackupOptionBurn = 0x20;

// Act 834, at least 2809 bytes.
struct _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO : orv::ByteRecord<2809> {
    static constexpr size_t kOffSource = 0;  // _VIRTUAL_DRIVES_ARCHIVE_SELECTOR
    static constexpr size_t kOffIncrementOptions = 2140;
    static constexpr size_t kOffProcessPriority = 2144;
    static constexpr size_t kOffArchiveIncrementName = 2145;
    static constexpr size_t kOffArchiveIncrementLabel = 2225;
    static constexpr size_t kOffContainerExcludeMasks = 2737;
    static constexpr size_t kOffContainerExcludeWriters = 2745;
    static constexpr size_t kOffItemsNumber = 2753;  // 0: every item
    static constexpr size_t kOffItems = 2757;        // _VIRTUAL_DRIVES_ARCHIVE_ITEMs
};
static_assert(sizeof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR) ==
              _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffIncrementOptions);
static_assert(_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffItems +
                  sizeof(_VIRTUAL_DRIVES_ARCHIVE_ITEM) ==
              sizeof(_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO));

// Act 835, at least 2214 bytes: the items, then the targets.
struct _RESTORE_FROM_VIRTUAL_DRIVES_INFO : orv::ByteRecord<2214> {
    static constexpr size_t kOffSource = 0;  // _VIRTUAL_DRIVES_ARCHIVE_SELECTOR
    static constexpr size_t kOffRawPolicy = 2140;
    static constexpr size_t kOffRestoreMode = 2144;
    static constexpr size_t kOffProcessPriority = 2145;
    static constexpr size_t kOffTargetsNumber = 2146;
    static constexpr size_t kOffItemsNumber = 2158;
    static constexpr size_t kOffItems = 2162;
    // The first target, after max(items, 1) item slots.
    static constexpr size_t TargetsAt(uint32_t items) {
        return kOffItems + sizeof(_VIRTUAL_DRIVES_ARCHIVE_ITEM) * (items > 1 ? items : 1);
    }
};
static_assert(_RESTORE_FROM_VIRTUAL_DRIVES_INFO::TargetsAt(0) ==
              sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_INFO));

// Act 836, at least 3375 bytes.
struct _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO : orv::ByteRecord<3375> {
    static constexpr size_t kOffHvOptions = 0;
    static constexpr size_t kOffProcessPriority = 14;
    static constexpr size_t kOffTarget = 15;  // _STUB_FILE_INFO
    static constexpr size_t kOffArchiveName = 1858;
    static constexpr size_t kOffArchiveLabel = 1938;
    static constexpr size_t kOffHint = 2450;
    static constexpr size_t kOffDriveInfo = 2962;
    static constexpr size_t kOffMachineGuid = 3355;
};
static_assert(_BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffMachineGuid + 16 + 4 ==
              sizeof(_BACKUP_HV_TO_VIRTUAL_DRIVES_INFO));

// Act 837, at least 2741 bytes.
struct _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO : orv::ByteRecord<2741> {
    static constexpr size_t kOffSource = 0;  // _VIRTUAL_DRIVES_ARCHIVE_SELECTOR
    static constexpr size_t kOffDiffMethod = 2140;
    static constexpr size_t kOffProcessPriority = 2144;
    static constexpr size_t kOffArchiveIncrementName = 2145;
    static constexpr size_t kOffArchiveIncrementLabel = 2225;
};
static_assert(_BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffArchiveIncrementLabel + 512 + 4 ==
              sizeof(_BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO));

// Act 838, at least 3425 bytes.
struct _RESTORE_HV_FROM_VIRTUAL_DRIVES_INFO : orv::ByteRecord<3425> {
    static constexpr size_t kOffSource = 0;  // _VIRTUAL_DRIVES_ARCHIVE_SELECTOR
    static constexpr size_t kOffProcessPriority = 2140;
    static constexpr size_t kOffVirtualMachineName = 2141;
    static constexpr size_t kOffVirtualMachinePath = 2401;
};
static_assert(_RESTORE_HV_FROM_VIRTUAL_DRIVES_INFO::kOffVirtualMachineName + 260 ==
              _RESTORE_HV_FROM_VIRTUAL_DRIVES_INFO::kOffVirtualMachinePath);
static_assert(_RESTORE_HV_FROM_VIRTUAL_DRIVES_INFO::kOffVirtualMachinePath + 1024 ==
              sizeof(_RESTORE_HV_FROM_VIRTUAL_DRIVES_INFO));

// Act 839, at least 2845 bytes.
struct _BACKUP_VSS_TO_VIRTUAL_DRIVES_INFO : orv::ByteRecord<2845> {
    static constexpr size_t kOffVssOptions = 0;
    static constexpr size_t kOffProcessPriority = 4;
    static constexpr size_t kOffTarget = 5;  // _STUB_FILE_INFO
    static constexpr size_t kOffArchiveName = 1848;
    static constexpr size_t kOffArchiveLabel = 1928;
    static constexpr size_t kOffDriveInfo = 2440;
    static constexpr size_t kOffContainerIncludeWriters = 2833;
};
static_assert(_BACKUP_VSS_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo + 393 ==
              _BACKUP_VSS_TO_VIRTUAL_DRIVES_INFO::kOffContainerIncludeWriters);

// Act 840, at least 2842 bytes.
struct _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO : orv::ByteRecord<2842> {
    static constexpr size_t kOffJdbOptions = 0;
    static constexpr size_t kOffTarget = 14;  // _STUB_FILE_INFO
    static constexpr size_t kOffArchiveName = 1857;
    static constexpr size_t kOffArchiveLabel = 1937;
    static constexpr size_t kOffDriveInfo = 2449;
};
static_assert(_BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo + 393 ==
              sizeof(_BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO));

// -- records: virtual-drive backup and increment --
// -- end virtual-drive backup and increment --
// -- records: virtual-drive restore --
// -- end virtual-drive restore --
// -- records: virtual-drive queries --
// The records of acts 849, 853 to 856, 865 to 867 begin with the archive
// key (the VD GUID) and the item: disk index at 8, partition index at 12,
// both counted from 0.

// Act 849, at least 1392 bytes: the machine, the offset of the caller's
// machine list inside this record (it also bounds the answer), then the
// snapshot count and entries of 1368 bytes.
struct _QUERY_HV_MACHINE_SNAPSHOTS : orv::ByteRecord<1392> {
    static constexpr size_t kOffMachineGuid = 0;  // 16
    static constexpr size_t kOffMachineList = 16;
    static constexpr size_t kOffCount = 20;
    static constexpr size_t kOffEntries = 24;
    static constexpr size_t kEntrySize = 1368;
};
static_assert(_QUERY_HV_MACHINE_SNAPSHOTS::kOffEntries + _QUERY_HV_MACHINE_SNAPSHOTS::kEntrySize ==
              sizeof(_QUERY_HV_MACHINE_SNAPSHOTS));

// Act 853, at least 4973 bytes: an archived disk as a disk record, the
// place of its image and its number of partitions.
struct _GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO : orv::ByteRecord<4973> {
    static constexpr size_t kOffKey = 0;
    static constexpr size_t kOffDiskIndex = 8;
    static constexpr size_t kOffPartIndex = 12;  // not read
    static constexpr size_t kOffDisk = 16;       // _DISK_INFO
    static constexpr size_t kOffFlags = 3122;    // kArcItem* below
    static constexpr size_t kOffImage = 3126;    // _STUB_FILE_INFO
    static constexpr size_t kOffPartsNumber = 4969;
};
static_assert(_GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO::kOffDisk + sizeof(_DISK_INFO) ==
              _GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO::kOffFlags);
static_assert(_GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO::kOffImage + sizeof(_STUB_FILE_INFO) ==
              _GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO::kOffPartsNumber);
static_assert(_GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO::kOffPartsNumber + 4 ==
              sizeof(_GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO));

// The flag byte of acts 853 and 854.
inline constexpr uint8_t kArcItemFlag0 = 0x1;  // disk flag bit 1, partition flag bit 3
inline constexpr uint8_t kArcItemFlag1 = 0x2;  // disk flag bit 2, partition flag bit 4
inline constexpr uint8_t kArcItemMounted = 0x4;
inline constexpr uint8_t kArcItemFlag3 = 0x8;  // disk flag bit 3, partition flag bit 8
// Act 853: the disk record's mark of an image-backed disk (byte 406).
inline constexpr uint8_t kDiskInfoImageBacked = 0x10;

// Act 854, at least 2667 bytes: an archived partition as a partition
// record, with the lengths of its mask lists and, when asked, the lists
// themselves from 2667.
struct _GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO : orv::ByteRecord<2667> {
    static constexpr size_t kOffKey = 0;
    static constexpr size_t kOffDiskIndex = 8;
    static constexpr size_t kOffPartIndex = 12;
    static constexpr size_t kOffReturnLists12 = 16;  // u32 switch
    static constexpr size_t kOffReturnList3 = 20;    // u32 switch
    static constexpr size_t kOffPartition = 24;      // _PARTITION_INFO
    static constexpr size_t kOffFlags = 2649;
    static constexpr size_t kOffMountValue = 2653;  // u16
    static constexpr size_t kOffList1Length = 2655;
    static constexpr size_t kOffList2Length = 2659;
    static constexpr size_t kOffList3Length = 2663;
    static constexpr size_t kOffLists = 2667;
};
static_assert(_GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO::kOffPartition + sizeof(_PARTITION_INFO) ==
              _GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO::kOffFlags);
static_assert(_GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO::kOffLists ==
              sizeof(_GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO));

// Act 855, at least 28 bytes: the partitions of the item's volume, 8-byte
// entries (disk index, partition index) from 20 as far as the record goes.
struct _QUERY_VIRTUAL_DRIVES_ARCHIVE_VOLUME_PARTS : orv::ByteRecord<28> {
    static constexpr size_t kOffKey = 0;
    static constexpr size_t kOffDiskIndex = 8;
    static constexpr size_t kOffPartIndex = 12;
    static constexpr size_t kOffCount = 16;
    static constexpr size_t kOffEntries = 20;
    static constexpr size_t kEntrySize = 8;
};
static_assert(_QUERY_VIRTUAL_DRIVES_ARCHIVE_VOLUME_PARTS::kOffEntries +
                  _QUERY_VIRTUAL_DRIVES_ARCHIVE_VOLUME_PARTS::kEntrySize ==
              sizeof(_QUERY_VIRTUAL_DRIVES_ARCHIVE_VOLUME_PARTS));

// Act 856, at least 28 bytes: the partitions the item needs, as a pointer
// at 20 to `count` 9-byte entries (kind, disk index, partition index) the
// caller frees with free().
struct _QUERY_VIRTUAL_DRIVES_ARCHIVE_PART_DEPENDENCES : orv::ByteRecord<28> {
    static constexpr size_t kOffKey = 0;
    static constexpr size_t kOffDiskIndex = 8;
    static constexpr size_t kOffPartIndex = 12;
    static constexpr size_t kOffCount = 16;
    static constexpr size_t kOffEntries = 20;  // pointer
    static constexpr size_t kEntrySize = 9;
};

// Acts 865 (open) and 866 (close), at least 24 bytes: a read/write block
// over an archived partition's volume (api::IDeviceRWBlock*, out of 865,
// read-only from the dispatcher).
struct _GET_VIRTUAL_DRIVES_ARCHIVE_VOLUME_RWBLOCK : orv::ByteRecord<24> {
    static constexpr size_t kOffKey = 0;
    static constexpr size_t kOffDiskIndex = 8;
    static constexpr size_t kOffPartIndex = 12;
    static constexpr size_t kOffBlock = 16;
};

// Act 867, at least 28 bytes: the disk (partition index all ones) or
// partition of the running computer the item was made from.
struct _GET_VIRTUAL_DRIVES_ARCHIVE_ITEM_SOURCE : orv::ByteRecord<28> {
    static constexpr size_t kOffKey = 0;
    static constexpr size_t kOffDiskIndex = 8;
    static constexpr size_t kOffPartIndex = 12;  // kArchiveItemWholeDisk: the disk
    static constexpr size_t kOffFlags = 16;      // bit 0 goes to the search
    static constexpr size_t kOffObject = 20;     // handle
};
inline constexpr uint32_t kArchiveItemWholeDisk = 0xFFFFFFFF;
// -- end virtual-drive queries --
// -- records: virtual-drive chain management --
// Acts 857 to 860, at least 2664 bytes: delete, merge, pin and label of
// one item of a chain.
struct _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO : orv::ByteRecord<2664> {
    static constexpr size_t kOffSource = 0;         // _VIRTUAL_DRIVES_ARCHIVE_SELECTOR
    static constexpr size_t kOffWholeChain = 2140;  // u32, 857 and 858
    static constexpr size_t kOffChainIndex = 2144;  // u32, the item 857 deletes
    static constexpr size_t kOffPin = 2148;         // u32, 859: 0 unpins
    static constexpr size_t kOffLabel = 2152;       // 860
    static constexpr size_t kLabelSize = 512;
};
static_assert(sizeof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR) ==
              _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffWholeChain);
static_assert(_MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffLabel +
                  _MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO::kLabelSize ==
              sizeof(_MANAGE_VIRTUAL_DRIVES_ARCHIVE_INFO));
// Acts 861 to 863 take the bare selector (2140 bytes).

// Act 868, at least 2196 bytes: an index file for existing drives. Each
// drive entry is a _VIRTUAL_DRIVE_LOCATOR; only kind 1 (a file) is taken.
struct _CREATE_VIRTUAL_DRIVES_ARCHIVE_INDEX_INFO : orv::ByteRecord<2196> {
    static constexpr size_t kOffArchiveName = 0;
    static constexpr size_t kArchiveNameSize = 80;
    static constexpr size_t kOffPassword = 80;
    static constexpr size_t kPasswordSize = 257;
    static constexpr size_t kOffDrivesNumber = 337;
    static constexpr size_t kOffDrives = 341;
    static constexpr size_t kDriveSize = 1855;
    static constexpr uint32_t kDriveGiven = 1;
};
static_assert(_CREATE_VIRTUAL_DRIVES_ARCHIVE_INDEX_INFO::kOffDrives +
                  _CREATE_VIRTUAL_DRIVES_ARCHIVE_INDEX_INFO::kDriveSize ==
              sizeof(_CREATE_VIRTUAL_DRIVES_ARCHIVE_INDEX_INFO));
static_assert(_CREATE_VIRTUAL_DRIVES_ARCHIVE_INDEX_INFO::kDriveSize ==
              sizeof(_VIRTUAL_DRIVE_LOCATOR));

// Act 871, at least 22 bytes: mount (a drive letter) or unmount (anything
// else) a partition of an archive named by its key.
struct _MOUNT_VIRTUAL_DRIVES_ARCHIVE_PART_INFO : orv::ByteRecord<22> {
    static constexpr size_t kOffKey = 0;  // the VD GUID
    static constexpr size_t kOffDiskIndex = 8;
    static constexpr size_t kOffPartIndex = 12;
    static constexpr size_t kOffFlags = 16;   // u8
    static constexpr size_t kOffLetter = 20;  // u16
};
inline constexpr uint8_t kVDArcMountReadOnly = 0x1;
inline constexpr uint8_t kVDArcUnmountForce = 0x2;
// -- end virtual-drive chain management --
// -- records: virtual-drive export, burn, boot test, conversion --
// The burn settings that stand in for a request's drive format when it goes
// onto discs (acts 833 and 869); offsets inside the block.
inline constexpr size_t kBurnOffOptions = 0;  // bit 0 burn the entire disc
inline constexpr size_t kBurnOffWriter = 1;   // u32; 101 to 104 write ISO files into a folder
inline constexpr size_t kBurnOffSpeed = 5;    // u32; 0 fast, 1 normal, 2 save
inline constexpr size_t kBurnOffPassword = 9;
inline constexpr size_t kBurnPasswordSize = 256;
inline constexpr uint32_t kBurnFirstEmulator = 101;
inline constexpr uint32_t kBurnLastEmulator = 104;

// Act 869, at least 5549 bytes: one item's room, then one more for each
// further item.
struct _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO : orv::ByteRecord<5549> {
    static constexpr size_t kOffSource = 0;  // _VIRTUAL_DRIVES_ARCHIVE_SELECTOR
    static constexpr size_t kOffExportOptions = 2140;
    static constexpr size_t kOffProcessPriority = 2144;
    static constexpr size_t kOffTarget = 2145;  // _STUB_FILE_INFO, the folder
    static constexpr size_t kOffArchiveName = 3988;
    static constexpr size_t kArchiveNameSize = 79;
    static constexpr size_t kOffArchiveLabel = 4068;
    static constexpr size_t kArchiveLabelSize = 512;
    static constexpr size_t kOffHint = 4580;
    static constexpr size_t kHintSize = 512;
    static constexpr size_t kOffExcludeMasks = 5092;  // custom list, 0 none
    static constexpr size_t kOffDriveInfo = 5100;     // _VIRTUAL_DRIVE_BASIC_INFO or the burn block
    static constexpr size_t kOffItemsNumber = 5493;
    static constexpr size_t kOffItems = 5497;  // _VIRTUAL_DRIVES_ARCHIVE_ITEMs
    static constexpr size_t SizeFor(uint32_t items) {
        return kOffItems + sizeof(_VIRTUAL_DRIVES_ARCHIVE_ITEM) * (items > 1 ? items : 1);
    }
};
static_assert(sizeof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR) ==
              _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffExportOptions);
static_assert(_EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffTarget + sizeof(_STUB_FILE_INFO) ==
              _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffArchiveName);
static_assert(_EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffDriveInfo + 393 ==
              _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffItemsNumber);
static_assert(_EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO::SizeFor(1) ==
              sizeof(_EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO));
inline constexpr uint8_t kExportOptionPin = 0x1;
inline constexpr uint8_t kExportOptionBurn = 0x2;
inline constexpr uint8_t kExportOptionMetadataOnly = 0x4;

// Act 870, at least 3168 bytes.
struct _VIRTUAL_DRIVES_ARCHIVE_BOOT_TEST_INFO : orv::ByteRecord<3168> {
    static constexpr size_t kOffSource = 0;          // _VIRTUAL_DRIVES_ARCHIVE_SELECTOR
    static constexpr size_t kOffHypervisor = 2140;   // u32: 3 VMware, 8 Hyper-V
    static constexpr size_t kOffUtilityFile = 2144;  // empty: "BootTest.xml"
    static constexpr size_t kUtilityFileSize = 1024;
};
static_assert(_VIRTUAL_DRIVES_ARCHIVE_BOOT_TEST_INFO::kOffUtilityFile +
                  _VIRTUAL_DRIVES_ARCHIVE_BOOT_TEST_INFO::kUtilityFileSize ==
              sizeof(_VIRTUAL_DRIVES_ARCHIVE_BOOT_TEST_INFO));

// Act 872, at least 4533 bytes: the items (at least one item's room), then
// the machine description, its own 32-bit length first.
struct _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO : orv::ByteRecord<4533> {
    static constexpr size_t kOffSource = 0;  // _VIRTUAL_DRIVES_ARCHIVE_SELECTOR
    static constexpr size_t kOffProcessPriority = 2140;
    static constexpr size_t kOffTarget = 2141;  // _STUB_FILE_INFO: a file in the parent folder
    static constexpr size_t kOffMachineName = 3984;
    static constexpr size_t kMachineNameSize = 79;
    static constexpr size_t kOffDriveInfo = 4064;  // _VIRTUAL_DRIVE_BASIC_INFO
    static constexpr size_t kOffConfigFlags = 4457;
    static constexpr size_t kOffApplicationCode = 4461;
    static constexpr size_t kOffVersionCode = 4465;
    static constexpr size_t kOffFormat = 4469;
    static constexpr size_t kOffItemsNumber = 4477;
    static constexpr size_t kOffItems = 4481;  // _VIRTUAL_DRIVES_ARCHIVE_ITEMs
    static constexpr size_t MachineAt(uint32_t items) {
        return kOffItems + sizeof(_VIRTUAL_DRIVES_ARCHIVE_ITEM) * (items > 1 ? items : 1);
    }
};
static_assert(sizeof(_VIRTUAL_DRIVES_ARCHIVE_SELECTOR) ==
              _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO::kOffProcessPriority);
static_assert(_CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO::kOffTarget + sizeof(_STUB_FILE_INFO) ==
              _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO::kOffMachineName);
static_assert(_CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO::kOffDriveInfo + 393 ==
              _CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO::kOffConfigFlags);
static_assert(_CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO::MachineAt(0) ==
              sizeof(_CONVERT_VIRTUAL_DRIVES_ARCHIVE_TO_VM_INFO));
// -- end virtual-drive export, burn, boot test, conversion --

// Act 935, at least 560 bytes: the subject, then the green, red and yellow
// states. A state's recipients lie in the caller's memory.
struct _ZUV_NOTIFICATION_INFO : orv::ByteRecord<560> {
    static constexpr size_t kOffName = 0;
    static constexpr size_t kNameSize = 512;
    static constexpr size_t kOffStates = 512;
    static constexpr size_t kStateSize = 16;
    static constexpr size_t kStateCount = 3;
    // Within a state.
    static constexpr size_t kOffStateFlags = 0;  // 0x1 mail details, 0x2 mail logs
    static constexpr size_t kOffRecipientCount = 4;
    static constexpr size_t kOffRecipients = 8;  // 64-bit address
    // One recipient.
    static constexpr size_t kRecipientSize = 258;
    static constexpr size_t kOffRecipientKind = 0;  // 0 mail, 1 SMS
    static constexpr size_t kOffRecipientAddress = 1;
    static constexpr size_t kRecipientAddressSize = 257;
};
static_assert(_ZUV_NOTIFICATION_INFO::kOffStates +
                  _ZUV_NOTIFICATION_INFO::kStateSize * _ZUV_NOTIFICATION_INFO::kStateCount ==
              sizeof(_ZUV_NOTIFICATION_INFO));

// Act 936, at least 1544 bytes: the parameters (addresses of texts in the
// caller's memory), then the recipients.
struct _ZUV_REPORTING_INFO : orv::ByteRecord<1544> {
    static constexpr size_t kOffName = 0;
    static constexpr size_t kNameSize = 512;
    static constexpr size_t kOffImages = 512;
    static constexpr size_t kImagesSize = 1024;
    static constexpr size_t kOffParamCount = 1536;
    static constexpr size_t kOffRecipientCount = 1540;
    static constexpr size_t kOffParams = 1544;
    static constexpr size_t kParamSize = 16;  // address of the name, of the value
    // One recipient, after the parameters.
    static constexpr size_t kRecipientSize = 2307;
    static constexpr size_t kOffRecipientKind = 0;    // 0 mail, 1 file, 2 zid
    static constexpr size_t kOffRecipientFormat = 1;  // 0 txt, 1 html, 2 pdf
    static constexpr size_t kOffRecipientText = 2;
    static constexpr size_t kRecipientTextSize = 1024;
    static constexpr size_t kOffRecipientIsFolder = 1026;
};
static_assert(_ZUV_REPORTING_INFO::kOffImages + _ZUV_REPORTING_INFO::kImagesSize ==
              _ZUV_REPORTING_INFO::kOffParamCount);

// The records of the virtual-drive acts.

// What kind of image a drive is, 393 bytes.
struct _VIRTUAL_DRIVE_BASIC_INFO : orv::ByteRecord<393> {
    static constexpr size_t kOffVendor = 0;  // 1 PARTIAL to 8 VHDX
    static constexpr size_t kOffAttributes = 4;
    static constexpr size_t kOffGuid = 8;
    static constexpr size_t kOffAdapter = 32;  // VMDK: 4 IDE, 8 SCSI, 16 SATA
    static constexpr size_t kOffSubtype = 36;
    static constexpr size_t kOffImageOptions = 40;  // the image layer's, 64 bytes
    static constexpr size_t kOffSplitSize = 104;    // VVHD: bytes, all ones unlimited
    static constexpr size_t kOffCompression = 124;
    static constexpr size_t kOffEncrypted = 132;
    static constexpr size_t kOffPassword = 136;
    static constexpr size_t kPasswordSize = 257;
};
static_assert(_VIRTUAL_DRIVE_BASIC_INFO::kOffPassword + _VIRTUAL_DRIVE_BASIC_INFO::kPasswordSize ==
              sizeof(_VIRTUAL_DRIVE_BASIC_INFO));
static_assert(_DISK_INFO::kOffVirtualDescription + sizeof(_VIRTUAL_DRIVE_BASIC_INFO) ==
              _DISK_INFO::kOffVirtualState);
static_assert(_MAKE_CDP_INCREMENT_INFO::kOffDriveInfo + sizeof(_VIRTUAL_DRIVE_BASIC_INFO) ==
              _MAKE_CDP_INCREMENT_INFO::kOffStorageLocation);

// Acts 339 and 350, exactly 4392 bytes.
struct _VIRTUAL_DRIVE_INFO : orv::ByteRecord<4392> {
    static constexpr size_t kOffActionType = 0;  // 1 open, 2 create
    static constexpr size_t kOffOpenMode = 4;    // bit 5: act 350 does not connect
    static constexpr size_t kOffPassword = 8;
    static constexpr size_t kPasswordSize = 257;
    static constexpr size_t kOffDriveInfo = 265;  // _VIRTUAL_DRIVE_BASIC_INFO
    static constexpr size_t kOffSize = 658;
    static constexpr size_t kOffSizeLimit = 666;
    static constexpr size_t kOffTotalSize = 674;
    static constexpr size_t kOffParentLocation = 682;  // _VIRTUAL_DRIVE_LOCATOR
    static constexpr size_t kOffDriveLocation = 2537;
};
static_assert(_VIRTUAL_DRIVE_INFO::kOffDriveInfo + sizeof(_VIRTUAL_DRIVE_BASIC_INFO) ==
              _VIRTUAL_DRIVE_INFO::kOffSize);
static_assert(_VIRTUAL_DRIVE_INFO::kOffParentLocation + sizeof(_VIRTUAL_DRIVE_LOCATOR) ==
              _VIRTUAL_DRIVE_INFO::kOffDriveLocation);
static_assert(_VIRTUAL_DRIVE_INFO::kOffDriveLocation + sizeof(_VIRTUAL_DRIVE_LOCATOR) ==
              sizeof(_VIRTUAL_DRIVE_INFO));

// Act 351, exactly 2019 bytes.
struct _VIRTUAL_DRIVE_REMOVE_INFO : orv::ByteRecord<2019> {
    static constexpr size_t kOffDisk = 0;        // _OBJ_REF, used for a type-0 locator
    static constexpr size_t kOffLocation = 164;  // _VIRTUAL_DRIVE_LOCATOR
};
static_assert(_VIRTUAL_DRIVE_REMOVE_INFO::kOffLocation + sizeof(_VIRTUAL_DRIVE_LOCATOR) ==
              sizeof(_VIRTUAL_DRIVE_REMOVE_INFO));

// Act 352, at least 2120 bytes: one locator for each disk.
struct _VIRTUAL_DRIVES_INFO : orv::ByteRecord<2120> {
    static constexpr size_t kOffFlags = 0;
    static constexpr size_t kOffPassword = 4;
    static constexpr size_t kOffDisksNumber = 261;
    static constexpr size_t kOffLocations = 265;
};
static_assert(_VIRTUAL_DRIVES_INFO::kOffLocations + sizeof(_VIRTUAL_DRIVE_LOCATOR) ==
              sizeof(_VIRTUAL_DRIVES_INFO));

// Act 354, exactly 2113 bytes.
struct _VIRTUAL_DRIVE_DELETE_INFO : orv::ByteRecord<2113> {
    static constexpr size_t kOffDeleteAsFlat = 0;
    static constexpr size_t kOffPassword = 1;
    static constexpr size_t kOffLocation = 258;
};
static_assert(_VIRTUAL_DRIVE_DELETE_INFO::kOffLocation + sizeof(_VIRTUAL_DRIVE_LOCATOR) ==
              sizeof(_VIRTUAL_DRIVE_DELETE_INFO));

// Act 360, at least 421 bytes.
struct _VIRTUAL_DRIVE_CAPACITY : orv::ByteRecord<421> {
    static constexpr size_t kOffCapacity = 0;      // out
    static constexpr size_t kOffExtendedSize = 8;  // out
    static constexpr size_t kOffDriveInfo = 16;
    static constexpr size_t kOffPartitionsNumber = 409;
    static constexpr size_t kOffPartitions = 413;  // u64 handles
};
static_assert(_VIRTUAL_DRIVE_CAPACITY::kOffDriveInfo + sizeof(_VIRTUAL_DRIVE_BASIC_INFO) ==
              _VIRTUAL_DRIVE_CAPACITY::kOffPartitionsNumber);

// Act 362, at least 4228 bytes.
struct _VIRTUAL_DRIVE_COPY_INFO : orv::ByteRecord<4228> {
    static constexpr size_t kOffFlags = 0;
    static constexpr size_t kOffSourcePassword = 4;
    static constexpr size_t kOffTargetPassword = 261;
    static constexpr size_t kOffSourceLocation = 518;
    static constexpr size_t kOffTargetLocation = 2373;
};
static_assert(_VIRTUAL_DRIVE_COPY_INFO::kOffTargetLocation + sizeof(_VIRTUAL_DRIVE_LOCATOR) ==
              sizeof(_VIRTUAL_DRIVE_COPY_INFO));

// Act 363, at least 4621 bytes.
struct _VIRTUAL_DRIVE_CONVERT_INFO : orv::ByteRecord<4621> {
    static constexpr size_t kOffSourceLocation = 0;
    static constexpr size_t kOffSourcePassword = 1855;
    static constexpr size_t kOffTargetPassword = 2116;
    static constexpr size_t kOffTargetDriveInfo = 2373;
    static constexpr size_t kOffTargetLocation = 2766;
};
static_assert(_VIRTUAL_DRIVE_CONVERT_INFO::kOffTargetDriveInfo +
                  sizeof(_VIRTUAL_DRIVE_BASIC_INFO) ==
              _VIRTUAL_DRIVE_CONVERT_INFO::kOffTargetLocation);
static_assert(_VIRTUAL_DRIVE_CONVERT_INFO::kOffTargetLocation + sizeof(_VIRTUAL_DRIVE_LOCATOR) ==
              sizeof(_VIRTUAL_DRIVE_CONVERT_INFO));

// Act 368, exactly 3975 bytes.
struct _VIRTUAL_DRIVE_MERGE_INFO : orv::ByteRecord<3975> {
    static constexpr size_t kOffFlags = 0;  // bit 0 delete the merged image, bit 1 merge down
    static constexpr size_t kOffPassword = 4;
    static constexpr size_t kOffLevel = 261;
    static constexpr size_t kOffLocation = 265;
    static constexpr size_t kOffReparentLocation = 2120;
};
static_assert(_VIRTUAL_DRIVE_MERGE_INFO::kOffReparentLocation + sizeof(_VIRTUAL_DRIVE_LOCATOR) ==
              sizeof(_VIRTUAL_DRIVE_MERGE_INFO));

// Acts 358 and 361, at least 2887 bytes; the machine description lies at
// machineOffset, and its own offsets count from its byte 32.
struct _VIRTUAL_MACHINE_CREATE_CONFIG : orv::ByteRecord<2887> {
    static constexpr size_t kOffConfigFlags = 0;  // bit 1 keep the disk identifiers
    static constexpr size_t kOffApplicationCode = 1028;
    static constexpr size_t kOffVersionCode = 1032;
    static constexpr size_t kOffFormat = 1036;
    static constexpr size_t kOffMachineOffset = 1040;
    static constexpr size_t kOffVozdPartition = 1044;  // u8 flag
    static constexpr size_t kOffPartition = 1045;      // _OBJ_REF
    static constexpr size_t kOffFilePath = 1209;
    static constexpr size_t kFilePathSize = 1024;
    // The machine description.
    static constexpr size_t kMachineBase = 32;
    static constexpr size_t kMachineOperatingSystem = 4;
    static constexpr size_t kMachineBootMode = 8;
    static constexpr size_t kMachineDeviceCount = 12;
    static constexpr size_t kMachineDeviceOffset = 16;
    static constexpr size_t kMachineStringsOffset = 24;
    static constexpr size_t kMachineNameOffset = 28;  // 0xFFFFFFFF none
    // A device entry.
    static constexpr size_t kDeviceSize = 44;
    static constexpr size_t kDeviceType = 0;  // 128 a disk image
    static constexpr size_t kDeviceSubtype = 4;
    static constexpr size_t kDeviceParentIndex = 8;
    static constexpr size_t kDeviceValue = 12;
    static constexpr size_t kDeviceFileIndex = 16;
    static constexpr size_t kDeviceCapacity = 20;
    static constexpr size_t kDeviceGuid = 28;
};
static_assert(_VIRTUAL_MACHINE_CREATE_CONFIG::kOffPartition + sizeof(_OBJ_REF) ==
              _VIRTUAL_MACHINE_CREATE_CONFIG::kOffFilePath);
static_assert(_VIRTUAL_MACHINE_CREATE_CONFIG::kDeviceGuid + 16 ==
              _VIRTUAL_MACHINE_CREATE_CONFIG::kDeviceSize);

// The records of the boot manager, recovery resource and OS adjustment.

// Acts 355 and 356; act 355's device list follows at kOffDevices.
struct _ADJUST_OS_INFO : orv::ByteRecord<1399> {
    static constexpr size_t kOffTarget = 0;  // _OBJ_REF
    static constexpr size_t kOffCode = 164;  // 356: one bit, the virtual machine
    // The driver folder, laid out as a file locator's head.
    static constexpr size_t kOffDriverFolder = 168;
    static constexpr size_t kDriverFolderSize = 1189;
    static constexpr size_t kOffVmHardwareMask = 1357;
    static constexpr size_t kOffVmHardwareValues = 1361;  // u32[9]
    static constexpr size_t kOffHasDevices = 1397;
    static constexpr size_t kOffDevices = 1398;
};
static_assert(_ADJUST_OS_INFO::kDriverFolderSize == offsetof(_STUB_FILE_INFO, netCredentials));
static_assert(_ADJUST_OS_INFO::kOffDriverFolder + _ADJUST_OS_INFO::kDriverFolderSize ==
              _ADJUST_OS_INFO::kOffVmHardwareMask);
static_assert(_ADJUST_OS_INFO::kOffVmHardwareValues + 36 == _ADJUST_OS_INFO::kOffHasDevices);

// Act 770, at least 2110 bytes.
struct _INSTALL_BOOTMAN_INFO : orv::ByteRecord<2110> {
    static constexpr size_t kOffSource = 0;     // _STUB_FILE_INFO
    static constexpr size_t kOffTarget = 1843;  // _OBJ_REF
    static constexpr size_t kOffTargetDisk = 2007;
    static constexpr size_t kOffUseAltPrms = 2015;
    static constexpr size_t kOffAltParams = 2019;  // __BOOTMAN_ALT_PARAMS
    static constexpr size_t kOffFlags = 2104;      // u16
    static constexpr size_t kOffMoreFlags = 2106;
};
static_assert(_INSTALL_BOOTMAN_INFO::kOffTarget == sizeof(_STUB_FILE_INFO));
static_assert(_INSTALL_BOOTMAN_INFO::kOffAltParams + sizeof(__BOOTMAN_ALT_PARAMS) ==
              _INSTALL_BOOTMAN_INFO::kOffFlags);
// Acts 772 and 773: the boot-manager layer's options, the disk first.
inline constexpr size_t kBootManagerOptionsMinSize = 289;

// The recovery resource's options, exactly 5824 bytes.
struct VSR_OPTIONS : orv::ByteRecord<5824> {
    static constexpr size_t kOffScenarioType = 0;  // 1 reboot, 2 boot, 3 all
    static constexpr size_t kOffOS = 4;            // 1 DOS, 2 Linux, 3 both
    static constexpr size_t kOffSource = 12;       // _STUB_FILE_INFO
    static constexpr size_t kOffTarget = 1855;     // flag byte 0: the default place
    static constexpr size_t kOffRecoveryLayer = 3698;
    static constexpr size_t kOffUseAltBootOptions = 5717;
    static constexpr size_t kOffAltBootOptions = 5721;  // __BOOTMAN_ALT_PARAMS
};
static_assert(VSR_OPTIONS::kOffSource + sizeof(_STUB_FILE_INFO) == VSR_OPTIONS::kOffTarget);
static_assert(VSR_OPTIONS::kOffTarget + sizeof(_STUB_FILE_INFO) == VSR_OPTIONS::kOffRecoveryLayer);
static_assert(VSR_OPTIONS::kOffAltBootOptions + sizeof(__BOOTMAN_ALT_PARAMS) + 18 ==
              sizeof(VSR_OPTIONS));
static_assert(sizeof(VSR_OPTIONS) == _CREATE_PARTITION_INFO::kRecoveryOptionsSize);
static_assert(_CREATE_PARTITION_INFO::kOffRecoveryOptions + VSR_OPTIONS::kOffUseAltBootOptions ==
              5909);
static_assert(_COPY_INFO::kFileInfoSize == sizeof(_STUB_FILE_INFO));
static_assert(_COPY_INFO::kOffCredentials + sizeof(_NetCredentials) == _COPY_INFO::kOffSrcSubDir);

// Act 296: the pending operations written as an operation script. The
// script file's path runs from kOffPath to the end of the record, its NUL
// within it; the fields from kOffCyclic to kOffPath are read only for
// cyclic backups.
struct _STUB1_GENERATE_SCRIPT {
    static constexpr size_t kOffLength = 0;     // u32, the whole record
    static constexpr size_t kOffPartition = 4;  // u64 handle; 0: a host file
    static constexpr size_t kOffFlags = 12;     // kGenScript* below
    static constexpr size_t kOffComment = 16;   // char[64]
    static constexpr size_t kCommentSize = 64;
    static constexpr size_t kOffCyclic = 80;      // u32, nonzero: the template
    static constexpr size_t kOffWorkMode = 84;    // u32
    static constexpr size_t kOffSize = 88;        // u32
    static constexpr size_t kOffCount = 92;       // u32
    static constexpr size_t kOffDisk = 96;        // u32
    static constexpr size_t kOffPart = 100;       // u32
    static constexpr size_t kOffDirectory = 104;  // char[300]
    static constexpr size_t kDirectorySize = 300;
    static constexpr size_t kOffPath = 404;
    static constexpr size_t kMinSize = 405;
};
inline constexpr uint32_t kGenScriptConfirm = 0x1;
inline constexpr uint32_t kGenScriptApplyEach = 0x2;
inline constexpr uint32_t kGenScriptCheckErrors = 0x4;
inline constexpr uint32_t kGenScriptSettings = 0x8;
inline constexpr uint32_t kGenScriptCommonNames = 0x10;
inline constexpr uint32_t kGenScriptShutdown = 0x20;
inline constexpr uint32_t kGenScriptFromLastStep = 0x40;
inline constexpr uint32_t kGenScriptDiskById = 0x80;
inline constexpr uint32_t kGenScriptNoDriveConnect = 0x100;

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
    kActUndeletePartition = 178,     // _PART_UNDEL
    kActCheckFileSystem = 181,       // _PARTITION_INFO
    kActAlignPartition = 187,        // _ALIGN_PARTITION_INFO
    kActEstimateWithExcludes = 188,  // _COPY_INFO
    kActEstimateMinSize = 190,       // _ESTIMATE_MIN_SIZE_INFO
    kActNewFsLimits = 193,           // _NEW_FS_LIMITS
    kActOpenStep = 258,              // a manager handle
    kActCloseStep = 259,             // a manager handle
    kActApplySteps = 262,
    kActDirectRead = 267,            // _DIRECT_SECTORS_INFO
    kActDirectWrite = 268,           // _DIRECT_SECTORS_INFO
    kActWipe = 269,                  // _WIPE_PARAMETERS
    kActRestore = 272,               // _RESTORE_INFO
    kActBackup = 274,                // _BACKUP_INFO
    kActErrorText = 286,             // `length` is the result code
    kActProgressFunctions = 289,     // PROGRESS_FUNCTIONS
    kActApplyStepsWithReboot = 298,  // the pending acts into "restart.log"
    kActPrimarySlots = 291,          // _PRIMARY_SLOTS
    kActObjectById = 302,            // _OBJ_ID_QUERY
    kActDynamicToBasic = 303,        // _DYNAMIC_TO_BASIC_INFO
    kActObjectId = 313,              // _OBJ_ID_QUERY
    kActFixFileSystem = 327,         // _OBJ_CHECK_INFO, flags byte
    kActVolumeBlock = 330,           // _VOLUME_BLOCK_INFO
    kActReleaseVolumeBlock = 331,    // _VOLUME_BLOCK_INFO, kVolumeBlockReleaseSize
    kActConvertToGpt = 332,          // _DISK_INFO
    kActDeleteAllPartitions = 340,   // _DISK_INFO
    kActConvertToMbr = 341,          // _GPT_TO_MBR_INFO
    kActInstallOs = 346,             // _INSTALL_OS_INFO
    kActFreeActMemory = 348,         // _FREE_ACT_MEMORY_INFO
    kActMbrPrimaryCount = 349,       // _GPT_TO_MBR_INFO
    kActComputerDisks = 382,         // PCHandle__
    kActMovePartition = 513,         // _MOVE_PARTITION_INFO
    kActCheckMovePartition = 514,    // _MOVE_PARTITION_INFO
    kActCreatePartition = 515,       // _CREATE_PARTITION_INFO
    kActFormatPartition = 516,       // _FORMAT_PARTITION_INFO
    kActFormatDefaults = 517,        // _FORMAT_PARTITION_INFO
    kActDefragment = 519,            // _DEFRAGMENT_PARAMS
    kActBusyLetters = 520,           // 26 bytes, one a drive letter
    kActTrimDisk = 525,              // _DISK_EXTENTS_INFO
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

// The plain exports: blocks over a partition's volume and over a sector
// archive's volume, each given back with its release function; and the
// Backup Haven partition, each call starting and stopping the engine.
namespace api {
class IDeviceRWBlock;
}
extern "C" {
// Null when the request names no partition or the block cannot be made.
__attribute__((visibility("default"))) api::IDeviceRWBlock* GetRWBlock(_RW_BLOCK_REQUEST* request);
__attribute__((visibility("default"))) void ReleaseRWBlock(api::IDeviceRWBlock* block);
// The archive's handle goes to *archiveHandle; it gives the block back.
__attribute__((visibility("default"))) api::IDeviceRWBlock* GetArcRWBlock(
    uint64_t* archiveHandle, ARCHIV_GUID archiveId, const char* path, const char* password,
    uint32_t diskNumber, uint32_t volumeNumber, int32_t usePartition);
__attribute__((visibility("default"))) void ReleaseArcRWBlock(api::IDeviceRWBlock* block,
                                                              uint64_t archiveHandle);
// 1 when the computer has a Backup Haven partition; 0 also when the engine
// could not start (the log says so).
__attribute__((visibility("default"))) uint32_t BH_IsExists(void);
// Removes it on a step of its own, applied; non-zero: the partition before
// it takes the freed space.
__attribute__((visibility("default"))) uint32_t BH_Remove(uint32_t giveSpaceToPrevious);
}

#include "orv/job_acts.h"
