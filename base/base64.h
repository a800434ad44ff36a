// Base64 with the standard alphabet ("+/", "=" padding), no line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr size_t Base64Length(size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Writes Base64Length(n) characters, no terminator.
void Base64Encode(const uint8_t* p, size_t n, char* out);
std::string Base64Encode(const void* p, size_t n);

// 0-63 for a character of the alphabet; -1 for any other (padding too).
int Base64Value(char c);

// Collects alphabet values six bits at a time and hands out each byte as it
// completes; a caller with its own rules on padding, white space or where the
// text ends drives it character by character.
class Base64Bits {
public:
    // True, with the byte, when this value completes one.
    bool Add(int value, uint8_t* byte) {
        m_acc = (m_acc << 6) | uint32_t(value);
        m_bits += 6;
        if (m_bits < 8) {
            return false;
        }
        m_bits -= 8;
        *byte = uint8_t(m_acc >> m_bits);
        return true;
    }
    // Bits of a group not yet completed into a byte.
    int pending() const { return m_bits; }

private:
    uint32_t m_acc = 0;
    int m_bits = 0;
};

// Strict decoding: groups of four, "=" only as the last one or two
// characters of the last group, no other character. False otherwise.
bool Base64Decode(std::string_view text, std::vector<uint8_t>* out);

}  // namespace base
