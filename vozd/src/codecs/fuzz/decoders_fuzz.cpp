// libFuzzer harness over the LZX and Xpress decoders. The first input byte
// picks the decoder, the next two the chunk's decoded size; the rest is the
// compressed chunk. A decoder must reject what it cannot decode without
// reading or writing outside its buffers; where both ours and libwim
// decode a chunk, they decode it to the same bytes, unless the chunk may
// hold a 32-bit Xpress length, which libwim does not read. (Ours rejects
// some damaged chunks that libwim still decodes, so a refusal is no
// finding.)
#include <wimlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vozd/src/lzx.h"
#include "vozd/src/xpress.h"

namespace {

// The chunk sizes the formats use: LZX's of 32 KiB (window order 15),
// Xpress's of 64 KiB.
constexpr uint32_t kLzxChunk = 32768;
constexpr uint32_t kXpressChunk = 65536;

wimlib_decompressor* Oracle(wimlib_compression_type type, uint32_t chunk) {
    wimlib_decompressor* d = nullptr;
    if (wimlib_create_decompressor(type, chunk, &d) != 0) {
        std::abort();
    }
    return d;
}

// libwim reads no 32-bit Xpress lengths (the bytes 255, 0, 0 and four
// more): where the decoders differ on a chunk that holds those three bytes,
// that may be why.
bool MayHoldWideLength(const uint8_t* src, size_t srcLen) {
    for (size_t i = 0; i + 2 < srcLen; ++i) {
        if (src[i] == 255 && src[i + 1] == 0 && src[i + 2] == 0) {
            return true;
        }
    }
    return false;
}

void Agree(wimlib_decompressor* oracle, const uint8_t* src, size_t srcLen, uint32_t size,
           bool oursOk, const std::vector<uint8_t>& ours, bool wideLengths) {
    std::vector<uint8_t> theirs(size);
    const bool theirsOk = wimlib_decompress(src, srcLen, theirs.data(), size, oracle) == 0;
    if (oursOk && theirsOk && std::memcmp(theirs.data(), ours.data(), size) != 0 &&
        !(wideLengths && MayHoldWideLength(src, srcLen))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const uint8_t which = data[0] % 3;
    const uint32_t asked = uint32_t(data[1]) | uint32_t(data[2]) << 8;
    const uint8_t* src = data + 3;
    const uint32_t srcLen = uint32_t(size - 3);
    uint32_t produced = 0;
    if (which == 0) {
        static wimlib_decompressor* oracle = Oracle(WIMLIB_COMPRESSION_TYPE_LZX, kLzxChunk);
        const uint32_t n = 1 + asked % kLzxChunk;
        uint32_t comp = 0, decomp = 0;
        VOZD::GetCompressWorkSpaceSizeLzx(1, &comp, &decomp);
        std::vector<uint8_t> ws(decomp), out(n);
        if (VOZD::InitDecompressWorkSpaceLzx(nullptr, ws.data(), 15) != 0) {
            std::abort();
        }
        const bool ok = VOZD::DeCompressBufferLzx(nullptr, out.data(), n, src, srcLen, &produced,
                                                  ws.data()) == 0;
        Agree(oracle, src, srcLen, n, ok && produced == n, out, false);
    } else if (which == 1) {
        static wimlib_decompressor* oracle = Oracle(WIMLIB_COMPRESSION_TYPE_XPRESS, kXpressChunk);
        const uint32_t n = 1 + asked % kXpressChunk;
        uint32_t comp = 0, decomp = 0;
        VOZD::GetCompressWorkSpaceSizeXpressHuff(1, &comp, &decomp);
        std::vector<uint8_t> ws(decomp), out(n);
        const bool ok = VOZD::DeCompressBufferXpressHuff(nullptr, out.data(), n, src, srcLen,
                                                         &produced, ws.data()) == 0;
        Agree(oracle, src, srcLen, n, ok && produced == n, out, true);
    } else {
        std::vector<uint8_t> out(1 + asked % kXpressChunk);
        if (VOZD::DeCompressBufferXpressLz(nullptr, out.data(), uint32_t(out.size()), src, srcLen,
                                           &produced, nullptr) == 0 &&
            produced > out.size()) {
            std::abort();
        }
    }
    return 0;
}
