// Records that cross the driver interface: the information record of one
// directory entry, the answer of a block-map query, pre-mount parameters and
// bad-block lists. They are exchanged by offset, so they are packed and their
// layout is checked here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VOZD {

// Name kinds (the string manager's kinds); only the low five bits count.
inline constexpr uint8_t kNameUtf8 = 1;
inline constexpr uint8_t kNameUtf16 = 2;
inline constexpr uint8_t kName16Alt = 4;
inline constexpr uint8_t kNameLocale = 8;
inline constexpr uint8_t kNameLocale2 = 16;
inline constexpr uint8_t kNameKindMask = 0x1F;

// A stored name holds at most this many units and a zero unit.
inline constexpr uint32_t kMaxNameUnits = 512;
// An alternate (8.3) name holds at most 12 units and a zero unit.
inline constexpr uint32_t kMaxAltNameUnits = 12;

// 0 for a kind outside the list, else the bytes of one unit.
inline constexpr uint32_t NameUnitSize(uint8_t kind) {
    switch (kind & kNameKindMask) {
        case kNameUtf8:
        case kNameLocale:
        case kNameLocale2:
            return 1;
        case kNameUtf16:
        case kName16Alt:
            return 2;
        default:
            return 0;
    }
}

// Attribute word bits the framework reads.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrSymLink = 0x400;
inline constexpr uint32_t kAttrHasEa = 0x20000000;
inline constexpr uint32_t kAttrInline = 0x40000000;

// Unix mode type bits.
inline constexpr uint16_t kModeTypeMask = 0xF000;
inline constexpr uint16_t kModeDir = 0x4000;
inline constexpr uint16_t kModeRegular = 0x8000;
inline constexpr uint16_t kModeSymLink = 0xA000;

// Change mask of SetObjectInfo and SetFileInfo.
inline constexpr uint32_t kSetAttributes = 0x1;
inline constexpr uint32_t kSetAttributes2 = 0x2;
inline constexpr uint32_t kSetWriteTime = 0x4;
inline constexpr uint32_t kSetCreationTime = 0x8;
inline constexpr uint32_t kSetAccessTime = 0x10;
inline constexpr uint32_t kSetDataSize = 0x400;

#pragma pack(push, 1)

struct FileInfo {
    uint64_t objectId;
    uint64_t creationTime;  // 100 ns since 1601-01-01 UTC
    uint64_t accessTime;
    uint64_t writeTime;
    uint64_t changeTime;
    uint64_t allocatedSize;
    uint64_t dataSize;
    uint64_t driverValue64[2];
    uint32_t attributes;
    uint32_t attributes2;  // the driver's own flags
    uint32_t driverValue32[2];
    uint32_t uid;
    uint32_t gid;
    uint32_t device;
    uint16_t mode;
    uint16_t links;
    uint16_t driverValue16;
    uint16_t nameLength;     // units
    uint16_t altNameLength;  // units
    uint8_t name[514];
    uint8_t altName[26];
    uint8_t nameKind;
    uint8_t altNameKind;
    uint16_t reserved;
};

#pragma pack(pop)

static_assert(sizeof(FileInfo) == 654);
static_assert(offsetof(FileInfo, attributes) == 72);
static_assert(offsetof(FileInfo, uid) == 88);
static_assert(offsetof(FileInfo, mode) == 100);
static_assert(offsetof(FileInfo, nameLength) == 106);
static_assert(offsetof(FileInfo, name) == 110);
static_assert(offsetof(FileInfo, altName) == 624);
static_assert(offsetof(FileInfo, nameKind) == 650);

// Special device offsets of MapInfo.
inline constexpr uint64_t kMapHole = ~uint64_t{0};
inline constexpr uint64_t kMapInline = ~uint64_t{0} - 1;  // or shared blocks
inline constexpr uint64_t kMapCompressed = ~uint64_t{0} - 2;
inline constexpr uint64_t kMapEncrypted = ~uint64_t{0} - 3;
inline constexpr uint64_t kMapUndefined = 1;  // flags bit: contents not written yet

struct MapInfo {
    uint64_t deviceOffset;
    uint64_t length;
    uint64_t allocatedSize;
    uint64_t totalAllocatedSize;
    uint64_t head;
    uint64_t flags;
};
static_assert(sizeof(MapInfo) == 48);

enum VolumeState : uint32_t {
    kVolumeUnchanged = 0,  // SetVolumeInfo: leave the dirty state alone
    kVolumeDirty = 1,
    kVolumeClean = 2,
};

// One bad range; a list ends with an entry of length 0.
struct t_BadBlock {
    uint64_t offset;
    uint64_t length;
};
static_assert(sizeof(t_BadBlock) == 16);

struct PreInitParams {
    uint64_t targetType;  // the type bit the parameters are for
    uint64_t options;
    uint8_t** strings;  // e.g. the passwords of an encrypted volume
    uint32_t count;
    uint64_t value;

    PreInitParams() : targetType(0), options(0), strings(nullptr), count(0), value(0) {}
    PreInitParams(const PreInitParams&) = default;
    PreInitParams& operator=(const PreInitParams&) = default;
};

}  // namespace VOZD
