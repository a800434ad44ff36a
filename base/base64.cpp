/*
 * Converts bytes to Base64 text and back, three bytes to four characters. Decoding checks length
 * and padding first, then feeds each character's value to Base64Bits.
 */
#include "base/base64.h"

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// A single byte 0x4D gives v = 0x4D0000, whose top two groups are 19 and 16: "TQ==". With n zero
// nothing is written.
void Base64Encode(const uint8_t* p, size_t n, char* out) {
    for (size_t i = 0; i < n; i += 3) {
        const size_t rest = n - i;
        uint32_t v = uint32_t(p[i]) << 16;
        if (rest > 1) {
            v |= uint32_t(p[i + 1]) << 8;
        }
        if (rest > 2) {
            v |= p[i + 2];
        }
        *out++ = kAlphabet[(v >> 18) & 0x3F];
        *out++ = kAlphabet[(v >> 12) & 0x3F];
        *out++ = rest > 1 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *out++ = rest > 2 ? kAlphabet[v & 0x3F] : '=';
    }
}

std::string Base64Encode(const void* p, size_t n) {
    std::string text(Base64Length(n), '\0');
    Base64Encode(static_cast<const uint8_t*>(p), n, text.data());
    return text;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Bytes are appended to out, which is not cleared; after false it may hold those decoded before
// the bad character. Empty text succeeds.
bool Base64Decode(std::string_view text, std::vector<uint8_t>* out) {
    if (text.size() % 4 != 0) {
        return false;
    }
    size_t pad = 0;
    // Stops at two, so a third "=" stays in the text and is refused below as a non-alphabet
    // character.
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
        ++pad;
    }
    Base64Bits bits;
    for (size_t i = 0; i < text.size() - pad; ++i) {
        const int v = Base64Value(text[i]);
        if (v < 0) {
            return false;
        }
        uint8_t byte;
        if (bits.Add(v, &byte)) {
            out->push_back(byte);
        }
    }
    return true;
}

}  // namespace base
