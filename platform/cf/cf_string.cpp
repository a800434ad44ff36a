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

bool IsUtf16(CFStringEncoding enc) {
    return enc == kCFStringEncodingUTF16 || enc == kCFStringEncodingUTF16BE ||
           enc == kCFStringEncodingUTF16LE;
}

// UTF-16 bytes into units: fixed order for BE and LE; for plain UTF-16 a BOM
// gives the order, else the host's (little-endian). False for an odd count.
bool DecodeUtf16(const uint8_t* p, size_t n, CFStringEncoding enc, std::u16string* out) {
    if (n % 2) {
        return false;
    }
    bool big = enc == kCFStringEncodingUTF16BE;
    if (enc == kCFStringEncodingUTF16 && n >= 2) {
        if (p[0] == 0xFE && p[1] == 0xFF) {
            big = true;
            p += 2;
            n -= 2;
        } else if (p[0] == 0xFF && p[1] == 0xFE) {
            p += 2;
            n -= 2;
        }
    }
    out->resize(n / 2);
    for (size_t i = 0; i < n / 2; ++i) {
        (*out)[i] =
            big ? char16_t(p[2 * i] << 8 | p[2 * i + 1]) : char16_t(p[2 * i + 1] << 8 | p[2 * i]);
    }
    return true;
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

// A string kept as UTF-16, made from units.
CFStringRef MakeFromUnits(const char16_t* units, size_t n) {
    std::string utf8 = Utf16To8(units, n);
    std::u16string w;
    if (!Utf8To16(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), &w)) {
        return nullptr;
    }
    return new String(std::move(utf8), std::move(w), false, true);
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
    if (IsUtf16(encoding)) {
        std::u16string units;
        if (!DecodeUtf16(bytes, size_t(length), encoding, &units)) {
            return nullptr;
        }
        return MakeFromUnits(units.data(), units.size());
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
    return MakeFromUnits(reinterpret_cast<const char16_t*>(chars), size_t(count));
}

CFStringRef CFStringCreateWithCharactersNoCopy(CFAllocatorRef alloc, const UniChar* chars,
                                               CFIndex count, CFAllocatorRef contentsDeallocator) {
    CFStringRef s = CFStringCreateWithCharacters(alloc, chars, count);
    if (chars) {
        CFAllocatorDeallocate(contentsDeallocator, const_cast<UniChar*>(chars));
    }
    return s;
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

CFIndex CFStringGetBytes(CFStringRef s, CFRange range, CFStringEncoding encoding, uint8_t lossByte,
                         Boolean isExternalRepresentation, uint8_t* buffer, CFIndex maxBufLen,
                         CFIndex* usedBufLen) {
    if (usedBufLen) {
        *usedBufLen = 0;
    }
    const String* str = Get(s);
    if (!str || range.location < 0 || range.length < 0 ||
        size_t(range.location) > str->utf16().size() ||
        size_t(range.length) > str->utf16().size() - size_t(range.location)) {
        return 0;
    }
    bool eightBit = encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingMacRoman ||
                    encoding == kCFStringEncodingISOLatin1;
    if (!eightBit && encoding != kCFStringEncodingUTF8 && !IsUtf16(encoding)) {
        return 0;
    }
    const std::u16string& u = str->utf16();
    size_t end = size_t(range.location + range.length);
    CFIndex used = 0;
    // Writes one character's bytes; false when the buffer has no room.
    auto put = [&](const uint8_t* bytes, size_t n) {
        if (buffer) {
            if (used + CFIndex(n) > maxBufLen) {
                return false;
            }
            std::memcpy(buffer + used, bytes, n);
        }
        used += CFIndex(n);
        return true;
    };
    size_t i = size_t(range.location);
    if (encoding == kCFStringEncodingUTF16 && isExternalRepresentation) {
        const uint8_t bom[2] = {0xFF, 0xFE};
        if (!put(bom, 2)) {
            return 0;
        }
    }
    while (i < end) {
        uint8_t out[4];
        size_t n = 0;
        size_t units = 1;
        char16_t c = u[i];
        if (eightBit) {
            char16_t limit = encoding == kCFStringEncodingISOLatin1 ? 0x100 : 0x80;
            if (c < limit) {
                out[n++] = uint8_t(c);
            } else if (lossByte) {
                out[n++] = lossByte;
            } else {
                break;
            }
        } else if (encoding == kCFStringEncodingUTF8) {
            uint32_t cp = c;
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < end && u[i + 1] >= 0xDC00 &&
                u[i + 1] < 0xE000) {
                cp = 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(u[i + 1]) - 0xDC00);
                units = 2;
            } else if (c >= 0xD800 && c < 0xE000) {
                // Half of a pair cut by the range: not a character.
                if (!lossByte) {
                    break;
                }
                out[n++] = lossByte;
            }
            if (n == 0) {
                if (cp < 0x80) {
                    out[n++] = uint8_t(cp);
                } else if (cp < 0x800) {
                    out[n++] = uint8_t(0xC0 | cp >> 6);
                    out[n++] = uint8_t(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    out[n++] = uint8_t(0xE0 | cp >> 12);
                    out[n++] = uint8_t(0x80 | (cp >> 6 & 0x3F));
                    out[n++] = uint8_t(0x80 | (cp & 0x3F));
                } else {
                    out[n++] = uint8_t(0xF0 | cp >> 18);
                    out[n++] = uint8_t(0x80 | (cp >> 12 & 0x3F));
                    out[n++] = uint8_t(0x80 | (cp >> 6 & 0x3F));
                    out[n++] = uint8_t(0x80 | (cp & 0x3F));
                }
            }
        } else if (encoding == kCFStringEncodingUTF16BE) {
            out[n++] = uint8_t(c >> 8);
            out[n++] = uint8_t(c);
        } else {
            out[n++] = uint8_t(c);
            out[n++] = uint8_t(c >> 8);
        }
        if (!put(out, n)) {
            break;
        }
        i += units;
    }
    if (usedBufLen) {
        *usedBufLen = used;
    }
    return CFIndex(i - size_t(range.location));
}

std::string CFStringGetUTF8(CFStringRef s) {
    const String* str = Get(s);
    return str ? str->utf8() : "";
}

const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding) {
    const String* str = Get(s);
    if (!str || str->utf16_backed()) {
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
