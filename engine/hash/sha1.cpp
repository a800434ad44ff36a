/*
 * Runs the 80 SHA-1 rounds over each 64-byte block and writes the five state words out big-endian
 * as 20 bytes. reset passes the initial words to the inherited start, processBuffer updates m_h in
 * place, and getHash lets finish supply the words it stores. Within a block the message schedule
 * lives in a 16-word ring that is overwritten as the rounds advance, so the rounds must ask for
 * their words strictly in order.
 */
#include "sha1.h"

namespace hash {

namespace {

constexpr uint32_t kInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

}  // namespace

void SHA1::reset() {
    start(kInitial);
}

namespace {

// One round; the callers rotate the roles of a to e instead of moving them.
#define ORV_SHA1_ROUND(a, b, c, d, e, f, k, w) \
    do {                                       \
        e += Rotl32(a, 5) + (f) + (k) + (w);   \
        b = Rotl32(b, 30);                     \
    } while (0)

// Takes the bit of c where b is 1 and the bit of d where b is 0, without needing ~b.
inline uint32_t Ch(uint32_t b, uint32_t c, uint32_t d) {
    return d ^ (b & (c ^ d));
}
inline uint32_t Parity(uint32_t b, uint32_t c, uint32_t d) {
    return b ^ c ^ d;
}
// Each result bit is the value held by at least two of the three inputs.
inline uint32_t Maj(uint32_t b, uint32_t c, uint32_t d) {
    return (b & c) | (d & (b | c));
}

}  // namespace

void SHA1::processBuffer(const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBe32(data + 4 * i);
        }
        // The schedule in a ring of 16 words.
        auto next = [&w](int i) {
            // Modulo 16 the indexes mean i - 3, i - 8, i - 14 and i - 16. For i = 16 they are
            // slots 13, 8, 2 and 0, and the result replaces slot 0, which no later round needs in
            // its old form. Calling this twice for one i, or out of order, would spoil the ring;
            // the round macro expands w just once for that reason to hold.
            uint32_t v =
                Rotl32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            w[i & 15] = v;
            return v;
        };
        uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4];
        int i = 0;
        // Five rounds bring the roles of a to e back to their starting names, so the loop body can
        // repeat unchanged.
        for (; i < 15; i += 5) {
            ORV_SHA1_ROUND(a, b, c, d, e, Ch(b, c, d), 0x5A827999, w[i]);
            ORV_SHA1_ROUND(e, a, b, c, d, Ch(a, b, c), 0x5A827999, w[i + 1]);
            ORV_SHA1_ROUND(d, e, a, b, c, Ch(e, a, b), 0x5A827999, w[i + 2]);
            ORV_SHA1_ROUND(c, d, e, a, b, Ch(d, e, a), 0x5A827999, w[i + 3]);
            ORV_SHA1_ROUND(b, c, d, e, a, Ch(c, d, e), 0x5A827999, w[i + 4]);
        }
        // Round 15 is the last to read a message word directly; from round 16 on the words come
        // from next.
        ORV_SHA1_ROUND(a, b, c, d, e, Ch(b, c, d), 0x5A827999, w[15]);
        ORV_SHA1_ROUND(e, a, b, c, d, Ch(a, b, c), 0x5A827999, next(16));
        ORV_SHA1_ROUND(d, e, a, b, c, Ch(e, a, b), 0x5A827999, next(17));
        ORV_SHA1_ROUND(c, d, e, a, b, Ch(d, e, a), 0x5A827999, next(18));
        ORV_SHA1_ROUND(b, c, d, e, a, Ch(c, d, e), 0x5A827999, next(19));
        // The first loop left i at 15, so it is set anew here; the two loops after this one carry
        // on from 40 and 60.
        for (i = 20; i < 40; i += 5) {
            ORV_SHA1_ROUND(a, b, c, d, e, Parity(b, c, d), 0x6ED9EBA1, next(i));
            ORV_SHA1_ROUND(e, a, b, c, d, Parity(a, b, c), 0x6ED9EBA1, next(i + 1));
            ORV_SHA1_ROUND(d, e, a, b, c, Parity(e, a, b), 0x6ED9EBA1, next(i + 2));
            ORV_SHA1_ROUND(c, d, e, a, b, Parity(d, e, a), 0x6ED9EBA1, next(i + 3));
            ORV_SHA1_ROUND(b, c, d, e, a, Parity(c, d, e), 0x6ED9EBA1, next(i + 4));
        }
        for (; i < 60; i += 5) {
            ORV_SHA1_ROUND(a, b, c, d, e, Maj(b, c, d), 0x8F1BBCDC, next(i));
            ORV_SHA1_ROUND(e, a, b, c, d, Maj(a, b, c), 0x8F1BBCDC, next(i + 1));
            ORV_SHA1_ROUND(d, e, a, b, c, Maj(e, a, b), 0x8F1BBCDC, next(i + 2));
            ORV_SHA1_ROUND(c, d, e, a, b, Maj(d, e, a), 0x8F1BBCDC, next(i + 3));
            ORV_SHA1_ROUND(b, c, d, e, a, Maj(c, d, e), 0x8F1BBCDC, next(i + 4));
        }
        for (; i < 80; i += 5) {
            ORV_SHA1_ROUND(a, b, c, d, e, Parity(b, c, d), 0xCA62C1D6, next(i));
            ORV_SHA1_ROUND(e, a, b, c, d, Parity(a, b, c), 0xCA62C1D6, next(i + 1));
            ORV_SHA1_ROUND(d, e, a, b, c, Parity(e, a, b), 0xCA62C1D6, next(i + 2));
            ORV_SHA1_ROUND(c, d, e, a, b, Parity(d, e, a), 0xCA62C1D6, next(i + 3));
            ORV_SHA1_ROUND(b, c, d, e, a, Parity(c, d, e), 0xCA62C1D6, next(i + 4));
        }
        m_h[0] += a;
        m_h[1] += b;
        m_h[2] += c;
        m_h[3] += d;
        m_h[4] += e;
    }
}

#undef ORV_SHA1_ROUND

void SHA1::getHash(uint8_t out[kDigestSize]) {
    finish([out](const uint32_t* h) {
        for (int i = 0; i < 5; ++i) {
            StoreBe32(out + 4 * i, h[i]);
        }
    });
}

}  // namespace hash
