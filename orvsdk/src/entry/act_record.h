// Fields of a caller's act record. Records are packed and may sit at any
// address, so every field is copied in or out, never read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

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

}  // namespace actrec
