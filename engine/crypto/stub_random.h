// The engine's random source: ISAAC (RANDSIZL 8) seeded with 1024 bytes
// from the operating system when it is made.
#pragma once

#include <cstdint>

inline constexpr int RANDSIZL = 8;
inline constexpr uint32_t RANDSIZ = 1u << RANDSIZL;

struct randctx {
    uint32_t randcnt;  // results not yet read
    uint32_t randrsl[RANDSIZ];
    uint32_t randmem[RANDSIZ];
    uint32_t randa;
    uint32_t randb;
    uint32_t randc;
};

// One ISAAC pass: 256 new results.
void isaac(randctx* ctx);
// With flag set, seeds the memory from randrsl; then one pass.
void randinit(randctx* ctx, bool flag);

class CStubRandom {
public:
    // Seeds itself with GetSeedSize() bytes from the operating system.
    CStubRandom();
    virtual ~CStubRandom();

    CStubRandom(const CStubRandom&) = delete;
    CStubRandom& operator=(const CStubRandom&) = delete;

    virtual uint32_t GetSeedSize();
    // GetSeedSize() bytes, taken as little-endian words; replaces the state.
    virtual void SetSeed(const uint8_t* seed);
    virtual uint8_t GetRandom1();
    virtual uint32_t GetRandom4();
    // The first draw is the low half.
    virtual uint64_t GetRandom8();

    // A 32-bit value from the operating system.
    static uint32_t GetRandSeed();
    // Little-endian words; a last partial word from one more draw.
    void GetRandomBuf(void* buffer, uint32_t length);

    uint32_t unread() const { return m_ctx.randcnt; }

private:
    randctx m_ctx;
};
