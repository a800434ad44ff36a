// Data blocks: zlib streams that python's zlib reads and writes too, the
// cipher under a password, the largest block, and damaged blocks refused
// before anything is copied.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/ve_block.h"
#include "core/api/result_codes.h"
#include "fb/fb_format.h"
#include "testing/tools.h"

namespace FB {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

// The generator is seeded by the caller, so the same n and seed give the same bytes on every run.
// The bytes have no pattern for zlib to shorten, which pushes a block's stored size to its upper
// end.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = uint8_t(rng());
    }
    return v;
}

// Repeats a 20-character phrase, the opposite of RandomBytes: it compresses very well. The index i
// % 20 stops before the literal's closing NUL, so byte 20 is 't' again.
std::vector<uint8_t> Text(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = uint8_t("the quick brown fox "[i % 20]);
    }
    return v;
}

TEST(FormatBlocks, RoundTripsAtTheSizesThatMatter) {
    for (const char* password : {"", "secret", "a password longer than sixteen bytes"}) {
        // One codec serves all eight blocks made under a password, so any state left behind by one
        // block would spoil the next.
        CBlockCodec codec(6, String(password));
        // 1 is the smallest length Encode takes and 61152 the largest; 61151 sits just inside that
        // limit.
        for (size_t n : {size_t(1), size_t(100), size_t(61151), size_t(61152)}) {
            for (int kind = 0; kind < 2; ++kind) {
                // The size doubles as the seed, so a failure at one size comes back with the same
                // bytes.
                const auto plain = kind == 0 ? RandomBytes(n, uint32_t(n)) : Text(n);
                std::vector<uint8_t> block(kBlockBufferSize);
                uint32_t length = 0;
                ASSERT_EQ(codec.Encode(plain.data(), uint32_t(n), block.data(), &length), 0u);
                uint32_t stored = 0;
                uint32_t plainLength = 0;
                // CheckHeader needs no codec and no password: the two lengths are read straight
                // from the first four bytes of the block.
                ASSERT_EQ(CBlockCodec::CheckHeader(block.data(), &stored, &plainLength), 0u);
                EXPECT_EQ(plainLength, n);
                // Encode's length counts the 4-byte header, while the stored field counts just the
                // bytes after it.
                EXPECT_EQ(length, stored + 4);
                EXPECT_LE(stored, kBlockStoredMax) << "incompressible blocks still fit";
                std::vector<uint8_t> back(kBlockPlainMax);
                ASSERT_EQ(codec.Decode(block.data() + 4, stored, plainLength, back.data()), 0u)
                    << password << " " << n;
                // The buffer holds the largest block, so the comparison stops at n; what lies
                // beyond is not part of the result.
                EXPECT_EQ(std::memcmp(back.data(), plain.data(), n), 0);
            }
        }
    }
}

TEST(FormatBlocks, RefusesPlainLengthsOutsideABlock) {
    CBlockCodec codec;
    // One byte over the limit is really allocated, so the length passed below matches the buffer
    // and is refused for its value alone.
    std::vector<uint8_t> plain(kBlockPlainMax + 1);
    std::vector<uint8_t> out(kBlockBufferSize);
    // Starts at 7 so that the 0 expected after the refusal must have been written by Encode.
    uint32_t length = 7;
    EXPECT_EQ(codec.Encode(plain.data(), kBlockPlainMax + 1, out.data(), &length),
              api::kFbInvalidArg);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(codec.Encode(plain.data(), 0, out.data(), &length), api::kFbInvalidArg);
    // The length 5 is valid here, which leaves the null pointer as the one thing wrong, and it has
    // a code of its own.
    EXPECT_EQ(codec.Encode(nullptr, 5, out.data(), &length), api::kFbInvalidPointer);
}

// The stored bytes of a password's block are the zlib stream enciphered by
// the archive stream cipher under the password's first 16 bytes, the
// counter at 0 for every block.
TEST(FormatBlocks, PasswordBlocksAreTheStreamEnciphered) {
    const auto plain = Text(5000);
    // Both codecs use level 6 on the same text, so their zlib streams are equal before the cipher
    // runs, and any difference in the blocks comes from the password.
    CBlockCodec clear(6);
    CBlockCodec secret(6, String("0123456789abcdefXYZ"));
    std::vector<uint8_t> a(kBlockBufferSize);
    std::vector<uint8_t> b(kBlockBufferSize);
    uint32_t la = 0;
    uint32_t lb = 0;
    ASSERT_EQ(clear.Encode(plain.data(), 5000, a.data(), &la), 0u);
    ASSERT_EQ(secret.Encode(plain.data(), 5000, b.data(), &lb), 0u);
    // The cipher adds no padding or tag: the enciphered block is exactly as long as the clear one.
    ASSERT_EQ(la, lb);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 4), 0) << "the block header stays plain";
    EXPECT_NE(std::memcmp(a.data() + 4, b.data() + 4, la - 4), 0);
    uint8_t key[16];
    // The password has 19 bytes; the key takes the first 16 as they are, so XYZ plays no part in
    // it.
    MakeBlockKey(String("0123456789abcdefXYZ"), key);
    EXPECT_EQ(std::memcmp(key, "0123456789abcdef", 16), 0);
    // Running the stream cipher again with the same key and counter 0 undoes it. This happens in
    // place, so b holds the clear block afterwards and has to be encoded anew before the wrong
    // password is tried.
    veEncryptBlock(b.data() + 4, lb - 4, key, 0);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), la), 0);

    uint8_t shortKey[16];
    MakeBlockKey(String("ab"), shortKey);
    // The initializer leaves the other 14 bytes zero, so this states that a short password is
    // padded with zeros.
    const uint8_t want[16] = {'a', 'b'};
    EXPECT_EQ(std::memcmp(shortKey, want, 16), 0);

    // The wrong password does not inflate. (The stream cipher keys on the
    // first 13 bytes; the backup's password check tells the rest apart.)
    ASSERT_EQ(secret.Encode(plain.data(), 5000, b.data(), &lb), 0u);
    // Differs from the right password in its first byte, X for 0, which is among the bytes the
    // cipher keys on.
    CBlockCodec wrong(6, String("X123456789abcdefXYZ"));
    std::vector<uint8_t> back(kBlockPlainMax);
    // The lengths passed are the true ones, so the refusal comes from the deciphered bytes not
    // being a valid stream.
    EXPECT_EQ(wrong.Decode(b.data() + 4, lb - 4, 5000, back.data()), api::kFbCannotDecode);
}

TEST(FormatBlocks, DamagedHeadersAndStreamsAreRefused) {
    CBlockCodec codec;
    const auto plain = Text(3000);
    std::vector<uint8_t> good(kBlockBufferSize);
    uint32_t length = 0;
    ASSERT_EQ(codec.Encode(plain.data(), 3000, good.data(), &length), 0u);
    const uint32_t stored = length - 4;
    // Both header fields are written for every case, so a row names the good value too where it
    // damages something else. The decode column counts only when check is 0.
    struct Case {
        const char* what;
        uint16_t storedField;
        uint16_t plainField;
        int flip;         // stored byte to flip, -1 none
        uint32_t check;   // CheckHeader's answer
        uint32_t decode;  // Decode's answer when the header passes
    };
    // 61,227 and 61,153 are each one past the largest length the header check allows. A plain
    // length of 2999 or 3001 is in range, so the header passes and only inflating shows that the
    // stream holds 3000 bytes. The last row is undamaged and proves that the harness itself does
    // not cause the refusals.
    const Case cases[] = {
        {"stored 61,227", 61227, 3000, -1, api::kFbCannotDecode, 0},
        {"stored 0", 0, 3000, -1, api::kFbCannotDecode, 0},
        {"plain 61,153", uint16_t(stored), 61153, -1, api::kFbCannotDecode, 0},
        {"plain 0xFFFF", uint16_t(stored), 0xFFFF, -1, api::kFbCannotDecode, 0},
        {"plain one short", uint16_t(stored), 2999, -1, 0, api::kFbCannotDecode},
        {"plain one long", uint16_t(stored), 3001, -1, 0, api::kFbCannotDecode},
        {"stored one short", uint16_t(stored - 1), 3000, -1, 0, api::kFbCannotDecode},
        {"flipped first byte", uint16_t(stored), 3000, 0, 0, api::kFbCannotDecode},
        {"flipped checksum", uint16_t(stored), 3000, int(stored) - 1, 0, api::kFbCannotDecode},
        {"good", uint16_t(stored), 3000, -1, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh copy for every case, so damage does not add up from one row to the next.
        std::vector<uint8_t> b = good;
        PutLE16(b.data(), c.storedField);
        PutLE16(b.data() + 2, c.plainField);
        if (c.flip >= 0) {
            // The flip index counts stored bytes, hence the 4 for the header. XOR with a nonzero
            // value is certain to change the byte.
            b[4 + size_t(c.flip)] ^= 0x41;
        }
        uint32_t s = 0;
        uint32_t p = 0;
        ASSERT_EQ(CBlockCodec::CheckHeader(b.data(), &s, &p), c.check) << c.what;
        if (c.check != 0) {
            // A refused header gives no lengths to decode with.
            continue;
        }
        std::vector<uint8_t> back(kBlockPlainMax, 0xAA);
        EXPECT_EQ(codec.Decode(b.data() + 4, s, p, back.data()), c.decode) << c.what;
    }
    // A plain length of 0 is the end of the data, whatever the stored length says.
    uint8_t end[4] = {0x10, 0, 0, 0};
    // Both start at 9, so the zeros expected below must have been written by CheckHeader, even for
    // the stored length, which reads 16 in the header.
    uint32_t s = 9;
    uint32_t p = 9;
    EXPECT_EQ(CBlockCodec::CheckHeader(end, &s, &p), 0u);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(s, 0u);
}

// Our blocks are plain zlib streams: python's zlib inflates them, and a
// block made by python's zlib decodes here.
TEST(FormatBlocks, PythonZlibAgrees) {
    ORV_REQUIRE_TOOL("python3");
    TempDir dir;
    const auto plain = Text(61152);
    // The level matters for compressing only: this codec writes at 9 and later decodes a stream
    // python made at level 1.
    CBlockCodec codec(9);
    std::vector<uint8_t> block(kBlockBufferSize);
    uint32_t length = 0;
    ASSERT_EQ(codec.Encode(plain.data(), 61152, block.data(), &length), 0u);
    // Just the first length bytes of the buffer go to the file, since the script insists that the
    // file is exactly 4 + s bytes long.
    ASSERT_TRUE(plat::testing::WriteFile(dir / "block",
                                         std::string(block.begin(), block.begin() + length)));
    ASSERT_TRUE(plat::testing::WriteFile(dir / "plain", std::string(plain.begin(), plain.end())));
    // The script reads the header as two little-endian 16-bit numbers, stored then plain, inflates
    // the rest and compares it with the plain file. It then packs the first 40000 bytes into a
    // block of its own for the other direction. A failed assert gives a nonzero exit status.
    const std::string script =
        "import struct,sys,zlib\n"
        "b=open(sys.argv[1],'rb').read()\n"
        "s,p=struct.unpack_from('<HH',b)\n"
        "d=zlib.decompress(b[4:4+s])\n"
        "assert len(b)==4+s and p==len(d)==61152, (s,p,len(d))\n"
        "assert d==open(sys.argv[2],'rb').read()\n"
        "z=zlib.compress(d[:40000],1)\n"
        "open(sys.argv[3],'wb').write(struct.pack('<HH',len(z),40000)+z)\n";
    ASSERT_TRUE(plat::testing::WriteFile(dir / "check.py", script));
    std::string out;
    ASSERT_EQ(RunShell("python3 " + Quote(dir / "check.py") + " " + Quote(dir / "block") + " " +
                           Quote(dir / "plain") + " " + Quote(dir / "theirs"),
                       &out),
              0)
        << out;
    const std::string theirs = plat::testing::ReadFile(dir / "theirs");
    // CheckHeader reads four bytes from a bare pointer, so the size has to be known first.
    ASSERT_GE(theirs.size(), 4u);
    std::vector<uint8_t> t(theirs.begin(), theirs.end());
    uint32_t s = 0;
    uint32_t p = 0;
    ASSERT_EQ(CBlockCodec::CheckHeader(t.data(), &s, &p), 0u);
    std::vector<uint8_t> back(kBlockPlainMax);
    ASSERT_EQ(codec.Decode(t.data() + 4, s, p, back.data()), 0u);
    EXPECT_EQ(std::memcmp(back.data(), plain.data(), 40000), 0);
}

}  // namespace
}  // namespace FB
