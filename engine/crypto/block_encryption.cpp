/*
 * Runs whole buffers through a derived cipher's single-block operations, either block by block or
 * chained. In chained mode m_iv holds the last ciphertext block, so consecutive calls continue one
 * chain and SetIV must come first. A trailing partial block goes through Tail, which keeps the
 * output as long as the input.
 */
#include "block_encryption.h"

#include <cstring>

#include "os_random.h"
#include "stub_random.h"

namespace {

// Large enough for the block of any cipher of this family.
constexpr uint32_t kMaxBlock = 32;

}  // namespace

CBlockEncryption::~CBlockEncryption() {
    if (m_iv) {
        crypto::Wipe(m_iv.get(), m_ivSize);
    }
}

uint32_t CBlockEncryption::GenerateKey(uint8_t* out) {
    if (out == nullptr) {
        return kBadArgument;
    }
    CStubRandom random;
    random.GetRandomBuf(out, GetKeySize());
    return kOk;
}

uint32_t CBlockEncryption::SetIV(const uint8_t* iv) {
    if (iv == nullptr) {
        return kBadArgument;
    }
    // The buffer is sized once from GetIVSize; later calls overwrite it, which also starts a new
    // chain.
    if (!m_iv) {
        m_ivSize = GetIVSize();
        m_iv = std::make_unique<uint8_t[]>(m_ivSize);
    }
    std::memcpy(m_iv.get(), iv, m_ivSize);
    return kOk;
}

uint32_t CBlockEncryption::EncryptBlock(uint8_t* block) {
    return EncryptBlock(block, block);
}

uint32_t CBlockEncryption::DecryptBlock(uint8_t* block) {
    return DecryptBlock(block, block);
}

uint32_t CBlockEncryption::Encrypt(uint8_t* buffer, uint32_t length) {
    return Encrypt(buffer, buffer, length);
}

uint32_t CBlockEncryption::Decrypt(uint8_t* buffer, uint32_t length) {
    return Decrypt(buffer, buffer, length);
}

// A mode the cipher does not announce masks to 0 and is refused by the callers: chained (4)
// against flags of block only (1) gives 4 & 1 = 0.
uint32_t CBlockEncryption::EffectiveMode() {
    return m_mode & GetAlgFlags();
}

uint32_t CBlockEncryption::Tail(const uint8_t* in, uint8_t* out, uint32_t length, bool encrypting) {
    const uint32_t bs = GetBlockSize();
    uint8_t pad[kMaxBlock];
    // Both directions encipher the chaining value, since the same pad has to be XORed in and out.
    uint32_t r = EncryptBlock(m_iv.get(), pad);
    if (r != kOk) {
        return r;
    }
    uint8_t cipherTail[kMaxBlock] = {};
    for (uint32_t i = 0; i < length; ++i) {
        // The ciphertext byte is the result when encrypting and the input when decrypting. It is
        // taken before out[i] is written, because in and out may be the same buffer.
        uint8_t c = encrypting ? static_cast<uint8_t>(in[i] ^ pad[i]) : in[i];
        out[i] = static_cast<uint8_t>(in[i] ^ pad[i]);
        cipherTail[i] = c;
    }
    // The next chaining value is the partial ciphertext filled up with zeros: with 8-byte blocks
    // and a tail of 3, three ciphertext bytes and five zeros. Both directions arrive at the same
    // value.
    std::memcpy(m_iv.get(), cipherTail, bs);
    crypto::Wipe(pad, sizeof(pad));
    return kOk;
}

uint32_t CBlockEncryption::Encrypt(const uint8_t* in, uint8_t* out, uint32_t length) {
    uint32_t mode = EffectiveMode();
    if (mode != kModeBlock && mode != kModeChained) {
        return kBadMode;
    }
    const uint32_t bs = GetBlockSize();
    // Keeps the division below from a zero divisor and the stack buffers from overrunning.
    if (bs == 0 || bs > kMaxBlock) {
        return kBadMode;
    }
    // Tested before the pointers, so an empty buffer may be null.
    if (length == 0) {
        return kOk;
    }
    if (in == nullptr || out == nullptr) {
        return kBadArgument;
    }
    // For length 20 and 8-byte blocks, whole is 16 and 4 bytes are left over.
    const uint32_t whole = length - length % bs;
    if (mode == kModeBlock) {
        if (whole != length) {
            return kBadLength;  // would leave plain bytes behind
        }
        for (uint32_t at = 0; at < whole; at += bs) {
            uint32_t r = EncryptBlock(in + at, out + at);
            if (r != kOk) {
                return r;
            }
        }
        return kOk;
    }
    // The loop reads and writes bs bytes of the IV buffer, so a shorter one is refused as well.
    if (!m_iv || m_ivSize < bs) {
        return kNoIV;
    }
    uint8_t* chain = m_iv.get();
    uint8_t block[kMaxBlock];
    for (uint32_t at = 0; at < whole; at += bs) {
        for (uint32_t i = 0; i < bs; ++i) {
            block[i] = static_cast<uint8_t>(in[at + i] ^ chain[i]);
        }
        uint32_t r = EncryptBlock(block, out + at);
        if (r != kOk) {
            return r;
        }
        // Writes into m_iv itself, so a message split at block boundaries over several calls gives
        // the same bytes as one call.
        std::memcpy(chain, out + at, bs);
    }
    if (whole != length) {
        return Tail(in + whole, out + whole, length - whole, true);
    }
    return kOk;
}

uint32_t CBlockEncryption::Decrypt(const uint8_t* in, uint8_t* out, uint32_t length) {
    uint32_t mode = EffectiveMode();
    if (mode != kModeBlock && mode != kModeChained) {
        return kBadMode;
    }
    const uint32_t bs = GetBlockSize();
    if (bs == 0 || bs > kMaxBlock) {
        return kBadMode;
    }
    if (length == 0) {
        return kOk;
    }
    if (in == nullptr || out == nullptr) {
        return kBadArgument;
    }
    const uint32_t whole = length - length % bs;
    if (mode == kModeBlock) {
        if (whole != length) {
            return kBadLength;
        }
        for (uint32_t at = 0; at < whole; at += bs) {
            uint32_t r = DecryptBlock(in + at, out + at);
            if (r != kOk) {
                return r;
            }
        }
        return kOk;
    }
    if (!m_iv || m_ivSize < bs) {
        return kNoIV;
    }
    uint8_t* chain = m_iv.get();
    uint8_t saved[kMaxBlock];
    for (uint32_t at = 0; at < whole; at += bs) {
        // in and out may be the same buffer: keep the ciphertext first.
        std::memcpy(saved, in + at, bs);
        // A block is deciphered first and then XORed with the ciphertext block before it, the
        // reverse of the order in Encrypt.
        uint32_t r = DecryptBlock(saved, out + at);
        if (r != kOk) {
            return r;
        }
        for (uint32_t i = 0; i < bs; ++i) {
            out[at + i] ^= chain[i];
        }
        std::memcpy(chain, saved, bs);
    }
    if (whole != length) {
        return Tail(in + whole, out + whole, length - whole, false);
    }
    return kOk;
}
