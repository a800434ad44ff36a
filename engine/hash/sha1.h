// SHA-1 (FIPS 180-4). getHash does not end the hash: more data may follow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_hash.h"

namespace hash {

class SHA1 : public BlockHash<SHA1, 5, true> {
public:
    static constexpr size_t kDigestSize = 20;

    SHA1() { reset(); }
    void reset();
    void getHash(uint8_t out[kDigestSize]);
    void processBuffer(const uint8_t* data, size_t blocks);
};

}  // namespace hash
