// Type 1: zlib streams (RFC 1950) through compress2 and uncompress.
#pragma once

#include "compress_provider.h"

namespace arc {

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
