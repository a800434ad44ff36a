// Type 3: "Rlep" run-length packing. The stream is a sequence of literals
// (a byte not followed by an equal byte) and runs (b, b, count); it has no
// header, length or end marker.
#pragma once

#include "compress_provider.h"

namespace arc {

class CCompressRlep final : public CCompress {
public:
    using CCompress::CCompress;

    // The packed stream is always shorter than the capacity.
    uint32_t Compress(const void* source, size_t sourceLength, void* destination, size_t capacity,
                      size_t* produced) override;
    // Refuses a stream that ends inside a run or would overflow the
    // destination; never reads or writes past either buffer.
    uint32_t Decompress(const void* source, size_t sourceLength, void* destination, size_t capacity,
                        size_t* produced) override;
};

}  // namespace arc
