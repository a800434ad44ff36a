#include "md5_digest.h"

#include <cstring>

#include "hash/byte_order.h"
#include "hash/md5.h"
#include "os_random.h"

CMd5::~CMd5() {
    crypto::Wipe(m_state, sizeof(m_state));
    crypto::Wipe(m_buffer, sizeof(m_buffer));
}

void CMd5::ReInit() {
    m_bits = 0;
    m_state[0] = 0x67452301;
    m_state[1] = 0xEFCDAB89;
    m_state[2] = 0x98BADCFE;
    m_state[3] = 0x10325476;
    std::memset(m_buffer, 0, sizeof(m_buffer));
}

void CMd5::TransformBlock(const uint8_t block[64]) {
    hash::Md5Compress(m_state, block, 1);
}

uint32_t CMd5::AddBuff(const void* data, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (p == nullptr || length == 0) {
        return 0;
    }
    uint32_t fill = GetLast();
    m_bits += uint64_t{length} * 8;
    if (fill != 0) {
        uint32_t take = 64 - fill;
        if (length < take) {
            std::memcpy(m_buffer + fill, p, length);
            return 0;
        }
        std::memcpy(m_buffer + fill, p, take);
        TransformBlock(m_buffer);
        p += take;
        length -= take;
    }
    uint32_t blocks = length / 64;
    if (blocks != 0) {
        hash::Md5Compress(m_state, p, blocks);
        p += 64 * blocks;
        length -= 64 * blocks;
    }
    std::memcpy(m_buffer, p, length);
    return 0;
}

uint32_t CMd5::GetHash(uint8_t out[16]) {
    uint8_t length[8];
    hash::StoreLe64(length, m_bits);
    static const uint8_t kPadding[64] = {0x80};
    uint32_t fill = GetLast();
    AddBuff(kPadding, fill < 56 ? 56 - fill : 120 - fill);
    AddBuff(length, sizeof(length));
    for (int i = 0; i < 4; ++i) {
        hash::StoreLe32(out + 4 * i, m_state[i]);
    }
    return 0;
}
