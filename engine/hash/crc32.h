// CRC-32 (reflected 0xEDB88320) and CRC-32C (reflected 0x82F63B78), each by
// six methods that all give the same value.
#pragma once

#include <cstdint>

namespace hash {

class CRC32 {
public:
    // The mode is the hash method id: low 16 bits 2 (CRC-32) or 8 (CRC-32C),
    // high 16 bits the method.
    enum Mode : uint32_t {
        kCrc32Bitwise = 0x10002,
        kCrc32Table = 0x20002,
        kCrc32Slice4 = 0x30002,
        kCrc32Slice8 = 0x40002,
        kCrc32Slice16 = 0x50002,
        kCrc32Fast = 0x60002,  // carry-less folding, else slicing-by-16
        kCrc32cBitwise = 0x10008,
        kCrc32cTable = 0x20008,
        kCrc32cSlice4 = 0x30008,
        kCrc32cSlice8 = 0x40008,
        kCrc32cSlice16 = 0x50008,
        kCrc32cFast = 0x60008,  // the CRC32 instruction, else slicing-by-16
    };

    // kPortable ignores what the processor offers, so that the instruction
    // paths can be checked against the portable ones.
    enum class Cpu { kDetect, kPortable };

    // Four 128-bit accumulators over the last 64 bytes (reduced modulo the
    // polynomial) and a block for a partial input. Plain bytes: the object
    // may live in 8-byte aligned memory.
    struct FoldState_PCLMULQDQ {
        uint8_t acc[64];
        uint8_t partial[16];
    };

    explicit CRC32(uint32_t mode, Cpu cpu = Cpu::kDetect);

    void reset();
    // Any mode not listed above makes this do nothing.
    void add(const void* data, uint64_t length);
    // The CRC of everything added since reset, as a little-endian number.
    void getHash(uint8_t out[4]) const;

    uint32_t value() const { return m_value; }
    uint32_t mode() const { return m_mode; }
    bool hasSse42() const { return m_sse42; }
    bool hasPclmul() const { return m_pclmul; }

private:
    uint32_t m_value = 0;
    uint32_t m_mode;
    bool m_sse42 = false;
    bool m_pclmul = false;
    FoldState_PCLMULQDQ m_fold{};
};

// zlib-compatible one-shot helpers: `crc` is a previous result (0 to start).
// Crc32c takes the CRC32 instruction where the processor has it.
uint32_t Crc32(uint32_t crc, const void* data, uint64_t length);
uint32_t Crc32c(uint32_t crc, const void* data, uint64_t length);

}  // namespace hash
