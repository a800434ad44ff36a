// The header every APFS metadata object starts with, its checksum, and the
// object kinds the driver meets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VOZD::apfs {

inline uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t Le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void Put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// Object header fields.
inline constexpr size_t kObjChecksum = 0;
inline constexpr size_t kObjId = 8;
inline constexpr size_t kObjXid = 16;
inline constexpr size_t kObjType = 24;
inline constexpr size_t kObjTypeFlags = 26;
inline constexpr size_t kObjSubtype = 28;
inline constexpr size_t kObjHeaderSize = 32;

// Object types (low 16 bits of the type word).
inline constexpr uint16_t kTypeNxSuperblock = 1;
inline constexpr uint16_t kTypeBtreeRoot = 2;
inline constexpr uint16_t kTypeBtreeNode = 3;
inline constexpr uint16_t kTypeSpaceman = 5;
inline constexpr uint16_t kTypeSpacemanCab = 6;
inline constexpr uint16_t kTypeSpacemanCib = 7;
inline constexpr uint16_t kTypeSpacemanBitmap = 8;
inline constexpr uint16_t kTypeOmap = 11;
inline constexpr uint16_t kTypeCheckpointMap = 12;
inline constexpr uint16_t kTypeFs = 13;
inline constexpr uint16_t kTypeNxReaper = 17;
inline constexpr uint32_t kTypeContainerKeybag = 0x6B657973;  // 'keys'
inline constexpr uint32_t kTypeVolumeKeybag = 0x72656373;     // 'recs'

// Type flags (high 16 bits of the type word).
inline constexpr uint16_t kFlagVirtual = 0;
inline constexpr uint16_t kFlagPhysical = 0x4000;
inline constexpr uint16_t kFlagEphemeral = 0x8000;
inline constexpr uint16_t kFlagStorageMask = 0xC000;

// Tree kinds (node subtypes).
inline constexpr uint32_t kSubtypeFreeQueue = 9;
inline constexpr uint32_t kSubtypeOmap = 11;
inline constexpr uint32_t kSubtypeFsTree = 14;
inline constexpr uint32_t kSubtypeExtentRef = 15;
inline constexpr uint32_t kSubtypeSnapMeta = 16;
inline constexpr uint32_t kSubtypeSnapOmap = 19;

// The volume index of ids that name the container itself.
inline constexpr uint8_t kContainerIndex = 255;

// Fletcher-64 over the object from byte 8 to `length` (a multiple of 4).
uint64_t ComputeFSum(const void* object, size_t length);
// Stores the checksum at offset 0.
void CreateFSum(void* object, size_t length);
// True when the stored checksum holds; the object is left unchanged.
bool CheckFSum(const void* object, size_t length);

inline uint64_t ObjectId(const uint8_t* o) {
    return Le64(o + kObjId);
}
inline uint64_t ObjectXid(const uint8_t* o) {
    return Le64(o + kObjXid);
}
inline uint16_t ObjectType(const uint8_t* o) {
    return Le16(o + kObjType);
}
inline uint16_t ObjectTypeFlags(const uint8_t* o) {
    return Le16(o + kObjTypeFlags);
}
inline uint32_t ObjectSubtype(const uint8_t* o) {
    return Le32(o + kObjSubtype);
}

}  // namespace VOZD::apfs
