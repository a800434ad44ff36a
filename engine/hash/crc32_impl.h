// Pieces shared by the portable and the instruction paths of CRC32; the
// tables and the portable methods are the base library's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/crc32.h"
#include "crc32.h"

namespace hash::crc_detail {

struct CpuFeatures {
    bool pclmul;
    bool sse42;
};
CpuFeatures DetectCpu();

// Carry-less folding of CRC-32; only called when the processor has PCLMULQDQ.
void FoldInit(CRC32::FoldState_PCLMULQDQ* state);
void FoldAdd(CRC32::FoldState_PCLMULQDQ* state, const uint8_t* p, uint64_t n);
// The register that the state stands for.
uint32_t FoldRegister(const CRC32::FoldState_PCLMULQDQ& state);

// CRC-32C with the SSE4.2 instruction; takes and returns the register.
uint32_t RegisterCrc32cHw(uint32_t reg, const uint8_t* p, uint64_t n);

}  // namespace hash::crc_detail
