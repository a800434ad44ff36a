// Two facts of the running system that everything else asks before the rest
// of the platform layer exists: whether its volume is frozen (and whether a
// path lies on it), and the macOS version.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 from a successful freeze of "/" until its thaw; only the live volume
// operations change it, everyone else reads it.
extern uint8_t bIsSystemFreezed;

uint8_t BIO_IsSystemFreezed();

// Sets *onSystem to 1 when the folder that holds `path` (or `path` itself
// when it ends with "/") is on the running system's volume. 0, or 0x10060
// for a null argument, 0x1001A without memory, 0x1001B when the folder or
// the machine cannot be examined.
uint32_t BIO_IsPathOnSystemVolume(const char* path, int32_t* onSystem);

// Always 0; all three are 0 when the version cannot be read.
uint32_t BIO_GetOsVersion(int32_t* major, int32_t* minor, int32_t* patch);

// "MacOS %d.%d.%d", cut to size - 1 characters: 0, or 1 when no text could
// be made.
uint32_t BIO_GetOsVersionDescription(char* buffer, size_t size);
