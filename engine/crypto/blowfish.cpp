/*
 * Enciphers 8-byte blocks with Blowfish, as single blocks or over whole buffers. The constructor
 * mixes the key into private copies of the initial tables, which the block operations then read
 * without changing. The buffer calls load each block as two big-endian words, apply the chosen
 * mode and store the result, so a buffer may be processed in place.
 */
#include "blowfish.h"

#include <cstring>

#include "blowfish_pi_tables.inc"
#include "hash/byte_order.h"
#include "os_random.h"

const uint32_t CBlowFish::scm_auiInitP[18] = {ORV_BLOWFISH_PI_P};
const uint32_t CBlowFish::scm_auiInitS[4][256] = {ORV_BLOWFISH_PI_S};

namespace {

SBlock Load(const unsigned char* p) {
    return SBlock(hash::LoadBe32(p), hash::LoadBe32(p + 4));
}

void Store(unsigned char* p, const SBlock& b) {
    hash::StoreBe32(p, b.m_uil);
    hash::StoreBe32(p + 4, b.m_uir);
}

SBlock Xor(const SBlock& a, const SBlock& b) {
    return SBlock(a.m_uil ^ b.m_uil, a.m_uir ^ b.m_uir);
}

}  // namespace

CBlowFish::CBlowFish(const unsigned char* key, size_t keyLength, const SBlock& chain)
    : m_oChain0(chain), m_oChain(chain) {
    std::memcpy(m_auiP, scm_auiInitP, sizeof(m_auiP));
    std::memcpy(m_auiS, scm_auiInitS, sizeof(m_auiS));
    static const unsigned char kZero = 0;
    if (key == nullptr) {
        key = &kZero;
        keyLength = 1;
    }
    // Bounds the index j below; the key bytes are used again from the start once they run out.
    size_t n = keyLength == 0 ? 1 : (keyLength > 56 ? 56 : keyLength);
    size_t j = 0;
    for (auto& p : m_auiP) {
        uint32_t word = 0;
        for (int k = 0; k < 4; ++k) {
            // A key of three bytes a, b, c gives the words abca, bcab, cabc and so on.
            word = word << 8 | key[j];
            j = (j + 1) % n;
        }
        p ^= word;
    }
    // The block starts at zero and each result is fed into the next encryption, which already uses
    // the entries replaced so far. The order P first, then the S boxes, is therefore part of the
    // algorithm: 9 + 512 encryptions in all.
    SBlock block;
    for (int i = 0; i < 18; i += 2) {
        Encrypt(block);
        m_auiP[i] = block.m_uil;
        m_auiP[i + 1] = block.m_uir;
    }
    for (auto& box : m_auiS) {
        for (int i = 0; i < 256; i += 2) {
            Encrypt(block);
            box[i] = block.m_uil;
            box[i + 1] = block.m_uir;
        }
    }
}

CBlowFish::~CBlowFish() {
    crypto::Wipe(m_auiP, sizeof(m_auiP));
    crypto::Wipe(m_auiS, sizeof(m_auiS));
}

// Each byte of x, from the top down, picks an entry from its own box. The sums wrap modulo 2^32,
// and the order add, XOR, add must stay.
uint32_t CBlowFish::F(uint32_t x) const {
    return ((m_auiS[0][x >> 24] + m_auiS[1][(x >> 16) & 0xFF]) ^ m_auiS[2][(x >> 8) & 0xFF]) +
           m_auiS[3][x & 0xFF];
}

void CBlowFish::Encrypt(SBlock& block) {
    uint32_t l = block.m_uil;
    uint32_t r = block.m_uir;
    // Each pass does two rounds with the roles of l and r exchanged in place of a swap, which is
    // why the halves are written back crossed.
    for (int i = 0; i < 16; i += 2) {
        l ^= m_auiP[i];
        r ^= F(l);
        r ^= m_auiP[i + 1];
        l ^= F(r);
    }
    block.m_uil = r ^ m_auiP[17];
    block.m_uir = l ^ m_auiP[16];
}

void CBlowFish::Decrypt(SBlock& block) {
    uint32_t l = block.m_uil;
    uint32_t r = block.m_uir;
    // The same network with the P entries in reverse: 17 down to 2 in the loop, then 0 and 1 at
    // the end.
    for (int i = 17; i > 1; i -= 2) {
        l ^= m_auiP[i];
        r ^= F(l);
        r ^= m_auiP[i - 1];
        l ^= F(r);
    }
    block.m_uil = r ^ m_auiP[0];
    block.m_uir = l ^ m_auiP[1];
}

bool CBlowFish::Encrypt(unsigned char* buffer, size_t length, int mode) {
    return Encrypt(buffer, buffer, length, mode);
}

bool CBlowFish::Decrypt(unsigned char* buffer, size_t length, int mode) {
    return Decrypt(buffer, buffer, length, mode);
}

bool CBlowFish::Encrypt(const unsigned char* in, unsigned char* out, size_t length, int mode) {
    if (in == nullptr || out == nullptr || length == 0 || length % 8 != 0) {
        return false;
    }
    // A local copy, so the stored start block is untouched and each call begins the same chain.
    SBlock chain = m_oChain0;
    for (size_t at = 0; at < length; at += 8) {
        SBlock block = Load(in + at);
        if (mode == CBC) {
            block = Xor(block, chain);
            Encrypt(block);
            chain = block;
        } else if (mode == CFB) {
            Encrypt(chain);
            block = Xor(block, chain);
            chain = block;
        } else {
            Encrypt(block);
        }
        Store(out + at, block);
    }
    return true;
}

bool CBlowFish::Decrypt(const unsigned char* in, unsigned char* out, size_t length, int mode) {
    if (in == nullptr || out == nullptr || length == 0 || length % 8 != 0) {
        return false;
    }
    SBlock chain = m_oChain0;
    for (size_t at = 0; at < length; at += 8) {
        SBlock cipher = Load(in + at);
        // The ciphertext is kept apart because it becomes the next chain value after block has
        // been deciphered.
        SBlock block = cipher;
        if (mode == CBC) {
            Decrypt(block);
            block = Xor(block, chain);
            chain = cipher;
        } else if (mode == CFB) {
            // CFB only ever enciphers the chain, so decryption uses Encrypt here too.
            Encrypt(chain);
            block = Xor(cipher, chain);
            chain = cipher;
        } else {
            Decrypt(block);
        }
        Store(out + at, block);
    }
    return true;
}
