// The directory name hash and the index record searches.
#include "vozd/src/extfs2/exthtree.h"

#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/checksum.h"

namespace VOZD::ExtFS2 {

namespace {

// Computes the directory name hashes of the ext2/3/4 hashed index, then searches and checksums the
// index's 8-byte records. ext2fs_dirhash picks a mixer by version; the two block mixers take the
// name in chunks from NameToWords and carry their state from chunk to chunk. The major hash it
// yields is the key for SeekDxEntryByHash. The values must match those on disk bit for bit, so a
// change to the arithmetic makes names in existing directories unfindable.
constexpr uint32_t kDefaultSeed[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// `s` must stay within 1..31, since 0 would shift by 32, which is undefined.
inline uint32_t Rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// The name's bytes, as signed or unsigned chars widened to 32 bits.
inline uint32_t CharValue(const char* name, uint32_t i, bool unsignedChars) {
    // Byte 0xE9 gives 0xE9 unsigned but 0xFFFFFFE9 signed, so the two variants differ only for
    // names with bytes above 0x7F.
    return unsignedChars ? uint32_t(uint8_t(name[i])) : uint32_t(int32_t(int8_t(name[i])));
}

uint32_t LegacyHash(const char* name, uint32_t length, bool unsignedChars) {
    uint32_t h0 = 0x12A3FE2D;
    uint32_t h1 = 0x37ABE8F9;
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t h = h1 + (h0 ^ (CharValue(name, i, unsignedChars) * 7152373u));
        if (h & 0x80000000u) {
            // Folds the top bit back in: 0x80000005 becomes 6.
            h -= 0x7FFFFFFF;
        }
        h1 = h0;
        h0 = h;
    }
    return h0 << 1;
}

// Packs up to `words` words of the name, padded with its length.
void NameToWords(const char* name, uint32_t length, uint32_t* out, int words, bool unsignedChars) {
    // The low length byte fills all four bytes: length 5 gives 0x05050505.
    uint32_t pad = length | (length << 8);
    pad |= pad << 16;
    uint32_t value = pad;
    const uint32_t n = length > uint32_t(words) * 4 ? uint32_t(words) * 4 : length;
    for (uint32_t i = 0; i < n; ++i) {
        // Four characters push the pad out completely. "abcde" with four words gives 0x61626364,
        // 0x05050565, then 0x05050505 twice.
        value = CharValue(name, i, unsignedChars) + (value << 8);
        if (i % 4 == 3) {
            *out++ = value;
            value = pad;
            --words;
        }
    }
    // Writes the partial word, or a plain pad word when the length is a multiple of four; skipped
    // once the output is full.
    if (--words >= 0) {
        *out++ = value;
    }
    while (--words >= 0) {
        *out++ = pad;
    }
}

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    // The two terms share no set bits, so the sum equals an OR and yields the bitwise majority.
    return (x & y) + ((x ^ y) & z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}

void HalfMd4(uint32_t buf[4], const uint32_t in[8]) {
    uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    constexpr uint32_t k2 = 0x5A827999;
    constexpr uint32_t k3 = 0x6ED9EBA1;
#define ORV_STEP(f, w, x, y, z, v, s) w = Rotl(w + f(x, y, z) + (v), s)
    ORV_STEP(F, a, b, c, d, in[0], 3);
    ORV_STEP(F, d, a, b, c, in[1], 7);
    ORV_STEP(F, c, d, a, b, in[2], 11);
    ORV_STEP(F, b, c, d, a, in[3], 19);
    ORV_STEP(F, a, b, c, d, in[4], 3);
    ORV_STEP(F, d, a, b, c, in[5], 7);
    ORV_STEP(F, c, d, a, b, in[6], 11);
    ORV_STEP(F, b, c, d, a, in[7], 19);

    ORV_STEP(G, a, b, c, d, in[1] + k2, 3);
    ORV_STEP(G, d, a, b, c, in[3] + k2, 5);
    ORV_STEP(G, c, d, a, b, in[5] + k2, 9);
    ORV_STEP(G, b, c, d, a, in[7] + k2, 13);
    ORV_STEP(G, a, b, c, d, in[0] + k2, 3);
    ORV_STEP(G, d, a, b, c, in[2] + k2, 5);
    ORV_STEP(G, c, d, a, b, in[4] + k2, 9);
    ORV_STEP(G, b, c, d, a, in[6] + k2, 13);

    ORV_STEP(H, a, b, c, d, in[3] + k3, 3);
    ORV_STEP(H, d, a, b, c, in[7] + k3, 9);
    ORV_STEP(H, c, d, a, b, in[2] + k3, 11);
    ORV_STEP(H, b, c, d, a, in[6] + k3, 15);
    ORV_STEP(H, a, b, c, d, in[1] + k3, 3);
    ORV_STEP(H, d, a, b, c, in[5] + k3, 9);
    ORV_STEP(H, c, d, a, b, in[0] + k3, 11);
    ORV_STEP(H, b, c, d, a, in[4] + k3, 15);
#undef ORV_STEP
    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}

// Changes only the first two state words, so the last two seed words never reach the result.
void Tea(uint32_t buf[4], const uint32_t in[4]) {
    uint32_t sum = 0;
    uint32_t b0 = buf[0], b1 = buf[1];
    for (int n = 0; n < 16; ++n) {
        sum += 0x9E3779B9;
        b0 += ((b1 << 4) + in[0]) ^ (b1 + sum) ^ ((b1 >> 5) + in[1]);
        b1 += ((b0 << 4) + in[2]) ^ (b0 + sum) ^ ((b0 >> 5) + in[3]);
    }
    buf[0] += b0;
    buf[1] += b1;
}

}  // namespace

Result CExtDirHash::ext2fs_dirhash(uint32_t version, const char* name, uint32_t length,
                                   const uint32_t* seed, uint32_t* hash, uint32_t* minorHash) {
    uint32_t buf[4];
    std::memcpy(buf, kDefaultSeed, sizeof(buf));
    // A missing or all-zero seed keeps the default state.
    if (seed != nullptr && (seed[0] | seed[1] | seed[2] | seed[3]) != 0) {
        std::memcpy(buf, seed, sizeof(buf));
    }
    if (name == nullptr) {
        length = 0;
    }
    uint32_t major = 0;
    uint32_t minor = 0;
    // Relies on every unsigned version being numbered from kHashLegacyUnsigned up and every signed
    // one below it.
    const bool unsignedChars = version >= kHashLegacyUnsigned;
    switch (version) {
        case kHashLegacy:
        case kHashLegacyUnsigned:
            major = LegacyHash(name, length, unsignedChars);
            break;
        case kHashHalfMd4:
        case kHashHalfMd4Unsigned: {
            uint32_t in[8];
            uint32_t left = length;
            const char* p = name;
            while (left > 0) {
                // Passes the whole remaining length, not the chunk's, because it becomes the
                // padding. A 40-byte name takes two rounds, the second padded with 8.
                NameToWords(p, left, in, 8, unsignedChars);
                HalfMd4(buf, in);
                p += left > 32 ? 32 : left;
                left = left > 32 ? left - 32 : 0;
            }
            major = buf[1];
            minor = buf[2];
            break;
        }
        case kHashTea:
        case kHashTeaUnsigned: {
            uint32_t in[4];
            uint32_t left = length;
            const char* p = name;
            while (left > 0) {
                NameToWords(p, left, in, 4, unsignedChars);
                Tea(buf, in);
                p += left > 16 ? 16 : left;
                left = left > 16 ? left - 16 : 0;
            }
            major = buf[0];
            minor = buf[1];
            break;
        }
        default:
            if (hash != nullptr) {
                *hash = 0;
            }
            if (minorHash != nullptr) {
                *minorHash = 0;
            }
            return api::kErrNotSupported;
    }
    // Bit 0 is kept free because the index uses it to flag a hash that continues from the previous
    // block. Clearing it first also lets the next test catch 0xFFFFFFFF.
    major &= ~1u;
    // The top value marks the end of a directory in 32-bit readdir cookies.
    if (major == 0xFFFFFFFEu) {
        major = 0xFFFFFFFCu;
    }
    if (hash != nullptr) {
        *hash = major;
    }
    if (minorHash != nullptr) {
        *minorHash = minor;
    }
    return api::kOk;
}

// Entry 0 is never read, as its hash slot holds the limit and count; it covers everything below
// entry 1, so 0 is also the answer for a count of 0 or 1. Records must ascend by hash. With 0x100,
// 0x200, 0x300 in entries 1 to 3, looking up 0x250 returns 2.
uint32_t SeekDxEntryByHash(const uint8_t* entries, uint32_t count, uint32_t hash) {
    // Binary search for the last entry i >= 1 with hash(i) <= hash.
    uint32_t lo = 1;
    uint32_t hi = count;  // [lo, hi)
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (base::LoadLe32(entries + 8 * mid) > hash) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo - 1;
}

// Scans linearly because records are ordered by hash, not by block. On a miss `*index` is left
// untouched.
bool SeekDxEntryByBlock(const uint8_t* entries, uint32_t count, uint32_t block, uint32_t* index) {
    for (uint32_t i = 0; i < count; ++i) {
        if (base::LoadLe32(entries + 8 * i + 4) == block) {
            if (index != nullptr) {
                *index = i;
            }
            return true;
        }
    }
    return false;
}

// Covers the block up to the last used record, skips the unused ones, then adds the tail's first
// four bytes and zeros in place of its stored checksum. With countOffset 8, count 3 and limit 126,
// that is 32 bytes plus the tail at 1016. The caller must ensure that count and limit fit the
// block.
uint32_t GetDxChecksum(uint32_t seed, const uint8_t* block, uint32_t countOffset, uint32_t count,
                       uint32_t limit) {
    const uint8_t* tail = block + countOffset + 8 * limit;
    const uint8_t zero[4] = {};
    uint32_t crc = crc32c(seed, block, countOffset + 8 * count);
    crc = crc32c(crc, tail, 4);
    return crc32c(crc, zero, 4);
}

}  // namespace VOZD::ExtFS2
