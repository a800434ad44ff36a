// AES (FIPS 197) with 16, 24 or 32 key bytes; decryption by the equivalent
// inverse cipher.
#pragma once

#include "block_cipher.h"

namespace crypto {

class CAesCipher final : public CBlockCipher {
public:
    CAesCipher(api::ILog* log, api::IMemoryManager* mm, uint32_t keySize)
        : CBlockCipher(log, mm, 16, keySize) {}

    api::Result Encrypt(const void* in, void* out) override;
    api::Result Decrypt(const void* in, void* out) override;

    uint32_t rounds() const { return m_rounds; }

protected:
    ~CAesCipher() override;
    // Any key size but 16, 24 and 32 fails with api::kErrUndefined.
    api::Result InternalInit() override;
    api::Result ReinitKey() override;

private:
    uint32_t m_rounds = 0;
    uint32_t* m_encKeys = nullptr;  // 4 * (rounds + 1) words each
    uint32_t* m_decKeys = nullptr;
};

}  // namespace crypto
