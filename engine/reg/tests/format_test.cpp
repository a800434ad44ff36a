/*
 * Pins the on-disk rules for hive names and headers with fixed numbers: the header checksum, case
 * folding, name order, the lh hash and lf hint, and the choice between 8-bit and UTF-16 storage.
 * The tests share no state. Hashing and comparing names both ignore case, so the folding tests
 * underpin the name tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "reg/hive_format.h"

namespace reg {
namespace {

// The length is a count of characters, not bytes, and the Name points at the caller's string,
// which must outlive it.
Name N8(const char* s) {
    return Name{reinterpret_cast<const uint8_t*>(s), false, uint32_t(strlen(s))};
}

TEST(HiveFormat, ChecksumFoldsZeroAndAllOnes) {
    uint8_t h[512] = {};
    EXPECT_EQ(HeaderChecksum(h), 1u);
    // The words are combined by XOR: 0xFFFFFFFF ^ 0x0F0F0F0F gives 0xF0F0F0F0. The results 0 and
    // 0xFFFFFFFF are replaced by 1 and 0xFFFFFFFE.
    base::StoreLe32(h, 0xFFFFFFFF);
    EXPECT_EQ(HeaderChecksum(h), 0xFFFFFFFEu);
    base::StoreLe32(h + 4, 0x0F0F0F0F);
    EXPECT_EQ(HeaderChecksum(h), 0xF0F0F0F0u);
    // The checksum word itself is outside the sum.
    base::StoreLe32(h + 508, 0x12345678);
    EXPECT_EQ(HeaderChecksum(h), 0xF0F0F0F0u);
}

TEST(HiveFormat, CaseFoldingHasExactly636Points) {
    uint32_t changed = 0;
    // The counter is 32 bits wide because a 16-bit one would wrap before reaching 0x10000 and
    // never end the loop.
    for (uint32_t c = 0; c < 0x10000; ++c) {
        uint16_t f = FoldChar(uint16_t(c));
        if (f != c) {
            ++changed;
            uint32_t block = c >> 8;
            EXPECT_TRUE(block <= 5 || block == 0x1E || block == 0x1F || block == 0x21 ||
                        block == 0x24 || block == 0xFF)
                << std::hex << c;
        }
    }
    EXPECT_EQ(changed, 636u);
    EXPECT_EQ(FoldedCount(), 636u);
}

TEST(HiveFormat, CaseFoldingPoints) {
    struct Case {
        uint16_t in, out;
    } cases[] = {
        {'a', 'A'},       {'z', 'Z'},       {'A', 'A'},       {0x00E9, 0x00C9}, {0x00F7, 0x00F7},
        {0x00FF, 0x0178}, {0x00B5, 0x00B5}, {0x0131, 0x0131}, {0x017F, 0x017F}, {0x01C5, 0x01C5},
        {0x01C8, 0x01C8}, {0x01CB, 0x01CB}, {0x01F2, 0x01F2}, {0x01C6, 0x01C4}, {0x01DD, 0x018E},
        {0x0101, 0x0100}, {0x0102, 0x0102}, {0x012F, 0x012E}, {0x0259, 0x018F}, {0x0292, 0x01B7},
        {0x03C2, 0x03A3}, {0x03AC, 0x0386}, {0x03CC, 0x038C}, {0x0430, 0x0410}, {0x0451, 0x0401},
        {0x045D, 0x045D}, {0x0561, 0x0531}, {0x1F51, 0x1F59}, {0x1F52, 0x1F52}, {0x1FE5, 0x1FEC},
        {0x1F70, 0x1FBA}, {0x1F78, 0x1FF8}, {0x2170, 0x2160}, {0x24E9, 0x24CF}, {0xFF41, 0xFF21},
        {0xFF5B, 0xFF5B}, {0x1E95, 0x1E94}, {0x1E96, 0x1E96}, {0x1EF9, 0x1EF8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FoldChar(c.in), c.out) << std::hex << c.in;
    }
}

TEST(HiveFormat, NamesHashesAndHints) {
    EXPECT_EQ(LhHash(N8("a")), 65u);
    // Each step multiplies by 37 and adds the folded character: 65 * 37 + 66 = 2471.
    EXPECT_EQ(LhHash(N8("ab")), 2471u);
    EXPECT_EQ(LhHash(N8("AB")), 2471u);
    const uint8_t e1[] = {0xE9, 'a'};
    const uint8_t e2[] = {0xC9, 'A'};
    EXPECT_EQ(CompareNames(Name{e1, false, 2}, Name{e2, false, 2}), 0);
    // Little-endian 0x0131, which folds to itself and so must not match "I".
    const uint8_t dotless[] = {0x31, 0x01};
    EXPECT_NE(CompareNames(Name{dotless, true, 1}, N8("I")), 0);
    EXPECT_LT(CompareNames(N8("ab"), N8("abc")), 0);
    EXPECT_GT(CompareNames(N8("b"), N8("A")), 0);

    // UTF-16 within 8 bits is stored compressed.
    const uint8_t wide[] = {'K', 0, 0xE9, 0, 'y', 0};
    Name w{wide, true, 3};
    EXPECT_TRUE(FitsCompressed(w));
    uint8_t out[16];
    EXPECT_EQ(StoreName(w, out), 3u);
    EXPECT_EQ(out[1], 0xE9);
    // A character above 255 keeps UTF-16 and cuts the lf hint.
    const uint8_t cyr[] = {'a', 0, 'b', 0, 0x14, 0x04, 'c', 0};
    Name c{cyr, true, 4};
    EXPECT_FALSE(FitsCompressed(c));
    EXPECT_EQ(StoreName(c, out), 8u);
    uint8_t hint[4];
    LfHint(c, hint);
    // The hint stops at 0x0414 and stays zero from there; the later 'c' is not picked up.
    EXPECT_EQ(0, memcmp(hint, "ab\0\0", 4));
    LfHint(N8("xyzzy"), hint);
    EXPECT_EQ(0, memcmp(hint, "xyzz", 4));
}

}  // namespace
}  // namespace reg
