// UTF-8 measuring and conversion to UTF-16, the multibyte form and the C
// library's locale character set, plus byte-buffer formatting.
#include <limits.h>
#include <stdio.h>
#include <wchar.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/utf16.h"
#include "zodure/zodure.h"

namespace {

// Room for the widest character any converter produces: a locale's longest
// multibyte form bounds the UTF-8 and UTF-16 ones too.
constexpr size_t kMaxUnits = MB_LEN_MAX;

// One sequence of strict UTF-8 without U+FFFE and U+FFFF: its length (1 to
// 4) with the code point in `cp`, 0 at the terminator, -1 when invalid or
// longer than `available`. A truncated sequence never reads past its
// terminator.
int decodeUtf8(const unsigned char* s, size_t available, char32_t* cp) {
    if (available != 0 && s[0] == 0) {
        *cp = 0;
        return 0;
    }
    return base::DecodeUtf8(s, available, cp, base::Noncharacters::kRefuse);
}

// The capacity rules every converter shares. `next` yields the destination
// units of the next source character into its buffer and returns how many,
// 0 at the end of the source or -1 for an invalid one.
template <typename Unit, typename Next>
int64_t convert(Unit* dst, size_t capacity, Next next) {
    if (dst != nullptr && capacity == 0) {
        return 0;
    }
    size_t count = 0;
    Unit units[kMaxUnits];
    for (;;) {
        const int n = next(units);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            if (dst != nullptr && count < capacity) {
                dst[count] = 0;
            }
            return static_cast<int64_t>(count);
        }
        if (dst != nullptr) {
            if (capacity - count < static_cast<size_t>(n)) {
                return static_cast<int64_t>(count);
            }
            std::memcpy(dst + count, units, static_cast<size_t>(n) * sizeof(Unit));
        }
        count += static_cast<size_t>(n);
        if (dst != nullptr && count == capacity) {
            return static_cast<int64_t>(count);
        }
    }
}

// Converts a terminated UTF-8 source character by character: `emit` writes
// the units of one character from its code point and bytes and returns how
// many, or -1 when the character has no form in the destination.
template <typename Emit>
int64_t convertUtf8(char* dst, const char* src, size_t capacity, Emit emit) {
    if (src == nullptr) {
        return -1;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    return convert(dst, capacity, [&p, &emit](char* out) {
        char32_t cp = 0;
        const int n = decodeUtf8(p, 4, &cp);
        if (n <= 0) {
            return n;
        }
        const int written = emit(cp, p, n, out);
        p += n;
        return written;
    });
}

// The multibyte form is UTF-8 here, so both directions are the same
// validated byte copy. The ASCII head of the text (all of a log line, as a
// rule) is copied as it stands, under the same capacity rules; the rest
// goes character by character.
int64_t copyValidated(char* dst, const char* src, size_t capacity) {
    if (src == nullptr) {
        return -1;
    }
    if (dst != nullptr && capacity == 0) {
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    size_t ascii = 0;
    const size_t room = dst != nullptr ? capacity : SIZE_MAX;
    while (ascii < room && p[ascii] != 0 && p[ascii] < 0x80) {
        ++ascii;
    }
    if (dst != nullptr) {
        std::memcpy(dst, src, ascii);
        if (ascii == capacity) {
            return static_cast<int64_t>(ascii);
        }
    }
    const int64_t rest = convertUtf8(dst != nullptr ? dst + ascii : nullptr, src + ascii,
                                     dst != nullptr ? capacity - ascii : 0,
                                     [](char32_t, const unsigned char* bytes, int n, char* out) {
                                         std::memcpy(out, bytes, static_cast<size_t>(n));
                                         return n;
                                     });
    return rest < 0 ? rest : static_cast<int64_t>(ascii) + rest;
}

}  // namespace

extern "C" {

int32_t utf8len(const char* s, size_t available) {
    if (s == nullptr) {
        return 0;
    }
    char32_t cp = 0;
    return decodeUtf8(reinterpret_cast<const unsigned char*>(s), available, &cp);
}

int64_t utf8stoutf16s(uint16_t* dst, const char* src, size_t capacity) {
    if (src == nullptr) {
        return -1;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    size_t left = std::strlen(src);
    return convert(dst, capacity, [&p, &left](uint16_t* out) {
        if (left == 0) {
            return 0;
        }
        char32_t cp = 0;
        const int n = decodeUtf8(p, left, &cp);
        if (n < 0) {
            return -1;
        }
        p += n;
        left -= static_cast<size_t>(n);
        return base::EncodeUtf16(cp, out);
    });
}

int64_t utf16stoutf8s(char* dst, const uint16_t* src, size_t capacity) {
    if (src == nullptr) {
        return -1;
    }
    const uint16_t* p = src;
    return convert(dst, capacity, [&p](char* out) {
        if (p[0] == 0) {
            return 0;
        }
        // The terminator stands behind any unit, so two may be looked at.
        char32_t cp;
        const int used = base::DecodeUtf16(p, 2, &cp);
        if (used < 0) {
            return -1;
        }
        p += used;
        return base::EncodeUtf8(cp, out);
    });
}

int64_t utf8stombs(char* dst, const char* src, size_t capacity) {
    return copyValidated(dst, src, capacity);
}

int64_t mbstoutf8s(char* dst, const char* src, size_t capacity) {
    return copyValidated(dst, src, capacity);
}

// Each character gets a fresh conversion state of its own (wcrtomb rather
// than wctomb) so that concurrent callers share nothing but the locale.
int64_t utf8stodoss(char* dst, const char* src, size_t capacity) {
    return convertUtf8(dst, src, capacity, [](char32_t cp, const unsigned char*, int, char* out) {
        mbstate_t state{};
        const size_t written = wcrtomb(out, static_cast<wchar_t>(cp), &state);
        if (written == static_cast<size_t>(-1) || written == 0 || written > kMaxUnits) {
            return -1;
        }
        return static_cast<int>(written);
    });
}

int64_t dosstoutf8s(char* dst, const char* src, size_t capacity) {
    if (src == nullptr) {
        return -1;
    }
    const char* p = src;
    return convert(dst, capacity, [&p](char* out) {
        if (*p == '\0') {
            return 0;
        }
        // Never hand the C library bytes beyond the terminator.
        const size_t limit = strnlen(p, MB_CUR_MAX);
        mbstate_t state{};
        wchar_t wc = 0;
        const size_t used = mbrtowc(&wc, p, limit, &state);
        if (used != 1 && used != 2) {
            return -1;
        }
        const auto cp = static_cast<char32_t>(wc);
        if (base::IsSurrogate(cp) || cp > 0x10FFFF) {
            return -1;
        }
        p += used;
        return base::EncodeUtf8(cp, out);
    });
}

int32_t utf8vsnprintf(char* buf, size_t size, const char* format, va_list args) {
    if (format == nullptr) {
        if (buf != nullptr && size > 0) {
            buf[0] = '\0';
        }
        return -1;
    }
    // A null buffer only measures, whatever size comes with it.
    return vsnprintf(buf, buf == nullptr ? 0 : size, format, args);
}

int32_t utf8snprintf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t result = utf8vsnprintf(buf, size, format, args);
    va_end(args);
    return result;
}

}  // extern "C"
