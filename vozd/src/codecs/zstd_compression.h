// The drivers' zstd decompressor: one zstd frame per call, decoded by a
// streaming context whose memory comes from the provider's manager (through
// the library's per-context allocator, so concurrent calls may use
// different managers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "arc/api/compress.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

class CZstdCompression : public api::ICompress, public UMemBased {
public:
    CZstdCompression(api::IBaseMemoryManager* mm, api::IBaseLog* log)
        : UMemBased(mm), m_pLog(log) {}

    // Null for a null manager or when it has no memory.
    static CZstdCompression* Create(api::IBaseMemoryManager* mm, api::IBaseLog* log);

    int32_t SetCompressLevel(uint32_t level) override;
    uint32_t Compress(const void* source, size_t sourceLength, void* target, size_t capacity,
                      size_t* produced) override;
    // Decodes the first frame of the source; bytes after it are ignored (the
    // drivers' extents are padded to whole sectors). `produced` may be null.
    uint32_t Decompress(const void* source, size_t sourceLength, void* target, size_t capacity,
                        size_t* produced) override;
    void Destroy() override;

protected:
    virtual ~CZstdCompression() = default;

    api::IBaseLog* m_pLog;
};

}  // namespace VOZD
