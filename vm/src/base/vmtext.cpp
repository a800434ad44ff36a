// Text, number, GUID, UTF-8/UTF-16 and path functions of the writers, with
// their own null and termination rules: invalid input gives a neutral
// result, never a fault.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vm/src/base/vmbase.h"

namespace VM {

namespace {

// Converts strings, numbers, GUIDs, UTF-8 and UTF-16 text and paths without keeping state between
// calls. The number, encoding and path functions that fill a caller's buffer return the length
// written and add no terminating NUL; callers such as XMLBaseEntry::SetNumber add it themselves.
// AppendString and GuidToStr instead allocate a terminated string from the memory manager. The two
// path conversions send their output through Out, which counts or truncates. s_Empty is the shared
// empty string of AppendString, and FreeString knows it by its address.
char s_Empty[1] = {'\0'};

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

bool IsDriveLetter(const char* p) {
    return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Value of a digit in the base, or -1.
int DigitValue(char c, uint32_t base) {
    int v = -1;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    }
    // Letters are read as hexadecimal first and judged against the base afterwards: 'a' gives 10
    // in base 16 but -1 in base 10, and '9' gives -1 in base 8.
    return v >= 0 && static_cast<uint32_t>(v) < base ? v : -1;
}

// Writes c at out[n] when it is below the limit; every rule of the path
// functions writes through here.
struct Out {
    char* buffer;
    uint32_t limit;
    uint32_t n = 0;
    void Put(char c) {
        // Without a buffer the limit is ignored, so n becomes the full length. With one, n stops
        // at the limit and the rest is dropped, so a result equal to the limit may be a truncated
        // one.
        if (buffer == nullptr) {
            ++n;
        } else if (n < limit) {
            buffer[n++] = c;
        }
    }
};

uint32_t CopyUnchanged(const char* path, char* buffer, uint32_t length) {
    Out out{buffer, length};
    for (const char* p = path; *p != '\0'; ++p) {
        out.Put(*p);
    }
    return out.n;
}

// The count in done carries over from getrandom to the device, so bytes already obtained are kept
// and only the rest is read. Interrupted calls are repeated. On false the buffer may be partly
// filled.
bool FillRandom(void* data, size_t length) {
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(p + done, length - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (done == length) {
        return true;
    }
    // Kernels without the call.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    while (done < length) {
        ssize_t n = read(fd, p + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    return done == length;
}

}  // namespace

uint32_t Strlen(const char* text) {
    return text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text));
}

// The result is unsigned: "less" is 0xFFFFFFFF, not a negative number, so test it against 0 or 1
// and never with < 0. A null on either side also gives 0xFFFFFFFF, which means that two nulls do
// not count as equal.
uint32_t Strcmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return 0xFFFFFFFF;
    }
    for (;; ++a, ++b) {
        auto x = static_cast<unsigned char>(*a);
        auto y = static_cast<unsigned char>(*b);
        if (x != y) {
            return x > y ? 1 : 0xFFFFFFFF;
        }
        if (x == 0) {
            return 0;
        }
    }
}

// Unlike Strcmp, a null argument gives 0 here, the same answer as equal text, so a caller that may
// hold null has to check before.
int Strncmp(const char* a, const char* b, uint32_t n) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x > y ? 1 : -1;
        }
        if (x == 0) {
            return 0;
        }
    }
    return 0;
}

// The caller guarantees room for the source and its NUL, and that the two ranges do not overlap.
void Strcpy(char* destination, const char* source) {
    if (destination == nullptr || source == nullptr) {
        return;
    }
    std::memcpy(destination, source, std::strlen(source) + 1);
}

// Neither pads nor terminates: copying "ab" over "wxyz" leaves "abyz". The caller ends the string.
char* Strncpy(char* destination, const char* source, uint32_t n) {
    if (destination == nullptr || source == nullptr || n == 0) {
        return destination;
    }
    for (uint32_t i = 0; i < n && source[i] != '\0'; ++i) {
        destination[i] = source[i];
    }
    return destination;
}

bool IsASCII(const char* text) {
    if (text == nullptr) {
        return true;
    }
    for (; *text != '\0'; ++text) {
        if (static_cast<unsigned char>(*text) >= 0x80) {
            return false;
        }
    }
    return true;
}

void ReplaceChars(char* buffer, uint32_t n, char from, char to) {
    if (buffer == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < n && buffer[i] != '\0'; ++i) {
        if (buffer[i] == from) {
            buffer[i] = to;
        }
    }
}

// Mind the argument order: middle comes before first, yet the result is first + middle + last, so
// middle "b", first "a" and last "c" give "abc". A null part or three empty ones give s_Empty; a
// null result means that there was no memory.
char* AppendString(api::IMemoryManager* memory, const char* middle, const char* first,
                   const char* last) {
    if (middle == nullptr || first == nullptr || last == nullptr) {
        return s_Empty;
    }
    size_t a = std::strlen(first);
    size_t b = std::strlen(middle);
    size_t c = std::strlen(last);
    if (a + b + c == 0) {
        return s_Empty;
    }
    if (memory == nullptr) {
        return nullptr;
    }
    auto* text = static_cast<char*>(memory->Malloc(a + b + c + 1, uint32_t{0}));
    if (text == nullptr) {
        return nullptr;
    }
    std::memcpy(text, first, a);
    std::memcpy(text + a, middle, b);
    std::memcpy(text + a + b, last, c);
    text[a + b + c] = '\0';
    return text;
}

// s_Empty is static and did not come from the manager, so it must not reach Free. Strings from
// AppendString therefore go back through here.
void FreeString(api::IMemoryManager* memory, char* text) {
    if (memory != nullptr && text != nullptr && text != s_Empty) {
        memory->Free(text);
    }
}

// Only a loses its prefix: "x:Item" matches "Item" when ignorePrefix is set, but "Item" does not
// match "x:Item".
bool CompareXMLNames(const char* a, const char* b, bool ignorePrefix) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    if (Strcmp(a, b) == 0) {
        return true;
    }
    if (!ignorePrefix) {
        return false;
    }
    const char* colon = std::strchr(a, ':');
    return colon != nullptr && Strcmp(colon + 1, b) == 0;
}

uint32_t Num2Str(uint64_t value, char* buffer, uint32_t length, uint32_t minDigits, uint32_t base,
                 bool upper) {
    if (buffer == nullptr) {
        return 0;
    }
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[64];
    uint32_t n = 0;
    // An unsupported base prints the value as 0 in base 10, so the division below never meets a
    // base of 0.
    if (base != 8 && base != 10 && base != 16) {
        value = 0;
        base = 10;
    }
    // The digits come out lowest first. The test stands at the end so that 0 still yields one
    // digit.
    do {
        digits[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    uint32_t total = n > minDigits ? n : minDigits;
    // All or nothing: a number that does not fit leaves the buffer untouched and returns 0.
    if (total > length) {
        return 0;
    }
    // Value 10 in base 16 with minDigits 4 has one digit, so three zeros go in front and the
    // result is "000A" with upper set.
    uint32_t pad = total - n;
    for (uint32_t i = 0; i < pad; ++i) {
        buffer[i] = '0';
    }
    for (uint32_t i = 0; i < n; ++i) {
        buffer[pad + i] = digits[n - 1 - i];
    }
    return total;
}

// Reads the leading digits and returns how many there were; "12ab" in base 10 gives 2 and the
// value 12. width is the size of the target number in bytes. Text without digits, an unsupported
// base or width and a value too large for the width all return 0 with the value 0, while the text
// "0" returns 1.
uint32_t Str2Num(const char* text, uint32_t maxLength, uint64_t* out, uint32_t base,
                 uint32_t width) {
    static const char* const kDecimalMax[9] = {nullptr, "255",        "65535",
                                               nullptr, "4294967295", nullptr,
                                               nullptr, nullptr,      "18446744073709551615"};
    static const char* const kOctalMax[9] = {nullptr, "377",         "177777",
                                             nullptr, "37777777777", nullptr,
                                             nullptr, nullptr,       "1777777777777777777777"};
    uint64_t scratch = 0;
    uint64_t& value = out != nullptr ? *out : scratch;
    value = 0;
    if (text == nullptr || maxLength == 0) {
        return 0;
    }
    const char* limit = nullptr;
    uint32_t maxDigits = 0;
    if (base == 8 || base == 10) {
        if (width != 1 && width != 2 && width != 4 && width != 8) {
            return 0;
        }
        limit = (base == 10 ? kDecimalMax : kOctalMax)[width];
        maxDigits = Strlen(limit);
    } else if (base == 16) {
        // Two hexadecimal digits fill a byte exactly, so the digit count alone keeps the value in
        // range and no limit string is needed.
        maxDigits = width >= 8 ? 16 : 2 * width;
    } else {
        return 0;
    }
    uint32_t n = 0;
    while (n < maxLength && DigitValue(text[n], base) >= 0) {
        // Leading zeros count as digits, so "0255" is refused for width 1 although its value would
        // fit.
        if (n == maxDigits) {
            value = 0;
            return 0;
        }
        ++n;
    }
    // Digit strings of equal length order like the numbers they spell, so this finds an overflow
    // before any arithmetic: for width 1 "256" is above "255" and is refused, while a shorter text
    // always fits.
    if (limit != nullptr && n == maxDigits && std::memcmp(text, limit, n) > 0) {
        return 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        value = value * base + static_cast<uint64_t>(DigitValue(text[i], base));
    }
    return n;
}

Result GenerateUuid(_GUID* guid) {
    if (guid == nullptr) {
        return kErrInvalidArg;
    }
    uint8_t bytes[16];
    if (!FillRandom(bytes, sizeof(bytes))) {
        return kErrInvalidArg;
    }
    // Version and variant are set after loading, on the fields themselves: a random Data3 of
    // 0xABCD becomes 0x4BCD.
    base::LoadGuid(bytes, guid);
    // RFC 4122: version 4, variant 10.
    guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);
    // The top two bits become 10 and the other six stay random, so 0xFF turns into 0xBF.
    guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);
    return kOk;
}

// Needs room for 38 characters. The closing brace goes to index 37, right after the 36 characters
// of the GUID, and no NUL follows it.
uint32_t Uuid2Str(const _GUID* guid, char* buffer) {
    if (guid == nullptr || buffer == nullptr) {
        return 0;
    }
    buffer[0] = '{';
    base::FormatGuid(*guid, buffer + 1, false);
    buffer[37] = '}';
    return 38;
}

char* GuidToStr(api::IMemoryManager* memory, const _GUID* guid, const char* prefix,
                const char* suffix) {
    if (memory == nullptr || guid == nullptr) {
        return nullptr;
    }
    constexpr uint32_t kRoom = 128;
    auto* text = static_cast<char*>(memory->Malloc(kRoom, uint32_t{0}));
    if (text == nullptr) {
        return nullptr;
    }
    char id[base::kGuidTextLength];
    base::FormatGuid(*guid, id, false);
    uint32_t n = 0;
    auto put = [&](const char* p, size_t length) {
        // The block has a fixed size, so a long prefix or suffix is cut at 127 characters in all,
        // which leaves the last byte for the NUL.
        for (size_t i = 0; i < length && n < kRoom - 1; ++i) {
            text[n++] = p[i];
        }
    };
    put(prefix != nullptr ? prefix : "", Strlen(prefix));
    put(id, sizeof(id));
    put(suffix != nullptr ? suffix : "", Strlen(suffix));
    text[n] = '\0';
    return text;
}

// With a null out the capacity is ignored and only the units are counted, which is how callers
// size their buffer before the real conversion. The last parameter is not used.
uint32_t UTF8ToUTF16(const char* text, uint32_t length, uint16_t* out, uint32_t capacity,
                     uint32_t) {
    if (text == nullptr) {
        return 0;
    }
    auto* p = reinterpret_cast<const uint8_t*>(text);
    uint32_t i = 0;
    uint32_t n = 0;
    while (i < length && p[i] != 0) {
        uint8_t lead = p[i];
        uint32_t size = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A sequence cut off by length ends the conversion, so text handed over in pieces has to
        // be split between characters, never inside one.
        if (size > length - i) {
            break;
        }
        // A NUL inside a sequence ends the text: nothing past it is read.
        bool cut = false;
        for (uint32_t k = 1; k < size; ++k) {
            cut = cut || p[i + k] == 0;
        }
        if (cut) {
            break;
        }
        uint32_t cp;
        switch (size) {
            case 1:
                cp = lead;
                break;
            case 2:
                cp = ((lead & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
                break;
            case 3:
                cp = ((lead & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
                break;
            default:
                cp = ((lead & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) |
                     ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
                // F4 90 80 80 decodes to 0x110000, which no surrogate pair can express, so U+FFFD
                // takes its place.
                if (cp > 0x10FFFF) {
                    cp = 0xFFFD;
                }
                break;
        }
        uint32_t units = cp >= 0x10000 ? 2 : 1;
        if (out != nullptr) {
            // A pair that does not fit whole is left out, so the output never ends with half of
            // one.
            if (units > capacity - n || n > capacity) {
                break;
            }
            if (units == 2) {
                // For U+1F600 the rest after 0x10000 is 0xF600: its upper ten bits 0x3D give D83D
                // and its lower ten bits 0x200 give DE00.
                out[n] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
                out[n + 1] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out[n] = static_cast<uint16_t>(cp);
            }
        }
        n += units;
        i += size;
    }
    return n;
}

uint32_t UTF16ToUTF8(const uint16_t* units, uint32_t count, char* out, uint32_t capacity,
                     uint32_t) {
    if (units == nullptr) {
        return 0;
    }
    uint32_t i = 0;
    uint32_t n = 0;
    while (i < count && units[i] != 0) {
        uint32_t u = units[i];
        uint32_t take = 1;
        uint32_t cp = u;
        // A pair is joined only when both halves lie within count: D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600, and both units are consumed.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            take = 2;
        }
        uint8_t bytes[4];
        uint32_t size;
        if (cp < 0x80) {
            bytes[0] = static_cast<uint8_t>(cp);
            size = 1;
        } else if (cp < 0x800) {
            bytes[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
            bytes[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            size = 2;
        } else if (cp < 0x10000) {
            bytes[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
            bytes[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            size = 3;
        } else {
            bytes[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            size = 4;
        }
        if (out != nullptr) {
            if (n > capacity || size > capacity - n) {
                break;
            }
            std::memcpy(out + n, bytes, size);
        }
        n += size;
        i += take;
    }
    return n;
}

// Both results point into path, so they live as long as it does. For "a.b/file" the name is "file"
// and the extension is the empty end of the text, since only dots after the last separator count;
// "x.tar.gz" gives "gz". Either output may be null.
void ParsePath(const char* path, const char** name, const char** extension) {
    if (path == nullptr) {
        if (name != nullptr) {
            *name = nullptr;
        }
        if (extension != nullptr) {
            *extension = nullptr;
        }
        return;
    }
    const char* start = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (IsSeparator(*p)) {
            start = p + 1;
        }
    }
    const char* dot = nullptr;
    const char* p = start;
    for (; *p != '\0'; ++p) {
        if (*p == '.') {
            dot = p;
        }
    }
    if (name != nullptr) {
        *name = start;
    }
    if (extension != nullptr) {
        *extension = dot != nullptr ? dot + 1 : p;
    }
}

// The last component of base is taken as a file name, not a folder. For path "C:\a\b\f" and base
// "C:\a\c\x" the common part is "C:\a\", one separator is left in base, and the result is
// "..\b\f".
uint32_t FullPathToRelative(const char* path, const char* base, char* buffer, uint32_t length,
                            bool checkAbsolute, char separator) {
    if (path == nullptr || base == nullptr || (buffer == nullptr && length != 0)) {
        return 0;
    }
    // Between two drives, or to a network path, no relative form exists, so the path is copied as
    // it stands, separators included.
    if (checkAbsolute) {
        bool unc = IsSeparator(path[0]) && IsSeparator(path[1]);
        bool otherDrive =
            IsDriveLetter(path) && !(IsDriveLetter(base) && Lower(path[0]) == Lower(base[0]));
        if (unc || otherDrive) {
            return CopyUnchanged(path, buffer, length);
        }
    }
    uint32_t common = 0;
    for (uint32_t i = 0; path[i] != '\0' && base[i] != '\0'; ++i) {
        bool bothSeparators = IsSeparator(path[i]) && IsSeparator(base[i]);
        if (path[i] != base[i] && !bothSeparators) {
            break;
        }
        // The common part grows only at a separator: "C:\ab\x" and "C:\ac\y" share "C:\", not
        // "C:\a", which is no folder.
        if (bothSeparators) {
            common = i + 1;
        }
    }
    Out out{buffer, length};
    for (const char* p = base + common; *p != '\0'; ++p) {
        if (IsSeparator(*p)) {
            out.Put('.');
            out.Put('.');
            out.Put(separator);
        }
    }
    for (const char* p = path + common; *p != '\0'; ++p) {
        out.Put(IsSeparator(*p) ? separator : *p);
    }
    return out.n;
}

// The reverse of FullPathToRelative: "..\b\f" against "C:\a\c\x" starts with three levels, drops
// one for "..", copies "C:\a\" and appends the rest, giving "C:\a\b\f".
uint32_t RelativePathToFull(const char* relative, const char* base, char* buffer, uint32_t length,
                            bool checkAbsolute, char separator) {
    if (relative == nullptr || base == nullptr || (buffer == nullptr && length != 0)) {
        return 0;
    }
    if (checkAbsolute) {
        bool unc = IsSeparator(relative[0]) && IsSeparator(relative[1]);
        bool rooted = IsSeparator(relative[0]) && relative[1] == ':';
        if (unc || rooted || IsDriveLetter(relative)) {
            return CopyUnchanged(relative, buffer, length);
        }
    }
    uint32_t levels = 0;
    for (const char* p = base; *p != '\0'; ++p) {
        levels += IsSeparator(*p) ? 1 : 0;
    }
    const char* rest = relative;
    for (;;) {
        if (rest[0] == '.' && rest[1] == '.' && (IsSeparator(rest[2]) || rest[2] == '\0')) {
            // More ".." than base has levels stops at 0, and then nothing of base is used.
            levels = levels > 0 ? levels - 1 : 0;
            rest += rest[2] == '\0' ? 2 : 3;
        } else if (rest[0] == '.' && IsSeparator(rest[1])) {
            rest += 2;
        } else {
            break;
        }
    }
    Out out{buffer, length};
    uint32_t seen = 0;
    // Copying ends with the separator that completes the last level, so the file name at the end
    // of base is dropped.
    for (const char* p = base; *p != '\0' && seen < levels; ++p) {
        if (IsSeparator(*p)) {
            ++seen;
            out.Put(separator);
        } else {
            out.Put(*p);
        }
    }
    for (const char* p = rest; *p != '\0'; ++p) {
        out.Put(IsSeparator(*p) ? separator : *p);
    }
    return out.n;
}

// Returns the length whether or not there is a buffer, and replaces characters one for one, so the
// length never changes: "a/b" becomes "a_b".
uint32_t SafeFileName(const char* name, uint32_t length, char* buffer) {
    if (name == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    // Stays true only for a name made of dots alone. Such a name, like "..", would mean a folder,
    // so it is replaced in full and becomes "__"; "a.b" keeps its dot.
    bool dots = true;
    for (; n < length && name[n] != '\0'; ++n) {
        dots = dots && name[n] == '.';
    }
    if (buffer != nullptr) {
        for (uint32_t i = 0; i < n; ++i) {
            auto c = static_cast<unsigned char>(name[i]);
            bool bad = IsSeparator(name[i]) || c < 0x20 || c == 0x7F || dots;
            buffer[i] = bad ? '_' : name[i];
        }
    }
    return n;
}

}  // namespace VM
