// The engine's version and the versions of the components it ships with.
#pragma once

#include <cstdint>

namespace orvengine {

struct Version {
    const char* shortName;
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    const char* suffix;  // "" when none
    const char* buildId;
    const char* fullTag;
    const Version* const* components;  // null-terminated, or null
};

// major << 24 | minor << 8 | build.
constexpr uint32_t Packed(const Version& v) {
    return v.major << 24 | v.minor << 8 | v.build;
}

extern const Version g_version;

// The build's date and time texts.
extern const char* const g_buildDate;
extern const char* const g_buildTime;

}  // namespace orvengine

namespace stratakit {
extern const orvengine::Version g_version;
}

namespace voz {
extern const orvengine::Version g_version;
}
