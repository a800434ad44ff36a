// The engine's own stream cipher (type 1): a table-driven byte generator
// over a 1,213-byte register and three 10-bit registers, three keystream
// bytes a step. Only the first 13 key bytes take part.
#pragma once

#include "stream_cipher.h"

namespace crypto {

class CVeskCipher final : public CStreamCipher {
public:
    static constexpr uint32_t kKeySize = 16;
    static constexpr uint32_t kKeyBytesUsed = 13;
    static constexpr uint32_t kIVSize = 4;
    static constexpr uint32_t kRegisterSize = 1213;

    CVeskCipher(api::ILog* log, api::IMemoryManager* mm)
        : CStreamCipher(log, mm, kKeySize, kIVSize) {}

    api::Result AddKeystream(void* buffer, uint32_t length) override;

    void CloudInit(const uint8_t* key, const uint8_t* iv);
    void CloudStep(uint8_t out[3]);

protected:
    ~CVeskCipher() override;
    api::Result InternalInit() override { return api::kOk; }
    api::Result ReinitKey() override { return api::kOk; }
    api::Result ReinitIV() override { return api::kOk; }

private:
    uint8_t m_reg[kRegisterSize] = {};
    uint16_t m_top = 1212;  // the register's top index
    uint16_t m_r[3] = {};   // 10 bits each
};

}  // namespace crypto
