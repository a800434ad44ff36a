// A plain MD5 (RFC 1321) for turning a text or a constant into a 16-byte
// key. GetHash ends the computation: a new digest needs ReInit.
#pragma once

#include <cstdint>

class CMd5 {
public:
    // Ready for use: ReInit has run.
    CMd5() { ReInit(); }
    virtual ~CMd5();

    virtual uint32_t AddBuff(const void* data, uint32_t length);
    // Pads through AddBuff and writes the digest.
    virtual uint32_t GetHash(uint8_t out[16]);

    void ReInit();
    // Bytes in the partly filled block.
    uint32_t GetLast() const { return static_cast<uint32_t>((m_bits / 8) % 64); }
    void TransformBlock(const uint8_t block[64]);

private:
    uint64_t m_bits = 0;
    uint32_t m_state[4] = {};
    uint8_t m_buffer[64] = {};
};
