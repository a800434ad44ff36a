/*
 * Turns a GUID into its 36-character text and back, with kGroups and kHyphens describing the
 * layout for both directions. Groups pair by index with the entries of a fields array, so a change
 * to the order of one must be made in the others too.
 */
#include "base/guid_text.h"

namespace base {
namespace {

// The eleven digit groups of the text: where they start and how many
// digits they hold. Hyphens stand at 8, 13, 18 and 23.
struct Group {
    uint8_t at;
    uint8_t digits;
};
constexpr Group kGroups[11] = {{0, 8},  {9, 4},  {14, 4}, {19, 2}, {21, 2}, {24, 2},
                               {26, 2}, {28, 2}, {30, 2}, {32, 2}, {34, 2}};
constexpr size_t kHyphens[4] = {8, 13, 18, 23};

// Writes the highest digit first and keeps leading zeros; 0x1F in 4 digits gives 001f.
void PutHex(char* p, uint32_t value, int digits, const char* set) {
    for (int i = digits - 1; i >= 0; --i) {
        *p++ = set[(value >> (4 * i)) & 0xF];
    }
}

}  // namespace

void FormatGuid(const Guid& g, char* out, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint32_t fields[11] = {g.Data1,    g.Data2,    g.Data3,    g.Data4[0],
                                 g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                                 g.Data4[5], g.Data4[6], g.Data4[7]};
    for (size_t i = 0; i < 11; ++i) {
        PutHex(out + kGroups[i].at, fields[i], kGroups[i].digits, set);
    }
    for (size_t at : kHyphens) {
        out[at] = '-';
    }
}

std::string GuidString(const Guid& g, bool upper) {
    std::string text(kGuidTextLength, '\0');
    FormatGuid(g, text.data(), upper);
    return text;
}

bool ParseGuid(std::string_view text, Guid* out) {
    if (text.size() != kGuidTextLength) {
        return false;
    }
    for (size_t at : kHyphens) {
        if (text[at] != '-') {
            return false;
        }
    }
    // Parsed into locals first, so that a bad digit in a late group leaves *out untouched.
    uint32_t fields[11];
    for (size_t i = 0; i < 11; ++i) {
        // ReadHex stops at a non-digit, so a short count means a bad character in the group: of 3G
        // it reads 1 digit, not 2.
        if (ReadHex(text.data() + kGroups[i].at, kGroups[i].digits, &fields[i]) !=
            kGroups[i].digits) {
            return false;
        }
    }
    out->Data1 = fields[0];
    out->Data2 = uint16_t(fields[1]);
    out->Data3 = uint16_t(fields[2]);
    for (int i = 0; i < 8; ++i) {
        out->Data4[i] = uint8_t(fields[3 + i]);
    }
    return true;
}

}  // namespace base
