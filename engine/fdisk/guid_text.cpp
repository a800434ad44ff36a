#include "fdisk/guid_text.h"

#include <string_view>

namespace fdisk {
namespace {

// Exactly `digits` hex digits at text[pos]; false at the first non-digit.
bool ReadField(const char* text, size_t pos, size_t digits, uint32_t* value) {
    return base::ReadHex(text + pos, digits, value) == digits;
}

}  // namespace

bool String2GuidEx(core::GUID* out, const char* text, size_t length) {
    if (out == nullptr || text == nullptr) {
        return false;
    }
    core::GUID g{};
    *out = g;
    if (length < 8) {
        return true;
    }
    uint32_t v = 0;
    // A field is read only when the length reaches its end; the hyphen after
    // it is then required even when the text stops right there.
    if (!ReadField(text, 0, 8, &v) || text[8] != '-') {
        return false;
    }
    g.Data1 = v;
    if (length >= 13) {
        if (!ReadField(text, 9, 4, &v) || text[13] != '-') {
            return false;
        }
        g.Data2 = uint16_t(v);
    }
    if (length >= 18) {
        if (!ReadField(text, 14, 4, &v) || text[18] != '-') {
            return false;
        }
        g.Data3 = uint16_t(v);
    }
    if (length >= 21) {
        if (!ReadField(text, 19, 2, &v)) {
            return false;
        }
        g.Data4[0] = uint8_t(v);
    }
    if (length >= 23) {
        if (!ReadField(text, 21, 2, &v) || text[23] != '-') {
            return false;
        }
        g.Data4[1] = uint8_t(v);
    }
    for (size_t i = 0; i < 6; ++i) {
        size_t pos = 24 + 2 * i;
        if (length < pos + 2) {
            break;
        }
        if (!ReadField(text, pos, 2, &v)) {
            return false;
        }
        g.Data4[2 + i] = uint8_t(v);
    }
    *out = g;
    return true;
}

}  // namespace fdisk

uint32_t Guid2String(const core::GUID* guid, char* buffer, size_t size, int upper) {
    if (guid == nullptr || buffer == nullptr || size < base::kGuidTextLength + 1) {
        return 0;
    }
    base::FormatGuid(*guid, buffer, upper != 0);
    buffer[base::kGuidTextLength] = '\0';
    return uint32_t(base::kGuidTextLength);
}

bool String2Guid(core::GUID* out, const char* text) {
    if (out == nullptr || text == nullptr) {
        return false;
    }
    // Exactly 36 characters: a shorter text must not read past its NUL.
    for (size_t i = 0; i < base::kGuidTextLength; ++i) {
        if (text[i] == '\0') {
            return false;
        }
    }
    if (text[base::kGuidTextLength] != '\0') {
        return false;
    }
    // A refused text leaves a cleared GUID, as it always has.
    *out = core::GUID{};
    return base::ParseGuid(std::string_view(text, base::kGuidTextLength), out);
}
