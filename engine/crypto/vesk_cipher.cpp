#include "vesk_cipher.h"

#include <cstring>

#include "hash/byte_order.h"
#include "os_random.h"

namespace crypto {

namespace {

// The generator's constant tables, drawn once from a fixed SplitMix64
// sequence. Data enciphered with type 1 depends on them: never change the
// seed or the order of the draws.
struct VeskTables {
    uint8_t subst[256];      // a byte permutation
    uint16_t step[3][1024];  // permutations of the 10-bit values
    uint32_t word[3][1024];
    uint8_t out[3][1024];
};

struct SplitMix64 {
    uint64_t state;
    constexpr uint64_t Next() {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

template <class T, size_t N>
constexpr void Shuffle(T (&values)[N], SplitMix64& gen) {
    for (size_t i = 0; i < N; ++i) {
        values[i] = static_cast<T>(i);
    }
    for (size_t i = N - 1; i > 0; --i) {
        size_t j = static_cast<size_t>(gen.Next() % (i + 1));
        T t = values[i];
        values[i] = values[j];
        values[j] = t;
    }
}

constexpr VeskTables MakeTables() {
    VeskTables t{};
    SplitMix64 gen{0x7665736B2D763031ULL};
    Shuffle(t.subst, gen);
    for (auto& step : t.step) {
        Shuffle(step, gen);
    }
    for (auto& word : t.word) {
        for (auto& w : word) {
            w = static_cast<uint32_t>(gen.Next() >> 32);
        }
    }
    for (auto& out : t.out) {
        for (auto& b : out) {
            b = static_cast<uint8_t>(gen.Next() >> 56);
        }
    }
    return t;
}

constexpr VeskTables kTables = MakeTables();

constexpr uint8_t kMixStart[5] = {0x3A, 0x5C, 0x96, 0xC5, 0x6B};
constexpr int kMixRounds = 64;
constexpr uint16_t kTop = 1212;
constexpr uint16_t kWindow = 13;  // the bytes a step reads
constexpr uint16_t kStepBytes = 12;

uint8_t Rotl1(uint8_t v) {
    return static_cast<uint8_t>((v << 1) | (v >> 7));
}

}  // namespace

CVeskCipher::~CVeskCipher() {
    Wipe(m_reg, sizeof(m_reg));
    Wipe(m_r, sizeof(m_r));
}

void CVeskCipher::CloudInit(const uint8_t* key, const uint8_t* iv) {
    static const uint8_t kZeros[kKeySize] = {};
    if (key == nullptr) {
        key = kZeros;
    }
    if (iv == nullptr) {
        iv = kZeros;
    }
    // The 10-bit registers: the first 30 bits of the IV, most significant
    // bit first.
    uint32_t ivBits = hash::LoadBe32(iv);
    m_r[0] = static_cast<uint16_t>((ivBits >> 22) & 0x3FF);
    m_r[1] = static_cast<uint16_t>((ivBits >> 12) & 0x3FF);
    m_r[2] = static_cast<uint16_t>((ivBits >> 2) & 0x3FF);

    // Nonlinear feedback over five mixing bytes; m[0] is the oldest.
    uint8_t m[5];
    std::memcpy(m, kMixStart, sizeof(m));
    for (int round = 0; round < kMixRounds; ++round) {
        uint8_t k = round < static_cast<int>(kKeyBytesUsed) ? key[round] : 0;
        uint8_t fresh = static_cast<uint8_t>(m[0] ^ (m[1] & iv[0]) ^ (m[2] & iv[1]) ^
                                             (m[3] & iv[2]) ^ (m[4] & iv[3]) ^ k);
        m[0] = Rotl1(m[1]);
        m[1] = m[2];
        m[2] = m[3];
        m[3] = m[4];
        m[4] = fresh;
    }

    for (uint32_t j = 0; j < kKeyBytesUsed; ++j) {
        uint8_t b = static_cast<uint8_t>(key[j] ^ iv[j % 4]);
        if (j >= kKeyBytesUsed - 5) {
            b ^= m[j - (kKeyBytesUsed - 5)];
        }
        m_reg[kTop - j] = b;
    }
    std::memcpy(m_reg, m_reg + kTop + 1 - kWindow, kWindow);
    m_top = kTop;
}

void CVeskCipher::CloudStep(uint8_t out[3]) {
    if (m_top == kStepBytes) {
        std::memcpy(m_reg + kTop + 1 - kWindow, m_reg, kWindow);
        m_top = kTop;
    }
    // The step reads the window m_reg[w .. w + 12] and writes the twelve
    // bytes below it, in groups of four from the top down: each the
    // substitution of the four bytes above it, rotated as a word and XORed
    // with the word eight bytes above it.
    const uint32_t w = m_top - kStepBytes;
    for (uint32_t g = 0; g < 3; ++g) {
        uint8_t* b = m_reg + w - 4 * (g + 1);
        uint8_t s[4];
        for (int k = 0; k < 4; ++k) {
            s[k] = kTables.subst[b[4 + k]];
        }
        uint32_t v = hash::Rotl32(hash::LoadLe32(s), 5) ^ hash::LoadLe32(b + 8);
        hash::StoreLe32(b, v);
    }
    const uint32_t newTop = w;
    uint32_t cut = hash::LoadLe32(m_reg + newTop - 3);
    for (int i = 0; i < 3; ++i) {
        m_r[i] = static_cast<uint16_t>(kTables.step[i][m_r[i]] ^ ((cut >> (10 * i)) & 0x3FF));
    }
    for (int round = 0; round < 2; ++round) {
        uint32_t tap = hash::LoadLe32(m_reg + newTop - 8 - 4 * round);
        uint32_t v =
            kTables.word[0][m_r[0]] ^ kTables.word[1][m_r[1]] ^ kTables.word[2][m_r[2]] ^ tap;
        m_r[0] = static_cast<uint16_t>(v & 0x3FF);
        m_r[1] = static_cast<uint16_t>((v >> 11) & 0x3FF);
        m_r[2] = static_cast<uint16_t>((v >> 21) & 0x3FF);
    }
    for (int i = 0; i < 3; ++i) {
        out[i] = kTables.out[i][m_r[i]];
    }
    m_top = static_cast<uint16_t>(newTop);
}

api::Result CVeskCipher::AddKeystream(void* buffer, uint32_t length) {
    if (buffer == nullptr) {
        return api::kErrInvalid;
    }
    std::memset(m_reg, 0, sizeof(m_reg));
    std::memset(m_r, 0, sizeof(m_r));
    CloudInit(m_key, m_iv);
    auto* p = static_cast<uint8_t*>(buffer);
    uint8_t ks[3];
    for (uint32_t j = 0; j < length; ++j) {
        if (j % 3 == 0) {
            CloudStep(ks);
        }
        p[j] ^= ks[j % 3];
    }
    return api::kOk;
}

}  // namespace crypto
