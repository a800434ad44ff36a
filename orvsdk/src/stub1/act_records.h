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
    static constexpr size_t kOffChsSectors = 372;
    static constexpr size_t kOffFullSectors = 380;
    static constexpr size_t kOffMinSize = 388;
    static constexpr size_t kOffSize = 396;
    static constexpr size_t kOffDiskFlags = 406;
    static constexpr size_t kOffLayoutId = 422;  // GPT: the disk GUID
    static constexpr size_t kOffRetained = 438;
    static constexpr size_t kOffVirtualLocation = 482;  // _VIRTUAL_DRIVE_LOCATOR
    static constexpr size_t kOffSerial = 2750;
    static constexpr size_t kSerialSize = 20;
    static constexpr size_t kOffModel = 2770;
    static constexpr size_t kModelSize = 40;
};
static_assert(sizeof(_DISK_INFO) == 3106);
static_assert(_DISK_INFO::kOffSelf + sizeof(_OBJ_REF) == 168);
static_assert(_DISK_INFO::kOffSerial + _DISK_INFO::kSerialSize == _DISK_INFO::kOffModel);
static_assert(_DISK_INFO::kOffModel + _DISK_INFO::kModelSize == 2810);

// Partition information record, 2625 bytes. Sector values are in the
// disk's logical sectors.
struct _PARTITION_INFO : rec::ByteRecord<2625> {
    static constexpr size_t kOffLength = 0;
    static constexpr size_t kOffSelf = 4;  // _OBJ_REF
    static constexpr size_t kOffFSType = 368;
    static constexpr size_t kOffDiskIndex = 369;
    static constexpr size_t kOffPartNumber = 373;
    static constexpr size_t kOffSize = 385;
    static constexpr size_t kOffMaxSize = 393;
    static constexpr size_t kOffMinSize = 401;
    static constexpr size_t kOffStart = 449;
    static constexpr size_t kOffEnd = 457;
    static constexpr size_t kOffSectorSize = 497;
    static constexpr size_t kOffDeviceCode = 533;
    static constexpr size_t kOffDeviceName = 535;
    static constexpr size_t kDeviceNameSize = 256;
    static constexpr size_t kOffMountPoint = 791;
    static constexpr size_t kMountPointSize = 256;
    static constexpr size_t kOffClusterSize = 1055;
    static constexpr size_t kOffUsedSize = 1060;
    static constexpr size_t kOffFsSize = 1068;
    static constexpr size_t kOffPartFlags = 1138;
    static constexpr size_t kOffVolumeLabel = 1199;
    static constexpr size_t kVolumeLabelSize = 259;
    static constexpr size_t kOffPartMbrType = 1463;
    static constexpr size_t kOffPartTypeGuid = 1497;
};
static_assert(sizeof(_PARTITION_INFO) == 2625);
static_assert(_PARTITION_INFO::kOffDeviceName + _PARTITION_INFO::kDeviceNameSize ==
              _PARTITION_INFO::kOffMountPoint);
static_assert(_PARTITION_INFO::kOffMountPoint + _PARTITION_INFO::kMountPointSize == 1047);
static_assert(_PARTITION_INFO::kOffVolumeLabel + _PARTITION_INFO::kVolumeLabelSize == 1458);

// Bits of the partition record's state flags (u64 at kOffPartFlags).
inline constexpr uint64_t kPartFlagPrimary = 1ull << 0;
inline constexpr uint64_t kPartFlagExtended = 1ull << 1;
inline constexpr uint64_t kPartFlagHidden = 1ull << 2;
inline constexpr uint64_t kPartFlagBootable = 1ull << 3;
inline constexpr uint64_t kPartFlagFormatted = 1ull << 4;
inline constexpr uint64_t kPartFlagFreeSpace = 1ull << 6;
inline constexpr uint64_t kPartFlagError = 1ull << 7;
