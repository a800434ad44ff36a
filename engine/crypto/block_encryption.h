// Base of the engine's 64-bit block ciphers: whole buffers block by block
// or chained (CBC) with an IV that carries the chaining value from call to
// call.
#pragma once

#include <cstdint>
#include <memory>

class CBlockEncryption {
public:
    // Modes, as bits of GetAlgFlags.
    enum Mode : uint8_t { kModeBlock = 1, kModeChained = 4 };
    // Results of the buffer operations.
    enum Status : uint32_t {
        kOk = 0,
        kBadMode = 1,      // the mode is not one the cipher supports
        kBadLength = 2,    // block by block with a trailing partial block
        kBadArgument = 3,  // a null buffer
        kNoIV = 4,         // chained without an IV
    };

    explicit CBlockEncryption(uint8_t keyLength) : m_keyLength(keyLength) {}
    virtual ~CBlockEncryption();

    CBlockEncryption(const CBlockEncryption&) = delete;
    CBlockEncryption& operator=(const CBlockEncryption&) = delete;

    virtual uint32_t GetAlgID() = 0;
    virtual uint32_t GetAlgFlags() { return kModeBlock; }
    virtual uint32_t GetBlockSize() = 0;
    virtual uint32_t GetKeySize() = 0;
    virtual uint32_t SetKey(const uint8_t* key) = 0;
    // GetKeySize() random bytes; does not key the cipher.
    virtual uint32_t GenerateKey(uint8_t* out);
    virtual uint32_t GetIVSize() = 0;
    virtual uint32_t SetIV(const uint8_t* iv);
    virtual uint32_t EncryptBlock(uint8_t* block);
    virtual uint32_t EncryptBlock(const uint8_t* in, uint8_t* out) = 0;
    virtual uint32_t DecryptBlock(uint8_t* block);
    virtual uint32_t DecryptBlock(const uint8_t* in, uint8_t* out) = 0;
    virtual uint32_t Encrypt(uint8_t* buffer, uint32_t length);
    virtual uint32_t Encrypt(const uint8_t* in, uint8_t* out, uint32_t length);
    virtual uint32_t Decrypt(uint8_t* buffer, uint32_t length);
    virtual uint32_t Decrypt(const uint8_t* in, uint8_t* out, uint32_t length);

    // Chained (the default) or block by block.
    void SetMode(uint8_t mode) { m_mode = mode; }
    uint8_t GetMode() const { return m_mode; }
    // The current chaining value, or null before SetIV.
    const uint8_t* GetIV() const { return m_iv.get(); }

protected:
    std::unique_ptr<uint8_t[]> m_iv;
    uint32_t m_ivSize = 0;
    uint8_t m_mode = kModeChained;
    uint8_t m_keyLength;

private:
    uint32_t EffectiveMode();
    // A trailing partial block in chained mode: XORed with the enciphered
    // chaining value, so that Decrypt restores it.
    uint32_t Tail(const uint8_t* in, uint8_t* out, uint32_t length, bool encrypting);
};
