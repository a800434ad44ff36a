// The engine's version and the host's description, as the logs' heads and
// the restart log write them.
#pragma once

#include <cstddef>
#include <cstdint>

struct _StubVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    char text[64];
};
static_assert(sizeof(_StubVersion) == 76);
static_assert(offsetof(_StubVersion, text) == 12);

// From a packed version, or the engine's own (with its suffix) for 0.
void GetStubVersion(_StubVersion* out, uint32_t packed);
uint32_t GetStubVersionValue();

// "MacOS x.y.z 64-bit" (or "macOS 64-bit"), made once per process.
const char* LogGetOsDescription();
