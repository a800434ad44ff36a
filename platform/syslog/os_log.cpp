#include "syslog/os_log.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "cf/cf_string.h"
#include "syslog/syslog.h"

struct plat::os_log_s {
    std::string prefix;  // "[subsystem:category] ", empty for the default handle
};

namespace plat {

namespace {

std::mutex g_handlesMutex;

// One conversion of a printf format with its value.
template <class T>
std::string FormatOne(const std::string& conversion, T value) {
    int n = std::snprintf(nullptr, 0, conversion.c_str(), value);
    if (n <= 0) {
        return {};
    }
    std::string out(size_t(n), '\0');
    std::snprintf(out.data(), out.size() + 1, conversion.c_str(), value);
    return out;
}

std::string Describe(const void* object) {
    if (!object) {
        return "(null)";
    }
    CFStringRef text = CFCopyDescription(object);
    if (!text) {
        return "(null)";
    }
    std::string out;
    if (const char* p = CFStringGetCStringPtr(text, kCFStringEncodingUTF8)) {
        out = p;
    } else {
        CFIndex size =
            CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
        std::string buf(size_t(size), '\0');
        if (CFStringGetCString(text, buf.data(), size, kCFStringEncodingUTF8)) {
            out = buf.c_str();
        }
    }
    CFRelease(text);
    return out;
}

enum class Length { kNone, kHH, kH, kL, kLL, kJ, kZ, kT, kLongDouble };

struct Annotations {
    bool isPublic = false;
    bool isPrivate = false;
    bool isErrno = false;
    bool isBool = false;      // "true"/"false"
    bool isObjcBool = false;  // "YES"/"NO"
};

Annotations ParseAnnotations(const char* begin, const char* end) {
    Annotations a;
    while (begin < end) {
        const char* comma = static_cast<const char*>(std::memchr(begin, ',', size_t(end - begin)));
        const char* stop = comma ? comma : end;
        while (begin < stop && *begin == ' ') {
            ++begin;
        }
        std::string word(begin, stop);
        while (!word.empty() && word.back() == ' ') {
            word.pop_back();
        }
        if (word == "public") {
            a.isPublic = true;
        } else if (word == "private" || word == "sensitive") {
            a.isPrivate = true;
        } else if (word == "darwin.errno" || word == "errno") {
            a.isErrno = true;
        } else if (word == "bool") {
            a.isBool = true;
        } else if (word == "BOOL") {
            a.isObjcBool = true;
        }
        begin = comma ? comma + 1 : end;
    }
    return a;
}

// The level SIMMAC_OS_LOG_LEVEL leaves on, as the lowest type that is on:
// info and debug rank below default here.
int Threshold() {
    const char* v = std::getenv("SIMMAC_OS_LOG_LEVEL");
    if (!v || !*v || std::strcmp(v, "default") == 0) {
        return 2;
    }
    if (std::strcmp(v, "debug") == 0) {
        return 0;
    }
    if (std::strcmp(v, "info") == 0) {
        return 1;
    }
    if (std::strcmp(v, "error") == 0) {
        return 3;
    }
    if (std::strcmp(v, "off") == 0) {
        return 5;
    }
    return 2;
}

// As the system's private_data mode: private arguments written as they are.
bool ShowPrivateData() {
    const char* v = std::getenv("SIMMAC_OS_LOG_PRIVATE_DATA");
    return v && std::strcmp(v, "on") == 0;
}

int Rank(os_log_type_t type) {
    switch (type) {
        case OS_LOG_TYPE_DEBUG:
            return 0;
        case OS_LOG_TYPE_INFO:
            return 1;
        case OS_LOG_TYPE_ERROR:
            return 3;
        case OS_LOG_TYPE_FAULT:
            return 4;
        default:
            return 2;
    }
}

int Priority(os_log_type_t type) {
    switch (type) {
        case OS_LOG_TYPE_DEBUG:
            return LOG_DEBUG;
        case OS_LOG_TYPE_INFO:
            return LOG_INFO;
        case OS_LOG_TYPE_ERROR:
            return LOG_ERR;
        case OS_LOG_TYPE_FAULT:
            return LOG_CRIT;
        default:
            return LOG_NOTICE;
    }
}

}  // namespace

os_log_t os_log_default() {
    static os_log_s handle;
    return &handle;
}

os_log_t os_log_create(const char* subsystem, const char* category) {
    static std::map<std::pair<std::string, std::string>, std::unique_ptr<os_log_s>> handles;
    std::pair<std::string, std::string> key(subsystem ? subsystem : "", category ? category : "");
    std::lock_guard lock(g_handlesMutex);
    auto& slot = handles[key];
    if (!slot) {
        slot = std::make_unique<os_log_s>();
        slot->prefix = "[" + key.first + ":" + key.second + "] ";
    }
    return slot.get();
}

bool os_log_type_enabled(os_log_t log, os_log_type_t type) {
    (void)log;
    return Rank(type) >= Threshold();
}

void os_log_with_type_v(os_log_t log, os_log_type_t type, const char* format, va_list args) {
    const int saved = errno;
    if (!format || !os_log_type_enabled(log, type)) {
        return;
    }
    std::string text = os_log_detail::Render(format, args);
    system_log::Append(Priority(type), (log ? log->prefix : std::string()) + text);
    errno = saved;
}

void os_log_with_type_f(os_log_t log, os_log_type_t type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    os_log_with_type_v(log, type, format, args);
    va_end(args);
}

namespace os_log_detail {

std::string Render(const char* format, va_list args) {
    std::string out;
    va_list ap;
    va_copy(ap, args);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        Annotations notes;
        if (*p == '{') {
            const char* close = std::strchr(p, '}');
            if (!close) {
                out.append(start);  // unclosed annotation: the rest as it stands
                break;
            }
            notes = ParseAnnotations(p + 1, close);
            p = close + 1;
        }
        std::string flags;
        while (*p && std::strchr("-+ #0'", *p)) {
            flags += *p++;
        }
        // A '*' takes its argument only once the conversion is known to be
        // one: an unknown one stands as it is and takes none.
        bool widthStar = false, precisionStar = false;
        std::string width, precision;
        if (*p == '*') {
            widthStar = true;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                width += *p++;
            }
        }
        if (*p == '.') {
            ++p;
            precision = ".";
            if (*p == '*') {
                precisionStar = true;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    precision += *p++;
                }
            }
        }
        Length length = Length::kNone;
        if (p[0] == 'h' && p[1] == 'h') {
            length = Length::kHH, p += 2;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = Length::kLL, p += 2;
        } else if (*p == 'h') {
            length = Length::kH, ++p;
        } else if (*p == 'l') {
            length = Length::kL, ++p;
        } else if (*p == 'q') {
            length = Length::kLL, ++p;
        } else if (*p == 'j') {
            length = Length::kJ, ++p;
        } else if (*p == 'z') {
            length = Length::kZ, ++p;
        } else if (*p == 't') {
            length = Length::kT, ++p;
        } else if (*p == 'L') {
            length = Length::kLongDouble, ++p;
        }
        const char conv = *p;
        if (!conv) {
            out.append(start);
            break;
        }
        ++p;
        if (!std::strchr("diouxXceEfFgGaAs@pn", conv)) {
            out.append(start, p);  // unknown conversion: as it stands, no argument taken
            continue;
        }
        std::string conversion = "%" + flags;
        if (widthStar) {
            conversion += std::to_string(va_arg(ap, int));
        } else {
            conversion += width;
        }
        if (precisionStar) {
            const int value = va_arg(ap, int);
            if (value >= 0) {  // a negative precision counts as none
                conversion += "." + std::to_string(value);
            }
        } else {
            conversion += precision;
        }
        std::string piece;
        bool textual = false;  // strings and objects are private unless public
        switch (conv) {
            case 'd':
            case 'i': {
                long long v;
                switch (length) {
                    case Length::kL:
                        v = va_arg(ap, long);
                        break;
                    case Length::kLL:
                        v = va_arg(ap, long long);
                        break;
                    case Length::kJ:
                        v = va_arg(ap, intmax_t);
                        break;
                    case Length::kZ:
                        v = va_arg(ap, ssize_t);
                        break;
                    case Length::kT:
                        v = va_arg(ap, ptrdiff_t);
                        break;
                    case Length::kHH:
                        v = static_cast<signed char>(va_arg(ap, int));
                        break;
                    case Length::kH:
                        v = static_cast<short>(va_arg(ap, int));
                        break;
                    default:
                        v = va_arg(ap, int);
                        break;
                }
                if (notes.isErrno) {
                    piece = "[" + std::to_string(v) + ": " + std::strerror(int(v)) + "]";
                } else if (notes.isBool) {
                    piece = v ? "true" : "false";
                } else if (notes.isObjcBool) {
                    piece = v ? "YES" : "NO";
                } else {
                    piece = FormatOne(conversion + "ll" + conv, v);
                }
                break;
            }
            case 'o':
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long v;
                switch (length) {
                    case Length::kL:
                        v = va_arg(ap, unsigned long);
                        break;
                    case Length::kLL:
                        v = va_arg(ap, unsigned long long);
                        break;
                    case Length::kJ:
                        v = va_arg(ap, uintmax_t);
                        break;
                    case Length::kZ:
                        v = va_arg(ap, size_t);
                        break;
                    case Length::kT:
                        v = static_cast<unsigned long long>(va_arg(ap, ptrdiff_t));
                        break;
                    case Length::kHH:
                        v = static_cast<unsigned char>(va_arg(ap, unsigned));
                        break;
                    case Length::kH:
                        v = static_cast<unsigned short>(va_arg(ap, unsigned));
                        break;
                    default:
                        v = va_arg(ap, unsigned);
                        break;
                }
                if (notes.isBool) {
                    piece = v ? "true" : "false";
                } else {
                    piece = FormatOne(conversion + "ll" + conv, v);
                }
                break;
            }
            case 'c':
                if (length == Length::kL) {
                    piece = FormatOne(conversion + "lc", va_arg(ap, wint_t));
                } else {
                    piece = FormatOne(conversion + "c", va_arg(ap, int));
                }
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == Length::kLongDouble) {
                    piece = FormatOne(conversion + "L" + conv, va_arg(ap, long double));
                } else {
                    piece = FormatOne(conversion + conv, va_arg(ap, double));
                }
                break;
            case 's':
                textual = true;
                if (length == Length::kL) {
                    const wchar_t* w = va_arg(ap, const wchar_t*);
                    piece = w ? FormatOne(conversion + "ls", w) : "(null)";
                } else {
                    const char* s = va_arg(ap, const char*);
                    piece = FormatOne(conversion + "s", s ? s : "(null)");
                }
                break;
            case '@':
                textual = true;
                piece = FormatOne(conversion + "s", Describe(va_arg(ap, const void*)).c_str());
                break;
            case 'p':
                piece = FormatOne(conversion + "p", va_arg(ap, void*));
                break;
            case 'n':
                (void)va_arg(ap, void*);  // never written through
                continue;
            default:
                out.append(start, p);  // unknown conversion: as it stands, no argument taken
                continue;
        }
        const bool hidden = notes.isPrivate || (textual && !notes.isPublic);
        out += hidden && !ShowPrivateData() ? "<private>" : piece;
    }
    va_end(ap);
    return out;
}

}  // namespace os_log_detail

}  // namespace plat
