#include "guid_text.h"

namespace core {

namespace {

// 1 to maxDigits hex digits at text[pos]; false when there is none.
bool ReadHex(const char* text, uint32_t& pos, size_t maxDigits, uint32_t& value) {
    const size_t n = base::ReadHex(text + pos, maxDigits, &value);
    pos += uint32_t(n);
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
    char text[kGuidTextLength];
    base::FormatGuid(*guid, text, upper);
    uint32_t n = size < kGuidTextLength ? size : kGuidTextLength;
    mm->Memcpy(out, text, n);
    return n;
}

// Unlike the strict form, each group may hold fewer digits than its width
// and the text may stop after any group.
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
