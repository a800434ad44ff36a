// Portable CRC-32 (reflected 0xEDB88320, zlib's) and CRC-32C (reflected
// 0x82F63B78): the tables and the bitwise, byte-table and slicing methods.
// The methods run the register (the complement of a CRC), so that a caller
// can keep one across pieces or hand it to a faster path.
#pragma once

#include <cstdint>

namespace base {

inline constexpr uint32_t kCrc32Poly = 0xEDB88320;
inline constexpr uint32_t kCrc32cPoly = 0x82F63B78;

// Table k: the contribution of a byte that has k more bytes behind it.
struct CrcTables {
    uint32_t t[16][256];
};

const CrcTables& Crc32Tables();
const CrcTables& Crc32cTables();
// The tables of kCrc32cPoly for that polynomial, else those of kCrc32Poly.
const CrcTables& CrcTablesFor(uint32_t reflectedPoly);

uint32_t CrcBitwise(uint32_t reflectedPoly, uint32_t reg, const uint8_t* p, uint64_t n);
uint32_t CrcByTable(const CrcTables& tab, uint32_t reg, const uint8_t* p, uint64_t n);
uint32_t CrcSlice4(const CrcTables& tab, uint32_t reg, const uint8_t* p, uint64_t n);
uint32_t CrcSlice8(const CrcTables& tab, uint32_t reg, const uint8_t* p, uint64_t n);
uint32_t CrcSlice16(const CrcTables& tab, uint32_t reg, const uint8_t* p, uint64_t n);

// zlib-compatible one-shot values: `crc` is a previous result (0 to start).
uint32_t Crc32(uint32_t crc, const void* data, uint64_t length);
uint32_t Crc32c(uint32_t crc, const void* data, uint64_t length);

}  // namespace base
