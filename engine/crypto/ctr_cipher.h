// Counter mode: the IV is the counter block; its last four bytes are a
// little-endian counter that each block first increments (no carry into the
// other bytes). Every call starts again from the IV. A block cipher with a
// counter-mode path of its own makes the whole keystream in one call.
#pragma once

#include "block_cipher.h"
#include "stream_cipher.h"

namespace crypto {

class CCtrCipher final : public IStreamCipher, public api::CMemBased<CCtrCipher> {
public:
    // Takes the block cipher; it is destroyed with this object.
    CCtrCipher(api::ILog* log, api::IMemoryManager* mm, IBlockCipher* cipher);

    // Allocates the counter and keystream blocks.
    api::Result Init();
    // Frees this object but not the block cipher (for a failed Init).
    void Release();

    void Destroy() override;
    uint32_t GetKeySize() override { return m_cipher->GetKeySize(); }
    api::Result SetKey(const void* key) override { return m_cipher->SetKey(key); }
    uint32_t GetIVSize() override { return m_blockSize; }
    api::Result SetIV(const void* iv) override;
    api::Result AddKeystream(void* buffer, uint32_t length) override;

    virtual ~CCtrCipher();

private:
    api::ILog* m_log;  // not owned
    IBlockCipher* m_cipher;
    uint32_t m_blockSize;
    uint8_t* m_counter = nullptr;    // the IV
    uint8_t* m_keystream = nullptr;  // one block
};

}  // namespace crypto
