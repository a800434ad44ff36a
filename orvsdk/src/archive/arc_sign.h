// Block signatures: a signature object signs a block's data when written and
// checks it when read. The container's one kind is the CRC-32 signature.
#pragma once

#include <cstdint>

struct _SIGNATURE_DESCRIPTOR {
    uint8_t* data;
    uint32_t length;
};

class CSignature {
public:
    CSignature() = default;
    CSignature(const CSignature&) = delete;
    CSignature& operator=(const CSignature&) = delete;
    virtual ~CSignature() = default;

    virtual uint32_t GenerateKeys() = 0;
    virtual uint32_t SetSecretKey(const void* key, uint32_t length) = 0;
    virtual uint32_t SetPublicKey(const void* key, uint32_t length) = 0;
    // Signs the data; the descriptor points into the object's own storage.
    virtual uint32_t SignBlock(_SIGNATURE_DESCRIPTOR* descriptor, const void* data,
                               uint32_t length) = 0;
    // 0 when the descriptor's signature is that of the data.
    virtual uint32_t CheckSignature(const _SIGNATURE_DESCRIPTOR* descriptor, const void* data,
                                    uint32_t length) = 0;
};

// The CRC-32 of the data (zlib's, initial value 0) as 4 little-endian bytes.
class CCrc32Sign final : public CSignature {
public:
    uint32_t GenerateKeys() override { return 0; }
    uint32_t SetSecretKey(const void*, uint32_t) override { return 0; }
    uint32_t SetPublicKey(const void*, uint32_t) override { return 0; }
    uint32_t SignBlock(_SIGNATURE_DESCRIPTOR* descriptor, const void* data,
                       uint32_t length) override;
    uint32_t CheckSignature(const _SIGNATURE_DESCRIPTOR* descriptor, const void* data,
                            uint32_t length) override;

private:
    uint8_t m_sign[4] = {};
};
