/*
 * Reads the product version from a property list, parses it into major and minor numbers and
 * compares such pairs. The file reader passes its text to the parser, and currentSystemVersion
 * keeps the result of one read for the process.
 */
#include "mcom/system_version.h"

#include <limits>
#include <mutex>

#include "cf/cf.h"
#include "cf/cf_plist.h"
#include "simmac/machine_root.h"

namespace mcom {

namespace {

// Stops at the first character that is not a digit, so "5.1" gives 5 and "x" gives 0.
int32_t LeadingDigits(std::string_view piece) {
    int64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
        // Tested after each digit, so the 64-bit value stays far from overflowing however long the
        // text is.
        if (value > std::numeric_limits<int32_t>::max()) {
            return std::numeric_limits<int32_t>::max();
        }
    }
    return int32_t(value);
}

}  // namespace

SystemVersion parseSystemVersion(std::optional<std::string_view> text) {
    if (!text) {
        return {};
    }
    const size_t dot = text->find('.');
    SystemVersion version;
    version.major = LeadingDigits(text->substr(0, dot));
    if (dot != std::string_view::npos) {
        // The rest may hold further dots: "14.5.1" passes "5.1" and yields 14.5, while "14" keeps
        // minor -1.
        version.minor = LeadingDigits(text->substr(dot + 1));
    }
    return version;
}

int compareSystemVersions(SystemVersion a, SystemVersion b) {
    if (a.major != b.major) {
        if (a.major == -1 || b.major == -1) {
            return 0;
        }
        return a.major > b.major ? 1 : -1;
    }
    if (a.minor == -1 || b.minor == -1 || a.minor == b.minor) {
        return 0;
    }
    return a.minor > b.minor ? 1 : -1;
}

SystemVersion readSystemVersionFile(const std::string& hostPath) {
    SystemVersion version;
    plat::CFPropertyListRef list = plat::CFPropertyListCreateFromFile(hostPath.c_str(), nullptr);
    if (!list) {
        return version;
    }
    if (plat::CFGetTypeID(list) == plat::CFDictionaryGetTypeID()) {
        auto key =
            plat::CFStringCreateWithCString(nullptr, "ProductVersion", plat::kCFStringEncodingUTF8);
        auto value = plat::CFDictionaryGetValue(static_cast<plat::CFDictionaryRef>(list), key);
        // The value is borrowed from the list and does not depend on the key, but the list must
        // stay alive until the text is copied.
        plat::CFRelease(key);
        if (value && plat::CFGetTypeID(value) == plat::CFStringGetTypeID()) {
            auto text = static_cast<plat::CFStringRef>(value);
            const plat::CFIndex size =
                plat::CFStringGetMaximumSizeForEncoding(plat::CFStringGetLength(text),
                                                        plat::kCFStringEncodingUTF8) +
                1;
            std::string buffer(size_t(size), '\0');
            if (plat::CFStringGetCString(text, buffer.data(), size, plat::kCFStringEncodingUTF8)) {
                // The buffer was sized for the worst case, so the unused tail of NULs is cut off.
                buffer.resize(std::char_traits<char>::length(buffer.c_str()));
                SystemVersion parsed = parseSystemVersion(buffer);
                if (parsed.major != -1) {
                    version = parsed;
                }
            }
        }
    }
    plat::CFRelease(list);
    return version;
}

SystemVersion currentSystemVersion() {
    static std::once_flag once;
    static SystemVersion version;
    // Concurrent first callers wait for one read. A failed read is kept too, as -1.-1, and is not
    // tried again.
    std::call_once(once, [] {
        version = readSystemVersionFile(
            plat::simmac::HostPath("/System/Library/CoreServices/SystemVersion.plist"));
    });
    return version;
}

}  // namespace mcom
