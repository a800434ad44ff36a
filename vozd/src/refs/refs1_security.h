// The shared security descriptors and the built-in ones.
//
// A file names its descriptor by a pair (hash, index); the descriptors
// live once each in the volume's security table and are shared in memory
// through reference-counted entries the volume caches in 128 slots. The
// driver never interprets a descriptor: it stores, compares and hands out
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

// The pair a file record and its standard information carry. Index 0
// names no stored descriptor.
struct RefsSecurity {
    uint32_t SecurityHash;
    uint32_t SecurityIndex;
};
static_assert(sizeof(RefsSecurity) == 8);
static_assert(offsetof(RefsSecurity, SecurityIndex) == 4);

// Key of a security table row: index first, then hash, so that the key
// read as one little-endian u64 orders by hash, then index.
struct RefsSecurityKey {
    uint32_t SecurityIndex;
    uint32_t SecurityHash;
};
static_assert(sizeof(RefsSecurityKey) == 8);
static_assert(offsetof(RefsSecurityKey, SecurityHash) == 4);

// Head of a security table row's value; the descriptor follows.
struct RefsSecurityRowHead {
    RefsSecurity Security;
    uint32_t RowLength;  // descriptor length + 12 = the value's length
};
static_assert(sizeof(RefsSecurityRowHead) == 12);
static_assert(offsetof(RefsSecurityRowHead, RowLength) == 8);

// Values shorter than the head hold no descriptor.
inline constexpr uint32_t kRefsSecurityRowHeadBytes = 12;
// Row lengths above this are refused (an entry could not be sized).
inline constexpr uint32_t kRefsSecurityMaxRowLength = 0xFFFFFFF7u;

// One cached descriptor, from the volume's memory manager. From Security
// on it is byte for byte the table row's value.
struct RefsSecurityShared {
    uint32_t RefCount;
    uint32_t Reserved;  // 0
    RefsSecurity Security;
    uint32_t RowLength;  // descriptor length + 12
    // The descriptor's RowLength - 12 bytes follow.

    uint32_t DescriptorLength() const { return RowLength - kRefsSecurityRowHeadBytes; }
    const uint8_t* Descriptor() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* Descriptor() { return reinterpret_cast<uint8_t*>(this + 1); }
    // The bytes the table row's value holds (RowLength of them).
    const uint8_t* RowValue() const { return reinterpret_cast<const uint8_t*>(&Security); }
};
static_assert(sizeof(RefsSecurityShared) == 20);
static_assert(offsetof(RefsSecurityShared, Security) == 8);
static_assert(offsetof(RefsSecurityShared, RowLength) == 16);
// Bytes of an entry holding a descriptor of the length.
inline constexpr size_t RefsSecuritySharedBytes(uint32_t descriptorLength) {
    return sizeof(RefsSecurityShared) + size_t{descriptorLength};
}

// The security table and the descriptor stream file.
inline constexpr uint64_t kRefs1SecurityTableObject = 0x530;
inline constexpr uint32_t kRefs1SecurityCacheSlots = 128;
inline constexpr uint64_t kRefs1SecurityFileHigh = 0x520;
inline constexpr uint64_t kRefs1SecurityFileLow = 0x200;
inline constexpr uint32_t kRefs1SecurityFileNameLength = 26;
extern const char16_t kRefs1SecurityFileName[kRefs1SecurityFileNameLength + 1];

// The default descriptor (owner Administrators, group SYSTEM; full control
// for both, creator owner, read/execute for Users and Everyone) and the
// fallback one (full control for SYSTEM and Administrators only).
inline constexpr uint32_t kLeSecurityDefLength = 212;
inline constexpr uint32_t kLeSecurityDef2Length = 100;
extern const uint8_t s_LeSecurityDef[kLeSecurityDefLength];
extern const uint8_t s_LeSecurityDef2[kLeSecurityDef2Length];

// The descriptor hash: over the little-endian u32 words (trailing bytes do
// not count), hash = rotl32(hash, 3) + word, from 0.
uint32_t RefsSecurityHash(const void* descriptor, uint32_t length);

}  // namespace VOZD
