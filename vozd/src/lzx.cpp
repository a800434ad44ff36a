/*
 * Decodes one LZX chunk into the caller's buffer. InitDecompressWorkSpaceLzx has to run first: it
 * fills the state inside the work space with the slot count and bit counts of the window order,
 * which each decode call then reads. A call loops over blocks, taking a header from the bit reader
 * and then either raw bytes or three sets of code lengths, built into lookup tables that
 * DecodeBlock turns into literals and matches. Code lengths and the three recent distances carry
 * over from block to block but start afresh with each call. Call translation runs last, over the
 * finished output.
 */
#include "vozd/src/lzx.h"

#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/win_huffman.h"

namespace VOZD {

const uint8_t lzx_extra_offset_bits[50] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,
                                           5,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11, 11,
                                           12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 17,
                                           17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17};

// Slot i reaches from its base over 2^extra distances: slot 10 has base 30 and 4 extra bits, so it
// covers 30 to 45, and slot 11 goes on at 46. Slots 0 to 2 stand for recent distances, so
// DecodeBlock does not read their bases.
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

// Bit reader: 16-bit little-endian words, most significant bit first.
// Words past the end of the input are fed as zeros and counted.
struct BitReader {
    const uint8_t* in;
    const uint8_t* end;
    uint64_t buf;      // valid bits at the top, zeros below them
    uint32_t bits;     // count of valid bits
    uint32_t overrun;  // zero words fed past the end of the input
};

struct LzxState {
    uint8_t mainLens[kMaxMainSyms];
    uint8_t lenLens[kLenSyms];
    uint8_t alignedLens[8];
    uint8_t preLens[kPreSyms];
    // The first 2^bits entries are looked up directly; behind them lies room for the trees of
    // longer codes, two children per node. A binary tree has fewer inner nodes than leaves, so two
    // entries per symbol are enough.
    uint16_t mainTable[(1u << kMainBits) + 2 * kMaxMainSyms];
    uint16_t lenTable[(1u << kLenBits) + 2 * kLenSyms];
    // Needs no node space: aligned codes have at most 7 bits, the width of the direct table.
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

// Rounds up to the next multiple of 8, skipping at most 7 bytes, which the assertion above sets
// aside. Init and decode both come through here, so the same pointer leads both to the same state.
LzxState* Align(void* ws) {
    auto p = reinterpret_cast<uintptr_t>(ws);
    return reinterpret_cast<LzxState*>((p + 7) & ~uintptr_t(7));
}

// The next four words of the input, the first at the top.
[[gnu::always_inline]] inline uint64_t LoadWords(const uint8_t* p) {
    const uint64_t v = base::LoadLe64(p);
    return (v << 48) | ((v << 16) & 0x0000FFFF00000000u) | ((v >> 16) & 0x00000000FFFF0000u) |
           (v >> 48);
}

// Tops the buffer up to more than 48 bits: whole words only, so that the
// bits of a realigned block start where the words held end.
[[gnu::always_inline]] inline void Refill(BitReader& r) {
    if (r.end - r.in >= 8) {
        const uint32_t words = (64 - r.bits) / 16;
        // Clears the part of a word that does not fit. With 5 valid bits, 3 words are taken,
        // making 53, and the low 11 bits stay zero; left set, they would be mixed into the next
        // refill by the OR.
        const uint64_t keep = ~uint64_t(0) << (64 - r.bits - 16 * words);
        r.buf |= (LoadWords(r.in) >> r.bits) & keep;
        r.in += 2 * words;
        r.bits += 16 * words;
        return;
    }
    while (r.bits <= 48) {
        uint64_t w = 0;
        if (r.end - r.in >= 2) {
            w = uint32_t(r.in[0]) | (uint32_t(r.in[1]) << 8);
            r.in += 2;
        } else {
            ++r.overrun;
        }
        r.buf |= w << (48 - r.bits);
        r.bits += 16;
    }
}

// Makes at least `n` (at most 17) bits valid.
[[gnu::always_inline]] inline void Ensure(BitReader& r, uint32_t n) {
    if (r.bits < n)
        Refill(r);
}

[[gnu::always_inline]] inline uint32_t Peek(const BitReader& r, uint32_t n) {
    return uint32_t(r.buf >> (64 - n));
}

[[gnu::always_inline]] inline void Drop(BitReader& r, uint32_t n) {
    // Shifting a 64-bit value by 64 is undefined in C++, so that case is answered separately.
    r.buf = n >= 64 ? 0 : r.buf << n;
    r.bits -= n;
}

[[gnu::always_inline]] inline uint32_t Read(BitReader& r, uint32_t n) {
    if (n == 0)
        return 0;
    Ensure(r, n);
    uint32_t v = Peek(r, n);
    Drop(r, n);
    return v;
}

// True while no bit past the end of the input has been consumed.
inline bool InBounds(const BitReader& r) {
    // The zero words were fed last, so they are the last to be consumed. As long as the valid bits
    // still cover all of them, none has been used: with 2 zero words, at least 32 bits must be
    // left.
    return r.overrun * 16 <= r.bits;
}

// The entry of a code longer than the direct table: walks the tree below
// table entry `e` with the bits after the first `tableBits` of `buf`.
uint16_t DecodeLong(const uint16_t* table, uint32_t tableBits, uint16_t e, uint64_t buf) {
    const uint16_t* nodes = table + (1u << tableBits);
    for (uint32_t used = tableBits; e != huff::kHuffNone && !huff::IsSymbol(e); ++used) {
        // Codes have at most 16 bits, which is also what Decode made valid, so the walk stops
        // there even if the tree goes deeper.
        if (used >= 16)
            return huff::kHuffNone;
        const uint32_t bit = uint32_t(buf >> (63 - used)) & 1;
        e = nodes[2 * (e & ~huff::kHuffNode) + bit];
    }
    return e;
}

// -1 when the bits name no symbol.
[[gnu::always_inline]] inline int Decode(BitReader& r, const uint16_t* table, uint32_t tableBits) {
    // 16 bits cover the longest code, so the table lookup and the tree walk need no further
    // refill.
    Ensure(r, 16);
    uint16_t e = table[Peek(r, tableBits)];
    if (!huff::IsSymbol(e)) {
        e = DecodeLong(table, tableBits, e, r.buf);
        if (e == huff::kHuffNone)
            return -1;
    }
    Drop(r, huff::EntryLen(e));
    return int(huff::EntrySym(e));
}

bool ReadPreTree(LzxState* s, BitReader& r) {
    for (uint32_t i = 0; i < kPreSyms; ++i)
        s->preLens[i] = uint8_t(Read(r, 4));
    return huff::BuildTable(s->preLens, kPreSyms, kPreBits, 15, false, s->preTable,
                            s->preTable + (1u << kPreBits), kPreSyms);
}

// Delta-coded lengths of lens[0 .. n) through a fresh pre-tree.
bool ReadLengths(LzxState* s, BitReader& r, uint8_t* lens, uint32_t n) {
    if (!ReadPreTree(s, r))
        return false;
    uint32_t i = 0;
    while (i < n) {
        int sym = Decode(r, s->preTable, kPreBits);
        if (sym < 0)
            return false;
        if (sym <= 16) {
            // Lengths are coded as the old length minus the new one, modulo 17: old 8 with symbol
            // 1 gives 7, and old 0 with symbol 1 gives 16. The old value is the one the previous
            // block left in the array.
            lens[i] = uint8_t((lens[i] + 17 - sym) % 17);
            ++i;
        } else if (sym == 17 || sym == 18) {
            // Runs of zero lengths: 4 to 19 for symbol 17, 20 to 51 for symbol 18. A run past the
            // end of the array is refused before it is written.
            uint32_t run = sym == 17 ? 4 + Read(r, 4) : 20 + Read(r, 5);
            if (run > n - i)
                return false;
            std::memset(lens + i, 0, run);
            i += run;
        } else {
            uint32_t run = 4 + Read(r, 1);
            if (run > n - i)
                return false;
            int next = Decode(r, s->preTable, kPreBits);
            if (next < 0 || next > 17)
                return false;
            const uint8_t v = uint8_t((lens[i] + 17 - next) % 17);
            std::memset(lens + i, v, run);
            i += run;
        }
    }
    return InBounds(r);
}

void TranslateCalls(uint8_t* data, uint32_t size) {
    const uint32_t limit = size - 10;  // the last call starts before it
    for (uint32_t p = 0; p < limit;) {
        const void* hit = std::memchr(data + p, 0xE8, limit - p);
        if (hit == nullptr)
            break;
        p = uint32_t(static_cast<const uint8_t*>(hit) - data);
        uint8_t* v = data + p + 1;
        const int32_t abs = int32_t(base::LoadLe32(v));
        int32_t rel = abs;
        bool change = false;
        // Turns absolute call targets back into relative ones. At p = 1000 a stored 5000 becomes
        // 4000, and a stored -200 becomes 11999800. At p = 100 the -200 stays as it is, since p +
        // abs is below zero.
        if (abs < 0) {
            if (int64_t(p) + abs >= 0) {
                rel = abs + 12000000;
                change = true;
            }
        } else if (abs < 12000000) {
            rel = abs - int32_t(p);
            change = true;
        }
        if (change)
            base::StoreLe32(v, uint32_t(rel));
        p += 5;
    }
}

// The symbols of one compressed block, up to `blockEnd`. The reader runs
// in a local copy, so that the stores into the target (which may alias
// anything) do not force it through memory.
bool DecodeBlock(const LzxState* s, BitReader& rd, bool aligned, const uint8_t* extra, uint8_t* dst,
                 uint32_t size, uint32_t& at, uint32_t blockEnd, uint32_t& r0, uint32_t& r1,
                 uint32_t& r2) {
    BitReader b = rd;
    uint32_t pos = at;
    uint32_t q0 = r0, q1 = r1, q2 = r2;
    const uint16_t* const mainTable = s->mainTable;
    const uint16_t* const lenTable = s->lenTable;
    const uint16_t* const alignedTable = s->alignedTable;
    bool ok = true;
    while (pos < blockEnd) {
        const int sym = Decode(b, mainTable, kMainBits);
        if (sym < 0) {
            ok = false;
            break;
        }
        if (sym < 256) {
            dst[pos++] = uint8_t(sym);
            continue;
        }
        // The symbol minus 256 holds the length header in its low 3 bits and the slot above them.
        // Symbol 300 gives 44, so header 4 and slot 5: length 6, and distance 4 or 5 depending on
        // the one extra bit.
        uint32_t len = uint32_t(sym - 256) & 7;
        const uint32_t slot = uint32_t(sym - 256) >> 3;
        if (len == 7) {
            const int l = Decode(b, lenTable, kLenBits);
            if (l < 0) {
                ok = false;
                break;
            }
            len += uint32_t(l);
        }
        len += 2;
        uint32_t dist;
        if (slot == 0) {
            dist = q0;
        } else if (slot == 1) {
            dist = q1;
            q1 = q0;
            q0 = dist;
        } else if (slot == 2) {
            // Swaps the first and third recent distance and leaves the second where it is; only a
            // newly coded distance shifts all three.
            dist = q2;
            q2 = q0;
            q0 = dist;
        } else {
            const uint32_t nbits = extra[slot];
            dist = uint32_t(lzx_offset_slot_base[slot]);
            // From slot 8 on there are at least 3 extra bits, and the aligned tree supplies the
            // lowest 3. In slot 10, raw bit 1 and aligned symbol 5 give 30 + 8 + 5 = 43.
            if (aligned && slot >= 8) {
                dist += Read(b, nbits) << 3;
                Ensure(b, 16);
                const uint16_t a = alignedTable[Peek(b, kAlignedBits)];
                if (a == huff::kHuffNone) {
                    ok = false;
                    break;
                }
                Drop(b, huff::EntryLen(a));
                dist += huff::EntrySym(a);
            } else {
                dist += Read(b, nbits);
            }
            q2 = q1;
            q1 = q0;
            q0 = dist;
        }
        // Keeps the source inside the output written so far and the target inside the chunk. The
        // distance cannot be 0 here: the recent ones start at 1, raw blocks refuse 0, and the
        // bases from slot 3 on are at least 1.
        if (dist > pos || len > size - pos) {
            ok = false;
            break;
        }
        huff::CopyMatch(dst + pos, dst + size, dist, len);
        pos += len;
    }
    rd = b;
    at = pos;
    r0 = q0;
    r1 = q1;
    r2 = q2;
    return ok;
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
    // Eight length headers per slot: order 15 has 30 slots and 496 symbols, order 21 has 50 slots
    // and 656, the size the arrays are laid out for.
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
    // Refuses a work space that InitDecompressWorkSpaceLzx has not filled, whose slot and bit
    // counts would be meaningless.
    if (s->magic != kMagic)
        return -1;
    if (size == 0)
        return 0;
    if (dst == nullptr || src == nullptr)
        return -1;
    BitReader rd{src, src + srcLen, 0, 0, 0};
    // The first block's lengths are deltas against zero. Lengths left from an earlier call would
    // change each code of this chunk.
    std::memset(s->mainLens, 0, sizeof(s->mainLens));
    std::memset(s->lenLens, 0, sizeof(s->lenLens));
    uint32_t r0 = 1, r1 = 1, r2 = 1;
    bool translate = false;
    uint32_t pos = 0;
    while (pos < size) {
        const uint32_t type = Read(rd, 3);
        uint32_t blockSize = 32768;
        // A set bit means the default size. Otherwise 16 bits follow, and above order 15 another 8
        // low bits: 0x0001 and 0x80 give 0x180, 384 bytes.
        if (!Read(rd, 1)) {
            blockSize = Read(rd, 16);
            if (s->windowOrder > 15)
                blockSize = (blockSize << 8) | Read(rd, 8);
        }
        if (!InBounds(rd) || blockSize == 0 || blockSize > size - pos)
            return -1;
        const uint32_t blockEnd = pos + blockSize;
        if (type == 3) {
            // Realign: 1 to 16 bits of padding, then a byte stream.
            if (rd.bits % 16)
                Drop(rd, rd.bits % 16);
            else
                Read(rd, 16);
            const uint32_t wordsHeld = rd.bits / 16;
            if (rd.overrun > wordsHeld)
                return -1;
            // Steps back over whole words that were loaded but not consumed, leaving out the zero
            // words that never came from the input. With 3 words held and none of them fed as
            // zeros, the raw data starts 6 bytes before rd.in.
            const uint8_t* p = rd.in - 2 * (wordsHeld - rd.overrun);
            if (size_t(rd.end - p) < 12 + size_t(blockSize))
                return -1;
            uint32_t r[3];
            for (int k = 0; k < 3; ++k) {
                r[k] = base::LoadLe32(p);
                if (r[k] == 0)
                    return -1;
                p += 4;
            }
            r0 = r[0];
            r1 = r[1];
            r2 = r[2];
            std::memcpy(dst + pos, p, blockSize);
            p += blockSize;
            // Raw data of odd size is followed by one padding byte, so that the bit stream goes on
            // at a 16-bit word.
            if ((blockSize & 1) && p < rd.end)
                ++p;
            pos = blockEnd;
            rd = BitReader{p, rd.end, 0, 0, 0};
            translate = true;
            continue;
        }
        if (type != 1 && type != 2)
            return -1;
        const uint8_t* extra = s->extraBits;
        if (type == 2) {
            for (uint32_t i = 0; i < 8; ++i)
                s->alignedLens[i] = uint8_t(Read(rd, 3));
            if (!huff::BuildTable(s->alignedLens, 8, kAlignedBits, 7, false, s->alignedTable,
                                  nullptr, 0))
                return -1;
            extra = s->alignedExtraBits;
        }
        if (!ReadLengths(s, rd, s->mainLens, 256) ||
            !ReadLengths(s, rd, s->mainLens + 256, s->mainSyms - 256) ||
            !ReadLengths(s, rd, s->lenLens, kLenSyms))
            return -1;
        if (!huff::BuildTable(s->mainLens, s->mainSyms, kMainBits, 16, false, s->mainTable,
                              s->mainTable + (1u << kMainBits), kMaxMainSyms) ||
            !huff::BuildTable(s->lenLens, kLenSyms, kLenBits, 16, false, s->lenTable,
                              s->lenTable + (1u << kLenBits), kLenSyms))
            return -1;
        // A byte 0xE8 can enter the output only as a literal or from a raw block, since matches
        // merely repeat it. If neither can have occurred, the final scan is skipped.
        if (s->mainLens[0xE8] != 0)
            translate = true;
        if (!DecodeBlock(s, rd, type == 2, extra, dst, size, pos, blockEnd, r0, r1, r2))
            return -1;
        if (!InBounds(rd))
            return -1;
    }
    // TranslateCalls subtracts 10 from the unsigned size, so a smaller chunk must not reach it.
    if (translate && size >= 11)
        TranslateCalls(dst, size);
    *produced = size;
    return 0;
}

}  // namespace VOZD
