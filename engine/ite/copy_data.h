// One batch of the threaded data copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ite {

// One queued piece. Sector numbers are in each device's own sector size;
// 0 marks "no source" (zeros are read) and "nothing to write".
struct RWCopyEntry {
    uint64_t srcSector;
    uint64_t srcCount;
    uint8_t* readPtr;
    uint64_t dstSector;
    uint64_t dstCount;
    uint8_t* writePtr;
};
static_assert(sizeof(RWCopyEntry) == 48);

// A byte move inside the buffer done between the reads and the writes of a
// batch: the head of a piece that starts inside a target sector is copied
// into the sector already queued for it, and the bytes after a piece's end
// in its last target sector are zeroed (a null `from`).
struct RWCopyPlace {
    const uint8_t* from;
    uint8_t* to;
    uint64_t length;
};

struct RWCopyData {
    static constexpr uint32_t kMaxEntries = 128;

    uint8_t* buffer;
    uint64_t size;
    // Reservations are taken from the front: the next free byte is
    // buffer + size - free.
    uint64_t free;
    uint32_t maxEntries;
    uint32_t count;
    RWCopyEntry entries[kMaxEntries];
    uint32_t order[kMaxEntries];
    uint32_t placeCount;
    RWCopyPlace places[kMaxEntries];
};

}  // namespace ite
