// Comparison of two files' block-identity lists: finds the stretches where
// both name the same blocks, so that their data need not move.
#pragma once

#include <cstdint>

#include "ite/ftree_records.h"

namespace ite {

// One 32-byte block identity; the first word holds the file offset / 512
// (bits 0-47) and the length / 512 (bits 48-61).
struct SBlockIdEntry {
    uint64_t words[4];
};
static_assert(sizeof(SBlockIdEntry) == 32);

// At most this many ids in one block-id record.
inline constexpr uint32_t kMaxIdsPerRecord = 64;

class CmpId {
public:
    // Either list may be null; a block size of 0 (sectors) disables the
    // comparison. The lists are the first block-id records of two files.
    CmpId(const FAttrBlockId* first, const FAttrBlockId* second, uint32_t blockSectors);

    // The first run of blocks named alike in both lists inside
    // [start, start + length) (bytes): its start (never before `start`) and
    // length, both clipped to the window. Non-zero when one was found.
    int GetSameInterval(uint64_t start, uint64_t length, uint64_t* outStart, uint64_t* outLength);

private:
    // Walks one list in offset order; gaps and the end read as no id.
    struct Cursor {
        const FAttrBlockId* head = nullptr;
        const FAttrBlockId* rec = nullptr;
        uint32_t index = 0;
        void Rewind() {
            rec = head;
            index = 0;
        }
        // The id of block `block` into *out; false when it has none.
        bool Find(uint64_t block, uint32_t blockSectors, SBlockIdEntry* out);
    };
    bool SameBlock(uint64_t block);

    Cursor m_first;
    Cursor m_second;
    uint32_t m_blockSectors;
    uint64_t m_lastBlock = 0;
};

}  // namespace ite
