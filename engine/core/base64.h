// Base64 with the standard alphabet, no line breaks.
#pragma once

#include <cstdint>

#include "core/api/memory.h"

namespace core {

// Writes 4 * ceil(count / 3) characters (no terminator) and returns that
// number; with a null out only the number is computed. Null data, a count of
// 0 or a count whose text would not fit 32 bits give 0.
uint32_t ConvertToBase64(const void* data, uint32_t count, char* out);

// Decodes groups of 4 characters up to the first group that is not full; a
// character outside the alphabet (padding, line break, terminator) ends the
// group. Returns the number of bytes; with a null out only the number is
// computed. A null memory manager or text gives 0.
uint32_t ConvertFromBase64(api::IBaseMemoryManager* mm, const char* text, void* out);

}  // namespace core
