// The index file of a backup: a sequence of tagged blocks on a block device,
// kept by the copy engine. Tags are four characters read as a little-endian
// word ("Prt:" is 0x3A747250).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/interface.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace api {

class IIndexFile {
public:
    virtual void Destroy() = 0;
    // The next FindBlock starts from the first block again.
    virtual Result Rewind() = 0;
    // Moves to the next block with the tag; non-zero when there is none.
    // `size` gets the block's size.
    virtual Result FindBlock(uint32_t tag, uint32_t flags, uint32_t* size) = 0;
    // Reads the block FindBlock found, at most `size` bytes; `got` gets what
    // was read. Non-zero on failure.
    virtual Result ReadBlock(void* buffer, uint32_t size, uint32_t* got) = 0;
    // Adds a block at the end; `kind` 1 is a plain data block.
    virtual Result AppendBlock(const void* block, uint32_t size, uint32_t kind, void* reserved) = 0;

protected:
    ~IIndexFile() = default;
};

}  // namespace api

namespace ite {

// How an index file is opened or created: format and cipher selectors and
// the key (the index file keeps its own copy of it).
struct IndexFileParams {
    uint32_t format;
    uint32_t cipher;
    uint32_t keyLength;
    const uint8_t* key;
};

// Index file open modes.
inline constexpr uint32_t kIndexRead = 0;
inline constexpr uint32_t kIndexWrite = 1;

// Opens or creates the index file on the device. The index-file engine is
// not part of this build yet: after the argument checks the call answers
// that it is not supported.
api::Result ITE_GetIndexFileEx(api::IInterface* registry, api::IDeviceRWBlock* device,
                               uint32_t mode, const IndexFileParams* params, api::IIndexFile** out);

}  // namespace ite
