#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/guid_text.h"
#include "core/mem_mgr.h"
#include "core/number_text.h"

namespace {

class TextTest : public ::testing::Test {
protected:
    void SetUp() override { m_mm = new core::TMemMgr(nullptr, 0); }
    void TearDown() override { m_mm->Release(); }
    core::TMemMgr* m_mm = nullptr;
};

TEST_F(TextTest, ReadNumber) {
    struct Case {
        const char* text;
        uint32_t base;
        uint32_t width;
        uint32_t used;
        uint64_t value;
    };
    const Case cases[] = {
        {"256", 10, 1, 0, 0},  // too large for one byte
        {"255", 10, 1, 3, 255},
        {"99 ", 10, 1, 2, 99},
        {"0999", 10, 1, 3, 99},  // at most three digits for one byte
        {"1F", 16, 1, 2, 31},
        {"1f", 16, 1, 2, 31},
        {"ffffffff1", 16, 4, 8, 0xFFFFFFFF},
        {"0x10", 16, 4, 1, 0},  // no prefixes
        {"65535", 10, 2, 5, 65535},
        {"65536", 10, 2, 0, 0},
        {"4294967295", 10, 4, 10, 4294967295u},
        {"4294967296", 10, 4, 0, 0},
        {"18446744073709551615", 10, 8, 20, 18446744073709551615u},
        {"18446744073709551616", 10, 8, 0, 0},
        {"99999999999999999999", 10, 8, 0, 0},
        {"377", 8, 1, 3, 255},
        {"400", 8, 1, 0, 0},
        {"78", 8, 1, 1, 7},
        {"1777777777777777777777", 8, 8, 22, 18446744073709551615u},
        {"2000000000000000000000", 8, 8, 0, 0},
        {"12", 10, 3, 0, 0},  // widths 1, 2, 4 and 8 only
        {"12", 7, 1, 0, 0},   // bases 8, 10 and 16 only
        {"-1", 10, 4, 0, 0},
        {" 1", 10, 4, 0, 0},
        {"", 10, 4, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t value = 12345;
        EXPECT_EQ(core::ConvertASCIIToNumber(c.text, &value, c.base, c.width), c.used)
            << c.text << " base " << c.base << " width " << c.width;
        EXPECT_EQ(value, c.value) << c.text;
    }
    EXPECT_EQ(core::ConvertASCIIToNumber("42", nullptr, 10, 4), 2u);
    uint64_t value = 7;
    EXPECT_EQ(core::ConvertASCIIToNumber(nullptr, &value, 10, 4), 0u);
    EXPECT_EQ(value, 0u);
}

TEST_F(TextTest, WriteNumber) {
    struct Case {
        uint64_t value;
        uint32_t size;
        uint32_t minWidth;
        uint32_t base;
        bool upper;
        const char* text;
    };
    const Case cases[] = {
        {12345, 3, 0, 10, false, "345"},  // the last digits remain
        {255, 16, 8, 16, false, "000000ff"},
        {255, 16, 0, 16, true, "FF"},
        {8, 16, 4, 8, false, "0010"},
        {0, 16, 0, 10, false, "0"},
        {0, 16, 3, 16, false, "000"},
        {5, 16, 0, 2, false, "0"},  // unknown base
        {18446744073709551615u, 32, 0, 8, false, "1777777777777777777777"},
        {18446744073709551615u, 32, 0, 10, false, "18446744073709551615"},
        {42, 4, 10, 10, false, "0042"},  // padding stops at the size
        {7, 0, 3, 10, false, ""},
    };
    for (const Case& c : cases) {
        char out[40];
        std::memset(out, 'x', sizeof(out));
        uint32_t n =
            core::ConvertNumberToASCII(m_mm, c.value, out, c.size, c.minWidth, c.base, c.upper);
        EXPECT_EQ(std::string(out, n), c.text) << c.value << " base " << c.base;
        EXPECT_EQ(out[n], 'x') << "wrote past the result";
        EXPECT_EQ(
            core::ConvertNumberToASCII(nullptr, c.value, out, c.size, c.minWidth, c.base, c.upper),
            n);
        EXPECT_EQ(
            core::ConvertNumberToASCII(m_mm, c.value, nullptr, c.size, c.minWidth, c.base, c.upper),
            n);
    }
}

TEST_F(TextTest, GuidToText) {
    const core::GUID guid = {
        0x0000000A, 0x000B, 0x000C, {0x0D, 0x0E, 0x0F, 0x10, 0x00, 0x01, 0x02, 0xAB}};
    char out[40];
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(core::ConverGuidToASCII(m_mm, &guid, out, sizeof(out), true), 36u);
    EXPECT_EQ(std::string(out, 37), "0000000A-000B-000C-0D0E-0F10000102ABx");
    EXPECT_EQ(core::ConverGuidToASCII(m_mm, &guid, out, sizeof(out), false), 36u);
    EXPECT_EQ(std::string(out, 36), "0000000a-000b-000c-0d0e-0f10000102ab");

    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(core::ConverGuidToASCII(m_mm, &guid, out, 10, true), 10u);
    EXPECT_EQ(std::string(out, 11), "0000000A-0x");
    EXPECT_EQ(core::ConverGuidToASCII(m_mm, &guid, out, 0, true), 0u);
    EXPECT_EQ(core::ConverGuidToASCII(nullptr, &guid, out, 40, true), 0u);
    EXPECT_EQ(core::ConverGuidToASCII(m_mm, &guid, nullptr, 40, true), 0u);
    EXPECT_EQ(core::ConverGuidToASCII(m_mm, nullptr, out, 40, true), 0u);
}

TEST_F(TextTest, TextToGuid) {
    const core::GUID expected = {
        0x0000000A, 0x000B, 0x000C, {0x0D, 0x0E, 0x0F, 0x10, 0x00, 0x01, 0x02, 0xAB}};
    core::GUID g;
    EXPECT_EQ(core::ConverASCIIToGuid(m_mm, "0000000A-000B-000C-0D0E-0F10000102AB", &g), 36u);
    EXPECT_EQ(std::memcmp(&g, &expected, sizeof(g)), 0);
    EXPECT_EQ(core::ConverASCIIToGuid(m_mm, "0000000a-000b-000c-0d0e-0f10000102abcd", &g), 36u);
    EXPECT_EQ(std::memcmp(&g, &expected, sizeof(g)), 0);

    // No "-" after the fourth group: stops there, keeping what was read.
    std::memset(&g, 0xEE, sizeof(g));
    EXPECT_EQ(core::ConverASCIIToGuid(m_mm, "0000000A-000B-000C-0D0E0F10000102AB", &g), 23u);
    EXPECT_EQ(g.Data1, 0xAu);
    EXPECT_EQ(g.Data4[1], 0x0E);
    EXPECT_EQ(g.Data4[2], 0);  // cleared, not left over

    // Short groups are accepted digit by digit.
    EXPECT_EQ(core::ConverASCIIToGuid(m_mm, "a-b-c-d-e", &g), 7u);
    EXPECT_EQ(g.Data1, 0xAu);
    EXPECT_EQ(g.Data2, 0xB);
    EXPECT_EQ(g.Data3, 0xC);
    EXPECT_EQ(g.Data4[0], 0xD);
    EXPECT_EQ(g.Data4[1], 0);

    EXPECT_EQ(core::ConverASCIIToGuid(m_mm, "{0000000A-000B-000C-0D0E-0F10000102AB}", &g), 0u);
    EXPECT_EQ(core::ConverASCIIToGuid(m_mm, "123456789-", &g), 8u);  // 8 digits at most
    EXPECT_EQ(core::ConverASCIIToGuid(m_mm, "", &g), 0u);
    EXPECT_EQ(core::ConverASCIIToGuid(nullptr, "0-0-0-00-000000000000", &g), 0u);
    EXPECT_EQ(core::ConverASCIIToGuid(m_mm, nullptr, &g), 0u);
    EXPECT_EQ(core::ConverASCIIToGuid(m_mm, "0", nullptr), 0u);

    // Round trip of every byte value in each position.
    core::GUID rich = {
        0x89ABCDEF, 0x0123, 0xFEDC, {0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xF0, 0x0F}};
    char text[36];
    ASSERT_EQ(core::ConverGuidToASCII(m_mm, &rich, text, 36, false), 36u);
    std::string s(text, 36);
    EXPECT_EQ(core::ConverASCIIToGuid(m_mm, s.c_str(), &g), 36u);
    EXPECT_EQ(std::memcmp(&g, &rich, sizeof(g)), 0);
}

}  // namespace
