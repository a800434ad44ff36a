// GUIDs as their 36-character text: 8-4-4-4-12 hexadecimal digits, no
// braces, the first three groups read from little-endian fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/guid_text.h"

// Writes the 36 characters and a NUL; returns 36, or 0 without writing
// anything when the buffer holds fewer than 37 bytes or an argument is null.
uint32_t Guid2String(const core::GUID* guid, char* buffer, size_t size, int upper);

// True only for exactly 36 characters of GUID text followed by the NUL;
// upper, lower and mixed case are accepted.
bool String2Guid(core::GUID* out, const char* text);

namespace fdisk {

// Reads the fields that `length` characters reach; fields beyond stay zero.
// Fewer than 8 characters give an all-zero GUID and success.
bool String2GuidEx(core::GUID* out, const char* text, size_t length);

}  // namespace fdisk
