/*
 * Keeps a running CRC-32 or CRC-32C, with the algorithm and method picked from the mode at every
 * add. Between calls m_value is the finished CRC, so add inverts it to get the raw register and
 * inverts the new register on the way out. The folding path carries its state in m_fold instead
 * and refreshes m_value from it. The free functions at the end chain from a CRC the caller passes
 * in.
 */
#include "crc32.h"

#include "byte_order.h"
#include "crc32_impl.h"

namespace hash {

CRC32::CRC32(uint32_t mode, Cpu cpu) : m_mode(mode) {
    if (cpu == Cpu::kDetect) {
        crc_detail::CpuFeatures f = crc_detail::DetectCpu();
        m_pclmul = f.pclmul;
        m_sse42 = f.sse42;
    }
    // Must follow the detection, because reset prepares m_fold only when m_pclmul is set.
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
    uint32_t poly = algorithm == 2 ? base::kCrc32Poly : base::kCrc32cPoly;
    const base::CrcTables& tab = base::CrcTablesFor(poly);
    uint32_t reg = ~m_value;
    switch (m_mode >> 16) {
        case 1:
            reg = base::CrcBitwise(poly, reg, p, length);
            break;
        case 2:
            reg = base::CrcByTable(tab, reg, p, length);
            break;
        case 3:
            reg = base::CrcSlice4(tab, reg, p, length);
            break;
        case 4:
            reg = base::CrcSlice8(tab, reg, p, length);
            break;
        case 5:
            reg = base::CrcSlice16(tab, reg, p, length);
            break;
        case 6:
            // The SSE4.2 instruction is fixed to the CRC-32C polynomial, so CRC-32 arriving here
            // without folding takes slicing-by-16.
            if (algorithm == 8 && m_sse42) {
                reg = crc_detail::RegisterCrc32cHw(reg, p, length);
            } else {
                reg = base::CrcSlice16(tab, reg, p, length);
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
    return base::Crc32(crc, data, length);
}

uint32_t Crc32c(uint32_t crc, const void* data, uint64_t length) {
    // Detected once per process, at the first call.
    static const bool sse42 = crc_detail::DetectCpu().sse42;
    if (sse42 && data != nullptr) {
        return ~crc_detail::RegisterCrc32cHw(~crc, static_cast<const uint8_t*>(data), length);
    }
    return base::Crc32c(crc, data, length);
}

}  // namespace hash
