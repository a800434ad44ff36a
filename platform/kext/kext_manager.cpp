#include "kext/kext_manager.h"

#include <algorithm>
#include <string>
#include <vector>

#include "kext/kernel_drivers.h"
#include "simmac/system_info.h"

namespace plat {

namespace {

std::string Text(CFTypeRef v) {
    if (CFGetTypeID(v) != CFStringGetTypeID()) {
        return {};
    }
    const char* p = CFStringGetCStringPtr(static_cast<CFStringRef>(v), kCFStringEncodingUTF8);
    return p ? p : "";
}

CFStringRef Str(const std::string& s) {
    return CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingUTF8);
}

const char* VersionOf(const std::string& id) {
    for (const auto& d : kext::KernelDrivers()) {
        if (id == d.bundle_id) {
            return d.version;
        }
    }
    return "1.0";
}

}  // namespace

CFDictionaryRef KextManagerCopyLoadedKextInfo(CFArrayRef kext_identifiers, CFArrayRef info_keys) {
    auto loaded = simmac::LoadedKexts(nullptr);
    if (!loaded) {
        return nullptr;
    }
    std::vector<std::string> wanted;
    if (kext_identifiers) {
        for (CFIndex i = 0; i < CFArrayGetCount(kext_identifiers); ++i) {
            std::string id = Text(CFArrayGetValueAtIndex(kext_identifiers, i));
            if (!id.empty()) {
                wanted.push_back(id);
            }
        }
    }
    auto want_key = [&](CFStringRef key) {
        return !info_keys ||
               CFArrayContainsValue(info_keys, CFRangeMake(0, CFArrayGetCount(info_keys)), key);
    };
    CFMutableDictionaryRef answer = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const std::string& id : *loaded) {
        if (kext_identifiers && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) {
            continue;
        }
        CFMutableDictionaryRef info =
            CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
        CFStringRef name = Str(id);
        if (want_key(CFSTR("CFBundleIdentifier"))) {
            CFDictionarySetValue(info, CFSTR("CFBundleIdentifier"), name);
        }
        if (want_key(CFSTR("CFBundleVersion"))) {
            CFStringRef version = Str(VersionOf(id));
            CFDictionarySetValue(info, CFSTR("CFBundleVersion"), version);
            CFRelease(version);
        }
        if (want_key(CFSTR("OSBundleStarted"))) {
            CFDictionarySetValue(info, CFSTR("OSBundleStarted"), kCFBooleanTrue);
        }
        CFDictionarySetValue(answer, name, info);
        CFRelease(name);
        CFRelease(info);
    }
    return answer;
}

}  // namespace plat
