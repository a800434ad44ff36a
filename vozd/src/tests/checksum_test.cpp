#include "vozd/src/checksum.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

constexpr char kCheck[] = "123456789";

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

// Bytes that end right before a page that cannot be read, so that a read
// past the end of the data faults.
class GuardedBuffer {
public:
    GuardedBuffer() : m_page(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
        size_t size = 3 * m_page;
        void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            m_base = static_cast<uint8_t*>(m);
            if (mprotect(m_base + 2 * m_page, m_page, PROT_NONE) != 0) {
                munmap(m_base, size);
                m_base = nullptr;
            }
        }
    }
    ~GuardedBuffer() {
        if (m_base != nullptr) {
            munmap(m_base, 3 * m_page);
        }
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    bool ok() const { return m_base != nullptr; }

    // Copies n bytes (n <= 4096) so that they start at `align` modulo 8 and
    // end as close to the guard page as that allows; the 0 to 7 bytes left
    // between them and the guard are filled with `fill`.
    const uint8_t* Place(const uint8_t* src, size_t n, unsigned align, uint8_t fill) {
        uint8_t* guard = m_base + 2 * m_page;
        uintptr_t start = reinterpret_cast<uintptr_t>(guard) - n;
        start -= (start - align) & 7;
        auto* p = reinterpret_cast<uint8_t*>(start);
        if (n > 0) {
            std::memcpy(p, src, n);
        }
        std::memset(p + n, fill, static_cast<size_t>(guard - (p + n)));
        return p;
    }

private:
    size_t m_page;
    uint8_t* m_base = nullptr;
};

TEST(Checksum, CheckValuesAndEmptyInput) {
    const auto* p = reinterpret_cast<const uint8_t*>(kCheck);
    // CRC-16/ARC (seed 0) and CRC-16/MODBUS (seed 0xFFFF); a seed with bits
    // above the register, as ~0u, counts with its low 16 bits only.
    EXPECT_EQ(VOZD::crc16(0, p, 9), 0xBB3D);
    EXPECT_EQ(VOZD::crc16(0xFFFF, p, 9), 0x4B37);
    EXPECT_EQ(VOZD::crc16(~0u, p, 9), 0x4B37);
    EXPECT_EQ(VOZD::crc32c(~0u, p, 9), ~0xE3069283u);
    EXPECT_EQ(VOZD::crc32s(~0u, p, 9), ~0xE3069283u);
    EXPECT_EQ(VOZD::DoCrc32(p, 9), 0xE3069283u);
    EXPECT_EQ(VOZD::DoCrc64(p, 9), 0xAE8B14860A799888u);

    EXPECT_EQ(VOZD::crc16(0x1234ABCD, p, 0), 0xABCD);
    EXPECT_EQ(VOZD::crc32c(0xDEADBEEF, p, 0), 0xDEADBEEFu);
    EXPECT_EQ(VOZD::crc32s(0xDEADBEEF, p, 0), 0xDEADBEEFu);
    EXPECT_EQ(VOZD::DoCrc32(p, 0), 0u);
    EXPECT_EQ(VOZD::DoCrc64(p, 0), 0u);

    // On the lanes' grid: 0xFF bytes make the high half of an unmasked
    // 32-bit lane show.
    std::vector<uint8_t> ones(4096, 0xFF);
    for (size_t n : {64, 96, 128, 4096}) {
        uint64_t v = VOZD::DoCrc32(ones.data(), n);
        EXPECT_EQ(v >> 32, 0u) << n;
        EXPECT_EQ(v, ~VOZD::crc32s(~0u, ones.data(), n)) << n;
    }
}

TEST(Checksum, Tables) {
    EXPECT_EQ(VOZD::crc16_table[1], 0xC0C1);
    EXPECT_EQ(VOZD::crc16_table[128], 0xA001);
    EXPECT_EQ(VOZD::crc32_table[0][1], 0xF26B8303u);
    EXPECT_EQ(VOZD::crc32_table[0][128], 0x82F63B78u);
    EXPECT_EQ(VOZD::crc32_table, base::Crc32cTables().t) << "the engine's tables, not a copy";
    for (int k = 1; k < 8; ++k) {
        for (int i = 0; i < 256; ++i) {
            uint32_t prev = VOZD::crc32_table[k - 1][i];
            ASSERT_EQ(VOZD::crc32_table[k][i], (prev >> 8) ^ VOZD::crc32_table[0][prev & 0xFF])
                << k << " " << i;
        }
    }
    EXPECT_EQ(VOZD::Crc32.poly, 0x82F63B78u);
    EXPECT_EQ(VOZD::Crc32.init, 0xFFFFFFFFu);
    EXPECT_EQ(VOZD::Crc64.poly, 0x9A6C9329AC4BC9B5u);
    EXPECT_EQ(VOZD::Crc64.init, ~uint64_t{0});
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(VOZD::Crc32.byte[i], VOZD::crc32_table[0][i]) << i;
    }
}

// a * b modulo the polynomial, reflected, `top` the bit of x^0.
uint64_t MulMod(uint64_t a, uint64_t b, uint64_t poly, uint64_t top) {
    uint64_t r = 0;
    for (uint64_t m = top; m != 0; m >>= 1) {
        if (a & m) {
            r ^= b;
        }
        b = (b & 1) ? (b >> 1) ^ poly : b >> 1;
    }
    return r;
}

// The power table combines the CRCs of two pieces into that of the whole.
TEST(Checksum, PowerTableCombinesPieces) {
    std::vector<uint8_t> data = RandomBytes(70000, 11);
    struct Case {
        const VOZD::Crc* crc;
        uint64_t top;
    };
    for (Case c : {Case{&VOZD::Crc32, uint64_t{1} << 31}, Case{&VOZD::Crc64, uint64_t{1} << 63}}) {
        for (size_t a : {0, 1, 63, 64, 1000}) {
            for (size_t b : {1, 7, 32, 100, 4096, 65537}) {
                uint64_t shift = c.top;  // x^0
                for (int i = 0; i < 64; ++i) {
                    if ((uint64_t{b} >> i) & 1) {
                        shift = MulMod(shift, c.crc->power[i], c.crc->poly, c.top);
                    }
                }
                uint64_t whole = VOZD::DoCrc(*c.crc, data.data(), a + b);
                uint64_t head = VOZD::DoCrc(*c.crc, data.data(), a);
                uint64_t tail = VOZD::DoCrc(*c.crc, data.data() + a, b);
                EXPECT_EQ(MulMod(head, shift, c.crc->poly, c.top) ^ tail, whole)
                    << a << "+" << b << " poly " << std::hex << c.crc->poly;
            }
        }
    }
}

std::string Python() {
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Every alignment 0 to 7 and every length 0 to 4096 against python3-crcmod,
// in one python run. The data ends at the guard page when the alignment
// allows (one case in eight, so every length once); otherwise the bytes up
// to the guard are filled, and a read of them would change the value.
TEST(Checksum, EveryAlignmentAndLengthEqualsCrcmod) {
    constexpr size_t kMax = 4096;
    constexpr size_t kPool = 65536;
    const std::vector<uint8_t> pool = RandomBytes(kPool + kMax, 5);
    struct Case {
        size_t off, n;
        unsigned align;
        uint32_t seed16, seed32;
        uint16_t c16 = 0;
        uint32_t c32 = 0, d32 = 0;
        uint64_t d64 = 0;
    };
    std::vector<Case> cases;
    std::mt19937 gen(9);
    std::ostringstream list;
    for (unsigned align = 0; align < 8; ++align) {
        for (size_t n = 0; n <= kMax; ++n) {
            Case c{gen() % kPool, n, align, static_cast<uint32_t>(gen() & 0xFFFF),
                   static_cast<uint32_t>(gen())};
            list << c.off << ' ' << c.n << ' ' << c.seed16 << ' ' << c.seed32 << '\n';
            cases.push_back(c);
        }
    }
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "pool", std::string(pool.begin(), pool.end())));
    ASSERT_TRUE(WriteFile(dir / "cases", list.str()));
    ASSERT_TRUE(WriteFile(dir / "crc.py", R"(import sys
try:
    import crcmod, crcmod.predefined
except ImportError:
    print("no crcmod")
    sys.exit(3)
c16 = crcmod.mkCrcFun(0x18005, rev=True, initCrc=0, xorOut=0)
c32 = crcmod.predefined.mkPredefinedCrcFun("crc-32c")
c64 = crcmod.mkCrcFun(0x1AD93D23594C93659, rev=True, initCrc=0, xorOut=0xFFFFFFFFFFFFFFFF)
pool = open(sys.argv[1], "rb").read()
out = []
for line in open(sys.argv[2]):
    off, n, s16, s32 = map(int, line.split())
    d = pool[off:off + n]
    out.append("%x %x %x %x" % (c16(d, s16), c32(d, s32 ^ 0xFFFFFFFF), c32(d), c64(d)))
print("\n".join(out))
)"));
    std::string out;
    int rc = RunShellStdout(Python() + " " + Quote(dir / "crc.py") + " " + Quote(dir / "pool") +
                                " " + Quote(dir / "cases"),
                            &out);
    if (rc == 3 || (rc != 0 && out.find("no crcmod") != std::string::npos)) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    if (rc == 127) {
        ORV_TOOL_MISSING("python3 is not installed");
    }
    ASSERT_EQ(rc, 0) << out;
    std::istringstream in(out);
    in >> std::hex;
    for (Case& c : cases) {
        ASSERT_TRUE(in >> c.c16 >> c.c32 >> c.d32 >> c.d64);
    }

    GuardedBuffer buf;
    ASSERT_TRUE(buf.ok());
    for (const Case& c : cases) {
        const uint8_t* p =
            buf.Place(pool.data() + c.off, c.n, c.align, static_cast<uint8_t>(c.seed32 >> 24));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) & 7, c.align);
        SCOPED_TRACE(testing::Message() << "align " << c.align << " length " << c.n);
        ASSERT_EQ(VOZD::crc16(c.seed16, p, c.n), c.c16);
        uint32_t reg = VOZD::crc32c(c.seed32, p, c.n);
        ASSERT_EQ(reg, ~c.c32);
        ASSERT_EQ(VOZD::crc32s(c.seed32, p, c.n), reg);
        ASSERT_EQ(VOZD::DoCrc32(p, c.n), uint64_t{c.d32});
        ASSERT_EQ(VOZD::DoCrc64(p, c.n), c.d64);
    }
}

}  // namespace
