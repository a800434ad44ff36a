// The engine's Blowfish: the Blowfish rounds over the engine's own initial
// tables and its own key schedule, which stores each enciphered block into
// the P-array and S-boxes in memory byte order. Stored records depend on
// both, so neither may change; other initial tables can be given with
// SetSBox.
#pragma once

#include <cstdint>
#include <memory>

#include "block_encryption.h"

class CBlowfish : public CBlockEncryption {
public:
    static constexpr uint32_t kBlockSize = 8;
    static constexpr uint32_t kMaxKey = 56;
    // Bytes of a table set for SetSBox: the P-array, then the S-boxes.
    static constexpr uint32_t kTableBytes = 18 * 4 + 4 * 256 * 4;

    // Key length 0 counts as 1, above 56 as 56. The new cipher is keyed
    // with a random key; SetKey gives it the caller's.
    explicit CBlowfish(uint8_t keyLength);
    ~CBlowfish() override;

    using CBlockEncryption::DecryptBlock;
    using CBlockEncryption::EncryptBlock;

    uint32_t GetAlgID() override { return 1; }
    uint32_t GetAlgFlags() override { return kModeBlock | kModeChained; }
    uint32_t GetBlockSize() override { return kBlockSize; }
    uint32_t GetKeySize() override { return m_keyLength; }
    // GetKeySize() bytes.
    uint32_t SetKey(const uint8_t* key) override;
    uint32_t GetIVSize() override { return kBlockSize; }
    uint32_t EncryptBlock(const uint8_t* in, uint8_t* out) override;
    uint32_t DecryptBlock(const uint8_t* in, uint8_t* out) override;

    // kTableBytes of initial tables (32-bit words in host order), or null
    // for the built-in ones; they take effect at the next SetKey.
    uint32_t SetSBox(const uint8_t* tables);

    // The built-in initial tables.
    static const uint32_t (&m_PInit)[18];
    static const uint32_t (&m_SInit)[4][256];

private:
    uint32_t F(uint32_t x) const;

    const uint32_t* m_pInit;  // 18 words
    const uint32_t* m_sInit;  // 4 x 256 words
    std::unique_ptr<uint32_t[]> m_ownTables;
    uint32_t m_p[18];
    uint32_t m_s[4][256];
};
