/*
 * Turns the leading digits of a text into a 64-bit value, and a value back into digits, for bases
 * 8, 10 and 16. Reading stops at the digit count a given byte width can need and then rejects a
 * full-length number above that width's maximum. Writing builds the digits locally first, so the
 * length can be computed without a destination. The two directions share no state.
 */
#include "number_text.h"

#include <cstring>

#include "base/hex.h"

namespace core {

namespace {

// The largest value of a width is kept as text, because its length is also the most digits that
// may be read.
struct WidthLimit {
    uint32_t width;
    const char* decimal;
    const char* octal;
};

constexpr WidthLimit kLimits[] = {
    {1, "255", "377"},
    {2, "65535", "177777"},
    {4, "4294967295", "37777777777"},
    {8, "18446744073709551615", "1777777777777777777777"},
};

int DigitValue(char c, uint32_t radix) {
    const int v = base::HexDigitValue(c);
    return v < static_cast<int>(radix) ? v : -1;
}

}  // namespace

uint32_t ConvertASCIIToNumber(const char* text, uint64_t* out, uint32_t base, uint32_t width) {
    if (out != nullptr) {
        *out = 0;
    }
    if (text == nullptr) {
        return 0;
    }
    const char* largest = nullptr;
    uint32_t maxDigits = 0;
    if (base == 8 || base == 10) {
        for (const WidthLimit& limit : kLimits) {
            if (limit.width == width) {
                largest = base == 10 ? limit.decimal : limit.octal;
            }
        }
        if (largest == nullptr) {
            return 0;
        }
        maxDigits = static_cast<uint32_t>(std::strlen(largest));
    } else if (base == 16) {
        // Two hex digits make a byte; the bound keeps the doubling from wrapping in 32 bits.
        maxDigits = width > 0x7FFFFFFF ? 0xFFFFFFFF : 2 * width;
    } else {
        return 0;
    }

    uint64_t value = 0;
    uint32_t used = 0;
    while (used < maxDigits) {
        int d = DigitValue(text[used], base);
        if (d < 0) {
            break;
        }
        value = value * base + static_cast<uint64_t>(d);
        ++used;
    }
    // A full count of digits may still be larger than the width holds; the
    // texts have equal length here, so the byte order compares the numbers.
    if (largest != nullptr && used == maxDigits && std::memcmp(text, largest, used) > 0) {
        return 0;
    }
    if (out != nullptr) {
        *out = value;
    }
    return used;
}

uint32_t ConvertNumberToASCII(api::IBaseMemoryManager* mm, uint64_t value, char* out, uint32_t size,
                              uint32_t minWidth, uint32_t base, bool upper) {
    // 22 octal digits hold the largest 64-bit value.
    char digits[24];
    uint32_t count = 0;
    if (value == 0 || (base != 8 && base != 10 && base != 16)) {
        digits[count++] = '0';
    } else {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char reversed[24];
        while (value != 0) {
            reversed[count++] = set[value % base];
            value /= base;
        }
        for (uint32_t i = 0; i < count; ++i) {
            digits[i] = reversed[count - 1 - i];
        }
    }
    // The low-order digits survive: 12345 in base 10 with size 2 gives "45".
    const char* kept = digits;
    if (count > size) {
        kept += count - size;
        count = size;
    }
    uint32_t width = minWidth < size ? minWidth : size;
    // 255 in base 16 with minWidth 4 and size 8 has two digits, so pad is 2 and the text is
    // "00ff".
    uint32_t pad = count < width ? width - count : 0;
    if (mm != nullptr && out != nullptr) {
        mm->Memset(out, '0', pad);
        mm->Memcpy(out + pad, kept, count);
    }
    return pad + count;
}

}  // namespace core
