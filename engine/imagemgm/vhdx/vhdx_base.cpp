#include "imagemgm/vhdx/vhdx_base.h"

namespace imagemgm::VHDX {

namespace {

const char kSource[] = "vhdxbaseclasses";

const uint32_t* Crc32cTable() {
    struct Table {
        uint32_t row[256];
        Table() { Crc32Calculator::GenerateCrc32Table(0x82F63B78u, row); }
    };
    static const Table s_table;
    return s_table.row;
}

}  // namespace

uint32_t CalulateCrc32cCheckSumm(const void* data, size_t length, const void* skip,
                                 size_t skipLength, uint32_t seed) {
    const uint32_t* table = Crc32cTable();
    if (data == nullptr) {
        return seed;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    auto from = reinterpret_cast<uintptr_t>(skip);
    auto begin = reinterpret_cast<uintptr_t>(p);
    if (skip == nullptr || skipLength == 0 || from + skipLength <= begin ||
        from >= begin + length) {
        return Crc32Calculator::CalculateChecksum(table, p, length, seed);
    }
    // Three runs: before the skip range, the range as zeros, after it.
    size_t head = from > begin ? static_cast<size_t>(from - begin) : 0;
    size_t skipEnd = static_cast<size_t>(from + skipLength - begin);
    if (skipEnd > length) {
        skipEnd = length;
    }
    uint32_t crc = Crc32Calculator::CalculateChecksum(table, p, head, seed);
    static const uint8_t kZeros[64] = {};
    for (size_t at = head; at < skipEnd;) {
        size_t n = skipEnd - at < sizeof(kZeros) ? skipEnd - at : sizeof(kZeros);
        crc = Crc32Calculator::CalculateChecksum(table, kZeros, n, crc);
        at += n;
    }
    return Crc32Calculator::CalculateChecksum(table, p + skipEnd, length - skipEnd, crc);
}

}  // namespace imagemgm::VHDX
