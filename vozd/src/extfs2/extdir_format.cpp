// The ext directory block records and the encrypted-name text form.
#include "vozd/src/extfs2/extdir_format.h"

#include "vozd/src/checksum.h"

namespace VOZD::ExtFS2 {

// Only the top four mode bits, the format field, take part, so permissions never matter: 0x81A4
// masks to 0x8000 and gives kFtRegular. An unlisted format falls back to kFtUnknown.
uint8_t FileTypeOfMode(uint16_t mode) {
    switch (mode & 0xF000) {
        case 0x8000:
            return kFtRegular;
        case 0x4000:
            return kFtDir;
        case 0x2000:
            return kFtChar;
        case 0x6000:
            return kFtBlock;
        case 0x1000:
            return kFtFifo;
        case 0xC000:
            return kFtSocket;
        case 0xA000:
            return kFtSymLink;
        default:
            return kFtUnknown;
    }
}

// Below 65536 the 16-bit field holds the length as it is. From there on, lengths are multiples of
// 4, so the two free low bits carry bits 16 and 17: 0xFFF5 reads as 0xFFF4 | 0x10000 = 0x1FFF4.
uint32_t GetRecLen(const uint8_t* entry, uint32_t blockSize) {
    const uint32_t stored = base::LoadLe16(entry + 4);
    if (blockSize < 65536) {
        return stored;
    }
    // Both markers mean one entry spanning the whole block, so they must be caught before the bits
    // are unpacked.
    if (stored == 0xFFFF || stored == 0) {
        return blockSize;
    }
    return (stored & 0xFFFC) | ((stored & 3) << 16);
}

void SetRecLen(uint8_t* entry, uint32_t length, uint32_t blockSize) {
    uint32_t stored = length;
    if (blockSize >= 65536) {
        if (length == blockSize) {
            stored = blockSize == 65536 ? 0xFFFF : 0;
        } else {
            // The low two bits of the length are dropped to make room, so a length that is not a
            // multiple of 4 would not survive the round trip through GetRecLen.
            stored = (length & 0xFFFC) | ((length >> 16) & 3);
        }
    }
    base::StoreLe16(entry + 4, uint16_t(stored));
}

// The tail is laid out like a directory entry with inode 0 and name length 0, so the type byte and
// exact record length tell it from an ordinary unused entry.
bool HasLeafTail(const uint8_t* block, uint32_t blockSize) {
    const uint8_t* t = block + blockSize - kDirTailSize;
    return base::LoadLe32(t) == 0 && base::LoadLe16(t + 4) == kDirTailSize && t[6] == 0 &&
           t[7] == kDirTailType;
}

void InitLeafTail(uint8_t* block, uint32_t blockSize) {
    uint8_t* t = block + blockSize - kDirTailSize;
    base::StoreLe32(t, 0);
    base::StoreLe16(t + 4, kDirTailSize);
    t[6] = 0;
    t[7] = kDirTailType;
    // The checksum stays zero until SetLeafChecksum runs, which has to follow the last change to
    // the entries.
    base::StoreLe32(t + 8, 0);
}

// The sum stops before the tail, so storing the result there does not alter it.
uint32_t GetDirDataChecksum(uint32_t seed, const uint8_t* block, uint32_t blockSize) {
    return crc32c(seed, block, blockSize - kDirTailSize);
}

void SetLeafChecksum(uint32_t seed, uint8_t* block, uint32_t blockSize) {
    if (HasLeafTail(block, blockSize)) {
        base::StoreLe32(block + blockSize - 4, GetDirDataChecksum(seed, block, blockSize));
    }
}

bool LeafChecksumOk(uint32_t seed, const uint8_t* block, uint32_t blockSize) {
    // A block without a tail passes, since it has no stored sum to compare.
    return !HasLeafTail(block, blockSize) ||
           base::LoadLe32(block + blockSize - 4) == GetDirDataChecksum(seed, block, blockSize);
}

}  // namespace VOZD::ExtFS2

namespace VOZD {

const char lookup_table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int base64_strchr(char c) {
    for (int i = 0; i < 64; ++i) {
        if (lookup_table[i] == c) {
            return i;
        }
    }
    return -1;
}

// Bits are taken lowest first, without padding characters or a terminating zero: the byte 0xFF
// gives 63 and then 3, the text ",D".
api::Result base64_encode(const uint8_t* data, uint32_t length, char* text, uint32_t* textLength) {
    if (data == nullptr && text == nullptr && textLength == nullptr) {
        return api::kErrInvalid;
    }
    if ((data == nullptr && length != 0) || text == nullptr) {
        return api::kErrInvalid;
    }
    uint32_t bits = 0;
    uint32_t acc = 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < length; ++i) {
        acc |= uint32_t(data[i]) << bits;
        bits += 8;
        while (bits >= 6) {
            text[n++] = lookup_table[acc & 0x3F];
            acc >>= 6;
            bits -= 6;
        }
    }
    if (bits != 0) {
        text[n++] = lookup_table[acc & 0x3F];
    }
    if (textLength != nullptr) {
        *textLength = n;
    }
    return api::kOk;
}

api::Result base64_decode(const char* text, uint32_t length, uint8_t* data, uint32_t* dataLength) {
    if (text == nullptr && data == nullptr && dataLength == nullptr) {
        return api::kErrInvalid;
    }
    if ((text == nullptr && length != 0) || data == nullptr) {
        return api::kErrInvalid;
    }
    uint32_t bits = 0;
    uint32_t acc = 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const int v = text[i] == 0 ? -1 : base64_strchr(text[i]);
        if (v < 0) {
            return api::kErrInvalid;
        }
        acc |= uint32_t(v) << bits;
        bits += 6;
        if (bits >= 8) {
            data[n++] = uint8_t(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    // Fewer than eight leftover bits are dropped: ",D" carries 12 bits and yields the single byte
    // 0xFF.
    if (dataLength != nullptr) {
        *dataLength = n;
    }
    return api::kOk;
}

}  // namespace VOZD
