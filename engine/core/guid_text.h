// GUIDs as 36-character text (8-4-4-4-12 hexadecimal digits, no braces).
#pragma once

#include <cstdint>

#include "base/guid_text.h"
#include "core/api/memory.h"

namespace core {

using GUID = base::Guid;

inline constexpr uint32_t kGuidTextLength = uint32_t(base::kGuidTextLength);

// Copies the first min(size, 36) characters (no terminator) and returns that
// number; nothing is written without a memory manager, GUID or out.
uint32_t ConverGuidToASCII(api::IBaseMemoryManager* mm, const GUID* guid, char* out, uint32_t size,
                           bool upper);

// Clears the GUID and reads as much of the text form as fits, keeping the
// fields read; returns the number of characters used (36 for a whole GUID).
uint32_t ConverASCIIToGuid(api::IBaseMemoryManager* mm, const char* text, GUID* out);

}  // namespace core
