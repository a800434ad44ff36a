// Cipher providers handed out by the cipher factory (registry id 0xFB0A).
#pragma once

#include <cstdint>

#include "core/api/result.h"

namespace api {

// Cipher types; callers store these numbers in their headers. Only the low
// 16 bits of a type given to CreateProvider count.
enum CryptType : uint32_t {
    kCryptVesk = 1,    // the engine's own stream cipher
    kCryptAes128 = 2,  // AES in counter mode
    kCryptAes192 = 3,
    kCryptAes256 = 4,
};

// The smallest and the default key blob length.
inline constexpr uint32_t kKeyBlobMin = 100;

// A data cipher keyed by a random key blob that is handed out wrapped
// under a password.
class ICrypt {
public:
    virtual Result Destroy() = 0;
    // A new key blob (length 0 means kKeyBlobMin) wrapped by the password.
    // The seed is accepted for callers that pass one; the key material
    // comes from the operating system.
    virtual Result GenKey(const void* password, uint32_t passwordLength, uint32_t blobLength,
                          uint32_t seed) = 0;
    // The password that wraps the blob on the next GetBlobKey.
    virtual Result ChangePwd(const void* password, uint32_t passwordLength) = 0;
    // Unwraps a stored blob; 0xFFFFFFFF when its check value does not match
    // (wrong password, wrong cipher type or damage), the provider unchanged.
    virtual Result SetBlobKey(const void* password, uint32_t passwordLength, const void* blob,
                              uint32_t blobLength) = 0;
    // The current blob wrapped under the current password; a null buffer
    // only reports the length.
    virtual Result GetBlobKey(void* buffer, uint32_t bufferLength, uint32_t* blobLength) = 0;
    // In place; every call starts the keystream again from the IV.
    virtual Result Encrypt(void* buffer, uint32_t length, uint32_t* done) = 0;
    virtual Result Decrypt(void* buffer, uint32_t length, uint32_t* done) = 0;
    // A null IV means zeros.
    virtual Result SetIV(const void* iv, uint32_t length) = 0;

protected:
    virtual ~ICrypt() = default;
};

class ICryptFactory {
public:
    // Providers already handed out stay valid.
    virtual Result Destroy() = 0;
    virtual Result CreateProvider(uint32_t type, ICrypt** out) = 0;
    // Not provided: kErrNotImplemented, the buffer left as it is.
    virtual Result GetRandomNumber(void* buffer, uint64_t length, uint64_t limit) = 0;

protected:
    virtual ~ICryptFactory() = default;
};

}  // namespace api
