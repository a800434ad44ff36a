/*
 * Checks the random generator and the MD5 digest against fixed answers and against a second source
 * that must agree. The generator tests compare it with published ISAAC words, or with a twin
 * object given the same seed and drawn in step, so a draw too many or too few shifts the
 * comparisons after it. The MD5 tests feed the same message whole and in pieces, then compare
 * digests as hex text. A CMd5 goes through AddBuff calls and one GetHash, and needs ReInit before
 * the next message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/md5_digest.h"
#include "crypto/stub_random.h"
#include "enginetest/codec_test_support.h"
#include "hash/md5.h"

namespace {

// 1024 bytes is the seed size the generator reports through GetSeedSize, enough for 256 words of
// 32 bits.
std::vector<uint8_t> Seed(uint8_t fill) {
    return std::vector<uint8_t>(1024, fill);
}

// Bob Jenkins' published ISAAC results for an all-zero seed: the second
// pass (the first that randinit does not consume), in word order.
TEST(StubRandom, ReproducesTheIsaacReferenceResults) {
    const uint32_t expected[] = {0xf650e4c8, 0xe448e96d, 0x98db2fb4, 0xf5fad54f,
                                 0x433f1afb, 0xedec154a, 0xd8370487, 0x46ca4f9a,
                                 0x5de3743e, 0x88381097, 0xf1d444eb, 0x823cedb6,
                                 0x6a83e1e0, 0x4a5f6355, 0xc7442433, 0x25890e2e};
    CStubRandom r;
    auto zero = Seed(0);
    r.SetSeed(zero.data());
    EXPECT_EQ(r.unread(), 256u);
    // Uses up the batch that seeding left ready. The counter then stands at 0, and no new pass
    // runs until another word is asked for.
    for (int i = 0; i < 256; ++i) {
        r.GetRandom4();
    }
    EXPECT_EQ(r.unread(), 0u);
    // Results are served from the last word down.
    std::vector<uint32_t> pass(256);
    for (int i = 255; i >= 0; --i) {
        pass[i] = r.GetRandom4();
        if (i == 255) {
            EXPECT_EQ(r.unread(), 255u) << "the 257th draw runs one pass";
        }
    }
    // The first word drawn went to pass[255], so expected[0] is checked against the last of the
    // 256 draws.
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(pass[i], expected[i]) << i;
    }
}

TEST(StubRandom, SameSeedSameSequenceAndFreshObjectsDiffer) {
    auto seed = codec_test::RandomBytes(1024, 5);
    CStubRandom a, b;
    a.SetSeed(seed.data());
    b.SetSeed(seed.data());
    // A batch holds 256 words, so 1000 draws also compare the passes run at draws 257, 513 and
    // 769.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(a.GetRandom4(), b.GetRandom4());
    }
    // Neither object is given a seed here, so the difference has to come from construction.
    CStubRandom c, d;
    std::vector<uint32_t> sc, sd;
    for (int i = 0; i < 8; ++i) {
        sc.push_back(c.GetRandom4());
        sd.push_back(d.GetRandom4());
    }
    EXPECT_NE(sc, sd);
    EXPECT_EQ(CStubRandom().GetSeedSize(), 1024u);
}

TEST(StubRandom, DrawShapes) {
    auto seed = codec_test::RandomBytes(1024, 9);
    CStubRandom r, twin;
    r.SetSeed(seed.data());
    twin.SetSeed(seed.data());

    uint8_t buf[8];
    // The filler shows whether a 7-byte request touches the eighth byte.
    std::memset(buf, 0xEE, sizeof(buf));
    r.GetRandomBuf(buf, 0);  // draws nothing
    r.GetRandomBuf(buf, 7);  // two draws
    uint32_t first = twin.GetRandom4();
    uint32_t second = twin.GetRandom4();
    // Words are laid out low byte first. The 7 bytes take all of the first word and three bytes of
    // the second, whose top byte is dropped.
    uint8_t expected[8] = {static_cast<uint8_t>(first),        static_cast<uint8_t>(first >> 8),
                           static_cast<uint8_t>(first >> 16),  static_cast<uint8_t>(first >> 24),
                           static_cast<uint8_t>(second),       static_cast<uint8_t>(second >> 8),
                           static_cast<uint8_t>(second >> 16), 0xEE};
    EXPECT_EQ(codec_test::Hex(buf, 8), codec_test::Hex(expected, 8));

    // A single byte still costs a whole word, of which the low byte is returned.
    EXPECT_EQ(r.GetRandom1(), static_cast<uint8_t>(twin.GetRandom4()));
    uint64_t v = r.GetRandom8();
    // The low half is drawn first. Separate statements fix that order, which two calls inside one
    // expression would not.
    uint64_t low = twin.GetRandom4();
    uint64_t high = twin.GetRandom4();
    EXPECT_EQ(v, high << 32 | low);

    // OR gathers the bits seen set and AND keeps those never seen clear, hence the opposite
    // starting values. The fixed seed makes the outcome repeatable.
    uint64_t anyOne = 0, allOnes = ~uint64_t{0};
    for (int i = 0; i < 64; ++i) {
        uint64_t x = r.GetRandom8();
        anyOne |= x;
        allOnes &= x;
    }
    EXPECT_EQ(anyOne, ~uint64_t{0}) << "every bit is sometimes set";
    EXPECT_EQ(allOnes, 0u) << "every bit is sometimes clear";
    EXPECT_NE(CStubRandom::GetRandSeed(), CStubRandom::GetRandSeed());
}

// Finishes the computation in md5 as a side effect, so a second call without ReInit does not give
// the same digest.
std::string Md5Hex(CMd5& md5) {
    uint8_t out[16];
    EXPECT_EQ(md5.GetHash(out), 0u);
    return codec_test::Hex(out, 16);
}

TEST(Md5, Rfc1321SuiteAndPieces) {
    const std::pair<std::string, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    CMd5 md5;  // ready without ReInit
    for (const auto& [message, digest] : vectors) {
        md5.ReInit();
        md5.AddBuff(message.data(), static_cast<uint32_t>(message.size()));
        EXPECT_EQ(Md5Hex(md5), digest) << message;
        // Byte by byte.
        md5.ReInit();
        // The 80-digit message also crosses a 64-byte block boundary in this form.
        for (char c : message) {
            md5.AddBuff(&c, 1);
        }
        EXPECT_EQ(Md5Hex(md5), digest) << message;
    }
    // Irregular pieces against the hash engine's MD5.
    auto data = codec_test::RandomBytes(10000, 3);
    md5.ReInit();
    size_t at = 0;
    // Piece sizes run 1, 4, 13, 40, 121, 167 and stay within 1 to 197, so the loop always advances
    // and pieces both shorter and longer than a block occur.
    for (size_t piece = 1; at < data.size(); piece = piece * 3 % 197 + 1) {
        size_t n = std::min(piece, data.size() - at);
        md5.AddBuff(data.data() + at, static_cast<uint32_t>(n));
        at += n;
        // GetLast is the fill of the unfinished block: after 1 + 4 + 13 + 40 + 121 = 179 bytes it
        // is 51.
        EXPECT_EQ(md5.GetLast(), at % 64);
    }
    hash::MD5 reference;
    reference.add(data.data(), data.size());
    uint8_t want[16];
    reference.getHash(want);
    EXPECT_EQ(Md5Hex(md5), codec_test::Hex(want, 16));
}

TEST(Md5, GetHashEndsTheComputation) {
    CMd5 md5;
    md5.AddBuff("abc", 3);
    std::string once = Md5Hex(md5);
    EXPECT_EQ(once, "900150983cd24fb0d6963f7d28e17f72");
    // The second GetHash still reports success, but its digest is a different one.
    EXPECT_NE(Md5Hex(md5), once);
    md5.ReInit();
    md5.AddBuff("abc", 3);
    EXPECT_EQ(Md5Hex(md5), once);
}

}  // namespace
