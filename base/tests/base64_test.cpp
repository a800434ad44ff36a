/*
 * Checks the Base64 encoder, length function, strict decoder and incremental decoder against fixed
 * texts and the base64 tool. Encoder and decoder are each held against a text from outside, since
 * a round trip alone would not show an error that both share.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

TEST(Base64, KnownTextsAndTheirPadding) {
    // The last case passes its length because it holds a zero byte, and its text uses the
    // character for 63.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {"hello", "aGVsbG8="},
        {std::string("\xff\xfe\xfd\x00\x3e\x3f", 6), "//79AD4/"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base::Base64Encode(bytes.data(), bytes.size()), text);
        EXPECT_EQ(base::Base64Length(bytes.size()), text.size());
        std::vector<uint8_t> back;
        ASSERT_TRUE(base::Base64Decode(text, &back)) << text;
        EXPECT_EQ(std::string(back.begin(), back.end()), bytes);
    }
}

// Lengths 0 to 70 (every padding at many sizes): our text is coreutils'
// base64 text, and that text decodes back to the bytes.
TEST(Base64, EqualsCoreutilsBothWays) {
    BASE_NEED_TOOL("/usr/bin/base64");
    const std::vector<uint8_t> data = base_test::RandomBytes(70, 3);
    for (size_t n = 0; n <= data.size(); ++n) {
        base_test::TempFile file(data.data(), n);
        std::string tool;
        // -w0 turns off line wrapping and the closing newline, so the output compares as it is. 70
        // bytes make 96 characters, more than the default line of 76.
        ASSERT_TRUE(base_test::Run("/usr/bin/base64 -w0 " + file.path(), &tool));
        EXPECT_EQ(base::Base64Encode(data.data(), n), tool) << n;

        std::vector<uint8_t> back;
        ASSERT_TRUE(base::Base64Decode(tool, &back)) << tool;
        EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + n)) << n;
    }
}

TEST(Base64, StrictDecodingRefusesMalformedText) {
    // Missing, surplus and misplaced padding, white space, and the two characters of the URL
    // alphabet that differ.
    for (const char* text : {"T", "TQ", "TQ=", "TQ===", "====", "TQ=A", "T===", "TW E", "TWE=\n",
                             "TW-u", "TW_u", "TWFu=", "=TWF"}) {
        std::vector<uint8_t> out;
        EXPECT_FALSE(base::Base64Decode(text, &out)) << text;
    }
}

TEST(Base64, ValuesAndTheIncrementalDecoder) {
    EXPECT_EQ(base::Base64Value('A'), 0);
    EXPECT_EQ(base::Base64Value('z'), 51);
    EXPECT_EQ(base::Base64Value('9'), 61);
    EXPECT_EQ(base::Base64Value('+'), 62);
    EXPECT_EQ(base::Base64Value('/'), 63);
    // The last character is negative where char is signed, so the lookup is also tried outside 0
    // to 127.
    for (char c : {'=', '-', '_', ' ', '\n', '\0', '\x80'}) {
        EXPECT_EQ(base::Base64Value(c), -1) << int(c);
    }
    // "TWFu" completes bytes after its second, third and fourth values.
    base::Base64Bits bits;
    std::string out;
    std::vector<bool> completed;
    for (char c : std::string("TWFu")) {
        uint8_t byte = 0;
        completed.push_back(bits.Add(base::Base64Value(c), &byte));
        if (completed.back()) {
            out.push_back(char(byte));
        }
    }
    EXPECT_EQ(out, "Man");
    // Each value brings 6 bits: 6 make no byte, 12 make one and leave 4, 10 make one and leave 2,
    // and 8 make the last and leave none.
    EXPECT_EQ(completed, (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(bits.pending(), 0);
}

}  // namespace
