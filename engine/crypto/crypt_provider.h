// A cipher provider: a data cipher keyed from a random key blob, which is
// handed out wrapped under a password.
//
// Key blob (stored by other subsystems), n >= 100 bytes: n - 4 bytes of key
// material XORed with the keystream of this provider's cipher keyed with the
// password (cut or zero-padded to the key size) and a zero IV, then the
// CRC-32 of the plain key material, little-endian, in clear. The data key is
// the first key-size bytes of the plain blob.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "crypto/api/crypt.h"
#include "stream_cipher.h"

namespace crypto {

class CCrypt final : public api::ICrypt, public api::CMemBased<CCrypt> {
public:
    // Takes the stream cipher; it is destroyed with the provider.
    CCrypt(api::ILog* log, api::IMemoryManager* mm, IStreamCipher* cipher);

    api::Result Destroy() override;
    api::Result GenKey(const void* password, uint32_t passwordLength, uint32_t blobLength,
                       uint32_t seed) override;
    api::Result ChangePwd(const void* password, uint32_t passwordLength) override;
    api::Result SetBlobKey(const void* password, uint32_t passwordLength, const void* blob,
                           uint32_t blobLength) override;
    api::Result GetBlobKey(void* buffer, uint32_t bufferLength, uint32_t* blobLength) override;
    api::Result Encrypt(void* buffer, uint32_t length, uint32_t* done) override;
    api::Result Decrypt(void* buffer, uint32_t length, uint32_t* done) override;
    api::Result SetIV(const void* iv, uint32_t length) override;

private:
    ~CCrypt() override;

    // Secret bytes from the provider's memory manager, wiped when freed.
    uint8_t* AllocSecret(size_t size);
    void FreeSecret(uint8_t*& block, size_t size);

    api::Result Fail(api::Result code, int line);
    api::Result CheckKeySize(int line);
    // Key size + 1 bytes: the password cut to the key size, zeros behind it.
    uint8_t* CopyPassword(const void* password, uint32_t passwordLength);
    // XORs the password's keystream over the first n - 4 bytes and puts the
    // data cipher's IV back.
    api::Result Wrap(const uint8_t* passwordCopy, uint8_t* blob, uint32_t blobLength);
    api::Result KeyWithBlob();
    api::Result RestoreIV();

    api::ILog* m_log;  // not owned
    IStreamCipher* m_cipher;
    uint8_t* m_blob = nullptr;
    uint32_t m_blobLength = 0;
    uint8_t* m_password = nullptr;  // key size + 1 bytes
    uint8_t* m_iv = nullptr;        // the cipher's IV size, once SetIV gave one
    uint32_t m_ivLength = 0;
    // The data cipher holds the data key: refuse to encipher before that.
    bool m_keyed = false;
};

}  // namespace crypto
