/*
 * Hashes a name by shifting in seven bits per byte, four bytes a round, then a tail of one to
 * three bytes whose rotation matches its length.
 */
#include "vozd/src/xfs/xfs_hash.h"

namespace VOZD {
namespace Xfs {

namespace {

// n must stay within 1 to 31, since a shift by 32 is undefined.
uint32_t Rotl(uint32_t v, unsigned n) {
    return (v << n) | (v >> (32 - n));
}

}  // namespace

uint32_t NameHash(const void* name, size_t length) {
    const uint8_t* b = static_cast<const uint8_t*>(name);
    uint32_t h = 0;
    for (; length >= 4; length -= 4, b += 4) {
        h = (uint32_t(b[0]) << 21) ^ (uint32_t(b[1]) << 14) ^ (uint32_t(b[2]) << 7) ^ b[3] ^
            Rotl(h, 28);
    }
    switch (length) {
        case 3:
            return (uint32_t(b[0]) << 14) ^ (uint32_t(b[1]) << 7) ^ b[2] ^ Rotl(h, 21);
        case 2:
            return (uint32_t(b[0]) << 7) ^ b[1] ^ Rotl(h, 14);
        case 1:
            return b[0] ^ Rotl(h, 7);
        default:
            return h;
    }
}

}  // namespace Xfs
}  // namespace VOZD
