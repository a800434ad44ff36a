// SHA-256 (FIPS 180-4). getHash does not end the hash: more data may follow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_hash.h"

namespace hash {

class SHA256 : public BlockHash<SHA256, 8, true> {
public:
    static constexpr size_t kDigestSize = 32;

    SHA256() { reset(); }
    void reset();
    void getHash(uint8_t out[kDigestSize]);
    void processBuffer(const uint8_t* data, size_t blocks);
};

}  // namespace hash
