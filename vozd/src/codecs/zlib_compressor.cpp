#include "vozd/src/codecs/zlib_compressor.h"

#include <zlib.h>

#include <cstddef>

#include "arc/zlib_provider.h"

namespace VOZD {

namespace {

constexpr uint8_t kStoredMark = 0xFF;

api::Result MapZlib(int rc) {
    switch (rc) {
        case Z_OK:
        case Z_STREAM_END:
            return api::kOk;
        case Z_BUF_ERROR:
            return api::kErrBufferTooSmall;
        case Z_MEM_ERROR:
            return api::kErrNoMemory;
        case Z_DATA_ERROR:
        case Z_NEED_DICT:
            return api::kErrBadData;
        default:
            return api::kErrFailed;
    }
}

// One-shot inflate of the whole source, zlib's memory from the manager.
api::Result Inflate(api::IBaseMemoryManager* mm, uint8_t* target, size_t capacity,
                    const uint8_t* source, size_t sourceLength, size_t* produced) {
    const arc::ZlibInflated r = arc::ZlibInflate(mm, target, capacity, source, sourceLength);
    if (!r.started) {
        return r.rc == Z_MEM_ERROR ? api::kErrNoMemory : api::kErrFailed;
    }
    int rc = r.rc;
    // No progress with both buffers refilled. While source is left, the
    // target is what is full; with all of it read the stream stops short of
    // its end (the trailer comes after the last byte of data, so a target
    // that fills exactly at the cut does not hide the cut).
    if (rc == Z_BUF_ERROR && !r.sourceLeft) {
        rc = Z_DATA_ERROR;
    }
    if (produced != nullptr) {
        *produced = r.produced;
    }
    return MapZlib(rc);
}

}  // namespace

api::Result ZlibDeCompressBuffer(api::IBaseMemoryManager* mm, void* target, size_t capacity,
                                 const void* source, size_t sourceLength, size_t* produced) {
    if (mm == nullptr || (source == nullptr && sourceLength != 0) ||
        (target == nullptr && capacity != 0)) {
        return api::kErrInvalid;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(target);
    if (sourceLength == 0) {
        // Not even a stored mark: no data to decode.
        if (produced != nullptr) {
            *produced = 0;
        }
        return api::kErrBadData;
    }
    if (in[0] == kStoredMark) {
        const size_t stored = sourceLength - 1;
        if (capacity < stored) {
            return api::kErrBufferTooSmall;
        }
        if (stored != 0) {
            mm->Memcpy(out, in + 1, stored);
        }
        if (produced != nullptr) {
            *produced = stored;
        }
        return api::kOk;
    }
    return Inflate(mm, out, capacity, in, sourceLength, produced);
}

CZlibCompressor* CZlibCompressor::Create(api::IBaseMemoryManager* mm) {
    return new (mm) CZlibCompressor(mm);
}

int32_t CZlibCompressor::SetCompressLevel(uint32_t) {
    return static_cast<int32_t>(api::kErrNotSupported);
}

uint32_t CZlibCompressor::Compress(const void*, size_t, void*, size_t, size_t*) {
    return api::kErrNotSupported;
}

uint32_t CZlibCompressor::Decompress(const void* source, size_t sourceLength, void* target,
                                     size_t capacity, size_t* produced) {
    return ZlibDeCompressBuffer(m_pMM, target, capacity, source, sourceLength, produced);
}

void CZlibCompressor::Destroy() {
    delete this;
}

}  // namespace VOZD
