/*
 * Computes CRC-32 and CRC-32C in portable code from tables built at compile time, so no set-up
 * call is needed. The bitwise, byte-table and slicing loops all advance the same register, so a
 * caller may switch between them from one piece to the next; the slicing loops leave their tail to
 * CrcByTable. Crc32 and Crc32c add the complement on the way in and out.
 */
#include "base/crc32.h"

#include "base/byte_order.h"

namespace base {
namespace {

constexpr uint32_t Step(uint32_t poly, uint32_t reg) {
    // The mask is all ones when the bit shifted out is set and zero otherwise, which applies poly
    // without a branch.
    return (reg >> 1) ^ (poly & (0u - (reg & 1u)));
}

constexpr CrcTables MakeTables(uint32_t poly) {
    CrcTables tab{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t reg = b;
        for (int bit = 0; bit < 8; ++bit) {
            reg = Step(poly, reg);
        }
        tab.t[0][b] = reg;
    }
    // An entry of table k is the entry of table k - 1 run through one more zero byte, so table 0
    // must be complete first.
    for (int k = 1; k < 16; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t prev = tab.t[k - 1][b];
            tab.t[k][b] = (prev >> 8) ^ tab.t[0][prev & 0xFF];
        }
    }
    return tab;
}

constexpr CrcTables kCrc32Tables = MakeTables(kCrc32Poly);
constexpr CrcTables kCrc32cTables = MakeTables(kCrc32cPoly);

static_assert(kCrc32Tables.t[0][1] == 0x77073096);
static_assert(kCrc32cTables.t[0][1] == 0xF26B8303);

// The four bytes of a little-endian word through tables k + 3 down to k.
inline uint32_t Word(const CrcTables& tab, int k, uint32_t w) {
    const auto& t = tab.t;
    return t[k + 3][w & 0xFF] ^ t[k + 2][(w >> 8) & 0xFF] ^ t[k + 1][(w >> 16) & 0xFF] ^
           t[k][w >> 24];
}

}  // namespace

const CrcTables& Crc32Tables() {
    return kCrc32Tables;
}

const CrcTables& Crc32cTables() {
    return kCrc32cTables;
}

const CrcTables& CrcTablesFor(uint32_t reflectedPoly) {
    return reflectedPoly == kCrc32cPoly ? kCrc32cTables : kCrc32Tables;
}

uint32_t CrcBitwise(uint32_t reflectedPoly, uint32_t reg, const uint8_t* p, uint64_t n) {
    while (n-- > 0) {
        reg ^= *p++;
        for (int bit = 0; bit < 8; ++bit) {
            reg = Step(reflectedPoly, reg);
        }
    }
    return reg;
}

uint32_t CrcByTable(const CrcTables& tab, uint32_t reg, const uint8_t* p, uint64_t n) {
    while (n-- > 0) {
        reg = tab.t[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    }
    return reg;
}

uint32_t CrcSlice4(const CrcTables& tab, uint32_t reg, const uint8_t* p, uint64_t n) {
    for (; n >= 4; p += 4, n -= 4) {
        reg = Word(tab, 0, LoadLe32(p) ^ reg);
    }
    return CrcByTable(tab, reg, p, n);
}

uint32_t CrcSlice8(const CrcTables& tab, uint32_t reg, const uint8_t* p, uint64_t n) {
    for (; n >= 8; p += 8, n -= 8) {
        // Only the first word takes the register. Its bytes have 7 to 4 bytes behind them in this
        // step, hence tables 7 down to 4.
        reg = Word(tab, 4, LoadLe32(p) ^ reg) ^ Word(tab, 0, LoadLe32(p + 4));
    }
    return CrcByTable(tab, reg, p, n);
}

uint32_t CrcSlice16(const CrcTables& tab, uint32_t reg, const uint8_t* p, uint64_t n) {
    for (; n >= 16; p += 16, n -= 16) {
        reg = Word(tab, 12, LoadLe32(p) ^ reg) ^ Word(tab, 8, LoadLe32(p + 4)) ^
              Word(tab, 4, LoadLe32(p + 8)) ^ Word(tab, 0, LoadLe32(p + 12));
    }
    return CrcByTable(tab, reg, p, n);
}

uint32_t Crc32(uint32_t crc, const void* data, uint64_t length) {
    // ~crc turns a previous result back into the register: 0 gives the start value 0xFFFFFFFF, and
    // empty data returns crc unchanged.
    return ~CrcSlice16(kCrc32Tables, ~crc, static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32c(uint32_t crc, const void* data, uint64_t length) {
    return ~CrcSlice16(kCrc32cTables, ~crc, static_cast<const uint8_t*>(data), length);
}

}  // namespace base
