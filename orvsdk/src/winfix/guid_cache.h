// Identifiers of new BCD objects: time-based (version 1) GUIDs whose time
// values come from a range reserved in the store itself, the value
// "GuidCache" under the root's "Description" key.
#pragma once

#include <cstdint>

#include "reg/reg.h"

// The cache value: end of the reserved range (u64, 100 ns units), values
// left (u32, signed), clock sequence (u16), node (6 bytes), 4 unused bytes.
inline constexpr uint32_t kGuidCacheSize = 24;

class GuidCache {
public:
    explicit GuidCache(reg::HREG hive) : m_hive(hive) {}

    // Takes the next time value of the store's cache (end - values left) and
    // lowers the values left. 0xA0000306 without a cache, 0xC0000102 for a
    // value that is no cache, 0x8000001A for an exhausted one.
    reg::Result ExpAllocateUuids(uint64_t* time, uint16_t* sequence, uint8_t node[6]);
    // Stores the range [start, start + count) as the new cache.
    reg::Result ExpCreateUuids(uint32_t count, uint64_t start, uint32_t sequence,
                               const uint8_t node[6]);
    // A new identifier in the stored form of a GUID. With the cache it takes
    // a value from it, reserving a new range when it is missing or spent;
    // without it the store is not touched.
    reg::Result CreateGuid(uint8_t guid[16], bool useCache);

private:
    reg::HREG m_hive;
};

// The GUID built from a time value, a clock sequence and a node.
void BuildTimeGuid(uint64_t time, uint32_t sequence, const uint8_t node[6], uint8_t guid[16]);

// The clock of the generator, in whole seconds since 1970; null restores
// the system clock. For tests, as is the reset of the process-wide state
// (clock sequence, its raised mark and the last value reserved).
using GuidClock = int64_t (*)();
void SetGuidClock(GuidClock clock);
void ResetGuidGenerator();
