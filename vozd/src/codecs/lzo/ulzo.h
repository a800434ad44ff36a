// The drivers' LZO1X decompressor (raw LZO1X data without a header). The
// Btrfs provider derives from it and calls DoDecompress per segment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arc/api/compress.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

class CLzoCompression : public api::ICompress, public UMemBased {
public:
    CLzoCompression(api::IBaseMemoryManager* mm, api::IBaseLog* log) : UMemBased(mm), m_pLog(log) {}

    // Null for a null manager or when it has no memory.
    static CLzoCompression* Create(api::IBaseMemoryManager* mm, api::IBaseLog* log);

    int32_t SetCompressLevel(uint32_t level) override;
    uint32_t Compress(const void* source, size_t sourceLength, void* target, size_t capacity,
                      size_t* produced) override;
    // `produced` may be null; failures are reported through the log.
    uint32_t Decompress(const void* source, size_t sourceLength, void* target, size_t capacity,
                        size_t* produced) override;
    void Destroy() override;

    // Decodes one LZO1X stream. `size` holds the target's capacity on entry
    // and the bytes written on return, on failure too. kErrMoreData: the
    // source ended first; kErrInvalid: corrupt (a copy past the capacity or
    // before the target, bytes after the end marker).
    static api::Result DoDecompress(const uint8_t* source, size_t sourceLength, uint8_t* target,
                                    size_t* size);

protected:
    virtual ~CLzoCompression() = default;

    api::IBaseLog* m_pLog;
};

}  // namespace VOZD
