// The index file: an append-only container of tagged, checksummed blocks on
// a block device, optionally compressed and enciphered. Tags are four
// characters read as a little-endian word ("Prt:" is 0x3A747250).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/interface.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace api {

// The 32-byte header of every block, little-endian.
struct BlockHeader {
    uint32_t Tag;
    uint32_t BlockSize;
    uint32_t Number;
    uint32_t RecordSize;
    uint32_t DataSize;
    uint32_t Reserved;
    uint32_t HeaderCrc;
    uint32_t DataCrc;
};
static_assert(sizeof(BlockHeader) == 32);

class IIndexFile {
public:
    virtual void Destroy() = 0;
    virtual Result Flush() = 0;
    virtual uint64_t GetCurPos() = 0;
    virtual Result Rewind() = 0;
    // Moves to the next block with the tag; `size` (may be null) gets its
    // stored size.
    virtual Result FindBlock(uint32_t tag, uint32_t skip, uint64_t* size) = 0;
    virtual Result GetBlockHeader(BlockHeader* out) = 0;
    // Reads, checks and unpacks the current block (header and data).
    virtual Result ReadBlock(void* buffer, uint64_t size, uint64_t* got) = 0;
    // `block` is a header followed by the data.
    virtual Result AppendBlock(const void* block, uint64_t length, bool align,
                               uint64_t* written) = 0;
    virtual Result ChangeBlock(void* block, uint64_t length, uint64_t* written) = 0;
    virtual uint64_t GetCurBlkPos() = 0;
    virtual Result SetCurPos(uint64_t position) = 0;
    virtual Result RewindStart() = 0;

protected:
    ~IIndexFile() = default;
};

}  // namespace api

namespace ite {

// The caller's open parameters; copied at open.
struct IndexFileParams {
    uint32_t CompressMethod;
    uint32_t CompressLevel;
    uint32_t CipherMethod;
    uint32_t KeySize;
    const uint8_t* Key;
};

// Open modes; any other value counts as read-only.
inline constexpr int kIndexRead = 0;
inline constexpr int kIndexAppend = 1;
inline constexpr int kIndexReadWrite = 2;

api::Result ITE_GetIndexFile(api::IInterface* services, api::IDeviceRWBlock* device, int mode,
                             api::IIndexFile** out);
api::Result ITE_GetIndexFileEx(api::IInterface* services, api::IDeviceRWBlock* device, int mode,
                               const IndexFileParams* params, api::IIndexFile** out);

}  // namespace ite
