// The file-block dedup service the copy engine asks for block identities
// and block data (registry id 0xFB0C).
#pragma once

#include <cstdint>

#include "core/api/result.h"

namespace api {

// The 32-byte identity of a data block. The caller fills bits 0-47 (file
// offset / 512) and 48-61 (data length / 512) of the first word; the
// service fills bytes 8 to 31.
struct BlockID {
    uint64_t words[4];

    uint64_t Offset512() const { return words[0] & 0xFFFFFFFFFFFFull; }
    uint32_t Length512() const { return uint32_t((words[0] >> 48) & 0x3FFF); }
    void SetPlace(uint64_t offset512, uint32_t length512) {
        words[0] = (words[0] & ~0x3FFFFFFFFFFFFFFFull) | (offset512 & 0xFFFFFFFFFFFFull) |
                   (uint64_t(length512 & 0x3FFF) << 48);
    }
};
static_assert(sizeof(BlockID) == 32);

class IFileBlockDedupServer {
public:
    // The dedup block size in bytes.
    virtual uint32_t GetBlockSize() = 0;
    virtual uint32_t GetMinDedupSize() = 0;
    // Computes the ids of n blocks (block i at data + i × block size) and
    // stores the blocks the base does not hold yet.
    virtual Result PutBlocks(BlockID* ids, uint32_t n, const void* data) = 0;
    // Fills bytes 8-31 of every id whose length is not 0.
    virtual Result CalcBlocks(BlockID* ids, uint32_t n, const void* data) = 0;
    virtual Result GetBlocks(const BlockID* ids, uint32_t n, void* out) = 0;
    virtual Result QueryBlocks(const BlockID* ids, uint32_t n) = 0;
    virtual ~IFileBlockDedupServer() = default;
};

}  // namespace api
