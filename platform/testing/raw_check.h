// Checks of raw Mode 1 blocks for the tests, made apart from the drive's
// coder: the P and Q syndromes straight from the check matrices of
// ECMA-130 Annex A, and the EDC of every block of a file by Debian's
// crcmod.
#pragma once

#include <cstdint>
#include <string>

#include "testing/tools.h"

namespace testing_raw {

// GF(2^8) of x^8+x^4+x^3+x^2+1, built here on its own, for the checks.
struct Gf {
    uint8_t exp[256];
    uint8_t log[256];
    Gf() {
        int x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = static_cast<uint8_t>(x);
            log[x] = static_cast<uint8_t>(i);
            x = (x << 1) ^ ((x & 0x80) ? 0x11D : 0);
        }
    }
    uint8_t MulAlpha(uint8_t v, int n) const { return v ? exp[(log[v] + n) % 255] : 0; }
};

// Both syndromes of every P column and Q diagonal of both byte planes, as
// ECMA-130 Annex A writes the check matrices: zero for a sound block.
inline int BadCodeWords(const uint8_t* block) {
    static const Gf gf;
    auto word = [block](int w, int plane) { return block[12 + 2 * w + plane]; };
    int bad = 0;
    for (int plane = 0; plane < 2; ++plane) {
        for (int np = 0; np < 43; ++np) {
            uint8_t s0 = 0, s1 = 0;
            for (int mp = 0; mp < 26; ++mp) {
                const uint8_t v = word(43 * mp + np, plane);
                s0 ^= v;
                s1 ^= gf.MulAlpha(v, 25 - mp);
            }
            bad += (s0 || s1) ? 1 : 0;
        }
        for (int nq = 0; nq < 26; ++nq) {
            uint8_t s0 = 0, s1 = 0;
            for (int mq = 0; mq < 45; ++mq) {
                const int w = mq < 43 ? (44 * mq + 43 * nq) % 1118 : (mq == 43 ? 1118 : 1144) + nq;
                const uint8_t v = word(w, plane);
                s0 ^= v;
                s1 ^= gf.MulAlpha(v, 44 - mq);
            }
            bad += (s0 || s1) ? 1 : 0;
        }
    }
    return bad;
}

// "ok" when every 2352-byte block of `path` (blocks `stride` bytes apart)
// carries the EDC crcmod computes over its first 2064 bytes; else the
// first bad block's number or the error.
inline std::string CrcmodEdcOfBlocks(const std::string& path, int stride = 2352) {
    const std::string script =
        "import crcmod,sys\n"
        "f=crcmod.mkCrcFun(0x18001801B, initCrc=0, rev=True, xorOut=0)\n"
        "d=open(sys.argv[1],'rb').read(); s=int(sys.argv[2])\n"
        "for i in range(len(d)//s):\n"
        "  b=d[i*s:i*s+2352]\n"
        "  if f(b[:2064])!=int.from_bytes(b[2064:2068],'little'): print(i); sys.exit(0)\n"
        "print('ok')\n";
    std::string out;
    plat::testing::RunShellStdout("/usr/bin/python3 -c " + plat::testing::Quote(script) + " " +
                                      plat::testing::Quote(path) + " " + std::to_string(stride),
                                  &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

inline bool HaveCrcmod() {
    return plat::testing::RunShellStdout("/usr/bin/python3 -c 'import crcmod' 2>/dev/null") == 0;
}

}  // namespace testing_raw
