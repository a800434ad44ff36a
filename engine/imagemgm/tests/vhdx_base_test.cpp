#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imagemgm/vhdx/vhdx_base.h"

namespace {

using namespace imagemgm::VHDX;

TEST(VhdxCrc32c, KnownVectorsAndSkipRange) {
    const char* text = "123456789";
    EXPECT_EQ(CalulateCrc32cCheckSumm(text, 9, nullptr, 0, 0), 0xE3069283u);
    // 32 zero bytes and 32 0xFF bytes, the iSCSI test vectors.
    std::string zeros(32, '\0');
    std::string ones(32, '\xff');
    EXPECT_EQ(CalulateCrc32cCheckSumm(zeros.data(), 32, nullptr, 0, 0), 0x8A9136AAu);
    EXPECT_EQ(CalulateCrc32cCheckSumm(ones.data(), 32, nullptr, 0, 0), 0x62A8AB43u);
    // A skipped range counts as zeros wherever it lies.
    for (size_t at : {size_t{0}, size_t{5}, size_t{28}}) {
        std::string s = ones;
        std::string expect = ones;
        std::memset(expect.data() + at, 0, 4);
        EXPECT_EQ(CalulateCrc32cCheckSumm(s.data(), 32, s.data() + at, 4, 0),
                  CalulateCrc32cCheckSumm(expect.data(), 32, nullptr, 0, 0))
            << at;
    }
    // A seed continues over further data.
    uint32_t part = CalulateCrc32cCheckSumm(text, 4, nullptr, 0, 0);
    EXPECT_EQ(CalulateCrc32cCheckSumm(text + 4, 5, nullptr, 0, part), 0xE3069283u);
}

}  // namespace
