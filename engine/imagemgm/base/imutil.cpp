// The image formats' shared helpers.
#include "imagemgm/base/imutil.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/byte_order.h"
#include "base/crc32.h"

namespace imagemgm {
namespace {

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int HexValue(char c) {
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

int DigitValue(char c, uint8_t radix) {
    int v = HexValue(c);
    return (v >= 0 && v < radix) ? v : -1;
}

// Collects a text whose length is known only at the end: counts everything,
// writes only while it fits, and keeps nothing when the whole did not fit.
class TextOut {
public:
    TextOut(char* out, uint32_t capacity)
        : m_pOut(out), m_capacity(out != nullptr ? capacity : 0) {}

    void Put(char c) {
        if (m_pOut != nullptr && m_length < m_capacity) {
            m_pOut[m_length] = c;
        }
        ++m_length;
    }
    uint32_t Length() const {
        if (m_pOut == nullptr) {
            return static_cast<uint32_t>(m_length);
        }
        return m_length <= m_capacity ? static_cast<uint32_t>(m_length) : 0;
    }

private:
    char* m_pOut;
    uint64_t m_capacity;
    uint64_t m_length = 0;
};

}  // namespace

// ---- strings and memory -----------------------------------------------------

uint32_t safe_strlen(const char* s) {
    return s != nullptr ? static_cast<uint32_t>(std::strlen(s)) : 0;
}

bool safe_strcmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strcmp(a, b) == 0;
}

bool safe_strncmp(const char* a, const char* b, uint32_t n) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strncmp(a, b, n) == 0;
}

bool safe_stricmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    for (; *a != 0 && *b != 0; ++a, ++b) {
        if (Lower(*a) != Lower(*b)) {
            return false;
        }
    }
    return *a == *b;
}

bool safe_strcpy(char* dst, uint32_t dstSize, const char* src) {
    if (dst == nullptr || src == nullptr || dstSize == 0) {
        return false;
    }
    size_t n = ::strnlen(src, dstSize);
    if (n >= dstSize) {
        dst[0] = 0;
        return false;
    }
    std::memcpy(dst, src, n + 1);
    return true;
}

bool safe_strcat(char* dst, uint32_t dstSize, const char* src) {
    if (dst == nullptr || src == nullptr || dstSize == 0) {
        return false;
    }
    size_t used = ::strnlen(dst, dstSize);
    if (used >= dstSize) {
        return false;
    }
    size_t room = dstSize - used;
    size_t n = ::strnlen(src, room);
    if (n >= room) {
        return false;
    }
    std::memcpy(dst + used, src, n + 1);
    return true;
}

uint32_t safe_strncpy(char* dst, const char* src, uint32_t n) {
    if (dst == nullptr || src == nullptr) {
        return 0;
    }
    size_t len = ::strnlen(src, n);
    std::memcpy(dst, src, len);
    return static_cast<uint32_t>(len);
}

const char* safe_strchr(const char* s, char c) {
    if (s == nullptr || c == 0) {
        return nullptr;
    }
    return std::strchr(s, c);
}

const char* safe_strrchr(const char* s, char c) {
    if (s == nullptr || c == 0) {
        return nullptr;
    }
    return std::strrchr(s, c);
}

const char* safe_strstr(const char* s, const char* sub) {
    if (s == nullptr || sub == nullptr) {
        return nullptr;
    }
    return std::strstr(s, sub);
}

void safe_memset(void* p, uint8_t value, uint32_t n) {
    if (p != nullptr && n != 0) {
        std::memset(p, value, n);
    }
}

bool safe_memchk(const void* p, uint8_t value, uint32_t n) {
    if (p == nullptr) {
        return true;
    }
    const auto* b = static_cast<const uint8_t*>(p);
    for (uint32_t i = 0; i < n; ++i) {
        if (b[i] != value) {
            return false;
        }
    }
    return true;
}

void safe_memcpy(void* dst, const void* src, uint32_t n) {
    if (dst != nullptr && src != nullptr && n != 0) {
        std::memcpy(dst, src, n);
    }
}

uint32_t safe_wcslen(const uint16_t* s) {
    if (s == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}

const uint16_t* safe_wcsrchr(const uint16_t* s, uint16_t c) {
    if (s == nullptr || c == 0) {
        return nullptr;
    }
    const uint16_t* last = nullptr;
    for (; *s != 0; ++s) {
        if (*s == c) {
            last = s;
        }
    }
    return last;
}

bool is_ascii(const char* s) {
    if (s == nullptr) {
        return true;
    }
    for (; *s != 0; ++s) {
        if ((static_cast<uint8_t>(*s) & 0x80) != 0) {
            return false;
        }
    }
    return true;
}

// ---- numbers --------------------------------------------------------------------

uint32_t num2str(uint64_t value, char* out, uint32_t outLength, uint32_t width, uint8_t radix,
                 bool upper) {
    if (out == nullptr) {
        return 0;
    }
    if (radix != 8 && radix != 10 && radix != 16) {
        value = 0;
        radix = 10;
    }
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[64];
    uint32_t n = 0;
    do {
        tmp[n++] = digits[value % radix];
        value /= radix;
    } while (value != 0);
    uint32_t total = width > n ? width : n;
    if (total > outLength) {
        return 0;
    }
    uint32_t pad = total - n;
    std::memset(out, '0', pad);
    for (uint32_t i = 0; i < n; ++i) {
        out[pad + i] = tmp[n - 1 - i];
    }
    return total;
}

uint32_t str2num(const char* text, uint32_t length, uint64_t* value, uint8_t radix, uint8_t size) {
    if (value != nullptr) {
        *value = 0;
    }
    if (text == nullptr || (size != 1 && size != 2 && size != 4 && size != 8)) {
        return 0;
    }
    static const char* const kDecMax[] = {"255", "65535", "4294967295", "18446744073709551615"};
    static const char* const kOctMax[] = {"377", "177777", "37777777777", "1777777777777777777777"};
    int sizeIndex = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
    const char* max = nullptr;
    uint32_t maxDigits;
    if (radix == 10) {
        max = kDecMax[sizeIndex];
        maxDigits = static_cast<uint32_t>(std::strlen(max));
    } else if (radix == 8) {
        max = kOctMax[sizeIndex];
        maxDigits = static_cast<uint32_t>(std::strlen(max));
    } else if (radix == 16) {
        maxDigits = 2u * size;
    } else {
        return 0;
    }
    uint32_t n = 0;
    while (n < length && text[n] != 0 && DigitValue(text[n], radix) >= 0) {
        if (n == maxDigits) {
            return 0;  // one digit too many for the target
        }
        ++n;
    }
    if (max != nullptr && n == maxDigits) {
        for (uint32_t i = 0; i < n; ++i) {
            char c = Lower(text[i]);
            if (c != max[i]) {
                if (c > max[i]) {
                    return 0;
                }
                break;
            }
        }
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
        v = v * radix + static_cast<uint64_t>(DigitValue(text[i], radix));
    }
    if (value != nullptr) {
        *value = v;
    }
    return n;
}

uint32_t DumpBytes(const void* data, char* out, uint32_t n, uint32_t outLength) {
    if (data == nullptr || out == nullptr || n == 0) {
        return 0;
    }
    uint64_t need = 4ull * n - 2;
    if (need > outLength) {
        return 0;
    }
    static const char kHex[] = "0123456789abcdef";
    const auto* b = static_cast<const uint8_t*>(data);
    char* p = out;
    for (uint32_t i = 0; i < n; ++i) {
        if (i != 0) {
            *p++ = ' ';
            *p++ = ' ';
        }
        *p++ = kHex[b[i] >> 4];
        *p++ = kHex[b[i] & 0xF];
    }
    return static_cast<uint32_t>(need);
}

// ---- Unicode --------------------------------------------------------------------

namespace {

void PutUnit(uint16_t* out, uint32_t index, uint16_t unit, bool littleEndian) {
    auto* p = reinterpret_cast<uint8_t*>(out + index);
    if (littleEndian) {
        base::StoreLe16(p, unit);
    } else {
        base::StoreBe16(p, unit);
    }
}

uint16_t GetUnit(const uint16_t* in, uint32_t index, bool littleEndian) {
    const auto* p = reinterpret_cast<const uint8_t*>(in + index);
    return littleEndian ? base::LoadLe16(p) : base::LoadBe16(p);
}

// Decodes one UTF-8 character from in[0 .. avail) (avail counts the bytes
// that may be looked at); returns its length, 0 when malformed.
uint32_t DecodeUtf8(const uint8_t* in, uint64_t avail, uint32_t* cp) {
    uint8_t lead = in[0];
    uint32_t len;
    uint32_t value;
    uint32_t min;
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
        len = 2;
        value = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        len = 3;
        value = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
        len = 4;
        value = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (avail < len) {
        return 0;
    }
    for (uint32_t i = 1; i < len; ++i) {
        // A zero byte is not a continuation, so this never runs past the text.
        if ((in[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (in[i] & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *cp = value;
    return len;
}

}  // namespace

uint32_t utf82utf16(const char* in, uint32_t inLength, uint16_t* out, uint32_t outCount,
                    bool littleEndian, bool* valid) {
    if (valid != nullptr) {
        *valid = in != nullptr;
    }
    if (in == nullptr) {
        return 0;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(in);
    // First validate the whole text, so that nothing is written for bad input.
    uint64_t limit = inLength != 0 ? inLength : ~uint64_t{0};
    uint64_t pos = 0;
    uint64_t units = 0;
    uint64_t fitting = 0;  // units of the characters that fit into out
    bool full = false;
    while (pos < limit && p[pos] != 0) {
        uint32_t cp;
        // Without a limit the terminator bounds the look-ahead: a missing
        // continuation byte is seen before it is passed.
        uint32_t len = DecodeUtf8(p + pos, limit - pos, &cp);
        if (len == 0) {
            if (valid != nullptr) {
                *valid = false;
            }
            return 0;
        }
        uint32_t need = cp > 0xFFFF ? 2 : 1;
        units += need;
        if (!full && (out == nullptr || fitting + need <= outCount)) {
            fitting += need;
        } else {
            full = true;
        }
        pos += len;
    }
    if (out == nullptr) {
        return static_cast<uint32_t>(units);
    }
    pos = 0;
    uint32_t written = 0;
    while (written < fitting) {
        uint32_t cp;
        pos += DecodeUtf8(p + pos, limit - pos, &cp);
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            PutUnit(out, written++, static_cast<uint16_t>(0xD800 | (cp >> 10)), littleEndian);
            PutUnit(out, written++, static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)), littleEndian);
        } else {
            PutUnit(out, written++, static_cast<uint16_t>(cp), littleEndian);
        }
    }
    return written;
}

uint32_t utf162utf8(const uint16_t* in, uint32_t inCount, char* out, uint32_t outLength,
                    bool littleEndian, bool* valid) {
    if (valid != nullptr) {
        *valid = in != nullptr;
    }
    if (in == nullptr) {
        return 0;
    }
    uint64_t limit = inCount != 0 ? inCount : ~uint64_t{0};
    auto scan = [&](char* dst, uint64_t capacity, bool* ok) -> uint64_t {
        uint64_t pos = 0;
        uint64_t bytes = 0;
        *ok = true;
        while (pos < limit) {
            uint32_t cp = GetUnit(in, static_cast<uint32_t>(pos), littleEndian);
            if (cp == 0) {
                break;
            }
            uint32_t used = 1;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
                *ok = false;
                return 0;
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                uint32_t low =
                    pos + 1 < limit ? GetUnit(in, static_cast<uint32_t>(pos + 1), littleEndian) : 0;
                if (low < 0xDC00 || low > 0xDFFF) {
                    *ok = false;
                    return 0;
                }
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                used = 2;
            }
            uint8_t enc[4];
            uint32_t len;
            if (cp < 0x80) {
                enc[0] = static_cast<uint8_t>(cp);
                len = 1;
            } else if (cp < 0x800) {
                enc[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
                enc[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
                len = 2;
            } else if (cp < 0x10000) {
                enc[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
                enc[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
                enc[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
                len = 3;
            } else {
                enc[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
                enc[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
                enc[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
                enc[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
                len = 4;
            }
            if (dst != nullptr) {
                if (bytes + len > capacity) {
                    return bytes;
                }
                std::memcpy(dst + bytes, enc, len);
            }
            bytes += len;
            pos += used;
        }
        return bytes;
    };
    bool ok = true;
    uint64_t needed = scan(nullptr, 0, &ok);
    if (!ok) {
        if (valid != nullptr) {
            *valid = false;
        }
        return 0;
    }
    if (out == nullptr) {
        return static_cast<uint32_t>(needed);
    }
    return static_cast<uint32_t>(scan(out, outLength, &ok));
}

// ---- paths ----------------------------------------------------------------------

void parse_path(const char* path, const char** name, const char** extension) {
    const char* n = nullptr;
    const char* e = nullptr;
    if (path != nullptr) {
        n = path;
        for (const char* p = path; *p != 0; ++p) {
            if (IsSep(*p)) {
                n = p + 1;
            }
        }
        const char* dot = nullptr;
        const char* p = n;
        for (; *p != 0; ++p) {
            if (*p == '.') {
                dot = p;
            }
        }
        e = dot != nullptr ? dot + 1 : p;
    }
    if (name != nullptr) {
        *name = n;
    }
    if (extension != nullptr) {
        *extension = e;
    }
}

namespace {

// Absolute: a leading separator with more text after it, two separators in
// a row, or ':' after the first character.
bool IsAbsolute(const char* path) {
    if (IsSep(path[0]) && path[1] != 0) {
        return true;
    }
    for (size_t i = 0; path[i] != 0; ++i) {
        if (IsSep(path[i]) && IsSep(path[i + 1])) {
            return true;
        }
        if (i > 0 && path[i] == ':') {
            return true;
        }
    }
    return false;
}

// Index just past the path's first root mark (a leading separator, a pair
// of separators, or a ':'), 0 for a path without one.
size_t RootEnd(const char* path) {
    for (size_t i = 0; path[i] != 0; ++i) {
        if (IsSep(path[i])) {
            if (IsSep(path[i + 1])) {
                // A share: the server's name is part of the root.
                size_t j = i + 2;
                while (path[j] != 0 && !IsSep(path[j])) {
                    ++j;
                }
                return path[j] != 0 ? j + 1 : j;
            }
            if (i == 0) {
                return 1;
            }
        }
        if (path[i] == ':') {
            return i + 1;
        }
    }
    return 0;
}

void PutPath(TextOut& out, const char* text, size_t length, char separator) {
    for (size_t i = 0; i < length; ++i) {
        out.Put(IsSep(text[i]) ? separator : text[i]);
    }
}

}  // namespace

uint32_t relpath2full(const char* relative, const char* base, char* out, uint32_t outLength,
                      bool keepAbsolute, char separator) {
    if (relative == nullptr || base == nullptr || (out == nullptr && outLength != 0)) {
        return 0;
    }
    TextOut text(out, outLength);
    if (relative[0] == '.' && IsSep(relative[1])) {
        relative += 2;
    }
    if (keepAbsolute && IsAbsolute(relative)) {
        size_t len = std::strlen(relative);
        for (size_t i = 0; i < len; ++i) {
            text.Put(relative[i]);
        }
        return text.Length();
    }
    uint64_t n = 0;
    for (const char* p = base; *p != 0; ++p) {
        n += IsSep(*p) ? 1 : 0;
    }
    const char* rest = relative;
    while (n > 0 && *rest != 0) {
        if (IsSep(rest[0])) {
            ++rest;  // an empty component
        } else if (rest[0] == '.' && rest[1] == '.' && (rest[2] == 0 || IsSep(rest[2]))) {
            --n;
            rest += rest[2] == 0 ? 2 : 3;
        } else if (rest[0] == '.' && (rest[1] == 0 || IsSep(rest[1]))) {
            rest += rest[1] == 0 ? 1 : 2;
            break;
        } else {
            break;
        }
    }
    size_t keep = 0;
    for (uint64_t seen = 0; n > 0 && base[keep] != 0; ++keep) {
        if (IsSep(base[keep]) && ++seen == n) {
            ++keep;
            break;
        }
    }
    PutPath(text, base, keep, separator);
    PutPath(text, rest, std::strlen(rest), separator);
    return text.Length();
}

uint32_t fullpath2rel(const char* full, const char* base, char* out, uint32_t outLength,
                      bool keepAbsolute, char separator) {
    if (full == nullptr || base == nullptr || (out == nullptr && outLength != 0)) {
        return 0;
    }
    TextOut text(out, outLength);
    size_t common = 0;
    while (full[common] != 0 && base[common] != 0 &&
           (full[common] == base[common] || (IsSep(full[common]) && IsSep(base[common])))) {
        ++common;
    }
    if (keepAbsolute && (common < RootEnd(base) || common < RootEnd(full))) {
        for (const char* p = full; *p != 0; ++p) {
            text.Put(*p);
        }
        return text.Length();
    }
    size_t cut = 0;
    for (size_t i = 0; i < common; ++i) {
        if (IsSep(full[i])) {
            cut = i + 1;
        }
    }
    for (const char* p = base + cut; *p != 0; ++p) {
        if (IsSep(*p)) {
            text.Put('.');
            text.Put('.');
            text.Put(separator);
        }
    }
    PutPath(text, full + cut, std::strlen(full + cut), separator);
    return text.Length();
}

// ---- identifiers ------------------------------------------------------------------

void generate_id(uint64_t seed, void* out16) {
    if (out16 == nullptr) {
        return;
    }
    auto* out = static_cast<uint8_t*>(out16);
    size_t got = 0;
    while (got < 16) {
        ssize_t n = ::getrandom(out + got, 16 - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got == 16) {
        return;
    }
    // No system generator: a value that at least differs between calls.
    static const uint8_t kPattern[16] = {0x08, 0x11, 0x41, 0x1C, 0x64, 0x55, 0x48, 0xC8,
                                         0x80, 0x9A, 0xAF, 0xB8, 0xE6, 0x84, 0x75, 0x52};
    static uint32_t s_counter = 0;
    struct timespec ts = {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    uint32_t s = static_cast<uint32_t>(seed) + static_cast<uint32_t>(seed >> 32) +
                 static_cast<uint32_t>(ts.tv_nsec) + static_cast<uint32_t>(ts.tv_sec) +
                 ++s_counter * 0x9E3779B9u;
    for (int i = 0; i < 16; ++i) {
        out[i] = static_cast<uint8_t>(kPattern[i] ^ (s >> (8 * (i % 4))));
    }
    for (int i = 1; i < 16; ++i) {
        out[i] = static_cast<uint8_t>(out[i] + out[i - 1]);
    }
}

void id2uuid(const void* id16, GUID* out, bool native) {
    if (id16 == nullptr || out == nullptr) {
        return;
    }
    const auto* p = static_cast<const uint8_t*>(id16);
    if (native) {
        std::memcpy(out, p, 16);
        return;
    }
    out->Data1 = base::LoadBe32(p);
    out->Data2 = base::LoadBe16(p + 4);
    out->Data3 = base::LoadBe16(p + 6);
    std::memcpy(out->Data4, p + 8, 8);
}

void uuid2id(const GUID* uuid, void* id16, bool native) {
    if (uuid == nullptr || id16 == nullptr) {
        return;
    }
    auto* p = static_cast<uint8_t*>(id16);
    if (native) {
        std::memcpy(p, uuid, 16);
        return;
    }
    base::StoreBe32(p, uuid->Data1);
    base::StoreBe16(p + 4, uuid->Data2);
    base::StoreBe16(p + 6, uuid->Data3);
    std::memcpy(p + 8, uuid->Data4, 8);
}

uint32_t uuid2str(const GUID* uuid, char* out) {
    if (uuid == nullptr || out == nullptr) {
        return 0;
    }
    static const char kHex[] = "0123456789abcdef";
    char* p = out;
    auto hex = [&p](uint64_t v, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            *p++ = kHex[(v >> (4 * i)) & 0xF];
        }
    };
    hex(uuid->Data1, 8);
    *p++ = '-';
    hex(uuid->Data2, 4);
    *p++ = '-';
    hex(uuid->Data3, 4);
    *p++ = '-';
    hex(uuid->Data4[0], 2);
    hex(uuid->Data4[1], 2);
    *p++ = '-';
    for (int i = 2; i < 8; ++i) {
        hex(uuid->Data4[i], 2);
    }
    return 36;
}

bool str2uuid(const char* text, GUID* out) {
    if (text == nullptr || out == nullptr) {
        return false;
    }
    const char* p = text;
    // Up to `digits` hex digits, at least one.
    auto group = [&p](int digits, uint64_t* v) {
        *v = 0;
        int n = 0;
        while (n < digits && HexValue(*p) >= 0) {
            *v = (*v << 4) | static_cast<uint64_t>(HexValue(*p));
            ++p;
            ++n;
        }
        return n > 0;
    };
    GUID g = {};
    uint64_t v;
    if (!group(8, &v)) {
        return false;
    }
    g.Data1 = static_cast<uint32_t>(v);
    if (*p == '-') {
        ++p;
    }
    if (!group(4, &v) || *p++ != '-') {
        return false;
    }
    g.Data2 = static_cast<uint16_t>(v);
    if (!group(4, &v) || *p++ != '-') {
        return false;
    }
    g.Data3 = static_cast<uint16_t>(v);
    for (int i = 0; i < 2; ++i) {
        if (!group(2, &v)) {
            return false;
        }
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    if (*p++ != '-') {
        return false;
    }
    for (int i = 2; i < 8; ++i) {
        if (!group(2, &v)) {
            return false;
        }
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    *out = g;
    return true;
}

// ---- bitmaps ------------------------------------------------------------------------

namespace {

template <bool Be>
bool TestBit(const uint8_t* bitmap, uint64_t i) {
    uint8_t mask = Be ? static_cast<uint8_t>(0x80 >> (i & 7)) : static_cast<uint8_t>(1 << (i & 7));
    return (bitmap[i >> 3] & mask) != 0;
}

// The 64 bits from bit i (a multiple of 64) on, bit i first in the lowest
// position.
template <bool Be>
uint64_t LoadWord(const uint8_t* bitmap, uint64_t i) {
    const uint8_t* p = bitmap + (i >> 3);
    if (!Be) {
        return base::LoadLe64(p);
    }
    // Mirror the bits inside each byte, then little-endian.
    uint64_t v = base::LoadLe64(p);
    v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
    v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
    v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
    return v;
}

// Offset from start of the first bit equal to `set` in [start, start + count),
// or count.
template <bool Be>
uint64_t FindBit(const uint8_t* bitmap, uint64_t start, uint64_t count, bool set) {
    if (bitmap == nullptr) {
        return count;
    }
    uint64_t i = start;
    uint64_t end = start + count;
    if (end < start) {
        return count;
    }
    while (i < end && (i & 63) != 0) {
        if (TestBit<Be>(bitmap, i) == set) {
            return i - start;
        }
        ++i;
    }
    while (end - i >= 64) {
        uint64_t w = LoadWord<Be>(bitmap, i);
        if (!set) {
            w = ~w;
        }
        if (w != 0) {
            return i + static_cast<uint64_t>(__builtin_ctzll(w)) - start;
        }
        i += 64;
    }
    while (i < end) {
        if (TestBit<Be>(bitmap, i) == set) {
            return i - start;
        }
        ++i;
    }
    return count;
}

template <bool Be>
void FillBits(uint8_t* bitmap, uint64_t start, uint64_t count, bool set) {
    if (bitmap == nullptr || count == 0) {
        return;
    }
    uint64_t i = start;
    uint64_t end = start + count;
    auto one = [bitmap, set](uint64_t bit) {
        uint8_t mask =
            Be ? static_cast<uint8_t>(0x80 >> (bit & 7)) : static_cast<uint8_t>(1 << (bit & 7));
        if (set) {
            bitmap[bit >> 3] |= mask;
        } else {
            bitmap[bit >> 3] &= static_cast<uint8_t>(~mask);
        }
    };
    while (i < end && (i & 7) != 0) {
        one(i++);
    }
    if (end - i >= 8) {
        uint64_t bytes = (end - i) >> 3;
        std::memset(bitmap + (i >> 3), set ? 0xFF : 0x00, bytes);
        i += bytes << 3;
    }
    while (i < end) {
        one(i++);
    }
}

template <bool Be>
uint64_t CountSet(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    if (bitmap == nullptr) {
        return 0;
    }
    uint64_t i = start;
    uint64_t end = start + count;
    uint64_t n = 0;
    while (i < end && (i & 63) != 0) {
        n += TestBit<Be>(bitmap, i++) ? 1 : 0;
    }
    while (end - i >= 64) {
        // Bit order does not change a count.
        n += static_cast<uint64_t>(__builtin_popcountll(base::LoadLe64(bitmap + (i >> 3))));
        i += 64;
    }
    while (i < end) {
        n += TestBit<Be>(bitmap, i++) ? 1 : 0;
    }
    return n;
}

template <bool Be>
uint64_t TailFree(const uint8_t* bitmap, uint64_t bits) {
    if (bitmap == nullptr) {
        return 0;
    }
    uint64_t i = bits;
    while (i > 0 && (i & 7) != 0) {
        if (TestBit<Be>(bitmap, i - 1)) {
            return bits - i;
        }
        --i;
    }
    while (i >= 8 && bitmap[(i >> 3) - 1] == 0) {
        i -= 8;
    }
    while (i > 0 && !TestBit<Be>(bitmap, i - 1)) {
        --i;
    }
    return bits - i;
}

// First run of `length` clear bits starting in [from, to) and ending by to.
template <bool Be>
uint64_t FindRun(const uint8_t* bitmap, uint64_t from, uint64_t to, uint64_t length) {
    uint64_t pos = from;
    while (pos < to && to - pos >= length) {
        uint64_t f = pos + FindBit<Be>(bitmap, pos, to - pos, false);
        if (f >= to || to - f < length) {
            return kNoBits;
        }
        uint64_t used = FindBit<Be>(bitmap, f, length, true);
        if (used == length) {
            return f;
        }
        pos = f + used + 1;
    }
    return kNoBits;
}

template <bool Be>
uint64_t FindClear(const uint8_t* bitmap, uint64_t totalBits, uint64_t hint, uint64_t length,
                   bool noWrap) {
    if (bitmap == nullptr || length == 0 || length > totalBits) {
        return kNoBits;
    }
    if (hint >= totalBits) {
        hint = 0;
    }
    uint64_t found = FindRun<Be>(bitmap, hint, totalBits, length);
    if (found != kNoBits || hint == 0 || noWrap) {
        return found;
    }
    // The second pass looks only at runs that start before the hint.
    uint64_t bytes = length < 2 ? hint / 8 : hint / 8 + (length - 2) / 8 + 2;
    uint64_t limit = bytes * 8 < totalBits ? bytes * 8 : totalBits;
    if (limit > hint - 1 + length) {
        limit = hint - 1 + length;
    }
    return FindRun<Be>(bitmap, 0, limit, length);
}

}  // namespace

void SetBits(uint8_t* bitmap, uint64_t start, uint64_t count, api::IMemoryManager*) {
    FillBits<false>(bitmap, start, count, true);
}
void ClearBits(uint8_t* bitmap, uint64_t start, uint64_t count, api::IMemoryManager*) {
    FillBits<false>(bitmap, start, count, false);
}
bool AreBitsClear(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    return FindBit<false>(bitmap, start, count, true) == count;
}
uint64_t GetFreeBitPos(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    return FindBit<false>(bitmap, start, count, false);
}
uint64_t GetUsedBitPos(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    return FindBit<false>(bitmap, start, count, true);
}
uint64_t GetTailFree(const uint8_t* bitmap, uint64_t bits) {
    return TailFree<false>(bitmap, bits);
}
uint64_t GetNumberOfSetBits(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    return CountSet<false>(bitmap, start, count);
}
uint64_t FindClearBits(uint8_t* bitmap, uint64_t totalBits, uint64_t hint, uint64_t length,
                       bool noWrap) {
    return FindClear<false>(bitmap, totalBits, hint, length, noWrap);
}

void SetBitsBe(uint8_t* bitmap, uint64_t start, uint64_t count, api::IMemoryManager*) {
    FillBits<true>(bitmap, start, count, true);
}
void ClearBitsBe(uint8_t* bitmap, uint64_t start, uint64_t count, api::IMemoryManager*) {
    FillBits<true>(bitmap, start, count, false);
}
bool AreBitsClearBe(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    return FindBit<true>(bitmap, start, count, true) == count;
}
bool AreBitsClearBeSlow(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    if (bitmap == nullptr) {
        return true;
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (TestBit<true>(bitmap, start + i)) {
            return false;
        }
    }
    return true;
}
bool AreBitsSetBeSlow(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    if (bitmap == nullptr) {
        return count == 0;
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (!TestBit<true>(bitmap, start + i)) {
            return false;
        }
    }
    return true;
}
uint64_t GetFreeBitPosBe(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    return FindBit<true>(bitmap, start, count, false);
}
uint64_t GetUsedBitPosBe(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    return FindBit<true>(bitmap, start, count, true);
}
uint64_t GetTailFreeBe(const uint8_t* bitmap, uint64_t bits) {
    return TailFree<true>(bitmap, bits);
}
uint64_t GetNumberOfSetBitsBe(const uint8_t* bitmap, uint64_t start, uint64_t count) {
    return CountSet<true>(bitmap, start, count);
}
uint64_t FindClearBitsBe(uint8_t* bitmap, uint64_t totalBits, uint64_t hint, uint64_t length,
                         bool noWrap) {
    return FindClear<true>(bitmap, totalBits, hint, length, noWrap);
}

// ---- block-record checksums ------------------------------------------------------------

namespace {

Result BlockHash(BlockHashFn hash, void* context, const void* data, uint64_t length,
                 uint32_t* crc) {
    if (hash == nullptr) {
        *crc = FastCrc32(data, static_cast<size_t>(length), 0);
        return api::kOk;
    }
    return hash(context, data, length, crc);
}

// The payload length, when the record holds it whole.
bool PayloadLength(const uint8_t* record, size_t recordSize, uint32_t* length) {
    if (record == nullptr || recordSize < kBlockFrameSize) {
        return false;
    }
    *length = base::LoadLe32(record + 16);
    return *length <= recordSize - kBlockFrameSize;
}

}  // namespace

Result CalcBlockCrc(BlockHashFn hash, void* context, void* record, size_t recordSize,
                    bool withPayload) {
    auto* r = static_cast<uint8_t*>(record);
    uint32_t length = 0;
    if (!PayloadLength(r, recordSize, &length)) {
        return api::kErrInvalid;
    }
    uint32_t header = 0;
    Result res = BlockHash(hash, context, r, 24, &header);
    if (res != api::kOk) {
        return res;
    }
    uint32_t payload = 0;
    if (withPayload) {
        res = BlockHash(hash, context, r + kBlockFrameSize, length, &payload);
        if (res != api::kOk) {
            return res;
        }
    }
    base::StoreLe32(r + 24, header);
    base::StoreLe32(r + 28, payload);
    return api::kOk;
}

bool CheckBlockCrc(BlockHashFn hash, void* context, const void* record, size_t recordSize,
                   bool withPayload) {
    const auto* r = static_cast<const uint8_t*>(record);
    uint32_t length = 0;
    if (!PayloadLength(r, recordSize, &length)) {
        return false;
    }
    uint32_t stored = base::LoadLe32(r + 24);
    uint32_t crc = 0;
    if (stored != 0 && (BlockHash(hash, context, r, 24, &crc) != api::kOk || crc != stored)) {
        return false;
    }
    stored = base::LoadLe32(r + 28);
    if (withPayload && stored != 0 &&
        (BlockHash(hash, context, r + kBlockFrameSize, length, &crc) != api::kOk ||
         crc != stored)) {
        return false;
    }
    return true;
}

}  // namespace imagemgm

// ---- CRC-32 ------------------------------------------------------------------------------

namespace {

uint32_t Bytewise(const uint32_t* t, const uint8_t* p, size_t n, uint32_t reg) {
    for (size_t i = 0; i < n; ++i) {
        reg = (reg >> 8) ^ t[(reg ^ p[i]) & 0xFF];
    }
    return reg;
}

}  // namespace

void Crc32Calculator::GenerateCrc32Table(uint32_t polynomial, uint32_t table[256]) {
    if (table == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int k = 0; k < 8; ++k) {
            v = (v & 1) != 0 ? (v >> 1) ^ polynomial : v >> 1;
        }
        table[i] = v;
    }
}

uint32_t Crc32Calculator::CalculateChecksum(const uint32_t* table, const void* data, size_t length,
                                            uint32_t crc) {
    if (table == nullptr || data == nullptr) {
        return crc;
    }
    return ~Bytewise(table, static_cast<const uint8_t*>(data), length, ~crc);
}

uint32_t Crc32Calculator::CalculateChecksum(const uint32_t* table, const void* data, size_t length,
                                            const void* skip, size_t skipLength, uint32_t crc) {
    if (table == nullptr || data == nullptr) {
        return crc;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    auto from = reinterpret_cast<uintptr_t>(skip);
    uint32_t reg = ~crc;
    for (size_t i = 0; i < length; ++i) {
        uintptr_t at = reinterpret_cast<uintptr_t>(p + i);
        uint8_t b = (skip != nullptr && at >= from && at - from < skipLength) ? 0 : p[i];
        reg = (reg >> 8) ^ table[(reg ^ b) & 0xFF];
    }
    return ~reg;
}

const uint32_t* GetCrcTable() {
    return base::Crc32Tables().t[0];
}

uint32_t FastCrc32(const void* data, size_t length, uint32_t crc) {
    if (data == nullptr || length == 0) {
        return crc;
    }
    return base::Crc32(crc, data, length);
}

bool CheckSectorSize(uint32_t bytes) {
    return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096;
}

bool CheckBlockSize(uint32_t bytes) {
    return bytes >= 4096 && bytes <= (16u << 20) && (bytes & (bytes - 1)) == 0;
}
