// Strict UTF-8 and UTF-16: one character at a time, and whole texts. What a
// caller does with a bad character (refuse it, replace it, keep its units)
// is the caller's rule; these only say where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool IsHighSurrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool IsLowSurrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
constexpr bool IsSurrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDFFF;
}
constexpr char32_t CombineSurrogates(uint32_t high, uint32_t low) {
    return char32_t(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

// Whether U+FFFE and U+FFFF, valid scalar values but no characters, are
// taken as text.
enum class Noncharacters { kAccept, kRefuse };

// Decodes one character from p[0..n): its length 1-4, or -1 for an invalid
// lead, an overlong form, a surrogate, a value above U+10FFFF or a sequence
// longer than n. The bytes are checked in order and the first bad one ends
// the check, so a sequence cut short by a terminator is not read past it.
// A zero byte is a character of length 1.
int DecodeUtf8(const uint8_t* p, size_t n, char32_t* cp,
               Noncharacters nonchars = Noncharacters::kAccept);

// The UTF-8 length of a value below 0x110000; a surrogate, which strict
// text never holds, takes three bytes like its neighbours.
constexpr int Utf8Length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}
// Writes Utf8Length(cp) bytes and returns that number.
int EncodeUtf8(char32_t cp, char* out);
void AppendUtf8(std::string* out, char32_t cp);

// Decodes one character from units p[0..n), n > 0: 1 or 2 units, or -1 for
// an unpaired surrogate, with the unit itself in *cp. The second unit is
// read only after a high surrogate.
template <class Unit>
int DecodeUtf16(const Unit* p, size_t n, char32_t* cp) {
    const uint32_t u = p[0];
    *cp = u;
    if (IsHighSurrogate(u) && n >= 2 && IsLowSurrogate(uint32_t(p[1]))) {
        *cp = CombineSurrogates(u, p[1]);
        return 2;
    }
    return IsSurrogate(u) ? -1 : 1;
}

// Writes one or two units for a scalar value and returns that number.
int EncodeUtf16(char32_t cp, uint16_t* out);

// Whole texts. False (and *out as far as it got) at the first invalid
// character of the input.
bool Utf8ToUtf16(std::string_view in, std::u16string* out,
                 Noncharacters nonchars = Noncharacters::kAccept);

// What becomes of an unpaired surrogate on the way to UTF-8.
enum class Unpaired { kRefuse, kReplace };

// Any unit type that holds UTF-16 (uint16_t, char16_t; bytes hold the first
// 256 code points, which is Latin-1).
template <class Unit>
bool Utf16ToUtf8(const Unit* p, size_t n, std::string* out, Unpaired unpaired) {
    for (size_t i = 0; i < n;) {
        char32_t cp;
        int used = DecodeUtf16(p + i, n - i, &cp);
        if (used < 0) {
            if (unpaired == Unpaired::kRefuse) {
                return false;
            }
            cp = kReplacementCharacter;
            used = 1;
        }
        AppendUtf8(out, cp);
        i += size_t(used);
    }
    return true;
}

}  // namespace base
