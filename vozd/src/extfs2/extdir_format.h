// The ext directory block: entry records, the leaf tail of metadata_csum
// volumes and its checksum. Pure helpers over block buffers.
#pragma once

#include <cstdint>

#include "base/byte_order.h"
#include "core/api/result.h"

namespace VOZD::ExtFS2 {

inline constexpr uint32_t kDirEntryHead = 8;
inline constexpr uint32_t kDirMinRecord = 12;
inline constexpr uint32_t kDirTailSize = 12;
inline constexpr uint8_t kDirTailType = 0xDE;
inline constexpr uint32_t kMaxDirName = 255;

// Entry file types.
inline constexpr uint8_t kFtUnknown = 0;
inline constexpr uint8_t kFtRegular = 1;
inline constexpr uint8_t kFtDir = 2;
inline constexpr uint8_t kFtChar = 3;
inline constexpr uint8_t kFtBlock = 4;
inline constexpr uint8_t kFtFifo = 5;
inline constexpr uint8_t kFtSocket = 6;
inline constexpr uint8_t kFtSymLink = 7;

// Bytes an entry of an n-byte name needs.
constexpr uint32_t DirRecNeed(uint32_t nameLength) {
    return nameLength == 0 ? 0 : (nameLength + 11) & ~3u;
}

// The entry's file type for an inode mode.
uint8_t FileTypeOfMode(uint16_t mode);

// Record lengths as stored: blocks of 64 KiB and more keep their whole
// length in 16 bits by folding the top bits into the low two.
uint32_t GetRecLen(const uint8_t* entry, uint32_t blockSize);
void SetRecLen(uint8_t* entry, uint32_t length, uint32_t blockSize);

inline uint32_t DirEntryInode(const uint8_t* e) {
    return base::LoadLe32(e);
}
inline uint8_t DirEntryNameLen(const uint8_t* e) {
    return e[6];
}
inline uint8_t DirEntryType(const uint8_t* e) {
    return e[7];
}

// Whether the block ends in the leaf tail record.
bool HasLeafTail(const uint8_t* block, uint32_t blockSize);
void InitLeafTail(uint8_t* block, uint32_t blockSize);
// crc32c of the block before its tail, from the directory inode's seed.
uint32_t GetDirDataChecksum(uint32_t seed, const uint8_t* block, uint32_t blockSize);
// Stores the checksum when the block has a tail.
void SetLeafChecksum(uint32_t seed, uint8_t* block, uint32_t blockSize);
// False when a tail is there and its checksum is wrong.
bool LeafChecksumOk(uint32_t seed, const uint8_t* block, uint32_t blockSize);

}  // namespace VOZD::ExtFS2

namespace VOZD {

// The text form of names in encrypted directories: 64 characters, low bits
// first, no padding.
extern const char lookup_table[65];
// The place of `c` in the alphabet, -1 when it is not in it.
int base64_strchr(char c);
// `text` has room for (length * 8 + 5) / 6 characters; kErrInvalid when
// nothing is given.
api::Result base64_encode(const uint8_t* data, uint32_t length, char* text, uint32_t* textLength);
// kErrInvalid on a character outside the alphabet; `data` has room for
// length * 6 / 8 bytes.
api::Result base64_decode(const char* text, uint32_t length, uint8_t* data, uint32_t* dataLength);

}  // namespace VOZD
