// GUIDs as 36-character text (8-4-4-4-12 hexadecimal digits, no braces).
#pragma once

#include <cstdint>

#include "core/api/memory.h"

namespace core {

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline constexpr uint32_t kGuidTextLength = 36;

// Copies the first min(size, 36) characters (no terminator) and returns that
// number; nothing is written without a memory manager, GUID or out.
uint32_t ConverGuidToASCII(api::IBaseMemoryManager* mm, const GUID* guid, char* out, uint32_t size,
                           bool upper);

// Clears the GUID and reads as much of the text form as fits, keeping the
// fields read; returns the number of characters used (36 for a whole GUID).
uint32_t ConverASCIIToGuid(api::IBaseMemoryManager* mm, const char* text, GUID* out);

}  // namespace core
