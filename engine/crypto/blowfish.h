// Published Blowfish (initial tables from the digits of pi) over byte
// buffers in ECB, CBC or CFB mode. Every buffer call starts its chain again
// from the stored chain block.
#pragma once

#include <cstddef>
#include <cstdint>

struct SBlock {
    SBlock(uint32_t l = 0, uint32_t r = 0) : m_uil(l), m_uir(r) {}
    uint32_t m_uil;
    uint32_t m_uir;
};

class CBlowFish {
public:
    enum { ECB = 0, CBC = 1, CFB = 2 };

    // Key length 0 counts as 1, above 56 as 56.
    CBlowFish(const unsigned char* key, size_t keyLength, const SBlock& chain = SBlock());
    ~CBlowFish();

    CBlowFish(const CBlowFish&) = delete;
    CBlowFish& operator=(const CBlowFish&) = delete;

    void Encrypt(SBlock& block);
    void Decrypt(SBlock& block);
    // False for a length of 0 or not a multiple of 8; nothing written then.
    // Modes other than CBC and CFB are ECB.
    bool Encrypt(unsigned char* buffer, size_t length, int mode = ECB);
    bool Decrypt(unsigned char* buffer, size_t length, int mode = ECB);
    bool Encrypt(const unsigned char* in, unsigned char* out, size_t length, int mode = ECB);
    bool Decrypt(const unsigned char* in, unsigned char* out, size_t length, int mode = ECB);

    // The published initial tables.
    static const uint32_t scm_auiInitP[18];
    static const uint32_t scm_auiInitS[4][256];

private:
    uint32_t F(uint32_t x) const;

    SBlock m_oChain0;
    SBlock m_oChain;
    uint32_t m_auiP[18];
    uint32_t m_auiS[4][256];
};
