/*
 * Pins the bit helpers and their lookup tables to small fixed byte patterns with answers worked
 * out by hand, for both bit orders. The plain functions number bits from the low end of each byte,
 * the Be ones from the top, so the same byte often needs two expected positions. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vozd/api/bit_primitives.h"
#include "vozd/api/bitmap.h"

namespace {

using api::kNoBit;

TEST(BitTables, EntriesForBothBitOrders) {
    EXPECT_EQ(api::FillMask[3], 0x07);
    EXPECT_EQ(api::ZeroMask[3], 0xF8);
    EXPECT_EQ(api::FillMaskBe[3], 0xE0);
    EXPECT_EQ(api::ZeroMaskBe[3], 0x1F);
    EXPECT_EQ(api::ZeroMask[8], 0x00);
    // 0x17 is 00010111, so three ones lead from the low end; 0xE8 is 11101000, so three lead from
    // the top. In the Be tables Low means the start in bit order, which is the top of the byte.
    EXPECT_EQ(api::BitsSetLow[0x17], 3);
    EXPECT_EQ(api::BitsSetLowBe[0xE8], 3);
    EXPECT_EQ(api::BitsSetTotal[0xA5], 4);
    EXPECT_EQ(api::BitsClearLowBe[0x10], 3);
    EXPECT_EQ(api::BitsClearHighBe[0x10], 4);
    EXPECT_EQ(api::BitsClearLowBe[0], 8);
    EXPECT_EQ(api::BitsClearHighBe[0], 8);
    // These are longest runs, not totals: 0x81 has six zeros in a row between its ends, while 0x24
    // (00100100) has six zeros in three runs of two and gives 2.
    EXPECT_EQ(api::BitsClearAnywhereBe[0x00], 8);
    EXPECT_EQ(api::BitsClearAnywhereBe[0xFF], 0);
    EXPECT_EQ(api::BitsClearAnywhereBe[0x81], 6);
    EXPECT_EQ(api::BitsClearAnywhereBe[0x24], 2);
}

TEST(BitPrimitives, BitOrders) {
    const uint8_t two[] = {0x00, 0x02};
    // The set bit has value 2 in byte 1: 8 + 1 = 9 from the low end, 8 + 6 = 14 from the top.
    EXPECT_EQ(api::GetBit(two, 9), 1);
    EXPECT_EQ(api::GetBit(two, 14), 0);
    EXPECT_EQ(api::GetBitBe(two, 14), 1);
    EXPECT_EQ(api::GetBitBe(two, 9), 0);

    // Bits 3 and 4 sit in the middle of the byte, so both orders give 0x18; the range 0 to 2 is
    // what tells them apart.
    uint8_t b = 0;
    api::SetBits(&b, 3, 2);
    EXPECT_EQ(b, 0x18);
    b = 0;
    api::SetBitsBe(&b, 3, 2);
    EXPECT_EQ(b, 0x18);
    b = 0;
    api::SetBitsBe(&b, 0, 3);
    EXPECT_EQ(b, 0xE0);
    b = 0xFF;
    api::ClearBitsBe(&b, 0, 3);
    EXPECT_EQ(b, 0x1F);
}

TEST(BitPrimitives, RangeSearchesAndEmptyRanges) {
    const uint8_t ones[] = {0xFF, 0xFF, 0xFF};
    const uint8_t zeros[] = {0, 0, 0};
    // An empty range satisfies both questions, whatever the bytes hold.
    EXPECT_TRUE(api::AreBitsClear(ones, 5, 0));
    EXPECT_TRUE(api::AreBitsSet(zeros, 5, 0));
    EXPECT_TRUE(api::AreBitsClearBe(ones, 5, 0));
    EXPECT_TRUE(api::AreBitsSetBe(zeros, 5, 0));
    // The answer is a distance from the first bit, and a failed search answers the whole count.
    EXPECT_EQ(api::GetFreeBitPos(ones, 3, 17), 17u);
    EXPECT_EQ(api::GetFreeBitPosBe(ones, 3, 17), 17u);
    const uint8_t bytes[] = {0x00, 0x10, 0x00};
    // 0x10 in byte 1 is bit 12 from the low end; less the start of 2 that is 10.
    EXPECT_EQ(api::GetUsedBitPos(bytes, 2, 20), 10u);
    EXPECT_EQ(api::GetUsedBitPosBe(bytes, 2, 20), 9u);  // bit 11 from the top
}

TEST(BitPrimitives, TailFree) {
    uint8_t b13[2] = {0x00, 0x10};  // bit 12
    EXPECT_EQ(api::GetTailFree(b13, 13), 0u);
    EXPECT_EQ(api::GetTailFree(b13, 12), 12u);
    uint8_t b13be[2] = {0x00, 0x08};  // bit 12 from the top
    EXPECT_EQ(api::GetTailFreeBe(b13be, 13), 0u);
    std::vector<uint8_t> zero(16, 0);
    EXPECT_EQ(api::GetTailFree(zero.data(), 100), 100u);
    EXPECT_EQ(api::GetTailFreeBe(zero.data(), 100), 100u);
    EXPECT_EQ(api::GetTailFree(zero.data(), 0), 0u);
    zero[1] = 0x01;  // bit 8: everything above it up to bit 99 is free
    EXPECT_EQ(api::GetTailFree(zero.data(), 100), 91u);
}

TEST(FindClearBits, PaddingCountsAsUsedAndIsLeftAlone) {
    uint8_t bytes[] = {0xFF, 0x1F};
    EXPECT_EQ(api::FindClearBits(bytes, 16, 0, 3, false), 13u);
    EXPECT_EQ(api::FindClearBits(bytes, 15, 0, 3, false), kNoBit);
    EXPECT_EQ(bytes[1], 0x1F);
    uint8_t be[] = {0xFF, 0xF8};
    EXPECT_EQ(api::FindClearBitsBe(be, 16, 0, 3, false), 13u);
    EXPECT_EQ(api::FindClearBitsBe(be, 15, 0, 3, false), kNoBit);
}

TEST(FindClearBits, SecondPassReachesOnlyJustPastTheHint) {
    // The only free bit is 9: for one bit the second pass sees the bytes
    // before the hint's byte, so a hint of 10 misses it.
    uint8_t a[] = {0xFF, 0xFD, 0xFF};
    EXPECT_EQ(api::FindClearBits(a, 24, 10, 1, false), kNoBit);
    EXPECT_EQ(api::FindClearBits(a, 24, 16, 1, false), 9u);
    // A hint below 8: byte 0 is always looked at.
    uint8_t b[] = {0xFB, 0xFF};
    EXPECT_EQ(api::FindClearBits(b, 16, 5, 1, false), 2u);
    EXPECT_EQ(api::FindClearBits(b, 16, 5, 1, true), kNoBit);
    // A run straddling the hint is found from below.
    std::vector<uint8_t> c(8, 0xFF);
    api::ClearBits(c.data(), 15, 12);
    // From 20 only seven free bits are left (20 to 26), so twelve need the second pass and seven
    // do not.
    EXPECT_EQ(api::FindClearBits(c.data(), 64, 20, 12, false), 15u);
    EXPECT_EQ(api::FindClearBits(c.data(), 64, 20, 12, true), kNoBit);
    EXPECT_EQ(api::FindClearBits(c.data(), 64, 20, 7, true), 20u);
}

TEST(FindClearBits, DegenerateRequests) {
    uint8_t bytes[] = {0x00, 0x00};
    EXPECT_EQ(api::FindClearBits(bytes, 16, 0, 0, false), kNoBit);
    EXPECT_EQ(api::FindClearBits(bytes, 0, 0, 1, false), kNoBit);
    EXPECT_EQ(api::FindClearBits(bytes, 16, 0, 17, false), kNoBit);
    EXPECT_EQ(api::FindClearBits(bytes, 16, 0, 16, false), 0u);
    // A hint at or past the end finds nothing there and wraps.
    EXPECT_EQ(api::FindClearBits(bytes, 16, 16, 4, false), 0u);
    EXPECT_EQ(api::FindClearBits(bytes, 16, 4000, 4, true), kNoBit);
}

TEST(BitmapStatistic, RunsAndLastUsedBit) {
    api::BitmapStat st{};
    std::vector<uint8_t> free(8, 0);
    api::GetBitmapStatistic(free.data(), 61, &st);
    EXPECT_EQ(st.FreeRuns, 1u);
    EXPECT_EQ(st.MaxFreeRun, 61u);
    EXPECT_EQ(st.MaxFreeRunStart, 0u);
    EXPECT_EQ(st.UsedBits, 0u);
    EXPECT_EQ(st.LastUsedBit, kNoBit);

    // The same struct is reused, so this also shows that old results are overwritten: 61 becomes
    // 0.
    api::GetBitmapStatistic(free.data(), 0, &st);
    EXPECT_EQ(st.FreeRuns, 0u);
    EXPECT_EQ(st.MaxFreeRun, 0u);
    EXPECT_EQ(st.LastUsedBit, kNoBit);

    // Three free runs of 3: the first of the equal runs stays.
    const uint8_t mixed[] = {0x11, 0x01};  // used 0, 4, 8
    api::GetBitmapStatistic(mixed, 12, &st);
    EXPECT_EQ(st.FreeRuns, 3u);
    EXPECT_EQ(st.MaxFreeRun, 3u);
    EXPECT_EQ(st.MaxFreeRunStart, 1u);
    EXPECT_EQ(st.UsedBits, 3u);
    EXPECT_EQ(st.LastUsedBit, 8u);
}

TEST(BitmapByteSize, WholeWordsAndTheCap) {
    EXPECT_EQ(api::BitmapByteSize(0), 0u);
    EXPECT_EQ(api::BitmapByteSize(1), 8u);
    EXPECT_EQ(api::BitmapByteSize(64), 8u);
    EXPECT_EQ(api::BitmapByteSize(65), 16u);
    EXPECT_EQ(api::BitmapByteSize(100), 16u);
    // 0xFFFFFFF8 bits are 0x1FFFFFFF bytes, which round up to the same 0x20000000 that 2^32 bits
    // fill exactly.
    EXPECT_EQ(api::BitmapByteSize(0xFFFFFFF8u), 0x20000000u);
    EXPECT_EQ(api::BitmapByteSize(uint64_t{1} << 32), 0x20000000u);
}

}  // namespace
