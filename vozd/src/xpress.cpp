#include "vozd/src/xpress.h"

#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/win_huffman.h"

namespace VOZD {

namespace {

constexpr uint32_t kSyms = 512;
constexpr uint32_t kTableBits = 10;
constexpr uint32_t kBlock = 65536;
constexpr uint32_t kHuffCompressSize = 161623;
constexpr uint32_t kHuffDecompressSize = 5161;

struct HuffState {
    uint8_t lens[kSyms];
    uint16_t table[(1u << kTableBits) + 2 * kSyms];
};
static_assert(sizeof(HuffState) + 7 <= kHuffDecompressSize);

// The LZ77+Huffman bit reader. The format's reader holds 16 to 32 bits and
// reads the next 16-bit word whenever fewer than 16 are left; the escape
// bytes of long match lengths, and the next block's table, sit in the input
// where that reader stands. This one loads up to four words ahead and, for
// those bytes, steps back to there (Rewind). Words past the end of the
// source are fed as zeros and counted; a stream that consumes any of them is
// corrupt.
struct Reader {
    const uint8_t* src;
    uint32_t len;
    uint32_t at;   // past the words loaded
    uint64_t buf;  // valid bits at the top, zeros below them
    uint32_t bits;
    uint32_t overrun;

    // The two words a block's bit stream starts with; four bytes remain.
    void Start() {
        buf = (uint64_t{base::LoadLe16(src + at)} << 48) |
              (uint64_t{base::LoadLe16(src + at + 2)} << 32);
        at += 4;
        bits = 32;
        overrun = 0;
    }

    // Tops the buffer up to more than 48 bits once fewer than 32 are left:
    // enough for a symbol and its offset bits.
    [[gnu::always_inline]] void Fill() {
        if (bits >= 32)
            return;
        if (len - at >= 8) {
            const uint64_t v = base::LoadLe64(src + at);
            const uint64_t w = (v << 48) | ((v << 16) & 0x0000FFFF00000000u) |
                               ((v >> 16) & 0x00000000FFFF0000u) | (v >> 48);
            const uint32_t words = (64 - bits) / 16;
            buf |= (w >> bits) & (~uint64_t(0) << (64 - bits - 16 * words));
            at += 2 * words;
            bits += 16 * words;
            return;
        }
        while (bits <= 48) {
            uint64_t w = 0;
            if (len - at >= 2) {
                w = base::LoadLe16(src + at);
                at += 2;
            } else {
                ++overrun;
            }
            buf |= w << (48 - bits);
            bits += 16;
        }
    }

    [[gnu::always_inline]] uint32_t Peek(uint32_t n) const { return uint32_t(buf >> (64 - n)); }

    // n from 0 to 16.
    [[gnu::always_inline]] void Consume(uint32_t n) {
        buf <<= n;
        bits -= n;
    }

    // Back to where the format's reader stands: once a block has consumed a
    // bit it holds 16 to 31 bits, the same count as here modulo 16. Needs
    // 16 bits or more here.
    [[gnu::always_inline]] void Rewind() {
        uint32_t back = (bits >> 4) - 1;
        if (overrun != 0) {
            const uint32_t zeros = back < overrun ? back : overrun;
            overrun -= zeros;
            back -= zeros;
        }
        at -= 2 * back;
        bits = 16 + (bits & 15);
        buf &= ~uint64_t(0) << (64 - bits);
    }

    bool InBounds() const { return overrun * 16 <= bits; }
};

// Eight source bytes as four 16-bit little-endian words, the first at the
// top.
[[gnu::always_inline]] inline uint64_t LoadWords(const uint8_t* p) {
    const uint64_t v = base::LoadLe64(p);
    const uint64_t halves = (v << 32) | (v >> 32);
    return ((halves & 0x0000FFFF0000FFFFu) << 16) | ((halves >> 16) & 0x0000FFFF0000FFFFu);
}

// A match copy for the common case: a distance of 8 or more and room for
// 32 bytes past the match. Each piece lies wholly before the point it goes
// to. With `kUpTo32`, the first 32 bytes go without a test, which suits
// matches of 10 to 30 bytes; otherwise a match of up to 16 bytes takes one
// piece, so that short matches load nothing they do not need (a load over
// bytes just stored waits for them).
template <bool kUpTo32>
[[gnu::always_inline]] inline void CopyWide(uint8_t* out, uint32_t dist, uint32_t len) {
    const uint8_t* from = out - dist;
    uint8_t* const stop = out + len;
    if (dist >= 16) {
        std::memcpy(out, from, 16);
        if (!kUpTo32 && len <= 16)
            return;
        std::memcpy(out + 16, from + 16, 16);
        if (len <= 32)
            return;
        out += 32;
        from += 32;
        do {
            std::memcpy(out, from, 16);
            out += 16;
            from += 16;
        } while (out < stop);
        return;
    }
    do {
        uint64_t w;
        std::memcpy(&w, from, 8);
        std::memcpy(out, &w, 8);
        out += 8;
        from += 8;
    } while (out < stop);
}

// Decodes while sixteen source bytes lie past the words loaded: the buffer is
// topped up without a test, two symbols at a time where literals follow
// each other. The bits below the valid ones are zeros or the stream's own
// next bits, so that a top-up may overlap them. With `kStepEveryMatch`,
// every match steps the reader back to where the format's reader stands,
// whether or not a length byte follows there: no branch on the length,
// which pays once long lengths are common. Leaves `out`
// at the block's end, or at the point where the source runs short. 0 or -3.
template <bool kStepEveryMatch>
[[gnu::always_inline]] inline int32_t DecodeFast(Reader& r, const HuffState* ws, uint8_t* dst,
                                                 uint32_t size, uint32_t* outAt,
                                                 uint32_t blockEnd) {
    const uint16_t* const table = ws->table;
    const uint16_t* const nodes = ws->table + (1u << kTableBits);
    const uint8_t* const src = r.src;
    uint32_t out = *outAt;
    int32_t rc = 0;
    // A symbol's entry: longer codes walk the tree one bit at a time.
    auto decode = [&](uint16_t* e) {
        *e = table[r.Peek(kTableBits)];
        for (uint32_t used = kTableBits; !huff::IsSymbol(*e); ++used) {
            if (*e == huff::kHuffNone || used >= 15)
                return false;
            *e = nodes[2 * (*e & ~huff::kHuffNode) + uint32_t((r.buf >> (63 - used)) & 1)];
        }
        r.Consume(huff::EntryLen(*e));
        return true;
    };
    while (out < blockEnd && r.len - r.at >= 16 && r.overrun == 0) {
        const uint32_t words = (64 - r.bits) >> 4;
        r.buf |= (LoadWords(src + r.at) >> 1) >> (r.bits - 1);
        r.at += 2 * words;
        r.bits += 16 * words;
        // 49 bits or more: two symbols, then offset bits.
        uint16_t e;
        if (!decode(&e)) {
            rc = -3;
            break;
        }
        if (huff::EntrySym(e) < 256) {
            dst[out++] = uint8_t(huff::EntrySym(e));
            if (out == blockEnd)
                break;
            if (!decode(&e)) {
                rc = -3;
                break;
            }
            if (huff::EntrySym(e) < 256) {
                dst[out++] = uint8_t(huff::EntrySym(e));
                continue;
            }
        }
        // 19 bits or more are left; the format's reader holds 16 to 31 of
        // them, and stands at `pos` in the input.
        const uint32_t sym = huff::EntrySym(e) - 256;
        const uint32_t obits = sym >> 4;
        const uint32_t nibble = sym & 15;
        uint32_t len = nibble;
        if (kStepEveryMatch || nibble == 15) {
            const uint32_t keep = 16 + (r.bits & 15);
            const uint32_t pos = r.at - 2 * ((r.bits >> 4) - 1);
            const uint32_t escape = src[pos];
            const uint32_t isLong = nibble == 15;
            len += escape & (0u - isLong);
            uint32_t next = pos + isLong;
            if (isLong & (escape == 255)) [[unlikely]] {
                // A top-up takes at most 8 bytes and pos stands 2 or more
                // before a top-up of 8, so pos + 6 lies within the 16 bytes
                // the loop asks for.
                len = base::LoadLe16(src + pos + 1);
                next = pos + 3;
                if (len == 0) {
                    len = base::LoadLe32(src + pos + 3);
                    next = pos + 7;
                }
                if (len < 15 || len > 0xFFFFFFFFu - 3) {
                    rc = -3;
                    break;
                }
            }
            r.buf &= ~uint64_t(0) << (64 - keep);
            r.at = next;
            r.bits = keep;
        }
        len += 3;
        const uint32_t dist = (1u << obits) + uint32_t((r.buf >> 1) >> (63 - obits));
        r.Consume(obits);
        if (dist > out || len > size - out) {
            rc = -3;
            break;
        }
        if (dist >= 8 && size - out - len >= 32)
            CopyWide<kStepEveryMatch>(dst + out, dist, len);
        else
            huff::CopyMatch(dst + out, dst + size, dist, len);
        out += len;
    }
    *outAt = out;
    return rc;
}

// Whether, by the code lengths, one match in five or more has a long
// length (a length byte in the input).
bool LongLengthsCommon(const uint8_t* lens) {
    uint32_t all = 0, escaped = 0;
    for (uint32_t s = 256; s < kSyms; ++s) {
        const uint32_t w = lens[s] != 0 ? 1u << (15 - lens[s]) : 0;
        all += w;
        escaped += (s & 15) == 15 ? w : 0;
    }
    return 5 * escaped >= all && escaped != 0;
}
}  // namespace

int32_t GetCompressWorkSpaceSizeXpressHuff(uint32_t type, uint32_t* compressSize,
                                           uint32_t* decompressSize) {
    if (type != 1 || compressSize == nullptr || decompressSize == nullptr)
        return -1;
    *compressSize = kHuffCompressSize;
    *decompressSize = kHuffDecompressSize;
    return 0;
}

int32_t GetCompressWorkSpaceSizeXpressLz(uint32_t type, uint32_t* compressSize,
                                         uint32_t* decompressSize) {
    if (type != 1 || compressSize == nullptr || decompressSize == nullptr)
        return -1;
    *compressSize = 0;
    *decompressSize = 0;
    return 0;
}

int32_t DeCompressBufferXpressHuff(api::IBaseMemoryManager* /*mm*/, uint8_t* dst, uint32_t size,
                                   const uint8_t* src, uint32_t srcLen, uint32_t* produced,
                                   void* workSpace) {
    if (produced != nullptr)
        *produced = 0;
    if (workSpace == nullptr || produced == nullptr)
        return -1;
    if (size == 0)
        return 0;
    if (dst == nullptr || src == nullptr)
        return -3;
    auto* ws =
        reinterpret_cast<HuffState*>((reinterpret_cast<uintptr_t>(workSpace) + 7) & ~uintptr_t(7));
    const uint16_t* nodes = ws->table + (1u << kTableBits);
    Reader r{src, srcLen, 0, 0, 0, 0};
    uint32_t out = 0;
    while (out < size) {
        if (srcLen - r.at < 260)
            return -3;
        for (uint32_t k = 0; k < 256; ++k) {
            ws->lens[2 * k] = src[r.at + k] & 0x0F;
            ws->lens[2 * k + 1] = src[r.at + k] >> 4;
        }
        if (!huff::BuildTable(ws->lens, kSyms, kTableBits, 15, true, ws->table,
                              ws->table + (1u << kTableBits), kSyms))
            return -3;
        r.at += 256;
        r.Start();
        const bool evenLong = LongLengthsCommon(ws->lens);
        const uint32_t blockEnd = size - out > kBlock ? out + kBlock : size;
        while (out < blockEnd) {
            if (srcLen - r.at >= 16 && r.overrun == 0) {
                const int32_t rc = evenLong ? DecodeFast<true>(r, ws, dst, size, &out, blockEnd)
                                            : DecodeFast<false>(r, ws, dst, size, &out, blockEnd);
                if (rc != 0)
                    return rc;
            }
            if (out >= blockEnd)
                break;
            r.Fill();
            uint16_t e = ws->table[r.Peek(kTableBits)];
            for (uint32_t used = kTableBits; !huff::IsSymbol(e); ++used) {
                if (e == huff::kHuffNone || used >= 15)
                    return -3;
                e = nodes[2 * (e & ~huff::kHuffNode) + uint32_t((r.buf >> (63 - used)) & 1)];
            }
            uint32_t sym = huff::EntrySym(e);
            r.Consume(huff::EntryLen(e));
            if (sym < 256) {
                dst[out++] = uint8_t(sym);
                continue;
            }
            sym -= 256;
            uint32_t len = sym & 15;
            const uint32_t obits = sym >> 4;
            if (len == 15) {
                r.Rewind();
                if (r.at >= srcLen)
                    return -3;
                len = src[r.at++];
                if (len == 255) {
                    if (srcLen - r.at < 2)
                        return -3;
                    len = base::LoadLe16(src + r.at);
                    r.at += 2;
                    if (len == 0) {
                        if (srcLen - r.at < 4)
                            return -3;
                        len = base::LoadLe32(src + r.at);
                        r.at += 4;
                    }
                    if (len < 15)
                        return -3;
                    len -= 15;
                }
                len += 15;
            }
            if (len > 0xFFFFFFFFu - 3)
                return -3;
            len += 3;
            // The top `obits` bits (none for obits 0) without a branch.
            const uint32_t dist = (1u << obits) + uint32_t((r.buf >> 1) >> (63 - obits));
            r.Consume(obits);
            if (dist > out || len > size - out)
                return -3;
            huff::CopyMatch(dst + out, dst + size, dist, len);
            out += len;
        }
        r.Fill();
        r.Rewind();
        if (!r.InBounds())
            return -3;
    }
    *produced = size;
    return 0;
}

int32_t DeCompressBufferXpressLz(api::IBaseMemoryManager* /*mm*/, uint8_t* dst, uint32_t capacity,
                                 const uint8_t* src, uint32_t srcLen, uint32_t* produced,
                                 void* /*unused*/) {
    if (produced != nullptr)
        *produced = 0;
    if (src == nullptr || srcLen < 5 || (dst == nullptr && capacity != 0))
        return -3;
    uint32_t in = 0, out = 0;
    uint32_t flags = 0;
    int flagCount = 0;
    uint32_t halfByteAt = 0;  // 0: no pending shared length byte
    while (true) {
        if (flagCount == 0) {
            if (in == srcLen)
                break;
            if (srcLen - in < 4)
                return -3;
            flags = base::LoadLe32(src + in);
            in += 4;
            flagCount = 32;
        }
        --flagCount;
        if (!(flags & (1u << flagCount))) {
            if (in == srcLen)
                break;
            if (out >= capacity)
                return -3;
            dst[out++] = src[in++];
            continue;
        }
        if (in == srcLen)
            break;
        if (srcLen - in < 2)
            return -3;
        const uint32_t tok = base::LoadLe16(src + in);
        in += 2;
        uint32_t len = tok & 7;
        const uint32_t dist = (tok >> 3) + 1;
        if (len == 7) {
            if (halfByteAt == 0) {
                if (in >= srcLen)
                    return -3;
                len = src[in] & 15;
                halfByteAt = in++;
            } else {
                len = src[halfByteAt] >> 4;
                halfByteAt = 0;
            }
            if (len == 15) {
                if (in >= srcLen)
                    return -3;
                len = src[in++];
                if (len == 255) {
                    if (srcLen - in < 2)
                        return -3;
                    len = base::LoadLe16(src + in);
                    in += 2;
                    if (len == 0) {
                        if (srcLen - in < 4)
                            return -3;
                        len = base::LoadLe32(src + in);
                        in += 4;
                    }
                    if (len < 15 + 7)
                        return -3;
                    len -= 15 + 7;
                }
                len += 15;
            }
            len += 7;
        }
        if (len > 0xFFFFFFFFu - 3)
            return -3;
        len += 3;
        if (dist > out || len > capacity - out)
            return -3;
        huff::CopyMatch(dst + out, dst + capacity, dist, len);
        out += len;
    }
    *produced = out;
    return 0;
}

}  // namespace VOZD
