// Byte order and rotations for the hash and cipher code.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/byte_order.h"

namespace hash {

using base::LoadBe32;
using base::LoadLe32;
using base::LoadLe64;
using base::StoreBe32;
using base::StoreBe64;
using base::StoreLe32;
using base::StoreLe64;

// Masking both counts keeps every shift below 32, since shifting by the full width is undefined.
// With n = 0 or 32 both halves shift by 0 and the result is v itself.
inline constexpr uint32_t Rotl32(uint32_t v, unsigned n) {
    return (v << (n & 31)) | (v >> ((32 - n) & 31));
}

inline constexpr uint32_t Rotr32(uint32_t v, unsigned n) {
    return (v >> (n & 31)) | (v << ((32 - n) & 31));
}

inline constexpr uint64_t Rotl64(uint64_t v, unsigned n) {
    return (v << (n & 63)) | (v >> ((64 - n) & 63));
}

}  // namespace hash
