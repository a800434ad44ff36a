// Type 1: zlib streams (RFC 1950) through compress2 and ZlibInflate; the
// tree's one wrapper of zlib's deflate and inflate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compress_provider.h"
#include "core/api/memory.h"

namespace arc {

// What ZlibInflate ends with.
struct ZlibInflated {
    // zlib's code: that of inflateInit when `started` is false, else that of
    // the last inflate call (Z_STREAM_END once the stream ended).
    int rc = 0;
    bool started = false;
    // What inflate wrote, and whether source bytes were left unread.
    size_t produced = 0;
    bool sourceLeft = false;
    // Whether room was left in the target.
    bool targetLeft = false;
};

// Inflates the one zlib stream at the start of `source` into `target`,
// feeding both in pieces of zlib's 32-bit lengths, until the stream ends or
// inflate stops. zlib's memory comes from `mm`, or from zlib's own allocator
// when it is null.
ZlibInflated ZlibInflate(api::IBaseMemoryManager* mm, void* target, size_t capacity,
                         const void* source, size_t sourceLength);

class CCompressZlib final : public CCompress {
public:
    using CCompress::CCompress;

    // At the level set (0 stores); without one, zlib's default level.
    uint32_t Compress(const void* source, size_t sourceLength, void* destination, size_t capacity,
                      size_t* produced) override;
    uint32_t Decompress(const void* source, size_t sourceLength, void* destination, size_t capacity,
                        size_t* produced) override;

    int zlibLevel() const;
};

}  // namespace arc
