// The engine's Blowfish over CBlockEncryption, and published Blowfish.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/blowfish.h"
#include "crypto/engine_blowfish.h"
#include "enginetest/codec_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codec_test::FromHex;
using codec_test::Hex;

// Blowfish lives in OpenSSL's legacy provider. Once a provider is named on the command line the
// default one is no longer loaded by itself, so both are listed.
const std::string kLegacy = "-provider legacy -provider default";

// Tries the real command on one block instead of asking for a version, since an installed openssl
// may still lack the legacy provider. The eight characters from printf are exactly one block, as
// -nopad needs.
bool OpensslBlowfishWorks() {
    return codec_test::HaveTool("/usr/bin/openssl") &&
           codec_test::Run("printf 12345678 | openssl enc -bf-ecb " + kLegacy +
                           " -nopad -K 00000000000000000000000000000000 > /dev/null");
}

TEST(PublishedBlowfish, TestVectors) {
    // Eric Young's vectors: key, plaintext, ciphertext.
    const char* vectors[][3] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    };
    for (const auto& v : vectors) {
        Bytes key = FromHex(v[0]);
        Bytes block = FromHex(v[1]);
        // The same vector goes through both interfaces below, bytes and word pairs, which ties the
        // byte order of one to the other.
        CBlowFish bf(key.data(), key.size());
        ASSERT_TRUE(bf.Encrypt(block.data(), 8));
        EXPECT_EQ(Hex(block.data(), 8), v[2]) << v[0];
        ASSERT_TRUE(bf.Decrypt(block.data(), 8));
        EXPECT_EQ(Hex(block.data(), 8), v[1]);
        // The block form: two big-endian words.
        auto word = [](const Bytes& b, int at) {
            // Each byte is widened to uint32_t before the shift; as a promoted int, a byte of 0x80
            // or more shifted by 24 would not fit. The text 0123456789abcdef gives the words
            // 0x01234567 and 0x89abcdef.
            return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
                   b[at + 3];
        };
        Bytes plain = FromHex(v[1]), cipher = FromHex(v[2]);
        SBlock b(word(plain, 0), word(plain, 4));
        // This overload works in place: the result replaces the two halves of the block.
        bf.Encrypt(b);
        EXPECT_EQ(b.m_uil, word(cipher, 0));
        EXPECT_EQ(b.m_uir, word(cipher, 4));
        bf.Decrypt(b);
        EXPECT_EQ(b.m_uil, word(plain, 0));
        EXPECT_EQ(b.m_uir, word(plain, 4));
    }
    // The first P word and the first and last S words: a table that is shifted or cut short fails
    // at one of its ends.
    EXPECT_EQ(CBlowFish::scm_auiInitP[0], 0x243F6A88u);
    EXPECT_EQ(CBlowFish::scm_auiInitS[0][0], 0xD1310BA6u);
    EXPECT_EQ(CBlowFish::scm_auiInitS[3][255], 0x3AC372E6u);
}

TEST(PublishedBlowfish, ModesEqualOpenssl) {
    if (!OpensslBlowfishWorks()) {
        ORV_TOOL_MISSING("openssl enc -bf-ecb with the legacy provider is not available");
    }
    codec_test::TempDir dir;
    // 16 bytes is the key length openssl uses for its bf ciphers unless told otherwise, so both
    // sides run the same key schedule.
    Bytes key = codec_test::RandomBytes(16, 1);
    Bytes chainBytes = FromHex("0011223344556677");
    // The same eight bytes as chainBytes, written as two big-endian words. If one is changed the
    // other must follow, or only the ECB case will still match.
    SBlock chain(0x00112233, 0x44556677);
    Bytes data = codec_test::RandomBytes(8 * 40, 2);
    dir.Write("in", data.data(), data.size());
    const std::pair<int, std::string> modes[] = {
        {CBlowFish::ECB, "-bf-ecb"},
        {CBlowFish::CBC, "-bf-cbc -iv " + Hex(chainBytes.data(), 8)},
        {CBlowFish::CFB, "-bf-cfb -iv " + Hex(chainBytes.data(), 8)},
    };
    for (const auto& [mode, args] : modes) {
        ASSERT_TRUE(codec_test::Run("openssl enc " + args + " " + kLegacy + " -nopad -K " +
                                    Hex(key.data(), 16) + " -in '" + dir.Path("in") + "' -out '" +
                                    dir.Path("out") + "'"));
        CBlowFish bf(key.data(), key.size(), chain);
        Bytes out(data.size());
        // The first call writes to a separate buffer and the next ones work in place, so each mode
        // goes through both overloads.
        ASSERT_TRUE(bf.Encrypt(data.data(), out.data(), data.size(), mode));
        EXPECT_EQ(out, dir.Read("out")) << args;
        // The chain is local to a call: the same output again, and back.
        Bytes again = data;
        ASSERT_TRUE(bf.Encrypt(again.data(), again.size(), mode));
        EXPECT_EQ(again, out);
        ASSERT_TRUE(bf.Decrypt(again.data(), again.size(), mode));
        EXPECT_EQ(again, data);
    }
}

TEST(PublishedBlowfish, BadLengthsWriteNothing) {
    Bytes key = FromHex("0123456789abcdef");
    CBlowFish bf(key.data(), key.size());
    Bytes buf = codec_test::RandomBytes(16, 3);
    Bytes before = buf;
    // 12 is not a multiple of the 8-byte block and 0 is no data at all; both are refused before
    // the buffer is touched.
    EXPECT_FALSE(bf.Encrypt(buf.data(), 12, CBlowFish::CBC));
    EXPECT_FALSE(bf.Decrypt(buf.data(), 0));
    EXPECT_EQ(buf, before);
    // Key lengths above 56 count as 56.
    Bytes longKey = codec_test::RandomBytes(60, 4);
    // The two keys share their first 56 bytes, and only `a` is given the last four, so equal
    // output means that those were ignored.
    CBlowFish a(longKey.data(), 60), b(longKey.data(), 56);
    Bytes x = before, y = before;
    a.Encrypt(x.data(), 16);
    b.Encrypt(y.data(), 16);
    EXPECT_EQ(x, y);
}

class EngineBlowfish : public testing::Test {
protected:
    static Bytes Key16() { return FromHex("000102030405060708090a0b0c0d0e0f"); }
    // Tests call SetIV(Iv().data()), and that temporary is gone at the end of the statement, so
    // the cipher has to take its own copy of the bytes during the call.
    static Bytes Iv() { return FromHex("f0e1d2c3b4a59687"); }
};

TEST_F(EngineBlowfish, Shape) {
    // A key size out of range is moved to the nearest limit, not refused: 0 becomes 1 and 60
    // becomes 56.
    EXPECT_EQ(CBlowfish(0).GetKeySize(), 1u);
    EXPECT_EQ(CBlowfish(60).GetKeySize(), 56u);
    CBlowfish bf(16);
    EXPECT_EQ(bf.GetKeySize(), 16u);
    EXPECT_EQ(bf.GetAlgID(), 1u);
    EXPECT_EQ(bf.GetAlgFlags(), 5u);
    EXPECT_EQ(bf.GetBlockSize(), 8u);
    EXPECT_EQ(bf.GetIVSize(), bf.GetBlockSize());
    Bytes k1(16), k2(16);
    // In this interface 0 means success. Two random 16-byte keys are equal by chance only once in
    // 2^128 tries.
    EXPECT_EQ(bf.GenerateKey(k1.data()), 0u);
    EXPECT_EQ(bf.GenerateKey(k2.data()), 0u);
    EXPECT_NE(k1, k2);
}

// Records enciphered by the engine depend on the built-in tables and on the
// byte order of the key schedule: these values must never change.
TEST_F(EngineBlowfish, PinnedCiphertext) {
    CBlowfish bf(16);
    Bytes key = Key16();
    ASSERT_EQ(bf.SetKey(key.data()), 0u);
    Bytes block(8, 0);
    // EncryptBlock is the bare cipher: it works before any IV is set and takes no part in
    // chaining.
    ASSERT_EQ(bf.EncryptBlock(block.data()), 0u);
    EXPECT_EQ(Hex(block.data(), 8), "6408f574adf622c3");
    ASSERT_EQ(bf.SetIV(Iv().data()), 0u);
    Bytes text = Bytes(32, 0x41);
    // No SetMode call is made, so this also pins the default mode. The four plaintext blocks are
    // equal and the four ciphertext blocks are not, which is the chaining at work.
    ASSERT_EQ(bf.Encrypt(text.data(), 32), 0u);
    EXPECT_EQ(Hex(text.data(), 32),
              "c6bd87827b44422ae87fc8308ab94080d124c79e66d6e8d2440fce467966784a");
}

TEST_F(EngineBlowfish, KeyScheduleDiffersFromPublishedBlowfish) {
    // With the published tables the engine's schedule, which stores the
    // enciphered blocks byte-reversed, gives another cipher.
    Bytes tables(CBlowfish::kTableBytes);
    // SetSBox takes one flat buffer: first the 18 P words, 72 bytes, and then the four S tables of
    // 256 words each, 4 * 256 * 4 = 4096 bytes.
    std::memcpy(tables.data(), CBlowFish::scm_auiInitP, 72);
    std::memcpy(tables.data() + 72, CBlowFish::scm_auiInitS, 4096);
    CBlowfish engine(16);
    // The tables are the starting point of the key schedule, so they have to be in place before
    // SetKey.
    ASSERT_EQ(engine.SetSBox(tables.data()), 0u);
    Bytes key = Key16();
    engine.SetKey(key.data());
    Bytes a(8, 0);
    engine.EncryptBlock(a.data());
    CBlowFish published(key.data(), 16);
    Bytes b(8, 0);
    published.Encrypt(b.data(), 8);
    // Tables and key are the same on both sides, which leaves the schedule as the only source of
    // the difference.
    EXPECT_NE(a, b);
    // Back to the built-in tables at the next SetKey.
    ASSERT_EQ(engine.SetSBox(nullptr), 0u);
    engine.SetKey(key.data());
    CBlowfish builtIn(16);
    builtIn.SetKey(key.data());
    Bytes c(8, 0), d(8, 0);
    engine.EncryptBlock(c.data());
    builtIn.EncryptBlock(d.data());
    EXPECT_EQ(c, d);
    // Guards the check above: the built-in tables must give something other than the published
    // ones, or the switch back would prove nothing.
    EXPECT_NE(c, a);
}

TEST_F(EngineBlowfish, ChainedCallsStayInStep) {
    Bytes key = Key16();
    Bytes data = codec_test::RandomBytes(32, 5);
    CBlowfish whole(16), halves(16);
    whole.SetKey(key.data());
    halves.SetKey(key.data());
    // A key alone is not enough in the default chained mode. The call is refused until SetIV has
    // been called, and the same object works normally after that.
    EXPECT_EQ(whole.Encrypt(data.data(), Bytes(32).data(), 32), CBlockEncryption::kNoIV);
    whole.SetIV(Iv().data());
    halves.SetIV(Iv().data());
    Bytes one(32), two(32);
    ASSERT_EQ(whole.Encrypt(data.data(), one.data(), 32), 0u);
    ASSERT_EQ(halves.Encrypt(data.data(), two.data(), 16), 0u);
    // SetIV is not called in between. The second half matches only if the first call left its last
    // ciphertext block behind as the IV.
    ASSERT_EQ(halves.Encrypt(data.data() + 16, two.data() + 16, 16), 0u);
    EXPECT_EQ(one, two);
    EXPECT_EQ(Hex(whole.GetIV(), 8), Hex(one.data() + 24, 8)) << "the IV is the last block";

    CBlowfish reader(16);
    reader.SetKey(key.data());
    reader.SetIV(Iv().data());
    // Decrypting in place overwrites the ciphertext block that the next one is chained to, so the
    // cipher has to save it first, also across the two calls.
    Bytes back = one;  // in place, in two calls
    ASSERT_EQ(reader.Decrypt(back.data(), 16), 0u);
    ASSERT_EQ(reader.Decrypt(back.data() + 16, 16), 0u);
    EXPECT_EQ(back, data);
}

TEST_F(EngineBlowfish, ModesAndTails) {
    Bytes key = Key16();
    CBlowfish bf(16);
    bf.SetKey(key.data());
    Bytes data = codec_test::RandomBytes(40, 6);

    // Block by block.
    bf.SetMode(CBlockEncryption::kModeBlock);
    Bytes enc(40), dec(40);
    // No IV has been set on this object: block mode does not need one.
    ASSERT_EQ(bf.Encrypt(data.data(), enc.data(), 40), 0u);
    Bytes same(16, 0x33);
    // Two equal plaintext blocks in one call must give two equal ciphertext blocks.
    ASSERT_EQ(bf.Encrypt(same.data(), 16), 0u);
    EXPECT_EQ(Bytes(same.begin(), same.begin() + 8), Bytes(same.begin() + 8, same.end()))
        << "no chaining";
    ASSERT_EQ(bf.Decrypt(enc.data(), dec.data(), 40), 0u);
    EXPECT_EQ(dec, data);
    Bytes partial(13, 0x77);
    // 13 bytes are one block and five more. Block mode refuses the whole call and does not
    // encipher the first eight.
    EXPECT_EQ(bf.Encrypt(partial.data(), 13), CBlockEncryption::kBadLength);
    EXPECT_EQ(partial, Bytes(13, 0x77)) << "nothing written";
    // A mode the cipher does not have.
    bf.SetMode(2);
    // The unknown mode is reported by Encrypt and Decrypt; the test does not look at what SetMode
    // returns.
    EXPECT_EQ(bf.Encrypt(data.data(), enc.data(), 40), CBlockEncryption::kBadMode);
    EXPECT_EQ(bf.Decrypt(data.data(), enc.data(), 40), CBlockEncryption::kBadMode);

    // Chained with a trailing partial block: it deciphers again.
    bf.SetMode(CBlockEncryption::kModeChained);
    // 3 is less than one block, 13 is one block and five bytes, and 21 is two blocks and five
    // bytes.
    for (uint32_t n : {3u, 13u, 21u}) {
        CBlowfish writer(16), reader(16);
        writer.SetKey(key.data());
        reader.SetKey(key.data());
        writer.SetIV(Iv().data());
        reader.SetIV(Iv().data());
        Bytes buf(data.begin(), data.begin() + n);
        // The ciphertext is as long as the text: the buffer holds exactly n bytes, so there is no
        // room for padding.
        ASSERT_EQ(writer.Encrypt(buf.data(), n), 0u);
        EXPECT_NE(buf, Bytes(data.begin(), data.begin() + n));
        ASSERT_EQ(reader.Decrypt(buf.data(), n), 0u);
        EXPECT_EQ(buf, Bytes(data.begin(), data.begin() + n)) << n;
        // After the tail both sides must hold the same IV, or a further call would no longer
        // decipher.
        EXPECT_EQ(Hex(writer.GetIV(), 8), Hex(reader.GetIV(), 8));
    }
    EXPECT_EQ(bf.SetIV(nullptr), CBlockEncryption::kBadArgument);
}

}  // namespace
