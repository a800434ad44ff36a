// Bit-range primitives over plain byte arrays. Bit n is bit n % 8 of byte
// n / 8 counted from the least significant bit; the `Be` twins count from the
// most significant bit. The caller owns the arrays and keeps every addressed
// bit inside them: nothing here checks bounds or allocates.
#pragma once

#include <cstdint>

namespace api {

inline constexpr uint64_t kNoBit = ~uint64_t{0};

// Lookup tables, indexed by a bit count (masks) or by a byte value.
extern const uint8_t FillMask[9];               // lowest n bits
extern const uint8_t ZeroMask[9];               // bits n to 7
extern const uint8_t FillMaskBe[9];             // highest n bits
extern const uint8_t ZeroMaskBe[9];             // 0xFF >> n
extern const uint8_t BitsSetLow[256];           // 1 bits from the least significant bit
extern const uint8_t BitsSetTotal[256];         // 1 bits in all
extern const uint8_t BitsSetLowBe[256];         // 1 bits from the most significant bit
extern const uint8_t BitsClearLowBe[256];       // 0 bits from the most significant bit
extern const uint8_t BitsClearHighBe[256];      // 0 bits from the least significant bit
extern const uint8_t BitsClearAnywhereBe[256];  // longest run of 0 bits
extern const uint32_t FillMask32[32];           // lowest n bits of a 32-bit word

// A byte's longest run of 0 bits is the same in either bit order.
inline constexpr const uint8_t (&BitsClearAnywhere)[256] = BitsClearAnywhereBe;

void SetBits(void* bytes, uint64_t first, uint64_t count);
void ClearBits(void* bytes, uint64_t first, uint64_t count);
bool AreBitsClear(const void* bytes, uint64_t first, uint64_t count);
bool AreBitsSet(const void* bytes, uint64_t first, uint64_t count);
// Offset from first of the first 0 (1) bit of the range; count when none.
uint64_t GetFreeBitPos(const void* bytes, uint64_t first, uint64_t count);
uint64_t GetUsedBitPos(const void* bytes, uint64_t first, uint64_t count);
uint64_t GetNumberOfSetBits(const void* bytes, uint64_t first, uint64_t count);
int GetBit(const void* bytes, uint64_t bit);
// Number of consecutive 0 bits ending at bit bits - 1.
uint64_t GetTailFree(const void* bytes, uint64_t bits);
// First bit of wanted consecutive 0 bits among the first bits bits, searched
// from hint and then (unless noWrap) below it; kNoBit when there is none.
// Bits of the last byte at and beyond bits count as used; the array is only
// read.
uint64_t FindClearBits(const void* bytes, uint64_t bits, uint64_t hint, uint64_t wanted,
                       bool noWrap);
// Length of the longest run of 0 bits among the first bits bits (the lowest
// of equally long runs); *start receives its first bit. 0, *start untouched,
// when no bit is 0.
uint64_t FindLongestClear(const void* bytes, uint64_t bits, uint64_t* start);
// The first 1 bit at or after from (below bits) in *start and the length of
// the run of 1 bits that begins there. From at or past bits: 0, *start =
// from; no 1 bit: 0, *start = bits.
uint32_t FindNextForwardRunSet(const void* bytes, uint32_t bits, uint32_t from, uint32_t* start);
// The same with the run capped at max (yet at least 1 long); nothing found:
// 0, *start = from.
uint32_t FindNextForwardRunSetBounded(const void* bytes, uint32_t bits, uint32_t from, uint32_t max,
                                      uint32_t* start);
// As the bounded form, for runs of 0 bits.
uint32_t FindNextForwardRunClearCapped(const void* bytes, uint32_t bits, uint32_t from,
                                       uint32_t max, uint32_t* start);

void SetBitsBe(void* bytes, uint64_t first, uint64_t count);
void ClearBitsBe(void* bytes, uint64_t first, uint64_t count);
bool AreBitsClearBe(const void* bytes, uint64_t first, uint64_t count);
bool AreBitsSetBe(const void* bytes, uint64_t first, uint64_t count);
uint64_t GetFreeBitPosBe(const void* bytes, uint64_t first, uint64_t count);
uint64_t GetUsedBitPosBe(const void* bytes, uint64_t first, uint64_t count);
uint64_t GetNumberOfSetBitsBe(const void* bytes, uint64_t first, uint64_t count);
int GetBitBe(const void* bytes, uint64_t bit);
uint64_t GetTailFreeBe(const void* bytes, uint64_t bits);
uint64_t FindClearBitsBe(const void* bytes, uint64_t bits, uint64_t hint, uint64_t wanted,
                         bool noWrap);

}  // namespace api
