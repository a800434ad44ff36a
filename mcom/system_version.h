// The running macOS version and the rules the helper and the application
// both compare versions by. An unknown part is -1 and compares equal to
// anything, so an unreadable version never refuses a system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcom {

struct SystemVersion {
    int32_t major = -1;
    int32_t minor = -1;
    bool operator==(const SystemVersion&) const = default;
};

// "/System/Library/CoreServices/SystemVersion.plist" of the machine, its
// "ProductVersion" text: read on the first call, kept for the process.
// -1.-1 when the file, the key or a text under it is missing.
SystemVersion currentSystemVersion();

// The version of a SystemVersion.plist at a host path, read at every call;
// -1.-1 as above.
SystemVersion readSystemVersionFile(const std::string& hostPath);

// Split at ".": the major is the leading decimal digits of the first piece
// (0 when it has none), the minor those of the second, -1 without one.
// Nothing gives -1.-1. A value past the 32-bit range stops at its largest.
SystemVersion parseSystemVersion(std::optional<std::string_view> text);

// -1, 0 or 1 by major, then minor; a -1 part on either side compares equal.
int compareSystemVersions(SystemVersion a, SystemVersion b);

}  // namespace mcom
