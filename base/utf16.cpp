/*
 * Converts between UTF-8, UTF-16 and code points, one character at a time. DecodeUtf8 does the
 * checking, and Utf8ToUtf16 passes its results straight to EncodeUtf16, which checks nothing and
 * relies on a value of at most U+10FFFF.
 */
#include "base/utf16.h"

namespace base {

// Returns the number of bytes used, or -1 for malformed and cut-off input alike; *cp is written
// only on success.
int DecodeUtf8(const uint8_t* p, size_t n, char32_t* cp, Noncharacters nonchars) {
    if (n == 0) {
        return -1;
    }
    const uint8_t lead = p[0];
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    }
    int len;
    // Limits for the second byte alone. Narrowing them for four of the leads is enough to rule out
    // the forms named below.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) {
            low = 0xA0;  // overlong
        } else if (lead == 0xED) {
            high = 0x9F;  // surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) {
            low = 0x90;  // overlong
        } else if (lead == 0xF4) {
            high = 0x8F;  // above U+10FFFF
        }
    } else {
        return -1;
    }
    if (n < size_t(len)) {
        return -1;
    }
    // Keeps the 5, 4 or 3 value bits of the lead. E2 82 AC gives 2, then 0x82, then 0x20AC.
    char32_t v = lead & (0x7F >> len);
    for (int i = 1; i < len; ++i) {
        const uint8_t b = p[i];
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
            return -1;
        }
        v = (v << 6) | (b & 0x3F);
    }
    if (nonchars == Noncharacters::kRefuse && (v == 0xFFFE || v == 0xFFFF)) {
        return -1;
    }
    *cp = v;
    return len;
}

int EncodeUtf8(char32_t cp, char* out) {
    const int len = Utf8Length(cp);
    if (len == 1) {
        out[0] = char(cp);
        return 1;
    }
    // The lead byte: len high bits set, then the top bits of the value.
    static constexpr uint8_t kLead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Works from the back, six bits at a time, until only the lead's bits remain: U+20AC gives AC,
    // 82, then E2.
    for (int i = len - 1; i > 0; --i) {
        out[i] = char(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = char(kLead[len] | cp);
    return len;
}

void AppendUtf8(std::string* out, char32_t cp) {
    char bytes[4];
    out->append(bytes, size_t(EncodeUtf8(cp, bytes)));
}

int EncodeUtf16(char32_t cp, uint16_t* out) {
    if (cp < 0x10000) {
        out[0] = uint16_t(cp);
        return 1;
    }
    // Leaves 20 bits, ten for each unit: U+1F600 becomes 0xF600, whose halves 0x3D and 0x200 give
    // D83D and DE00.
    cp -= 0x10000;
    out[0] = uint16_t(0xD800 | (cp >> 10));
    out[1] = uint16_t(0xDC00 | (cp & 0x3FF));
    return 2;
}

// Appends without clearing *out; on false, the characters before the malformed one have already
// been added.
bool Utf8ToUtf16(std::string_view in, std::u16string* out, Noncharacters nonchars) {
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    for (size_t i = 0; i < in.size();) {
        char32_t cp;
        const int n = DecodeUtf8(p + i, in.size() - i, &cp, nonchars);
        if (n < 0) {
            return false;
        }
        uint16_t units[2];
        out->append(units, units + EncodeUtf16(cp, units));
        i += size_t(n);
    }
    return true;
}

}  // namespace base
