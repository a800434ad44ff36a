#include "vozd/src/lzx.h"

#include <cstring>

#include "vozd/src/win_huffman.h"

namespace VOZD {

const uint8_t lzx_extra_offset_bits[50] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,
                                           5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11, 11,
                                           12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 17,
                                           17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17};

const int32_t lzx_offset_slot_base[50] = {
    -2,     -1,     0,       1,       2,       4,       6,       10,      14,      22,
    30,     46,     62,      94,      126,     190,     254,     382,     510,     766,
    1022,   1534,   2046,    3070,    4094,    6142,    8190,    12286,   16382,   24574,
    32766,  49150,  65534,   98302,   131070,  196606,  262142,  393214,  524286,  655358,
    786430, 917502, 1048574, 1179646, 1310718, 1441790, 1572862, 1703934, 1835006, 1966078};

namespace {

constexpr uint32_t kMaxMainSyms = 256 + 8 * 50;
constexpr uint32_t kLenSyms = 249;
constexpr uint32_t kPreSyms = 20;
constexpr uint32_t kMainBits = 11;
constexpr uint32_t kLenBits = 9;
constexpr uint32_t kAlignedBits = 7;
constexpr uint32_t kPreBits = 6;
constexpr uint32_t kMagic = 0x4C5A5857;

struct LzxState {
    // Bit reader: 16-bit little-endian words, most significant bit first.
    const uint8_t* in;
    const uint8_t* end;
    uint64_t buf;      // valid bits at the top
    uint32_t bits;     // count of valid bits
    uint32_t overrun;  // zero words fed past the end of the input
    uint8_t mainLens[kMaxMainSyms];
    uint8_t lenLens[kLenSyms];
    uint8_t alignedLens[8];
    uint8_t preLens[kPreSyms];
    uint16_t mainTable[(1u << kMainBits) + 2 * kMaxMainSyms];
    uint16_t lenTable[(1u << kLenBits) + 2 * kLenSyms];
    uint16_t alignedTable[1u << kAlignedBits];
    uint16_t preTable[(1u << kPreBits) + 2 * kPreSyms];
    uint32_t windowOrder;
    uint32_t mainSyms;
    uint32_t slots;
    uint32_t magic;
    uint8_t extraBits[50];
    uint8_t alignedExtraBits[50];
    api::IBaseMemoryManager* mm;
};

constexpr uint32_t kDecompressSize = 11119;
static_assert(sizeof(LzxState) + 7 <= kDecompressSize);

LzxState* Align(void* ws) {
    auto p = reinterpret_cast<uintptr_t>(ws);
    return reinterpret_cast<LzxState*>((p + 7) & ~uintptr_t(7));
}

// Tops the buffer up to more than 48 bits once fewer than `n` (at most 17)
// are left.
inline void Ensure(LzxState* s, uint32_t n) {
    if (s->bits >= n)
        return;
    while (s->bits <= 48) {
        uint64_t w = 0;
        if (s->end - s->in >= 2) {
            w = uint32_t(s->in[0]) | (uint32_t(s->in[1]) << 8);
            s->in += 2;
        } else {
            ++s->overrun;
        }
        s->buf |= w << (48 - s->bits);
        s->bits += 16;
    }
}

inline uint32_t Peek(const LzxState* s, uint32_t n) {
    return uint32_t(s->buf >> (64 - n));
}

inline void Drop(LzxState* s, uint32_t n) {
    s->buf = n >= 64 ? 0 : s->buf << n;
    s->bits -= n;
}

inline uint32_t Read(LzxState* s, uint32_t n) {
    if (n == 0)
        return 0;
    Ensure(s, n);
    uint32_t v = Peek(s, n);
    Drop(s, n);
    return v;
}

// True while no bit past the end of the input has been consumed.
inline bool InBounds(const LzxState* s) {
    return s->overrun * 16 <= s->bits;
}

// -1 when the bits name no symbol.
inline int Decode(LzxState* s, const uint16_t* table, const uint8_t* lens, uint32_t nsyms,
                  uint32_t tableBits) {
    Ensure(s, 16);
    uint32_t e = table[Peek(s, tableBits)];
    if (e < nsyms) {
        Drop(s, lens[e]);
        return int(e);
    }
    if (e == huff::kHuffNone)
        return -1;
    const uint16_t* nodes = table + (1u << tableBits);
    uint32_t used = tableBits;
    while (true) {
        if (used >= 16)
            return -1;
        const uint32_t bit = uint32_t(s->buf >> (63 - used)) & 1;
        ++used;
        e = nodes[2 * (e - nsyms) + bit];
        if (e == huff::kHuffNone)
            return -1;
        if (e < nsyms) {
            Drop(s, used);
            return int(e);
        }
    }
}

bool ReadPreTree(LzxState* s) {
    for (uint32_t i = 0; i < kPreSyms; ++i)
        s->preLens[i] = uint8_t(Read(s, 4));
    return huff::BuildTable(s->preLens, kPreSyms, kPreBits, 15, false, s->preTable,
                            s->preTable + (1u << kPreBits), kPreSyms);
}

// Delta-coded lengths of lens[0 .. n) through a fresh pre-tree.
bool ReadLengths(LzxState* s, uint8_t* lens, uint32_t n) {
    if (!ReadPreTree(s))
        return false;
    uint32_t i = 0;
    while (i < n) {
        int sym = Decode(s, s->preTable, s->preLens, kPreSyms, kPreBits);
        if (sym < 0)
            return false;
        if (sym <= 16) {
            lens[i] = uint8_t((lens[i] + 17 - sym) % 17);
            ++i;
        } else if (sym == 17 || sym == 18) {
            uint32_t run = sym == 17 ? 4 + Read(s, 4) : 20 + Read(s, 5);
            if (run > n - i)
                return false;
            std::memset(lens + i, 0, run);
            i += run;
        } else {
            uint32_t run = 4 + Read(s, 1);
            if (run > n - i)
                return false;
            int next = Decode(s, s->preTable, s->preLens, kPreSyms, kPreBits);
            if (next < 0 || next > 17)
                return false;
            const uint8_t v = uint8_t((lens[i] + 17 - next) % 17);
            std::memset(lens + i, v, run);
            i += run;
        }
    }
    return InBounds(s);
}

void TranslateCalls(uint8_t* data, uint32_t size) {
    for (uint32_t p = 0; p + 10 < size;) {
        if (data[p] != 0xE8) {
            ++p;
            continue;
        }
        uint8_t* v = data + p + 1;
        const int32_t abs = int32_t(uint32_t(v[0]) | (uint32_t(v[1]) << 8) |
                                    (uint32_t(v[2]) << 16) | (uint32_t(v[3]) << 24));
        int32_t rel = abs;
        bool change = false;
        if (abs < 0) {
            if (int64_t(p) + abs >= 0) {
                rel = abs + 12000000;
                change = true;
            }
        } else if (abs < 12000000) {
            rel = abs - int32_t(p);
            change = true;
        }
        if (change) {
            const uint32_t r = uint32_t(rel);
            v[0] = uint8_t(r);
            v[1] = uint8_t(r >> 8);
            v[2] = uint8_t(r >> 16);
            v[3] = uint8_t(r >> 24);
        }
        p += 5;
    }
}

}  // namespace

int32_t GetCompressWorkSpaceSizeLzx(uint32_t type, uint32_t* compressSize,
                                    uint32_t* decompressSize) {
    if (type != 1 || compressSize == nullptr || decompressSize == nullptr)
        return -1;
    *compressSize = 0;
    *decompressSize = kDecompressSize;
    return 0;
}

int32_t InitDecompressWorkSpaceLzx(api::IBaseMemoryManager* mm, void* workSpace,
                                   uint32_t windowOrder) {
    static const uint8_t kSlots[7] = {30, 32, 34, 36, 38, 42, 50};
    if (workSpace == nullptr || windowOrder < 15 || windowOrder > 21)
        return -1;
    LzxState* s = Align(workSpace);
    std::memset(s, 0, sizeof(*s));
    s->windowOrder = windowOrder;
    s->slots = kSlots[windowOrder - 15];
    s->mainSyms = 256 + 8 * s->slots;
    for (uint32_t i = 0; i < 50; ++i) {
        s->extraBits[i] = lzx_extra_offset_bits[i];
        s->alignedExtraBits[i] =
            i >= 8 ? uint8_t(lzx_extra_offset_bits[i] - 3) : lzx_extra_offset_bits[i];
    }
    s->mm = mm;
    s->magic = kMagic;
    return 0;
}

int32_t DeCompressBufferLzx(api::IBaseMemoryManager* /*mm*/, uint8_t* dst, uint32_t size,
                            const uint8_t* src, uint32_t srcLen, uint32_t* produced,
                            void* workSpace) {
    if (produced != nullptr)
        *produced = 0;
    if (workSpace == nullptr || produced == nullptr)
        return -1;
    LzxState* s = Align(workSpace);
    if (s->magic != kMagic)
        return -1;
    if (size == 0)
        return 0;
    if (dst == nullptr || src == nullptr)
        return -1;
    s->in = src;
    s->end = src + srcLen;
    s->buf = 0;
    s->bits = 0;
    s->overrun = 0;
    std::memset(s->mainLens, 0, sizeof(s->mainLens));
    std::memset(s->lenLens, 0, sizeof(s->lenLens));
    uint32_t r0 = 1, r1 = 1, r2 = 1;
    bool translate = false;
    uint32_t pos = 0;
    while (pos < size) {
        const uint32_t type = Read(s, 3);
        uint32_t blockSize = 32768;
        if (!Read(s, 1)) {
            blockSize = Read(s, 16);
            if (s->windowOrder > 15)
                blockSize = (blockSize << 8) | Read(s, 8);
        }
        if (!InBounds(s) || blockSize == 0 || blockSize > size - pos)
            return -1;
        const uint32_t blockEnd = pos + blockSize;
        if (type == 3) {
            // Realign: 1 to 16 bits of padding, then a byte stream.
            if (s->bits % 16)
                Drop(s, s->bits % 16);
            else
                Read(s, 16);
            const uint32_t wordsHeld = s->bits / 16;
            if (s->overrun > wordsHeld)
                return -1;
            const uint8_t* p = s->in - 2 * (wordsHeld - s->overrun);
            if (size_t(s->end - p) < 12 + size_t(blockSize))
                return -1;
            uint32_t r[3];
            for (int k = 0; k < 3; ++k) {
                r[k] = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                       (uint32_t(p[3]) << 24);
                if (r[k] == 0)
                    return -1;
                p += 4;
            }
            r0 = r[0];
            r1 = r[1];
            r2 = r[2];
            std::memcpy(dst + pos, p, blockSize);
            p += blockSize;
            if ((blockSize & 1) && p < s->end)
                ++p;
            pos = blockEnd;
            s->in = p;
            s->buf = 0;
            s->bits = 0;
            s->overrun = 0;
            translate = true;
            continue;
        }
        if (type != 1 && type != 2)
            return -1;
        const uint8_t* extra = s->extraBits;
        if (type == 2) {
            for (uint32_t i = 0; i < 8; ++i)
                s->alignedLens[i] = uint8_t(Read(s, 3));
            if (!huff::BuildTable(s->alignedLens, 8, kAlignedBits, 7, false, s->alignedTable,
                                  nullptr, 0))
                return -1;
            extra = s->alignedExtraBits;
        }
        if (!ReadLengths(s, s->mainLens, 256) ||
            !ReadLengths(s, s->mainLens + 256, s->mainSyms - 256) ||
            !ReadLengths(s, s->lenLens, kLenSyms))
            return -1;
        if (!huff::BuildTable(s->mainLens, s->mainSyms, kMainBits, 16, false, s->mainTable,
                              s->mainTable + (1u << kMainBits), kMaxMainSyms) ||
            !huff::BuildTable(s->lenLens, kLenSyms, kLenBits, 16, false, s->lenTable,
                              s->lenTable + (1u << kLenBits), kLenSyms))
            return -1;
        if (s->mainLens[0xE8] != 0)
            translate = true;
        while (pos < blockEnd) {
            const int sym = Decode(s, s->mainTable, s->mainLens, s->mainSyms, kMainBits);
            if (sym < 0)
                return -1;
            if (sym < 256) {
                dst[pos++] = uint8_t(sym);
                continue;
            }
            uint32_t len = uint32_t(sym - 256) & 7;
            const uint32_t slot = uint32_t(sym - 256) >> 3;
            if (len == 7) {
                const int l = Decode(s, s->lenTable, s->lenLens, kLenSyms, kLenBits);
                if (l < 0)
                    return -1;
                len += uint32_t(l);
            }
            len += 2;
            uint32_t dist;
            if (slot == 0) {
                dist = r0;
            } else if (slot == 1) {
                dist = r1;
                r1 = r0;
                r0 = dist;
            } else if (slot == 2) {
                dist = r2;
                r2 = r0;
                r0 = dist;
            } else {
                const uint32_t nbits = extra[slot];
                dist = uint32_t(lzx_offset_slot_base[slot]);
                if (type == 2 && slot >= 8) {
                    dist += Read(s, nbits) << 3;
                    const int a = (Ensure(s, 16), s->alignedTable[Peek(s, kAlignedBits)]);
                    if (a == huff::kHuffNone)
                        return -1;
                    Drop(s, s->alignedLens[a]);
                    dist += uint32_t(a);
                } else {
                    dist += Read(s, nbits);
                }
                r2 = r1;
                r1 = r0;
                r0 = dist;
            }
            if (dist > pos || len > size - pos)
                return -1;
            huff::CopyMatch(dst + pos, dst + size, dist, len);
            pos += len;
        }
        if (!InBounds(s))
            return -1;
    }
    if (translate && size >= 11)
        TranslateCalls(dst, size);
    *produced = size;
    return 0;
}

}  // namespace VOZD
