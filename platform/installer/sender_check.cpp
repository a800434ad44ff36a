/*
 * Checks through the Security framework that a running process, or a file, is signed with a given
 * identifier and team. CheckSender goes from an audit token to the running code and on to its file
 * on disk; CheckFile starts from a path. Both build the same requirement text and return the first
 * status that is not errSecSuccess. Created objects sit in Held values, so that early returns
 * release them.
 */
#include "installer/sender_check.h"

#include "cf/cf.h"

namespace plat::installer {
namespace {

// Releases a CF value at the end of a scope.
struct Held {
    CFTypeRef value = nullptr;
    // CFRelease must not be given null, so an empty Held does nothing. A Held must not be copied,
    // since both copies would release the same reference.
    ~Held() {
        if (value) {
            CFRelease(value);
        }
    }
};

bool PlainWord(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

OSStatus CheckSender(const audit_token_t& audit, const std::string& identifier,
                     const std::string& team) {
    // Both go into the requirement's text: nothing that could close a quote.
    if (!PlainWord(identifier) || !PlainWord(team)) {
        return errSecParam;
    }
    // The whole token is passed rather than the pid alone: it also carries a pid version, which
    // tells this process from a later one given the same pid.
    Held token{CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(&audit),
                            CFIndex(sizeof audit))};
    const void* keys[] = {kSecGuestAttributeAudit};
    const void* values[] = {token.value};
    Held attributes{CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                       &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks)};
    SecCodeRef guest = nullptr;
    OSStatus status = SecCodeCopyGuestWithAttributes(
        nullptr, static_cast<CFDictionaryRef>(attributes.value), kSecCSDefaultFlags, &guest);
    if (status != errSecSuccess) {
        return status;
    }
    Held guestHeld{guest};

    // For identifier a.b and team T1 the text reads: identifier "a.b" and anchor apple generic and
    // certificate leaf[subject.OU] = "T1".
    const std::string text = "identifier \"" + identifier +
                             "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
                             team + "\"";
    Held textHeld{
        CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8)};
    SecRequirementRef requirement = nullptr;
    status = SecRequirementCreateWithString(static_cast<CFStringRef>(textHeld.value),
                                            kSecCSDefaultFlags, &requirement);
    if (status != errSecSuccess) {
        return status;
    }
    Held requirementHeld{requirement};

    // This checks the code as it runs; the static check below then holds the file it came from to
    // the same requirement, in all its architectures.
    status = SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement);
    if (status != errSecSuccess) {
        return status;
    }
    SecStaticCodeRef onDisk = nullptr;
    status = SecCodeCopyStaticCode(guest, kSecCSDefaultFlags, &onDisk);
    if (status != errSecSuccess) {
        return status;
    }
    Held onDiskHeld{onDisk};
    return SecStaticCodeCheckValidity(onDisk, kSecCSCheckAllArchitectures, requirement);
}

OSStatus CheckFile(const std::string& hostPath, const std::string& identifier,
                   const std::string& team) {
    if (!PlainWord(identifier) || !PlainWord(team)) {
        return errSecParam;
    }
    Held url{CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(hostPath.c_str()),
        CFIndex(hostPath.size()), false)};
    // A path that gives no URL ends here as errSecParam, before the null could reach the Security
    // call.
    if (!url.value) {
        return errSecParam;
    }
    SecStaticCodeRef code = nullptr;
    OSStatus status =
        SecStaticCodeCreateWithPath(static_cast<CFURLRef>(url.value), kSecCSDefaultFlags, &code);
    if (status != errSecSuccess) {
        return status;
    }
    Held codeHeld{code};
    const std::string text = "identifier \"" + identifier +
                             "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
                             team + "\"";
    Held textHeld{
        CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8)};
    SecRequirementRef requirement = nullptr;
    status = SecRequirementCreateWithString(static_cast<CFStringRef>(textHeld.value),
                                            kSecCSDefaultFlags, &requirement);
    if (status != errSecSuccess) {
        return status;
    }
    Held requirementHeld{requirement};
    return SecStaticCodeCheckValidity(code, kSecCSCheckAllArchitectures, requirement);
}

}  // namespace plat::installer
