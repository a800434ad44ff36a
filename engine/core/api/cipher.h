// Ciphers, hashes and HMACs a caller hands to a driver that has to unlock
// encrypted volumes. The engine supplies no factory of its own: without one
// such volumes stay locked.
#pragma once

#include <cstdint>

#include "core/api/result.h"

namespace api {

class IHash;  // hash/api/hash.h

// Kinds of CreateCipher.
enum CipherKind : uint32_t {
    kCipherAes128 = 1,  // single 16-byte blocks (ECB), 16-byte key
    kCipherAes192 = 2,  // 24-byte key
    kCipherAes256 = 3,  // 32-byte key
    kCipherAesXts = 4,  // XTS-AES-128: data key then tweak key, 32 bytes
};

// Kind of CreateHash and ComputeHmac: SHA-256, and HMAC-SHA-256.
inline constexpr uint32_t kCipherHashSha256 = 5;
inline constexpr uint32_t kCipherSha256Size = 32;

// The tweak of one XTS data unit: its 128-bit little-endian number.
inline constexpr uint32_t kCipherTweakSize = 16;

class ICipher {
public:
    // The key of the cipher's kind and length; kErrInvalid for another length.
    virtual Result SetKey(const void* key, uint32_t length) = 0;
    // Decrypts `length` bytes, a multiple of 16, into `output` (which may be
    // `input`). Single-block kinds decrypt each 16-byte block on its own and
    // ignore the tweak; XTS decrypts one data unit under `tweak`
    // (kCipherTweakSize bytes). `flags` is 0.
    virtual Result DecryptUnit(const void* input, uint32_t length, void* output, uint32_t flags,
                               const void* tweak) = 0;
    virtual void Destroy() = 0;

protected:
    virtual ~ICipher() = default;
};

class ICipherFactory {
public:
    // kErrNotSupported for a kind the factory does not have.
    virtual Result CreateCipher(uint32_t kind, ICipher** out) = 0;
    virtual Result CreateHash(uint32_t kind, IHash** out) = 0;
    // One HMAC over `data` into `out` (the hash's size); a key of length 0
    // may be null.
    virtual Result ComputeHmac(uint32_t kind, const void* key, uint32_t keyLength, const void* data,
                               uint64_t dataLength, void* out) = 0;
    // Ciphers and hashes already handed out stay valid.
    virtual void Destroy() = 0;

protected:
    virtual ~ICipherFactory() = default;
};

}  // namespace api
