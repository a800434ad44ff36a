/*
 * Computes a 32-bit MurmurHash3 over data that arrives in pieces of any size. add mixes complete
 * four-byte words into m_h and parks up to three left-over bytes in m_carry, so the split between
 * calls does not change the result. value works on copies to mix in the tail and length, and
 * getHash stores that number.
 */
#include "murmur3.h"

#include "byte_order.h"

namespace hash {

namespace {

constexpr uint32_t kC1 = 0xCC9E2D51;
constexpr uint32_t kC2 = 0x1B873593;

inline uint32_t MixKey(uint32_t k) {
    k *= kC1;
    k = Rotl32(k, 15);
    return k * kC2;
}

inline uint32_t MixWord(uint32_t h, uint32_t k) {
    h ^= MixKey(k);
    h = Rotl32(h, 13);
    return h * 5 + 0xE6546B64;
}

}  // namespace

void Murmurhash3::reset() {
    m_length = 0;
    m_carry = 0;
    m_h = 0;  // the seed
}

void Murmurhash3::add(const void* data, uint64_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (p == nullptr || length == 0) {
        return;
    }
    m_length += length;
    uint32_t pending = m_carry & 0xFFFFFF00;
    uint32_t count = m_carry & 3;
    // Complete a word begun by an earlier call.
    while (count != 0 && length != 0) {
        pending = (pending >> 8) | uint32_t{*p++} << 24;
        --length;
        if (++count == 4) {
            m_h = MixWord(m_h, pending);
            pending = 0;
            count = 0;
        }
    }
    uint32_t h = m_h;
    for (; length >= 4; length -= 4, p += 4) {
        h = MixWord(h, LoadLe32(p));
    }
    m_h = h;
    // At most three bytes remain. Each enters at the top and pushes older ones down, which leaves
    // the low byte free for the count.
    while (length-- > 0) {
        pending = (pending >> 8) | uint32_t{*p++} << 24;
        ++count;
    }
    m_carry = (pending & 0xFFFFFF00) | count;
}

uint32_t Murmurhash3::value() const {
    uint32_t h = m_h;
    uint32_t count = m_carry & 3;
    if (count != 0) {
        // With two bytes pending the shift is 16, giving first | second << 8.
        h ^= MixKey(m_carry >> (32 - 8 * count));
    }
    h ^= static_cast<uint32_t>(m_length);
    h ^= h >> 16;
    h *= 0x85EBCA6B;
    h ^= h >> 13;
    h *= 0xC2B2AE35;
    h ^= h >> 16;
    return h;
}

void Murmurhash3::getHash(uint8_t out[4]) const {
    StoreLe32(out, value());
}

}  // namespace hash
