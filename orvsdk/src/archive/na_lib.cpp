#include "na_lib.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cstring>

#include "runtime/error_text.h"

uint8_t HDarcAccessFlags = 0;

namespace {

ARCHIV_GUID g_sessionGuid = 0;
const ARCHIV_GUID* g_session = nullptr;

}  // namespace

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
    // Two archives made one after the other must not share an identifier,
    // whatever generator libuuid picks.
    naSleep(20);
    do {
        uuid_t uuid;
        uuid_generate(uuid);
        std::memcpy(out, uuid, sizeof *out);
    } while (*out == 0);
    return 1;
}

void naSetSessionGuid(const ARCHIV_GUID* guid) {
    if (guid == nullptr) {
        g_session = nullptr;
        return;
    }
    g_sessionGuid = *guid;
    g_session = &g_sessionGuid;
}

const ARCHIV_GUID* naGetSessionGuid() {
    return g_session;
}

void naSleep(uint32_t milliseconds) {
    ::usleep(useconds_t(milliseconds) * 1000);
}

uint32_t naGetLibVer(uint32_t* version) {
    if (version != nullptr) {
        *version = kNaLibVersion;
    }
    return 0;
}

uint32_t naGetDisksCount() {
    return 1;
}

const char* naGetErrorDescriptionNonLocalized(uint32_t code) {
    return GetArchiveErrorDescriptionNonLocalized(code);
}
