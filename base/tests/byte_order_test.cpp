/*
 * Checks the little- and big-endian loads and stores, the variable-width LoadLeN and StoreLeN, and
 * the byte swaps. Stored bytes are compared with literals as well as loaded back, since a store
 * and a load with the same mistake would still round-trip.
 */
#include "base/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Every width and order stored at each offset of an odd-sized buffer lands
// on the expected bytes, leaves its neighbours alone and loads back.
TEST(ByteOrder, RoundTripsAtUnalignedOffsets) {
    const uint64_t value = 0x0102030405060708ull;
    for (size_t at = 0; at < 9; ++at) {
        // At the last offset the widest field covers bytes 8 to 15, so 17 bytes leave a guard byte
        // behind it. The fill 0xEE is no byte of value.
        std::vector<uint8_t> buf(17, 0xEE);
        uint8_t* p = buf.data() + at;

        base::StoreLe16(p, uint16_t(value));
        EXPECT_EQ(p[0], 0x08);
        EXPECT_EQ(p[1], 0x07);
        EXPECT_EQ(base::LoadLe16(p), 0x0708);
        base::StoreBe16(p, uint16_t(value));
        EXPECT_EQ(p[0], 0x07);
        EXPECT_EQ(base::LoadBe16(p), 0x0708);

        base::StoreLe32(p, uint32_t(value));
        const uint8_t le32[] = {0x08, 0x07, 0x06, 0x05};
        EXPECT_EQ(std::memcmp(p, le32, 4), 0);
        EXPECT_EQ(base::LoadLe32(p), 0x05060708u);
        base::StoreBe32(p, uint32_t(value));
        const uint8_t be32[] = {0x05, 0x06, 0x07, 0x08};
        EXPECT_EQ(std::memcmp(p, be32, 4), 0);
        EXPECT_EQ(base::LoadBe32(p), 0x05060708u);

        base::StoreLe64(p, value);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(p[i], 8 - i);
        }
        EXPECT_EQ(base::LoadLe64(p), value);
        EXPECT_EQ(base::LoadLeN(p, 8), value);
        // The first three bytes are 08 07 06, the low end of the value.
        EXPECT_EQ(base::LoadLeN(p, 3), 0x060708u);
        base::StoreBe64(p, value);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(p[i], i + 1);
        }
        EXPECT_EQ(base::LoadBe64(p), value);

        // Runs after all the stores at this offset, so a write by any of them outside the eight
        // bytes from at shows here.
        for (size_t i = 0; i < buf.size(); ++i) {
            if (i < at || i >= at + 8) {
                EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " at offset " << at;
            }
        }
    }
}

TEST(ByteOrder, HighBitsSurviveAndNarrowFieldsStayNarrow) {
    uint8_t buf[11] = {};
    // Fills bytes 1 to 8, so the load at 3 lies wholly inside and bytes 0 and 9 must stay zero.
    base::StoreLe64(buf + 1, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(base::LoadLe64(buf + 1), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(base::LoadBe32(buf + 3), 0xFFFFFFFFu);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[9], 0);

    // A field of n bytes writes n bytes only.
    std::memset(buf, 0, sizeof buf);
    // 0xAA does not fit in three bytes and must be dropped, not written to buf[6].
    base::StoreLeN(buf + 3, 3, 0xAABBCCDDull);
    const uint8_t want[11] = {0, 0, 0, 0xDD, 0xCC, 0xBB, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buf, want, sizeof buf), 0);
    EXPECT_EQ(base::LoadLeN(buf + 3, 0), 0u);

    EXPECT_EQ(base::ByteSwap16(0x1234), 0x3412);
    EXPECT_EQ(base::ByteSwap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(base::ByteSwap32(base::ByteSwap32(0x80000001u)), 0x80000001u);
}

}  // namespace
