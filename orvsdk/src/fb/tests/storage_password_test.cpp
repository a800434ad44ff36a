/*
 * Checks that a password verifier can be made and compared without revealing the password.
 * Verifiers from MakePasswordVerifier go to CheckPasswordVerifier, whose three results run through
 * the tests: 1 for a match, 0 for a well-formed verifier of another password, -1 for a text that
 * can't be parsed. The malformed cases are built from pieces of a real verifier. The remaining
 * tests cover plain comparison and wiping. No test depends on another.
 */
#include <gtest/gtest.h>

#include <string>

#include "fb/fb_backup_password.h"

namespace {

TEST(BackupPassword, VerifierMatchesOnlyItsPassword) {
    const std::string v = FB::MakePasswordVerifier("s3cret pass");
    ASSERT_FALSE(v.empty());
    EXPECT_TRUE(FB::IsPasswordVerifier(v));
    EXPECT_EQ(FB::CheckPasswordVerifier(v, "s3cret pass"), 1);
    // Near misses: empty, one character short, a trailing space and a different case, so neither
    // trimming nor case folding can slip in.
    for (const char* wrong : {"", "s3cret pas", "s3cret pass ", "S3cret pass", "x"})
        EXPECT_EQ(FB::CheckPasswordVerifier(v, wrong), 0) << wrong;
    // The stored text carries neither the password nor its bytes as hex.
    EXPECT_EQ(v.find("s3cret"), std::string::npos);
    EXPECT_EQ(v.find("7333637265"), std::string::npos);
}

TEST(BackupPassword, SaltMakesEveryVerifierDifferent) {
    const std::string a = FB::MakePasswordVerifier("same");
    const std::string b = FB::MakePasswordVerifier("same");
    EXPECT_NE(a, b);
    EXPECT_EQ(FB::CheckPasswordVerifier(a, "same"), 1);
    EXPECT_EQ(FB::CheckPasswordVerifier(b, "same"), 1);
}

TEST(BackupPassword, MalformedVerifiersAreNoMatch) {
    const std::string good = FB::MakePasswordVerifier("pw");
    // The prefix "pbkdf2-sha256:" is 14 characters long, so the search starts behind its colon and
    // finds the one after the iteration count. The tail keeps that colon, the salt and the key.
    const std::string tail = good.substr(good.find(':', 14));
    // 32 hex digits stand for 16 bytes; the key below has 64 digits for 32 bytes.
    const std::string salt = std::string(32, '0');
    const std::string key = std::string(64, '0');
    const struct {
        std::string text;
        int want;
    } cases[] = {
        {"", -1},
        {"0011223344556677", -1},  // not a verifier at all
        {"pbkdf2-sha256:", -1},
        {"pbkdf2-sha256:0" + tail, -1},         // no iterations
        {"pbkdf2-sha256:99999999" + tail, -1},  // beyond the cap
        {"pbkdf2-sha256:1x" + tail, -1},
        {"pbkdf2-sha256:1000:" + salt, -1},  // no key
        {"pbkdf2-sha256:1000:" + salt.substr(2) + ":" + key, -1},
        {"pbkdf2-sha256:1000:" + salt + ":" + key.substr(1) + "g", -1},
        {"pbkdf2-sha256:1000:" + salt + ":" + key, 0},  // well formed, wrong key
    };
    for (const auto& c : cases)
        EXPECT_EQ(FB::CheckPasswordVerifier(c.text, "pw"), c.want) << c.text;
}

TEST(BackupPassword, SamePasswordComparesWholeTexts) {
    EXPECT_TRUE(FB::SamePassword("", ""));
    EXPECT_TRUE(FB::SamePassword("abc", "abc"));
    EXPECT_FALSE(FB::SamePassword("abc", "abcd"));
    EXPECT_FALSE(FB::SamePassword("abcd", "abc"));
    EXPECT_FALSE(FB::SamePassword("abc", "abd"));
    // The length is given explicitly so that the zero byte and the b after it belong to the text;
    // a comparison stopping at the zero would call the two equal.
    EXPECT_FALSE(FB::SamePassword(std::string("a\0b", 3), "a"));
}

TEST(BackupPassword, WipeEmptiesTheText) {
    std::string s = "password";
    FB::WipeString(s);
    EXPECT_TRUE(s.empty());
}

}  // namespace
