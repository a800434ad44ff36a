// The archive cipher beyond its block calls: the keystream pinned to our
// tables, the key blobs, the scrambler's key text setting, CryptBlock2's
// key handling, the CRC and the rand() generator.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive/na_pwd.h"
#include "archive/ve_block.h"
#include "base/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

const uint8_t kKey[13] = {'a', 'r', 'c', 'h', 'i', 'v', 'e', ' ', 'k', 'e', 'y', '0', '1'};

// Archives written today must read tomorrow: these bytes pin the tables,
// the set-up and the step. A change here breaks every enciphered archive.
TEST(ArchiveCipher, GoldenKeystream) {
    struct Case {
        const uint8_t* iv;
        uint64_t skip;
        const char* hex;
    };
    const uint8_t iv[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    const Case cases[] = {
        {nullptr, 0, "cc4a028a214d05fd703c13d390e1d1355e971bed76bf39c1"},
        {iv, 0, "352dd2c00b663ebeb711d80a3e741fbff9a95efb8d470d2a"},
        // Ten turns of the feedback buffer on (it turns every 100 steps).
        {nullptr, 3000, "5dac4515e06bbec3749f4ba1bc8ac1f36fbac63fd89becaa"},
    };
    for (const Case& c : cases) {
        Bytes ks(24, 0);
        veDecryptBlock(ks.data(), uint32_t(ks.size()), kKey, c.skip, c.iv);
        EXPECT_EQ(Hex(ks.data(), ks.size()), c.hex) << c.skip;
    }
    // The generator driven directly gives the same stream.
    _CLOUDSTATE state;
    ASSERT_TRUE(state.Ready());
    Cloud_Init(&state, nullptr, kKey);
    Bytes direct;
    for (int i = 0; i < 8; ++i) {
        uint8_t out[3];
        Cloud_Step(&state, out);
        direct.insert(direct.end(), out, out + 3);
    }
    EXPECT_EQ(Hex(direct.data(), direct.size()), cases[0].hex);
}

TEST(ArchiveCipher, KeyBlobs) {
    uint8_t a[kVeKeyBlobBytes];
    uint8_t b[kVeKeyBlobBytes];
    ASSERT_EQ(veMakeKeyBlob(a, kKey), 1u);
    ASSERT_EQ(veMakeKeyBlob(b, kKey), 1u);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);

    const Bytes stored(a, a + sizeof(a));
    EXPECT_EQ(veIsKeyBlobValid(a, kKey), 1u);
    EXPECT_EQ(Bytes(a, a + sizeof(a)), stored);  // checking leaves it as it was

    // Another key, a key differing in its last used byte, a damaged blob.
    uint8_t other[13];
    std::memcpy(other, kKey, sizeof(other));
    other[12] ^= 1;
    EXPECT_EQ(veIsKeyBlobValid(a, other), 0u);
    EXPECT_EQ(veIsKeyBlobValid(a, "another password"), 0u);
    for (size_t at : {size_t(0), size_t(50), size_t(95), size_t(96), size_t(99)}) {
        uint8_t damaged[kVeKeyBlobBytes];
        std::memcpy(damaged, a, sizeof(damaged));
        damaged[at] ^= 0x10;
        EXPECT_EQ(veIsKeyBlobValid(damaged, kKey), 0u) << at;
    }

    // The plain blob: 48 values below 0x8000, then their CRC-32.
    uint8_t plain[kVeKeyBlobBytes];
    std::memcpy(plain, a, sizeof(plain));
    veEncryptBlock(plain, sizeof(plain), kKey, 0);
    for (int i = 0; i < 48; ++i) {
        EXPECT_LT(base::LoadLe16(plain + 2 * i), 0x8000) << i;
    }
    EXPECT_EQ(base::LoadLe32(plain + 96), Hash2(plain, 96));

    // The values come from the system, not from the rand() generator: a
    // blob made after resetting that generator differs from one made
    // after the same reset.
    SetRandomNumber2(7);
    ASSERT_EQ(veMakeKeyBlob(a, kKey), 1u);
    SetRandomNumber2(7);
    ASSERT_EQ(veMakeKeyBlob(b, kKey), 1u);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

TEST(ArchiveCipher, CryptBlock2TakesTheKeyLengthGiven) {
    Bytes plain(100);
    for (size_t i = 0; i < plain.size(); ++i) {
        plain[i] = uint8_t(i);
    }
    const uint8_t iv[4] = {1, 2, 3, 4};
    // A 5-byte key on the heap: nothing past it may be read (ASan), and it
    // counts as zero-padded.
    std::unique_ptr<uint8_t[]> shortKey(new uint8_t[5]);
    std::memcpy(shortKey.get(), "abcde", 5);
    uint8_t padded[16] = {'a', 'b', 'c', 'd', 'e'};
    for (uint64_t skip : {uint64_t(0), uint64_t(7)}) {
        Bytes x = plain;
        CryptBlock2(x.data(), uint32_t(x.size()), iv, shortKey.get(), 5, skip);
        Bytes y = plain;
        veDecryptBlock(y.data(), uint32_t(y.size()), padded, skip, iv);
        EXPECT_EQ(x, y) << skip;
        EXPECT_NE(x, plain);
        CryptBlock2(x.data(), uint32_t(x.size()), iv, shortKey.get(), 5, skip);
        EXPECT_EQ(x, plain);
    }
    // A key longer than 16 bytes is cut, and a null IV is four zeros.
    const char* longKey = "a key of more than sixteen bytes";
    Bytes x = plain;
    CryptBlock2(x.data(), uint32_t(x.size()), nullptr, longKey, 32, 0);
    Bytes y = plain;
    veEncryptBlock(y.data(), uint32_t(y.size()), longKey, 0);
    EXPECT_EQ(x, y);
}

TEST(ArchiveCipher, HashIsZlibCrc32) {
    EXPECT_EQ(Hash2("123456789", 9), 0xCBF43926u);  // the published check value
    EXPECT_EQ(Hash2("abc", 0), 0u);
    EXPECT_EQ(Hash2("a", 1), 0xE8B7BE43u);
}

TEST(ArchiveCipher, RandGeneratorIsAnsiC) {
    // The C standard's example generator from seed 1.
    SetRandomNumber2(1);
    EXPECT_EQ(GetRandomNumber2(), 16838u);
    EXPECT_EQ(GetRandomNumber2(), 5758u);
    EXPECT_EQ(GetRandomNumber2(), 10113u);
    // The answer is the low half of the state it replaces.
    uint32_t state = 1;
    for (int i = 0; i < 3; ++i) {
        state = state * 1103515245u + 12345u;
    }
    EXPECT_EQ(SetRandomNumber2(0x12345678), state & 0xFFFF);
    EXPECT_EQ(SetRandomNumber2(1), 0x5678u);
}

TEST(ArchiveCipher, ScramblerKeyTextIsASetting) {
    char text[16];
    naGetPwdKeyText(text);
    EXPECT_STREQ(text, "@@qLvMudoBeTzHw");

    const Bytes record = {0x81, 0x92, 0xA3, 's', 'e', 'c', 'r', 'e', 't', 0, 0, 0, 0, 0, 0, 0};
    Bytes byDefault = record;
    ASSERT_EQ(naEncryptPwd(byDefault.data(), uint32_t(byDefault.size()), 1), 1u);
    EXPECT_TRUE(std::equal(record.begin(), record.begin() + 3, byDefault.begin()));

    naSetPwdKeyText("another key txt");
    Bytes byOther = record;
    ASSERT_EQ(naEncryptPwd(byOther.data(), uint32_t(byOther.size()), 1), 1u);
    EXPECT_NE(byOther, byDefault);
    ASSERT_EQ(naEncryptPwd(byOther.data(), uint32_t(byOther.size()), 0), 1u);
    EXPECT_EQ(byOther, record);

    // Longer texts are cut to 15 characters; null brings the default back.
    naSetPwdKeyText("0123456789abcdefXYZ");
    naGetPwdKeyText(text);
    EXPECT_EQ(std::string(text), "0123456789abcde");
    naSetPwdKeyText(nullptr);
    Bytes again = record;
    ASSERT_EQ(naEncryptPwd(again.data(), uint32_t(again.size()), 1), 1u);
    EXPECT_EQ(again, byDefault);
}

}  // namespace
