/*
 * Turns a path and an identifier into a code requirement and accepts the file only when its
 * signature is valid and meets it; a failure at any step counts as not signed.
 */
#include "servicemgmt/signed_tool.h"

#include "cf/cf_url.h"
#include "security/security.h"

namespace plat::servicemgmt {

bool SignedAs(const std::string& hostPath, const std::string& identifier) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(hostPath.c_str()), CFIndex(hostPath.size()),
        false);
    if (!url) {
        return false;
    }
    SecStaticCodeRef code = nullptr;
    OSStatus status = SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code);
    CFRelease(url);
    if (status != errSecSuccess) {
        return false;
    }
    // The identifier is quoted without escaping, so it must contain no quotation mark; SMJobBless
    // passes only labels that PlainLabel accepted.
    CFStringRef text = CFStringCreateWithCString(
        nullptr, ("identifier \"" + identifier + "\" and anchor apple generic").c_str(),
        kCFStringEncodingUTF8);
    SecRequirementRef requirement = nullptr;
    status = SecRequirementCreateWithString(text, kSecCSDefaultFlags, &requirement);
    CFRelease(text);
    if (status == errSecSuccess) {
        status = SecStaticCodeCheckValidity(code, kSecCSCheckAllArchitectures, requirement);
        CFRelease(requirement);
    }
    CFRelease(code);
    return status == errSecSuccess;
}

}  // namespace plat::servicemgmt
