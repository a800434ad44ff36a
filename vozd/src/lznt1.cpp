#include "vozd/src/lznt1.h"

#include <cstddef>
#include <cstring>

namespace VOZD {

const uint32_t s_MaxOffSet[9] = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096};
const uint32_t s_MaxLen[9] = {4098, 2050, 1026, 514, 258, 130, 66, 34, 18};

namespace {

constexpr uint32_t kChunk = 4096;
constexpr uint32_t kStdSize = sizeof(LZNT_WORKSPACE);
constexpr uint32_t kBestSize = offsetof(LZNT_WORKSPACE, hash);
static_assert(kStdSize == 65568 && kBestSize == 32);

inline uint32_t LimitIndex(uint32_t posInChunk) {
    uint32_t i = 0;
    while (i < 8 && posInChunk > s_MaxOffSet[i])
        ++i;
    return i;
}

inline uint32_t MatchLen(const uint8_t* a, const uint8_t* b, uint32_t maxLen) {
    uint32_t n = 0;
    while (n < maxLen && a[n] == b[n])
        ++n;
    return n;
}

inline uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

}  // namespace

uint32_t LongestMatchStd(LZNT_WORKSPACE* ws, const uint8_t* pos) {
    if (ws->chunkEnd - pos < 3)
        return 0;  // the hash needs three bytes of the chunk
    uint32_t h = ((((uint32_t(pos[0]) * 16) ^ pos[1]) * 16) ^ pos[2]) * 40543u;
    const uint8_t** bucket = ws->hash[(h >> 4) & 0xFFF];
    uint32_t room = uint32_t(ws->chunkEnd - pos);
    uint32_t maxLen = uint32_t(ws->maxLen) < room ? uint32_t(ws->maxLen) : room;
    uint32_t best = 0;
    for (int k = 0; k < 2; ++k) {
        const uint8_t* c = bucket[k];
        if (c == nullptr || c < ws->chunkStart || c >= pos)
            continue;
        if (c[0] != pos[0] || c[1] != pos[1] || c[2] != pos[2])
            continue;
        uint32_t n = MatchLen(c, pos, maxLen);
        if (n > best) {  // newer first: an equal older match does not win
            best = n;
            ws->matchPos = c;
        }
    }
    bucket[1] = bucket[0];
    bucket[0] = pos;
    return best >= 3 ? best : 0;
}

uint32_t LongestMatchBest(LZNT_WORKSPACE* ws, const uint8_t* pos) {
    uint32_t room = uint32_t(ws->chunkEnd - pos);
    uint32_t maxLen = uint32_t(ws->maxLen) < room ? uint32_t(ws->maxLen) : room;
    uint32_t best = 0;
    for (const uint8_t* c = ws->chunkStart; c < pos; ++c) {
        uint32_t n = MatchLen(c, pos, maxLen);
        if (n >= best && n >= 3) {
            best = n;
            ws->matchPos = c;
        }
    }
    return best;
}

int32_t GetCompressionWorkSpaceSizeLzNt(uint32_t engineType, uint32_t* size) {
    if (size == nullptr || (engineType != 1 && engineType != 2))
        return -1;
    *size = engineType == 1 ? kStdSize : kBestSize;
    return 0;
}

int32_t CompressBufferLzNt(api::IBaseMemoryManager* /*mm*/, uint32_t engineType, const uint8_t* src,
                           uint32_t srcLen, uint8_t* dst, uint32_t dstCap, uint32_t* produced,
                           void* workSpace) {
    if ((engineType != 1 && engineType != 2) || workSpace == nullptr || produced == nullptr ||
        (srcLen != 0 && (src == nullptr || dst == nullptr)))
        return -1;
    auto* ws = static_cast<LZNT_WORKSPACE*>(workSpace);
    uint32_t (*finder)(LZNT_WORKSPACE*, const uint8_t*) = LongestMatchBest;
    if (engineType == 1) {
        finder = LongestMatchStd;
        std::memset(ws->hash, 0, sizeof(ws->hash));
    }
    *produced = 0;
    uint8_t* const dstEnd = dst + dstCap;
    uint8_t* out = dst;
    bool allCompressed = true;
    bool nonZeroLiteral = false;
    for (uint32_t at = 0; at < srcLen; at += kChunk) {
        const uint32_t n = srcLen - at < kChunk ? srcLen - at : kChunk;
        const uint8_t* const chunk = src + at;
        const uint8_t* const chunkEnd = chunk + n;
        uint8_t* const hdr = out;
        const size_t room = size_t(dstEnd - out);
        uint8_t* const limit = out + (room < kChunk + 2 ? room : kChunk + 2);
        ws->chunkStart = chunk;
        ws->chunkEnd = chunkEnd;
        const uint8_t* pos = chunk;
        bool overflow = limit - out < 3;
        bool chunkNonZero = false;
        if (!overflow)
            out += 2;
        while (!overflow && pos < chunkEnd) {
            if (out >= limit) {
                overflow = true;
                break;
            }
            uint8_t* flagAt = out++;
            uint8_t flags = 0;
            int k = 0;
            for (; k < 8 && pos < chunkEnd; ++k) {
                const uint32_t i = LimitIndex(uint32_t(pos - chunk));
                ws->maxLen = s_MaxLen[i];
                uint32_t len = chunkEnd - pos >= 3 ? finder(ws, pos) : 0;
                if (len >= 3) {
                    if (limit - out < 2) {
                        overflow = true;
                        break;
                    }
                    const uint32_t lenBits = 12 - i;
                    const uint32_t dist = uint32_t(pos - ws->matchPos);
                    const uint16_t tok = uint16_t(((dist - 1) << lenBits) | (len - 3));
                    out[0] = uint8_t(tok);
                    out[1] = uint8_t(tok >> 8);
                    out += 2;
                    flags |= uint8_t(1u << k);
                    pos += len;
                } else {
                    if (limit - out < 1) {
                        overflow = true;
                        break;
                    }
                    chunkNonZero |= *pos != 0;
                    *out++ = *pos++;
                }
            }
            if (overflow)
                break;
            *flagAt = flags;
            // A full last group is followed by the empty group's flag byte.
            if (k == 8 && pos == chunkEnd && out < limit)
                *out++ = 0;
        }
        if (overflow) {
            if (room < kChunk + 2)
                return -2;
            // Stored form: always 4096 bytes; a short last chunk is padded
            // with zeros rather than read past the source.
            hdr[0] = 0xFF;
            hdr[1] = 0x3F;
            std::memcpy(hdr + 2, chunk, n);
            std::memset(hdr + 2 + n, 0, kChunk - n);
            out = hdr + 2 + kChunk;
            allCompressed = false;
            continue;
        }
        nonZeroLiteral |= chunkNonZero;
        const uint16_t h = uint16_t((uint32_t(out - hdr) - 3) | 0xB000);
        hdr[0] = uint8_t(h);
        hdr[1] = uint8_t(h >> 8);
    }
    *produced = uint32_t(out - dst);
    if (dstEnd - out >= 2) {
        out[0] = 0;
        out[1] = 0;
    }
    return allCompressed && !nonZeroLiteral ? 1 : 0;
}

int32_t DeCompressBufferLzNt(api::IBaseMemoryManager* /*mm*/, uint8_t* dst, uint32_t dstCap,
                             const uint8_t* src, uint32_t srcLen, uint32_t* produced) {
    if (produced != nullptr)
        *produced = 0;
    if (src == nullptr || srcLen < 2 || (dst == nullptr && dstCap != 0))
        return -3;
    const uint8_t* const srcEnd = src + srcLen;
    uint8_t* const dstEnd = dst + dstCap;
    const uint8_t* in = src;
    uint8_t* out = dst;
    uint16_t hdr = Le16(in);
    if (uint32_t(hdr & 0xFFF) + 3 > srcLen)
        return -3;
    while (true) {
        if (uint32_t(hdr & 0xFFF) + 3 > size_t(srcEnd - in))
            return -3;
        const uint8_t* const chunkEnd = in + (hdr & 0xFFF) + 3;
        uint8_t* const chunkOut = out;
        in += 2;
        if (hdr & 0x8000) {
            while (in < chunkEnd && out < dstEnd) {
                const uint8_t flags = *in++;
                for (int k = 0; k < 8 && in < chunkEnd && out < dstEnd; ++k) {
                    if (!(flags & (1u << k))) {
                        *out++ = *in++;
                        continue;
                    }
                    if (chunkEnd - in < 2)
                        return -3;
                    const uint32_t posInChunk = uint32_t(out - chunkOut);
                    if (posInChunk > kChunk)
                        return -3;  // a chunk holds at most 4096 bytes
                    const uint32_t lenBits = 12 - LimitIndex(posInChunk);
                    const uint16_t tok = Le16(in);
                    in += 2;
                    const uint32_t dist = (uint32_t(tok) >> lenBits) + 1;
                    uint32_t len = (tok & ((1u << lenBits) - 1)) + 3;
                    if (dist > posInChunk)
                        return -3;
                    if (len > size_t(dstEnd - out))
                        len = uint32_t(dstEnd - out);
                    const uint8_t* from = out - dist;
                    for (uint32_t j = 0; j < len; ++j)
                        out[j] = from[j];
                    out += len;
                }
            }
            if (uint32_t(out - chunkOut) > kChunk)
                return -3;
        } else {
            uint32_t n = size_t(dstEnd - out) < kChunk ? uint32_t(dstEnd - out) : kChunk;
            if (size_t(srcEnd - in) < n)
                return -3;
            std::memcpy(out, in, n);
            out += n;
        }
        in = chunkEnd;
        if (srcEnd - in < 2 || out >= dstEnd)
            break;
        hdr = Le16(in);
        if (hdr == 0)
            break;
        const uint32_t made = uint32_t(out - chunkOut);
        if (made < kChunk) {
            if (size_t(dstEnd - chunkOut) <= kChunk)
                break;
            std::memset(out, 0, kChunk - made);
            out = chunkOut + kChunk;
        }
    }
    *produced = uint32_t(out - dst);
    return 0;
}

}  // namespace VOZD
