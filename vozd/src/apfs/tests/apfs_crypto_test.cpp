// The keys of encrypted volumes: PBKDF2, key unwrap and XTS against their
// published vectors, the key blobs and keybags, and the unlock chain over
// keys made with libcrypto's own wrap, PBKDF2 and HMAC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/api/cipher.h"
#include "enginetest/engine_services.h"
#include "vozd/src/apfs/apfs_blob.h"
#include "vozd/src/apfs/apfs_crypto.h"
#include "vozd/src/apfs/apfs_object.h"
#include "vozd/src/apfs/tests/apfs_key_builder.h"
#include "vozd/src/apfs/tests/openssl_cipher.h"

namespace {

using apfs_test::Bytes;
using apfs_test::COpenSslCipherFactory;
using apfs_test::KeybagItem;
using apfs_test::KeyChainSpec;
using apfs_test::Uuid;
using namespace VOZD::apfs;

// Takes two digits per byte in either case, so "1FA6" gives 0x1F and 0xA6. A single digit left at
// the end is dropped.
Bytes Hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes the high half of each byte first and in lower case, which the expected strings and the
// log search further down rely on: 0x5A becomes "5a".
std::string ToHex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A copy in a block of exactly its size, so that a read past its end is
// caught.
struct Exact {
    // An empty input still gets one byte, so that data is a valid pointer while size stays 0. The
    // copy is skipped then, because an empty vector may hand out a null pointer.
    explicit Exact(const Bytes& b) : size(b.size()), data(new uint8_t[b.empty() ? 1 : b.size()]) {
        if (!b.empty()) {
            std::memcpy(data.get(), b.data(), b.size());
        }
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// Gives each test its own cipher factory and log. The factory counts the ciphers and hashes that
// are alive, so a leak in the code under test, or a cipher a test forgot to destroy, fails that
// test.
class CryptoTest : public ::testing::Test {
protected:
    CryptoTest() : m_factory(COpenSslCipherFactory::Create()) {}
    ~CryptoTest() override {
        // Runs after the test body, when its objects should be gone. The count must be read before
        // Destroy, since the factory may not be used after it.
        EXPECT_EQ(m_factory->Live(), 0) << "ciphers or hashes left";
        m_factory->Destroy();
    }

    api::IBaseLog* Log() { return m_services.log; }
    bool Logged(const std::string& text) const { return m_services.Logged(text); }

    testing_services::EngineServices m_services{false};
    COpenSslCipherFactory* m_factory;
};

// ---------------------------------------------------------------------------
// PBKDF2-HMAC-SHA-256: RFC 7914, section 11.

TEST_F(CryptoTest, Pbkdf2MatchesRfc7914) {
    // SHA-256 yields 32 bytes per block, so a 64-byte key takes two blocks. The 40-byte case takes
    // the first block whole and 8 bytes of the second, and must equal the start of the 64-byte key
    // with the same password, salt and count.
    struct Case {
        const char* password;
        const char* salt;
        uint64_t iterations;
        size_t length;
        const char* key;
    };
    const Case cases[] = {
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        // A key that ends inside its second block.
        {"passwd", "salt", 1, 40,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.password) + "/" + std::to_string(c.length));
        const Bytes salt = Str(c.salt);
        // One byte more than asked for, filled with a mark, so that a last block written out in
        // full instead of cut to length is noticed.
        Bytes out(c.length + 1, 0xEE);
        ASSERT_EQ(PBKDF2_HMAC_SHA256(m_factory, Log(), c.password, std::strlen(c.password),
                                     salt.data(), salt.size(), c.iterations, out.data(), c.length),
                  api::kOk);
        EXPECT_EQ(ToHex(out.data(), c.length), c.key);
        EXPECT_EQ(out[c.length], 0xEE) << "written past the key";
    }
}

TEST_F(CryptoTest, Pbkdf2RefusesBadArguments) {
    uint8_t out[32];
    // As long as the longest salt length passed below, so that even a missing length check would
    // not make the test itself read past the array.
    const uint8_t salt[200] = {};
    // Zero iterations are an error, not a key derived with none.
    EXPECT_EQ(PBKDF2_HMAC_SHA256(m_factory, Log(), "p", 1, salt, 16, 0, out, 32), api::kErrInvalid);
    EXPECT_EQ(PBKDF2_HMAC_SHA256(m_factory, Log(), "p", 1, salt, 16, 1, nullptr, 32),
              api::kErrInvalid);
    // A salt has an upper length: 16 bytes are accepted elsewhere in these tests, 200 are refused.
    EXPECT_EQ(PBKDF2_HMAC_SHA256(m_factory, Log(), "p", 1, salt, 200, 1, out, 32),
              api::kErrInvalid);
    EXPECT_EQ(PBKDF2_HMAC_SHA256(nullptr, Log(), "p", 1, salt, 16, 1, out, 32), api::kErrInvalid);
    // The factory's failure comes back as it is.
    m_factory->FailFrom(1);
    // The arguments are valid here, so the result can come only from the factory and must not be
    // turned into kErrInvalid.
    EXPECT_EQ(PBKDF2_HMAC_SHA256(m_factory, Log(), "p", 1, salt, 16, 3, out, 32),
              api::kErrNoMemory);
}

// ---------------------------------------------------------------------------
// RFC 3394 key unwrap: the six vectors of section 4.

TEST_F(CryptoTest, KeyUnwrapMatchesRfc3394) {
    // Both strings are the longest the vectors need; the shorter cases take the front part of
    // them.
    const std::string kek = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    const std::string data = "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F";
    struct Case {
        const char* name;
        uint32_t kind;
        size_t kekBytes;
        size_t keyBytes;
        const char* wrapped;
    };
    const Case cases[] = {
        {"4.1", api::kCipherAes128, 16, 16, "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        {"4.2", api::kCipherAes192, 24, 16, "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        {"4.3", api::kCipherAes256, 32, 16, "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"4.4", api::kCipherAes192, 24, 24,
         "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
        {"4.5", api::kCipherAes256, 32, 24,
         "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {"4.6", api::kCipherAes256, 32, 32,
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two digits make a byte, hence the factor: the 16-byte key of 4.1 is the first 32 digits.
        const Bytes key = Hex(kek.substr(0, 2 * c.kekBytes));
        const Bytes expected = Hex(data.substr(0, 2 * c.keyBytes));
        Bytes wrapped = Hex(c.wrapped);
        // The wrapped form is 8 bytes longer than the key it holds, so 24 wrapped bytes give 16
        // and 40 give 32.
        Bytes out(c.keyBytes);
        uint64_t integrity = 0;
        // The return value tells only whether the calculation ran. Whether the key is right is
        // told by the integrity value, which the caller has to compare with kRfc3394Iv.
        ASSERT_EQ(Rfc3394_KeyUnwrap(m_factory, Log(), out.data(), wrapped.data(), wrapped.size(),
                                    key.data(), c.kind, &integrity),
                  api::kOk);
        EXPECT_EQ(integrity, kRfc3394Iv);
        EXPECT_EQ(out, expected);
        // One changed bit anywhere spoils the integrity value.
        wrapped[wrapped.size() / 2] ^= 0x01;
        // Still kOk, although the data was changed: a caller that looked at the result alone would
        // take a wrong key for a good one.
        ASSERT_EQ(Rfc3394_KeyUnwrap(m_factory, Log(), out.data(), wrapped.data(), wrapped.size(),
                                    key.data(), c.kind, &integrity),
                  api::kOk);
        EXPECT_NE(integrity, kRfc3394Iv);
    }
}

TEST_F(CryptoTest, KeyUnwrapRefusesBadArguments) {
    const uint8_t key[32] = {};
    const uint8_t wrapped[80] = {};
    // Room for the 72 bytes that the longest length below, 80, would unwrap to, so that a missing
    // check shows as a wrong result and not as a damaged stack.
    uint8_t out[72];
    uint64_t integrity = 0;
    // Length 16 leaves one 8-byte block besides the integrity value, and the RFC needs at least
    // two. 20 and 41 are not multiples of 8, and 0 and 80 lie outside the range taken. Length 40,
    // used below, is accepted.
    for (size_t length : {0, 16, 20, 41, 80}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(Rfc3394_KeyUnwrap(m_factory, Log(), out, wrapped, length, key, api::kCipherAes256,
                                    &integrity),
                  api::kErrInvalid);
    }
    // Unwrapping works on single AES blocks, so the XTS kind is refused even though the factory
    // can create it.
    EXPECT_EQ(
        Rfc3394_KeyUnwrap(m_factory, Log(), out, wrapped, 40, key, api::kCipherAesXts, &integrity),
        api::kErrInvalid);
    // A cipher failing halfway is destroyed and its failure returned.
    m_factory->FailFrom(m_factory->Calls() + 5);
    // The returned code is checked here; that the cipher was destroyed is checked by the fixture's
    // count of live objects at the end.
    EXPECT_EQ(
        Rfc3394_KeyUnwrap(m_factory, Log(), out, wrapped, 40, key, api::kCipherAes256, &integrity),
        api::kErrNoMemory);
}

// ---------------------------------------------------------------------------
// XTS-AES-128: IEEE 1619 annex B.

const char kKey4[] = "2718281828459045235360287471352631415926535897932384626433832795";
// Ciphertext of vector 4: sixteen lines of 32 bytes, one data unit of 512 bytes.
const char kCtx4[] =
    "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"
    "c78cf7f5e543445f8333d8fa7f56000005279fa5d8b5e4ad40e736ddb4d35412"
    "328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce"
    "93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad0265"
    "5ea92dc4c4e41a8952c651d33174be51a10c421110e6d81588ede82103a252d8"
    "a750e8768defffed9122810aaeb99f9172af82b604dc4b8e51bcb08235a6f434"
    "1332e4ca60482a4ba1a03b3e65008fc5da76b70bf1690db4eae29c5f1badd03c"
    "5ccf2a55d705ddcd86d449511ceb7ec30bf12b1fa35b913f9f747a8afd1b130e"
    "94bff94effd01a91735ca1726acd0b197c4e5b03393697e126826fb6bbde8ecc"
    "1e08298516e2c9ed03ff3c1b7860f6de76d4cecd94c8119855ef5297ca67e9f3"
    "e7ff72b1e99785ca0a7e7720c5b36dc6d72cac9574c8cbbc2f801e23e56fd344"
    "b07f22154beba0f08ce8891e643ed995c94d9a69c9f1b5f499027a78572aeebd"
    "74d20cc39881c213ee770b1010e4bea718846977ae119f7a023ab58cca0ad752"
    "afe656bb3c17256a9f6e9bf19fdd5a38fc82bbe872c5539edb609ef4f79c203e"
    "bb140f2e583cb2ad15b4aa5b655016a8449277dbd477ef2c8d6c017db738b18d"
    "eb4a427d1923ce3ff262735779a418f20a282df920147beabe421ee5319d0568";
const char kCtx5[] =
    "264d3ca8512194fec312c8c9891f279fefdd608d0c027b60483a3fa811d65ee5"
    "9d52d9e40ec5672d81532b38b6b089ce951f0f9c35590b8b978d175213f329bb"
    "1c2fd30f2f7f30492a61a532a79f51d36f5e31a7c9a12c286082ff7d2394d18f"
    "783e1a8e72c722caaaa52d8f065657d2631fd25bfd8e5baad6e527d763517501"
    "c68c5edc3cdd55435c532d7125c8614deed9adaa3acade5888b87bef641c4c99"
    "4c8091b5bcd387f3963fb5bc37aa922fbfe3df4e5b915e6eb514717bdd2a7407"
    "9a5073f5c4bfd46adf7d282e7a393a52579d11a028da4d9cd9c77124f9648ee3"
    "83b1ac763930e7162a8d37f350b2f74b8472cf09902063c6b32e8c2d9290cefb"
    "d7346d1c779a0df50edcde4531da07b099c638e83a755944df2aef1aa31752fd"
    "323dcb710fb4bfbb9d22b925bc3577e1b8949e729a90bbafeacf7f7879e7b114"
    "7e28ba0bae940db795a61b15ecf4df8db07b824bb062802cc98a9545bb2aaeed"
    "77cb3fc6db15dcd7d80d7d5bc406c4970a3478ada8899b329198eb61c193fb62"
    "75aa8ca340344a75a862aebe92eee1ce032fd950b47d7704a3876923b4ad6284"
    "4bf4a09c4dbe8b4397184b7471360c9564880aedddb9baa4af2e75394b08cd32"
    "ff479c57a07d3eab5d54de5f9738b8d27f27a9f0ab11799d7b7ffefb2704c95c"
    "6ad12c39f1e867a4b7b1d7818a4b753dfd2a89ccb45e001a03a867b187f225dd";
// Vector 19: a 40-bit data unit number.
const char kKey19[] = "e0e1e2e3e4e5e6e7e8e9eaebecedeeefc0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
// Wider than 32 bits on purpose. Cut to 32 bits it would become 0x87654321, the tweak would differ
// and the vector would not decrypt.
const uint64_t kUnit19 = 0xa987654321;
const char kCtx19[] =
    "38b45812ef43a05bd957e545907e223b954ab4aaf088303ad910eadf14b42be6"
    "8b2461149d8c8ba85f992be970bc621f1b06573f63e867bf5875acafa04e42cc"
    "bd7bd3c2a0fb1fff791ec5ec36c66ae4ac1e806d81fbf709dbe29e471fad3854"
    "9c8e66f5345d7c1eb94f405d1ec785cc6f6a68f6254dd8339f9d84057e01a177"
    "41990482999516b5611a38f41bb6478e6f173f320805dd71b1932fc333cb9ee3"
    "9936beea9ad96fa10fb4112b901734ddad40bc1878995f8e11aee7d141a2f5d4"
    "8b7a4e1e7f0b2c04830e69a4fd1378411c2f287edf48c6c4e5c247a19680f7fe"
    "41cefbd49b582106e3616cbbe4dfb2344b2ae9519391f3e0fb4922254b1d6d2d"
    "19c6d4d537b3a26f3bcc51588b32f3eca0829b6a5ac72578fb814fb43cf80d64"
    "a233e3f997a3f02683342f2b33d25b492536b93becb2f5e1a8b82f5b88334272"
    "9e8ae09d16938841a21a97fb543eea3bbff59f13c1a18449e398701c1ad51648"
    "346cbc04c27bb2da3b93a1372ccae548fb53bee476f9e9c91773b1bb19828394"
    "d55d3e1a20ed69113a860b6829ffa847224604435070221b257e8dff783615d2"
    "cae4803a93aa4334ab482a0afac9c0aeda70b45a481df5dec5df8cc0f423c77a"
    "5fd46cd312021d4b438862419a791be03bb4d97c0e59578542531ba466a83baf"
    "92cefc151b5cc1611a167893819b63fb8a6b18e86de60290fa72b797b0ce59f3";

// Bytes 0 to 255 twice over, as the cast wraps at 256. This is the plaintext that vectors 4 and 19
// are compared with.
Bytes Counting512() {
    Bytes b(512);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = uint8_t(i);
    }
    return b;
}

// Adds a keyed XTS cipher to the fixture, for tests that call the decryption directly.
class XtsTest : public CryptoTest {
protected:
    // The caller owns the cipher and must call Destroy on it, or the fixture reports it as left
    // over. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    api::ICipher* Cipher(const Bytes& key) {
        api::ICipher* cipher = nullptr;
        EXPECT_EQ(m_factory->CreateCipher(api::kCipherAesXts, &cipher), api::kOk);
        // Both halves of the XTS key go in as one piece, 32 bytes for AES-128.
        EXPECT_EQ(cipher->SetKey(key.data(), uint32_t(key.size())), api::kOk);
        return cipher;
    }
};

// The short vectors, one data unit each, with the tweak as the driver lays
// it out.
TEST_F(XtsTest, Ieee1619ShortVectors) {
    struct Case {
        const char* name;
        const char* key;
        uint64_t unit;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"1", "0000000000000000000000000000000000000000000000000000000000000000", 0,
         "0000000000000000000000000000000000000000000000000000000000000000",
         "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
        {"2", "1111111111111111111111111111111122222222222222222222222222222222", 0x3333333333,
         "4444444444444444444444444444444444444444444444444444444444444444",
         "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
        {"3", "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f022222222222222222222222222222222", 0x3333333333,
         "4444444444444444444444444444444444444444444444444444444444444444",
         "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api::ICipher* cipher = Cipher(Hex(c.key));
        // Built from the unit number by the driver's own function, so the vectors check the layout
        // of the tweak as well as the cipher.
        uint8_t tweak[16];
        MakeXtsTweak(c.unit, tweak);
        Bytes data = Hex(c.cipher);
        // Source and destination are the same buffer, the way DecryptSectors is used on whole
        // blocks.
        ASSERT_EQ(cipher->DecryptUnit(data.data(), uint32_t(data.size()), data.data(), 0, tweak),
                  api::kOk);
        EXPECT_EQ(data, Hex(c.plain));
        // The test encrypter agrees.
        apfs_test::XtsEncryptUnit(Hex(c.key).data(), tweak, data.data(), data.size());
        // Later tests make their ciphertext with this encrypter. Holding it to the published
        // vectors first means that a failure there points to the driver and not to the test data.
        EXPECT_EQ(data, Hex(c.cipher));
        cipher->Destroy();
    }
}

// Vectors 4 and 5 are units 0 and 1 of one key, the second's plaintext the
// first's ciphertext: one call over both counts the tweak up.
TEST_F(XtsTest, DecryptSectorsCountsUnitsUp) {
    api::ICipher* cipher = Cipher(Hex(kKey4));
    // Two units of 512 bytes joined into 1024, so that the second one comes out right only if the
    // tweak moved from unit 0 to unit 1.
    Bytes data = Hex(std::string(kCtx4) + kCtx5);
    ASSERT_EQ(DecryptSectors(cipher, 0, data.data(), 2, Log()), api::kOk);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 512), Counting512());
    EXPECT_EQ(Bytes(data.begin() + 512, data.end()), Hex(kCtx4));
    cipher->Destroy();

    cipher = Cipher(Hex(kKey19));
    data = Hex(kCtx19);
    ASSERT_EQ(DecryptSectors(cipher, kUnit19, data.data(), 1, Log()), api::kOk);
    EXPECT_EQ(data, Counting512());
    // The same unit one number off does not decrypt.
    data = Hex(kCtx19);
    // A wrong unit number is not an error for the cipher: the call succeeds and gives other bytes.
    // Only a checksum or HMAC over the content can notice it.
    ASSERT_EQ(DecryptSectors(cipher, kUnit19 + 1, data.data(), 1, Log()), api::kOk);
    EXPECT_NE(data, Counting512());
    // Unit numbers that would wrap are refused before anything is touched.
    data = Hex(kCtx19);
    // The first unit would still have a valid number, but the second would wrap round to 0, so the
    // whole range is refused.
    EXPECT_EQ(DecryptSectors(cipher, UINT64_MAX, data.data(), 2, Log()), api::kErrInvalid);
    EXPECT_EQ(data, Hex(kCtx19));
    cipher->Destroy();

    Bytes plain = Counting512();
    // The encrypter that counts units itself is checked against vector 19 too, including its unit
    // number above 32 bits.
    apfs_test::XtsEncrypt(Hex(kKey19).data(), kUnit19, plain.data(), plain.size());
    EXPECT_EQ(plain, Hex(kCtx19));
}

// The keybags' key is their UUID twice; the two halves being equal must not
// stop the decryption.
TEST_F(XtsTest, UuidKeyDecryptsWhatTheEncrypterWrote) {
    const Uuid uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bytes plain(3 * 4096);
    for (size_t i = 0; i < plain.size(); ++i) {
        // The first term repeats every 256 bytes, so the 512-byte sectors would look alike. Adding
        // i / 512 makes them differ, and sectors decrypted into the wrong place are noticed.
        plain[i] = uint8_t(i * 7 + i / 512);
    }
    Bytes data = plain;
    apfs_test::EncryptWithUuid(&data, uuid, 0x12345, 4096);
    // Without this an encrypter that did nothing, paired with a decrypter that did nothing, would
    // pass.
    ASSERT_NE(data, plain);
    // The encrypter is given a block number, the driver a sector number. A 4096-byte block is 8
    // sectors, so block 0x12345 starts at sector 0x91A28, and three blocks make 24 sectors.
    ASSERT_EQ(DecryptWithContainerKey(m_factory, uuid.data(), 0x12345ull * 8, data.data(),
                                      data.size() / 512, Log()),
              api::kOk);
    EXPECT_EQ(data, plain);
    // The number is counted from the factory's first call, so the calls made so far are added: the
    // third call from here is the first to fail.
    m_factory->FailFrom(m_factory->Calls() + 3);
    EXPECT_EQ(DecryptWithContainerKey(m_factory, uuid.data(), 0, data.data(), 8, Log()),
              api::kErrNoMemory);
}

// ---------------------------------------------------------------------------
// Key blobs.

class BlobTest : public CryptoTest {
protected:
    // Parses the header and then the key blob with one parser, which keeps its position between
    // the two calls, so the order is fixed. The first refusal ends the parse. The copy is gone on
    // return; callers use kek.section as offsets into their own blob.
    bool ParseKek(const Bytes& blob, apfs_blob_header_t* header, apfs_kek* kek,
                  uint8_t* failedTag = nullptr) {
        Exact exact(blob);
        CApfsBlobParser parser(Log(), exact.data.get(), exact.size);
        const bool ok = parser.ParseBlobHeader(header) && parser.ParseKekBlob(kek);
        // Read while the parser still exists; it names the element at which the parse stopped.
        if (failedTag != nullptr) {
            *failedTag = parser.FailedTag();
        }
        return ok;
    }

    // A complete set of sample keys. Tests change single fields of it before they build a blob.
    KeyChainSpec m_spec = apfs_test::SampleKeyChain();
};

TEST_F(BlobTest, ReadsBothBlobsAndTheirHmacs) {
    // The top bit of 0x81 is set, so DER needs 00 81 23 to keep the number positive. The parser
    // must accept the three bytes and still return 0x8123.
    m_spec.iterations = 0x8123;  // DER writes it with a leading zero byte
    m_spec.kekFlags = kKeyFlagsHardware;
    const Bytes kekBlob = apfs_test::BuildKekBlob(m_spec);
    apfs_blob_header_t header;
    apfs_kek kek;
    ASSERT_TRUE(ParseKek(kekBlob, &header, &kek));
    EXPECT_EQ(header.version, 0u);
    EXPECT_EQ(0, std::memcmp(header.salt, m_spec.kekHmacSalt.data(), 8));
    EXPECT_EQ(0, std::memcmp(kek.uuid, m_spec.userUuid.data(), 16));
    EXPECT_EQ(kek.flags, kKeyFlagsHardware);
    EXPECT_EQ(kek.iterations, 0x8123u);
    EXPECT_EQ(0, std::memcmp(kek.salt, m_spec.kekSalt.data(), 16));
    // The key section is the last element, so its end must be the end of the blob.
    EXPECT_EQ(kek.section.offset + kek.section.length, kekBlob.size());
    // The HMAC is keyed by the salt from the header and checked against the section, so both must
    // come from a parse of this same blob.
    EXPECT_EQ(VerifyBlobHmac(m_factory, Log(), kekBlob.data(), kekBlob.size(), header, kek.section),
              api::kOk);

    m_spec.vekFlags = kKeyFlagsAes128;
    const Bytes vekBlob = apfs_test::BuildVekBlob(m_spec);
    // 124 bytes, as a volume key entry of a Mac is long.
    EXPECT_EQ(vekBlob.size(), 124u);
    CApfsBlobParser parser(Log(), vekBlob.data(), vekBlob.size());
    apfs_vek vek;
    // The header is the same kind for both blobs and is read first here too. The variable is
    // overwritten, so the next check uses the salt of the volume key blob.
    ASSERT_TRUE(parser.ParseBlobHeader(&header) && parser.ParseVekBlob(&vek));
    // The volume key blob carries the volume's UUID, the key-encryption key's blob above the
    // user's.
    EXPECT_EQ(0, std::memcmp(vek.uuid, m_spec.volumeUuid.data(), 16));
    EXPECT_EQ(vek.flags, kKeyFlagsAes128);
    EXPECT_EQ(VerifyBlobHmac(m_factory, Log(), vekBlob.data(), vekBlob.size(), header, vek.section),
              api::kOk);
}

TEST_F(BlobTest, HmacCatchesAChangedByte) {
    const Bytes good = apfs_test::BuildKekBlob(m_spec);
    apfs_blob_header_t header;
    apfs_kek kek;
    // The intact blob is parsed first to learn where the key section starts. The spots are
    // gathered before the loop, because each ParseKek in it overwrites kek.
    ASSERT_TRUE(ParseKek(good, &header, &kek));
    // A byte of the HMAC, of the salt it is keyed by (the blob's header is
    // three bytes long), and bytes all over the key section.
    std::vector<size_t> spots = {10, 44};
    // Steps of 7 land on tags, lengths and values alike, without trying each byte.
    for (size_t i = kek.section.contentOffset; i < good.size(); i += 7) {
        spots.push_back(i);
    }
    for (size_t spot : spots) {
        SCOPED_TRACE(spot);
        Bytes bad = good;
        // XOR changes the byte whatever its value was, which storing a fixed value would not
        // promise.
        bad[spot] ^= 0x10;
        if (!ParseKek(bad, &header, &kek)) {
            continue;  // the change broke the structure itself
        }
        // The structure still parses here, so only the HMAC can tell that a value was changed.
        EXPECT_EQ(VerifyBlobHmac(m_factory, Log(), bad.data(), bad.size(), header, kek.section),
                  api::kErrInconsistent);
    }
    // Makes sure the loop did reach the HMAC check and did not skip each spot as broken structure.
    EXPECT_TRUE(Logged("Key blob HMAC does not match"));
}

// A cut blob fails at every length, and nothing past the cut is read
// (the copy is exactly as long as the cut).
TEST_F(BlobTest, EveryCutIsRefused) {
    const Bytes good = apfs_test::BuildKekBlob(m_spec);
    // Starts at 0, so the empty blob is tried as well, and stops one byte short of the whole.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        apfs_blob_header_t header;
        apfs_kek kek;
        EXPECT_FALSE(ParseKek(Bytes(good.begin(), good.begin() + n), &header, &kek));
    }
}

TEST_F(BlobTest, MalformedElementsAreRefusedByTag) {
    using apfs_test::Der;
    using apfs_test::DerInteger;
    // The lengths a valid key section has: UUID 16, flags 8, wrapped key 40 and salt 16 bytes.
    const Bytes uuid(16, 0x55), flags(8, 0), wrapped(40, 0x66), salt(16, 0x77);
    // Builds a key section with the elements 0x80 to 0x83 in order. The wrapped key and everything
    // after it come from the caller, so that a case can spoil one of them and leave the rest
    // valid.
    auto section = [&](const Bytes& w, const Bytes& tail) {
        Bytes c = DerInteger(0x80, 0);
        for (const Bytes& part : {Der(0x81, uuid), Der(0x82, flags), Der(0x83, w), tail}) {
            c.insert(c.end(), part.begin(), part.end());
        }
        return Der(0xA3, c);
    };
    // The iteration count and the salt. 1000 is 0x03E8, so the first element is 84 02 03 E8, four
    // bytes long; the spoiled tails below skip just these four and keep the salt.
    const Bytes goodTail = [&] {
        Bytes t = DerInteger(0x84, 1000);
        const Bytes s = Der(0x85, salt);
        t.insert(t.end(), s.begin(), s.end());
        return t;
    }();
    // Puts a key section into the outer blob with its header, so that what a case reports comes
    // from the element it spoiled.
    auto blob = [&](const Bytes& keySection) {
        return apfs_test::WrapKeySection(keySection, m_spec.kekHmacSalt);
    };
    struct Case {
        const char* name;
        Bytes blob;
        uint8_t tag;  // the tag the parse stops at
        const char* message;
    };
    Bytes overlongOuter = blob(section(wrapped, goodTail));
    // The lines below patch bytes at fixed places, which holds only while the outer length is
    // written as 0x81 and one byte. The blob is longer than 127 bytes, so it is.
    ASSERT_EQ(overlongOuter[1], 0x81);  // one length byte follows
    overlongOuter[2] = uint8_t(overlongOuter[2] + 1);
    Bytes hugeLength = blob(section(wrapped, goodTail));
    // The HMAC's length in the 8-byte long form, claiming 2^64 - 1 bytes.
    const Bytes hmacHeader = {0x81, 0x20};
    const Bytes huge = {0x81, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The section's UUID has the tag 0x81 too, but its length byte is 0x10. Searching for tag and
    // length together finds the HMAC.
    const auto at =
        std::search(hugeLength.begin(), hugeLength.end(), hmacHeader.begin(), hmacHeader.end()) -
        hugeLength.begin();
    // The two bytes are replaced by ten. Added to an offset, a length of 2^64 - 1 wraps round and
    // ends up before it, so a parser has to compare the length with the room left.
    hugeLength.erase(hugeLength.begin() + at, hugeLength.begin() + at + 2);
    hugeLength.insert(hugeLength.begin() + at, huge.begin(), huge.end());
    Bytes indefinite = blob(section(wrapped, goodTail));
    // A length byte of 0x80 means "until an end mark" in BER. DER does not allow it.
    indefinite[1] = 0x80;
    Bytes wrongOuterTag = blob(section(wrapped, goodTail));
    // 0x31 is the tag of a SET, where the blob must be a SEQUENCE, 0x30.
    wrongOuterTag[0] = 0x31;
    // Again 1000, but with its length of 2 written as 81 02. DER demands the shortest form, so the
    // same value is refused here.
    const Bytes longInteger = {0x84, 0x81, 0x02, 0x03, 0xE8};
    Bytes longFormTail = longInteger;
    longFormTail.insert(longFormTail.end(), goodTail.begin() + 4, goodTail.end());
    // Nine bytes do not fit a 64-bit count, so the element must be refused and not cut down to its
    // low bytes.
    Bytes nineByteTail = Der(0x84, Bytes(9, 1));
    nineByteTail.insert(nineByteTail.end(), goodTail.begin() + 4, goodTail.end());
    // The tag in a case is the one the parser was looking for, not the one it found: an outer 0x31
    // is reported as 0x30 and a section 0xA4 as 0xA3.
    const Case cases[] = {
        {"wrapped key of 39 bytes", blob(section(Bytes(39, 0x66), goodTail)), 0x83,
         "Error parsing record with tag=0x83"},
        {"wrapped key of 41 bytes", blob(section(Bytes(41, 0x66), goodTail)), 0x83,
         "Error parsing record with tag=0x83"},
        {"no salt", blob(section(wrapped, DerInteger(0x84, 1000))), 0x85,
         "Error parsing record with tag=0x85"},
        {"iterations in the long length form", blob(section(wrapped, longFormTail)), 0x84,
         "Error parsing record with tag=0x84"},
        {"iterations of 9 bytes", blob(section(wrapped, nineByteTail)), 0x84,
         "Error parsing record with tag=0x84"},
        {"outer length past the end", overlongOuter, 0x30,
         "Error parsing section header with tag=0x30"},
        {"indefinite length", indefinite, 0x30, "Error parsing section header with tag=0x30"},
        {"another outer tag", wrongOuterTag, 0x30, "Error parsing section header with tag=0x30"},
        {"length of 2^64 - 1", hugeLength, 0x81, "Error parsing record with tag=0x81"},
        {"no key section", apfs_test::Der(0x30, DerInteger(0x80, 0)), 0x81,
         "Error parsing record with tag=0x81"},
        {"key section with another tag", blob(Der(0xA4, Bytes(3, 0))), 0xA3,
         "Error parsing section header with tag=0xa3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apfs_blob_header_t header;
        apfs_kek kek;
        uint8_t failed = 0;
        EXPECT_FALSE(ParseKek(c.blob, &header, &kek, &failed));
        EXPECT_EQ(failed, c.tag);
        EXPECT_TRUE(Logged(c.message)) << m_services.Lines();
    }
    // The element inside its section: the section's stated end binds it,
    // not the blob's.
    Bytes inner = section(wrapped, goodTail);
    // The content is 3 + 18 + 10 + 42 + 4 + 18 = 95 bytes, short enough for a single length byte,
    // so byte 1 can be lowered to 93. The last two bytes of the salt are still in the blob, and
    // only the section's own end forbids reading them.
    inner[1] = uint8_t(inner[1] - 2);  // the section ends inside the salt
    apfs_blob_header_t header;
    apfs_kek kek;
    uint8_t failed = 0;
    EXPECT_FALSE(ParseKek(blob(inner), &header, &kek, &failed));
    EXPECT_EQ(failed, 0x85);
}

// ---------------------------------------------------------------------------
// Keybags.

class KeybagTest : public CryptoTest {
protected:
    // Three entries at indexes 0, 1 and 2. The first two share a UUID and the last two share a
    // tag, so a search that compared just one of them would find the wrong entry.
    Bytes Bag(uint64_t xid = 7) {
        return apfs_test::BuildKeybag(
            kTypeContainerKeybag, xid,
            {{m_a, kKeybagTagUnlockRecords, apfs_test::UnlockRecordData(0x777, 1)},
             {m_a, kKeybagTagVolumeKey, Bytes(124, 0x5A)},
             {m_b, kKeybagTagVolumeKey, Bytes(3, 0x5B)}},
            4096);
    }

    Uuid m_a = {0xA1, 0xA2, 0xA3};
    Uuid m_b = {0xB1, 0xB2, 0xB3};
};

TEST_F(KeybagTest, FindsEntriesByUuidAndTag) {
    // The bag is plain here; the encryption around it belongs to the unlock tests.
    const Bytes bag = Bag();
    ASSERT_EQ(CheckKeyBag(Log(), bag.data(), bag.size(), kTypeContainerKeybag, 7), api::kOk);
    KeybagEntry entry;
    // Goes in as the place to start from and comes back as the place found. It has to be set again
    // before the next search, or entries at the front are passed over.
    uint32_t index = 0;
    ASSERT_EQ(
        FindKeybagEntry(bag.data(), bag.size(), m_b.data(), kKeybagTagVolumeKey, &index, &entry),
        api::kOk);
    // Entry 1 has the wanted tag but the other UUID, so the search must go on to 2.
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(entry.length, 3u);
    EXPECT_EQ(entry.data[0], 0x5B);
    index = 0;
    ASSERT_EQ(FindKeybagEntry(bag.data(), bag.size(), m_a.data(), kKeybagTagUnlockRecords, &index,
                              &entry),
              api::kOk);
    uint64_t block = 0;
    uint64_t count = 0;
    // The data of an unlock record is not a key but the place of the volume's own keybag: its
    // first block and the number of blocks.
    ASSERT_EQ(GetUnlockRecordRange(Log(), entry, &block, &count), api::kOk);
    EXPECT_EQ(block, 0x777u);
    EXPECT_EQ(count, 1u);
    // Any UUID, from index 2 on.
    index = 2;
    ASSERT_EQ(FindKeybagEntry(bag.data(), bag.size(), nullptr, kKeybagTagVolumeKey, &index, &entry),
              api::kOk);
    // A null UUID matches any. The start index itself is searched too, so the entry at 2 is found
    // and not passed over.
    EXPECT_EQ(index, 2u);
    index = 0;
    // Both the UUID and the tag exist in the bag, but not in one entry. That is kErrNothing, an
    // ordinary answer and not damage.
    EXPECT_EQ(FindKeybagEntry(bag.data(), bag.size(), m_b.data(), kKeybagTagUnlockRecords, &index,
                              &entry),
              api::kErrNothing);
    // An entry handed over whole reads back the same.
    KeybagEntry whole;
    const Bytes bytes = apfs_test::KeybagEntryBytes({m_b, kKeybagTagVolumeKey, Bytes(3, 0x5B)});
    ASSERT_EQ(ParseKeybagEntry(bytes.data(), bytes.size(), &whole), api::kOk);
    EXPECT_EQ(whole.tag, kKeybagTagVolumeKey);
    EXPECT_EQ(whole.length, 3u);
    // With one byte missing, the length stated in the entry runs past the bytes handed over.
    EXPECT_EQ(ParseKeybagEntry(bytes.data(), bytes.size() - 1, &whole), api::kErrInconsistent);
}

TEST_F(KeybagTest, DamagedKeybagsAreRefused) {
    struct Case {
        const char* name;
        size_t offset;  // where a value is put, then the checksum renewed
        uint64_t value;
        int width;
        bool renewChecksum;
        Result expected;
        const char* message;
    };
    // Checksum, type and transaction share one message, so the cases for type and transaction
    // expect it even though their checksum is good.
    const char* kChecksum = "Wrong checksum or checkpoint";
    const Case cases[] = {
        {"checksum", 100, 1, 1, false, api::kErrInconsistent, kChecksum},
        {"type", kObjType, kTypeVolumeKeybag, 4, true, api::kErrInconsistent, kChecksum},
        {"newer transaction", kObjXid, 8, 8, true, api::kErrInconsistent, kChecksum},
        {"object id", kObjId, 5, 8, true, api::kErrNotRecognised, "Wrong KeyBag header"},
        {"subtype", kObjSubtype, 1, 4, true, api::kErrNotRecognised, "Wrong KeyBag header"},
        {"version", kKeybagVersion, 1, 2, true, api::kErrNotSupported, "version 1"},
        {"more entries than fit", kKeybagCount, 300, 2, true, api::kErrInconsistent,
         "runs past the KeyBag"},
        {"key longer than the block", kKeybagEntries + kKeybagEntryLength, 0xFFF0, 2, true,
         api::kErrInconsistent, "runs past the KeyBag"},
        {"byte count past the block", kKeybagBytes, 4096, 4, true, api::kErrInconsistent, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bag for each case, so that one damage does not carry over into the next.
        Bytes bag = Bag();
        if (c.width == 1) {
            // Width 1 flips bits where the other widths overwrite, so the byte is sure to change.
            bag[c.offset] ^= uint8_t(c.value);
        } else if (c.width == 2) {
            Put16(bag.data() + c.offset, uint16_t(c.value));
        } else if (c.width == 4) {
            Put32(bag.data() + c.offset, uint32_t(c.value));
        } else {
            Put64(bag.data() + c.offset, c.value);
        }
        if (c.renewChecksum) {
            // With a renewed checksum the later checks have to find the damage. In the case of 300
            // entries, headers of 24 bytes alone would take 7200 bytes of a 4096-byte block.
            CreateFSum(bag.data(), bag.size());
        }
        Exact exact(bag);
        // The bag is checked as of transaction 7. One written by transaction 8 is newer than the
        // checkpoint that refers to it and cannot belong to it.
        EXPECT_EQ(CheckKeyBag(Log(), exact.data.get(), exact.size, kTypeContainerKeybag, 7),
                  c.expected);
        EXPECT_TRUE(Logged(c.message));
        // Unchecked, the search stays inside the block all the same.
        KeybagEntry entry;
        uint32_t index = 0;
        // No entry has the tag 0xFFFF, so the search has to walk all entries, damaged ones
        // included. Exact makes a step outside the block noticeable.
        const Result found =
            FindKeybagEntry(exact.data.get(), exact.size, nullptr, 0xFFFF, &index, &entry);
        // Which of the two comes back depends on the damage: a wrong type does not disturb the
        // walk, a length past the block stops it.
        EXPECT_TRUE(found == api::kErrNothing || found == api::kErrInconsistent);
    }
    const Bytes bag = Bag();
    // The bag itself is good; only the size given is too small for one. That is the caller's
    // mistake and so kErrInvalid, not damage.
    EXPECT_EQ(CheckKeyBag(Log(), bag.data(), 40, kTypeContainerKeybag, 7), api::kErrInvalid);
}

// ---------------------------------------------------------------------------
// The unlock chain.

constexpr uint32_t kBlockSize = 4096;
// The transaction the keybags are written with and the one KeybagSource asks for; the two have to
// agree for the checks to pass.
constexpr uint64_t kXid = 0x42;
constexpr uint64_t kContainerBagBlock = 0x1001;
constexpr uint64_t kVolumeBagBlock = 0x2345;
const Uuid kContainerUuid = {0x5E, 0x11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

// The container's blocks, as the callback reads them.
struct Device {
    // Block number to the content of that one block. Each must hold kBlockSize bytes, because Read
    // copies that many.
    std::map<uint64_t, Bytes> blocks;
    // Set to an error to make the reads fail with just that code.
    Result failure = api::kOk;
    // Counts calls and not blocks, and counts a failing call too, so that a test can show that
    // nothing was read at all.
    int reads = 0;

    // Static, because the unlock takes a plain function and a context pointer; the context is the
    // Device itself.
    static Result Read(void* context, uint64_t block, uint64_t count, void* buffer) {
        auto* self = static_cast<Device*>(context);
        ++self->reads;
        if (self->failure != api::kOk) {
            return self->failure;
        }
        for (uint64_t i = 0; i < count; ++i) {
            auto it = self->blocks.find(block + i);
            // A block that was not laid down is a read error, so an unlock that looks in the wrong
            // place fails and does not go on with zeros.
            if (it == self->blocks.end()) {
                return api::kErrRead;
            }
            std::memcpy(static_cast<uint8_t*>(buffer) + i * kBlockSize, it->second.data(),
                        kBlockSize);
        }
        return api::kOk;
    }
};

// Lays out what an encrypted volume has on disk and runs the unlock on it: the volume's entries
// from the container keybag lead to the volume keybag, its key-encryption key is opened with the
// password, and that key unwraps the volume key. Tests call Build first, then damage one link.
class UnlockTest : public CryptoTest {
protected:
    // Builds the keys, lays the keybags on the device and finds the
    // volume's entries in the container keybag as the container would.
    void Build(const KeyChainSpec& spec) {
        // Building again undoes earlier damage to the keybags and the entries. The read counter
        // and the read failure of m_device stay as they were.
        m_spec = spec;
        const apfs_test::VolumeKeys keys = apfs_test::BuildVolumeKeys(
            spec, kContainerUuid, kContainerBagBlock, kVolumeBagBlock, kBlockSize, kXid);
        m_device.blocks[kContainerBagBlock] = keys.containerKeybag;
        m_device.blocks[kVolumeBagBlock] = keys.volumeKeybag;
        m_vekEntry = keys.vekEntry;
        m_unlockEntry = keys.unlockEntry;
    }

    // The entries as the container finds them in its decrypted keybag.
    void FindEntries() {
        // A copy, because the decryption works in place and the device must keep the encrypted
        // block.
        Bytes bag = m_device.blocks[kContainerBagBlock];
        // The block number is turned into sectors, as the tweak counts units of 512 bytes. A wrong
        // number would decrypt to noise, which the checksum below would refuse.
        ASSERT_EQ(DecryptWithContainerKey(m_factory, kContainerUuid.data(),
                                          kContainerBagBlock * (kBlockSize / 512), bag.data(),
                                          kBlockSize / 512, Log()),
                  api::kOk);
        ASSERT_EQ(CheckKeyBag(Log(), bag.data(), bag.size(), kTypeContainerKeybag, kXid), api::kOk);
        KeybagEntry vek;
        KeybagEntry unlock;
        uint32_t index = 0;
        ASSERT_EQ(FindKeybagEntry(bag.data(), bag.size(), m_spec.volumeUuid.data(),
                                  kKeybagTagVolumeKey, &index, &vek),
                  api::kOk);
        index = 0;
        ASSERT_EQ(FindKeybagEntry(bag.data(), bag.size(), m_spec.volumeUuid.data(),
                                  kKeybagTagUnlockRecords, &index, &unlock),
                  api::kOk);
        // Copies the entry with its header, since that is the form UnlockVolume takes. The entry
        // points into the local bag, so it has to be copied before the function returns.
        m_vekEntry.assign(vek.entry, vek.data + vek.length);
        m_unlockEntry.assign(unlock.entry, unlock.data + unlock.length);
    }

    // Runs the whole chain on the current state of the fixture. The array behind vek needs 32
    // bytes, also for volumes with 128-bit keys.
    Result Unlock(const std::string& password, uint8_t vek[32]) {
        const KeybagSource source{kBlockSize, kXid, &Device::Read, &m_device};
        return UnlockVolume(m_factory, Log(), m_services.mm, source, m_vekEntry.data(),
                            m_vekEntry.size(), m_unlockEntry.data(), m_unlockEntry.size(),
                            password.data(), password.size(), vek);
    }

    // The volume keybag rebuilt with other entries.
    void SetVolumeKeybag(const std::vector<KeybagItem>& items) {
        // Call it after Build, which sets m_spec and lays its own volume keybag in the same block.
        // The bag is encrypted with the volume's UUID and its block number, the same pair the
        // unlock decrypts with.
        Bytes bag = apfs_test::BuildKeybag(kTypeVolumeKeybag, kXid, items, kBlockSize);
        apfs_test::EncryptWithUuid(&bag, m_spec.volumeUuid, kVolumeBagBlock, kBlockSize);
        m_device.blocks[kVolumeBagBlock] = bag;
    }

    static bool IsZero(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] != 0) {
                return false;
            }
        }
        return true;
    }

    KeyChainSpec m_spec;
    Device m_device;
    Bytes m_vekEntry;
    Bytes m_unlockEntry;
};

TEST_F(UnlockTest, RightPasswordGivesTheVolumeKey) {
    struct Case {
        const char* name;
        uint32_t vekFlags;
        uint32_t kekFlags;
        const char* password;
    };
    const Case cases[] = {
        {"256-bit keys", 0, 0, "correct horse"},
        {"hardware flag", 0, kKeyFlagsHardware, "correct horse"},
        {"migrated 128-bit keys", kKeyFlagsAes128, kKeyFlagsAes128, "correct horse"},
        {"128-bit volume key", kKeyFlagsAes128, 0, "correct horse"},
        {"UTF-8 password", 0, 0, "p\xC3\xA4sswort \xE2\x82\xAC"},
        {"empty password", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyChainSpec spec = apfs_test::SampleKeyChain();
        spec.vekFlags = c.vekFlags;
        spec.kekFlags = c.kekFlags;
        spec.password = c.password;
        Build(spec);
        // Replaces the entries Build handed over by those the driver finds in the encrypted
        // keybag, so that the container's part of the way is tested as well.
        FindEntries();
        uint8_t vek[32];
        ASSERT_EQ(Unlock(c.password, vek), api::kOk) << m_services.Lines();
        const auto expected = apfs_test::ExpectedVek(spec);
        // All 32 bytes are compared, so for the 128-bit keys the filling up to 32 bytes is checked
        // too.
        EXPECT_EQ(0, std::memcmp(vek, expected.data(), 32));

        // The key decrypts what was encrypted with it, block 0x99 of the
        // volume.
        api::ICipher* cipher = nullptr;
        ASSERT_EQ(CreateVolumeCipher(m_factory, Log(), vek, &cipher), api::kOk);
        Bytes plain(kBlockSize);
        for (size_t i = 0; i < plain.size(); ++i) {
            // The shifted part is the sector's number within the block, so the eight sectors
            // differ from one another.
            plain[i] = uint8_t(i ^ (i >> 9));
        }
        Bytes data = plain;
        // Block 0x99 begins at sector 0x99 * 8 = 0x4C8, and both sides must use that number.
        apfs_test::XtsEncrypt(expected.data(), 0x99 * 8, data.data(), data.size());
        ASSERT_EQ(DecryptSectors(cipher, 0x99 * 8, data.data(), 8, Log()), api::kOk);
        EXPECT_EQ(data, plain);
        cipher->Destroy();
    }
}

TEST_F(UnlockTest, WrongPasswordIsTold) {
    Build(apfs_test::SampleKeyChain());
    uint8_t vek[32];
    // Filled with something other than zero, so that the zeros found afterwards were put there by
    // the unlock.
    std::memset(vek, 0xAB, sizeof(vek));
    // One letter differs. A wrong password derives a wrong key, the unwrap then yields a wrong
    // integrity value, and that is how it is told from damage.
    EXPECT_EQ(Unlock("correct horsf", vek), api::kErrInvalid);
    EXPECT_TRUE(IsZero(vek, sizeof(vek)));
    EXPECT_TRUE(Logged("Wrong initialization vector value for kek"));
    EXPECT_EQ(Unlock("", vek), api::kErrInvalid);
}

// A volume keybag holds a key-encryption key per user and for the recovery
// key: each is tried.
TEST_F(UnlockTest, EveryKeyEncryptionKeyIsTried) {
    KeyChainSpec user = apfs_test::SampleKeyChain();
    Build(user);
    KeyChainSpec recovery = user;
    recovery.password = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX";
    // Another salt and password derive another wrapping key, but the key-encryption key inside is
    // the same. Both passwords therefore lead to the same volume key.
    recovery.kekSalt[0] ^= 0xFF;
    recovery.userUuid = {0xEB, 0xC6, 0xC0, 0x64, 0, 0, 0x11, 0xAA};
    // The recovery entry comes first, so the user's password has to fail on it and go on. The hint
    // in between has another tag and must be passed over.
    SetVolumeKeybag(
        {{recovery.userUuid, kKeybagTagUnlockRecords, apfs_test::BuildKekBlob(recovery)},
         {user.volumeUuid, kKeybagTagPassphraseHint, Str("hint")},
         {user.userUuid, kKeybagTagUnlockRecords, apfs_test::BuildKekBlob(user)}});
    uint8_t vek[32];
    const auto expected = apfs_test::ExpectedVek(user);
    ASSERT_EQ(Unlock(user.password, vek), api::kOk);
    EXPECT_EQ(0, std::memcmp(vek, expected.data(), 32));
    ASSERT_EQ(Unlock(recovery.password, vek), api::kOk);
    EXPECT_EQ(0, std::memcmp(vek, expected.data(), 32));
    // With intact entries and none of them opened, the answer is a wrong password.
    EXPECT_EQ(Unlock("neither", vek), api::kErrInvalid);

    // A damaged first entry does not hide a good second one; with no good
    // one left the damage is told.
    Bytes broken = apfs_test::BuildKekBlob(recovery);
    // Cutting the end breaks the blob's structure, so it is refused before a password is tried on
    // it.
    broken.resize(broken.size() - 3);
    SetVolumeKeybag({{recovery.userUuid, kKeybagTagUnlockRecords, broken},
                     {user.userUuid, kKeybagTagUnlockRecords, apfs_test::BuildKekBlob(user)}});
    ASSERT_EQ(Unlock(user.password, vek), api::kOk);
    SetVolumeKeybag({{recovery.userUuid, kKeybagTagUnlockRecords, broken}});
    // Not kErrInvalid, which would send the user looking for another password when the key itself
    // is damaged.
    EXPECT_EQ(Unlock(user.password, vek), api::kErrInconsistent);
    EXPECT_TRUE(Logged("refused"));
}

TEST_F(UnlockTest, DamagedKeysAreNotWrongPasswords) {
    const KeyChainSpec good = apfs_test::SampleKeyChain();
    struct Case {
        const char* name;
        // Changes a copy of the specification from which only the key-encryption key's blob is
        // built. The volume key's blob stays as Build made it.
        std::function<void(KeyChainSpec*)> change;  // of the key-encryption key only
        Result expected;
        const char* message;
    };
    const Case cases[] = {
        {"unknown KEK flags", [](KeyChainSpec* s) { s->kekFlags = 1; }, api::kErrNotSupported,
         "kek_data->unk_82.unk82_00=0x1"},
        // Counts libcrypto would not derive with: only the blob states them.
        {"no iterations", [](KeyChainSpec* s) { s->writtenIterations = 0; }, api::kErrInconsistent,
         "PBKDF2 iteration count 0x0 "},
        {"iterations beyond reason", [](KeyChainSpec* s) { s->writtenIterations = 1ull << 40; },
         api::kErrInconsistent, "PBKDF2 iteration count 0x10000000000"},
        // The password opens a key-encryption key that did not wrap the volume key.
        {"another KEK", [](KeyChainSpec* s) { s->kek[0] ^= 1; }, api::kErrInconsistent,
         "Wrong initialization vector value for vek"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build(good);
        KeyChainSpec changed = good;
        c.change(&changed);
        // The blob is built with a matching HMAC, so the unlock gets as far as the changed value
        // and does not stop at the HMAC.
        const Bytes kekBlob = apfs_test::BuildKekBlob(changed);
        SetVolumeKeybag({{good.userUuid, kKeybagTagUnlockRecords, kekBlob}});
        uint8_t vek[32];
        // The right password is used throughout. In the last case it opens the changed key, whose
        // integrity value is good; only the volume key's unwrap then shows that the two do not
        // belong together.
        EXPECT_EQ(Unlock(good.password, vek), c.expected);
        EXPECT_TRUE(Logged(c.message)) << m_services.Lines();
        EXPECT_TRUE(IsZero(vek, sizeof(vek)));
    }
}

TEST_F(UnlockTest, DamagedVolumeKeyBlobOrKeybagIsRefused) {
    const KeyChainSpec spec = apfs_test::SampleKeyChain();
    uint8_t vek[32];

    // The volume key blob's HMAC.
    Build(spec);
    // Three bytes of blob header, three of version and two of tag and length put the HMAC at bytes
    // 8 to 39, so byte 10 is inside it and the structure stays valid.
    m_vekEntry[kKeybagEntryHeader + 10] ^= 1;
    EXPECT_EQ(Unlock(spec.password, vek), api::kErrInconsistent);

    // The volume key blob cut short: refused by its tag and length only.
    Build(spec);
    m_vekEntry.resize(m_vekEntry.size() - 1);
    // The entry's length is corrected to match, or the entry would be refused before its blob was
    // looked at. The header takes 24 bytes, so 124 - 1 = 123 = 0x7b is left, the number in the log
    // line below.
    Put16(m_vekEntry.data() + kKeybagEntryLength, uint16_t(m_vekEntry.size() - 24));
    EXPECT_EQ(Unlock(spec.password, vek), api::kErrInconsistent);
    EXPECT_TRUE(Logged("Key blob of keybag tag 2 (0x7b bytes) refused"));
    // Not a byte of it: the wrapped key, written as a dump would, any case.
    const Bytes blob = apfs_test::BuildVekBlob(spec);
    // Four bytes are enough to recognise the key in the log and few enough to match even a short
    // dump.
    const std::string plain = ToHex(blob.data() + 90, 4);
    std::string spaced;
    for (size_t i = 0; i < plain.size(); i += 2) {
        spaced += (i != 0 ? " " : "") + plain.substr(i, 2);
    }
    std::string lines = m_services.Lines();
    // ToHex writes lower case, so the log is brought to lower case as well before the search.
    std::transform(lines.begin(), lines.end(), lines.begin(), ::tolower);
    EXPECT_EQ(lines.find(plain), std::string::npos) << "key bytes in the log";
    EXPECT_EQ(lines.find(spaced), std::string::npos) << "key bytes in the log";

    // No key-encryption key in the volume keybag.
    Build(spec);
    SetVolumeKeybag({{spec.volumeUuid, kKeybagTagPassphraseHint, Str("hint")}});
    // A bag without any key-encryption key is neither damage nor a wrong password, so it has a
    // result of its own.
    EXPECT_EQ(Unlock(spec.password, vek), api::kErrNothing);

    // The volume keybag decrypted with the wrong UUID fails its checksum.
    Build(spec);
    // The entry starts with the volume's UUID, which is also the key of the volume keybag. One
    // changed bit decrypts the bag to noise.
    m_unlockEntry[0] ^= 1;
    EXPECT_EQ(Unlock(spec.password, vek), api::kErrInconsistent);
    EXPECT_TRUE(Logged("Wrong checksum or checkpoint"));

    // Ranges the unlock record may not give.
    for (uint64_t count : {uint64_t(0), kMaxKeybagBlocks + 1}) {
        Build(spec);
        // The record holds the first block in 8 bytes and the count in the next 8, hence the 8
        // past the header.
        Put64(m_unlockEntry.data() + kKeybagEntryHeader + 8, count);
        m_device.reads = 0;
        EXPECT_EQ(Unlock(spec.password, vek), api::kErrInconsistent);
        // The count must be judged before the read, since it comes from the disk and decides how
        // much is read.
        EXPECT_EQ(m_device.reads, 0);
    }
    Build(spec);
    // The count is still valid here, but the last block number cannot bear any blocks after it, so
    // the range must be refused.
    Put64(m_unlockEntry.data() + kKeybagEntryHeader, UINT64_MAX);
    EXPECT_EQ(Unlock(spec.password, vek), api::kErrInconsistent);

    // A failed read comes back as it is.
    Build(spec);
    // Kept for the end of the test, because Build does not clear the failure.
    m_device.failure = api::kErrRead;
    EXPECT_EQ(Unlock(spec.password, vek), api::kErrRead);
    EXPECT_TRUE(IsZero(vek, sizeof(vek)));
}

// Whichever call of the factory fails, the unlock gives that failure back,
// releases every cipher and hash, and leaves no key behind.
TEST_F(UnlockTest, EveryFactoryFailureIsReturned) {
    KeyChainSpec spec = apfs_test::SampleKeyChain();
    // Each iteration calls the factory's objects again, and the loop below runs one unlock per
    // call, so a low count keeps the test short.
    spec.iterations = 2;
    Build(spec);
    uint8_t vek[32];
    const uint64_t before = m_factory->Calls();
    ASSERT_EQ(Unlock(spec.password, vek), api::kOk);
    // A successful run gives the number of calls, and with it the places where a failure can be
    // put.
    const uint64_t calls = m_factory->Calls() - before;
    // Makes sure the calls are really counted, or the loop would end after testing next to
    // nothing.
    ASSERT_GT(calls, 10u);
    for (uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        // Calls are numbered through the factory's whole life, so the calls already made are added
        // to aim at the n-th call of the coming unlock.
        m_factory->FailFrom(m_factory->Calls() + n);
        std::memset(vek, 0xAB, sizeof(vek));
        EXPECT_EQ(Unlock(spec.password, vek), api::kErrNoMemory);
        EXPECT_TRUE(IsZero(vek, sizeof(vek)));
        // Checked in each round, so that a leak is reported with the call that caused it and not
        // only at the end of the test.
        EXPECT_EQ(m_factory->Live(), 0);
    }
    // 0 turns the failures off. The unlock then works again, so the failed rounds have left
    // nothing behind that disturbs it.
    m_factory->FailFrom(0);
    EXPECT_EQ(Unlock(spec.password, vek), api::kOk);
}

// ---------------------------------------------------------------------------
// Wiping.

TEST(KeyWipe, WipesWhatItIsGiven) {
    uint8_t key[40];
    std::memset(key, 0xC3, sizeof(key));
    // Wipes bytes 4 to 35 of 40, which leaves four on each side to show that it stops at both
    // ends.
    WipeKey(key + 4, 32);
    for (size_t i = 0; i < sizeof(key); ++i) {
        EXPECT_EQ(key[i], (i >= 4 && i < 36) ? 0 : 0xC3) << i;
    }
    WipeKey(nullptr, 10);  // nothing to do

    // A key buffer is wiped when it goes.
    alignas(CKeyBuffer<32>) uint8_t storage[sizeof(CKeyBuffer<32>)];
    // Built inside an array of the test, so that the bytes can still be looked at after the
    // destructor has run.
    auto* buffer = new (storage) CKeyBuffer<32>();
    std::memset(buffer->Data(), 0x5A, buffer->Size());
    // Taken while the buffer exists, as Data may not be called once it is destroyed.
    const size_t offset = size_t(buffer->Data() - storage);
    buffer->~CKeyBuffer<32>();
    // Only the key's own 32 bytes are looked at; other members of the object, if it has some, are
    // not part of the promise.
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(storage[offset + i], 0) << i;
    }
}

}  // namespace
