#include "fdisk/text.h"

namespace fdisk {

char* U2A(const uint16_t* text, uint32_t max, char* buffer) {
    static char s_buffer[64];
    char* out = buffer != nullptr ? buffer : s_buffer;
    uint32_t n = 0;
    if (text != nullptr) {
        uint32_t limit = max < 63 ? max : 63;
        while (n < limit && text[n] != 0) {
            out[n] = char(text[n] & 0xFF);
            ++n;
        }
    }
    out[n] = '\0';
    return out;
}

int64_t strtoll(const char* text, size_t length) {
    if (text == nullptr) {
        return 0;
    }
    size_t i = 0;
    while (i < length && (text[i] == '\t' || text[i] == '\n' || text[i] == ' ')) {
        ++i;
    }
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Unsigned arithmetic: an overlong number wraps instead of overflowing.
    uint64_t value = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + uint64_t(text[i] - '0');
        ++i;
    }
    return int64_t(negative ? 0 - value : value);
}

}  // namespace fdisk
