// LZX decoding in the variant of the Windows imaging and system compression
// formats: one independently compressed chunk per call, window order 15 to
// 21, call-instruction translation with a file size of 12000000. The caller
// owns the work space; nothing is allocated. Results: 0 success, -1 failure.
#pragma once

#include <cstdint>

#include "core/api/memory.h"

namespace VOZD {

// Extra offset bits per position slot, and the slot bases minus 2 (base +
// extra bits is the match distance).
extern const uint8_t lzx_extra_offset_bits[50];
extern const int32_t lzx_offset_slot_base[50];

// (type 1 only; compression size out, decompression size out).
int32_t GetCompressWorkSpaceSizeLzx(uint32_t type, uint32_t* compressSize,
                                    uint32_t* decompressSize);

int32_t InitDecompressWorkSpaceLzx(api::IBaseMemoryManager* mm, void* workSpace,
                                   uint32_t windowOrder);

int32_t DeCompressBufferLzx(api::IBaseMemoryManager* mm, uint8_t* dst, uint32_t size,
                            const uint8_t* src, uint32_t srcLen, uint32_t* produced,
                            void* workSpace);

}  // namespace VOZD
