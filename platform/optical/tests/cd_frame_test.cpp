/*
 * Checks the CD block coder against values made without it: worked addresses, a shift register run
 * bit by bit, parity syndromes, and CRCs from Python's crcmod. Blocks are built in memory and
 * passed to the helpers under test, and no test leaves state for another. The crcmod comparisons
 * come last in their tests, behind HaveCrcmod, so the checks ahead of them need no outside module.
 */
#include "optical/cd_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/raw_check.h"
#include "testing/tools.h"

namespace plat::optical {
namespace {

using plat::testing::RunShellStdout;

// The reference: Debian's crcmod (under Debian's own python3), fed the
// bytes in hex.
bool HaveCrcmod() {
    return RunShellStdout("/usr/bin/python3 -c 'import crcmod' 2>/dev/null") == 0;
}

// The bytes go in as hex through echo, and function is a Python expression that yields the CRC
// callable. Callers ask HaveCrcmod first, since std::stoul throws when the script printed no
// number.
uint32_t CrcmodOf(const std::string& function, const uint8_t* data, size_t size) {
    std::string hex;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        hex += two;
    }
    std::string out;
    const std::string script =
        "import crcmod,sys; f=" + function + "; print(f(bytes.fromhex(sys.stdin.read().strip())))";
    const std::string command =
        "echo " + hex + " | /usr/bin/python3 -c " + plat::testing::Quote(script);
    EXPECT_EQ(RunShellStdout(command, &out), 0);
    return static_cast<uint32_t>(std::stoul(out));
}

TEST(CdFrame, AddressesAndBcd) {
    struct Case {
        int lba;
        bool ok;
        uint8_t m, s, f;
    };
    const Case cases[] = {
        {0, true, 0, 2, 0},
        {-150, true, 0, 0, 0},
        {-151, true, 99, 59, 74},
        {404849, true, 89, 59, 74},
        {449849, true, 99, 59, 74},
        {-45150, true, 90, 0, 0},
        {449850, false, 0xFF, 0xFF, 0xFF},
        {-45151, false, 0xFF, 0xFF, 0xFF},
    };
    for (const Case& c : cases) {
        // Starts uninitialised, so the 0xFF rows need AddressToMsf to write its output even when
        // it refuses. Times wrap at 100 minutes: -151 + 150 is -1, plus 450000 gives 449999, or
        // 99:59:74, the same time as for 449849.
        uint8_t msf[3];
        EXPECT_EQ(AddressToMsf(c.lba, msf), c.ok) << c.lba;
        EXPECT_EQ(msf[0], c.m) << c.lba;
        EXPECT_EQ(msf[1], c.s) << c.lba;
        EXPECT_EQ(msf[2], c.f) << c.lba;
        if (c.ok && c.lba < 404850) {  // later times read back as lead-in times
            EXPECT_EQ(MsfToAddress(msf[0], msf[1], msf[2]), c.lba);
        }
    }
    EXPECT_EQ(ToBcd(59), 0x59);
    EXPECT_EQ(FromBcd(0x74), 74);
}

// The sequence of ECMA-130 Annex B, made here bit by bit from its register.
TEST(CdFrame, ScramblerIsTheAnnexSequence) {
    std::vector<uint8_t> block(kRawBlock, 0);
    Scramble(block.data());
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(block[i], 0) << i;
    }
    EXPECT_EQ(block[12], 0x01);
    EXPECT_EQ(block[13], 0x80);
    EXPECT_EQ(block[14], 0x00);
    EXPECT_EQ(block[15], 0x60);
    // Bit 0 goes out first, and bit 0 xor bit 1 comes back in at bit 14. Starting from 1, output
    // bit 0 is set, then bit 15 (byte 1 is 0x80), then bits 29 and 30 (byte 3 is 0x60).
    unsigned reg = 1;
    for (size_t i = 12; i < kRawBlock; ++i) {
        uint8_t expected = 0;
        for (int bit = 0; bit < 8; ++bit) {
            expected |= static_cast<uint8_t>((reg & 1) << bit);
            reg = (reg >> 1) | (((reg ^ (reg >> 1)) & 1) << 14);
        }
        ASSERT_EQ(block[i], expected) << i;
    }
    Scramble(block.data());
    EXPECT_EQ(block, std::vector<uint8_t>(kRawBlock, 0));
}

TEST(CdFrame, Mode1BlockChecksAgainstTheReferences) {
    std::mt19937 random(7);
    std::vector<uint8_t> user(kUserBlock);
    for (auto& b : user) {
        b = static_cast<uint8_t>(random());
    }
    for (int lba : {-150, 0, 16, 359848}) {
        uint8_t block[kRawBlock];
        MakeMode1(block, lba, user.data());
        EXPECT_TRUE(HasSync(block));
        EXPECT_EQ(block[15], 1);
        EXPECT_EQ(std::memcmp(block + 16, user.data(), kUserBlock), 0);
        EXPECT_EQ(testing_raw::BadCodeWords(block), 0) << lba;
        EXPECT_TRUE(CheckMode1(block, lba));
        EXPECT_FALSE(CheckMode1(block, lba + 1));
        // One flipped byte shows in the syndromes and the EDC.
        block[1000] ^= 0x10;
        EXPECT_GT(testing_raw::BadCodeWords(block), 0);
        EXPECT_FALSE(CheckMode1(block, lba));
    }
    uint8_t zero[kRawBlock];
    MakeMode1(zero, 0, nullptr);
    EXPECT_EQ(testing_raw::BadCodeWords(zero), 0);

    if (!HaveCrcmod()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    uint8_t block[kRawBlock];
    MakeMode1(block, 1234, user.data());
    // The EDC follows 12 sync, 4 header and 2048 user bytes, so it sits at 2064, lowest byte
    // first. The top byte is cast before its shift because 0x80 or more would overflow int.
    const uint32_t edc = block[2064] | block[2065] << 8 | block[2066] << 16 |
                         static_cast<uint32_t>(block[2067]) << 24;
    EXPECT_EQ(CrcmodOf("crcmod.mkCrcFun(0x18001801B, initCrc=0, rev=True, xorOut=0)", block, 2064),
              edc);
    EXPECT_EQ(Edc(block, 2064), edc);
    // The file check finds the one bad block of three.
    plat::testing::TempDir dir;
    std::string three(reinterpret_cast<const char*>(block), kRawBlock);
    three += three + three;
    // Byte 100 of the middle block is user data, which the EDC covers, so the blocks on either
    // side still check.
    three[kRawBlock + 100] ^= 1;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "three.bin", three));
    EXPECT_EQ(testing_raw::CrcmodEdcOfBlocks(dir / "three.bin"), "1");
}

TEST(CdFrame, QSubChannel) {
    uint8_t q[12];
    // In the pre-gap the track time counts down to the start: -150 gives 00:02:00 there, while the
    // disc time is 00:00:00.
    MakeQ(q, 0x4, 1, 0, -150, -150);  // the first block of the pre-gap
    EXPECT_EQ(q[0], 0x41);
    EXPECT_EQ(q[1], 0x01);
    EXPECT_EQ(q[2], 0x00);
    EXPECT_EQ(q[3], 0x00);
    EXPECT_EQ(q[4], 0x02);
    EXPECT_EQ(q[5], 0x00);
    EXPECT_EQ(q[7], 0x00);
    EXPECT_EQ(q[8], 0x00);
    EXPECT_EQ(q[9], 0x00);
    MakeQ(q, 0x0, 12, 1, 4575, 4575 + 100);
    EXPECT_EQ(q[0], 0x01);
    EXPECT_EQ(q[1], 0x12);
    EXPECT_EQ(q[3], 0x01);
    EXPECT_EQ(q[4], 0x01);
    EXPECT_EQ(q[5], 0x00);
    uint8_t pw[96];
    InterleavePW(pw, q, true);
    uint8_t back[12];
    ExtractQ(pw, back);
    EXPECT_EQ(std::memcmp(back, q, 12), 0);
    EXPECT_EQ(pw[0] & 0x80, 0x80);

    if (!HaveCrcmod()) {
        ORV_TOOL_MISSING("python3-crcmod is not installed");
    }
    const uint32_t crc =
        CrcmodOf("crcmod.mkCrcFun(0x11021, initCrc=0xFFFF, rev=False, xorOut=0xFFFF)", q, 10);
    EXPECT_EQ(crc, static_cast<uint32_t>(q[10] << 8 | q[11]));
}

}  // namespace
}  // namespace plat::optical
