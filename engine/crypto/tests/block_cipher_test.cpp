// AES, counter mode and the engine's stream cipher.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crypto/aes_cipher.h"
#include "crypto/block_cipher.h"
#include "crypto/stream_cipher.h"
#include "enginetest/codec_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codec_test::FromHex;
using codec_test::Hex;

// Gives the plain number that the log's Errors() is called with when a test counts recorded errors
// of one kind.
constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}

// Ciphers come out of the helpers as raw pointers and belong to the test, which must call
// Destroy() itself; the fixture releases none of them. Everything is allocated through m_mem, so a
// test that ends by expecting BytesInUse() to be 0 also catches a forgotten Destroy().
class Ciphers : public testing::Test {
protected:
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. A failed
    // creation is therefore reported but does not stop the test, and the pointer handed back may
    // still be null.
    crypto::IBlockCipher* Aes(uint32_t type) {
        crypto::IBlockCipher* c = nullptr;
        EXPECT_EQ(crypto::CreateBlockCipher(&m_log, m_mem.get(), type, &c), api::kOk);
        return c;
    }
    // The block cipher is passed straight into the wrapper and no other pointer to it is kept. On
    // success the wrapper owns it, so destroying the stream releases both objects;
    // InstructionPathEqualsTablePath relies on this when it expects no bytes in use.
    crypto::IStreamCipher* Ctr(uint32_t type) {
        crypto::IStreamCipher* s = nullptr;
        EXPECT_EQ(crypto::CreateCtrModeStreamCipher(&m_log, m_mem.get(), Aes(type), &s), api::kOk);
        return s;
    }
    crypto::IStreamCipher* Vesk() {
        crypto::IStreamCipher* s = nullptr;
        EXPECT_EQ(crypto::CreateStreamCipher(&m_log, m_mem.get(), 1, &s), api::kOk);
        return s;
    }
    // AddKeystream XORs the keystream into the buffer in place, so a buffer of zeros comes back as
    // the bare keystream. The stream starts again from its key and IV at each call, so two calls
    // give the same bytes and a shorter request is a prefix of a longer one.
    static Bytes Keystream(crypto::IStreamCipher* s, size_t n) {
        Bytes b(n, 0);
        EXPECT_EQ(s->AddKeystream(b.data(), static_cast<uint32_t>(n)), api::kOk);
        return b;
    }
    // openssl enc over the bytes; empty when it failed.
    Bytes Openssl(const std::string& args, const Bytes& in) {
        // Both file names are fixed, so each call reuses the files of the one before. The paths
        // stand in single quotes for the shell.
        m_dir.Write("in", in.data(), in.size());
        if (!codec_test::Run("openssl enc " + args + " -in '" + m_dir.Path("in") + "' -out '" +
                             m_dir.Path("out") + "'")) {
            // Returning here keeps the caller from reading an output file that an earlier
            // successful call left in the directory.
            return {};
        }
        return m_dir.Read("out");
    }

    codec_test::CountedMemory m_mem;
    codec_test::RecordingLog m_log;
    codec_test::TempDir m_dir;
};

TEST_F(Ciphers, AesFips197Vectors) {
    const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
    const std::pair<uint32_t, const char*> cases[] = {
        {1, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {2, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {3, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& [type, cipherHex] : cases) {
        crypto::IBlockCipher* aes = Aes(type);
        // Types 1, 2 and 3 mean keys of 16, 24 and 32 bytes: for type 2, 8 + 8 * 2 = 24.
        EXPECT_EQ(aes->GetKeySize(), 8 + 8 * type);
        EXPECT_EQ(aes->GetBlockSize(), 16u);
        Bytes key(aes->GetKeySize());
        for (size_t i = 0; i < key.size(); ++i) {
            // The key is 00 01 02 and so on up to the key size, as the vectors require.
            key[i] = static_cast<uint8_t>(i);
        }
        ASSERT_EQ(aes->SetKey(key.data()), api::kOk);
        uint8_t out[16], back[16];
        ASSERT_EQ(aes->Encrypt(plain.data(), out), api::kOk);
        EXPECT_EQ(Hex(out, 16), cipherHex);
        ASSERT_EQ(aes->Decrypt(out, back), api::kOk);
        EXPECT_EQ(Hex(back, 16), Hex(plain.data(), 16));
        // In place as well.
        ASSERT_EQ(aes->Encrypt(out, out), api::kOk);
        ASSERT_EQ(aes->Decrypt(out, out), api::kOk);
        ASSERT_EQ(aes->Decrypt(out, out), api::kOk);
        EXPECT_EQ(Hex(out, 16), Hex(plain.data(), 16));
        EXPECT_EQ(aes->Encrypt(nullptr, out), api::kErrInvalid);
        EXPECT_EQ(aes->Decrypt(out, nullptr), api::kErrInvalid);
        aes->Destroy();
    }
    // A new cipher is keyed with zeros.
    crypto::IBlockCipher* aes = Aes(1);
    // No SetKey call comes before this Encrypt: creation alone must leave the cipher ready for
    // use.
    uint8_t zero[16] = {}, out[16];
    aes->Encrypt(zero, out);
    EXPECT_EQ(Hex(out, 16), "66e94bd4ef8a2c3b884cfa59ca342b2e");
    aes->Destroy();
}

TEST_F(Ciphers, AesEqualsOpensslEcb) {
    ORV_REQUIRE_TOOL("openssl");
    // 64 whole blocks, because openssl refuses a partial block when -nopad is given.
    Bytes data = codec_test::RandomBytes(16 * 64, 21);
    // The empty entry fills index 0, so that the type number indexes the array directly.
    const char* names[] = {"", "aes-128-ecb", "aes-192-ecb", "aes-256-ecb"};
    for (uint32_t type = 1; type <= 3; ++type) {
        crypto::IBlockCipher* aes = Aes(type);
        Bytes key = codec_test::RandomBytes(aes->GetKeySize(), type);
        aes->SetKey(key.data());
        Bytes ours(data.size());
        // The interface takes one block per call. Enciphering each block by itself, with nothing
        // carried to the next, is exactly ECB.
        for (size_t at = 0; at < data.size(); at += 16) {
            aes->Encrypt(data.data() + at, ours.data() + at);
        }
        Bytes theirs = Openssl(
            std::string("-") + names[type] + " -nopad -K " + Hex(key.data(), key.size()), data);
        EXPECT_EQ(Hex(ours.data(), ours.size()), Hex(theirs.data(), theirs.size())) << names[type];
        aes->Destroy();
    }
}

TEST_F(Ciphers, CreationFailures) {
    crypto::IBlockCipher* b = nullptr;
    crypto::IStreamCipher* s = nullptr;
    EXPECT_EQ(crypto::CreateBlockCipher(nullptr, m_mem.get(), 1, &b), api::kErrInvalid);
    EXPECT_EQ(crypto::CreateBlockCipher(&m_log, nullptr, 1, &b), api::kErrInvalid);
    EXPECT_EQ(crypto::CreateBlockCipher(&m_log, m_mem.get(), 1, nullptr), api::kErrInvalid);
    // 0 and 4 are the numbers just outside the supported types 1 to 3.
    EXPECT_EQ(crypto::CreateBlockCipher(&m_log, m_mem.get(), 0, &b), api::kErrNotSupported);
    EXPECT_EQ(crypto::CreateBlockCipher(&m_log, m_mem.get(), 4, &b), api::kErrNotSupported);
    EXPECT_EQ(crypto::CreateStreamCipher(&m_log, m_mem.get(), 2, &s), api::kErrNotSupported);
    EXPECT_EQ(crypto::CreateStreamCipher(&m_log, nullptr, 1, &s), api::kErrInvalid);
    EXPECT_EQ(crypto::CreateCtrModeStreamCipher(&m_log, m_mem.get(), nullptr, &s),
              api::kErrInvalid);
    // Five calls above return kErrInvalid, but the one with a null log has nowhere to record it,
    // which leaves four. The three refused type numbers are all logged.
    EXPECT_EQ(m_log.Errors(Code(api::kErrInvalid)), 4u);
    EXPECT_EQ(m_log.Errors(Code(api::kErrNotSupported)), 3u);

    // Out of memory at every step: nothing is left allocated, and a block
    // cipher that the wrapper could not take stays usable by the caller.
    for (int allow = 0; allow < 4; ++allow) {
        // The memory limit is raised by one in each pass. The test does not fix how many
        // allocations a cipher needs, so it accepts success as well as kErrNoMemory, but no other
        // result.
        codec_test::LimitedMemory some(m_mem.get(), allow);
        api::Result r = crypto::CreateBlockCipher(&m_log, &some, 3, &b);
        if (r == api::kOk) {
            // Destroyed within the pass, because the cipher was allocated through `some`, which
            // goes out of scope at its end.
            b->Destroy();
        } else {
            EXPECT_EQ(r, api::kErrNoMemory);
        }
    }
    for (int allow = 0; allow < 2; ++allow) {
        // The block cipher comes from the unlimited m_mem, so only the wrapper's own allocations
        // can fail. Unlike the loop above, this one demands a failure at both limits.
        crypto::IBlockCipher* aes = Aes(1);
        codec_test::LimitedMemory some(m_mem.get(), allow);
        EXPECT_EQ(crypto::CreateCtrModeStreamCipher(&m_log, &some, aes, &s), api::kErrNoMemory);
        uint8_t block[16] = {};
        // Ownership passes to the wrapper only on success. If a failed creation had released the
        // cipher, this call would use a dead object and the Destroy() after it would release it
        // twice.
        EXPECT_EQ(aes->Encrypt(block, block), api::kOk);
        aes->Destroy();
    }
    // Covers both loops: any block left behind by a half-finished creation shows up here.
    EXPECT_EQ(m_mem.BytesInUse(), 0u);
}

// The counter is the little-endian number in the last four bytes of the IV,
// incremented before each block, without carry into the other twelve bytes:
// the keystream is AES-ECB over those counter blocks, which openssl makes.
TEST_F(Ciphers, CounterModeLayoutEqualsOpenssl) {
    ORV_REQUIRE_TOOL("openssl");
    const char* names[] = {"", "aes-128-ecb", "aes-192-ecb", "aes-256-ecb"};
    // 0 is the plain case, 0xFFFFFFFD makes the counter wrap inside the message, and 0x12345678
    // has four different bytes, so a wrong byte order cannot go unnoticed.
    const uint32_t starts[] = {0, 0xFFFFFFFD, 0x12345678};
    for (uint32_t type = 1; type <= 3; ++type) {
        for (uint32_t start : starts) {
            crypto::IStreamCipher* ctr = Ctr(type);
            Bytes key = codec_test::RandomBytes(ctr->GetKeySize(), type * 7);
            Bytes iv = codec_test::RandomBytes(16, start);
            for (int i = 0; i < 4; ++i) {
                // Lowest byte first: 0x12345678 is stored as 78 56 34 12 in iv[12] to iv[15].
                iv[12 + i] = static_cast<uint8_t>(start >> (8 * i));
            }
            ASSERT_EQ(ctr->SetKey(key.data()), api::kOk);
            ASSERT_EQ(ctr->SetIV(iv.data()), api::kOk);
            EXPECT_EQ(ctr->GetIVSize(), 16u);

            // 101 bytes need seven counter blocks, the last of which gives only its first five
            // bytes.
            const size_t n = 16 * 6 + 5;  // a partial last block
            Bytes counters;
            for (size_t block = 0; block < 7; ++block) {
                Bytes c = iv;
                // Block 0 already uses start + 1. The sum is 32 bits wide and wraps: from
                // 0xFFFFFFFD the values are 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and so on, while the
                // first twelve bytes of the block stay as they are in the IV.
                uint32_t value = start + static_cast<uint32_t>(block) + 1;
                for (int i = 0; i < 4; ++i) {
                    c[12 + i] = static_cast<uint8_t>(value >> (8 * i));
                }
                counters.insert(counters.end(), c.begin(), c.end());
            }
            Bytes expected = Openssl(
                std::string("-") + names[type] + " -nopad -K " + Hex(key.data(), key.size()),
                counters);
            // The size must be checked before the resize, which would otherwise turn the empty
            // result of a failed openssl run into 101 zero bytes.
            ASSERT_EQ(expected.size(), counters.size());
            expected.resize(n);
            EXPECT_EQ(Hex(Keystream(ctr, n).data(), n), Hex(expected.data(), n))
                << names[type] << " from " << std::hex << start;
            // The IV is the same after the call: the same keystream again.
            EXPECT_EQ(Hex(Keystream(ctr, n).data(), n), Hex(expected.data(), n));
            ctr->Destroy();
        }
    }
}

TEST_F(Ciphers, CounterModeSingleBlockEqualsOpensslCtr) {
    ORV_REQUIRE_TOOL("openssl");
    // One block: openssl's counter block is the IV itself, ours IV + 1.
    crypto::IStreamCipher* ctr = Ctr(3);
    Bytes key = codec_test::RandomBytes(32, 99);
    // The counter bytes 0c 0d 0e 0f read as 0x0f0e0d0c. Adding one changes only byte 12, from 0c
    // to 0d, which gives the block named `next` below.
    Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    ctr->SetKey(key.data());
    ctr->SetIV(iv.data());
    // A single block is as far as the two counter modes can be compared: openssl counts up from
    // the last byte of the block, the engine from byte 12, so their second blocks would differ.
    Bytes data = codec_test::RandomBytes(16, 4);
    Bytes ours = data;
    ASSERT_EQ(ctr->AddKeystream(ours.data(), 16), api::kOk);
    Bytes next = FromHex("000102030405060708090a0b0d0d0e0f");
    Bytes theirs =
        Openssl("-aes-256-ctr -K " + Hex(key.data(), 32) + " -iv " + Hex(next.data(), 16), data);
    EXPECT_EQ(Hex(ours.data(), 16), Hex(theirs.data(), theirs.size()));
    ctr->Destroy();
}

TEST_F(Ciphers, CounterModeArguments) {
    crypto::IStreamCipher* ctr = Ctr(1);
    EXPECT_EQ(ctr->AddKeystream(nullptr, 4), api::kErrInvalid);
    uint8_t b = 0x5A;
    // Zero length is a success that leaves the byte alone, whereas a null buffer with a length is
    // refused.
    EXPECT_EQ(ctr->AddKeystream(&b, 0), api::kOk);
    EXPECT_EQ(b, 0x5A);
    // A null IV is zeros; the first counter is then 01 00 00 00.
    Bytes zeroIv = Keystream(ctr, 32);
    Bytes iv(16, 0);
    ctr->SetIV(iv.data());
    EXPECT_EQ(Keystream(ctr, 32), zeroIv);
    ctr->SetIV(nullptr);
    EXPECT_EQ(Keystream(ctr, 32), zeroIv);
    ctr->Destroy();
}

// The processor's AES instructions and the tables run the same schedule:
// single blocks both ways and the counter-mode keystream must agree for
// every key size, on random keys, IVs (counters about to wrap among them)
// and lengths around the instruction path's eight-block runs.
TEST_F(Ciphers, InstructionPathEqualsTablePath) {
    // Builds the cipher class directly, because CreateBlockCipher has no argument for the path.
    // Init() must follow the construction; CreateBlockCipher is not there to do it.
    auto make = [this](uint32_t keySize, crypto::CAesCipher::Path path) {
        auto* aes =
            api::MemNew<crypto::CAesCipher>(m_mem.get(), &m_log, m_mem.get(), keySize, path);
        EXPECT_EQ(aes->Init(), api::kOk);
        return aes;
    };
    // A fixed seed makes the generator give the same sequence in each run, so a failing round can
    // be repeated.
    std::mt19937 gen(5);
    for (uint32_t keySize : {16u, 24u, 32u}) {
        crypto::CAesCipher* fast = make(keySize, crypto::CAesCipher::Path::kDetect);
        crypto::CAesCipher* tables = make(keySize, crypto::CAesCipher::Path::kPortable);
        if (!fast->usesInstructions()) {
            // Both ciphers are released first, because GTEST_SKIP returns from the test at once
            // and the code further down is not reached.
            fast->Destroy();
            tables->Destroy();
            GTEST_SKIP() << "no AES instructions on this processor";
        }
        ASSERT_FALSE(tables->usesInstructions());
        // The table path has no bulk counter call and says so. The wrapper around `tables` must
        // still give a keystream below, so it cannot depend on this call succeeding.
        EXPECT_EQ(tables->AddCounterKeystream(Bytes(16).data(), Bytes(16).data(), 16),
                  api::kErrNotSupported);
        for (int round = 0; round < 20; ++round) {
            Bytes key = codec_test::RandomBytes(keySize, gen());
            ASSERT_EQ(fast->SetKey(key.data()), api::kOk);
            ASSERT_EQ(tables->SetKey(key.data()), api::kOk);
            Bytes block = codec_test::RandomBytes(16, gen());
            uint8_t a[16], b[16];
            fast->Encrypt(block.data(), a);
            tables->Encrypt(block.data(), b);
            ASSERT_EQ(Hex(a, 16), Hex(b, 16)) << keySize;
            // The random block is treated as ciphertext here. Decrypting it leaves D(block) in
            // `a`, and enciphering that in place must return the block, which also checks the two
            // directions of the fast path against each other.
            fast->Decrypt(block.data(), a);
            tables->Decrypt(block.data(), b);
            ASSERT_EQ(Hex(a, 16), Hex(b, 16)) << keySize;
            fast->Encrypt(a, a);  // in place, back to the block
            ASSERT_EQ(Hex(a, 16), Hex(block.data(), 16));
        }
        crypto::IStreamCipher* fastCtr = nullptr;
        crypto::IStreamCipher* tableCtr = nullptr;
        // From here the wrappers own `fast` and `tables`. Only the wrappers are destroyed at the
        // end, and the final count of bytes in use shows that the ciphers went with them.
        ASSERT_EQ(crypto::CreateCtrModeStreamCipher(&m_log, m_mem.get(), fast, &fastCtr), api::kOk);
        ASSERT_EQ(crypto::CreateCtrModeStreamCipher(&m_log, m_mem.get(), tables, &tableCtr),
                  api::kOk);
        // A run is 8 * 16 = 128 bytes, so 127, 128 and 129 lie around one run and 255 and 256 at
        // the end of the second. 4099 is 32 full runs and three bytes.
        const uint32_t lengths[] = {1, 15, 16, 17, 127, 128, 129, 255, 256, 300, 4099};
        // The first block uses start + 1. 0xFFFFFFFF therefore wraps to 0 at once, 0xFFFFFFFA
        // wraps at the sixth block, in the middle of the first run, and 0x7FFFFFFE passes from
        // 0x7FFFFFFF to 0x80000000 at the second, where signed arithmetic would show.
        const uint32_t starts[] = {0, 0xFFFFFFFF, 0xFFFFFFFA, 0x7FFFFFFE};
        for (int round = 0; round < 24; ++round) {
            Bytes key = codec_test::RandomBytes(keySize, gen());
            Bytes iv = codec_test::RandomBytes(16, gen());
            if (round < 16) {
                for (int i = 0; i < 4; ++i) {
                    iv[12 + i] = static_cast<uint8_t>(starts[round % 4] >> (8 * i));
                }
            }
            // Rounds 0 to 10 take the listed lengths and later rounds a random one from 1 to 3000.
            // The listed counters are used up to round 15, so round 10 joins 4099 bytes with
            // starts[2], and rounds 16 to 23 are random in both.
            const uint32_t n = round < 11 ? lengths[round] : 1 + gen() % 3000;
            // Keys are now set through the wrapper, which must hand them on to the cipher it owns.
            fastCtr->SetKey(key.data());
            tableCtr->SetKey(key.data());
            fastCtr->SetIV(iv.data());
            tableCtr->SetIV(iv.data());
            Bytes data = codec_test::RandomBytes(n, gen());
            Bytes a = data, b = data;
            ASSERT_EQ(fastCtr->AddKeystream(a.data(), n), api::kOk);
            ASSERT_EQ(tableCtr->AddKeystream(b.data(), n), api::kOk);
            ASSERT_EQ(Hex(a.data(), n), Hex(b.data(), n))
                << keySize << " bytes of key, " << n << " of data, IV " << Hex(iv.data(), 16);
            // The IV stays as it was: the same call deciphers.
            ASSERT_EQ(fastCtr->AddKeystream(a.data(), n), api::kOk);
            ASSERT_EQ(a, data);
        }
        fastCtr->Destroy();
        tableCtr->Destroy();
    }
    EXPECT_EQ(m_mem.BytesInUse(), 0u);
}

TEST_F(Ciphers, EnginesStreamCipher) {
    crypto::IStreamCipher* v = Vesk();
    EXPECT_EQ(v->GetKeySize(), 16u);
    EXPECT_EQ(v->GetIVSize(), 4u);
    EXPECT_EQ(v->AddKeystream(nullptr, 1), api::kErrInvalid);

    // Pinned keystreams: data enciphered with type 1 depends on the tables
    // and the step, so they must never change.
    EXPECT_EQ(Hex(Keystream(v, 12).data(), 12), "a9ca641566e9aa2577cd8798");
    Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
    Bytes iv = FromHex("deadbeef");
    v->SetKey(key.data());
    v->SetIV(iv.data());
    EXPECT_EQ(Hex(Keystream(v, 12).data(), 12), "acef069fe749908000522bed");

    // Every call starts again from the key and IV.
    Bytes long1 = Keystream(v, 5000);
    EXPECT_EQ(Keystream(v, 5000), long1);
    Bytes data = codec_test::RandomBytes(5000, 8);
    Bytes enc = data;
    v->AddKeystream(enc.data(), 5000);
    EXPECT_NE(enc, data);
    v->AddKeystream(enc.data(), 5000);
    EXPECT_EQ(enc, data);
    // Past many register wraps the output still looks like noise.
    std::set<uint8_t> seen(long1.begin(), long1.end());
    // 5000 bytes of even noise would hit nearly all of the 256 values; a generator stuck in a
    // short cycle would hit far fewer.
    EXPECT_GT(seen.size(), 240u);

    // Only the first 13 key bytes take part; the IV matters.
    Bytes other = key;
    // Indexes 13 and 15 lie past the last key byte that counts, which is index 12, so these
    // changes must have no effect.
    other[13] ^= 0xFF;
    other[15] ^= 0x01;
    v->SetKey(other.data());
    // SetIV was not called again after SetKey, so this equality also shows that a new key leaves
    // the IV in place.
    EXPECT_EQ(Keystream(v, 5000), long1);
    other[12] ^= 0x01;
    v->SetKey(other.data());
    // long1 began with the same key and IV, so its first 64 bytes are what an unchanged stream
    // would give for this shorter call.
    EXPECT_NE(Keystream(v, 64), Bytes(long1.begin(), long1.begin() + 64));
    // The original key goes back first, so that the flipped IV bit is the only difference left.
    v->SetKey(key.data());
    Bytes iv2 = iv;
    iv2[3] ^= 0x04;
    v->SetIV(iv2.data());
    EXPECT_NE(Keystream(v, 64), Bytes(long1.begin(), long1.begin() + 64));
    v->Destroy();
}

}  // namespace
