/*
 * Computes CRC-16, CRC-32C, big-endian CRC-32 and CRC-64 from lookup tables, most of them built at
 * compile time and pinned by static_assert. The small register functions walk a buffer a byte at a
 * time or hand it to the engine, and their result can seed the next call. DoCrc instead runs four
 * interleaved lanes through WordStep, using the tables MakeCrc derives from a polynomial and a
 * width, then folds the lanes into one register. All state is constant once set up.
 */
#include "vozd/src/checksum.h"

#include "base/byte_order.h"
#include "base/crc32.h"
#include "hash/crc32.h"

namespace VOZD {
namespace {

struct Crc16Table {
    uint16_t t[256];
};

// Entry b is the register after eight zero bits are shifted through it, low bit first. For b =
// 128, seven shifts bring the bit down to 1 and the eighth yields 0xA001.
constexpr Crc16Table MakeCrc16Table() {
    Crc16Table tab{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t reg = b;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg >> 1) ^ (0xA001u & (0u - (reg & 1u)));
        }
        tab.t[b] = static_cast<uint16_t>(reg);
    }
    return tab;
}

constexpr Crc16Table kCrc16Table = MakeCrc16Table();

struct Crc32BeTable {
    uint32_t t[256];
};

constexpr Crc32BeTable MakeCrc32BeTable() {
    Crc32BeTable tab{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t reg = b << 24;
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction gives a mask of all ones when the top bit is set and zero otherwise,
            // so the polynomial is applied without a branch.
            reg = (reg << 1) ^ (0x04C11DB7u & (0u - (reg >> 31)));
        }
        tab.t[b] = reg;
    }
    return tab;
}

constexpr Crc32BeTable kCrc32BeTable = MakeCrc32BeTable();

// These pin the bit order: most significant bit first, entry 1 equals the polynomial, while in a
// reflected table entry 128 does.
static_assert(kCrc32BeTable.t[1] == 0x04C11DB7 && kCrc32BeTable.t[128] == 0x690CE0EE);

static_assert(kCrc16Table.t[1] == 0xC0C1 && kCrc16Table.t[128] == 0xA001);

// a * b modulo the polynomial, both reflected; `top` is the bit of x^0.
constexpr uint64_t MulMod(uint64_t a, uint64_t b, uint64_t poly, uint64_t top) {
    uint64_t product = 0;
    // Walks the terms of a from x^0 upwards, multiplying b by x at each step, and stops once no
    // set bit of a remains at or below m.
    for (uint64_t m = top; m != 0 && (a & (m | (m - 1))) != 0; m >>= 1) {
        if ((a & m) != 0) {
            product ^= b;
        }
        b = (b >> 1) ^ (poly & (0 - (b & 1)));
    }
    return product;
}

constexpr Crc MakeCrc(uint64_t poly, int width) {
    Crc c{};
    c.poly = poly;
    // A shift by 64 is undefined for a 64-bit value, so that width gets its mask separately.
    c.init = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    for (uint64_t b = 0; b < 256; ++b) {
        uint64_t reg = b;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg >> 1) ^ (poly & (0 - (reg & 1)));
        }
        c.byte[b] = reg;
    }
    auto zeroByte = [&c](uint64_t reg) { return (reg >> 8) ^ c.byte[reg & 0xFF]; };
    for (uint64_t b = 0; b < 256; ++b) {
        // byte[b] already covers the byte itself; 24 zero bytes then skip the other three lanes.
        // Each lower table adds one more zero byte, so word[0] is advanced by 31.
        uint64_t reg = c.byte[b];
        for (int i = 0; i < 24; ++i) {
            reg = zeroByte(reg);
        }
        c.word[7][b] = reg;
        for (int j = 6; j >= 0; --j) {
            c.word[j][b] = zeroByte(c.word[j + 1][b]);
        }
    }
    const uint64_t top = uint64_t{1} << (width - 1);
    uint64_t p = top >> 1;  // x^1
    // Three squarings take x^1 to x^2, x^4 and x^8, the factor for one byte.
    for (int i = 0; i < 3; ++i) {
        p = MulMod(p, p, poly, top);
    }
    for (int i = 0; i < 64; ++i) {
        c.power[i] = p;
        p = MulMod(p, p, poly, top);
    }
    return c;
}

// Expects the lane register already XORed with its data word, and returns the register moved on by
// a whole 32-byte group.
uint64_t WordStep(const Crc& crc, uint64_t v) {
    const auto& w = crc.word;
    return w[0][v & 0xFF] ^ w[1][(v >> 8) & 0xFF] ^ w[2][(v >> 16) & 0xFF] ^
           w[3][(v >> 24) & 0xFF] ^ w[4][(v >> 32) & 0xFF] ^ w[5][(v >> 40) & 0xFF] ^
           w[6][(v >> 48) & 0xFF] ^ w[7][v >> 56];
}

}  // namespace

const uint16_t (&crc16_table)[256] = kCrc16Table.t;

const uint32_t (*const crc32_table)[256] = base::Crc32cTables().t;

// The extern declarations in the header give these two external linkage; constexpr alone would
// keep them local to this source file.
constexpr Crc Crc32 = MakeCrc(0x82F63B78, 32);
constexpr Crc Crc64 = MakeCrc(0x9A6C9329AC4BC9B5, 64);

static_assert(Crc32.byte[1] == 0xF26B8303 && Crc32.byte[128] == 0x82F63B78);
// x^32 and x^64 reduce to the polynomial's low terms.
static_assert(Crc32.power[2] == Crc32.poly && Crc64.power[3] == Crc64.poly);

uint16_t crc16(uint32_t seed, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint16_t reg = static_cast<uint16_t>(seed);
    for (; length > 0; --length) {
        reg = static_cast<uint16_t>(kCrc16Table.t[(reg ^ *p++) & 0xFF] ^ (reg >> 8));
    }
    return reg;
}

// The two inversions cancel those inside hash::Crc32c, leaving the plain register update.
uint32_t crc32c(uint32_t seed, const void* data, size_t length) {
    return ~hash::Crc32c(~seed, data, length);
}

uint32_t crc32be(uint32_t seed, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t reg = seed;
    for (; length > 0; --length) {
        reg = (reg << 8) ^ kCrc32BeTable.t[(reg >> 24) ^ *p++];
    }
    return reg;
}

uint32_t crc32s(uint32_t seed, const void* data, size_t length) {
    return base::CrcByTable(base::Crc32cTables(), seed, static_cast<const uint8_t*>(data), length);
}

uint64_t DoCrc(const Crc& crc, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t reg = crc.init;
    // At 64 bytes there are at least two groups. For 100 bytes there are three: two go through the
    // lanes, the third folds them, and 4 bytes remain for the byte loop.
    if (length >= 64) {
        // Lane k takes word k of every group; each word table carries its
        // byte past the other three lanes' words to the lane's next word.
        size_t groups = length / 32;
        // The initial value belongs to the first bytes of the message, so only lane 0 carries it.
        uint64_t lane[4] = {crc.init, 0, 0, 0};
        for (size_t g = 1; g < groups; ++g, p += 32) {
            lane[0] = WordStep(crc, lane[0] ^ base::LoadLe64(p));
            lane[1] = WordStep(crc, lane[1] ^ base::LoadLe64(p + 8));
            lane[2] = WordStep(crc, lane[2] ^ base::LoadLe64(p + 16));
            lane[3] = WordStep(crc, lane[3] ^ base::LoadLe64(p + 24));
        }
        // The last group folds the lanes into one register in order.
        reg = 0;
        // Each lane already stands at its own word of the last group, so it is XORed in just
        // before that word's eight byte steps.
        for (int k = 0; k < 4; ++k) {
            reg ^= lane[k] ^ base::LoadLe64(p + 8 * k);
            for (int i = 0; i < 8; ++i) {
                reg = (reg >> 8) ^ crc.byte[reg & 0xFF];
            }
        }
        p += 32;
        length -= groups * 32;
    }
    for (; length > 0; --length) {
        reg = (reg >> 8) ^ crc.byte[(reg ^ *p++) & 0xFF];
    }
    // An empty buffer gives init ^ init, which is 0.
    return reg ^ crc.init;
}

// The same value as DoCrc(Crc32, ...), on the engine's CRC32-instruction path.
uint64_t DoCrc32(const void* data, size_t length) {
    return hash::Crc32c(0, data, length);
}

uint64_t DoCrc64(const void* data, size_t length) {
    return DoCrc(Crc64, data, length);
}

}  // namespace VOZD
