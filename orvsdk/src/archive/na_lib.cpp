#include "na_lib.h"

#include <sys/random.h>

#include <cstring>

uint8_t HDarcAccessFlags = 0;

void naSetNoBufferingMode(uint32_t value) {
    HDarcAccessFlags = value != 0 ? 1 : 0;
}

uint32_t naGetNoBufferingMode() {
    return HDarcAccessFlags;
}

uint32_t naGetNewGUID(ARCHIV_GUID* out) {
    if (out == nullptr) {
        return 0;
    }
    *out = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint8_t uuid[16];
        size_t got = 0;
        while (got < sizeof uuid) {
            const ssize_t n = ::getrandom(uuid + got, sizeof uuid - got, 0);
            if (n <= 0) {
                return 0;
            }
            got += size_t(n);
        }
        // A version-4 UUID; its first 8 bytes are the identifier.
        uuid[6] = uint8_t((uuid[6] & 0x0F) | 0x40);
        uuid[8] = uint8_t((uuid[8] & 0x3F) | 0x80);
        std::memcpy(out, uuid, sizeof *out);
        if (*out != 0) {
            return 1;
        }
    }
    return 0;
}
