// Readers of the archive volume reference record.
#include "archive/imgref.h"

#include <strings.h>
#include <cstdio>
#include <cstring>

namespace {

const char* Bytes(const imgref_* ref) {
    return reinterpret_cast<const char*>(ref);
}

// The text that starts at `at`, or null when no NUL ends it before the
// record's end.
const char* TextAt(const imgref_* ref, size_t at) {
    if (at >= ref->length) {
        return nullptr;
    }
    const char* text = Bytes(ref) + at;
    return std::memchr(text, 0, ref->length - at) != nullptr ? text : nullptr;
}

// The `n`-th text after the head: 0 the leading text, 1 the file name, 2
// the index-file name.
const char* NthText(const imgref_* ref, int n) {
    if (ref == nullptr || ref->length < imgref_::kOffTexts) {
        return nullptr;
    }
    size_t at = imgref_::kOffTexts;
    const char* text = TextAt(ref, at);
    for (int i = 0; i < n && text != nullptr; ++i) {
        at += std::strlen(text) + 1;
        text = TextAt(ref, at);
    }
    return text;
}

// Eight hexadecimal digits, either case.
bool Hex8(const char* p, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = p[i];
        uint32_t d = 0;
        if (c >= '0' && c <= '9') {
            d = uint32_t(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = uint32_t(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = uint32_t(c - 'A' + 10);
        } else {
            return false;
        }
        v = v << 4 | d;
    }
    *out = v;
    return true;
}

// The name the scheme tests look at: the file name, or the index-file name
// when the file name is empty.
const char* SchemeName(const imgref_* ref) {
    if (ref == nullptr || ref->length == 0) {
        return nullptr;
    }
    const char* name = NthText(ref, 1);
    if (name != nullptr && *name == '\0') {
        name = NthText(ref, 2);
    }
    return name;
}

uint32_t StartsWith(const imgref_* ref, const char* prefix) {
    const char* name = SchemeName(ref);
    return name != nullptr && ::strncasecmp(name, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

}  // namespace

const char* imgRef_GetFileName(const imgref_* ref) {
    return NthText(ref, 1);
}

const char* imgRef_GetIdxFName(const imgref_* ref) {
    return NthText(ref, 2);
}

uint64_t imgRef_GetGUID(const imgref_* ref) {
    // The suffix is looked for only behind a whole head.
    if (ref == nullptr || ref->length < imgref_::kOffTexts + imgref_::kGuidSuffixBack) {
        return 0;
    }
    static constexpr char kLow[] = "?LGUID=0x";
    static constexpr char kHigh[] = "&HGUID=0x";
    constexpr size_t kPrefix = sizeof kLow - 1;
    const char* p = Bytes(ref) + ref->length - imgref_::kGuidSuffixBack;
    uint32_t low = 0;
    uint32_t high = 0;
    if (std::memcmp(p, kLow, kPrefix) != 0 || !Hex8(p + kPrefix, &low) ||
        std::memcmp(p + kPrefix + 8, kHigh, kPrefix) != 0 || !Hex8(p + 2 * kPrefix + 8, &high)) {
        return 0;
    }
    return uint64_t{high} << 32 | low;
}

uint32_t imgRef_SetGUID(imgref_* ref, uint64_t guid, uint32_t force) {
    if (ref == nullptr || ref->length < imgref_::kOffTexts + imgref_::kGuidSuffixBack) {
        return 0;
    }
    char* at = reinterpret_cast<char*>(ref) + ref->length - imgref_::kGuidSuffixBack;
    if (force == 0 && std::strncmp(at, "?LGUID=", 7) != 0) {
        return 0;
    }
    // 34 characters and the NUL: the record's last byte stays as it was.
    char text[imgref_::kGuidSuffixBack];
    std::snprintf(text, sizeof text, "?LGUID=0x%08x&HGUID=0x%08x", uint32_t(guid),
                  uint32_t(guid >> 32));
    std::memcpy(at, text, imgref_::kGuidSuffixBack - 1);
    return 1;
}

uint32_t imgRef_IsFileNamePipe(const imgref_* ref) {
    return StartsWith(ref, "pipe:/");
}

uint32_t imgRef_IsFileNameFtp(const imgref_* ref) {
    return StartsWith(ref, "ftp://");
}

uint32_t imgRef_IsFileNameSFtp(const imgref_* ref) {
    return StartsWith(ref, "sftp://");
}

uint32_t imgRef_IsFileNameSmb(const imgref_* ref) {
    return StartsWith(ref, "\\\\");
}
