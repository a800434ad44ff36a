// Stream ciphers: the counter-mode wrapper over a block cipher and the
// engine's own generator.
#pragma once

#include <cstdint>

#include "block_cipher.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace crypto {

class IStreamCipher {
public:
    virtual void Destroy() = 0;
    virtual uint32_t GetKeySize() = 0;
    // Null means an all-zero key.
    virtual api::Result SetKey(const void* key) = 0;
    virtual uint32_t GetIVSize() = 0;
    // Null means an all-zero IV.
    virtual api::Result SetIV(const void* iv) = 0;
    // XORs the keystream, started from the key and IV, into the buffer.
    virtual api::Result AddKeystream(void* buffer, uint32_t length) = 0;

protected:
    ~IStreamCipher() = default;
};

// Base of stream ciphers with a key of up to 16 and an IV of up to 16 bytes
// kept in the object.
class CStreamCipher : public IStreamCipher, public api::CMemBased<CStreamCipher> {
public:
    static constexpr uint32_t kMaxKey = 16;
    static constexpr uint32_t kMaxIV = 16;

    CStreamCipher(api::ILog* log, api::IMemoryManager* mm, uint32_t keySize, uint32_t ivSize);

    void Destroy() override { delete this; }
    uint32_t GetKeySize() override { return m_keySize; }
    api::Result SetKey(const void* key) override;
    uint32_t GetIVSize() override { return m_ivSize; }
    api::Result SetIV(const void* iv) override;

    // Keys with zeros and sets a zero IV.
    virtual api::Result Init();
    virtual ~CStreamCipher();

protected:
    virtual api::Result InternalInit() = 0;
    virtual api::Result ReinitKey() = 0;
    virtual api::Result ReinitIV() = 0;

    api::ILog* m_log;  // not owned
    uint8_t m_key[kMaxKey] = {};
    uint32_t m_keySize;
    uint8_t m_iv[kMaxIV] = {};
    uint32_t m_ivSize;
};

// Type 1 (the engine's own generator) is the only type; zero key and IV.
api::Result CreateStreamCipher(api::ILog* log, api::IMemoryManager* mm, uint32_t type,
                               IStreamCipher** out);

// Counter mode over the block cipher, which the new stream cipher owns from
// then on (on failure it stays the caller's).
api::Result CreateCtrModeStreamCipher(api::ILog* log, api::IMemoryManager* mm, IBlockCipher* cipher,
                                      IStreamCipher** out);

}  // namespace crypto
