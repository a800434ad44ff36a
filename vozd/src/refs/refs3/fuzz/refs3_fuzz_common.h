// What the ReFS 3.x harnesses share: the layout of an input (a flag byte,
// then patch records), the reading of a device kept as clusters, and the
// memory count each run is held to.
//
// Input: byte 0 flags (bit 0 seal, bit 1 64 KiB clusters), then records
// {target (u8), offset (u16, little-endian), length (u8), bytes}. The
// harness wraps targets and offsets to what it patches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/api/memory.h"
#include "core/mem_mgr.h"

namespace refs3_fuzz_common {

inline constexpr uint8_t kSeal = 0x1;
inline constexpr uint8_t kLargeClusters = 0x2;

inline bool Flag(const uint8_t* data, size_t size, uint8_t flag) {
    return size > 0 && (data[0] & flag) != 0;
}

struct PatchRecord {
    uint8_t target;
    uint16_t offset;
    const uint8_t* bytes;
    // The record's length, cut to what the input still holds.
    size_t length;
};

// Hands each record to `apply`, at most `most` of them. `apply` answers how
// many of the record's bytes it took; the next record starts behind them.
template <class Apply>
void ForEachPatch(const uint8_t* data, size_t size, uint32_t most, Apply&& apply) {
    size_t at = 1;
    for (uint32_t records = 0; at + 4 <= size && records < most; ++records) {
        PatchRecord record;
        record.target = data[at];
        record.offset = uint16_t(data[at + 1] | data[at + 2] << 8);
        record.length = std::min<size_t>(data[at + 3], size - at - 4);
        record.bytes = data + at + 4;
        at += 4;
        at += std::min(apply(record), record.length);
    }
}

// Copies [offset, offset + length) of a device kept as whole clusters into
// `out`: `cluster(n)` gives cluster n's bytes, or null where it reads as
// zeros.
template <class Cluster>
void CopyOutClusters(uint64_t offset, size_t length, uint8_t* out, uint32_t clusterSize,
                     Cluster&& cluster) {
    for (uint64_t at = offset; at < offset + length;) {
        const uint64_t within = at % clusterSize;
        const uint64_t n = std::min<uint64_t>(clusterSize - within, offset + length - at);
        const uint8_t* source = cluster(at / clusterSize);
        if (source != nullptr) {
            std::memcpy(out + (at - offset), source + within, size_t(n));
        } else {
            std::memset(out + (at - offset), 0, size_t(n));
        }
        at += n;
    }
}

inline uint64_t BytesInUse(core::TMemMgr* mm) {
    api::IMemoryManager::MemStat stat = {};
    mm->GetStat(&stat);
    return stat.bytesInUse;
}

}  // namespace refs3_fuzz_common
