// libwim's compressors and decompressors, the independent oracle of the LZX
// and Xpress decoders.
#pragma once

#include <wimlib.h>

#include <cstdint>
#include <vector>

namespace codec_test {

// The chunk as libwim compresses it; empty when it did not fit `room`.
inline std::vector<uint8_t> WimCompress(wimlib_compression_type type, size_t maxBlock,
                                        unsigned level, const std::vector<uint8_t>& data,
                                        size_t room) {
    wimlib_compressor* c = nullptr;
    if (wimlib_create_compressor(type, maxBlock, level, &c) != 0)
        return {};
    std::vector<uint8_t> out(room);
    const size_t n = wimlib_compress(data.data(), data.size(), out.data(), out.size(), c);
    wimlib_free_compressor(c);
    out.resize(n);
    return out;
}

}  // namespace codec_test
