#include "optical/cd_frame.h"

#include <array>
#include <cstring>

namespace plat::optical {

namespace {

constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// The 2340 bytes after the sync: a 15-bit register, x^15 + x + 1, preset
// to 1, shifted out least significant bit first.
std::array<uint8_t, kRawBlock - 12> MakeScrambler() {
    std::array<uint8_t, kRawBlock - 12> out{};
    unsigned reg = 1;
    for (auto& byte : out) {
        uint8_t b = 0;
        for (int bit = 0; bit < 8; ++bit) {
            b |= static_cast<uint8_t>((reg & 1) << bit);
            const unsigned feedback = (reg ^ (reg >> 1)) & 1;
            reg = (reg >> 1) | (feedback << 14);
        }
        byte = b;
    }
    return out;
}

const std::array<uint8_t, kRawBlock - 12>& Scrambler() {
    static const auto table = MakeScrambler();
    return table;
}

std::array<uint32_t, 256> MakeEdcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int k = 0; k < 8; ++k) {
            r = (r & 1) ? (r >> 1) ^ 0xD8018001u : r >> 1;
        }
        t[i] = r;
    }
    return t;
}

// GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1.
struct Field {
    uint8_t exp[512];
    uint8_t log[256];
    Field() {
        unsigned x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = static_cast<uint8_t>(x);
            log[x] = static_cast<uint8_t>(i);
            x <<= 1;
            if (x & 0x100) {
                x ^= 0x11D;
            }
        }
        for (int i = 255; i < 512; ++i) {
            exp[i] = exp[i - 255];
        }
        log[0] = 0;
    }
    uint8_t Mul(uint8_t a, uint8_t b) const { return (a && b) ? exp[log[a] + log[b]] : 0; }
    uint8_t Div(uint8_t a, uint8_t b) const { return a ? exp[log[a] + 255 - log[b]] : 0; }
    uint8_t Pow(int n) const { return exp[n % 255]; }
};

const Field& Gf() {
    static const Field f;
    return f;
}

// One code word of n symbols at the given byte offsets (two parity symbols
// last), made so that the sum of the symbols and the sum weighted by
// alpha^(n-1-i) are both zero.
void Encode(uint8_t* base, const unsigned* at, int n) {
    const Field& f = Gf();
    uint8_t s0 = 0;
    uint8_t s1 = 0;
    for (int i = 0; i < n - 2; ++i) {
        const uint8_t v = base[at[i]];
        s0 ^= v;
        s1 ^= f.Mul(v, f.Pow(n - 1 - i));
    }
    // p0 * alpha + p1 = s1, p0 + p1 = s0.
    const uint8_t p0 = f.Div(static_cast<uint8_t>(s0 ^ s1), static_cast<uint8_t>(2 ^ 1));
    base[at[n - 2]] = p0;
    base[at[n - 1]] = static_cast<uint8_t>(s0 ^ p0);
}

bool Syndromes(const uint8_t* base, const unsigned* at, int n) {
    const Field& f = Gf();
    uint8_t s0 = 0;
    uint8_t s1 = 0;
    for (int i = 0; i < n; ++i) {
        s0 ^= base[at[i]];
        s1 ^= f.Mul(base[at[i]], f.Pow(n - 1 - i));
    }
    return s0 == 0 && s1 == 0;
}

// Words of 16 bits from byte 12: word w, plane b (0 the low byte) lies at
// 12 + 2w + b. P: 43 columns of 24 words and 2 parity words; Q: 26
// diagonals of 43 words and 2 parity words.
template <typename Visit>
void ForEachCodeWord(Visit visit) {
    unsigned at[45];
    for (unsigned plane = 0; plane < 2; ++plane) {
        for (unsigned np = 0; np < 43; ++np) {
            for (unsigned mp = 0; mp < 26; ++mp) {
                at[mp] = 12 + 2 * (43 * mp + np) + plane;
            }
            if (!visit(at, 26)) {
                return;
            }
        }
    }
    for (unsigned plane = 0; plane < 2; ++plane) {
        for (unsigned nq = 0; nq < 26; ++nq) {
            for (unsigned mq = 0; mq < 43; ++mq) {
                at[mq] = 12 + 2 * ((44 * mq + 43 * nq) % 1118) + plane;
            }
            at[43] = 12 + 2 * (1118 + nq) + plane;
            at[44] = 12 + 2 * (1144 + nq) + plane;
            if (!visit(at, 45)) {
                return;
            }
        }
    }
}

}  // namespace

uint8_t ToBcd(int n) {
    return static_cast<uint8_t>(n % 10 + 16 * ((n / 10) % 10));
}

int FromBcd(uint8_t b) {
    return 10 * (b >> 4) + (b & 0x0F);
}

bool AddressToMsf(int lba, uint8_t msf[3]) {
    int frames;
    if (lba >= -150 && lba <= 449849) {  // up to 99:59:74
        frames = lba + 150;
    } else if (lba >= -45150 && lba < -150) {
        frames = lba + 450150;
    } else {
        msf[0] = msf[1] = msf[2] = 0xFF;
        return false;
    }
    msf[0] = static_cast<uint8_t>(frames / 4500);
    msf[1] = static_cast<uint8_t>(frames % 4500 / 75);
    msf[2] = static_cast<uint8_t>(frames % 75);
    return true;
}

int MsfToAddress(int minute, int second, int frame) {
    const int frames = minute * 4500 + second * 75 + frame;
    return minute >= 90 ? frames - 450150 : frames - 150;
}

void Scramble(uint8_t* block) {
    const auto& s = Scrambler();
    for (size_t i = 0; i < s.size(); ++i) {
        block[12 + i] ^= s[i];
    }
}

bool HasSync(const uint8_t* block) {
    return std::memcmp(block, kSync, sizeof kSync) == 0;
}

uint32_t Edc(const uint8_t* data, size_t size) {
    static const auto table = MakeEdcTable();
    uint32_t r = 0;
    for (size_t i = 0; i < size; ++i) {
        r = (r >> 8) ^ table[(r ^ data[i]) & 0xFF];
    }
    return r;
}

void FillParity(uint8_t* block) {
    // P first: Q covers the P parity.
    ForEachCodeWord([block](const unsigned* at, int n) {
        Encode(block, at, n);
        return true;
    });
}

void MakeMode1(uint8_t* block, int lba, const uint8_t* user) {
    std::memcpy(block, kSync, sizeof kSync);
    uint8_t msf[3];
    AddressToMsf(lba, msf);
    block[12] = ToBcd(msf[0]);
    block[13] = ToBcd(msf[1]);
    block[14] = ToBcd(msf[2]);
    block[15] = 1;
    if (user) {
        std::memcpy(block + 16, user, kUserBlock);
    } else {
        std::memset(block + 16, 0, kUserBlock);
    }
    const uint32_t edc = Edc(block, 2064);
    for (int i = 0; i < 4; ++i) {
        block[2064 + i] = static_cast<uint8_t>(edc >> (8 * i));
    }
    std::memset(block + 2068, 0, 8);
    FillParity(block);
}

bool CheckMode1(const uint8_t* block, int lba) {
    if (!HasSync(block) || block[15] != 1) {
        return false;
    }
    uint8_t msf[3];
    AddressToMsf(lba, msf);
    if (block[12] != ToBcd(msf[0]) || block[13] != ToBcd(msf[1]) || block[14] != ToBcd(msf[2])) {
        return false;
    }
    const uint32_t edc = Edc(block, 2064);
    for (int i = 0; i < 4; ++i) {
        if (block[2064 + i] != static_cast<uint8_t>(edc >> (8 * i))) {
            return false;
        }
    }
    bool ok = true;
    ForEachCodeWord([block, &ok](const unsigned* at, int n) {
        ok = Syndromes(block, at, n);
        return ok;
    });
    return ok;
}

uint16_t QCrc(const uint8_t* q10) {
    uint16_t r = 0;
    for (int i = 0; i < 10; ++i) {
        r ^= static_cast<uint16_t>(q10[i] << 8);
        for (int k = 0; k < 8; ++k) {
            r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x1021)
                             : static_cast<uint16_t>(r << 1);
        }
    }
    return static_cast<uint16_t>(~r);
}

void MakeQ(uint8_t q[12], uint8_t control, int track, int index, int relative, int lba) {
    q[0] = static_cast<uint8_t>((control & 0x0F) << 4 | 0x01);
    q[1] = ToBcd(track);
    q[2] = ToBcd(index);
    const int r = relative < 0 ? -relative : relative;
    q[3] = ToBcd(r / 4500);
    q[4] = ToBcd(r % 4500 / 75);
    q[5] = ToBcd(r % 75);
    q[6] = 0;
    uint8_t msf[3];
    AddressToMsf(lba, msf);
    q[7] = ToBcd(msf[0]);
    q[8] = ToBcd(msf[1]);
    q[9] = ToBcd(msf[2]);
    const uint16_t crc = QCrc(q);
    q[10] = static_cast<uint8_t>(crc >> 8);
    q[11] = static_cast<uint8_t>(crc);
}

void InterleavePW(uint8_t out[96], const uint8_t q[12], bool pause) {
    for (int i = 0; i < 96; ++i) {
        const int qbit = (q[i / 8] >> (7 - i % 8)) & 1;
        out[i] = static_cast<uint8_t>((pause ? 0x80 : 0) | qbit << 6);
    }
}

void ExtractQ(const uint8_t pw[96], uint8_t q[12]) {
    std::memset(q, 0, 12);
    for (int i = 0; i < 96; ++i) {
        q[i / 8] |= static_cast<uint8_t>(((pw[i] >> 6) & 1) << (7 - i % 8));
    }
}

}  // namespace plat::optical
