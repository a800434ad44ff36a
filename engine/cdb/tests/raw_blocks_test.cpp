// Raw CD blocks of the core, checked against the ECMA-130 scrambler made
// here from its register and against the stand-in drive's side, which
// undoes the scrambling of what is burnt.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb.h"
#include "fake_drive.h"
#include "optical/cd_frame.h"

namespace {

class RawBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        fake::ClearLog();
        OsWrap_Init(fake::Printer);
    }
    // Later tests check what the library answers before it is started.
    void TearDown() override { OsWrap_Done(); }
};

TEST_F(RawBlocks, AddressesInBcd) {
    struct Case {
        int address;
        unsigned char m, s, f;
        int result;
        const char* logged;
    };
    const Case cases[] = {
        {0, 0x00, 0x02, 0x00, 1, nullptr},
        {-150, 0x00, 0x00, 0x00, 1, nullptr},
        {-151, 0x99, 0x59, 0x74, 1, nullptr},
        {-45150, 0x90, 0x00, 0x00, 1, nullptr},
        {404849, 0x89, 0x59, 0x74, 1, nullptr},
        {404850, 0x90, 0x00, 0x00, 0, "convertion is incorrect #2"},
        {449999, 0x00, 0x01, 0x74, 0, "convertion is incorrect #2"},  // 100 minutes: tens cut
        {450000, 0xFF, 0xFF, 0xFF, 0, "convertion is incorrect #1"},
        {-45151, 0xFF, 0xFF, 0xFF, 0, "convertion is incorrect #1"},
    };
    for (const Case& c : cases) {
        fake::ClearLog();
        unsigned char msf[3] = {};
        EXPECT_EQ(Ccdb_Core::LBAToMSFBCD(c.address, msf), c.result) << c.address;
        EXPECT_EQ(msf[0], c.m) << c.address;
        EXPECT_EQ(msf[1], c.s) << c.address;
        EXPECT_EQ(msf[2], c.f) << c.address;
        if (c.logged) {
            EXPECT_EQ(fake::Count(std::string("Ccdb_Core::LBAToMSFBCD(): EXITing with failure, ") +
                                  c.logged),
                      1)
                << c.address;
        } else {
            EXPECT_EQ(fake::Log(), "") << c.address;
        }
    }
    EXPECT_EQ(Ccdb_Core::ToBCD(59), 0x59);
    EXPECT_EQ(Ccdb_Core::ToBCD(0), 0x00);
    EXPECT_EQ(Ccdb_Core::ToBCD(107), 0x07);
    EXPECT_EQ(Ccdb_Core::FromBCD(0x74), 74);
    EXPECT_EQ(Ccdb_Core::FromBCD(0x99), 99);
}

TEST_F(RawBlocks, ScramblingIsTheAnnexSequence) {
    // The sequence, one bit at a time from the register.
    std::vector<unsigned char> sequence(2352, 0);
    unsigned reg = 1;
    for (size_t i = 12; i < sequence.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            sequence[i] |= static_cast<unsigned char>((reg & 1) << bit);
            reg = (reg >> 1) | (((reg ^ (reg >> 1)) & 1) << 14);
        }
    }
    EXPECT_EQ(Ccdb_Core::m__ULONG__ScrambleTable[0], 0u);
    EXPECT_EQ(Ccdb_Core::m__ULONG__ScrambleTable[2], 0u);
    EXPECT_EQ(std::memcmp(Ccdb_Core::m__ULONG__ScrambleTable, sequence.data(), 2352), 0);

    std::vector<unsigned char> zeros(2352 + 1, 0);  // one byte off any alignment
    unsigned char* block = zeros.data() + 1;
    Ccdb_Core::ScrambleSingleLB(block);
    EXPECT_EQ(std::memcmp(block, sequence.data(), 2352), 0);
    EXPECT_EQ(block[12], 0x01);
    EXPECT_EQ(block[13], 0x80);
    EXPECT_EQ(block[14], 0x00);
    EXPECT_EQ(block[15], 0x60);
    Ccdb_Core::ScrambleSingleLB(block);
    EXPECT_EQ(zeros, std::vector<unsigned char>(2353, 0));
}

// What the core scrambles the drive unscrambles: a Mode 1 block made by
// the drive's coder, scrambled three at a time in 2448-byte strides, comes
// back whole and the sub-channel bytes stay untouched.
TEST_F(RawBlocks, StridesAndTheDrivesSide) {
    constexpr unsigned kStride = 2448;
    std::vector<unsigned char> buffer(3 * kStride);
    std::vector<unsigned char> user(2048);
    for (size_t i = 0; i < user.size(); ++i) {
        user[i] = static_cast<unsigned char>(i * 7);
    }
    for (unsigned i = 0; i < 3; ++i) {
        plat::optical::MakeMode1(buffer.data() + i * kStride, 100 + static_cast<int>(i),
                                 user.data());
        std::memset(buffer.data() + i * kStride + 2352, 0xA5, 96);
    }
    const std::vector<unsigned char> original = buffer;
    Ccdb_Core::ScrambleMultipleLBs(buffer.data(), 3, kStride);
    for (unsigned i = 0; i < 3; ++i) {
        unsigned char* b = buffer.data() + i * kStride;
        EXPECT_EQ(std::memcmp(b, original.data() + i * kStride, 12), 0);  // sync kept
        EXPECT_NE(std::memcmp(b + 12, original.data() + i * kStride + 12, 2340), 0);
        EXPECT_EQ(std::vector<unsigned char>(b + 2352, b + kStride),
                  std::vector<unsigned char>(96, 0xA5));
        plat::optical::Scramble(b);
        EXPECT_TRUE(plat::optical::CheckMode1(b, 100 + static_cast<int>(i)));
    }
    EXPECT_EQ(buffer, original);
}

TEST_F(RawBlocks, PatternsOverManyBlocks) {
    constexpr unsigned kStride = 2448;
    std::vector<unsigned char> buffer(10 * kStride, 0x5A);
    EXPECT_EQ(Ccdb_Core::FormatPatternMultipleLBs(buffer.data(), 10, kStride, -150, 1), 1);
    const unsigned char sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (unsigned i = 0; i < 10; ++i) {
        const unsigned char* b = buffer.data() + i * kStride;
        EXPECT_EQ(std::memcmp(b, sync, 12), 0) << i;
        EXPECT_EQ(b[12], 0x00);
        EXPECT_EQ(b[13], 0x00);
        EXPECT_EQ(b[14], static_cast<unsigned char>(i));  // 00:00:0i
        EXPECT_EQ(b[15], 1);
        EXPECT_EQ(b[16], 0x5A);  // the rest is left as it was
        EXPECT_EQ(b[kStride - 1], 0x5A);
    }
    unsigned char block[2352];
    std::memset(block, 0x33, sizeof block);
    EXPECT_EQ(Ccdb_Core::FormatPatternSingleLB(block, 0, 2), 1);
    EXPECT_EQ(block[13], 0x02);
    EXPECT_EQ(block[15], 2);
    EXPECT_EQ(block[16], 0x33);
    EXPECT_EQ(Ccdb_Core::FormatPatternSingleLB(block, 450000, 1), 0);
    EXPECT_EQ(block[12], 0xFF);
    // A block made here and finished with the drive's coder checks.
    std::vector<unsigned char> user(2048, 0x11);
    unsigned char made[2352];
    Ccdb_Core::FormatPatternSingleLB(made, 4711, 1);
    plat::optical::MakeMode1(block, 4711, user.data());
    EXPECT_EQ(std::memcmp(made, block, 16), 0);
}

}  // namespace
