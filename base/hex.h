// Hexadecimal digits of either case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

// 0-15 for a hexadecimal digit, else -1.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads up to maxDigits digits (at most 8) and returns how many it read; it
// stops at the first other character, so it never reads past a terminator.
inline size_t ReadHex(const char* text, size_t maxDigits, uint32_t* value) {
    uint32_t v = 0;
    size_t n = 0;
    for (; n < maxDigits; ++n) {
        const int d = HexDigitValue(text[n]);
        if (d < 0) {
            break;
        }
        v = v << 4 | uint32_t(d);
    }
    *value = v;
    return n;
}

}  // namespace base
