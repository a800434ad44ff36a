// Stand-ins for calls whose own sources land beside the cipher and the
// library's settings; the real definitions replace them at link time.
// Delete this file once those sources are in the tree.
#include <sys/random.h>
#include <zlib.h>

#include <cstring>

#include "archive/ve_block.h"
#include "orv/acts.h"

namespace {
ARCHIV_GUID g_session = 0;
const ARCHIV_GUID* g_sessionPtr = nullptr;

uint32_t Crc(const uint8_t* p, uint32_t n) {
    return uint32_t(crc32(0L, p, n));
}
}  // namespace

__attribute__((weak)) void naSetSessionGuid(const ARCHIV_GUID* guid) {
    if (guid == nullptr) {
        g_sessionPtr = nullptr;
        return;
    }
    g_session = *guid;
    g_sessionPtr = &g_session;
}

__attribute__((weak)) const ARCHIV_GUID* naGetSessionGuid() {
    return g_sessionPtr;
}

__attribute__((weak)) uint32_t veMakeKeyBlob(void* blob, const void* key) {
    auto* b = static_cast<uint8_t*>(blob);
    if (getrandom(b, 96, 0) != 96) {
        std::memset(b, 0, 96);
    }
    for (int i = 0; i < 96; i += 2) {
        b[i + 1] &= 0x7F;
    }
    uint32_t crc = Crc(b, 96);
    for (int i = 0; i < 4; ++i) {
        b[96 + i] = uint8_t(crc >> (8 * i));
    }
    veEncryptBlock(b, 100, key, 0);
    return 0;
}

__attribute__((weak)) uint32_t veIsKeyBlobValid(const void* blob, const void* key) {
    uint8_t b[100];
    std::memcpy(b, blob, sizeof(b));
    veEncryptBlock(b, 100, key, 0);
    uint32_t crc = Crc(b, 96);
    uint32_t stored =
        uint32_t(b[96]) | uint32_t(b[97]) << 8 | uint32_t(b[98]) << 16 | uint32_t(b[99]) << 24;
    return crc == stored ? 1 : 0;
}
