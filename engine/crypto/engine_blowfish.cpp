#include "engine_blowfish.h"

#include <cstring>

#include "hash/byte_order.h"
#include "os_random.h"
#include "stub_random.h"

namespace {

// The engine's initial tables: 1,042 words of a fixed SplitMix64 sequence.
// Stored records depend on them: never change the seed or the order.
struct InitialTables {
    uint32_t p[18];
    uint32_t s[4][256];
};

constexpr InitialTables MakeTables() {
    InitialTables t{};
    uint64_t state = 0x6F72762D62663031ULL;
    auto next = [&state]() {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
    };
    for (auto& w : t.p) {
        w = next();
    }
    for (auto& box : t.s) {
        for (auto& w : box) {
            w = next();
        }
    }
    return t;
}

constexpr InitialTables kBuiltIn = MakeTables();

uint8_t ClampKeyLength(uint8_t length) {
    if (length == 0) {
        return 1;
    }
    return length > CBlowfish::kMaxKey ? static_cast<uint8_t>(CBlowfish::kMaxKey) : length;
}

}  // namespace

const uint32_t (&CBlowfish::m_PInit)[18] = kBuiltIn.p;
const uint32_t (&CBlowfish::m_SInit)[4][256] = kBuiltIn.s;

CBlowfish::CBlowfish(uint8_t keyLength)
    : CBlockEncryption(ClampKeyLength(keyLength)), m_pInit(kBuiltIn.p), m_sInit(&kBuiltIn.s[0][0]) {
    uint8_t key[kMaxKey];
    CStubRandom random;
    random.GetRandomBuf(key, m_keyLength);
    SetKey(key);
    crypto::Wipe(key, sizeof(key));
}

CBlowfish::~CBlowfish() {
    crypto::Wipe(m_p, sizeof(m_p));
    crypto::Wipe(m_s, sizeof(m_s));
}

uint32_t CBlowfish::F(uint32_t x) const {
    return ((m_s[0][x >> 24] + m_s[1][(x >> 16) & 0xFF]) ^ m_s[2][(x >> 8) & 0xFF]) +
           m_s[3][x & 0xFF];
}

uint32_t CBlowfish::EncryptBlock(const uint8_t* in, uint8_t* out) {
    if (in == nullptr || out == nullptr) {
        return kBadArgument;
    }
    uint32_t l = hash::LoadBe32(in);
    uint32_t r = hash::LoadBe32(in + 4);
    for (int i = 0; i < 16; i += 2) {
        l ^= m_p[i];
        r ^= F(l);
        r ^= m_p[i + 1];
        l ^= F(r);
    }
    l ^= m_p[16];
    r ^= m_p[17];
    hash::StoreBe32(out, r);
    hash::StoreBe32(out + 4, l);
    return kOk;
}

uint32_t CBlowfish::DecryptBlock(const uint8_t* in, uint8_t* out) {
    if (in == nullptr || out == nullptr) {
        return kBadArgument;
    }
    uint32_t l = hash::LoadBe32(in);
    uint32_t r = hash::LoadBe32(in + 4);
    for (int i = 17; i > 1; i -= 2) {
        l ^= m_p[i];
        r ^= F(l);
        r ^= m_p[i - 1];
        l ^= F(r);
    }
    l ^= m_p[1];
    r ^= m_p[0];
    hash::StoreBe32(out, r);
    hash::StoreBe32(out + 4, l);
    return kOk;
}

uint32_t CBlowfish::SetKey(const uint8_t* key) {
    if (key == nullptr) {
        return kBadArgument;
    }
    std::memcpy(m_p, m_pInit, sizeof(m_p));
    std::memcpy(m_s, m_sInit, sizeof(m_s));
    const uint32_t n = m_keyLength;
    for (uint32_t i = 0; i < 18; ++i) {
        uint32_t word = uint32_t{key[(4 * i) % n]} << 24 | uint32_t{key[(4 * i + 1) % n]} << 16 |
                        uint32_t{key[(4 * i + 2) % n]} << 8 | key[(4 * i + 3) % n];
        m_p[i] ^= word;
    }
    // Each enciphered block goes in as it lies in memory: bytes 0 to 3 are
    // the entry in little-endian order.
    uint8_t block[kBlockSize] = {};
    auto fill = [&](uint32_t* words, size_t count) -> uint32_t {
        for (size_t i = 0; i < count; i += 2) {
            uint32_t r = EncryptBlock(block, block);
            if (r != kOk) {
                return r;
            }
            words[i] = hash::LoadLe32(block);
            words[i + 1] = hash::LoadLe32(block + 4);
        }
        return kOk;
    };
    uint32_t r = fill(m_p, 18);
    for (int box = 0; box < 4 && r == kOk; ++box) {
        r = fill(m_s[box], 256);
    }
    crypto::Wipe(block, sizeof(block));
    return r;
}

uint32_t CBlowfish::SetSBox(const uint8_t* tables) {
    m_ownTables.reset();
    m_pInit = kBuiltIn.p;
    m_sInit = &kBuiltIn.s[0][0];
    if (tables != nullptr) {
        m_ownTables = std::make_unique<uint32_t[]>(18 + 4 * 256);
        std::memcpy(m_ownTables.get(), tables, kTableBytes);
        m_pInit = m_ownTables.get();
        m_sInit = m_ownTables.get() + 18;
    }
    return kOk;
}
