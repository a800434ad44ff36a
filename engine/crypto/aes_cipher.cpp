#include "aes_cipher.h"

#include <cstring>

#include "aes_ni.h"
#include "hash/byte_order.h"
#include "os_random.h"

namespace crypto {

namespace {

using hash::LoadBe32;
using hash::StoreBe32;

// The S-box and the round tables, derived as FIPS 197 defines them: the
// multiplicative inverse in GF(2^8) followed by the affine map.
struct AesTables {
    uint8_t sbox[256];
    uint8_t inverse[256];
    uint32_t te[4][256];
    uint32_t td[4][256];
};

constexpr uint8_t XTime(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
}

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) {
            r ^= a;
        }
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t Rotl8(uint8_t v, int n) {
    return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

constexpr AesTables MakeTables() {
    AesTables t{};
    for (int a = 0; a < 256; ++a) {
        uint8_t inv = 0;
        if (a != 0) {
            // a^254 is the inverse.
            uint8_t x = static_cast<uint8_t>(a);
            uint8_t p = 1;
            for (int i = 0; i < 254; ++i) {
                p = Mul(p, x);
            }
            inv = p;
        }
        uint8_t s = static_cast<uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^
                                         Rotl8(inv, 4) ^ 0x63);
        t.sbox[a] = s;
        t.inverse[s] = static_cast<uint8_t>(a);
    }
    for (int x = 0; x < 256; ++x) {
        uint8_t s = t.sbox[x];
        uint32_t e = uint32_t{Mul(s, 2)} << 24 | uint32_t{s} << 16 | uint32_t{s} << 8 | Mul(s, 3);
        uint8_t i = t.inverse[x];
        uint32_t d = uint32_t{Mul(i, 14)} << 24 | uint32_t{Mul(i, 9)} << 16 |
                     uint32_t{Mul(i, 13)} << 8 | Mul(i, 11);
        for (int k = 0; k < 4; ++k) {
            t.te[k][x] = (e >> (8 * k)) | (k == 0 ? 0 : e << (32 - 8 * k));
            t.td[k][x] = (d >> (8 * k)) | (k == 0 ? 0 : d << (32 - 8 * k));
        }
    }
    return t;
}

constexpr AesTables kAes = MakeTables();
static_assert(kAes.sbox[0] == 0x63 && kAes.sbox[0x53] == 0xED && kAes.inverse[0x63] == 0);
static_assert(kAes.te[0][0] == 0xC66363A5);

uint32_t SubWord(uint32_t w) {
    return uint32_t{kAes.sbox[w >> 24]} << 24 | uint32_t{kAes.sbox[(w >> 16) & 0xFF]} << 16 |
           uint32_t{kAes.sbox[(w >> 8) & 0xFF]} << 8 | kAes.sbox[w & 0xFF];
}

uint32_t InvMixColumn(uint32_t w) {
    // The td tables hold InvMixColumns of an inverse-substituted byte.
    return kAes.td[0][kAes.sbox[w >> 24]] ^ kAes.td[1][kAes.sbox[(w >> 16) & 0xFF]] ^
           kAes.td[2][kAes.sbox[(w >> 8) & 0xFF]] ^ kAes.td[3][kAes.sbox[w & 0xFF]];
}

}  // namespace

CAesCipher::~CAesCipher() {
    size_t words = 4 * (m_rounds + 1);
    for (uint32_t* keys : {m_encKeys, m_decKeys}) {
        if (keys != nullptr) {
            Wipe(keys, words * sizeof(uint32_t));
            m_pMemMgr->Free(keys);
        }
    }
    Wipe(m_encBytes, sizeof(m_encBytes));
    Wipe(m_decBytes, sizeof(m_decBytes));
}

api::Result CAesCipher::InternalInit() {
    switch (m_keySize) {
        case 16:
            m_rounds = 10;
            break;
        case 24:
            m_rounds = 12;
            break;
        case 32:
            m_rounds = 14;
            break;
        default:
            m_log->Error(static_cast<int32_t>(api::kErrUndefined), __FILE__, __LINE__);
            return api::kErrUndefined;
    }
    size_t bytes = 4 * (m_rounds + 1) * sizeof(uint32_t);
    m_encKeys = static_cast<uint32_t*>(m_pMemMgr->Malloc(bytes, uint32_t{0}));
    m_decKeys = static_cast<uint32_t*>(m_pMemMgr->Malloc(bytes, uint32_t{0}));
    if (m_encKeys == nullptr || m_decKeys == nullptr) {
        m_log->Error(static_cast<int32_t>(api::kErrNoMemory), __FILE__, __LINE__);
        return api::kErrNoMemory;
    }
    m_instructions = m_path == Path::kDetect && aes_ni::Available();
    return api::kOk;
}

api::Result CAesCipher::ReinitKey() {
    const uint32_t nk = m_keySize / 4;
    const uint32_t total = 4 * (m_rounds + 1);
    uint32_t* w = m_encKeys;
    for (uint32_t i = 0; i < nk; ++i) {
        w[i] = LoadBe32(m_key + 4 * i);
    }
    uint8_t rcon = 1;
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            temp = SubWord((temp << 8) | (temp >> 24)) ^ (uint32_t{rcon} << 24);
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = SubWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    // Decryption keys: the rounds in reverse order, InvMixColumns on all but
    // the first and the last.
    for (uint32_t r = 0; r <= m_rounds; ++r) {
        for (uint32_t c = 0; c < 4; ++c) {
            uint32_t k = w[4 * (m_rounds - r) + c];
            m_decKeys[4 * r + c] = (r == 0 || r == m_rounds) ? k : InvMixColumn(k);
        }
    }
    if (m_instructions) {
        for (uint32_t i = 0; i < total; ++i) {
            StoreBe32(m_encBytes + 4 * i, m_encKeys[i]);
            StoreBe32(m_decBytes + 4 * i, m_decKeys[i]);
        }
    }
    return api::kOk;
}

api::Result CAesCipher::AddCounterKeystream(const void* counterBlock, void* buffer,
                                            uint32_t length) {
    if (!m_instructions) {
        return CBlockCipher::AddCounterKeystream(counterBlock, buffer, length);
    }
    if (counterBlock == nullptr || buffer == nullptr) {
        return api::kErrInvalid;
    }
    aes_ni::AddCounterKeystream(m_encBytes, m_rounds, static_cast<const uint8_t*>(counterBlock),
                                static_cast<uint8_t*>(buffer), length);
    return api::kOk;
}

api::Result CAesCipher::Encrypt(const void* in, void* out) {
    if (in == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    const auto* src = static_cast<const uint8_t*>(in);
    if (m_instructions) {
        aes_ni::EncryptBlock(m_encBytes, m_rounds, src, static_cast<uint8_t*>(out));
        return api::kOk;
    }
    const uint32_t* rk = m_encKeys;
    const auto& te = kAes.te;
    uint32_t s0 = LoadBe32(src) ^ rk[0];
    uint32_t s1 = LoadBe32(src + 4) ^ rk[1];
    uint32_t s2 = LoadBe32(src + 8) ^ rk[2];
    uint32_t s3 = LoadBe32(src + 12) ^ rk[3];
    for (uint32_t r = 1; r < m_rounds; ++r) {
        rk += 4;
        uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xFF] ^ te[2][(s2 >> 8) & 0xFF] ^
                      te[3][s3 & 0xFF] ^ rk[0];
        uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xFF] ^ te[2][(s3 >> 8) & 0xFF] ^
                      te[3][s0 & 0xFF] ^ rk[1];
        uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xFF] ^ te[2][(s0 >> 8) & 0xFF] ^
                      te[3][s1 & 0xFF] ^ rk[2];
        uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xFF] ^ te[2][(s1 >> 8) & 0xFF] ^
                      te[3][s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* sb = kAes.sbox;
    auto last = [sb](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t{sb[a >> 24]} << 24 | uint32_t{sb[(b >> 16) & 0xFF]} << 16 |
               uint32_t{sb[(c >> 8) & 0xFF]} << 8 | sb[d & 0xFF];
    };
    auto* dst = static_cast<uint8_t*>(out);
    StoreBe32(dst, last(s0, s1, s2, s3) ^ rk[0]);
    StoreBe32(dst + 4, last(s1, s2, s3, s0) ^ rk[1]);
    StoreBe32(dst + 8, last(s2, s3, s0, s1) ^ rk[2]);
    StoreBe32(dst + 12, last(s3, s0, s1, s2) ^ rk[3]);
    return api::kOk;
}

api::Result CAesCipher::Decrypt(const void* in, void* out) {
    if (in == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    const auto* src = static_cast<const uint8_t*>(in);
    if (m_instructions) {
        aes_ni::DecryptBlock(m_decBytes, m_rounds, src, static_cast<uint8_t*>(out));
        return api::kOk;
    }
    const uint32_t* rk = m_decKeys;
    const auto& td = kAes.td;
    uint32_t s0 = LoadBe32(src) ^ rk[0];
    uint32_t s1 = LoadBe32(src + 4) ^ rk[1];
    uint32_t s2 = LoadBe32(src + 8) ^ rk[2];
    uint32_t s3 = LoadBe32(src + 12) ^ rk[3];
    for (uint32_t r = 1; r < m_rounds; ++r) {
        rk += 4;
        uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xFF] ^ td[2][(s2 >> 8) & 0xFF] ^
                      td[3][s1 & 0xFF] ^ rk[0];
        uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xFF] ^ td[2][(s3 >> 8) & 0xFF] ^
                      td[3][s2 & 0xFF] ^ rk[1];
        uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xFF] ^ td[2][(s0 >> 8) & 0xFF] ^
                      td[3][s3 & 0xFF] ^ rk[2];
        uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xFF] ^ td[2][(s1 >> 8) & 0xFF] ^
                      td[3][s0 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* ib = kAes.inverse;
    auto last = [ib](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t{ib[a >> 24]} << 24 | uint32_t{ib[(b >> 16) & 0xFF]} << 16 |
               uint32_t{ib[(c >> 8) & 0xFF]} << 8 | ib[d & 0xFF];
    };
    auto* dst = static_cast<uint8_t*>(out);
    StoreBe32(dst, last(s0, s3, s2, s1) ^ rk[0]);
    StoreBe32(dst + 4, last(s1, s0, s3, s2) ^ rk[1]);
    StoreBe32(dst + 8, last(s2, s1, s0, s3) ^ rk[2]);
    StoreBe32(dst + 12, last(s3, s2, s1, s0) ^ rk[3]);
    return api::kOk;
}

}  // namespace crypto
