#include "helper/system_probes.h"

#include <cstdlib>
#include <mutex>

#include "cf/cf.h"
#include "cf/cf_plist.h"
#include "iokit/iokit.h"
#include "simmac/machine_root.h"

namespace {

int32_t Major(uint64_t v) {
    return int32_t(uint32_t(v >> 32));
}
int32_t Minor(uint64_t v) {
    return int32_t(uint32_t(v));
}

// The leading integer of a version part, as the system's integerValue
// reads it: 0 for a part without digits.
int32_t PartValue(const std::string& part) {
    return int32_t(std::strtol(part.c_str(), nullptr, 10));
}

}  // namespace

uint64_t packVersion(int32_t major, int32_t minor) {
    return uint64_t(uint32_t(major)) << 32 | uint32_t(minor);
}

uint64_t readSystemVersion(const std::string& plistPath) {
    uint64_t version = packVersion(-1, -1);
    plat::CFPropertyListRef list = plat::CFPropertyListCreateFromFile(plistPath.c_str(), nullptr);
    if (!list) {
        return version;
    }
    if (plat::CFGetTypeID(list) == plat::CFDictionaryGetTypeID()) {
        auto key =
            plat::CFStringCreateWithCString(nullptr, "ProductVersion", plat::kCFStringEncodingUTF8);
        auto value = plat::CFDictionaryGetValue(static_cast<plat::CFDictionaryRef>(list), key);
        plat::CFRelease(key);
        char text[256];
        if (value && plat::CFGetTypeID(value) == plat::CFStringGetTypeID() &&
            plat::CFStringGetCString(static_cast<plat::CFStringRef>(value), text, sizeof text,
                                     plat::kCFStringEncodingUTF8)) {
            std::string s(text);
            size_t dot = s.find('.');
            int32_t major = PartValue(s.substr(0, dot));
            int32_t minor = -1;
            if (dot != std::string::npos) {
                size_t next = s.find('.', dot + 1);
                minor =
                    PartValue(s.substr(dot + 1, next == std::string::npos ? next : next - dot - 1));
            }
            if (major != -1) {
                version = packVersion(major, minor);
            }
        }
    }
    plat::CFRelease(list);
    return version;
}

uint64_t systemVersion() {
    static std::once_flag once;
    static uint64_t version;
    std::call_once(once, [] {
        version = readSystemVersion(
            plat::simmac::HostPath("/System/Library/CoreServices/SystemVersion.plist"));
    });
    return version;
}

int compareVersions(uint64_t a, uint64_t b) {
    if (Major(a) != Major(b)) {
        if (Major(a) == -1 || Major(b) == -1) {
            return 0;
        }
        return Major(a) > Major(b) ? 1 : -1;
    }
    if (Minor(a) == -1 || Minor(b) == -1 || Minor(a) == Minor(b)) {
        return 0;
    }
    return Minor(a) > Minor(b) ? 1 : -1;
}

bool isT2Platform() {
    static std::once_flag once;
    static bool present = false;
    std::call_once(once, [] {
        plat::io_service_t service = plat::IOServiceGetMatchingService(
            plat::kIOMainPortDefault, plat::IOServiceNameMatching("Apple T2 Controller"));
        present = service != 0;
        if (service) {
            plat::IOObjectRelease(service);
        }
    });
    return present;
}
