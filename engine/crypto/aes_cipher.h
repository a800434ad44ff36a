// AES (FIPS 197) with 16, 24 or 32 key bytes; decryption by the equivalent
// inverse cipher. Where the processor has AES instructions they run the
// rounds over the same key schedule; the tables are the path elsewhere.
#pragma once

#include "block_cipher.h"

namespace crypto {

class CAesCipher final : public CBlockCipher {
public:
    // kPortable keeps to the tables, so that tests can hold the two paths
    // side by side.
    enum class Path { kDetect, kPortable };

    CAesCipher(api::ILog* log, api::IMemoryManager* mm, uint32_t keySize, Path path = Path::kDetect)
        : CBlockCipher(log, mm, 16, keySize), m_path(path) {}

    api::Result Encrypt(const void* in, void* out) override;
    api::Result Decrypt(const void* in, void* out) override;
    // With the instructions, a whole run of counter blocks in one pass.
    api::Result AddCounterKeystream(const void* counterBlock, void* buffer,
                                    uint32_t length) override;

    uint32_t rounds() const { return m_rounds; }
    bool usesInstructions() const { return m_instructions; }

protected:
    ~CAesCipher() override;
    // Any key size but 16, 24 and 32 fails with api::kErrUndefined.
    api::Result InternalInit() override;
    api::Result ReinitKey() override;

private:
    static constexpr uint32_t kMaxRounds = 14;

    Path m_path;
    bool m_instructions = false;
    uint32_t m_rounds = 0;
    uint32_t* m_encKeys = nullptr;  // 4 * (rounds + 1) words each
    uint32_t* m_decKeys = nullptr;
    // The same round keys as bytes, for the instructions.
    uint8_t m_encBytes[16 * (kMaxRounds + 1)] = {};
    uint8_t m_decBytes[16 * (kMaxRounds + 1)] = {};
};

}  // namespace crypto
