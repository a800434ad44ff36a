// A cipher factory over libcrypto for the tests of encrypted volumes:
// AES-128/192/256 single blocks, XTS-AES-128, SHA-256 and HMAC-SHA-256.
#pragma once

#include <cstdint>

#include "core/api/cipher.h"
#include "hash/api/hash.h"

namespace apfs_test {

class COpenSslCipherFactory final : public api::ICipherFactory {
public:
    // Made with new; Destroy deletes it.
    static COpenSslCipherFactory* Create() { return new COpenSslCipherFactory(); }

    api::Result CreateCipher(uint32_t kind, api::ICipher** out) override;
    api::Result CreateHash(uint32_t kind, api::IHash** out) override;
    api::Result ComputeHmac(uint32_t kind, const void* key, uint32_t keyLength, const void* data,
                            uint64_t dataLength, void* out) override;
    void Destroy() override { delete this; }

    // From the call numbered `call` on (the first call is 1), every call of
    // the factory and of what it made fails with kErrNoMemory; 0 never.
    void FailFrom(uint64_t call) { m_failFrom = call; }
    uint64_t Calls() const { return m_calls; }
    // Ciphers and hashes handed out and not yet destroyed.
    int Live() const { return m_live; }

    // Book-keeping of the objects it made.
    bool Fails();
    void Gone() { --m_live; }

private:
    COpenSslCipherFactory() = default;
    ~COpenSslCipherFactory() override = default;

    uint64_t m_failFrom = 0;
    uint64_t m_calls = 0;
    int m_live = 0;
};

}  // namespace apfs_test
