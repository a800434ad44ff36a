// Redo records, blocks and log payloads built byte by byte for the restart
// tests: a record is its 48-byte head, the key and field tables, then the
// key and field bytes, each at a multiple of 8.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "vozd/src/refs/refs3/refs3_redo.h"

namespace redo_test {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
}
inline Bytes U32(uint32_t v) {
    Bytes b(4);
    Put32(b, 0, v);
    return b;
}
inline Bytes U64(uint64_t v) {
    Bytes b(8);
    Put64(b, 0, v);
    return b;
}
inline Bytes Pair(uint64_t a, uint64_t b) {
    Bytes out(16);
    Put64(out, 0, a);
    Put64(out, 8, b);
    return out;
}
// A table-path key: the 12-byte prefix with the schema id, then the bytes.
inline Bytes PathKey(uint32_t schema, const Bytes& key) {
    Bytes out(12, 0);
    Put32(out, 4, schema);
    out.insert(out.end(), key.begin(), key.end());
    return out;
}
// The key of a root table: its object id (lo, hi).
inline Bytes RootKey(uint32_t schema, uint64_t lo, uint64_t hi) {
    return PathKey(schema, Pair(lo, hi));
}

struct Record {
    uint32_t operation = 0;
    uint32_t flags = 0;
    uint64_t clock = 0;
    std::vector<Bytes> keys;
    std::vector<Bytes> fields;

    Bytes Build() const {
        const size_t head = 0x30;
        size_t keyTable = head;
        size_t fieldTable = keyTable + keys.size() * 8;
        size_t at = fieldTable + fields.size() * 8;
        at = (at + 7) & ~size_t{7};
        Bytes out(at, 0);
        auto place = [&](size_t table, size_t index, const Bytes& data) {
            const size_t offset = out.size();
            out.insert(out.end(), data.begin(), data.end());
            out.resize((out.size() + 7) & ~size_t{7}, 0);
            Put32(out, table + index * 8, uint32_t(offset));
            Put32(out, table + index * 8 + 4, uint32_t(data.size()));
        };
        for (size_t i = 0; i < keys.size(); ++i) {
            place(keyTable, i, keys[i]);
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            place(fieldTable, i, fields[i]);
        }
        if (out.size() < VOZD::kRefs3RedoRecordMinSize) {
            out.resize(VOZD::kRefs3RedoRecordMinSize, 0);
        }
        Put32(out, 0x00, uint32_t(out.size()));
        Put32(out, 0x04, operation);
        Put32(out, 0x08, uint32_t(keys.size()));
        Put32(out, 0x0C, keys.empty() ? 0 : uint32_t(keyTable));
        Put32(out, 0x10, uint32_t(fields.size()));
        Put32(out, 0x14, fields.empty() ? 0 : uint32_t(fieldTable));
        Put64(out, 0x20, clock);
        Put32(out, 0x2C, flags);
        return out;
    }
};

// One redo block: H = 8, P the records' bytes.
inline Bytes Block(std::initializer_list<Record> records) {
    Bytes body;
    for (const Record& r : records) {
        const Bytes b = r.Build();
        body.insert(body.end(), b.begin(), b.end());
    }
    Bytes out(8, 0);
    Put32(out, 0, uint32_t(body.size()));
    Put32(out, 4, 8);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A log entry's payload: blocks one after the other.
inline Bytes Payload(std::initializer_list<Bytes> blocks) {
    Bytes out;
    for (const Bytes& b : blocks) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

}  // namespace redo_test
