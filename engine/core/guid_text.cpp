#include "guid_text.h"

namespace core {

namespace {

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

void PutHex(char*& p, uint64_t value, int digits, const char* set) {
    for (int i = digits - 1; i >= 0; --i) {
        *p++ = set[(value >> (4 * i)) & 0xF];
    }
}

// Reads 1 to maxDigits hex digits at text[pos]; false when there is none.
bool ReadHex(const char* text, uint32_t& pos, int maxDigits, uint32_t& value) {
    value = 0;
    int n = 0;
    while (n < maxDigits) {
        int v = HexValue(text[pos]);
        if (v < 0) {
            break;
        }
        value = (value << 4) | static_cast<uint32_t>(v);
        ++pos;
        ++n;
    }
    return n > 0;
}

bool ReadDash(const char* text, uint32_t& pos) {
    if (text[pos] != '-') {
        return false;
    }
    ++pos;
    return true;
}

}  // namespace

uint32_t ConverGuidToASCII(api::IBaseMemoryManager* mm, const GUID* guid, char* out, uint32_t size,
                           bool upper) {
    if (mm == nullptr || guid == nullptr || out == nullptr || size == 0) {
        return 0;
    }
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[kGuidTextLength];
    char* p = text;
    PutHex(p, guid->Data1, 8, set);
    *p++ = '-';
    PutHex(p, guid->Data2, 4, set);
    *p++ = '-';
    PutHex(p, guid->Data3, 4, set);
    *p++ = '-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) {
            *p++ = '-';
        }
        PutHex(p, guid->Data4[i], 2, set);
    }
    uint32_t n = size < kGuidTextLength ? size : kGuidTextLength;
    mm->Memcpy(out, text, n);
    return n;
}

uint32_t ConverASCIIToGuid(api::IBaseMemoryManager* mm, const char* text, GUID* out) {
    if (mm == nullptr || text == nullptr || out == nullptr) {
        return 0;
    }
    mm->Memset(out, 0, sizeof(*out));
    uint32_t pos = 0;
    uint32_t v;
    if (!ReadHex(text, pos, 8, v)) {
        return pos;
    }
    out->Data1 = v;
    if (!ReadDash(text, pos) || !ReadHex(text, pos, 4, v)) {
        return pos;
    }
    out->Data2 = static_cast<uint16_t>(v);
    if (!ReadDash(text, pos) || !ReadHex(text, pos, 4, v)) {
        return pos;
    }
    out->Data3 = static_cast<uint16_t>(v);
    for (int i = 0; i < 8; ++i) {
        // A dash opens the fourth group and the last one.
        if ((i == 0 || i == 2) && !ReadDash(text, pos)) {
            return pos;
        }
        if (!ReadHex(text, pos, 2, v)) {
            return pos;
        }
        out->Data4[i] = static_cast<uint8_t>(v);
    }
    return pos;
}

}  // namespace core
