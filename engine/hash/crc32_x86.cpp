// The instruction paths of CRC32: carry-less multiplication folding for
// CRC-32 and the SSE4.2 CRC32 instruction for CRC-32C. Other processors
// get stubs that are never called, since DetectCpu reports no features.
#include <cstring>

#include "byte_order.h"
#include "crc32_impl.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define ORV_CRC_X86 1
#endif

namespace hash::crc_detail {

#if ORV_CRC_X86

namespace {

// Polynomials over GF(2) in plain bit order (bit d is the coefficient of x^d).
constexpr uint64_t kPlainPoly = 0x104C11DB7;  // x^32 + ... + 1, CRC-32

constexpr uint64_t MulMod(uint64_t a, uint64_t b) {
    // a and b have degree < 32; the product has degree < 63.
    uint64_t product = 0;
    for (int i = 0; i < 32; ++i) {
        if ((b >> i) & 1) {
            product ^= a << i;
        }
    }
    for (int d = 62; d >= 32; --d) {
        if ((product >> d) & 1) {
            product ^= kPlainPoly << (d - 32);
        }
    }
    return product;
}

constexpr uint64_t XPow(uint32_t n) {
    uint64_t result = 1;
    uint64_t base = 2;  // x
    while (n > 0) {
        if (n & 1) {
            result = MulMod(result, base);
        }
        base = MulMod(base, base);
        n >>= 1;
    }
    return result;
}

constexpr uint32_t Reflect32(uint64_t poly) {
    uint32_t r = 0;
    for (int d = 0; d < 32; ++d) {
        if ((poly >> d) & 1) {
            r |= 1u << (31 - d);
        }
    }
    return r;
}

// A 64-bit lane loaded from the data holds x^63 in bit 0. A carry-less
// product of two such lanes is the polynomial product times x, so the
// constant that multiplies by x^n holds x^(n-1) mod P in that lane order.
constexpr uint64_t LaneConstant(uint32_t n) {
    return uint64_t{Reflect32(XPow(n - 1))} << 32;
}

// Constants that move a 128-bit block forward by `bits` bits: the lower
// lane of a block holds the higher-degree half, so it takes x^(bits+64).
struct FoldKey {
    uint64_t low;
    uint64_t high;
};
constexpr FoldKey Key(uint32_t bits) {
    return {LaneConstant(bits + 64), LaneConstant(bits)};
}

constexpr FoldKey kFold128 = Key(128);
constexpr FoldKey kFold256 = Key(256);
constexpr FoldKey kFold384 = Key(384);
constexpr FoldKey kFold512 = Key(512);

// x^-1 mod P: P = x * Q + 1, so x * Q = 1.
constexpr uint64_t kXInverse = kPlainPoly >> 1;

constexpr uint64_t XPowNegative(uint32_t n) {
    uint64_t result = 1;
    for (uint32_t i = 0; i < n; ++i) {
        result = MulMod(result, kXInverse);
    }
    return result;
}

// The first four bytes of a 64-byte window that stands for the all-ones
// starting register: ones * x^-512.
constexpr uint32_t kFoldStart = Reflect32(MulMod(0xFFFFFFFF, XPowNegative(512)));
static_assert(kFoldStart == 0x9DB42487, "folding start value");

__attribute__((target("pclmul,sse2"))) inline __m128i KeyVector(const FoldKey& k) {
    return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i block, __m128i key) {
    return _mm_xor_si128(_mm_clmulepi64_si128(block, key, 0x00),
                         _mm_clmulepi64_si128(block, key, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((target("pclmul,sse2"))) inline void Store(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Appends n (1 to 15) bytes: the window moves on by n bytes and the bytes
// pushed out in front are folded into the first block.
__attribute__((target("pclmul,sse2"))) void FoldPartial(uint8_t acc[64], const uint8_t* p,
                                                        size_t n) {
    uint8_t buf[80] = {};
    std::memcpy(buf + 16 - n, acc, 64);
    std::memcpy(buf + 80 - n, p, n);
    __m128i first = _mm_xor_si128(Load(buf + 16), Fold(Load(buf), KeyVector(kFold128)));
    Store(acc, first);
    std::memcpy(acc + 16, buf + 32, 48);
}

}  // namespace

CpuFeatures DetectCpu() {
    CpuFeatures f{false, false};
    if (__get_cpuid_max(0, nullptr) == 0) {
        return f;
    }
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return f;
    }
    f.pclmul = (ecx >> 1) & 1;
    f.sse42 = (ecx >> 20) & 1;
    return f;
}

void FoldInit(CRC32::FoldState_PCLMULQDQ* state) {
    std::memset(state, 0, sizeof(*state));
    StoreLe32(state->acc, kFoldStart);
}

__attribute__((target("pclmul,sse2"))) void FoldAdd(CRC32::FoldState_PCLMULQDQ* state,
                                                    const uint8_t* p, uint64_t n) {
    if (n == 0) {
        return;
    }
    if (n < 16) {
        std::memset(state->partial, 0, sizeof(state->partial));
        std::memcpy(state->partial, p, n);
        FoldPartial(state->acc, state->partial, n);
        return;
    }
    size_t misalign = reinterpret_cast<uintptr_t>(p) & 15;
    if (misalign != 0) {
        size_t head = 16 - misalign;
        FoldPartial(state->acc, p, head);
        p += head;
        n -= head;
    }
    __m128i a0 = Load(state->acc);
    __m128i a1 = Load(state->acc + 16);
    __m128i a2 = Load(state->acc + 32);
    __m128i a3 = Load(state->acc + 48);
    const __m128i k512 = KeyVector(kFold512);
    while (n >= 64) {
        const __m128i* q = reinterpret_cast<const __m128i*>(p);
        a0 = _mm_xor_si128(Fold(a0, k512), _mm_load_si128(q));
        a1 = _mm_xor_si128(Fold(a1, k512), _mm_load_si128(q + 1));
        a2 = _mm_xor_si128(Fold(a2, k512), _mm_load_si128(q + 2));
        a3 = _mm_xor_si128(Fold(a3, k512), _mm_load_si128(q + 3));
        p += 64;
        n -= 64;
    }
    // One, two or three whole blocks: the window moves on by that many
    // blocks and the blocks pushed out are folded into the new first one.
    const __m128i k128 = KeyVector(kFold128);
    const __m128i k256 = KeyVector(kFold256);
    const __m128i k384 = KeyVector(kFold384);
    switch (n / 16) {
        case 3:
            a0 = _mm_xor_si128(_mm_xor_si128(a3, Fold(a0, k384)),
                               _mm_xor_si128(Fold(a1, k256), Fold(a2, k128)));
            a1 = Load(p);
            a2 = Load(p + 16);
            a3 = Load(p + 32);
            break;
        case 2:
            a0 = _mm_xor_si128(a2, _mm_xor_si128(Fold(a0, k256), Fold(a1, k128)));
            a1 = a3;
            a2 = Load(p);
            a3 = Load(p + 16);
            break;
        case 1:
            a0 = _mm_xor_si128(a1, Fold(a0, k128));
            a1 = a2;
            a2 = a3;
            a3 = Load(p);
            break;
        default:
            break;
    }
    Store(state->acc, a0);
    Store(state->acc + 16, a1);
    Store(state->acc + 32, a2);
    Store(state->acc + 48, a3);
    size_t rest = n & 15;
    if (rest != 0) {
        FoldPartial(state->acc, p + (n & 48), rest);
    }
}

__attribute__((target("pclmul,sse2"))) uint32_t FoldRegister(
    const CRC32::FoldState_PCLMULQDQ& state) {
    // Fold the four blocks onto the last one; the 16 bytes left stand for
    // the whole input, and running a zero register over them reduces them.
    const __m128i k128 = KeyVector(kFold128);
    __m128i v = Load(state.acc);
    v = _mm_xor_si128(Fold(v, k128), Load(state.acc + 16));
    v = _mm_xor_si128(Fold(v, k128), Load(state.acc + 32));
    v = _mm_xor_si128(Fold(v, k128), Load(state.acc + 48));
    uint8_t last[16];
    Store(last, v);
    return base::CrcSlice16(base::Crc32Tables(), 0, last, sizeof(last));
}

__attribute__((target("sse4.2"))) uint32_t RegisterCrc32cHw(uint32_t reg, const uint8_t* p,
                                                            uint64_t n) {
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        reg = _mm_crc32_u8(reg, *p++);
        --n;
    }
    uint64_t r = reg;
    uint64_t words = n / 8;
    // The odd words first, so that eight words a pass remain.
    for (uint64_t i = words % 8; i > 0; --i) {
        r = _mm_crc32_u64(r, LoadLe64(p));
        p += 8;
    }
    for (uint64_t i = words / 8; i > 0; --i) {
        r = _mm_crc32_u64(r, LoadLe64(p));
        r = _mm_crc32_u64(r, LoadLe64(p + 8));
        r = _mm_crc32_u64(r, LoadLe64(p + 16));
        r = _mm_crc32_u64(r, LoadLe64(p + 24));
        r = _mm_crc32_u64(r, LoadLe64(p + 32));
        r = _mm_crc32_u64(r, LoadLe64(p + 40));
        r = _mm_crc32_u64(r, LoadLe64(p + 48));
        r = _mm_crc32_u64(r, LoadLe64(p + 56));
        p += 64;
    }
    reg = static_cast<uint32_t>(r);
    for (uint64_t i = n & 7; i > 0; --i) {
        reg = _mm_crc32_u8(reg, *p++);
    }
    return reg;
}

#else  // not x86

CpuFeatures DetectCpu() {
    return {false, false};
}

void FoldInit(CRC32::FoldState_PCLMULQDQ* state) {
    std::memset(state, 0, sizeof(*state));
}

void FoldAdd(CRC32::FoldState_PCLMULQDQ*, const uint8_t*, uint64_t) {}

uint32_t FoldRegister(const CRC32::FoldState_PCLMULQDQ&) {
    return 0;
}

uint32_t RegisterCrc32cHw(uint32_t reg, const uint8_t* p, uint64_t n) {
    return base::CrcSlice16(base::Crc32cTables(), reg, p, n);
}

#endif

}  // namespace hash::crc_detail
