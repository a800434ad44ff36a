// Archive blocks: storing and reading blocks, signatures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "archive/arc_errors.h"
#include "archive/arc_sign.h"

namespace {

TEST(ArcSign, Crc32AgreesWithZlibAndCatchesAFlippedByte) {
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 131 + 7);
    }
    CCrc32Sign sign;
    _SIGNATURE_DESCRIPTOR d{};
    ASSERT_EQ(sign.SignBlock(&d, data.data(), uint32_t(data.size())), 0u);
    ASSERT_EQ(d.length, 4u);
    uLong crc = crc32(0L, data.data(), uInt(data.size()));
    EXPECT_EQ(uint32_t(d.data[0] | d.data[1] << 8 | d.data[2] << 16 | uint32_t(d.data[3]) << 24),
              uint32_t(crc));
    EXPECT_EQ(sign.CheckSignature(&d, data.data(), uint32_t(data.size())), 0u);
    data[1000] ^= 0x10;
    EXPECT_EQ(sign.CheckSignature(&d, data.data(), uint32_t(data.size())), kNaBadSignature);
    EXPECT_EQ(sign.CheckSignature(nullptr, data.data(), 1), kNaBadParam);
    EXPECT_EQ(sign.SignBlock(&d, nullptr, 1), kNaBadParam);
}

}  // namespace
