// The archive's stream codings: run-length and LZRW3, each decoder bounded
// by its destination.
#include "archive/arc_compress.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the low byte of each 32-bit draw. The same n and seed give the same bytes on every run, so
// a failure can be repeated.
Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) {
        x = uint8_t(rng());
    }
    return b;
}

// Appends whole words until at least n bytes are there, then cuts to exactly n, so the last word
// may be incomplete. The seed is fixed, which makes a shorter text a prefix of a longer one.
Bytes Text(size_t n) {
    static const char* words[] = {"sector ", "archive ", "block ",  "the ",
                                  "of ",     "part\n",   "bitmap ", "zero "};
    std::mt19937 rng(7);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % 8];
        b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    }
    b.resize(n);
    return b;
}

// Zeros with islands of text and random bytes, as a file system looks.
Bytes Mixed(size_t n) {
    Bytes b(n, 0);
    // The islands cannot overlap: text runs from n/4 to about 7n/12 and the random tail begins
    // near 4n/5, so zeros remain before the text and between the two.
    Bytes t = Text(n / 3);
    Bytes r = Random(n / 5, 3);
    std::copy(t.begin(), t.end(), b.begin() + n / 4);
    std::copy(r.begin(), r.end(), b.end() - r.size());
    return b;
}

TEST(ArcRle, RunTokensAtTheirLimits) {
    struct Case {
        const char* what;
        Bytes in;
        Bytes code;  // empty: stored as it is
    };
    Bytes run255(255, 0xAA);
    Bytes run256(256, 0xAA);
    Bytes run510(510, 0x00);
    Bytes mixed = {1, 1, 1, 2, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    // A pair of equal bytes is followed by the run's full length, the pair included, while a lone
    // byte stands for itself: 1, 1, 1 becomes {1, 1, 3}. As tokens the two stored cases would take
    // 6 bytes each, for inputs of 5 and 6, so nothing would be gained.
    const Case cases[] = {
        {"255 equal bytes are one token", run255, {0xAA, 0xAA, 255}},
        {"256 are a run of 255 and a single byte", run256, {0xAA, 0xAA, 255, 0xAA}},
        {"510 are two full runs", run510, {0, 0, 255, 0, 0, 255}},
        {"singles between runs", mixed, {1, 1, 3, 2, 3, 3, 2, 4, 4, 10}},
        {"a code as long as the input is stored", {1, 2, 3, 4, 4}, {}},
        {"no two equal neighbours: stored", {1, 2, 3, 4, 5, 6}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The encoder gets only as much room as the input takes, so it must stay within that even
        // where the tokens would need more.
        Bytes out(c.in.size());
        uint32_t n = arc::RleEncode(c.in.data(), uint32_t(c.in.size()), out.data());
        // A length of 0 means stored; out then becomes empty and equals the empty code in the
        // table.
        out.resize(n);
        EXPECT_EQ(out, c.code);
        if (n != 0) {
            Bytes back(c.in.size());
            uint32_t got = 0;
            ASSERT_TRUE(arc::RleDecode(out.data(), n, back.data(), uint32_t(back.size()), &got));
            back.resize(got);
            EXPECT_EQ(back, c.in);
        }
    }
}

TEST(ArcRle, DecoderRefusesDamage) {
    struct Case {
        const char* what;
        Bytes code;
        uint32_t capacity;
    };
    const Case cases[] = {
        {"run pair without its length", {7, 7}, 100},
        {"run beyond the capacity", {7, 7, 200}, 100},
        {"single bytes beyond the capacity", {1, 2, 3, 4}, 3},
        {"a run shorter than any writer makes", {7, 7, 1}, 100},
        {"a run of length zero", {7, 7, 0}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sixteen marked bytes follow the capacity the decoder is told about, so a small overrun
        // lands in memory the test owns and shows. No code above contains 0xEE, so a copied byte
        // cannot pass for the mark.
        Bytes out(c.capacity + 16, 0xEE);
        uint32_t got = 0;
        EXPECT_FALSE(
            arc::RleDecode(c.code.data(), uint32_t(c.code.size()), out.data(), c.capacity, &got));
        for (size_t i = c.capacity; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0xEE) << "written past the capacity at " << i;
        }
    }
}

TEST(ArcLzrw3, RoundTripsOverDataKinds) {
    // One work area serves all cases and is not cleared between them, so a result must not depend
    // on what an earlier input left there.
    std::vector<uint8_t> work(arc::kLzrw3WorkSize);
    struct Case {
        const char* what;
        Bytes in;
        bool shrinks;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"one byte", {42}, false},
        {"two bytes", {1, 1}, false},
        {"zeros", Bytes(2u << 20, 0), true},
        {"text", Text(1u << 20), true},
        {"random", Random(1u << 20, 11), false},
        {"mixed", Mixed(2u << 20), true},
        {"a short repeat across the group boundary", Text(37), false},
        {"period 3",
         [] {
             Bytes b(100000);
             for (size_t i = 0; i < b.size(); ++i) {
                 b[i] = uint8_t("abc"[i % 3]);
             }
             return b;
         }(),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t n = uint32_t(c.in.size());
        Bytes code(arc::Lzrw3Bound(n));
        uint32_t len = arc::Lzrw3Encode(work.data(), c.in.data(), n, code.data());
        // The 4 is the flag word in front of a stored copy, the worst case for data that does not
        // shrink.
        ASSERT_LE(len, n + 4);
        if (c.shrinks) {
            EXPECT_LT(len, n / 2);
        }
        // The spare byte gives the empty case a real destination pointer; the capacity passed is
        // still n.
        Bytes back(n + 1);
        uint32_t got = 0;
        ASSERT_TRUE(arc::Lzrw3Decode(code.data(), len, back.data(), n, &got));
        back.resize(got);
        EXPECT_EQ(back, c.in);
    }
}

TEST(ArcLzrw3, DecoderBoundedOnHostileInput) {
    std::vector<uint8_t> work(arc::kLzrw3WorkSize);
    const Bytes text = Text(64u << 10);
    Bytes good(arc::Lzrw3Bound(uint32_t(text.size())));
    good.resize(arc::Lzrw3Encode(work.data(), text.data(), uint32_t(text.size()), good.data()));
    // A first byte of 0 marks a compressed code and 1 a stored copy. The text has to come out
    // compressed here, or the refusals below would exercise only the stored path.
    ASSERT_EQ(good[0], 0);

    // Returns the decoder's answer and checks the 64 marked bytes itself. It uses ADD_FAILURE
    // because the ASSERT macros return without a value and do not compile in a lambda that returns
    // bool.
    auto decodeStaysInside = [](const Bytes& code, uint32_t capacity) {
        Bytes out(capacity + 64, 0xEE);
        uint32_t got = 0;
        bool ok = arc::Lzrw3Decode(code.data(), uint32_t(code.size()), out.data(), capacity, &got);
        for (size_t i = capacity; i < out.size(); ++i) {
            if (out[i] != 0xEE) {
                ADD_FAILURE() << "written past the capacity at " << i;
                break;
            }
        }
        if (ok) {
            EXPECT_LE(got, capacity);
        }
        return ok;
    };
    // Too small a destination: refused, nothing past it.
    EXPECT_FALSE(decodeStaysInside(good, uint32_t(text.size() - 1)));
    EXPECT_FALSE(decodeStaysInside(good, 100));
    // A stored copy larger than the destination.
    Bytes stored = {1, 0, 0, 0};
    stored.insert(stored.end(), 300, 9);
    EXPECT_FALSE(decodeStaysInside(stored, 299));
    EXPECT_TRUE(decodeStaysInside(stored, 300));
    // Unknown flag words, a cut control word, a cut copy item.
    EXPECT_FALSE(decodeStaysInside({2, 0, 0, 0, 1, 2}, 100));
    EXPECT_FALSE(decodeStaysInside({0, 0, 0}, 100));
    EXPECT_FALSE(decodeStaysInside({0, 0, 0, 0, 0x01}, 100));
    // The control word 0x0001 has its low bit set and so announces a copy item, of which only one
    // byte follows.
    EXPECT_FALSE(decodeStaysInside({0, 0, 0, 0, 0x01, 0x00, 0x12}, 100));
    // Garbage and flipped codes: any answer, never a write outside.
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        Bytes code = round % 2 == 0 ? Random(1 + rng() % 4000, uint32_t(round)) : good;
        code[0] = code[1] = code[2] = code[3] = 0;
        if (round % 2 == 1) {
            // XOR with 1 to 255 cannot leave a byte as it was, and positions start at 4 so that
            // the flag word stays 0.
            for (int k = 0; k < 8; ++k) {
                code[4 + rng() % (code.size() - 4)] ^= uint8_t(1 + rng() % 255);
            }
        }
        // Capacities run from 1 to 70000, below and above the 65536 bytes of the text. The answer
        // is dropped because the lambda has already checked the bounds.
        decodeStaysInside(code, 1 + rng() % 70000);
    }
}

}  // namespace
