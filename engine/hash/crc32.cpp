#include "crc32.h"

#include "byte_order.h"
#include "crc32_impl.h"

namespace hash {

namespace crc_detail {
namespace {

constexpr Tables MakeTables(uint32_t poly) {
    Tables tab{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t reg = b;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg >> 1) ^ (poly & (0u - (reg & 1u)));
        }
        tab.t[0][b] = reg;
    }
    // Table k: the contribution of a byte that has k more bytes behind it.
    for (int k = 1; k < 16; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t prev = tab.t[k - 1][b];
            tab.t[k][b] = (prev >> 8) ^ tab.t[0][prev & 0xFF];
        }
    }
    return tab;
}

constexpr Tables kCrc32Tables = MakeTables(kPolyCrc32);
constexpr Tables kCrc32cTables = MakeTables(kPolyCrc32c);

static_assert(kCrc32Tables.t[0][1] == 0x77073096);
static_assert(kCrc32cTables.t[0][1] == 0xF26B8303);

}  // namespace

const Tables& TablesFor(uint32_t reflectedPoly) {
    return reflectedPoly == kPolyCrc32c ? kCrc32cTables : kCrc32Tables;
}

uint32_t RegisterSlice16(const Tables& tab, uint32_t reg, const uint8_t* p, size_t n) {
    const auto& t = tab.t;
    while (n >= 64) {
        for (int step = 0; step < 4; ++step) {
            uint32_t a = LoadLe32(p) ^ reg;
            uint32_t b = LoadLe32(p + 4);
            uint32_t c = LoadLe32(p + 8);
            uint32_t d = LoadLe32(p + 12);
            reg = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^
                  t[12][a >> 24] ^ t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^
                  t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^ t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^
                  t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^ t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^
                  t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
            p += 16;
        }
        n -= 64;
    }
    while (n-- > 0) {
        reg = t[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    }
    return reg;
}

}  // namespace crc_detail

namespace {

using crc_detail::Tables;

uint32_t RegisterBitwise(uint32_t poly, uint32_t reg, const uint8_t* p, uint64_t n) {
    while (n-- > 0) {
        reg ^= *p++;
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg >> 1) ^ (poly & (0u - (reg & 1u)));
        }
    }
    return reg;
}

uint32_t RegisterTable(const Tables& tab, uint32_t reg, const uint8_t* p, uint64_t n) {
    while (n-- > 0) {
        reg = tab.t[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    }
    return reg;
}

uint32_t RegisterSlice4(const Tables& tab, uint32_t reg, const uint8_t* p, uint64_t n) {
    const auto& t = tab.t;
    while (n >= 4) {
        reg ^= LoadLe32(p);
        reg =
            t[3][reg & 0xFF] ^ t[2][(reg >> 8) & 0xFF] ^ t[1][(reg >> 16) & 0xFF] ^ t[0][reg >> 24];
        p += 4;
        n -= 4;
    }
    return RegisterTable(tab, reg, p, n);
}

uint32_t RegisterSlice8(const Tables& tab, uint32_t reg, const uint8_t* p, uint64_t n) {
    const auto& t = tab.t;
    while (n >= 8) {
        uint32_t a = LoadLe32(p) ^ reg;
        uint32_t b = LoadLe32(p + 4);
        reg = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
              t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
        p += 8;
        n -= 8;
    }
    return RegisterTable(tab, reg, p, n);
}

uint32_t RegisterSlice16Long(const Tables& tab, uint32_t reg, const uint8_t* p, uint64_t n) {
    // The 64-bit length is walked in pieces that fit size_t on any target.
    constexpr uint64_t kPiece = uint64_t{1} << 30;
    while (n > 0) {
        uint64_t piece = n < kPiece ? n : kPiece;
        reg = crc_detail::RegisterSlice16(tab, reg, p, static_cast<size_t>(piece));
        p += piece;
        n -= piece;
    }
    return reg;
}

}  // namespace

CRC32::CRC32(uint32_t mode, Cpu cpu) : m_mode(mode) {
    if (cpu == Cpu::kDetect) {
        crc_detail::CpuFeatures f = crc_detail::DetectCpu();
        m_pclmul = f.pclmul;
        m_sse42 = f.sse42;
    }
    reset();
}

void CRC32::reset() {
    m_value = 0;
    if (m_pclmul) {
        crc_detail::FoldInit(&m_fold);
    }
}

void CRC32::add(const void* data, uint64_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t algorithm = m_mode & 0xFFFF;
    if ((algorithm != 2 && algorithm != 8) || p == nullptr) {
        return;
    }
    if (m_mode == kCrc32Fast && m_pclmul) {
        crc_detail::FoldAdd(&m_fold, p, length);
        m_value = ~crc_detail::FoldRegister(m_fold);
        return;
    }
    uint32_t poly = algorithm == 2 ? crc_detail::kPolyCrc32 : crc_detail::kPolyCrc32c;
    const Tables& tab = crc_detail::TablesFor(poly);
    uint32_t reg = ~m_value;
    switch (m_mode >> 16) {
        case 1:
            reg = RegisterBitwise(poly, reg, p, length);
            break;
        case 2:
            reg = RegisterTable(tab, reg, p, length);
            break;
        case 3:
            reg = RegisterSlice4(tab, reg, p, length);
            break;
        case 4:
            reg = RegisterSlice8(tab, reg, p, length);
            break;
        case 5:
            reg = RegisterSlice16Long(tab, reg, p, length);
            break;
        case 6:
            if (algorithm == 8 && m_sse42) {
                reg = crc_detail::RegisterCrc32cHw(reg, p, length);
            } else {
                reg = RegisterSlice16Long(tab, reg, p, length);
            }
            break;
        default:
            return;
    }
    m_value = ~reg;
}

void CRC32::getHash(uint8_t out[4]) const {
    StoreLe32(out, m_value);
}

uint32_t Crc32(uint32_t crc, const void* data, uint64_t length) {
    return ~RegisterSlice16Long(crc_detail::TablesFor(crc_detail::kPolyCrc32), ~crc,
                                static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32c(uint32_t crc, const void* data, uint64_t length) {
    return ~RegisterSlice16Long(crc_detail::TablesFor(crc_detail::kPolyCrc32c), ~crc,
                                static_cast<const uint8_t*>(data), length);
}

}  // namespace hash
