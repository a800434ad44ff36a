#include "aes_ni.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ORV_AES_X86 1
#endif

namespace crypto::aes_ni {

#if ORV_AES_X86

namespace {

#define ORV_AES_TARGET __attribute__((target("aes,sse2")))

ORV_AES_TARGET inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

ORV_AES_TARGET inline void Store(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

ORV_AES_TARGET inline __m128i EncryptOne(const uint8_t* keys, uint32_t rounds, __m128i x) {
    x = _mm_xor_si128(x, Load(keys));
    for (uint32_t r = 1; r < rounds; ++r) {
        x = _mm_aesenc_si128(x, Load(keys + 16 * r));
    }
    return _mm_aesenclast_si128(x, Load(keys + 16 * rounds));
}

}  // namespace

bool Available() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 1 || __get_cpuid(1, &a, &b, &c, &d) == 0) {
        return false;
    }
    return (c & bit_AES) != 0 && (d & bit_SSE2) != 0;
}

ORV_AES_TARGET void EncryptBlock(const uint8_t* keys, uint32_t rounds, const uint8_t* in,
                                 uint8_t* out) {
    Store(out, EncryptOne(keys, rounds, Load(in)));
}

ORV_AES_TARGET void DecryptBlock(const uint8_t* keys, uint32_t rounds, const uint8_t* in,
                                 uint8_t* out) {
    __m128i x = _mm_xor_si128(Load(in), Load(keys));
    for (uint32_t r = 1; r < rounds; ++r) {
        x = _mm_aesdec_si128(x, Load(keys + 16 * r));
    }
    Store(out, _mm_aesdeclast_si128(x, Load(keys + 16 * rounds)));
}

namespace {

// The round count fixed at compile time, so that the rounds unroll.
template <uint32_t kRounds>
ORV_AES_TARGET void CounterKeystream(const uint8_t* keys, const uint8_t* counterBlock,
                                     uint8_t* data, uint32_t length) {
    // Bytes 12 to 15 are the fourth 32-bit lane, read little-endian: a lane
    // add is the counter's increment, wrapping without carry.
    __m128i counter = Load(counterBlock);
    const __m128i one = _mm_set_epi32(1, 0, 0, 0);
    constexpr int kWays = 8;  // blocks in flight, to fill the AES unit's pipeline
    while (length >= 16 * kWays) {
        __m128i x[kWays];
        const __m128i k0 = Load(keys);
        for (int i = 0; i < kWays; ++i) {
            counter = _mm_add_epi32(counter, one);
            x[i] = _mm_xor_si128(counter, k0);
        }
#pragma GCC unroll 14
        for (uint32_t r = 1; r < kRounds; ++r) {
            const __m128i k = Load(keys + 16 * r);
            for (int i = 0; i < kWays; ++i) {
                x[i] = _mm_aesenc_si128(x[i], k);
            }
        }
        const __m128i last = Load(keys + 16 * kRounds);
        for (int i = 0; i < kWays; ++i) {
            x[i] = _mm_aesenclast_si128(x[i], last);
            Store(data + 16 * i, _mm_xor_si128(x[i], Load(data + 16 * i)));
        }
        data += 16 * kWays;
        length -= 16 * kWays;
    }
    while (length >= 16) {
        counter = _mm_add_epi32(counter, one);
        Store(data, _mm_xor_si128(EncryptOne(keys, kRounds, counter), Load(data)));
        data += 16;
        length -= 16;
    }
    if (length > 0) {
        counter = _mm_add_epi32(counter, one);
        uint8_t block[16];
        Store(block, EncryptOne(keys, kRounds, counter));
        for (uint32_t i = 0; i < length; ++i) {
            data[i] ^= block[i];
        }
    }
}

}  // namespace

void AddCounterKeystream(const uint8_t* keys, uint32_t rounds, const uint8_t* counterBlock,
                         uint8_t* data, uint32_t length) {
    switch (rounds) {
        case 10:
            CounterKeystream<10>(keys, counterBlock, data, length);
            break;
        case 12:
            CounterKeystream<12>(keys, counterBlock, data, length);
            break;
        default:
            CounterKeystream<14>(keys, counterBlock, data, length);
            break;
    }
}

#else

bool Available() {
    return false;
}

void EncryptBlock(const uint8_t*, uint32_t, const uint8_t*, uint8_t*) {}
void DecryptBlock(const uint8_t*, uint32_t, const uint8_t*, uint8_t*) {}
void AddCounterKeystream(const uint8_t*, uint32_t, const uint8_t*, uint8_t*, uint32_t) {}

#endif

}  // namespace crypto::aes_ni
