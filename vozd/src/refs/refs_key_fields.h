// Field readers and plain comparisons the key rules of both ReFS engines
// share: little-endian fields that read as zero past a key's end, three-way
// order, a key's tail, UTF-16 units and their upper case.
#pragma once

#include <cstdint>
#include <cstring>

#include "vozd/src/refs/refs_rows.h"

namespace VOZD::refs_keys {

// Little-endian fields of a key; bytes beyond the key read as zero so a
// short (malformed) key never reads past its end.
inline uint64_t Load(const CmsKey& key, uint32_t offset, uint32_t width) {
    uint64_t value = 0;
    if (key.Data == nullptr || offset >= key.Length) {
        return 0;
    }
    uint32_t n = key.Length - offset;
    if (n > width) {
        n = width;
    }
    std::memcpy(&value, key.Data + offset, n);
    return value;
}
inline uint64_t U64(const CmsKey& key, uint32_t offset) {
    return Load(key, offset, 8);
}
inline uint32_t U32(const CmsKey& key, uint32_t offset) {
    return uint32_t(Load(key, offset, 4));
}
inline uint16_t U16(const CmsKey& key, uint32_t offset) {
    return uint16_t(Load(key, offset, 2));
}

template <class T>
inline int32_t Order(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The key from byte `offset` on (empty when the key is shorter).
inline CmsKey Tail(const CmsKey& key, uint32_t offset) {
    if (key.Length <= offset || key.Data == nullptr) {
        return CmsKey{0, key.Data};
    }
    return CmsKey{key.Length - offset, key.Data + offset};
}

inline uint16_t Unit(const uint8_t* bytes, uint32_t index) {
    uint16_t u = 0;
    std::memcpy(&u, bytes + 2 * size_t(index), 2);
    return u;
}

inline uint16_t Up(const uint16_t* upcase, uint16_t c) {
    if (upcase != nullptr) {
        return upcase[c];
    }
    return c >= 'a' && c <= 'z' ? uint16_t(c - 32) : c;
}

inline int32_t CompareBinaryPayload(const CmsKey& a, const CmsKey& b) {
    const uint32_t n = a.Length < b.Length ? a.Length : b.Length;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const int32_t o = Order(U32(a, i), U32(b, i));
        if (o != 0) {
            return o;
        }
    }
    for (; i < n; ++i) {
        const int32_t o = Order(a.Data[i], b.Data[i]);
        if (o != 0) {
            return o;
        }
    }
    return Order(a.Length, b.Length);
}

}  // namespace VOZD::refs_keys
