// Types 2 and 4: LZ4 blocks, fast or high compression.
#pragma once

#include "compress_provider.h"

namespace arc {

class CCompressLz4 : public CCompress {
public:
    using CCompress::CCompress;

    uint32_t Compress(const void* source, size_t sourceLength, void* destination, size_t capacity,
                      size_t* produced) override;
    uint32_t Decompress(const void* source, size_t sourceLength, void* destination, size_t capacity,
                        size_t* produced) override;

protected:
    ~CCompressLz4() override = default;

    // The compressed length, or 0 when the output does not fit.
    virtual int DoCompress(const char* source, char* destination, int sourceLength, int capacity);
};

class CCompressLz4HC final : public CCompressLz4 {
public:
    using CCompressLz4::CCompressLz4;

protected:
    // At the level set; 0 is the library's default level.
    int DoCompress(const char* source, char* destination, int sourceLength, int capacity) override;
};

}  // namespace arc
