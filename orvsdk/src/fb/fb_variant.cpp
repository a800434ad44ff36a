// Values with a binary and a text form, and the password cipher.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "crypto/blowfish.h"
#include "fb/fb_types.h"

namespace FB {

// ---------------------------------------------------------------------------
// Password cipher

namespace {

// The program's own default key; the setting replaces it.
constexpr uint8_t kDefaultKey[kCryptPasswordKeyBytes] = {
    0x4f, 0x72, 0x76, 0x46, 0x42, 0x2d, 0x70, 0x77, 0x9c, 0x13, 0xe7, 0x5a, 0x28, 0xb1, 0x06, 0xd4,
    0x3b, 0x8e, 0x61, 0xf2, 0x17, 0xa9, 0x5c, 0xc0, 0x84, 0x2e, 0xd7, 0x39, 0x6b, 0x05, 0xfa, 0x91};

uint8_t g_key[kCryptPasswordKeyBytes] = {
    0x4f, 0x72, 0x76, 0x46, 0x42, 0x2d, 0x70, 0x77, 0x9c, 0x13, 0xe7, 0x5a, 0x28, 0xb1, 0x06, 0xd4,
    0x3b, 0x8e, 0x61, 0xf2, 0x17, 0xa9, 0x5c, 0xc0, 0x84, 0x2e, 0xd7, 0x39, 0x6b, 0x05, 0xfa, 0x91};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

void SetCryptPasswordKey(const uint8_t key[kCryptPasswordKeyBytes]) {
    if (key) {
        std::memcpy(g_key, key, kCryptPasswordKeyBytes);
    }
}

void ResetCryptPasswordKey() {
    std::memcpy(g_key, kDefaultKey, kCryptPasswordKeyBytes);
}

const uint8_t* GetCryptPasswordKey() {
    return g_key;
}

const uint8_t* DefaultCryptPasswordKey() {
    return kDefaultKey;
}

String CryptPassword(const String& text, bool decrypt) {
    CBlowFish cipher(g_key, kCryptPasswordKeyBytes);
    String out;
    if (!decrypt) {
        const size_t plain = std::strlen(text.c_str()) + 1;
        const size_t length = (plain + 7) / 8 * 8;
        std::vector<unsigned char> buffer(length, 0);
        std::memcpy(buffer.data(), text.c_str(), plain);
        std::vector<unsigned char> sealed(length, 0);
        cipher.Encrypt(buffer.data(), sealed.data(), length, CBlowFish::ECB);
        static const char kHex[] = "0123456789abcdef";
        out.reserve(length * 2);
        for (unsigned char b : sealed) {
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
        SecureZero(buffer.data(), buffer.size());
        return out;
    }
    const size_t count = text.size() / 2;
    if (count == 0 || count % 8 != 0) {
        return out;
    }
    std::vector<unsigned char> sealed(count, 0);
    for (size_t i = 0; i < count; ++i) {
        const int hi = HexDigit(text[2 * i]);
        const int lo = HexDigit(text[2 * i + 1]);
        sealed[i] = (hi < 0 || lo < 0) ? 0 : static_cast<unsigned char>(hi * 16 + lo);
    }
    std::vector<unsigned char> plain(count + 1, 0);
    cipher.Decrypt(sealed.data(), plain.data(), count, CBlowFish::ECB);
    out = String::fromUTF8(reinterpret_cast<const char*>(plain.data()));
    SecureZero(plain.data(), plain.size());
    return out;
}

// ---------------------------------------------------------------------------
// Variant

void VariantPrivate::clear() {
    data.text.wipe();
    data.list.clear();
    data.number = 0;
    data.type = VT_EMPTY;
}

namespace {

// Text bytes as the binary form keeps them: up to the first NUL.
size_t TextBytes(const String& s) {
    return std::strlen(s.c_str());
}

bool ParseDateText(const char* text, DATE* out) {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text, "%d.%d.%d %d:%d:%d", &day, &month, &year, &hour, &minute, &second) != 6) {
        return false;
    }
    if (year < 1969 || year > 2039) {
        return false;
    }
    // Months outside 1..12 carry into the year.
    int64_t m = int64_t(month) - 1;
    int64_t y = year;
    y += m >= 0 ? m / 12 : -((11 - m) / 12);
    m = ((m % 12) + 12) % 12;
    if (y < 1969 || y > 2039) {
        return false;
    }
    auto leapsBefore = [](int64_t yr) {
        const int64_t p = yr - 1;
        return p / 4 - p / 100 + p / 400;
    };
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    int64_t days = (y - 1970) * 365;
    days += leapsBefore(y) - leapsBefore(1970);
    days += kDaysBefore[m] + ((leap && m >= 2) ? 1 : 0);
    days += int64_t(day) - 1;
    if (!fits(days)) {
        return false;
    }
    int64_t seconds = days * 86400;
    if (!fits(seconds)) {
        return false;
    }
    const int64_t parts[3] = {int64_t(hour) * 3600, int64_t(minute) * 60, int64_t(second)};
    for (int64_t p : parts) {
        if (!fits(p)) {
            return false;
        }
        seconds += p;
        if (!fits(seconds)) {
            return false;
        }
    }
    if (seconds == -1) {
        return false;
    }
    *out = DATE(int64_t(kDateUnixEpoch) + seconds * 10000000LL);
    return true;
}

bool ParseListText(const char* text, StringList* out) {
    if (text[0] != '<' || text[1] == 0) {
        return false;
    }
    StringList list;
    const char* p = text + 1;
    for (;;) {
        const char* lf = std::strchr(p, '\n');
        std::string line = lf ? std::string(p, size_t(lf - p)) : std::string(p);
        if (lf && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line == ">") {
            // The close written after the last element's line end.
            if (list.empty()) {
                return false;
            }
            break;
        }
        if (!lf) {
            // The last line: it must close the list.
            if (line.empty() || line.back() != '>') {
                return false;
            }
            line.pop_back();
            if (!line.empty()) {
                list.push_back(String(line));
            } else if (list.empty()) {
                return false;
            }
            break;
        }
        // Empty lines hold no element (an empty element would end the
        // binary form of the list).
        if (!line.empty()) {
            list.push_back(String(line));
        }
        p = lf + 1;
    }
    *out = std::move(list);
    return true;
}

bool ParseSigned(const char* text, int64_t lo, int64_t hi, int64_t* out) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

Variant::Variant() : m_d(new VariantPrivate) {}

Variant::Variant(unsigned int value) : Variant() {
    m_d->data.type = VT_UINT;
    m_d->data.number = value;
}

Variant::Variant(int value) : Variant(static_cast<unsigned int>(value)) {}

Variant::Variant(unsigned long value) : Variant() {
    m_d->data.type = VT_UINT64;
    m_d->data.number = value;
}

Variant::Variant(unsigned long long value) : Variant() {
    m_d->data.type = VT_UINT64;
    m_d->data.number = value;
}

Variant Variant::fromDate(DATE value) {
    Variant v;
    v.m_d->data.type = VT_DATE;
    v.m_d->data.number = value;
    return v;
}

Variant::Variant(const String& value) : Variant() {
    m_d->data.type = VT_STRING;
    m_d->data.text = value;
}

Variant::Variant(const char* utf8) : Variant(String::fromUTF8(utf8)) {}

Variant::Variant(const StringList& value) : Variant() {
    m_d->data.type = VT_STRINGLIST;
    m_d->data.list = value;
}

Variant::Variant(const Variant& other) : m_d(new VariantPrivate(*other.m_d)) {}

Variant::Variant(Variant&& other) : m_d(new VariantPrivate) {
    std::swap(m_d, other.m_d);
}

Variant& Variant::operator=(const Variant& other) {
    if (this != &other) {
        m_d->clear();
        m_d->data = other.m_d->data;
    }
    return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        std::swap(m_d, other.m_d);
        other.m_d->clear();
    }
    return *this;
}

Variant::~Variant() {
    if (m_d) {
        m_d->clear();
        delete m_d;
    }
}

bool Variant::IsValid() const {
    return m_d && m_d->data.type != VT_EMPTY;
}

uint32_t Variant::GetType() const {
    return m_d ? m_d->data.type : uint32_t(VT_EMPTY);
}

void Variant::SetType(uint32_t type) {
    m_d->data.type = type;
}

String Variant::ToString() const {
    const VARDATA& d = m_d->data;
    switch (d.type) {
        case VT_STRING:
        case VT_CRYPTED_STRING:
            return d.text;
        case VT_STRINGLIST: {
            String s;
            for (size_t i = 0; i < d.list.size(); ++i) {
                if (i) {
                    s += ' ';
                }
                s += d.list[i];
            }
            return s;
        }
        case VT_DATE:
        case VT_UINT64:
            return String::format("%llu", static_cast<unsigned long long>(d.number));
        case VT_UINT:
            return String::format("%lu", static_cast<unsigned long>(uint32_t(d.number)));
        default:
            return String();
    }
}

StringList Variant::ToStringList() const {
    const VARDATA& d = m_d->data;
    switch (d.type) {
        case VT_STRING:
            return StringList{d.text};
        case VT_STRINGLIST:
            return d.list;
        case VT_DATE:
        case VT_UINT:
        case VT_UINT64:
            return StringList{ToString()};
        default:
            return StringList();
    }
}

DATE Variant::ToDate(bool* ok) const {
    const bool isDate = m_d->data.type == VT_DATE;
    if (ok) {
        *ok = isDate;
    }
    return isDate ? m_d->data.number : 0;
}

uint64_t Variant::ToUInt64(bool* ok) const {
    const VARDATA& d = m_d->data;
    bool good = true;
    uint64_t v = 0;
    switch (d.type) {
        case VT_STRING:
            v = uint64_t(std::strtoll(d.text.c_str(), nullptr, 10));
            break;
        case VT_DATE:
        case VT_UINT:
        case VT_UINT64:
            v = d.number;
            break;
        default:
            good = false;
    }
    if (ok) {
        *ok = good;
    }
    return v;
}

uint32_t Variant::ToUInt(bool* ok) const {
    const VARDATA& d = m_d->data;
    bool good = false;
    uint32_t v = 0;
    switch (d.type) {
        case VT_STRING: {
            const char* text = d.text.c_str();
            char* end = nullptr;
            const unsigned long long n = std::strtoull(text, &end, 10);
            good = end != text;
            v = good ? uint32_t(n) : 0;
            break;
        }
        case VT_DATE:
        case VT_UINT:
        case VT_UINT64:
            v = uint32_t(d.number);
            good = true;
            break;
        default:
            break;
    }
    if (ok) {
        *ok = good;
    }
    return v;
}

String Variant::ToCryptedString() const {
    const uint32_t t = m_d->data.type;
    return (t == VT_STRING || t == VT_CRYPTED_STRING) ? CryptPassword(m_d->data.text, false)
                                                      : String();
}

String Variant::ToDecryptedString() const {
    const uint32_t t = m_d->data.type;
    return (t == VT_STRING || t == VT_CRYPTED_STRING) ? CryptPassword(m_d->data.text, true)
                                                      : String();
}

uint32_t Variant::serialized_size() const {
    const VARDATA& d = m_d->data;
    switch (d.type) {
        case VT_STRING:
            return uint32_t(TextBytes(d.text) + 1);
        case VT_CRYPTED_STRING:
            return uint32_t(TextBytes(CryptPassword(d.text, false)) + 1);
        case VT_STRINGLIST: {
            size_t n = 1;
            for (const String& e : d.list) {
                const size_t len = TextBytes(e);
                if (len) {
                    n += len + 1;
                }
            }
            return uint32_t(n);
        }
        case VT_DATE:
        case VT_UINT64:
            return 8;
        case VT_UINT:
            return 4;
        default:
            return 0;
    }
}

void Variant::serialize(STREAM_VAR* out) const {
    if (!out) {
        return;
    }
    const VARDATA& d = m_d->data;
    unsigned char* p = reinterpret_cast<unsigned char*>(out);
    const uint32_t type = d.type;
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(type >> (8 * i));
    }
    p += 4;
    switch (type) {
        case VT_STRING: {
            const size_t len = TextBytes(d.text);
            std::memcpy(p, d.text.c_str(), len);
            p[len] = 0;
            break;
        }
        case VT_CRYPTED_STRING: {
            const String sealed = CryptPassword(d.text, false);
            std::memcpy(p, sealed.c_str(), sealed.size() + 1);
            break;
        }
        case VT_STRINGLIST:
            // Empty elements are left out: one would close the list early.
            for (const String& e : d.list) {
                const size_t len = TextBytes(e);
                if (len) {
                    std::memcpy(p, e.c_str(), len + 1);
                    p += len + 1;
                }
            }
            *p = 0;
            break;
        case VT_DATE:
        case VT_UINT64:
            for (int i = 0; i < 8; ++i) {
                p[i] = uint8_t(d.number >> (8 * i));
            }
            break;
        case VT_UINT:
            for (int i = 0; i < 4; ++i) {
                p[i] = uint8_t(d.number >> (8 * i));
            }
            break;
        default:
            break;
    }
}

size_t Variant::unserialize(const void* data, size_t length) {
    if (!data || length < 4) {
        return 0;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const uint32_t type =
        uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    const unsigned char* q = p + 4;
    const unsigned char* end = p + length;
    // One NUL-terminated text inside the bounds, or null.
    auto text = [&](String* s) -> bool {
        const void* nul = std::memchr(q, 0, size_t(end - q));
        if (!nul) {
            return false;
        }
        const size_t len = size_t(static_cast<const unsigned char*>(nul) - q);
        *s = String(reinterpret_cast<const char*>(q), len);
        q += len + 1;
        return true;
    };
    auto number = [&](int bytes, uint64_t* v) -> bool {
        if (end - q < bytes) {
            return false;
        }
        *v = 0;
        for (int i = 0; i < bytes; ++i) {
            *v |= uint64_t(q[i]) << (8 * i);
        }
        q += bytes;
        return true;
    };
    VARDATA fresh;
    fresh.type = type;
    switch (type) {
        case VT_STRING:
            if (!text(&fresh.text)) {
                return 0;
            }
            break;
        case VT_CRYPTED_STRING: {
            String sealed;
            if (!text(&sealed)) {
                return 0;
            }
            fresh.text = CryptPassword(sealed, true);
            break;
        }
        case VT_STRINGLIST:
            for (;;) {
                String e;
                if (!text(&e)) {
                    return 0;
                }
                if (e.empty()) {
                    break;
                }
                fresh.list.push_back(std::move(e));
            }
            break;
        case VT_DATE:
        case VT_UINT64:
            if (!number(8, &fresh.number)) {
                return 0;
            }
            break;
        case VT_UINT:
            if (!number(4, &fresh.number)) {
                return 0;
            }
            break;
        default:
            break;
    }
    m_d->clear();
    m_d->data = std::move(fresh);
    return size_t(q - p);
}

String Variant::serialize_to_text() const {
    const VARDATA& d = m_d->data;
    switch (d.type) {
        case VT_STRING:
            return d.text;
        case VT_STRINGLIST: {
            String s("<");
            for (const String& e : d.list) {
                s += e;
                s += "\r\n";
            }
            s += ">";
            return s;
        }
        case VT_CRYPTED_STRING:
            return CryptPassword(d.text, false);
        case VT_DATE: {
            if (d.number < kDateUnixEpoch) {
                return String();
            }
            const time_t seconds = time_t((d.number - kDateUnixEpoch) / 10000000ULL);
            struct tm tmv {};
            if (!gmtime_r(&seconds, &tmv)) {
                return String();
            }
            return String::format("%d.%d.%d %d:%d:%d", tmv.tm_mday, tmv.tm_mon + 1,
                                  tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
        }
        case VT_UINT:
            return String::format("%d", int32_t(uint32_t(d.number)));
        case VT_UINT64:
            return String::format("%lld", static_cast<long long>(d.number));
        default:
            return String();
    }
}

bool Variant::unserialize_from_text(const char* text, uint32_t type) {
    if (!text) {
        return false;
    }
    VARDATA fresh;
    fresh.type = type;
    switch (type) {
        case VT_EMPTY:
            m_d->clear();
            return true;
        case VT_STRING:
            fresh.text = String::fromUTF8(text);
            break;
        case VT_CRYPTED_STRING:
            fresh.text = CryptPassword(String::fromUTF8(text), true);
            break;
        case VT_STRINGLIST:
            if (!ParseListText(text, &fresh.list)) {
                return false;
            }
            break;
        case VT_DATE:
            if (!ParseDateText(text, &fresh.number)) {
                return false;
            }
            break;
        case VT_UINT: {
            int64_t v = 0;
            // "%d" as written; the unsigned reading of the same bits too.
            if (!ParseSigned(text, INT32_MIN, UINT32_MAX, &v)) {
                return false;
            }
            fresh.number = uint32_t(v);
            break;
        }
        case VT_UINT64: {
            int64_t v = 0;
            if (!ParseSigned(text, INT64_MIN, INT64_MAX, &v)) {
                return false;
            }
            fresh.number = uint64_t(v);
            break;
        }
        default:
            return false;
    }
    m_d->clear();
    m_d->data = std::move(fresh);
    return true;
}

bool Variant::operator==(const Variant& other) const {
    const VARDATA& a = m_d->data;
    const VARDATA& b = other.m_d->data;
    if (a.type != b.type) {
        return false;
    }
    switch (a.type) {
        case VT_STRING:
        case VT_CRYPTED_STRING:
            return a.text == b.text;
        case VT_STRINGLIST:
            return a.list == b.list;
        case VT_DATE:
        case VT_UINT64:
            return a.number == b.number;
        case VT_UINT:
            return uint32_t(a.number) == uint32_t(b.number);
        default:
            return true;
    }
}

}  // namespace FB
