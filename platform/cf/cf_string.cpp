#include <cstring>
#include <map>
#include <mutex>

#include "base/utf16.h"
#include "cf/cf_object.h"
#include "cf/cf_string.h"

namespace plat {

namespace {

using cf::Kind;
using cf::String;

// UTF-8 to UTF-16; false for invalid UTF-8 (overlong, surrogates, > U+10FFFF).
bool Utf8To16(const uint8_t* p, size_t n, std::u16string* out) {
    return base::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(p), n), out);
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
template <class Unit>
std::string Utf16To8(const Unit* p, size_t n) {
    std::string out;
    base::Utf16ToUtf8(p, n, &out, base::Unpaired::kReplace);
    return out;
}

// Decodes bytes of an encoding into UTF-8; false when they are not valid.
bool Decode(const uint8_t* p, size_t n, CFStringEncoding enc, std::string* utf8) {
    switch (enc) {
        case kCFStringEncodingUTF8: {
            std::u16string check;
            if (!Utf8To16(p, n, &check)) {
                return false;
            }
            utf8->assign(reinterpret_cast<const char*>(p), n);
            return true;
        }
        case kCFStringEncodingASCII:
        case kCFStringEncodingMacRoman:
            for (size_t i = 0; i < n; ++i) {
                if (p[i] >= 0x80) {
                    return false;
                }
            }
            utf8->assign(reinterpret_cast<const char*>(p), n);
            return true;
        case kCFStringEncodingISOLatin1: {
            *utf8 = Utf16To8(p, n);
            return true;
        }
        default:
            return false;
    }
}

// Encodes a string; false when a character has no form in the encoding.
bool Encode(const String& s, CFStringEncoding enc, std::string* out) {
    switch (enc) {
        case kCFStringEncodingUTF8:
            *out = s.utf8();
            return true;
        case kCFStringEncodingASCII:
        case kCFStringEncodingMacRoman:
        case kCFStringEncodingISOLatin1: {
            char16_t limit = enc == kCFStringEncodingISOLatin1 ? 0x100 : 0x80;
            out->clear();
            for (char16_t c : s.utf16()) {
                if (c >= limit) {
                    return false;
                }
                *out += char(c);
            }
            return true;
        }
        default:
            return false;
    }
}

CFStringRef Make(std::string utf8, bool immortal = false) {
    std::u16string w;
    if (!Utf8To16(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), &w)) {
        return nullptr;
    }
    return new String(std::move(utf8), std::move(w), immortal);
}

const String* Get(CFStringRef s) {
    return cf::As<String>(s, Kind::kString);
}

}  // namespace

CFTypeID CFStringGetTypeID() {
    return CFTypeID(Kind::kString);
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
    if (!text) {
        return nullptr;
    }
    std::string utf8;
    if (!Decode(reinterpret_cast<const uint8_t*>(text), std::strlen(text), encoding, &utf8)) {
        return nullptr;
    }
    return Make(std::move(utf8));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const uint8_t* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean) {
    if (length < 0 || (!bytes && length > 0)) {
        return nullptr;
    }
    std::string utf8;
    if (!Decode(bytes, size_t(length), encoding, &utf8)) {
        return nullptr;
    }
    return Make(std::move(utf8));
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex count) {
    if (count < 0 || (!chars && count > 0)) {
        return nullptr;
    }
    return Make(Utf16To8(chars, size_t(count)));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef s) {
    const String* str = Get(s);
    if (!str) {
        return nullptr;
    }
    str->Retain();
    return s;
}

CFIndex CFStringGetLength(CFStringRef s) {
    const String* str = Get(s);
    return str ? CFIndex(str->utf16().size()) : 0;
}

UniChar CFStringGetCharacterAtIndex(CFStringRef s, CFIndex index) {
    const String* str = Get(s);
    if (!str || index < 0 || size_t(index) >= str->utf16().size()) {
        return 0;
    }
    return str->utf16()[size_t(index)];
}

void CFStringGetCharacters(CFStringRef s, CFRange range, UniChar* out) {
    const String* str = Get(s);
    if (!str || !out || range.location < 0 || range.length < 0 ||
        size_t(range.location) > str->utf16().size() ||
        size_t(range.length) > str->utf16().size() - size_t(range.location)) {
        return;
    }
    std::memcpy(out, str->utf16().data() + range.location, size_t(range.length) * 2);
}

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding encoding) {
    if (!buffer || size <= 0) {
        return false;
    }
    buffer[0] = 0;
    const String* str = Get(s);
    std::string bytes;
    if (!str || !Encode(*str, encoding, &bytes) || bytes.size() + 1 > size_t(size)) {
        return false;
    }
    std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
    return true;
}

const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding) {
    const String* str = Get(s);
    if (!str) {
        return nullptr;
    }
    if (encoding == kCFStringEncodingUTF8) {
        return str->utf8().c_str();
    }
    if (encoding == kCFStringEncodingASCII && str->utf8().size() == str->utf16().size()) {
        return str->utf8().c_str();
    }
    return nullptr;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    if (length < 0) {
        return 0;
    }
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options) {
    const String* x = Get(a);
    const String* y = Get(b);
    static const std::u16string empty;
    const std::u16string& p = x ? x->utf16() : empty;
    const std::u16string& q = y ? y->utf16() : empty;
    auto fold = [&](char16_t c) -> char16_t {
        return (options & kCFCompareCaseInsensitive) && c >= 'A' && c <= 'Z' ? c + 32 : c;
    };
    size_t n = std::min(p.size(), q.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t c = fold(p[i]), d = fold(q[i]);
        if (c != d) {
            return c < d ? kCFCompareLessThan : kCFCompareGreaterThan;
        }
    }
    if (p.size() == q.size()) {
        return kCFCompareEqualTo;
    }
    return p.size() < q.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

CFStringRef CFStringMakeConstant(const char* utf8) {
    static std::mutex mutex;
    static auto* table = new std::map<std::string, CFStringRef>;
    std::string key = utf8 ? utf8 : "";
    std::lock_guard lock(mutex);
    auto it = table->find(key);
    if (it != table->end()) {
        return it->second;
    }
    CFStringRef s = Make(key, true);
    if (!s) {
        // Not UTF-8: kept as its ASCII-safe replacement so callers get a value.
        std::string safe;
        for (unsigned char c : key) {
            safe += c < 0x80 ? char(c) : '?';
        }
        s = Make(safe, true);
    }
    table->emplace(key, s);
    return s;
}

}  // namespace plat
