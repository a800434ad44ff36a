// Fields of a caller's act record. Records are packed and may sit at any
// address, so every field is copied in or out, never read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"

namespace actrec {

inline bool In(int32_t code, std::initializer_list<int32_t> list) {
    for (int32_t c : list) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

template <class T>
T Load(const void* record, size_t off) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + off, sizeof v);
    return v;
}

template <class T>
void Store(void* record, size_t off, const T& v) {
    std::memcpy(static_cast<uint8_t*>(record) + off, &v, sizeof v);
}

// A null record gives 0x10060, one shorter than `min` 0x1101A, each
// logged where the act was asked.
inline uint32_t CheckRecord(const void* record, size_t length, size_t min, const char* file,
                            uint32_t line) {
    if (record == nullptr) {
        return OrvError(api::kEngBadParam, file, line);
    }
    if (length < min) {
        return OrvError(api::kEngParamTooSmall, file, line);
    }
    return 0;
}

// The inline name list (NUL-separated names ending with an empty name) of
// at most `room` bytes at `off`, copied whole; empty for a list that is
// empty, lies outside the record or does not end inside its room.
inline std::string InlineList(const void* record, size_t length, size_t off, size_t room) {
    if (off >= length) {
        return {};
    }
    room = room < length - off ? room : length - off;
    const char* p = static_cast<const char*>(record) + off;
    for (size_t i = 0; i + 1 < room; ++i) {
        if (p[i] == '\0' && p[i + 1] == '\0') {
            return i == 0 ? std::string() : std::string(p, i + 2);
        }
    }
    return {};
}

}  // namespace actrec

#define ACT_CHECK_RECORD(record, length, min) \
    actrec::CheckRecord((record), (length), (min), __FILE__, __LINE__)
