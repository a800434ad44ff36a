#include "cf/cf_error.h"

#include <string>

#include "cf/cf_dictionary.h"
#include "cf/cf_object.h"

namespace plat {

namespace cf {

constexpr Kind kErrorKind = Kind::kError;

class Error final : public Object {
public:
    // Retains the domain and adopts `info` (one reference).
    Error(const String* domain, CFIndex code, const Dictionary* info)
        : Object(kErrorKind, false), m_domain(domain), m_code(code), m_info(info) {
        m_domain->Retain();
    }
    ~Error() override {
        m_domain->Release();
        m_info->Release();
    }

    const String* domain() const { return m_domain; }
    CFIndex code() const { return m_code; }
    const Dictionary* info() const { return m_info; }

    bool Equals(const Object& other) const override {
        if (other.kind() != kErrorKind) {
            return false;
        }
        auto& o = static_cast<const Error&>(other);
        return o.m_code == m_code && o.m_domain->Equals(*m_domain) && o.m_info->Equals(*m_info);
    }
    CFHashCode Hash() const override { return CFHashCode(m_code) ^ m_domain->Hash(); }

private:
    const String* m_domain;
    CFIndex m_code;
    const Dictionary* m_info;
};

void DescribeError(const Object* error, std::string* out) {
    auto* e = static_cast<const Error*>(error);
    *out += "Error Domain=" + e->domain()->utf8() + " Code=" + std::to_string(e->code());
    CFStringRef text = CFErrorCopyDescription(e);
    if (text) {
        *out += " \"" + static_cast<const String*>(AsObject(text))->utf8() + "\"";
        CFRelease(text);
    }
}

}  // namespace cf

namespace {

const cf::Error* Get(CFErrorRef error) {
    return cf::As<cf::Error>(error, cf::kErrorKind);
}

CFStringRef NewString(const std::string& s) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(s.data()),
                                   CFIndex(s.size()), kCFStringEncodingUTF8, false);
}

// A retained string of the details under `key`, or null.
CFStringRef InfoString(const cf::Error* e, CFStringRef key) {
    CFTypeRef value = CFDictionaryGetValue(e->info(), key);
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) {
        return nullptr;
    }
    CFRetain(value);
    return static_cast<CFStringRef>(value);
}

}  // namespace

CFTypeID CFErrorGetTypeID() {
    return CFTypeID(cf::kErrorKind);
}

CFErrorRef CFErrorCreate(CFAllocatorRef alloc, CFErrorDomain domain, CFIndex code,
                         CFDictionaryRef userInfo) {
    const cf::String* d = cf::As<cf::String>(domain, cf::Kind::kString);
    if (!d) {
        return nullptr;
    }
    CFDictionaryRef info =
        userInfo && CFGetTypeID(userInfo) == CFDictionaryGetTypeID()
            ? CFDictionaryCreateCopy(alloc, userInfo)
            : CFDictionaryCreate(alloc, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                 &kCFTypeDictionaryValueCallBacks);
    return new cf::Error(d, code, info);
}

CFErrorRef CFErrorCreateWithUserInfoKeysAndValues(CFAllocatorRef alloc, CFErrorDomain domain,
                                                  CFIndex code, const void* const* userInfoKeys,
                                                  const void* const* userInfoValues,
                                                  CFIndex numUserInfoValues) {
    CFDictionaryRef info = CFDictionaryCreate(
        alloc, const_cast<const void**>(userInfoKeys), const_cast<const void**>(userInfoValues),
        numUserInfoValues, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFErrorRef error = CFErrorCreate(alloc, domain, code, info);
    if (info) {
        CFRelease(info);
    }
    return error;
}

CFErrorDomain CFErrorGetDomain(CFErrorRef error) {
    const cf::Error* e = Get(error);
    return e ? e->domain() : nullptr;
}

CFIndex CFErrorGetCode(CFErrorRef error) {
    const cf::Error* e = Get(error);
    return e ? e->code() : 0;
}

CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef error) {
    const cf::Error* e = Get(error);
    return e ? CFDictionaryCreateCopy(kCFAllocatorDefault, e->info()) : nullptr;
}

CFStringRef CFErrorCopyDescription(CFErrorRef error) {
    const cf::Error* e = Get(error);
    if (!e) {
        return nullptr;
    }
    if (CFStringRef text = InfoString(e, kCFErrorLocalizedDescriptionKey)) {
        return text;
    }
    std::string text = "The operation couldn\u2019t be completed. (" + e->domain()->utf8() +
                       " error " + std::to_string(e->code()) + ".)";
    return NewString(text);
}

CFStringRef CFErrorCopyFailureReason(CFErrorRef error) {
    const cf::Error* e = Get(error);
    return e ? InfoString(e, kCFErrorLocalizedFailureReasonKey) : nullptr;
}

}  // namespace plat
