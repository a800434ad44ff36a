// SHA-3 (FIPS 202): Keccak-f[1600] with the SHA-3 domain byte 0x06.
// getHash does not end the hash: more data may follow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hash {

class SHA3 {
public:
    enum Bits : uint32_t { k224 = 224, k256 = 256, k384 = 384, k512 = 512 };
    static constexpr size_t kMaxRate = 144;

    explicit SHA3(Bits bits = k256);

    void reset();
    void add(const void* data, uint64_t length);
    // Writes digestSize() bytes.
    void getHash(uint8_t* out);
    void processBlock(const uint8_t* block);
    void processBuffer(const uint8_t* data, size_t blocks);

    size_t digestSize() const { return m_bits / 8; }
    size_t rate() const { return m_rate; }

private:
    uint64_t m_lanes[25];
    uint64_t m_absorbed = 0;  // bytes taken in
    uint32_t m_rate;          // 200 minus twice the digest length
    uint32_t m_fill = 0;
    uint8_t m_buffer[kMaxRate];
    Bits m_bits;
};

// The 24-round permutation.
void KeccakF1600(uint64_t lanes[25]);

}  // namespace hash
