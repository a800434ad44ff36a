#include "kext/kext_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cf/cf_plist.h"
#include "cf/cf_url.h"
#include "kext/kernel_drivers.h"
#include "security/security.h"
#include "simmac/machine_root.h"
#include "simmac/run_state.h"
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

// Any string, whether or not the store keeps it as UTF-8 bytes.
std::string TextOf(CFTypeRef v) {
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) {
        return {};
    }
    char buffer[1024];
    if (!CFStringGetCString(static_cast<CFStringRef>(v), buffer, sizeof buffer,
                            kCFStringEncodingUTF8)) {
        return {};
    }
    return buffer;
}

// Releases a CoreFoundation or Security object at the end of a scope.
struct Releaser {
    CFTypeRef object = nullptr;
    ~Releaser() {
        if (object) {
            CFRelease(object);
        }
    }
};

// A scripted answer: a number that fits in 32 bits, or its text ("0x..." or
// decimal). Nothing for anything else.
std::optional<OSReturn> AnswerOf(const json::Value& v) {
    int64_t n = 0;
    if (v.IsInteger()) {
        n = v.AsInteger();
    } else if (v.IsString() && !v.AsString().empty()) {
        const std::string& text = v.AsString();
        if (text.find_first_of("+- \t") != std::string::npos) {
            return std::nullopt;
        }
        errno = 0;
        char* end = nullptr;
        const unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull) {
            return std::nullopt;
        }
        n = int64_t(parsed);
    } else {
        return std::nullopt;
    }
    if (n < INT32_MIN || n > int64_t(UINT32_MAX)) {
        return std::nullopt;
    }
    return OSReturn(uint32_t(n));
}

// The bundle identifier of a kext validly signed by the maker's team, or the
// status that refuses it.
OSReturn VerifiedIdentifier(CFURLRef url, std::string* identifier) {
    SecStaticCodeRef code = nullptr;
    const OSStatus created = SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code);
    if (created == errSecCSStaticCodeNotFound) {
        return kOSKextReturnNotFound;
    }
    if (created == errSecCSBadBundleFormat) {
        return kOSKextReturnNotAKext;
    }
    if (created != errSecSuccess) {
        return kOSKextReturnAuthentication;
    }
    Releaser owned_code{code};

    SecRequirementRef requirement = nullptr;
    const std::string text =
        std::string("anchor apple generic and certificate leaf [subject.OU] = \"") +
        ORV_MAKER_TEAM + "\"";
    CFStringRef requirement_text = Str(text);
    const OSStatus parsed =
        SecRequirementCreateWithString(requirement_text, kSecCSDefaultFlags, &requirement);
    CFRelease(requirement_text);
    if (parsed != errSecSuccess) {
        return kOSKextReturnInternalError;
    }
    Releaser owned_requirement{requirement};
    if (SecStaticCodeCheckValidity(code, kSecCSCheckNestedCode | kSecCSStrictValidate,
                                   requirement) != errSecSuccess) {
        return kOSKextReturnAuthentication;
    }

    // The identifier as signed, not as the folder holds it now.
    CFDictionaryRef info = nullptr;
    if (SecCodeCopySigningInformation(code, kSecCSSigningInformation, &info) != errSecSuccess) {
        return kOSKextReturnAuthentication;
    }
    Releaser owned_info{info};
    CFTypeRef plist = CFDictionaryGetValue(info, kSecCodeInfoPList);
    if (!plist || CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        return kOSKextReturnNotAKext;
    }
    *identifier = TextOf(
        CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist), CFSTR("CFBundleIdentifier")));
    return identifier->empty() ? kOSKextReturnNotAKext : kOSReturnSuccess;
}

const char* VersionOf(const std::string& id) {
    for (const auto& d : kext::KernelDrivers()) {
        if (id == d.bundle_id) {
            return d.version;
        }
    }
    return "1.0";
}

// The bundle of the extension with `identifier` in the system's extension
// folders ("/Library/Extensions", then "/System/Library/Extensions"; in a
// folder the first by name), a directory URL of its macOS path; null when
// there is none. The caller releases it.
CFURLRef FindKextBundle(const std::string& identifier) {
    for (const char* folder : {"/Library/Extensions", "/System/Library/Extensions"}) {
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(simmac::HostPath(folder), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".kext") == 0) {
                names.push_back(name);
            }
        }
        // Folder order is the file system's: the first by name wins.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = std::string(folder) + "/" + name;
            CFURLRef url = CFURLCreateFromFileSystemRepresentation(
                kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(path.data()),
                CFIndex(path.size()), true);
            if (!url) {
                continue;
            }
            Releaser owned_url{url};
            const std::string plist = simmac::HostPath(path) + "/Contents/Info.plist";
            CFPropertyListRef info = CFPropertyListCreateFromFile(plist.c_str(), nullptr);
            if (!info) {
                continue;
            }
            Releaser owned_info{info};
            if (CFGetTypeID(info) == CFDictionaryGetTypeID() &&
                TextOf(CFDictionaryGetValue(static_cast<CFDictionaryRef>(info),
                                            CFSTR("CFBundleIdentifier"))) == identifier) {
                CFRetain(url);
                return url;
            }
        }
    }
    return nullptr;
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

OSReturn KextManagerLoadKextWithURL(CFURLRef kextURL, CFArrayRef dependencyKextAndFolderURLs) {
    (void)dependencyKextAndFolderURLs;
    if (!kextURL || CFGetTypeID(kextURL) != CFURLGetTypeID()) {
        return kOSKextReturnInvalidArgument;
    }
    std::string identifier;
    const OSReturn verified = VerifiedIdentifier(kextURL, &identifier);
    if (verified != kOSReturnSuccess) {
        return verified;
    }

    // The answer is taken and the extension marked under one lock, so that
    // two loads never take the same answer.
    OSReturn result = kOSKextReturnInternalError;
    const bool updated = simmac::UpdateRunState(
        "kexts.json",
        [&](json::Value& state) {
            auto loaded = simmac::KextListOf(state, nullptr);
            if (!loaded) {
                return false;
            }
            if (std::find(loaded->begin(), loaded->end(), identifier) != loaded->end()) {
                result = kOSReturnSuccess;
                return false;
            }
            OSReturn answer = kOSReturnSuccess;
            if (const json::Value* answers = state.Find("load_answers")) {
                if (!answers->IsArray()) {
                    return false;
                }
                if (answers->size() > 0) {
                    auto first = AnswerOf((*answers)[0]);
                    if (!first) {
                        return false;
                    }
                    answer = *first;
                    json::Value rest = json::Value::Array();
                    for (size_t i = 1; i < answers->size(); ++i) {
                        rest.Append((*answers)[i]);
                    }
                    state.Set("load_answers", std::move(rest));
                }
            }
            if (answer == kOSReturnSuccess) {
                loaded->push_back(identifier);
                simmac::SetKextList(state, *loaded);
            }
            result = answer;
            return true;
        },
        nullptr);
    return updated ? result : kOSKextReturnInternalError;
}

OSReturn KextManagerLoadKextWithIdentifier(CFStringRef kextIdentifier,
                                           CFArrayRef dependencyKextAndFolderURLs) {
    const std::string identifier = TextOf(kextIdentifier);
    if (identifier.empty()) {
        return kOSKextReturnInvalidArgument;
    }
    if (auto loaded = simmac::LoadedKexts(nullptr);
        loaded && std::find(loaded->begin(), loaded->end(), identifier) != loaded->end()) {
        return kOSReturnSuccess;
    }
    CFURLRef url = FindKextBundle(identifier);
    if (!url) {
        return kOSKextReturnNotFound;
    }
    Releaser owned_url{url};
    return KextManagerLoadKextWithURL(url, dependencyKextAndFolderURLs);
}

CFURLRef KextManagerCreateURLForBundleIdentifier(CFAllocatorRef, CFStringRef kextIdentifier) {
    const std::string identifier = TextOf(kextIdentifier);
    return identifier.empty() ? nullptr : FindKextBundle(identifier);
}

OSReturn KextManagerUnloadKextWithIdentifier(CFStringRef kextIdentifier) {
    const std::string identifier = TextOf(kextIdentifier);
    if (identifier.empty()) {
        return kOSKextReturnInvalidArgument;
    }
    OSReturn result = kOSKextReturnInternalError;
    const bool updated = simmac::UpdateRunState(
        "kexts.json",
        [&](json::Value& state) {
            auto loaded = simmac::KextListOf(state, nullptr);
            if (!loaded) {
                return false;
            }
            auto it = std::find(loaded->begin(), loaded->end(), identifier);
            if (it == loaded->end()) {
                result = kOSKextReturnNotFound;
                return false;
            }
            loaded->erase(it);
            simmac::SetKextList(state, *loaded);
            result = kOSReturnSuccess;
            return true;
        },
        nullptr);
    return updated ? result : kOSKextReturnInternalError;
}

}  // namespace plat
