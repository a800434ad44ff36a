// MurmurHash3, x86 32-bit form, seed 0, fed incrementally. getHash leaves
// the running state as it was.
#pragma once

#include <cstdint>

namespace hash {

class Murmurhash3 {
public:
    Murmurhash3() { reset(); }

    void reset();
    void add(const void* data, uint64_t length);
    // The value as a little-endian number.
    void getHash(uint8_t out[4]) const;
    uint32_t value() const;

private:
    uint64_t m_length = 0;
    // Up to three pending bytes in the upper bytes, their count in the low
    // two bits.
    uint32_t m_carry = 0;
    uint32_t m_h = 0;
};

}  // namespace hash
