// Xpress decoding: the LZ77+Huffman form (system compression chunks) and the
// plain LZ77 form. Caller-owned buffers and work space; nothing is
// allocated. Results: 0 success, -1 bad request, -3 corrupt input.
#pragma once

#include <cstdint>

#include "core/api/memory.h"

namespace VOZD {

// (type 1 only; compression size out, decompression size out).
int32_t GetCompressWorkSpaceSizeXpressHuff(uint32_t type, uint32_t* compressSize,
                                           uint32_t* decompressSize);
int32_t GetCompressWorkSpaceSizeXpressLz(uint32_t type, uint32_t* compressSize,
                                         uint32_t* decompressSize);

// Decodes exactly `size` bytes.
int32_t DeCompressBufferXpressHuff(api::IBaseMemoryManager* mm, uint8_t* dst, uint32_t size,
                                   const uint8_t* src, uint32_t srcLen, uint32_t* produced,
                                   void* workSpace);

// Decodes up to the end of the source; `unused` is not read.
int32_t DeCompressBufferXpressLz(api::IBaseMemoryManager* mm, uint8_t* dst, uint32_t capacity,
                                 const uint8_t* src, uint32_t srcLen, uint32_t* produced,
                                 void* unused);

}  // namespace VOZD
