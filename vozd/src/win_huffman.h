// What the LZX and Xpress decoders share: the match copy and canonical
// Huffman decoding tables:
// a direct table indexed by the first `tableBits` bits of a code, and for
// longer codes a binary tree of two-entry nodes hanging off the table.
// An entry holds a symbol with its code length, so that one load decodes a
// short code; kHuffNode | n names node n, kHuffNone marks a code that no
// symbol owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VOZD::huff {

inline constexpr uint16_t kHuffNone = 0xFFFF;
inline constexpr uint16_t kHuffNode = 0x8000;
inline constexpr uint32_t kMaxSyms = 1024;

// Symbol << 5 | code length: symbols below 1024, lengths 1 to 16; the
// length needs no arithmetic before it shifts the bit buffer.
inline constexpr uint16_t Entry(uint32_t sym, uint32_t len) {
    return uint16_t((sym << 5) | len);
}
inline constexpr bool IsSymbol(uint16_t e) {
    return e < kHuffNode;
}
inline constexpr uint32_t EntrySym(uint16_t e) {
    return e >> 5;
}
inline constexpr uint32_t EntryLen(uint16_t e) {
    return e & 31u;
}
static_assert(Entry(kMaxSyms - 1, 16) < kHuffNode);

// False when the lengths over-subscribe the code space, or leave it
// incomplete while not empty and `allowIncomplete` is false, or the tree
// needs more than `nodeCap` nodes.
inline bool BuildTable(const uint8_t* lens, uint32_t nsyms, uint32_t tableBits, uint32_t maxLen,
                       bool allowIncomplete, uint16_t* table, uint16_t* nodes, uint32_t nodeCap) {
    // Four partial counts, so that runs of equal lengths (most often zero)
    // do not wait on one counter.
    uint32_t part[4][17] = {};
    uint32_t s = 0;
    for (; s + 4 <= nsyms; s += 4) {
        if (lens[s] > maxLen || lens[s + 1] > maxLen || lens[s + 2] > maxLen ||
            lens[s + 3] > maxLen)
            return false;
        ++part[0][lens[s]];
        ++part[1][lens[s + 1]];
        ++part[2][lens[s + 2]];
        ++part[3][lens[s + 3]];
    }
    for (; s < nsyms; ++s) {
        if (lens[s] > maxLen)
            return false;
        ++part[0][lens[s]];
    }
    uint32_t count[17];
    for (uint32_t l = 0; l <= 16; ++l)
        count[l] = part[0][l] + part[1][l] + part[2][l] + part[3][l];
    // Kraft sum scaled to 2^maxLen.
    uint64_t used = 0;
    for (uint32_t l = 1; l <= maxLen; ++l)
        used += uint64_t(count[l]) << (maxLen - l);
    const uint64_t full = uint64_t(1) << maxLen;
    if (used > full)
        return false;
    if (used != 0 && used < full && !allowIncomplete)
        return false;
    // Symbols ordered by code length, then by value: canonical order.
    uint16_t sorted[kMaxSyms];
    if (nsyms > kMaxSyms)
        return false;
    uint32_t offset[18] = {};
    for (uint32_t l = 1; l <= maxLen; ++l)
        offset[l + 1] = offset[l] + count[l];
    for (uint32_t v = 0; v < nsyms; ++v)
        if (lens[v] != 0)
            sorted[offset[lens[v]]++] = uint16_t(v);
    const uint32_t usedSyms = offset[maxLen];
    for (uint32_t i = 0; i < (1u << tableBits); ++i)
        table[i] = kHuffNone;
    uint32_t nextNode = 0;
    uint32_t code = 0;
    uint32_t len = 0;
    for (uint32_t k = 0; k < usedSyms; ++k) {
        const uint32_t sym = sorted[k];
        while (len < lens[sym]) {
            code <<= 1;
            ++len;
        }
        if (len <= tableBits) {
            const uint32_t first = code << (tableBits - len);
            const uint32_t run = 1u << (tableBits - len);
            const uint16_t e = Entry(sym, len);
            if (run >= 4) {
                // The run starts at a multiple of its length: whole words.
                const uint64_t four = uint64_t(e) * 0x0001000100010001u;
                for (uint32_t j = 0; j < run; j += 4)
                    std::memcpy(table + first + j, &four, 8);
            } else {
                for (uint32_t j = 0; j < run; ++j)
                    table[first + j] = e;
            }
        } else {
            uint16_t* slot = &table[code >> (len - tableBits)];
            for (int b = int(len - tableBits) - 1; b >= 0; --b) {
                if (*slot == kHuffNone) {
                    if (nextNode >= nodeCap)
                        return false;
                    nodes[2 * nextNode] = nodes[2 * nextNode + 1] = kHuffNone;
                    *slot = uint16_t(kHuffNode | nextNode++);
                } else if (IsSymbol(*slot)) {
                    return false;
                }
                slot = &nodes[2 * (*slot & ~kHuffNode) + ((code >> b) & 1)];
            }
            *slot = Entry(sym, len);
        }
        ++code;
    }
    return true;
}

// Copies a match of `len` bytes from `dist` back. Where the target has
// room, whole 16- or 8-byte pieces are copied (each lies wholly before the
// point it goes to), overshooting the match by up to 15 bytes that later
// output overwrites; never past `end`.
inline void CopyMatch(uint8_t* out, const uint8_t* end, uint32_t dist, uint32_t len) {
    const uint8_t* from = out - dist;
    if (dist >= 8 && size_t(end - out) >= size_t(len) + 16) {
        uint8_t* const stop = out + len;
        if (dist >= 16) {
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
        return;
    }
    if (dist >= len) {
        std::memcpy(out, from, len);
        return;
    }
    if (dist == 1) {
        std::memset(out, *from, len);
        return;
    }
    for (uint32_t j = 0; j < len; ++j)
        out[j] = from[j];
}

}  // namespace VOZD::huff
