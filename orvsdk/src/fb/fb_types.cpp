/*
 * Supplies the ground layer of the FB code: reference counting with interface lookup, strings held
 * as UTF-8, and dates counted in 100 ns ticks since 1601. Text conversions run in two passes, a
 * first call with a null target that yields the length, then a second that fills a buffer of that
 * size; a negative length means the text can't be converted. The two StrBuff classes hand out
 * local 8-bit and UTF-16 forms of a string, from a static buffer when the text fits and from the
 * heap otherwise. The two date functions are inverses of each other within the range a DATE can
 * hold.
 */
#include "fb/fb_types.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "crypto/blowfish.h"
#include "zodure/zodure.h"

namespace FB {

// The first three groups are stored low byte first, hence the reversed indexes: bytes 01 02 03 04
// print as 04030201. The text is 36 characters, so 40 leaves room for the terminator.
std::string UUIDToText(const UUID& id) {
    const uint8_t* b = id.bytes;
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// ---------------------------------------------------------------------------
// Object model

bool CFBBaseObject::InternalRelease() {
    if (m_refCount == 0) {
        // A release without a reference: the caller's fault; never a double free.
        return false;
    }
    // True tells the caller that the object is gone and that no member may be touched afterwards.
    if (--m_refCount == 0) {
        delete this;
        return true;
    }
    return false;
}

uint32_t CFBBaseObject::InternalQueryInterface(const UUID& iid, void** out,
                                               const INTERFACE_ENTRY* map, void* object) {
    if (!out) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    // The map ends at an entry with a null iid, and the first match wins. The cast yields the base
    // subobject of that interface, whose address can differ from `object` under multiple
    // inheritance.
    for (const INTERFACE_ENTRY* e = map; e && e->iid; ++e) {
        if (*e->iid == iid) {
            IBaseInterface* found = e->cast(object);
            // This reference belongs to the caller, who must release it.
            found->AddRef();
            *out = found;
            return 0;
        }
    }
    return api::kFbNotSupported;
}

// ---------------------------------------------------------------------------
// Strings

void SecureZero(void* data, size_t length) {
    if (!data || length == 0) {
        return;
    }
    // Writes through a volatile pointer can't be dropped as dead stores, even when the memory is
    // freed right after.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (length--) {
        *p++ = 0;
    }
}

String::String(const char* local) : String(fromLocal8Bit(local)) {}

String String::fromLocal8Bit(const char* local) {
    String s;
    if (!local || !*local) {
        return s;
    }
    const int64_t need = mbstoutf8s(nullptr, local, 0);
    if (need < 0) {
        // Not convertible: the bytes as they stand rather than nothing.
        s.std::string::assign(local);
        return s;
    }
    s.resize(size_t(need) + 1);
    const int64_t got = mbstoutf8s(&s[0], local, size_t(need) + 1);
    // Cuts off the terminator's extra byte, so that size() counts text alone.
    s.resize(got < 0 ? 0 : size_t(got));
    return s;
}

// Takes the bytes without checking that they are UTF-8; null gives an empty string.
String String::fromUTF8(const char* utf8) {
    String s;
    if (utf8) {
        s.std::string::assign(utf8);
    }
    return s;
}

String String::fromUTF16(const uint16_t* utf16) {
    // One below SIZE_MAX, so that adding 1 to the limit can't wrap to 0.
    return fromUTF16(utf16, SIZE_MAX - 1);
}

String String::fromUTF16(const uint16_t* utf16, size_t maxBytes) {
    String s;
    if (!utf16) {
        return s;
    }
    const int64_t need = utf16stoutf8s(nullptr, utf16, 0);
    if (need <= 0) {
        return s;
    }
    size_t room = size_t(need) < maxBytes ? size_t(need) : maxBytes;
    s.resize(room + 1);
    const int64_t got = utf16stoutf8s(&s[0], utf16, room);
    s.resize(got < 0 ? 0 : size_t(got));
    return s;
}

String String::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    String s = formatV(fmt, args);
    va_end(args);
    return s;
}

String String::formatV(const char* fmt, va_list args) {
    String s;
    if (!fmt) {
        return s;
    }
    // Measured by the C library itself, so the output is never cut.
    va_list measure;
    // vsnprintf uses up the list it is given, so measuring and writing each walk a copy of their
    // own.
    va_copy(measure, args);
    const int need = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (need <= 0) {
        return s;
    }
    s.resize(size_t(need) + 1);
    va_list out;
    va_copy(out, args);
    const int got = utf8vsnprintf(&s[0], size_t(need) + 1, fmt, out);
    va_end(out);
    // Bounds the length by the measured one, which also drops the terminator's byte.
    s.resize(got < 0 ? 0 : (size_t(got) < size_t(need) ? size_t(got) : size_t(need)));
    return s;
}

bool String::startsWith(char c) const {
    return !empty() && front() == c;
}

bool String::endsWith(char c) const {
    return !empty() && back() == c;
}

namespace {

// Folds A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
char FoldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool SameBytes(const char* a, const char* b, size_t n, bool ignoreCase) {
    for (size_t i = 0; i < n; ++i) {
        if (ignoreCase ? FoldAscii(a[i]) != FoldAscii(b[i]) : a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

bool IsAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool String::startsWith(const String& prefix, bool ignoreCase) const {
    // Must come first, as SameBytes reads the full prefix length from both sides. An empty prefix
    // matches every string.
    if (prefix.size() > size()) {
        return false;
    }
    return SameBytes(data(), prefix.data(), prefix.size(), ignoreCase);
}

bool String::endsWith(const String& suffix, bool ignoreCase) const {
    if (suffix.size() > size()) {
        return false;
    }
    return SameBytes(data() + size() - suffix.size(), suffix.data(), suffix.size(), ignoreCase);
}

String String::lower() const {
    String s(*this);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return s;
}

String String::upper() const {
    String s(*this);
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return s;
}

// Changes the string itself and also returns a copy of the result; a string of nothing but spaces
// becomes empty.
String String::trim() {
    size_t first = 0;
    while (first < size() && IsAsciiSpace(static_cast<unsigned char>((*this)[first]))) {
        ++first;
    }
    size_t last = size();
    while (last > first && IsAsciiSpace(static_cast<unsigned char>((*this)[last - 1]))) {
        --last;
    }
    std::string::operator=(std::string::substr(first, last - first));
    return *this;
}

void String::wipe() {
    if (!empty()) {
        // Has to precede clear(), which resets the length but leaves the old characters in memory.
        SecureZero(&(*this)[0], size());
    }
    clear();
}

// One buffer per class for the whole process: a short converted text lasts only until the next
// short conversion of the same kind.
char String::CASCIIStrBuff::ms_Buffer[String::CASCIIStrBuff::kBufferBytes];
uint16_t String::CUTF16StrBuff::ms_Buffer[String::CUTF16StrBuff::kBufferUnits];

String::CASCIIStrBuff::CASCIIStrBuff(const String& s) {
    Make(s.c_str());
}

String::CASCIIStrBuff::CASCIIStrBuff(const String* s) {
    if (s) {
        Make(s->c_str());
    }
}

void String::CASCIIStrBuff::Make(const char* utf8) {
    const int64_t need = utf8stombs(nullptr, utf8, 0);
    if (need < 0) {
        // Not convertible: an empty text rather than a null pointer.
        ms_Buffer[0] = 0;
        m_p = ms_Buffer;
        return;
    }
    // The terminator counts towards the fit: a text of kBufferBytes - 1 bytes still uses the
    // static buffer, one byte more goes to the heap.
    char* out = size_t(need) + 1 <= kBufferBytes ? ms_Buffer : new char[size_t(need) + 1];
    const int64_t got = utf8stombs(out, utf8, size_t(need) + 1);
    out[got < 0 ? 0 : got] = 0;
    m_p = out;
}

String::CASCIIStrBuff::~CASCIIStrBuff() {
    // Comparing with the static buffer tells whether the text was allocated and must be freed.
    if (m_p && m_p != ms_Buffer) {
        delete[] m_p;
    }
}

String::CUTF16StrBuff::CUTF16StrBuff(const String& s) {
    Make(s.c_str());
}

String::CUTF16StrBuff::CUTF16StrBuff(const String* s) {
    if (s) {
        Make(s->c_str());
    }
}

void String::CUTF16StrBuff::Make(const char* utf8) {
    const int64_t need = utf8stoutf16s(nullptr, utf8, 0);
    if (need < 0) {
        ms_Buffer[0] = 0;
        m_p = ms_Buffer;
        return;
    }
    // Sizes here are 16-bit units, not bytes.
    uint16_t* out = size_t(need) + 1 <= kBufferUnits ? ms_Buffer : new uint16_t[size_t(need) + 1];
    const int64_t got = utf8stoutf16s(out, utf8, size_t(need) + 1);
    out[got < 0 ? 0 : got] = 0;
    m_p = out;
}

String::CUTF16StrBuff::~CUTF16StrBuff() {
    if (m_p && m_p != ms_Buffer) {
        delete[] m_p;
    }
}

// ---------------------------------------------------------------------------
// Dates

DATE DateFromUnixTime(int64_t seconds, uint32_t nanoseconds) {
    constexpr uint64_t kTicks = 10000000ULL;
    constexpr int64_t kEpochSeconds = int64_t(kDateUnixEpoch / kTicks);
    const uint64_t rest = (nanoseconds % 1000000000U) / 100;
    // Times before 1601 clamp to 0; past this check the unsigned sum below can't fall under zero,
    // even for negative seconds.
    if (seconds < -kEpochSeconds) {
        return 0;
    }
    // Whole seconds since 1601, then ticks, in unsigned arithmetic that
    // saturates instead of wrapping.
    const uint64_t since1601 = uint64_t(seconds) + uint64_t(kEpochSeconds);
    // Tested by division, before the multiplication could overflow. In range, 1 s and 500 ns give
    // 10000000 + 5 ticks past the 1970 epoch.
    if (since1601 > (UINT64_MAX - rest) / kTicks) {
        return UINT64_MAX;
    }
    return since1601 * kTicks + rest;
}

void DateToUnixTime(DATE date, int64_t* seconds, uint32_t* nanoseconds) {
    constexpr uint64_t kTicks = 10000000ULL;
    int64_t sec = 0;
    uint64_t rest = 0;
    if (date >= kDateUnixEpoch) {
        const uint64_t ticks = date - kDateUnixEpoch;
        sec = int64_t(ticks / kTicks);
        rest = ticks % kTicks;
    } else {
        // Before 1970: whole seconds round down, the rest stays positive.
        const uint64_t ticks = kDateUnixEpoch - date;
        sec = -int64_t(ticks / kTicks);
        rest = ticks % kTicks;
        // For 15000000 ticks before 1970, sec is -1 and rest 5000000; this turns them into -2 s
        // plus 500000000 ns, which is -1.5 s.
        if (rest != 0) {
            --sec;
            rest = kTicks - rest;
        }
    }
    // Either output may be null when the caller needs just the other.
    if (seconds) {
        *seconds = sec;
    }
    if (nanoseconds) {
        *nanoseconds = uint32_t(rest * 100);
    }
}

}  // namespace FB
