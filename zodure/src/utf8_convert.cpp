// Placeholder until the UTF-8 converters land.
#include <cstdio>
#include "zodure/zodure.h"
extern "C" {
int32_t utf8len(const char*, size_t) { return -1; }
int64_t utf8stoutf16s(uint16_t*, const char*, size_t) { return -1; }
int64_t utf16stoutf8s(char*, const uint16_t*, size_t) { return -1; }
int64_t utf8stombs(char*, const char*, size_t) { return -1; }
int64_t mbstoutf8s(char*, const char*, size_t) { return -1; }
int64_t utf8stodoss(char*, const char*, size_t) { return -1; }
int64_t dosstoutf8s(char*, const char*, size_t) { return -1; }
int32_t utf8snprintf(char* buf, size_t size, const char* format, ...) {
    va_list ap; va_start(ap, format); int r = vsnprintf(buf, size, format, ap); va_end(ap); return r;
}
int32_t utf8vsnprintf(char* buf, size_t size, const char* format, va_list args) {
    return vsnprintf(buf, size, format, args);
}
}
