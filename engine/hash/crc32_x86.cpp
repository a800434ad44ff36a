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

// One CRC32 instruction takes three cycles but a new one can start every
// cycle: three independent chains over three adjacent pieces keep the unit
// busy, and their registers are joined at the end of each block. Joining
// moves a register past the bytes behind it, i.e. multiplies it by x^(8n)
// modulo the polynomial, which is linear: four byte tables per piece length.
constexpr uint32_t kCastagnoli = 0x82F63B78;  // reflected: bit 31 is x^0

constexpr uint32_t MulModC(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 0x80000000u; m != 0; m >>= 1) {
        if ((a & m) != 0) {
            product ^= b;
        }
        b = (b >> 1) ^ (kCastagnoli & (0u - (b & 1u)));
    }
    return product;
}

// x^(8n) modulo the polynomial: what n zero bytes do to a register.
constexpr uint32_t ZeroBytesFactor(uint64_t n) {
    uint32_t result = 0x80000000u;  // 1
    uint32_t square = 0x00800000u;  // x^8
    for (; n != 0; n >>= 1) {
        if ((n & 1) != 0) {
            result = MulModC(result, square);
        }
        square = MulModC(square, square);
    }
    return result;
}

struct ShiftTable {
    uint32_t t[4][256];
};

constexpr ShiftTable MakeShiftTable(uint64_t bytes) {
    const uint32_t factor = ZeroBytesFactor(bytes);
    ShiftTable s{};
    for (uint32_t j = 0; j < 4; ++j) {
        for (uint32_t b = 0; b < 256; ++b) {
            s.t[j][b] = MulModC(b << (8 * j), factor);
        }
    }
    return s;
}

// Piece lengths: the long one for big buffers, the middle one so that a
// 4 KiB block is one join (4080 bytes), the short one for what is left.
constexpr size_t kChainLong = 4096;
constexpr size_t kChainMiddle = 1360;
constexpr size_t kChainShort = 168;
constexpr ShiftTable kShiftLong = MakeShiftTable(kChainLong);
constexpr ShiftTable kShiftMiddle = MakeShiftTable(kChainMiddle);
constexpr ShiftTable kShiftShort = MakeShiftTable(kChainShort);
static_assert(MulModC(0x80000000u, 0x12345678u) == 0x12345678u, "one is neutral");

inline uint32_t ShiftRegister(const ShiftTable& s, uint32_t r) {
    return s.t[0][r & 0xFF] ^ s.t[1][(r >> 8) & 0xFF] ^ s.t[2][(r >> 16) & 0xFF] ^ s.t[3][r >> 24];
}

// The register after 3 * kLen bytes at p (8-byte aligned); p moves past them.
template <size_t kLen>
__attribute__((target("sse4.2"))) inline uint32_t ThreeChains(uint32_t reg, const uint8_t*& p,
                                                              const ShiftTable& shift) {
    uint64_t a = reg, b = 0, c = 0;
    for (size_t i = 0; i < kLen; i += 8) {
        a = _mm_crc32_u64(a, LoadLe64(p + i));
        b = _mm_crc32_u64(b, LoadLe64(p + kLen + i));
        c = _mm_crc32_u64(c, LoadLe64(p + 2 * kLen + i));
    }
    p += 3 * kLen;
    const uint32_t ab = ShiftRegister(shift, static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b);
    return ShiftRegister(shift, ab) ^ static_cast<uint32_t>(c);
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
    for (; n >= 3 * kChainLong; n -= 3 * kChainLong) {
        reg = ThreeChains<kChainLong>(reg, p, kShiftLong);
    }
    for (; n >= 3 * kChainMiddle; n -= 3 * kChainMiddle) {
        reg = ThreeChains<kChainMiddle>(reg, p, kShiftMiddle);
    }
    for (; n >= 3 * kChainShort; n -= 3 * kChainShort) {
        reg = ThreeChains<kChainShort>(reg, p, kShiftShort);
    }
    uint64_t r = reg;
    for (; n >= 8; n -= 8) {
        r = _mm_crc32_u64(r, LoadLe64(p));
        p += 8;
    }
    reg = static_cast<uint32_t>(r);
    for (; n > 0; --n) {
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
