// Short forms of the log writer's redo records, blocks and payloads for the
// restart tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"

namespace redo_test {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}
inline Bytes U32(uint32_t v) {
    return refs3_test::Le32Bytes(v);
}
inline Bytes U64(uint64_t v) {
    return refs3_test::Le64Bytes(v);
}
inline Bytes Pair(uint64_t a, uint64_t b) {
    return refs3_test::RangeBytes(a, b);
}
// A table-path key: the 12-byte prefix with the schema id, then the bytes.
inline Bytes PathKey(uint32_t schema, const Bytes& key) {
    return refs3_test::ChildTableKey(schema, key);
}
// The key of a root table: its object id (lo, hi).
inline Bytes RootKey(uint32_t schema, uint64_t lo, uint64_t hi) {
    return refs3_test::RootTableKey(schema, lo, hi);
}
// A one-key table path buffer as a record's field holds it.
inline Bytes PathOf(const Bytes& key) {
    Bytes out(16, 0);
    Put32(out, 0, 1);
    Put32(out, 4, 8);
    Put32(out, 8, 16);
    Put32(out, 12, uint32_t(key.size()));
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

struct Record {
    uint32_t operation = 0;
    uint32_t flags = 0;
    uint64_t clock = 0;
    std::vector<Bytes> keys;
    std::vector<Bytes> fields;

    Bytes Build() const {
        refs3_test::RedoRecord r;
        r.operation = operation;
        r.flags = flags;
        r.clock = clock;
        r.keys = keys;
        r.fields = fields;
        return refs3_test::MakeRedoRecord(r);
    }
};

// One redo block (H = 8) of the records.
inline Bytes Block(std::initializer_list<Record> records) {
    std::vector<Bytes> built;
    for (const Record& r : records) {
        built.push_back(r.Build());
    }
    return refs3_test::MakeRedoBlock(built);
}

// A log entry's payload: blocks one after the other.
inline Bytes Payload(std::initializer_list<Bytes> blocks) {
    return refs3_test::MergeRedoBlocks(std::vector<Bytes>(blocks));
}

}  // namespace redo_test
