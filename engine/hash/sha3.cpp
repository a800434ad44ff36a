/*
 * Implements the SHA-3 sponge on a state of 25 64-bit lanes. add tops up a partly filled m_buffer
 * first, sends whole blocks straight from the caller's data through processBuffer, and buffers the
 * rest; each block is XORed into the lanes and followed by KeccakF1600. getHash pads and permutes
 * copies, which is why hashing can continue afterwards. Between calls to add, m_fill stays below
 * m_rate. processBlock and processBuffer change only the lanes, not the buffer or the byte count.
 */
#include "sha3.h"

#include <cstring>

#include "byte_order.h"

namespace hash {

namespace {

// Round constants and rotation offsets, derived as FIPS 202 defines them.
struct KeccakConstants {
    uint64_t roundConstant[24];
    unsigned rotation[25];  // by lane x + 5y
    // rho and pi together walk one cycle of 24 lanes from lane (1, 0):
    // step t moves the lane at cycle[t - 1] to cycle[t], rotated by
    // cycleRotation[t].
    unsigned cycle[24];
    unsigned cycleRotation[24];
};

// Output bit t of a shift register with period 255. For t = 8 the single bit has moved out to bit
// 8 and folds back as 0x71, so the result is 1.
constexpr bool Rc(unsigned t) {
    if (t % 255 == 0) {
        return true;
    }
    unsigned r = 0x01;  // bit i is R[i]
    for (unsigned i = 1; i <= t % 255; ++i) {
        // R = 0 || R, then R[0], R[4], R[5], R[6] ^= R[8]; keep 8 bits.
        r <<= 1;
        unsigned r8 = (r >> 8) & 1;
        r ^= r8 | r8 << 4 | r8 << 5 | r8 << 6;
        r &= 0xFF;
    }
    return r & 1;
}

constexpr KeccakConstants MakeConstants() {
    KeccakConstants c{};
    for (unsigned round = 0; round < 24; ++round) {
        uint64_t rc = 0;
        for (unsigned j = 0; j <= 6; ++j) {
            if (Rc(j + 7 * round)) {
                // j from 0 to 6 selects bits 0, 1, 3, 7, 15, 31 and 63; no other bit of a round
                // constant can be set.
                rc |= uint64_t{1} << ((1u << j) - 1);
            }
        }
        c.roundConstant[round] = rc;
    }
    unsigned x = 1, y = 0;
    for (unsigned t = 0; t < 24; ++t) {
        c.rotation[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
        // Recorded before x and y advance, since the rotation belongs to the lane being left. Step
        // 0 leaves lane 1 with rotation 1 and arrives at lane 10. Lane 0 is not on the cycle and
        // keeps rotation 0.
        c.cycleRotation[t] = c.rotation[x + 5 * y];
        unsigned nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
        c.cycle[t] = x + 5 * y;
    }
    return c;
}

constexpr KeccakConstants kKeccak = MakeConstants();
static_assert(kKeccak.roundConstant[0] == 1 && kKeccak.roundConstant[1] == 0x8082 &&
              kKeccak.roundConstant[23] == 0x8000000080008008ULL);
static_assert(kKeccak.rotation[1] == 1 && kKeccak.rotation[24] == 14);
static_assert(kKeccak.cycle[0] == 10 && kKeccak.cycle[23] == 1);

void Absorb(uint64_t lanes[25], const uint8_t* block, size_t rate) {
    // Only the first rate / 8 lanes take input; the remaining ones change through the permutation
    // alone.
    for (size_t i = 0; i < rate / 8; ++i) {
        lanes[i] ^= LoadLe64(block + 8 * i);
    }
}

}  // namespace

void KeccakF1600(uint64_t lanes[25]) {
    // A local copy: the compiler may keep it in registers.
    uint64_t a[25];
    std::memcpy(a, lanes, sizeof(a));
    for (int round = 0; round < 24; ++round) {
        // theta
        uint64_t c[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        }
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            // (x + 4) % 5 is the column to the left. All of c is complete before the first lane
            // changes.
            uint64_t d = c[(x + 4) % 5] ^ Rotl64(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) {
                a[x + y] ^= d;
            }
        }
        // rho and pi: B[y][2x+3y] = rot(A[x][y]), in place along the cycle
        uint64_t moving = a[1];
#pragma GCC unroll 24
        for (int t = 0; t < 24; ++t) {
            unsigned to = kKeccak.cycle[t];
            // Saved before the overwrite, as this lane is the one the next step moves.
            uint64_t next = a[to];
            a[to] = Rotl64(moving, kKeccak.cycleRotation[t]);
            moving = next;
        }
        // chi
#pragma GCC unroll 5
        for (int y = 0; y < 25; y += 5) {
            // The row is copied because each new lane depends on the old values of its two
            // right-hand neighbours.
            uint64_t row[5] = {a[y], a[y + 1], a[y + 2], a[y + 3], a[y + 4]};
            for (int x = 0; x < 5; ++x) {
                a[x + y] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
            }
        }
        // iota
        a[0] ^= kKeccak.roundConstant[round];
    }
    std::memcpy(lanes, a, sizeof(a));
}

// 256 bits give a rate of 200 - 64 = 136 bytes; 224 bits give 144, the size of m_buffer.
SHA3::SHA3(Bits bits) : m_rate(200 - 2 * (bits / 8)), m_bits(bits) {
    reset();
}

void SHA3::reset() {
    std::memset(m_lanes, 0, sizeof(m_lanes));
    std::memset(m_buffer, 0, sizeof(m_buffer));
    m_absorbed = 0;
    m_fill = 0;
}

void SHA3::processBlock(const uint8_t* block) {
    Absorb(m_lanes, block, m_rate);
    KeccakF1600(m_lanes);
}

void SHA3::processBuffer(const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += m_rate) {
        processBlock(data);
    }
}

void SHA3::add(const void* data, uint64_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (p == nullptr || length == 0) {
        return;
    }
    m_absorbed += length;
    if (m_fill != 0) {
        // With rate 136, 100 bytes buffered and 200 arriving, 36 complete the buffer, 136 go in as
        // one block and 28 are kept.
        size_t take = m_rate - m_fill;
        if (length < take) {
            std::memcpy(m_buffer + m_fill, p, static_cast<size_t>(length));
            m_fill += static_cast<uint32_t>(length);
            return;
        }
        std::memcpy(m_buffer + m_fill, p, take);
        processBlock(m_buffer);
        m_fill = 0;
        p += take;
        length -= take;
    }
    uint64_t blocks = length / m_rate;
    processBuffer(p, static_cast<size_t>(blocks));
    p += blocks * m_rate;
    length -= blocks * m_rate;
    if (length != 0) {
        std::memcpy(m_buffer, p, static_cast<size_t>(length));
        m_fill = static_cast<uint32_t>(length);
    }
}

void SHA3::getHash(uint8_t* out) {
    uint64_t lanes[25];
    std::memcpy(lanes, m_lanes, sizeof(lanes));
    uint8_t block[kMaxRate] = {};
    std::memcpy(block, m_buffer, m_fill);
    // m_fill is below m_rate, so there is room for this byte without an extra block.
    block[m_fill] = 0x06;
    block[m_rate - 1] |= 0x80;  // 0x86 when one byte of room was left
    Absorb(lanes, block, m_rate);
    KeccakF1600(lanes);
    uint8_t bytes[200];
    for (int i = 0; i < 25; ++i) {
        StoreLe64(bytes + 8 * i, lanes[i]);
    }
    // The longest digest, 64 bytes, is shorter than its rate of 72, so one permutation yields
    // enough output.
    std::memcpy(out, bytes, digestSize());
}

}  // namespace hash
