// Raw CD blocks as the burner takes them in the raw write modes: sync,
// header with the address in BCD minutes, seconds and frames, and the
// scrambling of everything after the sync.
#include <bit>
#include <cstdint>
#include <cstring>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr unsigned int kWords = 588;
constexpr unsigned char kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

struct Table {
    unsigned int words[kWords];
};

// The 15-bit register with feedback x^15 + x + 1, preset to 1, shifted out
// least significant bit first over the 2340 bytes after the sync; packed
// into words as the host lays out four bytes.
constexpr Table MakeTable() {
    Table t{};
    unsigned int reg = 1;
    for (unsigned int byte = 12; byte < kWords * 4; ++byte) {
        unsigned int value = 0;
        for (int bit = 0; bit < 8; ++bit) {
            value |= (reg & 1) << bit;
            const unsigned int feedback = (reg ^ (reg >> 1)) & 1;
            reg = (reg >> 1) | (feedback << 14);
        }
        const unsigned int lane = byte % 4;
        const unsigned int shift =
            std::endian::native == std::endian::little ? 8 * lane : 8 * (3 - lane);
        t.words[byte / 4] |= value << shift;
    }
    return t;
}

constexpr Table kTable = MakeTable();

}  // namespace

const unsigned int Ccdb_Core::m__ULONG__ScrambleTable[588] = {
#define W(i) kTable.words[i]
#define W4(i) W(i), W(i + 1), W(i + 2), W(i + 3)
#define W16(i) W4(i), W4(i + 4), W4(i + 8), W4(i + 12)
#define W64(i) W16(i), W16(i + 16), W16(i + 32), W16(i + 48)
    W64(0),   W64(64),  W64(128), W64(192), W64(256), W64(320),
    W64(384), W64(448), W64(512), W4(576),  W4(580),  W4(584),
#undef W64
#undef W16
#undef W4
#undef W
};

int Ccdb_Core::ToBCD(int value) {
    return value % 10 + 16 * ((value / 10) % 10);
}

int Ccdb_Core::FromBCD(int value) {
    return 10 * ((value >> 4) & 0x0F) + (value & 0x0F);
}

int Ccdb_Core::LBAToMSFBCD(int address, unsigned char msf[3]) {
    int frames;
    if (address >= -150 && address <= 449999) {
        frames = address + 150;
    } else if (address >= -45150 && address <= -151) {
        frames = address + 450150;
    } else {
        msf[0] = msf[1] = msf[2] = 0xFF;
        CDB_LOG("Ccdb_Core::LBAToMSFBCD(): EXITing with failure, convertion is incorrect #1\n");
        return 0;
    }
    msf[0] = static_cast<unsigned char>(ToBCD(frames / 4500));
    msf[1] = static_cast<unsigned char>(ToBCD(frames % 4500 / 75));
    msf[2] = static_cast<unsigned char>(ToBCD(frames % 75));
    if (address >= 404850) {
        CDB_LOG("Ccdb_Core::LBAToMSFBCD(): EXITing with failure, convertion is incorrect #2\n");
        return 0;
    }
    return 1;
}

int Ccdb_Core::FormatPatternSingleLB(unsigned char* block, int address, unsigned char mode) {
    std::memcpy(block, kSync, sizeof kSync);
    const int result = LBAToMSFBCD(address, block + 12);
    block[15] = mode;
    return result;
}

int Ccdb_Core::FormatPatternMultipleLBs(unsigned char* buffer, unsigned int count,
                                        unsigned int stride, int firstAddress, unsigned char mode) {
    int result = 1;
    for (unsigned int i = 0; i < count; ++i) {
        if (FormatPatternSingleLB(buffer + static_cast<size_t>(i) * stride,
                                  firstAddress + static_cast<int>(i), mode) == 0) {
            result = 0;
        }
    }
    return result;
}

void Ccdb_Core::ScrambleSingleLB(unsigned char* block) {
    // Word by word; the block need not be aligned.
    for (unsigned int i = 3; i < kWords; ++i) {
        uint32_t word;
        std::memcpy(&word, block + 4 * i, sizeof word);
        word ^= m__ULONG__ScrambleTable[i];
        std::memcpy(block + 4 * i, &word, sizeof word);
    }
}

void Ccdb_Core::ScrambleMultipleLBs(unsigned char* buffer, unsigned int count,
                                    unsigned int stride) {
    for (unsigned int i = 0; i < count; ++i) {
        ScrambleSingleLB(buffer + static_cast<size_t>(i) * stride);
    }
}
