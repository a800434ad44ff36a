/*
 * Turns version numbers into the record and text the logs print, and builds the host's description
 * on first use, keeping it for later calls.
 */
#include "log_host.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sysvol/sysvol.h"
#include "version.h"

void GetStubVersion(_StubVersion* out, uint32_t packed) {
    if (out == nullptr) {
        return;
    }
    std::memset(out, 0, sizeof *out);
    const char* suffix = "";
    if (packed != 0) {
        // 0x02000305 gives major 2, minor 3 and build 5; a packed value carries no suffix, so the
        // text is then "2.3.5".
        out->major = packed >> 24;
        out->minor = (packed >> 8) & 0xFFFF;
        out->build = packed & 0xFF;
    } else {
        out->major = orvengine::g_version.major;
        out->minor = orvengine::g_version.minor;
        out->build = orvengine::g_version.build;
        suffix = orvengine::g_version.suffix ? orvengine::g_version.suffix : "";
    }
    std::snprintf(out->text, sizeof out->text, "%u.%u.%u%s", out->major, out->minor, out->build,
                  suffix);
}

uint32_t GetStubVersionValue() {
    return orvengine::Packed(orvengine::g_version);
}

const char* LogGetOsDescription() {
    static const std::string description = [] {
        char text[512 - 8];
        // The buffer is read only when the call returns 0.
        std::string d = BIO_GetOsVersionDescription(text, sizeof text) == 0 ? text : "macOS";
        return d + " 64-bit";
    }();
    return description.c_str();
}
