#include "base64.h"

namespace core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Largest count whose text length still fits 32 bits.
constexpr uint32_t kMaxEncodable = (0xFFFFFFFFu / 4) * 3;

int DecodeChar(char c) {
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

}  // namespace

uint32_t ConvertToBase64(const void* data, uint32_t count, char* out) {
    if (data == nullptr || count == 0 || count > kMaxEncodable) {
        return 0;
    }
    uint32_t length = (count + 2) / 3 * 4;
    if (out == nullptr) {
        return length;
    }
    const auto* in = static_cast<const uint8_t*>(data);
    char* p = out;
    uint32_t i = 0;
    for (; i + 3 <= count; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = kAlphabet[(v >> 6) & 0x3F];
        *p++ = kAlphabet[v & 0x3F];
    }
    uint32_t rest = count - i;
    if (rest != 0) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) {
            v |= uint32_t{in[i + 1]} << 8;
        }
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *p++ = '=';
    }
    return length;
}

uint32_t ConvertFromBase64(api::IBaseMemoryManager* mm, const char* text, void* out) {
    if (mm == nullptr || text == nullptr) {
        return 0;
    }
    auto* dst = static_cast<uint8_t*>(out);
    uint32_t total = 0;
    for (;;) {
        uint32_t bits = 0;
        int valid = 0;
        // Stop at the first character outside the alphabet; the terminator
        // is one, so nothing past it is read.
        while (valid < 4) {
            int v = DecodeChar(text[valid]);
            if (v < 0) {
                break;
            }
            bits = (bits << 6) | static_cast<uint32_t>(v);
            ++valid;
        }
        if (valid < 2) {
            return total;
        }
        bits <<= 6 * (4 - valid);
        uint8_t bytes[3] = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits)};
        uint32_t n = static_cast<uint32_t>(valid - 1);
        if (total > 0xFFFFFFFFu - n) {
            return total;
        }
        if (dst != nullptr) {
            mm->Memcpy(dst + total, bytes, n);
        }
        total += n;
        if (valid < 4) {
            return total;
        }
        text += 4;
    }
}

}  // namespace core
