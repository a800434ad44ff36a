// GUIDs and their 36-character text: 8-4-4-4-12 hexadecimal digits, no
// braces. In the 16 stored bytes (GPT, the engine's records) the first three
// fields are little-endian and the last eight bytes lie as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/byte_order.h"
#include "base/hex.h"

namespace base {

struct Guid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16);

inline constexpr size_t kGuidTextLength = 36;

inline void LoadGuid(const uint8_t* p, Guid* g) {
    g->Data1 = LoadLe32(p);
    g->Data2 = LoadLe16(p + 4);
    g->Data3 = LoadLe16(p + 6);
    std::memcpy(g->Data4, p + 8, 8);
}

inline void StoreGuid(uint8_t* p, const Guid& g) {
    StoreLe32(p, g.Data1);
    StoreLe16(p + 4, g.Data2);
    StoreLe16(p + 6, g.Data3);
    std::memcpy(p + 8, g.Data4, 8);
}

// Writes the 36 characters, no terminator.
void FormatGuid(const Guid& g, char* out, bool upper);
std::string GuidString(const Guid& g, bool upper);

// Exactly 36 characters of GUID text, digits in any case; false for anything
// else, and *out is then left as it was.
bool ParseGuid(std::string_view text, Guid* out);

}  // namespace base
