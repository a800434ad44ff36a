// Small text routines of the volume-manager readers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fdisk {

// The low byte of each unit up to a zero unit, `max` units or 63 units,
// terminated. Without a buffer (64 bytes) a library-owned one is used, which
// the next such call overwrites.
char* U2A(const uint16_t* text, uint32_t max, char* buffer);

// Decimal value within `length` characters: leading tabs, line feeds and
// blanks skipped, an optional sign, digits up to the first other character.
// Values beyond 64 bits wrap.
int64_t strtoll(const char* text, size_t length);

}  // namespace fdisk
