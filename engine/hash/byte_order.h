// Byte order and rotations for the hash and cipher code.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/endian_io.h"

namespace hash {

using core::LoadBe32;
using core::LoadLe32;
using core::LoadLe64;
using core::StoreBe32;
using core::StoreBe64;
using core::StoreLe32;
using core::StoreLe64;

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
