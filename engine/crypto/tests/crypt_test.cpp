// The cipher factory, the providers and their key blobs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/api/crypt.h"
#include "crypto/crypt_factory.h"
#include "enginetest/codec_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codec_test::Hex;

// The same conversion as in the cipher tests, for the argument of the log's Errors().
constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}

// The factory lives from SetUp to TearDown, and each test destroys its own providers before that.
// The static helpers turn strings and byte vectors into the pointer and length pairs that the
// interface takes.
class Crypt : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(crypto::CreateCryptFactory(&m_log, m_mem.get(), &m_factory), api::kOk);
    }
    void TearDown() override { m_factory->Destroy(); }

    api::ICrypt* Provider(uint32_t type) {
        api::ICrypt* p = nullptr;
        EXPECT_EQ(m_factory->CreateProvider(type, &p), api::kOk) << type;
        return p;
    }
    // The string's length is passed on as it is, so an empty password reaches the provider as
    // length 0. A blob size of 0 leaves the size to the provider, which then uses 100 bytes.
    static api::Result GenKey(api::ICrypt* p, const std::string& password, uint32_t blob = 0,
                              uint32_t seed = 0) {
        return p->GenKey(password.data(), static_cast<uint32_t>(password.size()), blob, seed);
    }
    static api::Result SetBlob(api::ICrypt* p, const std::string& password, const Bytes& blob) {
        return p->SetBlobKey(password.data(), static_cast<uint32_t>(password.size()), blob.data(),
                             static_cast<uint32_t>(blob.size()));
    }
    // Asks twice: a null buffer of length 0 yields only the size, and the second call fills a
    // buffer of exactly that size.
    static Bytes Blob(api::ICrypt* p) {
        uint32_t n = 0;
        EXPECT_EQ(p->GetBlobKey(nullptr, 0, &n), api::kOk);
        Bytes b(n);
        EXPECT_EQ(p->GetBlobKey(b.data(), n, &n), api::kOk);
        return b;
    }
    // The data is taken by value, so the caller keeps its plaintext for comparison. An empty `iv`
    // means that SetIV is not called at all and the provider goes on with the IV it has, which
    // several tests depend on.
    static Bytes Encrypt(api::ICrypt* p, Bytes data, const Bytes& iv = {}) {
        if (!iv.empty()) {
            EXPECT_EQ(p->SetIV(iv.data(), static_cast<uint32_t>(iv.size())), api::kOk);
        }
        uint32_t done = 0;
        EXPECT_EQ(p->Encrypt(data.data(), static_cast<uint32_t>(data.size()), &done), api::kOk);
        EXPECT_EQ(done, data.size());
        return data;
    }

    // The counter-mode keystream made by openssl: AES-ECB over the counter
    // blocks IV + 1, IV + 2, ... (little-endian counter in the last four
    // bytes).
    Bytes OpensslCtr(const Bytes& key, const Bytes& iv, size_t n) {
        Bytes counters;
        uint32_t start = uint32_t{iv[12]} | uint32_t{iv[13]} << 8 | uint32_t{iv[14]} << 16 |
                         uint32_t{iv[15]} << 24;
        // Rounds up to whole blocks: 116 bytes need 8 counter blocks, 128 bytes of keystream, and
        // the resize at the end cuts them back to 116.
        for (size_t block = 0; block * 16 < n; ++block) {
            Bytes c = iv;
            // Unsigned 32-bit arithmetic, so the counter wraps to 0 without touching the first
            // twelve bytes of the IV.
            uint32_t v = start + static_cast<uint32_t>(block) + 1;
            for (int i = 0; i < 4; ++i) {
                c[12 + i] = static_cast<uint8_t>(v >> (8 * i));
            }
            counters.insert(counters.end(), c.begin(), c.end());
        }
        m_dir.Write("ctr", counters.data(), counters.size());
        // The key length picks the cipher: 24 bytes give aes-192-ecb.
        std::string cipher = "aes-" + std::to_string(key.size() * 8) + "-ecb";
        EXPECT_TRUE(codec_test::Run("openssl enc -" + cipher + " -nopad -K " +
                                    Hex(key.data(), key.size()) + " -in '" + m_dir.Path("ctr") +
                                    "' -out '" + m_dir.Path("ks") + "'"));
        Bytes ks = m_dir.Read("ks");
        ks.resize(n);
        return ks;
    }

    codec_test::CountedMemory m_mem;
    codec_test::RecordingLog m_log;
    codec_test::TempDir m_dir;
    api::ICryptFactory* m_factory = nullptr;
};

TEST(CryptFactory, CreationAndTypes) {
    codec_test::CountedMemory mem;
    codec_test::RecordingLog log;
    api::ICryptFactory* f = nullptr;
    EXPECT_EQ(crypto::CreateCryptFactory(nullptr, mem.get(), &f), api::kErrInvalid);
    EXPECT_EQ(crypto::CreateCryptFactory(&log, nullptr, &f), api::kErrInvalid);
    EXPECT_EQ(crypto::CreateCryptFactory(&log, mem.get(), nullptr), api::kErrInvalid);
    // Three creations fail above, but the one with a null log has nowhere to report to.
    EXPECT_EQ(log.Errors(Code(api::kErrInvalid)), 2u);
    ASSERT_EQ(crypto::CreateCryptFactory(&log, mem.get(), &f), api::kOk);
    api::ICrypt* p = nullptr;
    // Only the low 16 bits choose the cipher: 0x10002 counts as 2 and 0xFFFF0004 as 4. In the
    // refused list below, 0x10000 comes down to 0 for the same reason.
    for (uint32_t type : {1u, 2u, 3u, 4u, 0x10002u, 0xFFFF0004u}) {
        ASSERT_EQ(f->CreateProvider(type, &p), api::kOk) << type;
        p->Destroy();
    }
    for (uint32_t type : {0u, 5u, 0x10000u, 0xFFFFu}) {
        EXPECT_EQ(f->CreateProvider(type, &p), api::kErrNotSupported) << type;
    }
    EXPECT_EQ(f->CreateProvider(1, nullptr), api::kErrInvalid);
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The call must not pass for a source of random bytes: it returns an error and leaves the
    // caller's buffer as it was.
    EXPECT_EQ(f->GetRandomNumber(buf, 8, 100), api::kErrNotImplemented);
    EXPECT_EQ(Hex(buf, 8), "0102030405060708");
    f->Destroy();
}

TEST(CryptFactory, OutOfMemoryLeavesNothingAllocated) {
    codec_test::CountedMemory mem;
    codec_test::RecordingLog log;
    for (uint32_t type = 1; type <= 4; ++type) {
        // Starts at 1 because creating the factory needs memory too and must succeed here; the
        // limit is meant to strike inside CreateProvider.
        for (int allow = 1; allow < 12; ++allow) {
            codec_test::LimitedMemory some(mem.get(), allow);
            api::ICryptFactory* f = nullptr;
            ASSERT_EQ(crypto::CreateCryptFactory(&log, &some, &f), api::kOk);
            api::ICrypt* p = nullptr;
            api::Result r = f->CreateProvider(type, &p);
            if (r == api::kOk) {
                p->Destroy();
            } else {
                EXPECT_EQ(r, api::kErrNoMemory) << type << " " << allow;
            }
            // The factory was allocated through `some`, so it has to go before the pass ends. The
            // provider, if there was one, goes before the factory.
            f->Destroy();
        }
    }
    EXPECT_EQ(mem.BytesInUse(), 0u);
}

TEST_F(Crypt, ArgumentsAndOrder) {
    api::ICrypt* p = Provider(2);
    uint32_t n = 0;
    uint8_t buf[200];
    // Nothing to hand out or encipher with before a key.
    EXPECT_EQ(p->GetBlobKey(buf, sizeof(buf), &n), api::kErrNotInitialised);
    EXPECT_EQ(p->Encrypt(buf, 16, &n), api::kErrNotInitialised);
    EXPECT_EQ(p->GenKey(nullptr, 4, 0, 0), api::kErrInvalid);
    EXPECT_EQ(GenKey(p, ""), api::kErrInvalid);
    // 99 is one below the smallest blob size; the 100 checked below is also what a request for 0
    // gives.
    EXPECT_EQ(GenKey(p, "pw", 99), api::kErrInvalid);
    ASSERT_EQ(GenKey(p, "pw"), api::kOk);
    EXPECT_EQ(p->GetBlobKey(nullptr, 0, &n), api::kOk);
    EXPECT_EQ(n, 100u);
    // A buffer one byte short is refused, not filled with a truncated blob.
    EXPECT_EQ(p->GetBlobKey(buf, 99, &n), api::kErrInvalid);
    EXPECT_EQ(p->Encrypt(buf, 0, &n), api::kErrInvalid);
    EXPECT_EQ(p->Encrypt(nullptr, 4, &n), api::kErrInvalid);
    EXPECT_EQ(p->SetBlobKey(nullptr, 2, buf, 100), api::kErrInvalid);
    EXPECT_EQ(p->SetBlobKey("pw", 0, buf, 100), api::kErrInvalid);
    EXPECT_EQ(p->SetBlobKey("pw", 2, nullptr, 100), api::kErrInvalid);
    EXPECT_EQ(p->SetBlobKey("pw", 2, buf, 99), api::kErrInvalid);
    EXPECT_EQ(p->ChangePwd(nullptr, 3), api::kErrInvalid);
    // A second GenKey on the same provider is allowed, and the blob takes the new size.
    ASSERT_EQ(GenKey(p, "pw", 300), api::kOk);
    EXPECT_EQ(Blob(p).size(), 300u);
    // Eleven calls above return kErrInvalid. The bound is lower, so the test does not insist that
    // each one is logged.
    EXPECT_GT(m_log.Errors(Code(api::kErrInvalid)), 8u);
    p->Destroy();
}

// The stored format, checked without our cipher code: openssl makes the
// wrapping keystream from the password and the data keystream from the key
// in the blob; zlib checks the CRC.
TEST_F(Crypt, AesKeyBlobFormatEqualsOpenssl) {
    ORV_REQUIRE_TOOL("openssl");
    const std::string password = "correct horse";
    for (uint32_t type : {2u, 3u, 4u}) {
        // Type 1 is the engine's own cipher, so the AES types begin at 2: types 2, 3 and 4 have
        // keys of 16, 24 and 32 bytes.
        const size_t keySize = 8 + 8 * (type - 1);
        api::ICrypt* p = Provider(type);
        // A blob of 120 bytes is a wrapped body of 116 and a CRC of 4.
        ASSERT_EQ(GenKey(p, password, 120), api::kOk);
        Bytes wrapped = Blob(p);
        ASSERT_EQ(wrapped.size(), 120u);

        Bytes passwordKey(keySize, 0);
        // The password bytes are the wrapping key, padded with zeros and not hashed. Its 13
        // characters fit the smallest key of 16; a longer one would overrun this copy.
        std::memcpy(passwordKey.data(), password.data(), password.size());
        Bytes ks = OpensslCtr(passwordKey, Bytes(16, 0), 116);
        Bytes plain(116);
        for (size_t i = 0; i < 116; ++i) {
            // Wrapping is an XOR with the keystream of the password key under a zero IV, so the
            // same XOR removes it.
            plain[i] = wrapped[i] ^ ks[i];
        }
        // The CRC covers the body before wrapping and is itself stored unwrapped, low byte first,
        // in the last four bytes. This is how a provider can tell a wrong password.
        uint32_t crc = static_cast<uint32_t>(crc32(0, plain.data(), 116));
        uint32_t stored = uint32_t{wrapped[116]} | uint32_t{wrapped[117]} << 8 |
                          uint32_t{wrapped[118]} << 16 | uint32_t{wrapped[119]} << 24;
        EXPECT_EQ(stored, crc) << "type " << type;

        // The data key is the start of the unwrapped body.
        Bytes dataKey(plain.begin(), plain.begin() + static_cast<long>(keySize));
        Bytes iv = codec_test::RandomBytes(16, type);
        Bytes data = codec_test::RandomBytes(1000, type + 10);
        Bytes ours = Encrypt(p, data, iv);
        Bytes dataKs = OpensslCtr(dataKey, iv, data.size());
        for (size_t i = 0; i < data.size(); ++i) {
            // Turns the plaintext into the expected ciphertext; Encrypt worked on its own copy, so
            // `data` was still unchanged.
            data[i] ^= dataKs[i];
        }
        EXPECT_EQ(ours, data) << "type " << type;
        p->Destroy();
    }
}

TEST_F(Crypt, BlobMovesToANewProviderOfEveryType) {
    for (uint32_t type = 1; type <= 4; ++type) {
        api::ICrypt* a = Provider(type);
        ASSERT_EQ(GenKey(a, "secret words"), api::kOk);
        Bytes blob = Blob(a);
        Bytes iv = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        Bytes data = codec_test::RandomBytes(777, type);
        Bytes enc = Encrypt(a, data, iv);
        EXPECT_NE(enc, data);

        api::ICrypt* b = Provider(type);
        // A wrong password unwraps to noise, which the CRC exposes. The same provider then accepts
        // the right one, so a failed try does not block it.
        EXPECT_EQ(SetBlob(b, "wrong words", blob), api::kErrUndefined);
        ASSERT_EQ(SetBlob(b, "secret words", blob), api::kOk) << type;
        // Enciphering is an XOR with the keystream, so a second pass with the same key and IV
        // gives the plaintext back.
        EXPECT_EQ(Encrypt(b, enc, iv), data) << "type " << type;
        // Decrypt is the same operation.
        uint32_t done = 0;
        Bytes again = enc;
        ASSERT_EQ(b->Decrypt(again.data(), static_cast<uint32_t>(again.size()), &done), api::kOk);
        EXPECT_EQ(again, data);
        // Blobs of another cipher type do not open.
        api::ICrypt* c = Provider(type % 4 + 1);
        EXPECT_EQ(SetBlob(c, "secret words", blob), api::kErrUndefined);
        a->Destroy();
        b->Destroy();
        c->Destroy();
    }
}

TEST_F(Crypt, FailedSetBlobKeyLeavesTheProviderAsItWas) {
    api::ICrypt* p = Provider(2);
    ASSERT_EQ(GenKey(p, "first"), api::kOk);
    Bytes blob = Blob(p);
    Bytes data = codec_test::RandomBytes(64, 1);
    Bytes before = Encrypt(p, data);

    api::ICrypt* other = Provider(2);
    ASSERT_EQ(GenKey(other, "second"), api::kOk);
    Bytes otherBlob = Blob(other);
    EXPECT_EQ(SetBlob(p, "wrong", otherBlob), api::kErrUndefined);
    Bytes damaged = otherBlob;
    // Under an XOR keystream one flipped bit in the blob is one flipped bit in the body, and a
    // CRC-32 catches every single-bit change.
    damaged[10] ^= 1;
    EXPECT_EQ(SetBlob(p, "second", damaged), api::kErrUndefined);
    // Still the first data key and the first password.
    EXPECT_EQ(Encrypt(p, data), before);
    // Comparing whole blobs works because wrapping is repeatable: the same body and password give
    // the same bytes each time.
    EXPECT_EQ(Blob(p), blob);
    // Counted here, before the failure on `fresh` below adds a third.
    EXPECT_EQ(m_log.Errors(Code(api::kErrUndefined)), 2u);

    // A provider that never had a key stays without one.
    api::ICrypt* fresh = Provider(2);
    EXPECT_EQ(SetBlob(fresh, "wrong", blob), api::kErrUndefined);
    uint32_t n = 0;
    EXPECT_EQ(fresh->Encrypt(data.data(), 64, &n), api::kErrNotInitialised);
    EXPECT_EQ(SetBlob(fresh, "first", blob), api::kOk);
    EXPECT_EQ(Encrypt(fresh, data), before);
    p->Destroy();
    other->Destroy();
    fresh->Destroy();
}

TEST_F(Crypt, ChangePwdRewrapsTheSameKey) {
    api::ICrypt* p = Provider(4);
    ASSERT_EQ(GenKey(p, "old password"), api::kOk);
    Bytes data = codec_test::RandomBytes(100, 3);
    Bytes enc = Encrypt(p, data);
    // 12 is the length of the new password without its terminating zero.
    ASSERT_EQ(p->ChangePwd("new password", 12), api::kOk);
    Bytes blob = Blob(p);
    api::ICrypt* q = Provider(4);
    EXPECT_EQ(SetBlob(q, "old password", blob), api::kErrUndefined);
    ASSERT_EQ(SetBlob(q, "new password", blob), api::kOk);
    EXPECT_EQ(Encrypt(q, enc), data);
    // Only the wrapping changes, so data enciphered before the password change stays readable.
    EXPECT_EQ(Encrypt(p, data), enc) << "the data key stays";
    p->Destroy();
    q->Destroy();
}

TEST_F(Crypt, KeysAreFreshFromTheSystem) {
    api::ICrypt* a = Provider(2);
    api::ICrypt* b = Provider(2);
    // Both providers get the same password and the same seed, so the blobs can differ only through
    // the system's random bytes.
    ASSERT_EQ(GenKey(a, "pw", 0, 1234), api::kOk);
    ASSERT_EQ(GenKey(b, "pw", 0, 1234), api::kOk);
    Bytes first = Blob(a);
    EXPECT_NE(first, Blob(b)) << "the same seed does not give the same key";
    ASSERT_EQ(GenKey(a, "pw"), api::kOk);
    EXPECT_NE(Blob(a), first);
    a->Destroy();
    b->Destroy();
}

TEST_F(Crypt, OwnCipherUsesThirteenPasswordBytes) {
    api::ICrypt* p = Provider(1);
    ASSERT_EQ(GenKey(p, "thirteen-char-A"), api::kOk);
    Bytes blob = Blob(p);
    api::ICrypt* q = Provider(1);
    // The first 13 characters, "thirteen-char", are the same and the rest is ignored, so this
    // password opens the blob. The next one differs in the 13th character and does not.
    EXPECT_EQ(SetBlob(q, "thirteen-charZZ", blob), api::kOk);
    EXPECT_EQ(SetBlob(q, "thirteen-chaX", blob), api::kErrUndefined);
    p->Destroy();
    q->Destroy();
}

TEST_F(Crypt, IvHandling) {
    api::ICrypt* p = Provider(3);
    ASSERT_EQ(GenKey(p, "pw"), api::kOk);
    // Zeros as data make the output the bare keystream, so comparing outputs compares keystreams.
    Bytes data(48, 0);
    Bytes zeroIv = Encrypt(p, data);
    // A one-byte IV is filled up with zeros, so this is 01 followed by zeros, the same IV that the
    // long one below comes down to.
    Bytes iv1 = Encrypt(p, data, {1});
    Bytes iv2 = Encrypt(p, data, {2});
    EXPECT_NE(iv1, iv2);
    EXPECT_NE(iv1, zeroIv);
    // The IV is cut to the cipher's IV size and zero-padded.
    Bytes longIv(40, 0);
    longIv[0] = 1;
    EXPECT_EQ(Encrypt(p, data, longIv), iv1);
    // Handing out the blob keeps the IV and the data key.
    Blob(p);
    // Wrapping the blob runs the cipher under the password and a zero IV. No SetIV or GenKey call
    // follows, so GetBlobKey itself has to leave the data key and the IV as they were.
    EXPECT_EQ(Encrypt(p, data), iv1);
    // Null with length 0 is no error: it takes the provider back to the zero IV.
    EXPECT_EQ(p->SetIV(nullptr, 0), api::kOk);
    EXPECT_EQ(Encrypt(p, data), zeroIv);
    p->Destroy();
}

}  // namespace
