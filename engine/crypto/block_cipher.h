// Block ciphers under the counter-mode stream cipher.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace crypto {

class IBlockCipher {
public:
    virtual void Destroy() = 0;
    virtual uint32_t GetKeySize() = 0;
    // Null means an all-zero key.
    virtual api::Result SetKey(const void* key) = 0;
    virtual uint32_t GetBlockSize() = 0;
    virtual api::Result Encrypt(const void* in, void* out) = 0;
    virtual api::Result Decrypt(const void* in, void* out) = 0;
    // XORs into the buffer the counter-mode keystream that follows
    // `counterBlock`: the n-th block of keystream enciphers counterBlock
    // with its last four bytes, a little-endian counter, increased by n
    // (n from 1, modulo 2^32, no carry into the other bytes).
    // api::kErrNotSupported when the cipher has no path of its own for it;
    // the caller then enciphers the counter blocks one by one.
    virtual api::Result AddCounterKeystream(const void* counterBlock, void* buffer,
                                            uint32_t length) = 0;

protected:
    ~IBlockCipher() = default;
};

class CBlockCipher : public IBlockCipher, public api::CMemBased<CBlockCipher> {
public:
    CBlockCipher(api::ILog* log, api::IMemoryManager* mm, uint32_t blockSize, uint32_t keySize)
        : api::CMemBased<CBlockCipher>(mm),
          m_log(log),
          m_blockSize(blockSize),
          m_keySize(keySize) {}

    void Destroy() override { delete this; }
    uint32_t GetKeySize() override { return m_keySize; }
    api::Result SetKey(const void* key) override;
    uint32_t GetBlockSize() override { return m_blockSize; }
    api::Result AddCounterKeystream(const void*, void*, uint32_t) override {
        return api::kErrNotSupported;
    }

    // Allocates the key buffer, sets up the concrete cipher and keys it with
    // zeros.
    virtual api::Result Init();
    virtual ~CBlockCipher();

protected:
    virtual api::Result InternalInit() = 0;
    // Expands m_key into the cipher's schedule.
    virtual api::Result ReinitKey() = 0;

    api::ILog* m_log;  // not owned
    uint32_t m_blockSize;
    uint8_t* m_key = nullptr;  // m_keySize bytes
    uint32_t m_keySize;
};

// AES key types 1, 2 and 3 for 16, 24 and 32 key bytes; the new cipher is
// keyed with zeros.
api::Result CreateBlockCipher(api::ILog* log, api::IMemoryManager* mm, uint32_t type,
                              IBlockCipher** out);

}  // namespace crypto
