/*
 * Checks the CRC-32 and CRC-32C code against published check values, the rhash tool, zlib and a
 * table of known answers. Most comparisons go through Compute, which runs one mode in one go with
 * the processor's instructions either detected or ruled out. RhashFiles supplies expected values
 * by hashing files that a test has written to a temporary directory. The tests vary length, start
 * offset and the way input is split, because the result must depend on none but the bytes
 * themselves.
 */
#include "hash/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/codec_test_support.h"

namespace {

using hash::CRC32;

// The low 16 bits choose the polynomial, 2 for CRC-32 and 8 for CRC-32C; the upper bits choose the
// method, 1 to 6.
constexpr uint32_t kCrc32Modes[] = {0x10002, 0x20002, 0x30002, 0x40002, 0x50002, 0x60002};
constexpr uint32_t kCrc32cModes[] = {0x10008, 0x20008, 0x30008, 0x40008, 0x50008, 0x60008};

std::vector<uint32_t> AllModes() {
    std::vector<uint32_t> modes(std::begin(kCrc32Modes), std::end(kCrc32Modes));
    modes.insert(modes.end(), std::begin(kCrc32cModes), std::end(kCrc32cModes));
    return modes;
}

// A new object for every call, so no state leaks from one comparison into the next.
uint32_t Compute(uint32_t mode, CRC32::Cpu cpu, const void* data, size_t n) {
    CRC32 crc(mode, cpu);
    crc.add(data, n);
    return crc.value();
}

bool IsCrc32c(uint32_t mode) {
    return (mode & 0xFFFF) == 8;
}

struct ToolCrc {
    uint32_t crc32;
    uint32_t crc32c;
};

// One rhash run over several files: name -> values.
std::map<std::string, ToolCrc> RhashFiles(const codec_test::TempDir& dir,
                                          const std::vector<std::string>& names) {
    // Changing into the directory lets the files be named without a path, so the printed names
    // match the keys the callers look up. Names are put in single quotes and later read back up to
    // white space, so they must contain neither quotes nor spaces.
    std::string command = "cd '" + dir.path() + "' && rhash --printf='%{crc32} %{crc32c} %p\\n'";
    for (const auto& n : names) {
        command += " '" + n + "'";
    }
    std::string out;
    std::map<std::string, ToolCrc> result;
    if (!codec_test::Run(command, &out)) {
        // A failed run gives an empty map; the callers assert on its contents before they use
        // at(), which would throw.
        return result;
    }
    std::istringstream lines(out);
    std::string a, b, name;
    while (lines >> a >> b >> name) {
        // rhash prints both values in hexadecimal without a prefix, hence base 16.
        result[name] = {static_cast<uint32_t>(std::stoul(a, nullptr, 16)),
                        static_cast<uint32_t>(std::stoul(b, nullptr, 16))};
    }
    return result;
}

TEST(Crc32, CheckValueOfEveryModeWholeAndByteByByte) {
    const char* digits = "123456789";
    for (CRC32::Cpu cpu : {CRC32::Cpu::kDetect, CRC32::Cpu::kPortable}) {
        for (uint32_t mode : AllModes()) {
            // The standard check values for the nine digits under each polynomial.
            uint32_t expected = IsCrc32c(mode) ? 0xE3069283 : 0xCBF43926;
            SCOPED_TRACE(testing::Message()
                         << std::hex << mode << " portable=" << (cpu == CRC32::Cpu::kPortable));
            EXPECT_EQ(Compute(mode, cpu, digits, 9), expected);
            CRC32 crc(mode, cpu);
            for (int i = 0; i < 9; ++i) {
                crc.add(digits + i, 1);
            }
            EXPECT_EQ(crc.value(), expected);
            crc.reset();
            // A reset object reports 0, the CRC of empty input, and must then give the full answer
            // again.
            EXPECT_EQ(crc.value(), 0u);
            crc.add(digits, 9);
            EXPECT_EQ(crc.value(), expected);
        }
    }
}

TEST(Crc32, UnknownModeAddsNothing) {
    // The first three have no method number, 0x70002 has a method beyond 6, and the last two pair
    // a known method with an unknown polynomial number.
    for (uint32_t mode : {0u, 2u, 8u, 0x70002u, 0x20003u, 0x60005u}) {
        CRC32 crc(mode);
        crc.add("123456789", 9);
        EXPECT_EQ(crc.value(), 0u) << std::hex << mode;
    }
}

TEST(Crc32, DigestIsLittleEndian) {
    // Find an input whose CRC is known, then check the byte order.
    CRC32 crc(0x20002);
    crc.add("123456789", 9);
    uint8_t out[4];
    crc.getHash(out);
    // The value 0xCBF43926 with its lowest byte first.
    EXPECT_EQ(codec_test::Hex(out, 4), "2639f4cb");
}

// Every length 0 to 200 at every start offset 0 to 15, each method with and
// without the processor's instructions, against rhash.
TEST(Crc32, EqualsRhashForShortInputsAtEveryOffset) {
    ORV_REQUIRE_TOOL("rhash");
    codec_test::TempDir dir;
    std::vector<uint8_t> data = codec_test::RandomBytes(200 + 16, 17);
    std::vector<std::string> names;
    // Each file is a prefix of the same data, and len0 is empty, so one rhash run covers all 201
    // lengths.
    for (size_t len = 0; len <= 200; ++len) {
        names.push_back("len" + std::to_string(len));
        dir.Write(names.back(), data.data(), len);
    }
    auto tool = RhashFiles(dir, names);
    ASSERT_EQ(tool.size(), names.size());

    // A 16-byte aligned copy, so that offset k really starts k bytes past a
    // 16-byte boundary.
    alignas(64) static uint8_t buf[256 + 16];
    for (size_t len = 0; len <= 200; ++len) {
        const ToolCrc& want = tool.at("len" + std::to_string(len));
        for (size_t offset = 0; offset < 16; ++offset) {
            // The same bytes are moved to each offset, so the expected value depends on the length
            // alone and a mismatch points to alignment handling.
            std::memcpy(buf + offset, data.data(), len);
            for (CRC32::Cpu cpu : {CRC32::Cpu::kDetect, CRC32::Cpu::kPortable}) {
                for (uint32_t mode : AllModes()) {
                    uint32_t expected = IsCrc32c(mode) ? want.crc32c : want.crc32;
                    ASSERT_EQ(Compute(mode, cpu, buf + offset, len), expected)
                        << std::hex << "mode " << mode << std::dec << " length " << len
                        << " offset " << offset;
                }
            }
        }
    }
}

// Irregular pieces at irregular alignments give the CRC of the whole.
TEST(Crc32, PiecesGiveTheCrcOfTheWhole) {
    std::vector<uint8_t> data = codec_test::RandomBytes(5000, 3);
    // Sizes just below, at and above 16 and 64 cross likely block limits, and the 0 checks that an
    // empty add changes nothing. One pass over the list takes 1690 bytes, so the 5000 bytes use it
    // nearly three times, each time at different positions.
    const size_t pieces[] = {1, 15, 16, 17, 63, 64, 65, 3, 127, 200, 0, 7, 1000, 31, 48, 33};
    for (uint32_t mode : AllModes()) {
        uint32_t whole = Compute(mode, CRC32::Cpu::kPortable, data.data(), data.size());
        CRC32 crc(mode);
        size_t at = 0;
        for (size_t i = 0; at < data.size(); ++i) {
            // The last piece is cut to what is left: at 4989 the 48 becomes 11.
            size_t n = std::min(pieces[i % std::size(pieces)], data.size() - at);
            crc.add(data.data() + at, n);
            at += n;
            // Compares every prefix, which also shows that reading value() midway does not disturb
            // the running CRC.
            ASSERT_EQ(crc.value(), Compute(mode, CRC32::Cpu::kPortable, data.data(), at))
                << std::hex << mode << std::dec << " after " << at;
        }
        EXPECT_EQ(crc.value(), whole);
    }
}

TEST(Crc32, InstructionPathsAreUsedWhenPresent) {
    CRC32 detect(0x60002);
    CRC32 portable(0x60002, CRC32::Cpu::kPortable);
    // Ruling out the instructions must hide them whatever the processor offers.
    EXPECT_FALSE(portable.hasPclmul());
    EXPECT_FALSE(portable.hasSse42());
#if defined(__x86_64__)
    unsigned eax, ebx, ecx, edx;
    __asm__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    // CPUID leaf 1 reports PCLMULQDQ in bit 1 of ECX and SSE4.2 in bit 20, so detection is checked
    // against the processor itself.
    EXPECT_EQ(detect.hasPclmul(), ((ecx >> 1) & 1) != 0);
    EXPECT_EQ(detect.hasSse42(), ((ecx >> 20) & 1) != 0);
#endif
}

TEST(Crc32, OneShotHelpersMatchZlib) {
    std::vector<uint8_t> data = codec_test::RandomBytes(4097, 9);
    uLong z = crc32(0, data.data(), static_cast<uInt>(data.size()));
    EXPECT_EQ(hash::Crc32(0, data.data(), data.size()), z);
    // The first result is passed in as the start value of the second call; 1000 + 3097 makes up
    // the 4097 bytes.
    uint32_t split = hash::Crc32(hash::Crc32(0, data.data(), 1000), data.data() + 1000, 3097);
    EXPECT_EQ(split, z);
    EXPECT_EQ(hash::Crc32c(0, "123456789", 9), 0xE3069283u);
}

// 64 MiB fed whole and in pieces, against rhash.
TEST(Crc32, EqualsRhashOn64MiB) {
    ORV_REQUIRE_TOOL("rhash");
    constexpr size_t kSize = size_t{64} << 20;
    std::vector<uint8_t> data(kSize);
    std::mt19937_64 gen(64);
    // Writes eight bytes per step, which fits because the size is a multiple of 8.
    for (size_t i = 0; i < kSize; i += 8) {
        uint64_t v = gen();
        std::memcpy(data.data() + i, &v, 8);
    }
    codec_test::TempDir dir;
    dir.Write("big", data.data(), data.size());
    auto tool = RhashFiles(dir, {"big"});
    ASSERT_EQ(tool.count("big"), 1u);
    const ToolCrc want = tool.at("big");

    // The byte table once; slicing-by-16 and the instruction paths (with
    // their fall-backs) whole and in pieces.
    for (uint32_t mode : {0x20002u, 0x20008u}) {
        uint32_t expected = IsCrc32c(mode) ? want.crc32c : want.crc32;
        EXPECT_EQ(Compute(mode, CRC32::Cpu::kPortable, data.data(), data.size()), expected);
    }
    const uint32_t modes[] = {0x50002, 0x60002, 0x50008, 0x60008};
    for (CRC32::Cpu cpu : {CRC32::Cpu::kDetect, CRC32::Cpu::kPortable}) {
        for (uint32_t mode : modes) {
            if (cpu == CRC32::Cpu::kDetect && (mode >> 16) == 5) {
                continue;  // no instruction path
            }
            uint32_t expected = IsCrc32c(mode) ? want.crc32c : want.crc32;
            EXPECT_EQ(Compute(mode, cpu, data.data(), data.size()), expected) << std::hex << mode;
            CRC32 crc(mode, cpu);
            size_t at = 0;
            size_t piece = 1;
            while (at < kSize) {
                size_t n = std::min(piece, kSize - at);
                crc.add(data.data() + at, n);
                at += n;
                // Sizes grow as 1, 20, 153, 1084 and so on up to 2607884; the next would exceed 3
                // MiB, so the series starts again from 5 and gives other sizes.
                piece = piece * 7 + 13;
                if (piece > (size_t{3} << 20)) {
                    piece = 5;
                }
            }
            EXPECT_EQ(crc.value(), expected) << std::hex << mode << " in pieces";
        }
    }
}

// CRC-32C of bytes (i * 131 + 7) mod 256, from a bitwise reference outside
// this code base.
struct KnownCrc {
    size_t length;
    uint32_t crc32c;
};
constexpr KnownCrc kKnownCrc32c[] = {
    {1, 0x86B737BA},    {7, 0xF8078C71},     {8, 0x0E9DB014},     {9, 0xCBFA65DA},
    {63, 0x768E33DB},   {64, 0x9EB01D51},    {255, 0x1A776747},   {300, 0x297F2E1B},
    {503, 0x29AE93DC},  {504, 0xE0418F0B},   {505, 0x76372DDB},   {1512, 0x73020671},
    {4096, 0xE6ADC5B2}, {12288, 0x562D0687}, {12289, 0xD0DD452F}, {25000, 0xCE6413F2},
};

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps the value modulo 256: the bytes begin 7, 138, 13, since 2 * 131 + 7 = 269
        // wraps to 13.
        d[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return d;
}

// The instruction path runs three chains over blocks of three sizes and joins
// them; lengths around those blocks, at every start modulo 8, must give what
// the bitwise and slicing methods give, and the known answers.
TEST(Crc32, Crc32cInstructionPathAgreesWithPortableAndKnownAnswers) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) {
        lengths.push_back(n);
    }
    for (size_t block : {504, 4080, 12288}) {
        for (size_t m : {1, 2, 3}) {
            for (size_t d = 0; d <= 16; ++d) {
                // Runs from 8 below to 8 above each multiple, for example 496 to 512 around 504.
                // The longest, 3 * 12288 + 8 = 36872, stays within the 40000 bytes of data.
                lengths.push_back(m * block + d - 8);
            }
        }
    }
    // 17957 bytes, room for one large block, one middle block, three small ones and a tail of 77
    // in a single call.
    lengths.push_back(12288 + 4080 + 3 * 504 + 77);
    const std::vector<uint8_t> data = Pattern(40000);
    alignas(64) static uint8_t buf[40000 + 8];
    for (size_t offset = 0; offset < 8; ++offset) {
        std::memcpy(buf + offset, data.data(), data.size());
        const uint8_t* p = buf + offset;
        for (size_t n : lengths) {
            // The bitwise method is the reference here, run on the same pointer and length as the
            // faster ones.
            const uint32_t want = Compute(CRC32::kCrc32cBitwise, CRC32::Cpu::kPortable, p, n);
            ASSERT_EQ(Compute(CRC32::kCrc32cFast, CRC32::Cpu::kDetect, p, n), want)
                << "length " << n << " offset " << offset;
            ASSERT_EQ(Compute(CRC32::kCrc32cFast, CRC32::Cpu::kPortable, p, n), want)
                << "length " << n << " offset " << offset;
            ASSERT_EQ(hash::Crc32c(0, p, n), want) << "length " << n << " offset " << offset;
        }
        for (const KnownCrc& k : kKnownCrc32c) {
            // These answers do not come from the code under test, so an error shared by all the
            // methods would still show.
            EXPECT_EQ(hash::Crc32c(0, p, k.length), k.crc32c) << k.length << " offset " << offset;
            EXPECT_EQ(Compute(CRC32::kCrc32cFast, CRC32::Cpu::kDetect, p, k.length), k.crc32c)
                << k.length << " offset " << offset;
            EXPECT_EQ(Compute(CRC32::kCrc32cFast, CRC32::Cpu::kPortable, p, k.length), k.crc32c)
                << k.length << " offset " << offset;
        }
    }
    // A previous result carries on: two calls give the CRC of the whole.
    const uint32_t first = hash::Crc32c(0, data.data(), 12345);
    // The expected value is the table's entry for 25000 bytes; the split at 12345 is odd, so the
    // second call starts at an unaligned place.
    EXPECT_EQ(hash::Crc32c(first, data.data() + 12345, 25000 - 12345), 0xCE6413F2u);
}

}  // namespace
