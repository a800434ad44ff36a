// Hash providers handed out by the hash factory (registry id 0xFB0B).
#pragma once

#include <cstdint>

#include "core/api/result.h"

namespace api {

// Method ids: the low 16 bits name the algorithm, the high 16 bits a variant.
enum HashMethod : uint32_t {
    kHashMd5 = 1,
    kHashCrc32 = 2,  // variant 6 (the fastest method the processor allows)
    kHashSha1 = 3,
    kHashSha256 = 4,
    kHashSha3 = 5,  // SHA3-256
    kHashMurmur3 = 6,
    kHashXxHash32 = 7,
    kHashCrc32c = 8,  // variant 6
};

class IHash {
public:
    // ReInit, AddData, GetHash; stops at the first failure.
    virtual Result CalcHash(const void* data, uint64_t length, void* digest) = 0;
    virtual Result ReInit() = 0;
    // kErrInvalid for a null pointer or a length of 0.
    virtual Result AddData(const void* data, uint64_t length) = 0;
    // Digest of everything fed since ReInit; the hash goes on afterwards.
    // 32-bit hashes are written as little-endian numbers.
    virtual Result GetHash(void* digest) = 0;
    virtual uint32_t GetKeySize() = 0;
    virtual uint32_t GetMethod() = 0;
    virtual void Destroy() = 0;

protected:
    virtual ~IHash() = default;
};

class IHashFactory {
public:
    virtual Result CreateProvider(uint32_t method, IHash** out) = 0;
    // Providers already handed out stay valid.
    virtual void Destroy() = 0;

protected:
    virtual ~IHashFactory() = default;
};

}  // namespace api
