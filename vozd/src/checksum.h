// The cyclic redundancy checks the drivers share: raw register updates that
// the caller seeds and finishes (crc16, crc32c, crc32s) and two complete
// checksums over whole metadata or data pieces (DoCrc32, DoCrc64). Pure
// functions: no state, no allocation, no failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VOZD {

// Reflected table of polynomial 0x8005 (reflected form 0xA001).
extern const uint16_t (&crc16_table)[256];

// The slicing tables of CRC-32C (reflected 0x82F63B78), tables 0 to 7: table
// k is the contribution of a byte with k more bytes behind it. These are the
// engine's own tables, not a copy (set up before main: not for use in the
// initialiser of another static object).
extern const uint32_t (*const crc32_table)[256];

// CRC-16 register update, no inversion on entry or exit. The register is
// the CRC's 16 bits: only the low half of the seed takes part.
uint16_t crc16(uint32_t seed, const void* data, size_t length);

// CRC-32C register update, no inversion on entry or exit: the finished
// CRC-32C is ~crc32c(0xFFFFFFFF, data, length).
uint32_t crc32c(uint32_t seed, const void* data, size_t length);
// The same value byte by byte with table 0; for short names.
uint32_t crc32s(uint32_t seed, const void* data, size_t length);
// CRC-32 of polynomial 0x04C11DB7 taken most significant bit first (not
// reflected), register update, no inversion on entry or exit: the journal
// checksum of the first version, which seeds it with all ones.
uint32_t crc32be(uint32_t seed, const void* data, size_t length);

// One CRC for the four-lane engine DoCrc. A 32-bit CRC keeps its values in
// the low half of each field.
struct Crc {
    // Entry i: x^(8*2^i) modulo the polynomial, reflected (the CRC's top bit
    // stands for x^0). Not read by DoCrc; it serves to combine the CRCs of
    // concatenated pieces.
    uint64_t power[64];
    // The classic reflected table of the polynomial.
    uint64_t byte[256];
    // Table j, entry b: the register contribution of byte b at byte j of a
    // little-endian word, advanced through the rest of the word and the 24
    // bytes of the other three lanes.
    uint64_t word[8][256];
    uint64_t poly;  // reflected
    uint64_t init;  // also the final XOR: all ones of the CRC's width
};

extern const Crc Crc32;  // CRC-32C
extern const Crc Crc64;  // CRC-64/NVME

// The finished CRC of the buffer. Whole 32-byte groups run on four
// interleaved lanes; a buffer under 64 bytes, or the bytes after the last
// whole group, are taken byte by byte, so any length is safe.
uint64_t DoCrc(const Crc& crc, const void* data, size_t length);

// The finished CRC-32C in the low 32 bits.
uint64_t DoCrc32(const void* data, size_t length);
// The finished CRC-64/NVME.
uint64_t DoCrc64(const void* data, size_t length);

}  // namespace VOZD
