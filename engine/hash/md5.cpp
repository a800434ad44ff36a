/*
 * Runs the MD5 compression over whole 64-byte blocks and writes the resulting four-word state out
 * as 16 bytes. reset hands the initial words to the inherited start, processBuffer feeds m_h to
 * Md5Compress, and getHash gives finish a callback that stores each word little-endian.
 * Md5Compress works on whatever state the caller passes and keeps nothing between calls but the
 * sine table.
 */
#include "md5.h"

#include <cmath>

namespace hash {

namespace {

constexpr uint32_t kInitial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

constexpr unsigned kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Picks the message word for step i. The factors 5, 3 and 7 are odd, so each group of 16 steps
// reads every word once; step 17 takes word (1 + 85) % 16 = 6.
constexpr unsigned WordIndex(unsigned i) {
    switch (i / 16) {
        case 0:
            return i;
        case 1:
            return (1 + 5 * i) % 16;
        case 2:
            return (5 + 3 * i) % 16;
        default:
            return (7 * i) % 16;
    }
}

// T[i] is the integer part of 2^32 * |sin(i + 1)|, as the RFC defines it.
struct SineTable {
    uint32_t t[64];
    SineTable() {
        for (int i = 0; i < 64; ++i) {
            t[i] = static_cast<uint32_t>(std::floor(4294967296.0 * std::fabs(std::sin(i + 1.0))));
        }
    }
};

const SineTable& Sines() {
    // Filled on the first call; C++ runs this initialization once even when several threads arrive
    // together.
    static const SineTable table;
    return table;
}

}  // namespace

void Md5Compress(uint32_t state[4], const uint8_t* data, size_t blocks) {
    const uint32_t* t = Sines().t;
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = LoadLe32(data + 4 * i);
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
#pragma GCC unroll 64
        for (unsigned i = 0; i < 64; ++i) {
            uint32_t f;
            if (i < 16) {
                f = (b & c) | (~b & d);
            } else if (i < 32) {
                f = (b & d) | (c & ~d);
            } else if (i < 48) {
                f = b ^ c ^ d;
            } else {
                f = c ^ (b | ~d);
            }
            // Computed before the four words shift, since it needs the old a and b.
            uint32_t next = b + Rotl32(a + f + x[WordIndex(i)] + t[i], kShift[i]);
            a = d;
            d = c;
            c = b;
            b = next;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

void MD5::reset() {
    start(kInitial);
}

void MD5::processBuffer(const uint8_t* data, size_t blocks) {
    Md5Compress(m_h, data, blocks);
}

void MD5::getHash(uint8_t out[kDigestSize]) {
    finish([out](const uint32_t* h) {
        for (int i = 0; i < 4; ++i) {
            StoreLe32(out + 4 * i, h[i]);
        }
    });
}

}  // namespace hash
