// Buckets and pages of the B+ tables written byte by byte from the layout
// tables (offsets, widths, flags), without the engine's records: what the
// engine reads from them shows that its records sit where the layout says.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace bread_test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t at, uint16_t v) {
    std::memcpy(b.data() + at, &v, 2);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

inline Bytes Key64(uint64_t k) {
    Bytes b(8);
    std::memcpy(b.data(), &k, 8);
    return b;
}

// One row as a bucket stores it (normal form): key at 16, data after the
// key rounded up to 8, entry length a multiple of 8.
inline Bytes NormalEntry(const Bytes& key, const Bytes& data, uint16_t flags = 0) {
    uint32_t keyArea = (uint32_t(key.size()) + 7u) & ~7u;
    uint32_t dataArea = (uint32_t(data.size()) + 7u) & ~7u;
    Bytes e(16 + keyArea + dataArea, 0);
    Put32(e, 0x00, uint32_t(e.size()));
    Put16(e, 0x04, 16);
    Put16(e, 0x06, uint16_t(key.size()));
    Put16(e, 0x08, flags);
    Put16(e, 0x0A, uint16_t(16 + keyArea));
    Put32(e, 0x0C, uint32_t(data.size()));
    if (!key.empty()) {
        std::memcpy(e.data() + 16, key.data(), key.size());
    }
    if (!data.empty()) {
        std::memcpy(e.data() + 16 + keyArea, data.data(), data.size());
    }
    return e;
}

// A compact entry: the entry is its data; 12 key bytes at 0x0C.
inline Bytes CompactEntry(const Bytes& data) {
    Bytes e((data.size() + 7u) & ~size_t{7}, 0);
    std::memcpy(e.data(), data.data(), data.size());
    Put16(e, 0x08, 0x0040);
    Put16(e, 0x0A, uint16_t(data.size()));
    return e;
}

// A child reference: four cluster numbers, then a blob {u16 0, u8 type,
// u8 offset 8, u32 length n} and n checksum bytes.
inline Bytes ChildReference(const uint64_t tuple[4], uint8_t type, const Bytes& checksums) {
    Bytes r(40 + checksums.size(), 0);
    for (int i = 0; i < 4; ++i) {
        Put64(r, 8 * size_t(i), tuple[i]);
    }
    r[0x22] = type;
    r[0x23] = 8;
    Put32(r, 0x24, uint32_t(checksums.size()));
    if (!checksums.empty()) {
        std::memcpy(r.data() + 40, checksums.data(), checksums.size());
    }
    return r;
}

// A bucket of `length` bytes from its index header: header (40 bytes),
// entries from 40 in the order given, slots in `order` (indexes into the
// entries) at the end; key hints 0xFFFF.
inline Bytes Bucket(uint32_t length, uint8_t level, uint8_t flags,
                    const std::vector<Bytes>& entries, const std::vector<uint32_t>& order) {
    Bytes b(length, 0);
    uint32_t at = 40;
    std::vector<uint32_t> offsets;
    uint32_t live = 0;
    for (const Bytes& e : entries) {
        offsets.push_back(at);
        std::memcpy(b.data() + at, e.data(), e.size());
        at += uint32_t(e.size());
        live += uint32_t(e.size());
    }
    uint32_t keyIndex = length - 4 * uint32_t(order.size());
    Put32(b, 0x00, 40);
    Put32(b, 0x04, at);
    Put32(b, 0x08, length - 40 - live - 4 * uint32_t(order.size()));
    b[0x0C] = level;
    b[0x0D] = flags;
    Put32(b, 0x10, keyIndex);
    Put32(b, 0x14, uint32_t(order.size()));
    Put32(b, 0x20, length);
    for (size_t i = 0; i < order.size(); ++i) {
        Put32(b, keyIndex + 4 * i, offsets[order[i]] | (0xFFFFu << 16));
    }
    return b;
}

// A page: the 80-byte header ("MSB+", version 2, volume signature, tuple),
// then the body.
inline Bytes Page(uint32_t pageSize, const uint64_t tuple[4], uint32_t volumeSignature,
                  const Bytes& body) {
    Bytes p(pageSize, 0);
    Put32(p, 0x00, 0x2B42534D);
    p[0x04] = 2;
    Put32(p, 0x0C, volumeSignature);
    for (int i = 0; i < 4; ++i) {
        Put64(p, 0x20 + 8 * size_t(i), tuple[i]);
    }
    std::memcpy(p.data() + 80, body.data(),
                body.size() < pageSize - 80 ? body.size() : pageSize - 80);
    return p;
}

// A child page's body: the header offset 8, then the bucket.
inline Bytes ChildBody(const Bytes& bucket) {
    Bytes body(8 + bucket.size(), 0);
    Put32(body, 0, 8);
    std::memcpy(body.data() + 8, bucket.data(), bucket.size());
    return body;
}

// A root bucket: the index root (40 + data bytes: length, data offset 40,
// root id, flags, schema words, checksum types, counters), then the bucket.
inline Bytes RootBody(uint16_t rootId, uint16_t rootFlags, uint32_t wordA, uint32_t wordB,
                      uint16_t pageType, uint16_t streamType, uint32_t rootDataSize,
                      const Bytes& bucket) {
    uint32_t rootLength = 40 + rootDataSize;
    Bytes body(rootLength + bucket.size(), 0);
    Put32(body, 0x00, rootLength);
    Put16(body, 0x04, 40);
    Put16(body, 0x06, rootId);
    Put16(body, 0x08, rootFlags);
    Put32(body, 0x0C, wordA);
    Put32(body, 0x10, wordB);
    Put16(body, 0x14, pageType);
    Put16(body, 0x16, streamType);
    Put64(body, 0x18, 0x1111);
    Put64(body, 0x20, 0x2222);
    std::memcpy(body.data() + rootLength, bucket.data(), bucket.size());
    return body;
}

}  // namespace bread_test
