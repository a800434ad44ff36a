// Block sizes as shifts.
#pragma once

#include <cstdint>

namespace api {

// log2 of a block size that is a power of two from 1 to 2^25; 9 (512-byte
// blocks) for any other value.
inline uint32_t GetLog2OfBlockSize(uint32_t size) {
    if (size == 0 || (size & (size - 1)) != 0 || size > (1u << 25)) {
        return 9;
    }
    return uint32_t(__builtin_ctz(size));
}

inline bool IsBlockSize(uint32_t size) {
    return size != 0 && (size & (size - 1)) == 0 && size <= (1u << 25);
}

}  // namespace api
