// The drivers' LZFSE decompressor (compressed files of Apple file systems).
// A stream is a chain of blocks, each opened by a 32-bit magic: stored bytes
// ("bvx-"), LZVN-coded bytes ("bvxn") and the end of the stream ("bvx$").
// The entropy-coded block kinds are not decoded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arc/api/compress.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "vozd/src/fs_object.h"

namespace VOZD {

class CLzfseCompression : public api::ICompress, public UMemBased {
public:
    struct DecoderState;

    CLzfseCompression(api::IBaseMemoryManager* mm, api::IBaseLog* log)
        : UMemBased(mm), m_pLog(log) {}

    // Null for a null manager or when it has no memory.
    static CLzfseCompression* Create(api::IBaseMemoryManager* mm, api::IBaseLog* log);

    int32_t SetCompressLevel(uint32_t level) override;
    uint32_t Compress(const void* source, size_t sourceLength, void* target, size_t capacity,
                      size_t* produced) override;
    // `produced` may be null; it receives the bytes written on success and
    // when the stream needs more source or target (kErrMoreData), else 0.
    uint32_t Decompress(const void* source, size_t sourceLength, void* target, size_t capacity,
                        size_t* produced) override;
    void Destroy() override;

    // The block loop over a state set up with the buffers.
    static api::Result Decode(DecoderState* state);

protected:
    virtual ~CLzfseCompression() = default;

    api::IBaseLog* m_pLog;
};

// Where the block loop stands; a fresh one per call.
struct CLzfseCompression::DecoderState {
    const uint8_t* src;
    size_t srcLength;
    size_t srcPos;
    uint8_t* dst;
    size_t dstCapacity;
    size_t dstPos;
};

}  // namespace VOZD
