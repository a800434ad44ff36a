/*
 * Derives the SHA-256 constants at compile time, runs the 64 rounds over each 64-byte block and
 * writes the eight state words out big-endian. reset passes the derived initial words to the
 * inherited start, processBuffer updates m_h with the derived round constants, and getHash stores
 * the words that finish supplies.
 */
#include "sha256.h"

namespace hash {

namespace {

// The constants are the first 32 fraction bits of the square roots (initial
// words) and cube roots (round constants) of the first primes; computed here
// from their definition.
struct Constants {
    uint32_t initial[8];
    uint32_t k[64];
};

using u128 = unsigned __int128;

// Binary search for the largest r with r^power <= n. The bound of 2^40 keeps a cube within 2^120,
// so p cannot overflow 128 bits. The root must lie below that bound.
constexpr uint64_t IntegerRoot(u128 n, int power) {
    uint64_t lo = 0, hi = uint64_t{1} << 40;
    while (lo < hi) {
        // Rounded up, because with hi = lo + 1 a midpoint equal to lo would loop forever.
        uint64_t mid = lo + (hi - lo + 1) / 2;
        u128 p = 1;
        for (int i = 0; i < power; ++i) {
            p *= mid;
        }
        if (p <= n) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

constexpr Constants MakeConstants() {
    Constants c{};
    uint32_t primes[64] = {};
    int found = 0;
    for (uint32_t n = 2; found < 64; ++n) {
        bool prime = true;
        for (int i = 0; i < found && primes[i] * primes[i] <= n; ++i) {
            if (n % primes[i] == 0) {
                prime = false;
                break;
            }
        }
        if (prime) {
            primes[found++] = n;
        }
    }
    for (int i = 0; i < 8; ++i) {
        // The root of prime * 2^64 is sqrt(prime) * 2^32, and the cast drops the whole part. For 2
        // the root is 0x16A09E667, which leaves 0x6A09E667.
        c.initial[i] = static_cast<uint32_t>(IntegerRoot(u128{primes[i]} << 64, 2));
    }
    for (int i = 0; i < 64; ++i) {
        // Shifting by 96 gives the cube root the same scale of 2^32.
        c.k[i] = static_cast<uint32_t>(IntegerRoot(u128{primes[i]} << 96, 3));
    }
    return c;
}

constexpr Constants kConstants = MakeConstants();
static_assert(kConstants.initial[0] == 0x6A09E667 && kConstants.k[0] == 0x428A2F98 &&
              kConstants.k[63] == 0xC67178F2);

}  // namespace

void SHA256::reset() {
    start(kConstants.initial);
}

void SHA256::processBuffer(const uint8_t* data, size_t blocks) {
    const uint32_t* k = kConstants.k;
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBe32(data + 4 * i);
        }
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = Rotr32(w[i - 15], 7) ^ Rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = Rotr32(w[i - 2], 17) ^ Rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // Reaches back 16 words at most, so the first 16 must be loaded beforehand.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3];
        uint32_t e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            uint32_t s1 = Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25);
            uint32_t ch = (e & f) ^ (~e & g);
            uint32_t t1 = h + s1 + ch + k[i] + w[i];
            uint32_t s0 = Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22);
            uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            uint32_t t2 = s0 + maj;
            h = g;
            g = f;
            f = e;
            // Needs the old d, so it must precede the assignment to d.
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        m_h[0] += a;
        m_h[1] += b;
        m_h[2] += c;
        m_h[3] += d;
        m_h[4] += e;
        m_h[5] += f;
        m_h[6] += g;
        m_h[7] += h;
    }
}

void SHA256::getHash(uint8_t out[kDigestSize]) {
    finish([out](const uint32_t* h) {
        for (int i = 0; i < 8; ++i) {
            StoreBe32(out + 4 * i, h[i]);
        }
    });
}

}  // namespace hash
