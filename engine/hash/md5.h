// MD5 (RFC 1321). getHash does not end the hash: more data may follow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_hash.h"

namespace hash {

class MD5 : public BlockHash<MD5, 4, false> {
public:
    static constexpr size_t kDigestSize = 16;

    MD5() { reset(); }
    void reset();
    void getHash(uint8_t out[kDigestSize]);
    void processBuffer(const uint8_t* data, size_t blocks);
};

// The RFC 1321 compression over whole 64-byte blocks.
void Md5Compress(uint32_t state[4], const uint8_t* data, size_t blocks);

}  // namespace hash
