// Fixed-width number text in bases 8, 10 and 16.
#pragma once

#include <cstdint>

#include "core/api/memory.h"

namespace core {

// Reads the digits at the start of text that fit a number of width bytes
// (bases 8 and 10: widths 1, 2, 4 and 8; base 16: 2 * width digits). Returns
// the number of digits used, 0 with value 0 when the text is larger than the
// width allows. No sign, blanks or prefixes.
uint32_t ConvertASCIIToNumber(const char* text, uint64_t* out, uint32_t base, uint32_t width);

// Writes the digits of value (no terminator), keeping the last size digits
// and padding with "0" up to min(minWidth, size). Returns the number of
// characters; with a null memory manager or out only the number is computed.
uint32_t ConvertNumberToASCII(api::IBaseMemoryManager* mm, uint64_t value, char* out, uint32_t size,
                              uint32_t minWidth, uint32_t base, bool upper);

}  // namespace core
