// The password-field cipher through acts 372 and 374, its chained layer
// against openssl, and the archive library's scrambler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/na_pwd.h"
#include "core/api/result_codes.h"
#include "crypto/blowfish.h"
#include "crypto/engine_blowfish.h"
#include "crypto/md5_digest.h"
#include "enginetest/codec_test_support.h"
#include "entry/password_cipher.h"
#include "entry/stub1man.h"
#include "stub_entry_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codec_test::Hex;

// The act record: the text field and the direction word.
struct PwdRecord {
    char raw[4100] = {};
    PwdRecord(const std::string& text, bool encipher) {
        std::memcpy(raw, text.data(), std::min(text.size(), size_t{4096}));
        const uint32_t dir = encipher ? 1 : 0;
        std::memcpy(raw + 4096, &dir, 4);
    }
    std::string text() const { return std::string(raw, strnlen(raw, 4096)); }
};

bool LowerHex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class PasswordActs : public StubEntry {
protected:
    void SetUp() override {
        StubEntry::SetUp();
        if (!AddDisk()) {
            GTEST_SKIP() << m_why;
        }
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    }
    // Enciphers through the act; the text, or "" with the code on failure.
    uint32_t Run(uint32_t act, const std::string& in, bool encipher, std::string* out) {
        PwdRecord r(in, encipher);
        uint32_t code = stubAct(0, act, r.raw, sizeof r.raw);
        *out = r.text();
        return code;
    }
};

TEST_F(PasswordActs, EveryTextDeciphersToItsPassword) {
    struct Case {
        uint32_t act;
        std::string password;
        size_t digits;
    };
    const std::string longest(pwcipher::kMaxLongPassword, 'x');
    const Case cases[] = {
        {372, "", 16},        {372, "abcde", 16},
        {372, "abcdef", 32},  {372, "\"&<>' pass\tword", 48},
        {372, longest, 4080}, {374, "", 32},
        {374, "a", 32},       {374, "thirteen char", 32},
        {374, "\"&<>'", 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.act) + " \"" + c.password.substr(0, 20) + "\"");
        std::string once, twice, back;
        ASSERT_EQ(Run(c.act, c.password, true, &once), 0u);
        ASSERT_EQ(Run(c.act, c.password, true, &twice), 0u);
        EXPECT_EQ(once.size(), c.digits);
        EXPECT_TRUE(LowerHex(once)) << once;
        EXPECT_NE(once, twice) << "salted: two encipherings differ";
        ASSERT_EQ(Run(c.act, once, false, &back), 0u);
        EXPECT_EQ(back, c.password);
        ASSERT_EQ(Run(c.act, twice, false, &back), 0u);
        EXPECT_EQ(back, c.password);
        // Upper-case digits read the same.
        std::string upper = once;
        for (char& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        ASSERT_EQ(Run(c.act, upper, false, &back), 0u);
        EXPECT_EQ(back, c.password);
    }
}

TEST_F(PasswordActs, PasswordsTheFormCannotCarryAreRefusedUnchanged) {
    const struct {
        uint32_t act;
        std::string password;
    } cases[] = {
        {374, "fourteen chars"},                                  // would be cut to 13
        {374, "twenty characters..."},                            // idem
        {374, "caf\xc3\xa9"},                                     // bit 7 would end it
        {372, std::string(pwcipher::kMaxLongPassword + 1, 'y')},  // text past the field
        {372, "pass\xc3\xa9word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.act) + " " + std::to_string(c.password.size()));
        std::string out;
        EXPECT_EQ(Run(c.act, c.password, true, &out), api::kEngBadParam);
        EXPECT_EQ(out, c.password);
    }
}

TEST_F(PasswordActs, BadTextsAndShortRecords) {
    std::string hex16;
    ASSERT_EQ(Run(372, "abc", true, &hex16), 0u);
    std::string hex32;
    ASSERT_EQ(Run(374, "abc", true, &hex32), 0u);
    const struct {
        uint32_t act;
        std::string text;
    } cases[] = {
        {372, hex16.substr(0, 15)},  // odd
        {374, hex32.substr(0, 31)},
        {374, hex32.substr(0, 30)},
        {374, hex32 + "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.act) + " " + c.text);
        std::string out;
        EXPECT_EQ(Run(c.act, c.text, false, &out), kBioErrFailed);
        EXPECT_EQ(out, c.text) << "left as it was";
    }
    PwdRecord r("abc", true);
    EXPECT_EQ(stubAct(0, 372, r.raw, 4099), api::kEngBadOpCode);
    EXPECT_EQ(stubAct(0, 374, r.raw, 4099), api::kEngBadOpCode);
    EXPECT_EQ(stubAct(0, 372, nullptr, 4100), kBioErrFailed);
    EXPECT_EQ(r.text(), "abc");
    // A field without its NUL is no text.
    std::memset(r.raw, 'a', 4096);
    EXPECT_EQ(stubAct(0, 372, r.raw, sizeof r.raw), api::kEngBadParam);
    EXPECT_EQ(std::string(r.raw, 4096), std::string(4096, 'a'));
}

TEST(PasswordCipher, DecipherStopsAtTheFirstByteWithBit7) {
    // A block as an older writer made it: salt, "ab", a non-ASCII byte.
    uint8_t block[16] = {0x81, 0x92, 0xA3, 'a', 'b', 0xC3, 0xA9, 'z'};
    EncryptDecryptPasswordExCore(block, 8, true);
    std::string text = Hex(block, 8);
    std::vector<char> field(4096, 0);
    std::memcpy(field.data(), text.c_str(), text.size());
    ASSERT_EQ(CStubMan::EncryptDecryptPasswordEx(false, field.data()), 1u);
    EXPECT_STREQ(field.data(), "ab");
}

// Published Blowfish as a block cipher of the engine's chained layer.
class PublishedBlock final : public CBlockEncryption {
public:
    PublishedBlock() : CBlockEncryption(16) {}
    uint32_t GetAlgID() override { return 99; }
    uint32_t GetAlgFlags() override { return kModeBlock | kModeChained; }
    uint32_t GetBlockSize() override { return 8; }
    uint32_t GetKeySize() override { return 16; }
    uint32_t SetKey(const uint8_t* key) override {
        m_bf = std::make_unique<CBlowFish>(key, 16);
        return kOk;
    }
    uint32_t GetIVSize() override { return 8; }
    uint32_t EncryptBlock(const uint8_t* in, uint8_t* out) override {
        std::memcpy(out, in, 8);
        return m_bf->Encrypt(out, 8) ? kOk : kBadArgument;
    }
    uint32_t DecryptBlock(const uint8_t* in, uint8_t* out) override {
        std::memcpy(out, in, 8);
        return m_bf->Decrypt(out, 8) ? kOk : kBadArgument;
    }

private:
    std::unique_ptr<CBlowFish> m_bf;
};

Bytes KeyDigest() {
    CMd5 md5;
    md5.AddBuff(pwcipher::kKeyMaterial, 8);
    Bytes digest(16);
    md5.GetHash(digest.data());
    return digest;
}

TEST(PasswordCipher, ChainedLayerAgreesWithOpensslBfCbc) {
    // The engine's Blowfish tables are its own, so openssl checks the
    // chaining, the key digest and the IV over published Blowfish.
    if (!codec_test::HaveTool("/usr/bin/openssl") ||
        !codec_test::Run("printf 12345678 | openssl enc -bf-ecb -provider legacy -provider default"
                         " -nopad -K 00000000000000000000000000000000 > /dev/null")) {
        ORV_TOOL_MISSING("openssl enc -bf-cbc with the legacy provider is not available");
    }
    Bytes key = KeyDigest();
    codec_test::TempDir dir;
    Bytes plain(40);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<uint8_t>(i < 3 ? 0x80 + i : 'a' + i % 26);
    }
    dir.Write("in", plain.data(), plain.size());
    std::string md5hex;
    dir.Write("material", pwcipher::kKeyMaterial, 8);
    ASSERT_TRUE(codec_test::Run("openssl dgst -md5 -r '" + dir.Path("material") + "'", &md5hex));
    EXPECT_EQ(md5hex.substr(0, 32), Hex(key.data(), 16)) << "the key is the MD5 of the material";
    ASSERT_TRUE(
        codec_test::Run("openssl enc -bf-cbc -provider legacy -provider default -nopad -K " +
                        Hex(key.data(), 16) + " -iv " + Hex(pwcipher::kIV, 8) + " -in '" +
                        dir.Path("in") + "' -out '" + dir.Path("out") + "'"));
    PublishedBlock bf;
    bf.SetKey(key.data());
    bf.SetIV(pwcipher::kIV);
    Bytes ours = plain;
    ASSERT_EQ(pwcipher::Chained(bf, ours.data(), 40, true), 0u);
    EXPECT_EQ(ours, dir.Read("out"));
    PublishedBlock back;
    back.SetKey(key.data());
    back.SetIV(pwcipher::kIV);
    ASSERT_EQ(pwcipher::Chained(back, ours.data(), 40, false), 0u);
    EXPECT_EQ(ours, plain);
}

TEST(PasswordCipher, CoreIsTheEngineBlowfishChainedFromTheIV) {
    Bytes key = KeyDigest();
    Bytes plain = codec_test::RandomBytes(24, 7);
    // By hand: each block XORed with the one before (the IV first), then
    // enciphered by the engine's Blowfish.
    CBlowfish bf(16);
    bf.SetKey(key.data());
    Bytes expect(24);
    Bytes chain(pwcipher::kIV, pwcipher::kIV + 8);
    for (size_t b = 0; b < 24; b += 8) {
        uint8_t x[8];
        for (int i = 0; i < 8; ++i) {
            x[i] = plain[b + i] ^ chain[i];
        }
        bf.EncryptBlock(x, expect.data() + b);
        chain.assign(expect.begin() + b, expect.begin() + b + 8);
    }
    Bytes buf = plain;
    buf.resize(32, 0xEE);
    EncryptDecryptPasswordExCore(buf.data(), 21, true);  // 21 rounds up to 24
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 24), expect);
    EXPECT_EQ(Bytes(buf.begin() + 24, buf.end()), Bytes(8, 0xEE)) << "nothing past L";
    EncryptDecryptPasswordExCore(buf.data(), 24, false);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 24), plain);
}

TEST(PasswordScrambler, SaltKeepsItsPlaceAndKeysTheRest) {
    Bytes two = {1, 2}, three = {1, 2, 3};
    Bytes a = two, b = three;
    naEncryptPwd(a.data(), 2, 1);
    naEncryptPwd(b.data(), 3, 1);
    EXPECT_EQ(a, two);
    EXPECT_EQ(b, three);
    EXPECT_EQ(naEncryptPwd(nullptr, 16, 1), 1u);

    Bytes plain = {0x81, 0x82, 0x83, 's',  'e',  'c',  'r',  'e',
                   't',  0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96};
    Bytes one = plain;
    ASSERT_EQ(naEncryptPwd(one.data(), 16, 1), 1u);
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 3), Bytes(plain.begin(), plain.begin() + 3));
    EXPECT_NE(one, plain);
    Bytes other = plain;
    other[0] = 0x84;  // another salt, another key
    naEncryptPwd(other.data(), 16, 1);
    EXPECT_NE(Bytes(one.begin() + 3, one.end()), Bytes(other.begin() + 3, other.end()));
    ASSERT_EQ(naEncryptPwd(one.data(), 16, 0), 1u);
    EXPECT_EQ(one, plain);
}

}  // namespace
