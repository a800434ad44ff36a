#include "stub_random.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"
#include "hash/byte_order.h"
#include "os_random.h"

namespace {

constexpr uint32_t kGolden = 0x9E3779B9;
constexpr uint32_t kSeedSize = 4 * RANDSIZ;

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f,
                uint32_t& g, uint32_t& h) {
    a ^= b << 11;
    d += a;
    b += c;
    b ^= c >> 2;
    e += b;
    c += d;
    c ^= d << 8;
    f += c;
    d += e;
    d ^= e >> 16;
    g += d;
    e += f;
    e ^= f << 10;
    h += e;
    f += g;
    f ^= g >> 4;
    a += f;
    g += h;
    g ^= h << 8;
    b += g;
    h += a;
    h ^= a >> 9;
    c += h;
    a += b;
}

[[noreturn]] void NoEntropy() {
    // Keys, GUIDs and disk signatures come from here: a guessable stream is
    // worse than stopping.
    std::fputs("CStubRandom: the operating system gives no random bytes\n", stderr);
    std::abort();
}

}  // namespace

void isaac(randctx* ctx) {
    uint32_t* m = ctx->randmem;
    uint32_t* r = ctx->randrsl;
    uint32_t a = ctx->randa;
    uint32_t b = ctx->randb + (++ctx->randc);
    for (uint32_t i = 0; i < RANDSIZ; ++i) {
        uint32_t x = m[i];
        switch (i & 3) {
            case 0:
                a ^= a << 13;
                break;
            case 1:
                a ^= a >> 6;
                break;
            case 2:
                a ^= a << 2;
                break;
            default:
                a ^= a >> 16;
                break;
        }
        a = m[(i + RANDSIZ / 2) & (RANDSIZ - 1)] + a;
        uint32_t y = m[(x >> 2) & (RANDSIZ - 1)] + a + b;
        m[i] = y;
        b = m[(y >> (RANDSIZL + 2)) & (RANDSIZ - 1)] + x;
        r[i] = b;
    }
    ctx->randa = a;
    ctx->randb = b;
}

void randinit(randctx* ctx, bool flag) {
    uint32_t a, b, c, d, e, f, g, h;
    a = b = c = d = e = f = g = h = kGolden;
    ctx->randa = ctx->randb = ctx->randc = 0;
    for (int i = 0; i < 4; ++i) {
        Mix(a, b, c, d, e, f, g, h);
    }
    uint32_t* m = ctx->randmem;
    uint32_t* r = ctx->randrsl;
    for (int pass = 0; pass < (flag ? 2 : 1); ++pass) {
        const uint32_t* src = pass == 0 ? r : m;
        for (uint32_t i = 0; i < RANDSIZ; i += 8) {
            if (flag) {
                a += src[i];
                b += src[i + 1];
                c += src[i + 2];
                d += src[i + 3];
                e += src[i + 4];
                f += src[i + 5];
                g += src[i + 6];
                h += src[i + 7];
            }
            Mix(a, b, c, d, e, f, g, h);
            m[i] = a;
            m[i + 1] = b;
            m[i + 2] = c;
            m[i + 3] = d;
            m[i + 4] = e;
            m[i + 5] = f;
            m[i + 6] = g;
            m[i + 7] = h;
        }
    }
    isaac(ctx);
    ctx->randcnt = RANDSIZ;
}

CStubRandom::CStubRandom() {
    uint8_t seed[kSeedSize];
    if (!crypto::FillFromOs(seed, sizeof(seed))) {
        NoEntropy();
    }
    SetSeed(seed);
    crypto::Wipe(seed, sizeof(seed));
}

CStubRandom::~CStubRandom() {
    crypto::Wipe(&m_ctx, sizeof(m_ctx));
}

uint32_t CStubRandom::GetSeedSize() {
    return kSeedSize;
}

void CStubRandom::SetSeed(const uint8_t* seed) {
    std::memset(&m_ctx, 0, sizeof(m_ctx));
    for (uint32_t i = 0; i < RANDSIZ; ++i) {
        m_ctx.randrsl[i] = hash::LoadLe32(seed + 4 * i);
    }
    randinit(&m_ctx, true);
}

uint32_t CStubRandom::GetRandSeed() {
    uint32_t v = 0;
    if (!crypto::FillFromOs(&v, sizeof(v))) {
        NoEntropy();
    }
    return v;
}

uint32_t CStubRandom::GetRandom4() {
    if (m_ctx.randcnt == 0) {
        isaac(&m_ctx);
        m_ctx.randcnt = RANDSIZ;
    }
    return m_ctx.randrsl[--m_ctx.randcnt];
}

uint8_t CStubRandom::GetRandom1() {
    return static_cast<uint8_t>(GetRandom4());
}

uint64_t CStubRandom::GetRandom8() {
    uint64_t low = GetRandom4();
    uint64_t high = GetRandom4();
    return high << 32 | low;
}

void CStubRandom::GetRandomBuf(void* buffer, uint32_t length) {
    if (buffer == nullptr) {
        return;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length / 4; ++i) {
        hash::StoreLe32(p + 4 * i, GetRandom4());
    }
    uint32_t rest = length % 4;
    if (rest != 0) {
        uint32_t v = GetRandom4();
        base::StoreLeN(p + length - rest, rest, v);
    }
}
