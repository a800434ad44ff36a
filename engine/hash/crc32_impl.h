// Pieces shared by the portable and the instruction paths of CRC32.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crc32.h"

namespace hash::crc_detail {

inline constexpr uint32_t kPolyCrc32 = 0xEDB88320;   // reflected
inline constexpr uint32_t kPolyCrc32c = 0x82F63B78;  // reflected

struct Tables {
    uint32_t t[16][256];
};

const Tables& TablesFor(uint32_t reflectedPoly);

// Runs the register (not the finished CRC) over the bytes.
uint32_t RegisterSlice16(const Tables& tab, uint32_t reg, const uint8_t* p, size_t n);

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
