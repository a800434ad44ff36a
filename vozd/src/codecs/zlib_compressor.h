// The drivers' zlib decompressor. A source whose first byte is 0xFF holds its
// data as stored (the writers use that when deflate would not shrink it);
// anything else is one zlib stream, inflated with all of zlib's memory taken
// from the provider's manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arc/api/compress.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

// Decodes `source` into `target`; the produced size is stored on success and,
// for a zlib stream, on failure too (what inflate wrote). `produced` may be
// null.
api::Result ZlibDeCompressBuffer(api::IBaseMemoryManager* mm, void* target, size_t capacity,
                                 const void* source, size_t sourceLength, size_t* produced);

class CZlibCompressor final : public UMemBased, public api::ICompress {
public:
    explicit CZlibCompressor(api::IBaseMemoryManager* mm) : UMemBased(mm) {}

    // Null for a null manager or when it has no memory.
    static CZlibCompressor* Create(api::IBaseMemoryManager* mm);

    int32_t SetCompressLevel(uint32_t level) override;
    uint32_t Compress(const void* source, size_t sourceLength, void* target, size_t capacity,
                      size_t* produced) override;
    uint32_t Decompress(const void* source, size_t sourceLength, void* target, size_t capacity,
                        size_t* produced) override;
    void Destroy() override;
};

}  // namespace VOZD
