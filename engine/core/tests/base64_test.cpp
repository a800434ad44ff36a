#include "core/base64.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "testing/tools.h"

namespace {

std::string Encode(const std::string& bytes) {
    uint32_t n = core::ConvertToBase64(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    std::string text(n, '\0');
    EXPECT_EQ(core::ConvertToBase64(bytes.data(), static_cast<uint32_t>(bytes.size()), text.data()),
              n);
    return text;
}

class Base64Test : public ::testing::Test {
protected:
    void SetUp() override { m_mm = new core::TMemMgr(nullptr, 0); }
    void TearDown() override { m_mm->Release(); }

    std::string Decode(const std::string& text) {
        uint32_t n = core::ConvertFromBase64(m_mm, text.c_str(), nullptr);
        std::string bytes(n, '\0');
        EXPECT_EQ(core::ConvertFromBase64(m_mm, text.c_str(), bytes.data()), n);
        return bytes;
    }

    core::TMemMgr* m_mm = nullptr;
};

TEST_F(Base64Test, EncodesWithPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"hello", "aGVsbG8="}};
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(Encode(bytes), text);
    }
    std::string high("\xff\xfe\xfd\x00\x3e\x3f", 6);
    EXPECT_EQ(Encode(high), "//79AD4/");
    EXPECT_EQ(core::ConvertToBase64(nullptr, 3, nullptr), 0u);
    char out[8] = "xxxxxxx";
    EXPECT_EQ(core::ConvertToBase64("abc", 0, out), 0u);
    EXPECT_EQ(out[0], 'x');
}

TEST_F(Base64Test, TextTooLongFor32BitsIsRefused) {
    // Only the count is asked for; nothing of the data is read.
    char byte = 0;
    EXPECT_EQ(core::ConvertToBase64(&byte, 3221225469u, nullptr), 4294967292u);
    EXPECT_EQ(core::ConvertToBase64(&byte, 3221225470u, nullptr), 0u);
}

TEST_F(Base64Test, DecodeStopsAtTheFirstShortGroup) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    const Case cases[] = {
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},   // padding is optional
        {"YWJj\nZGVm", "abc"},  // a line break ends the text
        {"T", ""},              // one character yields nothing
        {"TQ", "M"},
        {"TWE=garbage", "Ma"},  // nothing after padding counts
        {"TWFu====TWFu", "Man"},
        {"TWFuTQ", "ManM"},
        {"", ""},
        {"!!!!", ""},  // bad input: nothing decoded
        {"TW!u", "M"},
        {"//79AD4/", std::string("\xff\xfe\xfd\x00\x3e\x3f", 6)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(c.text), c.bytes) << '"' << c.text << '"';
    }
    char out[4];
    EXPECT_EQ(core::ConvertFromBase64(nullptr, "TWFu", out), 0u);
    EXPECT_EQ(core::ConvertFromBase64(m_mm, nullptr, out), 0u);
}

// The decoder must not read past the terminator of an unpadded text.
TEST_F(Base64Test, DecodeReadsNoFurtherThanTheTerminator) {
    for (const char* text : {"T", "TW", "TWE", "TWFuT"}) {
        size_t n = std::char_traits<char>::length(text) + 1;
        std::vector<char> exact(text, text + n);  // heap block of exactly this size
        char out[8];
        core::ConvertFromBase64(m_mm, exact.data(), out);
    }
}

// coreutils' base64 checks both directions on random data.
TEST_F(Base64Test, AgreesWithCoreutils) {
    ORV_REQUIRE_TOOL("base64");
    plat::testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string& dir = tmp.path();

    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 100; ++n) {
        lengths.push_back(n);
    }
    for (size_t n : {1024u, 3000u, 4097u, 8191u}) {
        lengths.push_back(n);
    }
    std::mt19937 rng(20240611);
    std::vector<std::string> data;
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::string bytes(lengths[i], '\0');
        for (char& c : bytes) {
            c = static_cast<char>(rng());
        }
        data.push_back(bytes);
        std::string base = dir + "/" + std::to_string(i);
        ASSERT_TRUE(plat::testing::WriteFile(base + ".bin", bytes));
        ASSERT_TRUE(plat::testing::WriteFile(base + ".ours", Encode(bytes)));
    }
    std::string script = "cd '" + dir + "' && for i in $(seq 0 " +
                         std::to_string(lengths.size() - 1) +
                         "); do base64 -w0 $i.bin > $i.tool && base64 -d $i.ours > $i.back || "
                         "exit 1; done";
    std::string out;
    ASSERT_EQ(plat::testing::RunShell(script, &out), 0) << out;

    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(lengths[i]);
        std::string base = dir + "/" + std::to_string(i);
        std::string toolText = plat::testing::ReadFile(base + ".tool");
        EXPECT_EQ(Encode(data[i]), toolText);
        EXPECT_EQ(Decode(toolText), data[i]);
        EXPECT_EQ(plat::testing::ReadFile(base + ".back"), data[i]);
    }
}

}  // namespace
