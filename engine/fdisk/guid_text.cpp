#include "fdisk/guid_text.h"

namespace fdisk {
namespace {

// Byte order of the text: the three little-endian fields reversed, then the
// last eight bytes as stored. -1 marks a hyphen.
constexpr int kGuidMap[20] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};

constexpr size_t kTextLength = 36;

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

// Reads `digits` hex digits at text[pos]; false at the first non-digit.
bool ReadField(const char* text, size_t pos, int digits, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexDigit(text[pos + i]);
        if (d < 0) {
            return false;
        }
        v = v << 4 | uint32_t(d);
    }
    *value = v;
    return true;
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
    if (guid == nullptr || buffer == nullptr || size < fdisk::kTextLength + 1) {
        return 0;
    }
    // The in-memory bytes of the fields, little-endian whatever the host.
    uint8_t bytes[16];
    bytes[0] = uint8_t(guid->Data1);
    bytes[1] = uint8_t(guid->Data1 >> 8);
    bytes[2] = uint8_t(guid->Data1 >> 16);
    bytes[3] = uint8_t(guid->Data1 >> 24);
    bytes[4] = uint8_t(guid->Data2);
    bytes[5] = uint8_t(guid->Data2 >> 8);
    bytes[6] = uint8_t(guid->Data3);
    bytes[7] = uint8_t(guid->Data3 >> 8);
    for (int i = 0; i < 8; ++i) {
        bytes[8 + i] = guid->Data4[i];
    }
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = buffer;
    for (int index : fdisk::kGuidMap) {
        if (index < 0) {
            *p++ = '-';
        } else {
            *p++ = digits[bytes[index] >> 4];
            *p++ = digits[bytes[index] & 0xF];
        }
    }
    *p = '\0';
    return uint32_t(fdisk::kTextLength);
}

bool String2Guid(core::GUID* out, const char* text) {
    if (out == nullptr || text == nullptr) {
        return false;
    }
    // Exactly 36 characters: a shorter text must not read past its NUL.
    for (size_t i = 0; i < fdisk::kTextLength; ++i) {
        if (text[i] == '\0') {
            return false;
        }
    }
    if (text[fdisk::kTextLength] != '\0') {
        return false;
    }
    return fdisk::String2GuidEx(out, text, fdisk::kTextLength);
}
