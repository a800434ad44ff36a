// LZNT1, the compression of classic NTFS compression units: 4096-byte chunks,
// each behind a 2-byte header, tokens grouped by eights behind a flag byte.
// Every function works on caller-owned buffers and allocates nothing.
// Results: 0 success (1 from the compressor for all-zero input), -1 bad
// request, -2 target too small, -3 corrupt input.
#pragma once

#include <cstdint>

#include "core/api/memory.h"

namespace VOZD {

// Work space of the compressor. The hash table exists only for the standard
// engine (type 1); the best engine (type 2) uses the first four fields.
struct LZNT_WORKSPACE {
    const uint8_t* chunkStart;
    const uint8_t* chunkEnd;
    const uint8_t* matchPos;       // start of the match found last
    uint64_t maxLen;               // longest match allowed at the current position
    const uint8_t* hash[4096][2];  // newer position first
};

// Match limits by position within a chunk: while the position is at most
// s_MaxOffSet[i], a token has 12 - i length bits and 4 + i distance bits.
extern const uint32_t s_MaxOffSet[9];
extern const uint32_t s_MaxLen[9];

// Longest match for `pos` within the current chunk; its start goes to
// ws->matchPos. Answers 0 when there is none of 3 bytes or more.
uint32_t LongestMatchStd(LZNT_WORKSPACE* ws, const uint8_t* pos);
uint32_t LongestMatchBest(LZNT_WORKSPACE* ws, const uint8_t* pos);

int32_t GetCompressionWorkSpaceSizeLzNt(uint32_t engineType, uint32_t* size);

int32_t CompressBufferLzNt(api::IBaseMemoryManager* mm, uint32_t engineType, const uint8_t* src,
                           uint32_t srcLen, uint8_t* dst, uint32_t dstCap, uint32_t* produced,
                           void* workSpace);

int32_t DeCompressBufferLzNt(api::IBaseMemoryManager* mm, uint8_t* dst, uint32_t dstCap,
                             const uint8_t* src, uint32_t srcLen, uint32_t* produced);

}  // namespace VOZD
