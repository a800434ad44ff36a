// Result codes of the base library, the block devices and the file-system
// framework: 32-bit, 0 for success.
#pragma once

#include <cstdint>

namespace api {

using Result = uint32_t;

inline constexpr Result kOk = 0;
inline constexpr Result kErrInvalid = 0xA0001001;         // invalid argument or state
inline constexpr Result kErrNotInitialised = 0xA0001002;  // not initialised
inline constexpr Result kErrNotRecognised = 0xA0001006;   // volume not recognised by this driver
inline constexpr Result kErrNoMemory = 0xA0001007;        // out of memory
inline constexpr Result kErrCannotOpen = 0xA000100A;      // device cannot be opened
inline constexpr Result kErrRead = 0xA000100C;            // read error or read-only
inline constexpr Result kErrWrite = 0xA000100D;           // write error
inline constexpr Result kErrNotFound = 0xA000100E;        // not found
inline constexpr Result kErrExists = 0xA000100F;          // already exists
inline constexpr Result kErrBadValue = 0xA0001013;        // invalid value or character
inline constexpr Result kErrReadOnly = 0xA0001020;        // read-only device
inline constexpr Result kErrDirNotEmpty = 0xA0001021;     // directory not empty
inline constexpr Result kErrNoRoom = 0xA0001023;          // no room
inline constexpr Result kErrNotSupported = 0xA0001024;    // not supported
inline constexpr Result kErrBufferTooSmall = 0xA0001025;  // buffer too small (needed size stored)
inline constexpr Result kErrCancelled = 0xA0001028;       // cancelled
inline constexpr Result kErrFailed = 0xA0001034;          // operation failed
inline constexpr Result kErrAccessDenied = 0xA0001039;    // access denied
inline constexpr Result kErrNothing = 0xA000103A;         // nothing there / no match
inline constexpr Result kErrNotImplemented = 0xA000103B;  // not implemented
inline constexpr Result kErrAlreadySet = 0xA000103C;      // already set

inline constexpr bool Succeeded(Result r) {
    return r == kOk;
}

}  // namespace api
