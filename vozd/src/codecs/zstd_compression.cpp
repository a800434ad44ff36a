/*
 * Decompresses zstd data into a caller's buffer and refuses compression. Decompress builds a fresh
 * context for each call, handing the object's memory manager to zstd through two small callbacks,
 * and drives the streaming decoder until the frame ends, an error appears or progress stops. No
 * decoder state survives between calls.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced, ZSTD_d_stableOutBuffer
#include "vozd/src/codecs/zstd_compression.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace VOZD {

namespace {

void* ZstdAlloc(void* opaque, size_t size) {
    return static_cast<api::IBaseMemoryManager*>(opaque)->Malloc(size, uint32_t{0});
}

void ZstdFree(void* opaque, void* address) {
    static_cast<api::IBaseMemoryManager*>(opaque)->Free(address);
}

// Call this only with a code ZSTD_isError accepted: a success value would land in the default
// branch and come out as bad data.
api::Result MapZstd(size_t rc) {
    switch (ZSTD_getErrorCode(rc)) {
        case ZSTD_error_memory_allocation:
            return api::kErrNoMemory;
        case ZSTD_error_dstSize_tooSmall:
            return api::kErrBufferTooSmall;
        default:
            return api::kErrBadData;
    }
}

// Frees the context on every return path; ZSTD_freeDCtx accepts null, so a failed creation is fine
// too.
struct DCtxDeleter {
    ZSTD_DCtx* dctx;
    ~DCtxDeleter() { ZSTD_freeDCtx(dctx); }
};

}  // namespace

CZstdCompression* CZstdCompression::Create(api::IBaseMemoryManager* mm, api::IBaseLog* log) {
    return new (mm) CZstdCompression(mm, log);
}

int32_t CZstdCompression::SetCompressLevel(uint32_t) {
    return static_cast<int32_t>(api::kErrNotSupported);
}

uint32_t CZstdCompression::Compress(const void*, size_t, void*, size_t, size_t*) {
    return api::kErrNotSupported;
}

uint32_t CZstdCompression::Decompress(const void* source, size_t sourceLength, void* target,
                                      size_t capacity, size_t* produced) {
    if ((source == nullptr && sourceLength != 0) || (target == nullptr && capacity != 0)) {
        return api::kErrInvalid;
    }
    // From here on a failure reports 0, even if part of the target was already written.
    if (produced != nullptr) {
        *produced = 0;
    }
    const ZSTD_customMem mem = {ZstdAlloc, ZstdFree, m_pMM};
    DCtxDeleter ctx{ZSTD_createDCtx_advanced(mem)};
    if (ctx.dctx == nullptr) {
        return api::kErrNoMemory;
    }
    // The target never moves between calls, so the decoder may write into it
    // directly instead of through a window buffer of its own.
    if (ZSTD_isError(ZSTD_DCtx_reset(ctx.dctx, ZSTD_reset_session_and_parameters)) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(ctx.dctx, ZSTD_d_stableOutBuffer, 1))) {
        return api::kErrFailed;
    }
    uint8_t spare = 0;
    // A null pointer gets this far only with length 0, so spare gives zstd a valid address that is
    // never read or written.
    ZSTD_inBuffer in = {source != nullptr ? source : &spare, sourceLength, 0};
    ZSTD_outBuffer out = {target != nullptr ? target : &spare, capacity, 0};
    for (;;) {
        const size_t inBefore = in.pos;
        const size_t outBefore = out.pos;
        const size_t rc = ZSTD_decompressStream(ctx.dctx, &out, &in);
        if (ZSTD_isError(rc)) {
            return MapZstd(rc);
        }
        // Zero means the frame is fully decoded and flushed; a positive value is only a hint that
        // more input is wanted.
        if (rc == 0) {
            break;
        }
        // Unfinished and stuck: the target is full or the frame is cut short.
        if (in.pos == inBefore && out.pos == outBefore) {
            // With capacity 100, stalling at 60 gives bad data, stalling at 100 gives buffer too
            // small.
            return out.pos == out.size ? api::kErrBufferTooSmall : api::kErrBadData;
        }
    }
    if (produced != nullptr) {
        *produced = out.pos;
    }
    return api::kOk;
}

void CZstdCompression::Destroy() {
    delete this;
}

}  // namespace VOZD
